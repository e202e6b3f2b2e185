#include <gtest/gtest.h>

#include <QPolygonF>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/iegeom.h"

namespace {
constexpr double kPi = 3.14159265358979323846;

TEST(IEAngle, DirectionsCounterClockwiseOnScreen) {
  struct Case {
    int x1, y1, x2, y2;
    double expected;
  };
  const Case cases[] = {
      {0, 0, 10, 0, 0},                // right
      {0, 0, 10, -10, kPi / 4},        // up and right (y grows downwards)
      {0, 0, 0, -10, kPi / 2},         // up
      {0, 0, -10, 0, kPi},             // left
      {0, 0, 0, 10, 3 * kPi / 2},      // down
      {0, 0, 10, 10, 7 * kPi / 4},     // down and right: just short of a full turn
      {0, 0, 0, 0, 0},                 // the same point
      {5, 7, 5, 7, 0},
      {-3, 4, -13, 4, kPi},            // left from an arbitrary point
      {-2147483647 - 1, 0, 2147483647, 0, 0},  // no overflow of the difference
      {0, 2147483647, 0, -2147483647 - 1, kPi / 2},
  };
  for (const Case& c : cases) {
    const double a = IEAngle(c.x1, c.y1, c.x2, c.y2);
    EXPECT_NEAR(a, c.expected, 1e-12) << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2;
    EXPECT_GE(a, 0.0);
    EXPECT_LT(a, 2 * kPi);
    EXPECT_FALSE(std::signbit(a));
  }
}

// The edge cases of the helpers, with the mends: arccos of -1 is pi, a
// reversal and a straight vertex give pi.
TEST(IEGeom, EdgeCaseTable) {
  // IESnapTo45: right and a little below -> level; 50 right, 40 below -> 50, 50;
  // left of and above: the longer leg shrinks.
  struct Snap {
    int x, y, wx, wy;
  } snaps[] = {{100, 10, 100, 0}, {50, 40, 50, 50}, {-50, -40, -40, -40}, {-40, -50, -40, -40},
               {10, 100, 0, 100}, {-50, 40, -50, 50}, {50, -40, 50, -50}, {0, 0, 0, 0}};
  for (const Snap& c : snaps) {
    int32_t x = 1000 + c.x, y = 2000 + c.y;
    IESnapTo45(1000, 2000, x, y);
    EXPECT_EQ(x - 1000, c.wx) << c.x << "," << c.y;
    EXPECT_EQ(y - 2000, c.wy) << c.x << "," << c.y;
  }
  EXPECT_DOUBLE_EQ(IEArcCos(-1), kPi);
  EXPECT_DOUBLE_EQ(IEArcCos(1), 0);
  EXPECT_DOUBLE_EQ(IEArcCos(-1 - 1e-15), kPi);  // rounding just outside is clamped
  EXPECT_DOUBLE_EQ(IEArcCos(1 + 1e-15), 0);
  EXPECT_NEAR(IEArcCos(0), kPi / 2, 1e-15);
  EXPECT_DOUBLE_EQ(IEVectorAngle(0, 0, 10, 0, 0, 0), kPi);  // reversal
  EXPECT_DOUBLE_EQ(IEVectorAngle(0, 0, 10, 0, 20, 0), 0);
  EXPECT_DOUBLE_EQ(IEVectorAngle(0, 0, 0, 0, 20, 0), 0);   // zero length
  EXPECT_NEAR(IEVectorAngle(0, 0, 10, 0, 10, 10), kPi / 2, 1e-12);
  // Straight, right-angled and reflex vertices.
  EXPECT_DOUBLE_EQ(IEAngleAtVertex({0, 0}, {10, 0}, {20, 0}), kPi);
  EXPECT_NEAR(IEAngleAtVertex({0, 0}, {10, 0}, {10, 10}), kPi / 2, 1e-12);
  EXPECT_NEAR(IEAngleAtVertex({0, 0}, {10, 0}, {10, -10}), 3 * kPi / 2, 1e-12);
  EXPECT_NEAR(IEAngleAtVertex({0, 0}, {0, 0}, {0, 0}), kPi / 3, 1e-12);  // lengths 0 count as 1
  // IETurnDirection, collinear cases included.
  EXPECT_EQ(IETurnDirection({0, 0}, {10, 0}, {10, 10}), 1);
  EXPECT_EQ(IETurnDirection({0, 0}, {10, 0}, {10, -10}), -1);
  EXPECT_EQ(IETurnDirection({0, 0}, {10, 0}, {-5, 0}), -1);
  EXPECT_EQ(IETurnDirection({0, 0}, {5, 0}, {10, 0}), 1);
  EXPECT_EQ(IETurnDirection({0, 0}, {10, 0}, {5, 0}), 0);
  EXPECT_EQ(IETurnDirection({-2147483647 - 1, 0}, {2147483647, 1}, {2147483647, 2}), 1);
  // IEFitSize.
  int32_t w = -1, h = -1;
  IEFitSize(100, 50, 400, 400, w, h);
  EXPECT_EQ(w, 400);
  EXPECT_EQ(h, 200);
  IEFitSize(1000, 1, 10, 10, w, h);
  EXPECT_EQ(w, 10);
  EXPECT_EQ(h, 1);  // at least 1
  w = h = -7;
  IEFitSize(0, 50, 400, 400, w, h);
  EXPECT_EQ(w, -7);
  EXPECT_EQ(h, -7);
  // IEBezierPoints.
  const TPoint p0{0, 0}, p1{10, 40}, p2{90, 40}, p3{100, 3};
  for (int n : {1, 3, 10, 49}) {
    std::vector<TPoint> pts(static_cast<size_t>(n));
    IEBezierPoints(p0, p1, p2, p3, pts.data(), n);
    EXPECT_EQ(pts.back(), p3) << n;
  }
  std::vector<TPoint> half(2);
  IEBezierPoints(p0, p1, p2, p3, half.data(), 2);
  EXPECT_EQ(half[0], (TPoint{50, 30}));  // t = 1/2: (50, 30.375) rounded
  // Rectangles.
  EXPECT_EQ(IERectInRectKind(0, 0, 10, 10, -5, -5, 20, 20), 0);  // an enclosing rectangle
  EXPECT_EQ(IERectInRectKind(0, 0, 10, 10, 2, 2, 8, 8), 2);
  EXPECT_EQ(IERectInRectKind(0, 0, 10, 10, 5, 5, 20, 20), 1);
  EXPECT_EQ(IERectInRectKind(0, 0, 10, 10, 20, 5, 30, 6), 0);
  EXPECT_TRUE(IERectOverlap(20, 20, 10, 10, 0, 0, 10, 10));  // corners in any order, bounds inclusive
  EXPECT_FALSE(IERectOverlap(11, 0, 20, 5, 0, 0, 10, 10));
  EXPECT_TRUE(IEPointInRectCorners(5, 5, {10, 10}, {0, 0}));
  TRect r{5, 5, 5, 5};
  IEGrowBoundingBox(r, -3, 9);
  EXPECT_EQ(r, (TRect{-3, 5, 5, 9}));
}

// Point in polygon against Qt's odd-even rule on random polygons (self-
// intersecting ones included), at points at least half a pixel from every edge.
TEST(IEGeom, PointInPolygonAgreesWithQt) {
  std::mt19937 rng(2024);
  auto dist = [](double px, double py, double ax, double ay, double bx, double by) {
    const double ex = bx - ax, ey = by - ay, l2 = ex * ex + ey * ey;
    double t = l2 > 0 ? ((px - ax) * ex + (py - ay) * ey) / l2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - ax - t * ex, py - ay - t * ey);
  };
  int compared = 0;
  for (int poly = 0; poly < 1000; ++poly) {
    const int n = 3 + static_cast<int>(rng() % 8);
    std::vector<TPoint> pts(static_cast<size_t>(n));
    QPolygonF q;
    for (auto& p : pts) {
      p = {static_cast<int32_t>(rng() % 200), static_cast<int32_t>(rng() % 200)};
      q << QPointF(p.X, p.Y);
    }
    // The scaled form: points stored at twice the size and shifted, mapped back exactly.
    std::vector<TPoint> stored(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) stored[i] = {2 * pts[i].X + 7, 2 * pts[i].Y - 3};
    for (int k = 0; k < 20; ++k) {
      const int32_t x = static_cast<int32_t>(rng() % 220) - 10, y = static_cast<int32_t>(rng() % 220) - 10;
      bool clear = true;
      for (int i = 0, j = n - 1; i < n && clear; j = i++)
        clear = dist(x, y, pts[i].X, pts[i].Y, pts[j].X, pts[j].Y) >= 0.5;
      if (!clear) continue;
      const bool want = q.containsPoint(QPointF(x, y), Qt::OddEvenFill);
      ASSERT_EQ(IEPointInPolygon(x, y, pts.data(), n - 1), want) << poly << " " << x << "," << y;
      ASSERT_EQ(IEPointInScaledPolygon(x, y, stored.data(), n, 7, -3, 0, 0, 0.5, 0.5), want) << poly;
      ++compared;
    }
  }
  EXPECT_GT(compared, 5000);
  // A square's left edge is inside, its right edge outside.
  const TPoint sq[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_TRUE(IEPointInPolygon(0, 5, sq, 3));
  EXPECT_FALSE(IEPointInPolygon(10, 5, sq, 3));
}

TEST(IEGeom, HitTests) {
  // Segment: beyond B, A = B, and the 45001 cut-off.
  EXPECT_DOUBLE_EQ(IEDistPointSegment(13, 4, 0, 0, 10, 0), 5);
  EXPECT_DOUBLE_EQ(IEDistPointSegment(3, 4, 0, 0, 0, 0), 5);
  EXPECT_DOUBLE_EQ(IEDistPointSegment(5, -7, 0, 0, 10, 0), 7);
  EXPECT_DOUBLE_EQ(IEDistPointSegment(60000, 0, 0, 0, 10, 0), 1000000);
  EXPECT_DOUBLE_EQ(IEDistPointSegment(-45001, 0, 0, 0, 10, 0), 1000000);
  EXPECT_DOUBLE_EQ(IEDistPointSegment(-45000, 0, 0, 0, 10, 0), 45000);
  // Polyline: equal distances 1 px above and below a horizontal segment, for each pen width.
  const TPoint line[] = {{10, 50}, {90, 50}};
  for (int32_t w : {1, 3, 8}) {
    const double above = IEDistPointPolyline(50, 49 - w / 2, line, 2, 0, 0, 0, 0, 1, 1, w, false);
    const double below = IEDistPointPolyline(50, 51 + w / 2, line, 2, 0, 0, 0, 0, 1, 1, w, false);
    EXPECT_DOUBLE_EQ(above, below) << w;
    EXPECT_DOUBLE_EQ(above, 1) << w;
  }
  // A closed polyline measures its last edge; an empty one gives 1000000.
  const TPoint tri[] = {{0, 0}, {100, 0}, {100, 100}};
  EXPECT_NEAR(IEDistPointPolyline(30, 70, tri, 3, 0, 0, 0, 0, 1, 1, 1, false), std::hypot(70, 0), 1e-9);
  EXPECT_NEAR(IEDistPointPolyline(30, 70, tri, 3, 0, 0, 0, 0, 1, 1, 1, true), 40 / std::sqrt(2.0), 1e-9);
  EXPECT_DOUBLE_EQ(IEDistPointPolyline(1, 1, tri, 0, 0, 0, 0, 0, 1, 1, 1, true), 1000000);
  // Mapped points: (10, 50)-(90, 50) scaled by 0.5, 0.1 and offset by 10 is (15, 15)-(55, 15).
  EXPECT_DOUBLE_EQ(IEDistPointPolyline(30, 14, line, 2, 0, 0, 10, 10, 0.5, 0.1, 1, false), 1);
  // Filled rectangle and circle give 0 inside; outlines measure to the edge.
  EXPECT_DOUBLE_EQ(IEDistPointRect(50, 50, 0, 0, 100, 100, true, 1), 0);
  EXPECT_DOUBLE_EQ(IEDistPointRect(50, 40, 0, 0, 100, 100, false, 1), 40);
  EXPECT_DOUBLE_EQ(IEDistPointRect(110, 50, 0, 0, 100, 100, false, 1), 10);
  for (int32_t x = 30; x <= 70; x += 5)
    EXPECT_DOUBLE_EQ(IEDistPointEllipse(x, 50, 0, 0, 100, 100, true, 1), 0) << x;
  EXPECT_NEAR(IEDistPointEllipse(50, 50, 0, 0, 100, 100, false, 1), 50, 1.5);
  EXPECT_NEAR(IEDistPointEllipse(110, 50, 0, 0, 100, 100, false, 1), 10, 1.5);
  // Near the ends of the 32-bit range nothing overflows (UBSan builds check it).
  const int32_t big = std::numeric_limits<int32_t>::max(), small = std::numeric_limits<int32_t>::min();
  EXPECT_DOUBLE_EQ(IEDistPointSegment(big, big, small, small, small + 1, small), 1000000);
  EXPECT_GT(IEDistPointLine(big, small, small, big, big, big), 0);
  EXPECT_GE(IEDistPointRect(big, big, small, small, big - 1, big - 1, false, 8), 0);
  EXPECT_GE(IEDistPointEllipse(0, 0, small, small, big, big, false, 1), 0);
  const TPoint far[] = {{small, small}, {big, big}, {small, big}};
  EXPECT_GE(IEDistPointPolyline(0, 5, far, 3, 0, 0, 0, 0, 1, 1, 3, true), 0);
  int32_t sx = big, sy = small;
  IESnapTo45(small, big, sx, sy);
  EXPECT_DOUBLE_EQ(IEDistance(small, small, big, big), std::hypot(4294967295.0, 4294967295.0));
}

TEST(IEGeom, RotatePointsComeBack) {
  const TPoint corners[] = {{-50, 1}, {130, 1}, {130, 71}, {-50, 71}};
  for (auto [angle, times] : {std::pair{90.0, 4}, {180.0, 2}, {-90.0, 4}, {270.0, 4}}) {
    TPoint p[4];
    std::copy(std::begin(corners), std::end(corners), p);
    for (int i = 0; i < times; ++i) IERotatePoints(p, 3, 17, -9, angle);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], corners[i]) << angle;
  }
  // A quarter turn about the origin: (-50, 1) goes to (1, 50) exactly (no truncation).
  TPoint q[] = {{-50, 1}};
  IERotatePoints(q, 0, 0, 0, 90);
  EXPECT_EQ(q[0], (TPoint{1, 50}));
  TPoint r[4];
  std::copy(std::begin(corners), std::end(corners), r);
  IERotatePoints(r, 3, 40, 36, 30);
  IERotatePoints(r, 3, 40, 36, -30);
  for (int i = 0; i < 4; ++i) {
    EXPECT_LE(std::abs(r[i].X - corners[i].X), 1);
    EXPECT_LE(std::abs(r[i].Y - corners[i].Y), 1);
  }
}
}  // namespace
