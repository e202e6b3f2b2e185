// Small files that make a reader do far more than their bytes can stand for,
// each built here: an arithmetic-coded JPEG that claims a huge frame over a
// few coded bytes (alone and inside TIFF, DICOM, PSD, camera raw and layers
// files), JPEG tiles that all point at one large JPEG, layer blocks that
// overlap, objects whose names or repeated deflated records pay for their
// extent, a JPEG 2000 code stream padded with a comment, metafile records that
// each paint the whole frame, an icon's PNG entry of any size and PNG texts
// that add up. Each row loads through the I/O component (a file by its
// name, or its parameters only) in a child under limits
// (tests/common/hostile_child.h) and must end refused, or read where the
// data really hold what is read, without an image-sized block; then in the
// program's decoder, as Open Image, the preview and imgtool read it. A
// refusal always says why.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefiletypes.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "formats/jpegfilt.h"
#include "io/iedecoderload.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/stream.h"
#include "tests/common/bytebuild.h"
#include "tests/common/hostile_child.h"
#include "tests/common/hostile_files.h"
#include "tests/common/testutil.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"

namespace hostile_bombs {

using Bytes = std::string;

using testbytes::Put16;
using testbytes::Put16BE;
using testbytes::Put32;
using testbytes::Put32BE;

// Letters that compress little: a fixed pseudo-random sequence.
Bytes Letters(size_t n, uint32_t seed) {
  Bytes b(n, 'a');
  for (char& c : b) {
    seed = seed * 1103515245u + 12345u;
    c = char('a' + (seed >> 16) % 26);
  }
  return b;
}

using testbytes::Deflated;

// ---- JPEG ----

// An arithmetic-coded gray JPEG (SOF9) of w x h whose scan holds `coded`
// zero bytes: the decoder makes a flat image of any size of them.
Bytes ArithJPEG(uint32_t w, uint32_t h, size_t coded) { return testbytes::JPEGGray(0xC9, w, h, coded); }

// A real baseline JPEG of a flat gray w x h image, written by the library.
Bytes FlatJPEG(int32_t w, int32_t h) {
  TIEBitmap bmp;
  bmp.Allocate(w, h, ie24RGB);
  bmp.Fill(0x808080);
  TMemoryStream ms;
  TIOParamsVals p;
  p.JPEG_Quality = 50;
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  SaveJpegStream(ms, bmp, p, pr);
  return Bytes(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size()));
}

// ---- TIFF ----

// A little-endian TIFF of one IFD. Each entry's value is a number, or (for
// `data` entries) the offset of its bytes, placed after the IFD.
struct TTag {
  uint16_t tag, type;
  uint32_t count;
  uint32_t value;
  Bytes data;  // placed after the IFD when not empty; value becomes its offset
};
constexpr uint32_t kBlobAt = 0xFFFFFFF0;  // a value naming the blob's offset
Bytes Tiff(std::vector<TTag> tags, const Bytes& blob) {
  std::sort(tags.begin(), tags.end(), [](const TTag& a, const TTag& b) { return a.tag < b.tag; });
  uint32_t at = 8 + 2 + 12 * uint32_t(tags.size()) + 4;
  Bytes extra;
  std::vector<uint32_t> offsets;
  for (const TTag& t : tags) {
    offsets.push_back(at + uint32_t(extra.size()));
    extra += t.data;
    if (extra.size() % 2) extra += '\0';
  }
  const uint32_t blobAt = at + uint32_t(extra.size());
  Bytes b = "II*";
  b += '\0';
  Put32(b, 8);
  Put16(b, uint32_t(tags.size()));
  for (size_t i = 0; i < tags.size(); ++i) {
    const TTag& t = tags[i];
    testbytes::PutTIFFEntry(b, t.tag, t.type, t.count,
                            !t.data.empty() ? offsets[i] : t.value == kBlobAt ? blobAt : t.value);
  }
  Put32(b, 0);
  return b + extra + blob;
}

Bytes Longs(size_t n, uint32_t v) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) Put32(b, v);
  return b;
}

