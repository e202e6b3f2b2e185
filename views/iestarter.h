// TIEStarter: the loader thread of a thumbnail view. It sleeps on its wake
// event and, each time it is woken, runs one loader cycle of its view: free
// the finished background reads, cancel the reads and forget the queued items
// that scrolled out of sight, start reads of queued items up to the view's
// pool size. After a cycle it can start nothing more (the queue is empty or
// the pool is full), so it waits again: queueing, a finished read, a scroll,
// StopLoading and termination wake it.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/base/threads.h"

class TVizidAdMView;

class TIEStarter : public TThread {
public:
  // The thread runs at once; its first act is to wait for the event, so the
  // view is set (SetView) before the first cycle uses it.
  TIEStarter();
  // Terminates the thread, wakes it and waits for its end.
  ~TIEStarter() override;

  void SetView(TVizidAdMView* view) { fView.store(view); }
  // Wakes the thread (auto-reset: one signal releases one wait). Any thread.
  void Signal();
  // Terminates, wakes and waits for the end of the thread.
  void Stop();

  // How many cycles ran, and how many wake signals were given.
  uint64_t Cycles() const { return fCycles.load(); }
  uint64_t Signals() const { return fSignals.load(); }

protected:
  void Execute() override;

private:
  TEvent fWake{false, false};
  std::atomic<TVizidAdMView*> fView{nullptr};
  std::atomic<uint64_t> fCycles{0};
  std::atomic<uint64_t> fSignals{0};
};
