// Decoder processes: the starter process, the warm decoders, the limits and
// the watch (see decoderprocess.h).
#include "platform/base/decoderprocess.h"

#include "platform/base/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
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
#if defined(__SANITIZE_THREAD__)
#define IE_DECODER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define IE_DECODER_TSAN 1
#endif
#endif
#ifndef IE_DECODER_TSAN
#define IE_DECODER_TSAN 0
#endif

namespace {

constexpr uint32_t kRequestMagic = 0x4C445251;  // "LDRQ"
constexpr uint32_t kReplyMagic = 0x4C44524C;    // "LDRL"
constexpr uint32_t kForkMagic = 0x4C44464B;     // "LDFK"
constexpr uint32_t kEndMagic = 0x4C44454E;      // "LDEN"
// Decoders kept forked and prepared ahead of requests.
size_t gWarmDecoders = 2;
// Requests one decoder serves before it is let go, and the growth of its
// resident memory since its first request past which it is let go (its heap
// does not grow without end). A new decoder costs its start-up (the
// toolkit, the format registry) once more, so it lives as long as it stays
// small.
constexpr int kUsesPerDecoder = 1024;
constexpr int64_t kResidentGrowthMost = int64_t{128} << 20;
// A decoder's memory limit is a hard one (code in it cannot lift it), so it
// can only come down from one request to the next. A request whose limit is
// above it by up to this much runs under it (the growth of the decoder's own
// heap since its first request, within the libraries' share of every
// limit); one above it by more is for a fresh decoder.
constexpr int64_t kMemoryShortfallMost = int64_t{32} << 20;
// The CPU time a decoder may use in its whole life (a hard limit): the
// caller watches each request's own CPU time, and lets a decoder go before
// a request could take it past this.
constexpr int64_t kLifetimeCpuMs = int64_t{3600} * 1000;
// A request's CPU time may pass its allowance by up to a second (as the
// whole seconds of the system's CPU limit always allowed).
constexpr int64_t kCpuGraceMs = 1000;
// How long a decoder beyond the warm ones stays in the pool unused before
// it is let go: a burst of loads on many threads leaves no processes behind.
constexpr int64_t kIdleMsDefault = 10000;
// The decoder's reply block: made at the first reply, grown in powers of two
// up to a bound; a larger reply has a sealed block of its own.
constexpr size_t kBlockLeast = size_t{1} << 20;
constexpr size_t kBlockMost = size_t{8} << 20;
// Sanitizer builds hold more memory than a plain build does (shadow, the
// quarantine of freed blocks); their limits allow for it. The thread
// sanitizer's shadow is four bytes for every byte the decoder touches, all of
// it resident (the address sanitizer's is one for eight).
constexpr int64_t kSanitizerMemoryFactor = IE_DECODER_TSAN ? 6 : IE_DECODER_SANITIZED ? 2 : 1;
constexpr int64_t kSanitizerMemoryExtra = IE_DECODER_SANITIZED ? (int64_t{512} << 20) : 0;

// rsReady: a new decoder's start-up is done (sent once, before its first
// request is read): the request's wall clock starts there. It comes with the
// read end of the decoder's stream (TIEDecoderReply::Stream). rsRetire: the
// request's memory limit is above what the decoder's hard limit still
// allows; the decoder ends without working on it, and the request goes to a
// fresh one.
// rsHandBack: the request's lowered memory limit (`size` bytes, counted as
// a request's memory limit is) is above what the decoder's hard limit
// allows (IEDecoderLowerLimits): the decoder goes on, the request goes to
// one that can give it.
// rsPart: one part of the reply, laid out as a done reply; the decoder waits
// for the caller's TPartAck before it goes on. rsLowerCpu: the request's CPU
// limit lowered to `size` ms (IEDecoderLowerLimits). rsSettled: after a
// reply that streamed, once the caller has read it: the decoder has let go
// of the images it came from (what it holds is its own again, the baseline
// of the next request's memory).
enum TReplyStatus : uint32_t {
  rsDone = 1,
  rsFailed = 2,
  rsProgress = 4,
  rsReady = 5,
  rsPart = 6,
  rsRetire = 7,
  rsLowerCpu = 8,
  rsSettled = 9,
  rsHandBack = 10
};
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
  // 1: the caller's open input file comes with it, as the message's last
  // descriptor (after the request's sealed block, when there is one).
  uint32_t withInput;
  uint32_t narrows;  // 1: TIEDecoderLimits::Narrows
};

struct TReplyHeader {
  uint32_t magic;
  uint32_t status;
  uint64_t size;
  uint32_t flags;
  // With a done or failed reply: the memory (MB) the decoder's hard limit
  // still allows above what it holds (kNoLimitMB: no limit set yet), so
  // that the caller sends it only requests that fit.
  uint32_t headroomMB;
  // With a done reply or a part: the bytes that follow it on the stream.
  uint64_t streamBytes;
};
constexpr uint32_t kNoLimitMB = UINT32_MAX;

// What the program asks the starter: a new decoder (kForkMagic), or to
// reap one it is done with (kEndMagic, with wait: after the decoder ended,
// its exit status).
struct TStarterRequest {
  uint32_t magic;
  int32_t pid;
  int32_t wait;
  int32_t pad;
};

// The caller's answer to a part: the decoder may go on (1) or should stop
// (0); and to a done reply that streamed bytes, once it has read them (the
// decoder then lets go of the images they came from).
constexpr uint32_t kAckMagic = 0x4C44414B;  // "LDAK"
struct TPartAck {
  uint32_t magic;
  uint32_t goOn;
};

struct TForkReply {
  uint32_t magic;
  int32_t pid;
};

struct TEndReply {
  uint32_t magic;
  int32_t known;   // 1: the decoder was reaped now and `status` is its wait status
  int32_t status;
  int32_t pad;
};

TIEDecoderWork gWork = nullptr;
TIEDecoderPrepare gPrepare = nullptr;
// The starter: its socket and process, under gStarterLock. A starter that
// ended (killed from outside) is started again at the next request, a new
// generation: the decoders of one before it ended with it.
int gStarterFd = -1;
pid_t gStarterPid = -1;
int gStarterPidfd = -1;  // its process by a descriptor: readable once it has ended
std::atomic<int> gStarterGeneration{0};
std::mutex gStarterLock;
// Decoder processes serve this program (the starter was started once).
std::atomic<bool> gDecodersOn{false};
// How a starter started again finds itself: the program runs again from its
// start with this variable set to "SOCKET:PARENT" and becomes the starter
// in IEStartDecoderProcesses, the first thing its main() does.
constexpr char kStarterVariable[] = "LUMARIS_DECODER_STARTER";

struct TDecoder {
  pid_t pid = -1;
  // The starter that forked it (gStarterGeneration then).
  int generation = 0;
  // Its process by a descriptor, which signals only it, never a process
  // that has its pid after it was reaped (-1 where the system has none; the
  // pid is then signalled only while the starter has not reaped it).
  int pidfd = -1;
  int fd = -1;
  // The read end of its stream (-1 until it said it is ready).
  int stream = -1;
  int uses = 0;
  // It said its start-up is done (rsReady).
  bool ready = false;
  // Its reply block, mapped read-only here once it has sent it.
  const uint8_t* block = nullptr;
  size_t blockSize = 0;
  // Its resident memory when its first request and its latest began.
  int64_t firstResident = -1, lastResident = -1;
  // Since when it waits in the pool.
  std::chrono::steady_clock::time_point idleSince{};
  // What its memory limit still allowed after its latest request (MB).
  uint32_t headroomMB = kNoLimitMB;
  // It was told its streamed reply was read and lets go of its images: it
  // says when done (rsSettled), before its next request is sent.
  bool settling = false;
  // Its last request was one it handed back (rsHandBack).
  bool handedBack = false;
};
// The decoders ready for a request. Never destroyed: the thread that lets
// idle ones go may still wait on it while the program ends.
struct TPool {
  std::mutex lock;
  std::condition_variable changed;  // a decoder came or went
  std::vector<TDecoder> idle;
  bool trimmer = false;  // the thread that lets idle decoders go runs
};
TPool& Pool() {
  static TPool* pool = new TPool;
  return *pool;
}
std::atomic<int64_t> gIdleMs{kIdleMsDefault};
// Requests running now and the most that ever ran at once: the pool keeps
// as many decoders as that, and the warm ones beside them.
std::atomic<int> gInFlight{0}, gPeakInFlight{0};

