// Grabbing every frame of a 1280 x 720 H.264 file (300 frames, made by ffmpeg
// at the first run) in order through the media graph's sample grabber into a
// TIEBitmap, and the multi-image component's load of every frame of the file
// into a headless view, against a plain libavcodec decode with sws_scale to
// BGR24 of the same file in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/iebitmap.h"
#include "io/iedirectshow.h"
#include "io/iemio.h"
#include "tests/common/headless_view.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

// The clip, in a private folder removed at exit; "" when ffmpeg cannot make it.
const std::string& Clip() {
  // The lambda runs once per process and its result is kept, including the empty string of a
  // failure, so ffmpeg is not tried again and each benchmark has to test for empty.
  static const std::string path = [] {
    // mkdtemp overwrites the X characters in place, so this must be a writable array. Being
    // static, it can also be used by the exit handler, which captures nothing.
    static char dir[] = "/tmp/lumaris-bench-media-XXXXXX";
    if (!mkdtemp(dir)) return std::string();
    const std::string file = std::string(dir) + "/clip.mp4";
    // The 300 frames here must agree with the grab loop's bound and the image count checked after
    // the multi-image load.
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 300 "
                            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " + file + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    std::atexit([] {
      // The file goes first because rmdir removes only an empty folder.
      std::remove((std::string(dir) + "/clip.mp4").c_str());
      rmdir(dir);
    });
    return file;
  }();
  return path;
}

void BM_MediaGraphGrabAllFrames(benchmark::State& state) {
  if (Clip().empty()) {
    state.SkipWithError("ffmpeg with libx264 is not available");
    return;
  }
  for (auto _ : state) {
    TIEDirectShow ds;
    ds.SourceFileName = Clip();
    ds.UseSampleGrabber = true;
    ds.Connect();
    ds.Pause();
    const int64_t step = ds.GetAverageTimePerFrame();
    TIEBitmap frame;
    for (int k = 0; k < 300; ++k) {
      // Frame k is requested at k average frame times, so the last request is at 299 steps.
      ds.SetPosition(k * step);
      ds.GetSample(&frame, false);
    }
    benchmark::DoNotOptimize(frame.GetScanline(0));
  }
}
BENCHMARK(BM_MediaGraphGrabAllFrames)->Unit(benchmark::kMillisecond);

void BM_MultiImageLoadMediaFile(benchmark::State& state) {
  if (Clip().empty()) {
    state.SkipWithError("ffmpeg with libx264 is not available");
    return;
  }
  for (auto _ : state) {
    // A new view for each iteration means the count of 300 reflects this load alone.
    THeadlessMView view;
    TVizidAdMIO mio;
    mio.SetAttachedMView(&view);
    mio.LoadFromMediaFile(Clip());
    if (mio.Aborting() || view.ImageCount() != 300) {
      state.SkipWithError("the load failed");
      break;
    }
  }
}
BENCHMARK(BM_MultiImageLoadMediaFile)->Unit(benchmark::kMillisecond);

void BM_MediaGraphGrabAllFrames_libavcodec(benchmark::State& state) {
  if (Clip().empty()) {
    state.SkipWithError("ffmpeg with libx264 is not available");
    return;
  }
  // Opening the file and setting up the decoder are inside the timed loop, as the grabber's
  // connection is in its own benchmark.
  for (auto _ : state) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, Clip().c_str(), nullptr, nullptr) < 0) break;
    avformat_find_stream_info(fmt, nullptr);
    const AVCodec* dec = nullptr;
    const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &dec, 0);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    avcodec_parameters_to_context(ctx, fmt->streams[si]->codecpar);
    avcodec_open2(ctx, dec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frm = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::vector<uint8_t> out;
    int frames = 0;
    // One packet may yield no frame or several, since the decoder can hold frames back for
    // reordering. The loop therefore takes frames until the decoder wants more input or reports
    // its end.
    auto drain = [&] {
      while (avcodec_receive_frame(ctx, frm) == 0) {
        // The scaler is created on the first frame and reused while size and format stay the same.
        sws = sws_getCachedContext(sws, frm->width, frm->height, static_cast<AVPixelFormat>(frm->format),
                                   frm->width, frm->height, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
        // Rows are padded to a multiple of 4 bytes: 1280 pixels take 3840 and need no padding,
        // while 1281 would take 3843 and be rounded up to 3844.
        const int stride = (frm->width * 3 + 3) / 4 * 4;
        out.resize(static_cast<size_t>(stride) * frm->height);
        uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {stride, 0, 0, 0};
        sws_scale(sws, frm->data, frm->linesize, 0, frm->height, dst, dstStride);
        ++frames;
      }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == si) avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      drain();
    }
    // A null packet marks the end of input, which makes the decoder release the frames it still
    // holds; without it the last ones could be missed.
    avcodec_send_packet(ctx, nullptr);
    drain();
    benchmark::DoNotOptimize(frames);
    sws_freeContext(sws);
    av_frame_free(&frm);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
}
BENCHMARK(BM_MediaGraphGrabAllFrames_libavcodec)->Unit(benchmark::kMillisecond);

}  // namespace
