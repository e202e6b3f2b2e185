// The "Resample Image" window driven through its real controls: typed keys
// into the edits, clicks on the modes, units and buttons; the bounds on the
// new size; the filter kept between uses; and a photo resampled on the Easel
// against ImageMagick, undone with "Undo".
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ResizeUnit.h"
#include "core/iebitmap.h"
#include "processing/vizidadproc.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace resize_test {

namespace {

// Pins the number locale for one test and puts the previous one back.
class LocaleScope {
public:
  // A default-constructed QLocale is a copy of the current default, and the initialiser runs
  // before the body, so the old locale is saved before the new one is set. Tests declare this
  // object ahead of the window fixture, which therefore goes away first, still under the pinned
  // locale.
  explicit LocaleScope(const QLocale& loc) : fSaved(QLocale()) { QLocale::setDefault(loc); }
  ~LocaleScope() { QLocale::setDefault(fSaved); }

private:
  QLocale fSaved;
};

// The window's fixture: the program's windows with a blank image of the size
// on the Easel, and the resample window shown (not modal) over it.
class ResizeFixture {
public:
  // The image goes on the Easel before the window is shown, so the window opens on that image's
  // size. A test that needs other starting numbers builds a new fixture.
  ResizeFixture(int32_t w, int32_t h, TIEPixelFormat format = ie24RGB) {
    TIEBitmap image(w, h, format);
    f.PutOnEasel(image);
    ResizeForm->show();
    QApplication::processEvents();
  }
  // The destructor body runs before the member f is destroyed, so the window is hidden while the
  // program's fixture is still alive.
  ~ResizeFixture() { ResizeForm->hide(); }
  TResizeForm& D() { return *ResizeForm; }

  // Replaces an edit's text by typing: select all, then each character as a key.
  static void Type(QLineEdit* edit, const char* text) {
    // With everything selected, the first key replaces the old text; without this the new digits
    // would join it and run into the edit's maximum length. The window sees each intermediate
    // value: "400" passes through 4 and 40. An empty text has no key to do the replacing, so
    // Backspace deletes the selection.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    if (*text) QTest::keyClicks(edit, QString::fromLatin1(text));
    else QTest::keyClick(edit, Qt::Key_Backspace);
  }
  // Leaving an edit for another control of the window.
  static void Leave(QLineEdit* edit) {
    // The event is sent straight to the edit, so the result does not depend on the desktop having
    // given the window real focus. sendEvent delivers at once and takes no ownership, which is why
    // the event can live on the stack.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(edit, &out);
  }
  // A click on a radio button's or check box's indicator, as the user makes it.
  static void ClickIndicator(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(7, b->height() / 2)); }
  // Index 0 is pixels, 1 centimetres and 2 inches.
  void Units(int index) { ClickIndicator(D().RadioGroup1Items->button(index)); }
  void ChooseSize(const char* text) {
    // The text must match a list entry exactly, spacing included. A failed assertion here returns
    // from this helper only; the test calling it goes on.
    const auto items = D().ListBox1->findItems(QString::fromLatin1(text), Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1);
    // The click position is in viewport coordinates, so the entry has to be scrolled into view
    // before its rectangle is taken.
    D().ListBox1->scrollToItem(items[0]);
    QTest::mouseClick(D().ListBox1->viewport(), Qt::LeftButton, {}, D().ListBox1->visualItemRect(items[0]).center());
  }
  // The new size in pixels, as "width/height", whatever unit is chosen. Edits() gives the same
  // form for the two size edits, whose numbers are in the chosen unit.
  std::string NewSize() {
    return (D().Label9->text() + QStringLiteral("/") + D().Label11->text()).toStdString();
  }
  std::string Edits() { return (D().Edit1->text() + QStringLiteral("/") + D().Edit2->text()).toStdString(); }

  MainFormFixture f;
};

