// Portable maps (PBM, PGM, PPM) and wireless bitmaps: the readers against
// netpbm's own conversions and Pillow's pixels, the writers read back by
// netpbm and ImageMagick, the recogniser, and cut or hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/bmpfilt.h"
#include "io/iedetect.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_pxm {

namespace {

// ---- Helpers ----

struct Read {
  // Set from the abort flag after the read; false means that the reader gave up.
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
};

// Runs one of the two readers over bytes in memory, with the bitmap as constructed and fresh
// parameters. The wbmp switch is the caller's choice, so nothing here tests whether the format is
// recognised.
std::unique_ptr<Read> ReadBytes(const std::string& bytes, bool native = false, bool wbmp = false) {
  auto r = std::make_unique<Read>();
  r->params.IsNativePixelFormat = native;
  TMemoryStream s;
  if (!bytes.empty()) s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, so without this step the reader would find no data.
  s.SetPosition(0);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  if (wbmp) ReadWBMPStream(s, &r->bitmap, r->params, false, progress);
  else ReadPXMStream(s, &r->bitmap, r->params, false, progress);
  r->ok = !aborting.load();
  return r;
}

std::unique_ptr<Read> ReadFile(const std::string& path, bool native = false, bool wbmp = false) {
  return ReadBytes(ReadFileBytes(path), native, wbmp);
}

// The image as 8-bit RGB, top row first.
std::vector<TRGB> Pixels(TIEBitmap& b) {
  // GetPixelAsRGB works for the 1-bit and gray formats too, which lets images of different formats
  // be compared as 8-bit colour.
  std::vector<TRGB> out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) out.push_back(b.GetPixelAsRGB(x, y));
  return out;
}

// The largest channel difference; -1 when the sizes differ.
int MaxDiff(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  int worst = 0;
  // The sizes are equal from here on, so both lists have the same length and index i is the same
  // pixel in each.
  const std::vector<TRGB> pa = Pixels(a), pb = Pixels(b);
  for (size_t i = 0; i < pa.size(); ++i)
    worst = std::max({worst, std::abs(pa[i].r - pb[i].r), std::abs(pa[i].g - pb[i].g), std::abs(pa[i].b - pb[i].b)});
  return worst;
}

// A netpbm file of 16-bit samples (P5 or P6 with a maximum above 255) as words, file order.
bool ReadWords(const std::string& path, int& w, int& h, int& channels, std::vector<uint16_t>& words) {
  const std::string d = ReadFileBytes(path);
  char magic[3] = {};
  int maxval = 0, used = 0;
  // The %n stores how many characters the header took and does not count towards the 4 results.
  // With a maximum of 255 or less the samples are single bytes, which this function does not read.
  if (std::sscanf(d.c_str(), "%2s %d %d %d%n", magic, &w, &h, &maxval, &used) != 4 || maxval <= 255) return false;
  channels = magic[1] == '6' ? 3 : 1;
  const size_t n = size_t(w) * h * channels;
  // Checked before any sample is touched. The 1 is the single white-space byte between the maximum
  // and the data, and each sample takes 2 bytes.
  if (d.size() < used + 1 + 2 * n) return false;
  words.resize(n);
  // Samples have the high byte first: 0x12 0x34 gives 0x1234. The casts keep bytes above 127 from
  // turning negative where char is signed.
  for (size_t i = 0; i < n; ++i)
    words[i] = static_cast<uint16_t>((uint8_t(d[used + 1 + 2 * i]) << 8) | uint8_t(d[used + 2 + 2 * i]));
  return true;
}

// Names the tools that several tests share. A test that needs further netpbm programs asks for
// them itself.
bool Netpbm() {
  return HaveTool("pamdepth") && HaveTool("pnmtoplainpnm") && HaveTool("ppmtoppm") && HaveTool("ppmtopgm");
}

std::string Q(const std::string& s) { return ShellQuote(s); }

// ---- Reading against netpbm ----

