// One table over every reader and container of outside bytes: a header that
// claims a huge image (30000 x 30000, or the format's largest) over a few bytes
// of data. Each row loads in a child process under an address-space limit and
// a watchdog (tests/common/hostile_child.h) and must end, refused or read
// where the data is really there, without asking for an image-sized block;
// a file type's bytes then go through the program's decoder as well. A
// refusal always says why.
//
// Every format the registry reads needs a row: a reader added to the file-type
// list fails RegistryFormatsAllHaveRows until it has one here.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedib.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "io/iedecoderload.h"
#include "io/iefileformats.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "tests/common/fakesane.h"
#include "tests/common/bytebuild.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/loadbudget.h"
#include "tests/common/hostile_child.h"
#include "tests/common/hostile_files.h"
#include "tests/common/testutil.h"

namespace {

using Bytes = std::string;

constexpr uint32_t kBig = 30000;

// ---- Little helpers to write headers ----

using testbytes::Put16;
using testbytes::Put16BE;
using testbytes::Put32;
using testbytes::Put32BE;

// A little-endian TIFF of one IFD: entries (tag, type, count, value) with
// values that fit in the entry, then `data` (whose offset is `dataAt` in the
// entries that name it: pass kDataOffset).
constexpr uint32_t kDataOffset = 0xFFFFFFFF;
struct TEntry {
  uint16_t tag, type;
  uint32_t count, value;
};
Bytes TiffFile(std::vector<TEntry> entries, const Bytes& data) {
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.tag < b.tag; });
  const uint32_t dataAt = 8 + 2 + 12 * uint32_t(entries.size()) + 4;
  Bytes b = "II*";
  b += '\0';
  Put32(b, 8);
  Put16(b, uint32_t(entries.size()));
  for (const TEntry& e : entries) {
    testbytes::PutTIFFEntry(b, e.tag, e.type, e.count, e.value == kDataOffset ? dataAt : e.value);
  }
  Put32(b, 0);
  return b + data;
}

Bytes GIF(uint32_t screenW, uint32_t screenH, int frames, uint32_t frameW, uint32_t frameH) {
  Bytes b = "GIF89a";
  Put16(b, screenW);
  Put16(b, screenH);
  b += "\x80";
  b += '\0';
  b += '\0';
  b += Bytes("\0\0\0\xff\xff\xff", 6);
  for (int i = 0; i < frames; ++i) {
    b += Bytes("\x21\xf9\x04\x08\x01\x00\x00\x00", 8);  // disposal 2
    b += "\x2c";
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, frameW);
    Put16(b, frameH);
    b += '\0';
    b += Bytes("\x02\x02\x44\x01\x00", 5);  // one pixel, then the end code
  }
  return b + "\x3b";
}

// A BITMAPINFOHEADER with a 256-entry table, then `body`.
Bytes DIB(int32_t w, int32_t h, uint16_t bits, uint32_t compression, const Bytes& body) {
  Bytes b;
  Put32(b, 40);
  Put32(b, uint32_t(w));
  Put32(b, uint32_t(h));
  Put16(b, 1);
  Put16(b, bits);
  Put32(b, compression);
  Put32(b, uint32_t(body.size()));
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, bits <= 8 ? 1u << bits : 0);
  Put32(b, 0);
  if (bits <= 8) b += Bytes(4u << bits, '\0');
  return b + body;
}

Bytes BMP(int32_t w, int32_t h, uint16_t bits, uint32_t compression, const Bytes& body) {
  const Bytes dib = DIB(w, h, bits, compression, body);
  Bytes b = "BM";
  Put32(b, uint32_t(14 + dib.size()));
  Put32(b, 0);
  Put32(b, uint32_t(14 + dib.size() - body.size()));
  return b + dib;
}

Bytes RLEDeltas(uint32_t h) {
  Bytes body;
  for (uint32_t y = 0; y < h; y += 255) body += Bytes("\x00\x02\x00\xff", 4);
  return body + Bytes("\x00\x01", 2);
}

Bytes ICO(uint16_t type) {
  Bytes b;
  Put16(b, 0);
  Put16(b, type);
  Put16(b, 1);
  const Bytes dib = DIB(int32_t(kBig), int32_t(2 * kBig), 32, 0, Bytes(16, '\0'));
  b += Bytes(4, '\0');  // 256 x 256, no colours, reserved
  Put16(b, 1);
  Put16(b, 32);
  Put32(b, uint32_t(dib.size()));
  Put32(b, 22);
  return b + dib;
}

