// 64 MB of image rows deflated and inflated through the zlib streams over a
// memory stream, row by row as the layer writer and reader do, against zlib's
// own one-call compress2 / uncompress at the same level.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "core/iezlib.h"

namespace {
// A row is 4096 pixels of three interleaved samples, the unit in which the streams below are fed.
constexpr int64_t kRowBytes = 4096 * 3;
// The division drops the part row: 67,108,864 / 12,288 gives 5461 rows, so kTotal is 67,104,768
// bytes, 4096 short of 64 MB, and ends on a whole row.
constexpr int64_t kRows = (int64_t(64) << 20) / kRowBytes;
constexpr int64_t kTotal = kRows * kRowBytes;

// A photo-like picture: smooth gradients with sensor noise.
const std::vector<uint8_t>& Rows() {
  static std::vector<uint8_t> rows;
  if (rows.empty()) {
    rows.resize(static_cast<size_t>(kTotal));
    uint32_t s = 1;
    for (int64_t y = 0; y < kRows; ++y)
      for (int64_t x = 0; x < kRowBytes; ++x) {
        // A linear congruential generator that wraps at 32 bits. The seed is fixed, so each run
        // compresses the same bytes. The noise comes from bits 24 and 25, because the low bits of
        // such a generator repeat after a short cycle.
        s = s * 134775813u + 1u;
        rows[static_cast<size_t>(y * kRowBytes + x)] =
            static_cast<uint8_t>((x / 3) / 24 + y / 32 + (x % 3) * 40 + ((s >> 24) & 3));
      }
  }
  return rows;
}

int ZLevel(TCompressionLevel l) {
  return l == TCompressionLevel::clFastest ? 1 : l == TCompressionLevel::clMax ? 9 : Z_DEFAULT_COMPRESSION;
}

const std::vector<uint8_t>& Packed(TCompressionLevel level) {
  static std::vector<uint8_t> packed[4];
  // The level's numeric value picks the slot, so it must stay within 0 to 3.
  auto& p = packed[static_cast<int>(level)];
  if (p.empty()) {
    // n goes into compress2 as the room available and comes back as the packed length, to which
    // the second resize cuts the vector.
    uLongf n = compressBound(static_cast<uLong>(kTotal));
    p.resize(n);
    compress2(p.data(), &n, Rows().data(), static_cast<uLong>(kTotal), ZLevel(level));
    p.resize(n);
  }
  return p;
}

void BM_ZCompressionStream(benchmark::State& state) {
  const auto level = static_cast<TCompressionLevel>(state.range(0));
  const auto& rows = Rows();
  // One destination for all rounds, grown beforehand, as compress2's output area
  // below: what is measured is the deflating stream, not memory growth.
  TMemoryStream mem;
  mem.SetSize(static_cast<int64_t>(compressBound(static_cast<uLong>(kTotal))));
  for (auto _ : state) {
    // Going back to the start makes each round overwrite the same bytes instead of appending to
    // them.
    mem.SetPosition(0);
    TZCompressionStream z(mem, level);
    for (int64_t y = 0; y < kRows; ++y) z.WriteBuffer(rows.data() + y * kRowBytes, kRowBytes);
    z.Finish();
    benchmark::DoNotOptimize(mem.Memory());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_Compress2(benchmark::State& state) {
  const auto level = static_cast<TCompressionLevel>(state.range(0));
  const auto& rows = Rows();
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(kTotal)));  // faulted in by the first round
  for (auto _ : state) {
    // compress2 replaces n with the packed length, so the full capacity has to be set again for
    // each round.
    uLongf n = out.size();
    compress2(out.data(), &n, rows.data(), static_cast<uLong>(kTotal), ZLevel(level));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_ZDecompressionStream(benchmark::State& state) {
  // The packed data is made here, ahead of the loop, so compressing it is not part of the measured
  // time.
  const auto& packed = Packed(static_cast<TCompressionLevel>(state.range(0)));
  TMemoryStream mem;
  mem.WriteBuffer(packed.data(), static_cast<int64_t>(packed.size()));
  std::vector<uint8_t> row(static_cast<size_t>(kRowBytes));
  for (auto _ : state) {
    mem.SetPosition(0);
    TZDecompressionStream z(mem);
    for (int64_t y = 0; y < kRows; ++y) z.ReadBuffer(row.data(), kRowBytes);
    benchmark::DoNotOptimize(row.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_Uncompress(benchmark::State& state) {
  const auto& packed = Packed(static_cast<TCompressionLevel>(state.range(0)));
  std::vector<uint8_t> out(static_cast<size_t>(kTotal));
  for (auto _ : state) {
    // As with compress2, n is both capacity and result and is set anew each round.
    uLongf n = out.size();
    uncompress(out.data(), &n, packed.data(), static_cast<uLong>(packed.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

#define LEVELS                                                                                 \
  ->Arg(static_cast<int>(TCompressionLevel::clFastest))                                        \
  ->Arg(static_cast<int>(TCompressionLevel::clDefault))                                        \
  ->Unit(benchmark::kMillisecond)                                                              \
  ->UseRealTime()
BENCHMARK(BM_ZCompressionStream) LEVELS;
BENCHMARK(BM_Compress2) LEVELS;
BENCHMARK(BM_ZDecompressionStream) LEVELS;
BENCHMARK(BM_Uncompress) LEVELS;
}  // namespace
