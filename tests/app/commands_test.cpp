// The main window's commands around work that goes on: a palette command
// clicked while an open reads acts on what was selected at the click (one
// row for each of the window's palette buttons); Exit ends the program
// however long a read takes; the progress bar is painted at the pace a
// person follows, and moves through a long save; "Add Prepared Image" makes
// the palette's copy on a worker under the busy cursor.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QClipboard>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/guiwait.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace commands_test {

namespace {

// Holds the reads that go to a decoder on the thread that asks (an open's
// worker) until the test lets them go: an open that goes on for as long as
// the test needs. The hook goes with the holder.
class THeldDecoderReads {
public:
  THeldDecoderReads() {
    IESetDecoderRequestHook([this](pid_t) {
      std::unique_lock<std::mutex> lock(fLock);
      ++fEntered;
      fChanged.notify_all();
      // A bound no test comes near, so that a failed test cannot hang.
      fChanged.wait_for(lock, std::chrono::minutes(2), [this] { return fReleased; });
    });
  }
  ~THeldDecoderReads() {
    Release();
    IESetDecoderRequestHook(nullptr);
  }
  THeldDecoderReads(const THeldDecoderReads&) = delete;
  THeldDecoderReads& operator=(const THeldDecoderReads&) = delete;
  // Runs the window's events until a read is held.
  bool WaitUntilHeld() {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> lock(fLock);
        if (fEntered > 0) return true;
      }
      GuiWait(5);
    }
    return false;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(fLock);
    fReleased = true;
    fChanged.notify_all();
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  int fEntered = 0;
  bool fReleased = false;
};

void ClickNoWait(TMainForm& form, const char* name) {
  auto* b = form.findChild<QAbstractButton*>(QString::fromLatin1(name));
  ASSERT_NE(b, nullptr) << name;
  QTest::mouseClick(b, Qt::LeftButton);
}

// The open dialog of the next "Open Image..." picks path.
void OpenNext(const std::string& path) {
  WhenDialogShows<QFileDialog>([path](QFileDialog& d) { TypeFileName(d, path, true); });
}

// Runs act on the next file dialog, which shows only once an open under way
// has ended (a command that waited for it): looked for every few
// milliseconds for a bound no test comes near.
void WhenFileDialogShowsLater(std::function<void(QFileDialog&)> act) {
  auto* timer = new QTimer(QCoreApplication::instance());
  auto rounds = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, rounds, act = std::move(act)] {
    if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(*d);
    } else if (++*rounds > 24000) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(5);
}

// The first pixel of an image as 0xRRGGBB (-1 for none).
int64_t FirstPixel(TIEBitmap& image) {
  if (image.Width() < 1 || image.Height() < 1) return -1;
  TIEBitmap copy;
  copy.Assign(&image);
  if (copy.PixelFormat() != ie24RGB && !copy.ConvertPixelFormat(ie24RGB)) return -1;
  const TRGB p = copy.GetRGBRow(0)[0];
  return (int64_t{p.r} << 16) | (p.g << 8) | p.b;
}
int64_t FirstPixel(const QImage& image) {
  if (image.isNull()) return -1;
  return image.pixel(0, 0) & 0xFFFFFF;
}
// A saved file's first pixel as ImageMagick reads it.
int64_t FirstPixelOfFile(const std::string& file) {
  std::string rgb;
  if (RunTool("/usr/bin/convert " + ShellQuote(file + "[0]") + " -crop 1x1+0+0 -depth 8 rgb:-", &rgb) != 0 ||
      rgb.size() != 3)
    return -1;
  const auto* p = reinterpret_cast<const uint8_t*>(rgb.data());
  return (int64_t{p[0]} << 16) | (p[1] << 8) | p[2];
}

std::string Caption(TVizidAdMView& palette, int32_t i) {
  TIEMText* t = palette.GetImageTopText(i);
  return t ? t->Caption() : "";
}
std::vector<std::string> Captions(TVizidAdMView& palette) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < palette.ImageCount(); ++i) out.push_back(Caption(palette, i));
  return out;
}
std::vector<std::string> SelectedCaptions(TVizidAdMView& palette) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < palette.ImageCount(); ++i)
    if (palette.IsSelected(i)) out.push_back(Caption(palette, i));
  return out;
}

