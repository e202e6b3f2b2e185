// The program's start-up and main window: the splash wait on a fake clock,
// the entry with its splash and loop, the control table, the layout behaviour
// of the tool column, status bar and Magic Help band, closing, and the
// exception guard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScrollArea>
#include <QTextBrowser>
#include <QTextBlock>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/MainUnit.h"
#include "app/SplashUnit.h"
#include "core/iebitmap.h"
#include "platform/base/leakcheck.h"
#include "startup/iestartup.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace {

// A clock that only the wait's sleeps advance.
struct FakeClock {
  // Milliseconds in 32 bits, so adding a sleep wraps past the top as a real tick counter would.
  uint32_t now = 0;
  int sleeps = 0;
  // Runs once, at the first reading, which lets a test look at the program or throw in the middle
  // of its start.
  std::function<void()> onFirstTick;
  TSplashClock Clock() {
    TSplashClock c;
    c.Tick = [this] {
      if (onFirstTick) {
        // Moved out and cleared before the call, so a hook that throws or reads the clock itself
        // is not run again.
        auto f = std::move(onFirstTick);
        onFirstTick = nullptr;
        f();
      }
      return now;
    };
    c.Sleep = [this](int32_t ms) {
      ++sleeps;
      now += static_cast<uint32_t>(ms);
    };
    return c;
  }
};

std::unique_ptr<TMainForm> NewForm() {
  // One clock for every form, freed at exit (the form keeps only its calls).
  static FakeClock clock;
  // Each form starts from the same reading whatever earlier tests did. Its start-up wait then ends
  // at 9000 without any real delay.
  clock.now = 5000;
  return std::make_unique<TMainForm>(clock.Clock());
}

// Searches all descendants by object name and gives null when the name is missing or belongs to
// another type.
template <class T>
T* Find(QWidget& w, const char* name) {
  return w.findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

TEST(AppStartup, SplashWaitEndsAtTheFourthWholeSecond) {
  struct Case {
    uint32_t first, wantEnd;
  };
  // The wait counts from the start of the current second: 10999 lies in second 10, so it ends at
  // 14000 after 3001 ms, while 10000 waits the full 4000. The last case crosses the 32-bit wrap:
  // 4294966000 + 4000 is 4294970000, less 4294967296 gives 2704.
  const Case cases[] = {{10999, 14000}, {10000, 14000}, {10500, 14000}, {4294966795u, 2704}};
  for (const Case& c : cases) {
    FakeClock f;
    f.now = c.first;
    EXPECT_EQ(SplashWait(f.Clock()), c.wantEnd) << c.first;
    // The clock must stand exactly at the end, so the last sleep may not overshoot it.
    EXPECT_EQ(f.now, c.wantEnd);
    EXPECT_GT(f.sleeps, 1);  // short steps, never one long block
  }
}

// A window that cannot be made: the failure is shown, the windows made so far
// are freed, the family is shut down again and the program ends with 1.
TEST(AppStartup, AFailedStartIsShownAndEndsTheProgram) {
  // Compared with the count afterwards instead of with zero, so start-ups already held in the test
  // process do not matter.
  const int startCount = IEStartupCount();
  FakeClock f;
  f.now = 20000;
  // The first reading happens in the main window's start-up wait, so the throw comes with the
  // splash already made and the main window not yet finished.
  f.onFirstTick = [] { throw std::runtime_error("no clock"); };
  std::vector<std::string> shown;
  const auto savedShowError = ShowError;
  // Collects the message. The handler installed for the test application would report it as a test
  // failure, although here it is expected.
  ShowError = [&](const std::string& message) { shown.push_back(message); };
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  bool ran = false;
  const int rc = LumarisRun(*app, f.Clock(), [&](TMainForm&) { ran = true; });
  // Put back before the checks, because a failing ASSERT returns at once and the recorder refers
  // to a local vector.
  ShowError = savedShowError;
  EXPECT_EQ(rc, 1);
  // The callback is for a program that has started; a failed start must not reach it.
  EXPECT_FALSE(ran);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("no clock"), std::string::npos) << shown[0];
  EXPECT_EQ(MainForm, nullptr);
  EXPECT_EQ(SplashForm, nullptr);
  EXPECT_EQ(IEStartupCount(), startCount);
}

