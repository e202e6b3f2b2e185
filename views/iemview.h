// TVizidAdMView: the thumbnail view. A list of items, each showing one image
// (kept whole or shrunk to the cell in the file-backed image list "ILIST")
// with up to three captions; a cache "ICACHE" of thumbnails as last drawn;
// the current item and the multi-selection; change notifications for the
// attached multi-image I/O and processing components.
//
// Threads: the view lives on the GUI thread. Its one re-entrant lock
// (ImageListLock) guards the item list, the items' image handles and both
// image lists; inserting, deleting, Clear, SetImageFileName and ReleaseBitmap
// take it. Every item has a key never reused in the view's life; work that
// finishes on another thread stores its image with StoreImageByKey, which
// finds the item under the lock and drops the image when the item is gone or
// its image is checked out. Change callbacks, invalidation and user events
// run on the GUI thread only: a store on another thread posts them to the view.
// Items that have only a file name are read in the background while their
// cells are visible (iemview_load.cpp): a loader thread (TIEStarter) starts
// up to ThreadPoolSize reads, each on an I/O component of its own; the lock
// also guards the load queue, the running reads and the look-ahead list.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QBasicTimer>

#include "core/iebitmap.h"
#include "core/ieview.h"
#include "core/ievirtuallist.h"
#include "core/zodizevi.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/image.h"
#include "views/iebackground.h"
#include "views/iesoftshadow.h"
#include "views/ieview.h"
#include "views/vizidadview.h"

class TVizidAdMView;
class TVizidAdIO;
class TVizidAdProc;
class TIEStarter;
class TIOParamsVals;
struct TIEDecoderSource;

// One background read of a thumbnail view: its own I/O component working
// asynchronously on its own bitmap. State holds the key of the item it reads
// (1 or more), -2 once cancelled, -1 once finished (then the loader frees it).
struct TIEBackgroundLoad {
  std::unique_ptr<TIEBitmap> Bitmap;
  // The record of the read (and its outcome in Aborting).
  std::unique_ptr<TVizidAdIO> IO;
  std::atomic<int64_t> State{0};
  // The read runs in a decoder process, waited for on this thread; Cancel
  // ends it (and its decoder).
  std::thread Worker;
  std::atomic<bool> Cancel{false};
  // The frame's delay the read found (milliseconds), -1 when none.
  int32_t Delay = -1;
  TIEBackgroundLoad();
  ~TIEBackgroundLoad();
  TIEBackgroundLoad(const TIEBackgroundLoad&) = delete;
  TIEBackgroundLoad& operator=(const TIEBackgroundLoad&) = delete;
};

// One item at a time or every cell.
enum TIEMDisplayMode : uint8_t { mdGrid, mdSingle };
// The look of a cell: flat, or with 3-D edges.
enum TIEMStyle : uint8_t { iemsFlat, iemsACD };
// The look of the selection: a frame around the cell, or 3-D edges and the highlight colours.
enum TIESStyle : uint8_t { iessAround, iessACD };

// Mouse and key interaction (sets of bits).
enum TIEMMouseInteractItems : uint32_t { mmiScroll = 1u << 0, mmiSelect = 1u << 1 };
using TIEMMouseInteract = uint32_t;
enum TIEMKeyInteractItems : uint32_t { mkiMoveSelected = 1u << 0 };
using TIEMKeyInteract = uint32_t;
enum TIEMultiSelectionOption : uint32_t {
  iemoRegion = 1u << 0,
  iemoSelectOnMouseUp = 1u << 1,
  iemoLeaveOneSelected = 1u << 2,
};
using TIEMultiSelectionOptions = uint32_t;


using TIEImageIDRequestEvent = std::function<void(TObject* Sender, int32_t ID, TBitmap*& Bitmap)>;
using TIEImageIDRequestExEvent = std::function<void(TObject* Sender, int32_t ID, TIEBitmap*& Bitmap)>;
using TIEImageSelectEvent = std::function<void(TObject* Sender, int32_t idx)>;
using TIEWrongImageEvent =
    std::function<void(TObject* Sender, TIEBitmap* OutBitmap, int32_t idx, bool& Handled)>;
using TIEMViewChangeEvent = std::function<void(TObject* Sender, int32_t Change)>;
using TIEImageDrawEvent = std::function<void(TObject* Sender, int32_t idx, int32_t Left, int32_t Top, TCanvas* Canvas)>;
using TIEImageDraw2Event = std::function<void(TObject* Sender, int32_t idx, int32_t Left, int32_t Top, TRect ImageRect,
                                              TCanvas* Canvas)>;
using TIEImageDrawExEvent =
    std::function<void(TObject* Sender, int32_t idx, int32_t Left, int32_t Top, TBitmap* Dest, TRect& ThumbRect)>;
using TIEDrawProgressEvent = std::function<void(TObject* Sender, int per, int32_t idx)>;
using TIEPlayFrameEvent = std::function<void(TObject* Sender, int32_t frameIndex)>;

// A caption shortened to fit width pixels in the canvas's font: characters
// (never parts of one) leave its end, "..." behind, or its start, "..." in
// front, one more each attempt, until it fits or the piece left would be empty.
std::string IEShortenCaption(TCanvas& canvas, const std::string& text, int32_t width, bool ellipsisAtStart);

// One caption of an item. Kind 0 is drawn in the upper gap, kind 1 (the
// information caption) at the bottom of the cell, kind 2 just above the bottom gap.
class TIEMText : public TObject {
public:
  TIEMText(TVizidAdMView* owner, uint8_t kind);

  const std::string& Caption() const { return fCaption; }
  // Stores the text and grows the owner's gaps to hold it.
  void SetCaption(const std::string& text);
  TFont Font;
  TColor Background = clBtnFace;
  TBrushStyle BackgroundStyle = bsSolid;
  // A text too wide for the cell loses characters at its start ("..." in front)
  // instead of at its end.
  bool EllipsisAtStart = false;
  uint8_t Kind() const { return fKind; }
  TVizidAdMView* Owner() const { return fOwner; }

private:
  TVizidAdMView* fOwner;
  uint8_t fKind;
  std::string fCaption;
};

