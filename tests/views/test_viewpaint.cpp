// The editing view's painting: the back buffer against ImageMagick's
// sampling, background styles, layer-0 boundary marking, the pixel grid, the
// delayed zoom filter and the paint cycle seen through grab().
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/iebitmap.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/color.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/vizidadview.h"
#include "tests/views/shown_view.h"

namespace test_viewpaint {

namespace {

// A client-sized ie24RGB bitmap in memory.
std::unique_ptr<TIEBitmap> ClientBitmap(TVizidAdView& v) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieMemory);
  // Takes the size from the view's client extent and not from the widget size passed to
  // MakeShownView, as the two may differ, on a doubled screen for example.
  b->Allocate(v.GetExtentX(), v.GetExtentY(), ie24RGB);
  return b;
}

TColor PixelOf(TIEBitmap& b, int32_t x, int32_t y) {
  // Valid for 24-bit bitmaps only: three bytes per pixel, stored blue first, hence the reversed
  // order in RGB. The coordinates are not checked.
  const uint8_t* p = b.GetScanline(y) + 3 * x;
  return RGB(p[2], p[1], p[0]);
}

TColor PixelOf(TBitmap& b, int32_t x, int32_t y) {
  // The same reading for the platform bitmap, so that the back buffer and composed bitmaps can be
  // compared as TColor values.
  const uint8_t* p = b.ScanLine(y) + 3 * x;
  return RGB(p[2], p[1], p[0]);
}

bool SameRows(TIEBitmap& a, TIEBitmap& b, const TRect& r) {
  // Compares just the bytes inside the rectangle, whose right and bottom are exclusive; row
  // padding is never read. Both bitmaps must be 24-bit and contain the rectangle.
  for (int32_t y = r.Top; y < r.Bottom; ++y)
    if (std::memcmp(a.GetScanline(y) + 3 * r.Left, b.GetScanline(y) + 3 * r.Left, 3 * size_t(r.Width())) != 0)
      return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Against ImageMagick

TEST(ViewPaint, ThreeHundredPerCentEqualsSampleCroppedToTheVisibleSource) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick convert is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string in = dir.File("in.ppm"), big = dir.File("big.ppm");
  // With random pixels, neighbours almost always differ, so an image drawn one pixel off cannot
  // match by chance.
  ASSERT_EQ(RunTool("convert -size 64x48 xc: +noise Random -depth 8 " + ShellQuote(in)), 0);
  ASSERT_EQ(RunTool("convert " + ShellQuote(in) + " -sample 300% -depth 8 " + ShellQuote(big)), 0);
  auto src = ReadPPM(in);
  auto sampled = ReadPPM(big);
  ASSERT_TRUE(src && sampled);

  // Smaller than the zoomed image also on a doubled screen.
  auto v = MakeShownView(80, 60);
  v->IEBitmap()->Assign(src.get());
  // Without a filter the view picks source pixels as they are, which is what -sample does; any
  // smoothing would mix neighbours.
  v->SetZoomFilter(rfNone);
  v->Update();
  v->SetZoom(300);
  int64_t mx = 0, my = 0;
  v->GetMaxViewXY(mx, my);
  // The image is 192 x 144 at this zoom. If nothing could be scrolled, the second pass below would
  // just repeat the first.
  ASSERT_GT(mx, 0);
  ASSERT_GT(my, 0);
  for (const bool atMax : {false, true}) {
    SCOPED_TRACE(atMax ? "scrolled to the maximum" : "scroll 0");
    v->SetViewXY(atMax ? mx : 0, atMax ? my : 0);
    // Composes the back buffer for the new scroll position; it has to come before the buffer is
    // read.
    v->viewport()->grab();
    TBitmap* bb = v->GetBackBuffer();
    ASSERT_EQ(bb->Width(), v->GetExtentX());
    const TRect vs = v->VisibleSource();
    ASSERT_GT(v->VisibleScreenWidth(), 0);
    // The last source pixel may reach past the client area.
    const int32_t w = std::min(v->VisibleScreenWidth(), bb->Width() - v->OffsetX());
    const int32_t h = std::min(v->VisibleScreenHeight(), bb->Height() - v->OffsetY());
    int32_t bad = 0;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        // Each source pixel is a 3 x 3 block in the sampled image, so source column 10 begins at
        // column 30. The view is expected to start with a whole block at its offset.
        const TColor want = PixelOf(*sampled, vs.Left * 3 + x, vs.Top * 3 + y);
        if (PixelOf(*bb, v->OffsetX() + x, v->OffsetY() + y) != want) ++bad;
      }
    EXPECT_EQ(bad, 0);
  }
}

