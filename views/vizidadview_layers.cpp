// The editing view's layers: the list, the current layer, composition of the
// visible layers, hit tests and the caller's external bitmap.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/iegeom.h"
#include "core/ieutils.h"
#include "core/zodizevi.h"
#include "platform/graphics/color.h"
#include "processing/ielayerscompose.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"

// Keeps the view's list of layers and the pointer fIEBitmap, which names the current layer's
// bitmap. Code that switches layers, removes them or swaps a bitmap must relink that pointer
// through LinkCurrentLayer before raising change events. LayersSync evens out sizes before
// composition, and UpdateLayerBoxes computes the client boxes and corners that the hit tests read.
// The Apply methods turn a pending size or rotation into pixels and then clear it, so it isn't
// applied twice.
TIELayer* TVizidAdView::GetLayer(int32_t index) {
  if (index < 0 || index >= LayersCount()) return nullptr;
  return fLayers[static_cast<size_t>(index)].get();
}

// fIEBitmap is a plain pointer without ownership. Skipping this call after a switch or removal
// leaves it on another layer's bitmap or on a freed one.
void TVizidAdView::LinkCurrentLayer() { fIEBitmap = CurrentLayer()->Bitmap; }

void TVizidAdView::LayersSync() {
  // A caller may have resized the wrapped platform bitmap: read it back.
  if (fIEBitmap->Location() == ieTBitmap && fIEBitmap->VclBitmap()) fIEBitmap->SyncWithTBitmap();
  // The opposite direction to LinkCurrentLayer: here the view's pointer is written back to the
  // layer.
  CurrentLayer()->Bitmap = fIEBitmap;
  TIEBitmap* base = fLayers[0]->Bitmap;
  // Layer 0 sets the image size unless LayersSameSize raises it to the largest width and height.
  // Layers of 100 x 50 and 80 x 70 then both become 100 x 70.
  int32_t w = std::max(base->Width(), 0);
  int32_t h = std::max(base->Height(), 0);
  if (LayersSameSize && fLayers.size() > 1) {
    for (const auto& l : fLayers) {
      w = std::max(w, l->Bitmap->Width());
      h = std::max(h, l->Bitmap->Height());
    }
    const double fill = static_cast<double>(ColorToRGB(fBackground));
    for (const auto& l : fLayers) {
      TIEBitmap* b = l->Bitmap;
      if (b->Width() != w || b->Height() != h) {
        // New area in the background colour and fully transparent.
        b->GetAlphaChannel();
        b->Resize(w, h, fill, 0, 0, 0);
      } else if (b->HasAlphaChannel()) {
        // The alpha channel has its own size and can differ even when the bitmap already fits.
        TIEBitmap* a = b->GetAlphaChannel();
        if (a->Width() != w || a->Height() != h) a->Resize(w, h, 0, 0, 0, 0);
      }
    }
  }
  fX.ImageSize = w;
  fY.ImageSize = h;
}

void TVizidAdView::SetLayersCurrent(int32_t index) {
  if (index < 0 || index >= LayersCount() || index == fLayersCurrent) return;
  CurrentLayer()->Bitmap = fIEBitmap;
  // The selection stays on the same image area: saved relative to the old
  // layer, placed relative to the new one.
  const bool selected = Selected();
  if (selected) PushSelection();
  // Steps down to the nearest selectable layer; layer 0 is accepted even when it isn't selectable.
  if (SelectableLayersOnly)
    while (index > 0 && !fLayers[static_cast<size_t>(index)]->Selectable) --index;
  fLayersCurrent = index;
  // Must come before PopSelection, which places the selection relative to the new layer.
  LinkCurrentLayer();
  if (selected) PopSelection(true, 2);
  CallBitmapChangeEvents();
  Update();
}

int32_t TVizidAdView::LayersAdd() {
  fLayers.push_back(std::make_unique<TIELayer>(this, false, fIEBitmap));
  const int32_t index = LayersCount() - 1;
  // Clear takes no layer argument, so the new layer has to be current before it runs.
  SetLayersCurrent(index);
  Clear();
  return index;
}

