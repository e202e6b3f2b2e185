/*
 * Decorates images by working mostly on their alpha plane: drop shadows, rounded corners and a
 * small convolution on gray rows. Both shadow functions follow one path: keep a copy of the plane,
 * blur the plane in place, move it by the offset, then let Composite merge the old opacity with
 * the shadow and colour the pixels. The copy has to be taken before the blur, because Composite
 * needs both states. The filter registry is shared state; the rectangle shadow takes its blur
 * kernel from index 1 when the registry has one.
 */
#include "processing/iefilters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/iebitmap.h"
#include "core/iegeom.h"
#include "core/ieturn.h"

namespace {

const TIEFilter3x3 kBlur = {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 9};

// Step 6 of the shadow: pixel and alpha from the opacity o before the shadow
// and the shadow s, over the inclusive area.
void Composite(TIEBitmap* b, TIEBitmap* before, int32_t color, int32_t intensity, int32_t x1, int32_t y1,
               int32_t x2, int32_t y2, bool divideOneBit) {
  const TIEPixelFormat f = b->PixelFormat();
  if (f != ie24RGB && f != ie1g) return;  // other formats: the plane keeps the shadow
  TIEBitmap* alpha = b->GetAlphaChannel();
  // The divisor for pure shadow alpha runs from 1 at intensity 100 to 3 at intensity 0, so even 0
  // leaves a third. At intensity 50 m is 2, and a shadow value of 200 becomes 100.
  const double m = 3 - std::clamp(intensity, 0, 100) / 100.0 * 2;
  const uint8_t cr = static_cast<uint8_t>(color >> 16), cg = static_cast<uint8_t>(color >> 8),
                cb = static_cast<uint8_t>(color);
  const uint8_t col[3] = {cb, cg, cr};
  TIEAccessModeScope ma(alpha, iemReadWrite), mb(b, iemReadWrite), mo(before, iemRead);
  std::vector<uint8_t> orow(static_cast<size_t>(b->Width())), srow(orow.size());
  for (int32_t y = y1; y <= y2; ++y) {
    // Row copies: file-backed rows are one mapped window at a time.
    const uint8_t* o = before->GetScanline(y);
    if (!o) continue;
    std::memcpy(orow.data(), o, orow.size());
    uint8_t* arow = alpha->GetScanline(y);
    if (!arow) continue;
    std::memcpy(srow.data(), arow, srow.size());
    uint8_t* prow = b->GetScanline(y);
    if (!prow) continue;
    for (int32_t x = x1; x <= x2; ++x) {
      const int ov = orow[static_cast<size_t>(x)], sv = srow[static_cast<size_t>(x)];
      uint8_t& a = srow[static_cast<size_t>(x)];
      // Pixels that had opacity, or have neither opacity nor shadow, keep their old alpha, except
      // partly opaque ie24RGB ones, which are mixed with the shadow behind them. Only a fully
      // transparent pixel with some shadow takes the else branch and becomes pure shadow.
      if (ov != 0 || ov == sv) {
        if (f == ie24RGB && ov > 0 && ov < 255) {
          const double v = sv / 255.0, c = ov / 255.0;
          uint8_t* p = prow + 3 * int64_t{x};
          for (int k = 0; k < 3; ++k) {
            // Example with a black shadow, ov 102 (c = 0.4), sv 51 (v = 0.2) and a channel of 201:
            // t is 160, the channel becomes 176 and the alpha 132.
            const double t = std::trunc(col[k] * v + (1 - v) * p[k]);
            p[k] = static_cast<uint8_t>(std::clamp(std::trunc(c * p[k] + (1 - c) * t), 0.0, 255.0));
          }
          a = static_cast<uint8_t>(std::clamp(std::trunc((c + v * (1 - c)) * 255), 0.0, 255.0));
        } else {
          a = static_cast<uint8_t>(ov);
        }
      } else {
        if (f == ie24RGB) std::memcpy(prow + 3 * int64_t{x}, col, 3);
        else SetBit(prow, x, false);
        if ((f == ie24RGB || divideOneBit) && m != 1) a = static_cast<uint8_t>(std::trunc(sv / m));
      }
    }
    arow = alpha->GetScanline(y);
    if (arow) std::memcpy(arow, srow.data(), srow.size());
  }
  alpha->Full = false;
}

std::unique_ptr<TIEBitmap> CopyOfPlane(TIEBitmap* plane) {
  auto o = IENewBitmapLike(plane);
  o->IsAlpha = false;
  o->Assign(plane);
  return o;
}

int32_t Margin(int32_t dx, int32_t dy, double radius) {
  // Example: offsets -3 and 5 with radius 2 give 2 * 5 + 10 = 20. The radius term is limited
  // before the cast because converting an out-of-range double to an integer is undefined.
  const int64_t g = 2 * std::max(std::llabs(dx), std::llabs(dy)) +
                    static_cast<int64_t>(std::trunc(std::clamp(radius * 5, -1e9, 1e9)));
  return static_cast<int32_t>(std::clamp<int64_t>(g, 1, 1 << 20));
}

}  // namespace

