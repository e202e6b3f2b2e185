// TIEBitmap: copying whole images and rectangles, filling, canvas-size changes,
// single pixels, the alpha plane, the platform-bitmap bridge and the raw record
// "TIEBITMAPRAW" that undo entries and layer streams store.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/iehelpers.h"
#include "platform/base/stream.h"
#include "platform/graphics/bitmap.h"
#include "core/iecmyk.h"
#include "core/iedib.h"
#include "core/iemask.h"
#include "core/ieconversions.h"

namespace {

// Trunc of a fill value, saturated (NaN gives 0) so no input is undefined.
int64_t TruncValue(double v) {
  if (std::isnan(v)) return 0;
  // The limits sit just inside the int64 range, whose top is about 9.223e18, so the cast at the
  // end meets only values it can represent.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Bytes per pixel of the byte-addressed formats (0 for ie1g and ieNull).
int BytesPerPixel(TIEPixelFormat f) {
  switch (f) {
    case ie8p:
    case ie8g: return 1;
    case ie16g: return 2;
    case ie24RGB:
    case ieCIELab: return 3;
    case ie32f:
    case ieCMYK:
    case ie32RGB: return 4;
    case ieRGB48: return 6;
    default: return 0;
  }
}

using ModeScope = TIEAccessModeScope;

// One pixel of the fill colour or level in the format's byte layout; false for
// formats without a byte layout (ie1g, ieNull).
bool FillPixel(TIEPixelFormat f, double value, uint8_t* out) {
  // Integer and colour formats use the truncated value, while ie32f below takes the untruncated
  // one, so 0.5 stays 0.5 there. The buffer must hold at least 6 bytes, the size of an ieRGB48
  // pixel.
  const int64_t v = TruncValue(value);
  TRGB c;
  switch (f) {
    case ie8p:
    // The cast keeps the low 8 bits and does not saturate: 256 writes 0 and -1 writes 255.
    case ie8g: out[0] = static_cast<uint8_t>(v); return true;
    case ie16g: {
      const uint16_t w = static_cast<uint16_t>(v);
      std::memcpy(out, &w, 2);
      return true;
    }
    case ie32f: {
      const float fv = static_cast<float>(value);
      std::memcpy(out, &fv, 4);
      return true;
    }
    case ie24RGB:
      ColorToTRGB(static_cast<TColor>(v), c);
      std::memcpy(out, &c, 3);
      return true;
    case ie32RGB:
      ColorToTRGB(static_cast<TColor>(v), c);
      std::memcpy(out, &c, 3);
      // The zero completes the 4-byte pixel, but Fill and FillRect copy just the first three
      // bytes, so a stored fourth byte survives both.
      out[3] = 0;
      return true;
    case ieCMYK: {
      ColorToTRGB(static_cast<TColor>(v), c);
      // RGBToCMYK is handed the colour as one integer with blue in the low byte, green above it
      // and red in bits 16 to 23.
      const int32_t k = RGBToCMYK(static_cast<int32_t>(c.b) | (static_cast<int32_t>(c.g) << 8) |
                                  (static_cast<int32_t>(c.r) << 16));
      std::memcpy(out, &k, 4);
      return true;
    }
    case ieRGB48: {
      ColorToTRGB(static_cast<TColor>(v), c);
      // Multiplying by 257 repeats the byte in both halves of the word, so the full range is
      // reached: 255 becomes 65535 and 128 becomes 32896.
      const TRGB48 w{static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
                     static_cast<uint16_t>(c.b * 257)};
      std::memcpy(out, &w, 6);
      return true;
    }
    case ieCIELab:
      ColorToTRGB(static_cast<TColor>(v), c);
      IERGBToCIELab(out, TRGBToPacked(c));
      return true;
    default: return false;
  }
}

// Decides Full for the colour formats of Fill, where the flag stands for an image that is white
// throughout.
bool FillColorIsWhite(double value) {
  TRGB c;
  ColorToTRGB(static_cast<TColor>(TruncValue(value)), c);
  return c.r == 255 && c.g == 255 && c.b == 255;
}

// Sets or clears bits x1..x2 (inclusive) of a 1-bit row.
void FillBits(uint8_t* row, int64_t x1, int64_t x2, bool set) {
  // Works in three steps: single bits up to a byte boundary, whole bytes with memset, then the
  // remaining bits. For x1 = 3 and x2 = 20 it sets bits 3 to 7, then byte 1 (bits 8 to 15), then
  // bits 16 to 20.
  int64_t x = x1;
  for (; x <= x2 && (x & 7) != 0; ++x) IESetBit(row, x, set);
  // When the run ended inside its first byte, x is already x2 + 1 and this gives 0, so neither of
  // the later steps writes anything.
  const int64_t whole = (x2 + 1 - x) >> 3;
  if (whole > 0) {
    std::memset(row + (x >> 3), set ? 0xFF : 0x00, static_cast<size_t>(whole));
    x += whole * 8;
  }
  for (; x <= x2; ++x) IESetBit(row, x, set);
}

// Clips a rectangle copy to both bitmaps (64-bit, so no argument overflows).
// False when nothing is left.
bool ClipCopy(int64_t& sx, int64_t& sy, int64_t& dx, int64_t& dy, int64_t& w, int64_t& h, int64_t srcW,
              int64_t srcH, int64_t dstW, int64_t dstH) {
  // A negative destination start cuts off the left of the run and moves the source along by the
  // same amount: sx = 0, dx = -5, w = 20 becomes sx = 5, dx = 0, w = 15. The distance between
  // source and destination stays the same through all four adjustments.
  if (dx < 0) {
    sx -= dx;
    w += dx;
    dx = 0;
  }
  // The source is tested after the destination, because the step above may already have raised it.
  // With sx = -5, dx = -2, w = 20 the first step gives sx = -3, w = 18 and this one gives sx = 0,
  // dx = 3, w = 15.
  if (sx < 0) {
    dx -= sx;
    w += sx;
    sx = 0;
  }
  if (dy < 0) {
    sy -= dy;
    h += dy;
    dy = 0;
  }
  if (sy < 0) {
    dy -= sy;
    h += sy;
    sy = 0;
  }
  // The size can come out zero or negative here, for a rectangle wholly outside or for a negative
  // width or height passed in. The arguments have been changed even when the result is false, so
  // the caller must not use them then.
  w = std::min({w, srcW - sx, dstW - dx});
  h = std::min({h, srcH - sy, dstH - dy});
  return w > 0 && h > 0;
}

// ---- raw record ----

constexpr char kRawSignature[12] = {'T', 'I', 'E', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W'};
// Fixed part after the palette: width, height, format, full, palette colour
// count, value min, value max, four channel offsets, force adjust, contrast,
// row alignment.
constexpr int64_t kRawTailSize = 4 + 4 + 1 + 1 + 4 + 8 + 8 + 16 + 1 + 4 + 4;

// Writes the low byte first by shifting, so the record is the same whatever the byte order of the
// machine, and moves p past the field. The caller provides the room.
void PutI32(uint8_t*& p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
  p += 4;
}
// Stores the bit pattern of the double, low byte first, so GetF64 restores exactly the same value.
void PutF64(uint8_t*& p, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
  p += 8;
}
// The bytes are widened to unsigned before the shift, since a byte of 128 or more shifted by 24
// would not fit a signed int. Moves p forward like PutI32, so fields must be read in the order
// they were written.
int32_t GetI32(const uint8_t*& p) {
  const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  p += 4;
  return static_cast<int32_t>(u);
}
double GetF64(const uint8_t*& p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
  p += 8;
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

// Reads from a bounded buffer or from a stream; a short read is a failure.
class RawSource {
public:
  // A buffer takes precedence when both sources are given, and a negative length counts as an
  // empty buffer.
  RawSource(const uint8_t* buffer, int64_t length, TStream* stream)
      : buf_(buffer), left_(buffer ? std::max<int64_t>(length, 0) : 0), stream_(buffer ? nullptr : stream) {}
  // A buffer that is too short is left unconsumed, whereas a stream may already have moved when
  // its count falls short. Zero bytes always succeed, which a record without palette entries
  // relies on.
  bool Read(void* out, int64_t n) {
    if (n <= 0) return true;
    if (stream_) return stream_->Read(out, n) == n;
    if (!buf_ || left_ < n) return false;
    std::memcpy(out, buf_, static_cast<size_t>(n));
    buf_ += n;
    left_ -= n;
    consumed_ += n;
    return true;
  }
  bool Skip(int64_t n) {
    // Skipping is done by reading into a scratch block, which works for a stream as well as a
    // buffer. 10000 bytes take reads of 4096, 4096 and 1808.
    uint8_t tmp[4096];
    while (n > 0) {
      const int64_t k = std::min<int64_t>(n, sizeof tmp);
      if (!Read(tmp, k)) return false;
      n -= k;
    }
    return true;
  }
  // Whether at least n more bytes can be had, where that is cheap to know
  // (a buffer, a memory or a file stream); true when it cannot be known.
  bool MayHold(int64_t n) {
    // LoadRawFromStream asks this before it allocates, so a record that claims more pixels than
    // there are bytes left is refused early. True is no promise for other kinds of stream: the
    // reads themselves still have to be checked.
    if (!stream_) return left_ >= n;
    if (dynamic_cast<TMemoryStream*>(stream_) || dynamic_cast<THandleStream*>(stream_)) {
      try {
        return stream_->Size() - stream_->Position() >= n;
      } catch (...) {
        return true;
      }
    }
    return true;
  }
  // Counts bytes taken from a buffer and stays 0 for a stream, which keeps its own position.
  int64_t Consumed() const { return consumed_; }

private:
  const uint8_t* buf_;
  int64_t left_;
  TStream* stream_;
  int64_t consumed_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Copying

void TIEBitmap::AssignImage(TIEBitmap* source) {
  // Takes over size, format, pixels and palette of the source, while this bitmap keeps its own
  // storage location and its own alpha plane. An empty source, or the bitmap itself, changes
  // nothing.
  if (!source || source == this || source->IsEmpty()) return;
  TIEPixelFormat format = source->GetPixelFormat();
  const int32_t w = source->GetWidth(), h = source->GetHeight();
  // The plane is set aside while the pixel storage is replaced. Every early return below has to
  // put it back, or it would be destroyed with the local pointer.
  std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
  if (fLocation == ieTBitmap) {
    // A platform bitmap holds no float, CMYK, 48-bit or Lab pixels.
    if (format == ie32f || format == ieCMYK || format == ieRGB48 || format == ieCIELab) {
      fAlphaChannel = std::move(alpha);
      return;
    }
    fPalette.clear();
    fPaletteLen = 0;
    fWidth = w;
    fHeight = h;
    SetFormatFields(format);
    // If the platform bitmap cannot be allocated, the old image is already gone, so the bitmap is
    // left consistently empty rather than with a size and no rows.
    if (!AllocateTBitmapStorage(fRowLen * static_cast<int64_t>(h))) {
      fRowTable.clear();
      ResetEmpty();
      fAlphaChannel = std::move(alpha);
      return;
    }
    if (format == ie8p) {
      fPalette.assign(256, TRGB{});
      fPaletteLen = 256;
    }
  } else {
    FreeImage(false);
    // AllocateStorage takes no arguments and works from these fields, so size and format must be
    // set before it is called.
    fWidth = w;
    fHeight = h;
    fPixelFormat = format;
    if (!AllocateStorage()) {
      FreeImage(false);
      fAlphaChannel = std::move(alpha);
      return;
    }
  }
  NeedsRealloc = false;
  // With equal format, row length and row order the two files have the same layout, so the pixel
  // data can be copied in one piece instead of row by row.
  if (fLocation == ieFile && source->fLocation == ieFile && fPixelFormat == source->fPixelFormat &&
      fRowLen == source->fRowLen && !fTopDownRows && !source->fTopDownRows) {
    ModeScope rs(source, iemRead), ws(this, iemWrite);
    // Both sides give up their mapped rows before the file contents are copied underneath them.
    UnmapRows();
    source->UnmapRows();
    source->fFileBuffer->CopyTo(fFileBuffer.get(), fRowLen * static_cast<int64_t>(fHeight), 0);
  } else {
    CopyRowsFrom(*source);
  }
  // Full claims that every value is at its maximum. It is cleared rather than carried over, which
  // costs a shortcut at most, whereas a wrong true would misstate the pixels.
  Full = false;
  source->CopyPaletteTo(this);
  // The plane stays, kept at the image's size (a plane of another size would
  // be read past its rows); new parts are opaque.
  if (alpha && !IsAlpha) {
    const int32_t aw = alpha->GetWidth(), ah = alpha->GetHeight();
    if (aw != fWidth || ah != fHeight) {
      alpha->SetWidth(fWidth);
      alpha->SetHeight(fHeight);
      // The two fills cover the right strip and the bottom strip of the grown plane, and the
      // corner belongs to both. A 100 x 80 plane grown to 120 x 90 gets columns 100 to 119 and
      // rows 80 to 89 set to 255.
      if (aw < fWidth) alpha->FillRect(aw, 0, fWidth - 1, fHeight - 1, 255);
      if (ah < fHeight) alpha->FillRect(0, ah, fWidth - 1, fHeight - 1, 255);
    }
    fAlphaChannel = std::move(alpha);
  }
}

// Copies pixels between equal formats, or from ie1g to ie24RGB as black and white; for other pairs
// nothing happens and nothing is reported. Palette, alpha plane and the destination's Full flag
// are left to the caller, which is why CopyMaskedTo copies the palette itself.
void TIEBitmap::CopyRectTo(TIEBitmap* destination, int32_t sourceX, int32_t sourceY, int32_t destX, int32_t destY,
                           int32_t width, int32_t height) {
  if (!destination || IsEmpty() || destination->IsEmpty()) return;
  destination->RecallLoans();  // its rows may be written without GetScanline
  const TIEPixelFormat sf = GetPixelFormat(), df = destination->GetPixelFormat();
  enum { kBytes, kBits, kBitsToRGB } mode;
  int bpp = 0;
  if (sf == df && sf != ie1g) {
    bpp = BytesPerPixel(sf);
    if (bpp == 0) return;
    mode = kBytes;
  } else if (sf == ie1g && df == ie1g) {
    mode = kBits;
  } else if (sf == ie1g && df == ie24RGB) {
    mode = kBitsToRGB;
  } else {
    return;
  }
  // The arguments are widened first, because clipping adds and subtracts them and 32-bit sums such
  // as x plus width could overflow.
  int64_t sx = sourceX, sy = sourceY, dx = destX, dy = destY, w = width, h = height;
  if (!ClipCopy(sx, sy, dx, dy, w, h, fWidth, fHeight, destination->fWidth, destination->fHeight)) return;

  const bool same = destination == this;
  // Whole unpadded rows of two single memory blocks: the rectangle is one
  // contiguous range in each.
  if (mode == kBytes && !same && sx == 0 && dx == 0 && w * bpp == fRowLen && fRowLen == destination->fRowLen &&
      fLocation == ieMemory && destination->fLocation == ieMemory && fSegmentCount == 0 &&
      destination->fSegmentCount == 0 && fAlignedBase && destination->fAlignedBase &&
      fTopDownRows == destination->fTopDownRows) {
    // In a bottom-up bitmap the last row has the lowest address, in a top-down one the first row
    // has. Taking the smaller of the two finds the start of the range in both cases.
    const uint8_t* s = std::min(GetScanline(static_cast<int32_t>(sy)), GetScanline(static_cast<int32_t>(sy + h - 1)));
    uint8_t* d = std::min(destination->GetScanline(static_cast<int32_t>(dy)),
                          destination->GetScanline(static_cast<int32_t>(dy + h - 1)));
    std::memmove(d, s, static_cast<size_t>(h * fRowLen));
    return;
  }
  // Within one bitmap the same rows are read and written, so a single read-write scope serves
  // both; a second scope is opened just for a separate destination.
  ModeScope rs(this, same ? iemReadWrite : iemRead);
  std::unique_ptr<ModeScope> ws;
  if (!same) ws = std::make_unique<ModeScope>(destination, iemReadWrite);
  // Rows of a file-backed bitmap are valid only until its next row request,
  // and a rectangle may overlap itself: a copy within one bitmap goes through
  // a row buffer, walking rows away from the overlap.
  const int64_t srcBytes = mode == kBytes ? w * bpp : (w + 7) / 8 + 1;
  std::vector<uint8_t> tmp(same ? static_cast<size_t>(srcBytes) : 0);
  // When the rectangle moves down, the last row goes first. With sy = 0, dy = 1 and h = 3 the
  // order is 2 to 3, 1 to 2, 0 to 1; going from the top would overwrite row 1 before it was read.
  // Sideways overlap is taken care of by the row buffer.
  const bool upward = same && dy > sy;
  for (int64_t i = 0; i < h; ++i) {
    const int64_t r = upward ? h - 1 - i : i;
    const uint8_t* s = GetScanline(static_cast<int32_t>(sy + r));
    if (!s) continue;
    int64_t sbit = sx;  // first source bit for ie1g
    if (same) {
      if (mode == kBytes) {
        std::memcpy(tmp.data(), s + sx * bpp, static_cast<size_t>(srcBytes));
      } else {
        std::memset(tmp.data(), 0, tmp.size());
        CopyBitRun(tmp.data(), s, 0, fRowLen, w, sx);
        // CopyBitRun has moved the run to the start of the row buffer, so reading now begins at
        // bit 0 instead of sx.
        sbit = 0;
      }
      s = tmp.data();
    }
    uint8_t* d = destination->GetScanline(static_cast<int32_t>(dy + r));
    if (!d) continue;
    switch (mode) {
      case kBytes:
        std::memcpy(d + dx * bpp, same ? s : s + sx * bpp, static_cast<size_t>(w * bpp));
        break;
      case kBits:
        // The length passed belongs to the row that s points to: the whole scanline, or the short
        // row buffer for a copy within one bitmap.
        CopyBitRun(d, s, dx, same ? static_cast<int64_t>(tmp.size()) : fRowLen, w, sbit);
        break;
      case kBitsToRGB: {
        uint8_t* p = d + dx * 3;
        for (int64_t x = 0; x < w; ++x, p += 3) {
          const uint8_t v = IEGetBit(s, sbit + x) ? 255 : 0;
          p[0] = p[1] = p[2] = v;
        }
        break;
      }
    }
  }
}

// Combines two alpha planes by keeping the larger value of each pair: 200 over 128 gives 200, 50
// over 128 leaves 128. Both bitmaps need an ie8g plane, otherwise nothing happens. The rectangle
// is clipped to the planes, not to the images they belong to.
void TIEBitmap::MergeAlphaRectTo(TIEBitmap* destination, int32_t sourceX, int32_t sourceY, int32_t destX,
                                 int32_t destY, int32_t width, int32_t height) {
  if (!destination) return;
  TIEBitmap* sa = GetAlphaChannel();
  TIEBitmap* da = destination->GetAlphaChannel();
  if (!sa || !da || sa->IsEmpty() || da->IsEmpty()) return;
  if (sa->GetPixelFormat() != ie8g || da->GetPixelFormat() != ie8g) return;
  int64_t sx = sourceX, sy = sourceY, dx = destX, dy = destY, w = width, h = height;
  if (!ClipCopy(sx, sy, dx, dy, w, h, sa->fWidth, sa->fHeight, da->fWidth, da->fHeight)) return;
  const bool same = sa == da;
  ModeScope rs(sa, same ? iemReadWrite : iemRead);
  std::unique_ptr<ModeScope> ws;
  if (!same) ws = std::make_unique<ModeScope>(da, iemReadWrite);
  std::vector<uint8_t> tmp(static_cast<size_t>(w));
  const bool upward = same && dy > sy;
  for (int64_t i = 0; i < h; ++i) {
    const int64_t r = upward ? h - 1 - i : i;
    const uint8_t* s = sa->GetScanline(static_cast<int32_t>(sy + r));
    if (!s) continue;
    // The source row is copied out before the destination row is requested, because both may come
    // from the same file-backed plane, where the second request can invalidate the first pointer.
    std::memcpy(tmp.data(), s + sx, static_cast<size_t>(w));
    uint8_t* d = da->GetScanline(static_cast<int32_t>(dy + r));
    if (!d) continue;
    d += dx;
    for (int64_t x = 0; x < w; ++x) {
      if (tmp[x] > d[x]) d[x] = tmp[x];
    }
  }
  // Values only rise: a full plane stays full.
}

// Moves the inclusive rectangle x1..x2, y1..y2 by way of a temporary bitmap, so source and
// destination may overlap freely. Parts that land outside the image are dropped by the final
// CopyRectTo.
void TIEBitmap::MoveRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t destX, int32_t destY,
                         double fillValue, bool fill) {
  if (IsEmpty()) return;
  // Only the part inside the image moves; the destination shifts with it.
  int64_t l = x1, t = y1, r = x2, b = y2, dx = destX, dy = destY;
  // Cutting columns off the left moves the target right by as many: x1 = -10 with destX = 50
  // becomes l = 0 with dx = 60.
  if (l < 0) {
    dx -= l;
    l = 0;
  }
  if (t < 0) {
    dy -= t;
    t = 0;
  }
  r = std::min<int64_t>(r, fWidth - 1);
  b = std::min<int64_t>(b, fHeight - 1);
  if (l > r || t > b) return;
  const int32_t w = static_cast<int32_t>(r - l + 1), h = static_cast<int32_t>(b - t + 1);
  TIEBitmap temp;
  // The temporary uses the same kind of storage as the image, except that for a platform bitmap
  // plain memory is enough.
  temp.fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
  temp.FileThreshold = FileThreshold;
  const TIEPixelFormat f = GetPixelFormat();
  // If the temporary cannot be allocated, the method stops here, before the image has been
  // touched.
  if (!temp.Allocate(w, h, f)) return;
  CopyRectTo(&temp, static_cast<int32_t>(l), static_cast<int32_t>(t), 0, 0, w, h);
  // The vacated area is filled before the pixels are put back. In the other order the fill would
  // erase the moved pixels wherever the two rectangles overlap.
  if (fill) FillRect(static_cast<int32_t>(l), static_cast<int32_t>(t), static_cast<int32_t>(r),
                     static_cast<int32_t>(b), fillValue);
  // CopyRectTo takes 32-bit positions. A position that has to be clamped lies far outside the
  // image, so clamping does not change the outcome.
  const int64_t cdx = std::clamp<int64_t>(dx, INT32_MIN, INT32_MAX), cdy = std::clamp<int64_t>(dy, INT32_MIN, INT32_MAX);
  temp.CopyRectTo(this, 0, 0, static_cast<int32_t>(cdx), static_cast<int32_t>(cdy), w, h);
}

// ---------------------------------------------------------------------------
// Filling

void TIEBitmap::Fill(double value) {
  if (IsEmpty()) return;
  const TIEPixelFormat f = GetPixelFormat();
  const int64_t v = TruncValue(value);
  // ie32RGB keeps its fourth bytes, so its rows are read as well as written.
  ModeScope ms(this, f == ie32RGB ? iemReadWrite : iemWrite);
  const size_t rowLen = static_cast<size_t>(fRowLen);
  if (f == ie1g || f == ie8p || f == ie8g) {
    // An ie1g image counts any non-zero value as set. In these formats the row is filled to its
    // full length, padding included.
    const uint8_t byte = f == ie1g ? (v != 0 ? 255 : 0) : static_cast<uint8_t>(v);
    for (int32_t y = 0; y < fHeight; ++y)
      if (uint8_t* row = GetScanline(y)) std::memset(row, byte, rowLen);
    Full = f == ie1g ? v != 0 : v == 255;
    return;
  }
  // Eight bytes leave room for the largest pixel FillPixel writes, the 6 bytes of ieRGB48.
  uint8_t px[8];
  if (!FillPixel(f, value, px)) return;
  const int bpp = BytesPerPixel(f);
  if (f == ie32RGB) {
    for (int32_t y = 0; y < fHeight; ++y) {
      uint8_t* row = GetScanline(y);
      if (!row) continue;
      for (int32_t x = 0; x < fWidth; ++x, row += 4) std::memcpy(row, px, 3);
    }
  } else {
    // One row of the pattern, copied into every row.
    std::vector<uint8_t> pattern(static_cast<size_t>(fWidth) * bpp);
    // The buffer length is an exact multiple of bpp, so the last pixel ends at the end of the
    // buffer. Building the row once lets the rows below be plain copies.
    for (size_t i = 0; i < pattern.size(); i += bpp) std::memcpy(pattern.data() + i, px, bpp);
    for (int32_t y = 0; y < fHeight; ++y)
      if (uint8_t* row = GetScanline(y)) std::memcpy(row, pattern.data(), pattern.size());
  }
  // What counts as full depends on the format: the highest word for ie16g, exactly 1.0 for ie32f,
  // and white for the colour formats, which are what remains for the default case.
  switch (f) {
    case ie16g: Full = v == 65535; break;
    case ie32f: Full = value == 1.0; break;
    default: Full = FillColorIsWhite(value); break;
  }
}

// Fills the inclusive rectangle after clipping it to the image; a rectangle outside it, or one
// with swapped corners, does nothing. Unlike Fill it leaves the Full flag as it was.
void TIEBitmap::FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value) {
  if (IsEmpty()) return;
  const TIEPixelFormat f = GetPixelFormat();
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fWidth - 1);
  y2 = std::min(y2, fHeight - 1);
  if (x1 > x2 || y1 > y2) return;
  // Pixels to the left and right of the rectangle share its rows and must survive, so the rows are
  // opened for reading as well, unlike in Fill.
  ModeScope ms(this, iemReadWrite);
  if (f == ie1g) {
    const bool set = TruncValue(value) != 0;
    for (int32_t y = y1; y <= y2; ++y)
      if (uint8_t* row = GetScanline(y)) FillBits(row, x1, x2, set);
    return;
  }
  uint8_t px[8];
  if (!FillPixel(f, value, px)) return;
  const int bpp = BytesPerPixel(f);
  const int64_t n = static_cast<int64_t>(x2) - x1 + 1;
  if (f == ie32RGB) {
    for (int32_t y = y1; y <= y2; ++y) {
      uint8_t* row = GetScanline(y);
      if (!row) continue;
      // Three of the four bytes of each pixel are written, so a prepared row cannot be copied over
      // as is done for the other formats below.
      row += static_cast<int64_t>(x1) * 4;
      for (int64_t x = 0; x < n; ++x, row += 4) std::memcpy(row, px, 3);
    }
    return;
  }
  std::vector<uint8_t> pattern(static_cast<size_t>(n * bpp));
  for (size_t i = 0; i < pattern.size(); i += bpp) std::memcpy(pattern.data() + i, px, bpp);
  for (int32_t y = y1; y <= y2; ++y)
    if (uint8_t* row = GetScanline(y))
      std::memcpy(row + static_cast<int64_t>(x1) * bpp, pattern.data(), pattern.size());
}

// ---------------------------------------------------------------------------
// Size

void TIEBitmap::SetWidth(int32_t width) {
  // A negative or unchanged width is ignored without notice, so a caller that needs the new size
  // has to compare GetWidth afterwards, as ResizeCanvas does.
  if (width == GetWidth() || width < 0) return;
  if (width == 0 && !IsEmpty()) return;  // would lose the image: kept as it is
  // The plane follows only a change that took place, so both keep one size.
  if (ResizeDimension(width, true) && fAlphaChannel) fAlphaChannel->SetWidth(width);
}

void TIEBitmap::SetHeight(int32_t height) {
  if (height == GetHeight() || height < 0) return;
  if (height == 0 && !IsEmpty()) return;
  if (ResizeDimension(height, false) && fAlphaChannel) fAlphaChannel->SetHeight(height);
}

// Changes one dimension and keeps the overlapping pixels at the top left. A platform bitmap
// resizes itself, a bitmap without pixels just records the number, and other storage is moved
// aside, allocated anew and copied back. True means the new size is in force, which SetWidth and
// SetHeight need to know before they resize the plane.
bool TIEBitmap::ResizeDimension(int32_t size, bool horizontal) {
  RecallLoans();
  const int32_t newW = horizontal ? size : fWidth, newH = horizontal ? fHeight : size;
  if (fLocation == ieTBitmap) {
    if (!fVclBitmap) {
      fVclBitmap = new TBitmap();
      fTBitmapNotOwned = false;
    }
    try {
      // The platform bitmap keeps the overlapping pixels at (0, 0).
      if (horizontal) fVclBitmap->SetWidth(size);
      else fVclBitmap->SetHeight(size);
    } catch (...) {
      // Reporting the failure keeps the alpha plane at its old size, in step with the image.
      return false;
    }
    fSyncBitmap = nullptr;
    SyncWithTBitmap();
    Full = false;
    return true;
  }
  // Without pixels there is nothing to copy and no storage is allocated here. This also allows
  // width and height to be set one after the other while the other is still 0.
  if (fPixelFormat == ieNull || fRowLen == 0 || fWidth < 1 || fHeight < 1) {
    if (horizontal) fWidth = size;
    else fHeight = size;
    return true;
  }
  // Checked before the image is moved out, so a size that is refused leaves everything as it was.
  if (!IEPixelCountAllowed(newW, newH)) return false;
  TIEBitmap temp;
  // From here until the rows are copied back, temp holds the image. The storage settings are read
  // from it again so that the new storage is of the same kind as the old.
  MoveImageTo(&temp);
  fLocation = temp.fLocation;
  fRowAlignment = temp.fRowAlignment;
  MemoryKind = temp.MemoryKind;
  DitherMethod = temp.DitherMethod;
  NeedsRealloc = true;
  if (!Allocate(newW, newH, temp.fPixelFormat)) {
    // Keep the image rather than lose it.
    FreeImage(true);
    temp.MoveImageTo(this);
    return false;
  }
  {
    ModeScope rs(&temp, iemRead), ws(this, iemWrite);
    // Only the pixels of the overlap: old padding bytes would otherwise turn
    // into pixels of a wider image.
    const int64_t len = IEBitmapRowLen(std::min(fWidth, temp.fWidth), fBitCount, 8);
    const int32_t h = std::min(fHeight, temp.fHeight);
    // The loop runs over all rows of the new image, not just the shared ones, because the rows
    // added below have to be cleared too.
    for (int32_t y = 0; y < fHeight; ++y) {
      uint8_t* d = GetScanline(y);
      if (!d) continue;
      const uint8_t* s = y < h ? temp.GetScanline(y) : nullptr;
      if (s) {
        std::memcpy(d, s, static_cast<size_t>(len));
        // Bytes beyond the copied pixels are zeroed. With 32-bit alignment, 10 pixels of ie24RGB
        // copy 30 bytes and the other 2 bytes of a 32-byte row are cleared; in a wider image the
        // new pixels start out as zero.
        if (fRowLen > len) std::memset(d + len, 0, static_cast<size_t>(fRowLen - len));
        // The old rows' padding bits lie inside a wider 1-bit row: clear them.
        if (temp.fPixelFormat == ie1g && newW > temp.fWidth) FillBits(d, temp.fWidth, newW - 1, false);
      } else {
        std::memset(d, 0, static_cast<size_t>(fRowLen));
      }
    }
  }
  // Palette, IsAlpha and the alpha plane left with the image and are brought back here. The plane
  // still has its old size; SetWidth or SetHeight adjusts it next.
  temp.CopyPaletteTo(this);
  IsAlpha = temp.IsAlpha;
  fAlphaChannel = std::move(temp.fAlphaChannel);
  Full = false;
  return true;
}

void TIEBitmap::ResizeCanvas(int32_t width, int32_t height, double background, int32_t horizontalAlign,
                             int32_t verticalAlign) {
  // For both alignments 1 centres the content, 2 puts it at the right or bottom edge, and other
  // values keep it at the top left. The order matters: content moves before a shrink cuts it off,
  // but after a growth has made room for it. The old size is remembered because the steps below
  // change it.
  const int32_t w0 = GetWidth(), h0 = GetHeight();
  // Shrinking: the kept part first moves to the top left.
  if (width < w0 && (horizontalAlign == 1 || horizontalAlign == 2)) {
    // Shrinking from 100 to 60 columns keeps the part from column 20 when centred and from column
    // 40 when aligned right.
    const int32_t start = horizontalAlign == 1 ? (w0 - width) / 2 : w0 - width;
    // Nothing is filled behind the moved part, since those columns are cut off next.
    MoveRect(start, 0, start + width - 1, h0 - 1, 0, 0, 0, false);
  }
  if (height < h0 && (verticalAlign == 1 || verticalAlign == 2)) {
    const int32_t start = verticalAlign == 1 ? (h0 - height) / 2 : h0 - height;
    MoveRect(0, start, w0 - 1, start + height - 1, 0, 0, 0, false);
  }
  SetWidth(width);
  SetHeight(height);
  // SetWidth and SetHeight may refuse or fail. The fills and moves below assume the requested
  // size, so they are skipped unless both changes took place.
  if (GetWidth() != width || GetHeight() != height) return;
  // Growing: new area takes the background, then the old content moves.
  if (w0 < width) {
    // Growing from 60 to 100 columns, centred: columns 60 to 99 take the background, then the
    // content moves to column 20 and columns 0 to 19 are filled behind it. The picture ends up in
    // columns 20 to 79 with background on both sides.
    FillRect(w0, 0, width - 1, height - 1, background);
    if (horizontalAlign == 1 || horizontalAlign == 2) {
      const int32_t off = horizontalAlign == 1 ? (width - w0) / 2 : width - w0;
      MoveRect(0, 0, w0 - 1, height - 1, off, 0, background, true);
    }
  }
  // By now the columns have their final place, so whole rows of the new width are filled and
  // moved. The fill also covers what the horizontal step moved within the added rows.
  if (h0 < height) {
    FillRect(0, h0, width - 1, height - 1, background);
    if (verticalAlign == 1 || verticalAlign == 2) {
      const int32_t off = verticalAlign == 1 ? (height - h0) / 2 : height - h0;
      MoveRect(0, 0, width - 1, h0 - 1, 0, off, background, true);
    }
  }
}

void TIEBitmap::Resize(int32_t width, int32_t height, double background, int32_t alphaFill,
                       int32_t horizontalAlign, int32_t verticalAlign) {
  if (width < 1 || height < 1) return;
  // The size is tested before anything changes, so a refusal does not leave the plane resized and
  // the image not.
  if (!IEPixelCountAllowed(width, height)) return;
  // The plane is resized first, with its own fill value and the same alignment. When the image
  // follows, SetWidth and SetHeight find the plane already at the new size and leave it alone; in
  // the opposite order they would crop or extend it at the top left.
  if (fAlphaChannel && !IsAlpha)
    fAlphaChannel->ResizeCanvas(width, height, alphaFill, horizontalAlign, verticalAlign);
  ResizeCanvas(width, height, background, horizontalAlign, verticalAlign);
}

// ---------------------------------------------------------------------------
// Pixels

namespace {
#ifndef NDEBUG
// The single-pixel methods check their coordinates with this assertion alone, and it disappears in
// builds with NDEBUG. Callers must pass coordinates inside the image.
inline void AssertInside(TIEBitmap* b, int32_t x, int32_t y) {
  assert(x >= 0 && y >= 0 && x < b->GetWidth() && y < b->GetHeight());
}
#else
inline void AssertInside(TIEBitmap*, int32_t, int32_t) {}
#endif
// Copies the bytes instead of casting the pointer, so a pixel may start at an address that is not
// aligned for T.
template <typename T>
T LoadAt(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

// This group of methods does not look at the pixel format: the name fixes the element size, and
// the caller must use the one that fits the image. Offsets are computed in 64 bits.
uint8_t TIEBitmap::GetPixelByte(int32_t x, int32_t y) {
  AssertInside(this, x, y);
  return GetScanline(y)[x];
}
void TIEBitmap::SetPixelByte(int32_t x, int32_t y, uint8_t value) {
  AssertInside(this, x, y);
  GetScanline(y)[x] = value;
  // A single write can disprove Full but cannot prove it, as the other pixels are not looked at.
  // So the flag is cleared here and never raised; IESyncFull recomputes it.
  if (value != 255) Full = false;
}
uint16_t TIEBitmap::GetPixelWord(int32_t x, int32_t y) {
  AssertInside(this, x, y);
  return LoadAt<uint16_t>(GetScanline(y) + 2 * static_cast<int64_t>(x));
}
void TIEBitmap::SetPixelWord(int32_t x, int32_t y, uint16_t value) {
  AssertInside(this, x, y);
  std::memcpy(GetScanline(y) + 2 * static_cast<int64_t>(x), &value, 2);
  if (value != 65535) Full = false;
}
float TIEBitmap::GetPixelFloat(int32_t x, int32_t y) {
  AssertInside(this, x, y);
  return LoadAt<float>(GetScanline(y) + 4 * static_cast<int64_t>(x));
}
void TIEBitmap::SetPixelFloat(int32_t x, int32_t y, float value) {
  AssertInside(this, x, y);
  std::memcpy(GetScanline(y) + 4 * static_cast<int64_t>(x), &value, 4);
  // Written as a negated comparison so that NaN, for which every comparison is false, clears the
  // flag as well.
  if (!(value >= 1.0f)) Full = false;
}
TCMYK TIEBitmap::GetPixelCMYK(int32_t x, int32_t y) {
  AssertInside(this, x, y);
  return LoadAt<TCMYK>(GetScanline(y) + 4 * static_cast<int64_t>(x));
}
void TIEBitmap::SetPixelCMYK(int32_t x, int32_t y, TCMYK value) {
  AssertInside(this, x, y);
  std::memcpy(GetScanline(y) + 4 * static_cast<int64_t>(x), &value, 4);
}
TRGB TIEBitmap::GetPixelRGB(int32_t x, int32_t y) {
  AssertInside(this, x, y);
  return LoadAt<TRGB>(GetScanline(y) + 3 * static_cast<int64_t>(x));
}
void TIEBitmap::SetPixelRGB(int32_t x, int32_t y, TRGB value) {
  AssertInside(this, x, y);
  std::memcpy(GetScanline(y) + 3 * static_cast<int64_t>(x), &value, 3);
}
TRGB48 TIEBitmap::GetPixelRGB48(int32_t x, int32_t y) {
  AssertInside(this, x, y);
  return LoadAt<TRGB48>(GetScanline(y) + 6 * static_cast<int64_t>(x));
}
void TIEBitmap::SetPixelRGB48(int32_t x, int32_t y, TRGB48 value) {
  AssertInside(this, x, y);
  std::memcpy(GetScanline(y) + 6 * static_cast<int64_t>(x), &value, 6);
  if (value.r != 65535 || value.g != 65535 || value.b != 65535) Full = false;
}
// The address points into the row returned by GetScanline. For a file-backed bitmap it holds only
// until the next row is requested, so it should not be kept.
TRGB* TIEBitmap::GetRGBPixelAddress(int32_t x, int32_t y) {
  AssertInside(this, x, y);
  return reinterpret_cast<TRGB*>(GetScanline(y) + 3 * static_cast<int64_t>(x));
}

TRGB TIEBitmap::GetPixelAsRGB(int32_t x, int32_t y) {
  TRGB out;
  // Converts a pixel of whatever format to 8-bit colour. A bitmap without pixels yields the
  // default TRGB, checked ahead of the assertion so that asking an empty image is allowed.
  const TIEPixelFormat f = GetPixelFormat();
  if (f == ieNull || IsEmpty()) return out;
  AssertInside(this, x, y);
  const uint8_t* row = GetScanline(y);
  if (!row) return out;
  auto gray = [&out](uint8_t v) { out.r = out.g = out.b = v; };
  switch (f) {
    case ie1g: gray(IEGetBit(row, x) ? 255 : 0); break;
    case ie8p: out = GetPaletteColor(row[x]); break;
    case ie8g: gray(row[x]); break;
    // Keeps the high byte of the word, the one that FillPixel's factor of 257 would have repeated:
    // 32896 reads back as 128.
    case ie16g: gray(static_cast<uint8_t>(LoadAt<uint16_t>(row + 2 * static_cast<int64_t>(x)) >> 8)); break;
    case ie24RGB: out = LoadAt<TRGB>(row + 3 * static_cast<int64_t>(x)); break;
    case ie32f: {
      // A value above 1.0 is white and one below 0.0 black.
      const double v = LoadAt<float>(row + 4 * static_cast<int64_t>(x)) * 255.0;
      // The range is tested before the cast, which is undefined for values that do not fit. NaN
      // becomes black, and fractions are cut off: 0.5 gives 127.5 and so 127.
      gray(static_cast<uint8_t>(std::isnan(v) ? 0 : v >= 255.0 ? 255 : v <= 0.0 ? 0 : static_cast<int32_t>(v)));
      break;
    }
    case ieCMYK: CMYKToRGB(LoadAt<TCMYK>(row + 4 * static_cast<int64_t>(x)), out); break;
    case ieRGB48: {
      const TRGB48 p = LoadAt<TRGB48>(row + 6 * static_cast<int64_t>(x));
      out.r = static_cast<uint8_t>(p.r >> 8);
      out.g = static_cast<uint8_t>(p.g >> 8);
      out.b = static_cast<uint8_t>(p.b >> 8);
      break;
    }
    case ie32RGB: std::memcpy(&out, row + 4 * static_cast<int64_t>(x), 3); break;
    case ieCIELab: {
      const uint8_t* p = row + 3 * static_cast<int64_t>(x);
      IECIELabToRGB(out, static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                             (static_cast<uint32_t>(p[2]) << 16));
      break;
    }
    default: break;
  }
  return out;
}

uint8_t TIEBitmap::GetAlpha(int32_t x, int32_t y) {
  // A bitmap that is itself an alpha plane answers with its own byte. An image without a plane
  // counts as opaque everywhere, hence 255.
  if (IsAlpha) return GetPixelByte(x, y);
  TIEBitmap* a = GetAlphaChannel();
  return a ? a->GetPixelByte(x, y) : 255;
}

void TIEBitmap::SetAlpha(int32_t x, int32_t y, uint8_t value) {
  if (IsAlpha) {
    SetPixelByte(x, y, value);
    return;
  }
  TIEBitmap* a = GetAlphaChannel();
  if (!a) return;
  a->SetPixelByte(x, y, value);
  // A value below 255 also clears the flag of the image that owns the plane, so an image with a
  // partly transparent plane does not go on reporting itself as full.
  if (value != 255) {
    a->Full = false;
    Full = false;
  }
}

// ---------------------------------------------------------------------------
// Tests

bool TIEBitmap::IsGrayScale() {
  const TIEPixelFormat f = GetPixelFormat();
  if (f == ie8p) {
    // The palette is judged alone, without looking at the pixels: a coloured entry makes the
    // answer false even if no pixel uses it.
    for (int32_t i = 0; i < fPaletteLen; ++i) {
      const TRGB& c = fPalette[static_cast<size_t>(i)];
      if (c.r != c.g || c.g != c.b) return false;
    }
    return true;
  }
  if (f == ieCMYK || f == ieCIELab) {
    // These carry colour: gray when every pixel reads back with equal channels.
    ModeScope ms(this, iemRead);
    for (int32_t y = 0; y < fHeight; ++y)
      for (int32_t x = 0; x < fWidth; ++x) {
        const TRGB c = GetPixelAsRGB(x, y);
        if (c.r != c.g || c.g != c.b) return false;
      }
    return true;
  }
  // The formats left over here hold one level per pixel, or no pixels at all, and are gray by
  // nature.
  if (f != ie24RGB && f != ie32RGB && f != ieRGB48) return true;
  ModeScope ms(this, iemRead);
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = GetScanline(y);
    if (!row) continue;
    for (int32_t x = 0; x < fWidth; ++x) {
      if (f == ieRGB48) {
        const TRGB48 p = LoadAt<TRGB48>(row + 6 * static_cast<int64_t>(x));
        if (p.r != p.g || p.g != p.b) return false;
      } else {
        // Pixels are 3 or 4 bytes apart. The fourth byte of ie32RGB is not compared, so it cannot
        // make an image count as coloured.
        const uint8_t* p = row + (f == ie24RGB ? 3 : 4) * static_cast<int64_t>(x);
        if (p[0] != p[1] || p[1] != p[2]) return false;
      }
    }
  }
  return true;
}

bool TIEBitmap::IsAllZero() {
  if (IsEmpty()) return true;
  ModeScope ms(this, iemRead);
  // The row length at 8-bit alignment leaves out the padding bytes: 10 pixels of ie24RGB are
  // checked over 30 bytes even if the row occupies 32.
  const int64_t len = IEBitmapRowLen(fWidth, fBitCount, 8);
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = GetScanline(y);
    if (!row) continue;
    for (int64_t i = 0; i < len; ++i)
      if (row[i] != 0) return false;
  }
  return true;
}

void IESyncFull(TIEBitmap* bitmap) {
  // Recomputes Full from the stored bytes and stops at the first one that is not 255. An empty
  // bitmap is never full.
  if (!bitmap) return;
  if (bitmap->IsEmpty()) {
    bitmap->Full = false;
    return;
  }
  // The access mode is switched to reading for the scan and put back before Full is set, so the
  // caller's setting is unchanged afterwards.
  const uint8_t saved = bitmap->AccessMode;
  bitmap->AccessMode = iemRead;
  const int64_t len = IEBitmapRowLen(bitmap->GetWidth(), bitmap->GetBitCount(), 8);
  bool full = true;
  for (int32_t y = 0; y < bitmap->GetHeight() && full; ++y) {
    const uint8_t* row = bitmap->GetScanline(y);
    if (!row) continue;
    for (int64_t i = 0; i < len; ++i)
      if (row[i] != 255) {
        full = false;
        break;
      }
  }
  bitmap->AccessMode = saved;
  bitmap->Full = full;
}

// ---------------------------------------------------------------------------
// Alpha plane

void TIEBitmap::RemoveAlphaChannel(bool merge, TColor background) {
  // Drops the plane, after blending the pixels over the background if asked to. Blending applies
  // to ie24RGB; with other formats the plane goes and the pixels stay as they are.
  if (IsAlpha || !fAlphaChannel) return;
  if (merge && GetPixelFormat() == ie24RGB) {
    // c := bg + round((c - bg) * a / 255): alpha 255 keeps the pixel, 0 gives
    // the background.
    TRGB bg;
    ColorToTRGB(background, bg);
    TIEBitmap* a = fAlphaChannel.get();
    ModeScope ms(this, iemReadWrite), as(a, iemRead);
    // The plane may differ in size from the image, so just the shared part is blended.
    const int32_t h = std::min(fHeight, a->GetHeight());
    const int32_t w = std::min(fWidth, a->GetWidth());
    // Rounds to nearest on both sides of zero, because integer division cuts towards zero and an
    // unsplit formula would be biased for pixels darker than the background. Pixel 100 over 200 at
    // alpha 128: n = -12800, q = -(12927 / 255) = -50, result 150. Pixel 200 over 100 gives 150
    // too.
    auto blend = [](uint8_t c, uint8_t b, int32_t al) {
      const int32_t n = (static_cast<int32_t>(c) - b) * al;
      const int32_t q = n >= 0 ? (n + 127) / 255 : -((-n + 127) / 255);
      return static_cast<uint8_t>(b + q);
    };
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* p = GetScanline(y);
      const uint8_t* ar = a->GetScanline(y);
      if (!p || !ar) continue;
      for (int32_t x = 0; x < w; ++x, p += 3) {
        const int32_t al = ar[x];
        if (al == 255) continue;
        p[0] = blend(p[0], bg.b, al);
        p[1] = blend(p[1], bg.g, al);
        p[2] = blend(p[2], bg.r, al);
      }
    }
  }
  fAlphaChannel.reset();
}

// ---------------------------------------------------------------------------
// Selection masks

namespace {

// The mask's box clipped to the image; false when nothing of it is left.
bool MaskBoxInImage(TIEMask* mask, TIEBitmap* image, int32_t& w, int32_t& h) {
  // X2 and Y2 are inclusive and are limited by the image and by the mask itself. A box from 10 to
  // 200 on an image 100 wide ends at 99, so w is 90. A negative X1 or Y1 is refused rather than
  // clipped.
  if (!mask || mask->IsEmpty() || image->IsEmpty()) return false;
  const int64_t x2 = std::min<int64_t>({mask->X2, int64_t{image->Width()} - 1, int64_t{mask->Width()} - 1});
  const int64_t y2 = std::min<int64_t>({mask->Y2, int64_t{image->Height()} - 1, int64_t{mask->Height()} - 1});
  if (mask->X1 < 0 || mask->Y1 < 0 || x2 < mask->X1 || y2 < mask->Y1) return false;
  w = static_cast<int32_t>(x2 - mask->X1 + 1);
  h = static_cast<int32_t>(y2 - mask->Y1 + 1);
  return true;
}

}  // namespace

void TIEBitmap::CopyMaskedTo(TIEBitmap* destination, TIEMask* mask) {
  int32_t w = 0, h = 0;
  if (!destination || destination == this || !MaskBoxInImage(mask, this, w, h)) return;
  // The destination takes the size of the mask's box, not of the image. From here on its former
  // content is gone; the tests above return before that.
  if (!destination->Allocate(w, h, GetPixelFormat())) return;
  CopyPaletteTo(destination);
  // The whole rectangle is copied first and the mask is applied to the result, so the destination
  // must already have its size and palette.
  CopyRectTo(destination, mask->X1, mask->Y1, 0, 0, w, h);
  mask->CopyBitmap(destination, this, true, false, true);
}

void TIEBitmap::CopyMaskedToFilled(TIEBitmap* destination, TIEMask* mask, double fillValue) {
  int32_t w = 0, h = 0;
  if (!destination || destination == this || !MaskBoxInImage(mask, this, w, h)) return;
  if (!destination->Allocate(w, h, GetPixelFormat())) return;
  CopyPaletteTo(destination);
  destination->Fill(fillValue);
  // Fill may just have set the flag for its value, but image pixels are written over it next.
  destination->Full = false;
  mask->CopyBitmap(destination, this, false, false, true);
}

void TIEBitmap::CopyFromTIEMask(TIEMask* mask) {
  // No mask means that everything is selected. 255 is the highest ie8g value and, being non-zero,
  // also sets every bit of an ie1g image.
  if (!mask) {
    Fill(255);
    return;
  }
  const int32_t bpp = mask->BitsPerPixel();
  if ((bpp != 1 && bpp != 8) || mask->Width() < 1 || mask->Height() < 1) return;
  const int32_t w = mask->Width(), h = mask->Height();
  // An alpha plane is always ie8g: a 1-bit mask becomes 0 and 255 there.
  const bool expand = bpp == 1 && IsAlpha;
  if (!Allocate(w, h, bpp == 1 && !expand ? ie1g : ie8g)) return;
  ModeScope ms(this, iemWrite);
  // Mask and bitmap may align their rows differently, so the shorter length bounds the copy on
  // both sides.
  const size_t n = static_cast<size_t>(std::min(mask->RowLen(), fRowLen));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = GetScanline(y);
    const uint8_t* m = mask->GetScanline(y);
    if (!row || !m) continue;
    if (expand) {
      for (int32_t x = 0; x < w; ++x) row[x] = IEGetBit(m, x) ? 255 : 0;
    } else {
      std::memcpy(row, m, n);
    }
  }
  Full = mask->Full;
}

