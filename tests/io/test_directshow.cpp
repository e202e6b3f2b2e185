// Media graphs: the shapes built from the settings, the capture formats of a
// synthetic source, frames of a file against ffmpeg's own decode, the bounded
// frame-time measurement, files that name other files, and notifications to
// a headless view.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>

#include "core/iebitmap.h"
#include "io/iedirectshow.h"
#include "platform/base/threads.h"
#include <QCoreApplication>
#include <QTimer>
#include "platform/devices/mediagraph.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_directshow {

namespace {

class TCaptureDevice : public TIEGraphFilter {
public:
  std::vector<TIEStreamCaps> Caps;
  std::vector<TIEStreamCaps> StreamCaps() override { return Caps; }
};

// A clock that never moves on its own: SleepMs advances it.
class TTestClock : public TIEGraphClock {
public:
  int64_t NowMs() override { return now_.load(); }
  void SleepMs(int64_t ms) override { now_ += std::max<int64_t>(ms, 1); }

private:
  std::atomic<int64_t> now_{1000};
};

// A source without a rate whose position never moves.
class TStalledSource : public TIEMediaSource {
public:
  TReferenceTime Duration() override { return 10000000; }
  TReferenceTime AverageTimePerFrame() override { return 0; }
  int64_t FrameCount() override { return 0; }
  int32_t Width() override { return 4; }
  int32_t Height() override { return 2; }
  bool FrameAt(TReferenceTime, TIEVideoFrame&) override { return false; }
  bool NextFrame(TIEVideoFrame&) override { return false; }
};

bool HaveFFmpeg() { return HaveTool("ffmpeg") && HaveTool("ffprobe"); }

// The test clip: 2 s of testsrc2 at 25 fps, lossless.
std::string MakeClip(TempDir& dir) {
  const std::string path = dir.File("t.mkv");
  if (RunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v ffv1 -pix_fmt bgr0 " +
              ShellQuote(path)) != 0)
    return std::string();
  return path;
}

// Frame k as ffmpeg decodes it: top row first, B, G, R.
std::string FFmpegFrame(const std::string& path, int k) {
  return CaptureOutput("ffmpeg -v error -i " + ShellQuote(path) + " -vf \"select=eq(n\\," + std::to_string(k) +
                       ")\" -frames:v 1 -pix_fmt bgr24 -f rawvideo -");
}

std::string Pixels(TIEBitmap& b) {
  std::string out;
  for (int32_t y = 0; y < b.Height(); ++y)
    out.append(reinterpret_cast<const char*>(b.GetScanline(y)), static_cast<size_t>(b.Width()) * 3);
  return out;
}

}  // namespace

TEST(DirectShow, GraphShapes) {
  struct Case {
    const char* what;
    bool grabber, compressor, window;
    const char* output;
    std::vector<std::string> names;
    int outputRequests;
  } cases[] = {
      {"file only", false, false, false, "", {"FileFilter", "ColorConverter", "NullRenderer", "AVI Decompressor"}, 0},
      {"grabber", true, false, false, "",
       {"FileFilter", "ColorConverter", "SampleGrabber", "NullRenderer", "AVI Decompressor"}, 0},
      {"grabber with a compressor", true, true, false, "",
       {"FileFilter", "VideoCodec", "NullRenderer", "AVI Decompressor"}, 0},
      {"mpg output", false, false, false, "out.mpg",
       {"FileFilter", "ColorConverter", "NullRenderer", "AVI Decompressor"}, 0},
      {"avi output", false, false, false, "OUT.AVI",
       {"FileFilter", "ColorConverter", "NullRenderer", "AVI Decompressor"}, 1},
      {"video window", false, false, true, "",
       {"FileFilter", "ColorConverter", "Video Mixing Renderer", "AVI Decompressor"}, 0},
  };
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg is not installed";
  TempDir dir;
  const std::string clip = MakeClip(dir);
  ASSERT_FALSE(clip.empty());
  for (const Case& c : cases) {
    TIEDirectShow ds;
    ds.SourceFileName = clip;
    ds.UseSampleGrabber = c.grabber;
    if (c.compressor) ds.VideoCompressor = std::make_shared<TCaptureDevice>();
    ds.UseVideoWindow = c.window;
    ds.OutputFileName = c.output;
    ds.Connect();
    ASSERT_TRUE(ds.IsConnected());
    EXPECT_EQ(ds.Graph()->FilterNames(), c.names) << c.what;
    EXPECT_EQ(ds.Graph()->OutputFileRequests(), c.outputRequests) << c.what;
  }
}

