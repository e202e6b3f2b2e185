// Fixtures shared by the geometry tests (rotation, flip, crop): images of any
// pixel format with seeded content, their pixels as comparable text, and raw
// exchange with ImageMagick.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieturn.h"
#include "tests/common/testutil.h"

namespace geomtest {

inline const TIEPixelFormat kAllFormats[] = {ie1g,  ie8p,   ie8g,    ie16g,    ie24RGB,
                                             ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB};

// Bytes per pixel, 0 for 1-bit.
inline int Bpp(TIEBitmap* b) { return b->PixelFormat() == ie1g ? 0 : b->BitCount() / 8; }

// A w x h image with seeded random pixels (1-bit padding bits clear; an ie8p
// palette of random colours; ie32f values in 0..1).
inline std::unique_ptr<TIEBitmap> RandomImage(int32_t w, int32_t h, TIEPixelFormat f, uint32_t seed,
                                              int64_t fileThreshold = -1) {
  auto b = std::make_unique<TIEBitmap>();
  if (fileThreshold >= 0) b->FileThreshold = fileThreshold;
  b->Allocate(w, h, f);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    if (f == ie1g) {
      for (int32_t x = 0; x < w; ++x) SetBit(row, x, (rng() & 1) != 0);
    } else if (f == ie32f) {
      for (int32_t x = 0; x < w; ++x) {
        const float v = static_cast<float>(rng() % 1000) / 999.0f;
        std::memcpy(row + 4 * x, &v, 4);
      }
    } else {
      const int64_t n = int64_t{w} * Bpp(b.get());
      for (int64_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(rng());
    }
  }
  if (f == ie8p)
    for (int i = 0; i < 256; ++i) b->SetPaletteColor(i, rng() & 0xFFFFFF);
  return b;
}

// Pixel (x, y) as a number (the bit, or the pixel's bytes).
inline uint64_t Pixel(TIEBitmap* b, int32_t x, int32_t y) {
  const uint8_t* row = b->GetScanline(y);
  const int n = Bpp(b);
  if (n == 0) return GetBit(row, x) ? 1 : 0;
  uint64_t v = 0;
  std::memcpy(&v, row + int64_t{x} * n, static_cast<size_t>(n));
  return v;
}

// Size, format, pixels (padding excluded) and palette as one text.
inline std::string Snapshot(TIEBitmap* b) {
  std::string s = std::to_string(b->Width()) + "x" + std::to_string(b->Height()) + "f" +
                  std::to_string(b->PixelFormat()) + ":";
  for (int32_t y = 0; y < b->Height(); ++y)
    for (int32_t x = 0; x < b->Width(); ++x) {
      const uint64_t v = Pixel(b, x, y);
      s.append(reinterpret_cast<const char*>(&v), 8);
    }
  if (b->PixelFormat() == ie8p) s.append(reinterpret_cast<const char*>(b->GetPalette()), 768);
  return s;
}

// Expected image: w x h in b's format with pixel (x, y) = b's pixel map(x, y).
template <typename Map>
std::string Expected(TIEBitmap* b, int32_t w, int32_t h, Map map) {
  std::string s = std::to_string(w) + "x" + std::to_string(h) + "f" + std::to_string(b->PixelFormat()) + ":";
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      int32_t sx, sy;
      map(x, y, sx, sy);
      const uint64_t v = Pixel(b, sx, sy);
      s.append(reinterpret_cast<const char*>(&v), 8);
    }
  if (b->PixelFormat() == ie8p) s.append(reinterpret_cast<const char*>(b->GetPalette()), 768);
  return s;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  return ReadFileData(path);
}

// The pixels as ImageMagick's raw streams: "gray" 8 or 16 bits (LSB first),
// "rgb" 8 bits (R, G, B), or a P4 PBM for 1-bit. Alpha plane as "gray".
inline std::vector<uint8_t> ToRaw(TIEBitmap* b) {
  std::vector<uint8_t> out;
  const int32_t w = b->Width(), h = b->Height();
  if (b->PixelFormat() == ie1g) {
    const std::string head = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    out.assign(head.begin(), head.end());
  }
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = b->GetScanline(y);
    switch (b->PixelFormat()) {
      case ie1g: out.insert(out.end(), row, row + (w + 7) / 8); break;
      case ie8g: out.insert(out.end(), row, row + w); break;
      case ie16g: out.insert(out.end(), row, row + 2 * int64_t{w}); break;
      case ie24RGB:
        for (int32_t x = 0; x < w; ++x) {
          out.push_back(row[3 * x + 2]);
          out.push_back(row[3 * x + 1]);
          out.push_back(row[3 * x]);
        }
        break;
      default: break;
    }
  }
  return out;
}

// A bitmap of format f from raw bytes in ToRaw's layout (w x h known).
inline std::unique_ptr<TIEBitmap> FromRaw(const std::vector<uint8_t>& raw, int32_t w, int32_t h, TIEPixelFormat f) {
  auto b = std::make_unique<TIEBitmap>(w, h, f);
  size_t pos = 0;
  if (f == ie1g) {
    // Skip the three header fields of a P4 file.
    int fields = 0;
    while (pos < raw.size() && fields < 3) {
      while (pos < raw.size() && std::isspace(raw[pos])) ++pos;
      while (pos < raw.size() && !std::isspace(raw[pos])) ++pos;
      ++fields;
    }
    ++pos;
  }
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    int64_t n = f == ie1g ? (w + 7) / 8 : int64_t{w} * (f == ie16g ? 2 : f == ie24RGB ? 3 : 1);
    if (pos + static_cast<size_t>(n) > raw.size()) return nullptr;
    if (f == ie24RGB) {
      for (int32_t x = 0; x < w; ++x) {
        row[3 * x + 2] = raw[pos++];
        row[3 * x + 1] = raw[pos++];
        row[3 * x] = raw[pos++];
      }
    } else {
      std::memcpy(row, raw.data() + pos, static_cast<size_t>(n));
      pos += static_cast<size_t>(n);
    }
    if (f == ie1g && (w & 7))
      for (int32_t x = w; x < (w + 7) / 8 * 8; ++x) SetBit(row, x, false);
  }
  return b;
}

// The ImageMagick stream prefix and depth options for a format.
inline std::string MagickSpec(TIEPixelFormat f, int32_t w, int32_t h, const std::string& file) {
  const std::string size = "-size " + std::to_string(w) + "x" + std::to_string(h) + " ";
  switch (f) {
    case ie1g: return "pbm:" + file;
    case ie8g: return size + "-depth 8 gray:" + file;
    case ie16g: return size + "-depth 16 -endian LSB gray:" + file;
    case ie24RGB: return size + "-depth 8 rgb:" + file;
    default: return file;
  }
}

inline std::string MagickOut(TIEPixelFormat f, const std::string& file) {
  switch (f) {
    case ie1g: return "pbm:" + file;
    case ie8g: return "-depth 8 gray:" + file;
    case ie16g: return "-depth 16 -endian LSB gray:" + file;
    case ie24RGB: return "-depth 8 rgb:" + file;
    default: return file;
  }
}

}  // namespace geomtest
