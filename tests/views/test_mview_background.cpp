// The thumbnail view's background loading: the load queue that painting
// fills, the loader thread, reads cancelled when their cells scroll away,
// StopLoading and destruction. Most reads go through a format registered at
// run time whose reader holds each file at a latch of its own and logs what
// it reads, so that what the loader does is seen without timing anything.
// The last tests read real JPEGs while the user scrolls, inserts and deletes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iefileformats.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "platform/base/threads.h"
#include "tests/common/headless_view.h"
#include "tests/common/heldreads.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/streammagic.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/iestarter.h"
#include "tests/views/shown_view.h"

namespace {

using namespace std::chrono_literals;

// ---- The latched test format: "TSAV", int32 id, int32 width, int32 height;
// the image is filled with the id's colour. ----
constexpr TIEFileFormatId kLatchedType = 94;
constexpr auto kBound = std::chrono::seconds(20);  // no wait here should come near it

TRGB IdColour(int id) { return TRGB{uint8_t(40 + id * 3), uint8_t(255 - id), uint8_t(id * 7)}; }

class TLatches : public THeldReads {
public:
  void Reset(bool open) {
    std::lock_guard<std::mutex> g(m_);
    allOpen_ = open;
    opened_.clear();
    stubborn_.clear();
    started_.clear();
    threads_.clear();
    inFlight_ = maxInFlight_ = completed_ = 0;
    timedOut_ = false;
  }
  void OpenAll() {
    std::lock_guard<std::mutex> g(m_);
    allOpen_ = true;
    cv_.notify_all();
  }
  void Open(int id) {
    std::lock_guard<std::mutex> g(m_);
    opened_.insert(id);
    cv_.notify_all();
  }
  // A read of this file ignores its abort flag while it is held.
  void MakeStubborn(int id) {
    std::lock_guard<std::mutex> g(m_);
    stubborn_.insert(id);
  }
  // The reader side: false when the read was asked to stop.
  bool Pass(int id, TIOProgressRecord& pr) {
    std::unique_lock<std::mutex> lk(m_);
    started_.push_back(id);
    threads_.push_back(std::this_thread::get_id());
    maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    cv_.notify_all();
    const bool ok = Hold(
        lk, pr, kBound, [&] { return allOpen_ || opened_.count(id) != 0; }, [&] { return stubborn_.count(id) == 0; });
    --inFlight_;
    ++completed_;
    cv_.notify_all();
    return ok && !pr.IsAborting();
  }
  std::vector<int> Started() {
    std::lock_guard<std::mutex> g(m_);
    return started_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> g(m_);
    return threads_;
  }
  int MaxInFlight() {
    std::lock_guard<std::mutex> g(m_);
    return maxInFlight_;
  }
  int Completed() {
    std::lock_guard<std::mutex> g(m_);
    return completed_;
  }

private:
  bool allOpen_ = true;
  std::set<int> opened_, stubborn_;
  std::vector<int> started_;
  std::vector<std::thread::id> threads_;
  int inFlight_ = 0, maxInFlight_ = 0, completed_ = 0;
};

TLatches gLatches;

bool LatchedTry(TStream& s, TIEFileFormatId) { return StreamStartsWith(s, "TSAV"); }

void LatchedRead(TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& pr, bool preview) {
  char magic[4];
  int32_t head[3];
  if (s.Read(magic, 4) != 4 || std::memcmp(magic, "TSAV", 4) != 0 || s.Read(head, 12) != 12 || head[1] <= 0 ||
      head[2] <= 0 || head[1] > 256 || head[2] > 256) {
    pr.Abort();
    return;
  }
  p.Width = head[1];
  p.Height = head[2];
  if (preview) return;
  if (!gLatches.Pass(head[0], pr)) {
    pr.Abort();
    return;
  }
  b->Allocate(head[1], head[2], ie24RGB);
  const TRGB c = IdColour(head[0]);
  for (int32_t y = 0; y < head[2]; ++y)
    for (int32_t x = 0; x < head[1]; ++x) b->SetPixelRGB(x, y, c);
}

// Pumps the GUI thread's events and posted calls until pred holds; false
// when the bound ran out first.
template <class P>
bool PumpUntil(P pred, std::chrono::seconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    RunPostedCalls();
    std::this_thread::sleep_for(1ms);  // a poll interval, not a measured delay
  }
  return true;
}

