// Camera raw methods of the I/O component: the camera raw reader inside the
// component's load frames (there is no writer).
#include "formats/ieraw.h"
#include "formats/tiffilt.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "core/iestreams.h"

namespace {

void ReadRAWBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  ReadRAWStream(Stream, &Bitmap, Params, false, Progress);
}

// A TIFF-structured file that the raw decoder does not take (a DNG-like or
// plain TIFF under a camera raw name) is read as the TIFF it is. The stream's
// position is kept.
bool TiffTheRawDecoderRefuses(TStream& Stream) {
  const int64_t p = Stream.Position();
  bool refused = false;
  if (IsTIFFStream(Stream)) {
    Stream.SetPosition(p);
    refused = !IsRAWStream(Stream);
  }
  Stream.SetPosition(p);
  return refused;
}

// The format that claims the extension "RAW" when it is not the camera raw
// reader (an entry registered at run time), else ioRAW.
TIEFileFormatId RawExtensionOwner() {
  TIEFileFormatInfo* e = FindFileFormatInfoByExtension("RAW");
  return e ? e->FileType : ioRAW;
}

}  // namespace

void TVizidAdIO::LoadFromFileRAW(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileRAW(FileName); })) return;
  TFinishScope finish(*this);
  const TIEFileFormatId owner = RawExtensionOwner();
  if (owner != ioRAW) {
    try {
      TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
      LoadFromStreamFormat(file, owner);
    } catch (...) {
      SetAborting(true);
    }
    return;
  }
  bool asTiff = false;
  try {
    TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    asTiff = TiffTheRawDecoderRefuses(file);
  } catch (...) {
  }
  if (asTiff) {
    LoadFromFileTIFF(FileName);
    return;
  }
  LoadFileFrame(FileName, ioRAW, ReadRAWBody);
}

void TVizidAdIO::LoadFromStreamRAW(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamRAW(Stream); })) return;
  TFinishScope finish(*this);
  const TIEFileFormatId owner = RawExtensionOwner();
  if (owner != ioRAW) {
    LoadFromStreamFormat(Stream, owner);
    return;
  }
  if (TiffTheRawDecoderRefuses(Stream)) {
    LoadFromStreamTIFF(Stream);
    return;
  }
  LoadStreamFrame(Stream, ioRAW, ReadRAWBody);
}

void TVizidAdIO::ReadParamsRAW(TStream& Stream, TIOProgressRecord& Progress) {
  ReadRAWStream(Stream, nullptr, Params(), true, Progress);
}
