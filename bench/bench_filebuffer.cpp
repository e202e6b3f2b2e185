// One read-modify-write pass over a 50-megapixel ie24RGB image kept in a
// temporary file (each row mapped from the file and written back) against the
// same pass over the image in memory. The file's pages stay in the page cache
// between iterations, so this measures the mapping, not the disk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"

namespace {
constexpr int32_t kWidth = 8192, kHeight = 6104;  // 50,003,968 pixels

std::unique_ptr<TIEBitmap> MakeImage(bool inFile) {
  IEFileThresholdOverride = inFile ? 0 : (int64_t{1} << 50);
  auto b = std::make_unique<TIEBitmap>(kWidth, kHeight, ie24RGB);
  IEFileThresholdOverride = -1;
  return b;
}

void ReadModifyWrite(benchmark::State& state, bool inFile) {
  auto b = MakeImage(inFile);
  if (b->IsEmpty() || b->Location() != (inFile ? ieFile : ieMemory)) {
    state.SkipWithError("the image could not be had in that storage");
    return;
  }
  const int64_t len = b->RowLen();
  for (auto _ : state) {
    for (int32_t y = 0; y < kHeight; ++y) {
      uint8_t* row = b->GetScanline(y);
      for (int64_t i = 0; i < len; ++i) row[i] = static_cast<uint8_t>(row[i] + 1);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * len * kHeight);
}

void BM_RowPass50MpxFile(benchmark::State& state) { ReadModifyWrite(state, true); }
void BM_RowPass50MpxMemory(benchmark::State& state) { ReadModifyWrite(state, false); }
BENCHMARK(BM_RowPass50MpxMemory)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RowPass50MpxFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);
}  // namespace
