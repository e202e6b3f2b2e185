// Threads, locks and events of the class-library stand-in, and posting a call
// to the GUI thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// Background priority: a thread that does work nobody waits on at this
// moment (a filtered frame that replaces a shown one, a thumbnail) gives its
// core up whenever a normal thread, the GUI thread above all, wants it, and
// takes what is left. On Linux it runs kBackgroundNiceSteps nice levels below
// the process (at most 19) under the normal policy: the GUI thread gets about
// nine tenths of a core it shares with one such thread, and the thread still
// gets its turn on a busy machine (the idle policy or nice 19 would starve it
// there, and hold up the GUI thread whenever it waits on the rows the thread
// is reading). It is for the rest of the thread's life: an unprivileged
// process may lower a thread's priority but not raise it again.
constexpr int kBackgroundNiceSteps = 10;
// Lowers the calling thread to background priority; false when the system
// refused (the thread then counts as background all the same, so that the work
// it hands on goes to background threads too).
bool SetCurrentThreadBackground();
// True on a thread that SetCurrentThreadBackground (or TThread::Background) lowered.
bool CurrentThreadIsBackground();

// A worker thread: derive and override Execute. The thread runs from Start().
// The destructor sets Terminated and waits for the end, unless it runs on the
// thread itself; a derived class whose Execute uses its own members calls
// WaitFor() in its own destructor, since those members go first.
// An exception that leaves Execute ends the thread, not the process.
// OnTerminate runs on the worker thread after Execute (post to the GUI thread
// from it when it touches windows). With FreeOnTerminate set (before Start or
// inside Execute) the object deletes itself after that; nobody may then wait
// for it or delete it.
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
  bool FreeOnTerminate = false;
  // Set before Start: the thread runs at background priority (see
  // SetCurrentThreadBackground).
  bool Background = false;
  std::function<void(TThread*)> OnTerminate;

protected:
  virtual void Execute() = 0;

private:
  void Run();
  std::mutex startLock_;  // held by Start until thread_ is set
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
};

// Runs fn on the GUI thread later, never inside the call (even on the GUI
// thread). With a Qt application object the call goes through its event loop;
// without one it is queued until ProcessPostedCalls runs (headless tools and
// tests). Safe to call from any thread; calls run in the order posted.
void PostToGuiThread(std::function<void()> fn);
// Runs the calls queued while no application object existed; returns how many
// ran. Call it on the GUI thread.
int ProcessPostedCalls();

// GUI thread, as it begins to deliver any event: what was posted so far (the
// posted call's event and its receiver, made by the thread that posted first)
// is ordered before what the delivery reads, for the thread sanitizer too,
// which does not see the locks of Qt's queue. An application-wide event filter
// sees a posted call before its receiver does.
void NoteEventDelivery();
// True on the thread of the Qt application object; without one, on the
// process's main thread.
bool IsGuiThread();
// True only on the thread of a Qt application object (a window's thread):
// never in a process without one (a decoder process, a headless tool), nor
// in a child forked from the window's process.
bool IsWindowThread();
// True on the window's thread while it runs an event loop (the program's
// from its start-up to its end, and a dialog's): each event it handles
// there must end at once.
bool IsServingWindowEvents();

// Runs what it is handed (the release of a large block: an image of hundreds
// of megabytes, a mapping) on a thread of its own, in the order handed, so
// that letting go of it costs the GUI thread nothing. The thread starts with
// the first release; the destructor runs what is left and joins it.
class TIEReleaser {
public:
  TIEReleaser() = default;
  ~TIEReleaser();
  TIEReleaser(const TIEReleaser&) = delete;
  TIEReleaser& operator=(const TIEReleaser&) = delete;
  // Any thread.
  void Release(std::function<void()> release);

private:
  std::mutex fLock;
  std::condition_variable fWake;
  std::deque<std::function<void()>> fQueue;
  bool fStop = false;
  std::thread fThread;
};

// The process's own releaser, for blocks no owner waits on (a large mapping
// that AlignedFree lets go of on the GUI thread). Never destroyed: what is
// still queued at exit goes with the process.
TIEReleaser& BackgroundReleaser();
