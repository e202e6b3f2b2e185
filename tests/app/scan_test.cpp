// The "Acquire..." window driven through its real controls: the sources SANE
// knows, a scan from the `test` backend through the source's own dialog into
// the palette and the Easel (saved and compared with scanimage's page by
// ImageMagick), no scanner at all, failures and cancels from a fake scanner,
// and clicks and closes that arrive while a page comes in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ScanUnit.h"
#include "core/iebitmap.h"
#include "dialogs/ietwaindialog.h"
#include "tests/common/fakesane.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/sanetest.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace {

std::vector<std::string> Sources(TScanForm& d) {
  std::vector<std::string> names;
  for (int i = 0; i < d.ComboBox2->count(); ++i) names.push_back(d.ComboBox2->itemText(i).toStdString());
  return names;
}

// Runs the window's events until its search for sources has ended.
void WaitForSources(TScanForm& d) {
  while (d.Searching()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  QApplication::processEvents();
}

// Opens the window with "Acquire..." and runs step inside its modal loop,
// once the sources are listed; answers the window's result.
int RunScanWindow(MainFormFixture& f, const std::function<void(TScanForm&)>& step, bool waitForSources = true) {
  int result = -1;
  WhenDialogShows<TScanForm>([&](TScanForm& d) {
    if (waitForSources) WaitForSources(d);
    step(d);
    // Whatever the step left open is cancelled, so the loop ends.
    if (d.isVisible()) MainFormFixture::Click(d.bt_Cancel);
  });
  QObject::connect(ScanForm, &QDialog::finished, ScanForm, [&result](int r) { result = r; },
                   Qt::SingleShotConnection);
  f.Click("bt_Scan");
  return result;
}

// "Acquire", with the source's own dialog answered by its button (nullptr:
// the dialog is not expected to show).
void Acquire(TScanForm& d, const char* sourceButton) {
  if (sourceButton) {
    const std::string name = sourceButton;
    WhenDialogShows<TIETwainSourceDialog>([name](TIETwainSourceDialog& s) { ClickButtonNamed(s, name.c_str()); });
  }
  MainFormFixture::Click(d.BitBtn3);
}

// A fake scanner's page of 8-bit RGB rows, every byte from its position and
// a seed; large enough to arrive in several strips.
std::shared_ptr<TFakeSane::Page> FakePage(int32_t width, int32_t lines, int seed) {
  auto page = std::make_shared<TFakeSane::Page>();
  page->Params.Format = sfRGB;
  page->Params.Depth = 8;
  page->Params.PixelsPerLine = width;
  page->Params.BytesPerLine = width * 3;
  page->Params.Lines = lines;
  page->ReadSize = 4096;
  page->Data.resize(static_cast<size_t>(width) * 3 * static_cast<size_t>(lines));
  for (size_t i = 0; i < page->Data.size(); ++i) page->Data[i] = static_cast<uint8_t>(i * 7 + seed);
  return page;
}

// True when the image holds exactly the fake page's pixels.
bool HoldsPage(TIEBitmap& image, const TFakeSane::Page& page) {
  const int32_t w = page.Params.PixelsPerLine, h = page.Params.Lines;
  if (image.Width() != w || image.Height() != h || image.PixelFormat() != ie24RGB) return false;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.GetScanline(y);
    const uint8_t* want = page.Data.data() + static_cast<size_t>(y) * page.Params.BytesPerLine;
    for (int32_t x = 0; x < w; ++x)
      for (int ch = 0; ch < 3; ++ch)
        if (row[x * 3 + ch] != want[x * 3 + 2 - ch]) return false;
  }
  return true;
}

// The checksums of the palette's items, in order, and of the Easel.
std::vector<uint64_t> State(MainFormFixture& f) {
  std::vector<uint64_t> sums;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  for (int32_t i = 0; i < palette.ImageCount(); ++i) {
    TIEBitmap* image = palette.GetIEBitmap(i);
    sums.push_back(image ? MainFormFixture::Checksum(*image) : 0);
    palette.ReleaseBitmap(i);
  }
  sums.push_back(f.EaselChecksum());
  return sums;
}

