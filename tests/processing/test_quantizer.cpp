// TIEQuantizer and its two learners: where the palette comes from, the answers
// of RGBIndex, the learners' constants and edges, and the quality of the
// result against ImageMagick's own quantizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iequantizer.h"
#include "core/neurquant.h"
#include "core/stdquant.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_quantizer {

namespace {

// Sets the two globals for one test and puts back the automatic values.
class QuantizerSettings {
public:
  QuantizerSettings(int32_t method, int32_t quality) {
    IEQuantizerMethod = method;
    IEQuantizerQuality = quality;
  }
  // Runs also when a failing ASSERT leaves the test early, so one test's settings do not leak into
  // the next. It writes -1 instead of the values found on entry, so a nested instance would switch
  // the outer scope back to automatic.
  ~QuantizerSettings() {
    IEQuantizerMethod = -1;
    IEQuantizerQuality = -1;
  }
};

// Calls f exactly once per pixel, row 0 first and left to right, and is done with it on return, so
// lambdas may capture locals by reference.
std::unique_ptr<TIEBitmap> MakeRGB(int32_t width, int32_t height, const std::function<TRGB(int32_t, int32_t)>& f) {
  auto b = std::make_unique<TIEBitmap>(width, height, ie24RGB);
  for (int32_t y = 0; y < height; ++y) {
    TRGB* row = b->GetRGBRow(y);
    for (int32_t x = 0; x < width; ++x) row[x] = f(x, y);
  }
  return b;
}

// The braces fill TRGB in the order b, g, r. The casts keep only the low eight bits, so 256 would
// become 0.
TRGB Rgb(int r, int g, int b) { return TRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)}; }

// A colourful image with far more than 256 colours.
std::unique_ptr<TIEBitmap> Colourful(int32_t width, int32_t height) {
  // Red climbs across x and green down y, while blue wraps at 256. IntMax keeps a width or height
  // of 1 from dividing by zero.
  return MakeRGB(width, height, [&](int32_t x, int32_t y) {
    return Rgb(x * 255 / IntMax(width - 1, 1), y * 255 / IntMax(height - 1, 1), (x * 7 + y * 13) & 255);
  });
}

// Sum of the absolute channel differences, from 0 to 3 * 255 = 765. The bytes promote to int
// before the subtraction, so negative differences are not lost.
int32_t Distance(TRGB a, TRGB b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// The smallest distance from c to palette[0..count-1].
int32_t BestDistance(const TRGB* palette, int32_t count, TRGB c) {
  // 1000 lies above the largest possible distance of 765, so the first entry replaces it; a count
  // of 0 returns 1000.
  int32_t best = 1000;
  for (int32_t i = 0; i < count; ++i) best = IntMin(best, Distance(palette[i], c));
  return best;
}

// Palettes are filled with this colour beforehand, so an entry that still holds it counts as not
// written. It must not be one of the colours such a test expects.
const TRGB kSentinel = Rgb(1, 2, 3);

// ---------------------------------------------------------------------------
// Exact colours and the choice of learner

TEST(QuantizerExact, ExactColoursInScanOrderWithExactIndexes) {
  // Five colours, first met in this order when rows are read from the top.
  const TRGB colours[5] = {Rgb(10, 20, 30), Rgb(255, 0, 0), Rgb(0, 0, 0), Rgb(255, 255, 255), Rgb(1, 2, 4)};
  // Row 0 yields colour numbers 0 0 1 1 2 2 3 and row 1 yields 1 1 2 2 3 3 4, so the fifth colour
  // first appears at the end of row 1.
  auto img = MakeRGB(7, 5, [&](int32_t x, int32_t y) { return colours[(x / 2 + y) % 5]; });
  // Scan order of first appearance: row 0 gives 0,1,2,3.
  std::vector<TRGB> pal(256, kSentinel);
  TIEQuantizer q(img.get(), pal.data(), 5);
  ASSERT_NE(q.ExactColors(), nullptr);
  EXPECT_EQ(q.PaletteCount(), 5);
  EXPECT_FALSE(q.GrayScale);
  std::vector<TRGB> expected;
  for (int32_t y = 0; y < img->Height(); ++y)
    for (int32_t x = 0; x < img->Width(); ++x) {
      const TRGB c = img->GetRGBRow(y)[x];
      bool seen = false;
      for (auto& e : expected) seen |= e == c;
      if (!seen) expected.push_back(c);
    }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pal[i], expected[i]) << i;
  EXPECT_EQ(pal[5], kSentinel);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.RGBIndex(expected[i]), i);
  for (int32_t y = 0; y < img->Height(); ++y)
    for (int32_t x = 0; x < img->Width(); ++x) {
      const TRGB c = img->GetRGBRow(y)[x];
      EXPECT_EQ(pal[q.RGBIndex(c)], c);
    }
}

