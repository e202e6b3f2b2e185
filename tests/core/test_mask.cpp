// The selection mask: box and whole-image rules, polygon fill against an
// independent even-odd test of pixel centres, moving, copying pixels and alpha
// through the mask, and the three overlays drawn on real bitmaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieutils.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

namespace test_mask {

namespace {

// Tests a selection mask with 1 or 8 bits per pixel, and what is copied or drawn through it. Most
// tests select pixels with SetPixel or FillPolygons, run one operation, and compare the outcome
// pixel by pixel with a value the test works out by itself or with a picture written as text. Two
// pieces of mask state are followed throughout: the box around the selection (X1, Y1, X2, Y2) and
// the Full flag. They are checked apart from the pixels, since an operation can get the pixels
// right and leave the box or the flag wrong. Random input comes from fixed seeds.
constexpr int32_t kEmptyX = 2147483647;

// Both corners are inclusive: {3, 2, 10, 7} covers 8 columns and 6 rows. Polygon vertices, in
// contrast, lie on the corners between pixels.
struct Box {
  int32_t x1, y1, x2, y2;
  bool operator==(const Box&) const = default;
};
Box BoxOf(const TIEMask& m) { return {m.X1, m.Y1, m.X2, m.Y2}; }
// Lets GoogleTest print both boxes when a comparison fails, in place of their raw bytes.
std::ostream& operator<<(std::ostream& o, const Box& b) {
  return o << "(" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ")";
}

// The list is one closed polygon without a repeated first vertex. An entry whose x is
// IEPolygonSeparatorX ends one polygon and starts the next.
std::vector<TPoint> Pts(std::initializer_list<std::pair<int, int>> l) {
  std::vector<TPoint> v;
  for (auto [x, y] : l) v.push_back(Point(x, y));
  return v;
}

// The mask's pixels as rows of '#' (set) and '.' for readable failures.
std::string Picture(const TIEMask& m) {
  // Row 0 is the first line and every row ends in a newline, so the result can be compared
  // directly with the string literals in the tests. Any non-zero weight shows as '#'.
  std::string s;
  for (int y = 0; y < m.Height(); ++y) {
    for (int x = 0; x < m.Width(); ++x) s += m.GetPixel(x, y) ? '#' : '.';
    s += '\n';
  }
  return s;
}

// Even-odd test of the point (px, py) against a closed polygon, independent of
// the scan-line fill.
bool InsideEvenOdd(const std::vector<TPoint>& p, double px, double py) {
  // Counts the edges that a ray from the point towards larger x crosses; an odd count means
  // inside. Index j trails i and starts at the last vertex, so the closing edge is included.
  bool in = false;
  for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
    const double xi = p[i].X, yi = p[i].Y, xj = p[j].X, yj = p[j].Y;
    // One end must lie strictly below py on the y axis and the other not. A vertex exactly at py
    // is thus counted once and not twice, and horizontal edges drop out, which keeps the division
    // below from dividing by zero.
    if ((yi > py) != (yj > py)) {
      // The x where the edge meets the line y = py. The edge between (10, 0) and (0, 10) gives 9.5
      // for py = 0.5, and a point at exactly 9.5 does not count that edge as lying to its right.
      const double xc = xi + (py - yi) * (xj - xi) / (yj - yi);
      if (xc > px) in = !in;
    }
  }
  return in;
}

// Does segment a-b meet the closed square [x, x + 1] x [y, y + 1]?
bool SegmentTouchesPixel(TPoint a, TPoint b, int x, int y) {
  // Clips the segment against the four sides of the pixel. The range t0..t1 is the part of a..b
  // still inside, with 0 at a and 1 at b.
  double t0 = 0, t1 = 1;
  const double dx = b.X - a.X, dy = b.Y - a.Y;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.X - double(x), double(x + 1) - a.X, a.Y - double(y), double(y + 1) - a.Y};
  // A negative p means the segment enters across that side and raises t0; a positive p means it
  // leaves and lowers t1. For (0, 0)-(4, 0) and pixel (2, 0), the left side gives -2 / -4 = 0.5
  // and the right side 3 / 4 = 0.75, so the range 0.5..0.75 remains and the pixel is touched.
  for (int k = 0; k < 4; ++k) {
    // The segment runs parallel to this side: it is either wholly outside, or the side sets no
    // limit. This also covers a segment whose two ends are the same point.
    if (p[k] == 0) {
      if (q[k] < 0) return false;
      continue;
    }
    const double r = q[k] / p[k];
    if (p[k] < 0) t0 = std::max(t0, r);
    else t1 = std::min(t1, r);
  }
  // The small allowance keeps a segment that just meets a corner from being lost to rounding.
  return t0 <= t1 + 1e-12;
}

// The modulo joins the last vertex to the first, so the closing edge is tested as well.
bool PixelOnEdge(const std::vector<TPoint>& p, int x, int y) {
  for (size_t i = 0; i < p.size(); ++i)
    if (SegmentTouchesPixel(p[i], p[(i + 1) % p.size()], x, y)) return true;
  return false;
}

// Uses EXPECT_TRUE because a fatal assertion cannot be used in a function that returns a value.
std::unique_ptr<TIEMask> Fresh(int w, int h, int bpp) {
  auto m = std::make_unique<TIEMask>();
  EXPECT_TRUE(m->AllocateBits(w, h, bpp));
  return m;
}

}  // namespace

// ---- The box, the whole-image flag and single pixels ----

TEST(Mask, NewMaskAndPixelsOutside) {
  TIEMask m;
  EXPECT_TRUE(m.IsEmpty());
  // No pixels are allocated yet, and reading must still answer 0.
  EXPECT_EQ(m.GetPixel(0, 0), 0);
  ASSERT_TRUE(m.AllocateBits(10, 5, 8));
  EXPECT_TRUE(m.IsEmpty());
  // An empty box has the largest 32-bit integer as its start and 0 as its end. Taking the minimum
  // and maximum with a first pixel then gives a box of just that pixel.
  EXPECT_EQ(BoxOf(m), (Box{kEmptyX, kEmptyX, 0, 0}));
  // Ten one-byte pixels are padded to a multiple of four bytes.
  EXPECT_EQ(m.RowLen(), 12);
  for (int bpp : {1, 8}) {
    ASSERT_TRUE(m.AllocateBits(10, 5, bpp));
    // One step past the left, right and bottom edges: none of these writes may land or grow the
    // box.
    m.SetPixel(-1, 0, 255);
    m.SetPixel(10, 0, 255);
    m.SetPixel(0, 5, 255);
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(m.GetPixel(-1, 0), 0);
    EXPECT_EQ(m.GetPixel(3, 99), 0);
    m.SetPixel(3, 2, 200);
    m.SetPixel(7, 4, 1);
    EXPECT_EQ(BoxOf(m), (Box{3, 2, 7, 4}));
    EXPECT_TRUE(m.IsPointInside(3, 2));
    // Column 3 is bit 0x80 >> 3 = 0x10 of its byte, so a caller has to test a 1-bit result for
    // non-zero and not for 1.
    EXPECT_EQ(m.GetPixel(3, 2), bpp == 1 ? 0x10 : 200);  // 1-bit: the masked byte
    // Rows are bottom-up: row 4 is the first in memory.
    EXPECT_EQ(m.GetScanline(4), m.Bits());
    m.SetPixel(3, 2, 0);
    EXPECT_FALSE(m.IsPointInside(3, 2));
    EXPECT_EQ(BoxOf(m), (Box{3, 2, 7, 4})) << "removing pixels does not shrink the box";
    // SyncRect works the box out again from the pixels. Only (7, 4) is still set, so the box
    // closes in on it.
    m.SyncRect();
    EXPECT_EQ(BoxOf(m), (Box{7, 4, 7, 4}));
    m.Empty();
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(m.GetPixel(7, 4), 0);
  }
  m.FreeBits();
  EXPECT_EQ(m.Width(), 0);
  EXPECT_EQ(m.BitsPerPixel(), 0);
  EXPECT_EQ(m.Bits(), nullptr);
}

