// Colour quantizer over a 12-megapixel photo: TIEQuantizer creation plus
// RGBIndex for every pixel, 256 colours, automatic method and quality, against
// ImageMagick's `convert +dither -colors 256` on the same pixels in the same
// run. A second pair runs an image of exactly 200 colours (the exact-colour
// path). ImageMagick runs as a process (no MagickCore headers are installed),
// so its times include reading and writing the 36 MB PPM files and starting
// the program; ours are in-process from pixels in memory to indexes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iequantizer.h"
#include "tests/common/ppm.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {
namespace fs = std::filesystem;

constexpr int32_t kWidth = 4000;
constexpr int32_t kHeight = 3000;
const char* const kConvert = "/usr/bin/convert";

// A private scratch folder, removed at exit.
TempDir& TheScratch() {
  static TempDir s("lumaris-bench-quant");
  return s;
}

bool HaveConvert() { return access(kConvert, X_OK) == 0; }


struct Fixture {
  std::unique_ptr<TIEBitmap> image;
  std::string ppm;  // the same pixels for ImageMagick
};

// The test images' 2000 x 1072 photo scaled to 4000 x 3000 by ImageMagick.
const Fixture& Photo() {
  static Fixture f;
  if (!f.image) {
    const std::string dir = TestImagesDir();
    f.ppm = TheScratch().Path() + "/photo.ppm";
    if (!dir.empty() && HaveConvert()) {
      const std::string cmd = std::string(kConvert) + " '" + dir + "/pillow/xmp_test.jpg' -resize " +
                              std::to_string(kWidth) + "x" + std::to_string(kHeight) + "! -depth 8 '" + f.ppm +
                              "' 2>/dev/null";
      if (std::system(cmd.c_str()) == 0) f.image = ReadPPM(f.ppm);
    }
    if (!f.image) {
      f.image = SyntheticPhoto(kWidth, kHeight);
      WritePPM(*f.image, f.ppm);
    }
  }
  return f;
}

// 200 colours in 20 x 10 patches with a repeating pattern inside each.
const Fixture& Exact200() {
  static Fixture f;
  if (!f.image) {
    f.image = std::make_unique<TIEBitmap>(kWidth, kHeight, ie24RGB);
    for (int32_t y = 0; y < kHeight; ++y) {
      TRGB* row = f.image->GetRGBRow(y);
      for (int32_t x = 0; x < kWidth; ++x) {
        const int c = ((y / 300) * 20 + x / 200 + (x + y) % 3) % 200;
        row[x] = TRGB{static_cast<uint8_t>(c * 37 % 256), static_cast<uint8_t>(c * 11 % 256),
                      static_cast<uint8_t>(c)};
      }
    }
    f.ppm = TheScratch().Path() + "/exact200.ppm";
    WritePPM(*f.image, f.ppm);
  }
  return f;
}

void RunOurs(benchmark::State& state, const Fixture& f) {
  TIEBitmap& img = *f.image;
  std::vector<TRGB> pal(256);
  std::vector<uint8_t> indexes(static_cast<size_t>(img.Width()));
  for (auto _ : state) {
    TIEQuantizer q(&img, pal.data(), 256);
    for (int32_t y = 0; y < img.Height(); ++y) {
      const TRGB* row = img.GetRGBRow(y);
      for (int32_t x = 0; x < img.Width(); ++x) indexes[x] = static_cast<uint8_t>(q.RGBIndex(row[x]));
      benchmark::DoNotOptimize(indexes.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * img.Width() * img.Height());
}

void RunConvert(benchmark::State& state, const Fixture& f) {
  if (!HaveConvert()) {
    state.SkipWithError("ImageMagick (/usr/bin/convert) not installed");
    return;
  }
  const std::string out = TheScratch().Path() + "/im-out.ppm";
  const std::string cmd = std::string(kConvert) + " '" + f.ppm + "' +dither -colors 256 '" + out + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("convert failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * f.image->Width() * f.image->Height());
}

void BM_QuantizerPhoto256(benchmark::State& state) { RunOurs(state, Photo()); }
void BM_ImageMagickPhoto256(benchmark::State& state) { RunConvert(state, Photo()); }
void BM_QuantizerExact200(benchmark::State& state) { RunOurs(state, Exact200()); }
void BM_ImageMagickExact200(benchmark::State& state) { RunConvert(state, Exact200()); }

// The box split at 256 colours (the automatic choice picks it below 128).
void BM_QuantizerPhoto256BoxSplit(benchmark::State& state) {
  IEQuantizerMethod = 1;
  RunOurs(state, Photo());
  IEQuantizerMethod = -1;
}

BENCHMARK(BM_QuantizerPhoto256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageMagickPhoto256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QuantizerPhoto256BoxSplit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizerExact200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageMagickExact200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}  // namespace
