// The preset images: the list the family start-up builds, the four PNG files
// as pngcheck and Pillow read them, their looks at a few pixels, our PNG
// reader against Pillow's decode, and the list across shut-down and restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/iefiletypes.h"
#include "core/zodizevi.h"
#include "dialogs/iepresetim.h"
#include "dialogs/iewords.h"
#include "startup/iestartup.h"
#include "tests/common/child_check.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// One row of what the checks demand of one preset. header, mode and trns are matched against the
// output of outside tools, while picture is compared with the rectangle the program itself stores.
struct TExpected {
  int width, height;
  const char* header;  // pngcheck's description of IHDR
  const char* mode;    // Pillow's mode
  bool trns;
  TRect picture;
};
// The row order must match the order of the preset list, because the tests use one index for both:
// card, film, notebook, frame. A preset inserted or moved in the list needs the same change here.
const TExpected kExpected[4] = {
    {162, 159, "162 x 159 image, 32-bit RGB+alpha", "RGBA", false, {18, 29, 140, 119}},
    {112, 100, "112 x 100 image, 24-bit RGB", "RGB", false, {13, 1, 95, 98}},
    {163, 108, "163 x 108 image, 8-bit palette", "P", true, {30, 14, 147, 92}},
    {150, 150, "150 x 150 image, 8-bit palette", "P", false, {17, 17, 131, 131}},
};

// Copies by explicit length, since PNG data contains zero bytes that would cut a C string short.
// The copy also outlives the preset it came from, which the restart test relies on.
std::string Blob(const TIEPresetImage& p) {
  return std::string(reinterpret_cast<const char*>(p.Data), static_cast<size_t>(p.DataSize));
}

// Pillow's answer to a script about the file in sys.argv[1].
std::string Pillow(const std::string& file, const std::string& script) {
  // Standard error is merged in, so a Python traceback shows up in the failed comparison instead
  // of an unexplained empty answer.
  return TrimLineEnds(CaptureOutput("/usr/bin/python3 -c " + ShellQuote("import sys\nfrom PIL import Image\n" +
                                                                      script) +
                                    " " + ShellQuote(file) + " 2>&1"));
}

// Asks the same interpreter path that Pillow() runs, so a Pillow installed for another Python does
// not count.
bool HavePillow() { return RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0; }

}  // namespace

TEST(PresetImages, ListAfterStartup) {
  const auto* list = IEPresetImages();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const TIEPresetImage& p = *(*list)[i];
    EXPECT_EQ(p.FileType, ioPNG);
    EXPECT_EQ(p.PictureRect, kExpected[i].picture);
    ASSERT_NE(p.Data, nullptr);
    ASSERT_GT(p.DataSize, 8);
    EXPECT_EQ(Blob(p).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The rectangle is not empty and lies inside the image.
    const TRect& r = p.PictureRect;
    // Right and Bottom are exclusive, so they may equal the image size: the first picture spans
    // columns 18 to 139 of 162.
    EXPECT_TRUE(r.Left >= 0 && r.Top >= 0 && r.Left < r.Right && r.Top < r.Bottom);
    EXPECT_TRUE(r.Right <= kExpected[i].width && r.Bottom <= kExpected[i].height);
  }
}

