// Windows and OS/2 bitmaps: reader (file header optional; OS/2 12- and 16-byte,
// Windows 40-byte and longer info headers; 1, 4, 8, 16, 24 and 32 bits; RLE4,
// RLE8 and channel masks) and writer (1, 4, 8, 24, 32 bits; OS/2, 40- or
// 64-byte header; optional RLE4/RLE8).
#include "formats/bmpfilt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedib.h"
#include "core/iestreams.h"
#include "core/ieutils.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "core/ieparams.h"
#include "core/ieconversions.h"
#include "core/iequantizer.h"

#include "core/iebytes.h"

namespace {


// The most pixels one byte of RLE4 or RLE8 data can give: a run of 255 from
// two bytes.
constexpr int64_t kRLEPixelsPerByte = 128;

// Dots per inch from pixels per metre; 0 or less, or a result of 0, gives the
// default resolution.
int32_t DpiFromPpm(int32_t ppm, int32_t fallback) {
  if (ppm <= 0) return fallback;
  const double dpi = std::nearbyint(static_cast<double>(ppm) / 100.0 * 2.54);
  return dpi < 1 ? fallback : static_cast<int32_t>(dpi);
}

// One channel of a masked pixel: shifted down to the mask's lowest bit and
// widened (or narrowed) to 8 bits by bit replication, so a full channel is 255.
struct TChannel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  bool Set(uint32_t m) {
    mask = m;
    if (!m) return true;
    shift = std::countr_zero(m);
    const uint32_t v = m >> shift;
    bits = std::popcount(v);
    return (v & (v + 1)) == 0;  // contiguous
  }
  uint8_t Get(uint32_t p) const {
    if (!bits) return 0;
    uint32_t v = (p & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    uint32_t out = 0;
    int have = 0;
    while (have < 8) {
      out = (out << bits) | v;
      have += bits;
    }
    return static_cast<uint8_t>(out >> (have - 8));
  }
};

struct TBMPHeader {
  int32_t width = 0, height = 0;
  bool topDown = false;
  int bits = 0;
  uint32_t compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 masks (6 masks with alpha)
  TChannel red, green, blue, alpha;
  bool hasMasks = false;
  std::array<TRGB, 256> palette{};  // padded with black
  int paletteCount = 0;
};

void ReadBMP(TStream& Stream, TIEBitmap* Bitmap, int64_t BlockSize, TIOParamsVals& Params, TIOProgressRecord& Progress,
             bool PreviewOnly, bool NoFileHeader, bool IgnoreAlpha) {
  const int64_t start = Stream.Position();
  const int64_t streamEnd = Stream.Size();
  int64_t offset = 0;
  if (NoFileHeader || Params.NoFileHeader) {
    offset = 0;
  } else {
    uint8_t fh[14];
    if (!iebytes::ReadAll(Stream, fh, 14) || fh[0] != 'B' || fh[1] != 'M') return Progress.Abort();
    // The file size field is not trusted: run-length data is bounded by the
    // bytes the stream holds (or the caller's block size).
    offset = iebytes::U32(fh + 10);
  }
  int64_t end = streamEnd;
  if (BlockSize > 0) end = std::min(end, start + BlockSize);

  uint8_t hs[4];
  if (!iebytes::ReadAll(Stream, hs, 4)) return Progress.Abort();
  const uint32_t headerSize = iebytes::U32(hs);
  const int64_t headerStart = Stream.Position() - 4;
  if (headerSize != 12 && (headerSize < 16 || headerSize > 4096)) return Progress.Abort();
  if (headerStart + headerSize > end) return Progress.Abort();
  Params.FreeColorMap();

  TBMPHeader h;
  int entrySize = 4;
  int32_t dpiX = DefaultDPIX, dpiY = DefaultDPIY;
  uint32_t colorsUsed = 0;
  // The plane count (1 in every file the format allows) says nothing about
  // the rows that follow: a wrong one is passed over, as Pillow does.
  if (headerSize == 12) {
    uint8_t b[12];
    Stream.SetPosition(headerStart);
    if (!iebytes::ReadAll(Stream, b, 12)) return Progress.Abort();
    h.width = iebytes::U16(b + 4);
    h.height = iebytes::U16(b + 6);
    h.bits = iebytes::U16(b + 10);
    entrySize = 3;
    Params.BMP_Version = 2;
  } else {
    uint8_t b[64] = {};
    Stream.SetPosition(headerStart);
    if (!iebytes::ReadAll(Stream, b, std::min<uint32_t>(headerSize, 64))) return Progress.Abort();
    Stream.SetPosition(headerStart + headerSize);
    h.width = iebytes::I32(b + 4);
    int32_t height = iebytes::I32(b + 8);
    if (height == INT32_MIN) return Progress.Abort();
    h.topDown = height < 0;
    h.height = height < 0 ? -height : height;
    h.bits = iebytes::U16(b + 14);
    h.compression = iebytes::U32(b + 16);
    dpiX = DpiFromPpm(iebytes::I32(b + 24), DefaultDPIX);
    dpiY = DpiFromPpm(iebytes::I32(b + 28), DefaultDPIY);
    colorsUsed = iebytes::U32(b + 32);
    Params.BMP_Version = headerSize == 64 ? 3 : headerSize == 40 ? 1 : 0;
    if (h.compression == 3 || h.compression == 6) {
      uint32_t m[4] = {0, 0, 0, 0};
      if (headerSize >= 52) {
        m[0] = iebytes::U32(b + 40), m[1] = iebytes::U32(b + 44), m[2] = iebytes::U32(b + 48);
        if (headerSize >= 56) m[3] = iebytes::U32(b + 52);
      } else {
        // The masks follow a short header, before any colour table.
        const int count = h.compression == 6 ? 4 : 3;
        uint8_t mb[16];
        if (!iebytes::ReadAll(Stream, mb, 4 * count)) return Progress.Abort();
        for (int i = 0; i < count; ++i) m[i] = iebytes::U32(mb + 4 * i);
      }
      if (!h.red.Set(m[0]) || !h.green.Set(m[1]) || !h.blue.Set(m[2]) || !h.alpha.Set(m[3])) return Progress.Abort();
      h.hasMasks = true;
    }
  }
  // Only the bit counts and compressions the format defines.
  const bool bitsOk = h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 16 || h.bits == 24 || h.bits == 32;
  bool compressionOk = h.compression == 0 || (h.compression == 1 && h.bits == 8) ||
                       (h.compression == 2 && h.bits == 4) ||
                       ((h.compression == 3 || h.compression == 6) && (h.bits == 16 || h.bits == 32));
  if (!bitsOk || !compressionOk) return Progress.Abort();
  if (h.width <= 0 || h.height <= 0) return Progress.Abort();
  if (!h.hasMasks && h.bits == 16) {
    h.red.Set(0x7C00), h.green.Set(0x3E0), h.blue.Set(0x1F);
    h.hasMasks = true;
  }

  // Colour table: up to 256 entries, not past the pixel data.
  if (colorsUsed > 256) colorsUsed = 0;
  int64_t count = colorsUsed;
  if (count == 0 && h.bits <= 8) count = int64_t(1) << h.bits;
  if (h.bits <= 8) count = std::min<int64_t>(count, int64_t(1) << h.bits);
  const int64_t tableStart = Stream.Position();
  // An offset to the end of the header, with a colour table there, is taken
  // as the writer's slip that it is: the pixels follow the table.
  if (offset > 0 && start + offset == tableStart && h.bits <= 8) offset = 0;
  if (offset > 0 && start + offset >= tableStart) count = std::min(count, (start + offset - tableStart) / entrySize);
  if (tableStart + count * entrySize > end) return Progress.Abort();
  if (count > 0) {
    std::vector<uint8_t> t(static_cast<size_t>(count * entrySize));
    if (!iebytes::ReadAll(Stream, t.data(), static_cast<int64_t>(t.size()))) return Progress.Abort();
    h.paletteCount = static_cast<int>(count);
    for (int i = 0; i < h.paletteCount; ++i)
      h.palette[i] = TRGB{t[i * entrySize], t[i * entrySize + 1], t[i * entrySize + 2]};
  }

  int64_t dataPos = Stream.Position();
  if (offset > 0) dataPos = start + offset;
  if (dataPos > end || dataPos < start) return Progress.Abort();
  if (!IEPixelCountAllowed(h.width, h.height)) return Progress.Abort();

  // Parameters.
  Params.Width = Params.OriginalWidth = h.width;
  Params.Height = Params.OriginalHeight = h.height;
  Params.SetImageCount(1);
  Params.SetDpiX(dpiX);
  Params.SetDpiY(dpiY);
  Params.BMP_Compression = (h.compression == 1 || h.compression == 2) ? 1 : 0;
  if (h.bits <= 8) {
    Params.BitsPerSample = h.bits;
    Params.SamplesPerPixel = 1;
  } else if (h.bits == 16) {
    Params.BitsPerSample = 5;
    Params.SamplesPerPixel = 3;
  } else {
    Params.BitsPerSample = 8;
    Params.SamplesPerPixel = h.bits == 32 ? 4 : 3;
  }
  if (h.paletteCount > 0 && h.bits <= 8) {
    Params.ColorMapCount = h.paletteCount;
    Params.ColorMap = std::make_unique<TRGB[]>(h.paletteCount);
    for (int i = 0; i < h.paletteCount; ++i) Params.ColorMap[i] = h.palette[i];
  }
  if (PreviewOnly || !Bitmap) return;

  // Pixel format: a black and white 1-bit file is ie1g; other two-colour files
  // keep their colours, as every other reader shows them.
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  bool invert = false;
  TIEPixelFormat format = ie24RGB;
  if (h.bits == 1) {
    if (h.palette[0] == black && h.palette[1] == white) {
      format = ie1g;
    } else if (h.palette[0] == white && h.palette[1] == black) {
      format = ie1g;
      invert = true;
    } else {
      format = Params.IsNativePixelFormat ? ie8p : ie24RGB;
    }
  } else if (h.bits <= 8 && Params.IsNativePixelFormat) {
    format = ie8p;
  }
  // Uncompressed rows must all be in the stream before their image is
  // allocated. Run-length data can end the bitmap or jump ahead at once, so
  // it is held to what its runs could fill: at most 255 pixels from two bytes.
  // The last row's padding may be missing, as other readers take it.
  const int64_t paddedRow = (static_cast<int64_t>(h.width) * h.bits + 31) / 32 * 4;
  const int64_t rowsBytes = paddedRow * (h.height - 1) + (static_cast<int64_t>(h.width) * h.bits + 7) / 8;
  if (h.compression != 1 && h.compression != 2 && !IEInputHasData(h.width, h.height, end - dataPos, rowsBytes))
    return Progress.Abort();
  if ((h.compression == 1 || h.compression == 2) && !IEInputClaim(h.width, h.height, end - dataPos, kRLEPixelsPerByte))
    return Progress.Abort();
  TIEBitmap img;
  if (!img.Allocate(h.width, h.height, format)) return Progress.Abort();
  if (format == ie8p)
    for (int i = 0; i < 256; ++i) {
      const TRGB& c = h.palette[i];
      img.SetPaletteColor(i, static_cast<uint32_t>(c.b) | (static_cast<uint32_t>(c.g) << 8) |
                                 (static_cast<uint32_t>(c.r) << 16));
    }
  std::unique_ptr<TIEBitmap> alphaPlane;
  bool alphaWanted = !IgnoreAlpha && h.bits == 32 && (h.hasMasks ? h.alpha.mask != 0 : true);
  if (!IgnoreAlpha && h.bits == 16 && h.alpha.mask != 0) alphaWanted = true;
  if (alphaWanted) {
    alphaPlane = TIEBitmap::CreateAsAlphaChannel(h.width, h.height, ieMemory);
    if (!alphaPlane) return Progress.Abort();
  }

  Stream.SetPosition(dataPos);
  const int64_t w = h.width;
  // Writes one row of indices (one per byte) into image row y.
  auto putIndices = [&](int32_t y, const uint8_t* ind) {
    uint8_t* row = img.GetScanline(y);
    if (format == ie8p) {
      std::memcpy(row, ind, static_cast<size_t>(w));
    } else {
      for (int64_t x = 0; x < w; ++x) std::memcpy(row + 3 * x, &h.palette[ind[x]], 3);
    }
  };

  if (h.compression == 1 || h.compression == 2) {
    const int64_t n = end - dataPos;
    std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(n, 0)));
    std::vector<uint8_t> idx(static_cast<size_t>(w * h.height), 0);
    const int64_t got = n > 0 ? Stream.Read(data.data(), n) : 0;
    Progress.SetUnits(h.height);
    // Run-length data should be bottom-up; a top-down file (which other
    // readers take) is read in its own row order.
    const bool whole = IEDecodeRLE(data.data(), got, h.width, h.height, h.compression == 2 ? 4 : 8, h.topDown, idx.data(),
                                   w, [&](int32_t rowsDone) {
                                     Progress.ReportChange(rowsDone);
                                     return !Progress.IsAborting();
                                   });
    if (!whole || Progress.IsAborting()) return Progress.Abort();
    for (int32_t r = 0; r < h.height; ++r) putIndices(r, idx.data() + static_cast<size_t>(r) * w);
  } else {
    const int64_t rowLen = ((w * h.bits + 31) / 32) * 4;
    if (dataPos + rowsBytes > end) return Progress.Abort();
    std::vector<uint8_t> buf(static_cast<size_t>(rowLen));
    std::vector<uint8_t> ind(static_cast<size_t>(w));
    bool anyAlpha = false, allFull = true;
    Progress.SetUnits(h.height);
    for (int32_t i = 0; i < h.height; ++i) {
      Progress.ReportChange(i);
      if (Progress.IsAborting()) return;
      const int64_t take = i + 1 < h.height ? rowLen : std::min(rowLen, end - Stream.Position());
      if (take < rowLen) std::fill(buf.begin(), buf.end(), uint8_t{0});
      if (!iebytes::ReadAll(Stream, buf.data(), take)) return Progress.Abort();
      const int32_t y = h.topDown ? i : h.height - 1 - i;
      uint8_t* row = img.GetScanline(y);
      uint8_t* arow = alphaPlane ? alphaPlane->GetScanline(y) : nullptr;
      switch (h.bits) {
        case 1:
          if (format == ie1g) {
            std::memcpy(row, buf.data(), static_cast<size_t>((w + 7) / 8));
            if (invert)
              for (int64_t k = 0; k < (w + 7) / 8; ++k) row[k] = static_cast<uint8_t>(~row[k]);
          } else {
            for (int64_t x = 0; x < w; ++x) ind[x] = (buf[x >> 3] >> (7 - (x & 7))) & 1;
            putIndices(y, ind.data());
          }
          break;
        case 4:
          for (int64_t x = 0; x < w; ++x) ind[x] = (x & 1) ? (buf[x >> 1] & 15) : (buf[x >> 1] >> 4);
          putIndices(y, ind.data());
          break;
        case 8: putIndices(y, buf.data()); break;
        case 16:
        case 32:
          if (h.bits == 32 && !h.hasMasks) {
            for (int64_t x = 0; x < w; ++x) {
              std::memcpy(row + 3 * x, &buf[4 * x], 3);
              if (arow) {
                const uint8_t a = buf[4 * x + 3];
                arow[x] = a;
                anyAlpha |= a != 0;
                allFull &= a == 255;
              }
            }
          } else {
            for (int64_t x = 0; x < w; ++x) {
              const uint32_t p = h.bits == 16 ? iebytes::U16(&buf[2 * x]) : iebytes::U32(&buf[4 * x]);
              row[3 * x] = h.blue.Get(p);
              row[3 * x + 1] = h.green.Get(p);
              row[3 * x + 2] = h.red.Get(p);
              if (arow) {
                const uint8_t a = h.alpha.Get(p);
                arow[x] = a;
                anyAlpha |= a != 0;
                allFull &= a == 255;
              }
            }
          }
          break;
        case 24: std::memcpy(row, buf.data(), static_cast<size_t>(3 * w)); break;
      }
    }
    // All 255 is opaque. Without an alpha mask, all-zero fourth bytes are
    // padding, not transparency; a header that names an alpha mask says they
    // are alpha, so they are kept as they stand.
    const bool namedAlpha = h.hasMasks && h.alpha.mask != 0;
    if (alphaPlane && (allFull || (!anyAlpha && !namedAlpha))) alphaPlane.reset();
  }

  // Hand the finished image to the caller's bitmap.
  img.RemoveAlphaChannel();
  if (!IEHandOverImage(img, Bitmap)) {
    Progress.Abort();
    return;
  }
  if (alphaPlane) {
    alphaPlane->Full = false;
    Bitmap->ReplaceAlphaChannel(std::move(alphaPlane));
  } else {
    Bitmap->RemoveAlphaChannel();
  }
}

