// Drawing a layer by its own geometry (rotation, magnifier, cropping to the
// image, the mask layer above it), and the layer box, grips, rotation handle
// and the dimmed outside of the current layer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/iebitmap.h"
#include "core/iegdiplus.h"
#include "core/iegeom.h"
#include "core/ieutils.h"
#include "platform/graphics/color.h"
#include "processing/ielayerscompose.h"
#include "views/vizidadview.h"

namespace {
// Rectangles that don't overlap give Right below Left or Bottom below Top, which IsEmptyRect
// reports as empty.
TRect Intersect(const TRect& a, const TRect& b) {
  return Rect(std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom));
}
bool IsEmptyRect(const TRect& r) { return r.Right <= r.Left || r.Bottom <= r.Top; }

// Truncates toward zero, so -2.7 gives -2. NaN becomes 0 and the value is clamped before the cast,
// because casting an out-of-range double to int32_t is undefined.
int32_t Trunc32(double v) {
  if (!(v == v)) return 0;
  return static_cast<int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

// A computed alpha plane stands in for a bitmap's own during one drawing; the
// own plane is back afterwards, also when the drawing raises. keep receives
// the computed plane back (a cache), or it is freed.
class TAlphaStandIn {
public:
  TAlphaStandIn(TIEBitmap* b, std::unique_ptr<TIEBitmap> plane, std::unique_ptr<TIEBitmap>* keep)
      : b_(b), keep_(keep) {
    // The bitmap is borrowed, not owned, so it must outlive this object, and so must the place
    // keep points to.
    own_ = b_->ReplaceAlphaChannel(std::move(plane));
  }
  ~TAlphaStandIn() {
    std::unique_ptr<TIEBitmap> computed = b_->ReplaceAlphaChannel(std::move(own_));
    if (keep_) *keep_ = std::move(computed);
  }
  // A copy would put the own plane back a second time.
  TAlphaStandIn(const TAlphaStandIn&) = delete;
  TAlphaStandIn& operator=(const TAlphaStandIn&) = delete;

private:
  TIEBitmap* b_;
  std::unique_ptr<TIEBitmap>* keep_;
  std::unique_ptr<TIEBitmap> own_;
};

// The pixels of an ellipse inscribed in (0, 0) - (w - 1, h - 1): those whose
// centres lie inside it.
bool InsideEllipse(int32_t x, int32_t y, int32_t w, int32_t h) {
  // With w = 5 the radius and centre are both 2, so x = 0 on the middle row gives dx = -1 and
  // still counts as inside. A width or height of 1 gives radius 0 and returns false before the
  // division.
  const double rx = (w - 1) / 2.0, ry = (h - 1) / 2.0;
  if (rx <= 0 || ry <= 0) return false;
  const double dx = (x - rx) / rx, dy = (y - ry) / ry;
  return dx * dx + dy * dy <= 1.0;
}
}  // namespace

void TVizidAdView::DropLayerDrawCaches() {
  // A negative index drops the caches of all layers, while index 2 drops those of layer 2 and the
  // mask plane held by layer 3. The index goes back to -1 at the end, so a narrowed refresh holds
  // for one call only.
  const int32_t i = LayerRefreshIndex;
  if (i < 0) {
    for (const auto& l : fLayers) l->DropDrawCaches();
  } else {
    // A layer's pixels feed its own caches and the plane of the mask above it.
    if (TIELayer* l = GetLayer(i)) l->DropDrawCaches();
    if (TIELayer* m = GetLayer(i + 1)) m->MaskCache.reset();
  }
  LayerRefreshIndex = -1;
}

