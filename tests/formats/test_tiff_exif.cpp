// The EXIF block: APP1 payloads of real files read to exiv2's values and
// thumbnails, blocks written from a record read back by exiv2, the JPEG
// reader's orientation and resolution steps, and camera raw thumbnails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemakernote.h"
#include "core/ieparams.h"
#include "core/ieplatformutils.h"
#include "formats/jpegfilt.h"
#include "formats/jpegfilt_write.h"
#include "formats/tiffexif.h"
#include "formats/tiffilt.h"
#include "io/vizidadio.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/tiff_testutil.h"

using namespace tifftest;

namespace {

// The payload of the first "Exif" APP1 segment of a JPEG file ("" when none).
std::string ExifPayload(const std::string& jpeg) {
  size_t i = 2;
  while (i + 4 <= jpeg.size() && uint8_t(jpeg[i]) == 0xFF) {
    const uint8_t m = uint8_t(jpeg[i + 1]);
    if (m == 0xDA || m == 0xD9) break;
    const size_t len = size_t(uint8_t(jpeg[i + 2])) << 8 | uint8_t(jpeg[i + 3]);
    if (m == 0xE1 && len >= 8 && jpeg.compare(i + 4, 6, std::string("Exif\0\0", 6)) == 0)
      return jpeg.substr(i + 4, len - 2);
    i += 2 + len;
  }
  return "";
}

std::string Exiv2Value(const std::string& file, const std::string& key) {
  return TrimLineEnds(CaptureOutput("exiv2 -q -Pv -K " + key + " " + ShellQuote(file) + " 2>/dev/null"));
}

// Every key and raw value exiv2 prints for the file, in one run.
std::map<std::string, std::string> Exiv2Values(const std::string& file) {
  std::map<std::string, std::string> m;
  std::istringstream lines(CaptureOutput("exiv2 -q -Pkv " + ShellQuote(file) + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const size_t v = line.find_first_not_of(' ', sp);
    m.emplace(line.substr(0, sp), v == std::string::npos ? "" : line.substr(v));
  }
  return m;
}

// "a/b" or a number as a real.
double Rational(const std::string& s) {
  const size_t slash = s.find('/');
  if (slash == std::string::npos) return std::atof(s.c_str());
  const double d = std::atof(s.c_str() + slash + 1);
  return std::atof(s.substr(0, slash).c_str()) / (d == 0 ? 1 : d);
}

// Our pixels against a file's, as RGB through ImageMagick.
int MaxDiffToFile(TIEBitmap& b, const std::string& file, const std::string& extra = "") {
  std::string ours = Rgba(b);
  std::string theirs = MagickRgba(file, 0, extra);
  return MaxDiff(ours, theirs);
}

// The payloads of real files read to the values exiv2 prints; each thumbnail is
// the one exiv2 extracts, decoded and turned by the orientation.
TEST(EXIFBlock, PayloadsOfRealFilesMatchExiv2) {
  if (!HaveTool("exiv2") || !HaveTool("convert")) LUMARIS_MISSING() << "exiv2 or ImageMagick missing";
  TempDir dir("tiffexif");
  std::vector<std::string> names = {"exif_gps.jpg", "photoshop-200dpi.jpg", "flower.jpg", "exif-200dpcm.jpg"};
  for (int o = 2; o <= 8; ++o) names.push_back("hopper_orientation_" + std::to_string(o) + ".jpg");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    LUMARIS_TESTIMAGE(path, "pillow/" + name);
    const std::string payload = ExifPayload(ReadFileBytes(path));
    ASSERT_FALSE(payload.empty());
    TIOParamsVals p;
    ASSERT_TRUE(IELoadEXIFFromBuffer(payload.data(), int64_t(payload.size()), p));
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    auto e = Exiv2Values(path);
    EXPECT_EQ(p.EXIF_Make, e["Exif.Image.Make"]);
    EXPECT_EQ(p.EXIF_Model, e["Exif.Image.Model"]);
    EXPECT_EQ(p.EXIF_DateTimeOriginal, e["Exif.Photo.DateTimeOriginal"]);
    const std::string orient = e["Exif.Image.Orientation"];
    EXPECT_EQ(p.EXIF_Orientation, orient.empty() ? 1 : std::atoi(orient.c_str()));
    const std::string xres = e["Exif.Image.XResolution"];
    // A resolution of a million dots per inch or more is taken as damaged.
    if (!xres.empty() && Rational(xres) < 1e6) {
      const double f = e["Exif.Image.ResolutionUnit"] == "3" ? 2.54 : 1.0;
      EXPECT_NEAR(p.EXIF_XResolution, Rational(xres) * f, 1e-6);
    }
    const std::string exposure = e["Exif.Photo.ExposureTime"];
    if (!exposure.empty()) { EXPECT_NEAR(p.EXIF_ExposureTime, Rational(exposure), 1e-9); }
    const std::string lat = e["Exif.GPSInfo.GPSLatitude"];
    if (!lat.empty()) { EXPECT_NEAR(p.EXIF_GPSLatitude[0], Rational(lat), 1e-3); }
    if (name == "flower.jpg") { EXPECT_GT(p.EXIF_MakerNote->RawSize(), 0); }

    // The thumbnail.
    const std::string copy = dir.File("t.jpg");
    WriteFileBytes(copy, ReadFileBytes(path));
    RunTool("cd " + ShellQuote(dir.Path()) + " && rm -f t-thumb.jpg && exiv2 -q -et t.jpg 2>/dev/null");
    const std::string thumb = dir.File("t-thumb.jpg");
    if (ReadFileBytes(thumb).empty()) {
      EXPECT_TRUE(p.EXIF_Bitmap->IsEmpty() || p.EXIF_Bitmap->Width() == 0);
      continue;
    }
    ASSERT_FALSE(p.EXIF_Bitmap->IsEmpty());
    // ImageMagick turns it by the file's orientation as we did.
    const std::string turned = dir.File("turned.ppm");
    ASSERT_EQ(RunTool("convert " + ShellQuote(thumb) + " -orient " +
                      std::vector<std::string>{"", "TopLeft", "TopRight", "BottomRight", "BottomLeft", "LeftTop",
                                               "RightTop", "RightBottom", "LeftBottom"}[size_t(p.EXIF_Orientation)] +
                      " -auto-orient " + ShellQuote(turned)),
              0);
    EXPECT_LE(MaxDiffToFile(*p.EXIF_Bitmap, turned), 2);
  }
}

// Short payloads and "Exif" followed by a non-zero byte read nothing past the
// length; every prefix of a real payload loads what it can and never crashes.
TEST(EXIFBlock, ShortAndCutPayloads) {
  TIOParamsVals p;
  for (const std::string& bytes : {std::string(""), std::string("Exif"), std::string("Exif\0", 5),
                                    std::string("Exif\0\0", 6), std::string("Exif\0\0II", 8)}) {
    // A block exactly as long as the bytes: ASan sees any read past it.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    EXPECT_EQ(IELoadEXIFFromBuffer(exact.empty() ? nullptr : exact.data(), int64_t(exact.size()), p),
              bytes.size() >= 5) << bytes.size();
  }
  const std::string notExif("Exif1\0", 6);
  EXPECT_FALSE(IELoadEXIFFromBuffer(notExif.data(), 6, p));
  LUMARIS_TESTIMAGE(path, "pillow/flower.jpg");
  const std::string payload = ExifPayload(ReadFileBytes(path));
  ASSERT_FALSE(payload.empty());
  for (size_t n = 0; n <= payload.size(); n += (n < 400 ? 1 : 37)) {
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + std::ptrdiff_t(n));
    TIOParamsVals q;
    IELoadEXIFFromBuffer(cut.empty() ? nullptr : cut.data(), int64_t(n), q);
  }
}

