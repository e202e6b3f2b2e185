// The decoder processes' own edges, under a work of this program's own (it
// starts its decoders itself, before any thread): the decoder's limits are
// hard ones it cannot lift; a request's cancel and limits hold while the
// decoder reports progress without pause, and each part a request sends
// starts its CPU count again; a decoder is never signalled by
// a pid the starter has reaped, and one killed from outside is told apart
// from one that crashed; a cancel ends the reading of a reply's stream; a
// killed starter is started again; the pool comes back to its warm
// decoders after a burst, and waits for a decoder still letting go of its
// last image rather than start another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/decoderprocess.h"

namespace {

constexpr int kWarm = 2;

// ---- the decoders' work ----

// What a decoder reports of one of its limits.
struct TLimitSeen {
  uint64_t soft, hard;
  int liftedToNone;  // 0: setting it to no limit failed, as it must
  int raisedByOne;   // 0: raising it past its hard limit failed, as it must
  uint64_t inUse;    // the process's data (VmData) as the limit was read
};
struct TLimitsSeen {
  TLimitSeen data, cpu, core;
};

TLimitSeen SeeLimit(int resource) {
  TLimitSeen s{};
  rlimit had{};
  getrlimit(resource, &had);
  s.soft = had.rlim_cur;
  s.hard = had.rlim_max;
  // The data limit counts from what the process held as its request began:
  // under the sanitizers that is terabytes of reserved shadow.
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof(line), status))
      if (std::sscanf(line, "VmData: %llu kB", &kb) == 1) break;
    std::fclose(status);
    s.inUse = uint64_t{kb} << 10;
  }
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  s.liftedToNone = setrlimit(resource, &none) == 0;
  if (had.rlim_max != RLIM_INFINITY) {
    const rlimit more{had.rlim_max + 1, had.rlim_max + 1};
    s.raisedByOne = setrlimit(resource, &more) == 0;
  }
  return s;
}

// This thread's CPU time (ms).
int64_t ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Keeps the CPU busy for `ms` of this thread's CPU time.
void SpendCpu(int64_t ms) {
  const int64_t from = ThreadCpuMs();
  volatile uint64_t x = 0;
  while (ThreadCpuMs() - from < ms)
    for (int i = 0; i < 100000; ++i) x = x + static_cast<uint64_t>(i);
}

// The CPU time each part of a "parts" request costs, and their count: the
// parts together cost more than one request may (kPartsCpuLimitMs and the
// watch's second of grace), each far less.
constexpr int64_t kPartCpuMs = 600;
constexpr int kParts = 4;
constexpr int64_t kPartsCpuLimitMs = 300;

int64_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// The bytes a "stream" request sends: of part `part`, row y, column x.
uint8_t StreamByte(size_t part, size_t y, size_t x) { return static_cast<uint8_t>(part * 31 + y * 7 + x * 3); }

