// TIFF reader and pixel decoding: tiffcp fixtures in every compression and
// layout against ImageMagick, hand-built edge cases, damaged files, the
// reader's record and modes, and the I/O component's TIFF methods.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieicc.h"
#include "core/ieview.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/tiffdecode.h"
#include "formats/tiffexif.h"
#include "formats/tiffilt.h"
#include "io/vizidadio.h"
#include "tests/common/debuglog_capture.h"
#include "tests/common/fewrows.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/tiff_builder.h"
#include "tests/formats/tiff_testutil.h"

using namespace tifftest;

namespace test_tiff_read {

namespace {

// ---- Reading through the reader directly ----

struct Read {
  TIEBitmap bmp;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> mask;
  std::atomic<bool> abort{false};
  int pages = -1;
};

// Reads page `page` of the bytes with LoadTiffStream.
void ReadBytes(const std::string& bytes, Read& r, int page = 0, bool native = false, bool paramsOnly = false,
               bool ignoreAlpha = false, bool thumbnail = false) {
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  TIOProgressRecord pr(nullptr, nullptr, &r.abort);
  r.params.TIFF_ImageIndex = page;
  r.params.IsNativePixelFormat = native;
  LoadTiffStream(&r.bmp, s, r.pages, &r.params, pr, paramsOnly, &r.mask, false, ignoreAlpha, thumbnail);
}

// Our RGBA of a read (the mask as alpha).
std::string RgbaOf(Read& r) {
  std::string out = Rgba(r.bmp);
  if (r.mask && r.mask->Width() == r.bmp.Width())
    for (int y = 0; y < r.bmp.Height(); ++y)
      for (int x = 0; x < r.bmp.Width(); ++x) out[(size_t(y) * r.bmp.Width() + x) * 4 + 3] = char(r.mask->GetScanline(y)[x]);
  return out;
}

// ---- tiffcp fixtures ----

struct Content {
  const char* name;
  const char* args;  // convert options that make the content from the source
  int tol;           // per channel against ImageMagick
  bool cmyk;         // compared natively as ink
  bool bilevel;      // 1-bit: the fax compressions apply
};

const Content kContents[] = {
    {"gray1", "-colorspace gray -threshold 50% -type bilevel", 0, false, true},
    {"gray1-minisblack", "-colorspace gray -threshold 50% -type bilevel -define tiff:photometric=min-is-black", 0,
     false, true},
    {"gray2", "-colorspace gray -depth 2", 0, false, false},
    {"gray4", "-colorspace gray -depth 4", 0, false, false},
    {"gray8", "-colorspace gray -depth 8", 0, false, false},
    {"gray16", "-colorspace gray -depth 16", 1, false, false},
    {"palette1", "-colors 2 -type palette -define tiff:bits-per-sample=1", 0, false, false},
    {"palette4", "-colors 16 -type palette -define tiff:bits-per-sample=4", 0, false, false},
    {"palette8", "-colors 200 -type palette -depth 8", 0, false, false},
    {"rgb8", "-type truecolor -depth 8", 0, false, false},
    {"rgb16", "-type truecolor -depth 16", 1, false, false},
    {"rgba-assoc", "-alpha set -channel A -evaluate set 60% +channel -depth 8 -define tiff:alpha=associated", 1,
     false, false},
    {"rgba-unassoc", "-alpha set -channel A -evaluate set 60% +channel -depth 8 -define tiff:alpha=unassociated",
     0, false, false},
    {"cmyk8", "-colorspace cmyk -depth 8", 0, true, false},
    {"cmyk16", "-colorspace cmyk -depth 16", 1, true, false},
    {"lab", "-colorspace Lab -depth 8", 16, false, false},  // the family's own Lab to RGB
};

// The compressions tiffcp applies (the fax ones to bilevel content only).
const char* kCompressions[] = {"none", "zip", "zip:2", "packbits", "lzw", "lzw:2", "g3", "g3:2d", "g4"};
const char* kLayouts[] = {"", "-r 1", "-r 16", "-t -w 16 -l 16", "-t -w 256 -l 256", "-p separate"};

TEST(TiffRead, TiffcpFixturesEqualImageMagick) {
  if (!HaveTool("/usr/bin/convert") || !HaveTool("tiffcp")) LUMARIS_MISSING() << "ImageMagick or libtiff tools missing";
  TempDir tmp;
  const std::string source = tmp.File("source.miff");
  // A photo-like 150 x 150 source, the same on every run: its last strip and
  // its 16-pixel tiles are partial, and a 256-pixel tile overhangs it.
  ASSERT_EQ(RunTool("/usr/bin/convert -seed 7 -size 150x150 plasma:fractal -blur 0x1 " + ShellQuote(source)), 0);
  // Each content as an uncompressed TIFF, and ImageMagick's pixels of it.
  std::vector<std::future<std::string>> refs;
  for (size_t ci = 0; ci < std::size(kContents); ++ci) {
    const Content& c = kContents[ci];
    if (!RowRuns(ci, std::size(kContents))) {
      refs.push_back(std::async(std::launch::deferred, [] { return std::string(); }));
      continue;
    }
    const std::string base = tmp.File(std::string(c.name) + ".tif");
    refs.push_back(std::async(std::launch::async, [=] {
      if (RunTool("/usr/bin/convert " + ShellQuote(source) + " " + c.args + " -compress none " + ShellQuote(base)) != 0)
        return std::string();
      return MagickRgbaOrCmyk(base, c.cmyk);
    }));
  }
  // Every variant of each content, four contents at a time; failures come
  // back as text.
  auto check = [&](size_t ci) {
    const Content& c = kContents[ci];
    std::vector<std::string> failures;
    const std::string base = tmp.File(std::string(c.name) + ".tif");
    const std::string theirs = refs[ci].get();
    if (theirs.empty()) return std::vector<std::string>{"no oracle pixels"};
    // Every variant is written by one shell script (a process per variant
    // costs more than the comparisons); a combination tiffcp refuses
    // (prediction of 1-bit data) is listed by the shell's own echo (an rm
    // would start a process a refusal), and what it may have left is not read.
    struct Variant {
      std::string what, out;
    };
    std::vector<Variant> vars;
    std::string script;
    const std::string refusedFile = tmp.File(std::string(c.name) + "-refused.txt");
    for (const char* comp : kCompressions) {
      for (const char* layout : kLayouts) {
        for (const char* order : {"-L", "-B"}) {
          // Big-endian data differ from little-endian ones in 16-bit samples;
          // 8-bit content is read big-endian in one layout (its directories).
          if (order[1] == 'B' && !std::strstr(c.name, "16") && layout[0] != '\0') continue;
          const std::string out = tmp.File(std::string(c.name) + "-v" + std::to_string(vars.size()) + ".tif");
          script += std::string("tiffcp -c ") + comp + " " + layout + " " + order + " " + ShellQuote(base) + " " +
                    ShellQuote(out) + " 2>/dev/null || echo " + ShellQuote(out) + " >> " + ShellQuote(refusedFile) +
                    "\n";
          vars.push_back({std::string(comp) + " " + layout + " " + order + ": ", out});
        }
      }
    }
    const std::string scriptFile = tmp.File(std::string(c.name) + "-variants.sh");
    WriteFileBytes(scriptFile, script);
    if (RunTool("sh " + ShellQuote(scriptFile)) != 0) return std::vector<std::string>{"the tiffcp script failed"};
    std::set<std::string> refused;
    {
      std::istringstream lines(ReadFileBytes(refusedFile));
      for (std::string line; std::getline(lines, line);) refused.insert(line);
    }
    int variants = 0;
    for (const Variant& v : vars) {
      if (refused.count(v.out)) continue;
      const std::string bytes = ReadFileBytes(v.out);
      if (bytes.empty()) continue;  // refused by tiffcp
      const std::string& what = v.what;
      ++variants;
      Read r;
      ReadBytes(bytes, r, 0, c.cmyk);
      if (r.abort.load()) {
        failures.push_back(what + "aborted");
        continue;
      }
      std::string ours;
      if (c.cmyk) {
        if (r.bmp.PixelFormat() != ieCMYK) {
          failures.push_back(what + "not ieCMYK");
          continue;
        }
        for (int y = 0; y < r.bmp.Height(); ++y)
          for (int i = 0; i < r.bmp.Width() * 4; ++i) ours += char(255 - r.bmp.GetScanline(y)[i]);
      } else {
        ours = RgbaOf(r);
      }
      int64_t over = 0;
      const int m = MaxDiff(ours, theirs, c.tol, &over);
      if (m < 0 || over > 0)
        failures.push_back(what + std::to_string(over) + " bytes off, largest difference " + std::to_string(m));
    }
    if (variants < 12) failures.push_back("only " + std::to_string(variants) + " variants");
    return failures;
  };
  std::vector<std::future<std::vector<std::string>>> results;
  for (size_t ci = 0; ci < std::size(kContents); ++ci) {
    if (!RowRuns(ci, std::size(kContents))) {
      results.push_back(std::async(std::launch::deferred, [] { return std::vector<std::string>(); }));
      continue;
    }
    results.push_back(std::async(std::launch::async, check, ci));
    if (results.size() % 4 == 0)
      for (size_t k = results.size() - 4; k < results.size(); ++k) results[k].wait();
  }
  for (size_t ci = 0; ci < std::size(kContents); ++ci)
    for (const std::string& f : results[ci].get()) ADD_FAILURE() << kContents[ci].name << ": " << f;
}

}  // namespace

namespace {

// A small uncompressed page: width x height pixels of `samples` samples of
// `bits` bits, the given pixel bytes, and extra tags added by `more`.
std::string Page(bool intel, int w, int h, int samples, int bits, int photometric, const std::string& pixels,
                 const std::function<void(TiffBuilder&)>& more = nullptr, int compression = 1) {
  TiffBuilder b(intel);
  const uint32_t at = b.Blob(pixels);
  b.Ifd().Short(256, {uint64_t(w)}).Short(257, {uint64_t(h)});
  std::vector<uint64_t> bps(samples, bits);
  b.Short(258, bps).Short(259, {uint64_t(compression)}).Short(262, {uint64_t(photometric)});
  b.Long(273, {at}).Short(277, {uint64_t(samples)}).Short(278, {uint64_t(h)}).Long(279, {pixels.size()});
  if (more) more(b);
  return b.Build();
}

TEST(TiffDecode, PackBits) {
  // 2 literal bytes, -128 (skipped), a run of 3, then one literal.
  const uint8_t src[] = {0x01, 'a', 'b', 0x80, 0xFE, 'c', 0x00, 'd'};
  uint8_t out[6] = {0};
  EXPECT_EQ(TIFFPackBitsDecode(src, sizeof src, out, 6), int64_t(sizeof src));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "abcccd");
  // Data that end before the row is full.
  EXPECT_EQ(TIFFPackBitsDecode(src, 5, out, 6), -1);
  // A run longer than the row is cut at the row's end.
  const uint8_t run[] = {0x81, 'z'};
  uint8_t four[4] = {0};
  EXPECT_EQ(TIFFPackBitsDecode(run, 2, four, 4), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "zzzz");
}

TEST(TiffDecode, PredictorOnlyWithLZWAndDeflate) {
  // PackBits data with Predictor 2: the bytes are taken as they are.
  const std::string packed = std::string("\x05", 1) + std::string("\x10\x20\x30\x01\x02\x03", 6);
  for (bool intel : {true, false}) {
    Read r;
    ReadBytes(Page(intel, 2, 1, 3, 8, 2, packed, [](TiffBuilder& b) { b.Short(317, {2}); }, 32773), r);
    ASSERT_FALSE(r.abort.load());
    EXPECT_EQ(RgbaOf(r), std::string("\x10\x20\x30\xff\x01\x02\x03\xff", 8));
  }
}

TEST(TiffDecode, SixteenBitGrayInBothModes) {
  // Big-endian samples 0x1234 and 0xABCD.
  const std::string be("\x12\x34\xAB\xCD", 4), le("\x34\x12\xCD\xAB", 4);
  for (bool intel : {true, false}) {
    Read r24;
    ReadBytes(Page(intel, 2, 1, 1, 16, 1, intel ? le : be), r24);
    ASSERT_FALSE(r24.abort.load());
    ASSERT_EQ(r24.bmp.PixelFormat(), ie24RGB);
    EXPECT_EQ(r24.bmp.GetScanline(0)[0], 0x12);
    EXPECT_EQ(r24.bmp.GetScanline(0)[3], 0xAB);
    Read r16;
    ReadBytes(Page(intel, 2, 1, 1, 16, 1, intel ? le : be), r16, 0, true);
    ASSERT_EQ(r16.bmp.PixelFormat(), ie16g);
    const uint16_t* w = reinterpret_cast<const uint16_t*>(r16.bmp.GetScanline(0));
    EXPECT_EQ(w[0], 0x1234);
    EXPECT_EQ(w[1], 0xABCD);
  }
}

// 32-bit signed gray levels are 16-bit levels as they stand: below 0 black,
// above 65535 white, natively and as 24-bit gray, in either byte order.
TEST(TiffDecode, ThirtyTwoBitSignedGray) {
  const int32_t levels[] = {-5, 0, 0x1234, 65535, 70000};
  for (bool intel : {true, false}) {
    std::string data;
    for (int32_t v : levels) data += TiffBuilder(intel).Encode(uint32_t(v), 4);
    const std::string file = Page(intel, 5, 1, 1, 32, 1, data, [](TiffBuilder& b) { b.Short(339, {2}); });
    Read r16;
    ReadBytes(file, r16, 0, true);
    ASSERT_FALSE(r16.abort.load());
    ASSERT_EQ(r16.bmp.PixelFormat(), ie16g);
    const uint16_t* w = reinterpret_cast<const uint16_t*>(r16.bmp.GetScanline(0));
    EXPECT_EQ(std::vector<uint16_t>(w, w + 5), (std::vector<uint16_t>{0, 0, 0x1234, 65535, 65535}));
    Read r24;
    ReadBytes(file, r24);
    ASSERT_FALSE(r24.abort.load());
    ASSERT_EQ(r24.bmp.PixelFormat(), ie24RGB);
    EXPECT_EQ(r24.bmp.GetScanline(0)[6], 0x12);
    EXPECT_EQ(r24.bmp.GetScanline(0)[9], 0xFF);
  }
  // Unsigned 32-bit levels still have no pixel format.
  Read u;
  ReadBytes(Page(true, 1, 1, 1, 32, 1, std::string(4, '\0')), u);
  EXPECT_TRUE(u.abort.load());
}

TEST(TiffDecode, YCbCr2x1EqualsItsFullTwin) {
  // Five pixels: Y values with one Cb, Cr per pair (the last pair half empty).
  const uint8_t Y[5] = {20, 90, 160, 230, 128}, Cb[3] = {90, 160, 128}, Cr[3] = {200, 60, 128};
  std::string sub, full;
  for (int g = 0; g < 3; ++g) {
    sub += char(Y[2 * g]);
    sub += char(2 * g + 1 < 5 ? Y[2 * g + 1] : 0);
    sub += char(Cb[g]);
    sub += char(Cr[g]);
  }
  for (int i = 0; i < 5; ++i) full += std::string{char(Y[i]), char(Cb[i / 2]), char(Cr[i / 2])};
  for (bool intel : {true, false}) {
    Read a, b;
    ReadBytes(Page(intel, 5, 1, 3, 8, 6, sub, [](TiffBuilder& t) { t.Short(530, {2, 1}); }), a);
    ReadBytes(Page(intel, 5, 1, 3, 8, 6, full, [](TiffBuilder& t) { t.Short(530, {1, 1}); }), b);
    ASSERT_FALSE(a.abort.load());
    ASSERT_FALSE(b.abort.load());
    EXPECT_EQ(RgbaOf(a), RgbaOf(b));
    // 2 x 2 subsampling of uncompressed data is not read.
    Read c;
    ReadBytes(Page(intel, 5, 1, 3, 8, 6, sub + sub, [](TiffBuilder& t) { t.Short(530, {2, 2}); }), c);
    EXPECT_TRUE(c.abort.load());
  }
}

TEST(TiffDecode, AlphaSamples) {
  // Two RGBA pixels: associated (premultiplied) and unassociated alpha.
  const std::string px("\x40\x20\x10\x80\x00\x00\x00\x00", 8);
  for (int extra : {1, 2}) {
    SCOPED_TRACE(extra);
    Read r;
    ReadBytes(Page(true, 2, 1, 4, 8, 2, px, [extra](TiffBuilder& b) { b.Short(338, {uint64_t(extra)}); }), r);
    ASSERT_FALSE(r.abort.load());
    ASSERT_TRUE(r.mask);
    const std::string got = RgbaOf(r);
    if (extra == 1)
      EXPECT_EQ(got, std::string("\x80\x40\x20\x80\x00\x00\x00\x00", 8));  // min(255, round(v x 255 / a))
    else
      EXPECT_EQ(got, std::string("\x40\x20\x10\x80\x00\x00\x00\x00", 8));
    // Ignore alpha: no mask.
    Read n;
    ReadBytes(Page(true, 2, 1, 4, 8, 2, px, [extra](TiffBuilder& b) { b.Short(338, {uint64_t(extra)}); }), n, 0,
              false, false, true);
    EXPECT_FALSE(n.mask);
  }
  // Associated alpha never wraps: a colour above its alpha stays 255.
  Read w;
  ReadBytes(Page(true, 1, 1, 4, 8, 2, std::string("\xF0\x10\x10\x20", 4),
                 [](TiffBuilder& b) { b.Short(338, {1}); }), w);
  EXPECT_EQ(RgbaOf(w).substr(0, 1), "\xff");
}

// Every prefix of a file reads without fault, and rows before the cut are kept.
void EveryPrefix(const std::string& full, int rowsNeeded) {
  Read whole;
  ReadBytes(full, whole);
  ASSERT_FALSE(whole.abort.load());
  const std::string good = RgbaOf(whole);
  const size_t rowBytes = size_t(whole.bmp.Width()) * 4;
  for (size_t n = 0; n < full.size(); n += (n < 64 ? 1 : 7)) {
    Read r;
    r.params.TIFF_ImageIndex = 0;
    ReadBytes(full.substr(0, n), r);
    if (r.abort.load() || r.bmp.IsEmpty()) continue;
    // A read that says it succeeded gave the whole picture.
    ASSERT_EQ(RgbaOf(r), good) << n;
  }
  (void)rowBytes;
  (void)rowsNeeded;
}

TEST(TiffDecode, EveryPrefixOfDamagedFiles) {
  if (!HaveTool("/usr/bin/convert") || !HaveTool("tiffcp")) LUMARIS_MISSING() << "ImageMagick or libtiff tools missing";
  TempDir tmp;
  const std::string base = tmp.File("b.tif");
  ASSERT_EQ(RunTool("/usr/bin/convert -seed 3 -size 40x30 plasma:fractal -depth 8 -compress none " + ShellQuote(base)), 0);
  for (const char* v : {"-c none -r 4", "-c none -t -w 16 -l 16", "-c zip -r 8", "-c zip:2 -t -w 16 -l 16",
                        "-c packbits -r 5 -B"}) {
    SCOPED_TRACE(v);
    const std::string out = tmp.File("v.tif");
    ASSERT_EQ(RunTool(std::string("tiffcp ") + v + " " + ShellQuote(base) + " " + ShellQuote(out)), 0);
    EveryPrefix(ReadFileBytes(out), 30);
  }
}

TEST(TiffDecode, CutStripKeepsEarlierRows) {
  // Four rows of 2 gray pixels, one row per strip; the third strip's offset
  // points past the end.
  TiffBuilder b(true);
  const uint32_t at = b.Blob("\x10\x11\x20\x21\x30\x31\x40\x41");
  b.Ifd().Short(256, {2}).Short(257, {4}).Short(258, {8}).Short(259, {1}).Short(262, {1});
  b.Long(273, {at, at + 2, 100000, at + 6}).Short(277, {1}).Short(278, {1}).Long(279, {2, 2, 2, 2});
  Read r;
  ReadBytes(b.Build(), r);
  EXPECT_TRUE(r.abort.load());
  ASSERT_EQ(r.bmp.Height(), 4);
  EXPECT_EQ(r.bmp.GetScanline(0)[0], 0x10);
  EXPECT_EQ(r.bmp.GetScanline(1)[3], 0x21);
  // Fewer strip offsets than strips: the rows there, then Aborting.
  TiffBuilder c(false);
  const uint32_t at2 = c.Blob("\x10\x11\x20\x21\x30\x31\x40\x41");
  c.Ifd().Short(256, {2}).Short(257, {4}).Short(258, {8}).Short(259, {1}).Short(262, {1});
  c.Long(273, {at2, at2 + 2}).Short(277, {1}).Short(278, {1}).Long(279, {2, 2});
  Read s;
  ReadBytes(c.Build(), s);
  EXPECT_TRUE(s.abort.load());
  EXPECT_EQ(s.bmp.GetScanline(1)[0], 0x20);
}

}  // namespace

