// The Easel's commands driven through the main window's real controls: zoom
// by buttons, wheel and keys; one step of undo and redo; gray and the quarter
// turns against independent models and ImageMagick; the busy panel on every
// path; the tool launchers with their looks; progress from another thread.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "processing/vizidadproc.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace easel_test {

namespace {

// A small colour image whose pixels all differ.
std::unique_ptr<TIEBitmap> Colourful(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      row[3 * x + 0] = static_cast<uint8_t>(20 + 37 * x + 11 * y);   // blue
      row[3 * x + 1] = static_cast<uint8_t>(200 - 23 * x + 5 * y);   // green
      row[3 * x + 2] = static_cast<uint8_t>(90 + 13 * x * y + 7 * y);  // red
    }
  }
  return b;
}

// The quarter turn counter-clockwise, by hand.
std::unique_ptr<TIEBitmap> TurnedLeft(TIEBitmap& s) {
  auto d = std::make_unique<TIEBitmap>(s.Height(), s.Width(), ie24RGB);
  for (int32_t y = 0; y < s.Height(); ++y)
    for (int32_t x = 0; x < s.Width(); ++x) {
      // (x, y) goes to column y, row width-1-x.
      const uint8_t* p = s.GetScanline(y) + 3 * x;
      uint8_t* q = d->GetScanline(s.Width() - 1 - x) + 3 * y;
      q[0] = p[0], q[1] = p[1], q[2] = p[2];
    }
  return d;
}

bool SameRGB(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int32_t y = 0; y < a.Height(); ++y)
    if (memcmp(a.GetScanline(y), b.GetScanline(y), 3 * size_t(a.Width())) != 0) return false;
  return true;
}

void SendWheelNotch(QWidget* w, int angle) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                false);
  QApplication::sendEvent(w, &e);
}

}  // namespace

TEST(EaselCommands, ZoomByButtonsWheelAndKeys) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  f.PutOnEasel(*Colourful(40, 30));
  QLabel* label = m.Label2;
  ASSERT_EQ(label->text(), QStringLiteral("100%"));

  struct Step {
    const char* control;  // a button, or "wheel+" / "wheel-"
    const char* want;
  };
  const Step steps[] = {
      {"bt_ZoomIn", "110%"}, {"bt_ZoomIn", "120%"}, {"bt_ZoomOut", "110%"}, {"bt_ZoomNil", "100%"},
      {"wheel+", "92%"},     {"bt_ZoomNil", "100%"}, {"wheel-", "108%"},
  };
  for (const Step& s : steps) {
    const std::string c = s.control;
    if (c == "wheel+" || c == "wheel-") {
      // The view's default wheel: a notch toward the user zooms in by 8 % of the
      // zoom, one away from the user out.
      SendWheelNotch(m.BasicImage->viewport(), c == "wheel+" ? 120 : -120);
    } else {
      f.Click(c.c_str());
    }
    EXPECT_EQ(label->text().toStdString(), s.want) << c;
    EXPECT_EQ(QStringLiteral("%1%").arg(qRound64(m.BasicImage->Zoom())).toStdString(), s.want) << c;
  }

  // Down to 10 %; one more "Zoom Out" asks for 0, which the view ignores.
  f.Click("bt_ZoomNil");
  for (int i = 0; i < 9; ++i) f.Click("bt_ZoomOut");
  EXPECT_EQ(label->text(), QStringLiteral("10%"));
  f.Click("bt_ZoomOut");
  EXPECT_EQ(label->text(), QStringLiteral("10%"));
  EXPECT_DOUBLE_EQ(m.BasicImage->Zoom(), 10.0);

  // The keys do what the buttons and the box do.
  m.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&m));
  f.Click("bt_ZoomNil");
  QTest::keyClick(&m, Qt::Key_Plus);
  EXPECT_EQ(label->text(), QStringLiteral("110%"));
  QTest::keyClick(&m, Qt::Key_Minus);
  QTest::keyClick(&m, Qt::Key_Minus);
  EXPECT_EQ(label->text(), QStringLiteral("90%"));
  QTest::keyClick(&m, Qt::Key_0);
  EXPECT_TRUE(m.cb_FitImage1->isChecked());
  EXPECT_TRUE(m.BasicImage->AutoFit());
  EXPECT_FALSE(m.bt_ZoomIn->isEnabled());
  const QString fitted = label->text();
  QTest::keyClick(&m, Qt::Key_Plus);  // the button is off under "Fit"
  EXPECT_EQ(label->text(), fitted);
  QTest::keyClick(&m, Qt::Key_0);
  EXPECT_FALSE(m.cb_FitImage1->isChecked());
  EXPECT_TRUE(m.bt_ZoomIn->isEnabled());
}

