// The resamplers beside the two-pass engine: nearest neighbour in every
// format, fast linear, the projections of 1-bit pages, the 1-bit front ends
// and box shrinker, the area-coverage bilinear and bicubic, and the target
// formats the dispatcher gives. Pillow and netpbm serve as oracles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "processing/ieresample.h"
#include "processing/ieresamplers.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_resamplers {

namespace {

// The access test comes first so that no shell is started when the interpreter is absent. The
// import then tells a Python without Pillow from one that has it, and the oracle tests ask here
// before they compare anything.
bool HavePillow() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// The pixel bytes of every row, top row first, padding left out.
std::string Raw(TIEBitmap& b) {
  std::string s;
  // Rounds the bits of a row up to whole bytes: 13 pixels of 1 bit give (13 + 7) / 8 = 2 bytes, 13
  // pixels of 24 bits give 39. The product is taken in 64 bits so that a wide row can't overflow.
  const int64_t used = (int64_t{b.Width()} * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) s.append(reinterpret_cast<const char*>(b.GetScanline(y)), used);
  return s;
}

// Fills the pixels with a repeatable pseudo-random pattern: the same seed and size give the same
// image on each run, so a failure can be reproduced. The 32-bit state wraps by design, and its top
// byte is used because the low bits of such a generator repeat after short periods.
void FillBytes(TIEBitmap& b, uint32_t seed) {
  const int64_t used = (int64_t{b.Width()} * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.GetScanline(y);
    for (int64_t i = 0; i < used; ++i) {
      seed = seed * 134775813u + 1u;
      r[i] = static_cast<uint8_t>(seed >> 24);
    }
  }
  if (b.BitCount() == 1 && b.Width() % 8) {  // keep the padding bits clear
    // Width 13 leaves 5 used bits in the last byte: 0xFF << 3, cut to a byte, is 0xF8, which keeps
    // the five high bits. Raw compares whole bytes, so stray padding bits would show up as
    // differences from Pillow, which writes zeros there.
    for (int32_t y = 0; y < b.Height(); ++y) b.GetScanline(y)[b.Width() / 8] &= static_cast<uint8_t>(0xFF << (8 - b.Width() % 8));
  }
}

// Runs a Pillow statement on raw bytes: `im` is Image.frombytes(mode, (w, h),
// the input file); the statement's image `r` is written back as raw bytes.
std::string PillowRaw(TempDir& dir, const std::string& mode, int32_t w, int32_t h, const std::string& bytes,
                      const std::string& statement) {
  const std::string in = dir.File("in.raw"), out = dir.File("out.raw"), py = dir.File("op.py");
  if (!WriteFile(in, bytes)) return "";
  WriteFile(py, "import sys\nfrom PIL import Image\nim=Image.frombytes('" + mode + "',(" + std::to_string(w) + "," +
                    std::to_string(h) + "),open(sys.argv[1],'rb').read())\nr=" + statement +
                    "\nopen(sys.argv[2],'wb').write(r.tobytes())\n");
  // The tests call this repeatedly with one directory, so the old output must go first. Otherwise
  // a script that fails would leave the previous call's pixels to be read as this call's result.
  std::remove(out.c_str());
  RunTool("/usr/bin/python3 " + ShellQuote(py) + " " + ShellQuote(in) + " " + ShellQuote(out));
  return ReadFileBytes(out);
}

// ---- The edge cases ----

TEST(Resamplers, NearestTakesEveryOtherPixelAndKeepsThePalette) {
  TIEBitmap src(4, 4, ie8p);
  for (int i = 0; i < 256; ++i) src.SetPaletteColor(i, static_cast<uint32_t>(0x010203 * i));
  // Each value encodes its own position, so a result tells which source pixel was picked: 10 at
  // (1, 1) is 2 * 4 + 2, the source pixel (2, 2).
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) src.SetPixelByte(x, y, static_cast<uint8_t>(y * 4 + x));
  TIEBitmap dst(2, 2, ie24RGB);  // another format: allocated in the source's first
  ASSERT_TRUE(ResampleBitmap(&src, &dst, rfNone, nullptr, nullptr));
  ASSERT_EQ(dst.PixelFormat(), ie8p);
  EXPECT_EQ(dst.GetPixelByte(0, 0), 0);
  EXPECT_EQ(dst.GetPixelByte(1, 0), 2);
  EXPECT_EQ(dst.GetPixelByte(0, 1), 8);
  EXPECT_EQ(dst.GetPixelByte(1, 1), 10);
  EXPECT_EQ(dst.GetPaletteColor(77), src.GetPaletteColor(77));
}

