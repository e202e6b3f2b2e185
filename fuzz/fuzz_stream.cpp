// Drives the memory stream and the file stream with the same operations
// (writes, reads, whole reads, seeks from each origin, truncation and
// extension) and checks that they agree on bytes, positions and sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "platform/base/fileutil.h"
#include "platform/base/stream.h"

namespace {
class FdStream : public TFileStream {
public:
  explicit FdStream(int fd) : TFileStream(fd, "fuzz") {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int fd = CreateAnonymousTempFile();
  if (fd < 0) return 0;
  FdStream file(fd);
  TMemoryStream mem;
  std::vector<uint8_t> a(512), b(512);
  size_t i = 0;
  while (i + 2 <= size) {
    const uint8_t op = data[i] % 6;
    const uint8_t arg = data[i + 1];
    i += 2;
    switch (op) {
      case 0: {  // write arg bytes taken from the input
        const size_t n = std::min<size_t>(arg, size - i);
        const int64_t w1 = mem.Write(data + i, static_cast<int64_t>(n));
        const int64_t w2 = file.Write(data + i, static_cast<int64_t>(n));
        if (w1 != w2) std::abort();
        i += n;
        break;
      }
      case 1: {  // read
        const int64_t r1 = mem.Read(a.data(), arg);
        const int64_t r2 = file.Read(b.data(), arg);
        if (r1 != r2 || std::memcmp(a.data(), b.data(), static_cast<size_t>(r1)) != 0) std::abort();
        break;
      }
      case 2: {  // seek from one of the three origins, past the end too, never before the start
        const TSeekOrigin o = static_cast<TSeekOrigin>(arg % 3);
        int64_t off = static_cast<int8_t>(arg) / 3;
        const int64_t base = o == soBeginning ? 0 : o == soCurrent ? mem.Position() : mem.Size();
        if (base + off < 0) off = -base;
        if (mem.Seek(off, o) != file.Seek(off, o)) std::abort();
        break;
      }
      case 3: {  // a read that must be whole: both raise or neither
        bool t1 = false, t2 = false;
        try { mem.ReadBuffer(a.data(), arg); } catch (const EReadError&) { t1 = true; }
        try { file.ReadBuffer(b.data(), arg); } catch (const EReadError&) { t2 = true; }
        if (t1 != t2 || (!t1 && std::memcmp(a.data(), b.data(), arg) != 0)) std::abort();
        if (t1) file.SetPosition(mem.Position());  // a short ReadBuffer leaves the position unspecified
        break;
      }
      case 4: {  // truncate or extend; the two kinds differ only in where the position goes
        const int64_t n = static_cast<int64_t>(arg) * 3;
        mem.SetSize(n);
        file.SetSize(n);
        file.SetPosition(mem.Position());
        break;
      }
      default:
        if (mem.Size() != file.Size() || mem.Position() != file.Position()) std::abort();
    }
  }
  // Both hold the same bytes at the end.
  if (mem.Size() != file.Size()) std::abort();
  TMemoryStream copy;
  copy.CopyFrom(file, 0);
  if (copy.Size() != mem.Size() || (mem.Size() && std::memcmp(copy.Memory(), mem.Memory(), static_cast<size_t>(mem.Size())) != 0))
    std::abort();
  return 0;
}
