// The splash window shown while the program starts: frameless, 320 x 450,
// centred, our own picture under a raised bevel.
#pragma once
#include <QImage>
#include <QWidget>

class QPainter;

// The product picture (the splash's Image1 and the About box's ProgramIcon),
// drawn in code: 320 x 450 logical pixels from the painter's origin.
constexpr int ProductPictureWidth = 320;
constexpr int ProductPictureHeight = 450;
void DrawProductPicture(QPainter& painter);
// The picture as a 320 x 450 image.
QImage ProductPicture();

class TSplashForm : public QWidget {
  Q_OBJECT
public:
  explicit TSplashForm(QWidget* parent = nullptr);
  // How often the window was painted (the start-up paints it before the wait).
  int PaintCount() const { return fPaintCount; }
  // Returns once the shown window is drawn on the screen: a window manager
  // maps it a round trip or more after show(), and the start-up wait
  // that follows handles paint requests only, so without this the user could
  // see an empty frame for the whole wait. A window system that never shows
  // it holds the caller patienceMs at most.
  void WaitUntilDrawn(int patienceMs = 3000);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  int fPaintCount = 0;
};

extern TSplashForm* SplashForm;