namespace {

// A gray page of w x h whose pixel bytes are `fill`, with extra tags.
std::string GrayPage(bool intel, int w, int h, uint8_t fill, const std::function<void(TiffBuilder&)>& more = nullptr) {
  return Page(intel, w, h, 1, 8, 1, std::string(size_t(w) * h, char(fill)), more);
}

// The tile decoder of a whole page writes every tile it decodes and clears
// the rest itself when it stops early: a bitmap that held another image of
// the same size keeps none of it.
TEST(TiffDecode, CutTilesLeaveTheRestClear) {
  // 2 x 2 tiles of 16 x 16 gray pixels, each tile's pixels its number + 1.
  auto page = [](uint32_t tile1Count, bool tile2Missing) {
    TiffBuilder b(true);
    std::vector<uint64_t> offs;
    for (int t = 0; t < 4; ++t) offs.push_back(b.Blob(std::string(256, char(t + 1))));
    if (tile2Missing) offs[2] = 1000000;
    b.Ifd().Short(256, {32}).Short(257, {32}).Short(258, {8}).Short(259, {1}).Short(262, {1}).Short(277, {1});
    b.Short(322, {16}).Short(323, {16}).Long(324, offs).Long(325, {256, tile1Count, 256, 256});
    return b.Build();
  };
  struct Case {
    const char* what;
    uint32_t tile1Count;
    bool tile2Missing;
    int tile1Rows;  // rows of tile 1 read; tiles 2 and 3 are cleared whenever one fails
  };
  const Case cases[] = {
      {"tile 1 cut after 5 rows", 5 * 16, false, 5},
      {"tile 2 past the end", 256, true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read r;
    ReadBytes(GrayPage(true, 32, 32, 0xEE), r);
    ASSERT_FALSE(r.abort.load());
    ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
    ReadBytes(page(c.tile1Count, c.tile2Missing), r);
    EXPECT_TRUE(r.abort.load());
    ASSERT_EQ(r.bmp.Width(), 32);
    ASSERT_EQ(r.bmp.Height(), 32);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const int tile = (y / 16) * 2 + x / 16;
        const bool read = tile == 0 || (tile == 1 && y < c.tile1Rows);
        ASSERT_EQ(r.bmp.GetScanline(y)[x * 3], read ? tile + 1 : 0) << "x " << x << " y " << y;
      }
  }
}

TEST(TiffReader, PagesOfAChain) {
  if (!HaveTool("tiffcp")) LUMARIS_MISSING() << "libtiff tools missing";
  TempDir tmp;
  std::vector<std::string> src;
  for (int k = 0; k < 3; ++k) {
    src.push_back(tmp.File("p" + std::to_string(k) + ".tif"));
    WriteFileBytes(src.back(), GrayPage(k != 1, 3 + k, 2, uint8_t(40 * (k + 1))));
  }
  const std::string all = tmp.File("all.tif");
  ASSERT_EQ(RunTool("tiffcp " + ShellQuote(src[0]) + " " + ShellQuote(src[1]) + " " + ShellQuote(src[2]) + " " +
                    ShellQuote(all)),
            0);
  const std::string bytes = ReadFileBytes(all);
  for (int k = 0; k < 3; ++k) {
    Read r;
    ReadBytes(bytes, r, k);
    ASSERT_FALSE(r.abort.load());
    EXPECT_EQ(r.pages, 3);
    EXPECT_EQ(r.params.ImageCount, 3);
    EXPECT_EQ(r.bmp.Width(), 3 + k);
    EXPECT_EQ(r.bmp.GetScanline(1)[0], 40 * (k + 1));
  }
  // A page past the end: Aborting, the count, and an unfilled record.
  Read r;
  ReadBytes(bytes, r, 3);
  EXPECT_TRUE(r.abort.load());
  EXPECT_EQ(r.pages, 3);
  EXPECT_EQ(r.params.Width, 0);
  EXPECT_TRUE(r.bmp.IsEmpty());
  // Counting only: no record, no bitmap.
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  int pages = 0;
  LoadTiffStream(nullptr, s, pages, nullptr, pr, false, nullptr, false, false, false);
  EXPECT_EQ(pages, 3);
  EXPECT_FALSE(abort.load());
}

TEST(TiffReader, SubIFDsAndTiles) {
  LUMARIS_TESTIMAGE(child, "pillow/child_ifd.tiff");
  if (!HaveTool("tiffinfo")) LUMARIS_MISSING() << "libtiff tools missing";
  const std::string bytes = ReadFileBytes(child);
  // The SubIFD sizes tiffinfo lists after the main page's.
  const std::string info = CaptureOutput("tiffinfo " + ShellQuote(child) + " 2>/dev/null");
  std::vector<std::pair<int, int>> sizes;
  for (size_t p = info.find("Image Width: "); p != std::string::npos; p = info.find("Image Width: ", p + 1)) {
    const int w = std::atoi(info.c_str() + p + 13);
    const size_t l = info.find("Image Length: ", p);
    sizes.push_back({w, std::atoi(info.c_str() + l + 14)});
  }
  ASSERT_GE(sizes.size(), 3u);
  for (int sub = 0; sub < 2; ++sub) {
    Read r;
    r.params.TIFF_SubIndex = sub;
    ReadBytes(bytes, r);
    ASSERT_FALSE(r.abort.load());
    EXPECT_EQ(r.bmp.Width(), sizes[1 + sub].first);
    EXPECT_EQ(r.bmp.Height(), sizes[1 + sub].second);
  }
  // Tile 3 of a 2 x 2-tiled page is the bottom-right tile, alone.
  std::string px(32 * 32, '\0');
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) px[size_t(y) * 32 + x] = char((x / 16) + 2 * (y / 16) + 1);
  TiffBuilder b(true);
  std::vector<uint64_t> offs;
  for (int t = 0; t < 4; ++t) {
    std::string tile;
    for (int y = 0; y < 16; ++y) tile += px.substr(size_t((t / 2) * 16 + y) * 32 + (t % 2) * 16, 16);
    offs.push_back(b.Blob(tile));
  }
  b.Ifd().Short(256, {32}).Short(257, {32}).Short(258, {8}).Short(259, {1}).Short(262, {1}).Short(277, {1});
  b.Short(322, {16}).Short(323, {16}).Long(324, offs).Long(325, {256, 256, 256, 256});
  Read r;
  r.params.TIFF_TileIndex = 3;
  ReadBytes(b.Build(), r);
  ASSERT_FALSE(r.abort.load());
  ASSERT_EQ(r.bmp.Width(), 16);
  ASSERT_EQ(r.bmp.Height(), 16);
  EXPECT_EQ(r.bmp.GetScanline(15)[15 * 3], 4);
  EXPECT_EQ(r.params.Width, 16);
}

