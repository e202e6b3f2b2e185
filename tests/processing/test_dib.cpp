// Packed DIBs into and out of TIEBitmap, checked against ImageMagick's reading
// of the same files (fixtures in tests/data/dib, made by make_fixtures.sh) and
// against small hand-made DIBs for what ImageMagick does not write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "core/iebitmap.h"
#include "core/ieimagingannot.h"
#include "core/zodizevi.h"
#include "platform/graphics/bitmap.h"
#include "core/iedib.h"
#include "tests/common/testutil.h"

namespace test_dib {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  return ReadFileData(path);
}

// Writes little-endian, the byte order of DIB headers, whatever the host uses: 40 becomes 28 00 00
// 00 in hex. It overwrites in place, so b must already hold at + 4 bytes.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint32_t Get32(const Bytes& b, size_t at) {
  // The top byte is widened to uint32_t before the shift, because a value of 128 or more shifted
  // by 24 would not fit an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A 40-byte header followed by `extra` zero bytes.
Bytes Header(int32_t w, int32_t h, uint16_t bits, uint32_t compression, size_t extra, uint32_t clrUsed = 0) {
  // Fields not written here, such as image size and resolution, stay 0. A negative height passes
  // through the cast as two's complement and marks a top-down DIB. The extra bytes are where
  // callers put masks, colour table and rows.
  Bytes b(40 + extra, 0);
  Put32(b, 0, 40);
  Put32(b, 4, static_cast<uint32_t>(w));
  Put32(b, 8, static_cast<uint32_t>(h));
  Put16(b, 12, 1);
  Put16(b, 14, bits);
  Put32(b, 16, compression);
  Put32(b, 32, clrUsed);
  return b;
}

// The bitmap's pixels as R, G, B bytes, top row first (ie1g as 0 / 255).
Bytes ToRGB(TIEBitmap& bmp) {
  // Handles ie1g and ie24RGB, the formats the reader yields in these tests; anything else would be
  // read as three bytes per pixel. Rows store blue first, so the bytes are reversed to match the
  // .rgb fixtures.
  Bytes out;
  for (int y = 0; y < bmp.Height(); ++y) {
    const uint8_t* row = bmp.GetScanline(y);
    for (int x = 0; x < bmp.Width(); ++x) {
      if (bmp.PixelFormat() == ie1g) {
        const uint8_t v = IEGetBit(row, x) ? 255 : 0;
        out.insert(out.end(), {v, v, v});
      } else {
        out.insert(out.end(), {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]});
      }
    }
  }
  return out;
}

// Valid for ie24RGB bitmaps only, since it reads the row as TRGB entries.
TRGB Px(TIEBitmap& bmp, int x, int y) { return bmp.GetRGBRow(y)[x]; }

}  // namespace

TEST(DIBToIEBitmap, ImageMagickDIBsGiveImageMagicksPixels) {
  struct Case {
    const char* name;
    int32_t bits;
    TIEPixelFormat format;
  };
  for (const Case& c : {Case{"b1", 1, ie1g}, Case{"b4", 4, ie24RGB}, Case{"b8", 8, ie24RGB},
                        Case{"b24", 24, ie24RGB}, Case{"r8", 8, ie24RGB}}) {
    SCOPED_TRACE(c.name);
    const Bytes dib = ReadFile(TestDataDir() + "/dib/" + c.name + ".dib");
    const Bytes rgb = ReadFile(TestDataDir() + "/dib/" + c.name + ".rgb");
    ASSERT_GT(dib.size(), 40u);
    TIEBitmap bmp;
    // The return value is the bit count of the DIB, not of the result: a 4- or 8-bit DIB is
    // expanded to ie24RGB and still returns 4 or 8.
    EXPECT_EQ(DIBToIEBitmap(dib, &bmp), c.bits);
    EXPECT_EQ(bmp.PixelFormat(), c.format);
    ASSERT_EQ(bmp.Width(), 13);
    ASSERT_EQ(bmp.Height(), 7);
    EXPECT_EQ(ToRGB(bmp), rgb);
  }
}

