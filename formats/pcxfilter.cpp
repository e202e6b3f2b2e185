// PCX images (1-bit, 4-bit packed or in four planes, 8-bit paletted, 24-bit
// in three planes; run-length coded or plain) and the DCX page container.
#include "formats/pcxfilter.h"
#include "platform/base/processrole.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <memory>
#include <new>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "core/ieparams.h"
#include "core/iequantizer.h"
#include "core/iestreams.h"
#include "core/ieutils.h"
#include "core/ieview.h"
#include "core/zodizevi.h"

#include "core/iebytes.h"

namespace {


// Decodes and encodes PCX pages and keeps several of them in a DCX container. The entry points at
// the end run the inner functions through PcxGuarded, so failures reach the caller as Progress's
// abort flag rather than as a return value or a standard exception. LoadDCX works out where one
// page starts and how long it is, then gives that block to ReadPCX. WriteDCX has WritePCX encode
// the new page into memory and rebuilds the container around the pages already there. Both use
// ReadDCXTable, which the recogniser and the page counter also call before putting the stream
// position back.
constexpr uint32_t kDCXMagic = 987654321;
// Bounds both directions: ReadDCXTable stops after this many offsets even without a closing zero,
// and WriteDCX refuses to add a page to a container that already has this many.
constexpr int kDCXMaxPages = 1024;

// The run-length decoder over a block of bytes; a run that crosses the end of
// a line goes on in the next line.
struct TLineDecoder {
  // Borrowed, not owned: the buffer must outlive the decoder.
  const uint8_t* data;
  size_t size;
  bool rle;
  size_t pos = 0;
  // Bytes of the current run not yet given out; kept between calls of Line so that a run can span
  // lines.
  int runLeft = 0;
  uint8_t runValue = 0;
  // Fills n bytes; false when the data ran out first.
  bool Line(uint8_t* out, size_t n) {
    size_t i = 0;
    if (!rle) {
      // pos never passes size, so this unsigned subtraction cannot wrap.
      if (size - pos < n) return false;
      std::memcpy(out, data + pos, n);
      pos += n;
      return true;
    }
    while (i < n) {
      if (runLeft > 0) {
        // A run of 10 with 4 bytes left in the line writes 4 and leaves 6 for the next call.
        const size_t k = std::min<size_t>(size_t(runLeft), n - i);
        std::memset(out + i, runValue, k);
        i += k;
        runLeft -= int(k);
        continue;
      }
      if (pos >= size) return false;
      const uint8_t b = data[pos++];
      // The low six bits are the count: 0xC5 0x20 gives five bytes of 0x20. A count of 0 uses up
      // its value byte and gives nothing.
      if (b >= 0xC0) {
        if (pos >= size) return false;
        runLeft = b & 63;
        runValue = data[pos++];
      } else {
        out[i++] = b;
      }
    }
    return true;
  }
};

// Checks the header, fills Params, then decodes into a bitmap of its own. The caller's bitmap is
// touched only after every line has been decoded, but Params may already be changed when a later
// step aborts.
void ReadPCX(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly, TIOProgressRecord& Progress,
             int64_t BlockSize) {
  const int64_t start = Stream.Position();
  const int64_t left = Stream.Size() - start;
  // Without a known size the image runs to the end of the stream.
  if (BlockSize <= 0) BlockSize = left;
  if (BlockSize < 128 || BlockSize > left) return Progress.Abort();
  uint8_t h[128];
  if (!iebytes::ReadAll(Stream, h, 128)) return Progress.Abort();
  const int bits = h[3], planes = h[65];
  if (h[0] != 10 || bits > 8 || (h[2] != 0 && h[2] != 1)) return Progress.Abort();
  // The corners are inclusive, so 0 to 639 is 640 pixels; swapped corners give zero or less and
  // are refused below.
  const int32_t width = int32_t(iebytes::I16(h + 8)) - iebytes::I16(h + 4) + 1;
  const int32_t height = int32_t(iebytes::I16(h + 10)) - iebytes::I16(h + 6) + 1;
  // Bytes per line of one plane, not of the whole row.
  const int32_t bpl = iebytes::U16(h + 66);
  if (width <= 0 || height <= 0 || planes == 0 || bits == 0) return Progress.Abort();
  // Only these layouts are decoded.
  const bool mono = bits == 1 && planes == 1, planar16 = bits == 1 && planes == 4, packed16 = bits == 4 && planes == 1,
             indexed = bits == 8 && planes == 1, rgb = bits == 8 && planes == 3;
  if (!mono && !planar16 && !packed16 && !indexed && !rgb) return Progress.Abort();
  // The pixel loops index each plane line by x without further checks and rely on this. Ten 4-bit
  // pixels need 40 bits, so at least 5 bytes.
  if (int64_t(bpl) * 8 < int64_t(width) * bits) return Progress.Abort();
  if (!IEPixelCountAllowed(width, height)) return Progress.Abort();
  // With at least 896 bytes, the palette position counted back from the end of the block cannot
  // fall inside the header.
  if (indexed && BlockSize < 128 + 768) {
    IELoadNoteRefusal("its image of " + std::to_string(width) + "x" + std::to_string(height) +
                      " has 256 colours, whose palette of 768 bytes ends its data, and it has " +
                      std::to_string(BlockSize - 128) + " bytes of data after its header");
    return Progress.Abort();
  }

  Params.SetImageCount(1);
  int32_t dpiX = iebytes::U16(h + 12), dpiY = iebytes::U16(h + 14);
  // One missing value replaces both: 300 by 0 becomes the default pair, not 300 by a default.
  if (dpiX == 0 || dpiY == 0) dpiX = DefaultDPIX, dpiY = DefaultDPIY;
  Params.SetDpiX(dpiX);
  Params.SetDpiY(dpiY);

  // Palettes, as blue, green, red.
  std::array<TRGB, 16> header{};
  // The file stores red, green, blue, so the three bytes are taken in reverse.
  for (int i = 0; i < 16; ++i) header[size_t(i)] = TRGB{h[16 + 3 * i + 2], h[16 + 3 * i + 1], h[16 + 3 * i]};
  std::array<TRGB, 256> palette{};
  if (indexed) {
    // The marker byte before the palette is not examined.
    uint8_t p[768];
    Stream.SetPosition(start + BlockSize - 768);
    if (!iebytes::ReadAll(Stream, p, 768)) return Progress.Abort();
    for (int i = 0; i < 256; ++i) palette[size_t(i)] = TRGB{p[3 * i + 2], p[3 * i + 1], p[3 * i]};
    // Back to the first byte after the header, where the pixel data are read from below.
    Stream.SetPosition(start + 128);
  }

  Params.BitsPerSample = bits;
  Params.SamplesPerPixel = planes;
  Params.Width = Params.OriginalWidth = width;
  Params.Height = Params.OriginalHeight = height;
  Params.PCX_Version = h[1];
  Params.FreeColorMap();
  // Gives Params its own copy, since the palettes here are locals.
  auto setMap = [&](const TRGB* c, int n) {
    Params.ColorMap = std::make_unique<TRGB[]>(size_t(n));
    for (int i = 0; i < n; ++i) Params.ColorMap[i] = c[i];
    Params.ColorMapCount = n;
  };
  if (indexed) {
    setMap(palette.data(), 256);
  } else if (planar16) {
    setMap(header.data(), 16);
    // Four 1-bit planes are reported as one 4-bit sample, matching the 16-entry map.
    Params.BitsPerSample = 4;
    Params.SamplesPerPixel = 1;
  } else if (bits < 8) {
    // Gives 2 entries for 1-bit files and 16 for packed 4-bit ones.
    setMap(header.data(), 1 << bits);
  }
  // A preview ends with Params filled in and the bitmap untouched.
  if (PreviewOnly || !Bitmap) return;

  // For an indexed image this block also includes the palette at its end; the decoder stops after
  // the last line and does not need to know.
  std::vector<uint8_t> data(size_t(BlockSize - 128));
  if (!iebytes::ReadAll(Stream, data.data(), int64_t(data.size()))) return Progress.Abort();
  TLineDecoder dec{data.data(), data.size(), h[2] == 1};
  // The lines must fit the data before the image is made: a run of two
  // bytes gives at most 63 (the last may be one byte).
  const int64_t need = int64_t(bpl) * planes * height;
  // Smallest possible coded size: 64 decoded bytes need one run of 63 and one single byte, and (64
  // + 62) / 63 * 2 - 1 = 3.
  if (!IEInputHasData(width, height, int64_t(data.size()), h[2] == 1 ? std::max<int64_t>((need + 62) / 63 * 2 - 1, 0) : need))
    return Progress.Abort();
  TIEBitmap img;
  if (!img.Allocate(width, height, mono ? ie1g : ie24RGB)) return Progress.Abort();
  // One row with its planes one after another; plane p starts at p * bpl.
  std::vector<uint8_t> line(size_t(bpl) * planes);
  Progress.SetUnits(height);
  for (int32_t y = 0; y < height; ++y) {
    Progress.ReportChange(y);
    if (Progress.IsAborting()) return;
    for (int p = 0; p < planes; ++p)
      if (!dec.Line(&line[size_t(p) * bpl], size_t(bpl))) return Progress.Abort();
    uint8_t* row = img.GetScanline(y);
    if (mono) {
      // The bits are copied as stored; the header palette goes only to Params. For width 10 the
      // mask below is the low byte of 0xFF00 >> 2, 0xC0, which keeps the two used bits of the last
      // byte.
      std::memcpy(row, line.data(), size_t((width + 7) / 8));
      // Bits past the width stay clear.
      if (width & 7) row[width / 8] &= uint8_t(0xFF00 >> (width & 7));
      continue;
    }
    for (int32_t x = 0; x < width; ++x) {
      TRGB c;
      if (indexed) {
        c = palette[line[size_t(x)]];
      } else if (packed16) {
        // The even pixel is in the high half: x = 5 reads the low four bits of byte 2.
        const uint8_t b = line[size_t(x) >> 1];
        c = header[(x & 1) ? (b & 15) : (b >> 4)];
      } else if (planar16) {
        // Plane p supplies bit p of the index, so bits set in planes 0 and 2 give colour 5.
        int index = 0;
        for (int p = 0; p < 4; ++p)
          if (IEGetBit(&line[size_t(p) * bpl], x)) index |= 1 << p;
        c = header[size_t(index)];
      } else {
        // The planes are red, green, blue in the file, so blue comes from the third.
        c = TRGB{line[size_t(2) * bpl + x], line[size_t(bpl) + x], line[size_t(x)]};
      }
      std::memcpy(row + 3 * size_t(x), &c, 3);
    }
  }
  if (!IEHandOverImage(img, Bitmap)) return Progress.Abort();
  Bitmap->RemoveAlphaChannel();
}

// ---------------------------------------------------------------- writer ----

// One line of n values taken every stride bytes, run-length coded (runs up to
// 63; a run, or a lone value of 0xC0 or more, as 0xC0 + count and the value)
// or plain, then a 0 byte that fills an odd count to the even line length.
void PutLine(std::vector<uint8_t>& out, const uint8_t* v, int64_t n, int stride, bool rle) {
  for (int64_t i = 0; i < n;) {
    const uint8_t value = v[i * stride];
    if (!rle) {
      out.push_back(value);
      ++i;
      continue;
    }
    // Stops at 63 because the count has only six bits.
    int64_t run = 1;
    while (i + run < n && run < 63 && v[(i + run) * stride] == value) ++run;
    // Three 0x20 become C3 20 and a lone 0x41 stays 41, but a lone 0xC5 must become C1 C5 or it
    // would be read as a count.
    if (run > 1 || value >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 + run));
    out.push_back(value);
    i += run;
  }
  // Added after the runs, so it is a plain zero that decodes to one byte in either mode. WritePCX
  // rounds its line length up in the same way.
  if (n & 1) out.push_back(0);
}

