/*
 * Lets other threads reach a view through a weak handle, and tells registered callbacks when a
 * view's image changes or the view goes away. A posted call carries the handle to the GUI thread,
 * resolves it there and ends in the given function or in DoViewMessage. Handles watch the view's
 * shared life cell, so dropping that cell at destruction turns later posts into no-ops. Two
 * process-wide slots, for the view factory and the objects loader, share one mutex.
 */
#include "core/ieview.h"

#include <mutex>

int32_t DefaultDPIX = 300;
int32_t DefaultDPIY = 300;
int32_t IEScreenDPIX = 96;
int32_t IEScreenDPIY = 96;

TIEAbstractView* TIEViewHandle::Get() const {
  // The lock keeps the cell alive, not the view, so the returned pointer is good only while the
  // view cannot be destroyed.
  const std::shared_ptr<TIEAbstractView*> life = fLife.lock();
  return life ? *life : nullptr;
}

void IEPostToView(const TIEViewHandle& view, std::function<void(TIEAbstractView&)> fn) {
  PostToGuiThread([view, fn = std::move(fn)] {
    // On the GUI thread, where views are destroyed: alive now means alive for the call.
    if (TIEAbstractView* v = view.Get()) fn(*v);
  });
}

// LParam travels as a bare pointer: the object must still exist when the GUI thread runs the call.
void IEPostViewMessage(const TIEViewHandle& view, uint32_t Msg, intptr_t WParam, TObject* LParam) {
  IEPostToView(view, [Msg, WParam, LParam](TIEAbstractView& v) { v.DoViewMessage(Msg, WParam, LParam); });
}

TIEAbstractView::TIEAbstractView() : fLife(std::make_shared<TIEAbstractView*>(this)) {}

TIEAbstractView::~TIEAbstractView() { NotifyDestroying(); }

TIEBitmapChangeRecord* TIEAbstractView::RegisterBitmapChangeEvent(TIEBitmapChangeProc callback) {
  auto record = std::make_unique<TIEBitmapChangeRecord>();
  record->Proc = std::move(callback);
  TIEBitmapChangeRecord* handle = record.get();
  // The record lives on the heap, so the returned handle stays valid when the vector grows or
  // shifts.
  fChangeEvents.push_back(Entry{std::move(record), fNextSerial++});
  return handle;
}

void TIEAbstractView::RemoveBitmapChangeEvent(TIEBitmapChangeRecord* record) {
  if (!record) return;
  for (auto it = fChangeEvents.begin(); it != fChangeEvents.end(); ++it)
    if (it->record.get() == record) {
      // Keep the record alive until the erase is done: its callback may be running.
      std::unique_ptr<TIEBitmapChangeRecord> gone = std::move(it->record);
      fChangeEvents.erase(it);
      return;
    }
}

bool TIEAbstractView::Holds(const TIEBitmapChangeRecord* r, uint64_t serial) const {
  for (const Entry& e : fChangeEvents)
    if (e.record.get() == r && e.serial == serial) return true;
  return false;
}

void TIEAbstractView::CallBitmapChangeEvents() {
  // A callback may register or remove records: walk a snapshot and call only
  // the records still held (the serial tells a new record at a reused address).
  std::vector<std::pair<TIEBitmapChangeRecord*, uint64_t>> round;
  round.reserve(fChangeEvents.size());
  // Callbacks registered during the round are not in the snapshot and wait for the next one. With
  // records 1, 2, 3, if 1 removes 2, then 2 is skipped and 3 still runs.
  for (const Entry& e : fChangeEvents) round.emplace_back(e.record.get(), e.serial);
  for (const auto& [record, serial] : round) {
    if (!Holds(record, serial)) continue;
    // A copy: the callback may remove its own record.
    const TIEBitmapChangeProc proc = record->Proc;
    if (proc) proc(this, false);
  }
}

void TIEAbstractView::NotifyDestroying() {
  // Comes first, so that handles are already dead while the callbacks run.
  fLife.reset();
  // Takes the front afresh each time, since a callback may change the list; a record added
  // meanwhile is called too.
  while (!fChangeEvents.empty()) {
    TIEBitmapChangeRecord* first = fChangeEvents.front().record.get();
    const uint64_t serial = fChangeEvents.front().serial;
    const TIEBitmapChangeProc proc = first->Proc;
    if (proc) proc(this, true);
    // The callback should not remove itself, but if it did, the record is gone already.
    for (auto it = fChangeEvents.begin(); it != fChangeEvents.end(); ++it)
      if (it->record.get() == first && it->serial == serial) {
        fChangeEvents.erase(it);
        break;
      }
  }
}

void TIEAbstractEditView::DoViewMessage(uint32_t Msg, intptr_t WParam, TObject* LParam) {
  switch (Msg) {
    case IEM_UPDATE:
      Update();
      break;
    case IEM_PROGRESS:
      if (fOnProgress) fOnProgress(this, static_cast<int>(WParam));
      break;
    case IEM_FINISHWORK:
      if (fOnFinishWork) fOnFinishWork(this);
      break;
    case IEM_NEWFRAME:
      if (LParam) DoDShowNewFrame(LParam);
      break;
    case IEM_EVENT:
      if (LParam) DoDShowEvent(LParam);
      break;
    default:
      break;
  }
}

namespace {
std::mutex& FactoryLock() {
  // A function-local static exists from its first use, so registration works during static
  // initialisation in any order.
  static std::mutex m;
  return m;
}
TIEWindowlessViewFactory& Factory() {
  static TIEWindowlessViewFactory f;
  return f;
}
}  // namespace

TIEWindowlessViewFactory IESetWindowlessViewFactory(TIEWindowlessViewFactory factory) {
  std::lock_guard<std::mutex> g(FactoryLock());
  TIEWindowlessViewFactory previous = std::move(Factory());
  Factory() = std::move(factory);
  return previous;
}

std::unique_ptr<TIEAbstractEditView> IECreateWindowlessView(bool withObjects) {
  TIEWindowlessViewFactory f;
  {
    std::lock_guard<std::mutex> g(FactoryLock());
    // Copied under the lock but called outside it, so a factory may itself use these functions
    // without deadlocking on the non-recursive mutex.
    f = Factory();
  }
  return f ? f(withObjects) : nullptr;
}

namespace {
TIEObjectsLoader& ObjectsLoader() {
  static TIEObjectsLoader f;
  return f;
}
}  // namespace

TIEObjectsLoader IESetObjectsLoader(TIEObjectsLoader loader) {
  std::lock_guard<std::mutex> g(FactoryLock());
  TIEObjectsLoader previous = std::move(ObjectsLoader());
  // An empty loader clears the slot, and IELoadObjects then answers nil.
  ObjectsLoader() = std::move(loader);
  return previous;
}

std::unique_ptr<TIELoadedObjects> IELoadObjects(TStream& stream) {
  TIEObjectsLoader f;
  {
    std::lock_guard<std::mutex> g(FactoryLock());
    f = ObjectsLoader();
  }
  return f ? f(stream) : nullptr;
}
