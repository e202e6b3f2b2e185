// TIFF pixel decoding under fuzzed page tags: the first 32 bytes of the input
// choose the layout (size within a small pixel budget, samples, bits,
// photometric form, compression, predictor, fill order, planar or chunky,
// strips or tiles and their sizes, tile sides of any value, alpha); the rest
// is the strip or tile data, cut into chunks at offsets the header also
// chooses. The decoders allocate nothing beyond the page and read nothing
// outside the data.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/iestreams.h"
#include "formats/tifccitt.h"
#include "formats/tiffdecode.h"
#include "formats/tiflzw.h"

namespace {

constexpr size_t kHeader = 32;

int Pick(uint8_t b, std::initializer_list<int> values) { return *(values.begin() + b % values.size()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TifCCITTInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const uint8_t* h = data;
  TIEMemStream stream(data, int64_t(size));
  TTIFFVars v;
  v.ImageWidth = 1 + (h[0] | (h[1] & 1) << 8);   // 1..512
  v.ImageHeight = 1 + (h[2] | (h[3] & 1) << 8);  // 1..512
  v.PageWidth = v.ImageWidth;
  v.PageHeight = v.ImageHeight;
  v.SamplesPerPixel = 1 + h[4] % 6;
  v.BitsPerSample = Pick(h[5], {1, 2, 4, 8, 16, 8, 8, 12, 32});
  v.SampleFormat = Pick(h[4] / 6, {1, 1, 1, 2, 3});
  v.Photometric = Pick(h[6], {0, 1, 2, 3, 5, 6, 8, 2});
  v.Compression = Pick(h[7], {1, 1, 2, 3, 4, 5, 7, 32773, 32946, 8});
  v.Predictor = h[8] % 3 == 2 ? 2 : 1;
  v.FillOrder = 1 + h[8] / 128;
  v.PlanarConfig = h[9] % 4 == 3 ? 2 : 1;
  v.ExtraSamplesCount = h[10] % 3 == 0 ? 0 : 1;
  v.ExtraSamples = v.ExtraSamplesValues[0] = h[10] % 3;
  v.T4Options = h[11] & 5;
  v.YCbCrSubsampling[0] = Pick(h[12], {1, 2, 4});
  v.YCbCrSubsampling[1] = Pick(h[12] / 3, {1, 2, 4});
  v.NativePixelFormat = h[13] & 1;
  v.IgnoreAlpha = h[13] & 2;
  const bool tiles = h[13] & 4;
  v.IsIntel = !(h[13] & 8);
  v.LZWDecompress = &TIFFLZWDecompress;
  if (v.Photometric == 3) {
    const int n = v.BitsPerSample <= 8 ? 1 << v.BitsPerSample : 0;
    for (int k = 0; k < n; ++k) v.Palette.push_back(TRGB{uint8_t(k), uint8_t(k * 3), uint8_t(k * 7)});
  }
  // The chunks: up to 16, their offsets and lengths inside the data after the header.
  const int chunks = 1 + h[14] % 16;
  const uint32_t dataLen = uint32_t(size - kHeader);
  std::vector<uint32_t> offsets, counts;
  uint32_t at = uint32_t(kHeader);
  for (int k = 0; k < chunks; ++k) {
    const uint32_t len = dataLen ? (uint32_t(h[15 + (k % 16)]) * 97u + uint32_t(k) * 13u) % (dataLen + 1) : 0;
    offsets.push_back(h[31] == 0xFF ? 0xFFFFFFF0u : at);
    counts.push_back(len);
    at = uint32_t(kHeader) + (at - uint32_t(kHeader) + len) % (dataLen + 1);
  }
  if (tiles) {
    v.TileWidth = Pick(h[30], {16, 32, 64, 256});
    v.TileLength = Pick(h[30] / 4, {16, 32, 64, 256});
    if (h[13] & 16) {
      // Any tile size at all, as a file's tags can give it.
      v.TileWidth = int32_t(uint32_t(h[22]) | uint32_t(h[23]) << 8 | uint32_t(h[24]) << 16 | uint32_t(h[25]) << 24);
      v.TileLength = int32_t(uint32_t(h[26]) | uint32_t(h[27]) << 8 | uint32_t(h[28]) << 16 | uint32_t(h[29]) << 24);
    }
    v.TileOffsets = offsets;
    v.TileByteCounts = counts;
  } else {
    v.RowsPerStrip = 1 + h[30] % v.ImageHeight;
    v.StripOffsets = offsets;
    v.StripByteCounts = counts;
  }
  v.Stream = &stream;
  v.BaseOffset = 0;

  const TIEPixelFormat format = v.SamplesPerPixel == 1 && v.BitsPerSample == 1 && v.Photometric != 3 ? ie1g
                                : v.NativePixelFormat && v.Photometric == 3 && v.BitsPerSample <= 8 ? ie8p
                                : v.NativePixelFormat && v.SamplesPerPixel == 1 && v.BitsPerSample == 8 ? ie8g
                                : v.NativePixelFormat && v.SamplesPerPixel == 1 && v.BitsPerSample > 8 &&
                                          v.BitsPerSample <= 16
                                    ? ie16g
                                : v.NativePixelFormat && v.SamplesPerPixel == 1 && v.BitsPerSample == 32 &&
                                          v.SampleFormat == 3
                                    ? ie32f
                                : v.NativePixelFormat && v.Photometric == 5 && v.SamplesPerPixel >= 4 ? ieCMYK
                                : v.NativePixelFormat && v.Photometric == 2 && v.BitsPerSample == 16 &&
                                          v.SamplesPerPixel == 3
                                    ? ieRGB48
                                    : ie24RGB;
  if (!TIFFCanDecode(v, format) || !TIFFDataCanHold(v)) return 0;
  TIEBitmap bmp;
  if (!bmp.Allocate(v.ImageWidth, v.ImageHeight, format)) return 0;
  std::unique_ptr<TIEMask> mask;
  if (!v.IgnoreAlpha && v.ExtraSamplesCount > 0) {
    mask = std::make_unique<TIEMask>();
    if (!mask->AllocateBits(v.ImageWidth, v.ImageHeight, 8)) return 0;
    v.AlphaMask = mask.get();
  }
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  if (tiles)
    TIFFDecodeTiles(v, bmp, pr);
  else
    TIFFDecodeStrips(v, bmp, pr);
  return 0;
}
