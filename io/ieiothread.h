// Background work of the I/O component: the queue of calls that a component
// with AsyncMode set runs on a worker thread of its own.
//
// One queue per component. Its calls run one at a time, in the order queued,
// on one worker thread: the queue starts the worker when a call arrives and
// none runs, and the worker ends when it finds the queue empty. So the calls
// of one component never overlap (they share its working bitmap, Params and
// Aborting), and a component with nothing to do holds no thread.
//
// Each call ends with exactly one DoFinishWork of its component: the entry
// points finish themselves; when a call ends without having finished (an
// exception before its finish, or a call that never reached one), the worker
// finishes it, after setting Aborting when an exception ended it. No exception
// leaves the worker.
//
// Stop requests: Aborting set from outside the worker while calls are queued
// or running (TVizidAdIO::WaitThreads(true), a cancel from another thread)
// stops every call queued up to then, even one that has not yet started: the
// "Aborting := false" with which its load or save begins keeps the flag set.
// Calls queued after the request are not affected.
//
// Waiting: Wait returns once no call is queued or running; any number of
// threads may wait at once. The worker never waits on another thread, the GUI
// thread included: what it tells a view is posted. On the worker itself Wait
// returns at once (a thread never waits for itself).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TVizidAdIO;

class TIEIOThread : public std::enable_shared_from_this<TIEIOThread> {
public:
  using TCall = std::function<void()>;

  // The queue of Owner (not owned; the owner tells Release when it goes).
  static std::shared_ptr<TIEIOThread> Create(TVizidAdIO* Owner);
  ~TIEIOThread();
  TIEIOThread(const TIEIOThread&) = delete;
  TIEIOThread& operator=(const TIEIOThread&) = delete;

  // Appends a call and starts the worker when none runs. Callable from any
  // thread but the worker's own (whose calls run in place instead). Raises
  // (and queues nothing) when no thread can be started.
  void Queue(TCall Call);
  // True on the worker thread.
  bool IsInside() const;
  // Waits until no call is queued or running, then for the worker's end.
  // Returns at once on the worker.
  void Wait();

  // Stops every call queued so far (see above) and answers true; false when
  // none is queued or running.
  bool RequestStop();
  // True on the worker while it runs a call that a stop request covers.
  bool StopsCurrentCall() const;

  // The owner's DoFinishWork ran (counted only on the worker).
  void NoteFinish();
  // True when a progress per cent posted from the worker differs from the
  // last one posted during the same call (the worker forgets it at each call).
  bool ProgressChanged(int Per);

  // The owner goes away: on the worker itself, the calls not yet started are
  // dropped (nothing of the owner may run any more) and the worker is left to
  // end on its own; elsewhere (after Wait) the ended worker is joined.
  void Release();

private:
  explicit TIEIOThread(TVizidAdIO* Owner) : fOwner(Owner) {}
  struct TEntry {
    TCall Call;
    uint64_t Serial;
  };
  void Run();
  void RunOne(TVizidAdIO* Owner, TEntry& Entry);

  mutable std::mutex fLock;         // guards everything below but the atomics
  std::condition_variable fIdle;    // notified (all) when the worker ends
  std::deque<TEntry> fCalls;
  TVizidAdIO* fOwner;               // nil once the owner is gone
  std::thread fThread;              // the running or ended, not yet joined, worker
  bool fRunning = false;            // a worker runs (from its start to its end)
  bool fBusy = false;               // the worker runs a call
  uint64_t fLastSerial = 0;         // serial of the last queued call (from 1)
  std::atomic<uint64_t> fCurrentSerial{0};  // the call the worker runs
  std::atomic<uint64_t> fStopThrough{0};    // calls up to this serial are stopped
  std::atomic<int> fLastPer{-1};
  bool fFinished = false;           // worker only: the current call finished
};
