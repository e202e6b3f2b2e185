// What processing and I/O code needs of the image views, as abstract classes
// without widgets: the view base (image, alpha plane, selection-free state,
// resolution, background, paint lock, change callbacks), the editing view
// (attached components, selection, layers, layers stream, forwarded handlers),
// the vector-object view and the thumbnail view. The widgets of the `ui`
// library implement them; tests use a headless implementation.
//
// Threads: a view and its callback list belong to the GUI thread. Workers never
// call a view; they post calls to it through IEPostToView / IEPostViewMessage
// with a TIEViewHandle taken on the GUI thread, and a call that arrives after
// the view was destroyed does nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ieevents.h"
#include "core/ieutils.h"
#include "platform/base/threads.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"

class TBitmap;
class TIEBitmap;
class TIEBaseBitmap;
class TIEMask;
class TIELayer;
class TStream;
class TVizidAdIO;
class TVizidAdProc;
class TVizidAdMIO;

// The default image resolution for files that carry none (set to 300 x 300 by
// the view unit's start-up) and the screen's resolution (96 x 96 when there is
// no screen), measured by the same start-up.
extern int32_t DefaultDPIX;
extern int32_t DefaultDPIY;
extern int32_t IEScreenDPIX;
extern int32_t IEScreenDPIY;

// Messages that workers post to a view (numbers as the views know them).
constexpr uint32_t IEM_UPDATE = 8024;      // the image changed: Update
constexpr uint32_t IEM_NEWFRAME = 8025;    // a DirectShow frame was grabbed; LParam = the graph object
constexpr uint32_t IEM_EVENT = 8026;       // a DirectShow graph event; LParam = the graph object
constexpr uint32_t IEM_PROGRESS = 8027;    // WParam = per cent
constexpr uint32_t IEM_FINISHWORK = 8028;  // work finished

// A change callback: Sender is the view; destroying is true once, when the view
// goes away (the callback then forgets the view; the view removes the record).
using TIEBitmapChangeProc = std::function<void(TObject* Sender, bool destroying)>;

// The record a registration returns: the handle to remove it with. Owned by the view.
struct TIEBitmapChangeRecord {
  TIEBitmapChangeProc Proc;
};

class TIEAbstractView;

// A weak reference to a view, safe to copy to and keep on any thread. Get
// answers the view while it exists; call it on the GUI thread only (where the
// view is destroyed), or use IEPostToView.
class TIEViewHandle {
public:
  TIEViewHandle() = default;
  TIEAbstractView* Get() const;
  bool Alive() const { return !fLife.expired(); }

private:
  friend class TIEAbstractView;
  explicit TIEViewHandle(std::weak_ptr<TIEAbstractView*> life) : fLife(std::move(life)) {}
  std::weak_ptr<TIEAbstractView*> fLife;
};

// Runs fn(view) later on the GUI thread, in the order posted, unless the view
// was destroyed meanwhile. Callable from any thread.
void IEPostToView(const TIEViewHandle& view, std::function<void(TIEAbstractView&)> fn);
// Posts one of the IEM_ messages to the view's DoViewMessage.
void IEPostViewMessage(const TIEViewHandle& view, uint32_t Msg, intptr_t WParam = 0, TObject* LParam = nullptr);

// The view base.
class TIEAbstractView : public TObject {
public:
  TIEAbstractView();
  ~TIEAbstractView() override;
  TIEAbstractView(const TIEAbstractView&) = delete;
  TIEAbstractView& operator=(const TIEAbstractView&) = delete;

  // Change callbacks, called first to last. Removing nil or a record the view
  // does not hold does nothing; a removed record is never called again, even
  // when it is removed by another callback during a call round.
  TIEBitmapChangeRecord* RegisterBitmapChangeEvent(TIEBitmapChangeProc callback);
  void RemoveBitmapChangeEvent(TIEBitmapChangeRecord* record);
  int32_t BitmapChangeEventCount() const { return static_cast<int32_t>(fChangeEvents.size()); }
  // Calls every callback with destroying false (after the image was replaced or changed).
  virtual void CallBitmapChangeEvents();

  // A weak reference for posted calls; take it on the GUI thread.
  TIEViewHandle ViewHandle() const { return TIEViewHandle(fLife); }

  TColor Background() const { return fBackground; }
  virtual void SetBackground(TColor c) { fBackground = c; }

