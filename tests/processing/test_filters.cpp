// 3x3 filters against scipy's correlate, the Gaussian blur against scipy's
// gaussian_filter, the soft shadows, the rounded corners against a brute-force
// run of their per-point rectangles, and the soft shadow around a box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/ieblur.h"
#include "core/iebitmap.h"
#include "core/iedraweffects.h"
#include "core/iegeom.h"
#include "platform/graphics/bitmap.h"
#include "processing/iefilters.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/processing/geom_fixtures.h"

using namespace geomtest;

namespace test_filters {

namespace {

// Declared at the top of the tests that index IEFilterList(), since entries 0, 1 and 2 must exist
// before they are used. There is no destructor, so nothing here undoes the registration when a
// test ends.
struct TRegistry {
  TRegistry() { RegisterPredefinedFilters(); }
};

// Joins the rows end to end, taking just the pixel bytes of each, so two results compare whatever
// the row padding. The width factor is 3 for ie24RGB and 1 for everything else, which fits ie8g
// but not the 1-bit, 16-bit or CMYK formats.
std::vector<uint8_t> Bytes(TIEBitmap* b) {
  std::vector<uint8_t> out;
  const int64_t n = int64_t{b->Width()} * (b->PixelFormat() == ie24RGB ? 3 : 1);
  for (int32_t y = 0; y < b->Height(); ++y) out.insert(out.end(), b->GetScanline(y), b->GetScanline(y) + n);
  return out;
}

// The inverse of Bytes: v must hold at least h packed rows of n bytes, which is not checked. A
// threshold of 0 or more is set before Allocate, so that it is in force when the pixel storage is
// made; -1 leaves the bitmap's own setting.
std::unique_ptr<TIEBitmap> FromBytes(const std::vector<uint8_t>& v, int32_t w, int32_t h, TIEPixelFormat f,
                                     int64_t threshold = -1) {
  auto b = std::make_unique<TIEBitmap>();
  if (threshold >= 0) b->FileThreshold = threshold;
  b->Allocate(w, h, f);
  const int64_t n = int64_t{w} * (f == ie24RGB ? 3 : 1);
  for (int32_t y = 0; y < h; ++y) std::memcpy(b->GetScanline(y), v.data() + y * n, static_cast<size_t>(n));
  return b;
}

// Returns false for a failed write, a missing interpreter or module and any other script error
// alike. The script is always named s.py, so a second call with the same dir replaces the first.
bool RunPython(TempDir& dir, const std::string& script, const std::string& args) {
  if (!WriteFile(dir.File("s.py"), std::vector<uint8_t>(script.begin(), script.end()))) return false;
  return RunTool("/usr/bin/python3 " + dir.File("s.py") + " " + args) == 0;
}

}  // namespace

TEST(Filter3x3, MatchesScipyCorrelate) {
  TRegistry reg;
  ASSERT_EQ(IEFilterList().size(), 9u);
  EXPECT_EQ(IEFilterNames()[2], "Edges");
  TempDir dir;
  auto src = RandomImage(64, 48, ie8g, 77);
  ASSERT_TRUE(WriteFile(dir.File("in.raw"), Bytes(src.get())));
  // Each filter becomes a Python list of ten numbers, the nine weights row by row and then the
  // divisor, which the script reads as k[9]. The trailing commas are legal in Python.
  std::string kernels;
  for (const TIEFilter3x3& f : IEFilterList()) {
    kernels += "[";
    for (int i = 0; i < 9; ++i) kernels += std::to_string(f.Values[i]) + ",";
    kernels += std::to_string(f.Divisor) + "],";
  }
  // The widening to int64 keeps sums from wrapping at 8 bits. The absolute value comes before the
  // division because // rounds down: a sum of -7 with divisor 2 gives 3 this way, but -4 if
  // divided first. A zero divisor counts as 1, and 'nearest' repeats the edge pixels beyond the
  // border.
  const std::string script =
      "import sys, numpy as np\nfrom scipy import ndimage\n"
      "a = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(48, 64).astype(np.int64)\n"
      "for i, k in enumerate([" + kernels + "]):\n"
      "  d = k[9] if k[9] != 0 else 1\n"
      "  r = np.abs(ndimage.correlate(a, np.array(k[:9]).reshape(3, 3), mode='nearest')) // d\n"
      "  np.clip(r, 0, 255).astype(np.uint8).tofile(sys.argv[2] + str(i))\n";
  if (!RunPython(dir, script, dir.File("in.raw") + " " + dir.File("out")))
    LUMARIS_MISSING() << "python3 with numpy and scipy missing";
  for (size_t i = 0; i < IEFilterList().size(); ++i) {
    SCOPED_TRACE(IEFilterNames()[i]);
    const std::vector<uint8_t> want = ReadFile(dir.File("out" + std::to_string(i)));
    // The filter works in place, so each of the three runs below starts from a fresh copy of src.
    auto whole = FromBytes(Bytes(src.get()), 64, 48, ie8g);
    Filter3x3Gray(whole.get(), IEFilterList()[i], 0, 0, 64, 48);
    EXPECT_EQ(Bytes(whole.get()), want);
    // A sub-rectangle (right-exclusive): its pixels as in the whole result, the rest unchanged.
    auto part = FromBytes(Bytes(src.get()), 64, 48, ie8g);
    // Covers columns 10 to 40 and rows 5 to 29. Matching the whole-image result on the rectangle's
    // border too means that neighbours outside the rectangle are read from the image with their
    // unfiltered values, not repeated from the rectangle's edge.
    Filter3x3Gray(part.get(), IEFilterList()[i], 10, 5, 41, 30);
    const std::vector<uint8_t> got = Bytes(part.get()), orig = Bytes(src.get());
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x) {
        const size_t k = static_cast<size_t>(y * 64 + x);
        const bool in = x >= 10 && x < 41 && y >= 5 && y < 30;
        ASSERT_EQ(got[k], in ? want[k] : orig[k]) << x << "," << y;
      }
    // Negative and oversized bounds are the whole image.
    auto wide = FromBytes(Bytes(src.get()), 64, 48, ie8g);
    Filter3x3Gray(wide.get(), IEFilterList()[i], -7, -3, 1000, 480);
    EXPECT_EQ(Bytes(wide.get()), want);
  }
  // "None" is the identity; an empty rectangle and other formats do nothing.
  auto same = FromBytes(Bytes(src.get()), 64, 48, ie8g);
  Filter3x3Gray(same.get(), IEFilterList()[0], 0, 0, 64, 48);
  // Left equals right, so no column is selected; the next call starts at column 70 of a
  // 64-pixel-wide image. Both use "Edges", which would visibly alter random pixels if it ran.
  Filter3x3Gray(same.get(), IEFilterList()[2], 20, 20, 20, 40);
  Filter3x3Gray(same.get(), IEFilterList()[2], 70, 0, 80, 48);
  EXPECT_EQ(Bytes(same.get()), Bytes(src.get()));
  auto rgb = RandomImage(8, 8, ie24RGB, 1);
  const std::string before = Snapshot(rgb.get());
  Filter3x3Gray(rgb.get(), IEFilterList()[2], 0, 0, 8, 8);
  EXPECT_EQ(Snapshot(rgb.get()), before);
}

