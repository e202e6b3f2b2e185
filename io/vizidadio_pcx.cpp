// PCX methods of the I/O component: the PCX reader and writer inside the
// component's load and save frames, with the "PCX2" (or the older 4-byte
// "PCX") stream header when StreamHeaders is set.
#include <cstdint>
#include <cstring>

#include "core/iestreams.h"
#include "formats/pcxfilter.h"
#include "io/vizidadio.h"

namespace {

// The image from the stream's position to its end.
void ReadPCXBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  ReadPCXStream(Stream, &Bitmap, Params, false, Progress, Stream.Size() - Stream.Position());
}

}  // namespace

void TVizidAdIO::LoadFromFilePCX(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFilePCX(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioPCX, ReadPCXBody);
}

void TVizidAdIO::LoadFromStreamPCX(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamPCX(Stream); })) return;
  TFinishScope finish(*this);
  const bool headers = StreamHeaders();
  LoadStreamFrame(Stream, ioPCX, [headers](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) {
    if (!headers) return ReadPCXBody(s, b, p, pr);
    const int64_t start = s.Position();
    int64_t length = 0;
    switch (TVizidAdIO::ReadStreamHeader(s, "PCX2", length)) {
      case TVizidAdIO::TIEStreamHeader::Valid:
        // The image is the header's length; the stream is left after it.
        ReadPCXStream(s, &b, p, false, pr, length);
        if (!pr.IsAborting()) s.Seek(start + 12 + length, soBeginning);
        return;
      case TVizidAdIO::TIEStreamHeader::Invalid: return pr.Abort();
      case TVizidAdIO::TIEStreamHeader::None: break;
    }
    // The older header: "PCX" and one byte, then the image to the end.
    uint8_t old[4] = {};
    if (s.Read(old, 4) != 4 || std::memcmp(old, "PCX", 3) != 0) return pr.Abort();
    ReadPCXBody(s, b, p, pr);
  });
}

void TVizidAdIO::SaveToFilePCX(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFilePCX(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioPCX, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePCXStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::SaveToStreamPCX(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamPCX(Stream); })) return;
  TFinishScope finish(*this);
  const bool headers = StreamHeaders();
  SaveStreamFrame(Stream, ioPCX, true, [this, headers](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    if (!headers) return WritePCXStream(s, b, Params(), pr);
    // "PCX2", four zero bytes and the little-endian length of the image that follows.
    TVizidAdIO::WriteStreamHeader(s, "PCX2", pr, [&] { WritePCXStream(s, b, Params(), pr); });
  });
}

void TVizidAdIO::ReadParamsPCX(TStream& Stream, TIOProgressRecord& Progress) {
  ReadPCXStream(Stream, nullptr, Params(), true, Progress, Stream.Size() - Stream.Position());
}
