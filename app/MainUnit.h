// The program's start-up and its main window: the tool column with three
// fold-out groups, the Images Palette and Easel bands, the status bar and the
// Magic Help band. The commands behind most buttons come with their own units;
// until then the buttons are there with caption, glyph and hint.
#pragma once
#include <QApplication>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/GuiWorker.h"
#include "core/iebitmap.h"
#include "core/ievirtuallist.h"
#include "platform/graphics/color.h"

class QAbstractButton;
class QCheckBox;
class QKeySequence;
class QLabel;
class QProgressBar;
class QScrollArea;
class QTextBrowser;
class QToolButton;
class QVBoxLayout;
class TIEBaseBitmap;
class TObject;
class TOpenVizidAdDialog;
class TSaveVizidAdDialog;
class TVizidAdIO;
class TVizidAdMView;
class TVizidAdProc;
class TVizidAdView;
struct TIECellRecipe;
struct TIECellThumbnail;
struct TIEFileImages;
struct TIEFileImagesOptions;

// The one conversion of the program's $BBGGRR colours (system colours resolved).
QColor ColorToQColor(TColor c);

// A panel filled with a stepped gradient: steps bands from Start to End,
// top to bottom (Horizontal: left to right).
class TGradientPanel : public QWidget {
  Q_OBJECT
public:
  explicit TGradientPanel(QWidget* parent = nullptr) : QWidget(parent) {}
  TColor StartColor = clWhite;
  TColor EndColor = clWhite;
  int Steps = 120;
  bool Horizontal = false;

protected:
  void paintEvent(QPaintEvent* event) override;
};

// A text item of the Magic Help view: its style (0 body, 1 title, 2 names)
// and whether it starts a new line.
struct TMagicHelpItem {
  std::string Text;
  int Style = 0;
  bool NewLine = false;
};

// The tool windows that the Easel's launchers show. Each window's unit fills
// its entry when the window is created; a launcher whose entry is empty does
// nothing. The modal ones answer 1 (accepted) or 2 (cancelled).
struct TEaselTools {
  std::function<void()> ShowCommonColor;   // modeless: shows the window and returns
  std::function<void()> ShowWhiteBalance;  // modeless
  std::function<int()> ShowResize;
  std::function<int()> ShowCropBorder;
  std::function<int()> ShowText;
  std::function<int()> ShowRedEye;
};

// One topic of the Magic Help view: the name of its handler, the controls
// whose mouse-enter shows it, its items (title first).
struct TMagicHelpTopic {
  const char* Handler;
  std::vector<const char*> Controls;
  std::vector<TMagicHelpItem> Items;
};
// The topics of the main window's controls (the default topic apart), in
// app/MainUnit_help.cpp.
const std::vector<TMagicHelpTopic>& MagicHelpTopics();

// The clock of the splash wait: a 32-bit millisecond tick counter and a sleep.
struct TSplashClock {
  std::function<uint32_t()> Tick;
  std::function<void(int32_t ms)> Sleep;
};
// The clock of the machine (steady milliseconds, a real sleep that keeps the
// splash painted).
TSplashClock SystemSplashClock();
// Waits until the whole seconds of the tick counter reach those of the first
// reading plus 4 (more than 3 and at most 4 seconds), sleeping in short steps
// that never pass the end; wrap-safe. Answers the last reading.
uint32_t SplashWait(const TSplashClock& clock);

class TMainForm : public TGradientPanel {
  Q_OBJECT
public:
  explicit TMainForm(const TSplashClock& clock, QWidget* parent = nullptr);
  ~TMainForm() override;

  // ---- Controls (named as in the window's layout) ----
  QWidget* pn_Tools;
  QScrollArea* LMDScrollBox1;
  TGradientPanel* PanelImages;
  TGradientPanel* PanelPhotoFix;
  TGradientPanel* PanelTools;
  QToolButton* bt_GenImages;
  QToolButton* bt_PhotoFix;
  QToolButton* bt_GenTools;
  QToolButton* bt_About;
  QToolButton* bt_Exit;
  QWidget* Panel2;
  QWidget* Panel4;
  TVizidAdMView* VizidAdMView1;
  QWidget* Panel1;
  QWidget* Panel17;
  QToolButton* bt_AddInputImage;
  QToolButton* bt_AddToOutput;
  QWidget* Panel8;
  QCheckBox* cb_FitImage1;
  QToolButton* bt_ZoomIn;
  QToolButton* bt_ZoomNil;
  QToolButton* bt_ZoomOut;
  TVizidAdView* BasicImage;
  QLabel* BasicStatusPanel;
  QWidget* Panel5;
  QCheckBox* cb_ViewMagicHelp;
  QLabel* Panel14;
  QWidget* Panel15;
  QLabel* Label2;
  QProgressBar* ProgressBar2;
  QWidget* Panel7;
  QTextBrowser* HelpRichView;

