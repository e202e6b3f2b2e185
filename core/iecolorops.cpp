/*
 * Converts colours between RGB and HSL, builds gamma curves as lookup tables, and changes pixel
 * bytes in place, through those tables or by moving channels. The DIB correction checks the header
 * and the buffer length first, then builds one 8-bit table and sends each row through the
 * byte-table pass at the end. The table builders divide by gamma without testing it, so
 * IEGammaUsable has to be asked before them. No state is kept between calls.
 */
#include "core/iebytes.h"
#include "core/iecolorops.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/iebitmap.h"
#include "core/ieprogress.h"

// ---------------------------------------------------------------------------
// HSL

void RGBToHSL(double& hue, double& saturation, double& lightness, TRGB colour) {
  const double r = colour.r / 255.0, g = colour.g / 255.0, b = colour.b / 255.0;
  const double mx = std::max(r, std::max(g, b));
  const double mn = std::min(r, std::min(g, b));
  lightness = (mx + mn) / 2;
  // Grays leave here because d would be 0 below; black and white would also make the saturation
  // divisor 0.
  if (mx == mn) {
    hue = 0;
    saturation = 0;
    return;
  }
  const double d = mx - mn;
  saturation = lightness >= 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  double h;
  // The largest channel picks a third of the colour circle and the other two give the offset in
  // it, in sixths. For (255, 0, 128), h is about -0.502, then -0.084 after the division, and the
  // wrap makes it 0.916.
  if (mx == r) h = (g - b) / d;
  else if (mx == g) h = (b - r) / d + 2;
  else h = (r - g) / d + 4;
  h /= 6;
  if (h < 0) h += 1;
  hue = h;
}

double HueToRGB(double t, double q, double p) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (6 * t < 1) return p + (q - p) * 6 * t;
  if (2 * t < 1) return q;
  if (3 * t < 2) return p + (q - p) * (2.0 / 3.0 - t) * 6;
  return p;
}

namespace {

// A channel level 0..1 as a byte: rounded, clamped, NaN as 0 (no NaN or
// infinity ever reaches the integer conversion).
uint8_t UnitToByte(double v) {
  const double x = v * 255;
  if (!(x > 0)) return 0;
  if (x >= 255) return 255;
  return static_cast<uint8_t>(IERound(x));
}

// Limited to 0..1, NaN as 0.
double Limit01(double v) {
  if (!(v > 0)) return 0;
  if (v > 1) return 1;
  return v;
}

}  // namespace

void HSLToRGB(TRGB& colour, double hue, double saturation, double lightness) {
  if (hue < 0) hue += 1;
  else if (hue > 1) hue -= 1;
  saturation = Limit01(saturation);
  lightness = Limit01(lightness);
  if (saturation == 0) {
    const uint8_t v = UnitToByte(lightness);
    colour = TRGB{v, v, v};
    return;
  }
  // q is the higher level and p the lower, with lightness as their mean. Hue 0, saturation 1 and
  // lightness 0.25 give q = 0.5 and p = 0, so the colour is (128, 0, 0).
  const double q = lightness <= 0.5 ? lightness * (1 + saturation) : lightness + saturation - lightness * saturation;
  const double p = 2 * lightness - q;
  colour.r = UnitToByte(HueToRGB(hue + 1.0 / 3.0, q, p));
  colour.g = UnitToByte(HueToRGB(hue, q, p));
  colour.b = UnitToByte(HueToRGB(hue - 1.0 / 3.0, q, p));
}

// ---------------------------------------------------------------------------
// Gamma

bool IEGammaUsable(double gamma) { return std::isfinite(gamma) && gamma > 0 && std::isfinite(1.0 / gamma); }

// Both ends stay fixed, and a gamma above 1 brightens what lies between: with gamma 2, entry 64
// becomes 128.
void IEGammaTable8(double gamma, uint8_t table[256]) {
  const double e = 1.0 / gamma;
  for (int i = 0; i < 256; ++i) {
    const double v = 255 * IEPower(i / 255.0, e);
    // The limits are tested before the conversion, since casting an out-of-range real to an
    // integer is undefined.
    table[i] = static_cast<uint8_t>(v > 0 ? (v < 255 ? IERound(v) : 255) : 0);
  }
}

std::vector<uint16_t> IEGammaTable16(double gamma) {
  const double e = 1.0 / gamma;
  std::vector<uint16_t> table(65536);
  for (int i = 0; i < 65536; ++i) {
    const double v = 65535 * IEPower(i / 65535.0, e);
    table[static_cast<size_t>(i)] = static_cast<uint16_t>(v > 0 ? (v < 65535 ? IERound(v) : 65535) : 0);
  }
  return table;
}

namespace {


}  // namespace

