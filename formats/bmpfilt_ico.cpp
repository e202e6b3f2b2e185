// Windows icons and cursors: recognisers, the image count, the readers of one
// directory entry (DIB with its AND mask, or a whole PNG stream) and the icon
// writer (several sizes and depths, quantised with a transparent index).
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/iequantizer.h"
#include "core/ierender.h"
#include "core/iestreams.h"
#include "core/ieutils.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "formats/bmpfilt.h"
#include "platform/base/processrole.h"
#include "formats/pngfilt.h"

#include "core/iebytes.h"

namespace {


// An entry's sides stay below this, whatever its header says: the
// directory's bytes name at most 256, and larger icons are a few times that.
constexpr int32_t kMaxEntrySide = 2048;
constexpr uint8_t kPNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int kIconType = 1, kCursorType = 2;

// Whether an entry's sides, as its own header gives them, are an icon's:
// above 0 and below kMaxEntrySide. False, with the load told why, otherwise.
bool EntrySidesAllowed(int64_t width, int64_t height, const char* kind) {
  if (width > 0 && height > 0 && width < kMaxEntrySide && height < kMaxEntrySide) return true;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string entry = std::string("its ") + kind + " entry";
  const std::string most = std::to_string(kMaxEntrySide);
  IELoadNoteRefusal(width <= 0 || height <= 0
                        ? entry + "'s header gives a size of " + size
                        : entry + " of " + size + " is larger than an icon's may be: sides below " + most);
  return false;
}

// A size byte of the directory: 0 stands for 256.
int32_t SizeByte(uint8_t b) { return b ? b : 256; }

// The directory of the stream at its position: its type and entries, or
// false when it is not one (too short, reserved words, an entry that cannot
// point at data). The position is left after the entries read.
struct TIconEntry {
  uint8_t width, height, colors, reserved;
  uint16_t planes, bits;  // hot spot x and y in a cursor
  uint32_t size, offset;
};
bool ReadDirectory(TStream& s, int wantedType, std::vector<TIconEntry>& entries) {
  const int64_t start = s.Position();
  const int64_t end = s.Size();
  if (end - start <= 22) return false;
  uint8_t h[6];
  if (!iebytes::ReadAll(s, h, 6)) return false;
  const uint16_t count = iebytes::U16(h + 4);
  if (iebytes::U16(h) != 0 || iebytes::U16(h + 2) != wantedType || count == 0) return false;
  if (6 + int64_t(count) * 16 > end - start) return false;
  std::vector<uint8_t> raw(size_t(count) * 16);
  if (!iebytes::ReadAll(s, raw.data(), int64_t(raw.size()))) return false;
  entries.resize(count);
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = &raw[size_t(i) * 16];
    TIconEntry& d = entries[size_t(i)];
    d = TIconEntry{e[0], e[1], e[2], e[3], iebytes::U16(e + 4), iebytes::U16(e + 6), iebytes::U32(e + 8), iebytes::U32(e + 12)};
    // The data lie after this entry, not inside the directory.
    if (d.reserved != 0 || d.size == 0 || d.offset < uint32_t(6 + (i + 1) * 16)) return false;
  }
  return true;
}

bool IsDirectory(TStream& s, int type) {
  const int64_t pos = s.Position();
  std::vector<TIconEntry> entries;
  bool ok = false;
  try {
    ok = ReadDirectory(s, type, entries);
  } catch (const std::exception&) {
    ok = false;
  }
  s.SetPosition(pos);
  return ok;
}

struct TReadOptions {
  bool cursor = false;
  bool ignoreAlpha = false;
  bool previewOnly = false;
  bool resource = false;  // one image without directory (ResourceLayout)
};

// Bits per pixel a colour count needs (0 for none).
int32_t BitsForColors(int32_t colors) { return colors > 0 ? IECeilLog2(uint32_t(colors)) : 0; }

