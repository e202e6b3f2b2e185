// Camera raw reader: DNG files made by a Python script are identified as
// raw-identify sees them, decode as dcraw_emu decodes them (through our own
// output stage), give simple_dcraw's preview, and every prefix of one fails
// cleanly; the output stage matches numpy on synthetic buffers; hand-built
// CRW files show the CIFF walker and its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemakernote.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/ieraw.h"
#include "io/iedetect.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/fewrows.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/pnm_reader.h"

namespace test_raw {

namespace {

const char* kPython = "/usr/bin/python3";

std::string Script(const std::string& name) { return TestDataDir() + "/raw/" + name; }

bool HaveRawTools() {
  return HaveTool(kPython) && HaveTool("raw-identify") && HaveTool("dcraw_emu") && HaveTool("simple_dcraw");
}

// A DNG of the given size made by make_dng.py; "" when the script fails.
std::string MakeDng(const TempDir& dir, const std::string& name, int w, int h, const std::string& extra = "") {
  const std::string path = dir.File(name);
  const std::string cmd = std::string(kPython) + " " + ShellQuote(Script("make_dng.py")) + " " + ShellQuote(path) +
                          " " + std::to_string(w) + " " + std::to_string(h) + " " + extra;
  return RunTool(cmd) == 0 ? path : std::string();
}

TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream s;
  if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  return s;
}

struct Read {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
};

// Reads bytes with the options the caller sets on the record.
template <class Setup>
std::unique_ptr<Read> ReadRaw(const std::string& bytes, Setup setup, bool previewOnly = false) {
  auto r = std::make_unique<Read>();
  setup(r->params);
  TMemoryStream s = StreamOf(bytes);
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  ReadRAWStream(s, previewOnly ? nullptr : &r->bitmap, r->params, previewOnly, pr);
  r->ok = !abort;
  return r;
}
std::unique_ptr<Read> ReadRaw(const std::string& bytes, bool previewOnly = false) {
  return ReadRaw(bytes, [](TIOParamsVals&) {}, previewOnly);
}

// The value of "Key: value" in raw-identify's output.
std::string Field(const std::string& text, const std::string& key) {
  const size_t p = text.find("\n" + key + ":");
  if (p == std::string::npos) return std::string();
  size_t b = p + key.size() + 2;
  while (b < text.size() && text[b] == ' ') ++b;
  return text.substr(b, text.find('\n', b) - b);
}

// ---- Identification and detection ----

TEST(RawDng, IdentifiedAsRawIdentifySeesIt) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "id.dng", 64, 48, "--make Lumaris --model 'Test Camera'");
  ASSERT_FALSE(dng.empty());
  const std::string info = "\n" + CaptureOutput("raw-identify -v " + ShellQuote(dng));
  auto r = ReadRaw(ReadFileBytes(dng), true);
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->params.RAW_Camera.substr(0, r->params.RAW_Camera.find_last_not_of(' ') + 1),
            Field(info, "Camera").substr(0, Field(info, "Camera").find(" ID:")));
  EXPECT_EQ(Field(info, "Image size"), "64 x 48");
  EXPECT_EQ(Field(info, "Filter pattern").substr(0, 4), "RGGB");
  // The 1-pixel border of an interpolated filter array is cut on every side.
  EXPECT_EQ(r->params.Width, 62);
  EXPECT_EQ(r->params.Height, 46);
  EXPECT_EQ(r->params.OriginalWidth, 64);
  EXPECT_EQ(r->params.OriginalHeight, 48);
  EXPECT_EQ(r->params.EXIF_Make, "Lumaris");
  EXPECT_EQ(r->params.EXIF_Model, "Test Camera");
  EXPECT_EQ(r->params.DpiX, 300);
  EXPECT_TRUE(r->bitmap.IsEmpty());
}

TEST(RawDng, DetectionGivesRawAndOthersAreNot) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "d.dng", 32, 24);
  ASSERT_FALSE(dng.empty());
  TMemoryStream s = StreamOf("xyz" + ReadFileBytes(dng));
  s.SetPosition(3);
  EXPECT_EQ(FindStreamFormat(s), ioRAW);
  EXPECT_EQ(s.Position(), 3);
  for (const char* other : {"o.jpg", "o.png", "o.tif"}) {
    SCOPED_TRACE(other);
    ASSERT_EQ(RunTool("convert -size 16x16 gradient:red-blue " + ShellQuote(dir.File(other))), 0);
    TMemoryStream o = StreamOf("ab" + ReadFileBytes(dir.File(other)));
    o.SetPosition(2);
    EXPECT_FALSE(IsRAWStream(o));
    EXPECT_EQ(o.Position(), 2);
    EXPECT_NE(FindStreamFormat(o), ioRAW);
  }
}

