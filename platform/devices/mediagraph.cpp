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
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "platform/base/dynlib.h"
#include "platform/base/loadbudget.h"
#include "platform/base/processrole.h"

// FFmpeg is opened when the first media file is: libavformat (which brings
// libavcodec and libavutil, whose functions are found through it) and
// libswscale.
namespace {
#define LUMARIS_AV_FUNCTIONS(X)                                                                                  \
  X(av_dict_free) X(av_dict_set) X(av_find_best_stream) X(av_find_input_format) X(av_frame_alloc)                \
  X(av_frame_free) X(av_frame_move_ref) X(av_frame_unref) X(av_log_set_level) X(av_max_alloc)                    \
  X(av_packet_alloc) X(av_packet_free) X(av_packet_get_side_data) X(av_packet_new_side_data) X(av_packet_unref)  \
  X(av_read_frame) X(av_rescale) X(av_rescale_q) X(av_seek_frame) X(avcodec_alloc_context3)                      \
  X(avcodec_flush_buffers) X(avcodec_free_context) X(avcodec_open2) X(avcodec_parameters_to_context)             \
  X(avcodec_receive_frame) X(avcodec_send_packet) X(avformat_close_input) X(avformat_find_stream_info)           \
  X(avformat_open_input)
IE_SHARED_LIBRARY_TABLE(TAvApi, AvApi, LUMARIS_SONAME_AVFORMAT, LUMARIS_AV_FUNCTIONS)
#define LUMARIS_SWS_FUNCTIONS(X)                           \
  X(sws_freeContext) X(sws_getCachedContext) X(sws_scale)
IE_SHARED_LIBRARY_TABLE(TSwsApi, SwsApi, LUMARIS_SONAME_SWSCALE, LUMARIS_SWS_FUNCTIONS)

bool MediaLibrariesOpen() { return AvApi() && SwsApi(); }
// The opened libraries: only reached after MediaLibrariesOpen() answered.
const TAvApi& Av() { return *AvApi(); }
const TSwsApi& Sws() { return *SwsApi(); }
}  // namespace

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
// The largest block the media libraries may allocate at once: a frame of
// kMaxFramePixels takes at most this much per plane.
constexpr size_t kMaxBlock = size_t{1} << 29;
// The largest frame a file of `bytes` bytes may have: no more pixels than
// its bytes can become as the load's budget counts them (IELoadClaimSlack x
// max(IELoadFloorPixels, bytes x IELoadMediaPixelsPerByte)), and never more
// than kMaxFramePixels. The header's frame size is held to it before any
// frame is decoded (the stream probing decodes one), and the decoder takes
// no larger frame: a kilobyte that names a frame of 16000 x 16000 costs
// nothing.
int64_t FramePixelsFor(int64_t bytes) {
  if (bytes < 0) return kMaxFramePixels;
  const int64_t most = kMaxFramePixels / IELoadClaimSlack;
  const int64_t pixels = bytes > most / IELoadMediaPixelsPerByte ? most : bytes * IELoadMediaPixelsPerByte;
  return std::min(kMaxFramePixels, IELoadClaimSlack * std::max(IELoadFloorPixels, pixels));
}

// How far ahead of the last frame (media time) a target is reached by decoding on.
constexpr TReferenceTime kForwardLimit = 20000000;
// Seeks made for one target (each from further back when the one before
// landed after it) before the decoding starts again from the start.
constexpr int kMaxSeeks = 4;

class TFFmpegSource : public TIEMediaSource {
public:
  ~TFFmpegSource() override {
    if (!MediaLibrariesOpen()) return;  // nothing was made
    Close();
    Sws().sws_freeContext(sws_);
  }

  // Why an open failed: the container did not open, or it opened but holds no
  // video stream that can be decoded.
  enum class TOpenFailure { None, Container, Stream };

