// Row rendering: geometry (scaling, clipping, negative origins, caches), the
// plain renderer of every source format, opacity and alpha planes, the layer
// adjustments, and the blend operations against Pillow and the pinned values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <fstream>
#include <random>
#include <vector>

#include "core/iebitmap.h"
#include "core/iecmyk.h"
#include "core/iehelpers.h"
#include "core/ierender.h"
#include "platform/graphics/bitmap.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_render {

namespace {

// Assigns the fields by name, so callers can write red, green, blue whatever the order in the
// struct.
TRGB C(uint8_t r, uint8_t g, uint8_t b) {
  TRGB c;
  c.r = r;
  c.g = g;
  c.b = b;
  return c;
}

// Makes a 24-bit bitmap held in memory. The location is chosen before Allocate, and every pixel
// gets the fill colour so that untouched places can be recognised later.
std::unique_ptr<TIEBitmap> Dest(int32_t w, int32_t h, TRGB fill = C(0, 0, 0)) {
  auto d = std::make_unique<TIEBitmap>();
  d->SetLocation(ieMemory);
  d->Allocate(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) d->SetPixelRGB(x, y, fill);
  return d;
}

// The language leaves open which of the three rng calls runs first, so channels may differ between
// compilers. Within one build, equal sizes and seeds give equal pictures, and the mixing test
// relies on that.
std::unique_ptr<TIEBitmap> Random24(int32_t w, int32_t h, uint32_t seed) {
  auto b = Dest(w, h);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) b->SetPixelRGB(x, y, C(uint8_t(rng()), uint8_t(rng()), uint8_t(rng())));
  return b;
}

// Compares colours and not memory, so row padding and alignment play no part. Different sizes
// count as different.
bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x)
      if (!(a.GetPixelRGB(x, y) == b.GetPixelRGB(x, y))) return false;
  return true;
}

// Puts one value in all three channels, blends, and returns the first. The row matters for
// operations that alternate between lines, such as 41 and 42.
uint8_t Blend1(uint8_t s, uint8_t d, uint8_t op, int32_t row = 0) {
  uint8_t S[3] = {s, s, s}, D[3] = {d, d, d};
  IEBlendPixel(S, D, op, row);
  return D[0];
}

}  // namespace

TEST(Render, BlendOperationsPinnedValues) {
  // Operation 2 is the absolute difference, 200 - 50, and operation 10 the average, 250 / 2 = 125.
  EXPECT_EQ(Blend1(200, 50, 2), 150);
  EXPECT_EQ(Blend1(200, 50, 10), 125);
  EXPECT_EQ(Blend1(255, 50, 18), 255);
  // Operation 41 shows S on row 2 and keeps D on row 3; operation 42 shows S on row 3.
  EXPECT_EQ(Blend1(200, 50, 41, 2), 200);
  EXPECT_EQ(Blend1(200, 50, 41, 3), 50);
  EXPECT_EQ(Blend1(200, 50, 42, 3), 200);
  EXPECT_EQ(Blend1(200, 50, 99), 50) << "an unknown operation leaves D";
  // Integer division makes 200 * 100 / 128 equal 156, so the result is 144.
  EXPECT_EQ(Blend1(200, 100, 13), uint8_t(200 + 100 - 200 * 100 / 128)) << "byte arithmetic kept";
  // With S at 0 the divisor becomes 1 and D comes back unchanged.
  EXPECT_EQ(Blend1(0, 77, 3), 77) << "division by S limited to 1";
  // Operation 31: red of S only.
  uint8_t S[3] = {1, 2, 3}, D[3] = {10, 20, 30};
  // The arrays run blue, green, red, so red is the last element, the one that changes.
  IEBlendPixel(S, D, 31, 0);
  EXPECT_EQ(D[0], 10);
  EXPECT_EQ(D[1], 20);
  EXPECT_EQ(D[2], 3);
}

