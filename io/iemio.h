// The multi-image I/O component: fills a thumbnail view with the frames or
// pages of one file and writes the view's images back as one multi-page TIFF.
//
// It keeps one parameter record per item of the attached view, in the
// view's order, following every insert, delete, move and swap the view
// reports, so that each item remembers the options of the frame it came
// from. Multi-frame files (GIF, TIFF, icons, multi-page PCX, DICOM, AVI) go
// through frame loaders of its own (io/iemio_frames.cpp); any other readable
// file becomes one item that the view loads itself.
//
// Outcome: every outermost load and save ends with exactly one DoFinishWork
// (progress 100, then OnFinishWork) and leaves Aborting true when it did not
// complete. A TIFF save writes a private temporary file beside the target and
// renames it over the target only when every page was written. Exceptions of
// the stream layer reach the caller, after DoFinishWork.
//
// Threads: everything runs on the caller's thread (normally the GUI thread);
// the component has no workers. An OnProgress handler may set Aborting to
// stop a load or save between frames.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "io/vizidadio.h"
#include "platform/base/component.h"
#include "platform/base/stream.h"
#include "platform/graphics/canvas.h"

class TIEMask;
class TIEWia;
class TIETWainParams;

// Told the item index of each acquired image the component stored.
using TIEAfterAcquireBitmapEvent = std::function<void(TObject* Sender, int32_t index)>;

// Charges one item of the attached view to the current load: an item keeps
// its record whatever its pixels, so the frames or pages a header counts
// cannot become items without end however small each one is. False when the
// load is over its budget: the item must not be made.
bool IEChargeViewItem();
// What an item costs its view beside its record: the palette's entry, texts
// and store slot (some 4 KB as measured in the palette), and as much again
// while an open hands the items over from a decoder process (the item as the
// decoder sends it, the record read again on the program's side).
constexpr int64_t IEViewItemBytes = 8192;

// One multi-frame reader as the common frame loader drives it (see
// TVizidAdMIO::LoadFrames).
struct TIEMIOFrameReader {
  TIEFileFormatId FileType = ioUnknown;
  // The frame count before the loop (position restored); nil when Read learns
  // it while reading frame 0.
  std::function<int(TStream& Stream)> Count;
  // Reads frame Params.ImageIndex (set through SetImageIndex) from the
  // stream's position into Bitmap and Params; failure through Progress. A
  // transparency mask goes to Mask; FrameCount is set by readers without Count.
  std::function<void(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                     std::unique_ptr<TIEMask>& Mask, int& FrameCount)>
      Read;
  bool ZeroCountRunsFrame0 = true;  // a count of 0 still reads frame 0 (then drops its item)
  bool DefaultDPI = true;           // a missing resolution becomes the default
  bool AdjustDPI = true;            // the DPI adjustment when AutoAdjustDPI
  bool ComposeGIF = false;          // frames are composed on a logical screen
};

class TVizidAdMIO : public TComponent {
public:
  explicit TVizidAdMIO(TComponent* AOwner = nullptr);
  ~TVizidAdMIO() override;

  // ---- Attachment and records ----
  // Attaching registers a change callback with the view and appends records
  // until there is one per item (records beyond the item count stay). When
  // the view goes away the component forgets it.
  TIEAbstractMView* AttachedMView() const { return fView; }
  void SetAttachedMView(TIEAbstractMView* View);
  // The change callback given to the view.
  void ViewChanged(TObject* Sender, bool Destroying);

  // The record of item index; nil out of range. Made on first use: with the
  // layout of the item's own image when the view says it holds one that
  // came from no file, at the defaults otherwise.
  TIOParamsVals* Params(int32_t index) const;
  // The TWAIN settings of acquisitions into the view.
  TIETWainParams& TWainParams() { return *fTWainParams; }
  int32_t ParamsCount() const { return static_cast<int32_t>(fParams.size()); }
  // A new record at index (appended when index is not below the count). It
  // describes its own item only: nothing comes from a neighbour.
  void InsertParams(int32_t index);
  void DeleteParams(int32_t index);
  // newIndex not below the count appends the record.
  void MoveParams(int32_t index, int32_t newIndex);
  void SwapParams(int32_t i, int32_t j);
  // Item 0's saving options into every other record.
  void AssignParamsToAll();

