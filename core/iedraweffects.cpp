#include "core/iedraweffects.h"

#include <algorithm>
#include <cmath>

#include "core/iebitmap.h"
#include "core/ieblur.h"
#include "core/iegdiplus.h"
#include "core/ieutils.h"
#include "platform/base/random.h"

namespace {

constexpr double kE = 2.71828182845904523536;
// Coordinates handed to a canvas stay within this, so its own arithmetic
// (offsets, right + 1) cannot overflow.
constexpr int64_t kFar = int64_t{1} << 30;

// Brush fill of the right- and bottom-exclusive rectangle, clipped to the
// canvas's bitmap (or to the far limit for a widget's canvas).
void FillClipped(TCanvas* canvas, int64_t l, int64_t t, int64_t r, int64_t b) {
  if (!canvas) return;
  int64_t w = kFar, h = kFar, x0 = -kFar, y0 = -kFar;
  if (canvas->Bitmap()) {
    w = canvas->Bitmap()->Width();
    h = canvas->Bitmap()->Height();
    x0 = y0 = 0;
  }
  l = std::max(l, x0);
  t = std::max(t, y0);
  r = std::min(r, w);
  b = std::min(b, h);
  if (l >= r || t >= b) return;
  canvas->FillRect(Rect(static_cast<int32_t>(l), static_cast<int32_t>(t), static_cast<int32_t>(r),
                        static_cast<int32_t>(b)));
}

// Pixels of a strip: through the pf24bit bitmap's rows where it covers them,
// else through the canvas; nothing outside both.
class TStripPixels {
public:
  TStripPixels(TCanvas* canvas, TBitmap* bitmap) : canvas_(canvas) {
    if (bitmap && bitmap->PixelFormat() == pf24bit) bitmap_ = bitmap;
    if (canvas_ && canvas_->Bitmap()) {
      cw_ = canvas_->Bitmap()->Width();
      ch_ = canvas_->Bitmap()->Height();
    }
  }
  bool InBitmap(int64_t x, int64_t y) const {
    return bitmap_ && x >= 0 && y >= 0 && x < bitmap_->Width() && y < bitmap_->Height();
  }
  bool OnCanvas(int64_t x, int64_t y) const {
    if (!canvas_) return false;
    // A canvas over a bitmap has that bitmap's bounds; one over a widget's
    // painter clips by itself.
    if (cw_ >= 0) return x >= 0 && y >= 0 && x < cw_ && y < ch_;
    return x >= -kFar && x <= kFar && y >= -kFar && y <= kFar;
  }
  // Multiplies blue, green and red by factor (truncated).
  void Darken(int64_t x, int64_t y, double factor, bool useBitmap = true) {
    if (useBitmap && InBitmap(x, y)) {
      uint8_t* p = bitmap_->ScanLine(static_cast<int>(y)) + 3 * x;
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(std::trunc(p[k] * factor));
      return;
    }
    if (!OnCanvas(x, y)) return;
    const TColor c = canvas_->Pixel(static_cast<int>(x), static_cast<int>(y));
    if (c == clNone) return;
    auto f = [factor](int v) { return static_cast<uint8_t>(std::trunc(v * factor)); };
    canvas_->SetPixel(static_cast<int>(x), static_cast<int>(y), RGB(f(GetRValue(c)), f(GetGValue(c)), f(GetBValue(c))));
  }
  void SetGray(int64_t x, int64_t y, uint8_t v) {
    if (InBitmap(x, y)) {
      uint8_t* p = bitmap_->ScanLine(static_cast<int>(y)) + 3 * x;
      p[0] = p[1] = p[2] = v;
      return;
    }
    if (OnCanvas(x, y)) canvas_->SetPixel(static_cast<int>(x), static_cast<int>(y), RGB(v, v, v));
  }

private:
  TCanvas* canvas_;
  TBitmap* bitmap_ = nullptr;
  int64_t cw_ = -1, ch_ = -1;
};

uint8_t GradientGray(double v) { return static_cast<uint8_t>(ClampByte(static_cast<int32_t>(std::trunc(v)))); }

// The shared body of both strips, in strip coordinates: "along" runs along the
// image's side (H long), "across" away from it (W thick). put(across, along)
// maps back to the canvas.
template <typename Map>
void Strip(TStripPixels& px, int64_t W, int64_t H, int32_t kind, Map map, bool bottom, int64_t y1) {
  if (kind == 2) {
    for (int64_t h = 0; h < W; ++h) {
      // Beside the image the factor is about 0.2, at the outer edge about 0.9.
      const double q = bottom ? (static_cast<double>(h) - W) / (W / 3.0) : (static_cast<double>(W) - h) / (W / 3.0);
      const double factor = std::exp(-0.1 - q * q / 6);
      const int64_t last = bottom ? H - W + h : H - 1 - W + h + 3;  // the diagonal lower end
      for (int64_t a = W; a <= last; ++a) {
        int64_t x, y;
        map(h, a, x, y);
        px.Darken(x, y, factor, !bottom || y1 + h > 0);
      }
    }
  } else if (kind == 3) {
    int64_t start = 0;
    for (int64_t i = 0; i < H; ++i) {
      const uint8_t base = GradientGray(std::exp((static_cast<double>(H) - 3.0 * i) / H) / kE * 255);
      if (i > H - W + 1) ++start;
      for (int64_t j = start; j < W; ++j) {
        const uint8_t g = std::max(GradientGray(std::exp(static_cast<double>(j) / W) / kE * 255), base);
        int64_t x, y;
        map(j, i, x, y);
        px.SetGray(x, y, g);
      }
    }
  }
}

}  // namespace

