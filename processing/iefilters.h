// Neighbourhood operations that decorate images: a registry of 3x3
// convolution filters for 8-bit gray planes with nine predefined kernels, the
// soft drop shadow made from a bitmap's alpha plane (whole bitmap and
// rectangle forms) and the rounded-corner cut. The Gaussian blur they use is
// in core/ieblur.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/ieblur.h"
#include "core/ieevents.h"

class TIEBitmap;

// Nine kernel values in row order (top-left .. bottom-right) and a divisor (0 counts as 1).
struct TIEFilter3x3 {
  int32_t Values[9] = {};
  int32_t Divisor = 0;
};

// The registry, index for index: the filters and their names.
std::vector<TIEFilter3x3>& IEFilterList();
std::vector<std::string>& IEFilterNames();
// Appends a copy of the filter and its name; returns its index.
int32_t RegisterFilter(const TIEFilter3x3& filter, const std::string& name);
// "None", "Blur", "Edges", "Emboss", "High Pass 1".."3", "Low Pass 1", "2"
// (start-up; a second call adds nothing), and the shut-down that empties it.
void RegisterPredefinedFilters();
void FreeFilterRegistry();

// Applies the filter to the right-exclusive rectangle of an ie8g image (the
// rectangle clamped to the image; neighbours past the image's edges repeat
// its edge pixels): |sum| div divisor, limited to 0..255. Other formats and
// empty rectangles: nothing.
void Filter3x3Gray(TIEBitmap* bitmap, const TIEFilter3x3& filter, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// A soft shadow of the bitmap's shape (its alpha plane, created opaque when
// missing), blurred by radius, moved by (offsetX, offsetY), in color (packed
// red << 16 | green << 8 | blue) at intensity 0..100. With enlarge the bitmap
// first grows by max(2 max(|dx|, |dy|) + trunc(5 radius), 1) in each
// direction, centred, new pixels and alpha 0. ie24RGB pixels are mixed with
// the shadow, ie1g shadow pixels cleared; other formats keep their pixels and
// take the shadow in their alpha plane only.
void AddSoftShadow(TIEBitmap* bitmap, int32_t offsetX, int32_t offsetY, TObject* sender,
                   const TIEProgressEvent& onProgress, int32_t color, bool enlarge, int32_t intensity, double radius);
// The shadow of the inclusive rectangle's alpha, drawn within a margin g
// around it; returns g. Radius 0 blurs with the 3x3 "Blur" filter.
int32_t AddSoftShadowRect(TIEBitmap* bitmap, int32_t offsetX, int32_t offsetY, int32_t left, int32_t top,
                          int32_t right, int32_t bottom, int32_t color, int32_t intensity, double radius);

// Makes the four corners outside quarter curves of radii rx, ry transparent
// (alpha 0); the plane is created only when a pixel is cut. Nothing when the
// bitmap is empty or a radius is not positive.
void RoundBitmapCorners(TIEBitmap* bitmap, int32_t rx, int32_t ry);