bool BusyCursor() {
  const QCursor* c = QApplication::overrideCursor();
  return c && (c->shape() == Qt::WaitCursor || c->shape() == Qt::BusyCursor);
}

constexpr int64_t kBlue = 0x0000FF, kGreen = 0x00FF00;

// A blue picture "chosen.png" and a two-page TIFF, red then green.
struct TFiles {
  TempDir dir;
  std::string chosen = dir.File("chosen.png"), multi = dir.File("multi.tif");
  bool Make() {
    return RunTool("cd " + ShellQuote(dir.Path()) +
                   " && convert -size 20x20 xc:blue PNG24:chosen.png && convert -size 20x20 xc:red p1.tif"
                   " && convert -size 20x20 xc:lime p2.tif && tiffcp p1.tif p2.tif multi.tif") == 0;
  }
};

}  // namespace

// Each of the window's palette buttons clicked while an open reads a file:
// what acts on the selected items acts on the item selected at the click
// (the blue one), not on the green frame the open selects when it ends; what
// would take the Easel's image says it must wait; what adds items adds them
// after the open's. A button of the window's list without a row here fails.
TEST(CommandsDuringAnOpen, EachActsOnWhatWasSelectedAtTheClick) {
  if (!HaveTool("convert") || !HaveTool("tiffcp")) LUMARIS_MISSING() << "oracle tools missing";
  TFiles files;
  ASSERT_TRUE(files.Make());
  const std::string saved = files.dir.File("saved.png");

  struct TRow {
    // Before the click (the open is held), after the open and the command.
    std::function<void(MainFormFixture&)> before;
    std::function<void(MainFormFixture&)> after;
  };
  std::map<std::string, TRow> rows;
  // The selection the PDF and print windows find when they show.
  std::vector<std::string> shownWith;
  auto recordWindow = [&](std::function<int()> TMainForm::*entry) {
    return [&shownWith, entry](MainFormFixture& f) {
      f.Form().*entry = [&shownWith, &f] {
        shownWith = SelectedCaptions(*f.Form().VizidAdMView1);
        return 2;
      };
    };
  };
  auto shownWithChosen = [&shownWith](MainFormFixture&) {
    EXPECT_EQ(shownWith, std::vector<std::string>({"chosen.png"}));
  };
  rows["bt_DeleteInputImages"] = {nullptr, [](MainFormFixture& f) {
                                    EXPECT_EQ(Captions(*f.Form().VizidAdMView1),
                                              std::vector<std::string>({"multi.tif - frame 1", "multi.tif - frame 2"}));
                                  }};
  rows["bt_SaveAs"] = {[&saved](MainFormFixture&) {
                         std::filesystem::remove(saved);
                         WhenFileDialogShowsLater([&saved](QFileDialog& d) { TypeFileName(d, saved, true); });
                       },
                       [&saved](MainFormFixture&) { EXPECT_EQ(FirstPixelOfFile(saved), kBlue); }};
  rows["bt_CopyFromOutputPalette"] = {nullptr, [](MainFormFixture&) {
                                        const QMimeData* placed = QGuiApplication::clipboard()->mimeData();
                                        ASSERT_NE(placed, nullptr);
                                        EXPECT_EQ(FirstPixel(QImage::fromData(
                                                      placed->data(QStringLiteral("image/png")), "PNG")),
                                                  kBlue);
                                      }};
  rows["bt_Adobe"] = {recordWindow(&TMainForm::ShowPDF), shownWithChosen};
  rows["bt_Print"] = {recordWindow(&TMainForm::ShowPrint), shownWithChosen};
  rows["bt_AddInputImage"] = {nullptr,
                              [](MainFormFixture& f) { EXPECT_EQ(FirstPixel(*f.Easel().IEBitmap()), kBlue); }};
  rows["bt_AddToOutput"] = {nullptr, [](MainFormFixture& f) {
                              EXPECT_EQ(f.Messages, std::vector<std::string>({kAddPreparedWaitMessage}));
                              EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 3);
                            }};
  // Adding commands: their items come after the open's.
  auto openAfter = [&files](MainFormFixture&) {
    WhenFileDialogShowsLater([&files](QFileDialog& d) { TypeFileName(d, files.chosen, true); });
  };
  auto addedAfter = [](MainFormFixture& f) {
    EXPECT_EQ(Captions(*f.Form().VizidAdMView1).size(), 4u);
    EXPECT_EQ(Caption(*f.Form().VizidAdMView1, 2), "multi.tif - frame 2");
  };
  rows["bt_OpenImage"] = {openAfter, addedAfter};
  rows["bt_OpenImage2"] = {openAfter, addedAfter};
  rows["bt_PasteToInputPalette"] = {[](MainFormFixture&) {
                                      QImage pasted(8, 8, QImage::Format_RGB32);
                                      pasted.fill(Qt::yellow);
                                      QGuiApplication::clipboard()->setImage(pasted);
                                    },
                                    addedAfter};

  for (const TMainForm::TPaletteButton& button : TMainForm::PaletteButtons()) {
    const std::string name = button.Name;
    SCOPED_TRACE(name);
    const auto row = rows.find(name);
    if (row == rows.end()) {
      ADD_FAILURE() << "no row for the palette button " << name << ": say what it acts on when clicked during an open";
      continue;
    }
    MainFormFixture f;
    TMainForm& form = f.Form();
    TVizidAdMView& palette = *form.VizidAdMView1;
    ASSERT_TRUE(f.OpenImage(files.chosen));
    ASSERT_EQ(SelectedCaptions(palette), std::vector<std::string>({"chosen.png"}));
    {
      THeldDecoderReads held;
      OpenNext(files.multi);
      ClickNoWait(form, "bt_OpenImage2");
      ASSERT_TRUE(held.WaitUntilHeld());
      ASSERT_TRUE(form.Opening());
      if (row->second.before) row->second.before(f);
      ClickNoWait(form, button.Name);
      held.Release();
      MainFormFixture::WaitForPalette();
    }
    QApplication::processEvents();
    row->second.after(f);
    EXPECT_TRUE(f.NoErrors());
  }
}