  // ---- Handlers ----
  void FormCreate();
  void FormShow();
  void FormResize();
  // With unsaved work (an edited Easel image, palette items that came from
  // the clipboard, a scan, a capture or the Easel and were not saved) asks
  // once whether to exit anyway; "No" keeps everything and refuses the close.
  // Otherwise releases the palette's cached thumbnails and clears it.
  bool FormCloseQuery();
  // Whether exiting now would lose work, and the question that says what.
  bool HasUnsavedWork();
  std::string UnsavedWorkQuestion();
  void bt_ExitClick();
  // Shows the About window modally.
  void bt_AboutClick();
  // Shows the scan window modally (app/ScanUnit.cpp).
  void bt_ScanClick();
  // Hides this window while the screen capture window is shown modally,
  // then brings it back (app/ScrUnit.cpp).
  void bt_ScreenCaptureClick();
  void cb_FitImageClick();
  void cb_ViewMagicHelpClick();
  // A header's mouse-up: its group opens to full height or closes to 34.
  void ToggleGroup(QToolButton* header, QWidget* group, int fullHeight);
  void bt_OpenImageMouseExit();
  // Refreshes "Label2" with the Easel's zoom.
  void UpdateZoomLabel();
  // Centres "Processing..." on the Easel.
  void CentreStatusPanel();

  // ---- Easel commands ----
  QToolButton* bt_UndoBasicImage = nullptr;
  QToolButton* bt_RedoBasicImage = nullptr;
  TEaselTools EaselTools;
  void bt_ZoomInClick();
  void bt_ZoomOutClick();
  void bt_ZoomNilClick();
  // The Easel's wheel zooms: the read-out shows the zoom the event carries.
  void BasicImageZoomIn(TObject* sender, double& newZoom);
  void BasicImageZoomOut(TObject* sender, double& newZoom);
  void bt_UndoBasicImageClick();
  void bt_RedoBasicImageClick();
  void bt_GrayScaleClick();
  void bt_FlipLeftClick();
  void bt_FlipRightClick();
  // The program's own filters (app/ownfilters.h) on the Easel.
  void bt_SharpenBlurClick();
  void bt_SoftenClick();
  void bt_HistAutoEqualiseClick();
  void bt_CommonColorClick();
  void bt_WhiteBalanceClick();
  void bt_ResizeClick();
  void bt_CropBorderClick();
  void bt_TextClick();
  void bt_RedEyeClick();
  // Sets the progress bar (FeedProgress).
  void BasicImageProgress(TObject* sender, int per);
  // The bar's value as a person can follow it: any thread may give the
  // latest value at any rate; the bar takes the latest one at most every
  // kProgressStepMs, so that a read or a write reporting every row never
  // holds the GUI thread in the bar's paints.
  void FeedProgress(int value);
  static constexpr int kProgressStepMs = 50;
  void BasicImageFinishWork(TObject* sender);
  // The Easel's selection is changing: the previews of the colour windows
  // that show are made again from it once the event under way has ended.
  void BasicImageSelectionChanging();
  // Shows "Processing..." and paints it at once.
  void ShowBusyPanel();
  // An undo entry of the whole Easel image; none (false) for an image
  // narrower or lower than 2 pixels.
  // With take, the entry takes the image over (it is replaced at once).
  bool SaveEaselUndo(bool take = false);
  // Before the Easel's image becomes the undo step (command: the new image is
  // made from it, so its edits go on there): true when no unsaved edit would
  // go with the step it replaces (the edited image "Undo" brings back, or an
  // edited image too small for a step), else the user is asked and "No"
  // answers false. The one question of every command that makes a step.
  bool MayDropEaselEdit(bool command);
  // The question, for the edited image "Undo" brings back (or the Easel's own).
  static std::string DropEaselEditQuestion(bool easelItself);
  // The one way every command changes the Easel's image (its buttons, the
  // tool windows' "Accept", the colour windows' "Accept"): nothing on an
  // empty Easel (false); nothing when the user keeps an unsaved edit the new
  // step would drop (MayDropEaselEdit, false); otherwise exactly one undo
  // step of the image as it is, the redo step dropped, the Easel refreshed
  // and marked edited. change runs on a worker (WaitForEaselWork), on a
  // copy of the Easel's image held by a component of its own (proc, no undo
  // entries; its progress reaches the bar): it touches no widget and reads
  // what it needs of windows before. The result then takes the Easel's
  // place and the image it had becomes the undo step, both without a copy.
  // An exception is shown through ShowError and leaves the Easel as it was (false).
  bool ChangeEaselImage(const std::function<void(TVizidAdProc& proc)>& change);
  // One command button on the Easel: ChangeEaselImage with "Processing..."
  // shown around it and hidden on every path; on an empty Easel it says
  // what is missing.
  bool RunEaselCommand(const std::function<void(TVizidAdProc& proc)>& operation);
  // Around a modal tool: the see-through panels opaque and the palette's and
  // Easel's backgrounds in the button face colour (on), or back (off).
  void ApplyPlainLook(bool on);
  // Around a modeless colour dialog: palette band, "Add" bar and tool column
  // disabled and opaque, the palette's gradient end the button face colour
  // (on); the colour dialog turns it off when it closes.
  void ApplyDisabledLook(bool on);

