/*
 * Recognises three formats by their leading bytes and hands the stream back unmoved. PeekBytes
 * does the reading and restores the position even after a short or failed read. IsALLStream chains
 * the other two probes and moves the stream itself between them, so it keeps its own start
 * position to return to. An exception from the stream becomes a plain false.
 */
#include "core/iebytes.h"
#include "io/ieviewprobes.h"

#include <cstdint>
#include <cstring>

namespace {

// Reads count bytes at the position into buf, then puts the position back.
// False (with the position back) when fewer bytes are there or the stream
// raises.
bool PeekBytes(TStream& s, uint8_t* buf, int64_t count) {
  int64_t start;
  try {
    start = s.Position();
  } catch (...) {
    return false;
  }
  bool ok = false;
  try {
    int64_t got = 0;
    // Read may deliver fewer bytes than asked, so the loop goes on until count is reached or
    // nothing more comes.
    while (got < count) {
      const int64_t n = s.Read(buf + got, count - got);
      if (n <= 0) break;
      got += n;
    }
    ok = got == count;
  } catch (...) {
    ok = false;
  }
  try {
    s.SetPosition(start);
  } catch (...) {
    return false;
  }
  return ok;
}


}  // namespace

bool IsIEVStream(TStream& Stream) {
  uint8_t b[4];
  if (!PeekBytes(Stream, b, 4)) return false;
  return b[0] == 'I' && b[1] == 'E' && b[2] == 'V' && b[3] >= '1' && b[3] <= 'R';
}

bool IsLayersStream(TStream& Stream) {
  uint8_t b[25];
  if (!PeekBytes(Stream, b, 25)) return false;
  if (std::memcmp(b, "VIZIDADLAYERS", 13) != 0) return false;
  // The version is compared as signed, so the bytes FF FF FF FF count as -1 and are refused.
  return int32_t(iebytes::U32(b + 13)) >= 1;
}

bool IsALLStream(TStream& Stream) {
  int64_t start, size;
  try {
    start = Stream.Position();
    size = Stream.Size();
  } catch (...) {
    return false;
  }
  uint8_t b[4];
  if (!PeekBytes(Stream, b, 4)) return false;
  const int64_t iev = iebytes::U32(b);
  if (iev > size) return false;
  bool result = false;
  try {
    Stream.SetPosition(start + 4);
    if (IsLayersStream(Stream)) {
      Stream.SetPosition(iev);
      result = IsIEVStream(Stream);
    }
  } catch (...) {
    result = false;
  }
  try {
    Stream.SetPosition(start);
  } catch (...) {
    return false;
  }
  return result;
}
