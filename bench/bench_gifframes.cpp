// Every frame of a 200-frame 480 x 360 animation through the multi-image
// component's frame loader (decoded, composed on the logical screen and
// stored as an item each), against giflib's DGifSlurp of the same bytes
// (decoded to indexes only), both from memory.
#include <benchmark/benchmark.h>

#ifdef LUMARIS_HAVE_GIFLIB
#include <gif_lib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "io/iemio.h"
#include "startup/iestartup.h"
#include "tests/common/headless_view.h"

namespace {

constexpr int kFrames = 200, kWidth = 480, kHeight = 360;

int WriteToVector(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// A ball of colour moving over a textured background, one full frame each:
// the kind of animation a screen recorder or a converter makes.
const std::vector<uint8_t>& Animation() {
  static std::vector<uint8_t> file;
  if (!file.empty()) return file;
  int error = 0;
  GifFileType* gif = EGifOpen(&file, WriteToVector, &error);
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i)
    colours[i] = GifColorType{GifByteType((i & 7) * 36), GifByteType(((i >> 3) & 7) * 36), GifByteType((i >> 6) * 85)};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, kWidth, kHeight, 8, 0, map);
  std::vector<GifPixelType> row(kWidth);
  uint32_t noise = 12345;
  for (int f = 0; f < kFrames; ++f) {
    const GifByteType gce[4] = {0x04, 4, 0, 0};  // keep the frame, 40 ms
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(gif, 0, 0, kWidth, kHeight, false, nullptr);
    const int cx = (f * 7) % kWidth, cy = kHeight / 2 + (f % 40) - 20;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        noise = noise * 1103515245u + 12345u;
        const int dx = x - cx, dy = y - cy;
        row[x] = dx * dx + dy * dy < 2500 ? GifPixelType(200 + (f & 31))
                                          : GifPixelType(((x / 16 + y / 16) & 7) * 8 + ((noise >> 29) & 3));
      }
      EGifPutLine(gif, row.data(), kWidth);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return file;
}

struct TReadCursor {
  const std::vector<uint8_t>* bytes;
  size_t at = 0;
};

int ReadFromVector(GifFileType* gif, GifByteType* data, int n) {
  auto* c = static_cast<TReadCursor*>(gif->UserData);
  const size_t k = std::min<size_t>(size_t(n), c->bytes->size() - c->at);
  std::memcpy(data, c->bytes->data() + c->at, k);
  c->at += k;
  return int(k);
}

void BM_GIFFrames_FrameLoader(benchmark::State& st) {
  IEInitialize();  // the GIF codec routines (left up for the program's life)
  const std::vector<uint8_t>& file = Animation();
  TMemoryStream stream;
  stream.Write(file.data(), int64_t(file.size()));
  for (auto _ : st) {
    THeadlessMView view;
    TVizidAdMIO mio;
    mio.SetAttachedMView(&view);
    stream.SetPosition(0);
    mio.LoadFromStreamGIF(stream);
    if (mio.Aborting() || view.ImageCount() != kFrames) {
      st.SkipWithError("the animation did not load");
      return;
    }
    mio.SetAttachedMView(nullptr);
  }
  st.counters["frames"] = kFrames;
}
BENCHMARK(BM_GIFFrames_FrameLoader)->Unit(benchmark::kMillisecond);

void BM_GIFFrames_DGifSlurp(benchmark::State& st) {
  const std::vector<uint8_t>& file = Animation();
  for (auto _ : st) {
    TReadCursor cursor{&file};
    int error = 0;
    GifFileType* gif = DGifOpen(&cursor, ReadFromVector, &error);
    if (!gif || DGifSlurp(gif) != GIF_OK || gif->ImageCount != kFrames) {
      st.SkipWithError("giflib could not read the animation");
      if (gif) DGifCloseFile(gif, &error);
      return;
    }
    DGifCloseFile(gif, &error);
  }
  st.counters["frames"] = kFrames;
}
BENCHMARK(BM_GIFFrames_DGifSlurp)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
