// The window keeps answering while large work goes on: the decode of an
// opened file, the conversion of a pasted image, the PNG that another
// program reads from the clipboard, an Easel command and the copy of a
// palette item put on the Easel run off the GUI thread, under the busy
// cursor; Undo, Redo and Remove hand whole images over without copying
// them, and what they let go of is freed on another thread. The probe
// (tests/common/guiprobe.h) ticks on the GUI thread while the work is under
// way: each tick under the busy cursor, and no stretch between two ticks,
// working or waiting, longer than the bound every event of the window keeps
// (kGuiStallBoundMs). The work itself may take as long as the machine needs;
// only a step that holds or blocks the GUI thread for the whole image (a
// copy, a resample, a conversion, a free, a join) comes near the bound.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AboutUnit.h"
#include "app/CommonColorUnit.h"
#include "app/PDFUnit.h"
#include "app/PreferencesUnit.h"
#include "app/PrintUnit.h"
#include "app/WhiteBalanceUnit.h"
#include "processing/vizidadproc.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/guiprobe.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace responsive_test {

namespace {

// Lets the window finish what the step left it (the paints that follow it)
// while the probe ticks, so that their gaps count for the step.
void Settle() { GuiWait(120); }

bool Busy() { return GuiShowsBusyCursor(); }

// Pillow writes a flat picture (cheap to make, large to decode).
void MakeFlatImage(const std::string& path, int w, int h, const char* format) {
  ASSERT_EQ(RunTool("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (" + std::to_string(w) + ", " +
                    std::to_string(h) + "), (90, 140, 200)).save('" + path + "', '" + format + "')\""),
            0);
}

// The large files of the X tests, made once for the test program (they take
// seconds each to write): 100-MP and 24-MP JPEGs and a 24-MP PNG, flat; a
// 16000x16000 PNG; a 300-frame GIF of moving content and a small GIF of
// 4,000 frames. Paths empty when Pillow is missing (the tests require it).
struct TLargeFiles {
  TempDir dir;
  std::string jpeg100, jpeg24, png24, png256, gif300, gif4000;
};
const TLargeFiles& LargeFiles() {
  static TLargeFiles* files = [] {
    auto* f = new TLargeFiles;
    f->jpeg100 = f->dir.File("large.jpg");
    f->jpeg24 = f->dir.File("photo24.jpg");
    f->png24 = f->dir.File("paste.png");
    f->png256 = f->dir.File("huge.png");
    f->gif300 = f->dir.File("frames300.gif");
    f->gif4000 = f->dir.File("frames4000.gif");
    // 100 megapixels, not square: a quarter turn shows in the size.
    MakeFlatImage(f->jpeg100, 12500, 8000, "JPEG");
    MakeFlatImage(f->jpeg24, 6000, 4000, "JPEG");
    MakeFlatImage(f->png24, 6000, 4000, "PNG");
    MakeFlatImage(f->png256, 16000, 16000, "PNG");
    // Frames that differ (a writer drops a frame that repeats the one before).
    EXPECT_EQ(RunTool("/usr/bin/python3 -c \"from PIL import Image, ImageDraw\n"
                      "def frames(n, w, h):\n"
                      "  out = []\n"
                      "  for i in range(n):\n"
                      "    im = Image.new('P', (w, h), 0)\n"
                      "    im.putpalette([0, 0, 0, 255, 255, 255, 200, 40, 40, 40, 200, 40] + [0] * 756)\n"
                      "    d = ImageDraw.Draw(im)\n"
                      "    d.rectangle([i % w, (i // w) % h, i % w + w // 4, (i // w) % h + h // 4], fill=1 + i % 3)\n"
                      "    out.append(im)\n"
                      "  return out\n"
                      "a = frames(300, 320, 240)\n"
                      "a[0].save('" + f->gif300 + "', save_all=True, append_images=a[1:], duration=40, loop=0)\n"
                      "b = frames(4000, 16, 16)\n"
                      "b[0].save('" + f->gif4000 + "', save_all=True, append_images=b[1:], duration=20, loop=0)\n\""),
              0);
    return f;
  }();
  return *files;
}

// A picture of its own for each seed, with transparency when asked.
QImage Picture(int seed, bool alpha = false) {
  QImage image(300, 200, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, qRgba((x * 7 + seed * 40) & 255, (y * 5 + seed) & 255, (x + y + seed * 13) & 255,
                                 alpha ? (x * 3) & 255 : 255));
  return image;
}

// The pixels of a palette item, row by row as 0xRRGGBB.
std::vector<uint32_t> ItemPixels(TVizidAdMView& palette, int32_t index) {
  TIEBitmap copy;
  palette.CopyToIEBitmap(index, &copy);
  std::vector<uint32_t> out;
  for (int32_t y = 0; y < copy.Height(); ++y)
    for (int32_t x = 0; x < copy.Width(); ++x) {
      const TRGB p = copy.GetRGBRow(y)[x];
      out.push_back(uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b);
    }
  return out;
}

std::vector<uint32_t> QImagePixels(const QImage& image) {
  std::vector<uint32_t> out;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) out.push_back(image.pixel(x, y) & 0xFFFFFFu);
  return out;
}

}  // namespace

