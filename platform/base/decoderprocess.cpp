// Decoder processes: the starter process, the warm decoders, the limits and
// the watch (see decoderprocess.h).
#include "platform/base/decoderprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IE_DECODER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define IE_DECODER_SANITIZED 1
#endif
#endif
#ifndef IE_DECODER_SANITIZED
#define IE_DECODER_SANITIZED 0
#endif

namespace {

constexpr uint32_t kRequestMagic = 0x4C445251;  // "LDRQ"
constexpr uint32_t kReplyMagic = 0x4C44524C;    // "LDRL"
constexpr uint32_t kForkMagic = 0x4C44464B;     // "LDFK"
// Decoders kept forked and prepared ahead of requests.
size_t gWarmDecoders = 2;
// Requests one decoder serves before it is let go, and the growth of its
// resident memory since its first request past which it is let go (its heap
// does not grow without end). A new decoder costs its start-up (the
// toolkit, the format registry) once more, so it lives as long as it stays
// small.
constexpr int kUsesPerDecoder = 1024;
constexpr int64_t kResidentGrowthMost = int64_t{128} << 20;
// The decoder's reply block: made at the first reply, grown in powers of two
// up to a bound; a larger reply has a sealed block of its own.
constexpr size_t kBlockLeast = size_t{1} << 20;
constexpr size_t kBlockMost = size_t{8} << 20;
// Sanitizer builds hold more memory than a plain build does (shadow, the
// quarantine of freed blocks); their limits allow for it.
constexpr int64_t kSanitizerMemoryFactor = IE_DECODER_SANITIZED ? 2 : 1;
constexpr int64_t kSanitizerMemoryExtra = IE_DECODER_SANITIZED ? (int64_t{512} << 20) : 0;

// rsReady: a new decoder's start-up is done (sent once, before its first
// request is read): the request's wall clock starts there.
// rsPart: one part of the reply, laid out as a done reply; the decoder waits
// for the caller's TPartAck before it goes on.
enum TReplyStatus : uint32_t { rsDone = 1, rsFailed = 2, rsOverTime = 3, rsProgress = 4, rsReady = 5, rsPart = 6 };
// Where a done reply is: in the decoder's reply block (rfInBlock), which is
// new since the last reply and comes with it (rfNewBlock); else in the
// sealed block that comes with it.
enum TReplyFlags : uint32_t { rfInBlock = 1, rfNewBlock = 2 };

// A request's bytes up to this size travel in its message, after the
// header (no shared memory to make, map and unmap for a file's name and
// options); larger ones in a sealed block.
constexpr size_t kInlineRequestMost = 16 * 1024;

struct TRequestHeader {
  uint32_t magic;
  uint32_t inlined;  // 1: the request's bytes follow the header
  uint64_t size;
  int64_t memoryBytes;
  int64_t cpuMs;
};

struct TReplyHeader {
  uint32_t magic;
  uint32_t status;
  uint64_t size;
  uint32_t flags;
  uint32_t pad;
};

// The caller's answer to a part: the decoder may go on (1) or should stop (0).
constexpr uint32_t kAckMagic = 0x4C44414B;  // "LDAK"
struct TPartAck {
  uint32_t magic;
  uint32_t goOn;
};

struct TForkReply {
  uint32_t magic;
  int32_t pid;
};

TIEDecoderWork gWork = nullptr;
TIEDecoderPrepare gPrepare = nullptr;
int gStarterFd = -1;
pid_t gStarterPid = -1;
std::mutex gStarterLock;

struct TDecoder {
  pid_t pid = -1;
  int fd = -1;
  int uses = 0;
  // It said its start-up is done (rsReady).
  bool ready = false;
  // Its reply block, mapped read-only here once it has sent it.
  const uint8_t* block = nullptr;
  size_t blockSize = 0;
  // Its resident memory when its first request and its latest began.
  int64_t firstResident = -1, lastResident = -1;
};
std::mutex gPoolLock;
std::vector<TDecoder> gPool;
// Requests running now and the most that ever ran at once: the pool keeps
// as many decoders as that, and the warm ones beside them.
std::atomic<int> gInFlight{0}, gPeakInFlight{0};

std::atomic<uint64_t> gStarted{0}, gRequests{0}, gKilled{0};
std::mutex gHookLock;
std::function<void(pid_t)> gHook;

// ---- descriptor passing ----

bool SendWithFd(int sock, const void* data, size_t size, int fd) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// One message of exactly `size` bytes (of at most `size` with !exact), and
// the descriptor it carries (-1 when none). Returns the bytes read: 0 at the
// end, -1 on an error or a message of another size.
ssize_t ReceiveWithFd(int sock, void* data, size_t size, int& fd, bool exact = true) {
  fd = -1;
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      // More than one descriptor is not ours to keep.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (fd < 0)
          fd = got;
        else
          close(got);
      }
    }
  if (n > 0 && ((exact && static_cast<size_t>(n) != size) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))) {
    if (fd >= 0) close(fd);
    fd = -1;
    return -1;
  }
  return n;
}

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
// The reply block stays writable for the decoder; it cannot change size.
constexpr unsigned kBlockSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

