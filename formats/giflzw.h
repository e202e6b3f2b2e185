// GIF LZW codec, reached through the procedure variables of the I/O unit.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/iefiletypes.h"
#include "platform/base/stream.h"

void GIFLZWDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* Buffer);
void GIFLZWCompress(TStream& Stream, int32_t Height, int32_t Width, int32_t BitsPerPixel, const uint8_t* Data,
                    bool Interlaced, std::atomic<bool>* Aborting);
