// Any bytes through the metafile recognisers and the I/O component's metafile
// import at 64 x 64 (alpha on and off) and at the picture's own size: the
// recognisers leave the position where it was; an import ends in a picture of
// the asked size (its own size within IEMetafileMaxSize) or in Aborting with
// the previous image kept.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "formats/bmpfilt.h"
#include "io/ieiounit.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  IsWMFStream(ms);
  if (ms.Position() != 0) std::abort();
  IsEMFStream(ms);
  if (ms.Position() != 0) std::abort();
  for (int pass = 0; pass < 3; ++pass) {
    TVizidAdIO io;
    TIEBitmap* bmp = io.IEBitmap();
    if (!bmp->Allocate(3, 2, ie8g)) std::abort();
    bmp->Fill(77);
    ms.SetPosition(0);
    const int32_t side = pass < 2 ? 64 : -1;
    // The load's budget (the component joins it when it opens its own).
    TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(ioWMF));
    try {
      io.ImportMetafileStream(ms, side, side, pass != 1);
    } catch (...) {
      std::abort();
    }
    if (load.Refused() && !io.Aborting()) continue;
    if (io.Aborting()) {
      if (bmp->Width() != 3 || bmp->Height() != 2 || bmp->PixelFormat() != ie8g) std::abort();
      if (bmp->GetScanline(1)[2] != 77) std::abort();
    } else {
      if (bmp->PixelFormat() != ie24RGB) std::abort();
      if (pass < 2 && (bmp->Width() != 64 || bmp->Height() != 64)) std::abort();
      const int32_t most = std::max<int32_t>(IEMetafileMaxSize.load(), 1);
      if (bmp->Width() > most || bmp->Height() > most) std::abort();
      if (bmp->HasAlphaChannel() != (pass != 1)) std::abort();
    }
  }
  return 0;
}
