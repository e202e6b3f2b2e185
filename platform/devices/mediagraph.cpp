#include "platform/devices/mediagraph.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

// ---------------------------------------------------------------------------
// Clock

namespace {
class TSystemGraphClock : public TIEGraphClock {
public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};
}  // namespace

TIEGraphClock* IESystemGraphClock() {
  static TSystemGraphClock clock;
  return &clock;
}

// ---------------------------------------------------------------------------
// File source over FFmpeg

namespace {
constexpr AVRational kMediaTime = {1, 10000000};
// Container demuxers of single local files. Playlists (hls, dash), scripts
// (concat), image sequences (image2) and network demuxers are not listed.
constexpr const char* kDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpeg,mpegts,mpegvideo,flv,ogg,asf,h264,hevc,m4v,mjpeg,nut,dv,rm,"
    "yuv4mpegpipe,ivf,obu";
// The largest frame taken (in pixels), beyond which a file counts as damaged.
constexpr int64_t kMaxFramePixels = int64_t{1} << 28;
// How far ahead of the last frame (media time) a target is reached by decoding on.
constexpr TReferenceTime kForwardLimit = 20000000;

class TFFmpegSource : public TIEMediaSource {
public:
  ~TFFmpegSource() override {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
  }

  bool Open(const std::string& path, std::string* error) {
    auto fail = [&](const char* why) {
      if (error) *error = why;
      return false;
    };
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec || !std::filesystem::is_regular_file(abs, ec)) return fail("not a regular file");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kDemuxers, 0);
    // "file:" keeps every other character of the path literal (no URL scheme).
    const std::string url = "file:" + abs.string();
    const int r = avformat_open_input(&format_, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) return fail("the container cannot be opened");
    if (avformat_find_stream_info(format_, nullptr) < 0) return fail("no stream information");
    const AVCodec* decoder = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream_ < 0 || !decoder) return fail("no video stream");
    st_ = format_->streams[stream_];
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, st_->codecpar) < 0) return fail("no decoder");
    if (avcodec_open2(codec_, decoder, nullptr) < 0) return fail("the decoder cannot start");
    if (codec_->width <= 0 || codec_->height <= 0 || int64_t{codec_->width} * codec_->height > kMaxFramePixels)
      return fail("frame size out of range");
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return fail("out of memory");
    start_ = st_->start_time != AV_NOPTS_VALUE ? st_->start_time : 0;
    return true;
  }

  TReferenceTime Duration() override {
    if (format_->duration > 0) return av_rescale_q(format_->duration, AV_TIME_BASE_Q, kMediaTime);
    if (st_->duration > 0) return av_rescale_q(st_->duration, st_->time_base, kMediaTime);
    return 0;
  }
  TReferenceTime AverageTimePerFrame() override {
    const AVRational rate = st_->avg_frame_rate.num > 0 && st_->avg_frame_rate.den > 0 ? st_->avg_frame_rate
                                                                                       : st_->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) return 0;
    return av_rescale(10000000, rate.den, rate.num);
  }
  int64_t FrameCount() override { return st_->nb_frames > 0 ? st_->nb_frames : 0; }
  int32_t Width() override { return codec_->width; }
  int32_t Height() override { return codec_->height; }

  bool FrameAt(TReferenceTime t, TIEVideoFrame& out) override {
    if (t < 0) t = 0;
    const int64_t target = start_ + av_rescale_q(t, kMediaTime, st_->time_base);
    // A target a little ahead of the last frame decodes forward (frames read in
    // order cost one decode each); any other target seeks to the key frame before it.
    const int64_t ahead = av_rescale_q(kForwardLimit, kMediaTime, st_->time_base);
    const bool forward = haveLast_ && target >= lastPts_ && target - lastPts_ <= ahead;
    if (!forward) {
      if (av_seek_frame(format_, stream_, target, AVSEEK_FLAG_BACKWARD) < 0)
        av_seek_frame(format_, stream_, start_, AVSEEK_FLAG_BACKWARD);
      avcodec_flush_buffers(codec_);
      eof_ = false;
      pending_ = false;
      haveLast_ = false;
    }
    // The last frame starting at or before the target; the one after it stays
    // decoded (pending) for the next call.
    for (;;) {
      if (!pending_) {
        if (!Decode()) break;
        pending_ = true;
      }
      const int64_t pts = FramePts();
      if (haveLast_ && pts > target) break;
      pending_ = false;
      if (!Convert(last_)) return false;
      haveLast_ = true;
      lastPts_ = pts;
      if (pts > target) break;  // the stream starts after the target
    }
    if (!haveLast_) return false;
    out = last_;
    return true;
  }

  bool NextFrame(TIEVideoFrame& out) override {
    if (!pending_ && !Decode()) return false;
    pending_ = false;
    if (!Convert(last_)) return false;
    haveLast_ = true;
    lastPts_ = FramePts();
    out = last_;
    return true;
  }