// A remove clicked during an open asks about an unsaved item at the click;
// "No" keeps it, whatever the open selects afterwards.
TEST(CommandsDuringAnOpen, RemoveAsksAtTheClick) {
  if (!HaveTool("convert") || !HaveTool("tiffcp")) LUMARIS_MISSING() << "oracle tools missing";
  TFiles files;
  ASSERT_TRUE(files.Make());
  for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
    MainFormFixture f;
    TMainForm& form = f.Form();
    TVizidAdMView& palette = *form.VizidAdMView1;
    f.PutOneImage();
    ASSERT_EQ(SelectedCaptions(palette), std::vector<std::string>({"Image 1 Prepared"}));
    THeldDecoderReads held;
    OpenNext(files.multi);
    ClickNoWait(form, "bt_OpenImage2");
    ASSERT_TRUE(held.WaitUntilHeld());
    bool asked = false;
    WhenDialogShows<QMessageBox>([&](QMessageBox& box) {
      asked = form.Opening();
      QTest::mouseClick(box.button(answer), Qt::LeftButton);
    });
    ClickNoWait(form, "bt_DeleteInputImages");
    EXPECT_TRUE(asked);
    held.Release();
    MainFormFixture::WaitForPalette();
    QApplication::processEvents();
    if (answer == QMessageBox::No)
      EXPECT_EQ(Captions(palette),
                std::vector<std::string>({"Image 1 Prepared", "multi.tif - frame 1", "multi.tif - frame 2"}));
    else
      EXPECT_EQ(Captions(palette), std::vector<std::string>({"multi.tif - frame 1", "multi.tif - frame 2"}));
    EXPECT_TRUE(f.NoErrors());
  }
}

