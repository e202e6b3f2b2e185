// A two-colour image keeps its colours when it is saved at one bit: a
// two-entry palette where the format has one readers honour, else 8-bit
// indexes. Read back by Pillow, every save equals Pillow's read of the source.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/ieparams.h"
#include "io/vizidadio.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// The RGB bytes of a file as Pillow decodes it (after convert('RGB')).
std::string PillowRGB(const std::string& path, TempDir& dir) {
  const std::string out = dir.File("pillow.rgb");
  std::remove(out.c_str());
  if (RunTool("/usr/bin/python3 -c \"import sys\nfrom PIL import Image\n"
              "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGB').tobytes())\" " +
              ShellQuote(path) + " " + ShellQuote(out) + " 2>/dev/null") != 0)
    return {};
  return ReadFileBytes(out);
}

}  // namespace

TEST(TwoColourSaves, GifToEveryOneBitFormatKeepsItsColours) {
  if (!HaveTool("convert") || !HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "ImageMagick or Pillow missing";
  TempDir dir;
  const std::string png = dir.File("in.png"), gif = dir.File("g.gif");
  ASSERT_EQ(RunTool("convert -size 24x16 gradient:'rgb(220,40,30)-rgb(20,60,200)' " + ShellQuote(png)), 0);
  ASSERT_EQ(RunTool("convert " + ShellQuote(png) + " -colors 2 " + ShellQuote(gif)), 0);
  const std::string want = PillowRGB(gif, dir);
  ASSERT_EQ(want.size(), 24u * 16 * 3);
  // The fixture is what the case is about: two colours, neither black nor white.
  {
    bool other = false;
    for (size_t i = 0; i < want.size(); i += 3) {
      const auto r = uint8_t(want[i]), g = uint8_t(want[i + 1]), b = uint8_t(want[i + 2]);
      other = other || !((r == 0 && g == 0 && b == 0) || (r == 255 && g == 255 && b == 255));
    }
    ASSERT_TRUE(other);
  }

  for (const char* ext : {"png", "gif", "tif", "bmp", "pcx"}) {
    SCOPED_TRACE(ext);
    TVizidAdIO io;
    io.LoadFromFile(gif);
    ASSERT_FALSE(io.Aborting());
    ASSERT_EQ(io.Params().BitsPerSample, 1);
    const std::string out = dir.File(std::string("out.") + ext);
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(PillowRGB(out, dir), want);
    if (std::string(ext) == "png") {
      // Colour type 3 at depth 1: one bit per pixel with a two-entry palette.
      const std::string bytes = ReadFileBytes(out);
      ASSERT_GT(bytes.size(), 26u);
      EXPECT_EQ(int(uint8_t(bytes[24])), 1);
      EXPECT_EQ(int(uint8_t(bytes[25])), 3);
    }
  }
}
