// The selection mask: storage, pixels, polygon fill, moving and copying
// through the mask. Drawing is in core/iemaskdraw.cpp.
#include "core/iemask.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/iebitmap.h"
#include "core/ieutils.h"
#include "platform/base/system.h"

namespace {
constexpr int32_t kEmpty = std::numeric_limits<int32_t>::max();

// Sets (value true) or clears bits x1..x2 of a 1-bit row, whole bytes at a time.
void SetBitRun(uint8_t* row, int64_t x1, int64_t x2, bool value) {
  if (x2 < x1) return;
  const int64_t b1 = x1 >> 3, b2 = x2 >> 3;
  const uint8_t head = static_cast<uint8_t>(0xFFu >> (x1 & 7));
  const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - (x2 & 7)));
  if (b1 == b2) {
    const uint8_t m = head & tail;
    row[b1] = value ? (row[b1] | m) : (row[b1] & ~m);
    return;
  }
  row[b1] = value ? (row[b1] | head) : (row[b1] & ~head);
  if (b2 - b1 > 1) std::memset(row + b1 + 1, value ? 0xFF : 0, static_cast<size_t>(b2 - b1 - 1));
  row[b2] = value ? (row[b2] | tail) : (row[b2] & ~tail);
}
}  // namespace

TIEMask::TIEMask() = default;
TIEMask::~TIEMask() { FreeBits(); }

// ---- Storage ----

void TIEMask::TFreeBits::operator()(uint8_t* p) const { AlignedFree(p); }

// Not calloc: once a mask of that size was freed, the heap hands the next
// one out of its own memory and zero-fills it whole (tens of milliseconds on
// the GUI thread for a 100-megapixel image whose size changed).
TIEMask::TBits TIEMask::NewBits(size_t size) { return TBits(static_cast<uint8_t*>(ZeroedAlloc(size))); }

bool TIEMask::AllocateBits(int32_t width, int32_t height, int32_t bitsPerPixel) {
  FreeBits();
  ResetBox();
  Full = false;
  if (width <= 0 || height <= 0) return false;
  const int32_t bpp = bitsPerPixel == 1 ? 1 : 8;
  const int64_t rowLen = IEBitmapRowLen(width, bpp, 32);
  const int64_t size = rowLen * height;
  if (size <= 0 || static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max() / 2) return false;
  fBits = NewBits(static_cast<size_t>(size));
  if (!fBits) return false;
  fWidth = width;
  fHeight = height;
  fBitsPerPixel = bpp;
  fRowLen = rowLen;
  return true;
}

void TIEMask::FreeBits() {
  fBits.reset();
  fWidth = fHeight = fBitsPerPixel = 0;
  fRowLen = 0;
}

bool TIEMask::Resize(int32_t newWidth, int32_t newHeight) {
  if (newWidth <= 0 || newHeight <= 0 || !fBits) return false;
  const int32_t bpp = fBitsPerPixel;
  const int64_t rowLen = IEBitmapRowLen(newWidth, bpp, 32);
  const int64_t size = rowLen * newHeight;
  if (size <= 0 || static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max() / 2) return false;
  TBits bits = NewBits(static_cast<size_t>(size));
  if (!bits) return false;
  const int32_t rows = std::min(fHeight, newHeight);
  const int32_t keepWidth = std::min(fWidth, newWidth);
  const int64_t keepBytes = IEBitmapRowLen(keepWidth, bpp, 8);
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* dst = bits.get() + (newHeight - y - 1) * rowLen;
    std::memcpy(dst, GetScanline(y), static_cast<size_t>(keepBytes));
    // Pixels past the kept width (old row padding, or pixels now outside) are cleared.
    if (bpp == 1 && (keepWidth & 7)) dst[keepBytes - 1] &= static_cast<uint8_t>(0xFF00u >> (keepWidth & 7));
  }
  const bool grew = newWidth > fWidth || newHeight > fHeight;
  fBits = std::move(bits);
  fWidth = newWidth;
  fHeight = newHeight;
  fRowLen = rowLen;
  if (grew) Full = false;
  if (!IsEmpty()) {
    // The box covers every set pixel: when all of it is outside, nothing is left.
    if (X1 >= newWidth || Y1 >= newHeight) ResetBox();
    else LimitBox();
  }
  return true;
}

