// Copy, fill, resize, single pixels, the alpha plane and the platform-bitmap
// bridge of TIEBitmap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/iebitmap.h"
#include "core/iecmyk.h"
#include "platform/graphics/bitmap.h"
#include "core/iedib.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_bitmapops {

namespace {

// A bitmap of the given format in memory or in a temporary file.
std::unique_ptr<TIEBitmap> Make(int32_t w, int32_t h, TIEPixelFormat f, bool file) {
  auto b = std::make_unique<TIEBitmap>();
  // The threshold must be set before Allocate, which picks the storage; the check of Location
  // below then proves that the file variants really run on a file.
  if (file) b->FileThreshold = 0;
  EXPECT_TRUE(b->Allocate(w, h, f));
  EXPECT_EQ(b->Location(), file ? ieFile : ieMemory);
  return b;
}

// Fills every row byte (padding too) from a seeded generator.
void Scribble(TIEBitmap& b, uint32_t seed) {
  // Non-zero padding and old pixel values make it visible when an operation misses a byte or
  // writes one too many.
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.GetScanline(y);
    for (int64_t i = 0; i < b.RowLen(); ++i) r[i] = static_cast<uint8_t>(rng());
  }
}

std::vector<uint8_t> RowBytes(TIEBitmap& b, int32_t y, int64_t n) {
  // The result is a copy because a file-backed row is only valid until the bitmap's next row
  // request. Passing an n below RowLen leaves the padding out.
  const uint8_t* r = b.GetScanline(y);
  return std::vector<uint8_t>(r, r + n);
}

// For ie1g the division gives 0, so callers must handle that format separately before they use the
// result as a pixel size.
int BytesOf(TIEPixelFormat f) { return IEBitsPerPixel(f) / 8; }

const TIEPixelFormat kAllFormats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB};


bool HaveConvert() { return ::access("/usr/bin/convert", X_OK) == 0; }

// The oracle's PPM output as R, G, B bytes.
std::vector<uint8_t> ReadPPM(const std::string& path, int& w, int& h) {
  // The leading :: is needed to reach the shared reader; inside this namespace the plain name
  // finds this function instead. On failure w and h keep their values, so callers start them at 0
  // and check the size before indexing.
  const auto b = ::ReadPPM(path);
  if (!b) return {};
  w = b->Width();
  h = b->Height();
  std::vector<uint8_t> px;
  px.reserve(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = b->GetPixelRGB(x, y);
      // TRGB holds blue first, so the channels are put into file order here.
      px.insert(px.end(), {c.r, c.g, c.b});
    }
  return px;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fill and FillRect

TEST(BitmapOps, FillEveryFormatInMemoryAndFile) {
  struct Case {
    // In each case, full is the value that Full must have after the fill: true only when the value
    // is the format's white.
    TIEPixelFormat f;
    double value;
    std::vector<uint8_t> pixel;  // bytes of one pixel (ie1g: the row byte)
    bool full;
  };
  const float half = 0.5f, one = 1.0f;
  // Takes the bytes as they lie in memory, so the expected pixels of multi-byte formats follow the
  // host's byte order.
  auto bytesOf = [](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
  };
  const uint16_t w16 = 0x1234, w16full = 65535;
  // Multiplying by 257 spreads 8 bits over 16: 0x30 becomes 0x3030 and 255 becomes exactly 65535.
  // The array is red first, unlike the bytes of ie24RGB.
  const uint16_t rgb48[3] = {0x30 * 257, 0x20 * 257, 0x10 * 257};  // red 0x30, green 0x20, blue 0x10
  // CMYK fills go through the same colour translation as format conversion.
  const int32_t cmykBlack = RGBToCMYK(0x000000), cmykWhite = RGBToCMYK(0xFFFFFF);
  const Case cases[] = {
      {ie1g, 7, {0xFF}, true},
      {ie1g, 0, {0x00}, false},
      {ie8g, 255, {255}, true},
      {ie8g, 0x1FF, {255}, false},  // low byte, but the value is not 255
      {ie8p, 3.9, {3}, false},      // truncated
      {ie16g, 0x1234, bytesOf(&w16, 2), false},
      {ie16g, 65535, bytesOf(&w16full, 2), true},
      {ie24RGB, 0x102030, {0x10, 0x20, 0x30}, false},  // TColor 0xBBGGRR -> bytes B, G, R
      {ie24RGB, 0xFFFFFF, {255, 255, 255}, true},
      {ie32f, 0.5, bytesOf(&half, 4), false},
      {ie32f, 1.0, bytesOf(&one, 4), true},
      {ieRGB48, 0x102030, bytesOf(rgb48, 6), false},
      {ieCMYK, 0x000000, bytesOf(&cmykBlack, 4), false},
      {ieCMYK, 0xFFFFFF, bytesOf(&cmykWhite, 4), true},
      {ieCIELab, 0x0000FF, {133, 80, 67}, false},  // red
      {ieCIELab, 0xFFFFFF, {250, 0, 0}, true},
  };
  for (bool file : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(IEPixelFormatName(c.f)) + " value " + std::to_string(c.value) +
                   (file ? " file" : " memory"));
      auto b = Make(13, 5, c.f, file);
      Scribble(*b, 1);
      // Full starts as the opposite of what is expected, so Fill has to set the flag in both
      // directions rather than leave it.
      b->Full = !c.full;
      b->Fill(c.value);
      EXPECT_EQ(b->Full, c.full);
      for (int32_t y = 0; y < 5; ++y) {
        if (c.f == ie1g) {
          // 13 pixels take two bytes, and both are compared whole: the three spare bits at the end
          // are filled along with the pixels.
          EXPECT_EQ(RowBytes(*b, y, 2), std::vector<uint8_t>(2, c.pixel[0]));
          continue;
        }
        const int bpp = BytesOf(c.f);
        // Only the 13 pixels are compared; padding after them may hold anything.
        const std::vector<uint8_t> row = RowBytes(*b, y, 13 * bpp);
        for (int x = 0; x < 13; ++x)
          ASSERT_EQ(std::vector<uint8_t>(row.begin() + x * bpp, row.begin() + (x + 1) * bpp), c.pixel)
              << "x " << x << " y " << y;
      }
    }
  }
}