// A fake scanner installed as the only source.
struct FakeScanner {
  std::shared_ptr<TFakeSane> fake = std::make_shared<TFakeSane>();
  std::unique_ptr<TFakeSaneLoader> loader;
  FakeScanner() {
    fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
    loader = std::make_unique<TFakeSaneLoader>(fake);
  }
};

}  // namespace

// The window as the test backend's two scanners show it, and a scan accepted
// into the palette and the Easel: the item is "Image n Scan" over its size,
// selected, and its pixels (saved from the Easel) are scanimage's page.
TEST(ScanWindow, ScansFromTheTestBackendIntoThePalette) {
  if (!HaveTool("scanimage") || !HaveTool("compare")) LUMARIS_MISSING() << "scanimage or ImageMagick missing";
  if (ScanInChild()) return;
  // A colour pattern at 100 dpi: several strips of rows.
  TSaneTestConfig config(2,
                         "mode Color\nresolution_min 1.0\nresolution_max 1200.0\nresolution_quant 1.0\n"
                         "resolution 100.0\ntest-picture \"Color pattern\"\ngeometry_min 0.0\ngeometry_max 200.0\n"
                         "geometry_quant 1.0\ntl_x 0.0\ntl_y 0.0\nbr_x 80.0\nbr_y 100.0\n");
  IERegisterTwainUI();
  MainFormFixture f;
  f.PutOneImage();
  TempDir dir;
  const std::string want = dir.File("want.pnm");
  ASSERT_EQ(RunTool(config.Env() + "scanimage -d test:0 --format=pnm > " + ShellQuote(want)), 0);
  const std::string size = TrimLineEnds(CaptureOutput("identify -format '%w x %h' " + ShellQuote(want)));

  std::vector<std::string> duringTransfer;
  std::string afterScan;
  bool acceptEnabled = false;
  const int result = RunScanWindow(f, [&](TScanForm& d) {
    EXPECT_EQ(Sources(d), (std::vector<std::string>{"Noname frontend-tester", "Noname frontend-tester (2)"}));
    EXPECT_EQ(d.ComboBox2->currentIndex(), 0);
    EXPECT_TRUE(d.BitBtn3->isEnabled());
    EXPECT_FALSE(d.BitBtn2->isEnabled());
    EXPECT_TRUE(d.CheckBox3->isChecked());
    EXPECT_TRUE(d.Label5->text().isEmpty());
    // The read-out as the window's events see it while rows come in.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (d.Acquiring()) duringTransfer.push_back(d.Label5->text().toStdString());
    });
    watch.start(0);
    Acquire(d, "Scan");
    watch.stop();
    afterScan = d.Label5->text().toStdString();
    acceptEnabled = d.BitBtn2->isEnabled();
    // The preview shows the scan: the pattern's many colours, not a blank view.
    const QImage shot = d.VizidAdView1->grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 2)
      for (int x = 0; x < shot.width(); x += 2) colours.insert(shot.pixel(x, y));
    EXPECT_GE(colours.size(), 8u);
    MainFormFixture::Click(d.BitBtn2);
  });
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(f.Errors.empty());
  EXPECT_TRUE(acceptEnabled);
  // While rows came in the read-out showed the size, and nothing else.
  int shown = 0;
  for (const std::string& s : duringTransfer) {
    if (s.empty()) continue;
    ++shown;
    EXPECT_EQ(s.rfind("Image Size: W= ", 0), 0u) << s;
    EXPECT_NE(s.find(", H= "), std::string::npos) << s;
  }
  EXPECT_GT(shown, 0) << "the read-out did not follow the transfer";
  const size_t x = size.find(" x ");
  ASSERT_NE(x, std::string::npos) << size;
  EXPECT_EQ(afterScan, "Image Size: W= " + size.substr(0, x) + ", H= " + size.substr(x + 3));

  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 2);
  EXPECT_EQ(f.PaletteTopCaption(1), "Image 2 Scan");
  EXPECT_EQ(f.PaletteInfoCaption(1), size);
  EXPECT_EQ(palette.GetImageTopText(1)->Background, clWhite);
  EXPECT_EQ(palette.SelectedImage(), 1);
  const std::string out = dir.File("easel.png");
  ASSERT_TRUE(f.SaveEasel(out));
  EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(out) + " " + ShellQuote(want) +
                                       " null: 2>&1")),
            "0");
  // The window let go of its list and its preview.
  EXPECT_EQ(ScanForm->ComboBox2->count(), 0);
  EXPECT_TRUE(ScanForm->VizidAdView1->IsEmpty());
}

