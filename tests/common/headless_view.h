// Headless views for tests. THeadlessView, an editing view: an image, its alpha plane, resolution,
// background, paint and update locks and the forwarded handlers, without any
// window. It counts what a real view would repaint, so tests can see what
// processing and I/O code asked of it. Layers are real TIELayer objects (layer
// 0 holds the image; added layers are shaped like it; the current layer's
// bitmap is the image the components see), drawn together by copying layer
// 0. Selection and the layers stream are minimal: an empty selection; extend
// as those parts of the views land. Use on the GUI thread (the test's main thread).
#pragma once
#include <QCoreApplication>
#include <QEventLoop>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/ieview.h"
#include "io/iemio.h"
#include "platform/base/threads.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

class THeadlessView : public TIEAbstractEditView {
public:
  THeadlessView() : fImage(std::make_unique<TIEBitmap>()) {
    fDpiX = DefaultDPIX;
    fDpiY = DefaultDPIY;
    // Layer 0 shows the view's own image (owned by the view, not the layer).
    fLayers.push_back(std::make_unique<TIELayer>(this, true, fImage.get()));
    fLayers[0]->OwnsBitmap = false;
    fLayers[0]->ShowBox = false;
    fLayers[0]->Locked = true;
    fCanvasBitmap.SetPixelFormat(pf24bit);
    fCanvasBitmap.SetSize(64, 64);
  }
  ~THeadlessView() override { NotifyDestroying(); }

  // What the view did, for the tests.
  int UpdateCount = 0;       // Update calls that repainted (paint lock at 0)
  int ImageChangeCount = 0;  // DoImageChange calls
  TNotifyEvent OnImageChange;

  TIEBitmap* GetViewIEBitmap() override { return fExternal ? fExternal : fLayers[fCurrent]->Bitmap; }
  TIEBitmap* GetAlphaChannel() override { return GetViewIEBitmap()->GetAlphaChannel(); }
  bool HasAlphaChannel() override { return GetViewIEBitmap()->HasAlphaChannel(); }
  void RemoveAlphaChannel(bool merge) override { GetViewIEBitmap()->RemoveAlphaChannel(merge, fBackground); }

  void LockPaint() override { ++fPaintLock; }
  int32_t UnlockPaint() override {
    if (fPaintLock > 0) --fPaintLock;
    if (fPaintLock == 0) Update();
    return fPaintLock;
  }
  int32_t UnlockPaintNoRefresh() override {
    if (fPaintLock > 0) --fPaintLock;
    return fPaintLock;
  }
  int32_t PaintLockCount() const { return fPaintLock; }

  void Update() override {
    if (fPaintLock == 0 && fUpdateLock == 0) ++UpdateCount;
  }
  void DoImageChange() override {
    ++ImageChangeCount;
    if (OnImageChange) OnImageChange(this);
  }
  TCanvas* GetCanvas() override { return &fCanvasBitmap.Canvas(); }

  // No attached components yet: the tests of those components attach them themselves.
  TVizidAdIO* GetIO() override { return nullptr; }
  TVizidAdProc* GetProc() override { return nullptr; }

  void LockUpdate() override { ++fUpdateLock; }
  int32_t UnlockUpdateNoRefresh() override {
    if (fUpdateLock > 0) --fUpdateLock;
    return fUpdateLock;
  }
  int32_t UpdateLockCount() const { return fUpdateLock; }

  void SetExternalBitmap(TIEBitmap* bitmap) override {
    fExternal = bitmap;
    CallBitmapChangeEvents();
    Update();
  }
  void Blank() override {
    GetViewIEBitmap()->Allocate(1, 1, ie24RGB);
    Update();
  }
  // Replaces the image (as a load into the view does) and tells the listeners.
  void ReplaceImage(std::unique_ptr<TIEBitmap> image) {
    fImage = std::move(image);
    fLayers[0]->Bitmap = fImage.get();
    CallBitmapChangeEvents();
    Update();
    DoImageChange();
  }

  TIEMask* SelectionMask() override { return nullptr; }
  bool Selected() override { return false; }
  const TPoint* GetSelectionPoints() override { return nullptr; }
  int32_t GetSelectionPointCount() override { return 0; }
  void SaveSelectionToStream(TStream&) override {}
  bool LoadSelectionFromStream(TStream&, int32_t) override { return false; }