  // Shows a topic in the Magic Help view (cleared, items added, laid out).
  void ShowMagicHelp(const std::vector<TMagicHelpItem>& topic);
  static std::vector<TMagicHelpItem> DefaultTopic();
  // Binds every control that has a topic: entering shows it, leaving shows the default.
  void BindMagicHelp();

  // ---- Images Palette commands ----
  // The open dialog of "Open Image..." (owned by the form).
  TOpenVizidAdDialog* OpenVizidAdDialog1 = nullptr;
  // The palette's command buttons by object name, with their handlers, as
  // the window connects them (a shortcut clicks the button).
  struct TPaletteButton {
    const char* Name;
    void (TMainForm::*Click)();
  };
  static const std::vector<TPaletteButton>& PaletteButtons();
  // Every command button of the window, in the order they are made: the
  // tool groups' commands, About and Exit, then the palette's and the
  // Easel's bars (the groups' fold-out headers are no commands). A button
  // made for a command joins the list as it is made.
  const std::vector<QAbstractButton*>& Commands() const { return fCommands; }
  // "Open Image...": the chosen file's images become the palette's last
  // items, captioned with the file's name (" - frame j" for each image of a
  // file that gave several) and their size; the last is selected and put on
  // the Easel. A file that gives no image changes nothing and is reported.
  void bt_OpenImageClick();
  // The clipboard's image as "Image n Clipboard", then on the Easel.
  void bt_PasteToInputPaletteClick();
  // The current palette image onto the clipboard.
  void bt_CopyFromOutputPaletteClick();
  // Removes the selected items, blanks the Easel and shows the new current item
  // (the image the Easel had is the undo step). Items among them that exist
  // in no file (pasted, scanned, captured, prepared, not saved since) are
  // removed only when the user says so: one question, "No" keeps everything.
  // Clicked while an open or a paste adds items, the question is asked at
  // once and the items selected at the click go once the adding has ended.
  void bt_DeleteInputImagesClick();
  // That question, for unsaved items among selected ones.
  static std::string RemoveUnsavedQuestion(int32_t unsaved, int32_t selected);
  // The current palette image onto the Easel; the image the Easel had is the
  // undo step, so "Undo" brings it back.
  void bt_AddInputImageClick();
  // The same, with the Easel's copy of the item with key readyKey made ready
  // on a worker (EaselCopy): when that item is still the current one, the
  // copy is moved onto the Easel instead of the item being read and copied.
  void AddInputImage(std::shared_ptr<TIEBitmap> ready, uint64_t readyKey);
  // Puts image (nullptr: a blank Easel) on the Easel as one undoable step;
  // false, the Easel as it was, when the user keeps an unsaved edit the step
  // would drop (MayDropEaselEdit). With move, image's pixels are moved onto
  // the Easel (image is left empty) rather than copied.
  bool ReplaceEaselImage(TIEBaseBitmap* image, bool move = false);
  // What putting a palette item that stores image on the Easel gives: a copy
  // in the Easel's storage, with the transparency the item gives back. Any
  // thread (the worker makes it, so that the GUI thread only moves it);
  // nullptr when the Easel's storage cannot hold the image.
  static std::unique_ptr<TIEBitmap> EaselCopy(TIEBitmap& image);
  // True while a colour window shows its preview on the Easel.
  bool ColourToolShowing() const;
  void VizidAdMView1DblClick();
  // A copy of the Easel's image as "Image n Prepared" (nothing for an empty
  // Easel), its palette area made on a worker under the busy cursor. While
  // an open or a paste adds items it is refused with a word
  // (kAddPreparedWaitMessage): the new item would land among theirs.
  void bt_AddToOutputClick();
  void BasicImageDblClick();
  // Appends a copy of image as the palette's last item, captioned
  // "Image n <source>" (n the new item count) over its size, both captions
  // clear on background; selects it and scrolls it into view. Answers its
  // index (-1 without an image).
  // With a prepared area (TIEVirtualImageList::PrepareArea of image, made on
  // a worker) the item takes that instead of a copy; image may then be empty.
  // thumbnail: the cell's thumbnail made there too, taken when not null.
  int32_t AppendPaletteImage(TIEBaseBitmap* image, const std::string& source, TColor background,
                             TIEVirtualArea* prepared = nullptr,
                             std::unique_ptr<TIECellThumbnail>* thumbnail = nullptr);
  // The size caption of a palette item: "W x H".
  std::string PaletteSizeCaption(int32_t index);
  // True while "Open Image..." loads its files.
  bool Opening() const { return fOpening; }
  // Ends the open under way (Esc while it loads): the file being read stops,
  // the items that arrived stay, and the user is told it was read in part.
  void CancelOpen();
  // True while the open reads or the clipboard's image is converted on a
  // worker: the palette's commands wait until it has ended, each acting on
  // the items selected when it was clicked. A close does not wait: it asks
  // about unsaved work as always, then cancels the work and ends the program.
  bool PaletteBusy() const { return fOpening || fClipboardWorker.Running() || fEaselWorker.Running(); }
  // Runs work on a worker and returns once it is done, an exception of
  // work raised again here. Meanwhile the GUI thread goes on with its
  // events (paints, timers, the window system's requests, posted steps)
  // but holds the user's input until the work is done, so that no command
  // can start on the images the work reads; the busy cursor shows, the
  // Easel does not compose from its image, and the palette's commands and
  // a close wait (PaletteBusy). GUI thread; never while such a work runs.
  void WaitForEaselWork(const std::function<void()>& work);
  // The same for work that reads the palette's images (a save): the palette,
  // not the Easel, paints nothing from them meanwhile.
  void WaitForPaletteWork(const std::function<void()>& work);
  // The windows behind "Save to PDF..." and "Print...": each window's unit
  // fills its entry when the window is created (modal, answering 1 or 2); an
  // empty entry does nothing.
  std::function<int()> ShowPDF;
  std::function<int()> ShowPrint;
  // Called on the open's worker when a batch's items have gone to the GUI
  // thread to be shown with their thumbnails, before their areas are made;
  // empty: nothing. Set before an open (a test holds the worker there).
  std::function<void()> OnItemsShownAhead;
  // "Save to PDF...": the PDF window, when the palette holds images.
  void bt_AdobeClick();
  // "Print...": "Processing...", then the print window (which hides the
  // panel), when the palette holds images.
  void bt_PrintClick();

