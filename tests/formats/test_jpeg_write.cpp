// JPEG writer: files checked by independent readers (ImageMagick, djpeg,
// Pillow, exiftool) and by our reader; colour spaces, sampling, progressive
// files, resolution, markers written back, the marker refresh before a save,
// and failures that must free everything and report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedicomtags.h"
#include "core/iemarkers.h"
#include "core/ieview.h"
#include "formats/jpegfilt.h"
#include "formats/jpegfilt_write.h"
#include "core/jpegmeta.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_jpeg_write {

namespace {

// The shell commands start with these absolute paths, so what HaveTool and NeedTools looked for is
// also what gets run. djpeg and exiftool are called by bare name and found through PATH.
const char kIdentify[] = "/usr/bin/identify";
const char kConvert[] = "/usr/bin/convert";
const char kCompare[] = "/usr/bin/compare";
const char kPython[] = "/usr/bin/python3";

std::vector<uint8_t> ReadAll(const std::string& path) {
  return ReadFileData(path);
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Standard output of a command (standard error too when asked).
std::string Shell(const std::string& cmd, bool withStderr = false) {
  // The error stream is dropped by default so that warnings can't spoil an exact comparison with
  // one expected line. Trimming the line ends lets callers write that line without a newline.
  return TrimLineEnds(CaptureOutput(cmd + (withStderr ? " 2>&1" : " 2>/dev/null")));
}

// The printed "1" is the answer, not the exit status: if the import fails, Python prints nothing
// on standard output and the comparison is false. The HaveTool test comes first, so a missing
// interpreter is not started.
bool HavePillow() { return HaveTool(kPython) && Shell(std::string(kPython) + " -c 'import PIL; print(1)'") == "1"; }

// A photo-like 24-bit image: smooth gradients, a few edges and a little texture.
std::unique_ptr<TIEBitmap> MakePhoto(int32_t w, int32_t h) {
  // The picture depends only on its size, so separate tests and runs get the same pixels. Rows are
  // stored blue, green, red.
  auto bmp = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; y++) {
    uint8_t* row = bmp->GetScanline(y);
    for (int32_t x = 0; x < w; x++) {
      const double fx = double(x) / w, fy = double(y) / h;
      double r = 200 * fx + 30, g = 180 * fy + 40, b = 120 + 80 * std::sin(6.0 * fx + 4.0 * fy);
      const double dx = fx - 0.5, dy = fy - 0.5;
      // The radius is 0.2 of each side, so the disc is an ellipse unless the image is square.
      // Pixel (48, 30) of a 97 x 61 image has fx 0.495 and fy 0.492, well inside; the colour space
      // test samples that point.
      if (dx * dx + dy * dy < 0.04) r = 230, g = 60, b = 50;  // a red disc
      const double tex = 6 * std::sin(x * 0.9) * std::cos(y * 0.5);
      // With the constants above the channels stay between 24 and 236. The clamp matters when they
      // are edited, because converting a double outside 0 to 255 to uint8_t is undefined
      // behaviour.
      row[3 * x] = uint8_t(std::clamp(b + tex, 0.0, 255.0));
      row[3 * x + 1] = uint8_t(std::clamp(g + tex, 0.0, 255.0));
      row[3 * x + 2] = uint8_t(std::clamp(r + tex, 0.0, 255.0));
    }
  }
  return bmp;
}

struct Saved {
  std::vector<uint8_t> bytes;
  bool aborted = false;
};

// Runs one save into memory with its own abort flag. Exceptions from SaveJpegStream pass through
// to the caller, so tests that expect one call SaveJpegStream directly.
Saved Save(TIEBitmap& bmp, TIOParamsVals& params, TIEJpegCMYKRows rows = iejcNoInkIs255) {
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TIOProgressRecord progress(nullptr, nullptr, &abort);
  SaveJpegStream(s, bmp, params, progress, rows);
  Saved r;
  r.aborted = abort.load();
  // The bytes are copied out because the stream and its memory go away when this function returns.
  r.bytes.assign(static_cast<const uint8_t*>(s.Memory()), static_cast<const uint8_t*>(s.Memory()) + s.Size());
  return r;
}

// Reads a file image back through our reader and returns false when the abort flag was raised.
// With `native` set, a CMYK file arrives as an ieCMYK bitmap with its four channels as stored;
// otherwise the tests treat the result as 24-bit.
bool Load(const std::vector<uint8_t>& bytes, TIEBitmap& bmp, TIOParamsVals& params, bool native = false) {
  TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end of the data, where the reader would find nothing.
  s.SetPosition(0);
  std::atomic<bool> abort{false};
  TIOProgressRecord progress(nullptr, nullptr, &abort);
  LoadJpegStream(s, nullptr, &bmp, params, progress, false, false, true, false, false, true, -1, native);
  return !abort.load();
}

// PSNR of two 24-bit images of the same size.
double Psnr(TIEBitmap& a, TIEBitmap& b) {
  double se = 0;
  int64_t n = 0;
  for (int32_t y = 0; y < a.Height(); y++) {
    const uint8_t* p = a.GetScanline(y);
    const uint8_t* q = b.GetScanline(y);
    // The loop runs over the size of `a`, so `b` must be at least as large and also have three
    // bytes per pixel. The subtraction is done in int, so negative differences don't wrap.
    for (int32_t x = 0; x < a.Width() * 3; x++, n++) se += double(p[x] - q[x]) * (p[x] - q[x]);
  }
  // Equal images would divide by zero below. The 99 stands for "no difference at all", and
  // CodingSettings compares against it. For scale, a mean squared error of 1 gives 48.1 dB and one
  // of 65 gives about 30 dB.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

// The binary PPM of a 24-bit image (for ImageMagick and cjpeg).
void WritePpm(TIEBitmap& bmp, const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << bmp.Width() << " " << bmp.Height() << "\n255\n";
  // The row buffer is exactly three bytes per pixel, so alignment padding in a scanline can't get
  // into the file, which must be packed.
  std::vector<char> row(static_cast<size_t>(bmp.Width()) * 3);
  for (int32_t y = 0; y < bmp.Height(); y++) {
    const uint8_t* s = bmp.GetScanline(y);
    for (int32_t x = 0; x < bmp.Width(); x++) {
      // PPM wants red first while the bitmap has blue first, so the outer two bytes change places.
      row[3 * x] = char(s[3 * x + 2]);
      row[3 * x + 1] = char(s[3 * x + 1]);
      row[3 * x + 2] = char(s[3 * x]);
    }
    f.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

// The segments before the scan: marker byte and payload.
struct Segment {
  uint8_t marker;
  std::vector<uint8_t> data;
};

// Walks the header segments after the two bytes of the start marker. It ends at the scan header,
// because the coded data behind it has no length field to step over. Malformed input ends the walk
// early and returns what was found so far.
std::vector<Segment> Segments(const std::vector<uint8_t>& f) {
  std::vector<Segment> out;
  size_t p = 2;
  while (p + 4 <= f.size() && f[p] == 0xFF) {
    const uint8_t m = f[p + 1];
    const size_t len = (size_t(f[p + 2]) << 8) | f[p + 3];
    // The length counts its own two bytes. A JFIF segment with length 16 has 14 bytes of payload
    // at p + 4, and the next marker is at p + 18. A length below 2 would put the payload's end
    // before its start, and one beyond the file would read past the buffer.
    if (len < 2 || p + 2 + len > f.size()) break;
    out.push_back({m, std::vector<uint8_t>(f.begin() + long(p + 4), f.begin() + long(p + 2 + len))});
    if (m == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

int CountSegments(const std::vector<Segment>& segs, uint8_t marker) {
  int n = 0;
  for (const auto& s : segs) n += s.marker == marker;
  return n;
}

// Five bytes are compared, so the terminating zero counts too. A JFXX segment shares marker 0xE0
// but does not match, which lets the marker test tell the two apart.
bool IsJfif(const Segment& s) { return s.marker == 0xE0 && s.data.size() >= 5 && std::memcmp(s.data.data(), "JFIF", 5) == 0; }

// ---------------------------------------------------------------------------

TEST(JpegWrite, IdentifyShowsQualitySamplingAndInterlace) {
  if (!HaveTool(kIdentify)) LUMARIS_MISSING() << "ImageMagick not installed";
  TempDir dir("jpegw");
  auto photo = MakePhoto(97, 61);
  // The expected text is quality, sampling factors and interlace. Setting 0 gives 2x1, 1 gives 2x2
  // and 2 gives 1x1; the out-of-range 7 must behave like 1. Quality isn't set here, so the 80
  // comes from the record's default.
  const struct {
    int sampling;
    bool progressive;
    const char* expect;
  } cases[] = {
      {1, false, "80 2x2,1x1,1x1 None"}, {0, false, "80 2x1,1x1,1x1 None"}, {2, false, "80 1x1,1x1,1x1 None"},
      {1, true, "80 2x2,1x1,1x1 JPEG"},  {7, false, "80 2x2,1x1,1x1 None"},
  };
  for (const auto& c : cases) {
    TIOParamsVals params;
    params.JPEG_Subsampling = uint8_t(c.sampling);
    params.JPEG_Progressive = c.progressive;
    const Saved s = Save(*photo, params);
    ASSERT_FALSE(s.aborted);
    const std::string path = dir.File("q.jpg");
    WriteAll(path, s.bytes);
    EXPECT_EQ(Shell(std::string(kIdentify) + " -format '%Q %[jpeg:sampling-factor] %[interlace]' " + path), c.expect)
        << "sampling " << c.sampling << " progressive " << c.progressive;
  }
}

TEST(JpegWrite, QualityBoundsPsnrAgainstSourceAndDjpegEqualsOurReader) {
  TempDir dir("jpegw");
  auto photo = MakePhoto(320, 200);
  const std::string src = dir.File("src.ppm");
  WritePpm(*photo, src);
  // The lower bounds rise with quality. Each one is applied twice, to our own decoding and to the
  // figure from ImageMagick, so an error shared by our writer and reader can't hide.
  const struct {
    int quality;
    double minPsnr;
  } cases[] = {{30, 30}, {80, 35}, {95, 38}};
  for (const auto& c : cases)
    for (bool progressive : {false, true}) {
      TIOParamsVals params;
      params.JPEG_Quality = c.quality;
      params.JPEG_Progressive = progressive;
      const Saved s = Save(*photo, params);
      ASSERT_FALSE(s.aborted);
      const std::string what = "quality " + std::to_string(c.quality) + (progressive ? " progressive" : "");
      TIEBitmap back;
      TIOParamsVals backParams;
      ASSERT_TRUE(Load(s.bytes, back, backParams)) << what;
      EXPECT_GE(Psnr(*photo, back), c.minPsnr) << what;
      EXPECT_EQ(backParams.JPEG_Progressive, progressive) << what;
      const std::string path = dir.File("o.jpg");
      WriteAll(path, s.bytes);
      if (lumaris_test::NeedTools({kCompare})) {
        // compare prints its metric on standard error, hence the `true`. atof takes the number at
        // the start of the output and gives 0 for an error message, which then fails the bound.
        const std::string out = Shell(std::string(kCompare) + " -metric PSNR " + src + " " + path + " null:", true);
        EXPECT_GE(std::atof(out.c_str()), c.minPsnr) << what << ": " << out;
      }
      if (lumaris_test::NeedTools({"djpeg"})) {
        const std::string ppm = dir.File("d.ppm");
        // The pixels are compared for equality below, so both decoders must use the same inverse
        // DCT; `-dct int` selects the accurate integer one.
        ASSERT_EQ(std::system(("djpeg -dct int -outfile " + ppm + " " + path).c_str()), 0);
        const auto d = ReadAll(ppm);
        // The PPM header varies in length, so the pixels are located from the end of the file: for
        // 320 x 200 they are the last 192000 bytes. The size assertion keeps the subtraction from
        // going below the start of the buffer.
        const size_t px = size_t(back.Width()) * back.Height() * 3;
        ASSERT_GE(d.size(), px) << what;
        const uint8_t* pix = d.data() + d.size() - px;
        int bad = 0;
        for (int32_t y = 0; y < back.Height(); y++) {
          const uint8_t* row = back.GetScanline(y);
          for (int32_t x = 0; x < back.Width(); x++) {
            const uint8_t* q = pix + (size_t(y) * back.Width() + x) * 3;
            // Our row is blue, green, red and djpeg's is red, green, blue. Mismatches are counted
            // rather than asserted one by one, so a broken decode gives one failure instead of
            // thousands.
            bad += row[3 * x] != q[2] || row[3 * x + 1] != q[1] || row[3 * x + 2] != q[0];
          }
        }
        EXPECT_EQ(bad, 0) << what;
      }
    }
}

// Colour spaces through Pillow: mode, JFIF and Adobe markers, and a red area
// that must stay red (no second red-blue swap).
TEST(JpegWrite, ColourSpacesAsPillowAndMarkersSeeThem) {
  if (!HavePillow()) LUMARIS_MISSING() << "Pillow not installed";
  TempDir dir("jpegw");
  const std::string script = dir.File("info.py");
  {
    // The block closes the file at its end, which flushes the script to disk before Python is
    // started on it.
    std::ofstream f(script);
    // The last number printed is 1 when the centre pixel is clearly red. The disc is about 230,
    // 60, 50, so it passes; with red and blue swapped, red would be about 50 and give 0. A gray
    // pixel has equal channels and can't be above 150 and below 100 at once, so it also gives 0.
    f << "import sys\nfrom PIL import Image\n"
         "im = Image.open(sys.argv[1])\n"
         "px = im.convert('RGB').getpixel((48, 30))\n"
         "print(im.mode, 'jfif' in im.info, im.info.get('adobe_transform', -1),\n"
         "      1 if px[0] > 150 and px[2] < 100 else 0)\n";
  }
  auto photo = MakePhoto(97, 61);  // the disc at the centre is red
  auto gray = std::make_unique<TIEBitmap>(97, 61, ie8g);
  auto mono = std::make_unique<TIEBitmap>(97, 61, ie1g);
  ASSERT_TRUE(gray->CopyAndConvertFormat(photo.get()));
  ASSERT_TRUE(mono->CopyAndConvertFormat(photo.get()));
  // The expected text is Pillow's mode, whether JFIF is present, the Adobe transform (-1 when
  // there is none) and the red test. For example "CMYK False 2 1" is colour space 4: four
  // channels, no JFIF, transform 2, red kept. The out-of-range 9 must give the same result as 0.
  const struct {
    TIEBitmap* bmp;
    int colorSpace;
    const char* expect;
  } cases[] = {
      {photo.get(), 0, "RGB False 0 1"},  {photo.get(), 1, "L True -1 0"},  {gray.get(), 1, "L True -1 0"},
      {mono.get(), 1, "L True -1 0"},     {photo.get(), 2, "RGB True -1 1"}, {photo.get(), 3, "CMYK True 0 1"},
      {photo.get(), 4, "CMYK False 2 1"}, {photo.get(), 9, "RGB False 0 1"},
  };
  for (const auto& c : cases) {
    TIOParamsVals params;
    params.JPEG_ColorSpace = uint8_t(c.colorSpace);
    // Adobe and JFIF markers in the list are never written: the library
    // writes its own where the colour space has one.
    const uint8_t adobe[12] = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
    const uint8_t jfif[14] = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
    params.JPEG_Markers.AddMarker(0xEE, adobe, sizeof adobe);
    params.JPEG_Markers.AddMarker(0xE0, jfif, sizeof jfif);
    const Saved s = Save(*c.bmp, params);
    ASSERT_FALSE(s.aborted);
    const std::string path = dir.File("cs.jpg");
    WriteAll(path, s.bytes);
    const std::string what = "colour space " + std::to_string(c.colorSpace) + " from format " +
                             std::to_string(int(c.bmp->PixelFormat()));
    EXPECT_EQ(Shell(std::string(kPython) + " " + script + " " + path), c.expect) << what;
    const auto segs = Segments(s.bytes);
    // Colour space 3 is the one that carries both markers: Adobe for 0, 3, 4 and 9, JFIF for 1 to
    // 3.
    const bool needsAdobe = c.colorSpace == 0 || c.colorSpace >= 3;
    EXPECT_EQ(CountSegments(segs, 0xEE), needsAdobe ? 1 : 0) << what;
    EXPECT_EQ(CountSegments(segs, 0xE0), c.colorSpace >= 1 && c.colorSpace <= 3 ? 1 : 0) << what;
  }
  if (lumaris_test::NeedTools({"exiftool"})) {
    TIOParamsVals params;
    params.JPEG_ColorSpace = 0;
    const std::string path = dir.File("rgb.jpg");
    WriteAll(path, Save(*photo, params).bytes);
    EXPECT_EQ(Shell("exiftool -s3 -n -Adobe:ColorTransform " + path), "0");
  }
}

// CMYK files follow the Adobe convention (255 = no ink) that ImageMagick
// expects; rows given as ink amounts (TIFF) are turned around first.
TEST(JpegWrite, CmykAgreesWithImageMagickAndReadsBack) {
  TempDir dir("jpegw");
  // Colours well inside the printing gamut, so that the trip through the
  // CMYK profile itself loses little.
  auto photo = MakePhoto(96, 64);
  for (int32_t y = 0; y < photo->Height(); y++)
    for (int32_t x = 0; x < photo->Width() * 3; x++) {
      uint8_t& v = photo->GetScanline(y)[x];
      // Halves the contrast and moves the middle to 110: 0 becomes 46 and 255 becomes 173, so the
      // saturated ends are gone.
      v = uint8_t(110 + (v - 128) * 0.5);
    }
  for (int cs : {3, 4}) {
    TIOParamsVals params;
    params.JPEG_ColorSpace = uint8_t(cs);
    params.JPEG_Quality = 90;
    const Saved s = Save(*photo, params);
    ASSERT_FALSE(s.aborted);
    TIEBitmap back;
    TIOParamsVals bp;
    ASSERT_TRUE(Load(s.bytes, back, bp));
    EXPECT_EQ(bp.JPEG_ColorSpace, cs);
    EXPECT_GE(Psnr(*photo, back), 30) << "colour space " << cs;
    const auto segs = Segments(s.bytes);
    EXPECT_EQ(CountSegments(segs, 0xEE), 1);
    // The JFIF segment must come first for colour space 3, and for 4 the first segment must be
    // something else.
    EXPECT_EQ(!segs.empty() && IsJfif(segs[0]), cs == 3);
  }

  // Pure inks, written as a native CMYK image in both conventions.
  const uint8_t inks[4][4] = {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 0}};
  const char* names[4] = {"cyan", "magenta", "yellow", "white"};
  const int expectRGB[4][3] = {{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};
  for (TIEJpegCMYKRows conv : {iejcInkAmounts, iejcNoInkIs255}) {
    TIEBitmap cmyk(32, 8, ieCMYK);
    for (int32_t y = 0; y < 8; y++) {
      uint8_t* row = cmyk.GetScanline(y);
      for (int32_t x = 0; x < 32; x++)
        for (int c = 0; c < 4; c++) {
          const uint8_t ink = inks[x / 8][c];
          // Both conventions describe the same picture. Cyan is 255, 0, 0, 0 as ink amounts and 0,
          // 255, 255, 255 when 255 means no ink.
          row[4 * x + c] = conv == iejcInkAmounts ? ink : uint8_t(255 - ink);
        }
    }
    // Saved as YCbCr, the image is converted from a copy in the right convention.
    TIOParamsVals ycc;
    ycc.JPEG_Quality = 100;
    // Setting 2 keeps the colour channels at full size, so neighbouring ink columns don't bleed
    // into one another at the sampled pixels.
    ycc.JPEG_Subsampling = 2;
    TIEBitmap rgb;
    TIOParamsVals rp;
    ASSERT_TRUE(Load(Save(cmyk, ycc, conv).bytes, rgb, rp));
    const uint8_t* px = rgb.GetScanline(4) + 3 * 4;  // the cyan column, blue-green-red
    // The bounds are loose because the colours go through a CMYK conversion, but they still catch
    // a wrong convention. White read the wrong way round would have full ink in all four channels
    // and come out nearly black.
    EXPECT_LT(px[2], 80) << "red of cyan, convention " << int(conv);
    EXPECT_GT(px[0], 180) << "blue of cyan, convention " << int(conv);
    const uint8_t* white = rgb.GetScanline(4) + 3 * 28;
    EXPECT_GT(white[0] + white[1] + white[2], 3 * 235) << "no ink is white, convention " << int(conv);

    TIOParamsVals params;
    params.JPEG_ColorSpace = 3;
    params.JPEG_Quality = 100;
    const Saved s = Save(cmyk, params, conv);
    ASSERT_FALSE(s.aborted);
    // The file stores 255 = no ink, whichever convention the rows came in.
    TIEBitmap native;
    TIOParamsVals np;
    ASSERT_TRUE(Load(s.bytes, native, np, true));
    ASSERT_EQ(native.PixelFormat(), ieCMYK);
    for (int i = 0; i < 4; i++)
      for (int c = 0; c < 4; c++)
        EXPECT_NEAR(native.GetScanline(4)[4 * (8 * i + 4) + c], 255 - inks[i][c], 3) << names[i] << " ink " << c;
    if (lumaris_test::NeedTools({kConvert})) {
      const std::string path = dir.File("inks.jpg");
      WriteAll(path, s.bytes);
      for (int i = 0; i < 4; i++) {
        const std::string cmd = std::string(kConvert) + " " + path + " -colorspace sRGB -crop 1x1+" +
                                std::to_string(8 * i + 4) + "+4 +repage -depth 8 rgb:- | od -An -tu1";
        const std::string out = Shell(cmd);
        // If convert prints nothing usable, the -1 values stay. They would pass where 0 is
        // expected, but each colour here has at least one channel expected at 255, so the failure
        // still shows.
        int r = -1, g = -1, b = -1;
        std::sscanf(out.c_str(), "%d %d %d", &r, &g, &b);
        // ImageMagick's plain CMYK-to-RGB: 255 x (1 - ink).
        EXPECT_NEAR(r, expectRGB[i][0], 4) << names[i] << " convention " << int(conv);
        EXPECT_NEAR(g, expectRGB[i][1], 4) << names[i] << " convention " << int(conv);
        EXPECT_NEAR(b, expectRGB[i][2], 4) << names[i] << " convention " << int(conv);
      }
    }
  }
}

TEST(JpegWrite, DensityFromTheRecordClampedAndDefaulted) {
  auto photo = MakePhoto(16, 16);
  const struct {
    int32_t dpiX, dpiY;
    // The two axes are handled separately: 70000 is cut to 65535, the largest value the two-byte
    // field holds, while zero and negative values fall back to the default of their own axis.
    int expectX, expectY;
  } cases[] = {{72, 96, 72, 96}, {0, 0, DefaultDPIX, DefaultDPIY}, {70000, -5, 65535, DefaultDPIY}};
  for (const auto& c : cases) {
    TIOParamsVals params;
    params.DpiX = c.dpiX;
    params.DpiY = c.dpiY;
    const Saved s = Save(*photo, params);
    ASSERT_FALSE(s.aborted);
    const auto segs = Segments(s.bytes);
    ASSERT_FALSE(segs.empty());
    ASSERT_TRUE(IsJfif(segs[0]));
    const auto& d = segs[0].data;
    // After the five bytes of "JFIF" and its zero come two version bytes, then the unit at 7, the
    // horizontal density at 8 and 9 and the vertical at 10 and 11, high byte first.
    EXPECT_EQ(d[7], 1) << "dots per inch";
    EXPECT_EQ((d[8] << 8) | d[9], c.expectX) << c.dpiX;
    EXPECT_EQ((d[10] << 8) | d[11], c.expectY) << c.dpiY;
  }
}

// Settings that change only the coding: optimised Huffman tables give a
// smaller file with the same pixels; the DCT methods and smoothing still
// decode close to the source.
TEST(JpegWrite, CodingSettings) {
  auto photo = MakePhoto(160, 120);
  TIOParamsVals plain;
  const Saved base = Save(*photo, plain);
  TIEBitmap baseBack;
  TIOParamsVals bp;
  ASSERT_TRUE(Load(base.bytes, baseBack, bp));

  TIOParamsVals opt;
  opt.JPEG_OptimalHuffman = true;
  const Saved o = Save(*photo, opt);
  EXPECT_LT(o.bytes.size(), base.bytes.size());
  TIEBitmap optBack;
  TIOParamsVals op;
  ASSERT_TRUE(Load(o.bytes, optBack, op));
  // Psnr returns 99 for a zero error, so this demands identical pixels, not just similar ones.
  EXPECT_EQ(Psnr(baseBack, optBack), 99) << "same coefficients";

  // libjpeg numbers its DCT methods 0 to 2 and its smoothing runs from 0 to 100. The 9 and the 300
  // check that settings outside those ranges still produce a file that decodes well.
  for (int dct : {1, 2, 9})
    for (int smooth : {0, 50, 300}) {
      TIOParamsVals p;
      p.JPEG_DCTMethod = uint8_t(dct);
      p.JPEG_Smoothing = smooth;
      const Saved s = Save(*photo, p);
      ASSERT_FALSE(s.aborted);
      TIEBitmap back;
      TIOParamsVals rp;
      ASSERT_TRUE(Load(s.bytes, back, rp));
      // Smoothing blurs the source before coding, so the result is further from the original and
      // gets the lower bound.
      EXPECT_GE(Psnr(*photo, back), smooth ? 25 : 33) << "dct " << dct << " smoothing " << smooth;
    }
}

// The record's markers in writing order: sorted by type, ICC chunks by number,
// byte for byte; the record's own list keeps its order.
TEST(JpegWrite, MarkersWrittenBackInOrder) {
  auto photo = MakePhoto(40, 30);
  TIOParamsVals params;
  std::vector<uint8_t> icc = ReadAll("/usr/share/color/icc/sRGB.icc");
  // If the system profile isn't available, a made-up one of 6000 bytes takes its place. The writer
  // has to carry the bytes unchanged, so they needn't form a real profile. The minimum of 300
  // bytes keeps the three chunks from being tiny or empty.
  if (icc.size() < 300) {
    icc.resize(6000);
    for (size_t i = 0; i < icc.size(); i++) icc[i] = uint8_t(i * 7 + 3);
  }
  const size_t third = icc.size() / 3;
  // Builds one ICC segment: the name with its zero (12 bytes), the chunk number counted from 1,
  // the chunk count, then a third of the profile. The last chunk takes the remainder: of 3145
  // bytes, chunks 1 and 2 hold 1048 each and chunk 3 holds 1049.
  auto chunk = [&](int seq) {
    std::vector<uint8_t> c(14);
    std::memcpy(c.data(), "ICC_PROFILE", 12);
    c[12] = uint8_t(seq);
    c[13] = 3;
    const size_t from = third * (seq - 1), to = seq == 3 ? icc.size() : third * seq;
    c.insert(c.end(), icc.begin() + long(from), icc.begin() + long(to));
    return c;
  };
  const std::string comment = "kept as it is";
  const std::vector<uint8_t> app3 = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> jfxx = {'J', 'F', 'X', 'X', 0, 0x13};
  // The list is filled out of order on purpose, both in chunk numbers and in marker types (0xE2,
  // 0xFE, 0xE3, 0xE0). A writer that copied the list as it stands would fail the comparison below.
  for (int seq : {3, 1, 2}) {
    const auto c = chunk(seq);
    params.JPEG_Markers.AddMarker(0xE2, c.data(), int64_t(c.size()));
  }
  params.JPEG_Markers.AddMarker(0xFE, comment.data(), int64_t(comment.size()));
  params.JPEG_Markers.AddMarker(0xE3, app3.data(), int64_t(app3.size()));
  params.JPEG_Markers.AddMarker(0xE0, jfxx.data(), int64_t(jfxx.size()));
  const Saved s = Save(*photo, params);
  ASSERT_FALSE(s.aborted);
  EXPECT_EQ(params.JPEG_Markers.MarkerType(0), 0xE2);
  EXPECT_EQ(params.JPEG_Markers.MarkerData(0)[12], 3) << "the record's list is not reordered";

  std::vector<Segment> segs = Segments(s.bytes);
  // One JFIF segment written by the library plus the six from the record. The assertion must hold
  // before the loop indexes segs[i + 1].
  ASSERT_GE(segs.size(), 7u);
  ASSERT_TRUE(IsJfif(segs[0]));
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> expect = {
      {0xE0, jfxx}, {0xE2, chunk(1)}, {0xE2, chunk(2)}, {0xE2, chunk(3)}, {0xE3, app3},
      {0xFE, std::vector<uint8_t>(comment.begin(), comment.end())}};
  for (size_t i = 0; i < expect.size(); i++) {
    EXPECT_EQ(segs[i + 1].marker, expect[i].first) << i;
    EXPECT_TRUE(segs[i + 1].data == expect[i].second) << i;
  }

  // Our reader gives the same list back (the JFIF marker aside).
  TIEBitmap back;
  TIOParamsVals bp;
  ASSERT_TRUE(Load(s.bytes, back, bp));
  ASSERT_EQ(bp.JPEG_Markers.Count(), int(expect.size()));

  if (lumaris_test::NeedTools({"exiftool"})) {
    TempDir dir("jpegw");
    const std::string path = dir.File("icc.jpg");
    WriteAll(path, s.bytes);
    const std::string out = dir.File("icc.bin");
    std::system(("exiftool -q -b -icc_profile " + path + " > " + out).c_str());
    EXPECT_TRUE(ReadAll(out) == icc) << "exiftool joins the chunks into the original profile";
  }
}

// ---------------------------------------------------------------------------
// Photoshop resources and the marker refresh.

std::vector<uint8_t> Resource(uint16_t id, const std::string& name, const std::vector<uint8_t>& data) {
  // One resource block: signature, id, name with a length byte, four-byte size, data. The name
  // must fit its length byte, so it can have at most 255 characters.
  std::vector<uint8_t> r = {'8', 'B', 'I', 'M', uint8_t(id >> 8), uint8_t(id)};
  r.push_back(uint8_t(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  // Length byte and name together are padded to an even size. An empty name takes two bytes and
  // "thumb" takes six without padding, so with an empty name the data starts 12 bytes into the
  // block.
  if ((1 + name.size()) & 1) r.push_back(0);
  const uint32_t n = uint32_t(data.size());
  // The size is that of the data without its padding byte: 33 bytes are recorded as 33 but take up
  // 34. A walker has to round up itself to find the next block.
  r.insert(r.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  r.insert(r.end(), data.begin(), data.end());
  if (data.size() & 1) r.push_back(0);
  return r;
}

std::vector<uint8_t> App13(const std::vector<std::vector<uint8_t>>& resources) {
  std::vector<uint8_t> p(IEPhotoshopHeader, IEPhotoshopHeader + IEPhotoshopHeaderSize);
  for (const auto& r : resources) p.insert(p.end(), r.begin(), r.end());
  return p;
}

// Data of a resolution resource for 72 by 72. The whole part of the horizontal value is in bytes 0
// and 1 and that of the vertical in bytes 8 and 9, high byte first; the fractions and unit fields
// fill the rest.
const std::vector<uint8_t> kRes72 = {0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1, 0, 1};

TEST(JpegMeta, ResolutionPatchWalksBlocksSafely) {
  const auto other = Resource(0x0409, "thumb", std::vector<uint8_t>(33, 0x11));
  const auto res = Resource(0x03ED, "", kRes72);
  // The damaged payloads are made by offset. The first block starts at 14, so p[14] is the first
  // byte of its signature and p[22] the top byte of its size, turning 16 into 0xFF000010. Cutting
  // four bytes leaves the last block's 16 data bytes incomplete. The 200 in the appended block is
  // a name length reaching past the end.
  const struct {
    const char* what;
    std::vector<uint8_t> payload;
    bool patched;
  } cases[] = {
      {"after a block with an odd name and odd data", App13({other, res}), true},
      {"second resolution resource left alone", App13({res, Resource(0x03ED, "x", kRes72)}), true},
      {"no resolution resource", App13({other}), false},
      {"resolution data shorter than 16 bytes", App13({Resource(0x03ED, "", std::vector<uint8_t>(12, 0))}), false},
      {"size runs past the marker", [&] { auto p = App13({other, res}); p.resize(p.size() - 4); return p; }(), false},
      {"other signature before it", [&] { auto p = App13({other, res}); p[14] = 'X'; return p; }(), false},
      {"size field past the end", [&] { auto p = App13({other}); p.insert(p.end(), {'8', 'B', 'I', 'M', 3, 0xED, 200, 0, 0, 0, 0, 0}); return p; }(), false},
      {"huge size", [&] { auto p = App13({res}); p[22] = 0xFF; return p; }(), false},
      {"not a Photoshop payload", std::vector<uint8_t>(kRes72), false},
  };
  for (const auto& c : cases) {
    // The patch works in place, so it gets a copy; the original is needed to show that a refused
    // payload was not touched.
    auto data = c.payload;
    EXPECT_EQ(IEPatchPhotoshopResolution(data.data(), int64_t(data.size()), 150, 200), c.patched) << c.what;
    if (!c.patched) {
      EXPECT_TRUE(data == c.payload) << c.what << ": unchanged";
      continue;
    }
    std::vector<TIEPhotoshopResource> blocks;
    ASSERT_TRUE(IEWalkPhotoshopResources(data.data(), int64_t(data.size()), blocks)) << c.what;
    int changed = 0;
    for (const auto& b : blocks)
      if (b.Id == 0x03ED) {
        const std::vector<uint8_t> now(data.begin() + b.DataOffset, data.begin() + b.DataOffset + 16);
        // Only the two whole parts differ from kRes72. 150 and 200 fit in one byte, so the high
        // bytes stay 0.
        const std::vector<uint8_t> want = {0, 150, 0, 0, 0, 1, 0, 1, 0, 200, 0, 0, 0, 1, 0, 1};
        changed += now == want;
        EXPECT_TRUE(now == want || now == kRes72) << c.what;
      }
    // Exactly one resource may change. In the case with two resolution blocks, the other must
    // still equal kRes72.
    EXPECT_EQ(changed, 1) << c.what;
  }
}

TEST(JpegMeta, IptcMergeKeepsOtherResources) {
  TIEIPTCInfoList iptc;
  iptc.AddRecord(2, 25, 5, "alpha");
  std::unique_ptr<uint8_t[]> block;
  int64_t len = 0;
  iptc.SaveToStandardBuffer(block, len, true);
  const auto res = Resource(0x03ED, "", kRes72);
  // An IPTC record in raw form: the 0x1C lead byte, record 2, dataset 25, a two-byte length of 3
  // and the text. It has the same dataset as the new record, so a merge that added instead of
  // replacing would read back two.
  const auto oldIptc = Resource(0x0404, "", {0x1C, 2, 25, 0, 3, 'o', 'l', 'd'});
  const auto thumb = Resource(0x0409, "", std::vector<uint8_t>(20, 9));

  auto walkIds = [](const std::vector<uint8_t>& p) {
    std::vector<TIEPhotoshopResource> blocks;
    std::vector<int> ids;
    // A payload that can't be walked gives -1, which matches no expected list and can't be
    // mistaken for a payload without resources.
    if (!IEWalkPhotoshopResources(p.data(), int64_t(p.size()), blocks)) return std::vector<int>{-1};
    for (const auto& b : blocks) ids.push_back(b.Id);
    return ids;
  };
  // Replaced in place, others kept in order.
  auto old = App13({res, oldIptc, thumb});
  auto merged = IEMergePhotoshopIPTC(old.data(), int64_t(old.size()), block.get(), len);
  EXPECT_EQ(walkIds(merged), (std::vector<int>{0x03ED, 0x0404, 0x0409}));
  TIEIPTCInfoList back;
  ASSERT_TRUE(back.LoadFromStandardBuffer(merged.data(), int64_t(merged.size())));
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.Buffer(0)), 5), "alpha");
  // Appended when there was none.
  old = App13({res});
  merged = IEMergePhotoshopIPTC(old.data(), int64_t(old.size()), block.get(), len);
  EXPECT_EQ(walkIds(merged), (std::vector<int>{0x03ED, 0x0404}));
  // No IPTC any more: the resource goes, the rest stays; nothing left, nothing returned.
  old = App13({res, oldIptc});
  merged = IEMergePhotoshopIPTC(old.data(), int64_t(old.size()), nullptr, 0);
  EXPECT_EQ(walkIds(merged), (std::vector<int>{0x03ED}));
  old = App13({oldIptc});
  EXPECT_TRUE(IEMergePhotoshopIPTC(old.data(), int64_t(old.size()), nullptr, 0).empty());
  // A payload that does not walk is replaced whole.
  old = App13({res});
  // Byte 14 is the first byte of the first block's signature, right behind the Photoshop header,
  // so the walk fails at once.
  old[14] = 'Z';
  merged = IEMergePhotoshopIPTC(old.data(), int64_t(old.size()), block.get(), len);
  EXPECT_TRUE(merged == std::vector<uint8_t>(block.get(), block.get() + len));
}

TEST(JpegMeta, SyncRefreshesResolutionIptcAndXmp) {
  TIOParamsVals params;
  const auto app13 = App13({Resource(0x03ED, "", kRes72)});
  const std::string oldXmp = std::string(IEXMPNamespace, IEXMPHeaderSize) + "<x:xmpmeta old/>";
  const std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
  params.JPEG_Markers.AddMarker(0xE1, exif.data(), int64_t(exif.size()));
  params.JPEG_Markers.AddMarker(0xE1, oldXmp.data(), int64_t(oldXmp.size()));
  params.JPEG_Markers.AddMarker(0xED, app13.data(), int64_t(app13.size()));
  params.DpiX = 150;
  params.DpiY = 0;  // the default resolution
  params.XMP_Info = "<x:xmpmeta new/>";
  params.IPTC_Info.AddRecord(2, 25, 3, "key");
  ASSERT_TRUE(IEJpegSyncMarkers(params));

  auto& m = params.JPEG_Markers;
  // EXIF, Photoshop data and the new XMP packet. The old packet between the first two is gone and
  // the new one is added at the end, which moves the Photoshop marker from index 2 to 1.
  ASSERT_EQ(m.Count(), 3);
  EXPECT_EQ(m.MarkerType(0), 0xE1);
  EXPECT_EQ(std::vector<uint8_t>(m.MarkerData(0), m.MarkerData(0) + m.MarkerLength(0)), exif) << "EXIF kept";
  EXPECT_EQ(m.MarkerType(1), 0xED);
  TIEIPTCInfoList iptc;
  ASSERT_TRUE(iptc.LoadFromStandardBuffer(m.MarkerData(1), m.MarkerLength(1)));
  EXPECT_EQ(iptc.Count(), 1);
  std::vector<TIEPhotoshopResource> blocks;
  ASSERT_TRUE(IEWalkPhotoshopResources(m.MarkerData(1), m.MarkerLength(1), blocks));
  // The resolution resource comes first and the IPTC resource, absent before, is appended behind
  // it. That is why blocks[0] is read as the resolution below.
  ASSERT_EQ(blocks.size(), 2u);
  const uint8_t* r = m.MarkerData(1) + blocks[0].DataOffset;
  EXPECT_EQ((r[0] << 8) | r[1], 150);
  EXPECT_EQ((r[8] << 8) | r[9], DefaultDPIY);
  EXPECT_EQ(m.MarkerType(2), 0xE1);
  std::string xmp;
  ASSERT_TRUE(IELoadXMPFromBuffer(m.MarkerData(2), m.MarkerLength(2), xmp));
  EXPECT_EQ(xmp, params.XMP_Info);

  // Unchanged IPTC read from the file is not rebuilt; an empty XMP text
  // removes the packet marker.
  params.IPTC_Info.UserChanged = false;
  params.IPTC_Info.Clear();
  // The flag has to be off after Clear, right before the refresh. The empty list then counts as
  // untouched, not as a request to drop what the marker holds.
  params.IPTC_Info.UserChanged = false;
  params.XMP_Info.clear();
  ASSERT_TRUE(IEJpegSyncMarkers(params));
  ASSERT_EQ(m.Count(), 2);
  EXPECT_EQ(m.MarkerType(1), 0xED);

  // A packet too big for one marker fails the refresh and changes nothing.
  params.XMP_Info.assign(70000, 'x');
  // A marker holds at most 65533 bytes of payload, so the 70000-byte packet can't fit. The new
  // resolution is there to expose a half-done refresh: had the Photoshop marker been patched
  // before the failure, the comparison with `before` would differ.
  params.DpiX = 600;
  const auto before = std::vector<uint8_t>(m.MarkerData(1), m.MarkerData(1) + m.MarkerLength(1));
  EXPECT_FALSE(IEJpegSyncMarkers(params));
  ASSERT_EQ(m.Count(), 2);
  EXPECT_TRUE(std::vector<uint8_t>(m.MarkerData(1), m.MarkerData(1) + m.MarkerLength(1)) == before);
}

// A file tagged by exiftool, loaded, set to 150 dpi, refreshed and saved:
// every tag once, a valid file, and the Photoshop resolution updated; an IPTC
// change keeps the Photoshop resolution.
TEST(JpegMeta, ExiftoolTaggedFileSurvivesLoadAndSave) {
  if (!HaveTool("exiftool") || !HaveTool(kIdentify)) LUMARIS_MISSING() << "exiftool or identify not installed";
  TempDir dir("jpegw");
  auto photo = MakePhoto(64, 48);
  // exiftool changes a Photoshop resolution but does not create one: the
  // first file carries a resolution resource of 72 dpi. Its EXIF IFD0 (made
  // by exiftool), JFIF and Photoshop resolutions all become 150 dpi.
  TIOParamsVals first;
  const auto app13 = App13({Resource(0x03ED, "", kRes72)});
  first.JPEG_Markers.AddMarker(0xED, app13.data(), int64_t(app13.size()));
  const std::string path = dir.File("tagged.jpg");
  WriteAll(path, Save(*photo, first).bytes);
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Artist=Someone -IPTC:Keywords=alpha "
                         "-XMP-dc:Title=Hello -XResolution=150 -YResolution=150 -ResolutionUnit=inches "
                         "-Photoshop:XResolution=150 -Photoshop:YResolution=150 " +
                         path)
                            .c_str()),
            0);
  // Checks the starting point. If exiftool had not set both resolutions, the later checks for 200
  // would say little about our own code.
  ASSERT_EQ(Shell("exiftool -s3 -IFD0:XResolution -Photoshop:XResolution " + path), "150\n150");
  // Both rounds load the same tagged file into a new component, so the added keyword of the second
  // round can't affect the first.
  for (bool changeIptc : {false, true}) {
    TVizidAdIO io;
    ASSERT_TRUE(Load(ReadAll(path), *io.IEBitmap(), io.Params()));
    EXPECT_EQ(io.Params().DpiX, 150);
    EXPECT_EQ(io.Params().DpiY, 150);
    EXPECT_TRUE(io.Params().EXIF_HasEXIFData);
    io.Params().SetDpiX(200);
    io.Params().SetDpiY(200);
    if (changeIptc) io.Params().IPTC_Info.AddRecord(2, 25, 4, "beta");
    const std::string out = dir.File("saved.jpg");
    io.SaveToFileJpeg(out);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileName, out);
    EXPECT_EQ(io.Params().FileType, ioJPEG);
    // Every tag once: no stale or second EXIF block, IPTC record or XMP packet.
    const std::string all = Shell("exiftool -a -G1 -s " + out);
    for (const char* tag : {"Artist", "Title", "XResolution", "IFD0", "[Photoshop]", "[XMP-dc]"})
      EXPECT_NE(all.find(tag), std::string::npos) << tag << "\n" << all;
    size_t lines = 0;
    std::vector<std::string> seen;
    for (size_t p = 0; p < all.size();) {
      size_t e = all.find('\n', p);
      if (e == std::string::npos) e = all.size();
      const std::string line = all.substr(p, e - p);
      p = e + 1;
      const size_t colon = line.find(" : ");
      if (colon == std::string::npos) continue;
      // "[Group]  Tag" with the spacing squeezed.
      std::string key;
      // The group stays in the key, so "[IFD0]XResolution" and "[Photoshop]XResolution" count as
      // different tags, while the same tag twice in one group is reported.
      for (char ch : line.substr(0, colon))
        if (ch != ' ') key += ch;
      lines++;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), key), 0) << key << " twice\n" << all;
      seen.push_back(key);
    }
    // With empty output the loop would find no duplicates and pass, so a minimum number of tags is
    // required.
    EXPECT_GT(lines, 10u);
    EXPECT_EQ(Shell("exiftool -s3 -IFD0:XResolution -IFD0:YResolution -IFD0:ResolutionUnit " + out),
              "200\n200\ninches");
    EXPECT_EQ(Shell("exiftool -s3 -Photoshop:XResolution -Photoshop:YResolution " + out), "200\n200");
    EXPECT_EQ(Shell(std::string(kIdentify) + " -units PixelsPerInch -format %x " + out), "200");
    EXPECT_EQ(Shell("exiftool -s3 -IPTC:Keywords " + out), changeIptc ? "alpha, beta" : "alpha");
    const std::string validate = Shell("exiftool -validate -warning -a " + out);
    EXPECT_NE(validate.find("Validate                        : OK"), std::string::npos) << validate;

    // Our reader takes the new resolution back.
    TIEBitmap back;
    TIOParamsVals backParams;
    ASSERT_TRUE(Load(ReadAll(out), back, backParams));
    EXPECT_EQ(backParams.DpiX, 200);
    EXPECT_EQ(backParams.EXIF_XResolution, 200);
  }
}