TEST(DIBToIEBitmap, TopDownTwinGivesTheSamePixels) {
  // The 24- and 8-bit fixtures with their rows reversed and the height negated.
  for (const char* name : {"b24", "b8", "b1"}) {
    SCOPED_TRACE(name);
    Bytes dib = ReadFile(TestDataDir() + "/dib/" + name + ".dib");
    const Bytes rgb = ReadFile(TestDataDir() + "/dib/" + name + ".rgb");
    const int bits = dib[14];
    // DIB rows are padded to whole 32-bit units. For 13 pixels that is 4 bytes at 1 bit, 16 at 8
    // bits and 40 at 24 bits.
    const size_t L = ((13 * bits + 31) / 32) * 4;
    // The rows are the last thing in the fixture, so counting back from the end finds them without
    // working out the size of the colour table.
    const size_t start = dib.size() - L * 7;
    Bytes flipped(dib.begin(), dib.begin() + static_cast<std::ptrdiff_t>(start));
    for (int r = 6; r >= 0; --r)
      flipped.insert(flipped.end(), dib.begin() + static_cast<std::ptrdiff_t>(start + r * L),
                     dib.begin() + static_cast<std::ptrdiff_t>(start + (r + 1) * L));
    Put32(flipped, 8, static_cast<uint32_t>(-7));
    TIEBitmap bmp;
    EXPECT_EQ(DIBToIEBitmap(flipped, &bmp), bits);
    ASSERT_EQ(bmp.Height(), 7);
    EXPECT_EQ(ToRGB(bmp), rgb);
  }
}

TEST(DIBToIEBitmap, OneBitFollowsItsColourTable) {
  // 3 x 1: bits 1 0 1. Table white, black: index 1 is black.
  Bytes dib = Header(3, 1, 1, 0, 8 + 4);
  // The remaining bytes of Header are 0, so entry 1 is black without being written, and the only
  // row starts at 40 + 8 = 48.
  dib[40] = dib[41] = dib[42] = 255;  // entry 0 white, entry 1 black
  dib[48] = 0xA0;
  TIEBitmap bmp;
  ASSERT_EQ(DIBToIEBitmap(dib, &bmp), 1);
  const uint8_t* row = bmp.GetScanline(0);
  EXPECT_FALSE(IEGetBit(row, 0));
  EXPECT_TRUE(IEGetBit(row, 1));
  EXPECT_FALSE(IEGetBit(row, 2));
  // The row 0xA0 has to be inverted because of the table, which would turn it into 0x5F. The five
  // bits behind the three pixels must be cleared again, leaving 0x40.
  EXPECT_EQ(row[0] & 0x1F, 0) << "bits past the width stay 0";
}

TEST(DIBToIEBitmap, RLE4AndRLE8Codes) {
  // 6 x 3 RLE4 with 4 table entries: row 0 (bottom) a run and a literal, row 1
  // a delta that skips to row 2 column 2, then a run that overflows the width.
  Bytes dib = Header(6, 3, 4, 2, 16, 4);
  const uint8_t table[16] = {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0};  // black, blue, green, red
  std::memcpy(dib.data() + 40, table, 16);
  // After the end of line the position is row 1, column 0, so the delta lands on row 2, column 2.
  // The run of 9 then fills columns 2 to 5 and its last five pixels are dropped instead of
  // wrapping into another row.
  const uint8_t codes[] = {3, 0x12,             // 1 2 1
                           0, 3, 0x32, 0x10,    // literal 3 2 1 (+ pad byte: 2 bytes, even, no pad)
                           0, 0,                // end of line
                           0, 2, 2, 1,          // delta: 2 right, 1 row on
                           9, 0x33,             // run of 3s past the width
                           0, 1};               // end of bitmap
  dib.insert(dib.end(), std::begin(codes), std::end(codes));
  TIEBitmap bmp;
  ASSERT_EQ(DIBToIEBitmap(dib, &bmp), 4);
  const TRGB black{}, blue{255, 0, 0}, green{0, 255, 0}, red{0, 0, 255};
  const TRGB bottom[6] = {blue, green, blue, red, green, blue};
  // The DIB is stored bottom up, so its first coded row is y = 2 in the bitmap.
  for (int x = 0; x < 6; ++x) EXPECT_EQ(Px(bmp, x, 2), bottom[x]) << x;
  for (int x = 0; x < 6; ++x) EXPECT_EQ(Px(bmp, x, 1), black) << "row skipped by the delta " << x;
  const TRGB top[6] = {black, black, red, red, red, red};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(Px(bmp, x, 0), top[x]) << x;

  // RLE8: a literal of odd length is padded to 16 bits.
  Bytes d8 = Header(4, 1, 8, 1, 8, 2);
  d8[44] = 200;  // entry 1 = blue 200
  // The pad byte is followed by 1, 1. A decoder that did not skip it would read 0, 1 as the end of
  // the bitmap, and the last pixel would miss its blue.
  const uint8_t c8[] = {0, 3, 1, 0, 1, 0 /*pad*/, 1, 1, 0, 1};
  d8.insert(d8.end(), std::begin(c8), std::end(c8));
  TIEBitmap b8;
  ASSERT_EQ(DIBToIEBitmap(d8, &b8), 8);
  EXPECT_EQ(Px(b8, 0, 0).b, 200);
  EXPECT_EQ(Px(b8, 1, 0).b, 0);
  EXPECT_EQ(Px(b8, 2, 0).b, 200);
  EXPECT_EQ(Px(b8, 3, 0).b, 200);
}