// A 16 x 16 old-style JPEG page (compression 6) whose interchange stream is `jpeg`.
Bytes TiffOldJPEG(const Bytes& jpeg) {
  const uint32_t n = uint32_t(jpeg.size());
  return Tiff({{256, 3, 1, 16, {}},
               {257, 3, 1, 16, {}},
               {258, 3, 1, 8, {}},
               {259, 3, 1, 6, {}},
               {262, 3, 1, 1, {}},
               {273, 4, 1, kBlobAt, {}},
               {277, 3, 1, 1, {}},
               {278, 3, 1, 16, {}},
               {279, 4, 1, n, {}},
               {513, 4, 1, kBlobAt, {}},
               {514, 4, 1, n, {}}},
              jpeg);
}

// A gray page of 16 x 16 JPEG tiles (compression 7), every tile on `jpeg`.
Bytes TiffSharedJPEGTiles(uint32_t side, const Bytes& jpeg) {
  const size_t tiles = size_t(side / 16) * (side / 16);
  return Tiff({{256, 3, 1, side, {}},
               {257, 3, 1, side, {}},
               {258, 3, 1, 8, {}},
               {259, 3, 1, 7, {}},
               {262, 3, 1, 1, {}},
               {277, 3, 1, 1, {}},
               {322, 3, 1, 16, {}},
               {323, 3, 1, 16, {}},
               {324, 4, uint32_t(tiles), 0, Longs(tiles, 0)},  // patched below
               {325, 4, uint32_t(tiles), 0, Longs(tiles, uint32_t(jpeg.size()))}},
              jpeg);
}

// The tile offsets of TiffSharedJPEGTiles all set to the JPEG at the end.
Bytes PointTilesAtBlob(Bytes tiff, size_t tiles, size_t blobSize) {
  const uint32_t blobAt = uint32_t(tiff.size() - blobSize);
  // The offsets array is the first data after the IFD (tag 324 sorts before 325).
  const uint16_t count = uint16_t(uint8_t(tiff[8]) | uint8_t(tiff[9]) << 8);
  const size_t arrayAt = 8 + 2 + 12 * size_t(count) + 4;
  for (size_t i = 0; i < tiles; ++i) {
    Bytes v;
    Put32(v, blobAt);
    tiff.replace(arrayAt + 4 * i, 4, v);
  }
  return tiff;
}

// A gray page of one-row deflated strips, every strip on the same few bytes.
Bytes TiffSharedDeflateStrips(uint32_t side) {
  const Bytes strip = Deflated(Bytes(side, '\0'));
  return Tiff({{256, 3, 1, side, {}},
               {257, 3, 1, side, {}},
               {258, 3, 1, 8, {}},
               {259, 3, 1, 8, {}},
               {262, 3, 1, 1, {}},
               {273, 4, side, 0, Longs(side, 0)},  // patched below
               {277, 3, 1, 1, {}},
               {278, 3, 1, 1, {}},
               {279, 4, side, 0, Longs(side, uint32_t(strip.size()))}},
              strip);
}

// ---- DICOM ----

Bytes DICOMWithJPEG(const Bytes& jpeg, uint16_t rows, uint16_t columns) {
  return testbytes::DICOMGray8("1.2.840.10008.1.2.4.50", rows, columns, testbytes::DICOMEncapsulated(jpeg));
}

// ---- PSD ----

// A 16 x 16 RGB PSD whose image resources hold a JPEG thumbnail (1036).
Bytes PSDWithThumbnail(const Bytes& jpeg) {
  Bytes res = "8BIM";
  Put16BE(res, 1036);
  Put16BE(res, 0);  // empty name, padded
  Bytes thumb;
  Put32BE(thumb, 1);  // JPEG
  Put32BE(thumb, 16);
  Put32BE(thumb, 16);
  Put32BE(thumb, 48);
  Put32BE(thumb, 768);
  Put32BE(thumb, uint32_t(jpeg.size()));
  Put16BE(thumb, 24);
  Put16BE(thumb, 1);
  thumb += jpeg;
  if (thumb.size() % 2) thumb += '\0';
  Put32BE(res, uint32_t(thumb.size()));
  res += thumb;
  Bytes b = "8BPS";
  Put16BE(b, 1);
  b += Bytes(6, '\0');
  Put16BE(b, 3);
  Put32BE(b, 16);
  Put32BE(b, 16);
  Put16BE(b, 8);
  Put16BE(b, 3);
  Put32BE(b, 0);
  Put32BE(b, uint32_t(res.size()));
  b += res;
  Put32BE(b, 0);
  Put16BE(b, 0);
  return b + Bytes(3 * 16 * 16, '\0');
}

// ---- Camera raw (CRW) ----