// ---------------------------------------------------------------------------
// The first layer over the background

TEST(ViewPaint, FirstLayerOverSolidComposesAsWithoutRowRepeatAlsoInAClippedPart) {
  auto v = MakeShownView(160, 120);
  FillNoise(*v->IEBitmap(), 40, 30);
  // Alpha varying along the row, so every drawn row depends on the background.
  TIEBitmap* a = v->IEBitmap()->GetAlphaChannel();
  // Alpha runs from 0 in the first column to 39 * 6 = 234 in the last, which fits a byte, so no
  // column is fully opaque.
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) a->GetScanline(y)[x] = static_cast<uint8_t>(x * 6);
  // The loop wrote straight into the rows, so the mark for a fully opaque channel has to be
  // cleared by hand to match them.
  a->Full = false;
  v->SetBackground(RGB(30, 140, 200));
  v->Update();
  // One source row covers two and a half screen rows, so drawn rows repeat unevenly, which is the
  // case where reusing a finished row could go wrong.
  v->SetZoom(250);

  auto expected = ClientBitmap(*v);
  expected->Fill(static_cast<double>(RGB(30, 140, 200)));
  auto ours = ClientBitmap(*v);
  v->ComposeView(ours.get(), false, true);
  const TRect vs = v->VisibleSource();
  // Builds the reference by rendering the layer directly over a plain fill, with the same offsets
  // and visible source that the view uses.
  v->IEBitmap()->RenderToTIEBitmapEx(expected.get(), nullptr, nullptr, v->OffsetX(), v->OffsetY(),
                                     v->VisibleScreenWidth(), v->VisibleScreenHeight(), vs.Left, vs.Top, vs.Width(),
                                     vs.Height(), true, false, 255, rfNone, true, 0);
  const TRect whole = Rect(0, 0, ours->Width(), ours->Height());
  EXPECT_TRUE(SameRows(*ours, *expected, whole));

  // A clipped recomposition writes the clip, as without row repeat, and nothing else.
  ours->Fill(0);
  const TRect clip = Rect(13, 17, 97, 71);
  v->ComposeView(ours.get(), false, true, &clip);
  EXPECT_TRUE(SameRows(*ours, *expected, clip));
  // The four points lie one pixel outside the clip, at its left, right, top and bottom in turn.
  // Column 97 and row 71 are already outside, as the rectangle's right and bottom are exclusive.
  EXPECT_EQ(PixelOf(*ours, 12, 17), RGB(0, 0, 0));
  EXPECT_EQ(PixelOf(*ours, 97, 70), RGB(0, 0, 0));
  EXPECT_EQ(PixelOf(*ours, 50, 16), RGB(0, 0, 0));
  EXPECT_EQ(PixelOf(*ours, 50, 71), RGB(0, 0, 0));
}