// The Full flag must mean that each pixel has the highest weight. In 8 bits only 255 counts, so a
// whole mask at 254 or 200 is not full; in 1 bit any non-zero value does.
TEST(Mask, FullRules) {
  struct Case {
    const char* what;
    int bpp;
    // The lambdas capture nothing, so they convert to plain function pointers and the table needs
    // no other type.
    void (*op)(TIEMask&);
    bool full;
  } cases[] = {
      {"1-bit Fill(0)", 1, [](TIEMask& m) { m.Fill(0); }, false},
      {"1-bit Fill(255)", 1, [](TIEMask& m) { m.Fill(255); }, true},
      {"1-bit Fill(1) sets every bit", 1, [](TIEMask& m) { m.Fill(1); }, true},
      {"8-bit Fill(254)", 8, [](TIEMask& m) { m.Fill(254); }, false},
      {"8-bit Fill(255)", 8, [](TIEMask& m) { m.Fill(255); }, true},
      {"full 8-bit, SetPixel 128", 8, [](TIEMask& m) { m.Fill(255); m.SetPixel(1, 1, 128); }, false},
      {"full 8-bit, SetPixel 255", 8, [](TIEMask& m) { m.Fill(255); m.SetPixel(1, 1, 255); }, true},
      {"full 1-bit, SetPixel 0", 1, [](TIEMask& m) { m.Fill(255); m.SetPixel(1, 1, 0); }, false},
      {"full 1-bit, SetPixel 1", 1, [](TIEMask& m) { m.Fill(255); m.SetPixel(1, 1, 1); }, true},
      {"1-bit polygon value 255 over all", 1,
       [](TIEMask& m) { m.FillPolygons(255, Pts({{0, 0}, {13, 0}, {13, 3}, {0, 3}})); }, true},
      {"1-bit polygon value 1 over all", 1,
       [](TIEMask& m) { m.FillPolygons(1, Pts({{-4, -4}, {20, -4}, {20, 9}, {-4, 9}})); }, true},
      {"8-bit polygon value 200 over all", 8,
       [](TIEMask& m) { m.FillPolygons(200, Pts({{0, 0}, {13, 0}, {13, 3}, {0, 3}})); }, false},
      {"full 1-bit, polygon value 0", 1,
       [](TIEMask& m) { m.Fill(255); m.FillPolygons(0, Pts({{0, 0}, {2, 0}, {2, 2}, {0, 2}})); }, false},
      {"full 1-bit, SyncFull keeps", 1, [](TIEMask& m) { m.Fill(255); m.SyncFull(); }, true},
      {"1-bit, one tail bit missing", 1, [](TIEMask& m) { m.Fill(255); m.SetPixel(12, 2, 0); m.SyncFull(); }, false},
  };
  for (const Case& c : cases) {
    auto m_holder = Fresh(13, 3, c.bpp);
    TIEMask& m = *m_holder;  // 13 columns: a partial last byte in 1 bit
    c.op(m);
    EXPECT_EQ(m.Full, c.full) << c.what;
  }
  // Every pixel reads set after a 1-bit Fill(1); the row padding stays zero.
  auto m_holder = Fresh(13, 3, 1);
    TIEMask& m = *m_holder;
  m.Fill(1);
  for (int x = 0; x < 13; ++x) EXPECT_TRUE(m.IsPointInside(x, 1));
  // Thirteen columns are one whole byte and five bits of the next, 11111000 or 0xF8. The remaining
  // bytes of the four-byte row are padding.
  EXPECT_EQ(m.GetScanline(0)[1], 0xF8);
  EXPECT_EQ(m.GetScanline(0)[2], 0);
}

// ---- Polygon fill: the edge cases and the mended faults ----

