// The I/O component: one working bitmap and one parameter record through which
// every image that is opened, saved or read for its parameters passes.
//
// The working bitmap is the image of an attached view, the picture of an
// attached image control (wrapped in place), a caller's TIEBitmap, or a bitmap
// the component owns. The entry points (LoadFromFile, SaveToStream,
// ParamsFromFile...) choose a format by extension, file type number or content
// and reach one per-format method (LoadFromFileJpeg...), or the read and write
// routines of a format registered at run time.
//
// Outcome: every entry point and every per-format method ends with exactly one
// DoFinishWork (progress 100, then OnFinishWork) for the outermost call, and
// leaves Aborting true when it did not complete, refusals included. A failed
// or throwing read leaves the working bitmap and Params as they were. A save
// never changes the working bitmap and never leaves a half-written file: it
// writes to a private temporary file beside the target and renames it over the
// target only on success. Exceptions of the stream layer (a file that cannot be
// opened or created) still reach the caller, after DoFinishWork; the
// parameters-only calls report them as FileType 0 instead.
//
// Threads: a component belongs to the GUI thread. Work that runs on another
// thread reaches an attached view only through calls posted to the GUI thread.
// With AsyncMode set, on a bitmap the component does not own, the load and
// save entry points queue themselves on the component's worker and return at
// once (io/ieiothread.h); a caller's stream or buffer must then live until
// the call's OnFinishWork.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieevents.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "io/iefileformats.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "platform/base/component.h"
#include "platform/base/stream.h"
#include "platform/graphics/canvas.h"

class TImage;
class TBitmap;
class TIEIOThread;
class TIEWia;
class TfIOPreviews;
class TIEWideFileStream;
struct TIEPDFDocument;
struct TIEPSDocument;
class TIETWainParams;
class TIEDirectShow;

// A set of pixel formats: bit (1 << format).
// (The same type as the processing component's set, so both headers may meet.)
using TIEPixelFormatSet = uint16_t;
constexpr TIEPixelFormatSet IEPixelFormatBit(TIEPixelFormat f) { return static_cast<TIEPixelFormatSet>(1u << f); }

// The parameters dialog's options and measure unit (stored for the dialogs).
enum TIOPreviewsParamsItems : uint8_t { ioppDefaultLockPreview = 1, ioppApplyButton = 2 };
using TIOPreviewsParams = uint8_t;
enum TIEDialogsMeasureUnit : uint8_t { ieduInches, ieduCm, ieduSelectableDefInches, ieduSelectableDefCm };

// An acquired image offered to the handler; Handled true keeps it from the working bitmap.
using TIEAcquireBitmapEvent = std::function<void(TObject* Sender, TIEBitmap* ABitmap, bool& Handled)>;
// Asked before the parameters dialog is shown; Handled true skips it.
using TIEDoPreviewsEvent = std::function<void(TObject* Sender, bool& Handled)>;
// Told of the parameters dialog just before it is shown.
using TIEIOPreviewEvent = std::function<void(TObject* Sender, TfIOPreviews* Dialog)>;

// The settings of a print preview, owned by each I/O component for whoever
// shows one (nothing in the family reads them). Inches, codes as PrintImage's.
class TIOPrintPreviewParams : public TObject {
public:
  double MarginLeft = 1.0, MarginTop = 1.0, MarginRight = 1.0, MarginBottom = 1.0;
  uint8_t Position = 4;
  uint8_t Size = 1;
  double Width = -1, Height = -1;  // -1: not given
  double Gamma = 1.0;
};

// Makes the two resolutions of Params equal by stretching one axis of the
// image (the shorter side of the record's Width x Height takes the larger
// resolution's scale). Returns Bitmap itself when nothing changes (equal, 0 or
// negative resolutions, an empty bitmap or record, a ratio beyond 16 or a
// result beyond the pixel limit), else a new bitmap that the caller owns and
// puts in Bitmap's place: nearest neighbour in Bitmap's format, or with
// Filtered a linear filter into ie24RGB (ie16g and ieRGB48 keep their
// format); the alpha plane comes along (nearest). Params' Width, Height and
// resolution (through SetDpiX/SetDpiY) follow.
TIEBitmap* AdjustDPI(TIEBitmap* Bitmap, TIOParamsVals* Params, bool Filtered);

