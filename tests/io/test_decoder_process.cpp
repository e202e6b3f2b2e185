// Loads in a decoder process: small files whose cost sits where no
// in-process charge reaches (a codec's own structures, the rasterizer, a
// C library's allocation) end refused or read through imgtool and through
// the program's blocking load, with the calling process unaffected; a
// decoder killed mid-load is a refused file and the next load goes on; and
// what comes back is what an in-process load gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iedecoderload.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/stream.h"
#include "tests/common/bytebuild.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"

namespace decoder_process_test {

using Bytes = std::string;
using testbytes::Deflated;
using testbytes::PNGChunk;
using testbytes::Put16;
using testbytes::Put16BE;
using testbytes::Put32;
using testbytes::Put32BE;

// ---- the files ----

// A JPEG 2000 code stream of w x h whose coding style asks for the smallest
// precincts there are (1 x 1 at the lowest resolution, 2 x 2 above): the
// decoder's precinct structures grow with the image, whatever the bytes.
Bytes J2KTinyPrecincts(uint32_t w, uint32_t h) {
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

// An arithmetic-coded progressive gray JPEG (SOF10) of w x h made of
// `scans` DC scans of `coded` zero bytes each: every scan walks every block
// of the frame, and the coded bytes make the file as large as its image may
// be for the load's budget.
Bytes JPEGArithmeticScans(uint32_t w, uint32_t h, int scans, size_t coded) {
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

// An enhanced metafile of a w x h frame (pixels at 96 dots an inch) holding
// one polygon of `points` points that zig-zags from top to bottom: every
// edge crosses every row.
Bytes EMFZigZagPolygon(uint32_t w, uint32_t h, uint32_t points) {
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

// An objects file of one closed, filled polyline of `points` points that
// zig-zags over w x h: every edge crosses every row of the extent.
Bytes ObjectsZigZag(int32_t w, int32_t h, int32_t points) {
  TIEVObjectStore s;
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
  TMemoryStream ms;
  IEVWriteObjectsStream(s, ms);
  return Bytes(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size()));
}

// An interlaced (Adam7) 1-bit palette PNG of w x h with a transparency
// entry, all zero: its reader expands it to colour with alpha at once.
Bytes PNGInterlacedPaletteWithTransparency(uint32_t w, uint32_t h) {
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
Bytes PNGBilevel(uint32_t w, uint32_t h) {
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
};

const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = {
      {"J2K: the smallest precincts over 1000x1000 in 108 bytes", "a.j2k", [] { return J2KTinyPrecincts(1000, 1000); }},
      {"JPEG: 498 arithmetic progressive scans of 5000x5000 in 65 KB", "a.jpg",
       [] { return JPEGArithmeticScans(5000, 5000, 498, 120); }},
      {"EMF: one polygon of 2000 points zig-zagging over 4000x4000", "a.emf",
       [] { return EMFZigZagPolygon(4000, 4000, 2000); }},
      {"objects: one filled polyline of 2000 points zig-zagging over 4000x4000", "a.iev",
       [] { return ObjectsZigZag(4000, 4000, 2000); }},
      {"PNG: interlaced 1-bit palette with transparency, 20000x20000", "a.png",
       [] { return PNGInterlacedPaletteWithTransparency(20000, 20000); }},
      {"PNG: 1-bit 5600x5600 (a pasted bilevel image)", "b.png", [] { return PNGBilevel(5600, 5600); }},
  };
  return rows;
}

// ---- measuring ----

int64_t ResidentBytes() {
  const std::string s = ReadFileBytes("/proc/self/statm");
  long long size = 0, resident = 0;
  if (std::sscanf(s.c_str(), "%lld %lld", &size, &resident) != 2) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string ToolPath() { return std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool"; }

// imgtool run on the file: its exit status (-1: it did not end by itself)
// and its own peak resident memory in KB (its decoders' are theirs).
struct TToolRun {
  int status = -1;
  long peakKB = 0;
};
TToolRun RunImgtool(const std::string& file) {
  TToolRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // A tool that never ends is ended: the test does not hang on it.
    alarm(120);
    const std::string tool = ToolPath();
    execl(tool.c_str(), tool.c_str(), "info", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (pid > 0 && wait4(pid, &status, 0, &use) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKB = use.ru_maxrss;
  }
  return run;
}

constexpr int64_t kResidentSlack = int64_t{64} << 20;  // the program's memory back within this
constexpr long kToolPeakKB = 512 * 1024;                // imgtool's own process at most

// ---- the table ----

TEST(DecoderProcess, SmallHostileFilesEndRefusedOrReadWithTheCallerUnaffected) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const TRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = row.make();
    ASSERT_LT(bytes.size(), size_t(64 * 1024));
    const std::string file = dir.File(row.file);
    WriteFileBytes(file, bytes);
    if (const char* keep = std::getenv("LUMARIS_KEEP_BOMBS"); keep && *keep)  // a folder to keep the files in
      WriteFileBytes(std::string(keep) + "/" + row.file, bytes);

    // imgtool: refused (1) or read (0), and its own process stays small.
    const TToolRun run = RunImgtool(file);
    EXPECT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status;
    EXPECT_LT(run.peakKB, kToolPeakKB);

    // The program's load, by name and as bytes (a pasted item): refused with
    // a message or read, and this process's memory back where it was.
    for (const bool asBytes : {false, true}) {
      SCOPED_TRACE(asBytes ? "bytes" : "file");
      const int64_t before = ResidentBytes();
      {
        TIEDecoderSource source;
        source.FileName = file;
        if (asBytes) {
          source.Bytes = bytes.data();
          source.Size = static_cast<int64_t>(bytes.size());
        }
        TIEBitmap image;
        TIOParamsVals params;
        std::string message;
        const bool read = IELoadInDecoder(source, {}, 0, image, params, message);
        if (read) {
          EXPECT_FALSE(image.IsEmpty());
        } else {
          EXPECT_FALSE(message.empty());
          EXPECT_TRUE(image.IsEmpty());
        }
      }
      EXPECT_LT(ResidentBytes(), before + kResidentSlack);
    }
  }
}

// A decoder killed while it works is a refused file with a message; the
// caller's image stays as it was, and the next load reads.
TEST(DecoderProcess, ADecoderKilledMidLoadIsARefusedFileAndTheNextLoadReads) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string slow = dir.File("slow.jpg");
  WriteFileBytes(slow, JPEGArithmeticScans(5000, 5000, 498, 120));
  const std::string good = dir.File("good.png");
  WriteFileBytes(good, PNGBilevel(64, 48));

  const TIEDecoderCounters before = IEDecoderCounters();
  IESetDecoderRequestHook([](pid_t pid) { kill(pid, SIGKILL); });
  TIEBitmap image;
  ASSERT_TRUE(image.Allocate(7, 5, ie24RGB));
  TIOParamsVals params;
  std::string message;
  TIEDecoderSource source;
  source.FileName = slow;
  const bool read = IELoadInDecoder(source, {}, 0, image, params, message);
  IESetDecoderRequestHook(nullptr);
  EXPECT_FALSE(read);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(image.Width(), 7);
  EXPECT_EQ(image.Height(), 5);
  EXPECT_GT(IEDecoderCounters().Killed, before.Killed);

  source.FileName = good;
  ASSERT_TRUE(IELoadInDecoder(source, {}, 0, image, params, message)) << message;
  EXPECT_EQ(image.Width(), 64);
  EXPECT_EQ(image.Height(), 48);
  EXPECT_EQ(params.Width, 64);
  EXPECT_EQ(params.FileType, ioPNG);
}

// What comes back from a decoder is what the in-process load gives: the
// pixels, palette and alpha, and the record's fields, for the sample images
// of every kind the set has (a palette image, one with alpha, 16-bit, gray,
// a multi-page file's second page).
TEST(DecoderProcess, TheImageAndRecordEqualTheInProcessLoad) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  struct TCase {
    const char* file;
    int32_t index;
  };
  const TCase cases[] = {{"pillow/hopper.png", 0},         {"pillow/rgba.psd", 0},  {"pillow/hopper.gif", 0},
                         {"pillow/16bit.cropped.tif", 0}, {"pillow/hopper.jpg", 0}, {"pillow/multipage.tiff", 1},
                         {"pillow/hopper.bmp", 0},        {"pillow/pil123rgba.png", 0}};
  const std::string images = TestImagesDir();
  if (images.empty()) GTEST_SKIP() << "the test images are missing";
  for (const TCase& c : cases) {
    const std::string path = images + "/" + c.file;
    SCOPED_TRACE(path);
    TVizidAdIO io;
    io.Params().SetImageIndex(c.index);
    io.LoadFromFileAuto(path);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& want = *io.IEBitmap();

    TIEDecoderSource source;
    source.FileName = path;
    TIEBitmap got;
    TIOParamsVals params;
    std::string message;
    ASSERT_TRUE(IELoadInDecoder(source, {}, c.index, got, params, message)) << message;
    ASSERT_EQ(got.Width(), want.Width());
    ASSERT_EQ(got.Height(), want.Height());
    ASSERT_EQ(got.PixelFormat(), want.PixelFormat());
    const size_t row = size_t((int64_t{want.Width()} * want.BitCount() + 7) / 8);
    for (int32_t y = 0; y < want.Height(); ++y)
      ASSERT_EQ(std::memcmp(got.GetScanline(y), want.GetScanline(y), row), 0) << "row " << y;
    if (want.PixelFormat() == ie8p)
      for (int32_t i = 0; i < want.GetPaletteLen(); ++i) {
        EXPECT_EQ(got.GetPaletteColor(i).r, want.GetPaletteColor(i).r);
        EXPECT_EQ(got.GetPaletteColor(i).b, want.GetPaletteColor(i).b);
      }
    ASSERT_EQ(got.HasAlphaChannel(), want.HasAlphaChannel());
    if (want.HasAlphaChannel())
      for (int32_t y = 0; y < want.Height(); ++y)
        ASSERT_EQ(std::memcmp(got.GetAlphaChannel()->GetScanline(y), want.GetAlphaChannel()->GetScanline(y),
                              size_t(want.Width())),
                  0);
    const TIOParamsVals& p = io.Params();
    EXPECT_EQ(params.FileType, p.FileType);
    EXPECT_EQ(params.Width, p.Width);
    EXPECT_EQ(params.Height, p.Height);
    EXPECT_EQ(params.BitsPerSample, p.BitsPerSample);
    EXPECT_EQ(params.SamplesPerPixel, p.SamplesPerPixel);
    EXPECT_EQ(params.DpiX, p.DpiX);
    EXPECT_EQ(params.DpiY, p.DpiY);
    EXPECT_EQ(params.ImageCount, p.ImageCount);
    EXPECT_EQ(params.TIFF_Compression, p.TIFF_Compression);
    EXPECT_EQ(params.JPEG_Quality, p.JPEG_Quality);
    EXPECT_EQ(params.ColorMapCount, p.ColorMapCount);
  }
}

}  // namespace decoder_process_test