// A CIFF heap of one JPEG preview record (0x2007).
Bytes CRWWithPreview(const Bytes& jpeg) {
  Bytes b = "II";
  Put32(b, 14);
  b += "HEAPCCDR";
  Bytes heap = jpeg;
  const uint32_t table = uint32_t(heap.size());
  Put16(heap, 1);
  Put16(heap, 0x2007);
  Put32(heap, uint32_t(jpeg.size()));
  Put32(heap, 0);
  Put32(heap, table);
  return b + heap;
}

// ---- Layers ----

// A layers stream (version 6) of the given encoding: one 57-byte header per
// layer at (x, y), then the blocks at the positions given (absolute), with
// `tail` after the headers.
Bytes LayersFile(int32_t encoding, const std::vector<std::pair<int32_t, int32_t>>& at,
                 const std::vector<uint32_t>& blockPositions, const Bytes& tail) {
  Bytes b = "VIZIDADLAYERS";
  Put32(b, 6);
  Put32(b, uint32_t(encoding));
  Put32(b, uint32_t(at.size()));
  for (size_t i = 0; i < at.size(); ++i) {
    b += '\1';  // visible
    b += '\0';
    Put32(b, 255);
    Put32(b, uint32_t(at[i].first));
    Put32(b, uint32_t(at[i].second));
    b += Bytes(3, '\0');
    b += Bytes(8, '\0');  // magnify rate 0.0
    b += Bytes(3, '\0');
    Put32(b, 0);
    Put32(b, 0);
    b += Bytes(2, '\0');
    Put32(b, 0);  // name
    Put32(b, 0);  // user data
    b += Bytes(3, '\0');
    Put32(b, blockPositions[i]);
    Put32(b, 0);
  }
  return b + tail;
}

size_t LayersHeaderSize(size_t layers) { return 25 + 57 * layers; }

// A 4-bit RLE BMP of w x h that ends at once: a few bytes for a whole image
// (which the floor lets through once).
Bytes RLE4BMP(uint32_t w, uint32_t h) {
  Bytes dib;
  Put32(dib, 40);
  Put32(dib, w);
  Put32(dib, h);
  Put16(dib, 1);
  Put16(dib, 4);
  Put32(dib, 2);
  Put32(dib, 2);
  Put32(dib, 2835);
  Put32(dib, 2835);
  Put32(dib, 16);
  Put32(dib, 0);
  dib += Bytes(64, '\0');
  Bytes b = "BM";
  Put32(b, uint32_t(14 + dib.size() + 2));
  Put32(b, 0);
  Put32(b, uint32_t(14 + dib.size()));
  return b + dib + Bytes("\x00\x01", 2);
}

// Layers of the same BMP each, at the positions given.
Bytes LayersOfBMPs(const Bytes& bmp, const std::vector<std::pair<int32_t, int32_t>>& at) {
  const uint32_t start = uint32_t(LayersHeaderSize(at.size()));
  std::vector<uint32_t> pos;
  Bytes blocks;
  for (size_t i = 0; i < at.size(); ++i) {
    pos.push_back(start + uint32_t(blocks.size()));
    blocks += bmp;
  }
  return LayersFile(ioBMP, at, pos, blocks);
}

// ---- Objects ----

using hostilefiles::ObjectsFile;

void AddBox(TIEVObjectStore& s, int32_t right, int32_t bottom, const std::string& name = std::string()) {
  const int32_t h = s.AddNewObject();
  s.SetObjKind(h, iokBox);
  TIEVObject* o = s.GetObj(h);
  o->Left = 0;
  o->Top = 0;
  o->Right = right;
  o->Bottom = bottom;
  o->BrushStyle = bsSolid;
  o->Name = name;
}

// ---- JPEG 2000 ----

// A flat code stream with a comment of `padding` bytes in its main header.
Bytes J2KWithComment(uint32_t w, uint32_t h, size_t padding) { return testbytes::J2KFlat(w, h, padding); }

// ---- Metafiles ----