// The requests: "echo<bytes>" answers the bytes; "limits" answers the
// decoder's limits and whether it could lift them; "progress" reports
// progress without pause and answers nothing (it gives up after two
// minutes, so that a watch that never ends it shows as a wrong outcome, not
// a hang).
bool Work(const uint8_t* request, size_t size, TIEDecoderReply& reply) {
  const std::string what(reinterpret_cast<const char*>(request), size);
  if (what.rfind("echo", 0) == 0) {
    uint8_t* out = reply.Allocate(size - 4);
    if (!out) return false;
    std::memcpy(out, request + 4, size - 4);
    return true;
  }
  if (what == "limits") {
    const TLimitsSeen seen{SeeLimit(RLIMIT_DATA), SeeLimit(RLIMIT_CPU), SeeLimit(RLIMIT_CORE)};
    uint8_t* out = reply.Allocate(sizeof(seen));
    if (!out) return false;
    std::memcpy(out, &seen, sizeof(seen));
    return true;
  }
  if (what.rfind("growlater", 0) == 0) {
    // Once this reply is sent and the decoder waits for its next request,
    // it grows by 100 MB, then says so through the named pipe.
    const std::string pipe = what.substr(9);
    std::thread([pipe] {
      char path[64];
      std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(getpid()));
      const std::string waiting = std::to_string(SYS_recvmsg) + " ";
      for (;;) {
        char buf[64] = {};
        if (FILE* f = std::fopen(path, "r")) {
          const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
          std::fclose(f);
          buf[n] = 0;
        }
        if (std::strncmp(buf, waiting.c_str(), waiting.size()) == 0) break;
        sched_yield();
      }
      static std::vector<uint8_t> kept;
      kept.assign(size_t{100} << 20, 1);
      const int fd = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        const char done = 1;
        (void)!write(fd, &done, 1);
        close(fd);
      }
    }).detach();
    return reply.Allocate(1) != nullptr;
  }
  if (what == "lowerlimits") {
    // Its limits as they came, then lowered to 64 MB and 200 ms.
    const TLimitSeen before = SeeLimit(RLIMIT_DATA);
    TIEDecoderLimits lower;
    lower.MemoryBytes = int64_t{64} << 20;
    lower.CpuMs = 200;
    IEDecoderLowerLimits(lower);
    const TLimitSeen seen[2] = {before, SeeLimit(RLIMIT_DATA)};
    uint8_t* out = reply.Allocate(sizeof(seen));
    if (!out) return false;
    std::memcpy(out, seen, sizeof(seen));
    return true;
  }
  if (what == "slowsettle") {
    // A reply that streams 64 KB from an image that takes the decoder 20 ms
    // to let go of once the caller has read it.
    struct TSlowImage {
      std::vector<uint8_t> rows = std::vector<uint8_t>(size_t{64} << 10, 5);
      ~TSlowImage() { usleep(20000); }
    };
    auto held = std::make_shared<TSlowImage>();
    reply.Keep(held);
    uint8_t* out = reply.Allocate(4);
    if (!out) return false;
    std::memcpy(out, "slow", 4);
    TSlowImage* image = held.get();
    reply.Stream([image](int32_t y) { return image->rows.data() + size_t(y) * 4096; }, 4096, 16, true);
    return true;
  }
  if (what.rfind("lowerto:", 0) == 0) {
    // Its memory limit lowered to MB megabytes: whether that could be had
    // here, then the limit as it is.
    TIEDecoderLimits lower;
    lower.MemoryBytes = std::stoll(what.substr(8)) << 20;
    if (!IEDecoderLowerLimits(lower)) return false;
    const TLimitSeen seen = SeeLimit(RLIMIT_DATA);
    uint8_t* out = reply.Allocate(sizeof(seen));
    if (!out) return false;
    std::memcpy(out, &seen, sizeof(seen));
    return true;
  }
  if (what.rfind("hold:", 0) == 0) {
    // "hold:FIFO": a reply that streams 1024 rows of 4096 bytes and stalls
    // at row 512, after it says so through the named pipe FIFO, for as long
    // as it lives.
    const std::string fifo = what.substr(5);
    uint8_t* out = reply.Allocate(4);
    if (!out) return false;
    std::memcpy(out, "held", 4);
    auto row = std::make_shared<std::vector<uint8_t>>(4096, 7);
    reply.Stream(
        [row, fifo](int32_t y) {
          if (y == 512) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
              const char held = 1;
              (void)!write(fd, &held, 1);
              close(fd);
            }
            for (;;) pause();
          }
          return row->data();
        },
        4096, 1024, false);
    return true;
  }
  if (what == "parts") {
    // Parts "part0".."part3", each after its share of CPU time, then the
    // reply "end"; nothing more once the caller wants no more.
    for (int i = 0; i < kParts; ++i) {
      SpendCpu(kPartCpuMs);
      const std::string text = "part" + std::to_string(i);
      uint8_t* out = reply.Allocate(text.size());
      if (!out) return false;
      std::memcpy(out, text.data(), text.size());
      if (!IEDecoderSendPart(reply)) return false;
    }
    uint8_t* out = reply.Allocate(3);
    if (!out) return false;
    std::memcpy(out, "end", 3);
    return true;
  }
  if (what.rfind("stream:", 0) == 0) {
    // "stream:ROWBYTES:ROWS:STABLE:PARTS": PARTS parts, then the reply,
    // each the text "pI" in its block and ROWS rows of ROWBYTES bytes of
    // StreamByte(I, y, x) on the stream, from memory that stays (STABLE 1)
    // or rows made as they are asked for (0).
    unsigned long rowBytes = 0, rows = 0, stable = 0, parts = 0;
    if (std::sscanf(what.c_str(), "stream:%lu:%lu:%lu:%lu", &rowBytes, &rows, &stable, &parts) != 4) return false;
    for (unsigned long i = 0; i <= parts; ++i) {
      const std::string text = "p" + std::to_string(i);
      uint8_t* out = reply.Allocate(text.size());
      if (!out) return false;
      std::memcpy(out, text.data(), text.size());
      auto held = std::make_shared<std::vector<uint8_t>>(rowBytes * rows);
      for (size_t y = 0; y < rows; ++y)
        for (size_t x = 0; x < rowBytes; ++x) (*held)[y * rowBytes + x] = StreamByte(i, y, x);
      reply.Keep(held);
      if (stable) {
        reply.Stream([held, rowBytes](int32_t y) { return held->data() + size_t(y) * rowBytes; }, rowBytes,
                     static_cast<int32_t>(rows), true);
      } else {
        // A row's address is good until the next is asked for, as a
        // file-backed image's is.
        auto row = std::make_shared<std::vector<uint8_t>>(rowBytes);
        reply.Stream(
            [held, row, rowBytes](int32_t y) {
              std::memcpy(row->data(), held->data() + size_t(y) * rowBytes, rowBytes);
              return row->data();
            },
            rowBytes, static_cast<int32_t>(rows), false);
      }
      if (i < parts && !IEDecoderSendPart(reply)) return false;
    }
    return true;
  }
  if (what.rfind("streamgone:", 0) == 0) {
    // "streamgone:ROWBYTES:ROWS": ROWS rows said to stay in memory that is
    // no longer mapped when they are sent.
    unsigned long rowBytes = 0, rows = 0;
    if (std::sscanf(what.c_str(), "streamgone:%lu:%lu", &rowBytes, &rows) != 2) return false;
    void* gone = mmap(nullptr, rowBytes * rows, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (gone == MAP_FAILED) return false;
    munmap(gone, rowBytes * rows);
    uint8_t* out = reply.Allocate(2);
    if (!out) return false;
    std::memcpy(out, "p0", 2);
    auto* base = static_cast<const uint8_t*>(gone);
    reply.Stream([base, rowBytes](int32_t y) { return base + size_t(y) * rowBytes; }, rowBytes,
                 static_cast<int32_t>(rows), true);
    return true;
  }
  if (what == "progress" || what == "lowerprogress") {
    if (what == "lowerprogress") {
      TIEDecoderLimits lower;
      lower.CpuMs = 200;
      IEDecoderLowerLimits(lower);
    }
    const int64_t from = MonotonicMs();
    for (int i = 0; MonotonicMs() - from < 120000; ++i) IEDecoderReportProgress(i % 100);
    return false;
  }
  return false;
}

TIEDecoderResult RunRequest(const std::string& request, const TIEDecoderLimits& limits = {},
                     const std::atomic<bool>* cancel = nullptr,
                     const std::function<void(int)>& progress = nullptr) {
  return IERunInDecoder(request.data(), request.size(), limits, cancel, progress);
}

// ---- a process's identity ----

