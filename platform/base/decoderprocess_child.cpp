// Decoder processes: the decoder's side. Its loop (one request at a time,
// from the caller's socket), its limits (hard ones, lowered as it learns
// what it reads), and its replies (a block, and the planes streamed after
// it), see decoderprocess_internal.h.
#include "platform/base/decoderprocess_internal.h"

#include "platform/base/processrole.h"
#include "platform/base/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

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

namespace iedecoderprocess {

TIEDecoderWork gWork = nullptr;
TIEDecoderPrepare gPrepare = nullptr;

namespace {

int gDecoderSock = -1;
// The caller's open input file of the request being served (in a decoder
// only; -1 when none came with it).
int gInputFd = -1;
// The write end of the decoder's stream (in a decoder only).
int gStreamFd = -1;
// The request being served is read by a caller that pulls (TDecoder::pull).
bool gPull = false;
// What the caller reads to find whether it may read this decoder's memory.
volatile uint64_t gPullProbe = kPullProbe;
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

// Writes a frame's head and what follows it whole to the stream.
bool WriteFrame(const TStreamFrame& f, const void* body, size_t bodyBytes) {
  iovec v[2] = {{const_cast<TStreamFrame*>(&f), sizeof(f)}, {const_cast<void*>(body), bodyBytes}};
  return WriteStream(v, bodyBytes > 0 ? 2 : 1, false);
}

// The planes of a reply for a caller that pulls: rows of memory that stays
// put go as their addresses (neighbouring rows as one range), which the
// caller copies from here; others are gathered and sent as bytes.
bool FramePlanes(std::vector<TIEDecoderChildAccess::TPlane>& planes) {
  constexpr size_t kBatchBytes = size_t{1} << 20;
  std::vector<TPullRange> ranges;
  std::vector<uint8_t> staging;
  for (TIEDecoderChildAccess::TPlane& p : planes) {
    if (p.rowBytes == 0 || p.rows <= 0) continue;
    int32_t y = 0;
    if (p.stable) {
      while (y < p.rows) {
        ranges.clear();
        uint64_t bytes = 0;
        for (; y < p.rows; ++y) {
          const auto at = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p.row(y)));
          if (!ranges.empty() && ranges.back().address + ranges.back().bytes == at) {
            ranges.back().bytes += p.rowBytes;
          } else if (ranges.size() < kPullRangesMost) {
            ranges.push_back(TPullRange{at, p.rowBytes});
          } else {
            break;
          }
          bytes += p.rowBytes;
        }
        const TStreamFrame f{sfPull, static_cast<uint32_t>(ranges.size()), bytes};
        if (!WriteFrame(f, ranges.data(), ranges.size() * sizeof(TPullRange))) return false;
      }
      continue;
    }
    if (staging.empty()) staging.resize(kBatchBytes);
    while (y < p.rows) {
      if (p.rowBytes >= kBatchBytes) {
        const TStreamFrame f{sfBytes, 0, p.rowBytes};
        if (!WriteFrame(f, p.row(y), p.rowBytes)) return false;
        ++y;
        continue;
      }
      size_t used = 0;
      for (; y < p.rows && used + p.rowBytes <= kBatchBytes; ++y, used += p.rowBytes)
        std::memcpy(staging.data() + used, p.row(y), p.rowBytes);
      const TStreamFrame f{sfBytes, 0, used};
      if (!WriteFrame(f, staging.data(), used)) return false;
    }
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
  if (sent && streamBytes > 0) sent = gPull ? FramePlanes(planes) : StreamPlanes(planes);
  if (streamed) *streamed = streamBytes;
  return sent;
}

}  // namespace

[[noreturn]] void DecoderMain(int sock, pid_t starter) {
  IEBecomeDecoderProcess();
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
    const TReplyHeader ready{kReplyMagic, rsReady, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&gPullProbe)),
                             0, 0, 0};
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
    gPull = h.pull == 1;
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

}  // namespace iedecoderprocess

// ---- TIEDecoderReply ----

TIEDecoderReply::~TIEDecoderReply() {
  using namespace iedecoderprocess;
  if (data_ && !inBlock_) UnmapInSlices(data_, size_);
  if (fd_ >= 0) close(fd_);
}

bool TIEDecoderReply::CanStream() { return iedecoderprocess::gStreamFd >= 0; }

void TIEDecoderReply::Stream(std::function<const uint8_t*(int32_t y)> row, size_t rowBytes, int32_t rows,
                             bool stable) {
  if (rowBytes == 0 || rows <= 0) return;
  streamBytes_ += static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(rows);
  planes_.push_back(TPlane{std::move(row), rowBytes, rows, stable});
}

uint8_t* TIEDecoderReply::Allocate(size_t size) {
  using namespace iedecoderprocess;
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

int IEDecoderInputDescriptor() { return iedecoderprocess::gInputFd; }

void IEDecoderReportProgress(int percent) {
  using namespace iedecoderprocess;
  if (gDecoderSock < 0) return;
  const TReplyHeader h{kReplyMagic, rsProgress, static_cast<uint64_t>(std::clamp(percent, 0, 100)), 0, 0, 0};
  send(gDecoderSock, &h, sizeof(h), MSG_NOSIGNAL | MSG_DONTWAIT);
}


bool IEDecoderLowerLimits(const TIEDecoderLimits& limits) {
  using namespace iedecoderprocess;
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
  using namespace iedecoderprocess;
  if (gDecoderSock < 0 || !TIEDecoderChildAccess::Written(part)) return false;
  if (!SendReply(part, rsPart)) return false;
  // A blocking read: no CPU time of the request goes while the caller takes
  // the part (the caller counts the next part's CPU time from its answer).
  return AwaitAck();
}
