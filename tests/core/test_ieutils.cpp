// Numeric, bit and colour helpers, and the arithmetic rules of the code base.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "core/ieutils.h"
#include "core/zodizevi.h"
#include "tests/common/testimages.h"

namespace {

// Halves go to the even neighbour, so 0.5 gives 0, 1.5 gives 2 and -2.5 gives -2. The integer
// helpers below treat negatives differently from each other: division truncates toward zero, the
// shift rounds down.
TEST(IEUtils, RoundingRules) {
  struct Case {
    double v;
    int64_t round;
    int32_t ceil, floor;
  };
  const Case cases[] = {
      {0.5, 0, 1, 0},   {1.5, 2, 2, 1},     {2.5, 2, 3, 2},   {-0.5, 0, 0, -1}, {-1.5, -2, -1, -2},
      {-2.5, -2, -2, -3}, {2.0, 2, 2, 2},   {2.4999, 2, 3, 2}, {-2.6, -3, -2, -3}, {0.0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(IERound(c.v), c.round);
    EXPECT_EQ(IERound32(c.v), c.round);
    EXPECT_EQ(Ceil(c.v), c.ceil);
    EXPECT_EQ(Floor(c.v), c.floor);
  }
  // Independent of the floating-point rounding mode.
  std::fesetround(FE_UPWARD);
  // A rounding that followed the current mode would give 3 for both values here.
  EXPECT_EQ(IERound(2.5), 2);
  EXPECT_EQ(IERound(2.2), 2);
  // The mode is thread state that outlives the test, so it goes back to nearest before anything
  // else is computed.
  std::fesetround(FE_TONEAREST);
  // NaN gives 0, and values beyond the result type stop at its limits instead of wrapping.
  EXPECT_EQ(IERound(std::nan("")), 0);
  EXPECT_EQ(IERound32(1e12), 2147483647);
  EXPECT_EQ(IERound32(-1e12), -2147483647 - 1);
  EXPECT_EQ(IERound(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Ceil(1e12), 2147483647);

  EXPECT_EQ(IEDiv(7, 2), 3);
  EXPECT_EQ(IEDiv(-7, 2), -3);
  EXPECT_EQ(IEDiv(7, -2), -3);
  // Both of these are undefined with the plain operator. A zero divisor gives 0, and the minimum
  // divided by -1, whose true quotient is 2^63, stops at the maximum.
  EXPECT_EQ(IEDiv(5, 0), 0);
  EXPECT_EQ(IEDiv(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::max());
  // The remainder takes the sign of the dividend: -7 = -3 * 2 - 1.
  EXPECT_EQ(IEMod(-7, 2), -1);
  EXPECT_EQ(IEShr(-1, 1), -1);
  // -3.5 rounds down to -4, where IEDiv(-7, 2) gives -3, so a shift cannot stand in for the
  // division on negative values.
  EXPECT_EQ(IEShr(-7, 1), -4);
  EXPECT_EQ(IEShr(7, 1), 3);
  // A count of 64 or more is undefined for the built-in shift. Here only copies of the sign bit
  // remain, -1 or 0.
  EXPECT_EQ(IEShr(-5, 70), -1);
  EXPECT_EQ(IEShr(5, 70), 0);
}

TEST(IEUtils, RangesAndPacking) {
  EXPECT_EQ(IntClamp(5, 10, 0), 10);  // the low bound is tested first
  EXPECT_EQ(IntClamp(-3, 0, 9), 0);
  EXPECT_EQ(IntClamp(12, 0, 9), 9);
  EXPECT_EQ(IntClamp(4, 0, 9), 4);
  EXPECT_EQ(ClampByte(-1), 0);
  EXPECT_EQ(ClampByte(256), 255);
  EXPECT_EQ(IntMin(3, -2), -2);
  EXPECT_EQ(IntMax(3, -2), 3);
  int32_t x1 = 5, y1 = 1, x2 = 2, y2 = 4;
  // Each axis is ordered on its own: 5 and 2 change places, 1 and 4 stay.
  OrderCorners(x1, y1, x2, y2);
  EXPECT_EQ(x1, 2);
  EXPECT_EQ(x2, 5);
  EXPECT_EQ(y1, 1);
  EXPECT_EQ(y2, 4);
  // The result is 2 to the power of the arguments' product, 2^24 here. A second argument of 0
  // still gives 2 rather than 2^0, and 2^64 stops at the 64-bit maximum.
  EXPECT_EQ(IEColorsFromBits(8, 3), 16777216);
  EXPECT_EQ(IEColorsFromBits(1, 0), 2);
  EXPECT_EQ(IEColorsFromBits(16, 4), std::numeric_limits<int64_t>::max());

  // The top byte 0x12 is dropped, not carried over.
  EXPECT_EQ(SwapRedBlue(0x12345678u), 0x785634u);
  TRGB c;
  MakeRGB(1, 2, 3, c);
  EXPECT_EQ(c, (TRGB{3, 2, 1}));
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&c);
  EXPECT_EQ(bytes[0], 3);  // blue first in memory
  const TCMYK k = MakeCMYK(1, 2, 3, 4);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&k)[0], 1);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&k)[3], 4);
  ColorToTRGB(RGB(10, 20, 30), c);
  EXPECT_EQ(c, (TRGB{30, 20, 10}));
  // RGB keeps red in the lowest byte, ARGB keeps it in bits 16 to 23, so 10, 20, 30 reads 0A 14 1E
  // after the alpha byte.
  EXPECT_EQ(ColorToARGB(RGB(10, 20, 30), 0x80), 0x800A141Eu);
  EXPECT_TRUE(SameRGB(0xFF112233u, 0x00112233u));
  EXPECT_FALSE(SameRGB(0x112233u, 0x112234u));
  EXPECT_EQ(PackedRGBToGray(0xFFFFFF), 255);
  // Inputs of 100 make the results read as percentages: 21, 71 and 8 add up to 100, which is why
  // white stays at 255.
  EXPECT_EQ(PackedRGBToGray(0x640000), 21);  // red 100 -> 21
  EXPECT_EQ(PackedRGBToGray(0x000064), 8);
  EXPECT_EQ(PackedRGBToGray(0x006400), 71);
  // The weight is a global that other tests read too, so it must be restored after the check.
  const int32_t saved = IEGrayWeightRed;
  IEGrayWeightRed = 100;
  EXPECT_EQ(PackedRGBToGray(0x640000), 100);
  IEGrayWeightRed = saved;

  TRGB y;
  IEYCbCrToRGB(y, 255, 128, 255);
  EXPECT_EQ(y.r, 255);  // clamped
  IEYCbCrToRGB(y, 100, 128, 128);
  EXPECT_EQ(y, (TRGB{100, 100, 100}));
  IEYCbCrToRGB(y, 0, 255, 0);
  EXPECT_EQ(y.b, 225);  // 1.772 * 127 = 225.04, truncated
  // Cr 0 gives 1.402 * -128, about -179, which is clamped to 0.
  EXPECT_EQ(y.r, 0);
}

