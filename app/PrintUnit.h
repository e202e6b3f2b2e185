// The "Print Preview" window behind "Print...": the selected Images Palette
// items are its inputs; a page is composed for one of them at 10 pixels per
// millimetre (paper and margins from the page setup, a size mode, one of nine
// positions, a background colour) and shown with its margins marked; composed
// pages are collected in the print list, and "Print" sends each page as its
// own job to the default printer.
#pragma once
#include <QDialog>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/GuiWorker.h"
#include "core/ievirtuallist.h"
#include "views/iemview.h"
#include "platform/graphics/color.h"

class QFileDialog;
class QButtonGroup;
class QColorDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QPageSetupDialog;
class QProgressBar;
class QPushButton;
class QToolButton;
class TIEBitmap;
class TVizidAdMView;
class TVizidAdView;

class TPrinter;
class TVizidAdMIO;

class TPrintForm : public QDialog {
  Q_OBJECT
public:
  explicit TPrintForm(QWidget* parent = nullptr);
  ~TPrintForm() override;

  // ---- Controls (named as in the window's layout) ----
  QLabel* Label1;  // "Input Image(s): n"
  QLabel* Label2;  // "Prepare Image for Print"
  QLabel* Label3;  // "Image(s) for Print: n"
  TVizidAdMView* VizidAdMView2;  // the input list
  QPushButton* bt_AddToView;
  TVizidAdView* PrintView;
  QLabel* Panel1;  // "Processing..." inside the preview
  QProgressBar* ProgressBar1;  // below it, on long work
  QPushButton* bt_AddToPrint;
  TVizidAdMView* VizidAdMView1;  // the print list
  QPushButton* bt_AddAll;
  QPushButton* bt_DeleteAll;
  QPushButton* bt_PageSetup;
  QPageSetupDialog* PageSetupDialog1 = nullptr;  // on the printer, made on first use
  QFrame* Shape1;
  QPushButton* bt_PrintColor;
  QColorDialog* ColorDialog1;
  QGroupBox* rg_ImageSize;
  QButtonGroup* rg_ImageSizeItems;  // 0 "Normal", 1 "Fit to Page", 2 "Stretch to Page"
  QGroupBox* gb_ImagePosition;
  // The nine position buttons, row by row from the top left.
  QToolButton* bt_LeftTop;
  QToolButton* bt_Top;
  QToolButton* bt_RightTop;
  QToolButton* bt_Left;
  QToolButton* bt_Center;
  QToolButton* bt_Right;
  QToolButton* bt_LeftBottom;
  QToolButton* bt_Bottom;
  QToolButton* bt_RightBottom;
  QPushButton* bt_Print;
  QPushButton* bt_Cancel;

  // ---- The page setup, in hundredths of a millimetre ----
  int32_t PageWidth = 21000, PageHeight = 29700;
  int32_t MarginLeft = 2500, MarginTop = 2500, MarginRight = 2500, MarginBottom = 2500;

  // ---- Handlers ----
  void FormShow();
  void FormActivate();
  void FormCloseQuery();
  // Composes the page of input item index into the preview (nothing for an
  // index without an item) and remembers the index. The page is made on a
  // worker while the window answers (its controls off but "Cancel").
  void ComposePage(int32_t index);
  // True while pages or the inputs' thumbnails are made on the worker: from
  // the show until the inputs are in, and during a command's work. "Cancel",
  // Esc and the close box stop the work and close the window.
  bool Working() const { return fWorker.Running(); }
  void PrintViewDrawBackBuffer();
  void bt_AddToViewClick();
  void VizidAdMView2DblClick();
  void rg_ImageSizeClick();
  // Any of the nine position buttons: at most one stays down.
  void bt_CenterClick(QToolButton* sender);
  void bt_PageSetupClick();
  void bt_PrintColorClick();
  void bt_AddToPrintClick();
  void bt_AddAllClick();
  void bt_DeleteAllClick();
  void bt_PrintClick();
  void bt_CancelClick();

