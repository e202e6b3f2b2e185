// The editing view's selection on screen: the marching outline of the mask
// and of an outline being drawn, the rectangle's grips, the division grid, the
// rubber line of a polygon being drawn, the filled and outer-area marking of
// the mask, and the animation by the selection timer.
//
// Everything but the marking is drawn over the blitted back buffer inside the
// paint (a canvas over the widget's painter); a tick advances the phase and
// asks for a repaint of the outline's rectangle.
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/iegdiplus.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/maskdraw.h"
#include "views/vizidadview.h"

namespace {

// Rectangles that don't overlap give an inverted result rather than a zeroed one: spans 0 to 5 and
// 8 to 10 yield Left 8, Right 5. SelEmpty counts that as empty, so test with it before using the
// width or height.
TRect SelIntersect(const TRect& a, const TRect& b) {
  return Rect(std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
              std::min(a.Bottom, b.Bottom));
}
bool SelEmpty(const TRect& r) { return r.Right <= r.Left || r.Bottom <= r.Top; }

// The run counter after k pixels from c: 0 follows a pixel drawn at 7 or more.
int32_t AdvanceCounter(int32_t c, int64_t k) {
  if (k == 0) return c;
  if (c <= 7) return static_cast<int32_t>((c + k) % 8);
  return static_cast<int32_t>((k - 1) % 8);
}

// Pixel t (0 <= t < n) of the walk from a to b along the major axis, the
// minor coordinate rounded: the same pixels a pixel-by-pixel walk visits.
struct TEdgeWalk {
  int64_t ax, ay, dx, dy, n;
  bool xMajor;
  int64_t Minor(int64_t t) const {
    const int64_t d = xMajor ? dy : dx;
    const int64_t ad = d < 0 ? -d : d;
    // Integer rounding of t * ad / n, with halves going away from the start. For n = 4 and ad = 2
    // the offsets for t = 0 to 3 are 0, 1, 1, 2. The sign is applied afterwards, so both
    // directions round alike.
    const int64_t off = (2 * t * ad + n) / (2 * n);
    return (xMajor ? ay : ax) + (d < 0 ? -off : off);
  }
  int64_t Major(int64_t t) const {
    const int64_t d = xMajor ? dx : dy;
    return (xMajor ? ax : ay) + (d < 0 ? -t : t);
  }
  int64_t X(int64_t t) const { return xMajor ? Major(t) : Minor(t); }
  int64_t Y(int64_t t) const { return xMajor ? Minor(t) : Major(t); }
};

// The range [t0, t1) of 0 .. n - 1 in which a monotonic coordinate f(t) lies
// inside [lo, hi).
template <class F>
void MonotoneRange(F f, int64_t n, int64_t lo, int64_t hi, int64_t& t0, int64_t& t1) {
  const bool rising = f(n - 1) >= f(0);
  // First t whose value has reached the range's near end, and first past its far end.
  auto firstWhere = [&](auto pred) {
    int64_t a = 0, b = n;  // pred is false before the answer and true from it
    while (a < b) {
      const int64_t m = a + (b - a) / 2;
      if (pred(m)) b = m;
      else a = m + 1;
    }
    return a;
  };
  if (rising) {
    t0 = firstWhere([&](int64_t t) { return f(t) >= lo; });
    t1 = firstWhere([&](int64_t t) { return f(t) >= hi; });
  } else {
    // On a falling coordinate the walk enters through hi and leaves through lo. With f(t) = 10 -
    // t, lo = 3 and hi = 8 the range is 3 to 8, exclusive, for the values 7 down to 3.
    t0 = firstWhere([&](int64_t t) { return f(t) < hi; });
    t1 = firstWhere([&](int64_t t) { return f(t) < lo; });
  }
}

double SteadyMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Timer

bool TVizidAdView::SelectionAnimating() {
  if (!(SelectionOptions & iesoAnimated) || !fSelectionPolygon.Shown) return false;
  return Selected() || !fSelectionPolygon.Empty();
}

void TVizidAdView::StartSelectionTimer() {
  // Starting a running QTimer restarts its countdown, so without the isActive test frequent
  // repaints could keep putting off the tick.
  if (fSelectionTimer && !fSelectionTimer->isActive() && SelectionAnimating()) fSelectionTimer->start();
}

int32_t TVizidAdView::SelectionTimerInterval() const { return fSelectionTimer->interval(); }

// Moves two independent counters: Phase for the polygon outline drawn by WalkOutlineEdge and
// fSelMaskStep for the mask outline. Both stand still while a drag is in progress. Nothing is
// drawn here; the requested repaint shows the new state.
void TVizidAdView::SelectionAnimateTick() {
  if (!SelectionAnimating() || SelectionDragInProgress() || !HasParentWindow()) return;
  fSelectionPolygon.Phase = (fSelectionPolygon.Phase + 1) % 10;
  fSelMaskStep = (fSelMaskStep + 1) % 8;
  const TRect r = SelectionOutlineClientRect();
  if (SelEmpty(r)) return;
  const double dpr = DevicePixelRatio();
  // The rectangle is in device pixels while the widget's update takes logical ones. toAlignedRect
  // rounds outwards, so a fractional ratio cuts off no edge: at 1.5, a left of 10 and a width of 5
  // become 6 to 10.
  viewport()->update(QRectF(r.Left / dpr, r.Top / dpr, r.Width() / dpr, r.Height() / dpr).toAlignedRect());
}

TPoint TVizidAdView::SelectionPointToClient(const TPoint& p) {
  const TIELayer* l = CurrentLayer();
  return TPoint{l->LayerXBmp2Scr(p.X), l->LayerYBmp2Scr(p.Y)};
}

TRect TVizidAdView::SelectionOutlineClientRect() {
  // At rest the mask's outline can run anywhere in the drawn layer, so its whole destination is
  // repainted rather than the polygon's bounds.
  if (Selected() && !SelectionDragInProgress()) return CurrentLayer()->DrawnDest;
  const TRect& b = fSelectionPolygon.Bounds;
  const TPoint a = SelectionPointToClient(TPoint{b.Left, b.Top});
  const TPoint c = SelectionPointToClient(TPoint{b.Right, b.Bottom});
  // Leaves room for grips centred on the corners, plus one pixel; the far sides get one more
  // because Right and Bottom are exclusive. With a grip size of 4, a box from 100 to 200 gives 95
  // to 206.
  const int32_t g = std::max(SelectionGripSize, 0) + 1;
  return Rect(std::min(a.X, c.X) - g, std::min(a.Y, c.Y) - g, std::max(a.X, c.X) + g + 1,
              std::max(a.Y, c.Y) + g + 1);
}

// ---------------------------------------------------------------------------
// Rubber line

TRect TVizidAdView::RubberLineRect(TPoint pointer) {
  TPoint last{};
  for (auto it = fSelectionPolygon.Points.rbegin(); it != fSelectionPolygon.Points.rend(); ++it)
    if (!IEIsSelectionSeparator(*it)) {
      last = SelectionPointToClient(*it);
      break;
    }
  return Rect(std::min(last.X, pointer.X) - 1, std::min(last.Y, pointer.Y) - 1, std::max(last.X, pointer.X) + 2,
              std::max(last.Y, pointer.Y) + 2);
}

void TVizidAdView::SetRubberLine(int32_t x, int32_t y) {
  const double dpr = DevicePixelRatio();
  auto update = [&](const TRect& r) {
    viewport()->update(QRectF(r.Left / dpr, r.Top / dpr, r.Width() / dpr, r.Height() / dpr).toAlignedRect());
  };
  // The old line is erased by repainting its area, so this must precede the change of
  // fRubberPointer. The rectangle is computed from the present last vertex and covers the old line
  // only while that vertex is unchanged.
  if (fRubberShown) update(RubberLineRect(fRubberPointer));
  fRubberPointer = TPoint{x, y};
  fRubberShown = true;
  update(RubberLineRect(fRubberPointer));
}

void TVizidAdView::HideRubberLine() {
  if (!fRubberShown) return;
  fRubberShown = false;
  const TRect r = RubberLineRect(fRubberPointer);
  const double dpr = DevicePixelRatio();
  viewport()->update(QRectF(r.Left / dpr, r.Top / dpr, r.Width() / dpr, r.Height() / dpr).toAlignedRect());
}

// ---------------------------------------------------------------------------
// Marking of the mask (in the back buffer)

void TVizidAdView::DrawSelectionMask(TIEBitmap* dest, const TRect& clip) {
  if (!fSelectionPolygon.Shown || !Selected()) return;
  if (!(SelectionOptions & (iesoFilled | iesoMarkOuter))) return;
  const TIELayer* l = CurrentLayer();
  const TRect r = l->DrawnDest, s = l->DrawnSource;
  if (SelEmpty(r) || SelEmpty(s)) return;
  // Everything below relies on this clip: it lies within the drawn layer and within the bitmap, so
  // the row copies stay in bounds.
  const TRect c = SelIntersect(SelIntersect(clip, r), Rect(0, 0, dest->Width(), dest->Height()));
  if (SelEmpty(c)) return;
  TIEMask* mask = fSelectionMask.get();
  // The fill comes before the outer shading, whose copy of the pixels must already contain it.
  // Masks with more than one bit per pixel get no fill.
  if ((SelectionOptions & iesoFilled) && mask->BitsPerPixel() == 1) {
    WithDestCanvas(dest, c, [&](TCanvas& canvas, TBitmap*) {
      canvas.SetClipRect(c);
      mask->DrawXor(&canvas, r.Left, r.Top, r.Width(), r.Height(), s.Left, s.Top, s.Width(), s.Height());
      canvas.ResetClip();
    });
  }
  if (SelectionOptions & iesoMarkOuter) {
    // Shaded in a copy of the clip's pixels, so pixels outside it are not
    // shaded twice; the copy starts on the checker's parity.
    const int32_t ox = std::max(r.Left, 0), oy = std::max(r.Top, 0);
    // Steps back by at most one pixel to an even distance from the layer's visible corner. With ox
    // = 10, a clip starting at 13 gives 12 and one starting at 14 stays. Partial repaints
    // therefore continue the same checker pattern. As c.Left is never below ox, the result cannot
    // become negative.
    const int32_t left = c.Left - ((c.Left - ox) & 1), top = c.Top - ((c.Top - oy) & 1);
    const int32_t w = c.Right - left, h = c.Bottom - top;
    TBitmap tmp(w, h, pf24bit);
    // Rows are copied at three bytes per pixel, so dest must be a 24-bit bitmap like tmp.
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(tmp.ScanLine(y), dest->GetScanline(top + y) + 3 * int64_t{left}, 3 * static_cast<size_t>(w));
    // The destination is given relative to the copy's corner and may start at a negative position;
    // the scaling still refers to the full layer, not to the clip.
    mask->ShadeOuterArea(&tmp, r.Left - left, r.Top - top, r.Width(), r.Height(), s.Left, s.Top, s.Width(),
                         s.Height(), OuterMarkOpacity, OuterMarkColor);
    // Only the clip goes back. The extra column or row taken for parity is left out, as it has
    // been shaded in the copy but may already be shaded in dest.
    for (int32_t y = c.Top; y < c.Bottom; ++y)
      std::memcpy(dest->GetScanline(y) + 3 * int64_t{c.Left}, tmp.ScanLine(y - top) + 3 * int64_t{c.Left - left},
                  3 * static_cast<size_t>(c.Width()));
  }
}

// ---------------------------------------------------------------------------
// Outlines, grips, grid, rubber line (over the window)

void TVizidAdView::PaintSelectionOverlay(QPainter& painter, const QRect& area) {
  if (fPaintLockCount > 0 || AutoScrolling) return;
  const double dpr = DevicePixelRatio();
  painter.save();
  // Undoes the painter's device pixel scaling, so the canvas works in the same device pixels as
  // SelectionPointToClient and DrawnDest. The inner block ends the canvas before the painter is
  // restored.
  painter.scale(1.0 / dpr, 1.0 / dpr);
  {
    TCanvas canvas(&painter);
    const QRect dev = ToDeviceRect(area);
    const TRect clip = SelIntersect(Rect(dev.left(), dev.top(), dev.left() + dev.width(), dev.top() + dev.height()),
                                    Rect(0, 0, GetExtentX(), GetExtentY()));
    canvas.SetClipRect(clip);
    if (fRubberShown && SelectionDrag.PolySelecting && !SelectionDrag.Lasso && !fSelectionPolygon.Empty()) {
      const TRect rr = RubberLineRect(fRubberPointer);
      TPoint last{rr.Left + 1, rr.Top + 1};
      for (auto it = fSelectionPolygon.Points.rbegin(); it != fSelectionPolygon.Points.rend(); ++it)
        if (!IEIsSelectionSeparator(*it)) {
          last = SelectionPointToClient(*it);
          break;
        }
      // The inverting pen keeps the line visible on light and dark pixels alike. The mode must
      // return to copy before the outlines are drawn on the same canvas.
      canvas.Pen.Mode = pmNot;
      canvas.Pen.Style = psSolid;
      canvas.Pen.Width = 1;
      canvas.MoveTo(last.X, last.Y);
      canvas.LineTo(fRubberPointer.X, fRubberPointer.Y);
      canvas.Pen.Mode = pmCopy;
    }
    DrawSelectionOutlines(canvas, clip);
    canvas.ResetClip();
  }
  painter.restore();
}

void TVizidAdView::DrawSelectionGrid(TCanvas& canvas, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  const int32_t d = SelectionGridDivisions;
  // d divisions need d - 1 lines each way, so fewer than two means no grid.
  if (d < 2) return;
  const TPen saved = canvas.Pen;
  canvas.Pen.Color = RGB(160, 160, 160);
  canvas.Pen.Mode = pmCopy;
  canvas.Pen.Style = psSolid;
  canvas.Pen.Width = 1;
  const int64_t w = int64_t{right} - left, h = int64_t{bottom} - top;
  for (int32_t i = 1; i < d; ++i) {
    // Multiplying before dividing keeps rounding errors from adding up, and the 64-bit height
    // keeps the product from overflowing. From 10 to 110 in three divisions the lines fall on 43
    // and 76.
    const int32_t y = static_cast<int32_t>(top + i * h / d);
    canvas.MoveTo(left, y);
    canvas.LineTo(right, y);
    const int32_t x = static_cast<int32_t>(left + i * w / d);
    canvas.MoveTo(x, top);
    canvas.LineTo(x, bottom);
  }
  canvas.Pen = saved;
}

// Appends the visible pixels of one edge to two lists and draws nothing itself: counter values 0
// to 3 go to dots1, the rest to dots2. The lists are not cleared, so the caller can gather several
// edges before drawing.
void TVizidAdView::WalkOutlineEdge(const TPoint& a, const TPoint& b, int32_t phase, const TRect& clip,
                                   std::vector<TPoint>& dots1, std::vector<TPoint>& dots2) {
  const int64_t dx = int64_t{b.X} - a.X, dy = int64_t{b.Y} - a.Y;
  const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  const int64_t n = std::max(adx, ady);
  if (n == 0 || SelEmpty(clip)) return;
  const TEdgeWalk e{a.X, a.Y, dx, dy, n, adx >= ady};
  // Only the pixels inside the clip are walked; the counter runs on as if the
  // others had been.
  int64_t tx0, tx1, ty0, ty1;
  MonotoneRange([&](int64_t t) { return e.X(t); }, n, clip.Left, clip.Right, tx0, tx1);
  MonotoneRange([&](int64_t t) { return e.Y(t); }, n, clip.Top, clip.Bottom, ty0, ty1);
  // A pixel is visible only if both coordinates are inside the clip, so the two ranges are
  // intersected.
  const int64_t t0 = std::max(tx0, ty0), t1 = std::min(tx1, ty1);
  if (t0 >= t1) return;
  // Keeps the dashes in place whatever the clip. With phase 6 and five pixels skipped the counter
  // is 3, so the first visible pixel still belongs to dots1.
  int32_t c = AdvanceCounter(phase, t0);
  for (int64_t t = t0; t < t1; ++t) {
    const TPoint p{static_cast<int32_t>(e.X(t)), static_cast<int32_t>(e.Y(t))};
    (c <= 3 ? dots1 : dots2).push_back(p);
    c = c >= 7 ? 0 : c + 1;
  }
  fOutlineVisits += t1 - t0;
}

void TVizidAdView::DrawSelectionOutlines(TCanvas& canvas, const TRect& clip) {
  fOutlineVisits = 0;
  if (SelEmpty(clip) || fPaintLockCount > 0 || AutoScrolling || !HasParentWindow()) return;
  TIESelectionPolygon& o = fSelectionPolygon;
  if (!o.Shown) return;
  const TIESelectionDrag& d = SelectionDrag;
  const bool moving = d.MovingSel == 0 || d.RectMoving;
  // A drag switches from the mask's outline to the polygon's own, even while a mask exists.
  const bool drag = d.RectSelecting || d.PolySelecting || d.CircleSelecting || d.ResizingGrip != ieNone || moving;
  const bool rectangle = o.IsRectangle();
  TRect box{};
  if (rectangle) {
    const TPoint a = SelectionPointToClient(TPoint{o.Bounds.Left, o.Bounds.Top});
    const TPoint b = SelectionPointToClient(TPoint{o.Bounds.Right, o.Bounds.Bottom});
    // Sorted after mapping, so the box has its left and top first even if the corners come out in
    // reverse order.
    box = Rect(std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y));
  }

