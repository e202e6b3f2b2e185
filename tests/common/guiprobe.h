// The probe of a window that must keep answering: a 10-ms timer on the GUI
// thread ticks while a step's work goes on. Between two ticks the GUI thread
// was held by one stretch of events, working or waiting (a join, a lock, a
// blocking call to another process, a round trip to the X server): the
// wall-clock gap between the ticks is how long the window stood still, less
// the time the thread was ready to run but waited for a processor (its run
// delay, /proc/self/task/TID/schedstat's second field), which a loaded
// machine adds and the program cannot help. A round trip to the X server
// waits for that process as well: while the GUI thread waits on the X
// connection, the server's own run delay (every thread of the local server
// named by DISPLAY) is the machine's load too, and goes the same way, as
// does that of the thread of this process that reads the server's replies
// (Qt's xcb event queue). That comes off only over a wait of the GUI thread
// on the X connection (the wait's nearest caller outside the C and C++
// runtimes, the sanitizers and QtCore lies in libxcb, Xlib or Qt's X
// platform), from the first sample that found it there to the first that
// found it out of it (the kernel counts a queued server's delay only once
// it runs, which is what ends the wait: TXWaitTracker): while it sleeps on
// a lock, a pipe or a join, or works, a busy server excuses nothing. The time
// the server works for the window still counts, and no other thread's delay
// takes a stretch below the time the GUI thread itself ran in it. So the
// figure holds on a busy machine and still counts a thread that sleeps.
//
// A virtual machine's host can hold one of its processors, or all of them,
// for 100 ms while it runs others: the thread on that processor neither
// runs nor wakes then (its timer does not even fire), and no run delay
// shows it. A watch thread pinned to each processor the probe may run on
// sleeps 5 ms at a time, and a wake later than that by more than its own
// run delay explains is time its processor stood. A gap of the GUI thread
// is shortened by the stops of the processors it was seen on in that gap
// (a sampler thread reads its state and processor every 5 ms), the time it
// seemed to run included (the guest counts a held processor's thread as
// running). A thread that sleeps in a join, or works, holds up no watch:
// the watch on its processor wakes on time and at most waits for the
// processor, which its run delay explains, so both still count in full.
// A host may also hold a processor while the watch there is ready but
// queued behind the GUI thread: the hold then shows only as the watch's run
// delay, and as time the GUI thread seemed to run. A watch kept waiting far
// longer than a scheduler keeps a woken thread (50 ms) while the GUI thread
// seemed to run on its processor all along marks the rest of its wait, and
// that comes off the time the GUI thread seemed to run there (never off a
// sleep or a wait of the GUI thread's).
// The sampler itself may stand on a held processor and see nothing: a
// gap then takes the stops of that processor too, the GUI thread's
// whereabouts being unknown while the sampler stood (with two processors,
// a GUI thread seen on one at both ends of a gap may have stood on the
// other in between).
// The tests' own short sleeps between passes over the events (GuiWait, in
// tests/common/guiwait.h) tell the probe when one ended late: a host that
// held the processor of a sleeping GUI thread while another task waited
// there shows in no watch, since the watch counts that as its run delay.
// A host may also take time from a thread that no watch sees and that the
// guest gives to no thread: the GUI thread then shows neither run time nor
// run delay for it, nor a switch (seen here: a busy thread losing 20-50 ms
// at a time on a loaded machine while the watch on its processor woke on
// time, and 632 ms on CI). A gap in which the GUI thread never slept nor
// waited (no voluntary switch: /proc's status) is made of the time it ran,
// the time it waited for a processor, and that lost time, which comes off:
// only what it ran counts. A join, a lock or the disk is a voluntary switch,
// so a gap with any wait in it still counts in full. The sampler reads the
// GUI thread's counters every 5 ms as well and finds the same between any
// two of its readings taken while the thread was on its processor with no
// sleep or wait between them (TLostTime), so a gap in which the thread also
// slept loses only what it lost while awake.
// The GUI thread never waits on the probe's own threads: it only tries the
// sampler's lock (a sampler or watch kept from its processor while holding a
// lock the GUI thread wanted would make the probe's own stall), and each
// watch keeps its findings under a lock of its own.
//
// Where the system keeps no run delay the plain wall-clock gap is taken (the
// stricter figure). Each tick also records whether the step's work was under
// way and whether the busy cursor showed then.
#pragma once
#include <QApplication>
#include <QCursor>
#include <QTimer>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/guiwait.h"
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

// How many times thread tid of this process gave up its processor to sleep
// or to wait (a lock, a join, the disk): its voluntary switches; -1 when
// unread.
inline int64_t SleepsOf(long tid) {
  char path[64], buffer[4096];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/status", tid);
  if (ReadSmallFile(path, buffer, sizeof(buffer)) <= 0) return -1;
  const char* line = std::strstr(buffer, "\nvoluntary_ctxt_switches:");
  return line ? std::atoll(line + 25) : -1;
}

// Calls each(name) for every entry of directory path (of /proc) but "." and
// "..", with system calls only (see ReadSmallFile); false when unread.
template <class F>
inline bool ForEachEntry(const char* path, F each) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof(length));
      const char* name = buffer + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) each(name);
      at += length;
    }
  }
  ::close(fd);
  return true;
}

// The thread of this process that reads the X connection for the GUI
// thread (Qt's xcb event queue): a reply the GUI thread waits for passes
// through it. 0 where there is none.
inline long XcbReaderTid() {
  long found = 0;
  ForEachEntry("/proc/self/task", [&](const char* name) {
    char path[320], comm[64] = {0};
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/comm", name);
    if (!found && ReadSmallFile(path, comm, sizeof(comm)) > 0 && std::strncmp(comm, "QXcbEventQueue", 14) == 0)
      found = std::atol(name);
  });
  return found;
}

// The process id of the local X server the application talks to (DISPLAY
// ":N" and the server's lock file /tmp/.XN-lock), or 0 where there is none
// (the offscreen platform, a remote display).
inline long XServerPid() {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return 0;
  char path[64];
  std::snprintf(path, sizeof(path), "/tmp/.X%d-lock", std::atoi(display + 1));
  char buffer[64];
  if (ReadSmallFile(path, buffer, sizeof(buffer)) <= 0) return 0;
  const long pid = std::atol(buffer);
  return pid > 0 ? pid : 0;
}

// The time every thread of process pid ran and its run delay, each summed
// over them (nanoseconds); false when unread.
inline bool ProcessSchedstat(long pid, int64_t* ran, int64_t* delay) {
  if (pid <= 0) return false;
  char path[320];
  std::snprintf(path, sizeof(path), "/proc/%ld/task", pid);
  int64_t ranSum = 0, delaySum = 0;
  bool any = false;
  ForEachEntry(path, [&](const char* name) {
    char schedstat[320];
    std::snprintf(schedstat, sizeof(schedstat), "/proc/%ld/task/%s/schedstat", pid, name);
    if (int64_t v[3]; ReadSchedstat(schedstat, v)) {
      ranSum += v[0];
      delaySum += v[1];
      any = true;
    }
  });
  if (!any) return false;
  if (ran) *ran = ranSum;
  if (delay) *delay = delaySum;
  return true;
}
// The run delay of every thread of process pid, summed; -1 when unread.
inline int64_t ProcessRunDelayNs(long pid) {
  int64_t delay = -1;
  return ProcessSchedstat(pid, nullptr, &delay) ? delay : -1;
}

