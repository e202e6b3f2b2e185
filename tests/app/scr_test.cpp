// The screen capture window: offscreen, where no hot key can be had, with a
// stand-in for the screen (the hole's rectangle asked for, the item appended,
// saved and read back by ImageMagick), its see-through region, the drag by
// its bar; and under a virtual X server (the ScreenCaptureX11 cases, run by
// the app_xvfb test) the real hot key over a green window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QRegion>
#include <QTest>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/ScrUnit.h"
#include "core/iebitmap.h"
#include "platform/devices/screengrab.h"
#include "platform/graphics/bitmap.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace scr_test {

namespace {

// "Screen Capture..." with step run inside the capture window's loop; the
// window is closed by its close button when the step leaves it open.
void RunCapture(MainFormFixture& f, const std::function<void(TScrForm&)>& step) {
  WhenDialogShows<TScrForm>([&](TScrForm& d) {
    step(d);
    if (d.isVisible()) MainFormFixture::Click(d.LMDSpeedButton1);
  });
  f.Click("bt_ScreenCapture");
}

// A stand-in screen of one colour that records what it was asked for.
struct FakeScreen {
  std::vector<QRect> Asked;
  bool Gives = true;
  FakeScreen() {
    IESetScreenGrabber([this](int32_t x, int32_t y, int32_t w, int32_t h, TBitmap& b) {
      Asked.push_back(QRect(x, y, w, h));
      if (!Gives) return false;
      TBitmap out(w, h, pf24bit);
      for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
          uint8_t* p = static_cast<uint8_t*>(out.ScanLine(r)) + c * 3;
          p[0] = 0;    // blue
          p[1] = 255;  // green
          p[2] = 0;    // red
        }
      b.Assign(out);
      return true;
    });
  }
  ~FakeScreen() { IESetScreenGrabber(nullptr); }
};

// True when every pixel of the image is pure green.
bool AllGreen(TIEBitmap& image) {
  if (image.PixelFormat() != ie24RGB || image.Width() <= 0) return false;
  for (int32_t y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.GetScanline(y);
    for (int32_t x = 0; x < image.Width(); ++x)
      if (row[x * 3] != 0 || row[x * 3 + 1] != 255 || row[x * 3 + 2] != 0) return false;
  }
  return true;
}

// Whether the application's loop still runs: a quit left behind by a window
// that closed as the last visible one would end it at once with 0.
int LoopResult() {
  QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(7); });
  return QCoreApplication::exec();
}

}  // namespace

