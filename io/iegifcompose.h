// Composition of an animated GIF's frames on its logical screen, shared by
// the I/O component (one frame of an animation) and the multi-image
// component (every frame as an item).
//
// The canvas is ie24RGB with an alpha plane for the whole animation. Before
// a frame is drawn, the previous frame's disposal is applied: 2 clears its
// rectangle to the background colour with alpha 0, 3 restores what the
// rectangle held before that frame (as `convert -coalesce` does). A frame
// larger than the canvas grows it (content kept at the top left, new area
// background with alpha 255).
//
// The canvas is the file's logical screen, never reshaped: planned with the
// frames' extent, a screen larger than the frames' data can fill even once is
// refused (the load notes why). The canvas is claimed against the load
// (IEInputClaim) each time it is made or grown, once; a caller that keeps a
// copy of it for each frame claims each copy, and a file whose copies add up
// to more than it may cost is read up to there.
#pragma once
#include <cstdint>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "formats/giffilter.h"

class TIEGIFCompositor {
public:
  // Draws Frame (any pixel format; its alpha plane marks transparent pixels)
  // at the record's GIF_XPosition, GIF_YPosition. False when the canvas
  // cannot be had (beyond the pixel limit, or no memory) or the frame cannot
  // be converted; the canvas is then left as it was. Frame may be converted
  // to ie24RGB.
  bool Add(TIEBitmap& Frame, const TIOParamsVals& Params);
  // Bounds the canvas by the file's frames (ScanGIFFrames) before the first
  // Add. Without a plan only the pixel limit bounds it.
  void Plan(const TGIFFramesExtent& Extent);
  TIEBitmap& Canvas() { return fCanvas; }

private:
  struct TArea {
    int32_t x = 0, y = 0, w = 0, h = 0;
  };
  TArea Clip(TArea r);
  void Fill(TArea r, const TRGB& colour, uint8_t alpha);
  bool Grow(int32_t w, int32_t h, const TRGB& background);

  // The canvas's size for the screen and a frame; false when the plan's data
  // cannot fill it.
  bool CanvasSize(const TIOParamsVals& Params, TIEBitmap& Frame, int32_t& w, int32_t& h);

  bool fPlanned = false;
  TGIFFramesExtent fExtent;
  TIEBitmap fCanvas;
  TArea fPrevious;
  int fPreviousDisposal = 0;
  TArea fSaved;
  std::vector<TRGB> fSavedPixels;
  std::vector<uint8_t> fSavedAlpha;
};