// Around a single lit pixel, each of the nine outputs sees the dot through one kernel weight. All
// nine reach 255 only if every weight is at least as large as the divisor in absolute value, and
// if negative results are turned positive rather than clamped to 0.
TEST(Filter3x3, EdgesDot) {
  TRegistry reg;
  TIEBitmap b(9, 9, ie8g);
  b.Fill(0);
  b.SetPixelByte(4, 4, 255);
  Filter3x3Gray(&b, IEFilterList()[2], 0, 0, 9, 9);
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 9; ++x)
      EXPECT_EQ(b.GetPixelByte(x, y), std::abs(x - 4) <= 1 && std::abs(y - 4) <= 1 ? 255 : 0) << x << "," << y;
}

TEST(GaussianBlur, KernelAndTrivialCases) {
  TIEGaussKernel k;
  BuildGaussianKernel(k, 0.5);
  EXPECT_LE(k.R, 4);
  BuildGaussianKernel(k, 100);
  EXPECT_EQ(k.R, 100);
  // A uniform image stays byte-identical at every radius.
  for (double r : {0.3, 0.5, 1.0, 2.0, 10.0, 40.0, 100.0, 1000.0}) {
    // At 37 x 23 the image is much smaller than the larger radii, so most of the blur's reach
    // falls beyond the edges. The bytes survive only if the weights sum to one closely enough and
    // the border is extended with image values instead of black.
    for (TIEPixelFormat f : {ie8g, ie24RGB}) {
      for (int v : {0, 1, 127, 254, 255}) {
        TIEBitmap b(37, 23, f);
        b.Fill(f == ie8g ? v : static_cast<double>(RGB(v, v, v)));
        const std::vector<uint8_t> before = Bytes(&b);
        GaussianBlur(&b, nullptr, {}, r);
        ASSERT_EQ(Bytes(&b), before) << r << " " << v;
      }
    }
  }
  // Radius <= 0 and other formats change nothing.
  auto g = RandomImage(20, 10, ie8g, 3);
  const std::string gb = Snapshot(g.get());
  // NaN is in the list because a plain "radius <= 0" test is false for it; the blur has to reject
  // it in some other way.
  for (double r : {0.0, -2.0, std::nan("")}) GaussianBlur(g.get(), nullptr, {}, r);
  GaussianBlurRectGray(g.get(), 0, 0, 19, 9, 0);
  EXPECT_EQ(Snapshot(g.get()), gb);
  for (TIEPixelFormat f : {ie16g, ie8p, ieCMYK, ie1g}) {
    auto o = RandomImage(20, 10, f, 3);
    const std::string ob = Snapshot(o.get());
    GaussianBlur(o.get(), nullptr, {}, 3);
    EXPECT_EQ(Snapshot(o.get()), ob);
  }
}