TEST(TiffReader, TagMappings) {
  struct Case {
    std::function<void(TiffBuilder&)> tags;
    std::function<void(TIOParamsVals&)> check;
  };
  const Case cases[] = {
      {[](TiffBuilder& b) { b.Short(259, {3}).Long(292, {1}); }, [](TIOParamsVals& p) { EXPECT_EQ(p.TIFF_Compression, 3); }},
      {[](TiffBuilder& b) { b.Short(259, {3}).Long(292, {4}); }, [](TIOParamsVals& p) { EXPECT_EQ(p.TIFF_Compression, 2); }},
      {[](TiffBuilder& b) { b.Short(259, {8}); }, [](TIOParamsVals& p) { EXPECT_EQ(p.TIFF_Compression, 10); }},
      {[](TiffBuilder& b) { b.Short(259, {32946}); }, [](TIOParamsVals& p) { EXPECT_EQ(p.TIFF_Compression, 9); }},
      {[](TiffBuilder& b) { b.Short(259, {32773}); }, [](TIOParamsVals& p) { EXPECT_EQ(p.TIFF_Compression, 8); }},
      {[](TiffBuilder& b) { b.Short(259, {34712}); }, [](TIOParamsVals& p) { EXPECT_EQ(p.TIFF_Compression, 11); }},
      {[](TiffBuilder& b) { b.Short(296, {3}).Field(282, 5, {100, 1}).Field(283, 5, {50, 1}); },
       [](TIOParamsVals& p) {
         EXPECT_EQ(p.DpiX, 254);
         EXPECT_EQ(p.DpiY, 127);
       }},
      {[](TiffBuilder& b) { b.Field(282, 5, {0, 1}).Field(283, 10, {uint64_t(uint32_t(-72)), 1}); },
       [](TIOParamsVals& p) {
         EXPECT_EQ(p.DpiX, DefaultDPIX);
         EXPECT_EQ(p.DpiY, DefaultDPIY);
       }},
      {[](TiffBuilder& b) { b.Bytes(34665, 4, std::string(4, '\0')); }, [](TIOParamsVals& p) { EXPECT_FALSE(p.EXIF_HasEXIFData); }},
      {[](TiffBuilder& b) { b.Short(297, {2, 5}); },
       [](TIOParamsVals& p) {
         EXPECT_EQ(p.TIFF_PageNumber, 2);
         EXPECT_EQ(p.TIFF_PageCount, 5);
       }},
      {[](TiffBuilder&) {}, [](TIOParamsVals& p) { EXPECT_EQ(p.TIFF_PageNumber, -1); }},
      {[](TiffBuilder& b) { b.Ascii(270, std::string("ab\0", 3)).Ascii(305, std::string("Soft\0ware\0", 10)); },
       [](TIOParamsVals& p) {
         EXPECT_EQ(p.TIFF_ImageDescription, "ab");
         EXPECT_EQ(p.EXIF_Software, "Soft");
       }},
      {[](TiffBuilder& b) { b.Bytes(40091, 1, std::string("H\0i\0\0\0", 6)); },
       [](TIOParamsVals& p) { EXPECT_EQ(p.EXIF_XPTitle, "Hi"); }},
  };
  for (bool intel : {true, false}) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(std::to_string(i) + (intel ? " II" : " MM"));
      Read r;
      ReadBytes(GrayPage(intel, 2, 2, 7, cases[i].tags), r, 0, false, true);
      EXPECT_FALSE(r.abort.load());
      cases[i].check(r.params);
    }
  }
}

