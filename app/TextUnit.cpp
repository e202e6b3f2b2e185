/*
 * Lets the user place texts as objects on a copy of the Easel's image and merges them into that
 * image on "Accept". FormShow resets the controls, takes the copy and adds a first text through
 * SetupTextObject. From then on values run both ways: a control's handler writes to the selected
 * objects, and a selection loads an object's values into the controls while their handlers are
 * kept quiet. Sizes are kept as a percentage of the image height, which the free functions turn
 * into pixels. Accepting takes the merge function and the copy out of the view before the window
 * hides, and AcceptOntoEasel runs the merge.
 */
#include "app/TextUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "processing/vizidadproc.h"
#include "views/ievect.h"
#include "views/iewindowutils.h"

TTextForm* TextForm = nullptr;

namespace {

struct TTextStyleEntry {
  const char* Name;
  uint8_t Styles;
};
// The row number is the index in cb_FontStyle, which the constructor fills in this order. All
// eight combinations of bold, italic and underline are here, so TextStyleIndex finds a row for
// each of them.
const TTextStyleEntry kTextStyles[TextStyleCount] = {
    {"Normal", 0},
    {"Normal, Underline", fsUnderline},
    {"Bold", fsBold},
    {"Bold, Underline", fsBold | fsUnderline},
    {"Italic", fsItalic},
    {"Italic, Underline", fsItalic | fsUnderline},
    {"Bold, Italic", fsBold | fsItalic},
    {"Bold,Italic,Underline", fsBold | fsItalic | fsUnderline},
};

struct TTextColorEntry {
  const char* Name;
  // Blue is the high byte and red the low one: 0xF0CAA6 is red 166, green 202, blue 240.
  TColor Color;
};
// The standard colours, then money green, sky blue, cream and medium gray ($BBGGRR).
const TTextColorEntry kTextColors[TextColorCount] = {
    {"Black", clBlack},       {"Maroon", clMaroon},   {"Green", clGreen},          {"Olive", clOlive},
    {"Navy", clNavy},         {"Purple", clPurple},   {"Teal", clTeal},            {"Gray", clGray},
    {"Silver", clSilver},     {"Red", clRed},         {"Lime", clLime},            {"Yellow", clYellow},
    {"Blue", clBlue},         {"Fuchsia", clFuchsia}, {"Aqua", clAqua},            {"White", clWhite},
    {"Money Green", 0xC0DCC0}, {"Sky Blue", 0xF0CAA6}, {"Cream", 0xF0FBFF},        {"Medium Gray", 0xA4A0A0},
};

// Object kinds, styles and alignment as the view stores them.
constexpr int32_t kTextKind = iokText;
constexpr uint8_t kJustified = 3;

// In the default rounding mode a tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4,
// where std::round would give 3 and 4.
int32_t RoundEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

QIcon Swatch(TColor c) {
  QPixmap pm(16, 12);
  pm.fill(ColorToQColor(c));
  QPainter p(&pm);
  p.setPen(Qt::black);
  // A one-pixel outline reaches one pixel beyond the size given to drawRect, so 15 x 11 puts the
  // border on the last pixels of the 16 x 12 pixmap.
  p.drawRect(0, 0, pm.width() - 1, pm.height() - 1);
  return QIcon(pm);
}

}  // namespace

const char* TextStyleName(int32_t index) {
  return index >= 0 && index < TextStyleCount ? kTextStyles[index].Name : "";
}

// An index outside the table, such as the -1 of a combo box without a choice, means no styles.
uint8_t TextStyleSet(int32_t index) { return index >= 0 && index < TextStyleCount ? kTextStyles[index].Styles : 0; }

int32_t TextStyleIndex(uint8_t styles) {
  // Other style bits are masked off first, or a font carrying one would match no row. Bold with
  // underline gives index 3.
  const uint8_t s = styles & (fsBold | fsItalic | fsUnderline);
  for (int32_t i = 0; i < TextStyleCount; ++i)
    if (kTextStyles[i].Styles == s) return i;
  return 0;
}

TColor TextColorValue(int32_t index) {
  return index >= 0 && index < TextColorCount ? kTextColors[index].Color : clBlack;
}

const char* TextColorName(int32_t index) {
  return index >= 0 && index < TextColorCount ? kTextColors[index].Name : "";
}