// The state of one thread as the kernel sees it: "R" while it runs or waits
// for a processor, else its state letter and the kernel function it sleeps
// in ("S futex_wait_queue", "D folio_wait_bit_common"); "" when unread.
// *cpu gets the processor it last ran on (-1 when unread).
inline std::string ThreadKernelState(long tid, int* cpu = nullptr) {
  char path[96];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", tid);
  std::string state;
  if (cpu) *cpu = -1;
  if (char buffer[1024]; ReadSmallFile(path, buffer, sizeof(buffer)) > 0) {
    // The state follows the command's closing parenthesis; the processor
    // is the 39th field, the 37th after it.
    if (const char* close = std::strrchr(buffer, ')'); close && close[1] == ' ' && close[2]) {
      state = close[2];
      const char* field = close + 2;
      for (int i = 0; i < 36 && field; ++i)
        if ((field = std::strchr(field, ' '))) ++field;
      if (cpu && field) *cpu = std::atoi(field);
    }
  }
  if (state.empty() || state == "R") return state;
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/wchan", tid);
  if (char buffer[128]; ReadSmallFile(path, buffer, sizeof(buffer)) > 0 && std::strcmp(buffer, "0") != 0)
    state += std::string(" ") + buffer;
  return state;
}

// The machine's stall totals in microseconds (/proc/pressure): time in which
// some task, or every task that had work, waited for memory (reclaim,
// compaction) or for the disk; -1 where the system keeps none. Only shown
// with a long stretch: it tells a machine short of memory from a program
// that waits.
struct TPressure {
  int64_t MemSome = -1, MemFull = -1, IoSome = -1, IoFull = -1;
};
inline void ReadPressureFile(const char* path, int64_t& some, int64_t& full) {
  char buffer[512];
  if (ReadSmallFile(path, buffer, sizeof(buffer)) <= 0) return;
  // "some avg10=... total=N\nfull avg10=... total=N\n"
  for (const char* line = buffer; line && *line;) {
    const char* next = std::strchr(line, '\n');
    const char* total = std::strstr(line, "total=");
    if (total && (!next || total < next)) {
      const int64_t value = std::atoll(total + 6);
      if (std::strncmp(line, "some", 4) == 0) some = value;
      if (std::strncmp(line, "full", 4) == 0) full = value;
    }
    line = next ? next + 1 : nullptr;
  }
}
inline TPressure ReadPressure() {
  TPressure p;
  ReadPressureFile("/proc/pressure/memory", p.MemSome, p.MemFull);
  ReadPressureFile("/proc/pressure/io", p.IoSome, p.IoFull);
  return p;
}
// "memory 3 ms (every task 0 ms), the disk 40 ms (every task 12 ms)" over
// the time from a to b; "" where unread.
inline std::string PressureBetween(const TPressure& a, const TPressure& b) {
  const auto ms = [](int64_t from, int64_t to) {
    return from >= 0 && to >= from ? std::to_string((to - from) / 1000) + " ms" : std::string("?");
  };
  if (a.MemSome < 0 && a.IoSome < 0) return std::string();
  return "memory " + ms(a.MemSome, b.MemSome) + " (every task " + ms(a.MemFull, b.MemFull) + "), the disk " +
         ms(a.IoSome, b.IoSome) + " (every task " + ms(a.IoFull, b.IoFull) + ")";
}

// The code of the loaded files: where each lies, and the file's name (the
// program itself: ""), in the order of their addresses. Read once, as the
// probe starts: a lookup then takes no lock of the dynamic loader's.
struct TCodeFile {
  uintptr_t From, To;
  std::string Name;
};
inline std::vector<TCodeFile> LoadedCode() {
  std::vector<TCodeFile> files;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const char* slash = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
        const std::string name = slash ? slash + 1 : (info->dlpi_name ? info->dlpi_name : "");
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_X)) {
            const uintptr_t from = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            static_cast<std::vector<TCodeFile>*>(out)->push_back({from, from + info->dlpi_phdr[i].p_memsz, name});
          }
        return 0;
      },
      &files);
  std::sort(files.begin(), files.end(), [](const TCodeFile& a, const TCodeFile& b) { return a.From < b.From; });
  return files;
}

// The loaded code file that holds address pc, or null. code is sorted by
// From (LoadedCode).
inline const TCodeFile* CodeFileAt(uintptr_t pc, const std::vector<TCodeFile>& code) {
  auto after = std::upper_bound(code.begin(), code.end(), pc,
                                [](uintptr_t at, const TCodeFile& file) { return at < file.From; });
  if (after == code.begin()) return nullptr;
  --after;
  return pc < after->To ? &*after : nullptr;
}

// The system call a thread is blocked in, from /proc: its stack pointer and
// instruction pointer (the last two fields); false while it runs or when
// unread.
inline bool BlockedAt(long tid, uintptr_t* sp, uintptr_t* pc) {
  char path[96], buffer[256];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/syscall", tid);
  if (ReadSmallFile(path, buffer, sizeof(buffer)) <= 0 || std::strncmp(buffer, "running", 7) == 0) return false;
  buffer[std::strcspn(buffer, "\n")] = 0;
  const char* last = std::strrchr(buffer, ' ');
  if (!last || last == buffer) return false;
  const char* before = last - 1;
  while (before > buffer && *before != ' ') --before;
  if (*before != ' ') return false;
  *sp = std::strtoull(before + 1, nullptr, 16);
  *pc = std::strtoull(last + 1, nullptr, 16);
  return *sp != 0;
}

