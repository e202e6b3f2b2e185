// The multi-image component's frame loaders: the first byte chooses the
// loader (TIFF, icon, GIF) and whether an item is selected; the rest is the
// file, loaded into a headless thumbnail view holding two items. Whatever the
// bytes, the view ends unlocked, with one record per item, no empty item, and
// the two old items still there.
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "fuzz/mio_view.h"
#include "io/iemio.h"
#include "platform/base/stream.h"
#include "startup/iestartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  PutTwoOldItems(view, (data[0] & 4) != 0);
  mio.SetNativePixelFormat((data[0] & 8) != 0);
  TMemoryStream s;
  s.Write(data + 1, int64_t(size - 1));
  s.SetPosition(0);
  switch (data[0] & 3) {
    case 0: mio.LoadFromStreamTIFF(s); break;
    case 1: mio.LoadFromStreamICO(s); break;
    default: mio.LoadFromStreamGIF(s); break;
  }
  CheckViewAfterLoad(view, mio);
  return 0;
}
