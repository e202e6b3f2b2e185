// Decoder processes: work on outside input run in a child process under hard
// limits, so that what no in-process charge reaches (a C library's own
// allocations, a rasterizer, a demuxer) costs the child, never the process
// that holds the user's work.
//
// A program calls IEStartDecoderProcesses first thing in main(), before any
// thread starts. It forks a small single-threaded starter process (nothing
// but this loop runs in it), which forks the decoders on request: no fork is
// ever made from the threaded program, and no separate binary has to be
// found. A few decoders are kept warm (forked and prepared ahead), so a
// folder of files pays no start-up per file.
//
// Each request runs in one decoder under:
//   - a memory limit: the private writable memory the request may add
//     (RLIMIT_DATA, counted from what the decoder holds when it starts, so
//     that it holds in sanitizer builds too), and the decoder's resident
//     memory watched from the calling thread (for what that limit does not
//     count: shared and file maps);
//   - a CPU-time limit: the decoder's CPU time since the request reached
//     it, watched from the calling thread;
//   - a wall-clock limit, and the caller's cancel flag, watched from the
//     calling thread. The wall clock starts when the request reaches a
//     ready decoder (a new one says when its start-up is done), and the
//     time the decoder waited for a CPU is not counted against it: a loaded
//     machine slows every file alike, and refuses none for it.
// The watch looks at each of these on every turn, whatever the decoder
// sends meanwhile. The decoder's own limits are hard ones, which code in it
// cannot lift: the memory limit (which therefore only comes down from one
// request to the next; a request above what a decoder still allows goes to
// a fresh one, and the pool keeps one fresh among its warm ones), the CPU
// time of its whole life, and no core files.
// A decoder over a limit, or one that crashes, is killed (SIGKILL) and the
// request fails with the reason; the caller goes on. A decoder killed from
// outside (another process's signal, the out-of-memory killer) is told
// apart from one that crashed. Decoders are signalled by a process
// descriptor, and the starter reaps a decoder only once the caller is done
// with it, so no signal reaches another process that took a decoder's pid.
// A decoder that answered within its limits takes further requests, up to a
// number of uses or until its resident memory has grown by a bound since
// its first request. The pool keeps as many decoders as requests ran at
// once and the warm ones beside them, so loads on several threads (the
// thumbnail view's reads, a folder's previews) each find a decoder ready;
// those beyond the warm ones go once they have waited unused for a while
// (IESetDecoderIdleTime).
//
// The request and the reply travel as shared memory (memfd): the request's
// bytes in, sealed; the reply out, in the decoder's reply block (shared with
// the caller once and kept mapped on both sides while the decoder lives, so
// a folder of small replies makes no shared memory and no page faults per
// file) or, for a reply larger than that block may grow, in a sealed block
// of its own. Every length in the reply is the reader's to check against
// Size(): no block can shrink under it (each is sealed against shrinking
// before it is handed over), and the reader copies each count and size once
// before it checks it, so a decoder that wrote on into its reply block would
// change pixel values, never a size the reader relies on. Large planes (an
// image's rows) do not go into shared memory at all: they follow the reply
// on the decoder's stream, straight from the decoder's image into the
// caller's (TIEDecoderReply::Stream, TIEDecoderStream).
#pragma once
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The reply a decoder writes: one block of a size known before it is
// written, and the bytes that follow it on the decoder's stream.
class TIEDecoderReply {
public:
  TIEDecoderReply() = default;
  ~TIEDecoderReply();
  TIEDecoderReply(const TIEDecoderReply&) = delete;
  TIEDecoderReply& operator=(const TIEDecoderReply&) = delete;
  // A zero-filled block of `size` bytes to write the reply into; nullptr
  // when it cannot be had (the memory limit). A second call replaces the
  // first block (and drops what was to be streamed). A small reply goes into
  // the decoder's reply block, kept mapped from one request to the next (no
  // new shared memory, no page faults per request); a larger one into shared
  // memory of its own.
  uint8_t* Allocate(size_t size);
  // True in a decoder, which has a stream to the caller beside its reply
  // blocks (Stream may be used).
  static bool CanStream();
  // Large planes (an image's rows) go to the caller on the decoder's stream
  // after the block, in the order added, straight from where they are: the
  // caller reads them into its own image, so that no copy of them is made
  // in shared memory and none is held twice on the caller's side. `rows`
  // rows of `rowBytes` bytes each; row(y) gives row y's address when it is
  // sent (it is asked once per row, in order, just before that row goes).
  // `stable`: the rows stay at those addresses until the reply is read (an
  // image in memory), so that the system may hand their pages over without
  // a copy; else each row is copied as it goes. The rows must stay as they
  // are until the caller has read them: Keep what holds them.
  void Stream(std::function<const uint8_t*(int32_t y)> row, size_t rowBytes, int32_t rows, bool stable);
  // Bytes streamed after the block.
  uint64_t StreamBytes() const { return streamBytes_; }
  // Held until the caller has read the streamed bytes (the images the rows
  // are in).
  void Keep(std::shared_ptr<void> owner) { kept_.push_back(std::move(owner)); }

private:
  friend struct TIEDecoderChildAccess;
  struct TPlane {
    std::function<const uint8_t*(int32_t)> row;
    size_t rowBytes;
    int32_t rows;
    bool stable;
  };
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool inBlock_ = false;
  std::vector<TPlane> planes_;
  uint64_t streamBytes_ = 0;
  std::vector<std::shared_ptr<void>> kept_;
};

