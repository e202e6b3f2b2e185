// The resamplers beside the two-pass engine (processing/ieresample.h): nearest
// neighbour for every pixel format, fast linear, the projections that keep the
// strokes of 1-bit pages, the 1-bit front ends and box shrinker, and the
// area-coverage resamplers behind rfBilinear and rfBicubic. In every routine
// the output size is the Target's size, set before the call; 1-bit rows hold
// the leftmost pixel in the most significant bit, a set bit being white.
// Each returns false when it wrote nothing (an empty side, a format it does
// not take, a buffer that could not be had).
#pragma once
#include <cstdint>

#include "core/iebitmap.h"
#include "core/ieevents.h"
#include "core/zodizevi.h"

// Nearest neighbour in any pixel format: target column k shows source column
// Trunc(k * sw / dw), rows likewise; an ie8p palette is copied. A Target of
// another format is first allocated in the source's format at its size.
bool _IEBmpStretchEx(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TObject* Sender,
                     const TIEProgressEvent& OnProgress);

// Linear enlargement and box reduction with 17-bit fractions, ie24RGB (the
// 8-bit form ie8g). A ratio of exactly 1 copies that direction.
bool ResampleFastLinear(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TObject* Sender,
                        const TIEProgressEvent& OnProgress);
bool ResampleGray8Linear(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TObject* Sender,
                         const TIEProgressEvent& OnProgress);

// Projection reductions to 1 bit: mode 0 keeps black over white (a target
// pixel is black when any pixel of its window is), mode 1 white over black.
// A 24-bit pixel is black when R, G and B are all below 128 and white when
// all are above 128. The windows of neighbouring pixels share their edge row
// and column; the last windows reach the last source column and row.
bool ResampleProject24(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, TObject* Sender,
                       const TIEProgressEvent& OnProgress);
bool ResampleProject1Bit(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, TObject* Sender,
                         const TIEProgressEvent& OnProgress);

// A 1-bit source: the projections into ie1g, the linear filters through
// Resample1BitLinear, the kernels through the two-pass engine into ie24RGB gray.
bool _Resample1BitEx(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TResampleFilter FilterType);
// Bits as 0 or 255, blended as fast linear enlarges when a ratio is at least
// 1, else Shrink1BitToGray24 of the whole source; ie24RGB gray.
bool Resample1BitLinear(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TObject* Sender,
                        const TIEProgressEvent& OnProgress);
// Box average of the inclusive source rectangle left..right x top..bottom into
// the whole ie24RGB Target (255 * set bits div pixels of the window). Windows
// stay inside the rectangle (and the rectangle inside the source).
bool Shrink1BitToGray24(TIEBaseBitmap* Source, int32_t left, int32_t top, int32_t right, int32_t bottom,
                        TIEBaseBitmap* Target);

// Area coverage with interpolated samples: mode 0 bilinear, 1 bicubic. ie8g
// and ie24RGB (8-bit), ie16g and ieRGB48 (16-bit); the Target keeps the format.
// Output row bands may run on the engine's workers (the same bytes either way).
bool ResampleBilinearBicubic8(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, TObject* Sender,
                              const TIEProgressEvent& OnProgress);
bool ResampleBilinearBicubic16(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, TObject* Sender,
                               const TIEProgressEvent& OnProgress);

// Cubic convolution (a = -1) of samples at -1, 0, 1, 2 at t in 0..1, clamped
// to low..high.
double CubicInterpolate(double sm1, double s0, double s1, double s2, double t, double low, double high);

// Every pixel of an ie24RGB bitmap whose alpha is 0 takes the colour (B, G, R
// in the low three bytes). Other formats are left alone.
void FillTransparentPixels(TIEBitmap* bitmap, int32_t color);
