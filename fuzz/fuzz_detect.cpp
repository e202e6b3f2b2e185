// Format detection over arbitrary bytes: FindStreamFormat and the probes it
// shares with the views must never raise, crash or read past the input, and
// must leave the stream where they found it. The first byte picks the start
// position, so the rules that count from the entry position are covered too.
#include <cstdint>
#include <cstdlib>

#include "core/iestreams.h"
#include "io/iedetect.h"
#include "io/iefileformats.h"
#include "io/ieviewprobes.h"
#include "startup/iestartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t start = data[0] % 4 == 0 ? int64_t(data[0] / 4) : 0;
  TIEMemStream s(data, int64_t(size));
  s.SetPosition(start);
  const int64_t entry = s.Position();
  const TIEFileFormatId type = FindStreamFormat(s);
  if (s.Position() != entry) std::abort();
  if (type < 0 || type > 29) std::abort();
  IsAVIStream(s);
  IsIEVStream(s);
  IsLayersStream(s);
  IsALLStream(s);
  if (s.Position() != entry) std::abort();
  return 0;
}
