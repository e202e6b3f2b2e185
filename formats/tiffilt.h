// TIFF: reader, writer, page count and the TIFF-structured probes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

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

// Copies the record's EXIF-related tags (image description aside: make,
// model, dates, orientation, resolution, the XP texts, rating, and the EXIF
// and GPS directories) into page TargetPage of a TIFF-structured stream (an
// HD Photo file written by the codec) read from Source at its position, or
// from SourceFileName without a source. The new bytes are built in memory,
// then written to Target (at Source's position when Target is Source) with
// the stream's size set to their end, or, without a target, to a private
// file renamed over TargetFileName. True only when the target was
// rewritten; false, nothing written, when the EXIF block cannot be built,
// the source is not TIFF-structured (or not "II"), or a write falls short.
bool TIFFCopyEXIFToStream(TStream* Source, TStream* Target, const std::string& SourceFileName, int TargetPage,
                          const std::string& TargetFileName, TIOParamsVals& Params);
