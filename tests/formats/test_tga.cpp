// Targa reader: Pillow's sample files read with Pillow's pixels and alpha,
// the extension defaults, and bad or cut files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "formats/ietgafil.h"
#include "io/iedetect.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace fs = std::filesystem;

namespace test_tga {

namespace {

// Carries everything one read hands back, so tests can look at the bitmap, parameters and mask
// after the stream and progress record are gone. `ok` is simply the inverse of the abort flag.
struct Read {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> mask;
};

// Runs the reader over an in-memory file, with an abort flag of its own so that one failed read
// can't spill into the next.
std::unique_ptr<Read> ReadBytes(const std::string& bytes, bool noMask = false) {
  auto r = std::make_unique<Read>();
  // A 2 x 2 `ie8g` image is put in place first as a marker: FailuresKeepTheImage looks for it
  // after a failed read to show that the bitmap was left alone.
  r->bitmap.Allocate(2, 2, ie8g);
  TMemoryStream s;
  // The prefix test passes an empty string too, which gives the reader a stream of length 0.
  if (!bytes.empty()) s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  ReadTGAStream(s, &r->bitmap, r->params, progress, false, r->mask, noMask);
  r->ok = !aborting.load();
  return r;
}

// Pillow converts all samples in one Python run, then each file is read here and compared pixel by
// pixel. The position in `files` is the only link between an input and its `i.rgba` output.
TEST(TgaRead, PillowSamples) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is not installed";
  const std::string dir0 = TestImagesDir();
  if (dir0.empty()) LUMARIS_MISSING() << "test images folder not found";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir0 + "/pillow/tga/common"))
    if (e.path().extension() == ".tga") files.push_back(e.path().string());
  for (const char* f : {"la.tga", "p_8.tga", "p_16.tga", "cross_scan_line.tga", "rgb32rle.tga",
                        "rgb32rle_bottom_right.tga", "rgb32rle_top_right.tga", "tga_id_field.tga",
                        "200x32_p_bl_raw_origin.tga"})
    files.push_back(dir0 + "/pillow/" + f);
  // Directory order is unspecified, so sorting makes the order of runs and messages repeatable. It
  // has to happen before the command line is built, because the script numbers its outputs by
  // argument position.
  std::sort(files.begin(), files.end());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string script = dir.File("px.py");
  // Pillow's pixels as RGBA bytes after a line "w h hasalpha", one file
  // i.rgba per input (none when Pillow cannot read it), in one run.
  std::ofstream(script) << "import sys, os\nfrom PIL import Image\n"
                           "for i, f in enumerate(sys.argv[2:]):\n"
                           "  try:\n"
                           "    im = Image.open(f)\n"
                           "    a = 'A' in im.mode or (im.mode == 'P' and 'transparency' in im.info)\n"
                           "    d = im.convert('RGBA').tobytes()\n"
                           "  except Exception:\n"
                           "    continue\n"
                           "  open(os.path.join(sys.argv[1], '%d.rgba' % i), 'wb').write(b'%d %d %d\\n' % (im.size[0], im.size[1], a) + d)\n";
  std::string cmd = "/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(dir.Path());
  for (const std::string& path : files) cmd += " " + ShellQuote(path);
  // The script skips a file it can't decode, so a non-zero exit means that the run as a whole
  // failed, for instance because Pillow isn't installed.
  ASSERT_EQ(RunTool(cmd), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    SCOPED_TRACE(path);
    const std::string out = ReadFileBytes(dir.File(std::to_string(i) + ".rgba"));
    const size_t nl = out.find('\n');
    if (nl == std::string::npos) {
      // Pillow cannot read it (p_8.tga is cut after its header): neither do we.
      TVizidAdIO io;
      io.LoadFromFile(path);
      EXPECT_TRUE(io.Aborting());
      continue;
    }
    int w = 0, h = 0, hasAlpha = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %d", &w, &h, &hasAlpha), 3);
    // The pixel loop indexes `px` without further checks, so the length has to be proved here. The
    // cast comes first to make the whole product `size_t`.
    ASSERT_EQ(out.size() - nl - 1, size_t(w) * h * 4);
    const uint8_t* px = reinterpret_cast<const uint8_t*>(out.data() + nl + 1);

    TMemoryStream s;
    s.LoadFromFile(path);
    // Detection gets only the stream, with no file name, so it must recognise the format from the
    // content.
    EXPECT_EQ(FindStreamFormat(s), ioTGA);
    TVizidAdIO io;
    io.LoadFromFile(path);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap* b = io.IEBitmap();
    ASSERT_EQ(b->Width(), w);
    ASSERT_EQ(b->Height(), h);
    // 16-bit colour: 5-bit channels may differ by 1; Pillow gives it no alpha.
    const int tolerance = io.Params().BitsPerSample == 5 ? 1 : 0;
    int worst = 0, alphaWrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = px + (size_t(y) * w + x) * 4;
        const TRGB c = b->GetPixelAsRGB(x, y);
        worst = std::max({worst, std::abs(c.r - p[0]), std::abs(c.g - p[1]), std::abs(c.b - p[2])});
        // A bitmap without an alpha channel counts as opaque. A file whose stored alpha is 255
        // throughout therefore matches Pillow whether or not a channel was made.
        const int a = b->HasAlphaChannel() ? b->GetAlphaChannel()->GetPixelByte(x, y) : 255;
        if (hasAlpha) alphaWrong += a != p[3];
      }
    // The loop gathers the worst difference and a count, so a bad file gives one or two messages
    // instead of one per pixel.
    EXPECT_LE(worst, tolerance);
    EXPECT_EQ(alphaWrong, 0);
  }
}

