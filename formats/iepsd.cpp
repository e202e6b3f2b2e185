// Photoshop (PSD, version 1) recogniser, reader and writer. The reader takes
// the merged image and, on request, the layers with their user masks, the
// resolution, IPTC, ICC profile, thumbnail, transparency index and XMP from
// the resources. Every section, resource, layer and channel length is checked
// against its parent and the stream, every rectangle against the pixel limit;
// PackBits rows are bounded by the row, and data that end early abort. The
// writer makes the header, palette, resources, PackBits layers and the merged
// image from copies, never changing the caller's bitmaps or record.
#include "formats/iepsd.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iebytes.h"
#include "core/iecmyk.h"
#include "core/ieicc.h"
#include "core/ielayer.h"
#include "core/iemarkers.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/iefiletypes.h"
#include "core/zodizevi.h"
#include "formats/jpegfilt.h"

namespace {

// The side limit is shared by the file header, layer and mask rectangles, embedded thumbnails and
// the writer, so an image the writer accepts also passes the reader's header check.
constexpr int32_t kMaxSide = 30000;


// Filled by ParseHeader; the values count only when that returned true, since some fields are
// stored before the range checks.
struct THeader {
  int channels = 0, bits = 0, mode = 0;
  int32_t width = 0, height = 0;
};

// Expects 26 readable bytes at b. Height and width are compared as unsigned numbers, so a value
// above 2^31 is refused before the cast could turn it negative. A depth such as 5 passes here and
// is turned away later, when FormatOf finds no bitmap format for it.
bool ParseHeader(const uint8_t* b, THeader& h) {
  if (std::memcmp(b, "8BPS", 4) != 0 || iebytes::BE16(b + 4) != 1) return false;
  h.channels = iebytes::BE16(b + 12);
  const uint32_t hh = iebytes::BE32(b + 14), ww = iebytes::BE32(b + 18);
  h.bits = iebytes::BE16(b + 22);
  h.mode = iebytes::BE16(b + 24);
  if (h.channels < 1 || h.channels > 24 || h.bits < 1 || h.bits > 16 || h.mode >= 10) return false;
  if (hh < 1 || ww < 1 || hh > static_cast<uint32_t>(kMaxSide) || ww > static_cast<uint32_t>(kMaxSide)) return false;
  h.width = static_cast<int32_t>(ww);
  h.height = static_cast<int32_t>(hh);
  return true;
}

// A bounded view of the stream.
class TIn {
public:
  // The size is taken once; later bounds are measured against this value, so the stream must not
  // shrink during a load.
  explicit TIn(TStream& s) : s_(s) { end_ = s.Size(); }
  int64_t Pos() { return s_.Position(); }
  int64_t End() const { return end_; }
  // A target equal to the end is accepted, because an empty section may close the file. A refused
  // seek leaves the position where it was.
  bool Seek(int64_t p) {
    if (p < 0 || p > end_) return false;
    s_.Seek(p, soBeginning);
    return true;
  }
  // All or nothing: a request larger than what is left fails before touching the buffer. Comparing
  // n with the remainder, rather than adding it to the position, keeps a huge n from overflowing.
  bool Read(void* b, int64_t n) {
    if (n < 0 || n > end_ - Pos()) return false;
    return s_.Read(b, n) == n;
  }
  bool U8(uint8_t& v) { return Read(&v, 1); }
  bool U16(uint16_t& v) {
    uint8_t b[2];
    if (!Read(b, 2)) return false;
    v = iebytes::BE16(b);
    return true;
  }
  bool U32(uint32_t& v) {
    uint8_t b[4];
    if (!Read(b, 4)) return false;
    v = iebytes::BE32(b);
    return true;
  }

private:
  TStream& s_;
  int64_t end_ = 0;
};

// One PackBits row into exactly n bytes; false when the data end first or a
// run would pass the row.
bool UnpackRow(const uint8_t* p, size_t len, uint8_t* out, size_t n) {
  // The bytes FE 41 01 42 43 with n = 5 unpack so: FE is -2, giving 1 + 2 = 3 copies of 41; 01
  // announces two literal bytes, 42 and 43. The loop stops as soon as the row is full, so surplus
  // packed bytes are ignored.
  size_t i = 0, o = 0;
  while (o < n) {
    if (i >= len) return false;
    const int c = static_cast<int8_t>(p[i++]);
    if (c >= 0) {
      const size_t k = static_cast<size_t>(c) + 1;
      if (i + k > len || o + k > n) return false;
      std::memcpy(out + o, p + i, k);
      i += k;
      o += k;
    } else if (c != -128) {  // -128 is a no-op
      const size_t k = static_cast<size_t>(1 - c);
      if (i >= len || o + k > n) return false;
      std::memset(out + o, p[i++], k);
      o += k;
    }
  }
  return true;
}

// One-bit rows are rounded up to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes. At 16 bits
// the same 10 pixels take 20.
size_t ChannelRowBytes(int32_t w, int bits) {
  return bits == 1 ? (static_cast<size_t>(w) + 7) / 8 : static_cast<size_t>(w) * static_cast<size_t>(bits / 8);
}

// The fewest bytes PackBits rows of rowBytes can take: two for every run of
// up to 128 repeated bytes.
uint64_t LeastPackedRow(size_t rowBytes) { return 2 * ((static_cast<uint64_t>(rowBytes) + 127) / 128); }

// zlib inflates at most about 1032 bytes from one.
constexpr uint64_t kMostInflate = 1032;

// Whether `bytes` of channel data in `compression` can hold w x h samples:
// checked before anything of the channel's size is allocated.
bool ChannelDataCanHold(int compression, uint64_t bytes, int32_t w, int32_t h, int bits) {
  // The products are made in 64 bits, so large sides cannot wrap round and make a short channel
  // look long enough.
  const uint64_t rowBytes = ChannelRowBytes(w, bits);
  const uint64_t rows = static_cast<uint64_t>(h);
  switch (compression) {
    case 0: return bytes >= rowBytes * rows;
    // A row costs its two-byte count plus its shortest packing. For 300 bytes that is (300 + 127)
    // / 128 = 3 runs of two bytes, so at least 6 + 2 = 8 bytes a row.
    case 1: return bytes >= rows * (2 + LeastPackedRow(static_cast<size_t>(rowBytes)));
    case 2: case 3: return bytes * kMostInflate >= rowBytes * rows;
    default: return false;
  }
}

// State passed between the steps of one load. The header, the palette section and ReadResources
// fill it; PrepareBitmap, PutChannelRow and ApplyTransparentIndex then read it, so the sections
// before the layers must be done before any pixels are decoded.
struct TContext {
  THeader h;
  TRGB palette[256]{};
  bool havePalette = false;
  // Negative means that no resource named a transparent index; ApplyTransparentIndex then adds no
  // alpha.
  int transparentIndex = -1;
  bool iccRead = false;        // resource 1039 gave the input profile
  bool takeThumbnail = false;  // the embedded thumbnail is wanted as the image
  bool thumbnailTaken = false;
};

// The JPEG thumbnail of resource 1036 (28-byte header, then the JPEG data)
// into the record's EXIF bitmap. Only JPEG thumbnails (format 1) are read;
// a thumbnail larger than the largest image side, or above the megapixel no
// thumbnail needs, is refused before decoding.
void ReadThumbnail(const std::vector<uint8_t>& d, TIOParamsVals& Params, TContext& cx) {
  // The JPEG is opened twice: first without a bitmap, to learn its size, then to decode it once
  // the size has passed the limits. Both passes use their own parameters and abort flag, so a
  // broken thumbnail is dropped without stopping the load or overwriting the caller's dimensions.
  if (d.size() < 28 || iebytes::BE32(d.data()) != 1) return;
  TIEMemStream js(d.data() + 28, int64_t(d.size()) - 28);
  TIOParamsVals p;
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  LoadJpegStream(js, nullptr, nullptr, p, pr, true, false, false, false, false, false, -1, false);
  if (abort.load() || p.Width < 1 || p.Height < 1 || p.Width > kMaxSide || p.Height > kMaxSide ||
      int64_t{p.Width} * p.Height > IEInputFloorPixels)
    return;
  // The first pass has moved the stream, so it goes back to the start of the JPEG data before
  // decoding.
  js.SetPosition(0);
  auto thumb = std::make_unique<TIEBitmap>();
  TIOParamsVals q;
  LoadJpegStream(js, nullptr, thumb.get(), q, pr, false, false, false, false, false, false, -1, false);
  if (abort.load() || thumb->IsEmpty()) return;
  Params.EXIF_Bitmap = std::move(thumb);
  if (cx.takeThumbnail) cx.thumbnailTaken = true;
}

// Besides the number of colour channels, the result is the index of the channel right after them,
// which PutChannelRow treats as alpha: 3 for RGB and Lab, 4 for CMYK, 1 for the single-channel
// modes.
int ColourChannels(int mode) {
  switch (mode) {
    case 3: case 9: return 3;
    case 4: return 4;
    default: return 1;
  }
}

// The bitmap format of a mode and depth; ieNull when not decoded.
TIEPixelFormat FormatOf(int mode, int bits) {
  if (bits == 1) return mode == 0 ? ie1g : ieNull;
  if (bits == 8) {
    switch (mode) {
      case 1: case 7: case 8: return ie8g;
      case 2: return ie8p;
      case 3: return ie24RGB;
      case 4: return ieCMYK;
      case 9: return ieCIELab;
      default: return ieNull;
    }
  }
  // CMYK and Lab map to the same formats as at 8 bits, and PutChannelRow keeps the high byte of
  // their samples. Grey and RGB have 16-bit formats and keep the full value.
  if (bits == 16) {
    switch (mode) {
      case 1: case 8: return ie16g;
      case 3: return ieRGB48;
      case 4: return ieCMYK;
      case 9: return ieCIELab;
      default: return ieNull;
    }
  }
  return ieNull;
}

// Reads one channel (width x height) from the stream's position: its
// compression when `ownCompression` (else the given one), the row counts and
// the rows, limited to `limit` bytes. Rows go to `put(row, bytes)`.
template <class Put>
bool ReadChannel(TIn& in, int64_t limit, int compression, bool ownCompression, int32_t w, int32_t h, int bits,
                 const uint16_t* counts, Put put) {
  // The limit counts from here, before the compression word, because a layer channel's stored
  // length includes that word.
  const int64_t start = in.Pos();
  if (ownCompression) {
    uint16_t c = 0;
    if (!in.U16(c)) return false;
    compression = c;
  }
  const size_t rowBytes = ChannelRowBytes(w, bits);
  // When the caller passes row counts, their table is already behind the stream position. The
  // minimum for compression 1 includes two bytes a row for that table, so it would refuse valid
  // short rows; in that case the bound is left to the checks on the rows themselves.
  if (!ChannelDataCanHold(compression, static_cast<uint64_t>(std::max<int64_t>(0, start + limit - in.Pos())), w, h,
                          bits) &&
      !(compression == 1 && counts))
    return false;
  // One buffer serves all rows, so `put` must copy what it needs before it returns; the next row
  // overwrites it.
  std::vector<uint8_t> row(rowBytes), packed;
  std::vector<uint16_t> own;
  if (compression == 2 || compression == 3) {
    // Deflate, plain or with each row's samples stored as differences.
    const int64_t packedLen = start + limit - in.Pos();
    const uint64_t want = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(h);
    if (packedLen <= 0 || want == 0 || static_cast<uint64_t>(packedLen) * kMostInflate < want) return false;
    packed.resize(static_cast<size_t>(packedLen));
    if (!in.Read(packed.data(), packedLen)) return false;
    std::vector<uint8_t> plain(static_cast<size_t>(want));
    uLongf got = static_cast<uLongf>(want);
    // The output buffer has exactly the wanted size. Data that inflate to more make uncompress
    // fail, and data that inflate to less are caught by comparing `got`, so no partly filled
    // channel is passed on.
    if (uncompress(plain.data(), &got, packed.data(), static_cast<uLong>(packedLen)) != Z_OK || got != want)
      return false;
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* r = plain.data() + static_cast<size_t>(y) * rowBytes;
      // Sums run left to right because a difference applies to the already restored neighbour.
      // Stored bytes 10, 5, 255 become 10, 15, 14, the last being 270 modulo 256. The first byte
      // of a row stands as it is.
      if (compression == 3 && bits == 8)
        for (size_t x = 1; x < rowBytes; ++x) r[x] = static_cast<uint8_t>(r[x] + r[x - 1]);
      // At 16 bits the difference is between whole big-endian samples, so the carry must pass from
      // the low to the high byte: 00FF followed by 0001 gives 0100.
      if (compression == 3 && bits == 16)
        for (size_t x = 2; x + 1 < rowBytes; x += 2) {
          const uint16_t v = static_cast<uint16_t>(iebytes::BE16(r + x) + iebytes::BE16(r + x - 2));
          r[x] = static_cast<uint8_t>(v >> 8);
          r[x + 1] = static_cast<uint8_t>(v);
        }
      put(y, r);
    }
    return true;
  }
  // A layer channel carries its own count table directly ahead of its rows. The merged image has
  // one table for all channels, which ReadPSDStream reads first and hands in by parts.
  if (compression == 1 && !counts) {
    own.resize(static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y)
      if (!in.U16(own[static_cast<size_t>(y)])) return false;
    counts = own.data();
  }
  for (int32_t y = 0; y < h; ++y) {
    if (compression == 0) {
      if (in.Pos() + static_cast<int64_t>(rowBytes) > start + limit || !in.Read(row.data(), rowBytes)) return false;
    } else if (compression == 1) {
      const uint16_t n = counts[y];
      packed.resize(n);
      // The row is checked against the channel's own limit as well as the stream, so a false count
      // cannot take bytes from the next channel.
      if (in.Pos() + n > start + limit || !in.Read(packed.data(), n)) return false;
      if (!UnpackRow(packed.data(), n, row.data(), rowBytes)) return false;
    } else {
      return false;
    }
    put(y, row.data());
  }
  return true;
}