TEST(BitmapOps, Fill32RGBKeepsFourthBytes) {
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    auto b = Make(7, 4, ie32RGB, file);
    Scribble(*b, 9);
    // The fourth bytes are collected row by row, and the check below walks the pixels in the same
    // order so that index i matches.
    std::vector<uint8_t> fourth;
    for (int32_t y = 0; y < 4; ++y)
      for (int x = 0; x < 7; ++x) fourth.push_back(b->GetScanline(y)[4 * x + 3]);
    b->Fill(0x0A0B0C);
    // The rectangle is inclusive, 3 x 2 pixels, and lies inside the earlier fill, so both calls
    // are tested for keeping the fourth byte.
    b->FillRect(2, 1, 4, 2, 0x010203);
    size_t i = 0;
    for (int32_t y = 0; y < 4; ++y)
      for (int x = 0; x < 7; ++x, ++i) {
        const uint8_t* p = b->GetScanline(y) + 4 * x;
        const bool inRect = x >= 2 && x <= 4 && y >= 1 && y <= 2;
        EXPECT_EQ(p[0], inRect ? 0x01 : 0x0A);  // TColor 0xBBGGRR: blue first in the row
        EXPECT_EQ(p[2], inRect ? 0x03 : 0x0C);
        EXPECT_EQ(p[3], fourth[i]) << x << "," << y;
      }
  }
}

TEST(BitmapOps, FillRectClipsAndLeavesTheRest) {
  // (-5, -5, 3, 3) fills the 4 x 4 block at the top left, nothing else; Full is untouched.
  for (bool file : {false, true}) {
    for (TIEPixelFormat f : kAllFormats) {
      SCOPED_TRACE(std::string(IEPixelFormatName(f)) + (file ? " file" : " memory"));
      auto b = Make(11, 6, f, file);
      Scribble(*b, 3);
      // This copy supplies the expected value of every pixel outside the rectangle.
      TIEBitmap before;
      before.Assign(b.get());
      // The fill colour is not white, so a FillRect that updated the flag would clear it.
      b->Full = true;
      const double value = f == ie1g ? 1 : 0x405060;
      b->FillRect(-5, -5, 3, 3, value);
      EXPECT_TRUE(b->Full);
      // A single filled pixel gives the expected bytes for the format without repeating its colour
      // conversion here.
      auto ref = Make(1, 1, f, false);
      ref->Fill(value);
      for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 11; ++x) {
          // The far edge 3 is inclusive and the negative part is cut off, which leaves columns and
          // rows 0 to 3.
          const bool in = x <= 3 && y <= 3;
          if (f == ie1g) {
            const bool bit = IEGetBit(b->GetScanline(y), x) != 0;
            EXPECT_EQ(bit, in ? true : IEGetBit(before.GetScanline(y), x) != 0) << x << "," << y;
            continue;
          }
          const int bpp = BytesOf(f);
          // (A file-backed row is valid until the bitmap's next row request.)
          const uint8_t* gr = b->GetScanline(y) + x * bpp;
          const std::vector<uint8_t> got(gr, gr + bpp);
          const uint8_t* br = before.GetScanline(y) + x * bpp;
          std::vector<uint8_t> want(br, br + bpp);
          if (in) {
            want.assign(ref->GetScanline(0), ref->GetScanline(0) + bpp);
            // The fourth byte is not part of the colour, so the expected one comes from the old
            // image and not from the reference pixel.
            if (f == ie32RGB) want[3] = before.GetScanline(y)[x * 4 + 3];
          }
          ASSERT_EQ(got, want) << x << "," << y;
        }
    }
  }
}

TEST(BitmapOps, FillRectFloatFillsTheValue) {
  // The real value, not its truncation: 0.5 is 0.5.
  TIEBitmap b(3, 3, ie32f);
  // With a background of 0, a truncated 0.5 would look the same as no fill at all, and the first
  // check would fail.
  b.Fill(0);
  b.FillRect(1, 1, 1, 1, 0.5);
  EXPECT_FLOAT_EQ(b.GetPixelFloat(1, 1), 0.5f);
  EXPECT_FLOAT_EQ(b.GetPixelFloat(0, 0), 0.0f);
}

TEST(BitmapOps, FillRect1BitRunsOverBytes) {
  // Every start and end bit against a per-bit reference.
  for (int x1 = 0; x1 < 20; ++x1)
    for (int x2 = x1; x2 < 27; ++x2)
      for (bool set : {false, true}) {
        TIEBitmap b(27, 1, ie1g);
        Scribble(b, x1 * 31 + x2);
        std::vector<bool> want(27);
        // The expected bits are read before FillRect runs, since they need the old values outside
        // the run.
        for (int x = 0; x < 27; ++x) want[x] = (x >= x1 && x <= x2) ? set : IEGetBit(b.GetScanline(0), x) != 0;
        b.FillRect(x1, 0, x2, 0, set ? 1 : 0);
        for (int x = 0; x < 27; ++x) ASSERT_EQ(IEGetBit(b.GetScanline(0), x) != 0, want[x]) << x1 << ".." << x2;
      }
}

// ---------------------------------------------------------------------------
// Pixels and alpha

