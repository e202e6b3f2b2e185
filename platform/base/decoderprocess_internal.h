// What the rooms of the decoder processes share (decoderprocess.h is the
// public side): the messages between the program, the starter and a
// decoder, a decoder as the program holds it, and each room's routines that
// another room calls.
//   decoderprocess_wire.cpp     messages and descriptors over a socket
//   decoderprocess_child.cpp    the decoder: its loop, its limits, its replies
//   decoderprocess_starter.cpp  the starter process: forking, reaping, starting it again
//   decoderprocess_pool.cpp     the decoders ready for a request: taking, returning, trimming
//   decoderprocess_watch.cpp    one request: sending it, and the watch of its limits until it ends
//   decoderprocess_stream.cpp   the caller's side of a reply: its block and its stream
#pragma once
#include "platform/base/decoderprocess.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

namespace iedecoderprocess {

constexpr uint32_t kRequestMagic = 0x4C445251;  // "LDRQ"
constexpr uint32_t kReplyMagic = 0x4C44524C;    // "LDRL"
constexpr uint32_t kForkMagic = 0x4C44464B;     // "LDFK"
constexpr uint32_t kEndMagic = 0x4C44454E;      // "LDEN"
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
  // 1: the caller reads the decoder's memory itself (TDecoder::pull): what
  // the reply streams from memory that stays put goes as its addresses.
  uint32_t pull;
  uint32_t pad;
};

// With the caller's pull, what a reply streams is framed: each frame a
// TStreamFrame, then (sfBytes) its bytes, or (sfPull) `count` TPullRange
// entries giving where its bytes are in the decoder's memory, which the
// caller copies from there (process_vm_readv) while the decoder waits.
enum TStreamFrameKind : uint32_t { sfBytes = 1, sfPull = 2 };
struct TStreamFrame {
  uint32_t kind;
  uint32_t count;
  uint64_t bytes;
};
struct TPullRange {
  uint64_t address;
  uint64_t bytes;
};
// Ranges a pull frame gives at most (the system's most one copy takes).
constexpr uint32_t kPullRangesMost = 1024;
// What the decoder's ready message points at (its `size`: the address),
// for the caller to find whether it can read the decoder's memory.
constexpr uint64_t kPullProbe = 0x4C44505052424531ull;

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

// A block handed over to be read only: sealed against any change.
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
// The reply block stays writable for the decoder; it cannot change size.
constexpr unsigned kBlockSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// How a starter started again finds itself: the program runs again from its
// start with this variable set to "SOCKET:PARENT" and becomes the starter
// in IEStartDecoderProcesses, the first thing its main() does.
constexpr char kStarterVariable[] = "LUMARIS_DECODER_STARTER";

// A decoder as the program holds it.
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
  // This process may read the decoder's memory (found at its ready
  // message): its replies' rows are copied from where they are, not sent
  // through the stream.
  bool pull = false;
  // The request being served said so (a stream framed for pulling).
  bool pulling = false;
};

// ---- wire (decoderprocess_wire.cpp) ----

// The message and the descriptors given (up to two; -1: none), in order.
bool SendWithFd(int sock, const void* data, size_t size, int fd, int second = -1);
// One message of exactly `size` bytes (of at most `size` with !exact), and
// the descriptor it carries (-1 when none); with `second`, the second one it
// carries there. Returns the bytes read: 0 at the end, -1 on an error or a
// message of another size.
ssize_t ReceiveWithFd(int sock, void* data, size_t size, int& fd, bool exact = true, int* second = nullptr);
// A shared memory block that can be sealed.
int MakeSharedFd(const char* name);
// Moves past the n bytes a vectored read or write took: whole entries, then
// the start of the next one.
void AdvanceIovecs(iovec* v, int count, int& i, size_t n);

// ---- the decoder (decoderprocess_child.cpp) ----

// What a decoder runs for each request, and once before its first.
extern TIEDecoderWork gWork;
extern TIEDecoderPrepare gPrepare;
// A decoder's life, forked by the starter on its end of the socket `sock`.
[[noreturn]] void DecoderMain(int sock, pid_t starter);

// ---- the starter (decoderprocess_starter.cpp) ----

// The starter's generation now, after it was started again when it had
// ended (the decoders of an earlier one ended with it).
int CurrentStarterGeneration();
// A new decoder from the starter; false when none can be had.
bool ForkDecoder(TDecoder& d);
// Sends SIGKILL to the decoder: by its descriptor where there is one, else
// by its pid, which the starter has not reaped yet (EndDecoder comes after).
void SignalDecoder(const TDecoder& d);
// Hands the decoder to the starter to reap, which it does at once when it
// has ended (waiting a moment with `wait`, for one seen ending); after
// this, its pid is no longer ours to signal. True with its wait status when
// it was reaped now.
bool EndDecoder(const TDecoder& d, bool wait, int& status);