int MakeSharedFd(const char* name) { return memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING); }

// ---- the decoder ----
}  // namespace

// The decoder's hold on a reply: unmapped (a block with a writable mapping
// cannot be sealed against writes), then its descriptor handed over.
// A reply in the decoder's reply block stays where it is (-1, inBlock).
struct TIEDecoderChildAccess {
  static bool Written(const TIEDecoderReply& r) { return r.data_ != nullptr; }
  static int Finish(TIEDecoderReply& r, size_t& size, bool& inBlock) {
    size = r.size_;
    inBlock = r.inBlock_;
    if (r.inBlock_) {
      r.data_ = nullptr;
      r.inBlock_ = false;
      return -1;
    }
    if (r.data_) munmap(r.data_, r.size_);
    r.data_ = nullptr;
    const int fd = r.fd_;
    r.fd_ = -1;
    return fd;
  }
};

namespace {

int gDecoderSock = -1;
// The CPU time each part of the request under way may take (in a decoder).
int64_t gRequestCpuMs = 0;

// The decoder's reply block (in a decoder only), and its descriptor until it
// has gone to the caller with a reply.
uint8_t* gBlock = nullptr;
size_t gBlockSize = 0;
int gBlockFd = -1;

// A reply block of at least `size` bytes (at most kBlockMost); false when
// none can be had.
bool EnsureBlock(size_t size) {
  if (gBlock && gBlockSize >= size) return true;
  size_t want = kBlockLeast;
  while (want < size) want *= 2;
  const int fd = MakeSharedFd("lumaris-reply");
  if (fd < 0) return false;
  void* p = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(want)) == 0 && fcntl(fd, F_ADD_SEALS, kBlockSeals) == 0)
    p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return false;
  }
  if (gBlock) munmap(gBlock, gBlockSize);
  if (gBlockFd >= 0) close(gBlockFd);
  gBlock = static_cast<uint8_t*>(p);
  gBlockSize = want;
  gBlockFd = fd;
  return true;
}

void OnCpuLimit(int) {
  // The CPU limit: say so, then end (both async-signal-safe).
  const TReplyHeader h{kReplyMagic, rsOverTime, 0, 0, 0};
  send(gDecoderSock, &h, sizeof(h), MSG_NOSIGNAL);
  _exit(3);
}

int64_t ReadStatm(pid_t pid, int field) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/statm", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  long long v[2] = {0, 0};
  if (std::sscanf(buf, "%lld %lld", &v[0], &v[1]) != 2) return -1;
  return static_cast<int64_t>(v[field]) * sysconf(_SC_PAGESIZE);
}

// The decoder's private writable memory now (VmData: heap, anonymous maps,
// thread stacks), or -1.
int64_t DataBytesNow() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* at = std::strstr(buf, "\nVmData:");
  long long kb = 0;
  if (!at || std::sscanf(at + 8, "%lld", &kb) != 1) return -1;
  return static_cast<int64_t>(kb) * 1024;
}

// What the decoder held and had used when its request's limits were set,
// or its latest part's CPU limit (-1: no request).
int64_t gRequestDataBase = -1;
int64_t gRequestCpuBaseMs = -1;

// The CPU time limit: cpuMs from now.
void SetCpuLimit(int64_t cpuMs) {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const int64_t usedMs = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000 +
                         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000;
  gRequestCpuBaseMs = usedMs;
  // Whole seconds: the limit falls between one and two seconds past the
  // request's allowance at most.
  rlimit cpu{static_cast<rlim_t>((usedMs + std::max<int64_t>(cpuMs, 1) + 999) / 1000), RLIM_INFINITY};
  setrlimit(RLIMIT_CPU, &cpu);
}

