// Small files whose cost sits where no in-process charge of the load's
// budget reaches (a codec's own structures, the rasterizer, a C library's
// allocation), each made here: the table the decoder-process tests run
// through imgtool, the program's load, its palette and paste.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iedecoderload.h"
#include "platform/base/stream.h"
#include "tests/common/bytebuild.h"
#include "tests/common/fewrows.h"
#include "tests/common/sanitized.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"

#if defined(__SANITIZE_ADDRESS__)
#define LUMARIS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMARIS_TEST_ASAN 1
#endif
#endif
#ifndef LUMARIS_TEST_ASAN
#define LUMARIS_TEST_ASAN 0
#endif
#if LUMARIS_TEST_ASAN
// The sanitizer runtime's own call (its header is not shipped with GCC):
// empties the quarantine and hands free memory back to the system.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace hostilefiles {

using Bytes = std::string;
using testbytes::Deflated;
using testbytes::PNGChunk;
using testbytes::Put16;
using testbytes::Put16BE;
using testbytes::Put32;
using testbytes::Put32BE;

// A JPEG 2000 code stream of w x h whose coding style asks for the smallest
// precincts there are (1 x 1 at the lowest resolution, 2 x 2 above): the
// decoder's precinct structures grow with the image, whatever the bytes.
inline Bytes J2KTinyPrecincts(uint32_t w, uint32_t h) {
  Bytes b = testbytes::J2KFlat(w, h);
  const size_t cod = b.find(std::string("\xff\x52\x00\x0c", 4));
  Bytes c("\xff\x52", 2);
  Put16BE(c, 12 + 6);
  // Scod: precincts given; the rest as the flat stream has it; then one
  // PPx/PPy byte per resolution.
  c += std::string("\x01\x00\x00\x01\x00\x05\x04\x04\x00\x01", 10);
  c += std::string("\x00\x11\x11\x11\x11\x11", 6);
  return b.substr(0, cod) + c + b.substr(cod + 14);
}

// Packet header bits as a JPEG 2000 code stream writes them: most
// significant first, and after a byte of 0xFF only seven bits in the next.
class J2KBits {
public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (free_ == 0) {
        bytes_ += char(byte_);
        free_ = byte_ == 0xFF ? 7 : 8;
        byte_ = 0;
      }
      --free_;
      byte_ |= ((value >> i) & 1u) << free_;
    }
  }
  // The header's last byte, and a zero byte after a last 0xFF.
  Bytes Finish() {
    if (free_ < (last7() ? 7 : 8)) bytes_ += char(byte_);
    if (!bytes_.empty() && uint8_t(bytes_.back()) == 0xFF) bytes_ += '\0';
    return bytes_;
  }

private:
  bool last7() const { return !bytes_.empty() && uint8_t(bytes_.back()) == 0xFF; }
  Bytes bytes_;
  uint32_t byte_ = 0;
  int free_ = 8;
};

