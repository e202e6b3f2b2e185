// The editing view's connections: Assign, the legacy bitmap, messages posted
// by workers and media graphs, the keys it republishes, the navigator (its
// rectangle, scrolling, wheel zoom, darkened outside and lifetime) and the
// unit's start-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedraweffects.h"
#include "core/ielayer.h"
#include "core/ieutils.h"
#include "io/iedirectshow.h"
#include "io/vizidadio.h"
#include "platform/graphics/bitmap.h"
#include "processing/vizidadproc.h"
#include "startup/iestartup.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/ievect.h"
#include "views/vizidadview.h"
#include "tests/views/shown_view.h"

namespace test_viewnav {

namespace {

// A shown view (no frame, not centred) of the given size holding a w x h
// image whose pixels tell their place: red x, green y, blue 77.
std::unique_ptr<TVizidAdView> ShownView(int32_t w, int32_t h, int width = 200, int height = 150) {
  // The two sizes are independent: width and height size the widget, while w and h size the image.
  // MakeNavPair uses this to put a 400 x 300 image into a 200 x 150 view.
  auto v = MakeShownView(width, height, false);
  TIEBitmap* b = v->IEBitmap();
  EXPECT_TRUE(b->Allocate(w, h, ie24RGB));
  for (int32_t y = 0; y < h; ++y) {
    TRGB* row = b->GetRGBRow(y);
    // TRGB is filled in the order blue, green, red. The casts keep the low 8 bits, so in a 400
    // pixel wide image column 300 has red 300 - 256 = 44, the same as column 44.
    for (int32_t x = 0; x < w; ++x) row[x] = TRGB{77, static_cast<uint8_t>(y), static_cast<uint8_t>(x)};
  }
  // Allocate and the row writes work on the bitmap alone, so the view is told afterwards; its own
  // image size and layout depend on this call.
  v->Update();
  return v;
}

// Runs the event loop several times without waiting for anything. One round may post further
// events, a repaint for instance, and a later round delivers them. A worker must be joined before
// the call, or its messages may not have been posted yet.
void Pump(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QApplication::processEvents();
}

// sendEvent delivers at once, so the effects can be checked on the next line. The button argument
// is the one that changed and held is the state after the event: a press has the left button in
// both, a drag move has NoButton and left held, a release has left and nothing held.
void MouseSend(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons held) {
  QMouseEvent ev(type, QPointF(p), QPointF(w->mapToGlobal(p)), button, held, Qt::NoModifier);
  QApplication::sendEvent(w, &ev);
}

// The turn is given only as an angle delta in y, with an empty pixel delta. A delta of 120 is one
// notch of a usual wheel, and a negative value turns it towards the user.
void Wheel(QWidget* w, QPoint p, int delta) {
  QWheelEvent ev(QPointF(p), QPointF(w->mapToGlobal(p)), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &ev);
}

// A hash for comparing pixels before and after an operation. Two bitmaps can be compared this way
// only if they have the same size and pixel format, since neither goes into the sum.
uint32_t Checksum(TIEBitmap* b) {
  uint32_t sum = 0;
  // Rounds the used bits of a row up to whole bytes, so alignment padding behind them stays out of
  // the sum: 31 pixels of 24 bits give (744 + 7) / 8 = 93 bytes, 9 pixels of 1 bit give 2. The
  // 64-bit product cannot overflow for wide images.
  const int64_t bytes = (int64_t{b->Width()} * b->BitCount() + 7) / 8;
  for (int32_t y = 0; y < b->Height(); ++y) {
    const uint8_t* row = b->GetScanline(y);
    // Multiplying before adding makes the position count, so swapped bytes change the result. The
    // unsigned sum wraps by definition.
    for (int64_t i = 0; i < bytes; ++i) sum = sum * 31 + row[i];
  }
  return sum;
}

// The navigator shows the main view's current image (its pixels read back
// through a paint).
void ExpectShowsCurrent(TVizidAdView& main, TVizidAdView& nav, const std::string& where) {
  SCOPED_TRACE(where);
  // Compares pointers, not pixels: the navigator shares the main view's bitmap. It must therefore
  // be given the new pointer whenever the current layer changes.
  EXPECT_EQ(nav.IEBitmap(), main.IEBitmap());
  EXPECT_EQ(nav.IEBitmapWidth(), main.IEBitmap()->Width());
  EXPECT_EQ(nav.IEBitmapHeight(), main.IEBitmap()->Height());
  // The grabbed pictures are dropped. They are taken to make both views paint from the bitmap they
  // now hold, which a pointer left over from a deleted layer would not survive.
  nav.viewport()->grab();
  main.viewport()->grab();
}

}  // namespace

// ---------------------------------------------------------------------------
// Assign and the legacy bitmap

TEST(ViewAssign, FromPlatformBitmapsViewsAndNil) {
  auto v = ShownView(20, 10);
  int changes = 0;
  // Set after ShownView has run its Update, so the counter starts with the first Assign below.
  v->OnImageChange = [&](TObject*) { ++changes; };

  // A 32-bit platform bitmap becomes 24 bits with its colours.
  TBitmap b32(7, 5, pf32bit);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      uint8_t* p = b32.ScanLine(y) + 4 * x;
      p[0] = static_cast<uint8_t>(10 * x);  // blue
      p[1] = static_cast<uint8_t>(20 * y);  // green
      p[2] = 200;                           // red
    }
  v->Assign(&b32);
  EXPECT_EQ(v->IEBitmap()->PixelFormat(), ie24RGB);
  EXPECT_EQ(v->IEBitmap()->Width(), 7);
  EXPECT_EQ(v->IEBitmap()->Height(), 5);
  // Row 3, column 4 was written as blue 10 * 4 = 40 and green 20 * 3 = 60, so a swap of rows and
  // columns or of channels would show here.
  const TRGB p = v->IEBitmap()->GetRGBRow(3)[4];
  EXPECT_EQ(p.b, 40);
  EXPECT_EQ(p.g, 60);
  EXPECT_EQ(p.r, 200);
  EXPECT_EQ(v->IEBitmapWidth(), 7);  // updated
  EXPECT_EQ(changes, 1);

