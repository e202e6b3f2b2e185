// The open image dialog: a non-visual component that runs the desktop's file
// dialog (Qt's own, not the platform's native one) over the active window
// with the family's file-type list, and gives back the chosen absolute names.
//
// TIECommonDialog is the base every file dialog of the family derives from:
// the message language, the run as a task-modal dialog and the show and close
// notifications. TOpenVizidAdDialog makes its dialog window at the first
// Execute and keeps it, hidden, between runs (a window that went down would
// write the toolkit's file dialog settings to disk, syncing them, on the GUI
// thread at every close); each run sets the window up afresh from the
// component's properties, as a new window would start, and the settings are
// written once, when the component goes.
//
// Filters keep the family's "description|pattern;pattern|..." form. At the
// dialog each entry becomes one name filter showing its description; its
// patterns match without regard to case, and "*.*" matches every name.
//
// An exception raised while the dialog window runs (in the component's
// handling or in a caller's event) goes to IEHandleException
// (views/iewindowutils.h) and the dialog keeps running.
#pragma once
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ieevents.h"
#include "core/ielists.h"
#include "core/zodizevi.h"
#include "platform/base/component.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QFileDialog;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QWidget;
class TIEFileDialogWindow;
class TIEBitmap;
class TIEView;
class TIOParamsVals;
class TVizidAdMView;
class TVizidAdVect;
struct TIEPreviewLoad;

// Options of a file dialog (a set of bits).
enum TOpenOption : uint32_t {
  ofReadOnly = 1u << 0,
  ofOverwritePrompt = 1u << 1,
  ofHideReadOnly = 1u << 2,
  ofNoChangeDir = 1u << 3,
  ofShowHelp = 1u << 4,
  ofNoValidate = 1u << 5,
  ofAllowMultiSelect = 1u << 6,
  ofExtensionDifferent = 1u << 7,
  ofPathMustExist = 1u << 8,
  ofFileMustExist = 1u << 9,
  ofCreatePrompt = 1u << 10,
  ofShareAware = 1u << 11,
  ofNoReadOnlyReturn = 1u << 12,
  ofNoTestFileCreate = 1u << 13,
  ofNoNetworkButton = 1u << 14,
  ofNoLongNames = 1u << 15,
  ofOldStyleDialog = 1u << 16,
  ofNoDereferenceLinks = 1u << 17,
  ofEnableIncludeNotify = 1u << 18,
  ofEnableSizing = 1u << 19,
  ofDontAddToRecent = 1u << 20,
  ofForceShowHidden = 1u << 21,
};
using TOpenOptions = uint32_t;

// Asked when the user confirms a choice; CanClose comes preset true.
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// One entry of a filter as the dialog shows it: the description, and the
// patterns of the pattern half split at ";" (empty ones dropped, "*.*" as "*").
struct TIEFilterEntry {
  std::string Description;
  std::vector<std::string> Patterns;
};
// The entries of "desc|pat;pat|desc|pat...", in order (a description without
// its pattern half gets no patterns).
std::vector<TIEFilterEntry> IEParseFilter(const std::string& filter);
// The same as Qt name filters: description + " (" + patterns joined by blanks
// + ")", one per entry, so index i is filter entry i + 1.
QStringList IEFilterToNameFilters(const std::string& filter);
// The pattern half of entry index (1-based) of a filter; "" when there is none.
std::string IEFilterPattern(const std::string& filter, int32_t index);

// How the preview view frames its image.
enum TIEDBorderStyle : uint8_t { iepsDefault, iepsCropped, iepsCropShadow, iepsSoftShadow };

// Replaces the preview's own loading: Viewer is the preview view (a
// TVizidAdVect) or the frame strip (a TVizidAdMView); the handler loads
// FileName into it, only the parameters when ParamsOnly is true.
using TIEFileDlgPreviewEvent =
    std::function<void(TObject* Sender, TIEView* Viewer, const std::string& FileName, bool ParamsOnly)>;

