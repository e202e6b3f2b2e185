// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/giflzw.h"

// Leaving the stream where it was is the decoder's failure signal.
void GIFLZWDecompress(TStream&, int32_t, int32_t, bool, uint8_t*) {}

void GIFLZWCompress(TStream&, int32_t, int32_t, int32_t, const uint8_t*, bool, std::atomic<bool>* Aborting) {
  if (Aborting) Aborting->store(true);
}
