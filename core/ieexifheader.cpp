#include "core/ieexifheader.h"

#include <cstring>

bool IEIsExifHeader(const void* data, int64_t length) {
  static constexpr char kId[5] = {'E', 'x', 'i', 'f', 0};
  if (data == nullptr || length < 5) return false;
  return std::memcmp(data, kId, sizeof kId) == 0;
}