// What a decoder runs for one request. The request's bytes are its own until
// it returns; it answers true with the reply written, false for a request it
// could not serve (the caller sees iedoFailed with no reply).
using TIEDecoderWork = bool (*)(const uint8_t* request, size_t size, TIEDecoderReply& reply);
// What a new decoder runs once, before its first request: the start-up of
// the libraries the work needs (nothing of it runs in the starter process).
using TIEDecoderPrepare = void (*)();

// Forks the starter process. Call first thing in main(), before any thread;
// a second call does nothing. `warm`: decoders kept forked and prepared
// ahead of requests (a program that loads many files; 0 for a tool that
// loads one). False when the process cannot be started (the callers then
// decode in process).
bool IEStartDecoderProcesses(TIEDecoderWork work, TIEDecoderPrepare prepare, int warm = 2);
// True when decoder processes serve this program.
bool IEDecoderProcessesAvailable();

struct TIEDecoderLimits {
  int64_t MemoryBytes = int64_t{1} << 30;  // memory the request may add to the decoder
  int64_t CpuMs = 10000;                   // CPU time of the request (all its threads)
  // Time from the request reaching a ready decoder to the reply, less the
  // time the decoder waited for a CPU (IEDecoderOverWallClock).
  int64_t WallMs = 20000;
  // The decoder lowers the memory limit to what the input turns out to be
  // (IEDecoderLowerLimits) before it reads the input further: until then it
  // may start in a decoder whose hard limit is already below MemoryBytes, and
  // one whose hard limit is below the lowered one hands the request back,
  // which goes to a decoder that can give it (the pool's decoders serve
  // requests of every size without each lowering costing a new decoder).
  bool Narrows = false;
};

// How many times its wall-clock limit a request may take in all, its waits
// for a CPU included: a decoder kept from the CPU without end ends too.
constexpr int64_t IEDecoderWaitFactor = 4;

// The wall-clock watch of one request. `elapsedMs`: the time since the
// request reached a ready decoder (a new decoder's start-up, the libraries'
// set-up, is not the file's); `waitedMs`: of that time, how long the decoder
// waited for a CPU (TIERunQueueWait), which on a loaded machine is the
// machine's cost, not the file's. The limit counts the rest: the decoder's
// own CPU time and the time it slept or blocked (a decoder waiting on a pipe
// for ever is over it as on a quiet machine). The elapsed time itself is
// held to IEDecoderWaitFactor times the limit.
bool IEDecoderOverWallClock(const TIEDecoderLimits& limits, int64_t elapsedMs, int64_t waitedMs);

// How long a process has waited for a CPU (runnable, not running) since
// Start, as the system counts each of its threads' run delay: the longest
// wait of any one thread since then, so that threads kept waiting side by
// side count once. Never less than an earlier answer; 0 where the system
// does not count it.
class TIERunQueueWait {
public:
  void Start(pid_t pid);
  int64_t Ms();

private:
  pid_t pid_ = -1;
  std::vector<std::pair<int, int64_t>> start_;  // thread id, its run delay (ns) at Start
  int64_t most_ = 0;                              // ns
};

