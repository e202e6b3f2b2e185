// Colour operations on a 24-megapixel photo (6000 x 4000, ie24RGB in memory,
// no undo, no selection): GammaCorrect and AdjustBrightnessContrastSaturation
// against Pillow's Image.point with a 768-entry table on the same pixels,
// measured in the same run. Pillow runs in a python3 child that times only
// point() (manual time); it is skipped when python3 or Pillow is missing.
// Each of our iterations starts from the same pixels.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/iebitmap.h"
#include "processing/vizidadproc.h"
#include "tests/common/ppm.h"
#include "bench/bench_peer.h"
#include "bench/bench_photo.h"

namespace {
constexpr int32_t kWidth = 6000, kHeight = 4000;

std::unique_ptr<TIEBitmap> Photo() { return MemoryPhoto(kWidth, kHeight); }

template <typename Op>
void Ours(benchmark::State& state, Op op) {
  auto source = Photo();
  auto image = Photo();
  if (image->Location() != ieMemory) {
    state.SkipWithError("the image could not be had in memory");
    return;
  }
  auto proc = TVizidAdProc::CreateFromIEBitmap(image.get());
  proc->AutoUndo = false;
  for (auto _ : state) {
    state.PauseTiming();
    for (int32_t y = 0; y < kHeight; ++y)
      std::memcpy(image->GetScanline(y), source->GetScanline(y), static_cast<size_t>(kWidth) * 3);
    state.ResumeTiming();
    op(*proc);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_GammaCorrect24Mpx(benchmark::State& state) {
  Ours(state, [](TVizidAdProc& p) { p.GammaCorrect(2.2, 7); });
}
void BM_BrightnessContrastSaturation24Mpx(benchmark::State& state) {
  Ours(state, [](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(10, 20, 30); });
}
// Saturation 0 leaves one table for all three channels.
void BM_BrightnessContrast24Mpx(benchmark::State& state) {
  Ours(state, [](TVizidAdProc& p) { p.AdjustBrightnessContrastSaturation(10, 20, 0); });
}
BENCHMARK(BM_GammaCorrect24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BrightnessContrastSaturation24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BrightnessContrast24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pillow's point() with a 768-entry table (the gamma table three times) on the
// same photo, read from a PPM file before the clock starts: the peer of both
// operations (a table lookup per channel whatever the table holds).
void BM_Point768Table24Mpx_Pillow(benchmark::State& state) {
  const std::string ppm = BenchInputPath("colour", ".ppm");
  {
    auto image = Photo();
    if (!WritePPM(*image, ppm)) {
      state.SkipWithError("cannot write the photo");
      return;
    }
  }
  TimePillowScript(state, "colour",
                   "im=Image.open(sys.argv[1]); im.load()\n"
                   "lut=[round(255*(i/255)**(1/2.2)) for i in range(256)]*3\n"
                   "t=time.perf_counter(); r=im.point(lut); print(time.perf_counter()-t)\n",
                   ppm);
  std::remove(ppm.c_str());
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_Point768Table24Mpx_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
}  // namespace
