// A place where test readers running on worker threads wait until the test
// lets them go on. A held read gives up when its abort flag is set, as real
// readers do at their next row, or when a bound that no test should come
// near runs out; TimedOut() then tells the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/ieprogress.h"

class THeldReads {
public:
  bool TimedOut() {
    std::lock_guard<std::mutex> g(m_);
    return timedOut_;
  }

protected:
  // With lk held on m_, waits until open() holds: false when the read gives
  // up, at its abort flag while heedAbort() holds, or at the bound.
  template <class TOpen, class THeed>
  bool Hold(std::unique_lock<std::mutex>& lk, TIOProgressRecord& pr, std::chrono::steady_clock::duration bound,
            TOpen open, THeed heedAbort) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!open()) {
      if (heedAbort() && pr.IsAborting()) return false;
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut_ = true;
        return false;
      }
      // The abort flag has no notification of its own: look at it again soon.
      cv_.wait_for(lk, std::chrono::milliseconds(2));
    }
    return true;
  }
  template <class TOpen>
  bool Hold(std::unique_lock<std::mutex>& lk, TIOProgressRecord& pr, std::chrono::steady_clock::duration bound,
            TOpen open) {
    return Hold(lk, pr, bound, open, [] { return true; });
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool timedOut_ = false;
};
