// JPEG reader: pixels against djpeg (integer DCT), scaled decodes, header-only
// reads, markers and resolution, ICC profiles and colour management, warnings,
// damaged and foreign data, the stream-length walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

#include "core/iebitmap.h"
#include "core/ieicc.h"
#include "formats/jpegfilt.h"
#include "core/iecmyk.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "tests/common/fewrows.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

// This process's own scratch folder: several test runs may share the machine.
std::string Scratch() {
  static TempDir dir("lumaris-jpegr");
  return dir.Path();
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  return ReadFileData(path);
}

struct Result {
  int rows = 0;
  bool aborted = false;
};

Result Load(const std::vector<uint8_t>& bytes, TIEBitmap* bmp, TIOParamsVals& params, bool native = false,
            bool paramsOnly = false, TMemoryStream* keep = nullptr) {
  TMemoryStream local;
  TMemoryStream& s = keep ? *keep : local;
  if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  std::atomic<bool> abort{false};
  TIOProgressRecord progress(nullptr, nullptr, &abort);
  Result r;
  r.rows = LoadJpegStream(s, nullptr, bmp, params, progress, paramsOnly, false, true, false, true, true, -1, native);
  r.aborted = abort.load();
  return r;
}

// A binary PNM (P5 or P6) as written by djpeg.
struct Pnm {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

bool RunDjpeg(const std::string& args, const std::string& file, Pnm& out) {
  const std::string tmp = Scratch() + "/jpegr_djpeg.pnm";
  const std::string cmd = "djpeg -dct int -pnm " + args + " -outfile '" + tmp + "' '" + file + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream f(tmp, std::ios::binary);
  std::string magic;
  int maxval = 0;
  f >> magic >> out.width >> out.height >> maxval;
  f.get();
  out.channels = magic == "P5" ? 1 : 3;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.channels);
  f.read(reinterpret_cast<char*>(out.pixels.data()), static_cast<std::streamsize>(out.pixels.size()));
  return static_cast<bool>(f);
}

bool HaveDjpeg() { return std::system("djpeg -version >/dev/null 2>&1") == 0; }

// Compares a bitmap with djpeg's output: 24-bit rows are blue, green, red.
void ExpectEqualsPnm(TIEBitmap& bmp, const Pnm& ref, const std::string& what) {
  ASSERT_EQ(bmp.Width(), ref.width) << what;
  ASSERT_EQ(bmp.Height(), ref.height) << what;
  int bad = 0;
  for (int y = 0; y < ref.height && bad < 5; y++) {
    const uint8_t* row = bmp.GetScanline(y);
    for (int x = 0; x < ref.width; x++) {
      const uint8_t* p = &ref.pixels[(static_cast<size_t>(y) * ref.width + x) * ref.channels];
      uint8_t b, g, r;
      if (bmp.PixelFormat() == ie8g) {
        b = g = r = row[x];
      } else {
        b = row[3 * x];
        g = row[3 * x + 1];
        r = row[3 * x + 2];
      }
      const uint8_t er = p[0], eg = ref.channels == 3 ? p[1] : p[0], eb = ref.channels == 3 ? p[2] : p[0];
      if (r != er || g != eg || b != eb) {
        ADD_FAILURE() << what << " differs at " << x << "," << y;
        if (++bad >= 5) break;
      }
    }
  }
}

// Every JPEG of the Pillow samples that Pillow decodes opens through the I/O
// component with Pillow's pixels: metadata (a damaged EXIF directory, MPF and
// XMP blocks of a phone's photo, IPTC, comments) never fails the image.
TEST(JpegRead, PillowsJpegSamplesOpenWithPillowsPixels) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is not installed";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".jpg") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_NE(std::find(names.begin(), names.end(), "hopper_bad_exif.jpg"), names.end());
  ASSERT_NE(std::find(names.begin(), names.end(), "ultrahdr.jpg"), names.end());
  const std::string script = Scratch() + "/pillow_rgb.py";
  std::ofstream(script) << "import sys\n"
                           "from PIL import Image\n"
                           "try:\n"
                           "  im = Image.open(sys.argv[1]); im.load()\n"
                           "except Exception:\n"
                           "  sys.exit(3)\n"
                           "if im.mode not in ('RGB', 'L'):\n"
                           "  sys.exit(4)\n"
                           "sys.stdout.buffer.write(b'%d %d\\n' % im.size + im.convert('RGB').tobytes())\n";
  int compared = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const std::string out = CaptureOutput("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(path) +
                                          " 2>/dev/null");
    const size_t nl = out.find('\n');
    if (nl == std::string::npos) continue;  // Pillow does not decode it, or not as RGB or gray
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &w, &h), 2);
    TVizidAdIO io;
    io.LoadFromFile(path);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.Width(), w);
    ASSERT_EQ(b.Height(), h);
    ASSERT_EQ(out.size() - nl - 1, size_t(w) * h * 3);
    const uint8_t* want = reinterpret_cast<const uint8_t*>(out.data()) + nl + 1;
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TRGB p = b.GetPixelAsRGB(x, y);
        const uint8_t* q = want + (size_t(y) * w + x) * 3;
        worst = std::max({worst, std::abs(p.r - q[0]), std::abs(p.g - q[1]), std::abs(p.b - q[2])});
      }
    EXPECT_LE(worst, 2);
    ++compared;
  }
  EXPECT_GT(compared, 20);
}

TEST(JpegRead, PixelsEqualDjpegFullAndScaled) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  if (!HaveDjpeg()) LUMARIS_MISSING() << "djpeg not installed";
  const char* files[] = {"hopper.jpg", "hopper_gray.jpg", "flower.jpg", "pil_sample_rgb.jpg", "rgb.jpg",
                         "hopper_16bit_qtables.jpg", "flower2.jpg", "orientation_rectangle.jpg"};
  const struct {
    int scale;
    const char* arg;
  } scales[] = {{1, ""}, {2, "-scale 1/2"}, {3, "-scale 1/4"}, {4, "-scale 1/8"}};
  for (const char* name : files) {
    const std::string path = dir + "/" + name;
    const auto bytes = ReadAll(path);
    if (bytes.empty()) {
      lumaris_test::NoteMissing(path);
      continue;
    }
    for (const auto& sc : scales)
      for (bool native : {false, true}) {
        Pnm ref;
        ASSERT_TRUE(RunDjpeg(sc.arg, path, ref)) << name;
        TIEBitmap bmp;
        TIOParamsVals params;
        params.JPEG_Scale = static_cast<uint8_t>(sc.scale);
        const Result r = Load(bytes, &bmp, params, native);
        const std::string what = std::string(name) + " scale " + std::to_string(sc.scale);
        EXPECT_FALSE(r.aborted) << what;
        EXPECT_EQ(r.rows, ref.height) << what;
        EXPECT_EQ(params.JPEG_ScaleUsed, 1 << (sc.scale - 1)) << what;
        EXPECT_EQ(bmp.PixelFormat(), native && ref.channels == 1 ? ie8g : ie24RGB) << what;
        ExpectEqualsPnm(bmp, ref, what);
      }
  }
}

