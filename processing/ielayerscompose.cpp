/*
 * Flattens a stack of layers into one ie24RGB image. Layers first get their positions, rotated
 * ones through a turned copy whose offset corrects the position. The union of their areas then
 * fixes the canvas, which is checked against the amount of input pixels before it is allocated,
 * and visible layers are drawn over the background in list order. A mask layer is not drawn
 * itself: it shapes the alpha of an unrotated layer just before it, through a plane swapped in for
 * that one drawing. The result is built in a separate bitmap and handed over last, so earlier
 * failures leave the output untouched.
 */
#include "processing/ielayerscompose.h"

#include <algorithm>
#include <limits>

#include "core/iebitmap.h"
#include "core/iegeom.h"
#include "core/ielayer.h"
#include "core/zodizevi.h"
#include "processing/vizidadproc.h"

std::unique_ptr<TIEBitmap> IERotatedLayerBitmap(TIELayer& layer, TColor background, bool antialias,
                                                uint8_t antialiasMode, TResampleFilter filter, TPoint& offset) {
  offset = TPoint{};
  TIEBitmap* src = layer.Bitmap;
  if (!src || src->Width() <= 0 || src->Height() <= 0) return nullptr;
  auto out = std::make_unique<TIEBitmap>();
  out->SetLocation(ieMemory);
  out->Assign(src);
  if (out->Width() <= 0 || out->Height() <= 0) return nullptr;
  // The processor works on out itself, so resampling and rotation change this copy while the layer
  // keeps its pixels; the size of out has to be read again after each step.
  std::unique_ptr<TVizidAdProc> proc = TVizidAdProc::CreateFromIEBitmap(out.get());
  const int32_t w = layer.GetWidth(), h = layer.GetHeight();
  // The stretch comes before the turn: the rotation centre is a fraction of the displayed size,
  // and stretching a turned bitmap unevenly would skew it.
  if (w > 0 && h > 0 && (w != out->Width() || h != out->Height())) proc->Resample(w, h, filter);
  const int32_t rw = out->Width(), rh = out->Height();
  TPoint corners[4] = {{0, 0}, {rw, 0}, {rw, rh}, {0, rh}};
  IERotatePoints(corners, 3, static_cast<int32_t>(rw * layer.RotationCenterX),
                 static_cast<int32_t>(rh * layer.RotationCenterY), layer.Rotation());
  // The leftmost and topmost turned corners say how far the turned bitmap's origin lies from the
  // layer's position. A 100 x 50 layer given a quarter turn about its middle (50, 25) spans x
  // 25..75 and y -25..75, so offset is (25, -25).
  offset = corners[0];
  for (const TPoint& c : corners) {
    offset.X = std::min(offset.X, c.X);
    offset.Y = std::min(offset.Y, c.Y);
  }
  proc->SetBackground(background);
  proc->Rotate(layer.Rotation(), antialias, antialiasMode, -1);
  if (out->Width() <= 0 || out->Height() <= 0) return nullptr;
  return out;
}

namespace {
// The mask's pixels as gray levels: a converted copy, its alpha merged over white.
std::unique_ptr<TIEBitmap> MaskGray(TIEBitmap* m) {
  auto copy = std::make_unique<TIEBitmap>();
  copy->SetLocation(ieMemory);
  copy->Assign(m);
  // HasAlphaChannel is asked first because GetAlphaChannel creates a missing plane. A plane marked
  // Full needs no merging and is simply dropped by the next call.
  if (copy->HasAlphaChannel() && !copy->GetAlphaChannel()->Full) copy->RemoveAlphaChannel(true, clWhite);
  copy->RemoveAlphaChannel(false);
  if (copy->PixelFormat() == ie8g) return copy;
  auto gray = std::make_unique<TIEBitmap>();
  gray->SetLocation(ieMemory);
  if (!gray->Allocate(copy->Width(), copy->Height(), ie8g) || !gray->CopyAndConvertFormat(copy.get())) return nullptr;
  return gray;
}
}  // namespace

