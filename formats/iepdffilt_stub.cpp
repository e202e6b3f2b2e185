// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/iepdffilt.h"

TIEPDFDocument* PDFCreateDocument() { return nullptr; }
void PDFAddImagePage(TIEPDFDocument*, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress) { Progress.Abort(); }
void PDFSaveDocument(TIEPDFDocument*& Document, TStream&, TIOParamsVals&) { Document = nullptr; }  // only null here
void WritePDFStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress) { Progress.Abort(); }
