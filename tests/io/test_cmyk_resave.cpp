// A CMYK or YCCK JPEG saved again unedited differs from what was read only by
// the JPEG quantisation, as ImageMagick's re-save at the same quality does: its
// own CMYK samples are written again, with the source's sampling, instead of
// inks separated anew from the colours the reader converted. An edited image is
// converted and keeps the sampling too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "views/iemview.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_cmyk_resave {
namespace {

struct TDiff {
  double db = 99;
  int max = 0;
};

// Red, green and blue of two true-colour images of one size compared.
TDiff Compare(TIEBitmap& a, TIEBitmap& b) {
  TDiff d;
  double se = 0;
  int64_t n = 0;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) {
      const TRGB p = a.GetPixelAsRGB(x, y), q = b.GetPixelAsRGB(x, y);
      for (int c = 0; c < 3; ++c) {
        const int e = std::abs(int((&p.b)[c]) - int((&q.b)[c]));
        d.max = std::max(d.max, e);
        se += double(e) * e;
        n += 1;
      }
    }
  if (se > 0) d.db = 10 * std::log10(255.0 * 255.0 * double(n) / se);
  return d;
}

// The file as our reader gives it.
bool Load(const std::string& file, TIEBitmap& out) {
  TVizidAdIO io;
  io.LoadFromFile(file);
  if (io.Aborting()) return false;
  out.Assign(io.IEBitmap());
  return true;
}

std::string Identify(const std::string& format, const std::string& file) {
  return TrimLineEnds(CaptureOutput("/usr/bin/identify -format " + ShellQuote(format) + " " + ShellQuote(file)));
}

}  // namespace

TEST(CMYKResave, UneditedImageDiffersOnlyByQuantisation) {
  if (!HaveTool("/usr/bin/convert") || !HaveTool("/usr/bin/identify")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  // A YCCK photo with every plane at full resolution, and a plain CMYK file
  // ImageMagick makes.
  std::vector<std::string> sources;
  const std::string images = TestImagesDir();
  if (!images.empty()) sources.push_back(images + "/pillow/pil_sample_cmyk.jpg");
  const std::string made = dir.File("made.jpg");
  ASSERT_EQ(RunTool("/usr/bin/convert -size 48x40 gradient:'rgb(230,40,30)-rgb(20,90,220)' -colorspace CMYK "
                    "-sampling-factor 1x1 -quality 95 " +
                    ShellQuote(made)),
            0);
  sources.push_back(made);
  for (const std::string& src : sources) {
    SCOPED_TRACE(src);
    const std::string ours = dir.File("ours.jpg"), magick = dir.File("magick.jpg"), edited = dir.File("edited.jpg");
    TVizidAdIO io;
    io.LoadFromFile(src);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap read;
    read.Assign(io.IEBitmap());
    io.Params().JPEG_Quality = 85;
    io.SaveToFile(ours);
    ASSERT_FALSE(io.Aborting());
    ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(src) + " -quality 85 " + ShellQuote(magick)), 0);

    // Still CMYK or YCCK, with the source's sampling.
    EXPECT_EQ(Identify("%[jpeg:colorspace]", ours), Identify("%[jpeg:colorspace]", src));
    EXPECT_EQ(Identify("%[jpeg:sampling-factor]", ours), Identify("%[jpeg:sampling-factor]", src));

    TIEBitmap again, theirs;
    ASSERT_TRUE(Load(ours, again));
    ASSERT_TRUE(Load(magick, theirs));
    const TDiff o = Compare(read, again), m = Compare(read, theirs);
    EXPECT_GE(o.db, m.db - 0.5) << "ours " << o.db << " dB, ImageMagick's " << m.db << " dB";
    EXPECT_LE(o.max, m.max + 8) << "ours " << o.max << " levels, ImageMagick's " << m.max;

    // An edited image is converted, and keeps the sampling.
    uint8_t* first = io.IEBitmap()->GetScanline(0);  // blue, green, red
    first[0] = 255;
    first[1] = first[2] = 0;
    io.SaveToFile(edited);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(Identify("%[jpeg:sampling-factor]", edited), Identify("%[jpeg:sampling-factor]", src));
    TIEBitmap changed;
    ASSERT_TRUE(Load(edited, changed));
    EXPECT_GT(Compare(read, changed).db, 20.0);
  }
}

}  // namespace test_cmyk_resave

