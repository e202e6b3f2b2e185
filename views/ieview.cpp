/*
 * Paints a scroll area's viewport, draws its frame and passes mouse and focus events on to
 * callbacks. A paint runs PaintView first and then lays the overlay bitmap on top while
 * fOverlayActive is set. GetCanvas fills that bitmap from PaintView and hands out its canvas, and
 * DiscardCanvas ends its use. The flag fPainting links the two paths, so that asking for a canvas
 * during a paint does not start PaintView again.
 */
#include "views/ieview.h"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>

#include "platform/graphics/color.h"

namespace {
QColor ToQColor(TColor c) {
  const TColor rgb = ColorToRGB(c);
  return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}
}  // namespace

TIEView::TIEView(QWidget* parent) : QAbstractScrollArea(parent) {
  // Opaque: the view paints every pixel of its client area itself.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setAutoFillBackground(false);
  fBackground = clBtnFace;
  fBorderStyle = bsSingle;
  fCtl3D = true;
  RebuildFrame();
  // The constructor's own RebuildFrame has just counted 1; resetting it makes the count cover
  // later changes only.
  fFrameRebuilds = 0;
}

TIEView::~TIEView() { NotifyDestroying(); }

void TIEView::RebuildFrame() {
  if (fBorderStyle == bsNone) {
    setFrameStyle(QFrame::NoFrame);
  } else if (fCtl3D) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  } else {
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
  }
  ++fFrameRebuilds;
}

void TIEView::SetBorderStyle(TBorderStyle v) {
  if (v == fBorderStyle) return;
  fBorderStyle = v;
  RebuildFrame();
}

void TIEView::SetCtl3D(bool v) {
  if (v == fCtl3D) return;
  fCtl3D = v;
  // Reached only on a real change: SetCtl3D(true) on a new view returns above and leaves
  // ParentCtl3D true.
  ParentCtl3D = false;
  RebuildFrame();
}

void TIEView::SetBackground(TColor c) {
  TIEAbstractView::SetBackground(c);
  viewport()->update();
}

void TIEView::PaintView(QPainter& painter, const QRect& exposed) { painter.fillRect(exposed, ToQColor(fBackground)); }

void TIEView::paintEvent(QPaintEvent* event) {
  fPainting = true;
  QPainter painter(viewport());
  PaintView(painter, event->rect());
  // Tested after PaintView, so an overlay first requested during this paint already appears in it.
  if (fOverlayActive) painter.drawImage(event->rect(), fOverlay.Image(), event->rect());
  fPainting = false;
}

TCanvas* TIEView::GetCanvas() {
  const QSize size = viewport()->size();
  // An active overlay of the right size is reused with its drawings. After a resize, say from 200
  // to 300 wide, it is filled afresh and earlier drawings are lost.
  if (!fOverlayActive || fOverlay.Width() != size.width() || fOverlay.Height() != size.height()) {
    fOverlay.SetPixelFormat(pf32bit);
    fOverlay.SetSize(std::max(size.width(), 1), std::max(size.height(), 1));
    // Start from what the view shows now (not while painting: that would paint again).
    QPainter p(&fOverlay.Image());
    if (fPainting) {
      p.fillRect(QRect(QPoint(0, 0), size), ToQColor(fBackground));
    } else {
      QImage shown(size, QImage::Format_RGB32);
      shown.setDevicePixelRatio(1.0);
      QPainter sp(&shown);
      PaintView(sp, QRect(QPoint(0, 0), size));
      sp.end();
      p.drawImage(0, 0, shown);
    }
    p.end();
    fOverlay.Changed();
    fOverlayActive = true;
  }
  // Needed for a reused overlay too: update() only queues the paint, so what the caller draws
  // after this returns is normally included.
  viewport()->update();
  return &fOverlay.Canvas();
}

void TIEView::ShowCanvasNow() { viewport()->repaint(); }

void TIEView::DiscardCanvas() {
  if (!fOverlayActive) return;
  // The bitmap stays allocated; clearing the flag is enough to make the next GetCanvas refill it.
  fOverlayActive = false;
  viewport()->update();
}

void TIEView::enterEvent(QEnterEvent* event) {
  QAbstractScrollArea::enterEvent(event);
  if (OnMouseEnter) OnMouseEnter(this);
}

void TIEView::leaveEvent(QEvent* event) {
  QAbstractScrollArea::leaveEvent(event);
  if (OnMouseLeave) OnMouseLeave(this);
}

void TIEView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
  if (OnEnter) OnEnter(this);
}

void TIEView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
  if (OnExit) OnExit(this);
}

void TIEView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (OnDblClick) OnDblClick(this);
  QAbstractScrollArea::mouseDoubleClickEvent(event);
  // Handled here: not passed on to the parent widgets.
  event->accept();
}
