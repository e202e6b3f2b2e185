/*
 * Runs the parameters preview dialog: the user picks encoding settings per file format on tabbed
 * pages and sees the source image beside its encoded look, with both sizes in bytes. Settings
 * travel from the caller's Params into the working copy fState, from there to the controls of the
 * active page, and back through the change handlers. A preview encodes the source view's image
 * with fState and shows the outcome in the result view; OK and Apply alone write fState back to
 * Params, for the active page only. fHandlersEnabled silences the handlers while controls are
 * filled by code, and fActivated holds back previews until the first set-up has finished.
 */
#include "dialogs/iopreviews.h"
#include "platform/base/processrole.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <span>

#include "core/iedraweffects.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "dialogs/iepalettedialog.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"

// A colour swatch that reports a click (the form's colour panels).
class TIOColorPanel : public QFrame {
public:
  explicit TIOColorPanel(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // Qt paints the palette's Window colour behind a child widget only with this switched on;
    // without it SetColor would change nothing on screen.
    setAutoFillBackground(true);
  }
  void SetColor(const TRGB& c) {
    fColor = c;
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(c.r, c.g, c.b));
    setPalette(p);
  }
  const TRGB& Color() const { return fColor; }
  std::function<void()> OnClick;

protected:
  // The click counts on release and only inside the panel, so a press that is dragged off the
  // swatch before letting go does nothing. A panel without an OnClick ignores the mouse.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) OnClick();
  }

private:
  TRGB fColor;
};

namespace {

constexpr const char* kResultFailed = "Result can not be shown but parameters may be entered";
// Stands in a size label as long as no size has been measured, and again after a failed preview.
constexpr const char* kNoSize = "---";

// The TIFF photometric items.
enum : uint8_t { phWhiteIsZero, phBlackIsZero, phRGB, phRGBPalette, phTranspMask, phCMYK, phYCbCr, phCIELab };

// A whole number of an edit; def for anything else.
int32_t NumberOr(const QString& text, int32_t def) {
  bool ok = false;
  // toInt accepts the text as a whole or not at all: an empty edit, "12a", "1.5" and a number
  // beyond the int range all give def, while " 12 " gives 12 thanks to the trimming.
  const int v = text.trimmed().toInt(&ok);
  return ok ? v : def;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// (samples, bits) of the colour items of BMP and PCX ("16M (32bit)" as "16M").
void BmpPair(int item, int32_t& samples, int32_t& bits) {
  switch (item) {
    case 0: samples = 1, bits = 1; break;
    case 1: samples = 1, bits = 4; break;
    case 2: samples = 1, bits = 8; break;
    // Items 3 and 4 both end here, so a BMP set to "16M (32bit)" is stored as 3 samples of 8 bits
    // and appears as "16M" when the record is loaded again.
    default: samples = 3, bits = 8; break;
  }
}
// (samples, bits) of the PNG and TGA items "B/W", "256", "16M".
void PngPair(int item, int32_t& samples, int32_t& bits) {
  switch (item) {
    case 0: samples = 1, bits = 1; break;
    case 1: samples = 1, bits = 8; break;
    default: samples = 3, bits = 8; break;
  }
}
// The full TIFF page's colour items: "B/W", "16", "256", "65536", "16M".
bool TiffPair(int item, int32_t& samples, int32_t& bits) {
  switch (item) {
    case 0: samples = 1, bits = 1; return true;
    case 1: samples = 1, bits = 4; return true;
    case 2: samples = 1, bits = 8; return true;
    case 3: samples = 1, bits = 16; return true;
    case 4: samples = 3, bits = 8; return true;
    default: return false;
  }
}

// An index outside the list selects nothing (-1) instead of a wrong item. The change handlers read
// -1 as "no choice made" and then keep most stored values as they are.
void SetIndex(QComboBox* c, int index) { c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1); }
void SetText(QLineEdit* e, const QString& text) {
  // Skipping an equal text keeps the cursor where the user is typing. With "75" typed into Edit22,
  // the slider's handler writes "75" back, and setText would move the cursor to the end.
  if (e->text() != text) e->setText(text);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w = 120) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  // The object name is the key by which ApplyLanguage finds the widget, so it has to match the
  // caption table there. The parent owns the label and deletes it.
  l->setObjectName(name);
  l->setGeometry(x, y, w, 15);
  return l;
}
QComboBox* MakeCombo(QWidget* parent, const char* name, std::initializer_list<const char*> items, int x, int y,
                     int w) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  // Qt selects the first item added to an empty combo box, so a list built here starts at index 0
  // and not at -1.
  for (const char* s : items) c->addItem(QString::fromUtf8(s));
  c->setGeometry(x, y, w, 22);
  return c;
}
QLineEdit* MakeEdit(QWidget* parent, const char* name, int x, int y, int w) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setGeometry(x, y, w, 21);
  return e;
}
QSpinBox* MakeSpin(QWidget* parent, const char* name, int max, int x, int y, int w) {
  auto* s = new QSpinBox(parent);
  s->setObjectName(name);
  s->setRange(0, max);
  s->setGeometry(x, y, w, 21);
  return s;
}
QSlider* MakeSlider(QWidget* parent, const char* name, int max, int ticks, int x, int y, int w) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setObjectName(name);
  // The range also limits later values: setValue(150) on a slider of 0 to 100 ends at 100. The
  // JPEG and JPEG 2000 edits rely on this to bring typed numbers into range.
  s->setRange(0, max);
  s->setTickInterval(ticks);
  s->setTickPosition(QSlider::TicksBelow);
  s->setGeometry(x, y, w, 26);
  return s;
}
QCheckBox* MakeCheck(QWidget* parent, const char* name, const char* text, int x, int y, int w = 150) {
  auto* c = new QCheckBox(QString::fromUtf8(text), parent);
  c->setObjectName(name);
  c->setGeometry(x, y, w, 18);
  return c;
}
QGroupBox* MakeGroup(QWidget* parent, const char* name, const char* title, int x, int y, int w, int h) {
  auto* g = new QGroupBox(QString::fromUtf8(title), parent);
  g->setObjectName(name);
  g->setGeometry(x, y, w, h);
  return g;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TIOPreviewsForm::TIOPreviewsForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("fIOPreviews");
  setWindowTitle("Parameters preview");
  setFixedSize(527, 425);
  fLZWAvailable = IETIFFLZWCompressProc.load() != nullptr;
  fPreviewTimer = new QTimer(this);
  // Single shot with an interval of 0 makes the timer fire once when the event loop runs next.
  // Starting it again before then only restarts it, which is how RequestPreview folds several
  // changes into one preview.
  fPreviewTimer->setSingleShot(true);
  fPreviewTimer->setInterval(0);
  connect(fPreviewTimer, &QTimer::timeout, this, [this] { UpdatePreview(); });
  BuildControls();
}

TIOPreviewsForm::~TIOPreviewsForm() = default;

// The new tab gets the next free index, while ActivePage and FormActivate use a TPage value
// directly as tab index. The calls must therefore come in the order of TPage, one for each page; a
// page added out of turn would shift all those behind it.
QWidget* TIOPreviewsForm::AddPage(TPage page, const char* name, const char* caption) {
  auto* w = new QWidget;
  w->setObjectName(name);
  PageControl1->addTab(w, caption);
  fPages[page] = w;
  return w;
}

// Needs the page to exist already, since it reads fPages. Every page has to get its labels here,
// because StateToControls, SetCompressedSize and ShowFailedPreview use the stored pointers without
// a check.
void TIOPreviewsForm::AddSizeLabels(TPage page, const char* origCaption, const char* origValue,
                                    const char* compCaption, const char* compValue) {
  QWidget* p = fPages[page];
  // The simplified pages keep their sizes under their one row of controls.
  const bool compact = page == pgJPEG2 || page == pgTIFF2 || page == pgGIF2;
  // Puts the four labels where the page has room. Most pages have both sizes side by side at y 144
  // and the simplified ones at y 61. The full TIFF page has its right half taken by GroupBox1, so
  // there the sizes are stacked at x 8: the original at 96 and the compressed one at 96 + 34 =
  // 130, with the values 16 lower.
  const int top = compact ? 61 : (page == pgTIFF1 ? 96 : 144);
  const int left2 = page == pgTIFF1 ? 8 : 208;
  const int top2 = page == pgTIFF1 ? top + 34 : top;
  fOrigCaption[page] = MakeLabel(p, origCaption, "Original size:", 8, top, 180);
  fOrigValue[page] = MakeLabel(p, origValue, kNoSize, 8, top + 16, 180);
  fCompCaption[page] = MakeLabel(p, compCaption, "Compressed size:", left2, top2, 180);
  fCompValue[page] = MakeLabel(p, compValue, kNoSize, left2, top2 + 16, 180);
}

