#include "platform/base/threads.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define LUMARIS_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMARIS_TSAN_BUILD 1
#endif
#endif
#ifdef LUMARIS_TSAN_BUILD
#include <sanitizer/tsan_interface.h>
#endif

void TEvent::SetEvent() {
  // Notify under the lock: a waiter that wakes may destroy the event as soon
  // as it can take the lock, so the event must not be touched after that.
  std::lock_guard<std::mutex> g(m_);
  state_ = true;
  if (manual_) cv_.notify_all();
  else cv_.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> g(m_);
  state_ = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(m_);
  if (timeoutMs == INFINITE) {
    cv_.wait(lk, [this] { return state_; });
  } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return state_; })) {
    return wrTimeout;
  }
  if (!manual_) state_ = false;
  return wrSignaled;
}

TThread::~TThread() {
  Terminate();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

void TThread::Start() {
  std::lock_guard<std::mutex> g(startLock_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void TThread::Run() {
  // Wait until Start has stored the thread object, so that a thread that ends
  // at once can still detach itself.
  { std::lock_guard<std::mutex> g(startLock_); }
  if (Background) SetCurrentThreadBackground();
  try {
    Execute();
  } catch (...) {
    // A worker's exception must not end the process; the thread just ends.
  }
  if (OnTerminate) {
    try {
      OnTerminate(this);
    } catch (...) {
    }
  }
  if (FreeOnTerminate) {
    thread_.detach();
    delete this;
    return;
  }
  finished_.store(true);
}

int TThread::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return ReturnValue;
}

namespace {
thread_local bool t_background = false;
}  // namespace

bool SetCurrentThreadBackground() {
  t_background = true;
  // PRIO_PROCESS with a thread id reads or sets that one thread's nice level
  // on Linux; the process's own level is its main thread's.
  const int level = std::min(19, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())) + kBackgroundNiceSteps);
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), level) == 0;
}

bool CurrentThreadIsBackground() { return t_background; }

namespace {
std::mutex g_postMutex;
std::deque<std::function<void()>> g_posted;

// A posted call travels as an event that the GUI thread's queue owns: the GUI
// thread runs it and then deletes it, so the call and everything it captured
// die on that thread. (A queued functor would be freed by whichever thread
// drops the last reference, possibly the poster while the GUI thread still
// reads the captures.)
const QEvent::Type kPostedCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class TPostedCallEvent final : public QEvent {
 public:
  explicit TPostedCallEvent(std::function<void()> fn) : QEvent(kPostedCallEvent), Fn(std::move(fn)) {}
  std::function<void()> Fn;
};

// Qt's event queue orders a post before its delivery, but it locks and wakes
// through code the thread sanitizer does not see; tell it so.
[[maybe_unused]] char g_postOrder;
inline void MarkPosted() {
#ifdef LUMARIS_TSAN_BUILD
  __tsan_release(&g_postOrder);
#endif
}
inline void MarkDelivered() {
#ifdef LUMARIS_TSAN_BUILD
  __tsan_acquire(&g_postOrder);
#endif
}

class TPostedCallReceiver final : public QObject {
 public:
  bool event(QEvent* e) override {
    MarkDelivered();
    if (e->type() != kPostedCallEvent) return QObject::event(e);
    auto* call = static_cast<TPostedCallEvent*>(e);
    if (call->Fn) call->Fn();
    return true;
  }
};

// One receiver per process, living on the application's thread; it stays
// reachable from here until the process ends.
std::mutex g_receiverMutex;
TPostedCallReceiver* g_receiver = nullptr;

QObject* PostedCallReceiver(QCoreApplication* app) {
  std::lock_guard<std::mutex> g(g_receiverMutex);
  if (!g_receiver || g_receiver->thread() != app->thread()) {
    g_receiver = new TPostedCallReceiver;
    g_receiver->moveToThread(app->thread());
  }
  return g_receiver;
}
}  // namespace

void PostToGuiThread(std::function<void()> fn) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QObject* receiver = PostedCallReceiver(app);
    auto* call = new TPostedCallEvent(std::move(fn));
    MarkPosted();
    QCoreApplication::postEvent(receiver, call);
    return;
  }
  std::lock_guard<std::mutex> g(g_postMutex);
  g_posted.push_back(std::move(fn));
}

void NoteEventDelivery() { MarkDelivered(); }

int ProcessPostedCalls() {
  int n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(g_postMutex);
      if (g_posted.empty()) break;
      fn = std::move(g_posted.front());
      g_posted.pop_front();
    }
    fn();
    ++n;
  }
  return n;
}

bool IsGuiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app) return QThread::currentThread() == app->thread();
  return ::gettid() == ::getpid();
}

namespace {
// The process whose application object was made: a child forked from it
// (a test's sandbox) holds a copy of the object but no window, and may start
// no threads there.
std::atomic<pid_t> g_applicationPid{0};
void RecordApplicationPid() { g_applicationPid.store(::getpid()); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(RecordApplicationPid)

bool IsWindowThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread() && g_applicationPid.load() == ::getpid();
}

bool IsServingWindowEvents() { return IsWindowThread() && QThread::currentThread()->loopLevel() > 0; }

TIEReleaser::~TIEReleaser() {
  {
    std::lock_guard<std::mutex> g(fLock);
    fStop = true;
  }
  fWake.notify_all();
  if (fThread.joinable()) fThread.join();
}

void TIEReleaser::Release(std::function<void()> release) {
  if (!release) return;
  std::lock_guard<std::mutex> g(fLock);
  fQueue.push_back(std::move(release));
  if (!fThread.joinable())
    fThread = std::thread([this] {
      std::unique_lock<std::mutex> lock(fLock);
      for (;;) {
        fWake.wait(lock, [this] { return fStop || !fQueue.empty(); });
        if (fQueue.empty()) return;
        std::function<void()> next = std::move(fQueue.front());
        fQueue.pop_front();
        // Run without the lock: the thread that hands a release over never
        // waits for one.
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
      }
    });
  else
    fWake.notify_one();
}

TIEReleaser& BackgroundReleaser() {
  static TIEReleaser* releaser = new TIEReleaser;
  return *releaser;
}