TEST(Mask, PolygonCases) {
  // Vertices are corner positions and the box is inclusive: a rectangle from (1, 0) to (4, 2)
  // fills columns 1..3 of rows 0..1 and gives the box {1, 0, 3, 1}.
  struct Case {
    const char* what;
    int bpp, w, h;
    std::vector<TPoint> before;  // filled first (value 255), empty for none
    std::vector<TPoint> pts;
    uint8_t value;
    Box box;
    const char* picture;  // nullptr: not checked
  };
  const int S = IEPolygonSeparatorX;
  // In the triangle, the slanted edge passes exactly through the centre of the last pixel of each
  // filled row, at x = 9.5 in row 0, and that pixel is filled: row 0 has ten. Where the two
  // overlapping rectangles meet, columns 2..3 of row 1, the pixels stay set, so separate polygons
  // add up and do not cancel each other.
  const Case cases[] = {
      {"triangle", 8, 12, 11, {}, Pts({{0, 0}, {10, 0}, {0, 10}}), 255, {0, 0, 9, 9},
       "##########..\n#########...\n########....\n#######.....\n######......\n#####.......\n"
       "####........\n###.........\n##..........\n#...........\n............\n"},
      {"all vertices on one row", 8, 6, 3, {}, Pts({{0, 1}, {5, 1}, {3, 1}}), 255, {kEmptyX, kEmptyX, 0, 0},
       "......\n......\n......\n"},
      {"two polygons overlap without toggling", 1, 6, 3, {},
       Pts({{0, 0}, {4, 0}, {4, 2}, {0, 2}, {S, 0}, {2, 1}, {6, 1}, {6, 3}, {2, 3}}), 1, {0, 0, 5, 2},
       "####..\n######\n..####\n"},
      {"empty runs between separators", 8, 6, 3, {},
       Pts({{S, 0}, {S, 0}, {1, 0}, {3, 0}, {3, 2}, {1, 2}, {S, 0}}), 255, {1, 0, 2, 1},
       ".##...\n.##...\n......\n"},
      // Mended: rows above and below the mask fill nothing (no smear along row 0 or the last row).
      {"half above the mask", 8, 8, 4, {}, Pts({{1, -6}, {7, -6}, {7, 2}, {1, 2}}), 255, {1, 0, 6, 1},
       ".######.\n.######.\n........\n........\n"},
      {"slanted lasso leaving through the top", 8, 8, 3, {}, Pts({{0, -8}, {8, -8}, {0, 2}}), 255,
       {0, 0, 7, 1}, "##......\n#.......\n........\n"},
      {"wholly below the mask", 8, 5, 3, {}, Pts({{0, 4}, {5, 4}, {5, 9}}), 255, {kEmptyX, kEmptyX, 0, 0},
       ".....\n.....\n.....\n"},
      {"spans left and right of the mask", 8, 5, 3, {}, Pts({{-9, 0}, {-2, 0}, {-2, 2}, {-9, 2}, {S, 0},
       {7, 0}, {9, 0}, {9, 3}, {7, 3}}), 255, {kEmptyX, kEmptyX, 0, 0}, ".....\n.....\n.....\n"},
      {"far-off vertices", 8, 6, 4, {}, Pts({{-2000000000, -2000000000}, {2000000000, 2}, {-2000000000, 2}}), 255,
       {0, 0, 5, 1}, nullptr},
      // Mended: a 1-bit mask takes any non-zero value as selected.
      {"1-bit value 255", 1, 6, 3, {}, Pts({{1, 0}, {4, 0}, {4, 2}, {1, 2}}), 255, {1, 0, 3, 1},
       ".###..\n.###..\n......\n"},
      // Mended: a click after a selection keeps the selection's box.
      {"degenerate second polygon", 8, 6, 3, Pts({{1, 0}, {4, 0}, {4, 2}, {1, 2}}), Pts({{5, 2}}), 255,
       {1, 0, 3, 1}, ".###..\n.###..\n......\n"},
      {"degenerate line on a fresh mask", 8, 6, 3, {}, Pts({{0, 0}, {5, 2}}), 255, {kEmptyX, kEmptyX, 0, 0},
       nullptr},
      {"deselecting keeps the box", 8, 6, 3, Pts({{0, 0}, {6, 0}, {6, 3}, {0, 3}}),
       Pts({{2, 0}, {4, 0}, {4, 3}, {2, 3}}), 0, {0, 0, 5, 2}, "##..##\n##..##\n##..##\n"},
  };
  for (const Case& c : cases) {
    auto m_holder = Fresh(c.w, c.h, c.bpp);
    TIEMask& m = *m_holder;
    // Leaves an earlier selection and its box in place, to see what the second fill does to them.
    if (!c.before.empty()) m.FillPolygons(255, c.before);
    m.FillPolygons(c.value, c.pts);
    EXPECT_EQ(BoxOf(m), c.box) << c.what;
    if (c.picture) {
      EXPECT_EQ(Picture(m), c.picture) << c.what;
    }
  }
}

// Random polygons against the pixel-centre even-odd test, 1 and 8 bits, with
// vertices up to 6 pixels outside the mask. Rectilinear ones agree exactly;
// slanted ones may differ only on pixels that an edge touches.
TEST(Mask, PolygonFillMatchesEvenOddOfPixelCentres) {
  // The fixed seed sets the generator's raw output, but the distributions may turn it into other
  // numbers in another standard library.
  std::mt19937 rng(1234);
  const int W = 23, H = 17;
  auto coord = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int differing = 0, compared = 0;
  for (int round = 0; round < 400; ++round) {
    const bool rectilinear = round % 2 == 0;
    // The depth changes every second round while the shape changes every round, so both shapes are
    // tried at both depths: rounds 0 and 1 use 8 bits, rounds 2 and 3 use 1 bit.
    const int bpp = (round / 2) % 2 ? 1 : 8;
    const uint8_t value = bpp == 1 ? 1 : 200;
    std::vector<TPoint> p;
    const int n = coord(2, 7);
    if (rectilinear) {
      // Each i adds a horizontal edge at ys[i] from xs[i] to xs[i + 1], and the next vertex goes
      // on vertically from there. Since the index into xs wraps round, the closing edge is
      // vertical too, and the polygon has 2n vertices without any slanted edge.
      std::vector<int> xs(n), ys(n);
      for (int i = 0; i < n; ++i) xs[i] = coord(-6, W + 6), ys[i] = coord(-6, H + 6);
      for (int i = 0; i < n; ++i) {
        p.push_back(Point(xs[i], ys[i]));
        p.push_back(Point(xs[(i + 1) % n], ys[i]));
      }
    } else {
      for (int i = 0; i < n + 1; ++i) p.push_back(Point(coord(-6, W + 6), coord(-6, H + 6)));
    }
    auto m_holder = Fresh(W, H, bpp);
    TIEMask& m = *m_holder;
    m.FillPolygon(value, p.data(), static_cast<int32_t>(p.size()));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // The centre of pixel (x, y) is half a pixel in from its top left corner.
        const bool want = InsideEvenOdd(p, x + 0.5, y + 0.5);
        const uint8_t got = m.GetPixel(x, y);
        if (got) {
          // A 1-bit read gives the pixel's own bit in its byte, so the expected value depends on
          // the column.
          EXPECT_EQ(got, bpp == 1 ? iebitmask1[x & 7] : value);
        }
        ++compared;
        if ((got != 0) == want) continue;
        ++differing;
        // Vertices are whole numbers and centres end in .5, so a horizontal or vertical edge never
        // runs through a centre and no difference can be excused.
        ASSERT_FALSE(rectilinear) << "round " << round << " pixel " << x << "," << y << "\n" << Picture(m);
        ASSERT_TRUE(PixelOnEdge(p, x, y)) << "round " << round << " pixel " << x << "," << y << "\n" << Picture(m);
      }
    // The box covers every pixel written.
    if (!m.IsEmpty()) {
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          if (m.GetPixel(x, y)) {
            ASSERT_TRUE(x >= m.X1 && x <= m.X2 && y >= m.Y1 && y <= m.Y2) << round;
          }
    }
  }
  // Keeps the tolerance for touched pixels from hiding a poor fill: 400 rounds of 23 x 17 pixels
  // are 156400 comparisons, of which fewer than 7820 may differ.
  EXPECT_LT(differing, compared / 20);
}

// ---- Resize and Translate ----