// How the palette makes a cell's thumbnail from an item's image: the cell,
// the room the captions leave, the screen's ratio and the look. Read on the
// GUI thread (TVizidAdMView::CellRecipe) so that a worker can make a large
// image's thumbnail ahead; the paint takes such a thumbnail only when the
// cell is still made the same way.
struct TIECellRecipe {
  int32_t W = 0, H = 0;  // the cell
  int32_t A = 0;         // the height the image may take
  double Ratio = 1.0;    // device pixels per unit
  bool Enlarge = false;
  TResampleFilter Filter = rfNone;
  int32_t CornerDivisor = 0;
  TIEVSoftShadow Shadow;
  bool operator==(const TIECellRecipe&) const = default;
};

// A cell's thumbnail made ahead, with the recipe and the image size it was made for.
struct TIECellThumbnail {
  TIECellRecipe Recipe;
  int32_t ImageWidth = 0, ImageHeight = 0;
  TIEBitmap Bitmap;  // device pixels, decorated
  TRect Rect{0, 0, 0, 0};  // the item's ImageRect
};

// One item. Owned by the view; its image handles belong to the view's lists.
// An item's three captions. Items made while the view's caption fonts and
// background stay the same share one untouched set (a file of thousands of
// frames makes thousands of items at once); an item's own set is copied from
// it when a caller asks for a caption to change.
struct TIEMTexts {
  explicit TIEMTexts(TVizidAdMView* owner) : Top(owner, 0), Info(owner, 1), Bottom(owner, 2) {}
  TIEMText Top, Info, Bottom;
};

struct TIEImageInfo {
  uint64_t Key = 0;                       // never reused in the view's life
  TIEVirtualImage* Image = nullptr;       // in "ILIST"; nil while not loaded
  TIEVirtualImage* CacheImage = nullptr;  // in "ICACHE"; nil when none is cached
  // What the cached thumbnail was made for: the cell and the image's size.
  TIECellRecipe CacheRecipe;
  int32_t CacheImageWidth = 0, CacheImageHeight = 0;
  // The cached thumbnail was made, or found made, for the cell a paint drew
  // since the layout last changed (until then it may be for another cell).
  bool CacheChecked = false;
  // Counts the drops of the item's thumbnails (a new image, a release): a
  // thumbnail made off the GUI thread from an earlier image is not kept.
  uint64_t CellSerial = 0;
  int32_t X = 0, Y = 0;                   // cell position in content pixels
  int32_t Row = 0, Col = 0;               // grid position
  TColor Background = clBtnFace;
  std::string FileName;     // UTF-8; empty when the item has none
  int32_t FrameIndex = -1;  // frame of a multi-image file, -1: the file itself
  int32_t ImageID = -1;
  int32_t DelayTime = 0;  // milliseconds
  // Read through it; changed only through OwnTexts.
  std::shared_ptr<TIEMTexts> Texts;
  TRect ImageRect{0, 0, 0, 0};
  // The thumbnail a worker made ahead for the image stored now (dropped with
  // the cached thumbnail); the next paint caches it instead of making one.
  std::unique_ptr<TIECellThumbnail> ReadyThumbnail;
  // A caller stored or released changes into the image: never dropped to be
  // read again from its file.
  bool Modified = false;
  // The image is the wrong image of a file that could not be read.
  bool Corrupted = false;
  // Set when a wrong image was stored off the GUI thread, so that the posted
  // replacement (handler image or file icon) lands only on that image.
  uint64_t WrongStamp = 0;
};

// The delay of a frame read from a file of that type, milliseconds: GIF keeps
// hundredths of a second, media files keep milliseconds, other files have none.
int32_t IEFrameDelay(bool mediaFile, int32_t fileType, int32_t gifDelayTime, int32_t mediaFrameDelay);

// The most items LoadFramesOnDemand makes for one file.
constexpr int32_t IEMaxFrameItems = 65536;

// The thumbnail routine: src shrunk (or enlarged when enlarge is true) to fit
// width x height, aspect kept; width x height for a source with an empty side.
// A 1-bit source is box-averaged to 24-bit gray; any other source becomes a
// 24-bit copy whose fully transparent pixels are gray (128, 128, 128),
// resampled with filter (nearest for rfNone); the alpha plane follows with the
// 8-bit resampler. The source is never changed. Answers nil when src fits
// (and is not to be enlarged) or already has the target size: the source
// itself is then the thumbnail.
std::unique_ptr<TIEBitmap> IEMakeThumbnail(TIEBaseBitmap* src, int32_t width, int32_t height,
                                           TResampleFilter filter, bool enlarge);

class TVizidAdMView : public TIEView, public TIEAbstractMView {
  Q_OBJECT
public:
  explicit TVizidAdMView(QWidget* parent = nullptr);
  ~TVizidAdMView() override;

  // ---- Items ----
  int32_t ImageCount() override;
  // An empty item before index (at the end when index >= count, at 0 below 0).
  void InsertImage(int32_t index) override;
  // The same, then the new item becomes the current one.
  void InsertAndSelectImage(int32_t index);
  // A new last item, made current; answers its index.
  int32_t AppendImage();
  // AppendImage, then SetIEBitmapAndRefresh; answers the index.
  int32_t AppendIEBitmap(TIEBaseBitmap* bitmap);
  void DeleteImage(int32_t index) override;
  void DeleteSelectedImages();
  // The block of a deleted item that was held in memory (a whole image) is
  // handed to drop to be freed, rather than freed on the calling thread
  // (TIEVirtualImageList::OnDropBlock); unset, it is freed at once. The
  // stores Clear replaces (their temporary files, which a busy disk can take
  // long to close) go to drop too.
  void SetOnDropBlock(std::function<void(std::shared_ptr<void> block)> drop);
  void Clear();

