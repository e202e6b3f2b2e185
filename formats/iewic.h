// HD Photo (JPEG XR) through the platform's imaging codec.
#pragma once
#include <string>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// Reads the frame Params.ImageIndex. Like every reader it accepts a null
// Bitmap with PreviewOnly and then touches no pixels.
void ReadHDPStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress);
// Sets the abort flag when the codec is not available.
void WriteHDPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
// Number of frames; 0 when the codec is not available.
int HDPFrameCount(const std::string& FileName);
// True when the build has the HD Photo codec (fixed at build time).
bool IEWICAvailable();