// ---- The decode against dcraw_emu's linear output ----

// Our 16-bit result at gamma 1 is the linear image times one factor k (taken
// from the white point of dcraw_emu's own pixels), inside the border.
struct EmuCase {
  const char* name;
  const char* emuFlags;
  void (*setup)(TIOParamsVals&);
};

TEST(RawDng, LinearStageEqualsDcrawEmu) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "lin.dng", 96, 64);
  ASSERT_FALSE(dng.empty());
  const std::string bytes = ReadFileBytes(dng);
  const EmuCase cases[] = {
      {"plain", "", [](TIOParamsVals&) {}},
      {"half", "-h", [](TIOParamsVals& p) { p.RAW_HalfSize = true; }},
      {"camera wb", "-w", [](TIOParamsVals& p) { p.RAW_CameraWB = true; }},
      {"auto wb", "-a", [](TIOParamsVals& p) { p.RAW_AutoWB = true; }},
      {"four colours", "-f", [](TIOParamsVals& p) { p.RAW_FourColorRGB = true; }},
  };
  for (const EmuCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(std::string("emu-") + c.name[0] + ".ppm");
    ASSERT_EQ(RunTool(std::string("dcraw_emu -4 -t 0 -q 0 ") + c.emuFlags + " -Z " + ShellQuote(out) + " " +
                      ShellQuote(dng)),
              0);
    Pnm emu;
    ASSERT_TRUE(ReadPnm(out, emu));
    ASSERT_EQ(emu.depth, 3);
    // The white point of the emulator's pixels, as the output stage finds it.
    std::vector<int64_t> hist(IERawHistogramBins, 0);
    for (int y = 0; y < emu.h; ++y)
      for (int x = 0; x < emu.w; ++x) {
        const double r = emu.at(x, y, 0), g = emu.at(x, y, 1), b = emu.at(x, y, 2);
        const uint32_t m = static_cast<uint32_t>(std::sqrt(r * r + g * g + b * b));
        ++hist[std::min<uint32_t>(m >> 4, IERawHistogramBins - 1)];
      }
    const double white = IERawWhitePoint(hist.data(), static_cast<int64_t>(0.01 * emu.w * emu.h));
    auto r = ReadRaw(bytes, [&](TIOParamsVals& p) {
      c.setup(p);
      p.IsNativePixelFormat = true;
      p.RAW_Gamma = 1.0;
      // k = 1: the output is the linear value itself.
      p.RAW_Bright = white * 255.0 / (442.0 * 65535.0);
    });
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->bitmap.PixelFormat(), ieRGB48);
    const int border = std::string(c.emuFlags) == "-h" ? 0 : 1;
    ASSERT_EQ(r->bitmap.Width(), emu.w - 2 * border);
    ASSERT_EQ(r->bitmap.Height(), emu.h - 2 * border);
    EXPECT_EQ(r->params.Width, r->bitmap.Width());
    EXPECT_EQ(r->params.Height, r->bitmap.Height());
    int worst = 0;
    for (int y = 0; y < r->bitmap.Height(); ++y) {
      const uint16_t* row = reinterpret_cast<const uint16_t*>(r->bitmap.GetScanline(y));
      for (int x = 0; x < r->bitmap.Width() * 3; ++x)
        worst = std::max(worst, std::abs(row[x] - emu.at(x / 3 + border, y + border, x % 3)));
    }
    EXPECT_LE(worst, 1);
  }
}

