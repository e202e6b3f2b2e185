// HD Photo methods of the I/O component: the HD Photo reader and writer
// inside the component's load and save frames.
#include "formats/iewic.h"
#include "io/vizidadio.h"

namespace {

void ReadHDPBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  ReadHDPStream(Stream, &Bitmap, Params, false, Progress);
}

}  // namespace

void TVizidAdIO::LoadFromFileHDP(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileHDP(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioHDP, ReadHDPBody);
}

void TVizidAdIO::LoadFromStreamHDP(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamHDP(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioHDP, ReadHDPBody);
}

// No conversion: the writer writes other formats from an ie24RGB copy.
void TVizidAdIO::SaveToFileHDP(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileHDP(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioHDP, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteHDPStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::SaveToStreamHDP(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamHDP(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioHDP, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteHDPStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::ReadParamsHDP(TStream& Stream, TIOProgressRecord& Progress) {
  ReadHDPStream(Stream, nullptr, Params(), true, Progress);
}