void GammaCorrectDIB(uint8_t* dib, int64_t length, double gamma) {
  constexpr int64_t kInfoHeaderSize = 40;
  if (!dib || length < kInfoHeaderSize || !IEGammaUsable(gamma)) return;
  const uint32_t headerSize = iebytes::U32(dib);
  const int32_t width = static_cast<int32_t>(iebytes::U32(dib + 4));
  const int32_t rawHeight = static_cast<int32_t>(iebytes::U32(dib + 8));
  const uint16_t bitCount = iebytes::U16(dib + 14);
  const uint32_t compression = iebytes::U32(dib + 16);
  const uint32_t colorsUsed = iebytes::U32(dib + 32);
  if (compression != 0 || bitCount != 24) return;
  if (headerSize < kInfoHeaderSize || headerSize > static_cast<uint64_t>(length)) return;
  if (width < 1 || rawHeight == 0 || rawHeight == INT32_MIN) return;
  // A negative height marks rows stored top-down. Only their number matters here, because every
  // row gets the same table.
  const int64_t rows = rawHeight < 0 ? -static_cast<int64_t>(rawHeight) : rawHeight;
  // A 24-bit DIB may carry an optional colour table of the entries it names;
  // the rows follow it.
  const int64_t offset = int64_t{headerSize} + int64_t{colorsUsed} * 4;
  if (offset > length) return;
  // Rows are padded to a multiple of 4 bytes: width 5 uses 15 bytes and occupies 16.
  const int64_t rowLen = ((int64_t{width} * 24 + 31) / 32) * 4;
  // Dividing the remaining length avoids the product rows * rowLen, which can overflow 64 bits
  // with extreme header values.
  if ((length - offset) / rowLen < rows) return;
  uint8_t table[256];
  IEGammaTable8(gamma, table);
  uint8_t* p = dib + offset;
  // Only pixel bytes are corrected; the row padding keeps its contents.
  const int64_t used = int64_t{width} * 3;
  for (int64_t y = 0; y < rows; ++y, p += rowLen) IEApplyByteTable(p, used, table);
}

void GammaCorrectDIB(std::vector<uint8_t>& dib, double gamma) {
  GammaCorrectDIB(dib.data(), static_cast<int64_t>(dib.size()), gamma);
}

// ---------------------------------------------------------------------------
// Channels

void ReorderChannels(TIEBitmap* bitmap, const std::string& order, TIOProgressRecord* progress) {
  if (!bitmap || order.size() < 3) return;
  // Each src value indexes the array s built per pixel below: blue, green, red, then a constant
  // zero. All letters are checked before the bitmap is touched.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    switch (order[static_cast<size_t>(i)]) {
      case 'B': case 'b': src[i] = 0; break;
      case 'G': case 'g': src[i] = 1; break;
      case 'R': case 'r': src[i] = 2; break;
      case '0': src[i] = 3; break;
      default: return;
    }
  }
  const TIEPixelFormat f = bitmap->PixelFormat();
  if (f != ie24RGB && f != ieRGB48) return;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  TIEAccessModeScope mode(bitmap, iemReadWrite);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = bitmap->GetScanline(y);
    if (row && f == ie24RGB) {
      for (int32_t x = 0; x < w; ++x, row += 3) {
        // The pixel is copied first because a channel may be overwritten before it is read, or
        // serve several targets. "RGB" gives src 2, 1, 0, so red and blue trade places.
        const uint8_t s[4] = {row[0], row[1], row[2], 0};
        row[0] = s[src[0]];
        row[1] = s[src[1]];
        row[2] = s[src[2]];
      }
    } else if (row) {
      // Words red, green, blue: the letters name the same channels as for 24 bits.
      auto* px = reinterpret_cast<uint16_t*>(row);
      for (int32_t x = 0; x < w; ++x, px += 3) {
        const uint16_t s[4] = {px[2], px[1], px[0], 0};
        px[2] = s[src[0]];
        px[1] = s[src[1]];
        px[0] = s[src[2]];
      }
    }
    if (progress && progress->OnProgress) progress->Report(static_cast<int>(static_cast<double>(y) / h * 100));
  }
}

// ---------------------------------------------------------------------------
// Table passes

void IEApplyByteTable(uint8_t* data, int64_t count, const uint8_t table[256]) {
  int64_t i = 0;
  // Eight lookups per step, loaded before they are stored, so that the loads
  // overlap instead of waiting on each other's stores.
  for (; i + 8 <= count; i += 8) {
    const uint8_t a0 = table[data[i]], a1 = table[data[i + 1]], a2 = table[data[i + 2]], a3 = table[data[i + 3]];
    const uint8_t a4 = table[data[i + 4]], a5 = table[data[i + 5]], a6 = table[data[i + 6]], a7 = table[data[i + 7]];
    data[i] = a0;
    data[i + 1] = a1;
    data[i + 2] = a2;
    data[i + 3] = a3;
    data[i + 4] = a4;
    data[i + 5] = a5;
    data[i + 6] = a6;
    data[i + 7] = a7;
  }
  // Handles the last 0 to 7 bytes.
  for (; i < count; ++i) data[i] = table[data[i]];
}

void IEApplyPixelTables(uint8_t* data, int64_t count, const uint8_t t0[256], const uint8_t t1[256],
                        const uint8_t t2[256]) {
  int64_t i = 0;
  // i counts pixels while data itself moves on, so the loop below resumes at the right pixel when
  // count is odd.
  for (; i + 2 <= count; i += 2, data += 6) {
    const uint8_t a0 = t0[data[0]], a1 = t1[data[1]], a2 = t2[data[2]];
    const uint8_t b0 = t0[data[3]], b1 = t1[data[4]], b2 = t2[data[5]];
    data[0] = a0;
    data[1] = a1;
    data[2] = a2;
    data[3] = b0;
    data[4] = b1;
    data[5] = b2;
  }
  for (; i < count; ++i, data += 3) {
    data[0] = t0[data[0]];
    data[1] = t1[data[1]];
    data[2] = t2[data[2]];
  }
}