// Against scipy's gaussian_filter with the same 100-tap truncation, per channel.
TEST(GaussianBlur, MatchesScipy) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  LUMARIS_TESTIMAGE(photo, "pillow/hopper.png");
  TempDir dir;
  // The raw dumps carry no header, so the size is asked for separately and the length of each file
  // is checked against it before use.
  ASSERT_EQ(RunTool("convert " + ShellQuote(photo) + " -depth 8 rgb:" + dir.File("rgb.raw")), 0);
  ASSERT_EQ(RunTool("convert " + ShellQuote(photo) + " -colorspace gray -depth 8 gray:" + dir.File("gray.raw")), 0);
  const std::string size = CaptureOutput("convert " + ShellQuote(photo) + " -format '%w %h' info:");
  int w = 0, h = 0;
  ASSERT_EQ(std::sscanf(size.c_str(), "%d %d", &w, &h), 2);
  // One python run computes every case: out_<channels>_<index of radius>.
  const double radii[] = {0.5, 2.0, 10.0, 40.0};
  // scipy reaches int(truncate * sigma + 0.5) samples to each side, so 100 / r gives 100 at every
  // radius: for 0.5 it is int(200 * 0.5 + 0.5). Channels are filtered one at a time so that they
  // do not mix, and rint is needed because astype would cut the fraction off. The radii must stay
  // in the order of the C++ array, as files are matched by index.
  const std::string script =
      "import sys, numpy as np\nfrom scipy import ndimage\n"
      "w, h = int(sys.argv[1]), int(sys.argv[2])\n"
      "for c, name in ((1, 'gray.raw'), (3, 'rgb.raw')):\n"
      "  a = np.fromfile(sys.argv[3] + '/' + name, dtype=np.uint8).reshape(h, w, c).astype(np.float64)\n"
      "  for i, r in enumerate((0.5, 2.0, 10.0, 40.0)):\n"
      "    out = np.stack([ndimage.gaussian_filter(a[:, :, k], r, mode='nearest', truncate=100.0 / r) for k in range(c)], axis=2)\n"
      "    np.clip(np.rint(out), 0, 255).astype(np.uint8).tofile(sys.argv[3] + '/out_%d_%d' % (c, i))\n";
  if (!RunPython(dir, script, std::to_string(w) + " " + std::to_string(h) + " " + dir.Path()))
    LUMARIS_MISSING() << "python3 with numpy and scipy missing";
  for (int channels : {1, 3}) {
    std::vector<uint8_t> raw = ReadFile(dir.File(channels == 1 ? "gray.raw" : "rgb.raw"));
    ASSERT_EQ(raw.size(), static_cast<size_t>(w * h * channels));
    if (channels == 3)  // RGB to the B, G, R order of ie24RGB
      for (size_t i = 0; i < raw.size(); i += 3) std::swap(raw[i], raw[i + 2]);
    for (int ri = 0; ri < 4; ++ri) {
      SCOPED_TRACE(std::to_string(channels) + " " + std::to_string(radii[ri]));
      std::vector<uint8_t> want = ReadFile(dir.File("out_" + std::to_string(channels) + "_" + std::to_string(ri)));
      ASSERT_EQ(want.size(), raw.size());
      // The script worked on the R, G, B dump, so its output needs the same exchange as the input
      // before the bytes can be compared.
      if (channels == 3)
        for (size_t i = 0; i < want.size(); i += 3) std::swap(want[i], want[i + 2]);
      auto b = FromBytes(raw, w, h, channels == 1 ? ie8g : ie24RGB);
      GaussianBlur(b.get(), nullptr, {}, radii[ri]);
      const std::vector<uint8_t> got = Bytes(b.get());
      int worst = 0;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
      EXPECT_LE(worst, 2);
    }
  }
}

