/*
 * Stateless hit-test and geometry calculations on integer pixel coordinates, worked out in 64-bit
 * integers, 128-bit products or doubles and clamped before being narrowed to 32 bits. The
 * polyline, ellipse and rectangle distances break their shape into straight edges or spokes, pass
 * them to SegmentDistance and keep the smallest result. The plain polygon test is the scaled one
 * with an identity mapping. The vertex angle combines side lengths, the clamped arc cosine and the
 * turn direction, so a change to one of those helpers reaches it too.
 */
#include "core/iegeom.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 6.28318530717958647692;
// Returned by SegmentDistance as "too far", and the starting value for polylines, so a polyline
// distance never exceeds it.
constexpr double kGeomFar = 1000000;
// Starting minimum for ellipses and rectangles; it comes back unchanged when a negative pen width
// leaves the offset loop empty (width -4 gives h = -2, so l would run from 2 to -2).
constexpr double kNothing = 2147483647;

// Exact for the coordinate differences passed here: they need at most 33 bits and a double holds
// 53.
inline double D(int64_t v) { return static_cast<double>(v); }

// Pen-width offsets: -w div 2 .. w div 2.
inline int32_t Half(int32_t w) { return w / 2; }

// Distance from P to segment A-B in doubles (the shared body of the integer forms).
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double r = std::hypot(px - ax, py - ay);
  const double ex = bx - ax, ey = by - ay;
  const double len2 = ex * ex + ey * ey;
  // A zero-length segment is a point; returning here also keeps the division below from dividing
  // by zero.
  if (len2 == 0) return r;
  // t is where P projects onto the line through A and B: 0 at A, 1 at B. For A (0,0), B (10,0),
  // the point (13,4) has t = 1.3 and is measured to B, giving 5; (5,4) has t = 0.5 and gets the
  // perpendicular distance 4.
  const double t = ((px - ax) * ex + (py - ay) * ey) / len2;
  if (t > 1) {
    if (std::fabs(px - bx) < 45001 && std::fabs(py - by) < 45001) return std::hypot(px - bx, py - by);
    return kGeomFar;
  }
  if (t < 0) {
    if (std::fabs(px - ax) < 45001 && std::fabs(py - ay) < 45001) return r;
    return kGeomFar;
  }
  const double d = std::fabs(px * (ay - by) + py * (bx - ax) + ax * by - bx * ay) / std::sqrt(len2);
  // NaN fails both range tests on t and arrives here, so unusable mapped coordinates count as far
  // away instead of spoiling the caller's minimum.
  return std::isfinite(d) ? d : kGeomFar;
}

}  // namespace

bool IERectOverlap(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t left, int32_t top, int32_t right,
                   int32_t bottom) {
  // Only the first rectangle is put in order; the second must already have left <= right and top
  // <= bottom. Touching edges count as overlap.
  const int32_t l = std::min(x1, x2), r = std::max(x1, x2), t = std::min(y1, y2), b = std::max(y1, y2);
  return l <= right && r >= left && t <= bottom && b >= top;
}

int32_t IERectInRectKind(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t x1, int32_t y1,
                         int32_t x2, int32_t y2) {
  // Counts how many of the two x values, and below of the two y values, fall within the bounds.
  // With bounds 0..100, a rectangle with x 20..40 and y -10..110 has xs = 2 and ys = 0 and gives 0
  // although it crosses the area, so 0 does not mean "no overlap".
  const int xs = (x1 >= left && x1 <= right) + (x2 >= left && x2 <= right);
  const int ys = (y1 >= top && y1 <= bottom) + (y2 >= top && y2 <= bottom);
  if (xs == 2 && ys == 2) return 2;
  if ((xs == 1 && ys >= 1) || (xs >= 1 && ys == 1)) return 1;
  return 0;
}

bool IEPointInRect(int32_t x, int32_t y, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  return x >= left && x <= right && y >= top && y <= bottom;
}

bool IEPointInRectCorners(int32_t x, int32_t y, const TPoint& corner1, const TPoint& corner2) {
  return IEPointInRect(x, y, std::min(corner1.X, corner2.X), std::min(corner1.Y, corner2.Y),
                       std::max(corner1.X, corner2.X), std::max(corner1.Y, corner2.Y));
}

// Start from a rectangle that already holds a real point: one left at all zeros keeps (0,0) inside
// the box.
void IEGrowBoundingBox(TRect& rect, int32_t x, int32_t y) {
  rect.Left = std::min(rect.Left, x);
  rect.Top = std::min(rect.Top, y);
  rect.Right = std::max(rect.Right, x);
  rect.Bottom = std::max(rect.Bottom, y);
}

