/*
 * Draws a scaled rectangle of one bitmap into an ie24RGB bitmap, with opacity, an alpha plane,
 * level adjustments and blend operations 0 to 42. The three shorter entry points all end in
 * RenderToTIEBitmapEx, which first clips the rectangles. It then either has a filtered copy made
 * and calls itself to draw that, or walks the destination rows through tables of row addresses and
 * source positions. Plain 24-bit rows are copied, unadjusted 24- and 32-bit rows are mixed by a
 * vector routine, and other pixels go through PixelValue, which uses IEBlendPixel.
 * IEInitBlendTables must run before operation 29 is used.
 */
#include "core/ierender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/iecmyk.h"
#include "core/iecolorops.h"
#include "core/iehelpers.h"
#include "core/ieprogress.h"
#include "platform/graphics/bitmap.h"

// RenderToTIEBitmapEx takes a copy of these routines for a filtered draw. When the ones it needs
// are not set, the draw goes on with nearest pixels instead of failing.
TIERenderResamplers IERenderResamplers;

namespace {

// Filled by IEInitBlendTables and read by operation 29 alone. Until then it holds zeros, and that
// operation yields black.
int32_t g_cosine[256];

inline uint8_t B(int32_t v) { return static_cast<uint8_t>(v); }  // byte arithmetic: keep the low 8 bits
inline int32_t Clamp(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Overlay-style helper of operations 14 and 15.
inline int32_t M(int32_t x, int32_t y) { return (((255 - x) * (255 - y)) >> 7) ^ 255; }

// One channel of operations 0 to 30, with S the source and D the destination level, both 0..255.
// Formulas that can leave the byte range are limited before B, because B wraps: 256 would become
// 0. An operation not listed copies S.
uint8_t Channel(int32_t S, int32_t D, TIEBlendOperation op) {
  switch (op) {
    case 1: return B(Clamp(D + S));
    case 2: return B(std::abs(D - S));
    // The divisor is held at 1 or more, so a source level of 0 returns D unchanged.
    case 3: return B(D / std::clamp(S, 1, 255));
    case 4: return B((S * D) >> 8);
    case 5: return B(D | S);
    case 6: return B(D & S);
    case 7: return B(D ^ S);
    case 8: return B(std::max(D, S));
    case 9: return B(std::min(D, S));
    case 10: return B((D + S) >> 1);
    case 11: return B(static_cast<int32_t>(255 - (255 - D) * (255 - S) / 255.0));
    case 12: return B(255 - std::abs(255 - S - D));
    case 13: return B(D + S - S * D / 128);
    // The test on D picks the half: dark levels multiply, light ones go through M. With D = 192
    // and S = 64, M gives (63 * 191) >> 7 = 94, and 94 ^ 255 = 161. Operation 15 tests S instead.
    case 14: return B(D >= 128 ? M(D, S) : (S * D) >> 7);
    case 15: return B(S >= 128 ? M(D, S) : (S * D) >> 7);
    case 16: {
      // Worked on 0..1 reals and cut, not rounded, when scaled back to 255.
      const double s = S / 255.0, d = D / 255.0;
      const double v = s >= 0.5 ? std::sqrt(d) * (2 * s - 1) + 2 * d * (1 - s) : d * d * (1 - 2 * s) + 2 * s * d;
      return B(static_cast<int32_t>(v * 255));
    }
    case 17: {
      const int32_t c = 255 - (255 - D) * (255 - S) / 256 - S * D / 256;
      return B(S * D / 256 + ((D * c) >> 8));
    }
    // The level that would make the divisor zero is answered first, here and in the cases that
    // follow. With D = 100 and S = 128 the result is 25600 / 127 = 201.
    case 18: return S == 255 ? 255 : B(std::min(255, D * 256 / (255 - S)));
    case 19: return S == 0 ? 0 : B(std::max(0, 255 - ((255 - D) << 8) / S));
    case 20: return D == 255 ? 255 : B(std::min(255, S * 256 / (255 - D)));
    case 21: return D == 0 ? 0 : B(std::max(0, 255 - ((255 - S) << 8) / D));
    case 22:
      // S + D below 256 with S = 255 means D = 0, the one case where the divisor would be zero. In
      // the other branch the sum is at least 256, so neither level can be 0 and the division by D
      // holds.
      if (S + D < 256) return S == 255 ? 255 : B(std::min(255, D * 128 / (255 - S)));
      return B(std::max(0, 255 - ((255 - S) << 7) / D));
    case 23:
      if (S + D < 256) return D == 255 ? 255 : B(std::min(255, S * 128 / (255 - D)));
      return B(std::max(0, 255 - ((255 - D) << 7) / S));
    case 24: return S == 255 ? 255 : B(std::min(255, D * D / (255 - S)));
    case 25: return D == 255 ? 255 : B(std::min(255, S * S / (255 - D)));
    case 26: return S == 0 ? 0 : B(std::max(0, 255 - (255 - D) * (255 - D) / S));
    case 27: return D == 0 ? 0 : B(std::max(0, 255 - (255 - S) * (255 - S) / D));
    case 28: return B(Clamp(D + S - 256));
    // Table entries reach 128, so two full levels add up to 256; the limit keeps that from
    // wrapping to 0.
    case 29: return B(std::min(255, g_cosine[S] + g_cosine[D]));
    case 30: return B(Clamp(D + 2 * S - 256));
    default: return B(S);  // 0: copy
  }
}

// Pixels are stored blue, green, red; FromRGB writes the same order back.
TRGB ToRGB(const uint8_t* p) {
  TRGB c;
  c.b = p[0];
  c.g = p[1];
  c.r = p[2];
  return c;
}

void FromRGB(const TRGB& c, uint8_t* p) {
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
}

}  // namespace

void IEInitBlendTables() {
  // Half a cosine wave, rising from 0 at level 0 to 128 at level 255.
  for (int i = 0; i < 256; ++i)
    g_cosine[i] = static_cast<int32_t>(std::nearbyint(64 - 64 * std::cos(i * 3.14159265358979323846 / 255)));
}

// Blends the three bytes of S into D in place. destRow matters only to operations 41 and 42, which
// choose by row parity. Operations above 42 leave D as it is.
void IEBlendPixel(const uint8_t* S, uint8_t* D, TIEBlendOperation op, int32_t destRow) {
  if (op <= 30) {
    for (int i = 0; i < 3; ++i) D[i] = Channel(S[i], D[i], op);
    return;
  }
  switch (op) {
    case 31: D[2] = S[2]; break;
    case 32: D[1] = S[1]; break;
    case 33: D[0] = S[0]; break;
    case 34:
    case 35:
    case 36:
    case 37: {
      // Both pixels are taken apart before D is written. Operation 34 takes the hue of S, 35 its
      // saturation and 36 both, and the remaining parts come from D.
      double hs, ss, ls, hd, sd, ld;
      RGBToHSL(hs, ss, ls, ToRGB(S));
      RGBToHSL(hd, sd, ld, ToRGB(D));
      TRGB out;
      if (op == 34) HSLToRGB(out, hs, sd, ld);
      else if (op == 35) HSLToRGB(out, hd, ss, ld);
      else if (op == 36) HSLToRGB(out, hs, ss, ld);
      else HSLToRGB(out, hs, sd, ls);
      FromRGB(out, D);
      break;
    }
    case 38: {
      // Both grays are computed before the first write, since D is input and output at once. The
      // destination's gray goes to red, the source's to green and blue.
      const uint8_t gd = B(TRGBToGray(ToRGB(D))), gs = B(TRGBToGray(ToRGB(S)));
      D[2] = gd;
      D[1] = D[0] = gs;
      break;
    }
    case 39:
      D[1] = S[1];
      D[0] = S[0];
      break;
    case 40: {
      // All six levels are saved first because D is overwritten below. Red comes mainly from D,
      // green and blue mainly from S. The weights of each result add up to about 1, so a gray
      // level shared by both pixels keeps its value. Negative weights and the 1.2264 can push a
      // result out of range, hence the clamp.
      const double dR = D[2], dG = D[1], dB = D[0], sR = S[2], sG = S[1], sB = S[0];
      const double r = 0.4561 * dR + 0.500484 * dG + 0.176381 * dB - 0.0434706 * sR - 0.0879388 * sG - 0.00155529 * sB;
      const double g =
          -0.0400822 * dR - 0.0378246 * dG - 0.0157589 * dB + 0.378476 * sR + 0.73364 * sG - 0.0184503 * sB;
      const double b =
          -0.0152161 * dR - 0.0205971 * dG - 0.00546856 * dB - 0.0721527 * sR - 0.112961 * sG + 1.2264 * sB;
      D[2] = B(Clamp(static_cast<int32_t>(std::nearbyint(r))));
      D[1] = B(Clamp(static_cast<int32_t>(std::nearbyint(g))));
      D[0] = B(Clamp(static_cast<int32_t>(std::nearbyint(b))));
      break;
    }
    case 41:
      // destRow is the row in the destination bitmap, not in the drawn rectangle, so the line
      // pattern stays in place when the image is drawn at another y.
      if (destRow % 2 == 0) std::memcpy(D, S, 3);
      break;
    case 42:
      if (destRow % 2 != 0) std::memcpy(D, S, 3);
      break;
    default: break;
  }
}

namespace {

// What one draw needs of the source, fixed for the call.
struct TRenderSource {
  TIEBitmap* Bitmap;
  TIEPixelFormat Format;
  TIEBitmap* Alpha = nullptr;  // when alpha is in use
  bool Ranged = false;         // a value range stretches levels
  double RangeMin = 0, RangeMax = 0;
  // The range ends as whole numbers, for limiting integer levels in Stretch; StretchReal uses the
  // real ends.
  int32_t Lo = 0, Hi = 0;
  bool Adjusted = false;  // 24/32/48-bit: adjustments or a blend operation
  // Contrast factor around the middle level: 1 leaves levels alone, 0 makes them all mid-level.
  double K = 1;
  int32_t Offsets[3] = {0, 0, 0};  // red, green, blue
  TIEBlendOperation Operation = 0;
};

// Maps a whole-number level from the value range to 0..255. Call it only when Ranged is set, which
// ensures that RangeMax is above RangeMin and the divisor is positive. With a range of 1000..3000,
// level 2000 gives 0.5 * 255 = 127.5, cut to 127.
inline uint8_t Stretch(const TRenderSource& s, int32_t v) {
  const int32_t c = std::clamp(v, s.Lo, s.Hi);
  return B(Clamp(static_cast<int32_t>((c - s.Lo) / (s.RangeMax - s.RangeMin) * 255)));
}

inline uint8_t StretchReal(const TRenderSource& s, double v) {
  // NaN has no place in the range, and converting it to an integer is undefined, so it is drawn
  // black.
  if (std::isnan(v)) return 0;
  const double c = std::clamp(v, s.RangeMin, s.RangeMax);
  const double r = (c - s.RangeMin) / (s.RangeMax - s.RangeMin) * 255;
  return B(Clamp(static_cast<int32_t>(r)));
}

// The adjusted 8-bit channel of a 24- or 32-bit source (offset index i: 0 red, 1 green, 2 blue).
inline uint8_t Adjust8(const TRenderSource& s, int32_t c, int i) {
  // Contrast in 16.16 fixed point, turning around 128; the offset is added before the contrast and
  // so is scaled by it. With K = 1.5 and no offset, level 200 becomes 72 * 1.5 + 128 = 236 and
  // level 100 becomes -28 * 1.5 + 128 = 86. The value range is applied last, to the adjusted
  // level.
  const int64_t k16 = static_cast<int64_t>(s.K * 65536);
  int32_t v = Clamp(static_cast<int32_t>(k16 * (c + s.Offsets[i] - 128) / 65536 + 128));
  if (s.Ranged) v = Stretch(s, v);
  return B(v);
}

// The value the plain renderer writes for the source pixel at column sx of row
// src, in blue, green, red order; false when nothing is drawn (no palette).
// For adjusted 24/32/48-bit sources the result is blended with D by the
// operation (into out, D unchanged).
inline bool PixelValue(const TRenderSource& s, const uint8_t* src, int32_t sx, const uint8_t* D, int32_t destRow,
                       uint8_t* out) {
  switch (s.Format) {
    case ie1g: {
      // The leftmost pixel is the highest bit of its byte, and a set bit is white. Column 10 is
      // byte 1, mask 0x80 >> 2 = 0x20.
      const uint8_t v = (src[sx >> 3] & (0x80 >> (sx & 7))) ? 255 : 0;
      out[0] = out[1] = out[2] = v;
      return true;
    }
    case ie8p: {
      if (s.Bitmap->GetPaletteLen() <= 0) return false;
      FromRGB(s.Bitmap->GetPaletteColor(src[sx]), out);
      return true;
    }
    case ie8g: {
      const uint8_t v = s.Ranged ? Stretch(s, src[sx]) : src[sx];
      out[0] = out[1] = out[2] = v;
      return true;
    }
    case ie16g: {
      uint16_t w;
      std::memcpy(&w, src + 2 * int64_t{sx}, 2);
      // A value range sees all 16 bits; without one the high byte is shown, so 0x1234 is drawn as
      // 0x12.
      const uint8_t v = s.Ranged ? Stretch(s, w) : B(w >> 8);
      out[0] = out[1] = out[2] = v;
      return true;
    }
    case ie32f: {
      float f;
      std::memcpy(&f, src + 4 * int64_t{sx}, 4);
      uint8_t v;
      if (s.Ranged) {
        v = StretchReal(s, f);
      } else {
        // Without a range, 0 is black and 1 is white. The limits are tested before the conversion,
        // because a real outside the int32_t range must not be cast.
        const double d = static_cast<double>(f) * 255;
        v = std::isnan(d) ? 0 : B(d >= 255 ? 255 : d <= 0 ? 0 : static_cast<int32_t>(d));
      }
      out[0] = out[1] = out[2] = v;
      return true;
    }
    case ieCMYK: {
      TCMYK c;
      std::memcpy(&c, src + 4 * int64_t{sx}, 4);
      TRGB rgb;
      CMYKToRGB(c, rgb);
      FromRGB(rgb, out);
      return true;
    }
    case ieCIELab: {
      const uint8_t* p = src + 3 * int64_t{sx};
      TRGB rgb;
      IECIELabToRGB(rgb, uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16));
      FromRGB(rgb, out);
      return true;
    }
    case ie24RGB:
    case ie32RGB: {
      const uint8_t* p = src + (s.Format == ie24RGB ? 3 : 4) * int64_t{sx};
      if (!s.Adjusted) {
        std::memcpy(out, p, 3);
        return true;
      }
      // The bytes run blue, green, red while Offsets runs red, green, blue, hence the indexes 2,
      // 1, 0.
      const uint8_t a[3] = {Adjust8(s, p[0], 2), Adjust8(s, p[1], 1), Adjust8(s, p[2], 0)};
      // The operation works on a copy of D, so the caller can still mix the result with the
      // untouched destination by opacity and alpha.
      std::memcpy(out, D, 3);
      IEBlendPixel(a, out, s.Operation, destRow);
      return true;
    }
    case ieRGB48: {
      uint16_t w[3];  // red, green, blue
      std::memcpy(w, src + 6 * int64_t{sx}, 6);
      if (!s.Adjusted) {
        out[0] = B(w[2] >> 8);
        out[1] = B(w[1] >> 8);
        out[2] = B(w[0] >> 8);
        return true;
      }
      uint8_t a[3];
      for (int i = 0; i < 3; ++i) {
        // The same adjustment in 16-bit levels, turning around 32768; the cut to 8 bits comes last
        // so that contrast works on the full precision. Samples are stored red first, and index 2
        // - i turns them into blue-first order.
        const double v = (w[i] + s.Offsets[i] - 32768.0) * s.K + 32768.0;
        a[2 - i] = B(Clamp(static_cast<int32_t>(v) >> 8));
      }
      std::memcpy(out, D, 3);
      IEBlendPixel(a, out, s.Operation, destRow);
      return true;
    }
    default: return false;
  }
}

// Mixes n 24-bit pixels of v into dst: per pixel the weight w is
// min(opacity, alpha[k]) (opacity alone without an alpha row), 255 counting as
// 256 so that an opaque pixel is copied exactly, and every byte becomes
// (dst * (256 - w) + v * w) >> 8, that is dst + floor(w * (v - dst) / 256),
// which never leaves 16 bits.
inline uint16_t RenderMixWeight(int32_t a) { return static_cast<uint16_t>(a + ((a + 1) >> 8)); }

// The reference for the vector versions, which also use it for their last pixels. With opacity
// 128, a destination of 100 and a value of 200 give (100 * 128 + 200 * 128) >> 8 = 150.
void RenderMixScalar(uint8_t* dst, const uint8_t* v, const uint8_t* alpha, int32_t opacity, int64_t n) {
  const uint16_t constant = RenderMixWeight(opacity);
  for (int64_t k = 0; k < n; ++k) {
    const uint32_t w = alpha ? RenderMixWeight(std::min<int32_t>(opacity, alpha[k])) : constant;
    uint8_t* d = dst + 3 * k;
    const uint8_t* s = v + 3 * k;
    for (int i = 0; i < 3; ++i) d[i] = static_cast<uint8_t>((d[i] * (256 - w) + s[i] * w) >> 8);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Byte shuffles spreading the weights of 16 pixels over their 48 bytes, 16 bytes at a time.
#define IE_RENDER_SPREAD                                                                  \
  const __m128i spread[3] = {_mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5), \
                             _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10), \
                             _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15)}

