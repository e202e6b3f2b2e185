// The program's own filters: the 3 x 3 convolution against a numpy model,
// auto contrast against a Python model of its steps, and the three "Photo
// Fix" commands through the real buttons, end to end against ImageMagick.
#include <gtest/gtest.h>

#include <QLabel>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/ownfilters.h"
#include "core/iebitmap.h"
#include "processing/vizidadproc.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace ownfilters_test {

namespace {

bool SameRGB(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int32_t y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.GetScanline(y), b.GetScanline(y), 3 * size_t(a.Width())) != 0) return false;
  return true;
}

std::unique_ptr<TIEBitmap> Flat(int32_t w, int32_t h, uint8_t v) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) std::memset(b->GetScanline(y), v, 3 * size_t(w));
  return b;
}

bool HavePython(const char* modules) {
  return RunTool(std::string("/usr/bin/python3 -c 'import ") + modules + "' 2>/dev/null") == 0;
}

}  // namespace

TEST(OwnFilters, MainClampByte) {
  const int32_t cases[][2] = {{-1000, 0}, {-1, 0}, {0, 0}, {128, 128}, {255, 255}, {256, 255}, {1 << 30, 255}};
  for (const auto& c : cases) EXPECT_EQ(MainClampByte(c[0]), c[1]) << c[0];
}

// Every size (down to one pixel wide or high) keeps its size and equals the
// numpy model with edge replication, for both kernels, two biases and a
// kernel whose weights add up to 0.
TEST(OwnFilters, ConvolutionEqualsTheNumpyModel) {
  if (!HavePython("numpy")) LUMARIS_MISSING() << "numpy missing";
  TempDir dir;
  struct Kernel {
    const char* name;
    TConvolveKernel k;
  };
  const Kernel kernels[] = {
      {"sharpen", SharpenKernel}, {"soften", SoftenKernel}, {"zerosum", {0, -1, 0, -1, 4, -1, 0, -1, 0}},
      // Weights that are no whole numbers and a divisor that is no power of two.
      {"uneven", {0.5, 1, 0.5, 1, 3, 1, 0.5, 1, 0.5}}, {"three", {1, 0, 0, 0, 1, 0, 0, 0, 1}}};
  const int32_t sizes[][2] = {{1, 5}, {2, 2}, {2, 100}, {7, 8}, {640, 480}};
  const int32_t biases[] = {0, 8};
  std::ostringstream py;
  py << "import numpy as np, sys\n"
        "d = sys.argv[1]\n"
        "def save(path, a):\n"
        "    h, w, _ = a.shape\n"
        "    open(path, 'wb').write(b'P6\\n%d %d\\n255\\n' % (w, h) + a.astype(np.uint8).tobytes())\n"
        "rng = np.random.default_rng(7)\n"
        "kernels = {}\n";
  for (const Kernel& k : kernels) {
    py << "kernels['" << k.name << "'] = [";
    for (double v : k.k) py << v << ",";
    py << "]\n";
  }
  py << "for w, h in [";
  for (const auto& s : sizes) py << "(" << s[0] << "," << s[1] << "),";
  py << "]:\n"
        "    a = rng.integers(0, 256, size=(h, w, 3))\n"
        "    save('%s/in_%dx%d.ppm' % (d, w, h), a)\n"
        "    p = np.pad(a.astype(np.float64), ((1, 1), (1, 1), (0, 0)), mode='edge')\n"
        "    for name, k in kernels.items():\n"
        "        s = sum(k[3 * i + j] * p[j:j + h, i:i + w] for i in range(3) for j in range(3))\n"
        "        div = sum(k) or 1\n"
        "        for bias in [";
  for (int32_t b : biases) py << b << ",";
  py << "]:\n"
        "            v = np.trunc(np.clip(s / div + bias, 0, 255))\n"
        "            save('%s/out_%dx%d_%s_%d.ppm' % (d, w, h, name, bias), v)\n";
  WriteFileBytes(dir.File("model.py"), py.str());
  ASSERT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(dir.File("model.py")) + " " + ShellQuote(dir.Path())), 0);
  for (const auto& s : sizes) {
    const std::string size = std::to_string(s[0]) + "x" + std::to_string(s[1]);
    auto in = ReadPPM(dir.File("in_" + size + ".ppm"));
    ASSERT_TRUE(in) << size;
    for (const Kernel& k : kernels)
      for (int32_t bias : biases) {
        const std::string what = size + " " + k.name + " bias " + std::to_string(bias);
        auto want = ReadPPM(dir.File("out_" + size + "_" + k.name + "_" + std::to_string(bias) + ".ppm"));
        ASSERT_TRUE(want) << what;
        auto got = ConvolveBitmap3x3(*in, k.k, bias);
        ASSERT_EQ(got->PixelFormat(), ie24RGB) << what;
        EXPECT_TRUE(SameRGB(*got, *want)) << what;
      }
  }
}

