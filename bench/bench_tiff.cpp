// TIFF pages of a 24-megapixel RGB photo, our reader and writer against
// libtiff in the same run:
//   saves: LZW (with the horizontal predictor, as we write it) and Deflate
//   strips of ~512 KB, against TIFFWriteEncodedStrip with the same tags;
//   loads: LZW strips, Deflate strips and 256 x 256 Deflate tiles of one file
//   written by libtiff, against TIFFReadEncodedStrip / TIFFReadEncodedTile
//   with each strip's or tile's rows put into a same-sized image in our byte
//   order (B, G, R), as our reader does; Deflate once through
//   libdeflate (libtiff's default) and once through zlib, which ours uses.
// Ours work on memory streams; libtiff's file lives in a scratch folder (its
// reads are memory-mapped, its writes go to the page cache).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "formats/tiffilt.h"
#include "formats/tiflzw.h"
#include "platform/base/stream.h"
#include "bench/bench_harness.h"
#include "bench/bench_libtiff_peer.h"
#include "tests/common/ppm.h"
#include "tests/common/testutil.h"


namespace {
constexpr int32_t kWidth = 6000, kHeight = 4000;
constexpr size_t kRowLength = size_t(kWidth) * 3;
// Our writer's strips: 524,288 bytes of rows.
constexpr int32_t kRowsPerStrip = int32_t(524288 / kRowLength);

TIEBitmap& Photo() {
  static TIEBitmap* photo = SyntheticPhoto(kWidth, kHeight).release();
  return *photo;
}

// The photo as R, G, B rows (what libtiff is given and gives back).
const std::vector<uint8_t>& RgbPixels() {
  static std::vector<uint8_t>* px = nullptr;
  if (!px) {
    px = new std::vector<uint8_t>(kRowLength * kHeight);
    for (int32_t y = 0; y < kHeight; ++y) {
      const uint8_t* s = Photo().GetScanline(y);
      uint8_t* d = px->data() + kRowLength * y;
      for (int32_t x = 0; x < kWidth; ++x) d[x * 3] = s[x * 3 + 2], d[x * 3 + 1] = s[x * 3 + 1], d[x * 3 + 2] = s[x * 3];
    }
  }
  return *px;
}

// TIFF_Compression 5 (LZW) or 9 (Deflate, zlib's default level).
void SaveOurs(benchmark::State& st, int compression) {
  TIEBitmap& photo = Photo();
  int64_t bytes = 0;
  // One block reused, as a file's pages stay cached between runs.
  TMemoryStream out;
  out.SetSize(int64_t(kRowLength) * kHeight);
  for (auto _ : st) {
    out.SetPosition(0);
    TIOParamsVals p;
    p.TIFF_Compression = uint8_t(compression);
    p.TIFF_LZWCompress = TIFFLZWCompress;  // the program's start-up installs it
    std::atomic<bool> abort{false};
    TIOProgressRecord pr(nullptr, nullptr, &abort);
    if (SaveTiffStream(out, 0, &photo, p, pr) != 1) st.SkipWithError("save failed");
    bytes = out.Position();
  }
  st.counters["ratio"] = double(kRowLength * kHeight) / double(bytes);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kRowLength * kHeight));
}
void BM_TIFFSaveLZW(benchmark::State& st) { SaveOurs(st, 5); }
void BM_TIFFSaveDeflate(benchmark::State& st) { SaveOurs(st, 9); }
BENCHMARK(BM_TIFFSaveLZW)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFSaveDeflate)->Unit(benchmark::kMillisecond);

