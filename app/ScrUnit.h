// The screen capture window: a frameless frame that stays on top, with a hole
// through which the screen shows. It is dragged by its bar and resized by
// its edges; the hot key Ctrl+Shift+F1 copies the screen inside the hole into
// the Images Palette as "Image n Screenshot" and puts it on the Easel.
#pragma once
#include <QDialog>
#include <QPoint>
#include <QRect>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/color.h"

class QLabel;
class QToolButton;
class TBitmap;

// The capture window's bar: it reports its mouse events to the window.
class TScrBar : public QWidget {
  Q_OBJECT
public:
  explicit TScrBar(QWidget* parent) : QWidget(parent) {}

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TScrForm : public QDialog {
  Q_OBJECT
public:
  explicit TScrForm(QWidget* parent = nullptr);
  ~TScrForm() override;

  // ---- Controls (named as in the window's layout) ----
  TScrBar* Panel1;          // the bar "Use Ctrl+Shiht+F1 for Screen Capture "
  QLabel* Image1;           // its icon
  QLabel* Label1;           // its text
  QToolButton* LMDSpeedButton1;  // "Close"

  // ---- Handlers ----
  // Registers the hot key (or says that it cannot), a fresh capture.
  void FormShow();
  void FormActivate();
  void FormResize();
  void Panel1MouseDown(QMouseEvent* event);
  void Panel1MouseMove(QMouseEvent* event);
  void Panel1MouseUp(QMouseEvent* event);
  void LMDSpeedButton1Click();
  // Appends the capture when there is one; always releases the hot key and
  // brings the main window back. Every way of closing goes through it.
  bool FormCloseQuery();
  // The hot-key message: identifier 1 captures and closes.
  void WMHotKey(int32_t id);
  void CaptureAndClose();
  // The screen rectangle of the hole: the window's screen position plus
  // (3, 26), (width - 7) x (height - 29).
  QRect CaptureClientArea() const;
  // Copies the screen's rectangle into a new 24-bit bitmap (nullptr when the
  // screen gives nothing).
  std::unique_ptr<TBitmap> CaptureScreenRect(const QRect& r);

  // The window's see-through hole in window coordinates.
  QRect HoleRect() const;
  // True when the last show registered the hot key.
  bool HotKeyRegistered() const { return fHotKey; }

  void done(int result) override;
  void reject() override;

protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  // The window region: the whole window without the hole.
  void ApplyRegion();
  // The frame bands a point lies on (Qt::Edges; none inside the bar or hole).
  Qt::Edges EdgesAt(const QPoint& p) const;
  std::unique_ptr<TBitmap> fCapture;
  bool fCaptured = false;
  bool fHotKey = false;
  bool fClosing = false;
  // The bar's drag: the press point in the bar.
  bool fMoving = false;
  QPoint fPressPoint;
  // A resize by the frame that the window system does not do itself.
  Qt::Edges fResizeEdges;
  QPoint fResizeStart;
  QRect fResizeGeometry;
};

extern TScrForm* ScrForm;

// The screen's palette as a colour table: empty, no screen is palettised.
std::vector<TColor> CreateSystemPaletteCopy();

// Creates the window and connects the main window's "Screen Capture..." to it.
void CreateScrForm();
void FreeScrForm();
