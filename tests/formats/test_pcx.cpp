// PCX and DCX: netpbm's, ImageMagick's and Pillow's files read with the
// pixels Pillow (or ImageMagick) gives; the reader's edges and refusals; the
// writer at every depth read back by ImageMagick and Pillow; DCX pages read,
// inserted and saved.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/ieview.h"
#include "formats/pcxfilter.h"
#include "io/iedetect.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/shortstream.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_pcx {

namespace {

using Bytes = std::string;

// Reads low byte first. The uint8_t casts stop bytes of 0x80 and above from sign-extending: F0 FF
// gives 0xFFF0. Nothing checks the bounds, so at + 1 must lie inside b.
uint32_t Get16(const Bytes& b, size_t at) { return uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8); }
uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }
// Stores the low 16 bits only, low byte first: 999 (0x03E7) becomes E7 03. The string must already
// reach at + 1.
void Put16(Bytes& b, size_t at, uint32_t v) { b[at] = char(v), b[at + 1] = char(v >> 8); }

struct Read {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
};

// Reads the bytes as PCX (or as a DCX page) into a 2x2 ie8g bitmap.
std::unique_ptr<Read> ReadBytes(const Bytes& bytes, bool dcx = false, int index = 0) {
  auto r = std::make_unique<Read>();
  // This small gray image is a marker: a refused load must leave it alone, so the tests look for
  // width 2 and ie8g afterwards.
  r->bitmap.Allocate(2, 2, ie8g);
  r->params.SetImageIndex(index);
  TMemoryStream s;
  if (!bytes.empty()) s.Write(bytes.data(), int64_t(bytes.size()));
  // Writing leaves the position at the end, so without this the reader would start with no bytes
  // before it.
  s.SetPosition(0);
  // The flag is how a load reports failure, and ok is its inverse once the load returns. Each call
  // has its own flag, so one refusal cannot leak into the next read.
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  if (dcx)
    LoadDcxStream(s, &r->bitmap, r->params, false, progress);
  else
    ReadPCXStream(s, &r->bitmap, r->params, false, progress, int64_t(bytes.size()));
  r->ok = !aborting.load();
  return r;
}

// A 128-byte header.
Bytes Header(int bits, int planes, int w, int h, int bpl, bool rle, int dpiX = 72, int dpiY = 72) {
  // Bytes not set below stay zero, among them the minimum x and y at offsets 4 and 6. The maximum
  // coordinates are inclusive, so they are stored as size minus one: width 3 is written as 2.
  Bytes b(128, '\0');
  b[0] = 10, b[1] = 5, b[2] = rle ? 1 : 0, b[3] = char(bits);
  Put16(b, 8, uint32_t(w - 1));
  Put16(b, 10, uint32_t(h - 1));
  Put16(b, 12, uint32_t(dpiX));
  Put16(b, 14, uint32_t(dpiY));
  b[65] = char(planes);
  // Bytes per line counts one plane of one row, so an uncompressed row takes bpl * planes bytes.
  Put16(b, 66, uint32_t(bpl));
  Put16(b, 68, 1);
  return b;
}

// Pixels of the image the tool gives as RGB bytes ("" when it cannot read it).
Bytes ToolRGB(const std::string& cmd) {
  std::string out;
  // A failed tool gives an empty string, which Differences turns into -1 for an image with pixels.
  // A tool that cannot read a file therefore fails the comparison instead of passing it.
  if (RunTool(cmd + " 2>/dev/null", &out) != 0) return "";
  return out;
}
Bytes PillowRGB(const std::string& file, int page = 0) {
  // The file and page reach the script as arguments rather than as Python text, so shell quoting
  // is enough for odd paths. Converting to RGB expands palette and 1-bit images to three bytes per
  // pixel, the layout Differences expects.
  return ToolRGB("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                 "im.seek(int(sys.argv[2])); sys.stdout.buffer.write(im.convert('RGB').tobytes())\" " +
                 ShellQuote(file) + " " + std::to_string(page));
}
// The raw rgb output has no header, and depth 8 fixes one byte per sample, so the size is exactly
// width * height * 3.
Bytes MagickRGB(const std::string& file) { return ToolRGB("convert " + ShellQuote(file) + " -depth 8 rgb:-"); }

