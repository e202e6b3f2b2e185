// TVizidAdProc: the processing component. Every image operation of the family
// runs through it on one working bitmap, which comes from an attached editing
// view, an attached image control (TImage), a caller's TIEBitmap, or the
// component's own empty bitmap. Around each operation it runs one frame: an
// optional undo entry, the pixel-format check (converting when allowed), the
// selection of an attached editing view (work on a copy of the selection's
// box, written back through the mask), the refresh of the attachment and the
// closing progress/finish events. It keeps two bounded stacks, undo and redo,
// of image copies (in temporary files) and of streams the views write.
//
// Undo and redo never lose the newest image: Undo takes its entry off the undo
// stack (pushing the state it leaves onto the redo stack when asked), Redo
// mirrors it, and every new undo entry empties the redo stack.
//
// Thread: the caller's (the GUI thread in the application); progress events
// are called synchronously.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieevents.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "platform/base/component.h"
#include "processing/ieprocunit.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"

class TBitmap;
class TImage;
class TIEMask;
class TMemoryStream;
class TStream;

// What an undo entry holds.
enum TIEUndoSource : uint8_t {
  ieuUnknown = 0,           // nothing is saved
  ieuImage = 1,             // a copy of the working image (with its layer)
  ieuSelection = 2,         // the editing view's selection stream
  ieuObject = 3,            // the vector view's objects stream
  ieuLayer = 4,             // one record per layer, without bitmaps
  ieuFullLayer = 5,         // the same, with the current layer's bitmap
  ieuObjectsAndLayers = 6,  // layers and objects (vector view) or the layers stream (editing view)
};

// Settings of the processing preview dialogs (a set).
enum TPRPreviewsParamsItems : uint8_t {
  prppDefaultLockPreview = 1,
  prppShowResetButton = 2,
  prppHardReset = 4,
  prppResetSelectedTab = 8,
};
using TPRPreviewsParams = uint8_t;

using TIESaveUndoEvent = std::function<void(TObject* Sender, TIEUndoSource source)>;
// Sender, the preview window.
using TIEPreviewEvent = std::function<void(TObject* Sender, TObject* PreviewForm)>;

// The pixel formats an operation accepts: bit n = TIEPixelFormat n (formats
// above 15 are never members); 0 accepts any format.
using TIEPixelFormatSet = uint16_t;
constexpr TIEPixelFormatSet IEFormatBit(TIEPixelFormat f) {
  return f <= 15 ? static_cast<TIEPixelFormatSet>(1u << f) : 0;
}
constexpr TIEPixelFormatSet IEAnyFormat = 0;
constexpr TIEPixelFormatSet IEFormats24 = IEFormatBit(ie24RGB);                            // 32
constexpr TIEPixelFormatSet IEFormats24And48 = IEFormatBit(ie24RGB) | IEFormatBit(ieRGB48);  // 288

// For each pixel format, the conversion targets tried in order when an
// operation does not accept it (ieNull after the last target).
extern const TIEPixelFormat FormatPreferenceTable[IEPixelFormatCount][7];

// An operation's caption from its format and arguments, printf-style, with the
// desktop's rule for reals: "%f" prints two decimals ("Rotate %f" with 90 gives
// "Rotate 90.00").
std::string IEFormatCaptionV(const char* format, ...);
template <typename... Args>
std::string IEFormatCaption(const char* format, Args... args) {
  return IEFormatCaptionV(format, args...);
}

// A layer's 16-byte identifier.
using TIELayerId = std::array<uint8_t, 16>;

// How the component reaches the layers of an editing view. The layer class
// belongs to the view library, which installs these when it starts; while
// they are missing, layer entries are neither saved nor restored and image
// entries go back into the working bitmap.
struct TIELayerServices {
  std::function<TIEBitmap*(TIELayer*)> Bitmap;
  std::function<TIELayerId(TIELayer*)> Identifier;
  // One layer record: 32-bit record length (this field included), the
  // identifier, the settings, the bitmap when asked.
  std::function<void(TIELayer*, TStream&, bool withBitmap)> SaveToStream;
  // Reads one record from the stream's position.
  std::function<void(TIELayer*, TStream&)> LoadFromStream;
  bool Installed() const { return Bitmap && Identifier && SaveToStream && LoadFromStream; }
};
// Installs the services and answers the ones they replace.
TIELayerServices IESetLayerServices(TIELayerServices services);
const TIELayerServices& IELayerServices();

