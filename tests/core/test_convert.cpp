// Pixel-format conversion of TIEBitmap: every pair against a per-pixel
// reference written from the arithmetic of each pair, in memory, file and
// wrapped storage; the numbers users rely on; failures leave the image as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "core/iefilebuffer.h"
#include "core/iehelpers.h"
#include "core/iememory.h"
#include "platform/base/system.h"
#include "platform/graphics/bitmap.h"
#include "core/iecmyk.h"
#include "core/ieconversions.h"
#include "core/iequantizer.h"

namespace test_convert {

namespace {

// Checks each ordered pair of distinct formats in this list against a second, per-pixel
// implementation of the arithmetic. CheckPairs fills a source, converts it once into another image
// and once in place on a copy, and compares both byte for byte with what Expected computes from
// the untouched source pixel. For colour sources going to ie8p, Expected depends on the global
// gQuantizer, so CheckPairs has to set that before it compares. The remaining tests pin single
// values, value ranges, thresholding, wrapped platform bitmaps, refused calls and failed
// allocations, with small guard objects that change global settings and put them back on scope
// exit.
const TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB};

// Works as a scope guard, so the override goes back to -1 even when a failed ASSERT returns early.
// It writes -1 rather than the value it found, so nesting two of them would end the override with
// the inner one.
struct ThresholdZero {
  ThresholdZero() { IEFileThresholdOverride = 0; }
  ~ThresholdZero() { IEFileThresholdOverride = -1; }
};

// Gives 0 for ie1g, because 1 / 8 is cut to 0; callers have to treat one-bit pixels separately, as
// PixelAt does.
int64_t PixBytes(TIEPixelFormat f) { return IEBitsPerPixel(f) / 8; }

// Random pixels; floats stay within 0..1 and include both ends.
void FillRandom(TIEBitmap& b, uint32_t seed) {
  // The generator is seeded by the caller, so a failing pair gets the same pixels on the next run.
  std::mt19937 rng(seed);
  const TIEPixelFormat f = b.PixelFormat();
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.GetScanline(y);
    if (f == ie32f) {
      for (int32_t x = 0; x < b.Width(); ++x) {
        // k runs from 0 to 257: 256 becomes exactly 1.0, 257 becomes 0.0, and the rest are k /
        // 256, at most 255 / 256. Raw random bytes would instead give NaNs and huge values.
        const uint32_t k = rng() % 258;
        const float v = k == 256 ? 1.0f : k == 257 ? 0.0f : static_cast<float>(k) / 256.0f;
        std::memcpy(r + 4 * x, &v, 4);
      }
    } else {
      // Fills the whole row, padding included, so stray padding bytes are not conveniently zero.
      // Snapshot leaves the padding out when it compares.
      for (int64_t i = 0; i < b.RowLen(); ++i) r[i] = static_cast<uint8_t>(rng());
    }
  }
  if (f == ie8p)
    for (int i = 0; i < 256; ++i) b.SetPaletteColor(i, rng() & 0xFFFFFF);
}

// Returns the pixel's bytes in storage order, so vectors can be compared directly. A one-bit pixel
// becomes a single byte of 0 or 1, the same form Dith returns.
std::vector<uint8_t> PixelAt(TIEBitmap& b, int32_t x, int32_t y) {
  const uint8_t* r = b.GetScanline(y);
  if (b.PixelFormat() == ie1g) return {static_cast<uint8_t>(IEGetBit(r, x) ? 1 : 0)};
  const int64_t n = PixBytes(b.PixelFormat());
  return std::vector<uint8_t>(r + n * x, r + n * (x + 1));
}

