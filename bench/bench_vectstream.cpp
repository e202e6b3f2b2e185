// Saving vector objects: one 4000 x 3000 picture and 200 texts written as an
// object stream (the picture as a PNG through the I/O component, the records
// through zlib) against plain libpng encoding the same picture at the same
// compression level and row filter, in the same run.
#include <benchmark/benchmark.h>

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <string>

#include "core/iebitmap.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"

namespace benchvectstream {
constexpr int32_t kWidth = 4000, kHeight = 3000;

TIEBitmap& Photo() {
  static TIEBitmap* b = SyntheticPhoto(kWidth, kHeight).release();
  return *b;
}

TIEVObjectStore& Objects() {
  static TIEVObjectStore* s = [] {
    auto* store = new TIEVObjectStore();
    const int32_t b = store->AddNewObject();
    store->SetObjKind(b, iokBitmap);
    store->SetObjBitmap(b, &Photo());
    for (int i = 0; i < 200; ++i) {
      const int32_t h = store->AddNewObject();
      store->SetObjKind(h, iokText);
      store->SetObjText(h, "Text number " + std::to_string(i));
      store->SetObjLeft(h, 10 * i);
    }
    return store;
  }();
  return *s;
}

void BM_VectSaveObjectsStream(benchmark::State& state) {
  TIEVObjectStore& store = Objects();
  TMemoryStream out;
  out.SetSize(int64_t(kWidth) * kHeight * 4);
  for (auto _ : state) {
    out.SetPosition(0);
    IEVWriteObjectsStream(store, out);
    benchmark::DoNotOptimize(out.Memory());
  }
  state.counters["bytes"] = static_cast<double>(out.Position());
}

void PeerWrite(png_structp png, png_bytep data, size_t n) {
  static_cast<TMemoryStream*>(png_get_io_ptr(png))->Write(data, static_cast<int64_t>(n));
}
void PeerFlush(png_structp) {}

// The I/O component's default PNG settings: level 5, no row filter.
bool PeerEncode(png_structp png, png_infop info, TIEBitmap* image, TMemoryStream* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, PeerWrite, PeerFlush);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 5);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int32_t y = 0; y < kHeight; ++y) png_write_row(png, image->GetScanline(y));
  png_write_end(png, nullptr);
  return true;
}

void BM_VectSaveObjectsStream_Libpng(benchmark::State& state) {
  TIEBitmap& image = Photo();
  TMemoryStream out;
  out.SetSize(int64_t(kWidth) * kHeight * 4);
  for (auto _ : state) {
    out.SetPosition(0);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = PeerEncode(png, info, &image, &out);
    png_destroy_write_struct(&png, &info);
    if (!ok) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(out.Memory());
  }
  state.counters["bytes"] = static_cast<double>(out.Position());
}

BENCHMARK(BM_VectSaveObjectsStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VectSaveObjectsStream_Libpng)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace benchvectstream
