// The editing view's base, state, zoom, scrolling and coordinate conversions.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>
#include <memory>
#include <string>
#include <vector>

#include "io/vizidadio.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"

namespace test_vizidadview {

namespace {

// A shown top-level view of the given client-ish size holding a w x h image.
std::unique_ptr<TVizidAdView> MakeView(int32_t w, int32_t h, int width = 220, int height = 160,
                                       TIEPixelFormat pf = ie24RGB) {
  auto v = std::make_unique<TVizidAdView>();
  v->resize(width, height);
  v->show();
  QApplication::processEvents();
  // The window is shown and its events handled before the image goes in, so the client size is
  // settled. Update is then needed because the view records the image size there, not when the
  // bitmap is allocated.
  EXPECT_TRUE(v->IEBitmap()->Allocate(w, h, pf));
  v->Update();
  return v;
}

// Sends one wheel event straight to the viewport and returns after it has been handled, so a test
// can check the view on the next line. A delta of 120 is one notch; positive means the wheel turns
// away from the user.
void SendWheel(TVizidAdView& v, int delta, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  const QPointF pos(10, 10);
  QWheelEvent ev(pos, v.viewport()->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, mods,
                 Qt::NoScrollPhase, false);
  QApplication::sendEvent(v.viewport(), &ev);
}

// Checks the conversion invariants on one axis of the view at its current
// zoom and scroll position. scr2bmp / bmp2scr convert; client the client
// size; offset, extent the shown part; src the visible source.
struct AxisProbe {
  // CheckView fills this struct by position, so the order of the fields must match its two
  // initialiser lists. The functions capture the view by reference and are good only during that
  // call.
  std::function<int32_t(int32_t)> scr2bmp, bmp2scr;
  int32_t client, offset, shown, srcStart, srcEnd, imageSize;
  double zoom;
};

// An ASSERT that fails in here leaves only this function. The caller goes on with the other axis
// and further positions, and the trace text tells which of them failed.
void CheckAxis(const AxisProbe& a, const std::string& where) {
  SCOPED_TRACE(where);
  // The visible source lies inside the image.
  EXPECT_GE(a.srcStart, 0);
  EXPECT_LE(a.srcEnd, a.imageSize);
  // The end is exclusive, so a strict comparison demands at least one visible source pixel.
  EXPECT_LT(a.srcStart, a.srcEnd);
  // Monotonic over the whole client area and beyond.
  int32_t prev = a.scr2bmp(-25);
  // Runs 25 pixels past both edges, because a pointer position may lie outside the client area and
  // must still convert without jumping backwards.
  for (int32_t x = -24; x < a.client + 25; ++x) {
    const int32_t b = a.scr2bmp(x);
    ASSERT_GE(b, prev) << "x " << x;
    prev = b;
  }
  // Values inside the image over the client pixels that show it.
  for (int32_t x = a.offset; x < a.offset + a.shown; ++x) {
    const int32_t b = a.scr2bmp(x);
    ASSERT_GE(b, 0) << "x " << x;
    ASSERT_LE(b, a.imageSize - 1) << "x " << x;
  }
  // From 100 per cent up a bitmap pixel covers at least one screen pixel, so this round trip is
  // exact. The opposite one is not: at 300, screen pixels offset + 3 to offset + 5 all give bitmap
  // pixel 1, which converts back to offset + 3 alone.
  if (a.zoom >= 100) {
    // Every visible bitmap pixel comes back from its client position.
    for (int32_t bx = a.srcStart; bx < a.srcEnd; ++bx) ASSERT_EQ(a.scr2bmp(a.bmp2scr(bx)), bx) << "bx " << bx;
  }
  // Up to 100 per cent the exact direction is the other one. At 25, four bitmap pixels share a
  // screen pixel, so bitmap to screen and back cannot return all four. At exactly 100 both loops
  // run.
  if (a.zoom <= 100) {
    // Every shown client pixel comes back from its bitmap coordinate.
    for (int32_t x = a.offset; x < a.offset + a.shown; ++x) ASSERT_EQ(a.bmp2scr(a.scr2bmp(x)), x) << "x " << x;
  }
}

// Runs the same checks on both axes at the current zoom and scroll position. It changes nothing in
// the view, so it can be called between steps of a test.
void CheckView(TVizidAdView& v, const std::string& where) {
  const TRect src = v.VisibleSource();
  CheckAxis({[&](int32_t x) { return v.XScr2Bmp(x); }, [&](int32_t x) { return v.XBmp2Scr(x); }, v.GetExtentX(),
             v.OffsetX(), v.VisibleScreenWidth(), src.Left, src.Right, v.IEBitmapWidth(), v.ZoomX()},
            where + " X");
  CheckAxis({[&](int32_t y) { return v.YScr2Bmp(y); }, [&](int32_t y) { return v.YBmp2Scr(y); }, v.GetExtentY(),
             v.OffsetY(), v.VisibleScreenHeight(), src.Top, src.Bottom, v.IEBitmapHeight(), v.ZoomY()},
            where + " Y");
}

}  // namespace

// ---------------------------------------------------------------------------
// View base

TEST(TIEView, ResolutionIgnoresZeroAndStartsAtTheDefault) {
  TVizidAdView v;
  EXPECT_EQ(v.DpiX(), DefaultDPIX);
  EXPECT_EQ(v.DpiY(), DefaultDPIY);
  v.SetDpiX(0);
  EXPECT_EQ(v.DpiX(), DefaultDPIX);
  // The axes are judged separately: the zero leaves X alone while 72 still reaches Y.
  v.SetDpi(0, 72);
  EXPECT_EQ(v.DpiX(), DefaultDPIX);
  EXPECT_EQ(v.DpiY(), 72);
}

TEST(TIEView, CallbacksRemovedTwiceOrNilAndToldOfDestructionInOrder) {
  // Declared outside the inner scope because the view's destructor still writes to it.
  std::vector<std::string> calls;
  {
    TVizidAdView v;
    auto* a = v.RegisterBitmapChangeEvent([&](TObject* s, bool d) { calls.push_back(std::string("a") + (d ? "!" : "")); });
    v.RegisterBitmapChangeEvent([&](TObject* s, bool d) { calls.push_back(std::string("b") + (d ? "!" : "")); });
    auto* c = v.RegisterBitmapChangeEvent([&](TObject*, bool) { calls.push_back("c"); });
    v.RemoveBitmapChangeEvent(c);
    // The record is no longer registered at this point. The call must have no effect, just like
    // the one with nullptr, which leaves a and b and a count of 2.
    v.RemoveBitmapChangeEvent(c);
    v.RemoveBitmapChangeEvent(nullptr);
    EXPECT_EQ(v.BitmapChangeEventCount(), 2);
    v.CallBitmapChangeEvents();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
    (void)a;
    // Emptied so that the last check sees just the calls made by the destructor, which carry the
    // flag shown as an exclamation mark.
    calls.clear();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"a!", "b!"}));
}