// ---------------------------------------------------------------------------
// Failures.

// Takes the first `limit` bytes, then refuses (or raises) on every write.
class ShortStream : public TMemoryStream {
public:
  ShortStream(int64_t limit, bool raise) : limit_(limit), raise_(raise) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // Room is measured from the current size, which assumes that data is appended. With a limit of
    // 100 and a first write of 4096 bytes, the quiet mode stores 100 and returns 100, and later
    // writes return 0. The raising mode throws before storing any of that write.
    const int64_t room = std::max<int64_t>(0, limit_ - Size());
    if (count > room && raise_) throw EStreamError("disk full");
    return TMemoryStream::Write(buffer, std::min(count, room));
  }

private:
  int64_t limit_;
  bool raise_;
};

TEST(JpegWrite, FailingStreamsAbortWithoutException) {
  auto photo = MakePhoto(600, 400);
  for (bool raise : {false, true})
    for (int64_t limit : {int64_t(0), int64_t(100), int64_t(70000)}) {
      ShortStream s(limit, raise);
      std::atomic<bool> abort{false};
      TIOProgressRecord progress(nullptr, nullptr, &abort);
      TIOParamsVals params;
      params.JPEG_Quality = 100;  // well over 64 KiB of data
      EXPECT_NO_THROW(SaveJpegStream(s, *photo, params, progress)) << limit;
      EXPECT_TRUE(abort.load()) << "limit " << limit << " raise " << raise;
      EXPECT_LE(s.Size(), limit);
    }
}