// Chooses a depth, then writes header, lines and, for 8 bits, the palette. Output goes out as it
// is made, so an abort can leave a partial file in Stream. Params.SamplesPerPixel is lowered to 3
// if larger.
void WritePCX(TStream& Stream, TIEBitmap& Source, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  TIEAbortableWriter write(Stream, Progress.Aborting);
  auto aborted = [&] { return write.Aborted(); };
  if (Source.IsEmpty() || Source.Width() <= 0 || Source.Height() <= 0) return Progress.Abort();
  const int32_t width = Source.Width(), height = Source.Height();
  if (width > 65536 || height > 65536) return Progress.Abort();
  if (Params.SamplesPerPixel > 3) Params.SamplesPerPixel = 3;

  // The image in the form the depth needs; the caller's is never changed.
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* img = &Source;
  std::array<TRGB, 256> pal{};
  int total;
  TRGB c0{}, c1{};
  std::unique_ptr<TIEBitmap> two;
  if (Params.BitsPerSample == 1 && Source.PixelFormat() != ie1g) two = TwoColorsTo1Bit(&Source, c0, c1);
  // Readers take a 1-bit file as black and white whatever its header
  // palette: two other colours are written as 8-bit indexes.
  const bool colouredPair = two && !(c0 == TRGB{0, 0, 0} && c1 == TRGB{255, 255, 255});
  if (Params.BitsPerSample == 1 && !colouredPair) {
    // Three ways here: a 1-bit source is written as it is, a black and white pair uses the bitmap
    // already made in two, and anything else is converted.
    total = 1;
    pal[1] = TRGB{255, 255, 255};
    if (Source.PixelFormat() != ie1g) {
      copy = std::move(two);
      if (copy) {
        pal[0] = c0, pal[1] = c1;
      } else {
        copy = std::make_unique<TIEBitmap>();
        copy->Assign(&Source);
        if (!copy->ConvertPixelFormat(ie1g)) return Progress.Abort();
      }
      img = copy.get();
    }
  } else {
    // Bits per pixel: 8 by 3 gives 24, 4 by 1 gives 4, and an unsupported product such as 16 falls
    // back to 24.
    total = colouredPair ? 8 : Params.BitsPerSample * Params.SamplesPerPixel;
    if (total != 4 && total != 8 && total != 24) total = 24;
    if (Source.PixelFormat() != ie24RGB) {
      copy = std::make_unique<TIEBitmap>();
      copy->Assign(&Source);
      if (!copy->ConvertPixelFormat(ie24RGB)) return Progress.Abort();
      img = copy.get();
    }
  }
  std::vector<uint8_t> indices;
  if (total == 4 || total == 8) {
    const int n = total == 4 ? 16 : 256;
    // The indices and the palette written to the file must belong together, so pal must not change
    // after this.
    TIEQuantizer q(img, pal.data(), n);
    indices.resize(size_t(width) * height);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        indices[size_t(y) * width + x] = static_cast<uint8_t>(q.RGBIndex(img->GetPixelAsRGB(x, y)));
  }

  int64_t bpl = total == 1 ? (int64_t(width) + 7) / 8 : total == 4 ? (int64_t(width) + 1) / 2 : width;
  // Rounded up to even: an 8-bit row 5 wide takes 6 bytes, a 4-bit one takes 3 and becomes 4.
  bpl += bpl & 1;
  const int planes = total == 24 ? 3 : 1;
  // The zeros matter: the first corner stays at 0, 0, so the last corner is width - 1, height - 1.
  uint8_t h[128] = {};
  h[0] = 10;
  // 8- and 24-bit files need version 5 (the palette at the end, three planes).
  h[1] = static_cast<uint8_t>(total >= 8 ? 5 : Params.PCX_Version);
  h[2] = Params.PCX_Compression ? 1 : 0;
  h[3] = static_cast<uint8_t>(total == 1 ? 1 : total == 4 ? 4 : 8);
  iebytes::Put16(h + 8, uint32_t(width - 1));
  iebytes::Put16(h + 10, uint32_t(height - 1));
  iebytes::Put16(h + 12, uint32_t(std::clamp(Params.DpiX, 0, 65535)));
  iebytes::Put16(h + 14, uint32_t(std::clamp(Params.DpiY, 0, 65535)));
  // The header has room for 16 colours only; an 8-bit palette follows the lines instead.
  if (total <= 4)
    for (int i = 0; i < 16; ++i) h[16 + 3 * i] = pal[size_t(i)].r, h[17 + 3 * i] = pal[size_t(i)].g, h[18 + 3 * i] = pal[size_t(i)].b;
  h[65] = static_cast<uint8_t>(planes);
  iebytes::Put16(h + 66, uint32_t(bpl));
  iebytes::Put16(h + 68, total == 24 ? 0 : 1);
  write(h, 128);

  const bool rle = Params.PCX_Compression;
  std::vector<uint8_t> out, packed(static_cast<size_t>(bpl));
  Progress.SetUnits(height);
  for (int32_t y = 0; y < height && !aborted(); ++y) {
    Progress.Report(Progress.Percent(y));
    if (aborted()) break;
    out.clear();
    const uint8_t* row = img->GetScanline(y);
    if (total == 1) {
      std::memcpy(packed.data(), row, size_t((width + 7) / 8));
      PutLine(out, packed.data(), (int64_t(width) + 7) / 8, 1, rle);
    } else if (total == 4) {
      // Cleared for each row because the halves are OR-ed in: indexes 3 and 10 make 0x3A.
      std::fill(packed.begin(), packed.end(), 0);
      const uint8_t* ind = &indices[size_t(y) * width];
      for (int32_t x = 0; x < width; ++x) packed[size_t(x) >> 1] |= static_cast<uint8_t>((x & 1) ? ind[x] : ind[x] << 4);
      PutLine(out, packed.data(), (int64_t(width) + 1) / 2, 1, rle);
    } else if (total == 8) {
      PutLine(out, &indices[size_t(y) * width], width, 1, rle);
    } else {
      // Red, green and blue lines from the blue, green, red pixels.
      for (int c = 2; c >= 0; --c) PutLine(out, row + c, width, 3, rle);
    }
    write(out.data(), int64_t(out.size()));
  }
  if (aborted()) return;
  if (total == 8) {
    // A marker byte and 256 colours. It must be the last thing written, since ReadPCX finds the
    // palette by counting 768 bytes back from the end.
    uint8_t p[769];
    p[0] = 12;
    for (int i = 0; i < 256; ++i) p[1 + 3 * i] = pal[size_t(i)].r, p[2 + 3 * i] = pal[size_t(i)].g, p[3 + 3 * i] = pal[size_t(i)].b;
    write(p, 769);
  }
}