TEST(EaselCommands, UndoAndRedoTable) {
  auto start = Colourful(7, 5);
  auto other = Colourful(3, 9);
  // The gray and the turned image, made by the component on copies.
  TIEBitmap gray;
  gray.Assign(start.get());
  {
    TVizidAdProc p;
    p.SetAttachedTIEBitmap(&gray);
    p.ConvertToGray();
  }
  auto left = TurnedLeft(*start);
  const std::map<std::string, uint64_t> states = {
      {"start", MainFormFixture::Checksum(*start)}, {"gray", MainFormFixture::Checksum(gray)},
      {"left", MainFormFixture::Checksum(*left)},   {"other", MainFormFixture::Checksum(*other)},
  };
  ASSERT_NE(states.at("gray"), states.at("start"));

  struct Row {
    std::vector<std::string> clicks;  // buttons, or "put other" (another image put on the Easel)
    std::vector<std::string> want;    // the state after each
  };
  const Row rows[] = {
      {{"bt_GrayScale", "bt_UndoBasicImage", "bt_RedoBasicImage", "bt_UndoBasicImage"},
       {"gray", "start", "gray", "start"}},
      {{"bt_RedoBasicImage", "bt_UndoBasicImage"}, {"start", "start"}},
      {{"bt_GrayScale", "bt_UndoBasicImage", "bt_UndoBasicImage", "bt_RedoBasicImage"},
       {"gray", "start", "start", "gray"}},
      // A new command empties the redo step: the last "Redo" changes nothing.
      {{"bt_GrayScale", "bt_UndoBasicImage", "bt_FlipLeft", "bt_RedoBasicImage"}, {"gray", "start", "left", "left"}},
      {{"bt_FlipLeft", "bt_FlipRight", "bt_UndoBasicImage"}, {"left", "start", "left"}},
      // Another image put on the Easel keeps the entries; "Undo" keeps it as the redo step.
      {{"bt_GrayScale", "put other", "bt_UndoBasicImage", "bt_RedoBasicImage"}, {"gray", "other", "start", "other"}},
  };
  for (const Row& r : rows) {
    MainFormFixture f;
    f.PutOnEasel(*start);
    std::string trail;
    for (size_t i = 0; i < r.clicks.size(); ++i) {
      trail += r.clicks[i] + " ";
      if (r.clicks[i] == "put other")
        f.PutOnEasel(*other);
      else
        f.Click(r.clicks[i].c_str());
      EXPECT_EQ(f.EaselChecksum(), states.at(r.want[i])) << trail << "-> " << r.want[i];
    }
    EXPECT_TRUE(f.Errors.empty());
  }

  // The keys: Ctrl+Z and Ctrl+Shift+Z.
  MainFormFixture f;
  f.PutOnEasel(*start);
  f.Click("bt_GrayScale");
  f.Form().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f.Form()));
  QTest::keyClick(&f.Form(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(f.EaselChecksum(), states.at("start"));
  QTest::keyClick(&f.Form(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(f.EaselChecksum(), states.at("gray"));
}

// Gray against a model of its own, computed by Python on the same file; the
// turns against ImageMagick's, byte for byte.
TEST(EaselCommands, GrayAndTurnsAgainstOutsideModels) {
  if (!HaveTool("convert") || !HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "ImageMagick or Python missing";
  TempDir dir;
  const std::string in = dir.File("in.png"), gray = dir.File("gray.ppm");
  const std::string script =
      "from PIL import Image\n"
      "import sys\n"
      "w, h = 16, 9\n"
      "im = Image.new('RGB', (w, h))\n"
      "px = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 255, 0), (0, 0, 255), (1, 2, 3), (99, 99, 99)]\n"
      "for y in range(h):\n"
      "    for x in range(w):\n"
      "        i = y * w + x\n"
      "        im.putpixel((x, y), px[i] if i < len(px) else ((i * 53) % 256, (i * 101 + 7) % 256, (i * 197 + 31) % 256))\n"
      "im.save(sys.argv[1])\n"
      "g = Image.new('RGB', (w, h))\n"
      "for y in range(h):\n"
      "    for x in range(w):\n"
      "        r, gg, b = im.getpixel((x, y))\n"
      "        v = (r * 21 + gg * 71 + b * 8) // 100\n"
      "        g.putpixel((x, y), (v, v, v))\n"
      "g.save(sys.argv[2])\n";
  WriteFileBytes(dir.File("model.py"), script);
  ASSERT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(dir.File("model.py")) + " " + ShellQuote(in) + " " +
                    ShellQuote(gray)),
            0);
  auto model = ReadPPM(gray);
  ASSERT_TRUE(model);
  {
    MainFormFixture f;
    ASSERT_TRUE(f.OpenImage(in));
    f.Click("bt_GrayScale");
    EXPECT_TRUE(SameRGB(*f.Easel().IEBitmap(), *model));
  }

  // A 5 x 3 image turned both ways.
  const std::string small = dir.File("small.png");
  ASSERT_EQ(RunTool("convert -size 5x3 xc: -sparse-color Bilinear '0,0 red 4,0 blue 0,2 lime 4,2 yellow' PNG24:" +
                    ShellQuote(small)),
            0);
  struct Turn {
    const char* button;
    const char* rotate;
  };
  for (const Turn& t : {Turn{"bt_FlipLeft", "-90"}, Turn{"bt_FlipRight", "90"}}) {
    const std::string want = dir.File(std::string("want") + t.rotate + ".ppm");
    ASSERT_EQ(RunTool("convert " + ShellQuote(small) + " -rotate " + t.rotate + " " + ShellQuote(want)), 0);
    auto expected = ReadPPM(want);
    ASSERT_TRUE(expected);
    MainFormFixture f;
    ASSERT_TRUE(f.OpenImage(small));
    f.Click(t.button);
    EXPECT_EQ(f.Easel().IEBitmap()->Width(), 3) << t.button;
    EXPECT_TRUE(SameRGB(*f.Easel().IEBitmap(), *expected)) << t.button;
  }
}

// A real photo opened, turned left, saved as PNG and read back by ImageMagick.
TEST(EaselCommands, FlipLeftEndToEnd) {
  LUMARIS_TESTIMAGE(hopper, "pillow/hopper.png");
  if (!HaveTool("compare")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(hopper));
  f.Click("bt_FlipLeft");
  const std::string out = dir.File("out.png"), want = dir.File("want.png");
  ASSERT_TRUE(f.SaveEasel(out));
  ASSERT_EQ(RunTool("convert " + ShellQuote(hopper) + " -rotate -90 " + ShellQuote(want)), 0);
  EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(out) + " " + ShellQuote(want) +
                                       " null: 2>&1")),
            "0");
  // Back with "Undo": the file's own pixels.
  f.Click("bt_UndoBasicImage");
  ASSERT_TRUE(f.SaveEasel(out));
  EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(out) + " " + ShellQuote(hopper) +
                                       " null: 2>&1")),
            "0");
  EXPECT_TRUE(f.Errors.empty());
}

