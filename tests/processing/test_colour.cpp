// The colour operations of the processing component (gray, fill, gamma, white
// balance, brightness/contrast/saturation) and the colour helpers beside them
// (HSL, gamma tables and the packed-DIB gamma, channel reordering), checked
// against Pillow, ImageMagick and Python's colorsys where those compute the
// same thing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iecolorops.h"
#include "core/ieconversions.h"
#include "core/iemask.h"
#include "core/ieprogress.h"
#include "platform/base/exceptions.h"
#include "processing/vizidadproc.h"
#include "tests/common/headless_view.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "tests/processing/rows_snapshot.h"

namespace test_colour {

namespace {

// ---- Fixtures ----

// A w x h ie24RGB image of pseudo-random pixels.
std::unique_ptr<TIEBitmap> Noise(int32_t w, int32_t h, uint32_t seed = 1, TIEPixelFormat f = ie24RGB) {
  auto b = std::make_unique<TIEBitmap>(w, h, f);
  // A linear congruential generator, so the same arguments give the same image on every run; the
  // channel test relies on this when it rebuilds its source from the seed. Only the top byte of
  // the state is used, since the low bits of such a generator repeat quickly. Seed 1 gives 60 as
  // its first byte.
  uint32_t s = seed;
  // Bits rounded up to whole bytes: a 1-bit row of 9 pixels uses 2 bytes. The spare bits of that
  // last byte get noise too, while bytes beyond it are not written.
  const int64_t used = (int64_t{w} * b->BitCount() + 7) / 8;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int64_t i = 0; i < used; ++i) {
      s = s * 1664525u + 1013904223u;
      row[i] = static_cast<uint8_t>(s >> 24);
    }
  }
  // Entry i is i * 0x010305. From entry 254 on the product no longer fits 24 bits, hence the mask.
  if (f == ie8p)
    for (int i = 0; i < 256; ++i) b->SetPaletteColor(i, static_cast<uint32_t>(i * 0x010305) & 0xFFFFFF);
  return b;
}

// 4096 x 4096 pixels holding every 24-bit colour once (red in the top byte of
// the pixel's index). Built once; tests work on copies.
TIEBitmap& AllColours() {
  // Built by the first caller and shared by every later one for the rest of the run. It is handed
  // out by reference, so a test that wrote to it would spoil the expected values of the tests
  // after it.
  static std::unique_ptr<TIEBitmap> b = [] {
    auto m = std::make_unique<TIEBitmap>(4096, 4096, ie24RGB);
    for (int32_t y = 0; y < 4096; ++y) {
      TRGB* row = m->GetRGBRow(y);
      for (int32_t x = 0; x < 4096; ++x) {
        const uint32_t i = static_cast<uint32_t>(y) * 4096 + static_cast<uint32_t>(x);
        // The pixel index runs through 0 to 2^24 - 1 and its bytes become blue, green and red, the
        // order of TRGB's fields. Pixel (2, 1) has index 4098, or 0x001002: blue 2, green 16, red
        // 0.
        row[x] = TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
      }
    }
    return m;
  }();
  return *b;
}

std::unique_ptr<TIEBitmap> Copy(TIEBitmap& source) {
  auto b = std::make_unique<TIEBitmap>();
  b->Assign(&source);
  return b;
}

// Same size, format, pixel bytes and palette; else where they first differ.
testing::AssertionResult SameImage(TIEBitmap* a, TIEBitmap* b) {
  // Must come first: the loops below take the row count and row length from a alone and use them
  // for b as well.
  if (a->Width() != b->Width() || a->Height() != b->Height() || a->PixelFormat() != b->PixelFormat())
    return testing::AssertionFailure() << "size or format differ";
  // Rounded up to whole bytes, so for 1-bit images the spare bits of a row's last byte are
  // compared too, but row padding is not.
  const size_t bytes = static_cast<size_t>((static_cast<int64_t>(a->Width()) * a->BitCount() + 7) / 8);
  for (int32_t y = 0; y < a->Height(); ++y)
    if (std::memcmp(a->GetScanline(y), b->GetScanline(y), bytes) != 0)
      return testing::AssertionFailure() << "row " << y << " differs";
  if (a->PixelFormat() == ie8p && std::memcmp(a->GetPalette(), b->GetPalette(), 768) != 0)
    return testing::AssertionFailure() << "palettes differ";
  return testing::AssertionSuccess();
}

// Runs op on a processing component working on the caller's bitmap.
void Apply(TIEBitmap* b, const std::function<void(TVizidAdProc&)>& op) {
  // The component lives only for this call, so no setting or undo entry carries over to the next
  // one; the result stays in the caller's bitmap. Tests that look at undo entries or events create
  // their own component.
  auto proc = TVizidAdProc::CreateFromIEBitmap(b);
  op(*proc);
}

bool PythonWith(const char* module) {
  // The 1 is printed only when the import succeeded, so a missing module gives empty output and
  // the answer false.
  return HaveTool("/usr/bin/python3") &&
         CaptureOutput(std::string("/usr/bin/python3 -c 'import ") + module + "; print(1)' 2>/dev/null") == "1\n";
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  return ReadFileData(path);
}

// ---- Gamma ----

