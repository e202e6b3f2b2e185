// PCX and the multi-page DCX container.
#pragma once
#include <cstdint>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// Reads one PCX image whose data occupies BlockSize bytes from the stream's position.
void ReadPCXStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress, int64_t BlockSize);
void WritePCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);

// Recogniser; position restored.
bool IsDCXStream(TStream& Stream);
// Number of page offsets of a DCX file, 0 when the data is not one; position restored.
int GetDcxPageCount(TStream& Stream);
// Reads the page Params.DCX_ImageIndex.
void LoadDcxStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress);
// Rewrites the stream as a DCX with Bitmap inserted at Params.DCX_ImageIndex.
void WriteDCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