  // ---- Saving ----
  // The I/O component the save dialog is attached to, and the save dialog of
  // "Save Image(s) As..." (both owned by the form).
  TVizidAdIO* VizidAdIO1 = nullptr;
  TSaveVizidAdDialog* SaveVizidAdDialog1 = nullptr;
  // "Save Image(s) As...": the selected palette images to one file, to
  // numbered files "k_name" or, for a ".tif" name, to one multi-page TIFF
  // file, with the preferences' settings (app/MainUnit_save.cpp).
  void bt_SaveAsClick();
  // Shows the preferences window modally.
  void bt_PreferencesClick();

protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  // A key of the window that clicks target (so it does nothing while target
  // is disabled); every shortcut of the window but Esc goes through it.
  void BindKey(const QKeySequence& key, QAbstractButton* target);
  // The palette commands' buttons and shortcuts.
  void ConnectPaletteCommands();
  void ConnectSaveCommands();
  void SaveImages();
  // What WaitForEaselWork and WaitForPaletteWork share: the work on the
  // worker, the user's input held, the busy cursor.
  void WaitForWork(const std::function<void()>& work);
  // Runs a palette command guarded; while an open loads, the command waits
  // until it has ended.
  void RunPaletteCommand(const std::function<void()>& command);
  // The palette's selection by item keys: the multi-selection in its order
  // and the current item (0: none).
  struct TPaletteSelection {
    std::vector<uint64_t> Items;
    uint64_t Current = 0;
  };
  TPaletteSelection PaletteSelectionNow();
  // Selects what is left of selection; false when it held items and none
  // of them is left.
  bool SelectAgain(const TPaletteSelection& selection);
  // A palette command that acts on the selected items: while the palette is
  // busy it waits as RunPaletteCommand's do, and then acts on selection (the
  // items selected at the click), not on what the open selected meanwhile;
  // nothing when all of them have gone.
  void RunOnSelection(const TPaletteSelection& selection, const std::function<void()>& command);
  void RunSelectionCommand(const std::function<void()>& command);
  // Remove's work; ask: the question about unsaved items is asked here.
  void RemoveSelectedImages(bool ask);
  // How many of the selected items exist in no file.
  int32_t UnsavedSelected(int32_t& selected);
  void AddPreparedImage();
  // A close while work goes on: waiting commands dropped, the open, the
  // paste and the Easel's work cancelled, the open's state let go.
  void AbandonPendingWork();
  // True when the palette has no image; the user is told to open one first.
  bool PaletteEmptySaysSo();
  void OpenImages();
  // The files' images are read on a worker; each file's arrive on the GUI
  // thread as it is done, then the open ends.
  // What the worker makes ready from a file's images besides reading them:
  // the palette's areas (one an image, empty where none was made), the
  // cells' thumbnails of large images and the Easel's copy of the last image.
  struct TReadyImages {
    std::vector<TIEVirtualArea> Areas;
    std::vector<std::unique_ptr<TIECellThumbnail>> Thumbnails;
    std::unique_ptr<TIEBitmap> Easel;
    // The items the GUI thread added ahead for the images, one key each (0:
    // none), while the worker made their areas. Sized by the worker before
    // the items are shown, then only the GUI thread's.
    std::vector<uint64_t> Keys;
  };
  // On the worker, before anything else of the batch is made: the cells'
  // thumbnails of the images (into ready's Thumbnails). True when every
  // image has one, so that the items can be shown before their areas exist.
  static bool MakeThumbnailsAhead(TIEFileImages& images, const TIECellRecipe& recipe, TReadyImages& ready);
  // On the worker: fills ready from images, freeing each image whose area
  // is made (the area holds its pixels); thumbnails by recipe; the Easel's
  // copy of the last image when they are the file's last.
  static void PrepareForPalette(TIEFileImages& images, const TIECellRecipe& recipe, TReadyImages& ready,
                                bool last = true);
  // On a worker: one image's area, its thumbnail by recipe (unless made
  // already) and, when easel is given, the Easel's copy; the image is freed
  // once its area is made (else it is left as the item gives it back, with
  // no thumbnail).
  static void PrepareImage(TIEBitmap& image, const TIECellRecipe& recipe, TIEVirtualArea& area,
                           std::unique_ptr<TIECellThumbnail>& thumbnail, std::unique_ptr<TIEBitmap>* easel);
  // An image large enough that its cell's thumbnail is made on the worker
  // (a small one the paint makes at once).
  static bool ThumbnailAhead(TIEBitmap& image);
  // The cell's thumbnail of a large image (ThumbnailAhead), made from the
  // image as the item gives it back; nullptr for a small one.
  static std::unique_ptr<TIECellThumbnail> CellThumbnailAhead(TIEBitmap& image, const TIECellRecipe& recipe);
  // What the worker hands the GUI thread: a batch of a file's images as
  // they were read (a long file's come in many), or the end of a file.
  struct TOpenStep {
    std::string Name;
    std::shared_ptr<TIEFileImages> Images;  // a batch, or the file's outcome at its end
    std::shared_ptr<TReadyImages> Ready;
    bool FileEnd = false;
    int64_t Bytes = 0;  // what it holds, counted in TOpenFlow
    // Set for the step that adds a batch's items before their areas are
    // made: each item shows its thumbnail (copies of Ready's) until its
    // image is stored by the batch's own step, which comes next.
    std::shared_ptr<std::vector<std::unique_ptr<TIECellThumbnail>>> Shown;
  };
  // Queued on the GUI thread, which takes the steps' items in slices (no
  // event holds it long, however many frames a file has).
  void OpenStepArrived(TOpenStep step);
  void PostOpenSlice();
  void TakeOpenSteps();
  // The items of one step, from `next` on, until the slice's time is up;
  // true when the step is done.
  bool TakeOpenItems(TOpenStep& step, size_t& next, int64_t sliceEnd);
  // Adds the item of a step's image j at the palette's end, numbered and
  // captioned as the file's next one; its index.
  int32_t PlaceOpenItem(TOpenStep& step, size_t j);
  // An item placed ahead goes again: its image did not come (the store
  // refused it, or the read stopped first), and no item stays empty.
  void UnplaceOpenItem(uint64_t key);
  void DropItemsAhead();
  void OpenFileEnded(const TOpenStep& step);
  // Every image of one file as the palette takes it. Blocking: called on the
  // open's worker thread, never on the GUI thread.
  static TIEFileImages LoadPaletteFile(const std::string& path, const TIEFileImagesOptions& options);
  void OpenEnded();
  void SelectLastPaletteItem();
  // FeedProgress's latest value and whether a step to take it is on its way
  // (before the workers, which feed it until they are joined).
  struct TProgressFeed {
    std::atomic<int> Value{0};
    std::atomic<bool> Pending{false};
  };
  std::shared_ptr<TProgressFeed> fProgressFeed = std::make_shared<TProgressFeed>();
  int64_t fProgressShownAt = 0;
  bool fOpening = false;
  TGuiWorker fOpenWorker;
  // The bytes of the batches the worker has posted and the GUI thread not
  // yet taken whole: the worker waits while they are many (what the program
  // holds of a long file at a time is a few batches, whatever its length).
  struct TOpenFlow {
    std::mutex Lock;
    std::condition_variable Taken;
    int64_t PendingBytes = 0;
  };
  // What the open under way has added (item keys with their captions), the
  // selection before it, and the messages it shows once it has ended.
  struct TOpenState {
    std::vector<std::pair<uint64_t, std::string>> Added;
    int32_t PreviousSelection = -1;
    int32_t FilesDone = 0;
    std::vector<std::string> Messages;
    // The Easel's copy of the last image added, and that item's key.
    std::shared_ptr<TIEBitmap> Easel;
    uint64_t EaselKey = 0;
    // The steps not yet taken, the items of the first one taken so far,
    // the worker's end, and a slice posted to come.
    std::deque<TOpenStep> Steps;
    size_t NextItem = 0;
    bool WorkerDone = false;
    bool SlicePosted = false;
    // The file being taken: its items so far and its first item's key (its
    // caption says "frame 1" once a second item comes).
    std::string FileName;
    int32_t FileItems = 0;
    uint64_t FileFirstKey = 0;
    // The items added ahead whose images have not been stored yet.
    std::vector<uint64_t> Ahead;
    // Why the palette's store refused an image, empty while it takes them:
    // the open then stops and its files say they were read in part.
    std::string StoreRefusal;
    std::shared_ptr<TOpenFlow> Flow = std::make_shared<TOpenFlow>();
  };
  std::unique_ptr<TOpenState> fOpen;
  // Paste's conversion and Copy's PNG, one at a time.
  TGuiWorker fClipboardWorker;
  // The Easel's commands and the copies of palette items put on it.
  TGuiWorker fEaselWorker;
  // Frees the images of the undo and redo steps the Easel drops.
  TDisposer fDisposer;
  // Puts palette item index on the Easel as ReplaceEaselImage does (the
  // question first): its copy in the Easel's storage is made on a worker.
  bool PutPaletteItemOnEasel(int32_t index);
  // The commands (and a close) that waited for the palette, run in order.
  void RunWaitingCommands();
  // What the Easel's image and its one undo and redo steps hold of edits
  // that exist nowhere else (not added to the palette): the Easel's image
  // is edited; it was made from the undo step's image by a command (so the
  // step's edits go on in it); the undo step's image is edited; the redo
  // step's image is edited, and made from the image "Undo" gave back.
  bool fEaselEdited = false;
  bool fEaselFromUndo = false;
  bool fUndoEdited = false;
  bool fRedoEdited = false;
  bool fRedoFromEasel = false;
  // An unsaved edit that only the undo step holds.
  bool UndoHoldsEdit() const;
  // The Easel's image becomes the one undo step (none for an image too small
  // for one: the steps go), the redo step goes, and the marks follow.
  // replacing: the Easel's image is replaced whole next, so the step takes
  // it over rather than copying it.
  void PushEaselStep(bool command, bool replacing = false);
  // Per palette item: true for an image that exists in no file (pasted,
  // scanned, captured, "Prepared") and has not been saved since.
  std::vector<bool> fPaletteUnsaved;
  void SetPaletteUnsaved(int32_t index, bool unsaved);
  std::vector<std::function<void()>> fAfterOpen;