// ---------------------------------------------------------------- DCX ----

// The page offsets of a DCX container at the stream's position (relative to
// it); false when the magic is missing or an offset does not lie inside the
// stream. The position is left anywhere.
bool ReadDCXTable(TStream& s, std::vector<uint32_t>& offsets) {
  // A zero offset ends the table. A table with no pages still answers true: LoadDCX refuses it,
  // while WriteDCX adds the first page to it.
  offsets.clear();
  const int64_t start = s.Position();
  const int64_t size = s.Size() - start;
  uint8_t b[4];
  if (!iebytes::ReadAll(s, b, 4) || iebytes::U32(b) != kDCXMagic) return false;
  while (int(offsets.size()) < kDCXMaxPages) {
    if (!iebytes::ReadAll(s, b, 4)) return false;
    const uint32_t off = iebytes::U32(b);
    if (off == 0) break;
    if (int64_t(off) >= size) return false;
    offsets.push_back(off);
  }
  return true;
}

// Length of page i: up to the nearest larger offset, or the end of the stream.
int64_t PageLength(const std::vector<uint32_t>& offsets, size_t i, int64_t size) {
  // Offsets need not ascend: with 100, 900, 500 and size 1200 the lengths are 400, 300, 400. Equal
  // offsets are skipped by the strict comparison, so duplicates get the same length rather than
  // zero.
  int64_t end = size;
  for (uint32_t o : offsets)
    if (o > offsets[i] && o < end) end = o;
  return end - offsets[i];
}