// Pixels that differ from the RGB bytes.
int Differences(TIEBitmap& b, const Bytes& rgb) {
  // -1 keeps a size mismatch apart from a count of wrong pixels: a 5x3 image needs 45 bytes. The
  // check also keeps the indexing below inside rgb.
  if (rgb.size() != size_t(b.Width()) * b.Height() * 3) return -1;
  int wrong = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelAsRGB(x, y);
      // Tool rows are packed without padding, so at width 5 pixel (4, 2) starts at (2 * 5 + 4) * 3
      // = 42.
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&rgb[(size_t(y) * b.Width() + x) * 3]);
      // Adds one for a pixel that differs, however many of its channels do.
      wrong += c.r != p[0] || c.g != p[1] || c.b != p[2];
    }
  return wrong;
}

bool HaveOracles() { return HaveTool("/usr/bin/python3") && HaveTool("convert") && HaveTool("ppmtopcx"); }

}  // namespace

TEST(PcxRead, ToolFilesAndSamples) {
  if (!HaveOracles()) LUMARIS_MISSING() << "Pillow, ImageMagick or netpbm is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string rose = dir.File("rose.ppm"), rose16 = dir.File("rose16.ppm"), bw = dir.File("bw.pbm");
  // The && chain makes a failure in any conversion show in the one exit code. The sources hold
  // full colour, at most 16 colours and two colours, so the 16-colour layouts below get an image
  // they can hold.
  ASSERT_EQ(RunTool("convert rose: " + ShellQuote(rose) + " && convert rose: -colors 16 " + ShellQuote(rose16) +
                    " && convert rose: -monochrome " + ShellQuote(bw)),
            0);
  struct File {
    std::string path;
    bool magick;  // ImageMagick is the oracle (Pillow cannot read it)
  };
  std::vector<File> files;
  const std::pair<const char*, std::string> netpbm[] = {
      {"", rose16}, {"-packed", rose16}, {"-planes=4", rose16}, {"-8bit", rose16}, {"-24bit", rose16},
      {"", rose}, {"", bw}};
  int k = 0;
  for (const auto& [option, src] : netpbm) {
    // Wrapping option in std::string compares its text; comparing the bare pointers would not. The
    // counter k runs on into the ImageMagick files, so each file has its own number.
    files.push_back({dir.File("n" + std::to_string(k++) + ".pcx"), std::string(option) == "-packed"});
    ASSERT_EQ(RunTool("ppmtopcx " + std::string(option) + " " + ShellQuote(src) + " > " + ShellQuote(files.back().path) +
                      " 2>/dev/null"),
              0);
  }
  for (const char* args : {"-monochrome -type bilevel", "-colors 200 -type palette", "-type truecolor"}) {
    files.push_back({dir.File("m" + std::to_string(k++) + ".pcx"), false});
    ASSERT_EQ(RunTool("convert rose: " + std::string(args) + " " + ShellQuote(files.back().path)), 0);
  }
  const std::string root = TestImagesDir();
  // Without the sample directory the generated files are still checked, and the test returns
  // before the DCX pages.
  if (!root.empty()) {
    files.push_back({root + "/pillow/odd_stride.pcx", false});
    files.push_back({root + "/pillow/pil184.pcx", false});
    files.push_back({root + "/pillow/p_4_planes.pcx", true});  // Pillow takes its planes one byte apart
  }
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    TVizidAdIO io;
    io.LoadFromFile(f.path);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioPCX);
    EXPECT_EQ(Differences(*io.IEBitmap(), f.magick ? MagickRGB(f.path) : PillowRGB(f.path)), 0);
  }
  if (root.empty()) return;
  // Every page of Pillow's DCX.
  const std::string dcx = root + "/pillow/hopper.dcx";
  TMemoryStream s;
  s.LoadFromFile(dcx);
  const int pages = GetDcxPageCount(s);
  // With no pages the loop below would check nothing and still pass.
  EXPECT_GE(pages, 1);
  for (int i = 0; i < pages; ++i) {
    TVizidAdIO io;
    // The page is chosen through the parameters, so the index has to be set before the load.
    io.Params().SetImageIndex(i);
    io.LoadFromFile(dcx);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioDCX);
    EXPECT_EQ(Differences(*io.IEBitmap(), PillowRGB(dcx, i)), 0) << "page " << i;
  }
  // An 8-bit file without room for its palette fails and keeps the image.
  TVizidAdIO io;
  // The 3x5 image is there to be kept: its width must still be 3 after the failed load.
  io.IEBitmap()->Allocate(3, 5, ie24RGB);
  io.LoadFromFile(root + "/pillow/01r_00.pcx");
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
}

