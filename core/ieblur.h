// Separable Gaussian blur with a 16.16 fixed-point kernel of up to 201 taps,
// trimmed to the taps that are not zero: whole ie8g and ie24RGB images and
// rectangles of ie8g planes (soft shadows). Edge pixels repeat past the edges
// of the row, column or rectangle.
#pragma once
#include <cstdint>

#include "core/ieevents.h"

class TIEBitmap;

// Weights k[0..200] for taps -100..100, summing to about 65536, and the
// half-width R (1..100): the taps beyond R are 0.
struct TIEGaussKernel {
  int32_t K[201] = {};
  int32_t R = 1;
};
void BuildGaussianKernel(TIEGaussKernel& kernel, double radius);
// d[x] = (32768 + sum of k[100 + j] s[clamp(x + j)]) >> 16 over n bytes, or
// over each byte of n 3-byte pixels (ConvolveRow24); results above 255 are 255.
void ConvolveRow8(const TIEGaussKernel& kernel, const uint8_t* source, uint8_t* destination, int64_t n);
void ConvolveRow24(const TIEGaussKernel& kernel, const uint8_t* source, uint8_t* destination, int64_t n);

// Blurs a whole ie8g or ie24RGB image: rows first, then columns (gathered 128
// at a time per row fetch). Nothing for radius <= 0 or other formats.
// Progress after each row and each block of columns, never decreasing.
void GaussianBlur(TIEBitmap* bitmap, TObject* sender, const TIEProgressEvent& onProgress, double radius);
// The same on the inclusive rectangle of an ie8g image (corners clamped to
// the image); the rectangle's border pixels act as its edge, nothing outside
// it changes.
void GaussianBlurRectGray(TIEBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, double radius);
