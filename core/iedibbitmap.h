// TIEDibbitmap: a 1-bit or 24-bit image whose rows are the memory of a DIB
// section selected into its own memory drawing context, so the same pixels are
// filled row by row like any bitmap and drawn on through Canvas(). Rows are
// bottom-up and 32-bit aligned, as a device-independent bitmap's; canvas row
// 0 is GetScanline(0). The multi-image view's thumbnails and the frames handed
// between the I/O components use it.
#pragma once
#include <cstdint>
#include <memory>

#include "core/iebitmap.h"

class TCanvas;
class TDIBSectionDC;

#pragma pack(push, 1)
// A BITMAPINFOHEADER followed by two colour entries (blue, green, red, 0).
struct TIEDibBitmapInfo {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;  // BI_RGB
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
  uint8_t Colors[2][4] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
};
#pragma pack(pop)
static_assert(sizeof(TIEDibBitmapInfo) == 48);

class TIEDibbitmap : public TIEBaseBitmap {
public:
  TIEDibbitmap();
  ~TIEDibbitmap() override;
  TIEDibbitmap(const TIEDibbitmap&) = delete;
  TIEDibbitmap& operator=(const TIEDibbitmap&) = delete;

  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitCount = 0;  // 1 or 24, 0 when empty
  int64_t RowLen = 0;    // IEBitmapRowLen(Width, BitCount, 32)
  // The drawing context over the section (owned); nullptr when empty.
  std::unique_ptr<TDIBSectionDC> DC;
  // The section's pixel memory (owned, zero-filled); nullptr when empty.
  void* DIB = nullptr;
  TIEDibBitmapInfo BitmapInfo;
  // First byte of the pixel memory (the bottom row).
  uint8_t* Bits = nullptr;

  uint8_t* GetScanline(int32_t row) override;
  int32_t GetBitCount() override { return BitCount; }
  int32_t GetHeight() override { return Height; }
  int32_t GetWidth() override { return Width; }
  TIEPixelFormat GetPixelFormat() override;
  int64_t GetRowLen() override { return RowLen; }
  TRGB* GetPalette() override { return nullptr; }
  TRGB GetPaletteColor(int32_t) override { return TRGB{}; }
  void SetPaletteColor(int32_t, uint32_t) override {}
  int32_t GetPaletteLen() override { return 0; }
  // ie1g: 1 bit, ie24RGB: 24 bits; any other format is refused (false).
  bool Allocate(int32_t width, int32_t height, TIEPixelFormat format) override;
  // Copies size, bit count and pixels of another TIEDibbitmap; any other
  // source is ignored.
  void Assign(TIEBaseBitmap* source) override;
  void CopyPaletteTo(TIEBaseBitmap*) override {}

  // Creates the section and its context for width x height at bitCount (1 or
  // 24) bits. False, and the object wholly empty, for sizes below 1 or beyond
  // the global pixel limit, another bit count, or memory that cannot be had.
  bool AllocateBits(int32_t width, int32_t height, int32_t bitCount);
  // Releases the section and the context; every size field becomes 0.
  void FreeBits();
  // The canvas of the drawing context (nullptr when empty).
  TCanvas* Canvas() const;
};
