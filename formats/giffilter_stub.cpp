// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/giffilter.h"

void ReadGIFStream(TStream&, TIEBitmap*, int& FrameCount, TIOParamsVals&, TIOProgressRecord& Progress, bool,
                   std::unique_ptr<TIEMask>&, bool) {
  FrameCount = 0;
  Progress.Abort();
}

void WriteGIFStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress) { Progress.Abort(); }

int GIFDeleteFrame(const std::string&, int, bool) { return 0; }