namespace {
// Test dialogs for the six launchers: each records what it saw of the main window.
struct ToolSpy {
  int shown = 0;
  int undoCount = -1;
  bool paletteOn = true, addBarOn = true, toolsOn = true;
  QColor easelCorner;
  bool panelsOpaque = false;
  void Plug(TMainForm& m) {
    auto modal = [this, &m] {
      ++shown;
      const QImage g = m.BasicImage->grab().toImage();
      easelCorner = g.pixelColor(1, 1);
      panelsOpaque = m.Panel2->autoFillBackground() && m.Panel8->autoFillBackground() &&
                     m.Panel5->autoFillBackground() && m.pn_Tools->autoFillBackground();
      return 2;
    };
    auto colour = [this, &m] {
      ++shown;
      undoCount = m.BasicImage->GetProc()->UndoCount();
      paletteOn = m.Panel2->isEnabled();
      addBarOn = m.Panel17->isEnabled();
      toolsOn = m.pn_Tools->isEnabled();
    };
    m.EaselTools = {colour, colour, modal, modal, modal, modal};
  }
};
}  // namespace

TEST(EaselCommands, LaunchersAndTheirLooks) {
  const char* modal[] = {"bt_Resize", "bt_CropBorder", "bt_Text", "bt_RedEye"};
  for (const char* name : modal) {
    MainFormFixture f;
    TMainForm& m = f.Form();
    ToolSpy spy;
    spy.Plug(m);
    f.PutOnEasel(*Colourful(4, 4));
    f.Click(name);
    EXPECT_EQ(spy.shown, 1) << name;
    EXPECT_EQ(spy.easelCorner, ColorToQColor(clBtnFace)) << name;
    EXPECT_TRUE(spy.panelsOpaque) << name;
    EXPECT_EQ(m.BasicImage->GetProc()->UndoCount(), 0) << name;
    // The look is back.
    EXPECT_EQ(m.VizidAdMView1->GradientEndColor, 0xFFFCF0u) << name;
    EXPECT_EQ(m.BasicImage->Background(), 0xFFFCF0u) << name;
    EXPECT_EQ(m.BasicImage->GradientEndColor(), 0xFFEBBFu) << name;
    EXPECT_FALSE(m.Panel2->autoFillBackground()) << name;
    EXPECT_EQ(m.BasicImage->grab().toImage().pixelColor(1, 1), ColorToQColor(0xFFFCF0)) << name;
  }
  for (const char* name : {"bt_CommonColor", "bt_WhiteBalance"}) {
    MainFormFixture f;
    TMainForm& m = f.Form();
    ToolSpy spy;
    spy.Plug(m);
    f.PutOnEasel(*Colourful(4, 4));
    f.Click(name);
    EXPECT_EQ(spy.shown, 1) << name;
    // Opening makes no undo step (the window's "Accept" makes it).
    EXPECT_EQ(spy.undoCount, 0) << name;
    EXPECT_FALSE(spy.paletteOn || spy.addBarOn || spy.toolsOn) << name;
    // Modeless: the look stays until the dialog turns it off.
    EXPECT_FALSE(m.pn_Tools->isEnabled()) << name;
    EXPECT_EQ(m.VizidAdMView1->GradientEndColor, clBtnFace) << name;
    m.ApplyDisabledLook(false);
    EXPECT_TRUE(m.Panel2->isEnabled() && m.Panel17->isEnabled() && m.pn_Tools->isEnabled()) << name;
    EXPECT_EQ(m.VizidAdMView1->GradientEndColor, 0xFFFCF0u) << name;
  }
  // Without a window plugged in, a launcher does nothing.
  MainFormFixture f;
  f.Form().EaselTools = {};
  f.PutOnEasel(*Colourful(4, 4));
  for (const char* name : {"bt_Resize", "bt_CommonColor"}) {
    f.Click(name);
    EXPECT_TRUE(f.Form().Panel2->isEnabled()) << name;
    EXPECT_EQ(f.Form().BasicImage->GetProc()->UndoCount(), 0) << name;
  }
}