TEST(Render, BlendOperationsAgreeWithPillow) {
  if (RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir;
  auto s = Random24(64, 64, 1), d = Random24(64, 64, 2);
  ASSERT_TRUE(WritePPM(*s, dir.File("s.ppm")));
  ASSERT_TRUE(WritePPM(*d, dir.File("d.ppm")));
  // Pairs each operation number with the ImageChops function it should match. All six give the
  // same result with their inputs exchanged, so the order of d and s does not matter.
  const struct {
    uint8_t op;
    const char* chop;
  } modes[] = {{1, "add"}, {2, "difference"}, {4, "multiply"}, {8, "lighter"}, {9, "darker"}, {11, "screen"}};
  for (const auto& m : modes) {
    const std::string out = dir.File(std::string(m.chop) + ".ppm");
    ASSERT_EQ(RunTool("/usr/bin/python3 -c \"from PIL import Image, ImageChops; "
                      "s = Image.open('" + dir.File("s.ppm") + "'); d = Image.open('" + dir.File("d.ppm") +
                      "'); ImageChops." + m.chop + "(d, s).save('" + out + "')\""),
              0);
    auto expected = ReadPPM(out);
    ASSERT_TRUE(expected);
    int worst = 0;
    for (int32_t y = 0; y < 64; ++y)
      for (int32_t x = 0; x < 64; ++x) {
        TRGB sp = s->GetPixelRGB(x, y), dp = d->GetPixelRGB(x, y);
        uint8_t S[3] = {sp.b, sp.g, sp.r}, D[3] = {dp.b, dp.g, dp.r};
        IEBlendPixel(S, D, m.op, y);
        const TRGB e = expected->GetPixelRGB(x, y);
        // Keeps the largest channel error over the whole picture. The bytes are widened to int
        // before subtracting, so negative differences do not wrap.
        worst = std::max({worst, std::abs(D[0] - e.b), std::abs(D[1] - e.g), std::abs(D[2] - e.r)});
      }
    // A difference of one level is allowed, because products can be scaled back to a byte with
    // different rounding.
    EXPECT_LE(worst, 1) << "operation " << int(m.op) << " against ImageChops." << m.chop;
  }
}

TEST(Render, GeometryScalingNegativeOriginClipAndCaches) {
  // 10 x 10 gray into 20 x 20 with filter 0 doubles every pixel.
  TIEBitmap gray(10, 10, ie8g);
  // Each gray level encodes its own position, from 0 to 99, so a wrong pixel reveals where it was
  // read.
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) gray.GetScanline(y)[x] = uint8_t(y * 10 + x);
  auto d = Dest(20, 20);
  // The arguments are destination x, y, width and height, then the same four for the source, then
  // opacity, filter and blend operation.
  gray.RenderToTIEBitmap(d.get(), 0, 0, 20, 20, 0, 0, 10, 10, 255, rfNone, 0);
  // Halving the destination position finds the source pixel: (7, 13) comes from column 3 of row 6,
  // which holds 63.
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(d->GetPixelRGB(x, y).g, (y / 2) * 10 + x / 2) << x << "," << y;

  // A destination x of -5 with equal sizes skips the first 5 source columns.
  auto src = Random24(30, 8, 3);
  auto e = Dest(30, 8);
  src->RenderToTIEBitmap(e.get(), -5, 0, 30, 8, 0, 0, 30, 8, 255, rfNone, 0);
  // Just 25 columns are compared, because the last 5 of the destination lie beyond the shifted
  // picture.
  for (int32_t x = 0; x < 25; ++x) ASSERT_EQ(e->GetPixelRGB(x, 3), src->GetPixelRGB(x + 5, 3)) << x;

  // Clip rectangle and cached maps give the pixels of a private draw.
  auto big = Random24(97, 61, 4);
  auto whole = Dest(50, 40), clipped = Dest(50, 40), cached = Dest(50, 40);
  big->RenderToTIEBitmap(whole.get(), 3, 2, 45, 33, 0, 0, 97, 61, 255, rfNone, 0);
  // The values are left, top, right and bottom, and the right and bottom edges belong to the clip,
  // as the comparisons with <= show.
  const int32_t clip[4] = {10, 5, 30, 20};
  big->RenderToTIEBitmapEx(clipped.get(), nullptr, clip, 3, 2, 45, 33, 0, 0, 97, 61, true, false, 255, rfNone, true, 0);
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 50; ++x) {
      const bool inside = x >= 10 && x <= 30 && y >= 5 && y <= 20;
      // Inside the clip the pixels must equal the unclipped draw, so scaling has to be measured
      // from the destination rectangle and not from the edge of the clip.
      ASSERT_EQ(clipped->GetPixelRGB(x, y), inside ? whole->GetPixelRGB(x, y) : C(0, 0, 0)) << x << "," << y;
    }
  TIERenderCaches caches;
  big->RenderToTIEBitmapEx(cached.get(), &caches, nullptr, 3, 2, 45, 33, 0, 0, 97, 61, true, false, 255, rfNone,
                           false, 0);
  // The first draw has to fill the column map, or the second would prove nothing about reusing it.
  EXPECT_FALSE(caches.ColumnMap.empty());
  auto again = Dest(50, 40);
  // The column map stays because the geometry is the same. The row table is emptied since it was
  // filled while drawing into another bitmap.
  caches.RowTable.clear();  // another destination of the same size
  big->RenderToTIEBitmapEx(again.get(), &caches, nullptr, 3, 2, 45, 33, 0, 0, 97, 61, true, false, 255, rfNone,
                           false, 0);
  EXPECT_TRUE(SamePixels(*cached, *whole));
  EXPECT_TRUE(SamePixels(*again, *whole));

  // A source rectangle reaching past the source's edges reads nothing outside it (ASan).
  auto small = Random24(7, 5, 5);
  auto f = Dest(20, 20);
  // The source is 7 by 5 and the rectangle runs from (3, 2) to column 22 and row 21, so most of it
  // hangs over.
  small->RenderToTIEBitmap(f.get(), 0, 0, 20, 20, 3, 2, 20, 20, 255, rfNone, 0);
  small->RenderToTIEBitmap(f.get(), 2, 2, 10, 10, 4, 1, 10, 10, 255, rfNone, 0);
  // The top left corner of the second draw lies inside the source and must still be exact.
  EXPECT_EQ(f->GetPixelRGB(2, 2), small->GetPixelRGB(4, 1));
}

