// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/tiffilt.h"

int SaveTiffStream(TStream&, int, TIEBitmap*, TIOParamsVals&, TIOProgressRecord& Progress) {
  Progress.Abort();
  return 0;
}