  // ---- Settings ----
  bool Aborting() const { return fAborting.load(std::memory_order_acquire); }
  void SetAborting(bool v) { fAborting.store(v, std::memory_order_release); }
  bool SimplifiedParamsDialogs() const { return fSimplifiedParamsDialogs; }
  void SetSimplifiedParamsDialogs(bool v) { fSimplifiedParamsDialogs = v; }
  TMsgLanguage MsgLanguage() const { return fMsgLanguage; }
  void SetMsgLanguage(TMsgLanguage v) { fMsgLanguage = v; }
  TIOPreviewsParams PreviewsParams() const { return fPreviewsParams; }
  void SetPreviewsParams(TIOPreviewsParams v) { fPreviewsParams = v; }
  const TFont& PreviewFont() const { return fPreviewFont; }
  void SetPreviewFont(const TFont& f) { fPreviewFont = f; }
  int32_t AcquireIndex() const { return fAcquireIndex; }
  void SetAcquireIndex(int32_t v) { fAcquireIndex = v; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool v) { fAutoAdjustDPI = v; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool v) { fFilteredAdjustDPI = v; }
  uint8_t DitherMethod() const { return fDitherMethod; }
  void SetDitherMethod(uint8_t v) { fDitherMethod = v; }
  bool NativePixelFormat() const { return fNativePixelFormat; }
  void SetNativePixelFormat(bool v) { fNativePixelFormat = v; }
  TIEDialogsMeasureUnit DialogsMeasureUnit() const { return fDialogsMeasureUnit; }
  void SetDialogsMeasureUnit(TIEDialogsMeasureUnit v) { fDialogsMeasureUnit = v; }
  // The name of the file being loaded (empty between loads).
  const std::string& CurrentFileName() const { return fCurrentFileName; }
  std::string ProxyAddress, ProxyUser, ProxyPassword;

  // ---- Events ----
  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TIEAcquireBitmapEvent OnAcquireBitmap;
  TIEAfterAcquireBitmapEvent OnAfterAcquireBitmap;
  TIEDoPreviewsEvent OnDoPreviews;

  // ---- Loading (the caller reads Aborting afterwards) ----
  // By URL prefix, then extension: the frame loaders, else one item the view
  // loads itself, else the media loader.
  virtual void LoadFromFile(const std::string& FileName);
  // By content; a name whose content tells nothing goes to LoadFromFile.
  virtual void LoadFromFileAuto(const std::string& FileName);
  // A type with a frame loader goes there; another readable type becomes one
  // item the view loads; anything else goes to the media loader.
  virtual void LoadFromFileFormat(const std::string& FileName, TIEFileFormatId FileType);
  virtual void LoadFromFileGIF(const std::string& FileName);
  virtual void LoadFromFileTIFF(const std::string& FileName);
  virtual void LoadFromFileICO(const std::string& FileName);
  virtual void LoadFromFileDCX(const std::string& FileName);
  virtual void LoadFromFileDICOM(const std::string& FileName);
  virtual void LoadFromFileAVI(const std::string& FileName);
  virtual void LoadFromMediaFile(const std::string& FileName);
  virtual void LoadFromURL(const std::string& URL);
  // Every frame of the stream from its position into new items, inserted
  // before the selected item or appended.
  virtual void LoadFromStreamGIF(TStream& Stream);
  virtual void LoadFromStreamTIFF(TStream& Stream);
  virtual void LoadFromStreamICO(TStream& Stream);
  virtual void LoadFromStreamDCX(TStream& Stream);
  virtual void LoadFromStreamDICOM(TStream& Stream);
  // The common frame of the stream loaders, for any multi-frame reader.
  void LoadFrames(TStream& Stream, const TIEMIOFrameReader& Reader);

  // ---- Saving ----
  // The items (the selected ones, in selection order, when SelectedOnly) as
  // the pages of one TIFF. Nothing to write: Aborting, and no file is made.
  // Written beside the target and renamed over it only when complete; a
  // write the system refused raises EWriteError with the system's text.
  void SaveToFileTIFF(const std::string& FileName, bool SelectedOnly);
  void SaveToStreamTIFF(TStream& Stream, bool SelectedOnly);
  // The items listed, in the list's order, as the pages of one TIFF; as above.
  void SaveToFileTIFF(const std::string& FileName, const std::vector<int32_t>& Items);
  void SaveToStreamTIFF(TStream& Stream, const std::vector<int32_t>& Items);