TEST(AppStartup, EntryShowsTheSplashFirstAndEndsWithExit) {
  const int startCount = IEStartupCount();
  FakeClock f;
  f.now = 20000;
  // Both start with the value that fails, so the checks hold only if the first-tick hook really
  // ran.
  bool splashPaintedBeforeMain = false, mainExisted = true;
  f.onFirstTick = [&] {
    // The first reading is the main window's start-up wait.
    splashPaintedBeforeMain = SplashForm && SplashForm->PaintCount() > 0 && SplashForm->isVisible();
    mainExisted = MainForm != nullptr;
  };
  bool splashHidden = false;
  // The -1 tells a palette that was never read from one that was read as empty.
  int paletteBefore = -1;
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  const int rc = LumarisRun(*app, f.Clock(), [&](TMainForm& form) {
    splashHidden = SplashForm && !SplashForm->isVisible();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Lumaris"));
    EXPECT_TRUE(form.isVisible());
    paletteBefore = form.VizidAdMView1->ImageCount();
    // Exit ends the program's loop, which lets LumarisRun return so that its cleanup can be
    // checked.
    form.bt_Exit->click();
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(splashPaintedBeforeMain);
  EXPECT_FALSE(mainExisted);
  EXPECT_TRUE(splashHidden);
  EXPECT_EQ(paletteBefore, 0);
  EXPECT_EQ(f.now, 24001u);  // the wait to 24 s, then the 1 ms pause
  EXPECT_EQ(MainForm, nullptr);
  EXPECT_EQ(SplashForm, nullptr);
  EXPECT_EQ(IEStartupCount(), startCount);
}

TEST(AppMainForm, ControlTable) {
  auto form = NewForm();
  struct Row {
    const char* name;
    const char* kind;
    const char* caption;
    const char* hint;
    int w, h;  // 0: not checked
  };
  // Empty captions and hints are compared too, so a button that should show only its glyph fails
  // if it gains text. Only a width or height of 0 is skipped.
  const Row rows[] = {
      {"bt_GenImages", "QToolButton", "Image(s)", "", 142, 34},
      {"bt_PhotoFix", "QToolButton", "Photo Fix", "", 142, 34},
      {"bt_GenTools", "QToolButton", "Tools", "", 142, 34},
      {"bt_About", "QToolButton", "About", "", 142, 34},
      {"bt_Exit", "QToolButton", "Exit", "Exit Program", 142, 34},
      {"bt_OpenImage", "QToolButton", "Open Image...", "", 129, 28},
      {"bt_Scan", "QToolButton", "Acquire...", "", 129, 28},
      {"bt_ScreenCapture", "QToolButton", "Screen Capture...", "", 129, 28},
      {"bt_SaveAs", "QToolButton", "Save Image(s) As...", "Save separate Images...", 129, 28},
      {"bt_Adobe", "QToolButton", "Save to PDF...", "Save as Adobe Acrobat (PDF file)", 129, 28},
      {"bt_Preferences", "QToolButton", "Preferences...", "Preferences...", 129, 28},
      {"bt_Print", "QToolButton", "Print...", "Print Image(s)...", 129, 28},
      {"bt_CommonColor", "QToolButton", "Color Correction...", "Color Correction...", 129, 28},
      {"bt_WhiteBalance", "QToolButton", "Color Balance...", "", 129, 28},
      {"bt_GrayScale", "QToolButton", "Gray Scale", "Gray Scale", 129, 28},
      {"bt_FlipLeft", "QToolButton", "Flip Left", "Flip Left", 129, 28},
      {"bt_FlipRight", "QToolButton", "Flip Right", "Flip Right", 129, 28},
      {"bt_HistAutoEqualise", "QToolButton", "Auto Contrast", "Auto Contrast", 129, 28},
      {"bt_SharpenBlur", "QToolButton", "Sharpen", "Sharpen", 129, 28},
      {"bt_Soften", "QToolButton", "Soften", "Soften", 129, 28},
      {"bt_CropBorder", "QToolButton", "Crop Image...", "Crop Image...", 129, 28},
      {"bt_Resize", "QToolButton", "Resample Image...", "Resample Image...", 129, 28},
      {"bt_Text", "QToolButton", "Add Text...", "Add Text...", 129, 28},
      {"bt_RedEye", "QToolButton", "Red Eye Remove...", "Red Eye Remove...", 129, 28},
      {"bt_OpenImage2", "QToolButton", "", "Open Image...", 38, 42},
      {"bt_CopyFromOutputPalette", "QToolButton", "", "Copy Selected Image", 38, 42},
      {"bt_PasteToInputPalette", "QToolButton", "", "Paste Image from Clipboard", 38, 42},
      {"bt_DeleteInputImages", "QToolButton", "", "Remove Selected Image(s)", 38, 42},
      {"bt_AddInputImage", "QToolButton", "Add", "Add Image to Easel", 0, 0},
      {"bt_AddToOutput", "QToolButton", "Add", "Add Prepared Image to Images Palette", 0, 0},
      {"cb_FitImage1", "QCheckBox", "Fit", "Fit Image", 0, 0},
      {"bt_ZoomIn", "QToolButton", "", "Zoom In", 38, 42},
      {"bt_ZoomNil", "QToolButton", "", "Zoom Nill", 38, 42},
      {"bt_ZoomOut", "QToolButton", "", "Zoom Out", 38, 42},
      {"bt_UndoBasicImage", "QToolButton", "", "Undo", 38, 42},
      {"bt_RedoBasicImage", "QToolButton", "", "Redo", 38, 42},
      {"cb_ViewMagicHelp", "QCheckBox", "View Magic Help", "", 0, 0},
      {"BasicStatusPanel", "QLabel", "Processing...", "", 185, 41},
      {"Panel14", "QLabel", "", "", 98, 0},
      {"ProgressBar2", "QProgressBar", "", "", 0, 0},
      {"HelpRichView", "QTextBrowser", "", "", 0, 0},
      {"VizidAdMView1", "TVizidAdMView", "", "", 0, 0},
      {"BasicImage", "TVizidAdView", "", "", 0, 0},
      {"LMDScrollBox1", "QScrollArea", "", "", 0, 0},
  };
  for (const Row& r : rows) {
    QWidget* w = Find<QWidget>(*form, r.name);
    ASSERT_NE(w, nullptr) << r.name;
    // Compares the exact class name, so a subclass with its own meta-object fails where an
    // inherits() check would pass.
    EXPECT_STREQ(w->metaObject()->className(), r.kind) << r.name;
    // Stays empty for widgets that are neither buttons nor labels, which is why the progress bar,
    // help text and view rows carry an empty caption.
    QString caption;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) caption = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) caption = l->text();
    EXPECT_EQ(caption.toStdString(), r.caption) << r.name;
    EXPECT_EQ(w->toolTip().toStdString(), r.hint) << r.name;
    if (r.w) {
      EXPECT_EQ(w->width(), r.w) << r.name;
    }
    if (r.h) {
      EXPECT_EQ(w->height(), r.h) << r.name;
    }
  }
  EXPECT_EQ(form->pn_Tools->width(), 162);
  EXPECT_EQ(form->Panel2->height(), 176);
  EXPECT_EQ(form->Panel7->height(), 74);
  EXPECT_EQ(form->Panel17->height(), 33);
  EXPECT_EQ(form->Panel5->height(), 24);
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Lumaris"));
  // The form is not shown in this test, so isVisible() would be false for every child.
  // isVisibleTo() asks whether the control would appear once the form does.
  EXPECT_FALSE(form->BasicStatusPanel->isVisibleTo(form.get()));
  EXPECT_FALSE(form->ProgressBar2->isVisibleTo(form.get()));
  EXPECT_TRUE(form->cb_ViewMagicHelp->isChecked());
  EXPECT_FALSE(form->cb_FitImage1->isChecked());
  // Palette and Easel settings.
  TVizidAdMView& p = *form->VizidAdMView1;
  EXPECT_EQ(p.ThumbWidth(), 151);
  EXPECT_EQ(p.ThumbHeight(), 151);
  EXPECT_EQ(p.HorizBorder(), 10);
  EXPECT_EQ(p.SelectionColor, 0xC08000u);
  EXPECT_EQ(p.Style(), iemsFlat);
  EXPECT_TRUE(p.EnableMultiSelect());
  // Equality, not a bit test: no other selection option may be set.
  EXPECT_EQ(p.MultiSelectionOptions, uint32_t(iemoSelectOnMouseUp));
  EXPECT_TRUE(p.SoftShadow.Enabled);
  EXPECT_FALSE(p.FillThumbnail);
  EXPECT_EQ(p.GradientEndColor, 0xFFFCF0u);
  EXPECT_EQ(p.InfoTextFont.Name, "Arial");
  EXPECT_EQ(p.InfoTextFont.Height, -12);
  EXPECT_EQ(form->BasicImage->Background(), 0xFFFCF0u);
  EXPECT_EQ(form->BasicImage->ZoomFilter(), rfLanczos3);
  // The same end colour as the form's own gradient, (191, 235, 255) in red, green, blue.
  EXPECT_EQ(form->BasicImage->GradientEndColor(), 0xFFEBBFu);
  EXPECT_EQ(form->BasicImage->BackgroundStyle(), iebsGradient);
}

