// TIFF recognisers and page count on any bytes, with the stream positioned at
// the start and at an offset the first byte chooses: each answers without
// moving the stream, and the count never exceeds the walk's limit.
#include <cstdint>
#include <cstdlib>

#include "core/iestreams.h"
#include "formats/tiffdir.h"
#include "formats/tiffilt.h"

namespace {

void ProbeAt(const uint8_t* data, size_t size, int64_t at) {
  TIEMemStream s(data, int64_t(size));
  s.SetPosition(at);
  IsTIFFStream(s);
  if (s.Position() != at) std::abort();
  IsRawTIFFStream(s);
  if (s.Position() != at) std::abort();
  IsHDPStream(s);
  if (s.Position() != at) std::abort();
  const int pages = TIFFImageCount(s);
  if (s.Position() != at || pages < 0 || pages > TIFFMaxIFDs) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProbeAt(data, size, 0);
  if (size > 1) ProbeAt(data, size, int64_t(data[0] % size));
  return 0;
}
