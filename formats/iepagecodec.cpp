/*
 * Turns one page bitmap into the data that a PostScript or PDF page holds. IEPageSource first
 * settles the pixel format; an ie1g result can then go to the fax encoder, an ie24RGB one to JPEG
 * or to the caller's own row coding through IEPageRowToRGB. Both encoders take their result from
 * the abort flag in TIEPageProgress, so trouble in a row or in the JPEG library reaches the caller
 * the same way.
 */
#include "formats/iepagecodec.h"

#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/jpegfilt_write.h"
#include "formats/tifccitt.h"

// Copy must outlive the returned pointer, which may point into it; a failed conversion leaves Copy
// empty.
TIEBitmap* IEPageSource(TIEBitmap& Bitmap, std::unique_ptr<TIEBitmap>& Copy) {
  if (Bitmap.IsEmpty() || Bitmap.Width() <= 0 || Bitmap.Height() <= 0) return nullptr;
  const TIEPixelFormat f = Bitmap.PixelFormat();
  if (f == ie1g || f == ie24RGB) return &Bitmap;
  Copy = std::make_unique<TIEBitmap>();
  if (!Copy->Allocate(Bitmap.Width(), Bitmap.Height(), ie24RGB) || !Copy->CopyAndConvertFormat(&Bitmap)) {
    Copy.reset();
    return nullptr;
  }
  return Copy.get();
}

bool IEPageEncodeFax(TIEBitmap& Bitmap, bool Group4, TStream& Output, TIEPageProgress& Progress) {
  const int32_t width = Bitmap.Width();
  const int32_t height = Bitmap.Height();
  const int64_t rowBytes = (static_cast<int64_t>(width) + 7) / 8;
  const int64_t start = Output.Position();
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  uint8_t* refLine = nullptr;
  int pendingCount = 0;
  uint8_t pendingByte = 0;
  auto encode = [&](const uint8_t* r) {
    if (Group4)
      CcittEncodeG4Line(r, width, Output, 1, Progress.Flag(), refLine, pendingCount, pendingByte);
    else
      CcittEncodeG3TwoDLine(r, width, Output, 1, Progress.Flag(), refLine, pendingCount, pendingByte);
  };
  Progress.Record.SetUnits(height);
  for (int32_t y = 0; y < height && !Progress.Failed(); ++y) {
    const uint8_t* src = Bitmap.GetScanline(y);
    for (int64_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~src[i]);
    encode(row.data());
    Progress.Record.ReportChange(y + 1);
  }
  // This call is made after a failure or cancel too, since the reference line would otherwise
  // leak.
  encode(nullptr);  // flushes the pending bits and frees the reference line
  if (Progress.Failed()) return false;
  static const uint8_t kZeros[4] = {0, 0, 0, 0};
  const int64_t length = Output.Position() - start;
  // Only bytes written since start count, so Output may already hold other data: 10 bytes give 10
  // % 4 = 2, and two zeros are added.
  if (length % 4) IESafeStreamWrite(Output, Progress.Flag(), kZeros, 4 - length % 4);
  return !Progress.Failed();
}

bool IEPageEncodeJpeg(TIEBitmap& Bitmap, TIOParamsVals& Params, TStream& Output, TIEPageProgress& Progress) {
  TIOParamsVals* params = &Params;
  std::unique_ptr<TIOParamsVals> copy;
  if (Params.JPEG_ColorSpace == 3 || Params.JPEG_ColorSpace == 4) {
    // The caller's own record keeps its 3 or 4; only this encoding sees 2.
    copy = std::make_unique<TIOParamsVals>();
    copy->Assign(Params);
    copy->JPEG_ColorSpace = 2;
    params = copy.get();
  }
  try {
    SaveJpegStream(Output, Bitmap, *params, Progress.Record);
  } catch (...) {
    Progress.Fail();
  }
  return !Progress.Failed();
}

void IEPageRowToRGB(const uint8_t* Row, int32_t Width, uint8_t* Out) {
  for (int32_t x = 0; x < Width; ++x, Row += 3, Out += 3) {
    Out[0] = Row[2];
    Out[1] = Row[1];
    Out[2] = Row[0];
  }
}