// Reads one DIB image (40-byte header, colour table, XOR rows, AND rows) at
// the stream's position into Bitmap and Mask. entry: the directory entry (all
// zeros for a resource); end: where the stream's bytes end.
void ReadIconDIB(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, std::unique_ptr<TIEMask>& AlphaMask,
                 TIOProgressRecord& Progress, const TIconEntry& entry, const TReadOptions& opt, int64_t end) {
  uint8_t hd[40];
  const int64_t headerPos = Stream.Position();
  if (end - headerPos < 40 || !iebytes::ReadAll(Stream, hd, 40)) return Progress.Abort();
  if (iebytes::U32(hd) != 40) return Progress.Abort();
  const int32_t hw = iebytes::I32(hd + 4), hh2 = iebytes::I32(hd + 8);
  const uint16_t headerBits = iebytes::U16(hd + 14);
  const uint32_t compression = iebytes::U32(hd + 16);
  const uint32_t colorsUsed = iebytes::U32(hd + 32);
  if (compression != 0) return Progress.Abort();
  const int32_t hh = hh2 / 2;
  const bool resource = opt.resource;
  if (resource && !opt.cursor) {
    Params.SetImageIndex(0);
    Params.ICO_Sizes[0] = TIOICOSize{hw, hh};
  }

  Params.SetDpiX(iebytes::I32(hd + 24) < 1 ? DefaultDPIX : int32_t(std::nearbyint(iebytes::I32(hd + 24) / 100.0 * 2.54)));
  Params.SetDpiY(iebytes::I32(hd + 28) < 1 ? DefaultDPIY : int32_t(std::nearbyint(iebytes::I32(hd + 28) / 100.0 * 2.54)));

  // Bits per pixel: the header's, else the entry's, else from the colour count.
  int32_t bits = headerBits;
  if (bits == 0 && !opt.cursor) bits = entry.bits;
  if (bits == 0) bits = BitsForColors(opt.cursor && entry.colors == 255 ? 256 : entry.colors);
  if (bits == 0) return Progress.Abort();
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return Progress.Abort();
  if (opt.cursor) {
    Params.BitsPerSample = bits;
    Params.SamplesPerPixel = 1;
  } else if (bits <= 8) {
    Params.BitsPerSample = bits;
    Params.SamplesPerPixel = 1;
  } else {
    Params.BitsPerSample = 8;
    Params.SamplesPerPixel = bits == 32 ? 4 : 3;
  }

  // Size: the entry's, unless the header (within reason) says otherwise, as
  // the header describes the rows that follow.
  int32_t width = resource ? hw : SizeByte(entry.width);
  int32_t height = resource ? hh : SizeByte(entry.height);
  if (hw != width || hh != height) {
    // Rows laid out for a size that cannot be had make the image unreadable.
    if (!EntrySidesAllowed(hw, hh, "DIB")) return Progress.Abort();
    width = hw;
    height = hh;
  }
  if (width <= 0 || height <= 0 || !IEPixelCountAllowed(width, height)) return Progress.Abort();
  const int64_t xorLen = (int64_t(width) * bits + 31) / 32 * 4;
  const int64_t andLen = (int64_t(width) + 31) / 32 * 4;

  // Colour table: 2^bits entries, or fewer when the header says so.
  Params.FreeColorMap();
  std::array<TRGB, 256> palette{};
  int32_t tableCount = 0;
  if (bits <= 8) {
    tableCount = 1 << bits;
    if (colorsUsed > 0 && colorsUsed < uint32_t(tableCount)) tableCount = int32_t(colorsUsed);
    if (end - Stream.Position() < int64_t(tableCount) * 4) return Progress.Abort();
    uint8_t t[1024];
    if (!iebytes::ReadAll(Stream, t, int64_t(tableCount) * 4)) return Progress.Abort();
    for (int i = 0; i < tableCount; ++i) palette[size_t(i)] = TRGB{t[4 * i], t[4 * i + 1], t[4 * i + 2]};
    Params.ColorMapCount = tableCount;
    Params.ColorMap = std::make_unique<TRGB[]>(size_t(tableCount));
    for (int i = 0; i < tableCount; ++i) Params.ColorMap[i] = palette[size_t(i)];
  }
  Params.Width = Params.OriginalWidth = width;
  Params.Height = Params.OriginalHeight = height;
  if (opt.previewOnly || !Bitmap) return;

  // The colour rows must be there; the AND rows may be missing (opaque).
  const int64_t dataPos = Stream.Position();
  if (!IEInputHasData(width, height, end - dataPos, int64_t{xorLen} * height)) return Progress.Abort();
  const bool haveAnd = (end - dataPos - xorLen * height) / andLen >= height;
  std::vector<uint8_t> xorData(size_t(xorLen * height));
  if (!iebytes::ReadAll(Stream, xorData.data(), int64_t(xorData.size()))) return Progress.Abort();
  std::vector<uint8_t> andData(size_t(andLen * height), 0);
  if (haveAnd && !iebytes::ReadAll(Stream, andData.data(), int64_t(andData.size()))) return Progress.Abort();
  // Rows of both bitmaps are stored bottom-up.
  auto xorRow = [&](int32_t y) { return &xorData[size_t(int64_t(height - 1 - y) * xorLen)]; };
  auto transparent = [&](int32_t x, int32_t y) {
    return IEGetBit(&andData[size_t(int64_t(height - 1 - y) * andLen)], x) != 0;
  };

  // Pixel format. A two-colour table other than black and white (either
  // order) reads as colours.
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  const TRGB background = opt.cursor ? Params.CUR_Background : Params.ICO_Background;
  bool bw = false, invert = false;
  if (bits == 1) {
    bw = palette[0] == black && palette[1] == white;
    invert = palette[0] == white && palette[1] == black;
  }
  TIEPixelFormat format = ie24RGB;
  if (bw || invert)
    format = ie1g;
  else if (bits <= 8 && Params.IsNativePixelFormat && !opt.cursor)
    format = ie8p;
  TIEBitmap img;
  if (!img.Allocate(width, height, format)) return Progress.Abort();
  if (format == ie8p)
    for (int i = 0; i < 256; ++i) img.SetPaletteColor(i, TRGBToPacked(palette[size_t(i)]));

  std::unique_ptr<TIEMask> mask;
  if (!opt.ignoreAlpha) {
    mask = std::make_unique<TIEMask>();
    if (!mask->AllocateBits(width, height, 8)) return Progress.Abort();
    mask->Fill(255);
    mask->Full = false;
  }

  Progress.SetUnits(height);
  bool anyAlphaByte = false;
  for (int32_t y = 0; y < height; ++y) {
    Progress.ReportChange(y);
    if (Progress.IsAborting()) return;
    const uint8_t* src = xorRow(y);
    uint8_t* row = img.GetScanline(y);
    uint8_t* m = mask ? mask->GetScanline(y) : nullptr;
    if (format == ie1g) {
      std::memcpy(row, src, size_t((width + 7) / 8));
      for (int32_t x = 0; x < width; ++x) {
        bool bit = (IEGetBit(src, x) != 0) != invert;
        if (transparent(x, y)) {
          if (m) m[x] = 0;
          // Transparency shows as the background: white with a white one,
          // black otherwise.
          bit = background == white;
        }
        IESetBit(row, x, bit);
      }
    } else if (bits <= 8) {
      for (int32_t x = 0; x < width; ++x) {
        uint8_t index;
        if (bits == 8)
          index = src[x];
        else if (bits == 4)
          index = (x & 1) ? (src[x >> 1] & 15) : (src[x >> 1] >> 4);
        else
          index = IEGetBit(src, x) ? 1 : 0;
        const bool clear = transparent(x, y);
        if (clear && m) m[x] = 0;
        if (format == ie8p) {
          row[x] = index;
        } else {
          const TRGB c = clear ? background : palette[index];
          std::memcpy(row + 3 * size_t(x), &c, 3);
        }
      }
    } else if (bits == 24) {
      std::memcpy(row, src, size_t(width) * 3);
      if (m && haveAnd)
        for (int32_t x = 0; x < width; ++x) m[x] = transparent(x, y) ? 0 : 255;
    } else {
      for (int32_t x = 0; x < width; ++x) {
        std::memcpy(row + 3 * size_t(x), src + 4 * size_t(x), 3);
        const uint8_t a = src[4 * size_t(x) + 3];
        anyAlphaByte |= a != 0;
        if (m) m[x] = a;
      }
    }
  }
  // A 32-bit image whose fourth bytes are all 0 has no alpha of its own: the
  // AND rows decide, or, without them, it is opaque.
  if (bits == 32 && !anyAlphaByte && mask)
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* m = mask->GetScanline(y);
      for (int32_t x = 0; x < width; ++x) m[x] = haveAnd && transparent(x, y) ? 0 : 255;
    }
  if (mask) {
    mask->SyncRect();
    bool full = true;
    for (int32_t y = 0; y < height && full; ++y) {
      const uint8_t* m = mask->GetScanline(y);
      for (int32_t x = 0; x < width; ++x)
        if (m[x] != 255) {
          full = false;
          break;
        }
    }
    // An opaque icon has no mask; a cursor keeps its own.
    if (full && !opt.cursor) mask.reset();
  }
  img.RemoveAlphaChannel();
  if (!IEHandOverImage(img, Bitmap)) return Progress.Abort();
  Bitmap->RemoveAlphaChannel();
  AlphaMask = std::move(mask);
}

