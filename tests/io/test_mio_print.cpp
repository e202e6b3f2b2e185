// Printing an item of a thumbnail view through the multi-image component:
// the item's image is placed as the single-image component places it and is
// given back to the view on every path, also when printing raises.
#include <gtest/gtest.h>

#include <QImage>

#include <stdexcept>

#include "core/iebitmap.h"
#include "core/ierender.h"
#include "io/iemio.h"
#include "platform/graphics/canvas.h"
#include "tests/common/headless_view.h"

namespace {

// A view that counts check-outs and returns of item images.
class CountingMView : public THeadlessMView {
public:
  int Gets = 0, Releases = 0;
  TIEBitmap* GetIEBitmap(int32_t index) override {
    TIEBitmap* b = THeadlessMView::GetIEBitmap(index);
    if (b) ++Gets;
    return b;
  }
  void ReleaseBitmap(int32_t index) override {
    ++Releases;
    THeadlessMView::ReleaseBitmap(index);
  }
};

// A 600 dpi image canvas of w x h device pixels, white.
QImage Paper(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.setDotsPerMeterX(23622);
  img.setDotsPerMeterY(23622);
  img.fill(Qt::white);
  return img;
}

QRect Drawn(const QImage& img) {
  QRect r;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != qRgb(255, 255, 255)) r |= QRect(x, y, 1, 1);
  return r;
}

bool ThrowingResample(TIEBitmap*, TIEBitmap*, TResampleFilter) { throw std::runtime_error("resampling failed"); }

TEST(MIOPrintImage, PrintsTheItemAndGivesItBack) {
  CountingMView view;
  view.InsertImage(0);
  view.InsertImage(1);
  TIEBitmap red(60, 30, ie24RGB);
  red.Fill(0x0000FF);
  view.SetIEBitmap(1, &red);
  TVizidAdMIO& mio = *view.GetMIO();

  // Item 1 fitted and centred on a 240 x 240 page.
  QImage page = Paper(240, 240);
  TCanvas canvas(&page);
  mio.PrintImage(1, &canvas, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1.0);
  EXPECT_EQ(Drawn(page), QRect(0, 60, 240, 120));
  EXPECT_EQ(page.pixel(120, 120), qRgb(255, 0, 0));
  EXPECT_EQ(view.Gets, 1);
  EXPECT_EQ(view.Releases, 1);

  // No item: nothing checked out, nothing drawn.
  QImage blank = Paper(50, 50);
  TCanvas blankCanvas(&blank);
  for (int32_t index : {-1, 2, 7}) mio.PrintImage(index, &blankCanvas, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1.0);
  EXPECT_EQ(Drawn(blank), QRect());
  EXPECT_EQ(view.Gets, 1);

  // A reduction goes through the print filter's resampler; when that raises,
  // the exception reaches the caller and the image still goes back.
  const auto saved = IERenderResamplers.Resample;
  IERenderResamplers.Resample = &ThrowingResample;
  QImage small = Paper(20, 20);
  TCanvas smallCanvas(&small);
  EXPECT_THROW(mio.PrintImage(1, &smallCanvas, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1.0), std::runtime_error);
  IERenderResamplers.Resample = saved;
  EXPECT_EQ(view.Gets, 2);
  EXPECT_EQ(view.Releases, 2);
  // The image itself is as it was.
  TIEBitmap after;
  view.CopyToIEBitmap(1, &after);
  EXPECT_EQ(after.Width(), 60);
  EXPECT_EQ(after.GetRGBRow(10)[10].r, 255);
}

}  // namespace