// Exit while a read goes on closes the window at once (the read is
// cancelled); with unsaved work it asks first, and "No" keeps the window
// and the open going.
TEST(ExitDuringWork, ClosesAtOnceAndAsksAboutUnsavedWorkFirst) {
  if (!HaveTool("convert") || !HaveTool("tiffcp")) LUMARIS_MISSING() << "oracle tools missing";
  TFiles files;
  ASSERT_TRUE(files.Make());
  {
    MainFormFixture f;
    TMainForm& form = f.Form();
    f.PutOneImage();
    THeldDecoderReads held;
    OpenNext(files.multi);
    ClickNoWait(form, "bt_OpenImage2");
    ASSERT_TRUE(held.WaitUntilHeld());
    bool asked = false;
    WhenDialogShows<QMessageBox>([&](QMessageBox& box) {
      asked = true;
      QTest::mouseClick(box.button(QMessageBox::No), Qt::LeftButton);
    });
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(asked);
    EXPECT_TRUE(form.isVisible());
    held.Release();
    MainFormFixture::WaitForPalette();
    EXPECT_EQ(form.VizidAdMView1->ImageCount(), 3);
  }
  MainFormFixture f;
  TMainForm& form = f.Form();
  ASSERT_TRUE(f.OpenImage(files.chosen));
  THeldDecoderReads held;
  OpenNext(files.multi);
  ClickNoWait(form, "bt_OpenImage2");
  ASSERT_TRUE(held.WaitUntilHeld());
  EXPECT_TRUE(form.close());
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(f.NoErrors());
}

namespace {
constexpr const char* kExitChildFile = "LUMARIS_EXIT_CHILD_FILE";
}  // namespace

// Run by the test below in a process of its own: the program as it runs,
// a read that never ends (it ignores its cancel), and "Exit".
TEST(DISABLED_ExitChild, ExitWhileAReadNeverEnds) {
  const char* file = std::getenv(kExitChildFile);
  ASSERT_NE(file, nullptr);
  IESetDecoderRequestHook([](pid_t) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  const std::string path = file;
  const int rc = LumarisRun(*app, MainFormFixture::NoWaitClock(), [path](TMainForm& form) {
    OpenNext(path);
    ClickNoWait(form, "bt_OpenImage2");
    // The read has gone to the decoder and hangs there.
    for (int i = 0; i < 100; ++i) GuiWait(10);
    std::fprintf(stderr, "opening: %d\n", form.Opening() ? 1 : 0);
    std::fflush(stderr);
    ClickNoWait(form, "bt_Exit");
  });
  std::fprintf(stderr, "the run returned %d\n", rc);
}

// The program ends a few seconds after "Exit" although a read never ends.
TEST(ExitDuringWork, TheProgramEndsThoughAReadNeverEnds) {
  if (!HaveTool("convert") || !HaveTool("timeout")) LUMARIS_MISSING() << "oracle tools missing";
  TFiles files;
  ASSERT_TRUE(files.Make());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = files.dir.File("child.log");
  // A bound that only a program that never ends reaches.
  const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " + std::string(kExitChildFile) + "=" +
                              ShellQuote(files.chosen) + " timeout -s KILL 120 " + ShellQuote(self) +
                              " --gtest_also_run_disabled_tests --gtest_filter=DISABLED_ExitChild.* >" +
                              ShellQuote(log) + " 2>&1";
  const int status = RunTool(command);
  const std::string output = ReadFileBytes(log);
  EXPECT_NE(output.find("opening: 1"), std::string::npos) << output;
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), kExitWorkStillRunning) << output;
}