void ReadIconOrCursor(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, std::unique_ptr<TIEMask>& AlphaMask,
                      TIOProgressRecord& Progress, TReadOptions opt) {
  AlphaMask.reset();
  const int64_t start = Stream.Position();
  const int64_t end = Stream.Size();
  TIconEntry entry{};
  opt.resource = Params.NoFileHeader;
  if (opt.resource) {
    // One image as resources store it: a cursor's hot spot, then the image.
    if (opt.cursor) {
      uint8_t hs[4];
      if (!iebytes::ReadAll(Stream, hs, 4)) return Progress.Abort();
      Params.CUR_XHotSpot = iebytes::U16(hs);
      Params.CUR_YHotSpot = iebytes::U16(hs + 2);
    }
  } else {
    uint8_t h[6];
    if (!iebytes::ReadAll(Stream, h, 6)) return Progress.Abort();
    if (!opt.cursor && h[0] == 'B' && h[1] == 'M') {
      // A bitmap under an icon's name.
      Stream.SetPosition(start);
      ReadBMPStream(Stream, Bitmap, 0, Params, Progress, opt.previewOnly, false, AlphaMask, opt.ignoreAlpha);
      return;
    }
    Stream.SetPosition(start);
    std::vector<TIconEntry> entries;
    if (!ReadDirectory(Stream, opt.cursor ? kCursorType : iebytes::U16(h + 2) == kCursorType ? kCursorType : kIconType,
                       entries))
      return Progress.Abort();
    const int32_t index = opt.cursor ? Params.CUR_ImageIndex : Params.ICO_ImageIndex;
    if (index < 0 || size_t(index) >= entries.size()) return Progress.Abort();
    Params.SetImageCount(int32_t(entries.size()));
    if (!opt.cursor) {
      Params.ICO_Sizes.fill(TIOICOSize{});
      Params.ICO_BitCounts.fill(0);
      for (size_t i = 0; i < std::min<size_t>(entries.size(), 16); ++i) {
        const TIconEntry& e = entries[i];
        Params.ICO_Sizes[i] = TIOICOSize{SizeByte(e.width), SizeByte(e.height)};
        int32_t b = e.bits ? e.bits : BitsForColors(e.colors);
        Params.ICO_BitCounts[i] = b ? b : 24;
      }
    }
    entry = entries[size_t(index)];
    if (opt.cursor) {
      Params.CUR_XHotSpot = entry.planes;
      Params.CUR_YHotSpot = entry.bits;
    }
    // The image's data lie inside the stream.
    if (int64_t(entry.offset) + entry.size > end - start) return Progress.Abort();
    Stream.SetPosition(start + entry.offset);
  }
  const int64_t dataStart = Stream.Position();
  uint8_t sig[8];
  if (end - dataStart < 8 || !iebytes::ReadAll(Stream, sig, 8)) return Progress.Abort();
  Stream.SetPosition(dataStart);
  if (std::memcmp(sig, kPNGSignature, 8) == 0) {
    // A PNG entry is held to the sides a DIB entry may have: its own
    // header's size below 2048 (an icon or cursor, not an image bomb).
    uint8_t ihdr[24];
    if (end - dataStart < 24 || !iebytes::ReadAll(Stream, ihdr, 24)) return Progress.Abort();
    Stream.SetPosition(dataStart);
    const uint32_t pw = uint32_t(ihdr[16]) << 24 | uint32_t(ihdr[17]) << 16 | uint32_t(ihdr[18]) << 8 | ihdr[19];
    const uint32_t ph = uint32_t(ihdr[20]) << 24 | uint32_t(ihdr[21]) << 16 | uint32_t(ihdr[22]) << 8 | ihdr[23];
    if (std::memcmp(ihdr + 12, "IHDR", 4) != 0 || !EntrySidesAllowed(pw, ph, "PNG")) return Progress.Abort();
    ReadPNGStream(Stream, Bitmap, Params, opt.previewOnly, Progress);
    if (opt.ignoreAlpha && Bitmap && !Progress.IsAborting()) Bitmap->RemoveAlphaChannel();
    return;
  }
  ReadIconDIB(Stream, Bitmap, Params, AlphaMask, Progress, entry, opt, end);
}

