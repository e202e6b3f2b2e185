// The window probe (tests/common/guiprobe.h) itself: a stall planted on the
// GUI thread is a stretch past the bound whatever the machine does beside it
// (a loaded processor, an X client keeping the server busy), and the same
// wait on a worker, the GUI thread serving its events meanwhile, is not.
#include <gtest/gtest.h>

#include <QTimer>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/guiprobe.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace guiprobe_test {

namespace {

// The calling thread's processor time.
std::chrono::nanoseconds ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Pins a thread (0: the caller) or a process to one processor while it
// lives, then gives it back the processors it had.
class TPinned {
public:
  TPinned(pid_t who, int cpu) : fWho(who) {
    CPU_ZERO(&fBefore);
    if (sched_getaffinity(fWho, sizeof(fBefore), &fBefore) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    fPinned = sched_setaffinity(fWho, sizeof(one), &one) == 0;
  }
  ~TPinned() {
    if (fPinned) sched_setaffinity(fWho, sizeof(fBefore), &fBefore);
  }
  bool Pinned() const { return fPinned; }

private:
  pid_t fWho;
  cpu_set_t fBefore;
  bool fPinned = false;
};

// Threads that spin on one processor while they live: the load of a
// machine whose other programs want that processor too.
class TLoad {
public:
  TLoad(int cpu, int threads) {
    for (int i = 0; i < threads; ++i)
      fThreads.emplace_back([this, cpu] {
        TPinned pin(0, cpu);
        for (volatile uint64_t spin = 0; !fStop.load(std::memory_order_relaxed);) spin = spin + 1;
      });
  }
  ~TLoad() {
    fStop = true;
    for (std::thread& t : fThreads) t.join();
  }

private:
  std::atomic<bool> fStop{false};
  std::vector<std::thread> fThreads;
};

// Another client of the X server that keeps it drawing: fills of a large
// pixmap, a round trip after each batch. Nothing when there is no server.
class TBusyXClient {
public:
  TBusyXClient() {
    fThread = std::thread([this] {
      xcb_connection_t* c = xcb_connect(nullptr, nullptr);
      if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
      }
      xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      const xcb_pixmap_t pixmap = xcb_generate_id(c);
      xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, 2048, 2048);
      const xcb_gcontext_t gc = xcb_generate_id(c);
      uint32_t colour = 0;
      xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t all{0, 0, 2048, 2048};
      while (!fStop.load()) {
        for (int i = 0; i < 8; ++i) {
          colour = (colour + 0x010203) & 0xFFFFFF;
          xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
          xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        ++fBatches;
      }
      xcb_free_gc(c, gc);
      xcb_free_pixmap(c, pixmap);
      xcb_disconnect(c);
    });
  }
  ~TBusyXClient() {
    fStop = true;
    fThread.join();
  }
  int64_t Batches() const { return fBatches.load(); }

private:
  std::atomic<bool> fStop{false};
  std::atomic<int64_t> fBatches{0};
  std::thread fThread;
};

// A stall planted on the GUI thread: it blocks or works there for ms and
// returns.
using TStall = std::function<void(int64_t ms)>;

// Called on a worker: returns once thread tid sleeps or waits in the
// kernel, so that a stall planted there lasts its whole time from the
// moment the thread blocks, however long a loaded machine kept it from
// getting there.
void UntilBlocked(long tid) {
  for (int i = 0; i < 20000; ++i) {
    const std::string state = ThreadKernelState(tid);
    if (!state.empty() && (state[0] == 'S' || state[0] == 'D')) return;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

long OwnTid() { return static_cast<long>(syscall(SYS_gettid)); }

// Waits on a lock that a worker takes first and holds for ms.
void WaitOnAWorkersLock(int64_t ms) {
  const long gui = OwnTid();
  std::mutex lock;
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    std::lock_guard<std::mutex> g(lock);
    holding = true;
    UntilBlocked(gui);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
  while (!holding.load()) std::this_thread::yield();
  { std::lock_guard<std::mutex> g(lock); }
  holder.join();
}

// A join of a thread that sleeps ms.
void JoinASleeper(int64_t ms) {
  const long gui = OwnTid();
  std::thread([gui, ms] {
    UntilBlocked(gui);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }).join();
}

// Work: ms of the thread's own processor time.
void Work(int64_t ms) {
  const auto until = ThreadCpu() + std::chrono::milliseconds(ms);
  for (volatile uint64_t spin = 0; ThreadCpu() < until;) spin = spin + 1;
}

// A blocking read of a pipe that a worker writes to after ms.
void ReadAPipe(int64_t ms) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const long gui = OwnTid();
  std::thread writer([&] {
    UntilBlocked(gui);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const char byte = 1;
    EXPECT_EQ(write(fds[1], &byte, 1), 1);
  });
  char byte = 0;
  EXPECT_EQ(read(fds[0], &byte, 1), 1);
  writer.join();
  close(fds[0]);
  close(fds[1]);
}

// Page faults: the pages of fresh mappings touched one by one, until the
// faults have taken ms of the thread's processor time.
void FaultPages(int64_t ms) {
  const auto until = ThreadCpu() + std::chrono::milliseconds(ms);
  const size_t size = size_t{64} << 20, page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  while (ThreadCpu() < until) {
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto* bytes = static_cast<volatile char*>(area);
    for (size_t at = 0; at < size && ThreadCpu() < until; at += page) bytes[at] = 1;
    munmap(area, size);
  }
}

// The same wait on a worker: the GUI thread goes on serving its events.
void WaitOnAWorker(int64_t ms) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    done = true;
  });
  EXPECT_TRUE(GuiWaitFor([&] { return done.load(); }, 60000));
  other.join();
}

}  // namespace

