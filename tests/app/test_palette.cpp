// The Images Palette commands, through the real buttons and the open
// dialog: opening one image, a multi-page TIFF and files that cannot be
// read; paste, copy and the pixel limit; remove; palette and Easel; the
// shortcuts; a file opened, prepared, saved and read back by ImageMagick.
// (Commands and a close during an open: commands_test.cpp.)
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QMessageBox>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MainUnit.h"
#include "app/PDFUnit.h"
#include "app/PrintUnit.h"
#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "dialogs/ieopensavedlg.h"
#include "io/iefileformats.h"
#include "io/iemio.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace test_palette {

namespace {

// The pixels of an image as RGB rows (any pixel format), or empty.
std::vector<uint8_t> RGBOf(TIEBitmap& image) {
  TIEBitmap copy;
  copy.Assign(&image);
  if (copy.PixelFormat() != ie24RGB && !copy.ConvertPixelFormat(ie24RGB)) return {};
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < copy.Height(); ++y) {
    const TRGB* row = copy.GetRGBRow(y);
    for (int32_t x = 0; x < copy.Width(); ++x) out.insert(out.end(), {row[x].r, row[x].g, row[x].b});
  }
  return out;
}

std::vector<uint8_t> RGBOf(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  std::vector<uint8_t> out;
  for (int y = 0; y < rgb.height(); ++y)
    out.insert(out.end(), rgb.constScanLine(y), rgb.constScanLine(y) + rgb.width() * 3);
  return out;
}

// ImageMagick's pixels of a file (a frame with "name[n]").
std::vector<uint8_t> MagickRGB(const TempDir& dir, const std::string& source) {
  const std::string ppm = dir.File("oracle.ppm");
  if (RunTool("convert " + ShellQuote(source) + " -depth 8 ppm:" + ShellQuote(ppm)) != 0) return {};
  std::unique_ptr<TIEBitmap> b = ReadPPM(ppm);
  return b ? RGBOf(*b) : std::vector<uint8_t>{};
}

std::vector<uint8_t> EaselRGB(TMainForm& form) { return RGBOf(*form.BasicImage->IEBitmap()); }

std::vector<uint8_t> ItemRGB(TMainForm& form, int32_t index) {
  TVizidAdMView& palette = *form.VizidAdMView1;
  TIEBitmap* b = palette.GetIEBitmap(index);
  std::vector<uint8_t> out = b ? RGBOf(*b) : std::vector<uint8_t>{};
  palette.ReleaseBitmap(index);
  return out;
}

std::string Top(TMainForm& form, int32_t i) { return form.VizidAdMView1->GetImageTopText(i)->Caption(); }
std::string Info(TMainForm& form, int32_t i) { return form.VizidAdMView1->GetImageInfoText(i)->Caption(); }

// A click that returns as the click's handler does (the work it started on
// a worker may go on).
void ClickNoWait(TMainForm& form, const char* name) {
  auto* b = form.findChild<QAbstractButton*>(QString::fromLatin1(name));
  ASSERT_NE(b, nullptr) << name;
  QTest::mouseClick(b, Qt::LeftButton);
}
// A click, then the window runs until that work has ended.
void Click(TMainForm& form, const char* name) {
  ClickNoWait(form, name);
  MainFormFixture::WaitForPalette();
}

QImage TestImage(QImage::Format format) {
  QImage image(30, 20, QImage::Format_RGB32);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) image.setPixel(x, y, qRgb(x * 8, y * 12, (x * y) % 256));
  if (format == QImage::Format_Indexed8) return image.convertToFormat(format, Qt::ThresholdDither);
  return image.convertToFormat(format);
}

}  // namespace

