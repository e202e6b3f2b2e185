#include "app/MainUnit.h"

#include "dialogs/ietwaindialog.h"

#include <QAbstractNativeEventFilter>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "app/AboutUnit.h"
#include "app/CommonColorUnit.h"
#include "app/CropUnit.h"
#include "app/FormParts.h"
#include "app/PDFUnit.h"
#include "app/PreferencesUnit.h"
#include "app/PrintUnit.h"
#include "app/RedEyeUnit.h"
#include "app/ResizeUnit.h"
#include "app/ScanUnit.h"
#include "app/ScrUnit.h"
#include "app/SplashUnit.h"
#include "app/TextUnit.h"
#include "app/WhiteBalanceUnit.h"
#include "app/ownfilters.h"
#include "core/iefiletypes.h"
#include "dialogs/iewords.h"
#include "formats/giflzw.h"
#include "formats/tiflzw.h"
#include "platform/base/system.h"
#include "platform/base/threads.h"
#include "processing/vizidadproc.h"
#include "startup/iestartup.h"
#include "views/iemview.h"
#include "views/iewindowutils.h"
#include "views/vizidadview.h"

TMainForm* MainForm = nullptr;

QWidget* WindowOnTop(QWidget* fallback) {
  // Only a window that shows: a box over a hidden one (a dialog just closed)
  // would be placed and stacked by a window nobody sees.
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) return modal;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->testAttribute(Qt::WA_WState_Created) && (w->windowFlags() & Qt::WindowStaysOnTopHint))
      return w;
  if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) return active;
  return fallback;
}

namespace {
// A message box over the window on top, kept above it as that window is kept
// above the others.
int AskOnTop(QMessageBox::Icon icon, const QString& title, const std::string& text, QMessageBox::StandardButtons buttons,
             QMessageBox::StandardButton defaultButton, QWidget* fallback) {
  QWidget* over = WindowOnTop(fallback);
  QMessageBox box(icon, title, QString::fromStdString(text), buttons, over);
  box.setDefaultButton(defaultButton);
  box.setWindowModality(Qt::ApplicationModal);
  if (over && (over->windowFlags() & Qt::WindowStaysOnTopHint)) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // The box holds every other window's input while it is open: it must never
  // sit behind one. Once it shows it is raised and takes the activation
  // (from the window manager too, which may have left it behind the window
  // that had the input).
  struct TOnTop : QObject {
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Show)
        if (auto* w = qobject_cast<QWidget*>(watched))
          QTimer::singleShot(0, w, [w] {
            w->raise();
            w->activateWindow();
          });
      return false;
    }
  } onTop;
  box.installEventFilter(&onTop);
  const int answer = box.exec();
  box.removeEventFilter(&onTop);
  return answer;
}
}  // namespace

bool AskYesNoOnTop(const QString& title, const std::string& question, QWidget* fallback) {
  return AskOnTop(QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
                  fallback) == QMessageBox::Yes;
}

std::function<void(const std::string& message)> ShowError = [](const std::string& message) {
  AskOnTop(QMessageBox::Critical, QStringLiteral("Lumaris"), message, QMessageBox::Ok, QMessageBox::Ok, nullptr);
};
const char* const kNoEaselImageMessage =
    "There is no image on the Easel: open one into the Images Palette and double-click it.";
const char* const kEmptyPaletteMessage = "The Images Palette is empty: open an image with \"Open Image...\" first.";

std::function<void(const std::string& message)> ShowMessage = [](const std::string& message) {
  AskOnTop(QMessageBox::Information, QStringLiteral("Lumaris"), message, QMessageBox::Ok, QMessageBox::Ok, nullptr);
};

namespace {
// Once its window has closed the program has a few seconds to let go of its
// windows and its work. Work that does not stop when cancelled (a read that
// never ends) would otherwise keep it running with no window: it ends then,
// with kExitWorkStillRunning. Only while LumarisRun runs the program (a test
// that drives the windows itself is never ended).
constexpr auto kExitGrace = std::chrono::seconds(5);
class TExitWatch {
public:
  void Enable(bool on) {
    std::lock_guard<std::mutex> lock(fLock);
    fEnabled = on;
  }
  void Arm() {
    std::lock_guard<std::mutex> lock(fLock);
    if (!fEnabled || fThread.joinable()) return;
    fDone = false;
    fThread = std::thread([this] {
      std::unique_lock<std::mutex> lock(fLock);
      if (fChanged.wait_for(lock, kExitGrace, [this] { return fDone; })) return;
      std::fputs("Lumaris: work still running after the window closed; the program ends without it.\n", stderr);
      std::fflush(nullptr);
      std::_Exit(kExitWorkStillRunning);
    });
  }
  void Disarm() {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fDone = true;
      fEnabled = false;
    }
    fChanged.notify_all();
    if (fThread.joinable()) fThread.join();
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::thread fThread;
  bool fEnabled = false;
  bool fDone = false;
};
// Never freed: its thread may outlive every other static.
TExitWatch& ExitWatch() {
  static TExitWatch* watch = new TExitWatch;
  return *watch;
}
}  // namespace

void EndProgramSoon() { ExitWatch().Arm(); }

std::function<bool(const std::string& question)> AskYesNo = [](const std::string& question) {
  return AskYesNoOnTop(QStringLiteral("Lumaris"), question, MainForm);
};

QColor ColorToQColor(TColor c) {
  const TColor rgb = ColorToRGB(c);
  return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

namespace {

QString Css(TColor c) { return ColorToQColor(c).name(); }

// The program's own glyphs, drawn instead of shipped as image strips.
enum TGlyph {
  gNone, gOpen, gScan, gCapture, gSave, gPDF, gPrefs, gPrint, gColor, gBalance, gGray, gFlipLeft, gFlipRight,
  gContrast, gSharpen, gSoften, gCrop, gResample, gText, gRedEye, gAbout, gExit, gCopy, gPaste, gDelete,
  gZoomIn, gZoomNil, gZoomOut, gUndo, gRedo, gArrow,
};

QIcon MakeGlyph(int kind, int size = 20) {
  if (kind == gNone) return {};
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (kind == gArrow) {
    p.setBrush(QColor(160, 160, 160));
    p.setPen(Qt::NoPen);
    const QPointF tri[3] = {{size * 0.25, size * 0.4}, {size * 0.75, size * 0.4}, {size * 0.5, size * 0.7}};
    p.drawPolygon(tri, 3);
    return QIcon(pm);
  }
  static const struct {
    QColor fill;
    const char* symbol;
  } looks[] = {
      {}, {{230, 180, 60}, "\u25A4"}, {{90, 140, 200}, "\u2261"}, {{90, 170, 120}, "\u25A3"},
      {{70, 110, 190}, "\u2193"}, {{200, 60, 50}, "A"}, {{130, 130, 130}, "\u2699"}, {{100, 100, 110}, "P"},
      {{220, 120, 40}, "\u25D0"}, {{180, 90, 160}, "\u25D1"}, {{120, 120, 120}, "G"}, {{60, 150, 170}, "\u21B6"},
      {{60, 150, 170}, "\u21B7"}, {{210, 170, 40}, "\u25D2"}, {{70, 130, 70}, "\u25B2"}, {{130, 170, 210}, "\u25CB"},
      {{150, 110, 70}, "\u2702"}, {{80, 120, 160}, "\u2922"}, {{60, 60, 140}, "T"}, {{200, 40, 40}, "\u25C9"},
      {{70, 120, 200}, "i"}, {{170, 60, 90}, "\u2715"}, {{80, 140, 200}, "C"}, {{80, 160, 120}, "V"},
      {{200, 70, 60}, "\u2716"}, {{60, 120, 180}, "+"}, {{60, 120, 180}, "1"}, {{60, 120, 180}, "\u2212"},
      {{110, 110, 170}, "\u21B6"}, {{110, 110, 170}, "\u21B7"},
  };
  const auto& look = looks[kind];
  p.setPen(QPen(look.fill.darker(130), 1));
  p.setBrush(look.fill);
  p.drawRoundedRect(QRectF(1.5, 1.5, size - 3, size - 3), 4, 4);
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setBold(true);
  f.setPixelSize(size * 11 / 20);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString::fromUtf8(look.symbol));
  return QIcon(pm);
}

QWidget* Rule(QWidget* parent) {
  auto* r = new QFrame(parent);
  r->setFrameShape(QFrame::HLine);
  r->setFixedHeight(1);
  r->setStyleSheet(QStringLiteral("background: #a0a0a0; border: none;"));
  return r;
}

QWidget* Plain(QWidget* parent, const char* name) {
  auto* w = new QWidget(parent);
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

}  // namespace

void TGradientPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor a = ColorToQColor(StartColor), b = ColorToQColor(EndColor);
  const int steps = std::max(Steps, 1);
  const int extent = Horizontal ? width() : height();
  for (int i = 0; i < steps; ++i) {
    const int from = extent * i / steps, to = extent * (i + 1) / steps;
    if (to <= from) continue;
    const double t = steps > 1 ? double(i) / (steps - 1) : 0.0;
    const QColor c(int(std::lround(a.red() + (b.red() - a.red()) * t)),
                   int(std::lround(a.green() + (b.green() - a.green()) * t)),
                   int(std::lround(a.blue() + (b.blue() - a.blue()) * t)));
    if (Horizontal)
      p.fillRect(from, 0, to - from, height(), c);
    else
      p.fillRect(0, from, width(), to - from, c);
  }
}