// Finds where layer i lands on screen and which bitmap to draw there. False means there is nothing
// to draw. For a turned layer source points into RotatedCache, which the layer owns, so it is
// valid only until that cache is reset.
bool TVizidAdView::LayerDrawGeometry(size_t i, TRect& dest, TIEBitmap*& source, TResampleFilter filter) {
  TIELayer* l = fLayers[i].get();
  TIEBitmap* b = l->Bitmap;
  if (!b || b->Width() <= 0 || b->Height() <= 0) return false;
  source = b;
  int64_t px = l->PosX, py = l->PosY;
  int32_t lw = l->GetWidth(), lh = l->GetHeight();
  if (l->Rotation() != 0) {
    // Turned once for each angle, centre, size and pixels, not at every paint.
    TIELayerDrawKey key;
    // The bitmap enters the key by pointer and size, so editing its pixels in place leaves the key
    // equal and the cache has to be dropped explicitly. The layer's position is left out, so
    // moving a turned layer reuses the copy.
    key.Bitmap = b;
    key.BitmapWidth = b->Width();
    key.BitmapHeight = b->Height();
    key.Width = l->Width;
    key.Height = l->Height;
    key.Angle = l->Rotation();
    key.CenterX = l->RotationCenterX;
    key.CenterY = l->RotationCenterY;
    if (!l->RotatedCache || !(l->RotatedCacheKey == key)) {
      // Released first, so a refused size or a failed rotation leaves no outdated copy behind.
      l->RotatedCache.reset();
      if (!IEPixelCountAllowed(lw, lh)) return false;
      TPoint off;
      auto turned = IERotatedLayerBitmap(*l, fBackground, RotateAntialias[0] != 0, RotateAntialias[1],
                                         l->UseResampleFilter ? l->ResampleFilter : filter, off);
      if (!turned) return false;
      l->RotatedCache = std::move(turned);
      l->RotatedOffset = off;
      l->RotatedCacheKey = key;
    }
    source = l->RotatedCache.get();
    // Runs on a cache hit too, since the layer may have moved while its turned copy stayed valid.
    UpdateRotatedCorners(l);
    // The offset is in bitmap pixels, so it is added before the zoom is applied.
    px += l->RotatedOffset.X;
    py += l->RotatedOffset.Y;
    lw = source->Width();
    lh = source->Height();
  }
  const double zx = fX.Zoom / 100.0, zy = fY.Zoom / 100.0;
  // The position is scaled and truncated once and added to both edges, so rounding cannot change
  // the drawn size as the layer moves. At zoom 50 a position of 101 shifts both edges by 50.
  const int32_t shiftX = Trunc32(px * zx), shiftY = Trunc32(py * zy);
  dest = Rect(XBmp2Scr(0) + shiftX, YBmp2Scr(0) + shiftY, XBmp2Scr(lw) + shiftX, YBmp2Scr(lh) + shiftY);
  return dest.Right > dest.Left && dest.Bottom > dest.Top;
}