TEST(BitmapOps, GetPixelAsRGBEveryFormat) {
  struct Case {
    TIEPixelFormat f;
    std::vector<uint8_t> pixel;
    TRGB want;
  };
  const float f07 = 0.7f, f2 = 2.0f, fneg = -0.5f;
  auto bytesOf = [](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
  };
  const uint16_t g16 = 0xABCD;
  // Each 16-bit channel is reduced to its high byte without rounding: 0x22FF reads as 0x22. Red is
  // stored first here but comes last in TRGB, so the expected values are in reverse order.
  const uint16_t rgb48[3] = {0x1100, 0x22FF, 0x3380};
  const Case cases[] = {
      {ie8g, {77}, {77, 77, 77}},
      {ie16g, bytesOf(&g16, 2), {0xAB, 0xAB, 0xAB}},
      {ie24RGB, {1, 2, 3}, {1, 2, 3}},
      {ie32RGB, {4, 5, 6, 7}, {4, 5, 6}},
      {ie32f, bytesOf(&f07, 4), {178, 178, 178}},  // Trunc(0.7 * 255)
      {ie32f, bytesOf(&f2, 4), {255, 255, 255}},    // above 1.0 is white
      {ie32f, bytesOf(&fneg, 4), {0, 0, 0}},
      {ieRGB48, bytesOf(rgb48, 6), {0x33, 0x22, 0x11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(IEPixelFormatName(c.f));
    TIEBitmap b(2, 2, c.f);
    // The pixel's size doubles as the offset of column 1, for instance 6 bytes for ieRGB48, so the
    // data lands at (1, 1), away from the start of the buffer.
    std::memcpy(b.GetScanline(1) + c.pixel.size(), c.pixel.data(), c.pixel.size());
    EXPECT_EQ(b.GetPixelAsRGB(1, 1), c.want);
  }
  // CMYK reads as the format conversion makes it.
  TIEBitmap k(2, 2, ieCMYK);
  const uint8_t px[4] = {255, 128, 0, 200};
  std::memcpy(k.GetScanline(1) + 4, px, 4);
  TIEBitmap rgb;
  rgb.Assign(&k);
  // The conversion serves as the reference for the single pixel. The later check against black
  // rules out that both merely returned nothing.
  ASSERT_TRUE(rgb.ConvertPixelFormat(ie24RGB));
  EXPECT_EQ(k.GetPixelAsRGB(1, 1), rgb.GetPixelAsRGB(1, 1));
  EXPECT_NE(k.GetPixelAsRGB(1, 1), (TRGB{0, 0, 0}));
  TIEBitmap lab(1, 1, ieCIELab);
  lab.Fill(0);
  EXPECT_EQ(lab.GetPixelAsRGB(0, 0), (TRGB{0, 0, 0}));
  // Raising the first byte alone, the lightness, takes the pixel from black to white.
  lab.GetScanline(0)[0] = 255;
  EXPECT_EQ(lab.GetPixelAsRGB(0, 0), (TRGB{255, 255, 255}));
  TIEBitmap p(2, 1, ie8p);
  // Palette colours have red in the high byte, the reverse of the value Fill takes: 0x0A0B0C means
  // red 0x0A and blue 0x0C, and TRGB lists blue first.
  p.SetPaletteColor(9, 0x0A0B0C);
  p.SetPixelByte(1, 0, 9);
  EXPECT_EQ(p.GetPixelAsRGB(1, 0), (TRGB{0x0C, 0x0B, 0x0A}));
  TIEBitmap m(10, 1, ie1g);
  m.Fill(0);
  // Pixel 9 is the second bit of the second byte; checking its neighbour 8 as well catches an
  // error of one bit.
  IESetBit(m.GetScanline(0), 9, true);
  EXPECT_EQ(m.GetPixelAsRGB(9, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(m.GetPixelAsRGB(8, 0), (TRGB{0, 0, 0}));
  // A bitmap without any storage must answer with black instead of reading a row.
  TIEBitmap empty;
  EXPECT_EQ(empty.GetPixelAsRGB(0, 0), (TRGB{0, 0, 0}));
}

TEST(BitmapOps, PixelSettersAndFull) {
  TIEBitmap g(2, 2, ie16g);
  // Full is set by hand and not checked against the pixels. A setter keeps it when the written
  // value is the maximum and clears it for anything less.
  g.Full = true;
  g.SetPixelWord(1, 1, 65535);
  EXPECT_TRUE(g.Full);
  g.SetPixelWord(1, 1, 7);
  EXPECT_FALSE(g.Full);
  EXPECT_EQ(g.GetPixelWord(1, 1), 7);

  TIEBitmap f(2, 2, ie32f);
  f.Full = true;
  f.SetPixelFloat(0, 1, 0.25f);
  EXPECT_FALSE(f.Full);
  EXPECT_FLOAT_EQ(f.GetPixelFloat(0, 1), 0.25f);

  TIEBitmap c(2, 2, ieRGB48);
  c.Full = true;
  c.SetPixelRGB48(1, 0, {65535, 65535, 65535});
  EXPECT_TRUE(c.Full);
  // A single channel below 65535 is enough to clear the flag.
  c.SetPixelRGB48(1, 0, {65535, 1, 65535});
  EXPECT_FALSE(c.Full);
  EXPECT_EQ(c.GetPixelRGB48(1, 0), (TRGB48{65535, 1, 65535}));

  TIEBitmap rgb(3, 2, ie24RGB);
  rgb.SetPixelRGB(2, 1, {1, 2, 3});
  EXPECT_EQ(*rgb.GetRGBPixelAddress(2, 1), (TRGB{1, 2, 3}));
  // Column 2 starts at byte 2 * 3 = 6, so the typed address and the row pointer must meet there.
  EXPECT_EQ(rgb.GetScanline(1) + 6, reinterpret_cast<uint8_t*>(rgb.GetRGBPixelAddress(2, 1)));

  TIEBitmap k(2, 2, ieCMYK);
  k.SetPixelCMYK(1, 1, {1, 2, 3, 4});
  EXPECT_EQ(k.GetPixelCMYK(1, 1), (TCMYK{1, 2, 3, 4}));
}

TEST(BitmapOps, AlphaPlaneFullFollowsWrites) {
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    auto b = Make(4, 3, ie24RGB, file);
    // This check has to come first, because the GetAlpha call after it creates the plane.
    EXPECT_FALSE(b->HasAlphaChannel());
    EXPECT_EQ(b->GetAlpha(3, 2), 255);  // created on demand, opaque
    TIEBitmap* a = b->GetAlphaChannel();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->Full);
    // Both flags are true from here, so the next writes show that 255 leaves them and 128 clears
    // the plane's flag and the image's flag together.
    b->Full = true;
    b->SetAlpha(1, 1, 255);
    EXPECT_TRUE(a->Full);
    EXPECT_TRUE(b->Full);
    b->SetAlpha(1, 1, 128);
    EXPECT_FALSE(a->Full);
    EXPECT_FALSE(b->Full);
    EXPECT_EQ(b->GetAlpha(1, 1), 128);
    a->Fill(255);
    EXPECT_TRUE(a->Full);
    // A plane reads and writes itself.
    a->SetAlpha(0, 0, 9);
    EXPECT_EQ(a->GetAlpha(0, 0), 9);
    EXPECT_FALSE(a->Full);
    // A plane has no plane of its own, which is why its SetAlpha and GetAlpha work on its own
    // pixels.
    EXPECT_EQ(a->GetAlphaChannel(), nullptr);
    // IESyncFull derives the flag from the pixels. With one pixel at 9 it stays false; once that
    // pixel is 255 again the plane is opaque and the flag returns.
    IESyncFull(a);
    EXPECT_FALSE(a->Full);
    a->SetAlpha(0, 0, 255);
    IESyncFull(a);
    EXPECT_TRUE(a->Full);
  }
}

TEST(BitmapOps, RemoveAlphaChannelMergeIsExactAtTheEnds) {
  // 200 over 100 with alpha 255 stays 200; alpha 0 gives the background.
  TIEBitmap b(3, 1, ie24RGB);
  b.Fill(RGB(200, 200, 200));
  // The three pixels cover the opaque, the transparent and the mixed case of one blend.
  b.SetAlpha(0, 0, 255);
  b.SetAlpha(1, 0, 0);
  b.SetAlpha(2, 0, 128);
  b.RemoveAlphaChannel(true, RGB(100, 100, 100));
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetPixelRGB(0, 0), (TRGB{200, 200, 200}));
  EXPECT_EQ(b.GetPixelRGB(1, 0), (TRGB{100, 100, 100}));
  EXPECT_EQ(b.GetPixelRGB(2, 0), (TRGB{150, 150, 150}));  // 100 + round(100 * 128 / 255)
}

TEST(BitmapOps, RemoveAlphaChannelAgreesWithImageMagick) {
  if (!HaveConvert()) LUMARIS_MISSING() << "ImageMagick convert missing";
  TempDir dir;
  // 16 x 16 colours x 16 alphas: an RGBA PAM for convert, the same in our bitmap.
  const int w = 64, h = 64;
  TIEBitmap b(w, h, ie24RGB);
  std::mt19937 rng(5);
  std::ofstream pam(dir.File("in.pam"), std::ios::binary);
  pam << "P7\nWIDTH " << w << "\nHEIGHT " << h << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      TRGB c{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
      uint8_t a = static_cast<uint8_t>(rng());
      // Columns 0 and 1 are forced to the end values, where the result must be exact; the random
      // alphas elsewhere allow for rounding.
      if (x == 0) a = 0;
      if (x == 1) a = 255;
      b.SetPixelRGB(x, y, c);
      b.SetAlpha(x, y, a);
      // The PAM wants red, green, blue, alpha, so the channels are named one by one instead of
      // copying the blue-first TRGB.
      const char px[4] = {char(c.r), char(c.g), char(c.b), char(a)};
      pam.write(px, 4);
    }
  // Closing flushes the stream; convert would otherwise read a file that may be cut short.
  pam.close();
  ASSERT_EQ(std::system(("/usr/bin/convert " + dir.File("in.pam") + " -background white -alpha remove " +
                         dir.File("out.ppm"))
                            .c_str()),
            0);
  // The merge changes the bitmap in place, so the opaque column needs this copy to compare with.
  TIEBitmap orig;
  orig.Assign(&b);
  b.RemoveAlphaChannel(true, RGB(255, 255, 255));
  int ow = 0, oh = 0;
  const std::vector<uint8_t> px = ReadPPM(dir.File("out.ppm"), ow, oh);
  // The sizes are checked before px is indexed: an unreadable output leaves both at 0 and ends the
  // test here.
  ASSERT_EQ(ow, w);
  ASSERT_EQ(oh, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB got = b.GetPixelRGB(x, y);
      const uint8_t* m = &px[(static_cast<size_t>(y) * w + x) * 3];
      const uint8_t gc[3] = {got.r, got.g, got.b};
      for (int k = 0; k < 3; ++k) {
        if (x == 0) {
          ASSERT_EQ(gc[k], 255);
        } else if (x == 1) {
          ASSERT_EQ(got, orig.GetPixelRGB(x, y));
        }
        // One step of difference is allowed because the two programs may round the blend
        // differently.
        ASSERT_NEAR(gc[k], m[k], 1) << x << "," << y;
      }
    }
}

// ---------------------------------------------------------------------------
// CopyRectTo

namespace {
// Reference: every pixel of the clipped rectangle, one at a time.
void NaiveCopy(TIEBitmap& s, TIEBitmap& d, int sx, int sy, int dx, int dy, int w, int h) {
  const int bpp = BytesOf(s.PixelFormat());
  w = std::min(w, 1000);  // past that everything lies outside the small test bitmaps
  h = std::min(h, 1000);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // Lower case is the source position, upper case the destination. Testing each pixel against
      // both bitmaps replaces the clipping arithmetic, so the reference cannot share an error with
      // it.
      const int x = sx + i, y = sy + j, X = dx + i, Y = dy + j;
      if (x < 0 || y < 0 || x >= s.Width() || y >= s.Height()) continue;
      if (X < 0 || Y < 0 || X >= d.Width() || Y >= d.Height()) continue;
      if (s.PixelFormat() == ie1g && d.PixelFormat() == ie1g) {
        IESetBit(d.GetScanline(Y), X, IEGetBit(s.GetScanline(y), x) != 0);
      } else if (s.PixelFormat() == ie1g) {
        // A set bit becomes white and a clear bit black. This branch writes through SetPixelRGB,
        // so the destination has to be ie24RGB.
        const uint8_t v = IEGetBit(s.GetScanline(y), x) ? 255 : 0;
        d.SetPixelRGB(X, Y, {v, v, v});
      } else {
        // Source and destination share a format here, so the raw bytes of a pixel can be copied,
        // the fourth byte of ie32RGB included.
        std::memcpy(d.GetScanline(Y) + X * bpp, s.GetScanline(y) + x * bpp, bpp);
      }
    }
}

bool SameRows(TIEBitmap& a, TIEBitmap& b) {
  // Whole rows are compared, padding included, so a copy that writes beyond the last column is
  // noticed. Both bitmaps must have the same size and row length.
  for (int32_t y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.GetScanline(y), b.GetScanline(y), static_cast<size_t>(a.RowLen())) != 0) return false;
  return true;
}
}  // namespace

