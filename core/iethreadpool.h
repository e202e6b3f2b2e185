// The holder that starts a batch of worker threads and waits for all of them,
// and the number of processor cores to split work over.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class TThread;

// Owns the threads added to it. A batch is a set of threads created suspended by
// the caller: Add starts each one, WaitAll waits for them and frees them in the
// order added. Used from one thread (the owner's); the workers never touch it.
//
// Starting an operating-system thread per worker costs far more than the small
// bands of a zoomed repaint take to filter, so a thread added suspended runs its
// Execute on one of a process-wide set of parked threads instead (a new one is
// made whenever none is idle, so a batch never waits behind another; idle ones
// end after a few seconds; a batch added on a background-priority thread runs
// on parked threads of background priority). Such a thread object is therefore never Started():
// its work is done when WaitAll returns. Execute's exceptions end the work
// quietly and OnTerminate runs after it, as for a started thread; the pool
// frees it whatever its FreeOnTerminate says. A thread that the caller started
// already is only waited for (it must not be one that frees itself).
class TIEThreadPool {
public:
  TIEThreadPool();
  // Waits for and frees every thread still held.
  ~TIEThreadPool();
  TIEThreadPool(const TIEThreadPool&) = delete;
  TIEThreadPool& operator=(const TIEThreadPool&) = delete;

  // Takes ownership of thread (not yet started) and starts it. Null is ignored.
  void Add(std::unique_ptr<TThread> thread);
  void Add(TThread* thread) { Add(std::unique_ptr<TThread>(thread)); }
  // Waits until every thread added has ended, then frees them all.
  void WaitAll();
  // Threads added and not yet waited for.
  int64_t Count() const { return static_cast<int64_t>(threads_.size()); }

  struct TBatch;

private:
  std::vector<std::unique_ptr<TThread>> threads_;
  std::unique_ptr<TBatch> batch_;
};

// Number of processor cores this process may run on, as the platform base
// counts them (logical processors of one core count once; affinity and CPU
// quota applied); 1 when nothing can be learned. Computed on first use and
// cached; safe to call from any thread.
int IEGetProcessorCoreCount();
// Forgets the cached core count, so the next call asks the system again
// (family start-up calls it).
void IEResetProcessorCoreCount();