void SetLimits(int64_t memoryBytes, int64_t cpuMs) {
  // The memory limit counts what the decoder has mapped private and writable
  // (RLIMIT_DATA: every heap block, anonymous map and thread stack) from what
  // it holds now. Unlike the address space, this holds in sanitizer builds
  // too: their shadow is already counted in "now", and only what the request
  // adds meets the limit. They keep freed blocks mapped for a while (the
  // quarantine), which the extra allows for.
  const int64_t now = DataBytesNow();
  gRequestDataBase = now;
  if (now > 0 && memoryBytes > 0) {
    rlimit data{static_cast<rlim_t>(now + memoryBytes + kSanitizerMemoryExtra), RLIM_INFINITY};
    setrlimit(RLIMIT_DATA, &data);
  }
  SetCpuLimit(cpuMs);
}

void ClearLimits() {
  gRequestDataBase = gRequestCpuBaseMs = -1;
  rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_DATA, &none);
  setrlimit(RLIMIT_CPU, &none);
}

// Sends a written reply (status rsDone or rsPart; rsFailed sends none) to
// the caller: in the reply block (the block itself with it when new), or in
// a sealed block of its own. False when the caller is gone.
bool SendReply(TIEDecoderReply& reply, uint32_t status) {
  bool ok = status != rsFailed;
  int replyFd = -1;
  size_t replySize = 0;
  uint32_t flags = 0;
  if (ok) {
    bool inBlock = false;
    replyFd = TIEDecoderChildAccess::Finish(reply, replySize, inBlock);
    if (inBlock) {
      // A new block goes to the caller once, with this reply.
      flags = rfInBlock | (gBlockFd >= 0 ? uint32_t{rfNewBlock} : uint32_t{0});
    } else if (replyFd < 0 || fcntl(replyFd, F_ADD_SEALS, kSeals) != 0) {
      ok = false;
    }
  }
  if (!ok) {
    flags = 0;
    status = rsFailed;
  }
  const TReplyHeader r{kReplyMagic, status, ok ? replySize : 0, flags, 0};
  const int sendFd = !ok ? -1 : (flags & rfNewBlock) ? gBlockFd : replyFd;
  const bool sent = SendWithFd(gDecoderSock, &r, sizeof(r), sendFd);
  if (replyFd >= 0) close(replyFd);
  if (sent && (flags & rfNewBlock)) {
    close(gBlockFd);
    gBlockFd = -1;
  }
  return sent;
}

[[noreturn]] void DecoderMain(int sock) {
  gDecoderSock = sock;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  // A fault ends the decoder at once: no crash handler of the program runs
  // for it.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, SIG_DFL);
  struct sigaction sa{};
  sa.sa_handler = OnCpuLimit;
  sigaction(SIGXCPU, &sa, nullptr);
  if (gPrepare) gPrepare();
  {
    const TReplyHeader ready{kReplyMagic, rsReady, 0, 0, 0};
    if (!SendWithFd(sock, &ready, sizeof(ready), -1)) _exit(0);
  }
  // A request's message: its header and, when inlined, its bytes.
  std::vector<uint8_t> message(sizeof(TRequestHeader) + kInlineRequestMost);
  for (;;) {
    TRequestHeader h{};
    int fd = -1;
    const ssize_t n = ReceiveWithFd(sock, message.data(), message.size(), fd, false);
    if (n < static_cast<ssize_t>(sizeof(h))) _exit(0);
    std::memcpy(&h, message.data(), sizeof(h));
    if (h.magic != kRequestMagic) _exit(0);
    void* request = nullptr;
    const bool mapped = h.inlined != 1;
    if (!mapped) {
      if (fd >= 0 || h.size > kInlineRequestMost || static_cast<uint64_t>(n) != sizeof(h) + h.size) _exit(2);
      request = message.data() + sizeof(h);
    } else {
      if (fd < 0 || n != static_cast<ssize_t>(sizeof(h))) _exit(0);
      struct stat st{};
      if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < h.size) _exit(2);
      request = h.size ? mmap(nullptr, h.size, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
      close(fd);
      if (request == MAP_FAILED) _exit(2);
    }
    SetLimits(h.memoryBytes, h.cpuMs);
    gRequestCpuMs = h.cpuMs;
    bool ok = false;
    bool sent = false;
    {
      TIEDecoderReply reply;
      try {
        ok = gWork && gWork(static_cast<const uint8_t*>(request), h.size, reply);
      } catch (...) {
        ok = false;
      }
      if (mapped && request) munmap(request, h.size);
      ClearLimits();
      sent = SendReply(reply, ok ? rsDone : rsFailed);
    }
    if (!sent) _exit(0);
  }
}

