// The EXIF block: the small TIFF inside a JPEG's "Exif" APP1 marker (and the
// TIFF structure of camera raw and HD Photo files) to and from the EXIF fields
// of a parameter record, through the TIFF reader and writer.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/base/stream.h"

class TIOParamsVals;

// The largest payload of one JPEG marker segment.
constexpr int64_t IEEXIFMaxBlock = 65533;

// Builds the EXIF block of the record: IFD0 with the EXIF and GPS IFDs, and
// the record's thumbnail (EXIF_Bitmap) as an old-style JPEG IFD1, turned back
// by the inverse of the record's orientation so that readers turning it by
// the orientation see it upright. With the identifier the block starts
// "Exif", 0, 0 and fits one JPEG segment: a thumbnail that makes it too long
// is written reduced to fit 160 x 160, and left out when even that is too
// long. The record and its thumbnail are not changed. False (Block empty)
// when the TIFF writer fails.
bool IESaveEXIFToBuffer(TIOParamsVals& Params, bool WithIdentifier, std::vector<uint8_t>& Block);

// Reads an APP1 payload ("Exif", 0, 0 and a TIFF) into the record's EXIF
// fields (EXIF_HasEXIFData set) and its thumbnail, turned upright by the
// orientation. False, the record untouched, when the payload does not begin
// with the identifier. Never reads past Length.
bool IELoadEXIFFromBuffer(const void* Data, int64_t Length, TIOParamsVals& Params);

// The EXIF fields of the TIFF-structured stream at the stream's position (a
// camera raw file) and, as thumbnail, the narrower of its first two pages
// when that page is not all black. Position restored; always true.
bool IELoadEXIFFromRawStream(TStream& Stream, TIOParamsVals& Params);

// The tags of the first page of the TIFF-structured stream at the stream's
// position straight into the record (parameters only). Position restored;
// always true.
bool IELoadEXIFFromStream(TStream& Stream, TIOParamsVals& Params);