// The parent and start time of pid from /proc (false when it has none: it
// was reaped). A zombie still has both.
bool ProcessIdentity(pid_t pid, long& parent, unsigned long long& started, char& state) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* at = std::strrchr(buf, ')');
  return at && std::sscanf(at + 1, " %c %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                           &state, &parent, &started) == 3;
}

int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A process's data-size limit as the system shows it to other processes
// (/proc/PID/limits); false when it cannot be read.
bool DataLimitShown(pid_t pid, uint64_t& soft, uint64_t& hard) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/limits", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), f))
    found = std::strncmp(line, "Max data size", 13) == 0 &&
            std::sscanf(line + 13, " %llu %llu", reinterpret_cast<unsigned long long*>(&soft),
                        reinterpret_cast<unsigned long long*>(&hard)) == 2;
  std::fclose(f);
  return found;
}

// Waits until the process of pidfd has ended (not a sleep: the system says
// when); false when it has not within a minute.
bool WaitEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 60000) == 1;
}

// Every decoder signal and hand-over the program makes, each signal checked
// when it is made: its pid is still the decoder it was (the starter's child,
// alive or a zombie, started when that decoder started), never a process
// that took the pid after the decoder was reaped.
struct TSignalWatch {
  std::mutex lock;
  std::map<pid_t, unsigned long long> started;  // the decoders seen, by pid
  long starter = -1;
  std::vector<std::string> faults;
  std::map<pid_t, int> signalled, reaped;

  void Saw(pid_t pid) {
    long parent = 0;
    unsigned long long start = 0;
    char state = 0;
    std::lock_guard<std::mutex> g(lock);
    if (ProcessIdentity(pid, parent, start, state)) {
      started[pid] = start;
      starter = parent;
    }
  }
  void Event(pid_t pid, TIEDecoderEvent event) {
    long parent = 0;
    unsigned long long start = 0;
    char state = 0;
    const bool there = ProcessIdentity(pid, parent, start, state);
    std::lock_guard<std::mutex> g(lock);
    if (event == iedeReaped) {
      ++reaped[pid];
      return;
    }
    ++signalled[pid];
    if (reaped.count(pid)) faults.push_back("pid " + std::to_string(pid) + " signalled after it was handed over");
    if (!there) {
      faults.push_back("pid " + std::to_string(pid) + " signalled after it was reaped");
    } else {
      if (starter > 0 && parent != starter)
        faults.push_back("pid " + std::to_string(pid) + " signalled while another process's child");
      const auto it = started.find(pid);
      if (it != started.end() && it->second != start)
        faults.push_back("pid " + std::to_string(pid) + " signalled while another process has it");
    }
  }
};

class DecoderEdges : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IEDecoderProcessesAvailable());
    IESetDecoderEventHook([this](pid_t pid, TIEDecoderEvent e) { watch_.Event(pid, e); });
  }
  void TearDown() override {
    IESetDecoderRequestHook(nullptr);
    IESetDecoderEventHook(nullptr);
    IESetDecoderIdleTime(-1);
    std::lock_guard<std::mutex> g(watch_.lock);
    for (const std::string& f : watch_.faults) ADD_FAILURE() << f;
  }
  TSignalWatch watch_;
};

// ---- the limits ----

// In a decoder, its memory and CPU limits are hard ones (soft equal to
// hard) and no core file is written; raising any of them fails. A later
// request with a smaller memory limit runs in the same decoder, under the
// lower limit; one with a far larger limit than the decoder's hard one goes
// to another decoder, one the pool keeps fresh, and is served there under
// its own limit.
TEST_F(DecoderEdges, TheDecodersLimitsCannotBeLiftedFromInside) {
  std::vector<pid_t> served;
  IESetDecoderRequestHook([&](pid_t pid) { served.push_back(pid); });
  const int64_t sizes[] = {int64_t{300} << 20, int64_t{200} << 20, int64_t{2} << 30};
  uint64_t lastData = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE("memory limit " + std::to_string(sizes[i] >> 20) + " MB");
    TIEDecoderLimits limits;
    limits.MemoryBytes = sizes[i];
    const uint64_t retiredBefore = IEDecoderCounters().Retired;
    const uint64_t startedBefore = IEDecoderCounters().Started;
    const TIEDecoderResult r = RunRequest("limits", limits);
    ASSERT_EQ(r.Outcome, iedoDone);
    ASSERT_EQ(r.Size(), sizeof(TLimitsSeen));
    TLimitsSeen seen{};
    std::memcpy(&seen, r.Data(), sizeof(seen));
    for (const auto& [name, limit] : {std::pair{"data", seen.data}, {"cpu", seen.cpu}, {"core", seen.core}}) {
      SCOPED_TRACE(name);
      EXPECT_NE(limit.hard, uint64_t(RLIM_INFINITY));
      EXPECT_EQ(limit.soft, limit.hard);
      EXPECT_EQ(limit.liftedToNone, 0);
      EXPECT_EQ(limit.raisedByOne, 0);
    }
    EXPECT_EQ(seen.core.hard, 0u);
    // The request's own limit, counted from what the decoder holds.
    EXPECT_GE(seen.data.hard, uint64_t(sizes[i]));
    if (i == 1) {
      // The smaller limit, in the same decoder.
      EXPECT_LT(seen.data.hard, lastData);
      EXPECT_EQ(IEDecoderCounters().Retired, retiredBefore);
      ASSERT_EQ(served.size(), 2u);
      EXPECT_EQ(served[1], served[0]);
    }
    if (i == 2) {
      // The larger one: the decoder could not give it, another did: a
      // fresh one the pool kept ready (at most one is started in its place;
      // one started for the request would make two).
      ASSERT_EQ(served.size(), 3u);
      EXPECT_NE(served[2], served[1]);
      EXPECT_EQ(IEDecoderCounters().Retired, retiredBefore);
      EXPECT_LE(IEDecoderCounters().Started, startedBefore + 1);
    }
    lastData = seen.data.hard;
  }
  // Lowered from inside (the decoder learned what it reads): hard as well
  // as soft, as the system shows the decoder's limits to another process,
  // and nothing in the decoder lifts it again. The next request of the
  // caller's size goes to a decoder that can give it, under its limits as
  // the caller set them.
  served.clear();
  TIEDecoderLimits limits;
  limits.MemoryBytes = int64_t{300} << 20;
  const TIEDecoderResult r = RunRequest("lowerlimits", limits);
  ASSERT_EQ(r.Outcome, iedoDone);
  ASSERT_EQ(r.Size(), 2 * sizeof(TLimitSeen));
  TLimitSeen seen[2];
  std::memcpy(seen, r.Data(), sizeof(seen));
  EXPECT_LT(seen[1].hard + (uint64_t{200} << 20), seen[0].hard);
  EXPECT_EQ(seen[1].soft, seen[1].hard);
  EXPECT_EQ(seen[1].liftedToNone, 0);
  EXPECT_EQ(seen[1].raisedByOne, 0);
  ASSERT_EQ(served.size(), 1u);
  uint64_t shownSoft = 0, shownHard = 0;
  ASSERT_TRUE(DataLimitShown(served[0], shownSoft, shownHard));
  EXPECT_EQ(shownSoft, shownHard);
  EXPECT_EQ(shownHard, seen[1].hard);
  const TIEDecoderResult next = RunRequest("limits", limits);
  ASSERT_EQ(next.Outcome, iedoDone);
  TLimitsSeen after{};
  std::memcpy(&after, next.Data(), sizeof(after));
  EXPECT_EQ(after.data.soft, after.data.hard);
  EXPECT_GE(after.data.hard, uint64_t(limits.MemoryBytes));
  ASSERT_EQ(served.size(), 2u);
  EXPECT_NE(served[1], served[0]);
}

