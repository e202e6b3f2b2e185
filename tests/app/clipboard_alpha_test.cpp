// Transparency through the clipboard, both ways: a transparent PNG pasted
// into the palette keeps its alpha (and the colours under it), and Copy puts
// an image with that alpha on the clipboard. Pillow reads the results. Under
// a real X server the same goes through xclip, as another program sees it:
// a PNG offered as image/png comes in with its alpha, and what Copy offers
// as image/png is an RGBA PNG.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QAbstractButton>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/toolkit_opens.h"
#include "tests/common/dialogdriver.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/hostile_files.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "core/zodizevi.h"
#include "platform/devices/clipboard.h"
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
  const QImage source = TestImageFromFile(transparent);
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
  // (Another program's: the program has seen its own image go.)
  return WaitUntil([] {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard->mimeData();
    return !clipboard->ownsClipboard() && data && data->hasImage();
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

namespace clipboard_alpha_test {

namespace {

// Another program holding the clipboard that offers image/png and answers a
// request for it as told: with the bytes in steps (the incremental transfer
// of large data), with steps that never end, not at all, or with a refusal.
enum TOwnerMode { kSteps, kEndlessSteps, kSilent, kRefusal, kMute, kTextOnly };

class TFakeOwner {
public:
  TFakeOwner(TOwnerMode mode, std::string bytes) : fMode(mode), fBytes(std::move(bytes)) {
    fC = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(fC)) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(fC)).data->root;
    fWindow = xcb_generate_id(fC);
    xcb_create_window(fC, XCB_COPY_FROM_PARENT, fWindow, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    fClipboard = Atom("CLIPBOARD");
    fTargets = Atom("TARGETS");
    fPng = Atom("image/png");
    fIncr = Atom("INCR");
    fText = Atom("UTF8_STRING");
    xcb_set_selection_owner(fC, fWindow, fClipboard, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(fC, xcb_get_selection_owner(fC, fClipboard), nullptr);
    fOwns = owner && owner->owner == fWindow;
    free(owner);
    fThread = std::thread([this] { Serve(); });
  }
  ~TFakeOwner() {
    fStop = true;
    if (fThread.joinable()) fThread.join();
    xcb_disconnect(fC);
  }
  int64_t Sent() const { return fSent; }
  bool Owns() const { return fOwns; }

private:
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(fC, xcb_intern_atom(fC, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : 0;
    free(r);
    return atom;
  }
  void Notify(const xcb_selection_request_event_t& q, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = q.time;
    n.requestor = q.requestor;
    n.selection = q.selection;
    n.target = q.target;
    n.property = property;
    xcb_send_event(fC, 0, q.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }
  // The next step of the transfer on the requestor's property.
  void Step() {
    constexpr size_t kStep = 256 * 1024;
    std::string chunk;
    if (fMode == kEndlessSteps) {
      chunk.assign(kStep, '\x5A');
    } else {
      chunk = fBytes.substr(std::min(fOffset, fBytes.size()), kStep);
      fOffset += chunk.size();
      if (chunk.empty()) fTransfer = XCB_WINDOW_NONE;  // the empty step ends it
    }
    fSent += static_cast<int64_t>(chunk.size());
    xcb_change_property(fC, XCB_PROP_MODE_REPLACE, fRequestor, fProperty, fPng, 8,
                        static_cast<uint32_t>(chunk.size()), chunk.data());
  }
  void Serve() {
    pollfd p{xcb_get_file_descriptor(fC), POLLIN, 0};
    while (!fStop) {
      xcb_generic_event_t* e = xcb_poll_for_event(fC);
      if (!e) {
        if (xcb_connection_has_error(fC)) return;
        poll(&p, 1, 20);
        continue;
      }
      const int type = e->response_type & 0x7F;
      if (type == XCB_SELECTION_REQUEST) {
        const auto q = *reinterpret_cast<xcb_selection_request_event_t*>(e);
        const xcb_atom_t property = q.property ? q.property : q.target;
        if (fMode == kMute) {
          // answers nothing
        } else if (q.target == fTargets) {
          const xcb_atom_t offered[] = {fTargets, fMode == kTextOnly ? fText : fPng};
          xcb_change_property(fC, XCB_PROP_MODE_REPLACE, q.requestor, property, XCB_ATOM_ATOM, 32, 2, offered);
          Notify(q, property);
        } else if (q.target == fPng && fMode == kRefusal) {
          Notify(q, XCB_ATOM_NONE);
        } else if (q.target == fPng && fMode != kSilent) {
          // Told of the requestor's deletions: each asks for the next step.
          const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(fC, q.requestor, XCB_CW_EVENT_MASK, &mask);
          const uint32_t size = static_cast<uint32_t>(fBytes.size());
          xcb_change_property(fC, XCB_PROP_MODE_REPLACE, q.requestor, property, fIncr, 32, 1, &size);
          fRequestor = q.requestor;
          fProperty = property;
          fTransfer = q.requestor;
          fOffset = 0;
          Notify(q, property);
        } else if (q.target != fPng) {
          Notify(q, XCB_ATOM_NONE);
        }
      } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto* n = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (fTransfer != XCB_WINDOW_NONE && n->window == fTransfer && n->atom == fProperty &&
            n->state == XCB_PROPERTY_DELETE)
          Step();
      }
      free(e);
      xcb_flush(fC);
    }
  }

  TOwnerMode fMode;
  std::string fBytes;
  xcb_connection_t* fC = nullptr;
  xcb_window_t fWindow = 0, fRequestor = 0, fTransfer = XCB_WINDOW_NONE;
  xcb_atom_t fClipboard = 0, fTargets = 0, fPng = 0, fIncr = 0, fText = 0, fProperty = 0;
  bool fOwns = false;
  size_t fOffset = 0;
  std::atomic<int64_t> fSent{0};
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

}  // namespace

// What another program sends is read off the window's thread, and only so
// much of it: a PNG sent in many steps is pasted; steps past what the largest
// image allowed can take end the paste as too large; an owner that never
// sends, refuses, or answers nothing at all (not even what it offers) ends it
// with the reason; one that offers no image pastes nothing and says nothing,
// as an empty clipboard does. The click never waits for the other program,
// and every paste ends (the next command is not held).
TEST(ClipboardX11, WhatAnotherProgramSendsIsBoundedAndEnds) {
  LUMARIS_REQUIRE_X11();
  LUMARIS_REQUIRE_TOOLS("/usr/bin/python3");
  TempDir dir;
  // Noise, stored: 3.2 MB.
  const std::string png = dir.File("noise.png");
  ASSERT_EQ(RunTool("/usr/bin/python3 -c \"import sys, os, zlib, struct\n"
                    "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                    "idat = zlib.compress(b''.join(b'\\0' + os.urandom(3600) for _ in range(900)), 0)\n"
                    "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', "
                    "struct.pack('>IIBBBBB', 1200, 900, 8, 2, 0, 0, 0)) + chunk(b'IDAT', idat) + chunk(b'IEND', b''))\" " +
                    ShellQuote(png)),
            0);
  const std::string bytes = ReadFileBytes(png);
  ASSERT_GT(bytes.size(), 256u * 1024) << "the PNG must take more than one step";
  // 1.5 megapixels allowed: 13 MB of offered bytes at most.
  const int64_t limit = IEGetPixelLimit();
  IESetPixelLimit(1500000);
  const struct {
    const char* name;
    TOwnerMode mode;
    const char* error;  // empty: pasted
  } cases[] = {
      {"a PNG in steps", kSteps, ""},
      {"endless steps", kEndlessSteps, "too large"},
      {"no answer", kSilent, "The image on the clipboard cannot be read: the program that offers it did not send it in time."},
      {"a refusal", kRefusal, "The image on the clipboard cannot be read: the program that offers it did not send it."},
      {"no answer to anything", kMute,
       "The image on the clipboard cannot be read: the program that offers it did not send it in time."},
      {"text only", kTextOnly, nullptr},
  };
  MainFormFixture f;
  QClipboard* clipboard = QGuiApplication::clipboard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t items = f.Form().VizidAdMView1->ImageCount();
    const size_t errors = f.Errors.size();
    TFakeOwner owner(c.mode, bytes);
    ASSERT_TRUE(owner.Owns());
    ASSERT_TRUE(WaitUntil([&] { return !clipboard->ownsClipboard(); }));
    QElapsedTimer clock;
    clock.start();
    MainFormFixture::Click(f.Find<QAbstractButton>("bt_PasteToInputPalette"));
    EXPECT_LT(clock.elapsed(), 1000) << "the click waited for the other program";
    MainFormFixture::WaitForPalette();
    if (!c.error) {
      EXPECT_EQ(f.Errors.size(), errors);
      EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), items);
    } else if (!*c.error) {
      EXPECT_EQ(f.Errors.size(), errors);
      ASSERT_EQ(f.Form().VizidAdMView1->ImageCount(), items + 1);
      EXPECT_EQ(f.Easel().IEBitmap()->Width(), 1200);
      EXPECT_EQ(f.Easel().IEBitmap()->Height(), 900);
    } else {
      ASSERT_EQ(f.Errors.size(), errors + 1);
      if (c.mode == kEndlessSteps) {
        EXPECT_EQ(f.Errors.back(), PasteTooLargeMessage(0, 0));
        EXPECT_LE(owner.Sent(), IEClipboardMaxBytes(1500000) + 2 * 256 * 1024);
      } else {
        EXPECT_EQ(f.Errors.back(), c.error);
      }
      EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), items);
    }
  }
  IESetPixelLimit(limit);
}

}  // namespace clipboard_alpha_test
