#include "platform/devices/screengrab.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <cstring>
#include <utility>

#include "platform/graphics/bitmap.h"

namespace {

bool GrabFromScreen(int32_t x, int32_t y, int32_t w, int32_t h, TBitmap& Bitmap) {
  if (w <= 0 || h <= 0 || !qGuiApp) return false;
  const QRect area(x, y, w, h);
  QScreen* screen = QGuiApplication::screenAt(area.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return false;
  // Window 0 is the whole screen, addressed from the screen's own origin.
  const QPoint origin = screen->geometry().topLeft();
  QImage image = screen->grabWindow(0, x - origin.x(), y - origin.y(), w, h).toImage();
  if (image.isNull()) return false;
  // A screen with more device pixels than logical ones gives its own
  // resolution; the copy has the rectangle's size in either case.
  if (image.width() != w || image.height() != h)
    image = image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_BGR888);
  if (rgb.isNull()) return false;
  TBitmap out(rgb.width(), rgb.height(), pf24bit);
  const size_t row = static_cast<size_t>(rgb.width()) * 3;
  for (int r = 0; r < rgb.height(); ++r) std::memcpy(out.ScanLine(r), rgb.constScanLine(r), row);
  out.Changed();
  Bitmap.Assign(out);
  return true;
}

TScreenGrabber& Grabber() {
  static TScreenGrabber grabber;
  return grabber;
}

}  // namespace

bool IEGrabScreenRect(int32_t x, int32_t y, int32_t w, int32_t h, TBitmap& Bitmap) {
  if (w <= 0 || h <= 0) return false;
  if (Grabber()) return Grabber()(x, y, w, h, Bitmap);
  return GrabFromScreen(x, y, w, h, Bitmap);
}

void IESetScreenGrabber(TScreenGrabber grabber) { Grabber() = std::move(grabber); }

int32_t IEScreenPaletteSize() { return 0; }