TEST(PxmRead, MatchesNetpbmAtEveryMaximum) {
  // For gray and colour at four maxima, raw and plain, netpbm makes the file and also the 8-bit
  // reference. Raw files above 255 are read a second time at native depth, and a dithered bitmap
  // covers the 1-bit kinds.
  if (!Netpbm() || !HaveTool("pamditherbw") || !HaveTool("pamtopnm")) LUMARIS_MISSING() << "netpbm is not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // 53 is six bytes and five bits, so the rows of the 1-bit file made from this picture end in
  // padding.
  auto photo = SyntheticPhoto(53, 37);
  const std::string base = dir.File("base.ppm");
  ASSERT_TRUE(WritePPM(*photo, base));
  ASSERT_EQ(RunTool("ppmtopgm " + Q(base) + " > " + Q(dir.File("base.pgm"))), 0);
  struct Kind {
    const char* source;
    const char* ext;
  };
  for (const Kind k : {Kind{"base.ppm", "ppm"}, Kind{"base.pgm", "pgm"}}) {
    // 100 and 4095 need real scaling, one with single-byte and one with two-byte samples. 255 and
    // 65535 are the full ranges of both sample sizes.
    for (const int maxval : {100, 255, 4095, 65535}) {
      for (const bool plain : {false, true}) {
        const std::string name = std::to_string(maxval) + (plain ? "p." : ".") + k.ext;
        SCOPED_TRACE(name);
        const std::string file = dir.File(name);
        ASSERT_EQ(RunTool("pamdepth " + std::to_string(maxval) + " " + Q(dir.File(k.source)) +
                          (plain ? " | pnmtoplainpnm" : "") + " > " + Q(file)),
                  0);
        // The reference is brought to a maximum of 255 and to three channels, so ReadPPM can load
        // it for the gray sources as well.
        ASSERT_EQ(RunTool("pamdepth 255 " + Q(file) + " | ppmtoppm > " + Q(file + ".8.ppm")), 0);
        auto want = ReadPPM(file + ".8.ppm");
        ASSERT_TRUE(want);
        auto got = ReadFile(file);
        ASSERT_TRUE(got->ok);
        EXPECT_EQ(got->bitmap.PixelFormat(), ie24RGB);
        // The second letter tells the kinds apart: "ppm" has a p there and "pgm" a g.
        EXPECT_EQ(got->params.SamplesPerPixel, k.ext[1] == 'p' ? 3 : 1);
        // netpbm rounds where the reader truncates; at 255 and 65535 both are exact.
        EXPECT_LE(MaxDiff(got->bitmap, *want), maxval == 255 || maxval == 65535 ? 0 : 1);

        // The native part needs two-byte binary samples, so files with a maximum up to 255 and
        // plain text files end here.
        if (maxval <= 255 || plain) continue;
        // Native 16 bits: within 1 of netpbm's own scaling to 65535.
        auto native = ReadFile(file, true);
        ASSERT_TRUE(native->ok);
        EXPECT_EQ(native->bitmap.PixelFormat(), k.ext[1] == 'p' ? ieRGB48 : ie16g);
        EXPECT_EQ(native->params.BitsPerSample, 16);
        // The native image is expected on the full 16-bit scale, so the reference is stretched
        // from the file's maximum to 65535 too.
        ASSERT_EQ(RunTool("pamdepth 65535 " + Q(file) + " > " + Q(file + ".16")), 0);
        int w = 0, h = 0, channels = 0;
        std::vector<uint16_t> words;
        ASSERT_TRUE(ReadWords(file + ".16", w, h, channels, words));
        int worst = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
              // A 48-bit row is taken as words in the file's order, red first. Gray goes through
              // GetPixelWord, so c is always 0 there.
              const int v = channels == 3 ? reinterpret_cast<const uint16_t*>(native->bitmap.GetScanline(y))[3 * x + c]
                                          : native->bitmap.GetPixelWord(x, y);
              worst = std::max(worst, std::abs(v - words[size_t(y * w + x) * channels + c]));
            }
        EXPECT_LE(worst, 1);
      }
    }
  }
  // Bitmaps, raw and plain, exactly.
  ASSERT_EQ(RunTool("pamditherbw " + Q(dir.File("base.pgm")) + " | pamtopnm > " + Q(dir.File("bw.pbm"))), 0);
  ASSERT_EQ(RunTool("pnmtoplainpnm " + Q(dir.File("bw.pbm")) + " > " + Q(dir.File("bwp.pbm"))), 0);
  ASSERT_EQ(RunTool("ppmtoppm < " + Q(dir.File("bw.pbm")) + " > " + Q(dir.File("bw.ppm"))), 0);
  auto want = ReadPPM(dir.File("bw.ppm"));
  ASSERT_TRUE(want);
  for (const char* f : {"bw.pbm", "bwp.pbm"}) {
    auto got = ReadFile(dir.File(f));
    ASSERT_TRUE(got->ok) << f;
    EXPECT_EQ(got->bitmap.PixelFormat(), ie1g);
    EXPECT_EQ(got->params.BitsPerSample, 1);
    // Black and white need no scaling, so no difference is allowed.
    EXPECT_EQ(MaxDiff(got->bitmap, *want), 0) << f;
  }
}