TEST(PaletteCommands, OpenOneImageEndToEnd) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  MainFormFixture f;
  TempDir dir;
  const std::string png = dir.File("a.png");
  ASSERT_EQ(RunTool("convert -size 64x48 gradient: PNG24:" + ShellQuote(png)), 0);
  ASSERT_EQ(RunTool("convert -size 8x8 xc:red " + ShellQuote(dir.File("IMG_0001.JPG"))), 0);
  // The dialog lists the upper-case JPEG name under its first entry.
  std::vector<std::string> listed;
  int entry = 0;
  WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
    d.setDirectory(QString::fromStdString(dir.Path()));
    listed = ListedNames(d);
    entry = f.Form().OpenVizidAdDialog1->FilterIndex();
    TypeFileName(d, png, true);
  });
  ClickNoWait(f.Form(), "bt_OpenImage2");
  // The file is read on a worker: the window says so until it is in.
  ASSERT_TRUE(f.Form().Opening());
  EXPECT_EQ(f.Form().Panel14->text().toStdString(), "Loading Images...");
  EXPECT_TRUE(f.Form().ProgressBar2->isVisible());
  f.WaitForPalette();
  EXPECT_EQ(entry, 1);
  EXPECT_EQ(listed, std::vector<std::string>({"IMG_0001.JPG", "a.png"}));

  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 1);
  EXPECT_EQ(Top(f.Form(), 0), "a.png");
  EXPECT_EQ(palette.GetImageTopText(0)->Background, clWhite);
  EXPECT_EQ(palette.GetImageTopText(0)->BackgroundStyle, bsClear);
  EXPECT_EQ(palette.GetImageInfoText(0)->BackgroundStyle, bsClear);
  EXPECT_EQ(Info(f.Form(), 0), "64 x 48");
  EXPECT_EQ(palette.SelectedImage(), 0);
  EXPECT_TRUE(palette.ShowText());
  const std::vector<uint8_t> magick = MagickRGB(dir, png);
  ASSERT_FALSE(magick.empty());
  EXPECT_EQ(EaselRGB(f.Form()), magick);
  EXPECT_EQ(ItemRGB(f.Form(), 0), magick);
  EXPECT_TRUE(f.Form().Panel14->text().isEmpty());
  EXPECT_FALSE(f.Form().ProgressBar2->isVisible());
  EXPECT_EQ(f.Form().ProgressBar2->value(), 0);
  EXPECT_TRUE(f.Errors.empty());
}

TEST(PaletteCommands, OpenMultiPageTiffThenJpeg) {
  if (!HaveTool("convert") || !HaveTool("tiffcp") || !HaveTool("identify")) LUMARIS_MISSING() << "oracle tools missing";
  MainFormFixture f;
  TempDir dir;
  const std::string multi = dir.File("multi.tif"), jpeg = dir.File("photo.jpg");
  ASSERT_EQ(RunTool("cd " + ShellQuote(dir.Path()) +
                    " && convert -size 40x30 gradient:red-blue p1.tif && convert -size 50x20 plasma:fractal -seed 3"
                    " p2.tif && convert -size 30x60 pattern:checkerboard p3.tif && tiffcp p1.tif p2.tif p3.tif"
                    " multi.tif && convert -size 20x10 xc:navy photo.jpg"),
            0);
  ASSERT_TRUE(f.OpenImage(multi));
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 3);
  const std::string sizes = CaptureOutput("identify -format '%w x %h\\n' " + ShellQuote(multi));
  std::vector<std::string> want;
  for (size_t start = 0; start < sizes.size();) {
    const size_t end = sizes.find('\n', start);
    want.push_back(sizes.substr(start, end - start));
    start = end == std::string::npos ? sizes.size() : end + 1;
  }
  ASSERT_EQ(want.size(), 3u);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Top(f.Form(), i), "multi.tif - frame " + std::to_string(i + 1));
    EXPECT_EQ(palette.GetImageTopText(i)->Background, TColor(0xE3F0E3));
    EXPECT_EQ(Info(f.Form(), i), want[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(palette.SelectedImage(), 2);
  // The frames' captions are painted on their green, the others not.
  auto greenPixels = [&palette] {
    const QImage shot = palette.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) n += shot.pixel(x, y) == qRgb(0xE3, 0xF0, 0xE3);
    return n;
  };
  const int green = greenPixels();
  EXPECT_GT(green, 3 * 100);
  const std::vector<uint8_t> third = MagickRGB(dir, multi + "[2]");
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(EaselRGB(f.Form()), third);

  // A JPEG next is a fourth item on white; the frame captions stay.
  ASSERT_TRUE(f.OpenImage(jpeg));
  ASSERT_EQ(palette.ImageCount(), 4);
  EXPECT_EQ(Top(f.Form(), 3), "photo.jpg");
  EXPECT_EQ(palette.GetImageTopText(3)->Background, clWhite);
  EXPECT_EQ(Info(f.Form(), 3), "20 x 10");
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Top(f.Form(), i), "multi.tif - frame " + std::to_string(i + 1));
    EXPECT_EQ(palette.GetImageTopText(i)->Background, TColor(0xE3F0E3));
  }
  EXPECT_EQ(palette.SelectedImage(), 3);
  EXPECT_GT(greenPixels(), 0);
  EXPECT_EQ(EaselRGB(f.Form()), MagickRGB(dir, jpeg));
  EXPECT_TRUE(f.Errors.empty());
}

