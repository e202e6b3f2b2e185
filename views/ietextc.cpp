/*
 * Puts the text-editing core into a Qt widget. Key and mouse events become core calls such as
 * KeyDown, KeyPress and MouseDown; the core answers a change through the virtual Invalidate, which
 * marks the off-screen image stale and schedules a paint. paintEvent redraws that image when it is
 * stale or of the wrong size, then draws the caret over it, so a blink costs no layout. Clipboard
 * and dialog requests come back from the core as virtual calls, and a separate line edit swallows
 * Tab.
 */
#include "views/ietextc.h"

#include <QApplication>
#include <QClipboard>
#include <QColorDialog>
#include <QFocusEvent>
#include <QFontDialog>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/iegdiplus.h"
#include "platform/base/clipformats.h"
#include "platform/graphics/bitmap.h"

namespace {
// Guards both hooks below. The Execute methods copy a hook under it and call the copy after
// releasing it, so a running dialog does not hold the lock.
std::mutex g_hookLock;
TIETextFontDialog g_fontDialog;
TIETextColorDialog g_colorDialog;

QColor ToQColor(TColor c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
TColor FromQColor(const QColor& q) {
  return RGB(static_cast<uint8_t>(q.red()), static_cast<uint8_t>(q.green()), static_cast<uint8_t>(q.blue()));
}

bool ToolkitFontDialog(QWidget* parent, TFont& font) {
  QFont start(QString::fromStdString(font.Name));
  start.setPixelSize(std::max(1, font.PixelHeight()));
  start.setBold(font.Style & fsBold);
  start.setItalic(font.Style & fsItalic);
  start.setUnderline(font.Style & fsUnderline);
  start.setStrikeOut(font.Style & fsStrikeOut);
  bool ok = false;
  const QFont chosen = QFontDialog::getFont(&ok, start, parent);
  if (!ok) return false;
  font.Name = chosen.family().toStdString();
  // A font chosen by point size reports a pixel size of -1; its points are then converted at 96
  // dpi, so 12 pt becomes 16 pixels.
  const int pixels = chosen.pixelSize() > 0 ? chosen.pixelSize()
                                            : static_cast<int>(std::lround(chosen.pointSizeF() * 96.0 / 72.0));
  font.Height = -std::clamp(pixels, 1, kIETextMaxFontHeight);
  font.Style = static_cast<uint8_t>((chosen.bold() ? fsBold : 0) | (chosen.italic() ? fsItalic : 0) |
                                    (chosen.underline() ? fsUnderline : 0) | (chosen.strikeOut() ? fsStrikeOut : 0));
  return true;
}

bool ToolkitColorDialog(QWidget* parent, TColor& color) {
  const QColor chosen = QColorDialog::getColor(ToQColor(color), parent);
  // A cancelled dialog returns an invalid colour, and color keeps its value.
  if (!chosen.isValid()) return false;
  color = FromQColor(chosen);
  return true;
}

QString MemoMimeType() { return QString::fromStdString(ClipboardFormatMimeType(kIETextMemoClipName)); }
}  // namespace

void IESetTextFontDialog(TIETextFontDialog dialog) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_fontDialog = std::move(dialog);
}

void IESetTextColorDialog(TIETextColorDialog dialog) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_colorDialog = std::move(dialog);
}

TIETextControl::TIETextControl(QWidget* parent) : QWidget(parent), offscreen_(std::make_unique<TBitmap>(1, 1, pf32bit)) {
  setObjectName("TIETextControl");
  // paintEvent covers the whole widget with the image, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  if (parent) setCursor(Qt::IBeamCursor);
  const int flash = QApplication::cursorFlashTime();
  // Qt's flash time covers one on and one off phase, so the timer takes half of it: 1000 ms
  // toggles every 500. A time of 0 or less falls back to 500 ms.
  caretTimer_.setInterval(flash > 0 ? flash / 2 : 500);
  connect(&caretTimer_, &QTimer::timeout, this, [this] { Blink(); });
}

TIETextControl::~TIETextControl() = default;

// The core's Update ends in the virtual Invalidate, which lands in the override below and
// schedules the paint.
void TIETextControl::Update() { TIETextCore::Update(); }

void TIETextControl::Invalidate() {
  // Blinking and focus changes skip this flag and call QWidget::update alone, so they reuse the
  // image.
  dirty_ = true;
  QWidget::update();
}

const QImage& TIETextControl::OffscreenImage() const { return offscreen_->Image(); }