TEST(ViewPaint, TransparentPixelsOverTheChessboardShowItsSquares) {
  auto v = MakeShownView(120, 90);
  FillNoise(*v->IEBitmap(), 50, 40);
  TIEBitmap* a = v->IEBitmap()->GetAlphaChannel();
  // Fully transparent, so although the image is noise, not one of its pixels may show.
  a->Fill(0);
  a->Full = false;
  v->SetBackground(RGB(10, 200, 90));
  v->SetChessboardStyle(7, bsSolid);
  v->SetBackgroundStyle(iebsChessboard);
  auto out = ClientBitmap(*v);
  v->ComposeView(out.get(), false, true);
  // The second colour is the inverse of Background: 255 - 10 = 245, 255 - 200 = 55 and 255 - 90 =
  // 165.
  const TColor c0 = RGB(10, 200, 90), c1 = RGB(245, 55, 165);
  int32_t bad = 0;
  // The squares are counted from the client's corner and go on unbroken under the image: (7, 0)
  // has the second colour, (7, 7) the first again.
  for (int32_t y = 0; y < out->Height(); ++y)
    for (int32_t x = 0; x < out->Width(); ++x)
      if (PixelOf(*out, x, y) != (((x / 7 + y / 7) & 1) ? c1 : c0)) ++bad;
  EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------------------
// Background styles (a 1 x 1 image: only the background shows)

TEST(ViewPaint, ChessboardSquaresAreExactlyTheSizeFromTheFirstRowAndColumn) {
  struct Case {
    TColor background;
    int32_t size;
  } cases[] = {{clBtnFace, 16}, {RGB(0, 0, 0), 5}, {RGB(200, 10, 70), 1}, {RGB(1, 2, 3), 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto v = MakeShownView(101, 77);
    v->SetBackground(c.background);
    v->SetChessboardStyle(c.size, bsSolid);
    v->SetBackgroundStyle(iebsChessboard);
    v->Blank();
    auto out = ClientBitmap(*v);
    v->ComposeView(out.get(), true, true);
    // A system colour such as clBtnFace is an index and not a colour value, so it is resolved
    // before its bits are inverted. For RGB(200, 10, 70) the inverse is RGB(55, 245, 185).
    const TColor c0 = ColorToRGB(c.background), c1 = c0 ^ 0xFFFFFF;
    int32_t bad = 0;
    for (int32_t y = 0; y < out->Height(); ++y)
      for (int32_t x = 0; x < out->Width(); ++x)
        if (PixelOf(*out, x, y) != (((x / c.size + y / c.size) & 1) ? c1 : c0)) ++bad;
    EXPECT_EQ(bad, 0);
  }
}

TEST(ViewPaint, AChessboardSizeBelowOneIsIgnored) {
  TVizidAdView v;
  v.SetChessboardStyle(0, bsCross);
  // The bad size is dropped while the brush style from the same call is taken, so the two
  // arguments are handled separately.
  EXPECT_EQ(v.ChessboardSize(), 16);
  EXPECT_EQ(v.ChessboardBrushStyle(), bsCross);
  v.SetChessboardStyle(-3, bsSolid);
  EXPECT_EQ(v.ChessboardSize(), 16);
}

TEST(ViewPaint, HatchesLeaveNoPixelOfTheEarlierFrame) {
  const TIEBackgroundStyle hatches[] = {iebsHorizontal, iebsVertical, iebsFDiagonal,
                                        iebsBDiagonal,  iebsCross,    iebsDiagCross};
  for (const TIEBackgroundStyle style : hatches) {
    SCOPED_TRACE(int(style));
    auto v = MakeShownView(90, 70);
    FillNoise(*v->IEBitmap(), 30, 20);
    v->SetBackground(RGB(40, 90, 160));
    v->SetBackgroundStyle(style);
    v->viewport()->grab();
    // The earlier frame is noise everywhere; after a zoom the image covers less.
    TBitmap* bb = v->GetBackBuffer();
    // Fills the buffer behind the view's back with grey 90, 90, 90, which is neither the hatch
    // colour nor its inverse. A pixel that the next composition leaves out is then counted as
    // other.
    for (int32_t y = 0; y < bb->Height(); ++y) std::memset(bb->ScanLine(y), 0x5A, 3 * size_t(bb->Width()));
    // The zoom forces a new composition and shrinks the image to 15 x 10, so the background has to
    // cover area that the image held before.
    v->SetZoom(50);
    v->viewport()->grab();
    const TColor c0 = RGB(40, 90, 160), c1 = c0 ^ 0xFFFFFF;
    int32_t lines = 0, gaps = 0, other = 0;
    // The image is still noise, so its rectangle is left out of the count.
    const TRect img = Rect(v->OffsetX(), v->OffsetY(), v->OffsetX() + v->VisibleScreenWidth(),
                           v->OffsetY() + v->VisibleScreenHeight());
    for (int32_t y = 0; y < bb->Height(); ++y)
      for (int32_t x = 0; x < bb->Width(); ++x) {
        if (x >= img.Left && x < img.Right && y >= img.Top && y < img.Bottom) continue;
        const TColor p = PixelOf(*bb, x, y);
        // A hatch pixel is either the Background colour or its inverse. Both must occur, as a
        // plain fill would also leave no other colour.
        if (p == c0) ++lines;
        else if (p == c1) ++gaps;
        else ++other;
      }
    EXPECT_EQ(other, 0);
    EXPECT_GT(lines, 0);
    EXPECT_GT(gaps, 0);
  }
}

TEST(ViewPaint, GradientRunsFromBackgroundToTheEndColour) {
  auto v = MakeShownView(64, 100);
  v->SetBackground(RGB(250, 20, 100));
  v->SetGradientEndColor(RGB(10, 220, 0));
  v->SetBackgroundStyle(iebsGradient);
  v->Blank();
  auto out = ClientBitmap(*v);
  v->ComposeView(out.get(), true, true);
  const int32_t h = out->Height();
  for (int32_t y = 0; y < h; ++y) {
    const TColor p = PixelOf(*out, 7, y);
    // Runs from 0 on the first row to 1 on the last. With 100 rows, row 33 gives t = 1/3 and red
    // 250 - 240 / 3 = 170.
    const double t = double(y) / (h - 1);
    EXPECT_NEAR(GetRValue(p), 250 + (10 - 250) * t, 1.0) << y;
    EXPECT_NEAR(GetGValue(p), 20 + (220 - 20) * t, 1.0) << y;
    EXPECT_NEAR(GetBValue(p), 100 + (0 - 100) * t, 1.0) << y;
    // Comparing with the last column shows that the colour changes only from row to row.
    EXPECT_EQ(PixelOf(*out, out->Width() - 1, y), p);
  }
}

TEST(ViewPaint, PaintBackgroundToPaintsTheStyleAndTheSoftShadowNothing) {
  auto v = MakeShownView(80, 60);
  v->SetBackground(RGB(0, 0, 255));
  TBitmap canvasBitmap(40, 30, pf24bit);
  // A colour found in neither background setting, so that untouched pixels can be recognised.
  canvasBitmap.Canvas().Brush.Color = RGB(1, 2, 3);
  canvasBitmap.Canvas().FillRect(Rect(0, 0, 40, 30));
  // A soft shadow lies around the image, and this call paints onto a foreign canvas without one,
  // so the canvas must stay as it was.
  v->SetBackgroundStyle(iebsSoftShadow);
  v->PaintBackgroundTo(canvasBitmap.Canvas());
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) ASSERT_EQ(PixelOf(canvasBitmap, x, y), RGB(1, 2, 3));
  v->SetBackgroundStyle(iebsSolid);
  v->PaintBackgroundTo(canvasBitmap.Canvas());
  EXPECT_EQ(PixelOf(canvasBitmap, 0, 0), RGB(0, 0, 255));
  EXPECT_EQ(PixelOf(canvasBitmap, 39, 29), RGB(0, 0, 255));
}

TEST(ViewPaint, FramingStylesKeepTheImageAndPaintAroundIt) {
  const TIEBackgroundStyle styles[] = {iebsCropped, iebsCropShadow, iebsSoftShadow, iebsPhotoLike, iebsDiagonals};
  for (const TIEBackgroundStyle style : styles) {
    SCOPED_TRACE(int(style));
    auto v = MakeShownView(120, 100);
    FillNoise(*v->IEBitmap(), 40, 30);
    v->SetBackground(RGB(200, 200, 200));
    v->SetBackgroundStyle(style);
    auto out = ClientBitmap(*v);
    v->ComposeView(out.get(), true, true);
    // The image shows unchanged.
    for (int32_t y = 0; y < 30; ++y)
      for (int32_t x = 0; x < 40; ++x)
        ASSERT_EQ(PixelOf(*out, v->OffsetX() + x, v->OffsetY() + y), PixelOf(*v->IEBitmap(), x, y));
    // Something other than the plain colour frames it (edge, shadow, frame or line).
    int32_t framed = 0;
    // Looks at the five pixels right of the image's right edge, columns 40 to 44 counted from its
    // offset, in image row 20. Here a shadow or frame must show.
    for (int32_t d = 1; d <= 5; ++d)
      if (PixelOf(*out, v->OffsetX() + 40 + d - 1, v->OffsetY() + 20) != RGB(200, 200, 200)) ++framed;
    // The diagonals are exempt, because none of their lines need cross those five pixels.
    if (style != iebsDiagonals) { EXPECT_GT(framed, 0); }
  }
}

TEST(ViewPaint, WallPaperIsDrawnOverTheStyle) {
  auto v = MakeShownView(50, 40);
  TBitmap paper(7, 5, pf24bit);
  paper.Canvas().Brush.Color = RGB(9, 99, 199);
  paper.Canvas().FillRect(Rect(0, 0, 7, 5));
  v->SetWallPaper(&paper);
  v->SetWallPaperStyle(iewoTile);
  v->Blank();
  auto out = ClientBitmap(*v);
  v->ComposeView(out.get(), true, true);
  // The far corner is checked as well, which a single 7 x 5 copy at the origin could not reach.
  EXPECT_EQ(PixelOf(*out, 0, 0), RGB(9, 99, 199));
  EXPECT_EQ(PixelOf(*out, out->Width() - 1, out->Height() - 1), RGB(9, 99, 199));
  v->SetWallPaperStyle(iewoNormal);
  v->ComposeView(out.get(), true, true);
  // Pixel (6, 4) is the paper's last one, so (7, 5) must show the plain background: in this style
  // the paper is drawn once, at the top-left corner.
  EXPECT_EQ(PixelOf(*out, 6, 4), RGB(9, 99, 199));
  EXPECT_EQ(PixelOf(*out, 7, 5), ColorToRGB(v->Background()));
}

TEST(ViewPaint, OnDrawBackgroundHandledSkipsTheBuiltInBackground) {
  auto v = MakeShownView(60, 50);
  v->SetBackground(RGB(255, 0, 0));
  v->Blank();
  int calls = 0;
  v->OnDrawBackground = [&](TObject*, TCanvas* c, const TRect& r, bool& handled) {
    ++calls;
    c->Brush.Color = RGB(0, 255, 0);
    c->FillRect(r);
    // Setting handled is what suppresses the built-in background. The pixel below would otherwise
    // be red again, because that one would be painted after the event.
    handled = true;
  };
  auto out = ClientBitmap(*v);
  v->ComposeView(out.get(), true, true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(PixelOf(*out, 5, 5), RGB(0, 255, 0));
}

// ---------------------------------------------------------------------------
// Small images, boundary marking, grid

TEST(ViewPaint, AOnePixelHighImageIsDrawnAndAOneByOneOnlyShowsBackground) {
  auto v = MakeShownView(80, 60);
  v->SetBackground(RGB(0, 0, 0));
  FillNoise(*v->IEBitmap(), 30, 1, 7);
  v->Update();
  auto out = ClientBitmap(*v);
  v->ComposeView(out.get(), true, true);
  for (int32_t x = 0; x < 30; ++x)
    EXPECT_EQ(PixelOf(*out, v->OffsetX() + x, v->OffsetY()), PixelOf(*v->IEBitmap(), x, 0));

  // This is the size that Blank leaves behind, which the view treats as having no image. White on
  // a black background would show at once if it were drawn.
  v->IEBitmap()->Allocate(1, 1, ie24RGB);
  v->IEBitmap()->Fill(static_cast<double>(RGB(255, 255, 255)));
  v->Update();
  v->ComposeView(out.get(), true, true);
  for (int32_t y = 0; y < out->Height(); ++y)
    for (int32_t x = 0; x < out->Width(); ++x) ASSERT_EQ(PixelOf(*out, x, y), RGB(0, 0, 0));
}

TEST(ViewPaint, LayerBoundaryModesChangeExactlyThePixelsOutsideLayerZero) {
  auto v = MakeShownView(140, 100);
  FillNoise(*v->IEBitmap(), 40, 30);
  v->SetBackground(RGB(100, 20, 250));
  v->Update();
  auto plain = ClientBitmap(*v);
  v->ComposeView(plain.get(), false, true);
  // Filled in by the composition just done. The width of 40 confirms that the layer is drawn
  // unscaled, so the loop below can use the rectangle as it is.
  const TRect b0 = v->GetLayer(0)->DrawnDest;
  ASSERT_EQ(b0.Width(), 40);
  for (const int32_t mode : {2, 3}) {
    SCOPED_TRACE(mode);
    v->LayerBoundaryMode = mode;
    auto out = ClientBitmap(*v);
    v->ComposeView(out.get(), false, true);
    for (int32_t y = 0; y < out->Height(); ++y)
      for (int32_t x = 0; x < out->Width(); ++x) {
        const TColor p = PixelOf(*plain, x, y), q = PixelOf(*out, x, y);
        const bool inside = x >= b0.Left && x < b0.Right && y >= b0.Top && y < b0.Bottom;
        // Inside the layer, and for pixels the mode does not touch, the result has to equal the
        // plain composition.
        TColor want = p;
        // Mode 2 turns every second pixel grey in a checker pattern: (0, 0) and (1, 1) change, (1,
        // 0) does not.
        if (!inside && mode == 2 && (x + y) % 2 == 0) want = RGB(128, 128, 128);
        if (!inside && mode == 3)
          want = RGB(std::min(255, GetRValue(p) + 60), std::min(255, GetGValue(p) + 60),
                     std::min(255, GetBValue(p) + 60));
        ASSERT_EQ(q, want) << x << "," << y;
      }
  }
}

TEST(ViewPaint, PixelGridAtFourHundredInvertsTheBoundaryLinesAndCrossingsTwice) {
  auto v = MakeShownView(130, 110);
  FillNoise(*v->IEBitmap(), 20, 16);
  v->Update();
  v->SetZoom(400);
  auto plain = ClientBitmap(*v);
  v->ComposeView(plain.get(), true, true);
  v->PixelGridVisible = true;
  auto grid = ClientBitmap(*v);
  v->ComposeView(grid.get(), true, true);
  const TRect r = v->GetLayer(0)->DrawnDest;
  const TRect s = v->GetLayer(0)->DrawnSource;
  ASSERT_GT(r.Width(), 0);
  // Tells whether a line falls on this position. Line i stands at start + i * extent / count, so
  // 20 source pixels over 80 screen pixels give a line every 4. The last one, i = count, lies just
  // beyond the image's edge.
  auto onLine = [](int32_t p, int32_t start, int32_t extent, int32_t count) {
    for (int32_t i = 0; i <= count; ++i)
      if (p == start + int64_t{i} * extent / count) return true;
    return false;
  };
  for (int32_t y = 0; y < grid->Height(); ++y)
    for (int32_t x = 0; x < grid->Width(); ++x) {
      const bool inX = x >= r.Left && x < r.Right, inY = y >= r.Top && y < r.Bottom;
      // A vertical line needs only its row to be inside the image, so the closing line at r.Right
      // is expected although that column is already outside.
      const bool vertical = inY && onLine(x, r.Left, r.Width(), s.Width());
      const bool horizontal = inX && onLine(y, r.Top, r.Height(), s.Height());
      const TColor p = PixelOf(*plain, x, y);
      // Inverting twice gives the pixel back, so where a vertical and a horizontal line cross the
      // plain colour is expected. Exactly one line inverts it.
      const TColor want = vertical != horizontal ? (p ^ 0xFFFFFF) : p;
      ASSERT_EQ(PixelOf(*grid, x, y), want) << x << "," << y;
    }
  // Below the minimum zoom nothing is drawn.
  v->SetZoom(300);
  // The grid is still switched on for this composition and off for the next. If both are equal,
  // the zoom alone has suppressed it.
  v->ComposeView(plain.get(), true, true);
  v->PixelGridVisible = false;
  v->ComposeView(grid.get(), true, true);
  EXPECT_TRUE(SameRows(*plain, *grid, Rect(0, 0, grid->Width(), grid->Height())));
}

// ---------------------------------------------------------------------------
// Delayed zoom filter

TEST(ViewPaint, DelayedFilterComposesUnfilteredUntilFourTimerTicks) {
  auto v = MakeShownView(150, 120);
  // A second view with the same content and no delay. It supplies the expected picture, first
  // without the filter and at the end with it.
  auto ref = MakeShownView(150, 120);
  for (TVizidAdView* w : {v.get(), ref.get()}) {
    FillNoise(*w->IEBitmap(), 60, 50);
    w->Update();
  }
  // Switched on before the zoom changes, since the zoom change is what starts the countdown.
  v->DelayZoomFilter = true;
  v->SetZoomFilter(rfLanczos3);
  ref->SetZoomFilter(rfNone);
  v->SetZoom(170);
  ref->SetZoom(170);
  EXPECT_TRUE(v->SelectionTimerActive());
  auto unfiltered = ClientBitmap(*ref);
  ref->ComposeView(unfiltered.get(), true, true);
  const TRect whole = Rect(0, 0, unfiltered->Width(), unfiltered->Height());
  auto out = ClientBitmap(*v);
  // Composes before each tick, so the unfiltered picture is expected with four, three, two and one
  // ticks to go. The ticks are called directly, and no events run in between that could add one
  // from the real timer.
  for (int tick = 0; tick < 4; ++tick) {
    SCOPED_TRACE(tick);
    v->ComposeView(out.get(), true, true);
    EXPECT_TRUE(SameRows(*out, *unfiltered, whole));
    v->SelectionTimerTick();
  }
  EXPECT_EQ(v->DelayedFilterCount(), 0);
  EXPECT_FALSE(v->SelectionTimerActive());
  v->ComposeView(out.get(), true, true);
  // The filter is in effect now. Without this check a view that never applied it would look right
  // in the loop above.
  EXPECT_FALSE(SameRows(*out, *unfiltered, whole));
  ref->SetZoomFilter(rfLanczos3);
  // Waiting may only postpone the filter: the result must be the same as that of a view which used
  // it from the start.
  ref->ComposeView(unfiltered.get(), true, true);
  EXPECT_TRUE(SameRows(*out, *unfiltered, whole));
}

// ---------------------------------------------------------------------------
// The paint cycle on the window

TEST(ViewPaint, GrabShowsTheBackBufferAndFiresThePaintEvents) {
  auto v = MakeShownView(90, 70);
  FillNoise(*v->IEBitmap(), 20, 10);
  v->SetBackground(RGB(0, 128, 0));
  v->Update();
  int backBuffers = 0, canvases = 0, paints = 0;
  v->OnDrawBackBuffer = [&](TObject*) { ++backBuffers; };
  // Paints its mark on the canvas and not into the back buffer, so it must come after the buffer
  // was copied, or it would be covered.
  v->OnDrawCanvas = [&](TObject*, TCanvas* c, const TRect&) {
    ++canvases;
    c->Brush.Color = RGB(255, 0, 255);
    c->FillRect(Rect(0, 0, 2, 2));
  };
  v->OnPaint = [&](TObject*) { ++paints; };
  QImage shot = v->viewport()->grab().toImage();
  // Exactly one composition, while the canvas and paint events may come more than once, as one
  // grab may be served by several paints.
  EXPECT_EQ(backBuffers, 1);
  EXPECT_GE(canvases, 1);
  EXPECT_GE(paints, 1);
  EXPECT_EQ(shot.pixelColor(1, 1), QColor(255, 0, 255));
  EXPECT_EQ(shot.pixelColor(3, 3), QColor(0, 128, 0));
  const TColor img = PixelOf(*v->IEBitmap(), 5, 5);
  EXPECT_EQ(shot.pixelColor(v->OffsetX() + 5, v->OffsetY() + 5),
            QColor(GetRValue(img), GetGValue(img), GetBValue(img)));
  // A plain repaint does not compose again.
  v->viewport()->grab();
  EXPECT_EQ(backBuffers, 1);
  // Only marks the buffer as out of date. The composition, and with it the event, waits for the
  // next paint.
  v->InvalidateRecompose(Rect(0, 0, 10, 10));
  EXPECT_TRUE(v->BackBufferStale());
  v->viewport()->grab();
  EXPECT_EQ(backBuffers, 2);
}

TEST(ViewPaint, ClearAndBlankShowOnlyTheBackground) {
  for (const bool blank : {false, true}) {
    SCOPED_TRACE(blank);
    auto v = MakeShownView(70, 60);
    FillNoise(*v->IEBitmap(), 30, 20);
    // Gives the image an alpha channel, so that the check below shows it being removed by Clear
    // and by Blank. A zero alpha left in place would affect whatever image came next.
    v->IEBitmap()->GetAlphaChannel()->Fill(0);
    v->SetBackground(RGB(12, 34, 56));
    if (blank) v->Blank();
    else v->Clear();
    EXPECT_FALSE(v->IEBitmap()->HasAlphaChannel());
    // Clear keeps the image's size and just fills it, while Blank reduces it to a single pixel.
    EXPECT_EQ(v->IEBitmap()->Width(), blank ? 1 : 30);
    const QImage shot = v->viewport()->grab().toImage();
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) ASSERT_EQ(shot.pixelColor(x, y), QColor(12, 34, 56)) << x << "," << y;
  }
}

TEST(ViewPaint, VersionCaptionAndInteractionHintAreDrawnOverTheImage) {
  auto v = MakeShownView(300, 120);
  v->SetBackground(RGB(0, 0, 255));
  v->Blank();
  const QImage plain = v->viewport()->grab().toImage();
  v->SetDrawVersion(true);
  const QImage caption = v->viewport()->grab().toImage();
  // White box with black text at the bottom-right corner; the top-left untouched.
  EXPECT_EQ(caption.pixelColor(caption.width() - 1, caption.height() - 1), QColor(255, 255, 255));
  int dark = 0;
  // Searches the lowest 13 rows and the last 60 columns for dark pixels, which are the text in the
  // box. The count is kept low, since the font decides how many there are.
  for (int y = caption.height() - 13; y < caption.height(); ++y)
    for (int x = caption.width() - 60; x < caption.width(); ++x)
      if (caption.pixelColor(x, y).lightness() < 100) ++dark;
  EXPECT_GT(dark, 5);
  EXPECT_EQ(caption.pixelColor(0, 0), plain.pixelColor(0, 0));
  v->SetDrawVersion(false);

  v->SetInteractionHint("X=12 Y=34", 10, 10, "X=000 Y=000");
  const QImage hint = v->viewport()->grab().toImage();
  // The yellowish box replaces some of the blue.
  int yellowish = 0;
  for (int y = 10; y < 40; ++y)
    for (int x = 10; x < 80; ++x) {
      const QColor c = hint.pixelColor(x, y);
      // The background has red 0 and green 0, so a pixel with both above 100 can only come from
      // the hint's box.
      if (c.red() > 100 && c.green() > 100) ++yellowish;
    }
  EXPECT_GT(yellowish, 50);
  v->EnableInteractionHints = false;
  // The hint is still set and only its display is switched off. Comparing whole pictures shows
  // that no trace of it, or of the version caption, remains.
  EXPECT_EQ(v->viewport()->grab().toImage(), plain);
  v->EnableInteractionHints = true;
  v->SetInteractionHint("", 0, 0, "");
  EXPECT_EQ(v->viewport()->grab().toImage(), plain);
}

TEST(ViewPaint, NothingIsCopiedWhilePaintIsLocked) {
  auto v = MakeShownView(60, 40);
  v->SetBackground(RGB(255, 255, 0));
  v->Blank();
  int backBuffers = 0;
  v->OnDrawBackBuffer = [&](TObject*) { ++backBuffers; };
  v->LockPaint();
  v->viewport()->grab();
  // A paint request during the lock neither composes nor fires the event.
  EXPECT_EQ(backBuffers, 0);
  v->UnlockPaint();
  v->viewport()->grab();
  // The composition that the lock held back was not lost; the first paint after unlocking does it,
  // once.
  EXPECT_EQ(backBuffers, 1);
}

// ---------------------------------------------------------------------------
// The transition player on the editing view

TEST(ViewTransitions, ThePlayerComesWithTheFirstEventAndStopsOnResizeAndBlank) {
  auto v = MakeShownView(80, 60);
  EXPECT_FALSE(v->OnTransitionStep());
  EXPECT_EQ(v->TransitionEffects(), nullptr);
  int stops = 0;
  v->SetOnTransitionStop([&](TObject*) { ++stops; });
  // Setting a handler has created the player. A view without transition events goes without one.
  ASSERT_NE(v->TransitionEffects(), nullptr);
  TIEBitmap s, t;
  FillNoise(s, 80, 60, 1);
  FillNoise(t, 80, 60, 2);
  for (const bool blank : {false, true}) {
    SCOPED_TRACE(blank);
    TIETransitionEffects* p = v->TransitionEffects();
    ASSERT_TRUE(p->Run(&s, &t, iettCrossDissolve));
    // A run holds a paint lock, so the view's own painting cannot overwrite the transition's
    // frames.
    EXPECT_EQ(v->PaintLockCount(), 1);
    if (blank) v->Blank();
    else v->resize(90, 70);
    // Both a resize and Blank take away the size or image the run was made for, so they end it.
    // The lock must be released too, or the view would never paint again.
    EXPECT_FALSE(p->Running);
    EXPECT_EQ(v->PaintLockCount(), 0);
  }
  EXPECT_EQ(stops, 2);
}

TEST(ViewTransitions, GrabShowsTheFrameDuringARunAndTheImageAfterIt) {
  auto v = MakeShownView(60, 40);
  // Without scroll bars the client area stays the same when the image is allocated, so the image
  // and both transition bitmaps cover it exactly.
  v->SetScrollBars(ssNone);
  v->SetBackground(RGB(0, 0, 0));
  v->IEBitmap()->Allocate(v->GetExtentX(), v->GetExtentY(), ie24RGB);
  v->IEBitmap()->Fill(static_cast<double>(RGB(0, 255, 0)));
  v->Update();
  // The handler does nothing; setting it is what brings the player into being.
  v->SetOnTransitionStep([](TObject*, int32_t) {});
  TIETransitionEffects* p = v->TransitionEffects();
  uint32_t now = 0;
  // Replaces the player's clock with a variable, so the test decides how much time has passed and
  // needs no waiting. The variable is captured by reference and must outlive the run.
  p->TickCount = [&] { return now; };
  p->UpdateOnStop = true;
  TIEBitmap s, t;
  // Source red, target blue, image green: the colour of one pixel is enough to tell which of the
  // three is on the screen.
  s.Allocate(v->GetExtentX(), v->GetExtentY(), ie24RGB);
  s.Fill(static_cast<double>(RGB(255, 0, 0)));
  t.Allocate(v->GetExtentX(), v->GetExtentY(), ie24RGB);
  t.Fill(static_cast<double>(RGB(0, 0, 255)));
  ASSERT_TRUE(p->Run(&s, &t, iettCrossDissolve));
  p->TimerStep();  // step 0: the source
  QImage shot = v->viewport()->grab().toImage();
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(255, 0, 0));
  now = 5000;
  p->TimerStep();  // past the duration: stops and shows the image again
  EXPECT_FALSE(p->Running);
  EXPECT_EQ(v->PaintLockCount(), 0);
  EXPECT_EQ(PixelOf(*v->IEBitmap(), 5, 5), RGB(0, 255, 0));
  shot = v->viewport()->grab().toImage();
  // After the stop the view must be back in its normal cycle: the grab has composed a fresh
  // buffer, the canvas is closed, and both the buffer and the window show the green image.
  EXPECT_FALSE(v->BackBufferStale());
  EXPECT_FALSE(v->CanvasActive());
  EXPECT_EQ(PixelOf(*v->GetBackBuffer(), 5, 5), RGB(0, 255, 0));
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(0, 255, 0));
}

}  // namespace test_viewpaint
