// Mouse editing of the current layer: moving it, moving its rotation centre,
// rotating it and resizing it by a grip, on client points. The mouse modes
// decide when a drag starts; these routines do what each move changes.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/iegeom.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"

namespace {
// Turns pointer moves in client pixels into changes of the current layer's position, rotation
// centre, angle or size. The drag record fLayerDrag carries the state between calls: a Start
// method resets it and sets its Kind, LayerDragTo applies each move as a step from the last point,
// and EndLayerDrag clears it. While Kind is 0 or the layer is locked, moves are ignored. The
// resize branch hands over to ResizeLayerByGrip, which also needs the box and ratio kept in the
// record.
int32_t Trunc32(double v) {
  if (!(v == v)) return 0;
  return static_cast<int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}
int32_t Round32(double v) {
  // NaN fails the comparison with itself and becomes 0; casting it, or a value beyond 32 bits,
  // would be undefined.
  if (!(v == v)) return 0;
  return static_cast<int32_t>(std::clamp(std::nearbyint(v), -2147483648.0, 2147483647.0));
}
// "30.5", "90": the angle as a number, without trailing zeros.
std::string AngleText(double a) {
  char buf[64];
  // Two decimals are always printed, so stripping zeros stops at the point at the latest: 90 goes
  // from "90.00" over "90." to "90".
  std::snprintf(buf, sizeof buf, "%.2f", a);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative angle such as -0.001 prints as "-0.00" and would otherwise show as "-0".
  if (s == "-0") s = "0";
  return s;
}
}  // namespace

void TVizidAdView::StartLayerMove(int32_t x, int32_t y) {
  fLayerDrag = TIELayerDrag();
  fLayerDrag.Kind = 1;
  fLayerDrag.LastX = x;
  fLayerDrag.LastY = y;
}

void TVizidAdView::StartLayerRotationCenterMove(int32_t x, int32_t y) {
  fLayerDrag = TIELayerDrag();
  fLayerDrag.Kind = 2;
  fLayerDrag.LastX = x;
  fLayerDrag.LastY = y;
}

void TVizidAdView::StartLayerRotation(int32_t x, int32_t y) {
  fLayerDrag = TIELayerDrag();
  fLayerDrag.Kind = 3;
  fLayerDrag.LastX = x;
  fLayerDrag.LastY = y;
  // The drag adds to the angle the layer already has, so a second rotation continues from the
  // first.
  fLayerDrag.Accumulator = CurrentLayer()->Rotation();
}

void TVizidAdView::StartLayerResize(TIEGrip grip, int32_t x, int32_t y) {
  fLayerDrag = TIELayerDrag();
  // The record has just been reset, so returning here leaves Kind at 0 and later moves do nothing.
  if (grip < ieTopLeft || grip > ieBottomSide || CurrentLayer()->Locked) return;
  // A pending rotation is applied first: the grips act on the turned bitmap.
  if (CurrentLayer()->Rotation() != 0) ApplyLayerRotations(fLayersCurrent);
  // ScreenBox and Corners are copied below and must match the layer's present position and bitmap.
  UpdateLayerBoxes();
  TIELayer* l = CurrentLayer();
  fLayerDrag.Kind = 4;
  fLayerDrag.Grip = grip;
  fLayerDrag.LastX = x;
  fLayerDrag.LastY = y;
  fLayerDrag.BoxAtDown = l->ScreenBox;
  for (int k = 0; k < 4; ++k) fLayerDrag.CornersAtDown[k] = l->Corners[k];
  DoLayerNotify(fLayersCurrent, ielBeginResizing);
}

void TVizidAdView::EndLayerDrag() {
  fLayerDrag = TIELayerDrag();
  SetInteractionHint("", 0, 0, "");
}

