#include "app/SplashUnit.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QTimer>

TSplashForm* SplashForm = nullptr;

TSplashForm::TSplashForm(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setObjectName("SplashForm");
  // Not the main window's title: tools that look for the "Lumaris" window must not find the splash.
  setWindowTitle(QStringLiteral("Lumaris is starting"));
  setFixedSize(320, 450);
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

void DrawProductPicture(QPainter& p) {
  // A sky-to-paper gradient with the product's name and a stylised lens,
  // drawn here instead of shipped as image data.
  const int w = ProductPictureWidth, h = ProductPictureHeight;
  p.save();
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, QColor(40, 90, 160));
  g.setColorAt(0.55, QColor(191, 235, 255));
  g.setColorAt(1, QColor(255, 255, 255));
  p.fillRect(QRect(0, 0, w, h), g);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(255, 255, 255), 6));
  p.setBrush(QColor(255, 255, 255, 60));
  p.drawEllipse(QPoint(160, 170), 80, 80);
  p.setPen(QPen(QColor(255, 255, 255), 3));
  p.drawEllipse(QPoint(160, 170), 46, 46);
  QFont f(QStringLiteral("Arial"));
  f.setBold(true);
  f.setPixelSize(44);
  p.setFont(f);
  p.setPen(QColor(0, 0, 128));
  p.drawText(QRect(0, 290, w, 60), Qt::AlignCenter, QStringLiteral("Lumaris"));
  f.setBold(false);
  f.setPixelSize(14);
  p.setFont(f);
  p.drawText(QRect(0, 350, w, 30), Qt::AlignCenter, QStringLiteral("photo editor"));
  p.restore();
}

QImage ProductPicture() {
  QImage image(ProductPictureWidth, ProductPictureHeight, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  DrawProductPicture(p);
  return image;
}

void TSplashForm::WaitUntilDrawn(int patienceMs) {
  if (!isVisible()) return;
  QTimer patience;
  patience.setSingleShot(true);
  patience.start(patienceMs);
  // The timer's expiry wakes the loop when nothing else comes.
  while (fPaintCount == 0 && patience.isActive())
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
  repaint();
}

void TSplashForm::paintEvent(QPaintEvent*) {
  ++fPaintCount;
  QPainter p(this);
  // The picture (Image1), centred.
  p.translate((width() - ProductPictureWidth) / 2, (height() - ProductPictureHeight) / 2);
  DrawProductPicture(p);
  p.resetTransform();
  // The raised bevel over the whole window.
  p.setPen(QColor(255, 255, 255));
  p.drawLine(0, 0, width() - 1, 0);
  p.drawLine(0, 0, 0, height() - 1);
  p.setPen(QColor(128, 128, 128));
  p.drawLine(width() - 1, 0, width() - 1, height() - 1);
  p.drawLine(0, height() - 1, width() - 1, height() - 1);
}
