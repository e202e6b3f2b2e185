// The splash window shown while the program starts: frameless, 320 x 450,
// centred, our own picture under a raised bevel.
#pragma once
#include <QWidget>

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