TEST(ColourGamma, MatchesPillowExactlyAndImageMagickWithinOne) {
  if (!PythonWith("PIL")) LUMARIS_MISSING() << "python3 with Pillow is not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Every byte value in every channel, plus noise.
  auto image = Noise(256, 64, 7);
  // Row 0 runs each channel through all 256 values. For red this works because 7 is odd, so x * 7
  // modulo 256 hits every value once; x = 37 gives 259, stored as 3.
  for (int32_t x = 0; x < 256; ++x) image->SetPixelRGB(x, 0, TRGB{static_cast<uint8_t>(x), static_cast<uint8_t>(255 - x),
                                                                     static_cast<uint8_t>(x * 7)});
  ASSERT_TRUE(WritePPM(*image, dir.File("in.ppm")));
  Apply(image.get(), [](TVizidAdProc& p) { p.GammaCorrect(2.2, 7); });

  const std::string script = dir.File("gamma.py");
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before Python starts. Its rule maps 128 to round(255 * (128 / 255) ** (1 / 2.2)),
  // which is 186.
  std::ofstream(script) << "import sys\nfrom PIL import Image\n"
                           "im = Image.open(sys.argv[1])\n"
                           "im.point(lambda i: round(255 * (i / 255) ** (1 / 2.2))).save(sys.argv[2])\n";
  ASSERT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(dir.File("in.ppm")) + " " +
                    ShellQuote(dir.File("pillow.ppm"))),
            0);
  auto pillow = ReadPPM(dir.File("pillow.ppm"));
  ASSERT_TRUE(pillow);
  EXPECT_TRUE(SameImage(pillow.get(), image.get()));

  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick is not installed";
  ASSERT_EQ(RunTool("convert " + ShellQuote(dir.File("in.ppm")) + " -gamma 2.2 " + ShellQuote(dir.File("im.ppm"))), 0);
  auto magick = ReadPPM(dir.File("im.ppm"));
  ASSERT_TRUE(magick);
  int worst = 0;
  for (int32_t y = 0; y < image->Height(); ++y)
    for (int32_t x = 0; x < image->Width(); ++x) {
      const TRGB a = image->GetPixelRGB(x, y), b = magick->GetPixelRGB(x, y);
      worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
    }
  EXPECT_LE(worst, 1);
}

TEST(ColourGamma, SixteenBitTableMatchesPython) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string script = dir.File("table.py");
  // The script writes 65536 little-endian 16-bit words, 131072 bytes. They are copied straight
  // into uint16_t below, which takes a little-endian machine.
  std::ofstream(script) << "import sys, struct\n"
                           "g = float(sys.argv[2])\n"
                           "t = [min(65535, max(0, round(65535 * (i / 65535) ** (1 / g)))) for i in range(65536)]\n"
                           "open(sys.argv[1], 'wb').write(struct.pack('<65536H', *t))\n";
  for (const double gamma : {2.2, 0.45, 1.8}) {
    SCOPED_TRACE(gamma);
    ASSERT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(dir.File("t.bin")) + " " +
                      std::to_string(gamma)),
              0);
    const std::vector<uint8_t> bytes = ReadFile(dir.File("t.bin"));
    ASSERT_EQ(bytes.size(), 131072u);
    std::vector<uint16_t> expected(65536);
    std::memcpy(expected.data(), bytes.data(), bytes.size());
    EXPECT_EQ(IEGammaTable16(gamma), expected);

    // Every 16-bit value through the operation, in each channel.
    TIEBitmap image(256, 256, ieRGB48);
    for (int32_t y = 0; y < 256; ++y)
      for (int32_t x = 0; x < 256; ++x) {
        const uint16_t i = static_cast<uint16_t>(y * 256 + x);
        // The 256 x 256 pixels carry each 16-bit value once in red, once mirrored in green and
        // once in blue, where multiplying by the odd 7 only permutes the values.
        image.SetPixelRGB48(x, y, TRGB48{i, static_cast<uint16_t>(65535 - i), static_cast<uint16_t>(i * 7u)});
      }
    Apply(&image, [gamma](TVizidAdProc& p) { p.GammaCorrect(gamma, 7); });
    EXPECT_EQ(image.PixelFormat(), ieRGB48);
    int wrong = 0;
    for (int32_t y = 0; y < 256; ++y)
      for (int32_t x = 0; x < 256; ++x) {
        const uint16_t i = static_cast<uint16_t>(y * 256 + x);
        const TRGB48 want{expected[i], expected[static_cast<uint16_t>(65535 - i)], expected[static_cast<uint16_t>(i * 7u)]};
        wrong += !(image.GetPixelRGB48(x, y) == want);
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(ColourGamma, ChannelSetsChangeOnlyTheirChannel) {
  uint8_t t8[256];
  // The expected values come from the component's own tables, so this test shows only which
  // channels are touched. The tables themselves are checked against Python and Pillow in the two
  // tests above.
  IEGammaTable8(2.2, t8);
  const std::vector<uint16_t> t16 = IEGammaTable16(2.2);
  for (const uint8_t channels : {0, 1, 2, 4, 3, 5, 6, 7}) {
    SCOPED_TRACE(static_cast<int>(channels));
    // Bit 0 of the mask is red, bit 1 green and bit 2 blue. Mask 0 has to leave the image as it
    // was.
    const bool r = channels & 1, g = channels & 2, b = channels & 4;
    auto image = Noise(37, 11, channels + 1);
    auto before = Copy(*image);
    Apply(image.get(), [channels](TVizidAdProc& p) { p.GammaCorrect(2.2, channels); });
    for (int32_t y = 0; y < 11; ++y)
      for (int32_t x = 0; x < 37; ++x) {
        const TRGB o = before->GetPixelRGB(x, y);
        const TRGB want{b ? t8[o.b] : o.b, g ? t8[o.g] : o.g, r ? t8[o.r] : o.r};
        ASSERT_EQ(image->GetPixelRGB(x, y), want) << x << "," << y;
      }

    auto wide = Noise(13, 5, channels + 3, ieRGB48);
    auto wideBefore = Copy(*wide);
    Apply(wide.get(), [channels](TVizidAdProc& p) { p.GammaCorrect(2.2, channels); });
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 13; ++x) {
        const TRGB48 o = wideBefore->GetPixelRGB48(x, y);
        // TRGB48 lists red first while TRGB lists blue first, so the channels stand in the
        // opposite order to the 8-bit check above.
        const TRGB48 want{r ? t16[o.r] : o.r, g ? t16[o.g] : o.g, b ? t16[o.b] : o.b};
        ASSERT_EQ(wide->GetPixelRGB48(x, y), want) << x << "," << y;
      }
  }
}