void IEFitSize(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t& outWidth,
               int32_t& outHeight) {
  // The outputs stay untouched here, so the caller must have set them beforehand.
  if (width == 0 || height == 0) return;
  // The smaller ratio makes both sides fit: 400 x 200 in a 100 x 100 box has ratios 0.5 and 0.25,
  // and 0.25 gives 100 x 50.
  const double scale = std::min(D(boxHeight) / height, D(boxWidth) / width);
  auto fit = [](double v) {
    // Clamped while still a double, because converting an out-of-range double to int32_t is
    // undefined.
    return static_cast<int32_t>(std::clamp(std::trunc(v), 1.0, 2147483647.0));
  };
  outWidth = fit(width * scale);
  outHeight = fit(height * scale);
}

void IESnapTo45(int32_t anchorX, int32_t anchorY, int32_t& x, int32_t& y) {
  const int64_t dx = int64_t{anchorX} - x, dy = int64_t{anchorY} - y;
  const int64_t adx = std::llabs(dx), ady = std::llabs(dy);
  // The difference between the two legs; changing one leg by k makes them equal, which puts the
  // point on a diagonal.
  const int64_t k = std::llabs(adx - ady);
  auto clamp32 = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  if (ady > adx + 30) {
    x = anchorX;
    return;
  }
  if (ady < adx - 30) {
    y = anchorY;
    return;
  }
  // When both offsets have the same sign the longer leg shrinks, otherwise the shorter one grows.
  // With the anchor at (100,100), (150,130) has legs 50 and 30, so k = 20 and y moves to 150. A
  // point exactly right of or below the anchor matches no branch and stays put.
  int64_t nx = x, ny = y;
  const bool taller = ady > adx;
  if (dx < 0 && dy < 0) {  // right of and below the anchor
    if (taller) nx += k;
    else ny += k;
  } else if (dx > 0 && dy > 0) {  // left of and above it: the longer leg shrinks
    if (taller) ny += k;
    else nx += k;
  } else if (dx > 0 && dy <= 0) {  // left of it and not above
    if (taller) nx -= k;
    else ny += k;
  } else if (dx <= 0 && dy > 0) {  // right of it or level, and above
    if (taller) nx += k;
    else ny -= k;
  }
  x = clamp32(nx);
  y = clamp32(ny);
}

double IEDistance(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  return std::hypot(D(int64_t{x2} - x1), D(int64_t{y2} - y1));
}

double IEDistPointLine(int32_t px, int32_t py, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  // (a, b) is a normal of the line, and its length is the distance between the two points, so they
  // must differ for the division to mean anything.
  const double a = D(int64_t{y1} - y2), b = D(int64_t{x2} - x1);
  const double n = std::fabs(D(px) * a + D(py) * b + D(x1) * D(y2) - D(x2) * D(y1));
  return n / std::sqrt(a * a + b * b);
}

double IEDistPointSegment(int32_t px, int32_t py, int32_t ax, int32_t ay, int32_t bx, int32_t by) {
  return SegmentDistance(px, py, ax, ay, bx, by);
}

double IEDistPointPolyline(int32_t px, int32_t py, const TPoint* points, int32_t count, double originX,
                           double originY, double offsetX, double offsetY, double scaleX, double scaleY,
                           int32_t penWidth, bool closed) {
  double best = kGeomFar;
  if (!points || count < 1) return best;
  auto map = [&](const TPoint& p, double& x, double& y) {
    x = std::nearbyint((p.X - originX) * scaleX + offsetX);
    y = std::nearbyint((p.Y - originY) * scaleY + offsetY);
  };
  // Each edge costs (2h + 1)² distance calculations: a pen width of 5 gives h = 2 and 25 per edge,
  // so wide pens on long polylines are slow.
  const int32_t h = penWidth > 1 ? Half(penWidth) : 0;
  auto edge = [&](const TPoint& a, const TPoint& b) {
    double ax, ay, bx, by;
    map(a, ax, ay);
    map(b, bx, by);
    best = std::min(best, SegmentDistance(px, py, ax, ay, bx, by));
    // The pen's width: the edge moved by every offset within half the width.
    for (int32_t dx = -h; dx <= h; ++dx)
      for (int32_t dy = -h; dy <= h; ++dy)
        if (dx != 0 || dy != 0) best = std::min(best, SegmentDistance(px, py, ax + dx, ay + dy, bx + dx, by + dy));
  };
  for (int32_t i = 1; i < count; ++i) edge(points[i - 1], points[i]);
  // With a single point this is a zero-length edge, so a closed one-point polyline still yields
  // the distance to that point.
  if (closed) edge(points[count - 1], points[0]);
  return best;
}