void TVizidAdView::LayersDelete(int32_t index) {
  if (LayersCount() < 2 || index < 0 || index >= LayersCount()) return;
  // Removes one layer and keeps the current index on the same layer, or on
  // the same position (the last layer at most) when it was the one removed.
  // The view's image is re-linked only afterwards, to a layer still held.
  int32_t current = fLayersCurrent;
  // With current 2, removing layer 1 gives current 1, the same layer. Removing layer 2 keeps index
  // 2, or gives 1 if it was the last.
  auto removeAt = [&](int32_t i) {
    // Checked again because a mask may have gone first: deleting layer 0 of a layer and its mask
    // removes the mask and keeps layer 0.
    if (LayersCount() < 2) return;
    fLayers.erase(fLayers.begin() + i);
    if (i < current)
      --current;
    else if (i == current)
      current = std::min(i, LayersCount() - 1);
  };
  // A mask directly above goes with its layer. It is removed first, so the lower index stays
  // valid.
  if (index + 1 < LayersCount() && fLayers[static_cast<size_t>(index + 1)]->IsMask) removeAt(index + 1);
  removeAt(index);
  if (SelectableLayersOnly)
    while (current > 0 && !fLayers[static_cast<size_t>(current)]->Selectable) --current;
  fLayersCurrent = current;
  LinkCurrentLayer();
  CallBitmapChangeEvents();
  Update();
}

void TVizidAdView::LayersClear() {
  // Used only for comparison later, since the bitmap it names may be freed by the resize.
  TIEBitmap* before = fIEBitmap;
  fLayers.resize(1);
  fLayersCurrent = 0;
  TIELayer* base = fLayers[0].get();
  base->Reset();
  base->ShowBox = false;
  base->Locked = true;
  LinkCurrentLayer();
  if (fIEBitmap != before) CallBitmapChangeEvents();
  Clear();
}

void TVizidAdView::SetExternalBitmap(TIEBitmap* bitmap) {
  if (fLayers.empty()) return;
  TIELayer* layer = CurrentLayer();
  if (!bitmap) {
    // The layer owns a bitmap again: a new, empty one (a caller's bitmap is
    // never freed; a bitmap the layer owns already is kept).
    if (layer->OwnsBitmap) return;
    layer->Bitmap = new TIEBitmap();
    layer->OwnsBitmap = true;
  } else {
    if (bitmap == layer->Bitmap && !layer->OwnsBitmap) return;
    // Passing the bitmap the layer already owns frees nothing; ownership just moves to the caller.
    // After a delete, fIEBitmap dangles until LinkCurrentLayer below.
    if (layer->OwnsBitmap && layer->Bitmap != bitmap) delete layer->Bitmap;
    layer->Bitmap = bitmap;
    layer->OwnsBitmap = false;
  }
  LinkCurrentLayer();
  CallBitmapChangeEvents();
  Update();
}

// ---------------------------------------------------------------------------
// Composition