// The table pins the automatic choice: method -1 changes from learner 1 to learner 0 between n =
// 127 and n = 128. The last row shows that 7 is not taken as automatic, which at n = 16 would give
// 1.
TEST(QuantizerExact, OneColourMoreRunsTheLearnerTheMethodChooses) {
  struct Case {
    int32_t method, n, expectedMethod;
  };
  const Case cases[] = {
      {-1, 16, 1}, {-1, 127, 1}, {-1, 128, 0}, {-1, 200, 0}, {0, 16, 0}, {1, 200, 1}, {7, 16, 0},
  };
  for (const Case& c : cases) {
    QuantizerSettings s(c.method, -1);
    // n + 1 distinct colours, and also exactly n.
    auto more = MakeRGB(c.n + 1, 3, [](int32_t x, int32_t y) { return Rgb(x, 255 - x, y * 40); });
    // A fixed blue makes the three rows alike, so there are exactly n colours, whereas the image
    // above varies blue by row and holds 3 * (n + 1), which is 51 for n = 16.
    auto exact = MakeRGB(c.n, 3, [](int32_t x, int32_t) { return Rgb(x, 255 - x, 7); });
    std::vector<TRGB> pal(256);
    TIEQuantizer qm(more.get(), pal.data(), c.n);
    EXPECT_EQ(qm.ExactColors(), nullptr) << c.method << " " << c.n;
    EXPECT_EQ(qm.Method(), c.expectedMethod) << c.method << " " << c.n;
    EXPECT_EQ(qm.NeuQuantState() != nullptr, c.expectedMethod == 0);
    EXPECT_EQ(qm.BoxSplitState() != nullptr, c.expectedMethod == 1);
    TIEQuantizer qe(exact.get(), pal.data(), c.n);
    ASSERT_NE(qe.ExactColors(), nullptr) << c.n;
    EXPECT_EQ(qe.PaletteCount(), c.n);
  }
}

TEST(QuantizerExact, ColourSourcesOfOtherFormatsAreQuantizedFromACopy) {
  // ie32RGB: bytes B, G, R, X.
  TIEBitmap img(4, 2, ie32RGB);
  const TRGB colours[3] = {Rgb(200, 10, 10), Rgb(10, 200, 10), Rgb(10, 10, 200)};
  for (int32_t y = 0; y < 2; ++y) {
    uint8_t* row = img.GetScanline(y);
    for (int32_t x = 0; x < 4; ++x) {
      const TRGB c = colours[(x + y) % 3];
      row[x * 4] = c.b;
      row[x * 4 + 1] = c.g;
      row[x * 4 + 2] = c.r;
      row[x * 4 + 3] = 0;
    }
  }
  // Four pixels of four bytes make 16 bytes, so this snapshot covers row 0; it is compared at the
  // end to show that quantizing does not convert the source in place.
  std::vector<uint8_t> before(img.GetScanline(0), img.GetScanline(0) + 16);
  std::vector<TRGB> pal(8, kSentinel);
  TIEQuantizer q(&img, pal.data(), 8);
  EXPECT_EQ(q.PaletteCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pal[i], colours[i]);
    EXPECT_EQ(q.RGBIndex(colours[i]), i);
  }
  EXPECT_EQ(img.PixelFormat(), ie32RGB);
  EXPECT_EQ(std::vector<uint8_t>(img.GetScanline(0), img.GetScanline(0) + 16), before);
}