void TIOPreviewsForm::BuildControls() {
  Label1 = MakeLabel(this, "Label1", "Source:", 5, 1);
  Label2 = MakeLabel(this, "Label2", "Result:", 227, 1);
  auto view = [this](const char* name, int x) {
    auto* v = new TVizidAdView(this);
    v->setObjectName(name);
    v->setGeometry(x, 17, 191, 135);
    v->SetBackground(clWhite);
    v->SetScrollBars(ssNone);
    // Both views report to the same bar. Progress scales the numbers, so that encoding in one view
    // and decoding in the other can share a single run from 0 to 100.
    v->SetOnProgress([this](TObject*, int per) { Progress(per); });
    return v;
  };
  VizidAd1 = view("VizidAd1", 6);
  VizidAd1->EnableInteractionHints = true;
  // Only the source view reports its zoom and scroll changes and the result view follows it. The
  // link runs one way, so the two cannot set each other off in a loop.
  VizidAd1->OnViewChange = [this](TObject*, int32_t) { SyncResultView(); };
  VizidAd2 = view("VizidAd2", 227);
  // The result's reductions keep no undo entries.
  VizidAd2->GetProc()->AutoUndo = false;
  VizidAd2->Blank();

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(6, 157, 412, 10);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(8, 172, 417, 217);

  auto button = [this](const char* name, const char* text, int y) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setObjectName(name);
    b->setGeometry(432, y, 87, 23);
    return b;
  };
  Button1 = button("Button1", "OK", 15);
  Button1->setDefault(true);
  Button2 = button("Button2", "Cancel", 43);
  // Push buttons in a QDialog are auto-default and take over the Enter key once focused. Turning
  // that off here and for the next two leaves Enter with OK.
  Button2->setAutoDefault(false);
  Button3 = button("Button3", "&Preview", 76);
  Button3->setAutoDefault(false);
  Button4 = button("Button4", "&Apply", 106);
  Button4->setAutoDefault(false);
  Button4->setEnabled(false);
  connect(Button1, &QPushButton::clicked, this, [this] {
    // The record is filled before accept, so whoever reacts to the dialog's acceptance already
    // finds the new values in Params.
    Button1Click();
    accept();
  });
  // Cancel only closes the dialog. Whatever Apply has written to Params before stays there.
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  connect(Button3, &QPushButton::clicked, this, [this] { UpdatePreview(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });

  chkLockPreview = MakeCheck(this, "chkLockPreview", "Lock Preview", 12, 398, 365);
  chkLockPreview->setToolTip("Automatically updates your preview with the changes you have selected");
  connect(chkLockPreview, &QCheckBox::clicked, this, [this] { SpeedButton1Click(); });

  // ---- JPEG ----
  QWidget* p = AddPage(pgJPEG1, "TabSheetJPEG1", "JPEG");
  MakeLabel(p, "Label23", "Quality:", 8, 8);
  Edit22 = MakeEdit(p, "Edit22", 8, 24, 40);
  TrackBar13 = MakeSlider(p, "TrackBar13", 100, 5, 52, 22, 148);
  QGroupBox* g = MakeGroup(p, "GroupBox5", " Advanced ", 208, 2, 196, 134);
  MakeLabel(g, "Label26", "DCT method:", 8, 20, 92);
  ComboBox1 = MakeCombo(g, "ComboBox1", {"ISLOW", "IFAST", "FLOAT"}, 100, 18, 88);
  MakeLabel(g, "Label27", "Smoothing factor:", 8, 46, 92);
  Edit23 = MakeSpin(g, "Edit23", 100, 100, 44, 60);
  MakeLabel(g, "Label57", "Photometric:", 8, 72, 92);
  ComboBox13 = MakeCombo(g, "ComboBox13", {"RGB", "GrayScale", "YCbCr", "CMYK", "YCbCrK"}, 100, 70, 88);
  CheckBox2 = MakeCheck(g, "CheckBox2", "&Optimal Huffman", 8, 96, 180);
  CheckBox3 = MakeCheck(g, "CheckBox3", "P&rogressive", 8, 114, 180);
  AddSizeLabels(pgJPEG1, "Label3", "Label4", "Label24", "Label25");
  // Edits, spin boxes and sliders signal changes made by code as well, which is why the handlers
  // test fHandlersEnabled. Combo boxes and check boxes are connected through activated and
  // clicked, which Qt emits for user actions only, so handlers may set them without being called
  // again.
  connect(Edit22, &QLineEdit::textChanged, this, [this] { Edit22Change(); });
  connect(Edit23, &QSpinBox::valueChanged, this, [this] { Edit22Change(); });
  connect(TrackBar13, &QSlider::valueChanged, this, [this] { TrackBar13Change(); });
  connect(ComboBox1, &QComboBox::activated, this, [this] { TrackBar13Change(); });
  connect(ComboBox13, &QComboBox::activated, this, [this] { TrackBar13Change(); });
  connect(CheckBox2, &QCheckBox::clicked, this, [this] { TrackBar13Change(); });
  connect(CheckBox3, &QCheckBox::clicked, this, [this] { TrackBar13Change(); });

  p = AddPage(pgJPEG2, "TabSheetJPEG2", "JPEG");
  MakeLabel(p, "Label72", "Quality:", 8, 8);
  Edit16 = MakeEdit(p, "Edit16", 8, 24, 40);
  TrackBar2 = MakeSlider(p, "TrackBar2", 100, 5, 52, 22, 200);
  AddSizeLabels(pgJPEG2, "Label73", "Label74", "Label75", "Label76");
  connect(Edit16, &QLineEdit::textChanged, this, [this] { Edit16Change(); });
  connect(TrackBar2, &QSlider::valueChanged, this, [this] { TrackBar2Change(); });

  // ---- TIFF ----
  p = AddPage(pgTIFF1, "TabSheetTIFF1", "TIFF");
  MakeLabel(p, "Label5", "Compression:", 8, 4);
  // Left empty here, as is ComboBox16: the items depend on whether an LZW encoder is registered,
  // and FillCompressionLists adds them when the form is activated.
  ComboBox2 = MakeCombo(p, "ComboBox2", {}, 8, 20, 112);
  MakeLabel(p, "Label6", "Image index:", 128, 4, 64);
  Edit1 = MakeSpin(p, "Edit1", 1000, 128, 20, 56);
  MakeLabel(p, "Label7", "Photometric:", 8, 48);
  ComboBox3 = MakeCombo(p, "ComboBox3",
                        {"WHITEISZERO/Gray", "BLACKISZERO/Gray", "RGB", "RGBPALETTE", "TRANSPMASK", "CMYK", "YCBCR",
                         "CIELAB"},
                        8, 64, 112);
  MakeLabel(p, "Label19", "Colors:", 128, 48, 64);
  ComboBox4 = MakeCombo(p, "ComboBox4", {"B/W", "16", "256", "65536", "16M"}, 128, 64, 64);
  g = MakeGroup(p, "GroupBox1", " Scanned document info ", 196, 0, 210, 166);
  MakeLabel(g, "Label12", "Name:", 6, 18, 100);
  Edit4 = MakeEdit(g, "Edit4", 108, 16, 96);
  MakeLabel(g, "Label13", "Description:", 6, 40, 100);
  Edit5 = MakeEdit(g, "Edit5", 108, 38, 96);
  MakeLabel(g, "Label14", "Page name:", 6, 62, 100);
  Edit6 = MakeEdit(g, "Edit6", 108, 60, 96);
  MakeLabel(g, "Label15", "Page number:", 6, 84, 100);
  Edit7 = MakeEdit(g, "Edit7", 108, 82, 36);
  MakeLabel(g, "Label16", "o&f", 148, 84, 18);
  Edit8 = MakeEdit(g, "Edit8", 168, 82, 36);
  MakeLabel(g, "Label8", "Horiz. Position (inch):", 6, 106, 100);
  Edit2 = MakeEdit(g, "Edit2", 108, 104, 96);
  MakeLabel(g, "Label10", "Vert. Position (inch):", 6, 128, 100);
  Edit3 = MakeEdit(g, "Edit3", 108, 126, 96);
  AddSizeLabels(pgTIFF1, "Label9", "Label11", "Label17", "Label18");
  // The control is passed along because ComboBox2Click treats a change of the photometric
  // differently from a change of the colours.
  for (QComboBox* c : {ComboBox2, ComboBox3, ComboBox4})
    connect(c, &QComboBox::activated, this, [this, c] { ComboBox2Click(c); });
  connect(Edit1, &QSpinBox::valueChanged, this, [this] { ComboBox2Click(Edit1); });
  for (QLineEdit* e : {Edit2, Edit3, Edit4, Edit5, Edit6, Edit7, Edit8})
    connect(e, &QLineEdit::textChanged, this, [this, e] { ComboBox2Click(e); });

  p = AddPage(pgTIFF2, "TabSheetTIFF2", "TIFF");
  MakeLabel(p, "Label81", "Compression:", 8, 8);
  ComboBox16 = MakeCombo(p, "ComboBox16", {}, 8, 24, 120);
  MakeLabel(p, "Label82", "Colors:", 140, 8);
  ComboBox17 = MakeCombo(p, "ComboBox17", {"2", "16", "256", "16777216"}, 140, 24, 100);
  AddSizeLabels(pgTIFF2, "Label77", "Label78", "Label79", "Label80");
  for (QComboBox* c : {ComboBox16, ComboBox17})
    connect(c, &QComboBox::activated, this, [this, c] { ComboBox16Change(c); });

  // ---- GIF ----
  p = AddPage(pgGIF1, "TabSheetGIF1", "GIF");
  MakeLabel(p, "Label21", "Colors:", 8, 4, 70);
  ComboBox5 = MakeCombo(p, "ComboBox5", {"B/W", "4", "8", "16", "32", "64", "128", "256"}, 8, 20, 70);
  MakeLabel(p, "Label20", "Image index:", 90, 4, 100);
  Edit9 = MakeSpin(p, "Edit9", 1000, 90, 20, 60);
  CheckBox4 = MakeCheck(p, "CheckBox4", "Transparent", 8, 50);
  Label34 = MakeLabel(p, "Label34", "Transparent color:", 8, 74, 110);
  Panel3 = new TIOColorPanel(p);
  Panel3->setObjectName("Panel3");
  Panel3->setGeometry(120, 72, 40, 20);
  CheckBox5 = MakeCheck(p, "CheckBox5", "Interlaced", 8, 98);
  MakeLabel(p, "Label35", "Background:", 8, 122, 110);
  Panel4 = new TIOColorPanel(p);
  Panel4->setObjectName("Panel4");
  Panel4->setGeometry(120, 120, 40, 20);
  g = MakeGroup(p, "GroupBox2", " Advanced ", 204, 0, 200, 96);
  MakeLabel(g, "Label31", "Horiz. Position:", 6, 20, 100);
  Edit10 = MakeEdit(g, "Edit10", 108, 18, 60);
  MakeLabel(g, "Label32", "Vert. Position:", 6, 44, 100);
  Edit11 = MakeEdit(g, "Edit11", 108, 42, 60);
  MakeLabel(g, "Label33", "Delay time:", 6, 68, 100);
  Edit12 = MakeEdit(g, "Edit12", 108, 66, 44);
  MakeLabel(g, "Label36", "1/100 s", 156, 68, 40);
  AddSizeLabels(pgGIF1, "Label22", "Label28", "Label29", "Label30");
  // The left column of this page is full, so the original size moves under GroupBox2, which ends
  // at y 96. At 104 and 120 it sits above the compressed size at 144 and 160.
  fOrigCaption[pgGIF1]->move(208, 104);
  fOrigValue[pgGIF1]->move(208, 120);
  connect(ComboBox5, &QComboBox::activated, this, [this] { ComboBox5Click(); });
  connect(Edit9, &QSpinBox::valueChanged, this, [this] { ComboBox5Click(); });
  connect(CheckBox4, &QCheckBox::clicked, this, [this] { ComboBox5Click(); });
  connect(CheckBox5, &QCheckBox::clicked, this, [this] { ComboBox5Click(); });
  for (QLineEdit* e : {Edit10, Edit11, Edit12})
    connect(e, &QLineEdit::textChanged, this, [this] { ComboBox5Click(); });
  Panel3->OnClick = [this] { PanelClick(Panel3); };
  Panel4->OnClick = [this] { PanelClick(Panel4); };

  p = AddPage(pgGIF2, "TabSheetGIF2", "GIF");
  MakeLabel(p, "Label87", "Colors:", 8, 8);
  ComboBox18 = MakeCombo(p, "ComboBox18", {"B/W", "4", "8", "16", "32", "64", "128", "256"}, 8, 24, 70);
  AddSizeLabels(pgGIF2, "Label83", "Label84", "Label85", "Label86");
  connect(ComboBox18, &QComboBox::activated, this, [this] { ComboBox18Change(); });

  // ---- BMP, PCX ----
  p = AddPage(pgBMP, "TabSheetBMP1", "BMP");
  MakeLabel(p, "Label37", "Compression:", 8, 8);
  ComboBox6 = MakeCombo(p, "ComboBox6", {"UNCOMPRESSED", "RLE"}, 8, 24, 120);
  MakeLabel(p, "Label38", "Colors:", 140, 8);
  ComboBox7 = MakeCombo(p, "ComboBox7", {"B/W", "16", "256", "16M", "16M (32bit)"}, 140, 24, 110);
  AddSizeLabels(pgBMP, "Label39", "Label40", "Label41", "Label42");
  for (QComboBox* c : {ComboBox6, ComboBox7})
    connect(c, &QComboBox::activated, this, [this] { ComboBox6Change(); });

  p = AddPage(pgPCX, "TabSheetPCX1", "PCX");
  MakeLabel(p, "Label43", "Compression:", 8, 8);
  ComboBox8 = MakeCombo(p, "ComboBox8", {"UNCOMPRESSED", "RLE"}, 8, 24, 120);
  MakeLabel(p, "Label44", "Colors:", 140, 8);
  ComboBox9 = MakeCombo(p, "ComboBox9", {"B/W", "16", "256", "16M"}, 140, 24, 110);
  AddSizeLabels(pgPCX, "Label45", "Label46", "Label47", "Label48");
  for (QComboBox* c : {ComboBox8, ComboBox9})
    connect(c, &QComboBox::activated, this, [this] { ComboBox8Change(); });

  // ---- PNG ----
  p = AddPage(pgPNG, "TabSheetPNG1", "PNG");
  MakeLabel(p, "Label49", "Colors:", 8, 8);
  ComboBox10 = MakeCombo(p, "ComboBox10", {"B/W", "256", "16M"}, 8, 24, 80);
  Label54 = MakeLabel(p, "Label54", "Background:", 100, 8, 90);
  Panel1 = new TIOColorPanel(p);
  Panel1->setObjectName("Panel1");
  Panel1->setGeometry(100, 24, 40, 20);
  GroupBox3 = MakeGroup(p, "GroupBox3", " Advanced ", 8, 54, 396, 84);
  MakeLabel(GroupBox3, "Label55", "Filter:", 8, 18, 90);
  ComboBox11 = MakeCombo(GroupBox3, "ComboBox11", {"None", "Sub", "Paeth"}, 8, 34, 90);
  CheckBox6 = MakeCheck(GroupBox3, "CheckBox6", "Interlaced", 110, 36, 110);
  MakeLabel(GroupBox3, "Label56", "Compression:", 230, 18, 100);
  ComboBox12 = MakeCombo(GroupBox3, "ComboBox12", {"None", "1", "2", "3", "4", "5", "6", "7", "8", "Max"}, 230,
                         34, 80);
  AddSizeLabels(pgPNG, "Label50", "Label51", "Label52", "Label53");
  for (QComboBox* c : {ComboBox10, ComboBox11, ComboBox12})
    connect(c, &QComboBox::activated, this, [this] { ComboBox10Change(); });
  connect(CheckBox6, &QCheckBox::clicked, this, [this] { ComboBox10Change(); });
  Panel1->OnClick = [this] { PanelClick(Panel1); };

  // ---- TGA ----
  p = AddPage(pgTGA, "TabSheetTGA1", "TGA");
  MakeLabel(p, "Label62", "Colors:", 8, 8);
  ComboBox14 = MakeCombo(p, "ComboBox14", {"B/W", "256", "16M"}, 8, 24, 80);
  Label63 = MakeLabel(p, "Label63", "Background:", 100, 8, 90);
  Panel5 = new TIOColorPanel(p);
  Panel5->setObjectName("Panel5");
  Panel5->setGeometry(100, 24, 40, 20);
  CheckBox1 = MakeCheck(p, "CheckBox1", "Compression:", 208, 26, 180);
  Label64 = MakeLabel(p, "Label64", "Name:", 8, 84, 190);
  Edit13 = MakeEdit(p, "Edit13", 8, 100, 190);
  Label65 = MakeLabel(p, "Label65", "Description:", 208, 84, 190);
  Edit14 = MakeEdit(p, "Edit14", 208, 100, 196);
  AddSizeLabels(pgTGA, "Label58", "Label59", "Label60", "Label61");
  connect(ComboBox14, &QComboBox::activated, this, [this] { ComboBox14Click(); });
  connect(CheckBox1, &QCheckBox::clicked, this, [this] { ComboBox14Click(); });
  for (QLineEdit* e : {Edit13, Edit14})
    connect(e, &QLineEdit::textChanged, this, [this] { ComboBox14Click(); });
  Panel5->OnClick = [this] { PanelClick(Panel5); };

  // ---- JPEG 2000 ----
  p = AddPage(pgJ2000, "TabSheetJ20001", "JPEG2000");
  MakeLabel(p, "Label66", "Rate:", 8, 8);
  Edit15 = MakeEdit(p, "Edit15", 8, 24, 44);
  TrackBar1 = MakeSlider(p, "TrackBar1", 1000, 20, 56, 22, 200);
  Label71 = MakeLabel(p, "Label71", "Photometric:", 280, 8);
  ComboBox15 = MakeCombo(p, "ComboBox15", {"GrayScale", "RGB", "YCbCr"}, 280, 24, 110);
  AddSizeLabels(pgJ2000, "Label67", "Label68", "Label69", "Label70");
  connect(Edit15, &QLineEdit::textChanged, this, [this] { Edit15Change(); });
  connect(TrackBar1, &QSlider::valueChanged, this, [this] { TrackBar1Change(); });
  connect(ComboBox15, &QComboBox::activated, this, [this] { TrackBar1Change(); });

  connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
    // Page changes made before the set-up is complete are ignored here; FormActivate calls
    // PageControl1Change itself once the right page is in front.
    if (fActivated) PageControl1Change();
  });
}