// FUJIFILM files take the white point at 99.5 %, other makes at 99 %: the
// same image decoded at gamma 1 gives the linear values scaled by the factor
// of the white point that rule picks from dcraw_emu's pixels.
TEST(RawDng, FujifilmTakesTheHalfPerCentWhitePoint) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  for (const char* make : {"FUJIFILM", "Lumaris"}) {
    SCOPED_TRACE(make);
    const bool fuji = std::string(make) == "FUJIFILM";
    const std::string dng = MakeDng(dir, std::string(make) + ".dng", 96, 64, std::string("--white-div 12 --gain 0.4 --make ") + make);
    ASSERT_FALSE(dng.empty());
    const std::string out = dir.File(std::string(make) + ".ppm");
    ASSERT_EQ(RunTool("dcraw_emu -4 -t 0 -q 0 -Z " + ShellQuote(out) + " " + ShellQuote(dng)), 0);
    Pnm emu;
    ASSERT_TRUE(ReadPnm(out, emu));
    std::vector<int64_t> hist(IERawHistogramBins, 0);
    for (int y = 0; y < emu.h; ++y)
      for (int x = 0; x < emu.w; ++x) {
        const double r = emu.at(x, y, 0), g = emu.at(x, y, 1), b = emu.at(x, y, 2);
        ++hist[std::min<uint32_t>(static_cast<uint32_t>(std::sqrt(r * r + g * g + b * b)) >> 4,
                                  IERawHistogramBins - 1)];
      }
    const double white99 = IERawWhitePoint(hist.data(), static_cast<int64_t>(0.01 * emu.w * emu.h));
    const double white995 = IERawWhitePoint(hist.data(), static_cast<int64_t>(0.005 * emu.w * emu.h));
    ASSERT_NE(white99, white995);  // the fixture tells the two rules apart
    // The brightness that makes the curve 1 at the white point the make's rule picks.
    const double white = fuji ? white995 : white99;
    auto r = ReadRaw(ReadFileBytes(dng), [&](TIOParamsVals& p) {
      p.IsNativePixelFormat = true;
      p.RAW_Gamma = 1.0;
      p.RAW_Bright = white * 255.0 / (442.0 * 65535.0);
    });
    ASSERT_TRUE(r->ok);
    int worst = 0;
    for (int y = 0; y < r->bitmap.Height(); ++y) {
      const uint16_t* row = reinterpret_cast<const uint16_t*>(r->bitmap.GetScanline(y));
      for (int x = 0; x < r->bitmap.Width() * 3; ++x)
        worst = std::max(worst, std::abs(row[x] - emu.at(x / 3 + 1, y + 1, x % 3)));
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(RawDng, HalfSizeHalvesBothSidesAlsoInParamsOnly) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "h.dng", 70, 50);
  ASSERT_FALSE(dng.empty());
  const std::string bytes = ReadFileBytes(dng);
  auto half = [](TIOParamsVals& p) { p.RAW_HalfSize = true; };
  auto full = ReadRaw(bytes, half);
  auto info = ReadRaw(bytes, half, true);
  ASSERT_TRUE(full->ok);
  ASSERT_TRUE(info->ok);
  EXPECT_EQ(full->bitmap.Width(), 35);
  EXPECT_EQ(full->bitmap.Height(), 25);
  EXPECT_EQ(full->bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(full->params.BitsPerSample, 8);
  for (TIOParamsVals* p : {&full->params, &info->params}) {
    EXPECT_EQ(p->Width, 35);
    EXPECT_EQ(p->Height, 25);
    EXPECT_EQ(p->OriginalWidth, 70);
    EXPECT_EQ(p->OriginalHeight, 50);
  }
}

// The record of a params-only read and of a decode agree with the bitmap,
// and the 8-bit image is the 16-bit one's high byte give or take the rounding.
TEST(RawDng, EightBitsFollowSixteen) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "e.dng", 40, 30);
  ASSERT_FALSE(dng.empty());
  const std::string bytes = ReadFileBytes(dng);
  auto eight = ReadRaw(bytes);
  auto sixteen = ReadRaw(bytes, [](TIOParamsVals& p) { p.IsNativePixelFormat = true; });
  ASSERT_TRUE(eight->ok && sixteen->ok);
  EXPECT_EQ(sixteen->params.BitsPerSample, 16);
  ASSERT_EQ(eight->bitmap.Width(), 38);
  ASSERT_EQ(sixteen->bitmap.Width(), 38);
  for (int y = 0; y < 28; ++y) {
    const uint8_t* a = eight->bitmap.GetScanline(y);
    const uint16_t* b = reinterpret_cast<const uint16_t*>(sixteen->bitmap.GetScanline(y));
    for (int x = 0; x < 38; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[x * 3 + 2 - c], b[x * 3 + c] / 257.0, 1.0);
  }
}

// ---- The embedded preview ----

TEST(RawDng, EmbeddedPreviewIsSimpleDcrawsJpeg) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "p.dng", 64, 48, "--preview 40 30");
  ASSERT_FALSE(dng.empty());
  ASSERT_EQ(RunTool("cd " + ShellQuote(dir.Path()) + " && simple_dcraw -e p.dng"), 0);
  ASSERT_EQ(RunTool("convert " + ShellQuote(dir.File("p.dng.thumb.jpg")) + " " + ShellQuote(dir.File("t.ppm"))), 0);
  Pnm thumb;
  ASSERT_TRUE(ReadPnm(dir.File("t.ppm"), thumb));
  // The raw data cut off: the preview comes without decoding it.
  std::string bytes = ReadFileBytes(dng);
  bytes.resize(bytes.size() - 64 * 48);
  auto r = ReadRaw(bytes, [](TIOParamsVals& p) { p.RAW_UseEmbeddedPreview = true; });
  ASSERT_TRUE(r->ok);
  EXPECT_TRUE(r->params.RAW_UseEmbeddedPreview);
  ASSERT_EQ(r->bitmap.Width(), thumb.w);
  ASSERT_EQ(r->bitmap.Height(), thumb.h);
  EXPECT_EQ(r->params.Width, thumb.w);
  EXPECT_EQ(r->params.Height, thumb.h);
  for (int y = 0; y < thumb.h; ++y) {
    const uint8_t* row = r->bitmap.GetScanline(y);
    for (int x = 0; x < thumb.w; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(row[x * 3 + 2 - c], thumb.at(x, y, c), 1) << x << "," << y;
  }
  // Without the option the cut file fails, and its metadata stays.
  auto cut = ReadRaw(bytes);
  EXPECT_FALSE(cut->ok);
  EXPECT_EQ(cut->params.EXIF_Make, "Lumaris");
}

