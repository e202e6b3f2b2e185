// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/jpegfilt.h"

int LoadJpegStream(TStream&, TStream*, TIEBitmap*, TIOParamsVals&, TIOProgressRecord& Progress, bool, bool, bool,
                   bool, bool, bool, int, bool) {
  Progress.Abort();
  return 0;
}

int64_t FindJpegSOI(TStream&, bool) { return -1; }