// Code that only passes a wait on: the C and C++ runtimes, the sanitizers'
// and QtCore (its locks and conditions). The nearest caller beyond them
// tells whose wait it is.
inline bool PassesWaitsOn(const std::string& name) {
  for (const char* prefix : {"libc.so", "ld-linux", "libstdc++", "libgcc_s", "libm.so", "libasan", "libtsan",
                             "libubsan", "liblsan", "libQt6Core"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}
// The code of the X connection: libxcb and its extensions, Xlib, Qt's X
// platform.
inline bool IsXConnectionCode(const std::string& name) {
  return name.rfind("libxcb", 0) == 0 || name.rfind("libX11", 0) == 0 || name.rfind("libQt6XcbQpa", 0) == 0;
}

// True when thread tid of this process is blocked in a wait that X
// connection code called: a round trip to the server (a reply, a lock or
// condition of the connection's, the socket). The return addresses on its
// stack above where it blocked are read with a system call (no load of the
// sanitizers' checks touches the other thread's stack); the first that lies
// in code that does not merely pass waits on decides.
inline bool WaitsOnXConnection(long tid, const std::vector<TCodeFile>& code) {
  uintptr_t sp = 0, pc = 0;
  if (!BlockedAt(tid, &sp, &pc)) return false;
  constexpr size_t kPieces = 8, kPiece = 512;
  uintptr_t words[kPieces * kPiece / sizeof(uintptr_t)];
  iovec local{words, sizeof(words)};
  // Pieces of their own: a read that reaches the end of the stack still
  // gives the pieces before it.
  iovec remote[kPieces];
  for (size_t i = 0; i < kPieces; ++i) remote[i] = {reinterpret_cast<void*>(sp + i * kPiece), kPiece};
  const ssize_t got = process_vm_readv(getpid(), &local, 1, remote, kPieces, 0);
  if (got <= 0) return false;
  for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(uintptr_t); ++i) {
    const TCodeFile* file = CodeFileAt(words[i], code);
    if (!file || PassesWaitsOn(file->Name)) continue;
    return IsXConnectionCode(file->Name);
  }
  return false;
}

// Where a thread waiting on a futex made the call: the file of the code at
// its instruction pointer ("libc.so.6": a lock or condition of the
// program's, through the C library; "libasan.so.8": a lock of the
// sanitizer's own runtime); "" when unread.
inline std::string FutexCaller(long tid, const std::vector<TCodeFile>& code) {
  char path[96], buffer[256];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/syscall", tid);
  if (ReadSmallFile(path, buffer, sizeof(buffer)) <= 0) return std::string();
  // "number arguments... stack pointer program counter": the last field.
  const char* last = std::strrchr(buffer, ' ');
  if (!last) return std::string();
  const uintptr_t pc = std::strtoull(last + 1, nullptr, 16);
  const TCodeFile* file = CodeFileAt(pc, code);
  if (!file) return std::string();
  return file->Name.empty() ? std::string("the program") : file->Name;
}

// A processor the host held: from when to when (the probe's clock).
struct TProcessorStop {
  int Cpu;
  int64_t From, To;
};

// How long within [start, end) one of the processors cpus stood, each
// moment counted once however many of them stood then.
inline int64_t StoodWithin(const std::vector<TProcessorStop>& stops, const std::vector<int>& cpus, int64_t start,
                           int64_t end) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const TProcessorStop& stop : stops)
    if (std::find(cpus.begin(), cpus.end(), stop.Cpu) != cpus.end()) {
      const int64_t from = std::max(stop.From, start), to = std::min(stop.To, end);
      if (from < to) spans.emplace_back(from, to);
    }
  std::sort(spans.begin(), spans.end());
  int64_t stood = 0, reached = start;
  for (const auto& [from, to] : spans) {
    if (to <= reached) continue;
    stood += to - std::max(from, reached);
    reached = to;
  }
  return stood;
}

// The sampler's own stops (blind) within [start, end): the processors it
// stood on join cpus, since the GUI thread may have stood there unseen.
// Returns how long the sampler stood within the gap.
inline int64_t UnseenWithin(const std::vector<TProcessorStop>& blind, int64_t start, int64_t end,
                            std::vector<int>& cpus) {
  int64_t unseen = 0;
  for (const TProcessorStop& b : blind)
    if (b.From < end && b.To > start) {
      unseen += std::min(b.To, end) - std::max(b.From, start);
      if (std::find(cpus.begin(), cpus.end(), b.Cpu) == cpus.end()) cpus.push_back(b.Cpu);
    }
  return unseen;
}

// What the kernel counted for a thread at one moment: the time it ran, its
// run delay, its turns on a processor and its voluntary switches (sleeps
// and waits); At is the probe's clock. Fields are -1 where unread.
struct TThreadCounters {
  int64_t At = 0, Ran = -1, Delay = -1, Turns = -1, Sleeps = -1;
};
inline TThreadCounters ReadThreadCounters(long tid) {
  TThreadCounters c;
  c.At = MonotonicNs();
  char path[96];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", tid);
  if (int64_t v[3]; ReadSchedstat(path, v)) {
    c.Ran = v[0];
    c.Delay = v[1];
    c.Turns = v[2];
  }
  c.Sleeps = SleepsOf(tid);
  return c;
}
// Follows one thread's counters, read every few ms from another thread, and
// finds the time the thread lost on its processor: time given to no thread
// of the guest. A reading is taken while the thread was on its processor
// when the next one shows no new turn and no sleep, yet more run time (it
// ran after the reading without being put on a processor again). Between
// two such readings with no sleep or wait in between (no voluntary switch),
// the time is made of what the thread ran, its run delay (all of it counted
// by then: the kernel counts a queued thread's delay only when it runs) and
// time lost. Only more than kLostSlackNs counts: a running thread's run
// time, read from another thread, lags by up to one scheduler tick.
constexpr int64_t kLostSlackNs = 6000000;
class TLostTime {
public:
  // The next reading: returns the time newly found lost, which ended at the
  // reading before this one (0: none).
  int64_t Add(const TThreadCounters& next) {
    int64_t found = 0;
    if (fHasLast && OnItsProcessor(fLast, next)) {
      if (fHasAnchor && fLast.Sleeps == fAnchor.Sleeps) {
        const int64_t lost =
            (fLast.At - fAnchor.At) - (fLast.Ran - fAnchor.Ran) - std::max<int64_t>(fLast.Delay - fAnchor.Delay, 0);
        if (lost - fRecorded > kLostSlackNs) {
          found = lost - fRecorded;
          fRecorded = lost;
        }
      } else {
        fAnchor = fLast;
        fHasAnchor = true;
        fRecorded = 0;
      }
    }
    fLast = next;
    fHasLast = true;
    return found;
  }
  // The time of the last reading added (where a loss that the next one
  // finds ended).
  int64_t LastAt() const { return fLast.At; }

private:
  static bool OnItsProcessor(const TThreadCounters& at, const TThreadCounters& next) {
    return at.Ran >= 0 && at.Turns >= 0 && at.Sleeps >= 0 && at.Delay >= 0 && next.Turns == at.Turns &&
           next.Sleeps == at.Sleeps && next.Ran > at.Ran;
  }
  TThreadCounters fLast, fAnchor;
  bool fHasLast = false, fHasAnchor = false;
  int64_t fRecorded = 0;
};

// Time of a gap given to no thread, as the GUI thread's own counters show it:
// sleeps is how many times the GUI thread gave up its processor to sleep or
// wait in the gap (-1: unread), ownWaited its own run delay there. None at
// all: the thread was running or ready all along, so the gap is the time it
// ran, the time it waited for a processor, and time given to no thread of
// the guest at all (a host that counts a processor it held as stolen shows
// it so: no run time, no run delay, no switch). That last is withheld from
// it, and only the time it ran counts.
inline int64_t WithheldNs(int64_t length, int64_t own, int64_t ownWaited, int64_t sleeps) {
  return sleeps == 0 ? std::max<int64_t>(length - own - ownWaited, 0) : 0;
}
// The stretch of one gap, nanoseconds: its length less the time the GUI
// thread waited for a processor (its run delay and the X server's) and the
// time its processors stood. Neither takes the stretch below the time the
// GUI thread itself ran, but the time it seemed to run includes the stops
// (a held processor's thread shows as running) and the time a watch on its
// processor was ready yet kept from it far longer than any scheduler keeps
// a woken thread from a thread that runs: the host held that processor
// while the watch queued there, which shows only as the watch's run delay.
// That time comes off only as far as the GUI thread seemed to run: a thread
// that slept or waited on a lock then still counts in full.
// withheld: time of the gap given to no thread (WithheldNs, TLostTime).
inline int64_t GapStretchNs(int64_t length, int64_t own, int64_t waited, int64_t stopped, int64_t queued,
                            int64_t withheld = 0) {
  const int64_t seemed = std::max<int64_t>(own - stopped, 0);
  const int64_t held = std::min(queued, seemed);
  const int64_t ran = seemed - held;
  return length - std::min(waited + stopped + held + withheld, std::max<int64_t>(length - ran, 0));
}

