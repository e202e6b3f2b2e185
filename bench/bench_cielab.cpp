// 12 Mpx of photo-like 24-bit pixels converted to the ieCIELab bytes, row by
// row, against LittleCMS 2 transforming the same rows from its built-in sRGB
// profile to 8-bit Lab (D50, its own encoding) in the same run.
#include <benchmark/benchmark.h>

#include <lcms2.h>

#include <cstdint>
#include <vector>

#include "core/iehelpers.h"
#include "core/iebitmap.h"
#include "tests/common/ppm.h"

namespace {
constexpr int64_t kWidth = 4000;
constexpr int64_t kHeight = 3000;

// Smooth gradients with sensor noise, stored B, G, R as ie24RGB rows.
const std::vector<TRGB>& Pixels() {
  static std::vector<TRGB> px;
  if (px.empty()) {
    const auto photo = SyntheticPhoto(kWidth, kHeight);
    px.reserve(static_cast<size_t>(kWidth * kHeight));
    for (int32_t y = 0; y < kHeight; ++y) px.insert(px.end(), photo->GetRGBRow(y), photo->GetRGBRow(y) + kWidth);
  }
  return px;
}

void BM_IERGBToCIELab(benchmark::State& state) {
  const auto& px = Pixels();
  std::vector<uint8_t> lab(static_cast<size_t>(kWidth * 3));
  for (auto _ : state) {
    for (int64_t y = 0; y < kHeight; ++y) {
      IERGBRowToCIELab(lab.data(), px.data() + y * kWidth, kWidth);
      benchmark::DoNotOptimize(lab.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_IERGBToCIELab)->Unit(benchmark::kMillisecond)->UseRealTime();

// The single-pixel entry point, as the pixel-format conversion calls it.
void BM_IERGBToCIELabPerPixel(benchmark::State& state) {
  const auto& px = Pixels();
  std::vector<uint8_t> lab(static_cast<size_t>(kWidth * 3));
  for (auto _ : state) {
    for (int64_t y = 0; y < kHeight; ++y) {
      const TRGB* row = px.data() + y * kWidth;
      for (int64_t x = 0; x < kWidth; ++x) IERGBToCIELab(lab.data() + x * 3, TRGBToPacked(row[x]));
      benchmark::DoNotOptimize(lab.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_IERGBToCIELabPerPixel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LittleCMS_sRGBToLab8(benchmark::State& state) {
  const auto& px = Pixels();
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE labp = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM t = cmsCreateTransform(srgb, TYPE_BGR_8, labp, TYPE_Lab_8, INTENT_PERCEPTUAL, 0);
  std::vector<uint8_t> lab(static_cast<size_t>(kWidth * 3));
  for (auto _ : state) {
    for (int64_t y = 0; y < kHeight; ++y) {
      cmsDoTransform(t, px.data() + y * kWidth, lab.data(), static_cast<cmsUInt32Number>(kWidth));
      benchmark::DoNotOptimize(lab.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  cmsDeleteTransform(t);
  cmsCloseProfile(labp);
  cmsCloseProfile(srgb);
}
BENCHMARK(BM_LittleCMS_sRGBToLab8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
