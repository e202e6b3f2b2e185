// The "Crop Image" window driven through the main window: the centre half
// on show, the 34 presets with "Flip" and the DPI read-out, a preset at the
// image's edge, mouse drags in the crop view, "Accept" and "Cancel" end to
// end against ImageMagick, and the Easel's undo and redo around a crop.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "app/CropUnit.h"
#include "core/iebitmap.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/vizidadview.h"

namespace crop_test {
namespace {

// Runs "Crop Image..." with drive acting on the shown window; answers the
// window's result (a window drive leaves open is cancelled).
int RunCropDialog(MainFormFixture& f, const std::function<void(TCropForm&)>& drive) {
  return RunEaselTool(f, &TEaselTools::ShowCropBorder, CropForm, "bt_CropBorder", drive);
}

// Gives pixels that differ by position, so a cut at the wrong place changes the checksum. The
// first two bytes hold the low eight bits of x and y and the third the bits above them. This is
// unique up to 4096 on a side; beyond that the third byte wraps and the pattern repeats.
std::unique_ptr<TIEBitmap> CropTestImage(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      row[3 * x + 0] = static_cast<uint8_t>(x);
      row[3 * x + 1] = static_cast<uint8_t>(y);
      // At x = 1000, y = 800 this is 3 * 16 + 3 = 51, which tells the pixel from the one at x =
      // 232, y = 32 with the same low bytes.
      row[3 * x + 2] = static_cast<uint8_t>((x >> 8) * 16 + (y >> 8));
    }
  }
  return b;
}

// Panels are numbered left, top, width, height, so 3 is the crop height.
QString PanelText(TCropForm& d, int i) { return d.StatusPanels[i]->text(); }

// Joins the four panels with "|" between them and none at the end, so that one comparison covers
// them all.
std::string Panels(TCropForm& d) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += PanelText(d, i).toStdString() + (i < 3 ? "|" : "");
  return s;
}

// A failed ASSERT here leaves only this helper, and the caller goes on with the preset it had.
// Choosing the preset that is already current sends no index change in Qt, so go by way of another
// one when it must be applied anew.
void ChoosePreset(TCropForm& d, const char* text) {
  const int i = d.RatioComboBox->findText(QString::fromUtf8(text));
  ASSERT_GE(i, 0) << text;
  d.RatioComboBox->setCurrentIndex(i);
}

// Clicks only when the state differs, because a click toggles the box. The box must be enabled for
// a change: with "Free hand" it is not, the click does nothing and the ASSERT fails.
void SetFlip(TCropForm& d, bool on) {
  // On the box itself: the widget is wider than its text.
  if (d.InvertCheckBox->isChecked() != on)
    QTest::mouseClick(d.InvertCheckBox, Qt::LeftButton, {}, QPoint(7, d.InvertCheckBox->height() / 2));
  ASSERT_EQ(d.InvertCheckBox->isChecked(), on);
}

// A move carries no button of its own, a press or release the left one. The held argument is the
// state after the event, so a press passes LeftButton and a release NoButton. sendEvent delivers
// before it returns, so the panels can be read straight after, and it does not take ownership,
// which allows the event to live on the stack.
void CropViewMouse(TVizidAdView& v, QEvent::Type type, QPoint p, Qt::MouseButtons held) {
  QWidget* vp = v.viewport();
  const Qt::MouseButton b = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent ev(type, QPointF(p), QPointF(vp->mapToGlobal(p)), b, held, Qt::NoModifier);
  QApplication::sendEvent(vp, &ev);
}

// The client point of a bitmap point of the crop view.
QPoint CropViewPoint(TVizidAdView& v, int32_t bx, int32_t by) { return QPoint(v.XBmp2Scr(bx), v.YBmp2Scr(by)); }

struct TSel {
  int32_t L, T, W, H;
};
// The view's right and bottom are the last selected column and row, hence the + 1. Select(100,
// 100, 700, 300) reads back as 600 x 200, so the far corner given to Select lies outside the
// selection.
TSel CropSelection(TVizidAdView& v) {
  return {v.GetSelectionLeft(), v.GetSelectionTop(), v.GetSelectionRight() - v.GetSelectionLeft() + 1,
          v.GetSelectionBottom() - v.GetSelectionTop() + 1};
}

}  // namespace

