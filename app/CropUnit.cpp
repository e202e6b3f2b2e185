/*
 * Lets the user choose a crop box on a private copy of the Easel's image and cuts the Easel only
 * after "Accept". Each showing runs FormShow, which takes the copy and selects its centre; a
 * change of preset or "Flip" reshapes that selection through RatioComboBoxClick, and the view's
 * two selection callbacks keep the status panels current. "Accept" merely stores the box and sets
 * fCropped; FormCloseQuery then hands the cut over through AcceptOntoEasel and empties the view.
 * The combo box index doubles as the index into the preset table, so the two must keep the same
 * order.
 */
#include "app/CropUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "processing/vizidadproc.h"
#include "views/iewindowutils.h"
#include "views/vizidadview.h"

TCropForm* CropForm = nullptr;

namespace {

// Height over width as listed (landscape) and with "Flip" (portrait); the
// paper's long side in inches.
constexpr double kCm = 2.54;
// The order is part of the logic: entry 0 is the free one, tested by index, and the paper sizes
// start at kFirstPaper, so a new row before them must move that constant. A ratio of 0 means no
// constraint. For "15x10 cm" the ratio is 10/15 = 0.667, flipped 1.5, and the long side is 15 /
// 2.54 = 5.91 inches.
const TCropPreset kCropPresets[CropPresetCount] = {
    {"Free hand", 0, 0, 0},
    {"1:1 ratio", 1, 1, 0},
    {"3:2 ratio", 2.0 / 3.0, 1.5, 0},
    {"4:3 ratio", 0.75, 4.0 / 3.0, 0},
    {"16:9 ratio", 0.5625, 16.0 / 9.0, 0},
    {"640x480 pixels", 0.8, 1.25, 0},
    {"800x600 pixels", 0.75, 4.0 / 3.0, 0},
    {"1024x768 pixels", 0.75, 4.0 / 3.0, 0},
    {"1152x864 pixels", 0.75, 4.0 / 3.0, 0},
    {"1280x960 pixels", 0.75, 4.0 / 3.0, 0},
    {"1280x1024 pixels", 0.8, 1.25, 0},
    {"1600x900 pixels", 0.5625, 16.0 / 9.0, 0},
    {"1680x1050 pixels", 0.625, 1.6, 0},
    {"5x3 inch", 0.6, 5.0 / 3.0, 5},
    {"5x3,5 inch", 0.7, 10.0 / 7.0, 5},
    {"5x4 inch", 0.8, 1.25, 5},
    {"6x3,5 inch", 7.0 / 12.0, 12.0 / 7.0, 6},
    {"6x4 inch", 2.0 / 3.0, 1.5, 6},
    {"7x4 inch", 4.0 / 7.0, 1.75, 7},
    {"7x5 inch", 5.0 / 7.0, 1.4, 7},
    {"10x4 inch", 0.4, 2.5, 10},
    {"10x8 inch", 0.8, 1.25, 10},
    {"14x11 inch", 11.0 / 14.0, 14.0 / 11.0, 14},
    {"8x6 cm", 0.75, 4.0 / 3.0, 8 / kCm},
    {"13x9 cm", 9.0 / 13.0, 13.0 / 9.0, 13 / kCm},
    {"15x10 cm", 2.0 / 3.0, 1.5, 15 / kCm},
    {"18x13 cm", 13.0 / 18.0, 18.0 / 13.0, 18 / kCm},
    {"19x13 cm", 13.0 / 19.0, 19.0 / 13.0, 19 / kCm},
    {"20x15 cm", 0.75, 4.0 / 3.0, 20 / kCm},
    {"27x18 cm", 2.0 / 3.0, 1.5, 27 / kCm},
    {"30x20 cm", 2.0 / 3.0, 1.5, 30 / kCm},
    {"45x30 cm", 2.0 / 3.0, 1.5, 45 / kCm},
    {"60x40 cm", 2.0 / 3.0, 1.5, 60 / kCm},
    {"75x50 cm", 2.0 / 3.0, 1.5, 75 / kCm},
};

// The first preset of the paper sizes.
constexpr int32_t kFirstPaper = 13;

// In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, where
// std::round would give 3 and 4.
int64_t RoundEven(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

QString Num(int64_t v) { return QString::number(v); }

}  // namespace

// An index outside the table, such as the -1 of a combo box with nothing chosen, falls back to the
// free entry, so callers need no check of their own.
const TCropPreset& CropPreset(int32_t index) {
  if (index < 0 || index >= CropPresetCount) index = 0;
  return kCropPresets[index];
}

TCropForm::TCropForm(QWidget* parent) : TEaselToolForm(parent) {
  setObjectName(QStringLiteral("CropForm"));
  setWindowTitle(QStringLiteral("Crop Image"));
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setMinimumSize(600, 560);
  resize(768, 560);
  TGradientPanel* back = AddGradientBack();

  auto* column = new QVBoxLayout(back);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 8, 8);
  row->setSpacing(8);
  column->addLayout(row, 1);

