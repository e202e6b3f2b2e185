// The probe of a window that must keep answering: a 10-ms timer on the GUI
// thread ticks while a step's work goes on. Between two ticks the GUI thread
// was held by one stretch of events, working or waiting (a join, a lock, a
// blocking call to another process, a round trip to the X server): the
// wall-clock gap between the ticks is how long the window stood still, less
// the time the thread was ready to run but waited for a processor (its run
// delay, /proc/self/task/TID/schedstat's second field), which a loaded
// machine adds and the program cannot help. A round trip to the X server
// waits for that process as well: the server's own run delay within the gap
// (every thread of the local server named by DISPLAY) is the machine's load
// too, and goes the same way, as does that of the thread of this process
// that reads the server's replies (Qt's xcb event queue); the time the
// server works for the window still counts, and no other thread's delay
// takes a stretch below the time the GUI thread itself ran in it. So the figure holds on a busy machine and still counts a
// thread that sleeps.
//
// A virtual machine's processors can stop as a whole while the host runs
// others: no thread of the program runs or even wakes then, so no run delay
// shows it. The probe's sampler thread keeps watch: it sleeps 5 ms at a
// time, and a wake later than that by more than its own run delay explains
// (its timer did not even fire) is time the machine stood; a gap of the GUI
// thread overlapping such a stop is shortened by it, the time the GUI thread
// seemed to run included (the guest counts a held processor's thread as
// running). A thread that sleeps in a join, or works, stops nothing of the
// sampler's, so it still counts in full.
//
// Where the system keeps no run delay the plain wall-clock gap is taken (the
// stricter figure). Each tick also records whether the step's work was under
// way and whether the busy cursor showed then.
#pragma once
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QTimer>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/sanitized.h"

// The longest the window may stand still in one stretch. Under a sanitizer
// every step runs several times slower and the workers compete harder for a
// CI machine's two cores: the bound there only tells a step that copies,
// frees or waits on the whole image from one that does not. The thread
// sanitizer slows code 5 to 30 times, unevenly (a 34-ms stretch of the
// plain build took 863 ms there): a bound on time would measure the
// sanitizer, so under it the bound catches only a wait on another process
// or a lock held for seconds, and the address sanitizer's stage holds the
// steps to the 400 ms.
constexpr int64_t kGuiStallBoundMs = kTestThreadSanitized ? 5000 : kTestSanitized ? 400 : 100;

// True while the application shows the busy cursor.
inline bool GuiShowsBusyCursor() {
  const QCursor* c = QApplication::overrideCursor();
  return c && (c->shape() == Qt::WaitCursor || c->shape() == Qt::BusyCursor);
}

// Reads one field of a thread's schedstat: 0 the time it ran on a
// processor, 1 its run delay (the time it was ready but waited for one);
// -1 when unread.
inline int64_t SchedstatFieldNs(const char* schedstat, int field) {
  std::FILE* f = std::fopen(schedstat, "r");
  if (!f) return -1;
  unsigned long long ran = 0, waited = 0;
  const int got = std::fscanf(f, "%llu %llu", &ran, &waited);
  std::fclose(f);
  if (got != 2) return -1;
  return static_cast<int64_t>(field == 0 ? ran : waited);
}
inline int64_t RunDelayOfNs(const char* schedstat) { return SchedstatFieldNs(schedstat, 1); }

// The time the calling thread ran on a processor, nanoseconds; -1 when unread.
inline int64_t ThreadRanNs() {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", static_cast<long>(syscall(SYS_gettid)));
  return SchedstatFieldNs(path, 0);
}

// The thread of this process that reads the X connection for the GUI
// thread (Qt's xcb event queue): a reply the GUI thread waits for passes
// through it. 0 where there is none.
inline long XcbReaderTid() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  long found = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[320], comm[64] = {0};
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
    if (std::FILE* f = std::fopen(path, "r")) {
      if (std::fgets(comm, sizeof(comm), f) && std::strncmp(comm, "QXcbEventQueue", 14) == 0) found = std::atol(e->d_name);
      std::fclose(f);
    }
    if (found) break;
  }
  closedir(dir);
  return found;
}