// Paste converts on a worker: the click returns at once under the busy
// cursor; a second paste, and a paste right after a copy, wait for the work
// before them, so each gives what the clipboard held when its turn came.
TEST(Responsive, PasteAndCopyWorkOffTheGuiThreadInTheOrderClicked) {
  MainFormFixture f;
  TMainForm& form = f.Form();
  TVizidAdMView& palette = *form.VizidAdMView1;
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QImage first = Picture(1);
  clipboard->setImage(first);
  QAbstractButton* paste = f.Find<QAbstractButton>("bt_PasteToInputPalette");
  QAbstractButton* copy = f.Find<QAbstractButton>("bt_CopyFromOutputPalette");
  MainFormFixture::Click(paste);
  ASSERT_TRUE(form.PaletteBusy());
  EXPECT_TRUE(Busy());
  MainFormFixture::Click(paste);
  EXPECT_EQ(palette.ImageCount(), 0);
  MainFormFixture::WaitForPalette();
  EXPECT_FALSE(Busy());
  ASSERT_EQ(palette.ImageCount(), 2);
  EXPECT_EQ(ItemPixels(palette, 0), QImagePixels(first));
  EXPECT_EQ(ItemPixels(palette, 1), QImagePixels(first));

  // A copy of a changed item, then at once a paste: the paste waits for the
  // copy and brings the copied image back.
  const QImage second = Picture(2);
  clipboard->setImage(second);
  f.Click("bt_PasteToInputPalette");
  ASSERT_EQ(palette.ImageCount(), 3);
  MainFormFixture::ClickThumbnail(palette, 2);
  MainFormFixture::Click(copy);
  ASSERT_TRUE(form.PaletteBusy());
  MainFormFixture::Click(paste);
  EXPECT_EQ(palette.ImageCount(), 3);
  MainFormFixture::WaitForPalette();
  ASSERT_EQ(palette.ImageCount(), 4);
  EXPECT_EQ(ItemPixels(palette, 3), QImagePixels(second));
  // What the copy placed carries the PNG made ahead: it decodes to the image.
  const QMimeData* placed = clipboard->mimeData();
  ASSERT_NE(placed, nullptr);
  const QByteArray png = placed->data(QStringLiteral("image/png"));
  ASSERT_FALSE(png.isEmpty());
  EXPECT_EQ(QImagePixels(QImage::fromData(png, "PNG")), QImagePixels(second));
  EXPECT_TRUE(f.NoErrors());
}

// A transparent image copied and pasted back keeps its alpha through the
// PNG made ahead and through the worker's conversion.
TEST(Responsive, TransparencyThroughThePreparedCopy) {
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QImage image = Picture(3, true);
  clipboard->setImage(image);
  f.Click("bt_PasteToInputPalette");
  ASSERT_EQ(palette.ImageCount(), 1);
  f.Click("bt_CopyFromOutputPalette");
  const QImage back = QImage::fromData(clipboard->mimeData()->data(QStringLiteral("image/png")), "PNG")
                          .convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(back.size(), image.size());
  int differ = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (back.pixel(x, y) != image.pixel(x, y)) ++differ;
  EXPECT_EQ(differ, 0);
}

// Putting an item on the Easel and removing another only read the items:
// nothing is written back into the palette's list, so an item read from a
// file stays as read (and a large one is given back at once).
TEST(Responsive, PuttingOnTheEaselAndRemovingWriteNothingBack) {
  LUMARIS_REQUIRE_PYTHON("PIL");
  TempDir dir;
  const std::string a = dir.File("a.png"), b = dir.File("b.png");
  MakeFlatImage(a, 40, 30, "PNG");
  MakeFlatImage(b, 20, 10, "PNG");
  MainFormFixture f;
  TMainForm& form = f.Form();
  TVizidAdMView& palette = *form.VizidAdMView1;
  ASSERT_TRUE(f.OpenImage(a));
  ASSERT_TRUE(f.OpenImage(b));
  ASSERT_EQ(palette.ImageCount(), 2);
  EXPECT_FALSE(palette.IsImageModified(0));
  EXPECT_FALSE(palette.IsImageModified(1));
  MainFormFixture::ClickThumbnail(palette, 0);
  f.Click("bt_AddInputImage");
  EXPECT_EQ(form.BasicImage->IEBitmap()->Width(), 40);
  EXPECT_FALSE(palette.IsImageModified(0));
  MainFormFixture::ClickThumbnail(palette, 1);
  f.Click("bt_DeleteInputImages");
  ASSERT_EQ(palette.ImageCount(), 1);
  EXPECT_EQ(form.BasicImage->IEBitmap()->Width(), 40);
  EXPECT_FALSE(palette.IsImageModified(0));
  EXPECT_TRUE(f.NoErrors());
}

