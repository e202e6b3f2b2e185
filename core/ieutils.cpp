/*
 * Small numeric helpers for the imaging code: bit and byte reversal, rounding and saturating
 * conversions, colour conversions, row sizes, powers and fractions. The functions keep no state
 * between calls; what they share is constant tables and TruncSat32, which brings doubles into the
 * 32-bit range. Out-of-range input mostly ends in a limit or a fixed return value instead of an
 * overflow, and each function has its own convention for that.
 */
#include "core/ieutils.h"

#include <cmath>
#include <cstring>

#include "core/zodizevi.h"

namespace {
constexpr int32_t kInt32Max = 2147483647;

// Bit i moves to bit 7 - i: 0x12 (00010010) becomes 0x48 (01001000).
constexpr uint8_t ReverseByte(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
  return r;
}

struct ReverseTable {
  uint8_t v[256];
  // The array is zeroed first because a constexpr constructor may have to leave no member
  // uninitialised. The table is then filled during compilation.
  constexpr ReverseTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = ReverseByte(static_cast<uint8_t>(i));
  }
};
constexpr ReverseTable kReverse;

// Truncation toward zero of a finite double into the 32-bit range.
int32_t TruncSat32(double v) {
  // NaN must be caught first: it fails both range comparisons and would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return kInt32Max;
  if (v <= -2147483648.0) return static_cast<int32_t>(-2147483647 - 1);
  return static_cast<int32_t>(v);
}
}  // namespace

// The macros spell out the 256 elements from the compile-time table, so this array is
// constant-initialised and can be used by other static initialisers.
const uint8_t IEReverseBitsTable[256] = {
#define R(i) kReverse.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

const char* IEPixelFormatName(TIEPixelFormat f) {
  // The format is used as the index, so the names must stay in the order of the enumeration.
  static const char* const names[IEPixelFormatCount] = {"ieNull", "ie1g",    "ie8p",     "ie8g",
                                                        "ie16g",  "ie24RGB", "ie32f",    "ieCMYK",
                                                        "ieRGB48", "ieCIELab", "ie32RGB"};
  return f < IEPixelFormatCount ? names[f] : "unknown";
}

// Rounds to the nearest integer, with halves going to the even neighbour: 2.5 gives 2, 3.5 gives 4
// and -2.5 gives -2. NaN gives 0, and values beyond 64 bits give the nearest limit.
int64_t IERound(double v) {
  if (std::isnan(v)) return 0;
  // As a double this constant is 2^63, one more than the largest int64_t, so >= catches exactly
  // the values the cast cannot take.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  const double f = std::floor(v);
  const double diff = v - f;
  double r = f;
  if (diff > 0.5) r = f + 1.0;
  else if (diff == 0.5) r = (std::fmod(f, 2.0) == 0.0) ? f : f + 1.0;
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

int32_t IERound32(double v) {
  const int64_t r = IERound(v);
  if (r > kInt32Max) return kInt32Max;
  if (r < -2147483647 - 1) return -2147483647 - 1;
  return static_cast<int32_t>(r);
}

int32_t Ceil(double v) {
  int32_t t = TruncSat32(v);
  // Truncation already rounds negative values up, so one is added for a positive fraction alone:
  // 2.1 gives 3, -2.1 gives -2. The finite test keeps infinity minus infinity out, and the limit
  // test prevents an overflow of t.
  if (std::isfinite(v) && v - std::trunc(v) > 0 && t < kInt32Max) ++t;
  return t;
}

int32_t Floor(double v) {
  int32_t t = TruncSat32(v);
  // Mirror image of Ceil: -2.1 truncates to -2 and becomes -3, while 2.1 stays at 2.
  if (std::isfinite(v) && v - std::trunc(v) < 0 && t > -2147483647 - 1) --t;
  return t;
}

// Computes a * b / c through a 64-bit product. Returns -1 for a zero divisor or a quotient whose
// magnitude exceeds 2147483647; since -1 can also be a true quotient, callers cannot tell these
// cases apart by the result.
int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t n = int64_t{a} * b;
  const int64_t d = c;
  const uint64_t an = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  const uint64_t ad = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
  // 7 / 2 becomes (7 + 1) / 2 = 4, and -7 / 2 becomes -4 once the sign is put back.
  const uint64_t q = (an + ad / 2) / ad;  // half away from zero on magnitudes
  if (q > uint64_t{2147483647}) return -1;
  const int64_t r = static_cast<int64_t>(q);
  return static_cast<int32_t>((n < 0) != (d < 0) ? -r : r);
}

int64_t IEColorsFromBits(int32_t bitsPerSample, int32_t samplesPerPixel) {
  if (samplesPerPixel <= 0) samplesPerPixel = 1;
  if (bitsPerSample < 0) return 0;
  const int64_t total = static_cast<int64_t>(bitsPerSample) * samplesPerPixel;
  // A shift by 63 or more does not fit a signed 64-bit result, so such depths report the maximum.
  // 8 bits by 3 samples give 16777216.
  if (total >= 63) return std::numeric_limits<int64_t>::max();
  return int64_t{1} << total;
}

void ColorToTRGB(TColor c, TRGB& out) {
  const TColor v = ColorToRGB(c);
  out.r = GetRValue(v);
  out.g = GetGValue(v);
  out.b = GetBValue(v);
}

uint32_t ColorToARGB(TColor c, uint8_t alpha) {
  const TColor v = ColorToRGB(c);
  // Alpha goes into the top byte, then red, green and blue: pure red with alpha 128 gives
  // 0x80FF0000.
  return (static_cast<uint32_t>(alpha) << 24) | (static_cast<uint32_t>(GetRValue(v)) << 16) |
         (static_cast<uint32_t>(GetGValue(v)) << 8) | GetBValue(v);
}

int32_t PackedRGBToGray(uint32_t rgb) {
  // Red lies in bits 16 to 23; whatever is in the top byte is masked away and has no influence on
  // the grey value.
  const int32_t r = static_cast<int32_t>((rgb >> 16) & 0xFF);
  const int32_t g = static_cast<int32_t>((rgb >> 8) & 0xFF);
  const int32_t b = static_cast<int32_t>(rgb & 0xFF);
  return static_cast<int32_t>(IEDiv(int64_t{r} * IEGrayWeightRed + int64_t{g} * IEGrayWeightGreen +
                                        int64_t{b} * IEGrayWeightBlue,
                                    100));
}

int32_t TRGBToGray(const TRGB& c) { return PackedRGBToGray(TRGBToPacked(c)); }

void IEYCbCrToRGB(TRGB& out, int32_t Y, int32_t Cb, int32_t Cr) {
  // Chroma 128 is neutral. Y = 100, Cb = 128, Cr = 228 gives 240, 28, 100: fractions are cut off,
  // and clamping comes before the narrowing to a byte, which would otherwise wrap.
  out.r = static_cast<uint8_t>(ClampByte(TruncSat32(Y + 1.402 * (Cr - 128))));
  out.g = static_cast<uint8_t>(ClampByte(TruncSat32(Y - 0.34414 * (Cb - 128) - 0.71414 * (Cr - 128))));
  out.b = static_cast<uint8_t>(ClampByte(TruncSat32(Y + 1.772 * (Cb - 128))));
}

// Bytes per row, with the alignment given in bits. Ten 24-bit pixels take 240 bits: 32 bytes at
// alignment 32, 30 bytes at alignment 8. An empty width or depth gives 0.
int64_t IEBitmapRowLen(int64_t width, int32_t bits, int32_t alignment) {
  if (width <= 0 || bits <= 0) return 0;
  const int64_t total = width * bits;
  if (alignment == 32) return ((total + 31) >> 5) << 2;
  if (alignment <= 0) alignment = 8;
  return ((total + alignment - 1) / alignment) * (alignment / 8);
}

int32_t IEPixelFormatToBitCount(TPixelFormat pf) {
  switch (pf) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit: return 15;
    case pf16bit: return 16;
    case pf24bit: return 24;
    case pf32bit: return 32;
    default: return 0;
  }
}