// Mixes 16 pixels (48 bytes) per round in six groups of 8 bytes, with the scalar arithmetic in
// 16-bit lanes. The target attribute lets the compiler use SSSE3 in this function only, so it may
// be called only after the processor check in RenderMixFor.
__attribute__((target("ssse3"))) void RenderMixSsse3(uint8_t* dst, const uint8_t* v, const uint8_t* alpha,
                                                      int32_t opacity, int64_t n) {
  IE_RENDER_SPREAD;
  const __m128i zero = _mm_setzero_si128(), k256 = _mm_set1_epi16(256), one = _mm_set1_epi16(1);
  // The cast to char keeps the bit pattern: 255 is stored as 0xFF, and the unsigned minimum below
  // reads it as 255 again.
  const __m128i op = _mm_set1_epi8(static_cast<char>(opacity));
  auto mix8 = [&](uint8_t* d, const uint8_t* s, __m128i w) {
    // RenderMixWeight for eight lanes: 255 becomes 256, and smaller weights stay as they are.
    w = _mm_add_epi16(w, _mm_srli_epi16(_mm_add_epi16(w, one), 8));
    const __m128i dd = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), zero);
    const __m128i ss = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), zero);
    // The sum can reach 255 * 256 = 65280, which sets the top bit of the lane, so the shift has to
    // be the logical one.
    const __m128i r = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(dd, _mm_sub_epi16(k256, w)), _mm_mullo_epi16(ss, w)), 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(r, zero));
  };
  int64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i a = alpha ? _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + k)), op) : op;
    uint8_t* d = dst + 3 * k;
    const uint8_t* s = v + 3 * k;
    for (int j = 0; j < 3; ++j) {
      // Each weight is repeated for the three bytes of its pixel. Pixels straddle the 16-byte
      // blocks: pixel 5 has one byte in the first block and two in the second, which is why there
      // are three shuffle patterns.
      const __m128i w = _mm_shuffle_epi8(a, spread[j]);
      mix8(d + 16 * j, s + 16 * j, _mm_unpacklo_epi8(w, zero));
      mix8(d + 16 * j + 8, s + 16 * j + 8, _mm_unpackhi_epi8(w, zero));
    }
  }
  // The fewer than 16 pixels left over go one by one, so no load or store passes the end of the
  // rows.
  RenderMixScalar(dst + 3 * k, v + 3 * k, alpha ? alpha + k : nullptr, opacity, n - k);
}

