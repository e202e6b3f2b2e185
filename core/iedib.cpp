#include "core/iebytes.h"
#include "core/iedib.h"
#include "core/zodizevi.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/iebitmap.h"
#include "core/ieimagingannot.h"
#include "core/zodizevi.h"
#include "core/ieprogress.h"
#include "platform/graphics/bitmap.h"

namespace {
inline bool GetBitAt(const uint8_t* row, int64_t bit) { return (row[bit >> 3] & (0x80u >> (bit & 7))) != 0; }
inline void SetBitAt(uint8_t* row, int64_t bit, bool v) {
  const uint8_t m = static_cast<uint8_t>(0x80u >> (bit & 7));
  if (v) row[bit >> 3] |= m;
  else row[bit >> 3] &= static_cast<uint8_t>(~m);
}
}  // namespace

void CopyBitRun(uint8_t* destination, const uint8_t* source, int64_t destBitOffset, int64_t sourceByteLength,
                int64_t bitCount, int64_t sourceBitOffset) {
  if (!destination || !source || bitCount < 1 || destBitOffset < 0 || sourceBitOffset < 0) return;
  const int64_t available = sourceByteLength * 8 - sourceBitOffset;
  if (available <= 0) return;
  int64_t n = std::min(bitCount, available);
  int64_t d = destBitOffset, s = sourceBitOffset;
  // Up to the destination's next byte boundary, one bit at a time.
  while (n > 0 && (d & 7) != 0) {
    SetBitAt(destination, d++, GetBitAt(source, s++));
    --n;
  }
  const int64_t bytes = n >> 3;
  uint8_t* dp = destination + (d >> 3);
  if (bytes > 0) {
    const int sh = static_cast<int>(s & 7);
    const uint8_t* sp = source + (s >> 3);
    if (sh == 0) {
      std::memmove(dp, sp, static_cast<size_t>(bytes));
    } else {
      // Each destination byte takes the tail of one source byte and the head of
      // the next; both lie inside the run, so inside the source.
      for (int64_t i = 0; i < bytes; ++i)
        dp[i] = static_cast<uint8_t>((sp[i] << sh) | (sp[i + 1] >> (8 - sh)));
    }
    d += bytes * 8;
    s += bytes * 8;
    n -= bytes * 8;
  }
  while (n > 0) {
    SetBitAt(destination, d++, GetBitAt(source, s++));
    --n;
  }
}

void CopyBitRunBitwise(uint8_t* destination, const uint8_t* source, int64_t destBitOffset, int64_t bitCount,
                       int64_t sourceBitOffset) {
  if (!destination || !source || bitCount < 1 || destBitOffset < 0 || sourceBitOffset < 0) return;
  for (int64_t i = 0; i < bitCount; ++i)
    SetBitAt(destination, destBitOffset + i, GetBitAt(source, sourceBitOffset + i));
}

void CopyTBitmapSameFormat(TBitmap* source, TBitmap* destination) {
  if (!source || !destination || source == destination) return;
  const TPixelFormat pf = source->PixelFormat();
  const int w = source->Width(), h = source->Height();
  if (w == 0 || h == 0) {
    destination->SetSize(1, 1);
    destination->SetPixelFormat(pf);
    return;
  }
  if (destination->Width() != w || destination->Height() != h || destination->PixelFormat() != pf) {
    destination->SetSize(1, 1);
    destination->SetPixelFormat(pf);
    destination->SetSize(w, h);
  }
  // Palette images need their colours: the table goes with the pixels.
  if (pf == pf1bit || pf == pf4bit || pf == pf8bit) destination->SetColorTable(source->ColorTable());
  const TBitmap& src = *source;
  const int64_t len = std::min(src.BytesPerLine(), destination->BytesPerLine());
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.ScanLine(y);
    uint8_t* d = destination->ScanLine(y);
    if (s && d) std::memcpy(d, s, static_cast<size_t>(len));
  }
  destination->Changed();
}