TEST(JpegRead, CMYKNativeKeepsBytesAndConvertedIsRGB) {
  LUMARIS_TESTIMAGE(path, "pillow/pil_sample_cmyk.jpg");
  const auto bytes = ReadAll(path);
  TIEBitmap native, converted;
  TIOParamsVals p1, p2;
  EXPECT_FALSE(Load(bytes, &native, p1, true).aborted);
  EXPECT_FALSE(Load(bytes, &converted, p2, false).aborted);
  EXPECT_EQ(native.PixelFormat(), ieCMYK);
  EXPECT_EQ(converted.PixelFormat(), ie24RGB);
  EXPECT_EQ(p1.SamplesPerPixel, 4);
  EXPECT_TRUE(p1.JPEG_ColorSpace == 3 || p1.JPEG_ColorSpace == 4);
  ASSERT_EQ(native.Width(), converted.Width());
  ASSERT_EQ(native.Height(), converted.Height());
  // The ink bytes are the file's own: Pillow's decode of the same file, which
  // turns an Adobe file's inverted inks the right way up (255 - v).
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow not installed";
  TempDir tmp("lumaris-jpegcmyk");
  const std::string raw = tmp.File("cmyk.raw");
  const std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                          "assert im.mode == 'CMYK' and 'adobe' in im.info; "
                          "open(sys.argv[2], 'wb').write(im.tobytes())\" '" + path + "' '" + raw + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto pillow = ReadAll(raw);
  ASSERT_EQ(pillow.size(), size_t(native.Width()) * native.Height() * 4);
  int differing = 0;
  for (int32_t y = 0; y < native.Height(); ++y) {
    const uint8_t* row = native.GetScanline(y);
    for (int32_t i = 0; i < native.Width() * 4; ++i)
      differing += row[i] != 255 - pillow[(size_t(y) * native.Width()) * 4 + i];
  }
  EXPECT_EQ(differing, 0);
}

TEST(JpegRead, HeaderOnlyFillsRecordAndLeavesBitmap) {
  LUMARIS_TESTIMAGE(path, "pillow/hopper.jpg");
  TIEBitmap bmp;
  bmp.Allocate(3, 2, ie24RGB);
  bmp.GetScanline(0)[0] = 77;
  TIOParamsVals params;
  const Result r = Load(ReadAll(path), &bmp, params, false, true);
  EXPECT_EQ(r.rows, 0);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(params.Width, 128);
  EXPECT_EQ(params.Height, 128);
  EXPECT_EQ(params.OriginalWidth, 128);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  EXPECT_EQ(params.JPEG_ColorSpace, 2);
  EXPECT_EQ(bmp.Width(), 3);
  EXPECT_EQ(bmp.GetScanline(0)[0], 77);
}

TEST(JpegRead, JfifCentimetreDensityRoundsToNearest) {
  LUMARIS_TESTIMAGE(path, "pillow/jfif_unit_cm.jpg");
  const auto bytes = ReadAll(path);
  ASSERT_GT(bytes.size(), 20u);
  ASSERT_EQ(bytes[13], 2);  // unit: dots per centimetre
  const int xd = bytes[14] << 8 | bytes[15];
  TIOParamsVals params;
  TIEBitmap bmp;
  EXPECT_FALSE(Load(bytes, &bmp, params, false, true).aborted);
  EXPECT_EQ(params.DpiX, static_cast<int>(std::nearbyint(xd * 2.54)));
}

// A JPEG with two APP0 segments: the JFIF one is dropped from the list, the
// second kept with its bytes; a COM segment is kept too.
TEST(JpegRead, SecondApp0AndCommentStayInMarkerList) {
  LUMARIS_TESTIMAGE(path, "pillow/hopper.jpg");
  auto bytes = ReadAll(path);
  ASSERT_EQ(bytes[2], 0xFF);
  ASSERT_EQ(bytes[3], 0xE0);
  const size_t app0End = 4 + (bytes[4] << 8 | bytes[5]);
  const std::vector<uint8_t> extra = {0xFF, 0xE0, 0x00, 0x07, 'J', 'F', 'X', 'X', 0,
                                      0xFF, 0xFE, 0x00, 0x05, 'a', 'b', 'c'};
  bytes.insert(bytes.begin() + static_cast<long>(app0End), extra.begin(), extra.end());
  TIOParamsVals params;
  TIEBitmap bmp;
  EXPECT_FALSE(Load(bytes, &bmp, params).aborted);
  int app0 = 0, com = 0;
  for (int i = 0; i < params.JPEG_Markers.Count(); i++) {
    if (params.JPEG_Markers.MarkerType(i) == 0xE0) {
      app0++;
      EXPECT_EQ(params.JPEG_Markers.MarkerLength(i), 5);
      EXPECT_EQ(params.JPEG_Markers.MarkerData(i)[2], 'X');
    }
    if (params.JPEG_Markers.MarkerType(i) == 0xFE) com++;
  }
  EXPECT_EQ(app0, 1);
  EXPECT_GE(com, 1);  // the file may carry its own comment
}