TEST(ColourGamma, UnusableGammaThrowsBeforeTheFrame) {
  // These are the gammas whose reciprocal is of no use as an exponent. The smallest denormal is
  // positive and finite, but 1 divided by it overflows to infinity.
  const double bad[] = {0.0, -1.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::denorm_min()};
  for (const double gamma : bad) {
    SCOPED_TRACE(gamma);
    auto image = Noise(8, 6, 3);
    const std::string before = RowsSnapshot(image.get());
    auto proc = TVizidAdProc::CreateFromIEBitmap(image.get());
    // With undo on, an operation that got as far as starting would leave an entry, and the two
    // handlers would count its events. Zero for both shows that the exception came before any of
    // that.
    proc->AutoUndo = true;
    int events = 0;
    proc->OnFinishWork = [&](TObject*) { ++events; };
    proc->OnProgress = [&](TObject*, int) { ++events; };
    EXPECT_THROW(proc->GammaCorrect(gamma, 7), EMathError);
    EXPECT_EQ(proc->UndoCount(), 0);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(RowsSnapshot(image.get()), before);
    // The same for the DIB: nothing changes.
    std::vector<uint8_t> dib(40 + 8, 64);
    // Width 2, height 1, one plane, 24 bits: six pixel bytes padded to the eight that follow the
    // header. The block is well formed, so only the gamma can be the reason that nothing changes.
    // Unlike the component, the DIB function does not throw.
    const uint8_t head[16] = {40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0};
    std::memcpy(dib.data(), head, 16);
    std::memset(dib.data() + 16, 0, 24);
    const std::vector<uint8_t> dibBefore = dib;
    GammaCorrectDIB(dib, gamma);
    EXPECT_EQ(dib, dibBefore);
  }
  std::string message;
  try {
    auto image = Noise(2, 2);
    Apply(image.get(), [](TVizidAdProc& p) { p.GammaCorrect(0, 7); });
  } catch (const EMathError& e) {
    message = e.what();
  }
  // The message has to name the refused value.
  EXPECT_NE(message.find("gamma 0"), std::string::npos) << message;
}

// A packed DIB: 40-byte header, a colour table of tableEntries entries (7s),
// then pixelBytes bytes of 64s.
std::vector<uint8_t> MakeDIB(int32_t w, int32_t h, int bits, uint32_t compression, size_t pixelBytes,
                             uint32_t colorsUsed = 0, size_t tableEntries = 0) {
  // The block is filled with 64 first, then the header is cleared and the table overwritten.
  // colorsUsed goes into the header as given, apart from tableEntries, so a test can announce a
  // table that is not in the block.
  std::vector<uint8_t> dib(40 + tableEntries * 4 + pixelBytes, 64);
  auto put32 = [&](size_t at, uint32_t v) {
    // Header fields are little-endian and written byte by byte, so neither the host's byte order
    // nor alignment matters.
    for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memset(dib.data(), 0, 40);
  put32(0, 40);
  put32(4, static_cast<uint32_t>(w));
  put32(8, static_cast<uint32_t>(h));
  dib[12] = 1;
  dib[14] = static_cast<uint8_t>(bits);
  put32(16, compression);
  put32(32, colorsUsed);
  std::fill_n(dib.begin() + 40, tableEntries * 4, 7);
  return dib;
}

TEST(ColourGamma, PackedDIB) {
  // Three pixels a row: nine bytes and three of padding, which stay as they are.
  for (const int32_t h : {2, -2}) {
    // A negative height marks a top-down DIB with the same number of rows, so both signs must give
    // the same bytes. For gamma 2 the value 64 becomes 255 * sqrt(64 / 255), or 127.75, which
    // rounds to 128.
    std::vector<uint8_t> dib = MakeDIB(3, h, 24, 0, 24);
    GammaCorrectDIB(dib, 2.0);
    for (int row = 0; row < 2; ++row)
      for (int i = 0; i < 12; ++i)
        EXPECT_EQ(dib[static_cast<size_t>(40 + row * 12 + i)], i < 9 ? 128 : 64) << row << " " << i;
  }
  // The optional colour table is skipped, not corrected.
  std::vector<uint8_t> withTable = MakeDIB(1, 1, 24, 0, 4, 2, 2);
  // Two table entries of four bytes take bytes 40 to 47, so the first pixel byte is at 48.
  GammaCorrectDIB(withTable, 2.0);
  EXPECT_EQ(withTable[40], 7);
  EXPECT_EQ(withTable[47], 7);
  EXPECT_EQ(withTable[48], 128);

  struct Case {
    const char* what;
    std::vector<uint8_t> dib;
  };
  // Several sizes are picked to break 32-bit arithmetic. A table of 0x40000000 entries times 4
  // bytes wraps to 0 and would look like no table; the most negative height has no positive
  // counterpart in 32 bits; the huge width overflows when multiplied by 3. The rows of height 3
  // need 36 bytes where the block has 24.
  std::vector<Case> unchanged = {
      {"RLE-compressed", MakeDIB(3, 2, 24, 1, 24)},
      {"bit fields", MakeDIB(3, 2, 24, 3, 24)},
      {"8-bit", MakeDIB(4, 2, 8, 0, 8)},
      {"32-bit", MakeDIB(3, 2, 32, 0, 24)},
      {"height larger than the block", MakeDIB(3, 3, 24, 0, 24)},
      {"one byte short", MakeDIB(3, 2, 24, 0, 23)},
      {"huge height", MakeDIB(3, 0x7FFFFFFF, 24, 0, 24)},
      {"most negative height", MakeDIB(3, INT32_MIN, 24, 0, 24)},
      {"huge width", MakeDIB(0x7FFFFFFF, 1, 24, 0, 24)},
      {"negative width", MakeDIB(-3, 1, 24, 0, 24)},
      {"colour table past the end", MakeDIB(3, 1, 24, 0, 12, 0x40000000)},
      {"no rows", MakeDIB(3, 0, 24, 0, 12)},
      {"no columns", MakeDIB(0, 2, 24, 0, 12)},
  };
  std::vector<uint8_t> shortHeader = MakeDIB(3, 1, 24, 0, 12);
  shortHeader.resize(39);
  unchanged.push_back({"shorter than a header", shortHeader});
  std::vector<uint8_t> bigHeader = MakeDIB(3, 1, 24, 0, 12);
  // Together with the next line this makes the header size 65535, far more than the block holds,
  // so pixels looked for behind the header would lie outside it.
  bigHeader[0] = 0xFF;
  bigHeader[1] = 0xFF;
  unchanged.push_back({"header size past the end", bigHeader});
  for (Case& c : unchanged) {
    SCOPED_TRACE(c.what);
    // A copy of exactly the block's size, so that ASan sees any read past it.
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.dib.size() ? c.dib.size() : 1]);
    std::memcpy(block.get(), c.dib.data(), c.dib.size());
    GammaCorrectDIB(block.get(), static_cast<int64_t>(c.dib.size()), 2.0);
    EXPECT_EQ(std::memcmp(block.get(), c.dib.data(), c.dib.size()), 0);
  }
  // A null block is left alone even though the size says 100 bytes.
  GammaCorrectDIB(nullptr, 100, 2.0);
}

