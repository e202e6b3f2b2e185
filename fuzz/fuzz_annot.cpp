// Annotation block parser: the marks read are saved and read again until the
// saves agree. Font heights are brought to the standard scale at every load (a
// height clamped to 32 bits, then an odd one, move once more each), so from the
// third save on the bytes must not change.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ieimagingannot.h"

namespace {

std::vector<uint8_t> Cycle(const uint8_t* data, int64_t size, size_t* objects) {
  TIEImagingAnnot a;
  a.LoadFromStandardBuffer(data, size);
  std::unique_ptr<uint8_t[]> out;
  int64_t n = 0;
  a.SaveToStandardBuffer(out, n);
  if ((n == 0) != a.Objects.empty()) std::abort();
  *objects = a.Objects.size();
  return std::vector<uint8_t>(out.get(), out.get() + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n1 = 0, n2 = 0, n3 = 0;
  const std::vector<uint8_t> first = Cycle(data, int64_t(size), &n1);
  if (first.empty()) return 0;
  const std::vector<uint8_t> second = Cycle(first.data(), int64_t(first.size()), &n2);
  const std::vector<uint8_t> third = Cycle(second.data(), int64_t(second.size()), &n3);
  size_t n4 = 0;
  const std::vector<uint8_t> fourth = Cycle(third.data(), int64_t(third.size()), &n4);
  if (n2 != n1 || n3 != n1 || n4 != n1 || second.size() != first.size() || fourth != third) std::abort();
  return 0;
}