TEST(Mask, ResizeKeepsTopLeftAndLimitsBox) {
  // Mended: a one-column box past the new width does not stay outside the mask.
  auto m_holder = Fresh(16, 4, 1);
    TIEMask& m = *m_holder;
  // The only selected pixel lies in column 12, past the new width of 10, so nothing of the
  // selection survives.
  m.SetPixel(12, 1, 1);
  ASSERT_TRUE(m.Resize(10, 4));
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetPixel(9, 1), 0);

  // A box reaching past the new size is limited to it; pixels past the new
  // width are cleared, so growing again brings none back.
  ASSERT_TRUE(m.AllocateBits(16, 4, 1));
  for (int x = 5; x < 16; ++x) m.SetPixel(x, 3, 1);
  m.SetPixel(2, 0, 1);
  ASSERT_TRUE(m.Resize(12, 5));
  // Before the resize the box was {2, 0, 15, 3}. Only its right side passes the new last column,
  // 11; the added fifth row does not extend it.
  EXPECT_EQ(BoxOf(m), (Box{2, 0, 11, 3}));
  EXPECT_EQ(Picture(m), "..#.........\n............\n............\n.....#######\n............\n");
  ASSERT_TRUE(m.Resize(16, 5));
  EXPECT_EQ(m.GetPixel(12, 3), 0);
  EXPECT_EQ(m.GetPixel(15, 3), 0);

  // A full 1-bit mask grows with unselected new columns and rows and is no
  // longer Full.
  auto f_holder = Fresh(13, 2, 1);
    TIEMask& f = *f_holder;
  f.Fill(255);
  ASSERT_TRUE(f.Resize(20, 3));
  EXPECT_FALSE(f.Full);
  EXPECT_EQ(Picture(f), "#############.......\n#############.......\n....................\n");
  // The part that is left, five columns of row 0, is wholly selected, so SyncFull has to raise the
  // flag again and not just clear it.
  ASSERT_TRUE(f.Resize(5, 1));
  f.SyncFull();
  EXPECT_TRUE(f.Full);

  // 8 bits: the top rows survive.
  auto e_holder = Fresh(3, 3, 8);
    TIEMask& e = *e_holder;
  e.SetPixel(0, 0, 9);
  e.SetPixel(2, 2, 7);
  ASSERT_TRUE(e.Resize(4, 2));
  EXPECT_EQ(e.GetPixel(0, 0), 9);
  // The pixel at (2, 2) went with its row, yet the box still reaches column 2: Resize cuts the old
  // box {0, 0, 2, 2} to the new height and does not work it out again from the pixels.
  EXPECT_EQ(BoxOf(e), (Box{0, 0, 2, 1}));
}

TEST(Mask, Translate) {
  for (int bpp : {1, 8}) {
    // Columns 2..6 of rows 1..2 selected.
    auto make = [&](TIEMask& m) {
      ASSERT_TRUE(m.AllocateBits(12, 4, bpp));
      // In 8 bits the weight is ten times the column, so after a move a pixel's value tells which
      // column it came from.
      for (int y = 1; y <= 2; ++y)
        for (int x = 2; x <= 6; ++x) m.SetPixel(x, y, static_cast<uint8_t>(bpp == 1 ? 1 : 10 * x));
    };
    TIEMask m;
    make(m);
    // Translate takes the offsets by reference and writes back the move it really made, so they
    // have to be variables and are set again before each call.
    int32_t dx = -5, dy = 0;
    // With true as the last argument the selection may leave the mask and the offset is kept; with
    // false the offset is shortened so that the whole selection stays inside.
    m.Translate(dx, dy, true);
    EXPECT_EQ(dx, -5);
    // Columns 2..4 left the mask; 5 and 6 land on 0 and 1.
    EXPECT_EQ(Picture(m), "............\n##..........\n##..........\n............\n") << bpp;
    EXPECT_EQ(BoxOf(m), (Box{0, 1, 1, 2}));
    if (bpp == 8) {
      // The weight 50 comes from column 5, which moved to column 0.
      EXPECT_EQ(m.GetPixel(0, 1), 50);
    }

    make(m);
    dx = -5;
    dy = 0;
    m.Translate(dx, dy, false);
    // The selection starts at column 2, so it can go only two columns to the left.
    EXPECT_EQ(dx, -2);
    EXPECT_EQ(Picture(m), "............\n#####.......\n#####.......\n............\n");
    EXPECT_EQ(BoxOf(m), (Box{0, 1, 4, 2}));

    make(m);
    dx = 3;
    dy = 9;
    m.Translate(dx, dy, false);
    EXPECT_EQ(dx, 3);
    // Rows 1..2 of a mask with four rows leave room for one row downwards, so 9 becomes 1. The
    // horizontal offset of 3 fits and is not touched.
    EXPECT_EQ(dy, 1);
    EXPECT_EQ(Picture(m), "............\n............\n.....#####..\n.....#####..\n");
    EXPECT_EQ(BoxOf(m), (Box{5, 2, 9, 3}));

    // Moving everything out empties the mask.
    make(m);
    dx = 20;
    dy = 0;
    m.Translate(dx, dy, true);
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(Picture(m), "............\n............\n............\n............\n");

    // A full mask that moves is no longer full.
    auto f_holder = Fresh(5, 5, bpp);
    TIEMask& f = *f_holder;
    f.Fill(255);
    f.SyncRect();
    dx = 1;
    dy = 0;
    f.Translate(dx, dy, true);
    // The move frees column 0, so one column is no longer selected, while (4, 4) still receives a
    // selected pixel.
    EXPECT_FALSE(f.Full);
    EXPECT_FALSE(f.IsPointInside(0, 0));
    EXPECT_TRUE(f.IsPointInside(4, 4));
  }
  // An empty box is recomputed first; a mask with nothing set does nothing.
  auto m_holder = Fresh(6, 6, 8);
    TIEMask& m = *m_holder;
  m.GetScanline(3)[2] = 255;  // written directly, box not grown
  int32_t dx = 1, dy = 1;
  // The box is empty although a pixel is set. Relying on the stored box here would move nothing.
  m.Translate(dx, dy, false);
  EXPECT_EQ(m.GetPixel(3, 4), 255);
  EXPECT_EQ(BoxOf(m), (Box{3, 4, 3, 4}));
  auto n_holder = Fresh(6, 6, 8);
    TIEMask& n = *n_holder;
  dx = 2;
  dy = 2;
  n.Translate(dx, dy, false);
  EXPECT_TRUE(n.IsEmpty());
}

// ---- Copying pixels and alpha through the mask ----

namespace {

// Fills whole rows, padding included, so both images start with content that cannot match by
// accident.
std::unique_ptr<TIEBitmap> Scribbled(int32_t w, int32_t h, TIEPixelFormat f, std::mt19937& rng) {
  auto b = std::make_unique<TIEBitmap>();
  EXPECT_TRUE(b->Allocate(w, h, f));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* r = b->GetScanline(y);
    for (int64_t i = 0; i < b->RowLen(); ++i) r[i] = static_cast<uint8_t>(rng());
  }
  return b;
}

// Copies only the bytes that hold pixels, because the padding is random and not part of the
// result. Comparing bytes also suits float pixels, where random data can form NaN values that
// would not compare equal to themselves.
std::vector<std::vector<uint8_t>> Rows(TIEBitmap& b) {
  std::vector<std::vector<uint8_t>> v;
  const int64_t n = IEBitmapRowLen(b.Width(), b.BitCount(), 8);
  for (int32_t y = 0; y < b.Height(); ++y) v.emplace_back(b.GetScanline(y), b.GetScanline(y) + n);
  return v;
}