  // A 1-bit one stays 1 bit.
  TBitmap b1(9, 3, pf1bit);
  // Nine pixels of 1 bit take two bytes; seven bits of the second lie beyond the image.
  std::memset(b1.ScanLine(1), 0xFF, 2);
  v->Assign(&b1);
  EXPECT_EQ(v->IEBitmap()->PixelFormat(), ie1g);
  EXPECT_EQ(v->IEBitmap()->Width(), 9);
  EXPECT_EQ(changes, 2);

  // Another view: its image, Background and resolution.
  auto other = ShownView(13, 11);
  other->SetBackground(RGB(1, 2, 3));
  other->SetDpi(150, 75);
  v->Assign(other.get());
  EXPECT_EQ(v->IEBitmap()->PixelFormat(), ie24RGB);
  EXPECT_EQ(v->IEBitmap()->Width(), 13);
  // Equal sums together with the differing pointers checked below show that Assign copied the
  // pixels and did not share the bitmap.
  EXPECT_EQ(Checksum(v->IEBitmap()), Checksum(other->IEBitmap()));
  EXPECT_EQ(v->Background(), RGB(1, 2, 3));
  EXPECT_EQ(v->DpiX(), 150);
  EXPECT_EQ(v->DpiY(), 75);
  EXPECT_GE(changes, 3);  // the Background setter reports a change of its own
  EXPECT_NE(v->IEBitmap(), other->IEBitmap());  // a copy

  // Nil clears the image to Background.
  v->Assign(nullptr);
  // Clearing keeps the size of 13 x 11. The colour expected below is the Background that v took
  // over from the other view, not one it was given directly.
  EXPECT_EQ(v->IEBitmap()->Width(), 13);
  const TRGB c = v->IEBitmap()->GetRGBRow(5)[6];
  EXPECT_EQ(c.r, 1);
  EXPECT_EQ(c.g, 2);
  EXPECT_EQ(c.b, 3);
  // The casts choose the overload by pointer type, so the null case is exercised in the view and
  // the bitmap version separately.
  v->Assign(static_cast<TVizidAdView*>(nullptr));
  v->Assign(static_cast<TBitmap*>(nullptr));
  EXPECT_EQ(v->IEBitmap()->Width(), 13);
}

TEST(ViewAssign, LegacyBitmapOffAndOnKeepsThePixels) {
  auto v = ShownView(31, 17);
  const uint32_t sum = Checksum(v->IEBitmap());
  int calls = 0;
  // The callback also has a destroying flag. Calls with it set are left out, so the counter holds
  // just the swaps of the bitmap.
  v->RegisterBitmapChangeEvent([&](TObject*, bool destroying) {
    if (!destroying) ++calls;
  });
  ASSERT_NE(v->GetViewBitmap(), nullptr);
  v->SetLegacyBitmap(false);
  EXPECT_FALSE(v->LegacyBitmap());
  EXPECT_EQ(v->GetViewBitmap(), nullptr);
  // With the platform bitmap gone the pixels have to live in another kind of storage, and the
  // equal checksum shows that they were carried over.
  EXPECT_NE(v->IEBitmap()->Location(), ieTBitmap);
  EXPECT_EQ(Checksum(v->IEBitmap()), sum);
  EXPECT_EQ(calls, 1);
  v->SetLegacyBitmap(false);  // unchanged: nothing
  EXPECT_EQ(calls, 1);
  // Painting must also work while GetViewBitmap returns null.
  v->viewport()->grab();
  v->SetLegacyBitmap(true);
  EXPECT_TRUE(v->LegacyBitmap());
  ASSERT_NE(v->GetViewBitmap(), nullptr);
  EXPECT_EQ(v->GetViewBitmap()->Width(), 31);
  EXPECT_EQ(Checksum(v->IEBitmap()), sum);
  // One call for each real switch, off and on again; the repeated false in between added none.
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------
// Messages

namespace {
// Records the updates the view runs.
class TRecordingView : public TVizidAdView {
public:
  // Not owned. It stays null until the test has shown the view, so updates run while showing are
  // not recorded, and the vector it points to must outlive its use.
  std::vector<std::string>* Log = nullptr;
  // Logs before calling the base class, so the entry stands at the point where the update began.
  void Update() override {
    if (Log) Log->push_back("update");
    TVizidAdView::Update();
  }
};
}  // namespace

TEST(ViewMessages, WorkerMessagesRunOnTheGuiThreadInOrder) {
  auto v = std::make_unique<TRecordingView>();
  v->resize(120, 90);
  v->show();
  Pump();
  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  v->SetOnProgress([&](TObject* sender, int per) {
    // A TObject pointer must be reached along the same base path to compare equal, so the cast
    // goes through TIEAbstractView explicitly.
    EXPECT_EQ(sender, static_cast<TObject*>(static_cast<TIEAbstractView*>(v.get())));
    log.push_back("progress " + std::to_string(per));
    threads.push_back(std::this_thread::get_id());
  });
  v->SetOnFinishWork([&](TObject*) {
    log.push_back("finish");
    threads.push_back(std::this_thread::get_id());
  });
  v->Log = &log;
  // The handle is taken on the GUI thread and copied into the workers. They never touch the view
  // itself, which lets the second one's messages outlast it.
  const TIEViewHandle handle = v->ViewHandle();
  std::thread worker([handle] {
    IEPostViewMessage(handle, IEM_PROGRESS, 40);
    IEPostViewMessage(handle, IEM_FINISHWORK);
    IEPostViewMessage(handle, IEM_UPDATE);
  });
  worker.join();
  // The worker has ended and the GUI thread has not run its event loop since, so an entry here
  // could only come from a handler run on the worker.
  EXPECT_TRUE(log.empty());  // posted, not run on the worker
  Pump();
  // At least three, because the view may run further updates of its own after the posted one. The
  // checks below therefore fix only the first three entries.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "progress 40");
  EXPECT_EQ(log[1], "finish");
  EXPECT_EQ(log[2], "update");
  for (const std::thread::id& id : threads) EXPECT_EQ(id, std::this_thread::get_id());

  // Posted before the view goes: nothing runs.
  log.clear();
  std::thread late([handle] {
    IEPostViewMessage(handle, IEM_PROGRESS, 41);
    IEPostViewMessage(handle, IEM_UPDATE);
  });
  late.join();
  // Detached first, so that an update run while the view is being destroyed cannot enter the log.
  // The progress handler still writes to the log and would reveal message 41 if it were delivered.
  v->Log = nullptr;
  v.reset();
  Pump();
  EXPECT_TRUE(log.empty());
}

TEST(ViewMessages, ComponentHandlersCalledFromAWorkerArePosted) {
  auto v = ShownView(10, 10);
  std::vector<std::pair<std::string, std::thread::id>> seen;
  v->SetOnProgress([&](TObject*, int per) { seen.emplace_back("p" + std::to_string(per), std::this_thread::get_id()); });
  // The component is fetched after the handler was set and still carries one, as does io below.
  // The view thus passes its handlers on to its components, which report through them.
  TVizidAdProc* proc = v->GetProc();
  v->SetOnFinishWork([&](TObject*) { seen.emplace_back("f", std::this_thread::get_id()); });
  TVizidAdIO* io = v->GetIO();
  ASSERT_TRUE(proc->OnProgress);
  ASSERT_TRUE(io->OnFinishWork);
  // On the GUI thread: at once, with the component as sender.
  proc->OnProgress(proc, 5);
  // There is no Pump before this check, so the call on the GUI thread ran the handler directly.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "p5");
  // From a worker (a resampling band, a background read): posted.
  std::thread worker([&] {
    proc->OnProgress(proc, 60);
    io->OnFinishWork(io);
  });
  worker.join();
  // Still the one entry from before. If the worker had run the handlers itself, it would also have
  // written to the vector without any lock.
  EXPECT_EQ(seen.size(), 1u);
  Pump();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].first, "p60");
  EXPECT_EQ(seen[2].first, "f");
  EXPECT_EQ(seen[1].second, std::this_thread::get_id());
  EXPECT_EQ(seen[2].second, std::this_thread::get_id());
  // Without a handler the components get none.
  v->SetOnProgress(nullptr);
  // The components' functions become empty too, so code that tests them before calling sees that
  // nobody listens.
  EXPECT_FALSE(proc->OnProgress);
  EXPECT_FALSE(io->OnProgress);
}