  // The wrapped platform bitmap of the image and the image; nil in the base.
  virtual TBitmap* GetViewBitmap() { return nullptr; }
  virtual TIEBitmap* GetViewIEBitmap() { return nullptr; }
  virtual TIEBitmap* GetAlphaChannel() = 0;
  virtual bool HasAlphaChannel() = 0;
  virtual void RemoveAlphaChannel(bool merge) = 0;

  // Paint lock: no repaint while above 0. UnlockPaint never goes below 0 and
  // refreshes when it reaches 0; UnlockPaintNoRefresh never refreshes. Both
  // answer the new count.
  virtual void LockPaint() = 0;
  virtual int32_t UnlockPaint() = 0;
  virtual int32_t UnlockPaintNoRefresh() = 0;

  // Resolution of the shown image; 0 is ignored.
  int32_t DpiX() const { return fDpiX; }
  int32_t DpiY() const { return fDpiY; }
  virtual void SetDpiX(int32_t v) {
    if (v != 0) fDpiX = v;
  }
  virtual void SetDpiY(int32_t v) {
    if (v != 0) fDpiY = v;
  }
  virtual void SetDpi(int32_t x, int32_t y) {
    SetDpiX(x);
    SetDpiY(y);
  }

  // Image-change notification; nothing in the base.
  virtual void DoImageChange() {}
  // Recomputes and repaints at once.
  virtual void Update() = 0;
  // The control's own canvas (the transition player draws on it outside painting).
  virtual TCanvas* GetCanvas() = 0;
  // Shows what was drawn on that canvas at once; drops the canvas (the view
  // shows its image again). Nothing in the base.
  virtual void ShowCanvasNow() {}
  virtual void DiscardCanvas() {}

  // A message posted by a worker, on the GUI thread. The base handles none.
  virtual void DoViewMessage(uint32_t Msg, intptr_t WParam, TObject* LParam) {}

protected:
  // Tells every callback, first to last, that the view goes away (destroying
  // true), removing each record after its call; from then on posted calls do
  // nothing. A derived destructor calls it first, while its own state still
  // stands; the base destructor calls it again when nothing is left.
  void NotifyDestroying();

  int32_t fDpiX = 0;
  int32_t fDpiY = 0;
  TColor fBackground = clBtnFace;

private:
  struct Entry {
    std::unique_ptr<TIEBitmapChangeRecord> record;
    uint64_t serial;
  };
  bool Holds(const TIEBitmapChangeRecord* r, uint64_t serial) const;
  std::vector<Entry> fChangeEvents;
  uint64_t fNextSerial = 1;
  std::shared_ptr<TIEAbstractView*> fLife;
};

// The editing view (one image with layers, selection and attached components).
class TIEAbstractEditView : public virtual TIEAbstractView {
public:
  // The view's own I/O and processing components, created on first use,
  // attached to the view and given its forwarded handlers.
  virtual TVizidAdIO* GetIO() = 0;
  virtual TVizidAdProc* GetProc() = 0;

  // Update lock, without repaint (the parameter record sets the resolution in between).
  virtual void LockUpdate() = 0;
  virtual int32_t UnlockUpdateNoRefresh() = 0;

  // Shows a caller's bitmap (nil: the view's own again); empties the image.
  virtual void SetExternalBitmap(TIEBitmap* bitmap) = 0;
  virtual void Blank() = 0;

  // Selection: the mask (always present), whether something is selected, the
  // outline's points.
  virtual TIEMask* SelectionMask() = 0;
  virtual bool Selected() = 0;
  virtual const TPoint* GetSelectionPoints() = 0;
  virtual int32_t GetSelectionPointCount() = 0;
  virtual void SaveSelectionToStream(TStream& stream) = 0;
  // mode 1 moves a selection saved on a larger image inside the current one.
  virtual bool LoadSelectionFromStream(TStream& stream, int32_t mode) = 0;

  // Client <-> bitmap coordinates and the zoom per cent of each axis; a view
  // without zoom or scrolling keeps the defaults (the identity at 100 %).
  virtual int32_t XScr2Bmp(int32_t x) const { return x; }
  virtual int32_t YScr2Bmp(int32_t y) const { return y; }
  virtual int32_t XBmp2Scr(int32_t x) const { return x; }
  virtual int32_t YBmp2Scr(int32_t y) const { return y; }
  virtual double ZoomX() const { return 100.0; }
  virtual double ZoomY() const { return 100.0; }