TEST(EaselCommands, OneByOneEaselIsLeftAlone) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  ToolSpy spy;
  spy.Plug(m);
  f.PutOnEasel(*Colourful(1, 1));
  ASSERT_TRUE(m.BasicImage->IsEmpty());
  const uint64_t before = f.EaselChecksum();
  for (const char* name : {"bt_GrayScale", "bt_FlipLeft", "bt_FlipRight", "bt_CommonColor", "bt_WhiteBalance",
                           "bt_Resize", "bt_CropBorder", "bt_Text", "bt_RedEye"}) {
    f.Click(name);
    EXPECT_EQ(f.EaselChecksum(), before) << name;
    EXPECT_EQ(m.BasicImage->GetProc()->UndoCount(), 0) << name;
    EXPECT_FALSE(m.BasicStatusPanel->isVisible()) << name;
    EXPECT_TRUE(m.Panel2->isEnabled()) << name;
  }
  EXPECT_EQ(spy.shown, 0);
  // Each command says what is missing.
  EXPECT_EQ(f.Messages, std::vector<std::string>(9, kNoEaselImageMessage));
  // A 1-pixel-high image is not empty, but gets no undo entry.
  f.PutOnEasel(*Colourful(6, 1));
  f.Click("bt_GrayScale");
  EXPECT_EQ(m.BasicImage->GetProc()->UndoCount(), 0);
}