// ==== Geometry (vizidadproc_geom.cpp) ====
// The inclusive box of the pixels whose alpha is not 0: the whole image
// without an alpha plane; (width, height, -1, -1) when every alpha is 0.
TRect AlphaBoundingBox(TIEBitmap* bitmap);
// ==== end of geometry ====

class TVizidAdProc : public TComponent {
public:
  // An own empty bitmap; AutoUndo only when there is an owner.
  explicit TVizidAdProc(TComponent* AOwner = nullptr);
  // Works on the caller's bitmap, without undo.
  static std::unique_ptr<TVizidAdProc> CreateFromIEBitmap(TIEBitmap* bitmap);
  ~TVizidAdProc() override;

  // ---- Settings ----
  bool AutoUndo = false;
  // Convert an image whose format the operation does not accept.
  bool AutoConvertFormat = true;
  TMsgLanguage MsgLanguage = msSystem;
  TIEPreviewEvent OnPreview;
  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TIESaveUndoEvent OnSaveUndo;
  // Takes the images of the entries the stacks drop (pushed out, cleared,
  // replaced by a new branch); unset, they are freed at once. A caller on
  // the GUI thread may hand a large image's freeing on to another thread.
  std::function<void(std::unique_ptr<TIEBitmap> image)> OnDropImage;

  TPRPreviewsParams PreviewsParams() const { return fPreviewsParams; }
  void SetPreviewsParams(TPRPreviewsParams v) { fPreviewsParams = v; }
  TFont* PreviewFont() { return &fPreviewFont; }
  void SetPreviewFont(const TFont& font) { fPreviewFont = font; }
  // The settings of the processing dialogs (owned).
  TIPDialogParams* IPDialogParams() const { return fIPDialogParams.get(); }
  // The attached view's background, else the component's own (starts 0).
  TColor Background() const;
  void SetBackground(TColor c);
  // Largest number of entries on each stack; 0 disables saving. A lower limit
  // trims the stacks at the next push.
  int32_t UndoLimit() const { return fUndoLimit; }
  void SetUndoLimit(int32_t v) { fUndoLimit = v; }
  // Storage of image entries: always a temporary file.
  TIELocation UndoLocation() const { return fUndoLocation; }

  // ---- Attachment ----
  TIEAbstractView* AttachedVizidAd() const { return fView; }
  void SetAttachedVizidAd(TIEAbstractView* view);
  TImage* AttachedTImage() const { return fTImage; }
  void SetAttachedTImage(TImage* image);
  // The caller's bitmap (not owned; it must outlive the attachment). nil while
  // a view or image control is attached changes nothing.
  void SetAttachedTIEBitmap(TIEBitmap* bitmap);
  // The working bitmap (nil only after a caller attached nil).
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  // The platform bitmap the working bitmap wraps (image control, or a view
  // without a TIEBitmap); nil otherwise.
  TBitmap* AttachedGraphic() const { return fAttachedGraphic; }
  bool OwnsBitmap() const { return fOwnsBitmap; }