TEST(PcxRead, Edges) {
  // A run across the end of a line: width 3, two rows of 4 bytes (bpl 4) from
  // one run of 8.
  {
    // C8 is 0xC0 + 8, a run of eight 1s that fills both 4-byte rows. Pixel (2, 1) is byte 1 * 4 +
    // 2 = 6 of that run. 0x0C marks the palette, whose 768 bytes are all 0x40, so index 1 gives
    // that gray.
    const Bytes b = Header(8, 1, 3, 2, 4, true) + Bytes("\xC8\x01", 2) + Bytes(1, '\x0C') + Bytes(768, '\x40');
    auto r = ReadBytes(b);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->bitmap.GetPixelAsRGB(2, 1), (TRGB{0x40, 0x40, 0x40}));
  }
  // Vertical DPI 0: the default on both axes.
  {
    // F0 is 11110000, so the first four pixels are white and the last four black. The second byte
    // only pads the line to 2 bytes, and the explicit length keeps that zero in the string. The
    // horizontal 300 is dropped along with the vertical 0.
    const Bytes b = Header(1, 1, 8, 1, 2, false, 300, 0) + Bytes("\xF0\0", 2);
    auto r = ReadBytes(b);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->params.DpiX, DefaultDPIX);
    EXPECT_EQ(r->params.DpiY, DefaultDPIY);
    EXPECT_EQ(r->bitmap.PixelFormat(), ie1g);
    EXPECT_EQ(r->bitmap.GetPixelAsRGB(0, 0), (TRGB{255, 255, 255}));
    EXPECT_EQ(r->bitmap.GetPixelAsRGB(7, 0), (TRGB{0, 0, 0}));
  }
  // Refusals keep the previous image.
  Bytes negative = Header(8, 3, 4, 4, 4, false);
  // As a signed 16-bit number 0xFFF0 is -16, which would make the width -15.
  Put16(negative, 8, 0xFFF0);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each case spoils one property. The early end has 40 bytes where 4 bytes * 3 planes * 4 rows
  // need 48; the palette case has 300 bytes after the header where the marker and colours alone
  // take 769; the manufacturer byte is 11 instead of 10; the short header stops at 100 of 128
  // bytes.
  const Case cases[] = {
      {"bytes per line 1 at width 1000", Header(8, 1, 1000, 1, 1, true) + Bytes(2000, '\0')},
      {"negative x max", negative + Bytes(100, '\0')},
      {"2 bits", Header(2, 1, 4, 1, 2, false) + Bytes(2, '\0')},
      {"1 bit in 3 planes", Header(1, 3, 8, 1, 2, false) + Bytes(6, '\0')},
      {"8 bits in 4 planes", Header(8, 4, 2, 1, 2, false) + Bytes(8, '\0')},
      {"0 planes", Header(8, 0, 2, 1, 2, false) + Bytes(8, '\0')},
      {"rows end early", Header(8, 3, 4, 4, 4, false) + Bytes(40, '\0')},
      {"8 bits without room for the palette", Header(8, 1, 2, 1, 2, false) + Bytes(300, '\0')},
      {"manufacturer", Bytes(1, '\x0B') + Header(1, 1, 8, 1, 2, false).substr(1) + Bytes(2, '\0')},
      {"short header", Header(1, 1, 8, 1, 2, false).substr(0, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ReadBytes(c.bytes);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->bitmap.Width(), 2);
    EXPECT_EQ(r->bitmap.PixelFormat(), ie8g);
  }
}