// A 480-pixel image at 10 percent gives 48. A very small image can give 0, which TextFittingWidth
// handles apart.
int32_t TextHeightPixels(int32_t imageHeight, int32_t percent) {
  return RoundEven(double(imageHeight) * percent / 100.0);
}

// The width is 6.5 times the unrounded height: 480 pixels at 10 percent give 312. TextObjectWidth
// gives the same for 15 characters, the length of the default text "This is my text".
int32_t TextNewObjectWidth(int32_t imageHeight, int32_t percent) {
  return RoundEven(double(imageHeight) * percent / 100.0 * 6.5);
}

// The width grows with the number of characters, at 6.5 / 15 of the height for each: 480 pixels at
// 10 percent give 312 for 15 characters and 624 for 30.
int32_t TextObjectWidth(int32_t imageHeight, int32_t percent, int64_t length) {
  // An empty text would make the object 0 wide, invisible and never hit.
  return std::max(1, RoundEven(double(imageHeight) * percent / 100.0 * double(length) * 6.5 / 15.0));
}

// Returns the rule's width or, if the text needs more, its measured width plus a margin; the
// result is never below ruleWidth. With a rule of 312, a measure of 330 and a height of 48 the
// margin is 4 and the result 334.
int32_t TextFittingWidth(int32_t ruleWidth, const std::string& fontName, int32_t fontHeight, uint8_t styles,
                         const std::string& text) {
  if (text.empty() || fontHeight == 0) return ruleWidth;
  // Measured as the objects' drawing measures (the platform canvas).
  TBitmap scratch(1, 1, pf24bit);
  TCanvas& c = scratch.Canvas();
  TFont font;
  font.Name = fontName.empty() ? std::string("Arial") : fontName;
  font.Height = fontHeight;
  font.Style = styles;
  c.Font = font;
  // The drawing may place the text a pixel or two off its measure
  // (antialiasing, rounding): a margin of a tenth of the height, at least 2.
  const int64_t needed = int64_t{c.TextWidth(text)} + std::max(2, std::abs(fontHeight) / 10);
  // The sum is made in 64 bits, so a very long text stops at INT32_MAX instead of wrapping to a
  // negative width.
  return static_cast<int32_t>(std::clamp<int64_t>(needed, ruleWidth, INT32_MAX));
}