// ---------------------------------------------------------------------------
// The splash wait

TSplashClock SystemSplashClock() {
  TSplashClock c;
  c.Tick = [] { return GetTickCount(); };
  c.Sleep = [](int32_t ms) {
    // Only paint requests are handled, so the splash stays drawn and nothing else runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  return c;
}

uint32_t SplashWait(const TSplashClock& clock) {
  const uint32_t first = clock.Tick();
  // Milliseconds from the first reading to the start of whole second S + 4;
  // counted as elapsed time, so a wrap of the counter changes nothing.
  const uint32_t need = 4000 - first % 1000;
  uint32_t last = first;
  for (;;) {
    const uint32_t elapsed = last - first;
    if (elapsed >= need) break;
    clock.Sleep(static_cast<int32_t>(std::min<uint32_t>(need - elapsed, 15)));
    last = clock.Tick();
  }
  return last;
}

// ---------------------------------------------------------------------------
// The main window

QToolButton* TMainForm::CommandButton(QWidget* parent, int row, const char* name, const char* caption,
                                      const char* hint, int glyph) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setText(QString::fromUtf8(caption));
  if (hint) b->setToolTip(QString::fromUtf8(hint));
  b->setIcon(MakeGlyph(glyph));
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  b->setAutoRaise(true);
  b->setFixedSize(129, 28);
  // The form's own 8-point font (the desktop's tool-button font is larger), a
  // small glyph and thin padding leave the caption the room it needs ("Save
  // Image(s) As..." was drawn elided).
  b->setFont(font());
  b->setIconSize(QSize(16, 16));
  b->setStyleSheet(
      QStringLiteral("QToolButton { color: %1; text-align: left; padding: 1px; }").arg(Css(0x595959)));
  // Under the header, indented 14; a closed group (34 high) clips them away.
  b->move(14, 34 + row * 28);
  fCommands.push_back(b);
  return b;
}

