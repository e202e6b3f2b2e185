// Colour reduction: dither and threshold to 1 bit, maximum entropy, the
// two-colour test, row bit depths, 1-bit expansion and bit inversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"
#include "platform/graphics/bitmap.h"
#include "core/ieconversions.h"
#include "core/iequantizer.h"

namespace {

// Counts the set bits of a w by h block whose top left pixel is (x0, y0). Nothing is clipped, so
// the block must lie inside the bitmap, and the rows must hold 1 bit per pixel because IEGetBit
// takes x as a bit position.
int CountBits(TIEBitmap& b, int x0, int y0, int w, int h) {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) n += IEGetBit(b.GetScanline(y), x) ? 1 : 0;
  return n;
}

// Writes Width() * 3 bytes per row, so it suits ie24RGB bitmaps only; on an 8-bit row it would run
// past the pixels.
void FillGray(TIEBitmap& b, uint8_t v) {
  for (int32_t y = 0; y < b.Height(); ++y) std::memset(b.GetScanline(y), v, static_cast<size_t>(b.Width()) * 3);
}

}  // namespace

TEST(Conversions, DitherHalvesMidGrayAndKeepsNearWhite) {
  TIEBitmap b(16, 16, ie24RGB);
  FillGray(b, 128);  // gray 128, level 32
  // Called for its side effect: it creates the alpha plane, so the later HasAlphaChannel check
  // shows that the conversion removes one.
  b.GetAlphaChannel();
  ASSERT_TRUE(Dither24To1Bit(&b));
  ASSERT_EQ(b.PixelFormat(), ie1g);
  EXPECT_FALSE(b.HasAlphaChannel());
  for (int ty = 0; ty < 2; ++ty)
    for (int tx = 0; tx < 2; ++tx) EXPECT_EQ(CountBits(b, tx * 8, ty * 8, 8, 8), 32);
  // The bit follows the matrix: entry [x mod 8][y mod 8] below 32.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(IEGetBit(b.GetScanline(y), x) != 0, OrderedDitherMatrix[x][y] < 32) << x << "," << y;

  // A 9 x 9 image goes one pixel past the 8 x 8 matrix both ways, so the wrap to its first entry
  // and the second byte of a row are covered too.
  for (const uint8_t v : {251, 255}) {
    TIEBitmap w(9, 9, ie24RGB);
    FillGray(w, v);
    ASSERT_TRUE(Dither24To1Bit(&w));
    EXPECT_EQ(CountBits(w, 0, 0, 9, 9), 81) << int{v};
  }
  TIEBitmap g(4, 4, ie8g);
  EXPECT_FALSE(Dither24To1Bit(&g));
  EXPECT_EQ(g.PixelFormat(), ie8g);
}

TEST(Conversions, ThresholdByValueAndMeanGray) {
  TIEBitmap b(10, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 10; ++x) b.SetPixelRGB(x, y, TRGB{static_cast<uint8_t>(x * 25), static_cast<uint8_t>(x * 25), static_cast<uint8_t>(x * 25)});
  // Threshold24To1Bit converts in place, so the copy has to be taken before the first call.
  TIEBitmap ref;
  ref.AssignImage(&b);
  // The comparison includes the threshold itself: columns 0 to 3 (0 to 75) turn black and column
  // 4, exactly 100, is already white.
  ASSERT_TRUE(Threshold24To1Bit(&b, 100));
  for (int x = 0; x < 10; ++x) EXPECT_EQ(IEGetBit(b.GetScanline(1), x) != 0, x * 25 >= 100) << x;
  int32_t r, g, bl;
  MeanColor(&ref, r, g, bl);
  EXPECT_EQ(r, 112);  // (0 + 25 + ... + 225) div 10
  ASSERT_TRUE(Threshold24To1Bit(&ref, IEThresholdMeanGray));
  for (int x = 0; x < 10; ++x) EXPECT_EQ(IEGetBit(ref.GetScanline(0), x) != 0, x * 25 >= IEGrayOf(112, 112, 112)) << x;
}