Bytes PNGChunk(const char* type, const Bytes& data) {
  Bytes b;
  Put32BE(b, uint32_t(data.size()));
  Bytes body = Bytes(type, 4) + data;
  b += body;
  Put32BE(b, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return b;
}

Bytes PNG() {
  Bytes ihdr;
  Put32BE(ihdr, kBig);
  Put32BE(ihdr, kBig);
  ihdr += Bytes("\x08\x00\x00\x00\x00", 5);
  Bytes raw(64, '\0');
  uLongf n = compressBound(uLong(raw.size()));
  Bytes z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  z.resize(n);
  return Bytes("\x89PNG\r\n\x1a\n", 8) + PNGChunk("IHDR", ihdr) + PNGChunk("IDAT", z) + PNGChunk("IEND", "");
}

Bytes JPEG() { return testbytes::JPEGGray(0xC0, kBig, kBig, 8); }

Bytes PCXHeader() {
  Bytes b("\x0a\x05\x01\x08", 4);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, kBig - 1);
  Put16(b, kBig - 1);
  Put16(b, 72);
  Put16(b, 72);
  b += Bytes(48, '\0');
  b += '\0';
  b += '\x01';
  Put16(b, kBig);
  Put16(b, 1);
  b += Bytes(58, '\0');
  return b + Bytes("\xc1\x00\xc1\x00", 4);
}

Bytes DCX() {
  Bytes b;
  Put32(b, 0x3ADE68B1);
  Put32(b, 12);
  Put32(b, 0);
  return b + PCXHeader();
}

Bytes TGA() {
  Bytes b("\x00\x00\x0a", 3);
  b += Bytes(5, '\0');
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, kBig);
  Put16(b, kBig);
  b += "\x18";
  b += '\0';
  return b + Bytes("\xff\x00\x00\x00", 4);
}

Bytes WBMP() {
  // Multi-byte integers: 30000 = 0x81 0xEA 0x30.
  return Bytes("\x00\x00\x81\xea\x30\x81\xea\x30\xff\xff", 10);
}

Bytes PSD(uint16_t compression) {
  Bytes b = "8BPS";
  Put16BE(b, 1);
  b += Bytes(6, '\0');
  Put16BE(b, 3);
  Put32BE(b, kBig);
  Put32BE(b, kBig);
  Put16BE(b, 8);
  Put16BE(b, 3);
  Put32BE(b, 0);  // colour mode data
  Put32BE(b, 0);  // image resources
  Put32BE(b, 0);  // layers and masks
  Put16BE(b, compression);
  return b + Bytes(32, '\0');
}

// A JPEG 2000 code stream that is complete and a flat image of any size.
Bytes J2K(uint32_t w, uint32_t h) { return testbytes::J2KFlat(w, h); }

Bytes Box(const char* type, const Bytes& data) {
  Bytes b;
  Put32BE(b, uint32_t(8 + data.size()));
  return b + Bytes(type, 4) + data;
}

Bytes JP2() {
  Bytes ihdr;
  Put32BE(ihdr, kBig);
  Put32BE(ihdr, kBig);
  Put16BE(ihdr, 1);
  ihdr += Bytes("\x07\x07\x00\x00", 4);
  const Bytes colr("\x01\x00\x00\x00\x00\x00\x11", 7);
  return Box("jP  ", "\r\n\x87\n") + Box("ftyp", Bytes("jp2 \0\0\0\0jp2 ", 12)) +
         Box("jp2h", Box("ihdr", ihdr) + Box("colr", colr)) + Box("jp2c", J2K(kBig, kBig));
}

// A DICOM file (explicit VR little endian meta and data set) of one 8-bit
// gray frame; `pixels` is the pixel data element's value and length.
Bytes DICOM(const char* syntax, const Bytes& pixelElement) {
  return testbytes::DICOMGray8(syntax, kBig, kBig, pixelElement);
}

Bytes DICOMNative() {
  Bytes p;
  Put32(p, 64);
  return DICOM("1.2.840.10008.1.2.1", p + Bytes(64, '\0'));
}

// RLE: one segment of a few runs, encapsulated (empty offset table, one
// fragment, sequence end).
Bytes DICOMRLE() {
  Bytes frag;
  Put32(frag, 1);
  Put32(frag, 64);
  frag += Bytes(56, '\0');
  for (int i = 0; i < 8; ++i) frag += Bytes("\x81\x00", 2);  // runs of 128 zeros
  return DICOM("1.2.840.10008.1.2.5", testbytes::DICOMEncapsulated(frag));
}