// ---- Gray and white balance ----

TEST(ColourGray, AllColoursFollowTheWeights) {
  auto image = Copy(AllColours());
  Apply(image.get(), [](TVizidAdProc& p) { p.ConvertToGray(); });
  int64_t wrong = 0;
  for (int32_t y = 0; y < 4096; ++y) {
    const TRGB* row = image->GetRGBRow(y);
    const TRGB* src = AllColours().GetRGBRow(y);
    for (int32_t x = 0; x < 4096; ++x) {
      // The weights add up to 100, so white stays 255, and the integer division truncates: pure
      // red gives 5355 / 100 = 53.
      const uint8_t g = static_cast<uint8_t>((src[x].r * 21 + src[x].g * 71 + src[x].b * 8) / 100);
      wrong += !(row[x] == TRGB{g, g, g});
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ColourWhiteBalance, TruncatesAndSaturates) {
  auto image = Copy(AllColours());
  Apply(image.get(), [](TVizidAdProc& p) { p.WhiteBalance_coef(1.5, 1, 1); });
  int64_t wrong = 0;
  // Red is the top byte of the pixel index, so each red value fills 65536 / 4096 = 16 rows. Taking
  // every third row therefore still meets all 256 red values.
  for (int32_t y = 0; y < 4096; y += 3) {
    const TRGB* row = image->GetRGBRow(y);
    const TRGB* src = AllColours().GetRGBRow(y);
    for (int32_t x = 0; x < 4096; ++x) {
      const uint8_t r = static_cast<uint8_t>(std::min(255, static_cast<int>(std::trunc(src[x].r * 1.5))));
      wrong += !(row[x] == TRGB{src[x].b, src[x].g, r});
      // Checks the limit without the formula above: 170 * 1.5 is exactly 255, and from 171 on
      // (256.5) the product has to saturate.
      if (src[x].r > 170) wrong += row[x].r != 255;
    }
  }
  EXPECT_EQ(wrong, 0);

  // (1, 1, 1) is the identity; a negative factor or 0 clears the channel; a
  // factor below 1 truncates.
  auto noise = Noise(64, 16, 5);
  const std::string before = RowsSnapshot(noise.get());
  Apply(noise.get(), [](TVizidAdProc& p) { p.WhiteBalance_coef(1, 1, 1); });
  EXPECT_EQ(RowsSnapshot(noise.get()), before);
  auto copy = Copy(*noise);
  Apply(noise.get(), [](TVizidAdProc& p) { p.WhiteBalance_coef(-2, 0, 0.5); });
  for (int32_t x = 0; x < 64; ++x) {
    const TRGB o = copy->GetPixelRGB(x, 3);
    // The factors are passed as red, green, blue while TRGB starts with blue. Blue is the channel
    // with 0.5, and the integer division by 2 truncates as the operation does.
    EXPECT_EQ(noise->GetPixelRGB(x, 3), (TRGB{static_cast<uint8_t>(o.b / 2), 0, 0}));
  }
  // Huge finite factors saturate; non-finite ones are refused before the frame.
  Apply(noise.get(), [](TVizidAdProc& p) { p.WhiteBalance_coef(1e300, -1e300, 1); });
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto img = Noise(4, 4, 9);
    const std::string b4 = RowsSnapshot(img.get());
    auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
    proc->AutoUndo = true;
    EXPECT_THROW(proc->WhiteBalance_coef(1, bad, 1), EMathError);
    EXPECT_EQ(proc->UndoCount(), 0);
    EXPECT_EQ(RowsSnapshot(img.get()), b4);
  }
}

// ---- Brightness, contrast and saturation ----

// The operation step by step as its description has it, one pixel at a time,
// with the arguments already clamped.
void ReferenceBCS(TIEBitmap& b, int brightness, int contrast, int saturation) {
  // Brightness and saturation become factors in 256ths: -100 gives 0, 0 gives 256 and 100 gives
  // 512. Fractions are cut, so 10 gives 281 from 281.6.
  const int Bf = static_cast<int>(std::trunc((brightness / 100.0 + 1) * 256));
  const int Sf = static_cast<int>(std::trunc((saturation / 100.0 + 1) * 256));
  // At 100 the cosine below would be practically 0 and the slope would explode; 99 gives a slope
  // of about 64.
  if (contrast == 100) contrast = 99;
  // A positive contrast gives a slope above 1, a negative one a slope below 1, and 0 gives exactly
  // 1. At -100 the slope is almost 0, so every value ends up at 170.
  const double K = contrast > 0 ? 1 / std::cos(contrast * M_PI / 200) : std::cos(contrast * 0.015708);
  auto clamp = [](int64_t v) { return static_cast<int>(std::min<int64_t>(255, std::max<int64_t>(0, v))); };
  int C[256], L[256], W[256];
  // The contrast line turns about 170, the one level it leaves in place at every slope.
  for (int i = 0; i < 256; ++i) C[i] = clamp(IERound((i - 170) * K + 170));
  // Brightness is applied first and its result looked up in the contrast table. With Bf = 256 the
  // inner term is j itself; with Bf = 512, j = 100 gives (512 * 99 + 256) / 256 = 199. For j = 0
  // it can go negative, hence the clamp before the lookup.
  for (int j = 0; j < 256; ++j) L[j] = C[clamp((Bf * (j - 1) + 256) / 256)];
  for (int i = 0; i < 256; ++i) W[i] = static_cast<int>((static_cast<uint32_t>(Sf) * (i + 1)) >> 8);
  for (int32_t y = 0; y < b.Height(); ++y) {
    TRGB* row = b.GetRGBRow(y);
    for (int32_t x = 0; x < b.Width(); ++x) {
      const int l = (row[x].r + row[x].g + row[x].b) / 3;
      // Moves each channel away from or towards the mean l. Neutral saturation has W[i] = i + 1,
      // so t is -1 and t + W[c] is c again. At -100 W is all 0 and each channel becomes l. At 100,
      // red 100 with mean 60 gives 60 - 122 + 202 = 140, twice as far from the mean.
      const int t = l - W[l];
      row[x] = TRGB{static_cast<uint8_t>(L[clamp(t + W[row[x].b])]), static_cast<uint8_t>(L[clamp(t + W[row[x].g])]),
                    static_cast<uint8_t>(L[clamp(t + W[row[x].r])])};
    }
  }
}

TEST(ColourBCS, NeutralArgumentsKeepAllColours) {
  auto image = Copy(AllColours());
  Apply(image.get(), [](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, 0); });
  EXPECT_TRUE(SameImage(image.get(), &AllColours()));
}