TEST(Resamplers, FastLinearBoxesShareAColumnAndRatioOneCopies) {
  TIEBitmap src(8, 1, ie24RGB);
  const uint8_t v[8] = {0, 30, 61, 90, 120, 151, 180, 255};
  for (int32_t x = 0; x < 8; ++x) src.SetPixelRGB(x, 0, TRGB{v[x], v[x], v[x]});
  TIEBitmap dst(4, 1, ie24RGB);
  ASSERT_TRUE(ResampleBitmap(&src, &dst, rfFastLinear, nullptr, nullptr));
  // Each box spans three columns and shares its end column with the next: 0 to 2, 2 to 4, 4 to 6.
  // The sums are divided as integers, so 91 / 3 gives 30 and 271 / 3 gives 90.
  EXPECT_EQ(dst.GetPixelRGB(0, 0).g, (0 + 30 + 61) / 3);
  EXPECT_EQ(dst.GetPixelRGB(1, 0).g, (61 + 90 + 120) / 3);
  EXPECT_EQ(dst.GetPixelRGB(2, 0).g, (120 + 151 + 180) / 3);
  // The last box would start at column 6 and run past the row. The expected value is column 6
  // alone, so the 255 in column 7 has no part in the result.
  EXPECT_EQ(dst.GetPixelRGB(3, 0).g, 180);

  // A height-only resize leaves every column as it was (no horizontal blur).
  TIEBitmap cols(50, 40, ie24RGB), tall(50, 80, ie24RGB);
  // The rows are identical, so mixing them vertically can't change a value, and a difference in
  // the result must come from mixing columns. The largest component is 49 * 5 = 245, which still
  // fits a byte.
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 50; ++x)
      cols.SetPixelRGB(x, y, TRGB{static_cast<uint8_t>(x * 5), static_cast<uint8_t>(x * 3), static_cast<uint8_t>(x)});
  ASSERT_TRUE(ResampleBitmap(&cols, &tall, rfFastLinear, nullptr, nullptr));
  for (int32_t y = 0; y < 80; ++y)
    for (int32_t x = 0; x < 50; ++x) ASSERT_EQ(tall.GetPixelRGB(x, y), cols.GetPixelRGB(x, 0)) << x << "," << y;
}

TEST(Resamplers, BilinearStaysInRangeBicubicIsClamped) {
  TIEBitmap src(2, 2, ie24RGB);
  src.SetPixelRGB(0, 0, TRGB{10, 200, 30});
  src.SetPixelRGB(1, 0, TRGB{90, 20, 30});
  src.SetPixelRGB(0, 1, TRGB{50, 60, 250});
  src.SetPixelRGB(1, 1, TRGB{70, 100, 0});
  TIEBitmap dst(9, 7, ie24RGB);
  ASSERT_TRUE(ResampleBitmap(&src, &dst, rfBilinear, nullptr, nullptr));
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 9; ++x) {
      const TRGB p = dst.GetPixelRGB(x, y);
      // Bilinear weights are not negative and sum to one, so each channel must stay between the
      // smallest and largest of its four source values: b in 10..90, g in 20..200, r in 0..250.
      // The lower bound of r needs no test because the type is unsigned.
      EXPECT_TRUE(p.b >= 10 && p.b <= 90 && p.g >= 20 && p.g <= 200 && p.r <= 250) << x << "," << y;
    }
  // A hard step overshoots under bicubic: clamped at 255, never wrapped.
  TIEBitmap step(6, 1, ie8g), big(30, 1, ie8g);
  // Enlarged five times, the step between source pixels 2 and 3 falls at x = 15. Columns 11 to 17
  // are left unchecked as the transition. A value such as 260 that wrapped would become 4 and fail
  // the bound of 200 on the bright side.
  const uint8_t s[6] = {0, 0, 0, 255, 255, 255};
  for (int32_t x = 0; x < 6; ++x) step.SetPixelByte(x, 0, s[x]);
  ASSERT_TRUE(ResampleBitmap(&step, &big, rfBicubic, nullptr, nullptr));
  int whites = 0;
  for (int32_t x = 0; x < 30; ++x) {
    const uint8_t v = big.GetPixelByte(x, 0);
    if (x >= 18) {
      EXPECT_GE(v, 200) << x;
    }
    if (x <= 10) {
      EXPECT_LE(v, 55) << x;
    }
    whites += v == 255;
  }
  EXPECT_GT(whites, 3);
}

