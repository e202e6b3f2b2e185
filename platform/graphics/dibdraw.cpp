/*
 * Draws uncompressed DIBs onto a canvas and sets up canvases over DIB memory. IEParseDIBHeader
 * turns a raw header into a TDIBLayout; IEStretchDIBits checks the rows and the source rectangle
 * against that layout, wraps the rows as a QImage and hands it to the canvas with the row order as
 * a flag. DrawDibDraw fills in its default sizes from the same layout and then goes through
 * IEStretchDIBits. The images made for 1, 8, 24 and 32 bits point into the caller's memory, so
 * that memory must stay valid while they are in use.
 */
#include "platform/graphics/dibdraw.h"

#include <QImage>
#include <cstring>

#include "platform/graphics/canvas.h"

namespace {
uint32_t DibU32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t DibU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

QList<QRgb> ColorTable(const uint8_t* table, int32_t count, int32_t size) {
  // Entries the table does not supply stay black, so an index past count still has a colour. With
  // count 0 the table is not read and may be null.
  QList<QRgb> out(size, qRgb(0, 0, 0));
  for (int32_t i = 0; i < count && i < size; ++i)
    out[i] = qRgb(table[i * 4 + 2], table[i * 4 + 1], table[i * 4]);
  return out;
}

// The rows as an image in their stored order (bottom-up rows stay bottom-up).
// 1, 8, 24 and 32 bits wrap the memory; 4 bits are widened into a copy.
QImage WrapRows(const TDIBLayout& l, const uint8_t* bits) {
  switch (l.BitCount) {
    case 1: {
      QImage img(bits, l.Width, l.Height, static_cast<qsizetype>(l.RowLen), QImage::Format_Mono);
      img.setColorTable(ColorTable(l.Table, l.Colors, 2));
      return img;
    }
    case 8: {
      QImage img(bits, l.Width, l.Height, static_cast<qsizetype>(l.RowLen), QImage::Format_Indexed8);
      img.setColorTable(ColorTable(l.Table, l.Colors, 256));
      return img;
    }
    case 4: {
      QImage img(l.Width, l.Height, QImage::Format_Indexed8);
      if (img.isNull()) return img;
      img.setColorTable(ColorTable(l.Table, l.Colors, 256));
      for (int32_t y = 0; y < l.Height; ++y) {
        const uint8_t* s = bits + l.RowLen * y;
        uint8_t* d = img.scanLine(y);
        // Two pixels share a byte, the left one in the high half: 0x3A gives index 3 at an even x
        // and 10 at an odd x.
        for (int32_t x = 0; x < l.Width; ++x) d[x] = (x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4);
      }
      return img;
    }
    case 24: return QImage(bits, l.Width, l.Height, static_cast<qsizetype>(l.RowLen), QImage::Format_BGR888);
    case 32: return QImage(bits, l.Width, l.Height, static_cast<qsizetype>(l.RowLen), QImage::Format_RGB32);
    default: return QImage();
  }
}
}  // namespace

bool IEParseDIBHeader(const uint8_t* dib, int64_t length, TDIBLayout& layout) {
  layout = TDIBLayout();
  if (!dib) return false;
  // A negative length switches off the checks against the block's size; the caller then vouches
  // that the header and table are there.
  const bool rowsHere = length >= 0;
  if (rowsHere && length < 40) return false;
  const uint32_t size = DibU32(dib);
  if (size < 40 || size > 4096 || (rowsHere && size > static_cast<uint64_t>(length))) return false;
  const int32_t width = static_cast<int32_t>(DibU32(dib + 4));
  const int32_t rawHeight = static_cast<int32_t>(DibU32(dib + 8));
  const uint16_t bitCount = DibU16(dib + 14);
  const uint32_t compression = DibU32(dib + 16);
  const uint32_t used = DibU32(dib + 32);
  // INT32_MIN has no positive counterpart in 32 bits, so it is refused before the height is
  // negated below.
  if (width < 1 || rawHeight == 0 || rawHeight == INT32_MIN || compression != 0) return false;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32) return false;
  layout.Width = width;
  layout.Height = rawHeight < 0 ? -rawHeight : rawHeight;
  layout.BottomUp = rawHeight > 0;
  layout.BitCount = bitCount;
  // Rounded up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, hence 4 units or 16 bytes.
  layout.RowLen = (int64_t{width} * bitCount + 31) / 32 * 4;
  if (layout.RowLen * layout.Height > INT32_MAX) return false;
  if (bitCount <= 8) {
    const int32_t full = 1 << bitCount;
    // A count of 0, or one not below the full table, means the full table: 16 entries for 4 bits,
    // 256 for 8.
    layout.Colors = used > 0 && used < static_cast<uint32_t>(full) ? static_cast<int32_t>(used) : full;
  }
  layout.Table = dib + size;
  layout.BitsOffset = int64_t{size} + int64_t{layout.Colors} * 4;
  if (rowsHere && layout.BitsOffset > length) return false;
  return true;
}