TEST(RawDng, AutoAdjustColorsMatchesTheDecodeToThePreview) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "a.dng", 96, 64, "--preview 48 32");
  ASSERT_FALSE(dng.empty());
  const std::string bytes = ReadFileBytes(dng);
  auto mean = [](TIEBitmap& b, int c) {
    double s = 0;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) s += b.GetScanline(y)[x * 3 + c];
    return s / (double(b.Width()) * b.Height());
  };
  auto plain = ReadRaw(bytes);
  auto matched = ReadRaw(bytes, [](TIOParamsVals& p) { p.RAW_AutoAdjustColors = true; });
  ASSERT_TRUE(plain->ok && matched->ok);
  TIEBitmap& thumb = *matched->params.EXIF_Bitmap;
  ASSERT_FALSE(thumb.IsEmpty());
  // The channel means move towards the thumbnail's (an 8-bit match of very
  // different histograms cannot meet them exactly).
  double before = 0, after = 0;
  for (int c = 0; c < 3; ++c) {
    const double want = mean(thumb, c);
    before += std::abs(mean(plain->bitmap, c) - want);
    after += std::abs(mean(matched->bitmap, c) - want);
  }
  EXPECT_LT(after, before / 3);
  EXPECT_LT(after, 60.0);
}

// ---- Broken files ----

TEST(RawDng, EveryPrefixFailsOrGivesAWholeImage) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "t.dng", 32, 24, "--preview 8 6");
  ASSERT_FALSE(dng.empty());
  const std::string bytes = ReadFileBytes(dng);
  ASSERT_TRUE(ReadRaw(bytes)->ok);
  // The prefixes cut: every byte of the header and of the end, every 13th in
  // between. Under the thread sanitizer a few of them, spread (tests/common/
  // fewrows.h): the whole file's decode above runs the pool as each prefix
  // that decodes does.
  std::vector<size_t> cuts;
  for (size_t n = 0; n < bytes.size(); n += (n < 600 || n + 64 > bytes.size()) ? 1 : 13) cuts.push_back(n);
  for (size_t k = 0; k < cuts.size(); ++k) {
    if (!RowRuns(k, cuts.size())) continue;
    const size_t n = cuts[k];
    auto r = ReadRaw(bytes.substr(0, n));
    if (r->ok) {
      EXPECT_EQ(r->bitmap.Width(), 30) << n;
      EXPECT_EQ(r->bitmap.Height(), 22) << n;
    } else {
      EXPECT_TRUE(r->bitmap.IsEmpty()) << n;
    }
  }
}

TEST(RawDng, PixelLimitStopsTheDecode) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "l.dng", 64, 48);
  ASSERT_FALSE(dng.empty());
  const int64_t old = IEGetPixelLimit();
  IESetPixelLimit(64 * 48 - 1);
  auto r = ReadRaw(ReadFileBytes(dng));
  IESetPixelLimit(old);
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->bitmap.IsEmpty());
}

TEST(RawDng, AbortingCancelsTheDecode) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "c.dng", 64, 48);
  ASSERT_FALSE(dng.empty());
  TMemoryStream s = StreamOf(ReadFileBytes(dng));
  TIOParamsVals params;
  TIEBitmap bitmap;
  std::atomic<bool> abort{false};
  std::vector<int> seen;
  TIOProgressRecord pr([&](TObject*, int per) {
                         seen.push_back(per);
                         if (per >= 70) abort = true;
                       },
                       nullptr, &abort);
  ReadRAWStream(s, &bitmap, params, false, pr);
  EXPECT_TRUE(abort);
  EXPECT_TRUE(bitmap.IsEmpty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 70);
}

// ---- The output stage against numpy ----

struct StageCase {
  const char* name;
  double gamma, bright, red, blue, fraction;
  bool sixteen;
  int border;
};

