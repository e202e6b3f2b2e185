// The vector view's mouse editing: the object interaction set, creation of
// every kind with rubber bands, hit tests and grips, selection by click and
// by band, moving and resizing with the constraint keys, polyline point
// editing and the events fired on the way.
//
// The editing view's own handling runs first in every handler. Rubber bands
// are overlay state: the paint draws them over the blitted back buffer, and
// moving one repaints the old and new areas without composing the view again.
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/iegeom.h"
#include "views/iecursors.h"
#include "views/ievect.h"
#include "views/ietextcore.h"
#include "views/iewindowutils.h"

namespace {

// Turns left-button presses, moves and releases into work on the view's objects, with the gesture
// in progress kept in fVM. A press decides what the gesture is: a kind being created, an object
// under construction, a grip, or a polyline point or segment. Moves feed the rubber band or change
// the objects step by step, and the release finishes the job and resets the state. Pointer and
// band positions are client coordinates while objects live in bitmap coordinates, so ToBitmap,
// XBmp2Scr and YBmp2Scr sit at each crossing. Because scrolling shifts the client positions,
// OffsetSelectionCoords has to keep the stored ones in step.
constexpr int32_t kBandNone = 0, kBandLine = 1, kBandBox = 2, kBandEllipse = 3, kBandRuler = 4, kBandAngle = 5;

// The marks of an object not yet placed (an angle or a polyline being built).
constexpr int32_t kUnplaced = 1000000;

// Adds a copy of the template that starts unplaced (its points give it a box
// later); the template keeps its own rectangle.
int32_t AddUnplacedObject(TVizidAdVect& view, TIEVObject* t) {
  const TRect keep{t->Left, t->Top, t->Right, t->Bottom};
  // The box is inverted, Left at 1000000 and Right at -1000000, so it covers nothing, and taking
  // the minimum and maximum with a first ordinary point replaces all four sides.
  t->Left = t->Top = kUnplaced;
  t->Right = t->Bottom = -kUnplaced;
  // The template must hold the inverted box during this call and get its own back right after,
  // since later clicks take a new object's size from it.
  const int32_t h = view.AddNewObject();
  t->Left = keep.Left;
  t->Top = keep.Top;
  t->Right = keep.Right;
  t->Bottom = keep.Bottom;
  return h;
}

// For these kinds Left/Top and Right/Bottom are two ends with a direction, not corners. Callers
// use this to leave the ends unsorted, to offer no side grips and to allow snapping one end from
// the other.
bool LineLike(uint8_t kind) { return kind == iokLine || kind == iokRuler || kind == iokLabelLine; }

// Translates Qt's modifiers into the bits handed to custom objects; modifiers other than these
// three are dropped.
uint32_t ShiftState(Qt::KeyboardModifiers mods) {
  uint32_t s = 0;
  if (mods & Qt::ShiftModifier) s |= iessShift;
  if (mods & Qt::AltModifier) s |= iessAlt;
  if (mods & Qt::ControlModifier) s |= iessCtrl;
  return s;
}

// Sorts corners given in either direction: (10, 5, 2, 9) becomes (2, 5, 10, 9). Objects dragged
// past their opposite edge are stored flipped for a while, so tests on a rectangle go through here
// first.
TRect OrderedRect(int32_t l, int32_t t, int32_t r, int32_t b) {
  return {std::min(l, r), std::min(t, b), std::max(l, r), std::max(t, b)};
}

// NaN gives 0 and large values are clamped before the cast, because converting an out-of-range
// double to an integer is undefined. In the default rounding mode halves go to the even neighbour:
// 2.5 gives 2 and 3.5 gives 4.
int32_t RoundToInt(double v) {
  if (!(v == v)) return 0;
  return static_cast<int32_t>(std::clamp(std::nearbyint(v), -2147483648.0, 2147483647.0));
}

// Cuts toward zero, so -1.7 gives -1 and 1.7 gives 1. Drag distances use it so that a small move
// counts the same in both directions.
int32_t TruncToInt(double v) {
  if (!(v == v)) return 0;
  return static_cast<int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

// A polyline's scale from its points box to its rectangle (1 for an empty axis).
void PolylineScale(const TIEVObject& o, double& sx, double& sy) {
  // A points box 100 wide shown in a rectangle 50 wide gives 0.5. The scale is negative while the
  // rectangle is flipped and 0 when it has no width, so code that divides by it has to deal with 0
  // itself.
  const int32_t pw = o.PointsRight - o.PointsLeft, ph = o.PointsBottom - o.PointsTop;
  sx = pw != 0 ? static_cast<double>(o.Right - o.Left) / pw : 1.0;
  sy = ph != 0 ? static_cast<double>(o.Bottom - o.Top) / ph : 1.0;
}

// The bounding box of an angle's placed points (its rectangle, so that
// drawing, hit tests and the objects' extent see every arm).
bool AngleBox(const TIEVObject& o, TRect& box) {
  bool any = false;
  for (const TPoint& p : o.AnglePoints) {
    // Points are placed in order, so the first unplaced one ends the list. With no point placed
    // the result is false and the box is left untouched.
    if (p.X == IEV_NOPOINT || p.Y == IEV_NOPOINT) break;
    if (!any) {
      box = {p.X, p.Y, p.X, p.Y};
      any = true;
    } else {
      box.Left = std::min(box.Left, p.X);
      box.Top = std::min(box.Top, p.Y);
      box.Right = std::max(box.Right, p.X);
      box.Bottom = std::max(box.Bottom, p.Y);
    }
  }
  return any;
}

}  // namespace

// ---------------------------------------------------------------------------
// Modes

void TVizidAdVect::SetObjMouseInteract(TIEVObjectInteractions v) {
  // Ends the current gesture before the modes change, so nothing begun under the old set is
  // finished under the new one.
  CancelInteraction();
  const TIEVObjectInteractions old = fObjMouseInteract;
  // The modes' priority when several are newly set.
  static constexpr int kOrder[] = {0, 1, 2, 13, 3, 4, 5, 6, 12, 7, 8, 9, 10, 11, 16, 14};
  int chosen = -1;
  // Looks for modes that v adds to the old set. Going from bit 0 alone to bits 0 and 2 picks bit
  // 2, and bit 0 then drops out, so switching a mode on replaces the previous one.
  if (v != old)
    for (int b : kOrder)
      if ((v & (1u << b)) && !(old & (1u << b))) {
        chosen = b;
        break;
      }
  // When nothing is newly set, v is taken as it stands, which is how modes are switched off. The
  // oiNoClickCreate bit is carried over beside the chosen mode.
  fObjMouseInteract = chosen >= 0 ? ((1u << chosen) | (v & oiNoClickCreate)) : v;
  // The qualified call matters: this class's own SetMouseInteract does the reverse job and cuts
  // the object modes down when given a mode other than 0. Bits 0 and 1 leave the base view's mode
  // as it is.
  if (chosen >= 2) TVizidAdView::SetMouseInteract(0);
  // The two measuring modes show their hint at once in the middle of the extent, without waiting
  // for a pointer move.
  if (chosen == 0 || chosen == 1) {
    BeginMeasureHint();
    DrawMeasureHint(GetExtentX() / 2, GetExtentY() / 2);
  } else {
    EndMeasureHint();
  }
  PolylineEditing = (fObjMouseInteract & oiEditPolyline) != 0;
  if ((old & oiEditPolyline) || chosen == 14) Update();
}

void TVizidAdVect::SetMouseInteract(TIEMouseInteract v) {
  // The counterpart of SetObjMouseInteract: a base mode other than 0 leaves just the measuring
  // bits and oiNoClickCreate of the object modes. Setting 0 keeps the object modes.
  TVizidAdView::SetMouseInteract(v);
  if (v != 0) {
    fObjMouseInteract &= oiMeasureArea | oiMeasureLength | oiNoClickCreate;
    PolylineEditing = false;
  }
  CancelInteraction();
}

void TVizidAdVect::CancelInteraction() {
  // Drops the gesture without completing it: no new-object event is fired, and an object under
  // construction stays in the store with the points it has.
  fVM.CustomUnder = IEV_NONE;
  // An angle left half built keeps the box of the points it has.
  if (fVM.Building != IEV_NONE) {
    TIEVObject* o = GetObj(fVM.Building);
    TRect box;
    // The angle was added with the inverted unplaced box, and FindObjectAt checks the rectangle
    // before it measures any distance. Without a real box the angle could not be found again.
    if (o && o->Kind == iokAngle && AngleBox(*o, box)) {
      o->Left = box.Left;
      o->Top = box.Top;
      o->Right = box.Right;
      o->Bottom = box.Bottom;
    }
  }
  fVM.Creating = 0;
  fVM.DragLength = false;
  fVM.Building = IEV_NONE;
  fVM.Grip = 0;
  fVM.PolyPoint = fVM.PolySegment = -1;
  // SetBand needs the old kind still in place, because it marks the band's area for repainting
  // before it clears the kind.
  if (fVM.Band != kBandNone) SetBand(fVM.Band, true);
  if (fVM.Dragging) {
    fVM.Dragging = false;
    Update();
  }
  if (IsEditingText()) {
    CloseTextEditor();
    Update();
  }
}

void TVizidAdVect::resizeEvent(QResizeEvent* event) {
  // The band and press positions are client coordinates and may not match the image after a
  // resize, so the gesture ends once the base view has handled the new size.
  TVizidAdView::resizeEvent(event);
  IEGuardedHandler([&] { CancelInteraction(); });
}

// ---------------------------------------------------------------------------
// Hit tests

double TVizidAdVect::ObjectDistance(int32_t h, int32_t x, int32_t y) {
  // The point and the result are in bitmap units. 0 means on the object, and -1 means no such
  // object or an unknown kind, which FindObjectAt skips instead of taking it as very near.
  TIEVObject* o = GetObj(h);
  if (!o) return -1;
  const int32_t pw = std::max(1, o->PenWidth);
  // A filled shape is hit anywhere inside, an unfilled one near its outline.
  const bool brush = o->BrushStyle != bsClear;
  switch (o->Kind) {
    case iokLine:
    case iokLabelLine: {
      double d = IEDistPointSegment(x, y, o->Left, o->Top, o->Right, o->Bottom);
      // Half the pen counts as part of the line: with a width of 5, a point 4 away from the centre
      // line is 1.5 away, and a point 2 away is on it.
      if (pw > 1) d = std::max(0.0, d - pw / 2.0);
      // The label counts as part of the object once it has text and a rectangle that is not empty.
      const TRect& lr = o->LabelRect;
      if (o->Kind == iokLabelLine && !o->Text.empty() && (lr.Right != lr.Left || lr.Bottom != lr.Top))
        d = std::min(d, IEDistPointRect(x, y, lr.Left, lr.Top, lr.Right, lr.Bottom, true, 1));
      return d;
    }
    case iokEllipse: return IEDistPointEllipse(x, y, o->Left, o->Top, o->Right, o->Bottom, brush, pw);
    case iokArc: return IEDistPointEllipse(x, y, o->Left, o->Top, o->Right, o->Bottom, false, pw);
    case iokBitmap: {
      const TRect r = OrderedRect(o->Left, o->Top, o->Right, o->Bottom);
      const double d = IEDistPointRect(x, y, r.Left, r.Top, r.Right, r.Bottom, true, 1);
      // Transparency matters for points inside the rectangle; a point outside keeps its plain
      // distance.
      if (d != 0 || !BitmapAlphaHitTest) return d;
      TIEBitmap* pic = GetObjBitmap(h);
      // Without an alpha channel of the picture's own size the whole rectangle counts as the
      // picture.
      if (!pic || !pic->HasAlphaChannel() || pic->Width() <= 0 || pic->Height() <= 0) return d;
      TIEBitmap* alpha = pic->GetAlphaChannel();
      if (!alpha || alpha->Width() != pic->Width() || alpha->Height() != pic->Height()) return d;
      // The picture pixel the point shows: the rectangle maps onto the whole picture.
      const int64_t w = int64_t{r.Right} - r.Left + 1, hh = int64_t{r.Bottom} - r.Top + 1;
      // With a rectangle from 10 to 19 (10 wide) and a picture 100 wide, x = 15 reads column 5 *
      // 100 / 10 = 50. The 64-bit product cannot overflow, and the clamp keeps the index inside
      // the row.
      const int64_t px = std::clamp<int64_t>((int64_t{x} - r.Left) * pic->Width() / w, 0, pic->Width() - 1);
      const int64_t py = std::clamp<int64_t>((int64_t{y} - r.Top) * pic->Height() / hh, 0, pic->Height() - 1);
      const uint8_t* row = alpha->GetScanline(static_cast<int32_t>(py));
      // A fully transparent pixel gives 1000 rather than a negative value, so the picture is still
      // a candidate but loses to whatever lies nearer, such as an object seen through the hole.
      return row && row[px] != 0 ? 0.0 : 1000.0;
    }
    case iokRuler: return IEDistPointSegment(x, y, o->Left, o->Top, o->Right, o->Bottom);
    case iokPolyline: {
      if (o->Points.empty()) return 1000000;
      double sx, sy;
      PolylineScale(*o, sx, sy);
      const int32_t n = static_cast<int32_t>(o->Points.size());
      // The inside of a polyline counts when it is both closed and filled; otherwise the distance
      // to its edges decides.
      if (o->Closed && brush &&
          IEPointInScaledPolygon(x, y, o->Points.data(), n, o->PointsLeft, o->PointsTop, o->Left, o->Top, sx, sy))
        return 0;
      return IEDistPointPolyline(x, y, o->Points.data(), n, o->PointsLeft, o->PointsTop, o->Left, o->Top, sx, sy, pw,
                                 o->Closed != 0);
    }
    case iokAngle: {
      TPoint pts[3];
      int32_t n = 0;
      for (const TPoint& p : o->AnglePoints) {
        if (p.X == IEV_NOPOINT || p.Y == IEV_NOPOINT) break;
        pts[n++] = p;
      }
      // Angle points are stored in bitmap coordinates already, hence the zero offsets and the
      // scale of 1.
      return IEDistPointPolyline(x, y, pts, n, 0, 0, 0, 0, 1, 1, pw, false);
    }
    case iokBox: {
      const TRect r = OrderedRect(o->Left, o->Top, o->Right, o->Bottom);
      // Without a brush the box is hit near its frame, unless BoxInsideSelectable opens the inside
      // as well.
      return IEDistPointRect(x, y, r.Left, r.Top, r.Right, r.Bottom, brush || BoxInsideSelectable, pw);
    }
    case iokText:
    case iokMemo:
    case iokCustom: {
      const TRect r = OrderedRect(o->Left, o->Top, o->Right, o->Bottom);
      return IEDistPointRect(x, y, r.Left, r.Top, r.Right, r.Bottom, true, 1);
    }
    default: return -1;
  }
}

int32_t TVizidAdVect::FindObjectAt(int32_t x, int32_t y, bool selectableOnly, double& distance) {
  // Takes bitmap coordinates and returns a handle, or IEV_ALL for none, which callers recognise as
  // a negative value. Hidden objects and those outside the visible part are never found.
  const TRect vis = VisibleSource();
  const std::vector<int32_t>& z = Objects().ZOrder();
  int32_t best = IEV_ALL;
  double bestD = 0;
  // The walk runs from the end of the z order and a later candidate must be strictly nearer. Of
  // two filled boxes that both give 0, the one further up the order wins.
  for (auto it = z.rbegin(); it != z.rend(); ++it) {
    TIEVObject* o = GetObj(*it);
    if (!o || !(o->Style & ievsVisible)) continue;
    if (selectableOnly && !(o->Style & ievsSelectable)) continue;
    if (!IERectOverlap(o->Left, o->Top, o->Right, o->Bottom, vis.Left, vis.Top, vis.Right - 1, vis.Bottom - 1))
      continue;
    // A negative distance is no hit.
    const double d = ObjectDistance(*it, x, y);
    if (d < 0) continue;
    if (best == IEV_ALL || d < bestD) {
      best = *it;
      bestD = d;
    }
  }
  // Set even when the limit below rejects the object, and 0 when there was no candidate, so the
  // distance means something together with a valid handle.
  distance = bestD;
  // The limit is in screen pixels and the distance in bitmap pixels: a limit of 10 allows 5 bitmap
  // pixels at zoom 200 and 20 at zoom 50. A negative limit switches the check off.
  if (best != IEV_ALL && MaxSelectionDistance >= 0 && bestD > MaxSelectionDistance / (ZoomX() / 100.0))
    return IEV_ALL;
  return best;
}

int32_t TVizidAdVect::GetGripAt(int32_t x, int32_t y, int32_t& grip) {
  // Returns an index into the selection, not a handle. The grips are 1 left/top, 2 right/bottom, 3
  // the body (move), 4 right/top, 5 left/bottom, 6 left, 7 right, 8 top, 9 bottom and 10 to 12 for
  // an angle's points; ResizeByGrip relies on the same numbers.
  grip = 0;
  TIEVObjectRenderer& r = Renderer();
  // The renderer's settings are refreshed first, so ClientRect and the pen width match the current
  // zoom and scroll position.
  r.Settings = DrawSettings(false);
  const TRect vis = r.Settings.Visible;
  const int32_t half = std::max(1, GripSize);
  // A square of client pixels around the grip, the same size at every zoom: a half of 5 accepts 11
  // by 11 pixels. The 64-bit difference avoids overflow far off screen.
  auto near = [&](int32_t px, int32_t py) { return std::abs(int64_t{x} - px) <= half && std::abs(int64_t{y} - py) <= half; };
  const TPoint b = ToBitmap({x, y});
  for (int32_t i = 0; i < SelectedObjectCount(); ++i) {
    const int32_t h = GetSelectedObject(i);
    TIEVObject* o = GetObj(h);
    if (!o) continue;
    const TRect cr = r.ClientRect(*o);
    const int32_t pw = r.ZoomedPenWidth(*o);
    const TRect oc = OrderedRect(cr.Left, cr.Top, cr.Right, cr.Bottom);
    if (!IERectOverlap(oc.Left - pw, oc.Top - pw, oc.Right + pw, oc.Bottom + pw, vis.Left, vis.Top, vis.Right - 1,
                       vis.Bottom - 1))
      continue;
    const int32_t mx = (cr.Left + cr.Right) / 2, my = (cr.Top + cr.Bottom) / 2;
    auto onObject = [&] {
      // With CenterMoveGrip the body is grabbed in a small diamond around its middle, horizontal
      // plus vertical distance at most the half size. Without it, any place less than one bitmap
      // pixel from the object will do.
      if (CenterMoveGrip) return std::abs(int64_t{x} - mx) + std::abs(int64_t{y} - my) <= half;
      const double d = ObjectDistance(h, b.X, b.Y);
      return d >= 0 && d < 1;
    };
    int32_t g = 0;
    if (o->Kind == iokAngle) {
      for (int k = 0; k < 3; ++k) {
        const TPoint& p = o->AnglePoints[k];
        if (p.X == IEV_NOPOINT || p.Y == IEV_NOPOINT) break;
        // An angle is gripped by its points, not by corners of its box; ResizeByGrip gets the
        // point's index back by subtracting 10.
        if (near(XBmp2Scr(p.X), YBmp2Scr(p.Y))) {
          g = 10 + k;
          break;
        }
      }
      if (g == 0 && onObject()) g = 3;
    } else {
      // Compared with the unsorted rectangle, so grip 1 follows Left and Top even while the object
      // is flipped and sits at the lower right.
      if (near(cr.Left, cr.Top))
        g = 1;
      else if (near(cr.Right, cr.Bottom))
        g = 2;
      else if (onObject())
        g = 3;
      if (!LineLike(o->Kind)) {
        const TPoint side[6] = {{cr.Right, cr.Top}, {cr.Left, cr.Bottom}, {cr.Left, my},
                                {cr.Right, my},     {mx, cr.Top},        {mx, cr.Bottom}};
        // The loop neither stops at a match nor looks at g, so a side grip overrides a corner or
        // the body, and on a tiny object whose grips overlap the last match wins.
        for (int k = 0; k < 6; ++k)
          if (near(side[k].X, side[k].Y)) g = 4 + k;
      }
      // The label acts as grip 2, so dragging the text moves the line's Right/Bottom end, even
      // where another grip matched before.
      if (o->Kind == iokLabelLine && !o->Text.empty()) {
        const TRect& lr = o->LabelRect;
        if ((lr.Right != lr.Left || lr.Bottom != lr.Top) && IEPointInRect(b.X, b.Y, std::min(lr.Left, lr.Right),
                                                                          std::min(lr.Top, lr.Bottom),
                                                                          std::max(lr.Left, lr.Right),
                                                                          std::max(lr.Top, lr.Bottom)))
          g = 2;
      }
    }
    // An object that may not be resized offers nothing but moving, whichever grip was hit.
    if (g != 0 && !(o->Style & ievsSizeable)) g = 3;
    if (g != 0) {
      grip = g;
      return i;
    }
  }
  return IEV_NONE;
}

void TVizidAdVect::SelectAt(Qt::KeyboardModifiers shift, int32_t x, int32_t y, bool atMouseDown) {
  // A plain click makes the object the sole selection, while with Shift it adds or removes that
  // object and leaves the others alone.
  const bool withShift = (shift & Qt::ShiftModifier) != 0;
  double d = 0;
  const TPoint b = ToBitmap({x, y});
  const int32_t h = FindObjectAt(b.X, b.Y, true, d);
  auto deselectOthers = [&](int32_t keep) {
    // Runs backwards because each UnselectObject shortens the list being walked. The event goes
    // out while the object is still selected.
    for (int32_t i = SelectedObjectCount() - 1; i >= 0; --i) {
      const int32_t s = GetSelectedObject(i);
      if (s == keep) continue;
      DoUserDeselectObject(s);
      UnselectObject(s);
    }
  };
  // A click on empty space clears the selection, but not with Shift, where a near miss would lose
  // a selection built up by hand.
  if (h < 0) {
    if (!withShift) deselectOthers(IEV_NONE);
    return;
  }
  // A press on a selected object may start a drag of the whole selection, so nothing is deselected
  // yet. HandleMouseUp calls again with atMouseDown false if the pointer did not move.
  if (IsSelected(h) && SelectOnMouseDown && atMouseDown) {
    // The release decides.
    fVM.ClickOnSelected = true;
    return;
  }
  if (!IsSelected(h)) {
    if (!withShift) deselectOthers(h);
    SelectObject(h);
    DoUserSelectObject(h);
  } else if (withShift) {
    DoUserDeselectObject(h);
    UnselectObject(h);
  } else {
    deselectOthers(h);
  }
}

// ---------------------------------------------------------------------------
// Rubber bands (overlay state)

TPoint TVizidAdVect::ClampToImage(int32_t x, int32_t y) const {
  // The allowed area is where the view's extent and the shown image overlap: an image shown from
  // 100 to 300 in a view 800 wide allows 100 to 299. The outer std::max keeps the upper bound from
  // falling below the lower one, which std::clamp requires.
  const int32_t l = std::max(0, XBmp2Scr(0)), t = std::max(0, YBmp2Scr(0));
  const int32_t r = std::max(l, std::min(OffsetX() + ExtentX(), XBmp2Scr(IEBitmapWidth())) - 1);
  const int32_t b = std::max(t, std::min(OffsetY() + ExtentY(), YBmp2Scr(IEBitmapHeight())) - 1);
  return {std::clamp(x, l, r), std::clamp(y, t, b)};
}

TRect TVizidAdVect::BandClientRect() const {
  const TRect r = OrderedRect(fVM.BandStart.X, fVM.BandStart.Y, fVM.BandEnd.X, fVM.BandEnd.Y);
  // The margin covers the pen and a little more. With a pen of 1 it is 3, so a band from 10 to 20
  // gives 7 to 24, the extra 1 making the right side exclusive.
  const int32_t m = std::max(1, RubberBandPen.Width) + 2;
  return {r.Left - m, r.Top - m, r.Right + m + 1, r.Bottom + m + 1};
}

void TVizidAdVect::UpdateBandArea() {
  if (fVM.Band == kBandNone) return;
  // Rulers and angles carry texts around them: the whole client area.
  if (fVM.Band == kBandRuler || fVM.Band == kBandAngle) {
    viewport()->update();
    return;
  }
  const TRect r = BandClientRect();
  // Band positions are device pixels and Qt wants logical ones. toAlignedRect rounds outward, and
  // one more pixel on each side covers fractional scales that would otherwise leave traces.
  const double dpr = DevicePixelRatio();
  viewport()->update(QRectF(r.Left / dpr, r.Top / dpr, (r.Right - r.Left) / dpr, (r.Bottom - r.Top) / dpr)
                         .toAlignedRect()
                         .adjusted(-1, -1, 1, 1));
}

void TVizidAdVect::SetBand(int32_t kind, bool erase) {
  // The old place is repainted from the back buffer, the new one gets the band.
  UpdateBandArea();
  // To move a band, callers erase it, change BandStart or BandEnd and then show it again. Changing
  // the ends first would mark the new area twice and leave the old band on screen.
  fVM.Band = erase ? kBandNone : kind;
  UpdateBandArea();
}

void TVizidAdVect::DrawLineRubberBand(bool erase) { SetBand(kBandLine, erase); }
void TVizidAdVect::DrawBoxRubberBand(bool erase) { SetBand(kBandBox, erase); }
void TVizidAdVect::DrawEllipseRubberBand(bool erase) { SetBand(kBandEllipse, erase); }
void TVizidAdVect::DrawRulerRubberBand(bool erase) { SetBand(kBandRuler, erase); }
void TVizidAdVect::DrawAngleRubberBand(bool erase) { SetBand(kBandAngle, erase); }

void TVizidAdVect::PaintRubberBand(QPainter& painter, const QRect& exposed) {
  // Draws only what the exposed area needs and leaves the back buffer unchanged, which is why
  // erasing a band takes no more than a repaint.
  if (fVM.Band == kBandNone || PaintLockCount() > 0) return;
  const double dpr = DevicePixelRatio();
  const QRect dev = ToDeviceRect(exposed);
  // QRect's right() and bottom() are the last pixels inside, so 1 is added to get exclusive edges
  // before the area is cut to the extent.
  const TRect clip{std::max(0, dev.left()), std::max(0, dev.top()), std::min(GetExtentX(), dev.right() + 1),
                   std::min(GetExtentY(), dev.bottom() + 1)};
  if (clip.Right <= clip.Left || clip.Bottom <= clip.Top) return;
  if (fVM.Band == kBandRuler || fVM.Band == kBandAngle) {
    // The object drawn through the drawing layer over a copy of the shown area.
    TIEVObject* src = fVM.Band == kBandRuler ? GetObj(IEV_TEMPLATE) : GetObj(fVM.Building);
    TBitmap* back = GetBackBuffer();
    if (!src || !back || back->Width() < clip.Right || back->Height() < clip.Bottom) return;
    // The helper store, renderer and bitmap are created on first use and kept, since a band is
    // painted again on each pointer move.
    if (!fBandStore) fBandStore = std::make_unique<TIEVObjectStore>(TFont());
    if (!fBandRenderer) fBandRenderer = std::make_unique<TIEVObjectRenderer>();
    if (!fBandScratch) fBandScratch = std::make_unique<TBitmap>(0, 0, pf24bit);
    fBandStore->RemoveAllObjects();
    // The preview works on a copy, so the pointer's position never gets into the template or the
    // angle being built.
    const int32_t h = fBandStore->AddObjectFrom(Objects(), *src);
    TIEVObject* o = fBandStore->GetObj(h);
    if (!o) return;
    const TPoint a = ToBitmap(fVM.BandStart), e = ToBitmap(fVM.BandEnd);
    if (fVM.Band == kBandRuler) {
      o->Kind = iokRuler;
      o->Left = a.X;
      o->Top = a.Y;
      o->Right = e.X;
      o->Bottom = e.Y;
    } else {
      // The first unplaced point takes the pointer's position: after one click the preview shows
      // one arm, after two clicks both.
      for (TPoint& p : o->AnglePoints)
        if (p.X == IEV_NOPOINT || p.Y == IEV_NOPOINT) {
          p = e;
          break;
        }
    }
    if (fBandScratch->Width() != back->Width() || fBandScratch->Height() != back->Height())
      fBandScratch->SetSize(back->Width(), back->Height());
    // Three bytes per pixel, as the scratch bitmap is pf24bit. Just the exposed rows and columns
    // are copied, and the object is drawn under the same clip.
    const size_t bytes = 3 * static_cast<size_t>(clip.Right - clip.Left);
    for (int32_t y = clip.Top; y < clip.Bottom; ++y)
      std::copy_n(back->ScanLine(y) + 3 * int64_t{clip.Left}, bytes, fBandScratch->ScanLine(y) + 3 * int64_t{clip.Left});
    fBandScratch->Changed();
    fBandRenderer->Settings = DrawSettings(false);
    fBandRenderer->Settings.Cull = false;
    fBandRenderer->DrawObjects(*fBandStore, fBandScratch.get(), IEV_ALL, ObjAntialias(), &clip);
    const QRect src2(clip.Left, clip.Top, clip.Right - clip.Left, clip.Bottom - clip.Top);
    // The target is in logical pixels and the source in device pixels, so the picture is shown one
    // to one on scaled displays.
    painter.drawImage(QRectF(src2.left() / dpr, src2.top() / dpr, src2.width() / dpr, src2.height() / dpr),
                      fBandScratch->Image(), src2);
    return;
  }
  painter.save();
  // Undoes the display scale so that the canvas below can draw in device pixels, the unit of the
  // band positions.
  painter.scale(1.0 / dpr, 1.0 / dpr);
  {
    // The inner block ends the canvas's life before the painter's state is restored.
    TCanvas canvas(&painter);
    canvas.SetClipRect(clip);
    canvas.Pen = RubberBandPen;
    canvas.Brush.Style = bsClear;
    const TPoint a = fVM.BandStart, e = fVM.BandEnd;
    if (fVM.Band == kBandLine) {
      canvas.MoveTo(a.X, a.Y);
      canvas.LineTo(e.X, e.Y);
    } else {
      // A band can be dragged in any direction, so its corners are sorted before drawing.
      const TRect r = OrderedRect(a.X, a.Y, e.X, e.Y);
      if (fVM.Band == kBandEllipse)
        canvas.Ellipse(r.Left, r.Top, r.Right + 1, r.Bottom + 1);
      else
        canvas.Rectangle(r.Left, r.Top, r.Right + 1, r.Bottom + 1);
    }
    canvas.ResetClip();
  }
  painter.restore();
}

void TVizidAdVect::OffsetSelectionCoords(int32_t dx, int32_t dy) {
  TVizidAdView::OffsetSelectionCoords(dx, dy);
  // These points belong to the image, so they move with it when the view scrolls. With DownPoint.X
  // at 100 and the pointer held at 150, a scroll of 20 makes DownPoint.X 80, and the drag distance
  // grows from 50 to 70 just as the view moved.
  for (TPoint* p : {&fVM.DownPoint, &fVM.BandStart, &fVM.LastPolyPoint}) {
    p->X -= dx;
    p->Y -= dy;
  }
  // The band's end stays under the pointer: the view moved beneath it.
  if (fVM.Band != kBandNone) viewport()->update();
}

// The band's end at the pointer, with the constraints of the kind being created.
void TVizidAdVect::ConstrainBandEnd(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  const bool ctrl = (mods & Qt::ControlModifier) != 0;
  const TPoint s = fVM.BandStart;
  TPoint e{x, y};
  const int32_t kind = fVM.Creating;
  // DragLength is tested before the kind because Creating then holds a mere 1 that marks the
  // gesture as active.
  if (fVM.DragLength || kind == iokLine || kind == iokLabelLine || kind == iokRuler) {
    if (ctrl) IESnapTo45(s.X, s.Y, e.X, e.Y);
  } else if (kind == iokBox || kind == iokEllipse || kind == iokCustom) {
    if (ctrl) {
      // Both offsets take the value and sign of the larger one.
      const int64_t dx = int64_t{e.X} - s.X, dy = int64_t{e.Y} - s.Y;
      // Offsets of 30 and -50 give -50 for both axes, so the end is 50 left of and 50 above the
      // start. The 64-bit sums are clamped back to the range of a coordinate.
      const int64_t m = std::llabs(dx) >= std::llabs(dy) ? dx : dy;
      e = {static_cast<int32_t>(std::clamp<int64_t>(s.X + m, INT32_MIN, INT32_MAX)),
           static_cast<int32_t>(std::clamp<int64_t>(s.Y + m, INT32_MIN, INT32_MAX))};
    }
  } else if (kind == iokBitmap) {
    TIEVObject* t = GetObj(IEV_TEMPLATE);
    TIEBitmap* pic = GetObjBitmap(IEV_TEMPLATE);
    if (((mods & Qt::AltModifier) || ForceSquare || (t && t->AspectLock)) && pic && pic->Width() > 0 &&
        pic->Height() > 0) {
      // The width drives the height: a 200 by 100 picture dragged 50 wide becomes 25 high. The
      // pointer's own height just decides whether the band opens upward or downward.
      const double dx = std::abs(double(e.X) - s.X);
      const int32_t hgt = RoundToInt(dx * pic->Height() / pic->Width());
      e.Y = e.Y < s.Y ? s.Y - hgt : s.Y + hgt;
    }
  }
  fVM.BandEnd = e;
}

// ---------------------------------------------------------------------------
// Button down

void TVizidAdVect::mouseDoubleClickEvent(QMouseEvent* event) {
  // HandleMouseDown reads this flag, so it is set before the base handler runs and cleared
  // afterwards in case no press consumed it.
  if (event->button() == Qt::LeftButton) fVM.PendingDblClick = true;
  TVizidAdView::mouseDoubleClickEvent(event);
  fVM.PendingDblClick = false;
}

void TVizidAdVect::HandleMouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int32_t x, int32_t y,
                                   Qt::KeyboardModifiers mods) {
  TVizidAdView::HandleMouseDown(button, buttons, x, y, mods);
  // Read and cleared at once, so the flag applies to a single press.
  const bool dbl = fVM.PendingDblClick;
  fVM.PendingDblClick = false;
  if (button != Qt::LeftButton || IsEmpty()) return;
  const TIEVObjectInteractions mi = fObjMouseInteract;
  const bool ctrl = (mods & Qt::ControlModifier) != 0;
  fVM.DblClick = dbl;
  // Makes HandleMouseMove ignore the one move that follows a double click, which would otherwise
  // drag the object just opened.
  fVM.SkipMove = dbl;
  fVM.Down = true;
  fVM.DownPoint = fVM.Pointer = TPoint{x, y};
  fVM.HavePointer = true;
  fVM.BandStart = fVM.BandEnd = TPoint{x, y};
  fVM.ClickOnSelected = false;
  fVM.PolyPoint = fVM.PolySegment = -1;
  const TPoint clamped = ClampToImage(x, y);
  if (IsEditingText()) {
    CloseTextEditor();
    Update();
  }
  // A gesture that spans several clicks, such as a polyline, gets one undo step, taken at its
  // first press. The cleared changed flag lets the release see whether that step is needed.
  if (fVM.Creating == 0) {
    SetObjectsChanged(false);
    AutoSaveObjUndo();
  }

  // The kinds made on release.
  struct TKindOf {
    TIEVObjectInteractions Bit;
    int32_t Kind;
  };
  static constexpr TKindOf kKinds[] = {
      {oiDrawLine, iokLine},     {oiDrawLabelLine, iokLabelLine}, {oiDrawRuler, iokRuler}, {oiDrawBox, iokBox},
      {oiDrawEllipse, iokEllipse}, {oiDrawBitmap, iokBitmap},     {oiDrawText, iokText},   {oiDrawMemo, iokMemo},
      {oiDragLength, 1},         {oiDrawCustom, iokCustom},
  };
  if (fVM.Creating == 0)
    for (const TKindOf& k : kKinds)
      if (mi & k.Bit) {
        // The first matching row of the table wins. A value other than 0 is what later makes moves
        // draw a band and the release create an object.
        fVM.Creating = k.Kind;
        fVM.DragLength = k.Bit == oiDragLength;
        if (fVM.DragLength) {
          BeginMeasureHint();
          DrawMeasureHint(x, y);
        }
        break;
      }

  // An angle takes three clicks: the first adds the object with one point, the second places the
  // middle point and the third completes it. The second press of a double click is not counted.
  if ((mi & oiDrawAngle) && !dbl) {
    TIEVObject* building = fVM.Building != IEV_NONE ? GetObj(fVM.Building) : nullptr;
    if (!building || building->Kind != iokAngle) {
      TIEVObject* t = GetObj(IEV_TEMPLATE);
      t->Kind = iokAngle;
      t->AnglePoints[0] = ToBitmap({x, y});
      // The other points are marked unplaced, and these marks are how later clicks, the preview
      // and AngleBox tell how far the angle has got.
      t->AnglePoints[1] = t->AnglePoints[2] = TPoint{IEV_NOPOINT, IEV_NOPOINT};
      fVM.Building = AddUnplacedObject(*this, t);
      fVM.Creating = iokAngle;
      UnselectAllObjects();
      Update();
    } else {
      TPoint p{x, y};
      const int k = building->AnglePoints[1].X == IEV_NOPOINT ? 1 : 2;
      if (ctrl) {
        // Ctrl snaps against the previous point on screen, so that point is converted to client
        // coordinates first and the result back to bitmap coordinates.
        const TPoint& from = building->AnglePoints[k - 1];
        IESnapTo45(XBmp2Scr(from.X), YBmp2Scr(from.Y), p.X, p.Y);
      }
      building->AnglePoints[k] = ToBitmap(p);
      if (k == 1) {
        fVM.BandStart = p;
        Update();
      } else {
        TRect box;
        // With all three points known, the inverted box is replaced by the real one, and the
        // template below gets the same points and box.
        AngleBox(*building, box);
        building->Left = box.Left;
        building->Top = box.Top;
        building->Right = box.Right;
        building->Bottom = box.Bottom;
        TIEVObject* t = GetObj(IEV_TEMPLATE);
        std::copy(std::begin(building->AnglePoints), std::end(building->AnglePoints), std::begin(t->AnglePoints));
        t->Left = box.Left;
        t->Top = box.Top;
        t->Right = box.Right;
        t->Bottom = box.Bottom;
        const int32_t h = fVM.Building;
        SetBand(kBandAngle, true);
        SelectObject(h);
        DoVectorialChanged();
        DoNewObject(h);
        // Cleared here on the press, so that the release that follows does not run FinishCreation
        // for an angle that is already complete.
        fVM.Creating = 0;
        fVM.Building = IEV_NONE;
        Update();
      }
    }
  }

  if (mi & oiDrawPolyline) {
    TPoint p = ClampObjPoints ? clamped : TPoint{x, y};
    TIEVObject* building = fVM.Building != IEV_NONE ? GetObj(fVM.Building) : nullptr;
    if (building && building->Kind == iokPolyline) {
      // Snaps from the last point placed, which is kept in client coordinates and shifted by
      // OffsetSelectionCoords when the view scrolls.
      if (ctrl) IESnapTo45(fVM.LastPolyPoint.X, fVM.LastPolyPoint.Y, p.X, p.Y);
      const TPoint b = ToBitmap(p);
      AddPolylinePoint(fVM.Building, b.X, b.Y);
      fVM.LastPolyPoint = p;
      // The double click's own point has just been added before the polyline ends. In the other
      // end modes a double click merely adds a point.
      if (dbl && PolylineEndMode == 0) {
        const int32_t h = fVM.Building;
        SetBand(kBandLine, true);
        SelectObject(h);
        DoVectorialChanged();
        SetObjectsChanged(false);
        DoNewObject(h);
        fVM.Creating = 0;
        fVM.Building = IEV_NONE;
      }
      Update();
    } else {
      // The template's points are emptied first, otherwise the new polyline would begin with
      // points left from earlier use.
      ClearObjPoints(IEV_TEMPLATE);
      TIEVObject* t = GetObj(IEV_TEMPLATE);
      t->Kind = iokPolyline;
      fVM.Building = AddUnplacedObject(*this, t);
      fVM.Creating = iokPolyline;
      const TPoint b = ToBitmap(p);
      AddPolylinePoint(fVM.Building, b.X, b.Y);
      fVM.LastPolyPoint = p;
      UnselectAllObjects();
    }
  }

  if ((mi & oiEditPolyline) && SelectedObjectCount() == 1) {
    TIEVObject* o = GetObj(GetSelectedObject(0));
    if (o && o->Kind == iokPolyline) {
      // Compared as drawn, in client pixels, so the 3 pixel reach stays the same at every zoom and
      // for stretched polylines.
      const std::vector<TPoint> pts = PolylineClientPoints(*o);
      for (size_t i = 0; i < pts.size(); ++i)
        if (std::abs(int64_t{pts[i].X} - x) <= 3 && std::abs(int64_t{pts[i].Y} - y) <= 3) {
          fVM.PolyPoint = static_cast<int32_t>(i);
          break;
        }
      // Points take precedence over segments, because near a corner both would match and moving
      // the point has to stay possible.
      if (fVM.PolyPoint < 0 && pts.size() >= 2) {
        // A closed polyline has one more edge, from the last point to the first: 4 points make 4
        // edges closed and 3 open. The modulo below finds the first point again.
        const size_t n = pts.size(), edges = o->Closed ? n : n - 1;
        for (size_t i = 0; i < edges; ++i) {
          const TPoint& a = pts[i];
          const TPoint& b = pts[(i + 1) % n];
          if (IEDistPointSegment(x, y, a.X, a.Y, b.X, b.Y) < 1.5) {
            fVM.PolySegment = static_cast<int32_t>(i);
            break;
          }
        }
      }
    }
  }

  if (mi & oiSelectObjects) {
    if (!dbl) {
      int32_t grip = 0;
      int32_t at = GetGripAt(x, y, grip);
      // A hit on a selected object's body may lie under another object, so SelectAt decides by
      // distance and order, and the grip is looked up again in the new selection. A real grip is
      // kept without asking.
      if ((at < 0 || (grip == 3 && !CenterMoveGrip)) && SelectOnMouseDown) {
        SelectAt(mods, x, y, true);
        at = GetGripAt(x, y, grip);
      }
      if (at >= 0) {
        fVM.Grip = grip;
        // The rectangle at the press is stored for each selected object, as all of them move
        // together. ResizeByGrip takes the proportions from it and MoveResizeSelected the starting
        // ends of a line.
        for (int32_t i = 0; i < SelectedObjectCount(); ++i)
          if (TIEVObject* o = GetObj(GetSelectedObject(i))) o->DragRect = {o->Left, o->Top, o->Right, o->Bottom};
      }
    } else {
      double d = 0;
      const TPoint b = ToBitmap({x, y});
      const int32_t h = FindObjectAt(b.X, b.Y, true, d);
      if (h >= 0) {
        DoObjectDblClick(h);
        // Fetched after the event, whose handler may have changed or removed the object.
        TIEVObject* o = GetObj(h);
        if (o && (o->Kind == iokText || o->Kind == iokMemo)) {
          const TRect r = OrderedRect(o->Left, o->Top, o->Right, o->Bottom);
          // FindObjectAt also returns objects that are merely near, so the editor opens only if
          // the point really is in the text's rectangle.
          if (IEPointInRect(b.X, b.Y, r.Left, r.Top, r.Right, r.Bottom)) {
            // The text becomes the sole selection before its editor opens; the loop runs backwards
            // as the list shrinks.
            for (int32_t i = SelectedObjectCount() - 1; i >= 0; --i) {
              const int32_t s = GetSelectedObject(i);
              if (s == h) continue;
              DoUserDeselectObject(s);
              UnselectObject(s);
            }
            if (!IsSelected(h)) {
              SelectObject(h);
              DoUserSelectObject(h);
            }
            OpenTextEditor(h);
          }
        }
      }
    }
  }
  NotifyCustomUnder(x, y, mods, 0);
  fVM.BandEnd = TPoint{x, y};
  // Nothing of the drag has been applied yet; the move handlers compare their totals with these
  // two values.
  fVM.AppliedX = fVM.AppliedY = 0;
}