// An 18-byte header.
std::string Header(int idLen, int mapType, int type, int first, int mapLen, int entry, int w, int h, int depth,
                   int desc) {
  // Bytes 8 to 11, the image origin, have no parameter and stay 0. Two-byte fields are stored low
  // byte first: a width of 300 (0x012C) becomes 0x2C, 0x01.
  std::string b(18, '\0');
  b[0] = char(idLen);
  b[1] = char(mapType);
  b[2] = char(type);
  b[3] = char(first);
  b[4] = char(first >> 8);
  b[5] = char(mapLen);
  b[6] = char(mapLen >> 8);
  b[7] = char(entry);
  b[12] = char(w);
  b[13] = char(w >> 8);
  b[14] = char(h);
  b[15] = char(h >> 8);
  b[16] = char(depth);
  b[17] = char(desc);
  return b;
}

TEST(TgaRead, EdgeCases) {
  // 32 bits, all alpha 0: no mask; with NoMask none either.
  std::string zeroAlpha = Header(0, 0, 2, 0, 0, 0, 2, 1, 32, 8) + std::string("\1\2\3\0\4\5\6\0", 8);
  auto r = ReadBytes(zeroAlpha);
  ASSERT_TRUE(r->ok);
  EXPECT_FALSE(r->mask);
  // Targa stores blue first, and the braces of `TRGB` list the channels in that same order, so
  // file bytes 4, 5, 6 are compared as they stand.
  EXPECT_EQ(r->bitmap.GetPixelRGB(1, 0), (TRGB{4, 5, 6}));
  // Descriptor 0x28 is 0x20 (rows start at the top) plus 8 alpha bits. The explicit length 8 is
  // the pattern for these literals, since many contain zero bytes that would end a C string.
  std::string someAlpha = Header(0, 0, 2, 0, 0, 0, 2, 1, 32, 0x28) + std::string("\1\2\3\x80\4\5\6\xFF", 8);
  r = ReadBytes(someAlpha);
  ASSERT_TRUE(r->ok);
  ASSERT_TRUE(r->mask);
  EXPECT_EQ(r->mask->GetPixel(0, 0), 0x80);
  EXPECT_FALSE(ReadBytes(someAlpha, true)->mask);
  // 8-bit mapped with 32-bit entries: the map's alpha.
  std::string mapped = Header(0, 1, 1, 0, 2, 32, 2, 1, 8, 0x20) + std::string("\1\2\3\x40\4\5\6\xFF", 8) +
                       std::string("\1\0", 2);
  r = ReadBytes(mapped);
  ASSERT_TRUE(r->ok);
  ASSERT_TRUE(r->mask);
  // The indices are 1 then 0, so pixel 1 takes map entry 0: colour 1, 2, 3 and alpha 0x40. A
  // reader that ignored the indices would give 0xFF here.
  EXPECT_EQ(r->mask->GetPixel(1, 0), 0x40);
  EXPECT_EQ(r->bitmap.GetPixelRGB(1, 0), (TRGB{1, 2, 3}));
  // Packets across rows decode as the plain file.
  const std::string plain = Header(0, 0, 2, 0, 0, 0, 3, 2, 24, 0x20) + std::string(12, '\1') + std::string(6, '\2');
  // A packet byte with the top bit set repeats one pixel (low 7 bits + 1) times. 0x83 gives 4
  // pixels, which fill the first row of 3 and run into the second, and 0x81 gives the last 2.
  const std::string rle = Header(0, 0, 10, 0, 0, 0, 3, 2, 24, 0x20) + std::string("\x83\1\1\1\x81\2\2\2", 8);
  auto a = ReadBytes(plain), b = ReadBytes(rle);
  ASSERT_TRUE(a->ok);
  ASSERT_TRUE(b->ok);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(a->bitmap.GetPixelRGB(x, y), b->bitmap.GetPixelRGB(x, y));
  EXPECT_TRUE(b->params.TGA_Compressed);
  // No footer: the extension defaults.
  EXPECT_EQ(a->params.TGA_AspectRatio, 1.0);
  EXPECT_EQ(a->params.TGA_Gamma, 2.2);
  EXPECT_TRUE(a->params.TGA_Author.empty());
  // The date is a count of days in which 46000.5 is noon on 2025-12-09, so 40000 falls in 2009 and
  // a default left at 0 would fail.
  EXPECT_GT(a->params.TGA_Date, 40000);
  // 5-bit white is 255.
  r = ReadBytes(Header(0, 0, 2, 0, 0, 0, 1, 1, 16, 0) + std::string("\xFF\x7F", 2));
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->bitmap.GetPixelRGB(0, 0), (TRGB{255, 255, 255}));
}

