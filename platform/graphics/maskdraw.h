// Drawing helpers of the selection mask's overlays: many one-pixel dots in two
// colours in one pass, and an XOR block transfer of a 1-bit bitmap.
#pragma once
#include <vector>

#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"

class TBitmap;

// Draws one pixel in colorA at each point of a, then one in colorB at each
// point of b (solid, copy mode). Through the painter the canvas holds when it
// has one (two calls); else straight into the canvas's bitmap.
void IEDrawDots(TCanvas& canvas, const std::vector<TPoint>& a, TColor colorA, const std::vector<TPoint>& b,
                TColor colorB);

// Inverts the canvas's pixels under the white (1) pixels of a pf1bit bitmap
// placed with its top left at (x, y); black pixels leave the canvas alone, so
// doing it twice restores the canvas. Drawn through the canvas (its
// transform and clip apply) with the XOR raster operation; a painter whose
// device has no raster operations (a printer) is left unchanged.
void IEXorMono(TCanvas& canvas, int x, int y, const TBitmap& mono);