// ---------------------------------------------------------------------------
// Edge cases: gray ramps, palette sources, and the cases that once went wrong

TEST(QuantizerEdges, GrayRampAndPaletteSources) {
  // A gray 24-bit image, n = 16: entries 0, 16, ... 240; 200 maps to 12.
  auto gray = MakeRGB(300, 2, [](int32_t x, int32_t) { return Rgb(x % 256, x % 256, x % 256); });
  std::vector<TRGB> pal(16);
  TIEQuantizer q(gray.get(), pal.data(), 16);
  EXPECT_TRUE(q.GrayScale);
  // Entry i is i * 256 / 16, so the ramp ends at 240 and not at 255. A gray level maps the same
  // way: 200 * 16 / 256 = 12.5 gives 12, and 255 gives 15.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pal[i], Rgb(i * 16, i * 16, i * 16)) << i;
  EXPECT_EQ(q.RGBIndex(Rgb(200, 200, 200)), 12);
  EXPECT_EQ(q.RGBIndex(Rgb(255, 255, 255)), 15);
  EXPECT_EQ(q.RGBIndex(Rgb(0, 0, 0)), 0);

  // An 8-bit gray image gets the ramp too.
  TIEBitmap g8(3, 1, ie8g);
  std::vector<TRGB> pal3(3);
  TIEQuantizer q8(&g8, pal3.data(), 3);
  EXPECT_EQ(pal3[1], Rgb(85, 85, 85));
  EXPECT_EQ(pal3[2], Rgb(170, 170, 170));

  // A gray palette that is no ascending ramp keeps its pixels: {white, black}.
  TIEBitmap p(2, 1, ie8p);
  p.SetPaletteColor(0, 0xFFFFFF);
  p.SetPaletteColor(1, 0x000000);
  std::vector<TRGB> pal2(2);
  TIEQuantizer qp(&p, pal2.data(), 2);
  EXPECT_TRUE(qp.GrayScale);
  EXPECT_EQ(pal2[0], Rgb(255, 255, 255));
  EXPECT_EQ(pal2[1], Rgb(0, 0, 0));
  EXPECT_EQ(qp.RGBIndex(Rgb(255, 255, 255)), 0);
  EXPECT_EQ(qp.RGBIndex(Rgb(0, 0, 0)), 1);
}

TEST(QuantizerEdges, SampleFactorStepAndNetworkConstants) {
  struct Case {
    int32_t quality;
    int64_t pixels;
    int32_t samplefac;
  };
  // Only -1 brings in the pixel count here: 1600 pixels give 1, 3000 give 2 and 1000000 give 30,
  // while an explicit 0 gives 30 even at 1600. Qualities out of range act like the nearest end,
  // 150 like 100 and -50 like 0; -7 shows that other negative values are not automatic.
  const Case cases[] = {
      {100, 1000000, 1}, {-1, 1000000, 30}, {-1, 1600, 1},  {-1, 3000, 2},   {0, 1600, 30},
      {50, 1000000, 15}, {150, 1000000, 1}, {1000, 5000, 1}, {-50, 5000, 30}, {-7, 5000, 30},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NeuQuantQualityToSampleFactor(c.quality, c.pixels), c.samplefac) << c.quality << " " << c.pixels;

  // The argument is a length of three bytes per pixel. The result is the first of 499, 491 and 487
  // that does not divide it, or 503 when all three do. A stride that divided the length would keep
  // coming back to the same few positions.
  EXPECT_EQ(NeuQuantStep(3 * 1000), 499);
  EXPECT_EQ(NeuQuantStep(3 * 499), 491);
  EXPECT_EQ(NeuQuantStep(3LL * 499 * 491), 487);
  EXPECT_EQ(NeuQuantStep(3LL * 499 * 491 * 487), 503);

  auto img = Colourful(40, 40);
  TNeuQuantNet net;
  // 1600 pixels at quality -1 give factor 1. The starting radius is the palette size over 8, so
  // 256 gives 32, also held scaled by 64 as 2048; the 16 entries further down give 2.
  NeuQuantInit(net, img.get(), -1, 256);
  EXPECT_EQ(net.samplefac, 1);
  EXPECT_EQ(net.initrad, 32);
  EXPECT_EQ(net.initradius, 2048);
  EXPECT_EQ(net.lengthcount, 40 * 40 * 3);
  // Neuron 128 starts at 2048, halfway up a scale of 4096, and freq starts at an equal share of
  // 65536 among 256 neurons.
  EXPECT_EQ(net.network[128][0], 128 * 4096 / 256);
  EXPECT_EQ(net.freq[0], 65536 / 256);
  TNeuQuantNet slow;
  auto big = Colourful(1000, 1000);
  NeuQuantInit(slow, big.get(), -1, 16);
  EXPECT_EQ(slow.samplefac, 30);
  EXPECT_EQ(slow.initrad, 2);
  // alphadec is checked only after learning has run. With factor 30 it is 30 + (30 - 1) / 3, and
  // the integer division makes that 39.
  NeuQuantLearn(slow);
  EXPECT_EQ(slow.alphadec, 30 + 29 / 3);
}

