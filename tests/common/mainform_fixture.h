// The program's windows for tests of the main window's commands: created in
// the program's order (CreateProgramWindows, as the entry makes them) on a
// clock that never waits, the main window shown, ShowError recording its
// messages instead of showing a box, and the steps a test needs around a
// command: open a file through "Open Image...", save the Easel, click a
// control, read the Easel's pixels. One object per test; the windows go when it goes.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QFileInfo>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/guiwait.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

class MainFormFixture {
public:
  MainFormFixture() {
    ClearPendingQuit();
    fSavedShowError = ShowError;
    ShowError = [this](const std::string& message) { Errors.push_back(message); };
    fSavedShowMessage = ShowMessage;
    ShowMessage = [this](const std::string& message) { Messages.push_back(message); };
    // An earlier test may have left the pointer where a control of the new
    // window will be: park it outside, so no control starts hovered.
    QCursor::setPos(-10000, -10000);
    CreateProgramWindows(NoWaitClock());
    MainForm->show();
    QApplication::processEvents();
  }
  ~MainFormFixture() {
    FreeProgramWindows();
    ShowError = fSavedShowError;
    ShowMessage = fSavedShowMessage;
    ClearPendingQuit();
  }
  MainFormFixture(const MainFormFixture&) = delete;
  MainFormFixture& operator=(const MainFormFixture&) = delete;

  TMainForm& Form() { return *MainForm; }
  TVizidAdView& Easel() { return *MainForm->BasicImage; }
  // A control of the main window by its name (nullptr when there is none).
  template <class T = QWidget>
  T* Find(const char* name) {
    return MainForm->findChild<T*>(QString::fromLatin1(name));
  }

  // A splash clock whose every reading is a second later: the start-up wait
  // ends after a few readings and never sleeps.
  static TSplashClock NoWaitClock() {
    auto now = std::make_shared<uint32_t>(0);
    TSplashClock c;
    c.Tick = [now] { return *now += 1000; };
    c.Sleep = [](int32_t) {};
    return c;
  }

  // Opens an image file as the user does: "Open Image..." (the palette's
  // open button), the path typed into the dialog's name box and confirmed.
  // The file's images join the palette and the last goes on the Easel. True
  // when the palette gained an image and no error was shown.
  bool OpenImage(const std::string& file) {
    const int32_t before = MainForm->VizidAdMView1->ImageCount();
    const size_t errors = Errors.size();
    // A relative name means the test's working folder, not the dialog's.
    const std::string path = QFileInfo(QString::fromStdString(file)).absoluteFilePath().toStdString();
    WhenDialogShows<QFileDialog>([path](QFileDialog& d) { TypeFileName(d, path, true); });
    Click("bt_OpenImage2");
    return MainForm->VizidAdMView1->ImageCount() > before && Errors.size() == errors;
  }
  // Lets the window run until the palette's work on a worker has ended: an
  // open has read its files (the images in the palette, the last on the
  // Easel), a paste has added its image, a copy has placed its own.
  static void WaitForPalette() {
    QApplication::processEvents();
    while (MainForm && MainForm->PaletteBusy()) GuiWait(5);
    QApplication::processEvents();
  }
  // Puts a copy of a bitmap on the Easel (as a palette item would be put there).
  void PutOnEasel(TIEBitmap& image) {
    Easel().IEBitmap()->Assign(&image);
    Easel().Update();
  }
  // Saves the Easel's image; the format follows the extension. True when it was written.
  bool SaveEasel(const std::string& file) {
    TVizidAdIO* io = Easel().GetIO();
    io->SaveToFile(file);
    return !io->Aborting();
  }

  // A left click in the middle of a button, as the user makes it (nothing on
  // a disabled one).
  static void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  // By name, as the user clicks and then waits: until the palette's work the
  // click started on a worker (an open, a paste, a copy) has ended.
  void Click(const char* name) {
    Click(Find<QAbstractButton>(name));
    WaitForPalette();
  }