namespace {
bool HaveFFmpeg() { return HaveTool("ffmpeg"); }

// A 1-second clip of one colour, lossless.
std::string MakeClip(TempDir& dir, const std::string& colour, int w, int h) {
  // The file is named after the colour alone, and -y overwrites, so two clips of one colour in the
  // same directory would replace each other.
  const std::string path = dir.File(colour + ".mkv");
  // Ten frames per second for one second make ten equal frames. A failing ffmpeg gives an empty
  // path, which the callers assert against before using it.
  if (RunTool("ffmpeg -v error -y -f lavfi -i color=c=" + colour + ":size=" + std::to_string(w) + "x" +
              std::to_string(h) + ":rate=10 -t 1 -c:v ffv1 -pix_fmt bgr0 " + ShellQuote(path)) != 0)
    return std::string();
  return path;
}
}  // namespace

TEST(ViewMessages, GrabbedFramesFireOnDShowNewFrameWithTheFlagCleared) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg missing";
  TempDir dir;
  const std::string clip = MakeClip(dir, "red", 32, 24);
  ASSERT_FALSE(clip.empty());
  auto v = ShownView(10, 10);
  TIEDirectShow* ds = v->GetIO()->GetDirectShowObject();
  ds->SourceFileName = clip;
  ds->UseSampleGrabber = true;
  int frames = 0;
  // Starts as true, so the check for false below passes only if the handler ran and found the flag
  // cleared.
  bool flagDuring = true;
  v->OnDShowNewFrame = [&](TObject* sender) {
    EXPECT_EQ(sender, static_cast<TObject*>(static_cast<TIEAbstractView*>(v.get())));
    ++frames;
    // Read inside the handler, because the flag is off only while the frame is being handled;
    // after Pump it must be on again, or later frames would go unreported.
    flagDuring = ds->FrameNotifyEnabled();
  };
  ds->Connect();
  ds->Pause();
  // Seeking in the paused graph delivers a frame without playing the clip. The notification is
  // posted, hence the Pump before the count is checked.
  ASSERT_TRUE(ds->SetPosition(0));
  Pump();
  EXPECT_GE(frames, 1);
  EXPECT_FALSE(flagDuring);
  EXPECT_TRUE(ds->FrameNotifyEnabled());

  // Not connected: the message does nothing.
  frames = 0;
  ds->Disconnect();
  // Posts by hand the message that a grabbed frame would send, so only the missing connection can
  // keep the handler from running.
  ds->PostNotify(IEM_NEWFRAME);
  Pump();
  EXPECT_EQ(frames, 0);

  // Posted by an object freed before it arrives: nothing (and nothing read).
  auto gone = std::make_unique<TIEDirectShow>();
  // This object does not belong to the view; it merely sends its notifications to the view's
  // handle. Freeing it before Pump leaves two messages in the queue whose sender no longer exists.
  gone->SetNotifyWindow(v->ViewHandle(), IEM_NEWFRAME, IEM_EVENT);
  int events = 0;
  v->OnDShowEvent = [&](TObject*) { ++events; };
  gone->PostNotify(IEM_NEWFRAME);
  gone->PostNotify(IEM_EVENT);
  gone.reset();
  Pump();
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(events, 0);
}

