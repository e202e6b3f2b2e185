// JPEG decoding of a 24-megapixel 4:2:0 photo (6000 x 4000, quality 90), made
// once per run by ImageMagick's convert from a real photo of the test-image
// folder (upscaled, with noise so the entropy data is photo-like): our
// LoadJpegStream at full size and at 1/8, against a plain libjpeg-turbo decode
// to blue-green-red rows in one buffer (integer DCT, the same memory source) in
// the same run. Skipped when convert or the photo is missing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <jpeglib.h>
}

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "formats/jpegfilt.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "tests/common/testimages.h"

namespace {

// The photo's bytes; empty when it could not be made.
const std::vector<uint8_t>& Photo() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out;
    const std::string dir = TestImagesDir();
    if (dir.empty()) return out;
    const std::string file = "/tmp/lumaris_bench_jpeg_" + std::to_string(getpid()) + ".jpg";
    const std::string cmd = "/usr/bin/convert '" + dir +
                            "/pillow/flower.jpg' -resize '6000x4000!' -attenuate 0.4 +noise Gaussian "
                            "-quality 90 -sampling-factor 2x2 '" + file + "' 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) {
      std::ifstream f(file, std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::remove(file.c_str());
    return out;
  }();
  return bytes;
}

// One decode of the photo into bmp; false when it failed.
bool DecodeOnce(const std::vector<uint8_t>& jpeg, TIEBitmap& bmp, uint8_t scale) {
  TIEMemStream stream(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  TIOParamsVals params;
  params.JPEG_Scale = scale;
  std::atomic<bool> abort{false};
  TIOProgressRecord progress(nullptr, nullptr, &abort);
  const int rows =
      LoadJpegStream(stream, nullptr, &bmp, params, progress, false, false, true, false, true, true, -1, false);
  return !abort.load() && rows > 0;
}

void Ours(benchmark::State& state, uint8_t scale) {
  const std::vector<uint8_t>& jpeg = Photo();
  if (jpeg.empty()) {
    state.SkipWithError("could not make the photo (convert or the test images missing)");
    return;
  }
  IEFileThresholdOverride = int64_t{1} << 40;  // memory storage, as the peer's buffer
  // The bitmap keeps its block between decodes of the same size; the first
  // decode, which allocates and touches it, runs before the timing, as the
  // peer's buffer is made before it.
  TIEBitmap bmp;
  if (!DecodeOnce(jpeg, bmp, scale)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    if (!DecodeOnce(jpeg, bmp, scale)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  IEFileThresholdOverride = -1;
  state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}

void Peer(benchmark::State& state, unsigned denom) {
  const std::vector<uint8_t>& jpeg = Photo();
  if (jpeg.empty()) {
    state.SkipWithError("could not make the photo (convert or the test images missing)");
    return;
  }
  // One buffer for all decodes, made and touched before the timing.
  std::vector<uint8_t> buffer(size_t{6000} * 4000 * 3);
  std::vector<JSAMPROW> rows(4000);
  for (auto _ : state) {
    uint8_t* out = buffer.data();
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGR;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
    jpeg_start_decompress(&cinfo);
    const size_t stride = size_t{cinfo.output_width} * 3;
    for (JDIMENSION y = 0; y < cinfo.output_height; y++) rows[y] = out + y * stride;
    while (cinfo.output_scanline < cinfo.output_height)
      jpeg_read_scanlines(&cinfo, rows.data() + cinfo.output_scanline, cinfo.output_height - cinfo.output_scanline);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}

void BM_JpegLoadFull(benchmark::State& state) { Ours(state, 1); }
void BM_JpegLoadEighth(benchmark::State& state) { Ours(state, 4); }
void BM_JpegLoadFull_LibjpegTurbo(benchmark::State& state) { Peer(state, 1); }
void BM_JpegLoadEighth_LibjpegTurbo(benchmark::State& state) { Peer(state, 8); }
BENCHMARK(BM_JpegLoadFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegLoadFull_LibjpegTurbo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegLoadEighth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegLoadEighth_LibjpegTurbo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