// Independent statement of what one selected pixel does: weight m (255 for a
// set 1-bit pixel) from source pixel s into destination pixel d.
void ExpectedPixel(TIEPixelFormat f, bool oneBitMask, int m, const std::vector<uint8_t>& srow, int64_t sx,
                   std::vector<uint8_t>& drow, int64_t dx) {
  // One-bit pixels are copied whole whatever the weight. The leftmost pixel is the highest bit, so
  // pixel 10 is bit 0x20 of byte 1.
  if (f == ie1g) {
    const bool bit = (srow[sx >> 3] >> (7 - (sx & 7))) & 1;
    uint8_t& b = drow[dx >> 3];
    b = bit ? (b | (0x80 >> (dx & 7))) : (b & ~(0x80 >> (dx & 7)));
    return;
  }
  const int bytes = IEBitsPerPixel(f) / 8;
  uint8_t* d = &drow[dx * bytes];
  const uint8_t* s = &srow[sx * bytes];
  if (oneBitMask || m == 255 || f == ie8p) {  // whole pixels (palette indexes are never blended)
    std::memcpy(d, s, bytes);
    return;
  }
  // Floor of m * (s - d) / 256, for unsigned or signed samples.
  auto blend = [m](int dv, int sv) { return dv + static_cast<int>(std::floor(m * (sv - dv) / 256.0)); };
  switch (f) {
    case ie8g: case ie24RGB: case ie32RGB: case ieCMYK:
      for (int k = 0; k < bytes; ++k) d[k] = static_cast<uint8_t>(blend(d[k], s[k]));
      break;
    case ieCIELab:
      // The first channel is blended as an unsigned byte and the other two as signed ones; read as
      // unsigned, a step from -1 to 1 would look like one from 255 to 1.
      d[0] = static_cast<uint8_t>(blend(d[0], s[0]));
      for (int k = 1; k < 3; ++k)
        d[k] = static_cast<uint8_t>(static_cast<int8_t>(blend(static_cast<int8_t>(d[k]), static_cast<int8_t>(s[k]))));
      break;
    case ie16g: case ieRGB48:
      for (int k = 0; k < bytes / 2; ++k) {
        // Samples are stored low byte first. The blend runs on the whole 16-bit value, since
        // blending the two bytes separately would lose the carry between them.
        const int v = blend(d[2 * k] | (d[2 * k + 1] << 8), s[2 * k] | (s[2 * k + 1] << 8));
        d[2 * k] = static_cast<uint8_t>(v);
        d[2 * k + 1] = static_cast<uint8_t>(v >> 8);
      }
      break;
    case ie32f: {
      float dv, sv;
      std::memcpy(&dv, d, 4);
      std::memcpy(&sv, s, 4);
      // The same weight out of 256 as for the integer formats, but without rounding down to a
      // whole number.
      dv = dv + (sv - dv) * (static_cast<float>(m) / 256.0f);
      std::memcpy(d, &dv, 4);
      break;
    }
    default: break;
  }
}

}  // namespace

TEST(Mask, CopyBitmapAndAlphaOverFormatPairsAndBoxes) {
  std::mt19937 rng(77);
  const TIEPixelFormat same[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB};
  std::vector<std::pair<TIEPixelFormat, TIEPixelFormat>> pairs;
  for (TIEPixelFormat f : same) pairs.emplace_back(f, f);
  // In these three pairs the formats differ. The test expects the pixels to stay as they were and
  // only the alpha to be written.
  pairs.emplace_back(ie24RGB, ie8g);
  pairs.emplace_back(ie8g, ie8p);
  pairs.emplace_back(ie16g, ie8g);
  const int MW = 13, MH = 9;
  const Box box{3, 2, 10, 7};  // 8 x 6
  int cases = 0;
  for (int bpp : {1, 8})
    for (auto [sf, df] : pairs)
      for (int flags = 0; flags < 4; ++flags)
        for (int small = 0; small < 2; ++small) {
          // When one of these is set, that image holds just the box, so its pixel (0, 0) stands
          // for the mask's (3, 2). Otherwise the image has the same origin as the mask.
          const bool srcIsBox = flags & 1, dstIsBox = flags & 2;
          SCOPED_TRACE(std::string(IEPixelFormatName(sf)) + " -> " + IEPixelFormatName(df) + " bpp " +
                       std::to_string(bpp) + " flags " + std::to_string(flags) + " small " + std::to_string(small));
          auto m_holder = Fresh(MW, MH, bpp);
    TIEMask& m = *m_holder;
          for (int y = box.y1; y <= box.y2; ++y)
            for (int x = box.x1; x <= box.x2; ++x) {
              const int r = std::uniform_int_distribution<int>(0, 5)(rng);
              // A third of the pixels get 0 or 255 and a sixth get 1, so the limits of the blend
              // turn up often and not just by chance.
              const uint8_t v = r == 0 ? 0 : r == 1 ? 255 : r == 2 ? 1 : static_cast<uint8_t>(rng());
              m.SetPixel(x, y, v);
            }
          // The two corners are always selected. Random zeros along the border could otherwise
          // make the box smaller than the sizes below assume.
          m.SetPixel(box.x1, box.y1, 255);
          m.SetPixel(box.x2, box.y2, 255);
          ASSERT_EQ(BoxOf(m), box);
          // A source smaller than the box (or than the mask) must be read only where it has pixels.
          const int sw = srcIsBox ? (small ? 5 : 8) : (small ? 7 : MW), sh = srcIsBox ? (small ? 4 : 6) : (small ? 5 : MH);
          const int dw = dstIsBox ? 8 : MW - small * 2, dh = dstIsBox ? 6 : MH - small;
          auto src = Scribbled(sw, sh, sf, rng);
          auto dst = Scribbled(dw, dh, df, rng);
          const bool srcAlpha = small;  // half the cases read a source alpha plane
          if (srcAlpha)
            for (int y = 0; y < sh; ++y)
              for (int x = 0; x < sw; ++x) src->SetAlpha(x, y, static_cast<uint8_t>(rng()));
          // The expected image starts as a copy of the destination, and the expected alpha starts
          // at 255, so pixels the loop skips must come out unchanged and opaque.
          auto want = Rows(*dst);
          std::vector<std::vector<int>> wantAlpha(dh, std::vector<int>(dw, 255));
          const auto srows = Rows(*src);
          const int64_t sox = srcIsBox ? box.x1 : 0, soy = srcIsBox ? box.y1 : 0;
          const int64_t dox = dstIsBox ? box.x1 : 0, doy = dstIsBox ? box.y1 : 0;
          for (int y = box.y1; y <= box.y2; ++y)
            for (int x = box.x1; x <= box.x2; ++x) {
              const int64_t sx = x - sox, sy = y - soy, dx = x - dox, dy = y - doy;
              // Box pixels without a counterpart in either image are skipped. With a 5 x 4 source
              // that holds the box, mask column 8 is source column 5 and already outside.
              if (sx < 0 || sy < 0 || sx >= sw || sy >= sh || dx < 0 || dy < 0 || dx >= dw || dy >= dh) continue;
              const int mv = bpp == 1 ? (m.GetPixel(x, y) ? 255 : 0) : m.GetPixel(x, y);
              const int sa = srcAlpha ? src->GetAlpha(static_cast<int32_t>(sx), static_cast<int32_t>(sy)) : 255;
              // The new alpha is the lower of the two: source alpha 200 under weight 90 gives 90.
              // It is noted before the next line skips pixels, so a box pixel of weight 0 gets
              // alpha 0, and pairs of different formats get their alpha too.
              wantAlpha[dy][dx] = std::min(sa, mv);
              if (mv == 0 || sf != df) continue;
              ExpectedPixel(sf, bpp == 1, mv, srows[sy], sx, want[dy], dx);
            }
          m.CopyBitmap(dst.get(), src.get(), true, srcIsBox, dstIsBox);
          // Compares whole rows, so stray writes outside the box or into neighbouring bits are
          // caught as well.
          ASSERT_EQ(Rows(*dst), want);
          ASSERT_TRUE(dst->HasAlphaChannel());
          EXPECT_FALSE(dst->GetAlphaChannel()->Full);
          for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) ASSERT_EQ(dst->GetAlpha(x, y), wantAlpha[y][x]) << x << "," << y;
          EXPECT_EQ(src->HasAlphaChannel(), srcAlpha) << "the source gets no alpha plane";
          ++cases;
        }
  // Two depths, thirteen format pairs, four flag settings and two sizes make 208 runs, which shows
  // that no combination was left out.
  EXPECT_EQ(cases, 2 * 13 * 4 * 2);
}

