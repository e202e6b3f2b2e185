// The geometry operations of the processing component: rotation, crop and
// canvas size, each in the component's frame (undo entry, update, finish).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "core/iemask.h"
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

// ---------------------------------------------------------------------------
// Crop and canvas size

namespace {

// The w x h rectangle at (x, y) of an image and of its plane, cut into new
// bitmaps; false (and nothing made) when either cannot be allocated.
struct TCutImage {
  std::unique_ptr<TIEBitmap> pixels, plane;
};

bool CutImage(TIEBitmap* image, int32_t x, int32_t y, int32_t w, int32_t h, TCutImage& out) {
  auto cut = [&](TIEBitmap* from) -> std::unique_ptr<TIEBitmap> {
    auto to = IENewBitmapLike(from);
    if (!to->Allocate(w, h, from->PixelFormat()) || to->Width() != w || to->Height() != h) return nullptr;
    if (from->PixelFormat() == ie8p) from->CopyPaletteTo(to.get());
    from->CopyRectTo(to.get(), x, y, 0, 0, w, h);
    return to;
  };
  if (image->HasAlphaChannel()) {
    out.plane = cut(image->GetAlphaChannel());
    if (!out.plane) return false;
  }
  out.pixels = cut(image);
  return out.pixels != nullptr;
}

// Image and plane take the cut pixels.
void AdoptCut(TIEBitmap* image, TCutImage& cut) {
  IEAdoptImage(image, cut.pixels.get());
  if (cut.plane) {
    TIEBitmap* alpha = image->GetAlphaChannel();
    IEAdoptImage(alpha, cut.plane.get());
    IESyncFull(alpha);
  }
}

// The plane takes the selection: 0 or 255 from a 1-bit mask, the values of an
// 8-bit mask; pixels the mask does not cover are unselected (0).
void AlphaFromMask(TIEBitmap* plane, TIEMask* mask) {
  const int32_t w = plane->Width(), h = plane->Height();
  const int32_t mw = mask->Width(), mh = mask->Height();
  const bool oneBit = mask->BitsPerPixel() == 1;
  TIEAccessModeScope mode(plane, iemReadWrite);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = plane->GetScanline(y);
    if (!row) continue;
    std::memset(row, 0, static_cast<size_t>(w));
    if (y >= mh) continue;
    const uint8_t* m = mask->GetScanline(y);
    if (!m) continue;
    const int32_t n = std::min(w, mw);
    if (oneBit) {
      for (int32_t x = 0; x < n; ++x) row[x] = GetBit(m, x) ? 255 : 0;
    } else {
      std::memcpy(row, m, static_cast<size_t>(n));
    }
  }
  IESyncFull(plane);
}

}  // namespace

TRect AlphaBoundingBox(TIEBitmap* bitmap) {
  TRect r{0, 0, 0, 0};
  if (!bitmap) return r;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  r = TRect{0, 0, w - 1, h - 1};
  if (!bitmap->HasAlphaChannel()) return r;
  TIEBitmap* a = bitmap->GetAlphaChannel();
  TIEAccessModeScope mode(a, iemRead);
  int32_t left = w, right = -1, top = h, bottom = -1;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = a->GetScanline(y);
    if (!row) continue;
    int32_t first = 0;
    while (first < w && row[first] == 0) ++first;
    if (first == w) continue;
    int32_t last = w - 1;
    while (row[last] == 0) --last;
    left = std::min(left, first);
    right = std::max(right, last);
    if (top == h) top = y;
    bottom = y;
  }
  return TRect{left, top, right, bottom};
}

void TVizidAdProc::Crop(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (!PrepareBitmap(IEAnyFormat)) return;
  TIEBitmap* image = fIEBitmap;
  const int32_t w = image->Width(), h = image->Height();
  // Clipped to the image: no pixel of the result is left unwritten, and a
  // rectangle that keeps nothing changes nothing.
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, w - 1);
  y2 = std::min(y2, h - 1);
  if (x2 < x1 || y2 < y1) return;
  if (x1 == 0 && y1 == 0 && x2 == w - 1 && y2 == h - 1) return;
  // The new bitmaps first: when they cannot be had, the image and the undo
  // stack stay as they were.
  TCutImage cut;
  if (!CutImage(image, x1, y1, x2 - x1 + 1, y2 - y1 + 1, cut)) return;
  if (AutoUndo) SaveUndoCaptioned(IEFormatCaption("Crop %d, %d, %d, %d", x1, y1, x2, y2), ieuImage);
  AdoptCut(image, cut);
  UpdateAttached();
  DoFinishWork();
}