TEST(TgaRead, FailuresKeepTheImage) {
  // The map holds 300 entries of 3 bytes, hence 900 bytes, although only entries 200 to 255 have
  // room in the palette. The two index bytes follow the whole map, dropped entries included.
  std::string overflowMap = Header(0, 1, 1, 200, 300, 24, 2, 1, 8, 0) + std::string(900, '\1') + "\1\1";
  // The sizes matter: the cut run-length file supplies 8 of its 16 pixels, and the cut plain file
  // 40 of its 48 bytes. The huge header claims almost 13 GB of pixels with none behind it.
  const std::string cases[] = {
      Header(0, 0, 10, 0, 0, 0, 4, 4, 24, 0) + std::string("\x83\1\1\1\x83\2\2\2", 8),  // RLE cut mid-image
      Header(0, 0, 2, 0, 0, 0, 65535, 65535, 24, 0),                                  // a huge header alone
      Header(0, 0, 2, 0, 0, 0, 2, 2, 4, 0) + std::string(4, '\0'),                    // depth 4
      Header(0, 1, 1, 0, 2, 12, 2, 1, 8, 0) + std::string(8, '\0'),                   // a 12-bit map entry
      std::string(20, '\0'),
      Header(0, 0, 2, 0, 0, 0, 4, 4, 24, 0) + std::string(40, '\0'),                   // plain rows cut
  };
  for (const std::string& bytes : cases) {
    auto r = ReadBytes(bytes);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->bitmap.Width(), 2);
    // Some of these headers also ask for a width of 2, so the width alone wouldn't prove that the
    // marker image survived. The pixel format settles it.
    EXPECT_EQ(r->bitmap.PixelFormat(), ie8g);
  }
  // A map from entry 200 with 300 entries fills the palette to 255 and drops the rest.
  auto r = ReadBytes(overflowMap);
  ASSERT_TRUE(r->ok);
  // The count runs from entry 0 to the last one filled, so it is 256 and not the 56 entries that
  // were taken from the file.
  EXPECT_EQ(r->params.ColorMapCount, 256);
}