#ifdef LUMARIS_HAVE_LIBTIFF
// libtiff writes the photo: strips of kRowsPerStrip rows, or 256 x 256 tiles.
bool WriteLibtiff(const std::string& path, uint16_t compression, uint16_t predictor, bool tiles,
                  int subcodec = DEFLATE_SUBCODEC_ZLIB) {
  TIFF* t = OpenRgbTiffForWrite(path, kWidth, kHeight, compression);
  if (!t) return false;
  if (predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
  if (compression == COMPRESSION_ADOBE_DEFLATE) {
    // zlib's default level through zlib, as ours; libdeflate shown apart.
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, 6);
    TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, subcodec);
  }
  const auto& px = RgbPixels();
  bool ok = true;
  if (tiles) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 256);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 256);
    std::vector<uint8_t> tile(256 * 256 * 3);
    for (int32_t ty = 0; ty < kHeight && ok; ty += 256)
      for (int32_t tx = 0; tx < kWidth && ok; tx += 256) {
        std::fill(tile.begin(), tile.end(), 0);
        for (int32_t r = 0; r < 256 && ty + r < kHeight; ++r)
          std::memcpy(tile.data() + size_t(r) * 768, px.data() + kRowLength * (ty + r) + size_t(tx) * 3,
                      size_t(std::min(256, kWidth - tx)) * 3);
        ok = TIFFWriteEncodedTile(t, TIFFComputeTile(t, uint32_t(tx), uint32_t(ty), 0, 0), tile.data(),
                                  tmsize_t(tile.size())) >= 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    const int32_t strips = (kHeight + kRowsPerStrip - 1) / kRowsPerStrip;
    for (int32_t s = 0; s < strips && ok; ++s) {
      const int32_t rows = std::min(kRowsPerStrip, kHeight - s * kRowsPerStrip);
      ok = TIFFWriteEncodedStrip(t, uint32_t(s), const_cast<uint8_t*>(px.data()) + kRowLength * s * kRowsPerStrip,
                                 tmsize_t(kRowLength) * rows) >= 0;
    }
  }
  TIFFClose(t);
  return ok;
}

void SaveLibtiff(benchmark::State& st, uint16_t compression, uint16_t predictor,
                 int subcodec = DEFLATE_SUBCODEC_ZLIB) {
  TempDir dir("lumaris-bench-tiff");
  const std::string path = dir.File("photo.tif");
  for (auto _ : st)
    if (!WriteLibtiff(path, compression, predictor, false, subcodec)) st.SkipWithError("libtiff could not write");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kRowLength * kHeight));
}
void BM_TIFFSaveLZW_libtiff(benchmark::State& st) { SaveLibtiff(st, COMPRESSION_LZW, PREDICTOR_HORIZONTAL); }
void BM_TIFFSaveDeflate_libtiff(benchmark::State& st) { SaveLibtiff(st, COMPRESSION_ADOBE_DEFLATE, 1); }
void BM_TIFFSaveDeflate_libtiff_libdeflate(benchmark::State& st) {
  SaveLibtiff(st, COMPRESSION_ADOBE_DEFLATE, 1, DEFLATE_SUBCODEC_LIBDEFLATE);
}
BENCHMARK(BM_TIFFSaveLZW_libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFSaveDeflate_libtiff_libdeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFSaveDeflate_libtiff)->Unit(benchmark::kMillisecond);

// The three files the loads read, written once by libtiff.
struct LoadFiles {
  TempDir dir{"lumaris-bench-tiffload"};
  std::string lzw = dir.File("lzw.tif"), zip = dir.File("zip.tif"), tiles = dir.File("tiles.tif");
  bool ok = WriteLibtiff(lzw, COMPRESSION_LZW, 1, false) && WriteLibtiff(zip, COMPRESSION_ADOBE_DEFLATE, 1, false) &&
            WriteLibtiff(tiles, COMPRESSION_ADOBE_DEFLATE, 1, true);
};
// Kept for every repetition, removed (125 MB) at the end of the run.
LoadFiles& Files() {
  static LoadFiles* f = nullptr;
  if (!f) {
    f = new LoadFiles;
    BenchAtEnd([] { delete f; f = nullptr; });
  }
  return *f;
}

void LoadOurs(benchmark::State& st, const std::string& path) {
  if (!Files().ok) return st.SkipWithError("libtiff could not write");
  std::ifstream f(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), {});
  TMemoryStream in;
  in.WriteBuffer(bytes.data(), int64_t(bytes.size()));
  TIEBitmap out;
  for (auto _ : st) {
    in.SetPosition(0);
    TIOParamsVals p;
    p.TIFF_LZWDecompress = TIFFLZWDecompress;
    std::atomic<bool> abort{false};
    TIOProgressRecord pr(nullptr, nullptr, &abort);
    int pages = 0;
    LoadTiffStream(&out, in, pages, &p, pr, false, nullptr, true, true, false);
    if (abort) return st.SkipWithError("load failed");
    benchmark::DoNotOptimize(out.GetScanline(0));
  }
  // Spot check: the first and last rows are the photo's.
  for (int32_t y : {0, kHeight - 1})
    if (std::memcmp(out.GetScanline(y), Photo().GetScanline(y), kRowLength) != 0) st.SkipWithError("pixels differ");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kRowLength * kHeight));
}

