/*
 * Keeps a 1-bit or 24-bit image in one memory block that a drawing context also uses, so canvas
 * drawing and row access work on the same pixels. Allocation and assignment both go through
 * AllocateBits, which drops the old image before building the new one. FreeBits returns the object
 * to the empty state, where rows and canvas are null.
 */
#include "core/iedibbitmap.h"

#include <cstring>

#include "core/iememory.h"
#include "core/ieutils.h"
#include "core/zodizevi.h"
#include "platform/graphics/dibdraw.h"

TIEDibbitmap::TIEDibbitmap() = default;

TIEDibbitmap::~TIEDibbitmap() { FreeBits(); }

uint8_t* TIEDibbitmap::GetScanline(int32_t row) {
  if (!Bits || row < 0 || row >= Height) return nullptr;
  // Rows are stored bottom-up: with Height 3, row 0 starts at 2 * RowLen and row 2 at offset 0.
  return Bits + RowLen * static_cast<int64_t>(Height - row - 1);
}

TIEPixelFormat TIEDibbitmap::GetPixelFormat() {
  if (BitCount == 1) return ie1g;
  if (BitCount == 24) return ie24RGB;
  return ieNull;
}

bool TIEDibbitmap::Allocate(int32_t width, int32_t height, TIEPixelFormat format) {
  if (format == ie1g) return AllocateBits(width, height, 1);
  if (format == ie24RGB) return AllocateBits(width, height, 24);
  return false;
}

void TIEDibbitmap::Assign(TIEBaseBitmap* source) {
  auto* s = dynamic_cast<TIEDibbitmap*>(source);
  // Self-assignment must stop here, since AllocateBits would free the pixels about to be copied.
  if (!s || s == this) return;
  if (!s->Bits) {
    FreeBits();
    return;
  }
  if (!AllocateBits(s->Width, s->Height, s->BitCount)) return;
  std::memcpy(Bits, s->Bits, static_cast<size_t>(RowLen * Height));
}

bool TIEDibbitmap::AllocateBits(int32_t width, int32_t height, int32_t bitCount) {
  // A size below 1 is refused before FreeBits, so the current image survives; later refusals leave
  // the object empty.
  if (width <= 0 || height <= 0) return false;
  FreeBits();
  if (bitCount != 1 && bitCount != 24) return false;
  if (int64_t{width} * height > IEGetPixelLimit()) return false;
  const int64_t rowLen = IEBitmapRowLen(width, bitCount, 32);
  const int64_t size = rowLen * height;
  // The header's image size is a 32-bit field.
  if (size > INT32_MAX) return false;
  void* block = IEAllocMemBlock(size);
  if (!block) return false;
  std::unique_ptr<TDIBSectionDC> dc = TDIBSectionDC::Create(static_cast<uint8_t*>(block), width, height, bitCount,
                                                             rowLen, &BitmapInfo.Colors[0][0], 2);
  if (!dc) {
    IEFreeMemBlock(block);
    return false;
  }
  // Fields are set only once both block and context exist.
  Width = width;
  Height = height;
  BitCount = bitCount;
  RowLen = rowLen;
  DIB = block;
  Bits = static_cast<uint8_t*>(block);
  DC = std::move(dc);
  BitmapInfo.biBitCount = static_cast<uint16_t>(bitCount);
  BitmapInfo.biWidth = width;
  BitmapInfo.biHeight = height;
  BitmapInfo.biSizeImage = static_cast<uint32_t>(size);
  return true;
}

void TIEDibbitmap::FreeBits() {
  // The context was created over the block, so it goes first.
  DC.reset();
  if (DIB) IEFreeMemBlock(DIB);
  DIB = nullptr;
  Bits = nullptr;
  Width = Height = BitCount = 0;
  RowLen = 0;
}

TCanvas* TIEDibbitmap::Canvas() const { return DC ? DC->Canvas() : nullptr; }