// A placeable metafile whose frame is 32767 units at one unit an inch.
Bytes WMF() {
  Bytes b;
  Put32(b, 0x9AC6CDD7);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, 32767);
  Put16(b, 32767);
  Put16(b, 1);
  Put32(b, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum ^= uint16_t(uint8_t(b[i]) | (uint8_t(b[i + 1]) << 8));
  Put16(b, sum);
  Put16(b, 1);
  Put16(b, 9);
  Put16(b, 0x300);
  Put32(b, 9 + 3);
  Put16(b, 0);
  Put32(b, 3);
  Put16(b, 0);
  Put32(b, 3);  // EOF record
  Put16(b, 0);
  return b;
}

// An enhanced metafile whose bounds and frame are 30000 pixels wide and high.
Bytes EMF() {
  Bytes b;
  Put32(b, 1);
  Put32(b, 108);
  for (uint32_t v : {0u, 0u, kBig, kBig}) Put32(b, v);            // bounds
  for (uint32_t v : {0u, 0u, 800000u, 800000u}) Put32(b, v);      // frame, 0.01 mm
  Put32(b, 0x464D4520);
  Put32(b, 0x10000);
  Put32(b, 108 + 20);
  Put32(b, 2);
  Put16(b, 0);
  Put16(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  for (uint32_t v : {1024u, 768u, 320u, 240u}) Put32(b, v);  // device pixels, mm
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 320000);
  Put32(b, 240000);
  Put32(b, 14);  // EOF
  Put32(b, 20);
  Put32(b, 0);
  Put32(b, 16);
  Put32(b, 20);
  return b;
}

// A 284-byte DNG whose one strip of lossless JPEG is an empty JPEG.
Bytes DNG() {
  // Fourteen entries: the data start at 8 + 2 + 14 * 12 + 4 = 182.
  const Bytes data = Bytes("Canon\0", 6) + Bytes("\xff\xd8\xff\xd9", 4);
  Bytes b = TiffFile({{254, 4, 1, 0},
                      {256, 4, 1, kBig},
                      {257, 4, 1, kBig},
                      {258, 3, 1, 16},
                      {259, 3, 1, 7},
                      {262, 3, 1, 32803},
                      {271, 2, 6, 182},
                      {273, 4, 1, 188},
                      {277, 3, 1, 1},
                      {278, 4, 1, kBig},
                      {279, 4, 1, 4},
                      {33421, 3, 2, 2 | (2 << 16)},
                      {33422, 1, 4, 0x02010100},
                      {50706, 1, 4, 0x00000401}},
                     data);
  b.resize(std::max<size_t>(b.size(), 284), '\0');
  return b;
}

Bytes TIFFStrip() {
  return TiffFile({{256, 4, 1, kBig},
                   {257, 4, 1, kBig},
                   {258, 3, 1, 8},
                   {259, 3, 1, 1},
                   {262, 3, 1, 1},
                   {273, 4, 1, kDataOffset},
                   {277, 3, 1, 1},
                   {278, 4, 1, kBig},
                   {279, 4, 1, 10}},
                  Bytes(10, '\0'));
}

// A real 16 x 16 HD Photo file (JxrEncApp) whose sizes, in the container and
// in the code stream, say 30000.
Bytes HDP() {
  static const char kFile[] =
#include "tests/io/hostile_hdp.inc"
      ;
  Bytes b(kFile, sizeof kFile - 1);
  const size_t cs = b.find(Bytes("WMPHOTO\0", 8));
  if (cs == Bytes::npos) return b;
  b[cs + 12] = char((kBig - 1) >> 8);
  b[cs + 13] = char((kBig - 1) & 0xFF);
  b[cs + 14] = char((kBig - 1) >> 8);
  b[cs + 15] = char((kBig - 1) & 0xFF);
  for (uint16_t tag : {0xBC80, 0xBC81}) {
    Bytes key;
    Put16(key, tag);
    Put16(key, 4);
    Put32(key, 1);
    const size_t at = b.find(key);
    if (at == Bytes::npos) continue;
    Bytes v;
    Put32(v, kBig);
    b.replace(at + 8, 4, v);
  }
  return b;
}

