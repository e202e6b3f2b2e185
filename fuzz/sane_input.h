// A SANE scan made of fuzz input bytes, shared by the targets that drive a
// scanner: each sane_start's parameters and each read's bytes and status
// come from the input, in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/devices/twainsane.h"

struct TSaneInput {
  const uint8_t* data = nullptr;
  size_t size = 0, at = 0;

  bool Take(void* out, size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  }

  // sane_start: 9 bytes, a control byte (1 in 16 fails with a status), the
  // frame format, depth, last-frame flag, pixels and bytes per line (16 bits
  // each) and lines (0xFF unknown). NO_DOCS when the input has run out.
  int Start(TSaneParameters& p) {
    uint8_t b[9];
    if (!Take(b, sizeof b)) return ssNoDocs;
    if ((b[0] & 15) == 15) return b[0] % 12;
    const int depths[4] = {1, 8, 16, b[2]};
    p.Format = b[1] % 6;
    p.Depth = depths[b[2] & 3];
    p.LastFrame = b[3] & 1;
    p.PixelsPerLine = (b[4] | b[5] << 8) - (b[3] & 2 ? 4 : 0);
    p.BytesPerLine = b[6] | b[7] << 8;
    p.Lines = b[8] == 0xFF ? -1 : b[8];
    return ssGood;
  }

  // sane_read: a control byte; 0xFF ends with a status (mostly end of file),
  // otherwise that many bytes plus one follow (fewer at the input's end).
  int Read(uint8_t* buffer, int32_t max, int32_t& n) {
    n = 0;
    uint8_t c;
    if (!Take(&c, 1)) return ssEOF;
    if (c == 0xFF) {
      uint8_t s = ssEOF;
      Take(&s, 1);
      return s % 12 == ssGood ? ssEOF : s % 12;
    }
    const size_t len = std::min<size_t>({size_t(c) + 1, size_t(max), size - at});
    std::memcpy(buffer, data + at, len);
    at += len;
    n = static_cast<int32_t>(len);
    return ssGood;
  }
};