// As RenderMixSsse3, but with 16 bytes widened to 16-bit lanes at once. It needs the same
// processor check before a call.
__attribute__((target("avx2"))) void RenderMixAvx2(uint8_t* dst, const uint8_t* v, const uint8_t* alpha,
                                                    int32_t opacity, int64_t n) {
  IE_RENDER_SPREAD;
  const __m256i k256 = _mm256_set1_epi16(256), one = _mm256_set1_epi16(1);
  const __m128i op = _mm_set1_epi8(static_cast<char>(opacity));
  int64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i a = alpha ? _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + k)), op) : op;
    uint8_t* d = dst + 3 * k;
    const uint8_t* s = v + 3 * k;
    for (int j = 0; j < 3; ++j) {
      __m256i w = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(a, spread[j]));
      w = _mm256_add_epi16(w, _mm256_srli_epi16(_mm256_add_epi16(w, one), 8));
      const __m256i dd = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16 * j)));
      const __m256i ss = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * j)));
      const __m256i r = _mm256_srli_epi16(
          _mm256_add_epi16(_mm256_mullo_epi16(dd, _mm256_sub_epi16(k256, w)), _mm256_mullo_epi16(ss, w)), 8);
      // The two halves are packed as separate 128-bit registers. The 256-bit pack works within
      // each half and would leave the bytes out of order.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * j),
                       _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
    }
  }
  RenderMixScalar(dst + 3 * k, v + 3 * k, alpha ? alpha + k : nullptr, opacity, n - k);
}
#undef IE_RENDER_SPREAD
#endif

