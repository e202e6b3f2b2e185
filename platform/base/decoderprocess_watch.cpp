// Decoder processes: one request. Its bytes sent to a decoder of the pool,
// and the watch of its limits and its cancel until the decoder answers,
// fails or is killed (see decoderprocess_internal.h).
#include "platform/base/decoderprocess_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace iedecoderprocess {

int64_t HardWallMs(const TIEDecoderLimits& limits) {
  const int64_t wall = std::max<int64_t>(limits.WallMs, 1);
  return wall > INT64_MAX / IEDecoderWaitFactor ? INT64_MAX : wall * IEDecoderWaitFactor;
}

namespace {

std::mutex gRequestHookLock;
std::function<void(pid_t)> gRequestHook;
std::atomic<bool> gAllowPull{true};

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

}  // namespace

}  // namespace iedecoderprocess

namespace iedecoderprocess {
namespace {

// weEndedIdle: a decoder that had handed its last request back ended before
// it said anything of this one (a kill from outside that came as it went
// back to the pool): the request goes to another.
enum TWatchEnd { weAnswered, weRetry, weHandedBack, weEndedIdle };

using TPartReader = std::function<bool(const uint8_t* data, size_t size, TIEDecoderStream& stream)>;

// The watch of one request in decoder d: what it has seen of the decoder
// so far, a step for each thing the decoder may say (Hear), and the look at
// cancel and the limits that follows every turn (OverLimits). A step that
// ends the request gives how (the decoder then is the pool's again, or
// gone, and the result says why).
class TRequestWatch {
public:
  TRequestWatch(TDecoder& d, const TIEDecoderLimits& limits, const std::atomic<bool>* cancel,
                const std::function<void(int percent)>& progress, const TPartReader& onPart, int64_t cpuBase,
                int64_t baseline, TIEDecoderResult& result)
      : d_(d), limits_(limits), cancel_(cancel), progress_(progress), onPart_(onPart), result_(result),
        cpuBase_(cpuBase), memoryLimit_(MemoryLimitOf(baseline)),
        cpuLimit_(std::max<int64_t>(limits.CpuMs, 1) + kCpuGraceMs), handedBack_(d.handedBack) {
    // The wall clock runs from the request to a ready decoder (a new one's
    // ready message comes first), and counts what it did not wait for a CPU.
    if (d_.ready) runWait_.Start(d_.pid);
    d_.handedBack = false;
  }

  // How long to wait for the decoder's next word: short after it said
  // something, longer while it is quiet.
  int NextWaitMs() {
    const int ms = waitMs_;
    waitMs_ = std::min(waitMs_ * 2, 20);
    return ms;
  }

  // Reads one message of the decoder and acts on it.
  std::optional<TWatchEnd> Hear() {
    TReplyHeader h{};
    int fd = -1;
    const ssize_t n = ReceiveWithFd(d_.fd, &h, sizeof(h), fd);
    const int failure = n < 0 ? errno : 0;
    const bool header = n == sizeof(h) && h.magic == kReplyMagic;
    const bool heard = heardBefore_;
    heardBefore_ = heardBefore_ || n > 0;
    if (header && h.status == rsProgress && fd < 0) {
      waitMs_ = 1;
      if (progress_) progress_(static_cast<int>(std::min<uint64_t>(h.size, 100)));
      return std::nullopt;
    }
    if (header && h.status == rsLowerCpu && fd < 0) {
      // Never above the request's own.
      cpuLimit_ = std::min<int64_t>(cpuLimit_, static_cast<int64_t>(std::min<uint64_t>(h.size, INT32_MAX)) + kCpuGraceMs);
      return std::nullopt;
    }
    if (header && h.status == rsReady && !d_.ready) {
      Ready(fd, h.size);
      return std::nullopt;
    }
    if (header && h.status == rsPart && onPart_) return Part(h, fd);
    if (header && h.status == rsRetire && fd < 0) {
      RetireDecoder(d_);
      return weRetry;
    }
    if (header && h.status == rsHandBack && fd < 0 && limits_.Narrows) {
      // It goes on serving what fits under its limit; the request goes
      // where what it needs fits.
      d_.headroomMB = h.headroomMB;
      handBackBytes = static_cast<int64_t>(std::min<uint64_t>(h.size, INT64_MAX));
      d_.handedBack = true;
      ReturnDecoder(d_);
      return weHandedBack;
    }
    if (header && h.status == rsDone && (h.flags & rfInBlock)) return DoneInBlock(h, fd);
    if (header && h.status == rsDone && fd >= 0) return DoneSealed(h, fd);
    if (fd >= 0) close(fd);
    if (header && h.status == rsFailed) {
      d_.headroomMB = h.headroomMB;
      result_.Outcome = iedoFailed;
      ReturnDecoder(d_);
      return weAnswered;
    }
    // Its end (how it ended tells a fault from a kill from outside; one
    // that ended before it read the request resets the connection), or
    // a message no decoder sends.
    if (n == 0 || failure == ECONNRESET) {
      const bool idle = handedBack_ && !heard;
      result_.Outcome = EndedDecoder(d_);
      return idle ? weEndedIdle : weAnswered;
    }
    return Kill(iedoCrashed);
  }