TEST(Mask, CopyBitmapWeights) {
  // Weight 255 copies exactly (a blend with >> 8 would leave brightened pixels
  // one level short); other weights floor.
  struct Case {
    // For weight 255, a plain blend from 10 to 200 would give 10 + floor(255 * 190 / 256) = 199
    // and not 200. For weight 1 from 255 to 0, the floor of -0.996 is -1, which gives 254.
    uint8_t m, d, s, want;
  } cases[] = {{255, 10, 200, 200}, {255, 200, 10, 10}, {128, 0, 255, 127}, {128, 255, 0, 127},
               {1, 0, 255, 0},      {1, 255, 0, 254},   {0, 40, 90, 40}};
  for (const Case& c : cases)
    for (TIEPixelFormat f : {ie24RGB, ie8g}) {
      auto m_holder = Fresh(2, 1, 8);
    TIEMask& m = *m_holder;
      // Setting this pixel and clearing it below leaves the box non-empty even when the tested
      // weight is 0. Pixel 1 is then inside the box with weight 0 and has to keep its destination
      // colour.
      m.SetPixel(1, 0, 255);
      m.SetPixel(0, 0, c.m);
      m.SetPixel(1, 0, 0);
      TIEBitmap src(2, 1, f), dst(2, 1, f);
      std::memset(src.GetScanline(0), c.s, static_cast<size_t>(src.RowLen()));
      std::memset(dst.GetScanline(0), c.d, static_cast<size_t>(dst.RowLen()));
      m.CopyBitmap(&dst, &src, false, false, false);
      for (int k = 0; k < IEBitsPerPixel(f) / 8; ++k)
        EXPECT_EQ(dst.GetScanline(0)[k], c.want) << int(c.m) << " " << int(c.d) << " " << int(c.s);
      // The first byte of pixel 1, which is not selected, still has the destination's value.
      EXPECT_EQ(dst.GetScanline(0)[IEBitsPerPixel(f) / 8], c.d);
      EXPECT_FALSE(dst.HasAlphaChannel());
    }
}

// ---- Drawing on bitmaps ----

namespace {

void Randomize(TBitmap& b, uint32_t seed) {
  std::mt19937 rng(seed);
  const int bytes = b.PixelFormat() == pf32bit ? 4 : 3;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width() * bytes; ++x)
      b.ScanLine(y)[x] = bytes == 4 && x % 4 == 3 ? 0xFF : static_cast<uint8_t>(rng());  // pf32bit: X is 255
}

// Packs the rows without padding, top row first, so that pixel (X, Y) starts at (Y * width + X) *
// bytes. In 32 bits the fourth byte is kept and compared too.
std::vector<uint8_t> Pixels(const TBitmap& b) {
  std::vector<uint8_t> v;
  const int bytes = b.PixelFormat() == pf32bit ? 4 : 3;
  for (int y = 0; y < b.Height(); ++y) v.insert(v.end(), b.ScanLine(y), b.ScanLine(y) + b.Width() * bytes);
  return v;
}

// Takes the three colour bytes in the order they have in memory and leaves out the fourth byte of
// pf32bit.
TRGB At(const TBitmap& b, int x, int y) {
  const int bytes = b.PixelFormat() == pf32bit ? 4 : 3;
  const uint8_t* p = b.ScanLine(y) + x * bytes;
  return TRGB{p[0], p[1], p[2]};
}

}  // namespace

TEST(MaskDraw, XorInvertsExactlyTheScaledSelection) {
  std::mt19937 rng(5);
  auto m_holder = Fresh(10, 8, 1);
  TIEMask& m = *m_holder;
  // The outermost rows and columns stay clear, and about half of the rest is selected, which gives
  // a selection with many holes and single pixels.
  for (int y = 1; y < 7; ++y)
    for (int x = 2; x < 9; ++x)
      if (rng() & 1) m.SetPixel(x, y, 1);
  // The first four numbers place the drawing on the canvas and the last four choose the part of
  // the mask shown in it. Their ratio is the zoom.
  struct View {
    int dx, dy, dw, dh, sx, sy, sw, sh;
  } views[] = {{3, 2, 20, 16, 0, 0, 10, 8},  // zoom 2
               {0, 0, 6, 5, 2, 1, 6, 5},     // zoom 1, scrolled
               {-4, -1, 30, 24, 0, 0, 10, 8}};  // zoom 3, partly off the canvas
  for (TPixelFormat pf : {pf24bit, pf32bit})
    for (const View& v : views) {
      TBitmap b(26, 20, pf);
      Randomize(b, 9);
      const auto before = Pixels(b);
      m.DrawXor(&b.Canvas(), v.dx, v.dy, v.dw, v.dh, v.sx, v.sy, v.sw, v.sh);
      int inverted = 0;
      for (int Y = 0; Y < b.Height(); ++Y)
        for (int X = 0; X < b.Width(); ++X) {
          // Goes back from a canvas pixel to the mask pixel behind it. In the first view canvas
          // column 8 is j = 5, and 5 * 10 / 20 = 2, so it shows mask column 2. The range checks
          // come first because integer division would round a small negative j to column 0.
          const int j = X - v.dx, i = Y - v.dy;
          bool sel = j >= 0 && i >= 0 && j < v.dw && i < v.dh &&
                     m.IsPointInside(v.sx + j * v.sw / v.dw, v.sy + i * v.sh / v.dh);
          const int bytes = pf == pf32bit ? 4 : 3;
          for (int k = 0; k < 3; ++k) {
            const uint8_t was = before[(Y * b.Width() + X) * bytes + k];
            ASSERT_EQ(b.ScanLine(Y)[X * bytes + k], sel ? uint8_t(255 - was) : was) << X << "," << Y;
          }
          inverted += sel;
        }
      // Makes sure that something was selected and visible, since a view without any selected
      // pixel would pass the loop above without testing much.
      EXPECT_GT(inverted, 10);
      m.DrawXor(&b.Canvas(), v.dx, v.dy, v.dw, v.dh, v.sx, v.sy, v.sw, v.sh);
      // Inverting twice gives back each byte. This comparison includes the fourth byte of pf32bit,
      // which the loop above leaves out.
      EXPECT_EQ(Pixels(b), before) << "a second XOR restores the canvas";
    }
  // 8-bit masks and empty rectangles draw nothing.
  auto e_holder = Fresh(10, 8, 8);
  TIEMask& e = *e_holder;
  e.Fill(255);
  e.SyncRect();
  TBitmap b(12, 12, pf24bit);
  Randomize(b, 3);
  const auto before = Pixels(b);
  e.DrawXor(&b.Canvas(), 0, 0, 10, 8, 0, 0, 10, 8);
  // A source width of 0 here and a destination width of 0 in the next call: either would be a
  // divisor when scaling, so both must return without drawing.
  m.DrawXor(&b.Canvas(), 0, 0, 10, 8, 0, 0, 0, 8);
  m.DrawXor(&b.Canvas(), 0, 0, 0, 8, 0, 0, 10, 8);
  EXPECT_EQ(Pixels(b), before);
}