// Expected colours come from the converted bitmap and not from the photo, so losses in the
// conversion do not count as render errors.
TEST(Render, EveryFormatOneToOneGivesItsPlainValue) {
  auto photo = Random24(16, 9, 6);
  for (TIEPixelFormat fmt : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB}) {
    TIEBitmap src;
    src.Assign(photo.get());
    ASSERT_TRUE(src.SetPixelFormat(fmt)) << fmt;
    // The fill differs from black so that pixels left undrawn are likely to be noticed.
    auto d = Dest(16, 9, C(1, 2, 3));
    src.RenderToTIEBitmap(d.get(), 0, 0, 16, 9, 0, 0, 16, 9, 255, rfNone, 0);
    for (int32_t y = 0; y < 9; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        TRGB expected;
        const uint8_t* row = src.GetScanline(y);
        switch (fmt) {
          // 16-bit gray shows its high byte: 0x1234 is drawn as 0x12. The memcpy reads the value
          // without needing an aligned address.
          case ie16g: {
            uint16_t w;
            std::memcpy(&w, row + 2 * x, 2);
            expected = C(w >> 8, w >> 8, w >> 8);
            break;
          }
          case ieCMYK: {
            TCMYK k;
            std::memcpy(&k, row + 4 * x, 4);
            CMYKToRGB(k, expected);
            break;
          }
          case ieCIELab: {
            const uint8_t* p = row + 3 * x;
            // The three stored bytes are packed into one number, first byte lowest, as the
            // conversion takes them.
            IECIELabToRGB(expected, p[0] | (p[1] << 8) | (p[2] << 16));
            break;
          }
          default: expected = src.GetPixelAsRGB(x, y);
        }
        ASSERT_EQ(d->GetPixelRGB(x, y), expected) << "format " << fmt << " at " << x << "," << y;
      }
  }
  // A float above 1.0 is white, NaN black.
  TIEBitmap f(2, 1, ie32f);
  const float values[2] = {1.5f, std::nanf("")};
  std::memcpy(f.GetScanline(0), values, sizeof values);
  // Starting from gray 9 shows that the black for NaN was really drawn.
  auto d = Dest(2, 1, C(9, 9, 9));
  f.RenderToTIEBitmap(d.get(), 0, 0, 2, 1, 0, 0, 2, 1, 255, rfNone, 0);
  EXPECT_EQ(d->GetPixelRGB(0, 0), C(255, 255, 255));
  EXPECT_EQ(d->GetPixelRGB(1, 0), C(0, 0, 0));
}