  // The caller's cancel and the request's limits, looked at on every turn
  // whatever the decoder sends.
  std::optional<TWatchEnd> OverLimits() {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) return Kill(iedoCancelled);
    const auto now = std::chrono::steady_clock::now();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    // The run delay is read only once the plain clock has passed the limit.
    if (d_.ready && elapsed - waited_ >= limits_.WallMs) waited_ = runWait_.Ms();
    // A decoder not yet ready has the whole bound for its start-up.
    if (d_.ready ? IEDecoderOverWallClock(limits_, elapsed, waited_) : elapsed >= HardWallMs(limits_))
      return Kill(iedoOverTime);
    // The decoder's CPU time and memory are read at most once a
    // millisecond, so that a decoder that reports without pause does not
    // have them read for every report.
    if (now - looked_ < std::chrono::milliseconds(1)) return std::nullopt;
    looked_ = now;
    int64_t cpu = 0, resident = -1;
    if (!ReadProcessUse(d_.pid, cpu, resident)) return std::nullopt;
    if (d_.ready && cpu - cpuBase_ > cpuLimit_) return Kill(iedoOverTime);
    if (resident > memoryLimit_) return Kill(iedoOverMemory);
    return std::nullopt;
  }

  // One turn: the decoder's next word (waited for a while) acted on, then
  // the look at cancel and the limits.
  std::optional<TWatchEnd> Turn() {
    pollfd p{d_.fd, POLLIN, 0};
    const int r = poll(&p, 1, NextWaitMs());
    if (r < 0 && errno != EINTR) return Kill(iedoCrashed);
    std::optional<TWatchEnd> end;
    if (r > 0) end = Hear();
    if (!end) end = OverLimits();
    return end;
  }

  // The decoder is killed, and the request ends with `outcome`.
  TWatchEnd Kill(TIEDecoderOutcome outcome) {
    KillDecoder(d_);
    result_.Outcome = outcome;
    return weAnswered;
  }

  // With weHandedBack: the memory the request needs.
  int64_t handBackBytes = 0;

private:
  int64_t MemoryLimitOf(int64_t resident) const {
    return limits_.MemoryBytes * kSanitizerMemoryFactor + kSanitizerMemoryExtra + std::max<int64_t>(resident, 0);
  }
  // What a reply or a part may stream: no more than the decoder may hold
  // (its rows come from its memory), on a stream it has.
  bool StreamFits(const TReplyHeader& h) const {
    return h.streamBytes == 0 ||
           (d_.stream >= 0 && h.streamBytes <= static_cast<uint64_t>(std::max<int64_t>(MemoryLimitOf(0), 0)));
  }

