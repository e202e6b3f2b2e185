// Inflation of outside bytes: the first two bytes steer, the rest is the
// compressed source. A decompression stream reads it in varying blocks with
// forward seeks, restarts and seeks to the end mixed in, then ZDecompressBuffer
// inflates it with and without a maximum. Errors of the zlib layer and read
// errors of forward seeks are expected; anything else is a finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/iezlib.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keep the no-maximum path of ZDecompressBuffer quick.
  SetZDecompressBufferLimit(16 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t steer = data[0];
  uint32_t state = data[1] | (uint32_t(steer) << 8);
  data += 2;
  size -= 2;

  TMemoryStream src;
  // Some junk in front, so that restarts must return to the start of the data.
  const int64_t lead = steer & 0x10 ? 7 : 0;
  for (int64_t i = 0; i < lead; ++i) src.WriteBuffer("\xAA", 1);
  if (size) src.WriteBuffer(data, static_cast<int64_t>(size));
  src.SetPosition(lead);

  // Reads below and above the stream's read-ahead block.
  std::vector<uint8_t> buf(static_cast<size_t>(TZDecompressionStream::AheadSize + 5000));
  try {
    TZDecompressionStream z(src);
    int64_t delivered = 0;
    for (int op = 0; op < 64; ++op) {
      state = state * 134775813u + 1u;
      const uint32_t r = state >> 16;
      const int64_t before = z.Position();
      if (before != delivered) std::abort();
      switch (r % 8) {
        case 0:
          z.Seek(0, soBeginning);
          if (src.Position() != lead || z.Position() != 0) std::abort();
          delivered = 0;
          break;
        case 1:
          delivered = z.Seek(r % 3000, soCurrent);
          break;
        case 2:
          delivered = z.Seek(0, soEnd);
          break;
        default: {
          const int64_t want = 1 + (r % 4 == 3 ? static_cast<int64_t>(buf.size()) - 1 - r % 9000 : (r * 37) % 70000);
          const int64_t n = z.Read(buf.data(), want);
          if (n < 0 || n > want) std::abort();
          delivered += n;
          if (n == 0 && op > 8) op = 64;
        }
      }
      if (src.Position() > src.Size()) std::abort();
    }
  } catch (const EZLibError&) {
  } catch (const EReadError&) {
  }

  for (int64_t max : {int64_t(0), int64_t(1) << (steer % 20)}) {
    std::vector<uint8_t> out;
    int64_t outBytes = -1;
    try {
      ZDecompressBuffer(data, static_cast<int64_t>(size), out, steer & 0x20 ? 0 : (steer % 7) * 1000, outBytes, max);
      if (outBytes != static_cast<int64_t>(out.size())) std::abort();
      if (max > 0 && outBytes > max) std::abort();
    } catch (const EZDecompressionError&) {
      if (!out.empty()) std::abort();
    }
  }
  return 0;
}
