// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/ietgafil.h"

bool IsTGAStream(TStream&) { return false; }
void ReadTGAStream(TStream&, TIEBitmap*, TIOParamsVals&, TIOProgressRecord& Progress, bool,
                   std::unique_ptr<TIEMask>&, bool) {
  Progress.Abort();
}
void WriteTGAStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress, TIEMask*) {
  Progress.Abort();
}