  // A new decoder's start-up is done. It is not the file's: its time, CPU
  // and memory count from here. Its stream comes with it.
  void Ready(int fd, uint64_t probe) {
    if (fd >= 0) {
      d_.stream = fd;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // Whether this process may read the decoder's memory (the system may
    // refuse it): the value at the address it gave is read.
    uint64_t seen = 0;
    iovec local{&seen, sizeof(seen)};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(probe)), sizeof(seen)};
    d_.pull = probe != 0 && process_vm_readv(d_.pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof(seen)) &&
              seen == kPullProbe;
    if (d_.pull) gReadable.fetch_add(1, std::memory_order_relaxed);
    d_.ready = true;
    start_ = std::chrono::steady_clock::now();
    runWait_.Start(d_.pid);
    waitMs_ = 1;
    int64_t resident = -1;
    if (ReadProcessUse(d_.pid, cpuBase_, resident)) {
      memoryLimit_ = MemoryLimitOf(resident);
      d_.firstResident = d_.lastResident = resident;
    }
  }

  // A part: read where a done reply would be, then the decoder goes on with
  // the request's CPU and wall-clock limits anew.
  std::optional<TWatchEnd> Part(const TReplyHeader& h, int fd) {
    TIEDecoderResult own;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    bool good;
    if (h.flags & rfInBlock) {
      good = ((h.flags & rfNewBlock) ? fd >= 0 && AdoptBlock(d_, fd) : fd < 0) && d_.block && h.size <= d_.blockSize;
      data = d_.block;
      dataSize = static_cast<size_t>(h.size);
    } else {
      good = fd >= 0 && own.Map(fd) && own.Size() == h.size;
      data = own.Data();
      dataSize = own.Size();
    }
    if (!good || !StreamFits(h)) return Kill(iedoCrashed);
    TIEDecoderStream stream;
    TIEDecoderStreamAccess::Set(stream, d_.stream, h.streamBytes, limits_, cancel_, d_.pulling ? d_.pid : 0);
    const bool read = onPart_(data, dataSize, stream);
    const bool cancelled = stream.Cancelled() || (cancel_ && cancel_->load(std::memory_order_relaxed));
    // A part read whole, or the request ends: bytes of it left on the
    // stream would be read as the next part's.
    const bool whole = stream.Left() == 0 && !stream.Failed();
    // Cancelled, or the caller wants no more; else the part did not come
    // whole (the decoder ended or stalled in it).
    if (!read || cancelled || !whole) return Kill(cancelled || whole ? iedoCancelled : iedoCrashed);
    const TPartAck ack{kAckMagic, 1u};
    if (!SendWithFd(d_.fd, &ack, sizeof(ack), -1)) {
      // It ended after its part: how, its end says.
      result_.Outcome = EndedDecoder(d_);
      return weAnswered;
    }
    start_ = std::chrono::steady_clock::now();
    if (d_.ready) runWait_.Start(d_.pid);
    waited_ = 0;
    waitMs_ = 1;
    int64_t resident = -1;
    ReadProcessUse(d_.pid, cpuBase_, resident);
    return std::nullopt;
  }

  // A done reply in the decoder's reply block, sent with this reply when new.
  TWatchEnd DoneInBlock(const TReplyHeader& h, int fd) {
    d_.headroomMB = h.headroomMB;
    const bool adopted = (h.flags & rfNewBlock) ? fd >= 0 && AdoptBlock(d_, fd) : fd < 0;
    if (!adopted || !d_.block || h.size > d_.blockSize || !StreamFits(h)) return Kill(iedoCrashed);
    result_.Outcome = iedoDone;
    TIEDecoderResultAccess::InBlock(result_, d_, static_cast<size_t>(h.size));
    if (h.streamBytes > 0) TIEDecoderResultAccess::Streams(result_, d_, h.streamBytes, limits_, cancel_);
    return weAnswered;
  }