  // demuxer: the one container format taken (nullptr: any of kDemuxers).
  bool Open(const std::string& path, const char* demuxer, std::string* error, TOpenFailure* failure = nullptr) {
    auto fail = [&](const char* why, TOpenFailure kind) {
      if (error) *error = why;
      if (failure) *failure = kind;
      return false;
    };
    // The media libraries demux and decode what they open: a caller leaves
    // that to a decoder process.
    if (!IEOutsideReadMayRun("a media file's open")) return fail("read only in a decoder", TOpenFailure::Container);
    if (!MediaLibrariesOpen()) return fail("the media libraries cannot be opened", TOpenFailure::Container);
    path_ = path;
    demuxer_ = demuxer ? demuxer : "";
    Av().av_log_set_level(AV_LOG_QUIET);
    // No single block of the libraries may pass kMaxBlock: a size read from a
    // damaged container (a sample table, a packet) then fails the open
    // instead of allocating gigabytes.
    Av().av_max_alloc(kMaxBlock);
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec || !std::filesystem::is_regular_file(abs, ec)) return fail("not a regular file", TOpenFailure::Container);
    AVDictionary* options = nullptr;
    Av().av_dict_set(&options, "protocol_whitelist", "file", 0);
    Av().av_dict_set(&options, "format_whitelist", demuxer ? demuxer : kDemuxers, 0);
    const AVInputFormat* forced = demuxer ? Av().av_find_input_format(demuxer) : nullptr;
    if (demuxer && !forced) {
      Av().av_dict_free(&options);
      return fail("no demuxer", TOpenFailure::Container);
    }
    // "file:" keeps every other character of the path literal (no URL scheme).
    const std::string url = "file:" + abs.string();
    const int r = Av().avformat_open_input(&format_, url.c_str(), forced, &options);
    Av().av_dict_free(&options);
    if (r < 0) return fail("the container cannot be opened", TOpenFailure::Container);
    const auto bytes = std::filesystem::file_size(abs, ec);
    fileBytes_ = ec ? -1 : static_cast<int64_t>(bytes);
    maxPixels_ = FramePixelsFor(fileBytes_);
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVCodecParameters* par = format_->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO && !FrameFits(par->width, par->height))
        return fail("frame size out of range", TOpenFailure::Stream);
    }
    // The probing's decoders take no larger frame either.
    std::vector<AVDictionary*> probe(format_->nb_streams, nullptr);
    for (AVDictionary*& d : probe) Av().av_dict_set(&d, "max_pixels", std::to_string(maxPixels_).c_str(), 0);
    const int probed = Av().avformat_find_stream_info(format_, probe.empty() ? nullptr : probe.data());
    for (AVDictionary*& d : probe) Av().av_dict_free(&d);
    if (probed < 0) return fail("no stream information", TOpenFailure::Stream);
    const AVCodec* decoder = nullptr;
    stream_ = Av().av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream_ < 0 || !decoder) return fail("no video stream", TOpenFailure::Stream);
    st_ = format_->streams[stream_];
    if (st_->time_base.num <= 0 || st_->time_base.den <= 0) return fail("no time base", TOpenFailure::Stream);
    codec_ = Av().avcodec_alloc_context3(decoder);
    if (!codec_ || Av().avcodec_parameters_to_context(codec_, st_->codecpar) < 0)
      return fail("no decoder", TOpenFailure::Stream);
    AVDictionary* decoding = nullptr;
    Av().av_dict_set(&decoding, "max_pixels", std::to_string(maxPixels_).c_str(), 0);
    const int started = Av().avcodec_open2(codec_, decoder, &decoding);
    Av().av_dict_free(&decoding);
    if (started < 0) return fail("the decoder cannot start", TOpenFailure::Stream);
    if (codec_->width <= 0 || codec_->height <= 0 || !FrameFits(codec_->width, codec_->height))
      return fail("frame size out of range", TOpenFailure::Stream);
    frame_ = Av().av_frame_alloc();
    last_ = Av().av_frame_alloc();
    packet_ = Av().av_packet_alloc();
    if (!frame_ || !last_ || !packet_) return fail("out of memory", TOpenFailure::Stream);
    start_ = st_->start_time != AV_NOPTS_VALUE ? st_->start_time : 0;
    ReadHeaderPalette();
    return true;
  }

  TReferenceTime Duration() override {
    if (!st_) return 0;
    if (format_->duration > 0) return Av().av_rescale_q(format_->duration, AV_TIME_BASE_Q, kMediaTime);
    if (st_->duration > 0) return Av().av_rescale_q(st_->duration, st_->time_base, kMediaTime);
    return 0;
  }
  TReferenceTime AverageTimePerFrame() override {
    if (!st_) return 0;
    const AVRational rate = st_->avg_frame_rate.num > 0 && st_->avg_frame_rate.den > 0 ? st_->avg_frame_rate
                                                                                       : st_->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) return 0;
    return Av().av_rescale(10000000, rate.den, rate.num);
  }
  int64_t FrameCount() override { return st_ && st_->nb_frames > 0 ? st_->nb_frames : 0; }
  int32_t Width() override { return codec_ ? codec_->width : 0; }
  int32_t Height() override { return codec_ ? codec_->height : 0; }
  AVRational TimeBase() const { return st_->time_base; }
  // The stream length in time-base units (frames for AVI): the header's frame
  // count, else the stream's duration.
  int64_t Length() const { return st_->nb_frames > 0 ? st_->nb_frames : std::max<int64_t>(st_->duration, 0); }

  bool FrameAt(TReferenceTime t, TIEVideoFrame& out) override {
    if (!st_) return false;
    if (t < 0) t = 0;
    if (!SeekTo(Av().av_rescale_q(t, kMediaTime, st_->time_base))) return false;
    return ConvertBGR(last_, out);
  }

  bool NextFrame(TIEVideoFrame& out) override {
    if (!st_) return false;
    if (!pending_ && !Decode()) return false;
    pending_ = false;
    TakeFrame();
    return ConvertBGR(last_, out);
  }

  bool FrameByIndex(int64_t index, TIEVideoFrame& out) override {
    return SeekIndex(index) && ConvertBGR(last_, out);
  }

  int64_t CountFrames() override {
    if (!st_) return 0;
    if (st_->nb_frames > 0) return st_->nb_frames;
    // The stream's packets from the start: one a frame, as the parsers of
    // the containers without a count split them. Then the decoding starts
    // again from the start.
    if (!Rewind()) return 0;
    touched_ = true;
    int64_t packets = 0;
    while (Av().av_read_frame(format_, packet_) >= 0) {
      if (packet_->stream_index == stream_ && !(packet_->flags & AV_PKT_FLAG_DISCARD)) ++packets;
      Av().av_packet_unref(packet_);
    }
    return Rewind() ? packets : 0;
  }

  // Positions the decoder on frame index as FrameByIndex counts it; that
  // frame is then in last_. Frames are matched by the order the decoder gives
  // them, not by their timestamps: those of B-frames, of a decoder's delay
  // and of the frames drained at the end may be missing, repeated or late
  // (AVI stores none), and a seek in a program stream lands where its
  // packets say, not where the frame starts.
  bool SeekIndex(int64_t index) {
    if (!st_ || index < 0) return false;
    if ((!fromStart_ || index < nextIndex_ - 1) && !Rewind()) return false;
    while (nextIndex_ <= index) {
      if (!pending_ && !Decode()) return false;
      pending_ = false;
      TakeFrame();
    }
    return haveLast_;
  }

  // Positions the decoder on the last frame starting at or before tick (time
  // base units from the stream's start); that frame is then in last_. A tick
  // a little ahead of the last frame decodes forward (frames read in order
  // cost one decode each); any other tick seeks to the key frame before it,
  // or decodes from the start when there is none to be found.
  bool SeekTo(int64_t tick) {
    if (!st_) return false;
    const int64_t target = start_ + tick;
    const int64_t ahead = Av().av_rescale_q(kForwardLimit, kMediaTime, st_->time_base);
    const bool forward = haveLast_ && target >= lastPts_ && target - lastPts_ <= ahead;
    // A seek lands on the key frame that the container's index or packets
    // name before the time asked for, which in some containers comes after
    // it (a program stream's timestamps name the packets, not the frames
    // that start in them) or gives no frame at all. Such a seek goes again
    // from further back, a few times, and at last the decoding starts again
    // from the start.
    const int64_t second = std::max<int64_t>(1, Av().av_rescale_q(10000000, kMediaTime, st_->time_base));
    int64_t back = 0;
    int seeks = 0;
    auto seekBefore = [&]() {
      const int64_t at = target - back;
      if (++seeks > kMaxSeeks || at <= start_ || Av().av_seek_frame(format_, stream_, at, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
      Av().avcodec_flush_buffers(codec_);
      needPalette_ = !palette_.empty();
      eof_ = false;
      pending_ = false;
      haveLast_ = false;
      fromStart_ = false;
      return true;
    };
    // Whether the decoding went from a seek (rather than from the start).
    bool sought = false;
    auto again = [&]() {
      back = back ? back * 4 : second;
      sought = seekBefore();
      return sought || Rewind();
    };
    if (!forward) {
      sought = seekBefore();
      if (!sought && !Rewind()) return false;
    }
    // The frame after the last one stays decoded (pending) for the next call.
    bool ended = false;
    for (;;) {
      if (!pending_) {
        if (!Decode()) {
          if (!haveLast_ && sought) {
            if (!again()) return false;
            continue;
          }
          ended = true;
          break;
        }
        pending_ = true;
      }
      const int64_t pts = FramePts(frame_);
      if (haveLast_ && pts > target) break;
      if (!haveLast_ && pts > target && sought) {
        if (!again()) return false;
        continue;
      }
      pending_ = false;
      TakeFrame();
      if (pts > target) break;  // the stream starts after the target
    }
    if (!haveLast_) return false;
    // Past the end of the last frame there is no frame: a header or duration
    // that promises more must not make copies of the last one.
    if (ended && target >= lastPts_ + LastFrameTicks()) return false;
    return true;
  }

  // How long the last frame lasts in time-base units: its own duration, else
  // the stream's frame time, else one tick.
  int64_t LastFrameTicks() const {
#if LIBAVUTIL_VERSION_MAJOR >= 58
    const int64_t own = last_->duration;
#else
    const int64_t own = last_->pkt_duration;
#endif
    if (own > 0) return own;
    const AVRational rate = st_->avg_frame_rate.num > 0 && st_->avg_frame_rate.den > 0 ? st_->avg_frame_rate
                                                                                       : st_->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
      const int64_t t = Av().av_rescale_q(1, av_inv_q(rate), st_->time_base);
      if (t > 0) return t;
    }
    return 1;
  }

  // The frame in last_ as a packed device-independent bitmap: 8 bits with its
  // palette for palettised video, else 24 bits; rows bottom-up, padded to 4.
  bool ConvertDIB(std::vector<uint8_t>& dib) {
    if (!haveLast_) return false;
    const int w = last_->width, h = last_->height;
    if (w <= 0 || h <= 0 || int64_t{w} * h > maxPixels_) return false;
    const bool palette = last_->format == AV_PIX_FMT_PAL8 && last_->data[1];
    const int bits = palette ? 8 : 24;
    const int64_t rowLen = (int64_t{w} * bits / 8 + 3) / 4 * 4;
    const int64_t tableLen = palette ? 256 * 4 : 0;
    dib.assign(static_cast<size_t>(40 + tableLen + rowLen * h), 0);
    uint8_t* p = dib.data();
    auto put32 = [](uint8_t* at, uint32_t v) {
      for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(p, 40);
    put32(p + 4, static_cast<uint32_t>(w));
    put32(p + 8, static_cast<uint32_t>(h));
    p[12] = 1;
    p[14] = static_cast<uint8_t>(bits);
    put32(p + 20, static_cast<uint32_t>(rowLen * h));
    if (palette) put32(p + 32, 256);
    uint8_t* rows = p + 40 + tableLen;
    if (palette) {
      // The decoder's palette: 32-bit 0xAARRGGBB entries; a DIB entry is B, G, R, 0.
      const auto* table = reinterpret_cast<const uint32_t*>(last_->data[1]);
      for (int i = 0; i < 256; ++i) {
        put32(p + 40 + 4 * i, table[i] & 0x00FFFFFFu);
      }
      for (int y = 0; y < h; ++y)
        std::memcpy(rows + rowLen * (h - 1 - y), last_->data[0] + int64_t{last_->linesize[0]} * y,
                    static_cast<size_t>(w));
      return true;
    }
    return ScaleBGR(last_, rows, rowLen);
  }

private:
  // Frees what Open made (the scaler stays for the next open).
  void Close() {
    Av().av_frame_free(&frame_);
    Av().av_frame_free(&last_);
    Av().av_packet_free(&packet_);
    Av().avcodec_free_context(&codec_);
    Av().avformat_close_input(&format_);
    st_ = nullptr;
    stream_ = -1;
    start_ = 0;
    eof_ = pending_ = haveLast_ = needPalette_ = touched_ = false;
    lastPts_ = 0;
    palette_.clear();
    nextIndex_ = 0;
    fromStart_ = true;
  }

  // Puts the decoding back at the stream's start, with nothing decoded. A
  // seek to the start lands on the first key frame a container's index or
  // timestamps name, which is not the first frame in every container (a
  // program stream's first pictures, a stream whose timestamps start late),
  // so the file is opened again, as it was. False (the source then gives
  // no frames) when it no longer opens.
  bool Rewind() {
    if (!st_) return false;
    if (fromStart_ && !touched_) return true;
    const std::string path = path_, demuxer = demuxer_;
    Close();
    if (Open(path, demuxer.empty() ? nullptr : demuxer.c_str(), nullptr)) return true;
    Close();
    return false;
  }

  // Whether a frame of w x h (0 when the header does not say) fits the
  // file's frame bound. One that does not is also told to the load open on
  // this thread, whose refusal then says why the file was not read.
  bool FrameFits(int w, int h) const {
    const int64_t pixels = int64_t{std::max(w, 0)} * std::max(h, 0);
    if (pixels <= maxPixels_) return true;
    IELoadCanClaimPixels(pixels, fileBytes_, IELoadMediaPixelsPerByte);
    return false;
  }

  // A frame's time. One the decoder gives none comes after the frame
  // before it: H.264 with B-frames in AVI (which stores no presentation
  // times) has its last frames, drained at the stream's end, without one,
  // and taken as the stream's start they were lost.
  int64_t FramePts(const AVFrame* f) const {
    if (haveLast_ && f == last_) return lastPts_;
    int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = f->pts;
    if (pts != AV_NOPTS_VALUE) return pts;
    return haveLast_ ? lastPts_ + LastFrameTicks() : start_;
  }

  // Palettised video keeps its palette in the stream header (the last
  // entries of the format block, B, G, R, 0 each). The demuxer hands it to
  // the first packet it reads, which stream probing takes, so the decoder is
  // given it again with the first packet after opening and after each seek.
  void ReadHeaderPalette() {
    const AVCodecParameters* par = st_->codecpar;
    const int bits = par->bits_per_coded_sample;
    if (bits <= 0 || bits > 8 || !par->extradata || par->extradata_size < 4) return;
    const int size = std::min((1 << bits) * 4, par->extradata_size) / 4 * 4;
    const uint8_t* from = par->extradata + par->extradata_size - size;
    palette_.assign(AVPALETTE_SIZE, 0);
    for (int i = 0; i < size / 4; ++i) {
      const uint32_t entry = 0xFF000000u | uint32_t(from[4 * i]) | uint32_t(from[4 * i + 1]) << 8 |
                             uint32_t(from[4 * i + 2]) << 16;
      std::memcpy(palette_.data() + 4 * i, &entry, 4);
    }
    needPalette_ = true;
  }
  void GivePalette() {
    needPalette_ = false;
    size_t have = 0;
    if (Av().av_packet_get_side_data(packet_, AV_PKT_DATA_PALETTE, &have)) return;
    uint8_t* side = Av().av_packet_new_side_data(packet_, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
    if (side) std::memcpy(side, palette_.data(), AVPALETTE_SIZE);
  }

  // The decoded frame becomes the last one (no pixels are copied).
  void TakeFrame() {
    const int64_t pts = FramePts(frame_);
    Av().av_frame_unref(last_);
    Av().av_frame_move_ref(last_, frame_);
    haveLast_ = true;
    lastPts_ = pts;
    ++nextIndex_;
  }

  // The next decoded frame into frame_; false at the end or on an error.
  bool Decode() {
    for (;;) {
      const int r = Av().avcodec_receive_frame(codec_, frame_);
      if (r == 0) return true;
      if (r != AVERROR(EAGAIN) || eof_) return false;
      touched_ = true;
      const int rr = Av().av_read_frame(format_, packet_);
      if (rr < 0) {
        eof_ = true;
        Av().avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) {
        if (needPalette_) GivePalette();
        Av().avcodec_send_packet(codec_, packet_);
      }
      Av().av_packet_unref(packet_);
    }
  }

  // Bottom-up BGR rows of rowLen bytes from the bottom row's address.
  bool ScaleBGR(const AVFrame* f, uint8_t* rows, int64_t rowLen) {
    const int w = f->width, h = f->height;
    sws_ = Sws().sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(f->format), w, h, AV_PIX_FMT_BGR24,
                                      SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    // Bottom-up: the first row goes last, rows walk backwards.
    uint8_t* dst[4] = {rows + rowLen * (h - 1), nullptr, nullptr, nullptr};
    const int dstStride[4] = {-static_cast<int>(rowLen), 0, 0, 0};
    return Sws().sws_scale(sws_, f->data, f->linesize, 0, h, dst, dstStride) == h;
  }

  bool ConvertBGR(const AVFrame* f, TIEVideoFrame& out) {
    if (!haveLast_) return false;
    const int w = f->width, h = f->height;
    if (w <= 0 || h <= 0 || int64_t{w} * h > maxPixels_) return false;
    out.Width = w;
    out.Height = h;
    out.RowLen = (int64_t{w} * 3 + 3) / 4 * 4;
    // Every byte is written (padding zeroed here, pixels by the scaler); a
    // buffer of the right size is reused as it is.
    const size_t size = static_cast<size_t>(out.RowLen * h);
    if (out.Bits.size() != size) out.Bits.assign(size, 0);
    if (out.RowLen != int64_t{w} * 3)
      for (int y = 0; y < h; ++y)
        std::memset(out.Bits.data() + out.RowLen * y + int64_t{w} * 3, 0, static_cast<size_t>(out.RowLen - w * 3));
    out.Time = Av().av_rescale_q(FramePts(f) - start_, st_->time_base, kMediaTime);
    return ScaleBGR(f, out.Bits.data(), out.RowLen);
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* st_ = nullptr;
  AVFrame* frame_ = nullptr;  // the pending decoded frame
  AVFrame* last_ = nullptr;   // the last frame taken
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  int stream_ = -1;
  int64_t start_ = 0;
  bool eof_ = false;
  bool pending_ = false;  // frame_ holds a decoded frame not yet taken
  bool haveLast_ = false;
  int64_t lastPts_ = 0;
  std::vector<uint8_t> palette_;  // the header's palette (AVPALETTE_SIZE bytes), empty when none
  bool needPalette_ = false;
  int64_t fileBytes_ = -1;
  int64_t maxPixels_ = kMaxFramePixels;  // the largest frame taken (FramePixelsFor the file's size)
  std::string path_, demuxer_;  // as opened (demuxer_ empty: any of kDemuxers)
  // Since the last open: whether a packet was read; whether no seek was made,
  // so that the frames taken (nextIndex_) count from the stream's first.
  bool touched_ = false;
  bool fromStart_ = true;
  int64_t nextIndex_ = 0;
};

// An AVI file: the same source with the AVI demuxer forced.
class TFFmpegAVIFile : public TIEAVIFile {
public:
  explicit TFFmpegAVIFile(std::unique_ptr<TFFmpegSource> source) : source_(std::move(source)) {
    const AVRational tb = source_->TimeBase();
    // A frame lasts scale / rate seconds: the time base is the header's
    // scale over rate (or the demuxer's fallback when one of them is 0).
    info_.Scale = static_cast<uint32_t>(tb.num);
    info_.Rate = static_cast<uint32_t>(tb.den);
    info_.Length = source_->Length();
    info_.Width = source_->Width();
    info_.Height = source_->Height();
  }
  const TIEAVIStreamInfo& StreamInfo() override { return info_; }
  bool GetFrame(int64_t index, std::vector<uint8_t>& dib) override {
    dib.clear();
    if (index < 0 || index >= info_.Length) return false;
    return source_->SeekIndex(index) && source_->ConvertDIB(dib);
  }

private:
  std::unique_ptr<TFFmpegSource> source_;
  TIEAVIStreamInfo info_;
};
}  // namespace

std::unique_ptr<TIEMediaSource> IEOpenMediaFile(const std::string& path, std::string* error) {
  auto source = std::make_unique<TFFmpegSource>();
  if (!source->Open(path, nullptr, error)) return nullptr;
  return source;
}

// ---------------------------------------------------------------------------
// AVI file services

namespace {
std::atomic<bool> gAVILibraryStarted{false};
std::mutex gAVIOpenerLock;
TIEAVIFileOpener gAVIOpener;
}  // namespace

void IEAVIFileInit() { gAVILibraryStarted.store(true); }
bool IEAVIFileStarted() { return gAVILibraryStarted.load(); }
void IEAVIFileExit() { gAVILibraryStarted.store(false); }

void IESetAVIFileOpener(TIEAVIFileOpener opener) {
  std::lock_guard<std::mutex> g(gAVIOpenerLock);
  gAVIOpener = std::move(opener);
}

std::unique_ptr<TIEAVIFile> IEAVIFileOpen(const std::string& path, TIEAVIOpenResult* result) {
  TIEAVIFileOpener opener;
  {
    std::lock_guard<std::mutex> g(gAVIOpenerLock);
    opener = gAVIOpener;
  }
  TIEAVIOpenResult ignored;
  TIEAVIOpenResult& r = result ? *result : ignored;
  if (opener) return opener(path, r);
  auto source = std::make_unique<TFFmpegSource>();
  TFFmpegSource::TOpenFailure failure = TFFmpegSource::TOpenFailure::None;
  if (!source->Open(path, "avi", nullptr, &failure)) {
    r = failure == TFFmpegSource::TOpenFailure::Stream ? aviNoVideoStream : aviNotOpened;
    return nullptr;
  }
  r = aviOpened;
  return std::make_unique<TFFmpegAVIFile>(std::move(source));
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

void TIEFilterGraph::ReadGrabberBuffer(const std::function<void(const uint8_t*, int64_t)>& read) {
  std::lock_guard<std::mutex> g(fLock);
  read(fGrabberBits.data(), static_cast<int64_t>(fGrabberBits.size()));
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
    const bool renderer = HasKind("video renderer");
    if (HasKind("grabber")) {
      // Without a renderer the frame's pixels move into the grabber and the
      // grabber's old buffer goes back to the caller for the next frame.
      if (renderer) fGrabberBits = frame.Bits;
      else fGrabberBits.swap(frame.Bits);
      callback = fGrabberCallback;
    }
    if (renderer) fRendererFrame = frame;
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
    ok = fSource->FrameAt(t, fSeekFrame);
    if (ok) {
      fSeekFrameTime.store(fSeekFrame.Time);
      Deliver(fSeekFrame);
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
  TIEVideoFrame frame;
  for (;;) {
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