void TVizidAdView::LayerDragTo(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  TIELayer* l = CurrentLayer();
  const int32_t kind = fLayerDrag.Kind;
  if (kind == 0 || l->Locked) return;
  // Undo is saved at the first move, not at the start, so a click without a drag adds no entry
  // here. Moving the rotation centre saves none.
  const bool firstMove = !fLayerDrag.Started;
  fLayerDrag.Started = true;
  if (firstMove && LayersUndo && kind != 2 && !fLayerDrag.UndoSaved) {
    // One entry for the whole drag; a rotation keeps the pixels too.
    GetProc()->SaveUndo(kind == 3 ? ieuFullLayer : ieuLayer);
    fLayerDrag.UndoSaved = true;
  }
  // Both points are converted before subtracting, so the steps add up to the whole distance and
  // slow drags lose nothing to rounding.
  const int32_t dbx = XScr2Bmp(x) - XScr2Bmp(fLayerDrag.LastX);
  const int32_t dby = YScr2Bmp(y) - YScr2Bmp(fLayerDrag.LastY);
  TIELayerEvent event = ielMoving;
  std::string hint, sizing;
  switch (kind) {
    case 1:
      l->PosX += dbx;
      l->PosY += dby;
      hint = "X=" + std::to_string(l->PosX) + " Y=" + std::to_string(l->PosY);
      sizing = "X=000 Y=000";
      break;
    case 2: {
      // The centre is stored as a fraction of the bitmap; the minimum of 1 avoids dividing by
      // zero. Pixel 50 of 200 gives 0.25, which a layer width of 400 shows as X=100.
      const int32_t bw = std::max(l->Bitmap->Width(), 1), bh = std::max(l->Bitmap->Height(), 1);
      l->RotationCenterX = static_cast<double>(l->LayerXScr2Bmp(x)) / bw;
      l->RotationCenterY = static_cast<double>(l->LayerYScr2Bmp(y)) / bh;
      hint = "X=" + std::to_string(Round32(l->GetWidth() * l->RotationCenterX)) +
             " Y=" + std::to_string(Round32(l->GetHeight() * l->RotationCenterY));
      sizing = "X=000 Y=000";
      event = ielMoving;
      break;
    }
    case 3: {
      // Right of and below the centre the pointer turns one way, left of and
      // above it the other.
      TRect r[9];
      GetLayerGripRects(fLayersCurrent, r);
      const int32_t cx = (r[8].Left + r[8].Right) / 2, cy = (r[8].Top + r[8].Bottom) / 2;
      const double ddx = y < cy ? -dbx : dbx;
      const double ddy = x < cx ? -dby : dby;
      // Four bitmap pixels make one degree. Right of and below the centre, a step of 8 right and 4
      // down adds 3.
      fLayerDrag.Accumulator += (ddx + ddy) / 4.0;
      double angle = fLayerDrag.Accumulator;
      // Only the applied angle snaps; the accumulator stays unrounded, so small steps still add
      // up. With a snap of 15, 22 gives 15 and 23 gives 30.
      if ((mods & Qt::ShiftModifier) && LayerRotateSnap > 0)
        angle = std::nearbyint(angle / LayerRotateSnap) * LayerRotateSnap;
      l->SetRotation(angle);
      hint = AngleText(l->Rotation()) + "\xc2\xb0";
      sizing = "0000\xc2\xb0";
      event = ielRotating;
      break;
    }
    case 4:
      ResizeLayerByGrip(x, y, (mods & Qt::AltModifier) != 0);
      hint = std::to_string(l->GetWidth()) + " x " + std::to_string(l->GetHeight());
      sizing = "0000 x 0000";
      event = ielResizing;
      break;
    default:
      return;
  }
  // Updated after the switch, because ResizeLayerByGrip still reads the previous point.
  fLayerDrag.LastX = x;
  fLayerDrag.LastY = y;
  if (EnableInteractionHints) SetInteractionHint(hint, x, y, sizing);
  // Only this layer changed, and none of its pixels.
  LayerRefreshIndex = fLayersCurrent;
  ChangeKind = 1;
  Update();
  if (kind != 2) DoLayerNotify(fLayersCurrent, event);
}