TEST(JpegRead, JunkBeforeStartOfImage) {
  LUMARIS_TESTIMAGE(path, "pillow/hopper.jpg");
  const auto bytes = ReadAll(path);
  for (int junk : {100, 149, 150}) {
    std::vector<uint8_t> data(static_cast<size_t>(junk), 0x11);
    data.insert(data.end(), bytes.begin(), bytes.end());
    TIEBitmap bmp;
    TIOParamsVals params;
    const Result r = Load(data, &bmp, params);
    if (junk < 150) {
      EXPECT_FALSE(r.aborted) << junk;
      EXPECT_EQ(r.rows, 128) << junk;
    } else {
      EXPECT_TRUE(r.aborted) << junk;
      EXPECT_EQ(r.rows, 0);
      EXPECT_TRUE(bmp.IsEmpty());
    }
  }
}

TEST(JpegRead, NotAJpegAbortsAndKeepsBitmap) {
  for (const std::vector<uint8_t>& data :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a'},
        std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}, std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xC0, 0, 2}}) {
    TIEBitmap bmp;
    bmp.Allocate(4, 4, ie24RGB);
    bmp.GetScanline(1)[2] = 9;
    TIOParamsVals params;
    const Result r = Load(data, &bmp, params);
    EXPECT_TRUE(r.aborted) << data.size();
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(bmp.Width(), 4);
    EXPECT_EQ(bmp.GetScanline(1)[2], 9);
  }
}

TEST(JpegRead, CutFileLoadsAllRows) {
  LUMARIS_TESTIMAGE(path, "pillow/flower.jpg");
  auto bytes = ReadAll(path);
  bytes.resize(bytes.size() * 6 / 10);
  TIEBitmap bmp;
  TIOParamsVals params;
  const Result r = Load(bytes, &bmp, params);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.rows, bmp.Height());
  EXPECT_GT(r.rows, 0);
}

TEST(JpegRead, StreamIsLeftAfterTheImage) {
  LUMARIS_TESTIMAGE(path, "pillow/hopper.jpg");
  auto bytes = ReadAll(path);
  TMemoryStream s;
  TIEBitmap bmp;
  TIOParamsVals params;
  // The file ends with its end-of-image marker; what follows it in the
  // stream is another record's, and must not be read.
  ASSERT_GE(bytes.size(), 2u);
  ASSERT_EQ(bytes[bytes.size() - 2], 0xFF);
  ASSERT_EQ(bytes[bytes.size() - 1], 0xD9);
  const int64_t eoiEnd = static_cast<int64_t>(bytes.size());
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
  EXPECT_FALSE(Load(bytes, &bmp, params, false, false, &s).aborted);
  EXPECT_EQ(s.Position(), eoiEnd);
}

// Every prefix and a sweep of single-byte damage: each read ends with all
// rows or with the abort flag, never with a crash.
TEST(JpegRead, PrefixesAndDamageNeverCrash) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  for (const char* name : {"hopper.jpg", "hopper_gray.jpg", "jfif_unit_cm.jpg"}) {
    const auto bytes = ReadAll(dir + "/" + name);
    ASSERT_FALSE(bytes.empty()) << name;
    // Every prefix and every 7th byte damaged; under the thread sanitizer a
    // few of each, spread (tests/common/fewrows.h): the reader starts no
    // thread of its own, and the stage sees the threads running beside it
    // as well in a few loads as in thousands.
    for (size_t n = 0; n < bytes.size(); n++) {
      if (!RowRuns(n, bytes.size())) continue;
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      TIEBitmap bmp;
      TIOParamsVals params;
      const Result r = Load(cut, &bmp, params);
      if (!r.aborted) {
        EXPECT_EQ(r.rows, bmp.Height()) << name << " cut at " << n;
      }
    }
    for (size_t i = 0; i < bytes.size(); i += 7) {
      if (!RowRuns(i / 7, (bytes.size() + 6) / 7)) continue;
      auto bad = bytes;
      bad[i] ^= 0x5A;
      TIEBitmap bmp;
      TIOParamsVals params;
      const Result r = Load(bad, &bmp, params);
      if (!r.aborted) {
        EXPECT_EQ(r.rows, bmp.Height()) << name << " damaged at " << i;
      }
    }
  }
}

}  // namespace

namespace {

// A smooth test picture written as a binary PPM, for cjpeg.
std::string WritePpm(int w, int h, const std::string& name) {
  const std::string path = Scratch() + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << w << " " << h << "\n255\n";
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      row[3 * x] = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      row[3 * x + 1] = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      row[3 * x + 2] = static_cast<uint8_t>((x ^ y) & 0xFF);
    }
    f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
  return path;
}

bool Cjpeg(const std::string& args, const std::string& in, const std::string& out) {
  const std::string cmd = "cjpeg " + args + " -outfile '" + out + "' '" + in + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

TEST(JpegRead, CjpegVariantsEqualDjpeg) {
  if (!HaveDjpeg() || std::system("cjpeg -version >/dev/null 2>&1") != 0) LUMARIS_MISSING() << "cjpeg/djpeg missing";
  const std::string ppm = WritePpm(131, 77, "jpegr_src.ppm");
  const char* variants[] = {"",          "-progressive",      "-arithmetic", "-sample 2x2", "-sample 2x1",
                            "-sample 1x1", "-grayscale",      "-rgb",        "-restart 1", "-progressive -arithmetic"};
  for (const char* v : variants) {
    const std::string jpg = Scratch() + "/jpegr_variant.jpg";
    ASSERT_TRUE(Cjpeg(v, ppm, jpg)) << v;
    for (int scale : {1, 2, 4}) {
      Pnm ref;
      const std::string arg = scale == 1 ? "" : "-scale 1/" + std::to_string(1 << (scale - 1));
      ASSERT_TRUE(RunDjpeg(arg, jpg, ref)) << v;
      TIEBitmap bmp;
      TIOParamsVals params;
      params.JPEG_Scale = static_cast<uint8_t>(scale);
      const Result r = Load(ReadAll(jpg), &bmp, params, true);
      EXPECT_FALSE(r.aborted) << v;
      EXPECT_EQ(params.JPEG_Progressive, std::string(v).find("progressive") != std::string::npos) << v;
      ExpectEqualsPnm(bmp, ref, std::string("cjpeg ") + v + " scale " + std::to_string(scale));
    }
  }
}

TEST(JpegRead, AutomaticScaleFromWantedSize) {
  if (std::system("cjpeg -version >/dev/null 2>&1") != 0) LUMARIS_MISSING() << "cjpeg missing";
  const struct {
    int w, h, wantW, wantH, denom;
  } rows[] = {{2400, 1600, 300, 200, 8}, {2399, 1600, 300, 200, 4}, {2400, 1600, 0, 200, 1}, {64, 64, 100, 100, 1}};
  for (const auto& row : rows) {
    const std::string ppm = WritePpm(row.w, row.h, "jpegr_auto.ppm");
    const std::string jpg = Scratch() + "/jpegr_auto.jpg";
    ASSERT_TRUE(Cjpeg("-quality 50", ppm, jpg));
    TIEBitmap bmp;
    TIOParamsVals params;
    params.JPEG_Scale = 0;
    params.Width = row.wantW;
    params.Height = row.wantH;
    EXPECT_FALSE(Load(ReadAll(jpg), &bmp, params).aborted);
    EXPECT_EQ(params.JPEG_ScaleUsed, row.denom) << row.w;
    EXPECT_EQ(bmp.Width(), (row.w + row.denom - 1) / row.denom) << row.w;
    EXPECT_EQ(params.OriginalWidth, row.w);
  }
}

}  // namespace