TEST(QuantizerEdges, MendedLimitsRunSafely) {
  // Quality 150 used to give sample factor 0 and a division by zero.
  {
    QuantizerSettings s(0, 150);
    auto img = Colourful(64, 48);
    std::vector<TRGB> pal(256);
    TIEQuantizer q(img.get(), pal.data(), 256);
    ASSERT_NE(q.NeuQuantState(), nullptr);
    EXPECT_EQ(q.NeuQuantState()->samplefac, 1);
  }
  // A 20 x 20 image with 300 colours: fewer pixels than the sampling stride.
  {
    QuantizerSettings s(0, -1);
    // Red encodes x and green encodes y, neither wrapping since 19 * 12 = 228, so all 400 pixels
    // differ and 256 entries cannot hold them exactly.
    auto img = MakeRGB(20, 20, [](int32_t x, int32_t y) { return Rgb(x * 12, y * 12, (x * 20 + y) % 256); });
    std::vector<TRGB> pal(256);
    TIEQuantizer q(img.get(), pal.data(), 256);
    ASSERT_EQ(q.ExactColors(), nullptr);
    for (int32_t y = 0; y < 20; ++y)
      for (int32_t x = 0; x < 20; ++x) {
        const int32_t i = q.RGBIndex(img->GetRGBRow(y)[x]);
        ASSERT_GE(i, 0);
        ASSERT_LT(i, 256);
      }
  }
  // n = 1024 with the box split: at most 256 entries written.
  {
    QuantizerSettings s(1, -1);
    auto img = Colourful(300, 300);
    std::vector<TRGB> pal(1024, kSentinel);
    TIEQuantizer q(img.get(), pal.data(), 1024);
    // ColorCount is the request after limiting it to 256, while PaletteCount is the number of
    // entries in use and may be lower.
    EXPECT_EQ(q.ColorCount(), 256);
    EXPECT_LE(q.PaletteCount(), 256);
    EXPECT_GT(q.PaletteCount(), 128);
    for (int i = 256; i < 1024; ++i) ASSERT_EQ(pal[i], kSentinel) << i;
    for (int32_t y = 0; y < 300; y += 7)
      for (int32_t x = 0; x < 300; x += 5) ASSERT_LT(q.RGBIndex(img->GetRGBRow(y)[x]), q.PaletteCount());
  }
  // n = 1024 with the network, and n = 0 with both.
  for (int32_t method : {0, 1})
    for (int32_t n : {1024, 0, -5}) {
      QuantizerSettings s(method, -1);
      auto img = Colourful(50, 50);
      std::vector<TRGB> pal(1024, kSentinel);
      TIEQuantizer q(img.get(), pal.data(), n);
      // Requests are brought into 1..256: 1024 becomes 256, and both 0 and -5 become 1. The slot
      // at index want is the first one that must stay untouched.
      const int32_t want = n > 0 ? 256 : 1;
      EXPECT_EQ(q.ColorCount(), want);
      EXPECT_EQ(pal[want], kSentinel);
      EXPECT_LT(q.RGBIndex(Rgb(255, 0, 0)), want);
    }
}

