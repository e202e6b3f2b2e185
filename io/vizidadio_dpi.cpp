// The resolution adjustment of TVizidAdIO: an image whose horizontal and
// vertical resolutions differ is stretched to square pixels. Kept apart from
// printing so that reading a file links no printing library.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "core/ieprogress.h"
#include "io/vizidadio.h"
#include "processing/ieresample.h"
#include "processing/ieresamplers.h"

// ---------------------------------------------------------------------------
// Resolution adjustment

namespace {
// The largest ratio of the two resolutions that is adjusted: beyond it a file's
// resolution is taken as damaged rather than as a real anisotropic scan.
constexpr double kMaxDpiRatio = 16.0;

// The new size, or false when nothing is to change. W, H: the record's size.
bool AdjustedSize(int32_t W, int32_t H, int32_t dpiX, int32_t dpiY, int32_t& newW, int32_t& newH) {
  if (dpiX == dpiY || dpiX <= 0 || dpiY <= 0 || W <= 0 || H <= 0) return false;
  const double ratio = static_cast<double>(std::max(dpiX, dpiY)) / std::min(dpiX, dpiY);
  newW = W;
  newH = H;
  double side;
  if (H < W) side = std::trunc(static_cast<double>(H) / dpiY * dpiX);
  else side = std::trunc(static_cast<double>(W) / dpiX * dpiY);
  side = std::max(1.0, side);
  if (ratio > kMaxDpiRatio || side > std::numeric_limits<int32_t>::max()) {
    IEDebugLog("AdjustDPI: resolution " + std::to_string(dpiX) + "x" + std::to_string(dpiY) +
               " left as read (ratio beyond 16)");
    return false;
  }
  if (H < W) newH = static_cast<int32_t>(side);
  else newW = static_cast<int32_t>(side);
  if (static_cast<double>(newW) * newH > static_cast<double>(IEGetPixelLimit())) {
    IEDebugLog("AdjustDPI: " + std::to_string(newW) + "x" + std::to_string(newH) +
               " would pass the pixel limit; resolution left as read");
    return false;
  }
  return true;
}

// The stretched image (alpha plane included, nearest), or nullptr when it
// cannot be made. The source is never changed.
std::unique_ptr<TIEBitmap> Stretched(TIEBitmap* source, int32_t w, int32_t h, bool filtered) {
  auto out = std::make_unique<TIEBitmap>();
  const TIEPixelFormat f = source->PixelFormat();
  bool ok;
  if (filtered) {
    if (f == ie16g || f == ieRGB48) {
      // Sixteen-bit samples keep their precision through the linear kernel.
      ok = out->Allocate(w, h, f) && _ResampleEx(source, out.get(), rfTriangle, nullptr, TIEProgressEvent());
    } else {
      std::unique_ptr<TIEBitmap> copy24;
      TIEBitmap* from = source;
      if (f != ie24RGB) {
        copy24 = std::make_unique<TIEBitmap>();
        if (!copy24->Allocate(source->Width(), source->Height(), ie24RGB) || !copy24->CopyAndConvertFormat(source))
          return nullptr;
        copy24->RemoveAlphaChannel();
        from = copy24.get();
      }
      ok = out->Allocate(w, h, ie24RGB) && _ResampleEx(from, out.get(), rfFastLinear, nullptr, TIEProgressEvent());
    }
  } else {
    ok = out->Allocate(w, h, f) && _IEBmpStretchEx(source, out.get(), nullptr, TIEProgressEvent());
  }
  if (!ok || out->Width() != w || out->Height() != h) return nullptr;
  if (source->HasAlphaChannel()) {
    TIEBitmap* alpha = source->GetAlphaChannel();
    auto plane = TIEBitmap::CreateAsAlphaChannel(w, h, ieMemory);
    if (!plane || !_IEBmpStretchEx(alpha, plane.get(), nullptr, TIEProgressEvent())) return nullptr;
    plane->Full = alpha->Full;
    out->ReplaceAlphaChannel(std::move(plane));
  }
  return out;
}

void StoreAdjusted(TIOParamsVals* params, int32_t newW, int32_t newH) {
  const int32_t dpi = params->Height < params->Width ? params->DpiX : params->DpiY;
  params->Width = newW;
  params->Height = newH;
  params->SetDpiX(dpi);
  params->SetDpiY(dpi);
}
}  // namespace

TIEBitmap* AdjustDPI(TIEBitmap* Bitmap, TIOParamsVals* Params, bool Filtered) {
  if (!Bitmap || !Params || Bitmap->IsEmpty()) return Bitmap;
  int32_t w, h;
  if (!AdjustedSize(Params->Width, Params->Height, Params->DpiX, Params->DpiY, w, h)) return Bitmap;
  std::unique_ptr<TIEBitmap> out = Stretched(Bitmap, w, h, Filtered);
  if (!out) return Bitmap;
  StoreAdjusted(Params, w, h);
  return out.release();
}

void TVizidAdIO::AdjustDPI() {
  if (!fIEBitmap || fIEBitmap->IsEmpty()) return;
  TIOParamsVals& p = *fParams;
  int32_t w, h;
  if (!AdjustedSize(p.Width, p.Height, p.DpiX, p.DpiY, w, h)) return;
  std::unique_ptr<TIEBitmap> out = Stretched(fIEBitmap, w, h, fFilteredAdjustDPI);
  if (!out) return;
  // The new image and its alpha plane take the working bitmap's place (one
  // that wraps a platform bitmap keeps wrapping it).
  if (!IEHandOverImage(*out, fIEBitmap)) return;
  StoreAdjusted(&p, w, h);
}