TEST(RawOutputStage, MatchesNumpyEvaluation) {
  if (RunTool(std::string(kPython) + " -c 'import numpy'") != 0) LUMARIS_MISSING() << "numpy needed";
  TempDir dir;
  const int w = 67, h = 41;
  // Linear values over the whole range, with a bright corner that clips.
  std::vector<uint16_t> base(size_t(w) * h * 4);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint16_t* p = &base[(size_t(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t noise = (seed >> 16) & 0x3FF;
        p[c] = static_cast<uint16_t>(std::min<uint32_t>(65535, (x * 900 + y * 300 * (c + 1)) + noise));
      }
      if (x > 60 && y > 35) p[0] = p[1] = p[2] = 65535;
      p[3] = 0xBEEF;
    }
  const StageCase cases[] = {
      {"99%, gamma 0.6, 8 bits", 0.6, 1.0, 1.0, 1.0, 0.01, false, 1},
      {"99.5%, gamma 0.6, 16 bits", 0.6, 1.0, 1.0, 1.0, 0.005, true, 1},
      {"gamma 1.0, 8 bits, no border", 1.0, 1.0, 1.0, 1.0, 0.01, false, 0},
      {"gamma 1.0, 16 bits, bright", 1.0, 2.5, 1.0, 1.0, 0.01, true, 0},
      {"scaled red and blue", 0.6, 0.7, 1.6, 0.5, 0.005, false, 1},
      {"clipping, 16 bits", 0.45, 4.0, 1.0, 1.0, 0.01, true, 2},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir.File("in.bin"), std::string(reinterpret_cast<const char*>(base.data()), base.size() * 2));
    char args[256];
    std::snprintf(args, sizeof args, " %d %d %d %.17g %.17g %.17g %.17g %.17g %d", w, h, c.border, c.gamma,
                  c.bright, c.red, c.blue, c.fraction, c.sixteen ? 16 : 8);
    ASSERT_EQ(RunTool(std::string(kPython) + " " + ShellQuote(Script("output_stage.py")) + " " +
                      ShellQuote(dir.File("in.bin")) + " " + ShellQuote(dir.File("out.bin")) + args),
              0);
    const std::string want = ReadFileBytes(dir.File("out.bin"));
    TIERawCurveParams curve;
    curve.Gamma = c.gamma;
    curve.Bright = c.bright;
    curve.RedScale = c.red;
    curve.BlueScale = c.blue;
    curve.WhiteFraction = c.fraction;
    curve.Sixteen = c.sixteen;
    // The stage works in bands of rows on several threads, one band where
    // the image lives in a temporary file, writes the rows over the
    // decoder's image when it is handed the image's block, and uses vector
    // instructions where it can: the same bytes every way.
    enum { kMemory, kFile, kOverImage, kPlainCode };
    for (const int where : {kMemory, kFile, kOverImage, kPlainCode}) {
      SCOPED_TRACE(where == kFile       ? "image in a file"
                   : where == kMemory   ? "image in memory"
                   : where == kOverImage ? "over the image"
                                         : "plain code");
      std::vector<uint16_t> image = base;
      uint16_t* block = image.data();
      int released = 0;
      TIERawHandOver handOver;
      if (where == kOverImage) {
        block = static_cast<uint16_t*>(std::malloc(base.size() * 2));
        ASSERT_NE(block, nullptr);
        std::memcpy(block, base.data(), base.size() * 2);
        handOver = [&block, &released](size_t bytes, std::function<void()>& release) -> void* {
          EXPECT_LE(bytes, 67u * 41u * 8u);
          if (void* p = std::realloc(block, bytes)) block = static_cast<uint16_t*>(p);
          release = [p = block, &released] {
            std::free(p);
            ++released;
          };
          return block;
        };
      }
      TIEBitmap out;
      if (where == kFile) IEFileThresholdOverride = 0;
      if (where == kPlainCode) IERawOutputStageSimd = false;
      const bool made =
          IERawOutputStage(reinterpret_cast<uint16_t(*)[4]>(block), w, h, c.border, curve, out, handOver);
      IEFileThresholdOverride = -1;
      IERawOutputStageSimd = true;
      ASSERT_TRUE(made);
      EXPECT_EQ(out.Location(), where == kFile ? ieFile : ieMemory);
      if (where == kOverImage) {
        EXPECT_EQ(out.GetScanline(0), reinterpret_cast<uint8_t*>(block));
      }
      const int ow = w - 2 * c.border, oh = h - 2 * c.border;
      ASSERT_EQ(out.Width(), ow);
      ASSERT_EQ(out.Height(), oh);
      const size_t rowBytes = size_t(ow) * 3 * (c.sixteen ? 2 : 1);
      ASSERT_EQ(want.size(), rowBytes * oh);
      int mismatches = 0;
      for (int y = 0; y < oh; ++y) {
        const uint8_t* row = out.GetScanline(y);
        const uint8_t* exp = reinterpret_cast<const uint8_t*>(want.data()) + rowBytes * y;
        for (int x = 0; x < ow; ++x)
          for (int k = 0; k < 3; ++k) {
            int got, expected;
            if (c.sixteen) {
              got = reinterpret_cast<const uint16_t*>(row)[x * 3 + k];
              expected = exp[(x * 3 + k) * 2] | (exp[(x * 3 + k) * 2 + 1] << 8);
            } else {
              got = row[x * 3 + 2 - k];  // blue, green, red in the bitmap
              expected = exp[x * 3 + k];
            }
            if (got != expected && ++mismatches < 5) ADD_FAILURE() << x << "," << y << "," << k << ": " << got
                                                                   << " != " << expected;
          }
      }
      EXPECT_EQ(mismatches, 0);
      // The row padding is zero; the block goes back once, when the image does.
      for (int y = 0; y < oh; ++y)
        for (int64_t i = int64_t(rowBytes); i < out.RowLen(); ++i) EXPECT_EQ(out.GetScanline(y)[i], 0);
      out.FreeImage(true);
      EXPECT_EQ(released, where == kOverImage ? 1 : 0);
    }
  }
}

