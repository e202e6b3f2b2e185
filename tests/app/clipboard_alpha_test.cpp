// Transparency through the clipboard, both ways: a transparent PNG pasted
// into the palette keeps its alpha (and the colours under it), and Copy puts
// an image with that alpha on the clipboard. Pillow reads the results. Under
// a real X server the same goes through xclip, as another program sees it:
// a PNG offered as image/png comes in with its alpha, and what Copy offers
// as image/png is an RGBA PNG.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>

#include <string>
#include <vector>

#include "tests/common/dialogdriver.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/hostile_files.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace clipboard_alpha_test {

namespace {

// Pillow's comparison of a PNG with the source: "<mode of the PNG> <largest
// alpha difference> <largest colour difference where the source is not
// fully transparent>".
std::string CompareWithPillow(const TempDir& dir, const std::string& png, const std::string& source) {
  const std::string script = dir.File("cmp.py");
  WriteFileBytes(script,
                 "import sys\n"
                 "from PIL import Image\n"
                 "got = Image.open(sys.argv[1]); mode = got.mode\n"
                 "got = got.convert('RGBA'); want = Image.open(sys.argv[2]).convert('RGBA')\n"
                 "if got.size != want.size: print(mode, 'size', got.size); sys.exit(0)\n"
                 "da = dc = 0\n"
                 "for g, w in zip(got.getdata(), want.getdata()):\n"
                 "    da = max(da, abs(g[3] - w[3]))\n"
                 "    if w[3] > 0: dc = max(dc, *(abs(g[i] - w[i]) for i in range(3)))\n"
                 "print(mode, da, dc)\n");
  return TrimLineEnds(CaptureOutput("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(png) + " " +
                                    ShellQuote(source) + " 2>&1"));
}

bool HavePillow() {
  return HaveTool("/usr/bin/python3") && RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

// The palette's item as PNG, written by the program's own writer.
std::string ItemAsPng(MainFormFixture& f, const TempDir& dir, int32_t index) {
  const std::string out = dir.File("item" + std::to_string(index) + ".png");
  EXPECT_TRUE(f.Form().VizidAdMView1->SaveImageToFile(index, out));
  return out;
}

}  // namespace

TEST(ClipboardTransparency, PasteAndCopyKeepTheAlpha) {
  LUMARIS_TESTIMAGE(transparent, "pillow/transparent.png");
  if (!HavePillow()) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir;
  MainFormFixture f;
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QImage source(QString::fromStdString(transparent));
  ASSERT_TRUE(source.hasAlphaChannel());
  clipboard->setImage(source);
  f.Click("bt_PasteToInputPalette");
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 1);
  EXPECT_EQ(CompareWithPillow(dir, ItemAsPng(f, dir, 0), transparent), "RGBA 0 0");
  // On the Easel too.
  EXPECT_TRUE(f.Easel().IEBitmap()->HasAlphaChannel());

  clipboard->clear();
  f.Click("bt_CopyFromOutputPalette");
  const QImage copied = clipboard->image();
  ASSERT_FALSE(copied.isNull());
  EXPECT_TRUE(copied.hasAlphaChannel());
  const std::string copiedPng = dir.File("copied.png");
  ASSERT_TRUE(copied.save(QString::fromStdString(copiedPng), "PNG"));
  EXPECT_EQ(CompareWithPillow(dir, copiedPng, transparent), "RGBA 0 0");
  EXPECT_TRUE(f.Errors.empty());
}

namespace {
// The clipboard cleared, another program (xclip) offers the PNG's bytes as
// image/png, serving them until another owner takes the clipboard; true once
// the program sees an image.
bool OfferPng(QProcess& offer, const std::string& png) {
  QGuiApplication::clipboard()->clear();
  offer.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                        QStringLiteral("clipboard"), QStringLiteral("-t"),
                                        QStringLiteral("image/png"), QStringLiteral("-i"),
                                        QString::fromStdString(png)});
  if (!offer.waitForStarted()) return false;
  return WaitUntil([] {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return data && data->hasImage();
  });
}
}  // namespace

// Under xcb only (the app_xvfb test runs it under Xvfb).
TEST(ClipboardX11, TransparencyThroughAnotherProgram) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_TESTIMAGE(transparent, "pillow/transparent.png");
  if (!HavePillow() || !HaveTool("xclip")) LUMARIS_MISSING() << "Pillow or xclip missing";
  TempDir dir;
  MainFormFixture f;
  QProcess offer;
  ASSERT_TRUE(OfferPng(offer, transparent));
  f.Click("bt_PasteToInputPalette");
  ASSERT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
  EXPECT_EQ(CompareWithPillow(dir, ItemAsPng(f, dir, 0), transparent), "RGBA 0 0");

  // Copy takes the clipboard over (the offering program ends), and what
  // another program reads as image/png is the image with its alpha. The X
  // server takes a new owner only with a time no earlier than the last
  // change, and the program claims with the time of the last X event it
  // handled; a user's click is such an event, a synthetic one is not. The
  // pointer is brought over the button for real first, so that the program
  // has handled an event newer than the other program's claim.
  QWidget* copy = f.Find("bt_CopyFromOutputPalette");
  ASSERT_NE(copy, nullptr);
  QCursor::setPos(copy->mapToGlobal(copy->rect().center()));
  ASSERT_TRUE(WaitUntil([&] { return copy->underMouse(); }));
  f.Click("bt_CopyFromOutputPalette");
  EXPECT_TRUE(WaitUntil([&] { return offer.state() == QProcess::NotRunning; }));
  if (offer.state() != QProcess::NotRunning) {
    offer.kill();
    offer.waitForFinished();
  }
  QProcess read;
  read.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                       QStringLiteral("-o"), QStringLiteral("-t"), QStringLiteral("image/png")});
  ASSERT_TRUE(read.waitForStarted());
  // The program answers the request from its event loop.
  ASSERT_TRUE(WaitUntil([&] { return read.state() == QProcess::NotRunning; }));
  const std::string png = dir.File("read.png");
  WriteFileBytes(png, read.readAllStandardOutput().toStdString());
  EXPECT_EQ(CompareWithPillow(dir, png, transparent), "RGBA 0 0");
  EXPECT_TRUE(f.Errors.empty());
}

