// Pixel-format conversion of a 24-megapixel image (6000 x 4000): true colour to
// gray, gray to true colour and CMYK to true colour, against Pillow's
// convert("L"), convert("RGB") and ImageCms.profileToProfile in the same run.
// Pillow runs in a python3 child that times only the conversion itself
// (manual time); it is skipped when python3 or Pillow is missing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/iebitmap.h"
#include "core/iecmyk.h"
#include "bench/bench_peer.h"

namespace {
constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

void FillPattern(TIEBitmap& b) {
  uint32_t s = 1;
  const int64_t used = int64_t{kWidth} * b.BitCount() / 8;
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t* r = b.GetScanline(y);
    for (int64_t i = 0; i < used; ++i) {
      s = s * 134775813u + 1u;
      r[i] = static_cast<uint8_t>((i / 7 + y / 5) ^ ((s >> 24) & 15));
    }
  }
}

void Convert(benchmark::State& state, TIEPixelFormat from, TIEPixelFormat to) {
  IEFileThresholdOverride = int64_t{1} << 40;  // memory storage
  TIEBitmap source(kWidth, kHeight, from);
  FillPattern(source);
  if (from == ieCMYK) EnsureDefaultCMYKProfile();
  TIEBitmap target(kWidth, kHeight, to);
  for (auto _ : state) {
    if (!target.CopyAndConvertFormat(&source)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  IEFileThresholdOverride = -1;
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_ConvertRGBToGray(benchmark::State& state) { Convert(state, ie24RGB, ie8g); }
void BM_ConvertGrayToRGB(benchmark::State& state) { Convert(state, ie8g, ie24RGB); }
void BM_ConvertCMYKToRGB(benchmark::State& state) { Convert(state, ieCMYK, ie24RGB); }
BENCHMARK(BM_ConvertRGBToGray)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertGrayToRGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertCMYKToRGB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pillow: mode of the source, and the statement timed on image `im` (argv[1]
// is the CMYK profile's path when one is given).
void Pillow(benchmark::State& state, const char* mode, const char* statement, const std::string& arg = "") {
  const std::string body = std::string("from PIL import ImageCms\n"
                                       "mode='") +
                           mode +
                           "'\n"
                           "nb=len(Image.new(mode,(1,1)).tobytes())\n"
                           "im=Image.frombytes(mode,(6000,4000),(bytes(range(256))*(6000*4000*nb//256+1))[:6000*4000*nb])\n"
                           "t=time.perf_counter(); r=" +
                           statement + "; print(time.perf_counter()-t)\n";
  TimePillowScript(state, "convert", body, arg.empty() ? "" : "'" + arg + "'");
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_PillowRGBToGray(benchmark::State& state) { Pillow(state, "RGB", "im.convert('L')"); }
void BM_PillowGrayToRGB(benchmark::State& state) { Pillow(state, "L", "im.convert('RGB')"); }
void BM_PillowCMYKToRGB(benchmark::State& state) {
  // The same built-in printer profile to sRGB.
  std::vector<uint8_t> profile;
  IEGetDefaultCMYKProfileBytes(profile);
  const std::string icc = "/tmp/lumaris_bench_convert_" + std::to_string(getpid()) + ".icc";
  FILE* f = std::fopen(icc.c_str(), "wb");
  if (!f || std::fwrite(profile.data(), 1, profile.size(), f) != profile.size()) {
    if (f) std::fclose(f);
    state.SkipWithError("cannot write the profile");
    return;
  }
  std::fclose(f);
  Pillow(state, "CMYK",
         "ImageCms.profileToProfile(im, ImageCms.getOpenProfile(sys.argv[1]), ImageCms.createProfile('sRGB'), "
         "outputMode='RGB')",
         icc);
  std::remove(icc.c_str());
}
BENCHMARK(BM_PillowRGBToGray)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PillowGrayToRGB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PillowCMYKToRGB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}  // namespace
