// GIF LZW codec, reached through the procedure variables of the I/O unit.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/base/stream.h"

// Decoder: the stream stands at a frame's LZW minimum code size byte; fills
// Buffer (Width x Height bytes) with palette indexes in natural row order. On
// success the stream stands after the data's terminator; on failure it is put
// back where it was, which is how the caller learns of the failure.
using TGIFLZWDecompressProc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced,
                                       uint8_t* Buffer);
// Encoder: writes the minimum code size byte, the data sub-blocks and the
// terminator for Width x Height index bytes. A short write sets *Aborting
// (when given).
using TGIFLZWCompressProc = void (*)(TStream& Stream, int32_t Height, int32_t Width, int32_t BitsPerPixel,
                                     const uint8_t* Data, bool Interlaced, std::atomic<bool>* Aborting);

void GIFLZWDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* Buffer);
void GIFLZWCompress(TStream& Stream, int32_t Height, int32_t Width, int32_t BitsPerPixel, const uint8_t* Data,
                    bool Interlaced, std::atomic<bool>* Aborting);