TEST(JpegWrite, LibraryErrorRaisesAfterAbortAndEmptyImagesAbort) {
  // Wider than the format allows: the library refuses when compression starts.
  TIEBitmap wide(65501, 2, ie24RGB);
  for (TIEPixelFormat pf : {ie24RGB, ie8g}) {
    TIEBitmap* bmp = &wide;
    TIEBitmap gray;
    if (pf == ie8g) {
      gray.Allocate(65501, 2, ie8g);
      bmp = &gray;
    }
    TMemoryStream s;
    std::atomic<bool> abort{false};
    TIOProgressRecord progress(nullptr, nullptr, &abort);
    TIOParamsVals params;
    // The message stays empty if nothing is thrown, so the comparison below also fails when the
    // exception is missing. The question mark is part of the expected text.
    std::string message;
    try {
      SaveJpegStream(s, *bmp, params, progress);
    } catch (const EIEJpegException& e) {
      message = e.what();
    }
    EXPECT_TRUE(abort.load());
    EXPECT_EQ(message, "Maximum supported image dimension is ? pixels");
  }

  TIEBitmap empty;
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TIOProgressRecord progress(nullptr, nullptr, &abort);
  TIOParamsVals params;
  // Unlike the oversized image, an empty one must not raise: the abort flag is the whole report
  // and the stream stays untouched.
  SaveJpegStream(s, empty, params, progress);
  EXPECT_TRUE(abort.load());
  EXPECT_EQ(s.Size(), 0);

  // Codes below and above the message range must both give the fallback text instead of indexing
  // outside the table.
  EXPECT_EQ(IEJpegMessageText(-1), "Corrupted");
  EXPECT_EQ(IEJpegMessageText(100000), "Corrupted");
}