TEST(ResizeForm, ControlsAndShow) {
  LocaleScope c(QLocale::c());
  ResizeFixture r(800, 600);
  TResizeForm& d = r.D();
  EXPECT_EQ(d.windowTitle(), QStringLiteral("Resample Image"));
  // At least its own size; wider where the desktop's font needs it for a
  // mode's caption, which shows whole.
  EXPECT_GE(d.width(), 531);
  EXPECT_EQ(d.height(), 317);
  EXPECT_EQ(d.RadioButton3->text(), QStringLiteral("Set new size as standart dimensions (pixels)"));
  // The casts give the braced list one element type; the radio buttons and the check box differ in
  // class, so the loop could not deduce it.
  for (QAbstractButton* b : {static_cast<QAbstractButton*>(d.RadioButton1), static_cast<QAbstractButton*>(d.RadioButton2),
                             static_cast<QAbstractButton*>(d.RadioButton3), static_cast<QAbstractButton*>(d.RadioButton4),
                             static_cast<QAbstractButton*>(d.CheckBox1)})
    EXPECT_TRUE(MainFormFixture::ShownWhole(*b));
  EXPECT_EQ(d.Edit1->maxLength(), 5);
  EXPECT_EQ(d.Edit2->maxLength(), 5);
  for (QLineEdit* e : {d.Edit3, d.Edit4, d.Edit5}) EXPECT_EQ(e->maxLength(), 4);
  EXPECT_EQ(d.ListBox1->count(), 14);
  EXPECT_EQ(d.ListBox1->item(1)->text(), QStringLiteral("800 X600"));
  ASSERT_EQ(d.cmbFilter->count(), 12);
  EXPECT_EQ(d.cmbFilter->itemText(5), QStringLiteral("Lanczos3"));
  // Other tests select this filter by its index 11, so the order of the entries matters to them as
  // well.
  EXPECT_EQ(d.cmbFilter->itemText(11), QStringLiteral("Bicubic"));
  EXPECT_EQ(d.Label6->text(), QStringLiteral("800"));
  EXPECT_EQ(d.Label7->text(), QStringLiteral("600"));
  EXPECT_EQ(r.NewSize(), "800/600");
  EXPECT_EQ(r.Edits(), "800/600");
  EXPECT_EQ(d.Edit3->text(), QStringLiteral("96"));
  EXPECT_EQ(d.Edit4->text(), QStringLiteral("100"));
  EXPECT_TRUE(d.RadioButton1->isChecked());
  EXPECT_TRUE(d.CheckBox1->isChecked());
  // The window opens in the first mode, and the controls belonging to the other modes are disabled
  // until their radio button is chosen.
  EXPECT_TRUE(d.Edit1->isEnabled());
  EXPECT_FALSE(d.Edit4->isEnabled());
  EXPECT_FALSE(d.ListBox1->isEnabled());
  EXPECT_FALSE(d.bt_Half->isEnabled());
  EXPECT_TRUE(d.bt_OK->isEnabled());
}

