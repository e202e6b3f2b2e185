/*
 * Converts pixels between sRGB bytes and packed Lab bytes, reads real numbers from text, and
 * paints frames and hint boxes on a canvas. The single-pixel and row conversions share one pair of
 * inline kernels, so both routes give the same bytes. The forward kernel takes its linear values
 * from a table built on first use, while the way back computes its powers for each pixel. The hint
 * box calls the frame routine for its border, and both leave the canvas with the pen, font or
 * brush they set.
 */
#include "core/iehelpers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace {

// sRGB decoding of each byte value, computed once with the same formula the
// conversion states (so the table gives bit-identical results).
struct LinearTable {
  // The index is the byte itself, so a uint8_t subscript can't leave the table.
  std::array<double, 256> v;
  LinearTable() {
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      // The curve has a straight piece near black. Byte 10 is 0.0392 and is divided by 12.92,
      // giving about 0.00304; byte 11 is 0.0431 and takes the power.
      v[static_cast<size_t>(i)] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
  }
};

const LinearTable& Linear() {
  static const LinearTable table;  // built on first use, thread-safe
  return table;
}

// The straight piece replaces the cube root near zero, where the root would be infinitely steep.
// At t = 0 it gives 16/116, so black has equal fx, fy and fz and its a and b come out as 0.
inline double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

inline void RGBToLab(uint8_t* out, uint8_t red, uint8_t green, uint8_t blue, const LinearTable& lin) {
  const double r = lin.v[red], g = lin.v[green], b = lin.v[blue];
  // X and Z are divided by the white point so that white comes close to 1 on all three axes. Y
  // needs no division because its weights already add up to 1.
  const double X = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
  const double Y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
  const double Z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  const double fx = LabF(X), fy = LabF(Y), fz = LabF(Z);
  // Dark colours use a straight line for L: Y = 0.005 gives 4.5165, which is stored as 11.
  const double L = Y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * Y;
  // Trunc, then the low 8 bits (a and b as two's-complement bytes).
  out[0] = static_cast<uint8_t>(static_cast<int32_t>(L * 2.5));
  // The step through int32_t matters, because converting a negative double straight to uint8_t is
  // undefined. A value of -30.7 becomes -30 and then byte 226.
  out[1] = static_cast<uint8_t>(static_cast<int32_t>((fx - fy) * 500.0));
  out[2] = static_cast<uint8_t>(static_cast<int32_t>((fy - fz) * 200.0));
}

inline double LabInvF(double t) {
  const double t3 = t * t * t;
  return t3 > 0.008856 ? t3 : (t - 0.13793103448) / 7.787;
}

// Colours outside sRGB arrive here below 0 or above 1. Negative ones fall into the linear branch,
// so pow never gets a negative base, and the clamp comes after scaling to 255.
inline uint8_t ToByte(double c) {
  c = c > 0.0031308 ? 1.055 * std::pow(c, 0.41666666667) - 0.055 : 12.92 * c;
  return static_cast<uint8_t>(ClampByte(IERound32(c * 255.0)));
}

inline void LabToRGB(TRGB& out, uint8_t Lb, int8_t a, int8_t b) {
  // The factor is 100 / 255, not the inverse of the 2.5 used for storing: byte 250 reads back as
  // about 98.04.
  const double L = Lb * 0.39215686275;
  const double fy = (L + 16.0) / 116.0;
  const double fx = a / 500.0 + fy;
  const double fz = fy - b / 200.0;
  const double Y = LabInvF(fy);
  const double X = 0.95047 * LabInvF(fx);
  const double Z = 1.08883 * LabInvF(fz);
  out.r = ToByte(3.2406 * X - 1.5372 * Y - 0.4986 * Z);
  out.g = ToByte(-0.9689 * X + 1.8758 * Y + 0.0415 * Z);
  out.b = ToByte(0.0557 * X - 0.204 * Y + 1.057 * Z);
}

// The whole text as a finite real, without any locale.
bool ParseReal(std::string_view s, double& out) {
  // from_chars takes no leading "+", so it is removed here. A second sign must be refused by hand,
  // or "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return false;
  }
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  double v = 0;
  const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // Text left over after the number, as in "12px", fails the whole parse.
  if (end != last) return false;
  // from_chars reports the same error for both ends of the range, so a wider type tells them
  // apart. With an 80-bit long double, 1e-400 is read, is below 1 and becomes 0, while 1e400 is
  // read but refused.
  if (ec == std::errc::result_out_of_range) {
    // Too large fails; too small for a double is a tiny number that rounds to 0.
    long double wide = 0;
    const auto [wend, wec] = std::from_chars(first, last, wide, std::chars_format::general);
    if (wec != std::errc() || wend != last || !(std::fabs(wide) < 1.0L)) return false;
    out = static_cast<double>(wide);
    return true;
  }
  // from_chars also accepts "inf" and "nan", which the isfinite test turns away.
  if (ec != std::errc() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

void IERGBToCIELab(uint8_t* out, uint32_t rgb) {
  RGBToLab(out, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb),
           Linear());
}