TEST(Resamplers, SixteenBitBicubicKeepsLowBytes) {
  for (TIEPixelFormat f : {ie16g, ieRGB48}) {
    const int ch = f == ie16g ? 1 : 3;
    TIEBitmap src(40, 6, f);
    for (int32_t y = 0; y < 6; ++y) {
      auto* r = reinterpret_cast<uint16_t*>(src.GetScanline(y));
      // The ramp peaks at 1500 * 39 + 11 = 58511, inside 16 bits. Dividing i by ch gives the three
      // channels of an ieRGB48 pixel the same value.
      for (int32_t i = 0; i < 40 * ch; ++i) r[i] = static_cast<uint16_t>(1500 * (i / ch) + 11);
    }
    // The first size only narrows the image and keeps its height, the second enlarges both ways,
    // so horizontal and vertical passes are covered. Row 2, read below, exists in both.
    for (auto [w, h] : {std::pair{17, 6}, std::pair{97, 13}}) {
      TIEBitmap dst(w, h, f);
      ASSERT_TRUE(ResampleBitmap(&src, &dst, rfBicubic, nullptr, nullptr));
      ASSERT_EQ(dst.PixelFormat(), f);
      int lowBytes = 0;
      // An engine that worked in 8 bits and shifted the result back up would leave each low byte
      // zero. A few can be zero by chance, hence the demand for more than half of the samples and
      // not for all.
      for (int32_t i = 0; i < w * ch; ++i) lowBytes += (reinterpret_cast<uint16_t*>(dst.GetScanline(2))[i] & 0xFF) != 0;
      EXPECT_GT(lowBytes, w * ch / 2);
    }
  }
}

// ---- Oracles ----

TEST(Resamplers, NearestIntegerEnlargementsEqualPillow) {
  if (!HavePillow()) LUMARIS_MISSING() << "python3 with Pillow missing";
  TempDir dir;
  struct Case {
    TIEPixelFormat format;
    const char* mode;  // Pillow's mode for the same bytes
  };
  // ieRGB48 is compared plane by plane further down, so its mode string serves only the trace
  // message.
  const Case cases[] = {{ie1g, "1"}, {ie8g, "L"}, {ie16g, "I;16"}, {ie24RGB, "RGB"}, {ieCMYK, "CMYK"}, {ieRGB48, ""}};
  for (const Case& c : cases)
    for (int k : {2, 4}) {
      SCOPED_TRACE(std::string(c.mode) + " x" + std::to_string(k));
      TIEBitmap src(13, 7, c.format);
      FillBytes(src, 7u + k);
      TIEBitmap dst(13 * k, 7 * k, c.format);
      ASSERT_TRUE(ResampleBitmap(&src, &dst, rfNone, nullptr, nullptr));
      const std::string op = "im.resize((" + std::to_string(13 * k) + "," + std::to_string(7 * k) + "), Image.NEAREST)";
      if (c.format != ieRGB48) {
        EXPECT_EQ(Raw(dst), PillowRaw(dir, c.mode, 13, 7, Raw(src), op));
        continue;
      }
      // 48-bit pixels: each channel as a 16-bit plane.
      for (int ch = 0; ch < 3; ++ch) {
        // Picks one channel out of the interleaved samples as a packed 16-bit image without row
        // padding. The two bytes are copied as they lie in memory, which matches Pillow's
        // little-endian I;16 on a little-endian machine.
        auto plane = [&](TIEBitmap& b) {
          std::string s;
          for (int32_t y = 0; y < b.Height(); ++y) {
            const auto* r = reinterpret_cast<const uint16_t*>(b.GetScanline(y));
            for (int32_t x = 0; x < b.Width(); ++x) s.append(reinterpret_cast<const char*>(&r[3 * x + ch]), 2);
          }
          return s;
        };
        EXPECT_EQ(plane(dst), PillowRaw(dir, "I;16", 13, 7, plane(src), op)) << ch;
      }
    }
}