void TIEBitmap::CopyToTIEMask(TIEMask* mask) {
  if (!mask || IsEmpty()) return;
  // An ie1g image gives a 1-bit mask; ie8g and ie24RGB give an 8-bit one, the latter through
  // IEGrayOf. Other formats leave the mask untouched.
  const TIEPixelFormat f = GetPixelFormat();
  if (f != ie1g && f != ie8g && f != ie24RGB) return;
  const int32_t w = fWidth, h = fHeight;
  if (!mask->AllocateBits(w, h, f == ie1g ? 1 : 8)) return;
  ModeScope ms(this, iemRead);
  // Only the pixels are copied: the mask keeps its row padding zero.
  const int64_t whole = f == ie1g ? w / 8 : w;
  // Picks the pixels in the last, partly used byte. For w = 10 one whole byte is copied and 0xFF00
  // >> 2 leaves 0xC0, the top two bits. For w = 16 the cast gives 0, so no extra byte is touched.
  const uint8_t tailMask = f == ie1g ? static_cast<uint8_t>(0xFF00 >> (w & 7)) : 0;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = GetScanline(y);
    uint8_t* m = mask->GetScanline(y);
    if (!row || !m) continue;
    if (f == ie24RGB) {
      for (int32_t x = 0; x < w; ++x, row += 3)
        m[x] = static_cast<uint8_t>(IEGrayOf(row[2], row[1], row[0]) >> 2);
    } else {
      std::memcpy(m, row, static_cast<size_t>(whole));
      if (tailMask) m[whole] = row[whole] & tailMask;
    }
  }
  mask->SyncRect();
  // The flag carries over where the values were copied unchanged; for levels derived from colours
  // it is left false.
  mask->Full = f != ie24RGB && Full;
}