std::atomic<uint64_t> gStarted{0}, gRequests{0}, gKilled{0}, gRetired{0};
std::mutex gHookLock;
std::function<void(pid_t)> gHook;
std::function<void(pid_t, TIEDecoderEvent)> gEventHook;

// ---- descriptor passing ----

// The message and the descriptors given (up to two; -1: none), in order.
bool SendWithFd(int sock, const void* data, size_t size, int fd, int second = -1) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  int fds[2];
  int count = 0;
  for (int f : {fd, second})
    if (f >= 0) fds[count++] = f;
  if (count > 0) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  for (;;) {
    const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// One message of exactly `size` bytes (of at most `size` with !exact), and
// the descriptor it carries (-1 when none); with `second`, the second one it
// carries there. Returns the bytes read: 0 at the end, -1 on an error or a
// message of another size.
ssize_t ReceiveWithFd(int sock, void* data, size_t size, int& fd, bool exact = true, int* second = nullptr) {
  fd = -1;
  if (second) *second = -1;
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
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
        else if (second && *second < 0)
          *second = got;
        else
          close(got);
      }
    }
  if (n > 0 && ((exact && static_cast<size_t>(n) != size) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))) {
    if (fd >= 0) close(fd);
    fd = -1;
    if (second && *second >= 0) close(*second);
    if (second) *second = -1;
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
  using TPlane = TIEDecoderReply::TPlane;
  static bool Written(const TIEDecoderReply& r) { return r.data_ != nullptr; }
  // What is to be streamed after the block (taken out of the reply), its
  // bytes and of them those the decoder holds in memory of its own.
  static std::vector<TPlane> TakePlanes(TIEDecoderReply& r, uint64_t& bytes, uint64_t& stableBytes) {
    bytes = r.streamBytes_;
    stableBytes = 0;
    for (const TPlane& p : r.planes_)
      if (p.stable) stableBytes += static_cast<uint64_t>(p.rowBytes) * static_cast<uint64_t>(p.rows);
    r.streamBytes_ = 0;
    return std::move(r.planes_);
  }
  static int Finish(TIEDecoderReply& r, size_t& size, bool& inBlock) {
    size = r.size_;
    inBlock = r.inBlock_;
    if (r.inBlock_) {
      r.data_ = nullptr;
      r.inBlock_ = false;
      return -1;
    }
    if (r.data_) UnmapInSlices(r.data_, r.size_);
    r.data_ = nullptr;
    const int fd = r.fd_;
    r.fd_ = -1;
    return fd;
  }
};

namespace {

int gDecoderSock = -1;
// The caller's open input file of the request being served (in a decoder
// only; -1 when none came with it).
int gInputFd = -1;
// The write end of the decoder's stream (in a decoder only).
int gStreamFd = -1;
// The stream's capacity asked for: the caller reads it in steps of this
// much (a failure to get it leaves the system's default, which only makes
// more steps).
constexpr int kStreamPipeBytes = 512 << 10;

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
  if (gBlock) UnmapInSlices(gBlock, gBlockSize);
  if (gBlockFd >= 0) close(gBlockFd);
  gBlock = static_cast<uint8_t*>(p);
  gBlockSize = want;
  gBlockFd = fd;
  return true;
}

// A process's CPU time (all its threads) and resident memory, from
// /proc/PID/stat; false when it cannot be read.
bool ReadProcessUse(pid_t pid, int64_t& cpuMs, int64_t& residentBytes) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The fields after the command's name, which ends at the last ')'.
  const char* at = std::strrchr(buf, ')');
  if (!at) return false;
  unsigned long long utime = 0, stime = 0;
  long long rss = 0;
  if (std::sscanf(at + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %*s %*s %*s %*s %*s %*s %*s %*s %lld",
                  &utime, &stime, &rss) != 3)
    return false;
  static const long ticks = sysconf(_SC_CLK_TCK);
  static const long page = sysconf(_SC_PAGESIZE);
  cpuMs = static_cast<int64_t>((utime + stime) * 1000 / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
  residentBytes = static_cast<int64_t>(rss) * page;
  return true;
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

// What the decoder held when its request's memory limit was set (-1: no
// request).
int64_t gRequestDataBase = -1;
// The request lowers its memory limit to what it finds (Narrows), and the
// memory it needs (bytes, above gRequestDataBase) when this decoder could
// not give it (0: none).
bool gRequestNarrows = false;
int64_t gHandBackBytes = 0;

// The memory limit of a request; false when the decoder's hard limit is
// too far below it (the decoder then ends, and the request goes to a fresh
// one). A request that narrows starts under the hard limit there is.
bool SetMemoryLimit(int64_t memoryBytes, bool narrows) {
  // The memory limit counts what the decoder has mapped private and writable
  // (RLIMIT_DATA: every heap block, anonymous map and thread stack) from what
  // it holds now. Unlike the address space, this holds in sanitizer builds
  // too: their shadow is already counted in "now", and only what the request
  // adds meets the limit. They keep freed blocks mapped for a while (the
  // quarantine), which the extra allows for. The limit is hard as well as
  // soft: code in the decoder cannot lift it, and it can only come down.
  const int64_t now = DataBytesNow();
  gRequestDataBase = now;
  if (now <= 0 || memoryBytes <= 0) return true;
  rlimit had{};
  if (getrlimit(RLIMIT_DATA, &had) != 0) return false;
  const int64_t most = std::numeric_limits<int64_t>::max() - now - kSanitizerMemoryExtra;
  auto want = static_cast<rlim_t>(now + std::min(memoryBytes, most) + kSanitizerMemoryExtra);
  if (had.rlim_max != RLIM_INFINITY && want > had.rlim_max) {
    if (want - had.rlim_max > static_cast<rlim_t>(kMemoryShortfallMost) && !narrows) return false;
    want = had.rlim_max;
  }
  const rlimit data{want, want};
  return setrlimit(RLIMIT_DATA, &data) == 0;
}

// What the decoder's memory limit still allows above what it holds (MB),
// `freed` of it let go once the caller has read the reply.
uint32_t HeadroomMB(uint64_t freed = 0) {
  rlimit had{};
  if (getrlimit(RLIMIT_DATA, &had) != 0 || had.rlim_max == RLIM_INFINITY) return kNoLimitMB;
  int64_t now = DataBytesNow();
  if (now < 0) return 0;
  now -= static_cast<int64_t>(std::min<uint64_t>(freed, static_cast<uint64_t>(now)));
  const int64_t left = static_cast<int64_t>(std::min<rlim_t>(had.rlim_max, INT64_MAX)) - now;
  return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left >> 20, kNoLimitMB - 1));
}

// The limits a decoder holds all its life, hard ones: no core files, and
// the CPU time of its whole life (each request's own is the caller's to
// watch).
void SetLifetimeLimits() {
  const rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
  const auto seconds = static_cast<rlim_t>(kLifetimeCpuMs / 1000);
  const rlimit cpu{seconds, seconds};
  setrlimit(RLIMIT_CPU, &cpu);
}
// Moves past the n bytes a vectored read or write took: whole entries, then
// the start of the next one.
void AdvanceIovecs(iovec* v, int count, int& i, size_t n) {
  while (i < count && n >= v[i].iov_len) {
    n -= v[i].iov_len;
    ++i;
  }
  if (n > 0) {
    v[i].iov_base = static_cast<uint8_t*>(v[i].iov_base) + n;
    v[i].iov_len -= n;
  }
}


// Writes v[0..count) whole to the stream: handed over page by page where
// `splice` (the pages stay as they are until the caller has read them),
// else copied. False when the caller is gone.
bool WriteStream(iovec* v, int count, bool splice) {
  int i = 0;
  while (i < count) {
    const ssize_t n = splice ? vmsplice(gStreamFd, v + i, static_cast<size_t>(count - i), 0)
                             : writev(gStreamFd, v + i, count - i);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    AdvanceIovecs(v, count, i, static_cast<size_t>(n));
  }
  return true;
}

