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
#include "io/vizidadio.h"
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
  if (!HaveTool("/usr/bin/convert") || !HaveTool("/usr/bin/identify")) GTEST_SKIP() << "ImageMagick missing";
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
