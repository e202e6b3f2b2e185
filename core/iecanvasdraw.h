// Device-independent bitmaps onto a canvas: the packed-DIB drawing behind
// TIEBitmap::RenderToCanvas and printing, and the video-drawing wrappers that
// the views and the video import call.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/graphics/dibdraw.h"

class TCanvas;
class TIEBitmap;

// Draws the source rectangle of a packed DIB (counted from its top row)
// stretched into the destination rectangle of the canvas, unsmoothed. An
// empty or damaged block draws nothing.
void _DIBDrawTo(TCanvas* Canvas, const std::vector<uint8_t>& Dib, int32_t SourceX, int32_t SourceY,
                int32_t SourceWidth, int32_t SourceHeight, int32_t DestX, int32_t DestY, int32_t DestWidth,
                int32_t DestHeight);
// The rectangle of bitmap as a packed DIB at 200 x 200 dpi, drawn unscaled at
// (DestX, DestY); the DIB is freed afterwards. Logs each step.
void PrintPict(TCanvas* Canvas, int32_t DestX, int32_t DestY, TIEBitmap* Bitmap, int32_t SourceX, int32_t SourceY,
               int32_t Width, int32_t Height);

HDRAWDIB IEDrawDibOpen();
bool IEDrawDibClose(HDRAWDIB hdd);
bool IEDrawDibDraw(HDRAWDIB hdd, TCanvas* Canvas, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                   const uint8_t* Header, const void* Bits, int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc,
                   uint32_t Flags);
uint32_t IEDrawDibRealize(HDRAWDIB hdd, TCanvas* Canvas, bool Background);