  // ---- Undo and redo ----
  virtual bool CanUndo() { return !fUndo.empty(); }
  virtual bool CanRedo() { return !fRedo.empty(); }
  virtual int32_t UndoCount() { return static_cast<int32_t>(fUndo.size()); }
  virtual int32_t RedoCount() { return static_cast<int32_t>(fRedo.size()); }
  // Caption of the entry at position (0 = newest); "" out of range.
  virtual std::string RedoCaption(int32_t position);
  virtual std::string UndoCaption(int32_t position);
  // OnProgress(self, 100), then OnFinishWork(self), each when set.
  virtual void DoFinishWork();
  // Pushes an entry of that source (emptying the redo stack when it pushed),
  // then fires OnSaveUndo (also when nothing could be pushed).
  virtual void SaveUndo(TIEUndoSource source = ieuImage);
  // SaveUndo(ieuImage) for an image about to be replaced whole: the entry
  // takes the image's pixels over instead of a copy, leaving the view's image
  // empty for the caller to fill at once (no copy of a large image is made).
  // Where no entry is pushed, the image stays as it was.
  void SaveUndoTakingImage();
  // Whether the last SaveUndo pushed an entry (a refused save pushes none).
  bool LastSaveUndoPushed() const { return fLastSavePushed; }
  // Takes back the entry the last SaveUndo(ieuObject) pushed while nothing
  // else changed the stacks since, and gives back what that push dropped
  // (the oldest undo entries beyond the limit, the redo entries): the stacks
  // are as they were before it. False, nothing changed, otherwise.
  bool TakeBackObjectUndo();
  // The same with a caption; nothing at all for an image narrower or lower
  // than 2 pixels.
  virtual void SaveUndoCaptioned(const std::string& caption, TIEUndoSource source = ieuImage);
  virtual void ClearOneUndo();
  virtual void ClearAllUndo();
  virtual void Undo(bool saveRedo = false) { UndoAt(0, saveRedo); }
  // position + 1 single undos: each pushes the state it leaves onto the redo
  // stack (with saveRedo), then takes the newest undo entry off and restores
  // it. Nothing when position is out of range or the entry cannot be restored;
  // a step whose current state cannot be saved (no temporary file or memory
  // for the copy) is not taken, so stacks and image stay as they were.
  virtual void UndoAt(int32_t position, bool saveRedo = false);
  // Pushes onto the redo stack, without event and without touching the undo stack.
  virtual void SaveRedo(TIEUndoSource source = ieuImage);
  virtual void SaveRedoCaptioned(const std::string& caption, TIEUndoSource source = ieuImage);
  virtual void ClearAllRedo();
  virtual void ClearOneRedo();
  virtual void Redo() { RedoAt(0); }
  // position + 1 single redos: each pushes the current state onto the undo
  // stack (no event, redo stack otherwise untouched), then takes the newest
  // redo entry off and restores it; a step whose current state cannot be
  // saved is not taken.
  virtual void RedoAt(int32_t position);
  // Source of the undo entry at an absolute index (0 = oldest); ieuUnknown out of range.
  TIEUndoSource GetUndoSource(int32_t index);
  // Frees the undo entry at position (0 = newest); nothing out of range.
  void ClearUndoAt(int32_t position);

  // ---- Frame of the operations ----
  // False without a working bitmap; re-reads a wrapped platform bitmap, then
  // CheckPixelFormat.
  bool PrepareBitmap(TIEPixelFormatSet accepted);
  // True when the working bitmap may be processed, converting it when the
  // format is not accepted and AutoConvertFormat allows.
  bool CheckPixelFormat(TIEPixelFormatSet accepted);
  // The area to process, right-exclusive (x2, y2 one past the last column and
  // row): the whole image, or the selection's box of an attached editing view.
  // True when the view has a selection.
  virtual bool GetSelectionArea(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2, const TPoint*& points,
                                int32_t& pointCount, TIEMask*& mask);
  // Starts an operation: checks the format (without converting), saves the
  // undo entry (AutoUndo) of the unconverted image, converts, and hands out
  // the bitmap to work on (the working bitmap, or a copy of the selection's
  // box) with the area to process. False, nothing pushed or changed, when the
  // image cannot be processed.
  bool BeginOperation(TIEPixelFormatSet accepted, int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2,
                      const std::string& caption, TIEBitmap*& work, TIEMask*& mask);
  // Writes a selection copy back through the mask (and frees it), then UpdateAttached.
  void EndOperation(TIEBitmap* work, TIEMask* mask);
  // The refresh after any change of the working bitmap.
  void UpdateAttached();
  // Fills the whole image with Background (the selection is ignored).
  void Clear();

