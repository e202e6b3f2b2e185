// The magic wand: region, global and outline selections, checked against the
// rule (4-connected, per-channel tolerance), against OpenCV's flood fill on
// real photos, and the outline against the fill it encloses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "processing/iemagicwand.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

// Each pixel is written, so a test knows the whole image and not only the pixels it sets
// afterwards.
std::unique_ptr<TIEBitmap> Rgb(int32_t w, int32_t h, TRGB fill) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) b->SetPixelRGB(x, y, fill);
  return b;
}

TRGB C(uint8_t r, uint8_t g, uint8_t b) {
  TRGB c;
  c.r = r;
  c.g = g;
  c.b = b;
  return c;
}

// The mask is zeroed before it is handed out, so a set pixel can only come from the call under
// test. Tests take a new mask for each call whose result they compare.
std::unique_ptr<TIEMask> NewMask(int32_t w, int32_t h) {
  auto m = std::make_unique<TIEMask>();
  m->AllocateBits(w, h, 8);
  m->Fill(0);
  return m;
}

// The set pixels of a mask, row by row.
std::vector<uint8_t> Selected(const TIEMask& m) {
  // The cast comes before the product, so the size is computed in size_t. Storing 1 for a non-zero
  // pixel, whatever its value, lets the result be compared with the fill, polygon and oracle
  // vectors.
  std::vector<uint8_t> out(static_cast<size_t>(m.Width()) * m.Height());
  for (int32_t y = 0; y < m.Height(); ++y)
    for (int32_t x = 0; x < m.Width(); ++x) out[static_cast<size_t>(y) * m.Width() + x] = m.GetPixel(x, y) ? 1 : 0;
  return out;
}

long CountSelected(const TIEMask& m) {
  const auto v = Selected(m);
  return std::count(v.begin(), v.end(), 1);
}

// Order and repeated points are kept, so comparing against this list checks the exact vertex
// sequence of an outline, not just its shape.
std::vector<TPoint> Pts(std::initializer_list<std::pair<int, int>> l) {
  std::vector<TPoint> v;
  for (auto [x, y] : l) v.push_back(TPoint{x, y});
  return v;
}

// Fills a polygon by the even-odd rule at pixel centres.
std::vector<uint8_t> FillPolygon(const std::vector<TPoint>& p, int32_t w, int32_t h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  const size_t n = p.size();
  for (int32_t y = 0; y < h; ++y) {
    // Vertices have integer coordinates, so a scan line at y + 0.5 never passes through one. Each
    // crossing is therefore counted once, and no tie between two edges needs handling.
    const double cy = y + 0.5;
    std::vector<double> xs;
    for (size_t i = 0; i < n; ++i) {
      // The modulo closes the polygon by joining the last point to the first. With no points the
      // loop body never runs, so there is no modulo by zero and the result stays blank.
      const TPoint a = p[i], b = p[(i + 1) % n];
      // An edge with both ends on the same side of the scan line has no crossing. This also drops
      // horizontal edges and repeated points, for which the division below would be by zero.
      if ((a.Y <= cy) == (b.Y <= cy)) continue;
      xs.push_back(a.X + (cy - a.Y) * (b.X - a.X) / double(b.Y - a.Y));
    }
    std::sort(xs.begin(), xs.end());
    // Sorted crossings pair up as entry and exit. The rectangle (0,0) to (3,2) gives crossings 0
    // and 3 in row 0, so the centres 0.5, 1.5 and 2.5 are set. Writing k + 1 < size, not k < size
    // - 1, avoids unsigned wrap-around when the row has no crossing.
    for (size_t k = 0; k + 1 < xs.size(); k += 2)
      for (int32_t x = 0; x < w; ++x)
        if (x + 0.5 > xs[k] && x + 0.5 < xs[k + 1]) out[static_cast<size_t>(y) * w + x] = 1;
  }
  return out;
}

}  // namespace

