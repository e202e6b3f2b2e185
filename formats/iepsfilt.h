// PostScript writer: single pages and multi-page documents.
#pragma once

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// A multi-page PostScript document being written (positions in the stream).
struct TIEPSDocument;

// Writes the document header at the stream's position; the caller hands the
// handle to PSCloseFile, which frees it.
TIEPSDocument* PSCreateFile(TStream& Stream, TIOParamsVals& Params);
void PSAddPage(TIEPSDocument* Handle, TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress,
               TIOParamsVals& Params);
// Writes the trailer, frees the handle and clears it; a null handle does nothing.
void PSCloseFile(TIEPSDocument*& Handle, TStream& Stream);
// A complete one-page document.
void WritePSStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