TMainForm::TMainForm(const TSplashClock& clock, QWidget* parent) : TGradientPanel(parent), fClock(clock) {
  setObjectName("MainForm");
  setWindowTitle(QStringLiteral("Lumaris"));
  setAttribute(Qt::WA_DeleteOnClose, false);
  StartColor = clWhite;
  EndColor = 0xFFEBBF;
  Steps = 120;
  QFont formFont(QStringLiteral("MS Sans Serif"));
  formFont.setPointSize(8);
  setFont(formFont);
  setMinimumSize(672, 600);
  resize(719, 600);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->setSpacing(0);
  root->addLayout(top, 1);

  // ---- Tool column ----
  pn_Tools = Plain(this, "pn_Tools");
  pn_Tools->setFixedWidth(162);
  top->addWidget(pn_Tools);
  auto* toolsLayout = new QVBoxLayout(pn_Tools);
  toolsLayout->setContentsMargins(0, 0, 0, 0);
  LMDScrollBox1 = new QScrollArea(pn_Tools);
  LMDScrollBox1->setObjectName("LMDScrollBox1");
  LMDScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  LMDScrollBox1->setFrameShape(QFrame::NoFrame);
  LMDScrollBox1->setWidgetResizable(true);
  LMDScrollBox1->verticalScrollBar()->setTracking(true);
  LMDScrollBox1->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: transparent; }"));
  LMDScrollBox1->viewport()->setAutoFillBackground(false);
  toolsLayout->addWidget(LMDScrollBox1);
  auto* column = new QWidget;
  column->setAutoFillBackground(false);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(4, 4, 4, 4);
  col->setSpacing(0);
  LMDScrollBox1->setWidget(column);

  struct GroupSpec {
    TGradientPanel** panel;
    QToolButton** header;
    const char* panelName;
    const char* headerName;
    const char* caption;
    TColor colour;
    int fullHeight;
  };
  auto makeHeader = [&](QWidget* parent, const char* name, const char* caption, bool checkable) {
    auto* h = new QToolButton(parent);
    h->setObjectName(QString::fromLatin1(name));
    h->setText(QString::fromUtf8(caption));
    h->setCheckable(checkable);
    h->setAutoRaise(true);
    h->setFixedSize(142, 34);
    h->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    h->setLayoutDirection(checkable ? Qt::RightToLeft : Qt::LeftToRight);
    if (checkable) h->setIcon(MakeGlyph(gArrow, 16));
    h->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-weight: bold; }").arg(Css(0xA0A0A0)));
    return h;
  };
  auto makeGroup = [&](const GroupSpec& g) {
    auto* panel = new TGradientPanel(column);
    panel->setObjectName(QString::fromLatin1(g.panelName));
    panel->StartColor = clWhite;
    panel->EndColor = g.colour;
    panel->Steps = 200;
    panel->setFixedHeight(34);
    auto* header = makeHeader(panel, g.headerName, g.caption, true);
    header->move(0, 0);
    *g.panel = panel;
    *g.header = header;
    col->addWidget(panel);
    col->addWidget(Rule(column));
    const int full = g.fullHeight;
    connect(header, &QToolButton::clicked, this, [this, header, panel, full] { ToggleGroup(header, panel, full); });
  };

  makeGroup({&PanelImages, &bt_GenImages, "PanelImages", "bt_GenImages", "Image(s)", 0xD2FFFF, 233});
  CommandButton(PanelImages, 0, "bt_OpenImage", "Open Image...", nullptr, gOpen);
  CommandButton(PanelImages, 1, "bt_Scan", "Acquire...", nullptr, gScan);
  CommandButton(PanelImages, 2, "bt_ScreenCapture", "Screen Capture...", nullptr, gCapture);
  CommandButton(PanelImages, 3, "bt_SaveAs", "Save Image(s) As...", "Save separate Images...", gSave);
  CommandButton(PanelImages, 4, "bt_Adobe", "Save to PDF...", "Save as Adobe Acrobat (PDF file)", gPDF);
  CommandButton(PanelImages, 5, "bt_Preferences", "Preferences...", "Preferences...", gPrefs);
  CommandButton(PanelImages, 6, "bt_Print", "Print...", "Print Image(s)...", gPrint);

  makeGroup({&PanelPhotoFix, &bt_PhotoFix, "PanelPhotoFix", "bt_PhotoFix", "Photo Fix", 0xD9FFD9, 261});
  CommandButton(PanelPhotoFix, 0, "bt_CommonColor", "Color Correction...", "Color Correction...", gColor);
  CommandButton(PanelPhotoFix, 1, "bt_WhiteBalance", "Color Balance...", nullptr, gBalance);
  CommandButton(PanelPhotoFix, 2, "bt_GrayScale", "Gray Scale", "Gray Scale", gGray);
  CommandButton(PanelPhotoFix, 3, "bt_FlipLeft", "Flip Left", "Flip Left", gFlipLeft);
  CommandButton(PanelPhotoFix, 4, "bt_FlipRight", "Flip Right", "Flip Right", gFlipRight);
  CommandButton(PanelPhotoFix, 5, "bt_HistAutoEqualise", "Auto Contrast", "Auto Contrast", gContrast);
  CommandButton(PanelPhotoFix, 6, "bt_SharpenBlur", "Sharpen", "Sharpen", gSharpen);
  CommandButton(PanelPhotoFix, 7, "bt_Soften", "Soften", "Soften", gSoften);

  makeGroup({&PanelTools, &bt_GenTools, "PanelTools", "bt_GenTools", "Tools", 0xCCE6FF, 149});
  CommandButton(PanelTools, 0, "bt_CropBorder", "Crop Image...", "Crop Image...", gCrop);
  CommandButton(PanelTools, 1, "bt_Resize", "Resample Image...", "Resample Image...", gResample);
  CommandButton(PanelTools, 2, "bt_Text", "Add Text...", "Add Text...", gText);
  CommandButton(PanelTools, 3, "bt_RedEye", "Red Eye Remove...", "Red Eye Remove...", gRedEye);

  auto makeSingle = [&](QToolButton** out, const char* name, const char* caption, const char* hint, TColor colour,
                        int glyph) {
    auto* panel = new TGradientPanel(column);
    panel->StartColor = clWhite;
    panel->EndColor = colour;
    panel->Steps = 200;
    panel->setFixedHeight(34);
    auto* b = makeHeader(panel, name, caption, false);
    b->setIcon(MakeGlyph(glyph, 16));
    if (hint) b->setToolTip(QString::fromUtf8(hint));
    auto* l = new QVBoxLayout(panel);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(b);
    col->addWidget(panel);
    *out = b;
    fCommands.push_back(b);
  };
  makeSingle(&bt_About, "bt_About", "About", nullptr, 0xFFF0D2, gAbout);
  col->addWidget(Rule(column));
  makeSingle(&bt_Exit, "bt_Exit", "Exit", "Exit Program", 0xE7CEFF, gExit);
  col->addStretch();
  connect(bt_Exit, &QToolButton::clicked, this, [this] { bt_ExitClick(); });
  connect(bt_About, &QToolButton::clicked, this, [this] { bt_AboutClick(); });

  // ---- Right side ----
  auto* right = new QVBoxLayout;
  right->setSpacing(0);
  top->addLayout(right, 1);

  Panel2 = Plain(this, "Panel2");
  Panel2->setFixedHeight(176);
  right->addWidget(Panel2);
  auto* p2 = new QHBoxLayout(Panel2);
  p2->setContentsMargins(0, 0, 0, 0);
  p2->setSpacing(0);
  Panel4 = Plain(Panel2, "Panel4");
  Panel4->setFixedWidth(42);
  p2->addWidget(Panel4);
  auto* p4 = new QVBoxLayout(Panel4);
  p4->setContentsMargins(2, 0, 2, 0);
  p4->setSpacing(0);
  auto imageButton = [&](QWidget* parent, QVBoxLayout* l, const char* name, const char* hint, int glyph) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(QString::fromUtf8(hint));
    b->setIcon(MakeGlyph(glyph, 26));
    b->setIconSize(QSize(26, 26));
    b->setAutoRaise(true);
    b->setFixedSize(38, 42);
    l->addWidget(b);
    fCommands.push_back(b);
    return b;
  };
  imageButton(Panel4, p4, "bt_OpenImage2", "Open Image...", gOpen);
  imageButton(Panel4, p4, "bt_CopyFromOutputPalette", "Copy Selected Image", gCopy);
  imageButton(Panel4, p4, "bt_PasteToInputPalette", "Paste Image from Clipboard", gPaste);
  imageButton(Panel4, p4, "bt_DeleteInputImages", "Remove Selected Image(s)", gDelete);
  p4->addStretch();

  VizidAdMView1 = new TVizidAdMView(Panel2);
  VizidAdMView1->setObjectName("VizidAdMView1");
  VizidAdMView1->SetBorderStyle(bsNone);
  VizidAdMView1->SetBackground(clWhite);
  VizidAdMView1->BackgroundStyle = iebsGradient;
  VizidAdMView1->SetThumbWidth(151);
  VizidAdMView1->SetThumbHeight(151);
  VizidAdMView1->SetHorizBorder(10);
  VizidAdMView1->SetStyle(iemsFlat);
  VizidAdMView1->SelectionColor = 0xC08000;
  VizidAdMView1->ThumbnailsBackground = clWhite;
  VizidAdMView1->SoftShadow.Enabled = true;
  VizidAdMView1->ThumbnailsBorderColor = clGray;
  VizidAdMView1->SetEnableMultiSelect(true);
  VizidAdMView1->MultiSelectionOptions = iemoSelectOnMouseUp;
  VizidAdMView1->SetMouseInteract(mmiScroll | mmiSelect);
  p2->addWidget(VizidAdMView1, 1);

  Panel1 = Plain(this, "Panel1");
  right->addWidget(Panel1, 1);
  auto* p1 = new QVBoxLayout(Panel1);
  p1->setContentsMargins(0, 0, 0, 0);
  p1->setSpacing(0);
  Panel17 = Plain(Panel1, "Panel17");
  Panel17->setFixedHeight(33);
  p1->addWidget(Panel17);
  auto addButton = [&](const char* name, const char* hint) {
    auto* b = new QToolButton(Panel17);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(QStringLiteral("Add"));
    b->setToolTip(QString::fromUtf8(hint));
    b->setAutoRaise(true);
    b->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-weight: bold; }").arg(Css(0xA0A0A0)));
    fCommands.push_back(b);
    return b;
  };
  bt_AddInputImage = addButton("bt_AddInputImage", "Add Image to Easel");
  bt_AddToOutput = addButton("bt_AddToOutput", "Add Prepared Image to Images Palette");
  Panel17->installEventFilter(this);

  auto* easelRow = new QHBoxLayout;
  easelRow->setSpacing(0);
  p1->addLayout(easelRow, 1);
  Panel8 = Plain(Panel1, "Panel8");
  Panel8->setFixedWidth(42);
  easelRow->addWidget(Panel8);
  auto* p8 = new QVBoxLayout(Panel8);
  p8->setContentsMargins(2, 2, 2, 2);
  p8->setSpacing(0);
  cb_FitImage1 = new QCheckBox(QStringLiteral("Fit"), Panel8);
  cb_FitImage1->setObjectName("cb_FitImage1");
  cb_FitImage1->setToolTip(QStringLiteral("Fit Image"));
  cb_FitImage1->setChecked(false);
  p8->addWidget(cb_FitImage1);
  bt_ZoomIn = imageButton(Panel8, p8, "bt_ZoomIn", "Zoom In", gZoomIn);
  bt_ZoomNil = imageButton(Panel8, p8, "bt_ZoomNil", "Zoom Nill", gZoomNil);
  bt_ZoomOut = imageButton(Panel8, p8, "bt_ZoomOut", "Zoom Out", gZoomOut);
  bt_UndoBasicImage = imageButton(Panel8, p8, "bt_UndoBasicImage", "Undo", gUndo);
  bt_RedoBasicImage = imageButton(Panel8, p8, "bt_RedoBasicImage", "Redo", gRedo);
  p8->addStretch();
  // The zoom buttons start disabled; start-up enables them (the "Fit" box is unchecked).
  bt_ZoomIn->setEnabled(false);
  bt_ZoomNil->setEnabled(false);
  bt_ZoomOut->setEnabled(false);
  connect(cb_FitImage1, &QCheckBox::clicked, this, [this] { cb_FitImageClick(); });

  BasicImage = new TVizidAdView(Panel1);
  BasicImage->setObjectName("BasicImage");
  BasicImage->SetBorderStyle(bsNone);
  BasicImage->SetBackground(0xFFFCF0);
  BasicImage->SetBackgroundStyle(iebsGradient);
  BasicImage->SetZoomFilter(rfLanczos3);
  BasicImage->SelectionOptions = 0;
  BasicImage->SetMouseInteract(miScroll);
  BasicImage->EnableInteractionHints = true;
  BasicImage->installEventFilter(this);
  easelRow->addWidget(BasicImage, 1);
  BasicStatusPanel = new QLabel(QStringLiteral("Processing..."), BasicImage);
  BasicStatusPanel->setObjectName("BasicStatusPanel");
  BasicStatusPanel->setFixedSize(185, 41);
  BasicStatusPanel->setAlignment(Qt::AlignCenter);
  BasicStatusPanel->setFrameStyle(QFrame::Box | QFrame::Sunken);
  BasicStatusPanel->setAutoFillBackground(true);
  BasicStatusPanel->setStyleSheet(QStringLiteral("QLabel { background: white; border: 1px solid gray; }"));
  BasicStatusPanel->hide();
  ConnectEaselCommands();

  // ---- Status bar ----
  Panel5 = Plain(this, "Panel5");
  Panel5->setFixedHeight(24);
  root->addWidget(Panel5);
  auto* p5 = new QHBoxLayout(Panel5);
  p5->setContentsMargins(4, 0, 0, 0);
  cb_ViewMagicHelp = new QCheckBox(QStringLiteral("View Magic Help"), Panel5);
  cb_ViewMagicHelp->setObjectName("cb_ViewMagicHelp");
  cb_ViewMagicHelp->setChecked(true);
  p5->addWidget(cb_ViewMagicHelp);
  connect(cb_ViewMagicHelp, &QCheckBox::clicked, this, [this] { cb_ViewMagicHelpClick(); });
  Panel14 = new QLabel(Panel5);
  Panel14->setObjectName("Panel14");
  Panel14->setFixedWidth(98);
  Panel14->setStyleSheet(QStringLiteral("QLabel { color: navy; }"));
  p5->addWidget(Panel14);
  Panel15 = Plain(Panel5, "Panel15");
  Panel15->setFixedWidth(110);
  auto* p15 = new QHBoxLayout(Panel15);
  p15->setContentsMargins(0, 0, 4, 0);
  auto* zoomCaption = new QLabel(QStringLiteral(" Zoom:"), Panel15);
  p15->addWidget(zoomCaption);
  Label2 = new QLabel(Panel15);
  Label2->setObjectName("Label2");
  Label2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  p15->addWidget(Label2, 1);
  p5->addWidget(Panel15);
  ProgressBar2 = new QProgressBar(Panel5);
  ProgressBar2->setObjectName("ProgressBar2");
  ProgressBar2->setRange(0, 100);
  ProgressBar2->hide();
  p5->addWidget(ProgressBar2, 1);
  p5->addStretch();

  // ---- Magic Help ----
  Panel7 = Plain(this, "Panel7");
  Panel7->setFixedHeight(74);
  root->addWidget(Panel7);
  auto* p7 = new QHBoxLayout(Panel7);
  p7->setContentsMargins(0, 0, 0, 0);
  p7->setSpacing(0);
  auto* caption = new QLabel(Panel7);
  caption->setObjectName("MagicHelpCaption");
  caption->setFixedWidth(21);
  {
    // "Magic Help" turned by 90 degrees, teal bold Arial.
    QPixmap pm(21, 74);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    QFont f(QStringLiteral("Arial"));
    f.setBold(true);
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(QColor(0, 128, 128));
    p.translate(15, 72);
    p.rotate(-90);
    p.drawText(0, 0, QStringLiteral("Magic Help"));
    p.end();
    caption->setPixmap(pm);
  }
  p7->addWidget(caption);
  HelpRichView = new QTextBrowser(Panel7);
  HelpRichView->setObjectName("HelpRichView");
  HelpRichView->setReadOnly(true);
  HelpRichView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  HelpRichView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  HelpRichView->setFrameShape(QFrame::NoFrame);
  HelpRichView->document()->setDocumentMargin(5);
  HelpRichView->setStyleSheet(QStringLiteral("QTextBrowser { background: %1; }").arg(Css(0xFFEBBF)));
  p7->addWidget(HelpRichView, 1);

  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
  BindMagicHelp();
  ConnectPaletteCommands();
  ConnectSaveCommands();
  FormCreate();
}

