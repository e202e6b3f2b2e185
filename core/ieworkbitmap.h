// TIEWorkBitmap: a bare block of bottom-up pixel rows (no palette, no alpha,
// no file storage) that the resampling engine uses as its intermediate image.
// Rows are 32-bit aligned; row y starts at Bits + RowLen * (Height - y - 1).
#pragma once
#include <cstdint>

class TIEWorkBitmap {
public:
  TIEWorkBitmap() = default;
  // Allocates when width and height are positive (check Bits afterwards).
  TIEWorkBitmap(int32_t width, int32_t height, int32_t bitCount);
  ~TIEWorkBitmap();
  TIEWorkBitmap(const TIEWorkBitmap&) = delete;
  TIEWorkBitmap& operator=(const TIEWorkBitmap&) = delete;

  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitCount = 0;
  int64_t RowLen = 0;
  // Zero-filled block from IEAllocMemBlock, owned; nullptr when none could be had.
  uint8_t* Bits = nullptr;

  // Keeps the block when all three equal the current ones; otherwise frees it
  // and allocates width x height at bitCount bits per pixel. False (and the
  // object empty) when a size is not positive or the memory cannot be had.
  bool Allocate(int32_t width, int32_t height, int32_t bitCount);
  // Address of row y (bottom-up storage); nullptr outside 0..Height - 1.
  uint8_t* GetScanline(int32_t y) const {
    if (!Bits || y < 0 || y >= Height) return nullptr;
    return Bits + RowLen * static_cast<int64_t>(Height - y - 1);
  }
  // Frees the block and zeroes every field.
  void FreeBits();
};