std::vector<TIEFilter3x3>& IEFilterList() {
  static std::vector<TIEFilter3x3> list;
  return list;
}

std::vector<std::string>& IEFilterNames() {
  static std::vector<std::string> names;
  return names;
}

int32_t RegisterFilter(const TIEFilter3x3& filter, const std::string& name) {
  IEFilterList().push_back(filter);
  IEFilterNames().push_back(name);
  return static_cast<int32_t>(IEFilterList().size()) - 1;
}

void RegisterPredefinedFilters() {
  // Any filter already registered makes this do nothing, so it has to run before other
  // registrations for Blur to sit at index 1, where AddSoftShadowRect looks for it.
  if (!IEFilterList().empty()) return;
  RegisterFilter({{0, 0, 0, 0, 1, 0, 0, 0, 0}, 0}, "None");
  RegisterFilter(kBlur, "Blur");
  RegisterFilter({{1, 1, 1, 1, -8, 1, 1, 1, 1}, 1}, "Edges");
  RegisterFilter({{-1, 0, 1, -1, 1, 1, -1, 0, 1}, 1}, "Emboss");
  RegisterFilter({{0, -1, 0, -1, 5, -1, 0, -1, 0}, 1}, "High Pass 1");
  RegisterFilter({{-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1}, "High Pass 2");
  RegisterFilter({{1, -2, 1, -2, 5, -2, 1, -2, 1}, 1}, "High Pass 3");
  RegisterFilter({{1, 1, 1, 1, 1, 1, 1, 1, 1}, 10}, "Low Pass 1");
  RegisterFilter({{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16}, "Low Pass 2");
}

void FreeFilterRegistry() {
  IEFilterList().clear();
  IEFilterNames().clear();
}

void Filter3x3Gray(TIEBitmap* bitmap, const TIEFilter3x3& filter, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (!bitmap || bitmap->IsEmpty() || bitmap->PixelFormat() != ie8g) return;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  // Negative corners would reach before the rows: clamp at 0 as well.
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  const int32_t right = std::min(x2, w), bottom = std::min(y2, h);
  if (x1 >= right || y1 >= bottom) return;
  const int32_t divisor = filter.Divisor == 0 ? 1 : filter.Divisor;
  // Products per kernel value and byte.
  std::vector<int32_t> table(9 * 256);
  for (int k = 0; k < 9; ++k)
    for (int v = 0; v < 256; ++v) table[static_cast<size_t>(k * 256 + v)] = filter.Values[k] * v;
  // The rows read are always the original ones: three row copies roll down
  // while each result row is written back.
  TIEAccessModeScope mode(bitmap, iemReadWrite);
  const size_t n = static_cast<size_t>(w);
  std::vector<uint8_t> above(n), cur(n), below(n), out(n);
  auto load = [&](int32_t y, std::vector<uint8_t>& to) {
    // Row -1 reads row 0 and row h reads row h - 1, which repeats the edge rows; xs below does the
    // same for columns.
    const uint8_t* r = bitmap->GetScanline(std::clamp(y, 0, h - 1));
    if (r) std::memcpy(to.data(), r, n);
    else std::fill(to.begin(), to.end(), 0);
  };
  load(y1 - 1, above);
  load(y1, cur);
  load(y1 + 1, below);
  for (int32_t y = y1; y < bottom; ++y) {
    const uint8_t* rows[3] = {above.data(), cur.data(), below.data()};
    for (int32_t x = x1; x < right; ++x) {
      const int32_t xs[3] = {std::max(x - 1, 0), x, std::min(x + 1, w - 1)};
      int64_t sum = 0;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) sum += table[static_cast<size_t>((r * 3 + c) * 256 + rows[r][xs[c]])];
      // The absolute value is taken before the division, so negative responses show as brightness:
      // Edges on a pixel of 100 among neighbours of 90 sums to 720 - 800 = -80 and yields 80.
      out[static_cast<size_t>(x)] = static_cast<uint8_t>(std::clamp<int64_t>(std::llabs(sum) / divisor, 0, 255));
    }
    if (uint8_t* row = bitmap->GetScanline(y))
      std::memcpy(row + x1, out.data() + x1, static_cast<size_t>(right - x1));
    // After the two swaps, above and cur hold the original rows y and y + 1, and below is a spare
    // buffer refilled from row y + 2, which has not been written yet. The last pass needs no
    // refill.
    std::swap(above, cur);
    std::swap(cur, below);
    if (y + 1 < bottom) load(y + 2, below);
  }
}

void AddSoftShadow(TIEBitmap* bitmap, int32_t offsetX, int32_t offsetY, TObject* sender,
                   const TIEProgressEvent& onProgress, int32_t color, bool enlarge, int32_t intensity, double radius) {
  if (!bitmap || bitmap->IsEmpty()) return;
  // The plane has to exist before the bitmap grows: created here it is opaque over the old area
  // only, and the margin added by Resize gets alpha 0. Created afterwards, it would be opaque
  // everywhere and the shape would be lost.
  bitmap->GetAlphaChannel()->Full = false;
  if (enlarge) {
    const int32_t g = Margin(offsetX, offsetY, radius);
    const int64_t nw = int64_t{bitmap->Width()} + g, nh = int64_t{bitmap->Height()} + g;
    if (nw > INT32_MAX || nh > INT32_MAX) return;
    bitmap->Resize(static_cast<int32_t>(nw), static_cast<int32_t>(nh), 0, 0, 1, 1);
  }
  TIEBitmap* alpha = bitmap->GetAlphaChannel();
  alpha->Full = false;
  auto before = CopyOfPlane(alpha);
  GaussianBlur(alpha, sender, onProgress, radius);
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  if (offsetX != 0 || offsetY != 0) {
    const int64_t dx = std::clamp<int64_t>(offsetX, -int64_t{w}, w), dy = std::clamp<int64_t>(offsetY, -int64_t{h}, h);
    alpha->MoveRect(0, 0, w - 1, h - 1, static_cast<int32_t>(dx), static_cast<int32_t>(dy), 0, true);
  }
  Composite(bitmap, before.get(), color, intensity, 0, 0, w - 1, h - 1, true);
  alpha->Full = false;
}

int32_t AddSoftShadowRect(TIEBitmap* bitmap, int32_t offsetX, int32_t offsetY, int32_t left, int32_t top,
                          int32_t right, int32_t bottom, int32_t color, int32_t intensity, double radius) {
  const bool box = radius == 0;
  // Radius 0 selects the 3x3 filter, but the margin is still computed as for radius 2: offsets of
  // 4 give g = 8 + 10 = 18.
  if (box) radius = 2;
  const int32_t g = Margin(offsetX, offsetY, radius);
  if (!bitmap || bitmap->IsEmpty()) return g;
  // The plane is blurred within g / 2 of the rectangle, while Composite covers the full g, which
  // leaves room for the moved shadow. The margin is returned even for a missing or empty bitmap.
  const int32_t h = g / 2;
  const int32_t w = bitmap->Width(), ht = bitmap->Height();
  TIEBitmap* alpha = bitmap->GetAlphaChannel();
  alpha->Full = false;
  auto before = CopyOfPlane(alpha);
  auto cx = [w](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, w - 1)); };
  auto cy = [ht](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, ht - 1)); };
  const int32_t l = cx(int64_t{left} - h), t = cy(int64_t{top} - h), r = cx(int64_t{right} + h),
                b = cy(int64_t{bottom} + h);
  if (box) {
    const TIEFilter3x3& blur = IEFilterList().size() > 1 ? IEFilterList()[1] : kBlur;
    Filter3x3Gray(alpha, blur, l, t, r, b);  // right-exclusive: the last row and column stay
  } else {
    GaussianBlurRectGray(alpha, l, t, r, b, radius);
  }
  if (offsetX != 0 || offsetY != 0) {
    // Here MoveRect gets the target's top-left corner, not a distance; AddSoftShadow can pass the
    // bare offset because its rectangle starts at 0.
    const int64_t dx = std::clamp<int64_t>(int64_t{l} + offsetX, INT32_MIN, INT32_MAX);
    const int64_t dy = std::clamp<int64_t>(int64_t{t} + offsetY, INT32_MIN, INT32_MAX);
    alpha->MoveRect(l, t, r, b, static_cast<int32_t>(dx), static_cast<int32_t>(dy), 0, true);
  }
  Composite(bitmap, before.get(), color, intensity, cx(int64_t{left} - g), cy(int64_t{top} - g),
            cx(int64_t{right} + g), cy(int64_t{bottom} + g), false);
  return g;
}