TEST(ColourBCS, FullDesaturationGivesThePlainMean) {
  auto image = Copy(AllColours());
  Apply(image.get(), [](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, -100); });
  int64_t wrong = 0;
  for (int32_t y = 0; y < 4096; ++y) {
    const TRGB* row = image->GetRGBRow(y);
    const TRGB* src = AllColours().GetRGBRow(y);
    for (int32_t x = 0; x < 4096; ++x) {
      const uint8_t m = static_cast<uint8_t>((src[x].r + src[x].g + src[x].b) / 3);
      wrong += !(row[x] == TRGB{m, m, m});
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ColourBCS, FollowsTheStepsAndClampsItsArguments) {
  struct Args {
    int b, c, s;
  };
  // The list pairs neutral values, both limits and mixtures. Saturation 1 is the smallest step:
  // its factor is 258 instead of the neutral 256.
  const Args cases[] = {{10, 20, 30}, {-40, 0, 0},   {0, 55, 0},     {0, -60, 0},   {25, -100, 100},
                        {-100, 100, -100}, {100, 99, 50}, {-7, 13, -33}, {50, 100, 0}, {0, 0, 1}};
  auto source = Noise(97, 41, 11);
  for (const Args& a : cases) {
    SCOPED_TRACE(std::to_string(a.b) + "," + std::to_string(a.c) + "," + std::to_string(a.s));
    auto got = Copy(*source), want = Copy(*source);
    Apply(got.get(), [&](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(a.b, a.c, a.s); });
    // The reference does not clamp its arguments, so only values within -100 to 100 go through it.
    // The out-of-range pairs further down compare the component with itself instead.
    ReferenceBCS(*want, a.b, a.c, a.s);
    EXPECT_TRUE(SameImage(got.get(), want.get()));
  }
  // Contrast 100 is contrast 99.
  auto c100 = Copy(*source), c99 = Copy(*source);
  Apply(c100.get(), [](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(5, 100, 5); });
  Apply(c99.get(), [](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(5, 99, 5); });
  EXPECT_TRUE(SameImage(c100.get(), c99.get()));
  // Out-of-range arguments act as the nearest limit.
  const Args outside[][2] = {{{-150, 0, 0}, {-100, 0, 0}},  {{300, 0, 0}, {100, 0, 0}},
                             {{0, -150, 0}, {0, -100, 0}},  {{0, 300, 0}, {0, 100, 0}},
                             {{0, 0, -150}, {0, 0, -100}},  {{0, 0, 300}, {0, 0, 100}},
                             {{-150, 300, -150}, {-100, 100, -100}}};
  for (const auto& pair : outside) {
    SCOPED_TRACE(std::to_string(pair[0].b) + "," + std::to_string(pair[0].c) + "," + std::to_string(pair[0].s));
    auto out = Copy(*source), in = Copy(*source);
    Apply(out.get(), [&](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(pair[0].b, pair[0].c, pair[0].s); });
    Apply(in.get(), [&](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(pair[1].b, pair[1].c, pair[1].s); });
    EXPECT_TRUE(SameImage(out.get(), in.get()));
  }
}

// ---- HSL ----

TEST(ColourHSL, RoundTripOfEveryColour) {
  int64_t wrong = 0, outOfRange = 0;
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    const TRGB c{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
    double h, s, l;
    RGBToHSL(h, s, l, c);
    // Written as the negation of the whole range test because comparisons with NaN are false: a
    // NaN is counted here, while tests such as h < 0 or h > 1 would let it through.
    outOfRange += !(h >= 0 && h <= 1 && s >= 0 && s <= 1 && l >= 0 && l <= 1);
    TRGB back;
    HSLToRGB(back, h, s, l);
    // The way back has to give the exact bytes for every colour; no tolerance of one is allowed.
    wrong += !(back == c);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(outOfRange, 0);

  double h, s, l;
  RGBToHSL(h, s, l, TRGB{0, 0, 255});
  EXPECT_EQ(h, 0);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(l, 0.5);
  TRGB red;
  HSLToRGB(red, 0, 1, 0.5);
  EXPECT_EQ(red, (TRGB{0, 0, 255}));
}

TEST(ColourHSL, AgreesWithColorsys) {
  if (!PythonWith("colorsys")) LUMARIS_MISSING() << "python3 is not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Every colour of a 5-step grid and a spread of others.
  std::vector<TRGB> colours;
  // 255 is a multiple of 5, so each channel takes 52 values including both ends. The 140608
  // colours hold the grays, black, white and the pure primaries, where hue or saturation is a
  // special case.
  for (int r = 0; r < 256; r += 5)
    for (int g = 0; g < 256; g += 5)
      for (int b = 0; b < 256; b += 5)
        colours.push_back(TRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)});
  for (uint32_t i = 0, s = 3; i < 20000; ++i) {
    s = s * 1664525u + 1013904223u;
    colours.push_back(TRGB{static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 24)});
  }
  {
    // The enclosing block closes the stream, so all the data is on disk before Python reads it.
    // Each TRGB goes out as three bytes in the order blue, green, red, which is how the script
    // unpacks them.
    std::ofstream out(dir.File("in.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(colours.data()), static_cast<std::streamsize>(colours.size() * 3));
  }
  const std::string script = dir.File("hls.py");
  // colorsys returns hue, lightness, saturation; the script swaps the last two so that the file
  // matches the argument order of RGBToHSL. Each colour comes back as three doubles, 24 bytes.
  std::ofstream(script) << "import sys, struct, colorsys\n"
                           "d = open(sys.argv[1], 'rb').read()\n"
                           "out = []\n"
                           "for i in range(0, len(d), 3):\n"
                           "  b, g, r = d[i], d[i + 1], d[i + 2]\n"
                           "  h, l, s = colorsys.rgb_to_hls(r / 255, g / 255, b / 255)\n"
                           "  out += [h, s, l]\n"
                           "open(sys.argv[2], 'wb').write(struct.pack('<%dd' % len(out), *out))\n";
  ASSERT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(dir.File("in.bin")) + " " +
                    ShellQuote(dir.File("out.bin"))),
            0);
  const std::vector<uint8_t> bytes = ReadFile(dir.File("out.bin"));
  ASSERT_EQ(bytes.size(), colours.size() * 24);
  std::vector<double> hsl(colours.size() * 3);
  std::memcpy(hsl.data(), bytes.data(), bytes.size());
  double worst = 0;
  for (size_t i = 0; i < colours.size(); ++i) {
    double h, s, l;
    RGBToHSL(h, s, l, colours[i]);
    // A hue just below 1 and one of 0 are the same hue.
    double dh = std::fabs(h - hsl[i * 3]);
    // Distance around the hue circle: 0.999 and 0 differ by 0.001, not by 0.999.
    dh = std::min(dh, 1 - dh);
    worst = std::max({worst, dh, std::fabs(s - hsl[i * 3 + 1]), std::fabs(l - hsl[i * 3 + 2])});
  }
  EXPECT_LE(worst, 1e-12);
}