TEST(IEUtils, BitsAndRows) {
  struct RowLenCase {
    int64_t width;
    int32_t bits, align;
    int64_t expected;
  };
  // The row is rounded up to a multiple of align bits and returned in bytes: 3 pixels of 24 bits
  // are 72 bits, rounded to 96, so 12 bytes.
  const RowLenCase rows[] = {
      {0, 24, 32, 0}, {1, 1, 32, 4},  {3, 24, 32, 12}, {5, 24, 8, 15},  {10, 16, 16, 20},
      {1, 24, 8, 3},  {1, 24, 32, 4}, {9, 1, 32, 4},   {9, 1, 8, 2},    {9, 1, 16, 2},
      {2147483647, 48, 32, 12884901884},  // 64-bit, no wrap
  };
  for (const RowLenCase& c : rows)
    EXPECT_EQ(IEBitmapRowLen(c.width, c.bits, c.align), c.expected) << c.width << " " << c.bits << " " << c.align;

  uint8_t row[2] = {0, 0};
  // Bits count from the top of each byte, so bit 9 is the second highest of row[1], 0x80 >> 1 =
  // 64.
  IESetBit(row, 9, true);
  EXPECT_EQ(row[1], 64);
  EXPECT_EQ(IEGetBit(row, 9), 64);  // the mask, not 1
  EXPECT_EQ(IEGetBit(row, 8), 0);
  IESetBit(row, 0, true);
  EXPECT_EQ(row[0], 128);
  IESetBit(row, 9, false);
  EXPECT_EQ(row[1], 0);

  EXPECT_EQ(IEPixelFormatToBitCount(pf15bit), 15);
  EXPECT_EQ(IEPixelFormatToBitCount(pfDevice), 0);
  EXPECT_EQ(IEPixelFormatFromVCL(pf1bit), ie1g);
  // The depth can change in this mapping: pf4bit becomes ie8p and pf32bit becomes ie24RGB.
  EXPECT_EQ(IEPixelFormatFromVCL(pf4bit), ie8p);
  EXPECT_EQ(IEPixelFormatFromVCL(pf32bit), ie24RGB);
  EXPECT_EQ(IEVCLRowLen(3, pf24bit), 12);

  EXPECT_EQ(IEMaskBitWidth(240), 4);
  EXPECT_EQ(IEMaskBitWidth(0), 0);
  EXPECT_EQ(IEMaskBitWidth(0xFFFFFFFFu), 32);
  EXPECT_EQ(IEMaskBitWidth(0x7C00), 5);
  // The result is the smallest e with 2^e >= v, so 256 gives 8 and 257 gives 9. Zero gives -1 and
  // values above 2^31 give 32, neither of which is a valid shift count for 32 bits.
  const std::pair<uint32_t, int32_t> logs[] = {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {5, 3}, {6, 3}, {256, 8}, {257, 9},
                                                {0x80000000u, 31}, {0x80000001u, 32}};
  for (auto [v, e] : logs) EXPECT_EQ(IECeilLog2(v), e) << v;

  const std::pair<uint8_t, uint8_t> rev[] = {{1, 128}, {3, 192}, {255, 255}, {0, 0}, {0x12, 0x48}};
  for (auto [v, e] : rev) {
    uint8_t b = v;
    IEReverseBits(b);
    EXPECT_EQ(b, e);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The first four rounds use fixed edge values, the rest come from the seeded generator, so a
    // failure repeats.
    const uint32_t v = i < 4 ? (i == 0 ? 0u : i == 1 ? 1u : i == 2 ? 0x80000000u : 0xFFFFFFFFu) : rng();
    uint32_t naive = 0;
    for (int b = 0; b < 32; ++b)
      if (v & (1u << b)) naive |= 1u << (31 - b);
    uint32_t r = v;
    IEReverseBits32(r);
    ASSERT_EQ(r, naive) << std::hex << v;
  }
}

