// Decoder processes: the pool of decoders ready for a request. Taking one
// that fits a request's limits, returning it after, letting it go when it
// is done with (a kill, a fault, its uses), and trimming those beyond the
// warm ones once they have waited unused (see decoderprocess_internal.h).
#include "platform/base/decoderprocess_internal.h"

#include "platform/base/system.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace iedecoderprocess {

size_t gWarmDecoders = 2;
std::atomic<uint64_t> gStarted{0}, gRequests{0};
std::atomic<uint64_t> gPulled{0}, gReadable{0};

namespace {

// The decoders ready for a request. Never destroyed: the thread that lets
// idle ones go may still wait on it while the program ends.
struct TPool {
  std::mutex lock;
  std::condition_variable changed;  // a decoder came or went
  std::vector<TDecoder> idle;
  // Decoders being forked to make up the warm ones: counted as idle and
  // fresh already, so that threads topping the pool up at once start one
  // decoder for each one missing, not one each.
  size_t forking = 0;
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

std::atomic<uint64_t> gKilled{0}, gRetired{0};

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

}  // namespace

// The warm decoders made up: as many as asked for, one of them fresh (the
// others' hard memory limits may be below the next request's).
void TopUpPool() {
  TPool& pool = Pool();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(pool.lock);
      const bool fresh = pool.forking > 0 || std::any_of(pool.idle.begin(), pool.idle.end(), Fresh);
      if (pool.idle.size() + pool.forking >= gWarmDecoders && (fresh || gWarmDecoders == 0)) return;
      ++pool.forking;
    }
    TDecoder d;
    const bool forked = ForkDecoder(d);
    std::lock_guard<std::mutex> lock(pool.lock);
    --pool.forking;
    if (forked) pool.idle.push_back(d);
    pool.changed.notify_all();
    if (!forked) return;
  }
}

namespace {

// Whether a decoder's start-up is done: it said so, or its word that it is
// ready waits to be read (looked at without waiting).
bool StartedUp(const TDecoder& c) {
  if (c.ready) return true;
  pollfd p{c.fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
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

// A signal that ends a process without a fault of its own: sent by another
// process (a user's kill, the system ending processes, the out-of-memory
// killer).
bool EndedFromOutside(int sig) {
  return sig == SIGKILL || sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}

}  // namespace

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
bool TakeDecoder(TDecoder& d, int64_t memoryBytes, bool fresh, bool bestFit) {
  TPool& pool = Pool();
  d = TDecoder{};
  // A starter that ended is started again first; the decoders of the pool
  // ended with it and go.
  const int generation = CurrentStarterGeneration();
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
    // Of the fresh ones, one whose start-up is done (its ready message is
    // waiting), else the one forked first.
    if (it == pool.idle.rend())
      it = std::find_if(pool.idle.rbegin(), pool.idle.rend(), [](const TDecoder& c) { return Fresh(c) && StartedUp(c); });
    if (it == pool.idle.rend()) {
      const auto first = std::find_if(pool.idle.begin(), pool.idle.end(), Fresh);
      if (first != pool.idle.end()) it = std::make_reverse_iterator(std::next(first));
    }
    if (it != pool.idle.rend()) {
      d = *it;
      pool.idle.erase(std::next(it).base());
      pool.changed.notify_all();
    }
  }
  if (d.fd < 0 && !ForkDecoder(d)) return false;
  const int busy = gInFlight.fetch_add(1) + 1;
  int peak = gPeakInFlight.load();
  while (busy > peak && !gPeakInFlight.compare_exchange_weak(peak, busy)) {}
  return true;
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

void KillDecoder(const TDecoder& d) {
  gInFlight.fetch_sub(1);
  CloseDecoder(d);
  gKilled.fetch_add(1, std::memory_order_relaxed);
}

void RetireDecoder(const TDecoder& d) {
  gInFlight.fetch_sub(1);
  CloseDecoder(d);
  gRetired.fetch_add(1, std::memory_order_relaxed);
}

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

}  // namespace iedecoderprocess

TIEDecoderCounters IEDecoderCounters() {
  using namespace iedecoderprocess;
  TIEDecoderCounters c{gStarted.load(), gRequests.load(), gKilled.load(), gRetired.load(), 0, gPulled.load(), gReadable.load()};
  TPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.lock);
  c.Idle = pool.idle.size();
  return c;
}

void IESetDecoderIdleTime(int64_t ms) {
  using namespace iedecoderprocess;
  gIdleMs = ms < 0 ? kIdleMsDefault : ms;
  TPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.lock);
  pool.changed.notify_all();
}

bool IEWaitDecoderPoolAtMost(size_t count, int64_t timeoutMs) {
  using namespace iedecoderprocess;
  TPool& pool = Pool();
  std::unique_lock<std::mutex> lock(pool.lock);
  return pool.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pool.idle.size() <= count; });
}

