// The magic wand: a click on the image becomes a selection of similar colours.
// A pixel matches when each of its red, green and blue values (as
// TIEBitmap::GetPixelAsRGB gives them, in any pixel format) differs from the
// clicked pixel's by at most the tolerance. The region of a click is the
// 4-connected set of matching pixels around it.
//
// Every routine checks the click itself: outside the bitmap nothing changes.
// Masks are written only where they have pixels.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/graphics/canvas.h"

class TIEBitmap;
class TIEMask;

// The outline of the clicked region (with dilate, grown by one pixel inside
// the region's box) as a polygon on pixel corners: a pixel at column c has its
// left edge at c and its right edge at c + 1. The outer boundary is traced from
// its top-left; each corner of the trace adds a repeated vertex. Empty, with
// Count 0, when the click is outside or memory cannot be had.
std::vector<TPoint> MagicWandBorder(TIEBitmap& Bitmap, int32_t x, int32_t y, bool Dilate, int32_t Tolerance,
                                    int32_t& Count);
// Sets the mask pixels of the clicked region to Value; with Dilate also their
// 3 x 3 neighbourhoods inside the image. The mask is not cleared first.
void MagicWandFill(TIEBitmap& Bitmap, int32_t x, int32_t y, uint8_t Value, TIEMask& Mask, int32_t Tolerance,
                   bool Dilate);
// Sets every matching pixel of the image, connected to the click or not.
void MagicWandGlobal(TIEBitmap& Bitmap, int32_t x, int32_t y, uint8_t Value, TIEMask& Mask, int32_t Tolerance);

// Point helpers.
inline TPoint IEPointAdd(TPoint a, TPoint b) { return TPoint{a.X + b.X, a.Y + b.Y}; }
inline TPoint IEPointSub(TPoint a, TPoint b) { return TPoint{a.X - b.X, a.Y - b.Y}; }