// A wait of the GUI thread on the X connection, from the first reading that
// found it there to the first that found it out of it, and the X server's
// and its reader's run delay in that time (Ns).
struct TXWait {
  int64_t From, To, Ns;
};
// Finds the waits of the GUI thread on the X connection in the sampler's
// readings of it. A wait is the readings that found the thread blocked there
// with no other sleep or wait begun between them (the same count of
// voluntary switches), and it ends at the first reading that does not. The
// run delay of the server and of the reader over that time is the
// machine's: the kernel counts a queued thread's delay only once it gets a
// processor, and for the server or the reader that is what ends the wait,
// so most of it shows after the wait's last reading and would be missed by
// comparing the readings within the wait. It never exceeds the wait's time.
// The time the server works for the window is no run delay and still
// counts; so does any sleep or wait of the GUI thread that is not on X.
class TXWaitTracker {
public:
  // One reading taken at at: sleeps is the GUI thread's count of voluntary
  // switches, onX whether it was blocked on the X connection, xDelay the X
  // run delay then (-1: unread; needed only while onX or Open()). Returns
  // the wait that the reading found ended, if any.
  std::optional<TXWait> Add(int64_t at, int64_t sleeps, bool onX, int64_t xDelay) {
    std::optional<TXWait> ended;
    const bool same = fOpen && onX && sleeps == fSleeps;
    if (fOpen && !same) {
      if (xDelay >= fDelay && at > fFrom) ended = TXWait{fFrom, at, std::min(xDelay - fDelay, at - fFrom)};
      fOpen = false;
    }
    if (onX && !same && sleeps >= 0 && xDelay >= 0) {
      fOpen = true;
      fFrom = at;
      fSleeps = sleeps;
      fDelay = xDelay;
    }
    return ended;
  }
  // True while the last reading found the GUI thread in a wait on X.
  bool Open() const { return fOpen; }

private:
  bool fOpen = false;
  int64_t fFrom = 0, fSleeps = 0, fDelay = 0;
};
// The part of the X waits within [start, end), each one's delay spread
// evenly over its span.
inline int64_t XWaitedWithin(const std::vector<TXWait>& waits, int64_t start, int64_t end) {
  int64_t sum = 0;
  for (const TXWait& w : waits) {
    const int64_t from = std::max(w.From, start), to = std::min(w.To, end);
    if (from >= to || w.To <= w.From) continue;
    sum += static_cast<int64_t>(static_cast<double>(w.Ns) * static_cast<double>(to - from) /
                                static_cast<double>(w.To - w.From));
  }
  return sum;
}

