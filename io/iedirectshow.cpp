/*
 * Builds a filter graph from capture filters or a media file, plays and seeks it, and gets its
 * frames out as bitmaps or painted on a canvas. Connect drops the graph at hand and builds a new
 * one from the public settings, so those and the notify window have to be set before it. The
 * transport, seek and frame calls then work on that graph; without one they do nothing or give a
 * fixed answer. Graph callbacks reach the user's window only as posted messages. Positions and
 * durations are in the unit held by fTimeFormat, media time or frame numbers, which Disconnect
 * sets back to media time.
 */
#include "io/iedirectshow.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/iebitmap.h"
#include "core/ieprogress.h"
#include "core/zodizevi.h"
#include "platform/graphics/bitmap.h"
#include "processing/ieresample.h"

// ---------------------------------------------------------------------------
// Names

namespace {
// The first character lands in the low byte: "YUY2" gives 0x32595559. Going through uint8_t keeps
// a character above 127 from sign-extending over the other bytes. At least four characters must be
// there.
constexpr uint32_t FourCC(const char* s) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

struct SubtypeName {
  uint32_t Subtype;
  const char* Name;
};
// In lookup order.
const SubtypeName kSubtypes[] = {
    {FourCC("CLPL"), "CLPL"}, {FourCC("YUYV"), "YUYV"}, {FourCC("IYUV"), "IYUV"}, {FourCC("YVU9"), "YVU9"},
    {FourCC("Y411"), "Y411"}, {FourCC("Y41P"), "Y41P"}, {FourCC("YUY2"), "YUY2"}, {FourCC("YVYU"), "YVYU"},
    {FourCC("UYVY"), "UYVY"}, {FourCC("Y211"), "Y211"}, {FourCC("YV12"), "YV12"}, {FourCC("CLJR"), "CLJR"},
    {FourCC("IF09"), "IF09"}, {FourCC("CPLA"), "CPLA"}, {FourCC("MJPG"), "MJPG"}, {FourCC("TVMJ"), "TVMJ"},
    {FourCC("WAKE"), "WAKE"}, {FourCC("CFCC"), "CFCC"}, {FourCC("IJPG"), "IJPG"}, {FourCC("Plum"), "Plum"},
    {FourCC("DVCS"), "DVCS"}, {FourCC("DVSD"), "DVSD"}, {FourCC("MDVF"), "MDVF"}, {IESubtypeRGB1, "RGB1"},
    {IESubtypeRGB4, "RGB4"}, {IESubtypeRGB8, "RGB8"}, {IESubtypeRGB565, "RGB565"}, {IESubtypeRGB555, "RGB555"},
    {IESubtypeRGB24, "RGB24"}, {IESubtypeRGB32, "RGB32"}, {IESubtypeARGB1555, "ARGB1555"},
    {IESubtypeARGB4444, "ARGB4444"}, {IESubtypeARGB32, "ARGB32"}, {IESubtypeAYUV, "AYUV"}, {IESubtypeAI44, "AI44"},
    {IESubtypeIA44, "IA44"},
};
// Ties the table to its count: a row added or dropped stops the build until the number is changed
// too.
static_assert(sizeof(kSubtypes) / sizeof(kSubtypes[0]) == 36);

struct StandardName {
  uint32_t Flag;
  const char* Name;
};
// One bit per name, and the row order is the order of names in the result. Bits 0x8 and 0x40 have
// no row, so they add no name.
const StandardName kStandards[] = {
    {0x1, "NTSC_M"},      {0x2, "NTSC_M_J"},    {0x4, "NTSC_433"},    {0x10, "PAL_B"},      {0x20, "PAL_D"},
    {0x80, "PAL_H"},      {0x100, "PAL_I"},     {0x200, "PAL_M"},     {0x400, "PAL_N"},     {0x800, "PAL_60"},
    {0x1000, "SECAM_B"},  {0x2000, "SECAM_D"},  {0x4000, "SECAM_G"},  {0x8000, "SECAM_H"},  {0x10000, "SECAM_K"},
    {0x20000, "SECAM_K1"}, {0x40000, "SECAM_L"}, {0x80000, "SECAM_L1"}, {0x100000, "PAL_N_COMBO"},
};

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a UTF-8 byte can be as a plain char; hence the
  // unsigned cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension with its dot, in lower case: "Film.AVI" gives ".avi". A dot before the last slash
// belongs to a folder, so "/a.b/clip" gives an empty string.
std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return Lower(path.substr(dot));
}