  // ---- Images ----
  // Stores a copy (or a thumbnail) of bitmap as the item's image; nil does nothing.
  void SetIEBitmap(int32_t index, TIEBaseBitmap* bitmap) override;
  void SetIEBitmapAndRefresh(int32_t index, TIEBaseBitmap* bitmap);
  void SetBitmapNoUpdate(int32_t index, TBitmap* bitmap);
  void SetImage(int32_t index, TBitmap* bitmap);
  // The item's image checked out of "ILIST" (read at once when it has none);
  // valid until ReleaseBitmap. Nil when there is none.
  TIEBitmap* GetIEBitmap(int32_t index) override;
  // The same, as the platform bitmap of the checked-out image.
  TBitmap* GetBitmap(int32_t index);
  // Gives a checked-out image back, storing its changes; drops the cached thumbnail.
  void ReleaseBitmap(int32_t index) override { ReleaseBitmap(index, true); }
  // The same; without saveChanges the image was only read: nothing is
  // written back, and the item stays as it was (a large image is given back
  // at once).
  void ReleaseBitmap(int32_t index, bool saveChanges);
  void CopyToIEBitmap(int32_t index, TIEBitmap* bitmap) override;
  int32_t GetImageWidth(int32_t index);
  int32_t GetImageHeight(int32_t index);
  int32_t GetImageOriginalWidth(int32_t index);
  int32_t GetImageOriginalHeight(int32_t index);
  void SetImageOriginalWidth(int32_t index, int32_t w);
  void SetImageOriginalHeight(int32_t index, int32_t h);
  int32_t GetImageRow(int32_t index);
  int32_t GetImageCol(int32_t index);
  void SetImageFileName(int32_t index, const std::string& name);
  std::string GetImageFileName(int32_t index);
  void SetImageID(int32_t index, int32_t id);
  int32_t GetImageID(int32_t index);
  void SetImageBackground(int32_t index, TColor color) override;
  TColor GetImageBackground(int32_t index);
  void SetImageDelayTime(int32_t index, int32_t milliseconds) override;
  int32_t GetImageDelayTime(int32_t index);
  TIEMText* GetImageTopText(int32_t index);
  TIEMText* GetImageInfoText(int32_t index);
  TIEMText* GetImageBottomText(int32_t index);
  // True while the item holds an image in "ILIST" / a thumbnail in "ICACHE".
  bool HasStoredImage(int32_t index);
  bool HasCachedThumbnail(int32_t index);
  // True when a caller stored or released changes into the item's image.
  bool IsImageModified(int32_t index);
  void ReleaseCachedThumbnail(int32_t index);
  void ReserveImageSpace(int32_t width, int32_t height, int32_t count, int32_t bitCount) override;
  // Reads frame frameIndex of the file into the item through the view's own
  // I/O component; false when the index is out of range or the file cannot be read.
  bool LoadImageFromFile(int32_t index, const std::string& fileName, int32_t frameIndex) override;
  bool LoadImageFromStream(int32_t index, TStream& stream, int32_t frameIndex);
  // Saves the item's image by the name's extension; false when it has none or
  // the save failed, the reason then in *error when asked ("" when the writer
  // gave none).
  // run, when given, runs the encoding and writing (a function of no
  // arguments it must call once, on any thread, and return after): the item
  // is checked out before and given back after on the calling thread, the
  // GUI thread, which may go on with its events meanwhile as long as nothing
  // changes the item.
  bool SaveImageToFile(int32_t index, const std::string& fileName, std::string* error = nullptr,
                       const std::function<void(const std::function<void()>& write)>& run = {});
  // Clear, then one image-less item per frame of the file (frame items are
  // read in decoder processes as they are shown, by the loaders, or when
  // handed out). The count is the one a decoder's read of the first frame
  // gives (a blocking call); the second form takes the count the caller has.
  void LoadFramesOnDemand(const std::string& fileName);
  void LoadFramesOnDemand(const std::string& fileName, int32_t frameCount);
  // Reads the item's image at once (GUI thread); false when it cannot be read
  // (the item then holds its wrong image) or the item went away meanwhile.
  virtual bool ObtainImage(int32_t index);
  // Turns bitmap into the item's wrong image and stores it: the OnWrongImage
  // handler's image, the file's icon (UseShellIcons) or a blue "?". Off the
  // GUI thread the "?" is stored at once and the rest posted to the GUI thread.
  virtual void DoWrongImage(TIEBitmap* bitmap, int32_t index);
  // True when the item's image is a wrong image.
  bool IsImageCorrupted(int32_t index);

  // ---- Item keys and stores from any thread ----
  // The item's key (0 out of range), and the index of the item with that key (-1 when gone).
  uint64_t GetImageKey(int32_t index);
  int32_t IndexOfKey(uint64_t key);
  // Stores image as the image of the item with that key, as a load does (the
  // item is not marked modified; the background becomes background). Any
  // thread. Nothing is stored when the item is gone or its image is checked
  // out; answers whether it was stored. originalWidth/Height of 0 keep the
  // image's own size.
  bool StoreImageByKey(uint64_t key, TIEBaseBitmap* image, int32_t originalWidth = 0, int32_t originalHeight = 0,
                       const TColor* background = nullptr);
  // The same with the item's area made ahead on another thread
  // (TIEVirtualImageList::PrepareArea): its block becomes the item's stored
  // image without a copy, so that a large image costs this thread nothing.
  // With modified, it is stored as SetIEBitmapAndRefresh stores a bitmap (the
  // item marked modified, shown anew). GUI thread. False (area left as it
  // was) when the palette keeps thumbnails only (the caller stores the image
  // itself) or the item is gone or checked out; area is used up otherwise.
  // False too when the store cannot hold it (the item is then left without
  // an image; area used up).
  // thumbnail: one made ahead for it (MakeCellThumbnail), or nullptr.
  bool StorePreparedImage(uint64_t key, TIEVirtualArea& area, int32_t originalWidth, int32_t originalHeight,
                          const TColor* background, bool modified,
                          std::unique_ptr<TIECellThumbnail> thumbnail = nullptr);
  // Shows thumbnail (made ahead for the image the item is about to get) in
  // the cell of the item with that key while the item has no image yet, so
  // that an item whose large image is still being made ready shows at once.
  // The next store of an image replaces it; a new layout of the cells may
  // drop it before (the cell shows no image until then). GUI thread. False
  // when the item is gone or has an image.
  bool ShowThumbnailAhead(uint64_t key, TIECellThumbnail& thumbnail);
  // How a cell's thumbnail is made now; withCaptions: as it will be made once
  // the item has its top and info captions (their fonts' heights make room
  // where the captions show).
  // GUI thread.
  TIECellRecipe CellRecipe(bool withCaptions);
  // The recipe of a w x h cell whose image may take a units of height, at ratio.
  TIECellRecipe RecipeOf(int32_t w, int32_t h, int32_t a, double ratio) const;
  // Makes the thumbnail a cell made by recipe shows of image, as the paint
  // would. Any thread. image is as the palette gives it back (no all-opaque
  // alpha plane).
  static std::unique_ptr<TIECellThumbnail> MakeCellThumbnail(const TIECellRecipe& recipe, TIEBitmap& image);
  // Draws the "?" placeholder: white width x height, a gray "?" 3 pixels
  // right and down of a blue one. Any thread.
  static void DrawQuestionMark(TIEBitmap& bitmap, int32_t width, int32_t height);