void LoadDCX(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly, TIOProgressRecord& Progress) {
  const int64_t start = Stream.Position();
  std::vector<uint32_t> offsets;
  if (!ReadDCXTable(Stream, offsets) || offsets.empty()) return Progress.Abort();
  const int32_t count = int32_t(offsets.size());
  // An index out of range picks the nearest page: 7 of 3 pages reads page 2. The empty table was
  // refused above, so the upper bound is never negative.
  const int32_t index = std::clamp(Params.DCX_ImageIndex, 0, count - 1);
  const int64_t length = PageLength(offsets, size_t(index), Stream.Size() - start);
  Stream.SetPosition(start + offsets[size_t(index)]);
  ReadPCX(Stream, Bitmap, Params, PreviewOnly, Progress, length);
  // Records the clamped index, also when ReadPCX has aborted.
  Params.SetImageIndex(index);
}

// Inserts a page and never replaces one. Existing pages are carried over as bytes, without
// decoding, and the stream is not written until the whole container stands in memory.
void WriteDCX(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size() - start;
  // The pages already there.
  std::vector<std::vector<uint8_t>> pages;
  if (size > 0) {
    std::vector<uint32_t> offsets;
    if (!ReadDCXTable(Stream, offsets)) return Progress.Abort();
    for (size_t i = 0; i < offsets.size(); ++i) {
      std::vector<uint8_t> page(size_t(PageLength(offsets, i, size)));
      Stream.SetPosition(start + offsets[i]);
      if (!iebytes::ReadAll(Stream, page.data(), int64_t(page.size()))) return Progress.Abort();
      pages.push_back(std::move(page));
    }
  }
  if (int(pages.size()) >= kDCXMaxPages) return Progress.Abort();
  // The new page, encoded before anything is written.
  TMemoryStream page;
  // A flag of its own shows a failed encode even when the caller supplied none.
  std::atomic<bool> pageAbort{false};
  TIOProgressRecord pageProgress(Progress.OnProgress, Progress.Sender, &pageAbort);
  WritePCX(page, Bitmap, Params, pageProgress);
  if (pageAbort.load() || Progress.IsAborting()) return Progress.Abort();
  // The new page goes before the page with this index; an index at or past the count appends it.
  const size_t at = size_t(std::clamp<int64_t>(Params.DCX_ImageIndex, 0, int64_t(pages.size())));
  pages.insert(pages.begin() + int64_t(at), std::vector<uint8_t>(page.Memory(), page.Memory() + page.Size()));

  // The whole container, then over the stream from its position.
  std::vector<uint8_t> out(4 + 4 * (pages.size() + 1), 0);
  iebytes::Put32(out.data(), kDCXMagic);
  // Each page starts where the buffer ends at that moment. With two pages the magic, two offsets
  // and the closing zero take 16 bytes, so the first offset is 16.
  for (size_t i = 0; i < pages.size(); ++i) {
    if (out.size() > UINT32_MAX) return Progress.Abort();
    iebytes::Put32(&out[4 + 4 * i], uint32_t(out.size()));
    out.insert(out.end(), pages[i].begin(), pages[i].end());
  }
  Stream.SetPosition(start);
  std::atomic<bool> localAbort{false};
  IESafeStreamWrite(Stream, Progress.Aborting ? Progress.Aborting : &localAbort, out.data(), int64_t(out.size()));
  if (Progress.IsAborting() || localAbort.load()) return Progress.Abort();
  // Left-over bytes of a longer old container would otherwise count as part of the last page,
  // whose length runs to the end of the stream.
  if (Stream.Size() > start + int64_t(out.size())) Stream.SetSize(start + int64_t(out.size()));
}

