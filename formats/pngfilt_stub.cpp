// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/pngfilt.h"

void ReadPNGStream(TStream&, TIEBitmap*, TIOParamsVals&, bool, TIOProgressRecord& Progress) { Progress.Abort(); }
bool IsPNGStream(TStream&) { return false; }
