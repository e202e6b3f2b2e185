// The editing view's selection on screen: outlines, grips, grid, rubber line,
// the mask's marking and the timer, checked on grab()s of the offscreen view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/common/ppm.h"
#include "core/iemask.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "views/ieselection.h"
#include "views/vizidadview.h"
#include "tests/views/shown_view.h"

namespace test_seldisplay {

namespace {

const TColor kImage = RGB(40, 80, 120);

std::unique_ptr<TVizidAdView> MakeView(int32_t w, int32_t h, int width = 300, int height = 220) {
  auto v = MakeShownView(width, height);
  EXPECT_TRUE(v->IEBitmap()->Allocate(w, h, ie24RGB));
  v->IEBitmap()->Fill(static_cast<double>(kImage));
  v->Update();
  v->SelectionBase = iesbBitmap;
  return v;
}

QImage Grab(TVizidAdView& v) {
  QApplication::processEvents();
  return v.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

int32_t CX(TVizidAdView& v, int32_t bx) { return v.CurrentLayer()->LayerXBmp2Scr(bx); }
int32_t CY(TVizidAdView& v, int32_t by) { return v.CurrentLayer()->LayerYBmp2Scr(by); }

QRgb Q(TColor c) { return qRgb(GetRValue(c), GetGValue(c), GetBValue(c)); }
bool IsImage(const QImage& g, int x, int y) { return g.pixel(x, y) == Q(kImage); }
bool IsDot(const QImage& g, int x, int y) {
  const QRgb p = g.pixel(x, y);
  return p == qRgb(0, 0, 0) || p == qRgb(255, 255, 255);
}

// A 90 x 60 rectangle at bitmap (20, 20), the mask filled.
void Rect90x60(TVizidAdView& v) { v.Select(20, 20, 110, 80); }

}  // namespace

// ---------------------------------------------------------------------------
// Grid and grips

TEST(SelectionDisplay, GridDuringADrag) {
  auto v = MakeView(200, 150);
  v->SelectionGridDivisions = 3;
  Rect90x60(*v);
  v->SelectionDrag.RectSelecting = true;
  v->viewport()->update();
  const QImage g = Grab(*v);
  const int l = CX(*v, 20), t = CY(*v, 20);
  const QRgb gray = qRgb(160, 160, 160);
  for (int k = 5; k < 55; k += 7) {
    EXPECT_EQ(g.pixel(l + 30, t + k), gray) << k;
    EXPECT_EQ(g.pixel(l + 60, t + k), gray) << k;
  }
  for (int k = 5; k < 85; k += 9) {
    if (k == 30 || k == 60) continue;
    EXPECT_EQ(g.pixel(l + k, t + 20), gray) << k;
    EXPECT_EQ(g.pixel(l + k, t + 40), gray) << k;
    EXPECT_TRUE(IsImage(g, l + k, t + 10)) << k;
  }
  // One division: no lines.
  v->SelectionGridDivisions = 1;
  v->viewport()->update();
  EXPECT_TRUE(IsImage(Grab(*v), l + 30, t + 10));
}

TEST(SelectionDisplay, GripsTable) {
  struct Case {
    const char* name;
    bool sideGrips;
    int drag;  // 0 none, 1 drawing the rectangle, 2 moving it
    int corners, sides;
  };
  const Case cases[] = {
      {"8 grips", true, 0, 4, 4},        {"4 grips", false, 0, 4, 0},
      {"none while drawn", true, 1, 0, 0}, {"none while moved", true, 2, 0, 0},
  };
  const QRgb brush = Q(RGB(255, 255, 186));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeView(200, 150);
    v->SelectionSideGrips = c.sideGrips;
    Rect90x60(*v);
    if (c.drag == 1) v->SelectionDrag.RectSelecting = true;
    if (c.drag == 2) v->SelectionDrag.MovingSel = 0;
    v->viewport()->update();
    const QImage g = Grab(*v);
    const int l = CX(*v, 20), t = CY(*v, 20), r = CX(*v, 110), b = CY(*v, 80);
    const int mx = l + (r - l) / 2, my = t + (b - t) / 2;
    // A pixel inside each grip (a circle of the grip size around the point,
    // right and bottom edges excluded), off the outline.
    const QPoint cornerProbes[] = {{l - 2, t - 2}, {r + 1, t - 2}, {r + 1, b + 1}, {l - 2, b + 1}};
    const QPoint sideProbes[] = {{mx, t - 2}, {r + 1, my}, {mx, b + 1}, {l - 2, my}};
    int corners = 0, sides = 0;
    for (const QPoint& p : cornerProbes) corners += g.pixel(p) == brush;
    for (const QPoint& p : sideProbes) sides += g.pixel(p) == brush;
    EXPECT_EQ(corners, c.corners);
    EXPECT_EQ(sides, c.sides);
  }
}

// ---------------------------------------------------------------------------
// The outline's dots

TEST(SelectionDisplay, DotsRunFourAndFourFromThePhase) {
  auto v = MakeView(200, 150);
  Rect90x60(*v);
  const int l = CX(*v, 20), t = CY(*v, 20);
  std::vector<std::vector<bool>> runs;  // black per pixel of the top edge, by phase
  for (int32_t phase = 0; phase <= 9; ++phase) {
    SCOPED_TRACE(phase);
    v->SelectionDrag = TIESelectionDrag{};
    v->SelectionPolygon().Phase = phase;
    v->SelectionDrag.RectSelecting = true;
    v->viewport()->update();
    const QImage g = Grab(*v);
    std::vector<bool> black;
    for (int k = 0; k < 24; ++k) {
      ASSERT_TRUE(IsDot(g, l + k, t)) << k;
      black.push_back(g.pixel(l + k, t) == qRgb(0, 0, 0));
    }
    // The run counter starts at the phase; a pixel drawn at 7 or more
    // restarts it at 0, so 8 and 9 draw as 7 does.
    const int start = std::min(phase, 7);
    for (int k = 0; k < 24; ++k) EXPECT_EQ(black[size_t(k)], (start + k) % 8 < 4) << k;
    runs.push_back(black);
  }
  // A tick (no drag) advances the phase by one: the dots move one pixel back.
  v->SelectionDrag = TIESelectionDrag{};
  v->SelectionPolygon().Phase = 2;
  v->SelectionTimerTick();
  EXPECT_EQ(v->SelectionPolygon().Phase, 3);
  v->SelectionPolygon().Phase = 9;
  v->SelectionTimerTick();
  EXPECT_EQ(v->SelectionPolygon().Phase, 0);
  for (int k = 0; k + 1 < 24; ++k) EXPECT_EQ(runs[1][size_t(k)], runs[0][size_t(k + 1)]);
}

TEST(SelectionDisplay, PolygonsAndTheRubberLine) {
  auto v = MakeView(200, 150);
  // Two triangles, not filled into the mask: the outline itself shows.
  for (TPoint p : {TPoint{20, 20}, TPoint{80, 20}, TPoint{20, 60}}) v->AddSelectionPoint(p.X, p.Y);
  v->SelectionPolygon().AddSeparator();
  for (TPoint p : {TPoint{110, 30}, TPoint{170, 30}, TPoint{170, 100}}) v->AddSelectionPoint(p.X, p.Y);
  ASSERT_FALSE(v->Selected());
  QImage g = Grab(*v);
  // Both closing edges: (20, 60) -> (20, 20) and (170, 100) -> (110, 30).
  for (int y = 25; y < 55; y += 5) EXPECT_TRUE(IsDot(g, CX(*v, 20), CY(*v, y))) << y;
  EXPECT_TRUE(IsDot(g, CX(*v, 140), CY(*v, 65)));
  // No edge joins the two polygons.
  EXPECT_TRUE(IsImage(g, CX(*v, 65), CY(*v, 45)));

  // Still being drawn: the last polygon stays open.
  v->SelectionDrag.PolySelecting = true;
  v->viewport()->update();
  g = Grab(*v);
  EXPECT_TRUE(IsDot(g, CX(*v, 20), CY(*v, 40)));
  EXPECT_TRUE(IsImage(g, CX(*v, 140), CY(*v, 65)));

  // The rubber line from the last point inverts what lies beneath it.
  const QRgb inverse = qRgb(255 - 40, 255 - 80, 255 - 120);
  const int y = CY(*v, 100);
  v->SetRubberLine(CX(*v, 60), y);
  g = Grab(*v);
  for (int x = CX(*v, 70); x < CX(*v, 160); x += 6) EXPECT_EQ(g.pixel(x, y), inverse) << x;
  // After the next move the old line is gone.
  v->SetRubberLine(CX(*v, 170), CY(*v, 140));
  g = Grab(*v);
  for (int x = CX(*v, 70); x < CX(*v, 160); x += 6) EXPECT_TRUE(IsImage(g, x, y)) << x;
  EXPECT_EQ(g.pixel(CX(*v, 170), CY(*v, 120)), inverse);
  v->HideRubberLine();
  g = Grab(*v);
  EXPECT_TRUE(IsImage(g, CX(*v, 170), CY(*v, 120)));
}

TEST(SelectionDisplay, OnDrawPolygonAfterEachEdge) {
  auto v = MakeView(200, 150);
  Rect90x60(*v);
  v->SelectionDrag.RectSelecting = true;
  struct Call {
    int32_t polygon, point, x, y;
  };
  std::vector<Call> calls;
  v->OnDrawPolygon = [&](TObject*, int32_t polygon, int32_t point, TCanvas* canvas, int32_t x, int32_t y) {
    calls.push_back({polygon, point, x, y});
    canvas->Brush.Color = RGB(255, 0, 0);
    canvas->Brush.Style = bsSolid;
    canvas->FillRect(Rect(x + 4, y + 4, x + 7, y + 7));
  };
  v->viewport()->update();
  QApplication::processEvents();
  calls.clear();
  const QImage g = v->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const int l = CX(*v, 20), t = CY(*v, 20), r = CX(*v, 110), b = CY(*v, 80);
  ASSERT_EQ(calls.size(), 4u);
  const Call want[4] = {{0, 1, r, t}, {0, 2, r, b}, {0, 3, l, b}, {0, 0, l, t}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].point, want[i].point);
    EXPECT_EQ(calls[i].x, want[i].x);
    EXPECT_EQ(calls[i].y, want[i].y);
    EXPECT_EQ(g.pixel(want[i].x + 5, want[i].y + 5), qRgb(255, 0, 0)) << i;
  }
}