// Counts UTF-8 code points, not bytes: bytes of the form 10xxxxxx continue a character and are
// skipped. An "é" stored as C3 A9 counts once, so accented text does not get a box twice too wide.
int64_t TextCharCount(const std::string& text) {
  int64_t n = 0;
  for (const char c : text)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

TTextForm::TTextForm(QWidget* parent) : TEaselToolForm(parent) {
  setObjectName(QStringLiteral("TextForm"));
  setWindowTitle(QStringLiteral("Add Text"));
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(731, 458);
  TGradientPanel* back = AddGradientBack();

  auto* row = new QHBoxLayout(back);
  row->setContentsMargins(0, 0, 8, 8);
  row->setSpacing(8);
  TextImage = new TVizidAdVect(back);
  TextImage->setObjectName(QStringLiteral("TextImage"));
  // Of the window's 731 pixels the view takes 525; after the 8 of spacing and the 8 of right
  // margin the side column has 190.
  TextImage->setFixedSize(525, 458);
  row->addWidget(TextImage);

  auto* side = new QVBoxLayout();
  side->setContentsMargins(0, 8, 0, 0);
  side->setSpacing(6);
  row->addLayout(side, 1);

  cb_Font = new QFontComboBox(back);
  cb_Font->setObjectName(QStringLiteral("cb_Font"));
  // Outline fonts only: the text is drawn at any height. A list to pick
  // from: a typed name could name no font.
  cb_Font->setFontFilters(QFontComboBox::ScalableFonts);
  cb_Font->setEditable(false);
  side->addWidget(cb_Font);

  GroupBoxHeight = new QGroupBox(QStringLiteral("Font Height"), back);
  GroupBoxHeight->setObjectName(QStringLiteral("GroupBoxHeight"));
  auto* hg = new QHBoxLayout(GroupBoxHeight);
  tb_FontHeight = new QSlider(Qt::Horizontal, GroupBoxHeight);
  tb_FontHeight->setObjectName(QStringLiteral("tb_FontHeight"));
  tb_FontHeight->setRange(1, 50);
  tb_FontHeight->setTickInterval(5);
  tb_FontHeight->setTickPosition(QSlider::TicksBelow);
  tb_FontHeight->setValue(10);
  hg->addWidget(tb_FontHeight, 1);
  se_FontHeight = new QSpinBox(GroupBoxHeight);
  se_FontHeight->setObjectName(QStringLiteral("se_FontHeight"));
  // The range must equal the slider's: each control copies its value into the other, and a
  // narrower range would clamp it on the way.
  se_FontHeight->setRange(1, 50);
  se_FontHeight->setValue(10);
  hg->addWidget(se_FontHeight);
  side->addWidget(GroupBoxHeight);

  cb_FontStyle = new QComboBox(back);
  cb_FontStyle->setObjectName(QStringLiteral("cb_FontStyle"));
  for (const TTextStyleEntry& s : kTextStyles) cb_FontStyle->addItem(QString::fromUtf8(s.Name));
  side->addWidget(cb_FontStyle);

  cb_SoftShadow = new QCheckBox(QStringLiteral("Soft Shadow"), back);
  cb_SoftShadow->setObjectName(QStringLiteral("cb_SoftShadow"));
  side->addWidget(cb_SoftShadow);

  cb_FontColor = new QComboBox(back);
  cb_FontColor->setObjectName(QStringLiteral("cb_FontColor"));
  // The colour itself travels as the item's data. ChosenColor and ColorIndex read it from there,
  // so they do not depend on the order or the names of the items.
  for (const TTextColorEntry& c : kTextColors)
    cb_FontColor->addItem(Swatch(c.Color), QString::fromUtf8(c.Name), QVariant::fromValue<int>(c.Color));
  side->addWidget(cb_FontColor);

  GroupBoxTransparency = new QGroupBox(QStringLiteral("Text Transparency"), back);
  GroupBoxTransparency->setObjectName(QStringLiteral("GroupBoxTransparency"));
  auto* tg = new QHBoxLayout(GroupBoxTransparency);
  tb_Transparent = new QSlider(Qt::Horizontal, GroupBoxTransparency);
  tb_Transparent->setObjectName(QStringLiteral("tb_Transparent"));
  tb_Transparent->setRange(0, 255);
  tb_Transparent->setTickInterval(15);
  tb_Transparent->setTickPosition(QSlider::TicksBelow);
  tb_Transparent->setValue(255);
  tg->addWidget(tb_Transparent, 1);
  se_TextTransparent = new QSpinBox(GroupBoxTransparency);
  se_TextTransparent->setObjectName(QStringLiteral("se_TextTransparent"));
  se_TextTransparent->setRange(0, 255);
  se_TextTransparent->setValue(255);
  tg->addWidget(se_TextTransparent);
  side->addWidget(GroupBoxTransparency);

  auto button = [&](const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromUtf8(caption), back);
    b->setObjectName(QString::fromLatin1(name));
    // Return belongs to the in-place editor, never to a button.
    b->setAutoDefault(false);
    return b;
  };
  auto* objects = new QHBoxLayout();
  bt_AddNewText = button("bt_AddNewText", "New");
  bt_DeleteObject = button("bt_DeleteObject", "Delete");
  objects->addWidget(bt_AddNewText);
  objects->addWidget(bt_DeleteObject);
  side->addLayout(objects);
  side->addStretch(1);
  bt_AcceptText = button("bt_AcceptText", "Accept");
  bt_Cancel = button("bt_Cancel", "Cancel");
  side->addWidget(bt_AcceptText);
  side->addWidget(bt_Cancel);

  // The view's callbacks read the controls, so this comes after all of them exist. The signals are
  // connected later still, so the initial values set above run no handler.
  FormCreate();

  // Wraps a handler without parameters for a signal of any signature: the signal's arguments are
  // dropped and the handler reads the control instead. The inner lambdas hold the member pointer
  // by value, because this helper is gone when the signals fire.
  auto guarded = [this](void (TTextForm::*handler)()) {
    return [this, handler] { IEGuardedHandler([this, handler] { (this->*handler)(); }); };
  };
  connect(cb_Font, &QFontComboBox::currentFontChanged, this, guarded(&TTextForm::cb_FontChange));
  connect(cb_FontStyle, &QComboBox::currentIndexChanged, this, guarded(&TTextForm::cb_FontStyleChange));
  connect(cb_FontColor, &QComboBox::currentIndexChanged, this, guarded(&TTextForm::cb_FontColorChange));
  connect(cb_SoftShadow, &QCheckBox::toggled, this, guarded(&TTextForm::cb_SoftShadowClick));
  connect(tb_FontHeight, &QSlider::valueChanged, this, guarded(&TTextForm::tb_FontHeightChange));
  connect(se_FontHeight, &QSpinBox::valueChanged, this, guarded(&TTextForm::se_FontHeightChange));
  connect(tb_Transparent, &QSlider::valueChanged, this, guarded(&TTextForm::tb_TransparentChange));
  connect(se_TextTransparent, &QSpinBox::valueChanged, this, guarded(&TTextForm::se_TextTransparentChange));
  connect(bt_AddNewText, &QPushButton::clicked, this, guarded(&TTextForm::bt_AddNewTextClick));
  connect(bt_DeleteObject, &QPushButton::clicked, this, guarded(&TTextForm::bt_DeleteObjectClick));
  connect(bt_AcceptText, &QPushButton::clicked, this, guarded(&TTextForm::bt_AcceptTextClick));
  connect(bt_Cancel, &QPushButton::clicked, this, [this] { bt_CancelClick(); });
}

