#include "io/iegifcompose.h"

#include <algorithm>
#include <cstring>

#include "core/iefiletypes.h"
#include "core/zodizevi.h"

TIEGIFCompositor::TArea TIEGIFCompositor::Clip(TArea r) {
  const int32_t x1 = std::max(r.x, 0), y1 = std::max(r.y, 0);
  const int64_t x2 = std::min<int64_t>(int64_t(r.x) + r.w, fCanvas.Width());
  const int64_t y2 = std::min<int64_t>(int64_t(r.y) + r.h, fCanvas.Height());
  return x2 > x1 && y2 > y1 ? TArea{x1, y1, int32_t(x2 - x1), int32_t(y2 - y1)} : TArea{};
}

void TIEGIFCompositor::Fill(TArea r, const TRGB& colour, uint8_t alpha) {
  r = Clip(r);
  TIEBitmap* a = fCanvas.GetAlphaChannel();
  for (int32_t y = r.y; y < r.y + r.h; ++y) {
    TRGB* px = fCanvas.GetRGBRow(y);
    std::fill(px + r.x, px + r.x + r.w, colour);
    std::memset(a->GetScanline(y) + r.x, alpha, size_t(r.w));
  }
}

bool TIEGIFCompositor::Grow(int32_t w, int32_t h, const TRGB& background) {
  if (int64_t(w) * h > IEGetPixelLimit()) return false;
  // The canvas is made here: claimed against the load (its size was checked
  // against the frames' data).
  if (!IEInputClaim(w, h, -1, IELoadExpansionOf(ioGIF))) return false;
  TIEBitmap grown;
  if (!grown.Allocate(w, h, ie24RGB)) return false;
  TIEBitmap* ga = grown.GetAlphaChannel();
  if (!ga) return false;
  const bool first = fCanvas.IsEmpty();
  // A new canvas shows the background, transparent; an enlarged one keeps its
  // content and the new area is opaque background.
  for (int32_t y = 0; y < h; ++y) {
    TRGB* px = grown.GetRGBRow(y);
    std::fill(px, px + w, background);
    std::memset(ga->GetScanline(y), first ? 0 : 255, size_t(w));
  }
  if (!first) {
    TIEBitmap* ca = fCanvas.GetAlphaChannel();
    const int32_t cw = std::min(fCanvas.Width(), w), ch = std::min(fCanvas.Height(), h);
    for (int32_t y = 0; y < ch; ++y) {
      std::memcpy(grown.GetRGBRow(y), fCanvas.GetRGBRow(y), size_t(cw) * sizeof(TRGB));
      std::memcpy(ga->GetScanline(y), ca->GetScanline(y), size_t(cw));
    }
  }
  ga->Full = false;
  fCanvas.Assign(&grown);
  return true;
}

void TIEGIFCompositor::Plan(const TGIFFramesExtent& Extent) {
  fPlanned = true;
  fExtent = Extent;
}

bool TIEGIFCompositor::CanvasSize(const TIOParamsVals& Params, TIEBitmap& Frame, int32_t& w, int32_t& h) {
  // The file's screen, grown only by a frame larger than it: the frames keep
  // their places on it whatever their count.
  w = std::max(Params.GIF_ScreenWidth, Frame.Width());
  h = std::max(Params.GIF_ScreenHeight, Frame.Height());
  if (!fCanvas.IsEmpty()) {
    w = std::max(w, fCanvas.Width());
    h = std::max(h, fCanvas.Height());
  }
  // One canvas is what the frames' data must be able to fill; a caller that
  // keeps a copy of it for each frame claims each copy, so that a total the
  // file cannot cost ends the read there, with the budget's reason. Only
  // asks (noting why not): the canvas is claimed when it is made.
  return !fPlanned || IEInputCanHold(w, h, fExtent.DataBytes, IEGIFPixelsPerByte);
}

bool TIEGIFCompositor::Add(TIEBitmap& Frame, const TIOParamsVals& Params) {
  if (Frame.IsEmpty()) return false;
  const TRGB background = Params.GIF_BackgroundColor;
  int32_t w = 0, h = 0;
  if (!CanvasSize(Params, Frame, w, h)) return false;
  if (Frame.PixelFormat() != ie24RGB && !Frame.ConvertPixelFormat(ie24RGB)) return false;
  if (fCanvas.IsEmpty()) {
    if (!Grow(w, h, background)) return false;
  } else {
    if (fPreviousDisposal == 2) {
      Fill(fPrevious, background, 0);
    } else if (fPreviousDisposal == 3) {
      TIEBitmap* a = fCanvas.GetAlphaChannel();
      for (int32_t y = 0; y < fSaved.h; ++y) {
        std::copy_n(fSavedPixels.begin() + int64_t(y) * fSaved.w, fSaved.w, fCanvas.GetRGBRow(fSaved.y + y) + fSaved.x);
        std::memcpy(a->GetScanline(fSaved.y + y) + fSaved.x, fSavedAlpha.data() + int64_t(y) * fSaved.w,
                    size_t(fSaved.w));
      }
    }
    if ((w > fCanvas.Width() || h > fCanvas.Height()) && !Grow(w, h, background))
      return false;
  }
  const TArea here{Params.GIF_XPosition, Params.GIF_YPosition, Frame.Width(), Frame.Height()};
  TIEBitmap* ca = fCanvas.GetAlphaChannel();
  if (Params.GIF_Disposal == 3) {
    // What the frame covers, to put back before the next one.
    fSaved = Clip(here);
    fSavedPixels.clear();
    fSavedAlpha.clear();
    for (int32_t y = fSaved.y; y < fSaved.y + fSaved.h; ++y) {
      const TRGB* px = fCanvas.GetRGBRow(y) + fSaved.x;
      fSavedPixels.insert(fSavedPixels.end(), px, px + fSaved.w);
      const uint8_t* al = ca->GetScanline(y) + fSaved.x;
      fSavedAlpha.insert(fSavedAlpha.end(), al, al + fSaved.w);
    }
  }
  // Transparent pixels leave the canvas as it was; the canvas alpha takes the
  // larger value.
  const TArea r = Clip(here);
  TIEBitmap* fa = Frame.HasAlphaChannel() ? Frame.GetAlphaChannel() : nullptr;
  for (int32_t y = r.y; y < r.y + r.h; ++y) {
    const TRGB* src = Frame.GetRGBRow(y - here.y) + (r.x - here.x);
    TRGB* dst = fCanvas.GetRGBRow(y) + r.x;
    uint8_t* da = ca->GetScanline(y) + r.x;
    if (!fa) {
      // An opaque frame replaces the row's pixels.
      std::memcpy(dst, src, size_t(r.w) * sizeof(TRGB));
      std::memset(da, 255, size_t(r.w));
      continue;
    }
    const uint8_t* sa = fa->GetScanline(y - here.y) + (r.x - here.x);
    for (int32_t x = 0; x < r.w; ++x) {
      const uint8_t alpha = sa[x];
      if (alpha == 0) continue;
      dst[x] = src[x];
      da[x] = std::max(da[x], alpha);
    }
  }
  ca->Full = false;
  fPrevious = here;
  fPreviousDisposal = Params.GIF_Disposal;
  return true;
}