namespace {
// The Python model of auto contrast, step by step as the command has it
// (64-bit-safe: Python's integers), on a PPM file; prints "black white" and
// writes the stretched image (or the image unchanged).
const char* kAutoContrastModel =
    "import sys\n"
    "def read(path):\n"
    "    data = open(path, 'rb').read()\n"
    "    parts = data.split(b'\\n', 3)\n"
    "    w, h = map(int, parts[1].split())\n"
    "    return w, h, bytearray(parts[3])\n"
    "w, h, px = read(sys.argv[1])\n"
    "hist = [[0] * 256 for _ in range(3)]\n"
    "for i in range(0, len(px), 3):\n"
    "    for c in range(3):\n"
    "        if px[i + c] > 0: hist[c][px[i + c]] += 1\n"
    "lows, highs = [], []\n"
    "for t in hist:\n"
    "    big = max(t)\n"
    "    t = [c * 100 // big if big else 0 for c in t]\n"
    "    low = high = 0\n"
    "    for m in range(255):\n"
    "        if t[255 - m] > 0: low = 255 - m\n"
    "        if t[m + 1] > 0: high = m\n"
    "    lows.append(low); highs.append(high)\n"
    "black = min([255] + lows); white = max([0] + highs)\n"
    "print(black, white)\n"
    "if white > black:\n"
    "    f = 255 / (white - black)\n"
    "    clamp = lambda v: 0 if v < 0 else 255 if v > 255 else v\n"
    "    import math\n"
    "    px = bytearray(clamp(math.floor(clamp(v - black) * f)) for v in px)\n"
    "open(sys.argv[2], 'wb').write(b'P6\\n%d %d\\n255\\n' % (w, h) + bytes(px))\n";

// Fills a w x h image: pixel i gets channel values from the generators.
template <class F>
std::unique_ptr<TIEBitmap> Made(int32_t w, int32_t h, F rgbAt) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      const auto [r, g, bl] = rgbAt(x, y);
      row[3 * x] = static_cast<uint8_t>(bl), row[3 * x + 1] = static_cast<uint8_t>(g),
                 row[3 * x + 2] = static_cast<uint8_t>(r);
    }
  }
  return b;
}
struct RGB3 {
  int r, g, b;
};
}  // namespace

