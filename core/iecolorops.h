// Colour helpers shared by the renderers, the print path, the format readers
// and the processing component's colour operations: the HSL conversions of
// the layer blend modes, gamma tables and the gamma correction of a packed
// 24-bit DIB, channel reordering of true-colour bitmaps, and the byte-table
// pass every table-driven colour operation runs over its rows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/ieutils.h"

class TIEBitmap;
struct TIOProgressRecord;

// ---- HSL (hue, saturation, lightness as reals 0..1) ----

// The three components of a colour; hue is 0 for grays.
void RGBToHSL(double& hue, double& saturation, double& lightness, TRGB colour);
// The colour of (hue, saturation, lightness): hue is wrapped once into 0..1,
// saturation and lightness are limited to 0..1; each channel is rounded
// (ties to even) and clamped, and a NaN channel gives 0.
void HSLToRGB(TRGB& colour, double hue, double saturation, double lightness);
// One channel of HSLToRGB: t is the channel's hue, q and p the two levels.
double HueToRGB(double t, double q, double p);

// ---- Gamma ----

// True when gamma can build a table: a finite number above 0 whose
// reciprocal is finite too.
bool IEGammaUsable(double gamma);
// T[i] = ClampByte(round(255 * (i / 255) ^ (1 / gamma))), i = 0..255. The
// gamma must be usable.
void IEGammaTable8(double gamma, uint8_t table[256]);
// The 16-bit table of 65536 words: round(65535 * (i / 65535) ^ (1 / gamma))
// limited to 0..65535. The gamma must be usable.
std::vector<uint16_t> IEGammaTable16(double gamma);

// Gamma-corrects an uncompressed 24-bit packed DIB (BITMAPINFOHEADER, an
// optional colour table of the colours-used entries, then the rows) in place.
// Anything else is left as it is: another bit count or a compression, a
// header or rows that do not fit in length bytes, an unusable gamma.
void GammaCorrectDIB(uint8_t* dib, int64_t length, double gamma);
void GammaCorrectDIB(std::vector<uint8_t>& dib, double gamma);

// ---- Channels ----

// Rearranges the channels of an ie24RGB or ieRGB48 bitmap. order holds three
// letters from "B", "G", "R" and "0" (any case), naming the source of the
// blue, green and red channel in turn ("0": zero): "BGR" keeps each pixel,
// "RGB" exchanges red and blue. A shorter order, another letter or another
// pixel format leaves the bitmap as it is. progress (may be null) gets
// trunc(r / height * 100) after each row r.
void ReorderChannels(TIEBitmap* bitmap, const std::string& order, TIOProgressRecord* progress = nullptr);

// ---- Table passes ----

// Each of count bytes at data goes through table.
void IEApplyByteTable(uint8_t* data, int64_t count, const uint8_t table[256]);
// Each of count 3-byte pixels at data: byte 0 through t0, byte 1 through t1,
// byte 2 through t2.
void IEApplyPixelTables(uint8_t* data, int64_t count, const uint8_t t0[256], const uint8_t t1[256],
                        const uint8_t t2[256]);