TEST(PcxRead, StreamHeadersAndDetection) {
  auto image = std::make_unique<TIEBitmap>(5, 3, ie24RGB);
  // The largest value is 14 * 16 + 2 = 226, so nothing wraps and all 45 bytes differ. A shifted or
  // swapped byte therefore changes the pixel compared later.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 15; ++x) image->GetScanline(y)[x] = uint8_t(x * 16 + y);
  TVizidAdIO writer;
  writer.SetAttachedTIEBitmap(image.get());
  TMemoryStream plain;
  writer.SaveToStreamPCX(plain);
  ASSERT_FALSE(writer.Aborting());
  const Bytes pcx(reinterpret_cast<const char*>(plain.Memory()), size_t(plain.Size()));
  // The older header is just these four bytes, with no length. The explicit 4 keeps the zero byte,
  // which a plain literal would lose.
  Bytes old = Bytes("PCX\0", 4) + pcx;
  TMemoryStream framed;
  // Starting the image at 100 tells positions relative to the image from positions relative to the
  // stream; at 0 the two would agree.
  framed.Write("0123456789", 10);
  framed.SetSize(100);
  framed.SetPosition(100);
  writer.SetStreamHeaders(true);
  writer.SaveToStreamPCX(framed);
  ASSERT_FALSE(writer.Aborting());
  // Taken before the trailing text is written, so that withHeader ends with the image.
  const int64_t end = framed.Size();
  framed.Write("trailing", 8);
  const Bytes withHeader(reinterpret_cast<const char*>(framed.Memory()) + 100, size_t(end - 100));
  EXPECT_EQ(withHeader.substr(0, 4), "PCX2");
  // The length at offset 8 leaves out the 12-byte header itself: a block of 200 bytes in all would
  // store 188.
  EXPECT_EQ(Get32(withHeader, 8), uint32_t(withHeader.size() - 12));

  for (const Bytes& b : {pcx, old, withHeader}) {
    TMemoryStream s;
    s.SetSize(100);
    s.SetPosition(100);
    s.Write(b.data(), int64_t(b.size()));
    s.Write("trailing", 8);
    s.SetPosition(100);
    EXPECT_EQ(FindStreamFormat(s), ioPCX);
    // Detection must put the position back, since the load below starts from wherever it is left.
    EXPECT_EQ(s.Position(), 100);
    if (b.size() == pcx.size()) continue;  // a plain stream load needs no header
    TVizidAdIO io;
    io.SetStreamHeaders(true);
    io.LoadFromStreamPCX(s);
    // The fourth byte tells the headers apart: '2' in the newer one, zero in the older.
    if (b[3] == '2') {
      ASSERT_FALSE(io.Aborting());
      EXPECT_EQ(s.Position(), 100 + int64_t(b.size()));  // just after the image
    } else {
      // The older header runs to the end of the stream: the trailing bytes
      // lie inside the image's block and are ignored.
      ASSERT_FALSE(io.Aborting());
    }
    EXPECT_EQ(io.IEBitmap()->Width(), 5);
    // This is the last pixel of the last row, so it is right only if the data was decoded to its
    // end.
    EXPECT_EQ(io.IEBitmap()->GetPixelAsRGB(4, 2), image->GetPixelAsRGB(4, 2));
  }
}