TEST(MagicWand, SinglePixelAndUniformImageOutlines) {
  auto b = Rgb(12, 12, C(0, 0, 0));
  b->SetPixelRGB(5, 7, C(200, 10, 10));
  // Starting at -1 makes an output that is never written show up in the check.
  int32_t count = -1;
  auto pts = MagicWandBorder(*b, 5, 7, false, 0, count);
  EXPECT_EQ(count, 8);
  // The outline runs along pixel edges, not centres, so pixel (5,7) reaches to (6,8). Each side
  // contributes its start and its end, which is why the corners between sides appear twice and
  // four sides make eight points.
  EXPECT_EQ(pts, Pts({{5, 7}, {6, 7}, {6, 7}, {6, 8}, {6, 8}, {5, 8}, {5, 8}, {5, 7}}));

  auto u = Rgb(3, 2, C(9, 9, 9));
  auto m = NewMask(3, 2);
  MagicWandFill(*u, 1, 1, 255, *m, 0, false);
  EXPECT_EQ(Selected(*m), std::vector<uint8_t>(6, 1));
  // The click is at (2,0), yet the expected outline starts at (0,0): the starting corner belongs
  // to the region, not to the clicked pixel.
  pts = MagicWandBorder(*u, 2, 0, false, 0, count);
  EXPECT_EQ(pts, Pts({{0, 0}, {3, 0}, {3, 0}, {3, 2}, {3, 2}, {0, 2}, {0, 2}, {0, 0}}));
  EXPECT_EQ(count, 8);
}

TEST(MagicWand, ToleranceConnectivityDilationAndGlobal) {
  // A diagonal pair of red pixels, a red pixel far away, gray elsewhere.
  auto b = Rgb(8, 6, C(100, 100, 100));
  b->SetPixelRGB(2, 2, C(200, 0, 0));
  b->SetPixelRGB(3, 3, C(200, 0, 0));
  // Against the seed (200,0,0) this pixel is off by 5, 5 and 0, so tolerance 5 just accepts it and
  // tolerance 0 does not.
  b->SetPixelRGB(7, 5, C(205, 5, 0));
  auto m = NewMask(8, 6);
  MagicWandFill(*b, 2, 2, 255, *m, 0, false);
  EXPECT_EQ(CountSelected(*m), 1) << "diagonal neighbours do not join";

  m = NewMask(8, 6);
  MagicWandGlobal(*b, 2, 2, 255, *m, 5);
  const auto g = Selected(*m);
  // The three are the diagonal pair and the far pixel. The gray ones differ from the seed by 100
  // in each channel.
  EXPECT_EQ(std::count(g.begin(), g.end(), 1), 3);
  EXPECT_TRUE(g[5 * 8 + 7]) << "a disconnected match within tolerance";

  // Dilation grows by one pixel in eight directions, cut at the image.
  m = NewMask(8, 6);
  // The clicked pixel is a region of one at tolerance 0. Grown to 3 x 3 it would have nine pixels,
  // but it sits in the bottom right corner, so only columns 6 and 7 of rows 4 and 5 remain.
  MagicWandFill(*b, 7, 5, 255, *m, 0, true);
  const auto d = Selected(*m);
  EXPECT_EQ(std::count(d.begin(), d.end(), 1), 4);
  EXPECT_TRUE(d[4 * 8 + 6] && d[4 * 8 + 7] && d[5 * 8 + 6] && d[5 * 8 + 7]);

  // Tolerance is per channel and inclusive.
  m = NewMask(8, 6);
  // The seed is now gray, and pixel (2,2) differs from it by exactly 100 in all three channels: 99
  // must reject it and 100 must accept it.
  MagicWandGlobal(*b, 0, 0, 255, *m, 99);
  EXPECT_EQ(Selected(*m)[2 * 8 + 2], 0) << "200 - 100 > 99";
  m = NewMask(8, 6);
  MagicWandGlobal(*b, 0, 0, 255, *m, 100);
  EXPECT_EQ(Selected(*m)[2 * 8 + 2], 1);
}