TMainForm::~TMainForm() {
  // An open under way is stopped (its worker ends with the form) and takes
  // its busy cursor along.
  if (fOpen) QApplication::restoreOverrideCursor();
  if (fClipboardWorker.Running()) QApplication::restoreOverrideCursor();
  // The Easel and the palette outlive the members: what they drop from now
  // on is freed where they go.
  BasicImage->GetProc()->OnDropImage = nullptr;
  VizidAdMView1->SetOnDropBlock(nullptr);
  if (MainForm == this) MainForm = nullptr;
}

void TMainForm::FormCreate() {
  // 1. Keep the splash up for 3 to 4 whole seconds.
  SplashWait(fClock);
  fClock.Sleep(1);
  // 2. The LZW routines once more into the I/O component's procedure variables.
  IETIFFLZWDecompressProc.store(&TIFFLZWDecompress);
  IETIFFLZWCompressProc.store(&TIFFLZWCompress);
  IEGIFLZWDecompressProc.store(&GIFLZWDecompress);
  IEGIFLZWCompressProc.store(&GIFLZWCompress);
  // 3. The "Fit" box as it stands (unchecked).
  cb_FitImageClick();
  // 4. Palette captions: black 12-pixel Arial.
  TFont captions;
  captions.Name = "Arial";
  captions.Height = -12;
  captions.Color = clBlack;
  VizidAdMView1->InfoTextFont = captions;
  VizidAdMView1->TopTextFont = captions;
  // 5. Palette look.
  VizidAdMView1->SetShowText(true);
  VizidAdMView1->GradientEndColor = 0xFFFCF0;
  VizidAdMView1->FillThumbnail = false;
  VizidAdMView1->SoftShadow = TIEVSoftShadow{};
  VizidAdMView1->SoftShadow.Enabled = true;
  VizidAdMView1->Update();
  // 6. Easel look, then blank.
  BasicImage->SetGradientEndColor(0xFFEBBF);
  BasicImage->Blank();
  // 7. The default Magic Help topic.
  bt_OpenImageMouseExit();
}

void TMainForm::showEvent(QShowEvent* event) {
  TGradientPanel::showEvent(event);
  FormShow();
}

void TMainForm::FormShow() { CentreStatusPanel(); }

void TMainForm::resizeEvent(QResizeEvent* event) {
  TGradientPanel::resizeEvent(event);
  FormResize();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && (watched == Panel17 || watched == BasicImage)) FormResize();
  MagicHelpEvent(watched, event);
  return TGradientPanel::eventFilter(watched, event);
}

void TMainForm::FormResize() {
  UpdateZoomLabel();
  CentreStatusPanel();
  // The two "Add" buttons share their bar; the right one is always the halved width.
  const int w = Panel17->width(), h = Panel17->height();
  const int half = w / 2;
  bt_AddInputImage->setGeometry(0, 0, w - half, h);
  bt_AddToOutput->setGeometry(w - half, 0, half, h);
}

void TMainForm::CentreStatusPanel() {
  BasicStatusPanel->move((BasicImage->width() - BasicStatusPanel->width()) / 2,
                         (BasicImage->height() - BasicStatusPanel->height()) / 2);
}

void TMainForm::UpdateZoomLabel() {
  Label2->setText(QStringLiteral("%1%").arg(static_cast<long long>(std::nearbyint(BasicImage->Zoom()))));
}

