// Shared by the TIFF reader tests: whole-file reads, our pixels as RGBA, and
// ImageMagick's pixels of the same page.
#pragma once
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/iebitmap.h"
#include "core/iecmyk.h"
#include "tests/common/testutil.h"

namespace tifftest {

// The bitmap as 8-bit RGBA (no alpha plane: 255).
inline std::string Rgba(TIEBitmap& b) {
  std::string out;
  out.reserve(size_t(b.Width()) * b.Height() * 4);
  TIEBitmap* a = b.HasAlphaChannel() ? b.GetAlphaChannel() : nullptr;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    const uint8_t* arow = a ? a->GetScanline(y) : nullptr;
    for (int x = 0; x < b.Width(); ++x) {
      uint8_t r = 0, g = 0, bl = 0;
      switch (b.PixelFormat()) {
        case ie1g: r = g = bl = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; break;
        case ie8g: r = g = bl = row[x]; break;
        case ie16g: r = g = bl = uint8_t(reinterpret_cast<const uint16_t*>(row)[x] >> 8); break;
        case ie8p: {
          const TRGB c = b.GetPaletteColor(row[x]);
          r = c.r, g = c.g, bl = c.b;
          break;
        }
        case ieRGB48: {
          const uint16_t* w = reinterpret_cast<const uint16_t*>(row) + x * 3;
          r = uint8_t(w[0] >> 8), g = uint8_t(w[1] >> 8), bl = uint8_t(w[2] >> 8);
          break;
        }
        case ieCMYK: {
          TRGB c;
          CMYKToRGB(reinterpret_cast<const TCMYK*>(row)[x], c);
          r = c.r, g = c.g, bl = c.b;
          break;
        }
        default: r = row[x * 3 + 2], g = row[x * 3 + 1], bl = row[x * 3]; break;
      }
      out += char(r);
      out += char(g);
      out += char(bl);
      out += arow ? char(arow[x]) : char(255);
    }
  }
  return out;
}

// ImageMagick's RGBA of page `page` ("" when it cannot read it).
inline std::string MagickRgba(const std::string& file, int page, const std::string& extra = "") {
  TempDir tmp;
  const std::string out = tmp.File("out.rgba");
  if (RunTool("/usr/bin/convert " + ShellQuote(file + "[" + std::to_string(page) + "]") + " " + extra +
              " -depth 8 rgba:" + ShellQuote(out) + " 2>/dev/null") != 0)
    return "";
  return ReadFileBytes(out);
}

// ImageMagick's RGBA (or, for CMYK, ink) bytes of the first page.
inline std::string MagickRgbaOrCmyk(const std::string& file, bool cmyk) {
  TempDir tmp;
  const std::string out = tmp.File("out.raw");
  if (RunTool("/usr/bin/convert " + ShellQuote(file + "[0]") + " -depth 8 " + (cmyk ? "cmyk:" : "rgba:") +
              ShellQuote(out) + " 2>/dev/null") != 0)
    return "";
  return ReadFileBytes(out);
}

// The largest difference of two equally long byte strings, and the count of
// bytes further apart than tol; -1 when the lengths differ.
inline int MaxDiff(const std::string& a, const std::string& b, int tol = 0, int64_t* over = nullptr) {
  if (a.size() != b.size()) return -1;
  int m = 0;
  int64_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    if (d > m) m = d;
    if (d > tol) ++n;
  }
  if (over) *over = n;
  return m;
}

}  // namespace tifftest