using TRenderMixRoutine = void (*)(uint8_t*, const uint8_t*, const uint8_t*, int32_t, int64_t);

// Chooses the mixing routine. Best takes the widest one the processor runs and so yields a routine
// on any machine; asking by name for one it cannot run yields nullptr.
TRenderMixRoutine RenderMixFor(TIERenderMixKernel kernel) {
#if defined(__x86_64__) || defined(__i386__)
  // Static, so the processor is asked once and not for every draw.
  static const bool avx2 = __builtin_cpu_supports("avx2"), ssse3 = __builtin_cpu_supports("ssse3");
  if (kernel == TIERenderMixKernel::Best)
    kernel = avx2 ? TIERenderMixKernel::Avx2 : ssse3 ? TIERenderMixKernel::Ssse3 : TIERenderMixKernel::Scalar;
  if (kernel == TIERenderMixKernel::Avx2) return avx2 ? RenderMixAvx2 : nullptr;
  if (kernel == TIERenderMixKernel::Ssse3) return ssse3 ? RenderMixSsse3 : nullptr;
#else
  if (kernel != TIERenderMixKernel::Best && kernel != TIERenderMixKernel::Scalar) return nullptr;
#endif
  return RenderMixScalar;
}

// Formats in which a drawn row may be copied from the row above when both show the same source
// row.
bool RowRepeatFormat(TIEPixelFormat f) { return f == ie1g || f == ie24RGB || f == ie32RGB; }

}  // namespace