TEST(TIEView, ACallbackRemovingItselfMidWalkIsNotCalledAgainAndTheRestRun) {
  TVizidAdView v;
  int first = 0, second = 0;
  // Captured by reference and declared first, since the callback needs the pointer that
  // RegisterBitmapChangeEvent returns only after the lambda has been built.
  TIEBitmapChangeRecord* self = nullptr;
  self = v.RegisterBitmapChangeEvent([&](TObject*, bool d) {
    ++first;
    if (!d) v.RemoveBitmapChangeEvent(self);
  });
  v.RegisterBitmapChangeEvent([&](TObject*, bool) { ++second; });
  v.CallBitmapChangeEvents();
  v.CallBitmapChangeEvents();
  // The first walk calls the callback, which removes itself, so the second walk skips it. The
  // other callback must run in both walks, including the one during which the list changed.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST(TIEView, TheDestroyingCallbackStillSeesTheWholeView) {
  // The callback runs before any part of the editing view is torn down.
  int32_t seenWidth = -1;
  double seenZoom = 0;
  {
    auto v = MakeView(40, 30);
    v->SetZoom(200);
    TVizidAdView* raw = v.get();
    v->RegisterBitmapChangeEvent([&, raw](TObject* s, bool d) {
      if (!d) return;
      // The cast works only while the object is still a complete TVizidAdView. Called from a base
      // class destructor it would give null, so this line pins down how early the notification
      // must come.
      auto* view = dynamic_cast<TVizidAdView*>(s);
      ASSERT_EQ(view, raw);
      seenWidth = view->IEBitmap()->Width();
      seenZoom = view->Zoom();
    });
  }
  EXPECT_EQ(seenWidth, 40);
  EXPECT_EQ(seenZoom, 200);
}

TEST(TIEView, BorderStyleRebuildsTheFrameOnlyOnChange) {
  TVizidAdView v;
  EXPECT_EQ(v.BorderStyle(), bsSingle);
  EXPECT_TRUE(v.Ctl3D());
  EXPECT_EQ(v.frameShape(), QFrame::StyledPanel);
  const int32_t n = v.FrameRebuildCount();
  v.SetBorderStyle(bsSingle);
  v.SetCtl3D(true);
  EXPECT_EQ(v.FrameRebuildCount(), n);
  v.SetBorderStyle(bsNone);
  EXPECT_EQ(v.FrameRebuildCount(), n + 1);
  EXPECT_EQ(v.frameShape(), QFrame::NoFrame);
  v.SetBorderStyle(bsSingle);
  v.SetCtl3D(false);
  EXPECT_EQ(v.frameShape(), QFrame::Box);
  // Three real changes since n was read: to bsNone, back to bsSingle, and Ctl3D off. The two calls
  // that set the current values added nothing.
  EXPECT_EQ(v.FrameRebuildCount(), n + 3);
}

