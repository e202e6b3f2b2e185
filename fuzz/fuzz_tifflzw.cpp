// TIFF LZW decoder: the first two bytes choose the row length (1 to 4,096)
// and the fill order, the rest is the strip. Rows are asked for until one
// fails; each returned row must be whole. Good strips are also re-encoded and
// must decode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/tiflzw.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t rowLength = 1 + (((data[0] << 8) | data[1]) & 0x0FFF);
  const int fillOrder = (data[0] & 0x80) ? 2 : 1;
  const size_t n = size - 2;
  // An exact copy, so that any read past the strip is seen.
  std::unique_ptr<uint8_t[]> strip(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(strip.get(), data + 2, n);
  std::vector<uint8_t> decoded;
  TIFFLZWDecompState* state = nullptr;
  for (int row = 0; row < 64; ++row) {
    const uint8_t* p = TIFFLZWDecompress(strip.get(), int64_t(n), rowLength, state, fillOrder);
    if (!p) break;
    decoded.insert(decoded.end(), p, p + rowLength);
  }
  TIFFLZWDecompress(nullptr, 0, 0, state, fillOrder);
  if (state) std::abort();

  TMemoryStream out;
  TIFFLZWCompState* enc = nullptr;
  if (!decoded.empty()) {
    TIFFLZWCompress(decoded.data(), int64_t(decoded.size()), out, enc, nullptr);
    TIFFLZWCompress(nullptr, 0, out, enc, nullptr);
    const uint8_t* coded = static_cast<const uint8_t*>(out.Memory());
    TIFFLZWDecompState* again = nullptr;
    const uint8_t* p = TIFFLZWDecompress(coded, out.Size(), int64_t(decoded.size()), again, 1);
    if (!p || std::memcmp(p, decoded.data(), decoded.size()) != 0) std::abort();
    TIFFLZWDecompress(nullptr, 0, 0, again, 1);
  }
  return 0;
}
