// PDF page writer: one image per page on the PDF object model.
#pragma once

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// A PDF document being built (objects, pages, resources).
struct TIEPDFDocument;

TIEPDFDocument* PDFCreateDocument();
void PDFAddImagePage(TIEPDFDocument* Document, TIEBitmap& Bitmap, TIOParamsVals& Params,
                     TIOProgressRecord& Progress);
// Writes the whole file, frees the document and clears the pointer; a null
// document does nothing.
void PDFSaveDocument(TIEPDFDocument*& Document, TStream& Stream, TIOParamsVals& Params);
// Create, one page, save.
void WritePDFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
