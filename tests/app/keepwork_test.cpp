// The main window keeps the user's work between commands: Exit asks once when
// something would be lost; every way of putting another image on the Easel is
// itself the undo step, so "Undo" brings the edited image back; the palette's
// keys do nothing while a colour window disables the palette; "Sharpen" and
// "Soften" keep the transparency.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

#include "app/CommonColorUnit.h"
#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace test_keepwork {

namespace {

// A 64 x 48 picture in one of a few patterns, as the clipboard carries it.
QImage Picture(int pattern) {
  QImage image(64, 48, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, qRgb((x * 4 + pattern * 70) & 255, (y * 5 + pattern * 30) & 255, (x * y + pattern) & 255));
  return image;
}

// Puts a picture on the clipboard and pastes it through the palette's button.
void Paste(MainFormFixture& f, int pattern) {
  QGuiApplication::clipboard()->setImage(Picture(pattern));
  f.Click("bt_PasteToInputPalette");
}

// Closes the main window through "Exit"; answer runs on the question box
// when one comes. Answers the question's text ("" for none).
std::string ExitAnswering(MainFormFixture& f, QMessageBox::StandardButton answer) {
  std::string asked;
  bool done = false;
  WhenDialogShows<QMessageBox>([&](QMessageBox& box) {
    asked = box.text().toStdString();
    QTest::mouseClick(box.button(answer), Qt::LeftButton);
    done = true;
  });
  f.Click("bt_Exit");
  // A question that never came leaves its timer nothing to find.
  for (int i = 0; i < 450 && !done; ++i) QApplication::processEvents();
  MainFormFixture::ClearPendingQuit();
  return asked;
}

}  // namespace

// Exit asks once, and only when work would be lost: an edited Easel, items
// pasted or prepared and not saved. "No" keeps the window and everything in
// it; after a save of the pasted item, or with opened files only, no question.
TEST(KeepWork, ExitAsksOnlyWhenWorkWouldBeLost) {
  LUMARIS_TESTIMAGE(hopper, "pillow/hopper.png");
  TempDir dir;
  const struct {
    const char* name;
    std::function<void(MainFormFixture&)> steps;
    const char* question;  // nullptr: none
  } cases[] = {
      {"nothing", [](MainFormFixture&) {}, nullptr},
      {"an opened file", [&](MainFormFixture& f) { ASSERT_TRUE(f.OpenImage(hopper)); }, nullptr},
      {"an opened file edited",
       [&](MainFormFixture& f) {
         ASSERT_TRUE(f.OpenImage(hopper));
         f.Click("bt_GrayScale");
       },
       "The changes to the image on the Easel have not been saved. Exit anyway?"},
      {"a pasted image", [](MainFormFixture& f) { Paste(f, 1); },
       "1 image in the Images Palette has not been saved. Exit anyway?"},
      {"a pasted image saved",
       [&](MainFormFixture& f) {
         Paste(f, 1);
         const std::string out = dir.File("pasted.png");
         WhenDialogShows<QFileDialog>([out](QFileDialog& d) { TypeFileName(d, out, true); });
         f.Click("bt_SaveAs");
         ASSERT_TRUE(std::filesystem::exists(out));
       },
       nullptr},
      {"edited and prepared, then two pasted",
       [&](MainFormFixture& f) {
         ASSERT_TRUE(f.OpenImage(hopper));
         f.Click("bt_FlipLeft");
         f.Click("bt_AddToOutput");
         Paste(f, 2);
         f.Click("bt_FlipRight");
       },
       "The changes to the image on the Easel and 2 images in the Images Palette have not been saved. Exit anyway?"},
      {"a pasted image removed (asked, and answered Yes)", [](MainFormFixture& f) {
         Paste(f, 1);
         AnswerMessageBox(QMessageBox::Yes);
         f.Click("bt_DeleteInputImages");
         ASSERT_EQ(f.Form().VizidAdMView1->ImageCount(), 0);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainFormFixture f;
    c.steps(f);
    const int32_t items = f.Form().VizidAdMView1->ImageCount();
    const uint64_t easel = f.EaselChecksum();
    if (!c.question) {
      EXPECT_EQ(ExitAnswering(f, QMessageBox::No), "");
      EXPECT_FALSE(f.Form().isVisible());
      continue;
    }
    // "No": the window and the work stay.
    EXPECT_EQ(ExitAnswering(f, QMessageBox::No), c.question);
    EXPECT_TRUE(f.Form().isVisible());
    EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), items);
    EXPECT_EQ(f.EaselChecksum(), easel);
    // The close box asks the same; "Yes" ends it.
    bool asked = false;
    WhenDialogShows<QMessageBox>([&](QMessageBox& box) {
      asked = true;
      QTest::mouseClick(box.button(QMessageBox::Yes), Qt::LeftButton);
    });
    f.Form().close();
    MainFormFixture::ClearPendingQuit();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(f.Form().isVisible());
    EXPECT_TRUE(f.Errors.empty());
  }
}

