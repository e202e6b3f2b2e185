#include "platform/graphics/bitmap.h"

#include <QImage>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/base/exceptions.h"
#include "platform/base/system.h"
#include "platform/base/threads.h"

#include "platform/graphics/canvas.h"

namespace {
QImage::Format QtFormat(TPixelFormat pf) {
  switch (pf) {
    case pf1bit: return QImage::Format_Mono;
    case pf4bit:
    case pf8bit: return QImage::Format_Indexed8;
    case pf15bit: return QImage::Format_RGB555;
    case pf16bit: return QImage::Format_RGB16;
    case pf24bit: return QImage::Format_BGR888;
    default: return QImage::Format_RGB32;
  }
}

QList<QRgb> MonoTable() { return {qRgb(0, 0, 0), qRgb(255, 255, 255)}; }

// Clears the bytes of every row past its last pixel (QImage's conversions leave
// them undefined), so that rows written to files carry no stale memory.
void ZeroPadding(QImage& img) {
  if (img.isNull()) return;
  const int64_t bits = static_cast<int64_t>(img.width()) * img.depth();
  const int64_t full = bits / 8;
  const int rem = static_cast<int>(bits % 8);
  const int64_t bpl = img.bytesPerLine();
  for (int y = 0; y < img.height(); ++y) {
    uint8_t* row = img.scanLine(y);
    int64_t from = full;
    if (rem != 0) {
      // Format_Mono holds the leftmost pixel in the most significant bit.
      row[full] &= static_cast<uint8_t>(0xFF << (8 - rem));
      ++from;
    }
    if (from < bpl) std::memset(row + from, 0, static_cast<size_t>(bpl - from));
  }
}

// A new zero-filled image (QImage leaves fresh pixels undefined).
QImage MakeImage(int w, int h, QImage::Format f, const QList<QRgb>& table) {
  if (w <= 0 || h <= 0) return QImage();
  const uint64_t rowBytes = (static_cast<uint64_t>(w) * QImage::toPixelFormat(f).bitsPerPixel() + 31) / 32 * 4;
  if (AlignedAllocHookRefuses(static_cast<size_t>(rowBytes * static_cast<uint64_t>(h)))) return QImage();
  QImage img(w, h, f);
  if (img.isNull()) return img;
  std::memset(img.bits(), 0, static_cast<size_t>(img.sizeInBytes()));
  if (f == QImage::Format_Mono) img.setColorTable(table.size() == 2 ? table : MonoTable());
  else if (f == QImage::Format_Indexed8) {
    QList<QRgb> t = table;
    t.resize(256, qRgb(0, 0, 0));
    img.setColorTable(t);
  }
  return img;
}
}  // namespace

namespace {
std::atomic<uint64_t> g_nextSerial{1};

// Frees an image's pixels. Hundreds of megabytes handed back to the system
// in one call hold the address space's lock for tens of milliseconds (one
// unmapping of a 100-megapixel image took 60 to 80 ms), and every thread that
// maps or unmaps memory meanwhile, the window's among them, waits for it: the
// pages go back a slice at a time first, so that what the toolkit's free then
// unmaps is empty. Only pixels this image alone holds (a bitmap's image owns
// them: see Replace); a shared copy keeps them.
void ReturnPixels(QImage& image) {
  if (image.isDetached())
    ReturnPagesInSlices(const_cast<uchar*>(image.constBits()), static_cast<size_t>(image.sizeInBytes()));
  image = QImage();
}

// Lets go of an image's pixels: a large image let go of on a window's thread
// is freed by the background releaser.
void LetGo(QImage&& img) {
  if (img.isNull()) return;
  if (!ReleaseInBackground(static_cast<size_t>(img.sizeInBytes()))) {
    ReturnPixels(img);
    return;
  }
  auto held = std::make_shared<QImage>(std::move(img));
  BackgroundReleaser().Release([held] { ReturnPixels(*held); });
}
}  // namespace

TBitmap::TBitmap() : img_(std::make_unique<QImage>()), serial_(g_nextSerial.fetch_add(1)) {}