void IECIELabToRGB(TRGB& out, uint32_t lab) {
  LabToRGB(out, static_cast<uint8_t>(lab), static_cast<int8_t>(static_cast<uint8_t>(lab >> 8)),
           static_cast<int8_t>(static_cast<uint8_t>(lab >> 16)));
}

void IERGBRowToCIELab(uint8_t* dst, const TRGB* src, int64_t n) {
  // Fetched once for the row, so the loop doesn't go through the static's initialisation check for
  // each pixel.
  const LinearTable& lin = Linear();
  for (int64_t i = 0; i < n; ++i, dst += 3) RGBToLab(dst, src[i].r, src[i].g, src[i].b, lin);
}

void IECIELabRowToRGB(TRGB* dst, const uint8_t* src, int64_t n) {
  for (int64_t i = 0; i < n; ++i, src += 3)
    LabToRGB(dst[i], src[0], static_cast<int8_t>(src[1]), static_cast<int8_t>(src[2]));
}

int32_t IEGetWinVersion() { return 9; }

double IEStrToFloatDef(std::string_view text, double def) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  double v = 0;
  // The text is tried unchanged first. "1,5" fails here and succeeds as "1.5", while "1,234.5"
  // becomes "1.234.5", fails again and gives def.
  if (ParseReal(text, v)) return v;
  std::string swapped(text);
  const size_t comma = swapped.find(',');
  if (comma != std::string::npos) {
    swapped[comma] = '.';
  } else {
    const size_t point = swapped.find('.');
    if (point != std::string::npos) swapped[point] = ',';
  }
  if (ParseReal(swapped, v)) return v;
  return def;
}

void IEDraw3DFrame(TCanvas& canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2, TColor topLeftColor,
                   TColor bottomRightColor) {
  canvas.Pen.Mode = pmCopy;
  canvas.Pen.Style = psSolid;
  canvas.Pen.Width = 1;
  canvas.Pen.Color = topLeftColor;
  canvas.MoveTo(x1, y2);
  canvas.LineTo(x1, y1);
  canvas.LineTo(x2, y1);
  canvas.Pen.Color = bottomRightColor;
  // Starting again from (x1, y2) repaints that corner, so it ends in bottomRightColor.
  canvas.MoveTo(x1, y2);
  canvas.LineTo(x2, y2);
  canvas.LineTo(x2, y1);
}

void IEDrawMeasureHint(TCanvas& canvas, int32_t& x, int32_t& y, const std::string& text, const TFont& font,
                       const TBrush& brush, TBitmap& savedBitmap, int32_t rightLimit, int32_t bottomLimit,
                       TColor topLeftColor, TColor bottomRightColor) {
  // The font has to be set before the text is measured, since the box size depends on it.
  canvas.Font = font;
  canvas.Brush = brush;
  const int32_t w = canvas.TextWidth(text) + 12;
  const int32_t h = canvas.TextHeight(text) + 12;
  // With a text 60 wide, w is 72; a rightLimit of 100 then moves x = 50 to 27. Taking the minimum
  // last is what lets the upper bound win, even when it is negative.
  x = IntMin(IntMax(x, 0), rightLimit - w - 1);
  y = IntMin(IntMax(y, 0), bottomLimit - h - 1);
  // Keep what the box covers, so that the caller can erase the hint.
  savedBitmap.SetPixelFormat(pf24bit);
  savedBitmap.SetSize(w, h);
  TCanvas& saved = savedBitmap.Canvas();
  saved.CopyMode = cmSrcCopy;
  // The copy must come before the fill and the frame, or the saved area would already contain the
  // hint.
  saved.CopyRect(Rect(0, 0, w, h), canvas, Rect(x, y, x + w, y + h));
  canvas.FillRect(Rect(x + 6, y + 6, x + w, y + h));
  IEDraw3DFrame(canvas, x + 6, y + 6, x + w - 1, y + h - 1, topLeftColor, bottomRightColor);
  // The offset 9 is the 6 pixels before the frame plus 3 of padding; the 12 added to the text size
  // leaves another 3 on the far side.
  canvas.TextOut(x + 9, y + 9, text);
}