uint8_t* TIEMask::GetScanline(int32_t y) {
  if (!fBits || y < 0 || y >= fHeight) return nullptr;
  return fBits.get() + static_cast<int64_t>(fHeight - y - 1) * fRowLen;
}

const uint8_t* TIEMask::GetScanline(int32_t y) const { return const_cast<TIEMask*>(this)->GetScanline(y); }

// ---- Box ----

void TIEMask::ResetBox() {
  X1 = Y1 = kEmpty;
  X2 = Y2 = 0;
}

void TIEMask::LimitBox() {
  X1 = IntClamp(X1, 0, std::max(fWidth - 1, 0));
  X2 = IntClamp(X2, 0, std::max(fWidth - 1, 0));
  Y1 = IntClamp(Y1, 0, std::max(fHeight - 1, 0));
  Y2 = IntClamp(Y2, 0, std::max(fHeight - 1, 0));
}

void TIEMask::GrowBox(int32_t x, int32_t y) {
  if (IsEmpty()) {
    X1 = X2 = x;
    Y1 = Y2 = y;
    return;
  }
  X1 = std::min(X1, x);
  Y1 = std::min(Y1, y);
  X2 = std::max(X2, x);
  Y2 = std::max(Y2, y);
}

bool TIEMask::ValueSetsFully(uint8_t value) const { return fBitsPerPixel == 1 ? value != 0 : value == 255; }

void TIEMask::ClearPadding(uint8_t* row) const {
  const int64_t used = IEBitmapRowLen(fWidth, fBitsPerPixel, 8);
  if (fBitsPerPixel == 1 && (fWidth & 7)) row[used - 1] &= static_cast<uint8_t>(0xFF00u >> (fWidth & 7));
  if (fRowLen > used) std::memset(row + used, 0, static_cast<size_t>(fRowLen - used));
}

// ---- Pixels ----

uint8_t TIEMask::GetPixel(int32_t x, int32_t y) const {
  if (!fBits || x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 0;
  const uint8_t* row = GetScanline(y);
  return fBitsPerPixel == 1 ? IEGetBit(row, x) : row[x];
}

void TIEMask::SetPixel(int32_t x, int32_t y, uint8_t value) {
  if (!fBits || x < 0 || y < 0 || x >= fWidth || y >= fHeight) return;
  if (value != 0) GrowBox(x, y);
  if (Full && !ValueSetsFully(value)) Full = false;
  uint8_t* row = GetScanline(y);
  if (fBitsPerPixel == 1) IESetBit(row, x, value != 0);
  else row[x] = value;
}

void TIEMask::Fill(uint8_t value) {
  if (!fBits) {
    Full = false;
    return;
  }
  const uint8_t byte = fBitsPerPixel == 1 ? (value ? 0xFF : 0) : value;
  for (int32_t y = 0; y < fHeight; ++y) {
    uint8_t* row = GetScanline(y);
    std::memset(row, byte, static_cast<size_t>(fRowLen));
    ClearPadding(row);
  }
  Full = ValueSetsFully(value);
}

void TIEMask::Empty() {
  Fill(0);
  ResetBox();
}

void TIEMask::SyncRect() {
  ResetBox();
  if (!fBits) return;
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = GetScanline(y);
    int32_t first = -1, last = -1;
    if (fBitsPerPixel == 1) {
      const int64_t bytes = IEBitmapRowLen(fWidth, 1, 8);
      int64_t b1 = 0;
      while (b1 < bytes && row[b1] == 0) ++b1;
      if (b1 == bytes) continue;
      int64_t b2 = bytes - 1;
      while (row[b2] == 0) --b2;
      for (int64_t x = b1 * 8; x < fWidth; ++x)
        if (IEGetBit(row, x)) { first = static_cast<int32_t>(x); break; }
      for (int64_t x = std::min<int64_t>(b2 * 8 + 7, fWidth - 1); x >= 0; --x)
        if (IEGetBit(row, x)) { last = static_cast<int32_t>(x); break; }
      if (first < 0) continue;  // only padding bits were set
    } else {
      int32_t x = 0;
      while (x < fWidth && row[x] == 0) ++x;
      if (x == fWidth) continue;
      first = x;
      x = fWidth - 1;
      while (row[x] == 0) --x;
      last = x;
    }
    if (IsEmpty()) {
      X1 = first; X2 = last; Y1 = Y2 = y;
    } else {
      X1 = std::min(X1, first);
      X2 = std::max(X2, last);
      Y2 = y;
    }
  }
}