class TVizidAdIO : public TComponent, public TIOParamsOwner {
public:
  // With an owned, empty working bitmap.
  explicit TVizidAdIO(TComponent* AOwner = nullptr);
  // Without owner, working on the caller's bitmap.
  static std::unique_ptr<TVizidAdIO> CreateFromIEBitmap(TIEBitmap* Bitmap);
  ~TVizidAdIO() override;

  // ---- Attachment ----
  // The attached view, or nil. Attaching follows the view's image (and its
  // replacement); when the view goes away the component works on a new owned
  // bitmap. nil detaches and gives the component a new owned bitmap.
  TIEAbstractView* AttachedVizidAd() const { return fAttachedView; }
  void SetAttachedVizidAd(TIEAbstractView* View);
  // The attached image control, or nil. Its picture's bitmap is wrapped in
  // place; nil frees the working bitmap's image. When the control goes away
  // the component works on a new owned bitmap.
  TImage* AttachedTImage() const { return fAttachedTImage; }
  void SetAttachedTImage(TImage* Image);
  // Works on the caller's bitmap (which stays the caller's) and ends a view or
  // image-control attachment; nil while one is attached does nothing.
  void SetAttachedTIEBitmap(TIEBitmap* Bitmap);
  // The working bitmap (never nil on a live component).
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  // Makes Bitmap the (not owned) working bitmap; attachments are not touched.
  void ReplaceIEBitmap(TIEBitmap* Bitmap);
  // The bitmap-change callback given to an attached view.
  void ViewBitmapChanged(TObject* Sender, bool Destroying);

  // TIOParamsOwner: the working bitmap's platform bitmap when it wraps one,
  // else the attached graphic; the attached view's weak handle.
  TBitmap* GetTBitmap() override;
  TIEViewHandle AttachedViewHandle() override;

  // ---- Properties ----
  TIOParamsVals& Params() { return *fParams; }
  // The TWAIN settings of acquisitions through this component.
  TIETWainParams& TWainParams() { return *fTWainParams; }
  // True when the last operation did not complete.
  bool Aborting() const { return fAborting.load(std::memory_order_acquire); }
  // Set from outside the worker while background calls are queued or
  // running, it also stops those calls, even the ones not yet started.
  void SetAborting(bool v);
  // The attached view's background, else the component's own. With a view
  // attached a write changes nothing.
  TColor Background() const;
  void SetBackground(TColor c);
  bool NativePixelFormat() const { return fParams && fParams->IsNativePixelFormat; }
  void SetNativePixelFormat(bool v) {
    if (fParams) fParams->IsNativePixelFormat = v;
  }
  uint8_t DitherMethod() const { return fDitherMethod; }
  void SetDitherMethod(uint8_t v);
  bool StreamHeaders() const { return fStreamHeaders; }
  void SetStreamHeaders(bool v) { fStreamHeaders = v; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool v) { fAutoAdjustDPI = v; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool v) { fFilteredAdjustDPI = v; }
  // Loads and saves on a bitmap the component does not own run on the
  // component's worker, one at a time in the order called.
  bool AsyncMode() const { return fAsyncMode; }
  void SetAsyncMode(bool v) { fAsyncMode = v; }
  TMsgLanguage MsgLanguage() const { return fMsgLanguage; }
  void SetMsgLanguage(TMsgLanguage v) { fMsgLanguage = v; }
  TIOPreviewsParams PreviewsParams() const { return fPreviewsParams; }
  void SetPreviewsParams(TIOPreviewsParams v) { fPreviewsParams = v; }
  bool SimplifiedParamsDialogs() const { return fSimplifiedParamsDialogs; }
  void SetSimplifiedParamsDialogs(bool v) { fSimplifiedParamsDialogs = v; }
  TIEDialogsMeasureUnit DialogsMeasureUnit() const { return fDialogsMeasureUnit; }
  void SetDialogsMeasureUnit(TIEDialogsMeasureUnit v) { fDialogsMeasureUnit = v; }
  const TFont& PreviewFont() const { return fPreviewFont; }
  // Copies the font (the component keeps its own object).
  void SetPreviewFont(const TFont& f) { fPreviewFont = f; }

