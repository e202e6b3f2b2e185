// TIEMask: the selection of the imaging family. A bitmap of 1 or 8 bits per
// pixel at the size of the image it selects in (8 bits: a soft selection, 255
// fully selected, 1..254 partly, 0 not), with the bounding box of the selected
// pixels and a flag for "the whole image is selected". Views fill it from the
// selection tools, processing restricts its work to it and copies results back
// through it, and it draws itself onto a view's back buffer: the marching-ants
// outline, an inverted overlay and a shading of the unselected area.
//
// Rows are stored bottom-up (row y at (height - y - 1) * RowLen()), 32-bit
// aligned, 1-bit pixels most significant bit first; row padding is kept zero.
#pragma once
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"

class TBitmap;
class TIEBitmap;

// The x of the point that separates polygons in a FillPolygons list.
constexpr int32_t IEPolygonSeparatorX = 1048575;

class TIEMask {
public:
  TIEMask();
  ~TIEMask();
  TIEMask(const TIEMask&) = delete;
  TIEMask& operator=(const TIEMask&) = delete;

  // ---- Bounding box and the whole-image flag (plain fields) ----
  // Inclusive box of the selected pixels; empty when X1 = 2147483647.
  // Operations that add pixels grow it, those that remove pixels do not shrink
  // it (SyncRect recomputes it).
  int32_t X1 = std::numeric_limits<int32_t>::max();
  int32_t Y1 = std::numeric_limits<int32_t>::max();
  int32_t X2 = 0;
  int32_t Y2 = 0;
  // Every pixel is fully selected (255 in an 8-bit mask, set in a 1-bit mask).
  bool Full = false;

  // ---- Storage ----
  // Frees everything, then allocates zeroed rows of width x height at 1 or 8
  // bits per pixel (any value other than 1 means 8); empty box, Full false.
  // False (and the mask left without bits) when the memory cannot be had or a
  // size is not positive.
  bool AllocateBits(int32_t width, int32_t height, int32_t bitsPerPixel);
  // Frees the bits; size, bits per pixel and row length become 0.
  void FreeBits();
  // New size keeping the content at the top left. The box is limited to the
  // new size (emptied when none of it is left); Full stays only when the mask
  // did not grow. False, nothing changed, when the memory cannot be had.
  bool Resize(int32_t newWidth, int32_t newHeight);

  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  int32_t BitsPerPixel() const { return fBitsPerPixel; }
  int64_t RowLen() const { return fRowLen; }
  // The whole block (bottom row first); nullptr without bits.
  uint8_t* Bits() { return fBits.get(); }
  const uint8_t* Bits() const { return fBits.get(); }
  // Address of row y; nullptr outside 0..height - 1.
  uint8_t* GetScanline(int32_t y);
  const uint8_t* GetScanline(int32_t y) const;

  // ---- Pixels ----
  // 0 outside the mask; for 1-bit masks non-zero (not necessarily 1) when set.
  uint8_t GetPixel(int32_t x, int32_t y) const;
  bool IsPointInside(int32_t x, int32_t y) const { return GetPixel(x, y) != 0; }
  // Ignored outside the mask. A non-zero value grows the box to (x, y); a
  // 1-bit mask sets the bit for any non-zero value. Full stays only when the
  // pixel stays fully selected (255, or non-zero in a 1-bit mask).
  void SetPixel(int32_t x, int32_t y, uint8_t value);
  // Every pixel takes value (1-bit masks: all set for any non-zero value); Full
  // tells whether that selects everything. The box is not touched.
  void Fill(uint8_t value);
  // Fill(0) and an empty box.
  void Empty();
  bool IsEmpty() const { return X1 == std::numeric_limits<int32_t>::max(); }
  // Recomputes the box from the pixels (empty when none is set).
  void SyncRect();
  // Full = every pixel fully selected.
  void SyncFull();

  // ---- Polygons ----
  // Fills x1..x2 of row y, clipped to the mask (a row outside fills nothing);
  // returns the number of pixels written. The box is not touched.
  int32_t FillRowSpan(uint8_t value, int32_t x1, int32_t y, int32_t x2);
  // Even-odd scan-line fill of one polygon: pixel rows from a vertex's y up to,
  // not including, the bottom vertex's y; in each row the pixels from an edge's
  // x up to, not including, the next edge's x. A non-zero value grows the box by
  // the vertices (right and bottom exclusive), limited to the mask; when no
  // pixel was written the box is left as it was.
  void FillPolygon(uint8_t value, const TPoint* points, int32_t count);
  // Several polygons separated by points whose x is IEPolygonSeparatorX, each
  // filled on its own (overlaps are filled twice, not toggled); then SyncFull.
  void FillPolygons(uint8_t value, const TPoint* points, int32_t count);
  void FillPolygons(uint8_t value, const std::vector<TPoint>& points) {
    FillPolygons(value, points.data(), static_cast<int32_t>(points.size()));
  }