// Sends the planes of a reply on the stream, each row as it is, in order.
// Rows of an image in memory of a page or more go as they are (their pages
// handed over, no copy); others are gathered into a buffer and copied.
bool StreamPlanes(std::vector<TIEDecoderChildAccess::TPlane>& planes) {
  constexpr int kBatchRows = 256;
  constexpr size_t kBatchBytes = size_t{1} << 20;
  constexpr size_t kSpliceRowLeast = 4096;
  std::vector<uint8_t> staging;
  iovec v[kBatchRows];
  for (TIEDecoderChildAccess::TPlane& p : planes) {
    if (p.rowBytes == 0 || p.rows <= 0) continue;
    int32_t y = 0;
    if (p.stable && p.rowBytes >= kSpliceRowLeast) {
      while (y < p.rows) {
        int n = 0;
        size_t bytes = 0;
        for (; y < p.rows && n < kBatchRows && bytes < kBatchBytes; ++y, ++n, bytes += p.rowBytes)
          v[n] = iovec{const_cast<uint8_t*>(p.row(y)), p.rowBytes};
        if (!WriteStream(v, n, true)) return false;
      }
      continue;
    }
    if (p.rowBytes >= kBatchBytes) {
      // Long rows are copied one at a time.
      for (; y < p.rows; ++y) {
        v[0] = iovec{const_cast<uint8_t*>(p.row(y)), p.rowBytes};
        if (!WriteStream(v, 1, false)) return false;
      }
      continue;
    }
    if (staging.empty()) staging.resize(kBatchBytes);
    while (y < p.rows) {
      size_t used = 0;
      for (; y < p.rows && used + p.rowBytes <= kBatchBytes; ++y, used += p.rowBytes)
        std::memcpy(staging.data() + used, p.row(y), p.rowBytes);
      v[0] = iovec{staging.data(), used};
      if (!WriteStream(v, 1, false)) return false;
    }
  }
  return true;
}

// Waits for the caller's answer to a part or to a streamed reply: true when
// it says go on.
bool AwaitAck() {
  TPartAck ack{};
  int fd = -1;
  const ssize_t n = ReceiveWithFd(gDecoderSock, &ack, sizeof(ack), fd);
  if (fd >= 0) close(fd);
  return n == static_cast<ssize_t>(sizeof(ack)) && ack.magic == kAckMagic && ack.goOn == 1;
}

// Sends a written reply (status rsDone or rsPart; rsFailed sends none) to
// the caller: in the reply block (the block itself with it when new), or in
// a sealed block of its own, then what it streams. False when the caller is
// gone. `streamed`: the bytes streamed.
bool SendReply(TIEDecoderReply& reply, uint32_t status, uint64_t* streamed = nullptr) {
  bool ok = status != rsFailed;
  int replyFd = -1;
  size_t replySize = 0;
  uint32_t flags = 0;
  uint64_t streamBytes = 0, stableBytes = 0;
  std::vector<TIEDecoderChildAccess::TPlane> planes;
  if (ok) {
    planes = TIEDecoderChildAccess::TakePlanes(reply, streamBytes, stableBytes);
    if (streamBytes > 0 && gStreamFd < 0) ok = false;
  }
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
  if (!ok) streamBytes = 0;
  // The images streamed are let go once the caller has read them: they are
  // not the next request's.
  const TReplyHeader r{kReplyMagic, status, ok ? replySize : 0, flags, HeadroomMB(stableBytes), streamBytes};
  const int sendFd = !ok ? -1 : (flags & rfNewBlock) ? gBlockFd : replyFd;
  bool sent = SendWithFd(gDecoderSock, &r, sizeof(r), sendFd);
  if (replyFd >= 0) close(replyFd);
  if (sent && (flags & rfNewBlock)) {
    close(gBlockFd);
    gBlockFd = -1;
  }
  if (sent && streamBytes > 0) sent = StreamPlanes(planes);
  if (streamed) *streamed = streamBytes;
  return sent;
}

[[noreturn]] void DecoderMain(int sock, pid_t starter) {
  gDecoderSock = sock;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A starter that ended before that is not followed.
  if (getppid() != starter) _exit(0);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  // A fault ends the decoder at once: no crash handler of the program runs
  // for it, and a signal to end ends it (the caller tells the two apart).
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGXCPU, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    signal(sig, SIG_DFL);
  SetLifetimeLimits();
  // What a request let go of is gone before the next one's memory limit is
  // counted from what the decoder holds (its toolkit, made by the prepare,
  // would otherwise have large blocks freed later on a thread of their own).
  ReleaseAtOnceInThisProcess();
  if (gPrepare) gPrepare();
  {
    // The stream: its read end goes to the caller with the ready message.
    int stream[2] = {-1, -1};
    if (pipe2(stream, O_CLOEXEC) == 0) {
      fcntl(stream[1], F_SETPIPE_SZ, kStreamPipeBytes);
      gStreamFd = stream[1];
    }
    const TReplyHeader ready{kReplyMagic, rsReady, 0, 0, 0, 0};
    const bool sent = SendWithFd(sock, &ready, sizeof(ready), stream[0]);
    if (stream[0] >= 0) close(stream[0]);
    if (!sent) _exit(0);
  }
  // A request's message: its header and, when inlined, its bytes.
  std::vector<uint8_t> message(sizeof(TRequestHeader) + kInlineRequestMost);
  for (;;) {
    TRequestHeader h{};
    int fd = -1, second = -1;
    const ssize_t n = ReceiveWithFd(sock, message.data(), message.size(), fd, false, &second);
    if (n < static_cast<ssize_t>(sizeof(h))) _exit(0);
    std::memcpy(&h, message.data(), sizeof(h));
    if (h.magic != kRequestMagic) _exit(0);
    void* request = nullptr;
    const bool mapped = h.inlined != 1;
    // The input file is the last descriptor: the only one of an inlined
    // request, the second of a mapped one.
    if (h.withInput == 1) {
      if (mapped) {
        gInputFd = second;
      } else {
        gInputFd = fd;
        fd = second;
      }
      if (gInputFd < 0) _exit(2);
    } else if (second >= 0) {
      _exit(2);
    }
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
    gRequestNarrows = h.narrows == 1;
    gHandBackBytes = 0;
    if (!SetMemoryLimit(h.memoryBytes, gRequestNarrows)) {
      if (mapped && request) UnmapInSlices(request, h.size);
      const TReplyHeader r{kReplyMagic, rsRetire, 0, 0, 0, 0};
      SendWithFd(sock, &r, sizeof(r), -1);
      _exit(0);
    }
    bool ok = false;
    bool sent = false;
    uint64_t streamed = 0;
    {
      TIEDecoderReply reply;
      try {
        ok = gWork && gWork(static_cast<const uint8_t*>(request), h.size, reply);
      } catch (...) {
        ok = false;
      }
      if (mapped && request) UnmapInSlices(request, h.size);
      if (gInputFd >= 0) close(gInputFd);
      gInputFd = -1;
      gRequestDataBase = -1;
      if (gHandBackBytes > 0) {
        // Not this decoder's to serve: what it needs goes back with it.
        const TReplyHeader r{kReplyMagic, rsHandBack, static_cast<uint64_t>(gHandBackBytes), 0, HeadroomMB(), 0};
        if (!SendWithFd(sock, &r, sizeof(r), -1)) _exit(0);
        continue;
      }
      sent = SendReply(reply, ok ? rsDone : rsFailed, &streamed);
      // What it streamed came from the images the reply keeps: they go
      // when the caller says it has read them...
      if (sent && streamed > 0) sent = AwaitAck();
    }
    // ... and the caller is told they are gone.
    if (sent && streamed > 0) {
      const TReplyHeader settled{kReplyMagic, rsSettled, 0, 0, 0, 0};
      sent = SendWithFd(sock, &settled, sizeof(settled), -1);
    }
    if (!sent) _exit(0);
  }
}

// ---- the starter ----

