// The media filter graph: the stand-in for the platform's streaming media
// graphs, answered from FFmpeg. A graph holds named filters (the caller's
// capture devices and compressors, which exist only as descriptions, and the
// filters the graph makes: converter, sample grabber, renderers) and at most
// one file source, a local video file decoded by libavformat and libavcodec
// and converted by libswscale to bottom-up BGR rows padded to 4 bytes. Frames
// of the source reach the sample grabber (when the graph has one) and the
// windowless video renderer (which keeps the last frame).
//
// Media control and seeking work in media time (100 ns units). A paused or
// stopped graph seeks at once and delivers the frame shown at that time; a
// running graph plays on its own streaming thread, paced by the graph's clock,
// and reports the end of the stream through the event callback.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Time in 100-nanosecond units.
using TReferenceTime = int64_t;

// The clock a graph paces playing and bounds its waits with. Tests install a
// clock of their own whose SleepMs only moves its time on.
class TIEGraphClock {
public:
  virtual ~TIEGraphClock() = default;
  virtual int64_t NowMs() = 0;
  virtual void SleepMs(int64_t ms) = 0;
};
// The system's steady clock.
TIEGraphClock* IESystemGraphClock();

// A decoded frame: Height bottom-up rows of RowLen bytes (B, G, R, padded to 4 bytes).
struct TIEVideoFrame {
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t RowLen = 0;
  TReferenceTime Time = 0;  // start, from the beginning of the stream
  std::vector<uint8_t> Bits;
};

// A source of video frames (a media file, or a synthetic source in tests).
class TIEMediaSource {
public:
  virtual ~TIEMediaSource() = default;
  virtual TReferenceTime Duration() = 0;
  // The nominal time of one frame; 0 when the stream has no rate.
  virtual TReferenceTime AverageTimePerFrame() = 0;
  // The exact frame count when the container stores one, else 0.
  virtual int64_t FrameCount() = 0;
  virtual int32_t Width() = 0;
  virtual int32_t Height() = 0;
  // The frame shown at time t (the last one starting at or before t); false
  // past the end or on a decoding failure. Playing continues after it.
  virtual bool FrameAt(TReferenceTime t, TIEVideoFrame& frame) = 0;
  // The frame after the last one delivered; false at the end.
  virtual bool NextFrame(TIEVideoFrame& frame) = 0;
  // Frame `index` (0: the first) in the order the decoder shows them, counted
  // from the start of the stream whatever its timestamps say; false past the
  // last frame or on a decoding failure. Reading frame k after frame k - 1
  // (or k again) decodes at most one frame; an earlier frame is decoded
  // again from the start. Playing on (NextFrame) continues after it.
  virtual bool FrameByIndex(int64_t, TIEVideoFrame&) { return false; }
  // How many frames FrameByIndex gives: the count the container stores, else
  // the stream's packets counted (which reads the file once, and decodes
  // nothing); 0 when there are none or the source cannot tell.
  virtual int64_t CountFrames() { return FrameCount(); }
};

// Opens a local media file (the path as it is: never a URL, whatever it looks
// like) for its first video stream. Only container formats that name no other
// file are taken (no playlists, concatenation scripts or image sequences);
// nullptr, with the reason in *error, when the file is not such a video.
std::unique_ptr<TIEMediaSource> IEOpenMediaFile(const std::string& path, std::string* error = nullptr);

// ---- AVI file services ----
// An AVI file opened for reading the frames of its first video stream.

// The stream information the readers rely on: a frame lasts Scale / Rate
// seconds; Length frames.
struct TIEAVIStreamInfo {
  uint32_t Rate = 0;
  uint32_t Scale = 0;
  int64_t Length = 0;
  int32_t Width = 0;
  int32_t Height = 0;
};

class TIEAVIFile {
public:
  virtual ~TIEAVIFile() = default;
  virtual const TIEAVIStreamInfo& StreamInfo() = 0;
  // The decompressed frame index as a packed device-independent bitmap (a
  // 40-byte header, the colour table of an 8-bit frame, rows bottom-up padded
  // to 4 bytes): 8 bits with its palette for palettised video, else 24 bits.
  // False (dib empty) for an index outside 0 .. Length - 1 or a frame that
  // cannot be had. Frame index is the index-th frame the decoder shows from
  // the start: frames asked in ascending order decode forward, an earlier
  // one decodes again from the start.
  virtual bool GetFrame(int64_t index, std::vector<uint8_t>& dib) = 0;
};

enum TIEAVIOpenResult { aviOpened, aviNotOpened, aviNoVideoStream };
// Opens a local file as AVI (no other container is taken; the path as it is,
// never a URL). nullptr when it does not open (aviNotOpened) or has no video
// stream that can be decompressed (aviNoVideoStream).
std::unique_ptr<TIEAVIFile> IEAVIFileOpen(const std::string& path, TIEAVIOpenResult* result = nullptr);
// Replaces the opener (tests install doubles); an empty one restores FFmpeg's.
using TIEAVIFileOpener =
    std::function<std::unique_ptr<TIEAVIFile>(const std::string& path, TIEAVIOpenResult& result)>;
void IESetAVIFileOpener(TIEAVIFileOpener opener);
// The library start-up flag: set by the first open of the readers, cleared
// by the shut-down of the I/O unit.
void IEAVIFileInit();
bool IEAVIFileStarted();
void IEAVIFileExit();