TEST(DirectShow, VideoFormatsOfACaptureSource) {
  auto device = std::make_shared<TCaptureDevice>();
  TIEStreamCaps yuy2;
  yuy2.Subtype = 0x32595559;  // "YUY2"
  yuy2.BitRate = 1234;
  yuy2.AnalogVideoStandard = 0x1 | 0x10;
  yuy2.MinWidth = 160;
  yuy2.MaxWidth = 640;
  yuy2.GranularityX = 8;
  TIEStreamCaps mjpg;
  mjpg.Subtype = 0x47504A4D;  // "MJPG"
  mjpg.HasVideoInfo = false;
  mjpg.BitRate = 99;
  TIEStreamCaps rgb;
  rgb.Subtype = IESubtypeRGB24;
  TIEStreamCaps unknown;
  unknown.Subtype = 0x12345678;
  device->Caps = {yuy2, mjpg, rgb, unknown};
  TIEDirectShow ds;
  ds.VideoCaptureFilter = device;
  ds.Connect();
  ASSERT_EQ(ds.VideoFormats().size(), 4u);
  EXPECT_EQ(ds.VideoFormats()[0]->MediaSubtype, "YUY2");
  EXPECT_EQ(ds.VideoFormats()[0]->Standards, "NTSC_M PAL_B");
  EXPECT_EQ(ds.VideoFormats()[0]->DataRate, 1234);
  EXPECT_EQ(ds.VideoFormats()[0]->MaxWidth, 640);
  EXPECT_EQ(ds.VideoFormats()[0]->GranularityX, 8);
  EXPECT_EQ(ds.VideoFormats()[1]->MediaSubtype, "MJPG");
  EXPECT_EQ(ds.VideoFormats()[1]->DataRate, 0);
  EXPECT_EQ(ds.VideoFormats()[2]->MediaSubtype, "RGB24");
  EXPECT_EQ(ds.VideoFormats()[3]->MediaSubtype, "");
  EXPECT_EQ(ds.Graph()->FilterNames().front(), "VideoCapture");
  EXPECT_EQ(IEVideoStandardNames(0x100000 | 0x80000), "SECAM_L1 PAL_N_COMBO");
}

TEST(DirectShow, FramesEqualFFmpegsDecode) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg is not installed";
  TempDir dir;
  const std::string clip = MakeClip(dir);
  ASSERT_FALSE(clip.empty());
  TIEDirectShow ds;
  ds.SourceFileName = clip;
  ds.UseSampleGrabber = true;
  ds.Connect();
  ds.Pause();
  const double seconds = std::stod(CaptureOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                                 ShellQuote(clip)));
  EXPECT_NEAR(double(ds.GetDuration()), seconds * 1e7, 1.0);
  EXPECT_FALSE(ds.SetTimeFormat(ietfFrame));  // Matroska stores no frame count
  EXPECT_EQ(ds.GetTimeFormat(), ietfMediaTime);
  EXPECT_EQ(ds.GetAverageTimePerFrame(), 400000);
  std::vector<int> order = {49, 0, 17, 3, 48, 25, 1, 33};
  for (int k : order) {
    ds.SetPosition(int64_t{k} * 400000);
    TIEBitmap b;
    ds.GetSample(&b, false);
    ASSERT_EQ(b.PixelFormat(), ie24RGB);
    ASSERT_EQ(b.Width(), 160);
    ASSERT_EQ(b.Height(), 120);
    EXPECT_TRUE(Pixels(b) == FFmpegFrame(clip, k)) << "frame " << k;
  }
  TIEBitmap gray(7, 7, ie8g);
  ds.GetSample(&gray, false);
  EXPECT_EQ(gray.PixelFormat(), ie24RGB);
  EXPECT_EQ(gray.Width(), 160);
  EXPECT_EQ(gray.Height(), 120);
}

TEST(DirectShow, StalledSourceEndsTheMeasurementAtTheBound) {
  TTestClock clock;
  TIEDirectShow ds;
  ds.GraphClock = &clock;
  ds.UseSampleGrabber = true;
  ds.Connect();
  ASSERT_TRUE(ds.Graph()->AddSource(std::make_unique<TStalledSource>(), "FileFilter"));
  const int64_t before = clock.NowMs();
  EXPECT_EQ(ds.GetAverageTimePerFrame(), 0);
  EXPECT_GE(clock.NowMs() - before, 5000);
  EXPECT_LT(clock.NowMs() - before, 5100);
  EXPECT_EQ(ds.Graph()->State(), gsPaused);
  EXPECT_EQ(ds.GetTimeFormat(), ietfMediaTime);
}

