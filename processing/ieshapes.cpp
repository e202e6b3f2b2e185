/*
 * Turns a shape code and a box into drawable geometry, and on request into a filled region.
 * ShapeOutline first fits the box to the proportions the code needs, then emits polygons scaled
 * from the fractional corner tables, or computes rectangles and ellipses for the two composite
 * shapes. CreateShapeRegion calls it and unites whatever parts come back. No state is kept between
 * calls; everything travels in the local box and the returned outline.
 */
#include "processing/ieshapes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

namespace {

// Corner tables as fractions of the shape's box, in drawing order. They are
// kept in extended precision so that products landing on a half round as the
// exact decimal values would (49 x 0.5 = 24.5 rounds to 24).
struct TCorner {
  long double X, Y;
};

// The first corner is repeated at the end, so the point list closes itself even when drawn as a
// plain polyline.
constexpr TCorner kStar5[] = {{0.5L, 0.0L},   {0.62L, 0.36L}, {1.0L, 0.36L},  {0.7L, 0.59L},
                              {0.81L, 0.95L}, {0.5L, 0.73L},  {0.19L, 0.95L}, {0.31L, 0.59L},
                              {0.0L, 0.36L},  {0.39L, 0.36L}, {0.5L, 0.0L}};
constexpr TCorner kStar6[] = {{0.5L, 0.0L},   {0.625L, 0.25L}, {0.9L, 0.25L},  {0.75L, 0.5L},  {0.9L, 0.75L},
                              {0.625L, 0.75L}, {0.5L, 1.0L},   {0.375L, 0.75L}, {0.1L, 0.75L},  {0.25L, 0.5L},
                              {0.1L, 0.25L},  {0.375L, 0.25L}, {0.5L, 0.0L}};
constexpr TCorner kArrow[] = {{0.0L, 0.0L}, {0.4L, 0.0L}, {0.3L, 0.1L}, {1.0L, 0.8L},
                              {0.8L, 1.0L}, {0.1L, 0.3L}, {0.0L, 0.4L}, {0.0L, 0.0L}};
constexpr TCorner kFletched[] = {
    {0.85L, 1.0L},    {0.8L, 0.95L},    {0.8L, 0.85L},   {0.775L, 0.825L}, {0.775L, 0.925L}, {0.725L, 0.875L},
    {0.725L, 0.775L}, {0.7L, 0.75L},    {0.7L, 0.85L},   {0.65L, 0.8L},    {0.65L, 0.7L},    {0.15L, 0.2L},
    {0.15L, 0.3L},    {0.0L, 0.15L},    {0.0L, 0.0L},    {0.15L, 0.0L},    {0.3L, 0.15L},    {0.2L, 0.15L},
    {0.7L, 0.65L},    {0.8L, 0.65L},    {0.85L, 0.7L},   {0.75L, 0.7L},    {0.775L, 0.725L}, {0.875L, 0.725L},
    {0.925L, 0.775L}, {0.825L, 0.775L}, {0.85L, 0.8L},   {0.95L, 0.8L},    {1.0L, 0.85L},    {0.85L, 0.85L},
    {0.85L, 1.0L}};
constexpr TCorner kLightning[] = {{1.0L, 0.19L},  {0.61L, 0.01L}, {0.41L, 0.29L}, {0.49L, 0.31L},
                                  {0.23L, 0.55L}, {0.33L, 0.6L},  {0.0L, 1.0L},   {0.51L, 0.69L},
                                  {0.46L, 0.65L}, {0.78L, 0.45L}, {0.66L, 0.39L}, {1.0L, 0.19L}};
constexpr TCorner kExplosion[] = {
    {0.33L, 0.0L},  {0.5L, 0.26L},  {0.62L, 0.11L}, {0.67L, 0.28L}, {0.99L, 0.1L},  {0.78L, 0.35L}, {1.0L, 0.39L},
    {0.84L, 0.54L}, {0.99L, 0.66L}, {0.75L, 0.64L}, {0.78L, 0.81L}, {0.65L, 0.71L}, {0.61L, 1.0L},  {0.51L, 0.69L},
    {0.38L, 0.89L}, {0.35L, 0.66L}, {0.17L, 0.83L}, {0.22L, 0.59L}, {0.0L, 0.61L},  {0.19L, 0.48L}, {0.04L, 0.37L},
    {0.22L, 0.34L}, {0.16L, 0.2L},  {0.35L, 0.25L}, {0.33L, 0.01L}};

// Rounds to the nearest integer, halves to even (the default rounding mode).
int64_t Nearest(long double x) { return int64_t(std::nearbyintl(x)); }

// Saturates instead of wrapping: a box at Left 2147483640 with Width 100 gets its right edge
// pinned to 2147483647 rather than turning negative.
int32_t Clamp32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

TPoint Pt(int64_t x, int64_t y) { return TPoint{Clamp32(x), Clamp32(y)}; }
TRect Rc(int64_t l, int64_t t, int64_t r, int64_t b) { return TRect{Clamp32(l), Clamp32(t), Clamp32(r), Clamp32(b)}; }

// Box and coordinates are kept in 64 bits so that extreme origins and extents
// cannot overflow while fitting; the results are clamped to 32 bits.
struct TBox {
  int64_t Left, Top, Width, Height;
};

// Centres the largest square in the box. The division drops the odd pixel, so a 10 x 5 box moves
// right by 2 and leaves 3 pixels on the far side. A negative extent passes through and is rejected
// by the caller's size check.
void FitSquare(TBox& b) {
  const int64_t m = std::min(b.Width, b.Height);
  b.Left += (b.Width - m) / 2;
  b.Top += (b.Height - m) / 2;
  b.Width = b.Height = m;
}

// Scales by extent minus one, so fraction 1.0 lands on the last pixel inside the box: Width 101
// maps 0..1 to Left..Left + 100. Mirroring flips the fraction before scaling, which keeps the
// result in the same box; both flips together make a half turn.
template <size_t N>
std::vector<TPoint> Corners(const TCorner (&table)[N], const TBox& b, bool mirrorX, bool mirrorY) {
  std::vector<TPoint> points;
  points.reserve(N);
  const long double w = (long double)(b.Width - 1), h = (long double)(b.Height - 1);
  for (const TCorner& c : table) {
    const long double x = mirrorX ? 1.0L - c.X : c.X, y = mirrorY ? 1.0L - c.Y : c.Y;
    points.push_back(Pt(b.Left + Nearest(w * x), b.Top + Nearest(h * y)));
  }
  return points;
}

// The point at angle a (degrees clockwise from straight up, y downward) on the
// circle of the given radius around (cx, cy).
TPoint OnCircle(int64_t cx, int64_t cy, long double a, int64_t radius) {
  // Subtracting 90 moves angle zero from the right to the top: a = 0 gives cosine 0 and sine -1,
  // hence (cx, cy - radius).
  const long double phi = (a - 90.0L) * std::numbers::pi_v<long double> / 180.0L;
  return Pt(cx + Nearest(std::cos(phi) * (long double)radius), cy + Nearest(std::sin(phi) * (long double)radius));
}

}  // namespace

