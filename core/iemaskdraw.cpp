// Drawing of the selection mask: the nearest-neighbour scaling shared by the
// overlays, the XOR overlay, the marching-ants outline and the shading of the
// unselected area.
//
// Destination column j of a (sourceX, sourceWidth) -> destWidth mapping shows
// source column sourceX + floor(j * sourceWidth / destWidth), computed
// exactly, so the overlays stay on the pixel grid of an image drawn at the same
// zoom (a truncated fixed-point step drifts by one pixel per source pixel at
// zooms like 3).
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/iemask.h"
#include "core/ieutils.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/maskdraw.h"

namespace {
int64_t FloorDiv(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b) != 0 && ((a < 0) != (b < 0))) --q;
  return static_cast<int64_t>(q);
}
int64_t CeilDiv(__int128 a, __int128 b) { return -FloorDiv(-a, b); }

// One axis of a source -> destination mapping.
struct TAxis {
  int64_t s0 = 0, sLen = 1, dLen = 1;
  int64_t Src(int64_t d) const { return s0 + FloorDiv(static_cast<__int128>(d) * sLen, dLen); }
  // Destination indices whose source lies in [lo, hi], limited to the destination.
  void Range(int64_t lo, int64_t hi, int64_t& first, int64_t& last) const {
    first = std::max<int64_t>(CeilDiv(static_cast<__int128>(lo - s0) * dLen, sLen), 0);
    last = std::min<int64_t>(CeilDiv(static_cast<__int128>(hi + 1 - s0) * dLen, sLen) - 1, dLen - 1);
  }
};

inline bool MaskSet(const uint8_t* row, int bpp, int64_t x) { return bpp == 1 ? IEGetBit(row, x) != 0 : row[x] != 0; }
}  // namespace

void TIEMask::ScaleToBuffer(uint8_t* const* rows, int32_t width, int32_t height, int32_t sourceX, int32_t sourceY,
                            int32_t sourceWidth, int32_t sourceHeight) const {
  if (!rows || width < 1 || height < 1) return;
  const int bpp = fBitsPerPixel == 1 ? 1 : 8;
  const int64_t rowLen = IEBitmapRowLen(width, bpp, 32);
  for (int32_t i = 0; i < height; ++i) std::memset(rows[i], 0, static_cast<size_t>(rowLen));
  if (!fBits || IsEmpty() || sourceWidth < 1 || sourceHeight < 1) return;
  const TAxis ax{sourceX, sourceWidth, width}, ay{sourceY, sourceHeight, height};
  int64_t c0, c1, r0, r1;
  ax.Range(std::max(X1, 0), std::min(X2, fWidth - 1), c0, c1);
  ay.Range(std::max(Y1, 0), std::min(Y2, fHeight - 1), r0, r1);
  if (c1 < c0 || r1 < r0) return;
  std::vector<int64_t> cols(static_cast<size_t>(c1 - c0 + 1));
  for (int64_t j = c0; j <= c1; ++j) cols[static_cast<size_t>(j - c0)] = ax.Src(j);
  for (int64_t i = r0; i <= r1; ++i) {
    const uint8_t* src = GetScanline(static_cast<int32_t>(ay.Src(i)));
    uint8_t* dst = rows[i];
    if (!src) continue;
    if (bpp == 1) {
      for (int64_t j = c0; j <= c1; ++j)
        if (IEGetBit(src, cols[static_cast<size_t>(j - c0)])) IESetBit(dst, j, true);
    } else {
      for (int64_t j = c0; j <= c1; ++j) dst[j] = src[cols[static_cast<size_t>(j - c0)]];
    }
  }
}