TEST(MagicWand, ClicksOutsideChangeNothingAndSmallMasksAreClipped) {
  auto b = Rgb(10, 8, C(1, 2, 3));
  // Each point lies one step beyond a different edge of the 10 x 8 image: left, right, bottom,
  // top.
  for (auto [x, y] : {std::pair{-1, 0}, {10, 0}, {0, 8}, {0, -1}}) {
    auto m = NewMask(10, 8);
    // Dilation is on here, so growing an empty selection must also leave it empty.
    MagicWandFill(*b, x, y, 255, *m, 10, true);
    MagicWandGlobal(*b, x, y, 255, *m, 10);
    EXPECT_EQ(CountSelected(*m), 0) << x << "," << y;
    int32_t count = -1;
    EXPECT_TRUE(MagicWandBorder(*b, x, y, true, 10, count).empty());
    EXPECT_EQ(count, 0);
  }
  // The click (5,5) is inside the image but outside this 4 x 3 mask. The whole image matches, so
  // all 12 mask pixels must be set although the seed itself has no place in the mask.
  auto small = NewMask(4, 3);
  MagicWandFill(*b, 5, 5, 255, *small, 0, true);
  MagicWandGlobal(*b, 5, 5, 255, *small, 0);
  EXPECT_EQ(Selected(*small), std::vector<uint8_t>(12, 1));
}

TEST(MagicWand, EveryPixelFormatMatchesItsRgbValues) {
  auto photo = SyntheticPhoto(61, 47);
  // Posterised so that regions are large enough to matter.
  for (int32_t y = 0; y < photo->Height(); ++y)
    for (int32_t x = 0; x < photo->Width(); ++x) {
      TRGB c = photo->GetPixelRGB(x, y);
      // The mask keeps the top two bits, leaving the levels 0, 64, 128 and 192; 0x9F becomes 0x80,
      // for example. In 24-bit form tolerances 0 and 40 stay within one level, while 90 also joins
      // neighbouring levels.
      c.r &= 0xC0;
      c.g &= 0xC0;
      c.b &= 0xC0;
      photo->SetPixelRGB(x, y, c);
    }
  for (TIEPixelFormat f : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32RGB, ieCMYK, ieRGB48}) {
    // A new bitmap per format makes each conversion start from the posterised photo, so losses do
    // not build up from one format to the next.
    TIEBitmap converted;
    converted.Assign(photo.get());
    ASSERT_TRUE(converted.SetPixelFormat(f)) << f;
    // The 24-bit image of the values the generic reader gives.
    auto ref = Rgb(converted.Width(), converted.Height(), C(0, 0, 0));
    // The reference is read back after the conversion, so whatever the conversion lost is lost on
    // both sides. The comparison is about how the wand reads each format, not about the quality of
    // the conversion.
    for (int32_t y = 0; y < ref->Height(); ++y)
      for (int32_t x = 0; x < ref->Width(); ++x) ref->SetPixelRGB(x, y, converted.GetPixelAsRGB(x, y));
    // The last seed is the bottom right pixel of the 61 x 47 image.
    for (auto [sx, sy, tol] : {std::tuple{3, 4, 0}, {30, 20, 40}, {60, 46, 90}}) {
      auto m1 = NewMask(61, 47), m2 = NewMask(61, 47);
      MagicWandFill(converted, sx, sy, 255, *m1, tol, true);
      MagicWandFill(*ref, sx, sy, 255, *m2, tol, true);
      EXPECT_EQ(Selected(*m1), Selected(*m2)) << "fill, format " << f;
      m1 = NewMask(61, 47);
      m2 = NewMask(61, 47);
      MagicWandGlobal(converted, sx, sy, 255, *m1, tol);
      MagicWandGlobal(*ref, sx, sy, 255, *m2, tol);
      EXPECT_EQ(Selected(*m1), Selected(*m2)) << "global, format " << f;
      int32_t c1 = 0, c2 = 0;
      EXPECT_EQ(MagicWandBorder(converted, sx, sy, false, tol, c1), MagicWandBorder(*ref, sx, sy, false, tol, c2))
          << "border, format " << f;
    }
  }
}