// No scanner: the message, nothing to acquire or accept, "Cancel" closes and
// the palette stays as it was.
TEST(ScanWindow, WithoutSourcesSaysSoAndOnlyCancels) {
  TSaneTestConfig config(0);
  IERegisterTwainUI();
  MainFormFixture f;
  f.PutOneImage();
  const std::vector<uint64_t> before = State(f);
  bool acquire = true, accept = true, cancel = false;
  const int result = RunScanWindow(f, [&](TScanForm& d) {
    QApplication::processEvents();  // the message comes once the window is up
    acquire = d.BitBtn3->isEnabled();
    accept = d.BitBtn2->isEnabled();
    cancel = d.bt_Cancel->isEnabled();
    EXPECT_EQ(d.ComboBox2->count(), 0);
    MainFormFixture::Click(d.bt_Cancel);
    EXPECT_FALSE(d.isVisible());
  });
  EXPECT_EQ(result, 2);
  EXPECT_EQ(f.Messages, (std::vector<std::string>{"   TWAIN interface not detected!   "}));
  EXPECT_FALSE(acquire);
  EXPECT_FALSE(accept);
  EXPECT_TRUE(cancel);
  EXPECT_EQ(State(f), before);
  EXPECT_TRUE(f.Errors.empty());
}

// Acquisitions that bring no image: a failure mid-page shows the scanner's
// error once, a cancel (by the scanner or in the source's dialog) shows
// nothing; "Accept" stays disabled, and the palette and the Easel keep
// their pixels, also after "Accept" is tried and the window closes.
TEST(ScanWindow, FailedAndCancelledScansChangeNothing) {
  FakeScanner scanner;
  IERegisterTwainUI();
  struct Case {
    const char* name;
    int status;           // the read status mid-page (ssGood: no failure)
    const char* button;   // the source dialog's button
    std::vector<std::string> errors;
  } const cases[] = {
      {"I/O error mid-page", ssIOError, "Scan",
       {"General failure. Unload Source immediately. The device reports: Error during device I/O."}},
      {"jammed mid-page", ssJammed, "Scan",
       {"Transfer failed because of a feeder error. The device reports: Document feeder jammed."}},
      {"cancelled by the scanner", ssCancelled, "Scan", {}},
      {"cancelled in the source's dialog", ssGood, "Cancel", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainFormFixture f;
    f.PutOneImage();
    const std::vector<uint64_t> before = State(f);
    scanner.fake->Scan = FakePage(200, 300, 1);
    scanner.fake->Scan->ReadStatus = c.status;
    scanner.fake->Scan->FailAt = 100000;
    bool accept = true;
    uint64_t preview = 0, previewBefore = 0;
    const int result = RunScanWindow(f, [&](TScanForm& d) {
      previewBefore = MainFormFixture::Checksum(*d.VizidAdView1->IEBitmap());
      Acquire(d, c.button);
      accept = d.BitBtn2->isEnabled();
      preview = MainFormFixture::Checksum(*d.VizidAdView1->IEBitmap());
      EXPECT_TRUE(d.BitBtn3->isEnabled());
      // A click on the disabled button does nothing; the close box closes.
      MainFormFixture::Click(d.BitBtn2);
      EXPECT_TRUE(d.isVisible());
      d.close();
    });
    EXPECT_EQ(result, 2);
    EXPECT_FALSE(accept);
    EXPECT_EQ(preview, previewBefore);
    EXPECT_EQ(f.Errors, c.errors);
    EXPECT_EQ(State(f), before);
  }
}

// "Real time image display" off: the read-out stays empty through the scan;
// the page still arrives and "Accept" appends it. The window's list comes
// back whole on the next show, with a blank preview and "Accept" disabled.
TEST(ScanWindow, ReadOutOffAndShownAgain) {
  FakeScanner scanner;
  IERegisterTwainUI();
  MainFormFixture f;
  scanner.fake->Scan = FakePage(120, 700, 3);
  int result = RunScanWindow(f, [&](TScanForm& d) {
    EXPECT_EQ(Sources(d), (std::vector<std::string>{"Fake Scanner fake:0"}));
    MainFormFixture::Click(d.CheckBox3);
    ASSERT_FALSE(d.CheckBox3->isChecked());
    Acquire(d, "Scan");
    EXPECT_TRUE(d.Label5->text().isEmpty());
    EXPECT_TRUE(HoldsPage(*d.VizidAdView1->IEBitmap(), *scanner.fake->Scan));
    // Closed without accepting.
    MainFormFixture::Click(d.bt_Cancel);
  });
  EXPECT_EQ(result, 2);
  EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 0);
  result = RunScanWindow(f, [&](TScanForm& d) {
    EXPECT_EQ(Sources(d), (std::vector<std::string>{"Fake Scanner fake:0"}));
    EXPECT_TRUE(d.VizidAdView1->IsEmpty());
    EXPECT_FALSE(d.BitBtn2->isEnabled());
    EXPECT_FALSE(d.CheckBox3->isChecked());  // kept between uses
    Acquire(d, "Scan");
    MainFormFixture::Click(d.BitBtn2);
  });
  EXPECT_EQ(result, 1);
  ASSERT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
  EXPECT_EQ(f.PaletteTopCaption(0), "Image 1 Scan");
  EXPECT_EQ(f.PaletteInfoCaption(0), "120 x 700");
  EXPECT_TRUE(HoldsPage(*f.Easel().IEBitmap(), *scanner.fake->Scan));
  ScanForm->CheckBox3->setChecked(true);
  EXPECT_TRUE(f.Errors.empty());
}