// ---------------------------------------------------------------- writer ----

// Run-length encoding of one row of indices (RLE4 rows hold 0..15).
void EncodeRLERow(const uint8_t* px, int64_t n, bool rle4, std::vector<uint8_t>& out) {
  auto flush = [&](int64_t l, int64_t p) {
    while (l < p) {
      const int64_t g = std::min<int64_t>(p - l, 255);
      if (g == 1) {
        out.push_back(1);
        out.push_back(rle4 ? static_cast<uint8_t>(px[l] << 4) : px[l]);
      } else if (g == 2) {
        if (rle4) {
          out.push_back(2);
          out.push_back(static_cast<uint8_t>((px[l] << 4) | px[l + 1]));
        } else {
          out.push_back(1), out.push_back(px[l]), out.push_back(1), out.push_back(px[l + 1]);
        }
      } else {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(g));
        int64_t bytes = 0;
        if (rle4) {
          for (int64_t i = 0; i < g; i += 2) {
            out.push_back(static_cast<uint8_t>((px[l + i] << 4) | (i + 1 < g ? px[l + i + 1] : 0)));
            ++bytes;
          }
        } else {
          out.insert(out.end(), px + l, px + l + g);
          bytes = g;
        }
        if (bytes & 1) out.push_back(0);
      }
      l += g;
    }
  };
  int64_t p = 0, l = 0;
  while (p < n) {
    if (p - l >= 255) {
      flush(l, p);
      l = p;
    }
    if (p + 1 < n && px[p] == px[p + 1]) {
      flush(l, p);
      int64_t run = 2;
      while (p + run < n && run < 255 && px[p + run] == px[p]) ++run;
      out.push_back(static_cast<uint8_t>(run));
      out.push_back(rle4 ? static_cast<uint8_t>(px[p] * 17) : px[p]);
      p += run;
      l = p;
    } else {
      ++p;
    }
  }
  flush(l, p);
  out.push_back(0);
  out.push_back(0);
}