  // A click on a thumbnail list's item, scrolled to the top first (Shift or
  // Ctrl extend the selection); a failure when the item is not shown.
  static void ClickThumbnail(TVizidAdMView& list, int32_t index, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    list.SetViewXY(0, 0);
    for (int y = 0; y < list.viewport()->height(); y += 4)
      for (int x = 0; x < list.viewport()->width(); x += 4)
        if (list.ImageAtPos(x, y) == index) {
          QTest::mouseClick(list.viewport(), Qt::LeftButton, modifiers, QPoint(x, y));
          return;
        }
    ADD_FAILURE() << "item " << index << " not shown";
  }

  // A double click on a thumbnail list's item, scrolled to the top first (the
  // item selected by a click before); a failure when the item is not shown.
  static void DoubleClickThumbnail(TVizidAdMView& list, int32_t index) {
    ClickThumbnail(list, index);
    list.SetViewXY(0, 0);
    for (int y = 0; y < list.viewport()->height(); y += 4)
      for (int x = 0; x < list.viewport()->width(); x += 4)
        if (list.ImageAtPos(x, y) == index) {
          QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, QPoint(x, y));
          return;
        }
    ADD_FAILURE() << "item " << index << " not shown";
  }

  // One small item in the palette and on the Easel, so that a change shows.
  void PutOneImage() {
    TIEBitmap image(5, 4, ie24RGB);
    image.GetScanline(1)[2] = 200;
    Form().AppendPaletteImage(&image, "Prepared", clWhite);
    Form().VizidAdMView1DblClick();
  }
  // The caption above palette item i and its info line; "" where it has none.
  std::string PaletteTopCaption(int32_t i) {
    TIEMText* t = Form().VizidAdMView1->GetImageTopText(i);
    return t ? t->Caption() : "";
  }
  std::string PaletteInfoCaption(int32_t i) {
    TIEMText* t = Form().VizidAdMView1->GetImageInfoText(i);
    return t ? t->Caption() : "";
  }

  // A checksum of a thumbnail list's images, selection and count, to see
  // that nothing changed.
  static uint64_t ListChecksum(TVizidAdMView& list) {
    uint64_t h = static_cast<uint64_t>(list.ImageCount()) * 1000003u + static_cast<uint64_t>(list.SelectedImage());
    for (int32_t i = 0; i < list.ImageCount(); ++i) {
      TIEBitmap b;
      list.CopyToIEBitmap(i, &b);
      h = h * 31 + Checksum(b) + (list.IsSelected(i) ? 7 : 0);
    }
    return h;
  }

  // Whether a caption (a label or a button's text) shows whole in a grab of
  // its window: as wide as its text needs, inside the window, and its text's
  // last dark pixel short of its right edge (a clipped text runs into it).
  static ::testing::AssertionResult ShownWhole(QWidget& caption) {
    QWidget& window = *caption.window();
    const std::string name = caption.objectName().toStdString();
    if (caption.width() < caption.sizeHint().width())
      return ::testing::AssertionFailure() << name << " is " << caption.width() << " wide, its text needs "
                                           << caption.sizeHint().width();
    const QRect r(caption.mapTo(&window, QPoint(0, 0)), caption.size());
    if (!window.rect().contains(r)) return ::testing::AssertionFailure() << name << " reaches past its window";
    const QImage shot = window.grab(r).toImage();
    int last = -1;
    for (int x = 0; x < shot.width(); ++x)
      for (int y = 0; y < shot.height(); ++y)
        if (qGray(shot.pixel(x, y)) < 110) last = x;
    if (last < 0) return ::testing::AssertionFailure() << name << " shows no text";
    if (last >= shot.width() - 2 * shot.devicePixelRatio())
      return ::testing::AssertionFailure() << name << "'s text runs into its right edge";
    return ::testing::AssertionSuccess();
  }

  // After a command that changed the Easel from `before`: the Easel differs
  // from before, "Undo" gives before back exactly, "Redo" the changed image
  // again, and no error was shown on the way.
  ::testing::AssertionResult UndoAndRedoSwap(uint64_t before) {
    const uint64_t after = EaselChecksum();
    if (after == before) return ::testing::AssertionFailure() << "the command left the Easel as it was";
    Click("bt_UndoBasicImage");
    if (EaselChecksum() != before) return ::testing::AssertionFailure() << "Undo did not give the earlier image back";
    Click("bt_RedoBasicImage");
    if (EaselChecksum() != after) return ::testing::AssertionFailure() << "Redo did not give the changed image back";
    if (!Errors.empty()) return ::testing::AssertionFailure() << "an error was shown: " << Errors.front();
    return ::testing::AssertionSuccess();
  }

  // No error was shown; else the first one, in the failure's words.
  ::testing::AssertionResult NoErrors() const {
    if (Errors.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Errors.size() << " error(s) shown, the first: " << Errors.front();
  }

  // A checksum of the Easel's size, pixel format and pixels (row padding left out).
  uint64_t EaselChecksum() { return Checksum(*Easel().IEBitmap()); }
  static uint64_t Checksum(TIEBitmap& b) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    const int32_t head[3] = {b.Width(), b.Height(), static_cast<int32_t>(b.PixelFormat())};
    mix(reinterpret_cast<const uint8_t*>(head), sizeof head);
    const size_t rowBytes = (static_cast<size_t>(b.Width()) * b.BitCount() + 7) / 8;
    for (int32_t y = 0; y < b.Height(); ++y) mix(b.GetScanline(y), rowBytes);
    return h;
  }

  // Closing the main window ends the application's loop (QCoreApplication::
  // exit). Outside a running loop that leaves the thread's quit flag set, and
  // every later modal loop (a dialog's exec) would end at once; one run of the
  // application's loop clears the flag.
  static void ClearPendingQuit() {
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
  }

  // What ShowError was given, in order.
  std::vector<std::string> Errors;
  // What ShowMessage was given, in order.
  std::vector<std::string> Messages;

