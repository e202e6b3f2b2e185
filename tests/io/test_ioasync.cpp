// Background calls of the I/O component: the background rule, one worker per
// component running its calls in order, exactly one finish per call, stop
// requests, waiting and destruction, and what reaches an attached view on the
// GUI thread. The loads go through a format registered at run time whose
// reader can be held at a gate, so that nothing here depends on timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "platform/base/threads.h"
#include "tests/common/headless_view.h"
#include "tests/common/heldreads.h"
#include "tests/common/streammagic.h"
#include "tests/common/testutil.h"

namespace {

// ---- The gated test format: "TSAF", int32 width, int32 height, then rows of
// blue-green-red bytes, top row first. ----
constexpr TIEFileFormatId kGatedType = 91;
constexpr auto kBound = std::chrono::seconds(30);  // no wait here should come near it

// Holds readers until opened.
class TGate : public THeldReads {
public:
  void Close() {
    std::lock_guard<std::mutex> g(m_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  // The reader side: false when the caller asked to stop (or the bound ran out).
  bool Pass(TIOProgressRecord& pr) {
    std::unique_lock<std::mutex> lk(m_);
    ++entered_;
    cv_.notify_all();
    return Hold(lk, pr, kBound, [&] { return open_; }) && !pr.IsAborting();
  }
  // Waits until n reads have reached the gate.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return entered_ >= n; });
  }
  void Reset() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    entered_ = 0;
    timedOut_ = false;
  }

private:
  bool open_ = true;
  int entered_ = 0;
};

TGate gGate;
std::atomic<bool> gReaderThrows{false};

// What the reader saw: the widths in reading order, the reading threads, and
// how many reads ran at once at most.
struct TReadLog {
  std::mutex m;
  std::vector<int32_t> widths;
  std::vector<std::thread::id> threads;
  int inFlight = 0;
  int maxInFlight = 0;
  int completed = 0;
  void Reset() {
    std::lock_guard<std::mutex> g(m);
    widths.clear();
    threads.clear();
    inFlight = maxInFlight = completed = 0;
  }
} gLog;

bool GatedTry(TStream& s, TIEFileFormatId) { return StreamStartsWith(s, "TSAF"); }

void GatedRead(TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& pr, bool preview) {
  char magic[4];
  int32_t head[2];
  if (s.Read(magic, 4) != 4 || std::memcmp(magic, "TSAF", 4) != 0 || s.Read(head, 8) != 8 || head[0] <= 0 ||
      head[1] <= 0 || head[0] > 64 || head[1] > 64) {
    pr.Abort();
    return;
  }
  const int32_t w = head[0], h = head[1];
  p.Width = w;
  p.Height = h;
  if (preview) return;
  {
    std::lock_guard<std::mutex> g(gLog.m);
    gLog.widths.push_back(w);
    gLog.threads.push_back(std::this_thread::get_id());
    gLog.maxInFlight = std::max(gLog.maxInFlight, ++gLog.inFlight);
  }
  struct Leave {
    ~Leave() {
      std::lock_guard<std::mutex> g(gLog.m);
      --gLog.inFlight;
      ++gLog.completed;
    }
  } leave;
  // Repeated per cents: only changes may reach a view.
  pr.Report(0);
  pr.Report(0);
  if (!gGate.Pass(pr)) {
    pr.Abort();
    return;
  }
  if (gReaderThrows) throw std::runtime_error("reader failed");
  b->Allocate(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    if (s.Read(b->GetScanline(y), int64_t(w) * 3) != int64_t(w) * 3) {
      pr.Abort();
      return;
    }
    if (y == h / 2) {
      pr.Report(50);
      pr.Report(50);
    }
  }
  pr.Report(100);
}

void GatedWrite(TStream& s, TIEBitmap& b, TIOParamsVals&, TIOProgressRecord& pr) {
  const int32_t head[2] = {b.Width(), b.Height()};
  IESafeStreamWrite(s, pr.Aborting, "TSAF", 4);
  IESafeStreamWrite(s, pr.Aborting, head, 8);
  for (int32_t y = 0; y < b.Height(); ++y) IESafeStreamWrite(s, pr.Aborting, b.GetScanline(y), int64_t(b.Width()) * 3);
}

// The bytes of a w x h file whose pixels depend on seed.
std::string GatedBytes(int32_t w, int32_t h, int seed) {
  std::string bytes = "TSAF";
  const int32_t head[2] = {w, h};
  bytes.append(reinterpret_cast<const char*>(head), 8);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      bytes.push_back(char(x * 31 + seed));
      bytes.push_back(char(y * 17 + seed));
      bytes.push_back(char(x * y + seed * 7));
    }
  return bytes;
}

