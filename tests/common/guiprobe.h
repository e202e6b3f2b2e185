// The probe of a window that must keep answering: a 10-ms timer on the GUI
// thread ticks while a step's work goes on. Between two ticks the GUI thread
// was held by one stretch of events, working or waiting (a join, a lock, a
// blocking call to another process, a round trip to the X server): the
// wall-clock gap between the ticks is how long the window stood still, less
// the time the thread was ready to run but waited for a processor (its run
// delay, /proc/self/task/TID/schedstat's second field), which a loaded
// machine adds and the program cannot help. So the figure holds on a busy
// machine and still counts a thread that sleeps.
//
// Where the system keeps no run delay the plain wall-clock gap is taken (the
// stricter figure). Each tick also records whether the step's work was under
// way and whether the busy cursor showed then.
#pragma once
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// The longest the window may stand still in one stretch. Under a sanitizer
// every step runs several times slower and the workers compete harder for a
// CI machine's two cores: the bound there only tells a step that copies,
// frees or waits on the whole image from one that does not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kGuiStallBoundMs = 400;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr int64_t kGuiStallBoundMs = 400;
#else
constexpr int64_t kGuiStallBoundMs = 100;
#endif
#else
constexpr int64_t kGuiStallBoundMs = 100;
#endif

// True while the application shows the busy cursor.
inline bool GuiShowsBusyCursor() {
  const QCursor* c = QApplication::overrideCursor();
  return c && (c->shape() == Qt::WaitCursor || c->shape() == Qt::BusyCursor);
}

// The run delay of the calling thread in nanoseconds, or -1 where the system
// does not keep it.
inline int64_t ThreadRunDelayNs() {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", static_cast<long>(syscall(SYS_gettid)));
  std::FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  unsigned long long ran = 0, waited = 0;
  const int got = std::fscanf(f, "%llu %llu", &ran, &waited);
  std::fclose(f);
  return got == 2 ? static_cast<int64_t>(waited) : -1;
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
  }
  TGuiProbe(const TGuiProbe&) = delete;
  TGuiProbe& operator=(const TGuiProbe&) = delete;

  // A new step: working() tells whether its work is under way (none: the
  // step counts no working ticks).
  void Start(const char* step, std::function<bool()> working) {
    fStep = step;
    fWorking = std::move(working);
    fLastNs = fClock.nsecsElapsed();
    fLastDelayNs = ThreadRunDelayNs();
    fLongest = fLongestWall = 0;
    TicksWorking = BusyWorking = 0;
  }
  // Ends the step (a last tick counts the stretch up to now) and prints its
  // longest stretch.
  void Report() {
    Tick();
    std::printf("[ probe    ] %s: longest stretch %lld ms (wall-clock gap %lld ms), %d ticks while working\n",
                fStep.c_str(), static_cast<long long>(fLongest), static_cast<long long>(fLongestWall), TicksWorking);
    std::fflush(stdout);
    fWorking = nullptr;
  }
  // The longest stretch of the step last reported, milliseconds: the gap
  // between two ticks less the run delay within it.
  int64_t Longest() const { return fLongest; }
  int TicksWorking = 0, BusyWorking = 0;

  // A tick now, as the timer's own (the GUI thread).
  void Tick() {
    const int64_t now = fClock.nsecsElapsed();
    const int64_t delay = ThreadRunDelayNs();
    const int64_t gap = now - fLastNs;
    const int64_t waited = delay >= 0 && fLastDelayNs >= 0 ? std::clamp<int64_t>(delay - fLastDelayNs, 0, gap) : 0;
    fLongest = std::max(fLongest, (gap - waited) / 1000000);
    fLongestWall = std::max(fLongestWall, gap / 1000000);
    fLastNs = now;
    fLastDelayNs = delay;
    if (fWorking && fWorking()) {
      ++TicksWorking;
      if (GuiShowsBusyCursor()) ++BusyWorking;
    }
  }

private:
  QTimer fTimer;
  QElapsedTimer fClock;
  int64_t fLastNs = 0, fLastDelayNs = -1;
  int64_t fLongest = 0, fLongestWall = 0;
  std::string fStep;
  std::function<bool()> fWorking;
};
