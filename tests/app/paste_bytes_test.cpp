// Off X, another program's image on the clipboard in a type the program does
// not list (here a gray map) reaches it as bytes, decoded in a decoder: the
// toolkit never decodes it on the window's thread.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <atomic>
#include <string>
#include <thread>

#include "core/iebitmap.h"
#include "io/iedecoderload.h"
#include "platform/devices/clipboard.h"

namespace {

// Stands for the toolkit's view of another program's offer: the offered
// type, and the decoded image the toolkit would make of it when asked for
// one (counted: asking is the decode on the window's thread).
class TOtherProgramOffer : public QMimeData {
public:
  TOtherProgramOffer(QByteArray bytes, std::atomic<int>& decodes) : bytes_(std::move(bytes)), decodes_(decodes) {}
  QStringList formats() const override { return {QStringLiteral("image/x-portable-graymap")}; }
  bool hasFormat(const QString& type) const override {
    return type == QLatin1String("image/x-portable-graymap") || type == QLatin1String("application/x-qt-image");
  }

protected:
  QVariant retrieveData(const QString& type, QMetaType) const override {
    if (type == QLatin1String("application/x-qt-image")) {
      ++decodes_;
      return QImage::fromData(bytes_, "PGM");
    }
    if (type == QLatin1String("image/x-portable-graymap")) return bytes_;
    return {};
  }

private:
  QByteArray bytes_;
  std::atomic<int>& decodes_;
};

}  // namespace

TEST(PasteBytes, AnotherProgramsImageOfAnUnlistedTypeIsDecodedInADecoder) {
  if (QGuiApplication::platformName() == QLatin1String("xcb")) GTEST_SKIP() << "off X only (X has its own path)";
  const QByteArray pgm = QByteArray("P5\n3 2\n255\n") + QByteArray("\x00\x40\x80\xC0\xFF\x10", 6);
  std::atomic<int> decodes{0};
  QGuiApplication::clipboard()->setMimeData(new TOtherProgramOffer(pgm, decodes));
  const TIEClipboardData data = IEClipboardFetch(IEClipboardMaxBytes(1 << 20));
  EXPECT_EQ(decodes.load(), 0) << "the toolkit decoded the offer on the window's thread";
  TIEBitmap image;
  std::string message;
  TIEClipboardRead read = iecrNone;
  std::thread worker([&] { read = IEClipboardConvertInDecoder(data, image, 1 << 20, message); });
  worker.join();
  ASSERT_EQ(read, iecrRead) << message;
  EXPECT_EQ(decodes.load(), 0);
  ASSERT_EQ(image.Width(), 3);
  ASSERT_EQ(image.Height(), 2);
  // The gray levels as the file holds them.
  const uint8_t* row = image.GetScanline(1);
  EXPECT_EQ(row[0], 0xC0);
  EXPECT_EQ(row[3], 0xFF);
  EXPECT_EQ(row[6], 0x10);
  QGuiApplication::clipboard()->clear();
}