TEST(MagicWand, OutlineEnclosesExactlyTheFilledRegion) {
  // The fixed seed gives the same blobs on each run, so a reported trial number can be reproduced.
  std::mt19937 rng(11);
  int checked = 0;
  for (int trial = 0; trial < 60; ++trial) {
    // A random blob: a union of rectangles grown from a seed, holes closed by
    // construction (rectangles overlap the blob so far).
    const int32_t w = 40, h = 30;
    auto b = Rgb(w, h, C(0, 0, 0));
    int32_t cx = 20, cy = 15;
    for (int k = 0; k < 6; ++k) {
      const int32_t rw = 2 + int32_t(rng() % 10), rh = 2 + int32_t(rng() % 8);
      // The offset is less than rw, so the rectangle always contains column cx, also after
      // clamping: cx = 20, rw = 5 and offset 3 give columns 17 to 21. Rows work alike. Hence the
      // first rectangle covers the click point (20,15) and each later one overlaps the blob.
      const int32_t x0 = std::clamp<int32_t>(cx - int32_t(rng() % rw), 0, w - 1);
      const int32_t y0 = std::clamp<int32_t>(cy - int32_t(rng() % rh), 0, h - 1);
      for (int32_t y = y0; y < std::min(h, y0 + rh); ++y)
        for (int32_t x = x0; x < std::min(w, x0 + rw); ++x) b->SetPixelRGB(x, y, C(255, 255, 255));
      cx = x0 + int32_t(rng() % rw);
      cy = y0 + int32_t(rng() % rh);
      // The new centre may fall in the part of the rectangle that was cut off at the image edge.
      // Clamping moves it back onto a painted pixel, which keeps the next rectangle attached.
      cx = std::clamp<int32_t>(cx, 0, w - 1);
      cy = std::clamp<int32_t>(cy, 0, h - 1);
    }
    auto m = NewMask(w, h);
    MagicWandFill(*b, 20, 15, 255, *m, 0, false);
    const auto fill = Selected(*m);
    // Skip blobs with holes: the outline is the outer boundary only.
    auto outside = NewMask(w, h);
    bool holes = false;
    {
      // The copy has a black margin one pixel wide. It joins all background that touches the image
      // edge and guarantees that the seed (0,0) is background, even when the blob reaches a
      // corner.
      auto inv = Rgb(w + 2, h + 2, C(0, 0, 0));
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          if (fill[static_cast<size_t>(y) * w + x]) inv->SetPixelRGB(x + 1, y + 1, C(255, 255, 255));
      auto om = NewMask(w + 2, h + 2);
      MagicWandFill(*inv, 0, 0, 255, *om, 0, false);
      const auto o = Selected(*om);
      // A black pixel that the outside fill did not reach is enclosed. The fill is 4-connected, so
      // background linked to the outside only across a diagonal counts as a hole too. The index
      // splits by the padded width of 42: i = 45 is column 3, row 1.
      for (size_t i = 0; i < o.size(); ++i)
        if (!o[i] && inv->GetPixelRGB(int32_t(i % (w + 2)), int32_t(i / (w + 2))).r == 0) holes = true;
    }
    if (holes) continue;
    int32_t count = 0;
    const auto poly = MagicWandBorder(*b, 20, 15, false, 0, count);
    // The polygon is rasterised and compared pixel by pixel, so this holds for any vertex order or
    // repetition that encloses the same area.
    EXPECT_EQ(FillPolygon(poly, w, h), fill) << "trial " << trial;
    ++checked;
  }
  // Trials with holes are skipped without a failure; this keeps the test from passing with next to
  // nothing compared.
  EXPECT_GE(checked, 20) << "too few hole-free blobs to say much";
}

TEST(MagicWand, FlatLargeImageOutlineIsItsRectangle) {
  TIEBitmap b(6000, 4000, ie24RGB);
  b.Fill(0);
  int32_t count = 0;
  // One region covers all 24 million pixels, yet the expected outline has the same eight points as
  // that of a single pixel.
  const auto pts = MagicWandBorder(b, 3000, 2000, true, 0, count);
  EXPECT_EQ(pts, Pts({{0, 0}, {6000, 0}, {6000, 0}, {6000, 4000}, {6000, 4000}, {0, 4000}, {0, 4000}, {0, 0}}));
}