// ---- ICC profiles, warnings, colour management, stream length ----

namespace {

// A valid RGB profile padded to 150,000 bytes with a byte pattern (its
// header's size updated), so it needs three APP2 chunks and a misordered
// join shows.
std::vector<uint8_t> LargeProfile() {
  std::vector<uint8_t> p = ReadAll(TestDataDir() + "/icc/compatibleWithAdobeRGB1998.icc");
  if (p.empty()) return p;
  const size_t n = 150000;
  for (size_t i = p.size(); i < n; i++) p.push_back(static_cast<uint8_t>(i * 7 + 3));
  p[0] = 0, p[1] = static_cast<uint8_t>(n >> 16), p[2] = static_cast<uint8_t>(n >> 8), p[3] = static_cast<uint8_t>(n);
  return p;
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One APP2 segment holding an ICC_PROFILE chunk.
std::vector<uint8_t> IccSegment(int seq, int count, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> seg = {0xFF, 0xE2, 0, 0};
  for (const char c : std::string_view("ICC_PROFILE", 12)) seg.push_back(static_cast<uint8_t>(c));
  seg.push_back(static_cast<uint8_t>(seq));
  seg.push_back(static_cast<uint8_t>(count));
  seg.insert(seg.end(), payload.begin(), payload.end());
  const size_t len = seg.size() - 2;
  seg[2] = static_cast<uint8_t>(len >> 8);
  seg[3] = static_cast<uint8_t>(len);
  return seg;
}

std::vector<uint8_t> InsertAfterSOI(std::vector<uint8_t> jpeg, const std::vector<uint8_t>& segments) {
  jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
  return jpeg;
}

std::vector<uint8_t> ProfileBytes(const TIOParamsVals& p) {
  const TIEICC* icc = p.InputICCProfile();
  if (!icc || !icc->Raw()) return {};
  return std::vector<uint8_t>(icc->Raw(), icc->Raw() + icc->RawLength());
}

std::vector<uint8_t> ProfileByWalk(const std::vector<uint8_t>& bytes, int64_t& positionAfter) {
  TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  TIOParamsVals params;
  ReadJpegICCProfile(s, params);
  positionAfter = s.Position();
  return ProfileBytes(params);
}

int CountMarkers(const TIOParamsVals& p, int type) {
  int n = 0;
  for (int i = 0; i < p.JPEG_Markers.Count(); i++) n += p.JPEG_Markers.MarkerType(i) == type;
  return n;
}

// A file tagged by exiftool (EXIF artist and GPS, IPTC keywords, XMP title and a
// three-chunk profile) and one given the profile by ImageMagick: the record gets
// the IPTC records, the XMP packet and exactly the profile exiftool extracts, in
// a full read and a header-only read alike; the stream walk finds the same profile.
TEST(JpegRead, TaggedFilesGiveMetadataAndThreeChunkProfile) {
  LUMARIS_TESTIMAGE(src, "pillow/hopper.jpg");
  if (!HaveTool("exiftool")) LUMARIS_MISSING() << "exiftool not installed";
  const std::vector<uint8_t> profile = LargeProfile();
  ASSERT_FALSE(profile.empty());
  TempDir tmp("jpegr-icc");
  ASSERT_TRUE(tmp.ok());
  WriteAll(tmp.File("big.icc"), profile);
  WriteAll(tmp.File("ex.jpg"), ReadAll(src));
  std::string cmd = "cd '" + tmp.Path() +
                    "' && exiftool -q -overwrite_original '-icc_profile<=big.icc' -Artist=Me -GPSLatitude=48.1 "
                    "-GPSLatitudeRef=N -Keywords=alpha -Keywords=beta '-XMP-dc:Title=Lumaris title' ex.jpg"
                    " && exiftool -b -icc_profile ex.jpg > ex.icc";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> files = {"ex.jpg"};
  if (lumaris_test::NeedTools({"/usr/bin/convert"})) {
    cmd = "cd '" + tmp.Path() + "' && /usr/bin/convert '" + src + "' -profile big.icc im.jpg" +
          " && exiftool -b -icc_profile im.jpg > im.icc";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    files.push_back("im.jpg");
  }
  for (const std::string& name : files) {
    const auto bytes = ReadAll(tmp.File(name));
    const auto extracted = ReadAll(tmp.File(name.substr(0, 2) + ".icc"));
    ASSERT_EQ(extracted, profile) << name << ": the tool wrote another profile";
    for (bool headerOnly : {false, true}) {
      TIEBitmap bmp;
      bmp.Allocate(2, 2, ie8g);
      TIOParamsVals params;
      const Result r = Load(bytes, &bmp, params, false, headerOnly);
      const std::string what = name + (headerOnly ? " header only" : " full");
      EXPECT_FALSE(r.aborted) << what;
      EXPECT_EQ(ProfileBytes(params), profile) << what;
      EXPECT_EQ(CountMarkers(params, 0xE2), 3) << what;
      EXPECT_EQ(headerOnly ? 2 : 128, bmp.Width()) << what;
      if (name != "ex.jpg") continue;
      std::vector<std::string> keywords;
      for (int i = 0; i < params.IPTC_Info.Count(); i++)
        if (params.IPTC_Info.GetRecordNumber(i) == 2 && params.IPTC_Info.GetDataSet(i) == 25)
          keywords.emplace_back(reinterpret_cast<const char*>(params.IPTC_Info.Buffer(i)),
                                static_cast<size_t>(params.IPTC_Info.Info(i).Length));
      EXPECT_EQ(keywords, (std::vector<std::string>{"alpha", "beta"})) << what;
      EXPECT_NE(params.XMP_Info.find("Lumaris title"), std::string::npos) << what;
    }
    int64_t pos = -1;
    EXPECT_EQ(ProfileByWalk(bytes, pos), profile) << name;
    EXPECT_EQ(pos, 0) << name;
  }
}

// Chunk checks, in the decoder (saved markers) and the stream walk alike.
TEST(JpegRead, ICCChunksAreCheckedAndJoinedInOrder) {
  LUMARIS_TESTIMAGE(src, "pillow/hopper.jpg");
  const auto jpeg = ReadAll(src);
  ASSERT_FALSE(jpeg.empty());
  const std::vector<uint8_t> a(300, 'a'), b(200, 'b'), c(100, 'c');
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  std::vector<uint8_t> shortSeg = IccSegment(2, 3, {});
  shortSeg.pop_back();  // 13 bytes of data: no room for the header
  shortSeg[3]--;
  const std::vector<uint8_t> fill = {0xFF, 0xFF};
  const struct {
    const char* what;
    std::vector<uint8_t> segments, expected;
  } rows[] = {
      {"order 3 1 2", cat({IccSegment(3, 3, c), IccSegment(1, 3, a), IccSegment(2, 3, b)}), cat({a, b, c})},
      {"number 0 skipped", cat({IccSegment(0, 2, c), IccSegment(1, 2, a), IccSegment(2, 2, b)}), cat({a, b})},
      {"number above count", cat({IccSegment(1, 2, a), IccSegment(3, 2, c), IccSegment(2, 2, b)}), cat({a, b})},
      {"repeated number", cat({IccSegment(1, 2, a), IccSegment(1, 2, c), IccSegment(2, 2, b)}), cat({a, b})},
      {"missing number", cat({IccSegment(1, 3, a), IccSegment(3, 3, c)}), cat({a, c})},
      {"short segment", cat({IccSegment(1, 2, a), shortSeg, IccSegment(2, 2, b)}), cat({a, b})},
      {"fill bytes", cat({fill, IccSegment(1, 1, a)}), a},
      {"no profile", {}, {}},
  };
  for (const auto& row : rows) {
    const auto bytes = InsertAfterSOI(jpeg, row.segments);
    TIEBitmap bmp;
    TIOParamsVals params;
    EXPECT_FALSE(Load(bytes, &bmp, params).aborted) << row.what;
    EXPECT_EQ(ProfileBytes(params), row.expected) << row.what;
    if (row.expected.empty()) {  // none made
      EXPECT_EQ(params.InputICCProfile(), nullptr) << row.what;
    }
    int64_t pos = -1;
    EXPECT_EQ(ProfileByWalk(bytes, pos), row.expected) << row.what;
  }
}

// Damaged data warns with the library's last message code; a clean read
// afterwards into the same record clears both. The record copies and resets them.
TEST(JpegRead, WarningsTellDamagedData) {
  LUMARIS_TESTIMAGE(path, "pillow/flower.jpg");
  const auto whole = ReadAll(path);
  auto cut = whole;
  cut.resize(cut.size() * 6 / 10);
  TIEBitmap bmp;
  TIOParamsVals params;
  EXPECT_FALSE(Load(cut, &bmp, params).aborted);
  EXPECT_GT(params.JPEG_WarningTot, 0);
  // The end of data warns first, then the cut segment.
  EXPECT_TRUE(params.JPEG_WarningCode == JWRN_HIT_MARKER || params.JPEG_WarningCode == JWRN_JPEG_EOF)
      << params.JPEG_WarningCode;
  TIOParamsVals copy;
  copy.Assign(params);
  EXPECT_EQ(copy.JPEG_WarningTot, params.JPEG_WarningTot);
  EXPECT_EQ(copy.JPEG_WarningCode, params.JPEG_WarningCode);
  copy.SetDefaultParams();
  EXPECT_EQ(copy.JPEG_WarningTot, 0);
  EXPECT_EQ(copy.JPEG_WarningCode, 0);
  EXPECT_FALSE(Load(whole, &bmp, params).aborted);
  EXPECT_EQ(params.JPEG_WarningTot, 0);
  EXPECT_EQ(params.JPEG_WarningCode, 0);
}

// Whether the data held the whole image: a missing end-of-image marker loses
// nothing, a cut inside the entropy data or between progressive scans does
// (the read itself still ends with every row, the rest filled).
TEST(JpegRead, IncompleteDataIsTold) {
  LUMARIS_TESTIMAGE(path, "pillow/hopper.jpg");
  if (!HaveTool("jpegtran")) LUMARIS_MISSING() << "jpegtran not installed";
  const std::string prog = Scratch() + "/hopper_prog.jpg";
  ASSERT_EQ(std::system(("jpegtran -progressive -outfile '" + prog + "' '" + path + "'").c_str()), 0);
  for (const std::string& file : {path, prog}) {
    const auto whole = ReadAll(file);
    ASSERT_GT(whole.size(), 1000u);
    // The start of the last scan of the progressive file.
    size_t lastScan = 0;
    for (size_t i = 0; i + 1 < whole.size(); i++)
      if (whole[i] == 0xFF && whole[i + 1] == 0xDA) lastScan = i;
    struct Cut {
      const char* what;
      size_t size;
      bool incomplete;
    };
    std::vector<Cut> cuts = {{"whole", whole.size(), false},
                             {"no end of image", whole.size() - 2, false},
                             {"cut in the data", whole.size() * 6 / 10, true}};
    if (file == prog) cuts.push_back({"cut before the last scan", lastScan, true});
    for (const Cut& c : cuts) {
      SCOPED_TRACE(file + ": " + c.what);
      TMemoryStream s;
      s.WriteBuffer(whole.data(), static_cast<int64_t>(c.size));
      s.SetPosition(0);
      TIEBitmap bmp;
      TIOParamsVals params;
      std::atomic<bool> abort{false};
      TIOProgressRecord progress(nullptr, nullptr, &abort);
      bool incomplete = !c.incomplete;
      const int rows = LoadJpegStream(s, nullptr, &bmp, params, progress, false, false, true, false, true, true, -1,
                                      false, &incomplete);
      EXPECT_FALSE(abort.load());
      EXPECT_EQ(rows, bmp.Height());
      EXPECT_EQ(incomplete, c.incomplete);
    }
  }
}

// A few hundred bytes claiming a huge progressive image with many (empty)
// scans: less data than one bit per block cannot be the image, and the read
// fails at once instead of walking every block in every scan; its header
// still reads.
TEST(JpegRead, TooLittleDataForTheImageFails) {
  auto seg = [](uint8_t marker, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out{0xFF, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto add = [](std::vector<uint8_t>& to, const std::vector<uint8_t>& what) { to.insert(to.end(), what.begin(), what.end()); };
  for (const bool progressive : {true, false}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    std::vector<uint8_t> file{0xFF, 0xD8};
    std::vector<uint8_t> dqt(65, 1);
    dqt[0] = 0;
    add(file, seg(0xDB, dqt));
    add(file, seg(progressive ? 0xC2 : 0xC0, {8, 0x2A, 0xF8, 0x2A, 0xF8, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0}));
    std::vector<uint8_t> dht(18, 0);
    dht[1] = 1;  // one code of one bit, for symbol 0
    add(file, seg(0xC4, dht));
    dht[0] = 0x10;
    add(file, seg(0xC4, dht));
    const auto sos = seg(0xDA, {3, 1, 0, 2, 0, 3, 0, 0, uint8_t(progressive ? 0 : 63), 0});
    while (file.size() + sos.size() + 2 <= 290) add(file, sos);
    file.push_back(0xFF);
    file.push_back(0xD9);

    TIEBitmap bmp(2, 2, ie8g);
    TIOParamsVals params;
    const Result r = Load(file, &bmp, params);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(bmp.Width(), 2);
    TIOParamsVals header;
    EXPECT_FALSE(Load(file, nullptr, header, false, true).aborted);
    EXPECT_EQ(header.Width, 11000);
    EXPECT_EQ(header.JPEG_Progressive, progressive);
  }
}

// With colour management on, an embedded Adobe RGB profile is applied to the
// rows (checked against Pillow's LittleCMS conversion to sRGB), the profile is
// marked applied and its APP2 markers leave the list; off, rows are as decoded.
TEST(JpegRead, ColourManagementAppliesEmbeddedProfile) {
  LUMARIS_TESTIMAGE(src, "pillow/hopper.jpg");
  if (std::system("/usr/bin/python3 -c 'from PIL import ImageCms' 2>/dev/null") != 0)
    LUMARIS_MISSING() << "Pillow with ImageCms not installed";
  const auto adobe = ReadAll(TestDataDir() + "/icc/compatibleWithAdobeRGB1998.icc");
  ASSERT_FALSE(adobe.empty());
  const auto bytes = InsertAfterSOI(ReadAll(src), IccSegment(1, 1, adobe));
  TempDir tmp("jpegr-cms");
  WriteAll(tmp.File("in.jpg"), bytes);
  const std::string script =
      "import sys,io\nfrom PIL import Image, ImageCms\nim=Image.open(sys.argv[1])\n"
      "s=ImageCms.ImageCmsProfile(io.BytesIO(im.info['icc_profile']))\n"
      "o=ImageCms.profileToProfile(im,s,ImageCms.createProfile('sRGB'),renderingIntent=0,outputMode='RGB')\n"
      "open(sys.argv[2],'wb').write(o.tobytes())\n";
  WriteAll(tmp.File("cms.py"), std::vector<uint8_t>(script.begin(), script.end()));
  const std::string cmd = "/usr/bin/python3 '" + tmp.File("cms.py") + "' '" + tmp.File("in.jpg") + "' '" +
                          tmp.File("out.rgb") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto expected = ReadAll(tmp.File("out.rgb"));
  ASSERT_EQ(expected.size(), 128u * 128 * 3);

  TIEBitmap plain, managed;
  TIOParamsVals plainParams, params;
  EXPECT_FALSE(Load(bytes, &plain, plainParams).aborted);
  EXPECT_EQ(CountMarkers(plainParams, 0xE2), 1);
  UseICCInColorConversion = true;
  IEParamsICCProfiles = &IEParamsICCProfileSet;
  const Result r = Load(bytes, &managed, params);
  UseICCInColorConversion = false;
  IEParamsICCProfiles = nullptr;
  EXPECT_FALSE(r.aborted);
  ASSERT_NE(params.InputICCProfile(), nullptr);
  EXPECT_TRUE(params.InputICCProfile()->Applied);
  EXPECT_EQ(CountMarkers(params, 0xE2), 0);
  int maxDiff = 0, changed = 0;
  for (int y = 0; y < 128; y++)
    for (int x = 0; x < 128; x++)
      for (int c = 0; c < 3; c++) {
        const int got = managed.GetScanline(y)[3 * x + 2 - c];
        maxDiff = std::max(maxDiff, std::abs(got - expected[(static_cast<size_t>(y) * 128 + x) * 3 + c]));
        changed += got != plain.GetScanline(y)[3 * x + 2 - c];
      }
  EXPECT_LE(maxDiff, 2);
  EXPECT_GT(changed, 1000);
}

// The length walk ends after the end-of-image marker: trailing bytes, segments
// that hold FF D9 and the stuffed entropy data do not fool it; a cut file
// measures what there is; the position is restored.
TEST(JpegRead, StreamLengthEndsAfterEndOfImage) {
  LUMARIS_TESTIMAGE(src, "pillow/hopper.jpg");
  auto jpeg = ReadAll(src);
  ASSERT_GE(jpeg.size(), 4u);
  ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  ASSERT_EQ(jpeg.back(), 0xD9);
  const std::vector<uint8_t> app1 = {0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xD9, 0xFF, 0xD9};
  const auto withApp1 = InsertAfterSOI(jpeg, app1);
  std::vector<uint8_t> lead(10, 0x11), tail(50, 0xAB);
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    int64_t start, expected;
  } rows[] = {
      {"plain", jpeg, 0, static_cast<int64_t>(jpeg.size())},
      {"segment holding FF D9", withApp1, 0, static_cast<int64_t>(withApp1.size())},
      {"lead and tail", [&] {
         auto d = lead;
         d.insert(d.end(), jpeg.begin(), jpeg.end());
         d.insert(d.end(), tail.begin(), tail.end());
         return d;
       }(), 10, static_cast<int64_t>(jpeg.size())},
      {"cut", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 1000), 0, 1000},
      {"empty", {}, 0, 0},
  };
  for (const auto& row : rows) {
    TMemoryStream s;
    if (!row.data.empty()) s.WriteBuffer(row.data.data(), static_cast<int64_t>(row.data.size()));
    s.SetPosition(row.start);
    EXPECT_EQ(JpegStreamLength(s), row.expected) << row.what;
    EXPECT_EQ(s.Position(), row.start) << row.what;
  }
}

}  // namespace

namespace {

// A bitmap kept in a temporary file gets the same rows as one in memory, for
// rows written in place and rows converted from the work buffer alike, even
// when its owner left it in read-only access.
TEST(JpegRead, FileBackedBitmapGetsEveryRow) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  for (const char* name : {"hopper.jpg", "hopper_gray.jpg", "pil_sample_cmyk.jpg"}) {
    const auto bytes = ReadAll(dir + "/" + name);
    ASSERT_FALSE(bytes.empty()) << name;
    TIEBitmap inMemory, inFile;
    inFile.FileThreshold = 1;
    inFile.AccessMode = iemRead;
    TIOParamsVals p1, p2;
    EXPECT_FALSE(Load(bytes, &inMemory, p1).aborted) << name;
    EXPECT_FALSE(Load(bytes, &inFile, p2).aborted) << name;
    ASSERT_EQ(inFile.Location(), ieFile) << name;
    EXPECT_EQ(inFile.AccessMode, iemRead) << name;
    ASSERT_EQ(inFile.Height(), inMemory.Height()) << name;
    const size_t len = static_cast<size_t>(inMemory.Width()) * 3;
    inFile.AccessMode = iemRead;
    for (int y = 0; y < inMemory.Height(); y++) {
      const std::vector<uint8_t> want(inMemory.GetScanline(y), inMemory.GetScanline(y) + len);
      const uint8_t* got = inFile.GetScanline(y);
      ASSERT_EQ(std::vector<uint8_t>(got, got + len), want) << name << " row " << y;
    }
  }
}

}  // namespace