void TIEMask::SyncFull() {
  if (!fBits || (fBitsPerPixel != 1 && fBitsPerPixel != 8)) {
    Full = true;
    return;
  }
  const int64_t whole = fBitsPerPixel == 1 ? fWidth / 8 : fWidth;
  const uint8_t tailMask = static_cast<uint8_t>(0xFF00u >> (fWidth & 7));
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = GetScanline(y);
    for (int64_t i = 0; i < whole; ++i)
      if (row[i] != 0xFF) {
        Full = false;
        return;
      }
    if (fBitsPerPixel == 1 && (fWidth & 7) && (row[whole] & tailMask) != tailMask) {
      Full = false;
      return;
    }
  }
  Full = true;
}

// ---- Polygons ----

void TIEMask::SpanRaw(uint8_t value, int32_t x1, int32_t y, int32_t x2) {
  uint8_t* row = GetScanline(y);
  if (fBitsPerPixel == 1) SetBitRun(row, x1, x2, value != 0);
  else std::memset(row + x1, value, static_cast<size_t>(x2 - x1 + 1));
}

int32_t TIEMask::FillRowSpan(uint8_t value, int32_t x1, int32_t y, int32_t x2) {
  if (!fBits || y < 0 || y >= fHeight) return 0;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, fWidth - 1);
  if (x2 < x1) return 0;
  if (Full && !ValueSetsFully(value)) Full = false;
  SpanRaw(value, x1, y, x2);
  return x2 - x1 + 1;
}

namespace {
// One edge of the active list. x is the edge's column at the current row:
// the vertex x plus dx * k / dy rounded to nearest (halves toward the top
// vertex's x), k rows below the top vertex; e = 2 dy (exact x - x), so that
// |e| <= dy.
struct TScanEdge {
  int64_t x;
  int64_t e;
  int64_t dx2;     // 2 dx
  int64_t dy;
  int64_t dy2;     // 2 dy
  int64_t qstep;   // dx div dy
  int64_t qerr;    // 2 dx - 2 dy qstep
  int64_t bottom;  // first row the edge no longer covers
  int32_t next;    // next edge of the same start row
};

void StepEdge(TScanEdge& s) {
  s.x += s.qstep;
  s.e += s.qerr;
  if (s.e > s.dy) {
    ++s.x;
    s.e -= s.dy2;
  } else if (s.e < -s.dy) {
    --s.x;
    s.e += s.dy2;
  }
}
}  // namespace