// An enhanced metafile whose frame is w x h pixels at the screen's 96 dots
// an inch, whose records are `rects` rectangles over the whole frame (a
// reference device of 10 pixels a millimetre).
Bytes EMFOfFullFrameRects(uint32_t w, uint32_t h, int rects) {
  const uint32_t fw = w * 2540 / 96, fh = h * 2540 / 96;  // 0.01 mm
  Bytes r;
  for (int i = 0; i < rects; ++i) {
    Put32(r, 43);  // EMR_RECTANGLE
    Put32(r, 24);
    for (uint32_t v : {0u, 0u, fw / 10, fh / 10}) Put32(r, v);
  }
  Put32(r, 14);  // EOF
  Put32(r, 20);
  Put32(r, 0);
  Put32(r, 16);
  Put32(r, 20);
  Bytes b;
  Put32(b, 1);
  Put32(b, 88);
  for (uint32_t v : {0u, 0u, fw / 10, fh / 10}) Put32(b, v);
  for (uint32_t v : {0u, 0u, fw, fh}) Put32(b, v);
  Put32(b, 0x464D4520);
  Put32(b, 0x10000);
  Put32(b, uint32_t(88 + r.size()));
  Put32(b, uint32_t(rects + 1));
  Put16(b, 0);
  Put16(b, 0);
  for (uint32_t v : {0u, 0u, 0u, 1000u, 1000u, 100u, 100u}) Put32(b, v);
  return b + r;
}

// ---- PNG ----

using testbytes::PNGChunk;

// A 1-bit gray PNG of w x h, all zero, with `texts` zTXt chunks of `each`
// bytes of text each.
Bytes PNG(uint32_t w, uint32_t h, int texts = 0, size_t each = 0) {
  Bytes ihdr;
  Put32BE(ihdr, w);
  Put32BE(ihdr, h);
  ihdr += Bytes("\x01\x00\x00\x00\x00", 5);
  const Bytes rows(size_t(h) * ((w + 7) / 8 + 1), '\0');
  Bytes b = Bytes("\x89PNG\r\n\x1a\n", 8) + PNGChunk("IHDR", ihdr);
  if (texts > 0) {
    const Bytes z = Bytes("Comment\0\0", 9) + Deflated(Bytes(each, 'a'));
    for (int i = 0; i < texts; ++i) b += PNGChunk("zTXt", z);
  }
  return b + PNGChunk("IDAT", Deflated(rows)) + PNGChunk("IEND", "");
}

// An icon of `entries` entries, all on one PNG.
Bytes ICOOnPNG(const Bytes& png, int entries) {
  Bytes b;
  Put16(b, 0);
  Put16(b, 1);
  Put16(b, uint32_t(entries));
  const uint32_t at = 6 + 16 * uint32_t(entries);
  for (int i = 0; i < entries; ++i) {
    b += Bytes(4, '\0');
    Put16(b, 1);
    Put16(b, 32);
    Put32(b, uint32_t(png.size()));
    Put32(b, at);
  }
  return b + png;
}

// ---- The table ----

enum class TWant { Refused, Read, Ends };
enum class TMode { Load, ParamsOnly };

// What one row's load may charge its budget (platform/base/loadbudget.h):
// bytes of memory and work (pixels allocated or decoded, records played).
// These hold in every build, sanitizers included.
constexpr uint64_t kRowBytes = uint64_t{64} << 20;
constexpr uint64_t kRowWork = uint64_t{16} << 20;
// A metafile's records may paint its frame many times over, within a bound
// that ends them in well under a second.
constexpr uint64_t kMetafileWork = (uint64_t{1} << 30) + (uint64_t{64} << 20);

struct TRow {
  const char* name;
  const char* file;  // its name: the extension picks the reader
  std::function<Bytes()> make;
  TWant want;
  TMode mode = TMode::Load;
  uint64_t work = kRowWork;
  // The reader stops on its own, before it asks the load's budget for more
  // than the budget allows (no charge refused); false where the budget's
  // refusal is what ends the load.
  bool readerStops = true;
};

