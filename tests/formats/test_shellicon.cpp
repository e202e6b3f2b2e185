// File icons: any path gives a 24-bit image with the icon's alpha, from any
// thread; a small icon theme gives exactly its pixels; the icon in memory is
// a regular icon file that icotool and Pillow read.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QIcon>
#include <QtGui/QImage>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "formats/bmpfilt.h"
#include "platform/base/stream.h"
#include "platform/base/threads.h"
#include "platform/graphics/shellicon.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_shellicon {

namespace {

// Sets the test theme (tests/data/icons/lumtest) for the life of the object.
class TestTheme {
public:
  // The initialisers save the current search paths and theme name before the body replaces them.
  // The cache is cleared last, so icons looked up under the previous theme can't be served under
  // this one.
  TestTheme() : paths_(QIcon::themeSearchPaths()), name_(QIcon::themeName()) {
    QIcon::setThemeSearchPaths({QString::fromStdString(TestDataDir() + "/icons")});
    QIcon::setThemeName(QStringLiteral("lumtest"));
    ShellIconCacheClear();
  }
  // Clearing the cache after the restore keeps the test theme's icons out of later tests.
  ~TestTheme() {
    QIcon::setThemeSearchPaths(paths_);
    QIcon::setThemeName(name_);
    ShellIconCacheClear();
  }

private:
  QStringList paths_;
  QString name_;
};

// Writes a few files of known types into the folder.
struct Files {
  TempDir dir;
  std::string png, txt, folder, missing;
  Files() {
    png = dir.File("a.png");
    txt = dir.File("notes.txt");
    folder = dir.Path();
    // The folder "gone" is never created, so neither this file nor its parent exists.
    missing = dir.File("gone/never.txt");
    // Only the eight signature bytes are written, with no image data behind them.
    const unsigned char sig[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    // Both streams are temporaries, so each file is flushed and closed at the end of its
    // statement.
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(sig), sizeof sig);
    std::ofstream(txt) << "plain text\n";
  }
};

// A 64x40 bitmap of one marker colour with an alpha plane of 77.
void Prefill(TIEBitmap& b) {
  // The bytes 1, 2, 3 lie blue first, so a leftover pixel reads as r 3, g 2, b 1. The 64x40 size
  // also differs from the theme's 32x32 icons, which makes an untouched bitmap show up in the size
  // checks.
  b.Allocate(64, 40, ie24RGB);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = b.GetScanline(y) + 3 * x;
      p[0] = 1, p[1] = 2, p[2] = 3;
    }
  b.GetAlphaChannel()->Fill(77);
}

// A bitmap without an alpha plane counts as fully opaque.
int AlphaAt(TIEBitmap& b, int x, int y) { return b.HasAlphaChannel() ? b.GetAlphaChannel()->GetPixelByte(x, y) : 255; }

}  // namespace

TEST(ShellIcon, AnyPathGivesAnIcon) {
  Files f;
  ASSERT_TRUE(f.dir.ok());
  for (const std::string& path : {f.png, f.txt, f.folder, f.missing}) {
    SCOPED_TRACE(path);
    TIEBitmap b;
    Prefill(b);
    FileIconToBitmap(path, &b);
    ASSERT_FALSE(b.IsEmpty());
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_GT(b.Width(), 0);
    EXPECT_GT(b.Height(), 0);
    int marker = 0;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) {
        const TRGB c = b.GetPixelAsRGB(x, y);
        // Adds 1 only when the colour and the alpha both still hold the prefilled marker.
        marker += c.r == 3 && c.g == 2 && c.b == 1 && AlphaAt(b, x, y) == 77;
      }
    EXPECT_EQ(marker, 0);
  }
  // No icon at all still gives the blank page.
  TIEBitmap b;
  Prefill(b);
  IconToBitmap(nullptr, &b);
  EXPECT_EQ(b.Width(), IEShellIconSize);
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  ASSERT_TRUE(b.HasAlphaChannel());
  // The blank page is transparent at its corner and opaque at (16, 16).
  EXPECT_EQ(AlphaAt(b, 0, 0), 0);
  EXPECT_EQ(AlphaAt(b, 16, 16), 255);
}