// A JPEG 2000 code stream of w x h, one 8-bit component, no wavelet levels,
// whose quantization gives its one band 30 bit planes: every 64 x 64 code
// block is given all 88 coding passes those planes have, with one byte of
// data. The decoder runs every pass over every sample of every block, a few
// bytes a block.
inline Bytes J2KAllCodingPasses(uint32_t w, uint32_t h) {
  Bytes b("\xff\x4f\xff\x51", 4);
  Put16BE(b, 41);
  Put16BE(b, 0);
  for (uint32_t v : {w, h, 0u, 0u, w, h, 0u, 0u}) Put32BE(b, v);
  Put16BE(b, 1);
  b += std::string("\x07\x01\x01", 3);
  // COD: one layer, no decomposition, code blocks of 64 x 64, reversible.
  b += std::string("\xff\x52\x00\x0c\x00\x00\x00\x01\x00\x00\x04\x04\x00\x01", 14);
  // QCD: seven guard bits, no quantization, exponent 24: 30 bit planes.
  b += std::string("\xff\x5c\x00\x04\xe0\xc0", 6);
  const uint32_t bx = (w + 63) / 64, by = (h + 63) / 64;
  // The two tag trees (inclusion, zero bit planes): every value is 0, so
  // each node gives one 1 bit, the first time a block's path meets it.
  std::vector<std::vector<uint8_t>> seen[2];
  std::vector<std::pair<uint32_t, uint32_t>> levels;
  for (uint32_t lw = bx, lh = by;; lw = (lw + 1) / 2, lh = (lh + 1) / 2) {
    levels.push_back({lw, lh});
    if (lw == 1 && lh == 1) break;
  }
  for (auto& tree : seen)
    for (const auto& l : levels) tree.push_back(std::vector<uint8_t>(size_t(l.first) * l.second, 0));
  J2KBits bits;
  bits.Put(1, 1);  // a packet with data
  for (uint32_t y = 0; y < by; ++y)
    for (uint32_t x = 0; x < bx; ++x) {
      for (auto& tree : seen)
        for (size_t l = levels.size(); l-- > 0;) {
          const size_t at = size_t(y >> l) * levels[l].first + (x >> l);
          if (!tree[l][at]) {
            tree[l][at] = 1;
            bits.Put(1, 1);
          }
        }
      bits.Put(0x1FF, 9);  // 37 passes or more...
      bits.Put(88 - 37, 7);  // ...88
      bits.Put(0, 1);        // the length field keeps its 3 + 6 bits
      bits.Put(1, 9);        // one byte
    }
  const Bytes body = bits.Finish() + Bytes(size_t(bx) * by, '\0');
  b += std::string("\xff\x90\x00\x0a\x00\x00", 6);
  Put32BE(b, uint32_t(12 + 2 + body.size()));
  b += std::string("\x00\x01\xff\x93", 4);
  return b + body + std::string("\xff\xd9", 2);
}

// An arithmetic-coded progressive gray JPEG (SOF10) of w x h made of
// `scans` DC scans of `coded` zero bytes each: every scan walks every block
// of the frame, and the coded bytes make the file as large as its image may
// be for the load's budget.
inline Bytes JPEGArithmeticScans(uint32_t w, uint32_t h, int scans, size_t coded) {
  Bytes b("\xff\xd8", 2);
  b += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');
  b += std::string("\xff\xca\x00\x0b\x08", 5);
  Put16BE(b, h);
  Put16BE(b, w);
  b += std::string("\x01\x01\x11\x00", 4);
  for (int i = 0; i < scans; ++i)
    b += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x00", 10) + std::string(coded, '\0');
  return b + std::string("\xff\xd9", 2);
}

// A little-endian TIFF of `pages` w x h gray pages in old-style JPEG
// (compression 6) whose interchange-format streams are all one: the JPEG
// after the directories.
inline Bytes TIFFOldJPEGPagesOfOneStream(uint32_t w, uint32_t h, int pages, const Bytes& jpeg) {
  const uint32_t entries = 11, ifd = 2 + 12 * entries + 4;
  const uint32_t at = 8 + ifd * uint32_t(pages);
  Bytes b("II*\0", 4);
  Put32(b, 8);
  for (int p = 0; p < pages; ++p) {
    Put16(b, entries);
    testbytes::PutTIFFEntry(b, 256, 4, 1, w);
    testbytes::PutTIFFEntry(b, 257, 4, 1, h);
    testbytes::PutTIFFEntry(b, 258, 3, 1, 8);
    testbytes::PutTIFFEntry(b, 259, 3, 1, 6);
    testbytes::PutTIFFEntry(b, 262, 3, 1, 1);
    testbytes::PutTIFFEntry(b, 273, 4, 1, at);
    testbytes::PutTIFFEntry(b, 277, 3, 1, 1);
    testbytes::PutTIFFEntry(b, 278, 4, 1, h);
    testbytes::PutTIFFEntry(b, 279, 4, 1, uint32_t(jpeg.size()));
    testbytes::PutTIFFEntry(b, 513, 4, 1, at);
    testbytes::PutTIFFEntry(b, 514, 4, 1, uint32_t(jpeg.size()));
    Put32(b, p + 1 < pages ? 8 + ifd * uint32_t(p + 1) : 0);
  }
  return b + jpeg;
}