  int32_t LayersCount() override { return static_cast<int32_t>(fLayers.size()); }
  TIELayer* GetLayer(int32_t i) override {
    return i >= 0 && i < LayersCount() ? fLayers[static_cast<size_t>(i)].get() : nullptr;
  }
  int32_t LayersCurrent() override { return static_cast<int32_t>(fCurrent); }
  void SetLayersCurrent(int32_t i) override {
    if (i < 0 || i >= LayersCount() || static_cast<size_t>(i) == fCurrent) return;
    fCurrent = static_cast<size_t>(i);
    CallBitmapChangeEvents();
    Update();
  }
  void LayersClear() override {
    fLayers.resize(1);
    fCurrent = 0;
    CallBitmapChangeEvents();
    Update();
  }
  int32_t LayersAdd() override {
    fLayers.push_back(std::make_unique<TIELayer>(this, false, GetViewIEBitmap()));
    SetLayersCurrent(LayersCount() - 1);
    return LayersCount() - 1;
  }
  void LayersDrawTo(TIEBitmap* bitmap) override {
    if (bitmap) bitmap->Assign(fLayers[0]->Bitmap);
  }
  void LayersFlatten() override {}
  bool LayersSaveToStream(TStream&, int32_t) override { return false; }
  bool LayersLoadFromStream(TStream&) override { return false; }
  bool LayersLoadFromFile(const std::string&) override { return false; }
  void PaintBackgroundTo(TCanvas& canvas) override {
    canvas.Brush.Color = fBackground;
    canvas.Brush.Style = bsSolid;
    if (TBitmap* b = canvas.Bitmap()) canvas.FillRect(Rect(0, 0, b->Width(), b->Height()));
  }

private:
  std::unique_ptr<TIEBitmap> fImage;
  std::vector<std::unique_ptr<TIELayer>> fLayers;
  size_t fCurrent = 0;
  TIEBitmap* fExternal = nullptr;
  TBitmap fCanvasBitmap;
  int32_t fPaintLock = 0;
  int32_t fUpdateLock = 0;
};

// A headless thumbnail view for tests: items with a stored image copy, frame
// delay and background, a selection (in selection order), and the change kind
// that listeners are told about. Images are stored as given (no thumbnails).
// LoadImageFromFile records its calls and loads through OnLoadImageFromFile
// (false without one). Moves and swaps, which the widget does on user
// actions, are reported as kinds 3 and 4. GetMIO creates the view's own
// multi-image component on first use.
class THeadlessMView : public TIEAbstractMView {
public:
  THeadlessMView() {
    fDpiX = DefaultDPIX;
    fDpiY = DefaultDPIY;
    fCanvasBitmap.SetPixelFormat(pf24bit);
    fCanvasBitmap.SetSize(64, 64);
  }
  ~THeadlessMView() override { NotifyDestroying(); }

  struct Item {
    std::unique_ptr<TIEBitmap> Image = std::make_unique<TIEBitmap>();
    int32_t DelayTime = 0;
    TColor Background = clBtnFace;
  };
  int UpdateCount = 0;
  int32_t ReservedCount = 0;
  const Item& GetItem(int32_t index) const { return fItems[static_cast<size_t>(index)]; }

  TBitmap* GetViewBitmap() override { return nullptr; }
  // The selected item's image, nil when none is selected.
  TIEBitmap* GetViewIEBitmap() override { return GetIEBitmap(SelectedImage()); }
  TIEBitmap* GetAlphaChannel() override { return nullptr; }
  bool HasAlphaChannel() override { return false; }
  void RemoveAlphaChannel(bool) override {}
  void LockPaint() override { ++fPaintLock; }
  int32_t UnlockPaint() override {
    if (fPaintLock > 0) --fPaintLock;
    if (fPaintLock == 0) Update();
    return fPaintLock;
  }
  int32_t UnlockPaintNoRefresh() override {
    if (fPaintLock > 0) --fPaintLock;
    return fPaintLock;
  }
  void Update() override {
    if (fPaintLock == 0) ++UpdateCount;
  }
  TCanvas* GetCanvas() override { return &fCanvasBitmap.Canvas(); }