// Each stall of the table planted on the GUI thread, pinned beside two
// threads that spin on its processor, is a stretch past the bound, however
// long the GUI thread or the one it waits for was kept from the processor;
// the same wait on a worker leaves every stretch short. On X (the app_xvfb
// test runs it there too) the X server is pinned to that processor as well
// and another X client keeps it drawing, so that the server waits for the
// processor all along.
TEST(GuiProbeX11, APlantedStallFailsOnALoadedProcessorBesideABusyXClient) {
  // The thread sanitizer's bound only catches waits of seconds: the table
  // holds the probe there to the address sanitizer's, a stall of 600 ms
  // (planting seconds of work on a loaded processor would take minutes).
  const int64_t bound = std::min<int64_t>(kGuiStallBoundMs, 400), stall = bound * 3 / 2;
  const struct {
    const char* what;
    TStall plant;
    bool onGuiThread;
  } rows[] = {
      {"a wait on a lock a worker holds", WaitOnAWorkersLock, true},
      {"a join of a thread that sleeps", JoinASleeper, true},
      {"work", Work, true},
      {"a blocking read of a pipe", ReadAPipe, true},
      {"page faults on fresh mappings", FaultPages, true},
      {"the same wait on a worker", WaitOnAWorker, false},
  };
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  TPinned gui(0, cpu);
  ASSERT_TRUE(gui.Pinned());
  const bool onX = lumaris_test::OnX11();
  const long server = onX ? XServerPid() : 0;
  std::unique_ptr<TPinned> serverPinned;
  if (server > 0) serverPinned = std::make_unique<TPinned>(static_cast<pid_t>(server), cpu);
  TLoad load(cpu, 2);
  std::unique_ptr<TBusyXClient> client;
  if (onX) client = std::make_unique<TBusyXClient>();
  TGuiProbe probe;
  GuiWait(50);
  for (const auto& row : rows) {
    probe.Start(row.what, nullptr);
    if (row.onGuiThread) {
      bool done = false;
      QTimer::singleShot(0, [&] {
        row.plant(stall);
        done = true;
      });
      ASSERT_TRUE(GuiWaitFor([&] { return done; }, 60000)) << row.what;
    } else {
      row.plant(stall);
    }
    GuiWait(30);
    probe.Report();
    if (row.onGuiThread)
      EXPECT_GE(probe.Longest(), bound) << row.what << " on the GUI thread was excused";
    else
      EXPECT_LT(probe.Longest(), bound) << row.what << " was taken for a stall";
  }
  if (onX) {
    EXPECT_GT(server, 0) << "no local X server found";
    EXPECT_GT(client->Batches(), 0) << "the other X client drew nothing";
  }
}