TEST(BitmapOps, CopyRectToMatchesClippedLoop) {
  struct Off {
    // A source position, a destination position and a size, in the order that CopyRectTo takes
    // them.
    int sx, sy, dx, dy, w, h;
  };
  const Off offs[] = {
      {0, 0, 0, 0, 100, 100},  {3, 2, 5, 1, 7, 4},    {0, 0, -2, 0, 6, 3},    // destination x < 0
      {0, 0, 0, -3, 6, 6},     {-3, -1, 2, 2, 8, 6},  {-4, 0, 0, 0, 3, 3},    // negative source, empty
      {2, 2, 30, 30, 5, 5},    {2, 2, -10, 0, 5, 5},  {2, 2, 0, 15, 5, 5},    // wholly outside
      {16, 10, 0, 0, 5, 5},    {1, 1, 16, 9, 4, 4},   {0, 0, 0, 0, 0, 5},     // source outside, last pixel, zero
      {5, 3, 3, 1, 1000000, 1000000},                                       // huge
  };
  const TIEPixelFormat formats[] = {ie1g, ie8g, ie16g, ie24RGB, ie32f, ieRGB48, ie32RGB};
  for (bool file : {false, true})
    for (TIEPixelFormat f : formats)
      for (const Off& o : offs) {
        SCOPED_TRACE(std::string(IEPixelFormatName(f)) + (file ? " file " : " memory ") + std::to_string(o.sx) +
                     "," + std::to_string(o.sy) + " -> " + std::to_string(o.dx) + "," + std::to_string(o.dy) +
                     " " + std::to_string(o.w) + "x" + std::to_string(o.h));
        auto s = Make(17, 11, f, file);
        // The destination uses the other kind of storage and is one row shorter, so each case
        // crosses between file and memory and clips differently at the bottom.
        auto d = Make(17, 10, f, !file);
        Scribble(*s, 1);
        Scribble(*d, 2);
        TIEBitmap want;
        // The reference starts with the destination's old content, so pixels outside the rectangle
        // are compared too.
        want.Assign(d.get());
        NaiveCopy(*s, want, o.sx, o.sy, o.dx, o.dy, o.w, o.h);
        s->CopyRectTo(d.get(), o.sx, o.sy, o.dx, o.dy, o.w, o.h);
        EXPECT_TRUE(SameRows(*d, want));
        // The same within one bitmap, overlapping itself.
        TIEBitmap self;
        self.Assign(s.get());
        // The reference reads from s while s is still unchanged and writes to a separate bitmap,
        // so overlap cannot disturb it. It must run before the self copy, where a wrong row or
        // column order would read pixels that are already overwritten.
        NaiveCopy(*s, self, o.sx, o.sy, o.dx, o.dy, o.w, o.h);
        s->CopyRectTo(s.get(), o.sx, o.sy, o.dx, o.dy, o.w, o.h);
        // Bits of ie1g outside the rectangle of a self copy are the same either way.
        EXPECT_TRUE(SameRows(*s, self));
      }
}

