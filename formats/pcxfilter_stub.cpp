// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/pcxfilter.h"

void ReadPCXStream(TStream&, TIEBitmap*, TIOParamsVals&, bool, TIOProgressRecord& Progress, int64_t) {
  Progress.Abort();
}
void WritePCXStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress) { Progress.Abort(); }
bool IsDCXStream(TStream&) { return false; }
int GetDcxPageCount(TStream&) { return 0; }
void LoadDcxStream(TStream&, TIEBitmap*, TIOParamsVals&, bool, TIOProgressRecord& Progress) { Progress.Abort(); }
void WriteDCXStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress) { Progress.Abort(); }