// A scanner that announces a 30000 x 30000 page of 8-bit gray and sends the
// rows in `b`, acquired by a transfer mechanism (0 buffered, 1 native, 2
// file): read when the image is the rows sent.
bool ScanAnnouncedPage(const Bytes& b, int mechanism) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  fake->Scan = std::make_shared<TFakeSane::Page>();
  TSaneParameters& p = fake->Scan->Params;
  p.Format = sfGray;
  p.Depth = 8;
  p.PixelsPerLine = p.BytesPerLine = p.Lines = int32_t(kBig);
  fake->Scan->Data.assign(b.begin(), b.end());
  fake->Scan->ReadSize = 1 << 16;
  TVizidAdIO io;
  TIETWainParams& t = io.TWainParams();
  t.VisibleDialog = false;
  t.BufferedTransfer = mechanism == 0;
  t.SetFileTransfer(mechanism == 2);
  return io.Acquire(0) && io.IEBitmap()->Width() == int32_t(kBig) &&
         int64_t(io.IEBitmap()->Height()) * kBig == int64_t(b.size());
}

Bytes TwoScannedRows() {
  Bytes b(2 * kBig, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = char(i * 7);
  return b;
}

// ---- The table ----

struct TRow {
  const char* name;
  TIEFileFormatId type;  // ioUnknown for rows outside the file-type list
  std::function<Bytes()> make;
  bool mayRead;  // the data really holds what is read (a clamped screen...)
  // How the bytes are loaded: through the I/O component by type when unset.
  std::function<bool(const Bytes&)> load = {};
  bool mustRead = false;  // the data is all there: refusing it is a fault too
};

bool LoadByType(const Bytes& b, TIEFileFormatId type) {
  TVizidAdIO io;
  TIEMemStream s(b.data(), int64_t(b.size()));
  io.LoadFromStreamFormat(s, type);
  return !io.Aborting() && !io.IEBitmap()->IsEmpty();
}

// A file the rows may write (made in the parent, before any child).
const std::string& RowFile() {
  static TempDir dir;
  static const std::string file = dir.File("row.bin");
  return file;
}

bool LoadFileByType(const Bytes& b, TIEFileFormatId type) {
  WriteFileBytes(RowFile(), b);
  TVizidAdIO io;
  io.LoadFromFileFormat(RowFile(), type);
  return !io.Aborting() && !io.IEBitmap()->IsEmpty();
}

bool ImportMetafile(const Bytes& b) {
  TVizidAdIO io;
  TIEMemStream s(b.data(), int64_t(b.size()));
  io.ImportMetafileStream(s, -1, -1, true);
  return !io.Aborting() && !io.IEBitmap()->IsEmpty();
}

// What one row's load may charge its budget: bytes of memory (a block freed
// and asked again counts again) and work (pixels allocated or decoded,
// records played). These hold in every build, sanitizers included.
constexpr uint64_t kRowBytes = uint64_t{64} << 20;
constexpr uint64_t kRowWork = uint64_t{16} << 20;

const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = {
      {"TIFF: one 10-byte strip", ioTIFF, TIFFStrip, false},
      {"GIF: two 1x1 frames on a 20000x20000 screen", ioGIF, [] { return GIF(20000, 20000, 2, 1, 1); }, true},
      {"GIF: 1000 1x1 frames on an 8000x8000 screen", ioGIF, [] { return GIF(8000, 8000, 1000, 1, 1); }, true},
      {"GIF: 1000 8000x8000 frames of 2 bytes", ioGIF, [] { return GIF(8000, 8000, 1000, 8000, 8000); }, false},
      {"GIF: a 65535x65535 frame", ioGIF, [] { return GIF(65535, 65535, 1, 65535, 65535); }, false},
      {"JPEG: baseline header", ioJPEG, JPEG, false},
      {"PCX: 8-bit header", ioPCX, PCXHeader, false},
      {"BMP: RLE8 that ends at once", ioBMP, [] { return BMP(kBig, kBig, 8, 1, Bytes("\x00\x01", 2)); }, false},
      {"BMP: RLE8 of deltas", ioBMP, [] { return BMP(kBig, kBig, 8, 1, RLEDeltas(kBig)); }, false},
      {"BMP: RLE4 that ends at once", ioBMP, [] { return BMP(kBig, kBig, 4, 2, Bytes("\x00\x01", 2)); }, false},
      {"BMP: 24-bit rows", ioBMP, [] { return BMP(kBig, kBig, 24, 0, Bytes(64, '\0')); }, false},
      {"raw bitmap: a few bytes", ioBMPRAW, [] { return Bytes(64, '\x7f'); }, true},
      {"ICO: a 32-bit DIB", ioICO, [] { return ICO(1); }, false},
      {"CUR: a 32-bit DIB", ioCUR, [] { return ICO(2); }, false},
      {"PNG: gray IHDR over 64 bytes", ioPNG, PNG, false},
      {"DICOM: native frame", ioDICOM, DICOMNative, false},
      {"DICOM: RLE segment of a few runs", ioDICOM, DICOMRLE, false},
      // Loading a stream of a metafile type does nothing by the component's
      // rule: metafiles come in through the import.
      {"WMF: placeable frame of 32767 inches", ioWMF, WMF, true, ImportMetafile},
      {"EMF: 30000-pixel bounds", ioEMF, EMF, true, ImportMetafile},
      {"TGA: RLE true colour", ioTGA, TGA, false},
      {"PNM: P6 header", ioPXM, [] { return Bytes("P6\n30000 30000\n255\n\xff\xff\xff", 22); }, false},
      {"PNM: P4 header", ioPXM, [] { return Bytes("P4\n30000 30000\n\xff\xff", 17); }, false},
      {"WBMP: header", ioWBMP, WBMP, false},
      {"JP2: one complete tiny tile", ioJP2, JP2, false},
      {"J2K: one complete tiny tile", ioJ2K, [] { return J2K(kBig, kBig); }, false},
      {"DCX: a PCX page header", ioDCX, DCX, false},
      {"camera raw: 284-byte DNG", ioRAW, DNG, false},
      {"PSD: raw channels", ioPSD, [] { return PSD(0); }, false},
      {"PSD: PackBits channels", ioPSD, [] { return PSD(1); }, false},
      // The layers and objects streams have rows of their own with their
      // containers' sizes; these are their file types' short reads.
      // Without a view, only a file of these types reaches its reader.
      {"objects file: a few bytes", ioIEV, [] { return Bytes(16, '\xff'); }, false,
       [](const Bytes& b) { return LoadFileByType(b, ioIEV); }},
      {"layers file: a few bytes", ioLYR, [] { return Bytes(16, '\xff'); }, false,
       [](const Bytes& b) { return LoadFileByType(b, ioLYR); }},
      {"layers and objects file: a few bytes", ioALL, [] { return Bytes(16, '\xff'); }, false,
       [](const Bytes& b) { return LoadFileByType(b, ioALL); }},
      {"HD Photo: sizes of 30000", ioHDP, HDP, false},
      // Outside the file-type list: the clipboard's packed DIBs.
      {"clipboard DIB: RLE8 that ends at once", ioUnknown,
       [] { return DIB(int32_t(kBig), int32_t(kBig), 8, 1, Bytes("\x00\x01", 2)); }, false,
       [](const Bytes& b) {
         TIEBitmap bmp;
         return DIBToIEBitmap(b.data(), int64_t(b.size()), &bmp) != 0;
       }},
      {"clipboard DIB: 24-bit rows", ioUnknown, [] { return DIB(int32_t(kBig), int32_t(kBig), 24, 0, Bytes(64, '\0')); },
       false,
       [](const Bytes& b) {
         TIEBitmap bmp;
         return DIBToIEBitmap(b.data(), int64_t(b.size()), &bmp) != 0;
       }},
      // A scanner's page of which two rows arrive, by each transfer.
      {"scanner: 30000x30000 page, two rows, buffered", ioUnknown, TwoScannedRows, true,
       [](const Bytes& b) { return ScanAnnouncedPage(b, 0); }, true},
      {"scanner: 30000x30000 page, two rows, native", ioUnknown, TwoScannedRows, true,
       [](const Bytes& b) { return ScanAnnouncedPage(b, 1); }, true},
      {"scanner: 30000x30000 page, two rows, file", ioUnknown, TwoScannedRows, true,
       [](const Bytes& b) { return ScanAnnouncedPage(b, 2); }, true},
  };
  return rows;
}

