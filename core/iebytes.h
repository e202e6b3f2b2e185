// Fixed-size fields of file headers in either byte order, and exact reads.
// Little-endian: U16, I16, U32, I32, Put16, Put32; big-endian: BE16, BE32,
// PutBE16, PutBE32; either, by a TIFF-style flag: Get16, Get32.
#pragma once
#include <cstdint>

#include "platform/base/stream.h"

namespace iebytes {

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t I16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }
inline uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

inline uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t BE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  PutBE16(p, v >> 16);
  PutBE16(p + 2, v);
}

// intel: little-endian ("II"), else big-endian ("MM").
inline uint16_t Get16(const uint8_t* p, bool intel) { return intel ? U16(p) : BE16(p); }
inline uint32_t Get32(const uint8_t* p, bool intel) { return intel ? U32(p) : BE32(p); }

// Reads exactly count bytes; false on a short read.
inline bool ReadAll(TStream& s, void* buffer, int64_t count) {
  auto* b = static_cast<uint8_t*>(buffer);
  int64_t got = 0;
  while (got < count) {
    const int64_t n = s.Read(b + got, count - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

}  // namespace iebytes
