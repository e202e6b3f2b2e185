// The vector view's drawing: objects over the composed view, grips, fast
// mode while the left button is held, the merge into the image and the
// measurement units at the view's resolution.
#include <QTimer>

#include <algorithm>
#include <cstring>

#include "views/ievect.h"
#include "views/iewindowutils.h"

// Objects are drawn by one renderer, made on first use, whose settings are rebuilt from the view
// before each draw. For the screen, ComposeView lets the base class compose and then lays objects,
// grips and polyline points on top, inside the clip. Merges work in bitmap coordinates instead,
// either at once into the view's image or later through a closure with its own object store. A
// paint that finds the left button down starts fast mode, and a timer ends it after release; the
// flag goes into the settings and turns merge smoothing off.
TIEVObjectRenderer& TVizidAdVect::Renderer() {
  if (!fRenderer) fRenderer = std::make_unique<TIEVObjectRenderer>();
  return *fRenderer;
}

int32_t TVizidAdVect::DrawnObjectCount() const { return fRenderer ? fRenderer->DrawnCount() : 0; }

// With bitmapCoords the mapping functions, zoom, culling and visible area keep the struct's
// defaults. Otherwise the lambdas hold this, so such settings must not outlive the view.
TIEVDrawSettings TVizidAdVect::DrawSettings(bool bitmapCoords) {
  TIEVDrawSettings s;
  if (!bitmapCoords) {
    s.XBmp2Scr = [this](int32_t v) { return XBmp2Scr(v); };
    s.YBmp2Scr = [this](int32_t v) { return YBmp2Scr(v); };
    s.XScr2Bmp = [this](int32_t v) { return XScr2Bmp(v); };
    s.YScr2Bmp = [this](int32_t v) { return YScr2Bmp(v); };
    // Zoom is a percentage: 150 becomes a factor of 1.5.
    s.ZoomX = ZoomX() / 100.0;
    s.ZoomY = ZoomY() / 100.0;
    s.Cull = true;
    // The visible part of the image.
    const TRect image{XBmp2Scr(0), YBmp2Scr(0), XBmp2Scr(IEBitmapWidth()), YBmp2Scr(IEBitmapHeight())};
    // Intersection of image and view: an image from -40 to 600 across in a view 500 wide gives 0
    // to 500.
    s.Visible = {std::max(0, image.Left), std::max(0, image.Top), std::min(GetExtentX(), image.Right),
                 std::min(GetExtentY(), image.Bottom)};
  }
  s.FastMode = fFastMode;
  s.Dragging = fVM.Dragging;
  s.ZoomObjectsWidth = fZoomObjectsWidth;
  s.BitmapResampleFilter = fBitmapResampleFilter;
  s.UprightLabels = UprightLabels;
  s.ReflexAngles = ReflexAngles;
  s.LayeredDrawing = fObjLayeredDrawing;
  s.DpiX = DpiX();
  s.DpiY = DpiY();
  s.MeasureScale = fStore->MeasureScale;
  s.FloatPrecision = fStore->FloatPrecision;
  s.FloatDigits = fStore->FloatDigits;
  s.Sender = this;
  if (fEditorOpen && !bitmapCoords) s.EditingHandle = fEditedObj;
  if (OnBeforeDrawObject) s.OnBeforeDrawObject = OnBeforeDrawObject;
  if (OnAfterDrawObject) s.OnAfterDrawObject = OnAfterDrawObject;
  if (OnPresentMeasure) s.OnPresentMeasure = OnPresentMeasure;
  return s;
}

void TVizidAdVect::DrawObjects(TBitmap* dest, bool bitmapCoords, int32_t handle, bool antialias) {
  TIEVObjectRenderer& r = Renderer();
  r.Settings = DrawSettings(bitmapCoords);
  r.DrawObjects(*fStore, dest, handle, antialias);
}

// Later calls paint over earlier ones, so grips lie above the objects and polyline points above
// both.
void TVizidAdVect::DrawObjectsOnBackBuffer(TBitmap* dest, const TRect* clip) {
  TIEVObjectRenderer& r = Renderer();
  r.Settings = DrawSettings(false);
  r.DrawObjects(*fStore, dest, IEV_ALL, fObjAntialias, clip);
  r.DrawGrips(*fStore, dest, fGripImage.Width() > 0 ? fGripImage.Bitmap() : nullptr, GripSize, CircularGrips, GripPen,
              GripBrush, CenterMoveGrip, clip);
  if (PolylineEditing) r.DrawPolylinePoints(*fStore, dest, clip);
}