// Written over the image, rows run in groups that grow down the image, each
// group on several threads once it is tall enough: a tall image reaches them.
// The reference is the plain code into a new bitmap, so the vector code is
// checked on the full range of values too (clipping, zeros, odd widths).
TEST(RawOutputStage, OverTheImageMatchesANewBitmap) {
  const int w = 203, h = 517;
  std::vector<uint16_t> base(size_t(w) * h * 4);
  uint32_t seed = 777;
  for (uint16_t& v : base) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<uint16_t>(seed >> 12);
  }
  for (const bool sixteen : {false, true})
    for (const int border : {0, 1, 3}) {
      SCOPED_TRACE(std::to_string(sixteen ? 16 : 8) + " bits, border " + std::to_string(border));
      TIERawCurveParams curve;
      curve.Sixteen = sixteen;
      std::vector<uint16_t> image = base;
      TIEBitmap want;
      IERawOutputStageSimd = false;
      const bool plain = IERawOutputStage(reinterpret_cast<uint16_t(*)[4]>(image.data()), w, h, border, curve, want);
      IERawOutputStageSimd = true;
      ASSERT_TRUE(plain);
      void* block = std::malloc(base.size() * 2);
      ASSERT_NE(block, nullptr);
      std::memcpy(block, base.data(), base.size() * 2);
      int released = 0;
      TIERawHandOver handOver = [&](size_t, std::function<void()>& release) -> void* {
        release = [block, &released] {
          std::free(block);
          ++released;
        };
        return block;
      };
      TIEBitmap got;
      ASSERT_TRUE(IERawOutputStage(static_cast<uint16_t(*)[4]>(block), w, h, border, curve, got, handOver));
      ASSERT_EQ(got.Width(), want.Width());
      ASSERT_EQ(got.Height(), want.Height());
      ASSERT_EQ(got.RowLen(), want.RowLen());
      int differing = 0;
      for (int y = 0; y < got.Height(); ++y)
        differing += std::memcmp(got.GetScanline(y), want.GetScanline(y), size_t(got.RowLen())) != 0;
      EXPECT_EQ(differing, 0);
      // The image moves on with its block, which goes back once.
      TIEBitmap moved;
      got.MoveImageTo(&moved);
      EXPECT_EQ(released, 0);
      EXPECT_EQ(moved.GetScanline(0), static_cast<uint8_t*>(block));
      moved.FreeImage(true);
      EXPECT_EQ(released, 1);
    }
}

TEST(RawOutputStage, WhitePointRule) {
  std::vector<int64_t> h(IERawHistogramBins, 0);
  EXPECT_EQ(IERawWhitePoint(h.data(), 0), 1.0);  // nothing above bin 0
  h[100] = 5;
  h[4000] = 2;
  EXPECT_EQ(IERawWhitePoint(h.data(), 1), 4000 * 16.0);  // 2 > 1 at bin 4000
  EXPECT_EQ(IERawWhitePoint(h.data(), 2), 100 * 16.0);   // 2 is not above 2: on to bin 100
  EXPECT_EQ(IERawWhitePoint(h.data(), 7), 1.0);
}

// ---- CRW files built by hand ----