// ---- the starter ----

[[noreturn]] void StarterMain(int sock, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  // Decoders that end are reaped by the system.
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    uint32_t magic = 0;
    int unused = -1;
    const ssize_t n = ReceiveWithFd(sock, &magic, sizeof(magic), unused);
    if (unused >= 0) close(unused);
    if (n <= 0) _exit(0);
    if (magic != kForkMagic) continue;
    int sv[2];
    TForkReply reply{kForkMagic, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      SendWithFd(sock, &reply, sizeof(reply), -1);
      continue;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(sock);
      close(sv[0]);
      DecoderMain(sv[1]);
    }
    close(sv[1]);
    reply.pid = pid;
    SendWithFd(sock, &reply, sizeof(reply), pid > 0 ? sv[0] : -1);
    close(sv[0]);
  }
}

// A new decoder from the starter; false when none can be had.
bool ForkDecoder(TDecoder& d) {
  std::lock_guard<std::mutex> lock(gStarterLock);
  if (gStarterFd < 0) return false;
  const uint32_t magic = kForkMagic;
  if (!SendWithFd(gStarterFd, &magic, sizeof(magic), -1)) return false;
  TForkReply reply{};
  int fd = -1;
  if (ReceiveWithFd(gStarterFd, &reply, sizeof(reply), fd) != sizeof(reply) || reply.magic != kForkMagic ||
      reply.pid <= 0 || fd < 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  d = TDecoder{};
  d.pid = reply.pid;
  d.fd = fd;
  gStarted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Unmaps a decoder's reply block and lets it go (it sees the end of its
// socket and ends).
void CloseDecoder(const TDecoder& d) {
  if (d.block) munmap(const_cast<uint8_t*>(d.block), d.blockSize);
  close(d.fd);
}

void TopUpPool() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(gPoolLock);
      if (gPool.size() >= gWarmDecoders) return;
    }
    TDecoder d;
    if (!ForkDecoder(d)) return;
    std::lock_guard<std::mutex> lock(gPoolLock);
    gPool.push_back(d);
  }
}

bool TakeDecoder(TDecoder& d) {
  {
    std::lock_guard<std::mutex> lock(gPoolLock);
    if (!gPool.empty()) {
      // The most used first: it is warm through and through.
      d = gPool.back();
      gPool.pop_back();
    } else {
      d.fd = -1;
    }
  }
  if (d.fd < 0 && !ForkDecoder(d)) return false;
  // The warm ones made up before the request goes: a decoder forked now has
  // its start-up behind it by the next request (the wall clock of a request
  // counts from its sending).
  TopUpPool();
  const int busy = gInFlight.fetch_add(1) + 1;
  int peak = gPeakInFlight.load();
  while (busy > peak && !gPeakInFlight.compare_exchange_weak(peak, busy)) {}
  return true;
}

void ReturnDecoder(const TDecoder& d) {
  gInFlight.fetch_sub(1);
  const bool grown = d.firstResident >= 0 && d.lastResident - d.firstResident > kResidentGrowthMost;
  if (d.uses < kUsesPerDecoder && !grown) {
    std::lock_guard<std::mutex> lock(gPoolLock);
    // As many as ran at once and the warm ones beside them: a round of loads
    // on as many threads as before finds its decoders ready.
    const size_t peak = static_cast<size_t>(std::max(gPeakInFlight.load(), 0));
    if (gPool.size() < std::max(gWarmDecoders + 2, peak + gWarmDecoders)) {
      gPool.push_back(d);
      return;
    }
  }
  CloseDecoder(d);
}

void KillDecoder(const TDecoder& d) {
  gInFlight.fetch_sub(1);
  kill(d.pid, SIGKILL);
  CloseDecoder(d);
  gKilled.fetch_add(1, std::memory_order_relaxed);
}

