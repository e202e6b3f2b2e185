// Fixtures shared by the PostScript and PDF page-writer tests: a bilevel
// "text" page, photo-like pages in every format the writers meet, pixel
// checksums, and helpers to run the oracle tools on what was written.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "tests/common/ppm.h"
#include "tests/common/testutil.h"

namespace pagefix {

// Black "lines of text" on white: short bars of varying length, a frame and a
// diagonal, so both runs and two-dimensional codes get exercised.
inline std::unique_ptr<TIEBitmap> TextPage(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie1g);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      bool black = x < 2 || y < 2 || x >= w - 2 || y >= h - 2 || x == y * w / h;
      const int32_t line = y / 14, inLine = y % 14;
      if (inLine >= 3 && inLine < 11 && x > 20 && x < w - 20) {
        const int32_t word = (x + line * 7) / 23;
        black = black || ((word * 31 + line * 17) % 5 != 0 && (x + line * 7) % 23 < 17 && ((x * 3 + y) % 7) < 5);
      }
      if (black)
        row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
      else
        row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  }
  return b;
}

// The photo in another pixel format (a converted copy).
inline std::unique_ptr<TIEBitmap> PhotoAs(int32_t w, int32_t h, TIEPixelFormat format) {
  std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(w, h);
  if (format == ie24RGB) return photo;
  auto b = std::make_unique<TIEBitmap>(w, h, format);
  if (!b->CopyAndConvertFormat(photo.get())) return nullptr;
  return b;
}

// A page of the given format: the text page for ie1g, the photo otherwise.
inline std::unique_ptr<TIEBitmap> Page(int32_t w, int32_t h, TIEPixelFormat format) {
  return format == ie1g ? TextPage(w, h) : PhotoAs(w, h, format);
}

// FNV-1a over the format, the size and every row's pixel bytes.
inline uint64_t Checksum(TIEBitmap& b) {
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](uint8_t v) { hash = (hash ^ v) * 1099511628211ull; };
  mix(static_cast<uint8_t>(b.PixelFormat()));
  for (int32_t v : {b.Width(), b.Height()})
    for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(v >> (8 * i)));
  const int64_t bytes = (static_cast<int64_t>(b.Width()) * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    for (int64_t i = 0; i < bytes; ++i) mix(row[i]);
  }
  return hash;
}

// Pixels that differ between two images of one size (-1 when the sizes differ).
inline int64_t Differences(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  int64_t n = 0;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) {
      const TRGB p = a.GetPixelAsRGB(x, y), q = b.GetPixelAsRGB(x, y);
      n += p.r != q.r || p.g != q.g || p.b != q.b;
    }
  return n;
}

// Peak signal-to-noise ratio over the three channels in dB (1000 when equal,
// 0 when the sizes differ); Negate compares with b's negative.
inline double Psnr(TIEBitmap& a, TIEBitmap& b, bool Negate = false) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 0;
  double sum = 0;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) {
      const TRGB p = a.GetPixelAsRGB(x, y);
      TRGB q = b.GetPixelAsRGB(x, y);
      if (Negate) q = TRGB{uint8_t(255 - q.b), uint8_t(255 - q.g), uint8_t(255 - q.r)};
      for (int d : {p.r - q.r, p.g - q.g, p.b - q.b}) sum += double(d) * d;
    }
  if (sum == 0) return 1000;
  const double mse = sum / (3.0 * a.Width() * a.Height());
  return 10 * std::log10(255.0 * 255.0 / mse);
}

// A rendered or extracted image file as pixels, through ImageMagick (nullptr
// when it cannot be read).
inline std::unique_ptr<TIEBitmap> ReadImageFile(const std::string& file, const std::string& scratch) {
  if (RunTool("/usr/bin/convert " + ShellQuote(file) + " -depth 8 " + ShellQuote("ppm:" + scratch) +
              " >/dev/null 2>&1") != 0)
    return nullptr;
  return ReadPPM(scratch);
}


inline void WriteBytes(const std::string& path, const void* data, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Standard output of a command, standard error dropped, line ends trimmed.
inline std::string Output(const std::string& cmd) { return TrimLineEnds(CaptureOutput(cmd + " 2>/dev/null")); }

}  // namespace pagefix