// A JPEG of our own whose markers hold the block.
std::string JpegWithBlock(const std::vector<uint8_t>& block, TempDir& dir) {
  TIEBitmap b(64, 48, ie24RGB);
  b.Fill(0x406080);
  TIOParamsVals jp;
  jp.JPEG_Markers.AddMarker(0xE1, block.data(), int64_t(block.size()));
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  SaveJpegStream(s, b, jp, pr, iejcNoInkIs255);
  const std::string path = dir.File("block.jpg");
  WriteFileBytes(path, std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size())));
  return path;
}

// A record's block spliced into a JPEG: exiv2 lists its values, and the
// thumbnail (saved turned back by orientation 6) comes out 120 x 160 as
// exiv2 extracts it; a huge thumbnail still makes a block that fits one segment.
TEST(EXIFBlock, WrittenBlockReadsBackInExiv2) {
  if (!HaveTool("exiv2") || !HaveTool("identify")) LUMARIS_MISSING() << "exiv2 or ImageMagick missing";
  TempDir dir("tiffexif");
  LUMARIS_TESTIMAGE(flower, "pillow/flower.jpg");
  TIOParamsVals source;
  const std::string fp = ExifPayload(ReadFileBytes(flower));
  ASSERT_TRUE(IELoadEXIFFromBuffer(fp.data(), int64_t(fp.size()), source));

  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Acme";
  p.EXIF_Model = "Model 7";
  p.EXIF_DateTimeOriginal = "2022:03:04 05:06:07";
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitude = {52, 31, 12};
  p.EXIF_GPSLongitudeRef = "E";
  p.EXIF_GPSLongitude = {13, 24, 36};
  p.EXIF_Rating = 5;
  p.EXIF_XPTitle = "Überschrift";
  p.EXIF_MakerNote->Assign(*source.EXIF_MakerNote);
  p.EXIF_Make = "Canon";  // the maker note is Canon's
  p.SetEXIFOrientation(6);
  // The thumbnail as it shows: 120 wide, 160 tall (turned upright from 160 x 120).
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(120, 160, ie24RGB);
  for (int32_t y = 0; y < 160; ++y)
    for (int32_t x = 0; x < 120; ++x) p.EXIF_Bitmap->SetPixelRGB(x, y, TRGB{uint8_t(x * 2), uint8_t(y), 90});
  std::vector<uint8_t> block;
  ASSERT_TRUE(IESaveEXIFToBuffer(p, true, block));
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 120) << "the record's thumbnail is not changed";
  const std::string jpg = JpegWithBlock(block, dir);
  EXPECT_EQ(Exiv2Value(jpg, "Exif.Image.Make"), "Canon");
  EXPECT_EQ(Exiv2Value(jpg, "Exif.Image.Model"), "Model 7");
  EXPECT_EQ(Exiv2Value(jpg, "Exif.Photo.DateTimeOriginal"), "2022:03:04 05:06:07");
  EXPECT_EQ(Exiv2Value(jpg, "Exif.Image.Rating"), "5");
  EXPECT_EQ(Exiv2Value(jpg, "Exif.Image.Orientation"), "6");
  EXPECT_EQ(Exiv2Value(jpg, "Exif.GPSInfo.GPSLatitude"), "52/1 31/1 12/1");
  EXPECT_EQ(Exiv2Value(jpg, "Exif.GPSInfo.GPSLongitudeRef"), "E");
  EXPECT_NE(CaptureOutput("exiv2 -q -pt " + ShellQuote(jpg) + " 2>/dev/null").find("Exif.Image.XPTitle"),
            std::string::npos);
  EXPECT_FALSE(Exiv2Value(jpg, "Exif.Canon.ModelID").empty()) << "the maker note is readable";
  RunTool("cd " + ShellQuote(dir.Path()) + " && exiv2 -q -et block.jpg");
  EXPECT_EQ(TrimLineEnds(CaptureOutput("identify -format '%wx%h' " + ShellQuote(dir.File("block-thumb.jpg")))),
            "160x120");
  // Read back, it turns upright again.
  TIOParamsVals back;
  ASSERT_TRUE(IELoadEXIFFromBuffer(block.data(), int64_t(block.size()), back));
  ASSERT_EQ(back.EXIF_Bitmap->Width(), 120);
  EXPECT_EQ(back.EXIF_Bitmap->Height(), 160);
  EXPECT_EQ(back.EXIF_XPTitle, "Überschrift");

  // A 1600 x 1200 thumbnail: the block still fits one segment, with a reduced thumbnail.
  p.SetEXIFOrientation(1);
  p.EXIF_Bitmap = SyntheticPhoto(1600, 1200);
  ASSERT_TRUE(IESaveEXIFToBuffer(p, true, block));
  EXPECT_LE(int64_t(block.size()), IEEXIFMaxBlock);
  TIOParamsVals big;
  ASSERT_TRUE(IELoadEXIFFromBuffer(block.data(), int64_t(block.size()), big));
  EXPECT_EQ(big.EXIF_Bitmap->Width(), 160);
  EXPECT_EQ(big.EXIF_Bitmap->Height(), 120);
  // Without the identifier (HD Photo) nothing is reduced.
  ASSERT_TRUE(IESaveEXIFToBuffer(p, false, block));
  EXPECT_NE(std::memcmp(block.data(), "Exif", 4), 0);
  EXPECT_GT(int64_t(block.size()), IEEXIFMaxBlock);
}