bool TMainForm::HasUnsavedWork() {
  if ((fEaselEdited && !BasicImage->IsEmpty()) || UndoHoldsEdit()) return true;
  const size_t count = static_cast<size_t>(std::max(0, VizidAdMView1->ImageCount()));
  for (size_t i = 0; i < count && i < fPaletteUnsaved.size(); ++i)
    if (fPaletteUnsaved[i]) return true;
  return false;
}

std::string TMainForm::UnsavedWorkQuestion() {
  int32_t items = 0;
  const size_t count = static_cast<size_t>(std::max(0, VizidAdMView1->ImageCount()));
  for (size_t i = 0; i < count && i < fPaletteUnsaved.size(); ++i)
    if (fPaletteUnsaved[i]) ++items;
  const bool easel = fEaselEdited && !BasicImage->IsEmpty();
  // An edited image that only "Undo" brings back (another image was put on
  // the Easel over it): said as such, not as changes of the Easel's image.
  const bool undo = !easel && UndoHoldsEdit();
  std::string what;
  if (easel) what = "The changes to the image on the Easel";
  if (undo) what = "The edited image that \"Undo\" brings back to the Easel";
  if (items > 0) {
    if (!what.empty()) what += " and ";
    what += items == 1 ? std::string("1 image in the Images Palette")
                       : std::to_string(items) + " images in the Images Palette";
  }
  // One image alone "has"; the changes, or several images, "have".
  const bool one = !easel && (undo ? items == 0 : items == 1);
  return what + (one ? " has" : " have") + " not been saved. Exit anyway?";
}

void TMainForm::SetPaletteUnsaved(int32_t index, bool unsaved) {
  if (index < 0) return;
  const size_t count = static_cast<size_t>(std::max(0, VizidAdMView1->ImageCount()));
  if (fPaletteUnsaved.size() < count) fPaletteUnsaved.resize(count, false);
  if (static_cast<size_t>(index) < fPaletteUnsaved.size()) fPaletteUnsaved[static_cast<size_t>(index)] = unsaved;
}

bool TMainForm::FormCloseQuery() {
  // Work that exists nowhere else: one question, and "No" changes nothing.
  // The question goes over whatever window is on top (a colour window is
  // kept above this one), so that its buttons can be seen.
  if (HasUnsavedWork() && !AskYesNoOnTop(QStringLiteral("Lumaris"), UnsavedWorkQuestion(), this))
    return false;
  // A colour window still showing is cancelled first: the Easel gets its
  // image back while everything it uses is there.
  if (CommonColorForm) CommonColorForm->CancelIfShowing();
  if (WhiteBalanceForm) WhiteBalanceForm->CancelIfShowing();
  for (int32_t i = 0; i < VizidAdMView1->ImageCount(); ++i) VizidAdMView1->ReleaseCachedThumbnail(i);
  VizidAdMView1->Clear();
  fPaletteUnsaved.clear();
  fEaselEdited = fEaselFromUndo = fUndoEdited = fRedoEdited = fRedoFromEasel = false;
  return true;
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (PaletteBusy()) {
    // Work under way never puts the exit off (a read may never end): what
    // would be lost is asked about as always, then the work is cancelled
    // and the program ends. Nothing else is let go here: a worker may still
    // read the palette or the Easel until it has stopped.
    if (HasUnsavedWork() && !AskYesNoOnTop(QStringLiteral("Lumaris"), UnsavedWorkQuestion(), this)) {
      event->ignore();
      return;
    }
    AbandonPendingWork();
    EndProgramSoon();
  } else if (!FormCloseQuery()) {
    event->ignore();
    return;
  }
  event->accept();
  // Closing the main window ends the program, whatever other window is open.
  QCoreApplication::exit(0);
}

void TMainForm::AbandonPendingWork() {
  fAfterOpen.clear();
  fOpenWorker.Cancel();
  fClipboardWorker.Cancel();
  fEaselWorker.Cancel();
  if (fOpen) {
    // What the open would still add goes with it, and its cursor.
    fOpen.reset();
    QApplication::restoreOverrideCursor();
  }
}

void TMainForm::bt_ExitClick() { close(); }

void TMainForm::bt_AboutClick() {
  if (AboutBox) AboutBox->exec();
}

void TMainForm::cb_FitImageClick() {
  const bool fit = cb_FitImage1->isChecked();
  BasicImage->SetAutoFit(fit);
  bt_ZoomIn->setEnabled(!fit);
  bt_ZoomOut->setEnabled(!fit);
  bt_ZoomNil->setEnabled(!fit);
  BasicImage->Update();
  UpdateZoomLabel();
}

void TMainForm::cb_ViewMagicHelpClick() { Panel7->setFixedHeight(cb_ViewMagicHelp->isChecked() ? 74 : 0); }

void TMainForm::ToggleGroup(QToolButton* header, QWidget* group, int fullHeight) {
  // The button has flipped already: down marks an open group.
  group->setFixedHeight(header->isChecked() ? fullHeight : 34);
}

// ---------------------------------------------------------------------------
// Easel commands

void TMainForm::ConnectEaselCommands() {
  auto on = [this](const char* name, void (TMainForm::*handler)()) {
    auto* b = findChild<QToolButton*>(QString::fromLatin1(name));
    connect(b, &QToolButton::clicked, this, [this, handler] { (this->*handler)(); });
    return b;
  };
  on("bt_ZoomIn", &TMainForm::bt_ZoomInClick);
  on("bt_ZoomOut", &TMainForm::bt_ZoomOutClick);
  on("bt_ZoomNil", &TMainForm::bt_ZoomNilClick);
  on("bt_UndoBasicImage", &TMainForm::bt_UndoBasicImageClick);
  on("bt_RedoBasicImage", &TMainForm::bt_RedoBasicImageClick);
  on("bt_GrayScale", &TMainForm::bt_GrayScaleClick);
  on("bt_FlipLeft", &TMainForm::bt_FlipLeftClick);
  on("bt_FlipRight", &TMainForm::bt_FlipRightClick);
  on("bt_SharpenBlur", &TMainForm::bt_SharpenBlurClick);
  on("bt_Soften", &TMainForm::bt_SoftenClick);
  on("bt_HistAutoEqualise", &TMainForm::bt_HistAutoEqualiseClick);
  on("bt_CommonColor", &TMainForm::bt_CommonColorClick);
  on("bt_WhiteBalance", &TMainForm::bt_WhiteBalanceClick);
  on("bt_Resize", &TMainForm::bt_ResizeClick);
  on("bt_CropBorder", &TMainForm::bt_CropBorderClick);
  on("bt_Text", &TMainForm::bt_TextClick);
  on("bt_RedEye", &TMainForm::bt_RedEyeClick);
  BasicImage->OnZoomIn = [this](TObject* s, double& z) { BasicImageZoomIn(s, z); };
  BasicImage->OnZoomOut = [this](TObject* s, double& z) { BasicImageZoomOut(s, z); };
  // The read-out follows every zoom the Easel takes, also the fit zoom of an
  // image that Undo, Redo or "Add" brings.
  BasicImage->OnViewChange = [this](TObject*, int32_t change) {
    if (change == 1) UpdateZoomLabel();
  };
  // A dropped step of a large image is freed on another thread.
  BasicImage->GetProc()->OnDropImage = [this](std::unique_ptr<TIEBitmap> image) {
    fDisposer.Dispose(std::move(image));
  };
  BasicImage->SetOnProgress([this](TObject* s, int per) { BasicImageProgress(s, per); });
  BasicImage->SetOnFinishWork([this](TObject* s) { BasicImageFinishWork(s); });
  BasicImage->OnSelectionChanging = [this](TObject*) { BasicImageSelectionChanging(); };
  // The desktop's keys: a key does what its button or box does (nothing while
  // that is disabled).
  const struct {
    QKeySequence keys;
    QAbstractButton* target;
  } keys[] = {
      {QKeySequence(Qt::Key_Plus), bt_ZoomIn},
      {QKeySequence(Qt::Key_Minus), bt_ZoomOut},
      {QKeySequence(Qt::Key_0), cb_FitImage1},
      {QKeySequence(Qt::CTRL | Qt::Key_Z), bt_UndoBasicImage},
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), bt_RedoBasicImage},
  };
  for (const auto& k : keys) BindKey(k.keys, k.target);
  // Esc here too cancels a colour window that shows (a click on the main
  // window, even on its disabled parts, takes the keys away from it), and an
  // open that loads (what arrived stays).
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] {
    CancelOpen();
    if (CommonColorForm) CommonColorForm->CancelIfShowing();
    if (WhiteBalanceForm) WhiteBalanceForm->CancelIfShowing();
  });
}