TEST(Conversions, MaximumEntropyMatchesTheFormula) {
  // Expected values from a direct Python transcription of the formula.
  int32_t h[256] = {};
  h[30] = 10;
  h[100] = 20;
  h[200] = 5;
  // With natural logarithms, a split after 30 gives class entropies 0 + 0.500, a split after 100
  // gives 0.637 + 0. The second wins, and the result is the first level of the white class, 100 +
  // 1.
  EXPECT_EQ(IEMaxEntropyThreshold(h), 101);
  std::memset(h, 0, sizeof h);
  uint32_t s = 12345;
  // The fixed seed yields the same 4096 samples on each run, so the expected 103 belongs to this
  // generator. Squaring favours dark levels, and the largest index is 255 * 255 >> 8 = 254, inside
  // the array.
  for (int k = 0; k < 4096; ++k) {
    s = (s * 1103515245u + 12345u) & 0x7fffffffu;
    const uint32_t v = (s >> 16) & 255;
    ++h[(v * v) >> 8];
  }
  EXPECT_EQ(IEMaxEntropyThreshold(h), 103);
  // Two levels: every psi is 0, the split still falls between them.
  std::memset(h, 0, sizeof h);
  h[40] = 7;
  h[220] = 9;
  // A split after any level from 40 to 219 separates the two equally well; 41 shows that the first
  // of equal results is kept.
  EXPECT_EQ(IEMaxEntropyThreshold(h), 41);
  // One level: no split, every pixel becomes white.
  std::memset(h, 0, sizeof h);
  h[77] = 50;
  EXPECT_EQ(IEMaxEntropyThreshold(h), IEThresholdMaxEntropy);
  TIEBitmap one(5, 2, ie8g), out(5, 2, ie1g);
  for (int y = 0; y < 2; ++y) std::memset(one.GetScanline(y), 77, 5);
  ASSERT_TRUE(ConvertTo1BitThreshold(&one, &out, IEThresholdMaxEntropy));
  EXPECT_EQ(CountBits(out, 0, 0, 5, 2), 10);
}

TEST(Conversions, GrayHistogramOfOneBitUsesTwoCounters) {
  TIEBitmap b(9, 2, ie1g);
  b.GetScanline(0)[0] = 0xF0;
  b.GetScanline(0)[1] = 0x80;
  b.GetScanline(1)[0] = 0;
  b.GetScanline(1)[1] = 0;
  // Left uninitialised, so the 0 expected in h[255] also requires GrayHistogram to clear the
  // array. Set pixels are 0 to 3 and 8 of row 0; the other 13 of the 18 are clear, and bits past
  // column 8 are not counted.
  int32_t h[256];
  GrayHistogram(&b, h);
  EXPECT_EQ(h[1], 5);
  EXPECT_EQ(h[0], 13);
  EXPECT_EQ(h[255], 0);
}

TEST(Conversions, TwoColorsTo1Bit) {
  TRGB c0, c1;
  // One colour: every bit 0, the colour in both entries.
  TIEBitmap one(10, 3, ie24RGB);
  FillGray(one, 90);
  auto single = TwoColorsTo1Bit(&one, c0, c1);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(c0, (TRGB{90, 90, 90}));
  EXPECT_EQ(c1, (TRGB{90, 90, 90}));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 10; ++x) EXPECT_EQ(IEGetBit(single->GetScanline(y), x), 0) << x << "," << y;
  TIEBitmap three(3, 3, ie24RGB);
  three.SetPixelRGB(1, 1, TRGB{255, 255, 255});
  // The third colour sits in the very last pixel, so the scan cannot settle for two colours early.
  three.SetPixelRGB(2, 2, TRGB{0, 0, 200});
  EXPECT_EQ(TwoColorsTo1Bit(&three, c0, c1), nullptr);
  // Black must land in entry 0 and white in entry 1 whichever of them the scan meets first.
  for (const bool whiteFirst : {false, true}) {
    TIEBitmap b(5, 2, ie24RGB);
    FillGray(b, whiteFirst ? 255 : 0);
    b.SetPixelRGB(3, 1, whiteFirst ? TRGB{0, 0, 0} : TRGB{255, 255, 255});
    auto r = TwoColorsTo1Bit(&b, c0, c1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(c0, (TRGB{0, 0, 0}));
    EXPECT_EQ(c1, (TRGB{255, 255, 255}));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 5; ++x)
        EXPECT_EQ(IEGetBit(r->GetScanline(y), x) != 0, b.GetPixelRGB(x, y).r == 255) << x << "," << y;
  }
}

TEST(Conversions, InvertBitsReachesTheLastByteOfOddRows) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(9, 3, ie1g));
  // Byte-aligned rows make 9 pixels take exactly 2 bytes, so inverting in larger words would miss
  // or overrun the second byte.
  b.SetRowAlignment(8);
  ASSERT_EQ(b.RowLen(), 2);
  for (int y = 0; y < 3; ++y) {
    b.GetScanline(y)[0] = 0x0F;
    b.GetScanline(y)[1] = 0x80;
  }
  InvertBits(&b);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(b.GetScanline(y)[0], 0xF0);
    // Whole bytes are inverted, so the seven unused bits after pixel 8 turn to 1 as well.
    EXPECT_EQ(b.GetScanline(y)[1], 0x7F);
  }
}

TEST(Conversions, NearestPaletteIndex) {
  const TRGB pal[] = {{0, 0, 0}, {10, 10, 10}, {20, 20, 20}, {10, 10, 10}};
  EXPECT_EQ(NearestPaletteIndex(pal, 4, 0x0B0B0B), 1);
  EXPECT_EQ(NearestPaletteIndex(pal, 4, 0x0F0F0F), 1);  // 1 and 2 equally near: the lower
  EXPECT_EQ(NearestPaletteIndex(pal, 0, 0x0F0F0F), 0);
}