TEST(Resamplers, BilinearReductionsEqualPillowReduce) {
  if (!HavePillow()) LUMARIS_MISSING() << "python3 with Pillow missing";
  TempDir dir;
  for (TIEPixelFormat f : {ie8g, ie24RGB})
    for (int k : {2, 3, 4}) {
      // Both sides are exact multiples of k, so Pillow's reduce has no partial boxes at the edges:
      // k = 3 gives 108 x 21 reduced to 36 x 7.
      const int32_t w = 12 * k * 3, h = 7 * k;
      TIEBitmap src(w, h, f);
      FillBytes(src, 99u + k);
      TIEBitmap dst(w / k, h / k, f);
      ASSERT_TRUE(ResampleBitmap(&src, &dst, rfBilinear, nullptr, nullptr));
      const std::string theirs =
          PillowRaw(dir, f == ie8g ? "L" : "RGB", w, h, Raw(src), "im.reduce(" + std::to_string(k) + ")");
      const std::string ours = Raw(dst);
      // Stops here when the script gave no output or too little, before the loop indexes both
      // strings by the length of one.
      ASSERT_EQ(ours.size(), theirs.size());
      // The casts matter where char is signed: 127 and 128 would otherwise compare as 127 and
      // -128. One level of difference is allowed for rounding.
      for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_NEAR(static_cast<uint8_t>(ours[i]), static_cast<uint8_t>(theirs[i]), 1) << "k " << k << " byte " << i;
    }
}

// A P4 file as an ie1g bitmap (PBM's 1 is black, ours white).
std::unique_ptr<TIEBitmap> ReadPbm(const std::string& path) {
  const std::string s = ReadFileBytes(path);
  int w = 0, h = 0, used = 0;
  // %n stores how many characters were read and does not count in the return value, so two
  // conversions mean success. A header with a comment line between the fields doesn't match and
  // gives nullptr.
  if (std::sscanf(s.c_str(), "P4 %d %d%n", &w, &h, &used) != 2 || w <= 0 || h <= 0) return nullptr;
  // One whitespace byte separates the height from the pixels. For "P4", newline, "13 7", newline,
  // used is 7 and the data starts at 8.
  const size_t start = static_cast<size_t>(used) + 1;
  const size_t rowBytes = static_cast<size_t>((w + 7) / 8);
  // A truncated file is refused here, since the loop below reads bits at computed offsets without
  // further checks: 13 x 7 needs 2 * 7 = 14 bytes after the header.
  if (s.size() < start + rowBytes * h) return nullptr;
  auto b = std::make_unique<TIEBitmap>(w, h, ie1g);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) IESetBit(b->GetScanline(y), x, !IEGetBit(s.data() + start + rowBytes * y, x));
  return b;
}