  VizidAdView1 = new TVizidAdView(back);
  VizidAdView1->setObjectName(QStringLiteral("VizidAdView1"));
  // Works on VizidAdView1, so it can only run once the view exists.
  FormCreate();
  row->addWidget(VizidAdView1, 1);

  auto* side = new QVBoxLayout();
  side->setContentsMargins(0, 8, 0, 0);
  side->setSpacing(8);
  row->addLayout(side);
  GroupBox1 = new QGroupBox(QStringLiteral("Paper Ratio"), back);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setFixedWidth(170);
  auto* group = new QVBoxLayout(GroupBox1);
  Label9 = new QLabel(QStringLiteral("DPI: "), GroupBox1);
  Label9->setObjectName(QStringLiteral("Label9"));
  group->addWidget(Label9);
  RatioComboBox = new QComboBox(GroupBox1);
  RatioComboBox->setObjectName(QStringLiteral("RatioComboBox"));
  // Filled in table order, which is what makes currentIndex() a valid preset index. The signals
  // are connected further down, so setting the first index here does not run the handler.
  for (const TCropPreset& p : kCropPresets) RatioComboBox->addItem(QString::fromUtf8(p.Text));
  RatioComboBox->setCurrentIndex(0);
  group->addWidget(RatioComboBox);
  InvertCheckBox = new QCheckBox(QStringLiteral("Flip"), GroupBox1);
  InvertCheckBox->setObjectName(QStringLiteral("InvertCheckBox"));
  group->addWidget(InvertCheckBox);
  side->addWidget(GroupBox1);
  side->addStretch(1);
  bt_AcceptCrop = new QPushButton(QStringLiteral("Accept"), back);
  bt_AcceptCrop->setObjectName(QStringLiteral("bt_AcceptCrop"));
  // Push buttons in a QDialog are auto-default unless told otherwise; without this, Enter could
  // press one of them by accident.
  bt_AcceptCrop->setAutoDefault(false);
  side->addWidget(bt_AcceptCrop);
  bt_Cancel = new QPushButton(QStringLiteral("Cancel"), back);
  bt_Cancel->setObjectName(QStringLiteral("bt_Cancel"));
  bt_Cancel->setAutoDefault(false);
  side->addWidget(bt_Cancel);

  StatusBar1 = new QStatusBar(back);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  const int widths[5] = {100, 100, 100, 100, 50};
  // The widest each panel's caption gets (five digits): a fixed width of 100
  // cut "Crop Height: 1234" in the desktop's font.
  const char* const widest[5] = {"Crop Left: 99999", "Crop Top: 99999", "Crop Width: 99999", "Crop Height: 99999", ""};
  for (int i = 0; i < 5; ++i) {
    StatusPanels[i] = new QLabel(StatusBar1);
    StatusPanels[i]->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    // The larger of the listed width and the measured one wins: a caption 118 pixels wide with no
    // margin needs 124 and gets it, while the empty fifth panel needs 6 and stays at 50.
    const int need = StatusPanels[i]->fontMetrics().horizontalAdvance(QString::fromLatin1(widest[i])) +
                     2 * StatusPanels[i]->margin() + 6;
    StatusPanels[i]->setFixedWidth(std::max(widths[i], need));
    StatusBar1->addWidget(StatusPanels[i]);
  }
  column->addWidget(StatusBar1);