TTextForm::~TTextForm() {
  // The view's events reach this window: none may run while it goes.
  TextImage->OnSelectObject = nullptr;
  TextImage->OnNewObject = nullptr;
}

void TTextForm::FormCreate() {
  TVizidAdVect* v = TextImage;
  v->SetBackground(clWhite);
  v->SetBackgroundStyle(iebsGradient);
  v->SetGradientEndColor(0xCCE6FF);
  v->SetAutoFit(true);
  v->SetMouseInteract(miSelect);
  // The copy is merged in place; a history of it would only hold memory.
  v->GetProc()->AutoUndo = false;
  v->OnSelectObject = [this](TObject*) { TextImageSelectObject(); };
  v->OnNewObject = [this](TObject*, int32_t h) { TextImageNewObject(h); };
}

// At least 1, because TextImageSelectObject divides by it.
int32_t TTextForm::ImageHeight() const { return std::max(1, TextImage->IEBitmap()->Height()); }

TColor TTextForm::ChosenColor() const {
  const QVariant d = cb_FontColor->currentData();
  return d.isValid() ? static_cast<TColor>(d.toInt()) : clBlack;
}

// Answers -1 for a colour that is not in the list; a caller with a colour from an object has to
// test for it.
int32_t TTextForm::ColorIndex(TColor c) const {
  for (int32_t i = 0; i < cb_FontColor->count(); ++i)
    if (static_cast<TColor>(cb_FontColor->itemData(i).toInt()) == c) return i;
  return -1;
}

void TTextForm::showEvent(QShowEvent* event) {
  IECenterWindow(this);
  IEGuardedHandler([this] { FormShow(); });
  QDialog::showEvent(event);
}

void TTextForm::FormShow() {
  {
    // The font box is not blocked: it follows its own change to know its
    // current font (blocked, it would take the next choice of the font it
    // had as no change); its handler stays quiet instead.
    const TQuietFont quiet(fQuietFont);
    const QSignalBlocker b2(cb_FontStyle), b3(cb_FontColor), b4(tb_FontHeight), b5(se_FontHeight),
        b6(cb_SoftShadow), b7(tb_Transparent), b8(se_TextTransparent);
    if (cb_Font->count() > 0) cb_Font->setCurrentIndex(0);
    cb_FontStyle->setCurrentIndex(0);
    cb_FontColor->setCurrentIndex(ColorIndex(clBlack));
    tb_FontHeight->setValue(10);
    se_FontHeight->setValue(10);
    cb_SoftShadow->setChecked(false);
    tb_Transparent->setValue(255);
    se_TextTransparent->setValue(255);
  }
  TVizidAdVect* v = TextImage;
  v->RemoveAllObjects();
  v->Blank();
  // The copy has to be in the view before SetupTextObject runs, since the text's size is taken
  // from the image's height. The old objects go first, so none of them ends up on the new image.
  TakeEaselCopy(*v->IEBitmap());
  v->Update();
  SetupTextObject();
}