void IEDrawShadowRight(TCanvas* canvas, TBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                       int32_t kind) {
  const int64_t W = int64_t{x2} - x1 + 1, H = int64_t{y2} - y1 + 1;
  if (W < 1 || H < 1) return;
  if (kind == 1) {
    FillClipped(canvas, x1, int64_t{y1} + W, x2, int64_t{y2} + 1);
    return;
  }
  TStripPixels px(canvas, bitmap);
  // Across = column offset from x1, along = row offset from y1.
  Strip(px, W, H, kind, [&](int64_t across, int64_t along, int64_t& x, int64_t& y) {
    x = x1 + across;
    y = y1 + along;
  }, false, y1);
}

void IEDrawShadowBottom(TCanvas* canvas, TBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                        int32_t kind) {
  const int64_t H = int64_t{y2} - y1 + 1, W = int64_t{x2} - x1 + 1;
  if (W < 1 || H < 1) return;
  if (kind == 1) {
    FillClipped(canvas, int64_t{x1} + H, y1, int64_t{x2} + 1, y2);
    return;
  }
  TStripPixels px(canvas, bitmap);
  // Across = row offset from y1 (thickness H), along = column offset from x1 (length W).
  Strip(px, H, W, kind, [&](int64_t across, int64_t along, int64_t& x, int64_t& y) {
    x = x1 + along;
    y = y1 + across;
  }, true, y1);
}

void IEDrawSoftShadow(TBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (!bitmap || bitmap->PixelFormat() != pf24bit || bitmap->Empty()) return;
  const int64_t mw = int64_t{x2} - x1 + 11, mh = int64_t{y2} - y1 + 11;
  if (mw < 1 || mh < 1 || mw > INT32_MAX || mh > INT32_MAX) return;
  TIEBitmap mask(static_cast<int32_t>(mw), static_cast<int32_t>(mh), ie8g);
  if (mask.Width() != mw || mask.Height() != mh) return;
  mask.Fill(0);
  mask.FillRect(5, 5, static_cast<int32_t>(mw - 4), static_cast<int32_t>(mh - 4), 255);
  GaussianBlur(&mask, nullptr, {}, 2.5);
  const int64_t bw = bitmap->Width(), bh = bitmap->Height();
  for (int64_t y = std::max<int64_t>(int64_t{y1} - 5, 0); y <= std::min<int64_t>(int64_t{y2} + 5, bh - 1); ++y) {
    uint8_t* row = bitmap->ScanLine(static_cast<int>(y));
    const uint8_t* m = mask.GetScanline(static_cast<int32_t>(y - y1 + 5));
    if (!row || !m) continue;
    for (int64_t x = std::max<int64_t>(int64_t{x1} - 5, 0); x <= std::min<int64_t>(int64_t{x2} + 5, bw - 1); ++x) {
      if (x >= x1 && x < x2 && y >= y1 && y < y2) continue;
      const double f = 1 - m[x - x1 + 5] / 255.0;
      uint8_t* p = row + 3 * x;
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(std::trunc(p[k] * f));
    }
  }
}

