// A platform region: an owned set of pixels built from polygons, ellipses and
// rectangles and combined by union. Rectangles follow the platform convention:
// [Left, Top, Right, Bottom] covers the columns Left .. Right - 1 and the rows
// Top .. Bottom - 1. A rectangle with no width or height is empty.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/canvas.h"

class QRegion;

class TRegion {
 public:
  TRegion();  // empty
  ~TRegion();
  TRegion(const TRegion& other);
  TRegion& operator=(const TRegion& other);
  TRegion(TRegion&&) noexcept;
  TRegion& operator=(TRegion&&) noexcept;

  // The polygon through the points in order (closed back to the first),
  // filled in the winding mode.
  static TRegion Polygon(const std::vector<TPoint>& points);
  // The ellipse inscribed in the rectangle.
  static TRegion Ellipse(const TRect& bound);
  static TRegion Rectangle(const TRect& r);

  // Adds the pixels of other to this region.
  void Union(const TRegion& other);

  bool IsEmpty() const;
  bool Contains(int32_t x, int32_t y) const;
  // The smallest rectangle holding every pixel (right and bottom excluded);
  // all zero for an empty region.
  TRect Bounds() const;
  // The number of pixels.
  int64_t Area() const;

  const QRegion& Native() const { return *FRegion; }

 private:
  std::unique_ptr<QRegion> FRegion;
};