// The probe reads the kernel's counters with system calls alone (no C
// library stream, whose lock every thread shares): a thread's counters, its
// state, the other threads, the file whose code waits on a futex, and
// whether a blocked thread waits on the X connection: a lock of the
// program's, a pipe or a join is no wait on X, whatever libraries the
// thread went through before; a thread blocked in libxcb is.
TEST(GuiProbeX11, ReadsTheKernelsCountersOfAThreadAndWhereItWaits) {
  const long self = static_cast<long>(syscall(SYS_gettid));
  const TThreadCounters own = ReadThreadCounters(self);
  EXPECT_GT(own.Ran, 0);
  EXPECT_GE(own.Delay, 0);
  EXPECT_GT(own.Turns, 0);
  EXPECT_GE(own.Sleeps, 0);
  EXPECT_EQ(ThreadKernelState(self), "R");
  const std::vector<TCodeFile> code = LoadedCode();
  EXPECT_FALSE(WaitsOnXConnection(self, code)) << "a running thread waits on nothing";

  // A thread blocked until released, and where the probe finds it.
  struct TFound {
    std::string state, caller;
    int64_t sleeps;
    bool onX, listed;
  };
  const auto blockedThread = [&](const std::function<void()>& block, const std::function<void()>& release,
                                 const char* kernelState) {
    std::atomic<long> waiter{0};
    std::thread blocked([&] {
      waiter = static_cast<long>(syscall(SYS_gettid));
      block();
    });
    TFound found{};
    EXPECT_TRUE(
        WaitUntil([&] { return waiter.load() != 0 && ThreadKernelState(waiter).rfind(kernelState, 0) == 0; }))
        << ThreadKernelState(waiter);
    found.state = ThreadKernelState(waiter);
    found.caller = FutexCaller(waiter, code);
    found.sleeps = SleepsOf(waiter);
    found.onX = WaitsOnXConnection(waiter, code);
    found.listed = false;
    ForEachEntry("/proc/self/task", [&](const char* name) { found.listed = found.listed || std::atol(name) == waiter; });
    release();
    blocked.join();
    return found;
  };

  std::mutex held;
  held.lock();
  const TFound lock = blockedThread([&] { std::lock_guard<std::mutex> g(held); }, [&] { held.unlock(); }, "S futex");
  EXPECT_TRUE(lock.listed);
  EXPECT_NE(lock.caller.find("libc.so"), std::string::npos) << lock.caller;
  EXPECT_GE(lock.sleeps, 1) << "a thread asleep on a lock has given up its processor at least once";
  EXPECT_FALSE(lock.onX) << "a lock of the program's taken for a wait on X";

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const TFound pipeRead = blockedThread(
      [&] {
        char byte;
        EXPECT_EQ(read(fds[0], &byte, 1), 1);
      },
      [&] { EXPECT_EQ(write(fds[1], "x", 1), 1); }, "S");
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(pipeRead.onX) << "a pipe taken for a wait on X (" << pipeRead.state << ")";

  if (!lumaris_test::OnX11()) return;
  // A connection of its own, on which a thread waits for an event that only
  // the release sends (a client message to a window of its own).
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  // The server has the window before another connection names it (it
  // serves each connection's requests in its own order).
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const TFound x = blockedThread([&] { free(xcb_wait_for_event(c)); },
                                 [&] {
                                   xcb_client_message_event_t message{};
                                   message.response_type = XCB_CLIENT_MESSAGE;
                                   message.format = 32;
                                   message.window = window;
                                   message.type = XCB_ATOM_STRING;
                                   xcb_connection_t* other = xcb_connect(nullptr, nullptr);
                                   xcb_send_event(other, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                  reinterpret_cast<const char*>(&message));
                                   free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
                                   xcb_disconnect(other);
                                 },
                                 "S");
  xcb_disconnect(c);
  EXPECT_TRUE(x.onX) << "a thread blocked in libxcb (" << x.state << ") not taken for a wait on X";
}