private:
  int64_t FramePts() const {
    int64_t pts = frame_->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = frame_->pts;
    return pts == AV_NOPTS_VALUE ? start_ : pts;
  }

  // The next decoded frame into frame_; false at the end or on an error.
  bool Decode() {
    for (;;) {
      const int r = avcodec_receive_frame(codec_, frame_);
      if (r == 0) return true;
      if (r != AVERROR(EAGAIN) || eof_) return false;
      const int rr = av_read_frame(format_, packet_);
      if (rr < 0) {
        eof_ = true;
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
    }
  }

  bool Convert(TIEVideoFrame& out) {
    const int w = frame_->width, h = frame_->height;
    if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxFramePixels) return false;
    sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame_->format), w, h, AV_PIX_FMT_BGR24,
                                SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    out.Width = w;
    out.Height = h;
    out.RowLen = (int64_t{w} * 3 + 3) / 4 * 4;
    out.Bits.assign(static_cast<size_t>(out.RowLen * h), 0);
    out.Time = av_rescale_q(FramePts() - start_, st_->time_base, kMediaTime);
    // Bottom-up: the first row goes last, rows walk backwards.
    uint8_t* dst[4] = {out.Bits.data() + out.RowLen * (h - 1), nullptr, nullptr, nullptr};
    const int dstStride[4] = {-static_cast<int>(out.RowLen), 0, 0, 0};
    return sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, dstStride) == h;
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* st_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  int stream_ = -1;
  int64_t start_ = 0;
  bool eof_ = false;
  bool pending_ = false;  // frame_ holds a decoded frame not yet delivered
  bool haveLast_ = false;
  int64_t lastPts_ = 0;
  TIEVideoFrame last_;
};
}  // namespace

std::unique_ptr<TIEMediaSource> IEOpenMediaFile(const std::string& path, std::string* error) {
  av_log_set_level(AV_LOG_QUIET);
  auto source = std::make_unique<TFFmpegSource>();
  if (!source->Open(path, error)) return nullptr;
  return source;
}

// ---------------------------------------------------------------------------
// The graph

namespace {
const char* const kOwnKinds[] = {"converter", "grabber", "null renderer", "decompressor", "video renderer"};
}

TIEFilterGraph::TIEFilterGraph(TIEGraphClock* clock) : fClock(clock ? clock : IESystemGraphClock()) {}

TIEFilterGraph::~TIEFilterGraph() { StopThread(); }

bool TIEFilterGraph::AddFilter(std::shared_ptr<TIEGraphFilter> filter, const std::string& name) {
  if (!filter || name.empty() || FindFilter(name) || HasKind(name)) return false;
  for (const Entry& e : fFilters)
    if (e.Name == name) return false;
  fFilters.push_back({name, "caller", std::move(filter)});
  return true;
}

bool TIEFilterGraph::AddFilter(const std::string& kind, const std::string& name) {
  if (name.empty() || std::find(std::begin(kOwnKinds), std::end(kOwnKinds), kind) == std::end(kOwnKinds))
    return false;
  for (const Entry& e : fFilters)
    if (e.Name == name) return false;
  fFilters.push_back({name, kind, nullptr});
  return true;
}

bool TIEFilterGraph::AddSourceFile(const std::string& path, const std::string& name) {
  std::unique_ptr<TIEMediaSource> source = IEOpenMediaFile(path);
  return source && AddSource(std::move(source), name);
}

bool TIEFilterGraph::AddSource(std::unique_ptr<TIEMediaSource> source, const std::string& name) {
  if (!source || fSource || name.empty()) return false;
  for (const Entry& e : fFilters)
    if (e.Name == name) return false;
  fSource = std::move(source);
  fFilters.push_back({name, "source", nullptr});
  return true;
}

bool TIEFilterGraph::SetOutputFile(const std::string&, const std::string&) {
  ++fOutputFileRequests;
  return false;
}

std::vector<std::string> TIEFilterGraph::FilterNames() const {
  std::vector<std::string> out;
  for (const Entry& e : fFilters) out.push_back(e.Name);
  return out;
}