namespace test_cmyk_resave {
namespace {

// A file's (or page's) CMYK samples as ImageMagick reads them.
std::string InkBytes(const std::string& file) {
  TempDir d;
  const std::string raw = d.File("ink.cmyk");
  if (RunTool("/usr/bin/convert " + ShellQuote(file) + " -depth 8 cmyk:" + ShellQuote(raw) + " 2>/dev/null") != 0)
    return "unreadable";
  return ReadFileBytes(raw);
}

std::string Photometric(const std::string& file) {
  return Identify("%[tiff:photometric] ", file);
}

}  // namespace

// A CMYK TIFF read into true colour (native pixel formats off, as the program
// reads) and saved again unedited keeps its inks exactly, however often it is
// saved: through the I/O component, through the palette's save of one item,
// and as a page of a multi-page file. An ImageMagick file and one of ours,
// with and without alpha. An edited image is separated anew.
TEST(CMYKResave, UneditedTiffKeepsItsInks) {
  LUMARIS_REQUIRE_TOOLS("/usr/bin/convert", "/usr/bin/identify");
  TempDir dir;
  const std::string magick = dir.File("magick.tif"), clear = dir.File("clear.tif"), ours = dir.File("ours.tif");
  ASSERT_EQ(RunTool("/usr/bin/convert -size 48x40 gradient:'rgb(230,40,30)-rgb(20,90,220)' -colorspace CMYK "
                    "-depth 8 -compress lzw " + ShellQuote(magick)),
            0);
  ASSERT_EQ(RunTool("/usr/bin/convert -size 48x40 gradient:'rgb(30,200,30)-rgb(220,90,20)' -colorspace CMYK "
                    "\\( -size 48x40 gradient:white-black \\) -alpha off -compose copy_opacity -composite -depth 8 -compress zip " +
                    ShellQuote(clear)),
            0);
  {
    // Ours: an RGB image separated by our writer.
    TVizidAdIO io;
    ASSERT_TRUE(io.IEBitmap()->Allocate(40, 30, ie24RGB));
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) io.IEBitmap()->SetPixelRGB(x, y, TRGB{uint8_t(x * 6), uint8_t(200 - y * 5), 90});
    io.Params().TIFF_Photometric = 5;
    io.Params().SamplesPerPixel = 4;
    io.SaveToFile(ours);
    ASSERT_FALSE(io.Aborting());
  }
  for (const std::string& src : {magick, clear, ours}) {
    SCOPED_TRACE(src);
    ASSERT_EQ(Photometric(src), "separated ");
    const std::string inks = InkBytes(src);
    ASSERT_GT(inks.size(), 1000u);
    // Twice through the I/O component.
    std::string from = src;
    for (int generation = 1; generation <= 2; ++generation) {
      const std::string out = dir.File("gen" + std::to_string(generation) + ".tif");
      TVizidAdIO io;
      io.LoadFromFile(from);
      ASSERT_FALSE(io.Aborting());
      ASSERT_EQ(io.IEBitmap()->PixelFormat(), ie24RGB);
      io.SaveToFile(out);
      ASSERT_FALSE(io.Aborting());
      EXPECT_EQ(Photometric(out), "separated ");
      EXPECT_TRUE(InkBytes(out) == inks) << "generation " << generation;
      if (src == clear) {
        EXPECT_EQ(CaptureOutput("/usr/bin/convert " + ShellQuote(out) + " -alpha extract -depth 8 gray:- | md5sum"),
                  CaptureOutput("/usr/bin/convert " + ShellQuote(src) + " -alpha extract -depth 8 gray:- | md5sum"));
      }
      from = out;
    }
    // The palette: one item saved, then a multi-page file of it between two others.
    {
      TVizidAdMView palette;
      TVizidAdMIO& mio = *palette.GetMIO();
      for (int k = 0; k < 3; ++k) mio.LoadFromFileAuto(k == 1 ? src : magick);
      ASSERT_EQ(palette.ImageCount(), 3);
      const std::string one = dir.File("item.tif"), pages = dir.File("pages.tif");
      ASSERT_TRUE(palette.SaveImageToFile(1, one));
      EXPECT_TRUE(InkBytes(one) == inks);
      mio.SaveToFileTIFF(pages, false);
      ASSERT_FALSE(mio.Aborting());
      EXPECT_TRUE(InkBytes(pages + "[1]") == inks);
      EXPECT_TRUE(InkBytes(pages + "[0]") == InkBytes(magick));
    }
    // An edited image is separated anew from its colours.
    TVizidAdIO io;
    io.LoadFromFile(src);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap read;
    read.Assign(io.IEBitmap());
    io.IEBitmap()->SetPixelRGB(0, 0, TRGB{255, 0, 0});
    const std::string edited = dir.File("edited.tif");
    io.SaveToFile(edited);
    ASSERT_FALSE(io.Aborting());
    EXPECT_FALSE(InkBytes(edited) == inks);
    TIEBitmap back;
    ASSERT_TRUE(Load(edited, back));
    EXPECT_GT(Compare(read, back).db, 20.0);
  }
}

}  // namespace test_cmyk_resave