TEST(ColourHSL, OutOfRangeAndNonFiniteArgumentsClamp) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double h, s, l;
    TRGB want;
  };
  // The wanted colours are in TRGB order, blue first, so {0, 0, 255} is red. Hues 1.5 and -0.5
  // both wrap to 0.5. Without saturation, lightness 0.5 is 127.5 and rounds to 128.
  const Case cases[] = {
      {0, 1, 2, TRGB{255, 255, 255}},   // lightness limited to 1
      {0, 5, 0.5, TRGB{0, 0, 255}},     // saturation limited to 1
      {1.5, 1, 0.5, TRGB{255, 255, 0}},  // hue wrapped once: cyan
      {-0.5, 1, 0.5, TRGB{255, 255, 0}},
      {0, nan, 0.5, TRGB{128, 128, 128}},  // NaN saturation counts as 0
      {0, 0, nan, TRGB{0, 0, 0}},  // NaN lightness counts as 0
      {0, 1, nan, TRGB{0, 0, 0}},
      {0, -1, 0.5, TRGB{128, 128, 128}},
  };
  for (const Case& c : cases) {
    // Starts from a colour that no case expects, so a call that wrote nothing could not pass.
    TRGB out{1, 2, 3};
    HSLToRGB(out, c.h, c.s, c.l);
    EXPECT_EQ(out, c.want) << c.h << " " << c.s << " " << c.l;
  }
  // Far outside the range the hue still gives bytes, never undefined conversions.
  for (const double h : {nan, inf, -inf, 1e300, -1e300, -7.0, 9.0}) {
    TRGB out;
    HSLToRGB(out, h, 0.8, 0.4);
    // The colours are not compared. What is tested is that the calls return; a double converted to
    // an integer outside its range would show under a sanitizer.
    SUCCEED();
  }
}

// ---- Channel order ----

TEST(ColourChannels, ReorderChannels) {
  auto image = Noise(17, 9, 21);
  const std::string original = RowsSnapshot(image.get());
  // The letters say which old channel goes into the stored blue, green and red, in that order.
  // "BGR" would therefore change nothing and "RGB" swaps red and blue.
  ReorderChannels(image.get(), "RGB");
  // The image is already changed at this point, so the source pixel comes from a second image
  // built with the same seed.
  const TRGB o = Copy(*Noise(17, 9, 21))->GetPixelRGB(4, 4);
  EXPECT_EQ(image->GetPixelRGB(4, 4), (TRGB{o.r, o.g, o.b}));
  // Lower case counts the same, and swapping red and blue a second time brings the original back.
  ReorderChannels(image.get(), "rgb");
  EXPECT_EQ(RowsSnapshot(image.get()), original);
  // A 0 clears its position, here green. The steps build on each other: red is still in place for
  // the "RRR" that follows.
  ReorderChannels(image.get(), "B0R");
  EXPECT_EQ(image->GetPixelRGB(4, 4), (TRGB{o.b, 0, o.r}));
  ReorderChannels(image.get(), "RRR");
  EXPECT_EQ(image->GetPixelRGB(4, 4), (TRGB{o.r, o.r, o.r}));

  // Orders that name no three channels leave the image alone.
  for (const char* bad : {"", "RG", "BGX", "B G", "BGRA\0"}) {
    // The last entry is a plain C string, so it is seen as the four letters "BGRA" and refused for
    // its length.
    auto img = Noise(5, 3, 2);
    const std::string b4 = RowsSnapshot(img.get());
    ReorderChannels(img.get(), bad);
    EXPECT_EQ(RowsSnapshot(img.get()), b4) << bad;
  }
  // Other formats too.
  auto gray = Noise(5, 3, 2, ie8g);
  const std::string grayBefore = RowsSnapshot(gray.get());
  ReorderChannels(gray.get(), "RGB");
  EXPECT_EQ(RowsSnapshot(gray.get()), grayBefore);

  // 48 bits: the letters name the same channels (words red, green, blue).
  TIEBitmap wide(3, 2, ieRGB48);
  wide.SetPixelRGB48(1, 1, TRGB48{1000, 2000, 3000});
  ReorderChannels(&wide, "RGB");
  EXPECT_EQ(wide.GetPixelRGB48(1, 1), (TRGB48{3000, 2000, 1000}));
  // Works on the pixel as the swap left it: the first letter clears blue, while green 2000 and red
  // 3000 stay.
  ReorderChannels(&wide, "0GR");
  EXPECT_EQ(wide.GetPixelRGB48(1, 1), (TRGB48{3000, 2000, 0}));

  // Progress after each row: trunc(r / height * 100).
  std::vector<int> seen;
  TIOProgressRecord progress([&](TObject*, int per) { seen.push_back(per); }, nullptr, nullptr);
  ReorderChannels(image.get(), "GBR", &progress);
  // Nine rows give r from 0 to 8, so the last report is trunc(8 / 9 * 100) = 88. Called directly,
  // the helper sends no closing 100.
  EXPECT_EQ(seen, (std::vector<int>{0, 11, 22, 33, 44, 55, 66, 77, 88}));
}

