// The vector view's area of a mask selection: MeasureArea of an 8000 x 6000
// 1-bit mask (about half its pixels set, the box the whole mask) against a
// plain std::popcount loop over the same bytes, in the same run; and the same
// mask measured inside a box whose edges cut bytes (row by row).
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "bench/bench_app.h"
#include "core/iemask.h"
#include "views/ievect.h"

namespace {

constexpr int32_t kMaskW = 8000, kMaskH = 6000;

// A view whose selection is a random 1-bit mask (no outline).
TVizidAdVect* MeasureBenchView() {
  static TVizidAdVect* view = [] {
    BenchWidgetApp();
    auto* v = new TVizidAdVect();
    TIEMask* m = v->SelectionMask();
    m->AllocateBits(kMaskW, kMaskH, 1);
    std::mt19937_64 rng(7);
    uint8_t* bits = m->Bits();
    const size_t bytes = static_cast<size_t>(m->RowLen()) * kMaskH;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
      const uint64_t w = rng();
      std::memcpy(bits + i, &w, 8);
    }
    m->X1 = 0;
    m->Y1 = 0;
    m->X2 = kMaskW - 1;
    m->Y2 = kMaskH - 1;
    return v;
  }();
  return view;
}

void BM_MeasureArea_Mask(benchmark::State& state) {
  TVizidAdVect* v = MeasureBenchView();
  TIEMask* m = v->SelectionMask();
  const bool inner = state.range(0) != 0;
  m->X1 = inner ? 3 : 0;
  m->X2 = inner ? kMaskW - 4 : kMaskW - 1;
  double area = 0;
  for (auto _ : state) {
    area = v->MeasureArea();
    benchmark::DoNotOptimize(area);
  }
  state.counters["area"] = area;
  state.SetBytesProcessed(state.iterations() * m->RowLen() * kMaskH);
}
BENCHMARK(BM_MeasureArea_Mask)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MeasureArea_PopcountPeer(benchmark::State& state) {
  TIEMask* m = MeasureBenchView()->SelectionMask();
  const uint8_t* bits = m->Bits();
  const size_t bytes = static_cast<size_t>(m->RowLen()) * kMaskH;
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    for (size_t i = 0; i < bytes; i += 8) {
      uint64_t w;
      std::memcpy(&w, bits + i, 8);
      count += std::popcount(w);
    }
    benchmark::DoNotOptimize(count);
  }
  state.counters["area"] = static_cast<double>(count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MeasureArea_PopcountPeer)->Unit(benchmark::kMicrosecond);

}  // namespace
