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

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  int fPaintCount = 0;
};

extern TSplashForm* SplashForm;