// Writes one decoded channel row into the bitmap (or its alpha plane).
void PutChannelRow(TIEBitmap& b, const TContext& cx, int channel, int32_t y, const uint8_t* src, int bits) {
  // Called once for a row of one channel, so a pixel is complete only after its channels have all
  // been read. Layers pass the stored channel id and the merged image passes the channel's
  // position; the colour numbers agree in both.
  const int32_t w = b.Width();
  const int colours = ColourChannels(cx.h.mode);
  // Samples are big-endian, so at 16 bits the first byte of a pair is the high one: 0x80FF becomes
  // 0x80.
  auto sample = [&](int32_t x) -> uint8_t { return bits == 16 ? src[2 * x] : src[x]; };
  // Layers mark alpha with the id -1, while in the merged image it is the channel after the
  // colours, index 3 for RGB. Indexed and one-bit images take no alpha from channels; indexed ones
  // may get it from ApplyTransparentIndex.
  if (channel == -1 || channel == colours) {
    if (b.PixelFormat() == ie8p || b.PixelFormat() == ie1g) return;
    uint8_t* a = b.GetAlphaChannel()->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) a[x] = sample(x);
    return;
  }
  // Further channels, such as a fifth one in an RGB file, have no place in the bitmap and are
  // dropped.
  if (channel < 0 || channel >= colours) return;
  uint8_t* row = b.GetScanline(y);
  switch (b.PixelFormat()) {
    case ie1g:
      // Bits have the opposite meaning in file and bitmap, so F0 is stored as 0F. ChannelRow
      // inverts them again on writing.
      for (int32_t i = 0; i < (w + 7) / 8; ++i) row[i] = static_cast<uint8_t>(~src[i]);
      break;
    case ie8g:
    case ie8p:
      std::memcpy(row, src, static_cast<size_t>(w));
      break;
    case ie16g:
      for (int32_t x = 0; x < w; ++x) reinterpret_cast<uint16_t*>(row)[x] = iebytes::BE16(src + 2 * x);
      break;
    case ie24RGB:
      // The bitmap holds blue, green, red while the file's channel 0 is red, hence the 2 -
      // channel: red of pixel 4 goes to byte 3 * 4 + 2 = 14.
      for (int32_t x = 0; x < w; ++x) row[3 * x + 2 - channel] = src[x];
      break;
    case ieRGB48:
      for (int32_t x = 0; x < w; ++x) reinterpret_cast<uint16_t*>(row)[3 * x + channel] = iebytes::BE16(src + 2 * x);
      break;
    case ieCMYK:
      for (int32_t x = 0; x < w; ++x) row[4 * x + channel] = sample(x);
      break;
    case ieCIELab:
      // The file stores the a and b channels with 128 added, the bitmap as signed bytes. A stored
      // 128 becomes 0 and a stored 100 becomes 228, which is -28 as a signed byte. Lightness is
      // kept as it is.
      for (int32_t x = 0; x < w; ++x)
        row[3 * x + channel] = channel == 0 ? sample(x) : static_cast<uint8_t>(sample(x) - 128);
      break;
    default:
      break;
  }
}

