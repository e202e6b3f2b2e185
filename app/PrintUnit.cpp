/*
 * Lets the user arrange images selected in the main window's palette on pages of a chosen paper,
 * preview them, gather them in a print list and send that list to a printer or a PDF file.
 * Handlers read the controls into a TPrintItem, the worker turns it into a page bitmap with
 * ComposeFor, and posted steps put the results into the window. Long work runs between BeginWork
 * and EndWork, and stopping it closes the window once it has ended. The entries of fInputKeys
 * follow the rows of the input list, those of fPrintItems the rows of the print list.
 */
#include "app/PrintUnit.h"

#include <QButtonGroup>
#include <QColorDialog>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPageLayout>
#include <QPageSetupDialog>
#include <QPageSize>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QRadioButton>
#include <QScreen>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "app/PageCompose.h"
#include "core/iebitmap.h"
#include "core/ievirtuallist.h"
#include "io/iemio.h"
#include "platform/base/exceptions.h"
#include "platform/devices/printer.h"
#include "platform/graphics/bitmap.h"
#include "processing/vizidadproc.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

TPrintForm* PrintForm = nullptr;

namespace {

QLabel* Heading(QWidget* parent, const char* name, const char* caption, int x, int w) {
  auto* l = new QLabel(QString::fromUtf8(caption), parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setGeometry(x, 6, w, 20);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

// A one-column thumbnail list of the window.
TVizidAdMView* List(QWidget* parent, const char* name, int x, int y, int h) {
  auto* v = new TVizidAdMView(parent);
  v->setObjectName(QString::fromLatin1(name));
  v->setGeometry(x, y, 133, h);
  v->SetStoreType(ietNormal);
  v->SetGridWidth(1);
  v->SetThumbWidth(96);
  v->SetThumbHeight(96);
  v->SetHorizBorder(7);
  v->SetVertBorder(8);
  v->SetStyle(iemsFlat);
  v->SelectionColor = 0xC08000;
  v->SetMouseInteract(mmiScroll | mmiSelect);
  v->MultiSelectionOptions = iemoSelectOnMouseUp;
  TFont captions;
  captions.Name = "Arial";
  captions.Height = -12;
  captions.Color = clBlack;
  v->InfoTextFont = captions;
  v->TopTextFont = captions;
  v->SetShowText(true);
  v->BackgroundStyle = iebsGradient;
  v->SetBackground(clWhite);
  v->GradientEndColor = 0xE1FFFF;
  return v;
}

// Hundredths of a millimetre from millimetres.
int32_t Hundredths(double mm) { return static_cast<int32_t>(std::nearbyint(mm * 100)); }

// The job's message when it could not begin.
constexpr const char* kNoPrinter = "There is no default printer currently selected";

}  // namespace

// Lays out the window and joins its controls to the handlers. Two numberings made here are used as
// data later: the radio button ids 0 to 2 become the size mode of a TPrintItem, and the row by row
// order of the nine position buttons becomes its position. ExecDialog, DefaultPrinterExists and
// AskPdfFile are held as callables, so what they do can be replaced without touching the handlers.
TPrintForm::TPrintForm(QWidget* parent) : QDialog(parent), fPage(std::make_unique<TIEBitmap>()) {
  setObjectName(QStringLiteral("PrintForm"));
  setWindowTitle(QStringLiteral("Print Preview"));
  FixedGradientBack(this, 753, 548, 0xD2FFFF);

  Label1 = Heading(this, "Label1", "Input Image(s)", 10, 180);
  Label2 = Heading(this, "Label2", "Prepare Image for Print", 300, 200);
  Label3 = Heading(this, "Label3", "Image(s) for Print", 600, 150);

  VizidAdMView2 = List(this, "VizidAdMView2", 10, 30, 420);
  bt_AddToView = FormButton(this, "bt_AddToView", "Add", 148, 30, 42, 420);

  PrintView = new TVizidAdView(this);
  PrintView->setObjectName(QStringLiteral("PrintView"));
  PrintView->setGeometry(196, 30, 354, 420);
  PrintView->SetBackground(clBackground);
  PrintView->SetAutoFit(true);
  Panel1 = new QLabel(QStringLiteral("Processing..."), PrintView);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setAlignment(Qt::AlignCenter);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel1->setAutoFillBackground(true);
  {
    QPalette p = Panel1->palette();
    p.setColor(QPalette::Window, Qt::white);
    Panel1->setPalette(p);
  }
  // Centred in the 354 x 420 preview: the panel sits at 84, 189 and ends at 230, and the progress
  // bar starts at 234.
  Panel1->setGeometry((354 - 185) / 2, (420 - 41) / 2, 185, 41);
  Panel1->hide();
  ProgressBar1 = new QProgressBar(PrintView);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setGeometry((354 - 185) / 2, (420 - 41) / 2 + 45, 185, 14);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->hide();

  bt_AddToPrint = FormButton(this, "bt_AddToPrint", "Add", 556, 30, 42, 420);

  bt_AddAll = FormButton(this, "bt_AddAll", "Add All", 604, 30, 84, 24);
  bt_DeleteAll = FormButton(this, "bt_DeleteAll", "Remove", 692, 30, 54, 24);
  bt_DeleteAll->setToolTip(QStringLiteral("Remove Selected Images"));
  VizidAdMView1 = List(this, "VizidAdMView1", 610, 58, 392);
  VizidAdMView1->SetEnableMultiSelect(true);
  VizidAdMView1->ThumbnailsInternalBorder = true;
  VizidAdMView1->ThumbnailsBackgroundStyle = iebsCropShadow;
  VizidAdMView1->FillThumbnail = false;
  VizidAdMView1->SoftShadow.Enabled = true;

  bt_PageSetup = FormButton(this, "bt_PageSetup", "Page Setup", 10, 470, 96);
  Shape1 = ColourSwatch(this, 116, 470, 30);
  bt_PrintColor = FormButton(this, "bt_PrintColor", "Color", 152, 470, 60);
  ColorDialog1 = OwnColourDialog(this);

  rg_ImageSize = new QGroupBox(QStringLiteral("Image Size"), this);
  rg_ImageSize->setObjectName(QStringLiteral("rg_ImageSize"));
  rg_ImageSize->setGeometry(222, 456, 150, 86);
  rg_ImageSizeItems = new QButtonGroup(this);
  const char* sizes[] = {"Normal", "Fit to Page", "Stretch to Page"};
  for (int i = 0; i < 3; ++i) {
    auto* r = new QRadioButton(QString::fromLatin1(sizes[i]), rg_ImageSize);
    r->setGeometry(10, 18 + 21 * i, 134, 20);
    rg_ImageSizeItems->addButton(r, i);
  }
  // Checking a button from code sends no idClicked or clicked signal, so the defaults set here and
  // for bt_Center compose nothing.
  rg_ImageSizeItems->button(1)->setChecked(true);

  gb_ImagePosition = new QGroupBox(QStringLiteral("Image Position"), this);
  gb_ImagePosition->setObjectName(QStringLiteral("gb_ImagePosition"));
  gb_ImagePosition->setGeometry(382, 456, 110, 86);
  // PressedPosition lists the buttons in this same order; the two must stay alike, or a button
  // would place the picture somewhere else.
  QToolButton** positions[9] = {&bt_LeftTop, &bt_Top,        &bt_RightTop, &bt_Left,       &bt_Center,
                                &bt_Right,   &bt_LeftBottom, &bt_Bottom,   &bt_RightBottom};
  const char* names[9] = {"bt_LeftTop", "bt_Top",        "bt_RightTop", "bt_Left",       "bt_Center",
                          "bt_Right",   "bt_LeftBottom", "bt_Bottom",   "bt_RightBottom"};
  const char* glyphs[9] = {"\u2196", "\u2191", "\u2197", "\u2190", "\u25A0", "\u2192", "\u2199", "\u2193", "\u2198"};
  for (int i = 0; i < 9; ++i) {
    auto* b = new QToolButton(gb_ImagePosition);
    b->setObjectName(QString::fromLatin1(names[i]));
    b->setText(QString::fromUtf8(glyphs[i]));
    b->setCheckable(true);
    // The index gives the column as i % 3 and the row as i / 3. Button 5, bt_Right, lands in
    // column 2 and row 1, at 72, 40.
    b->setGeometry(12 + 30 * (i % 3), 18 + 22 * (i / 3), 28, 20);
    *positions[i] = b;
    connect(b, &QToolButton::clicked, this, [this, b] { bt_CenterClick(b); });
  }
  bt_Center->setChecked(true);

  bt_Print = FormButton(this, "bt_Print", "Print", 560, 508, 84);
  bt_Cancel = FormButton(this, "bt_Cancel", "Cancel", 656, 508, 84);

  ExecDialog = [](QDialog& d) { return d.exec(); };
  DefaultPrinterExists = [] { return IEHaveDefaultPrinter(); };
  AskPdfFile = [this] { return AskPdfFileDialog(); };

  PrintView->OnDrawBackBuffer = [this](TObject*) { PrintViewDrawBackBuffer(); };
  VizidAdMView2->OnDblClick = [this](TObject*) { VizidAdMView2DblClick(); };
  connect(bt_AddToView, &QPushButton::clicked, this, [this] { bt_AddToViewClick(); });
  connect(bt_AddToPrint, &QPushButton::clicked, this, [this] { bt_AddToPrintClick(); });
  connect(bt_AddAll, &QPushButton::clicked, this, [this] { bt_AddAllClick(); });
  connect(bt_DeleteAll, &QPushButton::clicked, this, [this] { bt_DeleteAllClick(); });
  connect(bt_PageSetup, &QPushButton::clicked, this, [this] { bt_PageSetupClick(); });
  connect(bt_PrintColor, &QPushButton::clicked, this, [this] { bt_PrintColorClick(); });
  connect(rg_ImageSizeItems, &QButtonGroup::idClicked, this, [this] { rg_ImageSizeClick(); });
  connect(bt_Print, &QPushButton::clicked, this, [this] { bt_PrintClick(); });
  connect(bt_Cancel, &QPushButton::clicked, this, [this] { bt_CancelClick(); });
  ShowSwatch();
}

TPrintForm::~TPrintForm() = default;

// ---------------------------------------------------------------------------
// Show, activation and close

void TPrintForm::showEvent(QShowEvent* event) {
  // Centres the window on its screen at each show, using the area left free by task bars and the
  // like.
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  QDialog::showEvent(event);
  // FormShow fills the lists, so it runs once per opening. A window that is hidden and shown again
  // without being closed keeps its contents; FormCloseQuery clears the flag for the next opening.
  if (!fShown) {
    fShown = true;
    GuardedCall([this] {
      FormShow();
      return true;
    });
  }
  // A window shown modally becomes the active one; where the platform tells
  // no activation (offscreen), the show stands for it.
  activateWindow();
  FormActivate();
}

void TPrintForm::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Qt sends this event both when the window gains and when it loses activation; the second test
  // lets only the gain through.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

// Sets the state of a fresh opening. The lists themselves were emptied by FormCloseQuery, so only
// the colour, the page and the keys are reset before FillInputs. An fComposed of -1 means that no
// input is in the preview, which makes recomposing and adding to the print list do nothing.
void TPrintForm::FormShow() {
  fBackground = clWhite;
  ColorDialog1->setCurrentColor(ColorToQColor(fBackground));
  ShowSwatch();
  fPage = std::make_unique<TIEBitmap>(1, 1, ie24RGB);
  fComposed = -1;
  fInputKeys.clear();
  UpdateHeadings();
  FillInputs();
}

namespace {
// What an input takes from its palette item.
struct TInput {
  uint64_t Key;
  std::string Top, Info;
};
// The inputs' thumbnails are made this large (twice the cell, for screens
// of two device pixels a unit).
constexpr int32_t kInputThumbSize = 192;
}  // namespace

// Takes the palette's selected items as inputs and composes the last of them. The keys, texts and
// current choices are read here, before the worker starts, and handed over as copies. fInputKeys
// must be complete before Run, because ComposeFor looks inputs up in it from the worker. With
// nothing selected the method returns before any work begins.
void TPrintForm::FillInputs() {
  if (!MainForm) return;
  TVizidAdMView& palette = *MainForm->VizidAdMView1;
  auto inputs = std::make_shared<std::vector<TInput>>();
  for (int32_t i = 0; i < palette.ImageCount(); ++i) {
    if (!palette.IsSelected(i)) continue;
    TIEMText* fromTop = palette.GetImageTopText(i);
    TIEMText* fromInfo = palette.GetImageInfoText(i);
    inputs->push_back({palette.GetImageKey(i), fromTop ? fromTop->Caption() : std::string(),
                       fromInfo ? fromInfo->Caption() : std::string()});
    // An item whose image is still in its file is read here first.
    if (!palette.HasStoredImage(i)) palette.ObtainImage(i);
  }
  if (inputs->empty()) return;
  // The thumbnails and the last input's page are made on the worker: the
  // window shows at once and answers meanwhile; each thumbnail joins the
  // list as it is made.
  BeginWork();
  // Holds two copies of the composed page: the first becomes fPage, the second goes into the
  // preview. It is shared because both the work and the finishing step need it after this method
  // has returned.
  auto last = std::make_shared<std::pair<std::unique_ptr<TIEBitmap>, std::unique_ptr<TIEBitmap>>>();
  const TPrintItem lastItem = CurrentChoices(static_cast<int32_t>(inputs->size()) - 1);
  for (const TInput& in : *inputs) fInputKeys.push_back(in.Key);
  const std::atomic<bool>* cancel = &fWorker.CancelFlag();
  TVizidAdMView* paletteView = &palette;
  fWorker.Run(
      [this, inputs, last, lastItem, cancel, paletteView] {
        // One step for each input and one for the composed page: three inputs give a total of 4,
        // and the percentages sent are 0, 25, 50 and 75.
        const int total = static_cast<int>(inputs->size()) + 1;
        for (size_t n = 0; n < inputs->size() && !cancel->load(); ++n) {
          PostProgress(static_cast<int>(n), total);
          auto thumb = std::make_shared<TIEBitmap>();
          try {
            // The key finds the item's present index. A negative index leaves the source empty,
            // which ends in the one-pixel thumbnail made below.
            const int32_t index = paletteView->IndexOfKey((*inputs)[n].Key);
            TIEBitmap source;
            if (index >= 0) paletteView->CopyToIEBitmap(index, &source);
            if (source.Width() >= 1 && source.Height() >= 1) {
              int32_t w = source.Width(), h = source.Height();
              // Only pictures over the limit are scaled: 400 x 300 becomes 192 x 144, while 100 x
              // 80 keeps its size.
              if (w > kInputThumbSize || h > kInputThumbSize) FitInBox(w, h, kInputThumbSize, kInputThumbSize, w, h);
              if (!ResamplePicture(source, *thumb, w, h, rfFastLinear, clWhite, cancel)) thumb->FreeImage(true);
            }
          } catch (...) {
            // A picture that cannot be read or scaled still gets a row, with a single pixel as its
            // thumbnail. Leaving it out would shift the later rows against fInputKeys, and a
            // selected row would then compose a different image.
            thumb->FreeImage(true);
          }
          // The step owns its thumbnail through the shared pointer and its texts by copy, as the
          // loop may have moved on by the time it runs.
          fWorker.Post([this, thumb, in = (*inputs)[n]] {
            VizidAdMView2->DeselectAll();
            VizidAdMView2->SetShowText(true);
            if (thumb->Width() < 1) thumb->Allocate(1, 1, ie24RGB);
            const int32_t index = VizidAdMView2->AppendIEBitmap(thumb.get());
            if (TIEMText* top = VizidAdMView2->GetImageTopText(index)) {
              top->SetCaption(in.Top);
              top->Background = clWhite;
              top->BackgroundStyle = bsClear;
            }
            if (TIEMText* info = VizidAdMView2->GetImageInfoText(index)) {
              info->SetCaption(in.Info);
              info->BackgroundStyle = bsClear;
            }
            UpdateHeadings();
          });
        }
        PostProgress(total - 1, total);
        if (cancel->load()) return;
        try {
          last->first = ComposeFor(lastItem, cancel);
          if (last->first) {
            // The copy for the preview is made on the worker, so that ShowComposed can move it
            // into the view instead of copying a whole page while the window waits.
            last->second = std::make_unique<TIEBitmap>();
            last->second->Assign(last->first.get());
          }
        } catch (...) {
          // A failed page does not spoil the opening: both halves are dropped, the inputs stay
          // listed and fComposed remains -1.
          last->first.reset();
          last->second.reset();
        }
      },
      [this, last, lastItem] {
        // EndWork comes before the test for a stop, so the cursor, the paint locks and the buttons
        // are restored even when the window is about to close.
        EndWork();
        if (fStopped) {
          CloseNow();
          return;
        }
        if (VizidAdMView2->ImageCount() > 0) {
          // The last input is current, in view, and composed.
          VizidAdMView2->MoveSelection(5);
          if (last->first) ShowComposed(std::move(last->first), std::move(last->second), lastItem.Input);
        }
        UpdateHeadings();
      });
}

void TPrintForm::FormActivate() {
  if (MainForm && MainForm->BasicStatusPanel) MainForm->BasicStatusPanel->hide();
}

// Empties the window for its next opening. The print list and fPrintItems are cleared together, as
// are the input list and fInputKeys, so the pairs still match. It must not run while the worker
// reads the keys or images; reject and RunWork see to that by calling CloseNow only after the work
// has ended.
void TPrintForm::FormCloseQuery() {
  fPage = std::make_unique<TIEBitmap>();
  fInputKeys.clear();
  for (TVizidAdMView* list : {VizidAdMView2, VizidAdMView1}) {
    // Thumbnails are released by index, so this has to happen while the list still has its rows.
    for (int32_t i = 0; i < list->ImageCount(); ++i) list->ReleaseCachedThumbnail(i);
    list->Clear();
  }
  fPrintItems.clear();
  PrintView->Blank();
  fComposed = -1;
  fShown = false;
  FormActivate();
}

void TPrintForm::bt_CancelClick() { reject(); }

// The Cancel button, the Escape watch and QDialog's own closing come here. While work runs this
// only asks it to stop and leaves the window open; the code that ends the work sees fStopped and
// calls CloseNow.
void TPrintForm::reject() {
  if (fWorker.Running()) {
    // The work stops at its next band of rows; the window closes after it.
    fStopped = true;
    fWorker.Cancel();
    return;
  }
  CloseNow();
}

void TPrintForm::CloseNow() {
  fStopped = false;
  FormCloseQuery();
  // Goes straight to QDialog::done, since calling reject() would lead back here. The result 2 is
  // what exec() returns, distinct from Qt's own Accepted (1) and Rejected (0).
  QDialog::done(2);
}

// ---------------------------------------------------------------------------
// Work on the worker

void TPrintForm::BeginWork(bool readsPrintList) {
  fStopped = false;
  // Remembered so that EndWork unlocks the print list only if it was locked here. Printing locks
  // it because the worker then reads its images; composing leaves it usable, since finished pages
  // are stored in it meanwhile.
  fReadingPrintList = readsPrintList;
  if (readsPrintList) {
    VizidAdMView1->LockPaint();
    VizidAdMView1->setEnabled(false);
  }
  // Lets Escape ask for a stop while the work runs, by the same path as the Cancel button. EndWork
  // removes the watch again.
  fEscape = std::make_unique<TEscapeWatch>(this, [this] { reject(); });
  // No percentage equals -1, so the first report is sent even when it is 0.
  fShownProgress = -1;
  // Override cursors stack up in Qt, so each BeginWork needs exactly one EndWork to take its
  // cursor off again.
  QApplication::setOverrideCursor(Qt::BusyCursor);
  // The palette, and the Easel that shares an item's pixels, paint nothing
  // from the images the work reads.
  if (MainForm) {
    MainForm->VizidAdMView1->LockPaint();
    MainForm->BasicImage->LockPaint();
  }
  // bt_Cancel is missing from this list on purpose: it has to stay enabled to stop the work.
  // EndWork enables the same controls, so a control added here must be added there too.
  for (QWidget* w : std::initializer_list<QWidget*>{bt_AddToView, bt_AddToPrint, bt_AddAll, bt_DeleteAll,
                                                    bt_PageSetup, bt_PrintColor, rg_ImageSize, gb_ImagePosition,
                                                    bt_Print})
    w->setEnabled(false);
  Panel1->show();
  Panel1->raise();
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
}

// Undoes BeginWork, and must also run after a failed or stopped job. It leaves fStopped as it is,
// because the callers test it next to decide whether to close.
void TPrintForm::EndWork() {
  fEscape.reset();
  for (QWidget* w : std::initializer_list<QWidget*>{bt_AddToView, bt_AddToPrint, bt_AddAll, bt_DeleteAll,
                                                    bt_PageSetup, bt_PrintColor, rg_ImageSize, gb_ImagePosition,
                                                    bt_Print})
    w->setEnabled(true);
  Panel1->hide();
  ProgressBar1->hide();
  if (fReadingPrintList) {
    fReadingPrintList = false;
    VizidAdMView1->setEnabled(true);
    VizidAdMView1->UnlockPaintNoRefresh();
    // The list is unlocked without a refresh and then given an update request, which Qt carries
    // out later from the event loop rather than at once.
    VizidAdMView1->viewport()->update();
  }
  if (MainForm) {
    MainForm->BasicImage->UnlockPaintNoRefresh();
    MainForm->BasicImage->viewport()->update();
    MainForm->VizidAdMView1->UnlockPaintNoRefresh();
    MainForm->VizidAdMView1->viewport()->update();
  }
  QApplication::restoreOverrideCursor();
}

// Called from the work to report that done of total steps are finished. The percentage is cut to a
// whole number: 3 of 8 gives 37. A total of 0 gives 0 instead of a division by zero.
void TPrintForm::PostProgress(int done, int total) {
  const int per = total > 0 ? std::clamp(done * 100 / total, 0, 100) : 0;
  // Repeated percentages are dropped, so a job of a thousand pages posts about a hundred updates,
  // not a thousand.
  if (per == fShownProgress) return;
  fShownProgress = per;
  // Shown once the work has gone on a while: a single page needs no bar.
  fWorker.Post([this, per, total] {
    // The bar appears only for jobs of more than one step; a single page shows just the panel.
    if (total > 1) ProgressBar1->show();
    ProgressBar1->setValue(per);
  });
}

// Runs the work on the worker and returns when it has ended, so callers may let the work capture
// their local variables by reference. True means the work ran to its end. False means that the
// user stopped it and CloseNow has already emptied and closed the window, so a caller must return
// without using the lists.
bool TPrintForm::RunWork(const std::function<void()>& work, bool readsPrintList) {
  BeginWork(readsPrintList);
  std::exception_ptr failed;
  try {
    RunAndWait(fWorker, work);
  } catch (...) {
    // The exception is kept until EndWork has restored the window, then thrown on to the caller. A
    // stop takes precedence: the window closes and the failure is dropped.
    failed = std::current_exception();
  }
  EndWork();
  if (fStopped) {
    CloseNow();
    return false;
  }
  if (failed) std::rethrow_exception(failed);
  return true;
}

// ---------------------------------------------------------------------------
// Composing

void TPrintForm::ShowSwatch() {
  QPalette p = Shape1->palette();
  p.setColor(QPalette::Window, ColorToQColor(fBackground));
  Shape1->setPalette(p);
  Shape1->update();
}

// Gives the pressed button as 0 to 8, row by row, or -1 when none is down. With -1 ComposeFor
// leaves the page in its background colour only.
int32_t TPrintForm::PressedPosition() const {
  const QToolButton* positions[9] = {bt_LeftTop, bt_Top,        bt_RightTop, bt_Left,       bt_Center,
                                     bt_Right,   bt_LeftBottom, bt_Bottom,   bt_RightBottom};
  for (int32_t i = 0; i < 9; ++i)
    if (positions[i]->isChecked()) return i;
  return -1;
}

// Takes a snapshot of the controls for one input. It is called before the work starts, so the
// worker never has to read a button or a colour that the window owns.
TPrintForm::TPrintItem TPrintForm::CurrentChoices(int32_t index) const {
  return {index, rg_ImageSizeItems->checkedId(), PressedPosition(), fBackground};
}

// Goes from a row of the input list to the item's present index in the palette by way of its key,
// as the two lists count differently. Rows out of range, or a missing main window, give -1.
int32_t TPrintForm::PaletteIndexOf(int32_t input) const {
  if (!MainForm || input < 0 || input >= static_cast<int32_t>(fInputKeys.size())) return -1;
  return MainForm->VizidAdMView1->IndexOfKey(fInputKeys[static_cast<size_t>(input)]);
}

// Makes one page from an item's choices and the current paper and margins, and hands it to the
// caller. It returns null only for a cancelled job; too little memory throws instead. An input
// that cannot be found or an unset position still gives a page, filled with the background alone.
std::unique_ptr<TIEBitmap> TPrintForm::ComposeFor(const TPrintItem& item, const std::atomic<bool>* cancel,
                                                  const std::function<void(int)>& progress) {
  // Pixels at 10 per millimetre; at least one either way.
  const int32_t left = MarginLeft / 10, top = MarginTop / 10, right = MarginRight / 10, bottom = MarginBottom / 10;
  // The fields hold hundredths of a millimetre. A width of 21000 is 210 mm and becomes 2100
  // pixels; a margin of 1000 becomes 100.
  const int32_t width = std::max(1, PageWidth / 10), height = std::max(1, PageHeight / 10);
  auto page = std::make_unique<TIEBitmap>();
  // The size is compared as well as the result, so a page that came out smaller than asked for is
  // also treated as a failure.
  if (!page->Allocate(width, height, ie24RGB) || page->Width() != width || page->Height() != height)
    throw Exception("Not enough memory for a page of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels.");
  page->Fill(static_cast<double>(item.Background));

  // The area inside the margins; a page without one stays empty.
  const int32_t areaWidth = width - left - right, areaHeight = height - top - bottom;
  const int32_t position = item.Position;
  const int32_t palette = PaletteIndexOf(item.Input);
  if (areaWidth >= 1 && areaHeight >= 1 && position >= 0 && position < 9 && palette >= 0) {
    // The item as the palette stores it, copied here as a save copies it;
    // only the picture is made in colour, at its size on the page.
    TIEBitmap source;
    MainForm->VizidAdMView1->CopyToIEBitmap(palette, &source);
    if (source.Width() >= 1 && source.Height() >= 1) {
      int32_t w = 0, h = 0;
      switch (item.SizeMode) {
        case 0:
          // A tenth of the width, never below one pixel.
          w = std::max(1, source.Width() / 10);
          // A 3000 x 2000 source gives 300 x 200. The product is formed in 64 bits because width
          // times height can exceed 32, and the lower limit matters for flat pictures: 4000 x 3
          // gives 400 x 0, raised to 1.
          h = static_cast<int32_t>(std::clamp<int64_t>(int64_t{w} * source.Height() / source.Width(), 1, INT32_MAX));
          break;
        // Fills the area in both directions, so the picture's proportions are not kept.
        case 2:
          w = areaWidth;
          h = areaHeight;
          break;
        default:
          // The area's width first, its height when that makes the picture
          // too high (sized once, from the two boxes).
          FitInBox(source.Width(), source.Height(), areaWidth, areaHeight, w, h);
          break;
      }
      TIEBitmap work;
      if (!ResamplePicture(source, work, w, h, rfFastLinear, item.Background, cancel, progress)) {
        // The resampler answers false both for a cancel and for a failure; the flag tells them
        // apart, so that a stop raises no error message.
        if (cancel && cancel->load()) return nullptr;
        throw Exception("Not enough memory for the picture of a page of " + std::to_string(w) + " x " +
                        std::to_string(h) + " pixels.");
      }
      // The source can be far larger than the page, so its memory is given back before the copy.
      source.FreeImage(true);
      // With a page 2100 wide, margins of 100 and a picture 300 wide, this is 1600 / 2 + 100 =
      // 900; the left edge would be 100 and the right 1700. The right and bottom margins count
      // too, so unequal margins shift the centre.
      const int32_t centreX = (width - right - left - w) / 2 + left;
      const int32_t centreY = (height - bottom - top - h) / 2 + top;
      const int32_t xs[3] = {left, centreX, width - w - right};
      const int32_t ys[3] = {top, centreY, height - h - bottom};
      // The position splits into column and row: 5 takes xs[2] and ys[1], the right edge at middle
      // height.
      work.CopyRectTo(page.get(), 0, 0, xs[position % 3], ys[position / 3], w, h);
    }
  }
  return page;
}

// Composes one input with the present choices and shows it. The range test also turns away -1, so
// handlers may pass fComposed before anything has been composed. Nothing is shown when the work
// was stopped, as the window is closed by then.
void TPrintForm::ComposePage(int32_t index) {
  if (index < 0 || index >= VizidAdMView2->ImageCount()) return;
  const TPrintItem item = CurrentChoices(index);
  std::unique_ptr<TIEBitmap> page, shown;
  ShowSwatch();
  const std::atomic<bool>* cancel = &fWorker.CancelFlag();
  if (!RunWork([&] {
        page = ComposeFor(item, cancel);
        if (!page) return;
        // The preview's own copy is made here too.
        shown = std::make_unique<TIEBitmap>();
        shown->Assign(page.get());
      }))
    return;
  if (page) ShowComposed(std::move(page), std::move(shown), index);
}

// Takes over both bitmaps. The page is kept as fPage, from which AddPreviewToPrintList adds, while
// the view receives a bitmap of its own. The page must not be null; the second may be null or of
// another width, and then the view gets a copy made here.
void TPrintForm::ShowComposed(std::unique_ptr<TIEBitmap> page, std::unique_ptr<TIEBitmap> shown, int32_t index) {
  TBusyCursor busy;
  fComposed = index;
  fPage = std::move(page);
  PrintView->Blank();
  if (shown && shown->Width() == fPage->Width())
    shown->MoveImageTo(PrintView->IEBitmap());
  else
    PrintView->IEBitmap()->Assign(fPage.get());
  PrintView->Update();
  PrintView->repaint();
}

// Makes the pages of the print list again after a change of paper or margins, using the choices
// stored with each page rather than those now in the controls. Row i of the list belongs to entry
// i of fPrintItems; the smaller of the two counts keeps the loop inside both.
void TPrintForm::RelayoutPrintList() {
  TVizidAdMView& list = *VizidAdMView1;
  if (list.ImageCount() == 0) return;
  const int32_t count = std::min<int32_t>(list.ImageCount(), static_cast<int32_t>(fPrintItems.size()));
  const std::vector<TPrintItem> items(fPrintItems.begin(), fPrintItems.begin() + count);
  const std::atomic<bool>* cancel = &fWorker.CancelFlag();
  // Each page joins the list as it is made.
  if (!RunWork([&] {
        for (int32_t i = 0; i < count && !cancel->load(); ++i) {
          PostProgress(i, count);
          std::shared_ptr<TIEBitmap> page = ComposeFor(items[static_cast<size_t>(i)], cancel);
          if (!page) return;
          auto area = std::make_shared<TIEVirtualArea>(TIEVirtualImageList::PrepareArea(*page));
          // Page and area are shared with the step, since the worker may already be making the
          // next page when it runs. The page is needed again if the prepared area cannot be
          // stored.
          fWorker.Post([this, i, page, area] {
            if (i >= VizidAdMView1->ImageCount()) return;
            // The page's area made ahead: stored without a copy here.
            if (!VizidAdMView1->StorePreparedImage(VizidAdMView1->GetImageKey(i), *area, 0, 0, nullptr, true))
              VizidAdMView1->SetIEBitmapAndRefresh(i, page.get());
          });
        }
      }))
    return;
  list.repaint();
}

// Works out the margins in view pixels and returns false when there is nothing to mark. With a
// page 2100 wide in a view of 354 and an offset of 27, 300 pixels show it and s is 7. A margin of
// 1000 is 100 page pixels, so the left mark is 100 / 7 + 27, rounded to 41, and the right one 313.
bool TPrintForm::MarginMarks(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const {
  if (PrintView->IsEmpty()) return false;
  const double ox = PrintView->OffsetX(), oy = PrintView->OffsetY();
  const double viewWidth = PrintView->GetExtentX(), viewHeight = PrintView->GetExtentY();
  const double shown = viewWidth - 2 * ox;
  const double imageWidth = PrintView->IEBitmap()->Width();
  // A preview narrower than its offsets, or empty, has no scale: no marks.
  if (!(shown > 0) || imageWidth < 1) return false;
  // Page pixels per view pixel, taken from the width and used for the height too, as the page is
  // shown in proportion.
  const double s = imageWidth / shown;
  left = static_cast<int32_t>(std::nearbyint((MarginLeft / 10) / s + ox));
  top = static_cast<int32_t>(std::nearbyint((MarginTop / 10) / s + oy));
  right = static_cast<int32_t>(std::nearbyint(viewWidth - ox - (MarginRight / 10) / s));
  bottom = static_cast<int32_t>(std::nearbyint(viewHeight - oy - (MarginBottom / 10) / s));
  return true;
}

// Draws the margin frame into the view's back buffer and not into the page, so the frame is never
// part of what is added to the print list or printed.
void TPrintForm::PrintViewDrawBackBuffer() {
  int32_t left, top, right, bottom;
  if (!MarginMarks(left, top, right, bottom)) return;
  TBitmap* buffer = PrintView->GetBackBuffer();
  if (!buffer || buffer->PixelFormat() != pf24bit) return;
  // A dotted focus rectangle: every other pixel of its outline inverted.
  const int32_t w = buffer->Width(), h = buffer->Height();
  auto invert = [&](int32_t x, int32_t y) {
    // Points outside the buffer are skipped, so a frame partly out of view needs no clipping.
    // Counting x + y keeps the dots alternating along rows and columns alike.
    if (x < 0 || y < 0 || x >= w || y >= h || ((x + y) & 1) != 0) return;
    uint8_t* p = static_cast<uint8_t*>(buffer->ScanLine(y)) + 3 * static_cast<int64_t>(x);
    p[0] = static_cast<uint8_t>(~p[0]);
    p[1] = static_cast<uint8_t>(~p[1]);
    p[2] = static_cast<uint8_t>(~p[2]);
  };
  if (right <= left || bottom <= top) return;
  // The right and bottom edges lie just outside the frame, so the last column is right - 1 and the
  // last row bottom - 1.
  for (int32_t x = left; x < right; ++x) {
    invert(x, top);
    // Inverting a pixel twice brings its old colour back. A frame one row high therefore draws
    // that row once, and the columns below leave out the corners that the rows have already done.
    if (bottom - 1 != top) invert(x, bottom - 1);
  }
  for (int32_t y = top + 1; y < bottom - 1; ++y) {
    invert(left, y);
    if (right - 1 != left) invert(right - 1, y);
  }
}

void TPrintForm::bt_AddToViewClick() { ComposePage(VizidAdMView2->SelectedImage()); }

void TPrintForm::VizidAdMView2DblClick() { ComposePage(VizidAdMView2->SelectedImage()); }

// Composes the input selected in the list, which need not be the one in the preview. Changes of
// position, colour and paper recompose fComposed instead.
void TPrintForm::rg_ImageSizeClick() { ComposePage(VizidAdMView2->SelectedImage()); }

// Qt switches a checkable button before it sends clicked, so isChecked() here is already the new
// state. Lifting the others from code sends no clicked signal, so this handler is not entered
// again.
void TPrintForm::bt_CenterClick(QToolButton* sender) {
  // One button down at most: pressing another lifts the rest; pressing the
  // down one again leaves all up.
  if (sender->isChecked()) {
    for (QToolButton* b : {bt_LeftTop, bt_Top, bt_RightTop, bt_Left, bt_Center, bt_Right, bt_LeftBottom, bt_Bottom,
                           bt_RightBottom})
      if (b != sender) b->setChecked(false);
  }
  ComposePage(fComposed);
}

// Shows the page setup with the window's paper and margins, and reads the choice back from the
// printer's layout. After a cancelled dialog the window's own fields are unchanged, and it is
// these that composing and printing use.
void TPrintForm::bt_PageSetupClick() {
  QPrinter* printer = Printer()->Device();
  // The dialog starts from the window's setup, in millimetres.
  const QPageSize size(QSizeF(PageWidth / 100.0, PageHeight / 100.0), QPageSize::Millimeter, QString(),
                       QPageSize::FuzzyMatch);
  // Always given as portrait, because the width and height are already those of the sheet as it is
  // used.
  QPageLayout layout(size, QPageLayout::Portrait,
                     QMarginsF(MarginLeft / 100.0, MarginTop / 100.0, MarginRight / 100.0, MarginBottom / 100.0),
                     QPageLayout::Millimeter, QMarginsF(0, 0, 0, 0));
  layout.setMode(QPageLayout::StandardMode);
  printer->setPageLayout(layout);
  // The dialog reads the printer's layout when it is made, so it is made
  // anew for each use: made once, it showed the printer's layout of that
  // moment (its own margins, or a print job's none) and OK applied it.
  delete PageSetupDialog1;
  PageSetupDialog1 = new QPageSetupDialog(printer, this);
  PageSetupDialog1->setObjectName(QStringLiteral("PageSetupDialog1"));
  if (ExecDialog(*PageSetupDialog1) != QDialog::Accepted) return;
  const QPageLayout chosen = printer->pageLayout();
  // fullRect follows the chosen orientation, so A4 in landscape comes back as 29700 x 21000 and
  // the orientation need not be stored apart.
  const QRectF page = chosen.fullRect(QPageLayout::Millimeter);
  const QMarginsF margins = chosen.margins(QPageLayout::Millimeter);
  PageWidth = Hundredths(page.width());
  PageHeight = Hundredths(page.height());
  MarginLeft = std::max(0, Hundredths(margins.left()));
  MarginTop = std::max(0, Hundredths(margins.top()));
  MarginRight = std::max(0, Hundredths(margins.right()));
  MarginBottom = std::max(0, Hundredths(margins.bottom()));
  // If this work is stopped, the window closes and the print list is emptied, and the relayout
  // below then finds no pages and returns.
  ComposePage(fComposed);
  // The pages already in the print list take the new paper and margins too,
  // each with its own size, position and background: what prints is what
  // the preview shows.
  RelayoutPrintList();
}

// Only new pages take the colour: the preview is composed again, while the pages already in the
// print list keep the background stored with them.
void TPrintForm::bt_PrintColorClick() {
  ColorDialog1->setCurrentColor(ColorToQColor(fBackground));
  if (ExecDialog(*ColorDialog1) != QDialog::Accepted) return;
  const QColor c = ColorDialog1->selectedColor();
  if (!c.isValid()) return;
  fBackground = RGB(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
  ShowSwatch();
  ComposePage(fComposed);
}

// ---------------------------------------------------------------------------
// The print list

void TPrintForm::UpdateHeadings() {
  Label1->setText(QStringLiteral("Input Image(s): %1").arg(VizidAdMView2->ImageCount()));
  Label3->setText(QStringLiteral("Image(s) for Print: %1").arg(VizidAdMView1->ImageCount()));
}

// Adds a copy of the previewed page to the print list together with the choices behind it, so that
// RelayoutPrintList can make it anew later. Without a composed page it does nothing.
void TPrintForm::AddPreviewToPrintList() {
  if (!fPage || fPage->Width() < 1 || fComposed < 0) return;
  VizidAdMView1->DeselectAll();
  const int32_t index = VizidAdMView1->AppendIEBitmap(fPage.get());
  // Brings the choices to the length the list had before this page, so the new entry gets the
  // page's own index. A third page has index 2: two entries are kept and the push makes three.
  fPrintItems.resize(static_cast<size_t>(index));
  fPrintItems.push_back(CurrentChoices(fComposed));
  if (TIEMText* top = VizidAdMView1->GetImageTopText(index)) {
    top->SetCaption("Image " + std::to_string(VizidAdMView1->ImageCount()) + " for Print");
    top->BackgroundStyle = bsClear;
  }
  VizidAdMView1->MoveSelection(5);
}

void TPrintForm::bt_AddToPrintClick() {
  AddPreviewToPrintList();
  UpdateHeadings();
}

// Makes on the worker what the print list needs to take in a page: the stored area and the cell's
// thumbnail. The page may be emptied by this, so a caller that needs it afterwards must copy it
// first.
TPrintForm::TPreparedPage TPrintForm::PreparePage(TIEBitmap& page, const TIECellRecipe& recipe) {
  TPreparedPage p;
  p.Area = TIEVirtualImageList::PrepareArea(page);
  // Has to come before the move below, which takes the pixels out of the page.
  p.Thumbnail = TVizidAdMView::MakeCellThumbnail(recipe, page);
  if (p.Area.Empty()) {
    // No block for it here: the list copies the page when it stores it.
    p.Page = std::make_unique<TIEBitmap>();
    page.MoveImageTo(p.Page.get());
  }
  return p;
}

// Adds a prepared page as a new row and returns its index, or -1 when the page could not be
// stored. The thumbnail is moved out of the page, so a prepared page serves once.
int32_t TPrintForm::AppendPrepared(TVizidAdMView& list, TPreparedPage& page) {
  list.DeselectAll();
  int32_t index = list.AppendImage();
  if (index < 0) return -1;
  if (page.Area.Empty() ||
      !list.StorePreparedImage(list.GetImageKey(index), page.Area, 0, 0, nullptr, true, std::move(page.Thumbnail))) {
    // The row was added before its image could be stored, so it is removed again. Left in place,
    // an empty row would be printed and would put fPrintItems out of step.
    list.DeleteImage(index);
    if (!page.Page) return -1;
    index = list.AppendIEBitmap(page.Page.get());
  }
  return index;
}

// Composes the inputs one after another with the same size, position and colour, and appends each
// to the print list. The choices and the cell recipe are read before the work starts. After a stop
// the window has closed, so nothing more is done.
void TPrintForm::bt_AddAllClick() {
  const int32_t count = VizidAdMView2->ImageCount();
  if (count == 0) return;
  std::vector<TPrintItem> items;
  for (int32_t i = 0; i < count; ++i) items.push_back(CurrentChoices(i));
  ShowSwatch();
  std::unique_ptr<TIEBitmap> last, shown;
  const std::atomic<bool>* cancel = &fWorker.CancelFlag();
  const TIECellRecipe recipe = VizidAdMView1->CellRecipe(true);
  // Each page is made on the worker, with the list's stored area and cell
  // thumbnail of it, and joins the print list as it is made; the last one
  // stays in the preview.
  if (!RunWork([&] {
        for (int32_t i = 0; i < count && !cancel->load(); ++i) {
          PostProgress(i, count);
          std::unique_ptr<TIEBitmap> page = ComposeFor(items[static_cast<size_t>(i)], cancel);
          if (!page) return;
          // Both copies are taken before PreparePage, which may empty the page: one becomes fPage,
          // the other goes into the preview.
          if (i == count - 1) {
            shown = std::make_unique<TIEBitmap>();
            shown->Assign(page.get());
            last = std::make_unique<TIEBitmap>();
            last->Assign(page.get());
          }
          auto stored = std::make_shared<TPreparedPage>(PreparePage(*page, recipe));
          // The choices travel with their page and are stored only once the row exists, so a page
          // that could not be added leaves no entry behind.
          fWorker.Post([this, stored, item = items[static_cast<size_t>(i)]] {
            const int32_t index = AppendPrepared(*VizidAdMView1, *stored);
            if (index < 0) return;
            fPrintItems.resize(static_cast<size_t>(index));
            fPrintItems.push_back(item);
            if (TIEMText* top = VizidAdMView1->GetImageTopText(index)) {
              top->SetCaption("Image " + std::to_string(VizidAdMView1->ImageCount()) + " for Print");
              top->BackgroundStyle = bsClear;
            }
            VizidAdMView1->MoveSelection(5);
            UpdateHeadings();
          });
        }
      }))
    return;
  if (last) ShowComposed(std::move(last), std::move(shown), count - 1);
  VizidAdMView1->repaint();
  UpdateHeadings();
}

// Removes the selected pages. The choices go first, while the list can still tell which rows are
// selected. The loop runs from the end because erasing moves the later entries down: with rows 1
// and 3 selected, erasing 3 first leaves 1 where it was.
void TPrintForm::bt_DeleteAllClick() {
  if (VizidAdMView1->ImageCount() == 0) return;
  for (int32_t i = std::min<int32_t>(VizidAdMView1->ImageCount(), static_cast<int32_t>(fPrintItems.size())) - 1;
       i >= 0; --i)
    if (VizidAdMView1->IsSelected(i)) fPrintItems.erase(fPrintItems.begin() + i);
  VizidAdMView1->DeleteSelectedImages();
  UpdateHeadings();
}

// Prints the list as one job per image when there is a printer or PrintFileForJob supplies files;
// otherwise it offers a single PDF file for the whole list. No file name from the question means
// that nothing is printed.
void TPrintForm::bt_PrintClick() {
  TVizidAdMView& list = *VizidAdMView1;
  if (list.ImageCount() == 0) return;
  // Without a printer there is still paper of a kind: a PDF file.
  if (!PrintFileForJob && !(DefaultPrinterExists && DefaultPrinterExists())) {
    const std::string file = AskPdfFile ? AskPdfFile() : std::string();
    if (!file.empty()) PrintAllToPdf(file);
    return;
  }
  TPrinter* printer = Printer();
  const QPageSize paper(QSizeF(PageWidth / 100.0, PageHeight / 100.0), QPageSize::Millimeter, QString(),
                        QPageSize::FuzzyMatch);
  // The printer goes back to the system's queue after jobs into files.
  struct TNativeAgain {
    TPrinter* printer;
    bool toFile = false;
    // A destructor does this because the loop below has several ways out, among them an exception
    // from the work.
    ~TNativeAgain() {
      if (toFile) printer->SetPdfOutput(std::string());
    }
  } native{printer};
  const int32_t count = list.ImageCount();
  // Each job is set up here and painted on the worker while the window
  // answers; the printer is the worker's until the job has ended.
  for (int32_t i = 0; i < count; ++i) {
    const std::string file = PrintFileForJob ? PrintFileForJob() : std::string();
    // Once a job has gone into a file this stays true, even if a later job goes to the printer.
    native.toFile = native.toFile || !file.empty();
    // Asked again for each job, since PrintFileForJob may give a file for one image and none for
    // the next, and a printer can disappear between jobs.
    if (file.empty() && !(DefaultPrinterExists && DefaultPrinterExists())) {
      ShowError(kNoPrinter);
      return;
    }
    printer->SetPdfOutput(file);
    // The composed page carries its margins: the job prints on the whole paper.
    printer->Device()->setPageLayout(
        QPageLayout(paper, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter, QMarginsF(0, 0, 0, 0)));
    printer->SetFullPage(true);
    printer->SetTitle("Image " + std::to_string(i + 1) + " for Print");
    bool begun = true;
    // False means that the user stopped the job and the window has closed and emptied the list, so
    // the remaining jobs are dropped without a message. The index also serves as the number of
    // finished steps, so the bar runs on across the jobs.
    if (!PrintDocument(*printer, file, i, 1, i, count, begun)) return;
    if (!begun) {
      ShowError("The print job of \"Image " + std::to_string(i + 1) + " for Print\" could not be started.");
      return;
    }
  }
}

std::string TPrintForm::AskPdfFileDialog() {
  return AskPdfFileName(fPicker, this, QStringLiteral("No printer is set up: print to a PDF file"),
                        "PrintToFileDialog", QDir::homePath(), QStringLiteral("Print.pdf"));
}

// Paints count pages from the list, beginning at first, as one document. It runs on the worker.
// False means only that the document could not begin; a cancelled one returns true, and the stop
// is noticed through fStopped in RunWork.
bool TPrintForm::PaintDocument(TPrinter& printer, TVizidAdMIO& pages, int32_t first, int32_t count, int done,
                               int total) {
  const std::atomic<bool>& cancel = fWorker.CancelFlag();
  if (!printer.BeginDoc()) return false;
  try {
    for (int32_t i = 0; i < count && !cancel.load(); ++i) {
      PostProgress(done + i, total);
      // BeginDoc has already opened the first page, so a new one is asked for from the second
      // image on; otherwise the document would start with a blank sheet.
      if (i > 0) printer.NewPage();
      pages.PrintImage(first + i, nullptr, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1.0);
    }
  } catch (...) {
    // The document is ended before the exception travels on, so the printer is not left in the
    // middle of a job. RunWork carries the exception over to the window's side.
    printer.Abort();
    throw;
  }
  if (cancel.load()) {
    printer.Abort();
    return true;
  }
  printer.EndDoc();
  PostProgress(done + count, total);
  return true;
}

// Runs one document on the worker with the print list locked. The result and begun answer
// different questions: false means stopped, while true with begun false means that the document
// could not be started, which the caller reports.
bool TPrintForm::PrintDocument(TPrinter& printer, const std::string& file, int32_t first, int32_t count, int done,
                               int total, bool& begun) {
  // Made here: the list's I/O component is made on first use.
  TVizidAdMIO* pages = VizidAdMView1->GetMIO();
  begun = true;
  if (RunWork([&] { begun = PaintDocument(printer, *pages, first, count, done, total); }, true)) return true;
  // Stopped: what went into the file is not the whole document.
  if (begun && !file.empty()) {
    // The error code form of remove does not throw, so a file that cannot be deleted does not
    // disturb the closing.
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(file), ec);
  }
  return false;
}

// Prints the whole list into one PDF document, unlike the jobs of bt_PrintClick, which take one
// image each. The guard turns the PDF output off again on each way out.
void TPrintForm::PrintAllToPdf(const std::string& file) {
  TVizidAdMView& list = *VizidAdMView1;
  TPrinter* printer = Printer();
  struct TNativeAgain {
    TPrinter* printer;
    ~TNativeAgain() { printer->SetPdfOutput(std::string()); }
  } native{printer};
  printer->SetPdfOutput(file);
  const QPageSize paper(QSizeF(PageWidth / 100.0, PageHeight / 100.0), QPageSize::Millimeter, QString(),
                        QPageSize::FuzzyMatch);
  // The margins are zero because ComposeFor has already left them free inside the page bitmap;
  // margins here would count them twice.
  printer->Device()->setPageLayout(
      QPageLayout(paper, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter, QMarginsF(0, 0, 0, 0)));
  printer->SetFullPage(true);
  printer->SetTitle("Images for Print");
  // One document, a page for each image of the print list, painted on the
  // worker while the window answers.
  const int32_t count = list.ImageCount();
  bool begun = true;
  if (!PrintDocument(*printer, file, 0, count, 0, count, begun)) return;
  if (!begun) ShowError("The PDF file \"" + file + "\" could not be written.");
}

void CreatePrintForm() {
  PrintForm = new TPrintForm;
  // The main window opens the preview through this callable and gets the dialog's result. Without
  // a form it answers 2, the same result as a closed window.
  if (MainForm) MainForm->ShowPrint = [] { return PrintForm ? PrintForm->exec() : 2; };
}

void FreePrintForm() {
  // The callable is taken away before the form is deleted, so the main window is not left offering
  // a preview that no longer exists.
  if (MainForm) MainForm->ShowPrint = nullptr;
  delete PrintForm;
  PrintForm = nullptr;
}