TEST(PxmRead, PillowSamples) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is not installed";
  const char* files[] = {"hopper.pnm",       "hopper.ppm",         "hopper_16bit.pgm",        "hopper_16bit_plain.pgm",
                         "hopper_1bit.pbm",  "hopper_1bit_plain.pbm", "hopper_8bit.pgm",     "hopper_8bit.ppm",
                         "hopper_8bit_plain.pgm", "hopper_8bit_plain.ppm", "16_bit_binary.pgm", "courB08.pbm"};
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The script turns 16-bit gray into 8 bits with a whole-number division, cutting off as the
  // reader does: 32768 * 255 // 65535 is 127, where rounding would give 128. That is why the
  // comparison below can ask for no difference at all.
  const std::string script = dir.File("px.py");
  // Pillow's pixels as 8-bit RGB; its 16-bit gray keeps the file's values,
  // which the reader scales by the maximum (65535 in these files).
  std::ofstream(script) << "import sys\nfrom PIL import Image\n"
                           "im = Image.open(sys.argv[1])\n"
                           "if im.mode.startswith('I'):\n"
                           "  g = Image.new('L', im.size)\n"
                           "  g.putdata([v * 255 // 65535 for v in im.getdata()])\n"
                           "  im = g\n"
                           "im.convert('RGB').save(sys.argv[2], 'PPM')\n";
  for (const char* name : files) {
    SCOPED_TRACE(name);
    LUMARIS_TESTIMAGE(path, std::string("pillow/") + name);
    ASSERT_EQ(RunTool("/usr/bin/python3 " + Q(script) + " " + Q(path) + " " + Q(dir.File("want.ppm"))), 0);
    auto want = ReadPPM(dir.File("want.ppm"));
    ASSERT_TRUE(want);
    // By content, as the application opens a file (courB08.pbm holds a PNG).
    TVizidAdIO io;
    io.LoadFromFileAuto(path);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(MaxDiff(*io.IEBitmap(), *want), 0);
  }
  // Native 16 bits equal Pillow's values.
  {
    LUMARIS_TESTIMAGE(path, "pillow/16_bit_binary.pgm");
    auto got = ReadFile(path, true);
    ASSERT_TRUE(got->ok);
    ASSERT_EQ(got->bitmap.PixelFormat(), ie16g);
    // Pillow prints the samples as text, row by row, in the order in which the loops below take
    // them up again.
    const std::string values = CaptureOutput("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                             "im = Image.open(sys.argv[1]); print(' '.join(str(v) for v in im.getdata()))\" " +
                                             Q(path));
    std::istringstream in(values);
    int wrong = 0, n = 0;
    for (int y = 0; y < got->bitmap.Height(); ++y)
      for (int x = 0; x < got->bitmap.Width(); ++x) {
        // -1 is no possible sample. When the text runs out, v keeps it and the pixel counts as
        // wrong, so missing output cannot pass as a match.
        int v = -1;
        in >> v;
        ++n;
        wrong += v != got->bitmap.GetPixelWord(x, y);
      }
    // Pins the number of pixels compared; without it an empty image would pass with no wrong
    // pixels.
    EXPECT_EQ(n, 2000);
    EXPECT_EQ(wrong, 0);
  }
  // A negative size fails, and the caller's image stays.
  LUMARIS_TESTIMAGE(bad, "pillow/negative_size.ppm");
  TVizidAdIO io;
  // Gives the object an image of its own before the bad file is loaded, so that its width of 3 can
  // show afterwards that it was kept.
  io.IEBitmap()->Allocate(3, 2, ie24RGB);
  io.LoadFromFilePXM(bad);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
}

// ---- The format's own cases ----