// ---------------------------------------------------------------------------
// What the components call

void TIOPreviewsForm::ApplyLanguage(TMsgLanguage language) {
  // Tells how a message becomes a caption: as it stands, with a colon added, or with a blank on
  // either side as the group box titles have. A message "Quality" with fmColon gives "Quality:".
  enum TForm { fmPlain, fmColon, fmBlanks };
  struct TCaption {
    int message;
    TForm form;
    std::initializer_list<const char*> names;
  };
  // Pairs a message number with the object names that show it, so one text serves the same label
  // on several pages. A widget made in BuildControls without an entry here keeps its built-in
  // English text.
  static const TCaption captions[] = {
      {1, fmColon, {"Label1"}},
      {2, fmColon, {"Label2"}},
      {3, fmPlain, {"Button1"}},
      {4, fmPlain, {"Button2"}},
      {0, fmPlain, {"Button3"}},
      {120, fmPlain, {"Button4"}},
      {5, fmPlain, {"chkLockPreview"}},
      {38, fmColon, {"Label23", "Label72"}},
      {39, fmColon, {"Label26"}},
      {40, fmColon, {"Label27"}},
      {42, fmPlain, {"CheckBox2"}},
      {46, fmPlain, {"CheckBox3"}},
      {43, fmColon, {"Label3", "Label73", "Label67", "Label9", "Label77", "Label22", "Label83", "Label39", "Label45",
                     "Label50", "Label58"}},
      {44, fmColon, {"Label24", "Label75", "Label69", "Label17", "Label79", "Label29", "Label85", "Label41",
                     "Label47", "Label52", "Label60"}},
      {45, fmBlanks, {"GroupBox5", "GroupBox2", "GroupBox3"}},
      {47, fmColon, {"Label5", "Label81", "Label37", "Label43", "Label56", "CheckBox1"}},
      {48, fmColon, {"Label6", "Label20"}},
      {49, fmColon, {"Label57", "Label71", "Label7"}},
      {50, fmBlanks, {"GroupBox1"}},
      {51, fmColon, {"Label12", "Label64"}},
      {52, fmColon, {"Label13", "Label65"}},
      {53, fmColon, {"Label14"}},
      {54, fmColon, {"Label15"}},
      {55, fmPlain, {"Label16"}},
      {56, fmColon, {"Label8"}},
      {57, fmColon, {"Label10"}},
      {58, fmColon, {"Label19", "Label82", "Label21", "Label87", "Label38", "Label44", "Label49", "Label62"}},
      {59, fmColon, {"CheckBox4"}},
      {60, fmColon, {"Label34"}},
      {61, fmColon, {"CheckBox5"}},
      {61, fmPlain, {"CheckBox6"}},
      {62, fmColon, {"Label35", "Label54", "Label63"}},
      {63, fmColon, {"Label31"}},
      {64, fmColon, {"Label32"}},
      {65, fmColon, {"Label33"}},
      {66, fmColon, {"Label55"}},
      {123, fmColon, {"Label66"}},
  };
  setWindowTitle(Q(IEGetMessage(37, language)));
  for (const TCaption& c : captions) {
    std::string text = IEGetMessage(c.message, language);
    if (c.form == fmColon) text += ":";
    if (c.form == fmBlanks) text = " " + text + " ";
    const QString caption = Q(text);
    for (const char* name : c.names) {
      // findChild searches the whole tree below the form, so widgets inside pages and group boxes
      // are found as well. An unknown name gives null, all three casts then fail and the entry is
      // passed over without notice; a renamed control therefore silently stops being translated.
      QObject* o = findChild<QObject*>(name);
      if (auto* l = qobject_cast<QLabel*>(o))
        l->setText(caption);
      else if (auto* b = qobject_cast<QAbstractButton*>(o))
        b->setText(caption);
      else if (auto* gb = qobject_cast<QGroupBox*>(o))
        gb->setTitle(caption);
    }
  }
  // Kept for PanelClick, which sets it on the Cancel button of the palette dialog it opens. The
  // "&" makes the first letter the shortcut key.
  fCancelCaption = "&" + IEGetMessage(4, language);
}

// Puts the image into the source view; a null or empty image blanks it. The format conversion is
// made on the view's bitmap, not on the caller's. No preview is started here: the first one comes
// from FormActivate, later ones from the user's changes or the Preview button.
void TIOPreviewsForm::SetPreviewImage(TIEBitmap* image) {
  TIEBitmap* shown = VizidAd1->IEBitmap();
  if (!image || image->IsEmpty()) {
    VizidAd1->Blank();
    return;
  }
  shown->Assign(image);
  // The views and the colour reductions work on 24-bit (or 1-bit) images.
  if (shown->PixelFormat() != ie24RGB && shown->PixelFormat() != ie1g) shown->ConvertPixelFormat(ie24RGB);
  VizidAd1->Update();
}