TEST(PaletteCommands, OpenPrepareSaveReadBack) {
  LUMARIS_TESTIMAGE(hopper, "pillow/hopper.png");
  if (!HaveTool("compare")) LUMARIS_MISSING() << "ImageMagick missing";
  MainFormFixture f;
  TempDir dir;
  ASSERT_TRUE(f.OpenImage(hopper));
  ASSERT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
  Click(f.Form(), "bt_AddToOutput");
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 2);
  EXPECT_EQ(Top(f.Form(), 1), "Image 2 Prepared");
  EXPECT_EQ(Info(f.Form(), 1), "128 x 128");
  EXPECT_EQ(palette.SelectedImage(), 1);
  const std::string out = dir.File("out.png");
  ASSERT_TRUE(palette.SaveImageToFile(1, out));
  std::string ae;
  RunTool("compare -metric AE " + ShellQuote(hopper) + " " + ShellQuote(out) + " null: 2>&1", &ae);
  EXPECT_EQ(TrimLineEnds(ae), "0");
}

TEST(PaletteCommands, FilesThatCannotBeReadChangeNothing) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  MainFormFixture f;
  TempDir dir;
  const std::string good = dir.File("good.png");
  ASSERT_EQ(RunTool("convert -size 32x16 gradient:green-yellow PNG24:" + ShellQuote(good) +
                    " && convert -size 200x150 plasma:fractal -seed 7 PNG24:- | head -c 300 > " +
                    ShellQuote(dir.File("cut.png"))),
            0);
  WriteFileBytes(dir.File("x.jpg"), "");
  WriteFileBytes(dir.File("x.png"), "This is text, not an image.\n");
  WriteFileBytes(dir.File("x.qqq"), "Neither is this.\n");
  ASSERT_TRUE(f.OpenImage(good));
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 1);
  const std::vector<uint8_t> easel = EaselRGB(f.Form());
  // Each message says why.
  const std::pair<const char*, const char*> files[] = {
      {"cut.png", "damaged"},          {"x.jpg", "the file is empty"},
      {"x.png", "unknown file type"},  {"x.qqq", "unknown file type"},
      {"missing.gif", "the file does not exist"},
  };
  for (const auto& [bad, why] : files) {
    f.Errors.clear();
    EXPECT_FALSE(f.OpenImage(dir.File(bad)));
    EXPECT_EQ(palette.ImageCount(), 1) << bad;
    EXPECT_EQ(palette.SelectedImage(), 0) << bad;
    EXPECT_EQ(Top(f.Form(), 0), "good.png") << bad;
    EXPECT_EQ(Info(f.Form(), 0), "32 x 16") << bad;
    EXPECT_EQ(EaselRGB(f.Form()), easel) << bad;
    ASSERT_EQ(f.Errors.size(), 1u) << bad;
    EXPECT_NE(f.Errors[0].find(bad), std::string::npos) << f.Errors[0];
    EXPECT_NE(f.Errors[0].find(why), std::string::npos) << f.Errors[0];
    EXPECT_TRUE(f.Form().Panel14->text().isEmpty()) << bad;
    EXPECT_FALSE(f.Form().ProgressBar2->isVisible()) << bad;
  }
}

