// The fixed cost of one batch of resampling workers: starting core-count
// trivial threads through the pool and waiting for them, against waking the
// same number of persistent threads parked on a condition variable.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/iethreadpool.h"
#include "platform/base/threads.h"

namespace {

std::atomic<int> g_sink{0};

class TrivialWorker : public TThread {
protected:
  void Execute() override { g_sink.fetch_add(1, std::memory_order_relaxed); }
};

void BM_ThreadPoolBatch(benchmark::State& state) {
  const int n = IEGetProcessorCoreCount();
  for (auto _ : state) {
    TIEThreadPool pool;
    for (int i = 0; i < n; ++i) pool.Add(new TrivialWorker);
    pool.WaitAll();
  }
  state.counters["workers"] = n;
}
BENCHMARK(BM_ThreadPoolBatch)->UseRealTime();

// The peer: threads created once, woken per batch, reporting back when done.
class ParkedThreads {
public:
  explicit ParkedThreads(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void RunBatch() {
    {
      std::lock_guard<std::mutex> g(m_);
      ++generation_;
      pending_ = static_cast<int>(threads_.size());
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lk(m_);
    done_.wait(lk, [this] { return pending_ == 0; });
  }

private:
  void Loop() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      wake_.wait(lk, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      lk.unlock();
      g_sink.fetch_add(1, std::memory_order_relaxed);
      lk.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex m_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  uint64_t generation_ = 0;
  int pending_ = 0;
  bool quit_ = false;
};

void BM_ParkedThreadsBatch(benchmark::State& state) {
  const int n = IEGetProcessorCoreCount();
  ParkedThreads parked(n);
  for (auto _ : state) parked.RunBatch();
  state.counters["workers"] = n;
}
BENCHMARK(BM_ParkedThreadsBatch)->UseRealTime();

}  // namespace