// The image (a layer or the merged image) is claimed against the load: the
// caller has checked that its channel data can fill it.
bool PrepareBitmap(TIEBitmap& b, const TContext& cx, int32_t w, int32_t h) {
  const TIEPixelFormat f = FormatOf(cx.h.mode, cx.h.bits);
  if (f == ieNull || !IEPixelCountAllowed(w, h) || !IEInputClaim(w, h, -1, IELoadExpansionOf(ioPSD))) return false;
  if (!b.Allocate(w, h, f)) return false;
  // If the colour section was not 768 bytes long there is no palette to copy, and the bitmap keeps
  // the one it has after Allocate.
  if (f == ie8p && cx.havePalette)
    for (int i = 0; i < 256; ++i)
      b.GetPalette()[i] = cx.palette[i];
  return true;
}

// Index transparency of indexed images becomes an alpha plane.
void ApplyTransparentIndex(TIEBitmap& b, const TContext& cx) {
  // Must run after the channel rows are in place, as it compares the stored indices. With index 7,
  // pixels of value 7 get alpha 0 and the others 255; an index above 255 matches nothing and
  // leaves the image opaque.
  if (b.PixelFormat() != ie8p || cx.transparentIndex < 0) return;
  TIEBitmap* a = b.GetAlphaChannel();
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    uint8_t* ar = a->GetScanline(y);
    for (int32_t x = 0; x < b.Width(); ++x) ar[x] = row[x] == cx.transparentIndex ? 0 : 255;
  }
}

// A malformed block ends the loop without failing the load: what was read so far is kept, and the
// final seek to `end` puts the stream at the next section. Twelve bytes is the smallest block:
// signature 4, id 2, empty name 2, size 4.
bool ReadResources(TIn& in, int64_t end, TIOParamsVals& Params, TContext& cx) {
  while (in.Pos() + 12 <= end) {
    if (in.Pos() & 1) in.Seek(in.Pos() + 1);
    uint8_t sig[4];
    if (!in.Read(sig, 4) || std::memcmp(sig, "8BIM", 4) != 0) break;
    uint16_t id = 0;
    uint8_t nameLen = 0;
    if (!in.U16(id) || !in.U8(nameLen)) break;
    // The length byte and the name together take an even number of bytes. An empty name is
    // followed by 1 padding byte, a name of 3 by none (skip 3), and a name of 4 by one (skip 5).
    const int64_t nameSkip = (nameLen + 1) % 2 == 0 ? nameLen : nameLen + 1;
    if (!in.Seek(in.Pos() + nameSkip)) break;
    uint32_t size = 0;
    // The size is held against the rest of the section before the buffer is allocated, so a false
    // size cannot ask for gigabytes.
    if (!in.U32(size) || size > end - in.Pos()) break;
    std::vector<uint8_t> d(size);
    if (size && !in.Read(d.data(), size)) break;
    switch (id) {
      case 1005:
        if (size >= 16) {
          // Resolutions are 16.16 fixed-point numbers, the vertical one starting at byte 8.
          // 0x00480000 >> 16 gives 72 and the fraction is dropped. A zero leaves the default of 96
          // that ReadPSDStream set earlier.
          const int32_t dx = static_cast<int32_t>(iebytes::BE32(d.data()) >> 16), dy = static_cast<int32_t>(iebytes::BE32(&d[8]) >> 16);
          if (dx > 0) Params.SetDpiX(dx);
          if (dy > 0) Params.SetDpiY(dy);
        }
        break;
      case 1028:
        if (size) Params.IPTC_Info.LoadFromStandardBuffer(d.data(), size);
        break;
      case 1036:
        ReadThumbnail(d, Params, cx);
        break;
      case 1039:
        if (size) {
          Params.GetInputICCProfile()->LoadFromBuffer(d.data(), size);
          // Tells ReadPSDStream that the input profile came from this file and not from an earlier
          // use of the same parameters; colour conversion depends on it.
          cx.iccRead = true;
        }
        break;
      case 1047:
        if (size >= 2) cx.transparentIndex = iebytes::BE16(d.data());
        break;
      case 1060:
        Params.XMP_Info.assign(reinterpret_cast<const char*>(d.data()), d.size());
        break;
      default:
        break;
    }
    // Odd-sized data are padded by one byte, but the last block may lack it, so the step is
    // limited to the section's end.
    if (size & 1) in.Seek(std::min(in.Pos() + 1, end));
  }
  return in.Seek(end);
}

// What one layer record says about data that come later. `channels` holds id and byte length in
// file order, and the pixel data follow in that same order, so the list must not be sorted or
// filtered. The m-fields count only when hasMask is set.
struct TLayerRecord {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<std::pair<int16_t, uint32_t>> channels;
  uint8_t opacity = 255, clipping = 0, flags = 0;
  bool hasMask = false;
  int32_t mTop = 0, mLeft = 0, mBottom = 0, mRight = 0;
  std::string name;
};

// Leaves the stream at the end of the record, where the next one starts. The nested lengths are
// each held against their parent: extra data against the layer section, mask and blending ranges
// against the extra data.
bool ReadLayerRecord(TIn& in, int64_t end, TLayerRecord& r) {
  uint32_t v[4];
  for (uint32_t& x : v)
    if (!in.U32(x)) return false;
  r.top = static_cast<int32_t>(v[0]);
  r.left = static_cast<int32_t>(v[1]);
  r.bottom = static_cast<int32_t>(v[2]);
  r.right = static_cast<int32_t>(v[3]);
  uint16_t n = 0;
  if (!in.U16(n) || n > 56) return false;
  for (uint16_t i = 0; i < n; ++i) {
    uint16_t id = 0;
    uint32_t len = 0;
    if (!in.U16(id) || !in.U32(len)) return false;
    // Ids are signed: 0xFFFF becomes -1, the layer's alpha, and 0xFFFE becomes -2, its user mask.
    r.channels.emplace_back(static_cast<int16_t>(id), len);
  }
  uint8_t b[12];
  // Twelve bytes: signature, four-byte blend key, opacity, clipping, flags and a filler. The blend
  // key is not kept.
  if (!in.Read(b, 12) || std::memcmp(b, "8BIM", 4) != 0) return false;
  r.opacity = b[8];
  r.clipping = b[9];
  r.flags = b[10];
  uint32_t extra = 0;
  if (!in.U32(extra) || extra > end - in.Pos()) return false;
  const int64_t extraEnd = in.Pos() + extra;
  uint32_t maskLen = 0;
  if (!in.U32(maskLen) || maskLen > extraEnd - in.Pos()) return false;
  const int64_t maskEnd = in.Pos() + maskLen;
  // A layer without a mask stores length 0 here. Of longer mask data only the rectangle is taken;
  // the seek to maskEnd passes over the rest, whatever its size.
  if (maskLen >= 16) {
    uint32_t m[4];
    for (uint32_t& x : m)
      if (!in.U32(x)) return false;
    r.hasMask = true;
    r.mTop = static_cast<int32_t>(m[0]);
    r.mLeft = static_cast<int32_t>(m[1]);
    r.mBottom = static_cast<int32_t>(m[2]);
    r.mRight = static_cast<int32_t>(m[3]);
  }
  if (!in.Seek(maskEnd)) return false;
  uint32_t rangesLen = 0;
  if (!in.U32(rangesLen) || rangesLen > extraEnd - in.Pos() || !in.Seek(in.Pos() + rangesLen)) return false;
  uint8_t nameLen = 0;
  if (in.Pos() < extraEnd && in.U8(nameLen)) {
    // The name is cut at the end of the extra data, so a false length byte cannot reach into the
    // next record.
    const int64_t k = std::min<int64_t>(nameLen, extraEnd - in.Pos());
    r.name.resize(static_cast<size_t>(k));
    if (k && !in.Read(r.name.data(), k)) return false;
  }
  // Whatever follows the name is skipped by length, so additional layer data need not be
  // understood.
  return in.Seek(extraEnd);
}

// The sides are worked out in 64 bits, since a rectangle from -2147483648 to 2147483647 would
// overflow 32. Once this has passed, the plain 32-bit subtractions in LayerDataCanHold and
// ReadLayers cannot overflow. An empty rectangle is valid: it belongs to a layer without pixels.
bool RectOk(int32_t t, int32_t l, int32_t b, int32_t r) {
  if (b < t || r < l) return false;
  const int64_t w = int64_t{r} - l, h = int64_t{b} - t;
  if (w > kMaxSide || h > kMaxSide) return false;
  return (w == 0 || h == 0) || IEPixelCountAllowed(w, h);
}

