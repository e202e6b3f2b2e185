// The open dialog keeps answering while its preview reads: a 100-megapixel
// JPEG, and a GIF of 4,000 frames whose strip is shown and played, with the
// selection changed while a read is under way, and the dialog's close with
// the strip shown. The GUI probe
// (tests/common/guiprobe.h) counts a wait as well as work; the longest stretch of each step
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
#include "tests/common/guiprobe.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace responsive_dialog_test {

namespace {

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
  TGuiProbe probe;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    const auto loading = [&] { return d.PreviewLoading(); };
    const auto finish = [&](const char* name) {
      probe.Report();
      steps.push_back({name, probe.Longest(), probe.TicksWorking, probe.BusyWorking});
    };
    ASSERT_TRUE(WaitUntil([&] { return ListedNames(w).size() >= 3; }));

    probe.Start("preview of a 100-MP JPEG", loading);
    ASSERT_TRUE(SelectFileByClick(w, "photo.jpg"));
    EXPECT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
    EXPECT_EQ(d.PicLabel1->text().toStdString(), "10000 x 10000 pixel");
    finish("preview of a 100-MP JPEG");

    probe.Start("selection changes while the JPEG is read", loading);
    ASSERT_TRUE(SelectFileByClick(w, "small.png"));
    ASSERT_TRUE(SelectFileByClick(w, "photo.jpg"));
    ASSERT_TRUE(SelectFileByClick(w, "many.gif"));
    ASSERT_TRUE(SelectFileByClick(w, "photo.jpg"));
    ASSERT_TRUE(SelectFileByClick(w, "many.gif"));
    EXPECT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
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
    EXPECT_TRUE(WaitUntilDecoded([&] {
      const int now = d.VizidAdMView->PlayFrame();
      if (now != last) ++played;
      last = now;
      return played >= 40;
    }));
    QTest::mouseClick(d.PlayButton, Qt::LeftButton);
    finish("the strip of 4,000 frames shown and played");
    // The close empties the panel (the strip's items and their store) and
    // puts the window away, up to the run's return.
    probe.Start("the dialog closed with the strip shown", nullptr);
    if (w.isVisible()) ClickDialogButton(w, QDialogButtonBox::Cancel);
  });
  d.Execute();
  probe.Report();
  steps.push_back({"the dialog closed with the strip shown", probe.Longest(), probe.TicksWorking, probe.BusyWorking});
  ASSERT_EQ(steps.size(), 4u);
  for (const TStep& s : steps) {
    EXPECT_LT(s.longest, kGuiStallBoundMs) << s.name;
    // A read under way shows the busy cursor at every tick.
    if (std::string(s.name).find("played") == std::string::npos) {
      EXPECT_EQ(s.busy, s.working) << s.name;
    }
  }
}

}  // namespace responsive_dialog_test
