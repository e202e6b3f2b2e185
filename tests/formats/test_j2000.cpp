// JPEG 2000: our writer against opj_decompress and opj_dump, our reader
// against opj_decompress on opj_compress outputs and against Pillow on its
// sample files, the option text, detection, cut and failing streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <locale>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "formats/iej2000.h"
#include "io/iedetect.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "tests/formats/pnm_reader.h"
#include "tests/common/require.h"
#include "tests/common/shortstream.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_j2000 {

namespace {

// The outcome of one decode. The reader reports failure through the abort flag, so ok is the
// inverse of that flag and not a return value.
struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
};

// Decodes a whole file held in memory. The stream is given a pointer into bytes, so the string has
// to live until the read ends; a temporary passed by the caller does. With preview set only the
// header is read, which fills params and leaves the bitmap empty.
std::unique_ptr<Loaded> ReadBytes(const std::string& bytes, bool preview = false) {
  auto r = std::make_unique<Loaded>();
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  ReadJ2000Stream(s, &r->bitmap, r->params, preview, progress);
  r->ok = !aborting.load();
  return r;
}

// The tests need all three tools: one makes the streams, one is the reference decoder and one
// prints the header fields.
bool HaveOpj() { return HaveTool("opj_compress") && HaveTool("opj_decompress") && HaveTool("opj_dump"); }

// A test image with every kind of content: gradients, edges and noise.
std::unique_ptr<TIEBitmap> Pattern(int w, int h) {
  auto b = SyntheticPhoto(w, h);
  // Overwrites each seventh column with a colour unrelated to its neighbours, which gives hard
  // vertical edges. The casts wrap: x = 91 gives 273, stored as 17.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 7) b->SetPixelRGB(x, y, TRGB{uint8_t(x * 3), uint8_t(255 - y), 0});
  return b;
}

// Peak signal-to-noise ratio in decibels over the three colour channels; alpha is not counted. The
// loops follow the size of a, so b must be at least as large.
double Psnr(TIEBitmap& a, TIEBitmap& b) {
  double se = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const TRGB p = a.GetPixelAsRGB(x, y), q = b.GetPixelAsRGB(x, y);
      se += double(p.r - q.r) * (p.r - q.r) + double(p.g - q.g) * (p.g - q.g) + double(p.b - q.b) * (p.b - q.b);
    }
  const double mse = se / (3.0 * a.Width() * a.Height());
  // Equal images would divide by zero, so they score a fixed 99. Otherwise a mean squared error of
  // about 65 gives 65025 / 65 = 1000, which is 30 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// ---- Writer ----

enum class Kind { OneBit, Gray, RGB, RGBA };

struct WriteCase {
  const char* name;
  Kind kind;
};