// The image a file of GatedBytes holds.
bool HoldsGated(TIEBitmap& b, int32_t w, int32_t h, int seed) {
  if (b.Width() != w || b.Height() != h || b.PixelFormat() != ie24RGB) return false;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* px = b.GetScanline(y) + x * 3;
      if (px[0] != uint8_t(x * 31 + seed) || px[1] != uint8_t(y * 17 + seed) || px[2] != uint8_t(x * y + seed * 7))
        return false;
    }
  return true;
}

// Finish notifications of a component: count, thread, and Aborting at each.
struct TFinishLog {
  std::mutex m;
  int count = 0;
  std::vector<bool> aborting;
  std::vector<std::thread::id> threads;
  void Attach(TVizidAdIO& io) {
    io.OnFinishWork = [this, &io](TObject*) { Note(io.Aborting()); };
  }
  void Note(bool aborted) {
    std::lock_guard<std::mutex> g(m);
    ++count;
    aborting.push_back(aborted);
    threads.push_back(std::this_thread::get_id());
  }
  int Count() {
    std::lock_guard<std::mutex> g(m);
    return count;
  }
};

class IOAsyncTest : public ::testing::Test {
protected:
  void SetUp() override {
    gGate.Reset();
    gLog.Reset();
    gReaderThrows = false;
    IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(kGatedType, "Gated Test Bitmap", "TSA", false, iedpNone,
                                                        &GatedRead, &GatedWrite, &GatedTry));
    ASSERT_TRUE(dir.ok());
  }
  void TearDown() override {
    gGate.Open();
    IEFileFormatRemove(kGatedType);
    EXPECT_FALSE(gGate.TimedOut());
  }
  std::string File(const std::string& name, int32_t w, int32_t h, int seed) {
    const std::string path = dir.File(name);
    const std::string bytes = GatedBytes(w, h, seed);
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return path;
  }
  // A component working asynchronously on the caller's bitmap.
  static std::unique_ptr<TVizidAdIO> AsyncOn(TIEBitmap& bitmap) {
    auto io = TVizidAdIO::CreateFromIEBitmap(&bitmap);
    io->SetAsyncMode(true);
    return io;
  }
  TempDir dir{"lumaris-ioasync"};
};

// ---- The background rule ----

TEST_F(IOAsyncTest, OwnedBitmapRunsOnTheCallersThread) {
  const std::string a = File("a.tsa", 3, 2, 1);
  TVizidAdIO io;
  io.SetAsyncMode(true);
  TFinishLog fin;
  fin.Attach(io);
  io.LoadFromFile(a);
  ASSERT_EQ(fin.Count(), 1);  // done before the call returned
  EXPECT_EQ(fin.threads[0], std::this_thread::get_id());
  EXPECT_EQ(gLog.threads.at(0), std::this_thread::get_id());
  EXPECT_FALSE(io.Aborting());
  EXPECT_TRUE(HoldsGated(*io.IEBitmap(), 3, 2, 1));
}

TEST_F(IOAsyncTest, CallersBitmapReturnsAtOnceAndFinishesOnTheWorker) {
  const std::string a = File("a.tsa", 4, 3, 5);
  TIEBitmap bitmap;
  auto io = AsyncOn(bitmap);
  TFinishLog fin;
  fin.Attach(*io);
  gGate.Close();
  io->LoadFromFile(a);
  // Returned while the read is held at the gate: nothing is finished yet.
  ASSERT_TRUE(gGate.WaitEntered(1));
  EXPECT_EQ(fin.Count(), 0);
  EXPECT_TRUE(bitmap.IsEmpty());
  EXPECT_FALSE(io->IsInsideAsyncThreads());
  gGate.Open();
  io->WaitThreads(false);
  ASSERT_EQ(fin.Count(), 1);
  EXPECT_FALSE(fin.aborting[0]);
  EXPECT_NE(fin.threads[0], std::this_thread::get_id());  // the handler ran on the worker
  EXPECT_EQ(fin.threads[0], gLog.threads.at(0));
  EXPECT_TRUE(HoldsGated(bitmap, 4, 3, 5));
  EXPECT_EQ(io->Params().FileName, a);
}

