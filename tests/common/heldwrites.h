// Holds the write-backs of store windows (TIEFileBuffer), and the cuts and
// grows of stores' files (both counted as cuts), until the test lets them go, and fails those the test names. A write asked for while held on
// the thread that made the holder (the test's, the GUI thread) is one that
// thread would have waited for (a cut too): it is counted, not held, so that a store that
// writes on its caller's thread fails the test instead of hanging it. A held
// write gives up at a bound no test comes near; TimedOut() then tells.
// Make the holder before the stores it watches, so that it outlives their
// writer threads, and a TLetWritesGo after them, so that a test that ends
// early lets the writes go before a store waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/iefilebuffer.h"

class THeldWrites {
public:
  THeldWrites() : caller_(std::this_thread::get_id()) {
    IESetWindowWriteHookForTesting([this](int64_t position, int64_t size) { return Write(position, size); });
    IESetFileCutHookForTesting([this](int64_t size) { return Cut(size); });
  }
  ~THeldWrites() {
    Release();
    IESetWindowWriteHookForTesting(nullptr);
    IESetFileCutHookForTesting(nullptr);
  }
  THeldWrites(const THeldWrites&) = delete;
  THeldWrites& operator=(const THeldWrites&) = delete;

  void Hold() {
    std::lock_guard<std::mutex> g(m_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
    cv_.notify_all();
  }
  // Writes of windows that start at position fail from now on.
  void FailAt(int64_t position) {
    std::lock_guard<std::mutex> g(m_);
    failAt_.insert(position);
  }
  // Cuts of a file to size fail from now on.
  void FailCutTo(int64_t size) {
    std::lock_guard<std::mutex> g(m_);
    failCutTo_.insert(size);
  }
  void Heal() {
    std::lock_guard<std::mutex> g(m_);
    failAt_.clear();
    failCutTo_.clear();
  }
  // Writes asked for on the holder's own thread while writes were held.
  int OnCallerWhileHeld() {
    std::lock_guard<std::mutex> g(m_);
    return onCallerHeld_;
  }
  // Writes asked for on other threads (the stores' writers).
  int OffCaller() {
    std::lock_guard<std::mutex> g(m_);
    return offCaller_;
  }
  // Writes of windows that start at position asked for on other threads.
  int OffCallerAt(int64_t position) {
    std::lock_guard<std::mutex> g(m_);
    const auto found = offCallerAt_.find(position);
    return found == offCallerAt_.end() ? 0 : found->second;
  }
  // Cuts asked for on other threads (the stores' writers).
  int CutsOffCaller() {
    std::lock_guard<std::mutex> g(m_);
    return cutsOffCaller_;
  }
  // Waits until n cuts in all have reached the holder on other threads (and
  // are held there while writes are held).
  void AwaitCuts(int n) {
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, std::chrono::seconds(120), [&] { return cutsOffCaller_ >= n; })) timedOut_ = true;
  }
  bool TimedOut() {
    std::lock_guard<std::mutex> g(m_);
    return timedOut_;
  }

private:
  bool Write(int64_t position, int64_t) {
    std::unique_lock<std::mutex> g(m_);
    if (std::this_thread::get_id() == caller_) {
      if (held_) ++onCallerHeld_;
    } else {
      ++offCaller_;
      ++offCallerAt_[position];
      if (!cv_.wait_for(g, std::chrono::seconds(120), [&] { return !held_; })) timedOut_ = true;
    }
    return failAt_.count(position) == 0;
  }
  bool Cut(int64_t size) {
    std::unique_lock<std::mutex> g(m_);
    if (std::this_thread::get_id() == caller_) {
      if (held_) ++onCallerHeld_;
    } else {
      ++cutsOffCaller_;
      cv_.notify_all();
      if (!cv_.wait_for(g, std::chrono::seconds(120), [&] { return !held_; })) timedOut_ = true;
    }
    return failCutTo_.count(size) == 0;
  }

  const std::thread::id caller_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool timedOut_ = false;
  int onCallerHeld_ = 0, offCaller_ = 0, cutsOffCaller_ = 0;
  std::set<int64_t> failAt_, failCutTo_;
  std::map<int64_t, int> offCallerAt_;
};

// Lets the held writes go when it leaves its scope.
class TLetWritesGo {
public:
  explicit TLetWritesGo(THeldWrites& writes) : writes_(writes) {}
  ~TLetWritesGo() { writes_.Release(); }
  TLetWritesGo(const TLetWritesGo&) = delete;
  TLetWritesGo& operator=(const TLetWritesGo&) = delete;

private:
  THeldWrites& writes_;
};
