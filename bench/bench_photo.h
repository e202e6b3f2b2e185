// Large synthetic photos for the benchmarks, held in memory.
#pragma once

#include <cstdint>
#include <memory>

#include "core/iebitmap.h"
#include "tests/common/ppm.h"

// A synthetic photo kept in memory however large it is (the file threshold is
// lifted while it is made).
inline std::unique_ptr<TIEBitmap> MemoryPhoto(int32_t width, int32_t height) {
  IEFileThresholdOverride = int64_t{1} << 50;
  auto photo = SyntheticPhoto(width, height);
  IEFileThresholdOverride = -1;
  return photo;
}
