// Numeric, bit and colour helpers shared by the whole imaging family: rounding
// and clamping, colour packing between TColor, packed RGB and TRGB, 1-bit row
// addressing, the row-length rule of every pixel buffer, byte-order swaps,
// powers and real-to-fraction conversion. No state, no allocation, no errors.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/color.h"

// Pixel formats of TIEBitmap (one byte; the value indexes the format tables).
enum TIEPixelFormat : uint8_t {
  ieNull = 0,
  ie1g = 1,      // 1 bit, MSB first; 1 = white
  ie8p = 2,      // palette index
  ie8g = 3,      // gray 0..255
  ie16g = 4,     // unsigned 16-bit gray, machine order
  ie24RGB = 5,   // bytes B, G, R
  ie32f = 6,     // float gray 0.0..1.0
  ieCMYK = 7,    // bytes C, M, Y, K
  ieRGB48 = 8,   // words R, G, B
  ieCIELab = 9,  // bytes L, a, b
  ie32RGB = 10,  // bytes B, G, R, X
};
constexpr int IEPixelFormatCount = 11;

// Bits per pixel and channels per pixel of each TIEPixelFormat.
constexpr int IEPixelFormatBits[IEPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
constexpr int IEPixelFormatChannels[IEPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
// Bits per pixel of a format value (0 for values outside the enumeration).
inline int IEBitsPerPixel(TIEPixelFormat f) { return f < IEPixelFormatCount ? IEPixelFormatBits[f] : 0; }
inline int IEChannelsPerPixel(TIEPixelFormat f) { return f < IEPixelFormatCount ? IEPixelFormatChannels[f] : 0; }
// The format's name as written in code ("ie24RGB"), for messages.
const char* IEPixelFormatName(TIEPixelFormat f);

#pragma pack(push, 1)
// One pixel of ie24RGB rows and one palette entry: blue, green, red in memory.
struct TRGB {
  uint8_t b = 0, g = 0, r = 0;
  bool operator==(const TRGB&) const = default;
};
// One pixel of ieCMYK rows: four bytes in the order given to MakeCMYK.
struct TCMYK {
  uint8_t c = 0, m = 0, y = 0, k = 0;
  bool operator==(const TCMYK&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TCMYK) == 4);

// ---- Arithmetic rules of the whole code base ----

// Nearest integer, ties to even (2.5 -> 2, 3.5 -> 4, -2.5 -> -2), independent of
// the floating-point rounding mode. NaN gives 0; values beyond the 64-bit range
// saturate.
int64_t IERound(double v);
// The same, saturated to the 32-bit signed range.
int32_t IERound32(double v);
// Integer division truncating toward zero (the `div` of the code this system
// follows); division by zero gives 0 and INT_MIN div -1 saturates.
constexpr int64_t IEDiv(int64_t a, int64_t b) {
  if (b == 0) return 0;
  if (b == -1 && a == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return a / b;
}
// Remainder of IEDiv (sign of the dividend); 0 for b == 0.
constexpr int64_t IEMod(int64_t a, int64_t b) {
  if (b == 0 || b == -1) return 0;
  return a % b;
}
// Arithmetic right shift that floors (-1 >> 1 == -1); shifts of 64 or more give
// 0 or -1. Negative counts give the value unchanged.
constexpr int64_t IEShr(int64_t v, int n) {
  if (n <= 0) return v;
  if (n >= 64) return v < 0 ? -1 : 0;
  return v >> n;
}

// ---- Rounding and ranges ----
int32_t Ceil(double v);   // truncation toward zero, plus 1 when the fraction is positive
int32_t Floor(double v);  // truncation toward zero, minus 1 when the fraction is negative
constexpr int32_t IntMin(int32_t a, int32_t b) { return a < b ? a : b; }
constexpr int32_t IntMax(int32_t a, int32_t b) { return a > b ? a : b; }
constexpr double RealMin(double a, double b) { return a < b ? a : b; }
constexpr double RealMax(double a, double b) { return a > b ? a : b; }
// value <= low gives low, else value >= high gives high (low wins when low > high).
constexpr int32_t IntClamp(int32_t value, int32_t low, int32_t high) {
  return value <= low ? low : (value >= high ? high : value);
}
// a * b / c with a 64-bit intermediate, rounded half away from zero, as the
// platform's MulDiv: -1 for c = 0 or a result outside 32 bits.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);
constexpr int32_t ClampByte(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline void SwapInt(int32_t& a, int32_t& b) { const int32_t t = a; a = b; b = t; }
inline void SwapBytes(uint8_t& a, uint8_t& b) { const uint8_t t = a; a = b; b = t; }
inline void OrderCorners(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2) {
  if (x2 < x1) SwapInt(x1, x2);
  if (y2 < y1) SwapInt(y1, y2);
}
constexpr int32_t IEIfThenInt(bool c, int32_t t, int32_t f) { return c ? t : f; }
constexpr double IEIfThenFloat(bool c, double t, double f) { return c ? t : f; }
// (2^bits)^samples (samples <= 0 counts as 1), saturated to the 64-bit range.
int64_t IEColorsFromBits(int32_t bitsPerSample, int32_t samplesPerPixel);

// ---- Colour packing ----
inline void MakeRGB(uint8_t red, uint8_t green, uint8_t blue, TRGB& out) {
  out.b = blue;
  out.g = green;
  out.r = red;
}
constexpr TCMYK MakeCMYK(uint8_t c, uint8_t m, uint8_t y, uint8_t k) { return {c, m, y, k}; }
// Exchanges the low and third bytes, keeps the middle one, clears the top one.
constexpr uint32_t SwapRedBlue(uint32_t v) {
  return ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
}
void ColorToTRGB(TColor c, TRGB& out);
// alpha << 24 | red << 16 | green << 8 | blue, system colours resolved.
uint32_t ColorToARGB(TColor c, uint8_t alpha);
constexpr bool SameRGB(uint32_t a, uint32_t b) { return (a & 0xFFFFFFu) == (b & 0xFFFFFFu); }
// Packed RGB (red << 16 | green << 8 | blue) to gray with the global gray weights.
int32_t PackedRGBToGray(uint32_t rgb);
// The gray level of one TRGB pixel with the global gray weights.
int32_t TRGBToGray(const TRGB& c);
inline uint32_t TRGBToPacked(const TRGB& c) {
  return (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | c.b;
}
inline TColor TRGBToTColor(const TRGB& c) { return RGB(c.r, c.g, c.b); }
void IEYCbCrToRGB(TRGB& out, int32_t Y, int32_t Cb, int32_t Cr);

// ---- Bits and rows ----
// Masks of the 8 pixels of a 1-bit row byte, most significant bit first.
inline constexpr uint8_t iebitmask1[8] = {128, 64, 32, 16, 8, 4, 2, 1};
// Each byte with its bits reversed.
extern const uint8_t IEReverseBitsTable[256];

// Non-zero (the pixel's mask, not 1) when pixel x of a 1-bit row is set.
inline uint8_t IEGetBit(const void* row, int64_t x) {
  return static_cast<const uint8_t*>(row)[x >> 3] & iebitmask1[x & 7];
}
inline void IESetBit(void* row, int64_t x, bool value) {
  uint8_t& b = static_cast<uint8_t*>(row)[x >> 3];
  if (value) b |= iebitmask1[x & 7];
  else b &= static_cast<uint8_t>(~iebitmask1[x & 7]);
}
// Bytes per row for width pixels of bits each, rows padded to `alignment` bits
// (8, 16 or 32; other values are taken as given). 0 for a non-positive width or
// bit count.
int64_t IEBitmapRowLen(int64_t width, int32_t bits, int32_t alignment);
int32_t IEPixelFormatToBitCount(TPixelFormat pf);
TIEPixelFormat IEPixelFormatFromVCL(TPixelFormat pf);
int64_t IEVCLRowLen(int64_t width, TPixelFormat pf);
int32_t IEMaskBitWidth(uint32_t mask);
int32_t IECeilLog2(uint32_t v);
inline void IEReverseBits(uint8_t& b) { b = IEReverseBitsTable[b]; }
void IEReverseBits32(uint32_t& v);

// ---- Byte order ----
constexpr uint16_t IESwapWord(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
void IESwapWordArray(void* data, int64_t count);
constexpr uint32_t IESwapDWord(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
constexpr uint16_t IESwapWordIf(uint16_t v, bool bigEndian) { return bigEndian ? IESwapWord(v) : v; }
constexpr uint32_t IESwapDWordIf(uint32_t v, bool bigEndian) { return bigEndian ? IESwapDWord(v) : v; }

// ---- Powers and fractions ----
double IEIntPower(double base, int32_t exponent);
double IEPower(double base, double exponent);
double IEFastPower(double base, double exponent);
// A fraction numerator/denominator close to value (continued fractions, stopping
// once within precision). Both terms stay within +-2147483647: values beyond
// clamp, and the expansion stops at the last convergent that fits. NaN gives 0/1.
void IEFloatToRational(int32_t& numerator, int32_t& denominator, double value, double precision);