TEST(GaussianBlur, FileStorageProgressAndRectangles) {
  for (TIEPixelFormat f : {ie8g, ie24RGB}) {
    auto m = RandomImage(150, 90, f, 5);
    // The same seed gives the same pixels as m, while the final 0 forces the bitmap into file
    // storage, as the next line confirms. The two blurs must then agree exactly.
    auto d = RandomImage(150, 90, f, 5, 0);
    ASSERT_EQ(d->Location(), ieFile);
    std::vector<int> seen;
    GaussianBlur(m.get(), nullptr, [&](TObject*, int per) { seen.push_back(per); }, 3.5);
    GaussianBlur(d.get(), nullptr, {}, 3.5);
    EXPECT_EQ(Snapshot(m.get()), Snapshot(d.get()));
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LE(seen.back(), 100);
  }
  // The rectangle form equals the blur of the rectangle cut out and pasted back.
  auto g = RandomImage(100, 70, ie8g, 9);
  auto orig = RandomImage(100, 70, ie8g, 9);
  // Here the corners are inclusive, unlike those of Filter3x3Gray: 12 to 80 is 69 columns and 7 to
  // 51 is 45 rows, hence the size of cut. Equality with the cut-out blur also means that pixels
  // outside the rectangle do not bleed into it.
  GaussianBlurRectGray(g.get(), 12, 7, 80, 51, 4);
  TIEBitmap cut(69, 45, ie8g);
  orig->CopyRectTo(&cut, 12, 7, 0, 0, 69, 45);
  GaussianBlur(&cut, nullptr, {}, 4);
  // Pasting back turns orig into the expected image: blurred inside the rectangle, untouched
  // outside.
  cut.CopyRectTo(orig.get(), 0, 0, 12, 7, 69, 45);
  EXPECT_EQ(Snapshot(g.get()), Snapshot(orig.get()));
  // Corners past the image are clamped to it.
  auto c1 = RandomImage(30, 20, ie8g, 2), c2 = RandomImage(30, 20, ie8g, 2);
  GaussianBlurRectGray(c1.get(), -10, -10, 100, 100, 2);
  GaussianBlur(c2.get(), nullptr, {}, 2);
  EXPECT_EQ(Snapshot(c1.get()), Snapshot(c2.get()));
}

