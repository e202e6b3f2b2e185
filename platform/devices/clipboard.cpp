#include "platform/devices/clipboard.h"
#include "platform/base/processrole.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/devices/xselection.h"
#include "platform/graphics/bitmap.h"

struct TIEClipboardData::TImpl {
  QImage Image;      // the program's own image, or one placed in this process
  QByteArray Bytes;  // else the bytes another program offers, encoded
  // Or, under X, the display whose clipboard owner is asked, on first use
  // (off the GUI thread), what it offers and then for the bytes of the type
  // chosen.
  std::string Display;
  int64_t MaxBytes = int64_t{1} << 30;
  mutable std::once_flag Once;
  mutable std::vector<uint8_t> Fetched;
  // How that read ended: no image offered (iecfNone), too large, or not sent.
  mutable TIEClipboardFetched Outcome = iecfRead;

  bool Deferred() const { return !Display.empty(); }
  // The encoded bytes, read from the X selection the first time they are
  // asked for.
  const uint8_t* EncodedData(size_t& size) const;
};

struct TIEClipboardOffer::TImpl {
  QImage Image;
  QByteArray PNG;
};

namespace {
QClipboard* Clipboard() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  return QGuiApplication::clipboard();
}

const char kPNG[] = "image/png";

// What the program places: its image, and the PNG encoded ahead. Found again
// when the program reads its own clipboard, so that nothing is decoded then.
class TIEClipboardMime : public QMimeData {
public:
  explicit TIEClipboardMime(const QImage& image) : Image(image) {}
  QImage Image;
};

// The encoded forms an image on the clipboard may come in, the lossless first.
const char* const kImageFormats[] = {"image/png", "image/bmp", "image/x-bmp", "image/tiff",
                                     "image/x-portable-pixmap", "image/jpeg", "image/gif"};
}  // namespace

// The type to ask another program for: the first image form of ours it
// offers, else any other image type the toolkit can read; "" for none.
static std::string ChooseImageType(const QStringList& offered) {
  for (const char* format : kImageFormats)
    if (offered.contains(QString::fromLatin1(format))) return format;
  const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
  for (const QString& format : offered)
    if (format.startsWith(QLatin1String("image/")) && readable.contains(format.toLatin1())) return format.toStdString();
  return {};
}

const uint8_t* TIEClipboardData::TImpl::EncodedData(size_t& size) const {
  if (!Deferred()) {
    size = static_cast<size_t>(Bytes.size());
    return reinterpret_cast<const uint8_t*>(Bytes.constData());
  }
  std::call_once(Once, [this] {
    const auto outcome = [](TXSelectionRead read) {
      switch (read) {
        case xsrRead: return iecfRead;
        case xsrNoOwner: return iecfNone;
        case xsrTooLarge: return iecfTooLarge;
        case xsrTimedOut: return iecfTimedOut;
        default: return iecfNotSent;
      }
    };
    std::vector<std::string> targets;
    Outcome = outcome(XSelectionTargets(Display, "CLIPBOARD", targets));
    if (Outcome != iecfRead) return;
    QStringList offered;
    for (const std::string& t : targets) offered.push_back(QString::fromStdString(t));
    const std::string type = ChooseImageType(offered);
    if (type.empty()) {
      Outcome = iecfNone;
      return;
    }
    TXSelectionLimits limits;
    limits.MaxBytes = MaxBytes;
    Outcome = outcome(XSelectionRead(Display, "CLIPBOARD", type, Fetched, limits));
  });
  size = Fetched.size();
  return Fetched.data();
}

bool IEClipboardHasBitmap() {
  QClipboard* c = Clipboard();
  const QMimeData* data = c ? c->mimeData() : nullptr;
  return data && data->hasImage();
}