  // ---- Colour reduction ----
  // n < 3: 1 bit (threshold at the mean gray, or ordered dither); 3..1024: at
  // most n colours, staying 24-bit; above: unchanged. The whole image.
  void ConvertTo(int32_t n, bool threshold);
  // The same (nothing at all for n = 0), and the palette used goes into the
  // caller's array (black and white for 1 bit; the entries the array holds).
  void ConvertToPalette(int32_t n, std::span<TRGB> palette, bool threshold);

  // ==== Geometry: rotation, flip, crop and canvas size (vizidadproc_geom.cpp) ====
  // Turns the image by angle degrees (counter-clockwise positive); antialias
  // mode 0 three shears, 1 bilinear, 2 bicubic; background -1 takes
  // Background. The alpha plane turns with it (uncovered corners 0).
  void Rotate(double angle, bool antialias = false, uint8_t antialiasMode = 0, TColor background = -1);
  // Keeps the inclusive rectangle (x1, y1)-(x2, y2), clipped to the image, with
  // its alpha. A rectangle that misses the image, is inverted, or is the whole
  // image changes nothing and saves no undo entry.
  void Crop(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  // Crop(Left, Top, Right, Bottom) of an inclusive rectangle.
  void CropRect(const TRect& rect);
  // To the attached view's selection: false crops to the selection's box (the
  // unselected part transparent in the Background colour; no alpha plane for
  // a rectangle), true keeps the size and only makes the unselected area
  // transparent. Without a selection nothing changes and no undo entry is saved.
  void CropSel(bool transparentOnly = false);
  // Crops to the pixels that are not fully transparent (AlphaBoundingBox),
  // without an undo entry; nothing when every pixel is transparent.
  void CropTransparentBorders();
  // A canvas of newWidth x newHeight with the old image aligned in it
  // (0 left/top, 1 centre, 2 right/bottom); the new area takes Background and,
  // in the alpha plane, alphaFill (the plane is created when alphaFill < 255).
  // Sizes below 1 change nothing; an image below 2 x 2 is cleared first.
  void ImageResize(int32_t newWidth, int32_t newHeight, int32_t horizontalAlign = 0, int32_t verticalAlign = 0,
                   int32_t alphaFill = 255);
  // ==== end of geometry ====
  // ==== Resampling (processing/ieresample.cpp) ====
  // The whole image to a new size with a filter, with an undo entry. A width
  // of -1 keeps the proportions of the given height (and the reverse), 0 keeps
  // that side, a negative value is taken as its absolute value. Both negative,
  // or the size the image has, change nothing.
  void Resample(int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType = rfNone);
  // The same into Target (allocated here); the image is not changed.
  void ResampleTo(TIEBitmap* Target, int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType = rfNone);
  // ==== end of resampling ====

  // ==== Colour operations (processing/vizidadproc_colour.cpp) ====
  // Each works on the image, or on the selected pixels of an attached editing
  // view, inside the operation frame (one undo entry with AutoUndo, progress
  // per row, then DoFinishWork).
  // Every pixel becomes the gray of its colour in all three channels (ie24RGB).
  void ConvertToGray();
  // Fills with a packed colour (red << 16 | green << 8 | blue, not a TColor),
  // in any pixel format: ie1g takes 1 when the red component is not 0.
  void Fill(uint32_t colour);
  // Gamma correction of the channels in the set (bit 0 red, bit 1 green, bit 2
  // blue; 7 all three) of ie24RGB or ieRGB48 pixels. A gamma that is not a
  // finite number above 0 raises EMathError before anything is changed.
  void GammaCorrect(double gamma, uint8_t channels);
  // Each channel times its factor, truncated and limited to 0..255 (ie24RGB).
  // A factor that is not finite raises EMathError before anything is changed.
  void WhiteBalance_coef(double red, double green, double blue);
  // Saturation, then brightness and contrast (each -100..100, clamped; 0, 0, 0
  // changes nothing) of ie24RGB pixels.
  void AdjustBrightnessContrastSaturation(int32_t brightness, int32_t contrast, int32_t saturation);
  // ==== end of colour operations ====

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  std::unique_ptr<TIPDialogParams> fIPDialogParams = std::make_unique<TIPDialogParams>();
  struct Entry {
    std::unique_ptr<TIEBitmap> Bitmap;
    std::unique_ptr<TMemoryStream> Stream;
    TIEUndoSource Source = ieuUnknown;
    std::string Caption;
    bool HasLayerId = false;
    TIELayerId LayerId{};
  };
  using Stack = std::vector<Entry>;

  TIEAbstractEditView* EditView() const;
  TIEAbstractVectView* VectView() const;
  void ViewImageChanged(bool destroying);
  void GiveBackChangeRecord();
  void ForgetTImage();
  void MakeOwnBitmap();
  void FreeOwnBitmap();
  void ReplaceBitmap(TIEBitmap* bitmap);
  void ReWrapGraphic();
  // The format the working bitmap must take for the set: its own (no change),
  // another, or none (refused). Converts nothing.
  bool ChooseFormat(TIEPixelFormatSet accepted, TIEPixelFormat& target);
  // The working bitmap in target's format; false when it could not be had.
  bool ConvertWorkingBitmap(TIEPixelFormat target);
  // With AutoUndo, an undo entry of the image as it is (captioned), then the
  // conversion to target; the entry is pushed only when the conversion worked.
  bool SaveUndoAndConvert(const std::string& caption, TIEPixelFormat target);
  // ConvertTo and ConvertToPalette; palette (256 entries) receives the
  // quantizer's colours. False when the image could not be processed.
  bool ReduceColors(int32_t n, bool threshold, const std::string& caption, TRGB* palette);

  // Builds an entry of the current state of that kind; false when nothing can be saved.
  bool MakeEntry(TIEUndoSource source, Entry& entry);
  // Removes entries [first, last) of a stack, their images through OnDropImage.
  void Drop(Stack& stack, size_t first, size_t last);
  // Pushes, dropping the oldest while the stack holds UndoLimit entries or
  // more (moved into dropped when given).
  void Push(Stack& stack, Entry entry, Stack* dropped = nullptr);
  // Whether the entry can be restored with what is attached now.
  bool CanRestore(const Entry& entry);
  // False when the state could not be put back (the image is as it was).
  bool Restore(Entry& entry);
  // The bitmap an image entry goes back into: its layer's, else the working bitmap.
  TIEBitmap* RestoreTarget(const Entry& entry);
  // Whether an image entry and the working bitmap can exchange their pixels
  // whole (an entry that took the image over, in the same storage).
  bool CanExchange(const Entry& entry);
  void RestoreLayers(TMemoryStream& stream);
  // Takes the newest entry of from (pushing the current state of its kind onto
  // to when asked) and restores it; false when nothing was done.
  bool StepBack(Stack& from, Stack* to);

  TIEBitmap* fIEBitmap = nullptr;
  bool fOwnsBitmap = false;
  TIEAbstractView* fView = nullptr;
  TIEBitmapChangeRecord* fChangeRecord = nullptr;
  TImage* fTImage = nullptr;
  TBitmap* fAttachedGraphic = nullptr;
  TColor fBackground = 0;
  TPRPreviewsParams fPreviewsParams = prppShowResetButton | prppHardReset;
  TFont fPreviewFont;
  int32_t fUndoLimit = 1;
  TIELocation fUndoLocation = ieFile;
  Stack fUndo;
  Stack fRedo;
  bool fLastSavePushed = false;  // the last SaveUndo pushed an entry
  bool fTakeImage = false;       // SaveUndoTakingImage is under way
  // What the last objects entry's push dropped, held for TakeBackObjectUndo.
  struct TakeBack {
    const TMemoryStream* Pushed = nullptr;
    Stack Dropped;
    Stack Redo;
  };
  TakeBack fTakeBack;
};