TIEPixelFormat IEPixelFormatFromVCL(TPixelFormat pf) {
  switch (pf) {
    case pf1bit: return ie1g;
    case pf4bit:
    // 4-bit images widen to the 8-bit palette format.
    case pf8bit: return ie8p;
    default: return ie24RGB;
  }
}

int64_t IEVCLRowLen(int64_t width, TPixelFormat pf) { return IEBitmapRowLen(width, IEPixelFormatToBitCount(pf), 32); }

int32_t IEMaskBitWidth(uint32_t mask) {
  // Zero has to leave here, since the loop that shifts out the low zero bits would not end. The
  // run of ones above them is then counted: 0x07E0 gives 6, and a mask with a gap such as 0x5
  // gives 1.
  if (mask == 0) return 0;
  while ((mask & 1u) == 0) mask >>= 1;
  int32_t n = 0;
  while (mask & 1u) {
    ++n;
    mask >>= 1;
  }
  return n;
}

int32_t IECeilLog2(uint32_t v) {
  if (v == 0) return -1;
  int32_t high = 31;
  while (!(v & (1u << high))) --high;
  // A power of two has a single bit set and is its own ceiling: 8 gives 3, while 5 has its top bit
  // at 2 and gives 3 as well.
  return (v & (v - 1)) == 0 ? high : high + 1;
}

void IEReverseBits32(uint32_t& v) {
  // Swapping the bytes first leaves the bits within each byte to be reversed, by exchanging
  // neighbours, then pairs, then nibbles: 0x00000001 becomes 0x01000000 and ends as 0x80000000.
  uint32_t x = IESwapDWord(v);
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  v = x;
}