TEST(DIBToIEBitmap, BitFieldsTakeTheTopEightBitsOfEachMask) {
  struct Case {
    int bits;
    uint32_t compression, r, g, b, value;
    TRGB expect;
  };
  // Channels are shifted up without filling the low bits, so a full 5-bit channel gives 31 * 8 =
  // 248 and a full 6-bit one 63 * 4 = 252. Ten bits lose their lowest two: 0x3FF becomes 255. In
  // 0x0F3C the nibbles F, 3 and C become 0xF0, 0x30 and 0xC0, listed blue first in the expected
  // colour.
  const Case cases[] = {
      {16, 0, 0, 0, 0, 0x7FFF, {248, 248, 248}},                               // 5-5-5 without masks
      {16, 3, 0x7C00, 0x03E0, 0x001F, 0x7FFF, {248, 248, 248}},                // the same as masks
      {16, 3, 0xF800, 0x07E0, 0x001F, 0xF81F, {248, 0, 248}},                  // 5-6-5 magenta
      {16, 3, 0xF800, 0x07E0, 0x001F, 0x07E0, {0, 252, 0}},                    // 5-6-5 green
      {16, 3, 0x0F00, 0x00F0, 0x000F, 0x0F3C, {0xC0, 0x30, 0xF0}},             // 4-4-4: b=C, g=3, r=F
      {16, 3, 0x001F, 0x07E0, 0xF800, 0xF800, {248, 0, 0}},                    // blue high
      {32, 3, 0x00FF0000, 0x0000FF00, 0x000000FF, 0x00123456, {0x56, 0x34, 0x12}},
      {32, 3, 0x000000FF, 0x0000FF00, 0x00FF0000, 0x00123456, {0x12, 0x34, 0x56}},  // blue high
      {32, 3, 0x3FF00000, 0x000FFC00, 0x000003FF, 0x3FFFFC00, {0, 255, 255}},       // 10-bit channels
      {32, 0, 0, 0, 0, 0xAA123456, {0x56, 0x34, 0x12}},                             // fourth byte dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, value " << std::hex << c.value);
    // Behind a 40-byte header the three masks take 12 bytes of their own and push the row to
    // offset 52; without masks it starts at 40.
    const size_t masks = c.compression == 3 ? 12 : 0;
    Bytes dib = Header(1, 1, static_cast<uint16_t>(c.bits), c.compression, masks + 4);
    if (masks) {
      Put32(dib, 40, c.r);
      Put32(dib, 44, c.g);
      Put32(dib, 48, c.b);
    }
    // Four bytes are written for 16-bit pixels as well. Being little-endian, the pixel fills the
    // first two and the zero rest is the row padding.
    Put32(dib, 40 + masks, c.value);
    TIEBitmap bmp;
    ASSERT_EQ(DIBToIEBitmap(dib, &bmp), c.bits);
    EXPECT_EQ(Px(bmp, 0, 0), c.expect);
  }
  // A longer header holds the masks at offset 40; the rows follow the header.
  Bytes v5 = Header(1, 1, 16, 3, 124 - 40 + 4);
  Put32(v5, 0, 124);
  Put32(v5, 40, 0xF800);
  Put32(v5, 44, 0x07E0);
  Put32(v5, 48, 0x001F);
  Put32(v5, 124, 0x001F);
  TIEBitmap bmp;
  ASSERT_EQ(DIBToIEBitmap(v5, &bmp), 16);
  EXPECT_EQ(Px(bmp, 0, 0), (TRGB{248, 0, 0}));
}

