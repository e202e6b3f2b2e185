// The editing view's frames at speed: background styles written straight into
// the back buffer's rows, recomposition limited to the stale rectangle, the
// filtered frame composed after the unfiltered one, and scrolling that shifts
// the back buffer.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <memory>

#include "core/iebitmap.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/color.h"
#include "io/vizidadio.h"
#include "views/iebackground.h"
#include "views/vizidadview.h"
#include "tests/common/testimages.h"
#include "tests/views/shown_view.h"

namespace test_viewframes {

namespace {

bool SameBitmaps(TBitmap& a, TBitmap& b) {
  for (int32_t y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.ScanLine(y), b.ScanLine(y), 3 * size_t(a.Width())) != 0) return false;
  return true;
}

}  // namespace

// Every style written through the rows gives the canvas's own pixels, inside
// a clip and outside it (where nothing changes).
TEST(ViewFrames, BackgroundRowsEqualTheCanvasDrawing) {
  struct Case {
    TIEBackgroundStyle style;
    TColor color;
    int32_t chess;
  };
  const Case cases[] = {
      {iebsSolid, RGB(40, 90, 160), 16},       {iebsHorizontal, RGB(40, 90, 160), 16},
      {iebsVertical, RGB(1, 2, 3), 16},         {iebsFDiagonal, RGB(200, 10, 0), 16},
      {iebsBDiagonal, RGB(200, 10, 0), 16},     {iebsCross, clBtnFace, 16},
      {iebsDiagCross, RGB(0, 0, 0), 16},        {iebsChessboard, RGB(9, 99, 199), 7},
      {iebsChessboard, RGB(9, 99, 199), 0},     {iebsDiagonals, RGB(255, 255, 255), 16},
      {iebsCropped, RGB(40, 90, 160), 16},      {iebsCropShadow, RGB(40, 90, 160), 16},
      {iebsGradient, RGB(250, 20, 100), 16},    {iebsPhotoLike, RGB(30, 30, 30), 5},
  };
  const TRect area = Rect(0, 0, 77, 53), image = Rect(20, 11, 50, 40);
  const TRect clips[] = {area, Rect(3, 5, 36, 29), Rect(45, 0, 77, 9), Rect(10, 10, 10, 40)};
  for (const Case& c : cases) {
    for (const TRect& clip : clips) {
      SCOPED_TRACE(testing::Message() << "style " << int(c.style) << " clip " << clip.Left << "," << clip.Top);
      TBitmap viaCanvas(area.Right, area.Bottom, pf24bit), viaRows(area.Right, area.Bottom, pf24bit);
      FillNoise(viaCanvas, 7);
      FillNoise(viaRows, 7);
      for (TBitmap* b : {&viaCanvas, &viaRows}) {
        b->Canvas().SetClipRect(clip);
        DrawBackground(b->Canvas(), b == &viaRows ? b : nullptr, area, image, c.color, c.style, c.chess, bsSolid,
                       RGB(10, 220, 0), &clip);
        b->Canvas().ResetClip();
      }
      EXPECT_TRUE(SameBitmaps(viaCanvas, viaRows));
    }
  }
}

namespace {

std::unique_ptr<TVizidAdView> ShownView(int width, int height) {
  auto v = std::make_unique<TVizidAdView>();
  v->SetScrollBars(ssNone);
  ShowFrameless(*v, width, height);
  return v;
}

// A shown view of a noise image, zoomed out with Lanczos3 and painted once:
// its filtered frame is being made.
std::unique_ptr<TVizidAdView> FilteringView(int32_t width, int32_t height, int seed) {
  auto v = ShownView(160, 120);
  FillNoise(*v->IEBitmap(), width, height, seed);
  v->SetZoomFilter(rfLanczos3);
  v->SetZoom(35);
  v->viewport()->grab();
  EXPECT_TRUE(v->FilteredFramePending());
  return v;
}

// The frame the view would compose from nothing, on the calling thread.
std::unique_ptr<TIEBitmap> Composed(TVizidAdView& v) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieMemory);
  b->Allocate(v.GetExtentX(), v.GetExtentY(), ie24RGB);
  v.ComposeView(b.get(), true, true);
  return b;
}