TEST(MaskDraw, OutlineDotsOnlyTheBorderInMarchingColours) {
  const TColor A = RGB(255, 0, 0), B = RGB(0, 0, 255);
  const TRGB gray{0x40, 0x40, 0x40};
  for (int bpp : {1, 8})
    for (int zoom : {1, 3})
      for (int phase : {0, 1, -3}) {
        SCOPED_TRACE("bpp " + std::to_string(bpp) + " zoom " + std::to_string(zoom) + " phase " +
                     std::to_string(phase));
        auto m_holder = Fresh(20, 16, bpp);
        TIEMask& m = *m_holder;
        m.FillPolygons(bpp == 1 ? 1 : 90, Pts({{5, 4}, {10, 4}, {10, 12}, {5, 12}}));  // columns 5..9, rows 4..11
        TBitmap b(70, 60, pf24bit);
        b.Canvas().Brush.Color = RGB(0x40, 0x40, 0x40);
        b.Canvas().FillRect(Rect(0, 0, 70, 60));
        const int dx = 2, dy = 3;
        TRect out{};
        // The two colours follow the phase, and the last argument receives a rectangle that the
        // next lines check.
        m.DrawOutline(&b.Canvas(), dx, dy, 20 * zoom, 16 * zoom, 0, 0, 20, 16, phase, A, B, &out);
        // First and last canvas pixel of the selection. At zoom 3 the left side is 2 + 15 = 17 and
        // the right side 2 + 30 - 1 = 31, because column 9 ends just before column 10 begins.
        const int left = dx + 5 * zoom, right = dx + 10 * zoom - 1, top = dy + 4 * zoom, bottom = dy + 12 * zoom - 1;
        // The returned rectangle is one pixel smaller than the outline on each side: left 18 and
        // right 30 for the outline from 17 to 31.
        EXPECT_EQ(out, Rect(left + 1, top + 1, right - 1, bottom - 1));
        for (int Y = 0; Y < b.Height(); ++Y)
          for (int X = 0; X < b.Width(); ++X) {
            const bool inside = X >= left && X <= right && Y >= top && Y <= bottom;
            const bool border = inside && (X == left || X == right || Y == top || Y == bottom);
            TRGB want = gray;
            if (border) {
              // Colours change every four pixels along X + Y, so a higher phase moves the pattern
              // up and left. At zoom 1 the corner (7, 7) has k = 6 at phase 0 and takes A; at
              // phase -3 it has k = 3 and takes B. Adding 8 keeps k from 0 to 7 should the sum be
              // negative.
              const int k = ((X + Y + phase) % 8 + 8) % 8;
              ColorToTRGB(k < 4 ? B : A, want);
            }
            ASSERT_EQ(At(b, X, Y), want) << X << "," << Y;
          }
      }
}

TEST(MaskDraw, OutlineAtTheEdgeOfTheView) {
  // The view shows source columns 7..19: the selection (columns 5..9) goes on
  // left of it, so the view's first column gets dots only on the top and
  // bottom rows; the image's own edge (a selection touching the mask's right
  // border) is outlined.
  auto m_holder = Fresh(20, 6, 1);
  TIEMask& m = *m_holder;
  // The first rectangle covers columns 5..9 of rows 1..3 and the second, after the separator,
  // columns 17..19 of rows 2..3. In the view these are columns -2..2 and 10..12.
  m.FillPolygons(1, Pts({{5, 1}, {10, 1}, {10, 4}, {5, 4}, {IEPolygonSeparatorX, 0}, {17, 2}, {20, 2}, {20, 4}, {17, 4}}));
  TBitmap b(13, 6, pf24bit);
  b.Canvas().Brush.Color = clBlack;
  b.Canvas().FillRect(Rect(0, 0, 13, 6));
  // Both colours are white, so every dot shows whatever its place in the pattern. The rectangle
  // result is optional, and null is passed for it.
  m.DrawOutline(&b.Canvas(), 0, 0, 13, 6, 7, 0, 13, 6, 0, clWhite, clWhite, nullptr);
  std::string pic;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 13; ++x) pic += At(b, x, y).r ? '*' : '.';
    pic += '\n';
  }
  EXPECT_EQ(pic,
            ".............\n"
            "***..........\n"
            "..*.......***\n"
            "***.......***\n"
            ".............\n"
            ".............\n");
}

TEST(MaskDraw, OutlineThroughAWidgetStylePainter) {
  auto m_holder = Fresh(8, 8, 8);
  TIEMask& m = *m_holder;
  m.FillPolygons(255, Pts({{2, 2}, {6, 2}, {6, 6}, {2, 6}}));
  TBitmap target(16, 16, pf32bit);
  target.Canvas().Brush.Color = clBlack;
  target.Canvas().FillRect(Rect(0, 0, 16, 16));
  target.Canvas().BeginPaint();  // the canvas now draws through one held painter
  ASSERT_NE(target.Canvas().ActivePainter(), nullptr);
  // Mask columns and rows 2..5 at zoom 2 cover canvas pixels 4..11 in both directions.
  m.DrawOutline(&target.Canvas(), 0, 0, 16, 16, 0, 0, 8, 8, 0, clRed, clLime, nullptr);
  m.DrawXor(&target.Canvas(), 0, 0, 16, 16, 0, 0, 8, 8);  // 8-bit: nothing
  target.Canvas().EndPaint();
  int dots = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const TRGB c = At(target, x, y);
      const bool border = x >= 4 && x <= 11 && y >= 4 && y <= 11 && (x == 4 || x == 11 || y == 4 || y == 11);
      TRGB want{0, 0, 0};
      // With phase 0 the first four steps of the pattern take the second colour passed, clLime,
      // and the next four take clRed.
      if (border) ColorToTRGB((x + y) % 8 < 4 ? clLime : clRed, want);
      ASSERT_EQ(c, want) << x << "," << y;
      dots += border;
    }
  // The outline is a square with sides of 8 pixels: four sides are 32, less the four corners
  // counted twice.
  EXPECT_EQ(dots, 28);
}