// Under xcb (the app_xvfb test runs it under Xvfb): a 100-megapixel JPEG
// opened, a 24-megapixel PNG that another program offers pasted, copied back
// and read by another program.
TEST(ResponsiveX11, OpenPasteAndServeKeepTheWindowAnswering) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_TOOLS("xclip");
  LUMARIS_REQUIRE_PYTHON("PIL");
  const std::string& jpeg = LargeFiles().jpeg100;
  const std::string& png = LargeFiles().png24;
  MainFormFixture f;
  TMainForm& form = f.Form();
  TGuiProbe ticker;

  // Open: the dialog answered, the click returns while the file is read.
  WhenDialogShows<QFileDialog>([jpeg](QFileDialog& d) { TypeFileName(d, jpeg, true); });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_OpenImage2"));
  // The bar follows the read as it goes.
  int barSeen = 0;
  ticker.Start("open 100-MP JPEG", [&] {
    if (form.Opening()) barSeen = std::max(barSeen, form.ProgressBar2->value());
    return form.Opening();
  });
  ASSERT_TRUE(form.Opening());
  EXPECT_TRUE(Busy());
  MainFormFixture::WaitForPalette();
  Settle();
  ticker.Report();
  EXPECT_LT(ticker.Longest(), kGuiStallBoundMs) << "the window stood still while the 100-megapixel photo opened";
  EXPECT_GE(ticker.TicksWorking, 2) << "the GUI thread did not get back to its loop while the file was read";
  EXPECT_EQ(ticker.BusyWorking, ticker.TicksWorking) << "no busy cursor while the file was read";
  EXPECT_GT(barSeen, 0) << "the progress bar stood still while the file was read";
  EXPECT_FALSE(Busy());
  ASSERT_EQ(form.VizidAdMView1->ImageCount(), 1);
  EXPECT_EQ(form.BasicImage->IEBitmap()->Width(), 12500);
  EXPECT_EQ(form.BasicImage->IEBitmap()->Height(), 8000);

  // Flip on the Easel's 100-megapixel image, then Undo and Redo: each one
  // step, none holding the window for the whole image.
  const uint64_t opened = f.EaselChecksum();
  ticker.Start("flip 100-MP image", [&] { return form.PaletteBusy(); });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_FlipLeft"));
  Settle();
  ticker.Report();
  EXPECT_LT(ticker.Longest(), kGuiStallBoundMs) << "the window stood still while the 100-megapixel image was turned";
  EXPECT_EQ(ticker.BusyWorking, ticker.TicksWorking) << "no busy cursor while the image was turned";
  EXPECT_NE(f.EaselChecksum(), opened);
  EXPECT_EQ(form.BasicImage->GetProc()->UndoCount(), 1);
  // Undo and Redo exchange the image with the step (no copy): the photo's
  // size changes back and forth, and nothing of that size is made again on
  // the GUI thread (the Easel's selection mask costs nothing until drawn).
  const struct {
    const char* button;
    const char* what;
  } steps[] = {{"bt_UndoBasicImage", "Undo brought the photo back"},
               {"bt_RedoBasicImage", "Redo brought the turned photo back"},
               {"bt_UndoBasicImage", "Undo brought the photo back again"}};
  for (const auto& step : steps) {
    ticker.Start(step.button, nullptr);
    MainFormFixture::Click(f.Find<QAbstractButton>(step.button));
    Settle();
    ticker.Report();
    EXPECT_LT(ticker.Longest(), kGuiStallBoundMs) << "the window stood still while " << step.what;
  }
  // Undone: the photo as opened, unedited, and the turned one the redo step.
  EXPECT_EQ(f.EaselChecksum(), opened);
  EXPECT_TRUE(form.BasicImage->GetProc()->CanRedo());

  // Paste: another program offers the PNG's bytes; a worker reads them from
  // it and has them decoded.
  QClipboard* clipboard = QGuiApplication::clipboard();
  QProcess offer;
  offer.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                        QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("image/png"),
                                        QStringLiteral("-i"), QString::fromStdString(png)});
  ASSERT_TRUE(offer.waitForStarted());
  // (The other program's, once this one has seen its own image go.)
  ASSERT_TRUE(WaitUntil([&] {
    const QMimeData* data = clipboard->mimeData();
    return !clipboard->ownsClipboard() && data && data->hasImage();
  }));
  QAbstractButton* paste = f.Find<QAbstractButton>("bt_PasteToInputPalette");
  // The click counts too: it only names what is to be read.
  ticker.Start("paste 24-MP PNG", [&] { return form.PaletteBusy(); });
  MainFormFixture::Click(paste);
  ASSERT_TRUE(form.PaletteBusy());
  MainFormFixture::WaitForPalette();
  Settle();
  ticker.Report();
  EXPECT_LT(ticker.Longest(), kGuiStallBoundMs) << "the window stood still while the 24-megapixel image was pasted";
  EXPECT_GE(ticker.TicksWorking, 1) << "the GUI thread did not get back to its loop while the image was converted";
  EXPECT_EQ(ticker.BusyWorking, ticker.TicksWorking) << "no busy cursor while the image was converted";
  ASSERT_EQ(form.VizidAdMView1->ImageCount(), 2);
  EXPECT_EQ(form.BasicImage->IEBitmap()->Width(), 6000);

  // Copy: the PNG is made on a worker. The X server takes a new owner only
  // with a time no earlier than the other program's claim: the pointer is
  // brought over the button for real first (see ClipboardX11).
  QAbstractButton* copy = f.Find<QAbstractButton>("bt_CopyFromOutputPalette");
  QCursor::setPos(copy->mapToGlobal(copy->rect().center()));
  ASSERT_TRUE(WaitUntil([&] { return copy->underMouse(); }));
  MainFormFixture::Click(copy);
  ticker.Start("copy 24-MP image", [&] { return form.PaletteBusy(); });
  MainFormFixture::WaitForPalette();
  ticker.Report();
  EXPECT_EQ(ticker.BusyWorking, ticker.TicksWorking) << "no busy cursor while the copy was made";
  EXPECT_TRUE(WaitUntil([&] { return offer.state() == QProcess::NotRunning; }));
  if (offer.state() != QProcess::NotRunning) {
    offer.kill();
    offer.waitForFinished();
  }

  // Another program reads it, twice: the answers come from the PNG made
  // ahead, so the ticks go on while it reads.
  for (int round = 0; round < 2; ++round) {
    QProcess read;
    read.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                         QStringLiteral("-o"), QStringLiteral("-t"), QStringLiteral("image/png")});
    ASSERT_TRUE(read.waitForStarted());
    ticker.Start(round == 0 ? "serve 24-MP PNG" : "serve it again", [&] { return read.state() != QProcess::NotRunning; });
    ASSERT_TRUE(WaitUntil([&] { return read.state() == QProcess::NotRunning; }));
    ticker.Report();
    const QImage served = QImage::fromData(read.readAllStandardOutput(), "PNG");
    ASSERT_FALSE(served.isNull());
    EXPECT_EQ(served.size(), QSize(6000, 4000));
    EXPECT_EQ(served.pixel(5999, 3999) & 0xFFFFFFu, 0x5A8CC8u);
  }
  // The 100-megapixel item back on the Easel (its copy made on a worker),
  // then removed: the pasted item goes on the Easel, the photo into the undo
  // step (nothing is edited, so nothing is asked).
  MainFormFixture::ClickThumbnail(*form.VizidAdMView1, 0);
  ticker.Start("put 100-MP item on the Easel", [&] { return form.PaletteBusy(); });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_AddInputImage"));
  Settle();
  ticker.Report();
  EXPECT_LT(ticker.Longest(), kGuiStallBoundMs) << "the window stood still while the 100-megapixel item went on the Easel";
  EXPECT_EQ(f.EaselChecksum(), opened);
  ticker.Start("remove 100-MP item", [&] { return form.PaletteBusy(); });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_DeleteInputImages"));
  Settle();
  ticker.Report();
  EXPECT_LT(ticker.Longest(), kGuiStallBoundMs) << "the window stood still while the 100-megapixel item was removed";
  EXPECT_EQ(ticker.BusyWorking, ticker.TicksWorking) << "no busy cursor while the removal went on";
  ASSERT_EQ(form.VizidAdMView1->ImageCount(), 1);
  EXPECT_EQ(form.BasicImage->IEBitmap()->Width(), 6000);
  // Undo brings the photo back at once.
  ticker.Start("undo the removal", nullptr);
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_UndoBasicImage"));
  Settle();
  ticker.Report();
  EXPECT_LT(ticker.Longest(), kGuiStallBoundMs) << "the window stood still while Undo brought the photo back";
  EXPECT_EQ(f.EaselChecksum(), opened);
  // The last item removed (it exists in no file: the question is answered):
  // the Easel goes blank and the photo into the undo step, taken over as a
  // moved image is; Undo brings it back.
  MainFormFixture::ClickThumbnail(*form.VizidAdMView1, 0);
  AnswerMessageBox(QMessageBox::Yes);
  ticker.Start("remove the last item", [&] { return form.PaletteBusy(); });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_DeleteInputImages"));
  Settle();
  ticker.Report();
  EXPECT_LT(ticker.Longest(), kGuiStallBoundMs) << "the window stood still while the photo left the Easel";
  EXPECT_EQ(form.VizidAdMView1->ImageCount(), 0);
  EXPECT_TRUE(form.BasicImage->IsEmpty());
  ticker.Start("undo the blank Easel", nullptr);
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_UndoBasicImage"));
  Settle();
  ticker.Report();
  EXPECT_LT(ticker.Longest(), kGuiStallBoundMs) << "the window stood still while Undo brought the photo back";
  EXPECT_EQ(f.EaselChecksum(), opened);
  EXPECT_TRUE(f.NoErrors());
}

