// The region stand-in: rectangle and ellipse conventions, winding fill of
// self-crossing polygons, union, and the value semantics of the handle.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/graphics/region.h"

TEST(Region, RectanglesExcludeRightAndBottom) {
  TRegion r = TRegion::Rectangle(Rect(2, 3, 12, 8));
  EXPECT_EQ(r.Area(), 50);
  EXPECT_EQ(r.Bounds(), Rect(2, 3, 12, 8));
  EXPECT_TRUE(r.Contains(11, 7));
  EXPECT_FALSE(r.Contains(12, 7));
  EXPECT_FALSE(r.Contains(11, 8));
  for (TRect empty : {Rect(5, 5, 5, 9), Rect(5, 5, 9, 5), Rect(9, 9, 5, 5), Rect(INT32_MIN, 0, INT32_MAX, 1)}) {
    EXPECT_TRUE(TRegion::Rectangle(empty).IsEmpty());
    EXPECT_TRUE(TRegion::Ellipse(empty).IsEmpty());
  }
  EXPECT_EQ(TRegion().Bounds(), TRect{});
}

TEST(Region, EllipseAndWindingPolygon) {
  TRegion e = TRegion::Ellipse(Rect(0, 0, 100, 100));
  EXPECT_NEAR(double(e.Area()), M_PI * 50 * 50, 0.02 * M_PI * 50 * 50);
  EXPECT_TRUE(e.Contains(50, 50));
  EXPECT_FALSE(e.Contains(2, 2));
  EXPECT_EQ(e.Bounds(), Rect(0, 0, 100, 100));

  // A pentagram drawn point to point crosses itself: the winding fill keeps
  // the centre pentagon, which an alternate fill would leave out.
  std::vector<TPoint> star;
  for (int i = 0; i < 5; ++i) {
    const double a = (i * 144.0 - 90.0) * M_PI / 180.0;
    star.push_back(Point(int32_t(std::lround(100 + 90 * std::cos(a))), int32_t(std::lround(100 + 90 * std::sin(a)))));
  }
  TRegion p = TRegion::Polygon(star);
  EXPECT_TRUE(p.Contains(100, 100));
  EXPECT_TRUE(p.Contains(100, 20));
  EXPECT_FALSE(p.Contains(30, 180));
  EXPECT_TRUE(TRegion::Polygon({Point(0, 0), Point(5, 5)}).IsEmpty());
}

TEST(Region, UnionAndValueSemantics) {
  TRegion a = TRegion::Rectangle(Rect(0, 0, 10, 10));
  TRegion b = TRegion::Rectangle(Rect(5, 5, 15, 15));
  TRegion copy = a;
  a.Union(b);
  EXPECT_EQ(a.Area(), 175);
  EXPECT_EQ(a.Bounds(), Rect(0, 0, 15, 15));
  EXPECT_EQ(copy.Area(), 100);  // the copy is its own region
  TRegion moved = std::move(a);
  EXPECT_EQ(moved.Area(), 175);
  copy = moved;
  EXPECT_EQ(copy.Area(), 175);
}