template <class F>
void Guarded(TIOProgressRecord& Progress, F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    Progress.Abort();
  }
}

// ---------------------------------------------------------------- writer ----

// Nearest-pixel scaling of an ie1g, ie8g or ie24RGB image into target,
// allocated at its size in the same format.
void NearestStretch(TIEBitmap& source, TIEBitmap& target) {
  const int32_t sw = source.Width(), sh = source.Height(), tw = target.Width(), th = target.Height();
  const TIEPixelFormat f = source.PixelFormat();
  for (int32_t y = 0; y < th; ++y) {
    const uint8_t* src = source.GetScanline(int32_t(int64_t(y) * sh / th));
    uint8_t* dst = target.GetScanline(y);
    for (int32_t x = 0; x < tw; ++x) {
      const int64_t sx = int64_t(x) * sw / tw;
      if (f == ie1g)
        IESetBit(dst, x, IEGetBit(src, sx) != 0);
      else if (f == ie8g)
        dst[x] = src[sx];
      else
        std::memcpy(dst + 3 * size_t(x), src + 3 * size_t(sx), 3);
    }
  }
}

// The working image of one entry: the bitmap converted to what the depth
// needs (ie1g for 1 bit, ie8p kept for 4 and 8 bits, else ie24RGB) and
// resampled to the entry's size (1-bit images by the nearest pixel, the rest
// by linear interpolation, alpha alike). Null when it cannot be had.
std::unique_ptr<TIEBitmap> EntryImage(TIEBitmap& source, int32_t width, int32_t height, int bits) {
  auto work = std::make_unique<TIEBitmap>();
  work->Assign(&source);
  if (work->Width() != source.Width() || work->Height() != source.Height()) return nullptr;
  TIEPixelFormat want = ie24RGB;
  if (bits == 1)
    want = ie1g;
  else if (work->PixelFormat() == ie8p && bits <= 8 && work->Width() == width && work->Height() == height)
    want = ie8p;
  if (work->PixelFormat() != want && !work->ConvertPixelFormat(want)) return nullptr;
  if (work->Width() == width && work->Height() == height) return work;

  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(width, height, want)) return nullptr;
  if (want == ie24RGB && IERenderResamplers.Resample) {
    if (!IERenderResamplers.Resample(work.get(), out.get(), rfFastLinear)) return nullptr;
  } else {
    NearestStretch(*work, *out);
  }
  if (work->HasAlphaChannel()) {
    TIEBitmap* sa = work->GetAlphaChannel();
    TIEBitmap* ta = out->GetAlphaChannel();
    if (!ta || ((ta->Width() != width || ta->Height() != height) && !ta->Allocate(width, height, ie8g)))
      return nullptr;
    if (want == ie24RGB && IERenderResamplers.ResampleGray8) {
      if (!IERenderResamplers.ResampleGray8(sa, ta, rfFastLinear)) return nullptr;
    } else {
      NearestStretch(*sa, *ta);
    }
    IESyncFull(ta);
  }
  return out;
}

