/*
 * Makes a picture's bitmap on first request and returns that same one afterwards.
 */
#include "platform/graphics/image.h"

TBitmap* TPicture::Bitmap() {
  if (!fBitmap) fBitmap = std::make_unique<TBitmap>();
  return fBitmap.get();
}