  // ---- Printing and resolution ----
  // The filter of prints that reduce the image (rfNone: never filtered).
  TResampleFilter PrintFilter() const { return fPrintFilter; }
  void SetPrintFilter(TResampleFilter v) { fPrintFilter = v; }
  TIOPrintPreviewParams* PrintPreviewParams() const { return fPrintPreviewParams.get(); }
  // Places the working bitmap on the canvas (nullptr: the printer's, while it
  // prints) inside the margins (inches): VerticalPos 0 top, 1 centre, 2
  // bottom; HorizontalPos 0 left, 1 centre, 2 right (others: at 0); Size 0 the
  // image's own physical size, 1 fit keeping the aspect ratio, 2 stretch,
  // 3 SpecWidth x SpecHeight inches (others: nothing). The image is never changed.
  void PrintImage(TCanvas* Canvas, double MarginLeft, double MarginTop, double MarginRight, double MarginBottom,
                  uint8_t VerticalPos, uint8_t HorizontalPos, uint8_t Size, double SpecWidth, double SpecHeight,
                  double GammaCorrection);
  // The same with the printer's resolution and the page size (inches) given.
  void PrintImageEx(TCanvas* Canvas, int32_t PrtDpiX, int32_t PrtDpiY, double PageWidth, double PageHeight,
                    double MarginLeft, double MarginTop, double MarginRight, double MarginBottom, uint8_t VerticalPos,
                    uint8_t HorizontalPos, uint8_t Size, double SpecWidth, double SpecHeight,
                    double GammaCorrection);
  // At X, Y, Width x Height inches; a size that is not positive and finite
  // prints nothing.
  void PrintImagePosEx(TCanvas* Canvas, int32_t DpiX, int32_t DpiY, double X, double Y, double Width,
                       double Height, double GammaCorrection);
  // The resolution adjustment on the working bitmap (alpha plane kept) and Params.
  void AdjustDPI();

  // The proxy of LoadFromURL (empty: direct) and its credentials.
  std::string ProxyAddress, ProxyUser, ProxyPassword;

  // ---- Events ----
  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TIEAcquireBitmapEvent OnAcquireBitmap;
  TIEDoPreviewsEvent OnDoPreviews;
  TIEIOPreviewEvent OnIOPreview;

  // ---- Load, save and parameters-only entry points ----
  // File names are UTF-8; type numbers are the registry's (io/iefileformats.h).
  virtual void LoadFromFile(const std::string& FileName);
  // Downloads an http, https or ftp address (through ProxyAddress, with
  // ProxyUser and ProxyPassword for the proxy) and loads it by content; a
  // failed or cancelled download loads nothing. LoadFromFile of an address
  // comes here.
  virtual void LoadFromURL(const std::string& URL);
  // By content (the extension decides only for run-time formats and when the
  // content tells nothing).
  virtual void LoadFromFileAuto(const std::string& FileName);
  virtual void LoadFromFileFormat(const std::string& FileName, TIEFileFormatId FileType);
  virtual void LoadFromStream(TStream& Stream);
  virtual void LoadFromStreamFormat(TStream& Stream, TIEFileFormatId FileType);
  // FileType 0: by content. A call queued in the background reads its own
  // copy of the block, so the caller may free it when the call returns.
  virtual void LoadFromBuffer(const void* Buffer, int64_t BufferSize, TIEFileFormatId FileType);
  // By the name's extension (lower-cased first).
  virtual void SaveToFile(const std::string& FileName);
  virtual void SaveToStream(TStream& Stream, TIEFileFormatId FileType);
  // Fill Params only; the working bitmap is never touched. A file or stream
  // that cannot be read gives Params.FileType 0 and no exception.
  virtual void ParamsFromFile(const std::string& FileName);
  virtual void ParamsFromFileFormat(const std::string& FileName, TIEFileFormatId FileType);
  virtual void ParamsFromStream(TStream& Stream);
  virtual void ParamsFromStreamFormat(TStream& Stream, TIEFileFormatId FileType);
  virtual void ParamsFromBuffer(const void* Buffer, int64_t BufferSize, TIEFileFormatId FileType);