namespace {

// Opens file through "Open Image..." (the name typed into the dialog) with the
// probe on from the click's return until the window has finished what the
// open left it: the click returns while the file is read, every tick of the
// read under the busy cursor, no stretch past the bound. (The dialog itself,
// its preview included, is probed by the dialog's own tests.)
void ProbeOpen(MainFormFixture& f, TGuiProbe& probe, const std::string& file, const char* step) {
  TMainForm& form = f.Form();
  const int32_t before = form.VizidAdMView1->ImageCount();
  WhenDialogShows<QFileDialog>([file](QFileDialog& d) { TypeFileName(d, file, true); });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_OpenImage2"));
  probe.Start(step, [&form] { return form.Opening(); });
  EXPECT_TRUE(form.Opening()) << step;
  MainFormFixture::WaitForPalette();
  Settle();
  probe.Report();
  EXPECT_LT(probe.Longest(), kGuiStallBoundMs) << "the window stood still on the " << step;
  EXPECT_GE(probe.TicksWorking, 1) << "the GUI thread did not get back to its loop on the " << step;
  EXPECT_EQ(probe.BusyWorking, probe.TicksWorking) << "no busy cursor on the " << step;
  EXPECT_GT(form.VizidAdMView1->ImageCount(), before) << step;
  EXPECT_FALSE(Busy()) << "the busy cursor stayed after the " << step;
}

// The size of an image file as Pillow reads it, "WxH" ("" when it cannot).
std::string PillowSize(const std::string& file) {
  std::string out;
  if (RunTool("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + file +
                  "'); im.load(); print('%dx%d' % im.size)\"",
              &out) != 0)
    return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Saves the current palette item through "Save Image(s) As..." with the probe
// on from the dialog's answer: the click returns once the file is written,
// every tick of the work under the busy cursor, no stretch past the bound,
// and the file whole (a 12500x8000 image).
void ProbeSave(MainFormFixture& f, TGuiProbe& probe, const std::string& path) {
  TMainForm& form = f.Form();
  const std::string step = "save of the 100-MP item as " + path.substr(path.rfind('.'));
  WhenDialogShows<QFileDialog>([&probe, &form, path, &step](QFileDialog& d) {
    probe.Start(step.c_str(), [&form] { return form.PaletteBusy(); });
    TypeFileName(d, path, true);
  });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_SaveAs"));
  Settle();
  probe.Report();
  EXPECT_LT(probe.Longest(), kGuiStallBoundMs) << "the window stood still on the " << step;
  EXPECT_GE(probe.TicksWorking, 1) << "the GUI thread did not get back to its loop on the " << step;
  EXPECT_EQ(probe.BusyWorking, probe.TicksWorking) << "no busy cursor on the " << step;
  EXPECT_FALSE(Busy());
  EXPECT_EQ(PillowSize(path), "12500x8000") << step;
}

}  // namespace

// Under xcb: the 100-MP photo saved as a TIFF (the multi-page writer, on the
// worker too), twice. The probe runs from the name given in the dialog, so
// it also covers the dialog's close: a file dialog window that went down
// there would sync the toolkit's settings to disk (a lock file and the
// settings file, each with fdatasync), which on a disk busy writing large
// files holds the window 90-300 ms before the save begins.
TEST(ResponsiveX11, SaveAsTiffKeepsTheWindowAnswering) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_PYTHON("PIL");
  MainFormFixture f;
  TGuiProbe probe;
  ProbeOpen(f, probe, LargeFiles().jpeg100, "open of a 100-MP JPEG");
  TempDir out;
  ProbeSave(f, probe, out.File("saved.tif"));
  ProbeSave(f, probe, out.File("again.tif"));
  EXPECT_TRUE(f.NoErrors());
}