void TIEMask::DrawXor(TCanvas* canvas, int32_t destX, int32_t destY, int32_t destWidth, int32_t destHeight,
                      int32_t sourceX, int32_t sourceY, int32_t sourceWidth, int32_t sourceHeight) {
  if (!canvas || !fBits || fBitsPerPixel != 1 || IsEmpty()) return;
  if (destWidth < 1 || destHeight < 1 || sourceWidth < 1 || sourceHeight < 1) return;
  const TAxis ax{sourceX, sourceWidth, destWidth}, ay{sourceY, sourceHeight, destHeight};
  int64_t c0, c1, r0, r1;
  ax.Range(std::max(X1, 0), std::min(X2, fWidth - 1), c0, c1);
  ay.Range(std::max(Y1, 0), std::min(Y2, fHeight - 1), r0, r1);
  if (c1 < c0 || r1 < r0) return;
  // Only the box's part of the destination: everything else would XOR with 0.
  TBitmap mono(static_cast<int>(c1 - c0 + 1), static_cast<int>(r1 - r0 + 1), pf1bit);
  std::vector<int64_t> cols(static_cast<size_t>(c1 - c0 + 1));
  for (int64_t j = c0; j <= c1; ++j) cols[static_cast<size_t>(j - c0)] = ax.Src(j);
  for (int64_t i = r0; i <= r1; ++i) {
    const uint8_t* src = GetScanline(static_cast<int32_t>(ay.Src(i)));
    uint8_t* dst = mono.ScanLine(static_cast<int>(i - r0));
    if (!src || !dst) continue;
    for (size_t j = 0; j < cols.size(); ++j)
      if (IEGetBit(src, cols[j])) IESetBit(dst, static_cast<int64_t>(j), true);
  }
  IEXorMono(*canvas, static_cast<int>(destX + c0), static_cast<int>(destY + r0), mono);
}

void TIEMask::DrawOutline(TCanvas* canvas, int32_t destX, int32_t destY, int32_t destWidth, int32_t destHeight,
                          int32_t sourceX, int32_t sourceY, int32_t sourceWidth, int32_t sourceHeight, int32_t phase,
                          TColor colorA, TColor colorB, TRect* outRect) {
  if (!canvas || !fBits || IsEmpty()) return;
  if (destWidth < 1 || destHeight < 1 || sourceWidth < 1 || sourceHeight < 1) return;
  const TAxis ax{sourceX, sourceWidth, destWidth}, ay{sourceY, sourceHeight, destHeight};
  int64_t c0, c1, r0, r1;
  ax.Range(std::max(X1, 0), std::min(X2, fWidth - 1), c0, c1);
  ay.Range(std::max(Y1, 0), std::min(Y2, fHeight - 1), r0, r1);
  if (c1 < c0 || r1 < r0) return;
  if (outRect)
    *outRect = Rect(static_cast<int32_t>(destX + c0 + 1), static_cast<int32_t>(destY + r0 + 1),
                    static_cast<int32_t>(destX + c1 - 1), static_cast<int32_t>(destY + r1 - 1));

  // The scaled mask one column and one row beyond the drawn range on every
  // side (read from the mask through the same mapping, so a selection that
  // goes on outside the destination gets no dots at its edge, and one that
  // ends at the mask's edge does), as 0/1 bytes.
  const int64_t n = c1 - c0 + 3;  // columns c0 - 1 .. c1 + 1
  std::vector<int64_t> cols(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) cols[static_cast<size_t>(k)] = ax.Src(c0 - 1 + k);
  const int bpp = fBitsPerPixel;
  // Expanded rows by source row, least recently used replaced: the three rows
  // one destination row needs always stay.
  struct TSlot {
    int64_t src = INT64_MIN;
    int64_t used = -1;
    std::vector<uint8_t> v;
  };
  TSlot slots[4];
  for (TSlot& s : slots) s.v.assign(static_cast<size_t>(n), 0);
  int64_t clock = 0;
  auto expand = [&](int64_t r) -> const uint8_t* {
    const int64_t s = ay.Src(r);
    ++clock;
    TSlot* oldest = &slots[0];
    for (TSlot& slot : slots) {
      if (slot.src == s) {
        slot.used = clock;
        return slot.v.data();
      }
      if (slot.used < oldest->used) oldest = &slot;
    }
    TSlot& slot = *oldest;
    slot.used = clock;
    slot.src = s;
    uint8_t* v = slot.v.data();
    const uint8_t* row = (s >= 0 && s < fHeight) ? GetScanline(static_cast<int32_t>(s)) : nullptr;
    if (!row) {
      std::memset(v, 0, static_cast<size_t>(n));
    } else {
      for (int64_t k = 0; k < n; ++k) {
        const int64_t x = cols[static_cast<size_t>(k)];
        v[k] = (x >= 0 && x < fWidth && MaskSet(row, bpp, x)) ? 1 : 0;
      }
    }
    return v;
  };

  std::vector<TPoint> dotsA, dotsB;
  std::vector<uint8_t> vert(static_cast<size_t>(n));
  for (int64_t r = r0; r <= r1; ++r) {
    const uint8_t* cur = expand(r);
    const uint8_t* up = expand(r - 1);
    const uint8_t* down = expand(r + 1);
    for (int64_t k = 0; k < n; ++k) vert[static_cast<size_t>(k)] = up[k] & cur[k] & down[k];
    const int64_t sy = destY + r;
    for (int64_t k = 1; k + 1 < n; ++k) {
      if (!cur[k]) continue;
      if (vert[static_cast<size_t>(k - 1)] & vert[static_cast<size_t>(k)] & vert[static_cast<size_t>(k + 1)]) continue;
      const int64_t sx = destX + c0 - 1 + k;
      // Dashes of four pixels along x + y; the phase makes them march.
      const int64_t m = ((sx + sy + phase) % 8 + 8) % 8;
      (m < 4 ? dotsB : dotsA).push_back(Point(static_cast<int32_t>(sx), static_cast<int32_t>(sy)));
    }
  }
  IEDrawDots(*canvas, dotsA, colorA, dotsB, colorB);
}

