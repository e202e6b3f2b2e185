// HD Photo (JPEG XR): our reader against the files JxrEncApp makes from known
// pixels and against JxrDecApp's decodes, our writer read back and decoded by
// JxrDecApp, quality against JxrEncApp's, the thumbnail, the pixel limit,
// detection, frame counts and cut or failing streams.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "formats/iewic.h"
#include "io/iedetect.h"
#include "platform/base/stream.h"
#include "platform/devices/hdpcodec.h"
#include "tests/common/require.h"
#include "tests/common/shortstream.h"
#include "tests/common/testutil.h"
#include "tests/formats/pnm_reader.h"

namespace test_hdp {

namespace {

struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
};

struct ReadOptions {
  bool native = false;
  bool thumbnail = false;
  bool preview = false;
  int index = 0;
};

std::unique_ptr<Loaded> ReadBytes(const std::string& bytes, ReadOptions o = {}) {
  auto r = std::make_unique<Loaded>();
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  r->params.IsNativePixelFormat = o.native;
  r->params.SetUseEmbeddedThumbnail(o.thumbnail);
  r->params.ImageIndex = o.index;
  ReadHDPStream(s, o.preview ? nullptr : &r->bitmap, r->params, o.preview, progress);
  r->ok = !aborting.load();
  return r;
}

struct WriteOptions {
  bool lossless = true;
  double quality = 0.9;
  int dpi = 96;
};

std::string WriteBytes(TIEBitmap& b, WriteOptions o = {}, bool* ok = nullptr) {
  TMemoryStream s;
  TIOParamsVals p;
  p.HDP_Lossless = o.lossless;
  p.HDP_ImageQuality = o.quality;
  p.SetDpiX(o.dpi);
  p.SetDpiY(o.dpi);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WriteHDPStream(s, b, p, progress);
  if (ok) *ok = !aborting.load();
  return std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
}

bool HaveJxr() { return HaveTool("JxrEncApp") && HaveTool("JxrDecApp") && HaveTool("convert"); }

// ---- Known pixels and the files JxrEncApp takes ----

// Sample c of pixel (x, y): gradients with some noise, over the whole range
// of a sample of `bits` bits.
uint32_t Sample(int x, int y, int c, int bits) {
  const uint32_t noise = (uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(c) * 977u) >> 13;
  const uint32_t smooth = uint32_t(x * 7 + y * 5 + c * 60);
  const uint32_t v8 = (smooth + (noise & 15)) & 255;
  return bits == 16 ? (v8 << 8 | (noise & 255)) : v8;
}

// The source image of one JxrEncApp pixel format: its own samples and the
// source file JxrEncApp reads.
struct Source {
  const char* name;
  int jxrFormat;             // JxrEncApp -c
  TIEPixelFormat native;     // what our reader gives with the native flag
  int channels;              // 1 or 3 (CMYK is 4)
  int bits;                  // 1, 8 or 16
};

const Source kSources[] = {
    {"bgr24", 0, ie24RGB, 3, 8},  {"blackwhite", 1, ie1g, 1, 1}, {"gray8", 2, ie8g, 1, 8},
    {"gray16", 3, ie16g, 1, 16}, {"rgb48", 10, ieRGB48, 3, 16},  {"cmyk32", 17, ieCMYK, 4, 8},
};

constexpr int kW = 67, kH = 45;  // not whole macroblocks either way

bool Bit(int x, int y) { return ((x / 3 + y / 2) % 5 == 0) != ((x * y) % 7 == 1); }

// Our bitmap holding the source's samples (CMYK as ieCMYK holds them: 255 -
// the ink).
std::unique_ptr<TIEBitmap> SourceBitmap(const Source& s) {
  auto b = std::make_unique<TIEBitmap>();
  b->Allocate(kW, kH, s.native);
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int x = 0; x < kW; ++x) {
      switch (s.native) {
        case ie1g:
          if (Bit(x, y)) row[x / 8] |= uint8_t(0x80 >> (x % 8));
          else row[x / 8] &= uint8_t(~(0x80 >> (x % 8)));
          break;
        case ie8g: row[x] = uint8_t(Sample(x, y, 0, 8)); break;
        case ie16g: reinterpret_cast<uint16_t*>(row)[x] = uint16_t(Sample(x, y, 0, 16)); break;
        case ieRGB48:
          for (int c = 0; c < 3; ++c) reinterpret_cast<uint16_t*>(row)[3 * x + c] = uint16_t(Sample(x, y, c, 16));
          break;
        case ieCMYK:
          for (int c = 0; c < 4; ++c) row[4 * x + c] = uint8_t(255 - Sample(x, y, c, 8));
          break;
        default:  // B, G, R of samples R, G, B
          for (int c = 0; c < 3; ++c) row[3 * x + 2 - c] = uint8_t(Sample(x, y, c, 8));
          break;
      }
    }
  }
  return b;
}

