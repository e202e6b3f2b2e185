// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/ieraw.h"

bool IsRAWStream(TStream&) { return false; }
void ReadRAWStream(TStream&, TIEBitmap*, TIOParamsVals&, bool, TIOProgressRecord& Progress) { Progress.Abort(); }