TEST(IEUtils, ByteOrder) {
  EXPECT_EQ(IESwapWord(0x1234), 0x3412);
  EXPECT_EQ(IESwapDWord(0x12345678u), 0x78563412u);
  EXPECT_EQ(IESwapWordIf(0x1234, false), 0x1234);
  EXPECT_EQ(IESwapDWordIf(0x12345678u, true), 0x78563412u);
  uint8_t a[6] = {1, 2, 3, 4, 5, 6};
  // The count is in words, not bytes: 2 swaps the first four bytes.
  IESwapWordArray(a, 2);
  EXPECT_EQ(a[0], 2);
  EXPECT_EQ(a[3], 3);
  EXPECT_EQ(a[4], 5);  // beyond count: untouched
}

TEST(IEUtils, Powers) {
  EXPECT_EQ(IEPower(0, 0), 1);
  EXPECT_EQ(IEPower(0, 3), 0);
  EXPECT_EQ(IEPower(2, -2), 0.25);
  EXPECT_EQ(IEIntPower(3, 0), 1);
  EXPECT_EQ(IEIntPower(3, 5), 243);
  EXPECT_EQ(IEIntPower(2, -3), 0.125);
  EXPECT_NEAR(IEPower(2, 0.5), std::sqrt(2.0), 1e-15);
  EXPECT_EQ(IEFastPower(0, 0), 1);
  EXPECT_EQ(IEFastPower(0, 5), 0);
  // std::pow would return infinity here; a zero base with a negative exponent gives 0 instead.
  EXPECT_EQ(IEFastPower(0, -2), 0);
  EXPECT_EQ(IEFastPower(0, 3e9), 0);
  EXPECT_EQ(IEFastPower(7, 1), 7);

  // Against the C library over a grid of bases and exponents.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> base(0.01, 100.0), frac(-20.0, 20.0);
  for (int i = 0; i < 5000; ++i) {
    const double b = base(rng);
    // Every third exponent is whole, a case that random fractions would practically never hit.
    const double e = (i % 3 == 0) ? std::round(frac(rng)) : frac(rng);
    const double expected = std::pow(b, e);
    const double got = IEFastPower(b, e);
    // The tolerance is relative because the results run from about 1e-40 to 1e40.
    ASSERT_LE(std::fabs(got - expected), 1e-12 * std::fabs(expected)) << b << "^" << e;
  }
  for (double e : {2.4, 1.0 / 3.0, 0.42, 3.0}) {  // the CIELab exponents and friends
    for (double b = 0.0001; b < 1.0; b *= 1.7)
      ASSERT_LE(std::fabs(IEFastPower(b, e) - std::pow(b, e)), 1e-12 * std::pow(b, e)) << b << "^" << e;
  }
}