TEST(DIBToIEBitmap, IndexBeyondTheTableIsBlack) {
  Bytes dib = Header(2, 1, 8, 0, 8 + 4, 2);
  dib[40] = dib[41] = dib[42] = 9;
  dib[44] = dib[45] = dib[46] = 99;
  dib[48] = 1;
  // Only two entries are declared, so 7 points past the table. It must not be looked up in the row
  // bytes that follow.
  dib[49] = 7;
  TIEBitmap bmp;
  ASSERT_EQ(DIBToIEBitmap(dib, &bmp), 8);
  EXPECT_EQ(Px(bmp, 0, 0), (TRGB{99, 99, 99}));
  EXPECT_EQ(Px(bmp, 1, 0), (TRGB{}));
}

TEST(DIBToIEBitmap, RefusedDIBsGiveZeroAndAnEmptyBitmap) {
  // Two pixels of 24 bits take 6 bytes, padded to 8, so two rows need exactly these 16 bytes. Each
  // case below starts from a block that is valid as it stands.
  const Bytes good = Header(2, 2, 24, 0, 16);
  struct Case {
    const char* what;
    Bytes dib;
  };
  // Changes one field in a copy of the good block. The word form writes 2 bytes, because a 4-byte
  // write at offset 14 would also reach into the compression field at 16.
  auto with = [&](size_t at, uint32_t v, bool word = false) {
    Bytes b = good;
    if (word) Put16(b, at, static_cast<uint16_t>(v));
    else Put32(b, at, v);
    return b;
  };
  // Cases are built to fail for one reason. With 17 colours at 4 bits, for instance, the block is
  // long enough for 17 entries and a row, so only the limit of 16 is broken. The height 0x80000000
  // has no positive counterpart in 32 bits, so negating it cannot work.
  const Case cases[] = {
      {"header size 12", with(0, 12)},
      {"header size past the length", with(0, 4000)},
      {"width 0", with(4, 0)},
      {"negative width", with(4, static_cast<uint32_t>(-2))},
      {"height 0", with(8, 0)},
      {"most negative height", with(8, 0x80000000u)},
      {"bit count 2", with(14, 2, true)},
      {"bit count 0", with(14, 0, true)},
      {"compression 3 at 24 bits", with(16, 3)},
      {"RLE8 at 24 bits", with(16, 1)},
      {"32 bits, compression 5", Header(1, 1, 32, 5, 4)},
      {"colours used above 2^b", [] { Bytes b = Header(1, 1, 4, 0, 17 * 4 + 4, 17); return b; }()},
      {"table past the length", Header(1, 1, 8, 0, 100)},
      {"rows past the length", Bytes(good.begin(), good.end() - 1)},
      {"huge size", with(4, 0x7FFFFFFF)},
      {"too short", Bytes(good.begin(), good.begin() + 39)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with content, so IsEmpty proves that a refused DIB clears the old image and does not
    // just leave the target alone.
    TIEBitmap bmp(3, 3, ie24RGB);
    EXPECT_EQ(DIBToIEBitmap(c.dib, &bmp), 0);
    EXPECT_TRUE(bmp.IsEmpty());
  }
  TIEBitmap bmp;
  // Null data with a nonzero length and a null target both have to be refused rather than
  // dereferenced.
  EXPECT_EQ(DIBToIEBitmap(nullptr, 100, &bmp), 0);
  EXPECT_EQ(DIBToIEBitmap(good, nullptr), 0);
}

TEST(DIBToIEBitmap, RowsFromSeparateBits) {
  const Bytes header = Header(1, 2, 24, 0, 0);
  const uint8_t rows[8] = {1, 2, 3, 0, 4, 5, 6, 0};
  TIEBitmap bmp;
  // The rows come from a second buffer, so the first holds the header alone. They are still bottom
  // up: 1, 2, 3 is the lower row, y = 1.
  ASSERT_EQ(DIBToIEBitmap(header.data(), 40, &bmp, rows, 8), 24);
  EXPECT_EQ(Px(bmp, 0, 1), (TRGB{1, 2, 3}));
  EXPECT_EQ(Px(bmp, 0, 0), (TRGB{4, 5, 6}));
  // Two rows of 4 bytes need 8, so a length of 7 is refused although only a padding byte is
  // missing.
  EXPECT_EQ(DIBToIEBitmap(header.data(), 40, &bmp, rows, 7), 0);
}

TEST(DIBToIEBitmap, EveryPrefixOfEveryFixtureIsSafe) {
  for (const char* name : {"b1", "b4", "b8", "b24", "r8"}) {
    const Bytes dib = ReadFile(TestDataDir() + "/dib/" + name + ".dib");
    // Runs over all lengths below the full one, so cuts fall inside the header, the table and the
    // rows. A length of 0 is included, where the vector's data pointer may be null.
    for (size_t n = 0; n < dib.size(); ++n) {
      // An exact-size copy, so that a read past the prefix is a heap overflow.
      Bytes prefix(dib.begin(), dib.begin() + static_cast<std::ptrdiff_t>(n));
      TIEBitmap bmp;
      const int32_t r = DIBToIEBitmap(prefix.data(), static_cast<int64_t>(n), &bmp);
      if (r == 0) {
        EXPECT_TRUE(bmp.IsEmpty()) << name << " " << n;
      }
      // Only RLE data may be cut short and still give a bitmap.
      if (std::string(name) != "r8") {
        EXPECT_EQ(r, 0) << name << " " << n;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Reads a DIB block back with our reader (the block must be a valid DIB).
void ExpectRoundTrip(TIEBitmap& src, const Bytes& dib, int x1, int y1, int w, int h) {
  // Expects the rectangle at (x1, y1) of src, w by h pixels. It goes through DIBToIEBitmap and so
  // cannot notice an error that writer and reader share; the layout checks and the ImageMagick
  // test cover that side. The ASSERT macros only leave this helper, not the calling test.
  TIEBitmap back;
  ASSERT_GT(DIBToIEBitmap(dib, &back), 0);
  ASSERT_EQ(back.Width(), w);
  ASSERT_EQ(back.Height(), h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (src.PixelFormat() == ie1g) {
        ASSERT_EQ(IEGetBit(back.GetScanline(y), x) != 0, IEGetBit(src.GetScanline(y1 + y), x1 + x) != 0);
      } else {
        TRGB s;
        const uint8_t* row = src.GetScanline(y1 + y);
        if (src.PixelFormat() == ie24RGB) s = src.GetRGBRow(y1 + y)[x1 + x];
        else if (src.PixelFormat() == ie8p) s = src.GetPaletteColor(row[x1 + x]);
        else s = TRGB{row[x1 + x], row[x1 + x], row[x1 + x]};
        ASSERT_EQ(back.GetRGBRow(y)[x], s) << x << "," << y;
      }
    }
}

void FillPattern(TIEBitmap& bmp) {
  for (int y = 0; y < bmp.Height(); ++y) {
    uint8_t* row = bmp.GetScanline(y);
    // Fills the whole row length, padding included, so a copy that lets source padding through
    // into the DIB shows up as nonzero bits.
    for (int64_t i = 0; i < bmp.RowLen(); ++i) row[i] = static_cast<uint8_t>(i * 37 + y * 11 + 5);
  }
  if (bmp.PixelFormat() == ie8p)
    for (int i = 0; i < 256; ++i) bmp.SetPaletteColor(i, static_cast<uint32_t>(i * 0x010305));
}

}  // namespace

TEST(CopyBitmaptoDIBEx, LayoutAndRoundTrip) {
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie24RGB}) {
    SCOPED_TRACE(IEPixelFormatName(pf));
    TIEBitmap src(10, 6, pf);
    FillPattern(src);
    // Right and bottom are exclusive, and 0 stands for the bitmap's own edge. (3, 1, 0, 5) on 10 x
    // 6 is therefore columns 3..9 and rows 1..4, or 7 x 4.
    const Bytes dib = _CopyBitmaptoDIBEx(&src, 3, 1, 0, 5, 300, 150);
    ASSERT_FALSE(dib.empty());
    const int bits = pf == ie1g ? 1 : (pf == ie24RGB ? 24 : 8);
    const size_t L = ((7 * bits + 31) / 32) * 4;
    const size_t table = pf == ie1g ? 8 : (bits == 8 ? 1024 : 0);
    // The block is four bytes longer than header, table and rows together. The rows still begin
    // right after the table, so the extra bytes come last.
    EXPECT_EQ(dib.size(), 40 + 4 + table + L * 4);
    EXPECT_EQ(Get32(dib, 0), 40u);
    EXPECT_EQ(Get32(dib, 4), 7u);
    EXPECT_EQ(Get32(dib, 8), 4u);
    EXPECT_EQ(dib[14], bits);
    EXPECT_EQ(Get32(dib, 16), 0u);
    EXPECT_EQ(Get32(dib, 24), 11811u);  // trunc(300 * 39.3700787)
    // 150 * 39.3700787 is 5905.5, so this value tells truncation from rounding, which 300 would
    // not.
    EXPECT_EQ(Get32(dib, 28), 5905u);
    ExpectRoundTrip(src, dib, 3, 1, 7, 4);
    if (pf == ie1g) {
      // A 1-bit DIB carries black as entry 0 and white as entry 1, so the bits can be copied
      // unchanged from ie1g, where 1 is white.
      EXPECT_EQ(Get32(dib, 40), 0u);
      EXPECT_EQ(Get32(dib, 44), 0xFFFFFFFFu);
    }
  }
}

TEST(CopyBitmaptoDIBEx, OneBitWithOffsetThree) {
  TIEBitmap src(10, 10, ie1g);
  FillPattern(src);
  const Bytes dib = _CopyBitmaptoDIBEx(&src, 3, 0, 0, 0, 72, 72);
  ASSERT_FALSE(dib.empty());
  for (int r = 0; r < 10; ++r) {
    // DIB rows run from the bottom, so row r belongs to source row 9 - r. Starting at pixel 3
    // means that each output byte joins bits of two source bytes: output pixel 5 is source pixel
    // 8, the first bit of the next byte.
    const uint8_t* srow = src.GetScanline(9 - r);
    const uint8_t* drow = dib.data() + 48 + r * 4;
    for (int x = 0; x < 7; ++x) EXPECT_EQ(IEGetBit(drow, x) != 0, IEGetBit(srow, 3 + x) != 0) << r << "," << x;
    EXPECT_EQ(drow[0] & 1, 0) << "padding bit";
    EXPECT_EQ(drow[1] | drow[2] | drow[3], 0) << "padding bytes";
  }
}

TEST(CopyBitmaptoDIBEx, ClippedAndRefusedRectangles) {
  TIEBitmap src(8, 8, ie24RGB);
  FillPattern(src);
  // Beyond the bitmap: clipped.
  const Bytes clipped = _CopyBitmaptoDIBEx(&src, -5, 6, 100, 100, 96, 96);
  ASSERT_FALSE(clipped.empty());
  EXPECT_EQ(Get32(clipped, 4), 8u);
  EXPECT_EQ(Get32(clipped, 8), 2u);
  ExpectRoundTrip(src, clipped, 0, 6, 8, 2);
  // Empty rectangles and empty bitmaps give none.
  EXPECT_TRUE(_CopyBitmaptoDIBEx(&src, 4, 0, 4, 0, 96, 96).empty());
  // A left edge beyond the width of 8, and in the next line a bottom above the top, both leave
  // nothing to copy.
  EXPECT_TRUE(_CopyBitmaptoDIBEx(&src, 9, 0, 0, 0, 96, 96).empty());
  EXPECT_TRUE(_CopyBitmaptoDIBEx(&src, 0, 5, 0, 2, 96, 96).empty());
  TIEBitmap empty;
  EXPECT_TRUE(_CopyBitmaptoDIBEx(&empty, 0, 0, 0, 0, 96, 96).empty());
  EXPECT_TRUE(_CopyBitmaptoDIBEx(nullptr, 0, 0, 0, 0, 96, 96).empty());
}

TEST(CopyBitmaptoDIBEx, OtherFormatsGoThroughA24BitCopy) {
  // A 48-bit and a CMYK image give the 24-bit DIB of their converted copy;
  // the image itself keeps its format and pixels.
  TIEBitmap rgb48(3, 2, ieRGB48);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      uint16_t* p = reinterpret_cast<uint16_t*>(rgb48.GetScanline(y)) + 3 * x;
      // Multiples of 257 have equal high and low bytes, so the reduction to 8 bits is exact and
      // the test does not depend on how it rounds.
      p[0] = static_cast<uint16_t>((x * 40 + y) * 257);
      p[1] = static_cast<uint16_t>(200 * 257);
      p[2] = static_cast<uint16_t>(y * 90 * 257);
    }
  TIEBitmap cmyk(3, 2, ieCMYK);
  for (TIEBitmap* b : {&rgb48, &cmyk}) {
    SCOPED_TRACE(IEPixelFormatName(b->PixelFormat()));
    const TIEPixelFormat before = b->PixelFormat();
    // The expected pixels come from the library's own conversion. The test checks that the DIB
    // matches it, not that the CMYK or 48-bit conversion is right.
    TIEBitmap expect;
    expect.Assign(b);
    ASSERT_TRUE(expect.ConvertPixelFormat(ie24RGB));
    const Bytes dib = _CopyBitmaptoDIBEx(b, 1, 0, 0, 0, 96, 96);
    ASSERT_FALSE(dib.empty());
    EXPECT_EQ(dib[14] | (dib[15] << 8), 24);
    // The 24-bit conversion has to happen on a copy; converting the source in place would give the
    // same DIB but change the caller's image.
    EXPECT_EQ(b->PixelFormat(), before);
    TIEBitmap back;
    ASSERT_NE(DIBToIEBitmap(dib, &back), 0);
    ASSERT_EQ(back.Width(), 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) EXPECT_EQ(back.GetPixelRGB(x, y), expect.GetPixelRGB(x + 1, y));
  }
}

TEST(CopyBitmaptoDIBEx, ShortPaletteLeavesZeroEntries) {
  TIEBitmap src(2, 2, ie8p);
  FillPattern(src);
  const Bytes dib = _CopyBitmaptoDIBEx(&src, 0, 0, 0, 0, 96, 96);
  ASSERT_FALSE(dib.empty());
  for (int i = 0; i < 256; ++i) {
    const TRGB e = src.GetPaletteColor(i);
    // The table has 256 entries of four bytes from offset 40, blue first. Entries past the
    // palette's length must be 0 rather than leftover memory, and the fourth byte is 0 throughout.
    EXPECT_EQ(dib[40 + i * 4], i < src.GetPaletteLen() ? e.b : 0);
    EXPECT_EQ(dib[40 + i * 4 + 3], 0);
  }
}

// With ImageMagick at hand: the DIB behind a file header is a BMP file that
// ImageMagick reads as the source rectangle.
TEST(CopyBitmaptoDIBEx, ImageMagickReadsTheDIBAsABMP) {
  const char* im = "/usr/bin/convert";
  if (!std::filesystem::exists(im)) LUMARIS_MISSING() << "ImageMagick not installed";
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie24RGB}) {
    SCOPED_TRACE(IEPixelFormatName(pf));
    TIEBitmap src(10, 5, pf);
    FillPattern(src);
    const Bytes dib = _CopyBitmaptoDIBEx(&src, 3, 1, 9, 0, 200, 100);
    ASSERT_FALSE(dib.empty());
    const int bits = dib[14];
    const uint32_t table = bits == 1 ? 8 : (bits == 8 ? 1024 : 0);
    Bytes file(14, 0);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file, 2, static_cast<uint32_t>(14 + dib.size()));
    // A BMP file is a 14-byte header in front of the DIB. The field at offset 10 says where the
    // rows start, so it must count the colour table as well.
    Put32(file, 10, 14 + 40 + table);
    file.resize(14 + dib.size());
    std::memcpy(file.data() + 14, dib.data(), dib.size());
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("lumaris_dib_" + std::to_string(::getpid()) + ".bmp")).string();
    {
      // The braces close the stream, which flushes it, before convert opens the file.
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    Bytes rgb;
    if (FILE* p = popen((std::string(im) + " " + path + " -depth 8 rgb:- 2>/dev/null").c_str(), "r")) {
      uint8_t buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) rgb.insert(rgb.end(), buf, buf + n);
      pclose(p);
    }
    // Removed ahead of the checks, because a failing ASSERT returns at once and would leave the
    // file behind. If popen failed, rgb is empty and the size check below reports it.
    std::filesystem::remove(path);
    ASSERT_EQ(rgb.size(), 6u * 4 * 3);
    TIEBitmap back;
    ASSERT_GT(DIBToIEBitmap(dib, &back), 0);
    // Compares our reader with ImageMagick on the same DIB; the round trip after it compares our
    // reader with the source, so together the three must agree.
    EXPECT_EQ(ToRGB(back), rgb);
    ExpectRoundTrip(src, dib, 3, 1, 6, 4);
  }
}