// Whether a layer's channel data (starting at the stream's position, in the
// record's order) can fill its rectangle: each decoded channel's bytes must
// hold its rows, and at least one colour or alpha channel must be there.
// Nothing of the layer's size is made before this holds.
bool LayerDataCanHold(TIn& in, const TLayerRecord& r, int64_t end, int bits, bool& filled) {
  // The position is put back before returning, on success and failure alike, because ReadLayers
  // then reads the same channels from here.
  const int64_t at = in.Pos();
  const int32_t w = r.right - r.left, h = r.bottom - r.top;
  const int32_t mw = r.mRight - r.mLeft, mh = r.mBottom - r.mTop;
  int64_t start = at;
  bool ok = true;
  filled = false;
  for (const auto& channel : r.channels) {
    const uint32_t len = channel.second;
    if (len > static_cast<uint64_t>(end - start)) {
      ok = false;
      break;
    }
    uint16_t compression = 0;
    // A channel shorter than two bytes has no compression word; it is passed over and does not
    // count as filling the layer.
    if (len >= 2 && in.Seek(start) && in.U16(compression)) {
      const uint64_t data = len - 2;
      // A user mask has its own rectangle and is measured at 8 bits, whatever the depth of the
      // image.
      if (channel.first == -2 && r.hasMask) {
        if (mw > 0 && mh > 0 && !ChannelDataCanHold(compression, data, mw, mh, 8)) ok = false;
      } else if (channel.first >= -1 && w > 0 && h > 0) {
        // Compressions without a decoder leave the channel as it is.
        if (compression <= 3) {
          if (!ChannelDataCanHold(compression, data, w, h, bits)) ok = false;
          else filled = true;
        }
      }
    }
    if (!ok) break;
    start += len;
  }
  in.Seek(at);
  return ok;
}

// Layers are gathered in a local list and moved to `out` only after the last one has been read, so
// a failure or an abort adds nothing. The caller must have checked that sectionEnd lies within the
// stream.
bool ReadLayers(TIn& in, int64_t sectionEnd, TContext& cx, std::vector<std::unique_ptr<TIELayer>>& out,
                TIOProgressRecord& Progress) {
  uint32_t infoLen = 0;
  if (!in.U32(infoLen) || infoLen > sectionEnd - in.Pos()) return false;
  const int64_t infoEnd = in.Pos() + infoLen;
  if (infoLen == 0) return true;
  uint16_t rawCount = 0;
  if (!in.U16(rawCount)) return false;
  // The stored count may be negative; the sign says something about the merged image's alpha, and
  // only the size matters here. 0xFFFD is -3 and means three layers.
  const int count = std::abs(static_cast<int16_t>(rawCount));
  std::vector<TLayerRecord> recs(static_cast<size_t>(count));
  // The records all come before the first channel data, so they have to be parsed completely
  // before any pixels can be found.
  for (TLayerRecord& r : recs) {
    if (!ReadLayerRecord(in, infoEnd, r)) return false;
    if (!RectOk(r.top, r.left, r.bottom, r.right)) return false;
    if (r.hasMask && !RectOk(r.mTop, r.mLeft, r.mBottom, r.mRight)) return false;
  }
  std::vector<std::unique_ptr<TIELayer>> layers;
  Progress.SetUnits(count);
  for (int i = 0; i < count; ++i) {
    const TLayerRecord& r = recs[static_cast<size_t>(i)];
    const int32_t w = r.right - r.left, h = r.bottom - r.top;
    auto layer = std::make_unique<TIELayer>(nullptr, true, new TIEBitmap());
    layer->PosX = r.left;
    layer->PosY = r.top;
    layer->Opacity = r.opacity;
    // Bit 1 of the flags marks a hidden layer; WritePSDStream sets the same bit.
    layer->Visible = !(r.flags & 2);
    layer->CropToImage = r.clipping == 0;
    layer->Name = r.name.substr(0, 1023);
    std::unique_ptr<TIELayer> mask;
    bool filled = false;
    // Checked before PrepareBitmap so that a large rectangle with little data behind it costs no
    // memory. `filled` stays false for a layer without usable channels, which then gets no bitmap
    // and is left out of the result.
    if (!LayerDataCanHold(in, r, infoEnd, cx.h.bits, filled)) return false;
    const bool sized = w > 0 && h > 0 && filled && PrepareBitmap(*layer->Bitmap, cx, w, h);
    for (const auto& channel : r.channels) {
      const int id = channel.first;
      const uint32_t len = channel.second;
      const int64_t start = in.Pos();
      // The same bound as in LayerDataCanHold, kept here because the reads below take the length
      // as their limit.
      if (len > static_cast<uint64_t>(infoEnd - start)) return false;
      if (id == -2 && r.hasMask) {
        const int32_t mw = r.mRight - r.mLeft, mh = r.mBottom - r.mTop;
        mask = std::make_unique<TIELayer>(nullptr, true, new TIEBitmap());
        mask->PosX = r.mLeft;
        mask->PosY = r.mTop;
        mask->IsMask = true;
        mask->Visible = false;
        if (mw > 0 && mh > 0 && len >= 2 && IEInputClaim(mw, mh, -1, IELoadExpansionOf(ioPSD)) &&
            mask->Bitmap->Allocate(mw, mh, ie8g)) {
          TIEBitmap& mb = *mask->Bitmap;
          if (!ReadChannel(in, len, 0, true, mw, mh, 8, nullptr,
                           [&](int32_t y, const uint8_t* row) { std::memcpy(mb.GetScanline(y), row, size_t(mw)); }))
            return false;
        }
      } else if (sized && len >= 2 && (id >= -1)) {
        TIEBitmap& lb = *layer->Bitmap;
        // Compressions without a decoder leave the channel as it is.
        uint16_t compression = 0;
        if (!in.U16(compression)) return false;
        // Steps back over the compression word just looked at, since ReadChannel reads it again as
        // part of the channel.
        in.Seek(start);
        if (compression <= 3 && !ReadChannel(in, len, 0, true, w, h, cx.h.bits, nullptr,
                         [&](int32_t y, const uint8_t* row) { PutChannelRow(lb, cx, id, y, row, cx.h.bits); }))
          return false;
      }
      // Each channel ends where its length says, whatever it held.
      if (!in.Seek(start + len)) return false;
    }
    if (sized) ApplyTransparentIndex(*layer->Bitmap, cx);
    const bool empty = !sized;
    if (!empty) {
      // A mask goes directly behind its layer, and WritePSDStream pairs the two by that position.
      // If the layer is left out, its mask is left out as well.
      layers.push_back(std::move(layer));
      if (mask && !mask->Bitmap->IsEmpty()) layers.push_back(std::move(mask));
    }
    Progress.ReportChange(i + 1);
    if (Progress.IsAborting()) return false;
  }
  for (auto& l : layers) out.push_back(std::move(l));
  return in.Seek(sectionEnd);
}

// To ie24RGB: through the ICC transform from `icc` to `output` when both are
// given and the transform can be made for the bitmap's format, else (and for
// formats the transform does not take) by the plain format conversion.
void ToRGB24(TIEBitmap& b, TIEICC* icc = nullptr, TIEICC* output = nullptr) {
  const TIEPixelFormat f = b.PixelFormat();
  // One-bit images stay as they are, and are not passed to the profile transform either.
  if (f == ie1g || b.IsEmpty()) return;
  if (icc && output && icc->ConvertBitmap(&b, ie24RGB, *output)) return;
  if (f == ie24RGB) return;
  // The conversion goes into a separate bitmap, so if it fails the original is still whole.
  TIEBitmap c(b.Width(), b.Height(), ie24RGB);
  if (!c.CopyAndConvertFormat(&b)) return;
  c.MoveImageTo(&b);
}

}  // namespace

// Reads the 26 header bytes and puts the stream back where it was, so another recogniser or the
// reader can start from the same place. A short or throwing read counts as not recognised.
bool IsPSDStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  uint8_t b[26];
  bool ok = false;
  try {
    THeader h;
    ok = Stream.Read(b, 26) == 26 && ParseHeader(b, h);
  } catch (...) {
    ok = false;
  }
  Stream.Seek(pos, soBeginning);
  return ok;
}

