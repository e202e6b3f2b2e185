// The two colour windows, "Common Color Correction" and "Color Balance",
// driven through their real controls over the main window: a photo corrected
// and balanced against ImageMagick and undone; the preview and its one
// refresh a step; track bars and spin edits in step; every way of closing;
// the main window's panels while one shows; and the main window closed under one.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QShortcut>
#include <QToolButton>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/CommonColorUnit.h"
#include "app/WhiteBalanceUnit.h"
#include "core/iebitmap.h"
#include "platform/graphics/bitmap.h"
#include "processing/vizidadproc.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

std::unique_ptr<TIEBitmap> Uniform(int32_t w, int32_t h, uint8_t b, uint8_t g, uint8_t r) {
  auto out = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = out->GetScanline(y) + 3 * x;
      p[0] = b, p[1] = g, p[2] = r;
    }
  return out;
}

std::unique_ptr<TIEBitmap> Colourful(int32_t w, int32_t h) {
  auto out = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = out->GetScanline(y) + 3 * x;
      p[0] = static_cast<uint8_t>(x * 5 + y), p[1] = static_cast<uint8_t>(x * y), p[2] = static_cast<uint8_t>(250 - 2 * y);
    }
  return out;
}

// One pixel of an image as (B, G, R), whatever its format.
std::vector<int> BGR(TIEBitmap& b, int32_t x, int32_t y) {
  const TRGB p = b.GetPixelAsRGB(x, y);
  return {p.b, p.g, p.r};
}

// Keys on a control, as many times as asked.
void Keys(QWidget* w, Qt::Key key, int times) {
  for (int i = 0; i < times; ++i) QTest::keyClick(w, key);
}

// The largest difference between two files in 8-bit levels, by ImageMagick.
double PeakDifference(const std::string& a, const std::string& b) {
  const std::string out = CaptureOutput("compare -metric PAE " + ShellQuote(a) + " " + ShellQuote(b) + " null: 2>&1");
  const size_t open = out.find('(');
  if (open == std::string::npos) return 1e9;
  return std::stod(out.substr(open + 1)) * 255.0;
}

std::string Differing(const std::string& a, const std::string& b) {
  return TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(a) + " " + ShellQuote(b) + " null: 2>&1"));
}

// Opens one of the two windows through its launcher.
TColourToolForm& Open(MainFormFixture& f, bool balance) {
  f.Click(balance ? "bt_WhiteBalance" : "bt_CommonColor");
  QApplication::processEvents();
  TColourToolForm* d = balance ? static_cast<TColourToolForm*>(WhiteBalanceForm) : CommonColorForm;
  EXPECT_TRUE(d->isVisible());
  return *d;
}

}  // namespace