void TIEMask::FillPolygon(uint8_t value, const TPoint* points, int32_t count) {
  if (!fBits || !points || count <= 0) return;
  const int32_t bx1 = X1, by1 = Y1, bx2 = X2, by2 = Y2;
  if (value != 0) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t x = points[i].X, y = points[i].Y;
      if (IsEmpty()) {
        X1 = x;
        Y1 = y;
        X2 = 0;
        Y2 = 0;
      } else {
        X1 = std::min(X1, x);
        Y1 = std::min(Y1, y);
      }
      // Right and bottom vertices lie past the last filled pixel.
      if (x > X2) X2 = x - 1;
      if (y > Y2) Y2 = y - 1;
    }
  }
  if (!IsEmpty()) LimitBox();

  // Rows scanned: the polygon's rows that lie inside the mask.
  int64_t ymin = points[0].Y, ymax = points[0].Y;
  for (int32_t i = 1; i < count; ++i) {
    ymin = std::min<int64_t>(ymin, points[i].Y);
    ymax = std::max<int64_t>(ymax, points[i].Y);
  }
  const int64_t ys = std::max<int64_t>(ymin, 0);
  const int64_t ye = std::min<int64_t>(ymax - 1, fHeight - 1);
  int64_t written = 0;
  if (ys <= ye) {
    std::vector<TScanEdge> edges;
    edges.reserve(static_cast<size_t>(count));
    std::vector<int32_t> bucket(static_cast<size_t>(ye - ys + 1), -1);
    for (int32_t i = 0; i < count; ++i) {
      const TPoint& a = points[i];
      const TPoint& b = points[i + 1 < count ? i + 1 : 0];
      if (a.Y == b.Y) continue;
      const TPoint& top = a.Y < b.Y ? a : b;
      const TPoint& bot = a.Y < b.Y ? b : a;
      if (bot.Y <= ys || top.Y > ye) continue;
      TScanEdge s{};
      const int64_t dx = static_cast<int64_t>(bot.X) - top.X;
      s.dy = static_cast<int64_t>(bot.Y) - top.Y;
      s.dx2 = 2 * dx;
      s.dy2 = 2 * s.dy;
      s.qstep = dx / s.dy;
      s.qerr = s.dx2 - s.dy2 * s.qstep;
      s.bottom = bot.Y;
      // An edge starting above the first scanned row enters there with its x
      // already stepped to that row.
      const int64_t start = std::max<int64_t>(top.Y, ys);
      const __int128 num = static_cast<__int128>(dx) * (start - top.Y);
      __int128 q = num / s.dy;  // toward zero
      __int128 r = num - q * s.dy;
      if (2 * r > s.dy) {
        ++q;
        r -= s.dy;
      } else if (2 * r < -s.dy) {
        --q;
        r += s.dy;
      }
      s.x = top.X + static_cast<int64_t>(q);
      s.e = static_cast<int64_t>(2 * r);
      const size_t slot = static_cast<size_t>(start - ys);
      s.next = bucket[slot];
      bucket[slot] = static_cast<int32_t>(edges.size());
      edges.push_back(s);
    }
    std::vector<TScanEdge*> active;
    active.reserve(edges.size());
    for (int64_t y = ys; y <= ye; ++y) {
      // a. edges that ended leave, the others step to this row.
      size_t n = 0;
      for (TScanEdge* s : active) {
        if (s->bottom <= y) continue;
        StepEdge(*s);
        active[n++] = s;
      }
      active.resize(n);
      // b. edges starting here join.
      for (int32_t k = bucket[static_cast<size_t>(y - ys)]; k >= 0; k = edges[static_cast<size_t>(k)].next)
        active.push_back(&edges[static_cast<size_t>(k)]);
      // Crossing edges swap places, so the list is sorted again every row
      // (insertion sort: it is nearly sorted).
      for (size_t i = 1; i < active.size(); ++i) {
        TScanEdge* s = active[i];
        size_t j = i;
        while (j > 0 && active[j - 1]->x > s->x) {
          active[j] = active[j - 1];
          --j;
        }
        active[j] = s;
      }
      // c. spans between pairs of edges.
      for (size_t i = 0; i + 1 < active.size(); i += 2) {
        const int64_t a = std::max<int64_t>(active[i]->x, 0);
        const int64_t b = std::min<int64_t>(active[i + 1]->x - 1, fWidth - 1);
        if (b < a) continue;
        SpanRaw(value, static_cast<int32_t>(a), static_cast<int32_t>(y), static_cast<int32_t>(b));
        written += b - a + 1;
      }
    }
  }
  if (written == 0) {
    // A polygon that selected nothing (a click, a line) leaves the box as it was.
    X1 = bx1;
    Y1 = by1;
    X2 = bx2;
    Y2 = by2;
  } else if (Full && !ValueSetsFully(value)) {
    Full = false;
  }
}

void TIEMask::FillPolygons(uint8_t value, const TPoint* points, int32_t count) {
  if (!fBits) return;
  int32_t start = 0;
  for (int32_t i = 0; i <= count; ++i) {
    if (i == count || (points && points[i].X == IEPolygonSeparatorX)) {
      if (i > start) FillPolygon(value, points + start, i - start);
      start = i + 1;
    }
  }
  SyncFull();
}