// Writes each kind of image in both containers and checks the result three ways: the header fields
// through opj_dump, the samples through opj_decompress, and the samples again through our own
// reader. The last two use the same expectation, so a fault shared by our writer and reader still
// shows against the tool.
TEST(J2000Write, LosslessRoundTripsThroughOpenJpegTools) {
  if (!HaveOpj()) LUMARIS_MISSING() << "OpenJPEG tools are not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The width is no multiple of 8, so a 1-bit row ends in a partly used byte: 37 pixels fill four
  // bytes and five bits of a fifth.
  const int w = 37, h = 29;
  const WriteCase cases[] = {{"onebit", Kind::OneBit}, {"gray", Kind::Gray}, {"rgb", Kind::RGB}, {"rgba", Kind::RGBA}};
  for (const WriteCase& c : cases) {
    for (const bool codeStream : {false, true}) {
      const std::string out = dir.File(std::string(c.name) + (codeStream ? ".j2k" : ".jp2"));
      SCOPED_TRACE(out);
      auto src = Pattern(w, h);
      if (c.kind == Kind::OneBit) {
        auto one = std::make_unique<TIEBitmap>(w, h, ie1g);
        // Pixel x sits in byte x >> 3 with the leftmost pixel in the top bit: x = 10 is byte 1
        // under mask 0x20. The expected values are read back from this bitmap, so the pattern
        // formula is not repeated later.
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) one->GetScanline(y)[x >> 3] |= ((x * y + x) % 3 == 0) ? 0x80 >> (x & 7) : 0;
        src = std::move(one);
      }
      // The alpha values differ between neighbours and wrap past 255: x = 36, y = 28 gives 280,
      // stored as 24. Pixel (0, 0) gets 0, so the plane is not opaque and has to be written.
      if (c.kind == Kind::RGBA)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) src->SetAlpha(x, y, uint8_t(x * 7 + y));
      TVizidAdIO io;
      // The io object does not outlive the bitmap it is attached to: src is declared first and so
      // is destroyed last.
      io.SetAttachedTIEBitmap(src.get());
      // The 1-bit case also gets colour space 1, yet one component is expected below, so there the
      // bitmap's own format has to decide.
      io.Params().J2000_ColorSpace = c.kind == Kind::Gray ? 0 : 1;
      // The two containers also cover two progression orders, LRCP (0) for the JP2 file and RLCP
      // (1) for the bare code stream.
      io.Params().J2000_ProgressionOrder = codeStream ? 1 : 0;
      if (codeStream)
        io.SaveToFileJ2K(out);
      else
        io.SaveToFileJP2(out);
      ASSERT_FALSE(io.Aborting());
      // The saving record is not changed by a 1-bit save.
      EXPECT_EQ(io.Params().BitsPerSample, 8);
      EXPECT_EQ(io.Params().J2000_ColorSpace, c.kind == Kind::Gray ? 0 : 1);

      // What the pixels should come back as.
      auto expect = [&](int x, int y, int ch) -> int {
        // Shifts the wanted bit down to bit 0, so the expected sample is 0 or 1 and not 0 or 255,
        // as it is stored at a precision of 1.
        if (c.kind == Kind::OneBit) return (src->GetScanline(y)[x >> 3] >> (7 - (x & 7))) & 1;
        const TRGB p = src->GetPixelRGB(x, y);
        // Integer luma with weights that sum to 100, rounded down: (10, 20, 30) gives 1870 / 100 =
        // 18. The exact comparison below depends on the writer using the same weights and the same
        // rounding.
        if (c.kind == Kind::Gray) return (p.r * 21 + p.g * 71 + p.b * 8) / 100;
        return ch == 0 ? p.r : ch == 1 ? p.g : ch == 2 ? p.b : src->GetAlpha(x, y);
      };
      const int channels = c.kind == Kind::RGBA ? 4 : (c.kind == Kind::RGB ? 3 : 1);

      // opj_dump: order, component count and precision.
      const std::string dump = CaptureOutput("opj_dump -i " + ShellQuote(out) + " 2>/dev/null");
      EXPECT_NE(dump.find("numcomps=" + std::to_string(channels)), std::string::npos) << dump;
      // The line feed after the 0 matters: without it the search for order 0 would also match
      // "prg=0x1".
      EXPECT_NE(dump.find(std::string("prg=") + (codeStream ? "0x1" : "0\n")), std::string::npos);
      EXPECT_NE(dump.find(std::string("prec=") + (c.kind == Kind::OneBit ? "1" : "8")), std::string::npos);

      // opj_decompress gives the source back exactly.
      const std::string dec = dir.File(std::string(c.name) + (channels == 4 ? ".pnm" : channels == 3 ? ".ppm" : ".pgm"));
      ASSERT_EQ(RunTool("opj_decompress -i " + ShellQuote(out) + " -o " + ShellQuote(dec) + " >/dev/null 2>&1"), 0);
      Pnm pnm;
      ASSERT_TRUE(ReadPnm(dec, pnm));
      ASSERT_EQ(pnm.w, w);
      ASSERT_EQ(pnm.h, h);
      ASSERT_EQ(pnm.depth, channels);
      // The tool writes RGBA as 16-bit PAM.
      const int scale = channels == 4 && pnm.maxval == 65535 ? 257 : 1;
      // Mismatches are counted and asserted once, so a broken image gives one failure with a
      // number and not thousands of messages.
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int ch = 0; ch < channels; ++ch) wrong += pnm.at(x, y, ch) != expect(x, y, ch) * scale;
      EXPECT_EQ(wrong, 0);

      // Our reader gives the source back too, 1-bit as ie1g and RGBA with its alpha.
      auto r = ReadBytes(ReadFileBytes(out));
      ASSERT_TRUE(r->ok);
      // Gray has no format of its own on the way back: it arrives as ie24RGB with three equal
      // channels, which the single-channel comparison below checks.
      EXPECT_EQ(r->bitmap.PixelFormat(), c.kind == Kind::OneBit ? ie1g : ie24RGB);
      EXPECT_EQ(r->bitmap.HasAlphaChannel(), c.kind == Kind::RGBA);
      wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          if (c.kind == Kind::OneBit) {
            wrong += ((r->bitmap.GetScanline(y)[x >> 3] >> (7 - (x & 7))) & 1) != expect(x, y, 0);
            continue;
          }
          const TRGB p = r->bitmap.GetPixelRGB(x, y);
          if (channels == 1)
            wrong += p.r != expect(x, y, 0) || p.g != p.r || p.b != p.r;
          else
            wrong += p.r != expect(x, y, 0) || p.g != expect(x, y, 1) || p.b != expect(x, y, 2);
          if (channels == 4) wrong += r->bitmap.GetAlpha(x, y) != expect(x, y, 3);
        }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// J2000_Rate is a fraction of the raw size, not a ratio: 0.1 of 256 x 192 x 3 = 147456 bytes asks