TEST(PresetImages, FilesAsOracleToolsReadThem) {
  if (!HaveTool("pngcheck") || !HavePillow()) LUMARIS_MISSING() << "pngcheck or Pillow missing";
  // Declared outside the loop because the pixel checks after it reopen the files the loop wrote.
  TempDir dir;
  const auto& list = *IEPresetImages();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const TExpected& e = kExpected[i];
    const std::string file = dir.File("preset" + std::to_string(i) + ".png");
    WriteFileBytes(file, Blob(*list[i]));
    std::string out;
    EXPECT_EQ(RunTool("pngcheck -v " + ShellQuote(file), &out), 0) << out;
    EXPECT_NE(out.find(e.header), std::string::npos) << out;
    EXPECT_NE(out.find("chunk bKGD"), std::string::npos) << out;
    EXPECT_NE(out.find("chunk pHYs"), std::string::npos) << out;
    // Comparing two booleans checks both directions: the chunk must be there for the notebook and
    // absent from the other three.
    EXPECT_EQ(out.find("chunk tRNS") != std::string::npos, e.trns) << out;
    for (const char* chunk : {"tIME", "tEXt", "zTXt", "iTXt"}) EXPECT_EQ(out.find(chunk), std::string::npos);
    EXPECT_EQ(Pillow(file, "im=Image.open(sys.argv[1]); print(im.size[0], im.size[1], im.mode)"),
              std::to_string(e.width) + " " + std::to_string(e.height) + " " + e.mode);
  }
  // The looks, at a few pixels.
  const std::string card = dir.File("preset0.png"), film = dir.File("preset1.png"),
                    notebook = dir.File("preset2.png"), frame = dir.File("preset3.png");
  // The four points are the corners of the 162 x 159 image, whose alpha must be 0. (79,74) is the
  // centre of the picture rectangle, (18+140)/2 and (29+119)/2, and must be opaque and light.
  EXPECT_EQ(Pillow(card, "im=Image.open(sys.argv[1])\n"
                         "print([im.getpixel(p)[3] for p in ((0,0),(161,0),(0,158),(161,158))])\n"
                         "r,g,b,a=im.getpixel((79,74)); print(a, min(r,g,b)>=200)"),
            "[0, 0, 0, 0]\n255 True");
  // Blue strip; white perforations in the left and right margins.
  EXPECT_EQ(Pillow(film, "im=Image.open(sys.argv[1])\n"
                         "r,g,b=im.getpixel((11,50)); print(b>100 and b>r+60 and b>g+60)\n"
                         "col=lambda x: any(min(im.getpixel((x,y)))>=240 for y in range(100))\n"
                         "print(col(6), col(105), any(min(im.getpixel((x,50)))>=240 for x in range(13,96)))"),
            "True\nTrue True False");
  // In palette mode getpixel returns an index, and Pillow gives the transparency as an index too
  // when a single entry is fully transparent and the rest are opaque. The two can therefore be
  // compared directly.
  EXPECT_EQ(Pillow(notebook, "im=Image.open(sys.argv[1]); t=im.info['transparency']\n"
                             "alpha=im.convert('RGBA').getpixel((0,0))[3]\n"
                             "print(im.getpixel((0,0))==t, im.getpixel((162,107))==t, alpha)"),
            "True True 0");
  // Exactly one palette entry carries alpha 0: the tRNS chunk has one entry.
  {
    std::string out;
    RunTool("pngcheck -v " + ShellQuote(notebook), &out);
    // The singular word matters: output such as "11 transparency entries" does not contain this
    // text.
    EXPECT_NE(out.find("1 transparency entry"), std::string::npos) << out;
  }
  // (74,74) is the centre of the picture rectangle, (17+131)/2 both ways. The other two points lie
  // left of 17 and below 131, on the frame itself.
  EXPECT_EQ(Pillow(frame, "im=Image.open(sys.argv[1]).convert('RGB')\n"
                          "print(im.getpixel((74,74)), im.getpixel((5,74))!=(0,0,0), im.getpixel((74,144))!=(0,0,0))"),
            "(0, 0, 0) True True");
}

TEST(PresetImages, OurReaderDecodesAsPillow) {
  const std::string imgtool = std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool";
  if (!HaveTool(imgtool) || !HaveTool("compare")) LUMARIS_MISSING() << "imgtool or ImageMagick missing";
  TempDir dir;
  const auto& list = *IEPresetImages();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string png = dir.File("p" + std::to_string(i) + ".png");
    const std::string pam = dir.File("p" + std::to_string(i) + ".pam");
    WriteFileBytes(png, Blob(*list[i]));
    std::string out;
    // Stops the test on failure, since compare would otherwise have no PAM file to read.
    ASSERT_EQ(RunTool(ShellQuote(imgtool) + " dump " + ShellQuote(png) + " " + ShellQuote(pam) + " 2>&1", &out), 0)
        << out;
    // Both as RGBA: colours and alpha alike.
    const std::string ae = CaptureOutput("compare -metric AE " + ShellQuote("PNG32:" + png) + " " +
                                         ShellQuote(pam) + " null: 2>&1");
    // The AE metric counts differing pixels, so one wrong pixel fails. compare prints it on
    // standard error, hence the redirection above.
    EXPECT_EQ(TrimLineEnds(ae), "0") << ae;
  }
}

namespace {

// Flattens the list into strings that own their bytes, so a snapshot can still be compared after
// the list is freed. A null list gives an empty snapshot.
std::vector<std::string> Snapshot() {
  std::vector<std::string> s;
  if (const auto* list = IEPresetImages())
    for (const auto& p : *list)
      s.push_back(Blob(*p) + std::to_string(p->FileType) + std::to_string(p->PictureRect.Left) + "," +
                  std::to_string(p->PictureRect.Bottom));
  return s;
}

// Runs in the death test's child process, because it shuts down state the other tests in this
// program use.
void RestartKeepsTheList() {
  const std::vector<std::string> first = Snapshot();
  CHILD_CHECK(first.size() == 4);
  while (IEStartupCount() > 0) IEFinalize();
  CHILD_CHECK(IEPresetImages() == nullptr);
  IEPresetImFree();  // a second free does nothing
  CHILD_CHECK(IEPresetImages() == nullptr);
  // Registration comes before the start-up that uses it. The last round below starts again without
  // registering and still expects the same list.
  IERegisterMessageTable();
  IEInitialize();
  CHILD_CHECK(Snapshot() == first);
  // The message table, the other step of the same registration, still fills.
  CHILD_CHECK(IEGetMessage(37, msGerman) != IEGetMessage(37, msEnglish));
  IEFinalize();
  CHILD_CHECK(IEPresetImages() == nullptr);
  IEInitialize();
  CHILD_CHECK(Snapshot() == first);
  IEFinalize();
  // Ends the child at once with the code the parent expects, without running exit handlers or
  // static destructors.
  _exit(0);
}
}  // namespace

TEST(PresetImagesDeathTest, RestartKeepsTheList) {
  // This style runs the test binary afresh for the child instead of continuing from a plain fork,
  // so the child does not inherit half-copied thread state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RestartKeepsTheList(), ::testing::ExitedWithCode(0), "");
}