// ---- Moving ----

void TIEMask::Translate(int32_t& dx, int32_t& dy, bool cutBorders) {
  if (!fBits) {
    dx = dy = 0;
    return;
  }
  if (IsEmpty()) SyncRect();
  if (IsEmpty()) {
    dx = dy = 0;
    return;
  }
  int64_t x1 = X1, y1 = Y1, x2 = X2, y2 = Y2;
  int64_t mx = dx, my = dy;
  if (cutBorders) {
    if (x1 + mx < 0) x1 = -mx;
    if (y1 + my < 0) y1 = -my;
    if (x2 + mx >= fWidth) x2 = fWidth - 1 - mx;
    if (y2 + my >= fHeight) y2 = fHeight - 1 - my;
  } else {
    if (x1 + mx < 0) mx = -x1;
    else if (x2 + mx >= fWidth) mx = fWidth - x2 - 1;
    if (y1 + my < 0) my = -y1;
    else if (y2 + my >= fHeight) my = fHeight - y2 - 1;
    dx = static_cast<int32_t>(mx);
    dy = static_cast<int32_t>(my);
  }
  if (mx == 0 && my == 0) return;
  if (x2 < x1 || y2 < y1) {
    // Everything moved out of the mask.
    Empty();
    return;
  }
  const int64_t w = x2 - x1 + 1, h = y2 - y1 + 1;
  if (fBitsPerPixel == 1) {
    const int64_t sRow = IEBitmapRowLen(w, 1, 32);
    std::vector<uint8_t> scratch(static_cast<size_t>(sRow * h), 0);
    for (int64_t y = 0; y < h; ++y) {
      const uint8_t* row = GetScanline(static_cast<int32_t>(y1 + y));
      uint8_t* s = scratch.data() + y * sRow;
      for (int64_t x = 0; x < w; ++x)
        if (IEGetBit(row, x1 + x)) IESetBit(s, x, true);
    }
    std::memset(fBits.get(), 0, static_cast<size_t>(fRowLen * fHeight));
    for (int64_t y = 0; y < h; ++y) {
      uint8_t* row = GetScanline(static_cast<int32_t>(y1 + y + my));
      const uint8_t* s = scratch.data() + y * sRow;
      for (int64_t x = 0; x < w; ++x)
        if (IEGetBit(s, x)) IESetBit(row, x1 + x + mx, true);
    }
  } else {
    std::vector<uint8_t> scratch(static_cast<size_t>(w * h));
    for (int64_t y = 0; y < h; ++y)
      std::memcpy(scratch.data() + y * w, GetScanline(static_cast<int32_t>(y1 + y)) + x1, static_cast<size_t>(w));
    std::memset(fBits.get(), 0, static_cast<size_t>(fRowLen * fHeight));
    // With the shift limited or the box cut, every target lies inside the mask.
    for (int64_t y = 0; y < h; ++y)
      std::memcpy(GetScanline(static_cast<int32_t>(y1 + y + my)) + x1 + mx, scratch.data() + y * w,
                  static_cast<size_t>(w));
  }
  // The vacated strip is unselected now.
  Full = false;
  X1 = static_cast<int32_t>(x1 + mx);
  Y1 = static_cast<int32_t>(y1 + my);
  X2 = static_cast<int32_t>(x2 + mx);
  Y2 = static_cast<int32_t>(y2 + my);
  LimitBox();
}

// ---- Processing through the mask ----