TEST(TiffReader, ExifUserCommentAndGps) {
  for (bool intel : {true, false}) {
    TiffBuilder e(intel);
    // The EXIF and GPS IFDs are laid out first, the page after them.
    e.Ifd()
        .Bytes(37510, 7, std::string("ASCII\0\0\0Hello", 13))
        .Field(33434, 5, {1, 250})
        .Bytes(36864, 7, "0230")
        .Ascii(36867, std::string("2020:01:02 03:04:05\0", 20));
    e.Ifd().Bytes(0, 1, std::string("\x02\x02\x00\x00", 4)).Ascii(1, std::string("N\0", 2))
        .Field(2, 5, {48, 1, 30, 1, 1234, 100}).Field(5, 1, {1}).Field(6, 5, {1500, 10});
    std::string built = e.Build({-1, -1});
    // Read the two IFD offsets back and point a page at them.
    Read probe;
    TIEMemStream s(built.data(), int64_t(built.size()));
    (void)s;
    // The first IFD sits where the header says; the second follows the chain.
    auto get32 = [&](size_t at) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(built.data()) + at;
      return intel ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24)
                   : uint32_t(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
    };
    auto get16 = [&](size_t at) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(built.data()) + at;
      return intel ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0] << 8 | p[1]);
    };
    const uint32_t exifAt = get32(4);
    const uint32_t gpsAt = get32(exifAt + 2 + 12 * get16(exifAt));
    // Now a page whose pointers name them, appended as a new first IFD.
    TiffBuilder page(intel);
    std::string pageFile = Page(intel, 1, 1, 1, 8, 1, "x", [&](TiffBuilder& b) {
      b.Long(34665, {exifAt}).Long(34853, {gpsAt});
    });
    // Splice: keep `built` (its IFDs), then the page's IFD with offsets moved.
    (void)page;
    Read r;
    // Rebuild the page at the end of `built` by hand: pixel byte and IFD.
    TiffBuilder joined(intel);
    joined.Blob(built.substr(8));
    const uint32_t px = joined.Blob("x");
    joined.Ifd().Short(256, {1}).Short(257, {1}).Short(258, {8}).Short(259, {1}).Short(262, {1}).Long(273, {px})
        .Short(277, {1}).Short(278, {1}).Long(279, {1}).Long(34665, {exifAt}).Long(34853, {gpsAt});
    ReadBytes(joined.Build(), r);
    ASSERT_FALSE(r.abort.load());
    EXPECT_TRUE(r.params.EXIF_HasEXIFData);
    EXPECT_EQ(r.params.EXIF_UserComment, "Hello");
    EXPECT_EQ(r.params.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
    EXPECT_DOUBLE_EQ(r.params.EXIF_ExposureTime, 0.004);
    EXPECT_EQ(r.params.EXIF_ExifVersion, "0230");
    EXPECT_EQ(r.params.EXIF_DateTimeOriginal, "2020:01:02 03:04:05");
    EXPECT_TRUE(r.params.EXIF_HasTag(0x829A));
    EXPECT_EQ(r.params.EXIF_GPSVersionID, "2.2.0.0");
    EXPECT_EQ(r.params.EXIF_GPSLatitudeRef, "N");
    EXPECT_DOUBLE_EQ(r.params.EXIF_GPSLatitude[2], 12.34);
    EXPECT_EQ(r.params.EXIF_GPSAltitudeRef, "1");
    EXPECT_DOUBLE_EQ(r.params.EXIF_GPSAltitude, 150);
  }
}