enum TIEDecoderOutcome {
  iedoDone,         // the reply is there
  iedoFailed,       // the work answered false (its own failure, within the limits)
  iedoOverMemory,   // killed: over the memory limit
  iedoOverTime,     // killed: over the CPU or the wall-clock limit
  iedoCrashed,      // the decoder ended without a reply by a fault of its own
  iedoCancelled,    // the caller's cancel flag was set
  iedoUnavailable,  // no decoder process could be had
  iedoStopped,      // the decoder was ended from outside (another process's kill, the out-of-memory killer)
};

// The bytes a reply streams after its block (TIEDecoderReply::Stream), read
// by the caller in the order they were added. They are outside input as the
// block is: the block says what they are, and each size it gives is checked
// against Left() before anything is allocated for it.
class TIEDecoderStream {
public:
  // Exactly `size` bytes into `out`; false (and every later read false)
  // when fewer are left, or the decoder ended or stalled before sending
  // them.
  bool Read(void* out, size_t size);
  // The same, into `count` places of `size` bytes each, place(i) giving the
  // address of the i-th (an image's rows), each asked once, in order.
  bool ReadRows(const std::function<uint8_t*(int32_t i)>& place, size_t size, int32_t count);
  // Bytes the decoder announced that are not read yet.
  uint64_t Left() const { return left_; }
  bool Failed() const { return failed_; }
  // The read ended because the request's cancel flag was set (Failed too).
  bool Cancelled() const { return cancelled_; }

private:
  friend struct TIEDecoderResultAccess;
  friend struct TIEDecoderStreamAccess;
  int fd_ = -1;
  uint64_t left_ = 0;
  // A framed stream (the caller pulls): the decoder's pid, the payload left
  // of the current frame, and for a pull frame where those bytes are in the
  // decoder's memory (the ranges from range_ on, the first one's start
  // advanced past what was read).
  pid_t pullFrom_ = 0;
  uint64_t frameLeft_ = 0;
  bool framePulls_ = false;
  std::vector<iovec> ranges_;
  size_t range_ = 0;
  // When the decoder has to have sent it all by (the steady clock's ms): a
  // decoder that stalls, or trickles, ends the read there.
  int64_t deadlineMs_ = 0;
  // The request's cancel flag, looked at while the stream is read.
  const std::atomic<bool>* cancel_ = nullptr;
  bool failed_ = false;
  bool cancelled_ = false;
};

// The reply block, mapped read-only in the caller. While a result in the
// decoder's reply block lives, that decoder serves no other request: it
// goes back to the pool when the result is destroyed.
struct TIEDecoderHold;
class TIEDecoderResult {
public:
  TIEDecoderResult() = default;
  ~TIEDecoderResult();
  TIEDecoderResult(TIEDecoderResult&& other) noexcept;
  TIEDecoderResult& operator=(TIEDecoderResult&& other) noexcept;
  TIEDecoderResult(const TIEDecoderResult&) = delete;
  TIEDecoderResult& operator=(const TIEDecoderResult&) = delete;

  TIEDecoderOutcome Outcome = iedoUnavailable;
  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  // Maps a sealed block (fd is taken over); false when it is not one.
  bool Map(int fd);
  // The bytes streamed after the block, to be read before the result goes:
  // a decoder whose stream was not read to its end is killed, not reused.
  TIEDecoderStream& Stream() { return stream_; }

private:
  friend struct TIEDecoderResultAccess;
  void Release();
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;             // data_ is a mapping of its own
  TIEDecoderHold* hold_ = nullptr;  // the decoder whose reply block data_ is in, or whose stream is read
  TIEDecoderStream stream_;
};

