// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/iej2000.h"

bool IsJP2Stream(TStream&) { return false; }
bool IsJ2KStream(TStream&) { return false; }
void ReadJ2000Stream(TStream&, TIEBitmap*, TIOParamsVals&, bool, TIOProgressRecord& Progress) { Progress.Abort(); }
void WriteJ2000Stream(TStream&, TIEBitmap&, TIOParamsVals&, int, TIOProgressRecord& Progress) { Progress.Abort(); }
void IEJ2000Init() {}
void IEJ2000Free() {}
