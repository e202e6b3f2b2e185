// JPEG: reader, writer and the start-of-image search (over libjpeg).
#pragma once
#include <cstdint>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// Decodes one JPEG image from the stream's position into Bitmap and fills
// Params. TablesStream, when given, holds abbreviated tables read before the
// image. Bitmap may be null when ParamsOnly is set. Returns the rows decoded;
// failure shows in Progress's abort flag, never as an exception. A stream
// that ends inside the image data is not a failure here (the library fills
// the missing part and JPEG_WarningTot tells of it); Incomplete, when given,
// is set true in that case, false when the data held the whole image (a
// missing end-of-image marker alone loses nothing). ReplicateChroma
// upsamples subsampled colour by repeating it instead of smoothing it, as
// libtiff decodes the JPEG data of old-style JPEG TIFF pages.
int LoadJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap* Bitmap, TIOParamsVals& Params,
                   TIOProgressRecord& Progress, bool ParamsOnly, bool KeepYCbCr, bool ReadMetadata,
                   bool InvertCMYK, bool DropAppliedICCMarkers, bool ReadICC, int MaxLines,
                   bool NativePixelFormat, bool* Incomplete = nullptr, bool ReplicateChroma = false);

// Writes Bitmap as a JPEG file with Params' JPEG settings and markers.
void SaveJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);

// Position of the FF D8 FF start-of-image bytes at the stream's position or,
// with Search, within the following window; -1 when none. Position restored.
int64_t FindJpegSOI(TStream& Stream, bool Search);

// Reads the ICC profile of the APP2 "ICC_PROFILE" chunks found before the frame
// header into Params' input profile (made when there is one). Chunks are checked
// and joined in sequence order; the stream position is restored.
void ReadJpegICCProfile(TStream& Stream, TIOParamsVals& Params);

// Bytes from the stream's position to just after the end-of-image marker (or to
// the last byte when there is none), walking the markers. Position restored.
int64_t JpegStreamLength(TStream& Stream);

// The frame header's width and height of the JPEG that starts at the stream's
// position (or within the start-of-image search window after it), read
// without decoding; the position is kept. False without a frame header before
// the first scan. A height of 0 (set later by a DNL marker) comes back as 0.
bool JpegFrameSize(TStream& Stream, int32_t& Width, int32_t& Height);

// Whether the JPEG at the stream's position codes no more than the part of
// an image it stands for (a TIFF strip or tile, a page, a DICOM frame:
// `part`, of partWidth x partHeight), read from its frame header without
// decoding: at most maxWidth x maxHeight (the part with the padding its
// format allows), or, when `exact`, the part's own size. A part of unknown
// size has a width and height of 0 (and no bound). False, with the load
// told why (its frame's size and the part's), when it does not or has no
// frame header. The position is kept.
bool JpegFrameFits(TStream& Stream, const char* part, int64_t partWidth, int64_t partHeight, int64_t maxWidth,
                   int64_t maxHeight, bool exact = false);