TIEClipboardData IEClipboardFetch(int64_t MaxBytes) {
  TIEClipboardData result;
  QClipboard* c = Clipboard();
  if (!c) return result;
  auto impl = std::make_shared<TIEClipboardData::TImpl>();
  impl->MaxBytes = MaxBytes;
  const char* display = std::getenv("DISPLAY");
  if (!c->ownsClipboard() && QGuiApplication::platformName() == QLatin1String("xcb") && display && *display) {
    // Another program's offer under X: nothing is asked of it here. Its
    // answers, the list of what it offers included, take as long as it
    // likes; whoever converts the data asks, on a connection of its own.
    impl->Display = display;
    result.fImpl = std::move(impl);
    return result;
  }
  const QMimeData* data = c->mimeData();
  if (!data || !data->hasImage()) return result;
  if (const auto* own = dynamic_cast<const TIEClipboardMime*>(data)) {
    impl->Image = own->Image;
  } else {
    // The bytes as they come: the toolkit would decode them here, on the
    // GUI thread, when asked for the image.
    for (const char* format : kImageFormats) {
      const QString mime = QString::fromLatin1(format);
      if (!data->hasFormat(mime)) continue;
      impl->Bytes = data->data(mime);
      if (!impl->Bytes.isEmpty()) break;
    }
    // Any other image type the toolkit reads, as bytes too: they are
    // decoded where outside bytes are, never here.
    if (impl->Bytes.isEmpty()) {
      const std::string other = ChooseImageType(data->formats());
      if (!other.empty()) impl->Bytes = data->data(QString::fromStdString(other));
    }
    // An image placed in this process as an image: no bytes to decode.
    if (impl->Bytes.isEmpty() && data->hasFormat(QStringLiteral("application/x-qt-image")))
      impl->Image = qvariant_cast<QImage>(data->imageData());
  }
  if (impl->Bytes.isEmpty() && impl->Image.isNull()) return result;
  result.fImpl = std::move(impl);
  return result;
}

TIEClipboardRead IEClipboardConvert(const TIEClipboardData& Data, TBitmap& Bitmap, int64_t MaxPixels,
                                    std::vector<uint8_t>* Alpha, int64_t* Width, int64_t* Height) {
  if (Data.Empty()) return iecrNone;
  auto tooLarge = [&](int64_t w, int64_t h) {
    if (Width) *Width = w;
    if (Height) *Height = h;
    return iecrTooLarge;
  };
  QImage image = Data.fImpl->Image;
  if (image.isNull()) {
    size_t length = 0;
    const uint8_t* encoded = Data.fImpl->EncodedData(length);
    if (Data.fImpl->Outcome == iecfNone) return iecrNone;
    if (Data.fImpl->Outcome == iecfTooLarge) return tooLarge(0, 0);
    // The toolkit's decoders read outside bytes only where a decoder may.
    if (!IEOutsideReadMayRun("the toolkit's image decoder")) return iecrUnreadable;
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(encoded), static_cast<qsizetype>(length));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size from the header: an image too large is never decoded.
    const QSize size = reader.size();
    const int64_t pixels = size.isValid() ? static_cast<int64_t>(size.width()) * size.height() : 0;
    if (pixels > MaxPixels) return tooLarge(size.width(), size.height());
    image = reader.read();
    if (image.isNull()) {
      // The toolkit decodes only up to its allocation limit (4 bytes a
      // pixel): past it the image is too large; anything else it could not
      // decode is damaged or of a form it does not know.
      const int64_t limit = static_cast<int64_t>(QImageReader::allocationLimit()) << 20;
      if (limit > 0 && pixels * 4 > limit) return tooLarge(size.width(), size.height());
      return iecrUnreadable;
    }
  }
  if (static_cast<int64_t>(image.width()) * image.height() > MaxPixels) return tooLarge(image.width(), image.height());
  // Colours and alpha apart: non-premultiplied, so a colour under a
  // transparent pixel stays as stored rather than blended or lost. A
  // conversion that cannot have its memory leaves the image too large.
  const bool hasAlpha = image.hasAlphaChannel();
  const QImage straight = hasAlpha ? image.convertToFormat(QImage::Format_ARGB32) : image;
  if (straight.isNull()) return tooLarge(image.width(), image.height());
  const QImage rgb = (hasAlpha ? straight.convertToFormat(QImage::Format_RGB32) : straight)
                         .convertToFormat(QImage::Format_BGR888);
  if (rgb.isNull()) return tooLarge(image.width(), image.height());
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