// A request that narrows (it lowers its memory limit once it knows what it
// reads) goes to a decoder that has served requests, whatever the caller's
// own limit: it lowers that decoder's hard limit to what it needs, or, when
// it needs more than the decoder still allows, hands the request back
// without ending the decoder, and the request is served by one that can
// give it. No decoder is killed or retired for it.
TEST_F(DecoderEdges, ARequestThatNarrowsLowersItsDecodersHardLimitOrIsHandedOn) {
  std::vector<pid_t> served;
  IESetDecoderRequestHook([&](pid_t pid) { served.push_back(pid); });
  TIEDecoderLimits limits;
  limits.MemoryBytes = int64_t{4} << 30;
  limits.Narrows = true;
  const TIEDecoderCounters before = IEDecoderCounters();
  // A decoder's hard limit may be up to 32 MB short of a request's (its own
  // heap's growth since its first request).
  constexpr uint64_t kShortfall = uint64_t{32} << 20;
  const struct {
    int64_t mb;
    int handedOn;  // 1: more than any decoder that served a request allows; -1: either
  } cases[] = {{160, -1}, {64, 0}, {3000, 1}, {64, 0}};
  pid_t small = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE("lowered to " + std::to_string(c.mb) + " MB");
    served.clear();
    const TIEDecoderResult r = RunRequest("lowerto:" + std::to_string(c.mb), limits);
    ASSERT_EQ(r.Outcome, iedoDone);
    ASSERT_EQ(r.Size(), sizeof(TLimitSeen));
    TLimitSeen seen{};
    std::memcpy(&seen, r.Data(), sizeof(seen));
    EXPECT_EQ(seen.soft, seen.hard);
    EXPECT_GE(seen.hard + kShortfall, uint64_t(c.mb) << 20);
    EXPECT_LT(seen.hard - std::min(seen.hard, seen.inUse), (uint64_t(c.mb) << 20) + (uint64_t{1} << 30));
    EXPECT_EQ(seen.liftedToNone, 0);
    ASSERT_FALSE(served.empty());
    if (c.handedOn == 1) {
      // First to the decoder that allows least, then to another.
      ASSERT_EQ(served.size(), 2u);
      EXPECT_EQ(served[0], small);
      EXPECT_NE(served[1], served[0]);
    } else if (c.handedOn == 0) {
      EXPECT_EQ(served.size(), 1u);
      small = served.back();
    }
  }
  const TIEDecoderCounters after = IEDecoderCounters();
  EXPECT_EQ(after.Killed, before.Killed);
  EXPECT_EQ(after.Retired, before.Retired);
  // The decoder that handed the request on went on serving.
  ASSERT_GT(small, 0);
  EXPECT_EQ(served.back(), small);
}

// A decoder that grew after its reply (a thread of its work went on) finds
// the next request's limit above what its hard limit still allows: it ends
// without working on it, and the request is served by a fresh decoder.
TEST_F(DecoderEdges, ADecoderThatGrewAfterItsReplyHandsTheRequestOn) {
  char folder[] = "/tmp/lumaris-edges-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string pipe = std::string(folder) + "/grown";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::vector<pid_t> served;
  IESetDecoderRequestHook([&](pid_t pid) { served.push_back(pid); });
  TIEDecoderLimits limits;
  limits.MemoryBytes = int64_t{300} << 20;
  ASSERT_EQ(RunRequest("growlater" + pipe, limits).Outcome, iedoDone);
  {
    // Waits until the decoder has grown.
    const int fd = open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char done = 0;
    EXPECT_EQ(read(fd, &done, 1), 1);
    close(fd);
  }
  const uint64_t retiredBefore = IEDecoderCounters().Retired;
  const TIEDecoderResult r = RunRequest("echogrown", limits);
  ASSERT_EQ(r.Outcome, iedoDone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data()), r.Size()), "grown");
  EXPECT_EQ(IEDecoderCounters().Retired, retiredBefore + 1);
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[1], served[0]);
  EXPECT_NE(served[2], served[0]);
  unlink(pipe.c_str());
  rmdir(folder);
}