const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = {
      {"JPEG: arithmetic coding, 30000x30000 over four coded bytes", "a.jpg",
       [] { return ArithJPEG(30000, 30000, 4); }, TWant::Refused},
      {"JPEG: arithmetic coding, 1000x1000 over four coded bytes (under the floor)", "b.jpg",
       [] { return ArithJPEG(1000, 1000, 4); }, TWant::Read},
      {"TIFF: old-style JPEG page on an arithmetic JPEG of 30000x30000", "a.tif",
       [] { return TiffOldJPEG(ArithJPEG(30000, 30000, 4)); }, TWant::Refused},
      {"TIFF: old-style JPEG page of 16x16 on a JPEG of 30000x30000 with enough coded bytes", "b.tif",
       [] { return TiffOldJPEG(ArithJPEG(30000, 30000, 64)); }, TWant::Refused},
      {"TIFF: 64 JPEG tiles of 16x16 on one JPEG of 1448x1448", "c.tif",
       [] {
         const Bytes jpeg = FlatJPEG(1448, 1448);
         return PointTilesAtBlob(TiffSharedJPEGTiles(128, jpeg), 64, jpeg.size());
       },
       TWant::Refused},
      {"TIFF: 2048 deflated strips on one shared strip", "d.tif",
       [] {
         const Bytes strip = Deflated(Bytes(2048, '\0'));
         // The strip offsets are the first data after the IFD: all on the strip at the end.
         Bytes t = TiffSharedDeflateStrips(2048);
         const uint32_t stripAt = uint32_t(t.size() - strip.size());
         const size_t arrayAt = 8 + 2 + 12 * 9 + 4;
         for (size_t i = 0; i < 2048; ++i) {
           Bytes v;
           Put32(v, stripAt);
           t.replace(arrayAt + 4 * i, 4, v);
         }
         return t;
       },
       TWant::Refused},
      {"DICOM: 16x16 frame of a JPEG of 30000x30000", "a.dcm",
       [] { return DICOMWithJPEG(ArithJPEG(30000, 30000, 64), 16, 16); }, TWant::Refused},
      {"PSD: thumbnail of an arithmetic JPEG of 30000x30000, parameters only", "a.psd",
       [] { return PSDWithThumbnail(ArithJPEG(30000, 30000, 4)); }, TWant::Ends, TMode::ParamsOnly},
      {"PSD: thumbnail of a JPEG of 30000x30000 with enough coded bytes", "b.psd",
       [] { return PSDWithThumbnail(ArithJPEG(30000, 30000, 64)); }, TWant::Ends},
      {"CRW: preview record of an arithmetic JPEG of 30000x30000", "a.crw",
       [] { return CRWWithPreview(ArithJPEG(30000, 30000, 4)); }, TWant::Ends},
      {"layers: a JPEG block of 30000x30000 over four coded bytes", "a.lyr",
       [] {
         const Bytes jpeg = ArithJPEG(30000, 30000, 4);
         return LayersFile(ioJPEG, {{0, 0}}, {uint32_t(LayersHeaderSize(1))}, jpeg);
       },
       TWant::Refused},
      {"layers: 40 JPEG blocks one byte apart on one JPEG", "b.lyr",
       [] {
         const int n = 40;
         const uint32_t start = uint32_t(LayersHeaderSize(n));
         std::vector<std::pair<int32_t, int32_t>> at(n, {0, 0});
         std::vector<uint32_t> pos;
         for (int i = 0; i < n; ++i) pos.push_back(start + uint32_t(i));
         return LayersFile(ioJPEG, at, pos, Bytes(size_t(n), '\0') + FlatJPEG(1448, 1448));
       },
       TWant::Refused},
      {"layers: 300 blocks of 120 bytes, each a 4-bit RLE image of 1024x1024", "c.lyr",
       [] { return LayersOfBMPs(RLE4BMP(1024, 1024), std::vector<std::pair<int32_t, int32_t>>(300, {0, 0})); },
       TWant::Refused, TMode::Load, kRowWork, false},
      {"layers: a 1024x1024 layer of 120 bytes and one placed at 8000,8000", "d.lyr",
       [] { return LayersOfBMPs(RLE4BMP(1024, 1024), {{0, 0}, {8000, 8000}}); }, TWant::Refused},
      {"objects: one box of 8000x8000 with a 4000-letter name", "a.iev",
       [] { return ObjectsFile([](TIEVObjectStore& s) { AddBox(s, 7999, 7999, Letters(4000, 7)); }); },
       TWant::Refused},
      {"objects: 10000 deflated boxes of 2000x2000", "b.iev",
       [] {
         return ObjectsFile([](TIEVObjectStore& s) {
           for (int i = 0; i < 10000; ++i) AddBox(s, 1999, 1999);
         });
       },
       TWant::Refused},
      // A flat image this size is more than a small file may make; what the
      // comment's bytes would buy at the codec's expansion is not.
      {"J2K: 16000x16000 flat code stream padded with a 20000-byte comment", "a.j2k",
       [] { return J2KWithComment(16000, 16000, 20000); }, TWant::Refused},
      {"EMF: 1000 rectangles over a 2000x2000 frame", "a.emf", [] { return EMFOfFullFrameRects(2000, 2000, 1000); },
       TWant::Refused, TMode::Load, kMetafileWork},
      {"ICO: a PNG entry of 5700x5700", "a.ico", [] { return ICOOnPNG(PNG(5700, 5700), 1); }, TWant::Refused},
      {"PNG: 14 zTXt chunks of 4 MB of text each, parameters only", "a.png",
       [] { return PNG(16, 16, 14, size_t(4) << 20); }, TWant::Read, TMode::ParamsOnly},
  };
  return rows;
}

