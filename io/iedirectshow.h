// TIEDirectShow: a media filter graph for reading the frames of a local video
// file (a source played through a sample grabber), for capture graphs built
// from filters a caller supplies, and for playing into a windowless video
// renderer that a view draws. TIESampleGrabberCB tells the view of each
// grabbed frame. The graph itself is the platform's (platform/devices/mediagraph.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ieview.h"
#include "platform/base/component.h"
#include "platform/devices/mediagraph.h"
#include "platform/graphics/canvas.h"

class TIEBitmap;
class TIEDirectShow;

// One capability of the capture pin.
class TIEVideoFormat : public TObject {
public:
  std::string MediaSubtype;  // "" when unknown
  int32_t DataRate = 0;
  std::string Standards;  // names separated by spaces
  int32_t MinWidth = 0, MinHeight = 0, MaxWidth = 0, MaxHeight = 0;
  int32_t GranularityX = 0, GranularityY = 0;
};

// The name of a media subtype ("" when not one of the 36 known).
std::string IEMediaSubtypeName(uint32_t subtype);
// The names of the analogue video standards set in flags, separated by spaces.
std::string IEVideoStandardNames(uint32_t flags);

// The grabber's callback: posts the owner's frame message to the notify view
// while the owner's FrameNotifyEnabled is set. Runs on the streaming thread.
class TIESampleGrabberCB : public TObject {
public:
  explicit TIESampleGrabberCB(TIEDirectShow* owner) : fOwner(owner) {}
  int32_t SampleCB(double time) { return 0; }
  int32_t BufferCB(double time);

private:
  TIEDirectShow* fOwner;
};

// Time format codes.
enum : int32_t { ietfNone = 0, ietfFrame = 1, ietfSample = 2, ietfField = 3, ietfByte = 4, ietfMediaTime = 5 };

class TIEDirectShow : public TObject {
public:
  TIEDirectShow();
  ~TIEDirectShow() override;
  TIEDirectShow(const TIEDirectShow&) = delete;
  TIEDirectShow& operator=(const TIEDirectShow&) = delete;

  // ---- Settings, filled before Connect ----
  std::shared_ptr<TIEGraphFilter> VideoCaptureFilter, AudioCaptureFilter;
  std::string SourceFileName;
  std::shared_ptr<TIEGraphFilter> VideoCompressor, AudioCompressor;
  std::string OutputFileName;
  bool UseSampleGrabber = false;
  bool UseVideoWindow = false;
  bool RenderAudio = false;
  uint8_t ReferenceClock = 0;
  int32_t ClockErrorTolerance = -1;
  std::string DVDPath;
  // The clock the graph paces with (nullptr: the system's); tests set their own.
  TIEGraphClock* GraphClock = nullptr;

  // ---- Notifications ----
  // The view (weak) that receives FrameMessage and EventMessage; the messages
  // carry this object, and one that arrives after it was freed does nothing.
  void SetNotifyWindow(const TIEViewHandle& window, uint32_t frameMessage, uint32_t eventMessage);
  TIEViewHandle NotifyWindow() const;
  uint32_t FrameMessage() const { return fFrameMessage; }
  uint32_t EventMessage() const { return fEventMessage; }
  bool FrameNotifyEnabled() const { return fFrameNotifyEnabled.load(); }
  void SetFrameNotifyEnabled(bool v) { fFrameNotifyEnabled.store(v); }
  // Posts a message to the notify view (from any thread).
  void PostNotify(uint32_t message);
  // A weak reference that expires when this object is freed (a handler of
  // its messages may free it).
  std::weak_ptr<TIEDirectShow*> Life() const { return fLife; }

