// The I/O component's buffer load over every built-in format, the format
// chosen by content: LoadFromBuffer must never raise or crash, a failed load
// must leave the component's image as it was, and a good one must give an
// image of the size the parameters report.
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TVizidAdIO io;
  TIEBitmap* bmp = io.IEBitmap();
  if (!bmp->Allocate(3, 2, ie8g)) std::abort();
  bmp->Fill(77);
  try {
    io.LoadFromBuffer(size ? data : nullptr, static_cast<int64_t>(size), 0);
  } catch (...) {
    std::abort();
  }
  if (io.Aborting()) {
    if (bmp->Width() != 3 || bmp->Height() != 2 || bmp->PixelFormat() != ie8g) std::abort();
    if (bmp->GetScanline(1)[2] != 77) std::abort();
  } else {
    if (bmp->IsEmpty()) std::abort();
    if (bmp->Width() != io.Params().Width || bmp->Height() != io.Params().Height) std::abort();
  }
  return 0;
}