// A wheel turn over the viewport (negative: down), as the mouse sends it.
void Wheel(QWidget* viewport, int delta) {
  const QPointF at(10, 10);
  QWheelEvent e(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(viewport, &e);
}

class MViewBackground : public ::testing::Test {
protected:
  void SetUp() override {
    gLatches.Reset(true);
    IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(kLatchedType, "Latched Test Bitmap", "TSV", false, iedpNone,
                                                        &LatchedRead, nullptr, &LatchedTry));
    ASSERT_TRUE(dir.ok());
  }
  void TearDown() override {
    gLatches.OpenAll();
    IEFileFormatRemove(kLatchedType);
    EXPECT_FALSE(gLatches.TimedOut());
  }
  // A latched file of id (w x h), named name (default g_<id>.tsv).
  std::string File(int id, int32_t w = 16, int32_t h = 16, std::string name = {}) {
    if (name.empty()) name = "g_" + std::to_string(id) + ".tsv";
    const std::string path = dir.File(name);
    std::ofstream f(path, std::ios::binary);
    const int32_t head[3] = {id, w, h};
    f.write("TSAV", 4);
    f.write(reinterpret_cast<const char*>(head), 12);
    return path;
  }
  // count items of latched files with ids 0.. in a grid of five columns of
  // 40 x 40 cells, two rows high.
  std::unique_ptr<TVizidAdMView> View(int count, int32_t pool, int32_t rows = 2, int32_t columns = 5) {
    auto v = std::make_unique<TVizidAdMView>();
    v->ThreadPoolSize = pool;
    v->UseShellIcons = false;
    v->SetBorderStyle(bsNone);
    v->SetScrollBars(ssNone);
    v->SetGridWidth(5);
    v->SetThumbWidth(40);
    v->SetThumbHeight(40);
    v->resize(4 + 44 * columns, 4 + 44 * rows);
    // Shown first, so that repaint() paints at once.
    v->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(v.get()));
    v->LockPaint();
    for (int i = 0; i < count; ++i) {
      v->InsertImage(i);
      v->SetImageFileName(i, File(i));
    }
    v->UnlockPaint();
    return v;
  }
  TempDir dir;
};

}  // namespace