// The texts of the preview's information labels for a parameter record, the
// file's size in bytes and its frame count (decimal numbers, captions in the
// language): "W x H pixel   N frames", "C Colors (B bit)", "X x Y dpi", the
// format's description and "File: S   Mem: M" (S and M in bytes below 1024,
// else in whole KB). Without a record every text is empty.
struct TIEPreviewInfoTexts {
  std::string PicLabel1, PicLabel2, PicLabel3, InfoLabel1, InfoLabel2;
};
TIEPreviewInfoTexts IEPreviewInfoTexts(const TIOParamsVals* Params, int64_t FileSize, int32_t FrameCount,
                                       TMsgLanguage Language);
// The memory an image of width x height needs as the preview estimates it:
// rows of whole 32-bit words, 1 bit per pixel for one sample of one bit,
// else 24 (64-bit arithmetic).
int64_t IEPreviewMemoryEstimate(int32_t Width, int32_t Height, int32_t SamplesPerPixel, int32_t BitsPerSample);
// The colour count shown for samples x bits: "16777216" for 4 x 8, "2^48" for
// 3 x 16, 2 to the power of the product for products up to 30, "2^" and the
// product beyond.
std::string IEPreviewColorCount(int32_t SamplesPerPixel, int32_t BitsPerSample);
// The first name of a multiple selection: the folder part of Text (up to its
// last "/") followed by the first double-quoted name of the rest (a quote
// toggles quoting, a blank outside quotes ends the name); empty when the name
// part does not start with a double quote.
std::string IEFirstQuotedName(const std::string& Text);

class TIECommonDialog : public QObject, public TComponent {
public:
  // The dialog's window is shown over the window of the nearest widget up
  // the parent chain, else over the active window.
  explicit TIECommonDialog(QObject* Parent = nullptr);
  ~TIECommonDialog() override;

  TMsgLanguage MsgLanguage = msSystem;
  // Kept for callers; the look follows the desktop.
  bool Ctl3D = true;
  int32_t HelpContext = 0;
  // The name of the extra controls' layout; kept for callers.
  std::string Template;
  TNotifyEvent OnClose, OnShow;
  // Whether the dialog shows its list of places beside the files.
  bool ShowPlacesBar = true;
  // Whether the preview's information panel sits under the file list.
  bool ExtendedDialog = true;

  // The dialog's window while it runs; nullptr outside a run.
  QFileDialog* Handle() const;

  // Runs the dialog; true when the user confirmed a choice.
  virtual bool Execute() = 0;

protected:
  // The window the dialog is shown over.
  QWidget* OwnerWindow();
  // Runs the built dialog modally (the window active before is active again
  // afterwards); answers whether it was accepted.
  virtual bool TaskModalDialog(QDialog& Dialog);
  // The window's show and close notifications: the base fires OnShow / OnClose.
  virtual void DoShow();
  virtual void DoClose();

  TIEFileDialogWindow* fHandle = nullptr;
  friend class TIEFileDialogWindow;
};

class TOpenVizidAdDialog : public TIECommonDialog {
public:
  explicit TOpenVizidAdDialog(QObject* Parent = nullptr);
  ~TOpenVizidAdDialog() override;

  // Runs the open dialog. With AutoSetFilter the filter is first built
  // afresh from the format registry in MsgLanguage.
  bool Execute() override;

  bool AutoSetFilter = true;
  // ---- The preview panel ----
  // Multi-frame files start playing at once (AVI, and GIF with a reader);
  // setting it true also sets ShowAllFrames. The play button then stays hidden.
  bool AlwaysAnimate() const { return fAlwaysAnimate; }
  void SetAlwaysAnimate(bool v);
  // The resolution adjustments of the loads into the view and the strip.
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  // Multi-frame files show as a strip of their frames (else the first frame).
  bool ShowAllFrames = true;
  // Whether a selection change previews at all (the save dialog sets it from its options).
  bool PreviewEnabled = true;
  TIEDBorderStyle PreviewBorderStyle() const { return fPreviewBorderStyle; }
  // iepsDefault: a solid background and a single border; the others: the
  // cropped, crop-shadow or soft-shadow background and no border.
  void SetPreviewBorderStyle(TIEDBorderStyle v);
  // The preview view's zoom filter.
  TResampleFilter ZoomFilter() const;
  void SetZoomFilter(TResampleFilter v);
  TIEFileDlgPreviewEvent OnPreviewFile;

