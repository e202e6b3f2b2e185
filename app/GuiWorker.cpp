#include "app/GuiWorker.h"

#include <memory>
#include <utility>

#include "platform/base/threads.h"

TGuiWorker::~TGuiWorker() {
  fCancel.store(true, std::memory_order_release);
  Join();
}

void TGuiWorker::Join() {
  if (fThread.joinable()) fThread.join();
}

void TGuiWorker::Run(std::function<void()> work, std::function<void()> done) {
  Join();
  fCancel.store(false, std::memory_order_release);
  fRunning = true;
  fThread = std::thread([this, work = std::move(work), done = std::move(done)] {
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

TDisposer::~TDisposer() {
  {
    std::lock_guard<std::mutex> g(fLock);
    fStop = true;
  }
  fWake.notify_all();
  if (fThread.joinable()) fThread.join();
}

void TDisposer::Add(std::shared_ptr<void> object) {
  std::lock_guard<std::mutex> g(fLock);
  fQueue.push_back(std::move(object));
  if (!fThread.joinable())
    fThread = std::thread([this] {
      std::unique_lock<std::mutex> lock(fLock);
      for (;;) {
        fWake.wait(lock, [this] { return fStop || !fQueue.empty(); });
        if (fQueue.empty()) return;
        std::shared_ptr<void> next = std::move(fQueue.front());
        fQueue.pop_front();
        // Freed without the lock: the GUI thread never waits for it.
        lock.unlock();
        next.reset();
        lock.lock();
      }
    });
  else
    fWake.notify_one();
}