  // ---- Selection ----
  int32_t SelectedImage() override { return fSelectedImage; }
  void SetSelectedImage(int32_t index) override;
  // The selection step (no modifiers unless the adding flag is set).
  void SelectItem(int32_t index);
  void ClearSelection();
  void DeselectAll();
  // The selection made at once: items selected in their order (the order
  // GetMultiSelectedImage gives), current the current item (-1: none); items
  // out of range are left out.
  void SelectImages(const std::vector<int32_t>& items, int32_t current);
  bool IsSelected(int32_t index);
  int32_t SelectedCount() override { return static_cast<int32_t>(fMultiSelected.size()); }
  int32_t GetMultiSelectedImage(int32_t n) override;
  bool EnableMultiSelect() const { return fEnableMultiSelect; }
  void SetEnableMultiSelect(bool v);
  TIEMultiSelectionOptions MultiSelectionOptions = 0;
  // Selection by a click at a client point: Ctrl or Shift in shift add to the
  // selection, Shift (with multi-selection) selects the run of items, or with
  // iemoRegion the block of the grid, from the current item to the clicked one.
  void SelectAtPos(int32_t x, int32_t y, Qt::KeyboardModifiers shift);
  // Moves the current item: 0 previous, 1 next, 2 up, 3 down, 4 first, 5
  // last, 6 page down, 7 page up; scrolls the new current cell into view
  // when it is not wholly visible.
  void MoveSelection(int32_t direction);
  // The item a Shift range starts from (-1: none).
  int32_t RangeAnchor() const { return fRangeAnchor; }

  // ---- Playing ----
  // Shows the items one after another in mdSingle, each for its DelayTime
  // (at least 10 ms); stopping restores the display mode and the current item.
  bool Playing() const { return fPlaying; }
  void SetPlaying(bool on);
  // Starts again with the first item after the last (else playing stops there).
  bool PlayLoop = true;
  // The item shown next while playing (and the item shown in mdSingle).
  int32_t PlayFrame() const { return fPlayFrame; }
  TIEPlayFrameEvent OnPlayFrame;

  // ---- Companions and change notification ----
  TVizidAdMIO* GetMIO() override;
  bool OwnImageFormat(int32_t index, TIEPixelFormat& format) override;
  virtual TVizidAdProc* GetProc();
  virtual void SetOnProgress(TIEProgressEvent e);
  virtual void SetOnFinishWork(TNotifyEvent e);
  const TIEProgressEvent& GetOnProgress() const { return fOnProgress; }
  const TNotifyEvent& GetOnFinishWork() const { return fOnFinishWork; }
  TIEChangeKind GetChangeKind() override { return fChangeKind; }
  int32_t GetChangeIndex() override { return fChangeIndex; }
  int32_t GetChangeIndex2() override { return fChangeIndex2; }
  void CallBitmapChangeEvents() override;

  // ---- View services ----
  TBitmap* GetViewBitmap() override;
  TIEBitmap* GetViewIEBitmap() override;
  TIEBitmap* GetAlphaChannel() override { return nullptr; }
  bool HasAlphaChannel() override { return false; }
  void RemoveAlphaChannel(bool) override {}
  void LockPaint() override;
  int32_t UnlockPaint() override;
  int32_t UnlockPaintNoRefresh() override;
  int32_t PaintLockCount() const { return fLockPaint; }
  // UpdateView with the thumbnail cache dropped.
  void Update() override;
  // Lays the items out again and repaints (unless locked, re-entered or destroying).
  virtual void UpdateView(bool dropCache = false);
  void SetBackground(TColor c) override;

  // ---- Background loading ----
  // Asks for a background read of the item's image: true when the item has,
  // or will get, its image in the background; false when the caller must
  // read it at once (ObtainImage): frame items, items without a file name,
  // items whose image comes from an ID request. Position -1 appends, 0 or
  // more inserts there (clamped to 0 .. queue length). GUI thread.
  bool QueueImageLoad(int32_t index, int32_t position);
  // The item's place in the load queue, -1 when it is not queued.
  int32_t QueuedPosition(int32_t index);
  // Forgets a queued read of the item and cancels its running read.
  void CancelImageLoad(int32_t index);
  // Empties the queue and the look-ahead list, cancels every running read
  // and waits until the running list is empty, at most one second (by
  // LoadClock). GUI thread.
  virtual void StopLoading();
  // The finish handler of every background read, on the read's worker
  // thread: stores the thumbnail (or the wrong image of a failed read) in
  // the item the read was started for, unless it was cancelled or the item is gone.
  virtual void ImageLoaded(TObject* Sender);
  // The clock StopLoading measures its wait with (steady clock by default).
  std::function<std::chrono::steady_clock::time_point()> LoadClock;
  // For tests: the reads listed as running (cancelled and finished ones
  // included until the loader frees them), the cancelled ones among them,
  // and the loader thread.
  int32_t RunningLoadCount();
  int32_t CancelledLoadCount();
  TIEStarter* Starter() const { return fStarter.get(); }

