// The EXIF identifier that opens an APP1 payload, the search for a TIFF
// header in a camera raw stream, and the copy of the EXIF fields between two
// parameter records. The block itself is read and written by the TIFF unit
// (formats/tiffexif.h).
#pragma once
#include <cstdint>

#include "platform/base/stream.h"

class TIOParamsVals;

// True when the block holds at least the five bytes "Exif", 0. Never reads past
// length; a null address or a shorter block is not EXIF.
bool IEIsExifHeader(const void* data, int64_t length);

// Copies every EXIF field of Source into Destination: the present-tag list
// (rebuilt by the numeric setters, so it ends holding exactly the present
// tags), the image tags (the description from Source's TIFF description; the
// orientation and resolution through their setters, so the TIFF orientation
// and the DPI follow), the EXIF and GPS fields and the maker note.
// EXIF_HasEXIFData and EXIF_Bitmap are not touched.
void IECopyEXIF(const TIOParamsVals& Source, TIOParamsVals& Destination);

// Offset, from the stream's position, of the first TIFF header ("II" or "MM",
// then 42, 0x4F52 or 0x5352, then a first-IFD offset inside the stream) within
// the next 128 KB; -1 when there is none. The position is restored.
int64_t IEFindTIFFHeader(TStream& Stream);
