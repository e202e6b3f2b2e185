// The tests' waits on the GUI thread, as QTest::qWait and qWaitFor wait: a
// pass over the events that are waiting, then a sleep of at most 10 ms,
// until the time is up (or the condition holds). Each sleep's overrun is
// told to the window probe (tests/common/guiprobe.h) while one listens: the
// time past what the sleep asked that the thread did not even wait for a
// processor, its timer late because the machine's host held the processor.
// The program cannot make a sleeping thread's timer late, so the probe takes
// that off the stretch it falls in; a wait of the program's own still counts.
#pragma once
#include <QCoreApplication>
#include <QEvent>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>

// The monotonic clock, nanoseconds.
inline int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads one field of a thread's schedstat: 0 the time it ran on a
// processor, 1 its run delay (the time it was ready but waited for one), 2
// how many times it was put on a processor; -1 when unread.
inline int64_t SchedstatFieldNs(const char* schedstat, int field) {
  std::FILE* f = std::fopen(schedstat, "r");
  if (!f) return -1;
  unsigned long long values[3] = {0, 0, 0};
  const int got = std::fscanf(f, "%llu %llu %llu", &values[0], &values[1], &values[2]);
  std::fclose(f);
  if (got <= field) return -1;
  return static_cast<int64_t>(values[field]);
}
inline int64_t RunDelayOfNs(const char* schedstat) { return SchedstatFieldNs(schedstat, 1); }

// One field of the calling thread's schedstat (as SchedstatFieldNs).
inline int64_t ThreadSchedstatField(int field) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", static_cast<long>(syscall(SYS_gettid)));
  return SchedstatFieldNs(path, field);
}
// The run delay of the calling thread in nanoseconds, or -1 where the system
// does not keep it.
inline int64_t ThreadRunDelayNs() { return ThreadSchedstatField(1); }

// Sleeps ms; when the wake came later than the sleep and the thread's run
// delay explain (its timer late: the processor held), *from and *to get
// when, on the monotonic clock, and the result is true. Only the sleep lies
// between the two clock readings: nothing in it waits for a lock of this
// process (the address space's, say) that the GUI thread might hold, so a
// late wake is the machine's.
// *ready, where given, gets the run delay of the wake: how long the thread
// was ready before it got its processor back.
inline bool SleepEndedLate(int64_t ms, int64_t slackNs, int64_t* from, int64_t* to, int64_t* readyNs = nullptr) {
  const int64_t delay = ThreadRunDelayNs();
  const int64_t asleep = MonotonicNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const int64_t awake = MonotonicNs();
  const int64_t delayAfter = ThreadRunDelayNs();
  const int64_t ready = delay >= 0 && delayAfter >= delay ? delayAfter - delay : 0;
  if (readyNs) *readyNs = ready;
  const int64_t late = awake - asleep - ms * 1000000 - ready;
  if (delay < 0 || late <= slackNs) return false;
  *from = awake - ready - late;
  *to = awake - ready;
  return true;
}

// Where the overruns go: from, to on the monotonic clock (empty: nowhere).
inline std::function<void(int64_t, int64_t)>& GuiSleepOverrunSink() {
  static std::function<void(int64_t, int64_t)> sink;
  return sink;
}

// Sleeps ms on the GUI thread and tells the sink of an overrun.
inline void GuiSleep(int64_t ms) {
  int64_t from = 0, to = 0;
  if (SleepEndedLate(ms, 1000000, &from, &to) && GuiSleepOverrunSink()) GuiSleepOverrunSink()(from, to);
}

// Runs the GUI thread's events until done() holds or ms have passed; true
// when done() held. One pass over the events per round, not a pass that
// lasts the time left: events posted while it runs (a zero timer that arms
// itself again) would keep it from coming back to look at done().
inline bool GuiWaitFor(const std::function<bool()>& done, int64_t ms) {
  // Already so: no pass over the events, which might undo it.
  if (done()) return true;
  const int64_t until = MonotonicNs() + ms * 1000000;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    int64_t remaining = (until - MonotonicNs()) / 1000000;
    if (remaining > 0) GuiSleep(std::min<int64_t>(10, remaining));
    if (done()) return true;
    remaining = (until - MonotonicNs()) / 1000000;
    if (remaining <= 0) return false;
  }
}

// Runs the GUI thread's events for ms: passes over them that last up to the
// time left, with a short sleep between.
inline void GuiWait(int64_t ms) {
  const int64_t until = MonotonicNs() + ms * 1000000;
  for (;;) {
    const int64_t left = (until - MonotonicNs()) / 1000000;
    QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(std::max<int64_t>(left, 0)));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int64_t remaining = (until - MonotonicNs()) / 1000000;
    if (remaining <= 0) return;
    GuiSleep(std::min<int64_t>(10, remaining));
  }
}
