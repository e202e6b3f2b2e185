// Drives the read-ahead wrapper and a plain memory stream over the same bytes
// with the same reads and seeks, and checks that bytes, positions and the end
// flag agree. Some reads go byte by byte through the base class's ReadByte. Input: buffer-size selector, flags and start position, a 16-bit
// data length, the data, then operations of 3 bytes (kind, 16-bit argument).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const int64_t kBufferSizes[] = {1, 2, 3, 7, 16, 64, 100, 8192};
  const int64_t bufferSize = kBufferSizes[data[0] % 8];
  const bool relative = data[1] & 1;
  const size_t len = std::min<size_t>(data[2] | data[3] << 8, size - 4);
  const uint8_t* bytes = data + 4;
  const int64_t start = len ? static_cast<int64_t>((data[1] >> 1) % (len + 1)) : 0;

  TMemoryStream source, plain;
  source.WriteBuffer(bytes, static_cast<int64_t>(len));
  plain.WriteBuffer(bytes, static_cast<int64_t>(len));
  source.SetPosition(start);
  plain.SetPosition(start);
  const int64_t n = static_cast<int64_t>(len);
  const int64_t base = relative ? start : 0;
  std::vector<uint8_t> a(70000), b(70000);
  {
    TIEBufferedReadStream s(source, relative, bufferSize);
    for (size_t i = 4 + len; i + 3 <= size; i += 3) {
      const uint8_t kind = data[i];
      const int64_t arg = static_cast<int16_t>(data[i + 1] | data[i + 2] << 8);
      if (kind % 4 < 2) {
        // Reads of any size, negative ones included.
        const int64_t count = kind & 0x80 ? arg : arg & 0x3F;
        int64_t r1 = 0;
        if ((kind & 0xC0) == 0x40 && count > 0) {
          TStream& t = s;
          while (r1 < count && t.ReadByte(a[static_cast<size_t>(r1)])) ++r1;
        } else {
          r1 = s.Read(a.data(), count);
        }
        const int64_t r2 = plain.Read(b.data(), std::max<int64_t>(count, 0));
        if (r1 != r2 || std::memcmp(a.data(), b.data(), static_cast<size_t>(r1)) != 0) std::abort();
        if (s.EndReached() != (count > r2)) std::abort();
      } else if (kind % 4 == 2) {
        const auto origin = static_cast<TSeekOrigin>((kind >> 2) % 3);
        int64_t target = origin == soBeginning ? base + arg : origin == soCurrent ? plain.Position() + arg : n + arg;
        const bool atEnd = std::max<int64_t>(target, 0) >= n;
        target = std::clamp<int64_t>(target, 0, n);
        if (s.Seek(arg, origin) != plain.Seek(target, soBeginning) - base) std::abort();
        if (s.EndReached() != atEnd) std::abort();
      } else {
        if (s.Position() != plain.Position() - base || s.Size() != n - base) std::abort();
      }
    }
  }
  // The source is left where the reader stopped.
  if (source.Position() != plain.Position()) std::abort();
  return 0;
}