TEST(TiffReader, FloatResolutionsAndICC) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  for (auto [name, dpi] : std::vector<std::pair<std::string, int>>{{"hopper_float_dpi_2.tif", 73}, {"hopper_float_dpi_3.tif", 185}}) {
    Read r;
    ReadBytes(ReadFileBytes(dir + "/" + name), r, 0, false, true);
    EXPECT_EQ(r.params.DpiX, dpi) << name;
  }
  if (!HaveTool("exiftool")) LUMARIS_MISSING() << "exiftool missing";
  const std::string icc = dir + "/hopper.iccprofile.tif";
  Read r;
  ReadBytes(ReadFileBytes(icc), r, 0, false, true);
  ASSERT_NE(r.params.InputICCProfile(), nullptr);
  TempDir tmp;
  ASSERT_EQ(RunTool("exiftool -b -icc_profile " + ShellQuote(icc) + " > " + ShellQuote(tmp.File("p.icc"))), 0);
  const std::string theirs = ReadFileBytes(tmp.File("p.icc"));
  EXPECT_FALSE(theirs.empty());
  ASSERT_EQ(int64_t(theirs.size()), r.params.InputICCProfile()->RawLength());
  EXPECT_EQ(std::memcmp(theirs.data(), r.params.InputICCProfile()->Raw(), theirs.size()), 0);
}