// ---------------------------------------------------------------------------
// Helpers

TEST(DIBHelpers, ByteSwapsAndClones) {
  uint8_t px[6] = {1, 2, 3, 4, 5, 6}, out[6] = {};
  // The last argument counts pixels, not bytes: 2 swaps six bytes. The call with 1 further down
  // therefore touches only the first three and leaves 6, 5, 4 as they were.
  CopyBGRToRGB(out, px, 2);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{3, 2, 1, 6, 5, 4}));
  SwapRGBInPlace(px, 2);
  EXPECT_EQ(Bytes(px, px + 6), (Bytes{3, 2, 1, 6, 5, 4}));
  SwapRGBBytes(px, 1);
  EXPECT_EQ(Bytes(px, px + 6), (Bytes{1, 2, 3, 6, 5, 4}));
  uint16_t w[6] = {1, 2, 3, 4, 5, 6};
  SwapRGB48InPlace(w, 2);
  EXPECT_EQ(std::vector<uint16_t>(w, w + 6), (std::vector<uint16_t>{3, 2, 1, 6, 5, 4}));

  TBitmap src(5, 3, pf8bit);
  std::vector<TRGBQuad> table(256);
  // Blue rises and red falls with the index, so a table copied with channels mixed up or entries
  // shifted is noticed. Entry 7 has red 255 - 7 = 248.
  for (int i = 0; i < 256; ++i) table[i] = TRGBQuad{static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i), 0};
  src.SetColorTable(table);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) src.ScanLine(y)[x] = static_cast<uint8_t>(x * 3 + y);
  auto copy = CloneTBitmap(&src);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->PixelFormat(), pf8bit);
  ASSERT_EQ(copy->Width(), 5);
  ASSERT_EQ(copy->Height(), 3);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(copy->ScanLine(y), src.ScanLine(y), 5), 0);
  EXPECT_EQ(copy->ColorTable()[7].rgbRed, 248);
  // Changes the source after cloning; if both shared their rows, the clone would show 99 too.
  src.ScanLine(0)[0] = 99;
  EXPECT_NE(copy->ScanLine(0)[0], 99) << "deep copy";
  EXPECT_EQ(CloneTBitmap(nullptr), nullptr);
}