// Overwrites the layer's own bitmap with the magnified pixels and sets its alpha to the lens
// shape. When MagnifySource is not 0 the pixels come from dest, so the layers below must already
// be composed there; with a null dest the colours stay as they were.
void TVizidAdView::MagnifyLayer(TIEBitmap* dest, size_t i) {
  TIELayer* l = fLayers[i].get();
  TIEBitmap* b = l->Bitmap;
  const bool resizing = fLayerDrag.Kind == 4 && static_cast<int32_t>(i) == fLayersCurrent;
  if (!resizing && (l->Width != 0 || l->Height != 0)) {
    const int32_t w = l->GetWidth(), h = l->GetHeight();
    if (w > 0 && h > 0 && (w != b->Width() || h != b->Height()) && IEPixelCountAllowed(w, h))
      b->Resize(w, h, static_cast<double>(ColorToRGB(fBackground)), 255, 0, 0);
  }
  const int32_t bw = b->Width(), bh = b->Height();
  if (bw <= 0 || bh <= 0) return;
  const double zx = fX.Zoom / 100.0, zy = fY.Zoom / 100.0;
  // The size in screen pixels of the area to enlarge. A bitmap 200 wide at rate 2 takes 100 pixels
  // at zoom 100 and 50 at zoom 50.
  const int32_t sw = Trunc32(bw / (l->MagnifyRate / zx)), sh = Trunc32(bh / (l->MagnifyRate / zy));
  if (sw <= 0 || sh <= 0) return;
  // The source on screen, centred on the layer's centre.
  const int32_t cx = XBmp2Scr(0) + Trunc32(l->PosX * zx) + Trunc32(bw * zx / 2);
  const int32_t cy = YBmp2Scr(0) + Trunc32(l->PosY * zy) + Trunc32(bh * zy / 2);
  // The far edges are built from the near ones plus sw and sh, so an odd size loses no pixel to
  // the halving.
  const TRect src = Rect(cx - sw / 2, cy - sh / 2, cx - sw / 2 + sw, cy - sh / 2 + sh);
  if (b->PixelFormat() != ie24RGB) {
    TIEBitmap rgb(bw, bh, ie24RGB);
    if (!rgb.CopyAndConvertFormat(b)) return;
    // The alpha plane is taken off before the converted image moves in and put back afterwards, so
    // the layer keeps its own plane.
    std::unique_ptr<TIEBitmap> alpha = b->ReplaceAlphaChannel(nullptr);
    rgb.MoveImageTo(b);
    b->ReplaceAlphaChannel(std::move(alpha));
  }
  if (l->MagnifySource == 0) {
    // That part of layer 0, when it lies inside it and is smaller.
    TIEBitmap* base = fLayers[0]->Bitmap;
    // The screen rectangle is turned back into layer 0's pixels. If it reaches outside them, the
    // bitmap keeps the colours it had.
    const int32_t x1 = XScr2Bmp(src.Left), y1 = YScr2Bmp(src.Top);
    const int32_t x2 = XScr2Bmp(src.Right), y2 = YScr2Bmp(src.Bottom);
    if (base && x1 >= 0 && y1 >= 0 && x2 <= base->Width() && y2 <= base->Height() && x2 > x1 && y2 > y1 &&
        (x2 - x1 < base->Width() || y2 - y1 < base->Height())) {
      b->Fill(0);
      base->RenderToTIEBitmapEx(b, nullptr, nullptr, 0, 0, bw, bh, x1, y1, x2 - x1, y2 - y1, false, false, 255,
                                l->UseResampleFilter ? l->ResampleFilter : rfNone, true, 0);
    }
  } else if (dest) {
    // What is composed so far under it, stretched over the whole bitmap.
    TIEBitmap part(sw, sh, ie24RGB);
    part.Fill(static_cast<double>(ColorToRGB(fBackground)));
    // Only the overlap with dest is copied and the rest of part stays background. With src.Left =
    // -10 the copy starts 10 pixels into each row. Both bitmaps are addressed at 3 bytes per
    // pixel.
    const TRect inside = Intersect(src, Rect(0, 0, dest->Width(), dest->Height()));
    for (int32_t y = inside.Top; y < inside.Bottom; ++y)
      std::memcpy(part.GetScanline(y - src.Top) + 3 * int64_t{inside.Left - src.Left},
                  dest->GetScanline(y) + 3 * int64_t{inside.Left}, 3 * static_cast<size_t>(inside.Width()));
    part.RenderToTIEBitmapEx(b, nullptr, nullptr, 0, 0, bw, bh, 0, 0, sw, sh, false, false, 255,
                             l->UseResampleFilter ? l->ResampleFilter : rfNone, true, 0);
  }
  // Style 0 shows the whole rectangle, style 1 the inscribed ellipse.
  TIEBitmap* alpha = b->GetAlphaChannel();
  if (l->MagnifyStyle == 1) {
    for (int32_t y = 0; y < bh; ++y) {
      uint8_t* row = alpha->GetScanline(y);
      for (int32_t x = 0; x < bw; ++x) row[x] = InsideEllipse(x, y, bw, bh) ? 255 : 0;
    }
    // Full has to agree with the plane's contents: the ellipse leaves zeros in the corners, the
    // rectangle is 255 throughout.
    alpha->Full = false;
  } else {
    alpha->Fill(255);
    alpha->Full = true;
  }
}