  QToolButton* CommandButton(QWidget* parent, int row, const char* name, const char* caption, const char* hint,
                             int glyph);
  std::vector<QAbstractButton*> fCommands;
  void ConnectEaselCommands();
  // The mouse entering or leaving a bound control.
  void MagicHelpEvent(QObject* watched, QEvent* event);
  void ShowModalTool(const std::function<int()>& show);
  void ShowColourTool(const std::function<void()>& show);
  TSplashClock fClock;
};

extern TMainForm* MainForm;

// The program's application object: an exception escaping any event handler
// is shown in a message box (ShowError) and the program goes on.
class TLumarisApplication : public QApplication {
public:
  TLumarisApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};
// The window a message or question goes over: a modal window that shows,
// else a shown window kept on top of the others (a colour window), else the
// active window, else fallback.
QWidget* WindowOnTop(QWidget* fallback);
// A question over the window on top (WindowOnTop), "Yes" or "No" ("No" the
// default), titled title: true for "Yes". The box is raised and activated
// once it shows, so that it never holds the input from behind a window.
bool AskYesNoOnTop(const QString& title, const std::string& question, QWidget* fallback);
// Runs f; an exception it raises is reported through ShowError and answered false.
bool GuardedCall(const std::function<bool()>& f);
// How an escaped exception is shown (a message box unless a test replaces it).
extern std::function<void(const std::string& message)> ShowError;
// A plain message box (a test replaces it to record the message).
extern std::function<void(const std::string& message)> ShowMessage;
// A question over the window on top, "Yes" or "No" ("No" the default):
// true for "Yes" (a test may replace it to record and answer the question).
extern std::function<bool(const std::string& question)> AskYesNo;
// What a command that needs an image says when there is none: the Easel's
// tools without an image on the Easel, saving, PDF and printing with an empty
// Images Palette.
extern const char* const kNoEaselImageMessage;
extern const char* const kEmptyPaletteMessage;
// What pasting says of an image on the clipboard that is too large (its
// size, 0 x 0 when unknown) or that cannot be read.
std::string PasteTooLargeMessage(int64_t width, int64_t height);
// What the user is told of a pasted image that could not be read; `why` from
// its decoder when it ran over its limits or ended (empty: damaged or of an
// unknown form).
std::string PasteUnreadableMessage(const std::string& why);
extern const char* const kPasteUnreadableMessage;
// What "Save Image(s) As..." says when the palette has images but none is selected.
extern const char* const kNoSelectionMessage;
// What "Add Prepared Image" says while an open or a paste adds items.
extern const char* const kAddPreparedWaitMessage;

// The main window and the later windows, created in their fixed order as the
// program entry creates them (MainForm first; its start-up waits on clock),
// and freed in reverse order.
void CreateProgramWindows(const TSplashClock& clock);
void FreeProgramWindows();

// Within LumarisRun: the program ends within a few seconds from now, even
// when work on a worker does not stop when cancelled (it then ends with
// kExitWorkStillRunning). Elsewhere nothing.
void EndProgramSoon();
constexpr int kExitWorkStillRunning = 3;

// The program entry after the application object exists: makes writes past
// the file-size limit fail rather than end the program, sets the title, shows
// and paints the splash, creates the main window (its start-up waits on
// clock), hides the splash, shows the main window and runs the loop until it
// closes; then frees the windows in reverse order. afterShow, when given, runs
// once the loop runs (tests drive the window from it). Answers the loop's code.
int LumarisRun(QApplication& app, const TSplashClock& clock, const std::function<void(TMainForm&)>& afterShow = {});