bool IEHandOverImage(TIEBitmap& image, TIEBitmap* destination) {
  // Gives the image to the destination, by moving it where possible. A destination showing a
  // platform bitmap it does not own gets a copy instead, because replacing that bitmap would leave
  // its owner with the old picture. False means the destination did not take the image.
  if (!destination || destination == &image) return false;
  if (destination->Location() != ieTBitmap || !destination->TBitmapNotOwned()) {
    image.MoveImageTo(destination);
    return true;
  }
  // The pixels must land in the platform bitmap that others show.
  const TIEPixelFormat f = image.PixelFormat();
  // These formats do not fit a platform bitmap, as AssignImage shows, so they are first reduced:
  // ie16g to 8-bit gray, the others to ie24RGB.
  if (f == ie16g && !image.ConvertPixelFormat(ie8g)) return false;
  if ((f == ie32f || f == ieCMYK || f == ieRGB48 || f == ieCIELab) && !image.ConvertPixelFormat(ie24RGB))
    return false;
  // The plane is taken off the image so that it can be moved rather than copied, and is attached
  // once the pixels have arrived.
  std::unique_ptr<TIEBitmap> alpha = image.ReplaceAlphaChannel(nullptr);
  if (image.IsEmpty()) {
    destination->RemoveAlphaChannel(false);
    return true;
  }
  destination->Assign(&image);
  // Assign's outcome is not reported directly, so success is judged by whether size and format now
  // agree.
  if (destination->Width() != image.Width() || destination->Height() != image.Height() ||
      destination->PixelFormat() != image.PixelFormat())
    return false;
  if (alpha) {
    alpha->Full = false;
    destination->ReplaceAlphaChannel(std::move(alpha));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Platform bitmaps

void TIEBitmap::CopyFromTBitmap(TBitmap* source) {
  if (!source) return;
  // A bitmap kept as a platform bitmap copies the source into one of its own; other storage
  // converts the source to a TIEPixelFormat and copies it row by row.
  RecallLoans();
  const TPixelFormat pf = source->PixelFormat();
  const int32_t w = source->Width(), h = source->Height();
  if (fLocation == ieTBitmap) {
    // Our own platform bitmap takes a copy. Depths other than 1, 24 and 32
    // bits go in as 24 bits, converted on a private copy: the caller's bitmap
    // stays as it is.
    TBitmap* src = source;
    std::unique_ptr<TBitmap> converted;
    try {
      if (pf != pf1bit && pf != pf24bit && pf != pf32bit) {
        converted = std::make_unique<TBitmap>();
        converted->Assign(*source);
        converted->SetPixelFormat(pf24bit);
        src = converted.get();
      }
      // A borrowed bitmap belongs to someone else and must not be overwritten, so a new one takes
      // its place here and the owner keeps the old one unchanged.
      if (!fVclBitmap || fTBitmapNotOwned) {
        fVclBitmap = new TBitmap();
        fTBitmapNotOwned = false;
      }
      CopyTBitmapSameFormat(src, fVclBitmap);
    } catch (...) {
      // After a failed copy the content is uncertain, so the bitmap is emptied and the fields read
      // back below describe no image.
      if (fVclBitmap) fVclBitmap->SetSize(0, 0);
    }
    fAlphaChannel.reset();
    fSyncBitmap = nullptr;
    fWidth = -1;  // forces the fields to be read back
    SyncWithTBitmap();
    Full = false;
    return;
  }
  const std::vector<TRGBQuad> table = source->ColorTable();
  TIEPixelFormat f;
  switch (pf) {
    case pf1bit: {
      // A 1-bit bitmap becomes ie1g when its table is black then white, matching the rule that a
      // set bit is white. Another two-colour table becomes ie8p, where the bits serve as palette
      // indexes and the colours are kept.
      const bool mono = table.size() == 2 && table[0].rgbRed == 0 && table[0].rgbGreen == 0 &&
                        table[0].rgbBlue == 0 && table[1].rgbRed == 255 && table[1].rgbGreen == 255 &&
                        table[1].rgbBlue == 255;
      f = mono || table.size() != 2 ? ie1g : ie8p;
      break;
    }
    case pf4bit:
    case pf8bit: f = ie8p; break;
    case pf15bit:
    case pf16bit:
    case pf24bit: f = ie24RGB; break;
    case pf32bit: f = ie32RGB; break;
    default: return;
  }
  NeedsRealloc = true;
  if (!Allocate(w, h, f)) return;
  if (f == ie8p) {
    // Stops at 256 entries, which is all an 8-bit pixel can address; a shorter table leaves the
    // other palette entries as allocated.
    for (size_t i = 0; i < table.size() && i < 256; ++i)
      fPalette[i] = {table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
  }
  ModeScope ms(this, iemWrite);
  const TBitmap& src = *source;
  // The two sides may pad their rows differently, so no more than the shorter row is copied.
  const int64_t len = std::min(fRowLen, IEVCLRowLen(w, pf));
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src.ScanLine(y);
    uint8_t* d = GetScanline(y);
    if (!s || !d) continue;
    if (pf == pf1bit && f == ie8p) {
      for (int32_t x = 0; x < w; ++x) d[x] = IEGetBit(s, x) ? 1 : 0;
    } else if (pf == pf15bit || pf == pf16bit) {
      // The low bits stay 0: 0xFFFF in 5-6-5 is (248, 252, 248).
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t v = LoadAt<uint16_t>(s + 2 * static_cast<int64_t>(x));
        uint8_t* p = d + 3 * static_cast<int64_t>(x);
        if (pf == pf15bit) {
          // In 5-5-5 each channel has five bits, moved to the top of the byte: 0x7FFF gives 248
          // for all three. Red comes from the highest bits and goes to p[2], since blue is stored
          // first.
          p[2] = static_cast<uint8_t>(((v >> 10) & 31) << 3);
          p[1] = static_cast<uint8_t>(((v >> 5) & 31) << 3);
        } else {
          p[2] = static_cast<uint8_t>((v >> 11) << 3);
          p[1] = static_cast<uint8_t>(((v >> 5) & 63) << 2);
        }
        p[0] = static_cast<uint8_t>((v & 31) << 3);
      }
    } else {
      std::memcpy(d, s, static_cast<size_t>(len));
    }
  }
  Full = false;
}

// ---------------------------------------------------------------------------
// Raw record

bool TIEBitmap::SaveRawToStream(uint8_t** buffer, int64_t bufferLength, TStream* stream) {
  // Writes the header with the palette, then the rows with their padding, a byte telling whether a
  // plane follows, and then the plane's rows and its Full flag. LoadRawFromStream reads the same
  // order, so a change here needs the same change there.
  if (!buffer && !stream) return false;
  const bool empty = IsEmpty();
  const int32_t w = empty ? 0 : fWidth, h = empty ? 0 : fHeight;
  const int64_t rowLen = empty ? 0 : fRowLen;
  const int32_t palLen = std::clamp(fPaletteLen, 0, 256);
  TIEBitmap* alpha = IsAlpha || empty ? nullptr : fAlphaChannel.get();
  const int64_t alphaRowLen = IEBitmapRowLen(w, 8, 32);

  // 20 is the 12-byte signature plus two 32-bit fields. With 256 palette entries the header takes
  // 20 + 768 + 55 = 843 bytes.
  std::vector<uint8_t> head(static_cast<size_t>(20 + 3 * palLen + kRawTailSize));
  uint8_t* p = head.data();
  std::memcpy(p, kRawSignature, 12);
  p += 12;
  // This field is what LoadRawFromStream reads as the version.
  PutI32(p, 0);
  PutI32(p, palLen);
  for (int32_t i = 0; i < palLen; ++i) {
    const TRGB& c = fPalette[static_cast<size_t>(i)];
    *p++ = c.b;
    *p++ = c.g;
    *p++ = c.r;
  }
  PutI32(p, w);
  PutI32(p, h);
  *p++ = static_cast<uint8_t>(fPixelFormat);
  *p++ = Full ? 1 : 0;
  PutI32(p, PaletteColorCount);
  PutF64(p, ValueMin);
  PutF64(p, ValueMax);
  for (int i = 0; i < 4; ++i) PutI32(p, ChannelOffsets[i]);
  *p++ = static_cast<uint8_t>(ForceAdjust);
  PutI32(p, Contrast);
  // The row length is not stored. The reader derives it from width, format and this alignment, so
  // it has to be the one the rows below were laid out with.
  PutI32(p, fRowAlignment);

  const int64_t rowsSize = rowLen * h;
  const int64_t alphaSize = alpha ? alphaRowLen * h + 1 : 0;
  // The 1 is the byte that announces the plane. A 10 x 10 ie24RGB image at 32-bit alignment with a
  // plane and no palette takes 75 + 320 + 1 + 121 = 517 bytes.
  const int64_t total = static_cast<int64_t>(head.size()) + rowsSize + 1 + alphaSize;

  ModeScope ms(this, iemRead);
  std::unique_ptr<ModeScope> as;
  if (alpha) as = std::make_unique<ModeScope>(alpha, iemRead);
  std::vector<uint8_t> alphaRow(alpha ? static_cast<size_t>(alphaRowLen) : 0);
  auto alphaRowAt = [&](int32_t y) -> const uint8_t* {
    // Rows of the plane at 32-bit alignment, whatever the plane's own.
    const uint8_t* r = y < alpha->GetHeight() ? alpha->GetScanline(y) : nullptr;
    // The row buffer is shared between calls, so the returned pointer is good until the next call.
    // Clearing it first makes missing rows and padding come out as zeros.
    std::memset(alphaRow.data(), 0, alphaRow.size());
    if (r) std::memcpy(alphaRow.data(), r, static_cast<size_t>(std::min(alphaRowLen, alpha->GetRowLen())));
    return alphaRow.data();
  };

  if (buffer) {
    // The size is tested before the first byte is written, so false leaves both the buffer and the
    // caller's pointer as they were.
    if (!*buffer || bufferLength < total) return false;
    // Writing goes through a copy of the pointer. The caller's pointer moves past the record at
    // the end, so another record can follow directly.
    uint8_t* out = *buffer;
    std::memcpy(out, head.data(), head.size());
    out += head.size();
    for (int32_t y = 0; y < h; ++y, out += rowLen) {
      const uint8_t* r = GetScanline(y);
      if (r) std::memcpy(out, r, static_cast<size_t>(rowLen));
      else std::memset(out, 0, static_cast<size_t>(rowLen));
    }
    *out++ = alpha ? 1 : 0;
    if (alpha) {
      for (int32_t y = 0; y < h; ++y, out += alphaRowLen) std::memcpy(out, alphaRowAt(y), alphaRow.size());
      *out++ = alpha->Full ? 1 : 0;
    }
    *buffer = out;
    return true;
  }

  // Room for the rows first, where the stream can grow (a failure is harmless).
  auto reserve = [stream](int64_t n) {
    try {
      const int64_t pos = stream->Position();
      // The stream is only ever enlarged, and its position is restored because changing the size
      // may move it. A stream with enough data after the position keeps its size.
      if (stream->Size() < pos + n) {
        stream->SetSize(pos + n);
        stream->SetPosition(pos);
      }
    } catch (...) {
    }
  };
  stream->WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
  if (rowsSize > 0) reserve(rowsSize);
  std::vector<uint8_t> zero;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* r = GetScanline(y);
    // A row that cannot be fetched is written as zeros, since leaving it out would shift
    // everything after it.
    if (!r) {
      zero.assign(static_cast<size_t>(rowLen), 0);
      r = zero.data();
    }
    stream->WriteBuffer(r, rowLen);
  }
  const uint8_t has = alpha ? 1 : 0;
  stream->WriteBuffer(&has, 1);
  if (alpha) {
    reserve(alphaRowLen * h);
    for (int32_t y = 0; y < h; ++y) stream->WriteBuffer(alphaRowAt(y), alphaRowLen);
    const uint8_t full = alpha->Full ? 1 : 0;
    stream->WriteBuffer(&full, 1);
  }
  return true;
}

