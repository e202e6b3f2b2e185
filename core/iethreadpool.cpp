#include "core/iethreadpool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/loadbudget.h"
#include "platform/base/system.h"
#include "platform/base/threads.h"

// ---------------------------------------------------------------- parked threads

// Completion count of one pool's batch. The last worker to finish signals while
// holding the lock, so the pool cannot be gone before the worker lets go of it.
struct TIEThreadPool::TBatch {
  std::mutex m;
  std::condition_variable cv;
  int64_t pending = 0;
};

namespace {

// Runs a thread object's Execute on the calling thread.
struct TThreadRunner : TThread {
  static void Run(TThread& t) {
    try {
      (t.*&TThreadRunner::Execute)();
    } catch (...) {
      // As on a thread of its own: a worker's exception just ends its work.
    }
    if (t.OnTerminate) {
      try {
        t.OnTerminate(&t);
      } catch (...) {
      }
    }
  }
};

struct TTask {
  TThread* thread;
  TIEThreadPool::TBatch* batch;
  std::shared_ptr<TIELoadBudget> load;  // the load the adding thread works for: the worker charges it too
};

// Operating-system threads parked on a condition variable, shared by every
// pool of the process. Made on first use and never destroyed, so that threads
// still parked at exit never meet a destroyed lock. There are two sets: a
// batch added on a background-priority thread runs on background threads (its
// work must not take the GUI thread's core), any other on normal ones (a
// thread's priority cannot be raised again, so the two never share threads).
class TParkedThreads {
public:
  static TParkedThreads& Instance(bool background) {
    static TParkedThreads* normal = new TParkedThreads(false);
    static TParkedThreads* lowered = new TParkedThreads(true);
    return background ? *lowered : *normal;
  }

  void Submit(const TTask& task) {
    std::unique_lock<std::mutex> lk(m_);
    queue_.push_back(task);
    // Every queued task needs a free thread: when enough are parked, wake one
    // (it wakes the next while tasks remain, so the caller pays for one wake-up
    // per batch); else add a thread, so that nested batches never starve.
    if (waiting_ >= static_cast<int64_t>(queue_.size())) {
      WakeOne();
      return;
    }
    lk.unlock();
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (...) {
      // No thread to be had: take the task back unless a thread got to it.
      lk.lock();
      const auto it = std::find_if(queue_.begin(), queue_.end(),
                                   [&](const TTask& t) { return t.thread == task.thread; });
      if (it == queue_.end()) return;
      queue_.erase(it);
      throw;
    }
  }

private:
  explicit TParkedThreads(bool background) : background_(background) {}

  void WakeOne() {
    if (wakePending_) return;
    wakePending_ = true;
    cv_.notify_one();
  }

  void Loop() {
    constexpr auto kIdleLife = std::chrono::seconds(5);
    if (background_) SetCurrentThreadBackground();
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      if (!queue_.empty()) {
        TTask task = queue_.front();
        queue_.pop_front();
        if (!queue_.empty() && waiting_ > 0) WakeOne();
        lk.unlock();
        {
          TIELoadJoin join(task.load);
          TThreadRunner::Run(*task.thread);
        }
        {
          std::lock_guard<std::mutex> g(task.batch->m);
          if (--task.batch->pending == 0) task.batch->cv.notify_all();
        }
        lk.lock();
        continue;
      }
      ++waiting_;
      const std::cv_status st = cv_.wait_for(lk, kIdleLife);
      --waiting_;
      // Whichever thread wakes (notified or not) looks at the queue next and
      // passes the wake-up on, so the pending one is used up.
      wakePending_ = false;
      if (st == std::cv_status::timeout && queue_.empty()) return;
    }
  }

  const bool background_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<TTask> queue_;
  int64_t waiting_ = 0;     // threads parked in the wait
  bool wakePending_ = false;  // a wake-up was sent and no thread has woken since
};

}  // namespace

// ---------------------------------------------------------------- TIEThreadPool

TIEThreadPool::TIEThreadPool() : batch_(std::make_unique<TBatch>()) {}

TIEThreadPool::~TIEThreadPool() { WaitAll(); }

void TIEThreadPool::Add(std::unique_ptr<TThread> thread) {
  if (!thread) return;
  threads_.push_back(std::move(thread));
  TThread* t = threads_.back().get();
  if (t->Started()) return;  // the caller started it: only waited for
  t->FreeOnTerminate = false;  // the pool frees it
  {
    std::lock_guard<std::mutex> g(batch_->m);
    ++batch_->pending;
  }
  try {
    TParkedThreads::Instance(CurrentThreadIsBackground()).Submit({t, batch_.get(), IECurrentLoad()});
  } catch (...) {
    std::lock_guard<std::mutex> g(batch_->m);
    --batch_->pending;
    throw;
  }
}

void TIEThreadPool::WaitAll() {
  {
    std::unique_lock<std::mutex> lk(batch_->m);
    batch_->cv.wait(lk, [this] { return batch_->pending == 0; });
  }
  std::vector<std::unique_ptr<TThread>> batch;
  batch.swap(threads_);
  for (auto& t : batch) {
    t->WaitFor();  // returns at once unless the caller had started it
    t.reset();
  }
}

// ---------------------------------------------------------------- core count

namespace {

std::atomic<int> g_coreCount{-1};

}  // namespace

int IEGetProcessorCoreCount() {
  int n = g_coreCount.load(std::memory_order_acquire);
  if (n != -1) return n;
  // The platform base counts the distinct cores of the processors this process
  // may run on, capped by its CPU quota, and answers 1 when it cannot tell.
  n = std::max(1, GetProcessorCoreCount());
  // Threads that ask at once compute the same value; the first store wins.
  int expected = -1;
  if (!g_coreCount.compare_exchange_strong(expected, n, std::memory_order_acq_rel)) return expected;
  return n;
}

void IEResetProcessorCoreCount() { g_coreCount.store(-1, std::memory_order_release); }
