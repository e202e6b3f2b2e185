// A decoder process's reply block as the program reads it: the decoder has
// read outside input and may have been turned by it, so its reply is outside
// input too. Counts, sizes, pixel formats and palettes are checked against
// the block before anything is allocated; anything but a clean refusal or a
// reading of the images is a finding.
#include <cstddef>
#include <cstdint>

#include "io/iedecoderload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)IEReadDecoderReply(data, size);
  return 0;
}