// Gives 1 after OK and 2 for every other way out, such as Cancel, Escape or the close button of
// the title bar.
int TIOPreviewsForm::ShowModal() { return exec() == QDialog::Accepted ? 1 : 2; }

// ---------------------------------------------------------------------------
// The TIFF compression list

int TIOPreviewsForm::CompressionToIndex(int32_t compression) const {
  // Maps a TIFF_Compression value to its place in the list built by FillCompressionLists. Values 0
  // to 4 are their own index; from there the list has one item less without LZW. JPEG (7) is item
  // 6 with the encoder and item 5 without it. A value with no item of its own falls back to 0,
  // uncompressed.
  switch (compression) {
    case 1:
    case 2:
    case 3:
    case 4: return compression;
    case 5: return fLZWAvailable ? 5 : 6;  // without the encoder LZW shows as PackBits
    case 7: return fLZWAvailable ? 6 : 5;
    case 8: return fLZWAvailable ? 7 : 6;
    case 9: return fLZWAvailable ? 8 : 7;
    default: return 0;
  }
}

// The reverse of CompressionToIndex, to be kept in step with it and with the item order of
// FillCompressionLists. No selection (-1) gives 0. Without the encoder no index leads to 5, so LZW
// cannot be chosen: a record with LZW is shown as PACKBITS at index 6, which reads back as 8.
int32_t TIOPreviewsForm::IndexToCompression(int index) const {
  if (index >= 0 && index <= 4) return index;
  if (fLZWAvailable) {
    switch (index) {
      case 5: return 5;
      case 6: return 7;
      case 7: return 8;
      case 8: return 9;
      default: return 0;
    }
  }
  switch (index) {
    case 5: return 7;
    case 6: return 8;
    case 7: return 9;
    default: return 0;
  }
}

// Asks again whether an LZW encoder is registered, as that may have changed since the form was
// built. The flag and the items must be renewed together, because both index conversions count on
// the list matching fLZWAvailable.
void TIOPreviewsForm::FillCompressionLists() {
  fLZWAvailable = IETIFFLZWCompressProc.load() != nullptr;
  ComboBox2->clear();
  for (const char* s : {"UNCOMPRESSED", "CCITT1D", "G3FAX1D", "G3FAX2D", "G4FAX"}) ComboBox2->addItem(s);
  if (fLZWAvailable) ComboBox2->addItem("LZW");
  for (const char* s : {"JPEG", "PACKBITS", "ZIP"}) ComboBox2->addItem(s);
  ComboBox16->clear();
  for (int i = 0; i < ComboBox2->count(); ++i) ComboBox16->addItem(ComboBox2->itemText(i));
}

// ---------------------------------------------------------------------------
// Set-up

void TIOPreviewsForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Once: closing a palette or colour dialog over the form activates it again,
  // and that must not reload the record over the user's edits.
  if (!fActivated) FormActivate();
}

void TIOPreviewsForm::FormActivate() {
  // The set-up runs in a fixed order: choose the visible pages and the active one, arrange the
  // simplified layout, fill the compression lists, load the record, and only then allow previews.
  // StateToControls works on the active page and needs the lists, so it cannot come earlier.
  fHandlersEnabled = true;
  chkLockPreview->setChecked(DefaultLockPreview);
  Button3->setEnabled(!DefaultLockPreview);
  Button4->setVisible(ApplyButtonVisible);

  // Hiding tabs and choosing the page change the current tab several times. With signals blocked
  // none of these steps counts as a page change by the user.
  const bool blocked = PageControl1->blockSignals(true);
  PageControl1->hide();
  for (int i = 0; i < pgCount; ++i) PageControl1->setTabVisible(i, false);
  // The registered entry for the record's file type names the page to open. Without Params or
  // without a matching entry it is null, and the first visible page opens instead.
  const TIEFileFormatInfo* entry = Params ? FindFileFormatInfo(Params->FileType) : nullptr;
  const uint16_t mask = Pages();
  struct TModePage {
    TPage page;
    uint16_t bit;
  };
  // The two tables differ only in the JPEG, TIFF and GIF pages, which exist in a simplified and a
  // full version; the other formats share one page in both modes. Their order decides which page
  // counts as the first.
  static const TModePage simplified[] = {{pgJPEG2, iedpJPEG}, {pgTIFF2, iedpTIFF}, {pgGIF2, iedpGIF},
                                         {pgBMP, iedpBMP},    {pgPCX, iedpPCX},    {pgPNG, iedpPNG},
                                         {pgTGA, iedpTGA},    {pgJ2000, iedpJ2000}};
  static const TModePage full[] = {{pgJPEG1, iedpJPEG}, {pgTIFF1, iedpTIFF}, {pgGIF1, iedpGIF},
                                   {pgBMP, iedpBMP},    {pgPCX, iedpPCX},    {pgPNG, iedpPNG},
                                   {pgTGA, iedpTGA},    {pgJ2000, iedpJ2000}};
  int active = -1, first = -1;
  for (const TModePage& m : Simplified ? simplified : full) {
    // A page shows when the mask has its own bit or the bit for all pages. If the mask matches
    // none, active stays -1 and the page control keeps the current index it has.
    const bool visible = (mask & iedpAll) != 0 || (mask & m.bit) != 0;
    PageControl1->setTabVisible(m.page, visible);
    if (visible && first < 0) first = m.page;
    if (visible && entry && (entry->DialogPage & m.bit) != 0) active = m.page;
  }
  if (active < 0) active = first;
  if (active >= 0) PageControl1->setCurrentIndex(active);

  if (Simplified) {
    // These pages serve both modes. The controls in their lower part are hidden further down, so
    // the size labels move up from y 144 to the 61 and 77 of the other simplified pages.
    for (TPage page : {pgBMP, pgPCX, pgPNG, pgTGA, pgJ2000}) {
      fOrigCaption[page]->move(8, 61);
      fOrigValue[page]->move(8, 77);
      fCompCaption[page]->move(208, 61);
      fCompValue[page]->move(208, 77);
    }
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const double ppi = s ? s->logicalDotsPerInch() : 96.0;
    // The check box is placed in proportion to the screen's resolution: at 96 dots per inch it
    // lands at 96 * 151 / 48 = 302. Without a screen 96 is assumed.
    chkLockPreview->move(chkLockPreview->x(), static_cast<int>(std::trunc(ppi * 151.0 / 48.0)));
    if (PageControlHeight > 0) PageControl1->resize(PageControl1->width(), PageControlHeight);
    if (FormHeight > 0) setFixedSize(width(), FormHeight);
    for (QWidget* w : {static_cast<QWidget*>(Label54), static_cast<QWidget*>(Panel1),
                       static_cast<QWidget*>(GroupBox3), static_cast<QWidget*>(Label63),
                       static_cast<QWidget*>(Panel5), static_cast<QWidget*>(Label64), static_cast<QWidget*>(Label65),
                       static_cast<QWidget*>(Edit13), static_cast<QWidget*>(Edit14), static_cast<QWidget*>(Label71),
                       static_cast<QWidget*>(ComboBox15)})
      w->hide();
  }
  FillCompressionLists();
  for (TVizidAdView* v : {VizidAd1, VizidAd2}) v->SetChessboardStyle(12, bsSolid);
  PageControl1->show();
  PageControl1->blockSignals(blocked);

  ParamsToState();
  StateToControls();
  VizidAd1->Fit();
  // Runs while fActivated is still false, so the preview it would start with Lock Preview ticked
  // returns at once. The flag is set next, and the call after it makes exactly one first preview,
  // whether or not the lock is on.
  PageControl1Change();
  fActivated = true;
  UpdatePreview();
}

TIOPreviewsForm::TPage TIOPreviewsForm::ActivePage() const {
  // Relies on the tab index being the TPage value. With no current tab (-1) it falls back to the
  // full JPEG page, so callers can use the result as an array index.
  const int i = PageControl1->currentIndex();
  return i >= 0 && i < pgCount ? static_cast<TPage>(i) : pgJPEG1;
}

// ---------------------------------------------------------------------------
// Working copy

void TIOPreviewsForm::ParamsToState() {
  // Copies the record into fState for all formats at once, so any page can be shown afterwards.
  // Without Params the working copy keeps its present values.
  if (!Params) return;
  const TIOParamsVals& p = *Params;
  TIOPreviewsState& s = fState;
  s.JPEG_Quality = p.JPEG_Quality;
  // A DCT method beyond the three items of ComboBox1 is not taken over; the one already in fState
  // stays.
  if (p.JPEG_DCTMethod <= 2) s.JPEG_DCTMethod = p.JPEG_DCTMethod;
  s.JPEG_Smoothing = p.JPEG_Smoothing;
  s.JPEG_ColorSpace = p.JPEG_ColorSpace;
  s.JPEG_OptimalHuffman = p.JPEG_OptimalHuffman;
  s.JPEG_Progressive = p.JPEG_Progressive;

  s.TIFF_Compression = p.TIFF_Compression;
  s.TIFF_ImageIndex = p.TIFF_ImageIndex;
  s.TIFF_Photometric = p.TIFF_Photometric;
  s.SamplesPerPixel = p.SamplesPerPixel;
  s.BitsPerSample = p.BitsPerSample;
  s.TIFF_DocumentName = p.TIFF_DocumentName;
  s.TIFF_ImageDescription = p.TIFF_ImageDescription;
  s.TIFF_PageName = p.TIFF_PageName;
  s.TIFF_PageNumber = p.TIFF_PageNumber;
  s.TIFF_PageCount = p.TIFF_PageCount;
  s.TIFF_XPosition = p.TIFF_XPosition;
  s.TIFF_YPosition = p.TIFF_YPosition;
  s.TIFF_LZWDecompress = p.TIFF_LZWDecompress;
  s.TIFF_LZWCompress = p.TIFF_LZWCompress;

  // A GIF holds 1 to 8 bits per pixel.
  s.GIF_Bits = std::clamp<int32_t>(p.BitsPerSample, 1, 8);
  s.GIF_ImageIndex = p.GIF_ImageIndex;
  s.GIF_HasTransparency = p.GIF_HasTransparency;
  s.GIF_TransparentColor = p.GIF_TransparentColor;
  s.GIF_Interlaced = p.GIF_Interlaced;
  s.GIF_BackgroundColor = p.GIF_BackgroundColor;
  s.GIF_XPosition = p.GIF_XPosition;
  s.GIF_YPosition = p.GIF_YPosition;
  s.GIF_DelayTime = p.GIF_DelayTime;

  const int32_t spp = p.SamplesPerPixel, bps = p.BitsPerSample;
  s.BMP_Compression = p.BMP_Compression;
  // Turns samples and bits into an item of ComboBox7. Three samples of 5 bits also count as "16M",
  // and OK then stores them as 3 samples of 8 bits. A pair that matches no line, such as 1 sample
  // of 16 bits, leaves the earlier item in place.
  if (spp == 1 && bps == 1) s.BMPColors = 0;
  else if (spp == 1 && bps == 4) s.BMPColors = 1;
  else if (spp == 1 && bps == 8) s.BMPColors = 2;
  else if (spp == 3 && (bps == 5 || bps == 8)) s.BMPColors = 3;
  s.PCX_Compression = p.PCX_Compression;
  if (spp == 1 && bps == 1) s.PCXColors = 0;
  else if (spp == 1 && bps == 4) s.PCXColors = 1;
  else if (spp == 1 && bps == 8) s.PCXColors = 2;
  else if (spp == 3) s.PCXColors = 3;
  // PNG and TGA offer the same three items, so one result serves both. One sample of 4 bits
  // becomes "256" (item 1), and any sample count other than 1 becomes "16M" (item 2).
  const int pngLike = spp == 1 ? (bps == 1 ? 0 : 1) : 2;
  s.PNGColors = pngLike;
  s.PNG_Background = p.PNG_Background;
  s.PNG_Filter = p.PNG_Filter;
  s.PNG_Interlaced = p.PNG_Interlaced;
  s.PNG_Compression = p.PNG_Compression;
  s.TGAColors = pngLike;
  s.TGA_Background = p.TGA_Background;
  s.TGA_Compressed = p.TGA_Compressed;
  s.TGA_ImageName = p.TGA_ImageName;
  s.TGA_Descriptor = p.TGA_Descriptor;

  s.J2000_Rate = p.J2000_Rate;
  s.J2000_ColorSpace = p.J2000_ColorSpace;
}