  // Layers: at least one; layer 0 is the image.
  virtual int32_t LayersCount() = 0;
  virtual TIELayer* GetLayer(int32_t index) = 0;
  virtual int32_t LayersCurrent() = 0;
  virtual void SetLayersCurrent(int32_t index) = 0;
  virtual void LayersClear() = 0;
  virtual int32_t LayersAdd() = 0;
  virtual void LayersDrawTo(TIEBitmap* bitmap) = 0;
  virtual void LayersFlatten() = 0;
  // False when the stream could not be written whole.
  virtual bool LayersSaveToStream(TStream& stream, int32_t formatCode) = 0;
  virtual bool LayersLoadFromStream(TStream& stream) = 0;
  // An undo snapshot of the layers, which keeps every character of their
  // names (the layers stream keeps only what Windows-1252 holds), and its
  // restore; a snapshot is read back only through LayersLoadSnapshot.
  virtual bool LayersSaveSnapshot(TStream& stream, int32_t formatCode) { return LayersSaveToStream(stream, formatCode); }
  virtual bool LayersLoadSnapshot(TStream& stream) { return LayersLoadFromStream(stream); }
  virtual bool LayersLoadFromFile(const std::string& fileName) = 0;
  virtual void PaintBackgroundTo(TCanvas& canvas) = 0;

  // Handlers the view forwards to its attached components.
  const TIEProgressEvent& OnProgress() const { return fOnProgress; }
  virtual void SetOnProgress(TIEProgressEvent e) { fOnProgress = std::move(e); }
  const TNotifyEvent& OnFinishWork() const { return fOnFinishWork; }
  virtual void SetOnFinishWork(TNotifyEvent e) { fOnFinishWork = std::move(e); }

  // IEM_UPDATE: Update; IEM_PROGRESS: OnProgress(view, WParam) when assigned;
  // IEM_FINISHWORK: OnFinishWork(view) when assigned; the DirectShow messages
  // go to DoDShowNewFrame / DoDShowEvent, and are ignored without an object.
  void DoViewMessage(uint32_t Msg, intptr_t WParam, TObject* LParam) override;
  virtual void DoDShowNewFrame(TObject* graph) {}
  virtual void DoDShowEvent(TObject* graph) {}

protected:
  TIEProgressEvent fOnProgress;
  TNotifyEvent fOnFinishWork;
};

// The vector-object view's services: a further face of an editing view
// (dynamic_cast an editing view to it to learn whether it has objects).
class TIEAbstractVectView {
public:
  virtual ~TIEAbstractVectView() = default;
  virtual bool LoadObjectsFromFile(const std::string& fileName) = 0;
  virtual bool LoadObjectsFromStream(TStream& stream) = 0;
  virtual void SaveObjectsToStream(TStream& stream) = 0;
  // An undo snapshot of the objects, which keeps every character of their
  // texts (the object stream keeps only what Windows-1252 holds), and its
  // restore; a snapshot is read back only through LoadObjectsSnapshot.
  virtual void SaveObjectsSnapshot(TStream& stream) { SaveObjectsToStream(stream); }
  virtual bool LoadObjectsSnapshot(TStream& stream) { return LoadObjectsFromStream(stream); }
  virtual bool LoadLayersAndObjectsFromFile(const std::string& fileName) = 0;
  virtual bool LoadLayersAndObjectsFromStream(TStream& stream) = 0;
  virtual void SaveLayersAndObjectsToStream(TStream& stream, int32_t code) = 0;
  // The same as an undo snapshot: every character of the texts, font names
  // and layer names kept; read back only through LoadLayersAndObjectsSnapshot.
  virtual void SaveLayersAndObjectsSnapshot(TStream& stream, int32_t code) { SaveLayersAndObjectsToStream(stream, code); }
  virtual bool LoadLayersAndObjectsSnapshot(TStream& stream) { return LoadLayersAndObjectsFromStream(stream); }
  // From (0, 0) to the largest right and bottom of all objects.
  virtual TRect GetObjectsExtent() = 0;
  virtual void MergeObjectsIntoBackground() = 0;
};

// How the thumbnail view stores its items' images.
enum TIEStoreType : uint8_t { ietNormal, ietThumb };
// What the last change of the thumbnail view's item list was.
enum TIEChangeKind : int32_t { iecNone = 0, iecInsert = 1, iecDelete = 2, iecMove = 3, iecSwap = 4 };

