// The editing view's selection outline and the selection record that undo
// entries and layer switches keep, without any widget: the outline (polygons
// in bitmap coordinates, separated by a point whose x and y are both
// IESelectionSeparator), the record's reader and writer, and the placement of
// a loaded mask on an image.
//
// Selection record (all integers 32-bit little-endian):
//   mask width, mask height, point count n, n points (x, y), outline bounds
//   (left, top, right, bottom), Selected (1 byte), the current layer's x and
//   y position, mask bits per pixel, mask box (X1, Y1, X2, Y2), mask full flag
//   (1 byte), then the mask rows as the mask holds them (bottom row first,
//   each of whole 32-bit words).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/iemask.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"

class TStream;

// x and y of the point that separates two polygons of an outline.
constexpr int32_t IESelectionSeparator = IEPolygonSeparatorX;

inline bool IEIsSelectionSeparator(const TPoint& p) {
  return p.X == IESelectionSeparator && p.Y == IESelectionSeparator;
}

struct TIESelectionPolygon {
  std::vector<TPoint> Points;  // separators included
  // Running minimum and maximum of the points added since the outline was
  // cleared (separators excepted); all 0 while there is none.
  TRect Bounds{};
  TColor Color1 = clBlack;
  TColor Color2 = clWhite;
  bool Shown = true;
  int32_t Phase = 0;  // animation phase, 0 ... 9

  int32_t Count() const { return static_cast<int32_t>(Points.size()); }
  bool Empty() const { return Points.empty(); }
  void Clear();
  void AddPoint(int32_t x, int32_t y);
  // Appends a separator (an empty outline stays empty).
  void AddSeparator();
  // Drops separators at the end.
  void DropTrailingSeparators();
  // Points from index count on are dropped and the bounds recomputed.
  void Truncate(int32_t count);
  void RecomputeBounds();
  // One axis-aligned rectangle: exactly four points whose consecutive edges
  // alternate horizontal and vertical.
  bool IsRectangle() const;
};

// One stored selection.
struct TIESelectionRecord {
  int32_t MaskWidth = 0;
  int32_t MaskHeight = 0;
  std::vector<TPoint> Points;
  TRect Bounds{};
  bool Selected = false;
  int32_t LayerX = 0;
  int32_t LayerY = 0;
  // At the stored size and bits (no bits for a 0 x 0 mask), with the stored
  // box and full flag.
  std::unique_ptr<TIEMask> Mask = std::make_unique<TIEMask>();
};

// Writes the record of an outline, a mask and the current layer's position.
void IEWriteSelectionRecord(TStream& stream, const TIESelectionPolygon& outline, const TIEMask& mask, bool selected,
                            int32_t layerX, int32_t layerY);
// Reads one record from the stream's position into record. False for a short
// or inconsistent record: a mask of other than 1 or 8 bits, a side below 0 or
// one of 0 with the other above it, more pixels than the pixel limit, points
// or mask rows beyond the bytes left, a box outside the stored size, a flag
// byte other than 0 or 1. record may be half-filled then; nothing else changes.
bool IEReadSelectionRecord(TStream& stream, TIESelectionRecord& record);

// Fits a read record to an image of width x height whose current layer lies
// at (layerX, layerY). placement 0: as stored; 1: as stored, a box reaching
// past the image moved back inside first; 2: the mask moved by the stored
// layer position less the current one (relative to the current layer), cut
// at the image's edges, the outline cleared. The mask ends at the image's
// size with its box and full flag recomputed where it moved or changed size;
// bitsWhenEmpty is the mask's bit count when the record holds none. False
// when the memory cannot be had.
bool IEPlaceSelectionRecord(TIESelectionRecord& record, int32_t placement, int32_t width, int32_t height,
                            int32_t layerX, int32_t layerY, int32_t bitsWhenEmpty);