// Maps the reply block a decoder sent (fd is taken over) in place of the one
// it had; false when it is not a block sealed against shrinking.
bool AdoptBlock(TDecoder& d, int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat st{};
  if (seals < 0 || !(static_cast<unsigned>(seals) & F_SEAL_SHRINK) || fstat(fd, &st) != 0 || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kBlockMost) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  if (d.block) munmap(const_cast<uint8_t*>(d.block), d.blockSize);
  d.block = static_cast<const uint8_t*>(p);
  d.blockSize = static_cast<size_t>(st.st_size);
  return true;
}

}  // namespace

// A decoder held by a result in its reply block.
struct TIEDecoderHold {
  TDecoder decoder;
};

struct TIEDecoderResultAccess {
  static void InBlock(TIEDecoderResult& r, const TDecoder& d, size_t size) {
    r.data_ = d.block;
    r.size_ = size;
    r.hold_ = new TIEDecoderHold{d};
  }
};

// ---- the wait for a CPU ----

namespace {

// The run delay (ns: time runnable but not running) of each thread of pid,
// from /proc/PID/task/TID/schedstat (its second field); none where the
// system does not keep it.
void ReadRunDelays(pid_t pid, std::vector<std::pair<int, int64_t>>& out) {
  out.clear();
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = opendir(path);
  if (!dir) return;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (tid <= 0 || !end || *end) continue;
    char file[96];
    std::snprintf(file, sizeof(file), "/proc/%d/task/%ld/schedstat", static_cast<int>(pid), tid);
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    unsigned long long ran = 0, waited = 0;
    if (std::sscanf(buf, "%llu %llu", &ran, &waited) == 2)
      out.emplace_back(static_cast<int>(tid), static_cast<int64_t>(std::min<unsigned long long>(waited, INT64_MAX)));
  }
  closedir(dir);
}

int64_t HardWallMs(const TIEDecoderLimits& limits) {
  const int64_t wall = std::max<int64_t>(limits.WallMs, 1);
  return wall > INT64_MAX / IEDecoderWaitFactor ? INT64_MAX : wall * IEDecoderWaitFactor;
}

}  // namespace

void TIERunQueueWait::Start(pid_t pid) {
  pid_ = pid;
  most_ = 0;
  ReadRunDelays(pid, start_);
}

int64_t TIERunQueueWait::Ms() {
  if (pid_ <= 0) return 0;
  std::vector<std::pair<int, int64_t>> now;
  ReadRunDelays(pid_, now);
  for (const auto& [tid, waited] : now) {
    // A thread started since then waited all of its delay since then.
    int64_t before = 0;
    for (const auto& [was, then] : start_)
      if (was == tid) {
        before = then;
        break;
      }
    most_ = std::max(most_, waited - before);
  }
  return most_ / 1000000;
}

bool IEDecoderOverWallClock(const TIEDecoderLimits& limits, int64_t elapsedMs, int64_t waitedMs) {
  if (elapsedMs >= HardWallMs(limits)) return true;
  return elapsedMs - std::clamp<int64_t>(waitedMs, 0, std::max<int64_t>(elapsedMs, 0)) >=
         std::max<int64_t>(limits.WallMs, 1);
}

// ---- TIEDecoderReply ----

