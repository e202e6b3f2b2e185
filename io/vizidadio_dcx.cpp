// DCX methods of the I/O component: one page of a DCX container read inside
// the load frames; a save writes a one-page container (built in memory) to
// the file, or at the stream's position.
#include "core/iestreams.h"
#include "formats/pcxfilter.h"
#include "io/vizidadio.h"

namespace {

void ReadDCXBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  LoadDcxStream(Stream, &Bitmap, Params, false, Progress);
}

// A container holding the image alone, then its bytes at the stream's position.
void WriteDCXBody(TIOParamsVals& Params, TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress) {
  TMemoryStream m;
  WriteDCXStream(m, Bitmap, Params, Progress);
  if (Progress.IsAborting()) return;
  IESafeStreamWrite(Stream, Progress.Aborting, m.Memory(), m.Size());
}

}  // namespace

void TVizidAdIO::LoadFromFileDCX(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileDCX(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioDCX, ReadDCXBody);
}

void TVizidAdIO::LoadFromStreamDCX(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamDCX(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioDCX, ReadDCXBody);
}

void TVizidAdIO::SaveToFileDCX(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileDCX(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioDCX, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteDCXBody(Params(), s, b, pr);
  });
}

void TVizidAdIO::SaveToStreamDCX(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamDCX(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioDCX, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteDCXBody(Params(), s, b, pr);
  });
}

void TVizidAdIO::ReadParamsDCX(TStream& Stream, TIOProgressRecord& Progress) {
  LoadDcxStream(Stream, nullptr, Params(), true, Progress);
}
