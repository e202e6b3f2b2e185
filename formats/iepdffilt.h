// PDF page writer: one image per page on the PDF object model.
#pragma once

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// A PDF document being built (objects, pages, resources). Each page's image
// data waits in a private temporary file until the document is saved, so a
// document of many large pages holds about one page in memory.
struct TIEPDFDocument;

TIEPDFDocument* PDFCreateDocument();
// Adds one page holding the bitmap, fitted to PDF_PaperWidth x PDF_PaperHeight
// at the top-left corner and compressed as PDF_Compression says. Images that
// are neither ie1g nor ie24RGB are written from an ie24RGB copy; the bitmap is
// never changed. A failed write, an empty bitmap, a missing document or the
// caller's abort flag set meanwhile sets the flag and adds nothing.
void PDFAddImagePage(TIEPDFDocument* Document, TIEBitmap& Bitmap, TIOParamsVals& Params,
                     TIOProgressRecord& Progress);
// Writes the whole file (pages tree, information dictionary from the PDF_
// strings, header, objects, cross-reference table, trailer), frees the
// document and clears the pointer; a null document does nothing. A failed
// write sets Progress's abort flag.
void PDFSaveDocument(TIEPDFDocument*& Document, TStream& Stream, TIOParamsVals& Params,
                     TIOProgressRecord& Progress);
// Frees a document without writing it (one that is not to be saved) and
// clears the pointer; a null document does nothing.
void PDFFreeDocument(TIEPDFDocument*& Document);
// Create, one page, save.
void WritePDFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