TEST(PcxWrite, DepthsAndCompressionReadBack) {
  if (!HaveOracles()) LUMARIS_MISSING() << "Pillow, ImageMagick or netpbm is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string src16 = dir.File("src16.png"), src2 = dir.File("src2.png"), srcFull = dir.File("full.png");
  ASSERT_EQ(RunTool("convert rose: -colors 16 " + ShellQuote(src16) + " && convert rose: -monochrome -type bilevel " +
                    ShellQuote(src2) + " && convert rose: " + ShellQuote(srcFull)),
            0);
  struct Case {
    int bits;
    std::string src;
    int bitsPerSample, samples;
  };
  // bits is bitsPerSample * samples, as in 24 = 8 * 3. The file is checked the same way below, as
  // bits per plane times planes.
  const Case cases[] = {{1, src2, 1, 1}, {4, src16, 4, 1}, {8, src16, 8, 1}, {24, srcFull, 8, 3}};
  for (const Case& c : cases)
    for (int rle : {0, 1}) {
      SCOPED_TRACE(std::to_string(c.bits) + " bits, compression " + std::to_string(rle));
      const std::string out = dir.File("w" + std::to_string(c.bits) + "_" + std::to_string(rle) + ".pcx");
      {
        TVizidAdIO w;
        w.LoadFromFile(c.src);
        ASSERT_FALSE(w.Aborting());
        // The format settings follow the load because loading writes to the same parameters.
        w.Params().BitsPerSample = c.bitsPerSample;
        w.Params().SamplesPerPixel = c.samples;
        w.Params().PCX_Compression = rle != 0;
        w.SaveToFile(out);
        ASSERT_FALSE(w.Aborting());
      }
      const Bytes b = ReadFileBytes(out);
      // Byte 2 of the header is the encoding: 1 for run-length data, 0 for plain.
      EXPECT_EQ(uint8_t(b[2]), rle);
      if (c.bits >= 8) { EXPECT_EQ(uint8_t(b[1]), 5); }
      EXPECT_EQ(uint8_t(b[3]) * uint8_t(b[65]), c.bits);
      TVizidAdIO io;
      io.LoadFromFile(c.src);
      ASSERT_FALSE(io.Aborting());
      TIEBitmap& source = *io.IEBitmap();
      // ImageMagick shows 1-bit files (ours and netpbm's alike) inverted;
      // Pillow decodes run-length data only and not the 4-bit layout.
      if (c.bits != 1) { EXPECT_EQ(Differences(source, MagickRGB(out)), 0); }
      if (c.bits != 4 && rle) { EXPECT_EQ(Differences(source, PillowRGB(out)), 0); }
      // Our own reader checks every combination. For plain 1-bit files it is the only pixel check,
      // since both comparisons above skip them.
      TVizidAdIO back;
      back.LoadFromFile(out);
      ASSERT_FALSE(back.Aborting());
      int wrong = 0;
      for (int y = 0; y < source.Height(); ++y)
        for (int x = 0; x < source.Width(); ++x)
          wrong += !(back.IEBitmap()->GetPixelAsRGB(x, y) == source.GetPixelAsRGB(x, y));
      EXPECT_EQ(wrong, 0);
    }
}

