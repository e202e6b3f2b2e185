// Shape regions: sixteen shapes (stars, arrows, lightning bolts, explosions, a
// cross, fletched arrows, a heart) fitted into a rectangle, for the shape wipes,
// expanding and random shapes of the masked transitions.
//
// Codes (only the low 7 bits count; codes above 15 give no region):
//   0 five-pointed star, 1 six-pointed star (square box);
//   2..5 arrow with its head at the top left, top right, bottom left, bottom
//        right (square box);
//   6, 7 lightning bolt from the top right / top left (width at most the height);
//   8, 9 explosion, upright / turned half a turn (the whole rectangle);
//   10 upright cross (width at most 3/4 of the height);
//   11..14 fletched arrow, heads as for 2..5 (square box);
//   15 heart (square box).
// A square box is centred in the rectangle. A box that ends smaller than 1 x 1
// gives an empty region.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/canvas.h"
#include "platform/graphics/region.h"

// The parts a shape is made of, in the rectangle's coordinates; the shape's
// region is the union of all of them.
struct TShapeOutline {
  bool Valid = false;                         // false for a code above 15
  std::vector<std::vector<TPoint>> Polygons;  // winding fill
  std::vector<TRect> Ellipses;                // ellipses inscribed in these boxes
  std::vector<TRect> Rectangles;              // right and bottom edges excluded
};

// The outline of the shape Shape in the rectangle (Left, Top, Width, Height).
TShapeOutline ShapeOutline(uint8_t Shape, int32_t Left, int32_t Top, int32_t Width, int32_t Height);

// The shape as a region, or null for a code above 15. The caller owns the region.
std::unique_ptr<TRegion> CreateShapeRegion(uint8_t Shape, int32_t Left, int32_t Top, int32_t Width, int32_t Height);
