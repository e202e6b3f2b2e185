// Saving writes each image with its own colours, whatever came before it:
// the real main window driven as a user drives it (files typed into the open
// dialog, the paste, capture and "Add Prepared" buttons clicked, the save
// dialog typed into), sequences of a gray JPEG, a CMYK JPEG, an animated GIF
// or a 1-bit palette TIFF followed by a colour image that is opened, pasted,
// captured or prepared, each saved as JPEG, PNG, BMP, TIFF and GIF, and
// Pillow reading the files back against the image's own pixels.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QToolButton>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/ScrUnit.h"
#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iemio.h"
#include "platform/devices/screengrab.h"
#include "platform/graphics/bitmap.h"
#include "tests/common/toolkit_opens.h"
#include "tests/common/fewrows.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace own_layout_test {
namespace {

bool HavePillow() { return HaveTool("/usr/bin/python3") && RunTool("/usr/bin/python3 -c 'import PIL'") == 0; }

// "Save Image(s) As..." of the selected item, the name typed into the dialog.
void SaveSelected(MainFormFixture& f, const std::string& path) {
  WhenDialogShows<QFileDialog>([path](QFileDialog& d) { TypeFileName(d, path, true); });
  f.Click("bt_SaveAs");
}

// The capture's stand-in screen: smooth colour gradients, more colours than
// a palette of 256 entries holds.
void PatternScreen() {
  IESetScreenGrabber([](int32_t x, int32_t y, int32_t w, int32_t h, TBitmap& b) {
    TBitmap out(w, h, pf24bit);
    for (int32_t r = 0; r < h; ++r)
      for (int32_t c = 0; c < w; ++c) {
        uint8_t* p = static_cast<uint8_t*>(out.ScanLine(r)) + c * 3;
        p[0] = uint8_t(std::min(c * 2, 255));        // blue
        p[1] = uint8_t(std::min(r * 3, 255));        // green
        p[2] = uint8_t(std::max(255 - c - r, 0));    // red
      }
    b.Assign(out);
    return true;
  });
}

// What Pillow reads of each file against the reference PPM: per file its
// extension, mode, PSNR (dB, 99 when equal) and count of differing pixels.
struct TReadBack {
  std::string mode;
  double psnr = 0;
  long differing = -1;
};
std::map<std::string, TReadBack> ReadBack(const std::string& reference, const std::vector<std::string>& files) {
  std::string cmd = "/usr/bin/python3 -c " + ShellQuote(
                                                 "import sys, math\n"
                                                 "from PIL import Image, ImageChops, ImageStat\n"
                                                 "ref = Image.open(sys.argv[1]).convert('RGB')\n"
                                                 "for f in sys.argv[2:]:\n"
                                                 "  im = Image.open(f)\n"
                                                 "  rgb = im.convert('RGB')\n"
                                                 "  d = ImageChops.difference(ref, rgb)\n"
                                                 "  mse = sum(r * r for r in ImageStat.Stat(d).rms) / 3\n"
                                                 "  n = sum(1 for p in d.getdata() if p != (0, 0, 0))\n"
                                                 "  psnr = 99 if mse == 0 else 10 * math.log10(255 * 255 / mse)\n"
                                                 "  print(f.rsplit('.', 1)[1], im.mode, '%.2f' % psnr, n)\n") +
                    " " + ShellQuote(reference);
  for (const std::string& f : files) cmd += " " + ShellQuote(f);
  std::map<std::string, TReadBack> out;
  std::istringstream lines(CaptureOutput(cmd + " 2>&1"));
  std::string ext;
  TReadBack r;
  while (lines >> ext >> r.mode >> r.psnr >> r.differing) out[ext] = r;
  return out;
}

}  // namespace