// The polyline's points in client coordinates as it is drawn.
std::vector<TPoint> TVizidAdVect::PolylineClientPoints(const TIEVObject& o) const {
  // With PointsLeft 10, a scale of 0.5 and Left 100, a point at 30 lies at bitmap 110 and is then
  // converted to the screen. Hovering and pressing both use this list, so the cursor announces
  // what a press will hit.
  std::vector<TPoint> out;
  double sx, sy;
  PolylineScale(o, sx, sy);
  out.reserve(o.Points.size());
  for (const TPoint& p : o.Points)
    out.push_back({XBmp2Scr(RoundToInt((p.X - o.PointsLeft) * sx) + o.Left),
                   YBmp2Scr(RoundToInt((p.Y - o.PointsTop) * sy) + o.Top)});
  return out;
}

// A custom object with the pointer on it (distance 0): event 0 down, 1 move
// (with enter and leave when it changes), 2 up.
void TVizidAdVect::NotifyCustomUnder(int32_t x, int32_t y, Qt::KeyboardModifiers mods, int event) {
  double d = 0;
  const TPoint b = ToBitmap({x, y});
  int32_t h = FindObjectAt(b.X, b.Y, false, d);
  TIEVObject* o = h >= 0 ? GetObj(h) : nullptr;
  // The nearest object has to be a custom one with the pointer right on it; another object above
  // it at distance 0 hides it from these calls.
  if (!o || d != 0 || o->Kind != iokCustom || !o->CustomObject) {
    h = IEV_NONE;
    o = nullptr;
  }
  if (event == 1 && h != fVM.CustomUnder) {
    // Looked up again by handle, because the object entered earlier may have been removed since.
    // Leave is sent before enter.
    TIEVObject* old = fVM.CustomUnder != IEV_NONE ? GetObj(fVM.CustomUnder) : nullptr;
    if (old && old->CustomObject) old->CustomObject->MouseLeave();
    fVM.CustomUnder = h;
    if (o) o->CustomObject->MouseEnter();
  }
  if (!o) return;
  const uint32_t shift = ShiftState(mods);
  if (event == 0) o->CustomObject->MouseDown(b.X, b.Y, shift);
  else if (event == 1) o->CustomObject->MouseMove(b.X, b.Y, shift);
  else o->CustomObject->MouseUp(b.X, b.Y, shift);
}