// A little-endian TIFF of `pages` 1x1 gray pages whose directories all point
// at one blob of `blobBytes` (a multiple of 4) as their colour profile, XMP
// packet and IPTC data, as a tool that writes the same header for every page
// may lay it out: each page's record holds the blob three times, the file
// once. The blob is a run of IPTC captions.
inline Bytes TIFFPagesSharingOneBlob(int pages, uint32_t blobBytes) {
  const uint32_t entries = 10, ifd = 2 + 12 * entries + 4;
  const uint32_t pixel = 8 + ifd * uint32_t(pages), blobAt = pixel + 4;
  Bytes b("II*\0", 4);
  Put32(b, 8);
  for (int p = 0; p < pages; ++p) {
    Put16(b, entries);
    testbytes::PutTIFFEntry(b, 256, 4, 1, 1);
    testbytes::PutTIFFEntry(b, 257, 4, 1, 1);
    testbytes::PutTIFFEntry(b, 258, 3, 1, 8);
    testbytes::PutTIFFEntry(b, 259, 3, 1, 1);
    testbytes::PutTIFFEntry(b, 262, 3, 1, 1);
    testbytes::PutTIFFEntry(b, 273, 4, 1, pixel);
    testbytes::PutTIFFEntry(b, 279, 4, 1, 1);
    testbytes::PutTIFFEntry(b, 700, 1, blobBytes, blobAt);
    testbytes::PutTIFFEntry(b, 33723, 7, blobBytes, blobAt);
    testbytes::PutTIFFEntry(b, 34675, 7, blobBytes, blobAt);
    Put32(b, p + 1 < pages ? 8 + ifd * uint32_t(p + 1) : 0);
  }
  b += Bytes("\x80\0\0\0", 4);
  Bytes blob;
  while (blob.size() < blobBytes) {
    const size_t n = std::min<size_t>(1000, blobBytes - blob.size() - 5);
    blob += Bytes("\x1c\x02\x78", 3);
    Put16BE(blob, uint32_t(n));
    blob += Bytes(n, 'c');
  }
  return b + blob;
}

// A plain AVI of one video stream whose one frame is RLE8 (Microsoft RLE)
// of w x h: the stream format's header and palette, and a frame that is
// the end-of-bitmap code alone.
inline Bytes AVIRLE8Frame(uint32_t w, uint32_t h) {
  auto chunk = [](const char* id, const Bytes& data) {
    Bytes c(id, 4);
    Put32(c, uint32_t(data.size()));
    return c + data + (data.size() % 2 ? Bytes(1, '\0') : Bytes());
  };
  auto list = [&](const char* type, const Bytes& data) { return chunk("LIST", Bytes(type, 4) + data); };
  Bytes avih;
  for (uint32_t v : {40000u, 0u, 0u, 0x10u, 1u, 0u, 1u, 0u, w, h, 0u, 0u, 0u, 0u}) Put32(avih, v);
  Bytes strh("vidsmrle", 8);
  for (uint32_t v : {0u, 0u, 0u, 1u, 25u, 0u, 1u, 0u, 0xFFFFFFFFu, 0u, 0u, 0u}) Put32(strh, v);
  Bytes strf;
  for (uint32_t v : {40u, w, h}) Put32(strf, v);
  Put16(strf, 1);
  Put16(strf, 8);
  for (uint32_t v : {1u, 0u, 0u, 0u, 256u, 0u}) Put32(strf, v);  // BI_RLE8, 256 colours
  strf += Bytes(256 * 4, '\0');
  const Bytes frame("\x00\x01", 2);  // end of bitmap
  Bytes index("00dc", 4);
  for (uint32_t v : {0x10u, 4u, uint32_t(frame.size())}) Put32(index, v);
  const Bytes body = Bytes("AVI ", 4) +
                     list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf))) +
                     list("movi", chunk("00dc", frame)) + chunk("idx1", index);
  Bytes b("RIFF", 4);
  Put32(b, uint32_t(body.size()));
  return b + body;
}

// A DICOM file of `frames` native 8-bit gray frames of 1 x 1.
inline Bytes DICOMOnePixelFrames(uint32_t frames) {
  Bytes pixels;
  Put32(pixels, frames + frames % 2);
  pixels += Bytes(frames + frames % 2, '\0');
  return testbytes::DICOMGray8("1.2.840.10008.1.2.1", 1, 1, pixels, frames);
}