  // ---- Properties ----
  TIEStoreType StoreType() override { return fStoreType; }
  void SetStoreType(TIEStoreType v);
  int32_t ThumbWidth() override { return fThumbWidth; }
  int32_t ThumbHeight() override { return fThumbHeight; }
  void SetThumbWidth(int32_t v);
  void SetThumbHeight(int32_t v);
  int32_t HorizBorder() const { return fHorizBorder; }
  int32_t VertBorder() const { return fVertBorder; }
  void SetHorizBorder(int32_t v);
  void SetVertBorder(int32_t v);
  int32_t UpperGap() const { return fShowText ? fUpperGap : fUserUpperGap; }
  int32_t BottomGap() const { return fShowText ? fBottomGap : fUserBottomGap; }
  void SetUpperGap(int32_t v);
  void SetBottomGap(int32_t v);
  bool ShowText() const { return fShowText; }
  void SetShowText(bool v);
  TIEMStyle Style() const { return fStyle; }
  void SetStyle(TIEMStyle v);
  TIESStyle SelectionStyle() const { return fSelectionStyle; }
  void SetSelectionStyle(TIESStyle v);
  bool EnlargeSmallImages() const { return fEnlargeSmallImages; }
  void SetEnlargeSmallImages(bool v);
  TResampleFilter ThumbnailResampleFilter() const { return fThumbnailResampleFilter; }
  void SetThumbnailResampleFilter(TResampleFilter v);
  TResampleFilter ThumbnailDisplayFilter() const { return fThumbnailDisplayFilter; }
  void SetThumbnailDisplayFilter(TResampleFilter v);
  int32_t ImageCacheSize() const { return fImageCacheSize; }
  void SetImageCacheSize(int32_t v);
  TIEMDisplayMode DisplayMode() const { return fDisplayMode; }
  void SetDisplayMode(TIEMDisplayMode v);
  int32_t GridWidth() const { return fGridWidth; }
  void SetGridWidth(int32_t v);
  TScrollStyle ScrollBars() const { return fScrollBars; }
  virtual void SetScrollBars(TScrollStyle v);
  TIEMMouseInteract MouseInteract() const { return fMouseInteract; }
  virtual void SetMouseInteract(TIEMMouseInteract v) { fMouseInteract = v; }
  TIEMKeyInteract KeyInteract() const { return fKeyInteract; }
  virtual void SetKeyInteract(TIEMKeyInteract v) { fKeyInteract = v; }
  int32_t ViewX() const { return fViewX; }
  int32_t ViewY() const { return fViewY; }
  void SetViewX(int32_t x);
  void SetViewY(int32_t y);
  void SetViewXY(int32_t x, int32_t y);
  // The largest origin.
  QPoint GetMaxViewXY();
  // Extent of all cells, from the last layout.
  int32_t ContentWidth() const { return fContentWidth; }
  int32_t ContentHeight() const { return fContentHeight; }
  // Content pixels per scroll-bar unit (the bars run 0..65535).
  double HorizontalScale() const { return fHScale; }
  double VerticalScale() const { return fVScale; }

  // ---- Layout and hit testing ----
  // The item under a client point, -1 for none (the gaps between cells hit nothing).
  int32_t ImageAtPos(int32_t x, int32_t y);
  int32_t ImageAtGridPos(int32_t row, int32_t col);
  // The cell overlaps the client area.
  bool IsImageVisible(int32_t index);
  // 2 wholly inside the client area, 1 partly, 0 not (or a bad index).
  int32_t ImageVisibility(int32_t index);
  // Paints the whole view into a bitmap of the client size.
  virtual void PaintThumbnails(TBitmap& dest);
  void DrawThumbnailCell(TBitmap& dest, int32_t index, bool selected);
  const char* VizidAdVersion() const { return "3.1.2"; }

  // Drawing settings (stored; the painting uses them).
  bool VisibleSelection = true;
  int32_t SelectionWidth = 2;
  int32_t UnfocusedSelectionWidth = 1;
  bool SelectionAntialiased = true;
  TColor SelectionColor = 0xFFA0A0;
  TColor SelectionFillColor = clHighlight;
  TColor SelectionTextColor = clHighlightText;
  TColor ThumbnailsBackground = clBtnFace;
  int32_t ThumbnailsBorderWidth = 0;
  TColor ThumbnailsBorderColor = clBtnFace;
  bool ThumbnailsInternalBorder = false;
  TColor ThumbnailsInternalBorderColor = clBlack;
  bool RemoveCorrupted = false;
  bool DrawImageBackground = false;
  int32_t ThumbnailCornerDivisor = 0;
  std::atomic<bool> EnableAdjustOrientation{false};
  std::atomic<bool> UseEmbeddedThumbnails{true};
  bool EnableAlphaChannel = true;
  TIEBackgroundStyle BackgroundStyle = iebsSolid;
  TIEBackgroundStyle ThumbnailsBackgroundStyle = iebsSolid;
  bool FillThumbnail = true;
  // Read by the loader thread as well.
  std::atomic<int32_t> ThreadPoolSize{5};
  // A file item's image is made to fit its cell where it is decoded (an image
  // larger than the cell is never held whole), as with thumbnails kept, while
  // the store keeps what arrives.
  std::atomic<bool> FitReadsToCells{false};
  bool UseShellIcons = true;
  bool FlatScrollBars = false;
  std::atomic<int32_t> KeepLoadedDistance{15};
  std::atomic<int32_t> LookAhead{0};
  int32_t ChessboardSize = 16;
  TBrushStyle ChessboardBrushStyle = bsSolid;
  TColor GradientEndColor = 0xFF0000;
  TIEVSoftShadow SoftShadow;
  // Stored for the transition player; nothing here reads them.
  TIETransitionType TransitionEffect = iettNone;
  int32_t TransitionDuration = 1000;
  bool ThumbnailCaching = true;
  TIEScrollBarParams VScrollBarParams, HScrollBarParams;

