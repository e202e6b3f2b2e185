// Reading a 24-megapixel RGBA PNG: ReadPNGStream (into a TIEBitmap with an
// alpha plane) against a plain libpng row loop decoding the same bytes into
// one RGBA buffer, in the same run. The file is made once with libpng (photo-
// like gradients with sensor noise and a soft alpha ramp, libpng's default
// level and filters) in a scratch folder and read into memory, so neither
// side measures the disk.
#include <benchmark/benchmark.h>

#include <png.h>

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/common/testutil.h"
#include "core/iebitmap.h"
#include "formats/pngfilt.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"

namespace {
constexpr int32_t kWidth = 6000, kHeight = 4000;

bool EncodeRows(png_structp png, png_infop info, FILE* f, std::vector<uint8_t>* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  uint32_t s = 1;
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t* p = row->data();
    for (int32_t x = 0; x < kWidth; ++x, p += 4) {
      for (int c = 0; c < 3; ++c) {
        s = s * 134775813u + 1u;
        p[c] = static_cast<uint8_t>(x / 32 + y / 24 + c * 40 + ((s >> 24) & 7));
      }
      p[3] = static_cast<uint8_t>((x + y) / 40);
    }
    png_write_row(png, row->data());
  }
  png_write_end(png, nullptr);
  return true;
}

// The file's bytes, made on first use in a scratch folder (removed again).
const std::vector<uint8_t>& PngBytes() {
  static std::vector<uint8_t>* bytes = nullptr;
  if (!bytes) {
    bytes = new std::vector<uint8_t>;
    TempDir dir("lumaris-bench-png");
    const std::string path = dir.File("rgba24mp.png");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return *bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> row(size_t(kWidth) * 4);
    const bool ok = EncodeRows(png, info, f, &row);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    if (!ok) return *bytes;
    TMemoryStream s;
    s.LoadFromFile(path);
    bytes->assign(s.Memory(), s.Memory() + s.Size());
  }
  return *bytes;
}

void BM_ReadPNGStream(benchmark::State& state) {
  const auto& bytes = PngBytes();
  if (bytes.empty()) {
    state.SkipWithError("could not make the file");
    return;
  }
  TMemoryStream in;
  in.Write(bytes.data(), int64_t(bytes.size()));
  for (auto _ : state) {
    in.SetPosition(0);
    TIEBitmap bmp;
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadPNGStream(in, &bmp, params, false, progress);
    if (aborting.load() || bmp.Width() != kWidth || !bmp.HasAlphaChannel()) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(bmp.GetScanline(kHeight - 1));
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

struct PeerSource {
  const uint8_t* data;
  size_t size, pos;
};

void PeerRead(png_structp png, png_bytep out, size_t n) {
  auto* src = static_cast<PeerSource*>(png_get_io_ptr(png));
  if (n > src->size - src->pos) png_error(png, "short read");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// Plain libpng: header, then every row into one RGBA buffer, then the end.
bool PeerDecode(png_structp png, png_infop info, PeerSource* src, std::vector<uint8_t>* pixels) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, src, PeerRead);
  png_read_info(png, info);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  pixels->resize(rowBytes * height);
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels->data() + rowBytes * y, nullptr);
  png_read_end(png, nullptr);
  return true;
}

void BM_ReadPNG_LibpngRowLoop(benchmark::State& state) {
  const auto& bytes = PngBytes();
  if (bytes.empty()) {
    state.SkipWithError("could not make the file");
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> pixels;
    PeerSource src{bytes.data(), bytes.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = PeerDecode(png, info, &src, &pixels);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok || pixels.size() != size_t(kWidth) * kHeight * 4) {
      state.SkipWithError("libpng failed");
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

BENCHMARK(BM_ReadPNGStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPNG_LibpngRowLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
