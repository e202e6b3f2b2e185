// An edit of the Easel's image that exists nowhere else is never dropped
// without a question: sequences of the user's commands (open, the Easel's
// filters, Undo, Redo, "Add", Remove, a colour window) through the real
// buttons and the real question box, with what each asks, what the Easel
// shows and what Exit then says. Also: a colour window's preview is never
// added to the palette by a double click, and every Easel command on an
// empty Easel says what is missing. These run offscreen and under xcb.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/CommonColorUnit.h"
#include "app/WhiteBalanceUnit.h"
#include "tests/common/fewrows.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace easel_edit_test {
namespace {

// Answers every message box that comes while it lives with one button, and
// keeps what each asked. A timer that stops with it: a box that never comes
// leaves nothing behind for a later test.
class TBoxAnswerer {
public:
  explicit TBoxAnswerer(QMessageBox::StandardButton answer) {
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || box == last_) return;
      last_ = box;
      asked.push_back(box->text().toStdString());
      QTest::mouseClick(box->button(answer), Qt::LeftButton);
    });
    timer_.start();
  }
  std::vector<std::string> asked;

private:
  QTimer timer_;
  QPointer<QMessageBox> last_;
};

// A 64 x 48 picture with detail for every filter; seed makes others.
QImage Picture(int seed) {
  QImage image(64, 48, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, qRgb((x * 7 + seed * 50) % 256, (y * 9 + x * seed) % 256, (x * y + seed * 30) % 256));
  return image;
}

const std::string kUndoQuestion = TMainForm::DropEaselEditQuestion(false);
const std::string kExitEasel = "The changes to the image on the Easel have not been saved. Exit anyway?";
const std::string kExitUndo =
    "The edited image that \"Undo\" brings back to the Easel has not been saved. Exit anyway?";

// Three files a, b and c, the program, and the Easel's states by name: the
// files' images as they open, "edited" the Easel after the last filter.
struct TRun {
  TempDir dir;
  MainFormFixture f;
  std::map<std::string, uint64_t> seen;
  std::string File(const std::string& name) { return dir.File(name + ".png"); }
  TRun() {
    for (int i = 0; i < 3; ++i) {
      const std::string name(1, char('a' + i));
      EXPECT_TRUE(Picture(i + 1).save(QString::fromStdString(File(name))));
    }
  }
  TVizidAdMView& Palette() { return *f.Form().VizidAdMView1; }
};

// The steps of a sequence, by the words a test uses.
const std::map<std::string, std::function<void(TRun&)>>& Steps() {
  static const std::map<std::string, std::function<void(TRun&)>> steps = {
      {"open a", [](TRun& r) { r.f.OpenImage(r.File("a")); }},
      {"open b", [](TRun& r) { r.f.OpenImage(r.File("b")); }},
      {"open c", [](TRun& r) { r.f.OpenImage(r.File("c")); }},
      {"sharpen", [](TRun& r) { r.f.Click("bt_SharpenBlur"); }},
      {"gray", [](TRun& r) { r.f.Click("bt_GrayScale"); }},
      {"flip", [](TRun& r) { r.f.Click("bt_FlipLeft"); }},
      {"undo", [](TRun& r) { r.f.Click("bt_UndoBasicImage"); }},
      {"redo", [](TRun& r) { r.f.Click("bt_RedoBasicImage"); }},
      {"add to palette", [](TRun& r) { r.f.Click("bt_AddToOutput"); }},
      {"double-click item 0", [](TRun& r) { MainFormFixture::DoubleClickThumbnail(r.Palette(), 0); }},
      {"remove the last item",
       [](TRun& r) {
         MainFormFixture::ClickThumbnail(r.Palette(), r.Palette().ImageCount() - 1);
         r.f.Click("bt_DeleteInputImages");
       }},
      {"color correction",
       [](TRun& r) {
         r.f.Click("bt_CommonColor");
         QApplication::processEvents();
         if (!CommonColorForm->isVisible()) return;
         QTest::keyClick(CommonColorForm->tb_Brightness, Qt::Key_PageUp);
         MainFormFixture::Click(CommonColorForm->bt_AcceptCommonColor);
       }},
  };
  return steps;
}

}  // namespace

