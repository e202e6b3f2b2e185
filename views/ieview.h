// TIEView: the widget base of the image views. A scroll area whose viewport is
// the client area, with the view services of the core (image access, change
// callbacks, resolution, background, paint lock), a frame chosen by
// BorderStyle and Ctl3D, mouse enter/leave and focus events, and a canvas for
// drawing outside painting (an overlay that the next paint shows last and the
// next recomposition drops).
#pragma once
#include <QAbstractScrollArea>
#include <cstdint>
#include <memory>

#include "core/ieevents.h"
#include "core/ieview.h"
#include "platform/graphics/bitmap.h"

class QPainter;

// The frame of a view.
enum TBorderStyle : uint8_t { bsNone, bsSingle };

class TIEView : public QAbstractScrollArea, public virtual TIEAbstractView {
  Q_OBJECT
public:
  explicit TIEView(QWidget* parent = nullptr);
  ~TIEView() override;

  // ---- Frame ----
  // bsSingle with Ctl3D: a sunken 3-D edge; bsSingle without: a plain one-pixel
  // border; bsNone: no frame. A change rebuilds the frame; the same value does
  // nothing.
  TBorderStyle BorderStyle() const { return fBorderStyle; }
  void SetBorderStyle(TBorderStyle v);
  bool Ctl3D() const { return fCtl3D; }
  void SetCtl3D(bool v);
  bool ParentCtl3D = true;
  // How often the frame was rebuilt (the window recreated).
  int32_t FrameRebuildCount() const { return fFrameRebuilds; }

  // ---- Events ----
  TNotifyEvent OnMouseEnter;
  TNotifyEvent OnMouseLeave;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;
  // A double click of any button in the client area.
  TNotifyEvent OnDblClick;

  // ---- View services ----
  void SetBackground(TColor c) override;
  // A canvas for drawing outside painting: it holds what the view shows now,
  // and what is drawn on it is shown over the view until the next
  // recomposition (DiscardCanvas). Valid until then.
  TCanvas* GetCanvas() override;
  // Drops the outside-painting canvas and repaints.
  void DiscardCanvas() override;
  // Repaints at once, the outside-painting canvas included.
  void ShowCanvasNow() override;
  bool CanvasActive() const { return fOverlayActive; }

protected:
  // Paints the exposed part of the client area; the base fills it with Background.
  virtual void PaintView(QPainter& painter, const QRect& exposed);
  // Applies the frame of BorderStyle and Ctl3D.
  void RebuildFrame();

  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  // Fires OnDblClick, then handles the event as the press it also is.
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // The views move their content themselves (ViewX/ViewY); the scroll bars'
  // own values never shift the viewport.
  void scrollContentsBy(int, int) override {}

private:
  TBorderStyle fBorderStyle = bsSingle;
  bool fCtl3D = true;
  int32_t fFrameRebuilds = 0;
  TBitmap fOverlay;
  bool fOverlayActive = false;
  bool fPainting = false;
};
