// A headless editing view for tests: an image, its alpha plane, resolution,
// background, paint and update locks and the forwarded handlers, without any
// window. It counts what a real view would repaint, so tests can see what
// processing and I/O code asked of it. Layers, selection and the layers stream
// are minimal: one layer (the image), an empty selection; extend as those parts
// of the views land. Use on the GUI thread (the test's main thread).
#pragma once
#include <QCoreApplication>
#include <QEventLoop>

#include <memory>
#include <string>

#include "core/iebitmap.h"
#include "core/ieview.h"
#include "platform/base/threads.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

class THeadlessView : public TIEAbstractEditView {
public:
  THeadlessView() : fImage(std::make_unique<TIEBitmap>()) {
    fDpiX = DefaultDPIX;
    fDpiY = DefaultDPIY;
    fCanvasBitmap.SetPixelFormat(pf24bit);
    fCanvasBitmap.SetSize(64, 64);
  }
  ~THeadlessView() override { NotifyDestroying(); }

  // What the view did, for the tests.
  int UpdateCount = 0;       // Update calls that repainted (paint lock at 0)
  int ImageChangeCount = 0;  // DoImageChange calls
  TNotifyEvent OnImageChange;

  TIEBitmap* GetViewIEBitmap() override { return fExternal ? fExternal : fImage.get(); }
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

  int32_t LayersCount() override { return 1; }
  TIELayer* GetLayer(int32_t) override { return nullptr; }
  int32_t LayersCurrent() override { return 0; }
  void SetLayersCurrent(int32_t) override {}
  void LayersClear() override {}
  int32_t LayersAdd() override { return 0; }
  void LayersDrawTo(TIEBitmap* bitmap) override {
    if (bitmap) bitmap->Assign(GetViewIEBitmap());
  }
  void LayersFlatten() override {}
  void LayersSaveToStream(TStream&, int32_t) override {}
  bool LayersLoadFromStream(TStream&) override { return false; }
  bool LayersLoadFromFile(const std::string&) override { return false; }
  void PaintBackgroundTo(TCanvas& canvas) override {
    canvas.Brush.Color = fBackground;
    canvas.Brush.Style = bsSolid;
    if (TBitmap* b = canvas.Bitmap()) canvas.FillRect(Rect(0, 0, b->Width(), b->Height()));
  }

private:
  std::unique_ptr<TIEBitmap> fImage;
  TIEBitmap* fExternal = nullptr;
  TBitmap fCanvasBitmap;
  int32_t fPaintLock = 0;
  int32_t fUpdateLock = 0;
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