TEST(ViewVideo, RendererFramePaintsAtTheVideoPosition) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg missing";
  TempDir dir;
  const std::string clip = MakeClip(dir, "red", 40, 30);
  ASSERT_FALSE(clip.empty());

  // The object alone: the frame's source part stretched into the destination.
  TIEDirectShow ds;
  ds.SourceFileName = clip;
  ds.UseVideoWindow = true;
  // The size is unknown before Connect, so the first call must return false. After the seek the
  // same variables have to change to 40 and 30.
  int32_t w = -1, h = -1;
  EXPECT_FALSE(ds.GetNativeVideoSize(w, h));
  ds.Connect();
  ds.Pause();
  ASSERT_TRUE(ds.SetPosition(0));
  ASSERT_TRUE(ds.GetNativeVideoSize(w, h));
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
  TBitmap canvasBitmap(100, 80, pf24bit);
  canvasBitmap.Canvas().Brush.Color = clWhite;
  canvasBitmap.Canvas().FillRect(Rect(0, 0, 100, 80));
  // The destination is 50 - 10 = 40 wide and 50 - 20 = 30 high, so the frame is copied at its own
  // size. Right and bottom are exclusive: (49, 49) is the last red pixel, while column 50 and row
  // 50 stay white.
  ds.SetVideoPosition(Rect(0, 0, 40, 30), Rect(10, 20, 50, 50));
  ds.RepaintVideo(&canvasBitmap.Canvas());
  // The clip's red comes through the decoder's colour conversion.
  auto red = [](int r, int g, int b) { return r >= 245 && g <= 10 && b <= 10; };
  auto at = [&](int x, int y) {
    const uint8_t* p = canvasBitmap.ScanLine(y) + 3 * x;
    return red(p[2], p[1], p[0]);
  };
  auto white = [&](int x, int y) {
    const uint8_t* p = canvasBitmap.ScanLine(y) + 3 * x;
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  };
  EXPECT_TRUE(at(10, 20));
  EXPECT_TRUE(at(49, 49));
  EXPECT_TRUE(white(9, 20));
  EXPECT_TRUE(white(50, 30));
  EXPECT_TRUE(white(30, 50));

  // In a view: over the blitted image, at the current layer's place.
  auto v = ShownView(40, 30);
  TIEDirectShow* vds = v->GetIO()->GetDirectShowObject();
  vds->SourceFileName = clip;
  vds->UseVideoWindow = true;
  vds->Connect();
  vds->Pause();
  ASSERT_TRUE(vds->SetPosition(0));
  const QImage shot = v->viewport()->grab().toImage();
  // Read after the grab, because drawing is what sets the layer's rectangle; the view passes the
  // same one on as the video's destination.
  const TRect dest = v->CurrentLayer()->DrawnDest;
  EXPECT_EQ(vds->VideoDestRect(), dest);
  EXPECT_EQ(vds->VideoSourceRect(), Rect(0, 0, 40, 30));
  ASSERT_GT(dest.Width(), 0);
  // Three pixels in from the corner the image itself is (3, 3, 77), nearly black. A red pixel can
  // therefore only be the video drawn over it.
  const QRgb shown = shot.pixel(dest.Left + 3, dest.Top + 3);
  EXPECT_TRUE(red(qRed(shown), qGreen(shown), qBlue(shown)));
  // Stopped: the image again.
  vds->Stop();
  const QImage after = v->viewport()->grab().toImage();
  // The colour of image pixel (3, 3) by the rule of ShownView, where red is x and green is y. It
  // shows that the stopped renderer no longer covers the image.
  EXPECT_EQ(QColor(after.pixel(dest.Left + 3, dest.Top + 3)), QColor(3, 3, 77));
}

// ---------------------------------------------------------------------------
// Keys