void IEShadeOutsideRect(TCanvas* canvas, int32_t areaX, int32_t areaY, int32_t areaWidth, int32_t areaHeight,
                        int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (!canvas || left >= right || top >= bottom) return;
  TIECanvas c(canvas);
  c.Brush().SetStyle(bsSolid);
  c.Brush().SetColor(clBlack);
  c.Brush().SetTransparency(150);
  // In 64 bits, limited to the far range the canvas handles.
  auto lim = [](int64_t v) { return static_cast<int32_t>(std::clamp(v, -kFar, kFar)); };
  const int64_t ax = areaX, ay = areaY, ax2 = ax + areaWidth + 1, ay2 = ay + areaHeight + 1;
  auto fill = [&](int64_t l, int64_t t, int64_t r, int64_t b) { c.FillRect(Rect(lim(l), lim(t), lim(r), lim(b))); };
  fill(ax, ay, int64_t{left} + 2, ay2);
  fill(right, ay, ax2, ay2);
  fill(int64_t{left} + 1, ay, int64_t{right} + 1, int64_t{top} + 2);
  fill(int64_t{left} + 1, int64_t{bottom} + 1, int64_t{right} + 1, ay2);
}

void IEGaussianProfile(int32_t n, double low, double high, std::vector<double>& values, double sigma) {
  values.assign(static_cast<size_t>(std::max(n, 0)), 0.0);
  if (n <= 0) return;
  double peak = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double t = 2.0 * i / n - 1;
    const double g = std::exp(-0.5 * sigma * sigma * t * t) / (sigma * std::sqrt(2 * 3.14159265358979323846));
    values[static_cast<size_t>(i)] = g;
    peak = std::max(peak, g);
  }
  for (double& v : values) v = low + (high - low) * (peak > 0 ? v / peak : 0);
}

void IEPaintPinstripeBackground(TBitmap* bitmap, int32_t width, int32_t height) {
  if (!bitmap) return;
  bitmap->SetPixelFormat(pf24bit);
  bitmap->SetSize(std::max(width, 0), std::max(height, 0));
  std::vector<double> levels;
  IEGaussianProfile(4, 130, 255, levels, 0.5);
  for (int y = 0; y < bitmap->Height(); ++y) {
    uint8_t* row = bitmap->ScanLine(y);
    std::fill(row, row + 3 * int64_t{bitmap->Width()}, static_cast<uint8_t>(std::trunc(levels[y % 4])));
  }
}

void IEPaintBrushedBackground(TBitmap* bitmap, int32_t width, int32_t height) {
  if (!bitmap) return;
  bitmap->SetPixelFormat(pf24bit);
  bitmap->SetSize(std::max(width, 0), std::max(height, 0));
  const int32_t w = bitmap->Width();
  std::vector<double> base;
  IEGaussianProfile(w, 160, 208, base, 3);
  int32_t counter = 0, shift = 0;
  for (int y = 0; y < bitmap->Height(); ++y) {
    uint8_t* row = bitmap->ScanLine(y);
    for (int32_t x = 0; x < w; ++x) {
      // The count runs on across rows; past a random limit the shift changes.
      if (++counter > Random(w + 100)) {
        counter = 0;
        shift = Random(11);
      }
      const auto v = static_cast<uint8_t>((static_cast<int32_t>(std::trunc(base[static_cast<size_t>(x)])) + shift) % 256);
      row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
    }
  }
}