// The edge cases of background loading, one fresh view and latch set each.
TEST_F(MViewBackground, EdgeCases) {
  const std::thread::id gui = std::this_thread::get_id();
  struct Row {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Row> table = {
      {"pool 0 reads every visible cell during the paint",
       [&] {
         auto v = View(3, 0);
         v->viewport()->repaint();
         for (int i = 0; i < 3; ++i) EXPECT_TRUE(v->HasStoredImage(i)) << i;
         for (std::thread::id t : gLatches.Threads()) EXPECT_EQ(t, gui);
         EXPECT_EQ(v->RunningLoadCount(), 0);
       }},
      {"pool 5 reads in the background, in display order, and stores where it was asked",
       [&] {
         auto v = View(4, 5);
         gLatches.Reset(false);
         v->viewport()->repaint();
         EXPECT_FALSE(v->HasStoredImage(0));
         ASSERT_TRUE(PumpUntil([&] { return gLatches.Started().size() == 4; }));
         for (std::thread::id t : gLatches.Threads()) EXPECT_NE(t, gui);
         // An item inserted in front while the reads run moves the others: each read stays with its item.
         v->InsertImage(0);
         v->SetImageFileName(0, File(50));
         gLatches.OpenAll();
         bool all = false;
         v->OnAllDisplayed = [&](TObject*) {
           EXPECT_TRUE(IsGuiThread());
           all = true;
         };
         ASSERT_TRUE(PumpUntil([&] { return all; }));
         for (int i = 0; i < 5; ++i) {
           TIEBitmap b;
           v->CopyToIEBitmap(i, &b);
           ASSERT_EQ(b.Width(), 16) << i;
           EXPECT_EQ(b.GetPixelRGB(8, 8), IdColour(i == 0 ? 50 : i - 1)) << i;
         }
       }},
      {"the current item is read by the loaders too; the paint draws what is ready",
       [&] {
         auto v = View(4, 5);
         v->SetSelectedImage(2);
         gLatches.Reset(false);
         // The read is held: a paint that read the current item itself would wait here.
         v->viewport()->repaint();
         EXPECT_FALSE(v->HasStoredImage(2));
         ASSERT_TRUE(PumpUntil([&] { return gLatches.Started().size() == 4; }));
         for (std::thread::id t : gLatches.Threads()) EXPECT_NE(t, gui);
         gLatches.Open(2);
         ASSERT_TRUE(PumpUntil([&] { return v->HasStoredImage(2); }));
         EXPECT_FALSE(v->HasStoredImage(0));
         // What the paint shows now is the read image.
         const QImage shot = v->viewport()->grab().toImage();
         const TRGB c = IdColour(2);
         bool shown = false;
         for (int y = 0; y < shot.height() && !shown; ++y)
           for (int x = 0; x < shot.width() && !shown; ++x) shown = shot.pixelColor(x, y) == QColor(c.r, c.g, c.b);
         EXPECT_TRUE(shown);
         gLatches.OpenAll();
       }},
      {"scrolling 100 items never runs more than 5 reads nor reads an item scrolled away before its start",
       [&] {
         auto v = View(100, 5);
         gLatches.Reset(false);
         std::atomic<int> mostListed{0};
         auto sample = [&] {
           mostListed = std::max(mostListed.load(), v->RunningLoadCount());
           return true;
         };
         v->show();
         v->viewport()->repaint();
         // Row 0 runs (held), row 1 waits in the queue.
         ASSERT_TRUE(PumpUntil([&] { return sample() && gLatches.Started().size() == 5; }));
         for (int step = 1; step <= 4; ++step) {
           // Two rows down in one turn: the running row is cancelled, the queued one forgotten.
           Wheel(v->viewport(), -240);
           v->viewport()->repaint();
           ASSERT_TRUE(PumpUntil([&] {
             return sample() && v->CancelledLoadCount() == 0 && v->RunningLoadCount() == 5 &&
                    gLatches.Started().size() == size_t(5 * (step + 1));
           })) << step;
         }
         EXPECT_EQ(v->ViewY(), 4 * 88);
         // To the end at once: the rows between are never painted.
         v->SetViewY(v->GetMaxViewXY().y());
         bool all = false;
         v->OnAllDisplayed = [&](TObject*) { all = true; };
         v->viewport()->repaint();
         ASSERT_TRUE(PumpUntil([&] { return sample() && gLatches.Started().size() == 30; }));
         gLatches.OpenAll();
         ASSERT_TRUE(PumpUntil([&] {
           v->viewport()->repaint();
           return sample() && all;
         }));
         std::set<int> read;
         for (int id : gLatches.Started()) read.insert(id);
         std::set<int> want;
         for (int row : {0, 2, 4, 6, 8, 18, 19})
           for (int c = 0; c < 5; ++c) want.insert(row * 5 + c);
         EXPECT_EQ(read, want);
         EXPECT_LE(gLatches.MaxInFlight(), 5);
         EXPECT_LE(mostListed.load(), 5);
         for (int i = 90; i < 100; ++i) EXPECT_TRUE(v->HasStoredImage(i)) << i;
         // Cancelled reads stored nothing.
         for (int i = 0; i < 50; ++i) EXPECT_FALSE(v->HasStoredImage(i)) << i;
       }},
      {"KeepLoadedDistance -1 keeps queued items that scrolled away; their running reads are cancelled",
       [&] {
         for (int keep : {-1, 15}) {
           auto v = View(100, 5);
           v->KeepLoadedDistance = keep;
           gLatches.Reset(false);
           // Stubborn reads hold their places after the cancel, so nothing else starts.
           for (int i = 0; i < 5; ++i) gLatches.MakeStubborn(i);
           v->viewport()->repaint();
           ASSERT_TRUE(PumpUntil([&] { return gLatches.Started().size() == 5; }));
           EXPECT_EQ(v->QueuedPosition(5), 0);
           Wheel(v->viewport(), -240);
           v->viewport()->repaint();
           ASSERT_TRUE(PumpUntil([&] { return v->CancelledLoadCount() == 5; })) << keep;
           EXPECT_EQ(v->QueuedPosition(10), 0) << keep;
           for (int i = 5; i < 10; ++i) EXPECT_EQ(v->QueuedPosition(i) >= 0, keep == -1) << keep << " " << i;
           EXPECT_EQ(v->RunningLoadCount(), 5);
           gLatches.OpenAll();
           ASSERT_TRUE(PumpUntil([&] { return v->CancelledLoadCount() == 0; }));
           for (int i = 0; i < 5; ++i) EXPECT_FALSE(v->HasStoredImage(i));
         }
       }},
      {"one paint of cells 0-2 with a look-ahead of 2 queues 0, 1, 2, 3, 4",
       [&] {
         auto v = View(8, 5, 1, 3);
         v->LookAhead = 2;
         gLatches.Reset(false);
         {
           // The loader waits for the lock meanwhile: the queue is seen whole.
           std::lock_guard<TCriticalSection> g(v->ImageListLock());
           TBitmap b;
           b.SetPixelFormat(pf24bit);
           b.SetSize(v->width(), v->height());
           v->PaintThumbnails(b);
           for (int i = 0; i < 5; ++i) EXPECT_EQ(v->QueuedPosition(i), i) << i;
           EXPECT_EQ(v->QueuedPosition(5), -1);
         }
         ASSERT_TRUE(PumpUntil([&] { return gLatches.Started().size() == 5; }));
         // Look-ahead reads are not cancelled although their cells are not visible.
         v->viewport()->repaint();
         RunPostedCalls();
         EXPECT_EQ(v->CancelledLoadCount(), 0);
       }},
      {"with 5 reads held the loader cycles at most once per wake signal",
       [&] {
         auto v = View(10, 5);
         gLatches.Reset(false);
         v->viewport()->repaint();
         ASSERT_TRUE(PumpUntil([&] { return gLatches.Started().size() == 5 && v->RunningLoadCount() == 5; }));
         TIEStarter* s = v->Starter();
         const uint64_t cycles = s->Cycles(), wakes = s->Signals();
         for (int i = 0; i < 20; ++i) {
           v->viewport()->repaint();  // queues the waiting row again: one signal each
           RunPostedCalls();
         }
         EXPECT_GT(s->Signals(), wakes);
         EXPECT_LE(s->Cycles() - cycles, s->Signals() - wakes + 1);
         EXPECT_EQ(v->RunningLoadCount(), 5);
       }},
      {"frame items are read by the loaders in decoders, never in the paint; a name holding :: is a plain "
       "file read in the background",
       [&] {
         auto v = View(0, 5);
         // A frame of a user's file: its reader runs in a decoder process (this
         // run-time format is unknown there, so the item ends as a wrong image).
         v->LoadFramesOnDemand(File(7), 1);
         ASSERT_EQ(v->ImageCount(), 1);
         EXPECT_TRUE(v->QueueImageLoad(0, -1));
         v->viewport()->repaint();
         ASSERT_TRUE(PumpUntil([&] { return v->HasStoredImage(0) || v->IsImageCorrupted(0); }));
         EXPECT_TRUE(gLatches.Threads().empty());
         v->Clear();
         v->InsertImage(0);
         v->SetImageFileName(0, File(8, 16, 16, "a::1.tsv"));
         EXPECT_TRUE(v->QueueImageLoad(0, -1));
         ASSERT_TRUE(PumpUntil([&] { return v->HasStoredImage(0); }));
         ASSERT_EQ(gLatches.Threads().size(), 1u);
         EXPECT_NE(gLatches.Threads()[0], gui);
       }},
      {"StopLoading with nothing running does not wait",
       [&] {
         auto v = View(2, 5);
         int clockCalls = 0;
         v->LoadClock = [&] {
           ++clockCalls;
           return std::chrono::steady_clock::time_point(std::chrono::seconds(clockCalls));
         };
         v->StopLoading();
         EXPECT_LE(clockCalls, 1);
         EXPECT_EQ(v->RunningLoadCount(), 0);
       }},
      {"an unreadable file gets its wrong image and a repaint",
       [&] {
         auto v = View(2, 5);
         {
           std::ofstream f(dir.File("bad.tsv"), std::ios::binary);
           f.write("TSAV\x01\0\0\0\0\0\0\0\0\0\0\0", 16);  // a zero size
         }
         v->SetImageFileName(1, dir.File("bad.tsv"));
         std::atomic<bool> offGui{false};
         v->RegisterBitmapChangeEvent([&](TObject*, bool) {
           if (!IsGuiThread()) offGui = true;
         });
         const int32_t updates = v->UpdateViewCount();
         v->viewport()->repaint();
         ASSERT_TRUE(PumpUntil([&] { return v->IsImageCorrupted(1) && v->HasStoredImage(0); }));
         ASSERT_TRUE(PumpUntil([&] { return v->UpdateViewCount() > updates; }));
         TIEBitmap b;
         v->CopyToIEBitmap(1, &b);
         int blue = 0;
         for (int32_t y = 0; y < b.Height(); ++y)
           for (int32_t x = 0; x < b.Width(); ++x) blue += b.GetPixelRGB(x, y) == TRGB{255, 0, 0};
         EXPECT_GT(blue, 0);
         EXPECT_FALSE(v->IsImageCorrupted(0));
         EXPECT_FALSE(offGui.load());
       }},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    gLatches.Reset(true);
    row.run();
    gLatches.OpenAll();
    RunPostedCalls();
  }
}

// A finished read makes its cell's thumbnail on its own thread (a soft
// shadow costs the window milliseconds a cell): the paints only copy them.
// A new layout that keeps the cells keeps their thumbnails, and so does
// playing: the cells of the layout played from show again when it stops,
// none made again. A layout with other cells has them made again, on the
// loader thread from the stored images.
TEST_F(MViewBackground, CellsAreMadeByTheReadsAndKeptAcrossLayoutsAndPlay) {
  gLatches.Reset(false);
  auto v = View(10, 5);
  v->SoftShadow.Enabled = true;
  v->Update();
  v->viewport()->repaint();
  gLatches.OpenAll();
  const auto all = [&] {
    for (int i = 0; i < 10; ++i)
      if (!v->HasCachedThumbnail(i)) return false;
    return true;
  };
  ASSERT_TRUE(PumpUntil(all));
  EXPECT_EQ(v->PaintMadeCells(), 0) << "the paint made cells the reads had made";
  const QImage shown = v->viewport()->grab().toImage();

  v->SetBackground(clRed);
  v->SetBackground(clBtnFace);
  EXPECT_FALSE(v->HasCachedThumbnail(0)) << "a thumbnail counts as cached before a paint found it made for its cell";
  v->viewport()->repaint();
  EXPECT_TRUE(all());
  EXPECT_EQ(v->PaintMadeCells(), 0) << "a layout with the same cells made them again";

  // Played in one cell as large as the view, as the open dialog plays its
  // strip, then back to the cells played from.
  v->SetThumbWidth(v->width());
  v->SetThumbHeight(v->height());
  v->SetPlaying(true);
  ASSERT_TRUE(PumpUntil([&] { return v->PlayFrame() >= 3; }));
  v->SetPlaying(false);
  const int32_t played = v->PaintMadeCells();
  EXPECT_GT(played, 0);
  v->SetThumbWidth(40);
  v->SetThumbHeight(40);
  v->viewport()->repaint();
  RunPostedCalls();
  EXPECT_TRUE(all());
  EXPECT_EQ(v->PaintMadeCells(), played) << "the cells of the layout played from were made again";
  EXPECT_TRUE(v->viewport()->grab().toImage() == shown);

  // Other cells: the loader thread makes them from the stored images.
  v->SetThumbWidth(30);
  EXPECT_FALSE(v->HasCachedThumbnail(0));
  v->viewport()->repaint();
  ASSERT_TRUE(PumpUntil(all));
  EXPECT_EQ(v->PaintMadeCells(), played) << "the paint made the new cells";
  EXPECT_EQ(gLatches.Completed(), 10) << "an image was read again for its new cell";
}

// A stored image whose cell costs more than a paint may spend (a large scan
// with no cell made for it ahead, or one made for another layout) has its
// cell made on the loader thread, the image copied a band at a time: the
// paint that finds it makes nothing, and the cell shows once it is made.
TEST_F(MViewBackground, ALargeImagesCellIsMadeOffThePaint) {
  auto v = View(0, 5);
  TIEBitmap big(4000, 3000, ie24RGB);
  big.Fill(0x0000FF);
  v->AppendIEBitmap(&big);
  const auto redPixels = [&] {
    const QImage shown = v->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x) n += shown.pixel(x, y) == qRgb(255, 0, 0);
    return n;
  };
  for (const int32_t cell : {40, 30}) {
    SCOPED_TRACE("cell " + std::to_string(cell));
    v->SetThumbWidth(cell);
    v->SetThumbHeight(cell);
    v->viewport()->repaint();
    EXPECT_EQ(v->PaintMadeCells(), 0) << "the paint made the large image's cell";
    ASSERT_TRUE(PumpUntil([&] { return v->HasCachedThumbnail(0); }));
    EXPECT_EQ(v->PaintMadeCells(), 0);
    EXPECT_GE(redPixels(), (cell - 2) * (cell * 3 / 4 - 2)) << "the cell made off the paint does not show the image";
  }
  // A small image costs the paint little: it is made there.
  TIEBitmap small(200, 150, ie24RGB);
  small.Fill(0x00FF00);
  v->AppendIEBitmap(&small);
  v->viewport()->repaint();
  EXPECT_EQ(v->PaintMadeCells(), 1);
}