TEST(PxmRead, HeaderCommentsAndMaxima) {
  // A comment made by hand, anywhere in the header.
  auto r = ReadBytes("P2\n# made by hand\n3 2\n# second\n15\n0 15 7\n15 0 1\n");
  // The two comments stand before the size and before the maximum, so the header reader has to
  // skip them between numbers and still collect both, in order and without the leading "# ".
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->params.Width, 3);
  EXPECT_EQ(r->params.Height, 2);
  EXPECT_EQ(r->params.PXM_Comments, (std::vector<std::string>{"made by hand", "second"}));
  EXPECT_EQ(r->bitmap.GetPixelRGB(1, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(r->bitmap.GetPixelRGB(2, 0), (TRGB{119, 119, 119}));  // trunc(7 * 255 / 15)
  // The last sample is 1, and 1 * 255 / 15 is exactly 17.
  EXPECT_EQ(r->bitmap.GetPixelRGB(2, 1), (TRGB{17, 17, 17}));

  // P5 at 255 is copied; at 100 the value 100 is 255 and 50 is 127.
  r = ReadBytes(std::string("P5 3 1 255\n") + char(0) + char(100) + char(255));
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->bitmap.GetPixelRGB(1, 0), (TRGB{100, 100, 100}));
  r = ReadBytes(std::string("P5 3 1 100\n") + char(0) + char(50) + char(100));
  ASSERT_TRUE(r->ok);
  // 50 * 255 / 100 is 127.5, cut to 127.
  EXPECT_EQ(r->bitmap.GetPixelRGB(1, 0), (TRGB{127, 127, 127}));
  EXPECT_EQ(r->bitmap.GetPixelRGB(2, 0), (TRGB{255, 255, 255}));
  // P6 at 100 is scaled as well, red first in the file; a sample above the maximum counts as the maximum.
  r = ReadBytes(std::string("P6 2 1 100\n") + char(100) + char(50) + char(0) + char(200) + char(1) + char(2));
  ASSERT_TRUE(r->ok);
  // TRGB lists blue first, so the file's 100, 50, 0 appear here in reverse: red 255, green 127,
  // blue 0.
  EXPECT_EQ(r->bitmap.GetPixelRGB(0, 0), (TRGB{0, 127, 255}));
  // The sample 200 is held at 100 and becomes 255. Then 1 gives 2.55, cut to 2, and 2 gives 5.1,
  // cut to 5.
  EXPECT_EQ(r->bitmap.GetPixelRGB(1, 0), (TRGB{5, 2, 255}));
  // Plain data may hold comments too; a word that is no number is 0.
  r = ReadBytes("P3 2 1 255 10 20 # note 99\n 30 x 255 7");
  ASSERT_TRUE(r->ok);
  // The 99 belongs to the comment and is not a sample, so the first pixel is 10, 20, 30 in file
  // order. The x still takes up a place, as red 0 of the second pixel.
  EXPECT_EQ(r->bitmap.GetPixelRGB(0, 0), (TRGB{30, 20, 10}));
  EXPECT_EQ(r->bitmap.GetPixelRGB(1, 0), (TRGB{7, 255, 0}));
  // P1: 1 is black, anything else but 0 is skipped; P4 stores black as 1.
  r = ReadBytes("P1 3 2 1 0#c 1\n1 x 00 1");
  ASSERT_TRUE(r->ok);
  // After the comment is skipped the first row reads 1 0 1. White is a set bit in memory, so it is
  // stored as 010, and 0xE0 selects these three pixels. The second row skips the x and reads 0 0
  // 1, stored as 110; digits need no space between them.
  EXPECT_EQ(r->bitmap.GetScanline(0)[0] & 0xE0, 0x40);
  EXPECT_EQ(r->bitmap.GetScanline(1)[0] & 0xE0, 0xC0);
  r = ReadBytes(std::string("P4 10 1\n") + char(0x0F) + char(0x40));
  ASSERT_TRUE(r->ok);
  // Ten pixels take a full byte and two bits. 0x0F turns over to 0xF0; the two bits 01 of the
  // second byte turn over to 10, which is 0x80 with the rest cleared.
  EXPECT_EQ(r->bitmap.GetScanline(0)[0], 0xF0);
  EXPECT_EQ(r->bitmap.GetScanline(0)[1], 0x80);  // padding bits stay 0
}

TEST(PxmRead, BadOrShortFilesAbortAndKeepTheImage) {
  // Several entries are wrong in one point only. 65536 comes with enough bytes for four two-byte
  // samples, and 4294967297 would wrap to 1 in 32 bits, for which the three bytes present would be
  // enough.
  const std::string cases[] = {
      "P5 2 2 0\n1234",                // maximum 0
      "P5 2 2 65536\n12345678",        // maximum above 16 bits
      "P6 4294967297 1 255\n123",      // width beyond 32 bits
      "P5 0 1 255\n",                  // no columns
      "P7 1 1 255\n1",                 // not a portable map
      "P2 2 2 255\n1 2 3",             // plain data ends early
      "P1 3 1 01",                     // plain bits end early
      "P5 3 2 255\n12345",             // binary data ends early
      "P6 70000 70000 255\n123",       // beyond the bytes left
      "P4 100000 100000\n1",           // beyond the pixel limit
      "",
      "P",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    auto r = std::make_unique<Read>();
    // ReadBytes starts without an earlier picture, so this test sets up its own: 2 x 3 gray pixels
    // of value 9. Size, format and a pixel are checked later, which shows that the contents were
    // kept too.
    r->bitmap.Allocate(2, 3, ie8g);
    r->bitmap.Fill(9);
    TMemoryStream s;
    s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SetPosition(0);
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadPXMStream(s, &r->bitmap, r->params, false, progress);
    EXPECT_TRUE(aborting.load());
    EXPECT_EQ(r->bitmap.Width(), 2);
    EXPECT_EQ(r->bitmap.PixelFormat(), ie8g);
    EXPECT_EQ(r->bitmap.GetPixelByte(1, 2), 9);
  }
}

