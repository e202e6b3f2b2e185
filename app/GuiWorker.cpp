#include "app/GuiWorker.h"

#include <QMetaObject>

#include <memory>
#include <utility>

TGuiWorker::~TGuiWorker() {
  fCancel.store(true, std::memory_order_release);
  Join();
}

void TGuiWorker::Join() {
  if (fThread.joinable()) fThread.join();
}

void TGuiWorker::Run(QObject* context, std::function<void()> work, std::function<void()> done) {
  Join();
  fCancel.store(false, std::memory_order_release);
  fContext = context;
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
  // Queued on the context's (GUI) thread; dropped with the context.
  auto shared = std::make_shared<std::function<void()>>(std::move(step));
  QMetaObject::invokeMethod(fContext, [shared] { (*shared)(); }, Qt::QueuedConnection);
}
