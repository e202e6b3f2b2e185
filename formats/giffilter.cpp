// GIF: one frame read into a bitmap (transparency as a mask), one bitmap
// written as a single-frame GIF89a, and a rewrite of a file without one of its
// frames (or only a count of them). The LZW data go through the parameter
// record's codec procedures (or the I/O unit's defaults).
#include "formats/giffilter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/iequantizer.h"
#include "core/iestreams.h"
#include "core/ieview.h"
#include "core/zodizevi.h"

namespace {

// A colour table as read: 256 entries, black past the file's own.
struct TGIFTable {
  // Kept at full size whatever the file holds, so an 8-bit pixel, background or transparent index
  // can be looked up without a range check.
  TRGB entry[256];
  int32_t count = 0;  // entries in the file
  int32_t code = 0;   // size code: 2^(code + 1) entries
};

bool ReadByte(TStream& s, uint8_t& b) { return s.ReadByte(b); }

// Reads a table of 2^(code + 1) entries (red, green, blue in the file).
bool ReadTable(TStream& s, int code, TGIFTable& t) {
  // Clears what an earlier table left, so entries past this one's count don't carry over.
  t = TGIFTable{};
  t.code = code;
  t.count = 1 << (code + 1);
  uint8_t raw[768];
  // The callers mask the code to 0..7, so the largest table is 256 entries, 768 bytes, which is
  // exactly the size of raw.
  if (s.Read(raw, 3 * t.count) != 3 * t.count) return false;
  for (int i = 0; i < t.count; ++i) t.entry[i] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
  return true;
}

// Skips data sub-blocks up to the terminator (or the end of the stream).
void SkipSubBlocks(TStream& s) {
  const int64_t size = s.Size();
  uint8_t len = 0;
  // Each block is a length byte followed by that many bytes, and a length of 0 is the terminator.
  while (ReadByte(s, len) && len != 0) {
    // A block that claims more than is left parks the stream at its end, so the caller's next read
    // fails and its walk stops there.
    if (s.Position() + len > size) {
      s.SetPosition(size);
      return;
    }
    s.Seek(len, soCurrent);
  }
}

// The bytes of data in the sub-blocks from the stream's position (kept): what
// a frame's pixels are decoded from.
int64_t SubBlocksData(TStream& s) {
  const int64_t at = s.Position(), size = s.Size();
  int64_t total = 0;
  uint8_t len = 0;
  while (ReadByte(s, len) && len != 0) {
    // A cut last block counts only the bytes present: a length of 200 with 50 bytes left adds 50.
    // Length bytes themselves are not counted.
    const int64_t take = std::min<int64_t>(len, size - s.Position());
    total += take;
    if (take < len) break;
    s.Seek(len, soCurrent);
  }
  s.SetPosition(at);
  return total;
}

bool SameRGB(const TRGB& a, uint8_t r, uint8_t g, uint8_t b) { return a.r == r && a.g == g && a.b == b; }

// The graphic control values of the wanted frame. The defaults stand for a frame that has no such
// block: no transparency, no delay, disposal 0.
struct TGCE {
  uint8_t flags = 0;
  int32_t delay = 0;
  uint8_t transparent = 0;
};

}  // namespace