TEST(PxmRead, EveryPrefixAbortsOrGivesTheWholeImage) {
  // Cuts four files at each possible length: a plain map, an 8-bit gray map, a 16-bit colour map
  // and a wireless bitmap. A cut file must abort or match the whole picture.
  auto photo = SyntheticPhoto(7, 5);
  TIOParamsVals p;
  const std::string plain = "P2\n# c\n3 2\n255\n1 2 3\n4 5 6\n";
  std::vector<std::string> files = {plain};
  for (const int bps : {8, 16}) {
    TMemoryStream s;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    // The two rounds differ in depth and in channels: one byte of gray per pixel, then three
    // two-byte samples.
    p.BitsPerSample = bps;
    p.SamplesPerPixel = bps == 8 ? 1 : 3;
    WritePXMStream(s, *photo, p, progress);
    files.emplace_back(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
  }
  // The index one past the list stands for the wireless bitmap, which is written inside the loop
  // and needs the other reader.
  for (size_t f = 0; f < files.size() + 1; ++f) {
    const bool wbmp = f == files.size();
    std::string whole;
    if (wbmp) {
      TMemoryStream s;
      std::atomic<bool> aborting{false};
      TIOProgressRecord progress(nullptr, nullptr, &aborting);
      WriteWBMPStream(s, *photo, progress);
      whole.assign(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
    } else {
      whole = files[f];
    }
    auto full = ReadBytes(whole, false, wbmp);
    ASSERT_TRUE(full->ok);
    for (size_t n = 0; n < whole.size(); ++n) {
      auto r = ReadBytes(whole.substr(0, n), false, wbmp);
      // A text file may end in its last number's digits: that still is the whole image.
      if (r->ok) { EXPECT_EQ(MaxDiff(r->bitmap, full->bitmap), 0) << f << " " << n; }
    }
    // Half a file can never be complete, so this cut must fail. The loop above would also accept a
    // reader that ignored missing data, as long as the pixels happened to match.
    EXPECT_FALSE(ReadBytes(whole.substr(0, whole.size() / 2), false, wbmp)->ok);
  }
}

// ---- Recognition ----

TEST(PxmDetect, KindsAndOthers) {
  struct Case {
    std::string bytes;
    bool pxm;
  };
  // The negative cases include a P7 file with its own header style, a P5 header with no columns
  // and a P6 header that stops after one number: the letter and digit alone are not enough.
  const Case cases[] = {
      {"P1 1 1 0", true},     {"P2 1 1 255 0", true}, {"P3 1 1 255 0 0 0", true},
      {"P4\n# c\n1 1\n", true}, {"P5 1 1 255 x", true}, {"P6 1 1 255 xxx", true},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\nx", false},
      {"P9 1 1", false},      {"P5 0 1 255", false},  {"P6 1", false},
      {"BM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TMemoryStream s;
    // Four foreign bytes come first, so the recogniser has to start at the current position
    // instead of the stream's beginning, and must return to it.
    s.Write("junk", 4);
    s.Write(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    s.SetPosition(4);
    EXPECT_EQ(IsPXMStream(s), c.pxm);
    EXPECT_EQ(s.Position(), 4);
    // Puts the stream back by hand, so that the next call starts from the right place even if the
    // check above has failed.
    s.SetPosition(4);
    if (c.pxm) {
      EXPECT_EQ(FindStreamFormat(s), ioPXM);
    }
    else EXPECT_NE(FindStreamFormat(s), ioPXM);
  }
}

// A stream of zero bytes that counts what it hands out.
class ZeroStream : public TStream {
public:
  // The size is only a number and no memory stands behind it, so a stream of many megabytes costs
  // nothing.
  explicit ZeroStream(int64_t size) : size_(size) {}
  int64_t Read(void* buffer, int64_t count) override {
    // Holds the count between 0 and what is left. After a seek past the end the remainder is
    // negative, and the lower bound keeps that from reaching memset as a huge size.
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - pos_));
    std::memset(buffer, 0, static_cast<size_t>(n));
    pos_ += n;
    served += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : size_;
    // A seek before the start stops at 0. One past the end is allowed, and the next read then
    // returns nothing.
    pos_ = std::max<int64_t>(0, base + offset);
    return pos_;
  }
  // Adds up the bytes of all reads, so data read twice after a seek count twice.
  int64_t served = 0;

private:
  int64_t size_, pos_ = 0;
};

TEST(PxmDetect, ReadsAtMost64KB) {
  // The stream holds 52,428,800 bytes, and zeros are no header. The recogniser has to give up
  // after at most 65536 of them and go back to the start.
  ZeroStream s(int64_t{50} << 20);
  EXPECT_FALSE(IsPXMStream(s));
  EXPECT_LE(s.served, 65536);
  EXPECT_EQ(s.Position(), 0);
}

// ---- Writing ----

// imgtool convert, then the output's checks.
std::string ImgTool() { return std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool"; }

bool HaveImgTool() { return std::filesystem::exists(ImgTool()); }

// Converts one picture to each kind of map with imgtool, then has netpbm check the header and
// carry the pixels through PNG. Further down it covers the bytes of 16-bit output and the saving
// of 48-bit images.
TEST(PxmWrite, NetpbmAndImageMagickReadWhatWeWrite) {
  if (!HaveImgTool()) LUMARIS_MISSING() << "imgtool not built";
  if (!Netpbm() || !HaveTool("pamfile") || !HaveTool("pnmtopng") || !HaveTool("pngtopam")) LUMARIS_MISSING() << "netpbm";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto photo = SyntheticPhoto(41, 23);
  ASSERT_TRUE(WritePPM(*photo, dir.File("in.ppm")));
  struct Case {
    const char* out;
    const char* fields;
    const char* magic;
  };
  const Case cases[] = {
      {"a.ppm", "", "P6"},
      {"b.pgm", "BitsPerSample=8 SamplesPerPixel=1", "P5"},
      {"c.pbm", "BitsPerSample=1 SamplesPerPixel=1", "P4"},
      {"d.ppm", "BitsPerSample=16 SamplesPerPixel=3", "P6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string out = dir.File(c.out);
    ASSERT_EQ(RunTool(Q(ImgTool()) + " convert " + Q(dir.File("in.ppm")) + " " + Q(out) + " " + c.fields), 0);
    // The first two bytes show that the fields, and not just the file extension, led to the wanted
    // kind of map.
    EXPECT_EQ(ReadFileBytes(out).substr(0, 2), c.magic);
    EXPECT_EQ(RunTool("pamfile " + Q(out) + " > /dev/null"), 0);
    // Through PNG and back with netpbm, against what our reader makes of the file.
    ASSERT_EQ(RunTool("pnmtopng " + Q(out) + " | pngtopam | pamdepth 255 | ppmtoppm > " + Q(out + ".ppm")), 0);
    auto viaPng = ReadPPM(out + ".ppm");
    ASSERT_TRUE(viaPng);
    auto ours = ReadFile(out);
    ASSERT_TRUE(ours->ok);
    EXPECT_EQ(MaxDiff(ours->bitmap, *viaPng), 0);
    // Only the colour files can equal the source; gray and 1-bit output have lost information. The
    // 16-bit file must match as well, as its samples go back to the original 8 bits without loss.
    if (c.magic[1] == '6') { EXPECT_EQ(MaxDiff(*viaPng, *photo), 0); }
  }
  // 16 bits from true colour store v * 257.
  const std::string d = ReadFileBytes(dir.File("d.ppm"));
  // Counts back from the end of the file, 41 * 23 * 6 = 5658 bytes, so the header's length need
  // not be known.
  const size_t data = d.size() - size_t(41) * 23 * 6;
  const TRGB first = photo->GetPixelRGB(0, 0);
  // v * 257 repeats the byte: 200 becomes 51400, which is 0xC8C8. Both bytes of red are therefore
  // the source value, and blue starts at offset 4, after two samples of two bytes.
  EXPECT_EQ(uint8_t(d[data]), first.r);
  EXPECT_EQ(uint8_t(d[data + 1]), first.r);
  EXPECT_EQ(uint8_t(d[data + 4]), first.b);

  // A 48-bit image keeps 16 bits in a file (8 in a stream).
  TVizidAdIO io;
  io.LoadFromFile(dir.File("d.ppm"));
  ASSERT_FALSE(io.Aborting());
  io.IEBitmap()->SetPixelFormat(ieRGB48);
  io.SaveToFilePXM(dir.File("e.ppm"));
  ASSERT_FALSE(io.Aborting());
  if (lumaris_test::NeedTools({"identify"})) { EXPECT_EQ(TrimLineEnds(CaptureOutput("identify -format %z " + Q(dir.File("e.ppm")))), "16"); }
  TMemoryStream s;
  io.Params().BitsPerSample = 8;
  io.SaveToStreamPXM(s);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 2), "P6");
  // The maximum ends the header, so it must appear within the first 20 bytes; the pixels are not
  // searched.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(s.Memory()), 20).find(" 255\n"), std::string::npos);
}

TEST(PxmWrite, CommentsRoundTrip) {
  if (!HaveImgTool()) LUMARIS_MISSING() << "imgtool not built";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto photo = SyntheticPhoto(5, 4);
  ASSERT_TRUE(WritePPM(*photo, dir.File("in.ppm")));
  // Naming the field twice adds two entries. The quotes keep the space of the first one inside a
  // single shell argument.
  ASSERT_EQ(RunTool(Q(ImgTool()) + " convert " + Q(dir.File("in.ppm")) + " " + Q(dir.File("c.ppm")) +
                    " 'PXM_Comments=first one' PXM_Comments=second"),
            0);
  // The second conversion starts from the file just written, so the comments have to pass through
  // our reader and our writer, and from a colour map to a gray one.
  ASSERT_EQ(RunTool(Q(ImgTool()) + " convert " + Q(dir.File("c.ppm")) + " " + Q(dir.File("d.pgm")) +
                    " BitsPerSample=8 SamplesPerPixel=1"),
            0);
  auto r = ReadFile(dir.File("d.pgm"));
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->params.PXM_Comments, (std::vector<std::string>{"first one", "second"}));
  if (lumaris_test::NeedTools({"pamfile"})) { EXPECT_EQ(RunTool("pamfile " + Q(dir.File("d.pgm")) + " > /dev/null"), 0); }

  // A line break inside an entry cannot start header tokens.
  TIOParamsVals p;
  p.PXM_Comments = {"two\nlines 9 9", "x\r255"};
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WritePXMStream(s, *photo, p, progress);
  ASSERT_FALSE(aborting.load());
  auto back = ReadBytes(std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size())));
  ASSERT_TRUE(back->ok);
  EXPECT_EQ(back->bitmap.Width(), 5);
  EXPECT_EQ(back->params.PXM_Comments, (std::vector<std::string>{"two lines 9 9", "x 255"}));
  EXPECT_EQ(MaxDiff(back->bitmap, *photo), 0);
}