TEST(TiffReader, Modes) {
  const std::string rgba = Page(true, 2, 2, 4, 8, 2, std::string(16, '\x33'), [](TiffBuilder& b) { b.Short(338, {2}); });
  // Parameters only: the record, no pixels.
  Read p;
  p.bmp.Allocate(5, 5, ie8g);
  ReadBytes(rgba, p, 0, false, true);
  EXPECT_FALSE(p.abort.load());
  EXPECT_EQ(p.bmp.Width(), 5);
  EXPECT_EQ(p.params.Width, 2);
  EXPECT_EQ(p.params.SamplesPerPixel, 4);
  // Thumbnail mode refuses 640 x 480.
  Read t;
  ReadBytes(GrayPage(true, 640, 480, 1), t, 0, false, false, false, true);
  EXPECT_TRUE(t.abort.load());
  Read small;
  ReadBytes(GrayPage(true, 40, 30, 1), small, 0, false, false, false, true);
  EXPECT_FALSE(small.abort.load());
  // Not a TIFF, BigTIFF, and a first IFD offset of 0.
  for (const std::string& bad : {std::string("XX*\0\x08\0\0\0", 8), std::string("II+\0\x08\0\x08\0\0\0\0\0\0\0\0\0", 16)}) {
    Read r;
    ReadBytes(bad, r);
    EXPECT_TRUE(r.abort.load());
  }
  // No first page: nothing to count, and the load fails.
  Read z;
  ReadBytes(std::string("II*\0\0\0\0\0", 8), z);
  EXPECT_TRUE(z.abort.load());
  EXPECT_EQ(z.pages, 0);
  // A palette whose ColorMap is short fails the page.
  Read pal;
  ReadBytes(Page(true, 2, 1, 1, 8, 3, "\x01\x02", [](TiffBuilder& b) { b.Short(320, std::vector<uint64_t>(3 * 16, 1)); }), pal);
  EXPECT_TRUE(pal.abort.load());
}

TEST(TiffReader, OldStyleJpegThumbnail) {
  if (!HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir tmp;
  ASSERT_EQ(RunTool("/usr/bin/convert -size 64x48 gradient:red-blue -quality 90 " + ShellQuote(tmp.File("t.jpg"))), 0);
  const std::string jpeg = ReadFileBytes(tmp.File("t.jpg"));
  // An EXIF-style IFD1: Compression 6 with only the interchange format tags.
  TiffBuilder b(false);
  const uint32_t at = b.Blob(jpeg);
  b.Ifd().Short(259, {6}).Long(513, {at}).Long(514, {jpeg.size()});
  Read r;
  ReadBytes(b.Build(), r, 0, false, false, false, true);
  ASSERT_FALSE(r.abort.load());
  EXPECT_EQ(r.bmp.Width(), 64);
  EXPECT_EQ(r.bmp.Height(), 48);
  // Without thumbnail mode a page without a size fails.
  Read n;
  ReadBytes(b.Build(), n);
  EXPECT_TRUE(n.abort.load());
}

TEST(TiffReader, EveryPrefixOfAThreePageFile) {
  TiffBuilder b(true);
  std::vector<uint32_t> at;
  for (int k = 0; k < 3; ++k) at.push_back(b.Blob(std::string(12, char(10 * k + 5))));
  for (int k = 0; k < 3; ++k)
    b.Ifd().Short(256, {4}).Short(257, {3}).Short(258, {8}).Short(259, {1}).Short(262, {1}).Long(273, {at[k]})
        .Short(277, {1}).Short(278, {2}).Long(279, {8, 4});
  const std::string full = b.Build();
  for (size_t n = 0; n <= full.size(); ++n) {
    for (int page = 0; page < 3; ++page) {
      Read r;
      ReadBytes(full.substr(0, n), r, page);
      EXPECT_LE(r.pages, 3);
      if (!r.abort.load() && !r.bmp.IsEmpty()) {
        EXPECT_EQ(r.bmp.GetScanline(2)[0], 10 * page + 5);
      }
    }
  }
}

// ---- The I/O component's TIFF methods ----

// Tile sides beyond the page (rounded up to 16, or 1024 for small pages) are
// refused before anything is sized from them, in a page and in an EXIF
// thumbnail; a file without a first page fails; 1-bit tiles that start
// inside a byte land in place.
TEST(TiffReader, TileSidesFirstPageAndBitTiles) {
  auto tiled = [](uint64_t tw, uint64_t tl, int tileIndex) {
    TiffBuilder b(true);
    const uint32_t at = b.Blob(std::string(64, '\x81') + std::string(64, '\x00'));
    b.Ifd().Short(256, {32}).Short(257, {32}).Short(258, {8}).Short(259, {32773}).Short(262, {1}).Short(277, {1});
    b.Long(322, {tw}).Long(323, {tl}).Long(324, {at}).Long(325, {128});
    Read r;
    r.bmp.Allocate(5, 5, ie24RGB);
    r.params.TIFF_TileIndex = tileIndex;
    ReadBytes(b.Build(), r);
    return r.abort.load() ? -1 : r.bmp.Width();
  };
  const struct {
    uint64_t tw, tl;
    int index;
    int width;  // -1: refused, the bitmap kept
  } rows[] = {
      {0x40000000, 16, -1, -1}, {16, 0x40000000, -1, -1}, {0x7FFFFFF0, 0x7FFFFFF0, 3, -1},
      {2048, 16, -1, -1},       {32, 32, -1, 32},         {16, 16, 0, 16},
  };
  for (const auto& row : rows) EXPECT_EQ(tiled(row.tw, row.tl, row.index), row.width) << row.tw << " x " << row.tl;

  // The thumbnail page of an EXIF block with tiles of 2^30 x 2^30.
  {
    TiffBuilder b(true);
    const uint32_t at = b.Blob(std::string(64, '\x81') + std::string(64, '\x00'));
    b.Ifd().Short(256, {8}).Short(257, {8}).Short(274, {1});
    b.Ifd().Short(256, {100}).Short(257, {100}).Short(258, {8}).Short(259, {32773}).Short(262, {1}).Short(277, {1});
    b.Long(322, {1u << 30}).Long(323, {1u << 30}).Long(324, {at}).Long(325, {128});
    const std::string exif = std::string("Exif\0\0", 6) + b.Build();
    TIOParamsVals params;
    EXPECT_TRUE(IELoadEXIFFromBuffer(exif.data(), int64_t(exif.size()), params));
    EXPECT_TRUE(!params.EXIF_Bitmap || params.EXIF_Bitmap->IsEmpty());
  }

  // A first-IFD offset of 0: no page to count or load.
  {
    const std::string none("II*\0\0\0\0\0", 8);
    Read r;
    r.bmp.Allocate(5, 5, ie24RGB);
    ReadBytes(none, r);
    EXPECT_TRUE(r.abort.load());
    EXPECT_EQ(r.bmp.Width(), 5);
    EXPECT_EQ(r.pages, 0);
    TVizidAdIO io;
    io.IEBitmap()->Allocate(7, 7, ie24RGB);
    io.Params().FileType = ioPNG;
    TMemoryStream s;
    s.Write(none.data(), int64_t(none.size()));
    s.SetPosition(0);
    io.LoadFromStreamTIFF(s);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 7);
    EXPECT_EQ(io.Params().FileType, ioPNG);
  }

  // 1-bit tiles of 12 x 4 across a 24 x 4 page: the second starts at bit 4
  // of byte 1. Tile 0 is all black, tile 1 black on its left 4 columns.
  {
    TiffBuilder b(true);
    const std::string black(8, '\x00');
    std::string half;
    for (int y = 0; y < 4; ++y) half += std::string("\x0F\xF0", 2);
    const uint32_t t0 = b.Blob(black), t1 = b.Blob(half);
    b.Ifd().Short(256, {24}).Short(257, {4}).Short(258, {1}).Short(259, {1}).Short(262, {1}).Short(277, {1});
    b.Long(322, {12}).Long(323, {4}).Long(324, {t0, t1}).Long(325, {8, 8});
    Read r;
    ReadBytes(b.Build(), r);
    ASSERT_FALSE(r.abort.load());
    ASSERT_EQ(r.bmp.PixelFormat(), ie1g);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 24; ++x) {
        const bool white = (r.bmp.GetScanline(y)[x / 8] >> (7 - x % 8)) & 1;
        const bool want = x >= 12 && x - 12 >= 4;
        EXPECT_EQ(white, want) << x << "," << y;
      }
  }
}