// Runs one request in a decoder and waits for it (a blocking call: make it
// from a worker thread, or from a tool's main thread). `cancel`, when given,
// is polled while the decoder works, and while what it streams is read (the
// reply's stream and its parts'): it has to outlive the result's reading.
// `progress`, when given, is called on the calling thread with what the
// decoder reports through IEDecoderReportProgress.
// `onPart`, when given, is called on the calling thread with each part the
// decoder sends before its reply (IEDecoderSendPart): its bytes, outside
// input to be checked as a reply's, valid during the call, and the bytes it
// streams (to be read during the call: a part whose stream is not read to
// its end ends the request as a crashed decoder does). Each part starts
// the request's CPU and wall-clock limits again; its memory limit holds from
// the request's start throughout. Answering false ends the request (the
// decoder is killed, iedoCancelled).
// `input`, when given (not -1), is an open descriptor of the file the
// request reads, handed to the decoder with the request (the caller keeps
// its own and closes it): the decoder reads it there
// (IEDecoderInputDescriptor) and needs no path to open.
TIEDecoderResult IERunInDecoder(const void* request, size_t size, const TIEDecoderLimits& limits,
                                const std::atomic<bool>* cancel = nullptr,
                                const std::function<void(int percent)>& progress = nullptr,
                                const std::function<bool(const uint8_t* data, size_t size, TIEDecoderStream& stream)>&
                                    onPart = nullptr,
                                int input = -1);
// In a decoder, while it works on a request: the descriptor of the file the
// caller handed over with it (IERunInDecoder's `input`; closed when the
// work returns), -1 when none came.
int IEDecoderInputDescriptor();
// In a decoder, while it works on a request: sends `part`, written as a
// reply is, to the caller ahead of the reply, and waits until the caller has
// read it (the part's block may then be written again). A request whose
// cost grows with its input's length (the frames of a long video) sends its
// results in parts, each within the request's limits: the CPU time starts
// again after each part. False when the caller wants no more or no part
// could be sent (end the work then); false outside a decoder.
bool IEDecoderSendPart(TIEDecoderReply& part);
// In a decoder, while it works on a request: how far it is (0..100), for the
// caller's progress. Does nothing outside a decoder.
void IEDecoderReportProgress(int percent);

// In a decoder, while it works on a request: its memory and CPU limits
// lowered to these, counted from the request's start as the limits it came
// with (a decoder that learned what it reads narrows what the caller had to
// allow for any input): the memory limit in the decoder, a hard one as
// every limit of a decoder (code in it cannot lift it again, and the pool
// sends that decoder only requests that fit under it), the CPU limit in the
// caller's watch, which the decoder tells. Never raises a limit; does
// nothing outside a decoder. The caller's own watch of the resident memory
// and the wall clock keeps the request's limits.
// False when the request came with Narrows and this decoder's hard limit is
// below the lowered memory limit: the work is to end at once (its answer is
// not read), and the request goes to another decoder.
bool IEDecoderLowerLimits(const TIEDecoderLimits& limits);

// Counters of the decoders since the start, in every build.
struct TIEDecoderCounters {
  uint64_t Started = 0;   // decoders forked
  uint64_t Requests = 0;  // requests sent
  uint64_t Killed = 0;    // decoders killed over a limit or a cancel, or ended by a fault or from outside
  uint64_t Retired = 0;   // decoders let go because their hard limits were below a request's
  size_t Idle = 0;        // decoders in the pool now, ready for a request
  uint64_t Pulled = 0;    // bytes of replies copied from the decoders' memory (IEDecoderAllowPull)
  uint64_t Readable = 0;  // decoders whose memory this process found it may read, at their start
};
TIEDecoderCounters IEDecoderCounters();
// Whether the rows a reply streams from memory the decoder keeps are copied
// from there by this process, where the system lets it read the decoder's
// memory (on by default), rather than sent through the stream: one copy
// between the two processes, no page handed over and given back. Off, every
// reply streams its bytes (tests compare the two).
void IEDecoderAllowPull(bool allow);

// How long a decoder beyond the warm ones stays in the pool unused before
// it is let go (ms; a negative value restores the default).
void IESetDecoderIdleTime(int64_t ms);
// Waits until the pool holds at most `count` decoders; false when that has
// not come within the time.
bool IEWaitDecoderPoolAtMost(size_t count, int64_t timeoutMs);

enum TIEDecoderEvent {
  iedeSignalled,  // a signal is about to be sent to the decoder
  iedeReaped,     // the decoder was handed to the starter to reap: no signal of ours reaches its pid again
};
// For tests: called with the decoder's process id at each of the events
// above, on whatever thread they happen. Empty to remove.
void IESetDecoderEventHook(std::function<void(pid_t, TIEDecoderEvent)> hook);

// For tests: called on the calling thread with the decoder's process id once
// a request has gone to it (a test may kill it there). Empty to remove.
void IESetDecoderRequestHook(std::function<void(pid_t)> hook);