TEST(QuantizerEdges, AbsentColoursGetTheNearestEntry) {
  const TRGB absent[] = {Rgb(240, 10, 10), Rgb(10, 200, 20), Rgb(128, 128, 128), Rgb(0, 0, 255), Rgb(255, 255, 255)};
  // Exact list.
  {
    const TRGB colours[3] = {Rgb(0, 0, 0), Rgb(255, 255, 255), Rgb(250, 0, 0)};
    auto img = MakeRGB(3, 1, [&](int32_t x, int32_t) { return colours[x]; });
    std::vector<TRGB> pal(16);
    TIEQuantizer q(img.get(), pal.data(), 16);
    ASSERT_NE(q.ExactColors(), nullptr);
    // Distances are 30 to (250, 0, 0), 260 to black and 505 to white, so entry 2 wins.
    EXPECT_EQ(q.RGBIndex(Rgb(240, 10, 10)), 2);
    EXPECT_EQ(q.RGBIndex(Rgb(200, 210, 220)), 1);
    // Equal distances: the first entry wins.
    EXPECT_EQ(q.RGBIndex(Rgb(125, 0, 0)), 0);
  }
  // Palette source (and the colour that sits in the palette twice answers the first).
  {
    TIEBitmap p(2, 2, ie8p);
    p.SetPaletteColor(0, 0xFF0000);
    p.SetPaletteColor(1, 0x00FF00);
    p.SetPaletteColor(2, 0x0000FF);
    p.SetPaletteColor(3, 0x00FF00);
    std::vector<TRGB> pal(4);
    TIEQuantizer q(&p, pal.data(), 4);
    EXPECT_EQ(q.RGBIndex(Rgb(10, 200, 20)), 1);
    EXPECT_EQ(q.RGBIndex(Rgb(0, 255, 0)), 1);
    EXPECT_EQ(q.RGBIndex(Rgb(0, 0, 250)), 2);
    // Red, green and blue are each 5 + 250 + 250 = 505 away, so the tie goes to entry 0.
    EXPECT_EQ(q.RGBIndex(Rgb(250, 250, 250)), 0);
  }
  // Both learners: the answer is an entry at the smallest distance.
  for (int32_t method : {0, 1}) {
    QuantizerSettings s(method, -1);
    // Reds and dark greens only: white, blue and gray lie in no box.
    auto img = MakeRGB(60, 40, [](int32_t x, int32_t y) {
      return y < 20 ? Rgb(200 + x % 50, x % 30, y) : Rgb(0, 60 + x, 10 + y % 8);
    });
    std::vector<TRGB> pal(8, kSentinel);
    TIEQuantizer q(img.get(), pal.data(), 8);
    ASSERT_EQ(q.Method(), method);
    for (const TRGB& c : absent) {
      const int32_t i = q.RGBIndex(c);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, q.PaletteCount());
      // Compares distances and not indexes, because two entries may be equally near and either
      // would pass as the nearest.
      EXPECT_EQ(Distance(pal[i], c), BestDistance(pal.data(), q.PaletteCount(), c)) << method;
    }
  }
}

// ---------------------------------------------------------------------------
// Box split

