// JPEG 2000 (JP2 files and J2K code streams).
#pragma once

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
// Codec tables and formats (family start-up and shut-down).
void IEJ2000Init();
void IEJ2000Free();
