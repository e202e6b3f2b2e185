// GIF: reader, writer and the frame tool.
#pragma once
#include <memory>
#include <string>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;
class TIEMask;

// Reads the frame Params.GIF_ImageIndex and counts all frames into FrameCount
// (0 when none can be read). Transparent pixels come back in Mask (left empty
// when the frame has none, or with NoMask). With PreviewOnly the bitmap is not
// touched (and may be null).
void ReadGIFStream(TStream& Stream, TIEBitmap* Bitmap, int& FrameCount, TIOParamsVals& Params,
                   TIOProgressRecord& Progress, bool PreviewOnly, std::unique_ptr<TIEMask>& Mask, bool NoMask);
// Writes a one-frame GIF.
void WriteGIFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
// Copies the file without frame FrameIndex (-1 drops nothing), writes the copy
// over the file when Save is set, and returns the number of frames kept.
int GIFDeleteFrame(const std::string& FileName, int FrameIndex, bool Save);