// Crops, masks and renders one layer into dest, and records on the layer where it went. A layer
// with CropToImage reads layer 0's DrawnDest, so layer 0 has to be drawn first. Returns false when
// no pixel falls inside the clip.
bool TVizidAdView::DrawLayerByGeometry(TIEBitmap* dest, size_t i, const TRect& drawn, TIEBitmap* source,
                                       const TRect& clip, TResampleFilter filter, bool rowRepeat) {
  TIELayer* l = fLayers[i].get();
  TRect d = drawn;
  TRect s = Rect(0, 0, source->Width(), source->Height());
  // Taken before cropping, so the box and grips surround the whole layer even where its pixels are
  // cut off.
  l->ScreenBox = d;
  if (l->CropToImage && i != 0) {
    // Cut to layer 0's area, the source in proportion.
    const TRect b = fLayers[0]->DrawnDest;
    const int64_t dw = d.Width(), dh = d.Height(), sw = s.Width(), sh = s.Height();
    // Each edge is worked out from the untouched d and s, so cutting one side does not alter the
    // proportion used for the other.
    TRect nd = d, ns = s;
    if (d.Left < b.Left) {
      nd.Left = b.Left;
      // For a layer drawn from 100 to 300 with a source 400 wide and layer 0 starting at 150, 50 *
      // 400 / 200 = 100 source columns are skipped. The product is 64-bit so that it cannot
      // overflow.
      ns.Left = s.Left + static_cast<int32_t>((int64_t{b.Left} - d.Left) * sw / dw);
    }
    if (d.Right > b.Right) {
      nd.Right = b.Right;
      ns.Right = s.Right - static_cast<int32_t>((int64_t{d.Right} - b.Right) * sw / dw);
    }
    if (d.Top < b.Top) {
      nd.Top = b.Top;
      ns.Top = s.Top + static_cast<int32_t>((int64_t{b.Top} - d.Top) * sh / dh);
    }
    if (d.Bottom > b.Bottom) {
      nd.Bottom = b.Bottom;
      ns.Bottom = s.Bottom - static_cast<int32_t>((int64_t{d.Bottom} - b.Bottom) * sh / dh);
    }
    d = nd;
    s = ns;
  }
  l->DrawnDest = d;
  l->DrawnSource = s;
  if (d.Right <= d.Left || d.Bottom <= d.Top || s.Right <= s.Left || s.Bottom <= s.Top) return false;
  // The clip limits only which pixels are written. The full d and s still go to the renderer, so a
  // partial repaint scales like a full one.
  const TRect c = Intersect(clip, d);
  if (IsEmptyRect(c)) return false;

  // The layer's alpha for this drawing: under the mask layer above it, or
  // limited outside layer 0 with LayerBoundaryMode 1 (never for a turned copy).
  std::unique_ptr<TAlphaStandIn> standIn;
  if (source == l->Bitmap && l->Rotation() == 0 && !l->IsMask) {
    TIELayer* m = i + 1 < fLayers.size() && fLayers[i + 1]->IsMask ? fLayers[i + 1].get() : nullptr;
    if (m && m->Bitmap) {
      // Position and size of both layers are in the key, because moving or resizing either one
      // changes which mask pixels cover the layer.
      TIELayerDrawKey key;
      key.Bitmap = l->Bitmap;
      key.BitmapWidth = l->Bitmap->Width();
      key.BitmapHeight = l->Bitmap->Height();
      key.PosX = l->PosX;
      key.PosY = l->PosY;
      key.Width = l->Width;
      key.Height = l->Height;
      key.MaskPosX = m->PosX;
      key.MaskPosY = m->PosY;
      key.MaskWidth = m->Width;
      key.MaskHeight = m->Height;
      key.MaskBitmapWidth = m->Bitmap->Width();
      key.MaskBitmapHeight = m->Bitmap->Height();
      if (!m->MaskCache || !(m->MaskCacheKey == key)) {
        m->MaskCache = IELayerMaskPlane(*l, m, nullptr, 255);
        m->MaskCacheKey = key;
      }
      if (m->MaskCache) standIn = std::make_unique<TAlphaStandIn>(source, std::move(m->MaskCache), &m->MaskCache);
    } else if (i > 0 && LayerBoundaryMode == 1) {
      TIEBitmap* base = fLayers[0]->Bitmap;
      const TRect area = Rect(0, 0, base->Width(), base->Height());
      auto plane = IELayerMaskPlane(*l, nullptr, &area, LayerBoundaryValue);
      if (plane) standIn = std::make_unique<TAlphaStandIn>(source, std::move(plane), nullptr);
    }
  }
  if (LayerRenderHook) LayerRenderHook(static_cast<int32_t>(i));
  // The renderer's clip has inclusive corners, so a span of 0 to 100 is passed as 0 to 99.
  const int32_t c4[4] = {c.Left, c.Top, c.Right - 1, c.Bottom - 1};
  source->RenderToTIEBitmapEx(dest, nullptr, c4, d.Left, d.Top, d.Width(), d.Height(), s.Left, s.Top, s.Width(),
                              s.Height(), fEnableAlphaChannel, rowRepeat, std::clamp(l->Opacity, 0, 255), filter, true,
                              0);
  return true;
}

