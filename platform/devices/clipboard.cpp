#include "platform/devices/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <algorithm>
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

TIEClipboardRead IEClipboardReadBitmap(TBitmap& Bitmap, int64_t MaxPixels, std::vector<uint8_t>* Alpha) {
  if (!IEClipboardHasBitmap()) return iecrNone;
  const QImage image = Clipboard()->image();
  if (image.isNull()) return iecrNone;
  if (static_cast<int64_t>(image.width()) * image.height() > MaxPixels) return iecrTooLarge;
  // Colours and alpha apart: non-premultiplied, so a colour under a
  // transparent pixel stays as stored rather than blended or lost.
  const bool hasAlpha = image.hasAlphaChannel();
  const QImage straight = hasAlpha ? image.convertToFormat(QImage::Format_ARGB32) : image;
  if (straight.isNull()) return iecrNone;
  const QImage rgb = (hasAlpha ? straight.convertToFormat(QImage::Format_RGB32) : straight)
                         .convertToFormat(QImage::Format_BGR888);
  if (rgb.isNull()) return iecrNone;
  const int w = rgb.width(), h = rgb.height();
  std::vector<uint8_t> alpha;
  if (hasAlpha && Alpha) {
    alpha.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    bool opaque = true;
    for (int y = 0; y < h; ++y) {
      const auto* px = reinterpret_cast<const QRgb*>(straight.constScanLine(y));
      uint8_t* out = alpha.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
      for (int x = 0; x < w; ++x) {
        out[x] = static_cast<uint8_t>(qAlpha(px[x]));
        opaque = opaque && out[x] == 255;
      }
    }
    if (opaque) alpha.clear();
  }
  TBitmap out(w, h, pf24bit);
  const size_t row = static_cast<size_t>(w) * 3;
  for (int y = 0; y < h; ++y) std::memcpy(out.ScanLine(y), rgb.constScanLine(y), row);
  out.Changed();
  Bitmap.Assign(out);
  if (Alpha) Alpha->swap(alpha);
  return iecrRead;
}

bool IEClipboardSetBitmap(const TBitmap& Bitmap, const uint8_t* Alpha) {
  QClipboard* c = Clipboard();
  if (!c || Bitmap.Empty()) return false;
  QImage image = Bitmap.ToQImage();
  if (Alpha) {
    // Not premultiplied: the toolkit writes this form to PNG as it is, so
    // other programs get the colours and the alpha the image holds.
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) return false;
    const int w = image.width(), h = image.height();
    for (int y = 0; y < h; ++y) {
      auto* px = reinterpret_cast<QRgb*>(image.scanLine(y));
      const uint8_t* a = Alpha + static_cast<size_t>(y) * static_cast<size_t>(w);
      for (int x = 0; x < w; ++x) px[x] = (px[x] & 0x00FFFFFFu) | (static_cast<QRgb>(a[x]) << 24);
    }
  }
  c->setImage(image);
  return true;
}
