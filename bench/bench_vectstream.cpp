// Saving vector objects: one 4000 x 3000 picture and 200 texts written as an
// object stream (the picture as a PNG through the I/O component, the records
// through zlib) against plain libpng encoding the same picture at the same
// compression level and row filter, in the same run.
#include <benchmark/benchmark.h>

#include <png.h>

#include <cstdint>
#include <string>

#include "bench/bench_libpng_peer.h"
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

// The I/O component's default PNG settings: level 5, no row filter.
void BM_VectSaveObjectsStream_Libpng(benchmark::State& state) {
  libpngpeer::TimeEncode(state, Photo(), 5, PNG_FILTER_NONE, false);
}

BENCHMARK(BM_VectSaveObjectsStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VectSaveObjectsStream_Libpng)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace benchvectstream