// ---- the watch ----

// A decoder that reports progress without pause is still ended by the
// caller's cancel, by its wall-clock limit and by its CPU limit: the watch
// looks at each on every turn, not only when the decoder is silent.
TEST_F(DecoderEdges, ADecoderReportingWithoutPauseIsStillEndedByCancelAndLimits) {
  struct TCase {
    const char* what;
    const char* request;
    int64_t wallMs, cpuMs;
    bool cancel;
    TIEDecoderOutcome outcome;
  };
  const TCase cases[] = {
      {"cancelled at its first report", "progress", 60000, 60000, true, iedoCancelled},
      {"over its wall-clock limit", "progress", 1000, 60000, false, iedoOverTime},
      {"over its CPU limit", "progress", 60000, 200, false, iedoOverTime},
      {"over the CPU limit it lowered its own to", "lowerprogress", 60000, 60000, false, iedoOverTime},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TIEDecoderLimits limits;
    limits.WallMs = c.wallMs;
    limits.CpuMs = c.cpuMs;
    std::atomic<bool> cancel{false};
    int reports = 0;
    const uint64_t killedBefore = IEDecoderCounters().Killed;
    const TIEDecoderResult r = RunRequest(c.request, limits, &cancel, [&](int) {
      ++reports;
      if (c.cancel) cancel = true;
    });
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_GT(reports, 0);
    EXPECT_GT(IEDecoderCounters().Killed, killedBefore);
  }
  // The next request is served.
  const TIEDecoderResult r = RunRequest("echoafter");
  ASSERT_EQ(r.Outcome, iedoDone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data()), r.Size()), "after");
}

// A request that sends its results in parts is watched part by part: each
// part starts the CPU count again, so parts that together cost more CPU
// time than the request may, each far less, are all read, in order, and
// the reply after them. A caller that wants no more ends the request (the
// decoder is killed, cancelled) and the next request is served.
TEST_F(DecoderEdges, EachPartStartsTheRequestsCpuCountAgain) {
  static_assert(kParts * kPartCpuMs > kPartsCpuLimitMs + 1000 && kPartCpuMs < kPartsCpuLimitMs + 1000);
  TIEDecoderLimits limits;
  limits.CpuMs = kPartsCpuLimitMs;
  limits.WallMs = 60000;
  const std::string request = "parts";
  for (const int wanted : {kParts, 2}) {
    SCOPED_TRACE("parts wanted: " + std::to_string(wanted));
    std::vector<std::string> parts;
    const uint64_t killedBefore = IEDecoderCounters().Killed;
    const TIEDecoderResult r =
        IERunInDecoder(request.data(), request.size(), limits, nullptr, nullptr,
                       [&](const uint8_t* data, size_t size, TIEDecoderStream&) {
          parts.emplace_back(reinterpret_cast<const char*>(data), size);
          return static_cast<int>(parts.size()) < wanted || wanted == kParts;
        });
    std::vector<std::string> expected;
    for (int i = 0; i < wanted; ++i) expected.push_back("part" + std::to_string(i));
    EXPECT_EQ(parts, expected);
    if (wanted == kParts) {
      ASSERT_EQ(r.Outcome, iedoDone);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data()), r.Size()), "end");
      EXPECT_EQ(IEDecoderCounters().Killed, killedBefore);
    } else {
      EXPECT_EQ(r.Outcome, iedoCancelled);
      EXPECT_EQ(IEDecoderCounters().Killed, killedBefore + 1);
    }
  }
  const TIEDecoderResult r = RunRequest("echoafterparts");
  ASSERT_EQ(r.Outcome, iedoDone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data()), r.Size()), "afterparts");
}

// ---- the stream ----

// Reads `rows` rows of `rowBytes` from the stream and says whether they are
// part `part`'s bytes.
bool ReadsPart(TIEDecoderStream& stream, size_t part, size_t rowBytes, size_t rows) {
  std::vector<uint8_t> got(rowBytes * rows);
  if (!stream.ReadRows([&](int32_t y) { return got.data() + size_t(y) * rowBytes; }, rowBytes,
                       static_cast<int32_t>(rows)))
    return false;
  for (size_t y = 0; y < rows; ++y)
    for (size_t x = 0; x < rowBytes; ++x)
      if (got[y * rowBytes + x] != StreamByte(part, y, x)) return false;
  return stream.Left() == 0;
}