// A CIFF file: "II", header length 26, "HEAPCCDR", then the root heap.
class Ciff {
public:
  // A heap of records; each value is placed before the record table.
  struct Record {
    uint16_t type;
    std::string value;  // for types >= 0x4000: the 8 bytes of the record
  };
  static std::string Heap(const std::vector<Record>& recs, int64_t overrideTable = -1) {
    std::string data;
    std::string table;
    auto u16 = [](std::string& s, uint32_t v) { s += char(v & 0xFF), s += char(v >> 8); };
    auto u32 = [&](std::string& s, uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
    u16(table, static_cast<uint32_t>(recs.size()));
    for (const Record& r : recs) {
      u16(table, r.type);
      if (r.type >= 0x4000) {
        std::string v = r.value;
        v.resize(8, '\0');
        table += v;
      } else {
        u32(table, static_cast<uint32_t>(r.value.size()));
        u32(table, static_cast<uint32_t>(data.size()));
        data += r.value;
      }
    }
    std::string heap = data + table;
    u32(heap, overrideTable >= 0 ? static_cast<uint32_t>(overrideTable) : static_cast<uint32_t>(data.size()));
    return heap;
  }
  static std::string File(const std::string& root) {
    std::string f = "II";
    f += std::string("\x1a\0\0\0", 4);
    f += "HEAPCCDR";
    f += std::string(12, '\0');  // rest of the 26-byte header
    return f + root;
  }
};

std::string Jpeg(const TempDir& dir, int w, int h, const char* color) {
  const std::string path = dir.File(std::string("p") + std::to_string(w) + ".jpg");
  if (RunTool("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:" + color + " " +
              ShellQuote(path)) != 0)
    return std::string();
  return ReadFileBytes(path);
}

TEST(RawCrw, WalkerReadsTextsSizeMakerWordsAndTheSmallerPreview) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick needed";
  TempDir dir;
  const std::string big = Jpeg(dir, 64, 48, "blue"), small = Jpeg(dir, 16, 12, "red");
  ASSERT_FALSE(big.empty() || small.empty());
  std::string sizes(8, '\0');
  sizes[0] = char(0x40), sizes[1] = char(0x06);  // 1600
  sizes[4] = char(0xB0), sizes[5] = char(0x04);  // 1200
  const std::string makeModel = std::string("Canon\0Canon PowerShot Test\0", 27);
  const std::string words = std::string("\x01\x00\x02\x00\x03\x00", 6);
  const std::string image = Ciff::Heap({{0x1810, sizes}, {0x102A, words}});
  const std::string props = Ciff::Heap({{0x080A, makeModel}, {0x3002, image}, {0x102D, std::string("\x09\x00", 2)}});
  const std::string root = Ciff::Heap({{0x0805, std::string("A description\0junk", 18)},
                                       {0x080B, std::string("Firmware 1.0\0", 13)},
                                       {0x2007, big},
                                       {0x300A, props},
                                       {0x2008, small},
                                       {0x0810, std::string("owner\0", 6)}});
  TMemoryStream s = StreamOf("zz" + Ciff::File(root));
  s.SetPosition(2);
  TIOParamsVals p;
  EXPECT_EQ(ReadCRWPreview(s, p), 1);
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(p.EXIF_ImageDescription, "A description");
  EXPECT_EQ(p.EXIF_Software, "Firmware 1.0");
  EXPECT_EQ(p.EXIF_Make, "Canon");
  EXPECT_EQ(p.EXIF_Model, "Canon PowerShot Test");
  EXPECT_EQ(p.EXIF_PixelXDimension, 1600);
  EXPECT_EQ(p.EXIF_PixelYDimension, 1200);
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 16);
  EXPECT_EQ(p.EXIF_Bitmap->Height(), 12);
  EXPECT_GT(p.EXIF_Bitmap->GetScanline(5)[3 * 5 + 2], 240);  // red
  ASSERT_EQ(p.EXIF_MakerNote->EntryCount(), 2);
  const TIEMakerNoteEntry& a = p.EXIF_MakerNote->Entries[0];
  const TIEMakerNoteEntry& b = p.EXIF_MakerNote->Entries[1];
  // In walking order: the sub-heap's record 4 first, then tag 1.
  EXPECT_EQ(a.Tag, 4);
  EXPECT_EQ(a.Type, 3);
  EXPECT_EQ(a.Count, 3u);
  const uint8_t* m = p.EXIF_MakerNote->TagStream.Memory();
  ASSERT_LE(a.Value + 6, p.EXIF_MakerNote->TagStream.Size());
  EXPECT_EQ(m[a.Value] | (m[a.Value + 1] << 8), 1);
  EXPECT_EQ(m[a.Value + 2] | (m[a.Value + 3] << 8), 2);
  EXPECT_EQ(m[a.Value + 4] | (m[a.Value + 5] << 8), 3);
  EXPECT_EQ(b.Tag, 1);
  EXPECT_EQ(b.Count, 1u);
  EXPECT_EQ(b.Value, 9u);
}

