// Reading a 24-megapixel portable pixmap (6000 x 4000), binary (P6) and plain
// text (P3), through the I/O component's file load, against Pillow's
// Image.open(f).load() of the same file in the same run. Pillow runs in a
// python3 child that times only the open and load (manual time); it is
// skipped when python3 or Pillow is missing. Each file is written once and
// removed after the Pillow run that follows ours.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "tests/common/ppm.h"
#include "bench/bench_peer.h"

namespace {
constexpr int32_t kWidth = 6000, kHeight = 4000;

// The photo as a P6 file, and as a P3 file made from it by our own writer's
// rows turned into text; "" when it cannot be written.
std::string File(bool plain) {
  const std::string path = BenchInputPath("pxm", plain ? "_p3.ppm" : "_p6.ppm");
  if (BenchInputExists(path)) return path;
  auto photo = SyntheticPhoto(kWidth, kHeight);
  if (!plain) return WritePPM(*photo, path) ? path : std::string();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  char header[64];
  std::snprintf(header, sizeof header, "P3\n%d %d\n255\n", kWidth, kHeight);
  std::fputs(header, f);
  // Pillow 9.4 reads plain data in blocks of 1 MB and joins two numbers when
  // a block ends in white space after an earlier block ended inside a number,
  // so every block here ends inside a number: a value whose separator would
  // be a block's last byte gets a leading zero (which every reader accepts).
  constexpr int64_t kBlock = int64_t{1} << 20;
  const int64_t start = static_cast<int64_t>(std::strlen(header));
  int64_t pos = start, blockEnd = start + kBlock - 1;
  std::string text;
  int64_t n = 0;
  for (int32_t y = 0; y < kHeight; ++y) {
    const TRGB* row = photo->GetRGBRow(y);
    text.clear();
    for (int32_t x = 0; x < kWidth; ++x)
      for (const uint8_t v : {row[x].r, row[x].g, row[x].b}) {
        std::string token = std::to_string(v);
        if (pos + static_cast<int64_t>(token.size()) == blockEnd) token.insert(token.begin(), '0');
        text += token;
        text += (++n % 15 == 0) ? '\n' : ' ';
        pos += static_cast<int64_t>(token.size()) + 1;
        while (blockEnd < pos) blockEnd += kBlock;
      }
    std::fputs(text.c_str(), f);
  }
  return std::fclose(f) == 0 ? path : std::string();
}

void Ours(benchmark::State& state, bool plain) {
  const std::string path = File(plain);
  if (path.empty()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  IEFileThresholdOverride = int64_t{1} << 50;  // memory storage
  for (auto _ : state) {
    TVizidAdIO io;
    io.LoadFromFilePXM(path);
    if (io.Aborting()) state.SkipWithError("the file could not be read");
    benchmark::DoNotOptimize(io.IEBitmap()->GetScanline(0));
  }
  IEFileThresholdOverride = -1;
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void Pillow(benchmark::State& state, bool plain) {
  const std::string path = File(plain);
  if (path.empty()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  TimePillowOpenLoad(state, path);
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_ReadP6_24Mpx(benchmark::State& state) { Ours(state, false); }
void BM_ReadP6_24Mpx_Pillow(benchmark::State& state) { Pillow(state, false); }
void BM_ReadP3_24Mpx(benchmark::State& state) { Ours(state, true); }
void BM_ReadP3_24Mpx_Pillow(benchmark::State& state) { Pillow(state, true); }
BENCHMARK(BM_ReadP6_24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadP6_24Mpx_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ReadP3_24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ReadP3_24Mpx_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}  // namespace
