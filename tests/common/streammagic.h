// The test readers' format check: do the stream's next four bytes spell the
// format's magic? The stream's position is kept, as a format check must.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/base/stream.h"

inline bool StreamStartsWith(TStream& s, const char (&magic)[5]) {
  const int64_t pos = s.Position();
  char head[4] = {};
  const bool ok = s.Read(head, 4) == 4 && std::memcmp(head, magic, 4) == 0;
  s.SetPosition(pos);
  return ok;
}