TEST(CropForm, ShowSelectsTheCentreHalfAndReadsItOut) {
  MainFormFixture f;
  struct Case {
    int32_t w, h;
  };
  // Both sizes must give the same rectangle: 1002 / 4 is 250.5 and 802 / 4 is 200.5, the fractions
  // are dropped, and the width is 500 and not 501.
  for (const Case c : {Case{1000, 800}, Case{1002, 802}}) {
    auto image = CropTestImage(c.w, c.h);
    f.PutOnEasel(*image);
    const uint64_t before = f.EaselChecksum();
    // The window answers 2 for "Cancel" and 1 for "Accept".
    EXPECT_EQ(RunCropDialog(f,
                            [&](TCropForm& d) {
                              EXPECT_EQ(d.windowTitle(), QStringLiteral("Crop Image"));
                              EXPECT_EQ(Panels(d),
                                        "Crop Left: 250|Crop Top: 200|Crop Width: 500|Crop Height: 400");
                              // Without a paper size the read-out is the screen's logical DPI.
                              EXPECT_EQ(d.Label9->text(), QStringLiteral("DPI: %1").arg(d.logicalDpiX()));
                              EXPECT_EQ(d.RatioComboBox->currentText(), QStringLiteral("Free hand"));
                              EXPECT_FALSE(d.InvertCheckBox->isEnabled());
                              EXPECT_EQ(d.RatioComboBox->count(), CropPresetCount);
                              MainFormFixture::Click(d.bt_Cancel);
                            }),
              2);
    // "Cancel" leaves the Easel alone.
    EXPECT_EQ(f.EaselChecksum(), before);
  }
}

// The status panels show their captions whole, four-digit values included.
TEST(CropForm, StatusPanelsShowTheirCaptionsWhole) {
  MainFormFixture f;
  // Large enough that a quarter and a half of each side have four digits: 6000 gives 1500 and
  // 3000, 4400 gives 1100 and 2200.
  auto image = CropTestImage(6000, 4400);
  f.PutOnEasel(*image);
  RunCropDialog(f, [&](TCropForm& d) {
    EXPECT_EQ(Panels(d), "Crop Left: 1500|Crop Top: 1100|Crop Width: 3000|Crop Height: 2200");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(MainFormFixture::ShownWhole(*d.StatusPanels[i])) << i;
    MainFormFixture::Click(d.bt_Cancel);
  });
}

TEST(CropForm, PresetsFixTheProportionsAndTheDpiReadOut) {
  MainFormFixture f;
  auto image = CropTestImage(3000, 3000);
  f.PutOnEasel(*image);
  RunCropDialog(f, [&](TCropForm& d) {
    TVizidAdView& v = *d.VizidAdView1;
    for (int32_t i = 0; i < CropPresetCount; ++i) {
      const TCropPreset& p = CropPreset(i);
      SCOPED_TRACE(p.Text);
      // The pass before may have left "Flip" on, and the first height check below is for the
      // unflipped ratio.
      if (d.InvertCheckBox->isEnabled()) SetFlip(d, false);
      // Every preset starts from the same 600 x 200. With the top at 100 there are 2900 rows left,
      // so a ratio of up to about 4.8 fits without the image's edge shortening the selection.
      v.Select(100, 100, 700, 300);
      d.RatioComboBox->setCurrentIndex(i);
      EXPECT_EQ(d.InvertCheckBox->isEnabled(), i != 0);
      TSel s = CropSelection(v);
      // A preset keeps the width and fits the height to it; the expected values below all rest on
      // these 600 pixels.
      ASSERT_EQ(s.W, 600);
      if (i == 0) {
        // Free hand keeps the selection as it is.
        EXPECT_EQ(s.H, 200);
        EXPECT_EQ(d.Label9->text(), QStringLiteral("DPI: %1").arg(d.logicalDpiX()));
        continue;
      }
      EXPECT_EQ(s.H, std::nearbyint(600 * p.Ratio));
      // The DPI is the selection's width over the paper's length in inches: "6x4 inch" at 600 wide
      // gives 600 / 6 = 100. A preset that is only a ratio shows the screen's DPI.
      const QString dpi = p.PaperInches > 0 ? QStringLiteral("DPI: %1").arg(std::nearbyint(600 / p.PaperInches))
                                            : QStringLiteral("DPI: %1").arg(d.logicalDpiX());
      EXPECT_EQ(d.Label9->text(), dpi);
      EXPECT_EQ(PanelText(d, 3), QStringLiteral("Crop Height: %1").arg(s.H));
      SetFlip(d, true);
      s = CropSelection(v);
      EXPECT_EQ(s.W, 600);
      EXPECT_EQ(s.H, std::nearbyint(600 * p.FlipRatio));
      if (p.PaperInches > 0) {
        // Flipped, the paper's long side runs down the image, so the height is divided instead:
        // "6x4 inch" at 600 wide is 900 high, and 900 / 6 = 150.
        EXPECT_EQ(d.Label9->text(), QStringLiteral("DPI: %1").arg(std::nearbyint(s.H / p.PaperInches)));
      }
    }
    // The listed cases: "4:3 ratio" on 400 wide, "6x4 inch" at 1800 and "15x10 cm" at 1772.
    d.RatioComboBox->setCurrentIndex(0);
    // The height of 10 is a throwaway, since the preset replaces it: 400 * 3 / 4 = 300, and
    // flipped 400 * 4 / 3 = 533.3, read as 533.
    v.Select(0, 0, 400, 10);
    ChoosePreset(d, "4:3 ratio");
    EXPECT_EQ(CropSelection(v).H, 300);
    SetFlip(d, true);
    EXPECT_EQ(CropSelection(v).H, 533);
    // "Free hand" also unchecks "Flip", so the next preset is measured unflipped: 1800 / 6 = 300.
    d.RatioComboBox->setCurrentIndex(0);
    v.Select(0, 0, 1800, 10);
    ChoosePreset(d, "6x4 inch");
    EXPECT_EQ(d.Label9->text(), QStringLiteral("DPI: 300"));
    d.RatioComboBox->setCurrentIndex(0);
    // 15 cm are 15 / 2.54 = 5.906 inches, and 1772 / 5.906 is 300.06, shown as 300.
    v.Select(0, 0, 1772, 10);
    ChoosePreset(d, "15x10 cm");
    EXPECT_EQ(d.Label9->text(), QStringLiteral("DPI: 300"));
    MainFormFixture::Click(d.bt_Cancel);
  });
  // The preset and "Flip" stay for the next use, the first selection is the centre half.
  RunCropDialog(f, [&](TCropForm& d) {
    EXPECT_EQ(d.RatioComboBox->currentText(), QStringLiteral("15x10 cm"));
    EXPECT_TRUE(d.InvertCheckBox->isEnabled());
    // The remembered "15x10 cm" is not applied to the opening selection, which is still square.
    EXPECT_EQ(Panels(d), "Crop Left: 750|Crop Top: 750|Crop Width: 1500|Crop Height: 1500");
    // The choice carries over to the next window, so it is put back before closing.
    ChoosePreset(d, "Free hand");
    MainFormFixture::Click(d.bt_Cancel);
  });
}

