// The multi-image component's frame loaders: the first byte chooses the
// loader (TIFF, icon, GIF) and whether an item is selected; the rest is the
// file, loaded into a headless thumbnail view holding two items. Whatever the
// bytes, the view ends unlocked, with one record per item, no empty item, and
// the two old items still there.
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "io/iemio.h"
#include "platform/base/stream.h"
#include "startup/iestartup.h"
#include "tests/common/headless_view.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  IESetPixelLimit(1 << 20);
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  TIEBitmap old;
  old.Allocate(3, 3, ie24RGB);
  view.InsertImage(0);
  view.SetIEBitmap(0, &old);
  view.InsertImage(1);
  view.SetIEBitmap(1, &old);
  if (data[0] & 4) view.SetSelectedImage(1);
  mio.SetNativePixelFormat((data[0] & 8) != 0);
  TMemoryStream s;
  s.Write(data + 1, int64_t(size - 1));
  s.SetPosition(0);
  switch (data[0] & 3) {
    case 0: mio.LoadFromStreamTIFF(s); break;
    case 1: mio.LoadFromStreamICO(s); break;
    default: mio.LoadFromStreamGIF(s); break;
  }
  if (view.PaintLockCount() != 0) std::abort();
  if (mio.ParamsCount() != view.ImageCount() || view.ImageCount() < 2) std::abort();
  for (int32_t i = 0; i < view.ImageCount(); ++i)
    if (view.GetItem(i).Image->IsEmpty()) std::abort();
  return 0;
}