void RoundBitmapCorners(TIEBitmap* bitmap, int32_t rx, int32_t ry) {
  if (!bitmap || bitmap->IsEmpty() || rx <= 0 || ry <= 0) return;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  const int64_t n64 = int64_t{rx} + ry;
  if (n64 > (1 << 26)) return;
  const int32_t n = static_cast<int32_t>(n64);
  std::vector<TPoint> pts(static_cast<size_t>(n));
  // Per row, the union of the per-point rectangles: top rows cut 0..topCut,
  // bottom rows cut bottomCut..w - 1 (each with its mirror).
  std::vector<int32_t> topCut(static_cast<size_t>(h), -1), bottomCut(static_cast<size_t>(h), w);
  IEBezierPoints({0, ry}, {0, 0}, {rx, 0}, {rx, 0}, pts.data(), n);
  for (const TPoint& p : pts) {
    // Points past the right or bottom edge are pulled onto it, which keeps the cuts inside the row
    // when a radius exceeds the bitmap.
    const int32_t px = std::min(p.X, w - 1), py = std::min(p.Y, h - 1);
    if (px < 0 || py < 0) continue;
    topCut[static_cast<size_t>(py)] = std::max(topCut[static_cast<size_t>(py)], px);
  }
  // Rows that the curve points skipped take the cut of the row below, as the cut can only widen
  // towards the top. Points at (5, 1) and (2, 3) give cuts 5, 5, 2, 2 for rows 0 to 3.
  for (int32_t y = h - 2; y >= 0; --y)
    topCut[static_cast<size_t>(y)] = std::max(topCut[static_cast<size_t>(y)], topCut[static_cast<size_t>(y) + 1]);
  const int64_t bw = w, bh = h;
  IEBezierPoints({w, static_cast<int32_t>(std::max<int64_t>(bh - ry, INT32_MIN))}, {w, h},
                 {static_cast<int32_t>(std::max<int64_t>(bw - rx, INT32_MIN)), h},
                 {static_cast<int32_t>(std::max<int64_t>(bw - rx, INT32_MIN)), h}, pts.data(), n);
  for (const TPoint& p : pts) {
    const int32_t px = std::max(p.X, 0), py = std::max(p.Y, 0);
    if (py >= h || px >= w) continue;
    bottomCut[static_cast<size_t>(py)] = std::min(bottomCut[static_cast<size_t>(py)], px);
  }
  for (int32_t y = 1; y < h; ++y)
    bottomCut[static_cast<size_t>(y)] = std::min(bottomCut[static_cast<size_t>(y)], bottomCut[static_cast<size_t>(y) - 1]);
  bool any = false;
  for (int32_t y = 0; y < h && !any; ++y) any = topCut[static_cast<size_t>(y)] >= 0 || bottomCut[static_cast<size_t>(y)] < w;
  if (!any) return;
  TIEBitmap* alpha = bitmap->GetAlphaChannel();
  TIEAccessModeScope mode(alpha, iemReadWrite);
  for (int32_t y = 0; y < h; ++y) {
    const int32_t tc = topCut[static_cast<size_t>(y)], bc = bottomCut[static_cast<size_t>(y)];
    if (tc < 0 && bc >= w) continue;
    uint8_t* row = alpha->GetScanline(y);
    if (!row) continue;
    if (tc >= 0) {
      // tc is the last column cut, hence the + 1: a cut of 2 clears columns 0 to 2 and the last
      // three.
      std::memset(row, 0, static_cast<size_t>(tc) + 1);
      std::memset(row + (w - 1 - tc), 0, static_cast<size_t>(tc) + 1);
    }
    if (bc < w) {
      std::memset(row + bc, 0, static_cast<size_t>(w - bc));
      std::memset(row, 0, static_cast<size_t>(w - bc));
    }
  }
  IESyncFull(alpha);
}