// ---- The I/O component's JPEG loads ----

namespace {

// A file load fills the component's bitmap and record; a foreign file sets
// Aborting and keeps the image and record it had.
TEST(JpegRead, ComponentLoadsFileAndKeepsImageOnFailure) {
  LUMARIS_TESTIMAGE(path, "pillow/hopper.jpg");
  TVizidAdIO io;
  io.LoadFromFileJpeg(path);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 128);
  EXPECT_EQ(io.Params().FileType, ioJPEG);
  EXPECT_EQ(io.Params().FileName, path);
  EXPECT_EQ(io.Params().Width, 128);

  TempDir tmp("jpegr-io");
  const std::string bogus = tmp.File("bogus.jpg");
  WriteAll(bogus, std::vector<uint8_t>(300, 'x'));
  const uint8_t before = io.IEBitmap()->GetScanline(5)[7];
  io.LoadFromFileJpeg(bogus);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 128);
  EXPECT_EQ(io.IEBitmap()->GetScanline(5)[7], before);
  EXPECT_EQ(io.Params().FileName, path);
}

// Stream loads with and without the "JFIF" header: the stream is left just
// after the image data (other data follows it); a header whose length is
// negative or runs past the end aborts and keeps the image.
TEST(JpegRead, ComponentStreamLoadLeavesStreamAfterImage) {
  LUMARIS_TESTIMAGE(path, "pillow/hopper.jpg");
  const auto jpeg = ReadAll(path);
  const std::vector<uint8_t> after = {'N', 'E', 'X', 'T'};
  auto header = [](int32_t length) {
    std::vector<uint8_t> h = {'J', 'F', 'I', 'F', 0, 0, 0, 0};
    for (int i = 0; i < 4; i++) h.push_back(static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i)));
    return h;
  };
  const int32_t n = static_cast<int32_t>(jpeg.size());
  const struct {
    const char* what;
    std::vector<uint8_t> head;
    bool ok;
  } rows[] = {
      {"no header", {}, true},
      {"header", header(n), true},
      {"negative length", header(-5), false},
      {"length past the end", header(n + 1000), false},
  };
  for (const auto& row : rows) {
    TMemoryStream s;
    s.WriteBuffer("abc", 3);
    if (!row.head.empty()) s.WriteBuffer(row.head.data(), static_cast<int64_t>(row.head.size()));
    s.WriteBuffer(jpeg.data(), n);
    s.WriteBuffer(after.data(), static_cast<int64_t>(after.size()));
    s.SetPosition(3);
    TVizidAdIO io;
    io.IEBitmap()->Allocate(5, 5, ie24RGB);
    io.LoadFromStreamJpeg(s);
    EXPECT_EQ(io.Aborting(), !row.ok) << row.what;
    if (!row.ok) {
      EXPECT_EQ(io.IEBitmap()->Width(), 5) << row.what;
      continue;
    }
    EXPECT_EQ(io.IEBitmap()->Width(), 128) << row.what;
    EXPECT_EQ(io.Params().FileType, ioJPEG) << row.what;
    EXPECT_EQ(s.Position(), static_cast<int64_t>(3 + row.head.size() + jpeg.size())) << row.what;
  }
}

}  // namespace