TEST_F(IOAsyncTest, BMPLoadsIntoTheCallersBitmapInTheBackground) {
  // A BMP file written by the component itself, synchronously (owned bitmap).
  TIEBitmap expected;
  expected.Allocate(7, 5, ie24RGB);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 7; ++x) expected.SetPixelRGB(x, y, TRGB{uint8_t(x * 30), uint8_t(y * 50), uint8_t(x + y)});
  const std::string bmp = dir.File("p.bmp");
  {
    TVizidAdIO writer;
    writer.IEBitmap()->Assign(&expected);
    writer.SaveToFile(bmp);
    ASSERT_FALSE(writer.Aborting());
  }
  // Through the entry point and through the format's own method alike.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "LoadFromFileBMP" : "LoadFromFile");
    TIEBitmap bitmap;
    auto io = AsyncOn(bitmap);
    TFinishLog fin;
    fin.Attach(*io);
    if (direct)
      io->LoadFromFileBMP(bmp);
    else
      io->LoadFromFile(bmp);
    io->WaitThreads(false);
    ASSERT_EQ(fin.Count(), 1);
    EXPECT_NE(fin.threads[0], std::this_thread::get_id());
    EXPECT_FALSE(io->Aborting());
    ASSERT_EQ(bitmap.Width(), 7);
    ASSERT_EQ(bitmap.Height(), 5);
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(bitmap.GetPixelAsRGB(x, y), expected.GetPixelAsRGB(x, y));
  }
}

TEST_F(IOAsyncTest, CallsRunOneAtATimeInTheOrderQueued) {
  const std::string a = File("a.tsa", 3, 2, 1), b = File("b.tsa", 4, 2, 2), c = File("c.tsa", 5, 2, 3);
  const std::string dBytes = GatedBytes(6, 2, 4);
  const std::string out = dir.File("out.tsa");
  TIEBitmap bitmap;
  auto io = AsyncOn(bitmap);
  TFinishLog fin;
  fin.Attach(*io);
  gGate.Close();
  io->LoadFromFile(a);
  io->LoadFromFileAuto(b);
  io->SaveToFile(out);  // must save b, loaded before it
  io->LoadFromFileFormat(c, kGatedType);
  io->LoadFromBuffer(dBytes.data(), int64_t(dBytes.size()), 0);
  ASSERT_TRUE(gGate.WaitEntered(1));
  gGate.Open();
  io->WaitThreads(false);
  EXPECT_EQ(fin.Count(), 5);
  EXPECT_EQ(gLog.widths, (std::vector<int32_t>{3, 4, 5, 6}));
  EXPECT_EQ(gLog.maxInFlight, 1);
  for (const std::thread::id& t : gLog.threads) EXPECT_EQ(t, gLog.threads[0]);  // one worker
  EXPECT_TRUE(HoldsGated(bitmap, 6, 2, 4));
  // The save ran between the second and the third load.
  TVizidAdIO reader;
  reader.LoadFromFile(out);
  ASSERT_FALSE(reader.Aborting());
  EXPECT_TRUE(HoldsGated(*reader.IEBitmap(), 4, 2, 2));
}

