// The per-image record as a decoder process writes it and the program reads
// it back (io/ieparamsfields.h): the decoder has read outside input and may
// have been turned by it, so the record's bytes are outside input too. Every
// count and length is checked against the bytes before anything is made for
// it; anything but a record read or refused is a finding.
#include <cstddef>
#include <cstdint>

#include "core/ieparams.h"
#include "io/ieparamsfields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIOParamsVals record;
  (void)IEReadRecord(data, size, record);
  return 0;
}
