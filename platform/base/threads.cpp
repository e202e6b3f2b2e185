#include "platform/base/threads.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <deque>
#include <unistd.h>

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
std::mutex g_postMutex;
std::deque<std::function<void()>> g_posted;
}  // namespace

void PostToGuiThread(std::function<void()> fn) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    return;
  }
  std::lock_guard<std::mutex> g(g_postMutex);
  g_posted.push_back(std::move(fn));
}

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
