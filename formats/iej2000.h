// JPEG 2000 (JP2 files and J2K code streams).
#pragma once

#include <cstdint>
#include <string>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

bool IsJP2Stream(TStream& Stream);
bool IsJ2KStream(TStream& Stream);
void ReadJ2000Stream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                     TIOProgressRecord& Progress);
// Format: 0 JP2 file, 1 code stream.
void WriteJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int Format,
                      TIOProgressRecord& Progress);
// Codec tables (family start-up and shut-down).
void IEJ2000Init();
void IEJ2000Free();

// The encoder's option text: "rate=" with the rate written with a point,
// then " prg=lrcp" (Order 0) or " prg=rlcp" (Order 1).
std::string IEJ2000OptionsText(double Rate, int Order);

// Y, Cb, Cr (Cb and Cr centred on 128) to red, green and blue through the
// codec's YCbCr tables.
void IEJ2000YCbCrToRGB(uint8_t Y, uint8_t Cb, uint8_t Cr, uint8_t& R, uint8_t& G, uint8_t& B);

// For readers that need the samples as stored (medical images, whose window
// is in stored units): the first component of a JP2 file or code stream of
// at most Length bytes from the position (-1: to the end), as ie8g (up to 8
// bits) or ie16g (9 to 16 bits); signed samples stay two's complement. False
// on any failure, with Bitmap unchanged.
struct TIEJ2000StoredInfo {
  int32_t Precision = 0;
  bool Signed = false;
};
bool ReadJ2000StoredSamples(TStream& Stream, int64_t Length, TIEBitmap& Bitmap, TIEJ2000StoredInfo& Info,
                            TIOProgressRecord& Progress);