std::unique_ptr<TIEBitmap> IELayerMaskPlane(TIELayer& layer, TIELayer* mask, const TRect* base, int32_t boundaryValue) {
  TIEBitmap* lb = layer.Bitmap;
  if (!lb || lb->Width() <= 0 || lb->Height() <= 0) return nullptr;
  const int32_t bw = lb->Width(), bh = lb->Height();
  const int64_t lw = std::max(layer.GetWidth(), 1), lh = std::max(layer.GetHeight(), 1);
  std::unique_ptr<TIEBitmap> gray;
  int64_t mw = 0, mh = 0, mbw = 0, mbh = 0;
  if (mask) {
    // A mask without pixels gives no plane; IEComposeLayers then draws the layer with its own
    // alpha.
    if (!mask->Bitmap || mask->Bitmap->Width() <= 0 || mask->Bitmap->Height() <= 0) return nullptr;
    gray = MaskGray(mask->Bitmap);
    if (!gray) return nullptr;
    mbw = gray->Width();
    mbh = gray->Height();
    mw = std::max(mask->GetWidth(), 1);
    mh = std::max(mask->GetHeight(), 1);
  }
  auto plane = TIEBitmap::CreateAsAlphaChannel(bw, bh, ieMemory);
  if (!plane || plane->Width() != bw) return nullptr;
  TIEBitmap* own = lb->HasAlphaChannel() ? lb->GetAlphaChannel() : nullptr;
  if (own && (own->Width() != bw || own->Height() != bh)) own = nullptr;
  const uint8_t limit = static_cast<uint8_t>(std::clamp(boundaryValue, 0, 255));
  // Layer-0 column of each bitmap column, and the mask's column there (-1 outside it).
  std::vector<int64_t> X(static_cast<size_t>(bw));
  std::vector<int32_t> MX(static_cast<size_t>(bw), -1);
  for (int32_t x = 0; x < bw; ++x) {
    // Bitmap columns are mapped to their displayed position and from there into the mask's bitmap.
    // With PosX 10 and 100 columns shown 200 wide, column 30 lands at 70; a mask at 20 with 50
    // columns shown 100 wide gives d = 50 and mask column 25.
    X[static_cast<size_t>(x)] = layer.PosX + int64_t{x} * lw / bw;
    if (mask) {
      const int64_t d = X[static_cast<size_t>(x)] - mask->PosX;
      if (d >= 0 && d < mw) MX[static_cast<size_t>(x)] = static_cast<int32_t>(d * mbw / mw);
    }
  }
  for (int32_t y = 0; y < bh; ++y) {
    uint8_t* row = plane->GetScanline(y);
    const uint8_t* a = own ? own->GetScanline(y) : nullptr;
    const int64_t Y = layer.PosY + int64_t{y} * lh / bh;
    const uint8_t* g = nullptr;
    if (mask) {
      const int64_t d = Y - mask->PosY;
      if (d >= 0 && d < mh) g = gray->GetScanline(static_cast<int32_t>(d * mbh / mh));
    }
    const bool rowOutside = base && (Y < base->Top || Y >= base->Bottom);
    for (int32_t x = 0; x < bw; ++x) {
      // The result is the smallest of the layer's own alpha, the mask's gray and, outside base,
      // the limit. Outside the mask's area it is 0, so a mask hides what it does not cover.
      uint8_t v = a ? a[x] : 255;
      if (mask) {
        const int32_t mx = MX[static_cast<size_t>(x)];
        v = (g && mx >= 0) ? std::min(v, g[mx]) : 0;
      }
      if (base && (rowOutside || X[static_cast<size_t>(x)] < base->Left || X[static_cast<size_t>(x)] >= base->Right))
        v = std::min(v, limit);
      row[x] = v;
    }
  }
  plane->Full = false;
  return plane;
}

namespace {
// What one layer draws: its bitmap (or a turned copy) at a position with a size.
struct TPlaced {
  TIELayer* Layer = nullptr;
  std::unique_ptr<TIEBitmap> Rotated;
  int64_t X = 0, Y = 0;
  int32_t W = 0, H = 0;
};

// Puts a computed alpha plane into a layer's bitmap for one drawing and its
// own plane back afterwards, whatever happens in between.
class TAlphaSwap {
public:
  TAlphaSwap(TIEBitmap* b, std::unique_ptr<TIEBitmap> plane) : b_(b) {
    // ReplaceAlphaChannel hands back the previous plane, which is held here until the destructor
    // returns it.
    own_ = b_->ReplaceAlphaChannel(std::move(plane));
  }
  ~TAlphaSwap() {
    b_->ReplaceAlphaChannel(std::move(own_));
  }
  TAlphaSwap(const TAlphaSwap&) = delete;
  TAlphaSwap& operator=(const TAlphaSwap&) = delete;

private:
  TIEBitmap* b_;
  std::unique_ptr<TIEBitmap> own_;
};
}  // namespace