TEST(PxmWrite, OneBitStoresWhiteAsZero) {
  TIEBitmap b(10, 2, ie1g);
  b.Fill(1);  // white
  // Clears the top bit, which makes the leftmost pixel of the second row black.
  b.GetScanline(1)[0] = 0x7F;
  TIOParamsVals p;
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WritePXMStream(s, b, p, progress);
  const std::string bytes(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
  // The white row becomes two zero bytes and the single black pixel 0x80. The six unused bits of
  // each row's second byte must be 0 as well, although white pixels are set bits in memory.
  ASSERT_EQ(bytes, std::string("P4 10 2\n") + char(0) + char(0) + char(0x80) + char(0));
}

// A stream that takes `room` bytes and then no more.
class ShortStream : public TMemoryStream {
public:
  explicit ShortStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // Takes as much as still fits and returns that smaller count, without raising an error. With
    // room for 3 bytes, a first write of 10 returns 3 and the next returns 0, so the writers have
    // to compare the count returned.
    return TMemoryStream::Write(buffer, std::max<int64_t>(0, std::min(count, room_ - Size())));
  }

private:
  int64_t room_;
};

TEST(PxmWrite, ShortStreamsAbort) {
  auto photo = SyntheticPhoto(20, 10);
  for (const bool wbmp : {false, true}) {
    // Writes the same picture with the writer under test and returns whether it aborted, so the
    // full stream and the short ones go through identical steps.
    auto write = [&](TStream& s) {
      std::atomic<bool> aborting{false};
      TIOProgressRecord progress(nullptr, nullptr, &aborting);
      TIOParamsVals p;
      if (wbmp) WriteWBMPStream(s, *photo, progress);
      else WritePXMStream(s, *photo, p, progress);
      return aborting.load();
    };
    TMemoryStream whole;
    // The unlimited write has to succeed first; it also supplies the size from which the limits
    // below are derived.
    ASSERT_FALSE(write(whole));
    // The limits stop the writer at the first byte, inside the header, in the middle of the data
    // and one byte before the end. The last case needs a check on the final write too.
    for (const int64_t room : {int64_t{0}, int64_t{3}, whole.Size() / 2, whole.Size() - 1}) {
      SCOPED_TRACE(std::to_string(room) + (wbmp ? " wbmp" : " pxm"));
      ShortStream s(room);
      EXPECT_TRUE(write(s));
    }
  }
}