// The starter reaps a decoder only when the program asks it to, once the
// program is done with it: until then an ended decoder stays a zombie that
// holds its pid, so no signal of the program can reach another process by
// that pid, and the program learns how it ended.
// `tied`: it ends with the thread that forked it (the program's main thread,
// before any other started). One started again later, from whatever thread
// made the request, is not tied to that thread: it ends when the program's
// end of its socket closes, as it does when the program ends.
[[noreturn]] void StarterMain(int sock, pid_t parent, bool tied) {
  if (tied) prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  // No decoder writes a core file, from its first moment.
  const rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  std::vector<pid_t> children;  // forked, not yet asked for
  std::vector<pid_t> ending;    // asked for, not yet ended
  auto reapEnded = [&] {
    std::erase_if(ending, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
  };
  for (;;) {
    reapEnded();
    // Decoders asked for that have not ended yet are looked at again soon.
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, ending.empty() ? -1 : 100) == 0) continue;
    TStarterRequest request{};
    int unused = -1;
    const ssize_t n = ReceiveWithFd(sock, &request, sizeof(request), unused);
    if (unused >= 0) close(unused);
    if (n <= 0) _exit(0);
    if (request.magic == kEndMagic) {
      TEndReply reply{kEndMagic, 0, 0, 0};
      const auto it = std::find(children.begin(), children.end(), request.pid);
      if (it != children.end()) {
        children.erase(it);
        // A decoder that ended (the program saw its process end) is a
        // zombie by now, or within moments.
        int status = 0;
        pid_t got = waitpid(request.pid, &status, WNOHANG);
        for (int i = 0; got == 0 && request.wait && i < 200; ++i) {
          const timespec ms{0, 1000000};
          nanosleep(&ms, nullptr);
          got = waitpid(request.pid, &status, WNOHANG);
        }
        if (got == request.pid) {
          reply.known = 1;
          reply.status = status;
        } else if (got == 0) {
          ending.push_back(request.pid);
        }
      }
      SendWithFd(sock, &reply, sizeof(reply), -1);
      continue;
    }
    if (request.magic != kForkMagic) continue;
    int sv[2];
    TForkReply reply{kForkMagic, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      SendWithFd(sock, &reply, sizeof(reply), -1);
      continue;
    }
    const pid_t self = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      close(sock);
      close(sv[0]);
      DecoderMain(sv[1], self);
    }
    close(sv[1]);
    if (pid > 0) children.push_back(pid);
    reply.pid = pid;
    SendWithFd(sock, &reply, sizeof(reply), pid > 0 ? sv[0] : -1);
    close(sv[0]);
  }
}

// The hook runs under its lock, so that a caller that takes it away (a test
// ending) knows no call of it is still running (the pool's trimmer may
// signal a decoder at any time).
void Notify(pid_t pid, TIEDecoderEvent event) {
  std::lock_guard<std::mutex> lock(gHookLock);
  if (gEventHook) gEventHook(pid, event);
}

// The program's command line as it started (/proc/self/cmdline), for a
// starter started again: the program runs from its start as it did.
std::vector<std::string> OwnCommandLine() {
  std::vector<std::string> args;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

// Starts the starter again (under gStarterLock), from a program whose
// threads run: no fork that goes on running the program's code, but the
// program's own executable run anew (posix_spawn), which becomes the starter
// first thing (IEStartDecoderProcesses). False when it cannot be started.
bool SpawnStarterLocked() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // The starter's end at a number of its own in the new process (dup2 in
  // the child clears its close-on-exec flag there).
  constexpr int kChildSocket = 3;
  std::vector<std::string> args = OwnCommandLine();
  if (args.empty()) args.push_back("lumaris");
  std::vector<std::string> environment;
  const std::string prefix = std::string(kStarterVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*e);
  environment.push_back(prefix + std::to_string(kChildSocket) + ":" + std::to_string(getpid()));
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], kChildSocket);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(sv[1]);
  if (failed != 0) {
    close(sv[0]);
    return false;
  }
  gStarterFd = sv[0];
  gStarterPid = pid;
  gStarterPidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  gStarterGeneration.fetch_add(1);
  return true;
}

// The starter, started again when it has ended (under gStarterLock): one
// killed from outside, or ended by a fault, leaves no request without a
// decoder for the rest of the program's life. Its decoders ended with it.
bool EnsureStarterLocked() {
  if (gStarterFd >= 0) {
    // Its end: its socket closed, or (first, when a decoder it was forking
    // still holds the socket a moment) its process ended.
    pollfd p[2] = {{gStarterFd, 0, 0}, {gStarterPidfd, POLLIN, 0}};
    if (poll(p, gStarterPidfd >= 0 ? 2 : 1, 0) == 0) return true;
    close(gStarterFd);
    gStarterFd = -1;
  }
  if (gStarterPidfd >= 0) close(gStarterPidfd);
  gStarterPidfd = -1;
  if (!gDecodersOn.load()) return false;
  if (gStarterPid > 0) {
    // Our child: its pid stays ours until reaped here. Its socket has
    // closed, so it has ended or is ending.
    int status = 0;
    if (waitpid(gStarterPid, &status, WNOHANG) == 0) {
      kill(gStarterPid, SIGKILL);
      while (waitpid(gStarterPid, &status, 0) < 0 && errno == EINTR) {}
    }
    gStarterPid = -1;
  }
  return SpawnStarterLocked();
}

// A new decoder from the starter; false when none can be had.
bool ForkDecoder(TDecoder& d) {
  std::lock_guard<std::mutex> lock(gStarterLock);
  TForkReply reply{};
  int fd = -1;
  // A starter found ended on the way is started again, once.
  for (int attempt = 0;; ++attempt) {
    if (!EnsureStarterLocked()) return false;
    const TStarterRequest request{kForkMagic, 0, 0, 0};
    reply = TForkReply{};
    const bool asked = SendWithFd(gStarterFd, &request, sizeof(request), -1) &&
                       ReceiveWithFd(gStarterFd, &reply, sizeof(reply), fd) == sizeof(reply);
    if (asked && reply.magic == kForkMagic && reply.pid > 0 && fd >= 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
    if (asked || attempt > 0) return false;
  }
  d = TDecoder{};
  d.pid = reply.pid;
  d.fd = fd;
  d.generation = gStarterGeneration.load();
  // The decoder is the starter's unreaped child until we ask for it, so
  // the pid is still its own.
  d.pidfd = static_cast<int>(syscall(SYS_pidfd_open, d.pid, 0));
  d.idleSince = std::chrono::steady_clock::now();
  gStarted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Sends SIGKILL to the decoder: by its descriptor where there is one, else
// by its pid, which the starter has not reaped yet (EndDecoder comes after).
void SignalDecoder(const TDecoder& d) {
  // One whose starter ended has ended with it (or ends when its socket
  // closes): it is no longer a child the starter holds unreaped, so its pid
  // is not signalled.
  if (d.generation != gStarterGeneration.load()) return;
  Notify(d.pid, iedeSignalled);
  if (d.pidfd >= 0)
    syscall(SYS_pidfd_send_signal, d.pidfd, SIGKILL, nullptr, 0);
  else
    kill(d.pid, SIGKILL);
}

// Hands the decoder to the starter to reap, which it does at once when it
// has ended (waiting a moment with `wait`, for one seen ending); after
// this, its pid is no longer ours to signal. True with its wait status when
// it was reaped now.
bool EndDecoder(const TDecoder& d, bool wait, int& status) {
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(gStarterLock);
    const TStarterRequest request{kEndMagic, d.pid, wait ? 1 : 0, 0};
    TEndReply reply{};
    int fd = -1;
    if (gStarterFd >= 0 && d.generation == gStarterGeneration.load() &&
        SendWithFd(gStarterFd, &request, sizeof(request), -1) &&
        ReceiveWithFd(gStarterFd, &reply, sizeof(reply), fd) == sizeof(reply) && reply.magic == kEndMagic) {
      known = reply.known == 1;
      status = reply.status;
    }
    if (fd >= 0) close(fd);
  }
  if (d.pidfd >= 0) close(d.pidfd);
  Notify(d.pid, iedeReaped);
  return known;
}

// Lets a decoder go: its reply block unmapped, its socket closed, its
// process ended and handed to the starter to reap.
void CloseDecoder(const TDecoder& d) {
  if (d.block) UnmapInSlices(const_cast<uint8_t*>(d.block), d.blockSize);
  close(d.fd);
  if (d.stream >= 0) close(d.stream);
  SignalDecoder(d);
  int status = 0;
  EndDecoder(d, false, status);
}

// A decoder that has served no request: its limits are not set yet, so it
// can take a request of any size.
bool Fresh(const TDecoder& d) { return d.uses == 0; }

// The warm decoders made up: as many as asked for, one of them fresh (the
// others' hard memory limits may be below the next request's).
void TopUpPool() {
  TPool& pool = Pool();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(pool.lock);
      const bool fresh = std::any_of(pool.idle.begin(), pool.idle.end(), Fresh);
      if (pool.idle.size() >= gWarmDecoders && (fresh || gWarmDecoders == 0)) return;
    }
    TDecoder d;
    if (!ForkDecoder(d)) return;
    std::lock_guard<std::mutex> lock(pool.lock);
    pool.idle.push_back(d);
    pool.changed.notify_all();
  }
}