int32_t IEStretchDIBits(TCanvas* canvas, int32_t destX, int32_t destY, int32_t destWidth, int32_t destHeight,
                        int32_t srcX, int32_t srcY, int32_t srcWidth, int32_t srcHeight, const uint8_t* bits,
                        int64_t bitsLength, const uint8_t* info, int64_t infoLength) {
  TDIBLayout l;
  if (!canvas || !bits || !IEParseDIBHeader(info, infoLength, l)) return 0;
  // Checked before wrapping, because the image reads straight from bits and knows no length of its
  // own.
  if (bitsLength < l.RowLen * l.Height) return 0;
  if (srcWidth <= 0 || srcHeight <= 0 || destWidth == 0 || destHeight == 0) return 0;
  // The source rectangle stays inside the picture.
  if (srcX < 0 || srcY < 0 || int64_t{srcX} + srcWidth > l.Width || int64_t{srcY} + srcHeight > l.Height) return 0;
  const QImage img = WrapRows(l, bits);
  if (img.isNull()) return 0;
  canvas->DrawImage({destX, destY, destX + destWidth, destY + destHeight}, img,
                    {srcX, srcY, srcX + srcWidth, srcY + srcHeight}, l.BottomUp);
  return srcHeight;
}

struct TDrawDibHandle {
  int32_t Draws = 0;
};

HDRAWDIB DrawDibOpen() { return new TDrawDibHandle(); }

bool DrawDibClose(HDRAWDIB hdd) {
  if (!hdd) return false;
  delete hdd;
  return true;
}

bool DrawDibDraw(HDRAWDIB hdd, TCanvas* canvas, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                 const uint8_t* header, const void* bits, int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc,
                 uint32_t /*flags*/) {
  TDIBLayout l;
  if (!hdd || !canvas || !IEParseDIBHeader(header, -1, l)) return false;
  const uint8_t* rows = bits ? static_cast<const uint8_t*>(bits) : header + l.BitsOffset;
  // The source sizes are settled first, because a destination size of -1 takes over the source
  // size, which may itself have been -1.
  if (dxSrc == -1) dxSrc = l.Width;
  if (dySrc == -1) dySrc = l.Height;
  if (dxDst == -1) dxDst = dxSrc;
  if (dyDst == -1) dyDst = dySrc;
  ++hdd->Draws;
  // The length passed is the one the header implies, so the row check there passes by
  // construction; the caller must supply the rows in full.
  return IEStretchDIBits(canvas, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, rows, l.RowLen * l.Height,
                         header, -1) > 0;
}

uint32_t DrawDibRealize(HDRAWDIB /*hdd*/, TCanvas* /*canvas*/, bool /*background*/) { return 0; }

std::unique_ptr<TDIBSectionDC> TDIBSectionDC::Create(uint8_t* bits, int32_t width, int32_t height, int32_t bitCount,
                                                     int64_t rowLen, const uint8_t* colors, int32_t colorCount) {
  if (!bits || width < 1 || height < 1 || rowLen < 1) return nullptr;
  QImage::Format format;
  // 4 bits are refused here: WrapRows widens such rows into a copy, and drawing on a copy would
  // not reach the caller's memory.
  switch (bitCount) {
    case 1: format = QImage::Format_Mono; break;
    case 8: format = QImage::Format_Indexed8; break;
    case 24: format = QImage::Format_BGR888; break;
    case 32: format = QImage::Format_RGB32; break;
    default: return nullptr;
  }
  std::unique_ptr<TDIBSectionDC> dc(new TDIBSectionDC());
  dc->image_ = std::make_unique<QImage>(bits, width, height, static_cast<qsizetype>(rowLen), format);
  if (dc->image_->isNull()) return nullptr;
  if (bitCount <= 8) dc->image_->setColorTable(ColorTable(colors, colors ? colorCount : 0, 1 << bitCount));
  dc->canvas_ = std::make_unique<TCanvas>(dc->image_.get(), true);
  return dc;
}

TDIBSectionDC::~TDIBSectionDC() {
  // The canvas was given a plain pointer to the image, so it goes first.
  canvas_.reset();
  image_.reset();
}
