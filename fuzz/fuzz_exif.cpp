// EXIF block reader: the input as an APP1 payload (with the identifier put in
// front when it lacks one), read into a record with its thumbnail; the block
// is then written back from the record and read once more.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "formats/tiffexif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  if (size < 6 || std::memcmp(data, "Exif\0\0", 6) != 0) payload.insert(payload.begin(), {'E', 'x', 'i', 'f', 0, 0});
  TIOParamsVals p;
  if (!IELoadEXIFFromBuffer(payload.data(), int64_t(payload.size()), p)) return 0;
  std::vector<uint8_t> block;
  if (IESaveEXIFToBuffer(p, true, block)) {
    if (block.size() > size_t(IEEXIFMaxBlock)) __builtin_trap();
    TIOParamsVals q;
    IELoadEXIFFromBuffer(block.data(), int64_t(block.size()), q);
  }
  return 0;
}