TEST(PcxWrite, LinesAndRuns) {
  // Width 5 at 24 bits: bytes per line 6, each compressed plane line ends with 0.
  TIEBitmap b(5, 1, ie24RGB);
  for (int x = 0; x < 5; ++x) {
    uint8_t* p = b.GetScanline(0) + 3 * x;
    p[0] = uint8_t(x), p[1] = 0x10, p[2] = uint8_t(0xC0 + x);  // blue, green, red
  }
  TIOParamsVals params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  // An old version on purpose, to show below that 24 bits overrides it and 1 bit keeps it.
  params.PCX_Version = 2;
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WritePCXStream(s, b, params, progress);
  ASSERT_FALSE(aborting.load());
  const Bytes out(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
  // Five bytes per plane line are rounded up to an even 6.
  EXPECT_EQ(Get16(out, 66), 6u);
  EXPECT_EQ(uint8_t(out[1]), 5);  // version 5 for 24 bits whatever was read
  // Red: five lone values of 0xC0 or more, each as C1 v; then the 0.
  const Bytes red = out.substr(128, 11);
  EXPECT_EQ(red, Bytes("\xC1\xC0\xC1\xC1\xC1\xC2\xC1\xC3\xC1\xC4\0", 11));
  // Green: one run of 5, then the 0.
  EXPECT_EQ(out.substr(139, 3), Bytes("\xC5\x10\0", 3));
  // Blue: five small values and the 0.
  EXPECT_EQ(out.substr(142, 6), Bytes("\0\1\2\3\4\0", 6));
  // 142 + 6 = 148: nothing follows the pixels, as a 24-bit file has no palette.
  EXPECT_EQ(out.size(), 148u);
  // A 1-bit image keeps the version read; plain lines pad with 0.
  TIEBitmap mono(9, 1, ie1g);
  // Nine pixels need two bytes, with the ninth in the top bit of the second. Two is already even,
  // so no further padding is added.
  mono.GetScanline(0)[0] = 0xFF, mono.GetScanline(0)[1] = 0x80;
  params.BitsPerSample = 1;
  params.PCX_Compression = false;
  TMemoryStream m;
  WritePCXStream(m, mono, params, progress);
  const Bytes mo(reinterpret_cast<const char*>(m.Memory()), size_t(m.Size()));
  EXPECT_EQ(uint8_t(mo[1]), 2);
  EXPECT_EQ(mo.substr(128), Bytes("\xFF\x80", 2));
  // A short-writing stream aborts; a side above 65536 too.
  for (int64_t limit : {int64_t(10), int64_t(130)}) {
    // The first limit falls inside the 128-byte header and the second two bytes into the pixels,
    // so both kinds of write must report. The plain image would need 128 + 3 * 6 = 146 bytes.
    TShortWriteStream sw(limit);
    std::atomic<bool> a{false};
    TIOProgressRecord pr(nullptr, nullptr, &a);
    params.BitsPerSample = 8;
    WritePCXStream(sw, b, params, pr);
    EXPECT_TRUE(a.load()) << limit;
  }
  // The header stores width minus one in 16 bits, at most 65535. Width 65537 would need 65536
  // there.
  TIEBitmap wide(65537, 1, ie1g);
  std::atomic<bool> a{false};
  TIOProgressRecord pr(nullptr, nullptr, &a);
  TMemoryStream w;
  WritePCXStream(w, wide, params, pr);
  EXPECT_TRUE(a.load());
}

namespace {

// A PCX page of one colour at the size given.
Bytes ColourPage(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  TIEBitmap img(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.GetScanline(y) + 3 * x;
      p[0] = b, p[1] = g, p[2] = r;
    }
  TIOParamsVals params;
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WritePCXStream(s, img, params, progress);
  return Bytes(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
}

// The widths of the pages as our reader sees them.
std::vector<int> PageWidths(const Bytes& dcx) {
  TMemoryStream s;
  s.Write(dcx.data(), int64_t(dcx.size()));
  s.SetPosition(0);
  std::vector<int> widths;
  const int n = GetDcxPageCount(s);
  for (int i = 0; i < n; ++i) {
    // Each page is read from a fresh copy of the bytes, so a failed page cannot disturb the next.
    // It appears as -1 and the later widths keep their places.
    auto r = ReadBytes(dcx, true, i);
    widths.push_back(r->ok ? r->bitmap.Width() : -1);
  }
  return widths;
}

}  // namespace

TEST(Dcx, ReadPages) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string a = dir.File("a.pcx"), b = dir.File("b.pcx"), c = dir.File("c.pcx"), x = dir.File("x.dcx");
  // The pages differ in width (5, 6, 7), so width alone tells which page was read.
  WriteFileBytes(a, ColourPage(5, 3, 255, 0, 0));
  WriteFileBytes(b, ColourPage(6, 4, 0, 255, 0));
  WriteFileBytes(c, ColourPage(7, 5, 0, 0, 255));
  ASSERT_EQ(RunTool("convert " + ShellQuote(a) + " " + ShellQuote(b) + " " + ShellQuote(c) + " dcx:" + ShellQuote(x)), 0);
  const Bytes bytes = ReadFileBytes(x);
  TMemoryStream s;
  s.Write(bytes.data(), int64_t(bytes.size()));
  s.SetPosition(0);
  EXPECT_TRUE(IsDCXStream(s));
  EXPECT_EQ(FindStreamFormat(s), ioDCX);
  EXPECT_EQ(GetDcxPageCount(s), 3);
  // The checks and the page count must all leave the position where they found it.
  EXPECT_EQ(s.Position(), 0);
  auto one = ReadBytes(bytes, true, 1);
  ASSERT_TRUE(one->ok);
  EXPECT_EQ(one->bitmap.Width(), 6);
  EXPECT_EQ(one->bitmap.GetPixelAsRGB(1, 1), (TRGB{0, 255, 0}));
  // An index past the last page reads the last one, and the record is corrected: 7 becomes 2 for
  // three pages.
  auto seven = ReadBytes(bytes, true, 7);
  ASSERT_TRUE(seven->ok);
  EXPECT_EQ(seven->bitmap.Width(), 7);
  EXPECT_EQ(seven->params.DCX_ImageIndex, 2);
  // An empty table or an offset past the end: nothing read.
  const Bytes empty = bytes.substr(0, 4) + Bytes(4, '\0');
  Bytes past = bytes;
  // Offsets are stored low byte first, so the first one becomes at least 0xFFFFFF, about 16
  // million, far beyond these small pages. The other offsets are untouched, yet the count must be
  // 0.
  past[4] = char(0xFF), past[5] = char(0xFF), past[6] = char(0xFF);
  for (const Bytes& bad : {empty, past, Bytes("PCX!1234", 8)}) {
    auto r = ReadBytes(bad, true, 0);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->bitmap.Width(), 2);
    TMemoryStream bs;
    bs.Write(bad.data(), int64_t(bad.size()));
    bs.SetPosition(0);
    EXPECT_EQ(GetDcxPageCount(bs), 0);
  }
}

