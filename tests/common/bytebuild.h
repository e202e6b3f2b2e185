// Appending little- and big-endian integers to a byte string: how the tests
// that build hostile files by hand write their headers.
#pragma once
#include <cstdint>
#include <string>

namespace testbytes {

inline void Put16(std::string& b, uint32_t v) {
  b += char(v & 0xFF);
  b += char((v >> 8) & 0xFF);
}
inline void Put32(std::string& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline void Put16BE(std::string& b, uint32_t v) {
  b += char((v >> 8) & 0xFF);
  b += char(v & 0xFF);
}
inline void Put32BE(std::string& b, uint32_t v) {
  Put16BE(b, v >> 16);
  Put16BE(b, v & 0xFFFF);
}

}  // namespace testbytes
