// The views' drawing helpers that go through the antialiased drawing layer: a
// two-colour frame on a TIECanvas and the interaction hint box (the position or
// size shown while the mouse moves, resizes or rotates a layer). The canvas
// helpers that need no drawing layer are in core/iehelpers.h.
#pragma once
#include <cstdint>
#include <string>

#include "platform/graphics/canvas.h"
#include "core/iegdiplus.h"

// IEDraw3DFrame on a TIECanvas: sets the pen to copy mode, solid, then draws
// (x1, y2) -> (x1, y1) -> (x2, y1) in topLeftColor and (x1, y2) -> (x2, y2) ->
// (x2, y1) in bottomRightColor.
void IEDraw3DFrameOnIECanvas(TIECanvas& canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                             TColor topLeftColor, TColor bottomRightColor);

// The interaction hint: "Arial" 9 pt black text in a light yellow box (255,
// 255, 96) at transparency 128, framed white top-left and gray bottom-right,
// drawn antialiased when the drawing layer is available. The box is as wide as
// the wider of text and sizingText + 12 (so it does not jitter while the
// numbers change) and as high as the text + 12. x and y are raised to at least
// 0 and written back; the filled part starts 6 pixels in, the text 9.
void IEDrawInteractionHint(TCanvas& canvas, int32_t& x, int32_t& y, const std::string& text,
                           const std::string& sizingText);
