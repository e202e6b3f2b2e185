// The geometry operations of the processing component: rotation, crop and
// canvas size, each in the component's frame (undo entry, update, finish).
#include <cmath>
#include <memory>
#include <utility>

#include "core/iebitmap.h"
#include "processing/ierotate.h"
#include "processing/vizidadproc.h"

void TVizidAdProc::Rotate(double angle, bool antialias, uint8_t antialiasMode, TColor background) {
  if (angle == 0 || !std::isfinite(angle)) return;
  if (!PrepareBitmap(IEAnyFormat)) return;
  if (AutoUndo) SaveUndoCaptioned(IEFormatCaption("Rotate %f", angle), ieuImage);
  if (background == -1) background = Background();
  TRGB bg;
  ColorToTRGB(background, bg);
  TIEBitmap* image = fIEBitmap;
  // The plane turns apart with the same geometry and comes back at the end
  // (the image's own rotation reallocates it).
  std::unique_ptr<TIEBitmap> plane = image->ReplaceAlphaChannel(nullptr);
  const TIEPixelFormat f = image->PixelFormat();
  if (!antialias || (f != ie24RGB && f != ie1g)) {
    if (plane) RotateBitmapNoAntialias(plane.get(), 0, nullptr, {}, angle);
    RotateBitmapNoAntialias(image, background, this, OnProgress, angle);
  } else if (antialiasMode != 0 && !IsMultipleOf90(angle) && f == ie24RGB) {
    if (plane) RotateBitmapInterp8(plane.get(), 0, antialiasMode, angle);
    RotateBitmapInterp24(image, bg, antialiasMode, this, OnProgress, angle);
  } else {
    if (plane) {
      if (f == ie1g) RotateBitmap8Nearest(plane.get(), 0, angle);
      else RotateBitmap8(plane.get(), antialias, 0, this, OnProgress, angle);
    }
    RotateBitmap(image, antialias, this, OnProgress, bg, angle);
  }
  if (plane) {
    plane->Full = false;
    image->ReplaceAlphaChannel(std::move(plane));
  }
  UpdateAttached();
  DoFinishWork();
}
