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
  // The rectangle with its corners rounded by ellipses of ellipseWidth x
  // ellipseHeight (limited to the rectangle's size).
  static TRegion RoundRect(const TRect& r, int32_t ellipseWidth, int32_t ellipseHeight);
  // The union of the rectangles (which may overlap) made in one step.
  static TRegion FromRects(const std::vector<TRect>& rects);

  // Adds the pixels of other to this region.
  void Union(const TRegion& other);
  // Keeps the pixels in exactly one of the two regions.
  void Xor(const TRegion& other);
  // Keeps the pixels in both.
  void Intersect(const TRegion& other);

  bool IsEmpty() const;
  bool Contains(int32_t x, int32_t y) const;
  // The smallest rectangle holding every pixel (right and bottom excluded);
  // all zero for an empty region.
  TRect Bounds() const;
  // The number of pixels.
  int64_t Area() const;
  // The region as rectangles that do not overlap, top to bottom, left to right.
  std::vector<TRect> Rects() const;

  const QRegion& Native() const { return *FRegion; }

 private:
  std::unique_ptr<QRegion> FRegion;
};

// Makes the region the canvas's clip (a copy; later changes to the region do
// not reach the canvas). TCanvas::ResetClip removes it.
void SelectClipRgn(TCanvas& canvas, const TRegion& region);