  // ---- Moving ----
  // Moves the selection by (dx, dy). With cutBorders the part that would leave
  // the mask is dropped; without, the shift is limited so that the box stays
  // inside, and the caller gets the limited shift back.
  void Translate(int32_t& dx, int32_t& dy, bool cutBorders);

  // ---- Processing through the mask ----
  // Copies source pixels into destination where the mask selects them, over
  // the box clipped to the mask and to both bitmaps. sourceIsBox /
  // destinationIsBox: that bitmap holds only the box, its (0, 0) at (X1, Y1).
  // 1-bit mask: same-format pairs of ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f,
  // ieCMYK, ieRGB48, ieCIELab copy selected pixels. 8-bit mask: ie24RGB and
  // ie8g blend d + (m (s - d)) >> 8 (255 copies exactly), ie8p and ie1g copy
  // where m is non-zero. Other pairs copy nothing. With copyAlpha, CopyAlpha
  // follows.
  void CopyBitmap(TIEBitmap* destination, TIEBitmap* source, bool copyAlpha, bool sourceIsBox,
                  bool destinationIsBox);
  // The destination's alpha plane (created when absent) gets, over the same
  // clipped box, 0 where the mask is not set, else min(source alpha, mask value)
  // (1-bit: min(source alpha, 255)); a source without alpha counts as 255.
  // Clears the plane's Full flag.
  void CopyAlpha(TIEBitmap* destination, TIEBitmap* source, bool sourceIsBox, bool destinationIsBox);

  // ---- Drawing ----
  // Source rectangle (sourceX, sourceY, sourceWidth, sourceHeight) of the mask
  // is shown in destination rectangle (destX, destY, destWidth, destHeight):
  // destination column j shows source column sourceX + j * sourceWidth /
  // destWidth (floor), rows likewise. An empty rectangle draws nothing.

  // 1-bit masks only: inverts the canvas where the scaled mask is set (XOR), so
  // a second call restores it.
  void DrawXor(TCanvas* canvas, int32_t destX, int32_t destY, int32_t destWidth, int32_t destHeight,
               int32_t sourceX, int32_t sourceY, int32_t sourceWidth, int32_t sourceHeight);
  // The selection's outline in one-pixel dots: colour B where (x + y + phase)
  // mod 8 < 4, else colour A (screen x and y); moving the phase marches the
  // dashes. outRect, when given, receives the inside of the drawn area.
  void DrawOutline(TCanvas* canvas, int32_t destX, int32_t destY, int32_t destWidth, int32_t destHeight,
                   int32_t sourceX, int32_t sourceY, int32_t sourceWidth, int32_t sourceHeight, int32_t phase,
                   TColor colorA, TColor colorB, TRect* outRect);
  // Marks the unselected pixels of a pf24bit bitmap: opacity -1 paints a
  // one-pixel checkerboard of gray 127, opacity 0..255 blends color over them
  // with weight opacity / 255. Selected pixels and pixels beyond the mask are
  // not touched.
  void ShadeOuterArea(TBitmap* bitmap, int32_t destX, int32_t destY, int32_t destWidth, int32_t destHeight,
                      int32_t sourceX, int32_t sourceY, int32_t sourceWidth, int32_t sourceHeight,
                      int32_t opacity, TColor color);
  // Nearest-neighbour copy of the box's part of the source rectangle into a
  // width x height buffer of the mask's bit count; rows[i] is destination row
  // i, IEBitmapRowLen(width, bits, 32) bytes, zeroed here first.
  void ScaleToBuffer(uint8_t* const* rows, int32_t width, int32_t height, int32_t sourceX, int32_t sourceY,
                     int32_t sourceWidth, int32_t sourceHeight) const;

private:
  void ResetBox();
  void LimitBox();
  void GrowBox(int32_t x, int32_t y);
  bool ValueSetsFully(uint8_t value) const;
  // Writes x1..x2 (inside the mask) of row y.
  void SpanRaw(uint8_t value, int32_t x1, int32_t y, int32_t x2);
  void ClearPadding(uint8_t* row) const;

  // Zero-filled by the kernel (ZeroedAlloc): a large mask's untouched pages
  // cost nothing until written (a new 100-megapixel image's mask is made on
  // the GUI thread).
  struct TFreeBits {
    void operator()(uint8_t* p) const;
  };
  using TBits = std::unique_ptr<uint8_t[], TFreeBits>;
  static TBits NewBits(size_t size);
  TBits fBits;
  int32_t fWidth = 0;
  int32_t fHeight = 0;
  int32_t fBitsPerPixel = 0;
  int64_t fRowLen = 0;
};