// ---- the pool (decoderprocess_pool.cpp) ----

// Decoders kept forked and prepared ahead of requests.
extern size_t gWarmDecoders;
// Decoders forked, and requests sent (IEDecoderCounters).
extern std::atomic<uint64_t> gStarted, gRequests;
// Bytes of replies copied from decoders' memory (TIEDecoderCounters::Pulled).
extern std::atomic<uint64_t> gPulled;
// Decoders found readable at their ready message (TIEDecoderCounters::Readable).
extern std::atomic<uint64_t> gReadable;
// A decoder for a request that may add `memoryBytes` (-1: a request that
// narrows): the one used last whose hard memory limit allows that, else a
// fresh one; with `fresh`, only a fresh one; with `bestFit`, of those that
// fit, the one whose limit allows least (see the routine).
bool TakeDecoder(TDecoder& d, int64_t memoryBytes, bool fresh, bool bestFit = false);
// The warm decoders made up: as many as asked for, one of them fresh. Run
// once a request has gone, so that forking them does not hold it up.
void TopUpPool();
// A decoder that served its request goes back to the pool (or goes, when it
// has served long enough or grown).
void ReturnDecoder(TDecoder d);
// A decoder ended over a limit, a cancel or a fault of its own.
void KillDecoder(const TDecoder& d);
// A decoder let go before the request's work began (its hard limits are
// below the request's).
void RetireDecoder(const TDecoder& d);
// A decoder whose socket ended without a reply: how it ended, from its exit
// status. Killed from outside, it was stopped; any other end is a fault.
TIEDecoderOutcome EndedDecoder(const TDecoder& d);

// ---- the watch (decoderprocess_watch.cpp) ----

// The most a request may take in all, its waits for a CPU included.
int64_t HardWallMs(const TIEDecoderLimits& limits);

// ---- the reply (decoderprocess_stream.cpp) ----

// Maps the reply block a decoder sent (fd is taken over) in place of the one
// it had; false when it is not a block sealed against shrinking.
bool AdoptBlock(TDecoder& d, int fd);

}  // namespace iedecoderprocess

// A decoder held by a result in its reply block, or whose stream the
// result's reader reads.
struct TIEDecoderHold {
  iedecoderprocess::TDecoder decoder;
  bool streamed = false;  // the reply streamed bytes: the decoder waits for the word that they were read
};

struct TIEDecoderStreamAccess {
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // A stream of `bytes` on fd, to be read within the request's whole
  // wall-clock bound from now.
  // `pullFrom`: the decoder's pid when the stream is framed (the request
  // said the caller pulls), else 0.
  static void Set(TIEDecoderStream& s, int fd, uint64_t bytes, const TIEDecoderLimits& limits,
                  const std::atomic<bool>* cancel, pid_t pullFrom = 0) {
    s.fd_ = fd;
    s.left_ = bytes;
    s.pullFrom_ = pullFrom;
    s.frameLeft_ = 0;
    s.ranges_.clear();
    s.range_ = 0;
    s.deadlineMs_ = NowMs() + iedecoderprocess::HardWallMs(limits);
    s.cancel_ = cancel;
    s.failed_ = false;
    s.cancelled_ = false;
  }
  static bool CancelSet(const TIEDecoderStream& s) { return s.cancel_ && s.cancel_->load(std::memory_order_relaxed); }
  // True (the stream then failed, cancelled) when the caller's cancel is set.
  static bool StopOnCancel(TIEDecoderStream& s) {
    if (!CancelSet(s)) return false;
    s.cancelled_ = s.failed_ = true;
    return true;
  }
  // Reads v[0..count) whole.
  static bool ReadVector(TIEDecoderStream& s, iovec* v, int count);
  // Reads v[0..count) whole from the pipe itself (a frame's head, its bytes).
  static bool ReadPipe(TIEDecoderStream& s, iovec* v, int count);
  // The next frame's head (and its ranges); false when it does not add up.
  static bool NextFrame(TIEDecoderStream& s);
};

struct TIEDecoderResultAccess {
  static void InBlock(TIEDecoderResult& r, const iedecoderprocess::TDecoder& d, size_t size) {
    r.data_ = d.block;
    r.size_ = size;
    r.hold_ = new TIEDecoderHold{d};
  }
  // The result holds the decoder while its stream is read.
  static void Streams(TIEDecoderResult& r, const iedecoderprocess::TDecoder& d, uint64_t bytes,
                      const TIEDecoderLimits& limits, const std::atomic<bool>* cancel) {
    if (!r.hold_) r.hold_ = new TIEDecoderHold{d};
    r.hold_->streamed = true;
    TIEDecoderStreamAccess::Set(r.stream_, d.stream, bytes, limits, cancel, d.pulling ? d.pid : 0);
  }
};