// A step of the graph that did not work: one debug-log line naming it.
void LogStep(const std::string& step) { IEDebugLog("TIEDirectShow: " + step + " failed"); }
}  // namespace

// A subtype missing from the table gives an empty name, which RebuildVideoFormats stores as it is.
std::string IEMediaSubtypeName(uint32_t subtype) {
  for (const SubtypeName& s : kSubtypes)
    if (s.Subtype == subtype) return s.Name;
  return std::string();
}

// Names are joined by single spaces in table order: 0x11 gives "NTSC_M PAL_B". No known bit gives
// an empty string.
std::string IEVideoStandardNames(uint32_t flags) {
  std::string out;
  for (const StandardName& s : kStandards)
    if (flags & s.Flag) {
      if (!out.empty()) out += ' ';
      out += s.Name;
    }
  return out;
}

// ---------------------------------------------------------------------------
// Grabber callback

int32_t TIESampleGrabberCB::BufferCB(double) {
  // Called by the graph for a grabbed frame. No pixels are passed on: the window gets a message
  // and fetches the frame itself through GetSample. Exceptions end here so that none reaches the
  // graph's thread.
  try {
    if (fOwner->FrameNotifyEnabled()) fOwner->PostNotify(fOwner->FrameMessage());
  } catch (...) {
    // A failed post loses one notification, nothing else.
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The object

TIEDirectShow::TIEDirectShow() : fLife(std::make_shared<TIEDirectShow*>(this)) {}

// Disconnect comes first, so no callback of the graph can still post. Dropping fLife then expires
// the weak pointers inside messages already posted, and those do nothing when they run.
TIEDirectShow::~TIEDirectShow() {
  Disconnect();
  fLife.reset();
}

// The lock is needed because PostNotify reads the window from graph callbacks. ConnectCapture
// installs its callbacks only when a window is already set, so a first window given after Connect
// gets no messages until the next Connect.
void TIEDirectShow::SetNotifyWindow(const TIEViewHandle& window, uint32_t frameMessage, uint32_t eventMessage) {
  std::lock_guard<std::mutex> g(fNotifyLock);
  fNotifyWindow = window;
  fFrameMessage = frameMessage;
  fEventMessage = eventMessage;
  fHasNotifyWindow = true;
}

TIEViewHandle TIEDirectShow::NotifyWindow() const {
  std::lock_guard<std::mutex> g(fNotifyLock);
  return fNotifyWindow;
}

void TIEDirectShow::PostNotify(uint32_t message) {
  TIEViewHandle view;
  {
    // The view is copied under the lock and the post is made after its release, so fNotifyLock is
    // not held while IEPostToView runs.
    std::lock_guard<std::mutex> g(fNotifyLock);
    if (!fHasNotifyWindow) return;
    view = fNotifyWindow;
  }
  std::weak_ptr<TIEDirectShow*> life = fLife;
  IEPostToView(view, [life, message](TIEAbstractView& v) {
    // Only while this object still exists.
    if (auto alive = life.lock()) v.DoViewMessage(message, 0, *alive);
  });
}

// A DVD path takes precedence over the capture and file settings. Frame notification is switched
// on again here, whatever it was before.
void TIEDirectShow::Connect() {
  fFrameNotifyEnabled = true;
  Disconnect();
  if (!DVDPath.empty()) ConnectDVD();
  else ConnectCapture();
}

// A step that fails is logged and the build goes on, so the caller gets no error. What came of it
// shows later through fHasGrabber, fHasRenderer and the graph's HasSource.
void TIEDirectShow::ConnectCapture() {
  fGraph = std::make_unique<TIEFilterGraph>(GraphClock);
  TIEFilterGraph& g = *fGraph;
  if (VideoCaptureFilter && !g.AddFilter(VideoCaptureFilter, "VideoCapture")) LogStep("AddFilter VideoCapture");
  if (AudioCaptureFilter && !g.AddFilter(AudioCaptureFilter, "AudioCapture")) LogStep("AddFilter AudioCapture");
  bool haveSource = false;
  std::string sourceExt;
  if (!SourceFileName.empty()) {
    haveSource = g.AddSourceFile(SourceFileName, "FileFilter");
    if (!haveSource) LogStep("AddSourceFilter");
    sourceExt = Extension(SourceFileName);
  }
  if (VideoCompressor && !g.AddFilter(VideoCompressor, "VideoCodec")) LogStep("AddFilter VideoCodec");
  if (AudioCompressor && !g.AddFilter(AudioCompressor, "AudioCodec")) LogStep("AddFilter AudioCodec");
  if (!OutputFileName.empty()) {
    const std::string ext = Extension(OutputFileName);
    // The container is chosen by extension alone; an output name with another extension sets no
    // output and logs nothing.
    if (ext == ".avi" || ext == ".asf") {
      if (!g.SetOutputFile(ext == ".avi" ? "AVI" : "ASF", OutputFileName)) LogStep("SetOutputFileName");
    }
  }
  // A video compressor rules out both the converter and the grabber. GetSample can then take
  // frames only from the renderer.
  if (!VideoCompressor) g.AddFilter("converter", "ColorConverter");
  fHasGrabber = false;
  if (UseSampleGrabber && !VideoCompressor) {
    fHasGrabber = g.AddFilter("grabber", "SampleGrabber");
    if (fHasGrabber && fHasNotifyWindow) {
      fGrabberCB = std::make_unique<TIESampleGrabberCB>(this);
      TIESampleGrabberCB* cb = fGrabberCB.get();
      // The graph keeps a bare pointer to the object fGrabberCB owns, so that object must outlive
      // the graph; Disconnect releases them in that order.
      g.SetGrabberCallback([cb] { cb->BufferCB(0); });
    }
  }
  fHasRenderer = false;
  if (UseVideoWindow) fHasRenderer = g.AddFilter("video renderer", "Video Mixing Renderer");
  // The null renderer stands in both when no video window was asked for and when the real renderer
  // could not be added.
  if (!fHasRenderer) g.AddFilter("null renderer", "NullRenderer");
  g.AddFilter("decompressor", "AVI Decompressor");
  // No audio renderer, multiplexer, crossbar, tuner or analogue decoder exists
  // here: RenderAudio and the clock choices other than the system's find nothing.
  if (RenderAudio) LogStep("RenderStream audio");
  if (ReferenceClock > 2) LogStep("SetSyncSource");
  // An event message of 0 means no event notifications. The event's code is not passed on, only
  // the message number.
  if (fHasNotifyWindow && fEventMessage) {
    TIEDirectShow* self = this;
    g.SetEventCallback([self](int32_t) { self->PostNotify(self->EventMessage()); });
  }
  (void)haveSource;
  RebuildVideoFormats();
}

void TIEDirectShow::ConnectDVD() {
  // No DVD navigator exists here: the graph stays empty.
  fGraph = std::make_unique<TIEFilterGraph>(GraphClock);
  // This changes the public setting itself, so a later Connect without a DVD path asks for a
  // renderer too.
  UseVideoWindow = true;
  LogStep("CoCreateInstance DVD Navigator");
}

// Both lists are emptied first and stay empty without a capture filter, so no formats of an
// earlier device remain.
void TIEDirectShow::RebuildVideoFormats() {
  fVideoFormats.clear();
  fCrossbarInputs.clear();
  if (!VideoCaptureFilter) return;
  for (const TIEStreamCaps& c : VideoCaptureFilter->StreamCaps()) {
    auto f = std::make_unique<TIEVideoFormat>();
    f->MediaSubtype = IEMediaSubtypeName(c.Subtype);
    f->DataRate = c.HasVideoInfo ? c.BitRate : 0;
    f->Standards = IEVideoStandardNames(c.AnalogVideoStandard);
    f->MinWidth = c.MinWidth;
    f->MinHeight = c.MinHeight;
    f->MaxWidth = c.MaxWidth;
    f->MaxHeight = c.MaxHeight;
    f->GranularityX = c.GranularityX;
    f->GranularityY = c.GranularityY;
    fVideoFormats.push_back(std::move(f));
  }
}

// Does nothing without a graph, so Connect and the destructor can call it at any time. A frame
// time format has to be set again after each reconnect.
void TIEDirectShow::Disconnect() {
  if (!fGraph) return;
  // The streaming thread is joined before what its callbacks touch goes.
  fGraph->Stop();
  fGraph.reset();
  fGrabberCB.reset();
  fHasGrabber = fHasRenderer = false;
  fTimeFormat = ietfMediaTime;
}

void TIEDirectShow::Run() {
  if (fGraph) fGraph->Run();
}
void TIEDirectShow::Pause() {
  if (fGraph) fGraph->Pause();
}
void TIEDirectShow::Stop() {
  if (fGraph) fGraph->Stop();
}
bool TIEDirectShow::IsNotStopped() const { return fGraph && fGraph->State() != gsStopped; }

// Frame units need both a frame count and a frame time, because positions are converted with the
// latter. A refusal keeps the format in force, which IEConnectMediaFrames relies on.
bool TIEDirectShow::SetTimeFormat(int32_t format) {
  if (!fGraph || !fGraph->HasSource()) return false;
  if (format == ietfMediaTime || (format == ietfFrame && fGraph->FrameCount() > 0 &&
                                  fGraph->AverageTimePerFrame() > 0)) {
    fTimeFormat = format;
    return true;
  }
  return false;
}

int32_t TIEDirectShow::GetTimeFormat() const { return fGraph && fGraph->HasSource() ? fTimeFormat : ietfNone; }

int64_t TIEDirectShow::GetDuration() {
  if (!fGraph || !fGraph->HasSource()) return 0;
  if (fTimeFormat == ietfFrame) return fGraph->FrameCount();
  return fGraph->Duration();
}

int64_t TIEDirectShow::GetCurrentPosition() {
  if (!fGraph || !fGraph->HasSource()) return 0;
  const int64_t t = fGraph->Position();
  if (fTimeFormat == ietfFrame) {
    const int64_t atpf = fGraph->AverageTimePerFrame();
    // Rounds to the nearest frame. With 400000 ticks a frame, SetPosition(3) seeks to 1300000, and
    // (1300000 + 200000) / 400000 gives 3 again.
    return atpf > 0 ? (t + atpf / 2) / atpf : 0;
  }
  return t;
}

bool TIEDirectShow::SetPosition(int64_t position) {
  if (!fGraph || !fGraph->HasSource()) return false;
  int64_t t = position;
  if (fTimeFormat == ietfFrame) {
    // A quarter into the frame: a start time rounded either way still finds
    // it, and the time stays clear of the next frame when rounded to the
    // stream's ticks.
    const int64_t atpf = fGraph->AverageTimePerFrame();
    // A frame whose start time does not fit (a file claiming days per frame)
    // lies past any real end.
    if (position < 0 || __builtin_mul_overflow(position, atpf, &t) || __builtin_add_overflow(t, atpf / 4, &t)) {
      LogStep("SetPositions");
      return false;
    }
  }
  // A paused seek settles at once here; a running one restarts playing.
  if (fGraph->SetPosition(t)) return true;
  LogStep("SetPositions");
  return false;
}

int64_t TIEDirectShow::GetSampleTime() const { return fGraph ? fGraph->SeekFrameTime() : -1; }

// The size comes from the grabber alone, so a graph with only a renderer answers false. The
// subtype is empty even on success.
bool TIEDirectShow::GetVideoSize(int32_t& width, int32_t& height, std::string& subtype) {
  width = height = 0;
  subtype.clear();
  return fGraph && fHasGrabber && fGraph->GrabberFrameSize(width, height);
}

// Gives the stream's own frame time when it has one. Otherwise it blocks while the graph plays,
// and leaves the graph paused at a later position, whatever its state was before.
int64_t TIEDirectShow::GetAverageTimePerFrame() {
  if (!fGraph || !fGraph->HasSource()) return 0;
  const int64_t atpf = fGraph->AverageTimePerFrame();
  if (atpf > 0) return atpf;
  // Measured by playing, for at most 5 s of clock time.
  constexpr int64_t kBoundMs = 5000;
  const int32_t format = fTimeFormat;
  fTimeFormat = ietfMediaTime;
  TIEGraphClock* clock = fGraph->Clock();
  const int64_t begin = clock->NowMs();
  fGraph->Run();
  int64_t start = 0, result = 0;
  while (clock->NowMs() - begin < kBoundMs) {
    const int64_t p = fGraph->Position();
    // Zero stands for "not moving yet". The first other position is the start, and the next
    // different one ends the measurement: 0, 400000, 400000, 800000 gives 400000. If time runs out
    // first, the result stays 0.
    if (start == 0) {
      if (p != 0) start = p;
    } else if (p != start) {
      result = p - start;
      break;
    }
    clock->SleepMs(10);
  }
  fGraph->Pause();
  fTimeFormat = format;
  return result;
}

// The renderer's frame is preferred, and when it has none the grabber is not tried. Only the
// renderer path heeds resize; the grabber path gives the bitmap the frame's size.
void TIEDirectShow::GetSample(TIEBitmap* bitmap, bool resize) {
  if (!fGraph || !bitmap) return;
  if (fHasRenderer) {
    const TIEVideoFrame frame = fGraph->RendererFrame();
    if (frame.Bits.empty() || frame.Width <= 0 || frame.Height <= 0) return;
    const int32_t oldW = bitmap->Width(), oldH = bitmap->Height();
    // Widened before multiplying, since 65536 x 65536 does not fit 32 bits.
    if (int64_t{frame.Width} * frame.Height > IEGetPixelLimit()) return;
    TIEBitmap image;
    image.SetLocation(ieMemory);
    if (!image.Allocate(frame.Width, frame.Height, ie24RGB)) return;
    for (int32_t y = 0; y < frame.Height; ++y)
      std::memcpy(image.GetScanline(y), frame.Bits.data() + frame.RowLen * (frame.Height - 1 - y),
                  static_cast<size_t>(frame.Width) * 3);
    // The frame is scaled to the size the bitmap had on entry; an empty bitmap takes the frame's
    // own size. If scaling fails, the bitmap keeps its old image.
    if (resize && oldW > 0 && oldH > 0 && (oldW != frame.Width || oldH != frame.Height)) {
      TIEBitmap sized;
      if (sized.Allocate(oldW, oldH, ie24RGB) &&
          ResampleBitmap(&image, &sized, rfFastLinear, nullptr, TIEProgressEvent()))
        IEHandOverImage(sized, bitmap);
      return;
    }
    IEHandOverImage(image, bitmap);
    return;
  }
  if (!fHasGrabber) return;
  int32_t w, h;
  if (!fGraph->GrabberFrameSize(w, h) || w <= 0 || h <= 0) return;
  // A frame beyond the pixel limit leaves the bitmap as it was.
  if (int64_t{w} * h > IEGetPixelLimit()) return;
  // Grabber rows are padded to a multiple of 4 bytes: 5 pixels are 15 bytes and take 16.
  const int64_t rowLen = (int64_t{w} * 3 + 3) / 4 * 4;
  if (bitmap->Location() == ieFile) bitmap->SetLocation(ieMemory);
  if (bitmap->PixelFormat() != ie24RGB || bitmap->Width() != w || bitmap->Height() != h)
    if (!bitmap->Allocate(w, h, ie24RGB)) return;
  // Rows are copied straight from the grabber's buffer under the graph's lock.
  // Source rows bottom-up; a buffer shorter than the frame fills only the rows
  // it holds, the others stay black.
  fGraph->ReadGrabberBuffer([&](const uint8_t* bits, int64_t size) {
    // Only whole rows count. With h = 4, rowLen = 16 and 40 bytes there are 2, so the bottom two
    // lines are filled and the top two turn black.
    const int64_t rows = size / rowLen;
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* d = bitmap->GetScanline(y);
      const int64_t source = h - 1 - y;
      if (source < rows) std::memcpy(d, bits + source * rowLen, static_cast<size_t>(w) * 3);
      else std::memset(d, 0, static_cast<size_t>(w) * 3);
    }
  });
}

// ---------------------------------------------------------------------------
// Video in a view

bool TIEDirectShow::GetNativeVideoSize(int32_t& width, int32_t& height) {
  width = height = 0;
  if (!HasVideoRenderer()) return false;
  const TIEVideoFrame frame = fGraph->RendererFrame();
  if (frame.Bits.empty() || frame.Width <= 0 || frame.Height <= 0) return false;
  width = frame.Width;
  height = frame.Height;
  return true;
}

// Only stores the rectangles; RepaintVideo draws with them. An empty source means the whole frame,
// an empty destination means nothing is painted.
void TIEDirectShow::SetVideoPosition(const TRect& source, const TRect& dest) {
  fVideoSource = source;
  fVideoDest = dest;
}

void TIEDirectShow::RepaintVideo(TCanvas* canvas) {
  if (!canvas || !HasVideoRenderer()) return;
  if (fVideoDest.Right <= fVideoDest.Left || fVideoDest.Bottom <= fVideoDest.Top) return;
  const TIEVideoFrame frame = fGraph->RendererFrame();
  // These tests keep the row copies below inside the buffer: a frame 5 wide and 4 high with RowLen
  // 16 must bring at least 64 bytes.
  if (frame.Width <= 0 || frame.Height <= 0 || int64_t{frame.Width} * frame.Height > IEGetPixelLimit() ||
      frame.RowLen < int64_t{frame.Width} * 3 ||
      static_cast<int64_t>(frame.Bits.size()) < frame.RowLen * frame.Height)
    return;
  TBitmap picture(frame.Width, frame.Height, pf24bit);
  // The renderer's rows are bottom-up.
  for (int32_t y = 0; y < frame.Height; ++y)
    std::memcpy(picture.ScanLine(y), frame.Bits.data() + frame.RowLen * (frame.Height - 1 - y),
                static_cast<size_t>(frame.Width) * 3);
  TRect source = fVideoSource;
  if (source.Right <= source.Left || source.Bottom <= source.Top) source = TRect{0, 0, frame.Width, frame.Height};
  canvas->CopyRect(fVideoDest, picture.Canvas(), source);
}

// Finds how many frames a source has and the step between them. It leaves ds paused and in the
// unit that Step is counted in, so positions from IEMediaFramePosition can go straight to
// SetPosition.
TIEMediaFrames IEConnectMediaFrames(TIEDirectShow& ds) {
  TIEMediaFrames m;
  ds.UseSampleGrabber = true;
  ds.Connect();
  ds.Pause();
  ds.SetTimeFormat(ietfMediaTime);
  m.Duration = ds.GetDuration();
  if (m.Duration <= 0) return m;
  ds.SetTimeFormat(ietfFrame);
  const int64_t f = ds.GetDuration();
  // When frame units are refused, ds stays in media time and gives the same duration again. Equal
  // values therefore mean that frames are not counted, and the frame time has to be used.
  if (f != m.Duration) {
    // The graph counts frames.
    m.Count = f;
    m.Step = 1;
    return m;
  }
  const int64_t t = ds.GetAverageTimePerFrame();
  if (t <= 0) return m;  // no frame time: the frames cannot be told apart
  // A duration of 100000000 at 400000 a frame gives 250 frames; a partial last frame is not
  // counted.
  m.Count = m.Duration / t;
  m.Step = t;
  return m;
}

int64_t IEMediaFramePosition(const TIEMediaFrames& frames, int64_t index) {
  // In media time a quarter of a frame is added, as SetPosition does by itself in frame units:
  // index 3 with step 400000 gives 1300000. With a step of 1 the index is the position.
  return index * frames.Step + (frames.Step > 1 ? frames.Step / 4 : 0);
}