// The JPEG reader's EXIF steps: orientation applied (the record then says 1,
// and describes the turned pixels), the resolution when EXIF has none usable,
// and a re-save carrying the record's resolution.
TEST(EXIFBlock, JpegReaderAndWriterSteps) {
  if (!HaveTool("convert") || !HaveTool("exiv2")) LUMARIS_MISSING() << "ImageMagick or exiv2 missing";
  TempDir dir("tiffexif");
  for (int o = 2; o <= 8; ++o) {
    SCOPED_TRACE(o);
    LUMARIS_TESTIMAGE(path, "pillow/hopper_orientation_" + std::to_string(o) + ".jpg");
    TVizidAdIO io;
    io.Params().JPEG_EnableAdjustOrientation = true;
    io.LoadFromFileJpeg(path);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().EXIF_Orientation, 1);
    EXPECT_EQ(io.Params().Width, io.IEBitmap()->Width());
    EXPECT_LE(MaxDiffToFile(*io.IEBitmap(), path, "-auto-orient"), 2);
  }
  // A 60 x 40 photo at 72 x 144 dpi: the quarter turns (5 to 8) swap both the
  // sides and the resolutions, the others keep them.
  const std::string base = dir.File("wide.jpg");
  ASSERT_EQ(RunTool("convert -size 60x40 gradient:red-blue -fill white -draw 'rectangle 5,5 20,12' -quality 95 " +
                    ShellQuote(base)),
            0);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("60 x 40, orientation " + std::to_string(o));
    const std::string path = dir.File("wide" + std::to_string(o) + ".jpg");
    ASSERT_EQ(RunTool("cp " + ShellQuote(base) + " " + ShellQuote(path) + " && exiv2 -M'set Exif.Image.Orientation " +
                      std::to_string(o) + "' -M'set Exif.Image.XResolution 72/1' -M'set Exif.Image.YResolution 144/1'" +
                      " -M'set Exif.Image.ResolutionUnit 2' " + ShellQuote(path)),
              0);
    TVizidAdIO io;
    io.Params().JPEG_EnableAdjustOrientation = true;
    io.LoadFromFileJpeg(path);
    ASSERT_FALSE(io.Aborting());
    const bool quarter = o >= 5;
    EXPECT_EQ(io.IEBitmap()->Width(), quarter ? 40 : 60);
    EXPECT_EQ(io.IEBitmap()->Height(), quarter ? 60 : 40);
    EXPECT_EQ(io.Params().Width, io.IEBitmap()->Width());
    EXPECT_EQ(io.Params().Height, io.IEBitmap()->Height());
    EXPECT_EQ(io.Params().DpiX, quarter ? 144 : 72);
    EXPECT_EQ(io.Params().DpiY, quarter ? 72 : 144);
    EXPECT_EQ(io.Params().EXIF_Orientation, 1);
    EXPECT_LE(MaxDiffToFile(*io.IEBitmap(), path, "-auto-orient"), 2);
  }
  {
    LUMARIS_TESTIMAGE(path, "pillow/exif-dpi-zerodivision.jpg");
    TVizidAdIO io;
    io.LoadFromFileJpeg(path);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().DpiX, DefaultDPIX);
  }
  {
    LUMARIS_TESTIMAGE(path, "pillow/flower.jpg");
    TVizidAdIO io;
    io.LoadFromFileJpeg(path);
    ASSERT_FALSE(io.Aborting());
    io.Params().SetDpiX(150);
    io.Params().SetDpiY(150);
    const std::string out = dir.File("resaved.jpg");
    io.SaveToFileJpeg(out);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(Rational(Exiv2Value(out, "Exif.Image.XResolution")), 150);
    EXPECT_EQ(Exiv2Value(out, "Exif.Image.Make"), "Canon");
  }
}

// Camera raw: of a two-page TIFF the narrower page is the thumbnail, unless
// it is all black.
TEST(EXIFBlock, RawStreamThumbnail) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir("tiffexif");
  for (bool black : {false, true}) {
    SCOPED_TRACE(black ? "black small page" : "small page");
    const std::string f = dir.File("raw.tif");
    ASSERT_EQ(RunTool(std::string("convert -size 160x120 ") + (black ? "xc:black" : "gradient:red-blue") +
                      " -size 1600x1200 gradient:white-green " + f),
              0);
    TMemoryStream s;
    const std::string bytes = ReadFileBytes(f);
    s.WriteBuffer("junk", 4);
    s.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    s.SetPosition(4);
    TIOParamsVals p;
    ASSERT_TRUE(IELoadEXIFFromRawStream(s, p));
    EXPECT_EQ(s.Position(), 4);
    if (black) {
      EXPECT_TRUE(p.EXIF_Bitmap->IsEmpty() || p.EXIF_Bitmap->Width() == 0);
    } else {
      EXPECT_EQ(p.EXIF_Bitmap->Width(), 160);
      EXPECT_EQ(p.EXIF_Bitmap->Height(), 120);
    }
  }
}

}  // namespace