// ---- Wireless bitmaps ----

TEST(Wbmp, HeaderBytesAndNetpbm) {
  TIEBitmap b(200, 3, ie1g);
  b.Fill(0);
  b.SetPixelByte(0, 0, 1);
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WriteWBMPStream(s, b, progress);
  ASSERT_FALSE(aborting.load());
  const auto* m = static_cast<const uint8_t*>(s.Memory());
  // After two zero bytes come width and height in groups of seven bits, with the top bit set while
  // more follow. 200 is 1 * 128 + 72, so it takes 0x81 0x48, while the height 3 fits one byte.
  EXPECT_EQ(std::vector<uint8_t>(m, m + 5), (std::vector<uint8_t>{0, 0, 0x81, 0x48, 3}));
  // 200 pixels fill exactly 25 bytes per row, which gives 5 + 75 = 80 bytes.
  EXPECT_EQ(s.Size(), 5 + 25 * 3);

  if (!HaveTool("pbmtowbmp") || !HaveTool("wbmptopbm") || !HaveTool("ppmtoppm") || !HaveTool("pamditherbw"))
    LUMARIS_MISSING() << "netpbm is not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // 37 x 11 has one-byte sizes and padded rows. 600 x 300 needs two bytes for each side: 600 is 4
  // * 128 + 88, and 300 is 2 * 128 + 44.
  for (const auto& [w, h] : {std::pair{37, 11}, std::pair{600, 300}}) {
    SCOPED_TRACE(w);
    auto photo = SyntheticPhoto(w, h);
    ASSERT_TRUE(WritePPM(*photo, dir.File("p.ppm")));
    ASSERT_EQ(RunTool("ppmtopgm " + Q(dir.File("p.ppm")) + " | pamditherbw | pamtopnm > " + Q(dir.File("p.pbm"))), 0);
    ASSERT_EQ(RunTool("pbmtowbmp " + Q(dir.File("p.pbm")) + " > " + Q(dir.File("p.wbmp"))), 0);
    // The PBM file is the common source of both directions, so its colour version serves as the
    // reference for netpbm's file and for ours.
    ASSERT_EQ(RunTool("ppmtoppm < " + Q(dir.File("p.pbm")) + " > " + Q(dir.File("want.ppm"))), 0);
    auto want = ReadPPM(dir.File("want.ppm"));
    ASSERT_TRUE(want);
    // netpbm's file reads as its PBM does.
    auto theirs = ReadFile(dir.File("p.wbmp"), false, true);
    ASSERT_TRUE(theirs->ok);
    EXPECT_EQ(MaxDiff(theirs->bitmap, *want), 0);
    // Ours, full size, give the source back through wbmptopbm.
    TVizidAdIO io;
    // Loads the netpbm bitmap through the application's own object, so the saving side is tested
    // with a picture that came from a file.
    io.LoadFromFile(dir.File("p.pbm"));
    ASSERT_FALSE(io.Aborting());
    io.SaveToFileWBMP(dir.File("o.wbmp"));
    ASSERT_FALSE(io.Aborting());
    ASSERT_EQ(RunTool("wbmptopbm " + Q(dir.File("o.wbmp")) + " | ppmtoppm > " + Q(dir.File("o.ppm"))), 0);
    auto back = ReadPPM(dir.File("o.ppm"));
    ASSERT_TRUE(back);
    EXPECT_EQ(MaxDiff(*back, *want), 0);
  }
}

TEST(Wbmp, BadHeaders) {
  // The lengths are given outright, because the strings contain zero bytes that would otherwise
  // end them. The first two files carry all the pixels of a 2 x 2 image, so the header alone is
  // wrong. 16 x 16 pixels need 32 bytes and the file has 1; FF FF 7F is 2097151 for each side.
  const std::string cases[] = {
      std::string("\x01\x00\x02\x02\x00\x00", 6),        // type 1
      std::string("\x00\x01\x02\x02\x00\x00", 6),        // fixed header 1
      std::string("\x00\x00\x00\x02\x00\x00", 6),        // width 0
      std::string("\x00\x00\x81\x81\x81\x81\x01", 7),    // a five-byte integer
      std::string("\x00\x00\x10\x10\x00", 5),            // rows missing
      std::string("\x00\x00\xFF\xFF\x7F\xFF\xFF\x7F", 8),  // beyond the bytes left
  };
  for (const std::string& bytes : cases) EXPECT_FALSE(ReadBytes(bytes, false, true)->ok);
}

}  // namespace

}  // namespace test_pxm
