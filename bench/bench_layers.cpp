// Four 12-megapixel layers saved as a layers stream with zlib blocks
// (encoding -1) and read back, against zlib's own compress2 / uncompress of
// the same raw bitmap records at the default level.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <memory>
#include <vector>

#include "tests/common/ppm.h"
#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "io/ielayersstream.h"
#include "platform/base/stream.h"

namespace {
constexpr int kLayers = 4;

// Built on the first call and kept in a function-local static, so both benchmarks work on the same
// pixels. Each calls this before its timed loop, which keeps the building out of the measurement.
std::vector<std::unique_ptr<TIELayer>>& Layers() {
  static std::vector<std::unique_ptr<TIELayer>> layers;
  if (layers.empty()) {
    for (int i = 0; i < kLayers; ++i) {
      auto l = std::make_unique<TIELayer>(nullptr, false, nullptr);
      // Widths step by 8, giving 4000, 4008, 4016 and 4024 by 3000 rows, so no two layers have the
      // same size.
      l->Bitmap->Assign(SyntheticPhoto(4000 + 8 * i, 3000).get());
      l->PosX = 10 * i;
      layers.push_back(std::move(l));
    }
  }
  return layers;
}

void BM_LayersStreamZip(benchmark::State& state) {
  std::vector<TIELayer*> list;
  for (const auto& l : Layers()) list.push_back(l.get());
  for (auto _ : state) {
    TMemoryStream ms;
    if (!IEWriteLayersStream(ms, list, -1)) state.SkipWithError("write failed");
    // Writing leaves the position at the end of the data, so the reader needs it put back to the
    // start.
    ms.SetPosition(0);
    std::vector<std::unique_ptr<TIELayer>> read;
    if (!IEReadLayersStream(ms, read, nullptr, nullptr)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read.data());
  }
}
BENCHMARK(BM_LayersStreamZip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw records are made before the timed loop, so this peer times only compression and
// decompression, along with their buffers.
void BM_LayersStreamZip_ZLib(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> raws;
  for (const auto& l : Layers()) {
    TMemoryStream ms;
    l->Bitmap->SaveRawToStream(&ms);
    raws.emplace_back(ms.Memory(), ms.Memory() + ms.Size());
  }
  for (auto _ : state) {
    for (const auto& raw : raws) {
      // n goes in as the capacity, the worst case for this input, and comes back as the packed
      // length that uncompress is given.
      uLongf n = compressBound(static_cast<uLong>(raw.size()));
      std::vector<uint8_t> packed(n);
      compress2(packed.data(), &n, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
      uLongf back = static_cast<uLongf>(raw.size());
      std::vector<uint8_t> out(back);
      uncompress(out.data(), &back, packed.data(), n);
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_LayersStreamZip_ZLib)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