// What a reply streams after its block arrives whole and in order, whatever
// the rows: short ones gathered and copied, rows from memory that stays
// (copied by the caller from the decoder's memory, or handed over page by
// page on the stream), rows made as they are asked for (one at a time), rows
// longer than the stream holds at once; in parts too, each
// part's bytes read during its call. The decoder, once its stream is read,
// goes back to the pool; read no further than a row short of its end, a reply's or
// a part's, it is killed (what is left would be read as the next reply's)
// and the next request reads whole in another.
TEST_F(DecoderEdges, WhatAReplyStreamsArrivesWholeOrItsDecoderGoes) {
  const struct {
    size_t rowBytes, rows;
    int stable, parts;
  } cases[] = {{100, 5000, 1, 0}, {8192, 300, 1, 0}, {8192, 300, 0, 0}, {3 << 20, 3, 0, 0}, {6000, 700, 1, 2}};
  // Copied from the decoder's memory by this process, or sent through the
  // stream.
  for (const bool pull : {true, false}) {
    IEDecoderAllowPull(pull);
    const uint64_t pulled = IEDecoderCounters().Pulled;
    for (const auto& c : cases)
      for (const bool whole : {true, false}) {
        const std::string request = "stream:" + std::to_string(c.rowBytes) + ":" + std::to_string(c.rows) + ":" +
                                    std::to_string(c.stable) + ":" + std::to_string(c.parts);
        SCOPED_TRACE(request + (whole ? ", read whole" : ", read short") + (pull ? ", pulled" : ", streamed"));
        const uint64_t killed = IEDecoderCounters().Killed;
        int partsRead = 0;
        bool partsGood = true;
        TIEDecoderLimits limits;
        limits.WallMs = 60000;
        // Short: the last part (or the reply, when there are no parts) is
        // read but for its last row.
        TIEDecoderResult r = IERunInDecoder(
            request.data(), request.size(), limits, nullptr, nullptr,
            [&](const uint8_t* data, size_t size, TIEDecoderStream& stream) {
              const size_t part = static_cast<size_t>(partsRead++);
              partsGood = partsGood &&
                          std::string(reinterpret_cast<const char*>(data), size) == "p" + std::to_string(part);
              if (!whole && partsRead == c.parts) {
                ReadsPart(stream, part, c.rowBytes, c.rows - 1);
                return true;
              }
              partsGood = partsGood && ReadsPart(stream, part, c.rowBytes, c.rows);
              return true;
            });
        EXPECT_TRUE(partsGood);
        if (!whole && c.parts > 0) {
          EXPECT_EQ(partsRead, c.parts);
          EXPECT_EQ(r.Outcome, iedoCrashed);
          EXPECT_EQ(IEDecoderCounters().Killed, killed + 1);
        } else {
          ASSERT_EQ(r.Outcome, iedoDone);
          EXPECT_EQ(partsRead, c.parts);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data()), r.Size()), "p" + std::to_string(c.parts));
          EXPECT_EQ(r.Stream().Left(), uint64_t(c.rowBytes * c.rows));
          EXPECT_TRUE(ReadsPart(r.Stream(), c.parts, c.rowBytes, whole ? c.rows : c.rows - 1) == whole);
          r = TIEDecoderResult();
          EXPECT_EQ(IEDecoderCounters().Killed, killed + (whole ? 0 : 1));
        }
        // The next request reads whole, nothing of the last stream in it.
        const TIEDecoderResult next = RunRequest("echonext");
        ASSERT_EQ(next.Outcome, iedoDone);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.Data()), next.Size()), "next");
      }
    // Pulled where the system lets this process read a decoder's memory.
    if (!pull) {
      EXPECT_EQ(IEDecoderCounters().Pulled, pulled);
    } else if (IEDecoderCounters().Readable > 0) {
      EXPECT_GT(IEDecoderCounters().Pulled, pulled);
    }
  }
  IEDecoderAllowPull(true);
}

// Rows a decoder says are in its memory but are not (a decoder that went
// wrong): the reply's stream does not come whole, whether pulled or sent,
// the decoder goes, and the next request is served.
TEST_F(DecoderEdges, RowsNotInTheDecodersMemoryFailTheReplyNotTheCaller) {
  for (const bool pull : {true, false}) {
    SCOPED_TRACE(pull ? "pulled" : "streamed");
    IEDecoderAllowPull(pull);
    // Twice: in a new decoder and in one that served before.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(RunRequest("echonext").Outcome, iedoDone);
      const uint64_t killed = IEDecoderCounters().Killed;
      TIEDecoderLimits limits;
      limits.WallMs = 60000;
      TIEDecoderResult r = RunRequest("streamgone:8192:300", limits);
      if (r.Outcome == iedoDone) {
        std::vector<uint8_t> row(8192);
        EXPECT_FALSE(r.Stream().ReadRows([&](int32_t) { return row.data(); }, row.size(), 300));
        r = TIEDecoderResult();
      }
      EXPECT_EQ(IEDecoderCounters().Killed, killed + 1);
    }
  }
  IEDecoderAllowPull(true);
  const TIEDecoderResult next = RunRequest("echonext");
  ASSERT_EQ(next.Outcome, iedoDone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.Data()), next.Size()), "next");
}

// ---- kills ----