TEST(PaletteCommands, PasteAndCopyThroughTheClipboard) {
  MainFormFixture f;
  QClipboard* clipboard = QGuiApplication::clipboard();
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  const QImage::Format formats[] = {QImage::Format_RGB32, QImage::Format_ARGB32, QImage::Format_Indexed8};
  int32_t n = 0;
  for (QImage::Format format : formats) {
    const QImage image = TestImage(format);
    clipboard->setImage(image);
    Click(f.Form(), "bt_PasteToInputPalette");
    ++n;
    ASSERT_EQ(palette.ImageCount(), n) << format;
    EXPECT_EQ(Top(f.Form(), n - 1), "Image " + std::to_string(n) + " Clipboard");
    EXPECT_EQ(Info(f.Form(), n - 1), "30 x 20");
    EXPECT_EQ(palette.GetImageTopText(n - 1)->BackgroundStyle, bsClear);
    EXPECT_EQ(palette.SelectedImage(), n - 1);
    EXPECT_EQ(ItemRGB(f.Form(), n - 1), RGBOf(image)) << format;
    EXPECT_EQ(EaselRGB(f.Form()), RGBOf(image)) << format;
  }
  // Text only: nothing happens.
  clipboard->setText(QStringLiteral("not an image"));
  Click(f.Form(), "bt_PasteToInputPalette");
  EXPECT_EQ(palette.ImageCount(), 3);

  // With 4 items the next is "Image 5 Clipboard", and again after a removal.
  clipboard->setImage(TestImage(QImage::Format_RGB32));
  Click(f.Form(), "bt_PasteToInputPalette");
  Click(f.Form(), "bt_PasteToInputPalette");
  ASSERT_EQ(palette.ImageCount(), 5);
  EXPECT_EQ(Top(f.Form(), 4), "Image 5 Clipboard");
  // A pasted item exists in no file: its removal is asked for.
  AnswerMessageBox(QMessageBox::Yes);
  Click(f.Form(), "bt_DeleteInputImages");
  ASSERT_EQ(palette.ImageCount(), 4);
  Click(f.Form(), "bt_PasteToInputPalette");
  EXPECT_EQ(Top(f.Form(), 4), "Image 5 Clipboard");

  // Copy puts the current item on the clipboard.
  palette.SetSelectedImage(2);
  clipboard->clear();
  Click(f.Form(), "bt_CopyFromOutputPalette");
  EXPECT_EQ(RGBOf(clipboard->image()), ItemRGB(f.Form(), 2));
  EXPECT_EQ(clipboard->image().size(), QSize(30, 20));

  // An image above the pixel limit is refused with a message.
  const int64_t limit = IEGetPixelLimit();
  IESetPixelLimit(599);
  clipboard->setImage(TestImage(QImage::Format_RGB32));
  Click(f.Form(), "bt_PasteToInputPalette");
  IESetPixelLimit(limit);
  EXPECT_EQ(palette.ImageCount(), 5);
  EXPECT_EQ(f.Errors.size(), 1u);
}

TEST(PaletteCommands, RemoveAndThePaletteToTheEasel) {
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  // An empty palette and an empty Easel: nothing to do.
  for (const char* name : {"bt_AddInputImage", "bt_DeleteInputImages", "bt_CopyFromOutputPalette", "bt_AddToOutput"})
    Click(f.Form(), name);
  EXPECT_EQ(palette.ImageCount(), 0);
  EXPECT_TRUE(f.Form().BasicImage->IsEmpty());

  QClipboard* clipboard = QGuiApplication::clipboard();
  const QImage first = TestImage(QImage::Format_RGB32);
  const QImage second = TestImage(QImage::Format_RGB32).mirrored(true, false);
  clipboard->setImage(first);
  Click(f.Form(), "bt_PasteToInputPalette");
  clipboard->setImage(second);
  Click(f.Form(), "bt_PasteToInputPalette");
  EXPECT_EQ(EaselRGB(f.Form()), RGBOf(second));
  // "Add" puts the current item on the Easel.
  palette.SetSelectedImage(0);
  Click(f.Form(), "bt_AddInputImage");
  EXPECT_EQ(EaselRGB(f.Form()), RGBOf(first));
  // Remove blanks the Easel and shows the new current item (the pasted
  // items' removal asked for and answered).
  AnswerMessageBox(QMessageBox::Yes);
  Click(f.Form(), "bt_DeleteInputImages");
  ASSERT_EQ(palette.ImageCount(), 1);
  ASSERT_EQ(palette.SelectedImage(), 0);
  EXPECT_EQ(EaselRGB(f.Form()), RGBOf(second));
  AnswerMessageBox(QMessageBox::Yes);
  Click(f.Form(), "bt_DeleteInputImages");
  EXPECT_EQ(palette.ImageCount(), 0);
  EXPECT_TRUE(f.Form().BasicImage->IsEmpty());
}