  TOpenOptions Options = ofHideReadOnly;
  std::string Filter;
  // 1-based entry of Filter; read while the dialog runs, the entry now chosen.
  // A stored 0 makes the next run take the entry from FileName's extension.
  int32_t FilterIndex() const;
  void SetFilterIndex(int32_t v) { fFilterIndex = v; }
  const std::string& InitialDir() const { return fInitialDir; }
  // A trailing "/" is dropped, except from the root "/".
  void SetInitialDir(const std::string& v);
  std::string Title;
  std::string DefaultExt;
  // Read while the dialog runs, the name now selected in it (GetFilePath);
  // otherwise the stored name, which the next run starts with.
  std::string FileName() const;
  void SetFileName(const std::string& v) { fFileName = v; }

  // The chosen absolute names (UTF-8), the same in both lists. Emptied at the
  // start of every run and after OnCanClose.
  std::vector<std::string> Files;
  TIEWideStrings WideFiles;

  TNotifyEvent OnSelectionChange, OnFolderChange, OnTypeChange;
  TCloseQueryEvent OnCanClose;
  TNotifyEvent OnCreateCustomControls, OnDestroyCustomControls;

  // The entry (1-based) of Filter in which the name's lower-case extension,
  // dot included, first occurs, descriptions included; 1 for a name without
  // an extension or one that does not occur.
  int32_t FilterIndexFromName(const std::string& Name) const;
  // The family's list of readable formats in MsgLanguage.
  virtual std::string BuildAutoFilter();
  // The path now selected in the running dialog ("" outside a run).
  std::string GetFilePath() const;
  // The current folder joined with the raw text of the file-name box ("" outside a run).
  std::string GetFolderAndEditText() const;

  // ---- The preview panel's controls: made with the dialog, placed into each
  // run's window (pictures right of the file list, information below it) and
  // taken back when it closes. ----
  QFrame* InfoPanel = nullptr;
  QLabel* InfoLabel1 = nullptr;  // the format
  QLabel* InfoLabel2 = nullptr;  // file size and memory
  QPushButton* AdvancedButton = nullptr;  // hidden; the save dialog shows it
  QCheckBox* PreviewCheck = nullptr;      // hidden until Execute
  QFrame* PicturePanel = nullptr;
  QLabel* PicLabel1 = nullptr;  // size and frames
  QLabel* PicLabel2 = nullptr;  // colours
  QLabel* PicLabel3 = nullptr;  // resolution
  QComboBox* ZoomCombo = nullptr;
  QToolButton* PreviewButton = nullptr;
  QToolButton* PlayButton = nullptr;
  TVizidAdVect* VizidAdView = nullptr;     // a single image
  TVizidAdMView* VizidAdMView = nullptr;   // the frame strip
  QProgressBar* ProgressBar = nullptr;

