// What the program tells the user, and where: the question before an exit
// that would lose work goes over a colour window kept on top (its buttons
// must be seen); "Save Image(s) As..." says why it does nothing without a
// selection, and why a name of an unknown type cannot be saved; the program's
// entry makes a write past the file-size limit a failure to report rather
// than the end of the program.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "app/CommonColorUnit.h"
#include "app/MainUnit.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace user_messages_test {

namespace {

void PastePicture(MainFormFixture& f) {
  QImage picture(40, 30, QImage::Format_RGB32);
  picture.fill(qRgb(30, 140, 210));
  QGuiApplication::clipboard()->setImage(picture);
  f.Click("bt_PasteToInputPalette");
}

}  // namespace

TEST(MessagesOnTop, ExitQuestionGoesOverTheColourWindow) {
  MainFormFixture f;
  TMainForm& form = f.Form();
  PastePicture(f);
  ASSERT_EQ(form.VizidAdMView1->ImageCount(), 1);
  f.Click("bt_CommonColor");
  ASSERT_TRUE(CommonColorForm && CommonColorForm->isVisible());
  ASSERT_TRUE(CommonColorForm->windowFlags() & Qt::WindowStaysOnTopHint);
  bool asked = false, overColour = false, onTop = false, buttonsShown = false;
  WhenDialogShows<QMessageBox>([&](QMessageBox& box) {
    asked = true;
    // The window system keeps a window's transients above it, and a window
    // kept on top above the others.
    overColour = box.windowHandle() && box.windowHandle()->transientParent() == CommonColorForm->windowHandle();
    onTop = (box.windowFlags() & Qt::WindowStaysOnTopHint) != 0;
    buttonsShown = box.button(QMessageBox::Yes)->isVisible() && box.button(QMessageBox::No)->isVisible();
    QTest::mouseClick(box.button(QMessageBox::No), Qt::LeftButton);
  });
  // The main window's close box (its "Exit" is disabled under the colour window).
  form.close();
  for (int i = 0; i < 450 && !asked; ++i) QApplication::processEvents();
  MainFormFixture::ClearPendingQuit();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(overColour);
  EXPECT_TRUE(onTop);
  EXPECT_TRUE(buttonsShown);
  // "No" kept everything.
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(CommonColorForm->isVisible());
  QTest::mouseClick(CommonColorForm->bt_Cancel, Qt::LeftButton);
}

TEST(SaveImagesAsSays, WhyNothingIsSaved) {
  TempDir dir;
  MainFormFixture f;
  int dialogs = 0;
  auto countDialog = [&] {
    WhenDialogShows<QFileDialog>(
        [&](QFileDialog& d) {
          ++dialogs;
          d.reject();
        },
        30);
  };
  // An empty palette.
  countDialog();
  f.Click("bt_SaveAs");
  ASSERT_EQ(f.Messages.size(), 1u);
  EXPECT_EQ(f.Messages[0], kEmptyPaletteMessage);
  // Images, none selected or current.
  PastePicture(f);
  PastePicture(f);
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  palette.DeselectAll();
  ASSERT_EQ(palette.SelectedImage(), -1);
  countDialog();
  f.Click("bt_SaveAs");
  for (int i = 0; i < 40; ++i) QApplication::processEvents();
  EXPECT_EQ(dialogs, 0);
  ASSERT_EQ(f.Messages.size(), 2u);
  EXPECT_EQ(f.Messages[1], kNoSelectionMessage);
  EXPECT_TRUE(f.Errors.empty());

  // A name of a type the program does not know: the message says so, and
  // nothing is written.
  palette.SetSelectedImage(0);
  const std::string name = dir.File("picture.xyz");
  WhenDialogShows<QFileDialog>([name](QFileDialog& d) { TypeFileName(d, name, true); });
  f.Click("bt_SaveAs");
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_EQ(f.Errors[0], "Cannot save " + name + ". \".xyz\" is not a file type Lumaris knows: choose one of the "
                         "types offered.");
  EXPECT_FALSE(std::filesystem::exists(name));
}

// The program's entry sets the process so that a write past the file-size
// limit fails (EFBIG, reported by the save) instead of ending the program.
TEST(ProgramEntry, WritesPastTheFileSizeLimitFailInsteadOfEndingTheProgram) {
  const auto before = std::signal(SIGXFSZ, SIG_DFL);
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  const int rc = LumarisRun(*app, MainFormFixture::NoWaitClock(), [](TMainForm& form) { form.bt_Exit->click(); });
  const auto during = std::signal(SIGXFSZ, before);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(during, SIG_IGN);
}

// Under a file-size limit the palette's temporary file cannot grow: a pasted
// image that needs more room is not kept as an empty item without a word.
TEST(FileSizeLimitSays, APasteThePaletteCannotKeep) {
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  QImage picture(400, 300, QImage::Format_RGB32);
  picture.fill(qRgb(90, 160, 30));
  QGuiApplication::clipboard()->setImage(picture);
  {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    f.Click("bt_PasteToInputPalette");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);
  }
  EXPECT_EQ(palette.ImageCount(), 0);
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_NE(f.Errors[0].find("could not be added to the Images Palette"), std::string::npos) << f.Errors[0];
  // Without the limit the same paste is kept.
  f.Click("bt_PasteToInputPalette");
  ASSERT_EQ(palette.ImageCount(), 1);
  EXPECT_EQ(palette.GetImageWidth(0), 400);
  EXPECT_EQ(f.Errors.size(), 1u);
}

}  // namespace user_messages_test