TEST(CropForm, ATallPresetAtTheBottomStaysInsideTheImage) {
  MainFormFixture f;
  auto image = CropTestImage(1000, 800);
  f.PutOnEasel(*image);
  RunCropDialog(f, [&](TCropForm& d) {
    TVizidAdView& v = *d.VizidAdView1;
    // The opening selection is 500 wide with its top at 200. Flipped 16:9 would need 500 * 16 / 9
    // = 889 rows where only 600 are left, so the width has to give way too while the top left
    // corner stays.
    ChoosePreset(d, "16:9 ratio");
    SetFlip(d, true);
    TSel s = CropSelection(v);
    EXPECT_EQ(s.L, 250);
    EXPECT_EQ(s.T, 200);
    EXPECT_LE(s.T + s.H, 800);
    EXPECT_LE(s.L + s.W, 1000);
    // The sides are whole pixels, and one column more or less is worth 16 / 9 rows.
    EXPECT_NEAR(s.H, s.W * 16.0 / 9.0, 16.0 / 9.0);
    EXPECT_EQ(Panels(d), QStringLiteral("Crop Left: %1|Crop Top: %2|Crop Width: %3|Crop Height: %4")
                             .arg(s.L).arg(s.T).arg(s.W).arg(s.H).toStdString());
    // "Free hand" unchecks and disables "Flip" and leaves the selection.
    ChoosePreset(d, "Free hand");
    EXPECT_FALSE(d.InvertCheckBox->isChecked());
    EXPECT_FALSE(d.InvertCheckBox->isEnabled());
    const TSel after = CropSelection(v);
    EXPECT_EQ(after.W, s.W);
    EXPECT_EQ(after.H, s.H);
    MainFormFixture::Click(d.bt_Cancel);
  });
}