TShapeOutline ShapeOutline(uint8_t Shape, int32_t Left, int32_t Top, int32_t Width, int32_t Height) {
  TShapeOutline out;
  // The top bit is ignored, so 0x8A selects the same shape as 10.
  const unsigned code = Shape & 0x7Fu;
  if (code > 15) return out;
  // Set before the size check, so a known code with an empty box yields a valid outline without
  // parts, unlike an unknown code.
  out.Valid = true;
  TBox b{Left, Top, Width, Height};

  switch (code) {
    case 0: case 1: case 2: case 3: case 4: case 5:
    case 11: case 12: case 13: case 14: case 15:
      FitSquare(b);
      break;
    case 6: case 7:
      // Only a box wider than tall is narrowed: 100 x 40 becomes 40 x 40 shifted right by 30,
      // while 40 x 100 keeps its full height.
      if (b.Height < b.Width) {
        b.Left += (b.Width - b.Height) / 2;
        b.Width = b.Height;
      }
      break;
    case 10: {
      // Width is limited to three quarters of the height: 200 x 100 becomes 75 x 100, shifted
      // right by 62.
      const int64_t d = Nearest(0.75L * (long double)b.Height);
      if (b.Width > d) {
        b.Left += (b.Width - d) / 2;
        b.Width = d;
      }
      break;
    }
    // Codes 8 and 9 stretch over the whole box.
    default:
      break;
  }
  // A box smaller than one pixel holds no shape.
  if (b.Width < 1 || b.Height < 1) return out;

  switch (code) {
    case 0: out.Polygons.push_back(Corners(kStar5, b, false, false)); break;
    case 1: out.Polygons.push_back(Corners(kStar6, b, false, false)); break;
    case 2: out.Polygons.push_back(Corners(kArrow, b, false, false)); break;
    case 3: out.Polygons.push_back(Corners(kArrow, b, true, false)); break;
    case 4: out.Polygons.push_back(Corners(kArrow, b, false, true)); break;
    case 5: out.Polygons.push_back(Corners(kArrow, b, true, true)); break;
    case 6: out.Polygons.push_back(Corners(kLightning, b, false, false)); break;
    case 7: out.Polygons.push_back(Corners(kLightning, b, true, false)); break;
    case 8: out.Polygons.push_back(Corners(kExplosion, b, false, false)); break;
    case 9: out.Polygons.push_back(Corners(kExplosion, b, true, true)); break;
    case 11: out.Polygons.push_back(Corners(kFletched, b, false, false)); break;
    case 12: out.Polygons.push_back(Corners(kFletched, b, true, false)); break;
    case 13: out.Polygons.push_back(Corners(kFletched, b, false, true)); break;
    case 14: out.Polygons.push_back(Corners(kFletched, b, true, true)); break;
    case 10: {
      // Both bars share one thickness, the smaller of the two fractions. For a 75 x 100 box it is
      // min(15, 22) = 15, giving an upright at x 30..45 and a crossbar at y 28..43.
      const int64_t g = std::min(Nearest(0.2L * (long double)b.Width), Nearest(0.22L * (long double)b.Height));
      const int64_t vx = b.Left + (b.Width - g) / 2;
      out.Rectangles.push_back(Rc(vx, b.Top, vx + g, b.Top + b.Height));
      // The bar's height fraction is a single-precision constant.
      const int64_t hy = b.Top + Nearest((long double)(b.Height - g) * (long double)0.33f);
      out.Rectangles.push_back(Rc(b.Left, hy, b.Left + b.Width, hy + g));
      break;
    }
    case 15: {
      // The box is square here, so one side length serves both axes. With m = 100: d = 50, q = 25,
      // D = 52, r = 26, so the two circles span x 0..52 and 48..100 and overlap in the middle.
      const int64_t m = b.Width, d = m / 2, q = m / 4, D = d + 2, r = D / 2;
      out.Ellipses.push_back(Rc(b.Left, b.Top, b.Left + D, b.Top + D));
      out.Ellipses.push_back(Rc(b.Left + m - D, b.Top, b.Left + m, b.Top + D));
      // These points are relative to the box; its origin is added afterwards. For m = 100 they are
      // (5, 40) and (95, 40), and the triangle runs down to (50, 100).
      const TPoint p1 = OnCircle(q, q, 233.14L, r - 1), p2 = OnCircle(m - q, q, 126.86L, r - 1);
      out.Polygons.push_back({Pt(b.Left + p1.X, b.Top + p1.Y), Pt(b.Left + p2.X, b.Top + p2.Y),
                              Pt(b.Left + d, b.Top + m)});
      // Fills the notch left between the circles above the triangle.
      out.Rectangles.push_back(Rc(b.Left + r, b.Top + r, b.Left + m - r, b.Top + D));
      break;
    }
    default:
      break;
  }
  return out;
}

// Returns null only for an unknown code; a box too small for a shape gives a region to which
// nothing was added. The caller owns the result. Overlapping parts merge because they are united.
std::unique_ptr<TRegion> CreateShapeRegion(uint8_t Shape, int32_t Left, int32_t Top, int32_t Width, int32_t Height) {
  const TShapeOutline outline = ShapeOutline(Shape, Left, Top, Width, Height);
  if (!outline.Valid) return nullptr;
  auto region = std::make_unique<TRegion>();
  for (const auto& poly : outline.Polygons) region->Union(TRegion::Polygon(poly));
  for (const TRect& e : outline.Ellipses) region->Union(TRegion::Ellipse(e));
  for (const TRect& r : outline.Rectangles) region->Union(TRegion::Rectangle(r));
  return region;
}
