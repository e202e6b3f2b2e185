// Wireless bitmap methods of the I/O component: the WBMP reader and writer
// inside the component's load and save frames.
#include "formats/bmpfilt.h"
#include "io/vizidadio.h"

namespace {

void ReadWBMPBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  ReadWBMPStream(Stream, &Bitmap, Params, false, Progress);
}

// No DPI adjustment and no view resolution for wireless bitmaps.
TVizidAdIO::TIELoadOptions WBMPLoadOptions() {
  // Starts from the default options and clears two, so the others keep their defaults.
  TVizidAdIO::TIELoadOptions options;
  options.AdjustDPI = false;
  options.UpdateViewDPI = false;
  return options;
}

// WriteWBMPStream takes no parameter record, so this body needs nothing from the component and
// goes to the save frames without a lambda.
void WriteWBMPBody(TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress) {
  WriteWBMPStream(Stream, Bitmap, Progress);
}

}  // namespace

void TVizidAdIO::LoadFromFileWBMP(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileWBMP(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioWBMP, ReadWBMPBody, WBMPLoadOptions());
}

void TVizidAdIO::LoadFromStreamWBMP(TStream& Stream) {
  // A queued load holds the stream by reference; the stream must stay alive until the load has
  // run.
  if (QueueAsync([this, &Stream] { LoadFromStreamWBMP(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioWBMP, ReadWBMPBody, WBMPLoadOptions());
}

void TVizidAdIO::SaveToFileWBMP(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileWBMP(FileName); })) return;
  // Created after the queue check, so a call that was merely queued leaves the finish scope to the
  // later run.
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioWBMP, true, WriteWBMPBody);
}

void TVizidAdIO::SaveToStreamWBMP(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamWBMP(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioWBMP, true, WriteWBMPBody);
}

void TVizidAdIO::ReadParamsWBMP(TStream& Stream, TIOProgressRecord& Progress) {
  // The null bitmap and the true flag ask for the parameters alone, where ReadWBMPBody passes a
  // bitmap and false.
  ReadWBMPStream(Stream, nullptr, Params(), true, Progress);
}
