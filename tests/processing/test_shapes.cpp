// Shape regions: the shapes' corner arithmetic exactly, their rasterised
// regions against Pillow drawings of the same outlines, and degenerate and
// random boxes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/graphics/region.h"
#include "processing/ieshapes.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

TRect Span(const std::vector<TPoint>& pts) {
  TRect r{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (const TPoint& p : pts) {
    r.Left = std::min(r.Left, p.X), r.Top = std::min(r.Top, p.Y);
    r.Right = std::max(r.Right, p.X), r.Bottom = std::max(r.Bottom, p.Y);
  }
  return r;  // inclusive extremes
}

}  // namespace

TEST(ShapeRegion, CornerArithmetic) {
  // Star in 100 x 50: the 50 x 50 square from x = 25; 49 x 0.5 rounds to 24.
  TShapeOutline star = ShapeOutline(0, 0, 0, 100, 50);
  ASSERT_EQ(star.Polygons.size(), 1u);
  ASSERT_EQ(star.Polygons[0].size(), 11u);
  EXPECT_EQ(star.Polygons[0][0], Point(49, 0));
  EXPECT_EQ(Span(star.Polygons[0]), Rect(25, 0, 74, 47));  // 49 x 0.95 = 46.55 -> 47

  // Lightning: 50 x 100 kept, 100 x 50 narrowed to a centred 50 x 50.
  struct { int32_t w, h; TRect span; } bolts[] = {{50, 100, Rect(0, 1, 49, 99)}, {100, 50, Rect(25, 0, 74, 49)}};
  for (const auto& c : bolts) {
    TShapeOutline o = ShapeOutline(6, 0, 0, c.w, c.h);
    ASSERT_EQ(o.Polygons.size(), 1u);
    EXPECT_EQ(Span(o.Polygons[0]), c.span) << c.w << "x" << c.h;
  }
  // Mirroring: the arrow's head corner moves to the named corner of the square.
  EXPECT_EQ(ShapeOutline(2, 10, 20, 101, 101).Polygons[0][0], Point(10, 20));
  EXPECT_EQ(ShapeOutline(3, 10, 20, 101, 101).Polygons[0][0], Point(110, 20));
  EXPECT_EQ(ShapeOutline(4, 10, 20, 101, 101).Polygons[0][0], Point(10, 120));
  EXPECT_EQ(ShapeOutline(5, 10, 20, 101, 101).Polygons[0][0], Point(110, 120));

  // Cross in 100 x 100: 75 wide from x = 12, bars 15 thick; 85 x 0.33f = 28.05.
  TShapeOutline cross = ShapeOutline(10, 0, 0, 100, 100);
  ASSERT_EQ(cross.Rectangles.size(), 2u);
  EXPECT_EQ(cross.Rectangles[0], Rect(42, 0, 57, 100));
  EXPECT_EQ(cross.Rectangles[1], Rect(12, 28, 87, 43));
  auto crossRegion = CreateShapeRegion(10, 0, 0, 100, 100);
  ASSERT_TRUE(crossRegion);
  EXPECT_EQ(crossRegion->Area(), 15 * 100 + 75 * 15 - 15 * 15);
  EXPECT_TRUE(crossRegion->Contains(12, 28));
  EXPECT_FALSE(crossRegion->Contains(87, 28));
  EXPECT_FALSE(crossRegion->Contains(42, 100));

  // Heart, m = 100: lobes of diameter 52, points at (5, 40) and (95, 40).
  TShapeOutline heart = ShapeOutline(15, 0, 0, 100, 100);
  ASSERT_EQ(heart.Ellipses.size(), 2u);
  EXPECT_EQ(heart.Ellipses[0], Rect(0, 0, 52, 52));
  EXPECT_EQ(heart.Ellipses[1], Rect(48, 0, 100, 52));
  ASSERT_EQ(heart.Polygons.size(), 1u);
  EXPECT_EQ(heart.Polygons[0], (std::vector<TPoint>{Point(5, 40), Point(95, 40), Point(50, 100)}));
  ASSERT_EQ(heart.Rectangles.size(), 1u);
  EXPECT_EQ(heart.Rectangles[0], Rect(26, 26, 74, 52));

  // Only the low 7 bits count; above 15 there is no shape.
  TShapeOutline high = ShapeOutline(143, 0, 0, 100, 100);
  EXPECT_TRUE(high.Valid);
  EXPECT_EQ(high.Ellipses, heart.Ellipses);
  EXPECT_EQ(high.Polygons, heart.Polygons);
  for (int code : {16, 127, 144, 255}) {
    EXPECT_FALSE(ShapeOutline(uint8_t(code), 0, 0, 100, 100).Valid) << code;
    EXPECT_EQ(CreateShapeRegion(uint8_t(code), 0, 0, 100, 100), nullptr) << code;
  }
}

