// The worker of the I/O component's background calls, and the component's
// side of it: the background rule, waiting, the abort flag with its stop
// request, and the calls posted to an attached view.
#include "io/ieiothread.h"

#include <exception>

#include "io/vizidadio.h"
#include "platform/base/threads.h"
#include "platform/graphics/image.h"

namespace {
// The queue whose worker this thread is (nil on every other thread).
thread_local const TIEIOThread* tWorkerOf = nullptr;
}  // namespace

// ---------------------------------------------------------------------------
// The queue and its worker

std::shared_ptr<TIEIOThread> TIEIOThread::Create(TVizidAdIO* Owner) {
  return std::shared_ptr<TIEIOThread>(new TIEIOThread(Owner));
}

TIEIOThread::~TIEIOThread() {
  // Normally the owner has joined the worker already (Release). The last
  // reference may be the worker's own, when its owner was freed on it.
  if (fThread.joinable()) {
    if (fThread.get_id() == std::this_thread::get_id())
      fThread.detach();
    else
      fThread.join();
  }
}

bool TIEIOThread::IsInside() const { return tWorkerOf == this; }

void TIEIOThread::Queue(TCall Call) {
  std::thread ended;
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> g(fLock);
    fCalls.push_back(TEntry{std::move(Call), ++fLastSerial});
    if (!fRunning) {
      // The previous worker (if any) has ended its loop: only its exit is
      // left, so joining it below takes no time.
      ended = std::move(fThread);
      try {
        // Started under the lock: the worker takes the lock first thing, so
        // it sees fThread and fRunning as set here.
        fThread = std::thread([self = shared_from_this()] { self->Run(); });
        fRunning = true;
      } catch (...) {
        fCalls.pop_back();
        --fLastSerial;
        failure = std::current_exception();
      }
    }
  }
  if (ended.joinable()) ended.join();
  if (failure) std::rethrow_exception(failure);
}

void TIEIOThread::Run() {
  tWorkerOf = this;
  for (;;) {
    TEntry entry;
    TVizidAdIO* owner = nullptr;
    {
      std::lock_guard<std::mutex> g(fLock);
      if (fCalls.empty() || !fOwner) {
        fRunning = false;
        fIdle.notify_all();
        break;
      }
      entry = std::move(fCalls.front());
      fCalls.pop_front();
      fBusy = true;
      owner = fOwner;
      fCurrentSerial.store(entry.Serial);
    }
    RunOne(owner, entry);
    // The call's captures go before the next call starts, outside the lock.
    entry.Call = nullptr;
    std::lock_guard<std::mutex> g(fLock);
    fBusy = false;
  }
  // Nothing of this object is touched after the loop: a waiter may be
  // joining the thread now; the object itself lives on through the
  // reference the thread function holds.
  tWorkerOf = nullptr;
}

void TIEIOThread::RunOne(TVizidAdIO* Owner, TEntry& Entry) {
  fFinished = false;
  fLastPer.store(-1);
  bool raised = false;
  try {
    Entry.Call();
  } catch (...) {
    raised = true;
  }
  // A finish handler may have freed the component on this thread; then
  // nothing of it may be touched.
  auto ownerAlive = [this] {
    std::lock_guard<std::mutex> g(fLock);
    return fOwner != nullptr;
  };
  if (!ownerAlive()) return;
  if (raised) Owner->SetAborting(true);
  if (fFinished) return;
  // The call ended without its finish: give it the one it is owed.
  try {
    Owner->DoFinishWork();
  } catch (...) {
    if (ownerAlive()) Owner->SetAborting(true);
  }
}

void TIEIOThread::Wait() {
  if (IsInside()) return;
  std::thread ended;
  {
    std::unique_lock<std::mutex> lk(fLock);
    fIdle.wait(lk, [this] { return !fRunning; });
    ended = std::move(fThread);
  }
  if (ended.joinable()) ended.join();
}

bool TIEIOThread::RequestStop() {
  std::lock_guard<std::mutex> g(fLock);
  if (!fBusy && fCalls.empty()) return false;
  fStopThrough.store(fLastSerial);
  return true;
}

bool TIEIOThread::StopsCurrentCall() const {
  if (!IsInside()) return false;
  return fCurrentSerial.load() <= fStopThrough.load();
}

void TIEIOThread::NoteFinish() {
  if (IsInside()) fFinished = true;
}

bool TIEIOThread::ProgressChanged(int Per) { return fLastPer.exchange(Per) != Per; }

void TIEIOThread::Release() {
  std::deque<TEntry> dropped;
  std::thread ended;
  {
    std::unique_lock<std::mutex> lk(fLock);
    if (IsInside()) {
      // Freed by one of its own calls: the calls behind it can no longer
      // run, and the worker cannot wait for itself.
      fOwner = nullptr;
      dropped.swap(fCalls);
      if (fThread.joinable()) fThread.detach();
    } else {
      fIdle.wait(lk, [this] { return !fRunning; });
      fOwner = nullptr;
      ended = std::move(fThread);
    }
  }
  if (ended.joinable()) ended.join();
}

// ---------------------------------------------------------------------------
// The component's side

bool TVizidAdIO::IsInsideAsyncThreads() const { return fWorker && fWorker->IsInside(); }

bool TVizidAdIO::QueueAsync(std::function<void()> Call) {
  if (!fAsyncMode || IsInsideAsyncThreads()) return false;
  if (!fIEBitmap || (fOwnedBitmap && fIEBitmap == fOwnedBitmap.get())) return false;
  fWorker->Queue(std::move(Call));
  return true;
}

void TVizidAdIO::WaitThreads(bool TerminateAll) {
  if (!fWorker) return;
  if (TerminateAll) {
    fWorker->RequestStop();
    SetAborting(true);
  }
  fWorker->Wait();
}

void TVizidAdIO::SetAborting(bool v) {
  if (v) {
    // From outside the worker, a stop request first: a call that is about to
    // clear the flag then sees the request (see below).
    if (fWorker && !fWorker->IsInside()) fWorker->RequestStop();
    fAborting.store(true);
    return;
  }
  // Clear, then look for a stop request: a request made in between has set
  // the flag after it was cleared here, or is seen here.
  fAborting.store(false);
  if (fWorker && fWorker->StopsCurrentCall()) fAborting.store(true);
}

void TVizidAdIO::PostToView(std::function<void(TIEAbstractView&)> Fn) {
  std::weak_ptr<TVizidAdIO*> life = fLife;
  IEPostToView(fViewHandle, [life, Fn = std::move(Fn)](TIEAbstractView& view) {
    if (!life.expired()) Fn(view);
  });
}

void TVizidAdIO::PostViewMessage(uint32_t Msg, intptr_t WParam) {
  if (Msg == IEM_PROGRESS && fWorker && !fWorker->ProgressChanged(static_cast<int>(WParam))) return;
  PostToView([Msg, WParam](TIEAbstractView& view) { view.DoViewMessage(Msg, WParam, nullptr); });
}

void TVizidAdIO::PostImageControlChange() {
  // An image control and the components attached to it live on the GUI
  // thread: there, a live handle means a live component for the whole call.
  TImage* image = fAttachedTImage;
  std::weak_ptr<TVizidAdIO*> life = fLife;
  PostToGuiThread([life, image] {
    std::shared_ptr<TVizidAdIO*> io = life.lock();
    if (io && image && (*io)->fAttachedTImage == image) image->Invalidate();
  });
}