  // Grips and grid of a rectangle at rest or being resized.
  if ((SelectionOptions & iesoSizeable) && rectangle && !moving && !d.RectSelecting) {
    const int32_t g = SelectionGripSize;
    const int32_t mx = box.Left + (box.Right - box.Left) / 2, my = box.Top + (box.Bottom - box.Top) / 2;
    std::vector<TPoint> grips{{box.Left, box.Top}, {box.Right, box.Top}, {box.Right, box.Bottom}, {box.Left, box.Bottom}};
    if (SelectionSideGrips) grips.insert(grips.end(), {{mx, box.Top}, {box.Right, my}, {mx, box.Bottom}, {box.Left, my}});
    {
      TIECanvas ie(&canvas);
      ie.Pen().SetColor(SelectionGripPenColor);
      ie.Brush().SetColor(SelectionGripBrushColor);
      ie.Brush().SetStyle(SelectionGripBrushStyle);
      for (const TPoint& p : grips) {
        if (SelectionGripShape == 0)
          ie.Rectangle(p.X - g, p.Y - g, p.X + g, p.Y + g);
        else
          ie.Ellipse(p.X - g, p.Y - g, p.X + g, p.Y + g);
      }
    }
    DrawSelectionGrid(canvas, box.Left, box.Top, box.Right, box.Bottom);
  }

