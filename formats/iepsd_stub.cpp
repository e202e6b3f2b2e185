// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/iepsd.h"

bool IsPSDStream(TStream&) { return false; }
void ReadPSDStream(TStream&, TIEBitmap*, TIOParamsVals&, TIOProgressRecord& Progress, bool,
                   std::vector<std::unique_ptr<TIELayer>>*) {
  Progress.Abort();
}
void WritePSDStream(TStream&, TIOParamsVals&, TIOProgressRecord& Progress, TIEBitmap&, const std::vector<TIELayer*>&) {
  Progress.Abort();
}