TEST(OwnFilters, AutoContrastEqualsThePythonModel) {
  TempDir dir;
  struct Case {
    const char* what;
    std::unique_ptr<TIEBitmap> image;
    int black, white;  // -1: only the model's
    bool changes;
  };
  std::vector<Case> cases;
  // Red spans 20..230 with every level well filled, green and blue less.
  auto spread = [](int32_t x, int32_t y) { return RGB3{20 + (x + 211 * y) % 211, 60 + x % 100, 80 + y % 50}; };
  cases.push_back({"red 20..230", Made(211, 200, spread), 20, 229, true});
  // A few pixels at 5 and 250, under 1 % of the fullest level: nothing moves.
  cases.push_back({"stray levels under 1 %", Made(211, 200, [&](int32_t x, int32_t y) {
                     if (y == 0 && x < 2) return RGB3{x ? 250 : 5, 100, 100};
                     return spread(x, y);
                   }),
                   20, 229, true});
  cases.push_back({"one level", Made(9, 7, [](int32_t, int32_t) { return RGB3{100, 100, 100}; }), -1, -1, false});
  cases.push_back({"two adjacent levels",
                   Made(9, 7, [](int32_t x, int32_t) { return RGB3{100 + x % 2, 100 + x % 2, 100 + x % 2}; }), -1,
                   -1, false});
  cases.push_back({"an all-zero channel",
                   Made(64, 32, [](int32_t x, int32_t y) { return RGB3{30 + x * 2, 40 + y * 4, 0}; }), -1, -1, true});
  // 70,000 columns: the stretch reaches the last one.
  cases.push_back({"70000 x 2", Made(70000, 2, [](int32_t x, int32_t y) {
                     return RGB3{x == 69999 ? 200 : 50 + (x % 150), 60 + y, 70};
                   }),
                   -1, -1, true});
  for (Case& c : cases) {
    const std::string in = dir.File("in.ppm"), out = dir.File("out.ppm");
    ASSERT_TRUE(WritePPM(*c.image, in));
    std::istringstream points(CaptureOutput("/usr/bin/python3 -c " + ShellQuote(kAutoContrastModel) + " " +
                                            ShellQuote(in) + " " + ShellQuote(out)));
    int black = -1, white = -1;
    points >> black >> white;
    ASSERT_GE(black, 0) << c.what;
    if (c.black >= 0) {
      EXPECT_EQ(black, c.black) << c.what;
      EXPECT_EQ(white, c.white) << c.what;
    }
    const TAutoContrastPoints p = AutoContrastPoints(*c.image);
    EXPECT_EQ(p.Black, black) << c.what;
    EXPECT_EQ(p.White, white) << c.what;
    EXPECT_EQ(AutoContrastBitmap(*c.image), c.changes) << c.what;
    auto want = ReadPPM(out);
    ASSERT_TRUE(want) << c.what;
    EXPECT_TRUE(SameRGB(*c.image, *want)) << c.what;
  }
  // The ends of the first case's red: 20 becomes 0, 230 becomes 255.
  auto image = Made(211, 200, spread);
  AutoContrastBitmap(*image);
  bool saw20 = false, saw230 = false;
  auto source = Made(211, 200, spread);
  for (int32_t y = 0; y < 200; ++y)
    for (int32_t x = 0; x < 211; ++x) {
      const int r = source->GetScanline(y)[3 * x + 2], now = image->GetScanline(y)[3 * x + 2];
      if (r == 20) {
        saw20 = true;
        EXPECT_EQ(now, 0);
      }
      if (r == 230) {
        saw230 = true;
        EXPECT_EQ(now, 255);
      }
    }
  EXPECT_TRUE(saw20 && saw230);
}

// 21.6 million pixels in one level: their count times 100 passes 32 bits, and
// the eight other levels (300,000 pixels each, 1.38 % of it) still count.
TEST(OwnFilters, AutoContrastCountsBeyondThirtyTwoBits) {
  const int32_t w = 6000, h = 4000;
  const int levels[] = {30, 60, 90, 120, 160, 190, 220, 240};
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  int64_t i = 0;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w; ++x, ++i) {
      const uint8_t v = i < 2400000 ? static_cast<uint8_t>(levels[i / 300000]) : 128;
      row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
    }
  }
  // The model: 100 * 300000 // 21600000 = 1 for each of the eight levels, so
  // black 30 and white 239 (one below the highest, 240).
  const TAutoContrastPoints p = AutoContrastPoints(*b);
  EXPECT_EQ(p.Black, 30);
  EXPECT_EQ(p.White, 239);
  ASSERT_TRUE(AutoContrastBitmap(*b));
  EXPECT_EQ(b->GetScanline(0)[0], 0);                      // 30 -> 0
  EXPECT_EQ(b->GetScanline(h - 1)[3 * (w - 1)], 119);  // floor(98 * 255 / 209)
  EXPECT_EQ(b->GetScanline(2300000 / w)[3 * (2300000 % w)], 255);  // 240 -> 255
}