TEST(BoxSplit, TwoCellsGiveTwoEntriesAndLeaveTheRestAlone) {
  // Many slightly different reds and blues, all inside two 5-bit cells.
  auto img = MakeRGB(64, 32, [](int32_t x, int32_t y) {
    // v runs over 0..7, so 248 + v stays in 5-bit cell 31 and plain v in cell 0. Each half holds
    // 64 distinct colours, 128 in all, which is more than the 16 entries and so rules out the
    // exact list.
    const int v = (x + y) & 7;
    return (x < 32) ? Rgb(248 + v, x & 7, y & 7) : Rgb(y & 7, v, 248 + (x & 7));
  });
  // Each entry is the mean of its cell's pixels.
  int64_t sum[2][3] = {};
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      const TRGB c = img->GetRGBRow(y)[x];
      int64_t* s = sum[x < 32 ? 0 : 1];
      s[0] += c.r;
      s[1] += c.g;
      s[2] += c.b;
    }
  // Each half has 32 * 32 = 1024 pixels. Every channel averages to a value ending in .5, such as
  // 248 + 3.5 = 251.5, so the box split has to round halves the same way as IERound.
  auto mean = [](const int64_t* s) {
    return Rgb(static_cast<int>(IERound(s[0] / 1024.0)), static_cast<int>(IERound(s[1] / 1024.0)),
               static_cast<int>(IERound(s[2] / 1024.0)));
  };
  const TRGB red = mean(sum[0]), blue = mean(sum[1]);
  std::vector<TRGB> pal(16, kSentinel);
  TIEQuantizer q(img.get(), pal.data(), 16);
  ASSERT_EQ(q.Method(), 1);
  EXPECT_EQ(q.PaletteCount(), 2);
  // A set, because the test does not prescribe which of the two boxes comes first.
  const std::set<uint32_t> got = {TRGBToPacked(pal[0]), TRGBToPacked(pal[1])};
  EXPECT_EQ(got, (std::set<uint32_t>{TRGBToPacked(red), TRGBToPacked(blue)}));
  for (int i = 2; i < 16; ++i) EXPECT_EQ(pal[i], kSentinel) << i;
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      const TRGB c = img->GetRGBRow(y)[x];
      EXPECT_EQ(pal[q.RGBIndex(c)], x < 32 ? red : blue);
    }
}