TEST(IEUtils, FloatToRationalTable) {
  struct Case {
    double v, precision;
    int32_t num, den;
  };
  // The sign sits on the numerator. A tiny non-zero value keeps a numerator of 1 or -1 instead of
  // becoming 0, and the negative clamp is -2147483647, so negating a numerator cannot overflow.
  const Case cases[] = {
      {0.5, 1e-6, 1, 2},
      {-3.0, 1e-6, -3, 1},
      {1e-25, 1e-6, 1, 999999999},
      {-1e-25, 1e-6, -1, 999999999},
      {1e25, 1e-6, 2147483647, 1},  // whole: clamped (no double above 1e19 has a fraction)
      {3e9, 1e-6, 2147483647, 1},  // beyond 32 bits: clamped
      {-3e9, 1e-6, -2147483647, 1},
      {1e-7, 1e-9, 1, 10000000},
      {0.75, 1e-6, 3, 4},
      {std::nan(""), 1e-6, 0, 1},
      {2147483647.5, 1e-6, 2147483647, 1},  // the nearest integer would not fit either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    // Starting at 77 shows an output that was never written.
    int32_t n = 77, d = 77;
    IEFloatToRational(n, d, c.v, c.precision);
    EXPECT_EQ(n, c.num);
    EXPECT_EQ(d, c.den);
  }
}

// 1,000 values (3e9 and 1e-7 among them) whose reachability within the
// precision was decided with exact rational arithmetic (make_rational.py).
TEST(IEUtils, FloatToRationalAgainstExactFractions) {
  std::ifstream in(TestDataDir() + "/bitmap/float_to_rational.txt");
  ASSERT_TRUE(in) << "missing fixture";
  std::string vs, ps;
  int flag = 0, count = 0, reached = 0;
  while (in >> vs >> ps >> flag) {
    const double v = std::strtod(vs.c_str(), nullptr);
    const double p = std::strtod(ps.c_str(), nullptr);
    int32_t n = 0, d = 0;
    IEFloatToRational(n, d, v, p);
    ++count;
    SCOPED_TRACE(vs + " precision " + ps);
    ASSERT_GE(d, 1);
    ASSERT_GE(n, -2147483647);
    // A numerator of 0 has lost the sign, so there is nothing to compare.
    if (v != 0 && n != 0) {
      ASSERT_EQ(n < 0, v < 0);
    }
    // A set flag means that some fraction lies within the precision, so the result must too.
    // Without it only the clamp of large values is checked.
    if (flag) {
      const long double err = std::fabs(static_cast<long double>(v) - static_cast<long double>(n) / d);
      ASSERT_LT(err, p) << n << "/" << d;
      ++reached;
    } else if (std::fabs(v) > 2147483647.0) {
      ASSERT_EQ(std::abs(n), 2147483647);
    }
  }
  EXPECT_EQ(count, 1000);
  // Keeps the test from passing on a fixture in which hardly any line has its flag set.
  EXPECT_GT(reached, 900);
}

}  // namespace