TEST(EaselCommands, BusyPanelIsHiddenOnEveryPath) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  f.PutOnEasel(*Colourful(8, 6));
  const uint64_t start = f.EaselChecksum();
  struct Case {
    const char* what;
    std::function<void(TVizidAdProc&)> op;
    const char* message;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"gray", [](TVizidAdProc& p) { p.ConvertToGray(); }, nullptr},
      {"nothing, no finish event", [](TVizidAdProc&) {}, nullptr},
      {"throws before changing", [](TVizidAdProc&) { throw std::runtime_error("format refused"); }, "format refused"},
      {"changes, then throws",
       [](TVizidAdProc& p) {
         p.Rotate(90);
         throw std::bad_alloc();
       },
       "std::bad_alloc"},
  };
  for (const Case& c : cases) {
    f.PutOnEasel(*Colourful(8, 6));
    f.Errors.clear();
    bool panelDuring = false;
    const bool ok = m.RunEaselCommand([&](TVizidAdProc& p) {
      panelDuring = m.BasicStatusPanel->isVisible();
      c.op(p);
    });
    EXPECT_TRUE(panelDuring) << c.what;
    EXPECT_FALSE(m.BasicStatusPanel->isVisible()) << c.what;
    EXPECT_EQ(ok, c.message == nullptr) << c.what;
    if (c.message) {
      EXPECT_EQ(f.Errors, std::vector<std::string>{c.message}) << c.what;
      EXPECT_EQ(f.EaselChecksum(), start) << c.what;
    } else {
      EXPECT_TRUE(f.Errors.empty()) << c.what;
    }
  }
  // The buttons' own commands.
  for (const char* name : {"bt_GrayScale", "bt_FlipLeft", "bt_FlipRight"}) {
    f.Click(name);
    EXPECT_FALSE(m.BasicStatusPanel->isVisible()) << name;
  }
}