TEST(DIBHelpers, AnnotationCodecRoundTrip) {
  // The codec hooks are global variables. They are saved before the install replaces them and put
  // back at the end, so other tests meet the codec they expect.
  const auto oldDecoder = IEAnnotDIBDecoder;
  const auto oldEncoder = IEAnnotDIBEncoder;
  IEInstallAnnotDIBCodec();
  ASSERT_EQ(IEAnnotDIBDecoder, &IEAnnotDIBDecode);
  ASSERT_EQ(IEAnnotDIBEncoder, &IEAnnotDIBEncode);
  TIEBitmap src(5, 3, ie24RGB);
  FillPattern(src);
  Bytes dib;
  ASSERT_TRUE(IEAnnotDIBEncoder(src, 200, 200, dib));
  EXPECT_EQ(Get32(dib, 24), 7874u);  // trunc(200 * 39.3700787)
  TIEBitmap back;
  ASSERT_TRUE(IEAnnotDIBDecoder(dib.data(), static_cast<int64_t>(dib.size()), back));
  ExpectRoundTrip(src, dib, 0, 0, 5, 3);
  // 30 bytes do not even hold the 40-byte header, so the decoder must report failure.
  EXPECT_FALSE(IEAnnotDIBDecoder(dib.data(), 30, back));
  TIEBitmap cmyk(2, 2, ieCMYK);
  // The same vector is passed again, so the encoder has to replace its content: the bit count read
  // below comes from the new DIB at the usual offset.
  ASSERT_TRUE(IEAnnotDIBEncoder(cmyk, 200, 200, dib));  // as its 24-bit copy
  EXPECT_EQ(dib[14] | (dib[15] << 8), 24);
  IEAnnotDIBDecoder = oldDecoder;
  IEAnnotDIBEncoder = oldEncoder;
}

}  // namespace test_dib