  // ---- Other operations ----
  // Prints item index as TVizidAdIO::PrintImage prints a working bitmap (the
  // same arguments, in the same order), through a temporary I/O component on
  // the item's image, which is given back also when printing raises. Nothing
  // for an index without an item or image.
  void PrintImage(int32_t index, TCanvas* PrtCanvas, double MarginLeft, double MarginTop, double MarginRight,
                  double MarginBottom, uint8_t VerticalPos, uint8_t HorizontalPos, uint8_t Size, double SpecWidth,
                  double SpecHeight, double GammaCorrection);
  // The format-parameters dialog for item max(index, 0) (index -1: its
  // options then go to every item); true when the user confirmed.
  bool DoPreviews(int32_t index, uint16_t pages);
  // An acquired image becomes a new item at AcquireIndex (then the index
  // moves on); Params then points to its record. The caller keeps Bitmap.
  virtual void ReceiveAcquiredBitmap(TIEBitmap* Bitmap, TIOParamsVals*& Params);
  // The WIA object, made on first use: its progress reaches OnProgress and it
  // goes on while the component is not aborting.
  virtual TIEWia* GetWiaObject();
  virtual void ResetAcquireState() { fAcquireState = 0; }
  // Progress 100, then OnFinishWork.
  virtual void DoFinishWork();
  // The view's Update, then its image change.
  void RefreshView();
  // A DpiX (DpiY) below 2 becomes DefaultDPIX (DefaultDPIY).
  static void SetDefaultDPIIfMissing(TIOParamsVals& Params);

  // The extension a downloaded file is saved under: Ext (as the download
  // reported it from the content type or the FTP name) when the registry
  // knows it as it stands, else the first extension of the type the content
  // shows; empty when the content shows no type.
  static std::string DownloadExtension(const std::string& Ext, TStream& Content);

protected:
  // Writes one page (Insert 0: a new file at the stream's position; 1: the
  // next page of the file that starts there). The TIFF writer.
  virtual int WriteTIFFPage(TStream& Stream, int Insert, TIEBitmap* Bitmap, TIOParamsVals& Params,
                            TIOProgressRecord& Progress);
  // Downloads the address into Stream (IEGetFromURL with the component's
  // proxy settings, OnProgress and Aborting as the cancel flag) and reports
  // the content's extension; false when the whole body did not arrive.
  virtual bool DownloadURL(const std::string& URL, TStream& Stream, std::string& Ext);

  // Counts nested entry points so that the outermost one ends with exactly
  // one DoFinishWork, also when an exception leaves it.
  class TFinishScope {
  public:
    explicit TFinishScope(TVizidAdMIO& mio);
    ~TFinishScope() noexcept(false);
    TFinishScope(const TFinishScope&) = delete;
    TFinishScope& operator=(const TFinishScope&) = delete;

  private:
    TVizidAdMIO& mio_;
    int uncaught_;
  };

  TIOProgressRecord MakeProgress();

private:
  // One item for the view's own loader, inserted at the selected item or
  // appended; a failed load removes it again.
  void LoadOneItem(const std::string& FileName);
  // Opens a file and runs a stream loader with the name as the current file name.
  void LoadFileWith(const std::string& FileName, void (TVizidAdMIO::*StreamLoader)(TStream&));
  void DropView(bool unregister);
  // Stores frame j's bitmap into item i, composing GIF frames on the canvas.
  struct TGIFCanvas;

  TIEAbstractMView* fView = nullptr;
  TIEBitmapChangeRecord* fChangeRecord = nullptr;
  // Null slots are records not asked for yet.
  mutable std::vector<std::unique_ptr<TIOParamsVals>> fParams;
  std::unique_ptr<TIETWainParams> fTWainParams;
  bool fSimplifiedParamsDialogs = true;
  TMsgLanguage fMsgLanguage = msSystem;
  TIOPreviewsParams fPreviewsParams = 0;
  TFont fPreviewFont;
  int32_t fAcquireIndex = 0;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  uint8_t fDitherMethod = 1;
  bool fNativePixelFormat = false;
  TIEDialogsMeasureUnit fDialogsMeasureUnit = ieduInches;
  std::string fCurrentFileName;
  int32_t fAcquireState = 0;
  std::atomic<bool> fAborting{false};
  std::shared_ptr<TIEWia> fWia;
  int fCallDepth = 0;
};