// Fills the template object from the controls and then adds a text made from it. Whatever the new
// text should start with has to be set before AddNewObject.
void TTextForm::SetupTextObject() {
  TVizidAdVect* v = TextImage;
  const int32_t H = ImageHeight(), p = se_FontHeight->value();
  const TColor color = ChosenColor();
  const int32_t height = TextHeightPixels(H, p);
  v->CenterMoveGrip = false;
  v->SetObjKind(IEV_TEMPLATE, kTextKind);
  v->SetObjLeft(IEV_TEMPLATE, 5);
  v->SetObjTop(IEV_TEMPLATE, 5);
  v->SetObjWidth(IEV_TEMPLATE, TextNewObjectWidth(H, p));
  v->SetObjHeight(IEV_TEMPLATE, height);
  v->SetObjTextAutoSize(IEV_TEMPLATE, true);
  v->SetObjAntialias(true);
  // The template keeps the text it was last given.
  if (v->GetObjText(IEV_TEMPLATE).empty()) v->SetObjText(IEV_TEMPLATE, "This is my text");
  v->SetObjTransparency(IEV_TEMPLATE, se_TextTransparent->value());
  v->SetObjPenColor(IEV_TEMPLATE, color);
  // The brush is clear and paints nothing, yet its colour matters: TextImageSelectObject reads the
  // text's colour back from it. It has to stay equal to the font's colour.
  v->SetObjBrushColor(IEV_TEMPLATE, color);
  v->SetObjBrushStyle(IEV_TEMPLATE, bsClear);
  v->SetObjPenStyle(IEV_TEMPLATE, psClear);
  TFont font;
  font.Name = cb_Font->currentText().toStdString();
  font.Height = height;
  font.Style = TextStyleSet(cb_FontStyle->currentIndex());
  font.Color = color;
  v->SetObjFont(IEV_TEMPLATE, font);
  v->SetObjTextAlign(IEV_TEMPLATE, kJustified);
  // Comes after the text and the font are set, because it measures with what the object holds. It
  // matters when the template's text is longer than the default one, for which the rule's width
  // was made.
  FitTextWidth(IEV_TEMPLATE);
  v->SetObjLayeredDrawing(true);
  if (TIEVSoftShadow* shadow = v->GetObjSoftShadow(IEV_TEMPLATE)) shadow->Enabled = cb_SoftShadow->isChecked();
  v->AddNewObject();
  v->AutoEditNewText = true;
  v->SelectObject(IEV_LAST);
  v->Update();
  // The flag is added to the modes already in force, whereas TextImageNewObject replaces the whole
  // set with it.
  v->SetObjMouseInteract(v->GetObjMouseInteract() | oiSelectObjects);
}

void TTextForm::bt_AddNewTextClick() {
  // The earlier selection is dropped first, so that the next change of a control reaches only the
  // new text.
  TextImage->UnselectAllObjects();
  SetupTextObject();
}

void TTextForm::bt_DeleteObjectClick() {
  TVizidAdVect* v = TextImage;
  // Removing an object takes it out of the selection: the handles are read first.
  std::vector<int32_t> selected;
  for (int32_t i = v->SelectedObjectCount() - 1; i >= 0; --i) selected.push_back(v->GetSelectedObject(i));
  for (const int32_t h : selected) v->RemoveObject(h);
}

void TTextForm::TextImageNewObject(int32_t) { TextImage->SetObjMouseInteract(oiSelectObjects); }

void TTextForm::TextImageSelectObject() {
  TVizidAdVect* v = TextImage;
  if (v->SelectedObjectCount() == 0) return;
  // Setting a control fires its change handler, which would apply the value
  // back to every selected object (and the height's would recompute their
  // widths): only the user's changes apply. The font box is kept quiet, not
  // blocked (see FormShow).
  const TQuietFont quiet(fQuietFont);
  const QSignalBlocker b2(cb_FontStyle), b3(cb_FontColor), b4(tb_FontHeight), b5(se_FontHeight),
      b6(cb_SoftShadow), b7(tb_Transparent), b8(se_TextTransparent);
  const int32_t H = ImageHeight();
  // With several objects selected each pass overwrites the controls, so they end up showing the
  // object at selection index 0, the last one visited.
  for (int32_t i = v->SelectedObjectCount() - 1; i >= 0; --i) {
    const int32_t h = v->GetSelectedObject(i);
    const int32_t alpha = v->GetObjTransparency(h);
    tb_Transparent->setValue(alpha);
    se_TextTransparent->setValue(alpha);
    // Turns pixels back into a percentage: 48 in a 480-pixel image gives 10. In small images the
    // round trip is not exact: 10 percent of 45 is stored as 4 pixels and comes back as 9 percent.
    // The handlers are silent here, so the object's own height does not change by it.
    const int32_t percent = RoundEven(double(v->GetObjFontHeight(h)) * 100.0 / H);
    se_FontHeight->setValue(percent);
    tb_FontHeight->setValue(percent);
    // The comparison ignores case. A font missing from the box leaves the previous choice showing,
    // and so does a colour missing from its list below.
    const int font = cb_Font->findText(QString::fromStdString(v->GetObjFontName(h)), Qt::MatchFixedString);
    if (font >= 0) cb_Font->setCurrentIndex(font);
    cb_FontStyle->setCurrentIndex(TextStyleIndex(v->GetObjFontStyles(h)));
    const int32_t color = ColorIndex(v->GetObjBrushColor(h));
    if (color >= 0) cb_FontColor->setCurrentIndex(color);
    if (const TIEVSoftShadow* shadow = v->GetObjSoftShadow(h)) cb_SoftShadow->setChecked(shadow->Enabled);
  }
}