std::shared_ptr<TIEGraphFilter> TIEFilterGraph::FindFilter(const std::string& name) const {
  for (const Entry& e : fFilters)
    if (e.Name == name) return e.Filter;
  return nullptr;
}

bool TIEFilterGraph::HasKind(const std::string& kind) const {
  for (const Entry& e : fFilters)
    if (e.Kind == kind) return true;
  return false;
}

void TIEFilterGraph::SetGrabberCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> g(fLock);
  fGrabberCallback = std::move(callback);
}

void TIEFilterGraph::SetEventCallback(std::function<void(int32_t)> callback) {
  std::lock_guard<std::mutex> g(fLock);
  fEventCallback = std::move(callback);
}

bool TIEFilterGraph::GrabberFrameSize(int32_t& width, int32_t& height) {
  if (!fSource || !HasKind("grabber")) return false;
  width = fSource->Width();
  height = fSource->Height();
  return true;
}

int64_t TIEFilterGraph::GrabberBuffer(uint8_t* dest, int64_t capacity) {
  std::lock_guard<std::mutex> g(fLock);
  const int64_t size = static_cast<int64_t>(fGrabberBits.size());
  if (dest && capacity > 0) std::memcpy(dest, fGrabberBits.data(), static_cast<size_t>(std::min(size, capacity)));
  return size;
}

TIEVideoFrame TIEFilterGraph::RendererFrame() {
  std::lock_guard<std::mutex> g(fLock);
  return fRendererFrame;
}

void TIEFilterGraph::Deliver(TIEVideoFrame& frame) {
  fPosition.store(frame.Time);
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> g(fLock);
    if (HasKind("grabber")) {
      fGrabberBits = frame.Bits;
      callback = fGrabberCallback;
    }
    if (HasKind("video renderer")) fRendererFrame = frame;
  }
  if (callback) callback();
}

TReferenceTime TIEFilterGraph::Duration() {
  std::lock_guard<std::mutex> g(fSourceLock);
  return fSource ? fSource->Duration() : 0;
}

TReferenceTime TIEFilterGraph::AverageTimePerFrame() {
  std::lock_guard<std::mutex> g(fSourceLock);
  return fSource ? fSource->AverageTimePerFrame() : 0;
}

int64_t TIEFilterGraph::FrameCount() {
  std::lock_guard<std::mutex> g(fSourceLock);
  return fSource ? fSource->FrameCount() : 0;
}

bool TIEFilterGraph::SetPosition(TReferenceTime t) {
  if (!fSource) return false;
  const bool running = fState.load() == gsRunning;
  if (running) StopThread();
  bool ok;
  {
    std::lock_guard<std::mutex> g(fSourceLock);
    TIEVideoFrame frame;
    ok = fSource->FrameAt(t, frame);
    if (ok) {
      Deliver(frame);
    }
  }
  fPosition.store(t);
  if (running) {
    fStopThread = false;
    const int64_t now = fClock->NowMs();
    fThread = std::thread([this, t, now] { Stream(t, now); });
  }
  return ok;
}

void TIEFilterGraph::Run() {
  if (!fSource || fState.load() == gsRunning) return;
  fState = gsRunning;
  fStopThread = false;
  const TReferenceTime from = fPosition.load();
  const int64_t now = fClock->NowMs();
  fThread = std::thread([this, from, now] { Stream(from, now); });
}

void TIEFilterGraph::Pause() {
  StopThread();
  fState = gsPaused;
}

void TIEFilterGraph::Stop() {
  StopThread();
  fState = gsStopped;
}

void TIEFilterGraph::StopThread() {
  fStopThread = true;
  if (fThread.joinable()) fThread.join();
}

void TIEFilterGraph::Stream(TReferenceTime from, int64_t startMs) {
  for (;;) {
    TIEVideoFrame frame;
    bool got;
    {
      std::lock_guard<std::mutex> g(fSourceLock);
      got = fSource->NextFrame(frame);
    }
    if (fStopThread) return;
    if (!got) {
      std::function<void(int32_t)> callback;
      {
        std::lock_guard<std::mutex> g(fLock);
        callback = fEventCallback;
      }
      if (callback) callback(IEEC_COMPLETE);
      return;
    }
    // Pace: the frame is due when the clock has moved as far as the media time.
    const int64_t dueMs = startMs + std::max<int64_t>(0, (frame.Time - from) / 10000);
    while (!fStopThread && fClock->NowMs() < dueMs) fClock->SleepMs(std::min<int64_t>(10, dueMs - fClock->NowMs()));
    if (fStopThread) return;
    Deliver(frame);
  }
}