  int32_t ImageCount() override {
    std::lock_guard<TCriticalSection> g(fImageListLock);
    return static_cast<int32_t>(fItems.size());
  }
  void InsertImage(int32_t index) override {
    {
      std::lock_guard<TCriticalSection> g(fImageListLock);
      if (index < 0) index = 0;
      if (index >= static_cast<int32_t>(fItems.size())) index = static_cast<int32_t>(fItems.size());
      fItems.insert(fItems.begin() + index, Item());
    }
    Notify(iecInsert, index);
  }
  void DeleteImage(int32_t index) override {
    {
      std::lock_guard<TCriticalSection> g(fImageListLock);
      if (!InRange(index)) return;
      fItems.erase(fItems.begin() + index);
      fSelected.clear();
    }
    Notify(iecDelete, index);
    Update();
  }
  void SetIEBitmap(int32_t index, TIEBaseBitmap* bitmap) override {
    std::lock_guard<TCriticalSection> g(fImageListLock);
    if (InRange(index) && bitmap) fItems[static_cast<size_t>(index)].Image->Assign(bitmap);
  }
  void SetImageDelayTime(int32_t index, int32_t ms) override {
    std::lock_guard<TCriticalSection> g(fImageListLock);
    if (InRange(index)) fItems[static_cast<size_t>(index)].DelayTime = ms;
  }
  void SetImageBackground(int32_t index, TColor c) override {
    std::lock_guard<TCriticalSection> g(fImageListLock);
    if (InRange(index)) fItems[static_cast<size_t>(index)].Background = c;
  }
  void ReserveImageSpace(int32_t, int32_t, int32_t count, int32_t) override { ReservedCount += count; }
  struct LoadCall {
    int32_t Index;
    std::string FileName;
    int32_t FrameIndex;
  };
  std::vector<LoadCall> LoadCalls;
  std::function<bool(int32_t index, const std::string& fileName, int32_t frameIndex)> OnLoadImageFromFile;
  bool LoadImageFromFile(int32_t index, const std::string& fileName, int32_t frameIndex) override {
    LoadCalls.push_back({index, fileName, frameIndex});
    return InRange(index) && OnLoadImageFromFile && OnLoadImageFromFile(index, fileName, frameIndex);
  }
  // Moves item index to newIndex (appended when newIndex is not below the count).
  void MoveImage(int32_t index, int32_t newIndex) {
    {
      std::lock_guard<TCriticalSection> g(fImageListLock);
      if (!InRange(index) || newIndex < 0 || index == newIndex) return;
      Item it = std::move(fItems[static_cast<size_t>(index)]);
      const int32_t count = static_cast<int32_t>(fItems.size());
      fItems.erase(fItems.begin() + index);
      if (newIndex < count)
        fItems.insert(fItems.begin() + newIndex, std::move(it));
      else
        fItems.push_back(std::move(it));
      fSelected.clear();
    }
    Notify(iecMove, index, newIndex);
  }
  void SwapImages(int32_t i, int32_t j) {
    {
      std::lock_guard<TCriticalSection> g(fImageListLock);
      if (!InRange(i) || !InRange(j)) return;
      std::swap(fItems[static_cast<size_t>(i)], fItems[static_cast<size_t>(j)]);
    }
    Notify(iecSwap, i, j);
  }
  // Selects several items; GetMultiSelectedImage answers them in this order.
  void SetMultiSelection(std::vector<int32_t> items) { fSelected = std::move(items); }
  void ClearSelection() { fSelected.clear(); }
  void CopyToIEBitmap(int32_t index, TIEBitmap* bitmap) override {
    std::lock_guard<TCriticalSection> g(fImageListLock);
    if (InRange(index) && bitmap) bitmap->Assign(fItems[static_cast<size_t>(index)].Image.get());
  }
  TIEBitmap* GetIEBitmap(int32_t index) override {
    std::lock_guard<TCriticalSection> g(fImageListLock);
    return InRange(index) ? fItems[static_cast<size_t>(index)].Image.get() : nullptr;
  }
  void ReleaseBitmap(int32_t) override {}
  int32_t SelectedCount() override { return static_cast<int32_t>(fSelected.size()); }
  int32_t GetMultiSelectedImage(int32_t n) override {
    return n >= 0 && n < static_cast<int32_t>(fSelected.size()) ? fSelected[static_cast<size_t>(n)] : -1;
  }
  void SetSelectedImage(int32_t index) override {
    if (!InRange(index)) return;
    fSelected.assign(1, index);
  }
  int32_t SelectedImage() override { return fSelected.empty() ? -1 : fSelected.back(); }
  TIEChangeKind GetChangeKind() override { return fChangeKind; }
  int32_t GetChangeIndex() override { return fChangeIndex; }
  int32_t GetChangeIndex2() override { return fChangeIndex2; }
  int32_t ThumbWidth() override { return 100; }
  int32_t ThumbHeight() override { return 100; }
  TIEStoreType StoreType() override { return ietNormal; }
  TVizidAdMIO* GetMIO() override {
    if (!fMIO) {
      fMIO = std::make_unique<TVizidAdMIO>();
      fMIO->SetAttachedMView(this);
    }
    return fMIO.get();
  }
  int32_t PaintLockCount() const { return fPaintLock; }

private:
  bool InRange(int32_t i) const { return i >= 0 && i < static_cast<int32_t>(fItems.size()); }
  // Listeners learn the change through GetChangeKind / GetChangeIndex during the call.
  void Notify(TIEChangeKind kind, int32_t index, int32_t index2 = -1) {
    fChangeKind = kind;
    fChangeIndex = index;
    fChangeIndex2 = index2;
    CallBitmapChangeEvents();
    fChangeKind = iecNone;
  }
  std::vector<Item> fItems;
  std::vector<int32_t> fSelected;
  TIEChangeKind fChangeKind = iecNone;
  int32_t fChangeIndex = -1;
  int32_t fChangeIndex2 = -1;
  TBitmap fCanvasBitmap;
  int32_t fPaintLock = 0;
  std::unique_ptr<TVizidAdMIO> fMIO;
};

// Runs every call posted to the GUI thread so far (with or without a Qt
// application object). Call on the GUI thread.
inline void RunPostedCalls() {
  ProcessPostedCalls();
  if (QCoreApplication::instance()) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}
