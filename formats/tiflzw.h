// TIFF LZW codec, reached through the procedure variables of the I/O unit.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/base/stream.h"

struct TIFFLZWDecompState;  // per-strip decoder state, owned through the State argument
struct TIFFLZWCompState;    // per-strip encoder state

// Decoder: returns the next RowLength decoded bytes of the strip, or null on an
// error. The first call of a strip (State null) takes Data/DataLength and
// creates the state; later calls continue where the last stopped and never
// read past DataLength. A call with null Data and a state frees the state.
using TTIFFLZWDecompressProc = uint8_t* (*)(const uint8_t* Data, int64_t DataLength, int64_t RowLength,
                                          TIFFLZWDecompState*& State, int FillOrder);
// Encoder: compresses Length bytes of Data to Output; the first call (State
// null) starts the code stream; null Data ends it and frees the state. A short
// write to Output sets *Aborting (when given).
using TTIFFLZWCompressProc = void (*)(const uint8_t* Data, int64_t Length, TStream& Output,
                                      TIFFLZWCompState*& State, std::atomic<bool>* Aborting);

uint8_t* TIFFLZWDecompress(const uint8_t* Data, int64_t DataLength, int64_t RowLength, TIFFLZWDecompState*& State,
                           int FillOrder);
void TIFFLZWCompress(const uint8_t* Data, int64_t Length, TStream& Output, TIFFLZWCompState*& State,
                     std::atomic<bool>* Aborting);
