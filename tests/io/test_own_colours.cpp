// Saving keeps an image's own colours: a one-colour 1-bit palette image (and
// its transparency) through every writer that takes 1-bit images, a GIF whose
// colours fill its table beside a transparent entry saved again as GIF, and
// imgtool's convert of a one-colour TIFF page. Pillow reads what we wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "io/vizidadio.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_own_colours {
namespace {

bool HavePillow() { return HaveTool("/usr/bin/python3") && RunTool("/usr/bin/python3 -c 'import PIL'") == 0; }

// Runs a Python program with Pillow on the arguments; its output, trimmed.
std::string Pillow(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 -c " + ShellQuote("import sys\nfrom PIL import Image\n" + program);
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  return TrimLineEnds(CaptureOutput(cmd + " 2>&1"));
}

// The RGBA colours of a file as Pillow sees them, most frequent first, as
// "r,g,b,a" joined by spaces.
std::string PillowColours(const std::string& file) {
  return Pillow(
      "c = sorted(Image.open(sys.argv[1]).convert('RGBA').getcolors(1 << 16), reverse=True)\n"
      "print(' '.join(','.join(map(str, rgba)) for n, rgba in c))",
      {file});
}

// Loads src with the I/O component and saves it as out (the loaded record's
// layout: 1 bit, one sample); false when either failed.
bool Convert(const std::string& src, const std::string& out) {
  TVizidAdIO io;
  io.LoadFromFile(src);
  if (io.Aborting()) return false;
  io.SaveToFile(out);
  return !io.Aborting();
}

}  // namespace

// A 1-bit palette image of one colour comes out of every writer in that colour
// (not white, not black); one that is transparent stays transparent where the
// format holds alpha and is white (paper) where it does not.
TEST(OwnColours, OneColourBilevelImageThroughEveryWriter) {
  if (!HavePillow()) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir;
  const std::string red = dir.File("red.png"), clear = dir.File("clear.png");
  ASSERT_EQ(Pillow("im = Image.new('P', (9, 5), 0)\nim.putpalette([255, 0, 0])\n"
                   "im.save(sys.argv[1])\nim.save(sys.argv[2], transparency=0)",
                   {red, clear}),
            "");
  struct Source {
    std::string file, opaque;
  };
  std::vector<Source> sources = {{red, "255,0,0,255"}, {clear, "255,0,0,255"}};
  const std::string multipage = TestImagesDir().empty() ? "" : TestImagesDir() + "/pillow/multipage.tiff";
  if (!multipage.empty() && std::filesystem::exists(multipage)) sources.push_back({multipage, "0,128,0,255"});
  for (const Source& s : sources) {
    for (const char* ext : {"png", "gif", "tif", "bmp", "pcx", "tga"}) {
      SCOPED_TRACE(s.file + " as " + ext);
      const std::string out = dir.File(std::string("out.") + ext);
      std::filesystem::remove(out);
      ASSERT_TRUE(Convert(s.file, out));
      const std::string colours = PillowColours(out);
      const bool alphaFormat = std::string(ext) == "png" || std::string(ext) == "gif" || std::string(ext) == "tif" ||
                               std::string(ext) == "tga";
      if (s.file == clear && alphaFormat)
        EXPECT_EQ(colours.substr(colours.rfind(',')), ",0");  // one colour, fully transparent
      else if (s.file == clear)
        EXPECT_EQ(colours, "255,255,255,255");  // shown over white
      else
        EXPECT_EQ(colours, s.opaque);
    }
  }
}

// A GIF of 31 colours and a transparent entry (32 in all) saved again as GIF
// keeps every colour: the transparent slot is not taken from the colours.
TEST(OwnColours, GifThatFillsItsTableKeepsEveryColour) {
  if (!HavePillow() || !HaveTool("convert")) LUMARIS_MISSING() << "Pillow or ImageMagick missing";
  TempDir dir;
  const std::string made = dir.File("made.gif"), magick = dir.File("magick.gif"), out = dir.File("out.gif");
  ASSERT_EQ(Pillow("pal = []\n"
                   "for i in range(31): pal += [i * 8, 255 - i * 8, (i * 37) % 256]\n"
                   "im = Image.new('P', (32, 8), 31)\nim.putpalette(pal + [1, 2, 3])\n"
                   "for x in range(31):\n"
                   "  for y in range(1, 7): im.putpixel((x, y), x)\n"
                   "im.save(sys.argv[1], transparency=31)",
                   {made}),
            "");
  // ImageMagick's own GIF of it: 32 entries, one transparent.
  ASSERT_EQ(RunTool("convert " + ShellQuote(made) + " " + ShellQuote(magick)), 0);
  ASSERT_TRUE(Convert(magick, out));
  const std::string compare =
      "a = Image.open(sys.argv[1]).convert('RGBA')\nb = Image.open(sys.argv[2]).convert('RGBA')\n"
      "diff = sum(1 for p, q in zip(a.getdata(), b.getdata()) if p[3] != q[3] or (p[3] and p != q))\n"
      "print(len(a.getcolors(999)), len(b.getcolors(999)), diff)";
  EXPECT_EQ(Pillow(compare, {magick, out}), "32 32 0");
}

// imgtool's convert of the multi-page TIFF keeps its first page, one green of a
// 1-bit palette, green.
TEST(OwnColours, ImgtoolConvertKeepsTheGreenPage) {
  if (!HavePillow()) LUMARIS_MISSING() << "Pillow missing";
  LUMARIS_TESTIMAGE(multipage, "pillow/multipage.tiff");
  const std::string tool = std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool";
  if (!std::filesystem::exists(tool)) LUMARIS_MISSING() << "imgtool not built";
  TempDir dir;
  const std::string out = dir.File("out.tif");
  ASSERT_EQ(RunTool(ShellQuote(tool) + " convert " + ShellQuote(multipage) + " " + ShellQuote(out) + " >/dev/null"), 0);
  EXPECT_EQ(PillowColours(out), "0,128,0,255");
}

}  // namespace test_own_colours
