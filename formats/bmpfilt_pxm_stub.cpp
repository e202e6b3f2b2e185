// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/bmpfilt.h"

void ReadPXMStream(TStream&, TIEBitmap*, TIOParamsVals&, bool, TIOProgressRecord& Progress) { Progress.Abort(); }
void WritePXMStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress) { Progress.Abort(); }
bool IsPXMStream(TStream&) { return false; }
void ReadWBMPStream(TStream&, TIEBitmap*, TIOParamsVals&, bool, TIOProgressRecord& Progress) { Progress.Abort(); }
void WriteWBMPStream(TStream&, TIEBitmap&, TIOProgressRecord& Progress) { Progress.Abort(); }