TEST(Resamplers, ProjectionOfAPbmtextPageEqualsTheReference) {
  if (!HavePillow() || access("/usr/bin/pbmtext", X_OK) != 0) LUMARIS_MISSING() << "netpbm or Pillow missing";
  TempDir dir;
  const std::string pbm = dir.File("page.pbm"), ref = dir.File("ref.raw"), py = dir.File("ref.py");
  RunTool("/usr/bin/pbmtext 'Projections keep the strokes, 1234567890.' > " + ShellQuote(pbm) + " 2>/dev/null");
  auto page = ReadPbm(pbm);
  ASSERT_TRUE(page);
  // A black rule in the last column and the last row must survive.
  const int32_t sw = page->Width(), sh = page->Height();
  for (int32_t y = 0; y < sh; ++y) IESetBit(page->GetScanline(y), sw - 1, false);
  // Only each third pixel of the last row is set, but x = 0 is among them. That matters for the
  // final check, as the first output column looks at source column 0 alone.
  for (int32_t x = 0; x < sw; x += 3) IESetBit(page->GetScanline(sh - 1), x, false);
  // The page as the reference sees it (0 black), through a file of bytes.
  std::string bytes;
  for (int32_t y = 0; y < sh; ++y)
    for (int32_t x = 0; x < sw; ++x) bytes.push_back(IEGetBit(page->GetScanline(y), x) ? 1 : 0);
  ASSERT_TRUE(WriteFile(dir.File("page.raw"), bytes));
  const int32_t dw = sw / 4, dh = sh / 4;
  // In this reference an output pixel is black if any source pixel in its range is. Ranges include
  // both ends and share a boundary: 40 columns to 10 give 0..0, 0..4, 4..8 and so on, and the last
  // one, 32..39, is stretched to the edge. Rows follow the same rule.
  WriteFile(py, "import sys\n"
                "sw,sh,dw,dh=" + std::to_string(sw) + "," + std::to_string(sh) + "," + std::to_string(dw) + "," +
                    std::to_string(dh) +
                    "\n"
                    "px=open(sys.argv[1],'rb').read()\n"
                    "m=lambda k: min(sw-1,int((sw/dw)*k))\n"
                    "l=sh/dh\n"
                    "out=bytearray()\n"
                    "for j in range(dh):\n"
                    " y0=0 if j==0 else min(sh-1,int(l*(j-1)))\n"
                    " y1=sh-1 if j==dh-1 else (0 if j==0 else min(sh-1,int(l*j)))\n"
                    " for k in range(dw):\n"
                    "  x0=0 if k==0 else m(k-1)\n"
                    "  x1=sw-1 if k==dw-1 else (0 if k==0 else m(k))\n"
                    "  black=any(px[y*sw+x]==0 for y in range(y0,y1+1) for x in range(x0,x1+1))\n"
                    "  out.append(0 if black else 1)\n"
                    "open(sys.argv[2],'wb').write(out)\n");
  RunTool("/usr/bin/python3 " + ShellQuote(py) + " " + ShellQuote(dir.File("page.raw")) + " " + ShellQuote(ref));
  const std::string expected = ReadFileBytes(ref);
  // A failed script is caught here by size, so it isn't mistaken for a projection that differs.
  ASSERT_EQ(expected.size(), static_cast<size_t>(dw) * dh);
  TIEBitmap out(dw, dh, ie24RGB);
  ASSERT_TRUE(ResampleBitmap(page.get(), &out, rfProjectBW, nullptr, nullptr));
  ASSERT_EQ(out.PixelFormat(), ie1g);
  std::string ours;
  for (int32_t y = 0; y < dh; ++y)
    for (int32_t x = 0; x < dw; ++x) ours.push_back(IEGetBit(out.GetScanline(y), x) ? 1 : 0);
  EXPECT_EQ(ours, expected);
  for (int32_t y = 0; y < dh; ++y) EXPECT_FALSE(IEGetBit(out.GetScanline(y), dw - 1)) << y;
  EXPECT_FALSE(IEGetBit(out.GetScanline(dh - 1), 0));
}