void TTextForm::cb_FontChange() {
  if (fQuietFont) return;
  TVizidAdVect* v = TextImage;
  const std::string name = cb_Font->currentText().toStdString();
  for (int32_t i = v->SelectedObjectCount() - 1; i >= 0; --i) {
    v->SetObjAntialias(true);
    v->SetObjFontName(v->GetSelectedObject(i), name);
    // Another font can be wider at the same height and would no longer fit the box. A narrower one
    // leaves the width as it is, since FitTextWidth only widens.
    FitTextWidth(v->GetSelectedObject(i));
    v->Update();
  }
}

void TTextForm::cb_FontStyleChange() {
  TVizidAdVect* v = TextImage;
  const uint8_t styles = TextStyleSet(cb_FontStyle->currentIndex());
  for (int32_t i = v->SelectedObjectCount() - 1; i >= 0; --i) {
    v->SetObjAntialias(true);
    v->SetObjFontStyles(v->GetSelectedObject(i), styles);
    FitTextWidth(v->GetSelectedObject(i));
    v->Update();
  }
}

void TTextForm::cb_FontColorChange() {
  TVizidAdVect* v = TextImage;
  const TColor color = ChosenColor();
  for (int32_t i = v->SelectedObjectCount() - 1; i >= 0; --i) {
    const int32_t h = v->GetSelectedObject(i);
    v->SetObjPenColor(h, color);
    v->SetObjBrushColor(h, color);
    v->SetObjBrushStyle(h, bsClear);
    v->SetObjPenStyle(h, psClear);
    // SetObjFont takes a whole font, so the name, height and styles are read back from each object
    // first. Otherwise a colour change would give all selected texts the same default font.
    TFont font;
    font.Name = v->GetObjFontName(h);
    font.Height = v->GetObjFontHeight(h);
    font.Style = v->GetObjFontStyles(h);
    font.Color = color;
    v->SetObjFont(h, font);
    v->Update();
  }
}

void TTextForm::cb_SoftShadowClick() {
  TVizidAdVect* v = TextImage;
  for (int32_t i = v->SelectedObjectCount() - 1; i >= 0; --i) {
    v->SetObjLayeredDrawing(true);
    if (TIEVSoftShadow* shadow = v->GetObjSoftShadow(v->GetSelectedObject(i)))
      shadow->Enabled = cb_SoftShadow->isChecked();
    v->Update();
  }
}

// Reads the percentage from se_FontHeight only, so both height handlers bring the two controls
// into step before they call it.
void TTextForm::ApplyFontHeight() {
  TVizidAdVect* v = TextImage;
  const int32_t H = ImageHeight(), p = se_FontHeight->value();
  const int32_t height = TextHeightPixels(H, p);
  for (int32_t i = v->SelectedObjectCount() - 1; i >= 0; --i) {
    const int32_t h = v->GetSelectedObject(i);
    v->SetObjFontHeight(h, height);
    // The width starts again from the character count, so a smaller height also narrows the box,
    // which FitTextWidth alone would not do. At 20 percent of 480 pixels, 15 characters give a box
    // of 624 x 96.
    v->SetObjWidth(h, TextObjectWidth(H, p, TextCharCount(v->GetObjText(h))));
    v->SetObjHeight(h, height);
    v->SetObjTextAlign(h, kJustified);
    // Must follow the new font height and width, since it reads both from the object.
    FitTextWidth(h);
    v->Update();
  }
}

