// Writing a 12-megapixel 24-bit photo-like image as PNG: our writer against a
// plain libpng row loop that writes the same rows into the same kind of memory
// stream at the same compression level and row filter, in the same run.
#include <benchmark/benchmark.h>

#include <png.h>

#include <atomic>
#include <cstdint>

#include "bench/bench_libpng_peer.h"
#include "core/iebitmap.h"
#include "formats/pngfiltw.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"

namespace {
constexpr int32_t kWidth = 4000, kHeight = 3000;

// Smooth gradients with sensor noise.
TIEBitmap& Photo() {
  static TIEBitmap* b = SyntheticPhoto(kWidth, kHeight).release();
  return *b;
}

// Level in range(0), PNG_Filter in range(1): 0 none, 1 sub, 2 Paeth.
int LibpngFilter(int64_t f) { return f == 0 ? PNG_FILTER_NONE : f == 1 ? PNG_FILTER_SUB : PNG_FILTER_PAETH; }

void BM_WritePNGStream(benchmark::State& state) {
  TIEBitmap& image = Photo();
  TMemoryStream out;
  out.SetSize(int64_t(kWidth) * kHeight * 4);
  for (auto _ : state) {
    out.SetPosition(0);
    TIOParamsVals params;
    params.PNG_Compression = static_cast<int32_t>(state.range(0));
    params.PNG_Filter = static_cast<uint8_t>(state.range(1));
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WritePNGStream(out, image, params, progress, nullptr);
    benchmark::DoNotOptimize(out.Memory());
  }
  state.counters["bytes"] = static_cast<double>(out.Position());
  state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 3);
}

// Plain libpng: the same chunks of substance (IHDR, pHYs, bKGD, IDAT, IEND).
void BM_LibpngRowLoop(benchmark::State& state) {
  libpngpeer::TimeEncode(state, Photo(), static_cast<int>(state.range(0)), LibpngFilter(state.range(1)), true);
  state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 3);
}

#define SETTINGS ->Args({5, 0})->Args({6, 2})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_WritePNGStream) SETTINGS;
BENCHMARK(BM_LibpngRowLoop) SETTINGS;
}  // namespace