// The run delay of the calling thread in nanoseconds, or -1 where the system
// does not keep it.
inline int64_t ThreadRunDelayNs() {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", static_cast<long>(syscall(SYS_gettid)));
  return RunDelayOfNs(path);
}

// The process id of the local X server the application talks to (DISPLAY
// ":N" and the server's lock file /tmp/.XN-lock), or 0 where there is none
// (the offscreen platform, a remote display).
inline long XServerPid() {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return 0;
  char path[64];
  std::snprintf(path, sizeof(path), "/tmp/.X%d-lock", std::atoi(display + 1));
  std::FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  long pid = 0;
  if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
  std::fclose(f);
  return pid > 0 ? pid : 0;
}

// The run delay of every thread of process pid, summed; -1 when unread.
inline int64_t ProcessRunDelayNs(long pid) {
  if (pid <= 0) return -1;
  char path[320];
  std::snprintf(path, sizeof(path), "/proc/%ld/task", pid);
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int64_t sum = 0;
  bool any = false;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof(path), "/proc/%ld/task/%s/schedstat", pid, e->d_name);
    const int64_t d = RunDelayOfNs(path);
    if (d >= 0) {
      sum += d;
      any = true;
    }
  }
  closedir(dir);
  return any ? sum : -1;
}

// The state of one thread as the kernel sees it: "R" while it runs or waits
// for a processor, else its state letter and the kernel function it sleeps
// in ("S futex_wait_queue", "D folio_wait_bit_common"); "" when unread.
inline std::string ThreadKernelState(long tid) {
  char path[96];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", tid);
  std::string state;
  if (std::FILE* f = std::fopen(path, "r")) {
    char buffer[512];
    const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, f);
    std::fclose(f);
    buffer[n] = 0;
    // The state follows the command's closing parenthesis.
    if (const char* close = std::strrchr(buffer, ')'); close && close[1] == ' ' && close[2]) state = close[2];
  }
  if (state.empty() || state == "R") return state;
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/wchan", tid);
  if (std::FILE* f = std::fopen(path, "r")) {
    char buffer[128];
    const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, f);
    std::fclose(f);
    buffer[n] = 0;
    if (n > 0 && std::strcmp(buffer, "0") != 0) state += std::string(" ") + buffer;
  }
  return state;
}

class TGuiProbe {
public:
  // Created on the GUI thread; ticks from then on.
  TGuiProbe() {
    fTimer.setTimerType(Qt::PreciseTimer);
    fTimer.setInterval(10);
    QObject::connect(&fTimer, &QTimer::timeout, [this] { Tick(); });
    fClock.start();
    fTimer.start();
    fLastNs = fClock.nsecsElapsed();
    fLastDelayNs = ThreadRunDelayNs();
    fLastServerDelayNs = XRunDelayNs();
    fLastRanNs = ThreadRanNs();
    // What the GUI thread does, read from the kernel every 5 ms by a thread
    // of its own: a stretch past the bound says whether the thread worked,
    // slept on a lock or waited on the disk.
    fSampler = std::thread([this, tid = static_cast<long>(syscall(SYS_gettid))] {
      while (!fStop.load()) {
        std::string state = ThreadKernelState(tid);
        {
          std::lock_guard<std::mutex> g(fSamplesLock);
          fSamples.push_back(std::move(state));
        }
        // Only the sleep lies between the two clock readings: nothing in it
        // waits for a lock of this process (the address space's, say) that
        // the GUI thread might hold, so a late wake is the machine's.
        const int64_t delay = ThreadRunDelayNs();
        const int64_t asleep = fClock.nsecsElapsed();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int64_t awake = fClock.nsecsElapsed();
        const int64_t delayAfter = ThreadRunDelayNs();
        const int64_t ready = delay >= 0 && delayAfter >= delay ? delayAfter - delay : 0;
        const int64_t late = awake - asleep - 5000000 - ready;
        std::lock_guard<std::mutex> g(fSamplesLock);
        if (delay >= 0 && late > kStopNs) fStops.push_back({awake - ready - late, awake - ready});
        ++fCycles;
      }
    });
  }
  ~TGuiProbe() {
    fStop.store(true);
    fSampler.join();
  }
  TGuiProbe(const TGuiProbe&) = delete;
  TGuiProbe& operator=(const TGuiProbe&) = delete;

