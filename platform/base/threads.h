// Threads, locks and events of the class-library stand-in, and posting a call
// to the GUI thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A critical section (recursive, as the operating system's is).
class TCriticalSection {
public:
  void Enter() { m_.lock(); }
  void Leave() { m_.unlock(); }
  bool TryEnter() { return m_.try_lock(); }
  // BasicLockable, so std::lock_guard works.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

private:
  std::recursive_mutex m_;
};

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// A manual- or auto-reset event.
class TEvent {
public:
  explicit TEvent(bool manualReset = true, bool initialState = false)
      : manual_(manualReset), state_(initialState) {}
  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool state_;
};

// A worker thread: derive and override Execute. The thread starts at Start()
// (or at construction when createSuspended is false, after the derived
// constructor: call Start() from it). The destructor terminates and waits,
// unless called from the thread itself.
class TThread {
public:
  explicit TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Waits for the end of Execute; returns ReturnValue.
  int WaitFor();
  bool Finished() const { return finished_.load(); }
  bool Started() const { return thread_.joinable(); }
  int ReturnValue = 0;
  std::function<void(TThread*)> OnTerminate;

protected:
  virtual void Execute() = 0;

private:
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
};

// Runs fn on the GUI thread later. With a Qt application object the call goes
// through its event loop; without one it is queued until ProcessPostedCalls runs
// (headless tools and tests). Safe to call from any thread.
void PostToGuiThread(std::function<void()> fn);
// Runs the calls queued while no application object existed; returns how many ran.
int ProcessPostedCalls();
bool IsGuiThread();
