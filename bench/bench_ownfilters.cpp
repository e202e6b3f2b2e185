// The program's own "Sharpen" and "Auto Contrast" on a 24-megapixel photo
// (6000 x 4000, ie24RGB in memory) against Pillow doing the same work on the
// same pixels in the same run: ImageFilter.Kernel((3, 3), k, scale=8) and
// ImageOps.autocontrast. Pillow runs in a python3 child that times only its
// call (manual time); it is skipped when python3 or Pillow is missing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/ownfilters.h"
#include "bench/bench_peer.h"
#include "bench/bench_photo.h"
#include "core/iebitmap.h"
#include "tests/common/ppm.h"

namespace {
constexpr int32_t kWidth = 6000, kHeight = 4000;

std::unique_ptr<TIEBitmap> Photo() { return MemoryPhoto(kWidth, kHeight); }

void BM_OwnSharpen24Mpx(benchmark::State& state) {
  auto image = Photo();
  for (auto _ : state) {
    auto result = ConvolveBitmap3x3(*image, SharpenKernel, SharpenBias);
    benchmark::DoNotOptimize(result.get());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_OwnSharpen24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OwnAutoContrast24Mpx(benchmark::State& state) {
  auto source = Photo();
  auto image = Photo();
  for (auto _ : state) {
    state.PauseTiming();
    for (int32_t y = 0; y < kHeight; ++y)
      std::memcpy(image->GetScanline(y), source->GetScanline(y), static_cast<size_t>(kWidth) * 3);
    state.ResumeTiming();
    benchmark::DoNotOptimize(AutoContrastBitmap(*image));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_OwnAutoContrast24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same photo through a PPM file, read before the clock starts.
void PillowPeer(benchmark::State& state, const char* name, const char* timed) {
  const std::string ppm = BenchInputPath(std::string("ownfilters_") + name, ".ppm");
  {
    auto image = Photo();
    if (!WritePPM(*image, ppm)) {
      state.SkipWithError("cannot write the photo");
      return;
    }
  }
  TimePillowScript(state, std::string("ownfilters_") + name,
                   std::string("from PIL import ImageFilter, ImageOps\n"
                               "im=Image.open(sys.argv[1]); im.load()\n"
                               "t=time.perf_counter(); r=") +
                       timed + "; print(time.perf_counter()-t)\n",
                   ppm);
  std::remove(ppm.c_str());
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_OwnSharpen24Mpx_Pillow(benchmark::State& state) {
  PillowPeer(state, "sharpen", "im.filter(ImageFilter.Kernel((3, 3), [-1,-1,-1,-1,16,-1,-1,-1,-1], scale=8))");
}
BENCHMARK(BM_OwnSharpen24Mpx_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_OwnAutoContrast24Mpx_Pillow(benchmark::State& state) {
  PillowPeer(state, "autocontrast", "ImageOps.autocontrast(im)");
}
BENCHMARK(BM_OwnAutoContrast24Mpx_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
}  // namespace