// Copies the bytes instead of casting the pointer, since a position inside a byte buffer need not
// be aligned for a wider type. F does the same for floats.
uint16_t W(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
float F(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
std::vector<uint8_t> Words(uint16_t a, uint16_t b, uint16_t c) {
  std::vector<uint8_t> v(6);
  std::memcpy(&v[0], &a, 2);
  std::memcpy(&v[2], &b, 2);
  std::memcpy(&v[4], &c, 2);
  return v;
}
std::vector<uint8_t> Word(uint16_t a) {
  std::vector<uint8_t> v(2);
  std::memcpy(v.data(), &a, 2);
  return v;
}
std::vector<uint8_t> Float(double d) {
  const float f = static_cast<float>(d);
  std::vector<uint8_t> v(4);
  std::memcpy(v.data(), &f, 4);
  return v;
}
// The weights add up to 100, so white stays 255, and the integer division cuts the fraction: r 10,
// g 20, b 30 gives (210 + 1420 + 240) / 100 = 18.
int Gray(int r, int g, int b) { return (r * 21 + g * 71 + b * 8) / 100; }
// NaN is tested first because it fails both range comparisons and would reach the integer cast,
// which is undefined for it. The product is formed in double and cut, not rounded: 0.5 with s =
// 255 gives 127.
int Clamp01x(float f, int s) { return std::isnan(f) || f <= 0 ? 0 : f >= 1 ? s : static_cast<int>(f * double(s)); }

// Holds each value from 0 to 63 once, so a level of n sets n of the 64 cells in a block. The first
// index is the column, x % 8, and the second the row.
const int kM[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
                      {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
                      {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
// Levels are 0..63, a gray shifted right by 2, and the comparison is strict. Gray 128 gives level
// 32 and sets half the cells; gray 255 gives level 63, which still leaves the cell holding 63 (x %
// 8 = 7, y % 8 = 0) at 0.
std::vector<uint8_t> Dith(int level, int x, int y) { return {static_cast<uint8_t>(kM[x % 8][y % 8] < level ? 1 : 0)}; }

// For colour sources into ie8p: a quantizer of the source's ie24RGB image.
const TIEQuantizer* gQuantizer = nullptr;

// The reference: one destination pixel from one source pixel (ordered dither for ie1g).
std::vector<uint8_t> Expected(TIEBitmap& src, TIEPixelFormat df, int x, int y) {
  // Direct pairs work from the source's own precision, while the others first reduce the pixel to
  // 8-bit blue, green, red and go on from there. The two routes can differ in the low bits, so
  // which route a pair takes is part of what is being checked.
  const TIEPixelFormat sf = src.PixelFormat();
  const std::vector<uint8_t> p = PixelAt(src, x, y);
  // ie24RGB of the source, for the pairs that go through it.
  auto rgb = [&]() -> std::vector<uint8_t> {
    switch (sf) {
      case ie1g: return std::vector<uint8_t>(3, p[0] ? 255 : 0);
      case ie8p: {
        const TRGB c = src.GetPaletteColor(p[0]);
        return {c.b, c.g, c.r};
      }
      case ie8g: return {p[0], p[0], p[0]};
      // Takes the high byte, so 65535 gives 255 and 255 gives 0.
      case ie16g: return std::vector<uint8_t>(3, static_cast<uint8_t>(W(p.data()) >> 8));
      case ie24RGB: return p;
      case ie32f: return std::vector<uint8_t>(3, static_cast<uint8_t>(Clamp01x(F(p.data()), 255)));
      // ieRGB48 stores red first and ie24RGB blue first, so the words are picked in reverse order.
      case ieRGB48: return {static_cast<uint8_t>(W(&p[4]) >> 8), static_cast<uint8_t>(W(&p[2]) >> 8), static_cast<uint8_t>(W(&p[0]) >> 8)};
      case ieCIELab: {
        TRGB c;
        IECIELabToRGB(c, p[0] | p[1] << 8 | p[2] << 16);
        return {c.b, c.g, c.r};
      }
      case ie32RGB: return {p[0], p[1], p[2]};
      case ieCMYK: {
        TRGB c;
        CMYKToRGB(TCMYK{p[0], p[1], p[2], p[3]}, c);
        return {c.b, c.g, c.r};
      }
      default: return {};
    }
  };
  auto from24 = [&](const std::vector<uint8_t>& c) -> std::vector<uint8_t> {
    const int b = c[0], g = c[1], r = c[2];
    switch (df) {
      case ie1g: return Dith(Gray(r, g, b) >> 2, x, y);
      case ie8g: return {static_cast<uint8_t>(Gray(r, g, b))};
      // The weights add up to 257000, so after the division a gray level v becomes v * 257: white
      // gives 255 * 257 = 65535, the full 16-bit range.
      case ie16g: return Word(static_cast<uint16_t>((r * 54484LL + g * 183241LL + b * 19275LL) / 1000));
      case ie24RGB: return c;
      case ie32f: return Float((r * 0.2126 + g * 0.7152 + b * 0.0722) / 255);
      case ieRGB48: return Words(r * 257, g * 257, b * 257);
      case ieCIELab: {
        std::vector<uint8_t> o(3);
        IERGBToCIELab(o.data(), r << 16 | g << 8 | b);
        return o;
      }
      case ie32RGB: return {c[0], c[1], c[2], 255};
      case ieCMYK: {
        // The four components come packed in one signed integer, lowest byte first. The casts to a
        // byte drop the sign bits that the last shift may bring in.
        const int32_t k = RGBToCMYK(r << 16 | g << 8 | b);
        return {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k >> 16),
                static_cast<uint8_t>(k >> 24)};
      }
      case ie8p: {
        // A colour source: the index an independent quantizer over the
        // ie24RGB image gives.
        return {static_cast<uint8_t>(gQuantizer->RGBIndex(TRGB{c[0], c[1], c[2]}))};
      }
      default: return {};
    }
  };
  // ie8p as a destination from ieRGB48 is listed because the palette is built from the 24-bit
  // image. The other ieRGB48 pairs with arithmetic of their own are handled in the switch below.
  const bool via24 = df == ieCIELab || df == ieCMYK || sf == ieCIELab || sf == ieCMYK || sf == ie32RGB ||
                     sf == ie24RGB || (sf == ieRGB48 && df == ie8p);
  if (via24) return from24(rgb());
  switch (sf) {
    case ie1g: {
      const bool w = p[0];
      switch (df) {
        case ie8p: return {static_cast<uint8_t>(w)};
        case ie16g: return Word(w ? 65535 : 0);
        case ie32f: return Float(w ? 1 : 0);
        case ieRGB48: return Words(w ? 65535 : 0, w ? 65535 : 0, w ? 65535 : 0);
        default: return from24(rgb());
      }
    }
    // Both branches look the index up in the palette first, so the result depends on the colour
    // and not on the index value.
    case ie8p: return df == ie1g ? Dith(Gray(rgb()[2], rgb()[1], rgb()[0]) >> 2, x, y) : from24(rgb());
    case ie8g:
      switch (df) {
        case ie1g: return Dith(p[0] >> 2, x, y);
        case ie8p: return p;
        // Multiplying by 257 repeats the byte in both halves of the word: 0x80 becomes 0x8080 and
        // 255 becomes 65535.
        case ie16g: return Word(p[0] * 257);
        case ie32f: return Float(p[0] / 255.0);
        case ieRGB48: return Words(p[0] * 257, p[0] * 257, p[0] * 257);
        default: return from24(rgb());
      }
    case ie16g: {
      const int v = W(p.data());
      switch (df) {
        // Keeps the top 6 of 16 bits, which is the 0..63 level that Dith expects.
        case ie1g: return Dith(v >> 10, x, y);
        case ie8p:
        case ie8g: return {static_cast<uint8_t>(v >> 8)};
        case ie32f: return Float(v / 65535.0);
        case ieRGB48: return Words(v, v, v);
        default: return from24(rgb());
      }
    }
    case ie32f: {
      const float f = F(p.data());
      switch (df) {
        case ie1g: return Dith(Clamp01x(f, 255) >> 2, x, y);
        case ie8p:
        case ie8g: return {static_cast<uint8_t>(Clamp01x(f, 255))};
        case ie16g: return Word(static_cast<uint16_t>(Clamp01x(f, 65535)));
        case ieRGB48: {
          const uint16_t v = static_cast<uint16_t>(Clamp01x(f, 65535));
          return Words(v, v, v);
        }
        default: return from24(rgb());
      }
    }
    case ieRGB48: {
      const int R = W(&p[0]), G = W(&p[2]), B = W(&p[4]);
      switch (df) {
        case ie1g: return Dith(Gray(R / 256, G / 256, B / 256) >> 2, x, y);
        case ie16g: return Word(static_cast<uint16_t>((R * 212LL + G * 713LL + B * 75LL) / 1000));
        // Floats are compared by their bytes, so the order of these divisions matters: an
        // algebraically equal form could differ in the last bit.
        case ie32f: return Float((R * 0.2126 / 256 + G * 0.7152 / 256 + B * 0.0722 / 256) / 255);
        default: return from24(rgb());
      }
    }
    default: return from24(rgb());
  }
}

// Picks the sources whose ie8p palette comes from a quantizer. Each of them takes the 24-bit route
// in Expected, so this list and via24 have to stay in step.
bool ColourSource(TIEPixelFormat s) { return s == ie24RGB || s == ieRGB48 || s == ieCIELab || s == ie32RGB || s == ieCMYK; }

std::vector<uint8_t> Snapshot(TIEBitmap& b) {
  std::vector<uint8_t> all;
  // Counts only bytes that hold pixels, rounded up: 3 one-bit pixels give (3 + 7) / 8 = 1 byte.
  // Row padding is left out because it may differ between images with equal pixels.
  const int64_t used = (int64_t{b.Width()} * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetScanline(y);
    all.insert(all.end(), r, r + used);
  }
  // The palette is appended, so two ie8p snapshots are equal only if both indices and colours
  // agree.
  if (b.PixelFormat() == ie8p)
    for (int i = 0; i < 256; ++i) {
      const TRGB c = b.GetPaletteColor(i);
      all.insert(all.end(), {c.b, c.g, c.r});
    }
  return all;
}

enum Storage { kMemory, kFile, kWrapped };

// Does not itself force kFile: the caller has to set the threshold override first. A failed ASSERT
// returns from here and ends the sweep over the remaining pairs.
void CheckPairs(Storage storage) {
  for (const int size : {1, 3, 64}) {
    for (const TIEPixelFormat sf : kFormats) {
      for (const TIEPixelFormat df : kFormats) {
        if (sf == df) continue;
        SCOPED_TRACE(std::string(IEPixelFormatName(sf)) + " -> " + IEPixelFormatName(df) + " size " +
                     std::to_string(size) + " storage " + std::to_string(storage));
        // Declared before src so that it is destroyed after it; in the wrapped case src's pixels
        // live in this block.
        std::vector<uint8_t> block;
        TIEBitmap src;
        if (storage == kWrapped) {
          block.assign(static_cast<size_t>(IEBitmapRowLen(size, IEBitsPerPixel(sf), 32) * size), 0);
          src.EncapsulateMemory(block.data(), size, size, sf, false, true);
        } else {
          ASSERT_TRUE(src.Allocate(size, size, sf));
        }
        // Proves the intended storage is really in use; otherwise a file run could silently repeat
        // the memory run.
        ASSERT_EQ(src.Location(), storage == kFile ? ieFile : ieMemory);
        FillRandom(src, size * 100 + sf * 10 + df);
        TIEBitmap* a = src.GetAlphaChannel();
        // The pattern varies along both axes and wraps modulo 256, so a shifted or swapped alpha
        // channel shows up.
        for (int32_t y = 0; y < size; ++y)
          for (int32_t x = 0; x < size; ++x) a->SetPixelByte(x, y, static_cast<uint8_t>(x * 7 + y * 13));
        const std::vector<uint8_t> alphaBefore = Snapshot(*a);
        const std::vector<uint8_t> before = Snapshot(src);

        // CopyAndConvertFormat leaves its source alone.
        TIEBitmap dst(size, size, df);
        dst.DitherMethod = 0;
        const bool copied = dst.CopyAndConvertFormat(&src);
        EXPECT_EQ(Snapshot(src), before);
        EXPECT_EQ(src.PixelFormat(), sf);

        // In-place conversion of a copy.
        TIEBitmap conv;
        conv.DitherMethod = 0;
        conv.AssignImage(&src);
        conv.GetAlphaChannel()->AssignImage(a);
        const bool converted = conv.ConvertPixelFormat(df);

        ASSERT_TRUE(copied);
        ASSERT_TRUE(converted);
        ASSERT_EQ(conv.PixelFormat(), df);
        EXPECT_EQ(Snapshot(*conv.GetAlphaChannel()), alphaBefore);
        EXPECT_EQ(Snapshot(*dst.GetAlphaChannel()), alphaBefore);
        // Declared outside the if so that the image and quantizer behind gQuantizer live until the
        // pixel loop is done. The pointer dangles after this pass and is set again before the next
        // colour source to ie8p.
        std::unique_ptr<TIEBitmap> t24;
        std::unique_ptr<TIEQuantizer> q;
        TRGB pal[256] = {};
        if (df == ie8p && ColourSource(sf)) {
          t24 = std::make_unique<TIEBitmap>(size, size, ie24RGB);
          ASSERT_TRUE(t24->CopyAndConvertFormat(&src));
          q = std::make_unique<TIEQuantizer>(t24.get(), pal, 256);
          gQuantizer = q.get();
        }
        int bad = 0;
        // Stops after three bad pixels per pair, so one wrong formula does not flood the log with
        // 4096 messages at size 64.
        for (int32_t y = 0; y < size && bad < 3; ++y)
          for (int32_t x = 0; x < size && bad < 3; ++x) {
            const std::vector<uint8_t> want = Expected(src, df, x, y);
            if (PixelAt(dst, x, y) != want || PixelAt(conv, x, y) != want) {
              ++bad;
              ADD_FAILURE() << "pixel " << x << "," << y;
            }
          }
        if (df == ie8p) {
          // The pixel loop compares only indices for ie8p; this also requires both routes to
          // produce the same palette.
          EXPECT_EQ(Snapshot(dst), Snapshot(conv));
          if (sf == ie1g) {
            EXPECT_EQ(TRGBToPacked(conv.GetPaletteColor(0)), 0u);
            EXPECT_EQ(TRGBToPacked(conv.GetPaletteColor(1)), 0xFFFFFFu);
          } else if (!ColourSource(sf)) {
            // The gray sources ie8g, ie16g and ie32f use the gray level as index, so entry 200 has
            // to be the gray 200, 0xC8 in each channel.
            EXPECT_EQ(TRGBToPacked(conv.GetPaletteColor(200)), 0xC8C8C8u);
          }
        }
      }
    }
  }
}

}  // namespace

TEST(Convert, EveryPairInMemory) { CheckPairs(kMemory); }

TEST(Convert, EveryPairInFile) {
  // Must exist before CheckPairs creates its images, because storage is chosen when they are
  // allocated.
  ThresholdZero z;
  CheckPairs(kFile);
}

TEST(Convert, EveryPairWrapped) { CheckPairs(kWrapped); }

// Widening must lose nothing: a byte v becomes v * 257, and the high byte of that is v again, as
// 10 gives 2570 and 2570 >> 8 gives 10. For ie32RGB the added fourth byte is simply dropped on the
// way back.
TEST(Convert, TrueColourThroughWideFormatsAndBack) {
  for (const TIEPixelFormat mid : {ieRGB48, ie32RGB}) {
    TIEBitmap b(37, 5, ie24RGB);
    FillRandom(b, 5);
    const std::vector<uint8_t> before = Snapshot(b);
    ASSERT_TRUE(b.SetPixelFormat(mid));
    ASSERT_TRUE(b.SetPixelFormat(ie24RGB));
    EXPECT_EQ(Snapshot(b), before);
  }
}

TEST(Convert, NumbersOfThePairs) {
  struct Case {
    TIEPixelFormat from, to;
    std::vector<uint8_t> in, out;
  };
  const Case cases[] = {
      {ie24RGB, ie8g, {30, 20, 10}, {18}},
      {ie8g, ie16g, {255}, Word(65535)},
      {ie16g, ie8g, Word(65535), {255}},
      {ie8g, ie32f, {128}, Float(128 / 255.0)},
      {ieRGB48, ie24RGB, Words(65535, 0, 0), {0, 0, 255}},
      // Floats outside 0..1 are clamped, NaN reads as 0.
      {ie32f, ie8g, Float(1.2), {255}},
      {ie32f, ie8g, Float(-0.5), {0}},
      {ie32f, ie16g, Float(1.2), Word(65535)},
      {ie32f, ie24RGB, Float(std::nan("")), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(IEPixelFormatName(c.from)) + " -> " + IEPixelFormatName(c.to));
    TIEBitmap b(1, 1, c.from);
    std::memcpy(b.GetScanline(0), c.in.data(), c.in.size());
    ASSERT_TRUE(b.SetPixelFormat(c.to));
    EXPECT_EQ(PixelAt(b, 0, 0), c.out);
  }
  EXPECT_NEAR(F(Float(128 / 255.0).data()), 0.50196, 1e-5);
}

// Values are clamped to the range and then scaled to 0..255: 1500 in 1000..2000 is halfway, 127.5,
// cut to 127. Without a range set, the same pair is the plain high byte that Expected uses.
TEST(Convert, SixteenBitGrayStretchedByValueRange) {
  struct Case {
    double lo, hi;
    uint16_t v;
    uint8_t out;
  };
  const Case cases[] = {{1000, 2000, 500, 0}, {1000, 2000, 1500, 127}, {1000, 2000, 3000, 255},
                        // A reversed range clamps every value to its upper end; the
                        // result still stays within a byte.
                        {2000, 1000, 500, 255}, {2000, 1000, 1500, 255}, {2000, 1000, 3000, 255}};
  for (const Case& c : cases) {
    TIEBitmap b(1, 1, ie16g);
    std::memcpy(b.GetScanline(0), &c.v, 2);
    // The range has to be in place before SetPixelFormat, which reads it while converting.
    b.ValueMin = c.lo;
    b.ValueMax = c.hi;
    ASSERT_TRUE(b.SetPixelFormat(ie24RGB));
    EXPECT_EQ(PixelAt(b, 0, 0), std::vector<uint8_t>(3, c.out)) << c.lo << ".." << c.hi << " " << c.v;
  }
}

TEST(Convert, OneBitToPaletteAndLab) {
  TIEBitmap b(2, 1, ie1g);
  // The leftmost pixel is the highest bit, so 0x40 (01000000) clears pixel 0 and sets pixel 1.
  b.GetScanline(0)[0] = 0x40;  // black, white
  TIEBitmap p(2, 1, ie8p);
  // Comes before the in-place conversion below, which replaces the one-bit pixels in b.
  ASSERT_TRUE(p.CopyAndConvertFormat(&b));
  EXPECT_EQ(p.GetScanline(0)[0], 0);
  EXPECT_EQ(p.GetScanline(0)[1], 1);
  ASSERT_TRUE(b.SetPixelFormat(ieCIELab));
  uint8_t black[3], white[3];
  IERGBToCIELab(black, 0);
  IERGBToCIELab(white, 0xFFFFFF);
  EXPECT_EQ(PixelAt(b, 0, 0), std::vector<uint8_t>(black, black + 3));
  EXPECT_EQ(PixelAt(b, 1, 0), std::vector<uint8_t>(white, white + 3));
}

TEST(Convert, ThresholdMethodSetsPixelsAtOrAboveTheMeanGray) {
  TIEBitmap b(16, 4, ie8g);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 16; ++x) b.GetScanline(y)[x] = static_cast<uint8_t>(x * 16 + y);
  int32_t r, g, bl;
  // The mean is taken before converting, since SetPixelFormat overwrites the grays. ref keeps a
  // copy of them for the comparison at the end.
  MeanColor(&b, r, g, bl);
  const int mean = Gray(r, g, bl);
  TIEBitmap ref;
  ref.AssignImage(&b);
  // Selects the threshold method instead of the ordered dither that method 0 gives in CheckPairs.
  b.DitherMethod = 1;
  ASSERT_TRUE(b.SetPixelFormat(ie1g));
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 16; ++x)
      EXPECT_EQ(IEGetBit(b.GetScanline(y), x) != 0, ref.GetScanline(y)[x] >= mean) << x << "," << y;
}

// While alive, no block of a megabyte or more can be had: not from memory, not
// as segments unless asked, not as a temporary file (the folder is missing),
// not as a platform bitmap.
class NoLargeBlocks {
public:
  explicit NoLargeBlocks(bool segments) {
    IESetTempFolder("/nonexistent-lumaris-folder");
    // The limit is 1048576 bytes: the 420000-byte gray image fits below it and the 1260000-byte
    // colour image does not.
    SetAlignedAllocFailAbove(size_t{1} << 20);
    IESegmentFallback = segments;
  }
  ~NoLargeBlocks() {
    // Set to true whatever the constructor was given, so later tests can use segments again.
    IESegmentFallback = true;
    SetAlignedAllocFailAbove(0);
    IESetTempFolder("");
  }
};

TEST(Convert, FailedAllocationLeavesTheImageAsItWas) {
  // 700 x 600 gray (420 kB) to 24 bits (1.26 MB).
  auto gray = [](TIEBitmap& b) {
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) b.GetScanline(y)[x] = static_cast<uint8_t>(x * 3 + y);
  };
  {
    SCOPED_TRACE("memory bitmap");
    TIEBitmap b(700, 600, ie8g);
    gray(b);
    const std::vector<uint8_t> before = Snapshot(b);
    bool ok = true;
    {
      // Lives in an inner scope, so the normal allocation settings are back before the checks run.
      NoLargeBlocks none(false);
      ok = b.ConvertPixelFormat(ie24RGB);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(b.PixelFormat(), ie8g);
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(Snapshot(b), before);
  }
  {
    // The conversion itself succeeds in memory segments; only the new platform
    // bitmap cannot be had.
    SCOPED_TRACE("platform bitmap");
    TBitmap vcl(700, 600, pf8bit);
    // The table is made gray before wrapping, so that the wrapped image is seen as ie8g rather
    // than as a palette image.
    IESetGrayDIBColorTable(&vcl);
    TIEBitmap b;
    ASSERT_TRUE(b.EncapsulateTBitmap(&vcl, true));
    ASSERT_EQ(b.PixelFormat(), ie8g);
    gray(b);
    const std::vector<uint8_t> before = Snapshot(b);
    bool ok = true;
    {
      NoLargeBlocks none(true);
      ok = b.ConvertPixelFormat(ie24RGB);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(vcl.PixelFormat(), pf8bit);
    EXPECT_EQ(vcl.Width(), 700);
    EXPECT_EQ(vcl.Height(), 600);
    EXPECT_EQ(b.PixelFormat(), ie8g);
    EXPECT_EQ(Snapshot(b), before);
    // With the memory back, the same call works.
    ASSERT_TRUE(b.ConvertPixelFormat(ie24RGB));
    EXPECT_EQ(vcl.PixelFormat(), pf24bit);
    // The pattern gives 10 * 3 + 5 = 35 here, so the retry worked on the original pixels, not on
    // remains of the failed attempt.
    EXPECT_EQ(b.GetPixelRGB(10, 5), (TRGB{35, 35, 35}));
  }
}

TEST(Convert, PlatformBitmapTakesHeldFormatsAndRefusesOthers) {
  TBitmap vcl(5, 3, pf24bit);
  TIEBitmap b;
  ASSERT_TRUE(b.EncapsulateTBitmap(&vcl, true));
  // TRGB lists blue first, so blue grows with x up to 200 and red with y up to 200.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) b.SetPixelRGB(x, y, TRGB{static_cast<uint8_t>(x * 50), 0, static_cast<uint8_t>(y * 100)});
  b.GetAlphaChannel()->Fill(77);
  const std::vector<uint8_t> before = Snapshot(b);
  // The same image is used for each refused format, so any change left behind by one refusal would
  // also show up in the next pass.
  for (const TIEPixelFormat f : {ie32f, ieCMYK, ieRGB48, ieCIELab}) {
    EXPECT_FALSE(b.SetPixelFormat(f));
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(vcl.PixelFormat(), pf24bit);
    EXPECT_EQ(Snapshot(b), before);
  }
  // 24 bits to gray: the platform bitmap becomes 8-bit.
  {
    TBitmap v2(5, 3, pf24bit);
    TIEBitmap g;
    ASSERT_TRUE(g.EncapsulateTBitmap(&v2, true));
    g.SetPixelRGB(1, 1, TRGB{30, 20, 10});
    ASSERT_TRUE(g.SetPixelFormat(ie8g));
    EXPECT_EQ(v2.PixelFormat(), pf8bit);
    EXPECT_EQ(g.PixelFormat(), ie8g);
    EXPECT_EQ(g.GetPixelByte(1, 1), 18);
  }
  // 24 bits to a palette: an 8-bit platform bitmap with the quantizer's colours.
  {
    TBitmap v3(5, 3, pf24bit);
    TIEBitmap p;
    ASSERT_TRUE(p.EncapsulateTBitmap(&v3, true));
    // One red pixel on black leaves just two colours, few enough for the palette to hold both
    // exactly.
    p.SetPixelRGB(2, 1, TRGB{0, 0, 255});
    ASSERT_TRUE(p.SetPixelFormat(ie8p));
    EXPECT_EQ(v3.PixelFormat(), pf8bit);
    EXPECT_EQ(p.PixelFormat(), ie8p);
    EXPECT_EQ(p.GetPixelAsRGB(2, 1), (TRGB{0, 0, 255}));
    EXPECT_EQ(p.GetPixelAsRGB(0, 0), (TRGB{0, 0, 0}));
  }
  // Continues with the image that has been through the refusals, now taking it from 24 bits to 1
  // bit and then to a palette. The alpha value at the far corner must survive the first step.
  ASSERT_TRUE(b.SetPixelFormat(ie1g));
  EXPECT_EQ(vcl.PixelFormat(), pf1bit);
  EXPECT_EQ(b.PixelFormat(), ie1g);
  EXPECT_EQ(b.GetAlphaChannel()->GetPixelByte(4, 2), 77);
  ASSERT_TRUE(b.SetPixelFormat(ie8p));
  EXPECT_EQ(vcl.PixelFormat(), pf8bit);
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(TRGBToPacked(b.GetPaletteColor(1)), 0xFFFFFFu);
}

TEST(Convert, CopyAndConvertRefusesMismatches) {
  // The widths differ by a single pixel, and none never gets a size, so the calls below cover a
  // size mismatch, an empty source and a null source.
  TIEBitmap src(4, 4, ie8g), dst(5, 4, ie24RGB), none;
  EXPECT_FALSE(dst.CopyAndConvertFormat(&src));
  EXPECT_FALSE(dst.CopyAndConvertFormat(&none));
  EXPECT_FALSE(dst.CopyAndConvertFormat(nullptr));
}

namespace {

// A binary PGM (P5) written by ImageMagick: width, height, maxval, samples.
bool ReadPGM(const std::string& path, int& w, int& h, int& maxval, std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // Room for the two characters %2s may store plus the closing zero.
  char magic[3] = {};
  const bool ok = std::fscanf(f, "%2s %d %d %d", magic, &w, &h, &maxval) == 4 && std::string(magic) == "P5";
  // Exactly one whitespace byte separates the header from the samples. Skipping more could swallow
  // sample bytes that happen to equal a space or newline.
  std::fgetc(f);
  // Samples take two bytes once maxval exceeds 255, so 48 x 40 at 65535 is 3840 bytes. A bad
  // header gives 0, which keeps unset sizes out of the product.
  const size_t n = ok ? static_cast<size_t>(w) * h * (maxval > 255 ? 2 : 1) : 0;
  data.resize(n);
  const bool read = ok && std::fread(data.data(), 1, n, f) == n;
  std::fclose(f);
  return read;
}

}  // namespace

TEST(Convert, SixteenBitGrayAgreesWithImageMagickDepthReduction) {
  if (access("/usr/bin/convert", X_OK) != 0) LUMARIS_MISSING() << "ImageMagick's convert is not installed";
  TempDir scratch("lumaris-convert");
  const std::string dir = scratch.Path();
  const std::string p16 = dir + "/convert_g16.pgm", p8 = dir + "/convert_g8.pgm";
  // The fixed seed keeps the picture repeatable, and && makes the whole command fail if either
  // step does.
  const std::string cmd = "/usr/bin/convert -size 48x40 -seed 7 plasma:fractal -colorspace Gray -depth 16 '" + p16 +
                          "' && /usr/bin/convert '" + p16 + "' -depth 8 '" + p8 + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  int w, h, m16, w8, h8, m8;
  std::vector<uint8_t> d16, d8;
  ASSERT_TRUE(ReadPGM(p16, w, h, m16, d16));
  ASSERT_TRUE(ReadPGM(p8, w8, h8, m8, d8));
  ASSERT_EQ(m16, 65535);
  ASSERT_EQ(m8, 255);
  ASSERT_EQ(w, w8);
  ASSERT_EQ(h, h8);
  TIEBitmap b(w, h, ie16g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = (static_cast<size_t>(y) * w + x) * 2;
      b.SetPixelWord(x, y, static_cast<uint16_t>(d16[i] << 8 | d16[i + 1]));  // big-endian samples
    }
  ASSERT_TRUE(b.SetPixelFormat(ie8g));
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      worst = std::max(worst, std::abs(int{b.GetPixelByte(x, y)} - int{d8[static_cast<size_t>(y) * w + x]}));
  // One step of difference is allowed because the conversion here cuts with v >> 8, while a
  // rounding reduction divides by 257: 255 gives 0 against 1, and 65280 gives 255 against 254.
  EXPECT_LE(worst, 1);
  std::remove(p16.c_str());
  std::remove(p8.c_str());
}

}  // namespace test_convert
