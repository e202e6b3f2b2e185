#include "core/iegeom.h"

#include <cmath>

double IEAngle(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  constexpr double kTwoPi = 6.28318530717958647692;
  const double dx = static_cast<double>(static_cast<int64_t>(x2) - x1);
  const double dy = static_cast<double>(static_cast<int64_t>(y1) - y2);  // screen y grows downwards
  if (dx == 0 && dy == 0) return 0;
  double a = std::atan2(dy, dx);
  if (a < 0) a += kTwoPi;
  if (a >= kTwoPi) a = 0;  // a tiny negative angle may round up to a full turn
  return a + 0.0;          // no negative zero
}
