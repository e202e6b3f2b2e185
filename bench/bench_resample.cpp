// The resampling engine against its peers in the same run, on a 6000 x 4000
// synthetic photo (ie24RGB). Pillow's figures are the processor time of its
// resize (it runs on one thread); ours give real time and the process's
// processor time (CPU column), so one-worker cases compare on a busy machine too:
//   - 6000 x 4000 -> 1500 x 1000 with rfLanczos3 and rfBicubic, one worker and
//     all cores, against Pillow's resize (one thread; a python3 child that
//     times only the resize) and libvips' vips_resize (all cores, image in
//     memory, gap 0: its default gap shrinks by a box filter first, which is
//     other work; left out when libvips is missing);
//   - the zoomed repaints of the editing view: the whole image fitted to
//     1620 x 1080 and a 960 x 540 region enlarged to 1920 x 1080, worker start
//     included, against Pillow's resize of the same image or region;
//   - rfFastLinear to a 160 x 107 thumbnail against Pillow's BOX.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "processing/ieresample.h"
#include "tests/common/ppm.h"
#include "bench/bench_peer.h"
#include "bench/bench_photo.h"

#ifdef LUMARIS_HAVE_VIPS
#include <vips/vips.h>
#endif

namespace {

constexpr int32_t kWidth = 6000, kHeight = 4000;

TIEBitmap& Photo() {
  static std::unique_ptr<TIEBitmap> photo = MemoryPhoto(kWidth, kHeight);
  return *photo;
}

// The 960 x 540 region at (2000, 1500) of the photo, as the render core hands it over.
TIEBitmap& Region() {
  static std::unique_ptr<TIEBitmap> region = [] {
    auto r = std::make_unique<TIEBitmap>(960, 540, ie24RGB);
    Photo().CopyRectTo(r.get(), 2000, 1500, 0, 0, 960, 540);
    return r;
  }();
  return *region;
}

// The photo as a PPM file for the python3 child, removed at exit.
struct PhotoFile {
  std::string path;
  PhotoFile() {
    path = "/tmp/lumaris_bench_resample_" + std::to_string(getpid()) + ".ppm";
    if (!WritePPM(Photo(), path)) path.clear();
  }
  ~PhotoFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};
const std::string& PhotoPath() {
  static PhotoFile file;
  return file.path;
}

void Ours(benchmark::State& state, TIEBitmap& source, int32_t w, int32_t h, TResampleFilter filter, int32_t threads) {
  IEResampleThreadCount = threads;
  TIEBitmap target(w, h, ie24RGB);
  for (auto _ : state) {
    if (!_ResampleEx(&source, &target, filter, nullptr, nullptr)) {
      state.SkipWithError("the engine wrote nothing");
      break;
    }
    benchmark::ClobberMemory();
  }
  IEResampleThreadCount = 0;
  state.SetItemsProcessed(state.iterations() * int64_t{source.Width()} * source.Height());
}

// Pillow: setup runs on `im` (the photo, loaded) before the clock starts; the
// statement is timed.
void Pillow(benchmark::State& state, const std::string& setup, const std::string& statement) {
  const std::string& photo = PhotoPath();
  if (photo.empty()) {
    state.SkipWithError("cannot write the photo");
    return;
  }
  TimePillowScript(state, "resample",
                   "im=Image.open(sys.argv[1]); im.load()\n" + setup +
                       "\n"
                       "best=1e9\n"
                       "for _ in range(3):\n"
                       " t=time.process_time(); r=" +
                       statement +
                       "; best=min(best,time.process_time()-t)\n"
                       "print(best)\n",
                   photo);
}

// ---- 6000 x 4000 -> 1500 x 1000 ----
void BM_ResampleLanczos3_1Worker(benchmark::State& s) { Ours(s, Photo(), 1500, 1000, rfLanczos3, 1); }
void BM_ResampleLanczos3_AllCores(benchmark::State& s) { Ours(s, Photo(), 1500, 1000, rfLanczos3, 0); }
void BM_ResampleLanczos3_Pillow(benchmark::State& s) { Pillow(s, "", "im.resize((1500,1000), Image.LANCZOS)"); }
void BM_ResampleBicubic_1Worker(benchmark::State& s) { Ours(s, Photo(), 1500, 1000, rfBicubic, 1); }
void BM_ResampleBicubic_AllCores(benchmark::State& s) { Ours(s, Photo(), 1500, 1000, rfBicubic, 0); }
void BM_ResampleBicubic_Pillow(benchmark::State& s) { Pillow(s, "", "im.resize((1500,1000), Image.BICUBIC)"); }
BENCHMARK(BM_ResampleLanczos3_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleLanczos3_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleLanczos3_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_ResampleBicubic_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleBicubic_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleBicubic_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// ---- Zoomed repaints ----
void BM_ResampleFit_1Worker(benchmark::State& s) { Ours(s, Photo(), 1620, 1080, rfLanczos3, 1); }
void BM_ResampleFit_AllCores(benchmark::State& s) { Ours(s, Photo(), 1620, 1080, rfLanczos3, 0); }
void BM_ResampleFit_Pillow(benchmark::State& s) { Pillow(s, "", "im.resize((1620,1080), Image.LANCZOS)"); }
void BM_ResampleZoom200_1Worker(benchmark::State& s) { Ours(s, Region(), 1920, 1080, rfLanczos3, 1); }
void BM_ResampleZoom200_AllCores(benchmark::State& s) { Ours(s, Region(), 1920, 1080, rfLanczos3, 0); }
void BM_ResampleZoom200_Pillow(benchmark::State& s) {
  Pillow(s, "reg=im.crop((2000,1500,2960,2040)); reg.load()", "reg.resize((1920,1080), Image.LANCZOS)");
}
BENCHMARK(BM_ResampleFit_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleFit_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleFit_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_ResampleZoom200_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleZoom200_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleZoom200_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// ---- Thumbnail ----
void BM_ResampleThumbFastLinear(benchmark::State& s) { Ours(s, Photo(), 160, 107, rfFastLinear, 1); }
void BM_ResampleThumbFastLinear_AllCores(benchmark::State& s) { Ours(s, Photo(), 160, 107, rfFastLinear, 0); }
void BM_ResampleThumbFastLinear_PillowBox(benchmark::State& s) { Pillow(s, "", "im.resize((160,107), Image.BOX)"); }
BENCHMARK(BM_ResampleThumbFastLinear)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleThumbFastLinear_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleThumbFastLinear_PillowBox)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

#ifdef LUMARIS_HAVE_VIPS
// libvips on the photo in memory, every core; the result is written to memory
// so the lazy pipeline runs; the operation cache is off.
void Vips(benchmark::State& state, VipsKernel kernel) {
  static const bool started = [] {
    if (VIPS_INIT("lumaris_bench")) return false;
    vips_cache_set_max(0);
    return true;
  }();
  if (!started) {
    state.SkipWithError("libvips did not start");
    return;
  }
  TIEBitmap& photo = Photo();
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int32_t y = 0; y < kHeight; ++y) {
    const uint8_t* row = photo.GetScanline(y);
    uint8_t* d = pixels.data() + static_cast<size_t>(y) * kWidth * 3;
    for (int32_t x = 0; x < kWidth; ++x) {  // B, G, R to R, G, B
      d[3 * x] = row[3 * x + 2];
      d[3 * x + 1] = row[3 * x + 1];
      d[3 * x + 2] = row[3 * x];
    }
  }
  for (auto _ : state) {
    VipsImage* in = vips_image_new_from_memory(pixels.data(), pixels.size(), kWidth, kHeight, 3, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    const int rc = vips_resize(in, &out, 0.25, "kernel", kernel, "gap", 0.0, nullptr);
    size_t size = 0;
    void* result = rc == 0 ? vips_image_write_to_memory(out, &size) : nullptr;
    g_free(result);
    if (out) g_object_unref(out);
    g_object_unref(in);
    if (!result) {
      state.SkipWithError("vips_resize failed");
      break;
    }
  }
}
void BM_ResampleLanczos3_VipsGap0(benchmark::State& s) { Vips(s, VIPS_KERNEL_LANCZOS3); }
void BM_ResampleBicubic_VipsGap0(benchmark::State& s) { Vips(s, VIPS_KERNEL_CUBIC); }
BENCHMARK(BM_ResampleLanczos3_VipsGap0)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_ResampleBicubic_VipsGap0)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
#endif

}  // namespace
