// HD Photo: a 24-megapixel lossless decode by our reader (the codec in its
// child process, rows into a bitmap) against a plain jxrlib decode of the same
// bytes into one buffer, in the same run. Wall time: our decode runs in a
// child process; the counter cpu_ms adds the child's processor time to ours.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_cpu.h"
#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/iewic.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"

extern "C" {
#include <JXRGlue.h>
}
#undef min
#undef max

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

const std::string& LosslessFile() {
  static const std::string bytes = [] {
    auto photo = SyntheticPhoto(kWidth, kHeight);
    TMemoryStream s;
    TIOParamsVals p;
    p.HDP_Lossless = true;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WriteHDPStream(s, *photo, p, progress);
    return aborting.load() ? std::string() : std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
  }();
  return bytes;
}

void BM_HDPDecode24MP_Ours(benchmark::State& state) {
  const std::string& file = LosslessFile();
  if (file.empty()) return state.SkipWithError("encoding failed");
  TBenchCpuCounter cpu(state);
  for (auto _ : state) {
    TIEMemStream s(file.data(), int64_t(file.size()));
    TIEBitmap bitmap;
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadHDPStream(s, &bitmap, params, false, progress);
    if (aborting.load() || bitmap.Width() != kWidth) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(kHeight - 1));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_HDPDecode24MP_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peer: jxrlib's own decoder over the bytes in memory, the whole frame
// into one 24-bit buffer in a single call.
void BM_HDPDecode24MP_PlainJxrlib(benchmark::State& state) {
  std::string file = LosslessFile();
  if (file.empty()) return state.SkipWithError("encoding failed");
  TBenchCpuCounter cpu(state);
  for (auto _ : state) {
    WMPStream* ws = nullptr;
    PKImageDecode* dec = nullptr;
    if (Failed(CreateWS_Memory(&ws, file.data(), file.size())) ||
        Failed(PKCodecFactory_CreateCodec(&IID_PKImageWmpDecode, reinterpret_cast<void**>(&dec))) ||
        Failed(dec->Initialize(dec, ws)))
      return state.SkipWithError("jxrlib cannot open the file");
    I32 w = 0, h = 0;
    dec->GetSize(dec, &w, &h);
    const U32 stride = U32((w * 3 + 127) / 128 * 128);
    // Not zero-filled first: our bitmap's pixels are not either (fresh pages).
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(stride) * size_t(h)]);
    PKRect rect{0, 0, w, h};
    if (Failed(dec->Copy(dec, &rect, pixels.get(), stride))) return state.SkipWithError("jxrlib decode failed");
    benchmark::DoNotOptimize(pixels.get());
    dec->Release(&dec);
    ws->Close(&ws);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_HDPDecode24MP_PlainJxrlib)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