std::string TIOPreviewsForm::Original() const {
  TIEBitmap* b = VizidAd1->IEBitmap();
  // The size of the image in memory, not that of a file: 50 rows of 300 bytes give "15000 bytes".
  // The cast makes the product 64 bits wide, so a large image does not overflow it.
  const int64_t bytes = b->RowLen() * static_cast<int64_t>(b->Height());
  return std::to_string(bytes) + " bytes";
}

void TIOPreviewsForm::StateToControls() {
  // Filling edits, spin boxes and sliders fires their change signals. With the handlers on, the
  // first control set would read the others while they still show old values and write those into
  // fState. Every path has to reach the line at the end that turns them on again.
  fHandlersEnabled = false;
  TIOPreviewsState& s = fState;
  const TPage page = ActivePage();
  fOrigValue[page]->setText(Q(Original()));
  switch (page) {
    case pgJPEG1:
      SetText(Edit22, QString::number(s.JPEG_Quality));
      TrackBar13->setValue(s.JPEG_Quality);
      SetIndex(ComboBox13, s.JPEG_ColorSpace);
      SetIndex(ComboBox1, s.JPEG_DCTMethod);
      CheckBox2->setChecked(s.JPEG_OptimalHuffman);
      CheckBox3->setChecked(s.JPEG_Progressive);
      Edit23->setValue(s.JPEG_Smoothing);
      break;
    case pgJPEG2:
      SetText(Edit16, QString::number(s.JPEG_Quality));
      TrackBar2->setValue(s.JPEG_Quality);
      break;
    case pgJ2000: {
      // Rounded and not cut off, because a rate such as 0.07 is not exact in binary: a product
      // just under 70 would otherwise show as 69.
      const int thousandths = static_cast<int>(std::nearbyint(s.J2000_Rate * 1000));
      SetText(Edit15, QString::number(thousandths));
      TrackBar1->setValue(thousandths);
      SetIndex(ComboBox15, s.J2000_ColorSpace);
      break;
    }
    case pgTIFF1: {
      int colours = -1;
      if (s.SamplesPerPixel == 1) {
        if (s.BitsPerSample == 1) colours = 0;
        else if (s.BitsPerSample >= 2 && s.BitsPerSample <= 4) colours = 1;
        else if (s.BitsPerSample >= 5 && s.BitsPerSample <= 8) colours = 2;
        else if (s.BitsPerSample == 16) colours = 3;
      } else if (s.SamplesPerPixel == 3 && s.BitsPerSample == 8) {
        colours = 4;
      }
      SetIndex(ComboBox2, CompressionToIndex(s.TIFF_Compression));
      Edit1->setValue(s.TIFF_ImageIndex);
      SetIndex(ComboBox3, s.TIFF_Photometric);
      const int photo = ComboBox3->currentIndex();
      // The photometric overrules the colours found from samples and bits. CMYK, YCBCR and CIELAB
      // always show "16M"; the two gray kinds show "B/W" at 1 bit and "256" otherwise, so gray
      // with 4 bits appears as "256". For the rest "B/W" is replaced by "16M".
      if (photo == phCMYK || photo == phYCbCr || photo == phCIELab) {
        colours = 4;
      } else if (photo == phWhiteIsZero || photo == phBlackIsZero) {
        colours = s.BitsPerSample == 1 ? 0 : 2;
      } else if (colours == 0) {
        colours = 4;
      }
      SetIndex(ComboBox4, colours);
      SetText(Edit4, Q(s.TIFF_DocumentName));
      SetText(Edit5, Q(s.TIFF_ImageDescription));
      SetText(Edit6, Q(s.TIFF_PageName));
      SetText(Edit7, QString::number(s.TIFF_PageNumber));
      SetText(Edit8, QString::number(s.TIFF_PageCount));
      SetText(Edit2, QString::number(s.TIFF_XPosition));
      SetText(Edit3, QString::number(s.TIFF_YPosition));
      break;
    }
    case pgTIFF2: {
      SetIndex(ComboBox16, CompressionToIndex(s.TIFF_Compression));
      // This page corrects fState itself and not just the display: the fax compressions 1 to 4
      // force 1 sample of 1 bit, JPEG (7) forces 3 samples of 8 bits. A record with G4FAX and 3
      // samples of 8 bits is therefore previewed and stored as black and white even if the user
      // changes nothing.
      if (s.TIFF_Compression >= 1 && s.TIFF_Compression <= 4) {
        s.SamplesPerPixel = 1;
        s.BitsPerSample = 1;
      } else if (s.TIFF_Compression == 7) {
        s.SamplesPerPixel = 3;
        s.BitsPerSample = 8;
      }
      if (s.SamplesPerPixel == 1) {
        if (s.BitsPerSample == 1) ComboBox17->setCurrentIndex(0);
        else if (s.BitsPerSample >= 2 && s.BitsPerSample <= 4) ComboBox17->setCurrentIndex(1);
        else if (s.BitsPerSample >= 5 && s.BitsPerSample <= 8) ComboBox17->setCurrentIndex(2);
      } else if (s.SamplesPerPixel == 3 && s.BitsPerSample == 8) {
        ComboBox17->setCurrentIndex(3);
      }
      break;
    }
    case pgGIF1:
      // Item n stands for n + 1 bits, so 4 bits select item 3, "16". ComboBox5Click and
      // ComboBox18Change add the 1 back.
      SetIndex(ComboBox5, s.GIF_Bits - 1);
      Edit9->setValue(s.GIF_ImageIndex);
      CheckBox4->setChecked(s.GIF_HasTransparency);
      Label34->setEnabled(s.GIF_HasTransparency);
      Panel3->setEnabled(s.GIF_HasTransparency);
      Panel3->SetColor(s.GIF_TransparentColor);
      Panel4->SetColor(s.GIF_BackgroundColor);
      CheckBox5->setChecked(s.GIF_Interlaced);
      SetText(Edit10, QString::number(s.GIF_XPosition));
      SetText(Edit11, QString::number(s.GIF_YPosition));
      SetText(Edit12, QString::number(s.GIF_DelayTime));
      break;
    case pgGIF2: SetIndex(ComboBox18, s.GIF_Bits - 1); break;
    case pgBMP:
      SetIndex(ComboBox6, s.BMP_Compression == 0 ? 0 : 1);
      SetIndex(ComboBox7, s.BMPColors);
      break;
    case pgPCX:
      SetIndex(ComboBox8, s.PCX_Compression ? 1 : 0);
      SetIndex(ComboBox9, s.PCXColors);
      break;
    case pgPNG:
      SetIndex(ComboBox10, s.PNGColors);
      CheckBox6->setChecked(s.PNG_Interlaced);
      Panel1->SetColor(s.PNG_Background);
      SetIndex(ComboBox11, s.PNG_Filter);
      SetIndex(ComboBox12, s.PNG_Compression);
      break;
    case pgTGA:
      SetIndex(ComboBox14, s.TGAColors);
      Panel5->SetColor(s.TGA_Background);
      CheckBox1->setChecked(s.TGA_Compressed);
      SetText(Edit13, Q(s.TGA_ImageName));
      SetText(Edit14, Q(s.TGA_Descriptor));
      break;
    default: break;
  }
  fHandlersEnabled = true;
}

void TIOPreviewsForm::PageControl1Change() {
  // A page change drops the unapplied edits of the page left.
  fHandlersEnabled = true;
  // The state is reloaded from Params for all formats, so only edits already stored with Apply
  // survive a change of page. Nothing is pending after that, hence Apply is switched off at the
  // end.
  ParamsToState();
  StateToControls();
  if (chkLockPreview->isChecked()) UpdatePreview();
  Button4->setEnabled(false);
}

void TIOPreviewsForm::EnableApply() { Button4->setEnabled(true); }

void TIOPreviewsForm::RequestPreview() {
  // A burst of changes (a slider drag) makes one preview at the next turn of
  // the event loop.
  if (chkLockPreview->isChecked()) fPreviewTimer->start();
}

// ---------------------------------------------------------------------------
// Change handlers