// A page is refused before it is allocated when its data cannot fill it,
// however many chunks share them; a page whose few bytes really expand to
// it (deflated zeros) reads whole.
TEST(TiffReader, PageItsDataCannotFillIsRefusedFirst) {
  constexpr uint64_t kSide = 30000;
  const std::string lzwEmpty("\x80\x00\x20\x20", 4);  // a clear code, then the end code
  auto page = [&](int compression, const std::function<void(TiffBuilder&, uint32_t)>& layout,
                  const std::string& data) {
    TiffBuilder b(true);
    const uint32_t at = b.Blob(data);
    b.Ifd().Long(256, {kSide}).Long(257, {kSide}).Short(258, {8}).Short(259, {uint64_t(compression)});
    b.Short(262, {1}).Short(277, {1});
    layout(b, at);
    return b.Build();
  };
  auto strip = [&](TiffBuilder& b, uint32_t at) { b.Long(273, {at}).Long(278, {kSide}).Long(279, {10}); };
  auto oneTile = [&](TiffBuilder& b, uint32_t at) {
    b.Long(322, {kSide}).Long(323, {kSide}).Long(324, {at}).Long(325, {10});
  };
  auto sharedTiles = [&](TiffBuilder& b, uint32_t at) {
    const uint64_t n = ((kSide + 1023) / 1024) * ((kSide + 1023) / 1024);
    b.Long(322, {1024}).Long(323, {1024});
    b.Long(324, std::vector<uint64_t>(n, at)).Long(325, std::vector<uint64_t>(n, 4));
  };
  const struct {
    const char* what;
    std::string file;
  } hostile[] = {
      {"10 bytes of strip", page(1, strip, std::string(10, '\x80'))},
      {"an empty LZW strip", page(5, strip, lzwEmpty)},
      {"one tile of the page's size", page(1, oneTile, std::string(10, '\x80'))},
      {"LZW tiles sharing one chunk", page(5, sharedTiles, lzwEmpty)},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.what);
    TDebugLogCapture log;
    Read r;
    r.bmp.Allocate(5, 5, ie24RGB);
    ReadBytes(h.file, r);
    EXPECT_TRUE(r.abort.load());
    EXPECT_EQ(r.bmp.Width(), 5);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("too few"), std::string::npos) << lines[0];
  }

  // 3000 x 3000 deflated zeros: some 9 KB that hold the page.
  {
    const std::string zeros(3000 * 3000, '\0');
    uLongf packedLen = compressBound(uLong(zeros.size()));
    std::string packed(packedLen, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLen,
                        reinterpret_cast<const Bytef*>(zeros.data()), uLong(zeros.size()), 9),
              Z_OK);
    packed.resize(packedLen);
    TiffBuilder b(true);
    const uint32_t at = b.Blob(packed);
    b.Ifd().Long(256, {3000}).Long(257, {3000}).Short(258, {8}).Short(259, {8}).Short(262, {1}).Short(277, {1});
    b.Long(273, {at}).Long(278, {3000}).Long(279, {packed.size()});
    Read r;
    ReadBytes(b.Build(), r, 0, true);
    ASSERT_FALSE(r.abort.load());
    EXPECT_EQ(r.bmp.Width(), 3000);
    EXPECT_EQ(r.bmp.GetScanline(2999)[2999], 0);
  }
}

