/*
 * Rotates bitmaps by any angle, counter-clockwise for positive angles, with exact multiples of 90
 * sent to lossless turns. Other angles go through three shears, through bilinear or bicubic
 * sampling, or through nearest-neighbour mapping from result pixels back to the image. The
 * in-place routines build their result in a separate bitmap and hand it over with IEAdoptImage
 * only once it is finished. RotateBitmap picks the engine from the pixel format, detaches the
 * alpha plane first, turns it with an engine that yields the same size, and attaches it again at
 * the end.
 */
#include "processing/ierotate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieconversions.h"

namespace {

constexpr double kRotatePi = 3.14159265358979323846;

// Rounds to nearest in the current floating-point mode, by default with ties going to the even
// number, so 2.5 gives 2 and 3.5 gives 4. The result sizes and offsets below depend on this tie
// rule.
int64_t Round(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// The angle reduced into (-360, 360) with its sign, so that no conversion of
// a huge angle overflows and 450 or -270 take the exact paths of 90.
double ReduceAngle(double angle) { return std::fmod(angle, 360.0); }

void RotateReport(TObject* sender, const TIEProgressEvent& ev, int64_t per) {
  if (ev) ev(sender, static_cast<int>(std::clamp<int64_t>(per, 0, 100)));
}

// The gray level of a colour with the family's gray weights.
uint8_t GrayOf(TColor c) {
  TRGB t;
  ColorToTRGB(c, t);
  return static_cast<uint8_t>(std::clamp(PackedRGBToGray((uint32_t{t.r} << 16) | (uint32_t{t.g} << 8) | t.b), 0, 255));
}

uint8_t GrayOf(TRGB t) { return GrayOf(TRGBToTColor(t)); }

// Fills a freshly allocated target with the background colour in its format.
void FillBackground(TIEBitmap* b, TColor background) { b->Fill(IEColorToPixelValue(b, background)); }

// 0 stands for packed bits, which have no whole byte per pixel; NearestRows takes it as its signal
// to copy single bits.
int RotatePixelBytes(TIEBitmap* b) { return b->PixelFormat() == ie1g ? 0 : b->BitCount() / 8; }

// A result bitmap of the image's format (palette copied) at w x h; nullptr
// when it cannot be had.
std::unique_ptr<TIEBitmap> NewResult(TIEBitmap* image, int32_t w, int32_t h, TIEPixelFormat format) {
  auto r = IENewBitmapLike(image);
  r->IsAlpha = false;
  // Rounding can bring a side down to 0, so both are raised to at least 1 before the allocation.
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (!r->Allocate(w, h, format) || r->Width() != w || r->Height() != h) return nullptr;
  // An ie8g work buffer made from an ie8p image carries the bare indices; the palette comes along
  // only when the result itself is ie8p.
  if (format == ie8p && image->PixelFormat() == ie8p) image->CopyPaletteTo(r.get());
  return r;
}

// Turns the image in place by q quarter turns (counter-clockwise positive)
// without touching its alpha plane.
bool TurnImageOnly(TIEBitmap* image, int q) {
  // Brings negative and large counts into 0..3: -1 becomes 3, since three turns one way equal one
  // turn the other way.
  q = ((q % 4) + 4) % 4;
  if (q == 0) return true;
  auto r = IENewBitmapLike(image);
  if (q == 2) RotateBitmap180(image, r.get());
  else RotateBitmapQuarter(image, r.get(), q == 1);
  // An empty result means the turn failed; the image has not been touched yet and stays as it was.
  if (r->IsEmpty()) return false;
  IEAdoptImage(image, r.get());
  return true;
}

// Quarter turns of an angle that is an exact multiple of 90 (after reduction),
// or -1 when it is none.
int ExactQuarters(double angle) {
  // Both 450 and -270 give 1, -90 gives 3, and 0 or 720 give 0. A fractional angle such as 90.5
  // gives -1, so callers must test for q >= 0 before they turn.
  const double r = ReduceAngle(angle);
  if (r != std::trunc(r)) return -1;
  const int64_t a = static_cast<int64_t>(r);
  if (a % 90 != 0) return -1;
  return static_cast<int>(((a / 90) % 4 + 4) % 4);
}

// ---------------------------------------------------------------------------
// Three shears

// blend(p, c) = (p f + c (4096 - f) + 2048) >> 12, clamped: the added half
// already rounds, so the result is not rounded a second time.
inline uint8_t RotateBlend(int p, int c, int f) {
  // With p = 200, c = 100 and f = 1024 the sum is 514048, which shifts down to 125. The shears
  // round their offset to the nearest pixel, so f runs from -2048 to 2048; a negative f weights c
  // above 1 and can push the value outside 0..255, hence the clamp.
  const int v = (p * f + c * (4096 - f) + 2048) >> 12;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

template <int C>
inline void RotateBlendPixel(uint8_t* out, const uint8_t* p, const uint8_t* c, int f) {
  for (int k = 0; k < C; ++k) out[k] = RotateBlend(p[k], c[k], f);
}

template <int C>
void FillPixels(uint8_t* row, int64_t n, const uint8_t* bg) {
  if constexpr (C == 1) {
    std::memset(row, bg[0], static_cast<size_t>(n));
  } else {
    for (int64_t i = 0; i < n; ++i) std::memcpy(row + i * C, bg, C);
  }
}

template <int C>
void ShearRotate(TIEBitmap* bitmap, bool aa, const uint8_t* bg, TObject* sender, const TIEProgressEvent& ev,
                 double angle) {
  if (!bitmap || bitmap->IsEmpty() || !std::isfinite(angle) || angle == 0) return;
  // Thousandths of a degree.
  const int64_t a = static_cast<int64_t>(std::trunc(ReduceAngle(angle) * 1000)) % 360000;
  double d = static_cast<double>(a) / 1000.0;
  int q = 0;
  // Splits the angle into quarter turns and a rest within -45..45: 100 becomes one turn and 10
  // degrees, 359 becomes four turns and -1. The small rest keeps T at or below about 0.414 and S
  // at or below about 0.707, which bounds the intermediate buffers.
  while (d > 45) {
    d -= 90;
    ++q;
  }
  while (d < -45) {
    d += 90;
    --q;
  }
  if (!TurnImageOnly(bitmap, q)) return;
  if (d == 0) return;

  const TIEPixelFormat format = bitmap->PixelFormat();
  // One-byte images are sheared as plain ie8g values; the final result is created in the image's
  // own format and so gets an ie8p palette back.
  const TIEPixelFormat bufFormat = C == 3 ? ie24RGB : ie8g;
  // Read after the quarter turns, because an odd number of them swaps width and height.
  const int64_t W = bitmap->Width(), H = bitmap->Height();
  const double theta = d * kRotatePi / 180.0;
  const double T = std::fabs(std::sin(theta / 2) / std::cos(theta / 2));
  const double S = std::fabs(std::sin(theta));
  // dy and dx are the empty margins cut from both sides while shearing. For 100 x 50 at 30 degrees
  // T is 0.268 and S is 0.5, so W1 = 114, H2a = 108, dy = 7, dx = 14, H2 = 94 and W3 = 112, close
  // to the exact bounding box of 111.6 x 93.3.
  const int64_t W1 = Round(H * T + W + 1);
  const int64_t H2a = Round(S * W1 + H + 1);
  const int64_t dy = Round((W1 - W) * S);
  const int64_t dx = Round(T * (H2a - H - dy));
  const int64_t H2 = H2a - 2 * dy;
  const int64_t W3 = Round(T * H2 + W1 + 1 - 2 * dx);
  if (W1 < 1 || H2 < 1 || W3 < 1 || W1 > INT32_MAX || H2 > INT32_MAX || W3 > INT32_MAX) return;
  const bool positive = theta > 0;
  // Percent for one unit of work, counting H rows, then W1 columns, then H2 rows, so that the
  // three passes share one 0..100 scale.
  const double P = 100.0 / static_cast<double>(H + W1 + H2);

  auto buf1 = NewResult(bitmap, static_cast<int32_t>(W1), static_cast<int32_t>(H), bufFormat);
  if (!buf1) return;

  // Shear 1, horizontal: row y moves right by (y or H - y) T; its fraction is truncated.
  {
    TIEAccessModeScope sm(bitmap, iemRead);
    TIEAccessModeScope tm(buf1.get(), iemWrite);
    for (int64_t y = 0; y < H; ++y) {
      if (ev) RotateReport(sender, ev, static_cast<int64_t>(y * P));
      const uint8_t* src = bitmap->GetScanline(static_cast<int32_t>(y));
      uint8_t* dst = buf1->GetScanline(static_cast<int32_t>(y));
      if (!src || !dst) continue;
      FillPixels<C>(dst, W1, bg);
      const double s = static_cast<double>(positive ? y : H - y) * T;
      const int64_t n = Round(s);
      // Without antialiasing the row moves by whole pixels, so one clipped copy does it.
      if (!aa) {
        const int64_t x0 = std::max<int64_t>(0, -n), x1 = std::min<int64_t>(W, W1 - n);
        if (x1 > x0) std::memcpy(dst + (n + x0) * C, src + x0 * C, static_cast<size_t>((x1 - x0) * C));
        continue;
      }
      // For s = 3.25, n is 3 and f is 1024: each output pixel takes a quarter of its left
      // neighbour and three quarters of its own source pixel.
      const int f = static_cast<int>(std::trunc((s - static_cast<double>(n)) * 4096));
      // The pixel left of the row counts as background, which softens the left edge.
      const uint8_t* prev = bg;
      for (int64_t x = 0; x < W; ++x) {
        const int64_t pos = n + x;
        const uint8_t* cur = src + x * C;
        if (pos >= 0 && pos < W1) RotateBlendPixel<C>(dst + pos * C, prev, cur, f);
        prev = cur;
      }
      // With a positive fraction the last source pixel spills into one more column, where it is
      // blended with the background.
      if (f > 0 && n + W < W1 && n + W >= 0) RotateBlendPixel<C>(dst + (n + W) * C, prev, bg, f);
    }
  }

  // Shear 2, vertical: column x moves down by (W1 - x or x) S - dy, its
  // fraction rounded. Done a target row at a time over the held rows of shear 1.
  auto buf2 = NewResult(bitmap, static_cast<int32_t>(W1), static_cast<int32_t>(H2), bufFormat);
  if (!buf2) return;
  {
    std::vector<int64_t> vcol(static_cast<size_t>(W1));
    std::vector<int> fcol(static_cast<size_t>(W1));
    for (int64_t x = 0; x < W1; ++x) {
      // Each column has its own constant shift, so both tables are computed once and reused for
      // every target row.
      const double s = static_cast<double>(positive ? W1 - x : x) * S;
      const int64_t n = Round(s);
      // Taking dy off drops the empty rows above the picture; entries can therefore be negative,
      // and the range test on y below handles that.
      vcol[static_cast<size_t>(x)] = n - dy;
      fcol[static_cast<size_t>(x)] = static_cast<int>(Round((s - static_cast<double>(n)) * 4096));
    }
    TIEAccessModeScope sm(buf1.get(), iemRead);
    TIEAccessModeScope tm(buf2.get(), iemWrite);
    TIERowHold hold(buf1.get());
    std::vector<const uint8_t*> rows(static_cast<size_t>(H));
    // A slanted target row draws on many source rows, so pointers to all of them are kept for the
    // whole pass.
    for (int64_t y = 0; y < H; ++y) rows[static_cast<size_t>(y)] = hold.Hold(static_cast<int32_t>(y));
    for (int64_t r = 0; r < H2; ++r) {
      // The W1 units of this pass are spread over its H2 rows, since it runs by rows although it
      // shifts columns.
      if (ev) RotateReport(sender, ev, static_cast<int64_t>(static_cast<double>(H + r * W1 / H2) * P));
      uint8_t* dst = buf2->GetScanline(static_cast<int32_t>(r));
      if (!dst) continue;
      for (int64_t x = 0; x < W1; ++x) {
        uint8_t* out = dst + x * C;
        const int64_t y = r - vcol[static_cast<size_t>(x)];
        if (y >= 0 && y < H) {
          const uint8_t* cur = rows[static_cast<size_t>(y)];
          if (!cur) {
            std::memcpy(out, bg, C);
            continue;
          }
          cur += x * C;
          if (!aa) {
            std::memcpy(out, cur, C);
          } else {
            // The previous written pixel: source row y - 1 when its target row exists.
            const uint8_t* prev = (y >= 1 && r >= 1 && rows[static_cast<size_t>(y - 1)])
                                      ? rows[static_cast<size_t>(y - 1)] + x * C
                                      : bg;
            RotateBlendPixel<C>(out, prev, cur, fcol[static_cast<size_t>(x)]);
          }
        } else if (aa && y == H && fcol[static_cast<size_t>(x)] > 0) {
          const uint8_t* prev = (r >= 1 && rows[static_cast<size_t>(H - 1)]) ? rows[static_cast<size_t>(H - 1)] + x * C : bg;
          RotateBlendPixel<C>(out, prev, bg, fcol[static_cast<size_t>(x)]);
        } else {
          // This buffer is not filled beforehand, so pixels outside the sheared picture have to be
          // written here.
          std::memcpy(out, bg, C);
        }
      }
    }
  }
  // The first buffer is no longer needed; dropping it now keeps it from sharing memory with the
  // final result.
  buf1.reset();

  // Shear 3, horizontal, into the result: row y moves right by (y or H2 - y) T - dx.
  auto result = NewResult(bitmap, static_cast<int32_t>(W3), static_cast<int32_t>(H2), format);
  if (!result) return;
  {
    TIEAccessModeScope sm(buf2.get(), iemRead);
    TIEAccessModeScope tm(result.get(), iemWrite);
    for (int64_t y = 0; y < H2; ++y) {
      if (ev) RotateReport(sender, ev, static_cast<int64_t>(static_cast<double>(H + W1 + y) * P));
      const uint8_t* src = buf2->GetScanline(static_cast<int32_t>(y));
      uint8_t* dst = result->GetScanline(static_cast<int32_t>(y));
      if (!src || !dst) continue;
      FillPixels<C>(dst, W3, bg);
      const double s = static_cast<double>(positive ? y : H2 - y) * T;
      const int64_t n = Round(s);
      // Taking dx off can make v negative; x0 and x1 then keep only the source columns that land
      // inside W3.
      const int64_t v = n - dx;
      if (!aa) {
        const int64_t x0 = std::max<int64_t>(0, -v), x1 = std::min<int64_t>(W1, W3 - v);
        if (x1 > x0) std::memcpy(dst + (v + x0) * C, src + x0 * C, static_cast<size_t>((x1 - x0) * C));
        continue;
      }
      // Rounded here but truncated in the first shear: a fraction of 0.3 gives 1229 here and 1228
      // there. Making the two alike would change the output bytes.
      const int f = static_cast<int>(Round((s - static_cast<double>(n)) * 4096));
      const uint8_t* prev = bg;
      const int64_t x0 = std::max<int64_t>(0, -v), x1 = std::min<int64_t>(W1, W3 - v);
      for (int64_t x = x0; x < x1; ++x) {
        const uint8_t* cur = src + x * C;
        RotateBlendPixel<C>(dst + (v + x) * C, prev, cur, f);
        prev = cur;
      }
      if (f > 0 && v + W1 < W3 && v + W1 >= 0) RotateBlendPixel<C>(dst + (v + W1) * C, prev, bg, f);
    }
  }
  buf2.reset();
  IEAdoptImage(bitmap, result.get());
}

// ---------------------------------------------------------------------------
// Bilinear and bicubic sampling

template <int C>
void InterpRotate(TIEBitmap* bitmap, const uint8_t* bg, int mode, TObject* sender, const TIEProgressEvent& ev,
                  double angle) {
  if (!bitmap || bitmap->IsEmpty() || !std::isfinite(angle)) return;
  const int q = ExactQuarters(angle);
  if (q >= 0) {
    TurnImageOnly(bitmap, q);
    return;
  }
  const int64_t W = bitmap->Width(), H = bitmap->Height();
  // The image sits in a border of 3 background pixels (padded coordinates).
  const int64_t Wp = W + 6, Hp = H + 6;
  const double theta = ReduceAngle(angle) * kRotatePi / 180.0;
  const double cs = std::cos(theta), sn = std::sin(theta);
  // For 100 x 50 at 30 degrees the padded image is 106 x 56 and turns into 118 x 100; without the
  // border, 112 x 94 remain.
  const int64_t tw = Round(std::fabs(sn) * (Hp - 1) + std::fabs(cs) * (Wp - 1));
  const int64_t th = Round(std::fabs(cs) * (Hp - 1) + std::fabs(sn) * (Wp - 1));
  // The result drops the 3-pixel border of the rotated padded image again.
  const int64_t rw = std::max<int64_t>(tw - 6, 1), rh = std::max<int64_t>(th - 6, 1);
  if (rw > INT32_MAX || rh > INT32_MAX) return;
  auto result = NewResult(bitmap, static_cast<int32_t>(rw), static_cast<int32_t>(rh), bitmap->PixelFormat());
  if (!result) return;
  // Centres lie between the first and last pixel positions, hence the minus 1: a width of 106 has
  // its centre at 52.5.
  const double cx = (Wp - 1) / 2.0, cy = (Hp - 1) / 2.0;
  const double tcx = (tw - 1) / 2.0, tcy = (th - 1) / 2.0;

  TIEAccessModeScope sm(bitmap, iemRead);
  TIEAccessModeScope tm(result.get(), iemWrite);
  TIERowHold hold(bitmap);
  std::vector<const uint8_t*> rows(static_cast<size_t>(H));
  for (int64_t y = 0; y < H; ++y) rows[static_cast<size_t>(y)] = hold.Hold(static_cast<int32_t>(y));
  // Pixel at padded coordinates (px, py): the image's pixel, else the background.
  auto at = [&](int64_t px, int64_t py) -> const uint8_t* {
    px -= 3;
    py -= 3;
    if (px < 0 || py < 0 || px >= W || py >= H) return bg;
    const uint8_t* r = rows[static_cast<size_t>(py)];
    return r ? r + px * C : bg;
  };
  // Cubic convolution weights for the samples at -1, 0, 1 and 2. They add up to 1 for each u, so
  // flat areas keep their value; at u = 0.5 they are -0.125, 0.625, 0.625 and -0.125.
  auto w_m1 = [](double u) { return -u * (1 - u) * (1 - u); };
  auto w_0 = [](double u) { return 1 - 2 * u * u + u * u * u; };
  auto w_1 = [](double u) { return u * (1 + u - u * u); };
  auto w_2 = [](double u) { return u * u * (u - 1); };

  for (int64_t j = 0; j < rh; ++j) {
    uint8_t* dst = result->GetScanline(static_cast<int32_t>(j));
    if (!dst) continue;
    // The 3 puts the row back into the uncropped result, whose centre tcy describes.
    const double oj = static_cast<double>(j + 3) - tcy;
    const double bx = cx - oj * sn, by = cy + oj * cs;
    for (int64_t i = 0; i < rw; ++i) {
      const double oi = static_cast<double>(i + 3) - tcx;
      // The inverse rotation: it finds the place in the padded image that this result pixel shows.
      // At a positive angle, moving right in the result moves down in the source, which turns the
      // picture counter-clockwise.
      const double sx = bx + oi * cs, sy = by + oi * sn;
      uint8_t* out = dst + i * C;
      const double fxl = std::floor(sx), fyl = std::floor(sy);
      // Positions far outside skip the sampling. Because the comparison is negated, a NaN would
      // end up here too, before the conversion to integers.
      if (!(fxl > -8 && fyl > -8 && fxl < Wp + 8 && fyl < Hp + 8)) {
        std::memcpy(out, bg, C);
        continue;
      }
      const int64_t x0 = static_cast<int64_t>(fxl), y0 = static_cast<int64_t>(fyl);
      const double fx = sx - fxl, fy = sy - fyl;
      if (mode == 1) {
        const int64_t ix = x0 - 3, iy = y0 - 3;
        const uint8_t *p00, *p10, *p01, *p11;
        // When all four neighbours lie in the image they are read directly; otherwise each goes
        // through at(), which supplies background for the missing ones.
        if (ix >= 0 && iy >= 0 && ix + 1 < W && iy + 1 < H && rows[static_cast<size_t>(iy)] &&
            rows[static_cast<size_t>(iy + 1)]) {
          p00 = rows[static_cast<size_t>(iy)] + ix * C;
          p10 = p00 + C;
          p01 = rows[static_cast<size_t>(iy + 1)] + ix * C;
          p11 = p01 + C;
        } else {
          p00 = at(x0, y0);
          p10 = at(x0 + 1, y0);
          p01 = at(x0, y0 + 1);
          p11 = at(x0 + 1, y0 + 1);
        }
        for (int k = 0; k < C; ++k) {
          const double top = (p10[k] - p00[k]) * fx + p00[k];
          const double bottom = (p11[k] - p01[k]) * fx + p01[k];
          // The cast drops the fraction, so 100.9 becomes 100.
          out[k] = static_cast<uint8_t>(std::clamp(static_cast<int>(top + (bottom - top) * fy), 0, 255));
        }
      } else if (mode == 2) {
        const double wx[4] = {w_m1(fx), w_0(fx), w_1(fx), w_2(fx)};
        const double wy[4] = {w_m1(fy), w_0(fy), w_1(fy), w_2(fy)};
        double sum[C] = {};
        // The 4 x 4 window starts one pixel before x0 and y0, and the border takes another 3,
        // hence the 4.
        const int64_t ix = x0 - 4, iy = y0 - 4;
        const bool inside = ix >= 0 && iy >= 0 && ix + 3 < W && iy + 3 < H;
        for (int m = 0; m < 4; ++m) {
          double rowSum[C] = {};
          // For a row that could not be held, r is null too, and at() then yields background for
          // its four samples.
          const uint8_t* r = inside ? rows[static_cast<size_t>(iy + m)] : nullptr;
          for (int n = 0; n < 4; ++n) {
            const uint8_t* p = r ? r + (ix + n) * C : at(x0 - 1 + n, y0 - 1 + m);
            for (int k = 0; k < C; ++k) rowSum[k] += wx[n] * p[k];
          }
          for (int k = 0; k < C; ++k) sum[k] += wy[m] * rowSum[k];
        }
        // Undershoot beside an edge clamps to 0 (it is no bright speck).
        for (int k = 0; k < C; ++k)
          out[k] = static_cast<uint8_t>(std::clamp(static_cast<int64_t>(std::trunc(sum[k])), int64_t{0}, int64_t{255}));
      }
    }
    if (ev) RotateReport(sender, ev, j * 100 / rh);
  }
  // The held rows belong to the image whose pixels are about to be replaced, so they are let go
  // first and must not be used after this.
  hold.Release();
  IEAdoptImage(bitmap, result.get());
}

// ---------------------------------------------------------------------------
// Nearest neighbour, any format

template <int B>
void NearestRows(TIEBitmap* target, const std::vector<const uint8_t*>& rows, const std::vector<int64_t>& bx,
                 const std::vector<int64_t>& by, double cs, double sn, double tcy, int64_t W, int64_t H,
                 TObject* sender, const TIEProgressEvent& ev) {
  // B is the number of bytes per pixel, 0 meaning packed bits. The caller must already have filled
  // the target with the background, since pixels without a source are skipped.
  const int64_t tw = target->Width(), th = target->Height();
  for (int64_t j = 0; j < th; ++j) {
    uint8_t* dst = target->GetScanline(static_cast<int32_t>(j));
    if (dst) {
      // Column and row parts are rounded separately, which leaves one integer addition per
      // coordinate in the inner loop. The outcome can differ by one from rounding the sum: 2.4 and
      // 0.4 give 2, while 2.8 would give 3.
      const int64_t rs = Round((j - tcy) * sn), rc = Round((j - tcy) * cs);
      for (int64_t i = 0; i < tw; ++i) {
        const int64_t sx = bx[static_cast<size_t>(i)] - rs, sy = by[static_cast<size_t>(i)] + rc;
        if (sx < 0 || sy < 0 || sx >= W || sy >= H) continue;
        const uint8_t* r = rows[static_cast<size_t>(sy)];
        if (!r) continue;
        if constexpr (B == 0) SetBit(dst, i, GetBit(r, sx));
        else std::memcpy(dst + i * B, r + sx * B, B);
      }
    }
    if (ev) RotateReport(sender, ev, (j + 1) * 100 / th);
  }
}

// ---------------------------------------------------------------------------
// Nearest 1-bit and 8-bit planes (four-decimal trigonometry)

void PlaneNearest(TIEBitmap* bitmap, uint8_t background, double angle, TObject* sender,
                  const TIEProgressEvent& ev) {
  // Callers pass only ie1g, ie8g or ie8p, so whatever is not 1-bit is handled as one byte per
  // pixel.
  const bool oneBit = bitmap->PixelFormat() == ie1g;
  const int q = ExactQuarters(angle);
  if (q >= 0) {
    TurnImageOnly(bitmap, q);
    return;
  }
  const int64_t W = bitmap->Width(), H = bitmap->Height();
  const double theta = -ReduceAngle(angle) / 57.295779513082320877;
  // Sine and cosine are cut to four decimals, so cos 30 is 0.8660; size and sampling both use the
  // cut values and stay consistent.
  const double c = std::trunc(std::cos(theta) * 10000) / 10000;
  const double s = std::trunc(std::sin(theta) * 10000) / 10000;
  // The size is truncated, not rounded: 100 x 50 at 45 degrees gives 70.71 + 35.355, hence 106 for
  // both sides. A 1 x 1 image at 0.001 degrees comes to 0.9999, thus 0, and is left alone.
  const int64_t tw = static_cast<int64_t>(std::trunc(std::fabs(W * c) + std::fabs(H * s)));
  const int64_t th = static_cast<int64_t>(std::trunc(std::fabs(W * s) + std::fabs(H * c)));
  if (tw < 1 || th < 1 || tw > INT32_MAX || th > INT32_MAX) return;
  auto target = std::make_unique<TIEBitmap>();
  target->SetLocation(ieMemory);
  const TIEPixelFormat format = bitmap->PixelFormat();
  if (!target->Allocate(static_cast<int32_t>(tw), static_cast<int32_t>(th), format)) return;
  if (format == ie8p) bitmap->CopyPaletteTo(target.get());
  std::vector<int64_t> px(static_cast<size_t>(tw)), py(static_cast<size_t>(tw));
  for (int64_t k = 0; k < tw; ++k) {
    const double o = static_cast<double>(k) - (static_cast<double>(tw) / 2 - 0.5);
    // The column's share of the source position, truncated toward zero: for a width of 106 at 45
    // degrees, column 0 lies at -52.5, which gives -37.
    px[static_cast<size_t>(k)] = static_cast<int64_t>(std::trunc(c * o));
    py[static_cast<size_t>(k)] = static_cast<int64_t>(std::trunc(-s * o));
  }
  TIEAccessModeScope sm(bitmap, iemRead);
  TIERowHold hold(bitmap);
  std::vector<const uint8_t*> rows(static_cast<size_t>(H));
  for (int64_t y = 0; y < H; ++y) rows[static_cast<size_t>(y)] = hold.Hold(static_cast<int32_t>(y));
  for (int64_t r = 0; r < th; ++r) {
    uint8_t* dst = target->GetScanline(static_cast<int32_t>(r));
    const double t = static_cast<double>(r) - (static_cast<double>(th) / 2 - 0.5);
    // Theta was negated, so adding s * t here matches the subtraction of the sine term in the
    // other engines.
    const int64_t u = static_cast<int64_t>(std::trunc((static_cast<double>(W) / 2 - 0.5) + s * t));
    const int64_t v = static_cast<int64_t>(std::trunc((static_cast<double>(H) / 2 - 0.5) + c * t));
    for (int64_t k = 0; k < tw; ++k) {
      const int64_t sx = u + px[static_cast<size_t>(k)], sy = v + py[static_cast<size_t>(k)];
      // A null row covers both a position outside the image and a row that could not be held.
      // Every pixel of the row is written below, so the target needs no fill beforehand.
      const uint8_t* row = (sx >= 0 && sy >= 0 && sx < W && sy < H) ? rows[static_cast<size_t>(sy)] : nullptr;
      if (oneBit) SetBit(dst, k, row ? GetBit(row, sx) : background != 0);
      else dst[k] = row ? row[sx] : background;
    }
    if (oneBit && ev) RotateReport(sender, ev, r * 100 / th);
  }
  hold.Release();
  IEAdoptImage(bitmap, target.get());
}

// The engine RotateBitmap uses for the image's format, for the plane too.
enum class TEngine { Shear24, Shear8, OneBit, Nearest };

// ie8p falls to Nearest, which copies indices whole; a blend of two palette indices would name an
// unrelated entry.
TEngine EngineFor(TIEPixelFormat f) {
  switch (f) {
    case ie24RGB: return TEngine::Shear24;
    case ie8g: return TEngine::Shear8;
    case ie1g: return TEngine::OneBit;
    default: return TEngine::Nearest;
  }
}

}  // namespace

bool IsMultipleOf90(double angle) {
  if (!std::isfinite(angle) || angle != std::trunc(angle)) return false;
  return std::fmod(angle, 90.0) == 0;
}

void RotateBitmap8(TIEBitmap* bitmap, bool antialias, uint8_t background, TObject* sender,
                   const TIEProgressEvent& onProgress, double angle) {
  if (!bitmap || (bitmap->PixelFormat() != ie8g && bitmap->PixelFormat() != ie8p)) return;
  // The background is a by-value parameter, so its address serves as the one-byte colour for the
  // length of the call.
  ShearRotate<1>(bitmap, antialias, &background, sender, onProgress, angle);
}

void RotateBitmap(TIEBitmap* bitmap, bool antialias, TObject* sender, const TIEProgressEvent& onProgress,
                  TRGB background, double angle) {
  if (!bitmap || bitmap->IsEmpty() || !std::isfinite(angle) || angle == 0) return;
  // The engines round sizes differently: 100 x 50 at 30 degrees becomes 112 x 94 by shears, 112 x
  // 93 by RotateBitmapNearest and 111 x 93 by PlaneNearest. Image and plane must therefore go
  // through matching calculations.
  const TEngine engine = EngineFor(bitmap->PixelFormat());
  // The plane goes out of the way while the image is rebuilt, then turns with
  // the same engine so both keep one size.
  std::unique_ptr<TIEBitmap> plane = bitmap->ReplaceAlphaChannel(nullptr);
  // Pixels are stored as B, G, R, so the colour is laid out in that order for direct copying.
  const uint8_t bg[3] = {background.b, background.g, background.r};
  switch (engine) {
    case TEngine::Shear24:
      ShearRotate<3>(bitmap, antialias, bg, sender, onProgress, angle);
      // The plane's new corners get alpha 0, and it receives no progress callback, so the caller
      // does not see the percentage run twice.
      if (plane) RotateBitmap8(plane.get(), antialias, 0, nullptr, {}, angle);
      break;
    case TEngine::Shear8:
      RotateBitmap8(bitmap, antialias, GrayOf(background), sender, onProgress, angle);
      if (plane) RotateBitmap8(plane.get(), antialias, 0, nullptr, {}, angle);
      break;
    case TEngine::OneBit:
      // The corners turn white only when all three components are non-zero: 255, 255, 0 still
      // gives black.
      RotateBitmap1Bit(bitmap, background.r != 0 && background.g != 0 && background.b != 0, angle, sender,
                       onProgress);
      if (plane) RotateBitmap8Nearest(plane.get(), 0, angle);
      break;
    case TEngine::Nearest:
      RotateBitmapNoAntialias(bitmap, TRGBToTColor(background), sender, onProgress, angle);
      if (plane) RotateBitmapNoAntialias(plane.get(), 0, nullptr, {}, angle);
      break;
  }
  if (plane) {
    // The corners opened by the rotation hold alpha 0, so the flag is cleared before the plane
    // returns to the bitmap, which takes over ownership.
    plane->Full = false;
    bitmap->ReplaceAlphaChannel(std::move(plane));
  }
}

void RotateBitmapInterp24(TIEBitmap* bitmap, TRGB background, int mode, TObject* sender,
                          const TIEProgressEvent& onProgress, double angle) {
  if (!bitmap || bitmap->PixelFormat() != ie24RGB) return;
  const uint8_t bg[3] = {background.b, background.g, background.r};
  InterpRotate<3>(bitmap, bg, mode, sender, onProgress, angle);
}

void RotateBitmapInterp8(TIEBitmap* bitmap, uint8_t background, int mode, double angle) {
  if (!bitmap || (bitmap->PixelFormat() != ie8g && bitmap->PixelFormat() != ie8p)) return;
  InterpRotate<1>(bitmap, &background, mode, nullptr, {}, angle);
}

void RotateBitmapNearest(TIEBitmap* source, TIEBitmap* target, TColor background, TObject* sender,
                         const TIEProgressEvent& onProgress, double angle) {
  if (!source || !target || source == target || source->IsEmpty() || !std::isfinite(angle)) return;
  const int q = ExactQuarters(angle);
  // A zero turn still has to fill the target, so the source is copied instead of returning early.
  if (q == 0) {
    target->AssignImage(source);
    return;
  }
  if (q == 2) {
    RotateBitmap180(source, target);
    return;
  }
  // Only 1 and 3 are left here; -1 marks a free angle and goes on to the sampling below.
  if (q > 0) {
    RotateBitmapQuarter(source, target, q == 1);
    return;
  }
  const int64_t W = source->Width(), H = source->Height();
  const double theta = ReduceAngle(angle) * kRotatePi / 180.0;
  const double cs = std::cos(theta), sn = std::sin(theta);
  const int64_t tw = Round(std::fabs(cs) * W + std::fabs(sn) * H);
  const int64_t th = Round(std::fabs(sn) * W + std::fabs(cs) * H);
  if (tw < 1 || th < 1 || tw > INT32_MAX || th > INT32_MAX) return;
  const TIEPixelFormat format = source->PixelFormat();
  target->NeedsRealloc = true;
  if (!target->Allocate(static_cast<int32_t>(tw), static_cast<int32_t>(th), format)) return;
  if (format == ie8p) source->CopyPaletteTo(target);
  // NearestRows leaves pixels that fall outside the source alone, so the corners get their colour
  // here.
  FillBackground(target, background);
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  const double tcx = (tw - 1) / 2.0, tcy = (th - 1) / 2.0;
  std::vector<int64_t> bx(static_cast<size_t>(tw)), by(static_cast<size_t>(tw));
  for (int64_t i = 0; i < tw; ++i) {
    // Each column's part of the source position is computed once, centre included; NearestRows
    // adds only the row's part.
    bx[static_cast<size_t>(i)] = Round((i - tcx) * cs + cx);
    by[static_cast<size_t>(i)] = Round((i - tcx) * sn + cy);
  }
  TIEAccessModeScope sm(source, iemRead);
  // SetBit changes one bit of a byte and skipped pixels keep their fill, so earlier contents of
  // the rows matter as well.
  TIEAccessModeScope tm(target, iemReadWrite);
  TIERowHold hold(source);
  std::vector<const uint8_t*> rows(static_cast<size_t>(H));
  for (int64_t y = 0; y < H; ++y) rows[static_cast<size_t>(y)] = hold.Hold(static_cast<int32_t>(y));
  // The pixel size becomes a template argument, so the inner loop copies a fixed number of bytes
  // without testing the format for each pixel.
  switch (RotatePixelBytes(source)) {
    case 0: NearestRows<0>(target, rows, bx, by, cs, sn, tcy, W, H, sender, onProgress); break;
    case 1: NearestRows<1>(target, rows, bx, by, cs, sn, tcy, W, H, sender, onProgress); break;
    case 2: NearestRows<2>(target, rows, bx, by, cs, sn, tcy, W, H, sender, onProgress); break;
    case 3: NearestRows<3>(target, rows, bx, by, cs, sn, tcy, W, H, sender, onProgress); break;
    case 4: NearestRows<4>(target, rows, bx, by, cs, sn, tcy, W, H, sender, onProgress); break;
    case 6: NearestRows<6>(target, rows, bx, by, cs, sn, tcy, W, H, sender, onProgress); break;
    default: break;
  }
}

void RotateBitmapNoAntialias(TIEBitmap* bitmap, TColor background, TObject* sender,
                             const TIEProgressEvent& onProgress, double angle) {
  if (!bitmap || bitmap->IsEmpty() || !std::isfinite(angle) || ExactQuarters(angle) == 0) return;
  // A quarter or half turn keeps the size class and format: its result can
  // take the image's place without a copy back.
  const int q = ExactQuarters(angle);
  auto target = q > 0 ? IENewTurnTarget(bitmap) : IENewBitmapLike(bitmap);
  target->IsAlpha = false;
  RotateBitmapNearest(bitmap, target.get(), background, sender, onProgress, angle);
  // The target stays empty when RotateBitmapNearest gave up before allocating it; the image then
  // keeps its old contents.
  if (!target->IsEmpty()) IEAdoptImage(bitmap, target.get());
}

void RotateBitmap1Bit(TIEBitmap* bitmap, bool background, double angle, TObject* sender,
                      const TIEProgressEvent& onProgress) {
  if (!bitmap || bitmap->IsEmpty() || bitmap->PixelFormat() != ie1g || !std::isfinite(angle)) return;
  PlaneNearest(bitmap, background ? 1 : 0, angle, sender, onProgress);
}

void RotateBitmap8Nearest(TIEBitmap* bitmap, uint8_t background, double angle) {
  if (!bitmap || bitmap->IsEmpty() || !std::isfinite(angle)) return;
  if (bitmap->PixelFormat() != ie8g && bitmap->PixelFormat() != ie8p) return;
  // The 8-bit form reports no progress; PlaneNearest calls back only for 1-bit images.
  PlaneNearest(bitmap, background, angle, nullptr, {});
}