TEST(PaletteCommands, Shortcuts) {
  MainFormFixture f;
  TMainForm& form = f.Form();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QImage image = TestImage(QImage::Format_RGB32);
  clipboard->setImage(image);
  QTest::keyClick(&form, Qt::Key_V, Qt::ControlModifier);
  MainFormFixture::WaitForPalette();
  ASSERT_EQ(form.VizidAdMView1->ImageCount(), 1);
  clipboard->clear();
  QTest::keyClick(&form, Qt::Key_C, Qt::ControlModifier);
  MainFormFixture::WaitForPalette();
  EXPECT_EQ(RGBOf(clipboard->image()), RGBOf(image));
  AnswerMessageBox(QMessageBox::Yes);
  QTest::keyClick(&form, Qt::Key_Delete);
  EXPECT_EQ(form.VizidAdMView1->ImageCount(), 0);
  // The question took the keys; they come back with the window.
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  bool shown = false;
  WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
    shown = true;
    d.reject();
  });
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
  EXPECT_TRUE(shown);
}

TEST(PaletteCommands, OpenFilterOffersOnlyKnownTypes) {
  MainFormFixture f;
  WhenDialogShows<QFileDialog>([](QFileDialog& d) { d.reject(); });
  Click(f.Form(), "bt_OpenImage");
  const TOpenVizidAdDialog& dialog = *f.Form().OpenVizidAdDialog1;
  const std::vector<TIEFilterEntry> entries = IEParseFilter(dialog.Filter);
  ASSERT_EQ(entries.size(), 21u);
  EXPECT_EQ(entries[1].Description, "All Files (*.*)");
  EXPECT_EQ(entries[20].Description, "Photoshop PSD (*.psd)");
  for (const TIEFilterEntry& e : entries)
    for (const std::string& p : e.Patterns) {
      if (p == "*") continue;
      ASSERT_EQ(p.rfind("*.", 0), 0u) << p;
      const std::string ext = p.substr(2);
      EXPECT_TRUE(FindFileFormatInfoByExtension(ext) || ext == "avi" || ext == "mpg" || ext == "wmv")
          << e.Description << ": " << ext;
    }
  EXPECT_FALSE(dialog.AutoSetFilter);
  EXPECT_EQ(dialog.MsgLanguage, msEnglish);
  EXPECT_TRUE(dialog.Options & ofNoChangeDir);
  EXPECT_FALSE(dialog.Options & ofAllowMultiSelect);
}