// Works through the sections in file order: header, palette, resources, layers, merged image.
// Failures, including exceptions such as running out of memory, end in the abort flag. Params may
// by then hold values from the sections already read.
void ReadPSDStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                   bool LoadLayers, std::vector<std::unique_ptr<TIELayer>>* Layers) {
  try {
    Progress.Report(0);
    TIn in(Stream);
    TContext cx;
    uint8_t hb[26];
    if (!in.Read(hb, 26) || !ParseHeader(hb, cx.h)) return Progress.Abort();
    const TIEPixelFormat format = FormatOf(cx.h.mode, cx.h.bits);
    Params.SetImageCount(1);
    Params.Width = Params.OriginalWidth = cx.h.width;
    Params.Height = Params.OriginalHeight = cx.h.height;
    Params.BitsPerSample = cx.h.bits;
    Params.SamplesPerPixel = cx.h.channels;
    // These defaults must be set before ReadResources, which replaces them when the file gives a
    // resolution.
    Params.SetDpiX(96);
    Params.SetDpiY(96);
    uint32_t len = 0;
    if (!in.U32(len) || len > in.End() - in.Pos()) return Progress.Abort();
    if (len == 768) {
      uint8_t pal[768];
      if (!in.Read(pal, 768)) return Progress.Abort();
      // The palette is stored by planes: 256 reds, then 256 greens, then 256 blues. TRGB is filled
      // blue first, so entry 5 comes from bytes 517, 261 and 5.
      for (int i = 0; i < 256; ++i) cx.palette[i] = TRGB{pal[512 + i], pal[256 + i], pal[i]};
      cx.havePalette = true;
    } else if (!in.Seek(in.Pos() + len)) {
      return Progress.Abort();
    }
    if (!in.U32(len) || len > in.End() - in.Pos()) return Progress.Abort();
    cx.takeThumbnail = Params.UseEmbeddedThumbnail && Bitmap;
    if (!ReadResources(in, in.Pos() + len, Params, cx)) return Progress.Abort();
    // The embedded thumbnail as the image: no merged image, no layer list
    // beyond a single layer.
    if (cx.thumbnailTaken) LoadLayers = false;
    // Modes and depths without a decoder fail here.
    if (format == ieNull && !cx.thumbnailTaken) return Progress.Abort();
    // Without a bitmap the call collects parameters only and ends here. It comes after the format
    // check, so a mode that cannot be decoded aborts for such a call too.
    if (!Bitmap) return;

    uint32_t section = 0;
    if (!in.U32(section) || section > in.End() - in.Pos()) return Progress.Abort();
    const int64_t sectionEnd = in.Pos() + section;
    std::vector<std::unique_ptr<TIELayer>> layers;
    if (section > 0 && Layers) {
      // Peek at the count: several layers are read only when asked for.
      const int64_t at = in.Pos();
      uint32_t infoLen = 0;
      uint16_t rawCount = 0;
      bool want = false;
      // The absolute value is used because a count of -1 is also a single layer. The position is
      // then restored, as ReadLayers reads the length and count itself.
      if (in.U32(infoLen) && infoLen >= 2 && in.U16(rawCount))
        want = LoadLayers || std::abs(static_cast<int16_t>(rawCount)) <= 1;
      in.Seek(at);
      if (want && !ReadLayers(in, sectionEnd, cx, layers, Progress)) return Progress.Abort();
    }
    // ReadLayers may have been skipped, or have returned early for an empty layer list, so the
    // merged image is reached by the section's length.
    if (!in.Seek(sectionEnd)) return Progress.Abort();

    TIEBitmap merged;
    // The merged image is left out when layers were asked for and found; Bitmap then stays
    // untouched. If none of the layers had pixels, the merged image is read after all.
    const bool readMerged = !cx.thumbnailTaken && (!LoadLayers || !Layers || layers.empty());
    std::shared_ptr<TIEBitmap> samples;  // CMYK or Lab kept for a save of the unedited image
    if (readMerged) {
      uint16_t compression = 0;
      if (!in.U16(compression) || compression > 1) return Progress.Abort();
      const int32_t w = cx.h.width, h = cx.h.height;
      const int channels = cx.h.channels;
      std::vector<uint16_t> counts;
      // The rows must all be in the stream before the image is made.
      const uint64_t rowBytes = ChannelRowBytes(w, cx.h.bits);
      // The channels are stored one after another as whole planes, so a 100 x 50 RGB image has 3 *
      // 50 = 150 rows.
      const uint64_t rows = static_cast<uint64_t>(channels) * static_cast<uint64_t>(h);
      // The fewest bytes the rows can take: stored, or each a count and the
      // shortest packed row.
      const uint64_t least =
          compression == 1 ? rows * (2 + LeastPackedRow(static_cast<size_t>(rowBytes))) : rows * rowBytes;
      if (!IEInputHasData(w, h, in.End() - in.Pos(), static_cast<int64_t>(least))) return Progress.Abort();
      if (compression == 1) {
        counts.resize(static_cast<size_t>(channels) * h);
        uint64_t total = 0;
        for (uint16_t& c : counts) {
          // A count smaller than the shortest possible packing cannot give a full row, so it fails
          // here, before the image is allocated.
          if (!in.U16(c) || c < LeastPackedRow(static_cast<size_t>(rowBytes))) return Progress.Abort();
          total += c;
        }
        if (!IEInputHasData(w, h, in.End() - in.Pos(), static_cast<int64_t>(total))) return Progress.Abort();
      }
      if (!PrepareBitmap(merged, cx, w, h)) return Progress.Abort();
      Progress.SetUnits(int64_t{channels} * h);
      for (int c = 0; c < channels; ++c) {
        // The table is ordered by channel and then by row. With 50 rows, the counts of channel 2
        // start at entry 100.
        const uint16_t* rc = compression == 1 ? counts.data() + static_cast<size_t>(c) * h : nullptr;
        // Channels beyond the colours and alpha are still read, although PutChannelRow drops them,
        // because the planes can only be passed in sequence.
        if (!ReadChannel(in, in.End() - in.Pos(), compression, false, w, h, cx.h.bits, rc,
                         [&](int32_t y, const uint8_t* row) {
                           PutChannelRow(merged, cx, c, y, row, cx.h.bits);
                           Progress.ReportChange(int64_t{c} * h + y + 1);
                         }))
          return Progress.Abort();
        if (Progress.IsAborting()) return;
      }
      ApplyTransparentIndex(merged, cx);
    }
    if (!Params.IsNativePixelFormat) {
      // With colour management on, an embedded profile that is valid and not
      // yet applied converts every layer and the merged image to the output
      // profile; the choice is made once, as converting the first bitmap
      // marks the profile applied.
      TIEICC* icc = Params.InputICCProfile();
      TIEICC* output = nullptr;
      // A profile that the caller supplied, or one marked as applied, is not used for the
      // transform; the bitmaps then take the plain conversion.
      if (cx.iccRead && UseICCInColorConversion.load() && icc && icc->IsValid() && !icc->Applied) {
        output = Params.GetOutputICCProfile();
        if (!output || !output->IsValid()) icc = output = nullptr;
      } else {
        icc = nullptr;
      }
      for (auto& l : layers)
        if (!l->IsMask) ToRGB24(*l->Bitmap, icc, output);
      // A CMYK or Lab image read into true colour keeps its own samples for
      // a save of the unedited image.
      const TIEPixelFormat own = merged.PixelFormat();
      // The copy has to be made before ToRGB24 replaces the samples. The limit reckons 4 bytes a
      // pixel for both formats, although Lab rows need 3.
      if (readMerged && (own == ieCMYK || own == ieCIELab) &&
          int64_t(merged.Width()) * merged.Height() * 4 <= IEMaxKeptSampleBytes) {
        samples = std::make_shared<TIEBitmap>();
        if (samples->Allocate(merged.Width(), merged.Height(), own)) {
          const size_t bytes = size_t(merged.Width()) * (own == ieCMYK ? 4 : 3);
          for (int32_t y = 0; y < merged.Height(); ++y)
            std::memcpy(samples->GetScanline(y), merged.GetScanline(y), bytes);
        } else {
          samples.reset();
        }
      }
      ToRGB24(merged, icc, output);
    }
    if (Layers)
      for (auto& l : layers) Layers->push_back(std::move(l));
    if (readMerged && !IEHandOverImage(merged, Bitmap)) return Progress.Abort();
    if (cx.thumbnailTaken) Bitmap->Assign(Params.EXIF_Bitmap.get());
    if (samples && !cx.thumbnailTaken && Bitmap->PixelFormat() == ie24RGB) {
      auto kept = std::make_shared<TIEKeptSamples>();
      kept->Width = Bitmap->Width();
      kept->Height = Bitmap->Height();
      // The digest is taken from the bitmap as handed over, after conversion, so it ties the kept
      // samples to exactly these true-colour pixels.
      kept->Digest = IEImageDigest(Bitmap, false);
      kept->Samples = std::move(samples);
      Params.SourceSamples = std::move(kept);
    }
  } catch (...) {
    Progress.Abort();
  }
}