// The stops taken off a gap are those of the processors the GUI thread was
// on, within the gap, each moment once however many processors stood.
TEST(GuiProbe, TakesOffOnlyTheStopsOfTheGuiThreadsProcessors) {
  const std::vector<TProcessorStop> stops = {{0, 10, 30}, {1, 20, 40}, {2, 0, 100}, {0, 90, 120}};
  const struct {
    std::vector<int> cpus;
    int64_t start, end, stood;
  } cases[] = {
      {{0}, 0, 100, 30},     // two stops of one processor, the second cut at the gap's end
      {{0, 1}, 0, 100, 40},  // 10..40 counted once, and 90..100
      {{1}, 25, 35, 10},     // a gap inside a stop
      {{3}, 0, 100, 0},      // another processor's stop leaves the gap whole
      {{}, 0, 100, 0},
      {{0, 1, 2}, 40, 60, 20},
  };
  for (const auto& c : cases) EXPECT_EQ(StoodWithin(stops, c.cpus, c.start, c.end), c.stood) << c.start << ".." << c.end;
  // While the sampler stood on a processor it saw nothing: that processor's
  // stops count in the gaps it overlaps, and only there.
  const std::vector<TProcessorStop> blind = {{2, 40, 60}, {1, 200, 210}};
  const struct {
    int64_t start, end, unseen, stood;
  } unseenCases[] = {
      {30, 70, 20, 40},  // processor 2 joins: its stop 0..100 within 30..70
      {50, 55, 5, 5},
      {60, 90, 0, 0},    // the sampler stood only before this gap
      {100, 220, 10, 20},  // processor 1 joins (its stop ends at 40), processor 0's 100..120 counts
  };
  for (const auto& c : unseenCases) {
    std::vector<int> cpus{0};
    EXPECT_EQ(UnseenWithin(blind, c.start, c.end, cpus), c.unseen) << c.start << ".." << c.end;
    EXPECT_EQ(StoodWithin(stops, cpus, c.start, c.end), c.stood) << c.start << ".." << c.end;
  }
}