// Under xcb: large single images opened (a 24-MP JPEG alone, a 100-MP JPEG,
// the 24-MP JPEG again with the 100-MP photo on the Easel, a 16000x16000
// PNG) and the 100-MP item saved as JPEG and as TIFF through "Save Image(s)
// As...": the encoding and writing run on a worker under the busy cursor,
// and the file is written whole.
TEST(ResponsiveX11, OpenAndSaveLargeImagesKeepTheWindowAnswering) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_PYTHON("PIL");
  const TLargeFiles& files = LargeFiles();
  MainFormFixture f;
  TMainForm& form = f.Form();
  TVizidAdMView& palette = *form.VizidAdMView1;
  TGuiProbe probe;
  ProbeOpen(f, probe, files.jpeg24, "open of a 24-MP JPEG");
  ProbeOpen(f, probe, files.jpeg100, "open of a 100-MP JPEG");
  ProbeOpen(f, probe, files.jpeg24, "open of a 24-MP JPEG over the 100-MP photo");
  ASSERT_EQ(palette.ImageCount(), 3);
  EXPECT_EQ(form.BasicImage->IEBitmap()->Width(), 6000);

  // The 100-MP item saved as JPEG.
  TempDir out;
  MainFormFixture::ClickThumbnail(palette, 1);
  ProbeSave(f, probe, out.File("saved.jpg"));
  EXPECT_TRUE(f.NoErrors());

  ProbeOpen(f, probe, files.png256, "open of a 16000x16000 PNG");
  EXPECT_EQ(form.BasicImage->IEBitmap()->Width(), 16000);
  EXPECT_TRUE(f.NoErrors());
}

namespace {

// Where each window stands among the root window's children as another
// client of the X server sees them, bottom first (-1 when it is not there).
int StackPosition(WId window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  int at = -1;
  if (!xcb_connection_has_error(c)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (xcb_query_tree_reply_t* r = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
      const xcb_window_t* w = xcb_query_tree_children(r);
      for (int i = 0; i < xcb_query_tree_children_length(r); ++i)
        if (w[i] == static_cast<xcb_window_t>(window)) at = i;
      std::free(r);
    }
  }
  xcb_disconnect(c);
  return at;
}

}  // namespace

// Under xcb: a question holds every window's input while it is open, so it
// must never sit behind one. Asked while another window of the program has
// the input above the main window, it shows above both and takes the input.
TEST(ResponsiveX11, AQuestionShowsOnTopAndTakesTheInput) {
  LUMARIS_REQUIRE_X11();
  MainFormFixture f;
  QWidget other;
  other.setWindowTitle(QStringLiteral("another window"));
  other.resize(320, 200);
  other.show();
  other.raise();
  other.activateWindow();
  ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &other; }));
  bool shown = false, active = false, above = false;
  WhenDialogShows<QMessageBox>([&](QMessageBox& box) {
    shown = box.isVisible();
    active = WaitUntil([&] { return QApplication::activeWindow() == &box; });
    above = WaitUntil([&] {
      const int at = StackPosition(box.winId());
      return at >= 0 && at > StackPosition(other.winId()) && at > StackPosition(f.Form().winId());
    });
    QAbstractButton* no = box.button(QMessageBox::No);
    ASSERT_NE(no, nullptr);
    QTest::mouseClick(no, Qt::LeftButton);
  });
  EXPECT_FALSE(AskYesNo(TMainForm::DropEaselEditQuestion(false)));
  EXPECT_TRUE(shown);
  EXPECT_TRUE(active) << "the question did not take the input";
  EXPECT_TRUE(above) << "the question is not above the program's other windows";
}

