// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/iedicom.h"

bool IsDICOMStream(TStream&) { return false; }
void ReadDICOMStream(TStream&, TIOParamsVals&, TIEBitmap*, bool, TIOProgressRecord& Progress) { Progress.Abort(); }
int DICOMFrameCount(TStream&) { return 0; }
int DICOMFileFrameCount(const std::string&) { return 0; }