// for about 14746 bytes.
TEST(J2000Write, RateGivesTheRatioAndQuality) {
  const int w = 256, h = 192;
  auto src = Pattern(w, h);
  TIOParamsVals p;
  p.J2000_Rate = 0.1;
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WriteJ2000Stream(s, *src, p, 1, progress);
  ASSERT_FALSE(aborting.load());
  const double raw = double(w) * h * 3;
  // The encoder cuts at coding pass boundaries and adds headers, so the size may miss the target
  // by 5 percent, here about 737 bytes either way.
  EXPECT_NEAR(double(s.Size()), raw / 10, raw / 10 * 0.05);
  auto r = ReadBytes(std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size())));
  ASSERT_TRUE(r->ok);
  EXPECT_GT(Psnr(*src, r->bitmap), 30.0);
}

// An alpha plane that is present but opaque everywhere must not be stored. A single pixel below
// 255 is enough to store it.
TEST(J2000Write, AlphaOnlyWhenSomethingIsTransparent) {
  for (const bool transparent : {false, true}) {
    TIEBitmap b(6, 5, ie24RGB);
    b.GetAlphaChannel();  // an opaque plane
    if (transparent) b.SetAlpha(2, 3, 0);
    TIOParamsVals p;
    TMemoryStream s;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WriteJ2000Stream(s, b, p, 0, progress);
    ASSERT_FALSE(aborting.load());
    auto r = ReadBytes(std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size())));
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->bitmap.HasAlphaChannel(), transparent);
    if (transparent) {
      // The one transparent pixel comes back in its place, and an untouched pixel stays opaque.
      EXPECT_EQ(r->bitmap.GetAlpha(2, 3), 0);
      EXPECT_EQ(r->bitmap.GetAlpha(0, 0), 255);
    }
  }
}

// The option text is parsed by name and number, so a decimal comma from the user's locale would
// break it. The checks are EXPECT and not ASSERT, so a failure still reaches the line that
// restores the global locale.
TEST(J2000Write, OptionTextUsesAPointInEveryLocale) {
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The new locale takes ownership of the facet, so the bare new needs no delete. global() returns
  // the previous locale, which is kept for the restore.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  EXPECT_EQ(IEJ2000OptionsText(0.5, 1), "rate=0.5 prg=rlcp");
  EXPECT_EQ(IEJ2000OptionsText(1.0, 0), "rate=1 prg=lrcp");
  // 7 is no known progression order, so the prg part is left out and the rate stands alone.
  EXPECT_EQ(IEJ2000OptionsText(0.25, 7), "rate=0.25");
  std::locale::global(saved);
}

// A failed write has to show in the abort flag, wherever in the output it happens, and a failed
// save to a file must not touch what was there before.
TEST(J2000Write, FailuresAbortAndKeepTheOldFile) {
  auto src = Pattern(40, 30);
  // A full disk part way.
  for (const int limit : {0, 20, 300}) {
    TShortWriteStream s(limit);
    TIOParamsVals p;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WriteJ2000Stream(s, *src, p, 0, progress);
    EXPECT_TRUE(aborting.load()) << limit;
  }
  // An empty image writes nothing; a failed file save leaves the old file whole.
  TempDir dir;
  const std::string target = dir.File("old.jp2");
  WriteFileBytes(target, "old bytes");
  // A default-constructed bitmap has no pixels, which makes the save fail without any trouble on
  // the disk.
  TIEBitmap empty;
  TVizidAdIO io;
  io.SetAttachedTIEBitmap(&empty);
  io.SaveToFileJP2(target);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(ReadFileBytes(target), "old bytes");
}

// ---- Reader ----

struct ReadCase {
  // Also the stem of the case's file names in the shared temporary directory, so it must be unique
  // and fit for a file name.
  const char* name;
  // Writes the source file into `in` and names opj_compress's extra arguments.
  std::function<void(const std::string& in, std::string& args)> make;
  // The 8-bit value expected from the opj_decompress sample (with its maxval).
  std::function<int(int sample, int maxval)> expected;
  // The largest difference allowed in any channel of any pixel. It is 0 except for the YCbCr case,
  // where two colour conversions may round differently by one level.
  int tolerance;
};

