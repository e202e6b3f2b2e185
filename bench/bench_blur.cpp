// Gaussian blur of a 24-megapixel ie24RGB photo (6000 x 4000) at radius 2 and
// 10 against libvips' vips_gaussblur in the same run (integer precision,
// min_ampl chosen so that its mask is about as wide as our trimmed kernel,
// one thread like ours), and the same image in file storage; and the rounded
// corners of a 4000 x 3000 image against one Fill of its alpha plane.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieblur.h"
#include "processing/iefilters.h"
#include "tests/common/ppm.h"

#ifdef LUMARIS_HAVE_VIPS
#include <vips/vips.h>
#endif

namespace {
constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

std::unique_ptr<TIEBitmap> Photo(int64_t threshold) {
  IEFileThresholdOverride = threshold;
  auto src = SyntheticPhoto(kWidth, kHeight);
  auto b = std::make_unique<TIEBitmap>(kWidth, kHeight, ie24RGB);
  for (int32_t y = 0; y < kHeight; ++y) std::memcpy(b->GetScanline(y), src->GetScanline(y), 3 * size_t{kWidth});
  IEFileThresholdOverride = -1;
  return b;
}

void Blur(benchmark::State& state, int64_t threshold) {
  auto b = Photo(threshold);
  const double radius = static_cast<double>(state.range(0));
  for (auto _ : state) {
    GaussianBlur(b.get(), nullptr, {}, radius);
    benchmark::DoNotOptimize(b->GetScanline(0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
void BM_GaussianBlur(benchmark::State& state) { Blur(state, int64_t{1} << 40); }
void BM_GaussianBlurFile(benchmark::State& state) { Blur(state, 0); }
BENCHMARK(BM_GaussianBlur)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GaussianBlurFile)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

#ifdef LUMARIS_HAVE_VIPS
void BM_GaussianBlur_Vips(benchmark::State& state) {
  static bool started = VIPS_INIT("lumaris_bench") == 0;
  if (!started) {
    state.SkipWithError("libvips did not start");
    return;
  }
  // One thread like ours; the setting goes back for the other benchmarks.
  const int oldConcurrency = vips_concurrency_get();
  vips_concurrency_set(1);
  auto photo = Photo(int64_t{1} << 40);
  std::vector<uint8_t> pixels(size_t{kWidth} * kHeight * 3);
  for (int32_t y = 0; y < kHeight; ++y)
    std::memcpy(pixels.data() + size_t{kWidth} * 3 * y, photo->GetScanline(y), 3 * size_t{kWidth});
  const double radius = static_cast<double>(state.range(0));
  // The amplitude where our kernel's taps round to 0, relative to its centre,
  // within the range libvips accepts (0.001 and up: a few taps fewer than ours).
  TIEGaussKernel k;
  BuildGaussianKernel(k, radius);
  const double minAmpl = std::max(0.5 / k.K[100], 0.001);
  for (auto _ : state) {
    VipsImage* in = vips_image_new_from_memory(pixels.data(), pixels.size(), kWidth, kHeight, 3, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    VipsImage* mem = vips_image_new_memory();
    if (!in || vips_gaussblur(in, &out, radius, "precision", VIPS_PRECISION_INTEGER, "min_ampl", minAmpl, nullptr) ||
        vips_image_write(out, mem)) {
      state.SkipWithError(vips_error_buffer());
    }
    if (out) g_object_unref(out);
    if (in) g_object_unref(in);
    g_object_unref(mem);
  }
  vips_concurrency_set(oldConcurrency);
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_GaussianBlur_Vips)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
#endif

void BM_RoundBitmapCorners(benchmark::State& state) {
  IEFileThresholdOverride = int64_t{1} << 40;
  TIEBitmap b(4000, 3000, ie24RGB);
  IEFileThresholdOverride = -1;
  b.GetAlphaChannel();
  for (auto _ : state) {
    RoundBitmapCorners(&b, 1000, 1000);
    benchmark::DoNotOptimize(b.GetAlphaChannel()->GetScanline(0));
  }
}
void BM_RoundBitmapCorners_AlphaFill(benchmark::State& state) {
  IEFileThresholdOverride = int64_t{1} << 40;
  TIEBitmap b(4000, 3000, ie24RGB);
  IEFileThresholdOverride = -1;
  TIEBitmap* a = b.GetAlphaChannel();
  for (auto _ : state) {
    a->Fill(255);
    benchmark::DoNotOptimize(a->GetScanline(0));
  }
}
BENCHMARK(BM_RoundBitmapCorners)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundBitmapCorners_AlphaFill)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