void TVizidAdProc::CropRect(const TRect& rect) { Crop(rect.Left, rect.Top, rect.Right, rect.Bottom); }

void TVizidAdProc::CropSel(bool transparentOnly) {
  if (!PrepareBitmap(IEAnyFormat)) return;
  int32_t x1, y1, x2, y2, count;
  const TPoint* points = nullptr;
  TIEMask* mask = nullptr;
  GetSelectionArea(x1, y1, x2, y2, points, count, mask);
  TIEBitmap* image = fIEBitmap;
  // The undo entry only when the selection lets the operation act: with a
  // limit of one entry, an entry for nothing would push out the user's last
  // real state.
  if (mask && !mask->IsEmpty() && !image->IsEmpty()) {
    if (transparentOnly) {
      if (AutoUndo) SaveUndoCaptioned("CropSel", ieuImage);
      AlphaFromMask(image->GetAlphaChannel(), mask);
    } else {
      const int32_t bx1 = std::max(mask->X1, 0), by1 = std::max(mask->Y1, 0);
      const int32_t bx2 = std::min(mask->X2, image->Width() - 1), by2 = std::min(mask->Y2, image->Height() - 1);
      auto box = IENewBitmapLike(image);
      const int32_t bw = bx2 - bx1 + 1, bh = by2 - by1 + 1;
      // The box is made before the undo entry: when it cannot be had, the
      // image and the undo stack stay as they were.
      if (bw > 0 && bh > 0 && box->Allocate(bw, bh, image->PixelFormat()) && box->Width() == bw &&
          box->Height() == bh) {
        if (image->PixelFormat() == ie8p) image->CopyPaletteTo(box.get());
        box->Fill(IEColorToPixelValue(box.get(), Background()));
        // Selected pixels and their alpha; the rest of the box's plane is 0.
        mask->CopyBitmap(box.get(), image, true, false, true);
        std::unique_ptr<TIEBitmap> plane = box->ReplaceAlphaChannel(nullptr);
        const bool complete = !box->IsEmpty() && (!plane || (plane->Width() == bw && plane->Height() == bh));
        if (complete) {
          if (AutoUndo) SaveUndoCaptioned("CropSel", ieuImage);
          IEAdoptImage(image, box.get());
          if (plane) {
            image->ReplaceAlphaChannel(std::move(plane));
            TIEBitmap* alpha = image->GetAlphaChannel();
            IESyncFull(alpha);
            if (alpha->Full) image->RemoveAlphaChannel(false);
          } else {
            image->RemoveAlphaChannel(false);
          }
        }
      }
    }
  }
  UpdateAttached();
  DoFinishWork();
}

void TVizidAdProc::CropTransparentBorders() {
  if (!PrepareBitmap(IEAnyFormat)) return;
  const TRect box = AlphaBoundingBox(fIEBitmap);
  // Every pixel transparent: nothing to keep, so the image stays as it is.
  if (box.Right < box.Left || box.Bottom < box.Top) return;
  const bool saved = AutoUndo;
  AutoUndo = false;
  CropRect(box);
  AutoUndo = saved;
}

void TVizidAdProc::ImageResize(int32_t newWidth, int32_t newHeight, int32_t horizontalAlign, int32_t verticalAlign,
                               int32_t alphaFill) {
  if (!PrepareBitmap(IEAnyFormat)) return;
  if (newWidth <= 0 || newHeight <= 0) return;
  TIEBitmap* image = fIEBitmap;
  if (newWidth == image->Width() && newHeight == image->Height()) return;
  if (AutoUndo)
    SaveUndoCaptioned("ImageResize " + std::to_string(newWidth) + "," + std::to_string(newHeight), ieuImage);
  if (image->Width() < 2 && image->Height() < 2) Clear();
  alphaFill = std::clamp(alphaFill, 0, 255);
  if (alphaFill < 255) image->GetAlphaChannel();
  image->Resize(newWidth, newHeight, IEColorToPixelValue(image, Background()), alphaFill, horizontalAlign,
                verticalAlign);
  if (image->HasAlphaChannel()) IESyncFull(image->GetAlphaChannel());
  UpdateAttached();
  DoFinishWork();
}