// ---------------------------------------------------------------------------
// The mask's marking in the back buffer

TEST(SelectionDisplay, FilledAndMarkedOuterAtZoom300) {
  for (bool filled : {true, false}) {
    SCOPED_TRACE(filled ? "filled" : "mark outer");
    auto v = MakeView(10, 10);
    std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(60, 50);
    v->IEBitmap()->Assign(static_cast<TIEBaseBitmap*>(photo.get()));
    v->Update();
    v->SetZoom(300);
    for (TPoint p : {TPoint{5, 5}, TPoint{50, 12}, TPoint{20, 45}}) v->AddSelectionPoint(p.X, p.Y);
    v->EndSelect();
    Grab(*v);
    TBitmap* bb = v->GetBackBuffer();
    const int W = bb->Width(), H = bb->Height();
    std::vector<uint8_t> plain;
    for (int y = 0; y < H; ++y) plain.insert(plain.end(), bb->ScanLine(y), bb->ScanLine(y) + 3 * W);

    v->OuterMarkColor = RGB(255, 255, 255);
    v->OuterMarkOpacity = 128;
    v->SetSelectionOptions(v->SelectionOptions | (filled ? iesoFilled : iesoMarkOuter));
    Grab(*v);
    // A partial recomposition must leave the same frame.
    v->InvalidateRecompose(Rect(37, 41, 151, 97));
    Grab(*v);
    bb = v->GetBackBuffer();
    // The mask shown over the current layer's drawn rectangle, each client
    // pixel showing the source pixel floor(j * source / destination).
    const TRect d = v->CurrentLayer()->DrawnDest, s = v->CurrentLayer()->DrawnSource;
    ASSERT_GT(d.Width(), 0);
    const double w = 128 / 255.0;
    int bad = 0, selected = 0, unselected = 0;
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        const bool inDest = x >= d.Left && x < d.Right && y >= d.Top && y < d.Bottom;
        bool in = false;
        if (inDest) {
          const int32_t bx = s.Left + (x - d.Left) * s.Width() / d.Width();
          const int32_t by = s.Top + (y - d.Top) * s.Height() / d.Height();
          in = v->SelectionMask()->GetPixel(bx, by) != 0;
          (in ? selected : unselected) += 1;
        }
        const uint8_t* p = bb->ScanLine(y) + 3 * x;
        const uint8_t* q = plain.data() + (size_t(y) * W + x) * 3;
        for (int k = 0; k < 3; ++k) {
          uint8_t want = q[k];
          if (inDest && filled && in) want = static_cast<uint8_t>(255 - want);
          if (inDest && !filled && !in) want = static_cast<uint8_t>(w * 255 + (1 - w) * want);
          if (p[k] != want) {
            ++bad;
            break;
          }
        }
      }
    EXPECT_GT(selected, 1000);
    EXPECT_GT(unselected, 1000);
    EXPECT_EQ(bad, 0);
  }
}