// ---------------------------------------------------------------------------
// Pointer move

void TVizidAdVect::HandleMouseMove(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  if (fVM.SkipMove) {
    fVM.SkipMove = false;
    // Returns before the base view sees the move, so it neither scrolls nor draws for it.
    return;
  }
  RemoveMeasureHint();
  TVizidAdView::HandleMouseMove(x, y, mods);
  // The auto-scroll timer repeats the last move: the view moved beneath it.
  const bool same = fVM.HavePointer && fVM.Pointer.X == x && fVM.Pointer.Y == y;
  // A move to the same place is dropped unless the auto-scroll timer runs, when the same pointer
  // position means a new place in the image.
  if (same && !AutoScrollTimerActive()) return;
  fVM.Pointer = TPoint{x, y};
  fVM.HavePointer = true;
  const TIEVObjectInteractions mi = fObjMouseInteract;
  const bool ctrl = (mods & Qt::ControlModifier) != 0;
  if (fVM.Down) {
    // Creation comes first, then a grip, a polyline point and last the selection band, so a press
    // that caught something never turns into a band.
    if (fVM.Creating != 0) {
      fVM.Dragging = true;
      if (fVM.Creating == iokPolyline) {
        // Freehand: every position the pointer passes.
        if (fVM.Building != IEV_NONE) {
          const TPoint p = ClampObjPoints ? ClampToImage(x, y) : TPoint{x, y};
          const TPoint b = ToBitmap(p);
          AddPolylinePoint(fVM.Building, b.X, b.Y);
          fVM.LastPolyPoint = p;
          Update();
        }
      } else if (fVM.Creating == iokAngle) {
        fVM.BandEnd = TPoint{x, y};
        SetBand(kBandAngle, false);
      } else {
        TIEVObject* t = GetObj(IEV_TEMPLATE);
        // An object that cannot be resized is carried rather than stretched: start and end shift
        // by the same step and no band is drawn. FinishCreation later places the object at the
        // shifted BandStart.
        if (!fVM.DragLength && t && !(t->Style & ievsSizeable)) {
          const int32_t dx = x - fVM.BandEnd.X, dy = y - fVM.BandEnd.Y;
          fVM.BandStart = {fVM.BandStart.X + dx, fVM.BandStart.Y + dy};
          fVM.BandEnd = {x, y};
        } else {
          const int32_t band = fVM.Creating == iokRuler                                    ? kBandRuler
                               : (fVM.DragLength || fVM.Creating == iokLine || fVM.Creating == iokLabelLine) ? kBandLine
                               : fVM.Creating == iokEllipse                                ? kBandEllipse
                                                                                           : kBandBox;
          // The order counts: the old band's area is marked first, then the view may scroll, which
          // can shift BandStart, and after that the end is worked out from the start and shown.
          SetBand(band, true);
          AutoScrollDrag();
          ConstrainBandEnd(x, y, mods);
          SetBand(band, false);
        }
      }
    } else if (fVM.Grip != 0) {
      MoveResizeSelected(x, y, mods);
    } else if ((mi & oiEditPolyline) && fVM.PolyPoint >= 0) {
      MovePolylinePoint(x, y);
    } else if ((mi & oiSelectObjects) && EnableRangeObjectsSelection) {
      BandSelect(x, y, mods);
    }
  } else {
    TIEVObject* building = fVM.Building != IEV_NONE ? GetObj(fVM.Building) : nullptr;
    if (building && fVM.Creating == iokPolyline) {
      // Between clicks an elastic line runs from the last point to the pointer, snapped with Ctrl
      // just as the next click will be.
      fVM.BandStart = fVM.LastPolyPoint;
      TPoint p{x, y};
      if (ctrl) IESnapTo45(fVM.BandStart.X, fVM.BandStart.Y, p.X, p.Y);
      SetBand(kBandLine, true);
      fVM.BandEnd = p;
      SetBand(kBandLine, false);
    } else if (building && fVM.Creating == iokAngle) {
      fVM.BandEnd = TPoint{x, y};
      SetBand(kBandAngle, false);
    } else if (OnObjectOver) {
      double d = 0;
      const TPoint b = ToBitmap({x, y});
      const int32_t h = FindObjectAt(b.X, b.Y, false, d);
      if (h >= 0) DoObjectOver(h);
    }
    HoverObjects(x, y, mods);
  }
  DrawMeasureHint(x, y);
  if (fVM.Creating == 0) NotifyCustomUnder(x, y, mods, 1);
}