// The same with `elements` empty private elements in its header: each frame's
// record holds them all.
inline Bytes DICOMOnePixelFramesWithElements(uint32_t frames, uint32_t elements) {
  Bytes b = DICOMOnePixelFrames(frames);
  Bytes extra;
  for (uint32_t i = 0; i < elements; ++i) {
    testbytes::Put16(extra, 0x0009);
    testbytes::Put16(extra, 0x1000 + i % 0xF000);
    extra += "LO";
    testbytes::Put16(extra, 0);
  }
  // Behind the file meta group, before the image's own elements.
  const size_t at = b.find(std::string("\x28\x00\x02\x00US", 6));
  return at == Bytes::npos ? b : b.insert(at, extra);
}

// An enhanced metafile of a w x h frame (pixels at 96 dots an inch) holding
// one polygon of `points` points that zig-zags from top to bottom: every
// edge crosses every row.
inline Bytes EMFZigZagPolygon(uint32_t w, uint32_t h, uint32_t points) {
  const uint32_t fw = w * 2540 / 96, fh = h * 2540 / 96;
  Bytes r;
  Put32(r, 86);  // EMR_POLYGON16
  Put32(r, 28 + 4 * points);
  for (uint32_t v : {0u, 0u, w - 1, h - 1}) Put32(r, v);
  Put32(r, points);
  for (uint32_t i = 0; i < points; ++i) {
    Put16(r, (i * (w - 1)) / points);
    Put16(r, i % 2 ? h - 1 : 0);
  }
  Put32(r, 14);  // EMR_EOF
  Put32(r, 20);
  Put32(r, 0);
  Put32(r, 16);
  Put32(r, 20);
  Bytes b;
  Put32(b, 1);
  Put32(b, 88);
  for (uint32_t v : {0u, 0u, w - 1, h - 1}) Put32(b, v);
  for (uint32_t v : {0u, 0u, fw, fh}) Put32(b, v);
  Put32(b, 0x464D4520);
  Put32(b, 0x10000);
  Put32(b, uint32_t(88 + r.size()));
  Put32(b, 2);
  Put16(b, 0);
  Put16(b, 0);
  for (uint32_t v : {0u, 0u, 0u, 1000u, 1000u, 100u, 100u}) Put32(b, v);
  return b + r;
}

// The objects file of a store that `fill` fills.
inline Bytes ObjectsFile(const std::function<void(TIEVObjectStore&)>& fill) {
  TIEVObjectStore s;
  fill(s);
  TMemoryStream ms;
  IEVWriteObjectsStream(s, ms);
  return Bytes(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size()));
}

// An objects file of one closed, filled polyline of `points` points that
// zig-zags over w x h: every edge crosses every row of the extent.
inline Bytes ObjectsZigZag(int32_t w, int32_t h, int32_t points) {
  return ObjectsFile([&](TIEVObjectStore& s) {
    const int32_t o = s.AddNewObject();
    s.SetObjKind(o, iokPolyline);
    TIEVObject* line = s.GetObj(o);
    line->Left = 0;
    line->Top = 0;
    line->Right = w;
    line->Bottom = h;
    line->BrushStyle = bsSolid;
    line->Closed = 1;
    line->PenWidth = 3;
    for (int32_t i = 0; i < points; ++i) s.AddPolylinePoint(o, i * (w - 1) / points, i % 2 ? h - 1 : 0);
  });
}

// An objects file of one box of w x h: the merge of the objects onto a
// background works on copies of that size.
inline Bytes ObjectsBox(int32_t w, int32_t h) {
  return ObjectsFile([&](TIEVObjectStore& s) {
    const int32_t o = s.AddNewObject();
    s.SetObjKind(o, iokBox);
    TIEVObject* box = s.GetObj(o);
    box->Right = w;
    box->Bottom = h;
  });
}