TEST(RawCrw, BrokenHeapsEndCleanly) {
  const std::string text = std::string("Canon\0Model\0", 12);
  // A heap whose sub-heap record points at the heap itself.
  std::string self = Ciff::Heap({{0x080A, text}, {0x300A, std::string(30, '\0')}});
  // Rewrite the sub-heap record to cover the whole heap: size = heap length, offset 0.
  {
    const size_t table = 12 + 30;
    const uint32_t len = static_cast<uint32_t>(self.size());
    const size_t rec = table + 2 + 10;
    for (int i = 0; i < 4; ++i) self[rec + 2 + i] = char((len >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) self[rec + 6 + i] = 0;
  }
  // A chain of sub-heaps nine deep, a text at the bottom.
  std::string chain = Ciff::Heap({{0x0805, std::string("deep\0", 5)}});
  for (int i = 0; i < 9; ++i) chain = Ciff::Heap({{0x300A, chain}});
  std::string eight = Ciff::Heap({{0x0805, std::string("eight\0", 6)}});
  for (int i = 0; i < 8; ++i) eight = Ciff::Heap({{0x300A, eight}});
  // A record whose value runs past its heap, and a table offset past the heap.
  std::string overrun = Ciff::Heap({{0x0805, std::string("over\0", 5)}});
  overrun[5 + 2 + 2 + 3] = char(0x7F);  // the record's size: far past the heap
  const std::string badTable = Ciff::Heap({{0x0805, std::string("x\0", 2)}}, 0x7FFFFFF0);

  struct Case {
    const char* name;
    std::string bytes;
    int result;
    const char* description;
  };
  const Case cases[] = {
      {"self-referencing heap", Ciff::File(self), 1, ""},
      {"nine sub-heaps deep", Ciff::File(chain), 1, ""},
      {"eight sub-heaps deep", Ciff::File(eight), 1, "eight"},
      {"overrun record", Ciff::File(overrun), 1, ""},
      {"table past the heap", Ciff::File(badTable), 1, ""},
      {"II without HEAPCCDR", "II" + std::string("\x1a\0\0\0", 4) + "HEAPXXXX" + std::string(40, '\0'), 0, ""},
      {"MM without HEAPCCDR", "MM" + std::string(60, '\0'), 0, ""},
      {"short", "II\x1a", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s = StreamOf(c.bytes);
    TIOParamsVals p;
    EXPECT_EQ(ReadCRWPreview(s, p), c.result);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(p.EXIF_ImageDescription, c.description);
    if (std::string(c.name) == "self-referencing heap") { EXPECT_EQ(p.EXIF_Make, "Canon"); }
  }
}

// ---- The I/O component ----

TEST(RawIO, LoadFromFileAndStream) {
  if (!HaveRawTools()) LUMARIS_MISSING() << "python3, libraw-bin needed";
  TempDir dir;
  const std::string dng = MakeDng(dir, "io.dng", 48, 32);
  ASSERT_FALSE(dng.empty());
  TIEBitmap bitmap;
  TVizidAdIO io;
  io.SetAttachedTIEBitmap(&bitmap);
  io.LoadFromFileRAW(dng);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(bitmap.Width(), 46);
  EXPECT_EQ(bitmap.Height(), 30);
  EXPECT_EQ(io.Params().FileType, ioRAW);
  EXPECT_EQ(io.Params().FileName, dng);
  // A broken stream leaves the image as it was.
  TMemoryStream broken = StreamOf(ReadFileBytes(dng).substr(0, 300));
  io.LoadFromStreamRAW(broken);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(bitmap.Width(), 46);
  TMemoryStream whole = StreamOf(ReadFileBytes(dng));
  io.Params().RAW_HalfSize = true;
  io.LoadFromStreamRAW(whole);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(bitmap.Width(), 24);
  // The generic entries find the format by content, and by the extension.
  bitmap.Allocate(1, 1, ie24RGB);
  io.Params().RAW_HalfSize = false;
  io.LoadFromFileAuto(dng);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(bitmap.Width(), 46);
  WriteFileBytes(dir.File("io.raw"), ReadFileBytes(dng));
  bitmap.Allocate(1, 1, ie24RGB);
  io.LoadFromFile(dir.File("io.raw"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(bitmap.Width(), 46);
}

}  // namespace

}  // namespace test_raw
