// Composition of a layer list at 100 %: what an editing view's LayersDrawTo
// gives, without a view (the I/O component flattens layer files with it on
// any thread).
#pragma once
#include <cstdint>
#include <vector>

#include <memory>

#include "core/zodizevi.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"

class TIEBitmap;
class TIELayer;

// A rotated layer as it is drawn: its bitmap resampled to the explicit size
// (with filter) when that differs, then turned with its alpha plane by the
// layer's rotation as ApplyLayerRotations turns it (background and
// antialiasing as given). offset: where the result's top-left lies relative
// to the layer's position, in layer-0 pixels (the smallest coordinates of the
// corners turned about the rotation centre). Nil for an empty bitmap.
std::unique_ptr<TIEBitmap> IERotatedLayerBitmap(TIELayer& layer, TColor background, bool antialias,
                                                uint8_t antialiasMode, TResampleFilter filter, TPoint& offset);

// The alpha plane with which layer is drawn under mask (the layer above it,
// or nil for a fully opaque one): ie8g of layer's bitmap size, each pixel
// min(layer's own alpha, the mask's gray at the same layer-0 point), 0 where
// that point is outside the mask. The mask's gray comes from a converted
// copy (its alpha merged over white first); mask and layer stay as they are.
// With base (layer 0's area in layer-0 pixels), pixels in rows or columns
// outside it are at most boundaryValue. Nil for an empty bitmap.
std::unique_ptr<TIEBitmap> IELayerMaskPlane(TIELayer& layer, TIELayer* mask, const TRect* base, int32_t boundaryValue);

// The most result pixels one pixel of the layers' bitmaps accounts for when
// they are composed: an eightfold spread or stretch each way.
constexpr int64_t kIELayersCanvasPerPixel = 64;

struct TIELayersComposeOptions {
  TColor Background = clWhite;      // fills the result first (alpha 255)
  bool EnableAlpha = true;          // layers' alpha planes are used
  TResampleFilter Filter = rfNone;  // for layers with an explicit size and no filter of their own
  int32_t MinLayerDrawSize = 2;     // layers narrower and lower than this are skipped
  bool RotateAntialias = false;     // how rotated layers are turned
  uint8_t RotateAntialiasMode = 0;
  // The layers' pixels that account for the result (see IEComposeLayers);
  // -1: all the pixels of their bitmaps. A reader of a file gives only those
  // its bytes can hold, so layers that lean on the floor buy no canvas.
  int64_t DataPixels = -1;
};

// The visible layers (mask layers act on the layer below and are not drawn
// themselves) composed bottom first into out: the union of layer 0 and every
// layer not cropped to it, layer 0 at (-smallest x, -smallest y), each layer at
// its position with its explicit size, rotation, opacity and alpha (under
// the mask layer above it when it is not rotated); a layer with CropToImage
// is cut to layer 0's area. out becomes ie24RGB of that size.
// False, out unchanged, for an empty list, an empty layer 0 or a union beyond
// 32-bit sides or the pixel limit, or one that the layers' own pixels cannot
// account for: layers far apart or stretched far (from a file, a few bytes
// can place them anywhere) give a result of at most kIELayersCanvasPerPixel
// pixels per pixel of the layers' bitmaps (or options.DataPixels; above the
// shared guard's floor);
// a rotated layer's turned size is bounded alike.
bool IEComposeLayers(const std::vector<TIELayer*>& layers, TIEBitmap& out, const TIELayersComposeOptions& options);