TEST(Render, OpacityAlphaAndAdjustments) {
  auto white = Dest(4, 4, C(255, 255, 255));
  auto d = Dest(4, 4);
  white->RenderToTIEBitmap(d.get(), 0, 0, 4, 4, 0, 0, 4, 4, 128, rfNone, 0);
  // Half opacity over black gives 128 * 255 / 256 = 127.5, rounded down to 127.
  EXPECT_EQ(d->GetPixelRGB(1, 1), C(127, 127, 127));
  // Alpha 255 copies exactly (the mix would leave 254).
  TIEBitmap* a = white->GetAlphaChannel();
  // The upper two rows are opaque and the lower two have alpha 64, which gives 64 * 255 / 256 =
  // 63.75, drawn as 63.
  for (int32_t y = 0; y < 4; ++y) std::memset(a->GetScanline(y), y < 2 ? 255 : 64, 4);
  // The plane takes part in drawing just while Full is false, so direct writes to its rows need
  // this line.
  a->Full = false;
  d = Dest(4, 4);
  white->RenderToTIEBitmap(d.get(), 0, 0, 4, 4, 0, 0, 4, 4, 255, rfNone, 0);
  EXPECT_EQ(d->GetPixelRGB(0, 0), C(255, 255, 255));
  EXPECT_EQ(d->GetPixelRGB(0, 3), C(63, 63, 63));
  // A Full alpha plane is ignored: plain drawing.
  a->Full = true;
  d = Dest(4, 4);
  white->RenderToTIEBitmap(d.get(), 0, 0, 4, 4, 0, 0, 4, 4, 255, rfNone, 0);
  EXPECT_EQ(d->GetPixelRGB(0, 3), C(255, 255, 255));

  // Contrast 100 turns 140 into 255.
  auto p = Dest(1, 1, C(140, 140, 140));
  p->Contrast = 100;
  d = Dest(1, 1);
  p->RenderToTIEBitmap(d.get(), 0, 0, 1, 1, 0, 0, 1, 1, 255, rfNone, 0);
  EXPECT_EQ(d->GetPixelRGB(0, 0), C(255, 255, 255));
  // A value range on 16-bit gray stretches and stays in 0..255.
  TIEBitmap g16(3, 1, ie16g);
  const uint16_t levels[3] = {100, 200, 300};
  std::memcpy(g16.GetScanline(0), levels, sizeof levels);
  // The range maps 100 to 0 and 200 to 255. Level 300 lies above it and must stop at 255 instead
  // of wrapping round.
  g16.ValueMin = 100;
  g16.ValueMax = 200;
  d = Dest(3, 1);
  g16.RenderToTIEBitmap(d.get(), 0, 0, 3, 1, 0, 0, 3, 1, 255, rfNone, 0);
  EXPECT_EQ(d->GetPixelRGB(0, 0).g, 0);
  EXPECT_EQ(d->GetPixelRGB(1, 0).g, 255);
  EXPECT_EQ(d->GetPixelRGB(2, 0).g, 255);
}

