// Geometry helpers shared by the views and the drawing code. Coordinates are
// pixels with y growing downwards; angles are radians.
#pragma once
#include <cstdint>

// The direction from (x1, y1) to (x2, y2) in [0, 2 pi), counter-clockwise as
// seen on screen: right 0, up pi/2, left pi, down 3 pi/2. The same point gives 0.
double IEAngle(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