void WriteBMP(TStream& Stream, TIEBitmap& Given, TIOParamsVals& Params, TIOProgressRecord& Progress, bool WriteAlpha) {
  TIEAbortableWriter write(Stream, Progress.Aborting);
  auto aborted = [&] { return write.Aborted(); };
  if (Given.IsEmpty() || Given.Width() <= 0 || Given.Height() <= 0) return Progress.Abort();
  const int32_t width = Given.Width(), height = Given.Height();
  const bool os2 = Params.BMP_Version == 2;
  if (os2 && (width > 65535 || height > 65535)) return Progress.Abort();

  int bits;
  if (Params.BitsPerSample == 1 || Params.BitsPerSample == 4)
    bits = Params.BitsPerSample;
  else if (Params.SamplesPerPixel == 1)
    bits = 8;
  else if (Given.HasAlphaChannel())
    bits = 32;
  else
    bits = 24;
  // Alpha the file does not carry (no fourth byte written as alpha, or a
  // depth without one) is composed over white on a copy: readers that take
  // the pixels as opaque show the image as it looks, never the colours that
  // transparent pixels hide.
  std::unique_ptr<TIEBitmap> flat;
  if (Given.HasAlphaChannel() && !(bits == 32 && WriteAlpha)) {
    bool failed = false;
    flat = IEComposedOverWhite(Given, failed);
    if (failed) return Progress.Abort();
    if (flat && bits == 32) bits = 24;
  }
  TIEBitmap& Source = flat ? *flat : Given;

  // Pixels as the writer needs them: ie1g and ie8p as they are, the rest as RGB.
  const TIEPixelFormat sf = Source.PixelFormat();
  auto rgbAt = [&](int32_t x, int32_t y) { return Source.GetPixelAsRGB(x, y); };
  const bool rle = !os2 && Params.BMP_Compression == 1 && (bits == 4 || bits == 8);

  // Palette and index rows for 1, 4 and 8 bits.
  std::vector<TRGB> pal;
  std::vector<uint8_t> indices;  // width x height, row 0 = top
  if (bits <= 8) {
    const int maxColors = 1 << bits;
    indices.assign(static_cast<size_t>(width) * height, 0);
    bool direct = false;
    if (sf == ie1g && bits == 1) {
      pal = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = Source.GetScanline(y);
        for (int32_t x = 0; x < width; ++x) indices[size_t(y) * width + x] = IEGetBit(row, x) ? 1 : 0;
      }
      direct = true;
    } else if (sf == ie8p) {
      // Indices stay when every one lies inside the palette written.
      bool fits = true;
      for (int32_t y = 0; y < height && fits; ++y) {
        const uint8_t* row = Source.GetScanline(y);
        for (int32_t x = 0; x < width; ++x)
          if (row[x] >= maxColors) {
            fits = false;
            break;
          }
      }
      if (fits && bits > 1) {
        for (int i = 0; i < maxColors; ++i) pal.push_back(Source.GetPaletteColor(i));
        for (int32_t y = 0; y < height; ++y) std::memcpy(&indices[size_t(y) * width], Source.GetScanline(y), width);
        direct = true;
      }
    }
    if (!direct && bits == 1) {
      // Two colours keep their own palette (bit 0 the darker); anything else
      // goes to black and white through the image's 1-bit conversion. The
      // user's image is never changed: both work on copies.
      TRGB c0, c1;
      std::unique_ptr<TIEBitmap> one = TwoColorsTo1Bit(&Source, c0, c1);
      if (one) {
        pal = {c0, c1};
      } else {
        one = std::make_unique<TIEBitmap>();
        one->Assign(&Source);
        if (!one->ConvertPixelFormat(ie1g)) return Progress.Abort();
        pal = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
      }
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = one->GetScanline(y);
        for (int32_t x = 0; x < width; ++x) indices[size_t(y) * width + x] = IEGetBit(row, x) ? 1 : 0;
      }
    } else if (!direct) {
      // The palette comes from the colour quantizer over the image (a 1-bit
      // image as a 24-bit copy), each pixel gets the quantizer's index.
      std::unique_ptr<TIEBitmap> rgb;
      TIEBitmap* src = &Source;
      if (sf == ie1g) {
        rgb = std::make_unique<TIEBitmap>();
        rgb->Assign(&Source);
        if (!rgb->ConvertPixelFormat(ie24RGB)) return Progress.Abort();
        src = rgb.get();
      }
      pal.assign(static_cast<size_t>(maxColors), TRGB{0, 0, 0});
      TIEQuantizer q(src, pal.data(), maxColors);
      for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
          indices[size_t(y) * width + x] = static_cast<uint8_t>(q.RGBIndex(src->GetPixelAsRGB(x, y)));
    }
    pal.resize(static_cast<size_t>(maxColors), TRGB{0, 0, 0});
    Params.ColorMapCount = maxColors;
    Params.ColorMap = std::make_unique<TRGB[]>(maxColors);
    for (int i = 0; i < maxColors; ++i) Params.ColorMap[i] = pal[i];
  }

  const int64_t start = Stream.Position();
  uint8_t fh[14] = {'B', 'M'};
  write(fh, 14);
  const uint32_t headerSize = os2 ? 12 : Params.BMP_Version == 3 ? 64 : 40;
  uint8_t ih[64] = {};
  iebytes::Put32(ih, headerSize);
  if (os2) {
    iebytes::Put16(ih + 4, uint32_t(width));
    iebytes::Put16(ih + 6, uint32_t(height));
    iebytes::Put16(ih + 8, 1);
    iebytes::Put16(ih + 10, uint32_t(bits));
  } else {
    iebytes::Put32(ih + 4, uint32_t(width));
    iebytes::Put32(ih + 8, uint32_t(height));
    iebytes::Put16(ih + 12, 1);
    iebytes::Put16(ih + 14, uint32_t(bits));
    iebytes::Put32(ih + 16, rle ? (bits == 4 ? 2 : 1) : 0);
    auto ppm = [](int32_t dpi) { return uint32_t(std::max(0.0, std::nearbyint(dpi / 2.54 * 100))); };
    iebytes::Put32(ih + 24, ppm(Params.DpiX));
    iebytes::Put32(ih + 28, ppm(Params.DpiY));
    iebytes::Put32(ih + 32, bits <= 8 ? (1u << bits) : 0);
    iebytes::Put32(ih + 36, bits == 32 ? 1u : (1u << bits));
  }
  write(ih, headerSize);
  for (const TRGB& c : pal) {
    const uint8_t e[4] = {c.b, c.g, c.r, 0};
    write(e, os2 ? 3 : 4);
  }
  const int64_t dataStart = Stream.Position();

  const int64_t rowLen = ((int64_t(width) * bits + 31) / 32) * 4;
  std::vector<uint8_t> row(static_cast<size_t>(rowLen));
  std::vector<uint8_t> enc;
  Progress.SetUnits(height);
  for (int32_t i = 0; i < height && !aborted(); ++i) {
    if (bits == 1)
      Progress.ReportChange(i);
    else
      Progress.Report(Progress.Percent(i));
    if (aborted()) break;
    const int32_t y = height - 1 - i;
    std::fill(row.begin(), row.end(), 0);
    if (bits <= 8) {
      const uint8_t* ind = &indices[size_t(y) * width];
      if (rle) {
        enc.clear();
        EncodeRLERow(ind, width, bits == 4, enc);
        write(enc.data(), static_cast<int64_t>(enc.size()));
        continue;
      }
      for (int32_t x = 0; x < width; ++x) {
        if (bits == 8)
          row[x] = ind[x];
        else if (bits == 4)
          row[x >> 1] |= static_cast<uint8_t>((x & 1) ? ind[x] : ind[x] << 4);
        else if (ind[x])
          row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    } else {
      const bool direct = sf == ie24RGB;
      const uint8_t* src = direct ? Source.GetScanline(y) : nullptr;
      TIEBitmap* alpha = bits == 32 && WriteAlpha ? Source.GetAlphaChannel() : nullptr;
      const uint8_t* arow = alpha ? alpha->GetScanline(y) : nullptr;
      const int step = bits / 8;
      for (int32_t x = 0; x < width; ++x) {
        TRGB c = direct ? TRGB{src[3 * x], src[3 * x + 1], src[3 * x + 2]} : rgbAt(x, y);
        row[step * x] = c.b, row[step * x + 1] = c.g, row[step * x + 2] = c.r;
        if (step == 4) row[4 * x + 3] = arow ? arow[x] : 255;
      }
    }
    write(row.data(), rowLen);
  }
  if (aborted()) return;
  if (rle) {
    const uint8_t eob[2] = {0, 1};
    write(eob, 2);
  }
  const int64_t endPos = Stream.Position();
  if (endPos - start > UINT32_MAX) return Progress.Abort();
  iebytes::Put32(fh + 2, uint32_t(endPos - start));
  iebytes::Put32(fh + 10, uint32_t(dataStart - start));
  if (!os2) iebytes::Put32(ih + 20, uint32_t(endPos - dataStart));
  Stream.SetPosition(start);
  write(fh, 14);
  write(ih, headerSize);
  Stream.SetPosition(endPos);
}

}  // namespace