TBitmap::TBitmap(int width, int height, TPixelFormat pf) : TBitmap() {
  SetPixelFormat(pf);
  SetSize(width, height);
}

TBitmap::~TBitmap() {
  if (img_) LetGo(std::move(*img_));
}

QImage& TBitmap::Image() { return *img_; }
const QImage& TBitmap::Image() const { return *img_; }

int TBitmap::Width() const { return img_->width(); }
int TBitmap::Height() const { return img_->height(); }

TPixelFormat TBitmap::PixelFormat() const {
  switch (img_->format()) {
    case QImage::Format_Mono: return pf1bit;
    case QImage::Format_Indexed8: return pf8bit;
    case QImage::Format_RGB555: return pf15bit;
    case QImage::Format_RGB16: return pf16bit;
    case QImage::Format_BGR888: return pf24bit;
    case QImage::Format_RGB32: return pf32bit;
    case QImage::Format_Invalid: return nullFormat_;
    default: return pf32bit;
  }
}

void TBitmap::Replace(QImage&& img) {
  // The bitmap must own its pixels exclusively so that row addresses are stable.
  if (!img.isNull()) {
    img.detach();
    ZeroPadding(img);
  }
  QImage old = std::move(*img_);
  *img_ = std::move(img);
  LetGo(std::move(old));
  Changed();
}

void TBitmap::SetSize(int w, int h) {
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  if (w == Width() && h == Height()) return;
  const QImage::Format f = QtFormat(PixelFormat());
  if (w > 0 && h > 0) {
    // Refuse what the machine cannot hold before asking for it: an
    // over-committed allocation would succeed now and fail when touched.
    // Only a bitmap that could be refused asks: learning the machine's size
    // reads the kernel's memory table and the control groups' limits, a dozen
    // files, and back buffers and thumbnails are made while the window waits.
    // No machine or control group this program runs in holds less than
    // kAlwaysHeld (its own libraries take most of that).
    constexpr uint64_t kAlwaysHeld = uint64_t{64} << 20;
    const uint64_t rowBytes = (static_cast<uint64_t>(w) * static_cast<uint64_t>(QImage::toPixelFormat(f).bitsPerPixel()) + 31) / 32 * 4;
    const uint64_t bytes = rowBytes * static_cast<uint64_t>(h);
    TPhysicalMemory mem;
    if (bytes > kAlwaysHeld && GetPhysicalMemory(mem) && bytes > mem.total)
      throw EOutOfMemory("Out of system resources: a " + std::to_string(w) + " x " + std::to_string(h) + " bitmap cannot be made");
  }
  QImage n = MakeImage(w, h, f, img_->colorTable());
  if (!img_->isNull() && !n.isNull()) {
    const int rows = std::min(h, Height());
    const int64_t bytes = std::min<int64_t>(
        n.bytesPerLine(), (static_cast<int64_t>(std::min(w, Width())) * n.depth() + 7) / 8);
    for (int y = 0; y < rows; ++y) std::memcpy(n.scanLine(y), img_->constScanLine(y), static_cast<size_t>(bytes));
  }
  if (n.isNull()) {
    const TPixelFormat keep = PixelFormat();
    if (w > 0 && h > 0) throw EOutOfMemory("Out of system resources: a " + std::to_string(w) + " x " + std::to_string(h) + " bitmap cannot be made");
    Replace(QImage());
    nullFormat_ = keep;
    return;
  }
  Replace(std::move(n));
}

void TBitmap::SetWidth(int w) { SetSize(w, Height()); }
void TBitmap::SetHeight(int h) { SetSize(Width(), h); }