// ---------------------------------------------------------------------------
// Box, grips and the dimmed outside

bool TVizidAdView::GetLayerGripRects(int32_t layer, TRect rects[9]) {
  TIELayer* l = GetLayer(layer);
  if (!l || !l->Bitmap) return false;
  TPoint c[4];
  if (l->Rotation() != 0) {
    for (int k = 0; k < 4; ++k) c[k] = l->Corners[k];
  } else {
    // ScreenBox dates from the layer's last drawing, so the grips follow what is on screen.
    const TRect& b = l->ScreenBox;
    c[0] = {b.Left, b.Top};
    c[1] = {b.Right, b.Top};
    c[2] = {b.Right, b.Bottom};
    c[3] = {b.Left, b.Bottom};
  }
  auto mid = [](const TPoint& a, const TPoint& b) { return TPoint{(a.X + b.X) / 2, (a.Y + b.Y) / 2}; };
  // Corners run clockwise from top left, then come the middles of the left, right, top and bottom
  // sides, and last, at index 8, the rotation centre. LayerGripAt and the drawing of the grips
  // depend on this order.
  const TPoint p[9] = {c[0],
                       c[1],
                       c[2],
                       c[3],
                       mid(c[0], c[3]),
                       mid(c[1], c[2]),
                       mid(c[0], c[1]),
                       mid(c[3], c[2]),
                       {l->LayerXBmp2Scr(Trunc32(l->Bitmap->Width() * l->RotationCenterX)),
                        l->LayerYBmp2Scr(Trunc32(l->Bitmap->Height() * l->RotationCenterY))}};
  const int32_t g = LayerGripSize;
  for (int k = 0; k < 9; ++k) rects[k] = Rect(p[k].X - g, p[k].Y - g, p[k].X + g, p[k].Y + g);
  return true;
}

// The hit index plus one is cast to TIEGrip, so the enum's order must match the rectangles. Where
// grips overlap on a small layer the lowest index wins, so corners come before sides.
TIEGrip TVizidAdView::LayerGripAt(int32_t x, int32_t y) {
  TRect r[9];
  if (!GetLayerGripRects(fLayersCurrent, r)) return ieNone;
  // The rotation centre can be hit only while miRotateLayers is on.
  const int n = (fMouseInteract & miRotateLayers) ? 9 : 8;
  for (int k = 0; k < n; ++k)
    if (x >= r[k].Left && x < r[k].Right && y >= r[k].Top && y < r[k].Bottom) return static_cast<TIEGrip>(k + 1);
  return ieNone;
}

