// The thumbnail view's background loading: the load queue that painting
// fills, the loader thread's cycle (TIEStarter), the reads running on their
// own I/O components and what a finished read stores.
//
// Every list names items by their keys, never by index, so inserts and
// deletes on the GUI thread never move a read onto another item; a read
// whose item is gone stores nothing. The loader and the finishing reads see
// which items are visible only through the keys the GUI thread publishes
// after each layout, scroll and paint. Nothing is freed or waited for under
// the view lock: the loader unlists finished reads under it and frees them
// after (freeing a component waits for the end of its worker, which takes
// the lock in ImageLoaded).
#include <algorithm>
#include <mutex>

#include "core/ieparams.h"
#include "core/ieplatformutils.h"
#include "io/iedecoderload.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "views/iemview.h"
#include "views/iestarter.h"

namespace {
using Lock = std::lock_guard<TCriticalSection>;

bool Contains(const std::vector<uint64_t>& list, uint64_t key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}
}  // namespace

TIEBackgroundLoad::TIEBackgroundLoad() = default;

TIEBackgroundLoad::~TIEBackgroundLoad() {
  // The worker first (the decoder's waiter, or the component's, whose
  // destructor waits for it): it may still be in the finish handler looking
  // at this record (a cancelled decoder read ends with its decoder at once).
  Cancel.store(true);
  if (Worker.joinable()) Worker.join();
  IO.reset();
  Bitmap.reset();
}

// ---------------------------------------------------------------------------
// Queueing (GUI thread)

bool TVizidAdMView::QueueImageLoad(int32_t index, int32_t position) {
  bool answer = false;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it) return false;
    const uint64_t key = it->Key;
    if (it->Image) {
      answer = true;
    } else {
      PruneQueue();
      const int32_t length = static_cast<int32_t>(fLoadQueue.size());
      auto queued = std::find(fLoadQueue.begin(), fLoadQueue.end(), key);
      if (queued != fLoadQueue.end()) {
        if (position >= 0) {
          fLoadQueue.erase(queued);
          const int32_t at = std::clamp(position, 0, length - 1);
          fLoadQueue.insert(fLoadQueue.begin() + at, key);
        }
        answer = true;
      } else if (std::any_of(fRunningLoads.begin(), fRunningLoads.end(), [key](const auto& l) {
                   return l->State.load() == static_cast<int64_t>(key);
                 })) {
        answer = true;
      } else if ((it->ImageID >= 0 && (OnImageIDRequest || OnImageIDRequestEx)) || it->FileName.empty()) {
        answer = false;
      } else {
        // Clamped to 0 .. length: a position at the end appends.
        if (position < 0)
          fLoadQueue.push_back(key);
        else
          fLoadQueue.insert(fLoadQueue.begin() + std::clamp(position, 0, length), key);
        answer = true;
      }
    }
    // Signalled before the lock is released, in every case that took it.
    WakeLoader();
  }
  return answer;
}

int32_t TVizidAdMView::QueuedPosition(int32_t index) {
  Lock g(fImageListLock);
  TIEImageInfo* it = Item(index);
  if (!it) return -1;
  auto p = std::find(fLoadQueue.begin(), fLoadQueue.end(), it->Key);
  return p == fLoadQueue.end() ? -1 : static_cast<int32_t>(p - fLoadQueue.begin());
}

void TVizidAdMView::CancelImageLoad(int32_t index) {
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it) return;
    const uint64_t key = it->Key;
    fLoadQueue.erase(std::remove(fLoadQueue.begin(), fLoadQueue.end(), key), fLoadQueue.end());
    fLookAheadKeys.erase(std::remove(fLookAheadKeys.begin(), fLookAheadKeys.end(), key), fLookAheadKeys.end());
    for (auto& l : fRunningLoads)
      if (l->State.load() == static_cast<int64_t>(key)) {
        CancelLoad(*l);
        break;
      }
  }
  WakeLoader();
}