namespace {
// The part of the box that the mask and both bitmaps hold: box columns
// [first, last] such that the source and destination positions are inside.
struct TBoxSpan {
  int64_t x1, y1, x2, y2;   // in mask coordinates
  int64_t sox, soy;         // source position = mask position - (sox, soy)
  int64_t dox, doy;         // destination position likewise
  bool empty;
};

TBoxSpan ClipBox(const TIEMask& m, TIEBitmap* destination, TIEBitmap* source, bool sourceIsBox,
                 bool destinationIsBox) {
  TBoxSpan r{};
  r.empty = true;
  if (m.IsEmpty() || !m.Bits() || !destination || !source) return r;
  r.sox = sourceIsBox ? m.X1 : 0;
  r.soy = sourceIsBox ? m.Y1 : 0;
  r.dox = destinationIsBox ? m.X1 : 0;
  r.doy = destinationIsBox ? m.Y1 : 0;
  const int64_t sw = source->Width(), sh = source->Height();
  const int64_t dw = destination->Width(), dh = destination->Height();
  r.x1 = std::max<int64_t>({m.X1, 0, r.sox, r.dox});
  r.y1 = std::max<int64_t>({m.Y1, 0, r.soy, r.doy});
  r.x2 = std::min<int64_t>({m.X2, m.Width() - 1, r.sox + sw - 1, r.dox + dw - 1});
  r.y2 = std::min<int64_t>({m.Y2, m.Height() - 1, r.soy + sh - 1, r.doy + dh - 1});
  r.empty = r.x2 < r.x1 || r.y2 < r.y1;
  return r;
}

// Bytes of one pixel for the formats copied whole under a 1-bit mask; 0 for
// the pairs that copy nothing.
int PixelBytesFor1Bit(TIEPixelFormat f) {
  switch (f) {
    case ie8g: case ie8p: return 1;
    case ie16g: return 2;
    case ie24RGB: case ieCIELab: return 3;
    case ie32f: case ieCMYK: case ie32RGB: return 4;
    case ieRGB48: return 6;
    default: return 0;
  }
}

inline uint8_t Blend(uint8_t d, uint8_t s, int m) {
  if (m == 255) return s;
  // Arithmetic shift: a negative difference floors.
  return static_cast<uint8_t>(d + ((m * (static_cast<int>(s) - d)) >> 8));
}

// The same weighting for the wider and signed samples, so that a soft
// selection works on every pixel format.
inline int8_t BlendSigned(int8_t d, int8_t s, int m) {
  if (m == 255) return s;
  return static_cast<int8_t>(d + ((m * (static_cast<int>(s) - d)) >> 8));
}
inline uint16_t BlendWord(uint16_t d, uint16_t s, int m) {
  if (m == 255) return s;
  return static_cast<uint16_t>(d + ((m * (static_cast<int>(s) - d)) >> 8));
}
inline float BlendFloat(float d, float s, int m) { return m == 255 ? s : d + (s - d) * (static_cast<float>(m) / 256.0f); }

// One pixel of format f at s blended over d with weight m (1..255).
void BlendPixel(TIEPixelFormat f, uint8_t* d, const uint8_t* s, int m) {
  switch (f) {
    case ie8g: d[0] = Blend(d[0], s[0], m); break;
    case ie8p: d[0] = s[0]; break;  // palette indexes cannot be blended: the source index
    case ie24RGB:
      for (int k = 0; k < 3; ++k) d[k] = Blend(d[k], s[k], m);
      break;
    case ie32RGB:
    case ieCMYK:
      for (int k = 0; k < 4; ++k) d[k] = Blend(d[k], s[k], m);
      break;
    case ieCIELab:  // L unsigned, a and b signed
      d[0] = Blend(d[0], s[0], m);
      for (int k = 1; k < 3; ++k)
        d[k] = static_cast<uint8_t>(BlendSigned(static_cast<int8_t>(d[k]), static_cast<int8_t>(s[k]), m));
      break;
    case ie16g:
    case ieRGB48:
      for (int k = 0; k < (f == ie16g ? 1 : 3); ++k) {
        uint16_t dv, sv;
        std::memcpy(&dv, d + 2 * k, 2);
        std::memcpy(&sv, s + 2 * k, 2);
        dv = BlendWord(dv, sv, m);
        std::memcpy(d + 2 * k, &dv, 2);
      }
      break;
    case ie32f: {
      float dv, sv;
      std::memcpy(&dv, d, 4);
      std::memcpy(&sv, s, 4);
      dv = BlendFloat(dv, sv, m);
      std::memcpy(d, &dv, 4);
      break;
    }
    default: break;
  }
}
}  // namespace

