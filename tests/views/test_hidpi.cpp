// The views on a screen of any pixel ratio (the suite also runs under
// QT_SCALE_FACTOR=2): the editing view at 100 % shows one image pixel per
// device pixel, and the thumbnail view keeps its cells where they were while
// painting them at the screen's resolution.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/iebitmap.h"
#include "platform/graphics/color.h"
#include "views/iemview.h"
#include "views/vizidadview.h"
#include "tests/views/shown_view.h"

namespace {

// The ratio the run asked for (QT_SCALE_FACTOR), 1 without.
double WantedRatio() {
  const char* f = std::getenv("QT_SCALE_FACTOR");
  return f && *f ? std::atof(f) : 1.0;
}

QRgb Colour(int i, int j) { return qRgb(40 + 60 * i, 30 + 70 * j, 200 - 50 * ((i + j) & 1)); }

}  // namespace

TEST(HiDpi, FullSizeShowsOneImagePixelPerDevicePixel) {
  auto v = std::make_unique<TVizidAdView>();
  v->SetScrollBars(ssNone);
  ShowFrameless(*v, 40, 30);
  const double dpr = v->viewport()->devicePixelRatioF();
  EXPECT_EQ(dpr, WantedRatio());
  // A 4 x 4 checker of distinct colours.
  TIEBitmap* b = v->IEBitmap();
  b->Allocate(4, 4, ie24RGB);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      uint8_t* p = b->GetScanline(j) + 3 * i;
      p[0] = static_cast<uint8_t>(qBlue(Colour(i, j)));
      p[1] = static_cast<uint8_t>(qGreen(Colour(i, j)));
      p[2] = static_cast<uint8_t>(qRed(Colour(i, j)));
    }
  v->SetBackground(RGB(0, 255, 0));
  v->SetZoom(100);
  v->Update();
  EXPECT_EQ(v->GetExtentX(), std::lround(40 * dpr));
  EXPECT_EQ(v->GetExtentY(), std::lround(30 * dpr));
  const QImage g = v->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(g.width(), std::lround(40 * dpr));
  ASSERT_EQ(g.height(), std::lround(30 * dpr));
  const int ox = v->OffsetX(), oy = v->OffsetY();
  EXPECT_EQ(ox, (g.width() - 4) / 2);
  EXPECT_EQ(oy, (g.height() - 4) / 2);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.pixel(ox + i, oy + j), Colour(i, j)) << i << "," << j;
  // The background touches the image on every side.
  const QRgb green = qRgb(0, 255, 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(g.pixel(ox - 1, oy + k), green);
    EXPECT_EQ(g.pixel(ox + 4, oy + k), green);
    EXPECT_EQ(g.pixel(ox + k, oy - 1), green);
    EXPECT_EQ(g.pixel(ox + k, oy + 4), green);
  }
  // Client coordinates are device pixels both ways.
  EXPECT_EQ(v->XScr2Bmp(ox + 3), 3);
  EXPECT_EQ(v->XBmp2Scr(2), ox + 2);
}

TEST(HiDpi, PaletteCellsKeepTheirLayout) {
  auto v = std::make_unique<TVizidAdMView>();
  v->SetScrollBars(ssNone);
  ShowFrameless(*v, 400, 300);
  const double dpr = v->viewport()->devicePixelRatioF();
  EXPECT_EQ(dpr, WantedRatio());
  TIEBitmap red;
  red.Allocate(50, 50, ie24RGB);
  red.Fill(static_cast<double>(RGB(255, 0, 0)));
  v->LockPaint();
  v->AppendIEBitmap(&red);
  for (int i = 1; i < 10; ++i) v->InsertImage(i);
  v->UnlockPaint();
  // The same layout as on any screen, in the widget's units.
  EXPECT_EQ(v->ContentWidth(), 1044);
  EXPECT_EQ(v->ContentHeight(), 108);
  EXPECT_EQ(v->ImageAtPos(54, 54), 0);
  EXPECT_EQ(v->ImageAtPos(106, 54), -1);
  EXPECT_EQ(v->ImageAtPos(160, 54), 1);
  const QImage g = v->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(g.width(), std::lround(400 * dpr));
  // The thumbnail at the middle of its cell, a gap of background between cells.
  const auto at = [&](int x, int y) { return g.pixel(static_cast<int>(x * dpr), static_cast<int>(y * dpr)); };
  EXPECT_EQ(at(54, 54), qRgb(255, 0, 0));
  EXPECT_NE(at(106, 54), qRgb(255, 0, 0));
  EXPECT_NE(at(160, 54), qRgb(255, 0, 0));
}

// Thumbnails are drawn from the image at the screen's device pixels: on a
// doubled screen a cell of fine detail is not two device pixels per
// thumbnail pixel. At any ratio the thumbnail is the image resampled to the
// device pixels its cell shows, first paint and cached repaint alike.
TEST(HiDpi, ThumbnailsAreSharpAtTheScreensResolution) {
  auto v = std::make_unique<TVizidAdMView>();
  v->SetScrollBars(ssNone);
  ShowFrameless(*v, 300, 130);
  const double dpr = v->viewport()->devicePixelRatioF();
  EXPECT_EQ(dpr, WantedRatio());
  // One-pixel stripes, alternating black and white columns, as many columns
  // as the cell's width in device pixels (the image fits the cell by width).
  const int iw = static_cast<int>(std::lround(100 * dpr)), ih = iw / 2;
  TIEBitmap stripes;
  stripes.Allocate(iw, ih, ie24RGB);
  for (int y = 0; y < ih; ++y) {
    uint8_t* p = stripes.GetScanline(y);
    for (int x = 0; x < iw; ++x) std::memset(p + 3 * x, x % 2 ? 255 : 0, 3);
  }
  v->SetThumbnailDisplayFilter(rfNone);
  v->LockPaint();
  v->AppendIEBitmap(&stripes);
  v->UnlockPaint();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first paint" : "cached");
    const QImage g = v->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The cell's middle row, device pixels from x = 20 to 80 (inside the 100 x 100 thumbnail).
    const int y = static_cast<int>(54 * dpr);
    int changes = 0;
    for (int x = static_cast<int>(20 * dpr); x < static_cast<int>(80 * dpr); ++x)
      if (g.pixel(x, y) != g.pixel(x + 1, y)) ++changes;
    // Every device pixel its own column: pixel-doubled, the stripes would
    // merge (every other column, all of one colour) or change every second pixel.
    const int span = static_cast<int>(80 * dpr) - static_cast<int>(20 * dpr);
    EXPECT_EQ(changes, span);
  }
}
