/*
 * Lets the user choose a new size and filter for the image in MainForm, then resamples it when the
 * window closes with result 1. The texts of Label9 and Label11 are the one store of the chosen
 * size in pixels: edits, list, percentages and buttons write them through SetNewSize, and NewSize
 * reads them back for the Accept button and for closing. FormShow must run first on each show,
 * since it takes the image's size, aspect ratio and DPI that later conversions rest on. Key and
 * focus events of the five edits arrive through eventFilter, which passes them to the KeyUp and
 * Exit handlers.
 */
#include "app/ResizeUnit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"

TResizeForm* ResizeForm = nullptr;

namespace {

// One row of ListBox1. The row number in the list is the index into kStandardSizes, so the table's
// order is the list's order. Text is only displayed; the size comes from W and H, so the two must
// be kept in step by hand.
struct TStandardSize {
  const char* Text;
  int W, H;
};
// The list's texts as the user knows them ("800 X600" included).
const TStandardSize kStandardSizes[] = {
    {"640 X 480", 640, 480},     {"800 X600", 800, 600},      {"1024 X 768", 1024, 768},
    {"1152 X 864", 1152, 864},   {"1280 X 720", 1280, 720},   {"1280 X 800", 1280, 800},
    {"1280 X 960", 1280, 960},   {"1280 X 1024", 1280, 1024}, {"1440 X 900", 1440, 900},
    {"1600 X 1200", 1600, 1200}, {"1680 X 1050", 1680, 1050}, {"1920 X 1080", 1920, 1080},
    {"1920 X 1200", 1920, 1200}, {"2560 X 1600", 2560, 1600},
};

// One entry of cmbFilter. The combo box is filled in table order and FormCloseQuery looks the
// filter up by the current index, so a new entry needs no other change unless it moves the
// default.
struct TFilterItem {
  const char* Text;
  TResampleFilter Filter;
};
const TFilterItem kFilters[] = {
    {"None", rfNone},         {"Triangle", rfTriangle}, {"Hermite", rfHermite},     {"Bell", rfBell},
    {"Spline", rfBSpline},    {"Lanczos3", rfLanczos3}, {"Mitchell", rfMitchell},   {"Nearest", rfNearest},
    {"Linear", rfLinear},     {"FastLinear", rfFastLinear}, {"Bilinear", rfBilinear}, {"Bicubic", rfBicubic},
};
// An index into kFilters, counted from 0. It has to be adjusted when entries are inserted or moved
// before "Lanczos3".
constexpr int kDefaultFilter = 5;  // "Lanczos3"

// Pixel counts far beyond any allowed image stay exact in a double and never
// overflow the 64-bit labels.
constexpr double kPixelClamp = 9007199254740992.0;  // 2^53

// The user's locale for numbers, without group separators either way.
QLocale NumberLocale() {
  QLocale loc;
  // Group separators would use up the few characters an edit allows: "1,024" takes all five,
  // "1024" only four. Omitting them on output also keeps the text readable for ReadNumber, which
  // rejects them.
  loc.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  return loc;
}

// Rounds with the current rounding mode, by default halves to the even neighbour: 562.5 gives 562
// and 3.5 gives 4. All conversions to pixels go through here, so that the edits and the labels
// round alike.
int64_t RoundToPixels(long double v) {
  const long double r = std::nearbyint(v);
  if (!(r == r)) return 0;  // NaN
  // Clamping comes before the cast, because casting a floating value outside the range of int64_t
  // is undefined. A short text such as "9e99" is a valid number and would get there; the clamped
  // result is then refused by NewSize.
  if (r > kPixelClamp) return static_cast<int64_t>(kPixelClamp);
  if (r < -kPixelClamp) return -static_cast<int64_t>(kPixelClamp);
  return static_cast<int64_t>(r);
}

QLabel* Caption(QWidget* parent, const char* text, int x, int y, int w = 60) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setGeometry(x, y, w, 20);
  return l;
}

// The length limit also applies to text set by code, so a long converted value may be displayed
// cut. SizeKeyUp therefore computes pixels from the value and not from the other field's text.
QLineEdit* MakeEdit(QWidget* parent, const char* name, int maxLength, int x, int y) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  e->setMaxLength(maxLength);
  e->setGeometry(x, y, 56, 22);
  return e;
}