private:
  std::function<void(const std::string&)> fSavedShowError;
  std::function<void(const std::string&)> fSavedShowMessage;
};

// A large-format drawing scan: a one-bit 16000x16000 Group 4 TIFF of some
// 50 KB holding a grid of lines 40 pixels wide (made by Pillow). True when made.
inline bool MakeDrawingScan(const std::string& path) {
  return RunTool("/usr/bin/python3 -c \"from PIL import Image, ImageDraw\n"
                 "im = Image.new('1', (16000, 16000), 1)\n"
                 "d = ImageDraw.Draw(im)\n"
                 "for i in range(0, 16000, 400):\n"
                 "  d.rectangle([i, 0, i + 39, 15999], fill=0)\n"
                 "  d.rectangle([0, i, 15999, i + 39], fill=0)\n"
                 "im.save('" + path + "', compression='group4')\"") == 0;
}

// Clicks the launcher button of an Easel tool window whose entry in
// EaselTools is show and whose window is form, with drive acting on the shown
// modal window once it is up (after pending events ran; a window may first
// wait for its copy of the Easel's image, made on a worker); a window drive
// leaves open is cancelled. Answers the window's result.
template <class F>
int RunEaselTool(MainFormFixture& f, std::function<int()> TEaselTools::*show, F*& form, const char* button,
                 const std::function<void(F&)>& drive) {
  int rc = 0;
  std::function<int()>& entry = f.Form().EaselTools.*show;
  const std::function<int()> saved = entry;
  // Looks every few milliseconds until the window is up; it stops looking
  // once the launcher has returned.
  auto looking = std::make_shared<bool>(true);
  auto act = std::make_shared<std::function<void()>>();
  *act = [&, looking, weak = std::weak_ptr<std::function<void()>>(act)] {
    if (!*looking) return;
    if (QApplication::activeModalWidget() != form) {
      if (auto again = weak.lock()) QTimer::singleShot(5, [again] { (*again)(); });
      return;
    }
    *looking = false;
    QApplication::processEvents();
    drive(*form);
    if (form->isVisible()) form->done(2);
  };
  entry = [&] { return rc = saved(); };
  QTimer::singleShot(0, [act] { (*act)(); });
  f.Click(button);
  const bool shown = !*looking;
  *looking = false;
  EXPECT_TRUE(shown) << "the window of " << button << " never came up";
  entry = saved;
  return rc;
}