  // A done reply in a sealed block of its own.
  TWatchEnd DoneSealed(const TReplyHeader& h, int fd) {
    d_.headroomMB = h.headroomMB;
    if (!result_.Map(fd) || result_.Size() != h.size || !StreamFits(h)) {
      KillDecoder(d_);
      result_ = TIEDecoderResult();
      result_.Outcome = iedoCrashed;
      return weAnswered;
    }
    result_.Outcome = iedoDone;
    // A decoder whose stream is still to be read stays the result's.
    if (h.streamBytes > 0)
      TIEDecoderResultAccess::Streams(result_, d_, h.streamBytes, limits_, cancel_);
    else
      ReturnDecoder(d_);
    return weAnswered;
  }

  TDecoder& d_;
  const TIEDecoderLimits& limits_;
  const std::atomic<bool>* cancel_;
  const std::function<void(int percent)>& progress_;
  const TPartReader& onPart_;
  TIEDecoderResult& result_;
  int64_t cpuBase_;
  int64_t memoryLimit_;
  int64_t cpuLimit_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  TIERunQueueWait runWait_;
  int64_t waited_ = 0;
  int waitMs_ = 1;
  // When the decoder's CPU time and memory were last read.
  std::chrono::steady_clock::time_point looked_{};
  // The decoder has said something of this request; it had handed its last
  // one back.
  bool heardBefore_ = false;
  const bool handedBack_;
};

// Watches one request in decoder d until it ends (the reply, a failure, a
// limit, a cancel, its end), or until the decoder says its hard limits are
// below the request's (weRetry: the request goes to a fresh decoder).
// Cancel and the limits are looked at on every turn, whatever the decoder
// sends.
TWatchEnd WatchRequest(TDecoder& d, const TIEDecoderLimits& limits, const std::atomic<bool>* cancel,
                       const std::function<void(int percent)>& progress, const TPartReader& onPart, int64_t cpuBase,
                       int64_t baseline, TIEDecoderResult& result, int64_t& handBackBytes) {
  TRequestWatch watch(d, limits, cancel, progress, onPart, cpuBase, baseline, result);
  for (;;) {
    if (const std::optional<TWatchEnd> end = watch.Turn()) {
      handBackBytes = watch.handBackBytes;
      return *end;
    }
  }
}

// Waits for a new decoder's start-up to end (its ready message), watched as
// a request is: its cancel, its time and memory. Nothing when it is ready;
// else how the request ends (the decoder is gone).
std::optional<TWatchEnd> AwaitReady(TDecoder& d, const TIEDecoderLimits& limits, const std::atomic<bool>* cancel,
                                    int64_t baseline, TIEDecoderResult& result) {
  const std::function<void(int)> noProgress;
  const TPartReader noParts;
  const bool handedBack = d.handedBack;
  TRequestWatch watch(d, limits, cancel, noProgress, noParts, 0, baseline, result);
  d.handedBack = handedBack;
  while (!d.ready)
    if (const std::optional<TWatchEnd> end = watch.Turn()) return end;
  return std::nullopt;
}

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

// A request's bytes: up to kInlineRequestMost after the header in its
// message, larger ones in a sealed block that goes with it.
class TRequestBytes {
public:
  TRequestBytes() = default;
  TRequestBytes(const TRequestBytes&) = delete;
  TRequestBytes& operator=(const TRequestBytes&) = delete;
  ~TRequestBytes() {
    if (fd_ >= 0) close(fd_);
  }
  // False when the block cannot be made.
  bool Make(const void* request, size_t size) {
    inlined_ = size <= kInlineRequestMost;
    if (inlined_) {
      message_.resize(sizeof(TRequestHeader) + size);
      if (size) std::memcpy(message_.data() + sizeof(TRequestHeader), request, size);
      return true;
    }
    fd_ = MakeSharedFd("lumaris-request");
    if (fd_ < 0) return false;
    bool written = ftruncate(fd_, static_cast<off_t>(size)) == 0;
    for (size_t done = 0; written && done < size;) {
      const ssize_t n = pwrite(fd_, static_cast<const uint8_t*>(request) + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = false;
      else done += static_cast<size_t>(n);
    }
    if (!written || fcntl(fd_, F_ADD_SEALS, kSeals) != 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }
  // The request to decoder d, with the caller's open input file when there
  // is one (-1: none); false when it could not be sent.
  bool SendTo(const TDecoder& d, size_t size, const TIEDecoderLimits& limits, int input) {
    const TRequestHeader h{kRequestMagic, inlined_ ? 1u : 0u, size, limits.MemoryBytes, input >= 0 ? 1u : 0u,
                           limits.Narrows ? 1u : 0u, d.pulling ? 1u : 0u, 0u};
    if (inlined_) {
      std::memcpy(message_.data(), &h, sizeof(h));
      return SendWithFd(d.fd, message_.data(), message_.size(), input);
    }
    return SendWithFd(d.fd, &h, sizeof(h), fd_, input);
  }

private:
  bool inlined_ = true;
  std::vector<uint8_t> message_;
  int fd_ = -1;
};

}  // namespace
}  // namespace iedecoderprocess