// An Easel command's operation runs on a worker, on a copy: the GUI thread
// goes on with its events meanwhile (here a timer), the palette's commands
// wait (PaletteBusy), the Easel keeps its image until the result replaces it.
TEST(EaselCommands, TheOperationRunsOnAWorkerWhileTheWindowGoesOn) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  f.PutOnEasel(*Colourful(8, 6));
  const uint64_t before = f.EaselChecksum();
  std::promise<void> tick;
  std::future<void> ticked = tick.get_future();
  bool busySeen = false, fired = false;
  QTimer timer;
  timer.setInterval(1);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (fired) return;
    fired = true;
    busySeen = m.PaletteBusy();
    tick.set_value();
  });
  timer.start();
  std::thread::id ranOn;
  bool easelKept = false;
  const bool ok = m.RunEaselCommand([&](TVizidAdProc& p) {
    ranOn = std::this_thread::get_id();
    easelKept = p.IEBitmap() != m.BasicImage->IEBitmap();
    // Only a GUI thread that goes on with its events fires the timer.
    EXPECT_EQ(ticked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    p.Rotate(90);
  });
  timer.stop();
  EXPECT_TRUE(ok);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(easelKept);
  EXPECT_TRUE(busySeen);
  EXPECT_FALSE(m.PaletteBusy());
  EXPECT_EQ(m.BasicImage->IEBitmap()->Width(), 6);
  // One step back to the image as it was.
  f.Click("bt_UndoBasicImage");
  EXPECT_EQ(f.EaselChecksum(), before);
  EXPECT_TRUE(f.Errors.empty());
}

// A worker's progress reaches the bar on the GUI thread, its many values
// in a row as the latest one; the GUI thread's own too.
TEST(EaselCommands, ProgressFromAnotherThreadReachesTheBarOnTheGuiThread) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  bool onGui = true;
  int seen = -1, changes = 0;
  QObject::connect(m.ProgressBar2, &QProgressBar::valueChanged, [&](int v) {
    onGui = onGui && QThread::currentThread() == QCoreApplication::instance()->thread();
    seen = v;
    ++changes;
  });
  std::thread worker([&m] {
    for (int per = 1; per <= 57; ++per) m.BasicImageProgress(nullptr, per);
  });
  worker.join();
  EXPECT_EQ(seen, -1);  // handed over, not set from the worker
  for (int round = 0; round < 1000 && seen != 57; ++round) GuiWait(5);
  EXPECT_EQ(seen, 57);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(onGui);
  m.BasicImageProgress(nullptr, 12);
  for (int round = 0; round < 1000 && seen != 12; ++round) GuiWait(5);
  EXPECT_EQ(m.ProgressBar2->value(), 12);
}

// With "Fit" on, the zoom read-out follows the zoom every command leaves:
// a quarter turn of a wide image, its Undo and Redo, and both "Add" buttons.
TEST(EaselCommands, ZoomReadOutFollowsUndoRedoAndAdd) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  auto wide = Colourful(900, 200);
  m.AppendPaletteImage(wide.get(), "Wide", clWhite);
  auto tall = Colourful(60, 700);
  m.AppendPaletteImage(tall.get(), "Tall", clWhite);
  m.VizidAdMView1->SetSelectedImage(0);
  m.VizidAdMView1DblClick();
  if (!m.cb_FitImage1->isChecked()) m.cb_FitImage1->click();
  ASSERT_TRUE(m.BasicImage->AutoFit());
  auto shown = [&m] { return m.Label2->text().toStdString(); };
  auto zoom = [&m] { return std::to_string(std::llround(m.BasicImage->Zoom())) + "%"; };
  std::vector<std::string> zooms;
  for (const char* step : {"bt_FlipLeft", "bt_UndoBasicImage", "bt_RedoBasicImage", "bt_AddToOutput"}) {
    f.Click(step);
    EXPECT_EQ(shown(), zoom()) << step;
    zooms.push_back(zoom());
  }
  // The turn changed the fit zoom, and Undo brought the first back.
  EXPECT_NE(zooms[0], zooms[1]);
  EXPECT_EQ(zooms[0], zooms[2]);
  MainFormFixture::ClickThumbnail(*m.VizidAdMView1, 1);
  f.Click("bt_AddInputImage");
  EXPECT_EQ(shown(), zoom());
  EXPECT_TRUE(f.Errors.empty());
}

}  // namespace easel_test