void TIOPreviewsForm::ComboBox2Click(QObject* sender) {
  // Shared by all controls of the full TIFF page. It first brings photometric and colours into
  // agreement, letting the control just used win, then takes over the encoding values and last the
  // document fields.
  if (!fHandlersEnabled) return;
  TIOPreviewsState& s = fState;
  int photo = ComboBox3->currentIndex();
  int colours = ComboBox4->currentIndex();
  // A new photometric adjusts the colours. Changing from RGB with "16M" to WHITEISZERO gives
  // "256", while "B/W" may stay with either gray kind; RGBPALETTE always gives "256". TRANSPMASK
  // leaves the colours alone.
  if (sender == ComboBox3) {
    if (photo == phWhiteIsZero || photo == phBlackIsZero) {
      if (colours != 0) colours = 2;
    } else if (photo == phRGB || photo == phCMYK || photo == phYCbCr || photo == phCIELab) {
      colours = 4;
    } else if (photo == phRGBPalette) {
      colours = 2;
    }
  } else if (sender == ComboBox4) {
    if (colours == 0) {
      if (photo > phBlackIsZero) photo = phBlackIsZero;
    } else if (colours == 1) {
      photo = phRGBPalette;
    } else if (colours == 2) {
      if (photo == phRGB || photo > phRGBPalette) photo = phRGBPalette;
    }
  }
  SetIndex(ComboBox3, photo);
  SetIndex(ComboBox4, colours);

  const int32_t compression = IndexToCompression(ComboBox2->currentIndex());
  int32_t samples = s.SamplesPerPixel, bits = s.BitsPerSample;
  // CMYK shares the item "16M" with RGB but has four samples, so it cannot be looked up by colour
  // item; TiffPair would give 3.
  if (photo == phCMYK) {
    samples = 4, bits = 8;
  } else {
    // No colour item (a record matching none): samples and bits stay.
    TiffPair(colours, samples, bits);
  }
  // Only compression, photometric, samples and bits lead to a new preview. Image index, texts,
  // page numbers and positions are copied below without one, so typing a description does not
  // encode the image at each key.
  if (compression != s.TIFF_Compression || (photo >= 0 && photo != s.TIFF_Photometric) ||
      samples != s.SamplesPerPixel || bits != s.BitsPerSample) {
    s.TIFF_Compression = static_cast<uint8_t>(compression);
    if (photo >= 0) s.TIFF_Photometric = static_cast<uint8_t>(photo);
    s.SamplesPerPixel = samples;
    s.BitsPerSample = bits;
    RequestPreview();
  }
  s.TIFF_ImageIndex = Edit1->value();
  s.TIFF_DocumentName = S(Edit4->text());
  s.TIFF_ImageDescription = S(Edit5->text());
  s.TIFF_PageName = S(Edit6->text());
  s.TIFF_PageNumber = NumberOr(Edit7->text(), 0);
  s.TIFF_PageCount = NumberOr(Edit8->text(), 0);
  s.TIFF_XPosition = NumberOr(Edit2->text(), 0);
  s.TIFF_YPosition = NumberOr(Edit3->text(), 0);
  EnableApply();
}

// The simplified TIFF page has no photometric control. Choosing a compression that allows one
// colour depth only sets colours and photometric with it; choosing colours may in turn drop the
// compression.
void TIOPreviewsForm::ComboBox16Change(QObject* sender) {
  if (!fHandlersEnabled) return;
  TIOPreviewsState& s = fState;
  int32_t compression = IndexToCompression(ComboBox16->currentIndex());
  int32_t samples = s.SamplesPerPixel, bits = s.BitsPerSample;
  uint8_t photo = s.TIFF_Photometric;
  if (sender == ComboBox16) {
    if (compression >= 1 && compression <= 4) {
      ComboBox17->setCurrentIndex(0);
      samples = 1, bits = 1;
      photo = phBlackIsZero;
    } else if (compression == 7) {
      ComboBox17->setCurrentIndex(3);
      samples = 3, bits = 8;
      photo = phYCbCr;
    }
  } else {
    switch (ComboBox17->currentIndex()) {
      case 0: samples = 1, bits = 1; break;
      case 1: samples = 1, bits = 4; break;
      case 2: samples = 1, bits = 8; break;
      case 3: samples = 3, bits = 8; break;
      default: break;
    }
    // The fax compressions hold 1 bit only; JPEG 8 bits or 3 samples.
    if ((bits > 1 && compression <= 4) || (compression == 7 && bits != 8 && samples != 3)) {
      compression = 0;
      ComboBox16->setCurrentIndex(0);
    }
  }
  if (compression != s.TIFF_Compression || photo != s.TIFF_Photometric || samples != s.SamplesPerPixel ||
      bits != s.BitsPerSample) {
    s.TIFF_Compression = static_cast<uint8_t>(compression);
    s.TIFF_Photometric = photo;
    s.SamplesPerPixel = samples;
    s.BitsPerSample = bits;
    RequestPreview();
  }
  EnableApply();
}

// Serves every control of the full GIF page except the two colour panels. Bits and interlacing
// start a preview; position, delay, image index and transparency are only stored. Text that is no
// number counts as 0.
void TIOPreviewsForm::ComboBox5Click() {
  if (!fHandlersEnabled) return;
  TIOPreviewsState& s = fState;
  const int bits = ComboBox5->currentIndex() + 1;
  if ((bits >= 1 && bits != s.GIF_Bits) || CheckBox5->isChecked() != s.GIF_Interlaced) {
    if (bits >= 1) s.GIF_Bits = bits;
    s.GIF_Interlaced = CheckBox5->isChecked();
    RequestPreview();
  }
  s.GIF_ImageIndex = Edit9->value();
  s.GIF_XPosition = NumberOr(Edit10->text(), 0);
  s.GIF_YPosition = NumberOr(Edit11->text(), 0);
  s.GIF_DelayTime = NumberOr(Edit12->text(), 0);
  s.GIF_HasTransparency = CheckBox4->isChecked();
  Label34->setEnabled(s.GIF_HasTransparency);
  Panel3->setEnabled(s.GIF_HasTransparency);
  EnableApply();
}

void TIOPreviewsForm::ComboBox18Change() {
  if (!fHandlersEnabled) return;
  const int bits = ComboBox18->currentIndex() + 1;
  if (bits >= 1 && bits != fState.GIF_Bits) {
    fState.GIF_Bits = bits;
    RequestPreview();
  }
  EnableApply();
}

void TIOPreviewsForm::ComboBox6Change() {
  if (!fHandlersEnabled) return;
  const int colours = ComboBox7->currentIndex();
  // Index 0 and no selection both mean uncompressed; only RLE gives 1.
  const uint8_t compression = ComboBox6->currentIndex() > 0 ? 1 : 0;
  if ((colours >= 0 && colours != fState.BMPColors) || compression != fState.BMP_Compression) {
    if (colours >= 0) fState.BMPColors = colours;
    fState.BMP_Compression = compression;
    RequestPreview();
  }
  EnableApply();
}

void TIOPreviewsForm::ComboBox8Change() {
  if (!fHandlersEnabled) return;
  const int colours = ComboBox9->currentIndex();
  const bool compression = ComboBox8->currentIndex() > 0;
  if ((colours >= 0 && colours != fState.PCXColors) || compression != fState.PCX_Compression) {
    if (colours >= 0) fState.PCXColors = colours;
    fState.PCX_Compression = compression;
    RequestPreview();
  }
  EnableApply();
}

// The background colour is not read here, since Panel1 reports through PanelClick. An index of -1
// in one of the lists keeps the stored value and does not count as a change.
void TIOPreviewsForm::ComboBox10Change() {
  if (!fHandlersEnabled) return;
  TIOPreviewsState& s = fState;
  const int colours = ComboBox10->currentIndex();
  const int filter = ComboBox11->currentIndex();
  const int level = ComboBox12->currentIndex();
  const bool interlaced = CheckBox6->isChecked();
  if ((colours >= 0 && colours != s.PNGColors) || interlaced != s.PNG_Interlaced ||
      (filter >= 0 && filter != s.PNG_Filter) || (level >= 0 && level != s.PNG_Compression)) {
    if (colours >= 0) s.PNGColors = colours;
    s.PNG_Interlaced = interlaced;
    if (filter >= 0) s.PNG_Filter = static_cast<uint8_t>(filter);
    if (level >= 0) s.PNG_Compression = level;
    RequestPreview();
  }
  EnableApply();
}

void TIOPreviewsForm::ComboBox14Click() {
  if (!fHandlersEnabled) return;
  TIOPreviewsState& s = fState;
  const int colours = ComboBox14->currentIndex();
  if ((colours >= 0 && colours != s.TGAColors) || CheckBox1->isChecked() != s.TGA_Compressed) {
    if (colours >= 0) s.TGAColors = colours;
    s.TGA_Compressed = CheckBox1->isChecked();
    RequestPreview();
  }
  // Name and description are copied on every call, but they do not request a preview; only colours
  // and compression do.
  s.TGA_ImageName = S(Edit13->text());
  s.TGA_Descriptor = S(Edit14->text());
  EnableApply();
}

// Typed numbers go through the slider, which limits them: "150" sets it to 100, its handler stores
// 100 and writes "100" back into the edit. An empty or unreadable edit counts as 50.
void TIOPreviewsForm::Edit22Change() {
  if (!fHandlersEnabled) return;
  const int32_t quality = NumberOr(Edit22->text(), 50);
  const int32_t smoothing = Edit23->value();
  if (quality != fState.JPEG_Quality || smoothing != fState.JPEG_Smoothing) {
    TrackBar13->setValue(quality);
    // Called directly because setValue signals nothing when the slider already has the value. That
    // is the case when only the smoothing in Edit23 has changed. If the signal did come, this
    // second call finds nothing new and returns.
    TrackBar13Change();
  }
  EnableApply();
}

void TIOPreviewsForm::TrackBar13Change() {
  if (!fHandlersEnabled) return;
  TIOPreviewsState& s = fState;
  const int32_t quality = TrackBar13->value();
  const int dct = ComboBox1->currentIndex();
  const int32_t smoothing = Edit23->value();
  const int space = ComboBox13->currentIndex();
  const bool huffman = CheckBox2->isChecked(), progressive = CheckBox3->isChecked();
  // The early return ends the circle of edit, slider and edit: writing the text back calls
  // Edit22Change again, which by then finds the state equal. The state therefore has to be updated
  // before SetText.
  if (quality == s.JPEG_Quality && (dct < 0 || dct == s.JPEG_DCTMethod) && smoothing == s.JPEG_Smoothing &&
      (space < 0 || space == s.JPEG_ColorSpace) && huffman == s.JPEG_OptimalHuffman &&
      progressive == s.JPEG_Progressive)
    return;
  s.JPEG_Quality = quality;
  if (dct >= 0) s.JPEG_DCTMethod = static_cast<uint8_t>(dct);
  s.JPEG_Smoothing = smoothing;
  if (space >= 0) s.JPEG_ColorSpace = static_cast<uint8_t>(space);
  s.JPEG_OptimalHuffman = huffman;
  s.JPEG_Progressive = progressive;
  SetText(Edit22, QString::number(quality));
  RequestPreview();
  EnableApply();
}

// Same path as Edit22Change, for the simplified JPEG page. Both pages share JPEG_Quality in
// fState.
void TIOPreviewsForm::Edit16Change() {
  if (!fHandlersEnabled) return;
  const int32_t quality = NumberOr(Edit16->text(), 50);
  if (quality != fState.JPEG_Quality) {
    TrackBar2->setValue(quality);
    TrackBar2Change();
  }
  EnableApply();
}

