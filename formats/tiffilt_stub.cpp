// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/tiffilt.h"

void LoadTiffStream(TIEBitmap*, TStream&, int& PageCount, TIOParamsVals*, TIOProgressRecord& Progress, bool,
                    std::unique_ptr<TIEMask>*, bool, bool, bool) {
  PageCount = 0;
  Progress.Abort();
}