TEST(BitmapOps, CopyRectTo1BitInto24BitAndOtherPairs) {
  TIEBitmap s(12, 3, ie1g);
  Scribble(s, 4);
  TIEBitmap d(10, 4, ie24RGB);
  Scribble(d, 5);
  TIEBitmap want;
  want.Assign(&d);
  // Of the 9 x 9 pixels asked for, 9 x 3 remain: the source has three rows, and three rows are
  // left below row 1 of the destination.
  NaiveCopy(s, want, 3, 0, 1, 1, 9, 9);
  s.CopyRectTo(&d, 3, 0, 1, 1, 9, 9);
  EXPECT_TRUE(SameRows(d, want));
  // A pair without a rule copies nothing.
  TIEBitmap g(4, 4, ie8g);
  // The source is non-zero and the target is zero, so even one copied byte would make the last
  // check fail.
  g.Fill(1);
  TIEBitmap rgb(4, 4, ie24RGB);
  rgb.Fill(0);
  g.CopyRectTo(&rgb, 0, 0, 0, 0, 4, 4);
  EXPECT_TRUE(rgb.IsAllZero());
}

TEST(BitmapOps, CopyBitRunEveryOffsetAgainstBitLoop) {
  std::mt19937 rng(11);
  // 64 source bits, with n limited to 64 - so, keep each run inside the source. The ten
  // destination bytes leave room for the largest end, 7 + 64 = 71 bits.
  uint8_t src[8];
  for (auto& v : src) v = static_cast<uint8_t>(rng());
  for (int so = 0; so < 8; ++so)
    for (int dof = 0; dof < 8; ++dof)
      for (int n = 0; n <= 64 - so; ++n) {
        uint8_t d1[10], d2[10];
        // Both buffers start with the same random bytes, so comparing all ten also checks the bits
        // before and after the run.
        for (int i = 0; i < 10; ++i) d1[i] = d2[i] = static_cast<uint8_t>(rng());
        for (int i = 0; i < n; ++i) IESetBit(d2, dof + i, IEGetBit(src, so + i) != 0);
        CopyBitRun(d1, src, dof, sizeof src, n, so);
        ASSERT_EQ(std::memcmp(d1, d2, 10), 0) << "source " << so << " dest " << dof << " bits " << n;
        uint8_t d3[10];
        std::memcpy(d3, d1, 10);
        CopyBitRunBitwise(d3, src, dof, n, so);
        ASSERT_EQ(std::memcmp(d3, d2, 10), 0);
      }
  // A run longer than the source stops at its end; negative offsets do nothing.
  uint8_t d[4] = {0, 0, 0, 0};
  const uint8_t one[1] = {0xFF};
  // Twenty bits are asked for, but only six follow bit 2 of the one-byte source. They land on bits
  // 4 to 9: the low half of the first byte, 0x0F, and the top two bits of the second, 0xC0.
  CopyBitRun(d, one, 4, 1, 20, 2);
  EXPECT_EQ(d[0], 0x0F);
  EXPECT_EQ(d[1], 0xC0);
  CopyBitRun(d, one, -1, 1, 4, 0);
  CopyBitRun(d, one, 0, 1, 4, -1);
  EXPECT_EQ(d[0], 0x0F);
}

