// Decorative painters of the views and dialogs: the drop-shadow strips drawn
// beside an image, the darkening around a crop rectangle, and the pinstripe
// and brushed gray backgrounds of the save-parameters dialog.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

// A shadow strip right of an image: (x1, y1)-(x2, y2) inclusive, W = x2 - x1 + 1
// thick. Kind 1 fills with the canvas brush from W pixels below the top; kind 2
// darkens what is there (factor about 0.2 beside the image, 0.9 outside, the
// lower end cut diagonally); kind 3 paints a gray gradient. Pixels inside
// bitmap (pf24bit, may be nil) are read and written through its rows, the
// others through the canvas; pixels outside both are skipped. W or H below 1,
// and any other kind, draw nothing.
void IEDrawShadowRight(TCanvas* canvas, TBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                       int32_t kind);
// The same below an image (axes exchanged; H = y2 - y1 + 1 is the thickness).
void IEDrawShadowBottom(TCanvas* canvas, TBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                        int32_t kind);
// The soft shadow around the box (x1, y1)-(x2, y2) on a pf24bit bitmap: a mask
// of the box moved 2 pixels right and down, blurred (radius 2.5), darkens the
// bitmap's pixels within 5 pixels around the box; the box itself (x1 <= x < x2,
// y1 <= y < y2) is never changed.
void IEDrawSoftShadow(TBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// Darkens the area (areaX, areaY, areaWidth, areaHeight) outside the crop
// rectangle (left, top)-(right, bottom) with black at transparency 150
// through the antialiased layer; nothing when left >= right or top >= bottom.
void IEShadeOutsideRect(TCanvas* canvas, int32_t areaX, int32_t areaY, int32_t areaWidth, int32_t areaHeight,
                        int32_t left, int32_t top, int32_t right, int32_t bottom);
// n values of a Gaussian over t = 2 i / n - 1, scaled to low..high (the peak is high).
void IEGaussianProfile(int32_t n, double low, double high, std::vector<double>& values, double sigma);
// The bitmap becomes pf24bit width x height with gray rows 240, 251, 255, 251, ...
void IEPaintPinstripeBackground(TBitmap* bitmap, int32_t width, int32_t height);
// The bitmap becomes pf24bit width x height: each column's gray from a profile
// (160 at the edges, 208 in the middle) plus a brightness shift of 0..10 that
// changes at random intervals (the process generator, platform/base/random.h).
void IEPaintBrushedBackground(TBitmap* bitmap, int32_t width, int32_t height);