// Whether any pixel of the image has alpha below 255.
bool HidesPixels(TIEBitmap& img) {
  if (!img.HasAlphaChannel()) return false;
  TIEBitmap* a = img.GetAlphaChannel();
  for (int32_t y = 0; y < a->Height(); ++y) {
    const uint8_t* row = a->GetScanline(y);
    for (int32_t x = 0; x < a->Width(); ++x)
      if (row[x] < 255) return true;
  }
  return false;
}

// Index rows and colour table of a 4- or 8-bit entry. An ie8p image whose
// indices fit keeps its palette; anything else is quantised to 2^bits - 1
// colours after a black entry 0, which every pixel with alpha below 255 takes.
bool IndexedEntry(TIEBitmap& img, int bits, std::vector<TRGB>& table, std::vector<uint8_t>& indices) {
  const int32_t w = img.Width(), h = img.Height();
  const int colors = 1 << bits;
  indices.assign(size_t(w) * h, 0);
  table.assign(size_t(colors), TRGB{});
  if (img.PixelFormat() == ie8p) {
    bool fits = true;
    for (int32_t y = 0; y < h && fits; ++y) {
      const uint8_t* row = img.GetScanline(y);
      for (int32_t x = 0; x < w; ++x) fits &= row[x] < colors;
    }
    if (fits) {
      for (int i = 0; i < colors; ++i) table[size_t(i)] = img.GetPaletteColor(i);
      for (int32_t y = 0; y < h; ++y) std::memcpy(&indices[size_t(y) * w], img.GetScanline(y), size_t(w));
      return true;
    }
    if (!img.ConvertPixelFormat(ie24RGB)) return false;
  }
  TIEBitmap* alpha = img.HasAlphaChannel() ? img.GetAlphaChannel() : nullptr;
  // An image whose visible colours fit the table is written with exactly
  // them; pixels the mask hides take a black entry (the screen XOR black is
  // the screen), which is added when the colours have none.
  {
    std::unordered_map<uint32_t, uint8_t> seen;
    int used = 0;
    bool clear = false, fits = true;
    auto entry = [&](const TRGB& c) -> int {
      const uint32_t key = TRGBToPacked(c);
      auto at = seen.find(key);
      if (at != seen.end()) return at->second;
      if (used >= colors) return -1;
      table[size_t(used)] = c;
      seen.emplace(key, uint8_t(used));
      return used++;
    };
    for (int32_t y = 0; y < h && fits; ++y) {
      const uint8_t* a = alpha ? alpha->GetScanline(y) : nullptr;
      for (int32_t x = 0; x < w && fits; ++x) {
        if (a && a[x] < 255) {
          clear = true;
          continue;
        }
        const int e = entry(img.GetPixelAsRGB(x, y));
        fits = e >= 0;
        indices[size_t(y) * w + x] = uint8_t(std::max(e, 0));
      }
    }
    const int black = fits && clear ? entry(TRGB{0, 0, 0}) : 0;
    if (fits && black >= 0) {
      for (int i = used; i < colors; ++i) table[size_t(i)] = TRGB{};
      if (clear)
        for (int32_t y = 0; y < h; ++y) {
          const uint8_t* a = alpha->GetScanline(y);
          for (int32_t x = 0; x < w; ++x)
            if (a[x] < 255) indices[size_t(y) * w + x] = uint8_t(black);
        }
      return true;
    }
    table.assign(size_t(colors), TRGB{});
  }
  TIEQuantizer q(&img, &table[1], colors - 1);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* a = alpha ? alpha->GetScanline(y) : nullptr;
    for (int32_t x = 0; x < w; ++x)
      indices[size_t(y) * w + x] =
          a && a[x] < 255 ? 0 : static_cast<uint8_t>(q.RGBIndex(img.GetPixelAsRGB(x, y)) + 1);
  }
  return true;
}