// Mixes one row with a chosen kernel. It returns false, with dst untouched, only when that kernel
// cannot run here; n of zero or less counts as success and does nothing. A null alpha means
// opacity alone.
bool IERenderMixRow(uint8_t* dst, const uint8_t* values, const uint8_t* alpha, int32_t opacity, int64_t n,
                    TIERenderMixKernel kernel) {
  const TRenderMixRoutine mix = RenderMixFor(kernel);
  if (!mix) return false;
  if (n > 0) mix(dst, values, alpha, std::clamp(opacity, 0, 255), n);
  return true;
}

// Draws the source rectangle sx, sy, sw, sh into x, y, width, height of dest. Unusable input
// returns silently. The caller's caches may be kept between calls, but they are trusted as they
// stand: they must belong to the same destination and the same geometry.
void TIEBitmap::RenderToTIEBitmapEx(TIEBitmap* dest, TIERenderCaches* caches, const int32_t* clip, int32_t x,
                                    int32_t y, int32_t width, int32_t height, int32_t sx, int32_t sy, int32_t sw,
                                    int32_t sh, bool useAlpha, bool rowRepeat, int32_t opacity,
                                    TResampleFilter filter, bool freeCaches, uint8_t operation) {
  if (!dest || dest == this) return;
  TIEAccessModeScope readScope(this, iemRead);
  if (width == 0 || height == 0 || sw == 0 || sh == 0) return;
  const int32_t W = dest->Width(), H = dest->Height();
  if (y > H - 1 || x > W - 1) return;
  if (dest->PixelFormat() != ie24RGB || IsEmpty() || dest->IsEmpty()) return;
  if (dest->Location() == ieFile) {
    // Rows of a file-backed bitmap move between calls: the row table would go stale.
    IEDebugLog("TIEBitmap.RenderToTIEBitmapEx: destination in a temporary file, nothing drawn");
    return;
  }
  opacity = std::clamp(opacity, 0, 255);
  // Source pixels per destination pixel, fixed before clipping so that cutting a rectangle does
  // not change the scale. The position maps below use these same factors.
  const double ys = static_cast<double>(sh) / height, xs = static_cast<double>(sw) / width;
  if (y < 0) {
    const int32_t w = static_cast<int32_t>(std::nearbyint(-y * ys));
    height += y;
    sh -= w;
    sy += w;
    y = 0;
  }
  // What sticks out on the left is cut from both rectangles in proportion. With x = -40, width 200
  // and sw 100, xs is 0.5, so 20 source columns go: width becomes 160, sw 80, and sx moves on by
  // 20.
  if (x < 0) {
    const int32_t w = static_cast<int32_t>(std::nearbyint(-x * xs));
    width += x;
    sw -= w;
    sx += w;
    x = 0;
  }
  if (y + height > H) {
    // The same at the bottom, where only the sizes shrink. With H = 100, y = 80, height 40 and ys
    // 0.5, 20 rows stick out and sh loses 10.
    const int32_t excess = y + height - H;
    sh -= static_cast<int32_t>(excess * ys);
    height = H - y;
  }
  if (x + width > W) {
    const int32_t excess = x + width - W;
    sw -= static_cast<int32_t>(excess * xs);
    width = W - x;
  }
  const int32_t SW = Width(), SH = Height();
  const int32_t dx = std::clamp(x, 0, W - 1), dy = std::clamp(y, 0, H - 1);
  const int32_t dw = std::clamp(width, 0, W), dh = std::clamp(height, 0, H);
  sx = std::clamp(sx, 0, SW - 1);
  sy = std::clamp(sy, 0, SH - 1);
  sw = std::clamp(sw, 0, SW);
  sh = std::clamp(sh, 0, SH);
  // A rectangle wholly above or left of the destination has a negative size by now, which the
  // clamp made 0; it ends here.
  if (dw == 0 || dh == 0 || sw == 0 || sh == 0) return;

  TIEBitmap* alphaPlane = useAlpha && HasAlphaChannel() ? GetAlphaChannel() : nullptr;
  const TIEPixelFormat format = PixelFormat();

  // Resampled path: draw a filtered copy one to one.
  if (filter != rfNone && (dw != sw || dh != sh) && (format == ie1g || format == ie24RGB)) {
    const TIERenderResamplers r = IERenderResamplers;
    // A 1-bit image that is not widened, has no alpha plane and uses neither projection filter
    // takes the direct shrink to gray; everything else goes through the general resampler.
    const bool viaResample = sw < dw || format != ie1g || alphaPlane || filter == rfProjectBW || filter == rfProjectWB;
    std::unique_ptr<TIEBitmap> scaled;
    bool done = false;
    if (viaResample && r.Resample && r.Resample1Bit && r.ResampleGray8) {
      // Only the wanted rectangle is copied, so the filter cannot draw in colours from outside it.
      TIEBitmap part(sw, sh, format);
      CopyRectTo(&part, sx, sy, 0, 0, sw, sh);
      if (alphaPlane) {
        TIEBitmap* pa = part.GetAlphaChannel();
        alphaPlane->CopyRectTo(pa, sx, sy, 0, 0, sw, sh);
        pa->Full = alphaPlane->Full;
      }
      // The projection filters keep a 1-bit image 1-bit; other results are ie24RGB.
      const bool oneBitOut = format == ie1g && (filter == rfProjectBW || filter == rfProjectWB);
      scaled = std::make_unique<TIEBitmap>(dw, dh, oneBitOut ? ie1g : ie24RGB);
      done = format == ie1g ? r.Resample1Bit(&part, scaled.get(), filter) : r.Resample(&part, scaled.get(), filter);
      if (done && alphaPlane) {
        TIEBitmap* sa = scaled->GetAlphaChannel();
        done = r.ResampleGray8(part.GetAlphaChannel(), sa, filter);
        sa->Full = part.GetAlphaChannel()->Full;
      }
    } else if (!viaResample && r.Shrink1BitToGray24) {
      scaled = std::make_unique<TIEBitmap>(dw, dh, ie24RGB);
      done = r.Shrink1BitToGray24(this, sx, sy, sx + sw - 1, sy + sh - 1, scaled.get());
    }
    if (done && scaled) {
      // The second call reads adjustments from the bitmap it draws, so they must move to the
      // scaled copy or they would be lost.
      std::copy(std::begin(ChannelOffsets), std::end(ChannelOffsets), std::begin(scaled->ChannelOffsets));
      scaled->Contrast = Contrast;
      scaled->ForceAdjust = ForceAdjust;
      scaled->ValueMin = ValueMin;
      scaled->ValueMax = ValueMax;
      // With rfNone and equal sizes this call cannot enter the resampling branch again. It gets no
      // caches, because the caller's maps refer to the unscaled source. The rectangle is already
      // clipped, and the clip still applies since it is in destination coordinates.
      scaled->RenderToTIEBitmapEx(dest, nullptr, clip, dx, dy, dw, dh, 0, 0, dw, dh, useAlpha, rowRepeat, opacity,
                                  rfNone, true, operation);
      return;
    }
    // Without the resampling engine: the direct path below (nearest).
  }

  TIERenderCaches local;
  TIERenderCaches& c = caches ? *caches : local;
  try {
    // Row table: the address of every destination row.
    if (c.RowTable.size() != static_cast<size_t>(H)) {
      // Rebuilt only when its length differs from the destination height. Another destination of
      // equal height would pass unnoticed, so the caller must clear the table when changing
      // bitmaps.
      c.RowTable.resize(static_cast<size_t>(H));
      for (int32_t r = 0; r < H; ++r) c.RowTable[static_cast<size_t>(r)] = dest->GetScanline(r);
    }
    // The scale as fixed point with 16384 for 1, used only to detect a one-to-one draw. The cut
    // gives it some tolerance: 20000 rows onto 19999 still yields 16384.
    const int32_t fy = static_cast<int32_t>(static_cast<double>(sh) / dh * 16384);
    const int32_t fx = static_cast<int32_t>(static_cast<double>(sw) / dw * 16384);
    int32_t lastRow = std::min(dy + dh - 1, H - 1), lastCol = std::min(dx + dw - 1, W - 1);
    int32_t firstRow = dy, firstCol = dx;
    // The clip is left, top, right, bottom in destination pixels, with right and bottom included.
    if (clip) {
      firstCol = std::max(firstCol, clip[0]);
      firstRow = std::max(firstRow, clip[1]);
      lastCol = std::min(lastCol, clip[2]);
      lastRow = std::min(lastRow, clip[3]);
    }
    firstCol = std::clamp(firstCol, 0, W - 1);
    lastCol = std::clamp(lastCol, 0, W - 1);
    firstRow = std::clamp(firstRow, 0, H - 1);
    lastRow = std::clamp(lastRow, 0, H - 1);
    if (firstCol > lastCol || firstRow > lastRow) return;

    // A plane marked Full is ignored, which keeps the faster copying paths open.
    const bool alphaInUse = alphaPlane && !alphaPlane->Full;
    TRenderSource s{this, format};
    s.Alpha = alphaInUse ? alphaPlane : nullptr;
    // A value range stretches levels only when both ends are finite and in
    // order; any other pair shows the levels as they are.
    s.Ranged = std::isfinite(ValueMin) && std::isfinite(ValueMax) && ValueMin < ValueMax;
    if (s.Ranged) {
      s.RangeMin = ValueMin;
      s.RangeMax = ValueMax;
      // Limited as reals first, because converting a real beyond the int32_t range is undefined.
      s.Lo = static_cast<int32_t>(std::clamp<double>(ValueMin, INT32_MIN, INT32_MAX));
      s.Hi = static_cast<int32_t>(std::clamp<double>(ValueMax, INT32_MIN, INT32_MAX));
    }
    // Contrast 5 gives 1.5 and 0 gives 1. Below zero the factor falls with the square root: -25
    // gives 0.5 and -100 gives 0.
    s.K = Contrast < 0 ? 1 - std::sqrt(static_cast<double>(-Contrast)) / 10 : Contrast / 10.0 + 1;
    s.Offsets[0] = ChannelOffsets[0];
    s.Offsets[1] = ChannelOffsets[1];
    s.Offsets[2] = ChannelOffsets[2];
    s.Operation = operation;
    s.Adjusted = (format == ie24RGB || format == ie32RGB || format == ieRGB48) &&
                 (Contrast != 0 || ForceAdjust != 0 || operation != 0 || (s.Ranged && format != ieRGB48));
    if (format == ieRGB48) s.Adjusted = Contrast != 0 || ForceAdjust != 0 || operation != 0;

    const bool blended = opacity < 255 || alphaInUse;
    // One-to-one copy of unadjusted 24-bit rows.
    if (fx == 16384 && fy == 16384 && format == ie24RGB && opacity > 254 && !alphaInUse && Contrast == 0 &&
        ForceAdjust == 0 && operation == 0 && ValueMin == 0 && ValueMax == 0) {
      // Never past the source's right edge or bottom.
      const int32_t cols = std::min(lastCol - firstCol + 1, SW - (sx + firstCol - dx));
      for (int32_t r = firstRow; r <= lastRow; ++r) {
        // Rows are matched by their distance from dy, so a clip that skips the first rows also
        // skips them in the source.
        const int32_t srow = sy + r - dy;
        if (srow >= SH || cols <= 0) break;
        const uint8_t* src = GetScanline(srow);
        std::memcpy(c.RowTable[static_cast<size_t>(r)] + 3 * int64_t{firstCol}, src + 3 * int64_t{sx + firstCol - dx},
                    static_cast<size_t>(cols) * 3);
      }
    } else {
      // Maps from drawn columns and rows to the source.
      const bool ownColumns = c.ColumnMap.empty();
      // An empty map is filled for every destination column, not just the drawn ones, so it can be
      // indexed by column directly and serve later calls with another clip. With dx = 10, xs = 0.5
      // and sx = 20, column 15 reads 5 * 0.5 + 20 = 22.5, cut to 22. Columns outside the source
      // take its edge pixel.
      if (ownColumns) {
        c.ColumnMap.resize(static_cast<size_t>(W));
        for (int32_t col = 0; col < W; ++col)
          c.ColumnMap[static_cast<size_t>(col)] = std::clamp(static_cast<int32_t>((col - dx) * xs + sx), 0, SW - 1);
      }
      const bool ownRows = c.RowMap.empty();
      if (ownRows) {
        c.RowMap.resize(static_cast<size_t>(H));
        for (int32_t row = 0; row < H; ++row)
          c.RowMap[static_cast<size_t>(row)] = std::clamp(static_cast<int32_t>((row - dy) * ys + sy), 0, SH - 1);
      }
      // A cached map shorter than the drawing, or pointing past the source, shortens it.
      lastCol = std::min<int32_t>(lastCol, static_cast<int32_t>(c.ColumnMap.size()) - 1);
      lastRow = std::min<int32_t>(lastRow, static_cast<int32_t>(c.RowMap.size()) - 1);
      while (lastRow >= firstRow && c.RowMap[static_cast<size_t>(lastRow)] >= SH) --lastRow;
      while (lastCol >= firstCol && c.ColumnMap[static_cast<size_t>(lastCol)] >= SW) --lastCol;
      const bool repeat = rowRepeat && RowRepeatFormat(format) && !(format == ie24RGB && s.Ranged);
      const bool plainCopy24 = format == ie24RGB && !s.Adjusted && !blended;
      const bool mix24 = (format == ie24RGB || format == ie32RGB) && !s.Adjusted && blended;
      int32_t previousSource = -1;
      uint8_t value[3];
      std::vector<uint8_t> gathered;
      std::vector<uint8_t> gatheredAlpha;
      // Best never yields nullptr, so the result needs no test.
      const TRenderMixRoutine mix = RenderMixFor(TIERenderMixKernel::Best);
      for (int32_t r = firstRow; r <= lastRow; ++r) {
        const int32_t srow = c.RowMap[static_cast<size_t>(r)];
        uint8_t* drow = c.RowTable[static_cast<size_t>(r)];
        if (repeat && r > firstRow && srow == previousSource) {
          // The same source row as the row above: copy the drawn segment.
          std::memcpy(drow + 3 * int64_t{firstCol}, c.RowTable[static_cast<size_t>(r - 1)] + 3 * int64_t{firstCol},
                      static_cast<size_t>(lastCol - firstCol + 1) * 3);
          continue;
        }
        previousSource = srow;
        const uint8_t* src = GetScanline(srow);
        const uint8_t* arow = s.Alpha ? s.Alpha->GetScanline(srow) : nullptr;
        // A source row without data leaves the destination row as it was.
        if (!src) continue;
        if (plainCopy24) {
          // Four bytes at a time (the fourth is overwritten by the next pixel),
          // reading past no source row: the last column and a source pixel at
          // the row's end go by three.
          const int32_t* map = c.ColumnMap.data();
          uint8_t* d = drow + 3 * int64_t{firstCol};
          int32_t col = firstCol;
          for (; col < lastCol; ++col, d += 3) {
            const int32_t m = map[col];
            // In a source 10 pixels wide, pixel 8 may be read as four bytes (24 to 27 of 30), but
            // pixel 9 would need byte 30, beyond the pixels. The loop below carries on from here
            // by three.
            if (m >= SW - 1) break;
            uint32_t v;
            std::memcpy(&v, src + 3 * int64_t{m}, 4);
            std::memcpy(d, &v, 4);
          }
          for (; col <= lastCol; ++col, d += 3) std::memcpy(d, src + 3 * int64_t{map[col]}, 3);
          continue;
        }
        if (mix24) {
          // Unadjusted 24/32-bit pixels mixed by opacity and alpha: the values
          // and per-byte weights of the row first, then one vector pass.
          const int step = format == ie24RGB ? 3 : 4;
          const int32_t* map = c.ColumnMap.data();
          const int64_t n = lastCol - firstCol + 1;
          const uint8_t* values;
          const bool contiguous = step == 3 && map[lastCol] - map[firstCol] == lastCol - firstCol;
          if (contiguous) {
            values = src + 3 * int64_t{map[firstCol]};
          } else {
            // The mixer wants packed 24-bit pixels, so the mapped ones are collected first; this
            // also drops the fourth byte of ie32RGB. The buffer lives outside the row loop and is
            // reused.
            gathered.resize(static_cast<size_t>(3 * n));
            for (int64_t k = 0; k < n; ++k)
              std::memcpy(&gathered[static_cast<size_t>(3 * k)], src + int64_t{step} * map[firstCol + k], 3);
            values = gathered.data();
          }
          const uint8_t* alphas = nullptr;
          if (arow && contiguous) {
            alphas = arow + map[firstCol];
          } else if (arow) {
            gatheredAlpha.resize(static_cast<size_t>(n));
            // Alpha is picked through the same map as the colours, so each weight stays with its
            // pixel.
            for (int64_t k = 0; k < n; ++k) gatheredAlpha[static_cast<size_t>(k)] = arow[map[firstCol + k]];
            alphas = gatheredAlpha.data();
          }
          mix(drow + 3 * int64_t{firstCol}, values, alphas, opacity, n);
          continue;
        }
        for (int32_t col = firstCol; col <= lastCol; ++col) {
          const int32_t scol = c.ColumnMap[static_cast<size_t>(col)];
          uint8_t* D = drow + 3 * int64_t{col};
          // D goes in as well, since blend operations need the old destination. Where no value
          // results, the pixel stays untouched.
          if (!PixelValue(s, src, scol, D, r, value)) continue;
          if (!blended) {
            std::memcpy(D, value, 3);
            continue;
          }
          const int32_t a = arow ? std::min<int32_t>(opacity, arow[scol]) : opacity;
          // The formula below divides by 256, so a weight of 255 would fall short: white over
          // black would give 254.
          if (a >= 255) {
            std::memcpy(D, value, 3);  // fully opaque: the value itself
            continue;
          }
          // With a = 128, 100 moves halfway to 200: 100 + ((128 * 100) >> 8) = 150. The shift
          // rounds down for negative differences too, so the results match those of the row mixer.
          for (int i = 0; i < 3; ++i) D[i] = B(D[i] + ((a * (value[i] - D[i])) >> 8));
        }
      }
    }
  } catch (const std::exception& e) {
    // A failure, such as no memory for a map, is logged and not passed on; rows already drawn
    // stay.
    IEDebugLog(std::string("TIEBitmap.RenderToTIEBitmapEx: ") + e.what());
  }
  // Emptied tables are built anew by the next call, which is needed once the destination or the
  // rectangles change.
  if (freeCaches || !caches) {
    if (caches) {
      caches->RowTable.clear();
      caches->ColumnMap.clear();
      caches->RowMap.clear();
    }
  }
}