// Works from the object's stored values, not from the controls, so in a mixed selection each text
// is measured in its own font.
void TTextForm::FitTextWidth(int32_t h) {
  TVizidAdVect* v = TextImage;
  const int32_t width = v->GetObjWidth(h);
  const int32_t fitting =
      TextFittingWidth(width, v->GetObjFontName(h), v->GetObjFontHeight(h), v->GetObjFontStyles(h), v->GetObjText(h));
  if (fitting > width) v->SetObjWidth(h, fitting);
}

void TTextForm::tb_FontHeightChange() {
  {
    // Without the blocker the spin box would answer with its own change handler, and every object
    // would be resized twice for one move of the slider.
    const QSignalBlocker b(se_FontHeight);
    se_FontHeight->setValue(tb_FontHeight->value());
  }
  ApplyFontHeight();
}

void TTextForm::se_FontHeightChange() {
  {
    const QSignalBlocker b(tb_FontHeight);
    tb_FontHeight->setValue(se_FontHeight->value());
  }
  ApplyFontHeight();
}

// Moves of the slider arrive here as well, through the spin box. The slider is blocked while it
// follows, so its handler is not entered again from here.
void TTextForm::se_TextTransparentChange() {
  {
    const QSignalBlocker b(tb_Transparent);
    tb_Transparent->setValue(se_TextTransparent->value());
  }
  TVizidAdVect* v = TextImage;
  const int32_t alpha = se_TextTransparent->value();
  for (int32_t i = v->SelectedObjectCount() - 1; i >= 0; --i) {
    v->SetObjTransparency(v->GetSelectedObject(i), alpha);
    v->Update();
  }
}

void TTextForm::tb_TransparentChange() {
  // The spin edit's own change applies the transparency.
  se_TextTransparent->setValue(tb_Transparent->value());
  cb_FontStyleChange();
}

void TTextForm::bt_AcceptTextClick() {
  TBusyCursor busy;
  TVizidAdVect* v = TextImage;
  // Without a text "Accept" adds nothing: the Easel and its undo stay.
  const bool any = v->ObjectCount() > 0;
  if (!any) {
    v->RemoveAllObjects();
    done(1);
    return;
  }
  // The texts are drawn into the window's copy of the image on the worker
  // that writes it onto the Easel: drawing into a large image takes seconds.
  const std::function<bool(TIEBitmap&)> merge = v->MergeObjectsLater(true);
  // The merge function has to be fetched while the objects still exist; only then can the view be
  // emptied.
  v->RemoveAllObjects();
  // The image leaves the window's view, so that the worker reads and writes
  // what nothing else does; the window goes at once (the busy cursor shows
  // on the main window until the Easel has the text).
  auto merged = std::make_shared<TIEBitmap>();
  v->IEBitmap()->MoveImageTo(merged.get());
  v->Blank();
  hide();
  // The callback holds merge by reference, a local of this method, so it must have finished when
  // AcceptOntoEasel returns.
  AcceptOntoEasel([merged, &merge](TIEBitmap& image, TVizidAdProc&) {
    // Thrown before AssignImage, so a failed merge leaves the image passed in as it was.
    if (!merge(*merged)) throw std::runtime_error("There is not enough memory to add the text to the image.");
    image.AssignImage(merged.get());
    if (merged->HasAlphaChannel())
      image.GetAlphaChannel()->Assign(static_cast<TIEBaseBitmap*>(merged->GetAlphaChannel()));
  });
  done(1);
}

// Result 2 means cancelled, against 1 for "Accept"; the Easel is not touched on this path.
void TTextForm::bt_CancelClick() {
  TextImage->RemoveAllObjects();
  done(2);
}

// The result is ignored: accepted or cancelled, the texts and the copied image are given up, and
// the next FormShow takes a fresh copy.
void TTextForm::FormCloseQuery(int) {
  TVizidAdVect* v = TextImage;
  v->RemoveAllObjects();
  v->Deselect();
  v->Clear();
  v->Blank();
}

// Creating and freeing name the same TEaselTools member, ShowText; a change to one has to be made
// in the other.
void CreateTextForm() { CreateEaselToolForm(TextForm, &TEaselTools::ShowText); }

void FreeTextForm() { FreeEaselToolForm(TextForm, &TEaselTools::ShowText); }