void ReadBMPStream(TStream& Stream, TIEBitmap* Bitmap, int64_t BlockSize, TIOParamsVals& Params,
                   TIOProgressRecord& Progress, bool PreviewOnly, bool NoFileHeader,
                   std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha) {
  // A 32-bit file's alpha goes straight into the bitmap's alpha plane;
  // AlphaMask stays empty.
  (void)AlphaMask;
  try {
    ReadBMP(Stream, Bitmap, BlockSize, Params, Progress, PreviewOnly, NoFileHeader, IgnoreAlpha);
  } catch (const std::bad_alloc&) {
    Progress.Abort();
  } catch (const std::exception&) {
    Progress.Abort();
  }
}

bool BMPHeaderNamesAlpha(TStream& Stream) {
  const int64_t start = Stream.Position();
  bool named = false;
  try {
    uint8_t b[14 + 64 + 16] = {};
    if (iebytes::ReadAll(Stream, b, 14 + 4) && b[0] == 'B' && b[1] == 'M') {
      const uint32_t headerSize = iebytes::U32(b + 14);
      if (headerSize >= 40 && headerSize <= 4096) {
        // The header, and the masks a short header is followed by.
        const int64_t want = std::min<int64_t>(headerSize, 64) - 4 + (headerSize < 56 ? 16 : 0);
        const int64_t got = Stream.Read(b + 18, want);
        const uint32_t compression = got >= 16 ? iebytes::U32(b + 14 + 16) : 0;
        const uint16_t bits = got >= 12 ? iebytes::U16(b + 14 + 14) : 0;
        if ((compression == 3 || compression == 6) && (bits == 16 || bits == 32)) {
          if (headerSize >= 56)
            named = got >= 52 && iebytes::U32(b + 14 + 52) != 0;
          else if (compression == 6 && headerSize < 52)
            named = got >= static_cast<int64_t>(headerSize) - 4 + 16 && iebytes::U32(b + 14 + headerSize + 12) != 0;
        }
      }
    }
  } catch (const std::exception&) {
    named = false;
  }
  Stream.SetPosition(start);
  return named;
}

void WriteBMPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    bool WriteAlpha) {
  try {
    WriteBMP(Stream, Bitmap, Params, Progress, WriteAlpha);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    Progress.Abort();
  }
}