// The mix by opacity and alpha, written out per byte: weight min(opacity,
// alpha), 255 taken as 256, and the destination moved by the weighted
// difference, rounded down.
uint8_t ReferenceMix(uint8_t d, uint8_t v, int32_t opacity, int32_t alpha) {
  // Taking 255 as 256 makes full weight exact: d + (v - d) is v. For a negative difference the
  // shift rounds away from zero: d = 10, v = 5 and weight 128 give -640 >> 8 = -3, so the result
  // is 7.
  int32_t w = std::min(opacity, alpha);
  if (w == 255) w = 256;
  return static_cast<uint8_t>(d + ((w * (v - d)) >> 8));
}

TEST(Render, AlphaAndOpacityMixMatchesTheReferenceBlend) {
  // Every kernel the processor has, over lengths around the vector widths,
  // with and without an alpha row, against the formula.
  const int32_t opacities[] = {0, 1, 127, 128, 200, 254, 255};
  // The lengths sit on and beside multiples of 16, where a vector loop hands over to its
  // remainder, and include an empty row.
  const int64_t lengths[] = {0, 1, 15, 16, 17, 33, 48, 100};
  std::mt19937 rng(11);
  std::vector<uint8_t> dst0(3 * 100), values(3 * 100), alpha(100);
  for (auto& b : dst0) b = uint8_t(rng());
  for (auto& b : values) b = uint8_t(rng());
  // Plants the special alphas among the random ones: every seventh entry is 255, and the other
  // multiples of five are 0.
  for (size_t k = 0; k < alpha.size(); ++k) alpha[k] = k % 7 == 0 ? 255 : k % 5 == 0 ? 0 : uint8_t(rng());
  for (auto kernel : {TIERenderMixKernel::Scalar, TIERenderMixKernel::Ssse3, TIERenderMixKernel::Avx2,
                      TIERenderMixKernel::Best}) {
    for (int32_t opacity : opacities)
      for (int64_t n : lengths)
        for (bool withAlpha : {false, true}) {
          std::vector<uint8_t> d = dst0;
          // A false return means the processor lacks this kernel. The break leaves just the
          // innermost loop, so the kernel is asked again for the next length.
          if (!IERenderMixRow(d.data(), values.data(), withAlpha ? alpha.data() : nullptr, opacity, n, kernel))
            break;  // not on this processor
          // Checks the whole buffer and not merely the 3 * n bytes mixed, so a vector store
          // running past the end is caught. One alpha value serves three bytes, hence i / 3.
          for (int64_t i = 0; i < 3 * 100; ++i) {
            const uint8_t want =
                i < 3 * n ? ReferenceMix(dst0[i], values[i], opacity, withAlpha ? alpha[i / 3] : 255) : dst0[i];
            ASSERT_EQ(d[i], want) << "kernel " << int(kernel) << " opacity " << opacity << " n " << n << " alpha "
                                  << withAlpha << " byte " << i;
          }
        }
  }

  // Whole renders of a 24-bit and a 32-bit layer with alpha: one to one, at
  // an offset, and enlarged (columns repeated), against the formula per pixel.
  struct Case {
    TIEPixelFormat format;
    int32_t x, dw, sx, sw, opacity;
  };
  const Case cases[] = {{ie24RGB, 0, 37, 0, 37, 200}, {ie24RGB, 3, 30, 5, 30, 255}, {ie24RGB, 1, 40, 2, 20, 128},
                        {ie24RGB, 0, 37, 0, 37, 90},  {ie32RGB, 2, 33, 1, 33, 200}, {ie32RGB, 0, 36, 0, 12, 255}};
  for (const Case& c : cases) {
    auto rgb = Random24(40, 3, 21);
    TIEBitmap layer(40, 3, c.format);
    const int step = c.format == ie32RGB ? 4 : 3;
    // Copies the three colour bytes of each pixel; with 4-byte pixels the fourth is left as it
    // was.
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 40; ++x) std::memcpy(layer.GetScanline(y) + step * x, rgb->GetScanline(y) + 3 * x, 3);
    TIEBitmap* a = layer.GetAlphaChannel();
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 40; ++x) a->GetScanline(y)[x] = uint8_t(x % 9 == 0 ? 255 : (x * 37 + y * 11) % 256);
    a->Full = false;
    // Equal seeds make before an exact copy of d as it was prior to drawing.
    auto d = Random24(45, 3, 22), before = Random24(45, 3, 22);
    layer.RenderToTIEBitmap(d.get(), c.x, 0, c.dw, 3, c.sx, 0, c.sw, 3, c.opacity, rfNone, 0);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 45; ++x) {
        TRGB want = before->GetPixelRGB(x, y);
        // Columns outside the drawn range have to keep their old colour.
        if (x >= c.x && x < c.x + c.dw) {
          // Finds the source column by scaling the distance from the left edge and cutting the
          // fraction. In the third case x = 6 gives 5 * 20 / 40 = 2.5, so column 2 + 2 = 4 is
          // read.
          const int32_t s = c.sx + static_cast<int32_t>((x - c.x) * (static_cast<double>(c.sw) / c.dw));
          const TRGB v = rgb->GetPixelRGB(s, y);
          const int32_t al = a->GetScanline(y)[s];
          want = C(ReferenceMix(want.r, v.r, c.opacity, al), ReferenceMix(want.g, v.g, c.opacity, al),
                   ReferenceMix(want.b, v.b, c.opacity, al));
        }
        ASSERT_EQ(d->GetPixelRGB(x, y), want) << "case " << (&c - cases) << " at " << x << "," << y;
      }
  }
}