TEST(ViewKeys, VirtualKeysAndSpecialKeys) {
  QWidget window;
  auto* v = new TVizidAdView(&window);
  auto* next = new QWidget(&window);
  // Gives Tab somewhere to go. Without a second widget that accepts the focus, the unhandled Tab
  // below could not be seen to move it.
  next->setFocusPolicy(Qt::StrongFocus);
  v->setGeometry(0, 0, 100, 80);
  next->setGeometry(0, 90, 50, 20);
  window.resize(120, 120);
  window.show();
  window.activateWindow();
  v->setFocus();
  Pump();
  // Asks the window for its focus child, which does not depend on the window system having made
  // the window active.
  ASSERT_EQ(window.focusWidget(), v);
  struct TKey {
    uint32_t vk, data;
    bool down;
  };
  std::vector<TKey> keys;
  v->OnVirtualKey = [&](TObject*, uint32_t vk, uint32_t data, bool down) { keys.push_back({vk, data, down}); };

  QKeyEvent leftDown(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
  QKeyEvent leftUp(QEvent::KeyRelease, Qt::Key_Left, Qt::NoModifier);
  QApplication::sendEvent(v, &leftDown);
  QApplication::sendEvent(v, &leftUp);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].vk, 37u);
  EXPECT_TRUE(keys[0].down);
  EXPECT_EQ(keys[0].data, 1u);  // repeat count 1, no flags
  EXPECT_EQ(keys[1].vk, 37u);
  EXPECT_FALSE(keys[1].down);
  // The low bits hold the repeat count 1, bit 30 says the key was down before and bit 31 marks the
  // release: together 0xC0000001.
  EXPECT_EQ(keys[1].data, 1u | 1u << 30 | 1u << 31);

  // A held key: its repeats set bit 30; Alt sets bit 29; a repeat's release
  // is no release.
  keys.clear();
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, Qt::AltModifier, QString("a"), true);
  QKeyEvent repeatUp(QEvent::KeyRelease, Qt::Key_A, Qt::AltModifier, QString("a"), true);
  QApplication::sendEvent(v, &repeat);
  QApplication::sendEvent(v, &repeatUp);
  // The press with the auto-repeat flag was reported and the release with the same flag was
  // swallowed. Qt sends such pairs while a key is held, so the key really stays down.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].vk, uint32_t('A'));
  EXPECT_EQ(keys[0].data, 1u | 1u << 29 | 1u << 30);

  // Tab: handled, it stays in the view (and reaches OnVirtualKey); else the focus moves on.
  keys.clear();
  std::vector<std::pair<uint32_t, TShiftState>> asked;
  bool want = true;
  // Captures want by reference, so the one handler first claims the key and later, once want is
  // false, declines it.
  v->OnSpecialKey = [&](TObject*, uint32_t code, TShiftState shift, bool& handled) {
    asked.emplace_back(code, shift);
    handled = want;
  };
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(v, &tab);
  EXPECT_EQ(window.focusWidget(), v);
  EXPECT_TRUE(tab.isAccepted());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, 9u);
  // A Tab that was claimed still arrives as an ordinary key; by default Qt would use it up for
  // moving the focus.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].vk, 9u);
  // Qt reports Shift+Tab as a key of its own. The handler must get it as Tab with the shift state
  // set, so that it needs no second key code.
  QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
  QApplication::sendEvent(v, &backtab);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].second, ssShift);
  want = false;
  // A new event object, because the first one still carries the accepted mark from its own
  // delivery.
  QKeyEvent tab2(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(v, &tab2);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(window.focusWidget(), next);
  // Escape not wanted goes on to the parent; wanted, it stays.
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // The focus has moved to the other widget by now, but sendEvent addresses the view directly, so
  // it is asked all the same.
  QApplication::sendEvent(v, &esc);
  EXPECT_FALSE(esc.isAccepted());
  want = true;
  QKeyEvent esc2(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(v, &esc2);
  EXPECT_TRUE(esc2.isAccepted());
}

TEST(ViewKeys, QtKeysToVirtualKeys) {
  // The keypad modifier decides between two codes for one Qt key: 7 gives '7' on the main block
  // and 0x60 + 7 = 0x67 on the keypad, and plus differs likewise. A shifted sign maps to the digit
  // key that bears it, so '!' gives '1'. A key without a code gives 0.
  const struct {
    int key;
    Qt::KeyboardModifiers mods;
    uint32_t vk;
  } cases[] = {
      {Qt::Key_Left, {}, 37},       {Qt::Key_Up, {}, 38},          {Qt::Key_Right, {}, 39},
      {Qt::Key_Down, {}, 40},       {Qt::Key_Return, {}, 13},      {Qt::Key_Enter, Qt::KeypadModifier, 13},
      {Qt::Key_Escape, {}, 27},     {Qt::Key_Tab, {}, 9},          {Qt::Key_Backtab, Qt::ShiftModifier, 9},
      {Qt::Key_Q, {}, 'Q'},         {Qt::Key_7, {}, '7'},          {Qt::Key_7, Qt::KeypadModifier, 0x67},
      {Qt::Key_F1, {}, 0x70},       {Qt::Key_F12, {}, 0x7B},       {Qt::Key_Delete, {}, 46},
      {Qt::Key_Shift, {}, 16},      {Qt::Key_Control, {}, 17},     {Qt::Key_Alt, {}, 18},
      {Qt::Key_Plus, {}, 0xBB},     {Qt::Key_Plus, Qt::KeypadModifier, 0x6B}, {Qt::Key_Exclam, {}, '1'},
      {Qt::Key_Eacute, {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IEQtKeyToVirtualKey(c.key, c.mods), c.vk) << "key " << c.key;
}

// ---------------------------------------------------------------------------
// Navigator

namespace {
// Members are destroyed in reverse order, so by default the navigator goes first. A test that
// wants the other order resets Main itself.
struct TNavPair {
  std::unique_ptr<TVizidAdView> Main;
  std::unique_ptr<TVizidAdView> Nav;
};

TNavPair MakeNavPair(uint32_t options) {
  TNavPair p;
  p.Main = ShownView(400, 300, 200, 150);
  p.Nav = std::make_unique<TVizidAdView>();
  p.Nav->SetBorderStyle(bsNone);
  p.Nav->resize(100, 80);
  p.Nav->show();
  Pump();
  // Linked last, when both views have their size and the main view has its image, so that the
  // first rectangle is already computed from settled values.
  p.Main->SetNavigator(p.Nav.get(), options);
  return p;
}

// The rectangle the navigator must show for the main view's visible part.
void ExpectNavRect(TVizidAdView& main, TVizidAdView& nav, const std::string& where) {
  SCOPED_TRACE(where);
  const TRect& b = nav.SelectionPolygon().Bounds;
  const int32_t w = main.IEBitmap()->Width(), h = main.IEBitmap()->Height();
  // The rectangle is kept in image pixels: the corners of the main view's visible area are
  // converted with its own screen-to-image functions. The right and bottom are limited to the
  // image, for a client area larger than the zoomed image.
  EXPECT_EQ(b.Left, main.XScr2Bmp(main.OffsetX()));
  EXPECT_EQ(b.Top, main.YScr2Bmp(main.OffsetY()));
  EXPECT_EQ(b.Right, std::min(main.XScr2Bmp(main.OffsetX() + main.ExtentX()), w));
  EXPECT_EQ(b.Bottom, std::min(main.YScr2Bmp(main.OffsetY() + main.ExtentY()), h));
  EXPECT_TRUE(nav.Selected());
}
}  // namespace

TEST(ViewNavigator, RectangleFollowsAndScrollsTheMainView) {
  TNavPair p = MakeNavPair(0);
  TVizidAdView& main = *p.Main;
  TVizidAdView& nav = *p.Nav;
  EXPECT_TRUE(nav.IsNavigator());
  EXPECT_FALSE(main.IsNavigator());
  EXPECT_EQ(main.NavigatorView(), &nav);
  EXPECT_EQ(nav.NavigatorMain(), &main);
  EXPECT_TRUE(nav.AutoFit());
  EXPECT_EQ(nav.MouseInteract(), miSelect);
  EXPECT_EQ(nav.SelectionBase, iesbBitmap);
  EXPECT_EQ(nav.SelectionOptions, iesoMoveable | iesoCanScroll);
  EXPECT_EQ(nav.IEBitmap(), main.IEBitmap());
  ExpectNavRect(main, nav, "at first");

  main.SetZoom(200);
  ExpectNavRect(main, nav, "zoom 200");
  main.SetViewXY(100, 50);
  ExpectNavRect(main, nav, "scrolled");
  // At zoom 200 two view pixels show one image pixel, so the scroll position (100, 50) stands for
  // the image point (50, 25).
  EXPECT_EQ(nav.SelectionPolygon().Bounds.Left, 50);
  EXPECT_EQ(nav.SelectionPolygon().Bounds.Top, 25);
  // The fixed width has to follow the rectangle, which covers fewer image pixels after zooming in.
  // With an outdated width a drag would change the rectangle's size.
  EXPECT_EQ(nav.FixedSelectionWidth, nav.SelectionPolygon().Bounds.Right - nav.SelectionPolygon().Bounds.Left);
  EXPECT_EQ(nav.SelectionAspectRatio(), 0);

  // The user drags the rectangle: the main view scrolls so that its top-left
  // shows at the client's top-left.
  nav.viewport()->grab();
  const TRect& b = nav.SelectionPolygon().Bounds;
  const TIELayer* l = nav.CurrentLayer();
  // The middle of the rectangle in the navigator's client pixels, worked out before the drag since
  // b refers to the live bounds. A press there grabs the rectangle to move it.
  const QPoint inside((l->LayerXBmp2Scr(b.Left) + l->LayerXBmp2Scr(b.Right)) / 2,
                      (l->LayerYBmp2Scr(b.Top) + l->LayerYBmp2Scr(b.Bottom)) / 2);
  MouseSend(nav.viewport(), QEvent::MouseButtonPress, inside, Qt::LeftButton, Qt::LeftButton);
  MouseSend(nav.viewport(), QEvent::MouseMove, inside + QPoint(6, 4), Qt::NoButton, Qt::LeftButton);
  MouseSend(nav.viewport(), QEvent::MouseMove, inside + QPoint(10, 5), Qt::NoButton, Qt::LeftButton);
  // Read while the button is still down: the main view must follow during the drag and not just at
  // its end.
  const int32_t left = nav.GetSelectionLeft(), top = nav.GetSelectionTop();
  EXPECT_GT(left, 50);
  EXPECT_GT(top, 25);
  // Image pixels turn into scroll pixels by the zoom; a left edge at 90 with zoom 200 gives the
  // scroll position 180.
  EXPECT_EQ(main.ViewX(), IERound(left * main.Zoom() / 100.0));
  EXPECT_EQ(main.ViewY(), IERound(top * main.Zoom() / 100.0));
  MouseSend(nav.viewport(), QEvent::MouseButtonRelease, inside + QPoint(10, 5), Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(main.ViewX(), IERound(nav.GetSelectionLeft() * main.Zoom() / 100.0));

  // A wheel over it: nothing without the wheel option.
  Wheel(nav.viewport(), QPoint(20, 20), -120);
  EXPECT_EQ(main.Zoom(), 200);
}

TEST(ViewNavigator, WheelZoomsTheMainView) {
  TNavPair p = MakeNavPair(ienoMouseWheelZoom);
  TVizidAdView& main = *p.Main;
  TVizidAdView& nav = *p.Nav;
  main.SetZoom(200);
  double asked = 0;
  // The handler gets the proposed zoom by reference before it is applied; here it just notes the
  // value.
  main.OnZoomIn = [&](TObject*, double& z) { asked = z; };
  // One notch towards the user: in by 8 % of the main view's zoom (the
  // navigator's wheel settings).
  Wheel(nav.viewport(), QPoint(20, 20), -120);
  // 200 + 200 * 8 / 100 = 216, and the event carries the same value that the zoom then takes.
  EXPECT_EQ(asked, 216);
  EXPECT_EQ(main.Zoom(), 216);
  // With step kind 0 the value is an absolute step and not a percentage: the next notch, turned
  // away from the user, gives 216 - 50 = 166.
  nav.MouseWheelParams().StepKind = 0;
  nav.MouseWheelParams().StepValue = 50;
  Wheel(nav.viewport(), QPoint(20, 20), 120);
  EXPECT_EQ(main.Zoom(), 166);
  ExpectNavRect(main, nav, "after the wheel");
  // Keeping the pointer: the image point under it keeps its place in the main view.
  nav.MouseWheelParams().KeepPointer = true;
  // The wheel's point is in widget units, the views' client pixels count
  // device pixels.
  const QPoint at(30, 25);
  const QPoint client = (QPointF(at) * nav.DevicePixelRatio()).toPoint();
  const int32_t bx = nav.XScr2Bmp(client.x()), by = nav.YScr2Bmp(client.y());
  // Where the main view shows that image point before the zoom. The test converts this same
  // position back after the zoom and expects the same image point.
  const int32_t mx = main.XBmp2Scr(bx), my = main.YBmp2Scr(by);
  Wheel(nav.viewport(), at, -120);
  EXPECT_EQ(main.Zoom(), 216);
  // One pixel of tolerance, because the positions are rounded to whole pixels on the way through
  // both views and back.
  EXPECT_NEAR(main.XScr2Bmp(mx), bx, 1);
  EXPECT_NEAR(main.YScr2Bmp(my), by, 1);
}

TEST(ViewNavigator, DarkensExactlyWhatShadeOutsideRectDoes) {
  for (const bool darken : {false, true}) {
    SCOPED_TRACE(darken ? "darkened" : "plain");
    TNavPair p = MakeNavPair(darken ? uint32_t{ienoMarkOuter} : 0u);
    // At zoom 300 the scroll position (200, 150) is about the image point (66, 50), so the
    // rectangle stands clear of the image's left and top edges and leaves area outside it to
    // darken.
    p.Main->SetZoom(300);
    p.Main->SetViewXY(200, 150);
    TVizidAdView& nav = *p.Nav;
    const QImage shot = nav.viewport()->grab().toImage();
    TBitmap expected;
    // Copied after the grab, which is what composes the back buffer. Shading is done on this copy,
    // as the view's own buffer stays undarkened and is needed for the comparison with raw below.
    expected.Assign(*nav.GetBackBuffer());
    const TRect& b = nav.SelectionPolygon().Bounds;
    const TIELayer* l = nav.CurrentLayer();
    const TRect r = Rect(l->LayerXBmp2Scr(b.Left), l->LayerYBmp2Scr(b.Top), l->LayerXBmp2Scr(b.Right),
                         l->LayerYBmp2Scr(b.Bottom));
    ASSERT_LT(r.Left, r.Right);
    if (darken) IEShadeOutsideRect(&expected.Canvas(), 0, 0, expected.Width(), expected.Height(), r.Left, r.Top, r.Right,
                                   r.Bottom);
    // Every pixel away from the rectangle's outline as the back buffer (or
    // its shaded copy) has it.
    int compared = 0, darker = 0;
    for (int y = 0; y < shot.height() && y < expected.Height(); ++y)
      for (int x = 0; x < shot.width() && x < expected.Width(); ++x) {
        // Skips a band of about 8 pixels on either side of the outline, where the selection frame
        // and its handles are drawn. A rectangle narrower than 18 pixels has no inside left to
        // compare, and then just the area around it counts.
        const bool nearEdge = x > r.Left - 8 && x < r.Right + 8 && y > r.Top - 8 && y < r.Bottom + 8 &&
                              !(x > r.Left + 8 && x < r.Right - 8 && y > r.Top + 8 && y < r.Bottom - 8);
        if (nearEdge) continue;
        const uint8_t* e = expected.ScanLine(y) + 3 * x;
        const QRgb s = shot.pixel(x, y);
        ASSERT_EQ(qRed(s), e[2]) << x << "," << y;
        ASSERT_EQ(qGreen(s), e[1]) << x << "," << y;
        ASSERT_EQ(qBlue(s), e[0]) << x << "," << y;
        const uint8_t* raw = nav.GetBackBuffer()->ScanLine(y) + 3 * x;
        // The unshaded buffer is brighter than the expected picture only where shading took
        // effect. In the plain pass both are the same, so the count must stay 0.
        if (raw[0] + raw[1] + raw[2] > e[0] + e[1] + e[2]) ++darker;
        ++compared;
      }
    // Guards against a comparison that skipped nearly everything, which would otherwise pass
    // unnoticed.
    EXPECT_GT(compared, 1000);
    if (darken)
      EXPECT_GT(darker, 1000);
    else
      EXPECT_EQ(darker, 0);
  }
}

TEST(ViewNavigator, ShowsEachNewImageAndEitherViewMayGoFirst) {
  TempDir dir;
  const std::string png = dir.File("load.png");
  // Without the tool only the loading step is left out; the layer, Assign and lifetime steps still
  // run.
  const bool haveConvert = lumaris_test::NeedTools({"convert"}) &&
                           RunTool("convert -size 57x33 xc:'#336699' " + ShellQuote(png)) == 0;
  for (const bool mainFirst : {true, false}) {
    SCOPED_TRACE(mainFirst ? "main freed first" : "navigator freed first");
    TNavPair p = MakeNavPair(ienoMarkOuter);
    TVizidAdView& main = *p.Main;
    TVizidAdView& nav = *p.Nav;
    ExpectShowsCurrent(main, nav, "at first");
    // Layers: add two, delete the current one, switch, clear.
    main.LayersAdd();
    ExpectShowsCurrent(main, nav, "added");
    // Reallocating changes the current bitmap in place: its pointer may stay while its size does
    // not. The navigator's size has to be refreshed by the Update that follows.
    main.IEBitmap()->Allocate(70, 50, ie24RGB);
    main.Update();
    ExpectShowsCurrent(main, nav, "resized layer");
    main.LayersAdd();
    // Deletes the very layer whose bitmap the navigator is showing, so it must have moved on to
    // the new current layer before it paints again.
    main.LayersDelete(main.LayersCurrent());
    ExpectShowsCurrent(main, nav, "deleted current");
    main.SetLayersCurrent(0);
    ExpectShowsCurrent(main, nav, "switched");
    main.SetLayersCurrent(1);
    main.LayersClear();
    ExpectShowsCurrent(main, nav, "cleared");
    // A load and an Assign.
    if (haveConvert) {
      main.GetIO()->LoadFromFile(png);
      EXPECT_EQ(main.IEBitmap()->Width(), 57);
      ExpectShowsCurrent(main, nav, "loaded");
    }
    TBitmap small(23, 19, pf24bit);
    main.Assign(&small);
    ExpectShowsCurrent(main, nav, "assigned");
    // The views go in either order; the survivor keeps working.
    if (mainFirst) {
      // From here on the reference main is dangling and only nav may be used. The navigator must
      // let go of the bitmap it shared and have one of its own to paint.
      p.Main.reset();
      EXPECT_FALSE(nav.IsNavigator());
      EXPECT_EQ(nav.NavigatorMain(), nullptr);
      EXPECT_NE(nav.IEBitmap(), nullptr);
      nav.viewport()->grab();
      Wheel(nav.viewport(), QPoint(10, 10), 120);
    } else {
      // Here nav is the dangling reference. Zooming and adding a layer normally refresh the
      // navigator, so they show that the main view has forgotten it.
      p.Nav.reset();
      EXPECT_EQ(main.NavigatorView(), nullptr);
      main.SetZoom(150);
      main.LayersAdd();
      main.viewport()->grab();
    }
  }
}

TEST(ViewNavigator, ReplacingAndRemovingTheNavigator) {
  TNavPair p = MakeNavPair(0);
  auto second = std::make_unique<TVizidAdView>();
  second->resize(90, 70);
  second->show();
  // A second main view takes the navigator over.
  auto other = ShownView(60, 40);
  other->SetNavigator(p.Nav.get());
  // A navigator serves one main view at a time; the takeover must clear the first view's pointer,
  // or both would go on driving it.
  EXPECT_EQ(p.Main->NavigatorView(), nullptr);
  EXPECT_EQ(p.Nav->NavigatorMain(), other.get());
  EXPECT_EQ(p.Nav->IEBitmap(), other->IEBitmap());
  // Another navigator for the first view; none for the second.
  p.Main->SetNavigator(second.get());
  other->SetNavigator(nullptr);
  EXPECT_FALSE(p.Nav->IsNavigator());
  EXPECT_NE(p.Nav->IEBitmap(), other->IEBitmap());
  // The handler that tied the rectangle to the main view is removed as well, so a later selection
  // in this view cannot scroll the view it has left.
  EXPECT_FALSE(static_cast<bool>(p.Nav->OnSelectionChanging));
  EXPECT_TRUE(second->IsNavigator());
  p.Main->SetNavigator(p.Main.get());  // a view is never its own navigator
  EXPECT_EQ(p.Main->NavigatorView(), second.get());
}

// ---------------------------------------------------------------------------
// The unit's start-up

TEST(ViewUnit, ScreenValuesResolutionAndWindowlessViews) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // Qt gives the logical resolution as a floating-point number, and the unit's value is that
  // number rounded to the nearest integer.
  EXPECT_EQ(IEScreenDPIX, static_cast<int32_t>(std::lround(screen->logicalDotsPerInchX())));
  EXPECT_EQ(IEScreenDPIY, static_cast<int32_t>(std::lround(screen->logicalDotsPerInchY())));
  EXPECT_EQ(IEScreenBitsPerPixel, screen->depth());
  EXPECT_EQ(DefaultDPIX, 300);
  EXPECT_EQ(DefaultDPIY, 300);
  // A new view starts at the default resolution.
  TVizidAdView v;
  EXPECT_EQ(v.DpiX(), 300);

  std::unique_ptr<TIEAbstractEditView> plain = IECreateWindowlessView();
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(dynamic_cast<TVizidAdView*>(plain.get()), nullptr);
  EXPECT_EQ(dynamic_cast<TIEAbstractVectView*>(plain.get()), nullptr);
  std::unique_ptr<TIEAbstractEditView> vect = IECreateWindowlessView(true);
  ASSERT_NE(vect, nullptr);
  EXPECT_NE(dynamic_cast<TVizidAdVect*>(vect.get()), nullptr);
  // A windowless view loads and composes layers.
  plain->LayersAdd();
  // A new view already has one layer, so adding one makes two.
  EXPECT_EQ(plain->LayersCount(), 2);

  // On a worker: nil, no widget.
  bool workerGotNil = false;
  // Qt widgets may be created only on the GUI thread, so the factory has to refuse here. The flag
  // is read after the join, which orders the two threads' accesses.
  std::thread worker([&] { workerGotNil = IECreateWindowlessView() == nullptr && IECreateWindowlessView(true) == nullptr; });
  worker.join();
  EXPECT_TRUE(workerGotNil);
}

namespace {
// In a child process: the family down to 0 and up again.
void ShutDownAndRestart() {
  while (IEStartupCount() > 0) IEFinalize();
  // The exit code tells the parent which step failed: 1 for the shut-down, 2 for the restart, 3
  // for the second shut-down. _exit leaves without running exit handlers or static destructors,
  // which would act on a half shut-down program.
  if (IEStartupCount() != 0 || IECreateWindowlessView() != nullptr) {
    std::fprintf(stderr, "the factory outlived the shut-down\n");
    _exit(1);
  }
  // Changed on purpose, so that finding 300 again proves IEInitialize sets the defaults anew
  // instead of leaving them as they were.
  DefaultDPIX = 72;
  IEInitialize();
  if (IEStartupCount() != 1 || DefaultDPIX != 300 || DefaultDPIY != 300) _exit(2);
  IEFinalize();
  _exit(IEStartupCount() == 0 ? 0 : 3);
}
}  // namespace

TEST(ViewUnitDeathTest, ShutDownRemovesTheFactory) {
  // In this style the child runs the test program afresh up to this statement, instead of going on
  // from a bare fork. That matters in a process which may have other threads, since a fork copies
  // just the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ShutDownAndRestart(), ::testing::ExitedWithCode(0), "");
}

}  // namespace test_viewnav