// Each way of putting another image on the Easel keeps the edited image as
// the undo step: "Undo" shows it again (never an older state of another
// photo), "Redo" the image that replaced it.
TEST(KeepWork, UndoAfterAnotherImageOnTheEaselGivesTheEditedOne) {
  LUMARIS_TESTIMAGE(hopper, "pillow/hopper.png");
  LUMARIS_TESTIMAGE(flower, "pillow/flower.jpg");
  const struct {
    const char* name;
    std::function<void(MainFormFixture&)> replace;
  } cases[] = {
      {"Open Image", [&](MainFormFixture& f) { ASSERT_TRUE(f.OpenImage(flower)); }},
      {"Paste", [](MainFormFixture& f) { Paste(f, 3); }},
      {"Add Image to Easel",
       [](MainFormFixture& f) {
         f.Form().VizidAdMView1->SetSelectedImage(0);
         f.Click("bt_AddInputImage");
       }},
      {"thumbnail double click",
       [](MainFormFixture& f) { MainFormFixture::DoubleClickThumbnail(*f.Form().VizidAdMView1, 0); }},
      {"Remove", [](MainFormFixture& f) { f.Click("bt_DeleteInputImages"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainFormFixture f;
    Paste(f, 1);
    ASSERT_TRUE(f.OpenImage(hopper));
    // An edit of the second image (whose undo step holds the unedited one).
    f.Click("bt_FlipLeft");
    f.Click("bt_GrayScale");
    const uint64_t edited = f.EaselChecksum();
    c.replace(f);
    EXPECT_TRUE(f.UndoAndRedoSwap(edited));
  }
}

// While "Color Correction" shows, the palette is disabled and so are its
// keys: Ctrl+O opens no dialog, Ctrl+V pastes nothing, Delete removes
// nothing; the window's "Accept" then writes the Easel it opened on. Once it
// has closed, the keys work again.
TEST(KeepWork, DisabledPaletteTakesNoKeys) {
  MainFormFixture f;
  TMainForm& form = f.Form();
  Paste(f, 1);
  Paste(f, 2);
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  f.Click("bt_CommonColor");
  ASSERT_TRUE(CommonColorForm->isVisible());
  const uint64_t list = MainFormFixture::ListChecksum(*form.VizidAdMView1);
  const uint64_t easel = f.EaselChecksum();
  // The keys go to the main window, as after a click on it.
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  bool dialog = false;
  WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
    dialog = true;
    d.reject();
  });
  QGuiApplication::clipboard()->setImage(Picture(5));
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
  QTest::keyClick(&form, Qt::Key_V, Qt::ControlModifier);
  MainFormFixture::WaitForPalette();
  QTest::keyClick(&form, Qt::Key_Delete);
  for (int i = 0; i < 450 && !dialog; ++i) QApplication::processEvents();
  EXPECT_FALSE(dialog);
  EXPECT_EQ(MainFormFixture::ListChecksum(*form.VizidAdMView1), list);
  EXPECT_EQ(f.EaselChecksum(), easel);
  QTest::mouseClick(CommonColorForm->bt_Cancel, Qt::LeftButton);
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  AnswerMessageBox(QMessageBox::Yes);
  QTest::keyClick(&form, Qt::Key_Delete);
  EXPECT_EQ(form.VizidAdMView1->ImageCount(), 1);
  // The question took the keys; they come back with the window.
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  QTest::keyClick(&form, Qt::Key_V, Qt::ControlModifier);
  MainFormFixture::WaitForPalette();
  EXPECT_EQ(form.VizidAdMView1->ImageCount(), 2);
}

// "Sharpen" and "Soften" on a photo with transparency keep its alpha plane
// whole; the saved PNG reads back in Pillow with the original alpha.
TEST(KeepWork, SharpenAndSoftenKeepTheTransparency) {
  LUMARIS_TESTIMAGE(transparent, "pillow/transparent.png");
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 missing";
  TempDir dir;
  for (const char* command : {"bt_SharpenBlur", "bt_Soften"}) {
    SCOPED_TRACE(command);
    MainFormFixture f;
    ASSERT_TRUE(f.OpenImage(transparent));
    ASSERT_TRUE(f.Easel().IEBitmap()->HasAlphaChannel());
    const uint64_t colours = f.EaselChecksum();
    f.Click(command);
    EXPECT_NE(f.EaselChecksum(), colours);
    ASSERT_TRUE(f.Easel().IEBitmap()->HasAlphaChannel());
    const std::string out = dir.File(std::string(command) + ".png");
    ASSERT_TRUE(f.SaveEasel(out));
    const std::string script =
        "import sys; from PIL import Image, ImageChops\n"
        "a = Image.open(sys.argv[1]); b = Image.open(sys.argv[2])\n"
        "print(b.mode, ImageChops.difference(a.getchannel('A'), b.getchannel('A')).getbbox())\n";
    WriteFileBytes(dir.File("alpha.py"), script);
    EXPECT_EQ(TrimLineEnds(CaptureOutput("/usr/bin/python3 " + ShellQuote(dir.File("alpha.py")) + " " +
                                         ShellQuote(transparent) + " " + ShellQuote(out) + " 2>&1")),
              "RGBA None");
    // One undo step gives the image back, transparency and all.
    f.Click("bt_UndoBasicImage");
    EXPECT_EQ(f.EaselChecksum(), colours);
  }
}

}  // namespace test_keepwork