TEST(CropForm, MouseDragsInTheCropViewUpdateThePanels) {
  MainFormFixture f;
  auto image = CropTestImage(1000, 800);
  f.PutOnEasel(*image);
  RunCropDialog(f, [&](TCropForm& d) {
    TVizidAdView& v = *d.VizidAdView1;
    ASSERT_TRUE(v.AutoFit());
    // Below 100 % one screen pixel spans more than one bitmap pixel, which is why the edges are
    // compared with a tolerance of 2 or 3 further down.
    ASSERT_LT(v.Zoom(), 100);
    const std::string start = Panels(d);
    const QPoint a = CropViewPoint(v, 100, 100), b = CropViewPoint(v, 500, 300);
    CropViewMouse(v, QEvent::MouseButtonPress, a, Qt::LeftButton);
    // Stops halfway so that the panels are seen to change during the drag, not only at its end.
    CropViewMouse(v, QEvent::MouseMove, (a + b) / 2, Qt::LeftButton);
    const std::string during = Panels(d);
    EXPECT_NE(during, start);
    CropViewMouse(v, QEvent::MouseMove, b, Qt::LeftButton);
    EXPECT_NE(Panels(d), during);
    CropViewMouse(v, QEvent::MouseButtonRelease, b, Qt::NoButton);
    ASSERT_TRUE(v.Selected());
    TSel s = CropSelection(v);
    EXPECT_NEAR(s.L, 100, 2);
    EXPECT_NEAR(s.T, 100, 2);
    EXPECT_NEAR(s.W, 400, 3);
    EXPECT_EQ(Panels(d), QStringLiteral("Crop Left: %1|Crop Top: %2|Crop Width: %3|Crop Height: %4")
                             .arg(s.L).arg(s.T).arg(s.W).arg(s.H).toStdString());
    // With "1:1 ratio" the dragged rectangle is square.
    ChoosePreset(d, "1:1 ratio");
    // The drag is 300 wide and 100 high; a side above 250 shows that the square follows the longer
    // one.
    const QPoint c = CropViewPoint(v, 600, 50), e = CropViewPoint(v, 900, 150);
    CropViewMouse(v, QEvent::MouseButtonPress, c, Qt::LeftButton);
    CropViewMouse(v, QEvent::MouseMove, e, Qt::LeftButton);
    CropViewMouse(v, QEvent::MouseButtonRelease, e, Qt::NoButton);
    s = CropSelection(v);
    EXPECT_EQ(s.W, s.H);
    EXPECT_GT(s.W, 250);
    ChoosePreset(d, "Free hand");
    MainFormFixture::Click(d.bt_Cancel);
  });
}

// A photo opened, cropped through the window with "6x4 inch", "Flip" and a
// drag, saved and compared with ImageMagick's crop of the saved original.
TEST(CropForm, EndToEnd) {
  LUMARIS_TESTIMAGE(flower, "pillow/flower.jpg");
  if (!HaveTool("compare") || !HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(flower));
  const std::string before = dir.File("before.png"), after = dir.File("after.png"), want = dir.File("want.png");
  // The reference is cut from this lossless copy of the Easel and not from the JPEG, as two JPEG
  // decoders may differ in single pixels.
  ASSERT_TRUE(f.SaveEasel(before));
  const uint64_t original = f.EaselChecksum();
  const int32_t w0 = f.Easel().IEBitmap()->Width(), h0 = f.Easel().IEBitmap()->Height();

  // "Cancel" after a drag leaves the Easel byte for byte.
  EXPECT_EQ(RunCropDialog(f,
                          [&](TCropForm& d) {
                            TVizidAdView& v = *d.VizidAdView1;
                            const QPoint a = CropViewPoint(v, 5, 5), b = CropViewPoint(v, w0 / 2, h0 / 2);
                            CropViewMouse(v, QEvent::MouseButtonPress, a, Qt::LeftButton);
                            CropViewMouse(v, QEvent::MouseMove, b, Qt::LeftButton);
                            CropViewMouse(v, QEvent::MouseButtonRelease, b, Qt::NoButton);
                            MainFormFixture::Click(d.bt_Cancel);
                          }),
            2);
  EXPECT_EQ(f.EaselChecksum(), original);

  // Kept outside the drive because the size and offset are needed after the window has closed.
  TSel s{};
  EXPECT_EQ(RunCropDialog(f,
                          [&](TCropForm& d) {
                            TVizidAdView& v = *d.VizidAdView1;
                            ChoosePreset(d, "6x4 inch");
                            SetFlip(d, true);
                            const QPoint a = CropViewPoint(v, w0 / 10, h0 / 10),
                                         b = CropViewPoint(v, w0 / 3, h0 / 2);
                            CropViewMouse(v, QEvent::MouseButtonPress, a, Qt::LeftButton);
                            CropViewMouse(v, QEvent::MouseMove, (a + b) / 2, Qt::LeftButton);
                            CropViewMouse(v, QEvent::MouseMove, b, Qt::LeftButton);
                            CropViewMouse(v, QEvent::MouseButtonRelease, b, Qt::NoButton);
                            s = CropSelection(v);
                            EXPECT_NEAR(s.H, s.W * 1.5, 1.0);
                            // "Free hand" leaves the selection as it is, so "Accept" still cuts
                            // the rectangle just stored in s.
                            ChoosePreset(d, "Free hand");
                            MainFormFixture::Click(d.bt_AcceptCrop);
                          }),
            1);
  ASSERT_GT(s.W, 10);
  EXPECT_EQ(f.Easel().IEBitmap()->Width(), s.W);
  EXPECT_EQ(f.Easel().IEBitmap()->Height(), s.H);
  // The plain look around the window is undone.
  EXPECT_EQ(f.Easel().Background(), 0xFFFCF0);
  ASSERT_TRUE(f.SaveEasel(after));
  // +repage drops the offset that -crop leaves in the image, so that only the cut piece remains as
  // its canvas.
  ASSERT_EQ(RunTool("convert " + ShellQuote(before) + " -crop " + std::to_string(s.W) + "x" + std::to_string(s.H) +
                    "+" + std::to_string(s.L) + "+" + std::to_string(s.T) + " +repage " + ShellQuote(want)),
            0);
  // AE counts the pixels that differ, so "0" means equal images. compare writes the count to the
  // error stream, hence 2>&1, and null: discards its difference picture.
  EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(after) + " " + ShellQuote(want) +
                                       " null: 2>&1")),
            "0");
  EXPECT_TRUE(f.Errors.empty());
}

