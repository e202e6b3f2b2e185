/*
 * Shows a frameless window whose middle is cut out by a mask, and copies the screen seen through
 * that hole when the global hot key is pressed. bt_ScreenCaptureClick hides the main window and
 * runs the dialog modally; the show registers the hot key, whose callback fills fCapture and
 * closes the window. Closing the visible window passes through done, where FormCloseQuery hands
 * over the capture, releases the hot key and brings the main window back. The bar moves the window
 * and the frame bands resize it, each with its own state kept from press to release.
 */
#include "app/ScrUnit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QRegion>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "platform/devices/hotkey.h"
#include "platform/devices/screengrab.h"
#include "platform/graphics/bitmap.h"
#include "views/iemview.h"

TScrForm* ScrForm = nullptr;

namespace {

constexpr int32_t kHotKeyId = 1;
// The frame around the hole: 3 pixels left and bottom, 4 right, and the
// 26-pixel strip at the top that holds the 25-pixel bar.
constexpr int kLeft = 3, kRight = 4, kBottom = 3, kTop = 26, kBarHeight = 25;
// The bar's icon (25) and close button (23) stay whole and the hole keeps at
// least one pixel.
constexpr int kMinWidth = 25 + 23 + 16, kMinHeight = kTop + kBottom + 8;

}  // namespace

// ---- The bar ----

void TScrBar::mousePressEvent(QMouseEvent* event) {
  if (auto* form = qobject_cast<TScrForm*>(window())) form->Panel1MouseDown(event);
}
void TScrBar::mouseMoveEvent(QMouseEvent* event) {
  if (auto* form = qobject_cast<TScrForm*>(window())) form->Panel1MouseMove(event);
}
void TScrBar::mouseReleaseEvent(QMouseEvent* event) {
  if (auto* form = qobject_cast<TScrForm*>(window())) form->Panel1MouseUp(event);
}

// ---- The window ----

TScrForm::TScrForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("ScrForm"));
  setWindowTitle(QStringLiteral("Screen capture Window"));
  // No caption bar, above every other window, sized by its own frame.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);
  setCursor(Qt::DragMoveCursor);
  // The smallest window is 64 x 37, which leaves a hole of 57 x 8.
  setMinimumSize(kMinWidth, kMinHeight);
  resize(486, 378);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect desk = screen->availableGeometry();
    move(desk.x() + (desk.width() - width()) / 2, desk.y() + (desk.height() - height()) / 2);
  }

  Panel1 = new TScrBar(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setAutoFillBackground(true);
  Panel1->setPalette(pal);
  Image1 = new QLabel(Panel1);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(0, 0, 25, 25);
  Image1->setPixmap(style()->standardIcon(QStyle::SP_DesktopIcon).pixmap(20, 20));
  Image1->setAlignment(Qt::AlignCenter);
  // Presses on the icon and the text fall through to the bar, so a drag can start there too.
  Image1->setAttribute(Qt::WA_TransparentForMouseEvents);
  Label1 = new QLabel(QStringLiteral("Use Ctrl+Shiht+F1 for Screen Capture "), Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setAttribute(Qt::WA_TransparentForMouseEvents);
  LMDSpeedButton1 = new QToolButton(Panel1);
  LMDSpeedButton1->setObjectName(QStringLiteral("LMDSpeedButton1"));
  LMDSpeedButton1->setToolTip(QStringLiteral("Close"));
  LMDSpeedButton1->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
  LMDSpeedButton1->setAutoRaise(true);
  LMDSpeedButton1->setCursor(Qt::ArrowCursor);
  connect(LMDSpeedButton1, &QToolButton::clicked, this, [this] { LMDSpeedButton1Click(); });
  // Qt holds back the resize event of a hidden window until its show, so the new children get
  // their first places here.
  FormResize();
}

TScrForm::~TScrForm() {
  if (fHotKey) UnregisterHotKey(kHotKeyId);
}

// At the initial 486 x 378 the hole is 479 x 349 with its corner at (3, 26).
QRect TScrForm::HoleRect() const {
  return QRect(kLeft, kTop, width() - kLeft - kRight, height() - kTop - kBottom);
}

// The hole lies wholly inside the window, so the exclusive-or simply removes it. Masked-out pixels
// take no mouse events either: clicks there go to whatever lies below.
void TScrForm::ApplyRegion() { setMask(QRegion(rect()).xored(QRegion(HoleRect()))); }

void TScrForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A spontaneous show, such as a restore after minimizing, must not register the hot key again or
  // drop the state of this run.
  if (event->spontaneous()) return;
  ApplyRegion();
  FormShow();
}