TEST(BitmapOps, MergeAlphaRectKeepsTheLarger) {
  TIEBitmap s(4, 4, ie24RGB), d(4, 4, ie24RGB);
  s.GetAlphaChannel()->Fill(100);
  d.GetAlphaChannel()->Fill(50);
  d.SetAlpha(3, 3, 200);
  // The 4 x 4 block placed at (2, 2) is clipped to 2 x 2. Pixel (1, 1) lies outside and keeps 50,
  // (2, 2) rises from 50 to 100, and (3, 3) keeps its larger 200.
  s.MergeAlphaRectTo(&d, 0, 0, 2, 2, 4, 4);
  EXPECT_EQ(d.GetAlpha(1, 1), 50);
  EXPECT_EQ(d.GetAlpha(2, 2), 100);
  EXPECT_EQ(d.GetAlpha(3, 3), 200);
}

// ---------------------------------------------------------------------------
// Size

TEST(BitmapOps, SetWidthAndHeightKeepTopLeft) {
  for (bool file : {false, true})
    for (TIEPixelFormat f : {ie1g, ie8p, ie24RGB, ieRGB48}) {
      SCOPED_TRACE(std::string(IEPixelFormatName(f)) + (file ? " file" : " memory"));
      auto b = Make(13, 7, f, file);
      Scribble(*b, 6);
      if (f == ie8p) b->SetPaletteColor(5, 0x112233);
      // Pixel (2, 2) lies inside both the old and the new size, so its alpha has to survive the
      // two changes.
      b->SetAlpha(2, 2, 77);
      TIEBitmap orig;
      orig.Assign(b.get());
      // The width grows while the height shrinks, so one case covers both added columns and
      // dropped rows.
      b->SetWidth(21);
      b->SetHeight(4);
      ASSERT_EQ(b->Width(), 21);
      ASSERT_EQ(b->Height(), 4);
      EXPECT_EQ(b->PixelFormat(), f);
      EXPECT_EQ(b->GetAlphaChannel()->Width(), 21);
      EXPECT_EQ(b->GetAlpha(2, 2), 77);
      if (f == ie8p) {
        EXPECT_EQ(b->GetPaletteColor(5), (TRGB{0x33, 0x22, 0x11}));
      }
      TIEBitmap want(21, 4, f);
      // The eight added columns are expected to be zero; only the old 13 x 4 block is copied over
      // them.
      want.Fill(0);
      orig.CopyRectTo(&want, 0, 0, 0, 0, 13, 4);
      // The length is computed for byte alignment, which leaves out row padding. For ie1g that is
      // 3 bytes for 21 pixels, so the three spare bits are still compared.
      for (int32_t y = 0; y < 4; ++y)
        ASSERT_EQ(std::memcmp(b->GetScanline(y), want.GetScanline(y), IEBitmapRowLen(21, b->BitCount(), 8)), 0)
            << "row " << y;
      b->SetWidth(5);
      EXPECT_EQ(b->Width(), 5);
      EXPECT_EQ(b->GetAlphaChannel()->Width(), 5);
    }
}

TEST(BitmapOps, ResizeAlignmentsSmallCases) {
  // 4 x 4 to 8 x 8 centred: old image at (2, 2) in a frame; to 2 x 2 bottom-right keeps that block.
  TIEBitmap b(4, 4, ie8g);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b.SetPixelByte(x, y, static_cast<uint8_t>(10 * y + x + 1));
  // This copy is taken before b gets an alpha plane, so the crop further down starts from the same
  // pixels without one.
  TIEBitmap c;
  c.Assign(&b);
  // Called only to create the plane, so that Resize has one to enlarge and fill.
  b.GetAlphaChannel();
  // The image is filled with 200 and the alpha with 0 outside the old area; alignment 1 centres it
  // at offset (8 - 4) / 2 = 2.
  b.Resize(8, 8, 200, 0, 1, 1);
  ASSERT_EQ(b.Width(), 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool in = x >= 2 && x < 6 && y >= 2 && y < 6;
      EXPECT_EQ(b.GetPixelByte(x, y), in ? 10 * (y - 2) + (x - 2) + 1 : 200) << x << "," << y;
      EXPECT_EQ(b.GetAlpha(x, y), in ? 255 : 0);
    }
  // Alignment 2 keeps the far corner, so the old pixel (2, 2) with 20 + 2 + 1 = 23 moves to the
  // origin and (3, 3) with 34 ends up at (1, 1).
  c.Resize(2, 2, 0, 0, 2, 2);
  EXPECT_EQ(c.GetPixelByte(0, 0), 23);
  EXPECT_EQ(c.GetPixelByte(1, 1), 34);
}