// Files that would make the demuxer open other files open nothing.
TEST(DirectShow, OnlyTheLocalFileItself) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg is not installed";
  TempDir dir;
  const std::string clip = MakeClip(dir);
  ASSERT_FALSE(clip.empty());
  {
    std::ofstream(dir.File("list.mp4")) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" << clip
                                        << "\n#EXT-X-ENDLIST\n";
    std::ofstream(dir.File("concat.mp4")) << "ffconcat version 1.0\nfile '" << clip << "'\n";
  }
  for (const char* name : {"list.mp4", "concat.mp4"}) {
    TIEDirectShow ds;
    ds.SourceFileName = dir.File(name);
    ds.UseSampleGrabber = true;
    ds.Connect();
    EXPECT_EQ(ds.GetDuration(), 0) << name;
    EXPECT_FALSE(ds.Graph()->HasSource()) << name;
  }
  // A name that looks like a URL is a file in the folder.
  ASSERT_EQ(RunTool("cp " + ShellQuote(clip) + " " + ShellQuote(dir.File("http:x.mp4"))), 0);
  TIEDirectShow ds;
  ds.SourceFileName = dir.File("http:x.mp4");
  ds.UseSampleGrabber = true;
  ds.Connect();
  EXPECT_GT(ds.GetDuration(), 0);
}

TEST(DirectShow, ShortGrabberBufferFillsOnlyItsRows) {
  // A source whose frames are one row short of their size.
  class TShortSource : public TIEMediaSource {
  public:
    TReferenceTime Duration() override { return 400000; }
    TReferenceTime AverageTimePerFrame() override { return 400000; }
    int64_t FrameCount() override { return 1; }
    int32_t Width() override { return 5; }
    int32_t Height() override { return 4; }
    bool FrameAt(TReferenceTime, TIEVideoFrame& f) override {
      f.Width = 5;
      f.Height = 4;
      f.RowLen = 16;
      f.Bits.assign(16 * 3, 200);  // three rows: the bottom three
      return true;
    }
    bool NextFrame(TIEVideoFrame& f) override { return false; }
  };
  TIEDirectShow ds;
  ds.UseSampleGrabber = true;
  ds.Connect();
  ASSERT_TRUE(ds.Graph()->AddSource(std::make_unique<TShortSource>(), "FileFilter"));
  ds.SetPosition(0);
  TIEBitmap b;
  ds.GetSample(&b, false);
  ASSERT_EQ(b.Height(), 4);
  EXPECT_EQ(b.GetScanline(0)[0], 0);    // the top row was not in the buffer
  EXPECT_EQ(b.GetScanline(1)[14], 200);
  EXPECT_EQ(b.GetScanline(3)[0], 200);
}

// A running graph posts frames to the view on the GUI thread; none while the
// flag is cleared; a message reaching a freed graph object does nothing.
TEST(DirectShow, RunningGraphNotifiesTheView) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg is not installed";
  TempDir dir;
  const std::string clip = MakeClip(dir);
  ASSERT_FALSE(clip.empty());
  TTestClock clock;
  struct TFrameView : THeadlessView {
    TIEDirectShow* ds = nullptr;
    int frames = 0, events = 0, offThread = 0;
    void DoDShowNewFrame(TObject* graph) override {
      if (!IsGuiThread()) ++offThread;
      if (graph == ds) ++frames;
    }
    void DoDShowEvent(TObject* graph) override {
      if (graph == ds) ++events;
    }
  } view;
  // Waits (without sleeping) for posted calls until done() holds; a timer
  // wakes the loop should nothing more come.
  auto pumpUntil = [](const std::function<bool()>& done) {
    QTimer wake;
    wake.start(50);
    for (int i = 0; i < 400 && !done(); ++i) {
      RunPostedCalls();
      if (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  };
  for (int round = 0; round < 3; ++round) {
    auto ds = std::make_unique<TIEDirectShow>();
    view.ds = ds.get();
    view.frames = view.events = 0;
    ds->GraphClock = &clock;
    ds->SourceFileName = clip;
    ds->UseSampleGrabber = true;
    ds->SetNotifyWindow(view.ViewHandle(), IEM_NEWFRAME, IEM_EVENT);
    ds->Connect();
    ds->Run();
    pumpUntil([&] { return view.events >= 1; });  // played to the end
    RunPostedCalls();
    EXPECT_EQ(view.frames, 50);
    // Cleared: playing again from the start posts no frame.
    ds->SetFrameNotifyEnabled(false);
    ds->SetPosition(0);
    pumpUntil([&] { return view.events >= 2; });
    RunPostedCalls();
    EXPECT_EQ(view.frames, 50);
    EXPECT_EQ(view.events, 2);
    // Frames posted, then the graph freed before they run: nothing arrives.
    ds->SetFrameNotifyEnabled(true);
    ds->Pause();
    ds->SetPosition(400000);
    ds.reset();
    RunPostedCalls();
    EXPECT_EQ(view.frames, 50);
  }
  EXPECT_EQ(view.offThread, 0);
}

}  // namespace test_directshow