TEST(TgaRead, EveryPrefixAbortsOrGivesTheWholeImage) {
  // The packets hold 4 + 1 + 2 = 7 pixels for an image of 6. The last run reaches one pixel past
  // the end, and the whole file must still read.
  const std::string rle = Header(0, 0, 10, 0, 0, 0, 3, 2, 24, 0x20) + std::string("\x83\1\1\1\x00\2\2\2\x81\3\3\3", 12);
  // An ID text, a colour map and indices, so the cuts fall in each of those sections as well as in
  // the header: 18 + 2 + 6 + 4 = 30 bytes.
  const std::string mapped = Header(2, 1, 1, 0, 2, 24, 2, 2, 8, 0) + "id" + std::string("\1\2\3\4\5\6", 6) +
                             std::string("\0\1\1\0", 4);
  for (const std::string& whole : {rle, mapped}) {
    auto full = ReadBytes(whole);
    ASSERT_TRUE(full->ok);
    // This holds only because neither file has a footer. A file that ended in one could lose
    // footer bytes and still have all its pixels.
    for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(ReadBytes(whole.substr(0, n))->ok) << n;
  }
}

// ---- Writing ----

std::string ImgTool() { return std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool"; }

// Each case is checked twice: our reader against Pillow on the written file, which must agree
// exactly, and our reader against the source image, where the depth may lose colour.
TEST(TgaWrite, DepthsReadBackByPillowAndImageMagick) {
  if (!fs::exists(ImgTool()) || !HaveTool("/usr/bin/python3") || !HaveTool("convert")) LUMARIS_MISSING() << "tools";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A photo with a soft alpha, as PNG (ImageMagick makes it).
  const std::string src = dir.File("src.png");
  ASSERT_EQ(RunTool("convert -size 45x21 gradient:red-blue \\( -size 45x21 gradient:white-black \\) -alpha off "
                    "-compose CopyOpacity -composite " + ShellQuote(src)),
            0);
  const std::string src24 = dir.File("src24.png");
  ASSERT_EQ(RunTool("convert -size 45x21 gradient:red-blue " + ShellQuote(src24)), 0);
  // `depth` and `type` are the values expected in header bytes 16 and 2. `tolerance` is the
  // largest channel difference from the source; 255 accepts anything, as gray can't hold a red to
  // blue gradient.
  struct Case {
    const char* name;
    const char* fields;
    int depth, type, tolerance;
    bool alpha;
  };
  // Two rows don't get what their fields ask for: 4 bits per sample is stored as 8-bit indices,
  // and the image with alpha is written as uncompressed type 2 despite `TGA_Compressed=1`.
  const Case cases[] = {
      {"1.tga", "SamplesPerPixel=1 BitsPerSample=1", 1, 3, 255, false},
      {"4.tga", "SamplesPerPixel=1 BitsPerSample=4", 8, 1, 40, false},
      {"8g.tga", "SamplesPerPixel=1 BitsPerSample=8 TGA_GrayLevel=1", 8, 11, 255, false},
      {"8m.tga", "SamplesPerPixel=1 BitsPerSample=8 TGA_GrayLevel=0", 8, 9, 12, false},
      {"8mraw.tga", "SamplesPerPixel=1 BitsPerSample=8 TGA_GrayLevel=0 TGA_Compressed=0", 8, 1, 12, false},
      {"24.tga", "SamplesPerPixel=3 TGA_Compressed=1", 24, 10, 0, false},
      {"24raw.tga", "SamplesPerPixel=3 TGA_Compressed=0", 24, 2, 0, false},
      {"32.tga", "SamplesPerPixel=3 TGA_Compressed=1", 32, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.name);
    // `c.fields` is left unquoted on purpose, so that the shell splits it into one argument per
    // setting.
    ASSERT_EQ(RunTool(ShellQuote(ImgTool()) + " convert " + ShellQuote(c.alpha ? src : src24) + " " + ShellQuote(out) +
                      " " + c.fields),
              0);
    const std::string bytes = ReadFileBytes(out);
    // Room for the 18-byte header and the 26-byte footer. It also keeps the fixed offsets and
    // `size() - 18` below within the string.
    ASSERT_GT(bytes.size(), 18u + 26u);
    EXPECT_EQ(int(uint8_t(bytes[16])), c.depth);
    EXPECT_EQ(int(uint8_t(bytes[2])), c.type);
    // Only the top-origin bit is tested, because the low bits hold the number of alpha bits and
    // differ between the cases.
    EXPECT_EQ(uint8_t(bytes[17]) & 0x20, 0x20);
    // The signature is 17 characters followed by a closing zero, which makes up the last 18 bytes.
    // The zero isn't compared.
    EXPECT_EQ(bytes.substr(bytes.size() - 18, 17), "TRUEVISION-XFILE.");
    // Pillow reads what our reader reads.
    const std::string px = CaptureOutput("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                         "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                                         ShellQuote(out));
    TVizidAdIO io;
    io.LoadFromFile(out);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap* b = io.IEBitmap();
    ASSERT_EQ(px.size(), size_t(b->Width()) * b->Height() * 4);
    EXPECT_EQ(b->HasAlphaChannel(), c.alpha);
    int worst = 0, alphaWrong = 0;
    for (int y = 0; y < b->Height(); ++y)
      for (int x = 0; x < b->Width(); ++x) {
        const TRGB c2 = b->GetPixelAsRGB(x, y);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(px.data()) + (size_t(y) * b->Width() + x) * 4;
        worst = std::max({worst, std::abs(c2.r - p[0]), std::abs(c2.g - p[1]), std::abs(c2.b - p[2])});
        if (c.alpha) alphaWrong += b->GetAlphaChannel()->GetPixelByte(x, y) != p[3];
      }
    // No tolerance is needed here: both programs decode the same stored values, and no case uses
    // 16-bit colour.
    EXPECT_EQ(worst, 0);
    EXPECT_EQ(alphaWrong, 0);
    // The source's pixels within the colours the depth keeps.
    TVizidAdIO source;
    source.LoadFromFile(c.alpha ? src : src24);
    int far = 0;
    for (int y = 0; y < b->Height(); ++y)
      for (int x = 0; x < b->Width(); ++x) {
        const TRGB a = source.IEBitmap()->GetPixelAsRGB(x, y), d = b->GetPixelAsRGB(x, y);
        far = std::max({far, std::abs(a.r - d.r), std::abs(a.g - d.g), std::abs(a.b - d.b)});
      }
    EXPECT_LE(far, c.tolerance);
    // ImageMagick takes no 1-bit gray Targa; every other depth shows its top-left origin.
    if (c.depth != 1)
      { EXPECT_NE(CaptureOutput("identify -verbose " + ShellQuote(out) + " 2>/dev/null").find("Orientation: TopLeft"),
                std::string::npos); }
  }
}

// Writes one image with every extension field set, checks the raw bytes, then reads it back. A
// second write from the same parameters covers the negative ratio.
TEST(TgaWrite, AlphaExtensionAndRatios) {
  TIEBitmap b(5, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) b.SetPixelRGB(x, y, TRGB{uint8_t(x * 40), uint8_t(y * 80), 7});
  TIEMask mask;
  ASSERT_TRUE(mask.AllocateBits(5, 3, 8));
  // The values run from 0 to 242, so they fit a byte and differ for every pixel. They must not all
  // be 0, as the reader makes no mask for such a file.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) mask.SetPixel(x, y, uint8_t(x * 60 + y));
  TIOParamsVals p;
  p.TGA_Compressed = true;
  // Longer than the ID field can hold, since its length is a single header byte. The writer keeps
  // 254 characters and adds a zero, 255 in all.
  p.TGA_Descriptor = std::string(300, 'i');
  p.TGA_Author = "An Author";
  p.TGA_ImageName = "The Job";
  p.TGA_Background = TRGB{3, 2, 1};
  p.TGA_AspectRatio = 8.0;
  p.TGA_Gamma = 2.2;
  p.TGA_Date = 46000.5;  // 2025-12-09 12:00
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WriteTGAStream(s, b, p, progress, &mask);
  ASSERT_FALSE(aborting.load());
  // 32 bits with compression asked: uncompressed, and the flag cleared.
  const std::string bytes(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
  EXPECT_EQ(int(uint8_t(bytes[2])), 2);
  EXPECT_EQ(int(uint8_t(bytes[16])), 32);
  EXPECT_EQ(int(uint8_t(bytes[17])), 0x28);
  EXPECT_EQ(int(uint8_t(bytes[0])), 255);  // 254 ID bytes and a zero
  // The writer changes the caller's record, so the second write below also starts with compression
  // off.
  EXPECT_FALSE(p.TGA_Compressed);
  // The 495-byte extension area sits directly before the 26-byte footer, so it is found by
  // counting back from the end.
  const size_t ext = size_t(bytes.size()) - 26 - 495;
  // Reads a 16-bit value stored low byte first: 0x40, 0x1F gives 0x1F40 = 8000. It captures
  // `bytes`, so it serves only the first written file.
  auto u16 = [&](size_t at) { return int(uint8_t(bytes[at])) | (int(uint8_t(bytes[at + 1])) << 8); };
  // Ratios are stored as two integers: 8.0 as 8000 / 1000 and, below, the gamma 2.2 as 22000 /
  // 10000.
  EXPECT_EQ(u16(ext + 474), 8000);
  EXPECT_EQ(u16(ext + 476), 1000);
  EXPECT_EQ(u16(ext + 478), 22000);
  EXPECT_EQ(u16(ext + 480), 10000);

  auto r = ReadBytes(bytes);
  ASSERT_TRUE(r->ok);
  ASSERT_TRUE(r->mask);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(r->bitmap.GetPixelRGB(x, y), b.GetPixelRGB(x, y));
      EXPECT_EQ(r->mask->GetPixel(x, y), mask.GetPixel(x, y));
    }
  EXPECT_EQ(r->params.TGA_Descriptor, std::string(254, 'i'));
  EXPECT_EQ(r->params.TGA_Author, "An Author");
  EXPECT_EQ(r->params.TGA_ImageName, "The Job");
  EXPECT_EQ(r->params.TGA_Background, (TRGB{3, 2, 1}));
  EXPECT_DOUBLE_EQ(r->params.TGA_AspectRatio, 8.0);
  EXPECT_DOUBLE_EQ(r->params.TGA_Gamma, 2.2);
  // Noon comes back exactly because the file keeps the time in whole hours, minutes and seconds. A
  // fraction finer than a second would not survive.
  EXPECT_DOUBLE_EQ(r->params.TGA_Date, 46000.5);

  // Negative ratios write 0/0, which reads back as the defaults.
  p.TGA_AspectRatio = -1;
  TMemoryStream s2;
  // Without a mask the same bitmap is written at 24 bits instead of 32.
  WriteTGAStream(s2, b, p, progress, nullptr);
  const std::string b2(reinterpret_cast<const char*>(s2.Memory()), size_t(s2.Size()));
  EXPECT_EQ(int(uint8_t(b2[16])), 24);
  EXPECT_EQ(u16(0) * 0 + (int(uint8_t(b2[b2.size() - 26 - 495 + 474])) | int(uint8_t(b2[b2.size() - 26 - 495 + 476]))), 0);
  EXPECT_DOUBLE_EQ(ReadBytes(b2)->params.TGA_AspectRatio, 1.0);
}

TEST(TgaWrite, RunLengthRowsMatchThePlainFile) {
  TIEBitmap b(300, 4, ie24RGB);
  // Every 21 pixels hold 7 that change followed by 14 equal ones, so rows need both literal and
  // repeat packets. At 300 pixels a row also exceeds the 128 that one packet can hold.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 300; ++x) b.SetPixelRGB(x, y, TRGB{uint8_t(x / 7 % 3 == 0 ? x : 9), uint8_t(y), 1});
  TIOParamsVals p;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  TMemoryStream plain, packed;
  p.TGA_Compressed = false;
  WriteTGAStream(plain, b, p, progress, nullptr);
  p.TGA_Compressed = true;
  WriteTGAStream(packed, b, p, progress, nullptr);
  ASSERT_FALSE(aborting.load());
  // Shows that packing took place. Had the flag been ignored, both files would be the same and the
  // pixel checks would still pass.
  EXPECT_LT(packed.Size(), plain.Size());
  auto a = ReadBytes(std::string(reinterpret_cast<const char*>(plain.Memory()), size_t(plain.Size())));
  auto c = ReadBytes(std::string(reinterpret_cast<const char*>(packed.Memory()), size_t(packed.Size())));
  ASSERT_TRUE(a->ok);
  ASSERT_TRUE(c->ok);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 300; ++x) {
      // Each file is compared with the source bitmap and not with the other file, so an error
      // common to both would show. `ASSERT` stops at the first of the 1200 pixels that differs.
      ASSERT_EQ(a->bitmap.GetPixelRGB(x, y), b.GetPixelRGB(x, y));
      ASSERT_EQ(c->bitmap.GetPixelRGB(x, y), b.GetPixelRGB(x, y));
    }
}

}  // namespace

}  // namespace test_tga