// While a page comes in, "Accept" and a close request (arriving through the
// progress events' pump) do nothing: the second page arrives whole and is
// what "Accept" then appends.
TEST(ScanWindow, ClicksAndClosesDuringATransferWait) {
  FakeScanner scanner;
  IERegisterTwainUI();
  MainFormFixture f;
  bool tried = false, stillOpen = false, acceptDuring = true, cancelDuring = true, listDuring = true;
  const int result = RunScanWindow(f, [&](TScanForm& d) {
    scanner.fake->Scan = FakePage(160, 400, 5);
    Acquire(d, "Scan");
    ASSERT_TRUE(d.BitBtn2->isEnabled());
    scanner.fake->Scan = FakePage(160, 400, 9);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (tried || !d.Acquiring() || !scanner.fake->Scanning) return;
      tried = true;
      acceptDuring = d.BitBtn2->isEnabled();
      cancelDuring = d.bt_Cancel->isEnabled();
      listDuring = d.ComboBox2->isEnabled();
      MainFormFixture::Click(d.BitBtn2);
      QApplication::postEvent(&d, new QCloseEvent);
      d.close();
      d.reject();
      QApplication::processEvents();
      stillOpen = d.isVisible();
    });
    watch.start(0);
    Acquire(d, "Scan");
    watch.stop();
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(HoldsPage(*d.VizidAdView1->IEBitmap(), *scanner.fake->Scan));
    MainFormFixture::Click(d.BitBtn2);
  });
  EXPECT_TRUE(tried);
  EXPECT_TRUE(stillOpen);
  EXPECT_FALSE(acceptDuring);
  EXPECT_TRUE(cancelDuring);  // it would end the scan
  EXPECT_FALSE(listDuring);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
  EXPECT_TRUE(HoldsPage(*f.Easel().IEBitmap(), *scanner.fake->Scan));
  EXPECT_TRUE(f.Errors.empty());
}