// An interlaced (Adam7) 1-bit palette PNG of w x h with a transparency
// entry, all zero: its reader expands it to colour with alpha at once.
inline Bytes PNGInterlacedPaletteWithTransparency(uint32_t w, uint32_t h) {
  Bytes ihdr;
  Put32BE(ihdr, w);
  Put32BE(ihdr, h);
  ihdr += Bytes("\x01\x03\x00\x00\x01", 5);
  Bytes raw;
  const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
  const uint32_t dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
  for (int p = 0; p < 7; ++p) {
    const uint32_t pw = w > x0[p] ? (w - x0[p] + dx[p] - 1) / dx[p] : 0;
    const uint32_t ph = h > y0[p] ? (h - y0[p] + dy[p] - 1) / dy[p] : 0;
    if (pw && ph) raw.append(size_t(ph) * ((pw + 7) / 8 + 1), '\0');
  }
  return Bytes("\x89PNG\r\n\x1a\n", 8) + PNGChunk("IHDR", ihdr) + PNGChunk("PLTE", Bytes("\0\0\0\xff\xff\xff", 6)) +
         PNGChunk("tRNS", Bytes("\x00", 1)) + PNGChunk("IDAT", Deflated(raw)) + PNGChunk("IEND", "");
}

// A 1-bit gray PNG of w x h, all zero (what a pasted bilevel image is).
inline Bytes PNGBilevel(uint32_t w, uint32_t h) {
  Bytes ihdr;
  Put32BE(ihdr, w);
  Put32BE(ihdr, h);
  ihdr += Bytes("\x01\x00\x00\x00\x00", 5);
  const Bytes rows(size_t(h) * ((w + 7) / 8 + 1), '\0');
  return Bytes("\x89PNG\r\n\x1a\n", 8) + PNGChunk("IHDR", ihdr) + PNGChunk("IDAT", Deflated(rows)) +
         PNGChunk("IEND", "");
}

struct TRow {
  const char* name;
  const char* file;
  std::function<Bytes()> make;
  bool pasted = false;  // an image a user pastes rather than opens
  int32_t mostItems = 1 << 30;  // the palette items an open may add at most
  // Refused by the load's budget or the reader's own bound before the work
  // is done, with the reason (kBudgetWords), wherever it is opened.
  bool budget = false;
};

// What every refusal by the load's budget says, in its own terms.
constexpr const char* kBudgetWords = "than its data can hold";
// What a refusal says that has no reason of its reader's, its budget's or
// its decoder's: a hostile file is never refused without saying why.
constexpr const char* kNoReasonWords = "not an image, or a damaged one";
// What a decoder that crashed on a file says: no row may end so.
constexpr const char* kCrashWords = "its reader stopped on damaged data";

// How the program's decoder ends on a source (the path of the palette's,
// the preview's and imgtool's reads): read, or refused with the words the
// user reads.
struct TDecoderEnd {
  bool read = false;
  std::string message;
};
inline TDecoderEnd LoadInDecoder(const TIEDecoderSource& source) {
  TDecoderEnd end;
  TIEBitmap image;
  TIOParamsVals params;
  end.read = IELoadInDecoder(source, {}, 0, image, params, end.message);
  return end;
}