void WriteIcon(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
               const std::vector<TIOICOSize>& Sizes, const std::vector<int32_t>& BitCounts) {
  TIEAbortableWriter write(Stream, Progress.Aborting);
  auto aborted = [&] { return write.Aborted(); };
  const size_t n = Sizes.size();
  if (n == 0 || n > 65535 || Bitmap.IsEmpty() || Bitmap.Width() <= 0 || Bitmap.Height() <= 0)
    return Progress.Abort();
  for (const TIOICOSize& s : Sizes)
    if (s.Width < 1 || s.Width > 256 || s.Height < 1 || s.Height > 256) return Progress.Abort();

  // The record's depth for bit count 0; a bitmap that is not true colour
  // counts as 1 bit (the record itself is not changed).
  int recordBits = Params.BitsPerSample * Params.SamplesPerPixel;
  if (Bitmap.PixelFormat() != ie24RGB) recordBits = 1;

  const int64_t start = Stream.Position();
  uint8_t header[6] = {0, 0, kIconType, 0};
  iebytes::Put16(header + 4, uint32_t(n));
  write(header, 6);
  std::vector<uint8_t> directory(n * 16, 0);
  write(directory.data(), int64_t(directory.size()));
  const double factor = 100.0 / double(n);

  for (size_t i = 0; i < n && !aborted(); ++i) {
    Progress.Report(int(double(i) * factor));
    if (aborted()) break;
    int bits = i < BitCounts.size() ? BitCounts[i] : 0;
    const bool asked = bits != 0;
    if (bits == 0) bits = recordBits;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 32) bits = 24;
    const int32_t w = Sizes[i].Width, h = Sizes[i].Height;
    std::vector<TRGB> table;
    std::vector<uint8_t> indices;
    std::unique_ptr<TIEBitmap> img;
    if (bits == 1) {
      // One or two colours index a two-entry table of exactly them (one
      // that hides pixels needs black among them); more colours are reduced
      // to black and white when 1 bit was asked for, and written at 4 bits
      // when it only came from the record (a palette image's bit depth).
      img = EntryImage(Bitmap, w, h, 24);
      if (!img) return Progress.Abort();
      TRGB c0, c1;
      std::unique_ptr<TIEBitmap> two = TwoColorsTo1Bit(img.get(), c0, c1);
      const TRGB black{0, 0, 0};
      if (two && (!HidesPixels(*img) || c0 == black || c1 == black)) {
        if (img->HasAlphaChannel()) two->ReplaceAlphaChannel(img->ReplaceAlphaChannel(nullptr));
        img = std::move(two);
        table = {c0, c1};
      } else if (asked && !two) {
        img = EntryImage(Bitmap, w, h, 1);
        table = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
      } else {
        bits = 4;
      }
    } else {
      img = EntryImage(Bitmap, w, h, bits);
    }
    if (!img) return Progress.Abort();
    const int64_t offset = Stream.Position();

    if (bits == 4 || bits == 8) {
      if (!IndexedEntry(*img, bits, table, indices)) return Progress.Abort();
    }
    const int64_t xorLen = (int64_t(w) * bits + 31) / 32 * 4;
    const int64_t andLen = (int64_t(w) + 31) / 32 * 4;

    uint8_t ih[40] = {};
    iebytes::Put32(ih, 40);
    iebytes::Put32(ih + 4, uint32_t(w));
    iebytes::Put32(ih + 8, uint32_t(2 * h));
    iebytes::Put16(ih + 12, 1);
    iebytes::Put16(ih + 14, uint32_t(bits));
    if (bits <= 8) iebytes::Put32(ih + 20, uint32_t(h * xorLen + h * andLen));
    auto ppm = [](int32_t dpi) { return uint32_t(std::max(0.0, std::nearbyint(dpi / 2.54 * 100))); };
    iebytes::Put32(ih + 24, ppm(Params.DpiX));
    iebytes::Put32(ih + 28, ppm(Params.DpiY));
    write(ih, 40);
    for (const TRGB& c : table) {
      const uint8_t e[4] = {c.b, c.g, c.r, 0};
      write(e, 4);
    }

    TIEBitmap* alpha = img->HasAlphaChannel() ? img->GetAlphaChannel() : nullptr;
    std::vector<uint8_t> row(size_t(std::max(xorLen, andLen)));
    for (int32_t y = h - 1; y >= 0 && !aborted(); --y) {
      std::fill(row.begin(), row.end(), 0);
      if (bits == 1) {
        std::memcpy(row.data(), img->GetScanline(y), size_t((w + 7) / 8));
      } else if (bits <= 8) {
        const uint8_t* ind = &indices[size_t(y) * w];
        for (int32_t x = 0; x < w; ++x) {
          if (bits == 8)
            row[size_t(x)] = ind[x];
          else
            row[size_t(x >> 1)] |= static_cast<uint8_t>((x & 1) ? ind[x] : ind[x] << 4);
        }
      } else {
        const uint8_t* src = img->GetScanline(y);
        const uint8_t* a = alpha ? alpha->GetScanline(y) : nullptr;
        const int step = bits / 8;
        for (int32_t x = 0; x < w; ++x) {
          std::memcpy(&row[size_t(step) * x], src + 3 * size_t(x), 3);
          if (step == 4) row[4 * size_t(x) + 3] = a ? a[x] : 255;
        }
      }
      write(row.data(), xorLen);
    }
    for (int32_t y = h - 1; y >= 0 && !aborted(); --y) {
      std::fill(row.begin(), row.end(), 0);
      if (alpha) {
        const uint8_t* a = alpha->GetScanline(y);
        for (int32_t x = 0; x < w; ++x)
          if (a[x] < 255) IESetBit(row.data(), x, true);
      }
      write(row.data(), andLen);
    }
    if (aborted()) return;
    const int64_t size = Stream.Position() - offset;
    uint8_t* e = &directory[i * 16];
    e[0] = static_cast<uint8_t>(w);
    e[1] = static_cast<uint8_t>(h);
    if (bits >= 24) {
      e[2] = 0;
      iebytes::Put16(e + 4, 1);
      iebytes::Put16(e + 6, uint32_t(bits));
    } else {
      e[2] = static_cast<uint8_t>(std::min(1 << bits, 255));
    }
    iebytes::Put32(e + 8, uint32_t(size));
    iebytes::Put32(e + 12, uint32_t(offset - start));
  }
  if (aborted()) return;
  const int64_t endPos = Stream.Position();
  if (endPos - start > int64_t(UINT32_MAX)) return Progress.Abort();
  Stream.SetPosition(start + 6);
  write(directory.data(), int64_t(directory.size()));
  Stream.SetPosition(endPos);
}

}  // namespace

