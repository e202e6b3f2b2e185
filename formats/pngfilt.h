// PNG reader and recogniser (over libpng).
#pragma once

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// Decodes the PNG at the stream's position; with PreviewOnly fills only Params.
void ReadPNGStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress);
bool IsPNGStream(TStream& Stream);