// Opening a small file while the window is held meanwhile: the read's many
// progress reports reach the bar as one value, not as a paint each in one
// turn of the window's loop.
TEST(Progress, TheBarIsPaintedAtMostOnceATurn) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  const std::string png = dir.File("small.png");
  ASSERT_EQ(RunTool("convert -size 400x300 plasma:fractal -seed 3 PNG24:" + ShellQuote(png)), 0);
  MainFormFixture f;
  TMainForm& form = f.Form();
  QProgressBar& bar = *form.ProgressBar2;
  struct TPaints : QObject {
    int turn = 0;
    std::map<int, int> perTurn;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++perTurn[turn];
      return false;
    }
  } paints;
  bar.installEventFilter(&paints);
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &paints,
                   [&paints] { ++paints.turn; });
  OpenNext(png);
  ClickNoWait(form, "bt_OpenImage2");
  // The read reports as it goes while the window does something else.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  MainFormFixture::WaitForPalette();
  bar.removeEventFilter(&paints);
  ASSERT_EQ(form.VizidAdMView1->ImageCount(), 1);
  int most = 0;
  for (const auto& [turn, count] : paints.perTurn) most = std::max(most, count);
  EXPECT_LE(most, 2);
  EXPECT_TRUE(f.NoErrors());
}

// One image saved alone: while it is written the bar moves on its own, and
// afterwards it is hidden with its range as it was.
TEST(Progress, ASingleSaveShowsAMovingBar) {
  TempDir dir;
  const std::string target = dir.File("one.png");
  MainFormFixture f;
  TMainForm& form = f.Form();
  f.PutOneImage();
  QProgressBar& bar = *form.ProgressBar2;
  struct TPaints : QObject {
    int moving = 0, still = 0;
    bool eventFilter(QObject* watched, QEvent* e) override {
      auto* b = static_cast<QProgressBar*>(watched);
      if (e->type() == QEvent::Paint && MainForm->PaletteBusy()) ++(b->maximum() == 0 ? moving : still);
      return false;
    }
  } paints;
  bar.installEventFilter(&paints);
  WhenDialogShows<QFileDialog>([&target](QFileDialog& d) { TypeFileName(d, target, true); });
  f.Click("bt_SaveAs");
  bar.removeEventFilter(&paints);
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_GT(paints.moving, 0);
  EXPECT_EQ(paints.still, 0);
  EXPECT_FALSE(bar.isVisible());
  EXPECT_EQ(bar.maximum(), 100);
  EXPECT_TRUE(f.NoErrors());
}

// "Add Prepared Image" makes the palette's copy of the Easel's image on a
// worker: the window goes on with its events meanwhile, under the busy
// cursor, and the item then holds the Easel's pixels.
TEST(AddPrepared, CopiesOnAWorkerUnderTheBusyCursor) {
  MainFormFixture f;
  TMainForm& form = f.Form();
  TVizidAdMView& palette = *form.VizidAdMView1;
  TIEBitmap image(1200, 900, ie24RGB);
  for (int32_t y = 0; y < image.Height(); ++y)
    for (int32_t x = 0; x < image.Width(); ++x) {
      TRGB& p = image.GetRGBRow(y)[x];
      p.r = static_cast<uint8_t>(x);
      p.g = static_cast<uint8_t>(y);
      p.b = static_cast<uint8_t>(x ^ y);
    }
  f.PutOnEasel(image);
  const uint64_t easel = f.EaselChecksum();
  // Runs at the window's first event after the click.
  int itemsMeanwhile = -1;
  bool busyMeanwhile = false;
  QTimer::singleShot(0, &form, [&] {
    itemsMeanwhile = palette.ImageCount();
    busyMeanwhile = BusyCursor();
  });
  f.Click("bt_AddToOutput");
  EXPECT_EQ(itemsMeanwhile, 0);
  EXPECT_TRUE(busyMeanwhile);
  EXPECT_FALSE(BusyCursor());
  ASSERT_EQ(palette.ImageCount(), 1);
  EXPECT_EQ(Caption(palette, 0), "Image 1 Prepared");
  TIEBitmap item;
  palette.CopyToIEBitmap(0, &item);
  EXPECT_EQ(MainFormFixture::Checksum(item), easel);
  EXPECT_EQ(f.EaselChecksum(), easel);
  EXPECT_TRUE(f.NoErrors());
}

}  // namespace commands_test