TEST(TIEView, MouseEnterAndLeaveEventsFire) {
  auto v = MakeView(10, 10);
  int enter = 0, leave = 0;
  v->OnMouseEnter = [&](TObject*) { ++enter; };
  v->OnMouseLeave = [&](TObject*) { ++leave; };
  QEnterEvent en(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  // Both events go to the view itself, not to its viewport, unlike the wheel events of SendWheel.
  QApplication::sendEvent(v.get(), &en);
  QEvent lv(QEvent::Leave);
  QApplication::sendEvent(v.get(), &lv);
  EXPECT_EQ(enter, 1);
  EXPECT_EQ(leave, 1);
}

TEST(TIEView, TheOutsidePaintingCanvasShowsUntilTheNextUpdate) {
  auto v = MakeView(10, 10);
  v->SetBackground(clWhite);
  TCanvas* c = v->GetCanvas();
  ASSERT_NE(c, nullptr);
  c->Brush.Color = clRed;
  c->Brush.Style = bsSolid;
  c->FillRect(Rect(0, 0, 5, 5));
  // The grab makes the viewport paint itself, so the red is found only if painting includes what
  // was drawn on the outside canvas. Pixel (2, 2) lies inside the filled square.
  QImage shot = v->viewport()->grab().toImage();
  EXPECT_EQ(shot.pixelColor(2, 2), QColor(255, 0, 0));
  // Update gives up the outside canvas, so the next grab shows the view's own drawing again.
  v->Update();
  EXPECT_FALSE(v->CanvasActive());
  shot = v->viewport()->grab().toImage();
  EXPECT_NE(shot.pixelColor(2, 2), QColor(255, 0, 0));
}

// ---------------------------------------------------------------------------
// State

TEST(TVizidAdView, DefaultsOfTheConstructor) {
  TVizidAdView v;
  EXPECT_EQ(v.width(), 105);
  EXPECT_EQ(v.height(), 105);
  EXPECT_EQ(v.Zoom(), 100.0);
  EXPECT_EQ(v.ViewX(), 0);
  EXPECT_EQ(v.ScrollBars(), ssBoth);
  EXPECT_TRUE(v.Center());
  EXPECT_FALSE(v.AutoFit());
  EXPECT_TRUE(v.LegacyBitmap());
  EXPECT_EQ(v.ZoomFilter(), rfNone);
  EXPECT_EQ(v.VizidAdVersion(), "3.1.2");
  EXPECT_EQ(v.Background(), clBtnFace);
  EXPECT_EQ(v.HScrollBarParams().LineSize, -1);
  EXPECT_TRUE(v.VScrollBarParams().TrackThumb);
  EXPECT_EQ(v.MouseWheelParams().WheelAction, 2);
  EXPECT_EQ(v.MouseWheelParams().StepValue, 8);
  // The image wraps a 24-bit platform bitmap of the control's size.
  ASSERT_NE(v.GetViewBitmap(), nullptr);
  EXPECT_EQ(v.IEBitmap()->PixelFormat(), ie24RGB);
  EXPECT_EQ(v.IEBitmap()->Width(), 105);
  // Never shown, never parented: the drawing area is 50 x 50 and the view
  // still zooms and converts.
  EXPECT_FALSE(v.HasParentWindow());
  EXPECT_EQ(v.GetExtentX(), 50);
  v.SetZoom(200);
  EXPECT_EQ(v.ExtentX(), 50);
  v.SetViewXY(0, 0);
  // At 200 per cent a bitmap pixel is two screen pixels wide: 10 / 2 = 5. With the view scrolled
  // by 30 below, it is (30 + 10) / 2 = 20. The zoomed image is 210 wide against 50, so no centring
  // offset enters.
  EXPECT_EQ(v.XScr2Bmp(10), 5);
  v.SetViewXY(30, 0);
  EXPECT_EQ(v.XScr2Bmp(10), 20);
}

TEST(TVizidAdView, IsEmptyBelowTwoPixelsBothWays) {
  TVizidAdView v;
  struct Case {
    int32_t w, h;
    // Only an image smaller than two pixels in both directions counts as empty; a 1 x 5 strip does
    // not.
    bool empty;
  } cases[] = {{1, 1, true}, {1, 5, false}, {5, 1, false}, {2, 2, false}};
  for (const auto& c : cases) {
    v.IEBitmap()->Allocate(c.w, c.h, ie24RGB);
    EXPECT_EQ(v.IsEmpty(), c.empty) << c.w << "x" << c.h;
  }
}

TEST(TVizidAdView, ClearAndBlankFillWithTheBackgroundAndDropAlpha) {
  TVizidAdView v;
  v.SetBackground(RGB(10, 20, 30));
  v.IEBitmap()->Allocate(4, 3, ie24RGB);
  v.IEBitmap()->GetAlphaChannel()->Fill(7);
  v.Clear();
  EXPECT_FALSE(v.HasAlphaChannel());
  // The last pixel of the 4 x 3 image, so the fill has to reach the far corner.
  const TRGB px = v.IEBitmap()->GetPixelRGB(3, 2);
  EXPECT_EQ(px.r, 10);
  EXPECT_EQ(px.g, 20);
  EXPECT_EQ(px.b, 30);
  v.Blank();
  // Unlike Clear, which keeps the size, Blank shrinks the image to a single pixel, a size IsEmpty
  // reports as empty.
  EXPECT_EQ(v.IEBitmap()->Width(), 1);
  EXPECT_EQ(v.IEBitmap()->Height(), 1);
  EXPECT_EQ(v.IEBitmap()->GetPixelRGB(0, 0).g, 20);
}

TEST(TVizidAdView, UpdateAndPaintLocksCountDownNotBelowZero) {
  auto v = MakeView(50, 50);
  v->LockUpdate();
  v->LockUpdate();
  v->IEBitmap()->Allocate(60, 70, ie24RGB);
  v->Update();
  EXPECT_EQ(v->IEBitmapWidth(), 50);  // locked: nothing recorded
  // The unlock calls return the locks still held. After two locks the first unlock gives 1, and
  // the second gives 0 and refreshes, which is when the new width of 60 is recorded.
  EXPECT_EQ(v->UnlockUpdateNoRefresh(), 1);
  EXPECT_EQ(v->UnlockUpdate(), 0);
  EXPECT_EQ(v->IEBitmapWidth(), 60);
  // Surplus unlocks stay at 0. If the count went to -1, the next LockUpdate would only bring it
  // back to 0 and lock nothing.
  EXPECT_EQ(v->UnlockUpdate(), 0);
  EXPECT_EQ(v->UnlockUpdateNoRefresh(), 0);
  v->LockPaint();
  EXPECT_EQ(v->PaintLockCount(), 1);
  EXPECT_EQ(v->UnlockPaint(), 0);
  EXPECT_EQ(v->UnlockPaint(), 0);
  EXPECT_EQ(v->UnlockPaintNoRefresh(), 0);
}

TEST(TVizidAdView, TheSelectionMaskAndAlphaPlaneFollowTheImageSize) {
  auto v = MakeView(30, 20);
  EXPECT_EQ(v->SelectionMask()->Width(), 30);
  EXPECT_EQ(v->SelectionMask()->Height(), 20);
  EXPECT_FALSE(v->Selected());
  // A selection keeps its content through a resize.
  v->SelectionMask()->SetPixel(3, 4, 1);
  v->IEBitmap()->GetAlphaChannel()->Fill(9);
  v->IEBitmap()->SetWidth(40);
  // Gives the alpha plane a size that does not match the image, which Update has to repair.
  v->IEBitmap()->GetAlphaChannel()->Allocate(5, 5, ie8g);
  v->Update();
  EXPECT_EQ(v->SelectionMask()->Width(), 40);
  EXPECT_TRUE(v->SelectionMask()->IsPointInside(3, 4));
  ASSERT_TRUE(v->HasAlphaChannel());
  EXPECT_EQ(v->GetAlphaChannel()->Width(), 40);
  // The last pixel lies far outside the 5 x 5 plane, so its 255 comes from the repair: added alpha
  // is opaque.
  EXPECT_EQ(v->GetAlphaChannel()->GetPixelByte(39, 19), 255);
}

// ---------------------------------------------------------------------------
// Zoom and conversions

TEST(TVizidAdView, ConversionTableOverZoomsAndScrollPositions) {
  // Values on both sides of 100 exercise both round trips in CheckAxis, and 100 itself runs the
  // two together. 33 and 150 add ratios where a pixel does not map to a whole number of pixels.
  const double zooms[] = {25, 33, 50, 100, 150, 300, 1600, 25600};
  auto v = MakeView(257, 131, 220, 160);
  for (double z : zooms) {
    v->SetZoom(z);
    ASSERT_EQ(v->Zoom(), z);
    int64_t mx = 0, my = 0;
    v->GetMaxViewXY(mx, my);
    // Start, middle and end of the scroll range. At low zooms the whole image fits, the maximum is
    // 0 and the three positions are the same.
    const int64_t xs[] = {0, mx / 2, mx};
    const int64_t ys[] = {0, my / 2, my};
    for (int k = 0; k < 3; ++k) {
      v->SetViewXY(xs[k], ys[k]);
      EXPECT_EQ(v->ViewX(), xs[k]);
      EXPECT_EQ(v->ViewY(), ys[k]);
      CheckView(*v, "zoom " + std::to_string(z) + " scroll " + std::to_string(k));
    }
  }
}

TEST(TVizidAdView, ThreeHundredPerCentOfAHundredPixels) {
  auto v = MakeView(100, 100, 400, 400);
  v->SetZoom(300);
  // The zoomed image is narrower than the client and therefore centred, so positions are counted
  // from the offset. Screen pixels 0 to 2 from there show bitmap pixel 0, and number 3 starts
  // pixel 1.
  const int32_t ox = v->OffsetX();
  EXPECT_EQ(v->XScr2Bmp(ox + 2), 0);
  EXPECT_EQ(v->XScr2Bmp(ox + 3), 1);
  EXPECT_EQ(v->XBmp2Scr(1), ox + 3);
}

TEST(TVizidAdView, AHugeOneBitImageAtTheLargestZoomKeepsTheInvariantsWithSmallTables) {
  // One bit per pixel keeps this image at about 75 MB; 24 bits would need about 1.8 GB.
  auto v = MakeView(30000, 20000, 300, 200, ie1g);
  v->SetZoom(100);
  const int64_t at100 = v->CoordinateTableBytes();
  v->SetZoom(1e9);  // clamped
  EXPECT_EQ(v->Zoom(), IEMaxZoom);
  EXPECT_EQ(v->ZoomedWidth(), 30000LL * 256);
  int64_t mx = 0, my = 0;
  v->GetMaxViewXY(mx, my);
  const int64_t xs[] = {0, mx / 2, mx};
  for (int64_t x : xs) {
    v->SetViewXY(x, x / 2);
    CheckView(*v, "scroll " + std::to_string(x));
    // The tables must grow with the visible part, not with the zoomed image. A table over the
    // zoomed width would have 7,680,000 entries, far above the 64 KB allowed here.
    EXPECT_LE(v->CoordinateTableBytes(), at100 + 64 * 1024);
  }
  // The last pixel is reachable and shown.
  v->SetViewXY(mx, my);
  EXPECT_EQ(v->VisibleSource().Right, 30000);
  EXPECT_EQ(v->VisibleSource().Bottom, 20000);
}

TEST(TVizidAdView, SetZoomKeepsTheCentrePixel) {
  auto v = MakeView(400, 300, 220, 160);
  v->SetZoom(200);
  v->SetViewXY(300, 200);
  const int32_t cx = v->GetExtentX() / 2, cy = v->GetExtentY() / 2;
  // Taken once before the loop, so the three zoom changes are compared with the same starting
  // pixel and rounding drift may not add up beyond one pixel.
  const int32_t bx = v->XScr2Bmp(cx), by = v->YScr2Bmp(cy);
  for (double z : {300.0, 150.0, 400.0}) {
    v->SetZoom(z);
    EXPECT_NEAR(v->XScr2Bmp(cx), bx, 1) << z;
    EXPECT_NEAR(v->YScr2Bmp(cy), by, 1) << z;
  }
}

TEST(TVizidAdView, SettingTheCurrentZoomOnlyAnnounces) {
  auto v = MakeView(50, 50);
  int changing = 0, changed = 0;
  v->OnViewChanging = [&](TObject*, int32_t kind, double value) {
    ++changing;
    // Kind 2 announces a zoom; scrolling uses 0 for X and 1 for Y.
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(value, 100.0);
  };
  v->OnViewChange = [&](TObject*, int32_t) { ++changed; };
  v->SetZoom(100);
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 0);
  // Removed because its checks accept only the value 100 and would fail on the later zooms.
  v->OnViewChanging = nullptr;
  v->SetZoom(-5);
  v->SetZoom(0);
  EXPECT_EQ(v->Zoom(), 100.0);
  v->SetZoom(150);
  // A single change in total, so the rejected values -5 and 0 did not report one either.
  EXPECT_EQ(changed, 1);
}

