// Pixel-format conversion of TIEBitmap: the setter, the driver that keeps the
// image while it is reallocated in the new format, and the row loops of every
// format pair. Pairs without a loop of their own go through a temporary
// ie24RGB copy.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "core/iehelpers.h"
#include "platform/graphics/bitmap.h"
#include "core/iecmyk.h"
#include "core/ieconversions.h"
#include "core/iequantizer.h"

namespace {

using ModeScope = TIEAccessModeScope;

// Going through memcpy lets the loops read at byte addresses without an alignment or aliasing
// assumption; the value is in the host's byte order.
inline uint16_t ConvertLoadWord(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void StoreWord(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline float ConvertLoadFloat(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreFloat(uint8_t* p, float v) { std::memcpy(p, &v, 4); }
// Red goes first here, while Store24 and Store32 put blue first. A loop between the two kinds
// therefore has to swap the ends of the pixel.
inline void StoreRGB48(uint8_t* p, uint16_t r, uint16_t g, uint16_t b) {
  StoreWord(p, r);
  StoreWord(p + 2, g);
  StoreWord(p + 4, b);
}
// The fourth byte is a constant 255, so nothing from the source reaches it.
inline void Store32(uint8_t* p, uint8_t b, uint8_t g, uint8_t r) {
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = 255;
}
inline void Store24(uint8_t* p, uint8_t b, uint8_t g, uint8_t r) {
  p[0] = b;
  p[1] = g;
  p[2] = r;
}

inline uint8_t GrayByte(int32_t r, int32_t g, int32_t b) { return static_cast<uint8_t>(IEGrayOf(r, g, b)); }
// The weights are 212, 713 and 75 per thousand, each times 257, so one division both weighs and
// widens to 16 bits. They add up to 257000: white (255, 255, 255) gives 255 * 257 = 65535 and
// black gives 0.
inline uint16_t Gray16Of8(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint16_t>((int64_t{r} * 54484 + int64_t{g} * 183241 + int64_t{b} * 19275) / 1000);
}
// The three weights add up to 1, so dividing by 255 puts the result in 0..1, with white at 1.
inline float GrayFloatOf8(int32_t r, int32_t g, int32_t b) {
  return static_cast<float>((r * 0.2126 + g * 0.7152 + b * 0.0722) / 255);
}

// The pair has a loop of its own (else it goes through ie24RGB).
bool DirectPair(TIEPixelFormat s, TIEPixelFormat d) {
  // This table has to agree with the inner switches of ConvertPixelsFrom. A pair accepted here
  // without a case there fails, and a pair left out here takes two steps. Each source format
  // listed must reach ie24RGB directly, and ie24RGB must reach every target, or ConvertPixelsVia24
  // would call itself without end.
  switch (s) {
    case ie1g:
    case ie8p:
    case ie8g:
    case ie16g:
    case ie32f: return d != ieCMYK && d != ieCIELab;
    case ie24RGB: return true;
    case ieCMYK:
    case ieCIELab: return d == ie24RGB || d == ie32RGB;
    case ieRGB48: return d != ie8p && d != ieCMYK && d != ieCIELab;
    case ie32RGB: return d == ie24RGB;
    default: return false;
  }
}

// Runs fn(destination row, source row, y) over every row.
template <class Fn>
bool ForRows(TIEBitmap& dst, TIEBitmap& src, Fn fn) {
  // Both scopes are locals, so the read and write modes last for the whole loop and also end on
  // the early return.
  ModeScope rs(&src, iemRead), ws(&dst, iemWrite);
  const int32_t h = dst.Height();
  const int64_t len = dst.RowLen();
  // Bytes that hold pixels, rounded up: 10 pixels at 1 bit need 2 bytes, at 24 bits 30. In a
  // 32-byte row that leaves 2 bytes to clear in the 24-bit case.
  const int64_t used = (int64_t{dst.Width()} * dst.BitCount() + 7) / 8;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src.GetScanline(y);
    uint8_t* d = dst.GetScanline(y);
    // A row that can't be had stops the conversion, with the rows above it already written. After
    // false the destination has to be taken as partly converted.
    if (!s || !d) return false;
    // Padding bytes start clean (write-mapped file rows hold no old data).
    if (len > used) std::memset(d + used, 0, static_cast<size_t>(len - used));
    fn(d, s, y);
  }
  return true;
}

// fn(source pixel address, destination pixel address) for each pixel.
template <int SB, int DB, class Fn>
bool ForPixels(TIEBitmap& dst, TIEBitmap& src, Fn fn) {
  const int32_t w = dst.Width();
  // ForRows hands over the destination first, but fn takes the source first. SB and DB are bytes
  // per pixel, and x is widened to 64 bits before the multiplication so that long rows can't
  // overflow the offset.
  return ForRows(dst, src, [&](uint8_t* d, const uint8_t* s, int32_t) {
    for (int32_t x = 0; x < w; ++x) fn(s + int64_t{x} * SB, d + int64_t{x} * DB);
  });
}

// A 1-bit row by ordered dither: level(x) gives 0..64 per pixel.
template <class Level>
void DitherRow(uint8_t* d, int32_t w, int32_t y, Level level) {
  // The pattern repeats every 8 rows and, through (x0 + j) & 7 below, every 8 pixels.
  const int32_t yy = y & 7;
  for (int32_t x0 = 0; x0 < w; x0 += 8) {
    uint8_t byte = 0;
    // The last byte may hold fewer than 8 pixels: at width 10 the second pass has n = 2. Its other
    // bits stay 0 because the byte starts at 0.
    const int32_t n = w - x0 < 8 ? w - x0 : 8;
    // A bit is set when the pixel's level is strictly above the matrix cell, so a brighter pixel
    // passes more cells and gives more white dots over an area.
    for (int32_t j = 0; j < n; ++j)
      if (OrderedDitherMatrix[(x0 + j) & 7][yy] < level(x0 + j)) byte |= iebitmask1[j];
    // The byte is built in full and stored once, so the old content of the destination row doesn't
    // matter.
    d[x0 >> 3] = byte;
  }
}

template <int SB, class Level>
bool DitherTo1(TIEBitmap& dst, TIEBitmap& src, Level level) {
  // Turns a level function that takes a pixel address into the one DitherRow expects, which takes
  // a column. SB is the source pixel size in bytes.
  const int32_t w = dst.Width();
  return ForRows(dst, src, [&](uint8_t* d, const uint8_t* s, int32_t y) {
    DitherRow(d, w, y, [&](int32_t x) { return level(s + int64_t{x} * SB); });
  });
}

void SetGrayRamp(TIEBitmap& b) {
  // The multiplication repeats the index in all three channels: 128 becomes 0x808080. Index and
  // gray value are then the same number, which lets the gray loops store gray bytes as palette
  // indices.
  for (int32_t i = 0; i < 256; ++i) b.SetPaletteColor(i, static_cast<uint32_t>(i) * 0x010101u);
}

}  // namespace

// ---------------------------------------------------------------------------

bool TIEBitmap::SetPixelFormat(TIEPixelFormat format) {
  // Asking for the current format succeeds without touching pixels, palette or storage.
  if (format == GetPixelFormat()) return true;
  return ConvertPixelFormat(format);
}

bool TIEBitmap::ConvertPixelFormat(TIEPixelFormat format) {
  // Refused before any state changes, so the image is intact after this false.
  if (format == ieNull || format >= IEPixelFormatCount) return false;
  // The platform bitmap has its own path, and it must branch off before the image is moved out
  // below.
  if (fLocation == ieTBitmap) return ConvertTBitmapFormat(format);
  if (IsEmpty()) {
    // Nothing to convert: the next allocation takes the new format.
    FreeImage(false);
    fPixelFormat = format;
    NeedsRealloc = true;
    return true;
  }
  // The old image is parked in temp and serves as the source while this object gets new storage.
  // Both exist at once until the function ends, so memory for both is needed.
  TIEBitmap temp;
  MoveImageTo(&temp);
  NeedsRealloc = true;
  // The new image is allocated in the same kind of place as the old one.
  fLocation = temp.fLocation;
  // Allocate has to come first: ConvertPixelsFrom takes its target format from fPixelFormat and
  // refuses images whose sizes differ.
  const bool ok = Allocate(temp.fWidth, temp.fHeight, format) && ConvertPixelsFrom(temp);
  if (!ok) {
    // The image stays as it was, in its old storage.
    FreeImage(true);
    temp.MoveImageTo(this);
    return false;
  }
  // The alpha plane is an image of its own and doesn't depend on the colour format, so it is
  // handed over unconverted. This waits until success, because on failure temp has to give the
  // whole image back.
  fAlphaChannel = std::move(temp.fAlphaChannel);
  IsAlpha = temp.IsAlpha;
  return true;
}

// Fills this image from source while keeping its own format; the sizes must match and both must
// hold an image. Unlike ConvertPixelFormat, nothing is parked first, so a failure part way leaves
// rows already overwritten.
bool TIEBitmap::CopyAndConvertFormat(TIEBitmap* source) {
  if (!source || source == this || fLocation == ieTBitmap) return false;
  if (source->IsEmpty() || IsEmpty()) return false;
  if (source->GetWidth() != fWidth || source->GetHeight() != fHeight) return false;
  if (!ConvertPixelsFrom(*source)) return false;
  // Without an alpha plane in the source, this block leaves the plane of this image as it is.
  if (source->fAlphaChannel) {
    // The new plane is completed before it replaces the old one in the last step of the block.
    auto plane = std::make_unique<TIEBitmap>();
    plane->IsAlpha = true;
    plane->AssignImage(source->fAlphaChannel.get());
    plane->Full = source->fAlphaChannel->Full;
    fAlphaChannel = std::move(plane);
  }
  UpdateTBitmapPalette();
  return true;
}

bool TIEBitmap::ConvertPixelsVia24(TIEBitmap& source) {
  // A temporary ie24RGB copy: the caller's source is never changed.
  TIEBitmap t;
  // ConvertPixelsFrom reads these settings from the image being written, which is t in the first
  // step. Without the copies, ie16g to ieCMYK would be scaled by the value range of a fresh bitmap
  // instead of the caller's.
  t.ValueMin = ValueMin;
  t.ValueMax = ValueMax;
  t.DitherMethod = DitherMethod;
  t.PaletteColorCount = PaletteColorCount;
  if (!t.Allocate(fWidth, fHeight, ie24RGB)) return false;
  // Both halves are direct pairs, so this goes one level deep: ieCMYK to ie8g runs as ieCMYK to
  // ie24RGB, then ie24RGB to ie8g.
  return t.ConvertPixelsFrom(source) && ConvertPixelsFrom(t);
}

// Writes into storage already allocated in the target format. Value range, dither method and
// palette size come from this object, not from source.
bool TIEBitmap::ConvertPixelsFrom(TIEBitmap& source) {
  const TIEPixelFormat sf = source.GetPixelFormat(), df = fPixelFormat;
  const int32_t w = fWidth;
  // The size check is what allows ForRows to index source rows by the destination's height and
  // width.
  if (sf == ieNull || df == ieNull || source.GetWidth() != fWidth || source.GetHeight() != fHeight) return false;
  // Equal formats need no pixel work, but indices mean nothing without their colours, so the
  // palette follows the rows.
  if (sf == df) {
    CopyRowsFrom(source);
    source.CopyPaletteTo(this);
    return true;
  }
  // Tested before the threshold branch. ieCMYK to ie1g therefore becomes ie24RGB first, and the
  // second step meets the threshold converter with a format from the direct list.
  if (!DirectPair(sf, df)) return ConvertPixelsVia24(source);
  // Every pair into ie1g by threshold goes through the threshold converter.
  if (df == ie1g && DitherMethod != 0) return ConvertTo1BitThreshold(&source, this, IEThresholdMeanGray);

  switch (sf) {
    case ie1g: {
      // Shared loop for all ie1g sources: it unpacks one bit per pixel and lets put(d, x, set)
      // store the value for the target format, with a set bit meaning white.
      auto bits = [&](auto put) {
        return ForRows(*this, source, [&](uint8_t* d, const uint8_t* s, int32_t) {
          for (int32_t x = 0; x < w; ++x) put(d, x, IEGetBit(s, x) != 0);
        });
      };
      switch (df) {
        case ie8p:
          // The pixels below become index 0 or 1, so these two entries have to be black and white
          // in that order.
          SetPaletteColor(0, 0);
          SetPaletteColor(1, 0xFFFFFF);
          return bits([](uint8_t* d, int32_t x, bool b) { d[x] = b ? 1 : 0; });
        case ie8g: return bits([](uint8_t* d, int32_t x, bool b) { d[x] = b ? 255 : 0; });
        case ie16g: return bits([](uint8_t* d, int32_t x, bool b) { StoreWord(d + 2 * x, b ? 65535 : 0); });
        case ie24RGB:
          return bits([](uint8_t* d, int32_t x, bool b) { std::memset(d + 3 * int64_t{x}, b ? 255 : 0, 3); });
        case ie32f: return bits([](uint8_t* d, int32_t x, bool b) { StoreFloat(d + 4 * int64_t{x}, b ? 1.0f : 0.0f); });
        case ieRGB48:
          return bits([](uint8_t* d, int32_t x, bool b) {
            const uint16_t v = b ? 65535 : 0;
            StoreRGB48(d + 6 * int64_t{x}, v, v, v);
          });
        case ie32RGB:
          return bits([](uint8_t* d, int32_t x, bool b) {
            const uint8_t v = b ? 255 : 0;
            Store32(d + 4 * int64_t{x}, v, v, v);
          });
        default: return false;
      }
    }
    case ie8p: {
      // The palette is read once into a full 256-entry table, so any source byte has an entry and
      // the loops need no range check.
      TRGB pal[256];
      for (int i = 0; i < 256; ++i) pal[i] = source.GetPaletteColor(i);
      switch (df) {
        case ie1g: {
          uint8_t level[256];
          // The shift takes gray 0..255 to level 0..63, for instance 128 to 32. Working it out per
          // index saves the weighing for each pixel.
          for (int i = 0; i < 256; ++i) level[i] = static_cast<uint8_t>(GrayByte(pal[i].r, pal[i].g, pal[i].b) >> 2);
          return DitherTo1<1>(*this, source, [&](const uint8_t* s) { return int32_t{level[*s]}; });
        }
        case ie8g: {
          uint8_t lut[256];
          for (int i = 0; i < 256; ++i) lut[i] = GrayByte(pal[i].r, pal[i].g, pal[i].b);
          return ForPixels<1, 1>(*this, source, [&](const uint8_t* s, uint8_t* d) { *d = lut[*s]; });
        }
        case ie16g:
          return ForPixels<1, 2>(*this, source, [&](const uint8_t* s, uint8_t* d) {
            const TRGB& p = pal[*s];
            StoreWord(d, Gray16Of8(p.r, p.g, p.b));
          });
        case ie24RGB:
          // The copy relies on TRGB having the byte order of an ie24RGB row, blue first.
          return ForPixels<1, 3>(*this, source, [&](const uint8_t* s, uint8_t* d) { std::memcpy(d, &pal[*s], 3); });
        case ie32f:
          return ForPixels<1, 4>(*this, source, [&](const uint8_t* s, uint8_t* d) {
            const TRGB& p = pal[*s];
            StoreFloat(d, GrayFloatOf8(p.r, p.g, p.b));
          });
        case ieRGB48:
          return ForPixels<1, 6>(*this, source, [&](const uint8_t* s, uint8_t* d) {
            const TRGB& p = pal[*s];
            // Multiplying by 257 repeats the byte in both halves of the word: 128 becomes 32896
            // (0x8080), and 255 becomes 65535, full white.
            StoreRGB48(d, static_cast<uint16_t>(p.r * 257), static_cast<uint16_t>(p.g * 257),
                       static_cast<uint16_t>(p.b * 257));
          });
        case ie32RGB:
          return ForPixels<1, 4>(*this, source, [&](const uint8_t* s, uint8_t* d) {
            const TRGB& p = pal[*s];
            Store32(d, p.b, p.g, p.r);
          });
        default: return false;
      }
    }
    case ie8g:
      switch (df) {
        case ie1g: return DitherTo1<1>(*this, source, [](const uint8_t* s) { return int32_t{*s} >> 2; });
        case ie8p:
          // With the ramp in place, a gray value is its own palette index, so the rows can be
          // copied unchanged.
          SetGrayRamp(*this);
          return ForRows(*this, source,
                         [&](uint8_t* d, const uint8_t* s, int32_t) { std::memcpy(d, s, static_cast<size_t>(w)); });
        case ie16g:
          return ForPixels<1, 2>(*this, source,
                                 [](const uint8_t* s, uint8_t* d) { StoreWord(d, static_cast<uint16_t>(*s * 257)); });
        case ie24RGB: return ForPixels<1, 3>(*this, source, [](const uint8_t* s, uint8_t* d) { Store24(d, *s, *s, *s); });
        case ie32f:
          return ForPixels<1, 4>(*this, source,
                                 [](const uint8_t* s, uint8_t* d) { StoreFloat(d, static_cast<float>(*s / 255.0)); });
        case ieRGB48:
          return ForPixels<1, 6>(*this, source, [](const uint8_t* s, uint8_t* d) {
            const uint16_t v = static_cast<uint16_t>(*s * 257);
            StoreRGB48(d, v, v, v);
          });
        case ie32RGB: return ForPixels<1, 4>(*this, source, [](const uint8_t* s, uint8_t* d) { Store32(d, *s, *s, *s); });
        default: return false;
      }
    case ie16g:
      switch (df) {
        // A shift by 10 keeps the top 6 bits: 65535 gives 63, the same top level as 8-bit white.
        case ie1g: return DitherTo1<2>(*this, source, [](const uint8_t* s) { return int32_t{ConvertLoadWord(s)} >> 10; });
        case ie8p:
          SetGrayRamp(*this);
          // The high byte is kept and the low one dropped, without rounding: 0x80FF becomes 0x80.
          return ForPixels<2, 1>(*this, source,
                                 [](const uint8_t* s, uint8_t* d) { *d = static_cast<uint8_t>(ConvertLoadWord(s) >> 8); });
        case ie8g:
          return ForPixels<2, 1>(*this, source,
                                 [](const uint8_t* s, uint8_t* d) { *d = static_cast<uint8_t>(ConvertLoadWord(s) >> 8); });
        case ie24RGB: {
          // Among the direct targets of ie16g, ie24RGB is the one that stretches
          // ValueMin..ValueMax over 0..255. A zero, infinite or NaN range can't be divided by in a
          // useful way, and those images take the plain high-byte loop below.
          const double range = ValueMax - ValueMin;
          if (range != 0 && std::isfinite(range)) {
            const int64_t lo = static_cast<int64_t>(ValueMin), hi = static_cast<int64_t>(ValueMax);
            return ForPixels<2, 3>(*this, source, [&](const uint8_t* s, uint8_t* d) {
              int64_t v = ConvertLoadWord(s);
              // The upper limit wins when the range is reversed; the result is
              // kept within a byte either way.
              if (v > hi) v = hi;
              if (v < lo && lo <= hi) v = lo;
              // With limits 1000 and 3000, a pixel of 2000 gives 1000 / 2000 * 255 = 127.5, stored
              // as 127. Pixels below 1000 become 0 and those above 3000 become 255.
              const double r = (static_cast<double>(v) - static_cast<double>(lo)) / range * 255.0;
              // The limits are tested while r is still a double, since converting an out-of-range
              // double to an integer is undefined. Values in between are cut, not rounded.
              const uint8_t b = static_cast<uint8_t>(r <= 0 ? 0 : (r >= 255 ? 255 : static_cast<int32_t>(r)));
              Store24(d, b, b, b);
            });
          }
          return ForPixels<2, 3>(*this, source, [](const uint8_t* s, uint8_t* d) {
            const uint8_t b = static_cast<uint8_t>(ConvertLoadWord(s) >> 8);
            Store24(d, b, b, b);
          });
        }
        case ie32f:
          return ForPixels<2, 4>(*this, source,
                                 [](const uint8_t* s, uint8_t* d) { StoreFloat(d, static_cast<float>(ConvertLoadWord(s) / 65535.0)); });
        case ieRGB48:
          return ForPixels<2, 6>(*this, source, [](const uint8_t* s, uint8_t* d) {
            const uint16_t v = ConvertLoadWord(s);
            StoreRGB48(d, v, v, v);
          });
        case ie32RGB:
          return ForPixels<2, 4>(*this, source, [](const uint8_t* s, uint8_t* d) {
            const uint8_t b = static_cast<uint8_t>(ConvertLoadWord(s) >> 8);
            Store32(d, b, b, b);
          });
        default: return false;
      }
    case ie24RGB:
      switch (df) {
        case ie1g:
          // The row holds blue, green, red, so the indices run backwards to pass red first.
          return DitherTo1<3>(*this, source, [](const uint8_t* s) { return int32_t{GrayByte(s[2], s[1], s[0])} >> 2; });
        case ie8p: {
          // Zeroed first, so entries the quantizer doesn't fill stay black.
          TRGB pal[256] = {};
          // Building the quantizer picks the colours and fills pal, so it has to come before the
          // palette is stored. The same object then finds the index for each pixel, which keeps
          // indices and palette in step.
          const TIEQuantizer q(&source, pal, PaletteColorCount);
          for (int32_t i = 0; i < 256; ++i) SetPaletteColor(i, TRGBToPacked(pal[i]));
          return ForPixels<3, 1>(*this, source, [&](const uint8_t* s, uint8_t* d) {
            *d = static_cast<uint8_t>(q.RGBIndex(*reinterpret_cast<const TRGB*>(s)));
          });
        }
        case ie8g: {
          // The weights are parts of a hundred, hence the division by 100. They are read once and
          // captured by value for the loop.
          const int64_t wr = IEGrayWeightRed, wg = IEGrayWeightGreen, wb = IEGrayWeightBlue;
          return ForPixels<3, 1>(*this, source, [=](const uint8_t* s, uint8_t* d) {
            *d = static_cast<uint8_t>(IEDiv(s[2] * wr + s[1] * wg + s[0] * wb, 100));
          });
        }
        case ie16g:
          return ForPixels<3, 2>(*this, source, [](const uint8_t* s, uint8_t* d) { StoreWord(d, Gray16Of8(s[2], s[1], s[0])); });
        case ie32f:
          return ForPixels<3, 4>(*this, source, [](const uint8_t* s, uint8_t* d) { StoreFloat(d, GrayFloatOf8(s[2], s[1], s[0])); });
        case ieCMYK:
          // The CMYK converter takes a whole row of w pixels, so this goes through ForRows rather
          // than ForPixels.
          return ForRows(*this, source, [&](uint8_t* d, const uint8_t* s, int32_t) {
            RGBToCMYK(reinterpret_cast<const TRGB*>(s), reinterpret_cast<TCMYK*>(d), w);
          });
        case ieRGB48:
          return ForPixels<3, 6>(*this, source, [](const uint8_t* s, uint8_t* d) {
            StoreRGB48(d, static_cast<uint16_t>(s[2] * 257), static_cast<uint16_t>(s[1] * 257),
                       static_cast<uint16_t>(s[0] * 257));
          });
        case ieCIELab:
          return ForRows(*this, source, [&](uint8_t* d, const uint8_t* s, int32_t) {
            IERGBRowToCIELab(d, reinterpret_cast<const TRGB*>(s), w);
          });
        case ie32RGB: return ForPixels<3, 4>(*this, source, [](const uint8_t* s, uint8_t* d) { Store32(d, s[0], s[1], s[2]); });
        default: return false;
      }
    case ie32f:
      switch (df) {
        case ie1g:
          return DitherTo1<4>(*this, source, [](const uint8_t* s) { return IEScaleUnitFloat(ConvertLoadFloat(s), 255) >> 2; });
        case ie8p:
          // ie8p differs from ie8g just by its palette: after the ramp is set, the gray byte
          // written by the next case serves as the index.
          SetGrayRamp(*this);
          [[fallthrough]];
        case ie8g:
          return ForPixels<4, 1>(*this, source, [](const uint8_t* s, uint8_t* d) {
            *d = static_cast<uint8_t>(IEScaleUnitFloat(ConvertLoadFloat(s), 255));
          });
        case ie16g:
          return ForPixels<4, 2>(*this, source, [](const uint8_t* s, uint8_t* d) {
            StoreWord(d, static_cast<uint16_t>(IEScaleUnitFloat(ConvertLoadFloat(s), 65535)));
          });
        case ie24RGB:
          return ForPixels<4, 3>(*this, source, [](const uint8_t* s, uint8_t* d) {
            const uint8_t b = static_cast<uint8_t>(IEScaleUnitFloat(ConvertLoadFloat(s), 255));
            Store24(d, b, b, b);
          });
        case ieRGB48:
          return ForPixels<4, 6>(*this, source, [](const uint8_t* s, uint8_t* d) {
            const uint16_t v = static_cast<uint16_t>(IEScaleUnitFloat(ConvertLoadFloat(s), 65535));
            StoreRGB48(d, v, v, v);
          });
        case ie32RGB:
          return ForPixels<4, 4>(*this, source, [](const uint8_t* s, uint8_t* d) {
            const uint8_t b = static_cast<uint8_t>(IEScaleUnitFloat(ConvertLoadFloat(s), 255));
            Store32(d, b, b, b);
          });
        default: return false;
      }
    case ieCMYK: {
      if (df == ie24RGB)
        return ForRows(*this, source, [&](uint8_t* d, const uint8_t* s, int32_t) {
          CMYKToRGB(reinterpret_cast<const TCMYK*>(s), reinterpret_cast<TRGB*>(d), w);
        });
      // CMYKToRGB writes 3-byte pixels, but the destination needs 4 bytes each. One row buffer is
      // allocated here and reused for all rows.
      std::vector<TRGB> row(static_cast<size_t>(w));
      return ForRows(*this, source, [&](uint8_t* d, const uint8_t* s, int32_t) {
        CMYKToRGB(reinterpret_cast<const TCMYK*>(s), row.data(), w);
        for (int32_t x = 0; x < w; ++x) Store32(d + 4 * int64_t{x}, row[x].b, row[x].g, row[x].r);
      });
    }
    case ieRGB48: {
      const int64_t wr = IEGrayWeightRed, wg = IEGrayWeightGreen, wb = IEGrayWeightBlue;
      // Weighs the high bytes of the three channels, which gives the same gray as going through an
      // ie24RGB copy would.
      auto gray = [=](const uint8_t* s) {
        return IEDiv((ConvertLoadWord(s) >> 8) * wr + (ConvertLoadWord(s + 2) >> 8) * wg + (ConvertLoadWord(s + 4) >> 8) * wb, 100);
      };
      switch (df) {
        case ie1g: return DitherTo1<6>(*this, source, [&](const uint8_t* s) { return static_cast<int32_t>(gray(s) >> 2); });
        case ie8g: return ForPixels<6, 1>(*this, source, [&](const uint8_t* s, uint8_t* d) { *d = static_cast<uint8_t>(gray(s)); });
        case ie16g:
          return ForPixels<6, 2>(*this, source, [](const uint8_t* s, uint8_t* d) {
            // Uses all 16 bits of each channel, with the weights that Gray16Of8 has before its
            // factor of 257. They add up to 1000, so white stays 65535.
            StoreWord(d, static_cast<uint16_t>(
                             (int64_t{ConvertLoadWord(s)} * 212 + int64_t{ConvertLoadWord(s + 2)} * 713 + int64_t{ConvertLoadWord(s + 4)} * 75) /
                             1000));
          });
        case ie24RGB:
          return ForPixels<6, 3>(*this, source, [](const uint8_t* s, uint8_t* d) {
            // Blue sits in the third word of the source but in the first byte of the destination,
            // so the words are read from the end.
            Store24(d, static_cast<uint8_t>(ConvertLoadWord(s + 4) >> 8), static_cast<uint8_t>(ConvertLoadWord(s + 2) >> 8),
                    static_cast<uint8_t>(ConvertLoadWord(s) >> 8));
          });
        case ie32f:
          return ForPixels<6, 4>(*this, source, [](const uint8_t* s, uint8_t* d) {
            StoreFloat(d, static_cast<float>((ConvertLoadWord(s) * 0.2126 / 256 + ConvertLoadWord(s + 2) * 0.7152 / 256 +
                                              ConvertLoadWord(s + 4) * 0.0722 / 256) /
                                             255));
          });
        case ie32RGB:
          return ForPixels<6, 4>(*this, source, [](const uint8_t* s, uint8_t* d) {
            Store32(d, static_cast<uint8_t>(ConvertLoadWord(s + 4) >> 8), static_cast<uint8_t>(ConvertLoadWord(s + 2) >> 8),
                    static_cast<uint8_t>(ConvertLoadWord(s) >> 8));
          });
        default: return false;
      }
    }
    case ieCIELab:
      if (df == ie24RGB)
        return ForRows(*this, source,
                       [&](uint8_t* d, const uint8_t* s, int32_t) { IECIELabRowToRGB(reinterpret_cast<TRGB*>(d), s, w); });
      return ForPixels<3, 4>(*this, source, [](const uint8_t* s, uint8_t* d) {
        TRGB c;
        // The three source bytes are packed with the first one lowest. Using shifts makes the
        // result independent of the host's byte order.
        IECIELabToRGB(c, uint32_t{s[0]} | uint32_t{s[1]} << 8 | uint32_t{s[2]} << 16);
        Store32(d, c.b, c.g, c.r);
      });
    case ie32RGB:
      // The fourth source byte is dropped; the colour bytes are in the same order on both sides.
      return ForPixels<4, 3>(*this, source, [](const uint8_t* s, uint8_t* d) { Store24(d, s[0], s[1], s[2]); });
    default: return false;
  }
}

bool TIEBitmap::ConvertTBitmapFormat(TIEPixelFormat format) {
  RecallLoans();
  // A platform bitmap holds 1-, 8-, 24- and 32-bit rows only; 16-bit gray
  // lives there as 8-bit gray.
  if (format == ie32f || format == ieCMYK || format == ieRGB48 || format == ieCIELab) return false;
  // From here on a request for ie16g is treated as ie8g, also in the final check, so it returns
  // true with an 8-bit gray image.
  if (format == ie16g) format = ie8g;
  if (format == GetPixelFormat()) return true;
  if (IsEmpty()) {
    // With no pixels to convert, changing the declared format is enough. Both 8-bit formats map to
    // pf8bit.
    if (fVclBitmap) {
      fVclBitmap->SetPixelFormat(format == ie1g ? pf1bit : format == ie32RGB ? pf32bit : format == ie24RGB ? pf24bit : pf8bit);
      fSyncBitmap = nullptr;
    }
    fPixelFormat = format;
    return true;
  }
  // Converted in memory, then made into a platform bitmap of its own beside
  // this one: the platform bitmap that others show takes the new pixels only
  // when all of that worked, so a failure leaves it as it was.
  const int32_t w = GetWidth(), h = GetHeight();
  TIEBitmap mem;
  // The conversion runs on mem and reads its settings from there, so they are copied before it
  // starts.
  mem.FileThreshold = FileThreshold;
  mem.DitherMethod = DitherMethod;
  mem.PaletteColorCount = PaletteColorCount;
  mem.ValueMin = ValueMin;
  mem.ValueMax = ValueMax;
  mem.AssignImage(this);
  if (mem.IsEmpty() || !mem.ConvertPixelFormat(format)) return false;
  if (!mem.SetLocation(ieTBitmap)) return false;
  TBitmap* fresh = mem.VclBitmap();
  // The result is checked for size before the visible bitmap is touched; up to this point any
  // failure leaves it unchanged.
  if (!fresh || fresh->Width() != w || fresh->Height() != h) return false;
  if (!fVclBitmap) {
    // A bitmap created here belongs to this object, so the not-owned flag is cleared along with
    // it.
    fVclBitmap = new TBitmap();
    fTBitmapNotOwned = false;
  }
  try {
    // The pixels are assigned into the existing object instead of replacing the pointer, so
    // whoever holds that bitmap sees the new image.
    fVclBitmap->Assign(*fresh);
  } catch (...) {
    return false;  // the copy could not be had: nothing changed
  }
  // This and the format are reset before the sync, so that it takes the state of the bitmap afresh
  // rather than relying on values from before the change.
  fSyncBitmap = nullptr;
  fPixelFormat = ieNull;  // read back from the platform bitmap
  SyncWithTBitmap();
  // The palette is copied after the sync has set up the new format, then passed on to the platform
  // bitmap.
  if (format == ie8p) {
    mem.CopyPaletteTo(this);
    UpdateTBitmapPalette();
  }
  Full = false;
  // The format now comes from the platform bitmap itself. False here means it ended up in a
  // different format, and by then the old pixels are already replaced.
  return GetPixelFormat() == format;
}