// Whether a decoder of the pool has let go of its last streamed reply's
// images (rsSettled), looked at without waiting.
bool Settled(TDecoder& c) {
  if (!c.settling) return true;
  pollfd p{c.fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  TReplyHeader h{};
  int fd = -1;
  const ssize_t n = recv(c.fd, &h, sizeof(h), MSG_DONTWAIT | MSG_PEEK);
  // Only its word is taken here; anything else is left for the request to
  // find wrong.
  if (n != sizeof(h) || h.magic != kReplyMagic || h.status != rsSettled) return false;
  if (ReceiveWithFd(c.fd, &h, sizeof(h), fd) != sizeof(h)) return false;
  if (fd >= 0) close(fd);
  c.settling = false;
  return true;
}

// A decoder for a request that may add `memoryBytes`: the one used last
// whose hard memory limit still allows that (it is warm through and
// through), else a fresh one; with `fresh`, only a fresh one. One that has
// let go of its last streamed reply's images is taken before one still
// letting go of them, and that one before a fresh one: the request waits
// for it to settle (a moment: it frees what it held) rather than have
// another decoder started in its place.
// `memoryBytes` -1: a request that narrows, of a size not known yet (any
// decoder that has served one may take it). `bestFit`: of those that fit,
// the one whose hard limit allows the least, so that a small request does
// not bring down one that the larger requests need.
bool TakeDecoder(TDecoder& d, int64_t memoryBytes, bool fresh, bool bestFit = false) {
  TPool& pool = Pool();
  d = TDecoder{};
  // A starter that ended is started again first; the decoders of the pool
  // ended with it and go.
  int generation;
  {
    std::lock_guard<std::mutex> lock(gStarterLock);
    EnsureStarterLocked();
    generation = gStarterGeneration.load();
  }
  std::vector<TDecoder> orphans;
  {
    std::lock_guard<std::mutex> lock(pool.lock);
    for (auto it = pool.idle.begin(); it != pool.idle.end();)
      if (it->generation != generation) {
        orphans.push_back(*it);
        it = pool.idle.erase(it);
      } else {
        ++it;
      }
    if (!orphans.empty()) pool.changed.notify_all();
  }
  for (const TDecoder& o : orphans) CloseDecoder(o);
  const int64_t want = memoryBytes > 0 ? memoryBytes + kSanitizerMemoryExtra : 0;
  auto fits = [&](TDecoder& c) {
    return !Fresh(c) && !fresh &&
           (c.headroomMB == kNoLimitMB || (static_cast<int64_t>(c.headroomMB) << 20) + kMemoryShortfallMost >= want);
  };
  {
    std::lock_guard<std::mutex> lock(pool.lock);
    auto it = pool.idle.rend(), settling = pool.idle.rend();
    for (auto c = pool.idle.rbegin(); c != pool.idle.rend(); ++c) {
      if (!fits(*c)) continue;
      auto& pick = Settled(*c) ? it : settling;
      if (pick == pool.idle.rend() || (bestFit && c->headroomMB < pick->headroomMB)) pick = c;
      if (!bestFit && it != pool.idle.rend()) break;
    }
    if (it == pool.idle.rend()) it = settling;
    if (it == pool.idle.rend()) it = std::find_if(pool.idle.rbegin(), pool.idle.rend(), Fresh);
    if (it != pool.idle.rend()) {
      d = *it;
      pool.idle.erase(std::next(it).base());
      pool.changed.notify_all();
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

// Lets the decoders beyond the warm ones go once they have waited in the
// pool for the idle time; runs from the first time the pool holds more.
void TrimPool() {
  TPool& pool = Pool();
  std::unique_lock<std::mutex> g(pool.lock);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto idleFor = std::chrono::milliseconds(gIdleMs.load());
    std::vector<TDecoder> gone;
    auto next = std::chrono::steady_clock::time_point::max();
    while (pool.idle.size() > gWarmDecoders) {
      // The one idle longest, keeping a fresh one (TopUpPool).
      const bool oneFresh = std::count_if(pool.idle.begin(), pool.idle.end(), Fresh) == 1;
      auto oldest = pool.idle.end();
      for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it)
        if (!(oneFresh && Fresh(*it)) && (oldest == pool.idle.end() || it->idleSince < oldest->idleSince)) oldest = it;
      if (oldest == pool.idle.end()) break;
      if (now - oldest->idleSince < idleFor) {
        next = oldest->idleSince + idleFor;
        break;
      }
      gone.push_back(*oldest);
      pool.idle.erase(oldest);
    }
    if (!gone.empty()) {
      pool.changed.notify_all();
      g.unlock();
      for (const TDecoder& d : gone) CloseDecoder(d);
      g.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max())
      pool.changed.wait(g);
    else
      pool.changed.wait_until(g, next);
  }
}

void ReturnDecoder(TDecoder d) {
  gInFlight.fetch_sub(1);
  const bool grown = d.firstResident >= 0 && d.lastResident - d.firstResident > kResidentGrowthMost;
  if (d.uses >= kUsesPerDecoder || grown) {
    CloseDecoder(d);
    return;
  }
  TPool& pool = Pool();
  std::unique_lock<std::mutex> lock(pool.lock);
  // As many as ran at once and the warm ones beside them: a round of loads
  // on as many threads as before finds its decoders ready (those beyond
  // the warm ones go when they have waited the idle time).
  const size_t peak = static_cast<size_t>(std::max(gPeakInFlight.load(), 0));
  const size_t most = std::max(gWarmDecoders + 2, peak + gWarmDecoders);
  // A full pool lets the decoder used longest ago go for this one (whose
  // hard memory limit fits the requests of late), keeping a fresh one.
  std::vector<TDecoder> gone;
  while (pool.idle.size() >= most) {
    const bool oneFresh = std::count_if(pool.idle.begin(), pool.idle.end(), Fresh) == 1;
    auto oldest = pool.idle.end();
    for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it)
      if (!(oneFresh && Fresh(*it)) && (oldest == pool.idle.end() || it->idleSince < oldest->idleSince)) oldest = it;
    if (oldest == pool.idle.end()) break;
    gone.push_back(*oldest);
    pool.idle.erase(oldest);
  }
  if (pool.idle.size() < most) {
    d.idleSince = std::chrono::steady_clock::now();
    pool.idle.push_back(d);
    if (pool.idle.size() > gWarmDecoders && !pool.trimmer) {
      pool.trimmer = true;
      std::thread(TrimPool).detach();
    }
  } else {
    gone.push_back(d);
  }
  pool.changed.notify_all();
  lock.unlock();
  for (const TDecoder& g : gone) CloseDecoder(g);
}

// A decoder ended over a limit, a cancel or a fault of its own.
void KillDecoder(const TDecoder& d) {
  gInFlight.fetch_sub(1);
  CloseDecoder(d);
  gKilled.fetch_add(1, std::memory_order_relaxed);
}

// A decoder let go before the request's work began (its hard limits are
// below the request's).
void RetireDecoder(const TDecoder& d) {
  gInFlight.fetch_sub(1);
  CloseDecoder(d);
  gRetired.fetch_add(1, std::memory_order_relaxed);
}

// A signal that ends a process without a fault of its own: sent by another
// process (a user's kill, the system ending processes, the out-of-memory
// killer).
bool EndedFromOutside(int sig) {
  return sig == SIGKILL || sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}

// A decoder whose socket ended without a reply: how it ended, from its exit
// status. Killed from outside, it was stopped; any other end is a fault.
TIEDecoderOutcome EndedDecoder(const TDecoder& d) {
  gInFlight.fetch_sub(1);
  if (d.block) UnmapInSlices(const_cast<uint8_t*>(d.block), d.blockSize);
  close(d.fd);
  if (d.stream >= 0) close(d.stream);
  // Its process ends with its socket; one that does not is ended here (a
  // decoder that closed its socket and went on is at fault).
  bool ended = false;
  if (d.pidfd >= 0) {
    pollfd p{d.pidfd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, 5000);
    while (r < 0 && errno == EINTR);
    ended = r > 0;
  }
  if (!ended) SignalDecoder(d);
  int status = 0;
  const bool known = EndDecoder(d, true, status);
  gKilled.fetch_add(1, std::memory_order_relaxed);
  if (ended && known && WIFSIGNALED(status) && EndedFromOutside(WTERMSIG(status))) return iedoStopped;
  return iedoCrashed;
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
  if (d.block) UnmapInSlices(const_cast<uint8_t*>(d.block), d.blockSize);
  d.block = static_cast<const uint8_t*>(p);
  d.blockSize = static_cast<size_t>(st.st_size);
  return true;
}

}  // namespace