bool TIEBitmap::LoadRawFromStream(const uint8_t** buffer, int64_t bufferLength, TStream* stream) {
  if (buffer && !*buffer) return false;
  if (!buffer && !stream) return false;
  // The record is checked and decoded in full before this bitmap is changed, so a short or invalid
  // one leaves the image as it was. A stream, however, stays where reading stopped.
  RawSource src(buffer ? *buffer : nullptr, bufferLength, stream);

  uint8_t lead[20];
  if (!src.Read(lead, sizeof lead)) return false;
  if (std::memcmp(lead, kRawSignature, 12) != 0) return false;
  const uint8_t* p = lead + 12;
  const int32_t version = GetI32(p);
  const int32_t palLen = GetI32(p);
  // The palette count is limited before it is used as a size. Any version from 0 up is accepted
  // and read with the same layout.
  if (version < 0 || palLen < 0 || palLen > 256) return false;
  std::vector<uint8_t> pal(static_cast<size_t>(palLen) * 3);
  if (!src.Read(pal.data(), static_cast<int64_t>(pal.size()))) return false;
  uint8_t tail[kRawTailSize];
  if (!src.Read(tail, kRawTailSize)) return false;
  p = tail;
  const int32_t w = GetI32(p);
  const int32_t h = GetI32(p);
  const uint8_t fmt = *p++;
  const bool full = *p++ != 0;
  const int32_t paletteColorCount = GetI32(p);
  const double valueMin = GetF64(p);
  const double valueMax = GetF64(p);
  int32_t offsets[4];
  for (int i = 0; i < 4; ++i) offsets[i] = GetI32(p);
  const uint8_t forceAdjust = *p++;
  const int32_t contrast = GetI32(p);
  const int32_t align = GetI32(p);
  // Format, size and alignment are tested before use: the byte becomes an enum value below, and
  // the row length is computed from all of them.
  if (fmt < 1 || fmt >= IEPixelFormatCount) return false;
  if (!IEPixelCountAllowed(w, h)) return false;
  if (align != 8 && align != 16 && align != 32) return false;
  const TIEPixelFormat format = static_cast<TIEPixelFormat>(fmt);
  if (fLocation == ieTBitmap && (format == ie32f || format == ieCMYK || format == ieRGB48 || format == ieCIELab))
    return false;
  const int64_t rowLen = IEBitmapRowLen(w, IEBitsPerPixel(format), align);
  // The extra byte is the plane flag that follows the rows in every record.
  if (!src.MayHold(rowLen * h + 1)) return false;

  // Decoded into a bitmap of our own, moved in only when all went well.
  TIEBitmap fresh;
  fresh.FileThreshold = FileThreshold;
  fresh.MemoryKind = MemoryKind;
  fresh.DitherMethod = DitherMethod;
  fresh.IsAlpha = IsAlpha;
  fresh.fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
  fresh.fRowAlignment = align;
  // Rows are read directly into the bitmap's memory, so its row length has to equal the one in the
  // record.
  if (!fresh.Allocate(w, h, format) || fresh.fRowLen != rowLen) return false;
  if (format == ie8p) {
    // Entries beyond the stored count keep what Allocate gave them. For other formats the stored
    // palette has been read to get past it, but is not used.
    for (int32_t i = 0; i < palLen; ++i)
      fresh.fPalette[static_cast<size_t>(i)] = {pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]};
  }
  {
    ModeScope ws(&fresh, iemWrite);
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = fresh.GetScanline(y);
      if (!row || !src.Read(row, rowLen)) return false;
    }
  }
  uint8_t has = 0;
  // A value other than 0 or 1 means the data does not follow the expected layout, so the record is
  // refused.
  if (!src.Read(&has, 1) || has > 1) return false;
  if (has == 1) {
    const int64_t alphaRowLen = IEBitmapRowLen(w, 8, 32);
    if (!src.MayHold(alphaRowLen * h + 1)) return false;
    uint8_t alphaFull = 0;
    if (IsAlpha) {
      // An alpha plane has no plane of its own: the rows are passed over.
      if (!src.Skip(alphaRowLen * h) || !src.Read(&alphaFull, 1)) return false;
    } else {
      auto plane = std::make_unique<TIEBitmap>();
      plane->IsAlpha = true;
      plane->FileThreshold = FileThreshold;
      plane->fLocation = fresh.fLocation;
      if (!plane->Allocate(w, h, ie8g)) return false;
      ModeScope ws(plane.get(), iemWrite);
      // The record stores plane rows at 32-bit alignment while the plane may use another, so each
      // row passes through this buffer and the shorter length is copied.
      std::vector<uint8_t> row(static_cast<size_t>(alphaRowLen));
      for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = plane->GetScanline(y);
        if (!d || !src.Read(row.data(), alphaRowLen)) return false;
        std::memcpy(d, row.data(), static_cast<size_t>(std::min(alphaRowLen, plane->fRowLen)));
      }
      if (!src.Read(&alphaFull, 1)) return false;
      plane->Full = alphaFull != 0;
      fresh.fAlphaChannel = std::move(plane);
    }
  }

  fresh.Full = full;
  // A platform bitmap has to receive the pixels as a copy, and the size is compared afterwards to
  // see whether that worked. Other storage simply takes over the decoded bitmap.
  if (fLocation == ieTBitmap) {
    Assign(&fresh);
    if (GetWidth() != w || GetHeight() != h) return false;
  } else {
    fresh.MoveImageTo(this);
  }
  // The remaining fields are set after the pixels have arrived, so that the transfer cannot
  // replace the recorded values.
  Full = full;
  PaletteColorCount = paletteColorCount;
  ValueMin = valueMin;
  ValueMax = valueMax;
  for (int i = 0; i < 4; ++i) ChannelOffsets[i] = offsets[i];
  ForceAdjust = forceAdjust;
  Contrast = contrast;
  NeedsRealloc = false;
  // The caller's pointer moves past the record only on success; after a failure it still points to
  // the start.
  if (buffer) *buffer += src.Consumed();
  return true;
}
