// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/bmpfilt.h"

void ReadBMPStream(TStream&, TIEBitmap*, int64_t, TIOParamsVals&, TIOProgressRecord& Progress, bool, bool,
                   std::unique_ptr<TIEMask>&, bool) {
  Progress.Abort();
}
void WriteBMPStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress, bool) { Progress.Abort(); }