// The thumbnail view, as the multi-image I/O component uses it.
class TIEAbstractMView : public virtual TIEAbstractView {
public:
  virtual int32_t ImageCount() = 0;
  virtual void InsertImage(int32_t index) = 0;
  virtual void DeleteImage(int32_t index) = 0;
  // Stores a copy (a thumbnail when StoreType is ietThumb and the image is larger).
  virtual void SetIEBitmap(int32_t index, TIEBaseBitmap* bitmap) = 0;
  virtual void SetImageDelayTime(int32_t index, int32_t milliseconds) = 0;
  virtual void SetImageBackground(int32_t index, TColor color) = 0;
  virtual void ReserveImageSpace(int32_t width, int32_t height, int32_t count, int32_t bitCount) = 0;
  virtual bool LoadImageFromFile(int32_t index, const std::string& fileName, int32_t frameIndex) = 0;
  virtual void CopyToIEBitmap(int32_t index, TIEBitmap* bitmap) = 0;
  // The item's image, to be given back with ReleaseBitmap.
  virtual TIEBitmap* GetIEBitmap(int32_t index) = 0;
  virtual void ReleaseBitmap(int32_t index) = 0;
  virtual int32_t SelectedCount() = 0;
  virtual int32_t GetMultiSelectedImage(int32_t n) = 0;
  virtual void SetSelectedImage(int32_t index) = 0;
  virtual int32_t SelectedImage() = 0;
  virtual TIEChangeKind GetChangeKind() = 0;
  virtual int32_t GetChangeIndex() = 0;
  virtual int32_t GetChangeIndex2() = 0;
  virtual int32_t ThumbWidth() = 0;
  virtual int32_t ThumbHeight() = 0;
  virtual TIEStoreType StoreType() = 0;
  virtual TVizidAdMIO* GetMIO() = 0;
  // The pixel format of an item's image when the item holds one that came
  // from no file (pasted, captured, scanned, prepared); false otherwise, and
  // for an item whose image is not there. Never reads anything.
  virtual bool OwnImageFormat(int32_t /*index*/, TIEPixelFormat& /*format*/) { return false; }

  // The one lock over the item list and the image lists. A worker that
  // finishes a thumbnail stores it under this lock and nothing more: the
  // repaint is posted with IEPostToView (the thumbnail view handles none of
  // the IEM_ messages).
  TCriticalSection& ImageListLock() { return fImageListLock; }

protected:
  TCriticalSection fImageListLock;
};

// Creating a windowless editing view (with vector objects when asked) for
// temporary layer composition and for opening media files. The view unit
// registers the factory at start-up (and answers the one it replaces); without
// one the call answers nil.
using TIEWindowlessViewFactory = std::function<std::unique_ptr<TIEAbstractEditView>(bool withObjects)>;
TIEWindowlessViewFactory IESetWindowlessViewFactory(TIEWindowlessViewFactory factory);
std::unique_ptr<TIEAbstractEditView> IECreateWindowlessView(bool withObjects = false);

// Vector objects read without a view (the I/O component's loads of object
// files on any thread): their extent, merging them into a bitmap, and handing
// them to a vector view on the GUI thread (false when the view has no
// objects; the objects are gone afterwards either way). The widget library's
// start-up installs the loader (and answers the one it replaces); without one,
// or for a damaged stream, IELoadObjects answers nil. A load leaves the
// stream at the objects' end.
class TIELoadedObjects {
public:
  virtual ~TIELoadedObjects() = default;
  virtual TRect Extent() = 0;
  // The stream's bytes that can carry pixels (pictures and the records'
  // geometry, not their texts or names; a deflated record no more than it
  // was deflated into), -1 when unknown.
  virtual int64_t PixelBytes() { return -1; }
  // The pixels merging the objects paints: each object's box within the extent.
  virtual int64_t DrawWork() { return 0; }
  virtual void MergeInto(TIEBitmap& bitmap) = 0;
  virtual bool InstallInto(TIEAbstractView& view) = 0;
};
using TIEObjectsLoader = std::function<std::unique_ptr<TIELoadedObjects>(TStream& stream)>;
TIEObjectsLoader IESetObjectsLoader(TIEObjectsLoader loader);
std::unique_ptr<TIELoadedObjects> IELoadObjects(TStream& stream);