void TVizidAdVect::HoverObjects(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  const TIEVObjectInteractions mi = fObjMouseInteract;
  if ((mi & oiEditPolyline) && SelectedObjectCount() == 1) {
    TIEVObject* o = GetObj(GetSelectedObject(0));
    if (o && o->Kind == iokPolyline) {
      const std::vector<TPoint> pts = PolylineClientPoints(*o);
      for (const TPoint& p : pts)
        if (std::abs(int64_t{p.X} - x) <= 3 && std::abs(int64_t{p.Y} - y) <= 3) {
          // Ctrl shows another cursor over a point, since releasing there with Ctrl deletes the
          // point instead of moving it.
          ShowTempCursor((mods & Qt::ControlModifier) ? 1792 : 1790);
          return;
        }
      // Fewer than two points have no edge; n - 1 on an unsigned 0 would wrap to a huge count.
      const size_t n = pts.size(), edges = n < 2 ? 0 : o->Closed ? n : n - 1;
      for (size_t i = 0; i < edges; ++i)
        if (IEDistPointSegment(x, y, pts[i].X, pts[i].Y, pts[(i + 1) % n].X, pts[(i + 1) % n].Y) < 1.5) {
          ShowTempCursor(1791);
          return;
        }
    }
    // In polyline editing with one object selected the grips are not tested, so their cursors do
    // not appear.
    RestoreBaseCursor();
    return;
  }
  if (mi & oiSelectObjects) {
    int32_t grip = 0;
    if (GetGripAt(x, y, grip) >= 0) {
      switch (grip) {
        case 1:
        case 2: ShowTempCursor(1786); break;
        case 3: ShowTempCursor(1790); break;
        case 6:
        case 7: ShowTempCursor(1789); break;
        case 8:
        case 9: ShowTempCursor(1787); break;
        // Covers the two remaining corners, 4 and 5, and an angle's points, 10 to 12.
        default: ShowTempCursor(1788); break;
      }
      return;
    }
    RestoreBaseCursor();
  }
}