TEST(CropForm, ACropIsOneUndoStepAndClearsRedo) {
  MainFormFixture f;
  auto image = CropTestImage(400, 300);
  f.PutOnEasel(*image);
  const uint64_t colour = f.EaselChecksum();
  // Gray and back leaves a redo step waiting, which the crop then has to clear.
  f.Click("bt_GrayScale");
  ASSERT_NE(f.EaselChecksum(), colour);
  f.Click("bt_UndoBasicImage");
  ASSERT_EQ(f.EaselChecksum(), colour);
  EXPECT_EQ(RunCropDialog(f, [](TCropForm& d) { MainFormFixture::Click(d.bt_AcceptCrop); }), 1);
  EXPECT_EQ(f.Easel().IEBitmap()->Width(), 200);
  EXPECT_EQ(f.Easel().IEBitmap()->Height(), 150);
  const uint64_t cropped = f.EaselChecksum();
  // "Redo" has nothing older to bring back.
  f.Click("bt_RedoBasicImage");
  EXPECT_EQ(f.EaselChecksum(), cropped);

  // The crop is one undo step of its own: "Undo" gives back exactly the
  // uncropped image (here the gray one), not the state before "Gray Scale".
  f.PutOnEasel(*image);
  f.Click("bt_GrayScale");
  const uint64_t gray = f.EaselChecksum();
  EXPECT_EQ(RunCropDialog(f, [](TCropForm& d) { MainFormFixture::Click(d.bt_AcceptCrop); }), 1);
  EXPECT_EQ(f.Easel().IEBitmap()->Width(), 200);
  const uint64_t grayCropped = f.EaselChecksum();
  f.Click("bt_UndoBasicImage");
  EXPECT_EQ(f.EaselChecksum(), gray);

  // "Accept" without a selection cuts nothing: the Easel and its steps stay
  // (the crop is still the redo step).
  EXPECT_EQ(RunCropDialog(f,
                          [](TCropForm& d) {
                            TVizidAdView& v = *d.VizidAdView1;
                            const QPoint p = CropViewPoint(v, 10, 10);
                            // A press and release on one point, with no move between, drops the
                            // opening selection.
                            CropViewMouse(v, QEvent::MouseButtonPress, p, Qt::LeftButton);
                            CropViewMouse(v, QEvent::MouseButtonRelease, p, Qt::NoButton);
                            EXPECT_FALSE(v.Selected());
                            EXPECT_EQ(Panels(d), "Crop Left: 0|Crop Top: 0|Crop Width: 0|Crop Height: 0");
                            MainFormFixture::Click(d.bt_AcceptCrop);
                          }),
            1);
  EXPECT_EQ(f.EaselChecksum(), gray);
  // Redo still finds the crop, so the empty "Accept" added no step: a new one would have cleared
  // it.
  f.Click("bt_RedoBasicImage");
  EXPECT_EQ(f.EaselChecksum(), grayCropped);
}

}  // namespace crop_test
