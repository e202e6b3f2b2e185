// Reading a 24-megapixel 32-bit run-length Targa file (6000 x 4000, the
// photo with a gradient alpha, written once by Pillow) through the I/O
// component's file load, against Pillow's Image.open(f).load() of the same
// file in the same run. Pillow runs in a python3 child that times only the
// open and load (manual time); both are skipped without python3 and Pillow.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "tests/common/ppm.h"
#include "bench/bench_peer.h"

namespace {
constexpr int32_t kWidth = 6000, kHeight = 4000;

std::string Base() { return BenchInputPath("tga", ""); }

// The file, made on first use; "" when it cannot be made.
std::string File() {
  const std::string path = Base() + ".tga";
  if (BenchInputExists(path)) return path;
  const std::string raw = Base() + ".rgba";
  {
    auto photo = SyntheticPhoto(kWidth, kHeight);
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (!f) return {};
    std::vector<uint8_t> row(static_cast<size_t>(kWidth) * 4);
    for (int32_t y = 0; y < kHeight; ++y) {
      const TRGB* px = photo->GetRGBRow(y);
      for (int32_t x = 0; x < kWidth; ++x) {
        row[4 * x] = px[x].r;
        row[4 * x + 1] = px[x].g;
        row[4 * x + 2] = px[x].b;
        row[4 * x + 3] = static_cast<uint8_t>(x * 255 / kWidth);
      }
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
  }
  const std::string cmd = "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\n"
                          "Image.frombytes('RGBA', (6000, 4000), open(sys.argv[1], 'rb').read())"
                          ".save(sys.argv[2], compression='tga_rle')\" " + raw + " " + path + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  std::remove(raw.c_str());
  return rc == 0 ? path : std::string();
}

void BM_ReadTGA32RLE_24Mpx(benchmark::State& state) {
  const std::string path = File();
  if (path.empty()) {
    state.SkipWithError("python3 with Pillow is not available to write the file");
    return;
  }
  IEFileThresholdOverride = int64_t{1} << 50;  // memory storage
  for (auto _ : state) {
    TVizidAdIO io;
    io.LoadFromFileTGA(path);
    if (io.Aborting()) state.SkipWithError("the file could not be read");
    benchmark::DoNotOptimize(io.IEBitmap()->GetScanline(0));
  }
  IEFileThresholdOverride = -1;
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_ReadTGA32RLE_24Mpx_Pillow(benchmark::State& state) {
  const std::string path = File();
  if (path.empty()) {
    state.SkipWithError("python3 with Pillow is not available");
    return;
  }
  TimePillowOpenLoad(state, path);
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_ReadTGA32RLE_24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadTGA32RLE_24Mpx_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}  // namespace
