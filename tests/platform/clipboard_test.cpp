// The clipboard's bitmaps keep their transparency both ways: an image read
// from the clipboard gives its colours (also under transparent pixels) and
// its alpha, whatever form the toolkit holds it in; a bitmap placed with its
// alpha is offered as an image with that alpha channel. Opaque images bring
// no alpha.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devices/clipboard.h"
#include "platform/graphics/bitmap.h"

namespace {

constexpr int kW = 7, kH = 5;

// A colour and an alpha per pixel: every alpha from 0 to 255 in steps, and
// colours that differ under transparent pixels too.
QRgb Pixel(int x, int y) {
  const int alpha = (x * kH + y) * 255 / (kW * kH - 1);
  return qRgba(20 + 30 * x, 200 - 35 * y, (x * 50 + y * 17) & 255, alpha);
}

QImage Straight() {
  QImage image(kW, kH, QImage::Format_ARGB32);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) image.setPixel(x, y, Pixel(x, y));
  return image;
}

QRgb Rgb(const TBitmap& b, int x, int y) {
  const uint8_t* p = b.ScanLine(y) + 3 * x;
  return qRgb(p[2], p[1], p[0]);
}

}  // namespace

TEST(ClipboardBitmap, ReadGivesColoursAndAlphaOfEveryForm) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_NE(clipboard, nullptr);
  struct Case {
    const char* name;
    QImage image;
    bool alpha;            // the reading has an alpha plane
    bool colourUnderZero;  // colours of fully transparent pixels survive
  };
  QImage indexed(kW, kH, QImage::Format_Indexed8);
  indexed.setColorTable({qRgba(10, 20, 30, 0), qRgba(200, 100, 50, 128), qRgba(5, 250, 5, 255)});
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) indexed.setPixel(x, y, static_cast<uint>((x + y) % 3));
  QImage opaqueArgb = Straight();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) opaqueArgb.setPixel(x, y, Pixel(x, y) | 0xFF000000u);
  const Case cases[] = {
      {"ARGB32", Straight(), true, true},
      {"RGBA8888", Straight().convertToFormat(QImage::Format_RGBA8888), true, true},
      {"ARGB32 premultiplied", Straight().convertToFormat(QImage::Format_ARGB32_Premultiplied), true, false},
      {"Indexed8 with transparent entries", indexed, true, true},
      {"ARGB32 opaque everywhere", opaqueArgb, false, true},
      {"RGB32", opaqueArgb.convertToFormat(QImage::Format_RGB32), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard->setImage(c.image);
    TBitmap bitmap;
    std::vector<uint8_t> alpha{1, 2, 3};
    ASSERT_EQ(IEClipboardReadBitmap(bitmap, 1000, &alpha), iecrRead);
    ASSERT_EQ(bitmap.Width(), kW);
    ASSERT_EQ(bitmap.Height(), kH);
    EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
    ASSERT_EQ(alpha.size(), c.alpha ? size_t{kW * kH} : size_t{0});
    const QImage want = c.image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const QRgb w = want.pixel(x, y);
        if (c.alpha) {
          EXPECT_EQ(alpha[static_cast<size_t>(y * kW + x)], qAlpha(w)) << x << "," << y;
        }
        if (qAlpha(w) == 0 && !c.colourUnderZero) continue;
        // A premultiplied form holds its colours only to the precision its alpha leaves.
        const int tolerance = c.colourUnderZero ? 0 : 255 / qAlpha(w) + 1;
        const QRgb got = Rgb(bitmap, x, y);
        EXPECT_NEAR(qRed(got), qRed(w), tolerance) << x << "," << y;
        EXPECT_NEAR(qGreen(got), qGreen(w), tolerance) << x << "," << y;
        EXPECT_NEAR(qBlue(got), qBlue(w), tolerance) << x << "," << y;
      }
  }
  // Without a place for the alpha, the colours alone, as before.
  clipboard->setImage(Straight());
  TBitmap plain;
  ASSERT_EQ(IEClipboardReadBitmap(plain, 1000), iecrRead);
  EXPECT_EQ(Rgb(plain, 0, 0), Pixel(0, 0) | 0xFF000000u);
  // Too large: refused, the alpha untouched.
  std::vector<uint8_t> untouched{9};
  EXPECT_EQ(IEClipboardReadBitmap(plain, kW * kH - 1, &untouched), iecrTooLarge);
  EXPECT_EQ(untouched, std::vector<uint8_t>{9});
}

TEST(ClipboardBitmap, PlacedWithAlphaIsOfferedWithIt) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_NE(clipboard, nullptr);
  TBitmap bitmap(kW, kH, pf24bit);
  std::vector<uint8_t> alpha(kW * kH);
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = bitmap.ScanLine(y);
    for (int x = 0; x < kW; ++x) {
      const QRgb p = Pixel(x, y);
      row[3 * x] = static_cast<uint8_t>(qBlue(p));
      row[3 * x + 1] = static_cast<uint8_t>(qGreen(p));
      row[3 * x + 2] = static_cast<uint8_t>(qRed(p));
      alpha[static_cast<size_t>(y * kW + x)] = static_cast<uint8_t>(qAlpha(p));
    }
  }
  bitmap.Changed();
  clipboard->clear();
  ASSERT_TRUE(IEClipboardSetBitmap(bitmap, alpha.data()));
  const QImage offered = clipboard->image().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(offered.size(), QSize(kW, kH));
  EXPECT_TRUE(clipboard->image().hasAlphaChannel());
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) EXPECT_EQ(offered.pixel(x, y), Pixel(x, y)) << x << "," << y;
  // And back: the same colours and alpha.
  TBitmap back;
  std::vector<uint8_t> backAlpha;
  ASSERT_EQ(IEClipboardReadBitmap(back, 1000, &backAlpha), iecrRead);
  EXPECT_EQ(backAlpha, alpha);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) EXPECT_EQ(Rgb(back, x, y), Pixel(x, y) | 0xFF000000u);
  // Without alpha: an opaque image.
  ASSERT_TRUE(IEClipboardSetBitmap(bitmap));
  EXPECT_FALSE(clipboard->image().hasAlphaChannel());
}
