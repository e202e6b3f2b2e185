// Targa reader and writer.
#pragma once
#include <memory>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;
class TIEMask;

bool IsTGAStream(TStream& Stream);
void ReadTGAStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                   bool PreviewOnly, std::unique_ptr<TIEMask>& Mask, bool NoMask);
// Mask (may be null) supplies the alpha of a 32-bit file.
void WriteTGAStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    TIEMask* Mask);
