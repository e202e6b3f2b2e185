// DICOM methods of the I/O component: the DICOM reader inside the component's
// load frames (no save). The reader's resolution is kept as it is: no default
// resolution, no adjustment and nothing passed to the view.
#include "formats/iedicom.h"
#include "io/vizidadio.h"

namespace {

void ReadDICOMBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  ReadDICOMStream(Stream, Params, &Bitmap, false, Progress);
}

TVizidAdIO::TIELoadOptions DICOMOptions() {
  TVizidAdIO::TIELoadOptions options;
  options.DpiDefault = false;
  options.AdjustDPI = false;
  options.UpdateViewDPI = false;
  return options;
}

}  // namespace

void TVizidAdIO::LoadFromFileDICOM(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileDICOM(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioDICOM, ReadDICOMBody, DICOMOptions());
}

void TVizidAdIO::LoadFromStreamDICOM(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamDICOM(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioDICOM, ReadDICOMBody, DICOMOptions());
}

void TVizidAdIO::ReadParamsDICOM(TStream& Stream, TIOProgressRecord& Progress) {
  ReadDICOMStream(Stream, Params(), nullptr, true, Progress);
}
