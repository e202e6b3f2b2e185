// TIFF: reader, writer, page count and the TIFF-structured probes.
#pragma once
#include <cstdint>
#include <memory>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;
class TIEMask;

// Reads the page Params.TIFF_ImageIndex into Bitmap and Params and counts the
// pages into PageCount. Bitmap and Params may be null (counting only; nothing
// is decoded then). An extra alpha sample comes back in *AlphaMask (AlphaMask
// may be null). Failure shows in Progress's abort flag.
void LoadTiffStream(TIEBitmap* Bitmap, TStream& Stream, int& PageCount, TIOParamsVals* Params,
                    TIOProgressRecord& Progress, bool ParamsOnly, std::unique_ptr<TIEMask>* AlphaMask,
                    bool RelativeToPosition, bool IgnoreAlpha, bool ThumbnailMode);

// Insert 0 writes a new TIFF file at the stream's position; 1 appends Bitmap as
// the next page of the TIFF file that starts there. A null Bitmap writes only
// the record's tags. Returns the number of pages in the stream after the call.
int SaveTiffStream(TStream& Stream, int Insert, TIEBitmap* Bitmap, TIOParamsVals& Params,
                   TIOProgressRecord& Progress);

// Number of pages (IFDs of the main chain); 0 when not TIFF. Position restored.
int TIFFImageCount(TStream& Stream);

// Recognisers; each leaves the stream position where it found it.
bool IsTIFFStream(TStream& Stream);
bool IsRawTIFFStream(TStream& Stream);  // a TIFF-structured camera raw file
bool IsHDPStream(TStream& Stream);      // HD Photo (TIFF-like header)
