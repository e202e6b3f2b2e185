#include <gtest/gtest.h>

#include <cmath>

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
}  // namespace
