// Reading the merged image of a 24-megapixel PackBits Photoshop file (6000 x
// 4000 RGB, the photo, written once by our writer) through the I/O
// component's file load, against Pillow's Image.open(f).load() of the same
// file in the same run. Pillow runs in a python3 child that times only the
// open and load (manual time); it is skipped without python3 and Pillow.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "tests/common/ppm.h"
#include "bench/bench_peer.h"

namespace {
constexpr int32_t kWidth = 6000, kHeight = 4000;

std::string Base() { return BenchInputPath("psd", ""); }

// The file, made on first use; "" when it cannot be made.
std::string File() {
  const std::string path = Base() + ".psd";
  if (BenchInputExists(path)) return path;
  auto photo = SyntheticPhoto(kWidth, kHeight);
  TVizidAdIO io;
  io.IEBitmap()->Assign(photo.get());
  io.SaveToFilePSD(path);
  return io.Aborting() ? std::string() : path;
}

void BM_ReadPSDPackBits_24Mpx(benchmark::State& state) {
  IEFileThresholdOverride = int64_t{1} << 50;  // memory storage
  const std::string path = File();
  if (path.empty()) return state.SkipWithError("the file could not be written");
  for (auto _ : state) {
    TVizidAdIO io;
    io.LoadFromFilePSD(path);
    if (io.Aborting() || io.IEBitmap()->Width() != kWidth) state.SkipWithError("the file could not be read");
    benchmark::DoNotOptimize(io.IEBitmap()->GetScanline(0));
  }
  IEFileThresholdOverride = -1;
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_ReadPSDPackBits_24Mpx_Pillow(benchmark::State& state) {
  const std::string path = File();
  if (path.empty()) return state.SkipWithError("the file could not be written");
  TimePillowOpenLoad(state, path);
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_ReadPSDPackBits_24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPSDPackBits_24Mpx_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
