/*
 * Copies runs of bits between packed rows at arbitrary bit offsets, and whole platform bitmaps
 * together with their palette. The fast bit copy has three stages: single bits until the
 * destination reaches a byte boundary, then whole bytes assembled by shifting, then the leftover
 * bits. The bitwise form gives the same result more slowly and relies on its caller to keep the
 * run inside the source.
 */
#include "processing/iedib.h"

#include <algorithm>
#include <cstring>

#include "platform/graphics/bitmap.h"

namespace {
inline bool GetBitAt(const uint8_t* row, int64_t bit) { return (row[bit >> 3] & (0x80u >> (bit & 7))) != 0; }
inline void SetBitAt(uint8_t* row, int64_t bit, bool v) {
  // Bit 0 of a row is the top bit of its first byte: bit 10 lies in byte 1 under the mask 0x80 >>
  // 2 = 0x20.
  const uint8_t m = static_cast<uint8_t>(0x80u >> (bit & 7));
  if (v) row[bit >> 3] |= m;
  else row[bit >> 3] &= static_cast<uint8_t>(~m);
}
}  // namespace

void CopyBitRun(uint8_t* destination, const uint8_t* source, int64_t destBitOffset, int64_t sourceByteLength,
                int64_t bitCount, int64_t sourceBitOffset) {
  if (!destination || !source || bitCount < 1 || destBitOffset < 0 || sourceBitOffset < 0) return;
  const int64_t available = sourceByteLength * 8 - sourceBitOffset;
  if (available <= 0) return;
  int64_t n = std::min(bitCount, available);
  int64_t d = destBitOffset, s = sourceBitOffset;
  // Up to the destination's next byte boundary, one bit at a time.
  while (n > 0 && (d & 7) != 0) {
    SetBitAt(destination, d++, GetBitAt(source, s++));
    --n;
  }
  // Example: 20 bits from source bit 2 to destination bit 5. Three single bits bring d to 8 and s
  // to 5; the remaining 17 give two whole bytes with sh = 5, and one bit is left for the last
  // loop.
  const int64_t bytes = n >> 3;
  uint8_t* dp = destination + (d >> 3);
  if (bytes > 0) {
    const int sh = static_cast<int>(s & 7);
    const uint8_t* sp = source + (s >> 3);
    if (sh == 0) {
      std::memmove(dp, sp, static_cast<size_t>(bytes));
    } else {
      // Each destination byte takes the tail of one source byte and the head of
      // the next; both lie inside the run, so inside the source.
      for (int64_t i = 0; i < bytes; ++i)
        dp[i] = static_cast<uint8_t>((sp[i] << sh) | (sp[i + 1] >> (8 - sh)));
    }
    d += bytes * 8;
    s += bytes * 8;
    n -= bytes * 8;
  }
  while (n > 0) {
    SetBitAt(destination, d++, GetBitAt(source, s++));
    --n;
  }
}

void CopyBitRunBitwise(uint8_t* destination, const uint8_t* source, int64_t destBitOffset, int64_t bitCount,
                       int64_t sourceBitOffset) {
  if (!destination || !source || bitCount < 1 || destBitOffset < 0 || sourceBitOffset < 0) return;
  for (int64_t i = 0; i < bitCount; ++i)
    SetBitAt(destination, destBitOffset + i, GetBitAt(source, sourceBitOffset + i));
}

void CopyTBitmapSameFormat(TBitmap* source, TBitmap* destination) {
  if (!source || !destination || source == destination) return;
  const TPixelFormat pf = source->PixelFormat();
  const int w = source->Width(), h = source->Height();
  if (w == 0 || h == 0) {
    destination->SetSize(1, 1);
    destination->SetPixelFormat(pf);
    return;
  }
  if (destination->Width() != w || destination->Height() != h || destination->PixelFormat() != pf) {
    // Shrinking to one pixel first spares the format change from converting a full-size image that
    // is overwritten anyway.
    destination->SetSize(1, 1);
    destination->SetPixelFormat(pf);
    destination->SetSize(w, h);
  }
  // Palette images need their colours: the table goes with the pixels.
  if (pf == pf1bit || pf == pf4bit || pf == pf8bit) destination->SetColorTable(source->ColorTable());
  const TBitmap& src = *source;
  const int64_t len = std::min(src.BytesPerLine(), destination->BytesPerLine());
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.ScanLine(y);
    uint8_t* d = destination->ScanLine(y);
    if (s && d) std::memcpy(d, s, static_cast<size_t>(len));
  }
  destination->Changed();
}