// Each sequence with the question answered "No" (or "Yes"): the questions
// asked on the way, the Easel at the end, the Easel after one "Undo" (not
// checked where empty) and what Exit asks then ("" for no question).
TEST(EaselEdit, AQuestionBeforeAnUnsavedEditIsDropped) {
  const struct {
    std::vector<const char*> steps;
    bool yes;
    std::vector<std::string> asked;
    const char* easel;
    const char* afterUndo;
    std::string exit;
  } cases[] = {
      // The edited image goes into the undo step, then out of it.
      {{"open a", "sharpen", "open b", "open c"}, false, {kUndoQuestion}, "b", "edited", kExitUndo},
      {{"open a", "sharpen", "open b", "open c"}, true, {kUndoQuestion}, "c", "b", ""},
      {{"open a", "sharpen", "open b", "gray"}, false, {kUndoQuestion}, "b", "edited", kExitUndo},
      {{"open a", "sharpen", "open b", "double-click item 0"}, false, {kUndoQuestion}, "b", "edited", kExitUndo},
      {{"open a", "sharpen", "open b", "remove the last item"}, false, {kUndoQuestion}, "b", "edited", kExitUndo},
      {{"open a", "sharpen", "open b", "color correction"}, false, {kUndoQuestion}, "b", "edited", kExitUndo},
      {{"open a", "sharpen", "open b", "undo", "redo", "open c"}, false, {kUndoQuestion}, "b", "edited", kExitUndo},
      // The edit goes on in the Easel's image: nothing to ask.
      {{"open a", "sharpen", "gray", "flip", "sharpen"}, false, {}, "edited", "", kExitEasel},
      {{"open a", "sharpen", "open b", "undo"}, false, {}, "edited", "", kExitEasel},
      // Undone, or kept in the palette: nothing is lost.
      {{"open a", "sharpen", "undo", "open b", "open c"}, false, {}, "c", "b", ""},
      {{"open a", "sharpen", "add to palette", "open b", "open c"},
       false,
       {},
       "c",
       "b",
       "1 image in the Images Palette has not been saved. Exit anyway?"},
      {{"open a", "open b", "open c", "open a"}, false, {}, "a", "c", ""},
  };
  // Under the thread sanitizer a few cases, spread (tests/common/fewrows.h):
  // what runs on other threads is each case's opens through the palette's
  // worker, the same in every case; stage 1 runs them all.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!RowRuns(i, std::size(cases))) continue;
    const auto& c = cases[i];
    std::string name;
    for (const char* s : c.steps) name += std::string(name.empty() ? "" : ", ") + s;
    SCOPED_TRACE(name + (c.yes ? " (Yes)" : " (No)"));
    TRun r;
    std::vector<std::string> asked;
    {
      TBoxAnswerer answerer(c.yes ? QMessageBox::Yes : QMessageBox::No);
      for (const char* step : c.steps) {
        const uint64_t before = r.f.EaselChecksum();
        Steps().at(step)(r);
        const uint64_t now = r.f.EaselChecksum();
        const std::string s = step;
        // The files' images as they first come onto the Easel, and the last edit.
        if (now == before) continue;
        if (s.rfind("open ", 0) == 0 && !r.seen.count(s.substr(5))) r.seen[s.substr(5)] = now;
        if (s == "sharpen" || s == "gray" || s == "flip" || s == "color correction") r.seen["edited"] = now;
      }
      asked = answerer.asked;
    }
    EXPECT_EQ(asked, c.asked);
    ASSERT_TRUE(r.seen.count(c.easel)) << c.easel;
    const uint64_t easel = r.f.EaselChecksum();
    EXPECT_EQ(easel, r.seen[c.easel]) << "the Easel is not " << c.easel;
    if (*c.afterUndo) {
      // One step back, and forth again (the marks of both steps go along).
      ASSERT_TRUE(r.seen.count(c.afterUndo)) << c.afterUndo;
      r.f.Click("bt_UndoBasicImage");
      EXPECT_EQ(r.f.EaselChecksum(), r.seen[c.afterUndo]) << "Undo did not give " << c.afterUndo;
      r.f.Click("bt_RedoBasicImage");
      EXPECT_EQ(r.f.EaselChecksum(), easel);
    }
    EXPECT_TRUE(r.f.Errors.empty()) << r.f.Errors.front();
    // What Exit asks ("No" keeps the window).
    TBoxAnswerer no(QMessageBox::No);
    r.f.Click("bt_Exit");
    MainFormFixture::ClearPendingQuit();
    EXPECT_EQ(no.asked.empty() ? std::string() : no.asked.front(), c.exit);
    EXPECT_EQ(r.f.Form().isVisible(), !c.exit.empty());
  }
}