  // A new step: working() tells whether its work is under way (none: the
  // step counts no working ticks).
  void Start(const char* step, std::function<bool()> working) {
    fStep = step;
    fGaps.clear();
    {
      std::lock_guard<std::mutex> g(fSamplesLock);
      fStops.clear();
    }
    fWorking = std::move(working);
    fLastNs = fClock.nsecsElapsed();
    fLastDelayNs = ThreadRunDelayNs();
    fLastServerDelayNs = XRunDelayNs();
    fLastRanNs = ThreadRanNs();
    fLongest = fLongestWall = fServerWaitedNs = 0;
    fLongestStates.clear();
    TicksWorking = BusyWorking = 0;
  }
  // Ends the step (a last tick counts the stretch up to now) and prints its
  // longest stretch.
  void Report() {
    Tick();
    // The sampler's watch over the last gap: two more of its rounds.
    for (uint64_t until = Cycles() + 2; Cycles() < until && fSampler.joinable();)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::pair<int64_t, int64_t>> stops;
    {
      std::lock_guard<std::mutex> g(fSamplesLock);
      stops = fStops;
    }
    int64_t& stoppedNs = fStoppedNs;
    stoppedNs = 0;
    for (const auto& [from, to] : stops) stoppedNs += to - from;
    fLongest = 0;
    for (const TGap& gap : fGaps) {
      int64_t stopped = 0;
      for (const auto& [from, to] : stops) stopped += std::max<int64_t>(0, std::min(to, gap.End) - std::max(from, gap.Start));
      const int64_t length = gap.End - gap.Start;
      // A processor that the host holds still shows the thread that was on
      // it as running: a stop comes off the GUI thread's own time as well.
      const int64_t own = std::max<int64_t>(gap.Own - stopped, 0);
      const int64_t waited = std::min(gap.Waited + stopped, std::max<int64_t>(length - own, 0));
      if ((length - waited) / 1000000 > fLongest) {
        fLongest = (length - waited) / 1000000;
        fLongestStates = gap.States;
      }
    }
    std::printf("[ probe    ] %s: longest stretch %lld ms (wall-clock gap %lld ms, X server's and its reader's run delay %lld ms, "
                "the machine stopped %lld ms in the step), %d ticks while working\n",
                fStep.c_str(), static_cast<long long>(fLongest), static_cast<long long>(fLongestWall),
                static_cast<long long>(fServerWaitedNs / 1000000), static_cast<long long>(stoppedNs / 1000000),
                TicksWorking);
    if (fLongest >= kGuiStallBoundMs / 2 && !fLongestStates.empty())
      std::printf("[ probe    ]   the GUI thread in that stretch, sampled every 5 ms: %s\n", fLongestStates.c_str());
    std::fflush(stdout);
    fWorking = nullptr;
  }
  // The longest stretch of the step last reported, milliseconds: the gap
  // between two ticks less the run delay within it.
  int64_t Longest() const { return fLongest; }
  // How long the machine stood in the step last reported, milliseconds.
  int64_t StoppedMs() const { return fStoppedNs / 1000000; }
  int TicksWorking = 0, BusyWorking = 0;