uint16_t TIETextControl::KeyCode(int k) {
  switch (k) {
    case Qt::Key_Backspace: return iekBack;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return iekTab;
    case Qt::Key_Return:
    case Qt::Key_Enter: return iekReturn;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return iekEnd;
    case Qt::Key_Home: return iekHome;
    case Qt::Key_Left: return iekLeft;
    case Qt::Key_Up: return iekUp;
    case Qt::Key_Right: return iekRight;
    case Qt::Key_Down: return iekDown;
    case Qt::Key_Insert: return iekInsert;
    case Qt::Key_Delete: return iekDelete;
    case Qt::Key_F1: return iekF1;
    case Qt::Key_F2: return iekF2;
    default: break;
  }
  // Letters and digits map to their upper-case ASCII codes whatever the Shift state (Key_C gives
  // 67); KeyDown adds the modifier bits before it compares with the shortcuts.
  if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<uint16_t>('A' + (k - Qt::Key_A));
  if (k >= Qt::Key_0 && k <= Qt::Key_9) return static_cast<uint16_t>('0' + (k - Qt::Key_0));
  return 0;
}

uint8_t TIETextControl::ShiftState(Qt::KeyboardModifiers m) {
  return static_cast<uint8_t>(((m & Qt::ShiftModifier) ? iessShift : 0) | ((m & Qt::ControlModifier) ? iessCtrl : 0) |
                              ((m & Qt::AltModifier) ? iessAlt : 0));
}

bool TIETextControl::event(QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride) {
    // The editor's own keys win over the window's shortcuts while it has the focus.
    auto* k = static_cast<QKeyEvent*>(e);
    const uint16_t code = KeyCode(k->key());
    // Accepting the override makes Qt send the key on as a normal KeyPress. Alt combinations are
    // left to the window unless they produce text.
    if ((code != 0 && !(k->modifiers() & Qt::AltModifier)) || !k->text().isEmpty()) {
      e->accept();
      return true;
    }
  }
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Tab stays here instead of moving the focus.
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      return true;
    }
  }
  return QWidget::event(e);
}

void TIETextControl::keyPressEvent(QKeyEvent* e) {
  uint16_t key = KeyCode(e->key());
  const uint8_t shift = ShiftState(e->modifiers());
  if (OnKeyDown) {
    uint16_t asked = key != 0 ? key : static_cast<uint16_t>(e->key() & 0xFFFF);
    OnKeyDown(*this, asked, shift);
    if (asked == 0) {
      e->accept();
      return;
    }
  }
  bool handled = key != 0 && KeyDown(key, shift);
  // A plain A has a code, 65, but KeyDown refuses it when no shortcut matches, so its text is
  // typed here. With Ctrl held nothing is typed.
  if (!handled && !(shift & iessCtrl)) {
    for (char32_t c : e->text().toStdU32String()) KeyPress(c);
    handled = !e->text().isEmpty();
  }
  RestartCaret();
  // The edit shows at once.
  repaint();
  // A key with a code is accepted even when nothing came of it, so it does not travel on to the
  // parent widget.
  e->setAccepted(handled || key != 0);
}

void TIETextControl::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  setFocus(Qt::MouseFocusReason);
  const QPoint p = e->position().toPoint();
  MouseDown(p.x(), p.y(), ShiftState(e->modifiers()));
  RestartCaret();
}