TEST(Dcx, WriteInsertsPages) {
  const Bytes pages[] = {ColourPage(5, 3, 255, 0, 0), ColourPage(6, 4, 0, 255, 0), ColourPage(7, 5, 0, 0, 255)};
  TIEBitmap added(9, 2, ie24RGB);
  // Builds a three-page container by writing one page at a time, then inserts the 9-wide image at
  // index. Returns whether that last write succeeded.
  auto build = [&](int index, TStream& s) {
    // Three pages through the writer first.
    for (int i = 0; i < 3; ++i) {
      Read r;
      TMemoryStream p;
      p.Write(pages[i].data(), int64_t(pages[i].size()));
      p.SetPosition(0);
      std::atomic<bool> a{false};
      TIOProgressRecord pr(nullptr, nullptr, &a);
      ReadPCXStream(p, &r.bitmap, r.params, false, pr, p.Size());
      TIOParamsVals params;
      // On the first pass the stream is empty and the write creates the container. After that i
      // equals the number of pages present, so each page is appended.
      params.DCX_ImageIndex = i;
      // The container begins at 0, and the previous write may have left the position elsewhere.
      s.SetPosition(0);
      WriteDCXStream(s, r.bitmap, params, pr);
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
      // bool.
      EXPECT_FALSE(a.load());
    }
    TIOParamsVals params;
    params.DCX_ImageIndex = index;
    std::atomic<bool> a{false};
    TIOProgressRecord pr(nullptr, nullptr, &a);
    s.SetPosition(0);
    WriteDCXStream(s, added, params, pr);
    return !a.load();
  };
  struct Case {
    int index;
    std::vector<int> widths;
  };
  // -1 and 0 insert at the front, 1 goes between the first two pages, 3 equals the page count and
  // appends, and 9 is past the end and appends too.
  const Case cases[] = {{-1, {9, 5, 6, 7}}, {0, {9, 5, 6, 7}}, {1, {5, 9, 6, 7}}, {3, {5, 6, 7, 9}}, {9, {5, 6, 7, 9}}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    TMemoryStream s;
    ASSERT_TRUE(build(c.index, s));
    const Bytes out(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
    EXPECT_EQ(PageWidths(out), c.widths);
    if (lumaris_test::NeedTools({"identify"}) && dir.ok()) {
      WriteFileBytes(dir.File("o.dcx"), out);
      std::string widths;
      // The format is printed once per page, so index 1 should give "5,9,6,7,".
      ASSERT_EQ(RunTool("identify -format '%w,' " + ShellQuote(dir.File("o.dcx")), &widths), 0);
      std::string expect;
      for (int w : c.widths) expect += std::to_string(w) + ",";
      EXPECT_EQ(widths, expect);
    }
  }
  // A page that fails to encode leaves the stream as it was.
  TMemoryStream s;
  ASSERT_TRUE(build(1, s));
  const Bytes before(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
  // Never allocated, so there is nothing to encode.
  TIEBitmap emptyImage;
  TIOParamsVals params;
  std::atomic<bool> a{false};
  TIOProgressRecord pr(nullptr, nullptr, &a);
  s.SetPosition(0);
  WriteDCXStream(s, emptyImage, params, pr);
  EXPECT_TRUE(a.load());
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size())), before);
  // Not a DCX: refused, untouched.
  TMemoryStream other;
  other.Write("not a dcx at all", 16);
  other.SetPosition(0);
  // The flag is still set from the refusal above and pr points to it, so it must be cleared for
  // this check to mean anything.
  a = false;
  WriteDCXStream(other, added, params, pr);
  EXPECT_TRUE(a.load());
  EXPECT_EQ(other.Size(), 16);

  // SaveToStreamDCX at position 100 writes a one-page container there.
  TVizidAdIO io;
  io.SetAttachedTIEBitmap(&added);
  TMemoryStream at;
  at.SetSize(100);
  at.SetPosition(100);
  io.SaveToStreamDCX(at);
  ASSERT_FALSE(io.Aborting());
  // Saving moves the position, so return to the container's start. Counting pages leaves it there,
  // and the load below needs no second rewind.
  at.SetPosition(100);
  EXPECT_EQ(GetDcxPageCount(at), 1);
  TVizidAdIO back;
  back.LoadFromStreamDCX(at);
  ASSERT_FALSE(back.Aborting());
  EXPECT_EQ(back.IEBitmap()->Width(), 9);
}