// Under xcb: GIFs of many frames opened, a legitimate one of 300 frames and
// a small one of 4,000: the palette takes their items in slices, keeps the
// thumbnails it has, and its paints make the new cells' thumbnails a share
// at a time, on the GUI thread alone, without holding the window.
TEST(ResponsiveX11, OpenManyFrameGifsKeepsTheWindowAnswering) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_PYTHON("PIL");
  const TLargeFiles& files = LargeFiles();
  MainFormFixture f;
  TGuiProbe probe;
  ProbeOpen(f, probe, files.gif300, "open of a 300-frame GIF");
  EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 300);
  ProbeOpen(f, probe, files.gif4000, "open of a 4,000-frame GIF");
  EXPECT_TRUE(f.NoErrors());
}

// Under xcb: "Save to PDF..." and "Print..." with "Add All" on a 24-MP
// photo: the pages are made on a worker from the palette's stored pixels
// while the windows answer, under the busy cursor; the print window shows
// at once and takes its inputs as they are made, and "Print" paints its
// pages on a worker too.
TEST(ResponsiveX11, PdfAndPrintKeepTheWindowAnswering) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_PYTHON("PIL");
  TempDir dir;
  const std::string photo = dir.File("photo.jpg"), pdf = dir.File("photo.pdf"), printedPdf = dir.File("printed.pdf");
  MakeFlatImage(photo, 6000, 4000, "JPEG");
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(photo));
  TGuiProbe probe;
  auto check = [&](const char* step) {
    Settle();
    probe.Report();
    EXPECT_LT(probe.Longest(), kGuiStallBoundMs) << "the window stood still on the " << step;
    EXPECT_EQ(probe.BusyWorking, probe.TicksWorking) << "no busy cursor on the " << step;
  };

  WhenDialogShows<TPDFForm>([&](TPDFForm& d) {
    d.cb_PDF_Edit->setText(QString::fromStdString(pdf));
    probe.Start("save to PDF", [&d] { return d.Working(); });
    MainFormFixture::Click(d.bt_SavePDF);
    check("save to PDF");
  });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_Adobe"));
  EXPECT_NE(CaptureOutput("pdfinfo " + ShellQuote(pdf) + " 2>&1").find("Pages:           1"), std::string::npos);

  // Once shown already: the toolkit's one-time costs of a new window (its
  // native window, style and fonts) are not the command's work.
  WhenDialogShows<TPrintForm>([&](TPrintForm& d) {
    EXPECT_TRUE(WaitUntil([&] { return !d.Working(); }));
    MainFormFixture::Click(d.bt_Cancel);
  });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_Print"));
  int32_t printed = 0;
  probe.Start("show of the print window", nullptr);
  WhenDialogShows<TPrintForm>([&](TPrintForm& d) {
    check("show of the print window");
    probe.Start("print window's inputs", [&d] { return d.Working(); });
    EXPECT_TRUE(WaitUntil([&] { return !d.Working(); }));
    check("print window's inputs");
    EXPECT_EQ(d.VizidAdMView2->ImageCount(), 1);
    probe.Start("Add All", [&d] { return d.Working(); });
    MainFormFixture::Click(d.bt_AddAll);
    check("Add All");
    printed = d.VizidAdMView1->ImageCount();
    // "Print" with no printer: the print list into a PDF file.
    d.DefaultPrinterExists = [] { return false; };
    d.AskPdfFile = [&printedPdf] { return printedPdf; };
    probe.Start("Print into a PDF file", [&d] { return d.Working(); });
    MainFormFixture::Click(d.bt_Print);
    check("Print into a PDF file");
    MainFormFixture::Click(d.bt_Cancel);
  });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_Print"));
  EXPECT_EQ(printed, 1);
  EXPECT_NE(CaptureOutput("pdfinfo " + ShellQuote(printedPdf) + " 2>&1").find("Pages:           1"),
            std::string::npos);
  EXPECT_FALSE(Busy());
  EXPECT_TRUE(f.NoErrors());
}

namespace {

// Work under way anywhere in the program's windows: an open, a paste or an
// Easel command on a worker, or the pages of "Save to PDF" or "Print".
bool AnyWork() {
  return (MainForm && MainForm->PaletteBusy()) || (PDFForm && PDFForm->Working()) ||
         (PrintForm && PrintForm->Working());
}

// One command of the table with the probe on: click runs it (returning once
// the command has ended, or once its work runs on a worker); the work and the
// paints that follow it are waited for. Every stretch under the bound, every
// tick of the work under the busy cursor.
void ProbeCommand(TGuiProbe& probe, const std::string& step, const std::function<void()>& click) {
  probe.Start(step.c_str(), [] { return AnyWork(); });
  click();
  EXPECT_TRUE(WaitUntilDecoded([] { return !AnyWork(); })) << step;
  Settle();
  probe.Report();
  EXPECT_LT(probe.Longest(), kGuiStallBoundMs) << "the window stood still on " << step;
  EXPECT_EQ(probe.BusyWorking, probe.TicksWorking) << "no busy cursor on " << step;
  EXPECT_FALSE(Busy()) << "the busy cursor stayed after " << step;
}

}  // namespace