QRadioButton* MakeRadio(QWidget* parent, const char* name, const char* text, int x, int y, int w = 260) {
  auto* r = new QRadioButton(QString::fromUtf8(text), parent);
  r->setObjectName(QString::fromLatin1(name));
  r->setGeometry(x, y, w, 20);
  // The mode buttons are switched by their handlers, as four separate buttons.
  r->setAutoExclusive(false);
  return r;
}

}  // namespace

TResizeForm::TResizeForm(QWidget* parent) : TEaselToolForm(parent) {
  setObjectName(QStringLiteral("ResizeForm"));
  setWindowTitle(QStringLiteral("Resample Image"));
  // The background panel is kept in a local because it has to be widened with the window further
  // down.
  TGradientPanel* back = FixedGradientBack(this, 531, 317, 0xCCE6FF);

  Caption(this, "Current size:", 10, 8, 80);
  Label6 = Caption(this, "", 92, 8, 44);
  Label6->setObjectName(QStringLiteral("Label6"));
  Caption(this, "X", 138, 8, 12);
  Label7 = Caption(this, "", 152, 8, 44);
  Label7->setObjectName(QStringLiteral("Label7"));
  Caption(this, "pixels", 198, 8, 50);
  Caption(this, "New size:", 270, 8, 64);
  Label9 = Caption(this, "", 336, 8, 60);
  Label9->setObjectName(QStringLiteral("Label9"));
  Caption(this, "X", 398, 8, 12);
  Label11 = Caption(this, "", 412, 8, 60);
  Label11->setObjectName(QStringLiteral("Label11"));
  Caption(this, "pixels", 474, 8, 50);

  RadioButton1 = MakeRadio(this, "RadioButton1", "Set new size", 10, 34);
  QLabel* w1 = Caption(this, "Width:", 26, 58, 44);
  Edit1 = MakeEdit(this, "Edit1", 5, 70, 57);
  QLabel* h1 = Caption(this, "Height:", 136, 58, 48);
  Edit2 = MakeEdit(this, "Edit2", 5, 186, 57);
  RadioGroup1 = new QGroupBox(QStringLiteral("Units:"), this);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  RadioGroup1->setGeometry(26, 84, 230, 46);
  RadioGroup1Items = new QButtonGroup(this);
  const char* units[] = {"pixels", "cm", "inches"};
  for (int i = 0; i < 3; ++i) {
    auto* r = new QRadioButton(QString::fromLatin1(units[i]), RadioGroup1);
    r->setGeometry(8 + 74 * i, 20, 72, 20);
    // The button ids 0, 1 and 2 are the unit codes that Units returns and the conversions switch
    // on, so the order of the captions matters.
    RadioGroup1Items->addButton(r, i);
  }

  RadioButton2 = MakeRadio(this, "RadioButton2", "Set new size as percentage of original", 10, 140);
  QLabel* w2 = Caption(this, "Width:", 26, 164, 44);
  Edit4 = MakeEdit(this, "Edit4", 4, 70, 163);
  QLabel* p4 = Caption(this, "%", 128, 164, 12);
  QLabel* h2 = Caption(this, "Height:", 144, 164, 48);
  Edit5 = MakeEdit(this, "Edit5", 4, 194, 163);
  QLabel* p5 = Caption(this, "%", 252, 164, 12);

  RadioButton3 = MakeRadio(this, "RadioButton3", "Set new size as standart dimensions (pixels)", 270, 34);
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setGeometry(286, 57, 130, 100);
  for (const TStandardSize& s : kStandardSizes) ListBox1->addItem(QString::fromLatin1(s.Text));

  RadioButton4 = MakeRadio(this, "RadioButton4", "Set new order size", 270, 166);
  bt_Half = FormButton(this, "bt_Half", "Half", 286, 190, 70);
  bt_Double = FormButton(this, "bt_Double", "Double", 364, 190, 70);

  Caption(this, "DPI:", 10, 200, 30);
  Edit3 = MakeEdit(this, "Edit3", 4, 42, 199);
  bt_ScreenDPI = FormButton(this, "bt_ScreenDPI", "Screen DPI", 106, 197, 90);

  CheckBox1 = new QCheckBox(QStringLiteral("Preserve aspect ratio"), this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setGeometry(10, 234, 200, 20);
  CheckBox1->setChecked(true);

  auto* filterGroup = new QGroupBox(QStringLiteral("Filter"), this);
  filterGroup->setGeometry(270, 228, 150, 56);
  cmbFilter = new QComboBox(filterGroup);
  cmbFilter->setObjectName(QStringLiteral("cmbFilter"));
  cmbFilter->setToolTip(QStringLiteral("Destination filter"));
  cmbFilter->setMaxVisibleItems(12);
  cmbFilter->setGeometry(8, 22, 134, 24);
  for (const TFilterItem& f : kFilters) cmbFilter->addItem(QString::fromLatin1(f.Text));
  cmbFilter->setCurrentIndex(kDefaultFilter);

  bt_OK = FormButton(this, "bt_OK", "Accept", 440, 244, 80);
  bt_Cancel = FormButton(this, "bt_Cancel", "Cancel", 440, 280, 80);

  // The mode captions are shown whole in the desktop's font: a button
  // narrower than its caption grows, and the window with it when the caption
  // would pass its right edge.
  for (QRadioButton* r : {RadioButton1, RadioButton2, RadioButton3, RadioButton4}) {
    // For example, RadioButton3 starts at x 270: a caption needing 280 pixels ends at 556 with the
    // margin of 6, so a window 531 wide is fixed at 556. Each pass compares with the width already
    // reached, so the window only grows.
    const int need = r->sizeHint().width();
    if (need <= r->width()) continue;
    r->resize(need, r->height());
    const int right = r->x() + need + 6;
    if (right > width()) {
      setFixedWidth(right);
      back->resize(right, back->height());
    }
  }

  // Which controls each mode enables (their captions with them).
  fModeControls[0] = {Edit1, Edit2, RadioGroup1, w1, h1};
  fModeControls[1] = {Edit4, Edit5, w2, h2, p4, p5};
  fModeControls[2] = {ListBox1};
  fModeControls[3] = {bt_Half, bt_Double};

  // The filter sees a key before the edit does, which lets it drop characters. It handles the
  // release as well, when the typed character is already in the text.
  for (QLineEdit* e : {Edit1, Edit2, Edit3, Edit4, Edit5}) e->installEventFilter(this);
  connect(RadioButton1, &QRadioButton::clicked, this, [this] { RadioButton1Click(); });
  connect(RadioButton2, &QRadioButton::clicked, this, [this] { RadioButton2Click(); });
  connect(RadioButton3, &QRadioButton::clicked, this, [this] { RadioButton3Click(); });
  connect(RadioButton4, &QRadioButton::clicked, this, [this] { RadioButton4Click(); });
  // This signal follows the keyboard as well as the mouse, and also fires when code moves the row,
  // which is why FormShow blocks it.
  connect(ListBox1, &QListWidget::currentRowChanged, this, [this] { ListBox1Click(); });
  connect(RadioGroup1Items, &QButtonGroup::idClicked, this, [this] { RadioGroup1Click(); });
  connect(bt_Half, &QPushButton::clicked, this, [this] { bt_HalfClick(); });
  connect(bt_Double, &QPushButton::clicked, this, [this] { bt_DoubleClick(); });
  connect(bt_ScreenDPI, &QPushButton::clicked, this, [this] { bt_ScreenDPIClick(); });
  // FormCloseQuery acts on result 1 only; 2 leaves the image as it is.
  connect(bt_OK, &QPushButton::clicked, this, [this] { done(1); });
  connect(bt_Cancel, &QPushButton::clicked, this, [this] { done(2); });
}

TResizeForm::~TResizeForm() = default;

int TResizeForm::ScreenDpi() const { return logicalDpiX(); }

// checkedId is -1 while no unit is checked, which counts as pixels.
int TResizeForm::Units() const { return std::max(0, RadioGroup1Items->checkedId()); }

void TResizeForm::showEvent(QShowEvent* event) {
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  FormShow();
  QDialog::showEvent(event);
}

// Resets the window to the current image: pixels, 100 per cent, aspect ratio kept, mode 1. The
// filter is not reset and keeps the last choice. Without an image the size is 0 by 0, which leaves
// Accept disabled.
void TResizeForm::FormShow() {
  fCurW = fCurH = 0;
  if (MainForm && MainForm->BasicImage) {
    TIEBitmap* image = MainForm->BasicImage->IEBitmap();
    fCurW = image->Width();
    fCurH = image->Height();
  }
  Label6->setText(QString::number(fCurW));
  Label7->setText(QString::number(fCurH));
  fDpi = ScreenDpi();
  Edit3->setText(QString::number(fDpi));
  // Pixels must be selected before the edits are filled, since the plain pixel counts written next
  // would otherwise be read as cm or inches. Checking the button from code does not emit
  // idClicked, so RadioGroup1Click does not run here.
  RadioGroup1Items->button(0)->setChecked(true);
  Edit1->setText(QString::number(fCurW));
  Edit2->setText(QString::number(fCurH));
  Edit4->setText(QStringLiteral("100"));
  Edit5->setText(QStringLiteral("100"));
  // The ratio is width divided by height of the image as shown, not of the size being typed, so
  // repeated edits do not let it drift. The fallback of 1 avoids a division by zero when there is
  // no image.
  fAspect = fCurH > 0 ? static_cast<long double>(fCurW) / static_cast<long double>(fCurH) : 1.0L;
  CheckBox1->setChecked(true);
  {
    // Moving to row 0 would otherwise run ListBox1Click and put 640 by 480 into the labels.
    const QSignalBlocker block(ListBox1);
    ListBox1->setCurrentRow(0);
  }
  SetMode(1);
  SetNewSize(fCurW, fCurH);
  // The window paints once shown; running pending events here, inside the
  // show, would let them act on a window that is not yet modal.
}

// Takes modes 1 to 4. The radio buttons are not auto-exclusive, so a click on the checked one
// unchecks it; setting all four states here checks it again. setChecked does not emit clicked, so
// the handlers are not re-entered.
void TResizeForm::SetMode(int mode) {
  QRadioButton* radios[] = {RadioButton1, RadioButton2, RadioButton3, RadioButton4};
  for (int i = 0; i < 4; ++i) {
    radios[i]->setChecked(i == mode - 1);
    for (QWidget* w : fModeControls[i]) w->setEnabled(i == mode - 1);
  }
}

// ---- Numbers ----

bool TResizeForm::ReadNumber(const QLineEdit* edit, double& v) const {
  const QString text = edit->text();
  if (text.isEmpty()) {
    v = 0;
    return true;
  }
  bool ok = false;
  // Digits may also arrive by pasting, which the key filter does not check, so the text can be
  // anything here. On false the callers leave the labels alone.
  v = NumberLocale().toDouble(text, &ok);
  return ok && std::isfinite(v);
}

// Converts at fDpi, which Edit3KeyUp keeps above 0. At 96 DPI 21.17 cm is 800.13 and gives 800
// pixels; 8.33 inches is 799.68 and gives 800 too.
int64_t TResizeForm::ToPixels(double v) const {
  switch (Units()) {
    case 1:
      return RoundToPixels(static_cast<long double>(v) * fDpi / 2.54L);
    case 2:
      return RoundToPixels(static_cast<long double>(v) * fDpi);
    default:
      return RoundToPixels(v);
  }
}

// Rounds cm and inches to two decimals, the precision UnitText displays. At 96 DPI 800 pixels
// become 21.17 cm or 8.33 inches. The result is for display: on large sizes the two decimals may
// not convert back to the same pixel count.
double TResizeForm::FromPixels(int64_t p) const {
  switch (Units()) {
    case 1:
      return static_cast<double>(std::nearbyint(static_cast<long double>(p) * 2.54L / fDpi * 100) / 100);
    case 2:
      return static_cast<double>(std::nearbyint(static_cast<long double>(p) / fDpi * 100) / 100);
    default:
      return static_cast<double>(p);
  }
}

QString TResizeForm::UnitText(double v) const {
  const QLocale loc = NumberLocale();
  if (Units() == 0) return loc.toString(static_cast<qlonglong>(RoundToPixels(v)));
  // Up to two decimals, without trailing zeros.
  QString s = loc.toString(v, 'f', 2);
  const QString sep = loc.decimalPoint();
  if (s.contains(sep)) {
    while (s.endsWith(QLatin1Char('0'))) s.chop(1);
    // Once the zeros are gone a whole number still ends with the separator: "8.00" becomes "8."
    // and then "8", while "21.50" stops at "21.5".
    if (s.endsWith(sep)) s.chop(sep.size());
  }
  return s;
}

// setText raises no key event, so writing one edit from the handler of the other does not start a
// loop.
void TResizeForm::SetEdit(QLineEdit* edit, double v) { edit->setText(UnitText(v)); }

// Sizes that cannot be accepted, 0 included, are displayed too; only the Accept button reacts.
// Writing the labels elsewhere would leave that button out of date.
void TResizeForm::SetNewSize(int64_t w, int64_t h) {
  Label9->setText(QString::number(w));
  Label11->setText(QString::number(h));
  UpdateOK();
}

// Decides whether the labels hold a size that may be resampled. The limit of int32_t is needed
// because FormCloseQuery casts both sides to it, and it is tested before the pixel count. w and h
// are assigned even when the answer is false, so use them only after true.
bool TResizeForm::NewSize(int64_t& w, int64_t& h) const {
  bool okW = false, okH = false;
  w = Label9->text().toLongLong(&okW);
  h = Label11->text().toLongLong(&okH);
  return okW && okH && w >= 1 && h >= 1 && w <= std::numeric_limits<int32_t>::max() &&
         h <= std::numeric_limits<int32_t>::max() && IEPixelCountAllowed(w, h);
}

void TResizeForm::UpdateOK() {
  int64_t w, h;
  bt_OK->setEnabled(NewSize(w, h));
}

// ---- Modes ----

void TResizeForm::RadioButton1Click() {
  SetMode(1);
  double w, h;
  if (ReadNumber(Edit1, w) && ReadNumber(Edit2, h)) SetNewSize(ToPixels(w), ToPixels(h));
}

// Takes both percentages of the image's own size, not of the last new size. For a width of 1025,
// 50 per cent is 512.5 and gives 512. If either field is not a number, the labels stay.
void TResizeForm::PercentSize() {
  double pw, ph;
  if (ReadNumber(Edit4, pw) && ReadNumber(Edit5, ph))
    SetNewSize(RoundToPixels(static_cast<long double>(pw) * fCurW / 100),
               RoundToPixels(static_cast<long double>(ph) * fCurH / 100));
}

void TResizeForm::RadioButton2Click() {
  SetMode(2);
  PercentSize();
}

void TResizeForm::RadioButton3Click() {
  SetMode(3);
  ListBox1Click();
}

void TResizeForm::RadioButton4Click() {
  SetMode(4);
  // Halving and doubling start from the percentages in Edit4 and Edit5, which is the image's own
  // size while both are 100. A size picked in the list or typed in mode 1 is dropped here.
  PercentSize();
}

void TResizeForm::ListBox1Click() {
  const int row = ListBox1->currentRow();
  // The row is -1 when nothing is selected; the labels then keep their size.
  if (row < 0 || row >= static_cast<int>(std::size(kStandardSizes))) return;
  SetNewSize(kStandardSizes[row].W, kStandardSizes[row].H);
}

void TResizeForm::RadioGroup1Click() {
  bool okW = false, okH = false;
  const int64_t w = Label9->text().toLongLong(&okW);
  const int64_t h = Label11->text().toLongLong(&okH);
  if (!okW || !okH) return;
  SetEdit(Edit1, FromPixels(w));
  SetEdit(Edit2, FromPixels(h));
}

// ---- Size edits ----

void TResizeForm::SizeKeyUp(bool width, bool exit) {
  QLineEdit* own = width ? Edit1 : Edit2;
  QLineEdit* other = width ? Edit2 : Edit1;
  // Leaving a field empty restores the image's size in both edits. While typing, an empty field is
  // left alone so that a new number can be entered.
  if (exit && own->text().isEmpty()) {
    SetEdit(Edit1, FromPixels(fCurW));
    SetEdit(Edit2, FromPixels(fCurH));
    SetNewSize(fCurW, fCurH);
    return;
  }
  double v;
  // Text that is not a number leaves the labels as they were.
  if (!ReadNumber(own, v)) return;
  if (CheckBox1->isChecked()) {
    // The partner is rounded to hundredths, by scaling by 100 before nearbyint. For a 1920 by 1080
    // image a width of 1000 gives 562.5; in pixel units both the edit and the label then show 562.
    const long double scaled = width ? static_cast<long double>(v) * 100 / fAspect
                                     : static_cast<long double>(v) * 100 * fAspect;
    const double o = static_cast<double>(std::nearbyint(scaled) / 100);
    SetEdit(other, o);
    // The other side's pixels from the value itself, so that a display cut at
    // the field's length never shifts them.
    const double shown = Units() == 0 ? static_cast<double>(RoundToPixels(o)) : o;
    const int64_t pOwn = ToPixels(v), pOther = ToPixels(shown);
    SetNewSize(width ? pOwn : pOther, width ? pOther : pOwn);
  } else {
    // Without this an emptied field would read as 0 and wipe the size during typing.
    if (own->text().isEmpty()) return;
    double o;
    if (!ReadNumber(other, o)) return;
    const int64_t pOwn = ToPixels(v), pOther = ToPixels(o);
    SetNewSize(width ? pOwn : pOther, width ? pOther : pOwn);
  }
}

void TResizeForm::Edit1KeyUp() { SizeKeyUp(true, false); }
void TResizeForm::Edit1Exit() { SizeKeyUp(true, true); }
void TResizeForm::Edit2KeyUp() { SizeKeyUp(false, false); }
void TResizeForm::Edit2Exit() { SizeKeyUp(false, true); }

// ---- Per cent edits ----

void TResizeForm::PercentKeyUp(bool width, bool exit) {
  QLineEdit* own = width ? Edit4 : Edit5;
  QLineEdit* other = width ? Edit5 : Edit4;
  if (CheckBox1->isChecked()) {
    if (exit && own->text().isEmpty()) {
      Edit4->setText(QStringLiteral("100"));
      Edit5->setText(QStringLiteral("100"));
      SetNewSize(fCurW, fCurH);
      return;
    }
    double p;
    if (!ReadNumber(own, p)) return;
    // The text is copied as typed, so an emptied field empties its partner too; both then read as
    // 0 and Accept is disabled until a number is entered.
    other->setText(own->text());
    SetNewSize(RoundToPixels(static_cast<long double>(p) * fCurW / 100),
               RoundToPixels(static_cast<long double>(p) * fCurH / 100));
  } else {
    double p;
    if (!ReadNumber(own, p)) return;
    bool okW = false, okH = false;
    int64_t w = Label9->text().toLongLong(&okW);
    int64_t h = Label11->text().toLongLong(&okH);
    if (!okW) w = 0;
    if (!okH) h = 0;
    if (width)
      w = RoundToPixels(static_cast<long double>(p) * fCurW / 100);
    else
      h = RoundToPixels(static_cast<long double>(p) * fCurH / 100);
    SetNewSize(w, h);
  }
}

void TResizeForm::Edit4KeyUp() { PercentKeyUp(true, false); }
void TResizeForm::Edit4Exit() { PercentKeyUp(true, true); }
void TResizeForm::Edit5KeyUp() { PercentKeyUp(false, false); }
void TResizeForm::Edit5Exit() { PercentKeyUp(false, true); }

// ---- DPI ----

void TResizeForm::Edit3KeyUp() {
  bool ok = false;
  const int d = Edit3->text().toInt(&ok);
  // An empty field or 0 stands for the screen's DPI, so no conversion divides by zero.
  fDpi = ok && d > 0 ? d : ScreenDpi();
  RadioGroup1Click();
}

void TResizeForm::Edit3Exit() {
  bool ok = false;
  const int d = Edit3->text().toInt(&ok);
  if (!ok || d <= 0) Edit3->setText(QString::number(ScreenDpi()));
  // Runs after the text was corrected, so fDpi matches what the field shows.
  Edit3KeyUp();
}

void TResizeForm::bt_ScreenDPIClick() {
  fDpi = ScreenDpi();
  Edit3->setText(QString::number(fDpi));
  RadioGroup1Click();
}

// ---- Half and Double ----

void TResizeForm::bt_HalfClick() {
  bool okW = false, okH = false;
  const int64_t w = Label9->text().toLongLong(&okW);
  const int64_t h = Label11->text().toLongLong(&okH);
  if (!okW || !okH) return;
  SetNewSize(RoundToPixels(static_cast<long double>(w) / 2), RoundToPixels(static_cast<long double>(h) / 2));
}

// The labels are clamped to 2^53 at most, so doubling them cannot overflow 64 bits before the
// limit is checked.
void TResizeForm::bt_DoubleClick() {
  bool okW = false, okH = false;
  const int64_t w = Label9->text().toLongLong(&okW);
  const int64_t h = Label11->text().toLongLong(&okH);
  if (!okW || !okH) return;
  // A size past the pixel limit is never asked for: the labels stay.
  if (!IEPixelCountAllowed(w * 2, h * 2)) return;
  SetNewSize(w * 2, h * 2);
}

// ---- Keys and focus ----

bool TResizeForm::SizeKeyPress(QLineEdit* edit, const QString& text) {
  const QChar c = text.at(0);
  if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return false;
  if (c == QLatin1Char('.') || c == QLatin1Char(',')) {
    // Either separator becomes the locale's, once per field.
    const QString sep = NumberLocale().decimalPoint();
    QString rest = edit->text();
    // insert replaces the selection, so a separator inside the selected text does not count as
    // already present.
    if (edit->hasSelectedText()) rest.remove(edit->selectionStart(), edit->selectedText().size());
    if (!rest.contains(sep)) edit->insert(sep);
  }
  return true;
}

// Used for the percentages and the DPI, which are typed as whole numbers.
bool TResizeForm::DigitKeyPress(const QString& text) {
  const QChar c = text.at(0);
  return !(c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

// Returning true swallows the event; false lets the edit process it as usual.
bool TResizeForm::eventFilter(QObject* watched, QEvent* event) {
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (!edit) return QDialog::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      // Enter applies the DPI and ends here, so the dialog does not see the key and cannot press
      // its default button. In the other edits Enter passes on.
      if (edit == Edit3 && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
        Edit3KeyUp();
        return true;
      }
      const QString text = key->text();
      // Only typed characters are filtered: navigation keys, backspace,
      // Delete and shortcuts pass.
      if (text.isEmpty() || text.at(0).unicode() < 0x20 || text.at(0).unicode() == 0x7F ||
          (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
        return false;
      if (edit == Edit1 || edit == Edit2) return SizeKeyPress(edit, text);
      return DigitKeyPress(text);
    }
    case QEvent::KeyRelease: {
      // A held key sends repeated releases; only the real one recalculates.
      if (static_cast<QKeyEvent*>(event)->isAutoRepeat()) return false;
      if (edit == Edit1) Edit1KeyUp();
      else if (edit == Edit2) Edit2KeyUp();
      else if (edit == Edit3) Edit3KeyUp();
      else if (edit == Edit4) Edit4KeyUp();
      else if (edit == Edit5) Edit5KeyUp();
      return false;
    }
    case QEvent::FocusOut: {
      // Leaving a field for another control of the window (not the window
      // losing the focus as a whole).
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason || !isVisible()) return false;
      if (edit == Edit1) Edit1Exit();
      else if (edit == Edit2) Edit2Exit();
      else if (edit == Edit3) Edit3Exit();
      else if (edit == Edit4) Edit4Exit();
      else if (edit == Edit5) Edit5Exit();
      return false;
    }
    default:
      return QDialog::eventFilter(watched, event);
  }
}

// ---- Closing ----

void TResizeForm::FormCloseQuery(int result) {
  // Reads the labels once more instead of relying on the button's state, so a size that NewSize
  // refuses is not resampled.
  if (result != 1 || !MainForm || !MainForm->BasicImage) return;
  int64_t w, h;
  if (!NewSize(w, h)) return;
  // The current size changes nothing: the Easel and its undo stay.
  TIEBitmap* image = MainForm->BasicImage->IEBitmap();
  if (w == image->Width() && h == image->Height()) return;
  // The index is -1 when the combo box has no selection; Lanczos3 is used then.
  const int index = cmbFilter->currentIndex();
  const TResampleFilter filter =
      index >= 0 && index < static_cast<int>(std::size(kFilters)) ? kFilters[index].Filter : rfLanczos3;
  // The lambda holds w, h and filter by reference, so it must not be kept beyond this call. The
  // casts lose nothing, as NewSize has checked the range.
  AcceptOntoEasel([&](TIEBitmap&, TVizidAdProc& proc) {
    proc.Resample(static_cast<int32_t>(w), static_cast<int32_t>(h), filter);
  });
  MainForm->UpdateZoomLabel();
}

void CreateResizeForm() { CreateEaselToolForm(ResizeForm, &TEaselTools::ShowResize); }

// Names the same pointer and launcher member as CreateResizeForm; change the two together.
void FreeResizeForm() { FreeEaselToolForm(ResizeForm, &TEaselTools::ShowResize); }