void TVizidAdVect::ResizeByGrip(TIEVObject& o, int32_t grip, int32_t dx, int32_t dy, bool keepAspect) {
  // Each grip moves its own edges and lets them cross, so Left may end up beyond Right during the
  // drag; HandleMouseUp sorts the edges of most kinds at the end.
  switch (grip) {
    case 1:
      o.Left += dx;
      o.Top += dy;
      break;
    case 2:
      o.Right += dx;
      o.Bottom += dy;
      break;
    case 4:
      o.Right += dx;
      o.Top += dy;
      break;
    case 5:
      o.Left += dx;
      o.Bottom += dy;
      break;
    case 6: o.Left += dx; break;
    case 7: o.Right += dx; break;
    case 8: o.Top += dy; break;
    case 9: o.Bottom += dy; break;
    case 10:
    case 11:
    case 12: {
      // An angle is defined by its points, so the point moves and the box is computed again from
      // all of them. Keeping the proportions does not apply here.
      TPoint& p = o.AnglePoints[grip - 10];
      p.X += dx;
      p.Y += dy;
      TRect box;
      if (AngleBox(o, box)) {
        o.Left = box.Left;
        o.Top = box.Top;
        o.Right = box.Right;
        o.Bottom = box.Bottom;
      }
      return;
    }
    default: return;
  }
  if (!keepAspect) return;
  // The proportions come from the rectangle at the press, not the current one, so rounding does
  // not add up over many small steps.
  const int64_t w0 = int64_t{o.DragRect.Right} - o.DragRect.Left, h0 = int64_t{o.DragRect.Bottom} - o.DragRect.Top;
  if (w0 == 0 || h0 == 0) return;
  if (grip <= 7) {
    const int64_t nw = int64_t{o.Right} - o.Left;
    if (nw == 0) return;
    // From a start of 200 by 100, a new width of 300 gives a height of 150. For corners this
    // replaces the vertical change made above.
    const int32_t nh = RoundToInt(double(nw) * double(h0) / double(w0));
    // The edge opposite the grip stays put: the top grips hang the new height from Bottom, the
    // others build it from Top.
    if (grip == 1 || grip == 4)
      o.Top = o.Bottom - nh;
    else
      o.Bottom = o.Top + nh;
  } else {
    // For the top and bottom grips the height drives the width in the same way.
    const int64_t nh = int64_t{o.Bottom} - o.Top;
    if (nh == 0) return;
    const int32_t nw = RoundToInt(double(nh) * double(w0) / double(h0));
    if (grip == 8)
      o.Left = o.Right - nw;
    else
      o.Right = o.Left + nw;
  }
}