// Each case drives a fresh window over an 800 x 600 Easel and reads the labels and edits.
TEST(ResizeForm, SizesThroughTheControls) {
  LocaleScope c(QLocale::c());
  // One scenario: drive works the controls and may check states on the way; the two strings are
  // compared once it has finished.
  struct Case {
    const char* name;
    std::function<void(ResizeFixture&)> drive;
    std::string newSize;  // "" leaves it unchecked
    // As read by Edits(); "" leaves it unchecked too.
    std::string edits;
  };
  // An 800 x 600 start makes the aspect 4:3. A typed edit keeps its text while the other side is
  // computed: "1.2.3" loses its second dot and stays 1.23, which counts as 1 pixel, and the height
  // 0.92 shows as 1.
  const std::vector<Case> cases = {
      {"width 400 keeps the aspect", [](ResizeFixture& r) { r.Type(r.D().Edit1, "400"); }, "400/300", "400/300"},
      {"height 150 keeps the aspect", [](ResizeFixture& r) { r.Type(r.D().Edit2, "150"); }, "200/150", "200/150"},
      {"400 then cm at 96 DPI",
       [](ResizeFixture& r) {
         r.Type(r.D().Edit1, "400");
         // Changing the unit converts the edits and leaves the pixels alone: 400 / 96 x 2.54 =
         // 10.58 and 300 / 96 x 2.54 = 7.94.
         r.Units(1);
       },
       "400/300", "10.58/7.94"},
      {"inches at 96 DPI", [](ResizeFixture& r) { r.Units(2); }, "800/600", "8.33/6.25"},
      {"2.54 cm at 96 DPI",
       [](ResizeFixture& r) {
         r.Units(1);
         r.Type(r.D().Edit1, "2.54");
         // 2.54 cm is one inch, hence 96 pixels at 96 DPI.
         EXPECT_EQ(r.D().Label9->text(), QStringLiteral("96"));
       },
       "", ""},
      {"a comma is the separator too",
       [](ResizeFixture& r) {
         r.Units(2);
         // 1.75 x 96 = 168 pixels; the height is 126, or 1.3125 inches, shown as 1.31. The typed
         // comma appears as the locale's dot.
         r.Type(r.D().Edit1, "1,75");
       },
       "168/126", "1.75/1.31"},
      {"without the aspect only one side",
       [](ResizeFixture& r) {
         ResizeFixture::ClickIndicator(r.D().CheckBox1);
         r.Type(r.D().Edit1, "100");
       },
       "100/600", "100/600"},
      {"per cent 50 keeps the aspect",
       [](ResizeFixture& r) {
         ResizeFixture::ClickIndicator(r.D().RadioButton2);
         r.Type(r.D().Edit4, "50");
         // With the aspect kept, the second percentage follows the first. The size edits belong to
         // another mode and stay at 800/600.
         EXPECT_EQ(r.D().Edit5->text(), QStringLiteral("50"));
       },
       "400/300", "800/600"},
      {"per cent 50 and 200 without the aspect",
       [](ResizeFixture& r) {
         ResizeFixture::ClickIndicator(r.D().CheckBox1);
         ResizeFixture::ClickIndicator(r.D().RadioButton2);
         r.Type(r.D().Edit4, "50");
         // Each side takes its own percentage: 800 x 50% = 400 and 600 x 200% = 1200.
         r.Type(r.D().Edit5, "200");
       },
       "400/1200", ""},
      {"per cent field emptied and left",
       [](ResizeFixture& r) {
         ResizeFixture::ClickIndicator(r.D().RadioButton2);
         r.Type(r.D().Edit4, "");
         // An empty field counts as 0 while the user is still in it; leaving it brings back 100.
         EXPECT_EQ(r.NewSize(), "0/0");
         ResizeFixture::Leave(r.D().Edit4);
         EXPECT_EQ(r.D().Edit5->text(), QStringLiteral("100"));
       },
       "800/600", ""},
      {"standard size ignores the proportions",
       [](ResizeFixture& r) {
         ResizeFixture::ClickIndicator(r.D().RadioButton3);
         // Choosing the mode applies the list's current entry at once, before anything in the list
         // is clicked.
         EXPECT_EQ(r.NewSize(), "640/480");
         r.ChooseSize("1920 X 1080");
       },
       "1920/1080", ""},
      {"a second separator is refused", [](ResizeFixture& r) { r.Type(r.D().Edit1, "1.2.3"); }, "1/1", "1.23/1"},
      {"letters are refused", [](ResizeFixture& r) { r.Type(r.D().Edit1, "4x0a0"); }, "400/300", "400/300"},
      {"per cent takes digits only",
       [](ResizeFixture& r) {
         ResizeFixture::ClickIndicator(r.D().RadioButton2);
         // The dot is dropped, so this reads as 25 per cent: 200 x 150.
         r.Type(r.D().Edit4, "2.5");
       },
       "200/150", ""},
      {"width emptied and left",
       [](ResizeFixture& r) {
         r.Type(r.D().Edit1, "");
         // With the aspect kept, an empty width takes the height to 0 too. Leaving the edit
         // restores both.
         EXPECT_EQ(r.NewSize(), "0/0");
         ResizeFixture::Leave(r.D().Edit1);
       },
       "800/600", "800/600"},
      {"DPI 300 keeps the pixels",
       [](ResizeFixture& r) {
         r.Units(2);
         // The DPI changes only how the pixels are expressed: 800 / 300 = 2.67 and 600 / 300 = 2,
         // shown without trailing zeros.
         r.Type(r.D().Edit3, "300");
       },
       "800/600", "2.67/2"},
      {"DPI emptied and left",
       [](ResizeFixture& r) {
         r.Units(2);
         r.Type(r.D().Edit3, "");
         // An empty DPI already counts as 96; the edit's text is filled in only on leaving.
         EXPECT_EQ(r.D().Dpi(), 96);
         ResizeFixture::Leave(r.D().Edit3);
         EXPECT_EQ(r.D().Edit3->text(), QStringLiteral("96"));
       },
       "800/600", "8.33/6.25"},
      {"Screen DPI after 300",
       [](ResizeFixture& r) {
         r.Units(2);
         r.Type(r.D().Edit3, "300");
         QTest::keyClick(r.D().Edit3, Qt::Key_Return);
         // Return leaves the typed 300 in force, so the button has a different value to replace.
         EXPECT_EQ(r.D().Dpi(), 300);
         MainFormFixture::Click(r.D().bt_ScreenDPI);
         EXPECT_EQ(r.D().Edit3->text(), QStringLiteral("96"));
       },
       "800/600", "8.33/6.25"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh fixture for each case keeps modes, units and typed values from leaking into the next
    // one.
    ResizeFixture r(800, 600);
    k.drive(r);
    if (!k.newSize.empty()) {
      EXPECT_EQ(r.NewSize(), k.newSize);
    }
    if (!k.edits.empty()) {
      EXPECT_EQ(r.Edits(), k.edits);
    }
    EXPECT_TRUE(r.f.Errors.empty());
  }
}

TEST(ResizeForm, HalfAndDoubleRoundTiesToEven) {
  LocaleScope c(QLocale::c());
  ResizeFixture r(801, 601);
  ResizeFixture::ClickIndicator(r.D().RadioButton4);
  EXPECT_FALSE(r.D().Edit4->isEnabled());
  ASSERT_TRUE(r.D().bt_Half->isEnabled());
  MainFormFixture::Click(r.D().bt_Half);
  // 400.5 and 300.5 go to the even neighbours 400 and 300; rounding halves up would give 401/301.
  EXPECT_EQ(r.NewSize(), "400/300");
  MainFormFixture::Click(r.D().bt_Double);
  // Doubling starts from the current new size, not from the image: 801 x 601 doubled would be
  // 1602/1202.
  EXPECT_EQ(r.NewSize(), "800/600");
}

TEST(ResizeForm, GermanSeparator) {
  LocaleScope de(QLocale(QLocale::German, QLocale::Germany));
  ResizeFixture r(800, 600);
  r.Type(r.D().Edit1, "400");
  r.Units(1);
  EXPECT_EQ(r.Edits(), "10,58/7,94");
  r.Type(r.D().Edit1, "2.54");
  // A typed dot is accepted and turned into the German comma, and the value is still read as one
  // inch.
  EXPECT_EQ(r.D().Edit1->text(), QStringLiteral("2,54"));
  EXPECT_EQ(r.D().Label9->text(), QStringLiteral("96"));
  // A four-digit pixel count carries no group separator.
  r.Units(0);
  r.Type(r.D().Edit1, "1600");
  EXPECT_EQ(r.Edits(), "1600/1200");
  EXPECT_EQ(r.NewSize(), "1600/1200");
}

// The new size never reaches the resampling below 1 pixel or past the pixel limit.
TEST(ResizeForm, Bounds) {
  LocaleScope c(QLocale::c());
  {
    SCOPED_TRACE("width 0");
    ResizeFixture r(800, 600);
    // The aspect is switched off so that only the width becomes 0; one zero side is enough to
    // disable OK.
    ResizeFixture::ClickIndicator(r.D().CheckBox1);
    r.Type(r.D().Edit1, "0");
    EXPECT_EQ(r.NewSize(), "0/600");
    EXPECT_FALSE(r.D().bt_OK->isEnabled());
    r.Type(r.D().Edit1, "10");
    EXPECT_TRUE(r.D().bt_OK->isEnabled());
  }
  {
    SCOPED_TRACE("DPI 0");
    ResizeFixture r(800, 600);
    r.Units(2);
    r.Type(r.D().Edit3, "0");
    // A DPI of 0 is treated as 96, so the conversion to inches never divides by zero. The 0 stays
    // in the edit until it is left.
    EXPECT_EQ(r.D().Dpi(), 96);
    EXPECT_EQ(r.Edits(), "8.33/6.25");
    r.Type(r.D().Edit1, "10");
    EXPECT_EQ(r.NewSize(), "960/720");
    ResizeFixture::Leave(r.D().Edit3);
    EXPECT_EQ(r.D().Edit3->text(), QStringLiteral("96"));
  }
  {
    SCOPED_TRACE("9999 per cent");
    ResizeFixture r(6000, 4000, ie1g);
    ResizeFixture::ClickIndicator(r.D().RadioButton2);
    r.Type(r.D().Edit4, "9999");
    // 6000 x 99.99 = 599940 and 4000 x 99.99 = 399960. Their product, about 2.4e11, is past the
    // 32-bit range, so the pixel count needs wider arithmetic.
    EXPECT_EQ(r.NewSize(), "599940/399960");
    EXPECT_FALSE(r.D().bt_OK->isEnabled());
  }
  {
    SCOPED_TRACE("five-digit inches at DPI 9999");
    ResizeFixture r(800, 600);
    r.Units(2);
    r.Type(r.D().Edit3, "9999");
    r.Type(r.D().Edit1, "99999");
    // 99999 x 9999 = 999890001 still fits a 32-bit side, but the pixel count does not.
    EXPECT_EQ(r.D().Label9->text(), QStringLiteral("999890001"));
    EXPECT_FALSE(r.D().bt_OK->isEnabled());
  }
  {
    SCOPED_TRACE("Double again and again");
    ResizeFixture r(800, 600);
    ResizeFixture::ClickIndicator(r.D().RadioButton4);
    // Clicks after the fifth must leave the size as it is; twenty unchecked doublings would make
    // the width 838860800.
    for (int i = 0; i < 20; ++i) MainFormFixture::Click(r.D().bt_Double);
    // 800 x 600 doubled five times is the last size within the limit.
    EXPECT_EQ(r.NewSize(), "25600/19200");
    EXPECT_TRUE(IEPixelCountAllowed(25600, 19200));
    EXPECT_TRUE(r.D().bt_OK->isEnabled());
  }
  {
    SCOPED_TRACE("a lone separator");
    ResizeFixture r(800, 600);
    r.Type(r.D().Edit1, "400");
    // A lone separator is no number yet, so the last size stands, unlike an emptied edit, which
    // gives 0/0.
    r.Type(r.D().Edit1, ".");
    EXPECT_EQ(r.D().Edit1->text(), QStringLiteral("."));
    EXPECT_EQ(r.NewSize(), "400/300");
    EXPECT_TRUE(r.f.Errors.empty());
  }
}

// Runs the launcher "Resample Image..." with drive acting on the modal window
// once it is up; the window is cancelled if drive leaves it open. Answers the
// window's result.
int RunResize(MainFormFixture& f, const std::function<void(TResizeForm&)>& drive) {
  return RunEaselTool(f, &TEaselTools::ShowResize, ResizeForm, "bt_Resize", drive);
}

// A pattern that varies in both directions, so a resample or a lost undo shows in the checksum.
// The casts wrap modulo 256: at x = 40, y = 50 the second byte is 2000, stored as 208.
std::unique_ptr<TIEBitmap> Colourful(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      row[3 * x + 0] = static_cast<uint8_t>(x * 7 + y);
      row[3 * x + 1] = static_cast<uint8_t>(x * y);
      row[3 * x + 2] = static_cast<uint8_t>(200 - 3 * y);
    }
  }
  return b;
}

