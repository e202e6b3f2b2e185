// The vector objects' picture table: giving 200 distinct 512 x 512 pictures
// to 200 objects with ShareBitmaps on (each picture hashed, the table searched,
// then copied) against plain copies of the same pictures, and against the
// table without sharing, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "views/ievectstore.h"

namespace {

constexpr int kPictures = 200;
constexpr int32_t kSide = 512;

const std::vector<std::unique_ptr<TIEBitmap>>& Pictures() {
  static std::vector<std::unique_ptr<TIEBitmap>> pictures = [] {
    std::vector<std::unique_ptr<TIEBitmap>> v;
    for (int i = 0; i < kPictures; ++i) {
      auto b = std::make_unique<TIEBitmap>(kSide, kSide, ie24RGB);
      for (int32_t y = 0; y < kSide; ++y) {
        uint8_t* row = b->GetScanline(y);
        for (int32_t x = 0; x < 3 * kSide; ++x) row[x] = static_cast<uint8_t>(x * 3 + y * 5 + i * 11);
      }
      // Distinct in one pixel only, so the hash alone tells them apart.
      b->GetScanline(kSide - 1)[0] = static_cast<uint8_t>(i);
      v.push_back(std::move(b));
    }
    return v;
  }();
  return pictures;
}

void RunStore(benchmark::State& state, bool share) {
  const auto& pictures = Pictures();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<TIEVObjectStore>();
    store->SetShareBitmaps(share);
    std::vector<int32_t> handles;
    for (int i = 0; i < kPictures; ++i) handles.push_back(store->AddNewObject());
    state.ResumeTiming();
    for (int i = 0; i < kPictures; ++i) store->SetObjBitmap(handles[static_cast<size_t>(i)], pictures[static_cast<size_t>(i)].get());
    benchmark::DoNotOptimize(store->BitmapTableUsed());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kPictures * kSide * kSide * 3);
}

void BM_VectBitmap_Shared(benchmark::State& state) { RunStore(state, true); }
BENCHMARK(BM_VectBitmap_Shared)->Unit(benchmark::kMillisecond);

void BM_VectBitmap_Unshared(benchmark::State& state) { RunStore(state, false); }
BENCHMARK(BM_VectBitmap_Unshared)->Unit(benchmark::kMillisecond);

// The peer: the same pictures copied alone.
void BM_VectBitmap_PlainCopies(benchmark::State& state) {
  const auto& pictures = Pictures();
  for (auto _ : state) {
    std::vector<std::unique_ptr<TIEBitmap>> copies;
    copies.reserve(kPictures);
    for (int i = 0; i < kPictures; ++i) {
      auto c = std::make_unique<TIEBitmap>();
      c->Assign(pictures[static_cast<size_t>(i)].get());
      copies.push_back(std::move(c));
    }
    benchmark::DoNotOptimize(copies.data());
    state.PauseTiming();
    copies.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kPictures * kSide * kSide * 3);
}
BENCHMARK(BM_VectBitmap_PlainCopies)->Unit(benchmark::kMillisecond);

}  // namespace