TEST(BitmapOps, ResizeAgreesWithImageMagickExtent) {
  if (!HaveConvert()) LUMARIS_MISSING() << "ImageMagick convert missing";
  TempDir dir;
  struct Case {
    // One align value is used for both directions and must name the same position as gravity: 0 is
    // the near edge, 1 the centre, 2 the far edge.
    int w0, h0, w, h, align;
    const char* gravity;
  };
  // Even size differences: ImageMagick rounds an odd half difference up, the
  // alignment truncates it.
  const Case cases[] = {{4, 4, 8, 8, 1, "center"}, {8, 8, 4, 4, 2, "southeast"}, {6, 7, 12, 3, 1, "center"},
                        {9, 4, 4, 9, 2, "southeast"}, {4, 4, 8, 8, 0, "northwest"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w0) + "x" + std::to_string(c.h0) + " -> " + std::to_string(c.w) + "x" +
                 std::to_string(c.h) + " " + c.gravity);
    TIEBitmap b(c.w0, c.h0, ie24RGB);
    std::mt19937 rng(c.w * 7 + c.h);
    for (int y = 0; y < c.h0; ++y)
      for (int x = 0; x < c.w0; ++x) b.SetPixelRGB(x, y, {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
    WritePPM(b, dir.File("in.ppm"));
    ASSERT_EQ(std::system(("/usr/bin/convert " + dir.File("in.ppm") + " -background '#102030' -gravity " +
                           c.gravity + " -extent " + std::to_string(c.w) + "x" + std::to_string(c.h) + " " +
                           dir.File("out.ppm"))
                              .c_str()),
              0);
    // The background has to be the same colour as the '#102030' given to convert, or the added
    // border would differ.
    b.Resize(c.w, c.h, RGB(0x10, 0x20, 0x30), 255, c.align, c.align);
    int ow = 0, oh = 0;
    const std::vector<uint8_t> px = ReadPPM(dir.File("out.ppm"), ow, oh);
    ASSERT_EQ(ow, c.w);
    ASSERT_EQ(oh, c.h);
    ASSERT_EQ(b.Width(), c.w);
    ASSERT_EQ(b.Height(), c.h);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const TRGB g = b.GetPixelRGB(x, y);
        const uint8_t* m = &px[(static_cast<size_t>(y) * c.w + x) * 3];
        // The file bytes are red first, so they are turned round to build a TRGB.
        ASSERT_EQ((TRGB{m[2], m[1], m[0]}), g) << x << "," << y;
      }
  }
}

TEST(BitmapOps, MoveRectFillsTheVacatedArea) {
  TIEBitmap b(6, 3, ie8g);
  for (int x = 0; x < 6; ++x)
    for (int y = 0; y < 3; ++y) b.SetPixelByte(x, y, static_cast<uint8_t>(x + 1));
  // Columns 0 to 2 move to 3 to 5 and overwrite 4, 5 and 6 there; the columns they leave get the
  // fill value 9.
  b.MoveRect(0, 0, 2, 2, 3, 0, 9, true);
  const uint8_t want[6] = {9, 9, 9, 1, 2, 3};
  for (int y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(b.GetScanline(y), want, 6), 0);
}

TEST(BitmapOps, AssignImageKeepsAlphaAndAlignment) {
  TIEBitmap src(5, 3, ie8p);
  src.SetPaletteColor(1, 0x010203);
  src.Fill(1);
  // Full is set on the source so that the later check shows the flag is not simply taken over
  // while the target keeps an alpha of 40.
  src.Full = true;
  TIEBitmap d(5, 3, ie24RGB);
  // Alignment is counted in bits: with 8 a row of five one-byte pixels takes exactly 5 bytes,
  // which the check of RowLen relies on.
  d.SetRowAlignment(8);
  d.SetAlpha(1, 1, 40);
  d.AssignImage(&src);
  EXPECT_EQ(d.PixelFormat(), ie8p);
  EXPECT_EQ(d.RowAlignment(), 8);
  EXPECT_EQ(d.RowLen(), 5);
  EXPECT_FALSE(d.Full);
  EXPECT_EQ(d.GetAlpha(1, 1), 40);
  EXPECT_EQ(d.GetPixelAsRGB(4, 2), (TRGB{3, 2, 1}));
  TIEBitmap empty;
  // An empty source leaves the target with its old size instead of clearing it.
  d.AssignImage(&empty);
  EXPECT_EQ(d.Width(), 5);
}

// ---------------------------------------------------------------------------
// Platform bitmaps