// ---- Fill ----

TEST(ColourFill, EachPixelFormat) {
  const uint32_t colour = 0x20C040;  // red 32, green 192, blue 64
  const int gray = IEGrayOf(32, 192, 64);
  {
    auto b = Noise(9, 3, 1, ie8g);
    Apply(b.get(), [&](TVizidAdProc& p) { p.Fill(colour); });
    EXPECT_EQ(b->GetPixelByte(8, 2), gray);
    EXPECT_EQ(b->GetPixelByte(0, 0), gray);
  }
  {
    auto b = Noise(9, 3, 1);
    Apply(b.get(), [&](TVizidAdProc& p) { p.Fill(colour); });
    EXPECT_EQ(b->GetPixelRGB(8, 2), (TRGB{64, 192, 32}));
  }
  {
    // A palette image takes the nearest entry, not the colour's bytes as an index.
    auto b = Noise(9, 3, 1, ie8p);
    // No other palette entry holds this colour, so the nearest one can only be 77.
    b->SetPaletteColor(77, colour);
    Apply(b.get(), [&](TVizidAdProc& p) { p.Fill(colour); });
    EXPECT_EQ(b->PixelFormat(), ie8p);
    EXPECT_EQ(b->GetPixelByte(4, 1), 77);
  }
  {
    TIEBitmap b(4, 2, ie16g);
    Apply(&b, [&](TVizidAdProc& p) { p.Fill(colour); });
    // Multiplying by 257 spreads 8 bits over the whole 16-bit range: 255 * 257 is 65535. The
    // ieRGB48 case below uses the same factor for each channel.
    EXPECT_EQ(b.GetPixelWord(3, 1), gray * 257);
  }
  {
    TIEBitmap b(4, 2, ie32f);
    Apply(&b, [&](TVizidAdProc& p) { p.Fill(colour); });
    EXPECT_FLOAT_EQ(b.GetPixelFloat(3, 1), gray / 255.0f);
  }
  {
    TIEBitmap b(4, 2, ieRGB48);
    Apply(&b, [&](TVizidAdProc& p) { p.Fill(colour); });
    EXPECT_EQ(b.GetPixelRGB48(3, 1), (TRGB48{32 * 257, 192 * 257, 64 * 257}));
  }
  for (const TIEPixelFormat f : {ieCMYK, ieCIELab, ie32RGB}) {
    // The same as the bitmap's own fill with that colour.
    TIEBitmap b(4, 2, f), want(4, 2, f);
    Apply(&b, [&](TVizidAdProc& p) { p.Fill(colour); });
    // The component takes the colour as 0xRRGGBB, while the bitmap's own fill takes a number
    // packed by RGB from the three components, so the two calls look different for the same
    // colour.
    want.Fill(static_cast<double>(RGB(32, 192, 64)));
    EXPECT_TRUE(SameImage(&b, &want)) << IEPixelFormatName(f);
  }
  {
    // 1 bit decides by the red component alone.
    TIEBitmap b(21, 2, ie1g);
    // Red 1 is enough to set the bits, and green 255 with red 0 clears them below, so brightness
    // plays no part.
    Apply(&b, [](TVizidAdProc& p) { p.Fill(0x010000); });
    EXPECT_EQ(b.GetScanline(0)[0], 0xFF);
    // Pixels 16 to 20 are the five high bits of the third byte. The mask leaves out the three
    // spare bits, whose value is not fixed here.
    EXPECT_EQ(b.GetScanline(1)[2] & 0xF8, 0xF8);
    Apply(&b, [](TVizidAdProc& p) { p.Fill(0x00FF00); });
    EXPECT_TRUE(b.IsAllZero());
  }
}

// Progress never passes 100; the last row of the gray and fill workers is capped.
TEST(ColourFill, ProgressOfTheRows) {
  auto b = Noise(5, 10, 1);
  std::vector<int> seen;
  auto proc = TVizidAdProc::CreateFromIEBitmap(b.get());
  proc->OnProgress = [&](TObject*, int per) { seen.push_back(per); };
  proc->ConvertToGray();
  // Ten rows climb by about 10.5 each, so the tenth would pass 100 and is capped. One more 100
  // follows the rows, which makes eleven reports.
  EXPECT_EQ(seen, (std::vector<int>{10, 21, 31, 42, 52, 63, 73, 84, 94, 100, 100}));
  seen.clear();
  proc->Fill(0x123456);
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[9], 100);
  seen.clear();
  proc->GammaCorrect(1.5, 7);
  // This operation reports trunc(r / 10 * 100) with r counted from 0, so its rows end at 90 and
  // 100 appears only as the closing report. The two operations after it do the same.
  EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  seen.clear();
  proc->AdjustBrightnessContrastSaturation(1, 2, 3);
  EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  seen.clear();
  proc->WhiteBalance_coef(1, 1, 1);
  EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

// ---- The frame ----

// An editing view whose selection is a mask the test draws.
class TMaskView : public THeadlessView {
public:
  // The mask belongs to the view and exists even when nothing is selected; Select alone says
  // whether there is a selection. Tests therefore fill the mask first and then switch Select on.
  TIEMask* SelectionMask() override { return &Mask; }
  bool Selected() override { return Select; }
  TIEMask Mask;
  bool Select = false;
};

struct Operation {
  const char* name;
  std::function<void(TVizidAdProc&)> run;
  const char* caption;
};

const std::vector<Operation>& Operations() {
  // The order matters: the format test below picks operations by index, 0 for gray up to 4 for
  // brightness/contrast/saturation. The captions are the exact undo texts, with arguments where
  // the operation writes them, such as 0x010203 as (1, 2, 3).
  static const std::vector<Operation> ops = {
      {"gray", [](TVizidAdProc& p) { p.ConvertToGray(); }, "ConvertToGray"},
      {"fill", [](TVizidAdProc& p) { p.Fill(0x010203); }, "Fill (1, 2, 3)"},
      {"gamma", [](TVizidAdProc& p) { p.GammaCorrect(2.2, 7); }, "GammaCorrect"},
      {"white balance", [](TVizidAdProc& p) { p.WhiteBalance_coef(1.5, 1, 1); }, "WhiteBalance_coef 1.50, 1.00, 1.00"},
      {"bcs", [](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(10, -20, 30); },
       "AdjustBrightnessContrastSaturation 10, -20, 30"},
  };
  return ops;
}