TEST(HostileSizes, EveryRowEndsWithinTheLimits) {
  ASSERT_EQ(IEGetPixelLimit(), IEDefaultPixelLimit);  // the real limit: these bombs are under it
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  RowFile();
  for (const TRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    if (row.type != ioUnknown) {
      TIEFileFormatInfo* info = FindFileFormatInfo(row.type);
      if (!info) continue;  // a format this build lacks (HD Photo without its codec)
    }
    const Bytes bytes = row.make();
    ASSERT_LT(bytes.size(), size_t(64 * 1024));
    const TRow* r = &row;
    const hostile::TResult res = hostile::Run(
        [&](std::string& note) {
          const bool read = r->load ? r->load(bytes) : LoadByType(bytes, r->type);
          if (!read) note = IELoadLastRefusal();
          return read;
        },
        {});
    EXPECT_TRUE(res.Ended()) << res.Describe();
    if (!row.mayRead) {
      EXPECT_EQ(res.outcome, hostile::TOutcome::Refused) << res.Describe();
    }
    if (row.mustRead) {
      EXPECT_EQ(res.outcome, hostile::TOutcome::Read) << res.Describe();
    }
    // A refusal says why: what the load's reason is, the program shows.
    if (res.outcome == hostile::TOutcome::Refused) {
      EXPECT_FALSE(res.note.empty()) << "refused without a reason";
    }
    // The bytes of a file type as the program reads them, in its decoder:
    // refused where they must be, and never without a reason of its own.
    if (!row.load) {
      TIEDecoderSource source;
      source.Bytes = bytes.data();
      source.Size = static_cast<int64_t>(bytes.size());
      source.FileType = row.type;
      const hostilefiles::TDecoderEnd d = hostilefiles::LoadInDecoder(source);
      if (!row.mayRead) {
        EXPECT_FALSE(d.read) << "the program's decoder read it";
      }
      if (!d.read) {
        EXPECT_FALSE(d.message.empty());
        EXPECT_EQ(d.message.find(hostilefiles::kNoReasonWords), std::string::npos) << d.message;
        EXPECT_EQ(d.message.find(hostilefiles::kCrashWords), std::string::npos) << d.message;
      }
    }
    // The bytes reached their reader inside a load, whose budget saw what it
    // cost: within a small load's memory and work in every build.
    EXPECT_GE(res.budget.LoadsOpened, 1u) << "no load ran a reader";
    EXPECT_LE(res.budget.PeakLoadBytes, kRowBytes);
    EXPECT_LE(res.budget.PeakLoadWork, kRowWork);
    if (!hostile::kSanitized) {
      EXPECT_LT(res.growthKB, hostile::kGrowthLimitKB);
    }
  }
}