void TVizidAdVect::MoveResizeSelected(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  DoBeforeVectorialChanged();
  fVM.Dragging = true;
  AutoScrollDrag();
  TPoint p{x, y};
  // Snapping looks at the first selected object, and only when it is a line held by one of its
  // ends.
  if ((mods & Qt::ControlModifier) && SelectedObjectCount() > 0 && (fVM.Grip == 1 || fVM.Grip == 2)) {
    TIEVObject* first = GetObj(GetSelectedObject(0));
    if (first && LineLike(first->Kind)) {
      // The dragged end snaps from the other one.
      const TPoint other = fVM.Grip == 1 ? TPoint{XBmp2Scr(first->DragRect.Right), YBmp2Scr(first->DragRect.Bottom)}
                                         : TPoint{XBmp2Scr(first->DragRect.Left), YBmp2Scr(first->DragRect.Top)};
      const TPoint start = fVM.Grip == 1 ? TPoint{XBmp2Scr(first->DragRect.Left), YBmp2Scr(first->DragRect.Top)}
                                         : TPoint{XBmp2Scr(first->DragRect.Right), YBmp2Scr(first->DragRect.Bottom)};
      // Where the end would go, snapped; the pointer follows it.
      TPoint end{start.X + (x - fVM.DownPoint.X), start.Y + (y - fVM.DownPoint.Y)};
      IESnapTo45(other.X, other.Y, end.X, end.Y);
      // The snapped end is turned back into a pointer position, so the distance between pointer
      // and end at the press is kept. An end pressed at (52, 51) while lying at (50, 50) and
      // snapped to (80, 50) gives (82, 51).
      p = {fVM.DownPoint.X + (end.X - start.X), fVM.DownPoint.Y + (end.Y - start.Y)};
    }
  }
  const double zx = ZoomX() / 100.0, zy = ZoomY() / 100.0;
  // The total is measured from the press and only the part not yet applied becomes the step. At
  // zoom 300, pointer distances of 4, 5 and 6 give totals 1, 1 and 2; cutting each move on its own
  // would lose the fractions and let the object lag behind.
  const int32_t totalX = TruncToInt((double(p.X) - fVM.DownPoint.X) / zx);
  const int32_t totalY = TruncToInt((double(p.Y) - fVM.DownPoint.Y) / zy);
  const int32_t stepX = totalX - fVM.AppliedX, stepY = totalY - fVM.AppliedY;
  fVM.AppliedX = totalX;
  fVM.AppliedY = totalY;
  if (stepX == 0 && stepY == 0) return;
  // Whether the selection, moved by the step, stays inside the image.
  bool inside = true;
  if (fVM.Grip == 3 && !AllowOutOfBitmapMoving) {
    bool any = false;
    TRect box{};
    for (int32_t i = 0; i < SelectedObjectCount(); ++i) {
      TIEVObject* o = GetObj(GetSelectedObject(i));
      if (!o) continue;
      const TRect r = OrderedRect(o->Left, o->Top, o->Right, o->Bottom);
      box = any ? TRect{std::min(box.Left, r.Left), std::min(box.Top, r.Top), std::max(box.Right, r.Right),
                        std::max(box.Bottom, r.Bottom)}
                : r;
      any = true;
    }
    // The selection is tested as one box, so when any side would leave the image the whole step is
    // refused and the objects keep their distances to each other.
    inside = any && int64_t{box.Left} + stepX >= 0 && int64_t{box.Top} + stepY >= 0 &&
             int64_t{box.Right} + stepX < IEBitmapWidth() && int64_t{box.Bottom} + stepY < IEBitmapHeight();
  }
  const bool keepBase = (mods & Qt::AltModifier) || ForceSquare;
  // A copy of the handles, because the event sent in the loop may change the selection.
  const std::vector<int32_t> selection = [&] {
    std::vector<int32_t> s;
    for (int32_t i = 0; i < SelectedObjectCount(); ++i) s.push_back(GetSelectedObject(i));
    return s;
  }();
  for (int32_t h : selection) {
    // Each object gets its own copy of the step, so a change made for one does not carry over to
    // the next.
    int32_t sx = stepX, sy = stepY;
    DoObjectMoveResize(h, fVM.Grip, sx, sy);
    TIEVObject* o = GetObj(h);
    if (!o) continue;
    // Resizing needs ievsSizeable and moving needs ievsMoveable, checked for each object, so a
    // mixed selection changes where it may.
    if ((o->Style & ievsSizeable) && fVM.Grip != 3) ResizeByGrip(*o, fVM.Grip, sx, sy, keepBase || o->AspectLock);
    if ((o->Style & ievsMoveable) && fVM.Grip == 3 && inside) {
      o->Left += sx;
      o->Top += sy;
      o->Right += sx;
      o->Bottom += sy;
      // An angle is drawn from its points, so they move along with the box. The unplaced marks
      // must keep their exact value.
      if (o->Kind == iokAngle)
        for (TPoint& q : o->AnglePoints)
          if (q.X != IEV_NOPOINT && q.Y != IEV_NOPOINT) {
            q.X += sx;
            q.Y += sy;
          }
    }
  }
  Update();
}