std::unique_ptr<TBitmap> CloneTBitmap(TBitmap* source) {
  if (!source) return nullptr;
  auto copy = std::make_unique<TBitmap>();
  CopyTBitmapSameFormat(source, copy.get());
  return copy;
}

// ---------------------------------------------------------------------------
// Byte-order swaps

void CopyBGRToRGB(void* destination, const void* source, int64_t n) {
  if (!destination || !source || n <= 0) return;
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  if (d == s) {
    SwapRGBInPlace(d, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i, d += 3, s += 3) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
}

void SwapRGBInPlace(void* pixels, int64_t n) {
  if (!pixels || n <= 0) return;
  auto* p = static_cast<uint8_t*>(pixels);
  for (int64_t i = 0; i < n; ++i, p += 3) std::swap(p[0], p[2]);
}

void SwapRGBBytes(void* pixels, int64_t n) { SwapRGBInPlace(pixels, n); }

void SwapRGB48InPlace(void* pixels, int64_t n) {
  if (!pixels || n <= 0) return;
  auto* p = static_cast<uint8_t*>(pixels);
  for (int64_t i = 0; i < n; ++i, p += 6) {
    std::swap(p[0], p[4]);
    std::swap(p[1], p[5]);
  }
}

// ---------------------------------------------------------------------------
// Run-length coded rows

bool IEDecodeRLE(const uint8_t* data, int64_t length, int32_t width, int32_t height, int32_t bits, bool topDown,
                 uint8_t* indices, int64_t indexRowLen, const std::function<bool(int32_t)>& rowDone) {
  if (!data || !indices || length <= 0 || width <= 0 || height <= 0 || (bits != 4 && bits != 8)) return false;
  // r counts data rows from the last (height - 1) down; the bitmap row is
  // |s - r| with s = 0 for bottom-up data and height - 1 for top-down data.
  const int32_t s = topDown ? height - 1 : 0;
  int32_t r = height - 1;
  int64_t x = 0;
  int64_t p = 0;
  auto rowPtr = [&]() { return indices + static_cast<int64_t>(std::abs(s - r)) * indexRowLen; };
  uint8_t* row = rowPtr();
  auto put = [&](uint8_t v) {
    if (x < width) row[x] = v;
    ++x;
  };
  while (p + 1 < length) {
    const uint8_t n = data[p], v = data[p + 1];
    p += 2;
    if (n > 0) {
      // A run: n pixels of v (RLE4: alternating the high and low nibble).
      if (bits == 8) {
        const int64_t end = std::min<int64_t>(x + n, width);
        if (x < end) std::memset(row + x, v, static_cast<size_t>(end - x));
        x += n;
      } else {
        for (int i = 0; i < n; ++i) put((i & 1) ? (v & 0x0F) : (v >> 4));
      }
      continue;
    }
    if (v == 0) {  // end of line
      --r;
      if (r < 0) return true;  // every row is done
      if (rowDone && !rowDone(height - 1 - r)) return false;
      row = rowPtr();
      x = 0;
    } else if (v == 1) {  // end of bitmap
      return true;
    } else if (v == 2) {  // delta
      if (p + 1 >= length) return false;
      x += data[p];
      r -= data[p + 1];
      p += 2;
      if (r < 0) return true;  // moved past the last row: nothing more to draw
      row = rowPtr();
    } else {  // v literal pixels, padded to a 16-bit boundary
      const int64_t bytes = bits == 8 ? v : (v + 1) / 2;
      const int64_t avail = std::min(bytes, length - p);
      if (bits == 8) {
        for (int64_t i = 0; i < avail; ++i) put(data[p + i]);
      } else {
        for (int64_t i = 0; i < v && i / 2 < avail; ++i) {
          const uint8_t b = data[p + i / 2];
          put((i & 1) ? (b & 0x0F) : (b >> 4));
        }
      }
      if (avail < bytes) return false;
      p += bytes + (bytes & 1);
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Packed DIB reader

namespace {

constexpr int64_t kInfoHeaderSize = 40;


// One channel mask: its value is (pixel and mask) shr shift, widened or
// narrowed to 8 bits by keeping its top 8 bits (low bits 0 when narrower).
struct TMaskChannel {
  uint32_t mask = 0;
  int shift = 0;
  int width = 0;
  void Set(uint32_t m) {
    mask = m;
    shift = width = 0;
    if (m == 0) return;
    shift = std::countr_zero(m);
    width = 32 - std::countl_zero(m) - shift;  // a gap inside the mask counts as part of it
  }
  uint8_t Get(uint32_t v) const {
    if (width == 0) return 0;
    const uint32_t c = (v & mask) >> shift;
    return static_cast<uint8_t>(width >= 8 ? c >> (width - 8) : c << (8 - width));
  }
};

void MakeBitmapEmpty(TIEBitmap* bitmap) { bitmap->FreeImage(true); }

// Nearest integer, ties to even, clamped to a byte. Exact for every double
// (no added constant that could move a value onto a tie): the conversion
// instruction rounds in the default mode, which is to nearest, ties to even.
inline uint8_t RoundClampByte(double v) {
#if defined(__SSE2__)
  const int i = _mm_cvtsd_si32(_mm_set_sd(v));  // out of range gives INT_MIN
  if (i == INT_MIN) return v > 0 ? 255 : 0;
#else
  if (!(v > -1e9) || !(v < 1e9)) return v > 0 ? 255 : 0;
  const long i = std::lrint(v);
#endif
  return static_cast<uint8_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
}

// The video range conversion. Blue depends on Y and U only and red on Y and V
// only, so both come from 64 KiB tables built with the same double terms;
// green, which needs all three, is computed per pixel with the same terms in
// the same order, so every result equals the direct formula.
struct TYUVTables {
  double y[256], ug[256], vg[256];
  uint8_t blue[256][256];  // [Y][U]
  uint8_t red[256][256];   // [Y][V]
};

const TYUVTables& YUVTables() {
  static const TYUVTables* const t = [] {
    auto* r = new TYUVTables{};
    double ub[256], vr[256];
    for (int i = 0; i < 256; ++i) {
      r->y[i] = (i - 16) * 1.164;
      ub[i] = (i - 128) * 2.018;
      r->vg[i] = (i - 128) * 0.813;
      r->ug[i] = (i - 128) * 0.391;
      vr[i] = (i - 128) * 1.596;
    }
    for (int Y = 0; Y < 256; ++Y)
      for (int c = 0; c < 256; ++c) {
        r->blue[Y][c] = RoundClampByte(r->y[Y] + ub[c]);
        r->red[Y][c] = RoundClampByte(r->y[Y] + vr[c]);
      }
    return r;
  }();
  return *t;
}

inline void YUVToTRGB(const TYUVTables& t, uint8_t Y, uint8_t U, uint8_t V, uint8_t* out) {
  out[0] = t.blue[Y][U];
  out[1] = RoundClampByte(t.y[Y] - t.vg[V] - t.ug[U]);
  out[2] = t.red[Y][V];
}

int32_t ReadFourCC(uint32_t compression, int32_t bitCount, int32_t w, int32_t h, const uint8_t* frame,
                   int64_t frameLen, TIEBitmap* bitmap);

}  // namespace

int32_t DIBToIEBitmap(const std::vector<uint8_t>& block, TIEBitmap* bitmap, const void* bits, int64_t bitsLength) {
  return DIBToIEBitmap(block.data(), static_cast<int64_t>(block.size()), bitmap, bits, bitsLength);
}

int32_t DIBToIEBitmap(const void* dibPtr, int64_t length, TIEBitmap* bitmap, const void* bitsPtr,
                      int64_t bitsLength) {
  // A packed DIB from the clipboard or a device is a load of its own; one
  // inside another load (a video frame) charges that load.
  TIELoadScope load(length + (bitsPtr ? bitsLength : 0), IEExpansion::BmpRLE);
  if (!bitmap) return 0;
  const auto* dib = static_cast<const uint8_t*>(dibPtr);
  if (!dib || length < kInfoHeaderSize) {
    MakeBitmapEmpty(bitmap);
    return 0;
  }
  const uint32_t headerSize = iebytes::U32(dib);
  const int32_t w = iebytes::I32(dib + 4);
  const int32_t rawH = iebytes::I32(dib + 8);
  const int32_t b = iebytes::U16(dib + 14);
  const uint32_t c = iebytes::U32(dib + 16);
  const uint32_t sizeImage = iebytes::U32(dib + 20);
  const uint32_t clrUsed = iebytes::U32(dib + 32);
  auto refuse = [&]() {
    MakeBitmapEmpty(bitmap);
    return 0;
  };
  if (headerSize < kInfoHeaderSize || headerSize > static_cast<uint64_t>(length)) return refuse();
  if (w < 1 || rawH == 0 || rawH == INT32_MIN) return refuse();
  const bool topDown = rawH < 0;
  const int32_t h = topDown ? -rawH : rawH;
  if (!IEPixelCountAllowed(w, h)) return refuse();

  if (c > 3) {
    // A video frame: the pixels come from the given bits, else after the header.
    const uint8_t* frame = bitsPtr ? static_cast<const uint8_t*>(bitsPtr) : dib + headerSize;
    const int64_t frameLen = bitsPtr ? bitsLength : length - headerSize;
    const int32_t r = ReadFourCC(c, b, w, h, frame, frameLen, bitmap);
    if (r == 0) return refuse();
    return r;
  }

  if (b != 1 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) return refuse();
  // Compression fits the bit count: RLE8 only at 8 bits, RLE4 only at 4, bit
  // fields at 16 and 32.
  if ((c == 1 && b != 8) || (c == 2 && b != 4) || (c == 3 && b != 16 && b != 32)) return refuse();
  if (b <= 8 ? clrUsed > (1u << b) : clrUsed > 256u * 256u * 256u) return refuse();

  // Masks sit at offset 40: after a 40-byte header they take 12 more bytes,
  // a longer header holds them.
  int64_t offset = headerSize;
  TMaskChannel red, green, blue;
  if (c == 3) {
    if (static_cast<int64_t>(kInfoHeaderSize) + 12 > length) return refuse();
    red.Set(iebytes::U32(dib + 40));
    green.Set(iebytes::U32(dib + 44));
    blue.Set(iebytes::U32(dib + 48));
    if (headerSize == kInfoHeaderSize) offset += 12;
  } else if (b == 16) {
    red.Set(0x7C00);
    green.Set(0x03E0);
    blue.Set(0x001F);
  }
  // Colour table: 2^b entries when the colours-used field is 0 (up to 8 bits);
  // above 8 bits only the entries the field names (an optional table).
  const int64_t tableEntries = b <= 8 ? (clrUsed ? clrUsed : (int64_t{1} << b)) : clrUsed;
  const int64_t tableOffset = offset;
  offset += tableEntries * 4;
  if (offset > length) return refuse();

  const int64_t L = ((static_cast<int64_t>(w) * b + 31) / 32) * 4;
  const uint8_t* data = bitsPtr ? static_cast<const uint8_t*>(bitsPtr) : dib + offset;
  const int64_t dataLen = bitsPtr ? bitsLength : length - offset;
  if (!data || dataLen < 0) return refuse();
  if (c != 1 && c != 2 && !IEInputHasData(w, h, dataLen, L * h)) return refuse();
  // Run-length rows can end the picture at once: at most 255 pixels from two
  // bytes.
  if ((c == 1 || c == 2) && !IEInputCanHold(w, h, dataLen, 128)) return refuse();

  // Palette, black beyond the table.
  TRGB lut[256];
  if (b <= 8) {
    const int64_t n = std::min<int64_t>(tableEntries, 256);
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* q = dib + tableOffset + i * 4;
      lut[i] = TRGB{q[0], q[1], q[2]};
    }
  }

  if (!bitmap->Allocate(w, h, b == 1 ? ie1g : ie24RGB)) return refuse();
  // Bitmap row of DIB row i (DIB rows are stored bottom-up unless top-down).
  auto destRow = [&](int32_t i) { return topDown ? i : h - 1 - i; };

  if (b == 1) {
    // ie1g keeps 1 = white: a table whose first entry is the brighter one is inverted.
    const bool invert = TRGBToGray(lut[0]) > TRGBToGray(lut[1]);
    const int64_t bytes = (w + 7) / 8;
    const uint8_t lastMask = static_cast<uint8_t>(0xFF00u >> (((w - 1) & 7) + 1));
    for (int32_t i = 0; i < h; ++i) {
      uint8_t* d = bitmap->GetScanline(destRow(i));
      const uint8_t* sp = data + i * L;
      if (invert)
        for (int64_t k = 0; k < bytes; ++k) d[k] = static_cast<uint8_t>(~sp[k]);
      else
        std::memcpy(d, sp, static_cast<size_t>(bytes));
      d[bytes - 1] &= lastMask;
    }
    return b;
  }

  if (c == 1 || c == 2) {
    // Run-length rows: indices first (unreached pixels index 0), then colours.
    std::vector<uint8_t> idx;
    try {
      idx.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
    } catch (const std::bad_alloc&) {
      return refuse();
    }
    int64_t rleLen = dataLen;
    if (sizeImage > 0 && sizeImage < rleLen) rleLen = sizeImage;
    IEDecodeRLE(data, rleLen, w, h, b, topDown, idx.data(), w);
    for (int32_t y = 0; y < h; ++y) {
      TRGB* d = reinterpret_cast<TRGB*>(bitmap->GetScanline(y));
      const uint8_t* sp = idx.data() + static_cast<int64_t>(y) * w;
      for (int32_t x = 0; x < w; ++x) d[x] = lut[sp[x]];
    }
    return b;
  }

  for (int32_t i = 0; i < h; ++i) {
    const uint8_t* sp = data + i * L;
    uint8_t* d = bitmap->GetScanline(destRow(i));
    switch (b) {
      case 4:
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t v = sp[x >> 1];
          const TRGB& e = lut[(x & 1) ? (v & 0x0F) : (v >> 4)];
          std::memcpy(d + x * 3, &e, 3);
        }
        break;
      case 8:
        for (int32_t x = 0; x < w; ++x) std::memcpy(d + x * 3, &lut[sp[x]], 3);
        break;
      case 16:
        for (int32_t x = 0; x < w; ++x) {
          const uint32_t v = iebytes::U16(sp + x * 2);
          d[x * 3] = blue.Get(v);
          d[x * 3 + 1] = green.Get(v);
          d[x * 3 + 2] = red.Get(v);
        }
        break;
      case 24:
        std::memcpy(d, sp, static_cast<size_t>(w) * 3);
        break;
      case 32:
        if (c == 3) {
          for (int32_t x = 0; x < w; ++x) {
            const uint32_t v = iebytes::U32(sp + x * 4);
            d[x * 3] = blue.Get(v);
            d[x * 3 + 1] = green.Get(v);
            d[x * 3 + 2] = red.Get(v);
          }
        } else {
          for (int32_t x = 0; x < w; ++x) std::memcpy(d + x * 3, sp + x * 4, 3);
        }
        break;
    }
  }
  return b;
}

// ---------------------------------------------------------------------------
// Video frames

namespace {

enum class TYUVLayout { Planar420, PlanarYV12, PlanarYVU9, Packed };

int32_t ReadFourCC(uint32_t compression, int32_t bitCount, int32_t w, int32_t h, const uint8_t* frame,
                   int64_t frameLen, TIEBitmap* bitmap) {
  if (!frame || frameLen <= 0) return 0;
  const TYUVTables& t = YUVTables();
  const int64_t W = w, H = h;
  // Planar layouts: luma plane, then the two chroma planes.
  int chromaDiv = 0;
  bool vFirst = false;
  int32_t nominalBits = 0;
  switch (compression) {
    case IEFourCC('I', '4', '2', '0'):
    case IEFourCC('I', 'Y', 'U', 'V'):
      chromaDiv = 2;
      nominalBits = 12;
      break;
    case IEFourCC('Y', 'V', '1', '2'):
      chromaDiv = 2;
      vFirst = true;
      nominalBits = 12;
      break;
    case IEFourCC('Y', 'V', 'U', '9'):
      chromaDiv = 4;
      vFirst = true;
      nominalBits = 9;
      break;
    default:
      break;
  }
  if (chromaDiv) {
    const int64_t cw = (W + chromaDiv - 1) / chromaDiv, ch = (H + chromaDiv - 1) / chromaDiv;
    if (frameLen < W * H + 2 * cw * ch) return 0;
    if (!bitmap->Allocate(w, h, ie24RGB)) return 0;
    const uint8_t* yPlane = frame;
    const uint8_t* p1 = frame + W * H;
    const uint8_t* p2 = p1 + cw * ch;
    const uint8_t* uPlane = vFirst ? p2 : p1;
    const uint8_t* vPlane = vFirst ? p1 : p2;
    for (int64_t y = 0; y < H; ++y) {
      uint8_t* d = bitmap->GetScanline(static_cast<int32_t>(y));
      const uint8_t* yr = yPlane + y * W;
      const uint8_t* ur = uPlane + (y / chromaDiv) * cw;
      const uint8_t* vr = vPlane + (y / chromaDiv) * cw;
      for (int64_t x = 0; x < W; ++x) YUVToTRGB(t, yr[x], ur[x / chromaDiv], vr[x / chromaDiv], d + x * 3);
    }
    return bitCount > 0 ? bitCount : nominalBits;
  }

  // Packed layouts: groups of `group` pixels in `groupBytes` bytes; a row holds
  // whole groups. sample(g, k) gives pixel k's Y, U, V of a group at g.
  int group = 0, groupBytes = 0;
  bool bottomUp = false;
  // Offsets of Y for each pixel of the group and of U and V for each pixel.
  int yOff[8] = {}, uOff[8] = {}, vOff[8] = {};
  bool cljr = false;
  auto set2 = [&](int y0, int u, int y1, int v) {
    group = 2;
    groupBytes = 4;
    yOff[0] = y0;
    yOff[1] = y1;
    uOff[0] = uOff[1] = u;
    vOff[0] = vOff[1] = v;
  };
  switch (compression) {
    case IEFourCC('Y', 'U', 'Y', '2'):
    case IEFourCC('Y', 'U', 'N', 'V'):
      set2(0, 1, 2, 3);
      nominalBits = 16;
      break;
    case IEFourCC('c', 'y', 'u', 'v'):
      bottomUp = true;
      [[fallthrough]];
    case IEFourCC('U', 'Y', 'V', 'Y'):
    case IEFourCC('U', 'Y', 'N', 'V'):
      set2(1, 0, 3, 2);
      nominalBits = 16;
      break;
    case IEFourCC('Y', 'V', 'Y', 'U'):
      set2(0, 3, 2, 1);
      nominalBits = 16;
      break;
    case IEFourCC('I', 'Y', 'U', '1'):  // U Y0 Y1 V Y2 Y3
      group = 4;
      groupBytes = 6;
      yOff[0] = 1, yOff[1] = 2, yOff[2] = 4, yOff[3] = 5;
      for (int k = 0; k < 4; ++k) uOff[k] = 0, vOff[k] = 3;
      nominalBits = 12;
      break;
    case IEFourCC('I', 'Y', 'U', '2'):  // U Y V
      group = 1;
      groupBytes = 3;
      yOff[0] = 1, uOff[0] = 0, vOff[0] = 2;
      nominalBits = 24;
      break;
    case IEFourCC('Y', '4', '1', 'P'):  // U0 Y0 V0 Y1 U4 Y2 V4 Y3 Y4 Y5 Y6 Y7
    {
      group = 8;
      groupBytes = 12;
      bottomUp = true;
      const int ys[8] = {1, 3, 5, 7, 8, 9, 10, 11};
      for (int k = 0; k < 8; ++k) {
        yOff[k] = ys[k];
        uOff[k] = k < 4 ? 0 : 4;
        vOff[k] = k < 4 ? 2 : 6;
      }
      nominalBits = 12;
      break;
    }
    case IEFourCC('Y', '2', '1', '1'):  // Y0 U Y2 V
      group = 4;
      groupBytes = 4;
      yOff[0] = yOff[1] = 0, yOff[2] = yOff[3] = 2;
      for (int k = 0; k < 4; ++k) uOff[k] = 1, vOff[k] = 3;
      nominalBits = 8;
      break;
    case IEFourCC('C', 'L', 'J', 'R'):
      group = 4;
      groupBytes = 4;
      cljr = true;
      nominalBits = 8;
      break;
    default:
      return 0;
  }
  const int64_t groups = (W + group - 1) / group;
  const int64_t stride = groups * groupBytes;
  if (frameLen / stride < H) return 0;
  if (!bitmap->Allocate(w, h, ie24RGB)) return 0;
  for (int64_t y = 0; y < H; ++y) {
    const uint8_t* sr = frame + y * stride;
    uint8_t* d = bitmap->GetScanline(static_cast<int32_t>(bottomUp ? H - 1 - y : y));
    for (int64_t g = 0; g < groups; ++g) {
      const uint8_t* gp = sr + g * groupBytes;
      const int64_t x0 = g * group;
      const int n = static_cast<int>(std::min<int64_t>(group, W - x0));
      if (cljr) {
        // 5-bit Y and 6-bit U, V widened to 8 bits by repeating their top bits.
        const uint32_t v = iebytes::U32(gp);
        const uint32_t v6 = v & 0x3F, u6 = (v >> 6) & 0x3F;
        const uint8_t U = static_cast<uint8_t>((u6 << 2) | (u6 >> 4));
        const uint8_t V = static_cast<uint8_t>((v6 << 2) | (v6 >> 4));
        for (int k = 0; k < n; ++k) {
          const uint32_t y5 = (v >> (12 + 5 * k)) & 0x1F;
          YUVToTRGB(t, static_cast<uint8_t>((y5 << 3) | (y5 >> 2)), U, V, d + (x0 + k) * 3);
        }
      } else {
        for (int k = 0; k < n; ++k) YUVToTRGB(t, gp[yOff[k]], gp[uOff[k]], gp[vOff[k]], d + (x0 + k) * 3);
      }
    }
  }
  return bitCount > 0 ? bitCount : nominalBits;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packed DIB writer

std::vector<uint8_t> _CopyBitmaptoDIBEx(TIEBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                        int32_t xdpi, int32_t ydpi) {
  IEDebugLog("_CopyBitmaptoDIBEx: begin");
  std::vector<uint8_t> none;
  if (!bitmap || bitmap->IsEmpty()) return none;
  const TIEPixelFormat pf = bitmap->PixelFormat();
  if (pf != ie1g && pf != ie8p && pf != ie8g && pf != ie24RGB) {
    // Other formats go through a 24-bit copy; the caller's image stays as it is.
    IEDebugLog("_CopyBitmaptoDIBEx: not supported pixel format, converting to 24bit and recurse");
    TIEBitmap copy;
    copy.Assign(bitmap);
    if (copy.IsEmpty() || !copy.ConvertPixelFormat(ie24RGB)) return none;
    return _CopyBitmaptoDIBEx(&copy, x1, y1, x2, y2, xdpi, ydpi);
  }
  const int32_t bw = bitmap->Width(), bh = bitmap->Height();
  if (x2 == 0) x2 = bw;
  if (y2 == 0) y2 = bh;
  x1 = std::clamp(x1, 0, bw);
  x2 = std::clamp(x2, 0, bw);
  y1 = std::clamp(y1, 0, bh);
  y2 = std::clamp(y2, 0, bh);
  if (x2 <= x1 || y2 <= y1) return none;
  const int32_t w = x2 - x1, h = y2 - y1;
  const int32_t bits = pf == ie1g ? 1 : (pf == ie24RGB ? 24 : 8);
  const int64_t L = ((static_cast<int64_t>(w) * bits + 31) / 32) * 4;
  const int64_t table = pf == ie1g ? 8 : (bits == 8 ? 1024 : 0);
  const int64_t size = kInfoHeaderSize + 4 + table + L * h;
  IEDebugLog("_CopyBitmaptoDIBEx: allocate " + std::to_string(size) + " bytes");
  std::vector<uint8_t> dib;
  try {
    dib.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return none;
  }
  uint8_t* p = dib.data();
  iebytes::Put32(p, 40);
  iebytes::Put32(p + 4, static_cast<uint32_t>(w));
  iebytes::Put32(p + 8, static_cast<uint32_t>(h));
  iebytes::Put16(p + 12, 1);
  iebytes::Put16(p + 14, static_cast<uint16_t>(bits));
  iebytes::Put32(p + 24, static_cast<uint32_t>(static_cast<int64_t>(xdpi * 39.3700787)));
  iebytes::Put32(p + 28, static_cast<uint32_t>(static_cast<int64_t>(ydpi * 39.3700787)));
  uint8_t* tab = p + kInfoHeaderSize;
  uint8_t* rows = tab + table;
  if (pf == ie1g) {
    IEDebugLog("_CopyBitmaptoDIBEx: ie1g");
    std::memset(tab + 4, 255, 4);
    const int64_t srcLen = bitmap->RowLen();
    for (int32_t i = 0; i < h; ++i)
      CopyBitRun(rows + i * L, bitmap->GetScanline(y2 - 1 - i), 0, srcLen, w, x1);
  } else if (bits == 8) {
    IEDebugLog("_CopyBitmaptoDIBEx: ie8g or ie8p");
    if (pf == ie8p) {
      const int32_t n = std::min(bitmap->GetPaletteLen(), 256);
      for (int32_t i = 0; i < n; ++i) {
        const TRGB e = bitmap->GetPaletteColor(i);
        tab[i * 4] = e.b;
        tab[i * 4 + 1] = e.g;
        tab[i * 4 + 2] = e.r;
      }
    } else {
      for (int i = 0; i < 256; ++i) tab[i * 4] = tab[i * 4 + 1] = tab[i * 4 + 2] = static_cast<uint8_t>(i);
    }
    for (int32_t i = 0; i < h; ++i) std::memcpy(rows + i * L, bitmap->GetScanline(y2 - 1 - i) + x1, w);
  } else {
    IEDebugLog("_CopyBitmaptoDIBEx: ie24RGB");
    for (int32_t i = 0; i < h; ++i)
      std::memcpy(rows + i * L, bitmap->GetScanline(y2 - 1 - i) + static_cast<int64_t>(x1) * 3,
                  static_cast<size_t>(w) * 3);
  }
  return dib;
}

// ---------------------------------------------------------------------------
// Annotation pictures

bool IEAnnotDIBDecode(const uint8_t* dib, int64_t length, TIEBitmap& image) {
  return DIBToIEBitmap(dib, length, &image) != 0;
}

bool IEAnnotDIBEncode(TIEBitmap& image, int32_t dpiX, int32_t dpiY, std::vector<uint8_t>& dib) {
  dib = _CopyBitmaptoDIBEx(&image, 0, 0, 0, 0, dpiX, dpiY);
  return !dib.empty();
}

void IEInstallAnnotDIBCodec() {
  IEAnnotDIBDecoder = IEAnnotDIBDecode;
  IEAnnotDIBEncoder = IEAnnotDIBEncode;
}