TEST(TVizidAdView, ASmallImageIsCentredAndDoesNotScroll) {
  auto v = MakeView(31, 17, 220, 160);
  EXPECT_EQ(v->ExtentX(), 31);
  EXPECT_EQ(v->OffsetX(), (v->GetExtentX() - 31) / 2);
  EXPECT_EQ(v->OffsetY(), (v->GetExtentY() - 17) / 2);
  // With nothing to scroll the range is 0, so any requested position is brought back to 0.
  v->SetViewXY(40, 40);
  v->SetViewX(1000);
  EXPECT_EQ(v->ViewX(), 0);
  EXPECT_EQ(v->ViewY(), 0);
  v->SetCenter(false);
  EXPECT_EQ(v->OffsetX(), 0);
  EXPECT_EQ(v->XScr2Bmp(0), 0);
}

TEST(TVizidAdView, AutoFitShowsOnePixelAtAHundredAndRaisesTinyFitsToOne) {
  struct Case {
    int32_t w, h;
    double zoom;
  } cases[] = {{1, 1, 100.0}, {50000, 10, 1.0}};
  for (const auto& c : cases) {
    auto v = MakeView(c.w, c.h, 120, 120, ie1g);
    v->SetAutoFit(true);
    EXPECT_EQ(v->Zoom(), c.zoom) << c.w;
    EXPECT_EQ(v->ZoomY(), c.zoom) << c.w;
  }
  // A fitting zoom otherwise: the image fills the client area along its long side.
  auto v = MakeView(1000, 250, 220, 160);
  v->SetAutoFit(true);
  EXPECT_LT(v->Zoom(), 100.0);
  EXPECT_LE(v->ExtentX(), v->GetExtentX());
  int64_t mx = 0, my = 0;
  v->GetMaxViewXY(mx, my);
  EXPECT_EQ(mx, 0);
}