// A busy decoder ended by a signal from another process: killed or asked to
// end, it was stopped (not a fault of the file's); ended by a fault's
// signal, it crashed. Neither is signalled by the caller once it has ended
// and been reaped, and the next request is served.
TEST_F(DecoderEdges, ABusyDecoderEndedFromOutsideIsStoppedAndNeverSignalledAfter) {
  const struct {
    int sig;
    TIEDecoderOutcome outcome;
  } cases[] = {{SIGKILL, iedoStopped}, {SIGTERM, iedoStopped}, {SIGSEGV, iedoCrashed},
               {SIGABRT, iedoCrashed}, {SIGBUS, iedoCrashed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    pid_t busy = -1;
    int pidfd = -1;
    IESetDecoderRequestHook([&](pid_t pid) {
      watch_.Saw(pid);
      busy = pid;
      pidfd = PidFd(pid);
      kill(pid, c.sig);
    });
    TIEDecoderLimits limits;
    limits.WallMs = 60000;
    limits.CpuMs = 60000;
    const TIEDecoderResult r = RunRequest("progress", limits);
    IESetDecoderRequestHook(nullptr);
    EXPECT_EQ(r.Outcome, c.outcome);
    ASSERT_GT(busy, 0);
    ASSERT_GE(pidfd, 0);
    EXPECT_TRUE(WaitEnded(pidfd));
    close(pidfd);
    {
      std::lock_guard<std::mutex> g(watch_.lock);
      // It ended by itself: the caller had no reason to signal it.
      EXPECT_EQ(watch_.signalled[busy], 0);
      EXPECT_EQ(watch_.reaped[busy], 1);
    }
    const TIEDecoderResult next = RunRequest("echonext");
    ASSERT_EQ(next.Outcome, iedoDone);
  }
}

// An idle decoder killed from outside stays the starter's zombie (its pid
// cannot pass to another process) until the caller, finding it ended, has
// signalled it (if at all) and handed it over; the request goes to another
// decoder and is served. A busy decoder the caller kills (a cancel) is its
// own decoder when signalled.
TEST_F(DecoderEdges, AnIdleDecoderKilledFromOutsideIsNeverSignalledAfterItIsReaped) {
  pid_t idle = -1;
  IESetDecoderRequestHook([&](pid_t pid) {
    watch_.Saw(pid);
    idle = pid;
  });
  // A decoder back in the pool (one that has grown past its bound since its
  // first request is let go when it answers: the next one stays).
  int pidfd = -1;
  for (int i = 0; i < 4 && pidfd < 0; ++i) {
    ASSERT_EQ(RunRequest("echoone").Outcome, iedoDone);
    ASSERT_GT(idle, 0);
    std::lock_guard<std::mutex> g(watch_.lock);
    if (!watch_.reaped.count(idle)) pidfd = PidFd(idle);
  }
  IESetDecoderRequestHook(nullptr);
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(kill(idle, SIGKILL), 0);
  ASSERT_TRUE(WaitEnded(pidfd));
  close(pidfd);
  // Ended, and not reaped: the caller has not handed it over.
  long parent = 0;
  unsigned long long started = 0;
  char state = 0;
  ASSERT_TRUE(ProcessIdentity(idle, parent, started, state));
  EXPECT_EQ(state, 'Z');
  // The next requests find it ended (it is the pool's most recent) and go
  // on with others.
  for (int i = 0; i < 8; ++i) {
    const TIEDecoderResult r = RunRequest("echotwo");
    ASSERT_EQ(r.Outcome, iedoDone);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data()), r.Size()), "two");
    std::lock_guard<std::mutex> g(watch_.lock);
    if (watch_.reaped.count(idle)) break;
  }
  {
    std::lock_guard<std::mutex> g(watch_.lock);
    EXPECT_EQ(watch_.reaped[idle], 1);
  }
  // A busy one the caller kills: cancelled at its first report.
  std::atomic<bool> cancel{false};
  pid_t busy = -1;
  IESetDecoderRequestHook([&](pid_t pid) {
    watch_.Saw(pid);
    busy = pid;
  });
  TIEDecoderLimits limits;
  limits.WallMs = 60000;
  EXPECT_EQ(RunRequest("progress", limits, &cancel, [&](int) { cancel = true; }).Outcome, iedoCancelled);
  IESetDecoderRequestHook(nullptr);
  std::lock_guard<std::mutex> g(watch_.lock);
  EXPECT_EQ(watch_.signalled[busy], 1);
  EXPECT_EQ(watch_.reaped[busy], 1);
}

// While a reply's stream is read, the caller's cancel ends the read: a
// decoder that stalls halfway through a large reply's stream (it has said
// so) leaves the read waiting only until the cancel comes, and the read
// ends cancelled with the rest unread. The decoder, its stream not read to
// its end, is killed, and the next request is served.
TEST_F(DecoderEdges, ACancelEndsTheReadingOfAReplysStream) {
  char folder[] = "/tmp/lumaris-edges-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/held";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> cancel{false};
  // Sets the cancel once the decoder has stalled.
  std::thread canceller([&] {
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char held = 0;
    if (fd >= 0) {
      (void)!read(fd, &held, 1);
      close(fd);
    }
    cancel = true;
  });
  TIEDecoderLimits limits;
  limits.WallMs = 60000;
  const uint64_t killed = IEDecoderCounters().Killed;
  TIEDecoderResult r = RunRequest("hold:" + fifo, limits, &cancel);
  ASSERT_EQ(r.Outcome, iedoDone);
  ASSERT_EQ(r.Stream().Left(), uint64_t{4096} * 1024);
  std::vector<uint8_t> rows(size_t{4096} * 1024);
  EXPECT_FALSE(r.Stream().ReadRows([&](int32_t y) { return rows.data() + size_t(y) * 4096; }, 4096, 1024));
  canceller.join();
  EXPECT_TRUE(r.Stream().Cancelled());
  EXPECT_TRUE(r.Stream().Failed());
  EXPECT_GT(r.Stream().Left(), 0u);
  r = TIEDecoderResult();
  EXPECT_EQ(IEDecoderCounters().Killed, killed + 1);
  const TIEDecoderResult next = RunRequest("echonext");
  ASSERT_EQ(next.Outcome, iedoDone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.Data()), next.Size()), "next");
  unlink(fifo.c_str());
  rmdir(folder);
}

// ---- the starter ----

// The starter (the process the decoders are forked from) killed from
// outside is started again at the next request: that request and every one
// after it are served, by decoders of the new starter, itself a child of
// this program. Killed again, it is started again.
// The parent of a process (-1 when it has none).
pid_t ParentOf(pid_t pid) {
  long parent = -1;
  unsigned long long started = 0;
  char state = 0;
  return ProcessIdentity(pid, parent, started, state) ? static_cast<pid_t>(parent) : pid_t{-1};
}

// Kills the starter, the parent of decoder `served`, and waits for its end:
// the decoders of the pool are gone with it.
void KillStarterOf(pid_t served) {
  const pid_t starter = ParentOf(served);
  ASSERT_GT(starter, 1);
  EXPECT_EQ(ParentOf(starter), getpid());
  const int pidfd = PidFd(starter);
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  ASSERT_TRUE(WaitEnded(pidfd));
  close(pidfd);
}

TEST_F(DecoderEdges, AKilledStarterIsStartedAgainAtTheNextRequest) {
  pid_t served = -1;
  IESetDecoderRequestHook([&](pid_t pid) { served = pid; });
  auto starterOf = ParentOf;
  ASSERT_EQ(RunRequest("echofirst").Outcome, iedoDone);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("killed " + std::to_string(round + 1) + " times");
    const pid_t starter = starterOf(served);
    ASSERT_NO_FATAL_FAILURE(KillStarterOf(served));
    for (int i = 0; i < 4; ++i) {
      const TIEDecoderResult r = RunRequest("echoagain");
      ASSERT_EQ(r.Outcome, iedoDone) << "request " << i;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data()), r.Size()), "again");
      const pid_t now = starterOf(served);
      EXPECT_NE(now, starter);
      EXPECT_EQ(starterOf(now), getpid());
    }
  }
}

