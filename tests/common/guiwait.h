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

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

// The monotonic clock, nanoseconds.
inline int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads a small file (of /proc) whole into buffer, NUL-terminated; the
// bytes read, -1 when unread. Plain system calls, no C library stream: the
// streams of a process share one lock (taken as one opens or closes), and a
// thread kept from its processor while holding it would hold up every other
// thread that opens a file, the GUI thread and the probe's own among them.
inline ssize_t ReadSmallFile(const char* path, char* buffer, size_t size) {
  if (size == 0) return -1;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = ::read(fd, buffer + got, size - 1 - got);
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buffer[got] = 0;
  return static_cast<ssize_t>(got);
}

// Reads a thread's schedstat: [0] the time it ran on a processor, [1] its
// run delay (the time it was ready but waited for one), [2] how many times
// it was put on a processor, all from one reading; false when unread.
inline bool ReadSchedstat(const char* schedstat, int64_t values[3]) {
  char buffer[128];
  if (ReadSmallFile(schedstat, buffer, sizeof(buffer)) <= 0) return false;
  const char* at = buffer;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    values[i] = static_cast<int64_t>(std::strtoull(at, &end, 10));
    if (end == at) return false;
    at = end;
  }
  return true;
}
// One field of a thread's schedstat (as ReadSchedstat); -1 when unread.
inline int64_t SchedstatFieldNs(const char* schedstat, int field) {
  int64_t values[3];
  return ReadSchedstat(schedstat, values) ? values[field] : -1;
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
