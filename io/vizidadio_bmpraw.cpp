// Headerless raw pixel methods of the I/O component: the raw pixel reader
// inside the component's load frames. The reader fills a bitmap of the
// working bitmap's size and format; the resolution is left alone.
#include "formats/bmpfilt.h"
#include "io/vizidadio.h"

namespace {

void ReadRawBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  ReadRawPixelsStream(Stream, &Bitmap, Params, Progress);
  if (Progress.IsAborting()) return;
  Params.Width = Params.OriginalWidth = Bitmap.Width();
  Params.Height = Params.OriginalHeight = Bitmap.Height();
  Params.SamplesPerPixel = Bitmap.ChannelCount();
  Params.BitsPerSample = Bitmap.BitCount() / Bitmap.ChannelCount();
}

TVizidAdIO::TIELoadOptions RawLoadOptions() {
  TVizidAdIO::TIELoadOptions options;
  options.DpiDefault = false;
  options.AdjustDPI = false;
  options.UpdateViewDPI = false;
  options.PresetScratch = true;
  return options;
}

}  // namespace

void TVizidAdIO::LoadFromFileBMPRAW(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileBMPRAW(FileName); })) return;
  TFinishScope finish(*this);
  if (FileName.empty()) {
    SetAborting(true);
    return;
  }
  LoadFileFrame(FileName, ioBMPRAW, ReadRawBody, RawLoadOptions());
}

void TVizidAdIO::LoadFromStreamBMPRAW(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamBMPRAW(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioBMPRAW, ReadRawBody, RawLoadOptions());
}