// The component's saves: the stream header around the data, a failing stream
// and a refresh that cannot be carried end in Aborting, and a failed file save
// leaves no file.
TEST(JpegWrite, ComponentSavesStreamHeaderAndFailures) {
  TVizidAdIO io;
  auto photo = MakePhoto(120, 80);
  io.IEBitmap()->Assign(photo.get());
  io.SetStreamHeaders(true);
  TMemoryStream s;
  // Three bytes already in the stream show that the save starts at the current position and leaves
  // earlier data alone.
  s.WriteBuffer("abc", 3);
  io.SaveToStreamJpeg(s);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(s.Position(), s.Size());
  const uint8_t* m = s.Memory();
  ASSERT_GT(s.Size(), 15);
  EXPECT_EQ(std::memcmp(m + 3, "JFIF\0\0\0\0", 8), 0);
  // The header is 12 bytes: eight of name padded with zeros, then the length with the low byte
  // first. Behind "abc" the name is at 3, the length at 11 and the JPEG data at 15. The length
  // counts the JPEG data alone. Widening before the shifts keeps a top byte of 128 or more from
  // overflowing int.
  const int64_t length = int64_t(m[11]) | int64_t(m[12]) << 8 | int64_t(m[13]) << 16 | int64_t(m[14]) << 24;
  EXPECT_EQ(length, s.Size() - 15);
  EXPECT_EQ(m[15], 0xFF);
  EXPECT_EQ(m[16], 0xD8);
  EXPECT_EQ(m[s.Size() - 2], 0xFF);
  EXPECT_EQ(m[s.Size() - 1], 0xD9);
  TIEBitmap back;
  TIOParamsVals bp;
  ASSERT_TRUE(Load(std::vector<uint8_t>(m + 15, m + s.Size()), back, bp));
  EXPECT_GE(Psnr(*photo, back), 30);
  EXPECT_TRUE(io.Params().FileName.empty()) << "a stream save names no file";

  io.SetStreamHeaders(false);
  ShortStream shortStream(1000, false);
  io.SaveToStreamJpeg(shortStream);
  EXPECT_TRUE(io.Aborting());

  // An XMP packet too big for one marker: the save fails before writing.
  TempDir dir("jpegw");
  io.Params().XMP_Info.assign(70000, 'x');
  io.SaveToFileJpeg(dir.File("big.jpg"));
  EXPECT_TRUE(io.Aborting());
  // The stream fails to open because the file must not exist at all, not even empty.
  EXPECT_FALSE(std::ifstream(dir.File("big.jpg")).good());
  TMemoryStream none;
  io.SaveToStreamJpeg(none);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(none.Size(), 0);

  // A gray image leaves the component as gray as it was.
  io.Params().XMP_Info.clear();
  TIEBitmap gray(30, 20, ie8g);
  io.IEBitmap()->Assign(&gray);
  io.SaveToFileJpeg(dir.File("gray.jpg"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie8g);
}

TEST(JpegWrite, SourceImageUnchangedAndProgressReported) {
  auto photo = MakePhoto(50, 40);
  TIEBitmap gray(50, 40, ie8g);
  ASSERT_TRUE(gray.CopyAndConvertFormat(photo.get()));
  std::vector<uint8_t> before;
  // An 8-bit gray row has one byte per pixel, so 50 bytes cover the pixels and leave out alignment
  // padding, whose content doesn't matter.
  for (int32_t y = 0; y < 40; y++) before.insert(before.end(), gray.GetScanline(y), gray.GetScanline(y) + 50);
  TIOParamsVals params;  // YCbCr from a gray image: converted on a copy
  TMemoryStream s;
  std::atomic<bool> abort{false};
  std::vector<int> seen;
  TIOProgressRecord progress([&](TObject*, int per) { seen.push_back(per); }, nullptr, &abort);
  SaveJpegStream(s, gray, params, progress);
  EXPECT_FALSE(abort.load());
  EXPECT_EQ(gray.PixelFormat(), ie8g);
  std::vector<uint8_t> after;
  for (int32_t y = 0; y < 40; y++) after.insert(after.end(), gray.GetScanline(y), gray.GetScanline(y) + 50);
  EXPECT_TRUE(before == after);
  ASSERT_FALSE(seen.empty());
  // The last report must be exactly 100, so a progress display is not left short of the end after
  // a successful save.
  EXPECT_EQ(seen.back(), 100);
}

}  // namespace

}  // namespace test_jpeg_write
