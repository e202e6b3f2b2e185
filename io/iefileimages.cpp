// The windowless list the palette's loaders fill on a worker, and the read.
#include "io/iefileimages.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/ieplatformutils.h"
#include "core/ieview.h"
#include "io/iedetect.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "platform/base/loadbudget.h"

namespace {

// The items a multi-image load makes, in a plain list. The loaders report
// each insert and delete, so that the component keeps one record per item
// as it does for the palette. Used by one thread at a time.
class TIEImageCollector : public TIEAbstractMView {
public:
  explicit TIEImageCollector(const TIEFileImagesOptions& options) : fOptions(options) {
    fDpiX = DefaultDPIX;
    fDpiY = DefaultDPIY;
    fBackground = options.Background;
    fMIO.SetAttachedMView(this);
    fMIO.SetNativePixelFormat(options.NativePixelFormat);
    fMIO.SetAutoAdjustDPI(options.AutoAdjustDPI);
    fMIO.SetFilteredAdjustDPI(options.FilteredAdjustDPI);
  }
  ~TIEImageCollector() override {
    fMIO.SetAttachedMView(nullptr);
    NotifyDestroying();
  }

  TVizidAdMIO& MIO() { return fMIO; }
  // The items not handed over yet, with the loaders' records.
  std::vector<std::unique_ptr<TIEFileImage>> TakeRest() {
    std::vector<std::unique_ptr<TIEFileImage>> rest;
    TakeRecords(fItems.size());
    for (size_t i = fHanded; i < fItems.size(); ++i) rest.push_back(std::move(fItems[i]));
    fHanded = fItems.size();
    return rest;
  }
  // Hands the finished items over in batches, each once it is full (each
  // item before the last is finished: a loader fills one item at a time, at
  // the end; with `all` every item is). False when the taker wants no more.
  bool HandOver(bool all) {
    if (!fOptions.OnImages || fStopped) return !fStopped;
    const size_t finished = all ? fItems.size() : fItems.empty() ? 0 : fItems.size() - 1;
    // The images that fit in a batch, at least one.
    int64_t bytes = 0;
    size_t end = fHanded;
    bool full = false;
    for (; end < finished; ++end) {
      TIEBitmap& image = fItems[end]->Image;
      const int64_t size = int64_t{image.Width()} * image.Height() * std::max(image.BitCount(), 1) / 8;
      if ((end > fHanded && bytes + size > IEFileImagesBatchBytes) || end - fHanded >= IEFileImagesBatchMost) {
        full = true;
        break;
      }
      bytes += size;
    }
    // A batch goes when the next image would not fit it: the rest (less
    // than a batch, at least one image) is the file's last batch.
    if (end == fHanded || !full) return true;
    TakeRecords(end);
    std::vector<std::unique_ptr<TIEFileImage>> batch;
    for (size_t i = fHanded; i < end; ++i) {
      batch.push_back(std::move(fItems[i]));
      // The place stays (the loaders count items by index), without pixels.
      fItems[i] = std::make_unique<TIEFileImage>();
    }
    fHanded = end;
    if (!fOptions.OnImages(batch, false)) fStopped = true;
    return !fStopped && (end >= finished || HandOver(all));
  }
  bool Stopped() const { return fStopped; }

  TIEBitmap* GetAlphaChannel() override { return nullptr; }
  bool HasAlphaChannel() override { return false; }
  void RemoveAlphaChannel(bool) override {}
  void LockPaint() override { ++fPaintLock; }
  int32_t UnlockPaint() override { return UnlockPaintNoRefresh(); }
  int32_t UnlockPaintNoRefresh() override {
    if (fPaintLock > 0) --fPaintLock;
    return fPaintLock;
  }
  void Update() override {}
  TCanvas* GetCanvas() override { return nullptr; }

