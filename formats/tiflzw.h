// TIFF LZW codec, reached through the procedure variables of the I/O unit.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/iefiletypes.h"
#include "platform/base/stream.h"

uint8_t* TIFFLZWDecompress(const uint8_t* Data, int64_t DataLength, int64_t RowLength, TIFFLZWDecompState*& State,
                           int FillOrder);
void TIFFLZWCompress(const uint8_t* Data, int64_t Length, TStream& Output, TIFFLZWCompState*& State,
                     std::atomic<bool>* Aborting);