TEST(Resamplers, ProjectionOf24BitPixels) {
  // One black pixel in the last column or row survives; a mid gray never decides.
  struct Case {
    int32_t x, y;
    TRGB color;
    bool black;  // expected in the result
  };
  // The first two pixels sit in the last column and last row, where a range cut short would lose
  // them. The last two colours, a mid gray and a red of 200, must leave the white page without a
  // black pixel.
  const Case cases[] = {
      {39, 10, {0, 0, 0}, true}, {5, 29, {0, 0, 0}, true},          {20, 15, {0, 0, 0}, true},
      {20, 15, {128, 128, 128}, false}, {20, 15, {0, 0, 200}, false},
  };
  for (const Case& c : cases) {
    TIEBitmap src(40, 30, ie24RGB);
    src.Fill(static_cast<double>(RGB(255, 255, 255)));
    src.SetPixelRGB(c.x, c.y, c.color);
    TIEBitmap dst(10, 10, ie24RGB);
    ASSERT_TRUE(ResampleBitmap(&src, &dst, rfProjectBW, nullptr, nullptr));
    ASSERT_EQ(dst.PixelFormat(), ie1g);
    int blacks = 0;
    for (int32_t y = 0; y < 10; ++y)
      for (int32_t x = 0; x < 10; ++x) blacks += !IEGetBit(dst.GetScanline(y), x);
    // Only presence is tested, because one source pixel may darken several results: by the range
    // rule of the previous test, column 20 belongs to both 16..20 and 20..24.
    EXPECT_EQ(blacks > 0, c.black) << c.x << "," << c.y;
    // White kept over black: a 24-bit white pixel on black.
    TIEBitmap dark(40, 30, ie24RGB);
    dark.Fill(0);
    // Inverting the colour reuses the same table for the opposite projection: black becomes white,
    // gray 128 becomes 127, and the red becomes b 255, g 255, r 55, which must not count as white.
    dark.SetPixelRGB(c.x, c.y, TRGB{static_cast<uint8_t>(255 - c.color.b), static_cast<uint8_t>(255 - c.color.g),
                                    static_cast<uint8_t>(255 - c.color.r)});
    TIEBitmap wb(10, 10, ie24RGB);
    ASSERT_TRUE(ResampleBitmap(&dark, &wb, rfProjectWB, nullptr, nullptr));
    int whites = 0;
    for (int32_t y = 0; y < 10; ++y)
      for (int32_t x = 0; x < 10; ++x) whites += IEGetBit(wb.GetScanline(y), x) ? 1 : 0;
    EXPECT_EQ(whites > 0, c.black) << c.x << "," << c.y;
  }
}

TEST(Resamplers, ShrinkOfARectangleEqualsTheSameRectangleAtTheOrigin) {
  TIEBitmap big(300, 200, ie1g);
  FillBytes(big, 5);
  // The left edge 37 is not a multiple of 8, so the shrinker must start inside a byte of the big
  // image, while the copy starts on a byte boundary. Equal results show that the bit offset is
  // handled.
  const int32_t left = 37, top = 23, w = 150, h = 120;
  TIEBitmap part(w, h, ie1g);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) IESetBit(part.GetScanline(y), x, IEGetBit(big.GetScanline(top + y), left + x) != 0);
  // The sizes cover a whole ratio (120 rows to 30), fractional ones (150 columns to 37) and no
  // reduction at all.
  for (auto [dw, dh] : {std::pair{40, 30}, std::pair{37, 61}, std::pair{150, 120}}) {
    TIEBitmap a(dw, dh, ie24RGB), b(dw, dh, ie24RGB);
    // The right and bottom coordinates are inclusive, hence the - 1: columns 37 to 186 make 150.
    ASSERT_TRUE(Shrink1BitToGray24(&big, left, top, left + w - 1, top + h - 1, &a));
    ASSERT_TRUE(Shrink1BitToGray24(&part, 0, 0, w - 1, h - 1, &b));
    EXPECT_EQ(Raw(a), Raw(b)) << dw << "x" << dh;
  }
  // A rectangle reaching past the source reads nothing outside it.
  TIEBitmap c(20, 20, ie24RGB);
  EXPECT_TRUE(Shrink1BitToGray24(&big, 280, 180, 400, 300, &c));
}

TEST(Resamplers, OneBitSourcesToGray) {
  TIEBitmap src(64, 48, ie1g);
  FillBytes(src, 11);
  for (TResampleFilter f : {rfFastLinear, rfMitchell, rfTriangle}) {
    // The first size shrinks by four both ways; the second doubles the width while the height
    // shrinks, so the two axes go in opposite directions.
    for (auto [w, h] : {std::pair{16, 12}, std::pair{128, 30}}) {
      // The target starts as ie1g on purpose: the call has to change it to ie24RGB to hold the
      // gray levels.
      TIEBitmap dst(w, h, ie1g);
      ASSERT_TRUE(ResampleBitmap(&src, &dst, f, nullptr, nullptr));
      ASSERT_EQ(dst.PixelFormat(), ie24RGB);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          const TRGB p = dst.GetPixelRGB(x, y);
          ASSERT_TRUE(p.r == p.g && p.g == p.b);
        }
    }
  }
}