  // ---- Per-format methods ----
  // Each ends with DoFinishWork (once, for the outermost call) and reports
  // failure through Aborting. The TIFF and GIF loads answer the page or frame
  // count the reader reported.
  int32_t LoadFromFileTIFF(const std::string& FileName);
  int32_t LoadFromStreamTIFF(TStream& Stream);
  void SaveToFileTIFF(const std::string& FileName);
  void SaveToStreamTIFF(TStream& Stream);
  int32_t LoadFromFileGIF(const std::string& FileName);
  int32_t LoadFromStreamGIF(TStream& Stream);
  void SaveToFileGIF(const std::string& FileName);
  void SaveToStreamGIF(TStream& Stream);
  void LoadFromFileJpeg(const std::string& FileName);
  void LoadFromStreamJpeg(TStream& Stream);
  void SaveToFileJpeg(const std::string& FileName);
  void SaveToStreamJpeg(TStream& Stream);
  void LoadFromFilePCX(const std::string& FileName);
  void LoadFromStreamPCX(TStream& Stream);
  void SaveToFilePCX(const std::string& FileName);
  void SaveToStreamPCX(TStream& Stream);
  void LoadFromFileBMP(const std::string& FileName);
  void LoadFromStreamBMP(TStream& Stream);
  void SaveToFileBMP(const std::string& FileName);
  void SaveToStreamBMP(TStream& Stream);
  void LoadFromFileICO(const std::string& FileName);
  void LoadFromStreamICO(TStream& Stream);
  void SaveToFileICO(const std::string& FileName);
  void SaveToStreamICO(TStream& Stream);
  void LoadFromFileCUR(const std::string& FileName);
  void LoadFromStreamCUR(TStream& Stream);
  void LoadFromFilePNG(const std::string& FileName);
  void LoadFromStreamPNG(TStream& Stream);
  void SaveToFilePNG(const std::string& FileName);
  void SaveToStreamPNG(TStream& Stream);
  void LoadFromFileTGA(const std::string& FileName);
  void LoadFromStreamTGA(TStream& Stream);
  void SaveToFileTGA(const std::string& FileName);
  void SaveToStreamTGA(TStream& Stream);
  void LoadFromFilePXM(const std::string& FileName);
  void LoadFromStreamPXM(TStream& Stream);
  void SaveToFilePXM(const std::string& FileName);
  void SaveToStreamPXM(TStream& Stream);
  void LoadFromFileJP2(const std::string& FileName);
  void LoadFromStreamJP2(TStream& Stream);
  void SaveToFileJP2(const std::string& FileName);
  void SaveToStreamJP2(TStream& Stream);
  void LoadFromFileJ2K(const std::string& FileName);
  void LoadFromStreamJ2K(TStream& Stream);
  void SaveToFileJ2K(const std::string& FileName);
  void SaveToStreamJ2K(TStream& Stream);
  void LoadFromFileWBMP(const std::string& FileName);
  void LoadFromStreamWBMP(TStream& Stream);
  void SaveToFileWBMP(const std::string& FileName);
  void SaveToStreamWBMP(TStream& Stream);
  void LoadFromFileDCX(const std::string& FileName);
  void LoadFromStreamDCX(TStream& Stream);
  void SaveToFileDCX(const std::string& FileName);
  void SaveToStreamDCX(TStream& Stream);
  void LoadFromFileRAW(const std::string& FileName);
  void LoadFromStreamRAW(TStream& Stream);
  void LoadFromFileBMPRAW(const std::string& FileName);
  void LoadFromStreamBMPRAW(TStream& Stream);
  void LoadFromFilePSD(const std::string& FileName);
  void LoadFromStreamPSD(TStream& Stream);
  void SaveToFilePSD(const std::string& FileName);
  void SaveToStreamPSD(TStream& Stream);
  void LoadFromFileHDP(const std::string& FileName);
  void LoadFromStreamHDP(TStream& Stream);
  void SaveToFileHDP(const std::string& FileName);
  void SaveToStreamHDP(TStream& Stream);

