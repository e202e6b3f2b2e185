// Work the GUI thread must not wait on (a decode, an encode, the clipboard's
// conversion): it runs on a worker thread, and what follows it runs on the
// GUI thread once it is done, so that every event of the window stays short.
#pragma once
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/threads.h"

// One worker thread at a time, owned by a window. Run starts work on it;
// done then runs on the GUI thread, unless the worker (with its window) has
// gone by then. Post hands a step of the work to the GUI thread the same way
// (from the worker). The steps go through the program's posted calls, whose
// order the thread sanitizer sees. The destructor waits for a running work,
// which never waits on the GUI thread; a work may read Cancelled() to stop
// early.
class TGuiWorker {
public:
  TGuiWorker() : fAlive(std::make_shared<char>(0)) {}
  ~TGuiWorker();
  TGuiWorker(const TGuiWorker&) = delete;
  TGuiWorker& operator=(const TGuiWorker&) = delete;

  // GUI thread. A work still running is waited for first.
  void Run(std::function<void()> work, std::function<void()> done);
  // From the worker: step runs on the GUI thread, in the order posted.
  void Post(std::function<void()> step);
  // From Run until its done has started (GUI thread).
  bool Running() const { return fRunning; }
  bool Cancelled() const { return fCancel.load(std::memory_order_acquire); }
  // GUI thread: asks the running work to stop (it reads Cancelled()).
  void Cancel() {
    if (fRunning) fCancel.store(true, std::memory_order_release);
  }
  const std::atomic<bool>& CancelFlag() const { return fCancel; }

private:
  void Join();
  // Gone with the worker: a step posted before is dropped then.
  std::shared_ptr<char> fAlive;
  std::thread fThread;
  bool fRunning = false;
  std::atomic<bool> fCancel{false};
};

// GUI thread: runs work on worker (not running) and returns once it is done,
// an exception of work raised again here. Meanwhile the GUI thread goes on
// with all its events and the steps the work posts. With userInput the user's
// input is served too, and the caller keeps what the work reads from changing
// (a modal window whose controls are off but its Cancel, which calls
// worker.Cancel()); without it the input stays queued until the work is done.
void RunAndWait(TGuiWorker& worker, const std::function<void()>& work, bool userInput = true);

// While it lives, Esc pressed anywhere in window calls stop: the widget
// that has the focus (a list, once the buttons are off for a work) may take
// the key for itself, and the window's own handling would not see it.
class TEscapeWatch : public QObject {
public:
  TEscapeWatch(QObject* window, std::function<void()> stop);
  ~TEscapeWatch() override;
  TEscapeWatch(const TEscapeWatch&) = delete;
  TEscapeWatch& operator=(const TEscapeWatch&) = delete;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QObject* fWindow;
  std::function<void()> fStop;
};

// Frees what it is handed on a thread of its own (TIEReleaser), in the order
// handed, so that letting go of a large block (an image of hundreds of
// megabytes that an undo step held) costs the GUI thread nothing. The
// destructor frees what is left and joins the thread.
class TDisposer {
public:
  // Any thread.
  template <class T>
  void Dispose(std::unique_ptr<T> object) {
    if (object) Add(std::shared_ptr<void>(std::move(object)));
  }
  // What the last owner frees (a block with its own deleter).
  void Dispose(std::shared_ptr<void> object) {
    if (object) Add(std::move(object));
  }

private:
  void Add(std::shared_ptr<void> object) {
    fReleaser.Release([object = std::move(object)]() mutable { object.reset(); });
  }
  TIEReleaser fReleaser;
};
