// What the open dialog's preview costs the program's own process: small files
// whose frames are huge or many (a 4x4 GIF frame followed by a flat
// 12000x12000 one, a GIF of 4,000 one-pixel frames, a two-page G4 TIFF whose
// second page is 30000x30000) shown as strips, walked and played, read in
// decoder processes; and a selection change while a preview is still being
// read, which the dialog answers at once, dropping the older read.
//
// The costs are the process's own counters (CPU time from /proc/self/stat,
// resident memory from /proc/self/status), read around the dialog's steps.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "dialogs/ieopensavedlg.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/dialogdriver.h"
#include "tests/dialogs/previewdialog_run.h"
#include "tests/common/sanitized.h"
#include "tests/common/hostile_files.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/ievect.h"

namespace openpreview_cost {

namespace {

// The CPU the dialog's process may spend on one file's preview, strip and
// Play. Its own work is a fraction of this; what comes on top grows with the
// time the decoders take (the workers watching them), which a loaded machine
// stretches, and a sanitizer multiplies every step: under AddressSanitizer on
// a loaded machine it measured 6 to 18 s for the 12000x12000 GIF, against
// several minutes for the frames decoded in the dialog's own process. The
// thread sanitizer slows the watching far more (25.8 s for that GIF on two
// loaded cores), and a read in the dialog's own process far more again.
constexpr double kDialogCpuBound = kTestThreadSanitized ? 120.0 : kTestSanitized ? 30.0 : 2.0;
// What waiting itself costs for every second the case lasts, on top: the
// test's own rounds of events every 10 ms, and the worker watching the
// decoder. Each is a wake-up and a few reads of /proc, dear on a loaded
// virtual machine: 2.5 to 5.5% of a processor was measured under load
// averages of 40 to 60, where the 12000x12000 GIF's case lasted two minutes
// (3.2 and 6.7 s of CPU; 2 s bounded it on an idle machine).
constexpr double kWaitCpuShare = kTestSanitized ? 0.15 : 0.08;
// The sanitizers' own shadow and quarantine come on top under them.
constexpr int64_t kDialogPeakBound = (kTestSanitized ? int64_t{256} : int64_t{64}) << 20;

// CPU seconds this process has used (user and system, every thread).
double ProcessCpuSeconds() {
  std::ifstream f("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Python() { return "/usr/bin/python3"; }

bool MakeWithPython(const std::string& script, const std::string& args) {
  const int rc = RunTool(Python() + " -c " + ShellQuote(script) + " " + args + " 2>/dev/null");
  EXPECT_EQ(rc, 0) << script;
  return rc == 0;
}

// The strip's frame i, drawn: the strip paints as the window does (its
// loaders store what arrives and it paints again), until the frame is there.
bool FrameShown(TVizidAdMView& strip, int32_t i) {
  strip.viewport()->update();
  return WaitUntilDecoded([&] { return strip.HasStoredImage(i) || strip.HasCachedThumbnail(i); });
}

}  // namespace

TEST(OpenPreviewCost, HugeAndManyFramesCostTheDialogLittle) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  if (RunTool(Python() + " -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow missing";
  for (const char* tool : {"gifsicle", "tiffcp"})
    if (!HaveTool(tool)) LUMARIS_MISSING() << tool << " missing";
  TempDir dir;
  // A 4x4 frame, then a flat 12000x12000 one: gifsicle puts them on one screen.
  ASSERT_TRUE(MakeWithPython("import sys\nfrom PIL import Image\n"
                             "Image.new('P', (4, 4), 1).save(sys.argv[1] + '/s.gif')\n"
                             "Image.new('P', (12000, 12000), 2).save(sys.argv[1] + '/b.gif')\n",
                             ShellQuote(dir.Path())));
  ASSERT_EQ(RunTool("gifsicle " + ShellQuote(dir.File("s.gif")) + " " + ShellQuote(dir.File("b.gif")) + " > " +
                    ShellQuote(dir.File("huge.gif"))),
            0);
  // 4,000 frames of one pixel, two colours in turn (so that none merges).
  ASSERT_TRUE(MakeWithPython("import sys\nfrom PIL import Image\n"
                             "f = [Image.new('P', (1, 1), i % 2) for i in range(4000)]\n"
                             "for im in f: im.putpalette([255, 0, 0, 0, 0, 255] + [0] * 762)\n"
                             "f[0].save(sys.argv[1], save_all=True, append_images=f[1:], duration=20, loop=0,"
                             " optimize=False)\n",
                             ShellQuote(dir.File("many4.gif"))));
  // One colour table for the file, as an encoder writes it: about 90 KB.
  ASSERT_EQ(RunTool("gifsicle --colors 2 " + ShellQuote(dir.File("many4.gif")) + " -o " +
                    ShellQuote(dir.File("many.gif")) + " 2>/dev/null"),
            0);
  // Two G4 pages, the second 30000x30000.
  ASSERT_TRUE(MakeWithPython("import sys\nfrom PIL import Image\n"
                             "Image.new('1', (64, 48), 1).save(sys.argv[1] + '/p1.tif', compression='group4')\n"
                             "Image.new('1', (30000, 30000), 1).save(sys.argv[1] + '/p2.tif', compression='group4')\n",
                             ShellQuote(dir.Path())));
  ASSERT_EQ(RunTool("tiffcp " + ShellQuote(dir.File("p1.tif")) + " " + ShellQuote(dir.File("p2.tif")) + " " +
                    ShellQuote(dir.File("pages.tif"))),
            0);
  for (const char* made : {"s.gif", "b.gif", "p1.tif", "p2.tif", "many4.gif"}) std::remove(dir.File(made).c_str());
  // A small picture first: the window's own first paints and the first
  // decoder's start are not the strip's cost.
  ASSERT_TRUE(MakeWithPython("import sys\nfrom PIL import Image\nImage.new('RGB', (8, 8)).save(sys.argv[1])\n",
                             ShellQuote(dir.File("warm.png"))));

  struct Case {
    const char* name;
    int32_t frames;
    int32_t walk;   // frames of the strip shown one by one
    int32_t plays;  // frames played
  };
  const Case cases[] = {
      {"huge.gif", 2, 2, 4},
      {"many.gif", 4000, 6, 60},
      {"pages.tif", 2, 2, 4},
  };
  TOpenVizidAdDialog d;
  d.VizidAdMView->UseShellIcons = false;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    ASSERT_TRUE(SelectFileByClick(w, "warm.png"));
    ASSERT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const double cpuBefore = ProcessCpuSeconds();
      const auto wallBefore = std::chrono::steady_clock::now();
      const int64_t before = hostilefiles::ResidentBytes();
      ASSERT_TRUE(hostilefiles::ResetPeakResident());
      // Selected: the frame count and the strip.
      ASSERT_TRUE(SelectFileByClick(w, c.name));
      ASSERT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
      EXPECT_FALSE(d.VizidAdMView->isHidden());
      EXPECT_EQ(d.PreviewFrameCount(), c.frames);
      EXPECT_EQ(d.VizidAdMView->ImageCount(), c.frames);
      EXPECT_NE(d.PicLabel1->text().toStdString().find(std::to_string(c.frames) + " frames"), std::string::npos)
          << d.PicLabel1->text().toStdString();
      // Each frame of the walk shown and selected, its labels following.
      for (int32_t i = 0; i < c.walk; ++i) {
        d.VizidAdMView->SetSelectedImage(i);
        // Scrolled into view (the strip reads what it shows).
        d.VizidAdMView->SetViewX(i * (d.VizidAdMView->ThumbWidth() + d.VizidAdMView->HorizBorder()));
        ASSERT_TRUE(FrameShown(*d.VizidAdMView, i)) << "frame " << i;
        EXPECT_FALSE(d.VizidAdMView->IsImageCorrupted(i)) << "frame " << i;
        // A cell holds its thumbnail, never the frame.
        EXPECT_LE(d.VizidAdMView->GetImageWidth(i), 175);
        EXPECT_LE(d.VizidAdMView->GetImageHeight(i), 189);
      }
      // The last walked frame's own size in the labels.
      EXPECT_TRUE(WaitUntil([&] {
        d.FramesDisplayed();
        return !d.PicLabel1->text().isEmpty();
      }));
      // Played: the frames go by as they arrive.
      QTest::mouseClick(d.PlayButton, Qt::LeftButton);
      ASSERT_TRUE(d.VizidAdMView->Playing());
      int32_t played = 0, last = d.VizidAdMView->PlayFrame();
      EXPECT_TRUE(WaitUntilDecoded([&] {
        const int32_t now = d.VizidAdMView->PlayFrame();
        if (now != last) ++played;
        last = now;
        return played >= c.plays;
      }));
      QTest::mouseClick(d.PlayButton, Qt::LeftButton);
      EXPECT_FALSE(d.VizidAdMView->Playing());
      const double cpu = ProcessCpuSeconds() - cpuBefore;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
      const int64_t peak = hostilefiles::PeakResidentBytes() - before;
      std::printf("[ cost     ] %s: %.2f s of CPU in %.1f s, %lld MB at the peak\n", c.name, cpu, wall,
                  static_cast<long long>(peak >> 20));
      EXPECT_LE(cpu, kDialogCpuBound + kWaitCpuShare * wall) << "CPU seconds of the dialog's process";
      EXPECT_LE(peak, kDialogPeakBound) << "bytes the dialog's process grew at its peak";
    }
  });
}

// The first selection's read is held in its decoder request until the second
// selection has been handled: the dialog answered the second click while the
// first was read, ends showing the second file, and never shows the first.
TEST(OpenPreviewCost, ANewerSelectionCancelsTheRunningRead) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  if (RunTool(Python() + " -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir;
  ASSERT_TRUE(MakeWithPython("import sys\nfrom PIL import Image\n"
                             "Image.new('RGB', (10000, 10000), (0, 0, 255)).save(sys.argv[1] + '/big.png')\n"
                             "Image.new('RGB', (10, 10), (255, 0, 0)).save(sys.argv[1] + '/small.png')\n",
                             ShellQuote(dir.Path())));
  TOpenVizidAdDialog d;
  std::atomic<bool> holding{false}, released{false}, heldTooLong{false};
  std::atomic<int> requests{0};
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    ASSERT_TRUE(WaitUntil([&] { return !ListedNames(w).empty() && ListedNames(w).size() >= 2; }));
    IESetDecoderRequestHook([&](pid_t) {
      if (requests.fetch_add(1) != 0) return;
      // The first request (the large file's): held until the test lets it go,
      // at most a generous while (a dialog that waited for it on its own
      // thread would never let it go).
      holding.store(true);
      for (int i = 0; i < 60000 && !released.load(); ++i) usleep(1000);
      heldTooLong.store(!released.load());
    });
    ASSERT_TRUE(SelectFileByClick(w, "big.png"));
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    EXPECT_TRUE(d.PreviewLoading());
    ASSERT_TRUE(SelectFileByClick(w, "small.png"));
    released.store(true);
    EXPECT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
    EXPECT_EQ(d.PicLabel1->text().toStdString(), "10 x 10 pixel");
    EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 10);
    IESetDecoderRequestHook({});
  });
  EXPECT_FALSE(heldTooLong.load());
  EXPECT_GE(requests.load(), 2);
  // Nothing of the first file came after.
  QApplication::processEvents();
  EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 1);  // emptied at close
}

}  // namespace openpreview_cost