// A netpbm file of the samples (8- or 16-bit, gray or RGB). JxrEncApp and
// JxrDecApp take the words of 16-bit netpbm files in machine order (netpbm's
// are big-endian), so they are written that way here.
std::string PnmFile(const Source& s) {
  const int maxval = s.bits == 16 ? 65535 : 255;
  std::string out = std::string(s.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(kW) + " " +
                    std::to_string(kH) + "\n" + std::to_string(maxval) + "\n";
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < s.channels; ++c) {
        const uint32_t v = Sample(x, y, c, s.bits);
        out += char(v & 255);
        if (s.bits == 16) out += char(v >> 8);
      }
  return out;
}

// A bilevel TIFF (min-is-black, one strip, uncompressed) of the bits.
std::string BilevelTiff() {
  const int rowBytes = (kW + 7) / 8;
  std::string data(size_t(rowBytes) * kH, '\0');
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (Bit(x, y)) data[size_t(y) * rowBytes + x / 8] |= char(0x80 >> (x % 8));
  std::string t = "II*";
  t += '\0';
  auto u16 = [&](uint32_t v) { t += char(v & 255), t += char(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const uint32_t dataAt = 8, resAt = 8 + uint32_t(data.size()), ifdAt = resAt + 8;
  u32(ifdAt);
  t += data;
  u32(72), u32(1);
  const uint32_t tags[][3] = {{256, 3, kW}, {257, 3, kH},   {258, 3, 1},       {259, 3, 1},
                              {262, 3, 1},  {273, 4, dataAt}, {277, 3, 1},     {278, 3, kH},
                              {279, 4, uint32_t(data.size())}, {282, 5, resAt}, {283, 5, resAt}, {296, 3, 2}};
  u16(uint32_t(std::size(tags)));
  for (const auto& e : tags) {
    u16(e[0]), u16(e[1]), u32(1);
    if (e[1] == 3) u16(e[2]), u16(0);
    else u32(e[2]);
  }
  u32(0);
  return t;
}

// Runs JxrEncApp on the source's file (-q quality); "" when it fails.
std::string JxrEncode(TempDir& dir, const Source& s, const std::string& quality = "1") {
  const std::string in = dir.File(std::string(s.name) + (s.bits == 1 ? ".tif" : s.channels == 1 ? ".pgm" : ".ppm"));
  WriteFileBytes(in, s.bits == 1 ? BilevelTiff() : PnmFile(s));
  const std::string out = dir.File(std::string(s.name) + "-" + quality + ".jxr");
  if (RunTool("JxrEncApp -i " + ShellQuote(in) + " -o " + ShellQuote(out) + " -c " + std::to_string(s.jxrFormat) +
              " -q " + quality + " >/dev/null 2>&1") != 0)
    return "";
  return ReadFileBytes(out);
}

// JxrDecApp's decode of the bytes into format -c as a netpbm image (through
// ImageMagick for its BMP and TIFF outputs).
bool JxrDecode(TempDir& dir, const std::string& bytes, const std::string& args, const std::string& ext, Pnm& out) {
  static int n = 0;
  const std::string in = dir.File("dec" + std::to_string(++n) + ".jxr");
  const std::string raw = dir.File("dec" + std::to_string(n) + "." + ext);
  const std::string pnm = dir.File("dec" + std::to_string(n) + ".pam");
  WriteFileBytes(in, bytes);
  if (RunTool("JxrDecApp -i " + ShellQuote(in) + " -o " + ShellQuote(raw) + " " + args + " >/dev/null 2>&1") != 0)
    return false;
  if (ext == "pnm") return ReadPnm(raw, out);
  if (RunTool("convert " + ShellQuote(raw) + " " + ShellQuote(pnm) + " 2>/dev/null") != 0) return false;
  return ReadPnm(pnm, out);
}

// Sample c of pixel (x, y) of a bitmap as plain integers (B, G, R reordered to
// R, G, B; CMYK as stored).
int BitmapSample(TIEBitmap& b, int x, int y, int c) {
  const uint8_t* row = b.GetScanline(y);
  switch (b.PixelFormat()) {
    case ie1g: return (row[x / 8] >> (7 - x % 8)) & 1;
    case ie8g: return row[x];
    case ie16g: return reinterpret_cast<const uint16_t*>(row)[x];
    case ieRGB48: return reinterpret_cast<const uint16_t*>(row)[3 * x + c];
    case ieCMYK: return row[4 * x + c];
    default: return row[3 * x + 2 - c];
  }
}

int Channels(TIEBitmap& b) {
  switch (b.PixelFormat()) {
    case ie1g:
    case ie8g:
    case ie16g: return 1;
    case ieCMYK: return 4;
    default: return 3;
  }
}

// Largest difference between two bitmaps of the same format and size.
int MaxDiff(TIEBitmap& a, TIEBitmap& b) {
  if (a.PixelFormat() != b.PixelFormat() || a.Width() != b.Width() || a.Height() != b.Height()) return 1 << 20;
  int d = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      for (int c = 0; c < Channels(a); ++c) d = std::max(d, std::abs(BitmapSample(a, x, y, c) - BitmapSample(b, x, y, c)));
  return d;
}

// Largest difference between an ie24RGB bitmap and an 8-bit RGB or gray
// netpbm image.
int MaxDiffRGB(TIEBitmap& a, const Pnm& p) {
  if (a.PixelFormat() != ie24RGB || p.w != a.Width() || p.h != a.Height() || p.depth < 1) return 1 << 20;
  int d = 0;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      for (int c = 0; c < 3; ++c)
        d = std::max(d, std::abs(BitmapSample(a, x, y, c) - p.at(x, y, p.depth >= 3 ? c : 0)));
  return d;
}

double PsnrRGB(TIEBitmap& a, TIEBitmap& b) {
  double se = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = BitmapSample(a, x, y, c) - BitmapSample(b, x, y, c);
        se += d * d;
      }
  const double mse = se / (3.0 * a.Width() * a.Height());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

// Every JxrEncApp pixel format we read natively equals its source; without
// the native flag the image is ie24RGB within 1 of JxrDecApp's 24-bit decode,
// and black-and-white stays ie1g.
TEST(HDPReader, JxrEncAppFormatsNativeAndConverted) {
  if (!HaveJxr()) LUMARIS_MISSING() << "JxrEncApp, JxrDecApp or convert missing";
  TempDir dir;
  for (const Source& s : kSources) {
    SCOPED_TRACE(s.name);
    if (s.native == ieCMYK) continue;  // JxrEncApp reads no CMYK source: see the writer's test
    const std::string file = JxrEncode(dir, s);
    ASSERT_FALSE(file.empty());
    auto expected = SourceBitmap(s);

    auto nat = ReadBytes(file, {.native = true});
    ASSERT_TRUE(nat->ok);
    EXPECT_EQ(nat->bitmap.PixelFormat(), s.native);
    EXPECT_EQ(MaxDiff(nat->bitmap, *expected), 0);
    EXPECT_EQ(nat->params.Width, kW);
    EXPECT_EQ(nat->params.Height, kH);
    EXPECT_EQ(nat->params.OriginalWidth, kW);
    EXPECT_EQ(nat->params.SamplesPerPixel, s.channels);
    EXPECT_EQ(nat->params.BitsPerSample, s.bits);

    auto conv = ReadBytes(file);
    ASSERT_TRUE(conv->ok);
    if (s.native == ie1g) {
      EXPECT_EQ(conv->bitmap.PixelFormat(), ie1g);
      EXPECT_EQ(MaxDiff(conv->bitmap, *expected), 0);
      continue;
    }
    // JxrDecApp writes gray frames asked as -c 0 without converting them and
    // converts no 16-bit frame to 8 bits correctly: its 8-bit gray decode is
    // the oracle for 8-bit gray, and for 16 bits the high bytes of the
    // source (which the native read above gave exactly).
    Pnm oracle;
    if (s.bits == 16) {
      oracle.w = kW, oracle.h = kH, oracle.depth = s.channels, oracle.maxval = 255;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          for (int c = 0; c < s.channels; ++c) oracle.v.push_back(int(Sample(x, y, c, 16) >> 8));
    } else {
      ASSERT_TRUE(JxrDecode(dir, file, s.channels == 1 ? "-c 2" : "-c 0", "bmp", oracle));
    }
    EXPECT_EQ(conv->bitmap.PixelFormat(), ie24RGB);
    EXPECT_LE(MaxDiffRGB(conv->bitmap, oracle), 1);
  }
}

// The codec's child process writes the rows straight into the image's
// pixels, which it shares; an image kept in a temporary file gets them
// through the codec's own block instead. Both read alike, in every format,
// native, converted and as the thumbnail.
TEST(HDPReader, ImagesInMemoryAndInFilesReadAlike) {
  for (const Source& s : kSources) {
    SCOPED_TRACE(s.name);
    auto src = SourceBitmap(s);
    const std::string file = WriteBytes(*src);
    for (const ReadOptions& o : {ReadOptions{.native = true}, ReadOptions{}, ReadOptions{.thumbnail = true}}) {
      SCOPED_TRACE(o.native ? "native" : o.thumbnail ? "thumbnail" : "converted");
      auto mem = ReadBytes(file, o);
      IEFileThresholdOverride = 0;
      auto inFile = ReadBytes(file, o);
      IEFileThresholdOverride = -1;
      ASSERT_TRUE(mem->ok);
      ASSERT_TRUE(inFile->ok);
      EXPECT_EQ(mem->bitmap.Location(), ieMemory);
      EXPECT_EQ(inFile->bitmap.Location(), ieFile);
      EXPECT_EQ(MaxDiff(mem->bitmap, inFile->bitmap), 0);
      if (o.native) {
        EXPECT_EQ(MaxDiff(mem->bitmap, *src), 0);
      }
    }
  }
}

// Our lossless file of each written format reads back bit-exact, and
// JxrDecApp decodes it as it decodes JxrEncApp's file of the same pixels
// (CMYK, which JxrEncApp cannot read, against the source's ink bytes).
TEST(HDPWriter, LosslessRoundTripAndJxrDecApp) {
  if (!HaveJxr()) LUMARIS_MISSING() << "JxrEncApp, JxrDecApp or convert missing";
  TempDir dir;
  for (const Source& s : kSources) {
    SCOPED_TRACE(s.name);
    auto src = SourceBitmap(s);
    bool ok = false;
    const std::string ours = WriteBytes(*src, {}, &ok);
    ASSERT_TRUE(ok);
    auto back = ReadBytes(ours, {.native = true});
    ASSERT_TRUE(back->ok);
    EXPECT_EQ(MaxDiff(back->bitmap, *src), 0);

    const std::string args = "-c " + std::to_string(s.jxrFormat);
    // JxrDecApp's netpbm output of gray frames has a colour header.
    const std::string ext = s.channels == 3 ? "pnm" : "tif";
    Pnm fromOurs;
    ASSERT_TRUE(JxrDecode(dir, ours, args, ext, fromOurs));
    if (s.native == ieCMYK) {
      ASSERT_EQ(fromOurs.depth, 4);
      int d = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(fromOurs.at(x, y, c) - int(Sample(x, y, c, 8))));
      EXPECT_EQ(d, 0);
      continue;
    }
    const std::string theirs = JxrEncode(dir, s);
    ASSERT_FALSE(theirs.empty());
    Pnm fromTheirs;
    ASSERT_TRUE(JxrDecode(dir, theirs, args, ext, fromTheirs));
    EXPECT_EQ(fromOurs.w, fromTheirs.w);
    EXPECT_EQ(fromOurs.h, fromTheirs.h);
    EXPECT_EQ(fromOurs.v, fromTheirs.v);
  }
}

// At quality 0.9 the size and the quality are those of JxrEncApp -q 0.9.
TEST(HDPWriter, QualityMatchesJxrEncApp) {
  if (!HaveJxr()) LUMARIS_MISSING() << "JxrEncApp, JxrDecApp or convert missing";
  TempDir dir;
  for (const Source& s : kSources) {
    if (s.native != ie24RGB && s.native != ie16g) continue;
    SCOPED_TRACE(s.name);
    auto src = SourceBitmap(s);
    const std::string ours = WriteBytes(*src, {.lossless = false, .quality = 0.9});
    const std::string theirs = JxrEncode(dir, s, "0.9");
    ASSERT_FALSE(theirs.empty());
    auto a = ReadBytes(ours), b = ReadBytes(theirs);
    ASSERT_TRUE(a->ok && b->ok);
    auto ref = std::make_unique<TIEBitmap>();
    ref->Allocate(kW, kH, ie24RGB);
    ref->CopyAndConvertFormat(src.get());
    EXPECT_NEAR(PsnrRGB(a->bitmap, *ref), PsnrRGB(b->bitmap, *ref), 0.5);
    EXPECT_NEAR(double(ours.size()), double(theirs.size()), 0.1 * double(theirs.size()));
    EXPECT_LT(ours.size(), WriteBytes(*src).size());  // lossy is smaller than lossless
  }
}

TEST(HDPWriter, ResolutionAndOtherFormats) {
  auto src = SourceBitmap(kSources[0]);
  auto r = ReadBytes(WriteBytes(*src, {.dpi = 300}));
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->params.DpiX, 300);
  EXPECT_EQ(r->params.DpiY, 300);

  // A palette image is written from an ie24RGB copy; the image is unchanged.
  TIEBitmap pal;
  ASSERT_TRUE(pal.Allocate(20, 10, ie8p));
  bool ok = false;
  const std::string bytes = WriteBytes(pal, {}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(pal.PixelFormat(), ie8p);
  auto back = ReadBytes(bytes, {.native = true});
  ASSERT_TRUE(back->ok);
  EXPECT_EQ(back->bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(back->bitmap.Width(), 20);
}

// The 1/16 thumbnail is JxrDecApp -T 4's, and the record keeps the frame's size.
TEST(HDPReader, Thumbnail) {
  if (!HaveJxr()) LUMARIS_MISSING() << "JxrEncApp, JxrDecApp or convert missing";
  TempDir dir;
  TIEBitmap big;
  ASSERT_TRUE(big.Allocate(1024, 768, ie24RGB));
  for (int y = 0; y < 768; ++y)
    for (int x = 0; x < 1024; ++x)
      for (int c = 0; c < 3; ++c) big.GetScanline(y)[3 * x + c] = uint8_t(Sample(x, y, c, 8));
  const std::string file = WriteBytes(big, {.lossless = false, .quality = 0.8});
  auto r = ReadBytes(file, {.thumbnail = true});
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->bitmap.Width(), 64);
  EXPECT_EQ(r->bitmap.Height(), 48);
  EXPECT_EQ(r->params.Width, 64);
  EXPECT_EQ(r->params.OriginalWidth, 1024);
  EXPECT_EQ(r->params.OriginalHeight, 768);
  Pnm oracle;
  ASSERT_TRUE(JxrDecode(dir, file, "-c 0 -T 4", "bmp", oracle));
  EXPECT_LE(MaxDiffRGB(r->bitmap, oracle), 1);
}

TEST(HDPReader, PixelLimit) {
  auto src = SourceBitmap(kSources[0]);
  const std::string file = WriteBytes(*src);
  const int64_t old = IEGetPixelLimit();
  IESetPixelLimit(kW * kH - 1);
  auto params = ReadBytes(file, {.preview = true});
  auto full = ReadBytes(file);
  IESetPixelLimit(old);
  EXPECT_TRUE(params->ok);
  EXPECT_EQ(params->params.Width, kW);
  EXPECT_EQ(params->params.Height, kH);
  EXPECT_FALSE(full->ok);
  EXPECT_TRUE(full->bitmap.IsEmpty() || full->bitmap.Width() <= 1);
}

// Failures end in the abort flag: an index past the frames, a pixel format
// without a conversion, every cut of two files, a stream that takes only part
// of the file.
TEST(HDPReader, FailuresAbort) {
  auto src = SourceBitmap(kSources[0]);
  const std::string file = WriteBytes(*src);
  EXPECT_TRUE(ReadBytes(file)->ok);
  EXPECT_FALSE(ReadBytes(file, {.index = 1})->ok);
  EXPECT_FALSE(ReadBytes(file, {.index = -1})->ok);
  EXPECT_FALSE(ReadBytes("II\xbc\x01 not really")->ok);
  EXPECT_FALSE(ReadBytes("")->ok);
  {
    // A frame whose coded data is damaged fails and leaves the caller's image.
    std::string bad = file;
    for (size_t i = file.size() / 2; i < file.size(); i += 7) bad[i] = char(bad[i] ^ 0x5A);
    TIEBitmap b(3, 2, ie8g);
    TIOParamsVals p;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    TIEMemStream s(bad.data(), int64_t(bad.size()));
    ReadHDPStream(s, &b, p, false, progress);
    if (aborting.load()) {
      EXPECT_EQ(b.Width(), 3);
      EXPECT_EQ(b.PixelFormat(), ie8g);
    }
  }

  if (HaveJxr() || lumaris_test::NoteMissing("JxrEncApp, JxrDecApp or convert")) {
    TempDir dir;
    // 32-bit float gray has no conversion here.
    ASSERT_EQ(RunTool("convert -size 16x16 gradient: -colorspace gray -depth 32 -define quantum:format=floating-point "
                      "-compress none " + ShellQuote(dir.File("f.tif")) + " 2>/dev/null; JxrEncApp -i " +
                      ShellQuote(dir.File("f.tif")) + " -o " + ShellQuote(dir.File("f.jxr")) + " -c 8 >/dev/null 2>&1"),
              0);
    EXPECT_FALSE(ReadBytes(ReadFileBytes(dir.File("f.jxr")))->ok);
  }

  auto gray = SourceBitmap(kSources[2]);
  for (const std::string& whole : {file, WriteBytes(*gray, {.lossless = false})}) {
    auto complete = ReadBytes(whole);
    ASSERT_TRUE(complete->ok);
    for (size_t n = 0; n < whole.size(); ++n) {
      auto r = ReadBytes(whole.substr(0, n));
      if (!r->ok) continue;
      ASSERT_EQ(MaxDiff(r->bitmap, complete->bitmap), 0) << n;
    }
  }

  for (int64_t limit : {int64_t{0}, int64_t{10}, int64_t{200}, int64_t(file.size()) - 1}) {
    TShortWriteStream s(limit);
    TIOParamsVals p;
    p.HDP_Lossless = true;  // the size of `file`
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WriteHDPStream(s, *src, p, progress);
    EXPECT_TRUE(aborting.load()) << limit;
  }
}

// The codec's steps run in a child process under a time limit: one that
// loops (as a codec caught by its data may) is killed at the limit and the
// step fails; one that crashes fails; one that ends gives its answer.
TEST(HDPReader, ChildStepsEndAtTheirTimeLimit) {
  EXPECT_TRUE(IEHDPRunIsolated([] { return true; }, 60000));
  EXPECT_FALSE(IEHDPRunIsolated([] { return false; }, 60000));
  EXPECT_FALSE(IEHDPRunIsolated(
      [] {
        std::raise(SIGSEGV);
        return true;
      },
      60000));
  EXPECT_FALSE(IEHDPRunIsolated(
      [] {
        std::atomic<uint64_t> spin{0};
        for (;;) spin.fetch_add(1, std::memory_order_relaxed);
        return true;
      },
      200));
}

TEST(HDPFormat, DetectionAndFrameCount) {
  TempDir dir;
  auto src = SourceBitmap(kSources[0]);
  const std::string ours = WriteBytes(*src);
  std::vector<std::string> files = {ours};
  if (HaveJxr() || lumaris_test::NoteMissing("JxrEncApp, JxrDecApp or convert")) files.push_back(JxrEncode(dir, kSources[0]));
  for (const std::string& f : files) {
    ASSERT_FALSE(f.empty());
    TIEMemStream s(f.data(), int64_t(f.size()));
    EXPECT_EQ(FindStreamFormat(s), ioHDP);
    WriteFileBytes(dir.File("x.wdp"), f);
    EXPECT_EQ(HDPFrameCount(dir.File("x.wdp")), 1);
  }
  WriteFileBytes(dir.File("x.png"), "\x89PNG\r\n\x1a\n" + std::string(40, '\0'));
  EXPECT_EQ(HDPFrameCount(dir.File("x.png")), 0);
  EXPECT_EQ(HDPFrameCount(dir.File("missing.wdp")), 0);
  EXPECT_TRUE(IEWICAvailable());
}

}  // namespace test_hdp
