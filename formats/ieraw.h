// Camera raw files (over LibRaw).
#pragma once

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// True when the decoder identifies the stream; position restored.
bool IsRAWStream(TStream& Stream);
void ReadRAWStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress);