void TIEMask::CopyBitmap(TIEBitmap* destination, TIEBitmap* source, bool copyAlpha, bool sourceIsBox,
                         bool destinationIsBox) {
  const TBoxSpan c = ClipBox(*this, destination, source, sourceIsBox, destinationIsBox);
  if (!c.empty && source->PixelFormat() == destination->PixelFormat()) {
    const TIEPixelFormat f = source->PixelFormat();
    const bool oneBit = fBitsPerPixel == 1;
    int bytes = 0;  // whole-pixel copy width, 0 = special
    bool ok = true;
    if (f == ie1g) bytes = 0;
    else { bytes = PixelBytesFor1Bit(f); ok = bytes > 0; }
    if (ok) {
      TIEAccessModeScope sm(source, iemRead);
      TIEAccessModeScope dm(destination, iemReadWrite);
      const int64_t srcBytes = IEBitmapRowLen(source->Width(), source->BitCount(), 8);
      std::vector<uint8_t> srow(static_cast<size_t>(srcBytes));
      for (int64_t y = c.y1; y <= c.y2; ++y) {
        // The source row is copied aside: a file-backed row address lasts only
        // until the next row is taken, and source may be destination.
        const uint8_t* sp = source->GetScanline(static_cast<int32_t>(y - c.soy));
        if (!sp) continue;
        std::memcpy(srow.data(), sp, srow.size());
        uint8_t* drow = destination->GetScanline(static_cast<int32_t>(y - c.doy));
        if (!drow) continue;
        const uint8_t* mrow = GetScanline(static_cast<int32_t>(y));
        for (int64_t x = c.x1; x <= c.x2; ++x) {
          const int64_t sx = x - c.sox, dx = x - c.dox;
          const int m = oneBit ? (IEGetBit(mrow, x) ? 255 : 0) : mrow[x];
          if (m == 0) continue;
          if (f == ie1g) {
            IESetBit(drow, dx, IEGetBit(srow.data(), sx) != 0);
          } else if (m == 255) {
            std::memcpy(drow + dx * bytes, srow.data() + sx * bytes, static_cast<size_t>(bytes));
          } else {
            BlendPixel(f, drow + dx * bytes, srow.data() + sx * bytes, m);
          }
        }
      }
    }
  }
  if (copyAlpha) CopyAlpha(destination, source, sourceIsBox, destinationIsBox);
}

void TIEMask::CopyAlpha(TIEBitmap* destination, TIEBitmap* source, bool sourceIsBox, bool destinationIsBox) {
  const TBoxSpan c = ClipBox(*this, destination, source, sourceIsBox, destinationIsBox);
  if (c.empty) return;
  TIEBitmap* dAlpha = destination->GetAlphaChannel();
  if (!dAlpha) return;
  TIEBitmap* sAlpha = source->HasAlphaChannel() ? source->GetAlphaChannel() : nullptr;
  std::unique_ptr<TIEAccessModeScope> sm;
  if (sAlpha) sm = std::make_unique<TIEAccessModeScope>(sAlpha, iemRead);
  TIEAccessModeScope dm(dAlpha, iemReadWrite);
  const int64_t w = c.x2 - c.x1 + 1;
  std::vector<uint8_t> srow(static_cast<size_t>(w), 255);
  for (int64_t y = c.y1; y <= c.y2; ++y) {
    if (sAlpha) {
      const uint8_t* sp = sAlpha->GetScanline(static_cast<int32_t>(y - c.soy));
      if (!sp) continue;
      std::memcpy(srow.data(), sp + (c.x1 - c.sox), static_cast<size_t>(w));
    }
    uint8_t* drow = dAlpha->GetScanline(static_cast<int32_t>(y - c.doy));
    if (!drow) continue;
    uint8_t* d = drow + (c.x1 - c.dox);
    const uint8_t* mrow = GetScanline(static_cast<int32_t>(y));
    for (int64_t i = 0; i < w; ++i) {
      const int64_t x = c.x1 + i;
      const uint8_t m = fBitsPerPixel == 1 ? (IEGetBit(mrow, x) ? 255 : 0) : mrow[x];
      d[i] = std::min(srow[static_cast<size_t>(i)], m);
    }
  }
  dAlpha->Full = false;
}