TEST(Render, UnusableValueRangesShowTheLevelsAsTheyAre) {
  // 16-bit gray and 24-bit sources with ranges that are not finite, reversed
  // or beyond any level: the render is that of no range at all.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, double> ranges[] = {{nan, 200}, {100, nan}, {-inf, 200}, {100, inf},
                                              {300, 100}, {nan, nan}, {1e300, -1e300}};
  TIEBitmap g16(4, 1, ie16g);
  // Multiplying by 257 repeats a byte in both halves of the word, so these levels show as 100 and
  // 200 when no range applies.
  const uint16_t levels[4] = {0, 100 * 257, 200 * 257, 65535};
  std::memcpy(g16.GetScanline(0), levels, sizeof levels);
  auto rgb = Random24(4, 1, 3);
  for (TIEBitmap* src : {&g16, rgb.get()}) {
    // Equal limits mean no range, and this draw is the reference for all the unusable ones.
    src->ValueMin = src->ValueMax = 0;
    auto plain = Dest(4, 1);
    src->RenderToTIEBitmap(plain.get(), 0, 0, 4, 1, 0, 0, 4, 1, 255, rfNone, 0);
    for (const auto& [lo, hi] : ranges) {
      SCOPED_TRACE(std::to_string(src->PixelFormat()) + " " + std::to_string(lo) + ".." + std::to_string(hi));
      src->ValueMin = lo;
      src->ValueMax = hi;
      auto d = Dest(4, 1);
      src->RenderToTIEBitmap(d.get(), 0, 0, 4, 1, 0, 0, 4, 1, 255, rfNone, 0);
      EXPECT_TRUE(SamePixels(*d, *plain));
    }
  }
  // A range wider than the levels still stretches.
  g16.ValueMin = -70000;
  g16.ValueMax = 70000;
  auto d = Dest(4, 1);
  g16.RenderToTIEBitmap(d.get(), 0, 0, 4, 1, 0, 0, 4, 1, 255, rfNone, 0);
  // The exact result is about 246.9, and the fraction is cut off.
  EXPECT_EQ(d->GetPixelRGB(3, 0).g, 246);  // (65535 + 70000) / 140000 * 255
}

