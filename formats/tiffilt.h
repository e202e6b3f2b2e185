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

// Insert 0 writes a new little-endian TIFF file at the stream's position.
// Insert 1 puts Bitmap into the "II" TIFF file that starts at the stream's
// position as page Params.TIFF_ImageIndex (appended when the index is at or
// past the page count); its data and IFD go to the stream's end. A null Bitmap
// writes only the record's tags (the EXIF block). Params' BitsPerSample,
// SamplesPerPixel and TIFF_Photometric are set to what was written. Returns the
// number of pages in the stream after the call, 0 on failure (abort flag set).
int SaveTiffStream(TStream& Stream, int Insert, TIEBitmap* Bitmap, TIOParamsVals& Params,
                   TIOProgressRecord& Progress);

// Number of pages (IFDs of the main chain); 0 when not TIFF. Position restored.
int TIFFImageCount(TStream& Stream);

// Recognisers; each leaves the stream position where it found it.
bool IsTIFFStream(TStream& Stream);
bool IsRawTIFFStream(TStream& Stream);  // a TIFF-structured camera raw file
bool IsHDPStream(TStream& Stream);      // HD Photo (TIFF-like header)