TEST(TVizidAdView, MaximumScrollTakesTheExtraPixelOnlyWithScrollBars) {
  // Larger than the client also on a doubled screen.
  auto v = MakeView(600, 600, 200, 200);
  v->SetScrollBars(ssNone);
  int64_t mx = 0, my = 0;
  v->GetMaxViewXY(mx, my);
  // The client size is read again for both settings, since visible scroll bars take room from it.
  EXPECT_EQ(mx, 600 - v->GetExtentX());
  EXPECT_EQ(my, 600 - v->GetExtentY());
  v->SetScrollBars(ssBoth);
  v->GetMaxViewXY(mx, my);
  EXPECT_EQ(mx, 601 - v->GetExtentX());
  // The extra pixel never shows a column past the image.
  v->SetViewXY(mx, my);
  EXPECT_EQ(v->VisibleSource().Right, 600);
  CheckView(*v, "at the maximum");
}

TEST(TVizidAdView, FitHidesTheBarsAndFitsTheControl) {
  auto v = MakeView(1000, 500, 220, 160);
  v->SetZoom(400);
  EXPECT_TRUE(v->horizontalScrollBar()->isVisible());
  v->Fit();
  EXPECT_FALSE(v->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(v->verticalScrollBar()->isVisible());
  // The client counts device pixels.
  const int fw = v->frameWidth();
  // The width decides, as 220 / 1000 is less than 160 / 500. With a frame of 1 and a pixel ratio
  // of 1 this gives 218 * 100 / 1000 = 21.8.
  EXPECT_DOUBLE_EQ(v->Zoom(), (220.0 - 2 * fw) * v->DevicePixelRatio() * 100.0 / 1000);
}

TEST(TVizidAdView, ZoomAtKeepsThePointUnderThePointerOrCentresIt) {
  auto v = MakeView(400, 300, 220, 160);
  const int32_t px = 60, py = 50;
  // Read before zooming, because the same screen point converts differently afterwards.
  const int32_t bx = v->XScr2Bmp(px), by = v->YScr2Bmp(py);
  v->ZoomAt(px, py, false, 400);
  EXPECT_EQ(v->Zoom(), 400);
  EXPECT_NEAR(v->XScr2Bmp(px), bx, 1);
  EXPECT_NEAR(v->YScr2Bmp(py), by, 1);
  // The pixel now at the centre lies close to the image's left and top edges, so returning to 100
  // stops the scroll at 0. The point (px, py) then shows bx, by again, ready for the centring
  // variant.
  v->SetZoom(100);
  v->ZoomAt(px, py, true, 800);
  EXPECT_NEAR(v->XScr2Bmp(v->GetExtentX() / 2), bx, 1);
  EXPECT_NEAR(v->YScr2Bmp(v->GetExtentY() / 2), by, 1);
}

// ---------------------------------------------------------------------------
// Mouse wheel

TEST(TVizidAdView, WheelZoomsByEightPerCentOfTheCurrentZoom) {
  struct Case {
    double from;
    int delta;
    double to;
  } cases[] = {{10, 120, 9}, {10, -120, 11}, {100, 120, 92}, {100, -120, 108}};
  for (const auto& c : cases) {
    auto v = MakeView(200, 200);
    v->SetZoom(c.from);
    SendWheel(*v, c.delta);
    EXPECT_EQ(v->Zoom(), c.to) << c.from << " " << c.delta;
  }
}

TEST(TVizidAdView, WheelActsOncePerWholeNotchAndNotUnderAutoFit) {
  auto v = MakeView(200, 200);
  // Half a notch is only remembered. The second half completes 120 and triggers a single step to
  // 92.
  SendWheel(*v, 60);
  EXPECT_EQ(v->Zoom(), 100);
  SendWheel(*v, 60);
  EXPECT_EQ(v->Zoom(), 92);
  v->SetAutoFit(true);
  const double fitted = v->Zoom();
  SendWheel(*v, 120);
  SendWheel(*v, -120);
  EXPECT_EQ(v->Zoom(), fitted);
}

TEST(TVizidAdView, WheelZoomEventsMayChangeTheValueAndTheLargestZoomHolds) {
  auto v = MakeView(200, 200);
  // The handler gets the proposed zoom by reference and may replace it. The limit is applied after
  // the handler, so 1e7 ends at IEMaxZoom.
  v->OnZoomIn = [](TObject*, double& z) { z = 1e7; };
  v->OnZoomOut = [](TObject*, double& z) { z = 50; };
  SendWheel(*v, -120);
  EXPECT_EQ(v->Zoom(), IEMaxZoom);
  SendWheel(*v, 120);
  EXPECT_EQ(v->Zoom(), 50);
}

TEST(TVizidAdView, WheelScrollsVerticallyOrWithCtrlHorizontally) {
  auto v = MakeView(2000, 2000, 220, 160);
  // Action 1 scrolls, where the default of 2 zooms.
  v->MouseWheelParams().WheelAction = 1;
  v->MouseWheelParams().StepKind = 0;
  v->MouseWheelParams().StepValue = 10;
  v->SetZoom(300);
  v->SetViewXY(0, 0);
  SendWheel(*v, -120);
  // Step kind 0 counts unzoomed pixels: 10 at 300 per cent move the view by 30.
  EXPECT_EQ(v->ViewY(), 30);
  SendWheel(*v, -120, Qt::ControlModifier);
  EXPECT_EQ(v->ViewX(), 30);
  // Kind 1 reads the step value as a percentage of the client size, independent of the zoom.
  v->MouseWheelParams().StepKind = 1;
  SendWheel(*v, 120);
  EXPECT_EQ(v->ViewY(), 30 - IERound(v->GetExtentY() * 10 / 100.0));
}

// ---------------------------------------------------------------------------
// Scroll bars

TEST(TVizidAdView, ScrollBarsGetTheRangePageAndPositionOfTheFormulas) {
  auto v = MakeView(1000, 800, 220, 160);
  v->SetViewXY(123, 77);
  int64_t mx = 0, my = 0;
  v->GetMaxViewXY(mx, my);
  ASSERT_GT(mx, 0);
  QScrollBar* hb = v->horizontalScrollBar();
  ASSERT_TRUE(hb->isVisible());
  const int32_t cw = v->GetExtentX();
  // The bar has a fixed span of 65536 units, and the scale is the number of zoomed pixels per
  // unit. The extra scroll pixel makes the sum 1001, so position 123 lands at 123 * 65536 / 1001,
  // cut to 8052.
  const double scale = (cw + mx) / 65536.0;
  EXPECT_DOUBLE_EQ(v->ScrollScaleX(), scale);
  const int page = static_cast<int>(cw / scale);
  EXPECT_EQ(hb->pageStep(), page);
  EXPECT_EQ(hb->minimum(), 0);
  // The page takes part of the span, so the largest value is smaller by page - 1. Value and page
  // together then end at the last unit, 65535.
  EXPECT_EQ(hb->maximum(), 65535 - (page - 1));
  EXPECT_EQ(hb->value(), static_cast<int>(123 / scale));
  // A line step of the bar scrolls one zoomed pixel, a page the client width.
  hb->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  // Exactly one more than 123, although one pixel is about 65 bar units: the step is taken in
  // zoomed pixels and the bar follows.
  EXPECT_EQ(v->ViewX(), 124);
  hb->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(v->ViewX(), 124 + cw);
  EXPECT_EQ(hb->value(), static_cast<int>(v->ViewX() / scale));
  hb->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(v->ViewX(), mx);
  hb->triggerAction(QAbstractSlider::SliderToMinimum);
  EXPECT_EQ(v->ViewX(), 0);
  // Bars hide when there is nothing to scroll.
  v->SetZoom(10);
  EXPECT_FALSE(hb->isVisible());
  EXPECT_FALSE(v->verticalScrollBar()->isVisible());
}

TEST(TVizidAdView, TheThumbScrollsWhileDraggedOnlyWithTrackThumb) {
  for (bool track : {true, false}) {
    auto v = MakeView(1000, 800, 220, 160);
    v->HScrollBarParams().TrackThumb = track;
    QScrollBar* hb = v->horizontalScrollBar();
    hb->setSliderDown(true);
    hb->setSliderPosition(20000);
    // 20000 units times 1001 / 65536 is about 305.5 zoomed pixels, rounded to 305. Without
    // TrackThumb the view stays at 0 during the drag and takes this position on release.
    const int64_t expected = IERound(20000 * v->ScrollScaleX());
    EXPECT_EQ(v->ViewX(), track ? expected : 0) << track;
    hb->setSliderDown(false);
    EXPECT_EQ(v->ViewX(), expected) << track;
  }
}

TEST(TVizidAdView, LineAndPageSizesScaleWithTheZoom) {
  auto v = MakeView(1000, 800, 220, 160);
  v->SetZoom(300);
  v->SetViewXY(0, 0);
  v->VScrollBarParams().LineSize = 4;
  v->VScrollBarParams().PageSize = 10;
  QScrollBar* vb = v->verticalScrollBar();
  vb->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  // Positive sizes count unzoomed pixels: a line of 4 gives 12 at 300 per cent, and a page of 10
  // adds 30 to make 42.
  EXPECT_EQ(v->ViewY(), 12);
  vb->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(v->ViewY(), 42);
}

TEST(TVizidAdView, ScrollingFiresTheViewEventsWithTheNewValues) {
  auto v = MakeView(1000, 800, 220, 160);
  std::vector<std::pair<int32_t, double>> changing;
  std::vector<int32_t> changed;
  v->OnViewChanging = [&](TObject*, int32_t k, double val) { changing.emplace_back(k, val); };
  v->OnViewChange = [&](TObject*, int32_t k) { changed.push_back(k); };
  v->SetViewXY(10, 20);
  // Both axes are announced with their new values, X first, but the completed move is reported
  // once, with kind 0.
  EXPECT_EQ(changing, (std::vector<std::pair<int32_t, double>>{{0, 10.0}, {1, 20.0}}));
  EXPECT_EQ(changed, std::vector<int32_t>{0});
  v->SetViewXY(10, 20);
  EXPECT_EQ(changed.size(), 1u);
}

// ---------------------------------------------------------------------------
// Attached components

TEST(TVizidAdView, GetIOAndGetProcAreCreatedOnceAndGetTheHandlers) {
  TVizidAdView v;
  int progress = 0;
  v.SetOnProgress([&](TObject*, int) { ++progress; });
  TVizidAdIO* io = v.GetIO();
  EXPECT_EQ(v.GetIO(), io);
  EXPECT_EQ(io->AttachedVizidAd(), &v);
  EXPECT_EQ(io->IEBitmap(), v.IEBitmap());
  // Set before the component existed, so it must have been handed over on creation. The ASSERT
  // keeps an unset handler from being called below.
  ASSERT_TRUE(io->OnProgress);
  io->OnProgress(io, 5);
  EXPECT_EQ(progress, 1);
  // A handler set afterwards reaches the existing components at once.
  int finished = 0;
  v.SetOnFinishWork([&](TObject*) { ++finished; });
  // Created after the finish handler was set, while io already existed. The final count of 2
  // therefore covers both ways a handler arrives: passed on to an existing component and given to
  // a new one.
  TVizidAdProc* proc = v.GetProc();
  EXPECT_EQ(v.GetProc(), proc);
  EXPECT_TRUE(proc->AutoUndo);
  ASSERT_TRUE(io->OnFinishWork);
  io->OnFinishWork(io);
  proc->OnFinishWork(proc);
  EXPECT_EQ(finished, 2);
  int undo = 0;
  v.SetOnSaveUndo([&](TObject*, TIEUndoSource) { ++undo; });
  ASSERT_TRUE(proc->OnSaveUndo);
}

TEST(TVizidAdView, AttachedComponentsFollowTheImageAndOutliveTheView) {
  // The components and the external bitmap live outside the inner scope, so the view is destroyed
  // while they are still in use.
  auto io = std::make_unique<TVizidAdIO>();
  auto proc = std::make_unique<TVizidAdProc>();
  TIEBitmap external(8, 6, ie24RGB);
  {
    TVizidAdView v;
    io->SetAttachedVizidAd(&v);
    proc->SetAttachedVizidAd(&v);
    EXPECT_EQ(io->IEBitmap(), v.IEBitmap());
    v.SetExternalBitmap(&external);
    EXPECT_EQ(v.IEBitmap(), &external);
    EXPECT_EQ(io->IEBitmap(), &external);
    EXPECT_EQ(proc->IEBitmap(), &external);
    v.SetExternalBitmap(nullptr);
    EXPECT_EQ(io->IEBitmap(), v.IEBitmap());
    EXPECT_EQ(proc->IEBitmap(), v.IEBitmap());
    // Set again so that the view is destroyed while showing a bitmap it does not own, with
    // components of its own present as well as the attached ones.
    v.SetExternalBitmap(&external);
    v.GetIO();
    v.GetProc();
  }
  EXPECT_EQ(io->AttachedVizidAd(), nullptr);
  EXPECT_EQ(proc->AttachedVizidAd(), nullptr);
  // Both keep working on images of their own; the caller's bitmap was not freed.
  ASSERT_NE(io->IEBitmap(), nullptr);
  // Resizing io's image must leave the external bitmap at its width of 8, which shows that io no
  // longer points to it.
  io->IEBitmap()->Allocate(3, 3, ie24RGB);
  EXPECT_EQ(external.Width(), 8);
}

}  // namespace test_vizidadview