namespace {

// A fake scanner whose device search waits until the test lets it go, as
// SANE's does for seconds while its backends look for devices.
class TSlowSearchSane : public TFakeSane {
public:
  int GetDevices(std::vector<TSaneDeviceInfo>& out) override {
    std::unique_lock<std::mutex> lock(mutex_);
    gate_.wait(lock, [this] { return open_; });
    return TFakeSane::GetDevices(out);
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = false;
};

}  // namespace

// The window shows before the device search ends: busy, the list saying it is
// searching, nothing to acquire; "Cancel" still closes it. Shown again, the
// search ends with the list and the busy state goes.
TEST(ScanWindow, ShowsAtOnceWhileTheSourcesAreSearched) {
  auto fake = std::make_shared<TSlowSearchSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  IERegisterTwainUI();
  MainFormFixture f;
  bool searching = false, busy = false, acquire = true, list = true;
  QString placeholder;
  int result = RunScanWindow(
      f,
      [&](TScanForm& d) {
        searching = d.Searching();
        busy = d.cursor().shape() == Qt::BusyCursor;
        acquire = d.BitBtn3->isEnabled();
        list = d.ComboBox2->isEnabled();
        placeholder = d.ComboBox2->placeholderText();
        const QImage shot = d.ComboBox2->grab().toImage();
        EXPECT_FALSE(shot.isNull());
        MainFormFixture::Click(d.bt_Cancel);
        EXPECT_FALSE(d.isVisible());
      },
      false);
  EXPECT_EQ(result, 2);
  EXPECT_TRUE(searching);
  EXPECT_TRUE(busy);
  EXPECT_FALSE(acquire);
  EXPECT_FALSE(list);
  EXPECT_EQ(placeholder, QStringLiteral("Searching for scanners..."));
  fake->Open();
  result = RunScanWindow(f, [&](TScanForm& d) {
    EXPECT_EQ(Sources(d), (std::vector<std::string>{"Fake Scanner fake:0"}));
    EXPECT_TRUE(d.BitBtn3->isEnabled());
    EXPECT_TRUE(d.ComboBox2->isEnabled());
    EXPECT_NE(d.cursor().shape(), Qt::BusyCursor);
    EXPECT_TRUE(d.ComboBox2->placeholderText().isEmpty());
  });
  EXPECT_EQ(result, 2);
  EXPECT_TRUE(f.Messages.empty());
  EXPECT_TRUE(f.Errors.empty());
}

// While a long page comes in, the preview shows the rows received so far and
// the read-out the page's size; "Cancel" ends the scan (the scanner is told),
// the window stays open with its preview as it was and nothing to accept,
// and the next scan runs whole.
TEST(ScanWindow, ShowsRowsAsTheyComeAndCancelEndsTheScan) {
  FakeScanner scanner;
  IERegisterTwainUI();
  MainFormFixture f;
  const std::vector<uint64_t> before = State(f);
  bool tried = false, rowsShown = false, open = false, accept = true;
  std::string readOut;
  uint64_t previewBefore = 0, previewAfter = 1;
  int cancelsBefore = 0;
  const int result = RunScanWindow(f, [&](TScanForm& d) {
    scanner.fake->Scan = FakePage(300, 2000, 4);
    previewBefore = MainFormFixture::Checksum(*d.VizidAdView1->IEBitmap());
    cancelsBefore = scanner.fake->Cancels;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (tried || !d.Acquiring() || !scanner.fake->Scanning) return;
      TIEBitmap& preview = *d.VizidAdView1->IEBitmap();
      if (preview.Height() != 2000) return;  // no rows shown yet
      tried = true;
      readOut = d.Label5->text().toStdString();
      // The first row shown is the page's first row (BGR from RGB).
      const uint8_t* row = preview.GetScanline(0);
      const std::vector<uint8_t>& want = scanner.fake->Scan->Data;
      rowsShown = preview.Width() == 300 && row[0] == want[2] && row[1] == want[1] && row[2] == want[0];
      MainFormFixture::Click(d.bt_Cancel);
    });
    watch.start(0);
    Acquire(d, "Scan");
    watch.stop();
    open = d.isVisible();
    accept = d.BitBtn2->isEnabled();
    previewAfter = MainFormFixture::Checksum(*d.VizidAdView1->IEBitmap());
    EXPECT_TRUE(d.Label5->text().isEmpty());
    // A scan after the cancel arrives whole.
    scanner.fake->Scan = FakePage(120, 90, 6);
    Acquire(d, "Scan");
    EXPECT_TRUE(HoldsPage(*d.VizidAdView1->IEBitmap(), *scanner.fake->Scan));
    EXPECT_EQ(d.Label5->text().toStdString(), "Image Size: W= 120, H= 90");
    MainFormFixture::Click(d.bt_Cancel);
  });
  EXPECT_TRUE(tried);
  EXPECT_TRUE(rowsShown);
  EXPECT_EQ(readOut, "Image Size: W= 300, H= 2000");
  EXPECT_TRUE(open);
  EXPECT_FALSE(accept);
  EXPECT_EQ(previewAfter, previewBefore);
  EXPECT_GT(scanner.fake->Cancels, cancelsBefore);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(State(f), before);
  EXPECT_TRUE(f.Errors.empty());
}