// Offscreen there is no global key: the message says so, the close button
// captures nothing and the main window is back with the program running.
TEST(ScreenCapture, WithoutTheHotKeyItOnlyCloses) {
  // Under X the key can be had (ScreenCaptureX11 covers that case).
  if (QGuiApplication::platformName() == QLatin1String("xcb")) GTEST_SKIP() << "the global key exists under X";
  MainFormFixture f;
  f.PutOneImage();
  const uint64_t easel = f.EaselChecksum();
  bool mainHidden = false, registered = true;
  RunCapture(f, [&](TScrForm& d) {
    QApplication::processEvents();
    mainHidden = !f.Form().isVisible();
    registered = d.HotKeyRegistered();
    EXPECT_EQ(d.Label1->text().toStdString(), "Use Ctrl+Shiht+F1 for Screen Capture ");
    EXPECT_EQ(d.LMDSpeedButton1->toolTip().toStdString(), "Close");
    EXPECT_TRUE(d.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
    MainFormFixture::Click(d.LMDSpeedButton1);
    EXPECT_FALSE(d.isVisible());
  });
  EXPECT_EQ(f.Messages, (std::vector<std::string>{"Unable to assign Ctrl-Shift-F1 as hotkey."}));
  EXPECT_TRUE(mainHidden);
  EXPECT_FALSE(registered);
  EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
  EXPECT_EQ(f.EaselChecksum(), easel);
  EXPECT_TRUE(f.Form().isVisible());
  EXPECT_EQ(LoopResult(), 7);
  EXPECT_TRUE(f.Errors.empty());
}

// The capture asks the screen for exactly the hole, the item is the hole's
// size, "Image n Screenshot", selected and on the Easel, and the Easel saved
// reads back in ImageMagick as one green colour of that size. A screen that
// gives nothing appends nothing.
TEST(ScreenCapture, CapturesExactlyTheHole) {
  if (!HaveTool("identify")) LUMARIS_MISSING() << "ImageMagick missing";
  FakeScreen screen;
  TempDir dir;
  struct Case {
    int w, h;        // the window
    bool gives;      // the screen gives pixels
    const char* size;
  } const cases[] = {{486, 378, true, "479 x 349"}, {407, 304, true, "400 x 275"}, {407, 304, false, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + (c.gives ? "" : ", no screen"));
    MainFormFixture f;
    f.PutOneImage();
    const uint64_t easel = f.EaselChecksum();
    screen.Asked.clear();
    screen.Gives = c.gives;
    QRect hole;
    RunCapture(f, [&](TScrForm& d) {
      d.resize(c.w, c.h);
      d.move(120, 70);
      QApplication::processEvents();
      hole = QRect(d.mapToGlobal(QPoint(3, 26)), QSize(c.w - 7, c.h - 29));
      d.WMHotKey(1);
      QApplication::processEvents();
      EXPECT_FALSE(d.isVisible());
    });
    ASSERT_EQ(screen.Asked.size(), 1u);
    EXPECT_EQ(screen.Asked[0], hole);
    EXPECT_EQ(hole.topLeft(), QPoint(123, 96));
    EXPECT_TRUE(f.Form().isVisible());
    TVizidAdMView& palette = *f.Form().VizidAdMView1;
    if (!c.gives) {
      EXPECT_EQ(palette.ImageCount(), 1);
      EXPECT_EQ(f.EaselChecksum(), easel);
      continue;
    }
    ASSERT_EQ(palette.ImageCount(), 2);
    EXPECT_EQ(f.PaletteTopCaption(1), "Image 2 Screenshot");
    EXPECT_EQ(f.PaletteInfoCaption(1), c.size);
    EXPECT_EQ(palette.GetImageTopText(1)->Background, clWhite);
    EXPECT_EQ(palette.SelectedImage(), 1);
    EXPECT_TRUE(AllGreen(*f.Easel().IEBitmap()));
    const std::string out = dir.File("capture.png");
    ASSERT_TRUE(f.SaveEasel(out));
    EXPECT_EQ(TrimLineEnds(CaptureOutput("identify -format '%k %w x %h %[pixel:p{0,0}]' " + ShellQuote(out))),
              std::string("1 ") + c.size + " srgb(0,255,0)");
    EXPECT_TRUE(f.Errors.empty());
  }
}

// The window's region leaves the hole out and follows a resize; the window
// keeps a hole and its bar whole at its smallest; a drag on the bar moves the
// window by the mouse's offset.
TEST(ScreenCapture, RegionFollowsTheWindowAndTheBarMovesIt) {
  MainFormFixture f;
  TScrForm& d = *ScrForm;
  d.show();
  QApplication::processEvents();
  EXPECT_EQ(d.size(), QSize(486, 378));
  EXPECT_EQ(d.mask(), QRegion(0, 0, 486, 378).xored(QRegion(3, 26, 479, 349)));
  d.resize(600, 400);
  QApplication::processEvents();
  EXPECT_EQ(d.mask(), QRegion(0, 0, 600, 400).xored(QRegion(3, 26, 593, 371)));
  // What shows is the frame: white bands round a hole that the window does
  // not paint into.
  const QImage shot = d.grab().toImage();
  EXPECT_EQ(shot.pixelColor(1, 200), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(598, 200), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(300, 398), QColor(Qt::white));
  d.resize(1, 1);
  QApplication::processEvents();
  EXPECT_GE(d.HoleRect().width(), 1);
  EXPECT_GE(d.HoleRect().height(), 1);
  EXPECT_GE(d.width(), 25 + 23);
  d.resize(486, 378);

  d.move(200, 150);
  QApplication::processEvents();
  const QPoint start = d.pos();
  QTest::mousePress(d.Panel1, Qt::LeftButton, {}, QPoint(100, 10));
  EXPECT_EQ(d.Panel1->cursor().shape(), Qt::SizeAllCursor);
  QTest::mouseMove(d.Panel1, QPoint(130, 25));
  QApplication::processEvents();
  EXPECT_EQ(d.pos(), start + QPoint(30, 15));
  QTest::mouseMove(d.Panel1, QPoint(90, 10));
  QApplication::processEvents();
  EXPECT_EQ(d.pos(), start + QPoint(20, 15));
  QTest::mouseRelease(d.Panel1, Qt::LeftButton, {}, QPoint(90, 10));
  EXPECT_NE(d.Panel1->cursor().shape(), Qt::SizeAllCursor);
  // Moves without the button do nothing.
  QTest::mouseMove(d.Panel1, QPoint(10, 5));
  QApplication::processEvents();
  EXPECT_EQ(d.pos(), start + QPoint(20, 15));
  d.close();
  EXPECT_TRUE(f.Form().isVisible());
}

// ---------------------------------------------------------------------------
// Under X11: the real key, grabbed on the root window.

namespace {

// A plain window of one colour.
class SolidWindow : public QWidget {
public:
  explicit SolidWindow(const QRect& geometry) {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0, 255, 0));
    setPalette(pal);
    setAutoFillBackground(true);
    setGeometry(geometry);
    show();
    WaitUntil([this] { return isVisible() && windowHandle() && windowHandle()->isExposed(); });
  }
};