namespace {

// An ie24RGB image with an opaque square in the middle of transparent surroundings.
std::unique_ptr<TIEBitmap> Shape(TIEPixelFormat f = ie24RGB) {
  // The fixed seed makes every call with the same format return the same image, which lets the
  // tests use a second Shape() as the untouched original.
  auto b = RandomImage(40, 30, f, 4);
  TIEBitmap* a = b->GetAlphaChannel();
  a->Fill(0);
  // The corners are inclusive, so the square spans columns 10 to 29 and rows 8 to 21. The tests
  // below derive their coordinates from these numbers.
  a->FillRect(10, 8, 29, 21, 255);
  return b;
}

}  // namespace

TEST(SoftShadow, WholeBitmap) {
  // Enlarge with (3, 3), radius 2: +16 in each dimension, the image centred.
  auto b = Shape();
  auto orig = Shape();
  AddSoftShadow(b.get(), 3, 3, nullptr, {}, 0x102030, true, 100, 2);
  ASSERT_EQ(b->Width(), 56);
  ASSERT_EQ(b->Height(), 46);
  for (int32_t y = 8; y <= 21; ++y)
    for (int32_t x = 10; x <= 29; ++x) {
      // Opaque pixels keep their colour and alpha 255.
      ASSERT_EQ(b->GetPixelRGB(x + 8, y + 8), orig->GetPixelRGB(x, y));
      ASSERT_EQ(b->GetAlpha(x + 8, y + 8), 255);
    }
  EXPECT_EQ(b->GetAlpha(0, 0), 0);  // far transparent pixels stay 0
  EXPECT_EQ(b->GetAlpha(55, 0), 0);
  // Shadow pixels (below right of the square) take the colour.
  EXPECT_EQ(b->GetPixelRGB(29 + 8 + 3, 21 + 8 + 3), (TRGB{0x30, 0x20, 0x10}));
  EXPECT_GT(b->GetAlpha(29 + 8 + 3, 21 + 8 + 3), 0);

  // Intensity 100 gives the blurred alpha, 50 a half, 0 a third.
  std::unique_ptr<TIEBitmap> r[3];
  const int intensities[3] = {100, 50, 0};
  for (int i = 0; i < 3; ++i) {
    r[i] = Shape();
    // Without enlarging, the result stays 40 x 30 and lines up with orig pixel by pixel.
    AddSoftShadow(r[i].get(), 2, 4, nullptr, {}, 0, false, intensities[i], 3);
  }
  int shadowOnly = 0;
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      // Only pixels that were transparent before are compared, since the square itself stays
      // opaque at any intensity. Fractions are dropped: a blurred alpha of 200 becomes 100 at
      // intensity 50 and 66 at 0.
      if (orig->GetAlpha(x, y) != 0) continue;
      const int s = r[0]->GetAlpha(x, y);
      if (s == 0) continue;
      ++shadowOnly;
      ASSERT_EQ(r[1]->GetAlpha(x, y), static_cast<int>(std::trunc(s / 2.0)));
      ASSERT_EQ(r[2]->GetAlpha(x, y), static_cast<int>(std::trunc(s / 3.0)));
    }
  // Guards against the loop passing because it skipped every pixel.
  EXPECT_GT(shadowOnly, 50);

  // ie1g: shadow bits cleared; ie8g: pixels untouched, only the alpha changes.
  auto one = Shape(ie1g);
  one->Fill(1);
  AddSoftShadow(one.get(), 3, 3, nullptr, {}, 0, false, 100, 2);
  // (32, 24) is the square's last pixel (29, 21) moved by the offset (3, 3), so it lies in the
  // shadow, while (0, 0) is out of its reach.
  EXPECT_EQ(Pixel(one.get(), 32, 24), 0u);
  EXPECT_EQ(Pixel(one.get(), 0, 0), 1u);
  auto gray = Shape(ie8g);
  const std::string pixels = Snapshot(gray.get());
  AddSoftShadow(gray.get(), 3, 3, nullptr, {}, 0, true, 100, 2);
  EXPECT_EQ(gray->Width(), 56);
  TIEBitmap cut(40, 30, ie8g);
  gray->CopyRectTo(&cut, 8, 8, 0, 0, 40, 30);
  EXPECT_EQ(Snapshot(&cut), pixels);
}

