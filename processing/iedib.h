// Row and platform-bitmap helpers of the DIB import and export.
#pragma once
#include <cstdint>

class TBitmap;

// Copies bitCount bits, most significant bit first, from source (starting at
// sourceBitOffset) to destination (starting at destBitOffset). Bits of the
// destination outside the run stay as they were. sourceByteLength bounds the
// source: bits past it are not read (the run is shortened). Nothing when the
// count is below 1 or an offset is negative.
void CopyBitRun(uint8_t* destination, const uint8_t* source, int64_t destBitOffset, int64_t sourceByteLength,
                int64_t bitCount, int64_t sourceBitOffset);
// The same one bit at a time, without a source bound.
void CopyBitRunBitwise(uint8_t* destination, const uint8_t* source, int64_t destBitOffset, int64_t bitCount,
                       int64_t sourceBitOffset);
// Makes destination a copy of source: size, pixel format, pixels and colour
// table. A source without width or height leaves destination 1 x 1 in the
// source's pixel format.
void CopyTBitmapSameFormat(TBitmap* source, TBitmap* destination);