TEST(ColourFrame, SelectionChangesOnlySelectedPixels) {
  const int32_t W = 61, H = 43;
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    auto original = Noise(W, H, 17);
    // The whole-image result, for the fully selected pixels.
    auto whole = Copy(*original);
    Apply(whole.get(), op.run);

    TMaskView view;
    view.GetViewIEBitmap()->Assign(original.get());
    ASSERT_TRUE(view.Mask.AllocateBits(W, H, 8));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double dx = (x - 33.0) / 20.0, dy = (y - 20.0) / 13.0, r = dx * dx + dy * dy;
        // An ellipse around (33, 20) with a soft edge: fully selected up to r = 0.7, then falling
        // to 0 at r = 1. At r = 0.85 the mask is 0.15 / 0.3 * 255, cut to 127.
        const int m = r < 0.7 ? 255 : r < 1.0 ? static_cast<int>((1.0 - r) / 0.3 * 255) : 0;
        if (m) view.Mask.SetPixel(x, y, static_cast<uint8_t>(m));
      }
    view.Select = true;
    TVizidAdProc proc;
    proc.AutoUndo = true;
    proc.SetAttachedVizidAd(&view);
    op.run(proc);
    EXPECT_EQ(proc.UndoCaption(0), op.caption);
    TIEBitmap* img = view.GetViewIEBitmap();
    int changedOutside = 0, wrongInside = 0, selected = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int m = view.Mask.GetPixel(x, y);
        const TRGB got = img->GetPixelRGB(x, y);
        // Only the two ends of the mask are judged pixel by pixel; values from 1 to 254 have no
        // expected colour here. The undo check below covers them, since it compares the whole
        // image.
        if (m == 0) changedOutside += !(got == original->GetPixelRGB(x, y));
        if (m == 255) {
          ++selected;
          wrongInside += !(got == whole->GetPixelRGB(x, y));
        }
      }
    // Guards against an empty pass: with no fully selected pixel, wrongInside would be 0 whatever
    // the operation did.
    EXPECT_GT(selected, 100);
    EXPECT_EQ(changedOutside, 0);
    EXPECT_EQ(wrongInside, 0);
    // One undo entry, which restores the image.
    EXPECT_EQ(proc.UndoCount(), 1);
    proc.Undo();
    EXPECT_TRUE(SameImage(img, original.get()));
  }
}

TEST(ColourFrame, FormatsUndoAndCaptions) {
  // A palette image is converted to true colour first; its undo entry keeps the palette image.
  auto palette = Noise(12, 7, 4, ie8p);
  const std::string before = RowsSnapshot(palette.get());
  auto proc = TVizidAdProc::CreateFromIEBitmap(palette.get());
  proc->AutoUndo = true;
  proc->GammaCorrect(2.2, 7);
  EXPECT_EQ(palette->PixelFormat(), ie24RGB);
  ASSERT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(proc->UndoCaption(0), "GammaCorrect");
  proc->Undo();
  EXPECT_EQ(palette->PixelFormat(), ie8p);
  EXPECT_EQ(RowsSnapshot(palette.get()), before);

  // Gray, white balance and brightness/contrast/saturation ask for ie24RGB;
  // gamma keeps ieRGB48; fill keeps any format.
  struct Case {
    // An index into Operations(), so this table depends on the order of that list.
    size_t op;
    TIEPixelFormat from, after;
  };
  // Sixteen-bit gray goes to ieRGB48 for gamma, which keeps its depth, while the operations that
  // ask for ie24RGB bring even ieRGB48 down to 8 bits a channel. Each run leaves one undo entry,
  // whether or not it converted.
  const Case cases[] = {{0, ie8g, ie24RGB},    {1, ie8g, ie8g},       {1, ie1g, ie1g},   {2, ieRGB48, ieRGB48},
                        {2, ie16g, ieRGB48},   {3, ieRGB48, ie24RGB}, {4, ieCMYK, ie24RGB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Operations()[c.op].name) + " on " + IEPixelFormatName(c.from));
    TIEBitmap b(6, 4, c.from);
    auto p = TVizidAdProc::CreateFromIEBitmap(&b);
    p->AutoUndo = true;
    Operations()[c.op].run(*p);
    EXPECT_EQ(b.PixelFormat(), c.after);
    ASSERT_EQ(p->UndoCount(), 1);
    EXPECT_EQ(p->UndoCaption(0), Operations()[c.op].caption);
  }

  // Without conversion a refused format runs nothing: no undo entry, no events.
  TIEBitmap gray(6, 4, ie8g);
  auto p = TVizidAdProc::CreateFromIEBitmap(&gray);
  p->AutoUndo = true;
  // Both operations below would need a conversion from ie8g. With conversion off they return
  // without an exception, so the counters are the only sign that nothing ran.
  p->AutoConvertFormat = false;
  int finished = 0;
  p->OnFinishWork = [&](TObject*) { ++finished; };
  p->GammaCorrect(2, 7);
  p->AdjustBrightnessContrastSaturation(1, 1, 1);
  EXPECT_EQ(p->UndoCount(), 0);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(gray.PixelFormat(), ie8g);

  // 1 bit with a selection: green clears the selected bits, the partly
  // covered bytes keep their other bits.
  TMaskView view;
  TIEBitmap* img = view.GetViewIEBitmap();
  img->Allocate(20, 3, ie1g);
  img->Fill(1);
  ASSERT_TRUE(view.Mask.AllocateBits(20, 3, 1));
  // Pixels 3 to 12 of the middle row cover parts of two bytes and neither of them fully, so pixels
  // 0 to 2 and 13 to 15 share bytes with cleared ones and must stay set.
  for (int x = 3; x <= 12; ++x) view.Mask.SetPixel(x, 1, 1);
  view.Select = true;
  TVizidAdProc vp;
  vp.SetAttachedVizidAd(&view);
  vp.Fill(0x00FF00);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 20; ++x)
      EXPECT_EQ(IEGetBit(img->GetScanline(y), x) != 0, !(y == 1 && x >= 3 && x <= 12)) << x << "," << y;
}

}  // namespace

}  // namespace test_colour