// Where the GUI thread works when it runs on and on: the sampler asks it for
// its call stack by a signal (the handler only records return addresses),
// and a long stretch is reported with the functions most often found there,
// named by addr2line. One request at a time, by the probe's sampler.
struct TStackCatch {
  static constexpr int kDepth = 48;
  static std::atomic<int>& State() {  // 0 idle, 1 asked, 2 taken
    static std::atomic<int> s{0};
    return s;
  }
  static void** Frames() {
    static void* f[kDepth];
    return f;
  }
  static int& Depth() {
    static int d = 0;
    return d;
  }
  static int Signal() { return SIGRTMIN + 3; }
  static void Handler(int) {
    const int saved = errno;
    if (State().load() == 1) {
      Depth() = backtrace(Frames(), kDepth);
      State().store(2);
    }
    errno = saved;
  }
  static void Install() {
    static const bool installed = [] {
      void* warm[2];
      backtrace(warm, 2);  // loads the unwinder outside any handler
      struct sigaction sa{};
      sa.sa_handler = &Handler;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      return sigaction(Signal(), &sa, nullptr) == 0;
    }();
    (void)installed;
  }
  // The stack of thread tid now (empty when it did not answer within 20 ms).
  static std::vector<void*> Take(long tid) {
    std::vector<void*> out;
    int idle = 0;
    if (!State().compare_exchange_strong(idle, 1)) return out;
    if (syscall(SYS_tgkill, static_cast<long>(getpid()), tid, Signal()) == 0) {
      for (int i = 0; i < 200 && State().load() != 2; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (State().load() == 2) out.assign(Frames(), Frames() + Depth());
    }
    // A handler that runs after this gives up finds the state idle and records nothing.
    State().store(0);
    return out;
  }
  // Function names of the addresses of every stack, one addr2line over each
  // object for them all.
  static std::vector<std::vector<std::string>> Names(const std::vector<const std::vector<void*>*>& stacks) {
    std::vector<std::vector<std::string>> names;
    std::map<std::string, std::vector<std::pair<uintptr_t, std::string*>>> byObject;
    for (const std::vector<void*>* frames : stacks) names.emplace_back(frames->size(), "?");
    for (size_t s = 0; s < stacks.size(); ++s)
      for (size_t i = 0; i < stacks[s]->size(); ++i) {
        Dl_info info{};
        // A return address: the call is just before it.
        const uintptr_t at = reinterpret_cast<uintptr_t>((*stacks[s])[i]) - (i > 0 ? 1 : 0);
        if (dladdr(reinterpret_cast<void*>(at), &info) == 0 || !info.dli_fname) continue;
        if (info.dli_sname) names[s][i] = info.dli_sname;
        byObject[info.dli_fname].emplace_back(at - reinterpret_cast<uintptr_t>(info.dli_fbase), &names[s][i]);
      }
    for (const auto& [object, wanted] : byObject) {
      std::string command = "addr2line -f -C -e '" + object + "'";
      for (const auto& w : wanted) {
        char hex[32];
        std::snprintf(hex, sizeof(hex), " 0x%lx", static_cast<unsigned long>(w.first));
        command += hex;
      }
      command += " 2>/dev/null";
      FILE* pipe = popen(command.c_str(), "r");
      if (!pipe) continue;
      char line[4096];
      for (const auto& w : wanted) {
        if (!std::fgets(line, sizeof(line), pipe)) break;
        line[std::strcspn(line, "\n")] = 0;
        if (std::strcmp(line, "??") != 0) *w.second = line;
        if (!std::fgets(line, sizeof(line), pipe)) break;  // the file and line
      }
      pclose(pipe);
    }
    return names;
  }
};

class TGuiProbe {
public:
  // Created on the GUI thread; ticks from then on.
  TGuiProbe() {
    fTimer.setTimerType(Qt::PreciseTimer);
    fTimer.setInterval(10);
    QObject::connect(&fTimer, &QTimer::timeout, [this] { Tick(); });
    fTimer.start();
    TakeOwnCounters(ReadThreadCounters(fGuiTid));
    fLastServerDelayNs = fServer ? XRunDelayNs(&fLastServerRanNs) : -1;
    fLastCpu = sched_getcpu();
    fLastPressure = ReadPressure();
    TStackCatch::Install();
    // What the GUI thread does and where, read from the kernel every 5 ms by
    // a thread of its own: a stretch past the bound says whether the thread
    // worked, slept on a lock or waited on the disk.
    fSampler = std::thread([this, tid = fGuiTid] {
      TLostTime lostTime;
      TXWaitTracker xWaits;
      int running = 0, waiting = 0;
      while (!fStop.load()) {
        int cpu = -1;
        const TThreadCounters counters = ReadThreadCounters(tid);
        const int64_t lastAt = lostTime.LastAt();
        if (const int64_t lost = lostTime.Add(counters); lost > 0) {
          std::lock_guard<std::mutex> g(fSamplerLog.Lock);
          fSamplerLog.Lost.push_back({kLost, lastAt - lost, lastAt});
        }
        std::string state = ThreadKernelState(tid, &cpu);
        // Running on and on (30 ms and more): where, every 20 ms.
        running = !state.empty() && state[0] == 'R' ? running + 1 : 0;
        if (running >= 6 && running % 4 == 2) {
          std::vector<void*> stack = TStackCatch::Take(tid);
          if (!stack.empty()) {
            std::lock_guard<std::mutex> g(fSamplerLog.Lock);
            fStacks.push_back({MonotonicNs(), std::move(stack)});
          }
        }
        // Blocked in a wait of the X connection's, with no other sleep or
        // wait begun since its counters were read: the X server's and its
        // reader's run delay over that wait is the machine's.
        const bool onX = fServer && !state.empty() && (state[0] == 'S' || state[0] == 'D') &&
                         counters.Sleeps >= 0 && WaitsOnXConnection(tid, fCode) && SleepsOf(tid) == counters.Sleeps;
        const int64_t xDelay = onX || xWaits.Open() ? XRunDelayNs() : -1;
        if (const std::optional<TXWait> wait = xWaits.Add(counters.At, counters.Sleeps, onX, xDelay)) {
          std::lock_guard<std::mutex> g(fSamplerLog.Lock);
          fSamplerLog.XWaits.push_back(*wait);
        }
        // A wait on a futex: whose lock, the program's or the runtime's.
        const bool futex = state.rfind("S futex", 0) == 0;
        // Waiting on a lock on and on (30 ms and more): where it waits, every
        // 20 ms (the signal wakes the wait for a moment; a lock's or a
        // condition's wait goes on after it).
        waiting = futex ? waiting + 1 : 0;
        if (waiting >= 6 && waiting % 4 == 2) {
          std::vector<void*> stack = TStackCatch::Take(tid);
          if (!stack.empty()) {
            std::lock_guard<std::mutex> g(fSamplerLog.Lock);
            fStacks.push_back({MonotonicNs(), std::move(stack)});
          }
          // The program's other threads that run meanwhile: the lock's
          // holder is among them, unless it waits too.
          for (const long other : OtherThreadsRunning(tid)) {
            std::vector<void*> held = TStackCatch::Take(other);
            if (held.empty()) continue;
            std::lock_guard<std::mutex> g(fSamplerLog.Lock);
            fStacks.push_back({MonotonicNs(), std::move(held), true});
          }
        }
        if (futex)
          if (const std::string caller = FutexCaller(tid, fCode); !caller.empty()) state += " (" + caller + ")";
        if (onX) state += " on X";
        // Held in the kernel: by which system call.
        if (state.rfind("D", 0) == 0) {
          char path[96], call[128] = {0};
          std::snprintf(path, sizeof(path), "/proc/self/task/%ld/syscall", tid);
          if (ReadSmallFile(path, call, sizeof(call)) > 0 && call[0] >= '0' && call[0] <= '9') {
            call[std::strcspn(call, " \n")] = 0;
            state += std::string(" (system call ") + call + ")";
          }
        }
        // Held in the kernel (a lock of the address space, the disk) or
        // waiting on a lock: what the other threads of the program do then
        // names the holder.
        std::string others = futex || state.rfind("D", 0) == 0 ? OtherThreadsBusy(tid) : std::string();
        {
          std::lock_guard<std::mutex> g(fSamplesLock);
          fSamples.push_back({std::move(state), cpu, std::move(others)});
        }
        // A late wake: the processor this sampler slept on stood, and for
        // that long it saw nothing. The GUI thread may have stood there as
        // well (Report counts that processor's stops for the gaps then).
        const int sleptOn = sched_getcpu();
        int64_t from = 0, to = 0;
        const bool late = SleepEndedLate(5, kStopNs, &from, &to);
        if (late && sleptOn >= 0) {
          std::lock_guard<std::mutex> g(fSamplerLog.Lock);
          fSamplerLog.Stops.push_back({sleptOn, from, to});
        }
        ++fSamplerLog.Rounds;
      }
    });
    // The tests' own sleeps on the GUI thread that ended late (kept by the
    // GUI thread alone).
    GuiSleepOverrunSink() = [this](int64_t from, int64_t to) { fOwnStops.push_back({kOwnSleep, from, to}); };
    // A log for each watch, all made before any watch starts.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    for (size_t i = 0; i < cpus.size(); ++i) fWatchLogs.push_back(std::make_unique<TLog>());
    for (size_t i = 0; i < cpus.size(); ++i)
      fWatches.emplace_back([this, cpu = cpus[i], log = fWatchLogs[i].get()] { Watch(cpu, *log); });
  }
  ~TGuiProbe() {
    GuiSleepOverrunSink() = nullptr;
    fStop.store(true);
    fSampler.join();
    for (std::thread& watch : fWatches) watch.join();
  }
  TGuiProbe(const TGuiProbe&) = delete;
  TGuiProbe& operator=(const TGuiProbe&) = delete;