// Walks the blocks from the header, counting frames, and decodes the one numbered GIF_ImageIndex
// (from 0). Without a usable index the walk then goes on to the trailer, because FrameCount and
// the comments need the whole file. PreviewOnly fills Params and leaves Bitmap and Mask alone;
// otherwise a null Bitmap aborts. A wanted frame that is never reached aborts too, though
// FrameCount is still set by then.
void ReadGIFStream(TStream& Stream, TIEBitmap* Bitmap, int& FrameCount, TIOParamsVals& Params,
                   TIOProgressRecord& Progress, bool PreviewOnly, std::unique_ptr<TIEMask>& Mask, bool NoMask,
                   TGIFFrameIndex* Index) {
  FrameCount = 0;
  Progress.Report(0);
  if (Progress.IsAborting()) return;
  const int64_t fileStart = Stream.Position();
  uint8_t header[13];
  // Only the three letters are compared, so a file of any version is accepted; its six characters
  // go to GIF_Version as they stand.
  if (Stream.Read(header, 13) != 13 || std::memcmp(header, "GIF", 3) != 0) return Progress.Abort();
  Params.GIF_Version.assign(reinterpret_cast<const char*>(header), 6);
  Params.GIF_ScreenWidth = header[6] | (header[7] << 8);
  Params.GIF_ScreenHeight = header[8] | (header[9] << 8);
  Params.GIF_AspectRatio = header[12];
  Params.SetDpiX(DefaultDPIX);
  Params.SetDpiY(DefaultDPIY);
  Params.SamplesPerPixel = 1;
  TGIFTable global;
  // The size code is taken even when no global table follows, because a frame without a local
  // table still derives its bit depth from it.
  global.code = header[10] & 7;
  if (header[10] & 0x80) {
    if (!ReadTable(Stream, header[10] & 7, global)) return Progress.Abort();
    Params.GIF_BackgroundColor = global.entry[header[11]];
  }
  const int64_t size = Stream.Size();
  if (Stream.Position() >= size) return Progress.Abort();

  const int32_t wanted = Params.GIF_ImageIndex;
  int32_t counter = 0;
  // An index of this file goes straight to the frame's blocks, which are read
  // as the walk reads them; a read without one walks the whole file, and
  // fills the index it was given.
  const bool indexed =
      Index && Index->Start == fileStart && wanted >= 0 && size_t(wanted) < Index->Frames.size();
  // An index that is given but does not fit, through another start or a frame number beyond its
  // list, is rebuilt by this walk.
  const bool filling = Index && !indexed;
  TGIFFrameIndex walk;
  // Comments are appended to those already in Params. This mark separates the old ones from those
  // this read adds, for both the indexed and the filling case below.
  const size_t commentsBefore = Params.GIF_Comments.size();
  if (indexed) {
    // The stored position lies right after the previous frame's data, so the graphic control in
    // front of the wanted frame is still read. Setting counter to wanted makes the next image
    // descriptor match.
    Stream.SetPosition(Index->Frames[size_t(wanted)]);
    counter = wanted;
  }
  int64_t frameStart = Stream.Position();  // after the frame before
  TGCE gce;
  bool read = false;
  while (!Progress.IsAborting()) {
    uint8_t intro = 0x3B;
    // The end of the data counts as a trailer, so a file that lacks its trailer byte still ends
    // the walk normally.
    if (!ReadByte(Stream, intro)) intro = 0x3B;
    if (intro == 0x21) {
      uint8_t label = 0;
      if (!ReadByte(Stream, label)) break;
      // A graphic control comes before the image it applies to. counter holds the frames already
      // passed, so equality means the next image is the wanted one; controls of other frames are
      // skipped below.
      if (label == 0xF9 && counter == wanted) {
        // Graphic control: flags, delay (16 bits), transparent index.
        uint8_t len = 0, data[255];
        if (ReadByte(Stream, len) && len > 0) {
          const int64_t got = Stream.Read(data, len);
          if (got >= 4) gce = TGCE{data[0], data[1] | (data[2] << 8), data[3]};
          // After a short read nothing is left to skip, and the main loop then meets the end of
          // the data.
          if (got == len) SkipSubBlocks(Stream);
        }
      } else if (label == 0xFE) {
        uint8_t len = 0;
        char text[256];
        while (ReadByte(Stream, len) && len != 0) {
          const int64_t got = Stream.Read(text, len);
          if (got <= 0) break;
          // Each sub-block becomes one comment line, cut at its first zero byte; a line left empty
          // is dropped.
          const std::string line(text, strnlen(text, size_t(got)));
          if (!line.empty()) Params.GIF_Comments.push_back(line);
          if (got < len) break;
        }
      } else {
        SkipSubBlocks(Stream);
      }
      continue;
    }
    if (intro == 0x3B) break;
    if (intro != 0x2C) continue;  // any other byte is ignored

    uint8_t d[9];
    if (Stream.Read(d, 9) != 9) break;
    TGIFTable local;
    const bool hasLocal = (d[8] & 0x80) != 0;
    if (hasLocal && !ReadTable(Stream, d[8] & 7, local)) break;
    if (counter != wanted) {
      // The LZW code size byte stands before the sub-blocks and has to be consumed first, or it
      // would be taken for a block length.
      uint8_t codeSize;
      if (!ReadByte(Stream, codeSize)) break;
      SkipSubBlocks(Stream);
      // Records where this frame's blocks began, before frameStart moves on to the next frame.
      // Frames must be pushed in file order, since the list is addressed by frame number.
      if (filling) walk.Frames.push_back(frameStart);
      frameStart = Stream.Position();
      ++counter;
      continue;
    }

    // The frame asked for.
    Progress.Report(30);
    if (Progress.IsAborting()) break;
    const TGIFTable& table = hasLocal ? local : global;
    const int32_t left = d[0] | (d[1] << 8), top = d[2] | (d[3] << 8);
    const int32_t width = d[4] | (d[5] << 8), height = d[6] | (d[7] << 8);
    const bool interlaced = (d[8] & 0x40) != 0;
    Params.GIF_TransparentColor = table.entry[gce.transparent];
    Params.GIF_XPosition = left;
    Params.GIF_YPosition = top;
    Params.Width = Params.OriginalWidth = width;
    Params.Height = Params.OriginalHeight = height;
    Params.GIF_DelayTime = gce.delay;
    Params.GIF_HasTransparency = (gce.flags & 1) != 0;
    Params.GIF_Interlaced = interlaced;
    // Bit 0 of the flags is transparency and bits 2 to 4 are the disposal: flags of 9 (binary
    // 1001) give transparency on and disposal 2.
    Params.GIF_Disposal = uint8_t((gce.flags >> 2) & 7);
    // A size code of 2 gives 3 bits and a colour map of 8 entries.
    const int bits = table.code + 1;
    Params.BitsPerSample = bits;
    Params.FreeColorMap();
    Params.ColorMapCount = 1 << bits;
    Params.ColorMap = std::make_unique<TRGB[]>(size_t(Params.ColorMapCount));
    for (int i = 0; i < Params.ColorMapCount; ++i) Params.ColorMap[i] = table.entry[i];
    // From here on the frame counts as found; later failures such as a refused size or allocation
    // call Abort themselves.
    read = true;
    if (filling) walk.Frames.push_back(frameStart);
    ++counter;

    if (PreviewOnly) {
      uint8_t codeSize;
      // The pixels are stepped over undecoded, and without an index the walk continues just to
      // complete the count, the comments and the list of frames.
      if (!ReadByte(Stream, codeSize)) break;
      SkipSubBlocks(Stream);
      frameStart = Stream.Position();
      if (indexed) break;
      continue;
    }
    // Sizes first: no side of 0, and no more pixels than the frame's own
    // data could code.
    const int64_t pixels = int64_t(width) * height;
    uint8_t codeSize = 0;
    const int64_t dataAt = Stream.Position();
    const bool haveCodeSize = ReadByte(Stream, codeSize);
    // Measures the compressed data without using it up. The position then goes back to the code
    // size byte, because the decoder reads from there. A missing code size byte leaves the claim
    // with 0 bytes of data.
    const int64_t data = haveCodeSize ? SubBlocksData(Stream) : 0;
    Stream.SetPosition(dataAt);
    if (!Bitmap || !IEInputClaim(width, height, data, IEGIFPixelsPerByte)) {
      Progress.Abort();
      break;
    }
    std::vector<uint8_t> index;
    try {
      index.resize(size_t(pixels));
    } catch (const std::bad_alloc&) {
      break;
    }
    // A decoder set in Params takes precedence over the unit's default. It fills one byte per
    // pixel, row after row.
    TGIFLZWDecompressProc decode = Params.GIF_LZWDecompress ? Params.GIF_LZWDecompress : IEGIFLZWDecompressProc.load();
    const int64_t before = Stream.Position();
    if (decode) decode(Stream, height, width, interlaced, index.data());
    // The decoder reports no result, so a stream that has not moved is taken as failure; this also
    // catches the case of no decoder at all.
    if (Stream.Position() == before) {
      Progress.Abort();
      break;
    }
    Progress.Report(70);
    if (Progress.IsAborting()) break;

    const bool bilevel =
        bits == 1 && SameRGB(table.entry[0], 0, 0, 0) && SameRGB(table.entry[1], 255, 255, 255);
    // One bit is used only for a two-entry table of exactly black then white, where the index
    // itself is the pixel. Other tables, such as white then black, need their colours kept: as a
    // palette if native formats are wanted, else as 24-bit.
    const TIEPixelFormat format = bilevel ? ie1g : Params.IsNativePixelFormat ? ie8p : ie24RGB;
    if (!Bitmap->Allocate(width, height, format)) {
      Progress.Abort();
      break;
    }
    if (format == ie8p) {
      for (int i = 0; i < 256; ++i) {
        const TRGB& c = table.entry[i];
        // The palette call takes red in the high byte and blue in the low one: red 255, green 128,
        // blue 0 becomes 0xFF8000.
        Bitmap->SetPaletteColor(i, uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16));
      }
      Bitmap->PaletteColorCount = 1 << bits;
    }
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* src = index.data() + int64_t(y) * width;
      uint8_t* row = Bitmap->GetScanline(y);
      if (format == ie8p) {
        std::memcpy(row, src, size_t(width));
      } else if (format == ie24RGB) {
        TRGB* px = reinterpret_cast<TRGB*>(row);
        for (int32_t x = 0; x < width; ++x) px[x] = table.entry[src[x]];
      } else {
        // The row is cleared first because the loop only sets bits. The leftmost pixel is the top
        // bit: x = 10 lands in byte 1 as 0x20.
        std::memset(row, 0, size_t((width + 7) / 8));
        for (int32_t x = 0; x < width; ++x)
          if (src[x] & 1) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
    if (!NoMask && Params.GIF_HasTransparency) {
      if (!Mask) Mask = std::make_unique<TIEMask>();
      if (Mask->AllocateBits(width, height, 8)) {
        // Mask values are 255 for visible and 0 for transparent, so only pixels equal to the
        // transparent index have to be touched.
        Mask->Fill(255);
        for (int32_t y = 0; y < height; ++y) {
          const uint8_t* src = index.data() + int64_t(y) * width;
          for (int32_t x = 0; x < width; ++x)
            if (src[x] == gce.transparent) Mask->SetPixel(x, y, 0);
        }
        Mask->SyncFull();
        // A frame that declares transparency but never uses the index ends up with no mask at all.
        if (Mask->Full) Mask.reset();
      }
    }
    frameStart = Stream.Position();
    if (indexed) break;
  }
  if (indexed) {
    // What the rest of the walk would have found: the count and every comment.
    counter = static_cast<int32_t>(Index->Frames.size());
    // Drops the comments met on the way to the frame, since the index supplies the complete list
    // and they would otherwise appear twice. With 2 comments before, 1 met here and 3 in the
    // index, the result is 5.
    Params.GIF_Comments.resize(commentsBefore);
    Params.GIF_Comments.insert(Params.GIF_Comments.end(), Index->Comments.begin(), Index->Comments.end());
  }
  FrameCount = counter;
  Params.SetImageCount(counter);
  // A frame that does not exist is a failed read.
  if (!read) Progress.Abort();
  if (!Progress.IsAborting()) {
    Progress.Report(100);
    // The caller's index is replaced only after a successful read, so an aborted walk leaves it as
    // it was.
    if (filling) {
      walk.Start = fileStart;
      walk.Comments.assign(Params.GIF_Comments.begin() + std::ptrdiff_t(commentsBefore), Params.GIF_Comments.end());
      *Index = std::move(walk);
    }
  }
}