TEST(AppMainForm, LayoutBehaviour) {
  auto form = NewForm();
  form->show();
  // Lets the pending show and layout events run, so that the sizes below are the final ones.
  QApplication::processEvents();
  // After start-up: zoom buttons on, "100%".
  EXPECT_TRUE(form->bt_ZoomIn->isEnabled());
  EXPECT_TRUE(form->bt_ZoomNil->isEnabled());
  EXPECT_TRUE(form->bt_ZoomOut->isEnabled());
  EXPECT_EQ(form->Label2->text(), QStringLiteral("100%"));
  // Fit and manual zoom exclude each other: while the view fits the image by itself the zoom
  // buttons are off, and the second click must bring them back.
  form->cb_FitImage1->click();
  EXPECT_FALSE(form->bt_ZoomIn->isEnabled());
  EXPECT_FALSE(form->bt_ZoomOut->isEnabled());
  EXPECT_TRUE(form->BasicImage->AutoFit());
  form->cb_FitImage1->click();
  EXPECT_TRUE(form->bt_ZoomIn->isEnabled());
  EXPECT_FALSE(form->BasicImage->AutoFit());

  // Each header toggles its group; the others keep theirs.
  struct G {
    QToolButton* header;
    QWidget* group;
    // Height of the open group; a folded one keeps just the 34 pixels of its header. The heights
    // agree with 28 pixels for each command button and 3 more: 34 + 7 * 28 + 3 is 233, with eight
    // buttons 261, with four 149.
    int full;
  };
  const G groups[] = {{form->bt_GenImages, form->PanelImages, 233},
                      {form->bt_PhotoFix, form->PanelPhotoFix, 261},
                      {form->bt_GenTools, form->PanelTools, 149}};
  for (const G& g : groups) EXPECT_EQ(g.group->height(), 34);
  for (size_t i = 0; i < 3; ++i) {
    groups[i].header->click();
    QApplication::processEvents();
    // Groups opened in earlier rounds must stay open. After the second click the heights are 233,
    // 261 and 34.
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(groups[j].group->height(), j <= i ? groups[j].full : 34) << i << j;
  }
  // Folding the middle group checks that a header also closes its group, and that its neighbour
  // above does not follow.
  groups[1].header->click();
  QApplication::processEvents();
  EXPECT_EQ(groups[1].group->height(), 34);
  EXPECT_EQ(groups[0].group->height(), 233);

  // "View Magic Help" folds the band.
  form->cb_ViewMagicHelp->click();
  // The fold works through the height limit, which can be read at once without waiting for the
  // layout.
  EXPECT_EQ(form->Panel7->maximumHeight(), 0);
  form->cb_ViewMagicHelp->click();
  EXPECT_EQ(form->Panel7->maximumHeight(), 74);

  // The two "Add" buttons share their bar; "Processing..." stays centred.
  for (int width : {719, 720, 851, 900}) {
    form->resize(width, 640);
    QApplication::processEvents();
    const int w = form->Panel17->width();
    // Integer halving leaves the odd pixel to the other button: a bar of 557 gives 278 here and
    // 279 to bt_AddInputImage. The sum and the right edge below rule out a gap or an overhang.
    EXPECT_EQ(form->bt_AddToOutput->width(), w / 2) << width;
    EXPECT_EQ(form->bt_AddInputImage->width() + form->bt_AddToOutput->width(), w);
    EXPECT_EQ(form->bt_AddToOutput->x() + form->bt_AddToOutput->width(), w);
    // 185 by 41 is the label's fixed size. Half of the remaining space is rounded down, so a view
    // 501 wide puts it at 158.
    EXPECT_EQ(form->BasicStatusPanel->x(), (form->BasicImage->width() - 185) / 2);
    EXPECT_EQ(form->BasicStatusPanel->y(), (form->BasicImage->height() - 41) / 2);
  }
  form->hide();
}