namespace test_cmyk_resave {

// With orientation adjusting on, a CMYK JPEG whose EXIF turns it is read
// upright; saved unedited, its own samples are written upright too, with
// orientation 1, and stay CMYK: ImageMagick sees the picture it saw in the
// source once that was turned.
TEST(CMYKResave, TurnedJpegIsSavedUpright) {
  LUMARIS_REQUIRE_TOOLS("/usr/bin/convert", "/usr/bin/identify", "exiftool");
  TempDir dir;
  for (int orientation : {3, 6, 8}) {
    SCOPED_TRACE(orientation);
    const std::string src = dir.File("turned.jpg"), out = dir.File("upright.jpg");
    ASSERT_EQ(RunTool("/usr/bin/convert -size 48x40 gradient:'rgb(230,40,30)-rgb(20,90,220)' -fill white "
                      "-draw 'rectangle 0,0 11,9' -colorspace CMYK -quality 95 " + ShellQuote(src) +
                      " && exiftool -q -overwrite_original -n -Orientation=" + std::to_string(orientation) + " " +
                      ShellQuote(src)),
              0);
    TVizidAdIO io;
    io.Params().JPEG_EnableAdjustOrientation = true;
    io.LoadFromFile(src);
    ASSERT_FALSE(io.Aborting());
    io.Params().JPEG_Quality = 95;
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(Identify("%[jpeg:colorspace]", out), Identify("%[jpeg:colorspace]", src));
    const std::string o = TrimLineEnds(CaptureOutput("exiftool -s3 -n -Orientation " + ShellQuote(out)));
    EXPECT_TRUE(o.empty() || o == "1") << o;
    const std::string a = dir.File("a.rgb"), b = dir.File("b.rgb");
    ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(src) + " -auto-orient -colorspace sRGB -depth 8 rgb:" +
                      ShellQuote(a)),
              0);
    ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(out) + " -auto-orient -colorspace sRGB -depth 8 rgb:" +
                      ShellQuote(b)),
              0);
    EXPECT_EQ(Identify("%wx%h", out), orientation >= 5 ? "40x48" : "48x40");
    const std::string x = ReadFileBytes(a), y = ReadFileBytes(b);
    ASSERT_EQ(x.size(), y.size());
    int far = 0;
    for (size_t i = 0; i < x.size(); ++i) far += std::abs(int(uint8_t(x[i])) - int(uint8_t(y[i]))) > 40;
    EXPECT_EQ(far, 0) << "samples far from the source's, turned";
  }
}

}  // namespace test_cmyk_resave
