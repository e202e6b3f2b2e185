// Thin images in the windows that fit a picture into a box: the PDF page, the
// print preview's page and the colour windows' preview are sized from the
// box both ways, so a 10 x 10000 image never passes through the size it
// would have at the box's width (595 x 595000 for an A4 page). Checked in a
// child run of this program whose address space is limited to a few hundred
// megabytes above what it uses at the start, with every image in memory.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/CommonColorUnit.h"
#include "app/FormParts.h"
#include "app/PDFUnit.h"
#include "app/PrintUnit.h"
#include "core/iebitmap.h"
#include "platform/base/system.h"
#include "tests/common/hostile_child.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace test_thin {

namespace {

constexpr const char* kOutVar = "LUMARIS_THIN_TEST_OUT";

std::unique_ptr<TIEBitmap> Stripes(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    TRGB* row = b->GetRGBRow(y);
    for (int32_t x = 0; x < w; ++x) row[x] = TRGB{static_cast<uint8_t>(y % 200), 20, 160};
  }
  return b;
}

}  // namespace

// The fit's arithmetic: the box's width first, its height when the picture
// would be too high; at least one pixel either way.
TEST(ThinImages, FitInBoxBothWays) {
  const struct {
    int32_t w, h, bw, bh, ow, oh;
  } cases[] = {
      {1600, 1200, 595, 842, 595, 446}, {1200, 1600, 595, 842, 595, 793}, {10, 10000, 595, 842, 1, 842},
      {10000, 10, 595, 842, 595, 1},    {3000, 2000, 1600, 2470, 1600, 1066}, {1, 1, 306, 303, 303, 303},
      {0, 5, 10, 10, 0, 0},             {5, 5, 0, 10, 0, 0},
  };
  for (const auto& c : cases) {
    int32_t w = -1, h = -1;
    FitInBox(c.w, c.h, c.bw, c.bh, w, h);
    EXPECT_EQ(w, c.ow) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
    EXPECT_EQ(h, c.oh) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
  }
}

// Run only as the child of the test below (its address space limited).
TEST(DISABLED_ThinImagesChild, ThreeWindows) {
  const char* out = std::getenv(kOutVar);
  ASSERT_NE(out, nullptr);
  // Every image in memory, where the limits see it: no image-sized block of
  // 64 MB or more (the aligned allocator refuses and counts it, in every
  // build) and, where no sanitizer reserves its shadow, a few hundred
  // megabytes of address space.
  IEFileThresholdOverride = INT64_MAX;
  SetAlignedAllocFailAbove(size_t{64} << 20);
  const uint64_t refusals = AlignedAllocHookRefusals();
  if (!hostile::kSanitized) {
    ASSERT_TRUE(hostile::LimitAddressSpace(int64_t{512} << 20));
  }
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;

  // One PDF page of a 10 x 10000 image: the picture is 1 x 842 in the middle.
  f.Form().AppendPaletteImage(Stripes(10, 10000).get(), "Thin", clWhite);
  ASSERT_TRUE(palette.IsSelected(0));
  const std::string pdf = std::string(out) + "/thin.pdf";
  int rc = -1;
  WhenDialogShows<TPDFForm>([&](TPDFForm& d) {
    d.cb_PDF_Edit->setText(QString::fromStdString(pdf));
    QTest::mouseClick(d.bt_SavePDF, Qt::LeftButton);
    if (d.isVisible()) d.done(2);
  });
  auto show = f.Form().ShowPDF;
  f.Form().ShowPDF = [&] { return rc = show(); };
  f.Click("bt_Adobe");
  f.Form().ShowPDF = show;
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(f.Errors.empty()) << (f.Errors.empty() ? "" : f.Errors[0]);

  // The print preview of a 40 x 10000 image: 9 x 2470 in the margins.
  f.Form().AppendPaletteImage(Stripes(40, 10000).get(), "Thin", clWhite);
  bool composed = false;
  WhenDialogShows<TPrintForm>([&](TPrintForm& d) {
    // The inputs come in on a worker once the window is up.
    EXPECT_TRUE(WaitUntil([&] { return !d.Working(); }));
    d.PageWidth = 21000;
    d.PageHeight = 29700;
    d.MarginLeft = d.MarginTop = d.MarginRight = d.MarginBottom = 2500;
    d.rg_ImageSizeItems->button(1)->setChecked(true);
    d.VizidAdMView2->SetSelectedImage(d.VizidAdMView2->ImageCount() - 1);
    QTest::mouseClick(d.bt_AddToView, Qt::LeftButton);
    if (TIEBitmap* page = d.Page()) {
      composed = true;
      EXPECT_EQ(page->Width(), 2100);
      // The picture's column in the middle of the page, top to bottom of the margins.
      EXPECT_NE(page->GetRGBRow(1485)[1050], (TRGB{255, 255, 255}));
      EXPECT_EQ(page->GetRGBRow(249)[1050], (TRGB{255, 255, 255}));
      EXPECT_NE(page->GetRGBRow(250)[1050], (TRGB{255, 255, 255}));
    }
    QTest::mouseClick(d.bt_Cancel, Qt::LeftButton);
  });
  f.Click("bt_Print");
  EXPECT_TRUE(composed);

  // The colour window's preview of a 10 x 30000 image: 1 x 303.
  f.PutOnEasel(*Stripes(10, 30000));
  f.Click("bt_CommonColor");
  QApplication::processEvents();
  ASSERT_NE(CommonColorForm->PreviewBase(), nullptr)
      << (f.Errors.empty() ? "" : f.Errors[0]) << CommonColorForm->isVisible() << f.Easel().IsEmpty()
      << f.Find<QWidget>("bt_CommonColor")->isEnabled() << f.Find<QWidget>("bt_CommonColor")->isVisible();
  EXPECT_EQ(CommonColorForm->PreviewBase()->Width(), 1);
  EXPECT_EQ(CommonColorForm->PreviewBase()->Height(), 303);
  QTest::mouseClick(CommonColorForm->bt_Cancel, Qt::LeftButton);
  EXPECT_TRUE(f.Errors.empty()) << (f.Errors.empty() ? "" : f.Errors[0]);
  EXPECT_EQ(AlignedAllocHookRefusals(), refusals) << "a window asked for an image-sized block";
}

TEST(ThinImages, WindowsStayWithinAFewHundredMegabytes) {
  if (!HaveTool("pdfimages")) LUMARIS_MISSING() << "poppler missing";
  TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // One malloc arena: the address space counts the images, not an arena
  // reserved for each of Qt's painting threads.
  // The child runs its one test whole: a sharded run's shard variables would
  // hand it a shard without it, and it would pass having run nothing.
  const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX MALLOC_ARENA_MAX=1 " +
                              std::string(kOutVar) + "=" + ShellQuote(dir.Path()) + " " +
                              ShellQuote(self) +
                              " --gtest_also_run_disabled_tests --gtest_filter=DISABLED_ThinImagesChild.* >" +
                              ShellQuote(dir.File("child.log")) + " 2>&1";
  const int status = RunTool(command);
  const std::string log = ReadFileBytes(dir.File("child.log"));
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
  // The page holds the picture as the fit gives it: one column of 842 rows.
  const std::string list = CaptureOutput("pdfimages -list " + ShellQuote(dir.File("thin.pdf")) + " 2>&1");
  EXPECT_NE(list.find("image     595   842"), std::string::npos) << list;
}

}  // namespace test_thin