TEST(MaskDraw, ShadeOuterArea) {
  // Opacity -1: a one-pixel checkerboard of gray 127 over the unselected pixels.
  {
    auto m_holder = Fresh(10, 4, 1);
    TIEMask& m = *m_holder;
    m.FillPolygons(1, Pts({{5, 0}, {10, 0}, {10, 4}, {5, 4}}));
    TBitmap b(10, 4, pf24bit);
    Randomize(b, 1);
    const auto before = Pixels(b);
    m.ShadeOuterArea(&b, 0, 0, 10, 4, 0, 0, 10, 4, -1, clRed);
    EXPECT_EQ(At(b, 0, 0), (TRGB{127, 127, 127}));
    EXPECT_EQ(At(b, 2, 0), (TRGB{127, 127, 127}));
    EXPECT_EQ(At(b, 1, 1), (TRGB{127, 127, 127}));
    // The first two pixels are unselected but fall on the gaps of the checkerboard, where x + y is
    // odd. Pixel (9, 3) has an even sum and would be gray if it were not selected.
    for (auto [x, y] : {std::pair{1, 0}, {0, 1}, {5, 0}, {6, 1}, {9, 3}})
      EXPECT_EQ(std::memcmp(b.ScanLine(y) + 3 * x, before.data() + (y * 10 + x) * 3, 3), 0) << x << "," << y;
  }
  // Opacity 128 at zoom 2 with the destination starting above and left of the
  // bitmap: only unselected pixels blend, an 8-bit weight of 100 counts as
  // selected, nothing beyond the destination or the mask changes.
  auto m_holder = Fresh(10, 10, 8);
  TIEMask& m = *m_holder;
  m.FillPolygons(100, Pts({{2, 3}, {7, 3}, {7, 8}, {2, 8}}));
  const TColor colour = RGB(10, 200, 250);
  // Offsets of the 20 x 20 destination on the 25 x 18 bitmap. At (1, -4) mask rows 0 and 1 are
  // above the bitmap, at (-3, -7) the left part is cut off too, and at (0, 2) the last four canvas
  // rows fall below it.
  struct View {
    int dx, dy;
  } views[] = {{1, -4}, {-3, -7}, {0, 2}};
  for (const View& v : views) {
    TBitmap b(25, 18, pf24bit);
    Randomize(b, 2);
    const auto before = Pixels(b);
    m.ShadeOuterArea(&b, v.dx, v.dy, 20, 20, 0, 0, 10, 10, 128, colour);
    const double w = 128 / 255.0;
    // Bitmap bytes run blue, green, red, so the colour is laid out in that order: 250, 200, 10.
    const uint8_t c[3] = {GetBValue(colour), GetGValue(colour), GetRValue(colour)};
    int blended = 0, kept = 0;
    for (int Y = 0; Y < b.Height(); ++Y)
      for (int X = 0; X < b.Width(); ++X) {
        const int j = X - v.dx, i = Y - v.dy;
        const bool inDest = j >= 0 && i >= 0 && j < 20 && i < 20;
        // Two canvas pixels stand for one mask pixel in each direction, hence the halving. The
        // range check has to pass first, as -1 / 2 would give 0.
        const bool shade = inDest && !m.IsPointInside(j / 2, i / 2);
        for (int k = 0; k < 3; ++k) {
          const uint8_t p = before[(Y * 25 + X) * 3 + k];
          // The cast drops the fraction. A blue byte of 100 becomes 0.502 * 250 + 0.498 * 100 =
          // 175.3, stored as 175.
          const uint8_t want = shade ? static_cast<uint8_t>(w * c[k] + (1 - w) * p) : p;
          ASSERT_EQ(b.ScanLine(Y)[X * 3 + k], want) << X << "," << Y << " view " << v.dx << "," << v.dy;
        }
        blended += shade;
        kept += inDest && !shade;
      }
    // Both kinds of pixel must turn up in each view, or the comparison above would prove only half
    // of the rule.
    EXPECT_GT(blended, 50);
    EXPECT_GT(kept, 20);
  }
  // Nothing happens for an empty selection or an empty rectangle.
  TBitmap b(8, 8, pf24bit);
  Randomize(b, 4);
  const auto before = Pixels(b);
  m.ShadeOuterArea(&b, 0, 0, 8, 8, 0, 0, 0, 10, 128, colour);
  m.ShadeOuterArea(&b, 0, 0, 0, 8, 0, 0, 10, 10, 128, colour);
  // With nothing selected, each pixel counts as outside, yet the bitmap has to stay as it is and
  // not be shaded all over.
  m.Empty();
  m.ShadeOuterArea(&b, 0, 0, 8, 8, 0, 0, 10, 10, 128, colour);
  EXPECT_EQ(Pixels(b), before);
}

TEST(MaskDraw, ScaleToBuffer) {
  // Columns 1..2 and row 1 of a 4 x 3 mask at zoom 3 into a buffer, and back down to half size.
  for (int bpp : {1, 8}) {
    auto m_holder = Fresh(4, 3, bpp);
    TIEMask& m = *m_holder;
    m.SetPixel(1, 1, 255);
    m.SetPixel(2, 1, 255);
    const int W = 12, H = 9;
    const int64_t rl = IEBitmapRowLen(W, bpp, 32);
    // Filled with a pattern that is not zero, so a pixel the call leaves unwritten shows up as
    // wrongly selected.
    std::vector<uint8_t> buf(rl * H, 0xAA);
    std::vector<uint8_t*> rows;
    // ScaleToBuffer takes one pointer per row and no stride, so the caller decides the row order;
    // here the top row comes first.
    for (int i = 0; i < H; ++i) rows.push_back(buf.data() + i * rl);
    m.ScaleToBuffer(rows.data(), W, H, 0, 0, 4, 3);
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        // At zoom 3, mask row 1 becomes rows 3..5 and mask columns 1..2 become columns 3..8.
        const bool want = i >= 3 && i <= 5 && j >= 3 && j <= 8;
        const bool got = bpp == 1 ? IEGetBit(rows[i], j) != 0 : rows[i][j] != 0;
        ASSERT_EQ(got, want) << bpp << " " << j << "," << i;
      }
    // Zero source size: all zero, no division.
    m.ScaleToBuffer(rows.data(), W, H, 0, 0, 0, 3);
    // Looks at the whole buffer, padding included. The call before left selected pixels in it, so
    // the rows must really have been cleared.
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0; }));
  }
}

}  // namespace test_mask