  // The captions of the controls in MsgLanguage.
  virtual void ApplyLanguage();
  // The labels for a parameter record (nil empties them), with the file size
  // and frame count of the last preview.
  void ShowImageInfo(const TIOParamsVals* Params);
  // The zoom list's choice into the view: a percentage turns AutoFit off,
  // "Fit" turns it on.
  virtual void ApplyPreviewZoom();
  // Plays the strip while PlayButton is down (each frame then fills the strip).
  void PlayClick();
  // Shows the previewed image in a window of its own ("PreviewForm"),
  // modally. A frame of the strip not read yet is read first on a worker, as
  // the panel's reads are: the window opens when it arrives, unless a newer
  // selection, another frame, Play or closing the dialog cancelled the read.
  void PreviewClick();
  // Previews the selection again (checked) or empties the preview (unchecked).
  void PreviewCheckClick();
  // A frame of the strip became the selected one: its information.
  void FrameSelect(int32_t Index);
  // Every visible frame is drawn: the selected frame's information.
  void FramesDisplayed();
  // The file size and frame count of the last preview.
  int64_t PreviewFileSize() const { return fPreviewFileSize; }
  int32_t PreviewFrameCount() const { return fPreviewFrameCount; }
  // True while the selection's preview is read (in a decoder process, waited
  // for on a worker thread); the panel then shows what it has, and a newer
  // selection cancels the read.
  bool PreviewLoading() const { return fLoading != nullptr; }

protected:
  // The open dialog places the preview into the window, empties it at close.
  void DoShow() override;
  void DoClose() override;
  // Runs the dialog window in open or save mode; true when a choice came back.
  bool DoExecute(bool Save);
  // The object that holds the running run's connections and timers: they
  // end with the run (nullptr outside a run).
  QObject* RunScope() const;
  // Collects the names, asks DoCanClose and empties the lists again.
  bool CanCloseCheck();
  virtual bool DoCanClose();
  virtual void DoSelectionChange();
  virtual void DoFolderChange();
  virtual void DoTypeChange();
  // The user chose entry Index (1-based) of the filter list.
  void TypeChanged(int32_t Index);
  // The running dialog's chosen names into Files, WideFiles and FileName.
  void GetFileNames();
  // Puts the preview panels into the running window's layout, and takes them
  // back out of it (the window never owns them).
  void PlacePreviewPanels();
  void TakeBackPreviewPanels();
  // One preview of the name now selected.
  void PreviewSelection();
  // Loads a regular file into the view or the strip through an OnPreviewFile
  // handler; false when it could not be read.
  bool PreviewImage(const std::string& Name);
  // Starts the read of Name's first image for the panel on a worker
  // (ParamsOnly: for the labels alone); the one before is cancelled.
  void StartPreviewLoad(const std::string& Name, bool ParamsOnly);
  // Cancels the running read, if any (its result is dropped).
  void CancelPreviewLoad();
  // A read's result, on the GUI thread: the view or the strip and the labels.
  void PreviewLoaded(const std::shared_ptr<TIEPreviewLoad>& Load);
  // Starts the read of the strip's frame Frame for the separate window (the
  // running read, if any, is cancelled).
  void StartFrameLoad(int32_t Frame);
  // Reads load's frame fitted in width x height on its own thread, the bar in barParent.
  void RunPreviewLoad(const std::shared_ptr<TIEPreviewLoad>& load, int32_t width, int32_t height, QWidget* barParent);
  // A frame read for the separate window arrived (GUI thread): the window.
  void FrameLoaded(const std::shared_ptr<TIEPreviewLoad>& Load);
  // The separate window over the image, modally.
  void ShowPreviewWindow(TIEBitmap& image);
  // Empties the view, the strip and the labels.
  void ClearPreview();
  // The strip's record of frame Index, its parameters read on first use.
  TIOParamsVals* FrameParams(int32_t Index);

  // The pattern half of the entry now chosen.
  std::string fCurrentFilterPattern;
  int32_t fCurrentFilterIndex = 1;
  // The extension a typed name without one gets (save dialogs), from the
  // chosen entry's first pattern.
  std::string fDefaultExtension;
  friend class TIEFileDialogWindow;

private:
  void CreatePreviewControls();
  // The dialog's window, made at the first run over the owner window and
  // kept (hidden) for the next ones; over another owner it moves there.
  TIEFileDialogWindow& Window();
  QPointer<QFileDialog> fWindow;
  // The cells of the window's grid the panels go into: right of the file
  // list, and a row under everything (as the new window's grid had them).
  int fPictureColumn = 0;
  int fInfoRow = 0;
  // The never-shown widget that holds the two panels between runs.
  std::unique_ptr<QWidget> fPanelHolder;
  bool fAlwaysAnimate = false;
  TIEDBorderStyle fPreviewBorderStyle = iepsDefault;
  // The read now running for the panel, and every read not yet joined
  // (a cancelled one ends with its decoder at once).
  std::shared_ptr<TIEPreviewLoad> fLoading;
  std::vector<std::shared_ptr<TIEPreviewLoad>> fLoads;
  // The busy cursor is on for the running read.
  bool fBusyCursor = false;
  // A preview is running; a selection change meanwhile is kept for after it.
  bool fPreviewBusy = false;
  bool fPreviewPending = false;
  int64_t fPreviewFileSize = 0;
  int32_t fPreviewFrameCount = 0;
  // The name of the last preview (the separate window's caption).
  std::string fPreviewName;
  int32_t fFilterIndex = 1;
  std::string fInitialDir;
  std::string fFileName;
};
