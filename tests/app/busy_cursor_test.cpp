// Work that holds the window shows the busy cursor while it runs: every
// command of the Easel's panels (the tool windows' "Accept" included) while
// it changes the Easel, the print window while it composes its pages, and
// "Save to PDF" while it writes. Seen from the views' own change events,
// which the work raises as it goes; nothing is timed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <string>
#include <vector>

#include "app/CommonColorUnit.h"
#include "app/PDFUnit.h"
#include "app/PrintUnit.h"
#include "app/WhiteBalanceUnit.h"
#include "core/iebitmap.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace busy_cursor_test {

namespace {

bool Busy() {
  const QCursor* c = QApplication::overrideCursor();
  return c && (c->shape() == Qt::WaitCursor || c->shape() == Qt::BusyCursor);
}

// The "Accept" button of a tool window.
QPushButton* AcceptOf(QWidget& window) {
  for (QPushButton* b : window.findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Accept") && b->isVisible()) return b;
  return nullptr;
}

// A 60 x 40 picture with some red, so that every tool has something to do.
void PutPicture(MainFormFixture& f) {
  TIEBitmap image(60, 40, ie24RGB);
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 60; ++x) image.GetRGBRow(y)[x] = TRGB{static_cast<uint8_t>(x * 3), 40, 220};
  f.Form().AppendPaletteImage(&image, "Prepared", clWhite);
  f.Form().VizidAdMView1DblClick();
}

}  // namespace

// Every command button of the "Photo Fix" and "Tools" panels, a tool window
// accepted as it comes: each change of the Easel it makes comes under the
// busy cursor.
TEST(BusyCursor, EveryEaselCommandWhileItChangesTheEasel) {
  MainFormFixture f;
  TMainForm& form = f.Form();
  PutPicture(f);
  // The fitted Easel announces each change of its image.
  if (!form.cb_FitImage1->isChecked()) f.Click("cb_FitImage1");
  ASSERT_TRUE(form.cb_FitImage1->isChecked());
  // The command under way, and whether a tool window of it shows: only the
  // changes made while the command runs count (not those of the looks the
  // main window takes around a tool window, before and after it).
  QWidget* tool = nullptr;
  bool running = false;
  int changes = 0, notBusy = 0;
  form.BasicImage->OnViewChanging = [&](TObject*, int32_t, double) {
    const bool inside = tool ? tool->isVisible() : running;
    if (!inside) return;
    ++changes;
    if (!Busy()) ++notBusy;
  };
  std::vector<QToolButton*> commands;
  for (QWidget* panel : {static_cast<QWidget*>(form.PanelPhotoFix), static_cast<QWidget*>(form.PanelTools)})
    for (QToolButton* b : panel->findChildren<QToolButton*>())
      if (b != form.bt_PhotoFix && b != form.bt_GenTools) commands.push_back(b);
  ASSERT_GE(commands.size(), 12u);
  bool modal = false;
  for (QToolButton* b : commands) {
    const std::string name = b->objectName().toStdString();
    SCOPED_TRACE(name);
    changes = notBusy = 0;
    tool = nullptr;
    modal = false;
    WhenDialogShows<QDialog>(
        [&](QDialog& d) {
          modal = true;
          tool = &d;
          // The window up, the user's turn: no busy cursor.
          EXPECT_TRUE(WaitUntil([] { return !Busy(); }));
          QPushButton* accept = AcceptOf(d);
          ASSERT_NE(accept, nullptr);
          QTest::mouseClick(accept, Qt::LeftButton);
        },
        20);
    running = true;
    b->click();
    running = false;
    for (int i = 0; i < 30; ++i) QApplication::processEvents();
    if (!modal) {
      // A colour window stays up beside the main window.
      for (QWidget* w : {static_cast<QWidget*>(CommonColorForm), static_cast<QWidget*>(WhiteBalanceForm)})
        if (w && w->isVisible()) tool = w;
      if (tool) {
        EXPECT_FALSE(Busy());
        QPushButton* accept = AcceptOf(*tool);
        ASSERT_NE(accept, nullptr);
        QTest::mouseClick(accept, Qt::LeftButton);
        EXPECT_FALSE(tool->isVisible());
      }
    }
    EXPECT_GT(changes, 0) << "the command changed nothing that could be seen";
    EXPECT_EQ(notBusy, 0) << "changes without the busy cursor";
    EXPECT_FALSE(Busy()) << "the busy cursor stayed";
  }
  form.BasicImage->OnViewChanging = nullptr;
  EXPECT_TRUE(f.Errors.empty());
}

// "Save to PDF" makes and writes its pages on a worker, its bar moving as
// they are made, and "Print..." composes each page into its preview: under
// the busy cursor.
TEST(BusyCursor, WritingThePdfAndComposingPrintPages) {
  TempDir dir;
  MainFormFixture f;
  PutPicture(f);
  int changes = 0, notBusy = 0;
  auto watch = [&](TObject*, int32_t, double) {
    ++changes;
    if (!Busy()) ++notBusy;
  };

  int moves = 0, movesNotBusy = 0;
  QObject::connect(PDFForm->ProgressBar1, &QProgressBar::valueChanged, PDFForm, [&](int value) {
    if (value == 0) return;  // the bar set back for the next work
    ++moves;
    if (!Busy() || !PDFForm->Working()) ++movesNotBusy;
  });
  WhenDialogShows<TPDFForm>([&](TPDFForm& d) {
    d.cb_PDF_Edit->setText(QString::fromStdString(dir.File("busy.pdf")));
    QTest::mouseClick(d.bt_SavePDF, Qt::LeftButton);
  });
  f.Click("bt_Adobe");
  PDFForm->ProgressBar1->disconnect(PDFForm);
  EXPECT_GT(moves, 0);
  EXPECT_EQ(movesNotBusy, 0);
  EXPECT_FALSE(Busy());
  EXPECT_TRUE(std::filesystem::exists(dir.File("busy.pdf")));

  changes = notBusy = 0;
  PrintForm->PrintView->OnViewChanging = watch;
  WhenDialogShows<TPrintForm>([&](TPrintForm& d) {
    EXPECT_TRUE(WaitUntil([&] { return !d.Working(); }));
    QTest::mouseClick(d.bt_AddAll, Qt::LeftButton);
    // (Closing clears the preview: no work.)
    PrintForm->PrintView->OnViewChanging = nullptr;
    QTest::mouseClick(d.bt_Cancel, Qt::LeftButton);
  });
  f.Click("bt_Print");
  for (int i = 0; i < 30; ++i) QApplication::processEvents();
  PrintForm->PrintView->OnViewChanging = nullptr;
  EXPECT_GT(changes, 0);
  EXPECT_EQ(notBusy, 0);
  EXPECT_FALSE(Busy());
  EXPECT_TRUE(f.Errors.empty());
}

}  // namespace busy_cursor_test