// ---- Writer ----

namespace {

// Writes big-endian values and remembers failure: after the first short or throwing write, further
// writes and patches do nothing. Callers can therefore write a whole section and ask Failed once
// at the end.
class TOut {
public:
  explicit TOut(TStream& s) : s_(s) {}
  void Bytes(const void* b, int64_t n) {
    if (failed_ || n == 0) return;
    try {
      if (s_.Write(b, n) != n) failed_ = true;
    } catch (...) {
      failed_ = true;
    }
  }
  void U8(uint8_t v) { Bytes(&v, 1); }
  void U16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    Bytes(b, 2);
  }
  void U32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Bytes(b, 4);
  }
  int64_t Pos() { return s_.Position(); }
  // Writes v at p and comes back.
  void Patch32(int64_t p, uint32_t v) {
    if (failed_) return;
    // Lengths are known only after their data, so a zero is written first and filled in here. The
    // return to `here` lets writing go on at the end; the stream must be able to seek.
    const int64_t here = Pos();
    s_.Seek(p, soBeginning);
    U32(v);
    s_.Seek(here, soBeginning);
  }
  void Patch16(int64_t p, uint16_t v) {
    if (failed_) return;
    const int64_t here = Pos();
    s_.Seek(p, soBeginning);
    U16(v);
    s_.Seek(here, soBeginning);
  }
  bool Failed() const { return failed_; }

private:
  TStream& s_;
  bool failed_ = false;
};

}  // namespace

// PackBits for one row (no end byte).
void PSDPackBitsRow(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
  // Bytes from litStart up to i are literals not yet written. AAAAABC gives FC 41 for the run of
  // five (1 - 5 = -4), then 01 42 43 for the two literals. UnpackRow is the reverse.
  out.clear();
  size_t i = 0, litStart = 0;
  auto flush = [&](size_t end) {
    while (litStart < end) {
      // A literal block holds at most 128 bytes, so 300 pending bytes go out as 128, 128 and 44,
      // with the headers 7F, 7F and 2B.
      const size_t k = std::min<size_t>(128, end - litStart);
      out.push_back(static_cast<uint8_t>(k - 1));
      out.insert(out.end(), p + litStart, p + litStart + k);
      litStart += k;
    }
  };
  while (i < n) {
    // Stopping at 128 makes the smallest run header 1 - 128 = -127, so the no-op value -128 is not
    // produced.
    size_t run = 1;
    while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
    // Shorter runs stay among the literals. A run of three costs two bytes, and the literal block
    // it splits needs another header, so nothing would be gained.
    if (run >= 4) {
      flush(i);
      out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
      out.push_back(p[i]);
      i += run;
      litStart = i;
    } else {
      i += run;
    }
  }
  flush(n);
}

namespace {

// How a bitmap format is stored: the bitmap format to convert to, then the file's mode number,
// depth and colour count. A mode of -1 marks a format that cannot be written.
struct TWriteFormat {
  TIEPixelFormat pf = ieNull;
  int mode = -1, bits = 8, colours = 1;
};

// The mode and depth pairs match those in FormatOf, so a written file reads back in the same
// format. ie32RGB has no counterpart in the file and is stored as 24-bit RGB.
TWriteFormat WriteFormatOf(TIEPixelFormat f) {
  switch (f) {
    case ie1g: return {ie1g, 0, 1, 1};
    case ie8p: return {ie8p, 2, 8, 1};
    case ie8g: return {ie8g, 1, 8, 1};
    case ie16g: return {ie16g, 1, 16, 1};
    case ie24RGB: case ie32RGB: return {ie24RGB, 3, 8, 3};
    case ieCMYK: return {ieCMYK, 4, 8, 4};
    case ieRGB48: return {ieRGB48, 3, 16, 3};
    case ieCIELab: return {ieCIELab, 9, 8, 3};
    default: return {};
  }
}

// The file bytes of one channel row of a bitmap in the written format.
void ChannelRow(TIEBitmap& b, const TWriteFormat& wf, int channel, int32_t y, std::vector<uint8_t>& out) {
  // Undoes what PutChannelRow does on reading: inverted bits, big-endian samples and the colour
  // order. The bitmap must already be in wf.pf, as the row is interpreted by that format.
  const int32_t w = b.Width();
  const uint8_t* row = b.GetScanline(y);
  out.clear();
  switch (wf.pf) {
    case ie1g:
      for (int32_t i = 0; i < (w + 7) / 8; ++i) out.push_back(static_cast<uint8_t>(~row[i]));
      break;
    case ie8g: case ie8p:
      out.assign(row, row + w);
      break;
    case ie16g:
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t v = reinterpret_cast<const uint16_t*>(row)[x];
        out.push_back(uint8_t(v >> 8)), out.push_back(uint8_t(v));
      }
      break;
    case ie24RGB:
      for (int32_t x = 0; x < w; ++x) out.push_back(row[3 * x + 2 - channel]);
      break;
    case ieRGB48:
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t v = reinterpret_cast<const uint16_t*>(row)[3 * x + channel];
        out.push_back(uint8_t(v >> 8)), out.push_back(uint8_t(v));
      }
      break;
    case ieCMYK:
      for (int32_t x = 0; x < w; ++x) out.push_back(row[4 * x + channel]);
      break;
    case ieCIELab:
      // Adding 128 brings signed a and b values back to the file's form: -28 is held as 228, and
      // 228 + 128 = 356 wraps to 100.
      for (int32_t x = 0; x < w; ++x)
        out.push_back(channel == 0 ? row[3 * x] : static_cast<uint8_t>(row[3 * x + channel] + 128));
      break;
    default:
      break;
  }
}

void AlphaRow(TIEBitmap& b, const TWriteFormat& wf, int32_t y, std::vector<uint8_t>& out) {
  const uint8_t* a = b.GetAlphaChannel()->GetScanline(y);
  out.clear();
  for (int32_t x = 0; x < b.Width(); ++x) {
    if (wf.bits == 16) {
      // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and 128 becomes
      // 0x8080. The reader keeps the high byte and gets the original value back.
      const uint16_t v = static_cast<uint16_t>(a[x] * 257);
      out.push_back(uint8_t(v >> 8)), out.push_back(uint8_t(v));
    } else {
      out.push_back(a[x]);
    }
  }
}

// A copy of the bitmap in the written format (ie32RGB: red, green and blue
// from bytes 2, 1, 0), alpha kept.
std::unique_ptr<TIEBitmap> FormatCopy(TIEBitmap& src, const TWriteFormat& wf) {
  auto c = std::make_unique<TIEBitmap>();
  if (!c->Allocate(src.Width(), src.Height(), wf.pf)) return nullptr;
  if (src.PixelFormat() == wf.pf) {
    c->Assign(&src);
    return c;
  }
  if (!c->CopyAndConvertFormat(&src)) return nullptr;
  return c;
}

// Channel data of rows, PackBits with its table: compression 1, the counts,
// the rows.
void WriteChannel(TOut& o, int32_t h, const std::function<void(int32_t, std::vector<uint8_t>&)>& row) {
  // The count table stands before the rows but is known only after packing, so it is first written
  // as zeros and then patched row by row. `row` must fill its vector with one unpacked row.
  o.U16(1);
  const int64_t table = o.Pos();
  for (int32_t y = 0; y < h; ++y) o.U16(0);
  std::vector<uint8_t> raw, packed;
  for (int32_t y = 0; y < h; ++y) {
    row(y, raw);
    PSDPackBitsRow(raw.data(), raw.size(), packed);
    o.Bytes(packed.data(), static_cast<int64_t>(packed.size()));
    o.Patch16(table + 2 * y, static_cast<uint16_t>(packed.size()));
  }
}

}  // namespace