void TScrForm::FormShow() {
  fCapture = std::make_unique<TBitmap>(0, 0, pf24bit);
  fCaptured = false;
  fClosing = false;
  fHotKey = RegisterHotKey(kHotKeyId, MOD_CONTROL | MOD_SHIFT, VK_F1, [this](int32_t id) { WMHotKey(id); });
  if (!fHotKey)
    // Said once the window is up; it can then only be closed.
    QTimer::singleShot(0, this, [] {
      if (ShowMessage) ShowMessage("Unable to assign Ctrl-Shift-F1 as hotkey.");
    });
}

void TScrForm::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TScrForm::FormActivate() { ApplyRegion(); }

void TScrForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  FormResize();
}

void TScrForm::FormResize() {
  const int w = width();
  Panel1->setGeometry(0, 0, w, kBarHeight);
  Label1->setGeometry(25, 0, std::max(0, w - 25 - 23), kBarHeight);
  LMDSpeedButton1->setGeometry(w - 23, 0, 23, kBarHeight);
  // The mask does not follow the size by itself and has to be cut anew after each resize.
  ApplyRegion();
  update();
}

// ---- Moving by the bar ----

void TScrForm::Panel1MouseDown(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  Panel1->setCursor(Qt::SizeAllCursor);
  // A window system that places windows itself (Wayland) moves it on its own.
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && windowHandle() &&
      windowHandle()->startSystemMove()) {
    Panel1->unsetCursor();
    return;
  }
  fMoving = true;
  // With a press at (100, 10), a move reported at (112, 15) shifts the window by (12, 5).
  fPressPoint = event->position().toPoint();
}

void TScrForm::Panel1MouseMove(QMouseEvent* event) {
  if (!fMoving || !(event->buttons() & Qt::LeftButton)) return;
  // The bar moves with the window, so the press point comes back under the mouse.
  move(pos() + event->position().toPoint() - fPressPoint);
}

void TScrForm::Panel1MouseUp(QMouseEvent*) {
  fMoving = false;
  Panel1->unsetCursor();
}

// ---- Resizing by the frame ----

Qt::Edges TScrForm::EdgesAt(const QPoint& p) const {
  Qt::Edges edges;
  // The bar wins over the side bands, and no top edge exists. At 486 x 378, x 0 to 2 is left, 482
  // to 485 right and y 375 to 377 bottom; (1, 376) lies on two bands and drags the corner.
  if (p.y() < kBarHeight) return edges;
  if (p.x() < kLeft) edges |= Qt::LeftEdge;
  if (p.x() >= width() - kRight) edges |= Qt::RightEdge;
  if (p.y() >= height() - kBottom) edges |= Qt::BottomEdge;
  return edges;
}

void TScrForm::mousePressEvent(QMouseEvent* event) {
  const Qt::Edges edges = event->button() == Qt::LeftButton ? EdgesAt(event->position().toPoint()) : Qt::Edges();
  if (!edges) {
    QDialog::mousePressEvent(event);
    return;
  }
  if (windowHandle() && windowHandle()->startSystemResize(edges)) return;
  // Without a window manager the frame resizes the window itself.
  fResizeEdges = edges;
  fResizeStart = event->globalPosition().toPoint();
  fResizeGeometry = geometry();
}

void TScrForm::mouseMoveEvent(QMouseEvent* event) {
  if (!fResizeEdges || !(event->buttons() & Qt::LeftButton)) {
    QDialog::mouseMoveEvent(event);
    return;
  }
  // Global coordinates are needed because dragging the left edge moves the window's own origin.
  // Each move is measured from the press, so clamped steps do not add up to a drift.
  const QPoint d = event->globalPosition().toPoint() - fResizeStart;
  QRect g = fResizeGeometry;
  // QRect's right() is left + width - 1. With left 100 and width 486, right is 585 and the left
  // edge stops at 522, exactly 64 pixels wide.
  if (fResizeEdges & Qt::LeftEdge) g.setLeft(std::min(g.left() + d.x(), g.right() + 1 - kMinWidth));
  if (fResizeEdges & Qt::RightEdge) g.setRight(std::max(g.right() + d.x(), g.left() + kMinWidth - 1));
  if (fResizeEdges & Qt::BottomEdge) g.setBottom(std::max(g.bottom() + d.y(), g.top() + kMinHeight - 1));
  setGeometry(g);
}