void TMainForm::BindKey(const QKeySequence& key, QAbstractButton* target) {
  if (!target) return;
  auto* shortcut = new QShortcut(key, this);
  // The key clicks the control: nothing while it (or the panel it is on) is
  // disabled, as when a tool window holds the main window.
  connect(shortcut, &QShortcut::activated, target, [target] {
    if (target->isEnabled()) target->click();
  });
}

void TMainForm::bt_ZoomInClick() {
  BasicImage->SetZoom(BasicImage->Zoom() + 10);
  UpdateZoomLabel();
}

void TMainForm::bt_ZoomOutClick() {
  // At 10 % this asks for 0, which the view ignores: the zoom stays.
  BasicImage->SetZoom(BasicImage->Zoom() - 10);
  UpdateZoomLabel();
}

void TMainForm::bt_ZoomNilClick() {
  BasicImage->SetZoom(100);
  UpdateZoomLabel();
}

void TMainForm::BasicImageZoomIn(TObject*, double& newZoom) {
  Label2->setText(QStringLiteral("%1%").arg(static_cast<long long>(std::nearbyint(newZoom))));
}

void TMainForm::BasicImageZoomOut(TObject*, double& newZoom) {
  Label2->setText(QStringLiteral("%1%").arg(static_cast<long long>(std::nearbyint(newZoom))));
}

void TMainForm::bt_UndoBasicImageClick() {
  GuardedCall([this] {
    // The image left becomes the redo entry; an empty undo stack does nothing.
    TVizidAdProc* proc = BasicImage->GetProc();
    if (!proc->CanUndo()) return true;
    proc->Undo(true);
    BasicImage->Update();
    // The Easel shows the step's image, edited or not; an edit undone is
    // the redo step (it was undone on purpose: no unsaved work of its own).
    fRedoEdited = fEaselEdited;
    fRedoFromEasel = fEaselFromUndo;
    fEaselEdited = fUndoEdited;
    fEaselFromUndo = false;
    fUndoEdited = false;
    return true;
  });
}

void TMainForm::bt_RedoBasicImageClick() {
  GuardedCall([this] {
    TVizidAdProc* proc = BasicImage->GetProc();
    if (!proc->CanRedo()) return true;
    proc->Redo();
    BasicImage->Update();
    fUndoEdited = fEaselEdited;
    fEaselEdited = fRedoEdited;
    fEaselFromUndo = fRedoFromEasel;
    fRedoEdited = fRedoFromEasel = false;
    return true;
  });
}

void TMainForm::ShowBusyPanel() {
  CentreStatusPanel();
  BasicStatusPanel->show();
  BasicStatusPanel->raise();
  BasicStatusPanel->repaint();
}

bool TMainForm::SaveEaselUndo(bool take) {
  TIEBitmap* image = BasicImage->IEBitmap();
  if (image->Width() < 2 || image->Height() < 2) return false;
  if (take)
    BasicImage->GetProc()->SaveUndoTakingImage();
  else
    BasicImage->GetProc()->SaveUndo(ieuImage);
  return true;
}

bool TMainForm::UndoHoldsEdit() const {
  return fUndoEdited && !fEaselFromUndo && !BasicImage->IsEmpty() && BasicImage->GetProc()->CanUndo();
}

std::string TMainForm::DropEaselEditQuestion(bool easelItself) {
  return easelItself ? "The changes to the image on the Easel have not been saved and will be lost. Go on anyway?"
                     : "The edited image that \"Undo\" brings back to the Easel has not been saved and will be "
                       "lost. Go on anyway?";
}

bool TMainForm::MayDropEaselEdit(bool command) {
  // No step is made over an empty Easel.
  if (BasicImage->IsEmpty()) return true;
  TIEBitmap* image = BasicImage->IEBitmap();
  // An image another one replaces goes into the step, unless it is too
  // small for one; a command's result carries the image's edits on.
  const bool easel = !command && fEaselEdited && (image->Width() < 2 || image->Height() < 2);
  if (!easel && !UndoHoldsEdit()) return true;
  if (!AskYesNo || !AskYesNo(DropEaselEditQuestion(easel))) return false;
  // The user lets it go: no second question for the same step.
  fUndoEdited = false;
  if (easel) fEaselEdited = false;
  return true;
}

void TMainForm::PushEaselStep(bool command, bool replacing) {
  TVizidAdProc* proc = BasicImage->GetProc();
  if (!BasicImage->IsEmpty()) {
    // The image as it is now is the one step back. An image too small for an
    // entry leaves none, and the entries before it go: they hold an older
    // state, and "Undo" must not jump to it.
    const bool saved = SaveEaselUndo(replacing) && proc->LastSaveUndoPushed();
    if (!saved) proc->ClearAllUndo();
    fUndoEdited = saved && fEaselEdited;
    fEaselFromUndo = saved && command;
  } else {
    fEaselFromUndo = false;
  }
  // Either way a new state of the Easel: "Redo" must not bring back an image
  // from before it.
  proc->ClearAllRedo();
  fRedoEdited = fRedoFromEasel = false;
}

void TMainForm::WaitForWork(const std::function<void()>& work) {
  TBusyCursor busy;
  std::exception_ptr failed;
  try {
    RunAndWait(fEaselWorker, work, /*userInput=*/false);
  } catch (...) {
    failed = std::current_exception();
  }
  // What waited for the work runs once the event that started it is over.
  if (!fAfterOpen.empty())
    QTimer::singleShot(0, this, [this] {
      if (!PaletteBusy()) RunWaitingCommands();
    });
  if (failed) std::rethrow_exception(failed);
}

void TMainForm::WaitForEaselWork(const std::function<void()>& work) {
  // The Easel keeps what it shows; it composes nothing from its image while
  // the work may read it.
  BasicImage->LockPaint();
  // The Easel's own filtering worker reads the image too: it ends first.
  BasicImage->StopFilterWork();
  struct TUnlock {
    TVizidAdView* view;
    ~TUnlock() {
      view->UnlockPaintNoRefresh();
      view->viewport()->update();
    }
  } unlock{BasicImage};
  WaitForWork(work);
}

void TMainForm::WaitForPaletteWork(const std::function<void()>& work) {
  // The palette keeps what it shows: a paint would wait on the list the
  // work reads (and the full refresh would make every thumbnail again).
  TVizidAdMView& palette = *VizidAdMView1;
  palette.LockPaint();
  struct TUnlock {
    TVizidAdMView* view;
    ~TUnlock() {
      view->UnlockPaintNoRefresh();
      view->viewport()->update();
    }
  } unlock{&palette};
  WaitForWork(work);
}