// A decoder held by a result in its reply block, or whose stream the
// result's reader reads.
struct TIEDecoderHold {
  TDecoder decoder;
  bool streamed = false;  // the reply streamed bytes: the decoder waits for the word that they were read
};

namespace {
int64_t HardWallMs(const TIEDecoderLimits& limits);
}  // namespace

struct TIEDecoderStreamAccess {
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // A stream of `bytes` on fd, to be read within the request's whole
  // wall-clock bound from now.
  static void Set(TIEDecoderStream& s, int fd, uint64_t bytes, const TIEDecoderLimits& limits,
                  const std::atomic<bool>* cancel) {
    s.fd_ = fd;
    s.left_ = bytes;
    s.deadlineMs_ = NowMs() + HardWallMs(limits);
    s.cancel_ = cancel;
    s.failed_ = false;
    s.cancelled_ = false;
  }
  static bool CancelSet(const TIEDecoderStream& s) { return s.cancel_ && s.cancel_->load(std::memory_order_relaxed); }
  // Reads v[0..count) whole.
  static bool ReadVector(TIEDecoderStream& s, iovec* v, int count) {
    uint64_t want = 0;
    for (int i = 0; i < count; ++i) want += v[i].iov_len;
    if (s.failed_ || want > s.left_ || s.fd_ < 0) {
      s.failed_ = true;
      return false;
    }
    // The caller's cancel is looked at before every read and on every turn
    // of a wait: a cancel ends the read of the largest reply at once.
    constexpr int64_t kCancelLookMs = 20;
    int i = 0;
    while (i < count) {
      if (v[i].iov_len == 0) {
        ++i;
        continue;
      }
      if (CancelSet(s)) {
        s.cancelled_ = s.failed_ = true;
        return false;
      }
      const ssize_t n = readv(s.fd_, v + i, count - i);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing yet: the decoder is sending, or stalled (then it ends
        // here, as the watch would end it).
        pollfd p{s.fd_, POLLIN, 0};
        int r;
        int64_t left;
        do {
          left = s.deadlineMs_ - NowMs();
          r = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, kCancelLookMs)));
        } while ((r < 0 && errno == EINTR) || (r == 0 && left > kCancelLookMs && !CancelSet(s)));
        if (r > 0 || (r == 0 && CancelSet(s))) continue;
      }
      if (n <= 0) {
        s.failed_ = true;
        return false;
      }
      s.left_ -= static_cast<uint64_t>(n);
      AdvanceIovecs(v, count, i, static_cast<size_t>(n));
    }
    return true;
  }
};

struct TIEDecoderResultAccess {
  static void InBlock(TIEDecoderResult& r, const TDecoder& d, size_t size) {
    r.data_ = d.block;
    r.size_ = size;
    r.hold_ = new TIEDecoderHold{d};
  }
  // The result holds the decoder while its stream is read.
  static void Streams(TIEDecoderResult& r, const TDecoder& d, uint64_t bytes, const TIEDecoderLimits& limits,
                      const std::atomic<bool>* cancel) {
    if (!r.hold_) r.hold_ = new TIEDecoderHold{d};
    r.hold_->streamed = true;
    TIEDecoderStreamAccess::Set(r.stream_, d.stream, bytes, limits, cancel);
  }
};

bool TIEDecoderStream::Read(void* out, size_t size) {
  iovec v{out, size};
  return TIEDecoderStreamAccess::ReadVector(*this, &v, 1);
}

bool TIEDecoderStream::ReadRows(const std::function<uint8_t*(int32_t i)>& place, size_t size, int32_t count) {
  if (count < 0 || (count > 0 && size > left_ / static_cast<uint64_t>(count))) {
    failed_ = true;
    return false;
  }
  constexpr int kBatch = 1024;  // the system's most a call takes
  iovec v[kBatch];
  for (int32_t i = 0; i < count;) {
    int n = 0;
    for (; i < count && n < kBatch; ++i, ++n) v[n] = iovec{place(i), size};
    if (!TIEDecoderStreamAccess::ReadVector(*this, v, n)) return false;
  }
  return true;
}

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
  if (data_ && !inBlock_) UnmapInSlices(data_, size_);
  if (fd_ >= 0) close(fd_);
}

bool TIEDecoderReply::CanStream() { return gStreamFd >= 0; }

void TIEDecoderReply::Stream(std::function<const uint8_t*(int32_t y)> row, size_t rowBytes, int32_t rows,
                             bool stable) {
  if (rowBytes == 0 || rows <= 0) return;
  streamBytes_ += static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(rows);
  planes_.push_back(TPlane{std::move(row), rowBytes, rows, stable});
}

uint8_t* TIEDecoderReply::Allocate(size_t size) {
  // Asked again (a reply that could not be had, then a short one): the
  // first goes, with what it was to stream.
  planes_.clear();
  streamBytes_ = 0;
  if (data_ && !inBlock_) UnmapInSlices(data_, size_);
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
  if (mapped_ && data_) UnmapInSlices(const_cast<uint8_t*>(data_), size_);
  // The decoder whose reply block this was serves again; one whose stream
  // was not read to its end (a reply that did not add up) has bytes of it
  // left over and goes.
  if (hold_) {
    const TPartAck ack{kAckMagic, 1u};
    if (hold_->streamed &&
        (stream_.Left() > 0 || stream_.Failed() || !SendWithFd(hold_->decoder.fd, &ack, sizeof(ack), -1))) {
      KillDecoder(hold_->decoder);
    } else {
      hold_->decoder.settling = hold_->streamed;
      ReturnDecoder(hold_->decoder);
    }
  }
  stream_ = TIEDecoderStream();
  delete hold_;
  hold_ = nullptr;
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

TIEDecoderResult::TIEDecoderResult(TIEDecoderResult&& o) noexcept
    : Outcome(o.Outcome), data_(o.data_), size_(o.size_), mapped_(o.mapped_), hold_(o.hold_), stream_(o.stream_) {
  o.stream_ = TIEDecoderStream();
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
    stream_ = o.stream_;
    o.stream_ = TIEDecoderStream();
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
  if (const char* again = std::getenv(kStarterVariable)) {
    // This process is a starter started again (SpawnStarterLocked): it
    // serves the program that ran it, and nothing of the program runs here.
    int sock = -1;
    long parent = 0;
    const bool named = std::sscanf(again, "%d:%ld", &sock, &parent) == 2 && sock >= 0;
    unsetenv(kStarterVariable);
    if (!named || fcntl(sock, F_GETFD) < 0) _exit(0);
    // Nothing of the program's but the socket (no file of the user's it had
    // open reaches a decoder).
    if (sock != 3) {
      if (dup2(sock, 3) < 0) _exit(0);
      sock = 3;
    }
    closefrom(4);
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    StarterMain(sock, static_cast<pid_t>(parent), false);
  }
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
    StarterMain(sv[1], parent, true);
  }
  close(sv[1]);
  gStarterFd = sv[0];
  gStarterPid = pid;
  gStarterPidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  gDecodersOn = true;
  return true;
}

bool IEDecoderProcessesAvailable() { return gDecodersOn.load(); }

int IEDecoderInputDescriptor() { return gInputFd; }

