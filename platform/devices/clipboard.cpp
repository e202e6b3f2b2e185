#include "platform/devices/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <cstring>

#include "platform/graphics/bitmap.h"

namespace {
QClipboard* Clipboard() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  return QGuiApplication::clipboard();
}
}  // namespace

bool IEClipboardHasBitmap() {
  QClipboard* c = Clipboard();
  const QMimeData* data = c ? c->mimeData() : nullptr;
  return data && data->hasImage();
}

TIEClipboardRead IEClipboardReadBitmap(TBitmap& Bitmap, int64_t MaxPixels) {
  if (!IEClipboardHasBitmap()) return iecrNone;
  const QImage image = Clipboard()->image();
  if (image.isNull()) return iecrNone;
  if (static_cast<int64_t>(image.width()) * image.height() > MaxPixels) return iecrTooLarge;
  // Any depth, palette or alpha form to blue, green, red bytes; alpha is
  // dropped first, so that colours stay as stored rather than blended.
  const QImage opaque = image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_RGB32) : image;
  const QImage rgb = opaque.convertToFormat(QImage::Format_BGR888);
  if (rgb.isNull()) return iecrNone;
  TBitmap out(rgb.width(), rgb.height(), pf24bit);
  const size_t row = static_cast<size_t>(rgb.width()) * 3;
  for (int y = 0; y < rgb.height(); ++y) std::memcpy(out.ScanLine(y), rgb.constScanLine(y), row);
  out.Changed();
  Bitmap.Assign(out);
  return iecrRead;
}

bool IEClipboardSetBitmap(const TBitmap& Bitmap) {
  QClipboard* c = Clipboard();
  if (!c || Bitmap.Empty()) return false;
  c->setImage(Bitmap.ToQImage());
  return true;
}