TEST(Render, ResampledPathAndUntouchableDestinations) {
  auto src = Random24(40, 30, 7);
  auto d = Dest(25, 19);
  src->RenderToTIEBitmap(d.get(), 0, 0, 25, 19, 0, 0, 40, 30, 255, rfLanczos3, 0);
  // The same as resampling the rectangle and drawing it one to one.
  TIEBitmap expected;
  expected.Allocate(25, 19, ie24RGB);
  // Resample is a replaceable hook that can be empty, so it is tested before the call.
  ASSERT_TRUE(IERenderResamplers.Resample);
  ASSERT_TRUE(IERenderResamplers.Resample(src.get(), &expected, rfLanczos3));
  EXPECT_TRUE(SamePixels(*d, expected));

  // A file-backed destination gets nothing drawn.
  TIEBitmap fileDest;
  fileDest.SetLocation(ieFile);
  ASSERT_TRUE(fileDest.Allocate(8, 8, ie24RGB));
  // The check applies when the bitmap really ended up in a file.
  if (fileDest.Location() == ieFile) {
    fileDest.Fill(0);
    src->RenderToTIEBitmap(&fileDest, 0, 0, 8, 8, 0, 0, 8, 8, 255, rfNone, 0);
    EXPECT_EQ(fileDest.GetPixelRGB(3, 3), C(0, 0, 0));
  }

  // Into a platform bitmap.
  TBitmap platform;
  platform.SetPixelFormat(pf24bit);
  platform.SetSize(40, 30);
  ASSERT_EQ(platform.Width(), 40);
  src->RenderToTBitmap(&platform, 0, 0, 40, 30, 0, 0, 40, 30, 255, rfNone, 0);
  // Points at pixel 17 of row 11, with three bytes per pixel.
  const uint8_t* px = static_cast<const uint8_t*>(platform.ScanLine(11)) + 3 * 17;  // B, G, R
  const TRGB want = src->GetPixelRGB(17, 11);
  EXPECT_EQ(C(px[2], px[1], px[0]), want);
}

TEST(Render, OneBitReductionWithoutAlphaShrinksToGray) {
  TIEBitmap bits(8, 8, ie1g);
  // Eight one-bit pixels fit in one byte, so a single write sets a whole row.
  for (int32_t y = 0; y < 8; ++y) bits.GetScanline(y)[0] = (y % 2) ? 0xFF : 0x00;  // alternate rows
  auto d = Dest(4, 4);
  bits.RenderToTIEBitmap(d.get(), 0, 0, 4, 4, 0, 0, 8, 8, 255, rfTriangle, 0);
  // Drawn through the box average of the whole rectangle, one to one.
  TIEBitmap expected;
  expected.Allocate(4, 4, ie24RGB);
  ASSERT_TRUE(IERenderResamplers.Shrink1BitToGray24);
  // The corners 0, 0, 7, 7 are inclusive and cover all 8 by 8 pixels, whereas the render call
  // above takes a width and height of 8.
  ASSERT_TRUE(IERenderResamplers.Shrink1BitToGray24(&bits, 0, 0, 7, 7, &expected));
  EXPECT_TRUE(SamePixels(*d, expected));
  // Each destination pixel covers one black and one white row, so averaging must give a gray in
  // between. Picking single pixels would give 0 or 255.
  const int g = d->GetPixelRGB(1, 1).g;
  EXPECT_GT(g, 0);
  EXPECT_LT(g, 255);
}

}  // namespace test_render