// True when the screen shows pure green all over the rectangle (what a
// window shows once it has painted after being uncovered).
bool ScreenIsGreen(const QRect& r) {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QImage shot = screen ? screen->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage() : QImage();
  if (shot.size() != r.size()) return false;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (shot.pixelColor(x, y) != QColor(0, 255, 0)) return false;
  return true;
}

// Presses the hot key through the X server (as a keyboard would).
void PressHotKey() { ASSERT_EQ(RunTool("xdotool key ctrl+shift+F1"), 0); }

// Ctrl+Shift+F1 over a green window, once the capture window is up; true
// when the window closed after it.
bool CaptureByKey(MainFormFixture& f, const QRect& greenArea, bool numLock = false) {
  bool closed = false;
  RunCapture(f, [&](TScrForm& d) {
    d.move(greenArea.topLeft() + QPoint(40, 30));
    d.resize(300, 200);
    WaitUntil([&d] { return d.windowHandle() && d.windowHandle()->isExposed(); });
    // The green window has repainted where the main window was.
    EXPECT_TRUE(WaitUntil([&d] { return ScreenIsGreen(d.CaptureClientArea()); }));
    EXPECT_TRUE(d.HotKeyRegistered());
    if (numLock) RunTool("xdotool key Num_Lock");
    PressHotKey();
    closed = WaitUntil([&d] { return !d.isVisible(); });
    if (numLock) RunTool("xdotool key Num_Lock");
  });
  return closed;
}

}  // namespace

TEST(ScreenCaptureX11, HotKeyCapturesTheGreenUnderTheHole) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_TOOLS("xdotool");
  MainFormFixture f;
  const QRect green(50, 50, 500, 400);
  SolidWindow under(green);
  for (const bool numLock : {false, true}) {
    SCOPED_TRACE(numLock ? "with NumLock" : "plain");
    const int32_t before = f.Form().VizidAdMView1->ImageCount();
    ASSERT_TRUE(CaptureByKey(f, green, numLock));
    TVizidAdMView& palette = *f.Form().VizidAdMView1;
    ASSERT_EQ(palette.ImageCount(), before + 1);
    EXPECT_EQ(f.PaletteInfoCaption(before), "293 x 171");
    EXPECT_EQ(f.PaletteTopCaption(before), "Image " + std::to_string(before + 1) + " Screenshot");
    // No frame pixel: the whole item is the green window.
    EXPECT_TRUE(AllGreen(*f.Easel().IEBitmap()));
    EXPECT_TRUE(f.Form().isVisible());
  }
  // Both shows registered the key: no message.
  EXPECT_TRUE(f.Messages.empty());
  EXPECT_TRUE(f.Errors.empty());
}

TEST(ScreenCaptureX11, KeyHeldByAnotherClientIsReported) {
  LUMARIS_REQUIRE_X11();
  // Another client grabs every key with Ctrl+Shift on the root window first.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  xcb_generic_error_t* error = xcb_request_check(
      other, xcb_grab_key_checked(other, 0, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT, XCB_GRAB_ANY,
                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(error, nullptr);
  {
    MainFormFixture f;
    bool registered = true;
    RunCapture(f, [&](TScrForm& d) {
      QApplication::processEvents();
      registered = d.HotKeyRegistered();
    });
    EXPECT_FALSE(registered);
    EXPECT_EQ(f.Messages, (std::vector<std::string>{"Unable to assign Ctrl-Shift-F1 as hotkey."}));
    EXPECT_TRUE(f.Form().isVisible());
  }
  xcb_disconnect(other);
  // Once the other client has gone, the key is ours again.
  MainFormFixture f;
  bool registered = false;
  RunCapture(f, [&](TScrForm& d) { registered = d.HotKeyRegistered(); });
  EXPECT_TRUE(registered);
  EXPECT_TRUE(f.Messages.empty());
}

}  // namespace scr_test