bool LoadFile(const std::string& file, TMode mode) {
  TVizidAdIO io;
  if (mode == TMode::ParamsOnly) {
    io.ParamsFromFile(file);
    return !io.Aborting();
  }
  io.LoadFromFile(file);
  return !io.Aborting() && !io.IEBitmap()->IsEmpty();
}

TEST(HostileBombs, EveryRowEndsWithinTheLimits) {
  ASSERT_EQ(IEGetPixelLimit(), IEDefaultPixelLimit);
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const char* keep = std::getenv("LUMARIS_KEEP_BOMBS");  // a folder to keep the files in
  for (const TRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = row.make();
    ASSERT_LT(bytes.size(), size_t(64 * 1024));
    const std::string file = dir.File(row.file);
    WriteFileBytes(file, bytes);
    if (keep && *keep) WriteFileBytes(std::string(keep) + "/" + row.file, bytes);
    const TMode mode = row.mode;
    const hostile::TResult res = hostile::Run(
        [&](std::string& note) {
          const bool read = LoadFile(file, mode);
          if (!read) note = IELoadLastRefusal();
          return read;
        },
        {});
    EXPECT_TRUE(res.Ended()) << res.Describe();
    if (row.want == TWant::Refused) {
      EXPECT_EQ(res.outcome, hostile::TOutcome::Refused) << res.Describe();
    }
    if (row.want == TWant::Read) {
      EXPECT_EQ(res.outcome, hostile::TOutcome::Read) << res.Describe();
    }
    // A refusal says why: what the load's reason is, the program shows.
    if (res.outcome == hostile::TOutcome::Refused) {
      EXPECT_FALSE(res.note.empty()) << "refused without a reason";
    }
    // The same file opened as the program opens it, in its decoder: refused
    // where it must be, and never without a reason of its own.
    if (mode == TMode::Load) {
      TIEDecoderSource source;
      source.FileName = file;
      const hostilefiles::TDecoderEnd d = hostilefiles::LoadInDecoder(source);
      if (row.want == TWant::Refused) {
        EXPECT_FALSE(d.read) << "the program's decoder read it";
      }
      if (!d.read) {
        EXPECT_FALSE(d.message.empty());
        EXPECT_EQ(d.message.find(hostilefiles::kNoReasonWords), std::string::npos) << d.message;
        EXPECT_EQ(d.message.find(hostilefiles::kCrashWords), std::string::npos) << d.message;
      }
    }
    // The bytes reached a reader inside a load, whose budget saw what it cost.
    EXPECT_GE(res.budget.LoadsOpened, 1u) << "no load ran a reader";
    EXPECT_LE(res.budget.PeakLoadBytes, kRowBytes);
    EXPECT_LE(res.budget.PeakLoadWork, row.work);
    if (row.readerStops) {
      EXPECT_EQ(res.budget.RefusedCharges, 0u) << "the budget, not the reader, ended the load";
    }
    if (!hostile::kSanitized) {
      EXPECT_LT(res.growthKB, hostile::kGrowthLimitKB);
    }
  }
}

// The texts of a file add up to a total, however many chunks bring them:
// only the first few megabytes of 56 MB of text are kept.
TEST(HostileBombs, PNGTextsHaveATotal) {
  TempDir dir;
  const std::string file = dir.File("texts.png");
  WriteFileBytes(file, PNG(16, 16, 14, size_t(4) << 20));
  TVizidAdIO io;
  io.ParamsFromFile(file);
  ASSERT_FALSE(io.Aborting());
  size_t total = 0;
  for (const std::string& v : io.Params().PNG_TextValues) total += v.size();
  EXPECT_GE(total, size_t(4) << 20);
  EXPECT_LE(total, size_t(8) << 20);
}

}  // namespace hostile_bombs