bool TMainForm::ChangeEaselImage(const std::function<void(TVizidAdProc& proc)>& change) {
  if (BasicImage->IsEmpty()) return false;
  const bool undoEdited = fUndoEdited;
  if (!MayDropEaselEdit(true)) return false;
  // The work holds the window: the busy cursor shows it.
  TBusyCursor busy;
  TIEBitmap* easel = BasicImage->IEBitmap();
  const TColor background = BasicImage->Background();
  auto result = std::make_unique<TIEBitmap>();
  const bool done = GuardedCall([&] {
    WaitForEaselWork([&] {
      // The command works on a copy: the Easel's image stays whole until
      // the result is, and then becomes the undo step as it is.
      result->SetLocation(easel->Location());
      result->Assign(easel);
      if (result->Width() != easel->Width() || result->Height() != easel->Height())
        throw std::runtime_error("There is not enough memory for a copy of the image on the Easel.");
      std::unique_ptr<TVizidAdProc> proc = TVizidAdProc::CreateFromIEBitmap(result.get());
      proc->SetBackground(background);
      proc->OnProgress = [this](TObject* sender, int per) { BasicImageProgress(sender, per); };
      proc->OnFinishWork = [this](TObject* sender) { BasicImageFinishWork(sender); };
      change(*proc);
      proc.reset();
      // Back into the Easel's kind of storage where the command left it.
      if (result->Location() != easel->Location()) {
        auto back = std::make_unique<TIEBitmap>();
        back->SetLocation(easel->Location());
        back->Assign(result.get());
        if (back->Width() != result->Width() || back->Height() != result->Height())
          throw std::runtime_error("There is not enough memory for the changed image.");
        result = std::move(back);
      }
    });
    PushEaselStep(true, true);
    result->MoveImageTo(easel);
    BasicImage->Update();
    return true;
  });
  if (done) {
    fEaselEdited = true;
  } else {
    // Nothing changed: an edit the step holds is still there.
    fUndoEdited = undoEdited;
  }
  return done;
}

bool TMainForm::RunEaselCommand(const std::function<void(TVizidAdProc& proc)>& operation) {
  if (BasicImage->IsEmpty()) {
    if (ShowMessage) ShowMessage(kNoEaselImageMessage);
    return false;
  }
  ShowBusyPanel();
  const bool done = ChangeEaselImage(operation);
  // The operation's finish event hides the panel; an operation that refused
  // the image or raised sends none.
  BasicStatusPanel->hide();
  return done;
}

void TMainForm::bt_GrayScaleClick() {
  RunEaselCommand([](TVizidAdProc& p) { p.ConvertToGray(); });
}

// Quarter turns over the component's background, without antialiasing:
// counter-clockwise to the left, clockwise to the right.
void TMainForm::bt_FlipLeftClick() {
  RunEaselCommand([](TVizidAdProc& p) { p.Rotate(90, false, 0, -1); });
}

void TMainForm::bt_FlipRightClick() {
  RunEaselCommand([](TVizidAdProc& p) { p.Rotate(-90, false, 0, -1); });
}

// The convolution's result replaces the Easel's colours; the transparency
// stays as it was. The filter runs to its end without letting other commands in.
void TMainForm::bt_SharpenBlurClick() {
  RunEaselCommand([](TVizidAdProc& p) {
    TIEBitmap* image = p.IEBitmap();
    auto result = ConvolveBitmap3x3(*image, SharpenKernel, SharpenBias);
    image->AssignImage(result.get());
  });
}

void TMainForm::bt_SoftenClick() {
  RunEaselCommand([](TVizidAdProc& p) {
    TIEBitmap* image = p.IEBitmap();
    auto result = ConvolveBitmap3x3(*image, SoftenKernel, SoftenBias);
    image->AssignImage(result.get());
  });
}

void TMainForm::bt_HistAutoEqualiseClick() {
  RunEaselCommand([](TVizidAdProc& p) { AutoContrastBitmap(*p.IEBitmap()); });
}

void TMainForm::ApplyPlainLook(bool on) {
  const TColor face = clBtnFace;
  for (QWidget* w : {Panel2, Panel17, Panel8, Panel5, pn_Tools, static_cast<QWidget*>(cb_FitImage1),
                     static_cast<QWidget*>(cb_ViewMagicHelp)}) {
    if (on) {
      QPalette pal = w->palette();
      pal.setColor(QPalette::Window, ColorToQColor(face));
      w->setPalette(pal);
    }
    w->setAutoFillBackground(on);
  }
  VizidAdMView1->GradientEndColor = on ? face : 0xFFFCF0;
  VizidAdMView1->Update();
  BasicImage->SetBackground(on ? face : 0xFFFCF0);
  BasicImage->SetGradientEndColor(on ? face : 0xFFEBBF);
  repaint();
}

void TMainForm::ApplyDisabledLook(bool on) {
  for (QWidget* w : {Panel2, Panel17, pn_Tools}) {
    if (on) {
      QPalette pal = w->palette();
      pal.setColor(QPalette::Window, ColorToQColor(clBtnFace));
      w->setPalette(pal);
    }
    w->setAutoFillBackground(on);
    w->setEnabled(!on);
  }
  // The Easel's own undo would undercut the window's backup.
  bt_UndoBasicImage->setEnabled(!on);
  bt_RedoBasicImage->setEnabled(!on);
  VizidAdMView1->GradientEndColor = on ? clBtnFace : 0xFFFCF0;
  VizidAdMView1->Update();
  repaint();
}

void TMainForm::ShowModalTool(const std::function<int()>& show) {
  if (!show) return;
  if (BasicImage->IsEmpty()) {
    if (ShowMessage) ShowMessage(kNoEaselImageMessage);
    return;
  }
  // Asked before the window, not at its "Accept".
  if (!MayDropEaselEdit(true)) return;
  // The window copies the Easel's image before it shows.
  BusyUntilShown();
  ApplyPlainLook(true);
  // An "Accept" that changes the Easel does so through ChangeEaselImage.
  GuardedCall([&] {
    show();
    return true;
  });
  ApplyPlainLook(false);
  UpdateZoomLabel();
}

void TMainForm::ShowColourTool(const std::function<void()>& show) {
  if (!show) return;
  if (BasicImage->IsEmpty()) {
    if (ShowMessage) ShowMessage(kNoEaselImageMessage);
    return;
  }
  if (!MayDropEaselEdit(true)) return;
  GuardedCall([&] {
    ApplyDisabledLook(true);
    BusyUntilShown();
    try {
      // The window makes the undo step when its "Accept" changes the Easel;
      // opening it leaves the last command's step as it is.
      show();
    } catch (...) {
      // No dialog is up to turn the look off.
      ApplyDisabledLook(false);
      throw;
    }
    return true;
  });
}

void TMainForm::bt_CommonColorClick() { ShowColourTool(EaselTools.ShowCommonColor); }
void TMainForm::bt_WhiteBalanceClick() { ShowColourTool(EaselTools.ShowWhiteBalance); }
void TMainForm::bt_ResizeClick() { ShowModalTool(EaselTools.ShowResize); }
void TMainForm::bt_CropBorderClick() { ShowModalTool(EaselTools.ShowCropBorder); }
void TMainForm::bt_TextClick() { ShowModalTool(EaselTools.ShowText); }
void TMainForm::bt_RedEyeClick() { ShowModalTool(EaselTools.ShowRedEye); }

bool TMainForm::ColourToolShowing() const {
  return (CommonColorForm && CommonColorForm->Showing()) || (WhiteBalanceForm && WhiteBalanceForm->Showing());
}

void TMainForm::BasicImageSelectionChanging() {
  for (TColourToolForm* form : {static_cast<TColourToolForm*>(CommonColorForm),
                                static_cast<TColourToolForm*>(WhiteBalanceForm)})
    if (form && form->Showing()) form->RebuildPreviewSoon();
}

