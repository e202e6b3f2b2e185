// Stand-in until this format is built: readers and writers set the abort flag
// and touch neither bitmap nor stream, recognisers answer false, counters 0.
#include "formats/tiflzw.h"

uint8_t* TIFFLZWDecompress(const uint8_t*, int64_t, int64_t, TIFFLZWDecompState*&, int) { return nullptr; }

void TIFFLZWCompress(const uint8_t*, int64_t, TStream&, TIFFLZWCompState*&, std::atomic<bool>* Aborting) {
  if (Aborting) Aborting->store(true);
}