// A gap's stretch: the waits and stops come off, never below what the GUI
// thread ran; a watch's overlong queue comes off only the time the GUI
// thread seemed to run.
// A gap in which the GUI thread never slept nor waited is made of its run,
// its run delay and time given to no thread: only what it ran counts there.
TEST(GuiProbe, TakesAHeldQueueOffOnlyWhatTheGuiThreadSeemedToRun) {
  const struct {
    int64_t length, own, waited, stopped, queued, sleeps, ownWaited, stretch;
    const char* what;
  } cases[] = {
      {300, 300, 0, 0, 0, 1, 0, 300, "work on the GUI thread counts"},
      {300, 0, 0, 0, 0, 2, 0, 300, "a join counts"},
      {300, 0, 0, 0, 250, 2, 0, 300, "a join counts even while a watch queued long"},
      {681, 681, 0, 0, 650, 1, 0, 31, "the held processor's thread seemed to run"},
      {681, 100, 0, 0, 600, 1, 0, 581, "only the time it seemed to run comes off"},
      {300, 250, 80, 0, 0, 3, 80, 250, "a run delay does not take it below its own run"},
      {300, 50, 40, 0, 0, 3, 40, 260, "a run delay comes off a wait"},
      {300, 300, 0, 200, 150, 1, 0, 0, "a stop and a queue together: at most the gap"},
      {300, 300, 0, 200, 0, 1, 0, 100, "a stop comes off the seeming run"},
      {632, 0, 5, 0, 0, 0, 0, 0, "no sleep, no run, no delay: the time was withheld"},
      {632, 40, 5, 0, 0, 0, 0, 40, "no sleep: what it ran still counts"},
      {632, 300, 200, 0, 0, 0, 200, 300, "no sleep, preempted: the run counts, the rest does not"},
      {632, 632, 0, 0, 0, 0, 0, 632, "no sleep: work without a break counts whole"},
      {632, 0, 5, 0, 0, 1, 0, 627, "it slept or waited once: that counts"},
      {632, 0, 5, 0, 0, -1, 0, 627, "sleeps unread: the gap counts"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GapStretchNs(c.length, c.own, c.waited, c.stopped, c.queued,
                           WithheldNs(c.length, c.own, c.ownWaited, c.sleeps)),
              c.stretch)
        << c.what;
}

// The sampler's readings of the GUI thread: time counted as neither run nor
// run delay is lost only between readings taken while the thread was on its
// processor (the next reading shows no new turn yet more run time) with no
// sleep or wait between them. A thread still queued has its run delay
// counted only when it runs, and a running thread's run time read from
// elsewhere lags by up to a tick: neither is a loss.
TEST(GuiProbe, CountsTimeLostOnlyWhereTheGuiThreadStayedOnItsProcessor) {
  constexpr int64_t ms = 1'000'000;
  // At, Ran, Delay, Turns, Sleeps.
  using R = TThreadCounters;
  const struct {
    std::vector<TThreadCounters> readings;
    int64_t lost;
    const char* what;
  } cases[] = {
      {{{0, 0, 0, 40, 7}, {5 * ms, 4 * ms, 0, 40, 7}, {205 * ms, 5 * ms, 0, 40, 7}, {210 * ms, 9 * ms, 0, 40, 7}},
       200 * ms, "on its processor, nothing counted for 200 ms: lost"},
      {{{0, 0, 0, 40, 7}, {5 * ms, 4 * ms, 0, 40, 7}, {100 * ms, 10 * ms, 50 * ms, 41, 7},
        {205 * ms, 12 * ms, 50 * ms, 41, 7}, {210 * ms, 16 * ms, 50 * ms, 41, 7}},
       143 * ms, "preempted and put back (its run delay counted), then lost"},
      {{{0, 0, 0, 40, 7}, {5 * ms, 4 * ms, 0, 40, 7}, {205 * ms, 4 * ms, 0, 40, 7}, {210 * ms, 5 * ms, 204 * ms, 41, 7},
        {215 * ms, 9 * ms, 204 * ms, 41, 7}},
       0, "queued: the delay counted once it ran"},
      {{{0, 0, 0, 40, 7}, {5 * ms, 4 * ms, 0, 40, 7}, {205 * ms, 5 * ms, 0, 41, 8}, {210 * ms, 9 * ms, 0, 41, 8}},
       0, "it slept or waited in between"},
      {{{0, 0, 0, 40, 7}, {5 * ms, 4 * ms, 0, 40, 7}, {205 * ms, 4 * ms, 0, 40, 8}, {210 * ms, 4 * ms, 0, 40, 8}},
       0, "asleep at the last readings"},
      {{{0, 0, 0, 40, 7}, {5 * ms, 1 * ms, 0, 40, 7}, {10 * ms, 9 * ms, 0, 40, 7}, {15 * ms, 11 * ms, 0, 40, 7},
        {20 * ms, 19 * ms, 0, 40, 7}, {25 * ms, 21 * ms, 0, 40, 7}},
       0, "work, its run time a tick behind by turns"},
      {{{0, 0, 0, 40, 7}, {5 * ms, -1, -1, -1, -1}, {205 * ms, 5 * ms, 0, 40, 7}, {210 * ms, 9 * ms, 0, 40, 7}},
       0, "a reading unread"},
  };
  for (const auto& c : cases) {
    TLostTime lost;
    int64_t found = 0;
    for (const R& r : c.readings) found += lost.Add(r);
    EXPECT_EQ(found, c.lost) << c.what;
  }
}

// The sampler's readings of the GUI thread on the X connection: the X
// server's and its reader's run delay comes off over one wait, from its
// first reading to the first that finds it ended. The kernel counts a queued
// server's delay only once it runs, which is what ends the wait, so the
// delay shows at that last reading; it never exceeds the wait's time. A
// sleep or wait begun in between (a lock, a pipe) ends the wait, and a wait
// not on X takes nothing.
TEST(GuiProbe, TakesTheXServersDelayOffOnlyOverOneWaitOnX) {
  constexpr int64_t ms = 1'000'000;
  struct TReading {
    int64_t at, sleeps;
    bool onX;
    int64_t xDelay;  // read only while on X or in a wait (else -1)
  };
  const struct {
    std::vector<TReading> readings;
    std::vector<TXWait> waits;
    const char* what;
  } cases[] = {
      {{{0, 7, true, 0}, {5 * ms, 7, true, 0}, {240 * ms, 7, true, 0}, {245 * ms, 8, false, 236 * ms}},
       {{0, 245 * ms, 236 * ms}},
       "a queued server: its delay shows as the wait ends"},
      {{{0, 7, true, 0}, {100 * ms, 7, true, 30 * ms}, {105 * ms, 8, true, 300 * ms}, {110 * ms, 8, false, 300 * ms}},
       {{0, 105 * ms, 105 * ms}, {105 * ms, 110 * ms, 0}},
       "never more than the wait's time; a new wait from the next"},
      {{{0, 7, true, 0}, {5 * ms, 8, false, 3 * ms}, {155 * ms, 8, false, -1}, {160 * ms, 9, false, -1}},
       {{0, 5 * ms, 3 * ms}},
       "a lock after a round trip: the wait ended at the next reading"},
      {{{0, 7, false, -1}, {5 * ms, 8, false, -1}, {155 * ms, 8, false, -1}, {160 * ms, 9, false, -1}},
       {},
       "a lock or a pipe beside a busy server: nothing"},
      {{{0, 7, true, -1}, {5 * ms, 7, true, -1}, {10 * ms, 8, false, 9 * ms}}, {}, "the server's delay unread"},
      {{{0, 7, true, 4 * ms}, {5 * ms, 7, true, 4 * ms}, {10 * ms, 8, false, 3 * ms}},
       {},
       "a server's thread gone: its delay fell"},
  };
  for (const auto& c : cases) {
    TXWaitTracker tracker;
    std::vector<TXWait> found;
    for (const TReading& r : c.readings)
      if (const std::optional<TXWait> w = tracker.Add(r.at, r.sleeps, r.onX, r.xDelay)) found.push_back(*w);
    ASSERT_EQ(found.size(), c.waits.size()) << c.what;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].From, c.waits[i].From) << c.what;
      EXPECT_EQ(found[i].To, c.waits[i].To) << c.what;
      EXPECT_EQ(found[i].Ns, c.waits[i].Ns) << c.what;
    }
  }
  // Spread over the gaps it overlaps, evenly.
  const std::vector<TXWait> waits = {{0, 200 * ms, 100 * ms}};
  EXPECT_EQ(XWaitedWithin(waits, 0, 250 * ms), 100 * ms);
  EXPECT_EQ(XWaitedWithin(waits, 100 * ms, 300 * ms), 50 * ms);
  EXPECT_EQ(XWaitedWithin(waits, 200 * ms, 300 * ms), 0);
}

}  // namespace guiprobe_test