TEST(OwnFilters, CommandsOnTheEasel) {
  struct Case {
    const char* button;
    bool halves;      // a flat 128 or, for the stretch, a left half of 100 and a right half of 150
    int left, right;  // what the pixels of the left and the right half become
  };
  for (const Case& c : {Case{"bt_SharpenBlur", false, 136, 136}, Case{"bt_Soften", false, 144, 144},
                        Case{"bt_HistAutoEqualise", true, 0, 255}}) {
    MainFormFixture f;
    auto image = Flat(30, 20, 128);
    if (c.halves)
      for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 30; ++x)
          for (int k = 0; k < 3; ++k) image->GetScanline(y)[3 * x + k] = x < 15 ? 100 : 150;
    f.PutOnEasel(*image);
    const uint64_t before = f.EaselChecksum();
    f.Click(c.button);
    TIEBitmap& e = *f.Easel().IEBitmap();
    EXPECT_EQ(e.Width(), 30) << c.button;
    EXPECT_EQ(e.Height(), 20) << c.button;
    EXPECT_EQ(e.GetScanline(10)[3 * 20 + 1], c.right) << c.button;
    EXPECT_EQ(e.GetScanline(0)[0], c.left) << c.button;
    EXPECT_NE(f.EaselChecksum(), before) << c.button;
    EXPECT_FALSE(f.Form().BasicStatusPanel->isVisible()) << c.button;
    // One step back.
    f.Click("bt_UndoBasicImage");
    EXPECT_EQ(f.EaselChecksum(), before) << c.button;
    EXPECT_TRUE(f.Errors.empty()) << c.button;
    // An empty Easel is left alone.
    auto dot = Flat(1, 1, 128);
    f.PutOnEasel(*dot);
    const uint64_t one = f.EaselChecksum();
    f.Click(c.button);
    EXPECT_EQ(f.EaselChecksum(), one) << c.button;
  }
}

// hopper.png sharpened on the Easel and saved: ImageMagick's convolution with
// edge pixels and the same bias, within one level everywhere. The bias goes
// into the convolution before its clamp, as ours does (an "-evaluate add"
// after it would lift the pixels the convolution clamped to 0).
TEST(OwnFilters, SharpenEndToEnd) {
  LUMARIS_TESTIMAGE(hopper, "pillow/hopper.png");
  if (!HaveTool("compare")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(hopper));
  const uint64_t before = f.EaselChecksum();
  f.Click("bt_SharpenBlur");
  const std::string out = dir.File("out.png"), want = dir.File("want.png");
  ASSERT_TRUE(f.SaveEasel(out));
  ASSERT_EQ(RunTool("convert " + ShellQuote(hopper) +
                    " -virtual-pixel edge -define convolve:scale=0.125 -define convolve:bias=3.1373% "
                    "-morphology Convolve '3x3: -1,-1,-1 -1,16,-1 -1,-1,-1' " +
                    ShellQuote(want)),
            0);
  EXPECT_EQ(TrimLineEnds(CaptureOutput("identify -format '%w x %h' " + ShellQuote(out))),
            TrimLineEnds(CaptureOutput("identify -format '%w x %h' " + ShellQuote(hopper))));
  const std::string pae =
      CaptureOutput("compare -metric PAE " + ShellQuote(out) + " " + ShellQuote(want) + " null: 2>&1");
  // A figure, not a message from a compare that failed.
  ASSERT_FALSE(pae.empty());
  ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(pae[0]))) << pae;
  EXPECT_LE(std::atof(pae.c_str()), 257.0) << pae;  // one level of 8 bits, in 16-bit units
  f.Click("bt_UndoBasicImage");
  EXPECT_EQ(f.EaselChecksum(), before);
}

}  // namespace ownfilters_test