void TVizidAdVect::ComposeView(TIEBitmap* dest, bool decorations, bool background, const TRect* clip) {
  TVizidAdView::ComposeView(dest, decorations, background, clip);
  // Any format other than 24-bit keeps just what the base class composed.
  if (!ObjectDrawing || !dest || dest->Width() <= 0 || dest->Height() <= 0 || dest->PixelFormat() != ie24RGB) return;
  if (ObjectCount() == 0 && !decorations && !background) return;
  const TRect whole{0, 0, dest->Width(), dest->Height()};
  TRect c = whole;
  if (clip)
    c = {std::max(clip->Left, 0), std::max(clip->Top, 0), std::min(clip->Right, whole.Right),
         std::min(clip->Bottom, whole.Bottom)};
  if (c.Right <= c.Left || c.Bottom <= c.Top) return;
  TBitmap* own = dest->Location() == ieTBitmap ? dest->VclBitmap() : nullptr;
  if (own && own->PixelFormat() == pf24bit) {
    DrawObjectsOnBackBuffer(own, &c);
    own->Changed();
    return;
  }
  // Another storage: through a 24-bit copy of the clipped rows.
  TBitmap tmp(whole.Right, whole.Bottom, pf24bit);
  // Three bytes per pixel: a clip from 10 to 30 copies 60 bytes per row, starting at byte 30. The
  // copy has the full size of dest, so view coordinates need no shift.
  const size_t bytes = 3 * static_cast<size_t>(c.Right - c.Left);
  for (int32_t y = c.Top; y < c.Bottom; ++y)
    std::memcpy(tmp.ScanLine(y) + 3 * int64_t{c.Left}, dest->GetScanline(y) + 3 * int64_t{c.Left}, bytes);
  tmp.Changed();
  DrawObjectsOnBackBuffer(&tmp, &c);
  // Only the clip goes back, because the rest of tmp was never filled from dest.
  for (int32_t y = c.Top; y < c.Bottom; ++y)
    std::memcpy(dest->GetScanline(y) + 3 * int64_t{c.Left}, tmp.ScanLine(y) + 3 * int64_t{c.Left}, bytes);
}

void TVizidAdVect::MergeObjectsIntoBackground(bool antialias) {
  // A text open in the editor would burn in as its frame: what was typed goes in.
  if (IsEditingText()) AcceptTextEditor();
  const TIEVDrawSettings s = DrawSettings(true);
  IEVMergeObjectsIntoBitmap(*fStore, IEBitmap(), antialias && !fFastMode, &s);
  Update();
  DoImageChange();
}

// Objects, settings and the smoothing choice are fixed at this call, not when the closure runs.
// Copies of the closure share one store through the shared_ptr.
std::function<bool(TIEBitmap& image)> TVizidAdVect::MergeObjectsLater(bool antialias) {
  if (IsEditingText()) AcceptTextEditor();
  auto objects = std::make_shared<TIEVObjectStore>();
  objects->Assign(*fStore);
  // Bitmap coordinates also keep out the mapping lambdas, which would hold the view.
  TIEVDrawSettings s = DrawSettings(true);
  // Nothing that reaches back into the view from the other thread.
  s.Sender = nullptr;
  s.OnBeforeDrawObject = nullptr;
  s.OnAfterDrawObject = nullptr;
  s.OnPresentMeasure = nullptr;
  const bool smooth = antialias && !fFastMode;
  return [objects, s, smooth](TIEBitmap& image) { return IEVMergeObjectsIntoBitmap(*objects, &image, smooth, &s); };
}

void TVizidAdVect::SetObjLayeredDrawing(bool v) {
  fObjLayeredDrawing = v;
  Update();
}

void TVizidAdVect::GetUnitFactors(int32_t unit, double& fx, double& fy) const {
  IEVGetUnitFactors(unit, DpiX(), DpiY(),
                    fStore->MeasureScale, fx, fy);
}

bool TVizidAdVect::FastModeTimerActive() const { return fFastTimer && fFastTimer->isActive(); }

void TVizidAdVect::PaintView(QPainter& painter, const QRect& exposed) {
  if (AllowFastMode && !FastModeTimerActive() && !fFastMode) {
    const bool down = LeftButtonQuery ? LeftButtonQuery() : IEIsLeftButtonPressed();
    if (down) {
      fFastMode = true;
      if (!fFastTimer) {
        // The view is the timer's parent, so Qt deletes it with the view; it is connected once and
        // then reused.
        fFastTimer = new QTimer(this);
        fFastTimer->setInterval(50);
        QObject::connect(fFastTimer, &QTimer::timeout, this, [this] { FastModeTick(); });
      }
      fFastTimer->start();
    }
  }
  TVizidAdView::PaintView(painter, exposed);
  PaintRubberBand(painter, exposed);
  PaintMeasureHint(painter);
}

// Polls every 50 ms and does nothing while the button stays down.
void TVizidAdVect::FastModeTick() {
  const bool down = LeftButtonQuery ? LeftButtonQuery() : IEIsLeftButtonPressed();
  if (down) return;
  if (fFastTimer) fFastTimer->stop();
  if (!fFastMode) return;
  // Cleared before Update, so that the repaint is done at full quality.
  fFastMode = false;
  Update();
}

// The merge of loads that have no view (installed at the unit's start-up).
void IEVMergeForLoads(TIEVObjectStore& store, TIEBitmap& bitmap) { IEVMergeObjectsIntoBitmap(store, &bitmap, true); }