TEST(ShapeRegion, MatchesPillowDrawing) {
  const std::string python = HaveTool("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (RunTool(python + " -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow is not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct TCase { int code, w, h; };
  std::vector<TCase> cases;
  for (int code = 0; code < 16; ++code)
    for (auto [w, h] : {std::pair{200, 200}, std::pair{301, 157}}) cases.push_back({code, w, h});
  {
    std::ofstream in(dir.File("shapes.txt"));
    for (const TCase& c : cases) {
      TShapeOutline o = ShapeOutline(uint8_t(c.code), 0, 0, c.w, c.h);
      in << "S " << c.w << ' ' << c.h << '\n';
      for (const auto& poly : o.Polygons) {
        in << 'P';
        for (const TPoint& p : poly) in << ' ' << p.X << ' ' << p.Y;
        in << '\n';
      }
      for (const TRect& e : o.Ellipses) in << "E " << e.Left << ' ' << e.Top << ' ' << e.Right << ' ' << e.Bottom << '\n';
      for (const TRect& r : o.Rectangles) in << "R " << r.Left << ' ' << r.Top << ' ' << r.Right << ' ' << r.Bottom << '\n';
    }
  }
  const std::string script = std::string(LUMARIS_SOURCE_DIR) + "/tests/processing/shapes_oracle.py";
  ASSERT_EQ(RunTool(python + ' ' + ShellQuote(script) + ' ' + ShellQuote(dir.File("shapes.txt")) + ' ' +
                    ShellQuote(dir.File("masks.bin"))),
            0);
  std::ifstream masks(dir.File("masks.bin"), std::ios::binary);
  for (const TCase& c : cases) {
    std::vector<char> mask(size_t(c.w) * c.h);
    ASSERT_TRUE(masks.read(mask.data(), std::streamsize(mask.size())));
    auto region = CreateShapeRegion(uint8_t(c.code), 0, 0, c.w, c.h);
    ASSERT_TRUE(region);
    // Pillow takes a corner's coordinates as a pixel centre and draws the
    // outline itself, the platform region takes them as a pixel's top-left
    // corner: the two differ along the edges. Pixels on the drawing's edge (a
    // 4-neighbour on the other side) are therefore forgiven; a misplaced
    // corner still moves whole runs of inner pixels.
    auto inMask = [&](int x, int y) {
      return x >= 0 && y >= 0 && x < c.w && y < c.h && mask[size_t(y) * c.w + x] != 0;
    };
    int64_t both = 0, either = 0, wrong = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const bool a = region->Contains(x, y), b = inMask(x, y);
        both += a && b;
        either += a || b;
        if (a != b) {
          const bool edge = inMask(x - 1, y) != b || inMask(x + 1, y) != b || inMask(x, y - 1) != b ||
                            inMask(x, y + 1) != b;
          wrong += !edge;
        }
      }
    ASSERT_GT(either, 0);
    EXPECT_GE(double(either - wrong) / double(either), 0.98) << "code " << c.code << " in " << c.w << "x" << c.h;
    EXPECT_GE(double(both) / double(either), 0.9) << "code " << c.code << " in " << c.w << "x" << c.h;
    // Nothing of the region lies outside the pixels it was drawn for
    // (the polygons' far corners sit on the last row and column).
    const TRect b = region->Bounds();
    EXPECT_TRUE(b.Left >= 0 && b.Top >= 0 && b.Right <= c.w + 1 && b.Bottom <= c.h + 1) << "code " << c.code;
  }
}

TEST(ShapeRegion, DegenerateBoxes) {
  struct { int32_t w, h; } boxes[] = {{0, 0}, {1, 1}, {2, 1}, {1, 2}, {-5, 10}, {10, -5}, {-3, -3},
                                      {INT32_MIN, 4}, {4, INT32_MIN}};
  for (const auto& b : boxes)
    for (int code = 0; code < 16; ++code) {
      auto region = CreateShapeRegion(uint8_t(code), 7, 9, b.w, b.h);
      ASSERT_TRUE(region) << code;
      // At most the few pixels the heart's lobes cover around a one-pixel box.
      EXPECT_LE(region->Area(), 9) << "code " << code << " in " << b.w << "x" << b.h;
      if (b.w <= 0 || b.h <= 0) {
        EXPECT_TRUE(region->IsEmpty()) << "code " << code;
      }
    }
}

TEST(ShapeRegion, RandomBoxesStayInside) {
  std::mt19937 rng(76);
  std::uniform_int_distribution<int32_t> origin(-3000, 3000), extent(-10, 2000);
  for (int i = 0; i < 3000; ++i) {
    const uint8_t code = uint8_t(rng() & 0xFF);
    const int32_t l = origin(rng), t = origin(rng), w = extent(rng), h = extent(rng);
    auto region = CreateShapeRegion(code, l, t, w, h);
    if ((code & 0x7F) > 15) {
      EXPECT_EQ(region, nullptr);
      continue;
    }
    ASSERT_TRUE(region);
    if (region->IsEmpty()) continue;
    if ((code & 0x7F) == 15 && std::min(w, h) < 4) continue;  // the lobes may pass a tiny box
    const TRect b = region->Bounds();
    EXPECT_TRUE(b.Left >= l - 2 && b.Top >= t - 2 && b.Right <= l + w + 2 && b.Bottom <= t + h + 2)
        << "code " << int(code) << " box " << l << ',' << t << ' ' << w << 'x' << h;
  }
}