  // A tick now, as the timer's own (the GUI thread).
  void Tick() {
    const int64_t now = fClock.nsecsElapsed();
    const int64_t delay = ThreadRunDelayNs();
    const int64_t gap = now - fLastNs;
    const int64_t serverDelay = XRunDelayNs();
    const int64_t ran = ThreadRanNs();
    int64_t waited = delay >= 0 && fLastDelayNs >= 0 ? std::max<int64_t>(delay - fLastDelayNs, 0) : 0;
    if (serverDelay >= 0 && fLastServerDelayNs >= 0) {
      const int64_t server = std::max<int64_t>(serverDelay - fLastServerDelayNs, 0);
      waited += server;
      fServerWaitedNs += server;
    }
    // The delays of other threads and of the server may overlap the GUI
    // thread's own work: they never take the stretch below the time the GUI
    // thread itself ran in it.
    const int64_t own = ran >= 0 && fLastRanNs >= 0 ? std::max<int64_t>(ran - fLastRanNs, 0) : 0;
    std::vector<std::string> samples;
    {
      std::lock_guard<std::mutex> g(fSamplesLock);
      samples.swap(fSamples);
    }
    // The gap as it was, for Report to take the machine's stops from.
    fGaps.push_back({fLastNs, now, waited, own,
                     gap - std::min(waited, std::max<int64_t>(gap - own, 0)) >= kGuiStallBoundMs * 500000
                         ? Summary(samples)
                         : std::string()});
    waited = std::min(waited, std::max<int64_t>(gap - own, 0));
    fLongest = std::max(fLongest, (gap - waited) / 1000000);
    fLongestWall = std::max(fLongestWall, gap / 1000000);
    fLastNs = now;
    fLastDelayNs = delay;
    fLastServerDelayNs = serverDelay;
    fLastRanNs = ran;
    if (fWorking && fWorking()) {
      ++TicksWorking;
      if (GuiShowsBusyCursor()) ++BusyWorking;
    }
  }

private:
  // "R 30, S futex_wait_queue 4": each state with how many samples found it.
  static std::string Summary(const std::vector<std::string>& samples) {
    std::map<std::string, int> counts;
    for (const std::string& s : samples) ++counts[s.empty() ? "unread" : s];
    std::string out;
    for (const auto& [state, count] : counts) out += (out.empty() ? "" : ", ") + state + " " + std::to_string(count);
    return out;
  }
  // A sampler's wake this much later than its sleep and its run delay
  // explain: the machine stood.
  static constexpr int64_t kStopNs = 3000000;
  struct TGap {
    int64_t Start, End;  // the clock's nanoseconds
    int64_t Waited;      // the run delays within it (the GUI thread's, the X server's)
    int64_t Own;         // the time the GUI thread ran in it
    std::string States;  // the sampled states of the GUI thread, for a long one
  };
  uint64_t Cycles() {
    std::lock_guard<std::mutex> g(fSamplesLock);
    return fCycles;
  }
  QTimer fTimer;
  QElapsedTimer fClock;
  std::vector<TGap> fGaps;
  std::vector<std::pair<int64_t, int64_t>> fStops;  // when the machine stood (the sampler's lock)
  uint64_t fCycles = 0;
  // The local X server (0: none) and its threads' run delay at the last tick.
  const long fServer = QGuiApplication::platformName() == QLatin1String("xcb") ? XServerPid() : 0;
  const long fXcbReader = fServer ? XcbReaderTid() : 0;
  // The run delay of the way to the X server and back: the server's threads
  // and the thread that reads its replies for the GUI thread; -1 when unread.
  int64_t XRunDelayNs() const {
    int64_t sum = ProcessRunDelayNs(fServer);
    if (sum < 0 || !fXcbReader) return sum;
    char path[96];
    std::snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", fXcbReader);
    const int64_t reader = RunDelayOfNs(path);
    return reader >= 0 ? sum + reader : sum;
  }
  int64_t fLastNs = 0, fLastDelayNs = -1, fLastServerDelayNs = -1, fLastRanNs = -1;
  int64_t fLongest = 0, fLongestWall = 0, fServerWaitedNs = 0, fStoppedNs = 0;
  std::string fStep;
  std::function<bool()> fWorking;
  std::string fLongestStates;
  std::mutex fSamplesLock;
  std::vector<std::string> fSamples;
  std::atomic<bool> fStop{false};
  std::thread fSampler;
};
