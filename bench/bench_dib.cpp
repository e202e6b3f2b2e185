// YUY2 video frame (1920 x 1080) to 24-bit pixels: the frame reader against
// libswscale's yuyv422 to bgr24 conversion of the same frame in the same run
// (when libswscale is installed). Both write into a destination of their own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedib.h"

#ifdef LUMARIS_HAVE_SWSCALE
extern "C" {
#include <libswscale/swscale.h>
}
#endif

namespace {

// Times two converters on one shared synthetic frame, which is built on first use and then reused
// by reference. The first benchmark passes a hand-built 40-byte header along with the pixels; the
// second describes the same bytes through plane pointers and strides. Setup stays outside the
// timed loops, and both report pixels as items, so their rates compare directly.
constexpr int kW = 1920, kH = 1080;

const std::vector<uint8_t>& Frame() {
  static const std::vector<uint8_t> f = [] {
    std::vector<uint8_t> v(static_cast<size_t>(kW) * kH * 2);
    uint32_t s = 12345;
    for (auto& b : v) {
      s = s * 1103515245u + 12345u;
      // Taken from bits 16 and up, since the low bits of this generator repeat quickly; the result
      // spans 16 to 235.
      b = static_cast<uint8_t>(16 + (s >> 16) % 220);
    }
    return v;
  }();
  return f;
}

std::vector<uint8_t> Header() {
  std::vector<uint8_t> h(40, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    // Low byte first: 1920 (0x780) is stored as 80 07 00 00.
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, kW);
  put32(8, kH);
  h[12] = 1;
  h[14] = 16;
  put32(16, IEFourCC('Y', 'U', 'Y', '2'));
  return h;
}

void BM_YUY2ToIEBitmap(benchmark::State& state) {
  const std::vector<uint8_t>& frame = Frame();
  const std::vector<uint8_t> header = Header();
  TIEBitmap bmp;
  for (auto _ : state) {
    const int32_t r = DIBToIEBitmap(header.data(), 40, &bmp, frame.data(), static_cast<int64_t>(frame.size()));
    benchmark::DoNotOptimize(r);
  }
  // iterations() is 64-bit and comes first, so the product is not computed in int; one pass counts
  // 2,073,600 pixels.
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_YUY2ToIEBitmap)->Unit(benchmark::kMillisecond);

#ifdef LUMARIS_HAVE_SWSCALE
void BM_YUY2ToBGR24_swscale(benchmark::State& state) {
  const std::vector<uint8_t>& frame = Frame();
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 3);
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_YUYV422, kW, kH, AV_PIX_FMT_BGR24, SWS_POINT, nullptr,
                                   nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* src[4] = {frame.data(), nullptr, nullptr, nullptr};
  // Packed pixels use a single plane: 3840 bytes a row here, 5760 in the output, without row
  // padding.
  const int srcStride[4] = {kW * 2, 0, 0, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {kW * 3, 0, 0, 0};
  for (auto _ : state) {
    const int r = sws_scale(ctx, src, srcStride, 0, kH, dst, dstStride);
    benchmark::DoNotOptimize(r);
  }
  sws_freeContext(ctx);
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_YUY2ToBGR24_swscale)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