TEST(SoftShadow, Rectangle) {
  TRegistry reg;
  // On ie8g the pixels stay and the plane keeps the shadow itself, so the
  // blur of each path can be seen: radius 0 is the 3x3 "Blur" filter over
  // the clamped, right-exclusive area.
  for (double radius : {0.0, 2.0}) {
    SCOPED_TRACE(radius);
    auto b = Shape(ie8g);
    auto plane = std::make_unique<TIEBitmap>();
    // Taken before the shadow call, which changes the bitmap's own alpha, so that the same blur
    // can be replayed on the original plane.
    plane->Assign(b->GetAlphaChannel());
    const int32_t g = AddSoftShadowRect(b.get(), 0, 0, 10, 8, 29, 21, 0, 100, radius);
    // With zero offsets the margin is five times the radius, and radius 0 counts as 2, so both
    // passes give 10. The blur then reaches half of that, 5 pixels, past the box: from (5, 3) to
    // (34, 26).
    EXPECT_EQ(g, static_cast<int32_t>(std::trunc((radius == 0 ? 2 : radius) * 5)));
    const int32_t h = g / 2;
    // The same corner numbers cover different areas: the filter stops at column 33 and row 25,
    // while the Gaussian form includes column 34 and row 26.
    if (radius == 0) Filter3x3Gray(plane.get(), IEFilterList()[1], 10 - h, 8 - h, 29 + h, 21 + h);
    else GaussianBlurRectGray(plane.get(), 10 - h, 8 - h, 29 + h, 21 + h, radius);
    EXPECT_EQ(Snapshot(b->GetAlphaChannel()), Snapshot(plane.get()));
  }
  // ie24RGB: nothing changes outside the clamped margin.
  auto c = Shape();
  auto orig = Shape();
  const int32_t g = AddSoftShadowRect(c.get(), 1, 2, 14, 10, 18, 14, 0xFF0000, 60, 1);
  // The offsets (1, 2) add 4 to the 5 that radius 1 gives. With a margin of 9 around the box, the
  // loop skips columns 5 to 27 and rows 1 to 23 and demands exact equality elsewhere.
  EXPECT_EQ(g, 2 * 2 + 5);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      if (x >= 14 - g && x <= 18 + g && y >= 10 - g && y <= 14 + g) continue;
      ASSERT_EQ(c->GetPixelRGB(x, y), orig->GetPixelRGB(x, y)) << x << "," << y;
      ASSERT_EQ(c->GetAlpha(x, y), orig->GetAlpha(x, y)) << x << "," << y;
    }
}

// The rounded corners drawn the plain way, one rectangle per curve point, as the reference.
std::vector<uint8_t> BruteCorners(int32_t w, int32_t h, int32_t rx, int32_t ry) {
  std::vector<uint8_t> a(static_cast<size_t>(w * h), 255);
  // An all-opaque plane stands for "nothing to cut"; the test then expects the bitmap to have no
  // alpha channel at all.
  if (w == 0 || h == 0 || rx <= 0 || ry <= 0) return a;
  const int32_t n = rx + ry;
  std::vector<TPoint> p(static_cast<size_t>(n));
  // Runs from (0, ry) towards the corner and ends at (rx, 0). Each point clears the rectangle
  // between it and the top left corner, and the mirrored write does the top right one. The clamp
  // to w - 1 and h - 1 matters for radii larger than the bitmap, such as 60, 80 on 40 x 30.
  IEBezierPoints({0, ry}, {0, 0}, {rx, 0}, {rx, 0}, p.data(), n);
  for (const TPoint& q : p) {
    const int32_t px = std::min(q.X, w - 1), py = std::min(q.Y, h - 1);
    for (int32_t y = 0; y <= py; ++y)
      for (int32_t x = 0; x <= px; ++x) {
        a[static_cast<size_t>(y * w + x)] = 0;
        a[static_cast<size_t>(y * w + (w - 1 - x))] = 0;
      }
  }
  // The bottom curve is laid out from w and h, not w - 1 and h - 1, so the corners are not exact
  // mirrors of the top ones. A top point at X = 3 clears columns 0 to 3, four of them, while a
  // bottom point at X = w - 3 clears three, and one at X = w clears none.
  IEBezierPoints({w, h - ry}, {w, h}, {w - rx, h}, {w - rx, h}, p.data(), n);
  for (const TPoint& q : p) {
    const int32_t px = std::max(q.X, 0), py = std::max(q.Y, 0);
    for (int32_t y = py; y < h; ++y)
      for (int32_t x = px; x < w; ++x) {
        a[static_cast<size_t>(y * w + x)] = 0;
        a[static_cast<size_t>(y * w + (w - 1 - x))] = 0;
      }
  }
  return a;
}