TEST(PaletteCommands, DoubleClicksOnTheEaselAndThePalette) {
  MainFormFixture f;
  TMainForm& form = f.Form();
  TVizidAdMView& palette = *form.VizidAdMView1;
  // An empty Easel gives nothing.
  QTest::mouseDClick(form.BasicImage->viewport(), Qt::LeftButton);
  EXPECT_EQ(palette.ImageCount(), 0);

  QClipboard* clipboard = QGuiApplication::clipboard();
  const QImage first = TestImage(QImage::Format_RGB32);
  clipboard->setImage(first);
  Click(form, "bt_PasteToInputPalette");
  // The Easel's image comes back as "Image 2 Prepared", the Easel keeps it.
  QTest::mouseDClick(form.BasicImage->viewport(), Qt::LeftButton);
  ASSERT_EQ(palette.ImageCount(), 2);
  EXPECT_EQ(Top(form, 1), "Image 2 Prepared");
  EXPECT_EQ(Info(form, 1), "30 x 20");
  EXPECT_EQ(palette.SelectedImage(), 1);
  EXPECT_EQ(ItemRGB(form, 1), RGBOf(first));
  EXPECT_EQ(EaselRGB(form), RGBOf(first));

  // A double click on an item puts it on the Easel.
  const QImage second = TestImage(QImage::Format_RGB32).mirrored(false, true);
  clipboard->setImage(second);
  Click(form, "bt_PasteToInputPalette");
  ASSERT_EQ(EaselRGB(form), RGBOf(second));
  palette.SetViewXY(0, 0);
  QPoint at(-1, -1);
  for (int y = 0; y < palette.viewport()->height() && at.x() < 0; y += 4)
    for (int x = 0; x < palette.viewport()->width(); x += 4)
      if (palette.ImageAtPos(x, y) == 0) {
        at = QPoint(x, y);
        break;
      }
  ASSERT_GE(at.x(), 0);
  QTest::mouseClick(palette.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseDClick(palette.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(palette.SelectedImage(), 0);
  EXPECT_EQ(EaselRGB(form), RGBOf(first));
  EXPECT_EQ(palette.ImageCount(), 3);
}

}  // namespace test_palette

// Saving, PDF and printing with an empty Images Palette say what is missing
// instead of doing nothing; no window opens.
TEST(PaletteCommands, EmptyPaletteCommandsSayWhy) {
  MainFormFixture f;
  bool windowShown = false;
  f.Form().ShowPDF = [&] {
    windowShown = true;
    return 2;
  };
  f.Form().ShowPrint = [&] {
    windowShown = true;
    return 2;
  };
  for (const char* name : {"bt_SaveAs", "bt_Adobe", "bt_Print"}) f.Click(name);
  EXPECT_FALSE(windowShown);
  EXPECT_EQ(f.Messages, std::vector<std::string>(3, kEmptyPaletteMessage));
  EXPECT_TRUE(f.Errors.empty());
}

// "Print..." and "Save to PDF..." show a busy cursor from the click until
// their real window is up, none once it is up and has made what it shows
// (the print window's inputs and first page come in on a worker), none after
// it closes; an open leaves none behind.
TEST(PaletteCommands, BusyCursorUntilTheWindowIsUp) {
  MainFormFixture f;
  f.PutOneImage();
  auto busy = [] { return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor; };
  // Samples the cursor as a window shows.
  struct TShowProbe : QObject {
    bool shown = false, busyAtShow = false;
    std::function<bool()> busy;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Show) {
        shown = true;
        busyAtShow = busy();
      }
      return false;
    }
  };
  struct TCase {
    const char* button;
    QDialog* window;
  };
  for (const TCase& c : {TCase{"bt_Adobe", PDFForm}, TCase{"bt_Print", PrintForm}}) {
    ASSERT_NE(c.window, nullptr) << c.button;
    TShowProbe probe;
    probe.busy = busy;
    c.window->installEventFilter(&probe);
    bool up = false, busyWhileUp = true;
    WhenDialogShows<QDialog>([&](QDialog& d) {
      up = &d == c.window;
      // The print window's inputs come in on a worker, under the busy cursor.
      if (&d == PrintForm) {
        EXPECT_TRUE(WaitUntil([] { return !PrintForm->Working(); }));
      }
      QApplication::processEvents();
      busyWhileUp = QApplication::overrideCursor() != nullptr;
      d.reject();
    });
    f.Click(c.button);
    QApplication::processEvents();
    c.window->removeEventFilter(&probe);
    EXPECT_TRUE(up) << c.button;
    EXPECT_TRUE(probe.shown && probe.busyAtShow) << c.button;
    EXPECT_FALSE(busyWhileUp) << c.button;
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << c.button;
  }
  TempDir dir;
  const std::string png = dir.File("a.png");
  TIEBitmap image(8, 6, ie24RGB);
  auto io = TVizidAdIO::CreateFromIEBitmap(&image);
  io->SaveToFile(png);
  ASSERT_TRUE(f.OpenImage(png));
  QApplication::processEvents();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(f.Errors.empty());
}