TEST(ShellIcon, ThemeIconsExactly) {
  Files f;
  ASSERT_TRUE(f.dir.ok());
  TestTheme theme;
  const QImage text(QString::fromStdString(TestDataDir() + "/icons/lumtest/32x32/mimetypes/text-plain.png"));
  // An image that fails to load has width 0, so this stops the test before any pixel is read.
  ASSERT_EQ(text.width(), 32);
  const QImage argb = text.convertToFormat(QImage::Format_ARGB32);
  // The missing path is held to the same text-plain image as the existing text file, although it
  // has no contents to inspect.
  for (const std::string& path : {f.txt, f.missing}) {
    SCOPED_TRACE(path);
    TIEBitmap b;
    Prefill(b);
    FileIconToBitmap(path, &b);
    ASSERT_EQ(b.Width(), 32);
    ASSERT_EQ(b.Height(), 32);
    ASSERT_TRUE(b.HasAlphaChannel());
    int wrong = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const QRgb p = argb.pixel(x, y);
        const TRGB c = b.GetPixelAsRGB(x, y);
        const int a = AlphaAt(b, x, y);
        // Colour is compared only where alpha is above 0; under a fully transparent pixel any
        // colour is accepted.
        wrong += a != qAlpha(p) || (a > 0 && (c.r != qRed(p) || c.g != qGreen(p) || c.b != qBlue(p)));
      }
    EXPECT_EQ(wrong, 0);
  }
  // The opaque image-png icon: no alpha plane.
  TIEBitmap b;
  Prefill(b);
  FileIconToBitmap(f.png, &b);
  ASSERT_EQ(b.Width(), 32);
  // The alpha plane of 77 from Prefill has to be dropped, not just overwritten.
  EXPECT_FALSE(b.HasAlphaChannel());
  const QImage png(QString::fromStdString(TestDataDir() + "/icons/lumtest/32x32/mimetypes/image-png.png"));
  // TRGB is initialised blue, green, red. The outer parentheses keep the macro from splitting its
  // argument at the commas inside the braces.
  EXPECT_EQ(b.GetPixelAsRGB(5, 9), (TRGB{uint8_t(qBlue(png.pixel(5, 9))), uint8_t(qGreen(png.pixel(5, 9))),
                                         uint8_t(qRed(png.pixel(5, 9)))}));
}

TEST(ShellIcon, IconInMemoryIsARegularIconFile) {
  if (!HaveTool("icotool") || !HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "icotool or python3 is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (int size : {32, 256}) {
    SCOPED_TRACE(size);
    auto icon = std::make_shared<TIEIconImage>();
    icon->Width = icon->Height = size;
    icon->Pixels.resize(size_t(size) * size * 4);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        uint8_t* p = &icon->Pixels[(size_t(y) * size + x) * 4];
        // Bytes are blue, green, red, alpha. Columns 0 to 3 are transparent; elsewhere alpha grows
        // with the row, so at size 32 row 0 gives 0, row 16 gives 16 * 255 / 31 = 131 and row 31
        // gives 255.
        p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y), p[3] = uint8_t(x < 4 ? 0 : (y * 255) / (size - 1));
      }
    TMemoryStream s;
    ASSERT_TRUE(SaveIconToStream(s, icon));
    const uint8_t* m = s.Memory();
    // Byte 6 is the width in the first directory entry, right after the six-byte file header.
    EXPECT_EQ(m[6], uint8_t(size));  // 256 is written as 0
    const std::string path = dir.File("m" + std::to_string(size) + ".ico");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(m), s.Size());
    std::string list;
    ASSERT_EQ(RunTool("icotool -l " + ShellQuote(path), &list), 0);
    EXPECT_NE(list.find("--width=" + std::to_string(size)), std::string::npos) << list;
    EXPECT_NE(list.find("--bit-depth=32"), std::string::npos) << list;
    std::string rgba;
    ASSERT_EQ(RunTool("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                      "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                          ShellQuote(path),
                      &rgba),
              0);
    // The loop below indexes both buffers by the size of rgba, so the sizes must match first.
    ASSERT_EQ(rgba.size(), icon->Pixels.size());
    int wrong = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) {
      const uint8_t* p = &icon->Pixels[i];
      const uint8_t* q = reinterpret_cast<const uint8_t*>(&rgba[i]);
      // Pillow's bytes are red first and the icon's blue first, hence the crossed indices 0 and 2.
      wrong += q[3] != p[3] || (p[3] && (q[0] != p[2] || q[1] != p[1] || q[2] != p[0]));
    }
    EXPECT_EQ(wrong, 0);
    TIEBitmap b;
    IconToBitmap(icon, &b);
    EXPECT_EQ(b.Width(), size);
    EXPECT_EQ(b.Height(), size);
    // Both probes read the bottom row, where the pattern's alpha is 255 outside the transparent
    // strip. Column 10 would give 0 if the rows came out upside down.
    EXPECT_EQ(AlphaAt(b, 1, size - 1), 0);
    EXPECT_EQ(AlphaAt(b, 10, size - 1), 255);
  }
  // Dereferencing the temporary pointer gives an lvalue stream that lives until the end of the
  // statement.
  EXPECT_FALSE(SaveIconToStream(*std::make_unique<TMemoryStream>(), nullptr));
}

