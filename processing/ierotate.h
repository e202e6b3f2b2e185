// Rotation engines: the three-shear rotation (with optional antialiasing) of
// 24-bit images and 8-bit planes, bilinear and bicubic sampling, the
// nearest-neighbour rotation of any pixel format, and the nearest rotations of
// 1-bit images and 8-bit planes. Angles are degrees, positive counter-
// clockwise on screen; every whole multiple of 90 is an exact turn in every
// engine. A NaN or infinite angle changes nothing. The exact turns and the
// mirrors themselves are in core/ieturn.h.
//
// The engines work in place on the image's pixels and leave its alpha plane
// alone, except RotateBitmap, which turns a plane with the geometry of the
// image's engine (the EXIF orientation fix-up calls it on loaded images).
#pragma once
#include <cstdint>

#include "core/ieevents.h"
#include "core/ieturn.h"
#include "core/ieutils.h"

class TIEBitmap;

// True when the angle is a whole number and a multiple of 90.
bool IsMultipleOf90(double angle);

// ie24RGB by three shears, ie1g by RotateBitmap1Bit (background bit 1 when
// red, green and blue are all non-zero), ie8g by RotateBitmap8 (background the
// gray of the triple); every other format by the nearest engine. The format
// never changes. An alpha plane is turned with the image (background 0).
void RotateBitmap(TIEBitmap* bitmap, bool antialias, TObject* sender, const TIEProgressEvent& onProgress,
                  TRGB background, double angle);
// The three-shear engine on an ie8g or ie8p plane; other formats: nothing.
void RotateBitmap8(TIEBitmap* bitmap, bool antialias, uint8_t background, TObject* sender,
                   const TIEProgressEvent& onProgress, double angle);
// Sampling rotation of an ie24RGB image: mode 1 bilinear, 2 bicubic (values
// clamped to 0..255). The result is the rotated bounding box.
void RotateBitmapInterp24(TIEBitmap* bitmap, TRGB background, int mode, TObject* sender,
                          const TIEProgressEvent& onProgress, double angle);
// The same on an ie8g or ie8p plane, without progress.
void RotateBitmapInterp8(TIEBitmap* bitmap, uint8_t background, int mode, double angle);
// Nearest-neighbour rotation in place, any format (the alpha plane untouched).
void RotateBitmapNoAntialias(TIEBitmap* bitmap, TColor background, TObject* sender,
                             const TIEProgressEvent& onProgress, double angle);
// Target receives the source rotated (same format, ie8p palette copied), the
// uncovered area in the background (1-bit targets 0; gray formats take the
// colour's gray, ie8p its nearest palette entry).
void RotateBitmapNearest(TIEBitmap* source, TIEBitmap* target, TColor background, TObject* sender,
                         const TIEProgressEvent& onProgress, double angle);
// Nearest rotation of an ie1g image with a background bit.
void RotateBitmap1Bit(TIEBitmap* bitmap, bool background, double angle, TObject* sender = nullptr,
                      const TIEProgressEvent& onProgress = {});
// The same for an ie8g or ie8p plane with a background byte (palette kept);
// other formats: nothing.
void RotateBitmap8Nearest(TIEBitmap* bitmap, uint8_t background, double angle);
