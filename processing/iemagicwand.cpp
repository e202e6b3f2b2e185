#include "processing/iemagicwand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/iebitmap.h"
#include "core/iemask.h"

namespace {

// One bit per pixel of a w x h area, most significant bit first.
class TBitPlane {
public:
  bool Allocate(int64_t w, int64_t h) {
    fStride = (w + 63) / 64;
    try {
      fWords.assign(static_cast<size_t>(fStride * h), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  bool Get(int64_t x, int64_t y) const {
    return (fWords[static_cast<size_t>(y * fStride + (x >> 6))] >> (x & 63)) & 1;
  }
  void Set(int64_t x, int64_t y) { fWords[static_cast<size_t>(y * fStride + (x >> 6))] |= uint64_t{1} << (x & 63); }
  uint64_t* Row(int64_t y) { return fWords.data() + y * fStride; }
  const uint64_t* Row(int64_t y) const { return fWords.data() + y * fStride; }

private:
  int64_t fStride = 0;
  std::vector<uint64_t> fWords;
};

bool Near(int a, int b, int tolerance) { return std::abs(a - b) <= tolerance; }

// Marks the pixels of one row that match the seed. Typed rows where the
// format's bytes are the RGB values; the generic reader elsewhere, so every
// format compares the values GetPixelAsRGB gives.
void MatchRow(TIEBitmap& bitmap, int32_t y, const TRGB& seed, int32_t tolerance, uint64_t* bits) {
  const int32_t w = bitmap.Width();
  const TIEPixelFormat f = bitmap.PixelFormat();
  auto put = [bits](int32_t x) { bits[x >> 6] |= uint64_t{1} << (x & 63); };
  if (f == ie24RGB || f == ie32RGB) {
    const int step = f == ie24RGB ? 3 : 4;
    const uint8_t* p = bitmap.GetScanline(y);
    if (!p) return;
    for (int32_t x = 0; x < w; ++x, p += step)
      if (Near(p[0], seed.b, tolerance) && Near(p[1], seed.g, tolerance) && Near(p[2], seed.r, tolerance)) put(x);
    return;
  }
  if (f == ie8g) {
    const uint8_t* p = bitmap.GetScanline(y);
    if (!p) return;
    for (int32_t x = 0; x < w; ++x)
      if (Near(p[x], seed.b, tolerance) && Near(p[x], seed.g, tolerance) && Near(p[x], seed.r, tolerance)) put(x);
    return;
  }
  for (int32_t x = 0; x < w; ++x) {
    const TRGB c = bitmap.GetPixelAsRGB(x, y);
    if (Near(c.b, seed.b, tolerance) && Near(c.g, seed.g, tolerance) && Near(c.r, seed.r, tolerance)) put(x);
  }
}

bool Inside(TIEBitmap& bitmap, int32_t x, int32_t y) {
  return !bitmap.IsEmpty() && x >= 0 && y >= 0 && x < bitmap.Width() && y < bitmap.Height();
}

// The 4-connected region of matching pixels around the seed, with its box.
struct TWandRegion {
  TBitPlane Visited;
  int32_t Left = 0, Top = 0, Right = -1, Bottom = -1;
};

bool FillRegion(TIEBitmap& bitmap, int32_t sx, int32_t sy, int32_t tolerance, TWandRegion& region) {
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  TBitPlane match;
  if (!match.Allocate(w, h) || !region.Visited.Allocate(w, h)) return false;
  const TRGB seed = bitmap.GetPixelAsRGB(sx, sy);
  for (int32_t y = 0; y < h; ++y) MatchRow(bitmap, y, seed, tolerance, match.Row(y));
  region.Left = region.Right = sx;
  region.Top = region.Bottom = sy;
  // Scan-line fill: each popped seed fills its whole run, then queues the runs
  // above and below it.
  struct TSeed {
    int32_t x, y;
  };
  std::vector<TSeed> stack;
  stack.push_back({sx, sy});
  while (!stack.empty()) {
    const TSeed s = stack.back();
    stack.pop_back();
    if (region.Visited.Get(s.x, s.y) || !match.Get(s.x, s.y)) continue;
    int32_t l = s.x, r = s.x;
    while (l > 0 && match.Get(l - 1, s.y) && !region.Visited.Get(l - 1, s.y)) --l;
    while (r + 1 < w && match.Get(r + 1, s.y) && !region.Visited.Get(r + 1, s.y)) ++r;
    for (int32_t x = l; x <= r; ++x) region.Visited.Set(x, s.y);
    region.Left = std::min(region.Left, l);
    region.Right = std::max(region.Right, r);
    region.Top = std::min(region.Top, s.y);
    region.Bottom = std::max(region.Bottom, s.y);
    for (int32_t ny : {s.y - 1, s.y + 1}) {
      if (ny < 0 || ny >= h) continue;
      bool inRun = false;
      for (int32_t x = l; x <= r; ++x) {
        const bool open = match.Get(x, ny) && !region.Visited.Get(x, ny);
        if (open && !inRun) stack.push_back({x, ny});
        inRun = open;
      }
    }
  }
  return true;
}

// Chain-code trace of the region's outline on a grid four times finer than
// the pixels, with a two-cell margin: pixel (u, v) of the box covers cells
// 4u + 2 ... 4u + 5. A boundary cell is an empty cell 4-adjacent to a region
// cell. Cells are tested from the region bits, so only the traced mark needs
// storage (one bit per cell).
class TOutline {
public:
  TOutline(TBitPlane& bits, int64_t w, int64_t h) : fBits(bits), fW(w), fH(h), fGW(4 * w + 4), fGH(4 * h + 4) {}

  bool Region(int64_t cx, int64_t cy) const {
    if (cx < 2 || cy < 2) return false;
    const int64_t u = (cx - 2) >> 2, v = (cy - 2) >> 2;
    return u < fW && v < fH && fBits.Get(u, v);
  }
  bool Boundary(int64_t cx, int64_t cy) const {
    if (cx < 0 || cy < 0 || cx >= fGW || cy >= fGH || Region(cx, cy)) return false;
    return Region(cx + 1, cy) || Region(cx - 1, cy) || Region(cx, cy + 1) || Region(cx, cy - 1);
  }
  // Not yet traced boundary.
  bool Open(int64_t cx, int64_t cy) const { return Boundary(cx, cy) && !fTraced.Get(cx, cy); }

  bool Trace(std::vector<uint8_t>& codes, int64_t& startX, int64_t& startY) {
    if (!fTraced.Allocate(fGW, fGH)) return false;
    if (!FindStart(startX, startY)) return false;
    static const int kDx[8] = {1, 0, -1, 0, 1, -1, -1, 1};
    static const int kDy[8] = {0, -1, 0, 1, -1, -1, 1, 1};
    static const uint8_t kCode[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    int64_t x = startX, y = startY;
    fTraced.Set(x, y);
    int last = 4;
    for (;;) {
      if (Open(x + kDx[last], y + kDy[last])) {
        x += kDx[last];
        y += kDy[last];
        fTraced.Set(x, y);
        codes.push_back(kCode[last]);
      }
      int next = -1;
      for (int d = 0; d < 8 && next < 0; ++d)
        if (Open(x + kDx[d], y + kDy[d])) next = d;
      if (next < 0) break;
      x += kDx[next];
      y += kDy[next];
      fTraced.Set(x, y);
      codes.push_back(kCode[next]);
      last = next;
    }
    for (int d = 0; d < 8; ++d)
      if (x + kDx[d] == startX && y + kDy[d] == startY) {
        codes.push_back(kCode[d]);
        break;
      }
    return true;
  }

private:
  // The boundary cell nearest (by squared distance) to the top-left corner of
  // the boundary cells' box, the first in row order on ties. The box starts
  // one cell above and left of the region's first row and column. The nearest
  // cell of a row is its leftmost, found from the pixel rows with word
  // operations instead of cell by cell.
  bool FindStart(int64_t& sx, int64_t& sy) const {
    const int64_t words = (fW + 63) / 64;
    auto word = [&](int64_t v, int64_t i) -> uint64_t {
      return v < 0 || v >= fH ? 0 : fBits.Row(v)[i];
    };
    // The first column set in row a and clear in row b (b may be out of range), or -1.
    auto firstDiff = [&](int64_t a, int64_t b) -> int64_t {
      for (int64_t i = 0; i < words; ++i)
        if (const uint64_t m = word(a, i) & ~word(b, i)) return i * 64 + __builtin_ctzll(m);
      return -1;
    };
    int64_t umin = -1, vmin = -1;
    for (int64_t v = 0; v < fH && vmin < 0; ++v)
      if (firstDiff(v, -1) >= 0) vmin = v;
    if (vmin < 0) return false;
    for (int64_t v = vmin; v < fH; ++v) {
      const int64_t f = firstDiff(v, -1);
      if (f >= 0 && (umin < 0 || f < umin)) umin = f;
    }
    const int64_t bx = 4 * umin + 1, by = 4 * vmin + 1;
    int64_t best = -1;
    for (int64_t cy = by; cy < fGH; ++cy) {
      const int64_t dy2 = (cy - by) * (cy - by);
      if (best >= 0 && dy2 >= best) break;
      const int64_t v = (cy - 2) >> 2;  // the pixel row whose cells hold this cell row
      const int64_t r = (cy - 2) & 3;
      int64_t cx = -1;
      if (const int64_t f = firstDiff(v, -1); f >= 0) cx = 4 * f + 1;  // left of the row's first run
      int64_t f = -1;
      if (r == 0) f = firstDiff(v - 1, v);  // under the row above
      if (r == 3) f = firstDiff(v + 1, v);  // over the row below
      if (f >= 0 && (cx < 0 || 4 * f + 2 < cx)) cx = 4 * f + 2;
      if (cx < 0) continue;
      const int64_t d = (cx - bx) * (cx - bx) + dy2;
      if (best < 0 || d < best) {
        best = d;
        sx = cx;
        sy = cy;
      }
    }
    return best >= 0;
  }

  TBitPlane& fBits;
  TBitPlane fTraced;
  int64_t fW, fH, fGW, fGH;
};

}  // namespace

std::vector<TPoint> MagicWandBorder(TIEBitmap& bitmap, int32_t x, int32_t y, bool dilate, int32_t tolerance,
                                    int32_t& count) {
  count = 0;
  std::vector<TPoint> points;
  if (!Inside(bitmap, x, y)) return points;
  TWandRegion region;
  if (!FillRegion(bitmap, x, y, tolerance, region)) return points;
  const int64_t bw = int64_t{region.Right} - region.Left + 1, bh = int64_t{region.Bottom} - region.Top + 1;
  TBitPlane bits;
  if (!bits.Allocate(bw, bh)) return points;
  for (int64_t v = 0; v < bh; ++v)
    for (int64_t u = 0; u < bw; ++u) {
      if (!region.Visited.Get(region.Left + u, region.Top + v)) continue;
      if (!dilate) {
        bits.Set(u, v);
        continue;
      }
      // Grown inside the region's box only.
      for (int64_t dv = -1; dv <= 1; ++dv)
        for (int64_t du = -1; du <= 1; ++du) {
          const int64_t nu = u + du, nv = v + dv;
          if (nu >= 0 && nv >= 0 && nu < bw && nv < bh) bits.Set(nu, nv);
        }
    }
  TOutline outline(bits, bw, bh);
  std::vector<uint8_t> codes;
  int64_t sx = 0, sy = 0;
  try {
    if (!outline.Trace(codes, sx, sy)) return points;
  } catch (const std::bad_alloc&) {
    return points;
  }
  static const int kStepX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  static const int kStepY[8] = {0, -1, -1, -1, 0, 1, 1, 1};
  // Grid cell (cx, cy) of the box is the point (cx + 4 * left - 1, cy + 4 * top - 1)
  // in quarter pixels.
  int64_t px = sx + 4 * int64_t{region.Left} - 1, py = sy + 4 * int64_t{region.Top} - 1;
  auto vertex = [&points](int64_t qx, int64_t qy) {
    points.push_back(TPoint{static_cast<int32_t>(qx / 4), static_cast<int32_t>(qy / 4)});
  };
  vertex(px, py);
  int previous = codes.empty() ? -1 : codes.front();
  for (uint8_t c : codes) {
    if (c != previous) vertex(px, py);
    previous = c;
    px += kStepX[c];
    py += kStepY[c];
  }
  count = static_cast<int32_t>(points.size());
  return points;
}

void MagicWandFill(TIEBitmap& bitmap, int32_t x, int32_t y, uint8_t value, TIEMask& mask, int32_t tolerance,
                   bool dilate) {
  if (!Inside(bitmap, x, y)) return;
  TWandRegion region;
  if (!FillRegion(bitmap, x, y, tolerance, region)) return;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  for (int32_t v = region.Top; v <= region.Bottom; ++v)
    for (int32_t u = region.Left; u <= region.Right; ++u) {
      if (!region.Visited.Get(u, v)) continue;
      if (!dilate) {
        mask.SetPixel(u, v, value);
        continue;
      }
      for (int32_t dv = -1; dv <= 1; ++dv)
        for (int32_t du = -1; du <= 1; ++du) {
          const int32_t nu = u + du, nv = v + dv;
          if (nu >= 0 && nv >= 0 && nu < w && nv < h) mask.SetPixel(nu, nv, value);
        }
    }
}

void MagicWandGlobal(TIEBitmap& bitmap, int32_t x, int32_t y, uint8_t value, TIEMask& mask, int32_t tolerance) {
  if (!Inside(bitmap, x, y)) return;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  const TRGB seed = bitmap.GetPixelAsRGB(x, y);
  std::vector<uint64_t> row(static_cast<size_t>((w + 63) / 64));
  for (int32_t v = 0; v < h; ++v) {
    std::fill(row.begin(), row.end(), 0);
    MatchRow(bitmap, v, seed, tolerance, row.data());
    for (int32_t u = 0; u < w; ++u)
      if ((row[static_cast<size_t>(u >> 6)] >> (u & 63)) & 1) mask.SetPixel(u, v, value);
  }
}