TEST(BoxSplit, OneColourBoxIsNeverSplitAndWhiteStaysWhite) {
  struct Case {
    TRGB colour;
    TRGB entry;
  };
  const Case cases[] = {
      {Rgb(255, 255, 255), Rgb(255, 255, 255)},
      {Rgb(0, 0, 0), Rgb(0, 0, 0)},
      {Rgb(250, 130, 7), Rgb(250, 130, 7)},
  };
  for (const Case& c : cases) {
    auto img = MakeRGB(9, 9, [&](int32_t, int32_t) { return c.colour; });
    TRGB pal[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    // Calls the box split directly, since TIEQuantizer would answer a single colour from the exact
    // list. Four entries are allowed, but a box of one colour has variance 0 and nothing to
    // divide, so one entry results.
    auto state = BoxSplitQuantize(img.get(), pal, 4);
    EXPECT_EQ(state->boxesMade, 1);
    EXPECT_EQ(state->boxes[0].variance, 0);
    EXPECT_EQ(pal[0], c.entry);
    EXPECT_EQ(pal[1], kSentinel);
    EXPECT_EQ(BoxSplitIndexOf(*state, TRGBToPacked(c.colour)), 0);
  }
  // Pure white beside other colours keeps its own entry of 255.
  auto img = MakeRGB(100, 100, [](int32_t x, int32_t y) {
    // The right half never exceeds 199 in a channel, so white, in cell 31 of each channel, shares
    // its 5-bit cell with no other colour.
    return x < 50 ? Rgb(255, 255, 255) : Rgb(x * 2, y * 2, (x + y) % 200);
  });
  std::vector<TRGB> pal(64);
  QuantizerSettings s(1, -1);
  TIEQuantizer q(img.get(), pal.data(), 64);
  EXPECT_EQ(pal[q.RGBIndex(Rgb(255, 255, 255))], Rgb(255, 255, 255));
}

TEST(BoxSplit, EmptyImageGivesOneBlackEntry) {
  TIEBitmap empty;
  empty.Allocate(0, 0, ie24RGB);
  TRGB pal[2] = {kSentinel, kSentinel};
  // With no pixels there is nothing to average, yet one entry is still made, so the lookup of
  // white below has a valid index to return.
  auto state = BoxSplitQuantize(&empty, pal, 2);
  EXPECT_EQ(state->boxesMade, 1);
  EXPECT_EQ(pal[0], Rgb(0, 0, 0));
  EXPECT_EQ(pal[1], kSentinel);
  EXPECT_EQ(BoxSplitIndexOf(*state, 0xFFFFFF), 0);
}

// ---------------------------------------------------------------------------
// Quality against ImageMagick



double PSNR(const std::string& a, const std::string& b) {
  // compare prints its metric on stderr, hence 2>&1, and null: throws away the difference image.
  const std::string out = CaptureOutput("/usr/bin/compare -metric PSNR '" + a + "' '" + b + "' null: 2>&1");
  // atof reads the leading number and gives 0 for text without one, so a failed run trips the
  // check for more than 10 dB or the margin below.
  return std::atof(out.c_str());
}

TEST(QuantizerQuality, CloseToImageMagick) {
  if (access("/usr/bin/convert", X_OK) != 0 || access("/usr/bin/compare", X_OK) != 0)
    LUMARIS_MISSING() << "ImageMagick (/usr/bin/convert, /usr/bin/compare) not installed";
  LUMARIS_TESTIMAGE(hopper, "pillow/hopper.ppm");
  LUMARIS_TESTIMAGE(photo, "pillow/xmp_test.jpg");
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string photoPpm = tmp.Path() + "/photo.ppm";
  CaptureOutput("/usr/bin/convert '" + photo + "' -depth 8 '" + photoPpm + "'");

  for (const std::string& input : {hopper, photoPpm}) {
    auto src = ReadPPM(input);
    ASSERT_NE(src, nullptr) << input;
    for (int32_t n : {256, 16}) {
      const std::string theirs = tmp.Path() + "/im.ppm";
      // +dither switches dithering off. Both sides then replace each pixel by one palette colour
      // without spreading the error, which makes the PSNR values comparable.
      CaptureOutput("/usr/bin/convert '" + input + "' +dither -colors " + std::to_string(n) + " '" + theirs + "'");
      const double imPsnr = PSNR(input, theirs);
      ASSERT_GT(imPsnr, 10) << input;
      // Each learner at quality 100 (ImageMagick classifies every pixel: the
      // network samples every pixel too), and the automatic settings that the
      // writers use, which at 256 colours must come within half a decibel.
      for (int32_t method : {0, 1, -1}) {
        QuantizerSettings s(method, method == -1 ? -1 : 100);
        std::vector<TRGB> pal(256);
        TIEQuantizer q(src.get(), pal.data(), n);
        if (method >= 0) {
          ASSERT_EQ(q.Method(), method);
        }
        TIEBitmap out(src->Width(), src->Height(), ie24RGB);
        // Counting the distinct output colours shows that the mapped image keeps to n, whatever
        // PaletteCount says.
        std::set<uint32_t> used;
        for (int32_t y = 0; y < src->Height(); ++y) {
          const TRGB* in = src->GetRGBRow(y);
          TRGB* o = out.GetRGBRow(y);
          for (int32_t x = 0; x < src->Width(); ++x) {
            o[x] = pal[q.RGBIndex(in[x])];
            used.insert(TRGBToPacked(o[x]));
          }
        }
        EXPECT_LE(static_cast<int32_t>(used.size()), n);
        const std::string ours = tmp.Path() + "/ours.ppm";
        WritePPM(out, ours);
        const double psnr = PSNR(input, ours);
        // If ImageMagick reaches 35 dB, the automatic run at 256 colours needs 34.5 and every
        // other combination needs 33.
        const double margin = method == -1 && n == 256 ? 0.5 : 2.0;
        EXPECT_GE(psnr, imPsnr - margin) << input << " n=" << n << " method " << method << ": " << psnr
                                         << " dB against ImageMagick's " << imPsnr;
        std::printf("[quality] %s n=%d method=%d: %.2f dB (ImageMagick %.2f dB)\n",
                    std::filesystem::path(input).filename().c_str(), n, method, psnr, imPsnr);
      }
    }
  }
}

}  // namespace

}  // namespace test_quantizer