void TVizidAdView::DrawOutsideCurrentLayer(TIEBitmap* dest, const TRect& clip) {
  TIELayer* l = CurrentLayer();
  if (!l->DimOutside) return;
  const TRect b = l->ScreenBox;
  const TRect c = Intersect(clip, Rect(0, 0, dest->Width(), dest->Height()));
  for (int32_t y = c.Top; y < c.Bottom; ++y) {
    uint8_t* row = dest->GetScanline(y);
    const bool rowInside = y >= b.Top && y < b.Bottom;
    // Starts on the first x where x + y is even, giving a checkerboard. The parity comes from
    // absolute coordinates, so areas repainted with different clips join without a seam. With
    // c.Left = 3, row 0 starts at 4 and row 1 at 3.
    for (int32_t x = c.Left + ((c.Left + y) & 1); x < c.Right; x += 2) {
      if (rowInside && x >= b.Left && x < b.Right) continue;
      uint8_t* p = row + 3 * int64_t{x};
      p[0] = p[1] = p[2] = 97;
    }
  }
}

void TVizidAdView::DrawLayerDecorations(TIEBitmap* dest, const TRect& clip) {
  // Dimming comes first so that boxes and grips lie on top of it, and it does not depend on the
  // mouse modes tested below.
  DrawOutsideCurrentLayer(dest, clip);
  const bool boxCurrent = (fMouseInteract & (miMoveLayers | miResizeLayers)) != 0;
  bool any = ShowAllLayerBoxes || boxCurrent || (fMouseInteract & miRotateLayers);
  if (!any) return;
  WithDestCanvas(dest, clip, [&](TCanvas& canvas, TBitmap* bitmap) {
    canvas.SetClipRect(clip);
    for (int32_t i = 0; i < LayersCount(); ++i) {
      TIELayer* l = fLayers[static_cast<size_t>(i)].get();
      if (!l->ShowBox || !l->Visible) continue;
      const bool current = i == fLayersCurrent;
      // The current layer passes when moving, resizing, rotating or ShowAllLayerBoxes is on; other
      // layers need ShowAllLayerBoxes.
      if (current ? !(boxCurrent || ShowAllLayerBoxes) && !(fMouseInteract & miRotateLayers) : !ShowAllLayerBoxes)
        continue;
      // With rotation as the only mode, the current layer gets its handle but no box.
      if (!current || boxCurrent || ShowAllLayerBoxes) {
        if (OnDrawLayerBox) {
          OnDrawLayerBox(this, bitmap, i);
        } else {
          canvas.Pen = LayerBoxPen;
          // A clear brush draws only the outline and leaves the layer's pixels visible.
          canvas.Brush.Style = bsClear;
          // A turned layer's ScreenBox surrounds the whole turned copy, so its outline is drawn
          // through the corners instead.
          if (l->Rotation() != 0)
            canvas.Polygon(std::vector<TPoint>(l->Corners, l->Corners + 4));
          else
            canvas.Rectangle(l->ScreenBox);
        }
      }
      if (!current) continue;
      TRect r[9];
      if (!GetLayerGripRects(i, r)) continue;
      // Locking a layer hides its resize grips but not its rotation handle.
      const bool grips = (fMouseInteract & miResizeLayers) && !l->Locked;
      const bool handle = (fMouseInteract & miRotateLayers) != 0;
      // A handler replaces the built-in grips and receives each rectangle with its index, 8 being
      // the rotation centre.
      if (OnDrawLayerGrip) {
        if (grips)
          for (int k = 0; k < 9; ++k) OnDrawLayerGrip(this, bitmap, i, k, r[k]);
        continue;
      }
      TIECanvas ie(&canvas);
      ie.Pen().SetColor(LayerGripPenColor);
      ie.Pen().SetWidth(1);
      ie.Brush().SetColor(LayerGripBrushColor);
      ie.Brush().SetStyle(LayerGripBrushStyle);
      auto grip = [&](const TRect& g) {
        if (LayerGripShape == 0)
          ie.Rectangle(g);
        else
          ie.Ellipse(g);
      };
      if (grips)
        for (int k = 0; k < 8; ++k) grip(r[k]);
      if (handle) grip(r[8]);
    }
    canvas.ResetClip();
  });
}