void IEDecoderReportProgress(int percent) {
  if (gDecoderSock < 0) return;
  const TReplyHeader h{kReplyMagic, rsProgress, static_cast<uint64_t>(std::clamp(percent, 0, 100)), 0, 0, 0};
  send(gDecoderSock, &h, sizeof(h), MSG_NOSIGNAL | MSG_DONTWAIT);
}

namespace {

// weEndedIdle: a decoder that had handed its last request back ended before
// it said anything of this one (a kill from outside that came as it went
// back to the pool): the request goes to another.
enum TWatchEnd { weAnswered, weRetry, weHandedBack, weEndedIdle };

// Watches one request in decoder d until it ends (the reply, a failure, a
// limit, a cancel, its end), or until the decoder says its hard limits are
// below the request's (weRetry: the request goes to a fresh decoder).
// Cancel and the limits are looked at on every turn, whatever the decoder
// sends.
TWatchEnd WatchRequest(TDecoder& d, const TIEDecoderLimits& limits, const std::atomic<bool>* cancel,
                       const std::function<void(int percent)>& progress,
                       const std::function<bool(const uint8_t* data, size_t size, TIEDecoderStream& stream)>& onPart,
                       int64_t cpuBase, int64_t baseline, TIEDecoderResult& result, int64_t& handBackBytes) {
  auto memoryLimitOf = [&](int64_t resident) {
    return limits.MemoryBytes * kSanitizerMemoryFactor + kSanitizerMemoryExtra + std::max<int64_t>(resident, 0);
  };
  // What a reply or a part may stream: no more than the decoder may hold
  // (its rows come from its memory), on a stream it has.
  auto streamFits = [&](const TReplyHeader& h) {
    return h.streamBytes == 0 ||
           (d.stream >= 0 && h.streamBytes <= static_cast<uint64_t>(std::max<int64_t>(memoryLimitOf(0), 0)));
  };
  int64_t memoryLimit = memoryLimitOf(baseline);
  int64_t cpuLimit = std::max<int64_t>(limits.CpuMs, 1) + kCpuGraceMs;
  // The wall clock runs from the request to a ready decoder (a new one's
  // ready message comes first), and counts what it did not wait for a CPU.
  auto start = std::chrono::steady_clock::now();
  TIERunQueueWait runWait;
  if (d.ready) runWait.Start(d.pid);
  int64_t waited = 0;
  int waitMs = 1;
  // When the decoder's CPU time and memory were last read: at most once a
  // millisecond, so that a decoder that reports without pause does not have
  // them read for every report.
  auto looked = std::chrono::steady_clock::time_point{};
  // The decoder has said something of this request; it had handed its last
  // one back.
  bool heardBefore = false;
  const bool handedBack = d.handedBack;
  d.handedBack = false;
  for (;;) {
    pollfd p{d.fd, POLLIN, 0};
    const int r = poll(&p, 1, waitMs);
    waitMs = std::min(waitMs * 2, 20);
    if (r < 0 && errno != EINTR) {
      KillDecoder(d);
      result.Outcome = iedoCrashed;
      return weAnswered;
    }
    if (r > 0) {
      TReplyHeader h{};
      int fd = -1;
      const ssize_t n = ReceiveWithFd(d.fd, &h, sizeof(h), fd);
      const int failure = n < 0 ? errno : 0;
      const bool header = n == sizeof(h) && h.magic == kReplyMagic;
      const bool heard = heardBefore;
      heardBefore = heardBefore || n > 0;
      if (header && h.status == rsProgress && fd < 0) {
        waitMs = 1;
        if (progress) progress(static_cast<int>(std::min<uint64_t>(h.size, 100)));
      } else if (header && h.status == rsLowerCpu && fd < 0) {
        // Never above the request's own.
        cpuLimit = std::min<int64_t>(cpuLimit, static_cast<int64_t>(std::min<uint64_t>(h.size, INT32_MAX)) + kCpuGraceMs);
      } else if (header && h.status == rsReady && !d.ready) {
        // The start-up is not the file's: its time, CPU and memory count
        // from here. Its stream comes with it.
        if (fd >= 0) {
          d.stream = fd;
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        d.ready = true;
        start = std::chrono::steady_clock::now();
        runWait.Start(d.pid);
        waitMs = 1;
        int64_t resident = -1;
        if (ReadProcessUse(d.pid, cpuBase, resident)) {
          memoryLimit = memoryLimitOf(resident);
          d.firstResident = d.lastResident = resident;
        }
      } else if (header && h.status == rsPart && onPart) {
        // A part: read where a done reply would be, then the decoder goes on
        // with the request's CPU and wall-clock limits anew.
        TIEDecoderResult own;
        const uint8_t* data = nullptr;
        size_t dataSize = 0;
        bool good;
        if (h.flags & rfInBlock) {
          good = ((h.flags & rfNewBlock) ? fd >= 0 && AdoptBlock(d, fd) : fd < 0) && d.block && h.size <= d.blockSize;
          data = d.block;
          dataSize = static_cast<size_t>(h.size);
        } else {
          good = fd >= 0 && own.Map(fd) && own.Size() == h.size;
          data = own.Data();
          dataSize = own.Size();
        }
        if (!good || !streamFits(h)) {
          KillDecoder(d);
          result.Outcome = iedoCrashed;
          return weAnswered;
        }
        TIEDecoderStream stream;
        TIEDecoderStreamAccess::Set(stream, d.stream, h.streamBytes, limits, cancel);
        const bool read = onPart(data, dataSize, stream);
        const bool cancelled = stream.Cancelled() || (cancel && cancel->load(std::memory_order_relaxed));
        // A part read whole, or the request ends: bytes of it left on the
        // stream would be read as the next part's.
        const bool whole = stream.Left() == 0 && !stream.Failed();
        if (!read || cancelled || !whole) {
          // Cancelled, or the caller wants no more; else the part did not
          // come whole (the decoder ended or stalled in it).
          KillDecoder(d);
          result.Outcome = cancelled || whole ? iedoCancelled : iedoCrashed;
          return weAnswered;
        }
        const TPartAck ack{kAckMagic, 1u};
        if (!SendWithFd(d.fd, &ack, sizeof(ack), -1)) {
          // It ended after its part: how, its end says.
          result.Outcome = EndedDecoder(d);
          return weAnswered;
        }
        start = std::chrono::steady_clock::now();
        if (d.ready) runWait.Start(d.pid);
        waited = 0;
        waitMs = 1;
        int64_t resident = -1;
        ReadProcessUse(d.pid, cpuBase, resident);
      } else if (header && h.status == rsRetire && fd < 0) {
        RetireDecoder(d);
        return weRetry;
      } else if (header && h.status == rsHandBack && fd < 0 && limits.Narrows) {
        // It goes on serving what fits under its limit; the request goes
        // where what it needs fits.
        d.headroomMB = h.headroomMB;
        handBackBytes = static_cast<int64_t>(std::min<uint64_t>(h.size, INT64_MAX));
        d.handedBack = true;
        ReturnDecoder(d);
        return weHandedBack;
      } else if (header && h.status == rsDone && (h.flags & rfInBlock)) {
        d.headroomMB = h.headroomMB;
        // In its reply block, sent with this reply when new.
        const bool adopted = (h.flags & rfNewBlock) ? fd >= 0 && AdoptBlock(d, fd) : fd < 0;
        if (!adopted || !d.block || h.size > d.blockSize || !streamFits(h)) {
          KillDecoder(d);
          result.Outcome = iedoCrashed;
          return weAnswered;
        }
        result.Outcome = iedoDone;
        TIEDecoderResultAccess::InBlock(result, d, static_cast<size_t>(h.size));
        if (h.streamBytes > 0) TIEDecoderResultAccess::Streams(result, d, h.streamBytes, limits, cancel);
        return weAnswered;
      } else if (header && h.status == rsDone && fd >= 0) {
        d.headroomMB = h.headroomMB;
        if (!result.Map(fd) || result.Size() != h.size || !streamFits(h)) {
          KillDecoder(d);
          result = TIEDecoderResult();
          result.Outcome = iedoCrashed;
          return weAnswered;
        }
        result.Outcome = iedoDone;
        // A decoder whose stream is still to be read stays the result's.
        if (h.streamBytes > 0)
          TIEDecoderResultAccess::Streams(result, d, h.streamBytes, limits, cancel);
        else
          ReturnDecoder(d);
        return weAnswered;
      } else {
        if (fd >= 0) close(fd);
        if (header && h.status == rsFailed) {
          d.headroomMB = h.headroomMB;
          result.Outcome = iedoFailed;
          ReturnDecoder(d);
          return weAnswered;
        }
        // Its end (how it ended tells a fault from a kill from outside; one
        // that ended before it read the request resets the connection), or
        // a message no decoder sends.
        if (n == 0 || failure == ECONNRESET) {
          const bool idle = handedBack && !heard;
          result.Outcome = EndedDecoder(d);
          if (idle) return weEndedIdle;
        } else {
          KillDecoder(d);
          result.Outcome = iedoCrashed;
        }
        return weAnswered;
      }
    }
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      KillDecoder(d);
      result.Outcome = iedoCancelled;
      return weAnswered;
    }
    const auto now = std::chrono::steady_clock::now();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    // The run delay is read only once the plain clock has passed the limit.
    if (d.ready && elapsed - waited >= limits.WallMs) waited = runWait.Ms();
    // A decoder not yet ready has the whole bound for its start-up.
    if (d.ready ? IEDecoderOverWallClock(limits, elapsed, waited) : elapsed >= HardWallMs(limits)) {
      KillDecoder(d);
      result.Outcome = iedoOverTime;
      return weAnswered;
    }
    if (now - looked < std::chrono::milliseconds(1)) continue;
    looked = now;
    int64_t cpu = 0, resident = -1;
    if (!ReadProcessUse(d.pid, cpu, resident)) continue;
    if (d.ready && cpu - cpuBase > cpuLimit) {
      KillDecoder(d);
      result.Outcome = iedoOverTime;
      return weAnswered;
    }
    if (resident > memoryLimit) {
      KillDecoder(d);
      result.Outcome = iedoOverMemory;
      return weAnswered;
    }
  }
}

}  // namespace