// Measures a GIF without decoding a pixel: frame count, largest frame, farthest right and bottom
// edges, and total compressed bytes. It returns false if the header is not a GIF's, or if the
// stream throws before a first frame is counted; a throw later on keeps what was gathered. The
// stream's position is put back on each way out.
bool ScanGIFFrames(TStream& Stream, TGIFFramesExtent& Extent) {
  Extent = TGIFFramesExtent{};
  const int64_t start = Stream.Position();
  struct TRestore {
    TStream& s;
    int64_t at;
    ~TRestore() {
      // An exception leaving a destructor would end the program, so a failed seek is swallowed
      // here.
      try {
        s.SetPosition(at);
      } catch (...) {
      }
    }
  } restore{Stream, start};
  try {
    uint8_t header[13];
    if (Stream.Read(header, 13) != 13 || std::memcmp(header, "GIF", 3) != 0) return false;
    Extent.ScreenWidth = header[6] | (header[7] << 8);
    Extent.ScreenHeight = header[8] | (header[9] << 8);
    // Colours don't matter for the extent, so the table is jumped over: a size code of 7 skips 3 *
    // 256 = 768 bytes.
    if (header[10] & 0x80) Stream.Seek(3 * (int64_t{1} << ((header[10] & 7) + 1)), soCurrent);
    uint8_t intro = 0;
    while (ReadByte(Stream, intro) && intro != 0x3B) {
      if (intro == 0x21) {
        uint8_t label = 0;
        if (!ReadByte(Stream, label)) break;
        SkipSubBlocks(Stream);
        continue;
      }
      if (intro != 0x2C) continue;
      uint8_t d[9];
      if (Stream.Read(d, 9) != 9) break;
      if (d[8] & 0x80) Stream.Seek(3 * (int64_t{1} << ((d[8] & 7) + 1)), soCurrent);
      const int64_t left = d[0] | (d[1] << 8), top = d[2] | (d[3] << 8);
      // 64-bit values are needed because the area can reach 65535 * 65535 = 4294836225, beyond a
      // 32-bit int.
      const int64_t width = d[4] | (d[5] << 8), height = d[6] | (d[7] << 8);
      Extent.ReachWidth = std::max(Extent.ReachWidth, left + width);
      Extent.ReachHeight = std::max(Extent.ReachHeight, top + height);
      Extent.LargestFrame = std::max(Extent.LargestFrame, width * height);
      ++Extent.Frames;
      uint8_t codeSize = 0;
      if (!ReadByte(Stream, codeSize)) break;
      // SubBlocksData puts the position back, so the blocks still have to be skipped afterwards.
      Extent.DataBytes += SubBlocksData(Stream);
      SkipSubBlocks(Stream);
    }
  } catch (...) {
    return Extent.Frames > 0;
  }
  return true;
}