// Builds a binary PGM from a function of the pixel position, which must return values from 0 to
// maxval.
std::string PgmBytes(int w, int h, int maxval, const std::function<int(int, int)>& f) {
  std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = f(x, y);
      // PGM stores samples above 8 bits in two bytes, high byte first: 4095 becomes 0x0F 0xFF.
      if (maxval > 255) s += char(v >> 8);
      s += char(v & 255);
    }
  return s;
}

// Each case makes a source file, compresses it with opj_compress and decodes the result with both
// readers. The tool's samples are reduced to 8 bits by the case's own rule before they are
// compared with ours.
TEST(J2000Read, OpenJpegOutputsAgainstOpjDecompress) {
  if (!HaveOpj()) LUMARIS_MISSING() << "OpenJPEG tools are not installed";
  TempDir dir;
  const int w = 33, h = 21;
  const std::vector<ReadCase> cases = {
      {"rgb8",
       [&](const std::string& in, std::string&) {
         auto b = Pattern(w, h);
         WritePPM(*b, in + ".ppm");
       },
       [](int v, int) { return v; }, 0},
      {"gray12",
       [&](const std::string& in, std::string&) {
         // The expected value keeps the top 8 of 12 bits, so 4095 becomes 255. Any other maxval
         // gives -1, which no pixel can match, so the case also checks that the precision
         // survived.
         WriteFileBytes(in + ".pgm", PgmBytes(w, h, 4095, [](int x, int y) { return (x * 131 + y * 97) % 4096; }));
       },
       [](int v, int maxval) { return maxval == 4095 ? v >> 4 : -1; }, 0},
      {"gray16",
       [&](const std::string& in, std::string&) {
         // The formula reaches 83892 in the last pixel, so the modulo makes it wrap and the
         // samples cover low and high values.
         WriteFileBytes(in + ".pgm", PgmBytes(w, h, 65535, [](int x, int y) { return (x * 2011 + y * 977) % 65536; }));
       },
       [](int v, int) { return v >> 8; }, 0},
      {"gray4",
       [&](const std::string& in, std::string& args) {
         std::string raw;
         // Raw input takes one byte per sample even at 4 bits. The expected factor of 17 stretches
         // 0 to 15 over the full byte: 15 * 17 = 255.
         for (int y = 0; y < h; ++y)
           for (int x = 0; x < w; ++x) raw += char((x + y) % 16);
         WriteFileBytes(in + ".raw", raw);
         args = "-F " + std::to_string(w) + "," + std::to_string(h) + ",1,4,u";
       },
       [](int v, int maxval) { return maxval == 15 ? v * 17 : -1; }, 0},
      {"signed12",
       [&](const std::string& in, std::string& args) {
         std::string raw;
         for (int y = 0; y < h; ++y)
           for (int x = 0; x < w; ++x) {
             // Covers the signed 12-bit range from -2048 to 2047. The two bytes go out high byte
             // first in two's complement, so -2048 is written as 0xF8 0x00.
             const int v = (x * 173 + y * 59) % 4096 - 2048;
             raw += char((v >> 8) & 255);
             raw += char(v & 255);
           }
         WriteFileBytes(in + ".raw", raw);
         args = "-F " + std::to_string(w) + "," + std::to_string(h) + ",1,12,s";
       },
       [](int v, int) { return v >> 4; }, 0},
      {"ycc420",
       [&](const std::string& in, std::string& args) {
         std::string raw;
         // Halved sizes round up, so the odd last column and row still have chroma: 33 x 21 luma
         // samples go with 17 x 11 chroma samples.
         const int cw = (w + 1) / 2, ch = (h + 1) / 2;
         for (int y = 0; y < h; ++y)
           for (int x = 0; x < w; ++x) raw += char(40 + (x * 5 + y * 3) % 180);
         // The planes follow the luma one after the other, Cb and then Cr. Cb changes only down
         // the image and Cr only across it, so swapped or misplaced planes change the colours.
         for (int c = 0; c < 2; ++c)
           for (int y = 0; y < ch; ++y)
             for (int x = 0; x < cw; ++x) raw += char(c ? 100 + x * 3 : 160 - y * 4);
         WriteFileBytes(in + ".raw", raw);
         args = "-F " + std::to_string(w) + "," + std::to_string(h) + ",3,8,u@1x1:2x2:2x2";
       },
       [](int v, int) { return v; }, 1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir.File(c.name);
    std::string args;
    // Must run before the input name is chosen below: it writes the file, and args stays empty for
    // PGM and PPM sources and is filled for raw ones.
    c.make(base, args);
    const std::string in = args.empty() ? (ReadFileBytes(base + ".ppm").empty() ? base + ".pgm" : base + ".ppm")
                                        : base + ".raw";
    const std::string j2k = base + ".j2k";
    ASSERT_EQ(RunTool("opj_compress -i " + ShellQuote(in) + " -o " + ShellQuote(j2k) + " -n 4 " + args +
                      " >/dev/null 2>&1"),
              0);
    auto r = ReadBytes(ReadFileBytes(j2k));
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->bitmap.Width(), w);
    ASSERT_EQ(r->bitmap.Height(), h);
    // The output extension follows the component count our reader reports, so a wrong count sends
    // the tool to the wrong format.
    const std::string dec = base + "-opj" + (r->params.SamplesPerPixel == 3 ? ".ppm" : ".pgm");
    ASSERT_EQ(RunTool("opj_decompress -i " + ShellQuote(j2k) + " -o " + ShellQuote(dec) + " >/dev/null 2>&1"), 0);
    Pnm pnm;
    ASSERT_TRUE(ReadPnm(dec, pnm));
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TRGB p = r->bitmap.GetPixelRGB(x, y);
        const int ours[3] = {p.r, p.g, p.b};
        for (int ch = 0; ch < 3; ++ch) {
          // A gray reference has one sample per pixel, so all three of our channels are held
          // against it.
          const int want = c.expected(pnm.at(x, y, pnm.depth == 3 ? ch : 0), pnm.maxval);
          worst = std::max(worst, std::abs(ours[ch] - want));
        }
      }
    EXPECT_LE(worst, c.tolerance);
    if (std::string(c.name) == "ycc420") {
      // Each chroma sample covers 2 x 2 pixels: pixels of one block differ
      // only by their luma.
      const TRGB a = r->bitmap.GetPixelRGB(2, 2), b = r->bitmap.GetPixelRGB(3, 3);
      EXPECT_EQ(int(a.r) - int(b.r), int(a.b) - int(b.b));
    }
    if (std::string(c.name) == "signed12") {
      // The stored-value entry gives the signed samples exactly.
      const std::string bytes = ReadFileBytes(j2k);
      // The stream reads from the named string, which therefore has to live as long as the stream
      // does.
      TIEMemStream s2(bytes.data(), int64_t(bytes.size()));
      TIEBitmap stored;
      TIEJ2000StoredInfo info;
      std::atomic<bool> aborting{false};
      TIOProgressRecord progress(nullptr, nullptr, &aborting);
      ASSERT_TRUE(ReadJ2000StoredSamples(s2, -1, stored, info, progress));
      EXPECT_EQ(stored.PixelFormat(), ie16g);
      EXPECT_TRUE(info.Signed);
      EXPECT_EQ(info.Precision, 12);
      // The stored words carry the sign in two's complement, so the cast to int16_t recovers it:
      // pixel (0, 0) is 0xF800, which is -2048.
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          wrong += int16_t(stored.GetPixelWord(x, y)) != (x * 173 + y * 59) % 4096 - 2048;
      EXPECT_EQ(wrong, 0);
    }
  }
}