// Under xcb: every command of the main window, taken from the window's own
// list of its command buttons (a new one fails here until it has a row), is
// clicked as a user would with a photo on the Easel, the 16000x16000 drawing
// scan (a 50 KB Group 4 TIFF) and a 300-frame GIF in the palette (the scan
// and the photo selected for "Save to PDF" and "Print"): a window it opens
// is shown and accepted (or cancelled where accepting would need a device),
// and the probe runs from the click to the end of its work. The colour,
// crop, text and red eye windows make their working copies of the Easel's
// image, their previews on the Easel, "Restore" and "Accept" on a worker
// (the text window draws its texts into the image there, the red eye window
// its navigator's picture), and "Copy" reads the item out of the palette's
// store there. "Save to PDF" and "Print" copy the items out of the palette
// on their workers a band of rows at a time, so the palette's paints wait
// for one band at most. The photo is 100 megapixels with LUMARIS_COMMAND_TABLE_FULL=1, else 6 (the
// table's rows run under CI's sanitizers, where 100 megapixels through each
// Photo Fix would take many minutes).
TEST(ResponsiveX11, EveryCommandOfTheWindowKeepsItAnswering) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_PYTHON("PIL");
  const TLargeFiles& files = LargeFiles();
  TempDir dir;
  const bool full = std::getenv("LUMARIS_COMMAND_TABLE_FULL") != nullptr;
  std::string photo = files.jpeg100;
  if (!full) {
    photo = dir.File("photo6.jpg");
    MakeFlatImage(photo, 3000, 2000, "JPEG");
  }
  const std::string fax = dir.File("drawing.tif");
  ASSERT_TRUE(MakeDrawingScan(fax));
  MainFormFixture f;
  TMainForm& form = f.Form();
  TVizidAdMView& palette = *form.VizidAdMView1;
  TGuiProbe probe;
  // The scan and the photo first (the palette shows them at its top), then
  // the GIF's frames; the first command opens the photo onto the Easel.
  ProbeOpen(f, probe, fax, "open of the 16000x16000 drawing scan");
  ProbeOpen(f, probe, photo, "open of the photo");
  ProbeOpen(f, probe, files.gif300, "open of a 300-frame GIF");
  ASSERT_EQ(palette.ImageCount(), 302);
  // The question about an edited Easel image to drop is answered "Yes".
  const auto savedAsk = AskYesNo;
  AskYesNo = [](const std::string&) { return true; };
  struct TAskBack {
    std::function<bool(const std::string&)> ask;
    ~TAskBack() { AskYesNo = ask; }
  } askBack{savedAsk};
  // The tool groups open, as a user opens them to reach their commands.
  for (const char* header : {"bt_GenImages", "bt_PhotoFix", "bt_GenTools"})
    MainFormFixture::Click(f.Find<QAbstractButton>(header));

  // How each command runs: a row for each button of the window, by name.
  using TRow = std::function<void(QAbstractButton&, const std::string& step)>;
  auto plain = [&](QAbstractButton& b, const std::string& step) {
    ProbeCommand(probe, step, [&] { MainFormFixture::Click(&b); });
  };
  // A modal window: shown, its buttons named in clicks clicked in turn (the
  // last one accepting it), or the window cancelled where there are none.
  auto modal = [&](std::vector<const char*> clicks) {
    return [&, clicks](QAbstractButton& b, const std::string& step) {
      WhenDialogShows<QDialog>([clicks](QDialog& d) {
        for (const char* name : clicks) ClickButtonNamed(d, name);
        if (d.isVisible()) d.reject();
      });
      ProbeCommand(probe, step, [&] { MainFormFixture::Click(&b); });
    };
  };
  // The photo and the scan selected (the current item last).
  auto selectScanAndPhoto = [&] {
    MainFormFixture::ClickThumbnail(palette, 0);
    MainFormFixture::ClickThumbnail(palette, 1, Qt::ControlModifier);
  };
  // A colour window (it stays beside the main window): shown, a setting
  // changed, "Preview" on the Easel, "Restore", "Preview" again, "Accept".
  auto colour = [&](TColourToolForm** window) {
    return [&, window](QAbstractButton& b, const std::string& step) {
      ProbeCommand(probe, step, [&] {
        MainFormFixture::Click(&b);
        ASSERT_TRUE(*window && WaitUntil([&] { return (*window)->isVisible(); }));
        TColourToolForm& w = **window;
        QSlider* setting = w.findChildren<QSlider*>().value(0);
        ASSERT_NE(setting, nullptr);
        setting->setValue(setting->value() + 10);
        for (QAbstractButton* button : {w.bt_PreviewCommonColor, w.bt_Restore, w.bt_PreviewCommonColor})
          MainFormFixture::Click(button);
        setting->setValue(setting->value() + 10);
        MainFormFixture::Click(w.bt_AcceptCommonColor);
      });
    };
  };
  auto openFile = [&](const std::string& file) {
    return [&, file](QAbstractButton& b, const std::string& step) {
      WhenDialogShows<QFileDialog>([file](QFileDialog& d) { TypeFileName(d, file, true); });
      ProbeCommand(probe, step, [&] { MainFormFixture::Click(&b); });
    };
  };
  TColourToolForm* commonColour = CommonColorForm;
  TColourToolForm* whiteBalance = WhiteBalanceForm;
  const std::string saved = dir.File("saved.jpg"), pdf = dir.File("saved.pdf"), printed = dir.File("printed.pdf");
  std::map<std::string, TRow> rows;
  rows["bt_OpenImage"] = openFile(photo);
  rows["bt_OpenImage2"] = openFile(photo);
  rows["bt_SaveAs"] = [&](QAbstractButton& b, const std::string& step) {
    WhenDialogShows<QFileDialog>([&saved](QFileDialog& d) { TypeFileName(d, saved, true); });
    ProbeCommand(probe, step, [&] { MainFormFixture::Click(&b); });
    EXPECT_FALSE(PillowSize(saved).empty()) << step;
  };
  rows["bt_Adobe"] = [&](QAbstractButton& b, const std::string& step) {
    selectScanAndPhoto();
    WhenDialogShows<TPDFForm>([&pdf](TPDFForm& d) {
      d.cb_PDF_Edit->setText(QString::fromStdString(pdf));
      MainFormFixture::Click(d.bt_SavePDF);
    });
    ProbeCommand(probe, step, [&] { MainFormFixture::Click(&b); });
    EXPECT_NE(CaptureOutput("pdfinfo " + ShellQuote(pdf) + " 2>&1").find("Pages:"), std::string::npos) << step;
  };
  rows["bt_Print"] = [&](QAbstractButton& b, const std::string& step) {
    selectScanAndPhoto();
    WhenDialogShows<TPrintForm>([&printed](TPrintForm& d) {
      EXPECT_TRUE(WaitUntilDecoded([&] { return !d.Working(); }));
      MainFormFixture::Click(d.bt_AddAll);
      d.DefaultPrinterExists = [] { return false; };
      d.AskPdfFile = [&printed] { return printed; };
      MainFormFixture::Click(d.bt_Print);
      MainFormFixture::Click(d.bt_Cancel);
    });
    ProbeCommand(probe, step, [&] { MainFormFixture::Click(&b); });
    EXPECT_NE(CaptureOutput("pdfinfo " + ShellQuote(printed) + " 2>&1").find("Pages:"), std::string::npos) << step;
  };
  rows["bt_Preferences"] = modal({"BitBtn2"});
  rows["bt_About"] = modal({"bt_AcceptText"});
  // No scanner here: the window shows its devices and is cancelled.
  rows["bt_Scan"] = modal({"bt_Cancel"});
  // The capture window hides the main window until it is cancelled.
  rows["bt_ScreenCapture"] = modal({});
  rows["bt_CommonColor"] = colour(&commonColour);
  rows["bt_WhiteBalance"] = colour(&whiteBalance);
  for (const char* command : {"bt_GrayScale", "bt_FlipLeft", "bt_FlipRight", "bt_HistAutoEqualise", "bt_SharpenBlur",
                              "bt_Soften", "bt_CopyFromOutputPalette", "bt_PasteToInputPalette", "bt_AddInputImage",
                              "bt_AddToOutput", "bt_ZoomIn", "bt_ZoomNil", "bt_ZoomOut", "bt_UndoBasicImage",
                              "bt_RedoBasicImage"})
    rows[command] = plain;
  rows["bt_CropBorder"] = modal({"bt_AcceptCrop"});
  rows["bt_Resize"] = modal({"bt_OK"});
  // The text the window places at its top left is drawn into the image.
  rows["bt_Text"] = modal({"bt_AcceptText"});
  // One reduction under the mask, which "Accept" writes onto the Easel.
  rows["bt_RedEye"] = modal({"bt_Reduction", "bt_AcceptText"});
  // The current item removed (an unsaved one is asked about: "Yes").
  rows["bt_DeleteInputImages"] = [&](QAbstractButton& b, const std::string& step) {
    WhenDialogShows<QMessageBox>([](QMessageBox& box) { QTest::mouseClick(box.button(QMessageBox::Yes), Qt::LeftButton); });
    ProbeCommand(probe, step, [&] { MainFormFixture::Click(&b); });
  };
  // Exit ends the program: its own tests (CommandsDuringAnOpen, the
  // application's) hold it to seconds; here it would end the table.
  rows["bt_Exit"] = nullptr;

  ASSERT_FALSE(form.Commands().empty());
  for (QAbstractButton* button : form.Commands()) {
    const std::string name = button->objectName().toStdString();
    SCOPED_TRACE(name);
    const auto row = rows.find(name);
    if (row == rows.end()) {
      ADD_FAILURE() << "no row for the command " << name << ": say how it runs";
      continue;
    }
    if (!row->second) continue;
    ASSERT_TRUE(button->isEnabled()) << name;
    row->second(*button, name + " (" + button->toolTip().toStdString() + ")");
    // Whatever a command left open goes before the next.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
  }
  EXPECT_TRUE(f.NoErrors());
}

}  // namespace responsive_test