TEST(OwnLayout, ColourImageAfterAnyKindSavesInItsOwnColours) {
  if (!HavePillow()) LUMARIS_MISSING() << "Pillow missing";
  LUMARIS_TESTIMAGE(root, "pillow");
  const std::string hopper = root + "/hopper.png";
  if (!std::filesystem::exists(hopper)) LUMARIS_MISSING() << "test images missing";
  const QImage hopperImage = TestImageFromFile(hopper);
  ASSERT_FALSE(hopperImage.isNull());
  PatternScreen();
  struct TScreenScope {
    ~TScreenScope() { IESetScreenGrabber(nullptr); }
  } screenScope;

  const char* const firsts[] = {"hopper_gray.jpg", "pil_sample_cmyk.jpg", "dispose_prev.gif", "multipage.tiff"};
  struct TSecond {
    const char* name;
    std::function<void(MainFormFixture&)> add;
  };
  const TSecond seconds[] = {
      {"open a PNG", [&](MainFormFixture& f) { EXPECT_TRUE(f.OpenImage(hopper)); }},
      {"paste",
       [&](MainFormFixture& f) {
         QGuiApplication::clipboard()->setImage(hopperImage);
         f.Click("bt_PasteToInputPalette");
       }},
      {"capture",
       [&](MainFormFixture& f) {
         WhenDialogShows<TScrForm>([](TScrForm& d) {
           d.resize(107, 79);
           QApplication::processEvents();
           d.WMHotKey(1);
           QApplication::processEvents();
           if (d.isVisible()) MainFormFixture::Click(d.LMDSpeedButton1);
         });
         f.Click("bt_ScreenCapture");
       }},
      {"Add Prepared",
       [&](MainFormFixture& f) {
         std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(64, 48);
         f.PutOnEasel(*photo);
         f.Click("bt_AddToOutput");
       }},
  };
  const char* const formats[] = {"jpg", "png", "bmp", "tif", "gif"};

  size_t row = 0;
  for (const char* first : firsts) {
    for (const TSecond& second : seconds) {
      if (!RowRuns(row++, std::size(firsts) * std::size(seconds))) continue;
      SCOPED_TRACE(std::string(first) + ", then " + second.name);
      MainFormFixture f;
      TempDir dir;
      TVizidAdMView& palette = *f.Form().VizidAdMView1;
      ASSERT_TRUE(f.OpenImage(root + "/" + first));
      const int32_t before = palette.ImageCount();
      second.add(f);
      ASSERT_EQ(palette.ImageCount(), before + 1);
      ASSERT_EQ(palette.SelectedImage(), before);
      // The item's own pixels, written without our writers.
      TIEBitmap item;
      palette.CopyToIEBitmap(before, &item);
      const std::string reference = dir.File("reference.ppm");
      ASSERT_TRUE(WritePPM(item, reference));
      std::vector<std::string> files;
      for (const char* ext : formats) {
        files.push_back(dir.File(std::string("saved.") + ext));
        SaveSelected(f, files.back());
        ASSERT_TRUE(std::filesystem::exists(files.back())) << ext;
      }
      EXPECT_TRUE(f.Errors.empty());
      const auto back = ReadBack(reference, files);
      ASSERT_EQ(back.size(), 5u);
      // Lossless formats: exactly the image; JPEG in colour, within 30 dB;
      // GIF in its 256 colours, still the photo.
      for (const char* ext : {"png", "bmp", "tif"}) {
        EXPECT_EQ(back.at(ext).differing, 0) << ext << " " << back.at(ext).mode << " " << back.at(ext).psnr;
        EXPECT_EQ(back.at(ext).mode, "RGB") << ext;
      }
      EXPECT_EQ(back.at("jpg").mode, "RGB");
      EXPECT_GE(back.at("jpg").psnr, 30.0);
      EXPECT_EQ(back.at("gif").mode, "P");
      EXPECT_GE(back.at("gif").psnr, 25.0);
    }
  }
}

// The settings of one save (an OS/2 bitmap) do not stick to the item: the
// next save by the name's extension writes the item's own version.
TEST(OwnLayout, SaveSettingsServeOneSave) {
  if (!HaveTool("identify")) LUMARIS_MISSING() << "ImageMagick missing";
  MainFormFixture f;
  TempDir dir;
  std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(40, 30);
  f.PutOnEasel(*photo);
  f.Click("bt_AddToOutput");
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 1);
  TIOParamsVals before;
  before.Assign(*palette.GetMIO()->Params(0));
  // The OS/2 entry of the dialog's list, then a plain ".bmp" name.
  const std::string os2 = dir.File("os2.bmp"), plain = dir.File("plain.bmp");
  WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
    ChooseFileType(d, 6);
    TypeFileName(d, os2, true);
  });
  f.Click("bt_SaveAs");
  // The dialog's first entry chosen, the name says BMP: the item's own version.
  WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
    ChooseFileType(d, 0);
    TypeFileName(d, plain, true);
  });
  f.Click("bt_SaveAs");
  const std::string a = ReadFileBytes(os2), b = ReadFileBytes(plain);
  ASSERT_GE(a.size(), 15u);
  ASSERT_GE(b.size(), 15u);
  EXPECT_EQ(static_cast<uint8_t>(a[14]), 12);  // OS/2 header
  EXPECT_EQ(static_cast<uint8_t>(b[14]), 40);  // Windows header again
  const TIOParamsVals* after = palette.GetMIO()->Params(0);
  EXPECT_EQ(after->BMP_Version, before.BMP_Version);
  EXPECT_EQ(after->JPEG_Quality, before.JPEG_Quality);
  EXPECT_EQ(after->BitsPerSample, before.BitsPerSample);
  EXPECT_EQ(after->SamplesPerPixel, before.SamplesPerPixel);
  EXPECT_TRUE(f.Errors.empty());
}

}  // namespace own_layout_test