// ---- writer ----

namespace {

// Appends the low 16 bits, low byte first: 300 becomes 44, 1.
void Put16(std::vector<uint8_t>& v, int32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// Alpha from half up is opaque, below it transparent: a GIF pixel is one or
// the other.
constexpr uint8_t kGIFOpaqueFrom = 128;

// An image whose visible colours are no more than the table holds is written
// with exactly them: the table in order of first appearance and an index per
// pixel, row after row (transparent pixels get 0: the caller marks them).
// False when there are more colours (indexes then hold nothing of use). src
// is 24-bit.
bool GIFExactIndexes(TIEBitmap& src, TIEBitmap* alpha, int32_t available, TRGB* palette, uint8_t* indexes) {
  const int32_t width = src.Width(), height = src.Height();
  std::unordered_map<uint32_t, uint8_t> table;
  uint32_t lastKey = 0xFFFFFFFFu;
  uint8_t lastIndex = 0;
  for (int32_t y = 0; y < height; ++y) {
    const TRGB* px = reinterpret_cast<const TRGB*>(src.GetScanline(y));
    const uint8_t* a = alpha ? alpha->GetScanline(y) : nullptr;
    uint8_t* dst = indexes + int64_t(y) * width;
    for (int32_t x = 0; x < width; ++x) {
      // Transparent pixels are passed over before the lookup, so their hidden colours take up no
      // table entries.
      if (a && a[x] < kGIFOpaqueFrom) {
        dst[x] = 0;
        continue;
      }
      const uint32_t key = TRGBToPacked(px[x]);
      // Remembering the last colour spares a run of equal pixels the hash lookup.
      if (key != lastKey) {
        auto at = table.find(key);
        if (at == table.end()) {
          // The test comes before the insertion, so with 255 entries available the 256th colour
          // gives up, and next always fits in a byte.
          if (int32_t(table.size()) >= available) return false;
          const auto next = uint8_t(table.size());
          palette[next] = px[x];
          at = table.emplace(key, next).first;
        }
        lastKey = key;
        lastIndex = at->second;
      }
      dst[x] = lastIndex;
    }
  }
  return true;
}

}  // namespace

// Reduces the image to one index per pixel and a table, marks the transparent pixels, then writes
// header, LZW data and comments in that order. The colour conversions that can fail run before the
// first byte is written, so aborting there leaves the stream untouched.
void WriteGIFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  Progress.Report(0);
  if (Progress.IsAborting()) return;
  const int32_t width = Bitmap.Width(), height = Bitmap.Height();
  TGIFLZWCompressProc encode = Params.GIF_LZWCompress ? Params.GIF_LZWCompress : IEGIFLZWCompressProc.load();
  // Nothing is written for what a GIF cannot hold.
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || !encode ||
      Params.GIF_XPosition < 0 || Params.GIF_YPosition < 0 || Params.GIF_XPosition + int64_t(width) > 65535 ||
      Params.GIF_YPosition + int64_t(height) > 65535)
    return Progress.Abort();
  int bits = (Params.BitsPerSample >= 1 && Params.BitsPerSample <= 8) ? Params.BitsPerSample : 8;
  TIEBitmap* alpha = Bitmap.HasAlphaChannel() ? Bitmap.GetAlphaChannel() : nullptr;
  // One bit with alpha needs a third index: two bits (black, white, transparent 3).
  const bool oneBit = bits == 1;
  if (oneBit && alpha) bits = 2;
  const int32_t colours = 1 << bits;
  // With alpha the last entry is reserved for transparency: at 8 bits colours use 0 to 254 and
  // transparent pixels 255.
  const int32_t available = alpha ? colours - 1 : colours;
  const int32_t transparentIndex = colours - 1;
  TRGB palette[256] = {};
  std::vector<uint8_t> index;
  try {
    index.resize(size_t(width) * size_t(height));
  } catch (const std::bad_alloc&) {
    return Progress.Abort();
  }

  std::unique_ptr<TIEBitmap> work;  // the image in the form written, never the caller's
  std::unique_ptr<TIEQuantizer> quantizer;
  if (oneBit) {
    TIEBitmap* mono = &Bitmap;
    palette[0] = TRGB{0, 0, 0};
    palette[1] = TRGB{255, 255, 255};
    if (Bitmap.PixelFormat() != ie1g) {
      // An image of two colours keeps them as its two-entry table.
      TRGB c0, c1;
      work = TwoColorsTo1Bit(&Bitmap, c0, c1);
      if (work) {
        palette[0] = c0;
        palette[1] = c1;
      } else {
        work = std::make_unique<TIEBitmap>();
        work->Assign(&Bitmap);
        // Only the copy loses its alpha; the pointer fetched above belongs to Bitmap and is still
        // needed to mark transparent pixels.
        work->RemoveAlphaChannel();
        if (!work->ConvertPixelFormat(ie1g)) return Progress.Abort();
      }
      mono = work.get();
    }
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = mono->GetScanline(y);
      uint8_t* dst = index.data() + int64_t(y) * width;
      for (int32_t x = 0; x < width; ++x) dst[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
  } else {
    TIEBitmap* src = &Bitmap;
    // An existing palette is kept only if it leaves room for the reserved entry. A 256-colour
    // image with alpha therefore goes through 24-bit and may be quantized to 255 colours.
    const bool keepPalette = Bitmap.PixelFormat() == ie8p && Bitmap.PaletteColorCount <= available;
    if (!keepPalette && Bitmap.PixelFormat() != ie24RGB) {
      work = std::make_unique<TIEBitmap>();
      work->Assign(&Bitmap);
      work->RemoveAlphaChannel();
      if (!work->ConvertPixelFormat(ie24RGB)) return Progress.Abort();
      src = work.get();
    }
    const bool exact = !keepPalette && GIFExactIndexes(*src, alpha, available, palette, index.data());
    // The exact attempt may have filled part of the palette before it gave up, so the table is
    // cleared for the quantizer.
    if (!keepPalette && !exact) std::fill(palette, palette + 256, TRGB{});
    if (keepPalette) {
      for (int i = 0; i < Bitmap.PaletteColorCount && i < 256; ++i) palette[i] = Bitmap.GetPaletteColor(i);
      for (int32_t y = 0; y < height; ++y) std::memcpy(index.data() + int64_t(y) * width, Bitmap.GetScanline(y), size_t(width));
    } else if (!exact) {
      quantizer = std::make_unique<TIEQuantizer>(src, palette, available);
      for (int32_t y = 0; y < height; ++y) {
        const TRGB* px = reinterpret_cast<const TRGB*>(src->GetScanline(y));
        uint8_t* dst = index.data() + int64_t(y) * width;
        for (int32_t x = 0; x < width; ++x) dst[x] = uint8_t(quantizer->RGBIndex(px[x]));
      }
    }
  }
  // This must follow the index building of every branch, because it overwrites the index each
  // transparent pixel was given.
  if (alpha) {
    palette[transparentIndex] = TRGB{0, 0, 0};
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* a = alpha->GetScanline(y);
      uint8_t* dst = index.data() + int64_t(y) * width;
      for (int32_t x = 0; x < width; ++x)
        if (a[x] < kGIFOpaqueFrom) dst[x] = uint8_t(transparentIndex);
    }
  }
  Progress.Report(30);
  if (Progress.IsAborting()) return;

  // Maps a colour to a table entry, through the quantizer when it made the table and by search
  // otherwise. With alpha the search leaves out the reserved entry, so the background can't become
  // the transparent index.
  auto nearest = [&](const TRGB& c) -> int32_t {
    if (quantizer) return quantizer->RGBIndex(c);
    return NearestPaletteIndex(palette, alpha ? available : colours,
                               (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b);
  };
  const bool transparent = alpha != nullptr || Params.GIF_HasTransparency;
  const int32_t gceIndex = alpha ? transparentIndex : nearest(Params.GIF_TransparentColor);
  std::vector<uint8_t> head = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(head, Params.GIF_XPosition + width);  // the screen covers the frame
  Put16(head, Params.GIF_YPosition + height);
  // The top bit announces a global table, and bits - 1 goes in twice, as colour resolution and as
  // size code: 8 bits give 0xF7, 2 bits give 0x91.
  head.push_back(uint8_t(0x80 | ((bits - 1) << 4) | (bits - 1)));
  head.push_back(uint8_t(nearest(Params.GIF_BackgroundColor)));
  head.push_back(0);
  // The size code promises 2^bits entries, so the whole table is written even when the image uses
  // fewer.
  for (int i = 0; i < colours; ++i) {
    head.push_back(palette[i].r);
    head.push_back(palette[i].g);
    head.push_back(palette[i].b);
  }
  // The flags byte mirrors what the reader unpacks: disposal 2 with transparency gives 9.
  head.insert(head.end(), {0x21, 0xF9, 0x04, uint8_t(((Params.GIF_Disposal & 7) << 2) | (transparent ? 1 : 0))});
  Put16(head, Params.GIF_DelayTime);
  head.push_back(uint8_t(gceIndex));
  head.push_back(0);
  head.push_back(0x2C);
  Put16(head, Params.GIF_XPosition);
  Put16(head, Params.GIF_YPosition);
  Put16(head, width);
  Put16(head, height);
  head.push_back(Params.GIF_Interlaced ? 0x40 : 0);
  IESafeStreamWrite(Stream, Progress.Aborting, head.data(), int64_t(head.size()));
  Progress.Report(70);
  if (Progress.IsAborting()) return;
  // The header stops after the image descriptor, so the code size byte and the data blocks are
  // left to the encoder.
  encode(Stream, height, width, bits, index.data(), Params.GIF_Interlaced, Progress.Aborting);

  // The comment extension: empty lines are skipped (a 0 length would end the
  // extension), longer ones split into sub-blocks of 255.
  std::vector<uint8_t> tail = {0x21, 0xFE};
  for (const std::string& line : Params.GIF_Comments)
    for (size_t at = 0; at < line.size(); at += 255) {
      // A line of 600 bytes becomes blocks of 255, 255 and 90.
      const size_t n = std::min<size_t>(255, line.size() - at);
      tail.push_back(uint8_t(n));
      tail.insert(tail.end(), line.begin() + int64_t(at), line.begin() + int64_t(at + n));
    }
  // This zero closes the comment extension, and the next byte is the file's trailer. With no
  // comments the extension is written empty.
  tail.push_back(0);
  tail.push_back(0x3B);
  IESafeStreamWrite(Stream, Progress.Aborting, tail.data(), int64_t(tail.size()));
  if (!Progress.IsAborting()) Progress.Report(100);
}

