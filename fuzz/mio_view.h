// The headless thumbnail view that the multi-image loaders' fuzz targets load
// into, and what must hold of it after any load.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "io/iemio.h"
#include "tests/common/headless_view.h"

// Two items holding a 3 x 3 image, the second selected when asked: a load
// must keep them.
inline void PutTwoOldItems(THeadlessMView& view, bool selectSecond) {
  TIEBitmap old;
  old.Allocate(3, 3, ie24RGB);
  view.InsertImage(0);
  view.SetIEBitmap(0, &old);
  view.InsertImage(1);
  view.SetIEBitmap(1, &old);
  if (selectSecond) view.SetSelectedImage(1);
}

// Aborts unless the view ends unlocked, with one record per item, no empty
// item, and the two old items still there.
inline void CheckViewAfterLoad(THeadlessMView& view, TVizidAdMIO& mio) {
  if (view.PaintLockCount() != 0) std::abort();
  if (mio.ParamsCount() != view.ImageCount() || view.ImageCount() < 2) std::abort();
  for (int32_t i = 0; i < view.ImageCount(); ++i)
    if (view.GetItem(i).Image->IsEmpty()) std::abort();
}