  // Fonts that new captions copy.
  TFont InfoTextFont, TopTextFont, BottomTextFont;

  TPicture WallPaper;
  TIEWallPaperStyle WallPaperStyle = iewoNormal;

  // ---- Events ----
  TIEMViewChangeEvent OnViewChange;
  TIEDrawProgressEvent OnDrawProgress;
  TIEImageDrawEvent OnBeforeImageDraw;
  TIEImageDrawExEvent OnBeforeImageDrawEx;
  TIEImageDrawEvent OnImageDraw;
  TIEImageDraw2Event OnImageDraw2;
  TIEImageIDRequestEvent OnImageIDRequest;
  TIEImageIDRequestExEvent OnImageIDRequestEx;
  TIEImageSelectEvent OnImageSelect;
  TIEImageSelectEvent OnImageDeselect;
  TIEProgressEvent OnIOProgress;
  TIEWrongImageEvent OnWrongImage;
  TNotifyEvent OnAllDisplayed;

  // ---- Transitions ----
  // The transition player, made with the view and freed with it; the three
  // events are the player's own.
  TIETransitionEffects* TransitionEffects() const { return fTransition.get(); }
  TIETransitionStepEvent OnTransitionStep() const { return fTransition->OnTransitionStep; }
  void SetOnTransitionStep(TIETransitionStepEvent e) { fTransition->OnTransitionStep = std::move(e); }
  TNotifyEvent OnTransitionStop() const { return fTransition->OnTransitionStop; }
  void SetOnTransitionStop(TNotifyEvent e) { fTransition->OnTransitionStop = std::move(e); }
  TIEOnTransitionPaint OnTransitionPaint() const { return fTransition->OnTransitionPaint; }
  void SetOnTransitionPaint(TIEOnTransitionPaint e) { fTransition->SetOnTransitionPaint(std::move(e)); }

  // ---- For the captions and tests ----
  // Grows the gaps for a caption of that kind and pixel height.
  void GrowGapsForCaption(uint8_t kind, int32_t textHeight);
  // A canvas for measuring texts (never shown).
  TCanvas& MeasureCanvas() { return fMeasureBitmap.Canvas(); }
  // The two image lists (use under ImageListLock()).
  TIEVirtualImageList* ImageList() { return fImageList.get(); }
  TIEVirtualImageList* CacheList() { return fCacheList.get(); }
  // How many cached thumbnails have their pixels held in memory (those the last paint drew).
  int32_t HeldCellPixels();
  // How many UpdateView calls laid out and repainted.
  int32_t UpdateViewCount() const { return fUpdateViewCount; }
  // How many cell thumbnails paints made from stored images themselves (not
  // taken as a read's thread made them, nor from the cache).
  int32_t PaintMadeCells() const { return fPaintMadeCells; }

protected:
  // Called by CopyToIEBitmap on its own thread after each band of a large
  // item, with the list free: the copy goes on with the item as it is then.
  virtual void DoBandCopied(int32_t rowsCopied) { (void)rowsCopied; }
  void PaintView(QPainter& painter, const QRect& exposed) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  virtual void DoImageSelect(int32_t idx);
  virtual void DoImageDeselect(int32_t idx);
  virtual void DoViewChange(int32_t change);
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  // One play step: shows the next item and arms the timer for it.
  void PlayStep();
  // What the play timer runs: a play step, and the state of before playing
  // put back when playing ended in it.
  void PlayTimerTick();
  // The delay the play timer was last armed with, milliseconds (0: not armed).
  int32_t fPlayDelay = 0;
  bool PlayTimerActive() const { return fPlayTimer.isActive(); }

