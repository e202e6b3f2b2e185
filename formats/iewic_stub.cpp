// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/iewic.h"

void ReadHDPStream(TStream&, TIEBitmap*, TIOParamsVals&, bool, TIOProgressRecord& Progress) { Progress.Abort(); }
void WriteHDPStream(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& Progress) { Progress.Abort(); }
int HDPFrameCount(const std::string&) { return 0; }
// No HD Photo codec in this build.
bool IEWICAvailable() { return false; }
