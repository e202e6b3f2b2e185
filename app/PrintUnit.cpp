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
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <exception>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "core/iebitmap.h"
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
  Panel1->setGeometry((354 - 185) / 2, (420 - 41) / 2, 185, 41);
  Panel1->hide();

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
  rg_ImageSizeItems->button(1)->setChecked(true);

  gb_ImagePosition = new QGroupBox(QStringLiteral("Image Position"), this);
  gb_ImagePosition->setObjectName(QStringLiteral("gb_ImagePosition"));
  gb_ImagePosition->setGeometry(382, 456, 110, 86);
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
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  QDialog::showEvent(event);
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
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TPrintForm::FormShow() {
  fBackground = clWhite;
  ColorDialog1->setCurrentColor(ColorToQColor(fBackground));
  ShowSwatch();
  fPage = std::make_unique<TIEBitmap>(1, 1, ie24RGB);
  fComposed = -1;
  if (MainForm) {
    TVizidAdMView& palette = *MainForm->VizidAdMView1;
    for (int32_t i = 0; i < palette.ImageCount(); ++i) {
      if (!palette.IsSelected(i)) continue;
      VizidAdMView2->DeselectAll();
      VizidAdMView2->SetShowText(true);
      TIEBitmap copy;
      palette.CopyToIEBitmap(i, &copy);
      const int32_t index = VizidAdMView2->AppendIEBitmap(&copy);
      TIEMText* fromTop = palette.GetImageTopText(i);
      TIEMText* fromInfo = palette.GetImageInfoText(i);
      if (TIEMText* top = VizidAdMView2->GetImageTopText(index)) {
        top->SetCaption(fromTop ? fromTop->Caption() : std::string());
        top->Background = clWhite;
        top->BackgroundStyle = bsClear;
      }
      if (TIEMText* info = VizidAdMView2->GetImageInfoText(index)) {
        info->SetCaption(fromInfo ? fromInfo->Caption() : std::string());
        info->BackgroundStyle = bsClear;
      }
    }
  }
  VizidAdMView2->repaint();
  if (VizidAdMView2->ImageCount() > 0) {
    // The last input is current, in view, and composed.
    VizidAdMView2->MoveSelection(5);
    ComposePage(VizidAdMView2->SelectedImage());
  }
  UpdateHeadings();
}

void TPrintForm::FormActivate() {
  if (MainForm && MainForm->BasicStatusPanel) MainForm->BasicStatusPanel->hide();
}

