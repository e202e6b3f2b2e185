// Runs the load of hostile bytes in a forked child under limits, so that a
// reader which would spend gigabytes is caught instead of taking the machine:
//   - address space: what the process holds at the fork plus 256 MB (not
//     under a sanitizer, whose shadow mappings make the number meaningless);
//   - files: 64 MB (a bitmap that moves to a temporary file is caught too:
//     SIGXFSZ kills the child);
//   - a failed operator new ends the child (a reader asked for more than the
//     limit leaves), and so does any image-sized block of 64 MB or more from
//     the aligned allocator (the pixel blocks of bitmaps);
//   - a watchdog ends a child that hangs.
// The load reports read (true) or refused (false); either is an ending. The
// child's resident memory growth comes back too, the load budget's counters
// (platform/base/loadbudget.h: what the loads charged, which holds under the
// sanitizers too, and whether a load was opened at all), and a note the
// load may write (an error message it met).
// The file-size limit can be set lower, with SIGXFSZ ignored: a write past it
// then fails with EFBIG, as on a full disk, instead of ending the child.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "platform/base/loadbudget.h"
#include "platform/base/system.h"

#include "tests/common/sanitized.h"

namespace hostile {

constexpr int64_t kAddressSpace = int64_t{256} << 20;
constexpr int64_t kFileSize = int64_t{64} << 20;
constexpr size_t kBigBlock = size_t{64} << 20;
constexpr int64_t kGrowthLimitKB = 64 * 1024;
constexpr unsigned kWatchdogSeconds = 120;

constexpr bool kSanitized = kTestSanitized;

enum class TOutcome { Refused, Read, Threw, AllocationFailed, BigBlock, Killed, Other };

struct TResult {
  TOutcome outcome = TOutcome::Other;
  int signal = 0;
  int64_t growthKB = 0;  // peak resident growth during the load
  TIELoadBudgetCounters budget;  // what the child's loads charged
  std::string note;      // what the load wrote into its note

  bool Ended() const { return outcome == TOutcome::Refused || outcome == TOutcome::Read; }
  std::string Describe() const {
    switch (outcome) {
      case TOutcome::Refused: return "refused";
      case TOutcome::Read: return "read";
      case TOutcome::Threw: return "an exception left the load";
      case TOutcome::AllocationFailed: return "an allocation failed (more than the address-space limit was asked)";
      case TOutcome::BigBlock: return "a pixel block of 64 MB or more was asked for";
      case TOutcome::Killed: return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
      default: return "ended oddly";
    }
  }
};

// A field of /proc/self/status in kB (0 when missing).
inline int64_t StatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stoll(line.substr(n + 1));
  return 0;
}

// Limits this process's address space to what it holds now plus `above`
// bytes; false when the limit could not be set.
inline bool LimitAddressSpace(int64_t above) {
  const int64_t now = StatusKB("VmSize") * 1024;
  if (now <= 0) return false;
  const rlimit l{static_cast<rlim_t>(now + above), static_cast<rlim_t>(now + above)};
  return ::setrlimit(RLIMIT_AS, &l) == 0;
}

enum : int { kExitRefused = 0, kExitRead = 10, kExitThrew = 11, kExitAllocFailed = 12, kExitBigBlock = 13 };

// Limits other than the defaults.
struct TLimits {
  int64_t fileSize = kFileSize;
  bool fileSizeFailsWrites = false;  // SIGXFSZ ignored: EFBIG instead of the signal
};

inline TResult Run(const std::function<bool(std::string& note)>& load, const TLimits& limits) {
  TResult r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(kWatchdogSeconds);
    if (!kSanitized) LimitAddressSpace(kAddressSpace);
    const rlimit f{static_cast<rlim_t>(limits.fileSize), static_cast<rlim_t>(limits.fileSize)};
    ::setrlimit(RLIMIT_FSIZE, &f);
    if (limits.fileSizeFailsWrites) ::signal(SIGXFSZ, SIG_IGN);
    std::set_new_handler([] { _exit(kExitAllocFailed); });
    SetAlignedAllocFailAbove(kBigBlock);
    const uint64_t refusals = AlignedAllocHookRefusals();
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // the peak resident size starts again from here
    }
    const int64_t rssStart = StatusKB("VmRSS");
    IEResetLoadBudgetCounters();
    bool read = false;
    std::string note;
    try {
      read = load(note);
    } catch (...) {
      _exit(kExitThrew);
    }
    if (AlignedAllocHookRefusals() != refusals) _exit(kExitBigBlock);
    const int64_t growth = StatusKB("VmHWM") - rssStart;
    if (::write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(kExitThrew);
    const TIELoadBudgetCounters budget = IELoadBudgetCounters();
    if (::write(fds[1], &budget, sizeof budget) != sizeof budget) _exit(kExitThrew);
    for (size_t at = 0; at < note.size();) {
      const ssize_t n = ::write(fds[1], note.data() + at, note.size() - at);
      if (n <= 0) _exit(kExitThrew);
      at += static_cast<size_t>(n);
    }
    _exit(read ? kExitRead : kExitRefused);
  }
  ::close(fds[1]);
  int64_t growth = 0;
  bool gotGrowth = ::read(fds[0], &growth, sizeof growth) == sizeof growth;
  TIELoadBudgetCounters budget;
  gotGrowth = gotGrowth && ::read(fds[0], &budget, sizeof budget) == sizeof budget;
  char piece[4096];
  for (ssize_t n; (n = ::read(fds[0], piece, sizeof piece)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.note.append(piece, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    r.outcome = TOutcome::Killed;
    r.signal = WTERMSIG(status);
    return r;
  }
  if (!WIFEXITED(status)) return r;
  switch (WEXITSTATUS(status)) {
    case kExitRefused: r.outcome = TOutcome::Refused; break;
    case kExitRead: r.outcome = TOutcome::Read; break;
    case kExitThrew: r.outcome = TOutcome::Threw; break;
    case kExitAllocFailed: r.outcome = TOutcome::AllocationFailed; break;
    case kExitBigBlock: r.outcome = TOutcome::BigBlock; break;
    default: r.outcome = TOutcome::Other; break;
  }
  if (gotGrowth) {
    r.growthKB = growth;
    r.budget = budget;
  }
  return r;
}

inline TResult Run(const std::function<bool()>& load) {
  return Run([&load](std::string&) { return load(); }, TLimits{});
}

}  // namespace hostile