double IEDistPointEllipse(int32_t px, int32_t py, int32_t x1, int32_t y1, int32_t x2, int32_t y2, bool filled,
                          int32_t penWidth) {
  double best = kNothing;
  const int32_t h = Half(penWidth);
  const int64_t w2 = (int64_t{x2} - x1) / 2, h2 = (int64_t{y2} - y1) / 2;
  const double cx = D(x1 + w2), cy = D(y1 + h2);
  // The point is taken relative to the centre, so the vertices below can be computed around (0,0).
  const double rx0 = D(px) - cx, ry0 = D(py) - cy;
  for (int32_t l = -h; l <= h; ++l) {
    const double rx = D(w2 + l), ry = D(h2 + l);
    // About one vertex per pixel of a circle with the smaller radius, and an eighth of that for an
    // outline: radii 50 and 30 give 188 spokes or 23 edges.
    double v = std::trunc(kTwoPi * std::min(rx, ry));
    if (!filled) v = std::trunc(v / 8);
    // Enough vertices to follow the outline, and no endless loop for a huge ellipse.
    const int64_t n = static_cast<int64_t>(std::clamp(v, 2.0, 1.0e6));
    double prevX = std::trunc(rx), prevY = 0;
    for (int64_t k = 0; k <= n; ++k) {
      const double a = kTwoPi * D(k) / D(n);
      const double vx = std::trunc(rx * std::cos(a)), vy = std::trunc(ry * std::sin(a));
      if (filled) {
        // Truncation turns a distance under one pixel into 0, so a point in the narrow gap between
        // two spokes still counts as hit.
        best = std::min(best, std::trunc(SegmentDistance(rx0, ry0, 0, 0, vx, vy)));
      } else if (k > 0) {
        best = std::min(best, SegmentDistance(rx0, ry0, prevX, prevY, vx, vy));
      }
      prevX = vx;
      prevY = vy;
    }
  }
  return best;
}

double IEDistPointRect(int32_t px, int32_t py, int32_t x1, int32_t y1, int32_t x2, int32_t y2, bool filled,
                       int32_t penWidth) {
  double best = kNothing;
  const int32_t h = Half(penWidth);
  for (int32_t l = -h; l <= h; ++l) {
    // Both corners move by the same l, so the rectangle is shifted along the diagonal, not
    // enlarged.
    const double l1 = D(x1) + l, t1 = D(y1) + l, r1 = D(x2) + l, b1 = D(y2) + l;
    if (filled && px >= std::min(l1, r1) && px <= std::max(l1, r1) && py >= std::min(t1, b1) &&
        py <= std::max(t1, b1))
      return 0;
    best = std::min({best, SegmentDistance(px, py, l1, t1, r1, t1), SegmentDistance(px, py, r1, t1, r1, b1),
                     SegmentDistance(px, py, r1, b1, l1, b1), SegmentDistance(px, py, l1, b1, l1, t1)});
  }
  return best;
}

bool IEPointInPolygon(int32_t x, int32_t y, const TPoint* points, int32_t lastIndex) {
  return IEPointInScaledPolygon(x, y, points, lastIndex + 1, 0, 0, 0, 0, 1, 1);
}

bool IEPointInScaledPolygon(int32_t x, int32_t y, const TPoint* points, int32_t count, double originX,
                            double originY, double offsetX, double offsetY, double scaleX, double scaleY) {
  if (!points || count < 1) return false;
  bool inside = false;
  auto mx = [&](int32_t i) { return (points[i].X - originX) * scaleX + offsetX; };
  auto my = [&](int32_t i) { return (points[i].Y - originY) * scaleY + offsetY; };
  for (int32_t i = 0, j = count - 1; i < count; j = i++) {
    const double xi = mx(i), yi = my(i), xj = mx(j), yj = my(j);
    // One end of the edge is included and the other excluded, so a vertex shared by two edges is
    // not counted twice. Horizontal edges fail both tests, which keeps yj - yi below from being
    // zero.
    if ((yi <= y && y < yj) || (yj <= y && y < yi)) {
      if (x < xi + (xj - xi) * (y - yi) / (yj - yi)) inside = !inside;
    }
  }
  return inside;
}

// The control points are references read on every pass, so they must not lie inside the output
// array.
void IEBezierPoints(const TPoint& p0, const TPoint& p1, const TPoint& p2, const TPoint& p3, TPoint* points,
                    int32_t n) {
  if (!points || n < 1) return;
  const double step = 1.0 / n;
  double t = 0;
  auto coord = [](double t, double a, double b, double c, double d) {
    const double u = 1 - t;
    const double v = u * u * u * a + 3 * t * u * u * b + 3 * t * t * u * c + t * t * t * d;
    return static_cast<int32_t>(std::clamp(std::nearbyint(v), -2147483648.0, 2147483647.0));
  };
  for (int32_t i = 0; i < n; ++i) {
    // Repeated addition can leave the final t a hair off 1; rounding the coordinates absorbs that
    // at ordinary pixel sizes.
    t += step;
    points[i].X = coord(t, p0.X, p1.X, p2.X, p3.X);
    points[i].Y = coord(t, p0.Y, p1.Y, p2.Y, p3.Y);
  }
}