// Media subtypes of the capture pins (FourCC codes, or these identifiers for
// the platform's uncompressed types).
enum : uint32_t {
  IESubtypeRGB1 = 0xE436EB78, IESubtypeRGB4, IESubtypeRGB8, IESubtypeRGB565, IESubtypeRGB555, IESubtypeRGB24,
  IESubtypeRGB32, IESubtypeARGB1555 = 0x297C55AF, IESubtypeARGB4444 = 0x6E6415E6, IESubtypeARGB32 = 0x773C9AC0,
  IESubtypeAYUV = 0x56555941, IESubtypeAI44 = 0x34344941, IESubtypeIA44 = 0x34344149,
};

// One capability of a capture pin.
struct TIEStreamCaps {
  uint32_t Subtype = 0;
  bool HasVideoInfo = true;  // false: no format block (bit rate 0)
  int32_t BitRate = 0;
  uint32_t AnalogVideoStandard = 0;  // flag bits
  int32_t MinWidth = 0, MinHeight = 0, MaxWidth = 0, MaxHeight = 0;
  int32_t GranularityX = 0, GranularityY = 0;
};

// A filter that a caller hands the graph (a capture device, a compressor).
class TIEGraphFilter {
public:
  virtual ~TIEGraphFilter() = default;
  // The capabilities of its capture pin (none for other filters).
  virtual std::vector<TIEStreamCaps> StreamCaps() { return {}; }
};

enum TIEGraphState { gsStopped = 0, gsPaused = 1, gsRunning = 2 };
// Event codes.
constexpr int32_t IEEC_COMPLETE = 1;

class TIEFilterGraph {
public:
  explicit TIEFilterGraph(TIEGraphClock* clock = nullptr);
  // Stops playing and joins the streaming thread.
  ~TIEFilterGraph();
  TIEFilterGraph(const TIEFilterGraph&) = delete;
  TIEFilterGraph& operator=(const TIEFilterGraph&) = delete;

  // ---- Building ----
  // Adds a caller's filter (or, without one, a filter the graph provides:
  // "converter", "grabber", "null renderer", "decompressor", "video renderer")
  // under a name. False for an empty name or one already used.
  bool AddFilter(std::shared_ptr<TIEGraphFilter> filter, const std::string& name);
  bool AddFilter(const std::string& kind, const std::string& name);
  // Opens the file as the graph's source filter; false (nothing added) when
  // it is not a local video.
  bool AddSourceFile(const std::string& path, const std::string& name);
  // A source made elsewhere (tests).
  bool AddSource(std::unique_ptr<TIEMediaSource> source, const std::string& name);
  // The output file of a capture: no multiplexer exists here; the request is
  // counted and nothing is added (false).
  bool SetOutputFile(const std::string& type, const std::string& path);
  int32_t OutputFileRequests() const { return fOutputFileRequests; }
  std::vector<std::string> FilterNames() const;
  std::shared_ptr<TIEGraphFilter> FindFilter(const std::string& name) const;
  bool HasSource() const { return fSource != nullptr; }

  // ---- Frames ----
  // Called on the streaming thread (or the seeking caller's) after a frame
  // reached the grabber.
  void SetGrabberCallback(std::function<void()> callback);
  // The grabber's connected frame size; false without a grabber and source.
  bool GrabberFrameSize(int32_t& width, int32_t& height);
  // The grabber's buffer: its size in bytes (0 when empty); with dest, up to
  // capacity bytes are copied under the graph's lock.
  int64_t GrabberBuffer(uint8_t* dest, int64_t capacity);
  // Calls read with the grabber's buffer (bytes, size) under the graph's lock.
  void ReadGrabberBuffer(const std::function<void(const uint8_t* bits, int64_t size)>& read);
  // The last frame the video renderer received (empty Bits when none).
  TIEVideoFrame RendererFrame();

  // ---- Media control and seeking (media time) ----
  void Run();
  void Pause();
  void Stop();
  TIEGraphState State() const { return fState.load(); }
  TReferenceTime Duration();
  TReferenceTime AverageTimePerFrame();
  int64_t FrameCount();
  TReferenceTime Position() const { return fPosition.load(); }
  // Absolute seek; a paused or stopped graph delivers the frame at once.
  bool SetPosition(TReferenceTime t);
  // The start time of the frame the last successful seek delivered; -1 before one.
  TReferenceTime SeekFrameTime() const { return fSeekFrameTime.load(); }
  // Called on the streaming thread: IEEC_COMPLETE at the end of the stream.
  void SetEventCallback(std::function<void(int32_t)> callback);
  TIEGraphClock* Clock() const { return fClock; }

private:
  struct Entry {
    std::string Name;
    std::string Kind;
    std::shared_ptr<TIEGraphFilter> Filter;
  };
  bool HasKind(const std::string& kind) const;
  void Deliver(TIEVideoFrame& frame);
  void StopThread();
  void Stream(TReferenceTime from, int64_t startMs);

  TIEGraphClock* fClock;
  std::vector<Entry> fFilters;
  std::unique_ptr<TIEMediaSource> fSource;
  int32_t fOutputFileRequests = 0;
  mutable std::mutex fLock;  // the grabber buffer, the renderer frame, the callbacks
  std::vector<uint8_t> fGrabberBits;
  TIEVideoFrame fRendererFrame;
  std::function<void()> fGrabberCallback;
  std::function<void(int32_t)> fEventCallback;
  std::mutex fSourceLock;  // the source is used by one thread at a time
  TIEVideoFrame fSeekFrame;  // under fSourceLock: the buffer seeks decode into
  std::atomic<TIEGraphState> fState{gsStopped};
  std::atomic<TReferenceTime> fPosition{0};
  std::atomic<TReferenceTime> fSeekFrameTime{-1};
  std::atomic<bool> fStopThread{false};
  std::thread fThread;
};
