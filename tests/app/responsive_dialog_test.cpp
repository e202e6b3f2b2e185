// The open dialog keeps answering while its preview reads: a 100-megapixel
// JPEG, and a GIF of 4,000 frames whose strip is shown and played, with the
// selection changed while a read is under way. A 10-ms timer on the GUI
// thread is the probe (the gap between two ticks less the thread's run
// delay, so a wait counts as well as work); the longest stretch of each step
// must stay under the bound every event of the window keeps, and the busy
// cursor shows while a read goes on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "dialogs/ieopensavedlg.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace responsive_dialog_test {

namespace {

// A minimal copy of the GUI probe the window tests share (it counts a wait
// as well as work); to be replaced by tests/common/guiprobe.h.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kBoundMs = 400;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr int64_t kBoundMs = 400;
#else
constexpr int64_t kBoundMs = 100;
#endif
#else
constexpr int64_t kBoundMs = 100;
#endif

int64_t RunDelayNs() {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", static_cast<long>(syscall(SYS_gettid)));
  std::FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  unsigned long long ran = 0, waited = 0;
  const int got = std::fscanf(f, "%llu %llu", &ran, &waited);
  std::fclose(f);
  return got == 2 ? static_cast<int64_t>(waited) : -1;
}

class TProbe {
public:
  TProbe() {
    fTimer.setTimerType(Qt::PreciseTimer);
    fTimer.setInterval(10);
    QObject::connect(&fTimer, &QTimer::timeout, [this] { Tick(); });
    fClock.start();
    fTimer.start();
    Start("start", nullptr);
  }
  void Start(const char* step, std::function<bool()> working) {
    fStep = step;
    fWorking = std::move(working);
    fLastNs = fClock.nsecsElapsed();
    fLastDelayNs = RunDelayNs();
    fLongest = 0;
    TicksWorking = BusyWorking = 0;
  }
  int64_t Report() {
    Tick();
    std::printf("[ probe    ] %s: longest stretch %lld ms, %d ticks while working, %d under the busy cursor\n",
                fStep.c_str(), static_cast<long long>(fLongest), TicksWorking, BusyWorking);
    std::fflush(stdout);
    fWorking = nullptr;
    return fLongest;
  }
  void Tick() {
    const int64_t now = fClock.nsecsElapsed();
    const int64_t delay = RunDelayNs();
    const int64_t gap = now - fLastNs;
    const int64_t waited = delay >= 0 && fLastDelayNs >= 0 ? std::clamp<int64_t>(delay - fLastDelayNs, 0, gap) : 0;
    fLongest = std::max(fLongest, (gap - waited) / 1000000);
    fLastNs = now;
    fLastDelayNs = delay;
    if (fWorking && fWorking()) {
      ++TicksWorking;
      const QCursor* c = QApplication::overrideCursor();
      if (c && (c->shape() == Qt::BusyCursor || c->shape() == Qt::WaitCursor)) ++BusyWorking;
    }
  }
  int TicksWorking = 0, BusyWorking = 0;

private:
  QTimer fTimer;
  QElapsedTimer fClock;
  std::string fStep;
  std::function<bool()> fWorking;
  int64_t fLastNs = 0, fLastDelayNs = -1, fLongest = 0;
};

}  // namespace

TEST(ResponsiveDialogX11, PreviewAndStripReadWhileTheDialogAnswers) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  if (RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir;
  const std::string script =
      "import sys\nfrom PIL import Image\n"
      "Image.linear_gradient('L').resize((10000, 10000)).convert('RGB').save(sys.argv[1] + '/photo.jpg', quality=85)\n"
      "f = [Image.new('P', (1, 1), i % 2) for i in range(4000)]\n"
      "for im in f: im.putpalette([255, 0, 0, 0, 0, 255] + [0] * 762)\n"
      "f[0].save(sys.argv[1] + '/many.gif', save_all=True, append_images=f[1:], duration=20, loop=0, optimize=False)\n"
      "Image.new('RGB', (10, 10), (255, 0, 0)).save(sys.argv[1] + '/small.png')\n";
  ASSERT_EQ(RunTool("/usr/bin/python3 -c " + ShellQuote(script) + " " + ShellQuote(dir.Path())), 0);

  TOpenVizidAdDialog d;
  d.MsgLanguage = msEnglish;
  d.SetInitialDir(dir.Path());
  d.VizidAdMView->UseShellIcons = false;
  struct TStep {
    const char* name;
    int64_t longest;
    int working, busy;
  };
  std::vector<TStep> steps;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    TProbe probe;
    const auto loading = [&] { return d.PreviewLoading(); };
    const auto finish = [&](const char* name) {
      const int64_t longest = probe.Report();
      steps.push_back({name, longest, probe.TicksWorking, probe.BusyWorking});
    };
    ASSERT_TRUE(WaitUntil([&] { return ListedNames(w).size() >= 3; }));

    probe.Start("preview of a 100-MP JPEG", loading);
    ASSERT_TRUE(SelectFileByClick(w, "photo.jpg"));
    EXPECT_TRUE(WaitUntil([&] { return !d.PreviewLoading(); }));
    EXPECT_EQ(d.PicLabel1->text().toStdString(), "10000 x 10000 pixel");
    finish("preview of a 100-MP JPEG");

    probe.Start("selection changes while the JPEG is read", loading);
    ASSERT_TRUE(SelectFileByClick(w, "small.png"));
    ASSERT_TRUE(SelectFileByClick(w, "photo.jpg"));
    ASSERT_TRUE(SelectFileByClick(w, "many.gif"));
    ASSERT_TRUE(SelectFileByClick(w, "photo.jpg"));
    ASSERT_TRUE(SelectFileByClick(w, "many.gif"));
    EXPECT_TRUE(WaitUntil([&] { return !d.PreviewLoading(); }));
    EXPECT_EQ(d.PreviewFrameCount(), 4000);
    finish("selection changes while the JPEG is read");

    probe.Start("the strip of 4,000 frames shown and played", [&] { return d.VizidAdMView->Playing(); });
    for (int i = 0; i < 5; ++i) {
      d.VizidAdMView->SetSelectedImage(i);
      d.VizidAdMView->SetViewX(i * (d.VizidAdMView->ThumbWidth() + d.VizidAdMView->HorizBorder()));
      d.VizidAdMView->viewport()->update();
      EXPECT_TRUE(WaitUntil([&] { return d.VizidAdMView->HasStoredImage(i) || d.VizidAdMView->HasCachedThumbnail(i); }));
    }
    QTest::mouseClick(d.PlayButton, Qt::LeftButton);
    int played = 0, last = d.VizidAdMView->PlayFrame();
    EXPECT_TRUE(WaitUntil([&] {
      const int now = d.VizidAdMView->PlayFrame();
      if (now != last) ++played;
      last = now;
      return played >= 40;
    }));
    QTest::mouseClick(d.PlayButton, Qt::LeftButton);
    finish("the strip of 4,000 frames shown and played");
    if (w.isVisible()) ClickDialogButton(w, QDialogButtonBox::Cancel);
  });
  d.Execute();
  ASSERT_EQ(steps.size(), 3u);
  for (const TStep& s : steps) {
    EXPECT_LT(s.longest, kBoundMs) << s.name;
    // A read under way shows the busy cursor at every tick.
    if (std::string(s.name).find("played") == std::string::npos) {
      EXPECT_EQ(s.busy, s.working) << s.name;
    }
  }
}

}  // namespace responsive_dialog_test
