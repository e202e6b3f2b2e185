// Decoding and encoding a 24-megapixel lossless RGB JPEG 2000 code stream
// (6000 x 4000, the synthetic photo) in memory: our reader and writer against
// OpenJPEG called directly in the same run (the peer decodes into the codec's
// own image, and encodes from one it fills from the same rows).
#include <benchmark/benchmark.h>

#include <openjpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/iej2000.h"
#include "tests/common/ppm.h"

namespace {
// The photo and its encoded form are each built once and shared. Both decoders read the bytes our
// writer produced, and both encoders start from the same photo. The peer reaches memory through
// the Mem callbacks, whose position carries the state between calls. Codec objects, streams and
// output images are created anew in each iteration, so their set-up and allocation are part of the
// time on both sides.
constexpr int32_t kWidth = 6000, kHeight = 4000;

TIEBitmap& Photo() {
  static std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(kWidth, kHeight);
  return *photo;
}

const std::string& Encoded() {
  // Runs once, on the first call. An empty string stands for a failed encode, and both decode
  // benchmarks test for it before they start timing.
  static const std::string bytes = [] {
    TMemoryStream s;
    TIOParamsVals p;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WriteJ2000Stream(s, Photo(), p, 1, progress);
    if (aborting.load()) return std::string();
    // One decode before any timing, so that whichever side runs first does
    // not pay alone for the allocator's growth.
    TIEBitmap warm;
    s.Seek(0, soBeginning);
    ReadJ2000Stream(s, &warm, p, false, progress);
    return std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
  }();
  return bytes;
}

// The peer's memory stream.
struct Mem {
  // Neither pointer is owned. Decoding sets in and encoding sets out, and what they point to must
  // outlive the OpenJPEG stream.
  std::string* out = nullptr;
  const std::string* in = nullptr;
  size_t pos = 0;
};
OPJ_SIZE_T MemRead(void* b, OPJ_SIZE_T n, void* u) {
  auto* m = static_cast<Mem*>(u);
  // OpenJPEG takes -1, not 0, as the end of the data. With 100 bytes and pos at 90, a request for
  // 64 copies 10 and the next one returns -1.
  if (m->pos >= m->in->size()) return OPJ_SIZE_T(-1);
  n = std::min<OPJ_SIZE_T>(n, m->in->size() - m->pos);
  std::memcpy(b, m->in->data() + m->pos, n);
  m->pos += n;
  return n;
}
OPJ_SIZE_T MemWrite(void* b, OPJ_SIZE_T n, void* u) {
  auto* m = static_cast<Mem*>(u);
  // Grows the string only when the write passes its end, so a write after a seek back replaces
  // bytes in place: size 100, pos 20 and n 12 leave the size at 100 and pos at 32. A gap left by a
  // skip is filled with zeros.
  if (m->out->size() < m->pos + n) m->out->resize(m->pos + n);
  std::memcpy(m->out->data() + m->pos, b, n);
  m->pos += n;
  return n;
}
OPJ_OFF_T MemSkip(OPJ_OFF_T n, void* u) {
  // A negative n moves back too, because the unsigned sum wraps: pos 100 and n -4 give 96. A
  // position past the end is caught by the test in MemRead.
  static_cast<Mem*>(u)->pos += size_t(n);
  return n;
}
OPJ_BOOL MemSeek(OPJ_OFF_T n, void* u) {
  static_cast<Mem*>(u)->pos = size_t(n);
  return OPJ_TRUE;
}
void Quiet(const char*, void*) {}

void BM_J2000Decode_24Mpx(benchmark::State& state) {
  const std::string& bytes = Encoded();
  if (bytes.empty()) return state.SkipWithError("encoding failed");
  for (auto _ : state) {
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    TIEBitmap b;
    TIOParamsVals p;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadJ2000Stream(s, &b, p, false, progress);
    if (aborting.load()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(b.GetScanline(0));
  }
}

void BM_J2000Decode_24Mpx_OpenJPEG(benchmark::State& state) {
  const std::string& bytes = Encoded();
  if (bytes.empty()) return state.SkipWithError("encoding failed");
  for (auto _ : state) {
    Mem m;
    m.in = &bytes;
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_set_error_handler(codec, Quiet, nullptr);
    opj_set_warning_handler(codec, Quiet, nullptr);
    opj_set_info_handler(codec, Quiet, nullptr);
    opj_dparameters_t dp;
    opj_set_default_decoder_parameters(&dp);
    opj_setup_decoder(codec, &dp);
    opj_stream_t* st = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    opj_stream_set_user_data(st, &m, nullptr);
    // OpenJPEG works out how many bytes remain from this length and checks segment sizes against
    // it, and it cannot learn it from the callbacks.
    opj_stream_set_user_data_length(st, bytes.size());
    opj_stream_set_read_function(st, MemRead);
    opj_stream_set_skip_function(st, MemSkip);
    opj_stream_set_seek_function(st, MemSeek);
    opj_image_t* img = nullptr;
    // The header call creates img, which the decode then fills, so the order is fixed. A failure
    // stops the chain but still reaches the release calls below, where a null img is accepted.
    if (!opj_read_header(st, codec, &img) || !opj_decode(codec, st, img) || !opj_end_decompress(codec, st))
      state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(img);
    opj_image_destroy(img);
    opj_stream_destroy(st);
    opj_destroy_codec(codec);
  }
}

void BM_J2000Encode_24Mpx(benchmark::State& state) {
  for (auto _ : state) {
    TMemoryStream s;
    TIOParamsVals p;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WriteJ2000Stream(s, Photo(), p, 1, progress);
    if (aborting.load()) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(s.Size());
  }
}

void BM_J2000Encode_24Mpx_OpenJPEG(benchmark::State& state) {
  TIEBitmap& photo = Photo();
  for (auto _ : state) {
    opj_image_cmptparm_t parms[3];
    // Zeroing leaves the component origins at 0 and the samples unsigned.
    std::memset(parms, 0, sizeof parms);
    for (auto& c : parms) {
      c.dx = c.dy = 1;
      c.w = kWidth;
      c.h = kHeight;
      c.prec = 8;
    }
    opj_image_t* img = opj_image_create(3, parms, OPJ_CLRSPC_SRGB);
    // opj_image_create does not derive the image extent from the components, and the encoder
    // computes its tiles from it.
    img->x1 = kWidth;
    img->y1 = kHeight;
    for (int32_t y = 0; y < kHeight; ++y) {
      const TRGB* px = photo.GetRGBRow(y);
      const size_t base = size_t(y) * kWidth;
      for (int32_t x = 0; x < kWidth; ++x) {
        img->comps[0].data[base + x] = px[x].r;
        img->comps[1].data[base + x] = px[x].g;
        img->comps[2].data[base + x] = px[x].b;
      }
    }
    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.cp_disto_alloc = 1;
    // A rate of 0 for the single layer means no truncation; with the default reversible wavelet
    // the result is lossless.
    cp.tcp_rates[0] = 0;
    cp.tcp_mct = 1;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_set_error_handler(codec, Quiet, nullptr);
    opj_setup_encoder(codec, &cp, img);
    std::string out;
    Mem m;
    m.out = &out;
    opj_stream_t* st = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
    opj_stream_set_user_data(st, &m, nullptr);
    opj_stream_set_write_function(st, MemWrite);
    opj_stream_set_skip_function(st, MemSkip);
    opj_stream_set_seek_function(st, MemSeek);
    // The size is read after opj_end_compress, once the buffered tail has gone through MemWrite.
    if (!opj_start_compress(codec, img, st) || !opj_encode(codec, st) || !opj_end_compress(codec, st))
      state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(out.size());
    opj_stream_destroy(st);
    opj_destroy_codec(codec);
    opj_image_destroy(img);
  }
}

}  // namespace

// Benchmarks run in the order registered. The decodes come first, so their call to Encoded has
// built the photo before our encoder asks for it inside its timed loop.
BENCHMARK(BM_J2000Decode_24Mpx)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_J2000Decode_24Mpx_OpenJPEG)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_J2000Encode_24Mpx)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_J2000Encode_24Mpx_OpenJPEG)->Unit(benchmark::kMillisecond)->Iterations(2);