TIEDecoderReply::~TIEDecoderReply() {
  if (data_ && !inBlock_) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

uint8_t* TIEDecoderReply::Allocate(size_t size) {
  // Asked again (a reply that could not be had, then a short one): the
  // first goes.
  if (data_ && !inBlock_) munmap(data_, size_);
  data_ = nullptr;
  inBlock_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (size > 0 && size <= kBlockMost && EnsureBlock(size)) {
    std::memset(gBlock, 0, size);
    size_ = size;
    inBlock_ = true;
    data_ = gBlock;
    return data_;
  }
  fd_ = MakeSharedFd("lumaris-decoded");
  if (fd_ < 0) return nullptr;
  size_ = size;
  if (size == 0) return nullptr;
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return nullptr;
  data_ = static_cast<uint8_t*>(p);
  return data_;
}

// ---- TIEDecoderResult ----

TIEDecoderResult::~TIEDecoderResult() { Release(); }

void TIEDecoderResult::Release() {
  if (mapped_ && data_) munmap(const_cast<uint8_t*>(data_), size_);
  // The decoder whose reply block this was serves again.
  if (hold_) ReturnDecoder(hold_->decoder);
  delete hold_;
  hold_ = nullptr;
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

TIEDecoderResult::TIEDecoderResult(TIEDecoderResult&& o) noexcept
    : Outcome(o.Outcome), data_(o.data_), size_(o.size_), mapped_(o.mapped_), hold_(o.hold_) {
  o.data_ = nullptr;
  o.size_ = 0;
  o.mapped_ = false;
  o.hold_ = nullptr;
}

TIEDecoderResult& TIEDecoderResult::operator=(TIEDecoderResult&& o) noexcept {
  if (this != &o) {
    Release();
    Outcome = o.Outcome;
    data_ = o.data_;
    size_ = o.size_;
    mapped_ = o.mapped_;
    hold_ = o.hold_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = false;
    o.hold_ = nullptr;
  }
  return *this;
}

bool TIEDecoderResult::Map(int fd) {
  // Only a block sealed against shrinking and writing: the decoder cannot
  // change it under the reader (a shrunk block would fault the reader).
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat st{};
  const bool sealed = seals >= 0 && (static_cast<unsigned>(seals) & (F_SEAL_SHRINK | F_SEAL_WRITE)) ==
                                        (F_SEAL_SHRINK | F_SEAL_WRITE);
  if (!sealed || fstat(fd, &st) != 0 || st.st_size < 0) {
    close(fd);
    return false;
  }
  size_ = static_cast<size_t>(st.st_size);
  if (size_ > 0) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      close(fd);
      return false;
    }
    data_ = static_cast<const uint8_t*>(p);
    mapped_ = true;
  }
  close(fd);
  return true;
}

// ---- the program's side ----

bool IEStartDecoderProcesses(TIEDecoderWork work, TIEDecoderPrepare prepare, int warm) {
  if (gStarterPid > 0) return true;
  gWarmDecoders = static_cast<size_t>(std::max(warm, 0));
  gWork = work;
  gPrepare = prepare;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const pid_t parent = getpid();
  // Output the starter would flush twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    StarterMain(sv[1], parent);
  }
  close(sv[1]);
  gStarterFd = sv[0];
  gStarterPid = pid;
  return true;
}

bool IEDecoderProcessesAvailable() { return gStarterPid > 0 && gStarterFd >= 0; }

