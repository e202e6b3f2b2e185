// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/tiffilt.h"

int TIFFImageCount(TStream&) { return 0; }
bool IsTIFFStream(TStream&) { return false; }
bool IsRawTIFFStream(TStream&) { return false; }
bool IsHDPStream(TStream&) { return false; }