TEST(MagicWand, RegionsEqualOpenCVFloodFillOnPhotos) {
  LUMARIS_TESTIMAGE(file, "pillow/hopper.bmp");
  if (!HaveTool("convert") || RunTool("/usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null") != 0)
    LUMARIS_MISSING() << "ImageMagick or python3-opencv missing";
  TempDir dir;
  // Both sides read this one decoded file, so a difference between image decoders cannot appear as
  // a difference between selections.
  ASSERT_EQ(RunTool("convert " + ShellQuote(file) + " " + ShellQuote(dir.File("photo.ppm"))), 0);
  auto photo = ReadPPM(dir.File("photo.ppm"));
  ASSERT_TRUE(photo);
  const int32_t w = photo->Width(), h = photo->Height();
  // For each case the oracle writes the flood-filled mask (and its 3 x 3
  // dilation) and the global match as PGM files.
  const std::string script = R"PY(
import cv2, numpy as np, sys
img = cv2.imread(sys.argv[1])  # BGR
out = sys.argv[2]
h, w = img.shape[:2]
for i, case in enumerate(sys.argv[3:]):
    x, y, t = map(int, case.split(','))
    mask = np.zeros((h + 2, w + 2), np.uint8)
    flags = 4 | cv2.FLOODFILL_FIXED_RANGE | cv2.FLOODFILL_MASK_ONLY | (255 << 8)
    cv2.floodFill(img, mask, (x, y), 0, (t, t, t), (t, t, t), flags)
    m = mask[1:-1, 1:-1]
    cv2.imwrite('%s-%d-fill.pgm' % (out, i), m)
    cv2.imwrite('%s-%d-dilate.pgm' % (out, i), cv2.dilate(m, np.ones((3, 3), np.uint8)))
    seed = img[y, x].astype(int)
    g = np.all(np.abs(img.astype(int) - seed) <= t, axis=2).astype(np.uint8) * 255
    cv2.imwrite('%s-%d-global.pgm' % (out, i), g)
)PY";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // script before Python is started on it.
  std::ofstream(dir.File("oracle.py")) << script;
  // If the file cannot be opened, the sizes stay 0 and an empty vector comes back, which fails the
  // comparison with a mask of the photo's size.
  auto readPgm = [&](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    std::string magic;
    int pw = 0, ph = 0, maxval = 0;
    in >> magic >> pw >> ph >> maxval;
    // Exactly one whitespace byte separates the PGM header from the pixels. Left unread, it would
    // shift all of them by one.
    in.get();
    std::vector<uint8_t> px(static_cast<size_t>(pw) * ph);
    in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
    for (auto& v : px) v = v ? 1 : 0;
    return px;
  };
  struct Case {
    int32_t x, y, t;
  };
  std::vector<Case> cases;
  // Three tolerances at three seeds give nine cases. The script numbers its output files by
  // argument order, so a case's index in this vector is also the number in its file names.
  for (int tol : {0, 15, 60})
    for (auto [sx, sy] : {std::pair{10, 10}, {w / 2, h / 2}, {w - 5, h / 3}}) cases.push_back({sx, sy, tol});
  std::string args;
  for (const Case& c : cases)
    args += " " + std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.t);
  const std::string base = dir.File("c");
  ASSERT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(dir.File("oracle.py")) + " " + ShellQuote(dir.File("photo.ppm")) +
                    " " + ShellQuote(base) + args),
            0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string at = base + "-" + std::to_string(i);
    auto m = NewMask(w, h);
    // The oracle uses 4-connectivity and a fixed range, so tolerance is measured from the seed
    // pixel and does not drift from neighbour to neighbour along a gradient.
    MagicWandFill(*photo, c.x, c.y, 255, *m, c.t, false);
    EXPECT_TRUE(Selected(*m) == readPgm(at + "-fill.pgm")) << "fill t=" << c.t << " at " << c.x << "," << c.y;
    m = NewMask(w, h);
    MagicWandFill(*photo, c.x, c.y, 255, *m, c.t, true);
    EXPECT_TRUE(Selected(*m) == readPgm(at + "-dilate.pgm")) << "dilate t=" << c.t;
    m = NewMask(w, h);
    MagicWandGlobal(*photo, c.x, c.y, 255, *m, c.t);
    EXPECT_TRUE(Selected(*m) == readPgm(at + "-global.pgm")) << "global t=" << c.t;
  }
}
