// The estimate of a fill's scan conversion: what an ordinary outline costs
// stays near its rows, whatever its number of points; a shape whose edges
// all cross every row costs the square of their count on each row; only
// what lies on the surface counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/graphics/fillwork.h"

namespace {

// n points zig-zagging from the top of h rows to the bottom and back.
std::vector<double> ZigZag(int n, double w, double h) {
  std::vector<double> xy;
  for (int i = 0; i < n; ++i) {
    xy.push_back(i * (w - 1) / n);
    xy.push_back(i % 2 ? h - 1 : 0);
  }
  return xy;
}

// n points on a circle of radius r about (r, r).
std::vector<double> Circle(int n, double r) {
  std::vector<double> xy;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * 3.14159265358979 * i / n;
    xy.push_back(r + r * std::cos(a));
    xy.push_back(r + r * std::sin(a));
  }
  return xy;
}

int64_t WorkOf(int64_t rows, const std::vector<double>& xy) {
  TIEFillWork w(rows);
  w.AddPolygon(xy.data(), xy.size() / 2);
  return w.Work();
}

}  // namespace

TEST(FillWork, OrdinaryOutlinesCostTheirRowsAndAZigZagTheSquareOfItsEdges) {
  // A box over rows 10..19: two edges cross each of its ten rows (2 x 2 / 2
  // + 2 each), and each edge is walked once for its one band of rows.
  EXPECT_EQ(WorkOf(100, {0, 10, 100, 10, 100, 20, 0, 20}), 10 * 4 + 2);
  // A circle of 4000 points over 2000 rows: two crossings a row, whatever
  // the points.
  const int64_t circle = WorkOf(2001, Circle(4000, 1000));
  EXPECT_LE(circle, 2000 * 4 + 4000 * (2000 / 64 + 1));
  // 4000 points zig-zagging over 4000 rows: every edge crosses every row.
  const int64_t zigzag = WorkOf(4000, ZigZag(4000, 4000, 4000));
  EXPECT_GE(zigzag, int64_t{3999} * (int64_t{4000} * 4000 / 2));
  EXPECT_LE(zigzag, int64_t{4000} * (int64_t{4000} * 4000 / 2 + 4000) + 4000 * 64);
}

TEST(FillWork, OnlyWhatLiesOnTheSurfaceCounts) {
  const struct {
    const char* what;
    std::vector<double> xy;
    int64_t work;
  } cases[] = {
      {"above the surface", {0, -50, 10, -50, 10, -10, 0, -10}, 0},
      {"below the surface", {0, 150, 10, 150, 10, 190, 0, 190}, 0},
      {"across the surface: its 100 rows", {0, -1000, 10, -1000, 10, 1000, 0, 1000}, 100 * 4 + 2 * 2},
      {"flat: no row's centre within it", {0, 5.6, 10, 5.6, 10, 5.9, 0, 5.9}, 0},
      {"a coordinate that is not a number", {0, 0, 10, std::numeric_limits<double>::quiet_NaN(), 0, 10}, 10 * 1 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WorkOf(100, c.xy), c.work);
  }
  // A shape of a billion rows' crossings stays a number.
  EXPECT_GT(WorkOf(std::numeric_limits<int32_t>::max(), ZigZag(100000, 1000, 2e9)), 0);
}