  int32_t ImageCount() override { return static_cast<int32_t>(fItems.size()); }
  void InsertImage(int32_t index) override {
    // Before the next item, the finished ones may go (the loaders append).
    if (index >= ImageCount() && !HandOver(false)) fMIO.SetAborting(true);
    index = std::clamp(index, 0, ImageCount());
    auto item = std::make_unique<TIEFileImage>();
    item->Background = fOptions.Background;
    fItems.insert(fItems.begin() + index, std::move(item));
    Notify(iecInsert, index);
  }
  void DeleteImage(int32_t index) override {
    // Only an item not handed over goes (a loader drops the one it filled).
    if (!InRange(index) || static_cast<size_t>(index) < fHanded) return;
    fItems.erase(fItems.begin() + index);
    if (fSelected >= ImageCount()) fSelected = -1;
    Notify(iecDelete, index);
  }
  void SetIEBitmap(int32_t index, TIEBaseBitmap* bitmap) override {
    if (!InRange(index) || !bitmap) return;
    TIEFileImage& item = *fItems[static_cast<size_t>(index)];
    item.Image.Assign(bitmap);
    item.OriginalWidth = bitmap->GetWidth();
    item.OriginalHeight = bitmap->GetHeight();
    item.Frame = true;
  }
  void SetImageDelayTime(int32_t index, int32_t ms) override {
    if (InRange(index)) fItems[static_cast<size_t>(index)]->DelayTime = ms;
  }
  void SetImageBackground(int32_t index, TColor c) override {
    if (InRange(index)) fItems[static_cast<size_t>(index)]->Background = c;
  }
  void ReserveImageSpace(int32_t, int32_t, int32_t, int32_t) override {}
  // The file's one image, read whole as the palette reads an item of its own.
  bool LoadImageFromFile(int32_t index, const std::string& fileName, int32_t frameIndex) override {
    if (!InRange(index)) return false;
    TIEFileImage& item = *fItems[static_cast<size_t>(index)];
    TVizidAdIO io;
    io.Params().SetDefaultParams();
    io.SetAttachedTIEBitmap(&item.Image);
    io.SetBackground(item.Background);
    io.Params().JPEG_Scale = 1;
    io.Params().SetEnableAdjustOrientation(fOptions.EnableAdjustOrientation);
    io.SetAutoAdjustDPI(fMIO.AutoAdjustDPI());
    io.OnProgress = [this, &io](TObject*, int per) {
      Progress(per);
      if (Cancelled()) io.SetAborting(true);
    };
    io.Params().SetImageIndex(std::max(frameIndex, 0));
    bool failed;
    try {
      io.LoadFromFileAuto(fileName);
      failed = io.Aborting();
    } catch (...) {
      failed = true;
    }
    io.SetAttachedTIEBitmap(nullptr);
    io.OnProgress = nullptr;
    if (failed) return false;
    item.Background = io.Background();
    item.OriginalWidth = io.Params().OriginalWidth;
    item.OriginalHeight = io.Params().OriginalHeight;
    item.Frame = false;
    if (TIOParamsVals* record = fMIO.Params(index)) record->Assign(io.Params());
    return true;
  }
  void CopyToIEBitmap(int32_t index, TIEBitmap* bitmap) override {
    if (InRange(index) && bitmap) bitmap->Assign(&fItems[static_cast<size_t>(index)]->Image);
  }
  TIEBitmap* GetIEBitmap(int32_t index) override {
    return InRange(index) ? &fItems[static_cast<size_t>(index)]->Image : nullptr;
  }
  void ReleaseBitmap(int32_t) override {}
  int32_t SelectedCount() override { return fSelected >= 0 ? 1 : 0; }
  int32_t GetMultiSelectedImage(int32_t n) override { return n == 0 ? fSelected : -1; }
  void SetSelectedImage(int32_t index) override { fSelected = InRange(index) ? index : -1; }
  int32_t SelectedImage() override { return fSelected; }
  TIEChangeKind GetChangeKind() override { return fChangeKind; }
  int32_t GetChangeIndex() override { return fChangeIndex; }
  int32_t GetChangeIndex2() override { return -1; }
  int32_t ThumbWidth() override { return 0; }
  int32_t ThumbHeight() override { return 0; }
  TIEStoreType StoreType() override { return ietNormal; }
  TVizidAdMIO* GetMIO() override { return &fMIO; }

  bool Cancelled() const { return fOptions.Cancel && fOptions.Cancel->load(std::memory_order_acquire); }
  void Progress(int per) {
    if (fOptions.Progress) fOptions.Progress(per);
  }

private:
  bool InRange(int32_t i) const { return i >= 0 && static_cast<size_t>(i) < fItems.size(); }
  // The loaders' records go with their items, up to end.
  void TakeRecords(size_t end) {
    for (size_t i = fHanded; i < end && i < fItems.size(); ++i)
      if (TIOParamsVals* record = fMIO.Params(static_cast<int32_t>(i))) fItems[i]->Params->Assign(*record);
  }
  // Items before this one have been handed over (their places stay empty).
  size_t fHanded = 0;
  bool fStopped = false;
  void Notify(TIEChangeKind kind, int32_t index) {
    fChangeKind = kind;
    fChangeIndex = index;
    CallBitmapChangeEvents();
    fChangeKind = iecNone;
  }
  TIEFileImagesOptions fOptions;
  std::vector<std::unique_ptr<TIEFileImage>> fItems;
  int32_t fSelected = -1;
  int32_t fPaintLock = 0;
  TIEChangeKind fChangeKind = iecNone;
  int32_t fChangeIndex = -1;
  // Declared last: it detaches from the list before the items go.
  TVizidAdMIO fMIO;
};

}  // namespace

TIEFileImages IEReadFileImages(const std::string& path, const TIEFileImagesOptions& options) {
  TIEFileImages result;
  TIEImageCollector list(options);
  TVizidAdMIO& mio = list.MIO();
  mio.OnProgress = [&list, &mio](TObject*, int per) {
    list.Progress(per);
    if (list.Cancelled() || list.Stopped()) mio.SetAborting(true);
  };
  try {
    mio.LoadFromFileAuto(path);
  } catch (const std::exception& e) {
    result.Error = e.what();
  } catch (...) {
    result.Error = "Unknown error";
  }
  mio.OnProgress = nullptr;
  // A read that gave nothing and no reason: say so when no reader knows the
  // content (this runs where the read ran, in the decoder for the program).
  if (result.Error.empty() && list.ImageCount() == 0 && !list.Cancelled() && IEGetFileSize(path) > 0 &&
      FindFileFormat(path, false) == ioUnknown)
    result.Error = "unknown file type";
  result.Aborting = mio.Aborting() || !result.Error.empty();
  // The budget's word on this thread's load, once it has ended.
  if (mio.Aborting()) result.BudgetRefusal = IELoadLastRefusal();
  // The batches before the last, then the last (a loader leaves its last
  // item until it ends), also of a read that failed: what arrived stays.
  if (!options.OnImages) {
    result.Images = list.TakeRest();
  } else if (list.HandOver(true)) {
    std::vector<std::unique_ptr<TIEFileImage>> last = list.TakeRest();
    if (!last.empty() && !options.OnImages(last, true)) result.Aborting = true;
  }
  if (list.Stopped()) result.Aborting = true;
  return result;
}