// count is in 16-bit words, not bytes. Working byte by byte means that data need not be aligned.
void IESwapWordArray(void* data, int64_t count) {
  uint8_t* p = static_cast<uint8_t*>(data);
  for (int64_t i = 0; i < count; ++i, p += 2) {
    const uint8_t t = p[0];
    p[0] = p[1];
    p[1] = t;
  }
}

double IEIntPower(double base, int32_t exponent) {
  if (exponent == 0) return 1.0;
  // Negating as unsigned also handles -2147483648, which has no positive int32_t counterpart.
  uint32_t e = exponent < 0 ? 0u - static_cast<uint32_t>(exponent) : static_cast<uint32_t>(exponent);
  long double result = 1.0L, square = base;
  while (e) {
    // Each set bit of the exponent multiplies in the matching square: 13 (1101) takes base^1,
    // base^4 and base^8.
    if (e & 1u) result *= square;
    e >>= 1;
    if (e) square *= square;
  }
  return exponent < 0 ? static_cast<double>(1.0L / result) : static_cast<double>(result);
}

double IEPower(double base, double exponent) {
  if (exponent == 0.0) return 1.0;
  if (base == 0.0 && exponent > 0.0) return 0.0;
  // Whole exponents avoid the logarithm, which gives NaN for a negative base; -2 to the power 3
  // thus yields -8. The range test keeps the cast valid.
  if (std::trunc(exponent) == exponent && std::fabs(exponent) <= 2147483647.0)
    return IEIntPower(base, static_cast<int32_t>(exponent));
  return std::exp(exponent * std::log(base));
}

double IEFastPower(double base, double exponent) {
  const long double b = base;
  if (std::fabs(exponent) < 2147483647.0) {
    const double n = std::nearbyint(exponent);
    if (n == exponent) {
      const int64_t k = static_cast<int64_t>(n);
      // A zero base gives 0 here for negative whole exponents too, where IEPower gives infinity.
      if (base == 0.0) return k == 0 ? 1.0 : 0.0;
      switch (k) {
        case 0: return 1.0;
        case 1: return base;
        case 2: return static_cast<double>(b * b);
        case -1: return static_cast<double>(1.0L / b);
        case -2: return static_cast<double>(1.0L / (b * b));
        default: break;
      }
      uint64_t e = static_cast<uint64_t>(k < 0 ? -k : k);
      long double result = 1.0L, square = b;
      while (e) {
        if (e & 1u) result *= square;
        e >>= 1;
        if (e) square *= square;
      }
      return static_cast<double>(k < 0 ? 1.0L / result : result);
    }
    return static_cast<double>(std::exp2(static_cast<long double>(exponent) * std::log2(b)));
  }
  if (base == 0.0) return 0.0;
  return static_cast<double>(std::exp2(static_cast<long double>(exponent) * std::log2(b)));
}

void IEFloatToRational(int32_t& numerator, int32_t& denominator, double value, double precision) {
  if (std::isnan(value)) {
    numerator = 0;
    denominator = 1;
    return;
  }
  // The sign is carried by the numerator; the denominator stays positive.
  const int32_t sign = value >= 0 ? 1 : -1;
  const double f = std::fabs(value);
  if (f == std::trunc(f)) {
    numerator = sign * (f >= 2147483647.0 ? kInt32Max : static_cast<int32_t>(f));
    denominator = 1;
    return;
  }
  if (f < 1e-19) {
    numerator = sign;
    denominator = 999999999;
    return;
  }
  if (f > 1e19) {
    numerator = sign * 999999999;
    denominator = 1;
    return;
  }
  // Continued fractions. The starting convergent is the nearest integer; each
  // step keeps the previous one so that the expansion can stop at the last
  // convergent whose terms fit in 32 bits.
  double d = 1.0, p = 0.0, e = f;
  double num = std::trunc(f + 0.5);
  if (num > 2147483647.0) {
    numerator = sign * kInt32Max;
    denominator = 1;
    return;
  }
  double bestNum = num, bestDen = 1.0;
  for (int step = 0; step < 64; ++step) {
    const double frac = e - std::trunc(e);
    // A zero remainder means the fraction is exact, and going on would divide by zero.
    if (frac == 0.0) break;
    const double old = d;
    e = 1.0 / frac;
    d = p + std::trunc(e) * d;
    // The numerator is the rounded product with the new denominator, not a recurrence of its own.
    // For 0.75 the denominators run 1, 1, 4 and the numerators 1, 1, 3, ending at 3/4.
    num = std::trunc(f * d + 0.5);
    // Tested before the best pair is overwritten, so the last pair that fits in 32 bits survives.
    // The negated form also stops on NaN.
    if (!(d <= 2147483647.0) || !(num <= 2147483647.0)) break;
    bestNum = num;
    bestDen = d;
    if (std::fabs(f - bestNum / bestDen) < precision) break;
    p = old;
  }
  numerator = sign * static_cast<int32_t>(bestNum);
  denominator = static_cast<int32_t>(bestDen);
}
