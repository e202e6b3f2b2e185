// Little-endian writing into a byte vector, for the stream formats that build
// a record in memory before writing it (object streams, layer containers).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct TIELEBytes {
  std::vector<uint8_t> b;
  void U8(uint8_t v) { b.push_back(v); }
  void Bool(bool v) { b.push_back(v ? 1 : 0); }
  void I32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  void Raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
};
