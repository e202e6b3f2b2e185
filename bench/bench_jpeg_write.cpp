// Encoding a 24-megapixel 24-bit image at quality 80 with SaveJpegStream,
// against two peers in the same run: libjpeg-turbo compressing the same rows
// directly (blue-green-red input, the same settings, output discarded), and
// the cjpeg program on the same pixels as a PPM (its time includes reading the
// file and starting the process).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "core/iebitmap.h"
#include "formats/jpegfilt.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"

namespace {

// The three benchmarks compress one generated image and differ in where the bytes go: a counting
// stream, a libjpeg destination that reuses its buffer, or /dev/null. The image is built on first
// use, ahead of the timed loops, and is only read afterwards. The byte totals are kept just so
// that the work has a visible result. Items are pixels, which makes the rates comparable.
constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// Counts the bytes and keeps none.
class TNullStream : public TStream {
public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    size_ += count;
    return count;
  }
  // Ignores its arguments and reports the end, which fits a writer that only appends; bytes
  // rewritten after a seek back would be counted again.
  int64_t Seek(int64_t, TSeekOrigin) override { return size_; }
  int64_t size_ = 0;
};

// A photo-like image: gradients, a little noise and some edges.
TIEBitmap& Image() {
  static std::unique_ptr<TIEBitmap> bmp;
  if (!bmp) {
    bmp = std::make_unique<TIEBitmap>(kWidth, kHeight, ie24RGB);
    uint32_t s = 1;
    for (int32_t y = 0; y < kHeight; y++) {
      uint8_t* row = bmp->GetScanline(y);
      for (int32_t x = 0; x < kWidth; x++) {
        // A linear congruential generator with a fixed seed, so the pixels are the same in each
        // run. The first step gives 134775814, whose bits 24 to 27 make n 8.
        s = s * 134775813u + 1u;
        const int n = int((s >> 24) & 15);
        row[3 * x] = uint8_t(x / 24 + n);
        row[3 * x + 1] = uint8_t(y / 16 + n);
        // Red alternates between two patterns in 200-pixel squares, which gives the hard edges. At
        // x 240, y 160 the sum 1 + 0 is odd, so n 5 gives 195. The gradients can pass 255 and
        // wrap: at x 5999 with n 15, blue is 249 + 15 = 264, stored as 8.
        row[3 * x + 2] = uint8_t(((x / 200 + y / 200) & 1) ? 200 - n : (x + y) / 40 + n);
      }
    }
  }
  return *bmp;
}

void BM_SaveJpegStream(benchmark::State& state) {
  TIEBitmap& bmp = Image();
  TIOParamsVals params;
  params.JPEG_Quality = 80;
  for (auto _ : state) {
    TNullStream s;
    std::atomic<bool> abort{false};
    TIOProgressRecord progress(nullptr, nullptr, &abort);
    SaveJpegStream(s, bmp, params, progress);
    if (abort.load()) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(s.size_);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_SaveJpegStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library alone: the same rows, the same settings, a discarding destination.
struct TDiscardDest {
  // Must stay the first member: the callbacks get a pointer to pub and cast it to the whole
  // struct.
  jpeg_destination_mgr pub;
  JOCTET buffer[65536];
  int64_t total = 0;
};

void BM_LibjpegTurboCompress(benchmark::State& state) {
  TIEBitmap& bmp = Image();
  for (auto _ : state) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    auto dest = std::make_unique<TDiscardDest>();
    dest->pub.init_destination = [](j_compress_ptr c) {
      auto* d = reinterpret_cast<TDiscardDest*>(c->dest);
      d->pub.next_output_byte = d->buffer;
      d->pub.free_in_buffer = sizeof d->buffer;
    };
    dest->pub.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto* d = reinterpret_cast<TDiscardDest*>(c->dest);
      // libjpeg calls this when the buffer is full, so all of it counts whatever free_in_buffer
      // says. Both fields must be reset before returning TRUE.
      d->total += sizeof d->buffer;
      d->pub.next_output_byte = d->buffer;
      d->pub.free_in_buffer = sizeof d->buffer;
      return TRUE;
    };
    dest->pub.term_destination = [](j_compress_ptr c) {
      auto* d = reinterpret_cast<TDiscardDest*>(c->dest);
      // Adds the partly filled last buffer. For 150000 bytes, two full buffers give 131072 and the
      // last has 46608 free, which adds 18928.
      d->total += int64_t(sizeof d->buffer - d->pub.free_in_buffer);
    };
    cinfo.dest = &dest->pub;
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_BGR;
    // Needs in_color_space already set, since it picks the JPEG colour space from it. Density and
    // quality come after, because this call resets them.
    jpeg_set_defaults(&cinfo);
    cinfo.density_unit = 1;
    cinfo.X_density = cinfo.Y_density = 300;
    jpeg_set_quality(&cinfo, 80, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, which ends the loop. The row pointer goes
    // straight into the bitmap, without a copy.
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = bmp.GetScanline(int32_t(cinfo.next_scanline));
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    benchmark::DoNotOptimize(dest->total);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_LibjpegTurboCompress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CjpegProgram(benchmark::State& state) {
  if (std::system("cjpeg -version >/dev/null 2>&1") != 0) {
    state.SkipWithError("cjpeg not installed");
    // After SkipWithError the loop ends without running its body.
    for (auto _ : state) {
    }
    return;
  }
  char path[] = "/tmp/lumaris-bench-jpegw-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    for (auto _ : state) {
    }
    return;
  }
  {
    FILE* f = fdopen(fd, "wb");
    std::fprintf(f, "P6\n%d %d\n255\n", kWidth, kHeight);
    std::vector<uint8_t> row(size_t(kWidth) * 3);
    TIEBitmap& bmp = Image();
    for (int32_t y = 0; y < kHeight; y++) {
      const uint8_t* s = bmp.GetScanline(y);
      for (int32_t x = 0; x < kWidth; x++) {
        // The bitmap stores blue first and PPM wants red first, so the outer bytes are swapped.
        row[3 * x] = s[3 * x + 2];
        row[3 * x + 1] = s[3 * x + 1];
        row[3 * x + 2] = s[3 * x];
      }
      std::fwrite(row.data(), 1, row.size(), f);
    }
    // Flushes the pixels and closes fd as well, so cjpeg finds the complete file.
    std::fclose(f);
  }
  const std::string cmd = std::string("cjpeg -quality 80 -outfile /dev/null ") + path;
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cjpeg failed");
  std::remove(path);
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_CjpegProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
