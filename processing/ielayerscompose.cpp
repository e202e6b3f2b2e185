#include "processing/ielayerscompose.h"

#include <algorithm>
#include <limits>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/zodizevi.h"
#include "platform/graphics/canvas.h"

bool IEComposeLayers(const std::vector<TIELayer*>& layers, TIEBitmap& out, const TIELayersComposeOptions& options) {
  if (layers.empty() || !layers[0] || !layers[0]->Bitmap) return false;
  TIEBitmap* base = layers[0]->Bitmap;
  const int32_t w0 = base->Width(), h0 = base->Height();
  if (w0 <= 0 || h0 <= 0) return false;
  // The union of layer 0 and the layers not cropped to it; positions come
  // from files, so the size is checked before anything is allocated.
  int64_t minX = 0, minY = 0, maxX = w0, maxY = h0;
  for (size_t i = 0; i < layers.size(); ++i) {
    const TIELayer* l = layers[i];
    if (!l || (i != 0 && l->CropToImage)) continue;
    minX = std::min<int64_t>(minX, l->PosX);
    minY = std::min<int64_t>(minY, l->PosY);
    maxX = std::max<int64_t>(maxX, int64_t(l->PosX) + l->GetWidth());
    maxY = std::max<int64_t>(maxY, int64_t(l->PosY) + l->GetHeight());
  }
  const int64_t width = maxX - minX, height = maxY - minY;
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int32_t>::max() ||
      height > std::numeric_limits<int32_t>::max() || !IEPixelCountAllowed(width, height))
    return false;
  TIEBitmap dest;
  // The renderer draws into rows that stay in memory.
  dest.SetLocation(ieMemory);
  if (!dest.Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), ie24RGB)) return false;
  dest.Fill(static_cast<double>(ColorToRGB(options.Background)));
  // Layer 0's area in the result.
  const int32_t ox = static_cast<int32_t>(-minX), oy = static_cast<int32_t>(-minY);
  const TRect baseRect{ox, oy, ox + w0, oy + h0};
  for (size_t i = 0; i < layers.size(); ++i) {
    TIELayer* l = layers[i];
    if (!l || !l->Visible || l->IsMask || !l->Bitmap) continue;
    TIEBitmap* src = l->Bitmap;
    const int32_t bw = src->Width(), bh = src->Height();
    if (bw <= 0 || bh <= 0 || (bw < options.MinLayerDrawSize && bh < options.MinLayerDrawSize)) continue;
    if (src->HasAlphaChannel()) {
      TIEBitmap* a = src->GetAlphaChannel();
      if (a->Width() != bw || a->Height() != bh) continue;
    }
    const bool explicitSize = l->Width != 0 || l->Height != 0;
    const TResampleFilter filter =
        explicitSize ? (l->UseResampleFilter ? l->ResampleFilter : options.Filter) : rfNone;
    const int64_t x = int64_t(l->PosX) - minX, y = int64_t(l->PosY) - minY;
    const int32_t w = l->GetWidth(), h = l->GetHeight();
    if (w <= 0 || h <= 0) continue;
    TRect clip{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    if (i != 0 && l->CropToImage) clip = baseRect;
    // A cropped layer may lie wholly outside the result.
    if (x >= clip.Right || y >= clip.Bottom || x + w <= clip.Left || y + h <= clip.Top) continue;
    const int32_t c4[4] = {clip.Left, clip.Top, clip.Right - 1, clip.Bottom - 1};
    src->RenderToTIEBitmapEx(&dest, nullptr, c4, static_cast<int32_t>(x), static_cast<int32_t>(y), w, h, 0, 0, bw, bh,
                             options.EnableAlpha, false, std::clamp(l->Opacity, 0, 255), filter, true, 0);
  }
  return IEHandOverImage(dest, &out);
}
