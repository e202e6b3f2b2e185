// TIFF LZW on a 24-megapixel RGB photo in strips of 4 rows (72 KB): our
// decoder asked row by row, as the TIFF reader does, and our encoder fed row
// by row, against libtiff's TIFFReadEncodedStrip and TIFFWriteEncodedStrip on
// the same pixels in the same run. libtiff's file lives in a scratch folder
// (its reads are memory-mapped); ours read and write memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_libtiff_peer.h"
#include "core/iebitmap.h"
#include "formats/tiflzw.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "tests/common/testutil.h"

namespace {
// A row is 18,000 bytes and a strip 72,000, so the picture makes 1,000 strips. kHeight must stay a
// multiple of kRowsPerStrip, because the loops below take full strips only and have no case for a
// shorter last one.
constexpr int32_t kWidth = 6000, kHeight = 4000, kRowsPerStrip = 4;
constexpr size_t kRowLength = size_t(kWidth) * 3;

// Built on the first call and kept for the rest of the process. Rows are packed without gaps, so
// row y starts at kRowLength * y and a whole decoded picture can be compared with one vector
// comparison.
const std::vector<uint8_t>& Pixels() {
  static std::vector<uint8_t>* pixels = nullptr;
  if (!pixels) {
    pixels = new std::vector<uint8_t>(kRowLength * kHeight);
    auto photo = SyntheticPhoto(kWidth, kHeight);
    for (int32_t y = 0; y < kHeight; ++y)
      std::memcpy(pixels->data() + kRowLength * y, photo->GetScanline(y), kRowLength);
  }
  return *pixels;
}

// Our strips: each strip's code stream.
const std::vector<std::vector<uint8_t>>& Strips() {
  // Coded once and then reused, so the decoding benchmark can fetch the strips before its timed
  // loop starts.
  static std::vector<std::vector<uint8_t>>* strips = nullptr;
  if (!strips) {
    strips = new std::vector<std::vector<uint8_t>>;
    const auto& px = Pixels();
    for (int32_t y = 0; y < kHeight; y += kRowsPerStrip) {
      TMemoryStream out;
      // A null state starts each strip afresh; the four row calls then share it, which makes them
      // one code stream.
      TIFFLZWCompState* state = nullptr;
      for (int32_t r = y; r < y + kRowsPerStrip; ++r)
        TIFFLZWCompress(px.data() + kRowLength * r, int64_t(kRowLength), out, state, nullptr);
      // The call without data ends the strip, so it has to come before the stream's memory is
      // copied.
      TIFFLZWCompress(nullptr, 0, out, state, nullptr);
      const uint8_t* p = static_cast<const uint8_t*>(out.Memory());
      strips->emplace_back(p, p + out.Size());
    }
  }
  return *strips;
}

void BM_TIFFLZWDecode(benchmark::State& st) {
  const auto& strips = Strips();
  std::vector<uint8_t> out(kRowLength * kHeight);
  for (auto _ : st) {
    uint8_t* dst = out.data();
    for (const auto& s : strips) {
      // Each strip is decoded on its own, from a null state. The same state goes through all four
      // row calls, so each call continues after the row before.
      TIFFLZWDecompState* state = nullptr;
      for (int r = 0; r < kRowsPerStrip; ++r, dst += kRowLength) {
        const uint8_t* row = TIFFLZWDecompress(s.data(), int64_t(s.size()), int64_t(kRowLength), state, 1);
        // dst advances even when no row comes back, so later rows keep their place in the picture.
        if (row) std::memcpy(dst, row, kRowLength);
      }
      TIFFLZWDecompress(nullptr, 0, 0, state, 1);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Checked after the loop, so the comparison is not timed.
  if (out != Pixels()) st.SkipWithError("round trip differs");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_TIFFLZWDecode)->Unit(benchmark::kMillisecond);

void BM_TIFFLZWEncode(benchmark::State& st) {
  const auto& px = Pixels();
  int64_t bytes = 0;
  // One output buffer for the run, as the peer's file stays in the page cache.
  TMemoryStream out;
  out.SetSize(int64_t(px.size()));
  for (auto _ : st) {
    out.SetPosition(0);
    for (int32_t y = 0; y < kHeight; y += kRowsPerStrip) {
      TIFFLZWCompState* state = nullptr;
      for (int32_t r = y; r < y + kRowsPerStrip; ++r)
        TIFFLZWCompress(px.data() + kRowLength * r, int64_t(kRowLength), out, state, nullptr);
      TIFFLZWCompress(nullptr, 0, out, state, nullptr);
    }
    // The position, not the size, gives the coded length: the stream was sized to the raw
    // 72,000,000 bytes beforehand. Coded strips totalling 36,000,000 bytes would give a ratio of
    // 2.
    bytes = out.Position();
  }
  st.counters["ratio"] = double(px.size()) / double(bytes);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(px.size()));
}
BENCHMARK(BM_TIFFLZWEncode)->Unit(benchmark::kMillisecond);

#ifdef LUMARIS_HAVE_LIBTIFF
TIFF* OpenForWrite(const std::string& path) {
  TIFF* t = OpenRgbTiffForWrite(path, kWidth, kHeight, COMPRESSION_LZW);
  if (!t) return nullptr;
  // The strip height has to be set before the first strip is written, as libtiff fixes the strip
  // layout then.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
  return t;
}

bool WriteLibtiff(const std::string& path) {
  TIFF* t = OpenForWrite(path);
  if (!t) return false;
  const auto& px = Pixels();
  const tmsize_t stripBytes = tmsize_t(kRowLength) * kRowsPerStrip;
  bool ok = true;
  // Strip s starts at stripBytes * s, so strip 2 starts at byte 144,000, which is row 8. A
  // negative result ends the loop, and the file is still closed.
  for (int32_t s = 0; s < kHeight / kRowsPerStrip && ok; ++s)
    ok = TIFFWriteEncodedStrip(t, s, const_cast<uint8_t*>(px.data()) + stripBytes * s, stripBytes) >= 0;
  TIFFClose(t);
  return ok;
}

void BM_TIFFLZWDecode_libtiff(benchmark::State& st) {
  TempDir dir("lumaris-bench-lzw");
  const std::string path = dir.File("photo.tif");
  // The file is written before timing starts; the loop then reads all strips through one open
  // handle.
  if (!WriteLibtiff(path)) {
    st.SkipWithError("libtiff could not write");
    return;
  }
  TIFF* t = TIFFOpen(path.c_str(), "r");
  std::vector<uint8_t> out(kRowLength * kHeight);
  const tmsize_t stripBytes = tmsize_t(kRowLength) * kRowsPerStrip;
  for (auto _ : st) {
    for (int32_t s = 0; s < kHeight / kRowsPerStrip; ++s)
      TIFFReadEncodedStrip(t, s, out.data() + stripBytes * s, stripBytes);
    benchmark::DoNotOptimize(out.data());
  }
  TIFFClose(t);
  if (out != Pixels()) st.SkipWithError("libtiff's pixels differ");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_TIFFLZWDecode_libtiff)->Unit(benchmark::kMillisecond);

// Each round times the whole of WriteLibtiff, so opening and closing the file count as well as the
// coding.
void BM_TIFFLZWEncode_libtiff(benchmark::State& st) {
  TempDir dir("lumaris-bench-lzw");
  const std::string path = dir.File("photo.tif");
  for (auto _ : st)
    if (!WriteLibtiff(path)) st.SkipWithError("libtiff could not write");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(Pixels().size()));
}
BENCHMARK(BM_TIFFLZWEncode_libtiff)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
