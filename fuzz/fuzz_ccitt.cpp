// CCITT fax decoders: the first three bytes choose the width (1 to 8,192),
// the fill order, the EOL flag and the decoder; the rest is the strip. Up to
// 64 rows are decoded; the bit position must never run backwards or far past
// the data, and the row and reference buffers are exactly sized.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/tifccitt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TifCCITTInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t width = 1 + (((data[0] << 8) | data[1]) & 0x1FFF);
  const int fillOrder = (data[2] & 1) ? 2 : 1;
  const bool eolFlag = (data[2] & 2) != 0;
  const int scheme = (data[2] >> 2) & 3;
  const int64_t n = int64_t(size) - 3;
  std::unique_ptr<uint8_t[]> strip(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(strip.get(), data + 3, size_t(n));
  const size_t rowBytes = size_t(width + 7) / 8, refBytes = size_t(width + 31) / 32 * 4;
  std::unique_ptr<uint8_t[]> row(new uint8_t[rowBytes]);
  std::unique_ptr<uint8_t[]> ref(new uint8_t[refBytes]);
  std::memset(ref.get(), 0xFF, refBytes);
  int64_t pos = 0;
  for (int y = 0; y < 64; ++y) {
    int64_t next;
    switch (scheme) {
      case 0: {
        const int64_t at = std::min<int64_t>(pos / 8, n);
        next = pos + 8 * CcittDecodeMHLine(row.get(), strip.get() + at, n - at, fillOrder, width);
        break;
      }
      case 1: next = CcittDecode1DLine(row.get(), strip.get(), n, fillOrder, pos, width); break;
      default:
        next = CcittDecode2DLine(row.get(), strip.get(), n, eolFlag || scheme == 2, fillOrder, pos, ref.get(),
                                 width);
        break;
    }
    if (next < pos || next > n * 8 + 64) std::abort();
    pos = next;
  }
  return 0;
}