  if (Selected() && !drag) {
    // The mask's marching outline; its draw time sets the timer's interval.
    if (fScrollQuietCount == 0) {
      const TIELayer* l = CurrentLayer();
      const TRect r = l->DrawnDest, s = l->DrawnSource;
      const double start = SelectionClock ? SelectionClock() : SteadyMs();
      fSelectionMask->DrawOutline(&canvas, r.Left, r.Top, r.Width(), r.Height(), s.Left, s.Top, s.Width(),
                                  s.Height(), fSelMaskStep, SelMaskColor1, SelMaskColor2, nullptr);
      const double took = (SelectionClock ? SelectionClock() : SteadyMs()) - start;
      // Waiting five times the draw time keeps the animation from taking up the thread: a 30 ms
      // draw asks for 150 ms, with IESelectionTimerInterval as the floor. Clamping happens in
      // double, before the cast, so a huge value cannot overflow int. A clock that runs backwards
      // counts as zero.
      const double want = std::ceil(5.0 * std::max(took, 0.0));
      fSelectionTimer->setInterval(
          static_cast<int>(std::clamp(want, double(IESelectionTimerInterval), double(std::numeric_limits<int>::max()))));
    }
  } else if (!o.Empty()) {
    // The outline itself, edge by edge, each starting with the phase.
    std::vector<TPoint> dots1, dots2;
    // With a handler set, each edge is drawn before its call, so the handler paints over finished
    // pixels. Without one, all dots are collected and drawn in a single call.
    const bool perEdge = static_cast<bool>(OnDrawPolygon);
    int32_t polygon = 0;
    auto edge = [&](int32_t from, int32_t to) {
      const TPoint a = SelectionPointToClient(o.Points[static_cast<size_t>(from)]);
      const TPoint b = SelectionPointToClient(o.Points[static_cast<size_t>(to)]);
      WalkOutlineEdge(a, b, o.Phase, clip, dots1, dots2);
      if (perEdge) {
        IEDrawDots(canvas, dots1, o.Color1, dots2, o.Color2);
        dots1.clear();
        dots2.clear();
        OnDrawPolygon(this, polygon, to, &canvas, b.X, b.Y);
      }
    };
    const int32_t count = o.Count();
    int32_t first = 0;
    // Separators split the points into polygons, each closed back to its own first point. For
    // points 0, 1, 2, a separator at 3, then 4 and 5, the edges are 0-1, 1-2, 2-0, 4-5 and 5-4. A
    // polygon of one point gives no edge.
    for (int32_t i = 0; i < count; ++i) {
      if (IEIsSelectionSeparator(o.Points[static_cast<size_t>(i)])) {
        if (i - 1 > first) edge(i - 1, first);
        first = i + 1;
        ++polygon;
        continue;
      }
      if (i > first) edge(i - 1, i);
    }
    // The last polygon has no separator to close it. While it is still being drawn it stays open,
    // and the rubber line leads on from its end.
    if (!d.PolySelecting && count - 1 > first) edge(count - 1, first);
    if (!perEdge) IEDrawDots(canvas, dots1, o.Color1, dots2, o.Color2);
    if (rectangle && (d.RectSelecting || moving)) DrawSelectionGrid(canvas, box.Left, box.Top, box.Right, box.Bottom);
  }
  // Painting is what sets the animation going, after any new interval has been set.
  StartSelectionTimer();
}
