// PNG methods of the I/O component: the PNG reader and writer inside the
// component's load and save frames.
#include "formats/pngfilt.h"
#include "formats/pngfiltw.h"
#include "io/vizidadio.h"

namespace {

void ReadPNGBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  ReadPNGStream(Stream, &Bitmap, Params, false, Progress);
}

// The writer takes the image's alpha plane itself when it is given no mask.
void WritePNGBody(TIOParamsVals& Params, TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress) {
  WritePNGStream(Stream, Bitmap, Params, Progress, nullptr);
}

}  // namespace

void TVizidAdIO::LoadFromFilePNG(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFilePNG(FileName); })) return;
  TFinishScope finish(*this);
  // The component's background stands for a file without bKGD.
  TRGB background;
  ColorToTRGB(Background(), background);
  const bool ok = LoadFileFrame(FileName, ioPNG, [background](TStream& s, TIEBitmap& b, TIOParamsVals& p,
                                                              TIOProgressRecord& pr) {
    p.PNG_Background = background;
    ReadPNGBody(s, b, p, pr);
  });
  if (ok) SetBackground(TRGBToTColor(Params().PNG_Background));
}

void TVizidAdIO::LoadFromStreamPNG(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamPNG(Stream); })) return;
  TFinishScope finish(*this);
  if (LoadStreamFrame(Stream, ioPNG, ReadPNGBody)) SetBackground(TRGBToTColor(Params().PNG_Background));
}

void TVizidAdIO::SaveToFilePNG(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFilePNG(FileName); })) return;
  TFinishScope finish(*this);
  // No conversion: the writer converts a copy when the image does not fit.
  SaveFileFrame(FileName, ioPNG, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePNGBody(Params(), s, b, pr);
  });
}

void TVizidAdIO::SaveToStreamPNG(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamPNG(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioPNG, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePNGBody(Params(), s, b, pr);
  });
}

void TVizidAdIO::ReadParamsPNG(TStream& Stream, TIOProgressRecord& Progress) {
  ReadPNGStream(Stream, nullptr, Params(), true, Progress);
}
