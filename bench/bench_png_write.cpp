// Writing a 12-megapixel 24-bit photo-like image as PNG: our writer against a
// plain libpng row loop that writes the same rows into the same kind of memory
// stream at the same compression level and row filter, in the same run.
#include <benchmark/benchmark.h>

#include <png.h>

#include <atomic>
#include <csetjmp>
#include <cstdint>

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

void PeerWrite(png_structp png, png_bytep data, size_t n) {
  static_cast<TMemoryStream*>(png_get_io_ptr(png))->Write(data, static_cast<int64_t>(n));
}
void PeerFlush(png_structp) {}

// Plain libpng: the same chunks of substance (IHDR, pHYs, bKGD, IDAT, IEND).
bool PeerEncode(png_structp png, png_infop info, TIEBitmap* image, TMemoryStream* out, int level, int filter) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, PeerWrite, PeerFlush);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, 3780, 3780, PNG_RESOLUTION_METER);
  png_color_16 bg{};
  png_set_bKGD(png, info, &bg);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int32_t y = 0; y < kHeight; ++y) png_write_row(png, image->GetScanline(y));
  png_write_end(png, nullptr);
  return true;
}

void BM_LibpngRowLoop(benchmark::State& state) {
  TIEBitmap& image = Photo();
  TMemoryStream out;
  out.SetSize(int64_t(kWidth) * kHeight * 4);
  for (auto _ : state) {
    out.SetPosition(0);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = PeerEncode(png, info, &image, &out, static_cast<int>(state.range(0)),
                               LibpngFilter(state.range(1)));
    png_destroy_write_struct(&png, &info);
    if (!ok) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(out.Memory());
  }
  state.counters["bytes"] = static_cast<double>(out.Position());
  state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 3);
}

#define SETTINGS ->Args({5, 0})->Args({6, 2})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_WritePNGStream) SETTINGS;
BENCHMARK(BM_LibpngRowLoop) SETTINGS;
}  // namespace