  // ---- PostScript (17) and PDF (18) ----
  // One-page documents of the working bitmap (other formats than ie1g and
  // ie24RGB from an ie24RGB copy; the image never changes).
  void SaveToFilePS(const std::string& FileName);
  void SaveToStreamPS(TStream& Stream);
  void SaveToFilePDF(const std::string& FileName);
  void SaveToStreamPDF(TStream& Stream);
  // A PDF file of many pages, one working bitmap at a time, on the caller's
  // thread and without finish notifications. The document goes to a private
  // temporary file beside the target, renamed over it by ClosePDFFile only when
  // every page and the close succeeded; otherwise the target stays as it was
  // and Aborting is true after the close. A target that cannot be created
  // raises the file stream's creation error. A document that is open is
  // closed first. Each page takes the paper size and compression Params holds
  // when it is added; the information strings are taken at the close.
  TIEPDFDocument* CreatePDFFile(const std::string& FileName);
  // Aborting when no document is open, there is no working bitmap or the page
  // could not be written (the document is then marked failed).
  void AddPDFPage();
  void ClosePDFFile();
  // Completes a multi-page PostScript document left open (none of this
  // component's operations opens one; the destructor calls it).
  void ClosePSFile();
  void LoadFromFileDICOM(const std::string& FileName);
  void LoadFromStreamDICOM(TStream& Stream);
  // Metafiles: Width or Height below 0 keeps the aspect ratio; both below 0
  // keep the metafile's own size.
  void ImportMetafile(const std::string& FileName, int32_t Width, int32_t Height, bool WithAlpha);
  void ImportMetafileStream(TStream& Stream, int32_t Width, int32_t Height, bool WithAlpha);
  // Vector objects (25), layers (26), layers with objects (27).
  void LoadFromFileLayersObjects(const std::string& FileName, TIEFileFormatId FileType);
  void LoadFromStreamLayersObjects(TStream& Stream, TIEFileFormatId FileType);

  // ---- AVI and media-file frames (io/vizidadio_avi.cpp) ----
  // Opens an AVI file for reading frames (a second open closes the first);
  // the frame count, 0 with Aborting when it does not open.
  int32_t OpenAVIFile(const std::string& FileName);
  // Frame Index (0 .. count - 1) of the open AVI file into the working
  // bitmap; one DoFinishWork; Aborting without a file, frame or index.
  // Queued in the background like a load.
  void LoadFromAVI(int32_t Index);
  void CloseAVIFile();
  // Opens any video file through a media graph; the frame count, 0 with
  // Aborting when it has no duration or no frames.
  int32_t OpenMediaFile(const std::string& FileName);
  // Frame Index of the open media file into the working bitmap; one
  // DoFinishWork; Aborting without a media file, frame or index.
  void LoadFromMediaFile(int32_t Index);
  void CloseMediaFile();
  bool IsMediaFileOpen() const;
  // The capture graph object, made on first use (posting its frame and event
  // messages to the attached view).
  TIEDirectShow* GetDirectShowObject();
  // The capture graph object when one was made (nil otherwise; makes none).
  TIEDirectShow* DirectShowObject() const;
  // Points the capture object's frame and event messages at the attached view
  // again (after the view's window changed).
  void UpdateDShowNotifyWindow();
  // LoadFromFile of an ".avi" name: opens, reads frame Params.ImageIndex, closes.
  void LoadFromFileAVIFrame(const std::string& FileName);

  // ---- Acquisition, text export and the parameters dialog ----
  // API 0 TWAIN, 1 WIA; true when an image came into the working bitmap.
  // Queued in the background like a load (answering true). False while the
  // acquire-busy flag is set (until ResetAcquireState).
  bool Acquire(uint8_t API);
  // One image an acquisition delivers: unless DoAcquireBitmap's handler takes
  // it, the working bitmap gets a copy and ParamsOut points to Params (the
  // component keeps it). The caller keeps ABitmap.
  virtual void ReceiveAcquiredBitmap(TIEBitmap* ABitmap, TIOParamsVals*& ParamsOut);
  // The WIA object, made on first use: its progress reaches DoProgress and
  // it goes on while the component is not aborting.
  virtual TIEWia* GetWiaObject();
  // OnAcquireBitmap(this, ABitmap, Handled) when assigned.
  virtual void DoAcquireBitmap(TIEBitmap* ABitmap, bool& Handled);
  virtual void ResetAcquireState() { fAcquireBusy.store(false); }
  // The image a TWAIN acquisition is filling, while it runs: a progress
  // handler on the thread of the acquisition may read the rows received so
  // far (a live preview). Null at any other time.
  const TIEBitmap* AcquisitionImage() const { return fAcquisitionImage; }
  // The image encoded as FileType (formats 0 a program constant, 1 a
  // hexadecimal list, 2 Base64 lines) or the 24-bit working bitmap as ASCII
  // art (3), in a text file written beside FileName and renamed over it only
  // when complete. Failure: Aborting, and an existing file stays whole.
  void SaveToText(const std::string& FileName, TIEFileFormatId FileType, uint8_t Format);
  // The format-parameters dialog on Params with the pages asked for (iedp*
  // bits); true when the user confirmed. False without a dialog factory.
  virtual bool DoPreviews(uint16_t Pages);

