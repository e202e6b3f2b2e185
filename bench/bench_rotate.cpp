// Rotation and flip of a 24-megapixel ie24RGB photo (6000 x 4000) against
// Pillow in the same run, one thread each: the quarter turn against
// transpose(ROTATE_90), the horizontal mirror against FLIP_LEFT_RIGHT, and a
// 30-degree rotation by shears, bilinear and bicubic sampling against
// rotate(30, BILINEAR / BICUBIC, expand=True). Pillow runs in a python3 child
// that times only the operation (manual time); skipped without Pillow.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "core/iebitmap.h"
#include "core/ieturn.h"
#include "processing/ierotate.h"
#include "tests/common/ppm.h"
#include "bench/bench_peer.h"

namespace {
constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

TIEBitmap* Photo() {
  static TIEBitmap* photo = [] {
    IEFileThresholdOverride = int64_t{1} << 40;  // memory storage
    TIEBitmap* b = SyntheticPhoto(kWidth, kHeight).release();
    IEFileThresholdOverride = -1;
    return b;
  }();
  return photo;
}

void BM_RotateQuarter(benchmark::State& state) {
  TIEBitmap* src = Photo();
  for (auto _ : state) {
    TIEBitmap target;
    target.FileThreshold = int64_t{1} << 40;
    Rotate90CCW24(src, &target);
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_RotateQuarter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlipHorizontal(benchmark::State& state) {
  TIEBitmap* src = Photo();
  for (auto _ : state) {
    FlipBitmap(src, 0);
    benchmark::DoNotOptimize(src->GetScanline(0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_FlipHorizontal)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh copy per iteration (not timed), turned in place by 30 degrees.
void Rotate30(benchmark::State& state, int mode) {
  TIEBitmap* src = Photo();
  for (auto _ : state) {
    state.PauseTiming();
    TIEBitmap b;
    b.FileThreshold = int64_t{1} << 40;
    b.Assign(src);
    state.ResumeTiming();
    if (mode == 0) RotateBitmap(&b, true, nullptr, {}, TRGB{}, 30);
    else RotateBitmapInterp24(&b, TRGB{}, mode, nullptr, {}, 30);
    benchmark::DoNotOptimize(b.GetScanline(0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
void BM_Rotate30Shears(benchmark::State& state) { Rotate30(state, 0); }
void BM_Rotate30Bilinear(benchmark::State& state) { Rotate30(state, 1); }
void BM_Rotate30Bicubic(benchmark::State& state) { Rotate30(state, 2); }
BENCHMARK(BM_Rotate30Shears)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Rotate30Bilinear)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Rotate30Bicubic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Pillow on the same photo (handed over as a PPM file): the statement timed on `im`.
void Pillow(benchmark::State& state, const char* statement) {
  const std::string ppm = BenchInputPath("rotate", ".ppm");
  if (!WritePPM(*Photo(), ppm)) {
    state.SkipWithError("cannot write the photo");
    return;
  }
  TimePillowScript(state, "rotate",
                   std::string("im=Image.open(sys.argv[1]); im.load()\n"
                               "t=time.perf_counter(); r=") +
                       statement + "; print(time.perf_counter()-t)\n",
                   ppm);
  std::remove(ppm.c_str());
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_RotateQuarter_Pillow(benchmark::State& state) { Pillow(state, "im.transpose(Image.ROTATE_90)"); }
void BM_FlipHorizontal_Pillow(benchmark::State& state) { Pillow(state, "im.transpose(Image.FLIP_LEFT_RIGHT)"); }
void BM_Rotate30Bilinear_Pillow(benchmark::State& state) {
  Pillow(state, "im.rotate(30, Image.BILINEAR, expand=True)");
}
void BM_Rotate30Bicubic_Pillow(benchmark::State& state) { Pillow(state, "im.rotate(30, Image.BICUBIC, expand=True)"); }
BENCHMARK(BM_RotateQuarter_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_FlipHorizontal_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Rotate30Bilinear_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Rotate30Bicubic_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}  // namespace