  // The preset and "Flip" share one handler, since either one changes the ratio and which side of
  // the box counts as the paper's long side.
  connect(RatioComboBox, &QComboBox::currentIndexChanged, this, [this] { IEGuardedHandler([this] { RatioComboBoxClick(); }); });
  connect(InvertCheckBox, &QCheckBox::toggled, this, [this] { IEGuardedHandler([this] { RatioComboBoxClick(); }); });
  connect(bt_AcceptCrop, &QPushButton::clicked, this, [this] { IEGuardedHandler([this] { bt_AcceptCropClick(); }); });
  connect(bt_Cancel, &QPushButton::clicked, this, [this] { bt_CancelClick(); });
  ResetStatus();
  UpdateFlipEnabled();
}

TCropForm::~TCropForm() = default;

void TCropForm::FormCreate() {
  TVizidAdView* v = VizidAdView1;
  v->SetBackground(clWhite);
  v->SetBackgroundStyle(iebsGradient);
  v->SetGradientEndColor(0xD9ECFF);
  v->SetAutoFit(true);
  v->SetFlatScrollBars(true);
  // The selection is counted in image pixels, which the quarters in FormShow and the sizes in the
  // status panels rely on.
  v->SelectionBase = iesbBitmap;
  v->SetMouseInteract(miSelect);
  // The copy is cropped in place; its history would only hold memory.
  v->GetProc()->AutoUndo = false;
  v->OnSelectionChanging = [this](TObject*) { VizidAdView1SelectionChanging(); };
  v->OnSelectionChange = [this](TObject*) { VizidAdView1SelectionChange(); };
}

int TCropForm::ScreenDpi() const { return logicalDpiX(); }

double TCropForm::ChosenRatio() const {
  const TCropPreset& p = CropPreset(RatioComboBox->currentIndex());
  const double r = InvertCheckBox->isChecked() ? p.FlipRatio : p.Ratio;
  return r > 0 ? r : -1.0;
}

// Wider than Selected(): points already placed count too, so the panels can follow a selection
// still being drawn. "Accept" asks for Selected() itself.
bool TCropForm::HasSelection() const {
  return VizidAdView1->Selected() || VizidAdView1->GetSelectionPointCount() > 0;
}

void TCropForm::ResetStatus() {
  StatusPanels[0]->setText(QStringLiteral("Crop Left: 0"));
  StatusPanels[1]->setText(QStringLiteral("Crop Top: 0"));
  StatusPanels[2]->setText(QStringLiteral("Crop Width: 0"));
  StatusPanels[3]->setText(QStringLiteral("Crop Height: 0"));
}

void TCropForm::ShowSelectionStatus() {
  if (!HasSelection()) {
    ResetStatus();
    return;
  }
  TVizidAdView* v = VizidAdView1;
  // The getters name the last column and row: the size counts both ends.
  const int64_t l = v->GetSelectionLeft(), t = v->GetSelectionTop();
  // Left 10 and right 109 make a width of 100. The values are widened before the sum so that it
  // cannot overflow 32 bits.
  const int64_t w = int64_t(v->GetSelectionRight()) - l + 1, h = int64_t(v->GetSelectionBottom()) - t + 1;
  StatusPanels[0]->setText(QStringLiteral("Crop Left: ") + Num(l));
  StatusPanels[1]->setText(QStringLiteral("Crop Top: ") + Num(t));
  StatusPanels[2]->setText(QStringLiteral("Crop Width: ") + Num(w));
  StatusPanels[3]->setText(QStringLiteral("Crop Height: ") + Num(h));
}

