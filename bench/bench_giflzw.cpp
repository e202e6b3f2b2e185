// GIF LZW on 4000 x 3000 8-bit indexes of a photo quantised to 3-3-2 colour
// levels: our decoder and encoder against giflib's DGifGetLine and
// EGifPutLine on the same indexes in the same run, both in memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"
#include "formats/giflzw.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"

#ifdef LUMARIS_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace {
// Both codecs work from one packed index array. An encode pass builds a new in-memory output and
// reports its size. A decode benchmark makes its input with the matching encoder before the timed
// loop, then decodes repeatedly into one buffer allocated beforehand. After the loop that buffer,
// which holds the last pass, is compared with the source indexes, so a lossy round trip is
// reported as an error.
constexpr int32_t kWidth = 4000, kHeight = 3000;

const std::vector<uint8_t>& Indexes() {
  static std::vector<uint8_t>* px = nullptr;
  if (!px) {
    px = new std::vector<uint8_t>(size_t(kWidth) * kHeight);
    auto photo = SyntheticPhoto(kWidth, kHeight);
    for (int32_t y = 0; y < kHeight; ++y) {
      const uint8_t* s = photo->GetScanline(y);  // B, G, R
      uint8_t* d = px->data() + size_t(y) * kWidth;
      // Red keeps its top three bits in place, green's top three move to bits 4 to 2 and blue's
      // top two to bits 1 and 0: B 200, G 100, R 50 gives 32 | 12 | 3 = 47.
      for (int32_t x = 0; x < kWidth; ++x, s += 3) d[x] = uint8_t((s[2] & 0xE0) | ((s[1] >> 3) & 0x1C) | (s[0] >> 6));
    }
  }
  return *px;
}

std::vector<uint8_t> EncodeOurs() {
  TMemoryStream out;
  GIFLZWCompress(out, kHeight, kWidth, 8, Indexes().data(), false, nullptr);
  const uint8_t* p = static_cast<const uint8_t*>(out.Memory());
  return std::vector<uint8_t>(p, p + out.Size());
}

void BM_GIFLZWEncode(benchmark::State& st) {
  size_t bytes = 0;
  for (auto _ : st) bytes = EncodeOurs().size();
  st.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_GIFLZWEncode)->Unit(benchmark::kMillisecond);

void BM_GIFLZWDecode(benchmark::State& st) {
  const std::vector<uint8_t> lzw = EncodeOurs();
  TMemoryStream in;
  in.Write(lzw.data(), int64_t(lzw.size()));
  std::vector<uint8_t> px(size_t(kWidth) * kHeight);
  for (auto _ : st) {
    // The Write above left the position at the end of the data, so the stream is rewound before
    // each pass.
    in.SetPosition(0);
    GIFLZWDecompress(in, kHeight, kWidth, false, px.data());
    benchmark::DoNotOptimize(px.data());
  }
  if (px != Indexes()) st.SkipWithError("round trip differs");
}
BENCHMARK(BM_GIFLZWDecode)->Unit(benchmark::kMillisecond);

#ifdef LUMARIS_HAVE_GIFLIB
struct TMemIO {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};
int WriteMem(GifFileType* g, const GifByteType* b, int n) {
  auto* m = static_cast<TMemIO*>(g->UserData);
  m->bytes.insert(m->bytes.end(), b, b + n);
  return n;
}
int ReadMem(GifFileType* g, GifByteType* b, int n) {
  auto* m = static_cast<TMemIO*>(g->UserData);
  // Clamps the request to what is left, so the count is short at the end of the data and 0 once
  // pos has reached it.
  const int k = int(std::min<size_t>(size_t(n), m->bytes.size() - m->pos));
  std::memcpy(b, m->bytes.data() + m->pos, size_t(k));
  m->pos += size_t(k);
  return k;
}

std::vector<uint8_t> EncodeGiflib() {
  TMemIO m;
  int err = 0;
  GifFileType* g = EGifOpen(&m, WriteMem, &err);
  GifColorType colours[256];
  // Inverse of the packing in Indexes, with the dropped low bits as zero: 47 becomes red 32, green
  // 96, blue 192.
  for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i & 0xE0), GifByteType((i << 3) & 0xE0), GifByteType(i << 6)};
  ColorMapObject* map = GifMakeMapObject(256, colours);
  EGifPutScreenDesc(g, kWidth, kHeight, 8, 0, map);
  EGifPutImageDesc(g, 0, 0, kWidth, kHeight, false, nullptr);
  const auto& px = Indexes();
  for (int32_t y = 0; y < kHeight; ++y)
    EGifPutLine(g, const_cast<GifPixelType*>(px.data() + size_t(y) * kWidth), kWidth);
  // Closing writes the trailer through WriteMem, so it must come before the bytes are returned.
  // The map is freed separately because giflib keeps its own copy.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return m.bytes;
}

void BM_GIFLZWEncode_giflib(benchmark::State& st) {
  size_t bytes = 0;
  for (auto _ : st) bytes = EncodeGiflib().size();
  // Covers a whole GIF file with its header and colour table, where our counter covers just the
  // output of GIFLZWCompress.
  st.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_GIFLZWEncode_giflib)->Unit(benchmark::kMillisecond);

void BM_GIFLZWDecode_giflib(benchmark::State& st) {
  TMemIO m;
  m.bytes = EncodeGiflib();
  std::vector<uint8_t> px(size_t(kWidth) * kHeight);
  for (auto _ : st) {
    m.pos = 0;
    int err = 0;
    GifFileType* g = DGifOpen(&m, ReadMem, &err);
    GifRecordType type;
    while (DGifGetRecordType(g, &type) == GIF_OK && type != IMAGE_DESC_RECORD_TYPE && type != TERMINATE_RECORD_TYPE) {
    }
    if (type == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(g) == GIF_OK)
      for (int32_t y = 0; y < kHeight; ++y) DGifGetLine(g, px.data() + size_t(y) * kWidth, kWidth);
    DGifCloseFile(g, &err);
    benchmark::DoNotOptimize(px.data());
  }
  if (px != Indexes()) st.SkipWithError("giflib's indexes differ");
}
BENCHMARK(BM_GIFLZWDecode_giflib)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