TEST(AppMainForm, MagicHelpDefaultTopic) {
  auto form = NewForm();
  std::string body;
  for (const TMagicHelpItem& i : TMainForm::DefaultTopic())
    if (i.Style != 1) body += i.Text;
  // An exact match of the whole text, so the items must be joined with no separators added between
  // them.
  EXPECT_EQ(form->HelpRichView->toPlainText().toStdString(), "Lumaris\n" + body);
  const QTextBlock title = form->HelpRichView->document()->firstBlock();
  // Takes the format of the first run of characters in the title, since character formats belong
  // to fragments and not to the block.
  const QTextCharFormat f = title.begin().fragment().charFormat();
  EXPECT_EQ(title.text(), QStringLiteral("Lumaris"));
  EXPECT_EQ(f.foreground().color(), QColor(0, 0, 128));
  EXPECT_EQ(f.fontWeight(), QFont::Bold);
  EXPECT_EQ(f.fontPointSize(), 9);
  EXPECT_NE(body.find("\"Lumaris\" made for photography-enthusiasts."), std::string::npos);
}

TEST(AppMainForm, ExitClearsThePaletteWithoutAPrompt) {
  auto form = NewForm();
  form->show();
  TIEBitmap img(20, 10, ie24RGB);
  for (int i = 0; i < 3; ++i) form->VizidAdMView1->AppendIEBitmap(&img);
  // Confirms the palette was filled, so the 0 at the end is the work of Exit.
  ASSERT_EQ(form->VizidAdMView1->ImageCount(), 3);
  // A modal prompt would hold this call up with nobody to answer it; the test goes on because none
  // appears.
  form->bt_Exit->click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->VizidAdMView1->ImageCount(), 0);
}