bool IEDecoderLowerLimits(const TIEDecoderLimits& limits) {
  if (gDecoderSock < 0) return true;
  // The memory limit counted from the request's start as SetMemoryLimit
  // counts it, and set only when below the one in force: soft and hard, so
  // that nothing in the decoder lifts it again (it only comes down from one
  // request to the next; the pool knows it by the headroom each reply
  // reports). A request that narrows and started under a hard limit below
  // its caller's finds here whether that one is enough.
  rlimit had{};
  if (gRequestDataBase > 0 && limits.MemoryBytes > 0 && getrlimit(RLIMIT_DATA, &had) == 0) {
    const int64_t most = std::numeric_limits<int64_t>::max() - gRequestDataBase - kSanitizerMemoryExtra;
    auto lower = static_cast<rlim_t>(gRequestDataBase + std::min(limits.MemoryBytes, most) + kSanitizerMemoryExtra);
    if (had.rlim_max != RLIM_INFINITY && lower > had.rlim_max) {
      if (gRequestNarrows && lower - had.rlim_max > static_cast<rlim_t>(kMemoryShortfallMost)) {
        gHandBackBytes = std::max<int64_t>(limits.MemoryBytes, 1);
        return false;
      }
      lower = had.rlim_max;
    }
    if (had.rlim_cur == RLIM_INFINITY || lower < had.rlim_cur || lower < had.rlim_max) {
      const rlimit data{lower, lower};
      setrlimit(RLIMIT_DATA, &data);
    }
  }
  // The CPU time is the caller's to watch: it is told.
  const TReplyHeader h{kReplyMagic, rsLowerCpu, static_cast<uint64_t>(std::max<int64_t>(limits.CpuMs, 1)), 0, 0, 0};
  send(gDecoderSock, &h, sizeof(h), MSG_NOSIGNAL);
  return true;
}

bool IEDecoderSendPart(TIEDecoderReply& part) {
  if (gDecoderSock < 0 || !TIEDecoderChildAccess::Written(part)) return false;
  if (!SendReply(part, rsPart)) return false;
  // A blocking read: no CPU time of the request goes while the caller takes
  // the part (the caller counts the next part's CPU time from its answer).
  return AwaitAck();
}

namespace {

// Waits for a decoder's word that it let go of its last reply's images
// (rsSettled); false when it does not come within a few seconds (it has
// nothing to do but free them).
bool AwaitSettled(TDecoder& d, const TIEDecoderLimits& limits) {
  pollfd p{d.fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(limits.WallMs, 1000, 5000)));
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  TReplyHeader h{};
  int fd = -1;
  const ssize_t n = ReceiveWithFd(d.fd, &h, sizeof(h), fd);
  if (fd >= 0) close(fd);
  if (n != sizeof(h) || h.magic != kReplyMagic || h.status != rsSettled) return false;
  d.settling = false;
  return true;
}

}  // namespace

TIEDecoderResult IERunInDecoder(const void* request, size_t size, const TIEDecoderLimits& limits,
                                const std::atomic<bool>* cancel, const std::function<void(int percent)>& progress,
                                const std::function<bool(const uint8_t* data, size_t size, TIEDecoderStream& stream)>&
                                    onPart,
                                int input) {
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
  // A decoder of the pool may have ended meanwhile (its parent's limits, a
  // signal), or its hard limits be below this request's: another try, with
  // a fresh one for the limits.
  bool fresh = false;
  // A request that narrows goes first to the decoder that allows least (it
  // lowers to what it needs, or hands the request back with it).
  int64_t need = limits.Narrows ? -1 : limits.MemoryBytes;
  for (int attempt = 0; attempt < 4; ++attempt) {
    TDecoder d;
    if (!TakeDecoder(d, need, fresh, limits.Narrows)) break;
    // One still letting go of its last reply's images is waited for: what
    // it holds after that is the baseline of this request.
    if (d.settling && !AwaitSettled(d, limits)) {
      KillDecoder(d);
      continue;
    }
    int64_t cpuBase = 0, baseline = -1;
    if (!ReadProcessUse(d.pid, cpuBase, baseline)) baseline = -1;
    // One that has used most of its life's CPU time goes before this
    // request could take it past.
    if (d.uses > 0 && cpuBase + std::max<int64_t>(limits.CpuMs, 1) + 2 * kCpuGraceMs > kLifetimeCpuMs) {
      RetireDecoder(d);
      fresh = true;
      continue;
    }
    d.lastResident = baseline;
    if (d.firstResident < 0) d.firstResident = baseline;
    const TRequestHeader h{kRequestMagic, inlined ? 1u : 0u, size, limits.MemoryBytes, input >= 0 ? 1u : 0u,
                           limits.Narrows ? 1u : 0u};
    bool sent;
    if (inlined) {
      std::memcpy(message.data(), &h, sizeof(h));
      sent = SendWithFd(d.fd, message.data(), message.size(), input);
    } else {
      sent = SendWithFd(d.fd, &h, sizeof(h), requestFd, input);
    }
    if (!sent) {
      KillDecoder(d);
      continue;
    }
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
    int64_t handBack = 0;
    const TWatchEnd end = WatchRequest(d, limits, cancel, progress, onPart, cpuBase, baseline, result, handBack);
    if (end == weAnswered) break;
    if (end == weHandedBack)
      need = handBack;
    else if (end == weRetry)
      fresh = true;
  }
  if (requestFd >= 0) close(requestFd);
  return result;
}

TIEDecoderCounters IEDecoderCounters() {
  TIEDecoderCounters c{gStarted.load(), gRequests.load(), gKilled.load(), gRetired.load(), 0};
  TPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.lock);
  c.Idle = pool.idle.size();
  return c;
}

void IESetDecoderEventHook(std::function<void(pid_t, TIEDecoderEvent)> hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gEventHook = std::move(hook);
}

void IESetDecoderIdleTime(int64_t ms) {
  gIdleMs = ms < 0 ? kIdleMsDefault : ms;
  TPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.lock);
  pool.changed.notify_all();
}

bool IEWaitDecoderPoolAtMost(size_t count, int64_t timeoutMs) {
  TPool& pool = Pool();
  std::unique_lock<std::mutex> lock(pool.lock);
  return pool.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pool.idle.size() <= count; });
}

void IESetDecoderRequestHook(std::function<void(pid_t)> hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gHook = std::move(hook);
}