void TPrintForm::FormCloseQuery() {
  fPage = std::make_unique<TIEBitmap>();
  for (TVizidAdMView* list : {VizidAdMView2, VizidAdMView1}) {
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

void TPrintForm::reject() {
  FormCloseQuery();
  QDialog::done(2);
}

// ---------------------------------------------------------------------------
// Composing

void TPrintForm::ShowSwatch() {
  QPalette p = Shape1->palette();
  p.setColor(QPalette::Window, ColorToQColor(fBackground));
  Shape1->setPalette(p);
  Shape1->update();
}

int32_t TPrintForm::PressedPosition() const {
  const QToolButton* positions[9] = {bt_LeftTop, bt_Top,        bt_RightTop, bt_Left,       bt_Center,
                                     bt_Right,   bt_LeftBottom, bt_Bottom,   bt_RightBottom};
  for (int32_t i = 0; i < 9; ++i)
    if (positions[i]->isChecked()) return i;
  return -1;
}

TPrintForm::TPrintItem TPrintForm::CurrentChoices(int32_t index) const {
  return {index, rg_ImageSizeItems->checkedId(), PressedPosition(), fBackground};
}

std::unique_ptr<TIEBitmap> TPrintForm::ComposeFor(const TPrintItem& item) {
  // Pixels at 10 per millimetre; at least one either way.
  const int32_t left = MarginLeft / 10, top = MarginTop / 10, right = MarginRight / 10, bottom = MarginBottom / 10;
  const int32_t width = std::max(1, PageWidth / 10), height = std::max(1, PageHeight / 10);
  auto page = std::make_unique<TIEBitmap>();
  if (!page->Allocate(width, height, ie24RGB) || page->Width() != width || page->Height() != height)
    throw Exception("Not enough memory for a page of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels.");
  page->Fill(static_cast<double>(item.Background));

  // The area inside the margins; a page without one stays empty.
  const int32_t areaWidth = width - left - right, areaHeight = height - top - bottom;
  const int32_t position = item.Position;
  if (areaWidth >= 1 && areaHeight >= 1 && position >= 0 && position < 9) {
    TIEBitmap source;
    VizidAdMView2->CopyToIEBitmap(item.Input, &source);
    if (source.Width() >= 1 && source.Height() >= 1 &&
        (source.PixelFormat() == ie24RGB || source.ConvertPixelFormat(ie24RGB))) {
      TIEBitmap work;
      work.Assign(&source);
      // Transparent pixels lie on the page's background.
      if (work.HasAlphaChannel()) work.RemoveAlphaChannel(true, item.Background);
      TVizidAdProc proc(nullptr);
      proc.SetAttachedTIEBitmap(&work);
      switch (item.SizeMode) {
        case 0:
          // A tenth of the width, never below one pixel.
          proc.Resample(std::max(1, source.Width() / 10), -1, rfFastLinear);
          break;
        case 2:
          proc.Resample(areaWidth, areaHeight, rfFastLinear);
          break;
        default: {
          // The area's width first, its height when that makes the picture
          // too high (sized once, from the two boxes).
          int32_t fitWidth = 0, fitHeight = 0;
          FitInBox(source.Width(), source.Height(), areaWidth, areaHeight, fitWidth, fitHeight);
          proc.Resample(fitWidth, fitHeight, rfFastLinear);
          break;
        }
      }
      const int32_t w = work.Width(), h = work.Height();
      const int32_t centreX = (width - right - left - w) / 2 + left;
      const int32_t centreY = (height - bottom - top - h) / 2 + top;
      const int32_t xs[3] = {left, centreX, width - w - right};
      const int32_t ys[3] = {top, centreY, height - h - bottom};
      work.CopyRectTo(page.get(), 0, 0, xs[position % 3], ys[position / 3], w, h);
    }
  }
  return page;
}

void TPrintForm::ComposePage(int32_t index) {
  if (index < 0 || index >= VizidAdMView2->ImageCount()) return;
  fComposed = index;
  Panel1->show();
  Panel1->raise();
  Panel1->repaint();
  struct THidePanel {
    QLabel* panel;
    ~THidePanel() { panel->hide(); }
  } hide{Panel1};
  TBusyCursor busy;
  PrintView->Blank();
  ShowSwatch();
  fPage = ComposeFor(CurrentChoices(index));
  PrintView->IEBitmap()->Assign(fPage.get());
  PrintView->Update();
  PrintView->repaint();
}

void TPrintForm::RelayoutPrintList() {
  TVizidAdMView& list = *VizidAdMView1;
  if (list.ImageCount() == 0) return;
  TBusyCursor busy;
  const int32_t count = std::min<int32_t>(list.ImageCount(), static_cast<int32_t>(fPrintItems.size()));
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<TIEBitmap> page = ComposeFor(fPrintItems[static_cast<size_t>(i)]);
    list.SetIEBitmapAndRefresh(i, page.get());
  }
  list.repaint();
}

bool TPrintForm::MarginMarks(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const {
  if (PrintView->IsEmpty()) return false;
  const double ox = PrintView->OffsetX(), oy = PrintView->OffsetY();
  const double viewWidth = PrintView->GetExtentX(), viewHeight = PrintView->GetExtentY();
  const double shown = viewWidth - 2 * ox;
  const double imageWidth = PrintView->IEBitmap()->Width();
  // A preview narrower than its offsets, or empty, has no scale: no marks.
  if (!(shown > 0) || imageWidth < 1) return false;
  const double s = imageWidth / shown;
  left = static_cast<int32_t>(std::nearbyint((MarginLeft / 10) / s + ox));
  top = static_cast<int32_t>(std::nearbyint((MarginTop / 10) / s + oy));
  right = static_cast<int32_t>(std::nearbyint(viewWidth - ox - (MarginRight / 10) / s));
  bottom = static_cast<int32_t>(std::nearbyint(viewHeight - oy - (MarginBottom / 10) / s));
  return true;
}

void TPrintForm::PrintViewDrawBackBuffer() {
  int32_t left, top, right, bottom;
  if (!MarginMarks(left, top, right, bottom)) return;
  TBitmap* buffer = PrintView->GetBackBuffer();
  if (!buffer || buffer->PixelFormat() != pf24bit) return;
  // A dotted focus rectangle: every other pixel of its outline inverted.
  const int32_t w = buffer->Width(), h = buffer->Height();
  auto invert = [&](int32_t x, int32_t y) {
    if (x < 0 || y < 0 || x >= w || y >= h || ((x + y) & 1) != 0) return;
    uint8_t* p = static_cast<uint8_t*>(buffer->ScanLine(y)) + 3 * static_cast<int64_t>(x);
    p[0] = static_cast<uint8_t>(~p[0]);
    p[1] = static_cast<uint8_t>(~p[1]);
    p[2] = static_cast<uint8_t>(~p[2]);
  };
  if (right <= left || bottom <= top) return;
  for (int32_t x = left; x < right; ++x) {
    invert(x, top);
    if (bottom - 1 != top) invert(x, bottom - 1);
  }
  for (int32_t y = top + 1; y < bottom - 1; ++y) {
    invert(left, y);
    if (right - 1 != left) invert(right - 1, y);
  }
}

void TPrintForm::bt_AddToViewClick() { ComposePage(VizidAdMView2->SelectedImage()); }

void TPrintForm::VizidAdMView2DblClick() { ComposePage(VizidAdMView2->SelectedImage()); }

void TPrintForm::rg_ImageSizeClick() { ComposePage(VizidAdMView2->SelectedImage()); }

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

void TPrintForm::bt_PageSetupClick() {
  QPrinter* printer = Printer()->Device();
  // The dialog starts from the window's setup, in millimetres.
  const QPageSize size(QSizeF(PageWidth / 100.0, PageHeight / 100.0), QPageSize::Millimeter, QString(),
                       QPageSize::FuzzyMatch);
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
  const QRectF page = chosen.fullRect(QPageLayout::Millimeter);
  const QMarginsF margins = chosen.margins(QPageLayout::Millimeter);
  PageWidth = Hundredths(page.width());
  PageHeight = Hundredths(page.height());
  MarginLeft = std::max(0, Hundredths(margins.left()));
  MarginTop = std::max(0, Hundredths(margins.top()));
  MarginRight = std::max(0, Hundredths(margins.right()));
  MarginBottom = std::max(0, Hundredths(margins.bottom()));
  ComposePage(fComposed);
  // The pages already in the print list take the new paper and margins too,
  // each with its own size, position and background: what prints is what
  // the preview shows.
  RelayoutPrintList();
}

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

void TPrintForm::AddPreviewToPrintList() {
  if (!fPage || fPage->Width() < 1 || fComposed < 0) return;
  VizidAdMView1->DeselectAll();
  const int32_t index = VizidAdMView1->AppendIEBitmap(fPage.get());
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

void TPrintForm::bt_AddAllClick() {
  for (int32_t i = 0; i < VizidAdMView2->ImageCount(); ++i) {
    ComposePage(i);
    AddPreviewToPrintList();
  }
  VizidAdMView1->repaint();
  UpdateHeadings();
}

void TPrintForm::bt_DeleteAllClick() {
  if (VizidAdMView1->ImageCount() == 0) return;
  for (int32_t i = std::min<int32_t>(VizidAdMView1->ImageCount(), static_cast<int32_t>(fPrintItems.size())) - 1;
       i >= 0; --i)
    if (VizidAdMView1->IsSelected(i)) fPrintItems.erase(fPrintItems.begin() + i);
  VizidAdMView1->DeleteSelectedImages();
  UpdateHeadings();
}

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
    ~TNativeAgain() {
      if (toFile) printer->SetPdfOutput(std::string());
    }
  } native{printer};
  TBusyCursor busy;
  for (int32_t i = 0; i < list.ImageCount(); ++i) {
    const std::string file = PrintFileForJob ? PrintFileForJob() : std::string();
    native.toFile = native.toFile || !file.empty();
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
    if (!printer->BeginDoc()) {
      ShowError("The print job of \"Image " + std::to_string(i + 1) + " for Print\" could not be started.");
      return;
    }
    try {
      list.GetMIO()->PrintImage(i, nullptr, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1.0);
    } catch (...) {
      printer->Abort();
      throw;
    }
    printer->EndDoc();
  }
}

std::string TPrintForm::AskPdfFileDialog() {
  return AskPdfFileName(fPicker, this, QStringLiteral("No printer is set up: print to a PDF file"),
                        "PrintToFileDialog", QDir::homePath(), QStringLiteral("Print.pdf"));
}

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
  printer->Device()->setPageLayout(
      QPageLayout(paper, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter, QMarginsF(0, 0, 0, 0)));
  printer->SetFullPage(true);
  printer->SetTitle("Images for Print");
  TBusyCursor busy;
  // One document, a page for each image of the print list.
  if (!printer->BeginDoc()) {
    ShowError("The PDF file \"" + file + "\" could not be written.");
    return;
  }
  try {
    for (int32_t i = 0; i < list.ImageCount(); ++i) {
      if (i > 0) printer->NewPage();
      list.GetMIO()->PrintImage(i, nullptr, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1.0);
    }
  } catch (...) {
    printer->Abort();
    throw;
  }
  printer->EndDoc();
}

void CreatePrintForm() {
  PrintForm = new TPrintForm;
  if (MainForm) MainForm->ShowPrint = [] { return PrintForm ? PrintForm->exec() : 2; };
}

void FreePrintForm() {
  if (MainForm) MainForm->ShowPrint = nullptr;
  delete PrintForm;
  PrintForm = nullptr;
}
