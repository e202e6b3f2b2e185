// DICOM reader.
#pragma once
#include <string>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

bool IsDICOMStream(TStream& Stream);
// Reads the frame Params.ImageIndex; with PreviewOnly or a null Bitmap only the
// parameters and tags are filled.
void ReadDICOMStream(TStream& Stream, TIOParamsVals& Params, TIEBitmap* Bitmap, bool PreviewOnly,
                     TIOProgressRecord& Progress);
// Number of frames by a parameters-only read, 0 when it fails; position restored.
int DICOMFrameCount(TStream& Stream);
int DICOMFileFrameCount(const std::string& FileName);