void IERotatePoints(TPoint* points, int32_t lastIndex, int32_t centerX, int32_t centerY, double angle) {
  if (!points) return;
  // Negated because y grows downwards: turning (10,0) about (0,0) by 90 gives (0,-10), which is up
  // on screen.
  const double a = -angle * kPi / 180;
  const double c = std::cos(a), s = std::sin(a);
  for (int32_t i = 0; i <= lastIndex; ++i) {
    const double dx = D(int64_t{points[i].X} - centerX), dy = D(int64_t{points[i].Y} - centerY);
    // Round to nearest: a truncated 0.9999999 would put a turned corner a pixel off.
    const double x = std::nearbyint(c * dx - s * dy) + centerX, y = std::nearbyint(s * dx + c * dy) + centerY;
    points[i].X = static_cast<int32_t>(std::clamp(x, -2147483648.0, 2147483647.0));
    points[i].Y = static_cast<int32_t>(std::clamp(y, -2147483648.0, 2147483647.0));
  }
}

double IEArcTan2(double y, double x) { return std::atan2(y, x); }

double IEArcCos(double x) {
  // Tested first because clamp lets NaN through.
  if (std::isnan(x)) return 0;
  // Rounding in the callers' quotients can slightly exceed 1, which would make the square root
  // below NaN.
  x = std::clamp(x, -1.0, 1.0);
  return IEArcTan2(std::sqrt(1 - x * x), x);
}

double IEVectorAngle(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3) {
  const double ax = D(int64_t{x2} - x1), ay = D(int64_t{y2} - y1);
  const double bx = D(int64_t{x3} - x2), by = D(int64_t{y3} - y2);
  const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
  if (la == 0 || lb == 0) return 0;
  // The dot product gives the size of the turn but not its side: a right-angle bend yields pi/2
  // either way.
  return IEArcCos((ax * bx + ay * by) / (la * lb));
}

double IEAngle(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  const double dx = D(int64_t{x2} - x1);
  const double dy = D(int64_t{y1} - y2);  // screen y grows downwards
  if (dx == 0 && dy == 0) return 0;
  double a = std::atan2(dy, dx);
  if (a < 0) a += kTwoPi;
  if (a >= kTwoPi) a = 0;  // a tiny negative angle may round up to a full turn
  return a + 0.0;          // no negative zero
}

int32_t IETurnDirection(const TPoint& p0, const TPoint& p1, const TPoint& p2) {
  // Products of 33-bit differences need more than 64 bits: compare them in 128.
  const int64_t d1x = int64_t{p1.X} - p0.X, d1y = int64_t{p1.Y} - p0.Y;
  const int64_t d2x = int64_t{p2.X} - p0.X, d2y = int64_t{p2.Y} - p0.Y;
  const __int128 a = static_cast<__int128>(d1x) * d2y, b = static_cast<__int128>(d1y) * d2x;
  if (a > b) return 1;
  if (a < b) return -1;
  // Reached only when the cross product is 0; a negative product on either axis means P1 and P2
  // lie on opposite sides of P0.
  if (static_cast<__int128>(d1x) * d2x < 0 || static_cast<__int128>(d1y) * d2y < 0) return -1;
  const __int128 l1 = static_cast<__int128>(d1x) * d1x + static_cast<__int128>(d1y) * d1y;
  const __int128 l2 = static_cast<__int128>(d2x) * d2x + static_cast<__int128>(d2y) * d2y;
  return l1 < l2 ? 1 : 0;
}

double IEAngleAtVertex(const TPoint& p0, const TPoint& p1, const TPoint& p2) {
  auto len = [](const TPoint& a, const TPoint& b) {
    const double d = IEDistance(a.X, a.Y, b.X, b.Y);
    return d == 0 ? 1.0 : d;
  };
  const double a = len(p0, p1), b = len(p1, p2), c = len(p0, p2);
  // Law of cosines, with c opposite P1. For P0 (10,0), P1 (0,0), P2 (0,-10) the cosine is 0 and
  // the result pi/2; with P2 at (0,10) the turn is -1 and the result 3 pi/2.
  double angle = IEArcCos((a * a + b * b - c * c) / (2 * a * b));
  if (IETurnDirection(p0, p1, p2) == -1) angle = kTwoPi - angle;
  return angle;
}