  // ---- Slots ----
  // Progress 100, then OnFinishWork. From another thread with a view
  // attached, both are posted to the view instead.
  virtual void DoFinishWork();
  // OnProgress(Sender, per) when assigned (posted to the view from another thread).
  virtual void DoProgress(TObject* Sender, int per);
  // Passes Params' resolution to an attached editing view, without repaint.
  virtual void UpdateViewDPI();
  // Waits until no background call is queued or running; TerminateAll first
  // sets Aborting, which stops them all. On the worker itself it does not
  // wait (TerminateAll still stops the calls).
  void WaitThreads(bool TerminateAll);
  // True on the component's worker thread.
  bool IsInsideAsyncThreads() const;
  // The background rule, first thing in every load and save entry point and
  // per-format method: with AsyncMode set, on a bitmap the component does not
  // own, from any thread but the worker, Call (the same method with copies of
  // its arguments) is queued and the answer is true; the method then returns
  // at once (a count function with -1). Otherwise false: do the work here.
  //   if (QueueAsync([this, FileName] { LoadFromFileTIFF(FileName); })) return -1;
  bool QueueAsync(std::function<void()> Call);

  // ---- What the per-format methods share ----
  // False when there is no working bitmap. Re-wraps an attached platform
  // bitmap (changed from outside). An empty set accepts any format; else the
  // working bitmap's format must be in it.
  bool MakeConsistentBitmap(TIEPixelFormatSet AllowedFormats);
  // After the image changed: tells the view (Update, image change) or marks
  // the attached picture changed.
  void DoUpdate();
  // A progress record with the component's progress method and abort flag.
  TIOProgressRecord MakeProgress();

  // Ends the outermost call with one DoFinishWork, also when an exception
  // leaves it. Every entry point and per-format method opens one first thing.
  // A handler that raises reaches the caller, unless the call is already
  // leaving by an exception (which then wins).
  class TFinishScope {
  public:
    explicit TFinishScope(TVizidAdIO& io) : io_(io), uncaught_(std::uncaught_exceptions()) { ++io_.fCallDepth; }
    ~TFinishScope() noexcept(false);
    TFinishScope(const TFinishScope&) = delete;
    TFinishScope& operator=(const TFinishScope&) = delete;

  private:
    TVizidAdIO& io_;
    int uncaught_;
  };

  // A transparency mask delivered by a reader becomes the bitmap's alpha plane
  // (1-bit masks as 0 and 255, 8-bit masks as they are, clipped to the
  // bitmap), and the mask is freed. Nothing happens without a mask.
  static void MaskToAlpha(TIEBitmap& Bitmap, std::unique_ptr<TIEMask>& Mask);

  // The 12-byte header of stream loads and saves: a 4-character marker
  // ("JFIF", "TIFF"), four bytes, and the little-endian length of the data
  // that follow. Valid leaves the stream after the header with Length set;
  // None (another marker) and Invalid (a negative length, or one that runs
  // past the stream's end) put the position back.
  enum class TIEStreamHeader { None, Valid, Invalid };
  static TIEStreamHeader ReadStreamHeader(TStream& Stream, const char* Marker, int64_t& Length);
  // The writing side: a placeholder header with Marker at the stream's
  // position, then Body's data, then the header again with the length of what
  // Body wrote. Stops as soon as Progress aborts; a length beyond 31 bits aborts.
  static void WriteStreamHeader(TStream& Stream, const char* Marker, TIOProgressRecord& Progress,
                                const std::function<void()>& Body);