namespace {

// Every JPEG of the sample folder: what Pillow decodes we decode to the same
// bytes (gray natively, colour as blue, green, red, CMYK natively with Adobe's
// inverted bytes), and so does ImageMagick for gray and colour files; what
// Pillow rejects we load with warnings or refuse.
TEST(JpegRead, SampleFolderEqualsPillow) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow not installed";
  TempDir tmp("jpegr-pillow");
  const std::string script =
      "import sys,os,glob,warnings\nwarnings.simplefilter('ignore')\nfrom PIL import Image\n"
      "for p in sorted(glob.glob(sys.argv[1]+'/*.jp*g')):\n"
      " n=os.path.basename(p)\n"
      " try:\n"
      "  im=Image.open(p); im.load()\n"
      "  if im.mode not in ('L','RGB','CMYK'): print(n,'skip'); continue\n"
      "  open(os.path.join(sys.argv[2],n+'.raw'),'wb').write(im.tobytes()); print(n,im.mode)\n"
      " except Exception: print(n,'rejected')\n";
  WriteAll(tmp.File("sweep.py"), std::vector<uint8_t>(script.begin(), script.end()));
  const std::string list = tmp.File("list.txt");
  const std::string cmd = "/usr/bin/python3 '" + tmp.File("sweep.py") + "' '" + dir + "' '" + tmp.Path() + "' > '" +
                          list + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(list);
  std::string name, mode;
  int compared = 0, rejected = 0;
  while (in >> name >> mode) {
    const auto bytes = ReadAll(dir + "/" + name);
    TIEBitmap bmp;
    TIOParamsVals params;
    const Result r = Load(bytes, &bmp, params, true);
    if (mode == "rejected") {
      rejected++;
      EXPECT_TRUE(r.aborted || params.JPEG_WarningTot > 0) << name;
      continue;
    }
    if (mode == "skip") continue;
    ASSERT_FALSE(r.aborted) << name;
    const auto ref = ReadAll(tmp.File(name + ".raw"));
    const int channels = mode == "L" ? 1 : mode == "RGB" ? 3 : 4;
    ASSERT_EQ(ref.size(), static_cast<size_t>(bmp.Width()) * bmp.Height() * channels) << name;
    ASSERT_EQ(bmp.PixelFormat(), channels == 1 ? ie8g : channels == 3 ? ie24RGB : ieCMYK) << name;
    const bool adobe = channels == 4 && std::any_of(bytes.begin(), bytes.end() - 6, [&](const uint8_t& b) {
                         return std::memcmp(&b, "Adobe", 5) == 0;
                       });
    int bad = 0;
    for (int y = 0; y < bmp.Height() && bad == 0; y++) {
      const uint8_t* row = bmp.GetScanline(y);
      const uint8_t* want = &ref[static_cast<size_t>(y) * bmp.Width() * channels];
      for (int x = 0; x < bmp.Width() * channels && bad == 0; x++) {
        int expected = want[x];
        if (channels == 3) expected = want[x - x % 3 + 2 - x % 3];  // red, green, blue -> blue, green, red
        if (adobe) expected = 255 - expected;
        if (row[x] != expected) {
          bad++;
          ADD_FAILURE() << name << " differs at byte " << x << " of row " << y;
        }
      }
    }
    compared++;
    // ImageMagick with the same DCT gives the same pixels (colour files as
    // they are, gray ones widened).
    if (channels == 4 || !lumaris_test::NeedTools({"/usr/bin/convert"})) continue;
    const std::string ppm = tmp.File(name + ".ppm");
    const std::string im = "/usr/bin/convert '" + dir + "/" + name + "' -define jpeg:dct-method=islow ppm:'" + ppm +
                           "' 2>/dev/null";
    ASSERT_EQ(std::system(im.c_str()), 0) << name;
    const std::unique_ptr<TIEBitmap> magick = ReadPPM(ppm);
    ASSERT_TRUE(magick) << name;
    ASSERT_EQ(magick->Width(), bmp.Width()) << name;
    ASSERT_EQ(magick->Height(), bmp.Height()) << name;
    for (int y = 0; y < bmp.Height(); y++) {
      const uint8_t* row = bmp.GetScanline(y);
      const uint8_t* want = magick->GetScanline(y);
      bool same = true;
      for (int x = 0; x < bmp.Width() && same; x++)
        for (int c = 0; c < 3; c++) same = same && want[3 * x + c] == row[channels == 1 ? x : 3 * x + c];
      if (!same) {
        ADD_FAILURE() << name << " differs from ImageMagick in row " << y;
        break;
      }
    }
  }
  EXPECT_GE(compared, 40);
  EXPECT_GE(rejected, 1);
}

}  // namespace

