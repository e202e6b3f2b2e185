// File type numbers, and the types the parameter record shares with the
// format registry and the codecs: an icon size, and the signatures of the GIF
// and TIFF LZW codec routines that every record carries.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/base/stream.h"

// File type numbers.
using TIEFileFormatId = int32_t;
constexpr TIEFileFormatId ioUnknown = 0;
constexpr TIEFileFormatId ioTIFF = 1;
constexpr TIEFileFormatId ioGIF = 2;
constexpr TIEFileFormatId ioJPEG = 3;
constexpr TIEFileFormatId ioPCX = 4;
constexpr TIEFileFormatId ioBMP = 5;
constexpr TIEFileFormatId ioICO = 6;
constexpr TIEFileFormatId ioCUR = 7;
constexpr TIEFileFormatId ioPNG = 8;
constexpr TIEFileFormatId ioWMF = 9;
constexpr TIEFileFormatId ioEMF = 10;
constexpr TIEFileFormatId ioTGA = 11;
constexpr TIEFileFormatId ioPXM = 12;
constexpr TIEFileFormatId ioJP2 = 13;
constexpr TIEFileFormatId ioJ2K = 14;
constexpr TIEFileFormatId ioAVI = 15;  // no registry entry
constexpr TIEFileFormatId ioWBMP = 16;
constexpr TIEFileFormatId ioPS = 17;
constexpr TIEFileFormatId ioPDF = 18;
constexpr TIEFileFormatId ioDCX = 19;
constexpr TIEFileFormatId ioRAW = 20;     // camera raw
constexpr TIEFileFormatId ioBMPRAW = 21;  // headerless raw pixel data
constexpr TIEFileFormatId ioPSD = 24;
constexpr TIEFileFormatId ioIEV = 25;  // vector objects
constexpr TIEFileFormatId ioLYR = 26;  // layers
constexpr TIEFileFormatId ioALL = 27;  // layers and objects
constexpr TIEFileFormatId ioDICOM = 28;
constexpr TIEFileFormatId ioHDP = 29;

// One icon size: width and height in pixels.
struct TIOICOSize {
  int32_t Width = 0;
  int32_t Height = 0;
};

// ---- LZW codec routines, reached through procedure variables ----
// GIF decoder: the stream stands at a frame's LZW minimum code size byte; fills
// Buffer (Width x Height bytes) with palette indexes in natural row order. On
// success the stream stands after the data's terminator; on failure it is put
// back where it was, which is how the caller learns of the failure.
using TGIFLZWDecompressProc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced,
                                       uint8_t* Buffer);
// GIF encoder: writes the minimum code size byte, the data sub-blocks and the
// terminator for Width x Height index bytes. A short write sets *Aborting
// (when given).
using TGIFLZWCompressProc = void (*)(TStream& Stream, int32_t Height, int32_t Width, int32_t BitsPerPixel,
                                     const uint8_t* Data, bool Interlaced, std::atomic<bool>* Aborting);

struct TIFFLZWDecompState;  // per-strip decoder state, owned through the State argument
struct TIFFLZWCompState;    // per-strip encoder state

// TIFF decoder: returns the next RowLength decoded bytes of the strip, or null on an
// error. The first call of a strip (State null) takes Data/DataLength and
// creates the state; later calls continue where the last stopped and never
// read past DataLength. A call with null Data and a state frees the state.
using TTIFFLZWDecompressProc = uint8_t* (*)(const uint8_t* Data, int64_t DataLength, int64_t RowLength,
                                          TIFFLZWDecompState*& State, int FillOrder);
// TIFF encoder: compresses Length bytes of Data to Output; the first call (State
// null) starts the code stream; null Data ends it and frees the state. A short
// write to Output sets *Aborting (when given).
using TTIFFLZWCompressProc = void (*)(const uint8_t* Data, int64_t Length, TStream& Output,
                                      TIFFLZWCompState*& State, std::atomic<bool>* Aborting);

// The LZW codec routines every new parameter record copies; null disables the
// codec (for GIF see UpdateGIFFormatSupport). Set by the I/O unit's start-up.
extern std::atomic<TGIFLZWDecompressProc> IEGIFLZWDecompressProc;
extern std::atomic<TGIFLZWCompressProc> IEGIFLZWCompressProc;
extern std::atomic<TTIFFLZWDecompressProc> IETIFFLZWDecompressProc;
extern std::atomic<TTIFFLZWCompressProc> IETIFFLZWCompressProc;