// R, G, B samples into the image's B, G, R bytes, as our reader stores them.
void RgbToBgr(uint8_t* d, const uint8_t* s, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, d += 3, s += 3) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
}

// libtiff gives each strip or tile as R, G, B samples; like our reader, the
// peer then puts them into a same-sized image in the image's B, G, R order.
// With `zlib`, libtiff inflates through zlib instead of libdeflate.
void LoadLibtiff(benchmark::State& st, const std::string& path, bool tiles, bool zlib = false) {
  if (!Files().ok) return st.SkipWithError("libtiff could not write");
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (zlib) TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
  std::vector<uint8_t> out(kRowLength * kHeight);
  std::vector<uint8_t> chunk(tiles ? 256 * 256 * 3 : kRowLength * kRowsPerStrip);
  for (auto _ : st) {
    if (tiles) {
      for (int32_t ty = 0; ty < kHeight; ty += 256)
        for (int32_t tx = 0; tx < kWidth; tx += 256) {
          TIFFReadEncodedTile(t, TIFFComputeTile(t, uint32_t(tx), uint32_t(ty), 0, 0), chunk.data(),
                              tmsize_t(chunk.size()));
          // Interleaving: the tile's rows into the image.
          for (int32_t r = 0; r < 256 && ty + r < kHeight; ++r)
            RgbToBgr(out.data() + kRowLength * (ty + r) + size_t(tx) * 3, chunk.data() + size_t(r) * 768,
                     size_t(std::min(256, kWidth - tx)));
        }
    } else {
      const int32_t strips = (kHeight + kRowsPerStrip - 1) / kRowsPerStrip;
      for (int32_t s = 0; s < strips; ++s) {
        const int32_t rows = std::min(kRowsPerStrip, kHeight - s * kRowsPerStrip);
        TIFFReadEncodedStrip(t, uint32_t(s), chunk.data(), tmsize_t(kRowLength * rows));
        RgbToBgr(out.data() + kRowLength * s * kRowsPerStrip, chunk.data(), size_t(kWidth) * rows);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  TIFFClose(t);
  for (int32_t y = 0; y < kHeight; ++y)
    if (std::memcmp(out.data() + kRowLength * y, Photo().GetScanline(y), kRowLength) != 0) {
      st.SkipWithError("libtiff's pixels differ");
      break;
    }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kRowLength * kHeight));
}

void BM_TIFFLoadLZWStrips(benchmark::State& st) { LoadOurs(st, Files().lzw); }
void BM_TIFFLoadLZWStrips_libtiff(benchmark::State& st) { LoadLibtiff(st, Files().lzw, false); }
void BM_TIFFLoadDeflateStrips(benchmark::State& st) { LoadOurs(st, Files().zip); }
void BM_TIFFLoadDeflateStrips_libtiff(benchmark::State& st) { LoadLibtiff(st, Files().zip, false); }
void BM_TIFFLoadDeflateStrips_libtiff_zlib(benchmark::State& st) { LoadLibtiff(st, Files().zip, false, true); }
void BM_TIFFLoadDeflateTiles(benchmark::State& st) { LoadOurs(st, Files().tiles); }
void BM_TIFFLoadDeflateTiles_libtiff(benchmark::State& st) { LoadLibtiff(st, Files().tiles, true); }
void BM_TIFFLoadDeflateTiles_libtiff_zlib(benchmark::State& st) { LoadLibtiff(st, Files().tiles, true, true); }
BENCHMARK(BM_TIFFLoadLZWStrips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFLoadLZWStrips_libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFLoadDeflateStrips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFLoadDeflateStrips_libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFLoadDeflateStrips_libtiff_zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFLoadDeflateTiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFLoadDeflateTiles_libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFLoadDeflateTiles_libtiff_zlib)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