  // Selection flags of the selection step (set by clicks and keys).
  bool fSelectionAdding = false;
  bool fKeepOnToggle = false;
  bool fSelectionChanged = false;
  bool fUserAction = false;
  // Sets fUserAction for the life of a handler (restored also when it throws).
  struct TUserActionScope {
    explicit TUserActionScope(TVizidAdMView& v) : f(v.fUserAction), saved(v.fUserAction) { f = true; }
    ~TUserActionScope() { f = saved; }
    TUserActionScope(const TUserActionScope&) = delete;
    TUserActionScope& operator=(const TUserActionScope&) = delete;
    bool& f;
    bool saved;
  };
  std::atomic<bool> fDestroying{false};

private:
  friend class TIEStarter;
  // One cycle of the loader thread (see TIEStarter).
  void LoaderCycle(TIEStarter& starter);
  // On the loader thread: makes the cells' thumbnails the paints asked for
  // (fCellQueue) from the items' stored images, and has the view repaint.
  void MakeQueuedCells(TIEStarter& starter);
  // Under the lock: unlists the finished reads into done (freed by the
  // caller without the lock) and cancels the running reads of items that are
  // neither visible nor looked ahead.
  void ReapLoads(std::vector<std::unique_ptr<TIEBackgroundLoad>>& done);
  // Under the lock: unless KeepLoadedDistance is -1, queued items that are
  // neither visible nor looked ahead leave the queue.
  void PruneQueue();
  // Under the lock: starts the read of the first queued item.
  void StartLoad();
  // Under the lock: cancels one running read.
  static void CancelLoad(TIEBackgroundLoad& load);
  // Publishes the keys of the visible items for the loader (GUI thread, after
  // each layout, scroll and paint) and wakes it when they changed.
  void PublishVisibleKeys();
  // The items a grid painted at cw x ch can show, from .. to (count > 0).
  void GridCellRange(int32_t cw, int32_t ch, int32_t count, int32_t& from, int32_t& to);
  void WakeLoader();
  // After the running list lost reads: wakes StopLoading when it is empty.
  void NoteRunningCount();
  // On the GUI thread: the read's parameters become the item's record in the multi-image I/O.
  // delay: a frame item's delay as its read found it (-1: none).
  void AssignLoadedParams(uint64_t key, const TIOParamsVals& params, int32_t delay);
  bool InRange(int32_t index) const { return index >= 0 && index < static_cast<int32_t>(fItems.size()); }
  TIEImageInfo* Item(int32_t index) { return InRange(index) ? fItems[static_cast<size_t>(index)].get() : nullptr; }
  TIEImageInfo* ItemByKey(uint64_t key);
  std::unique_ptr<TIEImageInfo> NewItem();
  // Under the lock: the item's captions, its own to change.
  TIEMTexts& OwnTexts(TIEImageInfo& item);
  // Under the lock: replaces the item's stored image by a copy of image (which
  // must already be the thumbnail when one is wanted).
  bool PutImage(TIEImageInfo& item, TIEBaseBitmap* image, int32_t originalWidth, int32_t originalHeight);
  std::unique_ptr<TIEBitmap> ThumbnailFor(TIEBaseBitmap* src);
  void DropCachedThumbnail(TIEImageInfo& item);
  // The cached thumbnail alone (a thumbnail made ahead stays).
  void DropCacheImage(TIEImageInfo& item);
  // After a layout change: every cached thumbnail waits for a paint to find
  // it made for its cell (an item without its image loses its own).
  void UncheckCachedThumbnails();
  // Has the window repaint, from any thread.
  void PostRepaint();
  // Gives the current image back to "ILIST" with its changes.
  void ReleaseCurrentImage();
  // The last change, told to the callbacks, then cleared.
  void NotifyChange(TIEChangeKind kind, int32_t index);
  // After an image landed in the item: on the GUI thread now, else posted.
  void AfterStore(uint64_t key);
  void DeleteItemAt(int32_t index);
  void NewLists();
  int32_t Columns();
  QSize ClientSize();
  void LayOut();
  void SetUpBar(bool horizontal, int32_t maximum);
  void MoveBars();
  void ScrollAction(bool horizontal, int action);
  void ScrollReleased(bool horizontal);
  void RemoveCorruptedItems();
  // The store behind StoreImageByKey: with wrong set the image is marked as
  // a wrong image (stamp != 0: off-thread, replaceable); with expectStamp set
  // nothing is stored unless the item still holds that wrong image.
  // ready: the cell's thumbnail made from image ahead, kept for the paint.
  bool StoreImage(uint64_t key, TIEBaseBitmap* image, int32_t ow, int32_t oh, const TColor* background, bool wrong,
                  uint64_t stamp, uint64_t expectStamp, std::unique_ptr<TIECellThumbnail> ready = nullptr);
  // On the GUI thread: the handler's image or the file icon over an
  // off-thread "?" (unless the item is gone or holds another image).
  void ReplaceWrongImage(uint64_t key, uint64_t stamp);
  // The file icon of a file as an image; false when none can be had.
  bool FileIcon(const std::string& fileName, TIEBitmap& out);
  // Sets up an I/O component for a read into bitmap (a background read gets
  // no progress handler).
  void PrepareRead(TVizidAdIO& io, TIEBitmap* bitmap, TColor background, bool inBackground = false);
  // A name ending in ".emf" or ".wmf" (any case): read by importing the metafile.
  static bool IsMetafileName(const std::string& path);
  // The view's own I/O component, or a temporary one while it is busy.
  std::shared_ptr<TVizidAdIO> AcquireOwnIO();
  // The box a read's image is made to fit: the cell with thumbnails kept or
  // FitReadsToCells, else none (0 x 0, the whole image).
  void ReadBox(int32_t& width, int32_t& height);
  // Reads the item's image of path (frame of a multi-image file, or the
  // file's first image for frame -1) in a decoder process into bitmap, its
  // record into io's parameters (Aborting set when it could not be read);
  // the reading options are those PrepareRead set on io. Answers the frame's
  // delay in milliseconds, -1 when nothing was read. Any thread; blocks until
  // the decoder answers or cancel is set.
  static int32_t DecoderRead(TVizidAdIO& io, const TIEDecoderSource& source, int32_t frame, int32_t boxWidth,
                             int32_t boxHeight, TIEBitmap& bitmap, const std::atomic<bool>* cancel);
  // The synchronous load behind LoadImageFromFile and LoadImageFromStream.
  bool LoadInto(int32_t index, const std::function<void(TVizidAdIO&)>& read);

  std::vector<std::unique_ptr<TIEImageInfo>> fItems;
  uint64_t fNextKey = 1;
  std::unique_ptr<TIEVirtualImageList> fImageList;
  std::function<void(std::shared_ptr<void> block)> fOnDropBlock;
  std::unique_ptr<TIEVirtualImageList> fCacheList;
  bool fFileBacked = true;
  // The pixels of the cached thumbnails the last paint drew, read from
  // "ICACHE" once instead of at every paint (under fImageListLock). A paint
  // drops those of the cells it did not draw; a thumbnail leaving "ICACHE"
  // takes its pixels along.
  struct TCellPixels {
    TIEBitmap Bitmap;  // as stored, with its alpha plane
    // A 24-bit thumbnail without alpha: its rows as 32-bit pixels, top row first.
    std::vector<uint32_t> Opaque;
    uint64_t Paint = 0;  // the paint that last drew it
  };
  std::unordered_map<const TIEVirtualImage*, std::unique_ptr<TCellPixels>> fCellPixels;
  uint64_t fPaintSerial = 0;
  double fThumbRatio = 0;  // the device-pixel ratio the cached thumbnails were made for
  // The pixels of a cached thumbnail, read now when they are not held;
  // nullptr when they cannot be read. Under the lock.
  TCellPixels* CellPixels(TIEVirtualImage* image);

