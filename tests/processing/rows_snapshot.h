// An image as one text for comparisons: size, pixel format, the pixel bytes of
// every row (padding left out) and, for ie8p, the palette.
#pragma once

#include <cstdint>
#include <string>

#include "core/iebitmap.h"

inline std::string RowsSnapshot(TIEBitmap* b) {
  std::string s = std::to_string(b->Width()) + "x" + std::to_string(b->Height()) + "f" +
                  std::to_string(b->PixelFormat()) + ":";
  const int64_t bytes = (static_cast<int64_t>(b->Width()) * b->BitCount() + 7) / 8;
  for (int32_t y = 0; y < b->Height(); ++y) s.append(reinterpret_cast<const char*>(b->GetScanline(y)), bytes);
  if (b->PixelFormat() == ie8p) s.append(reinterpret_cast<const char*>(b->GetPalette()), 768);
  return s;
}
