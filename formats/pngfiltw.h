// PNG writer (over libpng).
#pragma once

#include "core/ieprogress.h"
#include "platform/base/exceptions.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;
class TIEMask;

// Raised when an image cannot be encoded ("Error on creating PNG").
class EInvalidGraphic : public Exception { public: using Exception::Exception; };

// Encodes Bitmap at the stream's position as a 1-bit, gray, indexed, RGB or
// RGBA PNG chosen from Params.SamplesPerPixel, Params.BitsPerSample and the
// image, with pHYs, bKGD, texts, filter, level and Adam7 from Params. Alpha
// comes from AlphaMask when given, else from the bitmap's own alpha plane;
// only values below 255 make the file carry alpha. The bitmap is never
// changed: a source that does not fit the chosen type is converted in a copy.
// May lower Params.BitsPerSample to 8 (a depth the file cannot have).
// A short write sets the abort flag and stops without the end chunk; a libpng
// error or a failed conversion sets the abort flag, frees everything and
// raises EInvalidGraphic.
void WritePNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    TIEMask* AlphaMask);