void TIETextControl::mouseMoveEvent(QMouseEvent* e) {
  if (!(e->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(e);
  const QPoint p = e->position().toPoint();
  MouseDrag(p.x(), p.y());
}

void TIETextControl::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
  const QPoint p = e->position().toPoint();
  DoubleClick(p.x(), p.y());
}

void TIETextControl::focusInEvent(QFocusEvent* e) {
  RestartCaret();
  QWidget::focusInEvent(e);
}

void TIETextControl::focusOutEvent(QFocusEvent* e) {
  caretTimer_.stop();
  caretOn_ = false;
  QWidget::update();
  QWidget::focusOutEvent(e);
}

// Restarting the timer as well as the flag keeps the caret visible for a full interval after each
// key or click.
void TIETextControl::RestartCaret() {
  caretOn_ = true;
  if (hasFocus()) caretTimer_.start();
  QWidget::update();
}

void TIETextControl::Blink() {
  caretOn_ = !caretOn_;
  const TRect r = CaretRect();
  // One pixel more on each side of the caret line; the height is at least 1 for a caret that has
  // no layout yet.
  QWidget::update(QRect(r.Left - 1, r.Top, 3, std::max(1, r.Height())));
}

void TIETextControl::resizeEvent(QResizeEvent* e) {
  const double z = Zoom();
  // The core lays out in unzoomed units: a width of 300 at zoom 2 is an area of 150.
  SetLayoutArea(0, 0, static_cast<int32_t>(width() / z), static_cast<int32_t>(height() / z));
  TIETextCore::Update();
  QWidget::resizeEvent(e);
}

void TIETextControl::Paint() {
  const int w = std::max(1, width()), h = std::max(1, height());
  if (offscreen_->Width() != w || offscreen_->Height() != h) offscreen_->SetSize(w, h);
  TCanvas& canvas = offscreen_->Canvas();
  // The picture under the control first, when the fill lets it show.
  if (Background.Style != bsSolid && BackgroundBitmap && !BackgroundBitmap->Empty())
    canvas.Draw(-x(), -y(), *BackgroundBitmap);
  if (Background.Style != bsClear) {
    canvas.Brush = Background;
    canvas.FillRect(Rect(0, 0, w, h));
  }
  int32_t wanted = 0;
  {
    TIECanvas ie(&canvas, true, false);
    const double z = Zoom();
    wanted = LayoutAndDraw(ie, 0, 0, static_cast<int32_t>(w / z), static_cast<int32_t>(h / z));
  }
  dirty_ = false;
  ApplyWantedHeight(wanted);
}

// The height the layout asked for is applied after the paint, once.
void TIETextControl::ApplyWantedHeight(int32_t wanted) {
  if (!AutoHeight || wanted <= height() || !isVisible() || !parentWidget()) return;
  // Queued, since resizing inside the paint event could re-enter painting. The conditions are
  // tested again when the call runs, and Qt drops it if the control is gone by then.
  QMetaObject::invokeMethod(
      this,
      [this, wanted] {
        if (AutoHeight && wanted > height()) resize(width(), wanted);
      },
      Qt::QueuedConnection);
}

void TIETextControl::paintEvent(QPaintEvent*) {
  if (dirty_ || offscreen_->Width() != std::max(1, width()) || offscreen_->Height() != std::max(1, height())) Paint();
  QPainter p(this);
  p.drawImage(0, 0, offscreen_->Image());
  // The caret goes on the widget, not into the image, so OffscreenImage shows the text without it.
  if (CaretShown()) {
    const TRect r = CaretRect();
    p.fillRect(QRect(r.Left, r.Top, 1, std::max(1, r.Height())), QColor(Qt::black));
  }
}

bool TIETextControl::ExecuteFontDialog(TFont& font) {
  TIETextFontDialog hook;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    hook = g_fontDialog;
  }
  return hook ? hook(this, font) : ToolkitFontDialog(this, font);
}

bool TIETextControl::ExecuteColorDialog(TColor& color) {
  TIETextColorDialog hook;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    hook = g_colorDialog;
  }
  return hook ? hook(this, color) : ToolkitColorDialog(this, color);
}

void TIETextControl::PutClipboard(const std::string& plain, const std::vector<uint8_t>& block) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) return;
  auto* mime = new QMimeData;
  mime->setData("text/plain", QByteArray(plain.data(), static_cast<qsizetype>(plain.size())));
  if (!block.empty())
    mime->setData(MemoMimeType(),
                  QByteArray(reinterpret_cast<const char*>(block.data()), static_cast<qsizetype>(block.size())));
  cb->setMimeData(mime);
}

// Reports the two forms separately; the core tries the block first and falls back on the plain
// text when the block does not parse.
bool TIETextControl::GetClipboard(std::vector<uint8_t>& block, bool& hasBlock, std::string& plain, bool& hasPlain) {
  QClipboard* cb = QGuiApplication::clipboard();
  const QMimeData* mime = cb ? cb->mimeData() : nullptr;
  if (!mime) return false;
  hasBlock = mime->hasFormat(MemoMimeType());
  if (hasBlock) {
    const QByteArray b = mime->data(MemoMimeType());
    block.assign(b.begin(), b.end());
  }
  hasPlain = mime->hasText();
  if (hasPlain) plain = mime->text().toStdString();
  return hasBlock || hasPlain;
}

TIEEdit::TIEEdit(QWidget* parent) : QLineEdit(parent) { setObjectName("TIEEdit"); }

// Caught here because QWidget::event would move the focus on Tab before keyPressEvent saw it.
bool TIEEdit::event(QEvent* e) {
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      e->accept();
      return true;
    }
  }
  return QLineEdit::event(e);
}
