// Printing the working bitmap on a page.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "core/ieprogress.h"
#include "io/vizidadio.h"
#include "platform/devices/printer.h"
#include "processing/ieresample.h"
#include "processing/ieresamplers.h"

// ---------------------------------------------------------------------------
// Printing

void TVizidAdIO::PrintImage(TCanvas* Canvas, double MarginLeft, double MarginTop, double MarginRight,
                            double MarginBottom, uint8_t VerticalPos, uint8_t HorizontalPos, uint8_t Size,
                            double SpecWidth, double SpecHeight, double GammaCorrection) {
  IEDebugLog("TVizidAdIO.PrintImage: begin");
  if (!Canvas) Canvas = Printer()->Canvas();
  int dpiX, dpiY, width, height;
  // The page size handed on is in inches, the device's pixels over its resolution: 4800 pixels at
  // 600 dpi give 8. A resolution of zero would break that division, so nothing is printed then.
  if (Canvas && IEGetCanvasDeviceCaps(Canvas, dpiX, dpiY, width, height) && dpiX > 0 && dpiY > 0) {
    PrintImageEx(Canvas, dpiX, dpiY, static_cast<double>(width) / dpiX, static_cast<double>(height) / dpiY,
                 MarginLeft, MarginTop, MarginRight, MarginBottom, VerticalPos, HorizontalPos, Size, SpecWidth,
                 SpecHeight, GammaCorrection);
  }
  IEDebugLog("TVizidAdIO.PrintImage: end");
}

// Works out the image's rectangle in inches from the page, the margins and the chosen modes, and
// leaves the conversion to device pixels and the drawing to PrintImagePosEx. A null Canvas is
// passed on as it is and replaced there.
void TVizidAdIO::PrintImageEx(TCanvas* Canvas, int32_t PrtDpiX, int32_t PrtDpiY, double PageWidth,
                              double PageHeight, double MarginLeft, double MarginTop, double MarginRight,
                              double MarginBottom, uint8_t VerticalPos, uint8_t HorizontalPos, uint8_t Size,
                              double SpecWidth, double SpecHeight, double GammaCorrection) {
  IEDebugLog("TVizidAdIO.PrintImageEx: begin");
  if (!MakeConsistentBitmap(0) || fIEBitmap->IsEmpty()) {
    IEDebugLog("TVizidAdIO.PrintImageEx: end");
    return;
  }
  int32_t imageDpiX = fAttachedView ? fAttachedView->DpiX() : fParams->DpiX;
  int32_t imageDpiY = fAttachedView ? fAttachedView->DpiY() : fParams->DpiY;
  // A resolution of 1 or less counts as unset; the printer's takes its place, so Size 0 then gives
  // one device pixel to each image pixel.
  if (imageDpiX <= 1) imageDpiX = PrtDpiX;
  if (imageDpiY <= 1) imageDpiY = PrtDpiY;
  // (The image is never converted for the print: the rendering makes its own
  // 24-bit copy of a format a device-independent bitmap cannot hold.)
  const double imageW = fIEBitmap->Width(), imageH = fIEBitmap->Height();
  IEDebugLog("TVizidAdIO.PrintImageEx: setting page sizes");
  // Margins wider than the page make this negative; a width or height that ends up negative draws
  // nothing, as PrintImagePosEx wants at least one device pixel each way.
  const double availW = PageWidth - (MarginLeft + MarginRight);
  const double availH = PageHeight - (MarginTop + MarginBottom);
  double w = 0, h = 0;
  switch (Size) {
    case 0:
      w = imageW / imageDpiX;
      h = imageH / imageDpiY;
      break;
    case 1: {
      // The largest size that fits between the margins with the image's proportions. At 600 dpi a
      // 3000 x 1800 image starts as 5 x 3 inches; with 7.5 x 10 available the factor is min(1.5,
      // 3.33), giving 7.5 x 4.5.
      const double w0 = imageW / PrtDpiX, h0 = imageH / PrtDpiY;
      const double f = std::min(availW / w0, availH / h0);
      w = w0 * f;
      h = h0 * f;
      break;
    }
    case 2:
      w = availW;
      h = availH;
      break;
    case 3:
      w = SpecWidth;
      h = SpecHeight;
      break;
    // Any other Size leaves 0 x 0, which prints nothing.
    default: break;
  }
  double x = 0, y = 0;
  switch (HorizontalPos) {
    case 0: x = MarginLeft; break;
    // An image wider than the space gets a negative offset here and overhangs both margins
    // equally.
    case 1: x = MarginLeft + (availW - w) / 2; break;
    case 2: x = MarginLeft + availW - w; break;
    default: break;
  }
  switch (VerticalPos) {
    case 0: y = MarginTop; break;
    case 1: y = MarginTop + (availH - h) / 2; break;
    case 2: y = MarginTop + availH - h; break;
    default: break;
  }
  PrintImagePosEx(Canvas, PrtDpiX, PrtDpiY, x, y, w, h, GammaCorrection);
  IEDebugLog("TVizidAdIO.PrintImageEx: end");
}

void TVizidAdIO::PrintImagePosEx(TCanvas* Canvas, int32_t DpiX, int32_t DpiY, double X, double Y, double Width,
                                 double Height, double GammaCorrection) {
  IEDebugLog("TVizidAdIO.PrintImagePosEx: begin");
  if (!Canvas) Canvas = Printer()->Canvas();
  // Keeps the casts to int32_t below within range, and turns away infinities and NaN.
  auto fits = [](double v) { return std::isfinite(v) && std::fabs(v) < 2147483647.0; };
  const double left = std::trunc(DpiX * X), top = std::trunc(DpiY * Y);
  const double width = std::trunc(DpiX * Width), height = std::trunc(DpiY * Height);
  // Nothing for a size that is not positive, or a rectangle no device holds.
  if (Canvas && MakeConsistentBitmap(0) && !fIEBitmap->IsEmpty() && fits(left) && fits(top) && fits(width) &&
      fits(height) && width >= 1 && height >= 1) {
    TResampleFilter filter = rfNone;
    // The filter serves only for shrinking, judged by width alone: 4000 image pixels onto 3000
    // device pixels give 0.75 and use it, while 1.0 or more does not.
    if (fPrintFilter != rfNone && width / fIEBitmap->Width() < 1.0) {
      IEDebugLog("TVizidAdIO.PrintImagePosEx: calling RenderToCanvas with subsampling filter");
      filter = fPrintFilter;
    } else {
      IEDebugLog("TVizidAdIO.PrintImagePosEx: calling RenderToCanvas without subsampling filter");
    }
    fIEBitmap->RenderToCanvas(Canvas, static_cast<int32_t>(left), static_cast<int32_t>(top),
                              static_cast<int32_t>(width), static_cast<int32_t>(height), filter, GammaCorrection);
  }
  IEDebugLog("TVizidAdIO.PrintImagePosEx: end");
}
