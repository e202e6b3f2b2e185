// Colour-space, parsing and drawing helpers of the image model: the sRGB <->
// CIELab conversions behind the ieCIELab pixel format, the platform version
// level, a tolerant text-to-real parser, and the canvas helpers that draw
// two-colour frames and the measure hint box of the views. The interaction
// hint, which draws through the antialiased TIECanvas of the views, is in
// views/iedrawhints.h.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/ieutils.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

// sRGB (D65) to the three ieCIELab bytes L, a, b. rgb is packed red << 16 |
// green << 8 | blue. L is stored as Trunc(L * 2.5); a and b as Trunc of the
// value, each keeping its low 8 bits (a and b are two's-complement bytes).
// Black gives 0, 0, 0.
void IERGBToCIELab(uint8_t* out, uint32_t rgb);
// The three ieCIELab bytes, packed L | a << 8 | b << 16 (a and b signed), to a
// pixel. L is read back as the byte * 100 / 255, so a colour stored with
// IERGBToCIELab does not come back exactly (white gives 249, 249, 249): both
// scalings are part of the stored format.
void IECIELabToRGB(TRGB& out, uint32_t lab);
// Bytes of a row: n CIELab pixels (3 bytes each) from n TRGB pixels and back.
void IERGBRowToCIELab(uint8_t* dst, const TRGB* src, int64_t n);
void IECIELabRowToRGB(TRGB* dst, const uint8_t* src, int64_t n);

// The platform version level: 0..8 name old Windows releases; this system
// always answers 9 ("anything else"), so the family counts as NT.
int32_t IEGetWinVersion();

// A real from text that may use "," or "." as its decimal separator, whatever
// the process locale: the whole text (surrounding blanks and a leading "+"
// allowed) must be a finite number; if it is not, the first "," becomes "."
// (without a comma, the first "." becomes ",") and the text is tried once more.
// Anything else, infinities, NaN and overflows give def; a number too small
// for a double gives 0.
double IEStrToFloatDef(std::string_view text, double def);

// A one-pixel frame in copy mode: (x1, y2) -> (x1, y1) -> (x2, y1) in
// topLeftColor, then (x1, y2) -> (x2, y2) -> (x2, y1) in bottomRightColor. Each
// line leaves its end point unpainted, so (x2, y1) keeps its colour.
void IEDraw3DFrame(TCanvas& canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2, TColor topLeftColor,
                   TColor bottomRightColor);

// The measure hint of the views: a framed text box whose top-left (x, y) is
// kept inside [0, rightLimit - width - 1] x [0, bottomLimit - height - 1]
// (written back; the upper bound wins when the box does not fit). The area the
// box covers is first copied into savedBitmap (24-bit, box size), so that
// drawing it back at (x, y) erases the hint. The box is the text's width + 12
// by its height + 12; the filled part starts 6 pixels in.
void IEDrawMeasureHint(TCanvas& canvas, int32_t& x, int32_t& y, const std::string& text, const TFont& font,
                       const TBrush& brush, TBitmap& savedBitmap, int32_t rightLimit, int32_t bottomLimit,
                       TColor topLeftColor, TColor bottomRightColor);