  // The composed page (ie24RGB) and the colour it is filled with.
  TIEBitmap* Page() const { return fPage.get(); }
  TColor Background() const { return fBackground; }
  int32_t ComposedIndex() const { return fComposed; }
  // The margin marks' rectangle in the preview's client pixels (right and
  // bottom excluded); false when none are drawn.
  bool MarginMarks(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const;

  // ---- Seams ----
  // Runs the page-setup and colour dialogs modally (default: exec).
  std::function<int(QDialog&)> ExecDialog;
  // The PDF file each print job goes to; unset or empty: the system's
  // default printer.
  std::function<std::string()> PrintFileForJob;
  // Whether the system has a default printer (default: ask the printer).
  std::function<bool()> DefaultPrinterExists;
  // Without a printer (and without PrintFileForJob): the PDF file the whole
  // print list goes to, one page per image; empty prints nothing (default:
  // a save dialog).
  std::function<std::string()> AskPdfFile;

  void reject() override;

protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  // What a page of the print list was composed from: the input item and the
  // choices of that moment (size mode, position, background). The paper and
  // margins are the window's, so a new page setup lays every page out again.
  struct TPrintItem {
    int32_t Input;
    int32_t SizeMode;
    int32_t Position;
    TColor Background;
  };
  TPrintItem CurrentChoices(int32_t index) const;
  // The page of one item on the current paper and margins (ie24RGB), made
  // from the palette item the input stands for, as the palette stores it.
  // Any thread (the window's setup does not change while the worker runs);
  // empty when cancel was set.
  std::unique_ptr<TIEBitmap> ComposeFor(const TPrintItem& item, const std::atomic<bool>* cancel = nullptr,
                                        const std::function<void(int)>& progress = {});
  // The palette's item for an input (-1 when it went).
  int32_t PaletteIndexOf(int32_t input) const;
  // Runs work on the worker while the window goes on answering, the busy
  // cursor and "Processing..." showing; false when the user stopped it (the
  // window is closed then). With readsPrintList the print list paints
  // nothing and takes no input meanwhile: the work reads its pages.
  bool RunWork(const std::function<void()>& work, bool readsPrintList = false);
  void BeginWork(bool readsPrintList = false);
  void EndWork();
  bool fReadingPrintList = false;
  // Paints print-list pages first .. first + count - 1 into a document of
  // printer (set up by the caller), a page each, the bar at done + page of
  // total; on the worker (QPainter draws on a printer off the GUI thread).
  // A cancel between pages aborts the document. False when the document
  // could not be begun.
  bool PaintDocument(TPrinter& printer, TVizidAdMIO& pages, int32_t first, int32_t count, int done, int total);
  // Runs PaintDocument for the whole document on the worker: false when the
  // user stopped it (the window closed then; a PDF file it was writing is
  // removed, being incomplete). begun tells whether the document began.
  bool PrintDocument(TPrinter& printer, const std::string& file, int32_t first, int32_t count, int done, int total,
                     bool& begun);
  // The selected palette items into the input list, their thumbnails made
  // on the worker; then the last one is composed.
  void FillInputs();
  void ShowComposed(std::unique_ptr<TIEBitmap> page, std::unique_ptr<TIEBitmap> shown, int32_t index);
  // Moves the bar to done of total on the GUI thread (from the worker).
  void PostProgress(int done, int total);
  // The closing that "Cancel" asked for during a work.
  void CloseNow();
  // A page as a list stores it, made on the worker: its area and the cell's
  // thumbnail, or the page itself where no area could be had.
  struct TPreparedPage {
    TIEVirtualArea Area;
    std::unique_ptr<TIECellThumbnail> Thumbnail;
    std::unique_ptr<TIEBitmap> Page;
  };
  static TPreparedPage PreparePage(TIEBitmap& page, const TIECellRecipe& recipe);
  // Appends it to list as AppendIEBitmap would (-1 when it could not).
  static int32_t AppendPrepared(TVizidAdMView& list, TPreparedPage& page);
  bool fStopped = false;
  int fShownProgress = -1;
  // The palette's keys of the inputs, in list order.
  std::vector<uint64_t> fInputKeys;
  // Composes every page of the print list again from its item.
  void RelayoutPrintList();
  std::vector<TPrintItem> fPrintItems;  // one per print-list item, in order
  std::string AskPdfFileDialog();
  // The print list into one PDF document (Qt's PDF output), a page each.
  void PrintAllToPdf(const std::string& file);
  // Appends a copy of the preview's page to the print list.
  void AddPreviewToPrintList();
  void UpdateHeadings();
  void ShowSwatch();
  int32_t PressedPosition() const;
  std::unique_ptr<TIEBitmap> fPage;
  TColor fBackground = clWhite;
  int32_t fComposed = -1;
  bool fShown = false;
  // The PDF file picker, kept between uses (see AskPdfFileName).
  QPointer<QFileDialog> fPicker;
  // Last, so that it is gone (its work stopped and joined) before what the
  // work reads.
  std::unique_ptr<TEscapeWatch> fEscape;
  TGuiWorker fWorker;
};

extern TPrintForm* PrintForm;

// Creates the window and plugs it into the main window's "Print...".
void CreatePrintForm();
void FreePrintForm();