// A page larger than its first strips can vouch for: the scan's image grows
// as the rows come, and the preview follows it, each time with the rows
// received so far (the rest white); the page ends whole in the preview and,
// accepted, in the palette.
TEST(ScanWindow, ALargePageGrowsInThePreviewAsItsRowsCome) {
  FakeScanner scanner;
  IERegisterTwainUI();
  MainFormFixture f;
  scanner.fake->Scan = FakePage(1200, 2000, 9);
  const TFakeSane::Page& page = *scanner.fake->Scan;
  std::vector<int32_t> heights;
  bool rowsRight = true;
  std::string readOut;
  const int result = RunScanWindow(f, [&](TScanForm& d) {
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!d.Acquiring()) return;
      TIEBitmap& preview = *d.VizidAdView1->IEBitmap();
      if (preview.Width() != 1200) return;  // no rows shown yet
      if (heights.empty() || heights.back() != preview.Height()) heights.push_back(preview.Height());
      // Each row is the page's (BGR from RGB) or still white.
      for (int32_t y = 0; y < preview.Height(); y += 7) {
        const uint8_t* row = preview.GetScanline(y);
        const uint8_t* want = page.Data.data() + static_cast<size_t>(y) * 3600;
        const bool white = row[0] == 255 && row[1] == 255 && row[2] == 255 && row[3597] == 255;
        const bool scanned = row[0] == want[2] && row[2] == want[0] && row[3597] == want[3599];
        rowsRight = rowsRight && (white || scanned) && (y > 0 || scanned);
      }
    });
    watch.start(0);
    Acquire(d, "Scan");
    watch.stop();
    readOut = d.Label5->text().toStdString();
    EXPECT_TRUE(HoldsPage(*d.VizidAdView1->IEBitmap(), page));
    MainFormFixture::Click(d.BitBtn2);
  });
  EXPECT_EQ(result, 1);
  ASSERT_GE(heights.size(), 2u) << "the preview did not follow the growing page";
  EXPECT_LT(heights.front(), 2000);
  EXPECT_TRUE(std::is_sorted(heights.begin(), heights.end()));
  EXPECT_TRUE(rowsRight);
  EXPECT_EQ(readOut, "Image Size: W= 1200, H= 2000");
  ASSERT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
  EXPECT_TRUE(HoldsPage(*f.Easel().IEBitmap(), page));
  EXPECT_TRUE(f.Errors.empty());
}