void TVizidAdView::ResizeLayerByGrip(int32_t x, int32_t y, bool keepAspect) {
  TIELayer* l = CurrentLayer();
  if (l->Locked || fLayerDrag.Kind != 4) return;
  TIEGrip grip = fLayerDrag.Grip;
  const int32_t w = std::max(l->GetWidth(), 1), h = std::max(l->GetHeight(), 1);
  // Zero means no ratio has been taken in this drag yet. Height over width is used, so 200 x 100
  // gives 0.5.
  if (fLayerDrag.Ratio == 0) fLayerDrag.Ratio = static_cast<double>(h) / w;
  const double r = fLayerDrag.Ratio;
  const bool corner = grip >= ieTopLeft && grip <= ieBottomLeft;
  bool keep = false;
  switch (LayerResizeAspectMode) {
    case 1: keep = keepAspect; break;
    case 2: keep = true; break;
    case 3: keep = corner; break;
    default: keep = false; break;
  }
  const TRect box = fLayerDrag.BoxAtDown;
  if (keep && r > 0) {
    // One pointer coordinate follows from the other and the ratio; side
    // grips act as the corner they lead to.
    if (grip == ieLeftSide) grip = ieBottomLeft;
    if (grip == ieRightSide) grip = ieBottomRight;
    if (grip == ieTopSide || grip == ieBottomSide) {
      // With ratio 0.5 and a box at 100, 50, dragging the bottom side to y 90 puts x at 180.
      x = box.Left + Trunc32((y - box.Top) / r);
      grip = grip == ieTopSide ? ieTopLeft : ieBottomRight;
    }
    switch (grip) {
      case ieTopLeft:
      case ieBottomRight: y = box.Top + Trunc32(r * (x - box.Left)); break;
      case ieTopRight: y = box.Top + Trunc32(r * (box.Right - x)); break;
      case ieBottomLeft: y = box.Bottom + Trunc32(r * (box.Left - x)); break;
      default: break;
    }
  }
  const int32_t bx = XScr2Bmp(x), by = YScr2Bmp(y);
  const int32_t pbx = XScr2Bmp(fLayerDrag.LastX), pby = YScr2Bmp(fLayerDrag.LastY);
  int32_t nw = w, nh = h;
  // Sizes in 64 bits: positions and pointers may lie far apart.
  auto size = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 1, INT32_MAX)); };
  auto leftEdge = [&] {
    // The right edge stays put: PosX 10, width 100 and pointer 30 give width 80 and PosX 30, still
    // ending at 110. Past that edge the width stops at 1 and PosX is left alone, so the layer
    // isn't pushed along.
    nw = size(int64_t{l->PosX} + w - bx);
    if (nw > 1) l->PosX = bx;
  };
  auto topEdge = [&] {
    nh = size(int64_t{l->PosY} + h - by);
    if (nh > 1) l->PosY = by;
  };
  auto rightEdge = [&] { nw = size(int64_t{bx} - l->PosX); };
  auto bottomEdge = [&] { nh = size(int64_t{by} - l->PosY); };
  switch (grip) {
    case ieTopLeft:
      leftEdge();
      topEdge();
      break;
    case ieTopRight:
      rightEdge();
      topEdge();
      break;
    case ieBottomRight:
      rightEdge();
      bottomEdge();
      break;
    case ieBottomLeft:
      leftEdge();
      bottomEdge();
      break;
    case ieLeftSide:
      // Steps from the last point instead of jumping to the pointer, so the grab offset is kept.
      nw = size(int64_t{w} + pbx - bx);
      if (nw > 1) l->PosX += bx - pbx;
      break;
    case ieRightSide: rightEdge(); break;
    case ieTopSide: topEdge(); break;
    case ieBottomSide: nh = size(int64_t{h} + by - pby); break;
    default: return;
  }
  l->Width = nw;
  l->Height = nh;
  // While resizing freely the ratio follows the shape, so switching to a kept aspect starts from
  // the current proportions.
  if (!keep) fLayerDrag.Ratio = static_cast<double>(nh) / nw;
}