TEST(TiffMethods, StreamHeadersAndFailedLoads) {
  const std::string tiff = GrayPage(false, 3, 2, 0x44);
  // "TIFF", four bytes, the little-endian length; at position 100, with
  // trailing bytes after the data.
  std::string header = "TIFF";
  header += std::string(4, '\0');
  const uint32_t len = uint32_t(tiff.size());
  for (int i = 0; i < 4; ++i) header += char(len >> (8 * i));
  const std::string bytes = std::string(100, 'x') + header + tiff + "TRAILING";
  TMemoryStream s;
  s.Write(bytes.data(), int64_t(bytes.size()));
  {
    TVizidAdIO io;
    io.SetStreamHeaders(true);
    s.SetPosition(100);
    EXPECT_EQ(io.LoadFromStreamTIFF(s), 1);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
    EXPECT_EQ(s.Position(), int64_t(100 + 12 + tiff.size()));
  }
  {
    // StreamHeaders on a headerless stream: Aborting, 0, the old image kept.
    TVizidAdIO io;
    io.IEBitmap()->Allocate(7, 7, ie24RGB);
    io.Params().FileType = ioPNG;
    io.SetStreamHeaders(true);
    TMemoryStream plain;
    plain.Write(tiff.data(), int64_t(tiff.size()));
    plain.SetPosition(0);
    EXPECT_EQ(io.LoadFromStreamTIFF(plain), 0);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 7);
    EXPECT_EQ(io.Params().FileType, ioPNG);
    // Without StreamHeaders the same stream loads.
    io.SetStreamHeaders(false);
    plain.SetPosition(0);
    EXPECT_EQ(io.LoadFromStreamTIFF(plain), 1);
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
    EXPECT_EQ(io.Params().FileType, ioTIFF);
  }
  {
    // A header whose length runs past the end.
    std::string bad = header + tiff;
    bad[8] = char(0xFF);
    bad[9] = char(0xFF);
    TMemoryStream b;
    b.Write(bad.data(), int64_t(bad.size()));
    b.SetPosition(0);
    TVizidAdIO io;
    io.SetStreamHeaders(true);
    EXPECT_EQ(io.LoadFromStreamTIFF(b), 0);
    EXPECT_TRUE(io.Aborting());
  }
  {
    // A failed file load keeps bitmap, alpha and file type.
    TempDir tmp;
    const std::string f = tmp.File("cut.tif");
    WriteFileBytes(f, tiff.substr(0, 20));
    TVizidAdIO io;
    io.IEBitmap()->Allocate(9, 4, ie24RGB);
    io.IEBitmap()->GetAlphaChannel();
    io.Params().FileType = ioBMP;
    io.LoadFromFileTIFF(f);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 9);
    EXPECT_TRUE(io.IEBitmap()->HasAlphaChannel());
    EXPECT_EQ(io.Params().FileType, ioBMP);
  }
}

}  // namespace

namespace {

// A field of exiftool's JSON output (-n -j), as text: the number or the
// string between the quotes ("" when absent).
std::string JsonField(const std::string& json, const std::string& key) {
  const size_t k = json.find("\"" + key + "\": ");
  if (k == std::string::npos) return "";
  size_t v = k + key.size() + 4;
  if (json[v] == '"') {
    const size_t e = json.find('"', v + 1);
    return json.substr(v + 1, e - v - 1);
  }
  const size_t e = json.find_first_of(",\n}", v);
  return json.substr(v, e - v);
}

TEST(TiffReader, MetadataEqualsExiftool) {
  if (!HaveTool("exiftool") || !HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "exiftool or ImageMagick missing";
  TempDir tmp;
  const std::string f = tmp.File("m.tif"), g = tmp.File("u.tif");
  ASSERT_EQ(RunTool("/usr/bin/convert -size 8x6 xc:gray " + ShellQuote(f)), 0);
  ASSERT_EQ(RunTool("cp " + ShellQuote(f) + " " + ShellQuote(g)), 0);
  ASSERT_EQ(RunTool("exiftool -q -overwrite_original -Make=Lumacam '-Artist=Ann Artist' "
                    "'-DateTimeOriginal=2021:05:06 07:08:09' -ExposureTime=1/250 -GPSLatitude=48.5 "
                    "-GPSLatitudeRef=N -GPSLongitude=2.25 -GPSLongitudeRef=E -GPSAltitude=150.5 -GPSAltitudeRef=1 "
                    "'-XPTitle=Titel \xc3\xa9' -IFD0:Rating=3 '-UserComment=plain words' '-XMP-dc:Title=xmp title' "
                    "-IPTC:Keywords=kw1 " + ShellQuote(f)),
            0);
  ASSERT_EQ(RunTool("exiftool -q -overwrite_original '-UserComment=caf\xc3\xa9 \xc3\xbc' " + ShellQuote(g)), 0);
  const std::string json = CaptureOutput("exiftool -n -j " + ShellQuote(f));
  Read r;
  ReadBytes(ReadFileBytes(f), r, 0, false, true);
  ASSERT_FALSE(r.abort.load());
  const TIOParamsVals& p = r.params;
  EXPECT_EQ(p.EXIF_Make, JsonField(json, "Make"));
  EXPECT_EQ(p.EXIF_Artist, JsonField(json, "Artist"));
  EXPECT_EQ(p.EXIF_DateTimeOriginal, JsonField(json, "DateTimeOriginal"));
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, std::stod(JsonField(json, "ExposureTime")));
  EXPECT_NEAR(p.EXIF_GPSLatitude[0] + p.EXIF_GPSLatitude[1] / 60 + p.EXIF_GPSLatitude[2] / 3600,
              std::stod(JsonField(json, "GPSLatitude")), 1e-6);
  EXPECT_NEAR(p.EXIF_GPSLongitude[0] + p.EXIF_GPSLongitude[1] / 60 + p.EXIF_GPSLongitude[2] / 3600,
              std::stod(JsonField(json, "GPSLongitude")), 1e-6);
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, JsonField(json, "GPSLatitudeRef"));
  EXPECT_DOUBLE_EQ(p.EXIF_GPSAltitude, std::stod(JsonField(json, "GPSAltitude")));
  EXPECT_EQ(p.EXIF_GPSAltitudeRef, JsonField(json, "GPSAltitudeRef"));
  EXPECT_EQ(p.EXIF_XPTitle, JsonField(json, "XPTitle"));
  EXPECT_EQ(std::to_string(p.EXIF_Rating), JsonField(json, "Rating"));
  EXPECT_EQ(p.EXIF_UserComment, JsonField(json, "UserComment"));
  EXPECT_EQ(p.EXIF_UserCommentCode.substr(0, 5), "ASCII");
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  // XMP as exiftool extracts it; IPTC keywords through the IPTC list.
  ASSERT_EQ(RunTool("exiftool -b -xmp " + ShellQuote(f) + " > " + ShellQuote(tmp.File("x.xmp"))), 0);
  EXPECT_EQ(p.XMP_Info, ReadFileBytes(tmp.File("x.xmp")));
  EXPECT_GT(r.params.IPTC_Info.Count(), 0);
  // The Unicode comment.
  Read u;
  ReadBytes(ReadFileBytes(g), u, 0, false, true);
  EXPECT_EQ(u.params.EXIF_UserComment, JsonField(CaptureOutput("exiftool -n -j " + ShellQuote(g)), "UserComment"));
  EXPECT_EQ(u.params.EXIF_UserCommentCode, std::string("UNICODE\0", 8));
}

}  // namespace

namespace {

TEST(TiffReader, FaxOrientationsEqualAutoOrient) {
  if (!HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "ImageMagick missing";
  LUMARIS_TESTIMAGE(dir, "pillow");
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const std::string file = dir + "/g4_orientation_" + std::to_string(o) + ".tif";
    Read r;
    r.params.TIFF_EnableAdjustOrientation = true;
    ReadBytes(ReadFileBytes(file), r);
    ASSERT_FALSE(r.abort.load());
    EXPECT_EQ(r.params.TIFF_Orientation, 1);
    EXPECT_EQ(r.params.Width, r.bmp.Width());
    EXPECT_EQ(r.params.Height, r.bmp.Height());
    const std::string theirs = MagickRgba(file, 0, "-auto-orient");
    EXPECT_EQ(MaxDiff(RgbaOf(r), theirs), 0);
  }
}

}  // namespace

}  // namespace test_tiff_read