// The simple form: alpha is honoured, there is no clip or cache, and with rowRepeat off each row
// is computed from its own destination pixels.
void TIEBitmap::RenderToTIEBitmap(TIEBitmap* dest, int32_t x, int32_t y, int32_t width, int32_t height, int32_t sx,
                                  int32_t sy, int32_t sw, int32_t sh, int32_t opacity, TResampleFilter filter,
                                  uint8_t operation) {
  RenderToTIEBitmapEx(dest, nullptr, nullptr, x, y, width, height, sx, sy, sw, sh, true, false, opacity, filter, true,
                      operation);
}

// Draws into a TBitmap through a temporary TIEBitmap wrapped around it. When the wrapping fails,
// nothing is drawn and nothing is reported. The ie24RGB requirement applies to the wrapper as to
// any destination.
void TIEBitmap::RenderToTBitmapEx(TBitmap* dest, TIERenderCaches* caches, const int32_t* clip, int32_t x, int32_t y,
                                  int32_t width, int32_t height, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                                  bool useAlpha, bool rowRepeat, int32_t opacity, TResampleFilter filter,
                                  bool freeCaches, uint8_t operation) {
  if (!dest) return;
  TIEBitmap wrapper;
  if (!wrapper.EncapsulateTBitmap(dest, false)) return;
  RenderToTIEBitmapEx(&wrapper, caches, clip, x, y, width, height, sx, sy, sw, sh, useAlpha, rowRepeat, opacity,
                      filter, freeCaches, operation);
}

// The TBitmap counterpart of RenderToTIEBitmap, with the same fixed choices for alpha, clip and
// caches.
void TIEBitmap::RenderToTBitmap(TBitmap* dest, int32_t x, int32_t y, int32_t width, int32_t height, int32_t sx,
                                int32_t sy, int32_t sw, int32_t sh, int32_t opacity, TResampleFilter filter,
                                uint8_t operation) {
  RenderToTBitmapEx(dest, nullptr, nullptr, x, y, width, height, sx, sy, sw, sh, true, false, opacity, filter, true,
                    operation);
}