namespace {
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void TMainForm::BasicImageProgress(TObject*, int per) { FeedProgress(per); }

void TMainForm::FeedProgress(int value) {
  TProgressFeed& feed = *fProgressFeed;
  feed.Value.store(value, std::memory_order_release);
  if (IsGuiThread()) {
    // Work on the GUI thread itself (no timer runs meanwhile) moves the bar
    // at once, at most every step.
    const int64_t now = SteadyMs();
    if (now - fProgressShownAt >= kProgressStepMs && !feed.Pending.load(std::memory_order_acquire)) {
      fProgressShownAt = now;
      if (ProgressBar2->maximum() == 100) ProgressBar2->setValue(value);
      return;
    }
  }
  // One step on its way takes whatever value is the latest when it runs.
  if (feed.Pending.exchange(true, std::memory_order_acq_rel)) return;
  QPointer<QProgressBar> bar(ProgressBar2);
  std::weak_ptr<TProgressFeed> weak = fProgressFeed;
  auto take = [this, bar, weak] {
    std::shared_ptr<TProgressFeed> alive = weak.lock();
    if (!alive || !bar) return;
    alive->Pending.store(false, std::memory_order_release);
    fProgressShownAt = SteadyMs();
    // A percentage, shown only while the bar counts percentages: a step
    // still on its way when a save of several files counts them on the bar
    // (its range the number of files) is dropped, not shown as a file count.
    const int latest = alive->Value.load(std::memory_order_acquire);
    if (bar->maximum() == 100 && latest != bar->value()) bar->setValue(latest);
  };
  auto arm = [bar, take] {
    if (bar) QTimer::singleShot(kProgressStepMs, bar, take);
  };
  if (IsGuiThread())
    arm();
  else
    PostToGuiThread(arm);
}

void TMainForm::BasicImageFinishWork(TObject*) {
  if (IsGuiThread()) {
    BasicStatusPanel->hide();
    return;
  }
  QPointer<QLabel> panel(BasicStatusPanel);
  PostToGuiThread([panel] {
    if (panel) panel->hide();
  });
}

// ---------------------------------------------------------------------------
// Magic Help

std::vector<TMagicHelpItem> TMainForm::DefaultTopic() {
  return {
      {"Lumaris", 1, false},
      {"Easy to use software  ", 0, true},
      {"\"Lumaris\" ", 2, false},
      {"made for photography-enthusiasts. ", 0, false},
      {"Handy and easy-to-understand interface, unique panel for interactive hints \"Magic Help\", set of useful "
       "instruments for photo editing allows editing photographs even for those users who are not very good with "
       "computer technologies. ",
       0, false},
      {"You also can easily scan images from scanner or capture your screen. Easy printing module allows to quickly "
       "print out photos. Images could be saved in PDF if needed. ",
       0, false},
  };
}

void TMainForm::ShowMagicHelp(const std::vector<TMagicHelpItem>& topic) {
  QTextDocument* doc = HelpRichView->document();
  doc->clear();
  QTextCursor c(doc);
  // The style sheet's formats: 0 body, 1 title, 2 names (3 to 5 unused).
  auto format = [](int style) {
    QTextCharFormat f;
    f.setFontFamilies({QStringLiteral("Arial")});
    f.setFontPointSize(style == 1 ? 9 : 8);
    f.setFontWeight(style == 1 || style == 2 ? QFont::Bold : QFont::Normal);
    f.setForeground(style == 0 ? QApplication::palette().color(QPalette::WindowText) : QColor(0, 0, 128));
    return f;
  };
  bool first = true;
  for (const TMagicHelpItem& item : topic) {
    if (item.NewLine && !first) c.insertBlock();
    c.insertText(QString::fromStdString(item.Text), format(item.Style));
    first = false;
  }
  HelpRichView->viewport()->repaint();
}

void TMainForm::bt_OpenImageMouseExit() { ShowMagicHelp(DefaultTopic()); }

// ---------------------------------------------------------------------------
// Application and entry

namespace {
// Ends the program when the window system destroys the main window under us
// (a window manager or a tool such as "xdotool windowclose" may do that
// instead of asking it to close). X11 reports it as a DestroyNotify event
// (type 17) whose window field, at byte 8 of the event, is the window.
class TWindowGoneFilter : public QAbstractNativeEventFilter {
public:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t" || !message || !MainForm) return false;
    const auto* bytes = static_cast<const uint8_t*>(message);
    if ((bytes[0] & 0x7F) != 17) return false;
    uint32_t window;
    std::memcpy(&window, bytes + 8, 4);
    if (window == static_cast<uint32_t>(MainForm->winId())) {
      TMainForm* form = MainForm;
      QMetaObject::invokeMethod(
          form, [form] { form->close(); }, Qt::QueuedConnection);
    }
    return false;
  }
};
}  // namespace

bool GuardedCall(const std::function<bool()>& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    if (ShowError) ShowError(e.what());
  } catch (...) {
    if (ShowError) ShowError("Unknown error");
  }
  return false;
}

bool TLumarisApplication::notify(QObject* receiver, QEvent* event) {
  NoteEventDelivery();
  return GuardedCall([&] { return QApplication::notify(receiver, event); });
}

void CreateProgramWindows(const TSplashClock& clock) {
  MainForm = new TMainForm(clock);
  AboutBox = new TAboutBox;
  // The later windows are created here, in their fixed order, as they come.
  CreateCommonColorForm();
  CreateScanForm();
  CreateResizeForm();
  CreateCropForm();
  CreateWhiteBalanceForm();
  CreateScrForm();
  CreatePreferencesForm();
  CreatePDFForm();
  CreatePrintForm();
  CreateTextForm();
  CreateRedEyeForm();
}

void FreeProgramWindows() {
  // Freed in reverse order of creation.
  FreeRedEyeForm();
  FreeTextForm();
  FreePrintForm();
  FreePDFForm();
  FreePreferencesForm();
  FreeScrForm();
  FreeWhiteBalanceForm();
  FreeCropForm();
  FreeResizeForm();
  FreeScanForm();
  FreeCommonColorForm();
  delete AboutBox;
  AboutBox = nullptr;
  delete MainForm;
  MainForm = nullptr;
}

int LumarisRun(QApplication& app, const TSplashClock& clock, const std::function<void(TMainForm&)>& afterShow) {
  // A save past the file-size limit fails with the system's reason rather
  // than ending the program (main() does this first of all as well).
  IEIgnoreFileSizeSignal();
  IERegisterMessageTable();  // the dialogs' texts, filled by the family start-up
  // A start-up that fails is shown and ends the program with a failure code;
  // a failed family start-up has undone its own steps.
  auto fail = [](const char* what) {
    if (ShowError) ShowError(std::string("Lumaris could not start: ") + what);
    return 1;
  };
  try {
    IEInitialize();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown error");
  }
  IERegisterTwainUI();
  // Exceptions that window handlers catch are shown as every other error is.
  IEHandleException = [](const std::string& message) {
    if (ShowError) ShowError(message);
  };
  auto freeWindows = [] {
    FreeProgramWindows();
    delete SplashForm;
    SplashForm = nullptr;
  };
  try {
    QApplication::setApplicationName(QStringLiteral("Lumaris photo editor"));
    SplashForm = new TSplashForm;
    SplashForm->show();
    // The title once the first window exists: the window system's hidden
    // leader window, made with the first window, keeps the longer name the
    // program had then, so that only the main window is called "Lumaris"
    // (tools that look windows up by name compare without case).
    QApplication::setApplicationName(QStringLiteral("Lumaris"));
    // On the screen and drawn before the windows are made and the wait starts.
    SplashForm->WaitUntilDrawn();
    CreateProgramWindows(clock);
    SplashForm->hide();
  } catch (const std::exception& e) {
    freeWindows();
    IEFinalize();
    return fail(e.what());
  } catch (...) {
    freeWindows();
    IEFinalize();
    return fail("unknown error");
  }
  MainForm->show();
  if (afterShow) {
    TMainForm* form = MainForm;
    QTimer::singleShot(0, form, [form, afterShow] { afterShow(*form); });
  }
  TWindowGoneFilter gone;
  app.installNativeEventFilter(&gone);
  ExitWatch().Enable(true);
  const int rc = app.exec();
  // The loop has ended: what is left to let go has its few seconds.
  EndProgramSoon();
  app.removeNativeEventFilter(&gone);
  freeWindows();
  IEFinalize();
  ExitWatch().Disarm();
  return rc;
}