void TVizidAdVect::MovePolylinePoint(int32_t x, int32_t y) {
  if (SelectedObjectCount() != 1) return;
  TIEVObject* o = GetObj(GetSelectedObject(0));
  // The index dates from the press, and the polyline may have fewer points by now.
  if (!o || o->Kind != iokPolyline || fVM.PolyPoint >= static_cast<int32_t>(o->Points.size())) return;
  fVM.Dragging = true;
  // Uses the same scheme of total and step as MoveResizeSelected.
  const double zx = ZoomX() / 100.0, zy = ZoomY() / 100.0;
  const int32_t totalX = TruncToInt((double(x) - fVM.DownPoint.X) / zx);
  const int32_t totalY = TruncToInt((double(y) - fVM.DownPoint.Y) / zy);
  const int32_t stepX = totalX - fVM.AppliedX, stepY = totalY - fVM.AppliedY;
  fVM.AppliedX = totalX;
  fVM.AppliedY = totalY;
  if (stepX == 0 && stepY == 0) return;
  DoBeforeVectorialChanged();
  const TRect before = OrderedRect(XBmp2Scr(o->Left), YBmp2Scr(o->Top), XBmp2Scr(o->Right), YBmp2Scr(o->Bottom));
  // The points as drawn (bitmap coordinates) become the points, at scale 1.
  double sx, sy;
  // After a resize the stored points and the rectangle differ in scale. In a points box from 0 to
  // 100 shown from 0 to 50, a point at 80 becomes 40, and the step in bitmap pixels can then be
  // added directly.
  PolylineScale(*o, sx, sy);
  std::vector<TPoint> pts;
  pts.reserve(o->Points.size());
  for (const TPoint& p : o->Points)
    pts.push_back({RoundToInt((p.X - o->PointsLeft) * sx) + o->Left, RoundToInt((p.Y - o->PointsTop) * sy) + o->Top});
  pts[static_cast<size_t>(fVM.PolyPoint)].X += stepX;
  pts[static_cast<size_t>(fVM.PolyPoint)].Y += stepY;
  // Computed from all points, since the box also shrinks when the moved point was the one that
  // held an edge.
  TRect box{pts[0].X, pts[0].Y, pts[0].X, pts[0].Y};
  for (const TPoint& p : pts) {
    box.Left = std::min(box.Left, p.X);
    box.Top = std::min(box.Top, p.Y);
    box.Right = std::max(box.Right, p.X);
    box.Bottom = std::max(box.Bottom, p.Y);
  }
  o->Points = std::move(pts);
  // Points box and rectangle become equal, which makes the scale 1 from here on.
  o->PointsLeft = o->Left = box.Left;
  o->PointsTop = o->Top = box.Top;
  o->PointsRight = o->Right = box.Right;
  o->PointsBottom = o->Bottom = box.Bottom;
  SetObjectsChanged(true);
  const TRect after = OrderedRect(XBmp2Scr(o->Left), YBmp2Scr(o->Top), XBmp2Scr(o->Right), YBmp2Scr(o->Bottom));
  // Leaves room for what is drawn beyond the box: a pen of 2 at zoom 200 gives 8 + 4 = 12 pixels.
  // The old and new areas are recomposed together instead of the whole view.
  const int32_t m = 8 + TruncToInt(std::max(1, o->PenWidth) * std::max(zx, zy));
  InvalidateRecompose({std::min(before.Left, after.Left) - m, std::min(before.Top, after.Top) - m,
                       std::max(before.Right, after.Right) + m, std::max(before.Bottom, after.Bottom) + m});
}

void TVizidAdVect::BandSelect(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  SetBand(kBandBox, true);
  AutoScrollDrag();
  fVM.BandEnd = TPoint{x, y};
  SetBand(kBandBox, false);
  std::vector<int32_t> before;
  for (int32_t i = 0; i < SelectedObjectCount(); ++i) before.push_back(GetSelectedObject(i));
  {
    // One OnSelectObject for the whole step.
    fBatchSelecting = true;
    // The destructor clears the flag on every way out of the block, an exception included.
    struct TOff {
      bool& f;
      ~TOff() { f = false; }
    } off{fBatchSelecting};
    // Without Shift the selection is built anew at each move, so shrinking the band lets objects
    // go again. With Shift, objects once caught stay selected.
    if (!(mods & Qt::ShiftModifier)) {
      // Emptied without repainting: the objects inside come back at once.
      for (int32_t i = SelectedObjectCount() - 1; i >= 0; --i) Objects().UnselectObject(GetSelectedObject(i));
    }
    const TPoint a = ToBitmap(fVM.BandStart), e = ToBitmap(fVM.BandEnd);
    const TRect band = OrderedRect(a.X, a.Y, e.X, e.Y);
    for (int32_t h : Objects().ZOrder()) {
      TIEVObject* o = GetObj(h);
      if (!o || !(o->Style & ievsSelectable) || IsSelected(h)) continue;
      const TRect r = OrderedRect(o->Left, o->Top, o->Right, o->Bottom);
      // The object has to lie wholly inside the band; touching it is not enough.
      if (r.Left >= band.Left && r.Top >= band.Top && r.Right <= band.Right && r.Bottom <= band.Bottom)
        Objects().SelectObject(h);
    }
  }
  std::vector<int32_t> after;
  for (int32_t i = 0; i < SelectedObjectCount(); ++i) after.push_back(GetSelectedObject(i));
  // No event and no full repaint while the band grows without changing the selection.
  if (after == before) return;
  if (OnSelectObject) OnSelectObject(this);
  // The grips of the new selection.
  Update();
}

// ---------------------------------------------------------------------------
// Button up