  TIEStoreType fStoreType = ietNormal;
  int32_t fThumbWidth = 100, fThumbHeight = 100;
  int32_t fHorizBorder = 4, fVertBorder = 4;
  int32_t fUpperGap = 0, fBottomGap = 0;
  int32_t fUserUpperGap = 0, fUserBottomGap = 0;
  bool fShowText = true;
  TIEMStyle fStyle = iemsACD;
  TIESStyle fSelectionStyle = iessAround;
  bool fEnlargeSmallImages = true;
  TResampleFilter fThumbnailResampleFilter = rfFastLinear;
  TResampleFilter fThumbnailDisplayFilter = rfNone;
  int32_t fImageCacheSize = 10;
  TIEMDisplayMode fDisplayMode = mdGrid;
  int32_t fGridWidth = 0;
  TScrollStyle fScrollBars = ssBoth;
  TIEMMouseInteract fMouseInteract = mmiSelect;
  TIEMKeyInteract fKeyInteract = mkiMoveSelected;
  int32_t fViewX = 0, fViewY = 0;
  int32_t fContentWidth = 0, fContentHeight = 0;
  double fHScale = 1.0, fVScale = 1.0;
  TBitmap fBackBuffer;
  bool fInPaint = false;
  // The source pixels of the thumbnails the widget's paint under way made
  // from stored images (-1: a paint into a caller's bitmap, which draws every
  // cell), and whether it left cells for the next paint.
  int64_t fPaintMadePixels = -1;
  bool fPaintDeferred = false;
  bool fAllDisplayed = false;
  int32_t fWheelAccum = 0;
  int32_t fPlayFrame = 0;  // the item shown in mdSingle
  // Items whose image could not be read during a paint, deleted right after it (RemoveCorrupted).
  std::vector<uint64_t> fCorrupted;
  bool fRemovalPosted = false;

  int32_t fSelectedImage = -1;
  std::vector<int32_t> fMultiSelected;
  // The same indexes as fMultiSelected, for look-ups.
  std::unordered_set<int32_t> fMultiSelectedSet;
  // The end of the selection step: p becomes the current item.
  void MakeCurrent(int32_t p);
  // With multi-selection, adding and not playing: SelectItem(p) for an
  // item in range that is not listed; false (nothing done) when it is listed.
  bool AddUnlisted(int32_t p);
  // Renumbers the selection after an item was inserted at index.
  void SelectionInserted(int32_t index);
  // Stops playing before the items change.
  void StopPlayingForEdit();
  // Puts back the display mode and current item of before playing.
  void RestoreAfterPlaying();
  // True when a press belongs to a double click that is about to be reported.
  bool PressStartsDoubleClick(const QMouseEvent& event);

  // Mouse state.
  bool fMouseDown = false;
  QPoint fPressPoint;
  int32_t fPressViewX = 0, fPressViewY = 0;
  int32_t fPressItem = -1;
  int32_t fDragItem = -1;
  int32_t fRangeAnchor = -1;
  bool fDoneOnPress = false;
  bool fDoubleClick = false;
  // The last press, to tell the press that opens a double click.
  uint64_t fLastPressTime = 0;
  Qt::MouseButton fLastPressButton = Qt::NoButton;
  QPointF fLastPressGlobal;

  // Playing.
  bool fPlaying = false;
  bool fInPlayStep = false;
  QBasicTimer fPlayTimer;
  TIEMDisplayMode fSavedDisplayMode = mdGrid;
  int32_t fSavedSelected = -1;
  bool fRestorePending = false;
  bool fEnableMultiSelect = false;
  // The current item's image checked out by GetViewIEBitmap, and a digest of
  // its pixels then (a change found on give-back marks the item modified).
  TIEBitmap* fCurrentImage = nullptr;
  uint64_t fCurrentDigest = 0;

  TIEChangeKind fChangeKind = iecNone;
  int32_t fChangeIndex = 0, fChangeIndex2 = 0;

  int32_t fLockPaint = 0;
  bool fInUpdate = false;
  int32_t fUpdateViewCount = 0;
  int32_t fPaintMadeCells = 0;

  TIEProgressEvent fOnProgress;
  TNotifyEvent fOnFinishWork;
  std::unique_ptr<TVizidAdProc> fProc;
  std::unique_ptr<TVizidAdMIO> fMIO;
  std::unique_ptr<TIETransitionEffects> fTransition;
  std::shared_ptr<TVizidAdIO> fIO;
  bool fIOBusy = false;
  uint64_t fNextStamp = 1;
  TBitmap fMeasureBitmap;
  TIEViewHandle fSelf;

  // Background loading (guarded by the view lock unless atomic). Items are
  // named by their keys, so inserts and deletes never retarget a read.
  std::vector<uint64_t> fLoadQueue;
  std::vector<uint64_t> fLookAheadKeys;
  std::unordered_set<uint64_t> fVisibleKeys;
  // The cell published with the visible keys: a finished read makes the
  // thumbnail for it on its own thread (none published: the paint makes it).
  std::optional<TIECellRecipe> fLoadRecipe;
  // Items whose cells a paint left for the loader thread to make (their
  // images are stored, their cells changed since, or too large to make in a
  // paint), with the cell each is for, in the order asked.
  struct TQueuedCell {
    uint64_t Key;
    TIECellRecipe Recipe;
  };
  std::vector<TQueuedCell> fCellQueue;
  // Asks the loader thread for an item's cell (GUI thread, under the lock).
  void QueueCell(uint64_t key, const TIECellRecipe& recipe);
  // Copies an item's stored image, a large one a band at a time with the
  // lock held for one band (see CopyToIEBitmap). With skipCheckedOut, an
  // item a caller holds is not copied and false is returned.
  bool CopyStoredByKey(uint64_t key, TIEBitmap* bitmap, bool skipCheckedOut);
  // The untouched captions new items share while the view's fonts and
  // background are those they were made with.
  std::shared_ptr<TIEMTexts> fSharedTexts;
  std::vector<std::unique_ptr<TIEBackgroundLoad>> fRunningLoads;
  std::mutex fIdleMutex;
  std::condition_variable fLoadsIdle;  // notified when the running list is empty
  std::atomic<int32_t> fRunningCount{0};
  std::unique_ptr<TIEStarter> fStarter;
};