void TBitmap::SetPixelFormat(TPixelFormat pf) {
  if (pf == pfCustom) return;
  if (pf == pfDevice) pf = pf32bit;
  if (pf == pf4bit) pf = pf8bit;
  if (pf == PixelFormat()) return;
  if (img_->isNull()) {
    nullFormat_ = pf;
    return;
  }
  const QImage::Format f = QtFormat(pf);
  QImage n;
  if (f == QImage::Format_Mono) {
    n = img_->convertToFormat(f, MonoTable(), Qt::ThresholdDither);
  } else if (f == QImage::Format_Indexed8 && img_->format() == QImage::Format_Mono) {
    n = img_->convertToFormat(f);
  } else if (f == QImage::Format_Indexed8) {
    // A true-colour image reduced to 256 colours (the class library's
    // behaviour for this rare case: a colour cube is as good as any).
    QList<QRgb> table;
    for (int i = 0; i < 256; ++i) table.push_back(qRgb((i >> 5) * 255 / 7, ((i >> 2) & 7) * 255 / 7, (i & 3) * 255 / 3));
    n = img_->convertToFormat(f, table, Qt::ThresholdDither);
  } else {
    n = img_->convertToFormat(f);
  }
  if (n.isNull()) throw EOutOfMemory("Out of system resources: the bitmap cannot be converted");
  if (f == QImage::Format_Indexed8) {
    QList<QRgb> t = n.colorTable();
    t.resize(256, qRgb(0, 0, 0));
    n.setColorTable(t);
  }
  Replace(std::move(n));
}

uint8_t* TBitmap::ScanLine(int y) {
  if (y < 0 || y >= Height()) return nullptr;
  return img_->scanLine(y);
}

const uint8_t* TBitmap::ScanLine(int y) const {
  if (y < 0 || y >= Height()) return nullptr;
  return img_->constScanLine(y);
}

int64_t TBitmap::BytesPerLine() const { return img_->bytesPerLine(); }

std::vector<TRGBQuad> TBitmap::ColorTable() const {
  std::vector<TRGBQuad> out;
  for (QRgb c : img_->colorTable())
    out.push_back({static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)), static_cast<uint8_t>(qRed(c)), 0});
  return out;
}

int64_t TBitmap::CacheKey() const { return img_->cacheKey(); }

int TBitmap::ColorTableInto(TRGBQuad* out, int max) const {
  const QList<QRgb> t = img_->colorTable();  // shared, not copied
  const int n = static_cast<int>(std::min<qsizetype>(t.size(), max < 0 ? 0 : max));
  for (int i = 0; i < n; ++i) {
    const QRgb c = t[i];
    out[i] = {static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)), static_cast<uint8_t>(qRed(c)), 0};
  }
  return n;
}

void TBitmap::SetColorTable(const std::vector<TRGBQuad>& table) {
  const TPixelFormat pf = PixelFormat();
  if (img_->isNull() || (pf != pf1bit && pf != pf8bit)) return;
  QList<QRgb> t = img_->colorTable();
  for (size_t i = 0; i < table.size() && i < static_cast<size_t>(t.size()); ++i)
    t[static_cast<qsizetype>(i)] = qRgb(table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue);
  // setColorTable does not reallocate the pixels, so row addresses stay.
  img_->setColorTable(t);
}

void TBitmap::Assign(const TBitmap& src) {
  if (&src == this) return;
  // A copy that cannot be had leaves this bitmap as it was.
  QImage copy = src.img_->isNull() || AlignedAllocHookRefuses(static_cast<size_t>(src.img_->sizeInBytes()))
                    ? QImage()
                    : src.img_->copy();
  if (copy.isNull() && !src.img_->isNull())
    throw EOutOfMemory("Out of system resources: a " + std::to_string(src.Width()) + " x " +
                       std::to_string(src.Height()) + " bitmap cannot be made");
  nullFormat_ = src.nullFormat_;
  handleType_ = src.handleType_;
  Replace(std::move(copy));
}

TCanvas& TBitmap::Canvas() {
  if (!canvas_) canvas_ = std::make_unique<TCanvas>(this);
  return *canvas_;
}

void TBitmap::Changed() {}

bool TBitmap::Monochrome() const {
  if (PixelFormat() != pf1bit) return false;
  const QList<QRgb> t = img_->colorTable();
  return t.isEmpty() || (t.size() == 2 && (t[0] & 0xFFFFFF) == 0 && (t[1] & 0xFFFFFF) == 0xFFFFFF);
}

QImage TBitmap::ToQImage() const { return img_->copy(); }