  // A new step: working() tells whether its work is under way (none: the
  // step counts no working ticks).
  void Start(const char* step, std::function<bool()> working) {
    fStep = step;
    fGaps.clear();
    fOwnStops.clear();
    for (TLog* log : Logs()) {
      std::lock_guard<std::mutex> g(log->Lock);
      log->Stops.clear();
      log->Queued.clear();
      log->Lost.clear();
      log->XWaits.clear();
    }
    {
      std::lock_guard<std::mutex> g(fSamplerLog.Lock);
      fStacks.clear();
    }
    fWorking = std::move(working);
    TakeOwnCounters(ReadThreadCounters(fGuiTid));
    fLastServerDelayNs = fServer ? XRunDelayNs(&fLastServerRanNs) : -1;
    fLastCpu = sched_getcpu();
    fLastPressure = ReadPressure();
    fLongest = fLongestWall = 0;
    fLongestStates.clear();
    TicksWorking = BusyWorking = 0;
  }
  // Ends the step (a last tick counts the stretch up to now) and prints its
  // longest stretch.
  void Report() {
    Tick();
    // The watches and the sampler over the last gap: each wakes twice more,
    // or a second passes (a stop not yet seen only makes the figure
    // stricter).
    const std::vector<uint64_t> before = Rounds();
    for (int waited = 0; waited < 1000; ++waited) {
      const std::vector<uint64_t> now = Rounds();
      bool all = true;
      for (size_t i = 0; i < before.size(); ++i) all = all && now[i] >= before[i] + 2;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<TProcessorStop> stops = fOwnStops, blind, queuedStops, lost;
    std::vector<TXWait> xWaits;
    std::vector<TStack> stacks;
    {
      std::lock_guard<std::mutex> g(fSamplerLog.Lock);
      stacks = fStacks;
      blind = fSamplerLog.Stops;
      lost = fSamplerLog.Lost;
      xWaits = fSamplerLog.XWaits;
    }
    for (const std::unique_ptr<TLog>& log : fWatchLogs) {
      std::lock_guard<std::mutex> g(log->Lock);
      stops.insert(stops.end(), log->Stops.begin(), log->Stops.end());
      queuedStops.insert(queuedStops.end(), log->Queued.begin(), log->Queued.end());
    }
    fStoppedNs = 0;
    fWithheldNs = 0;
    fServerWaitedNs = 0;
    fLongest = 0;
    for (TGap& gap : fGaps) {
      // The X server's and its reader's run delay while the GUI thread
      // waited on the X connection.
      const int64_t server = XWaitedWithin(xWaits, gap.Start, gap.End);
      fServerWaitedNs += server;
      const int64_t waited = gap.Waited + server;
      // While the sampler stood it did not see where the GUI thread was: the
      // processor it stood on is one the GUI thread may have been on.
      const int64_t unseen = UnseenWithin(blind, gap.Start, gap.End, gap.Cpus);
      const int64_t stopped = StoodWithin(stops, gap.Cpus, gap.Start, gap.End);
      const int64_t queued = StoodWithin(queuedStops, gap.Cpus, gap.Start, gap.End);
      fStoppedNs += stopped;
      const int64_t length = gap.End - gap.Start;
      // Time given to no thread: the whole gap's, where the GUI thread never
      // slept in it, else what the sampler saw lost within it.
      const int64_t withheld = std::max(WithheldNs(length, gap.Own, gap.OwnWaited, gap.Sleeps),
                                        StoodWithin(lost, {kLost}, gap.Start, gap.End));
      const int64_t stretch = GapStretchNs(length, gap.Own, waited, stopped, queued, withheld);
      fWithheldNs = std::max(fWithheldNs, withheld);
      if (stretch / 1000000 > fLongest) {
        fLongest = stretch / 1000000;
        fLongestStacks.clear();
        fLongestOthers.clear();
        for (const TStack& st : stacks)
          if (st.At >= gap.Start && st.At <= gap.End) (st.Other ? fLongestOthers : fLongestStacks).push_back(&st.Frames);
        std::string where;
        for (const int c : gap.Cpus)
          if (c >= 0) where += (where.empty() ? "" : ", ") + std::to_string(c);
        fLongestStates = gap.States.empty() ? std::string()
                                            : "ran " + std::to_string(gap.Own / 1000000) + " ms in " +
                                                  std::to_string(gap.Runs) + " turns (slept or waited " +
                                                  std::to_string(gap.Sleeps) + " times), waited for a processor " +
                                                  std::to_string(gap.Waited / 1000000) + " ms, its X server " +
                                                  std::to_string(server / 1000000) + " ms while it waited on X (" +
                                                  std::to_string(gap.ServerAll / 1000000) + " ms in the whole gap, in which the server ran " +
                                                  std::to_string(gap.ServerRan / 1000000) + " ms), " +
                                                  "its processors (" + where + ") stood " + std::to_string(stopped / 1000000) +
                                                  " ms and held a watch that queued there " +
                                                  std::to_string(queued / 1000000) + " ms, " +
                                                  std::to_string(withheld / 1000000) + " ms were given to no thread, the sampler stood " +
                                                  std::to_string(unseen / 1000000) +
                                                  " ms; sampled every 5 ms: " + gap.States;
      }
    }
    std::printf("[ probe    ] %s: longest stretch %lld ms (wall-clock gap %lld ms, X server's and its reader's run delay "
                "while the GUI thread waited on X %lld ms, "
                "its processors stood %lld ms in the step), %d ticks while working\n",
                fStep.c_str(), static_cast<long long>(fLongest), static_cast<long long>(fLongestWall),
                static_cast<long long>(fServerWaitedNs / 1000000), static_cast<long long>(fStoppedNs / 1000000),
                TicksWorking);
    if (fLongest >= kGuiStallBoundMs / 2 && !fLongestStates.empty())
      std::printf("[ probe    ]   the GUI thread in that stretch: %s\n", fLongestStates.c_str());
    if (fLongest >= kGuiStallBoundMs / 2 && !fLongestStacks.empty())
      PrintStacks(fLongestStacks, "call stacks of the GUI thread taken while it ran on or waited on a lock");
    if (fLongest >= kGuiStallBoundMs / 2 && !fLongestOthers.empty())
      PrintStacks(fLongestOthers, "call stacks of the program's other threads that ran while it waited on a lock");
    fLongestStacks.clear();
    fLongestOthers.clear();
    if (fWithheldNs / 1000000 >= kGuiStallBoundMs / 2)
      std::printf("[ probe    ]   %lld ms of a gap were given to no thread: the GUI thread, awake, neither ran "
                  "nor waited for a processor then\n",
                  static_cast<long long>(fWithheldNs / 1000000));
    std::fflush(stdout);
    fWorking = nullptr;
  }
  // The longest stretch of the step last reported, milliseconds: the gap
  // between two ticks less the run delay within it.
  int64_t Longest() const { return fLongest; }
  // How long the processors that the GUI thread ran on stood in the step
  // last reported, milliseconds: what came off its stretches.
  int64_t StoppedMs() const { return fStoppedNs / 1000000; }
  int TicksWorking = 0, BusyWorking = 0;

  // A tick now, as the timer's own (the GUI thread).
  void Tick() {
    // The GUI thread's own counters first, from one reading of each file,
    // so that a sleep and the turn that ends it fall in one gap.
    const TThreadCounters mine = ReadThreadCounters(fGuiTid);
    const int64_t now = mine.At, sleepsNow = mine.Sleeps, delay = mine.Delay, ran = mine.Ran, runs = mine.Turns;
    const int64_t gap = now - fLastNs;
    // The X server's run delay over the whole gap, whatever the GUI thread
    // did: shown with a long stretch beside the part that came off.
    int64_t serverRanNow = -1;
    const int64_t serverDelay = fServer ? XRunDelayNs(&serverRanNow) : -1;
    const int64_t serverAll = serverDelay >= 0 && fLastServerDelayNs >= 0 ? std::max<int64_t>(serverDelay - fLastServerDelayNs, 0) : 0;
    const int64_t serverRan = serverRanNow >= 0 && fLastServerRanNs >= 0 ? std::max<int64_t>(serverRanNow - fLastServerRanNs, 0) : 0;
    fLastServerDelayNs = serverDelay;
    fLastServerRanNs = serverRanNow;
    int64_t waited = delay >= 0 && fLastDelayNs >= 0 ? std::max<int64_t>(delay - fLastDelayNs, 0) : 0;
    const int64_t ownWaited = waited;
    const int64_t sleeps = sleepsNow >= 0 && fLastSleeps >= 0 ? sleepsNow - fLastSleeps : -1;
    fLastSleeps = sleepsNow;
    // The GUI thread's run delay (and, in Report, the X server's while it
    // waited on X) never takes the stretch below the time the GUI thread
    // itself ran in it.
    const int64_t own = ran >= 0 && fLastRanNs >= 0 ? std::max<int64_t>(ran - fLastRanNs, 0) : 0;
    const int64_t turns = runs >= 0 && fLastRuns >= 0 ? runs - fLastRuns : -1;
    fLastRuns = runs;
    // Never a wait on the sampler: a thread that holds the lock may be kept
    // from its processor, and the GUI thread would wait with it. Samples
    // not taken now go to the next gap.
    std::vector<TSample> samples;
    {
      std::unique_lock<std::mutex> g(fSamplesLock, std::try_to_lock);
      if (g.owns_lock()) samples.swap(fSamples);
    }
    // The processors the GUI thread was seen on in the gap.
    const int cpu = sched_getcpu();
    std::vector<int> cpus{kOwnSleep};
    for (const int c : {fLastCpu, cpu})
      if (c >= 0 && std::find(cpus.begin(), cpus.end(), c) == cpus.end()) cpus.push_back(c);
    for (const TSample& sample : samples)
      if (sample.Cpu >= 0 && std::find(cpus.begin(), cpus.end(), sample.Cpu) == cpus.end()) cpus.push_back(sample.Cpu);
    // The gap as it was, for Report to take the processors' stops from.
    const TPressure pressure = ReadPressure();
    // The stretch as far as the tick can tell (the processors' stops come
    // off in Report).
    const int64_t stretch = GapStretchNs(gap, own, waited, 0, 0);
    const bool longGap = stretch >= kGuiStallBoundMs * 500000;
    std::string states;
    if (longGap) {
      states = samples.empty() ? std::string("no sample taken") : Summary(samples);
      const std::string stalls = PressureBetween(fLastPressure, pressure);
      if (!stalls.empty()) states += "\n[ probe    ]     the machine's tasks waited for " + stalls;
    }
    fGaps.push_back({fLastNs, now, waited, ownWaited, own, turns, sleeps, serverAll, serverRan, std::move(cpus), std::move(states)});
    fLastPressure = pressure;
    fLongest = std::max(fLongest, stretch / 1000000);
    fLongestWall = std::max(fLongestWall, gap / 1000000);
    fLastNs = now;
    fLastDelayNs = delay;
    fLastRanNs = ran;
    fLastCpu = cpu;
    if (fWorking && fWorking()) {
      ++TicksWorking;
      if (GuiShowsBusyCursor()) ++BusyWorking;
    }
  }

private:
  // The GUI thread's counters as the start of the next gap.
  void TakeOwnCounters(const TThreadCounters& mine) {
    fLastNs = mine.At;
    fLastSleeps = mine.Sleeps;
    fLastDelayNs = mine.Delay;
    fLastRanNs = mine.Ran;
    fLastRuns = mine.Turns;
  }
  // What a watch or the sampler found: processors that stood (the sampler:
  // where it stood itself), held queues, and its wakes so far.
  struct TLog {
    std::mutex Lock;
    std::vector<TProcessorStop> Stops, Queued, Lost;  // (Lock)
    std::vector<TXWait> XWaits;                       // (Lock) the sampler's alone
    std::atomic<uint64_t> Rounds{0};
  };
  // A call stack of the GUI thread taken while it ran on or waited on a lock
  // (TStackCatch).
  struct TStack {
    int64_t At;
    std::vector<void*> Frames;
    bool Other = false;  // another thread's, taken while the GUI thread waited on a lock
  };
  // The functions found most often in the stacks taken in a stretch, each
  // with the number of stacks it is in, and the stack taken first.
  // `what`: whose stacks, and when they were taken.
  static void PrintStacks(const std::vector<const std::vector<void*>*>& stacks, const char* what) {
    const std::vector<std::vector<std::string>> all = TStackCatch::Names(stacks);
    // Each function with the stacks it is in and how deep it lies there at
    // least: the innermost of those in most stacks come first.
    std::map<std::string, std::pair<int, size_t>> counts;
    std::vector<std::string> first;
    for (const std::vector<std::string>& raw : all) {
      std::vector<std::string> names;
      for (const std::string& n : raw)
        if (n != "?" && n.find("TStackCatch") == std::string::npos && n.find("sigaction") == std::string::npos &&
            n.find("__restore_rt") == std::string::npos)
          names.push_back(n);
      if (first.empty()) first = names;
      std::vector<std::string> seen;
      for (size_t depth = 0; depth < names.size(); ++depth) {
        const std::string& n = names[depth];
        if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
        seen.push_back(n);
        auto& c = counts.try_emplace(n, 0, depth).first->second;
        ++c.first;
        c.second = std::min(c.second, depth);
      }
    }
    std::vector<std::pair<std::string, std::pair<int, size_t>>> ranked(counts.begin(), counts.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.second.first != b.second.first ? a.second.first > b.second.first : a.second.second < b.second.second;
    });
    std::string line;
    for (size_t i = 0; i < ranked.size() && i < 12; ++i)
      line += (i ? "; " : "") + ranked[i].first.substr(0, 100) + " " + std::to_string(ranked[i].second.first);
    std::printf("[ probe    ]   %zu %s, by function: %s\n", stacks.size(), what, line.c_str());
    std::string chain;
    for (size_t i = 0; i < first.size() && i < 16; ++i) chain += (i ? " < " : "") + first[i].substr(0, 100);
    std::printf("[ probe    ]   the first: %s\n", chain.c_str());
  }
  struct TSample {
    std::string State;
    int Cpu;
    std::string Others;  // while the GUI thread was held in the kernel: OtherThreadsBusy
  };
  // The other threads of this process (not the GUI thread, nor the caller)
  // that run or are held in the kernel, each as "name state, system call N"
  // ("running": in the program's code).
  // The other threads of this process (not the GUI thread, nor the caller)
  // that run now.
  static std::vector<long> OtherThreadsRunning(long gui) {
    std::vector<long> out;
    const long self = static_cast<long>(syscall(SYS_gettid));
    ForEachEntry("/proc/self/task", [&](const char* name) {
      const long tid = std::atol(name);
      if (tid <= 0 || tid == gui || tid == self) return;
      const std::string state = ThreadKernelState(tid);
      if (!state.empty() && state[0] == 'R') out.push_back(tid);
    });
    return out;
  }
  static std::string OtherThreadsBusy(long gui) {
    std::string out;
    const long self = static_cast<long>(syscall(SYS_gettid));
    ForEachEntry("/proc/self/task", [&](const char* name) {
      const long tid = std::atol(name);
      if (tid <= 0 || tid == gui || tid == self) return;
      const std::string state = ThreadKernelState(tid);
      if (state.empty() || (state[0] != 'R' && state[0] != 'D')) return;
      char path[96], comm[64] = {0}, call[128] = {0};
      std::snprintf(path, sizeof(path), "/proc/self/task/%ld/comm", tid);
      if (ReadSmallFile(path, comm, sizeof(comm)) > 0) comm[std::strcspn(comm, "\n")] = 0;
      std::snprintf(path, sizeof(path), "/proc/self/task/%ld/syscall", tid);
      if (ReadSmallFile(path, call, sizeof(call)) > 0) call[std::strcspn(call, " \n")] = 0;
      out += std::string(out.empty() ? "" : "; ") + comm + " " + state + (call[0] ? std::string(", system call ") + call : "");
    });
    return out;
  }
  // "R 30, S futex_wait_queue 4 on processors 2, 5": each state with how
  // many samples found it, and where.
  static std::string Summary(const std::vector<TSample>& samples) {
    std::map<std::string, int> counts;
    std::map<int, int> cpus;
    for (const TSample& s : samples) {
      ++counts[s.State.empty() ? "unread" : s.State];
      if (s.Cpu >= 0) ++cpus[s.Cpu];
    }
    std::string out;
    for (const auto& [state, count] : counts) out += (out.empty() ? "" : ", ") + state + " " + std::to_string(count);
    std::string where;
    for (const auto& [cpu, count] : cpus) where += (where.empty() ? "" : ", ") + std::to_string(cpu);
    if (!where.empty()) where = (cpus.size() == 1 ? " on processor " : " on processors ") + where;
    // The first few different pictures of the others while it was held.
    std::string others;
    int shown = 0;
    for (const TSample& s : samples)
      if (!s.Others.empty() && others.find(s.Others) == std::string::npos && shown++ < 3)
        others += "\n[ probe    ]     meanwhile: " + s.Others;
    return out + where + others;
  }
  // The watch pinned to one processor: each wake later than its sleep and
  // its run delay explain (SleepEndedLate) is a stop of that processor.
  // Each watch keeps its findings under a lock of its own, which only
  // Start and Report share: a watch kept from its pinned processor while it
  // holds the lock stops no other thread of the probe, nor the GUI thread.
  void Watch(int cpu, TLog& log) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const bool pinned = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
    char guiSchedstat[96];
    std::snprintf(guiSchedstat, sizeof(guiSchedstat), "/proc/self/task/%ld/schedstat", fGuiTid);
    while (!fStop.load()) {
      int64_t from = 0, to = 0, ready = 0;
      const int64_t guiBefore = SchedstatFieldNs(guiSchedstat, 0);
      const bool late = SleepEndedLate(5, kStopNs, &from, &to, &ready);
      const int64_t woke = MonotonicNs();
      // Ready far longer than a scheduler keeps a woken thread waiting,
      // while the GUI thread seemed to run on this processor all along: no
      // scheduler lets one thread run that long past a woken one, so the
      // host held the processor for the rest of that wait. (Where the
      // processor was merely crowded the GUI thread ran only its share.)
      bool held = false;
      if (pinned && ready > kQueueNs && guiBefore >= 0) {
        int guiCpu = -1;
        ThreadKernelState(fGuiTid, &guiCpu);
        const int64_t guiRan = SchedstatFieldNs(guiSchedstat, 0) - guiBefore;
        held = guiCpu == cpu && guiRan >= ready - ready / 10;
      }
      if ((pinned && late) || held) {
        std::lock_guard<std::mutex> g(log.Lock);
        if (pinned && late) log.Stops.push_back({cpu, from, to});
        if (held) log.Queued.push_back({cpu, woke - ready + kQueueNs, woke});
      }
      ++log.Rounds;
    }
  }
  std::vector<TLog*> Logs() {
    std::vector<TLog*> logs{&fSamplerLog};
    for (const std::unique_ptr<TLog>& log : fWatchLogs) logs.push_back(log.get());
    return logs;
  }
  std::vector<uint64_t> Rounds() {
    std::vector<uint64_t> rounds;
    for (TLog* log : Logs()) rounds.push_back(log->Rounds.load());
    return rounds;
  }
  // A watch's wake this much later than its sleep and its run delay
  // explain: its processor stood.
  static constexpr int64_t kStopNs = 3000000;
  // The longest a woken watch may wait for its processor behind the threads
  // that run there: beyond this, the host held the processor (a scheduler
  // puts a woken thread on within a few of its slices of a few ms each).
  static constexpr int64_t kQueueNs = 50000000;
  // The "processor" of the overruns of the GUI thread's own sleeps in the
  // tests' waits (GuiSleep): every gap takes them.
  static constexpr int kOwnSleep = -2;
  // The "processor" of the time the sampler saw the GUI thread lose.
  static constexpr int kLost = -3;
  struct TGap {
    int64_t Start, End;     // the clock's nanoseconds
    int64_t Waited;         // the GUI thread's run delay within it
    int64_t OwnWaited;      // the GUI thread's own run delay within it
    int64_t Own;            // the time the GUI thread ran in it
    int64_t Runs;           // how many times it was put on a processor (-1: unread)
    int64_t Sleeps;         // how many times it slept or waited (-1: unread)
    int64_t ServerAll;      // the X server's and its reader's run delay over the whole gap (shown only)
    int64_t ServerRan;      // the time the X server ran in the gap (shown only)
    std::vector<int> Cpus;  // the processors the GUI thread was seen on
    std::string States;     // the sampled states of the GUI thread, for a long one
  };
  QTimer fTimer;
  std::vector<TGap> fGaps;
  std::vector<TProcessorStop> fOwnStops;  // the GUI thread's own sleeps that ended late (the GUI thread's)
  TLog fSamplerLog;                       // Stops: when the sampler stood, and where
  std::vector<std::unique_ptr<TLog>> fWatchLogs;  // one per watch: its processor's stops and held queues
  int fLastCpu = -1;
  int64_t fLastRuns = -1, fLastSleeps = -1;
  TPressure fLastPressure;
  // The local X server (0: none) and its threads' run delay at the last tick.
  const long fGuiTid = static_cast<long>(syscall(SYS_gettid));  // made on the GUI thread
  const std::vector<TCodeFile> fCode = LoadedCode();
  const long fServer = QGuiApplication::platformName() == QLatin1String("xcb") ? XServerPid() : 0;
  const long fXcbReader = fServer ? XcbReaderTid() : 0;
  // The run delay of the way to the X server and back: the server's threads
  // and the thread that reads its replies for the GUI thread; -1 when unread.
  // serverRan, where given, gets the time the server's threads ran (-1:
  // unread).
  int64_t XRunDelayNs(int64_t* serverRan = nullptr) const {
    int64_t sum = -1, ran = -1;
    if (!ProcessSchedstat(fServer, &ran, &sum)) sum = ran = -1;
    if (serverRan) *serverRan = ran;
    if (sum < 0 || !fXcbReader) return sum;
    char path[96];
    std::snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", fXcbReader);
    const int64_t reader = RunDelayOfNs(path);
    return reader >= 0 ? sum + reader : sum;
  }
  int64_t fLastNs = 0, fLastDelayNs = -1, fLastRanNs = -1, fLastServerDelayNs = -1, fLastServerRanNs = -1;
  int64_t fLongest = 0, fLongestWall = 0, fServerWaitedNs = 0, fStoppedNs = 0, fWithheldNs = 0;
  std::string fStep;
  std::function<bool()> fWorking;
  std::string fLongestStates;
  std::mutex fSamplesLock;
  std::vector<TSample> fSamples;
  std::vector<TStack> fStacks;  // (fSamplerLog.Lock)
  std::vector<const std::vector<void*>*> fLongestStacks;  // in Report
  std::vector<const std::vector<void*>*> fLongestOthers;  // in Report
  std::atomic<bool> fStop{false};
  std::thread fSampler;
  std::vector<std::thread> fWatches;
};
