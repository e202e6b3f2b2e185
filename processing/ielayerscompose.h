// Composition of a layer list at 100 %: what an editing view's LayersDrawTo
// gives, without a view (the I/O component flattens layer files with it on
// any thread).
#pragma once
#include <cstdint>
#include <vector>

#include "core/zodizevi.h"
#include "platform/graphics/color.h"

class TIEBitmap;
class TIELayer;

struct TIELayersComposeOptions {
  TColor Background = clWhite;      // fills the result first (alpha 255)
  bool EnableAlpha = true;          // layers' alpha planes are used
  TResampleFilter Filter = rfNone;  // for layers with an explicit size and no filter of their own
  int32_t MinLayerDrawSize = 2;     // layers narrower and lower than this are skipped
};

// The visible layers (mask layers act on the layer below and are not drawn
// themselves) composed bottom first into out: the union of layer 0 and every
// layer not cropped to it, layer 0 at (-smallest x, -smallest y), each layer at
// its position with its explicit size, opacity and alpha; a layer with
// CropToImage is cut to layer 0's area. out becomes ie24RGB of that size.
// False, out unchanged, for an empty list, an empty layer 0 or a union beyond
// 32-bit sides or the pixel limit.
bool IEComposeLayers(const std::vector<TIELayer*>& layers, TIEBitmap& out, const TIELayersComposeOptions& options);
