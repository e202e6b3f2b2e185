// The libpng peer of the PNG-writing benchmarks: a plain row loop that writes
// a 24-bit image into a memory stream at a compression level and row filter.
#pragma once
#include <benchmark/benchmark.h>

#include <png.h>

#include <csetjmp>
#include <cstdint>

#include "core/iebitmap.h"
#include "platform/base/stream.h"

namespace libpngpeer {

inline void Write(png_structp png, png_bytep data, size_t n) {
  static_cast<TMemoryStream*>(png_get_io_ptr(png))->Write(data, static_cast<int64_t>(n));
}
inline void Flush(png_structp) {}

// Level 0-9 and a PNG_FILTER_* mask; withChunks adds the pHYs and bKGD chunks
// our writer stores. False when libpng failed.
inline bool EncodeRows(png_structp png, png_infop info, TIEBitmap& image, TMemoryStream& out, int level, int filter,
                       bool withChunks) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, Write, Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.Width()), static_cast<png_uint_32>(image.Height()), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (withChunks) {
    png_set_pHYs(png, info, 3780, 3780, PNG_RESOLUTION_METER);
    png_color_16 bg{};
    png_set_bKGD(png, info, &bg);
  }
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int32_t y = 0; y < image.Height(); ++y) png_write_row(png, image.GetScanline(y));
  png_write_end(png, nullptr);
  return true;
}

// One timed encode per iteration into a stream reused from the last; the
// "bytes" counter is the file's size.
inline void TimeEncode(benchmark::State& state, TIEBitmap& image, int level, int filter, bool withChunks) {
  TMemoryStream out;
  out.SetSize(int64_t(image.Width()) * image.Height() * 4);
  for (auto _ : state) {
    out.SetPosition(0);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = EncodeRows(png, info, image, out, level, filter, withChunks);
    png_destroy_write_struct(&png, &info);
    if (!ok) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(out.Memory());
  }
  state.counters["bytes"] = static_cast<double>(out.Position());
}

}  // namespace libpngpeer