// StopLoading gives up at its deadline when a read ignores the abort flag;
// the read stays listed and the destructor frees it once it ends.
TEST_F(MViewBackground, StopLoadingGivesUpAtTheDeadline) {
  auto v = View(1, 5);
  gLatches.Reset(false);
  gLatches.MakeStubborn(0);
  v->viewport()->repaint();
  ASSERT_TRUE(PumpUntil([&] { return gLatches.Started().size() == 1; }));
  // Each look at the clock is two seconds later: the first sets the deadline, the next passes it.
  int clockCalls = 0;
  v->LoadClock = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(2 * ++clockCalls)); };
  v->StopLoading();
  EXPECT_EQ(clockCalls, 2);
  EXPECT_EQ(v->RunningLoadCount(), 1);
  EXPECT_EQ(v->CancelledLoadCount(), 1);
  EXPECT_EQ(gLatches.Completed(), 0);
  gLatches.OpenAll();
  v.reset();
  EXPECT_EQ(gLatches.Completed(), 1);
}

// A 1600 x 1200 JPEG for a 151 x 151 cell is decoded at a quarter of its size
// in the background too, as djpeg gives it, before it is fitted to the cell.
TEST_F(MViewBackground, JpegDecodesAtAQuarterBeforeTheFit) {
  if (!HaveTool("convert") || !HaveTool("djpeg")) LUMARIS_MISSING() << "ImageMagick or djpeg missing";
  const std::string jpg = dir.File("big.jpg");
  ASSERT_EQ(RunTool("convert -size 1600x1200 gradient:'rgb(250,20,10)'-'rgb(10,40,240)' -quality 90 " + jpg), 0);
  ASSERT_EQ(RunTool("djpeg -scale 1/4 -dct fast -pnm " + jpg + " > " + dir.File("quarter.ppm")), 0);
  auto want = ReadPPM(dir.File("quarter.ppm"));
  ASSERT_TRUE(want);

  // Keeps what each read decoded before the view fits it, by file: the
  // current item is read in the background too, and either read may end last.
  struct TDecoded {
    TIEBitmap bitmap;
    int32_t scaleUsed = 0;
    bool onGui = true;
  };
  class TWatched : public TVizidAdMView {
  public:
    void ImageLoaded(TObject* Sender) override {
      if (auto* io = dynamic_cast<TVizidAdIO*>(Sender)) {
        std::lock_guard<std::mutex> g(m);
        TDecoded& d = decoded[io->Params().FileName];
        d.bitmap.Assign(io->IEBitmap());
        d.scaleUsed = io->Params().JPEG_ScaleUsed;
        d.onGui = IsGuiThread();
      }
      TVizidAdMView::ImageLoaded(Sender);
    }
    std::mutex m;
    std::map<std::string, TDecoded> decoded;
  } v;
  v.SetStoreType(ietThumb);
  v.SetThumbWidth(151);
  v.SetThumbHeight(151);
  v.SetBorderStyle(bsNone);
  v.SetScrollBars(ssNone);
  v.resize(300, 200);
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
  v.InsertImage(0);
  v.SetImageFileName(0, jpg);
  v.InsertImage(1);
  v.SetImageFileName(1, File(3));
  // Item 1 is current (read at once); item 0 goes to the background.
  v.SetSelectedImage(1);
  v.viewport()->repaint();
  ASSERT_TRUE(PumpUntil([&] { return v.HasStoredImage(0) && v.GetMIO()->Params(0)->JPEG_ScaleUsed == 4; }));
  {
    std::lock_guard<std::mutex> g(v.m);
    ASSERT_EQ(v.decoded.count(jpg), 1u);
    TDecoded& d = v.decoded[jpg];
    EXPECT_FALSE(d.onGui);
    EXPECT_EQ(d.scaleUsed, 4);
    ASSERT_EQ(d.bitmap.Width(), 400);
    ASSERT_EQ(d.bitmap.Height(), 300);
    int worst = 0;
    for (int32_t y = 0; y < 300; ++y)
      for (int32_t x = 0; x < 400; ++x) {
        const TRGB a = d.bitmap.GetPixelRGB(x, y), b = want->GetPixelRGB(x, y);
        worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
      }
    EXPECT_LE(worst, 1);
  }
  EXPECT_EQ(v.GetImageWidth(0), 151);
  EXPECT_EQ(v.GetImageHeight(0), 113);
  EXPECT_EQ(v.GetImageOriginalWidth(0), 1600);
  EXPECT_EQ(v.GetImageOriginalHeight(0), 1200);
}

