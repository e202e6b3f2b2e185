// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/iepsfilt.h"

TIEPSDocument* PSCreateFile(TStream&, TIOParamsVals&) { return nullptr; }
void PSAddPage(TIEPSDocument*, TStream&, TIEBitmap&, TIOProgressRecord& Progress, TIOParamsVals&) {
  Progress.Abort();
}
void PSCloseFile(TIEPSDocument*& Handle, TStream&) { Handle = nullptr; }  // only null handles exist here
void WritePSStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress) { Progress.Abort(); }
