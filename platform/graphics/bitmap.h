// The platform bitmap: an owned, never implicitly shared image with row access.
// pf1bit: 1 bit per pixel, most significant bit first, colour table {black, white};
// pf8bit: palette indexes with a 256-entry colour table; pf24bit: bytes B, G, R;
// pf32bit: bytes B, G, R, X. Row 0 is the top row; rows are 32-bit aligned and
// their padding is zero. Row addresses stay valid until the size or pixel
// format changes (drawing on the canvas and changing the colour table keep them).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/color.h"

enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };
enum TBitmapHandleType { bmDIB, bmDDB };

class TCanvas;
class QImage;

// One colour-table entry, in the layout of a device-independent bitmap's table.
struct TRGBQuad {
  uint8_t rgbBlue = 0, rgbGreen = 0, rgbRed = 0, rgbReserved = 0;
};

class TBitmap {
public:
  TBitmap();
  TBitmap(int width, int height, TPixelFormat pf = pf24bit);
  ~TBitmap();
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const;
  int Height() const;
  // Changing the size keeps the overlapping pixels; new pixels are zero. A size
  // that cannot be had raises EOutOfMemory and leaves the bitmap as it was.
  void SetWidth(int w);
  void SetHeight(int h);
  void SetSize(int w, int h);

  // pfDevice becomes pf32bit, pf4bit becomes pf8bit, pfCustom is ignored.
  // Pixels are converted to the new format.
  TPixelFormat PixelFormat() const;
  void SetPixelFormat(TPixelFormat pf);
  TBitmapHandleType HandleType() const { return handleType_; }
  void SetHandleType(TBitmapHandleType t) { handleType_ = t; }
  // A pf1bit bitmap whose colour table is {black, white}.
  bool Monochrome() const;
  bool Empty() const { return Width() == 0 || Height() == 0; }

  // Address of row y (0 = top); nullptr when out of range.
  uint8_t* ScanLine(int y);
  const uint8_t* ScanLine(int y) const;
  // Bytes from one row to the next (rows are 32-bit aligned).
  int64_t BytesPerLine() const;

  // The colour table of pf1bit and pf8bit images (empty for the others).
  std::vector<TRGBQuad> ColorTable() const;
  // Copies up to max entries of the colour table into out without allocating;
  // returns the number copied.
  int ColorTableInto(TRGBQuad* out, int max) const;
  // A value that changes whenever the size, format, colour table or storage of
  // the pixels changes, or rows are taken through the non-const ScanLine.
  int64_t CacheKey() const;
  void SetColorTable(const std::vector<TRGBQuad>& table);

  // Deep copy of another bitmap (size, format, pixels, colour table).
  void Assign(const TBitmap& src);

  TCanvas& Canvas();

  // Qt access, for the platform layer and the user-interface library only.
  // Never keep a copy of Image() (QImage copies share pixels, and the next
  // write would move this bitmap's rows): draw from it, or take ToQImage().
  QImage& Image();
  const QImage& Image() const;
  // A deep copy of the pixels.
  QImage ToQImage() const;

  // Notifies the canvas that pixels or geometry changed beneath it.
  void Changed();

  // A number given to each bitmap at construction, never reused in the process
  // (what a handle value is to a platform bitmap).
  uint64_t Serial() const { return serial_; }

private:
  void Replace(QImage&& img);
  std::unique_ptr<QImage> img_;
  std::unique_ptr<TCanvas> canvas_;
  TBitmapHandleType handleType_ = bmDIB;
  TPixelFormat nullFormat_ = pf24bit;  // format of an empty bitmap
  uint64_t serial_;
};