bool IsICOStream(TStream& Stream) { return IsDirectory(Stream, kIconType); }
bool IsCURStream(TStream& Stream) { return IsDirectory(Stream, kCursorType); }

int ICOImageCount(TStream& Stream) {
  if (!IEOutsideReadMayRun("a frame count")) return 0;
  const int64_t pos = Stream.Position();
  std::vector<TIconEntry> entries;
  int count = 0;
  try {
    if (ReadDirectory(Stream, kIconType, entries) || (Stream.SetPosition(pos), ReadDirectory(Stream, kCursorType, entries)))
      count = int(entries.size());
  } catch (const std::exception&) {
    count = 0;
  }
  Stream.SetPosition(pos);
  return count;
}

void ReadICOStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, TIOProgressRecord& Progress, bool PreviewOnly) {
  Guarded(Progress, [&] {
    ReadIconOrCursor(Stream, Bitmap, Params, AlphaMask, Progress, TReadOptions{false, IgnoreAlpha, PreviewOnly});
  });
  if (Progress.IsAborting()) AlphaMask.reset();
}

void ReadCURStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, TIOProgressRecord& Progress, bool PreviewOnly) {
  Guarded(Progress, [&] {
    ReadIconOrCursor(Stream, Bitmap, Params, AlphaMask, Progress, TReadOptions{true, IgnoreAlpha, PreviewOnly});
  });
  if (Progress.IsAborting()) AlphaMask.reset();
}

void WriteICOStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    const std::vector<TIOICOSize>& Sizes, const std::vector<int32_t>& BitCounts) {
  try {
    WriteIcon(Stream, Bitmap, Params, Progress, Sizes, BitCounts);
  } catch (const std::bad_alloc&) {
    Progress.Abort();
  } catch (const std::exception&) {
    Progress.Abort();
  }
}

// ---------------------------------------------------------------- shell icons ----

bool SaveIconToStream(TStream& Stream, const TIEIconHandle& Icon) {
  if (!Icon || Icon->Width <= 0 || Icon->Height <= 0 ||
      Icon->Pixels.size() < size_t(Icon->Width) * size_t(Icon->Height) * 4)
    return false;
  try {
    const int32_t w = Icon->Width, h = Icon->Height;
    const int64_t xorLen = int64_t(w) * 4;
    const int64_t andLen = (int64_t(w) + 31) / 32 * 4;
    std::vector<uint8_t> b(62, 0);
    // One regular 32-bit entry, so any icon reader opens it.
    iebytes::Put16(&b[2], kIconType);
    iebytes::Put16(&b[4], 1);
    b[6] = static_cast<uint8_t>(w);
    b[7] = static_cast<uint8_t>(h);
    iebytes::Put16(&b[10], 1);
    iebytes::Put16(&b[12], 32);
    iebytes::Put32(&b[14], uint32_t(40 + xorLen * h + andLen * h));
    iebytes::Put32(&b[18], 22);
    iebytes::Put32(&b[22], 40);
    iebytes::Put32(&b[26], uint32_t(w));
    iebytes::Put32(&b[30], uint32_t(2 * h));
    iebytes::Put16(&b[34], 1);
    iebytes::Put16(&b[36], 32);
    iebytes::Put32(&b[42], uint32_t(xorLen * h));
    for (int32_t y = h - 1; y >= 0; --y) {
      const uint8_t* row = &Icon->Pixels[size_t(y) * size_t(xorLen)];
      b.insert(b.end(), row, row + xorLen);
    }
    std::vector<uint8_t> mask(size_t(andLen), 0);
    for (int32_t y = h - 1; y >= 0; --y) {
      std::fill(mask.begin(), mask.end(), 0);
      const uint8_t* row = &Icon->Pixels[size_t(y) * size_t(xorLen)];
      for (int32_t x = 0; x < w; ++x)
        if (row[4 * size_t(x) + 3] == 0) IESetBit(mask.data(), x, true);
      b.insert(b.end(), mask.begin(), mask.end());
    }
    bool failed = false;
    IESafeStreamWrite(Stream, &failed, b.data(), int64_t(b.size()));
    return !failed;
  } catch (const std::exception&) {
    return false;
  }
}

void IconToBitmap(const TIEIconHandle& Icon, TIEBitmap* Bitmap) {
  if (!Bitmap) return;
  TMemoryStream stream;
  if (!SaveIconToStream(stream, Icon)) {
    // No usable icon: the blank page stands in.
    stream.SetSize(0);
    stream.SetPosition(0);
    SaveIconToStream(stream, ShellBlankPageIcon());
  }
  stream.SetPosition(0);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  TIOParamsVals params;
  std::unique_ptr<TIEMask> mask;
  ReadICOStream(stream, Bitmap, params, false, mask, progress, false);
  if (aborting.load()) return;
  if (mask) {
    TIEBitmap* alpha = Bitmap->GetAlphaChannel();
    if (alpha) alpha->CopyFromTIEMask(mask.get());
  } else {
    Bitmap->RemoveAlphaChannel();
  }
}

void FileIconToBitmap(const std::string& FileName, TIEBitmap* Bitmap) {
  IconToBitmap(GetShellFileIcon(FileName), Bitmap);
}