std::vector<uint8_t> IEClipboardEncodedBytes(const TIEClipboardData& Data, TIEClipboardFetched* Fetched) {
  if (Fetched) *Fetched = iecfRead;
  if (Data.Empty()) return {};
  size_t size = 0;
  const uint8_t* bytes = Data.fImpl->EncodedData(size);
  if (Fetched) *Fetched = Data.fImpl->Outcome;
  return std::vector<uint8_t>(bytes, bytes + size);
}

TIEClipboardData IEClipboardDataFromBytes(const void* Bytes, size_t Size) {
  TIEClipboardData result;
  if (!Bytes || Size == 0) return result;
  auto impl = std::make_shared<TIEClipboardData::TImpl>();
  impl->Bytes = QByteArray(static_cast<const char*>(Bytes), static_cast<qsizetype>(Size));
  result.fImpl = std::move(impl);
  return result;
}

TIEClipboardRead IEClipboardReadBitmap(TBitmap& Bitmap, int64_t MaxPixels, std::vector<uint8_t>* Alpha,
                                       int64_t* Width, int64_t* Height) {
  return IEClipboardConvert(IEClipboardFetch(IEClipboardMaxBytes(MaxPixels)), Bitmap, MaxPixels, Alpha, Width, Height);
}

TIEClipboardOffer IEClipboardPrepare(const TBitmap& Bitmap, const uint8_t* Alpha) {
  TIEClipboardOffer result;
  if (Bitmap.Empty()) return result;
  QImage image = Bitmap.ToQImage();
  if (Alpha) {
    // Not premultiplied: the toolkit writes this form to PNG as it is, so
    // other programs get the colours and the alpha the image holds.
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) return result;
    const int w = image.width(), h = image.height();
    for (int y = 0; y < h; ++y) {
      auto* px = reinterpret_cast<QRgb*>(image.scanLine(y));
      const uint8_t* a = Alpha + static_cast<size_t>(y) * static_cast<size_t>(w);
      for (int x = 0; x < w; ++x) px[x] = (px[x] & 0x00FFFFFFu) | (static_cast<QRgb>(a[x]) << 24);
    }
  }
  if (image.isNull()) return result;
  auto impl = std::make_shared<TIEClipboardOffer::TImpl>();
  impl->Image = image;
  QBuffer buffer(&impl->PNG);
  buffer.open(QIODevice::WriteOnly);
  // zlib level 1, fast: the PNG is made for every copy, and another program
  // may never ask for it. (The toolkit maps quality 85 to level 1; from 90 up
  // it stores the data uncompressed, which another program then reads slowly.)
  if (!image.save(&buffer, "PNG", 85)) impl->PNG.clear();
  result.fImpl = std::move(impl);
  return result;
}

bool IEClipboardPlace(const TIEClipboardOffer& Offer) {
  QClipboard* c = Clipboard();
  if (!c || Offer.Empty()) return false;
  auto* mime = new TIEClipboardMime(Offer.fImpl->Image);
  mime->setImageData(Offer.fImpl->Image);
  if (!Offer.fImpl->PNG.isEmpty()) mime->setData(QString::fromLatin1(kPNG), Offer.fImpl->PNG);
  c->setMimeData(mime);
  return true;
}

bool IEClipboardSetBitmap(const TBitmap& Bitmap, const uint8_t* Alpha) {
  return IEClipboardPlace(IEClipboardPrepare(Bitmap, Alpha));
}