TEST(Conversions, RowBitDepthTable) {
  const TRGB pal[2] = {{1, 2, 3}, {4, 5, 6}};
  struct Case {
    int s, d, n;
    std::vector<uint8_t> in, out;
    int len;
  };
  const Case cases[] = {
      {8, 1, 9, {1, 0, 1, 0, 0, 0, 0, 1, 1}, {0xA1, 0x80}, 2},
      {1, 8, 9, {0xA1, 0x80}, {1, 0, 1, 0, 0, 0, 0, 1, 1}, 9},
      {1, 4, 3, {0xA0}, {0x10, 0x10}, 2},
      {4, 8, 3, {0x12, 0x30}, {1, 2, 3}, 3},
      {1, 24, 2, {0x40}, {1, 2, 3, 4, 5, 6}, 6},
      {8, 24, 2, {1, 7}, {4, 5, 6, 0, 0, 0}, 6},  // past the palette: black
      {4, 24, 2, {0x10}, {4, 5, 6, 1, 2, 3}, 6},
      {32, 24, 2, {1, 2, 3, 9, 4, 5, 6, 9}, {1, 2, 3, 4, 5, 6}, 6},
      {1, 1, 9, {0xAB, 0xC0}, {0xAB, 0xC0}, 2},
      {16, 8, 2, {1, 2, 3, 4}, {0, 0}, 0},  // no 16-bit rows
  };
  for (const Case& c : cases) {
    // Starts as zeros, so the refused 16-bit case also shows that nothing was written. In the
    // first case the bytes 1 0 1 0 0 0 0 1 pack into 0xA1 and the ninth into the top bit of 0x80.
    std::vector<uint8_t> out(c.out.size(), 0);
    EXPECT_EQ(ConvertRowBitDepth(c.in.data(), out.data(), c.s, nullptr, pal, 2, c.n, c.d), c.len) << c.s << "->" << c.d;
    EXPECT_EQ(out, c.out) << c.s << "->" << c.d;
  }
  // 24 bits to indexes through a quantizer.
  TIEBitmap b(2, 1, ie24RGB);
  b.SetPixelRGB(0, 0, TRGB{0, 0, 255});
  b.SetPixelRGB(1, 0, TRGB{0, 255, 0});
  TRGB qp[256] = {};
  TIEQuantizer q(&b, qp, 16);
  uint8_t idx[2] = {};
  EXPECT_EQ(ConvertRowBitDepth(b.GetScanline(0), idx, 24, &q, qp, 16, 2, 8), 2);
  // The order of the palette entries is the quantizer's choice, so the check goes through the
  // index instead of expecting a fixed one.
  EXPECT_EQ(qp[idx[0]], (TRGB{0, 0, 255}));
  EXPECT_EQ(qp[idx[1]], (TRGB{0, 255, 0}));
}

TEST(Conversions, OneBitPlatformBitmapExpandsByItsColourTable) {
  TBitmap src(10, 2, pf1bit);
  src.SetColorTable({{0, 0, 255, 0}, {0, 255, 0, 0}});  // 0 red, 1 green
  std::memset(src.ScanLine(0), 0, static_cast<size_t>(src.BytesPerLine()));
  std::memset(src.ScanLine(1), 0, static_cast<size_t>(src.BytesPerLine()));
  src.ScanLine(0)[1] = 0x40;  // pixel 9
  TBitmap dst;
  ASSERT_TRUE(TBitmap1BitTo24Bit(&src, &dst));
  ASSERT_EQ(dst.PixelFormat(), pf24bit);
  ASSERT_EQ(dst.Width(), 10);
  const uint8_t* r = dst.ScanLine(0);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[2], 255);  // red
  EXPECT_EQ(r[27 + 1], 255);  // pixel 9 green
  EXPECT_EQ(r[27 + 2], 0);
}

TEST(Conversions, QuantizeInPlaceKeepsAtMostNColours) {
  TIEBitmap b(16, 16, ie24RGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) b.SetPixelRGB(x, y, TRGB{static_cast<uint8_t>(x * 16), static_cast<uint8_t>(y * 16), 77});
  TRGB pal[256] = {};
  ASSERT_TRUE(QuantizeInPlace(&b, 8, pal));
  std::vector<uint32_t> seen;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const uint32_t c = TRGBToPacked(b.GetPixelRGB(x, y));
      if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
    }
  EXPECT_LE(seen.size(), 8u);
  // The lower bound rules out a result that collapses the 256 distinct source colours into one.
  EXPECT_GE(seen.size(), 2u);
}
