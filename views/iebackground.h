// The background painter of the image views: the fourteen background styles
// drawn around (and, for the photo style, under) an image, the vertical
// gradient and the wallpaper. The editing view paints its back buffer with it
// and the thumbnail view its client area and cells.
#pragma once
#include <cstdint>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

// How the area around the image is painted.
enum TIEBackgroundStyle : uint8_t {
  iebsSolid,
  iebsHorizontal,
  iebsVertical,
  iebsFDiagonal,
  iebsBDiagonal,
  iebsCross,
  iebsDiagCross,
  iebsChessboard,
  iebsDiagonals,
  iebsCropped,
  iebsCropShadow,
  iebsGradient,
  iebsSoftShadow,
  iebsPhotoLike,
};

// How a wallpaper picture covers the area.
enum TIEWallPaperStyle : uint8_t { iewoNormal, iewoStretch, iewoTile };

// The thickness of the sunken edge of iebsCropped and of the strips of iebsCropShadow.
constexpr int32_t IEEdge3DSize = 2;
constexpr int32_t IECropShadowSize = 5;

// The colour's bitwise inverse (system colours resolved first).
TColor IEInverseColor(TColor color);

// Paints style over area on canvas. bitmap, when given, is the pf24bit bitmap
// the canvas draws on: chessboards, shadows and gradients then write its rows
// directly, and iebsSoftShadow draws only with it. imageRect is the image's
// rectangle for the styles that frame it (right and bottom excluded).
// Hatched styles fill with the colour's inverse first and draw their lines in
// the colour, so nothing of an earlier frame shows between them; the same holds
// for a hatched chessboard brush. A chessboard size below 1 paints a solid fill.
// clip, when given, limits the pixels written through bitmap; the caller
// limits the canvas (SetClipRect) to the same rectangle.
void DrawBackground(TCanvas& canvas, TBitmap* bitmap, const TRect& area, const TRect& imageRect, TColor color,
                    TIEBackgroundStyle style, int32_t chessboardSize, TBrushStyle chessboardBrushStyle,
                    TColor gradientEndColor, const TRect* clip = nullptr);

// A vertical gradient over r: row y gets top + (bottom - top) * (y - r.Top) /
// (height - 1) per channel, rounded. Through bitmap's rows when given.
void GradientFillRect(TCanvas& canvas, TBitmap* bitmap, const TRect& r, TColor top, TColor bottom,
                      const TRect* clip = nullptr);

// Squares of size pixels starting at (r.Left, r.Top), alternating between
// color (the first) and its inverse, over r.
void IEDrawChessboard(TCanvas& canvas, TBitmap* bitmap, const TRect& r, TColor color, int32_t size,
                      TBrushStyle brushStyle, const TRect* clip = nullptr);

// The wallpaper over area: iewoNormal at the area's top-left, iewoStretch
// stretched over it, iewoTile repeated from its top-left row by row. An empty
// picture draws nothing.
void IEDrawWallPaper(TCanvas& canvas, const TRect& area, const TBitmap* wallPaper, TIEWallPaperStyle style);