TEST(Resamplers, TargetFormatsOfTheDispatcher) {
  const TIEPixelFormat formats[] = {ie1g, ie8g, ie16g, ie24RGB};
  for (TIEPixelFormat f : formats)
    for (int fi = rfNone; fi <= rfProjectWB; ++fi) {
      const auto filter = static_cast<TResampleFilter>(fi);
      TIEBitmap src(30, 20, f);
      FillBytes(src, 3);
      TIEBitmap dst(11, 9, f);
      ASSERT_TRUE(ResampleBitmap(&src, &dst, filter, nullptr, nullptr)) << f << " " << fi;
      const bool project = filter == rfProjectBW || filter == rfProjectWB;
      // A range test on the enumerators: reordering them would change which filters count as
      // kernels here.
      const bool kernel = filter >= rfTriangle && filter <= rfLinear;
      TIEPixelFormat expected;
      // The order of these tests carries the rule. Nearest keeps the source format whatever it is,
      // and ie8g is settled before the projections, so a projected ie8g image stays ie8g while
      // ie16g and ie24RGB become ie1g. Of the rest, ie16g keeps its depth only for the kernels,
      // bilinear and bicubic.
      if (filter == rfNone) expected = f;
      else if (f == ie1g) expected = project ? ie1g : ie24RGB;
      else if (f == ie8g) expected = ie8g;
      else if (project) expected = ie1g;
      else if (f == ie16g) expected = (kernel || filter == rfBilinear || filter == rfBicubic) ? ie16g : ie24RGB;
      else expected = ie24RGB;
      EXPECT_EQ(dst.PixelFormat(), expected) << "format " << f << " filter " << fi;
      EXPECT_EQ(dst.Width(), 11);
      EXPECT_EQ(dst.Height(), 9);
    }
}

TEST(Resamplers, FillTransparentPixels) {
  TIEBitmap b(4, 2, ie24RGB);
  b.Fill(0);
  b.GetAlphaChannel()->SetPixelByte(1, 1, 0);
  // An alpha of 3 is nearly transparent but not zero, so this pixel must keep its colour: only
  // alpha 0 is filled.
  b.GetAlphaChannel()->SetPixelByte(2, 0, 3);
  // The low byte differs from the other two so that a swapped channel order shows: it must arrive
  // in b, the first member of TRGB.
  FillTransparentPixels(&b, 0x808080 + 1);  // B = 0x81, G = R = 0x80
  EXPECT_EQ(b.GetPixelRGB(1, 1), (TRGB{0x81, 0x80, 0x80}));
  EXPECT_EQ(b.GetPixelRGB(2, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(b.GetPixelRGB(0, 0), (TRGB{0, 0, 0}));
}

TEST(Resamplers, CubicInterpolate) {
  // The position runs between the two middle samples: 0 returns the second and 1 the third, with
  // no influence from the outer ones.
  EXPECT_DOUBLE_EQ(CubicInterpolate(1, 2, 3, 4, 0.0, 0, 255), 2.0);
  EXPECT_DOUBLE_EQ(CubicInterpolate(1, 2, 3, 4, 1.0, 0, 255), 3.0);
  // Halfway, the weights are symmetric, so this step gives the plain mean. The fraction also shows
  // that the result is not rounded to an integer.
  EXPECT_DOUBLE_EQ(CubicInterpolate(0, 0, 255, 255, 0.5, 0, 255), 127.5);
  // The outer samples have negative weight at the middle, so two 255s around two zeros pull the
  // value below 0, and the lower limit passed in stops it. The next case mirrors this at the upper
  // limit.
  EXPECT_DOUBLE_EQ(CubicInterpolate(255, 0, 0, 255, 0.5, 0, 255), 0.0);  // undershoot clamped
  EXPECT_DOUBLE_EQ(CubicInterpolate(0, 255, 255, 0, 0.5, 0, 255), 255.0);  // overshoot clamped
}

}  // namespace

}  // namespace test_resamplers