void TVizidAdView::UpdateRotatedCorners(TIELayer* l) {
  // The layer's corners turned about the rotation centre in layer-0 pixels,
  // then placed by position and zoom.
  const int32_t w = l->GetWidth(), h = l->GetHeight();
  TPoint c[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  IERotatePoints(c, 3, static_cast<int32_t>(w * l->RotationCenterX), static_cast<int32_t>(h * l->RotationCenterY),
                 l->Rotation());
  const double zx = fX.Zoom / 100.0, zy = fY.Zoom / 100.0;
  for (int k = 0; k < 4; ++k) {
    // The sum is made in double, so a far-off position can't overflow. Corner 50, position 30 and
    // zoom 200 give 160, to which the view's origin is added.
    const double cx = (double(c[k].X) + l->PosX) * zx, cy = (double(c[k].Y) + l->PosY) * zy;
    // The limit of 1e9 keeps the cast defined and leaves room for adding the origin.
    l->Corners[k] = {XBmp2Scr(0) + static_cast<int32_t>(std::clamp(std::trunc(cx), -1e9, 1e9)),
                     YBmp2Scr(0) + static_cast<int32_t>(std::clamp(std::trunc(cy), -1e9, 1e9))};
  }
}

void TVizidAdView::UpdateLayerBoxes() {
  for (const auto& l : fLayers) {
    TIEBitmap* b = l->Bitmap;
    if (!b) continue;
    const int32_t x1 = l->LayerXBmp2Scr(0), y1 = l->LayerYBmp2Scr(0);
    // Converts the width and height, not the last pixel, so the right and bottom edges lie just
    // outside the layer, as the hit tests expect.
    const int32_t x2 = l->LayerXBmp2Scr(b->Width()), y2 = l->LayerYBmp2Scr(b->Height());
    l->ScreenBox = Rect(x1, y1, x2, y2);
    l->Corners[0] = {x1, y1};
    l->Corners[1] = {x2, y1};
    l->Corners[2] = {x2, y2};
    l->Corners[3] = {x1, y2};
    if (l->Rotation() == 0) continue;
    // A rotated layer's box holds its turned corners.
    UpdateRotatedCorners(l.get());
    // Starts inverted, so the first corner sets all four sides.
    TRect box{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
              std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()};
    for (const TPoint& c : l->Corners) {
      box.Left = std::min(box.Left, c.X);
      box.Top = std::min(box.Top, c.Y);
      box.Right = std::max(box.Right, c.X);
      box.Bottom = std::max(box.Bottom, c.Y);
    }
    l->ScreenBox = box;
  }
}

void TVizidAdView::LayersDrawTo(TIEBitmap* bitmap) {
  if (!bitmap) return;
  // Sizes and the current layer's bitmap pointer must be up to date before the layers are
  // collected.
  LayersSync();
  std::vector<TIELayer*> list;
  for (const auto& l : fLayers) list.push_back(l.get());
  TIELayersComposeOptions options;
  options.Background = fBackground;
  options.EnableAlpha = fEnableAlphaChannel;
  options.Filter = fZoomFilter;
  options.MinLayerDrawSize = MinLayerDrawSize;
  IEComposeLayers(list, *bitmap, options);
}

void TVizidAdView::LayersFlatten() {
  TIEBitmap flat;
  flat.Allocate(std::max(fIEBitmap->Width(), 1), std::max(fIEBitmap->Height(), 1), ie24RGB);
  flat.Fill(static_cast<double>(ColorToRGB(fBackground)));
  // Composed into a separate bitmap, because LayersClear destroys the upper layers and empties the
  // base.
  LayersDrawTo(&flat);
  LayersClear();
  // After LayersClear the view's image is layer 0's bitmap, so the result lands there.
  fIEBitmap->Assign(&flat);
  Update();
}

// ---------------------------------------------------------------------------
// Hit tests and notification

int32_t TVizidAdView::LayerAt(int32_t x, int32_t y, bool selectableOnly) {
  // Goes from the top layer down, so the uppermost hit wins.
  for (int32_t i = LayersCount() - 1; i >= 0; --i) {
    TIELayer* l = fLayers[static_cast<size_t>(i)].get();
    if (!l->Visible) continue;
    // The filter needs both the caller's request and the view's SelectableLayersOnly.
    if (selectableOnly && SelectableLayersOnly && !l->Selectable) continue;
    const TRect& b = l->ScreenBox;
    if (x < b.Left || x >= b.Right || y < b.Top || y >= b.Bottom) continue;
    TIEBitmap* bm = l->Bitmap;
    if (!bm->HasAlphaChannel() || (SelectionOptions & iesoSelectTranspLayers)) return i;
    // Clamping keeps a point that rounds past the edge inside the bitmap for the alpha lookup.
    const int32_t bx = std::clamp(l->LayerXScr2Bmp(x), 0, std::max(bm->Width() - 1, 0));
    const int32_t by = std::clamp(l->LayerYScr2Bmp(y), 0, std::max(bm->Height() - 1, 0));
    // A fully transparent pixel lets the point fall through to the layers below.
    if (bm->GetAlpha(bx, by) != 0) return i;
  }
  return -1;
}

bool TVizidAdView::IsPointInLayer(int32_t x, int32_t y, int32_t index) {
  TIELayer* l = GetLayer(index);
  if (!l) return false;
  // A turned layer is tested against its corners, since its box also covers empty triangles.
  // Unlike LayerAt, alpha plays no part here.
  if (l->Visible && l->Rotation() != 0) return IEPointInPolygon(x, y, l->Corners, 3);
  const TRect& b = l->ScreenBox;
  return x >= b.Left && x < b.Right && y >= b.Top && y < b.Bottom;
}

void TVizidAdView::DoLayerNotify(int32_t layer, TIELayerEvent event) {
  if (OnLayerNotify) OnLayerNotify(this, layer, event);
}

// ---------------------------------------------------------------------------
// Applying layer geometry to the bitmaps

void TVizidAdView::ApplyLayerSizes(int32_t index) {
  for (int32_t i = 0; i < LayersCount(); ++i) {
    // An index of -1 means all layers.
    if (index != -1 && i != index) continue;
    TIELayer* l = fLayers[static_cast<size_t>(i)].get();
    // Both zero means no size is pending.
    if (l->Width == 0 && l->Height == 0) continue;
    const int32_t w = l->GetWidth(), h = l->GetHeight();
    if (l->Bitmap && l->Bitmap->Width() > 0 && l->Bitmap->Height() > 0 && w > 0 && h > 0 &&
        (w != l->Bitmap->Width() || h != l->Bitmap->Height())) {
      // A component of its own, without undo, on the layer's bitmap.
      std::unique_ptr<TVizidAdProc> proc = TVizidAdProc::CreateFromIEBitmap(l->Bitmap);
      proc->Resample(w, h, l->UseResampleFilter ? l->ResampleFilter : fZoomFilter);
    }
    // Cleared even when no resampling was needed; the bitmap's own size counts from here on.
    l->Width = l->Height = 0;
  }
  CallBitmapChangeEvents();
  Update();
}

void TVizidAdView::ApplyLayerRotations(int32_t index) {
  for (int32_t i = 0; i < LayersCount(); ++i) {
    if (index != -1 && i != index) continue;
    TIELayer* l = fLayers[static_cast<size_t>(i)].get();
    if (l->Rotation() == 0 || !l->Bitmap || l->Bitmap->Width() <= 0 || l->Bitmap->Height() <= 0) continue;
    // The pending size goes first, so the turn works on the final pixels and the corners below use
    // their dimensions.
    ApplyLayerSizes(i);
    const int32_t w = l->Bitmap->Width(), h = l->Bitmap->Height();
    // Taken before Rotate, which changes the bitmap's dimensions.
    TPoint corners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    IERotatePoints(corners, 3, static_cast<int32_t>(w * l->RotationCenterX), static_cast<int32_t>(h * l->RotationCenterY),
                   l->Rotation());
    std::unique_ptr<TVizidAdProc> proc = TVizidAdProc::CreateFromIEBitmap(l->Bitmap);
    proc->SetBackground(fBackground);
    proc->Rotate(l->Rotation(), RotateAntialias[0] != 0, RotateAntialias[1], -1);
    int32_t minX = corners[0].X, minY = corners[0].Y;
    for (const TPoint& c : corners) {
      minX = std::min(minX, c.X);
      minY = std::min(minY, c.Y);
    }
    // Moves the layer to the top left of its turned outline. A 200 x 100 layer turned 90 degrees
    // about its middle spans x 50 to 150 and y -50 to 150, so PosX grows by 50 and PosY drops by
    // 50.
    l->PosX += minX;
    l->PosY += minY;
    l->Width = l->Height = 0;
    // The pixels are turned now; keeping the angle would turn them again on display.
    l->SetRotation(0);
    // Down to the pixels that show; a layer without any is left whole.
    const TRect box = AlphaBoundingBox(l->Bitmap);
    // Right and Bottom name the last pixel inside the box, hence the comparison with width and
    // height less one. A box covering the whole bitmap needs no crop.
    if (box.Right >= box.Left && box.Bottom >= box.Top &&
        (box.Left > 0 || box.Top > 0 || box.Right < l->Bitmap->Width() - 1 || box.Bottom < l->Bitmap->Height() - 1)) {
      proc->CropRect(box);
      // Shifting by the cropped margin keeps the visible pixels in place.
      l->PosX += box.Left;
      l->PosY += box.Top;
    }
  }
  CallBitmapChangeEvents();
  Update();
}

void TVizidAdView::CropLayersTransparent(int32_t index) {
  for (int32_t i = 0; i < LayersCount(); ++i) {
    if (index != -1 && i != index) continue;
    TIEBitmap* b = fLayers[static_cast<size_t>(i)]->Bitmap;
    if (!b || b->Width() <= 0 || b->Height() <= 0) continue;
    // A component of its own, without undo, on the layer's bitmap.
    std::unique_ptr<TVizidAdProc> proc = TVizidAdProc::CreateFromIEBitmap(b);
    proc->CropTransparentBorders();
  }
  // The layers keep their bitmap objects, so no relinking is needed, only one notice after the
  // loop.
  CallBitmapChangeEvents();
  Update();
}