  // The load frame. The body reads from the stream into a scratch bitmap and
  // a scratch record (a copy of Params after ResetInfo, without owner) and
  // reports failure through the progress record. Success hands the scratch
  // image to the working bitmap (no pixel copy unless that wraps a platform
  // bitmap), the record to Params, then applies the options below, sets
  // FileType and FileName and updates the view. Failure, or an exception from
  // the body, leaves the working bitmap and Params as they were.
  using TIELoadBody =
      std::function<void(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress)>;
  struct TIELoadOptions {
    bool DpiDefault = true;     // a DPI below 2 becomes DefaultDPIX / DefaultDPIY
    bool AdjustDPI = true;      // the DPI adjustment when AutoAdjustDPI
    bool UpdateViewDPI = true;  // pass the DPI to an attached editing view
    // The scratch bitmap starts with the working bitmap's size and format
    // (for readers that fill an allocated bitmap).
    bool PresetScratch = false;
  };
  // From a file (opened for reading, buffered): Aborting true until it is open;
  // FileName recorded. True on success.
  bool LoadFileFrame(const std::string& FileName, TIEFileFormatId FileType, const TIELoadBody& Body,
                     const TIELoadOptions& Options);
  bool LoadFileFrame(const std::string& FileName, TIEFileFormatId FileType, const TIELoadBody& Body) {
    return LoadFileFrame(FileName, FileType, Body, TIELoadOptions());
  }
  // From the stream's position; FileName becomes empty.
  bool LoadStreamFrame(TStream& Stream, TIEFileFormatId FileType, const TIELoadBody& Body,
                       const TIELoadOptions& Options);
  bool LoadStreamFrame(TStream& Stream, TIEFileFormatId FileType, const TIELoadBody& Body) {
    return LoadStreamFrame(Stream, FileType, Body, TIELoadOptions());
  }
  // The shared body of ImportMetafile and ImportMetafileStream around a file or stream load frame.
  void ImportMetafileFrom(int32_t Width, int32_t Height, bool WithAlpha,
                          const std::function<bool(const TIELoadOptions&, const TIELoadBody&)>& load);