namespace {
// The colour of stress file i: unique, and far enough from every other one to
// survive JPEG.
TRGB StressColour(int i) {
  return TRGB{uint8_t(20 + (i / 49) * 35), uint8_t(20 + ((i / 7) % 7) * 35), uint8_t(20 + (i % 7) * 35)};
}
}  // namespace

// 300 JPEGs read in the background while the user scrolls with the wheel and
// the keys and items are inserted and deleted: every cell at last shows its
// own file's colour, every callback ran on the GUI thread, and a view
// destroyed while it reads goes cleanly.
TEST_F(MViewBackground, StressWithJpegs) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  constexpr int kFiles = 300;
  std::string cmd = "convert -size 80x60";
  for (int i = 0; i < kFiles; ++i) {
    const TRGB c = StressColour(i);
    cmd += " xc:'rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")'";
  }
  cmd += " -quality 95 +adjoin " + dir.File("f_%03d.jpg");
  ASSERT_EQ(RunTool(cmd), 0);
  auto jpeg = [&](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f_%03d.jpg", i);
    return dir.File(name);
  };

  auto v = std::make_unique<TVizidAdMView>();
  v->UseShellIcons = false;
  v->SetStoreType(ietThumb);
  v->SetThumbWidth(48);
  v->SetThumbHeight(48);
  v->SetGridWidth(7);
  v->SetScrollBars(ssVertical);
  v->resize(420, 260);
  v->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
  std::atomic<bool> offGui{false};
  int allDisplayed = 0;
  v->OnAllDisplayed = [&](TObject*) {
    if (!IsGuiThread()) offGui = true;
    ++allDisplayed;
  };
  v->RegisterBitmapChangeEvent([&](TObject*, bool) {
    if (!IsGuiThread()) offGui = true;
  });
  v->OnViewChange = [&](TObject*, int32_t) {
    if (!IsGuiThread()) offGui = true;
  };
  std::vector<int> fileOf;  // the file each item shows
  v->LockPaint();
  for (int i = 0; i < kFiles; ++i) {
    v->InsertImage(i);
    v->SetImageFileName(i, jpeg(i));
    fileOf.push_back(i);
  }
  v->UnlockPaint();

  // Bounded rounds of user actions, each followed by one pass over the GUI
  // thread's events; the reads run meanwhile.
  const Qt::Key keys[] = {Qt::Key_PageDown, Qt::Key_Down, Qt::Key_Right, Qt::Key_PageUp, Qt::Key_End, Qt::Key_Home};
  for (int round = 0; round < 60; ++round) {
    Wheel(v->viewport(), round % 5 == 4 ? 360 : -240);
    if (round % 3 == 0) QTest::keyClick(v.get(), keys[(round / 3) % 6]);
    if (round % 5 == 2) {
      const int at = (round * 37) % v->ImageCount();
      const int file = (round * 53) % kFiles;
      v->InsertImage(at);
      v->SetImageFileName(at, jpeg(file));
      fileOf.insert(fileOf.begin() + at, file);
    }
    if (round % 7 == 3) {
      const int at = (round * 41) % v->ImageCount();
      v->DeleteImage(at);
      fileOf.erase(fileOf.begin() + at);
    }
    RunPostedCalls();
  }
  ASSERT_EQ(v->ImageCount(), static_cast<int32_t>(fileOf.size()));

  // At the top, the middle and the end: once everything is displayed each
  // cell's centre is its own file's colour.
  const int32_t tw = v->ThumbWidth(), th = v->ThumbHeight();
  const int32_t pitchX = tw + v->HorizBorder(), pitchY = th + v->VertBorder();
  for (int32_t y : {0, v->GetMaxViewXY().y() / 2, v->GetMaxViewXY().y()}) {
    const int before = allDisplayed;
    v->SetViewY(y);
    auto loaded = [&] {
      for (int32_t i = 0; i < v->ImageCount(); ++i)
        if (v->IsImageVisible(i) && !v->HasStoredImage(i) && !v->HasCachedThumbnail(i)) return false;
      return true;
    };
    ASSERT_TRUE(PumpUntil([&] {
      v->viewport()->repaint();
      return allDisplayed > before || loaded();
    })) << y;
    RunPostedCalls();
    const QImage shot = GrabInWidgetPixels(*v->viewport());
    int checked = 0;
    for (int32_t i = 0; i < v->ImageCount(); ++i) {
      if (v->ImageVisibility(i) != 2) continue;
      const int32_t cx = v->HorizBorder() + v->GetImageCol(i) * pitchX - v->ViewX() + tw / 2;
      const int32_t cy = v->VertBorder() + v->GetImageRow(i) * pitchY - v->ViewY() + th / 2;
      const QColor got = shot.pixelColor(cx, cy);
      const TRGB want = StressColour(fileOf[static_cast<size_t>(i)]);
      EXPECT_NEAR(got.red(), want.r, 4) << "item " << i << " at " << y;
      EXPECT_NEAR(got.green(), want.g, 4) << "item " << i << " at " << y;
      EXPECT_NEAR(got.blue(), want.b, 4) << "item " << i << " at " << y;
      EXPECT_FALSE(v->IsImageCorrupted(i)) << i;
      ++checked;
    }
    EXPECT_GT(checked, 10) << y;
  }
  EXPECT_GT(allDisplayed, 0);
  EXPECT_LE(v->RunningLoadCount(), 5);

  // Destroyed while its reads run.
  auto w = std::make_unique<TVizidAdMView>();
  w->resize(420, 260);
  w->SetScrollBars(ssVertical);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->LockPaint();
  for (int i = 0; i < 60; ++i) {
    w->InsertImage(i);
    w->SetImageFileName(i, jpeg(i));
  }
  w->UnlockPaint();
  w->viewport()->repaint();
  w.reset();
  v.reset();
  RunPostedCalls();
  EXPECT_FALSE(offGui.load());
}