TEST(BitmapOps, CopyFromTBitmapEveryPlatformFormat) {
  struct Case {
    TPixelFormat pf;
    std::vector<uint8_t> row;  // first row's first bytes
    TIEPixelFormat want;
    TRGB pixel0;
  };
  // The 5-bit and 6-bit channels are shifted up without filling the low bits, so white comes out
  // as 31 << 3 = 248 and, for the green of pf16bit, 63 << 2 = 252.
  const Case cases[] = {
      {pf1bit, {0x80}, ie1g, {255, 255, 255}},
      {pf15bit, {0xFF, 0xFF}, ie24RGB, {248, 248, 248}},
      {pf15bit, {0x1F, 0x7C}, ie24RGB, {248, 0, 248}},  // 0x7C1F: red and blue
      {pf16bit, {0xFF, 0xFF}, ie24RGB, {248, 252, 248}},
      {pf16bit, {0xE0, 0x07}, ie24RGB, {0, 252, 0}},    // green
      {pf24bit, {1, 2, 3}, ie24RGB, {1, 2, 3}},
      {pf32bit, {1, 2, 3, 4}, ie32RGB, {1, 2, 3}},
  };
  for (bool file : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(int(c.pf)) + (file ? " file" : " memory"));
      TBitmap t(3, 2, c.pf);
      // The data goes into the second row and is read back at y = 1, so a copy that turned the
      // rows upside down would fail.
      std::memcpy(t.ScanLine(1), c.row.data(), c.row.size());
      TIEBitmap b;
      if (file) b.FileThreshold = 0;
      b.Full = true;
      b.CopyFromTBitmap(&t);
      EXPECT_EQ(b.Location(), file ? ieFile : ieMemory);
      EXPECT_EQ(b.PixelFormat(), c.want);
      EXPECT_EQ(b.Width(), 3);
      EXPECT_FALSE(b.Full);
      EXPECT_EQ(b.GetPixelAsRGB(0, 1), c.pixel0);
      if (c.pf == pf32bit) {
        // The fourth byte of a 32-bit pixel is carried over unchanged.
        EXPECT_EQ(b.GetScanline(1)[3], 4);
      }
    }
  // Indexed8 with its colour table, and a two-colour 1-bit bitmap as ie8p.
  TBitmap p(3, 1, pf8bit);
  std::vector<TRGBQuad> table(256);
  table[7] = {10, 20, 30, 0};
  p.SetColorTable(table);
  p.ScanLine(0)[2] = 7;
  TIEBitmap b;
  b.CopyFromTBitmap(&p);
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.GetPixelAsRGB(2, 0), (TRGB{10, 20, 30}));
  TBitmap two(10, 1, pf1bit);
  // Entry 0 is red and entry 1 is blue, as the quads list blue first. These colours cannot be held
  // by the black and white of ie1g, so the copy becomes ie8p with bit values as palette indexes.
  two.SetColorTable({{0, 0, 255, 0}, {255, 0, 0, 0}});
  two.ScanLine(0)[1] = 0x40;  // pixel 9
  TIEBitmap t2;
  t2.CopyFromTBitmap(&two);
  EXPECT_EQ(t2.PixelFormat(), ie8p);
  EXPECT_EQ(t2.GetPixelByte(9, 0), 1);
  EXPECT_EQ(t2.GetPixelByte(8, 0), 0);
  EXPECT_EQ(t2.GetPixelAsRGB(9, 0), (TRGB{255, 0, 0}));
}

TEST(BitmapOps, CopyFromTBitmapIntoPlatformStorageLeavesTheCallerAlone) {
  TBitmap src(4, 2, pf16bit);
  const uint16_t wv = 0xFFFF;
  std::memcpy(src.ScanLine(0), &wv, 2);
  TIEBitmap b;
  // The location is chosen before the copy, which must then build its storage there.
  ASSERT_TRUE(b.SetLocation(ieTBitmap));
  b.CopyFromTBitmap(&src);
  EXPECT_EQ(src.PixelFormat(), pf16bit);  // the caller's bitmap is not switched
  EXPECT_EQ(b.Location(), ieTBitmap);
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.Width(), 4);
  const TRGB c = b.GetPixelAsRGB(0, 0);
  // Only a lower bound is checked, because the full 5-bit value may be expanded to 248 or to a
  // brighter value up to 255.
  EXPECT_GE(c.r, 248);
  // An 8-bit bitmap goes into a platform bitmap of our own with its colours.
  TBitmap p(2, 1, pf8bit);
  std::vector<TRGBQuad> table(256);
  table[3] = {1, 2, 3, 0};
  p.SetColorTable(table);
  p.ScanLine(0)[1] = 3;
  TBitmap copy;
  CopyTBitmapSameFormat(&p, &copy);
  EXPECT_EQ(copy.PixelFormat(), pf8bit);
  EXPECT_EQ(copy.ScanLine(0)[1], 3);
  EXPECT_EQ(copy.ColorTable()[3].rgbRed, 3);
  TBitmap none;
  // Copying a bitmap that was never given a size must not leave the former 2 columns in place; the
  // target ends up 1 wide.
  CopyTBitmapSameFormat(&none, &copy);
  EXPECT_EQ(copy.Width(), 1);
}

TEST(BitmapOps, IsGrayScaleAndIsAllZero) {
  TIEBitmap b(3, 2, ie24RGB);
  b.Fill(0);
  EXPECT_TRUE(b.IsAllZero());
  EXPECT_TRUE(b.IsGrayScale());
  // Only the last pixel changes, so a scan that stops early would still report all zero.
  b.SetPixelRGB(2, 1, {5, 5, 5});
  EXPECT_FALSE(b.IsAllZero());
  EXPECT_TRUE(b.IsGrayScale());
  b.SetPixelRGB(2, 1, {5, 6, 5});
  EXPECT_FALSE(b.IsGrayScale());
  TIEBitmap p(2, 2, ie8p);
  for (int i = 0; i < 256; ++i) p.SetPaletteColor(i, static_cast<uint32_t>(i * 0x010101));
  EXPECT_TRUE(p.IsGrayScale());
  // No pixel was set to index 200, so for a palette image the colour table alone decides.
  p.SetPaletteColor(200, 0x010203);
  EXPECT_FALSE(p.IsGrayScale());
  TIEBitmap g(2, 2, ie16g);
  EXPECT_TRUE(g.IsGrayScale());
  // CMYK and Lab images carry colour: gray only when their pixels read gray.
  for (TIEPixelFormat f : {ieCMYK, ieCIELab}) {
    SCOPED_TRACE(IEPixelFormatName(f));
    TIEBitmap c(2, 2, f);
    c.Fill(RGB(255, 255, 255));
    EXPECT_TRUE(c.IsGrayScale());
    // One coloured pixel in the last corner is enough to make the image count as colour.
    c.FillRect(1, 1, 1, 1, RGB(255, 0, 0));
    EXPECT_FALSE(c.IsGrayScale());
  }
}

}  // namespace test_bitmapops