void TIOPreviewsForm::TrackBar2Change() {
  if (!fHandlersEnabled) return;
  const int32_t quality = TrackBar2->value();
  if (quality == fState.JPEG_Quality) return;
  fState.JPEG_Quality = quality;
  SetText(Edit16, QString::number(quality));
  RequestPreview();
  EnableApply();
}

void TIOPreviewsForm::Edit15Change() {
  if (!fHandlersEnabled) return;
  // The edit holds thousandths of the rate, so "70" means 0.07. Unreadable text counts as 1000, a
  // rate of 1, and the slider's range of 0 to 1000 limits the rest.
  const int32_t thousandths = NumberOr(Edit15->text(), 1000);
  if (thousandths / 1000.0 != fState.J2000_Rate) {
    TrackBar1->setValue(thousandths);
    TrackBar1Change();
  }
  EnableApply();
}

void TIOPreviewsForm::TrackBar1Change() {
  if (!fHandlersEnabled) return;
  const int position = TrackBar1->value();
  const int space = ComboBox15->currentIndex();
  // Compared as rounded thousandths, the unit the slider works in. A rate with finer digits, say
  // 0.0704, matches position 70 and is kept until the user really moves the slider.
  if (position == static_cast<int>(std::nearbyint(fState.J2000_Rate * 1000)) &&
      (space < 0 || space == fState.J2000_ColorSpace))
    return;
  fState.J2000_Rate = position / 1000.0;
  if (space >= 0) fState.J2000_ColorSpace = static_cast<uint8_t>(space);
  SetText(Edit15, QString::number(static_cast<int>(std::nearbyint(fState.J2000_Rate * 1000))));
  RequestPreview();
  EnableApply();
}

void TIOPreviewsForm::SpeedButton1Click() {
  // clicked arrives after the box has changed, so isChecked is the new state. Ticking it brings
  // the preview up to date at once; from then on changes do so themselves and the Preview button
  // is disabled.
  if (chkLockPreview->isChecked()) UpdatePreview();
  Button3->setEnabled(!chkLockPreview->isChecked());
}

// Lets the user pick the colour for one of the four panels. If the result has a palette, the
// choice is made from its entries; otherwise PNG and TGA use a free colour dialog, while GIF opens
// none and keeps its colour. Only the field that belongs to the panel is then written to fState.
void TIOPreviewsForm::PanelClick(TIOColorPanel* panel) {
  if (!fHandlersEnabled || !panel->isEnabled()) return;
  TIOParamsVals& result = VizidAd2->GetIO()->Params();
  const bool gif = panel == Panel3 || panel == Panel4;
  // A GIF colour has to come from the image's palette. If the result has none yet, for instance
  // after a failed preview, a preview is made first to build it.
  if (gif && !result.ColorMap) UpdatePreview();
  int entries = 0;
  if (result.ColorMap && result.ColorMapCount > 0) {
    const int64_t wanted = gif ? (int64_t{1} << fState.GIF_Bits)
                               : IEColorsFromBits(result.BitsPerSample, result.SamplesPerPixel);
    // Never more cells than the palette holds.
    entries = static_cast<int>(std::min<int64_t>(wanted, result.ColorMapCount));
  }
  bool chosen = false;
  TRGB colour = panel->Color();
  if (entries > 0) {
    TVizidAdPaletteDialog dialog(this);
    dialog.CancelButton->setText(Q(fCancelCaption));
    dialog.SetPalette(result.ColorMap.get(), entries);
    if (dialog.Execute()) {
      chosen = true;
      colour.r = GetRValue(dialog.ChosenColor);
      colour.g = GetGValue(dialog.ChosenColor);
      colour.b = GetBValue(dialog.ChosenColor);
    }
  } else if (!gif) {
    QColorDialog dialog(QColor(colour.r, colour.g, colour.b), this);
    dialog.setObjectName("ColorDialog1");
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    if (dialog.exec() == QDialog::Accepted) {
      const QColor c = dialog.selectedColor();
      chosen = true;
      colour.r = static_cast<uint8_t>(c.red());
      colour.g = static_cast<uint8_t>(c.green());
      colour.b = static_cast<uint8_t>(c.blue());
    }
  }
  if (chosen) panel->SetColor(colour);
  if (panel == Panel3) fState.GIF_TransparentColor = panel->Color();
  if (panel == Panel4) fState.GIF_BackgroundColor = panel->Color();
  if (panel == Panel1) fState.PNG_Background = panel->Color();
  if (panel == Panel5) fState.TGA_Background = panel->Color();
  EnableApply();
}

// ---------------------------------------------------------------------------
// Preview

void TIOPreviewsForm::Progress(int per) {
  // With two passes the divider is 2 and the offset 0, then 50: encoding at 100 shows 100 / 2 + 0
  // = 50, and decoding at 50 shows 50 / 2 + 50 = 75. With a single pass the value is shown as it
  // comes. The max guards against a division by zero.
  ProgressBar1->setValue(per / std::max(fProgressDivider, 1) + fProgressOffset);
}

// Takes two pages because JPEG, TIFF and GIF each have a full and a simplified one; formats with
// one page pass it twice.
void TIOPreviewsForm::SetCompressedSize(TPage a, TPage b, int64_t size) {
  const QString text = QString::number(size) + " bytes";
  fCompValue[a]->setText(text);
  fCompValue[b]->setText(text);
}

// The one way to a preview, for the buttons, the timer and the page change alike. It does nothing
// before FormActivate has set fActivated.
void TIOPreviewsForm::UpdatePreview() {
  if (!fActivated) return;
  // This preview already uses the latest fState, so a pending one from RequestPreview would only
  // repeat the work.
  fPreviewTimer->stop();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  bool ok = false;
  // Encoders may throw or be aborted, and both count as a failed preview. Catching everything
  // makes sure that the override cursor is taken off again; Qt keeps these cursors on a stack, so
  // each one set needs its restore.
  try {
    ok = RunPreview();
  } catch (const std::exception&) {
    ok = false;
  } catch (...) {
    ok = false;
  }
  if (!ok) ShowFailedPreview();
  ProgressBar1->setValue(0);
  QApplication::restoreOverrideCursor();
  // The result view has received a new bitmap or was blanked, so it is given the source view's
  // zoom and position again.
  SyncResultView();
}

void TIOPreviewsForm::ShowFailedPreview() {
  // The result and its sizes would show the previous settings: blank them.
  try {
    VizidAd2->Blank();
    // Without the map PanelClick cannot offer the colours of the previous result. This runs while
    // a failure is being handled, so a further exception here is swallowed and the labels below
    // are still reset.
    VizidAd2->GetIO()->Params().FreeColorMap();
  } catch (...) {
  }
  for (QLabel* l : fCompValue) l->setText(kNoSize);
  setWindowTitle(kResultFailed);
}

// Copies the settings of the active format from fState into the source view's own parameters and
// encodes its image. Returns false when the encoding or decoding was aborted, and exceptions pass
// through to UpdatePreview. The caller's Params are not written here.
bool TIOPreviewsForm::RunPreview() {
  TVizidAdIO* io1 = VizidAd1->GetIO();
  TVizidAdIO* io2 = VizidAd2->GetIO();
  io1->SetDitherMethod(DitherMethod);
  fProgressOffset = 0;
  TIOParamsVals& p = io1->Params();
  const TIOPreviewsState& s = fState;
  // The formats without a decoding step write to this stream, from which just the size is read
  // afterwards. JPEG and JPEG 2000 need a TMemoryStream, because their result is read back.
  TNulStream counter;
  int32_t samples = 3, bits = 8;
  switch (ActivePage()) {
    case pgJPEG1:
    case pgJPEG2: {
      fProgressDivider = 2;
      p.JPEG_Quality = s.JPEG_Quality;
      p.JPEG_DCTMethod = s.JPEG_DCTMethod;
      p.JPEG_Smoothing = s.JPEG_Smoothing;
      p.JPEG_ColorSpace = s.JPEG_ColorSpace;
      p.JPEG_OptimalHuffman = s.JPEG_OptimalHuffman;
      p.JPEG_Progressive = s.JPEG_Progressive;
      TMemoryStream memory;
      io1->SaveToStreamJpeg(memory);
      if (io1->Aborting()) return false;
      SetCompressedSize(pgJPEG1, pgJPEG2, memory.Size());
      // Writing has left the position at the end, so it goes back to the start for reading.
      // Decoding the encoded bytes is what makes the losses of the chosen quality visible in the
      // result view.
      memory.SetPosition(0);
      fProgressOffset = 50;
      // What it has just encoded itself.
      TIEReadingOwnBytes own(ieobSavePreview);
      io2->LoadFromStreamJpeg(memory);
      return !io2->Aborting();
    }
    case pgJ2000: {
      fProgressDivider = 2;
      p.J2000_Rate = s.J2000_Rate;
      p.J2000_ColorSpace = s.J2000_ColorSpace;
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 3;
      TMemoryStream memory;
      io1->SaveToStreamJ2K(memory);
      if (io1->Aborting()) return false;
      SetCompressedSize(pgJ2000, pgJ2000, memory.Size());
      memory.SetPosition(0);
      fProgressOffset = 50;
      TIEReadingOwnBytes own(ieobSavePreview);
      io2->LoadFromStreamJ2K(memory);
      return !io2->Aborting();
    }
    case pgTIFF1:
    case pgTIFF2: {
      fProgressDivider = 1;
      p.TIFF_LZWDecompress = s.TIFF_LZWDecompress;
      p.TIFF_LZWCompress = s.TIFF_LZWCompress;
      p.TIFF_Compression = s.TIFF_Compression;
      p.TIFF_Photometric = s.TIFF_Photometric;
      p.SamplesPerPixel = s.SamplesPerPixel;
      p.BitsPerSample = s.BitsPerSample;
      io1->SaveToStreamTIFF(counter);
      if (io1->Aborting()) return false;
      SetCompressedSize(pgTIFF1, pgTIFF2, counter.Size());
      // One sample of 8 bits with a gray photometric is shown as gray. Other kinds below CMYK go
      // through the palette reduction, which leaves images of more than 256 colours unreduced;
      // CMYK, YCBCR and CIELAB show the source as it is.
      const bool gray = s.BitsPerSample == 8 && s.SamplesPerPixel == 1 &&
                        (s.TIFF_Photometric == phWhiteIsZero || s.TIFF_Photometric == phBlackIsZero);
      ShowResult(!gray && s.TIFF_Photometric < phCMYK, false, gray);
      return true;
    }
    case pgGIF1:
    case pgGIF2:
      fProgressDivider = 1;
      p.BitsPerSample = s.GIF_Bits;
      p.SamplesPerPixel = 1;
      p.GIF_Interlaced = s.GIF_Interlaced;
      io1->SaveToStreamGIF(counter);
      if (io1->Aborting()) return false;
      SetCompressedSize(pgGIF1, pgGIF2, counter.Size());
      ShowResult(true, false, false);
      return true;
    case pgBMP:
      fProgressDivider = 1;
      p.BMP_Compression = s.BMP_Compression;
      BmpPair(s.BMPColors, samples, bits);
      p.SamplesPerPixel = samples;
      p.BitsPerSample = bits;
      io1->SaveToStreamBMP(counter);
      if (io1->Aborting()) return false;
      SetCompressedSize(pgBMP, pgBMP, counter.Size());
      ShowResult(false, true, false);
      return true;
    case pgPCX:
      fProgressDivider = 1;
      p.PCX_Compression = s.PCX_Compression;
      BmpPair(s.PCXColors, samples, bits);
      p.SamplesPerPixel = samples;
      p.BitsPerSample = bits;
      io1->SaveToStreamPCX(counter);
      if (io1->Aborting()) return false;
      SetCompressedSize(pgPCX, pgPCX, counter.Size());
      ShowResult(false, true, false);
      return true;
    case pgPNG:
      fProgressDivider = 1;
      PngPair(s.PNGColors, samples, bits);
      p.SamplesPerPixel = samples;
      p.BitsPerSample = bits;
      p.PNG_Interlaced = s.PNG_Interlaced;
      p.PNG_Filter = s.PNG_Filter;
      p.PNG_Compression = s.PNG_Compression;
      io1->SaveToStreamPNG(counter);
      if (io1->Aborting()) return false;
      SetCompressedSize(pgPNG, pgPNG, counter.Size());
      ShowResult(true, false, false);
      return true;
    case pgTGA:
      fProgressDivider = 1;
      PngPair(s.TGAColors, samples, bits);
      p.SamplesPerPixel = samples;
      p.BitsPerSample = bits;
      p.TGA_Compressed = s.TGA_Compressed;
      io1->SaveToStreamTGA(counter);
      if (io1->Aborting()) return false;
      SetCompressedSize(pgTGA, pgTGA, counter.Size());
      ShowResult(true, false, false);
      return true;
    default: return true;
  }
}