// While a colour window previews on the Easel, a double click on the Easel
// or on a palette item adds nothing and puts nothing on the Easel; "Cancel"
// gives the image back; afterwards the double click adds the Easel's image.
TEST(EaselEdit, DoubleClicksWhileAColourWindowPreviewsChangeNothing) {
  for (const bool balance : {false, true}) {
    SCOPED_TRACE(balance ? "Color Balance" : "Color Correction");
    TRun r;
    ASSERT_TRUE(r.f.OpenImage(r.File("a")));
    ASSERT_TRUE(r.f.OpenImage(r.File("b")));
    const uint64_t image = r.f.EaselChecksum();
    TColourToolForm* window = balance ? static_cast<TColourToolForm*>(WhiteBalanceForm) : CommonColorForm;
    r.f.Click(balance ? "bt_WhiteBalance" : "bt_CommonColor");
    QApplication::processEvents();
    ASSERT_TRUE(window->isVisible());
    QSlider* slider = balance ? WhiteBalanceForm->tb_Red : CommonColorForm->tb_Brightness;
    for (int i = 0; i < 3; ++i) QTest::keyClick(slider, Qt::Key_PageUp);
    MainFormFixture::Click(window->bt_PreviewCommonColor);
    const uint64_t preview = r.f.EaselChecksum();
    ASSERT_NE(preview, image);
    const uint64_t list = MainFormFixture::ListChecksum(r.Palette());

    QTest::mouseDClick(r.f.Easel().viewport(), Qt::LeftButton);
    Steps().at("double-click item 0")(r);
    QApplication::processEvents();
    EXPECT_EQ(MainFormFixture::ListChecksum(r.Palette()), list) << "the palette changed";
    EXPECT_EQ(r.Palette().ImageCount(), 2);
    EXPECT_FALSE(r.f.Form().HasUnsavedWork());
    EXPECT_EQ(r.f.EaselChecksum(), preview);
    EXPECT_TRUE(window->isVisible());

    MainFormFixture::Click(window->bt_Cancel);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(r.f.EaselChecksum(), image);
    QTest::mouseDClick(r.f.Easel().viewport(), Qt::LeftButton);
    EXPECT_EQ(r.Palette().ImageCount(), 3) << "the double click added nothing once the window closed";
    EXPECT_TRUE(r.f.Errors.empty()) << r.f.Errors.front();
  }
}

// Every command of the Easel's tool groups (taken from the window, so a
// command added later is in the table), and "Add" of the Easel's image, on
// an empty Easel: the message that says what is missing, once, and nothing
// else (no window, no palette item, no step).
TEST(EaselEdit, EveryEaselCommandOnAnEmptyEaselSaysWhatIsMissing) {
  // The commands' names from one set of windows, gone before the next is
  // made: the program's windows exist once at a time.
  std::vector<std::string> names;
  {
    MainFormFixture probe;
    for (QWidget* group : {static_cast<QWidget*>(probe.Form().PanelPhotoFix),
                           static_cast<QWidget*>(probe.Form().PanelTools)})
      for (QAbstractButton* b : group->findChildren<QAbstractButton*>())
        if (b != probe.Form().bt_PhotoFix && b != probe.Form().bt_GenTools)
          names.push_back(b->objectName().toStdString());
  }
  names.push_back("bt_AddToOutput");
  ASSERT_GE(names.size(), 13u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    MainFormFixture f;
    ASSERT_TRUE(f.Easel().IsEmpty());
    TBoxAnswerer any(QMessageBox::No);
    f.Click(name.c_str());
    QApplication::processEvents();
    EXPECT_EQ(f.Messages, std::vector<std::string>{kNoEaselImageMessage});
    EXPECT_TRUE(any.asked.empty());
    EXPECT_TRUE(f.Errors.empty());
    EXPECT_TRUE(f.Easel().IsEmpty());
    EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    for (TColourToolForm* w : {static_cast<TColourToolForm*>(CommonColorForm),
                               static_cast<TColourToolForm*>(WhiteBalanceForm)})
      EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(f.Form().Panel2->isEnabled());
  }
}

}  // namespace easel_edit_test