// A new decoder's replies are copied from its memory from its first request
// on, as a warm one's are (where this process may read a decoder's memory at
// all): the request goes once the decoder has said so at the end of its
// start-up. Every decoder is new after the starter was killed; the first
// request to one, and a few at once, each to a decoder of its own.
TEST_F(DecoderEdges, ANewDecodersFirstReplyIsCopiedFromItsMemory) {
  std::atomic<pid_t> served{-1};
  IESetDecoderRequestHook([&](pid_t pid) { served = pid; });
  ASSERT_EQ(RunRequest("echofirst").Outcome, iedoDone);
  constexpr size_t kRowBytes = 8192, kRows = 64;
  const std::string request = "stream:" + std::to_string(kRowBytes) + ":" + std::to_string(kRows) + ":1:0";
  for (const int atOnce : {1, 4}) {
    SCOPED_TRACE(std::to_string(atOnce) + " at once");
    ASSERT_NO_FATAL_FAILURE(KillStarterOf(served.load()));
    const TIEDecoderCounters before = IEDecoderCounters();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < atOnce; ++i)
      threads.emplace_back([&] {
        TIEDecoderLimits limits;
        limits.WallMs = 60000;
        TIEDecoderResult r = RunRequest(request, limits);
        if (r.Outcome == iedoDone && ReadsPart(r.Stream(), 0, kRowBytes, kRows)) ++good;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), atOnce);
    const TIEDecoderCounters after = IEDecoderCounters();
    EXPECT_GE(after.Started - before.Started, uint64_t(atOnce));
    if (after.Readable == before.Readable) GTEST_SKIP() << "this system lets no process read a decoder's memory";
    EXPECT_EQ(after.Pulled - before.Pulled, uint64_t(atOnce) * kRowBytes * kRows);
  }
}

// ---- the pool ----

// Requests one after another, and on several threads at once, each of a
// reply that streams (its decoder lets go of the image it came from once the
// caller has read it, which takes it a moment) reuse the decoders kept: one
// still letting go of its last image is waited for, not replaced, and
// threads that make up the warm ones at the same moment start one decoder
// for each one missing, not one each. Over 48 requests no more decoders are
// started than the warm ones, one for each thread and one more.
TEST_F(DecoderEdges, ADecoderStillLettingGoOfItsImageIsWaitedForNotReplaced) {
  constexpr int kRequests = 48;
  for (const int threads : {1, 5}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const uint64_t started = IEDecoderCounters().Started;
    std::atomic<int> next{0}, read{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        while (next.fetch_add(1) < kRequests) {
          TIEDecoderResult r = RunRequest("slowsettle");
          std::vector<uint8_t> rows(size_t{64} << 10);
          if (r.Outcome == iedoDone && r.Stream().Read(rows.data(), rows.size()) && rows[100] == 5) ++read;
        }
      });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(read.load(), kRequests);
    EXPECT_LE(IEDecoderCounters().Started - started, uint64_t{kWarm} + uint64_t(threads) + 1);
  }
}

// After a burst of loads on many threads, the decoders beyond the warm ones
// go once they have waited unused for the idle time: the pool comes back
// to its warm decoders, and the others' processes end.
TEST_F(DecoderEdges, ThePoolComesBackToItsWarmDecodersAfterABurst) {
  constexpr int kBurst = 6;
  IESetDecoderIdleTime(50);
  std::mutex lock;
  std::condition_variable all;
  int arrived = 0;
  bool late = false;
  std::vector<int> pidfds;
  IESetDecoderRequestHook([&](pid_t pid) {
    std::unique_lock<std::mutex> g(lock);
    pidfds.push_back(PidFd(pid));
    if (++arrived == kBurst) all.notify_all();
    if (!all.wait_for(g, std::chrono::seconds(60), [&] { return arrived >= kBurst; })) late = true;
  });
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int t = 0; t < kBurst; ++t)
    threads.emplace_back([&] {
      if (RunRequest("echoburst").Outcome == iedoDone) ++served;
    });
  for (std::thread& t : threads) t.join();
  IESetDecoderRequestHook(nullptr);
  EXPECT_FALSE(late) << "the loads did not all reach their decoders at once";
  EXPECT_EQ(served.load(), kBurst);
  ASSERT_TRUE(IEWaitDecoderPoolAtMost(kWarm, 60000)) << IEDecoderCounters().Idle << " decoders kept";
  // It stays there: no decoder goes below the warm ones.
  EXPECT_EQ(IEDecoderCounters().Idle, size_t(kWarm));
  // The burst's decoders beyond the warm ones end.
  std::vector<pollfd> waiting;
  for (int fd : pidfds) {
    ASSERT_GE(fd, 0);
    waiting.push_back(pollfd{fd, POLLIN, 0});
  }
  int ended = 0;
  while (ended < kBurst - kWarm && !waiting.empty() && poll(waiting.data(), waiting.size(), 60000) > 0) {
    for (size_t i = waiting.size(); i-- > 0;)
      if (waiting[i].revents) {
        ++ended;
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      }
  }
  EXPECT_GE(ended, kBurst - kWarm);
  for (int fd : pidfds) close(fd);
  // The warm ones serve the next request.
  const uint64_t started = IEDecoderCounters().Started;
  ASSERT_EQ(RunRequest("echoagain").Outcome, iedoDone);
  EXPECT_LE(IEDecoderCounters().Started, started + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread: the starter of this program's decoders.
  IEStartDecoderProcesses(&Work, nullptr, kWarm);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