bool IEComposeLayers(const std::vector<TIELayer*>& layers, TIEBitmap& out, const TIELayersComposeOptions& options) {
  if (layers.empty() || !layers[0] || !layers[0]->Bitmap) return false;
  TIEBitmap* base = layers[0]->Bitmap;
  const int32_t w0 = base->Width(), h0 = base->Height();
  if (w0 <= 0 || h0 <= 0) return false;
  // The layers' own pixels: the result (and any layer turned on the way)
  // may reach beyond them by spacing and stretching, but only so far.
  int64_t data = options.DataPixels;
  if (data < 0) {
    data = 0;
    for (TIELayer* l : layers)
      if (l && l->Bitmap && l->Bitmap->Width() > 0 && l->Bitmap->Height() > 0)
        data += int64_t{l->Bitmap->Width()} * l->Bitmap->Height();
  }
  auto held = [data](int64_t w, int64_t h) { return IEInputCanHold(w, h, data, kIELayersCanvasPerPixel); };
  // Where each layer lands (rotated layers by their turned bitmaps).
  std::vector<TPlaced> placed(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    TIELayer* l = layers[i];
    if (!l) continue;
    TPlaced& p = placed[i];
    p.Layer = l;
    p.X = l->PosX;
    p.Y = l->PosY;
    p.W = l->GetWidth();
    p.H = l->GetHeight();
    // Layer 0 is never turned. The stretched size is checked first because the turned copy is
    // resampled to it; a layer that fails the check stays unturned.
    if (i != 0 && l->Rotation() != 0 && l->Visible && !l->IsMask && l->Bitmap &&
        held(l->GetWidth(), l->GetHeight())) {
      TPoint off;
      const TResampleFilter f = l->UseResampleFilter ? l->ResampleFilter : options.Filter;
      p.Rotated = IERotatedLayerBitmap(*l, options.Background, options.RotateAntialias, options.RotateAntialiasMode, f,
                                       off);
      if (p.Rotated) {
        p.X += off.X;
        p.Y += off.Y;
        p.W = p.Rotated->Width();
        p.H = p.Rotated->Height();
      }
    }
  }
  // The union of layer 0 and the layers not cropped to it; positions come
  // from files, so the size is checked before anything is allocated.
  int64_t minX = 0, minY = 0, maxX = w0, maxY = h0;
  for (size_t i = 0; i < placed.size(); ++i) {
    const TPlaced& p = placed[i];
    // Hidden layers and masks count here as well, so they can enlarge the canvas though nothing of
    // them is drawn. Layer 0 counts even when marked CropToImage.
    if (!p.Layer || (i != 0 && p.Layer->CropToImage)) continue;
    minX = std::min<int64_t>(minX, p.X);
    minY = std::min<int64_t>(minY, p.Y);
    maxX = std::max<int64_t>(maxX, p.X + p.W);
    maxY = std::max<int64_t>(maxY, p.Y + p.H);
  }
  const int64_t width = maxX - minX, height = maxY - minY;
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int32_t>::max() ||
      height > std::numeric_limits<int32_t>::max() || !IEInputClaim(width, height, data, kIELayersCanvasPerPixel))
    return false;
  TIEBitmap dest;
  // The renderer draws into rows that stay in memory.
  dest.SetLocation(ieMemory);
  if (!dest.Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), ie24RGB)) return false;
  dest.Fill(static_cast<double>(ColorToRGB(options.Background)));
  // Layer 0's area in the result.
  const int32_t ox = static_cast<int32_t>(-minX), oy = static_cast<int32_t>(-minY);
  const TRect baseRect{ox, oy, ox + w0, oy + h0};
  for (size_t i = 0; i < placed.size(); ++i) {
    TPlaced& p = placed[i];
    TIELayer* l = p.Layer;
    if (!l || !l->Visible || l->IsMask || !l->Bitmap) continue;
    TIEBitmap* src = p.Rotated ? p.Rotated.get() : l->Bitmap;
    const int32_t bw = src->Width(), bh = src->Height();
    // A layer is passed over as too small only when both sides are below the minimum, so a long
    // thin one is still drawn.
    if (bw <= 0 || bh <= 0 || (bw < options.MinLayerDrawSize && bh < options.MinLayerDrawSize)) continue;
    if (src->HasAlphaChannel()) {
      TIEBitmap* a = src->GetAlphaChannel();
      if (a->Width() != bw || a->Height() != bh) continue;
    }
    const bool explicitSize = !p.Rotated && (l->Width != 0 || l->Height != 0);
    const TResampleFilter filter =
        explicitSize ? (l->UseResampleFilter ? l->ResampleFilter : options.Filter) : rfNone;
    const int64_t x = p.X - minX, y = p.Y - minY;
    const int32_t w = p.W, h = p.H;
    if (w <= 0 || h <= 0) continue;
    TRect clip{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    if (i != 0 && l->CropToImage) clip = baseRect;
    // A cropped layer may lie wholly outside the result.
    if (x >= clip.Right || y >= clip.Bottom || x + w <= clip.Left || y + h <= clip.Top) continue;
    // The mask layer above an unrotated layer gives its alpha for this drawing.
    std::unique_ptr<TAlphaSwap> swap;
    if (!p.Rotated && l->Rotation() == 0 && i + 1 < layers.size() && layers[i + 1] && layers[i + 1]->IsMask) {
      std::unique_ptr<TIEBitmap> plane = IELayerMaskPlane(*l, layers[i + 1], nullptr, 255);
      // swap lives until the end of this loop pass, so the layer gets its own plane back after its
      // drawing and before the next layer is handled.
      if (plane) swap = std::make_unique<TAlphaSwap>(src, std::move(plane));
    }
    // The clip is passed as inclusive corners, hence the - 1. The overlap test above also bounds x
    // and y, so the casts below lose nothing.
    const int32_t c4[4] = {clip.Left, clip.Top, clip.Right - 1, clip.Bottom - 1};
    src->RenderToTIEBitmapEx(&dest, nullptr, c4, static_cast<int32_t>(x), static_cast<int32_t>(y), w, h, 0, 0, bw, bh,
                             options.EnableAlpha, false, std::clamp(l->Opacity, 0, 255), filter, true, 0);
  }
  return IEHandOverImage(dest, &out);
}