TEST(ResizeForm, CancelEscAndCloseBoxChangeNothing) {
  LocaleScope c(QLocale::c());
  MainFormFixture f;
  auto image = Colourful(80, 60);
  f.PutOnEasel(*image);
  const uint64_t before = f.EaselChecksum();
  TVizidAdProc* proc = f.Easel().GetProc();
  const int32_t undo = proc->UndoCount();
  const std::vector<std::pair<const char*, std::function<void(TResizeForm&)>>> ways = {
      {"Cancel", [](TResizeForm& d) { MainFormFixture::Click(d.bt_Cancel); }},
      {"Esc", [](TResizeForm& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"close box", [](TResizeForm& d) { d.close(); }},
  };
  for (const auto& [name, close] : ways) {
    SCOPED_TRACE(name);
    bool closed = false;
    const int rc = RunResize(f, [&](TResizeForm& d) {
      // A new width and another filter are set first, so that cancelling has something to discard.
      ResizeFixture::Type(d.Edit1, "40");
      d.cmbFilter->setCurrentIndex(11);
      close(d);
      // Read inside drive, because the window is cancelled afterwards if still open; the result
      // alone would not show that this way of closing worked.
      closed = !d.isVisible();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(f.EaselChecksum(), before);
    EXPECT_EQ(proc->UndoCount(), undo);
  }
  // The next opening resets the fields but keeps the filter.
  RunResize(f, [](TResizeForm& d) {
    EXPECT_EQ(d.Edit1->text(), QStringLiteral("80"));
    EXPECT_EQ(d.Label9->text(), QStringLiteral("80"));
    EXPECT_EQ(d.cmbFilter->currentText(), QStringLiteral("Bicubic"));
  });
  // The current size accepted changes nothing and keeps no undo entry.
  EXPECT_EQ(RunResize(f, [](TResizeForm& d) { MainFormFixture::Click(d.bt_OK); }), 1);
  EXPECT_EQ(f.EaselChecksum(), before);
  EXPECT_EQ(proc->UndoCount(), undo);
  EXPECT_TRUE(f.Errors.empty());
}

// A photo opened, resampled to half with the default filter, saved and compared
// with ImageMagick's Lanczos; "Undo" gives the photo back; "Bicubic" is the
// processing component's own result.
TEST(ResizeForm, EndToEnd) {
  LUMARIS_TESTIMAGE(flower, "pillow/flower.jpg");
  if (!HaveTool("compare") || !HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  LocaleScope c(QLocale::c());
  TempDir dir;
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(flower));
  const std::string before = dir.File("before.png"), after = dir.File("after.png"), want = dir.File("want.png");
  // The reference is made from the Easel's own pixels in a lossless file, so differences between
  // JPEG decoders stay out of the comparison.
  ASSERT_TRUE(f.SaveEasel(before));
  const int32_t w0 = f.Easel().IEBitmap()->Width(), h0 = f.Easel().IEBitmap()->Height();
  // nearbyint rounds halves to even by default, matching the window's rounding for odd sides.
  const int32_t w = static_cast<int32_t>(std::nearbyint(w0 / 2.0)), h = static_cast<int32_t>(std::nearbyint(h0 / 2.0));
  EXPECT_EQ(RunResize(f,
                      [](TResizeForm& d) {
                        EXPECT_EQ(d.cmbFilter->currentText(), QStringLiteral("Lanczos3"));
                        ResizeFixture::ClickIndicator(d.RadioButton2);
                        ResizeFixture::Type(d.Edit4, "50");
                        MainFormFixture::Click(d.bt_OK);
                      }),
            1);
  ASSERT_EQ(f.Easel().IEBitmap()->Width(), w);
  ASSERT_EQ(f.Easel().IEBitmap()->Height(), h);
  ASSERT_TRUE(f.SaveEasel(after));
  // The "!" makes ImageMagick use exactly this size instead of fitting the image inside it.
  ASSERT_EQ(RunTool("convert " + ShellQuote(before) + " -filter Lanczos -resize " + std::to_string(w) + "x" +
                    std::to_string(h) + "! " + ShellQuote(want)),
            0);
  // compare prints its metric on the error stream, hence the redirection; "null:" discards the
  // difference image.
  const std::string psnr =
      TrimLineEnds(CaptureOutput("compare -metric PSNR " + ShellQuote(after) + " " + ShellQuote(want) + " null: 2>&1"));
  // Two implementations of the filter round differently, so closeness is asked for, not equality.
  // stod also reads "inf", printed for identical images.
  EXPECT_GT(std::stod(psnr), 30.0) << psnr;

  // "Undo" restores the photo's pixels.
  f.Click("bt_UndoBasicImage");
  ASSERT_TRUE(f.SaveEasel(after));
  // AE counts the pixels that differ, so undo has to be exact.
  EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(after) + " " + ShellQuote(before) +
                                       " null: 2>&1")),
            "0");

  // "Bicubic": the same pixels as the processing component's resampling of a copy.
  TIEBitmap copy;
  // Copied after the undo, so the component and the window start from the same pixels.
  copy.Assign(f.Easel().IEBitmap());
  TVizidAdProc proc(nullptr);
  proc.SetAttachedTIEBitmap(&copy);
  proc.Resample(w, h, rfBicubic);
  RunResize(f, [](TResizeForm& d) {
    d.cmbFilter->setCurrentIndex(11);
    ResizeFixture::ClickIndicator(d.RadioButton2);
    ResizeFixture::Type(d.Edit4, "50");
    MainFormFixture::Click(d.bt_OK);
  });
  EXPECT_EQ(f.EaselChecksum(), MainFormFixture::Checksum(copy));
  EXPECT_TRUE(f.Errors.empty());
}

}  // namespace

}  // namespace resize_test