void TVizidAdMView::StopLoading() {
  {
    Lock g(fImageListLock);
    fLookAheadKeys.clear();
    fLoadQueue.clear();
    for (auto& l : fRunningLoads) CancelLoad(*l);
  }
  WakeLoader();
  // The loader frees the reads as they finish; the wait ends when the running
  // list is empty or at the deadline, whichever comes first.
  auto now = [this] { return LoadClock ? LoadClock() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + std::chrono::seconds(1);
  std::unique_lock<std::mutex> lk(fIdleMutex);
  while (fRunningCount.load() > 0) {
    const auto t = now();
    if (t >= deadline) break;
    const std::chrono::steady_clock::duration slice = std::chrono::milliseconds(50);
    fLoadsIdle.wait_for(lk, std::min(slice, deadline - t));
  }
}

int32_t TVizidAdMView::RunningLoadCount() {
  Lock g(fImageListLock);
  return static_cast<int32_t>(fRunningLoads.size());
}

int32_t TVizidAdMView::CancelledLoadCount() {
  Lock g(fImageListLock);
  return static_cast<int32_t>(
      std::count_if(fRunningLoads.begin(), fRunningLoads.end(), [](const auto& l) { return l->State.load() == -2; }));
}

void TVizidAdMView::WakeLoader() {
  if (fStarter) fStarter->Signal();
}

void TVizidAdMView::NoteRunningCount() {
  if (fRunningCount.load() != 0) return;
  std::lock_guard<std::mutex> lk(fIdleMutex);
  fLoadsIdle.notify_all();
}

void TVizidAdMView::PublishVisibleKeys() {
  std::unordered_set<uint64_t> keys;
  bool wake;
  const int32_t w = width(), h = height();
  // The cell as the paint makes it for an item without captions.
  const TIECellRecipe recipe = CellRecipe(false);
  {
    Lock g(fImageListLock);
    fLoadRecipe = recipe;
    const int32_t count = static_cast<int32_t>(fItems.size());
    if (count > 0 && fDisplayMode == mdSingle) {
      keys.insert(fItems[static_cast<size_t>(std::clamp(fPlayFrame, 0, count - 1))]->Key);
    } else if (count > 0) {
      // Only the rows that can be visible are looked at (what painting walks).
      int32_t from = 0, to = count - 1;
      GridCellRange(w, h, count, from, to);
      for (int32_t i = std::max(from, 0); i <= to; ++i) {
        const TIEImageInfo& it = *fItems[static_cast<size_t>(i)];
        const int32_t x = it.X - fViewX, y = it.Y - fViewY;
        if (x <= w - 1 && x + fThumbWidth - 1 >= 0 && y <= h - 1 && y + fThumbHeight - 1 >= 0) keys.insert(it.Key);
      }
    }
    wake = keys != fVisibleKeys && (!fLoadQueue.empty() || !fRunningLoads.empty());
    fVisibleKeys.swap(keys);
  }
  if (wake) WakeLoader();
}

// ---------------------------------------------------------------------------
// The loader's cycle (loader thread)

void TVizidAdMView::LoaderCycle(TIEStarter& starter) {
  std::vector<std::unique_ptr<TIEBackgroundLoad>> done;
  {
    Lock g(fImageListLock);
    ReapLoads(done);
    PruneQueue();
    while (!starter.Terminated() && !fDestroying && !fLoadQueue.empty() &&
           static_cast<int32_t>(fRunningLoads.size()) < ThreadPoolSize.load())
      StartLoad();
  }
  done.clear();
  NoteRunningCount();
  MakeQueuedCells(starter);
}

void TVizidAdMView::PostRepaint() {
  IEPostToView(fSelf, [](TIEAbstractView& v) {
    if (auto* mv = dynamic_cast<TVizidAdMView*>(&v)) mv->viewport()->update();
  });
}

void TVizidAdMView::MakeQueuedCells(TIEStarter& starter) {
  while (!starter.Terminated() && !fDestroying) {
    uint64_t key, serial;
    TIECellRecipe recipe;
    TIEBitmap image;
    {
      Lock g(fImageListLock);
      if (fCellQueue.empty()) return;
      key = fCellQueue.front().Key;
      recipe = fCellQueue.front().Recipe;
      fCellQueue.erase(fCellQueue.begin());
      TIEImageInfo* it = ItemByKey(key);
      // Gone, scrolled away, changed, or held by a caller: a later paint asks again.
      if (!it || !it->Image || fVisibleKeys.count(key) == 0 || fImageList->CheckOutCount(it->Image) > 0) continue;
      serial = it->CellSerial;
    }
    // A large image is copied a band at a time: the window's paints wait
    // for one band at most.
    if (!CopyStoredByKey(key, &image, true)) continue;
    std::unique_ptr<TIECellThumbnail> ready = MakeCellThumbnail(recipe, image);
    if (!ready) continue;
    {
      Lock g(fImageListLock);
      TIEImageInfo* it = ItemByKey(key);
      if (!it || it->CellSerial != serial || !it->Image || fImageList->GetImageWidth(it->Image) != ready->ImageWidth ||
          fImageList->GetImageHeight(it->Image) != ready->ImageHeight)
        continue;
      it->ReadyThumbnail = std::move(ready);
    }
    PostRepaint();
  }
}

void TVizidAdMView::QueueCell(uint64_t key, const TIECellRecipe& recipe) {
  for (TQueuedCell& q : fCellQueue)
    if (q.Key == key) {
      q.Recipe = recipe;
      return;
    }
  fCellQueue.push_back(TQueuedCell{key, recipe});
  WakeLoader();
}

void TVizidAdMView::ReapLoads(std::vector<std::unique_ptr<TIEBackgroundLoad>>& done) {
  for (size_t i = 0; i < fRunningLoads.size();) {
    TIEBackgroundLoad& l = *fRunningLoads[i];
    const int64_t state = l.State.load();
    if (state == -1) {
      done.push_back(std::move(fRunningLoads[i]));
      fRunningLoads.erase(fRunningLoads.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    const uint64_t key = static_cast<uint64_t>(state);
    if (state > 0 && fVisibleKeys.count(key) == 0 && !Contains(fLookAheadKeys, key)) CancelLoad(l);
    ++i;
  }
  fRunningCount.store(static_cast<int32_t>(fRunningLoads.size()));
}

void TVizidAdMView::PruneQueue() {
  if (KeepLoadedDistance.load() == -1) return;
  fLoadQueue.erase(std::remove_if(fLoadQueue.begin(), fLoadQueue.end(),
                                  [this](uint64_t key) {
                                    return fVisibleKeys.count(key) == 0 && !Contains(fLookAheadKeys, key);
                                  }),
                   fLoadQueue.end());
}

void TVizidAdMView::CancelLoad(TIEBackgroundLoad& load) {
  int64_t state = load.State.load();
  if (state > 0 && load.State.compare_exchange_strong(state, -2)) {
    load.Cancel.store(true);
    load.IO->SetAborting(true);
  }
}

void TVizidAdMView::StartLoad() {
  const uint64_t key = fLoadQueue.front();
  fLoadQueue.erase(fLoadQueue.begin());
  TIEImageInfo* it = ItemByKey(key);
  // Gone, or read at once meanwhile.
  if (!it || it->Image || it->FileName.empty()) return;
  auto load = std::make_unique<TIEBackgroundLoad>();
  load->Bitmap = std::make_unique<TIEBitmap>();
  load->IO = std::make_unique<TVizidAdIO>();
  load->State.store(static_cast<int64_t>(key));
  TVizidAdIO& io = *load->IO;
  PrepareRead(io, load->Bitmap.get(), it->Background, true);
  const std::string path = it->FileName;
  const int32_t frame = it->FrameIndex;
  if (frame < 0) {
    // A file item (a library caller's own list of files; the program's views
    // hold none): read on the component's worker in this process.
    io.OnFinishWork = [this](TObject* sender) { ImageLoaded(sender); };
    io.SetAsyncMode(true);
    io.Params().SetImageIndex(0);
    const int32_t tw = fThumbWidth;
    TIEBackgroundLoad& started = *load;
    fRunningLoads.push_back(std::move(load));
    fRunningCount.store(static_cast<int32_t>(fRunningLoads.size()));
    try {
      // Queued on the component's worker: returns at once.
      if (IsMetafileName(path))
        io.ImportMetafile(path, tw, -1, true);
      else
        io.LoadFromFileAuto(path);
    } catch (...) {
      // No worker could be started: nothing will finish this read. The item
      // is asked for again by a later paint.
      started.State.store(-1);
    }
    return;
  }
  // A frame of a user's multi-image file (the open dialog's strip): read in a
  // decoder process.
  io.SetAttachedTIEBitmap(nullptr);
  int32_t boxWidth = 0, boxHeight = 0;
  if (fStoreType == ietThumb || FitReadsToCells.load()) {
    boxWidth = fThumbWidth;
    boxHeight = fThumbHeight;
  }
  TIEBackgroundLoad& started = *load;
  fRunningLoads.push_back(std::move(load));
  fRunningCount.store(static_cast<int32_t>(fRunningLoads.size()));
  try {
    // The file is read in a decoder process, waited for on a thread of the
    // read's own: returns at once.
    started.Worker = std::thread([this, &started, path, frame, boxWidth, boxHeight] {
      TIEDecoderSource source;
      source.FileName = path;
      int32_t delay = -1;
      try {
        delay = DecoderRead(*started.IO, source, frame, boxWidth, boxHeight, *started.Bitmap, &started.Cancel);
      } catch (...) {
        started.IO->SetAborting(true);
      }
      started.Delay = delay;
      ImageLoaded(started.IO.get());
    });
  } catch (...) {
    // No thread could be started: nothing will finish this read. The item is
    // asked for again by a later paint.
    started.State.store(-1);
  }
}

// ---------------------------------------------------------------------------
// A finished read (the read's worker thread)

void TVizidAdMView::ImageLoaded(TObject* Sender) {
  TIEBackgroundLoad* load = nullptr;
  {
    Lock g(fImageListLock);
    for (auto& l : fRunningLoads)
      if (l->IO.get() == Sender) load = l.get();
  }
  // Not listed: the view is being destroyed and has taken the read out of
  // its list (it waits for this worker before freeing it).
  if (!load) return;
  TVizidAdIO& io = *load->IO;
  const int64_t tag = load->State.load();
  TIEBitmap* bitmap = load->Bitmap.get();
  if (!fDestroying && tag > 0 && bitmap) {
    const uint64_t key = static_cast<uint64_t>(tag);
    try {
      if (io.Aborting()) {
        Lock g(fImageListLock);
        const int32_t index = IndexOfKey(key);
        if (load->State.load() == tag && index >= 0) DoWrongImage(bitmap, index);
      } else {
        // The thumbnail is made outside the lock.
        std::unique_ptr<TIEBitmap> thumb = ThumbnailFor(bitmap);
        TIEBitmap* image = thumb ? thumb.get() : bitmap;
        // So is the cell's, for the cell published last: the paint then only
        // copies it, where a soft shadow would cost the window milliseconds
        // a cell (a cell made another way by then is made by the paint).
        std::optional<TIECellRecipe> recipe;
        {
          Lock g(fImageListLock);
          recipe = fLoadRecipe;
        }
        std::unique_ptr<TIECellThumbnail> ready =
            recipe && load->State.load() == tag ? MakeCellThumbnail(*recipe, *image) : nullptr;
        const TColor background = io.Background();
        const int32_t ow = io.Params().OriginalWidth, oh = io.Params().OriginalHeight;
        auto params = std::make_shared<TIOParamsVals>();
        params->Assign(io.Params());
        Lock g(fImageListLock);
        if (load->State.load() == tag && ItemByKey(key)) {
          // The item's record in the multi-image I/O is the GUI thread's.
          const int32_t delay = load->Delay;
          IEPostToView(fSelf, [key, params, delay](TIEAbstractView& v) {
            if (auto* mv = dynamic_cast<TVizidAdMView*>(&v)) mv->AssignLoadedParams(key, *params, delay);
          });
          StoreImage(key, image, ow, oh, &background, false, 0, 0, std::move(ready));
        }
      }
    } catch (...) {
      // Nothing stored; the view repaints what it has.
      PostRepaint();
    }
  }
  {
    Lock g(fImageListLock);
    load->State.store(-1);
  }
  WakeLoader();
}

void TVizidAdMView::AssignLoadedParams(uint64_t key, const TIOParamsVals& params, int32_t delay) {
  const int32_t index = IndexOfKey(key);
  if (index < 0) return;
  if (TIOParamsVals* p = GetMIO()->Params(index)) p->Assign(params);
  // A frame of a multi-image file plays for its own delay.
  bool frame;
  {
    Lock g(fImageListLock);
    const TIEImageInfo* it = Item(index);
    frame = it && it->FrameIndex >= 0;
  }
  if (delay >= 0 && frame) SetImageDelayTime(index, delay);
}