// Shows the resolution the crop would have on the chosen paper: the pixels along the paper's long
// side divided by its inches. That side is the width, or the height with "Flip". A box 1772 pixels
// wide on 15x10 cm gives 1772 / 5.906, shown as 300. For presets that are not paper, without a
// selection or without a paper length, the screen's resolution stands there instead, which also
// keeps the division away from zero.
void TCropForm::ShowDpi() {
  const int32_t index = RatioComboBox->currentIndex();
  if (index < kFirstPaper || !HasSelection() || fPaperInches <= 0) {
    Label9->setText(QStringLiteral("DPI: ") + Num(ScreenDpi()));
    return;
  }
  TVizidAdView* v = VizidAdView1;
  const int64_t side = InvertCheckBox->isChecked()
                           ? int64_t(v->GetSelectionBottom()) - v->GetSelectionTop() + 1
                           : int64_t(v->GetSelectionRight()) - v->GetSelectionLeft() + 1;
  Label9->setText(QStringLiteral("DPI: ") + Num(RoundEven(double(side) / fPaperInches)));
}

// The free entry has no orientation to flip, so the box is cleared and disabled. Its signal is
// blocked because toggled would run RatioComboBoxClick, which calls this method again.
void TCropForm::UpdateFlipEnabled() {
  const bool free = RatioComboBox->currentIndex() == 0;
  if (free) {
    const QSignalBlocker block(InvertCheckBox);
    InvertCheckBox->setChecked(false);
  }
  InvertCheckBox->setEnabled(!free);
}

void TCropForm::showEvent(QShowEvent* event) {
  IECenterWindow(this);
  // The image and the selection are set up before the base class handles the event.
  IEGuardedHandler([this] { FormShow(); });
  QDialog::showEvent(event);
}

void TCropForm::FormShow() {
  TVizidAdView* v = VizidAdView1;
  v->Blank();
  ResetStatus();
  Label9->setText(QStringLiteral("DPI: ") + Num(ScreenDpi()));
  // The copy is written straight into the view's own bitmap, hence the Update that follows; the
  // size read below is that of the new image.
  TakeEaselCopy(*v->IEBitmap());
  v->Update();
  v->Deselect();
  v->SetMouseInteract(miSelect);
  v->SelectionBase = iesbBitmap;
  // The centre half, whatever the preset.
  const int32_t w = v->IEBitmap()->Width(), h = v->IEBitmap()->Height();
  // The ratio is lifted first, or the preset's aspect rule would reshape the box, and set again
  // afterwards for the user's own dragging. A 1000 x 600 image gets the box from (250, 150) to
  // (750, 450).
  v->SetSelectionAspectRatio(-1);
  v->Select(w / 4, h / 4, 3 * (w / 4), 3 * (h / 4));
  v->SetSelectionAspectRatio(ChosenRatio());
  // The preset chosen in an earlier showing is kept, so the paper length is read from the current
  // index instead of being reset.
  fPaperInches = CropPreset(RatioComboBox->currentIndex()).PaperInches;
  // The panels read the selection it made.
  ShowSelectionStatus();
  UpdateFlipEnabled();
}

void TCropForm::RatioComboBoxClick() {
  TVizidAdView* v = VizidAdView1;
  v->SelectionBase = iesbBitmap;
  const bool had = HasSelection();
  const int64_t l = v->GetSelectionLeft(), t = v->GetSelectionTop();
  // The getter names the last column, while Select takes the edge after it, hence the 1.
  const int64_t r = int64_t(v->GetSelectionRight()) + 1;
  UpdateFlipEnabled();
  const double ratio = ChosenRatio();
  v->SetSelectionAspectRatio(ratio);
  const int32_t index = RatioComboBox->currentIndex();
  fPaperInches = CropPreset(index).PaperInches;
  // With no box to reshape, the stored ratio and paper length simply wait for the next selection.
  if (!had) return;
  // Going back to the free entry leaves the box as it is and only drops the constraint.
  if (index != 0) {
    // Left, top and width stay; at the image's edge the aspect rule of the
    // selection narrows it, so it stays inside the image.
    const int64_t bottom = t + RoundEven(double(r - l) * ratio);
    // With left 100, top 50 and width 300, 4:3 puts the bottom at 50 + 225 = 275, and with "Flip"
    // at 50 + 400 = 450. The limit is applied in 64 bits, before the narrowing cast, so a tall
    // ratio cannot wrap to a negative edge.
    v->Select(static_cast<int32_t>(l), static_cast<int32_t>(t), static_cast<int32_t>(r),
              static_cast<int32_t>(std::min<int64_t>(bottom, INT32_MAX)));
    v->Paint();
  }
  ShowSelectionStatus();
  ShowDpi();
}