void TVizidAdVect::FinishCreation(int32_t x, int32_t y, Qt::KeyboardModifiers mods, bool moved) {
  const int32_t kind = fVM.Creating;
  // Measuring a length creates no object; the measured value goes out with the event.
  if (fVM.DragLength) {
    EndMeasureHint();
    DoDragLenEnd(LastMeasureValue());
    return;
  }
  if (kind == iokPolyline) {
    const int32_t h = fVM.Building;
    fVM.Building = IEV_NONE;
    // The polyline has been in the store since the first press, so what is left is to select and
    // announce it, provided it still exists.
    if (!Objects().IsValidObject(h)) return;
    DoBeforeVectorialChanged();
    UnselectAllObjects();
    DoNewObject(h);
    SelectObject(h);
    SetObjectsChanged(true);
    DoVectorialChanged();
    return;
  }
  TIEVObject* t = GetObj(IEV_TEMPLATE);
  if (!t) return;
  TRect r;
  // A click keeps the template's size; so does a drag of an object that
  // cannot be resized (placed where its band followed the pointer).
  const bool sizeable = (t->Style & ievsSizeable) != 0;
  if (!moved || !sizeable) {
    // An object that cannot be resized goes where the moves shifted BandStart, a click where the
    // button went down.
    const TPoint b = ToBitmap(moved ? fVM.BandStart : fVM.DownPoint);
    const int32_t w = t->Right - t->Left, hgt = t->Bottom - t->Top;
    // A 100 by 60 template clicked at (200, 150) gives (150, 120) to (250, 180) when centred;
    // otherwise its corner is at the click.
    r.Left = CenterNewObjects ? b.X - w / 2 : b.X;
    r.Top = CenterNewObjects ? b.Y - hgt / 2 : b.Y;
    r.Right = r.Left + w;
    r.Bottom = r.Top + hgt;
  } else {
    // The constraints are applied once more, with the position and keys at the release.
    ConstrainBandEnd(x, y, mods);
    const TPoint a = ToBitmap(fVM.BandStart), e = ToBitmap(fVM.BandEnd);
    r = {a.X, a.Y, e.X, e.Y};
  }
  // Lines keep the direction in which they were drawn; the other kinds get sorted corners.
  if (!LineLike(static_cast<uint8_t>(kind))) r = OrderedRect(r.Left, r.Top, r.Right, r.Bottom);
  DoBeforeVectorialChanged();
  const TIEVObjectKind saved = t->Kind;
  // The template carries the new kind just while the object is made from it, then gets its own
  // back.
  t->Kind = static_cast<TIEVObjectKind>(kind);
  const int32_t h = AddNewObject();
  t->Kind = saved;
  TIEVObject* o = GetObj(h);
  if (!o) return;
  o->Kind = static_cast<TIEVObjectKind>(kind);
  o->Left = r.Left;
  o->Top = r.Top;
  o->Right = r.Right;
  o->Bottom = r.Bottom;
  UnselectAllObjects();
  DoNewObject(h);
  SelectObject(h);
  SetObjectsChanged(true);
  // When the editor opens for a new text, the change event is not sent from here.
  if ((kind == iokText || kind == iokMemo) && AutoEditNewText)
    OpenTextEditor(h);
  else
    DoVectorialChanged();
}

void TVizidAdVect::EditPolylineOnRelease(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  // A release with Ctrl on a point deletes it, a release after pressing a segment inserts a point
  // there, and a dragged point gets its change event.
  if (SelectedObjectCount() != 1) return;
  TIEVObject* o = GetObj(GetSelectedObject(0));
  if (!o || o->Kind != iokPolyline) return;
  const int32_t n = static_cast<int32_t>(o->Points.size());
  if (fVM.PolyPoint >= 0 && fVM.PolyPoint < n && (mods & Qt::ControlModifier)) {
    // A polyline keeps at least two points.
    if (n <= 2) return;
    DoBeforeVectorialChanged();
    // The points box and the rectangle stay as they are, so the scale does not change and the
    // remaining points keep their places.
    o->Points.erase(o->Points.begin() + fVM.PolyPoint);
    DoVectorialChanged();
  } else if (fVM.PolySegment >= 0 && fVM.PolySegment < n) {
    // The pointer back in the points' own space (a zero scale maps by 1).
    double sx, sy;
    PolylineScale(*o, sx, sy);
    if (sx == 0) sx = 1;
    if (sy == 0) sy = 1;
    const TPoint b = ToBitmap({x, y});
    // The reverse of the drawing formula: with Left 100, PointsLeft 0 and a scale of 0.5, a
    // release at bitmap 120 stores 40.
    const TPoint q{RoundToInt((double(b.X) - o->Left) / sx + o->PointsLeft),
                   RoundToInt((double(b.Y) - o->Top) / sy + o->PointsTop)};
    DoBeforeVectorialChanged();
    // Segment i runs from point i to the next, so the new point goes in at i + 1. For a closed
    // polyline's last segment that is the end of the list.
    o->Points.insert(o->Points.begin() + fVM.PolySegment + 1, q);
    // A point beyond the points' box widens it and the rectangle with it.
    if (q.X < o->PointsLeft) {
      // Both boxes grow in proportion: with a scale of 0.5, a point 10 left of the points box
      // moves PointsLeft by 10 and Left by 5, and the other points do not shift on screen.
      o->Left = RoundToInt(o->Left - (o->PointsLeft - q.X) * sx);
      o->PointsLeft = q.X;
    }
    if (q.X > o->PointsRight) {
      o->Right = RoundToInt(o->Right + (q.X - o->PointsRight) * sx);
      o->PointsRight = q.X;
    }
    if (q.Y < o->PointsTop) {
      o->Top = RoundToInt(o->Top - (o->PointsTop - q.Y) * sy);
      o->PointsTop = q.Y;
    }
    if (q.Y > o->PointsBottom) {
      o->Bottom = RoundToInt(o->Bottom + (q.Y - o->PointsBottom) * sy);
      o->PointsBottom = q.Y;
    }
    DoVectorialChanged();
  } else if (fVM.PolyPoint >= 0 && fVM.Dragging) {
    // The moves changed the points without this event; it is sent once for the whole drag.
    DoVectorialChanged();
  }
}

void TVizidAdVect::HandleMouseUp(Qt::MouseButton button, int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  TVizidAdView::HandleMouseUp(button, x, y, mods);
  if (button != Qt::LeftButton || !fVM.Down) return;
  // The modes are read once, so an event handler that changes them does not switch the rest of
  // this release to another branch.
  const TIEVObjectInteractions mi = fObjMouseInteract;
  // A polyline goes on between clicks (unless the release ends it), an angle until its third click.
  if (fVM.Building != IEV_NONE &&
      ((fVM.Creating == iokPolyline && PolylineEndMode != 2) || fVM.Creating == iokAngle)) {
    // Creating and Building stay set, so the next press adds to the same object.
    fVM.Down = false;
    return;
  }
  fVM.Down = false;
  const bool moved = x != fVM.DownPoint.X || y != fVM.DownPoint.Y;
  // With oiNoClickCreate a click without a drag cancels the creation, and the gesture's state is
  // reset here because the code at the end is not reached.
  if ((mi & oiNoClickCreate) && !moved && !(mi & (oiSelectObjects | oiMeasureArea | oiMeasureLength))) {
    if (fVM.DragLength) EndMeasureHint();
    fVM.Creating = 0;
    fVM.DragLength = false;
    if (fVM.Band != kBandNone) SetBand(fVM.Band, true);
    return;
  }
  // A press closes an open editor, so one that is open now was opened since, for instance by a
  // double click, and the release must not disturb it.
  if (IsEditingText()) return;

  // Erased before FinishCreation, which changes BandEnd; afterwards the area on screen could no
  // longer be worked out.
  if (fVM.Band != kBandNone) SetBand(fVM.Band, true);
  if (fVM.Creating != 0) {
    FinishCreation(x, y, mods, moved);
  } else if (mi & oiSelectObjects) {
    if (fVM.Grip != 0 && moved) {
      for (int32_t i = 0; i < SelectedObjectCount(); ++i) {
        TIEVObject* o = GetObj(GetSelectedObject(i));
        // A line's ends carry its direction and a flipped polyline is drawn mirrored through its
        // negative scale, so sorting would change how they look.
        if (!o || LineLike(o->Kind) || o->Kind == iokPolyline) continue;
        const TRect r = OrderedRect(o->Left, o->Top, o->Right, o->Bottom);
        o->Left = r.Left;
        o->Top = r.Top;
        o->Right = r.Right;
        o->Bottom = r.Bottom;
      }
      DoVectorialChanged();
    } else if (!moved && (!SelectOnMouseDown || fVM.ClickOnSelected)) {
      SelectAt(mods, x, y, false);
    }
  }
  // Runs before the resets below because it still needs PolyPoint, PolySegment and Dragging.
  if (mi & oiEditPolyline) EditPolylineOnRelease(x, y, mods);

  Update();
  fVM.Creating = 0;
  fVM.DragLength = false;
  fVM.Grip = 0;
  fVM.PolyPoint = fVM.PolySegment = -1;
  fVM.ClickOnSelected = false;
  if (fVM.Dragging) {
    fVM.Dragging = false;
    Update();
  }
  if (mi & oiSelectObjects) {
    double d = 0;
    const TPoint b = ToBitmap({x, y});
    const int32_t h = FindObjectAt(b.X, b.Y, true, d);
    if (h >= 0) DoObjectClick(h);
  }
  // The undo step taken at the press is dropped when the gesture changed nothing, so a plain click
  // leaves no empty step behind.
  if (!ObjectsChanged() && ObjAutoUndo) DropLastObjUndo();
  NotifyCustomUnder(x, y, mods, 2);
  DrawMeasureHint(x, y);
}
