// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/bmpfilt.h"

void ReadICOStream(TStream&, TIEBitmap*, TIOParamsVals&, bool, std::unique_ptr<TIEMask>&,
                   TIOProgressRecord& Progress, bool) {
  Progress.Abort();
}
void ReadCURStream(TStream&, TIEBitmap*, TIOParamsVals&, bool, std::unique_ptr<TIEMask>&,
                   TIOProgressRecord& Progress, bool) {
  Progress.Abort();
}
int ICOImageCount(TStream&) { return 0; }
void WriteICOStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress,
                    const std::vector<TIOICOSize>&, const std::vector<int32_t>&) {
  Progress.Abort();
}
bool IsICOStream(TStream&) { return false; }
bool IsCURStream(TStream&) { return false; }