void TIEMask::ShadeOuterArea(TBitmap* bitmap, int32_t destX, int32_t destY, int32_t destWidth, int32_t destHeight,
                             int32_t sourceX, int32_t sourceY, int32_t sourceWidth, int32_t sourceHeight,
                             int32_t opacity, TColor color) {
  if (!bitmap || bitmap->PixelFormat() != pf24bit || !fBits || IsEmpty()) return;
  if (destWidth < 1 || destHeight < 1 || sourceWidth < 1 || sourceHeight < 1) return;
  const TAxis ax{sourceX, sourceWidth, destWidth}, ay{sourceY, sourceHeight, destHeight};
  // The destination's part inside the bitmap; a destination starting left of
  // or above it starts at 0 (its mapping unchanged).
  const int64_t ox = std::max<int64_t>(destX, 0), oy = std::max<int64_t>(destY, 0);
  const int64_t ex = std::min<int64_t>(static_cast<int64_t>(destX) + destWidth, bitmap->Width());
  const int64_t ey = std::min<int64_t>(static_cast<int64_t>(destY) + destHeight, bitmap->Height());
  if (ex <= ox || ey <= oy) return;
  // Source column of every bitmap column, -1 where it falls outside the mask.
  std::vector<int64_t> cols(static_cast<size_t>(ex - ox));
  for (int64_t X = ox; X < ex; ++X) {
    const int64_t s = ax.Src(X - destX);
    cols[static_cast<size_t>(X - ox)] = (s >= 0 && s < fWidth) ? s : -1;
  }
  const bool checker = opacity == -1;
  uint8_t tab[3][256];
  if (!checker) {
    const double w = IntClamp(opacity, 0, 255) / 255.0;
    const TColor rgb = ColorToRGB(color);
    const uint8_t c[3] = {GetBValue(rgb), GetGValue(rgb), GetRValue(rgb)};  // row byte order
    for (int ch = 0; ch < 3; ++ch)
      for (int p = 0; p < 256; ++p) tab[ch][p] = static_cast<uint8_t>(w * c[ch] + (1 - w) * p);
  }
  const int bpp = fBitsPerPixel;
  for (int64_t Y = oy; Y < ey; ++Y) {
    const int64_t s = ay.Src(Y - destY);
    if (s < 0 || s >= fHeight) continue;
    const uint8_t* mrow = GetScanline(static_cast<int32_t>(s));
    uint8_t* px = bitmap->ScanLine(static_cast<int>(Y));
    const int64_t i = Y - oy;
    for (int64_t X = ox; X < ex; ++X) {
      const int64_t x = cols[static_cast<size_t>(X - ox)];
      if (x < 0 || MaskSet(mrow, bpp, x)) continue;
      uint8_t* p = px + X * 3;
      if (checker) {
        if (((i + (X - ox)) & 1) == 0) p[0] = p[1] = p[2] = 127;
      } else {
        p[0] = tab[0][p[0]];
        p[1] = tab[1][p[1]];
        p[2] = tab[2][p[2]];
      }
    }
  }
}
