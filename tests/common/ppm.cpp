/*
 * Moves pixels between bitmaps and binary PPM files, and makes a repeatable picture by arithmetic
 * alone. Reader and writer go row by row through one line buffer, reordering the samples between
 * file and bitmap. Failures come back as nullptr or false, with no message.
 */
#include "tests/common/ppm.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/iebitmap.h"

std::unique_ptr<TIEBitmap> ReadPPM(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  // Header fields, skipping comments.
  auto field = [&in]() {
    std::string t;
    while (in >> t && t[0] == '#') std::getline(in, t);
    return t;
  };
  const std::string magic = field();
  const int w = std::atoi(field().c_str()), h = std::atoi(field().c_str()), maxval = std::atoi(field().c_str());
  // Exactly one white-space byte ends the header; skipping more would eat leading samples that
  // happen to equal a space or newline.
  in.get();
  if (!in || magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return nullptr;
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  std::vector<uint8_t> line(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    in.read(reinterpret_cast<char*>(line.data()), static_cast<std::streamsize>(line.size()));
    if (!in) return nullptr;
    TRGB* row = b->GetRGBRow(y);
    // TRGB is initialised blue first: file bytes 10, 20, 30 become TRGB{30, 20, 10}.
    for (int x = 0; x < w; ++x) row[x] = TRGB{line[x * 3 + 2], line[x * 3 + 1], line[x * 3]};
  }
  return b;
}

bool WritePPM(TIEBitmap& b, const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << b.Width() << " " << b.Height() << "\n255\n";
  std::vector<uint8_t> line(static_cast<size_t>(b.Width()) * 3);
  for (int32_t y = 0; y < b.Height(); ++y) {
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelAsRGB(x, y);
      line[x * 3] = c.r;
      line[x * 3 + 1] = c.g;
      line[x * 3 + 2] = c.b;
    }
    out.write(reinterpret_cast<const char*>(line.data()), static_cast<std::streamsize>(line.size()));
  }
  // Flushing here brings out errors of buffered writes, which the destructor would swallow.
  return static_cast<bool>(out.flush());
}

std::unique_ptr<TIEBitmap> SyntheticPhoto(int32_t width, int32_t height) {
  auto b = std::make_unique<TIEBitmap>(width, height, ie24RGB);
  uint32_t s = 1;
  for (int32_t y = 0; y < height; ++y) {
    TRGB* row = b->GetRGBRow(y);
    for (int32_t x = 0; x < width; ++x) {
      // The fixed seed and unsigned wrap-around repeat the same noise, n from 0 to 7. At x 1600, y
      // 1200 each channel is 100 + n; from x + y = 6972 blue can pass 255 and wrap.
      s = s * 134775813u + 1u;
      const int n = static_cast<int>((s >> 24) & 7);
      row[x] = TRGB{static_cast<uint8_t>((x + y) / 28 + n), static_cast<uint8_t>(y / 12 + n),
                    static_cast<uint8_t>(x / 16 + n)};
    }
  }
  return b;
}