TIEDecoderResult IERunInDecoder(const void* request, size_t size, const TIEDecoderLimits& limits,
                                const std::atomic<bool>* cancel, const std::function<void(int percent)>& progress,
                                const std::function<bool(const uint8_t* data, size_t size, TIEDecoderStream& stream)>&
                                    onPart,
                                int input) {
  using namespace iedecoderprocess;
  TIEDecoderResult result;
  result.Outcome = iedoUnavailable;
  if (!IEDecoderProcessesAvailable()) return result;
  TRequestBytes bytes;
  if (!bytes.Make(request, size)) return result;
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
    // A new decoder says at the end of its start-up whether this process may
    // read its memory: the request goes after that, so that its rows are
    // copied from where they lie from the first request on. (The decoder
    // reads no request before then anyway.)
    if (!d.ready) {
      if (const std::optional<TWatchEnd> end = AwaitReady(d, limits, cancel, baseline, result)) {
        if (*end == weAnswered) break;
        fresh = fresh || *end == weRetry;
        continue;
      }
      if (!ReadProcessUse(d.pid, cpuBase, baseline)) baseline = -1;
    }
    // One that has used most of its life's CPU time goes before this
    // request could take it past.
    if (d.uses > 0 && cpuBase + std::max<int64_t>(limits.CpuMs, 1) + 2 * kCpuGraceMs > kLifetimeCpuMs) {
      RetireDecoder(d);
      fresh = true;
      continue;
    }
    d.lastResident = baseline;
    if (d.firstResident < 0) d.firstResident = baseline;
    d.pulling = d.pull && gAllowPull.load(std::memory_order_relaxed);
    if (!bytes.SendTo(d, size, limits, input)) {
      KillDecoder(d);
      continue;
    }
    ++d.uses;
    gRequests.fetch_add(1, std::memory_order_relaxed);
    // The warm ones made up while the request is served: a decoder forked
    // now has its start-up behind it by the next request.
    TopUpPool();
    {
      std::function<void(pid_t)> hook;
      {
        std::lock_guard<std::mutex> lock(gRequestHookLock);
        hook = gRequestHook;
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
  return result;
}

void IEDecoderAllowPull(bool allow) { iedecoderprocess::gAllowPull.store(allow); }

void IESetDecoderRequestHook(std::function<void(pid_t)> hook) {
  using namespace iedecoderprocess;
  std::lock_guard<std::mutex> lock(gRequestHookLock);
  gRequestHook = std::move(hook);
}

void TIERunQueueWait::Start(pid_t pid) {
  pid_ = pid;
  most_ = 0;
  iedecoderprocess::ReadRunDelays(pid, start_);
}

int64_t TIERunQueueWait::Ms() {
  if (pid_ <= 0) return 0;
  std::vector<std::pair<int, int64_t>> now;
  iedecoderprocess::ReadRunDelays(pid_, now);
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
  if (elapsedMs >= iedecoderprocess::HardWallMs(limits)) return true;
  return elapsedMs - std::clamp<int64_t>(waitedMs, 0, std::max<int64_t>(elapsedMs, 0)) >=
         std::max<int64_t>(limits.WallMs, 1);
}
