// Metafile recognition and the reader of headerless raw pixel data.
//
// The raw reader fills a bitmap the caller has already sized: binary samples
// straight from the stream, or numbers written as decimal or hexadecimal
// text; interleaved rows or whole planes; rows padded to 8, 16 or 32 bits;
// a header to skip and a choice of channel order. Data that ends early, a
// layout it cannot honour or a pixel format it does not read sets the abort
// flag (the caller then keeps its previous image).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/ieutils.h"
#include "formats/bmpfilt.h"
#include "core/iebytes.h"
#include "platform/base/exceptions.h"
#include "platform/base/loadbudget.h"

using iebytes::U16;
using iebytes::U32;

// ---------------------------------------------------------------------------
// Metafile recognition

bool IsEMFStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  uint8_t b[100] = {};
  const bool whole = Stream.Read(b, 100) == 100;
  Stream.Seek(start, soBeginning);
  // The header record (type 1) carries " EMF" at byte 40.
  return whole && U32(b) == 1 && U32(b + 40) == 0x464D4520u;
}

bool IsWMFStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  uint8_t b[40] = {};
  const int64_t got = Stream.Read(b, 40);
  Stream.Seek(start, soBeginning);
  if (got < 20) return false;
  // A placeable file puts its 22-byte box in front of the header.
  const int64_t at = U32(b) == 0x9AC6CDD7u ? 22 : 0;
  if (got < at + 18) return false;
  const uint8_t* h = b + at;
  return U16(h) == 1 && U16(h + 2) == 9 && U16(h + 16) == 0;
}

// ---------------------------------------------------------------------------
// Headerless raw pixels

namespace {

enum TSampleKind { skByte, skWord, skFloat };

// Where the samples come from: binary bytes or numbers in text.
class TRawSource {
public:
  TRawSource(TStream& s, uint8_t dataFormat) : s_(s), format_(dataFormat) {}

  // Exactly count bytes, false when the data ends first.
  bool Bytes(void* to, int64_t count) { return count <= 0 || iebytes::ReadAll(s_, to, count); }
  bool Skip(int64_t count) {
    if (count <= 0) return true;
    const int64_t pos = s_.Position();
    if (count > s_.Size() - pos) return false;
    s_.Seek(pos + count, soBeginning);
    return true;
  }

  // The next number of the text, saturated far above any sample's range;
  // false when the data ends before one starts.
  bool Number(uint64_t& value) {
    const bool hex = format_ == 2;
    uint8_t c = 0;
    for (;;) {
      if (!s_.ReadByte(c)) return false;
      if (Digit(c, hex) >= 0) break;
    }
    constexpr uint64_t kCap = uint64_t{1} << 40;
    value = 0;
    int digits = 0;
    int d = Digit(c, hex);
    for (;;) {
      value = std::min<uint64_t>(value * (hex ? 16 : 10) + static_cast<uint64_t>(d), kCap);
      if (++digits == 34) break;  // a longer run starts the next number
      const int64_t pos = s_.Position();
      if (!s_.ReadByte(c)) break;
      d = Digit(c, hex);
      if (d < 0) {
        s_.Seek(pos, soBeginning);
        break;
      }
    }
    return true;
  }

  // One sample of the kind into to (text forms), clamped to the sample's range.
  bool TextSample(TSampleKind kind, uint8_t* to) {
    if (kind == skFloat && format_ == 2) throw Exception("Format unsupported");
    uint64_t v = 0;
    if (!Number(v)) return false;
    switch (kind) {
      case skByte: *to = static_cast<uint8_t>(std::min<uint64_t>(v, 255)); break;
      case skWord: {
        const uint16_t w = static_cast<uint16_t>(std::min<uint64_t>(v, 65535));
        std::memcpy(to, &w, 2);
        break;
      }
      case skFloat: {
        const float f = static_cast<float>(v);
        std::memcpy(to, &f, 4);
        break;
      }
    }
    return true;
  }

private:
  static int Digit(uint8_t c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hex) return -1;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  TStream& s_;
  uint8_t format_;
};

struct TRawLayout {
  int32_t width = 0, height = 0;
  int32_t bits = 0;          // per pixel
  int32_t channels = 0;      // samples per pixel
  int32_t sampleBytes = 0;   // 1, 2 or 4 (0 for 1-bit rows)
  TSampleKind kind = skByte;
  int32_t align = 8;
  bool text = false;
};

// One interleaved row into row (its pixel bytes only).
bool ReadInterleavedRow(TRawSource& src, const TRawLayout& l, uint8_t* row) {
  const int64_t pixelBytes = (int64_t{l.width} * l.bits + 7) / 8;
  if (!l.text) {
    const int64_t stored = IEBitmapRowLen(l.width, l.bits, l.align);
    const int64_t take = std::min(pixelBytes, stored);
    return src.Bytes(row, take) && src.Skip(stored - take);
  }
  if (l.bits == 1) {
    // One number per pixel: 0 black, anything else white.
    std::memset(row, 0, static_cast<size_t>(pixelBytes));
    for (int32_t x = 0; x < l.width; ++x) {
      uint8_t v = 0;
      if (!src.TextSample(skByte, &v)) return false;
      if (v) IESetBit(row, x, true);
    }
    return true;
  }
  const int64_t samples = int64_t{l.width} * l.channels;
  for (int64_t i = 0; i < samples; ++i)
    if (!src.TextSample(l.kind, row + i * l.sampleBytes)) return false;
  return true;
}

// One row of one plane (samples of sampleBytes each) into buffer.
bool ReadPlaneRow(TRawSource& src, const TRawLayout& l, uint8_t* buffer) {
  if (!l.text) {
    const int64_t stored = IEBitmapRowLen(l.width, l.sampleBytes * 8, l.align);
    const int64_t take = std::min<int64_t>(int64_t{l.width} * l.sampleBytes, stored);
    return src.Bytes(buffer, take) && src.Skip(stored - take);
  }
  for (int32_t x = 0; x < l.width; ++x)
    if (!src.TextSample(l.kind, buffer + int64_t{x} * l.sampleBytes)) return false;
  return true;
}

// Exchanges the first and third sample of every pixel of a three-sample format.
void SwapOuterSamples(TIEBitmap& bitmap, int32_t sampleBytes) {
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  const int64_t step = int64_t{sampleBytes} * 3;
  uint8_t tmp[2];
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = bitmap.GetScanline(y);
    for (int32_t x = 0; x < w; ++x, p += step) {
      std::memcpy(tmp, p, static_cast<size_t>(sampleBytes));
      std::memcpy(p, p + 2 * sampleBytes, static_cast<size_t>(sampleBytes));
      std::memcpy(p + 2 * sampleBytes, tmp, static_cast<size_t>(sampleBytes));
    }
  }
}

}  // namespace

void ReadRawPixelsStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  if (!Bitmap || Bitmap->IsEmpty()) {
    IELoadNoteRefusal("raw pixels take the size and pixel format of the image they are read into, and it has none");
    return Progress.Abort();
  }
  TRawLayout l;
  l.width = Bitmap->Width();
  l.height = Bitmap->Height();
  l.align = Params.BMPRAW_RowAlign;
  const TIEPixelFormat format = Bitmap->PixelFormat();
  const uint8_t dataFormat = Params.BMPRAW_DataFormat;
  if (l.align != 8 && l.align != 16 && l.align != 32) return Progress.Abort();
  if (Params.BMPRAW_HeaderSize < 0 || dataFormat > 2) return Progress.Abort();
  l.text = dataFormat != 0;
  switch (format) {
    case ie1g: l.sampleBytes = 0; break;
    case ie8p:
    case ie8g:
    case ie24RGB:
    case ieCMYK: l.sampleBytes = 1; l.kind = skByte; break;
    case ie16g:
    case ieRGB48: l.sampleBytes = 2; l.kind = skWord; break;
    case ie32f: l.sampleBytes = 4; l.kind = skFloat; break;
    default: return Progress.Abort();  // Lab and 32-bit RGB have no raw layout
  }
  l.bits = IEBitsPerPixel(format);
  l.channels = IEChannelsPerPixel(format);

  TIEBufferedReadStream buffered(Stream, true, 8192);
  TRawSource src(buffered, dataFormat);
  if (!src.Skip(Params.BMPRAW_HeaderSize)) return Progress.Abort();
  Progress.SetUnits(l.height);

  const bool planar = Params.BMPRAW_Planar && l.channels > 1;
  if (!planar) {
    for (int32_t y = 0; y < l.height; ++y) {
      if (!ReadInterleavedRow(src, l, Bitmap->GetScanline(y))) return Progress.Abort();
      Progress.ReportChange(y);
      if (Progress.IsAborting()) return;
    }
  } else {
    std::vector<uint8_t> plane(static_cast<size_t>(int64_t{l.width} * l.sampleBytes), 0);
    const int64_t pixelStep = int64_t{l.channels} * l.sampleBytes;
    for (int32_t c = 0; c < l.channels; ++c) {
      Progress.Report(c * 100 / l.channels);
      for (int32_t y = 0; y < l.height; ++y) {
        if (!ReadPlaneRow(src, l, plane.data())) return Progress.Abort();
        uint8_t* row = Bitmap->GetScanline(y) + int64_t{c} * l.sampleBytes;
        for (int32_t x = 0; x < l.width; ++x)
          std::memcpy(row + x * pixelStep, plane.data() + int64_t{x} * l.sampleBytes,
                      static_cast<size_t>(l.sampleBytes));
        if (Progress.IsAborting()) return;
      }
    }
    Progress.Report(100);
  }
  // The bitmap keeps blue first for 24 bits and red first for 48 bits.
  if (format == ie24RGB && !Params.BMPRAW_ChannelOrderBGR) SwapOuterSamples(*Bitmap, 1);
  if (format == ieRGB48 && Params.BMPRAW_ChannelOrderBGR) SwapOuterSamples(*Bitmap, 2);
}