  // ---- The graph ----
  void Connect();
  // Stops a running graph, joins its thread and releases what the graph made.
  void Disconnect();
  bool IsConnected() const { return fGraph != nullptr; }
  void Run();
  void Pause();
  void Stop();
  bool IsNotStopped() const;
  // Media time always; frames only when the container gives an exact count.
  bool SetTimeFormat(int32_t format);
  int32_t GetTimeFormat() const;
  int64_t GetDuration();
  int64_t GetCurrentPosition();
  // Seeks (in the current time format) and waits at most 10 s for the graph
  // to settle; false when no frame could be had there.
  bool SetPosition(int64_t position);
  bool GetVideoSize(int32_t& width, int32_t& height, std::string& subtype);
  // 100 ns units; measured by playing when the stream has no rate, for at
  // most 5 s of clock time (then 0, the graph paused and the format restored).
  int64_t GetAverageTimePerFrame();
  // The current frame into bitmap, upright, as ie24RGB.
  void GetSample(TIEBitmap* bitmap, bool resize);
  // The start (media time) of the frame the last successful seek gave; -1 before one.
  int64_t GetSampleTime() const;

  std::vector<std::unique_ptr<TIEVideoFormat>>& VideoFormats() { return fVideoFormats; }
  std::vector<std::string>& CrossbarInputs() { return fCrossbarInputs; }
  // ---- Video in a view: the graph's windowless renderer ----
  // Whether the graph plays into a video renderer (UseVideoWindow).
  bool HasVideoRenderer() const { return fGraph != nullptr && fHasRenderer; }
  // The size of the renderer's latest frame; false (0 x 0) without a
  // renderer or before its first frame.
  bool GetNativeVideoSize(int32_t& width, int32_t& height);
  // The part of the frame shown (frame pixels) and where it goes on the
  // view's canvas (client pixels).
  void SetVideoPosition(const TRect& source, const TRect& dest);
  TRect VideoSourceRect() const { return fVideoSource; }
  TRect VideoDestRect() const { return fVideoDest; }
  // Draws the renderer's latest frame, its source part stretched into the
  // destination (the whole frame while no source part is set); nothing
  // without a renderer, a frame or a destination.
  void RepaintVideo(TCanvas* canvas);

  // The graph (tests read its filter names).
  TIEFilterGraph* Graph() const { return fGraph.get(); }

private:
  void ConnectCapture();
  void ConnectDVD();
  void RebuildVideoFormats();

  std::unique_ptr<TIEFilterGraph> fGraph;
  std::unique_ptr<TIESampleGrabberCB> fGrabberCB;
  bool fHasGrabber = false;
  bool fHasRenderer = false;
  int32_t fTimeFormat = ietfMediaTime;
  std::atomic<bool> fFrameNotifyEnabled{true};
  mutable std::mutex fNotifyLock;
  TIEViewHandle fNotifyWindow;
  uint32_t fFrameMessage = 0, fEventMessage = 0;
  bool fHasNotifyWindow = false;
  // Posted messages hold this weakly: one reaching a freed object does nothing.
  std::shared_ptr<TIEDirectShow*> fLife;
  std::vector<std::unique_ptr<TIEVideoFormat>> fVideoFormats;
  std::vector<std::string> fCrossbarInputs;
  TRect fVideoSource{};
  TRect fVideoDest{};
};

// The frames of a media file, as the frame readers step through them.
struct TIEMediaFrames {
  int64_t Duration = 0;  // 100 ns units
  int64_t Count = 0;     // frames; 0 when there are none
  int64_t Step = 0;      // seek distance per frame in the graph's time format
};
// Connects ds (SourceFileName set) with a sample grabber, pauses it and
// learns its frames: in frames when the graph counts them (step 1), else by
// the duration divided by the average frame time (step that time). No
// duration, no frame time or a duration shorter than one frame: Count 0.
TIEMediaFrames IEConnectMediaFrames(TIEDirectShow& ds);
// The position of frame index: its start, plus a quarter of a frame when the
// step is a time (so a start time rounded either way still finds the frame).
int64_t IEMediaFramePosition(const TIEMediaFrames& frames, int64_t index);