// The codec's structures are charged to the load from the main header (the
// hostile table's 108 bytes of the smallest precincts are refused): an
// encoder's small precincts and code blocks at a low rate, tiled or not,
// still read through the program's load as opj_decompress reads them.
TEST(J2000Read, SmallPrecinctsOfAnEncoderReadThroughTheLoadsBudget) {
  if (!HaveOpj()) LUMARIS_MISSING() << "OpenJPEG tools are not installed";
  TempDir dir;
  const int w = 1000, h = 750;
  auto b = Pattern(w, h);
  const std::string ppm = dir.File("in.ppm");
  ASSERT_TRUE(WritePPM(*b, ppm));
  const struct {
    const char* name;
    const char* args;
  } cases[] = {
      {"precincts of 64, blocks of 32, rate 200", "-c [64,64] -b 32,32 -r 200"},
      {"precincts of 128 then 64, tiles of 256, rate 50", "-c [128,128],[64,64] -t 256,256 -r 50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string j2k = dir.File("f.j2k"), dec = dir.File("f.ppm");
    ASSERT_EQ(RunTool("opj_compress -i " + ShellQuote(ppm) + " -o " + ShellQuote(j2k) + " " + c.args +
                      " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(RunTool("opj_decompress -i " + ShellQuote(j2k) + " -o " + ShellQuote(dec) + " >/dev/null 2>&1"), 0);
    // Goes through LoadFromFile and not ReadBytes, because the memory budget under test belongs to
    // the program's load.
    TVizidAdIO io;
    io.LoadFromFile(j2k);
    ASSERT_FALSE(io.Aborting()) << IELoadLastRefusal();
    TIEBitmap& got = *io.IEBitmap();
    Pnm pnm;
    ASSERT_TRUE(ReadPnm(dec, pnm));
    ASSERT_EQ(got.Width(), w);
    ASSERT_EQ(got.Height(), h);
    int wrong = 0;
    // Comparing 108 rows by 200 columns is enough here. There is no tolerance although the files
    // are lossy, since both decoders must get the same values from the same stream.
    for (int y = 0; y < h; y += 7)
      for (int x = 0; x < w; x += 5) {
        const TRGB p = got.GetPixelRGB(x, y);
        wrong += p.r != pnm.at(x, y, 0) || p.g != pnm.at(x, y, 1) || p.b != pnm.at(x, y, 2);
      }
    EXPECT_EQ(wrong, 0);
  }
}

// Pillow's sample files read as Pillow reads them; those Pillow cannot read
// either fail cleanly or read as opj_decompress does.
TEST(J2000Read, PillowSamples) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is not installed";
  LUMARIS_TESTIMAGE(dir, "pillow");
  TempDir tmp;
  const char* files[] = {"00r0_gray_l.jp2", "00r1_graya_la.jp2", "16bit.cropped.jp2", "balloon_eciRGBv2_aware.jp2",
                         "comment.jp2", "expected_to_read.jp2", "not_enough_data.jp2", "rgb_trns_ycbc.jp2",
                         "test-card-lossless.jp2", "test-card-lossy-tiled.jp2", "unbound_variable.jp2",
                         "zero_dpi.jp2", "16bit.cropped.j2k", "9bit.j2k", "issue_6194.j2k", "rgb_trns_ycbc.j2k",
                         "unknown_mode.j2k", "zero_height.j2k"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    // Our reader runs first because the precision it reports decides the shift handed to the
    // Python script.
    auto r = ReadBytes(ReadFileBytes(path));
    // Pillow's pixels as RGBA bytes, 16-bit gray reduced by the precision we report.
    const int shift = r->ok ? std::max(0, r->params.BitsPerSample - 8) : 0;
    const std::string out = tmp.File("pil.bin");
    // Exit code 3 tells that Pillow could not open or decode the file. Gray with alpha loses its
    // alpha here and turns opaque in the RGBA output, so for such a file our reader is expected to
    // give no transparency either.
    const std::string script =
        "import sys\n"
        "from PIL import Image\n"
        "try:\n"
        "  im = Image.open(sys.argv[1]); im.load()\n"
        "except Exception:\n"
        "  sys.exit(3)\n"
        "if im.mode == 'I;16':\n"
        "  im = Image.frombytes('L', im.size, bytes((v >> int(sys.argv[3])) & 255 for v in im.getdata()))\n"
        "if im.mode == 'LA': im = im.convert('L')\n"
        "open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes())\n";
    WriteFileBytes(tmp.File("pil.py"), script);
    const int rc = RunTool("/usr/bin/python3 " + ShellQuote(tmp.File("pil.py")) + " " + ShellQuote(path) + " " +
                           ShellQuote(out) + " " + std::to_string(shift) + " 2>/dev/null");
    // Pillow rounds samples above 8 bits and wraps its top value to 0:
    // there opj_decompress is the reference.
    if (rc != 0 || (r->ok && shift > 0)) {
      // Pillow fails: ours fails too, or reads what opj_decompress reads.
      if (!r->ok) continue;
      const std::string dec = tmp.File(r->params.SamplesPerPixel == 3 ? "opj.ppm" : "opj.pgm");
      // The output name is shared by the files of the loop, so an old result is removed first and
      // cannot pass for this one's. It may not exist, so the return value does not matter.
      std::remove(dec.c_str());
      if (RunTool("opj_decompress -i " + ShellQuote(path) + " -o " + ShellQuote(dec) + " >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "neither Pillow nor opj_decompress reads it, but we do";
        continue;
      }
      Pnm pnm;
      ASSERT_TRUE(ReadPnm(dec, pnm));
      int worst = 0;
      for (int y = 0; y < pnm.h; ++y)
        for (int x = 0; x < pnm.w; ++x) {
          const TRGB p = r->bitmap.GetPixelRGB(x, y);
          worst = std::max(worst, std::abs(p.r - (pnm.at(x, y, 0) >> shift)));
        }
      // One level of difference is allowed where Pillow failed, and none where opj_decompress only
      // stands in for Pillow's rounding.
      EXPECT_LE(worst, rc != 0 ? 1 : 0);
      continue;
    }
    ASSERT_TRUE(r->ok) << "Pillow reads it";
    const std::string px = ReadFileBytes(out);
    // Checked before the loop because the offsets below are computed from our bitmap's size and
    // would run past the data if Pillow's image were smaller.
    ASSERT_EQ(px.size(), size_t(r->bitmap.Width()) * r->bitmap.Height() * 4);
    int worst = 0, alphaWrong = 0;
    for (int y = 0; y < r->bitmap.Height(); ++y)
      for (int x = 0; x < r->bitmap.Width(); ++x) {
        const TRGB p = r->bitmap.GetPixelRGB(x, y);
        const uint8_t* q = reinterpret_cast<const uint8_t*>(px.data()) + (size_t(y) * r->bitmap.Width() + x) * 4;
        worst = std::max({worst, std::abs(p.r - q[0]), std::abs(p.g - q[1]), std::abs(p.b - q[2])});
        // A bitmap without an alpha plane counts as opaque, which is how Pillow fills the fourth
        // byte for it.
        const int a = r->bitmap.HasAlphaChannel() ? r->bitmap.GetAlpha(x, y) : 255;
        alphaWrong += a != q[3];
      }
    EXPECT_LE(worst, 1);
    EXPECT_EQ(alphaWrong, 0);
  }
}

// Runs the same checks on a JP2 file at rate 1.0 and a bare code stream at rate 0.5.
TEST(J2000Read, HeaderOnlyLimitsAndCutStreams) {
  auto src = Pattern(24, 16);
  std::string files[2];
  for (int f = 0; f < 2; ++f) {
    TIOParamsVals p;
    p.J2000_Rate = f ? 0.5 : 1.0;
    TMemoryStream s;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WriteJ2000Stream(s, *src, p, f, progress);
    ASSERT_FALSE(aborting.load());
    files[f] = std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
  }
  for (const std::string& bytes : files) {
    // Header only: the record is filled, the bitmap left alone.
    auto head = ReadBytes(bytes, true);
    ASSERT_TRUE(head->ok);
    EXPECT_EQ(head->params.Width, 24);
    EXPECT_EQ(head->params.Height, 16);
    EXPECT_EQ(head->params.SamplesPerPixel, 3);
    EXPECT_EQ(head->params.BitsPerSample, 8);
    EXPECT_EQ(head->params.ImageCount, 1);
    EXPECT_TRUE(head->bitmap.IsEmpty());
    // Above the pixel limit nothing decodes.
    const int64_t limit = IEGetPixelLimit();
    // 383 is one less than the image's 384 pixels, so the refusal is tested right at the border.
    // The limit is shared by the whole program and is put back before the prefixes are read.
    IESetPixelLimit(24 * 16 - 1);
    EXPECT_FALSE(ReadBytes(bytes)->ok);
    IESetPixelLimit(limit);
    // Every prefix fails cleanly or gives a whole image.
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto r = ReadBytes(bytes.substr(0, n));
      if (r->ok) {
        EXPECT_EQ(r->bitmap.Width(), 24) << n;
        EXPECT_EQ(r->bitmap.Height(), 16) << n;
      }
    }
  }
}

// A code stream whose header promises 30000 x 30000 pixels in one tile but
// whose tile-part is missing or shorter than its declared length fails
// before the codec sets up the tile; a header that reaches a tile-part still
// reads, unless its tile grid needs more bytes than the stream has.
TEST(J2000Read, MissingOrCutTilePartsFailBeforeDecoding) {
  auto src = Pattern(24, 16);
  TIOParamsVals wp;
  TMemoryStream ws;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WriteJ2000Stream(ws, *src, wp, 1, progress);
  ASSERT_FALSE(aborting.load());
  const std::string j2k(reinterpret_cast<const char*>(ws.Memory()), size_t(ws.Size()));
  ASSERT_TRUE(ReadBytes(j2k)->ok);
  // FF 90 is the SOT marker that opens a tile-part; what lies before it is the main header. The
  // edits below count from this position.
  const size_t sot = j2k.find("\xFF\x90");
  ASSERT_NE(sot, std::string::npos);
  auto big = [](std::string b) {
    // Sets the image width and height (offsets 8 and 12) and the tile width and height (24 and 28)
    // to 0x7530 = 30000, high byte first. The offsets count from the start of a bare code stream,
    // which is why the source is written without the JP2 boxes.
    for (size_t at : {8u, 12u, 24u, 28u}) b[at] = 0, b[at + 1] = 0, b[at + 2] = char(0x75), b[at + 3] = char(0x30);
    return b;
  };
  std::string longer = j2k;
  // Offset 6 in the SOT segment is the top byte of the four-byte length, so the tile-part now
  // claims more than two billion bytes.
  longer[sot + 6] = char(0x7F);  // Psot far beyond the data
  std::string tiny = j2k;  // tiles of one pixel: 384 tiles that need more bytes than there are
  for (size_t at : {24u, 28u}) tiny[at] = 0, tiny[at + 1] = 0, tiny[at + 2] = 0, tiny[at + 3] = 1;
  std::string secondTile = j2k;
  // Offset 5 is the low byte of the tile index. The image has only tile 0, so index 1 points past
  // the grid.
  secondTile[sot + 5] = 1;  // the one tile-part names a tile after the only one
  const struct {
    const char* what;
    std::string bytes;
    bool headerReads;
  } rows[] = {
      {"header alone", big(j2k.substr(0, sot)), false},
      {"header and a cut tile-part", big(j2k.substr(0, sot + 40)), true},
      {"tile-part longer than the data", big(longer), true},
      {"small image, tile-part cut", j2k.substr(0, j2k.size() - 10), true},
      {"small image, tile-part of a tile that does not exist", secondTile, true},
      {"a grid of more tiles than the data can hold", tiny, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each stream is read twice: the header alone may succeed, but the full read must fail and
    // leave no bitmap behind, even for rows whose header reads.
    auto head = ReadBytes(row.bytes, true);
    EXPECT_EQ(head->ok, row.headerReads);
    auto r = ReadBytes(row.bytes);
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->bitmap.IsEmpty());
  }
}

TEST(J2000Detect, SignaturesAndFormatNumbers) {
  // The length is given because the text starts with zero bytes, where a plain C string would end
  // at once and leave an empty signature.
  const std::string jp2Head("\0\0\0\x0cjP  \r\n\x87\n", 12);
  const std::string j2kHead("\xff\x4f\xff\x51", 4);
  struct Row {
    const char* what;
    std::string bytes;
    bool jp2, j2k;
  };
  // In the last row the literal is split before "ftyp" because f is a hex digit and would be taken
  // into the \x0c escape; the j of the real signature is not.
  const Row rows[] = {
      {"JP2 signature box", jp2Head + std::string(40, '\0'), true, false},
      {"code stream", j2kHead + std::string(40, '\0'), false, true},
      {"three bytes", std::string("\xff\x4f\xff", 3), false, false},
      {"signature box with other content", std::string("\0\0\0\x0cjP  \r\n\x87\x0b", 12) + std::string(40, '\0'),
       false, false},
      {"other box first", std::string("\0\0\0\x0c" "ftyp\r\n\x87\n", 12) + std::string(40, '\0'), false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TIEMemStream s(r.bytes.data(), int64_t(r.bytes.size()));
    s.Seek(0, soBeginning);
    // Each detector must put the position back to 0, or the next one to look at the stream would
    // start past the signature.
    EXPECT_EQ(IsJP2Stream(s), r.jp2);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(IsJ2KStream(s), r.j2k);
    EXPECT_EQ(s.Position(), 0);
  }
  // Whole files: the format numbers.
  auto src = Pattern(8, 8);
  for (int f = 0; f < 2; ++f) {
    TIOParamsVals p;
    TMemoryStream s;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WriteJ2000Stream(s, *src, p, f, progress);
    // Writing leaves the position behind the data, so the stream is rewound before detection looks
    // for the signature.
    s.Seek(0, soBeginning);
    EXPECT_EQ(FindStreamFormat(s), f ? ioJ2K : ioJP2);
  }
}

TEST(J2000Read, YCbCrTables) {
  // The rounded factors at the ends and the centre of the range.
  uint8_t r, g, b;
  // Chroma 128 stands for no colour, so the luma passes through unchanged to all three channels.
  IEJ2000YCbCrToRGB(128, 128, 128, r, g, b);
  EXPECT_EQ(r, 128);
  EXPECT_EQ(g, 128);
  EXPECT_EQ(b, 128);
  IEJ2000YCbCrToRGB(100, 128, 228, r, g, b);  // Cr + 100: red + 140, green - 71
  EXPECT_EQ(r, 240);
  EXPECT_EQ(g, 29);
  EXPECT_EQ(b, 100);
  IEJ2000YCbCrToRGB(100, 28, 128, r, g, b);  // Cb - 100: blue - 177, green + 34
  // 100 - 177 is below zero and has to clamp to 0; a plain cast to a byte would wrap it to 179.
  EXPECT_EQ(b, 0);
  EXPECT_EQ(g, 134);
}

}  // namespace

}  // namespace test_j2000