// ---------------------------------------------------------------------------
// The timer

TEST(SelectionDisplay, TimerTable) {
  // Not animated, no countdown: the timer stays off and the outline still.
  {
    auto v = MakeView(200, 150);
    v->SetSelectionOptions(v->SelectionOptions & ~iesoAnimated);
    Rect90x60(*v);
    const QImage a = Grab(*v);
    v->SelectionTimerTick();
    const QImage b = Grab(*v);
    EXPECT_FALSE(v->SelectionTimerActive());
    EXPECT_EQ(a, b);
  }
  // Animated: it runs at 210 ms, and a tick moves the ants.
  {
    auto v = MakeView(200, 150);
    Rect90x60(*v);
    const QImage a = Grab(*v);
    EXPECT_TRUE(v->SelectionTimerActive());
    EXPECT_EQ(v->SelectionTimerInterval(), 210);
    v->SelectionTimerTick();
    EXPECT_TRUE(v->SelectionTimerActive());
    EXPECT_NE(Grab(*v), a);
    // Deselected, the timer ends at the next tick.
    v->Deselect();
    v->SelectionTimerTick();
    EXPECT_FALSE(v->SelectionTimerActive());
  }
  // The mask outline's draw time sets the interval: 100 ms gives 500.
  {
    auto v = MakeView(200, 150);
    double now = 0;
    v->SelectionClock = [&] { return now += 100; };
    Rect90x60(*v);
    Grab(*v);
    EXPECT_EQ(v->SelectionTimerInterval(), 500);
  }
}