namespace {

// An abbreviated pair: the quantisation and Huffman tables in a tables-only
// stream, the image without them. With the tables stream the image decodes as
// the whole file does; without it the read aborts.
TEST(JpegRead, TablesStreamSuppliesTheTables) {
  LUMARIS_TESTIMAGE(path, "pillow/hopper.jpg");
  const auto jpeg = ReadAll(path);
  std::vector<uint8_t> tables = {0xFF, 0xD8}, image = {0xFF, 0xD8};
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    const size_t len = static_cast<size_t>(jpeg[i + 2] << 8 | jpeg[i + 3]) + 2;
    ASSERT_LE(i + len, jpeg.size());
    auto& to = (jpeg[i + 1] == 0xDB || jpeg[i + 1] == 0xC4) ? tables : image;
    to.insert(to.end(), jpeg.begin() + static_cast<long>(i), jpeg.begin() + static_cast<long>(i + len));
    i += len;
  }
  ASSERT_GT(tables.size(), 100u);
  image.insert(image.end(), jpeg.begin() + static_cast<long>(i), jpeg.end());
  tables.insert(tables.end(), {0xFF, 0xD9});

  TIEBitmap whole, split, alone;
  TIOParamsVals p1, p2, p3;
  ASSERT_FALSE(Load(jpeg, &whole, p1).aborted);
  TMemoryStream ts, is;
  ts.WriteBuffer(tables.data(), static_cast<int64_t>(tables.size()));
  is.WriteBuffer(image.data(), static_cast<int64_t>(image.size()));
  ts.SetPosition(0);
  is.SetPosition(0);
  std::atomic<bool> abort{false};
  TIOProgressRecord progress(nullptr, nullptr, &abort);
  const int rows = LoadJpegStream(is, &ts, &split, p2, progress, false, false, true, false, true, true, -1, false);
  EXPECT_FALSE(abort.load());
  EXPECT_EQ(rows, 128);
  ASSERT_EQ(split.Height(), whole.Height());
  for (int y = 0; y < whole.Height(); y++)
    ASSERT_EQ(std::memcmp(split.GetScanline(y), whole.GetScanline(y), 128 * 3), 0) << "row " << y;
  EXPECT_TRUE(Load(image, &alone, p3).aborted);
}

}  // namespace