TEST(ColourForms, ControlsAndLook) {
  MainFormFixture f;
  f.PutOnEasel(*Colourful(800, 600));
  TCommonColorForm& c = static_cast<TCommonColorForm&>(Open(f, false));
  EXPECT_EQ(c.windowTitle(), QStringLiteral("Common Color Correction"));
  EXPECT_EQ(c.size(), QSize(535, 303));
  EXPECT_TRUE(c.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(c.isModal());
  EXPECT_EQ(c.parentWidget(), &f.Form());
  EXPECT_EQ(c.PreviewImage->objectName(), QStringLiteral("CommonColorImage"));
  EXPECT_EQ(c.tb_Gamma->minimum(), 1);
  EXPECT_EQ(c.tb_Gamma->maximum(), 600);
  EXPECT_EQ(c.tb_Gamma->tickPosition(), QSlider::TicksBothSides);
  EXPECT_EQ(c.tb_Brightness->minimum(), -100);
  EXPECT_EQ(c.se_Gamma->text(), QStringLiteral("1.00"));
  for (QAbstractSpinBox* box : {static_cast<QAbstractSpinBox*>(c.se_Brightness), static_cast<QAbstractSpinBox*>(c.se_Gamma)})
    EXPECT_FALSE(box->findChild<QLineEdit*>()->isReadOnly());
  // The preview base: 306 pixels wide, the proportions kept, 32 bits.
  ASSERT_NE(c.PreviewBase(), nullptr);
  EXPECT_EQ(c.PreviewBase()->Width(), 306);
  EXPECT_EQ(c.PreviewBase()->Height(), 229);
  EXPECT_EQ(c.PreviewBase()->PixelFormat(), pf32bit);
  EXPECT_EQ(c.Backup()->PixelFormat(), pf32bit);
  EXPECT_EQ(c.Backup()->Width(), 800);
  // The main window while it shows: palette, "Add" bar, tools, "Undo" and
  // "Redo" disabled; zoom and "Fit" usable.
  TMainForm& m = f.Form();
  for (QWidget* w : {m.Panel2, m.Panel17, m.pn_Tools, static_cast<QWidget*>(m.bt_UndoBasicImage),
                     static_cast<QWidget*>(m.bt_RedoBasicImage)})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  for (QWidget* w : {static_cast<QWidget*>(m.bt_ZoomIn), static_cast<QWidget*>(m.bt_ZoomOut),
                     static_cast<QWidget*>(m.bt_ZoomNil), static_cast<QWidget*>(m.cb_FitImage1)})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_EQ(m.VizidAdMView1->GradientEndColor, clBtnFace);
  MainFormFixture::Click(c.bt_Cancel);
  EXPECT_FALSE(c.isVisible());
  for (QWidget* w : {m.Panel2, m.Panel17, m.pn_Tools, static_cast<QWidget*>(m.bt_UndoBasicImage),
                     static_cast<QWidget*>(m.bt_RedoBasicImage)})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_EQ(m.VizidAdMView1->GradientEndColor, 0xFFFCF0u);
  EXPECT_EQ(c.Backup(), nullptr);
  EXPECT_EQ(c.PreviewBase(), nullptr);

  TWhiteBalanceForm& w = static_cast<TWhiteBalanceForm&>(Open(f, true));
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Color Balance"));
  EXPECT_EQ(w.size(), QSize(479, 308));
  EXPECT_EQ(w.PreviewImage->objectName(), QStringLiteral("WhiteBalanceImage"));
  EXPECT_EQ(w.cb_Green->size(), QSize(15, 15));
  EXPECT_EQ(w.tb_Blue->maximum(), 200);
  EXPECT_EQ(w.se_Red->value(), 100);
  EXPECT_FALSE(m.pn_Tools->isEnabled());
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(m.pn_Tools->isEnabled());
  // A click on the main window takes the keys; Esc there cancels the colour
  // window too (the window system decides which window is active, so the
  // main window's key is fired here as its shortcut).
  Open(f, true);
  int escapes = 0;
  for (QShortcut* k : m.findChildren<QShortcut*>())
    if (k->key() == QKeySequence(Qt::Key_Escape)) {
      ++escapes;
      emit k->activated();
    }
  EXPECT_EQ(escapes, 1);
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(m.pn_Tools->isEnabled());
  EXPECT_TRUE(f.Errors.empty());
}

// A track bar step sets its spin edit and a spin step its track bar, each
// with one refresh of the preview.
TEST(ColourForms, TrackBarsAndSpinEditsInStep) {
  MainFormFixture f;
  f.PutOnEasel(*Colourful(120, 90));
  TCommonColorForm& c = static_cast<TCommonColorForm&>(Open(f, false));
  int refreshes = c.PreviewRefreshes();
  QTest::keyClick(c.tb_Brightness, Qt::Key_Down);
  EXPECT_EQ(c.se_Brightness->value(), -1);
  EXPECT_EQ(c.PreviewRefreshes(), refreshes + 1);
  Keys(c.tb_Brightness, Qt::Key_PageDown, 3);
  Keys(c.tb_Brightness, Qt::Key_Down, 6);
  EXPECT_EQ(c.tb_Brightness->value(), -37);
  EXPECT_EQ(c.se_Brightness->value(), -37);
  refreshes = c.PreviewRefreshes();
  QTest::keyClick(c.se_Contrast, Qt::Key_Up);
  EXPECT_EQ(c.tb_Contrast->value(), 1);
  EXPECT_EQ(c.PreviewRefreshes(), refreshes + 1);
  // The gamma spin edit in hundredths: 1.00 up by 150 steps is 2.50 and 250.
  Keys(c.se_Gamma, Qt::Key_PageUp, 15);
  EXPECT_EQ(c.se_Gamma->text(), QStringLiteral("2.50"));
  EXPECT_EQ(c.tb_Gamma->value(), 250);
  Keys(c.tb_Gamma, Qt::Key_Down, 3);
  EXPECT_EQ(c.se_Gamma->text(), QStringLiteral("2.47"));
  // A number typed over a spin edit's text moves its track bar and the
  // preview once it is entered (Enter or Tab); one past the range stops
  // short of it; gamma takes decimals.
  c.se_Saturation->selectAll();
  refreshes = c.PreviewRefreshes();
  QTest::keyClicks(c.se_Saturation, QStringLiteral("55"));
  QTest::keyClick(c.se_Saturation, Qt::Key_Return);
  EXPECT_TRUE(c.isVisible());
  EXPECT_EQ(c.se_Saturation->value(), 55);
  EXPECT_EQ(c.tb_Saturation->value(), 55);
  EXPECT_GT(c.PreviewRefreshes(), refreshes);
  c.se_Brightness->selectAll();
  QTest::keyClicks(c.se_Brightness, QStringLiteral("-250"));
  QTest::keyClick(c.se_Brightness, Qt::Key_Return);
  EXPECT_EQ(c.se_Brightness->value(), -25);
  EXPECT_GE(c.se_Brightness->value(), -100);
  EXPECT_EQ(c.tb_Brightness->value(), c.se_Brightness->value());
  c.se_Gamma->selectAll();
  QTest::keyClicks(c.se_Gamma, QStringLiteral("1.75"));
  QTest::keyClick(c.se_Gamma, Qt::Key_Return);
  EXPECT_EQ(c.se_Gamma->text(), QStringLiteral("1.75"));
  EXPECT_EQ(c.tb_Gamma->value(), 175);
  MainFormFixture::Click(c.bt_Cancel);
}

TEST(ColourForms, BalanceOfAUniformImage) {
  MainFormFixture f;
  f.PutOnEasel(*Uniform(64, 48, 100, 100, 100));
  const uint64_t before = f.EaselChecksum();
  TWhiteBalanceForm& w = static_cast<TWhiteBalanceForm&>(Open(f, true));
  TIEBitmap* preview = w.PreviewImage->IEBitmap();
  EXPECT_EQ(BGR(*preview, 5, 5), (std::vector<int>{100, 100, 100}));
  // Unchecking green turns the preview's green to 0 at once and disables its controls.
  MainFormFixture::Click(w.cb_Green);
  EXPECT_EQ(BGR(*preview, 5, 5), (std::vector<int>{100, 0, 100}));
  EXPECT_FALSE(w.tb_Green->isEnabled());
  EXPECT_FALSE(w.se_Green->isEnabled());
  Keys(w.tb_Red, Qt::Key_PageUp, 5);
  EXPECT_EQ(w.se_Red->value(), 150);
  EXPECT_EQ(BGR(*preview, 5, 5), (std::vector<int>{100, 0, 150}));
  // "Preview" tries it on the Easel; "Restore" goes back and resets the controls.
  MainFormFixture::Click(w.bt_PreviewCommonColor);
  EXPECT_EQ(BGR(*f.Easel().IEBitmap(), 7, 9), (std::vector<int>{100, 0, 150}));
  EXPECT_FALSE(f.Form().BasicStatusPanel->isVisible());
  MainFormFixture::Click(w.bt_Restore);
  EXPECT_EQ(f.EaselChecksum(), before);
  EXPECT_TRUE(w.cb_Green->isChecked());
  EXPECT_TRUE(w.tb_Green->isEnabled());
  EXPECT_EQ(w.tb_Red->value(), 100);
  EXPECT_EQ(w.se_Red->value(), 100);
  EXPECT_EQ(BGR(*preview, 5, 5), (std::vector<int>{100, 100, 100}));
  // The same settings accepted.
  MainFormFixture::Click(w.cb_Green);
  Keys(w.tb_Red, Qt::Key_PageUp, 5);
  MainFormFixture::Click(w.bt_AcceptCommonColor);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(BGR(*f.Easel().IEBitmap(), 63, 47), (std::vector<int>{100, 0, 150}));
  // The values stay for the next opening, which starts from them.
  Open(f, true);
  EXPECT_FALSE(w.cb_Green->isChecked());
  EXPECT_EQ(w.tb_Red->value(), 150);
  EXPECT_EQ(BGR(*preview, 5, 5), (std::vector<int>{100, 0, 225}));
  MainFormFixture::Click(w.bt_Cancel);
  EXPECT_TRUE(f.Errors.empty());
}

// Every way out but "Accept" leaves the Easel byte for byte as it was, even
// after "Preview", also for a palette image, which a 32-bit copy would not
// give back exactly. "Accept" at the start values keeps every colour (a
// palette image comes back in true colour, as every correction gives it).
TEST(ColourForms, WaysOfClosing) {
  const std::vector<std::pair<const char*, std::function<void(TColourToolForm&)>>> ways = {
      {"close box after Preview",
       [](TColourToolForm& d) {
         MainFormFixture::Click(d.bt_PreviewCommonColor);
         d.close();
       }},
      {"Esc", [](TColourToolForm& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"Cancel after Preview",
       [](TColourToolForm& d) {
         MainFormFixture::Click(d.bt_PreviewCommonColor);
         MainFormFixture::Click(d.bt_Cancel);
       }},
  };
  for (bool palette : {false, true})
    for (bool balance : {false, true}) {
      MainFormFixture f;
      auto image = Colourful(90, 70);
      if (palette) {
        ASSERT_TRUE(image->SetPixelFormat(ie8p));
      }
      f.PutOnEasel(*image);
      const uint64_t before = f.EaselChecksum();
      for (const auto& [name, close] : ways) {
        SCOPED_TRACE(::testing::Message() << name << (balance ? " balance" : " correction")
                                          << (palette ? " palette" : ""));
        TColourToolForm& d = Open(f, balance);
        // Values that change the image.
        if (balance)
          Keys(static_cast<TWhiteBalanceForm&>(d).tb_Blue, Qt::Key_PageDown, 4);
        else
          Keys(static_cast<TCommonColorForm&>(d).tb_Contrast, Qt::Key_PageUp, 4);
        close(d);
        EXPECT_FALSE(d.isVisible());
        EXPECT_FALSE(d.Showing());
        EXPECT_EQ(f.EaselChecksum(), before);
        EXPECT_TRUE(f.Form().pn_Tools->isEnabled());
        MainFormFixture::Click(d.bt_Restore);  // shows nothing once closed
        // Back to the start values for the next way.
        Open(f, balance);
        MainFormFixture::Click(d.bt_Restore);
        MainFormFixture::Click(d.bt_Cancel);
      }
      {
        SCOPED_TRACE("Accept at the start values");
        auto colours = [&f] {
          TIEBitmap rgb;
          rgb.Assign(f.Easel().IEBitmap());
          EXPECT_TRUE(rgb.PixelFormat() == ie24RGB || rgb.ConvertPixelFormat(ie24RGB));
          return MainFormFixture::Checksum(rgb);
        };
        const uint64_t beforeColours = colours();
        TColourToolForm& d = Open(f, balance);
        MainFormFixture::Click(d.bt_AcceptCommonColor);
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(colours(), beforeColours);
        if (!palette) {
          EXPECT_EQ(f.EaselChecksum(), before);
        }
      }
      EXPECT_TRUE(f.Errors.empty());
    }
}

// The Easel's undo across the windows: one "Accept" is one undo step, back
// to the exact image (several settings, a palette image and transparency
// too); opening and cancelling, or "Preview" then "Cancel", leaves the step
// of the command before as it was, so "Undo" still undoes that command.
TEST(ColourForms, AcceptIsOneUndoStepAndCancelLeavesUndoAlone) {
  for (bool balance : {false, true})
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(::testing::Message() << (balance ? "balance" : "correction") << " kind " << kind);
      MainFormFixture f;
      auto image = Colourful(90, 70);
      if (kind == 1) {
        ASSERT_TRUE(image->SetPixelFormat(ie8p));
      }
      if (kind == 2) {
        TIEBitmap* alpha = image->GetAlphaChannel();
        for (int32_t y = 0; y < 70; ++y)
          for (int32_t x = 0; x < 90; ++x) alpha->GetScanline(y)[x] = static_cast<uint8_t>(x * 2 + y);
      }
      f.PutOnEasel(*image);
      const uint64_t original = f.EaselChecksum();
      f.Click("bt_FlipLeft");
      const uint64_t flipped = f.EaselChecksum();
      ASSERT_NE(flipped, original);
      auto change = [balance](TColourToolForm& d) {
        if (balance) {
          Keys(static_cast<TWhiteBalanceForm&>(d).tb_Blue, Qt::Key_PageDown, 4);
          Keys(static_cast<TWhiteBalanceForm&>(d).tb_Red, Qt::Key_PageUp, 2);
        } else {
          // Every setting: the window applies them as several operations.
          auto& c = static_cast<TCommonColorForm&>(d);
          Keys(c.tb_Brightness, Qt::Key_PageUp, 2);
          Keys(c.tb_Contrast, Qt::Key_PageUp, 3);
          Keys(c.tb_Saturation, Qt::Key_PageDown, 2);
          Keys(c.tb_Gamma, Qt::Key_PageUp, 4);
        }
      };
      // Opened and cancelled; opened, previewed and cancelled.
      MainFormFixture::Click(Open(f, balance).bt_Cancel);
      TColourToolForm& d = Open(f, balance);
      change(d);
      MainFormFixture::Click(d.bt_PreviewCommonColor);
      EXPECT_NE(f.EaselChecksum(), flipped);
      MainFormFixture::Click(d.bt_Cancel);
      EXPECT_EQ(f.EaselChecksum(), flipped);
      f.Click("bt_UndoBasicImage");
      EXPECT_EQ(f.EaselChecksum(), original);
      f.Click("bt_RedoBasicImage");
      EXPECT_EQ(f.EaselChecksum(), flipped);
      // Accepted after a preview: one step back to the flipped image exactly.
      TColourToolForm& e = Open(f, balance);
      change(e);
      MainFormFixture::Click(e.bt_PreviewCommonColor);
      MainFormFixture::Click(e.bt_AcceptCommonColor);
      EXPECT_TRUE(f.UndoAndRedoSwap(flipped));
    }
}

// The preview is fitted into its view both ways: a thin image gives a thin
// preview, not one 306 pixels wide and many thousands high.
TEST(ColourForms, ThinImagesGiveASmallPreview) {
  const struct {
    int32_t w, h;
    int32_t pw, ph;
  } cases[] = {{10, 3000, 1, 303}, {3000, 10, 306, 1}, {40, 300, 40, 303}, {400, 400, 303, 303}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    MainFormFixture f;
    f.PutOnEasel(*Colourful(c.w, c.h));
    TColourToolForm& d = Open(f, false);
    EXPECT_EQ(d.PreviewBase()->Width(), c.pw);
    EXPECT_EQ(d.PreviewBase()->Height(), c.ph);
    MainFormFixture::Click(d.bt_Cancel);
  }
}

// The main window closed while a colour window shows: the Easel gets its
// image back first and the window closes with it, once.
TEST(ColourForms, MainWindowClosedUnderAColourWindow) {
  for (bool balance : {false, true}) {
    SCOPED_TRACE(balance ? "balance" : "correction");
    MainFormFixture f;
    f.PutOnEasel(*Colourful(50, 40));
    const uint64_t before = f.EaselChecksum();
    TColourToolForm& d = Open(f, balance);
    if (balance)
      MainFormFixture::Click(static_cast<TWhiteBalanceForm&>(d).cb_Red);
    else
      Keys(static_cast<TCommonColorForm&>(d).tb_Brightness, Qt::Key_PageUp, 3);
    MainFormFixture::Click(d.bt_PreviewCommonColor);
    EXPECT_NE(f.EaselChecksum(), before);
    f.Form().close();
    EXPECT_FALSE(d.Showing());
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(f.EaselChecksum(), before);
    EXPECT_EQ(d.Backup(), nullptr);
  }
}

// The selection-changing hook makes the showing window's preview again from the Easel.
TEST(ColourForms, PreviewFollowsTheEasel) {
  MainFormFixture f;
  f.PutOnEasel(*Colourful(800, 600));
  TColourToolForm& d = Open(f, false);
  EXPECT_EQ(d.PreviewBase()->Height(), 229);
  f.Easel().IEBitmap()->Assign(Colourful(400, 400).get());
  f.Form().BasicImageSelectionChanging();
  // Once the event has ended; fitted into the 303-pixel-high view.
  EXPECT_TRUE(WaitUntil([&] { return d.PreviewBase()->Height() == 303; }));
  EXPECT_EQ(d.PreviewBase()->Width(), 303);
  EXPECT_EQ(d.PreviewBase()->Height(), 303);
  EXPECT_EQ(d.PreviewImage->IEBitmap()->Height(), 303);
  MainFormFixture::Click(d.bt_Cancel);
  // Not showing: nothing happens.
  f.Form().BasicImageSelectionChanging();
  EXPECT_EQ(d.PreviewBase(), nullptr);
}

// A photo from a file: gamma 2.2 accepted against ImageMagick's, then undone.
TEST(ColourForms, CorrectionEndToEnd) {
  LUMARIS_TESTIMAGE(flower, "pillow/flower.jpg");
  if (!HaveTool("compare") || !HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(flower));
  const std::string before = dir.File("before.png"), after = dir.File("after.png"), want = dir.File("want.png");
  ASSERT_TRUE(f.SaveEasel(before));
  TCommonColorForm& c = static_cast<TCommonColorForm&>(Open(f, false));
  Keys(c.tb_Gamma, Qt::Key_PageUp, 12);
  EXPECT_EQ(c.tb_Gamma->value(), 220);
  EXPECT_EQ(c.se_Gamma->text(), QStringLiteral("2.20"));
  MainFormFixture::Click(c.bt_AcceptCommonColor);
  EXPECT_FALSE(c.isVisible());
  ASSERT_TRUE(f.SaveEasel(after));
  ASSERT_EQ(RunTool("convert " + ShellQuote(before) + " -gamma 2.2 " + ShellQuote(want)), 0);
  EXPECT_LE(PeakDifference(after, want), 1.0 + 1e-6);
  EXPECT_NE(Differing(after, before), "0");
  // "Undo" gives the photo back.
  f.Click("bt_UndoBasicImage");
  ASSERT_TRUE(f.SaveEasel(after));
  EXPECT_EQ(Differing(after, before), "0");
  EXPECT_TRUE(f.Errors.empty());
}

// Red at 150 per cent and green unchecked, against ImageMagick's channel arithmetic.
TEST(ColourForms, BalanceEndToEnd) {
  LUMARIS_TESTIMAGE(flower, "pillow/flower.jpg");
  if (!HaveTool("compare") || !HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(flower));
  const std::string before = dir.File("before.png"), after = dir.File("after.png"), want = dir.File("want.png");
  ASSERT_TRUE(f.SaveEasel(before));
  TWhiteBalanceForm& w = static_cast<TWhiteBalanceForm&>(Open(f, true));
  Keys(w.tb_Red, Qt::Key_PageUp, 5);
  MainFormFixture::Click(w.cb_Green);
  EXPECT_EQ(w.Factor(0), 1.5);
  EXPECT_EQ(w.Factor(1), 0.0);
  MainFormFixture::Click(w.bt_AcceptCommonColor);
  ASSERT_TRUE(f.SaveEasel(after));
  ASSERT_EQ(RunTool("convert " + ShellQuote(before) +
                    " -channel R -evaluate multiply 1.5 -channel G -evaluate set 0 +channel " + ShellQuote(want)),
            0);
  EXPECT_LE(PeakDifference(after, want), 1.0 + 1e-6);
  f.Click("bt_UndoBasicImage");
  ASSERT_TRUE(f.SaveEasel(after));
  EXPECT_EQ(Differing(after, before), "0");
  EXPECT_TRUE(f.Errors.empty());
}