TEST(HostileSizes, RegistryFormatsAllHaveRows) {
  std::set<TIEFileFormatId> covered;
  for (const TRow& row : Rows()) covered.insert(row.type);
  for (int i = 0; i < IEFileFormatCount(); ++i) {
    TIEFileFormatInfo* info = IEFileFormatGet(i);
    if (!info || !info->InternalFormat || !info->ReadFunction.load()) continue;
    EXPECT_TRUE(covered.count(info->FileType)) << info->FullName << " (" << int(info->FileType)
                                               << ") reads outside bytes and has no row";
  }
}

// An animation's canvas is the logical screen, never reshaped: a screen the
// frames' data cannot fill even once is refused with the reason.
TEST(HostileSizes, GIFScreenIsKeptOrRefusedNeverShrunk) {
  struct Case {
    uint32_t screenW, screenH;
    int frames;
    bool read;
  } const cases[] = {{20000, 20000, 2, false}, {8000, 8000, 1000, false}, {300, 200, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.screenW) + " x " + std::to_string(c.frames));
    const Bytes b = GIF(c.screenW, c.screenH, c.frames, 1, 1);
    TVizidAdIO io;
    TIEMemStream s(b.data(), int64_t(b.size()));
    io.LoadFromStreamGIF(s);
    if (!c.read) {
      EXPECT_TRUE(io.Aborting());
      const std::string size = std::to_string(c.screenW) + "x" + std::to_string(c.screenH);
      EXPECT_NE(IELoadLastRefusal().find(size), std::string::npos) << IELoadLastRefusal();
      continue;
    }
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), int32_t(c.screenW));
    EXPECT_EQ(io.IEBitmap()->Height(), int32_t(c.screenH));
  }
}

// The child really catches a reader that asks for an image-sized block, and
// one whose allocation fails: the table would pass a bomb otherwise.
TEST(HostileSizes, TheChildCatchesWhatARowMustNotDo) {
  EXPECT_EQ(hostile::Run([] {
              TIEBitmap b;
              b.Allocate(8000, 8000, ie24RGB);
              return true;
            }).outcome,
            hostile::TOutcome::BigBlock);
  if (!hostile::kSanitized) {
    EXPECT_EQ(hostile::Run([] {
                std::vector<uint8_t> v(size_t(1) << 30);
                return v[5] == 0;
              }).outcome,
              hostile::TOutcome::AllocationFailed);
  }
  EXPECT_EQ(hostile::Run([] { return false; }).outcome, hostile::TOutcome::Refused);
}

}  // namespace
