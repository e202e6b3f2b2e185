/*
 * Runs work on a thread and brings what follows back to the GUI thread as a posted call. Run's
 * completion travels through Post like any other step, and RunAndWait handles events until that
 * completion sets its flag. fRunning is touched on the GUI thread only, while fCancel crosses
 * threads and is atomic.
 */
#include "app/GuiWorker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QWidget>

#include <exception>
#include <memory>
#include <utility>

#include "platform/base/threads.h"

TGuiWorker::~TGuiWorker() {
  // Set before the join, so work that reads Cancelled() can shorten the wait.
  fCancel.store(true, std::memory_order_release);
  Join();
}

void TGuiWorker::Join() {
  if (fThread.joinable()) fThread.join();
}

void TGuiWorker::Run(std::function<void()> work, std::function<void()> done) {
  // Needed even after finished work: assigning to a still joinable std::thread ends the program.
  Join();
  fCancel.store(false, std::memory_order_release);
  fRunning = true;
  fThread = std::thread([this, work = std::move(work), done = std::move(done)] {
    // An exception leaving work would end the program, which is why RunAndWait catches inside its
    // own.
    work();
    Post([this, done] {
      fRunning = false;
      if (done) done();
    });
  });
}

void TGuiWorker::Post(std::function<void()> step) {
  // The token is read here only while the worker runs, and the destructor
  // joins the worker before it goes.
  std::weak_ptr<char> alive = fAlive;
  PostToGuiThread([alive, step = std::move(step)] {
    if (alive.lock()) step();
  });
}

void RunAndWait(TGuiWorker& worker, const std::function<void()>& work, bool userInput) {
  std::exception_ptr failed;
  bool finished = false;
  worker.Run(
      [&work, &failed] {
        try {
          work();
        } catch (...) {
          failed = std::current_exception();
        }
      },
      [&finished] { finished = true; });
  const QEventLoop::ProcessEventsFlags flags =
      userInput ? QEventLoop::WaitForMoreEvents : QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents;
  while (!finished) QCoreApplication::processEvents(flags);
  // Read without a lock: the worker wrote it before posting the completion.
  if (failed) std::rethrow_exception(failed);
}

TEscapeWatch::TEscapeWatch(QObject* window, std::function<void()> stop) : fWindow(window), fStop(std::move(stop)) {
  QCoreApplication::instance()->installEventFilter(this);
}

TEscapeWatch::~TEscapeWatch() { QCoreApplication::instance()->removeEventFilter(this); }

bool TEscapeWatch::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget) return false;
  if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return false;
  if (widget->window() != fWindow) return false;
  if (fStop) fStop();
  return true;
}
