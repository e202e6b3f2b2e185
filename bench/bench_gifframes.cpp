// Every frame of a 200-frame 480 x 360 animation through the multi-image
// component's frame loader (decoded, composed on the logical screen and
// stored as an item each), against giflib doing the same work: DGifSlurp of
// the same bytes, then each frame composed in plain C on an RGB screen with
// an alpha plane (disposal and transparency as ours) and the screen kept as
// one image per frame. The bare DGifSlurp (indexes only) is kept for
// reference. All from memory.
#include <benchmark/benchmark.h>

#ifdef LUMARIS_HAVE_GIFLIB
#include <gif_lib.h>

#include <algorithm>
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

// giflib's whole read of the animation, or null (the benchmark skipped).
GifFileType* Slurp(benchmark::State& st, TReadCursor& cursor) {
  int error = 0;
  GifFileType* gif = DGifOpen(&cursor, ReadFromVector, &error);
  if (!gif || DGifSlurp(gif) != GIF_OK || gif->ImageCount != kFrames) {
    st.SkipWithError("giflib could not read the animation");
    if (gif) DGifCloseFile(gif, &error);
    return nullptr;
  }
  return gif;
}

// The peer's benchmark loop: giflib reads the animation whole, then use(gif)
// runs on it before it is closed.
template <class TUse>
void EachSlurp(benchmark::State& st, TUse use) {
  const std::vector<uint8_t>& file = Animation();
  for (auto _ : st) {
    TReadCursor cursor{&file};
    GifFileType* gif = Slurp(st, cursor);
    if (!gif) return;
    use(gif);
    int error = 0;
    DGifCloseFile(gif, &error);
  }
  st.counters["frames"] = kFrames;
}

void BM_GIFFrames_DGifSlurp(benchmark::State& st) {
  EachSlurp(st, [](GifFileType*) {});
}
BENCHMARK(BM_GIFFrames_DGifSlurp)->Unit(benchmark::kMillisecond);

// One composed frame as the peer keeps it: the screen's RGB bytes and alpha.
struct TPeerFrame {
  std::vector<uint8_t> rgb, alpha;
};

// Composes every frame of a slurped file the way the frame loader does:
// before a frame, the previous frame's disposal 2 clears its rectangle to the
// background with alpha 0 and disposal 3 restores what the rectangle held;
// opaque pixels of the frame replace the screen's and make it opaque.
void ComposeSlurped(GifFileType* gif, std::vector<TPeerFrame>& out) {
  const int w = gif->SWidth, h = gif->SHeight;
  GifColorType bg{0, 0, 0};
  if (gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount)
    bg = gif->SColorMap->Colors[gif->SBackGroundColor];
  std::vector<uint8_t> rgb(size_t(w) * h * 3), alpha(size_t(w) * h, 0), savedRgb, savedAlpha;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    rgb[3 * i] = bg.Red;
    rgb[3 * i + 1] = bg.Green;
    rgb[3 * i + 2] = bg.Blue;
  }
  int prevDisposal = 0, px = 0, py = 0, pw = 0, ph = 0;
  auto clip = [w, h](int& x, int& y, int& cw, int& ch) {
    const int x2 = std::min(x + cw, w), y2 = std::min(y + ch, h);
    x = std::max(x, 0);
    y = std::max(y, 0);
    cw = std::max(x2 - x, 0);
    ch = std::max(y2 - y, 0);
  };
  out.resize(size_t(gif->ImageCount));
  for (int f = 0; f < gif->ImageCount; ++f) {
    const SavedImage& im = gif->SavedImages[f];
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    DGifSavedExtensionToGCB(gif, f, &gcb);
    if (prevDisposal == DISPOSE_BACKGROUND) {
      for (int y = py; y < py + ph; ++y)
        for (int x = px; x < px + pw; ++x) {
          uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
          p[0] = bg.Red;
          p[1] = bg.Green;
          p[2] = bg.Blue;
          alpha[size_t(y) * w + x] = 0;
        }
    } else if (prevDisposal == DISPOSE_PREVIOUS) {
      for (int y = 0; y < ph; ++y) {
        std::memcpy(&rgb[(size_t(py + y) * w + px) * 3], &savedRgb[size_t(y) * pw * 3], size_t(pw) * 3);
        std::memcpy(&alpha[size_t(py + y) * w + px], &savedAlpha[size_t(y) * pw], size_t(pw));
      }
    }
    const GifImageDesc& d = im.ImageDesc;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    int x0 = d.Left, y0 = d.Top, cw = d.Width, ch = d.Height;
    clip(x0, y0, cw, ch);
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      savedRgb.resize(size_t(cw) * ch * 3);
      savedAlpha.resize(size_t(cw) * ch);
      for (int y = 0; y < ch; ++y) {
        std::memcpy(&savedRgb[size_t(y) * cw * 3], &rgb[(size_t(y0 + y) * w + x0) * 3], size_t(cw) * 3);
        std::memcpy(&savedAlpha[size_t(y) * cw], &alpha[size_t(y0 + y) * w + x0], size_t(cw));
      }
    }
    for (int y = 0; y < ch; ++y) {
      const GifByteType* src = im.RasterBits + size_t(y0 + y - d.Top) * d.Width + (x0 - d.Left);
      uint8_t* dst = &rgb[(size_t(y0 + y) * w + x0) * 3];
      uint8_t* da = &alpha[size_t(y0 + y) * w + x0];
      for (int x = 0; x < cw; ++x) {
        if (src[x] == gcb.TransparentColor) continue;
        const GifColorType c = src[x] < map->ColorCount ? map->Colors[src[x]] : GifColorType{0, 0, 0};
        dst[3 * x] = c.Red;
        dst[3 * x + 1] = c.Green;
        dst[3 * x + 2] = c.Blue;
        da[x] = 255;
      }
    }
    prevDisposal = gcb.DisposalMode;
    px = x0, py = y0, pw = cw, ph = ch;
    out[size_t(f)].rgb = rgb;
    out[size_t(f)].alpha = alpha;
  }
}

void BM_GIFFrames_GiflibCompose(benchmark::State& st) {
  EachSlurp(st, [](GifFileType* gif) {
    std::vector<TPeerFrame> frames;
    ComposeSlurped(gif, frames);
    benchmark::DoNotOptimize(frames.data());
  });
}
BENCHMARK(BM_GIFFrames_GiflibCompose)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