TEST(PcxRead, EveryPrefixEndsCleanly) {
  TIEBitmap img(23, 7, ie24RGB);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 69; ++x) img.GetScanline(y)[x] = uint8_t((x / 6) * 40 + y);
  TIOParamsVals params;
  params.BitsPerSample = 8;
  // One 8-bit sample makes this a palette image, so the last prefixes cut into the palette and the
  // earlier ones into the header and pixels.
  params.SamplesPerPixel = 1;
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WritePCXStream(s, img, params, progress);
  ASSERT_FALSE(aborting.load());
  const Bytes pcx(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
  TMemoryStream d;
  // Writing page 0 to an empty stream creates a one-page container.
  params.DCX_ImageIndex = 0;
  WriteDCXStream(d, img, params, progress);
  const Bytes dcx(reinterpret_cast<const char*>(d.Memory()), size_t(d.Size()));
  for (bool isDcx : {false, true}) {
    const Bytes& whole = isDcx ? dcx : pcx;
    // Runs from no bytes to the whole file. Any prefix may load or be refused, but a load must
    // give the full width of 23 and a refusal must leave the 2-wide marker, never something
    // between.
    for (size_t n = 0; n <= whole.size(); ++n) {
      auto r = ReadBytes(whole.substr(0, n), isDcx);
      if (r->ok) {
        EXPECT_EQ(r->bitmap.Width(), 23) << n;
      } else {
        EXPECT_EQ(r->bitmap.Width(), 2) << n;
      }
    }
  }
}

}  // namespace test_pcx