void IEDecoderReportProgress(int percent) {
  if (gDecoderSock < 0) return;
  const TReplyHeader h{kReplyMagic, rsProgress, static_cast<uint64_t>(std::clamp(percent, 0, 100)), 0, 0};
  send(gDecoderSock, &h, sizeof(h), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void IEDecoderLowerLimits(const TIEDecoderLimits& limits) {
  if (gDecoderSock < 0) return;
  // Each limit counted from the request's start as SetLimits counts it, and
  // set only when below the one in force.
  rlimit now{};
  if (gRequestDataBase > 0 && limits.MemoryBytes > 0 && getrlimit(RLIMIT_DATA, &now) == 0) {
    const rlim_t lower = static_cast<rlim_t>(gRequestDataBase + limits.MemoryBytes + kSanitizerMemoryExtra);
    if (now.rlim_cur == RLIM_INFINITY || lower < now.rlim_cur) {
      now.rlim_cur = lower;
      setrlimit(RLIMIT_DATA, &now);
    }
  }
  // A part's CPU limit too (IEDecoderSendPart sets it anew).
  gRequestCpuMs = std::min(gRequestCpuMs, std::max<int64_t>(limits.CpuMs, 1));
  if (gRequestCpuBaseMs >= 0 && getrlimit(RLIMIT_CPU, &now) == 0) {
    const rlim_t lower = static_cast<rlim_t>((gRequestCpuBaseMs + std::max<int64_t>(limits.CpuMs, 1) + 999) / 1000);
    if (now.rlim_cur == RLIM_INFINITY || lower < now.rlim_cur) {
      now.rlim_cur = lower;
      setrlimit(RLIMIT_CPU, &now);
    }
  }
}

bool IEDecoderSendPart(TIEDecoderReply& part) {
  if (gDecoderSock < 0 || !TIEDecoderChildAccess::Written(part)) return false;
  if (!SendReply(part, rsPart)) return false;
  // A blocking read: no CPU time of the request goes while the caller takes
  // the part.
  TPartAck ack{};
  int fd = -1;
  const ssize_t n = ReceiveWithFd(gDecoderSock, &ack, sizeof(ack), fd);
  if (fd >= 0) close(fd);
  if (n != static_cast<ssize_t>(sizeof(ack)) || ack.magic != kAckMagic || ack.goOn != 1) return false;
  // The next part has the CPU time the request had; the memory stays
  // counted from the request's start (what one part holds is let go).
  SetCpuLimit(gRequestCpuMs);
  return true;
}

TIEDecoderResult IERunInDecoder(const void* request, size_t size, const TIEDecoderLimits& limits,
                                const std::atomic<bool>* cancel, const std::function<void(int percent)>& progress,
                                const std::function<bool(const uint8_t* data, size_t size)>& onPart) {
  TIEDecoderResult result;
  result.Outcome = iedoUnavailable;
  if (!IEDecoderProcessesAvailable()) return result;
  // The request's bytes: after the header in its message, or sealed.
  const bool inlined = size <= kInlineRequestMost;
  std::vector<uint8_t> message;
  int requestFd = -1;
  if (inlined) {
    message.resize(sizeof(TRequestHeader) + size);
    if (size) std::memcpy(message.data() + sizeof(TRequestHeader), request, size);
  } else {
    requestFd = MakeSharedFd("lumaris-request");
    if (requestFd < 0) return result;
    bool written = ftruncate(requestFd, static_cast<off_t>(size)) == 0;
    for (size_t done = 0; written && done < size;) {
      const ssize_t n = pwrite(requestFd, static_cast<const uint8_t*>(request) + done, size - done,
                               static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = false;
      else done += static_cast<size_t>(n);
    }
    if (!written || fcntl(requestFd, F_ADD_SEALS, kSeals) != 0) {
      close(requestFd);
      return result;
    }
  }
  TDecoder d;
  // A decoder of the pool may have ended meanwhile (its parent's limits, a
  // signal): one more try with a fresh one.
  bool sent = false;
  int64_t baseline = -1;
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    if (!TakeDecoder(d)) break;
    baseline = ReadStatm(d.pid, 1);
    d.lastResident = baseline;
    if (d.firstResident < 0) d.firstResident = baseline;
    const TRequestHeader h{kRequestMagic, inlined ? 1u : 0u, size, limits.MemoryBytes, limits.CpuMs};
    if (inlined) {
      std::memcpy(message.data(), &h, sizeof(h));
      sent = SendWithFd(d.fd, message.data(), message.size(), -1);
    } else {
      sent = SendWithFd(d.fd, &h, sizeof(h), requestFd);
    }
    if (!sent) KillDecoder(d);
  }
  if (requestFd >= 0) close(requestFd);
  if (!sent) return result;
  ++d.uses;
  gRequests.fetch_add(1, std::memory_order_relaxed);
  {
    std::function<void(pid_t)> hook;
    {
      std::lock_guard<std::mutex> lock(gHookLock);
      hook = gHook;
    }
    if (hook) hook(d.pid);
  }

  // The watch: the reply, the wall clock, the resident memory, the cancel flag.
  const int64_t memoryLimit = limits.MemoryBytes * kSanitizerMemoryFactor + kSanitizerMemoryExtra +
                              std::max<int64_t>(baseline, 0);
  // The wall clock runs from the request to a ready decoder (a new one's
  // ready message comes first), and counts what it did not wait for a CPU.
  auto start = std::chrono::steady_clock::now();
  TIERunQueueWait runWait;
  if (d.ready) runWait.Start(d.pid);
  int64_t waited = 0;
  int waitMs = 1;
  for (;;) {
    pollfd p{d.fd, POLLIN, 0};
    const int r = poll(&p, 1, waitMs);
    waitMs = std::min(waitMs * 2, 20);
    if (r < 0 && errno != EINTR) {
      KillDecoder(d);
      result.Outcome = iedoCrashed;
      return result;
    }
    if (r > 0) {
      TReplyHeader h{};
      int fd = -1;
      const ssize_t n = ReceiveWithFd(d.fd, &h, sizeof(h), fd);
      if (n == sizeof(h) && h.magic == kReplyMagic && h.status == rsProgress && fd < 0) {
        waitMs = 1;
        if (progress) progress(static_cast<int>(std::min<uint64_t>(h.size, 100)));
        continue;
      }
      if (n == sizeof(h) && h.magic == kReplyMagic && h.status == rsReady && fd < 0 && !d.ready) {
        d.ready = true;
        start = std::chrono::steady_clock::now();
        runWait.Start(d.pid);
        waitMs = 1;
        continue;
      }
      if (n == sizeof(h) && h.magic == kReplyMagic && h.status == rsPart && onPart) {
        // A part: read where a done reply would be, then the decoder goes on
        // with the request's limits anew.
        TIEDecoderResult own;
        const uint8_t* data = nullptr;
        size_t dataSize = 0;
        bool good;
        if (h.flags & rfInBlock) {
          good = (h.flags & rfNewBlock) ? fd >= 0 && AdoptBlock(d, fd) : fd < 0;
          if (fd >= 0 && !(h.flags & rfNewBlock)) close(fd);
          good = good && d.block && h.size <= d.blockSize;
          data = d.block;
          dataSize = static_cast<size_t>(h.size);
        } else {
          good = fd >= 0 && own.Map(fd) && own.Size() == h.size;
          data = own.Data();
          dataSize = own.Size();
        }
        if (!good) {
          KillDecoder(d);
          result.Outcome = iedoCrashed;
          return result;
        }
        const bool goOn = onPart(data, dataSize) && !(cancel && cancel->load(std::memory_order_relaxed));
        const TPartAck ack{kAckMagic, goOn ? 1u : 0u};
        if (!goOn || !SendWithFd(d.fd, &ack, sizeof(ack), -1)) {
          KillDecoder(d);
          result.Outcome = iedoCancelled;
          return result;
        }
        start = std::chrono::steady_clock::now();
        if (d.ready) runWait.Start(d.pid);
        waited = 0;
        waitMs = 1;
        continue;
      }
      if (n == sizeof(h) && h.magic == kReplyMagic && h.status == rsDone && (h.flags & rfInBlock)) {
        // In its reply block, sent with this reply when new.
        const bool adopted = (h.flags & rfNewBlock) ? fd >= 0 && AdoptBlock(d, fd) : fd < 0;
        if (!adopted || !d.block || h.size > d.blockSize) {
          if (fd >= 0 && !(h.flags & rfNewBlock)) close(fd);
          KillDecoder(d);
          result.Outcome = iedoCrashed;
          return result;
        }
        result.Outcome = iedoDone;
        TIEDecoderResultAccess::InBlock(result, d, static_cast<size_t>(h.size));
        return result;
      }
      if (n == sizeof(h) && h.magic == kReplyMagic && h.status == rsDone && fd >= 0) {
        if (!result.Map(fd) || result.Size() != h.size) {
          KillDecoder(d);
          result = TIEDecoderResult();
          result.Outcome = iedoCrashed;
          return result;
        }
        result.Outcome = iedoDone;
        ReturnDecoder(d);
        return result;
      }
      if (fd >= 0) close(fd);
      if (n == sizeof(h) && h.magic == kReplyMagic && h.status == rsFailed) {
        result.Outcome = iedoFailed;
        ReturnDecoder(d);
        return result;
      }
      KillDecoder(d);
      result.Outcome = n == sizeof(h) && h.magic == kReplyMagic && h.status == rsOverTime ? iedoOverTime : iedoCrashed;
      return result;
    }
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      KillDecoder(d);
      result.Outcome = iedoCancelled;
      return result;
    }
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The run delay is read only once the plain clock has passed the limit.
    if (d.ready && elapsed - waited >= limits.WallMs) waited = runWait.Ms();
    // A decoder not yet ready has the whole bound for its start-up.
    if (d.ready ? IEDecoderOverWallClock(limits, elapsed, waited) : elapsed >= HardWallMs(limits)) {
      KillDecoder(d);
      result.Outcome = iedoOverTime;
      return result;
    }
    const int64_t resident = ReadStatm(d.pid, 1);
    if (resident > memoryLimit) {
      KillDecoder(d);
      result.Outcome = iedoOverMemory;
      return result;
    }
  }
}

TIEDecoderCounters IEDecoderCounters() {
  return TIEDecoderCounters{gStarted.load(), gRequests.load(), gKilled.load()};
}

void IESetDecoderRequestHook(std::function<void(pid_t)> hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gHook = std::move(hook);
}