void TScrForm::mouseReleaseEvent(QMouseEvent* event) {
  fResizeEdges = {};
  QDialog::mouseReleaseEvent(event);
}

// ---- Capturing and closing ----

void TScrForm::LMDSpeedButton1Click() { close(); }

void TScrForm::WMHotKey(int32_t id) {
  // fClosing stays set until the next FormShow, so a second press during the close starts no
  // second capture.
  if (id == kHotKeyId && isVisible() && !fClosing) CaptureAndClose();
}

void TScrForm::CaptureAndClose() {
  std::unique_ptr<TBitmap> bitmap = CaptureScreenRect(CaptureClientArea());
  // A screen that gives nothing captures nothing: no empty item.
  if (bitmap) {
    fCapture = std::move(bitmap);
    fCaptured = true;
  }
  // close() arrives at FormCloseQuery through reject and done(2), after a failed grab as well, but
  // then with fCaptured still false.
  close();
}

QRect TScrForm::CaptureClientArea() const {
  // Only the corner needs mapping: a 486 x 378 window at (100, 50) gives (103, 76), 479 x 349.
  const QRect hole = HoleRect();
  return QRect(mapToGlobal(hole.topLeft()), hole.size());
}

std::unique_ptr<TBitmap> TScrForm::CaptureScreenRect(const QRect& r) {
  auto bitmap = std::make_unique<TBitmap>(0, 0, pf24bit);
  if (!IEGrabScreenRect(r.x(), r.y(), r.width(), r.height(), *bitmap) || bitmap->Empty()) return nullptr;
  bitmap->SetPixelFormat(pf24bit);
  // The screen's palette goes with the copy; no screen here has one.
  const std::vector<TColor> palette = CreateSystemPaletteCopy();
  (void)palette;
  return bitmap;
}

bool TScrForm::FormCloseQuery() {
  fClosing = true;
  if (fCaptured && fCapture && MainForm) {
    GuardedCall([this] {
      TIEBitmap copy;
      copy.CopyFromTBitmap(fCapture.get());
      MainForm->AppendPaletteImage(&copy, "Screenshot", clWhite);
      MainForm->VizidAdMView1->repaint();
      MainForm->VizidAdMView1DblClick();
      return true;
    });
  }
  fCapture.reset();
  fCaptured = false;
  if (fHotKey) UnregisterHotKey(kHotKeyId);
  // Cleared so that the destructor does not release the hot key a second time.
  fHotKey = false;
  fMoving = false;
  fResizeEdges = {};
  // The main window comes back before this one goes: the program ends when
  // its last visible window closes.
  if (MainForm) {
    MainForm->show();
    MainForm->raise();
    MainForm->activateWindow();
  }
  return true;
}

void TScrForm::done(int result) {
  // A window already hidden has had its closing work done; running it again would raise the main
  // window once more.
  if (!isVisible()) {
    QDialog::done(result);
    return;
  }
  FormCloseQuery();
  QDialog::done(result);
}

void TScrForm::reject() { done(2); }

std::vector<TColor> CreateSystemPaletteCopy() {
  return std::vector<TColor>(static_cast<size_t>(IEScreenPaletteSize()), clBlack);
}

void TMainForm::bt_ScreenCaptureClick() {
  if (!ScrForm) return;
  // The main window must be off the screen, or it would show through the hole and be captured.
  hide();
  GuardedCall([] {
    ScrForm->exec();
    return true;
  });
  show();
  raise();
  activateWindow();
}

void CreateScrForm() {
  // The window has no parent, so FreeScrForm has to delete it. It is the context of the connection
  // below, which therefore ends with it.
  ScrForm = new TScrForm;
  if (MainForm)
    if (auto* button = MainForm->findChild<QToolButton*>(QStringLiteral("bt_ScreenCapture")))
      QObject::connect(button, &QToolButton::clicked, ScrForm, [] { MainForm->bt_ScreenCaptureClick(); });
}

void FreeScrForm() {
  delete ScrForm;
  ScrForm = nullptr;
}