// Shows the look of a format without decoding it: the source is copied to the result view and its
// colours are reduced to what the format would hold. At most one of the three reductions applies,
// and with none of them set the copy stays unchanged.
void TIOPreviewsForm::ShowResult(bool paletteReduction, bool plainReduction, bool grayReduction) {
  try {
    VizidAd2->IEBitmap()->Assign(VizidAd1->IEBitmap());
    VizidAd2->Update();
  } catch (const std::exception&) {
    // The sizes are measured; only the look cannot be shown.
    setWindowTitle(kResultFailed);
    VizidAd2->Blank();
    return;
  }
  TIOParamsVals& result = VizidAd2->GetIO()->Params();
  // Takes over the settings just used for encoding, so the colour count below belongs to this
  // result. PanelClick later reads the bits, samples and palette from the same record.
  result.Assign(VizidAd1->GetIO()->Params());
  const int64_t n = IEColorsFromBits(result.BitsPerSample, result.SamplesPerPixel);
  TVizidAdProc* proc = VizidAd2->GetProc();
  const bool threshold = DitherMethod == 1;
  if (paletteReduction) {
    // More than 256 colours need no palette, and a map taken over with the parameters must not
    // stay, or PanelClick would offer it. Otherwise a new map of n entries is made and handed to
    // the reduction. ColorMapCount has to match its length, as PanelClick uses it as the limit.
    if (n > 256) {
      result.FreeColorMap();
    } else {
      result.ColorMap = std::make_unique<TRGB[]>(static_cast<size_t>(n));
      result.ColorMapCount = static_cast<int32_t>(n);
      proc->ConvertToPalette(static_cast<int32_t>(n), std::span<TRGB>(result.ColorMap.get(), static_cast<size_t>(n)),
                             threshold);
    }
  } else if (plainReduction) {
    if (n <= 256) proc->ConvertTo(static_cast<int32_t>(n), threshold);
  } else if (grayReduction) {
    proc->ConvertToGray();
    result.FreeColorMap();
  }
}

void TIOPreviewsForm::SyncResultView() {
  // The lock encloses both changes, so the view is not painted between the new zoom and the new
  // position. Each LockPaint needs its UnlockPaint, so nothing may return in between.
  VizidAd2->LockPaint();
  VizidAd2->SetZoom(VizidAd1->Zoom());
  VizidAd2->SetViewXY(VizidAd1->ViewX(), VizidAd1->ViewY());
  VizidAd2->UnlockPaint();
}

// ---------------------------------------------------------------------------
// OK and Apply

void TIOPreviewsForm::Button1Click() {
  // Writes only the format of the active page, plus its FileType, so the caller also learns which
  // format was chosen. Settings of other formats in the record stay as they are. Without Params
  // there is nowhere to store and the call does nothing.
  if (!Params) return;
  TIOParamsVals& p = *Params;
  const TIOPreviewsState& s = fState;
  int32_t samples = 3, bits = 8;
  switch (ActivePage()) {
    case pgJPEG1:
    case pgJPEG2:
      p.JPEG_Quality = s.JPEG_Quality;
      // Guards the record in the same way as ParamsToState guards fState: a method above 2 is not
      // passed on.
      if (s.JPEG_DCTMethod <= 2) p.JPEG_DCTMethod = s.JPEG_DCTMethod;
      p.JPEG_Smoothing = s.JPEG_Smoothing;
      p.JPEG_ColorSpace = s.JPEG_ColorSpace;
      p.JPEG_OptimalHuffman = s.JPEG_OptimalHuffman;
      p.JPEG_Progressive = s.JPEG_Progressive;
      p.FileType = ioJPEG;
      break;
    case pgTIFF1:
    case pgTIFF2:
      p.TIFF_Compression = s.TIFF_Compression;
      p.SetImageIndex(s.TIFF_ImageIndex);
      p.TIFF_Photometric = s.TIFF_Photometric;
      p.TIFF_XPosition = s.TIFF_XPosition;
      p.TIFF_YPosition = s.TIFF_YPosition;
      p.TIFF_DocumentName = s.TIFF_DocumentName;
      p.TIFF_ImageDescription = s.TIFF_ImageDescription;
      p.TIFF_PageName = s.TIFF_PageName;
      p.TIFF_PageNumber = s.TIFF_PageNumber;
      p.TIFF_PageCount = s.TIFF_PageCount;
      p.SamplesPerPixel = s.SamplesPerPixel;
      p.BitsPerSample = s.BitsPerSample;
      p.FileType = ioTIFF;
      break;
    case pgGIF1:
    case pgGIF2:
      p.SetImageIndex(s.GIF_ImageIndex);
      p.GIF_XPosition = s.GIF_XPosition;
      p.GIF_YPosition = s.GIF_YPosition;
      p.GIF_DelayTime = s.GIF_DelayTime;
      p.GIF_HasTransparency = s.GIF_HasTransparency;
      p.GIF_TransparentColor = s.GIF_TransparentColor;
      p.GIF_Interlaced = s.GIF_Interlaced;
      p.GIF_BackgroundColor = s.GIF_BackgroundColor;
      p.BitsPerSample = s.GIF_Bits;
      p.FileType = ioGIF;
      break;
    case pgBMP:
      p.BMP_Compression = s.BMP_Compression;
      BmpPair(s.BMPColors, samples, bits);
      p.SamplesPerPixel = samples;
      p.BitsPerSample = bits;
      p.FileType = ioBMP;
      break;
    case pgPCX:
      p.PCX_Compression = s.PCX_Compression;
      BmpPair(s.PCXColors, samples, bits);
      p.SamplesPerPixel = samples;
      p.BitsPerSample = bits;
      p.FileType = ioPCX;
      break;
    case pgPNG:
      PngPair(s.PNGColors, samples, bits);
      p.SamplesPerPixel = samples;
      p.BitsPerSample = bits;
      p.PNG_Background = s.PNG_Background;
      p.PNG_Interlaced = s.PNG_Interlaced;
      p.PNG_Filter = s.PNG_Filter;
      p.PNG_Compression = s.PNG_Compression;
      p.FileType = ioPNG;
      break;
    case pgTGA:
      PngPair(s.TGAColors, samples, bits);
      p.SamplesPerPixel = samples;
      p.BitsPerSample = bits;
      p.TGA_Background = s.TGA_Background;
      p.TGA_Compressed = s.TGA_Compressed;
      p.TGA_ImageName = s.TGA_ImageName;
      p.TGA_Descriptor = s.TGA_Descriptor;
      p.FileType = ioTGA;
      break;
    case pgJ2000:
      // GrayScale (0) is stored with one sample, RGB and YCbCr with three. A colour space beyond
      // the three items is stored as 1, RGB.
      p.SamplesPerPixel = s.J2000_ColorSpace == 0 ? 1 : 3;
      p.J2000_ColorSpace = s.J2000_ColorSpace <= 2 ? s.J2000_ColorSpace : 1;
      p.BitsPerSample = 8;
      p.J2000_Rate = s.J2000_Rate;
      p.FileType = ioJ2K;
      break;
    default: break;
  }
}

// Stores the same values as OK but leaves the dialog open. The button stays off until a handler
// calls EnableApply again.
void TIOPreviewsForm::Button4Click() {
  Button1Click();
  Button4->setEnabled(false);
}

// ---------------------------------------------------------------------------
// Background

void TIOPreviewsForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // The background is painted once per size into fBackground and only copied in paintEvent. The
  // setting is read here alone, so a changed IEDialogBackground takes effect at the next resize.
  fBackgroundKind = IEDialogBackground;
  if (fBackgroundKind == 1)
    IEPaintPinstripeBackground(&fBackground, width(), height());
  else if (fBackgroundKind == 2)
    IEPaintBrushedBackground(&fBackground, width(), height());
}

void TIOPreviewsForm::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // Kinds other than 1 and 2 leave the plain dialog background, and the width test skips an image
  // that has not been filled yet. The child widgets paint themselves on top of the picture
  // afterwards.
  if ((fBackgroundKind == 1 || fBackgroundKind == 2) && fBackground.Width() > 0) {
    QPainter painter(this);
    painter.drawImage(0, 0, fBackground.Image());
  }
}

// ---------------------------------------------------------------------------

void IERegisterPreviewsDialog() {
  // Hands the widget library a function that builds this form on request; until this has run, the
  // form is not available through the factory. Each call makes a new form, owned by the caller
  // through the unique_ptr. The component passed in is not used: the form's parent is the window
  // active at that moment, which may be none.
  IESetPreviewsFactory([](TComponent*) -> std::unique_ptr<TfIOPreviews> {
    return std::make_unique<TIOPreviewsForm>(QApplication::activeWindow());
  });
}