TEST(AppMainForm, ExceptionGuardShowsTheMessage) {
  std::string shown;
  auto saved = ShowError;
  ShowError = [&](const std::string& m) { shown = m; };
  auto form = NewForm();
  QObject::connect(form->bt_About, &QToolButton::clicked, [] { throw std::runtime_error("About is not ready"); });
  // click() emits its signal directly without passing through the application's notify, so the
  // guard is called by hand here. It must swallow the exception and give false, not the true of a
  // normal return.
  EXPECT_FALSE(GuardedCall([&] {
    form->bt_About->click();
    return true;
  }));
  EXPECT_EQ(shown, "About is not ready");
  // The same click as mouse events delivered by the application object: its
  // notify is the guard, so the exception stops there and is shown.
  ASSERT_NE(dynamic_cast<TLumarisApplication*>(QCoreApplication::instance()), nullptr);
  form->show();
  // Cleared because the second half expects the same text, which would otherwise still be there
  // from the first.
  shown.clear();
  const QPointF at(form->bt_About->width() / 2.0, form->bt_About->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, form->bt_About->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // The button state is empty here because it describes what is still held after the release. The
  // release lies inside the button, so it completes the click and emits the signal.
  QMouseEvent release(QEvent::MouseButtonRelease, at, form->bt_About->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  {
    // The exception unwinds through QApplication::notify, which then never
    // frees the copy of the event it made: Qt's block, left out of the leak
    // check for these two calls only.
    TForeignAllocScope qtUnwound;
    QCoreApplication::sendEvent(form->bt_About, &press);
    QCoreApplication::sendEvent(form->bt_About, &release);
  }
  EXPECT_EQ(shown, "About is not ready");
  // The window keeps working.
  form->bt_GenTools->click();
  // 149 is the open height of this group. The limit is checked because no layout pass has run
  // since the click.
  EXPECT_EQ(form->PanelTools->maximumHeight(), 149);
  form->hide();
  // The recorder refers to a local string, so it must not stay installed after the test.
  ShowError = saved;
}

TEST(AppMainForm, ColoursAndGradient) {
  // The low byte is red and the high byte blue, the reverse of QColor's argument order; the pure
  // red case below would come out blue if they were swapped.
  EXPECT_EQ(ColorToQColor(0xFFEBBF), QColor(191, 235, 255));
  EXPECT_EQ(ColorToQColor(0x0000FF), QColor(255, 0, 0));
  auto form = NewForm();
  form->resize(719, 600);
  // The form's own painting (its children left out): every row is the band
  // of its vertical gradient from white to the end colour.
  QImage own(form->size(), QImage::Format_RGB32);
  // Every expected colour has blue at 255, so a pixel the form leaves unpainted stays black and
  // fails.
  own.fill(Qt::black);
  // Empty flags leave out both the children and the window background that Qt would draw, so what
  // remains comes from the form's own paint handler.
  form->render(&own, QPoint(), QRegion(), QWidget::RenderFlags());
  // At least one step, because the band search below divides by it.
  const int steps = std::max(form->Steps, 1), hgt = form->height();
  for (int y = 0; y < hgt; ++y) {
    // Finds the last band that begins at or above this row. With 600 rows and 120 steps band 1
    // begins at row 5 and band 2 at row 10, so row 7 is in band 1.
    int band = 0;
    while (band + 1 < steps && hgt * (band + 1) / steps <= y) ++band;
    // Dividing by steps - 1 makes the last band reach the end colour exactly. A single band would
    // divide by zero, so it stays at the start colour.
    const double t = steps > 1 ? double(band) / (steps - 1) : 0.0;
    // Band 60 of 120 gives t of about 0.504 and so (223, 245, 255). Blue is 255 at both ends and
    // needs no blending.
    const QColor want(int(std::lround(255 + (191 - 255) * t)), int(std::lround(255 + (235 - 255) * t)), 255);
    // Both edges and the middle must agree, since the colour may change only from row to row.
    // ASSERT stops at the first wrong pixel instead of reporting one for each row.
    for (int x : {0, form->width() / 2, form->width() - 1}) ASSERT_EQ(QColor(own.pixel(x, y)), want) << x << "," << y;
  }
  EXPECT_EQ(QColor(own.pixel(0, 0)), QColor(255, 255, 255));
  EXPECT_EQ(QColor(own.pixel(0, hgt - 1)), QColor(191, 235, 255));
  TGradientPanel panel;
  panel.StartColor = clWhite;
  panel.EndColor = 0xFFEBBF;
  panel.Steps = 120;
  // 240 rows over 120 steps make bands two rows high, so row 0 lies in the first band and row 239
  // in the last.
  panel.resize(40, 240);
  const QImage pg = panel.grab().toImage();
  EXPECT_EQ(QColor(pg.pixel(20, 0)), QColor(255, 255, 255));
  EXPECT_EQ(QColor(pg.pixel(20, 239)), QColor(191, 235, 255));
}

// Every command button of the tool column has room for its whole caption
// beside its glyph within the button's 1-pixel padding (none is drawn elided
// at the column's fixed button size).
TEST(AppMainForm, CommandCaptionsFitTheirButtons) {
  auto form = NewForm();
  form->show();
  int checked = 0;
  for (QToolButton* b : form->pn_Tools->findChildren<QToolButton*>()) {
    if (b->width() != 129) continue;  // the group headers are not command buttons
    ++checked;
    // The caption in the button's own font, its glyph, and 4 pixels between and around them. With
    // a 16-pixel glyph, 107 of the 127 usable pixels are left for the text.
    const int need = b->fontMetrics().horizontalAdvance(b->text()) + b->iconSize().width() + 4;
    EXPECT_LE(need, b->width() - 2) << b->objectName().toStdString() << " \"" << b->text().toStdString() << "\"";
  }
  // The control table lists 19 buttons of this width. Without this check the test would pass if
  // the width filter matched none.
  EXPECT_GE(checked, 19);
}