// Writes the sections in file order and patches the length of each once its content is known.
// Pointers in Layers must not be null and stay owned by the caller. After an abort the stream may
// hold an incomplete file.
void WritePSDStream(TStream& Stream, TIOParamsVals& Params, TIOProgressRecord& Progress, TIEBitmap& Bitmap,
                    const std::vector<TIELayer*>& Layers) {
  // An unedited image read from CMYK or Lab samples is written from them,
  // with its own alpha, instead of as its true-colour rendering.
  if (Layers.empty() && Bitmap.PixelFormat() == ie24RGB) {
    TIEBitmap kept;
    if (IESourceSamplesOf(Params.SourceSamples.get(), Bitmap, kept) &&
        (kept.PixelFormat() == ieCMYK || kept.PixelFormat() == ieCIELab)) {
      // Alpha comes from the caller's bitmap and not from the kept samples, so any plane on the
      // copy is dropped first.
      kept.RemoveAlphaChannel();
      if (Bitmap.HasAlphaChannel()) {
        TIEBitmap* a = kept.GetAlphaChannel();
        for (int32_t y = 0; y < Bitmap.Height(); ++y)
          std::memcpy(a->GetScanline(y), Bitmap.GetAlphaChannel()->GetScanline(y), size_t(Bitmap.Width()));
      }
      // The kept bitmap is CMYK or Lab, so the condition above is false in the inner call and the
      // recursion goes one level deep.
      return WritePSDStream(Stream, Params, Progress, kept, Layers);
    }
  }
  try {
    TIEBitmap* base = !Bitmap.IsEmpty() ? &Bitmap : (!Layers.empty() && Layers[0]->Bitmap ? Layers[0]->Bitmap : nullptr);
    if (!base) return Progress.Abort();
    // One mode and depth apply to the whole file, so this format is used for the merged image and
    // for the layers alike.
    const TWriteFormat wf = WriteFormatOf(base->PixelFormat());
    if (wf.mode < 0 || Bitmap.Width() > kMaxSide || Bitmap.Height() > kMaxSide || Bitmap.IsEmpty())
      return Progress.Abort();
    auto merged = FormatCopy(Bitmap, wf);
    if (!merged) return Progress.Abort();
    if (Bitmap.HasAlphaChannel() && wf.pf != ie1g && wf.pf != ie8p && !merged->HasAlphaChannel())
      merged->ReplaceAlphaChannel(nullptr);
    // One-bit and indexed files get no alpha channel; for indexed images the transparency can go
    // out as a single index in resource 1047 instead.
    const bool alpha = Bitmap.HasAlphaChannel() && wf.pf != ie1g && wf.pf != ie8p;
    if (alpha && merged.get() != &Bitmap) {
      TIEBitmap* a = merged->GetAlphaChannel();
      for (int32_t y = 0; y < Bitmap.Height(); ++y)
        std::memcpy(a->GetScanline(y), Bitmap.GetAlphaChannel()->GetScanline(y), size_t(Bitmap.Width()));
    }
    TOut o(Stream);
    const int32_t w = merged->Width(), h = merged->Height();
    const int channels = wf.colours + (alpha ? 1 : 0);
    o.Bytes("8BPS", 4);
    o.U16(1);
    o.U16(0), o.U32(0);
    o.U16(static_cast<uint16_t>(channels));
    o.U32(static_cast<uint32_t>(h));
    o.U32(static_cast<uint32_t>(w));
    o.U16(static_cast<uint16_t>(wf.bits));
    o.U16(static_cast<uint16_t>(wf.mode));
    if (wf.pf == ie8p) {
      o.U32(768);
      uint8_t pal[768];
      for (int i = 0; i < 256; ++i) {
        // Stored by planes, red first, as ReadPSDStream expects.
        const TRGB c = merged->GetPaletteColor(i);
        pal[i] = c.r, pal[256 + i] = c.g, pal[512 + i] = c.b;
      }
      o.Bytes(pal, 768);
    } else {
      o.U32(0);
    }
    // Resources.
    const int64_t resLen = o.Pos();
    o.U32(0);
    auto resource = [&](uint16_t id, const uint8_t* data, uint32_t size) {
      // Blocks start at even offsets, counted from the start of the section's data. In a stream
      // that begins at 0 the data start at 34, or at 802 with a palette; both are even, so this
      // agrees with the absolute positions that ReadResources tests.
      if ((o.Pos() - resLen - 4) & 1) o.U8(0);
      o.Bytes("8BIM", 4);
      o.U16(id);
      o.U16(0);  // empty name
      o.U32(size);
      o.Bytes(data, size);
      if (size & 1) o.U8(0);
    };
    {
      uint8_t r[16];
      auto put32 = [](uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v); };
      // Whole numbers in 16.16 form: 300 becomes 0x012C0000. The lower bound of 1 keeps a missing
      // or negative resolution from being written.
      put32(r, static_cast<uint32_t>(std::max(Params.DpiX, 1)) << 16);
      r[4] = 0, r[5] = 1, r[6] = 0, r[7] = 1;
      put32(r + 8, static_cast<uint32_t>(std::max(Params.DpiY, 1)) << 16);
      r[12] = 0, r[13] = 1, r[14] = 0, r[15] = 1;
      resource(1005, r, 16);
    }
    if (wf.pf == ie8p && Bitmap.HasAlphaChannel()) {
      // One index whose pixels, and only they, are transparent.
      int index = -1;
      bool single = true;
      TIEBitmap* a = Bitmap.GetAlphaChannel();
      for (int32_t y = 0; y < h && single; ++y)
        for (int32_t x = 0; x < w && single; ++x) {
          const uint8_t i = merged->GetScanline(y)[x], av = a->GetScanline(y)[x];
          // The first fully transparent pixel chooses the index. A second index with alpha 0, or
          // any partly transparent pixel, rules out this form, and the resource is then not
          // written.
          if (av == 0) {
            if (index < 0) index = i;
            single = index == i;
          } else if (av != 255) {
            single = false;
          }
        }
      if (single && index >= 0) {
        // A second pass is needed because opaque pixels with the same index may come before the
        // first transparent one. If index 7 is transparent in one place and opaque in another,
        // nothing is written.
        for (int32_t y = 0; y < h && single; ++y)
          for (int32_t x = 0; x < w && single; ++x)
            if (merged->GetScanline(y)[x] == index && a->GetScanline(y)[x] != 0) single = false;
        if (single) {
          const uint8_t d[2] = {0, static_cast<uint8_t>(index)};
          resource(1047, d, 2);
        }
      }
    }
    if (Params.IPTC_Info.Count() > 0) {
      std::unique_ptr<uint8_t[]> buf;
      int64_t n = 0;
      Params.IPTC_Info.SaveToStandardBuffer(buf, n, false);
      if (n > 0) resource(1028, buf.get(), static_cast<uint32_t>(n));
    }
    if (Params.InputICCProfile() && Params.InputICCProfile()->RawLength() > 0)
      resource(1039, Params.InputICCProfile()->Raw(), static_cast<uint32_t>(Params.InputICCProfile()->RawLength()));
    if (Params.EXIF_Bitmap && !Params.EXIF_Bitmap->IsEmpty()) {
      // The thumbnail as a 24-bit JPEG with the writer's defaults, after a
      // header whose row bytes are padded to 4.
      TIEBitmap thumb;
      thumb.Assign(Params.EXIF_Bitmap.get());
      thumb.RemoveAlphaChannel();
      TMemoryStream jpeg;
      TIOParamsVals jp;
      // The thumbnail has its own abort flag, so if it cannot be encoded it is omitted and the
      // document is still written.
      std::atomic<bool> abort{false};
      TIOProgressRecord pr(nullptr, nullptr, &abort);
      if (thumb.PixelFormat() == ie24RGB || thumb.ConvertPixelFormat(ie24RGB)) SaveJpegStream(jpeg, thumb, jp, pr);
      if (!abort.load() && jpeg.Size() > 0 && jpeg.Size() < INT32_MAX - 28) {
        const uint32_t tw = uint32_t(thumb.Width()), th = uint32_t(thumb.Height());
        // Rows of 24-bit pixels rounded up to four bytes: a width of 161 gives 483, then (483 + 3)
        // / 4 * 4 = 484.
        const uint32_t rowBytes = (tw * 3 + 3) / 4 * 4;
        std::vector<uint8_t> d(28 + size_t(jpeg.Size()));
        auto put32 = [&](size_t at, uint32_t v) {
          d[at] = uint8_t(v >> 24), d[at + 1] = uint8_t(v >> 16), d[at + 2] = uint8_t(v >> 8), d[at + 3] = uint8_t(v);
        };
        put32(0, 1);
        put32(4, tw);
        put32(8, th);
        put32(12, rowBytes);
        put32(16, rowBytes * th);
        put32(20, uint32_t(jpeg.Size()));
        d[24] = 0, d[25] = 24, d[26] = 0, d[27] = 1;
        std::memcpy(d.data() + 28, jpeg.Memory(), size_t(jpeg.Size()));
        resource(1036, d.data(), uint32_t(d.size()));
      }
    }
    if (!Params.XMP_Info.empty())
      resource(1060, reinterpret_cast<const uint8_t*>(Params.XMP_Info.data()),
               static_cast<uint32_t>(Params.XMP_Info.size()));
    if ((o.Pos() - resLen - 4) & 1) o.U8(0);
    // The length field does not count itself, hence the 4 taken off; the same holds for the other
    // patched sections.
    o.Patch32(resLen, static_cast<uint32_t>(o.Pos() - resLen - 4));

    // Layers, from copies in the written format.
    const int64_t sectionLen = o.Pos();
    o.U32(0);
    std::vector<std::pair<TIELayer*, std::unique_ptr<TIEBitmap>>> plain;
    std::vector<TIELayer*> masks;
    for (size_t i = 0; i < Layers.size(); ++i) {
      TIELayer* l = Layers[i];
      // Masks are passed over here and picked up through the layer before them, so a mask without
      // a written layer in front of it is not stored.
      if (l->IsMask || !l->Bitmap || l->Bitmap->IsEmpty()) continue;
      auto copy = FormatCopy(*l->Bitmap, wf);
      if (!copy) return Progress.Abort();
      if (l->Bitmap->HasAlphaChannel() && wf.pf != ie1g && wf.pf != ie8p) {
        TIEBitmap* a = copy->GetAlphaChannel();
        for (int32_t y = 0; y < copy->Height(); ++y)
          std::memcpy(a->GetScanline(y), l->Bitmap->GetAlphaChannel()->GetScanline(y), size_t(copy->Width()));
      }
      plain.emplace_back(l, std::move(copy));
      // `masks` gets an entry for each layer in `plain`, null where there is no mask, so the two
      // lists share one index.
      masks.push_back(i + 1 < Layers.size() && Layers[i + 1]->IsMask && Layers[i + 1]->Bitmap &&
                              !Layers[i + 1]->Bitmap->IsEmpty()
                          ? Layers[i + 1]
                          : nullptr);
    }
    if (!plain.empty()) {
      const int64_t infoLen = o.Pos();
      o.U32(0);
      o.U16(static_cast<uint16_t>(plain.size()));
      // For each layer, the channel ids with the positions of their length fields. The lengths are
      // filled in later, because the channel data follow only after the last record.
      std::vector<std::vector<std::pair<int, int64_t>>> entries(plain.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        TIELayer* l = plain[i].first;
        TIEBitmap& b = *plain[i].second;
        // The cast keeps negative positions in two's complement, -5 as 0xFFFFFFFB, which
        // ReadLayerRecord casts back.
        o.U32(static_cast<uint32_t>(l->PosY));
        o.U32(static_cast<uint32_t>(l->PosX));
        o.U32(static_cast<uint32_t>(l->PosY + b.Height()));
        o.U32(static_cast<uint32_t>(l->PosX + b.Width()));
        std::vector<int> ids;
        if (b.HasAlphaChannel()) ids.push_back(-1);
        for (int c = 0; c < wf.colours; ++c) ids.push_back(c);
        if (masks[i]) ids.push_back(-2);
        o.U16(static_cast<uint16_t>(ids.size()));
        for (int id : ids) {
          o.U16(static_cast<uint16_t>(id));
          entries[i].emplace_back(id, o.Pos());
          o.U32(0);
        }
        o.Bytes("8BIMnorm", 8);
        o.U8(static_cast<uint8_t>(std::clamp(l->Opacity, 0, 255)));
        o.U8(0);
        o.U8(l->Visible ? 0 : 2);
        o.U8(0);
        const int64_t extra = o.Pos();
        o.U32(0);
        if (masks[i]) {
          // Twenty bytes of mask data: the rectangle takes 16, then come the default colour, the
          // flags and two bytes of padding.
          o.U32(20);
          o.U32(static_cast<uint32_t>(masks[i]->PosY));
          o.U32(static_cast<uint32_t>(masks[i]->PosX));
          o.U32(static_cast<uint32_t>(masks[i]->PosY + masks[i]->Bitmap->Height()));
          o.U32(static_cast<uint32_t>(masks[i]->PosX + masks[i]->Bitmap->Width()));
          o.U8(0), o.U8(0), o.U16(0);
        } else {
          o.U32(0);
        }
        o.U32(0);  // blending ranges
        // The name in Windows-1252, "?" for what it cannot hold.
        std::string name;
        const std::string& u = l->Name;
        for (size_t k = 0; k < u.size() && name.size() < 255;) {
          const uint8_t c = static_cast<uint8_t>(u[k]);
          if (c < 0x80) {
            name += static_cast<char>(c);
            ++k;
            continue;
          }
          uint32_t cp = 0;
          int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
          // The lead byte's marker bits are masked off and the following bytes add six bits each.
          // C3 A9 gives 3 << 6 | 0x29 = 0xE9, written as one byte; D0 96 gives 0x416, which
          // becomes a question mark. A stray continuation byte counts as one unknown character.
          cp = len == 1 ? 0xFFFD : c & (0x3F >> (len - 1));
          for (int j = 1; j < len && k + j < u.size(); ++j) cp = (cp << 6) | (static_cast<uint8_t>(u[k + j]) & 0x3F);
          k += static_cast<size_t>(len);
          name += (cp >= 0xA0 && cp <= 0xFF) ? static_cast<char>(cp) : '?';
        }
        // The loop above stops at 255 bytes, so the length fits its single byte.
        o.U8(static_cast<uint8_t>(name.size()));
        o.Bytes(name.data(), static_cast<int64_t>(name.size()));
        while ((o.Pos() - extra - 4) % 4) o.U8(1);
        o.Patch32(extra, static_cast<uint32_t>(o.Pos() - extra - 4));
      }
      Progress.SetUnits(static_cast<int64_t>(plain.size()));
      for (size_t i = 0; i < plain.size(); ++i) {
        TIEBitmap& b = *plain[i].second;
        // The data must come in the order in which the record lists the channels; walking the
        // saved entries ensures that.
        for (const auto& entry : entries[i]) {
          const int id = entry.first;
          const int64_t lenAt = entry.second;
          // Taken before the compression word, because the stored channel length includes it;
          // ReadChannel counts its limit the same way.
          const int64_t start = o.Pos();
          if (id == -1) {
            WriteChannel(o, b.Height(), [&](int32_t y, std::vector<uint8_t>& r) { AlphaRow(b, wf, y, r); });
          } else if (id == -2) {
            TIEBitmap& m = *masks[i]->Bitmap;
            WriteChannel(o, m.Height(), [&](int32_t y, std::vector<uint8_t>& r) {
              const uint8_t* s = m.GetScanline(y);
              // Mask rows are written as one byte a pixel, so the mask's bitmap has to be 8 bits
              // deep, as ReadLayers makes it.
              r.assign(s, s + m.Width());
            });
          } else {
            WriteChannel(o, b.Height(), [&](int32_t y, std::vector<uint8_t>& r) { ChannelRow(b, wf, id, y, r); });
          }
          o.Patch32(lenAt, static_cast<uint32_t>(o.Pos() - start));
        }
        Progress.ReportChange(static_cast<double>(i + 1));
        if (Progress.IsAborting()) return;
      }
      // The padding byte is written before the length is patched, so it counts as part of the
      // layer information.
      if ((o.Pos() - infoLen - 4) & 1) o.U8(0);
      o.Patch32(infoLen, static_cast<uint32_t>(o.Pos() - infoLen - 4));
      o.U32(0);  // global mask info
    }
    o.Patch32(sectionLen, static_cast<uint32_t>(o.Pos() - sectionLen - 4));

    // The merged image: one table of channels x height counts, then the rows.
    o.U16(1);
    const int64_t table = o.Pos();
    for (int64_t i = 0; i < int64_t{channels} * h; ++i) o.U16(0);
    std::vector<uint8_t> raw, packed;
    for (int c = 0; c < channels; ++c) {
      for (int32_t y = 0; y < h; ++y) {
        // Alpha follows the last colour, the position at which PutChannelRow looks for it in the
        // merged image.
        if (c < wf.colours)
          ChannelRow(*merged, wf, c, y, raw);
        else
          AlphaRow(*merged, wf, y, raw);
        PSDPackBitsRow(raw.data(), raw.size(), packed);
        o.Bytes(packed.data(), static_cast<int64_t>(packed.size()));
        // Entry c * h + y: with 50 rows, row 3 of channel 1 is entry 53, at table + 106. The count
        // fits 16 bits: the longest row, 30000 samples of two bytes, grows by at most one byte in
        // 128, to 60469.
        o.Patch16(table + 2 * (int64_t{c} * h + y), static_cast<uint16_t>(packed.size()));
      }
      if (Progress.IsAborting()) return;
    }
    // Write errors since the start are gathered in this one test, because TOut does not report
    // them as they happen.
    if (o.Failed()) Progress.Abort();
  } catch (...) {
    Progress.Abort();
  }
}