bool BackBufferEquals(TVizidAdView& v, TIEBitmap& frame) {
  TBitmap* bb = v.GetBackBuffer();
  if (bb->Width() != frame.Width() || bb->Height() != frame.Height()) return false;
  for (int32_t y = 0; y < bb->Height(); ++y)
    if (std::memcmp(bb->ScanLine(y), frame.GetScanline(y), 3 * size_t(bb->Width())) != 0) return false;
  return true;
}

// After an update, the frame that arrives is the filter's frame of the image as it is now.
void ExpectFrameOfTheImageNow(TVizidAdView& v) {
  v.Update();
  v.viewport()->grab();
  v.WaitFilteredFrame();
  v.viewport()->grab();
  auto expected = Composed(v);
  EXPECT_TRUE(BackBufferEquals(v, *expected));
}

}  // namespace

// The first frame after a zoom is the unfiltered one; the filtered one follows
// and, below a reduction of 3 (no box shrinking first), is the very frame the
// filter gives when composed in one go, for the kernel filters the worker
// runs itself and for the others. A partial recomposition then reuses it.
TEST(ViewFrames, FilteredFrameFollowsTheUnfilteredOne) {
  for (const TResampleFilter filter : {rfLanczos3, rfTriangle, rfBicubic, rfFastLinear}) {
    SCOPED_TRACE(int(filter));
    auto v = ShownView(160, 120);
    FillNoise(*v->IEBitmap(), 500, 260, 3);
    v->SetZoomFilter(filter);
    v->SetZoom(35);
    v->viewport()->grab();
    v->SetZoomFilter(rfNone);
    auto unfiltered = Composed(*v);
    v->SetZoomFilter(filter);
    v->viewport()->grab();
    EXPECT_TRUE(v->FilteredFramePending());
    EXPECT_TRUE(BackBufferEquals(*v, *unfiltered));

    v->WaitFilteredFrame();
    EXPECT_FALSE(v->FilteredFramePending());
    v->viewport()->grab();
    auto filtered = Composed(*v);
    EXPECT_TRUE(BackBufferEquals(*v, *filtered));

    v->InvalidateRecompose(Rect(30, 40, 62, 72));
    v->viewport()->grab();
    EXPECT_FALSE(v->FilteredFramePending());
    EXPECT_TRUE(BackBufferEquals(*v, *filtered));
  }
}

namespace {

// The largest and the mean difference of the back buffer's bytes from a frame's.
void CompareFrames(TVizidAdView& v, TIEBitmap& frame, int& largest, double& mean) {
  TBitmap* bb = v.GetBackBuffer();
  largest = 0;
  int64_t all = 0;
  double sum = 0;
  for (int32_t y = 0; y < bb->Height(); ++y) {
    const uint8_t *a = bb->ScanLine(y), *b = frame.GetScanline(y);
    for (int32_t x = 0; x < 3 * bb->Width(); ++x, ++all) {
      const int d = std::abs(int(a[x]) - int(b[x]));
      largest = std::max(largest, d);
      sum += d;
    }
  }
  mean = all ? sum / all : 0;
}

}  // namespace

// Where the reduction is large the worker first shrinks the photo by whole
// boxes, then filters: on real photos the frame stays within a level, on
// average, of the filter run on the whole source (the same frame where the
// reduction is too small to shrink).
TEST(ViewFrames, BoxShrunkFilteredFrameOfAPhotoIsWithinALevel) {
  LUMARIS_TESTIMAGE(big, "pillow/xmp_test.jpg");
  LUMARIS_TESTIMAGE(small, "pillow/flower.jpg");
  struct Case {
    std::string file;
    double zoom;  // 0: fit
  };
  const Case cases[] = {{big, 0}, {big, 30}, {big, 27}, {big, 14}, {small, 30}, {small, 27}, {small, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " at " << c.zoom);
    auto v = ShownView(400, 300);
    v->GetIO()->LoadFromFile(c.file);
    ASSERT_GT(v->IEBitmap()->Width(), 100);
    v->SetZoomFilter(rfLanczos3);
    if (c.zoom == 0) v->Fit();
    else v->SetZoom(c.zoom);
    v->viewport()->grab();
    v->WaitFilteredFrame();
    v->viewport()->grab();
    auto direct = Composed(*v);
    int largest = 0;
    double mean = 0;
    CompareFrames(*v, *direct, largest, mean);
    EXPECT_LT(mean, 1.0) << "largest difference " << largest;
  }
}

