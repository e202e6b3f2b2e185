// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/pngfiltw.h"

void WritePNGStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress, TIEMask*) {
  Progress.Abort();
}