// The rows, trimmed to a few in the thread sanitizer stage (tests/common/
// fewrows.h): what runs on the program's threads is the same for every row.
inline const std::vector<TRow>& Rows() {
  static const std::vector<TRow> all = {
      {.name = "J2K: the smallest precincts over 1000x1000 in 108 bytes",
       .file = "a.j2k",
       .make = [] { return J2KTinyPrecincts(1000, 1000); },
       .budget = true},
      {.name = "J2K: the smallest precincts over 12000x12000",
       .file = "b.j2k",
       .make = [] { return J2KTinyPrecincts(12000, 12000); },
       .budget = true},
      {"JPEG: 498 arithmetic progressive scans of 5000x5000 in 65 KB", "a.jpg",
       [] { return JPEGArithmeticScans(5000, 5000, 498, 120); }},
      {.name = "EMF: one polygon of 2000 points zig-zagging over 4000x4000",
       .file = "a.emf",
       .make = [] { return EMFZigZagPolygon(4000, 4000, 2000); },
       .budget = true},
      {.name = "objects: one filled polyline of 2000 points zig-zagging over 4000x4000",
       .file = "a.iev",
       .make = [] { return ObjectsZigZag(4000, 4000, 2000); },
       .budget = true},
      {.name = "objects: one box of 20000x20000",
       .file = "b.iev",
       .make = [] { return ObjectsBox(20000, 20000); },
       .budget = true},
      {"PNG: interlaced 1-bit palette with transparency, 20000x20000", "a.png",
       [] { return PNGInterlacedPaletteWithTransparency(20000, 20000); }},
      {"PNG: 1-bit 5600x5600 (a pasted bilevel image)", "b.png", [] { return PNGBilevel(5600, 5600); }, true},
      {.name = "J2K: 88 coding passes in each code block of 7296x7296 in 62 KB",
       .file = "c.j2k",
       .make = [] { return J2KAllCodingPasses(7296, 7296); },
       .budget = true},
      {"TIFF: two old-style JPEG pages of one stream of 498 arithmetic progressive scans", "c.tif",
       [] { return TIFFOldJPEGPagesOfOneStream(5000, 5000, 2, JPEGArithmeticScans(5000, 5000, 498, 110)); }},
      {.name = "AVI: one RLE8 frame of 16000x16000 in 1.3 KB",
       .file = "d.avi",
       .make = [] { return AVIRLE8Frame(16000, 16000); },
       .budget = true},
      // Each item costs its record and its place in the palette, which the
      // file's bytes pay for: a few thousand items, the rest refused.
      {"DICOM: 60,000 frames of 1x1", "e.dcm", [] { return DICOMOnePixelFrames(60000); }, false, 8000},
      // Every frame's record holds the header's elements: what the program
      // keeps of them is charged as it is.
      {"DICOM: 6,000 frames of 1x1 behind 7,400 empty private elements", "g.dcm",
       [] { return DICOMOnePixelFramesWithElements(6000, 7400); }},
      // Every page's record holds the file's one blob as its profile, XMP and
      // IPTC: the program keeps what it reads of it, not 200 copies of three.
      {"TIFF: 200 pages of 1x1 sharing one 30 KB blob as profile, XMP and IPTC", "h.tif",
       [] { return TIFFPagesSharingOneBlob(200, 30000); }},
      {.name = "EMF: one polygon of 4000 points zig-zagging over 4000x4000",
       .file = "f.emf",
       .make = [] { return EMFZigZagPolygon(4000, 4000, 4000); },
       .budget = true},
  };
  static const std::vector<TRow> rows = [] {
    std::vector<TRow> run;
    for (size_t i = 0; i < all.size(); ++i)
      if (RowRuns(i, all.size())) run.push_back(all[i]);
    return run;
  }();
  return rows;
}

// This process's resident memory in bytes (-1 when it cannot be read). Under
// AddressSanitizer freed blocks wait in its quarantine, still resident: they
// are handed back first, so that what is measured is what the process holds.
inline int64_t ResidentBytes() {
#if LUMARIS_TEST_ASAN
  __sanitizer_purge_allocator();
#endif
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}
// How far the program's resident memory may be from where it was once a
// hostile file has been refused.
constexpr int64_t kResidentSlack = int64_t{64} << 20;

// Sets this process's peak resident memory to what it holds now; false
// where the system does not let it. Under AddressSanitizer the quarantine is
// emptied first, as ResidentBytes() does, so that a start read just after the
// reset is not below the peak's own starting point.
inline bool ResetPeakResident() {
#if LUMARIS_TEST_ASAN
  __sanitizer_purge_allocator();
#endif
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool put = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && put;
}
// The most resident memory this process held since the last reset, in
// bytes (-1 when it cannot be read).
inline int64_t PeakResidentBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof(line), f))
    if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
  std::fclose(f);
  return kb < 0 ? -1 : int64_t{kb} * 1024;
}
// What the program may hold above where it was while a 300-frame 1080p
// recording (1.9 GB of frames) streams into the palette: the frames on their
// way (the decoder's part as read, 8 MB; the worker's batch and its areas;
// 48 MB of batches waiting for the GUI thread; 64 MB that the palette's store
// has yet to write, however slow the disk), the images the palette keeps
// mapped (eleven of 6 MB), the Easel's image, its copy and its undo step,
// and the allocator's and the toolkit's slack. Measured: about 200 MB.
// Under a sanitizer its shadow memory and quarantine come on top of what the
// program holds.
constexpr int64_t kStreamPeakBound = (kTestSanitized ? int64_t{800} : int64_t{400}) << 20;

// How far above where it was the program's resident memory may go while it
// handles a hostile file (a read in a decoder costs the program nothing of
// its own; one read in process may cost that much at most).
constexpr int64_t kPeakSlack = int64_t{512} << 20;

}  // namespace hostilefiles