  // The save frame. The body writes the image it is given: the working bitmap
  // itself, or a copy converted to ie24RGB when Convert24 is set and the image
  // is neither ie24RGB nor ie1g (the working bitmap is never changed).
  using TIESaveBody = std::function<void(TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress)>;
  // To a file: written to a private temporary file in the target's folder and
  // renamed over the target only when the body did not abort or throw and
  // every write went through; sets Params.FileName and FileType on success.
  // True on success. A write the system refused raises EWriteError with the
  // system's error text ("No space left on device"), after the private file
  // is removed.
  bool SaveFileFrame(const std::string& FileName, TIEFileFormatId FileType, bool Convert24,
                     const TIESaveBody& Body);
  // At the stream's position. Params is not changed.
  bool SaveStreamFrame(TStream& Stream, TIEFileFormatId FileType, bool Convert24, const TIESaveBody& Body);

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  // Set while an acquisition runs; Acquire answers false meanwhile.
  std::atomic<bool> fAcquireBusy{false};
  std::shared_ptr<TIEWia> fWia;
  const TIEBitmap* fAcquisitionImage = nullptr;

private:
  // Parameters-only readers of the built-in formats (one per format file):
  // fill Params from the stream's position without touching the working
  // bitmap, failure through Progress.
  void ReadParamsTIFF(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsGIF(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsJpeg(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsPCX(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsBMP(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsICO(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsCUR(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsPNG(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsMetafile(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsTGA(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsPXM(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsJ2000(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsWBMP(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsDCX(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsRAW(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsPSD(TStream& Stream, TIOProgressRecord& Progress);
  // Puts the layers of a good PSD read into the attached editing view.
  void InstallPSDLayers(std::vector<std::unique_ptr<TIELayer>>& Layers);
  void ReadParamsDICOM(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsHDP(TStream& Stream, TIOProgressRecord& Progress);
  // Dispatches to the above by Params.FileType (run-time formats through
  // their read routine in preview mode).
  void ReadParamsByType(TStream& Stream, TIOProgressRecord& Progress);
  void ReadParamsOfType(TStream& Stream, TIOProgressRecord& Progress);

  // Loads and saves through a registry entry's routines (run-time formats).
  void LoadWithRoutine(TStream* Stream, const std::string& FileName, TIEFileFormatInfo* Entry);
  void SaveWithRoutine(TStream* Stream, const std::string& FileName, TIEFileFormatInfo* Entry);
  // The load-from-file (-stream) method of a built-in type; false when the
  // type has none.
  bool LoadFileByType(const std::string& FileName, TIEFileFormatId FileType);
  bool LoadStreamByType(TStream& Stream, TIEFileFormatId FileType);
  bool SaveStreamByType(TStream& Stream, TIEFileFormatId FileType);
  bool SaveFileByType(const std::string& FileName, TIEFileFormatId FileType);
  // Hands a loaded scratch image to the working bitmap.
  bool InstallImage(TIEBitmap& Scratch);
  bool RunLoad(TStream& Stream, TIEFileFormatId FileType, const std::string& FileName, const TIELoadBody& Body,
               const TIELoadOptions& Options);

  // Posted to the attached view from another thread; a call runs only while
  // the view and the component both exist. Progress goes only when its per
  // cent changed.
  void PostToView(std::function<void(TIEAbstractView&)> Fn);
  void PostViewMessage(uint32_t Msg, intptr_t WParam = 0);
  // Tells the attached image control of a change made on another thread.
  void PostImageControlChange();

  // Forgets the view (and its callback record) and the image control.
  void DropView(bool unregister);
  void DropTImage();
  // A new owned, empty working bitmap (the previous owned one freed).
  void NewOwnedBitmap();
  void FreeOwnedBitmap();

  TBitmap* fAttachedGraphic = nullptr;
  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnedBitmap;  // set while the component owns fIEBitmap
  TIEAbstractView* fAttachedView = nullptr;
  TIEViewHandle fViewHandle;
  TIEBitmapChangeRecord* fChangeRecord = nullptr;
  TImage* fAttachedTImage = nullptr;
  TColor fBackground = 0;
  TMsgLanguage fMsgLanguage = msSystem;
  TIOPreviewsParams fPreviewsParams = 0;
  bool fSimplifiedParamsDialogs = true;
  bool fStreamHeaders = false;
  TFont fPreviewFont;
  TIEDialogsMeasureUnit fDialogsMeasureUnit = ieduInches;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  TResampleFilter fPrintFilter = rfFastLinear;
  std::unique_ptr<TIOPrintPreviewParams> fPrintPreviewParams = std::make_unique<TIOPrintPreviewParams>();
  bool fAsyncMode = false;
  // Set while a downloaded body is decoded: the download's progress has
  // reached 100 already and must not start again from 0.
  bool fQuietProgress = false;
  uint8_t fDitherMethod = 1;
  std::unique_ptr<TIOParamsVals> fParams;
  std::unique_ptr<TIETWainParams> fTWainParams;
  std::atomic<bool> fAborting{false};
  int fCallDepth = 0;
  // The queue of background calls, and the handle by which posted calls learn
  // that the component is gone (reset by the destructor).
  std::shared_ptr<TIEIOThread> fWorker;
  std::shared_ptr<TVizidAdIO*> fLife;
  // Closes both documents; nothing escapes (the destructor's part).
  void CloseDocumentsOnDestroy() noexcept;
  // Open multi-page documents and their files (io/vizidadio_pspdf.cpp).
  TIEPSDocument* fPSHandle = nullptr;
  std::unique_ptr<TStream> fPSStream;
  TIEPDFDocument* fPDFDocument = nullptr;
  std::unique_ptr<TIEWideFileStream> fPDFStream;
  bool fPDFFailed = false;  // a page of the open document was not written
  // The open AVI file, the open media file and the capture object (made on
  // first use, freed with the component).
  struct TIEMediaState;
  std::shared_ptr<TIEMediaState> fMedia;
  TIEMediaState& Media();
};

// The frames or pages of a file, by its extension: the registry's formats
// through their counters (1 for single-image formats); any other name (AVI
// included) as a media file, 0 when it has no frames. 0 for anything but a
// regular file, which is never opened. Safe on any thread.
int32_t FileImageCount(const std::string& FileName);
// The registry's file type of an extension (with or without its dot), 0 when none.
TIEFileFormatId FileTypeOfExtension(const std::string& Ext);
// Milliseconds per frame of a stream at rate / scale frames per second
// (truncated); 0 when either is 0.
int32_t IEAVIFrameDelay(uint32_t Rate, uint32_t Scale);
// The sample layout of a frame of bitCount bits: 1/1, 4/1, 8/1, 5/3 (15), else 8/3.
void IEAVIBitsPerSample(int32_t BitCount, int32_t& BitsPerSample, int32_t& SamplesPerPixel);
// The sample layout an item's save writes Image with. An item's record read
// from a file of another format than Target describes that file's samples,
// not the image now written (a GIF frame composed over its screen, a palette
// or gray image edited in colour): where its one sample holds fewer colours
// than a 24-bit Image has, the record takes the image's own layout (three
// samples of 8 bits). A record of the target's own format, or one without a
// format, stays. For records as a load left them (a caller that sets a
// layout on purpose does not call this).
void IETakeImageLayout(TIOParamsVals& Params, TIEFileFormatId Target, TIEBitmap& Image);
