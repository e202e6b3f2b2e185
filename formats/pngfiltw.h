// PNG writer (over libpng).
#pragma once

#include "io/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;
class TIEMask;

// Encodes Bitmap at the stream's position; AlphaMask (8-bit, may be null) holds its alpha.
void WritePNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    TIEMask* AlphaMask);