TEST(RoundBitmapCorners, MatchesPerPointRectangles) {
  struct Case {
    int32_t w, h, rx, ry;
  } cases[] = {{100, 100, 10, 10}, {100, 60, 25, 7}, {40, 30, 60, 80}, {1, 1, 3, 3}, {50, 50, 0, 10},
               {50, 50, 10, 0},    {33, 17, 1, 1},   {64, 48, 31, 23}, {20, 80, 100, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.rx) + "," +
                 std::to_string(c.ry));
    TIEBitmap b(c.w, c.h, ie24RGB);
    RoundBitmapCorners(&b, c.rx, c.ry);
    const std::vector<uint8_t> want = BruteCorners(c.w, c.h, c.rx, c.ry);
    const bool cut = std::find(want.begin(), want.end(), 0) != want.end();
    ASSERT_EQ(b.HasAlphaChannel(), cut);
    if (!cut) continue;
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x)
        ASSERT_EQ(b.GetAlpha(x, y), want[static_cast<size_t>(y * c.w + x)]) << x << "," << y;
    // Once some pixels are transparent, the channel must not still be marked as Full.
    EXPECT_FALSE(b.GetAlphaChannel()->Full);
  }
  // A check with fixed values that does not depend on IEBezierPoints, which the reference above is
  // built on.
  TIEBitmap p(100, 100, ie24RGB);
  RoundBitmapCorners(&p, 10, 10);
  EXPECT_EQ(p.GetAlpha(0, 0), 0);
  EXPECT_EQ(p.GetAlpha(10, 10), 255);
}

TEST(SoftShadow, AroundABoxNeverInside) {
  TBitmap b;
  b.SetPixelFormat(pf24bit);
  b.SetSize(80, 60);
  // 240 bytes are the 80 pixels of a row at 3 bytes each.
  for (int y = 0; y < 60; ++y) std::memset(b.ScanLine(y), 200, 240);
  IEDrawSoftShadow(&b, 20, 15, 50, 40);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x) {
      const bool inside = x >= 20 && x < 50 && y >= 15 && y < 40;
      // The shadow may reach about five pixels from the box. Pixels in that band are left out of
      // the loop, and one of them is checked afterwards.
      const bool far = x < 15 || x > 55 || y < 10 || y > 45;
      if (inside || far) {
        ASSERT_EQ(b.ScanLine(y)[3 * x], 200) << x << "," << y;
      }
    }
  EXPECT_LT(b.ScanLine(41)[3 * 52], 200);  // the shadow below right of the box
  // Boxes past the bitmap are clipped.
  IEDrawSoftShadow(&b, -30, -30, 5, 5);
  IEDrawSoftShadow(&b, 70, 50, 200, 200);
  // The right and bottom edges lie before the left and top ones. These last three calls have no
  // expectations on the pixels; they pass by returning normally.
  IEDrawSoftShadow(&b, 10, 10, 5, 5);
}

}  // namespace test_filters