void TCropForm::VizidAdView1SelectionChanging() {
  // Without a selection the panels keep what they show; putting them back to zero is left to
  // VizidAdView1SelectionChange.
  if (!HasSelection()) return;
  ShowSelectionStatus();
  ShowDpi();
}

void TCropForm::VizidAdView1SelectionChange() { ShowSelectionStatus(); }

void TCropForm::bt_AcceptCropClick() {
  TVizidAdView* v = VizidAdView1;
  // Cleared first, so a box stored earlier cannot be taken for this one when nothing is selected.
  fCropped = false;
  if (v->Selected()) {
    // The box is cut when the image goes to the Easel, on the worker.
    fCropLeft = v->GetSelectionLeft();
    fCropTop = v->GetSelectionTop();
    fCropRight = v->GetSelectionRight();
    fCropBottom = v->GetSelectionBottom();
    fCropped = true;
  }
  done(1);
}

// FormCloseQuery cuts only for result 1, so this leaves the Easel alone.
void TCropForm::bt_CancelClick() { done(2); }

void TCropForm::FormCloseQuery(int result) {
  TVizidAdView* v = VizidAdView1;
  // Without a selection "Accept" cuts nothing: the Easel and its undo stay.
  if (result == 1 && fCropped) {
    // The image leaves the window's view (which is blanked anyway), so that
    // the worker cutting it and writing it onto the Easel reads what nothing
    // else does.
    auto cropped = std::make_shared<TIEBitmap>();
    // The pixels are moved, not copied, which spares a second full-size image. From here on the
    // view no longer holds the picture.
    v->IEBitmap()->MoveImageTo(cropped.get());
    v->Deselect();
    v->Blank();
    ResetStatus();
    // Local copies let the lambda capture plain values instead of this, so the work reads no
    // member of the form. The shared pointer it also holds keeps the bitmap alive until the lambda
    // is gone.
    const int32_t x1 = fCropLeft, y1 = fCropTop, x2 = fCropRight, y2 = fCropBottom;
    AcceptOntoEasel([cropped, x1, y1, x2, y2](TIEBitmap& image, TVizidAdProc&) {
      std::unique_ptr<TVizidAdProc> cut = TVizidAdProc::CreateFromIEBitmap(cropped.get());
      cut->AutoUndo = false;
      cut->Crop(x1, y1, x2, y2);
      // The component working on the bitmap is let go before the result is read from it.
      cut.reset();
      image.AssignImage(cropped.get());
      // The transparency is cut with the pixels, not kept from the old image.
      if (cropped->HasAlphaChannel())
        image.GetAlphaChannel()->Assign(static_cast<TIEBaseBitmap*>(cropped->GetAlphaChannel()));
    });
  }
  // Runs for every result: the flag and the view are emptied so that the next showing starts
  // afresh and no large copy stays behind a closed window.
  fCropped = false;
  v->Deselect();
  v->Clear();
  v->Blank();
}

void CreateCropForm() { CreateEaselToolForm(CropForm, &TEaselTools::ShowCropBorder); }

// Must name the same form variable and the same launcher member as CreateCropForm.
void FreeCropForm() { FreeEaselToolForm(CropForm, &TEaselTools::ShowCropBorder); }