TEST(SelectionDisplay, NothingWhileLockedOrAutoScrolling) {
  auto v = MakeView(200, 150);
  Rect90x60(*v);
  auto draw = [&] {
    QImage img(v->GetExtentX(), v->GetExtentY(), QImage::Format_RGB32);
    img.fill(Q(kImage));
    {
      QPainter painter(&img);
      TCanvas canvas(&painter);
      v->DrawSelectionOutlines(canvas, Rect(0, 0, img.width(), img.height()));
    }
    int changed = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) changed += img.pixel(x, y) != Q(kImage);
    return changed;
  };
  EXPECT_GT(draw(), 200);
  v->LockPaint();
  EXPECT_EQ(draw(), 0);
  v->UnlockPaintNoRefresh();
  v->AutoScrolling = true;
  EXPECT_EQ(draw(), 0);
  v->AutoScrolling = false;
  EXPECT_GT(draw(), 200);
}

// ---------------------------------------------------------------------------
// Very large outlines

TEST(SelectionDisplay, ClippedWalkOfAHugeRectangle) {
  auto v = MakeShownView(300, 220);
  ASSERT_TRUE(v->IEBitmap()->Allocate(30000, 20000, ie1g));
  v->Update();
  v->SelectionBase = iesbBitmap;
  v->SetSelectionRect(0, 0, 30000, 20000, false, false, 0);
  v->SelectionDrag.RectSelecting = true;
  const int W = v->GetExtentX(), H = v->GetExtentY();
  auto draw = [&](const TRect& clip) {
    QImage img(W, H, QImage::Format_RGB32);
    img.fill(qRgb(40, 80, 120));
    QPainter painter(&img);
    TCanvas canvas(&painter);
    v->DrawSelectionOutlines(canvas, clip);
    painter.end();
    return img;
  };
  // At 1,600 % near the top-left and the bottom-right corners: the walk of
  // the client's part draws what the walk of every edge pixel draws.
  v->SetZoom(1600);
  for (int corner = 0; corner < 2; ++corner) {
    SCOPED_TRACE(corner);
    int64_t mx = 0, my = 0;
    v->GetMaxViewXY(mx, my);
    v->SetViewXY(corner ? mx : 0, corner ? my : 0);
    const TRect client = Rect(0, 0, W, H);
    const QImage part = draw(client);
    const int64_t partVisits = v->SelectionOutlineVisits();
    const QImage whole = draw(Rect(-1000000, -1000000, 1000000, 1000000));
    EXPECT_EQ(part, whole);
    EXPECT_GT(partVisits, 100);
    EXPECT_LE(partVisits, 2 * (W + H));
    EXPECT_NE(part, draw(Rect(0, 0, 0, 0)));
  }
  // At 25,600 % the edges run for millions of client pixels; a tick visits
  // only those inside the client.
  v->SetZoom(25600);
  v->SetViewXY(0, 0);
  draw(Rect(0, 0, W, H));
  EXPECT_GT(v->SelectionOutlineVisits(), 100);
  EXPECT_LE(v->SelectionOutlineVisits(), 2 * (W + H));
}

}  // namespace test_seldisplay