// Four workers at once: none waits on the GUI thread (they finish while it
// is busy joining them), and once the GUI thread filled the cache every
// result equals the GUI thread's own.
TEST(ShellIcon, FromAnyThread) {
  Files f;
  ASSERT_TRUE(f.dir.ok());
  TestTheme theme;
  const std::vector<std::string> paths = {f.png, f.txt, f.folder, f.missing};
  // Flattens the image to R, G, B, A bytes plus one final width byte, so a 32x32 icon gives 4097
  // bytes. The width byte tells apart images with equal bytes but different shapes.
  auto snapshot = [](const std::string& path) {
    TIEBitmap b;
    FileIconToBitmap(path, &b);
    std::vector<uint8_t> out;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) {
        const TRGB c = b.GetPixelAsRGB(x, y);
        out.insert(out.end(), {c.r, c.g, c.b, uint8_t(AlphaAt(b, x, y))});
      }
    out.push_back(uint8_t(b.Width()));
    return out;
  };
  auto runWorkers = [&](std::vector<std::vector<uint8_t>>& results) {
    // The slots are sized before any thread starts, so workers never resize the outer vector. Each
    // writes its own range without a lock: with four paths, worker 2 stores path 3 in slot 2 * 4 +
    // 3 = 11.
    results.assign(4 * paths.size(), {});
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&, t] {
        for (size_t i = 0; i < paths.size(); ++i) results[t * paths.size() + i] = snapshot(paths[i]);
      });
    for (std::thread& w : workers) w.join();  // the GUI thread runs no events meanwhile
  };
  std::vector<std::vector<uint8_t>> first;
  runWorkers(first);
  // An empty image would leave only the width byte, so more than one byte means pixels came back.
  // The contents aren't compared until the cache is filled.
  for (const auto& r : first) EXPECT_GT(r.size(), 1u);
  // The fill requests the workers posted run on the GUI thread.
  for (int round = 0; round < 20; ++round) {
    // Qt's events and the posted calls are separate queues, so each round serves both; repeating
    // lets work queued by one round run in a later one.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    ProcessPostedCalls();
  }
  std::vector<std::vector<uint8_t>> gui;
  // These lookups must come before the second run, which is compared with them slot by slot.
  for (const std::string& p : paths) gui.push_back(snapshot(p));
  std::vector<std::vector<uint8_t>> second;
  runWorkers(second);
  for (int t = 0; t < 4; ++t)
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(second[t * paths.size() + i], gui[i]) << paths[i];
}

}  // namespace test_shellicon