namespace {
// An RGB PNG of that size, all one gray, made by Python's zlib row by row (a
// few megabytes for 16000 x 16000; "" when it cannot be made).
std::string GrayPng(const TempDir& dir, int width, int height) {
  const std::string script = dir.File("png.py"), out = dir.File(std::to_string(width) + ".png");
  WriteFileBytes(script,
                 "import sys, zlib, struct\n"
                 "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
                 "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                 "c = zlib.compressobj(1)\n"
                 "row = b'\\0' + b'\\x80' * (w * 3)\n"
                 "idat = b''.join(c.compress(row) for _ in range(h)) + c.flush()\n"
                 "ihdr = struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)\n"
                 "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) +\n"
                 "                              chunk(b'IDAT', idat) + chunk(b'IEND', b''))\n");
  const std::string cmd = "/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(out) + " " +
                          std::to_string(width) + " " + std::to_string(height);
  return RunTool(cmd) == 0 ? out : "";
}
}  // namespace

// Another program offers a PNG too large for the toolkit to decode: "Paste"
// says why, in the user's words, and adds nothing; one that is not too large
// is pasted.
TEST(ClipboardX11, AnImageTooLargeToPasteSaysWhy) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_TOOLS("xclip", "/usr/bin/python3");
  TempDir dir;
  const struct {
    int width, height;
    bool pasted;
  } cases[] = {{16000, 16000, false}, {4000, 3000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::string png = GrayPng(dir, c.width, c.height);
    ASSERT_FALSE(png.empty());
    MainFormFixture f;
    QProcess offer;
    ASSERT_TRUE(OfferPng(offer, png));
    f.Click("bt_PasteToInputPalette");
    if (c.pasted) {
      EXPECT_TRUE(f.Errors.empty()) << f.Errors.front();
      ASSERT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
      EXPECT_EQ(f.Easel().IEBitmap()->Width(), c.width);
    } else {
      EXPECT_EQ(f.Errors, std::vector<std::string>{PasteTooLargeMessage(c.width, c.height)});
      EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 0);
      EXPECT_TRUE(f.Easel().IsEmpty());
    }
    offer.kill();
    offer.waitForFinished();
  }
  EXPECT_EQ(PasteTooLargeMessage(16000, 16000),
            "The image on the clipboard (16000 x 16000 pixels) is too large to paste. Save it to a file in the "
            "program it comes from and open that file with \"Open Image...\".");
}

}  // namespace clipboard_alpha_test

namespace clipboard_alpha_test {

// Another program offers an image whose decoding costs far more than its
// bytes (a pasted bilevel image, an interlaced palette PNG, a JPEG of many
// scans): "Paste" decodes it in a decoder process, so it is pasted or
// refused with the reason, and the program's memory is back where it was.
TEST(ClipboardX11, SmallHostileImagesPastedCostTheProgramNothing) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_TOOLS("xclip");
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  MainFormFixture f;
  for (const hostilefiles::TRow& row : hostilefiles::Rows()) {
    const std::string name = row.file;
    if (name.size() < 4 || (name.substr(name.size() - 4) != ".png" && name.substr(name.size() - 4) != ".jpg"))
      continue;  // only what the toolkit decodes is offered as an image
    SCOPED_TRACE(row.name);
    const std::string file = dir.File(name);
    WriteFileBytes(file, row.make());
    const int32_t items = f.Form().VizidAdMView1->ImageCount();
    const size_t errors = f.Errors.size();
    const int64_t before = hostilefiles::ResidentBytes();
    QProcess offer;
    ASSERT_TRUE(OfferPng(offer, file));
    f.Click("bt_PasteToInputPalette");
    ASSERT_TRUE(WaitUntil([&] {
      return f.Form().VizidAdMView1->ImageCount() > items || f.Errors.size() > errors;
    }));
    if (f.Errors.size() > errors) {
      EXPECT_EQ(f.Errors.back().rfind("The image on the clipboard", 0), 0u) << f.Errors.back();
      EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), items);
    }
    offer.kill();
    offer.waitForFinished();
    // A pasted item stays in the palette; what the refused ones cost is gone.
    if (f.Form().VizidAdMView1->ImageCount() == items) {
      EXPECT_LT(hostilefiles::ResidentBytes(), before + hostilefiles::kResidentSlack);
    }
  }
}

}  // namespace clipboard_alpha_test
