/*
 * Manages the pixel block: a reallocation releases the old block first and sets the fields only
 * once the new one exists, so a failure leaves the object empty.
 */
#include "core/ieworkbitmap.h"

#include "core/iememory.h"
#include "core/ieutils.h"

TIEWorkBitmap::TIEWorkBitmap(int32_t width, int32_t height, int32_t bitCount) {
  if (width > 0 && height > 0) Allocate(width, height, bitCount);
}

TIEWorkBitmap::~TIEWorkBitmap() { FreeBits(); }

bool TIEWorkBitmap::Allocate(int32_t width, int32_t height, int32_t bitCount) {
  // A kept block still holds its old pixels; only a fresh one is zero-filled.
  if (Bits && width == Width && height == Height && bitCount == BitCount) return true;
  FreeBits();
  if (width <= 0 || height <= 0 || bitCount <= 0) return false;
  // Three pixels at 24 bits take 9 bytes, padded to a 12-byte row.
  const int64_t rowLen = IEBitmapRowLen(width, bitCount, 32);
  void* block = IEAllocMemBlock(rowLen * height);
  if (!block) return false;
  Width = width;
  Height = height;
  BitCount = bitCount;
  RowLen = rowLen;
  Bits = static_cast<uint8_t*>(block);
  return true;
}

void TIEWorkBitmap::FreeBits() {
  if (Bits) {
    void* block = Bits;
    IEFreeMemBlock(block);
  }
  Bits = nullptr;
  Width = Height = BitCount = 0;
  RowLen = 0;
}