// A view whose image is written in place while its worker may be reading it
// (the owner's access calls the worker's loan back first): the frame still
// comes, and after an update it is the filter's frame of the new pixels.
TEST(ViewFrames, ImageWrittenWhileTheWorkerReadsIsFilteredAgain) {
  auto v = FilteringView(1800, 1200, 8);
  ASSERT_TRUE(v->FilteredFramePending());
  for (int round = 0; round < 20 && v->FilteredFramePending(); ++round) {
    QApplication::processEvents();
    uint8_t* row = v->IEBitmap()->GetScanline(round);
    for (int x = 0; x < 3 * 1800; ++x) row[x] = static_cast<uint8_t>(row[x] + 1);
  }
  v->WaitFilteredFrame();
  EXPECT_FALSE(v->FilteredFramePending());
  ExpectFrameOfTheImageNow(*v);
}

// An image that changes while the filtered frame is being made never shows
// the old one: the frame that arrives is the new image's.
TEST(ViewFrames, FilteredFrameOfAChangedImageIsDropped) {
  auto v = FilteringView(900, 700, 4);
  ASSERT_TRUE(v->FilteredFramePending());
  // A few turns of the event loop: part of the source copied, perhaps the worker started.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  FillNoise(*v->IEBitmap(), 900, 700, 5);
  ExpectFrameOfTheImageNow(*v);
}

// Scrolling moves the composed frame and composes only what came into view;
// the result is the frame composed from nothing, whatever the background.
TEST(ViewFrames, ScrolledFrameEqualsTheComposedOne) {
  struct Case {
    TIEBackgroundStyle style;
    double zoom;
    int64_t dx, dy;
  };
  const Case cases[] = {
      {iebsSolid, 300, 7, 0},      {iebsSolid, 300, 0, -11},     {iebsSolid, 300, 13, 5},
      {iebsSolid, 250, -200, 3},   {iebsSolid, 60, 0, 17},       {iebsGradient, 60, 0, 9},
      {iebsChessboard, 60, 0, 9},  {iebsGradient, 300, 5, 4},    {iebsSolid, 100, 1000, 1000},
      {iebsSolid, 100, -3, 8},     {iebsSolid, 200, 0, 9},       {iebsChessboard, 100, 4, 0},
      {iebsGradient, 100, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.style) << " " << c.zoom << " " << c.dx << "," << c.dy);
    auto v = ShownView(150, 110);
    // Narrow at 60 %: bars left and right, vertical scrolling only.
    FillNoise(*v->IEBitmap(), c.zoom < 100 ? 200 : 400, 300, 6);
    v->SetBackground(RGB(20, 200, 90));
    v->SetBackgroundStyle(c.style);
    v->SetZoom(c.zoom);
    v->SetViewXY(40, 30);
    v->viewport()->grab();
    TBitmap before;
    before.Assign(*v->GetBackBuffer());
    const int64_t x0 = v->ViewX(), y0 = v->ViewY();
    v->SetViewXY(v->ViewX() + c.dx, v->ViewY() + c.dy);
    // At 100 % on a plain background the frame has moved before any paint.
    const int64_t mx = x0 - v->ViewX(), my = y0 - v->ViewY();
    if (c.zoom == 100 && c.style == iebsSolid && std::abs(mx) < 20 && std::abs(my) < 20) {
      const uint8_t* moved = v->GetBackBuffer()->ScanLine(static_cast<int32_t>(50 + my)) + 3 * (60 + mx);
      EXPECT_EQ(std::memcmp(moved, before.ScanLine(50) + 3 * 60, 3), 0);
    }
    v->viewport()->grab();
    auto expected = Composed(*v);
    EXPECT_TRUE(BackBufferEquals(*v, *expected));
  }
}

}  // namespace test_viewframes