// ---- frame tool ----

namespace {

// Copies sub-blocks to out up to the terminator; false when the data end first.
bool CopySubBlocks(TStream& in, TMemoryStream* out) {
  // A null out reads the blocks and discards them. The terminator is copied as well, and on data
  // that end early the bytes obtained are already in out.
  uint8_t len = 0, buf[255];
  for (;;) {
    if (!ReadByte(in, len)) return false;
    if (out) out->Write(&len, 1);
    if (len == 0) return true;
    const int64_t got = in.Read(buf, len);
    if (got > 0 && out) out->Write(buf, got);
    if (got < len) return false;
  }
}

}  // namespace

// Builds the file without frame FrameIndex in memory and returns how many frames remain, or 0 on
// failure. An index that no frame has, such as -1, removes nothing, which makes the call a plain
// count when Save is false. The input stream lives inside the try block, so it is closed before
// the same file name is written.
int GIFDeleteFrame(const std::string& FileName, int FrameIndex, bool Save) {
  TMemoryStream copy;
  int kept = 0;
  try {
    TIEWideFileStream in(FileName, fmOpenRead | fmShareDenyWrite);
    uint8_t header[13];
    if (in.Read(header, 13) != 13 || std::memcmp(header, "GIF", 3) != 0) return 0;
    std::memcpy(header + 3, "89a", 3);
    copy.Write(header, 13);
    if (header[10] & 0x80) {
      const int64_t n = 3 * (int64_t(1) << ((header[10] & 7) + 1));
      uint8_t table[768];
      const int64_t got = in.Read(table, n);
      copy.Write(table, std::max<int64_t>(got, 0));
    }
    int32_t counter = 0;
    for (;;) {
      uint8_t intro = 0x3B;
      if (!ReadByte(in, intro)) intro = 0x3B;
      if (intro == 0x21) {
        uint8_t label = 0;
        if (!ReadByte(in, label)) break;
        // The graphic control in front of the deleted frame goes with it, or it would apply to the
        // following frame. Comments and other extensions are kept.
        if (label == 0xF9 && counter == FrameIndex) {
          CopySubBlocks(in, nullptr);
          continue;
        }
        copy.Write(&intro, 1);
        copy.Write(&label, 1);
        if (!CopySubBlocks(in, &copy)) break;
        continue;
      }
      if (intro == 0x3B) {
        copy.Write(&intro, 1);
        break;
      }
      // Stray bytes between blocks are not copied, so they disappear from the rewritten file.
      if (intro != 0x2C) continue;
      uint8_t d[9];
      if (in.Read(d, 9) != 9) break;
      const int64_t tableBytes = (d[8] & 0x80) ? 3 * (int64_t(1) << ((d[8] & 7) + 1)) : 0;
      uint8_t table[768];
      const int64_t gotTable = tableBytes ? in.Read(table, tableBytes) : 0;
      uint8_t codeSize = 0;
      // The code size is read only after a complete table; a frame cut earlier ends the walk
      // below.
      const bool haveCode = gotTable == tableBytes && ReadByte(in, codeSize);
      if (counter == FrameIndex) {
        // The deleted frame's descriptor, table and data are all read but not copied, which leaves
        // the input at the next block.
        if (haveCode) CopySubBlocks(in, nullptr);
        ++counter;
        if (!haveCode) break;
        continue;
      }
      ++kept;
      ++counter;
      copy.Write(&intro, 1);
      copy.Write(d, 9);
      if (gotTable > 0) copy.Write(table, gotTable);
      if (!haveCode) break;
      copy.Write(&codeSize, 1);
      if (!CopySubBlocks(in, &copy)) break;
    }
  } catch (const std::exception&) {
    return 0;
  }
  if (Save) {
    // Written beside the file and renamed over it only when complete.
    try {
      TIEWideFileStream out(FileName, fmCreate, iefcAtomic);
      std::atomic<bool> failed{false};
      IESafeStreamWrite(out, &failed, copy.Memory(), copy.Size());
      // Returning before Commit means the rename never happens, so the existing file keeps its
      // contents.
      if (failed.load()) return 0;
      out.Commit();
    } catch (const std::exception&) {
      return 0;
    }
  }
  return kept;
}