// Turns standard exceptions, such as a failed allocation, into the abort flag; other exception
// types pass through.
template <class F>
void PcxGuarded(TIOProgressRecord& Progress, F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    Progress.Abort();
  }
}

}  // namespace

void ReadPCXStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress, int64_t BlockSize) {
  PcxGuarded(Progress, [&] { ReadPCX(Stream, Bitmap, Params, PreviewOnly, Progress, BlockSize); });
}

void WritePCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  PcxGuarded(Progress, [&] { WritePCX(Stream, Bitmap, Params, Progress); });
}

// Needs a valid offset table, not just the magic. The position is restored after a failure too.
bool IsDCXStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  std::vector<uint32_t> offsets;
  bool ok = false;
  try {
    ok = ReadDCXTable(Stream, offsets);
  } catch (const std::exception&) {
    ok = false;
  }
  Stream.SetPosition(pos);
  return ok;
}

int GetDcxPageCount(TStream& Stream) {
  // Returns before the stream is touched, so 0 can also mean that the count was not allowed to
  // run.
  if (!IEOutsideReadMayRun("a frame count")) return 0;
  const int64_t pos = Stream.Position();
  std::vector<uint32_t> offsets;
  int count = 0;
  try {
    if (ReadDCXTable(Stream, offsets)) count = int(offsets.size());
  } catch (const std::exception&) {
    count = 0;
  }
  Stream.SetPosition(pos);
  return count;
}

void LoadDcxStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress) {
  PcxGuarded(Progress, [&] { LoadDCX(Stream, Bitmap, Params, PreviewOnly, Progress); });
}

void WriteDCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  PcxGuarded(Progress, [&] { WriteDCX(Stream, Bitmap, Params, Progress); });
}