TEST_F(IOAsyncTest, BufferLoadKeepsItsOwnCopyOfTheBlock) {
  // The caller frees its block as soon as the call returns, while the read is
  // still held at the gate: the queued load must not read the freed block.
  const std::string bytes = GatedBytes(5, 4, 9);
  TIEBitmap bitmap;
  auto io = AsyncOn(bitmap);
  TFinishLog fin;
  fin.Attach(*io);
  gGate.Close();
  {
    auto block = std::make_unique<char[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    io->LoadFromBuffer(block.get(), int64_t(bytes.size()), kGatedType);
    std::memset(block.get(), 0, bytes.size());
  }
  gGate.Open();
  io->WaitThreads(false);
  ASSERT_EQ(fin.Count(), 1);
  EXPECT_FALSE(fin.aborting[0]);
  EXPECT_TRUE(HoldsGated(bitmap, 5, 4, 9));
}

TEST_F(IOAsyncTest, CallMadeOnTheWorkerRunsThereInPlace) {
  const std::string a = File("a.tsa", 3, 2, 1), b = File("b.tsa", 4, 2, 2);
  TIEBitmap bitmap;
  auto io = AsyncOn(bitmap);
  TVizidAdIO* raw = io.get();
  int finishes = 0;
  bool inside = false, loadedInPlace = false;
  std::thread::id handlerThread;
  io->OnFinishWork = [&](TObject*) {
    if (++finishes != 1) return;
    handlerThread = std::this_thread::get_id();
    inside = raw->IsInsideAsyncThreads();
    raw->LoadFromFile(b);  // not queued again: done before it returns
    loadedInPlace = HoldsGated(bitmap, 4, 2, 2);
  };
  io->LoadFromFile(a);
  io->WaitThreads(false);
  EXPECT_EQ(finishes, 2);
  EXPECT_TRUE(inside);
  EXPECT_TRUE(loadedInPlace);
  ASSERT_EQ(gLog.threads.size(), 2u);
  EXPECT_EQ(gLog.threads[0], handlerThread);
  EXPECT_EQ(gLog.threads[1], handlerThread);
}

// ---- Exactly one finish per call ----

TEST_F(IOAsyncTest, EveryCallFinishesOnceAlsoWhenItRaises) {
  const std::string a = File("a.tsa", 3, 2, 1);
  const std::string b = File("b.tsa", 4, 2, 2);
  struct Case {
    const char* name;
    std::function<void(TVizidAdIO&)> call;
    bool handlerRaises;
    bool aborted;
  };
  const Case cases[] = {
      {"reader raises",
       [&](TVizidAdIO& io) {
         gReaderThrows = true;
         io.LoadFromFile(a);
       },
       false, true},
      {"file missing (the stream layer raises)", [&](TVizidAdIO& io) { io.LoadFromFile(dir.File("none.tsa")); },
       false, true},
      {"finish handler raises", [&](TVizidAdIO& io) { io.LoadFromFile(a); }, true, true},
      {"queued call raises before any finish",
       [&](TVizidAdIO& io) { ASSERT_TRUE(io.QueueAsync([] { throw std::runtime_error("early"); })); }, false, true},
      {"queued call ends without a finish", [&](TVizidAdIO& io) { ASSERT_TRUE(io.QueueAsync([] {})); }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gReaderThrows = false;
    gLog.Reset();
    TIEBitmap bitmap;
    auto io = AsyncOn(bitmap);
    TFinishLog fin;
    const bool raises = c.handlerRaises;
    TVizidAdIO* raw = io.get();
    io->OnFinishWork = [&fin, raw, raises](TObject*) {
      fin.Note(raw->Aborting());
      if (raises && fin.Count() == 1) throw std::runtime_error("handler failed");
    };
    c.call(*io);
    io->WaitThreads(false);
    EXPECT_EQ(fin.Count(), 1);
    EXPECT_EQ(io->Aborting(), c.aborted);
    // The worker went on: a good load after it works and finishes once.
    gReaderThrows = false;
    io->LoadFromFile(b);
    io->WaitThreads(false);
    EXPECT_EQ(fin.Count(), 2);
    EXPECT_FALSE(io->Aborting());
    EXPECT_TRUE(HoldsGated(bitmap, 4, 2, 2));
  }
}

// ---- Stop requests ----

TEST_F(IOAsyncTest, StopFromAnotherThreadEndsQueuedCallsAbortedEvenBeforeTheirFileOpens) {
  const std::string a = File("a.tsa", 3, 2, 1), b = File("b.tsa", 4, 2, 2), c = File("c.tsa", 5, 2, 3);
  TIEBitmap bitmap;
  auto io = AsyncOn(bitmap);
  TFinishLog fin;
  fin.Attach(*io);
  gGate.Close();
  io->LoadFromFile(a);
  io->LoadFromFile(b);  // not started when the stop comes: its file is not open yet
  ASSERT_TRUE(gGate.WaitEntered(1));
  std::thread canceller([&] { io->SetAborting(true); });  // as a thumbnail view's cancel
  canceller.join();
  io->LoadFromFile(c);  // queued after the stop: not stopped
  gGate.Open();
  io->WaitThreads(false);
  ASSERT_EQ(fin.Count(), 3);
  EXPECT_EQ(fin.aborting, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(HoldsGated(bitmap, 5, 2, 3));
}

TEST_F(IOAsyncTest, WaitThreadsTrueStopsEveryQueuedCall) {
  const std::string a = File("a.tsa", 3, 2, 1), b = File("b.tsa", 4, 2, 2);
  TIEBitmap bitmap;
  auto io = AsyncOn(bitmap);
  TFinishLog fin;
  fin.Attach(*io);
  gGate.Close();  // stays closed: only the stop ends the held read
  io->LoadFromFile(a);
  io->LoadFromFile(b);
  ASSERT_TRUE(gGate.WaitEntered(1));
  io->WaitThreads(true);
  ASSERT_EQ(fin.Count(), 2);
  EXPECT_EQ(fin.aborting, (std::vector<bool>{true, true}));
  EXPECT_TRUE(io->Aborting());
  EXPECT_TRUE(bitmap.IsEmpty());  // a stopped load leaves the image as it was
  // The stop ended with the calls it covered.
  gGate.Open();
  io->LoadFromFile(b);
  io->WaitThreads(false);
  EXPECT_FALSE(io->Aborting());
  EXPECT_TRUE(HoldsGated(bitmap, 4, 2, 2));
}

// ---- Destruction ----

TEST_F(IOAsyncTest, DestroyingTheComponentWaitsForItsQueuedCalls) {
  const std::string a = File("a.tsa", 3, 2, 1), b = File("b.tsa", 4, 2, 2);
  TIEBitmap bitmap;
  auto io = AsyncOn(bitmap);
  TFinishLog fin;
  fin.Attach(*io);
  gGate.Close();
  io->LoadFromFile(a);
  io->LoadFromFile(b);
  std::thread opener([] {
    gGate.WaitEntered(1);
    gGate.Open();
  });
  io.reset();  // returns only after both calls ended (a hang is the test's timeout)
  opener.join();
  EXPECT_EQ(fin.Count(), 2);
  EXPECT_EQ(gLog.completed, 2);
  EXPECT_TRUE(HoldsGated(bitmap, 4, 2, 2));
}

TEST_F(IOAsyncTest, ComponentFreedByItsOwnFinishHandlerOnTheWorker) {
  const std::string a = File("a.tsa", 3, 2, 1), b = File("b.tsa", 4, 2, 2);
  TIEBitmap bitmap;
  TVizidAdIO* io = AsyncOn(bitmap).release();
  TEvent freed;
  std::atomic<int> finishes{0};
  io->OnFinishWork = [io, &freed, &finishes](TObject*) {
    ++finishes;
    delete io;  // on the worker: must not wait for itself
    freed.SetEvent();
  };
  gGate.Close();
  io->LoadFromFile(a);
  io->LoadFromFile(b);  // behind it: dropped with the component
  ASSERT_TRUE(gGate.WaitEntered(1));
  gGate.Open();
  ASSERT_EQ(freed.WaitFor(30000), wrSignaled);
  EXPECT_EQ(finishes.load(), 1);
  EXPECT_TRUE(HoldsGated(bitmap, 3, 2, 1));
}

// ---- An attached view, on the GUI thread ----

struct TViewLog {
  std::vector<int> progress;
  int finishes = 0;
  bool allOnGuiThread = true;
  TObject* sender = nullptr;
  void Attach(THeadlessView& view) {
    const std::thread::id gui = std::this_thread::get_id();
    view.SetOnProgress([this, gui](TObject*, int per) {
      progress.push_back(per);
      allOnGuiThread = allOnGuiThread && std::this_thread::get_id() == gui;
    });
    view.SetOnFinishWork([this, gui](TObject* s) {
      ++finishes;
      sender = s;
      allOnGuiThread = allOnGuiThread && std::this_thread::get_id() == gui;
    });
  }
};

TEST_F(IOAsyncTest, ViewReceivesProgressAndFinishOnTheGuiThread) {
  const std::string a = File("a.tsa", 3, 2, 1), b = File("b.tsa", 4, 4, 2);
  THeadlessView view;
  TViewLog seen;
  seen.Attach(view);
  TVizidAdIO io;
  io.SetAttachedVizidAd(&view);
  io.SetAsyncMode(true);  // the view's image is not the component's own
  int ownFinishes = 0, ownProgress = 0;
  io.OnFinishWork = [&](TObject*) { ++ownFinishes; };
  io.OnProgress = [&](TObject*, int) { ++ownProgress; };
  const int updatesBefore = view.UpdateCount;
  io.LoadFromFile(a);
  io.LoadFromFile(b);
  io.WaitThreads(false);
  EXPECT_EQ(seen.finishes, 0);  // posted, not called: this thread has not run them yet
  RunPostedCalls();
  EXPECT_EQ(seen.finishes, 2);
  EXPECT_TRUE(seen.allOnGuiThread);
  EXPECT_EQ(seen.sender, static_cast<TObject*>(&view));
  // Per cents only when they change, each call from its own start.
  EXPECT_EQ(seen.progress, (std::vector<int>{0, 50, 100, 0, 50, 100}));
  EXPECT_EQ(ownFinishes, 0);
  EXPECT_EQ(ownProgress, 0);
  EXPECT_GT(view.UpdateCount, updatesBefore);
  EXPECT_TRUE(HoldsGated(*view.GetViewIEBitmap(), 4, 4, 2));
}

TEST_F(IOAsyncTest, ViewDestroyedBeforeItsPostedCallsRunReceivesNone) {
  const std::string a = File("a.tsa", 3, 2, 1);
  TViewLog seen;
  TVizidAdIO io;
  io.OnFinishWork = [](TObject*) {};
  io.OnProgress = [](TObject*, int) {};
  {
    auto view = std::make_unique<THeadlessView>();
    seen.Attach(*view);
    io.SetAttachedVizidAd(view.get());
    io.SetAsyncMode(true);
    io.LoadFromFile(a);
    io.WaitThreads(false);
  }
  RunPostedCalls();
  EXPECT_EQ(seen.finishes, 0);
  EXPECT_TRUE(seen.progress.empty());
  EXPECT_FALSE(io.Aborting());  // nothing was running: nothing to stop
  // The component goes on with an image of its own, synchronously.
  io.LoadFromFile(a);
  EXPECT_TRUE(HoldsGated(*io.IEBitmap(), 3, 2, 1));
}

TEST_F(IOAsyncTest, ViewDestroyedDuringTheLoadStopsItAndReceivesNone) {
  const std::string a = File("a.tsa", 3, 2, 1);
  TViewLog seen;
  TVizidAdIO io;
  io.OnFinishWork = [](TObject*) {};
  io.OnProgress = [](TObject*, int) {};
  {
    auto view = std::make_unique<THeadlessView>();
    seen.Attach(*view);
    io.SetAttachedVizidAd(view.get());
    io.SetAsyncMode(true);
    gGate.Close();  // stays closed: the view's going stops the held read
    io.LoadFromFile(a);
    ASSERT_TRUE(gGate.WaitEntered(1));
  }
  RunPostedCalls();
  EXPECT_EQ(seen.finishes, 0);
  EXPECT_TRUE(seen.progress.empty());
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(gLog.completed, 1);
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());
}

// ---- Many threads at once (run under ThreadSanitizer too) ----

TEST_F(IOAsyncTest, TwoComponentsWithManyCallsDestroyedMidRun) {
  const std::string a = File("a.tsa", 3, 2, 1), b = File("b.tsa", 4, 2, 2);
  constexpr int kCalls = 20;
  TIEBitmap bitmaps[2];
  TFinishLog fins[2];
  {
    std::unique_ptr<TVizidAdIO> ios[2];
    for (int k = 0; k < 2; ++k) {
      ios[k] = AsyncOn(bitmaps[k]);
      fins[k].Attach(*ios[k]);
    }
    for (int i = 0; i < kCalls; ++i)
      for (int k = 0; k < 2; ++k) ios[k]->LoadFromFile(i % 2 ? b : a);
  }  // destroyed while their workers run
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(fins[k].Count(), kCalls);
    EXPECT_TRUE(HoldsGated(bitmaps[k], 4, 2, 2));
  }
  EXPECT_EQ(gLog.completed, 2 * kCalls);
}

TEST_F(IOAsyncTest, ThumbnailPatternCancelFromOneThreadFreeFromAnother) {
  const std::string a = File("a.tsa", 3, 2, 1);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    gGate.Reset();
    gGate.Close();
    TIEBitmap bitmap;
    TVizidAdIO* io = AsyncOn(bitmap).release();
    TEvent finished;
    std::atomic<int> finishes{0};
    std::atomic<bool> abortedAtFinish{false};
    io->OnFinishWork = [io, &finished, &finishes, &abortedAtFinish](TObject*) {
      abortedAtFinish = io->Aborting();
      ++finishes;
      finished.SetEvent();
    };
    io->LoadFromFile(a);
    std::thread canceller([io] {
      gGate.WaitEntered(1);
      io->SetAborting(true);
    });
    std::thread freer([io, &finished, &canceller] {
      finished.WaitFor(30000);
      canceller.join();  // the canceller is done with the component
      delete io;
    });
    freer.join();
    EXPECT_EQ(finishes.load(), 1);
    EXPECT_TRUE(abortedAtFinish.load());
    EXPECT_TRUE(bitmap.IsEmpty());
  }
}

}  // namespace
