/*
 * Paints an area in a chosen background style, or covers it with a wallpaper picture.
 * DrawBackground picks the painter for the style, and most painters have two routes: straight into
 * the rows of a 24-bit bitmap, or through the canvas when Direct refuses the bitmap. The row route
 * cuts its rectangle to the bitmap and to clip first, while the canvas route leans on the clipping
 * the caller has set on the canvas. The canvas brush is shared state: the row route sets it too,
 * so later drawing finds the same brush whichever route ran.
 */
#include "views/iebackground.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/iedraweffects.h"
#include "core/iehelpers.h"
#include "platform/graphics/color.h"

namespace {

// Rectangles that don't meet give an inverted result, not a zero one: columns 0 to 10 and 20 to 30
// give Left 20, Right 10. Test the result with IsEmptyRect before using its width.
TRect Intersect(const TRect& a, const TRect& b) {
  return {std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom)};
}

bool IsEmptyRect(const TRect& r) { return r.Right <= r.Left || r.Bottom <= r.Top; }

// The part of r whose pixels may be written through bitmap's rows.
TRect Writable(const TBitmap& bitmap, const TRect& r, const TRect* clip) {
  // Keeps rows and columns inside the bitmap, so ScanLine gets a valid row and the offsets
  // computed from w are never negative.
  TRect w = Intersect(r, Rect(0, 0, bitmap.Width(), bitmap.Height()));
  if (clip) w = Intersect(w, *clip);
  return w;
}

// The row writers step three bytes per pixel, so any other pixel format has to take the canvas
// route.
bool Direct(const TBitmap* bitmap) { return bitmap && bitmap->PixelFormat() == pf24bit && !bitmap->Empty(); }

void FillSolid(TCanvas& canvas, const TRect& r, TColor color) {
  canvas.Brush.Color = color;
  canvas.Brush.Style = bsSolid;
  canvas.FillRect(r);
}

// A hatch never leaves the previous frame in its gaps: the inverse first.
void FillHatched(TCanvas& canvas, const TRect& r, TColor color, TBrushStyle style) {
  // bsSolid needs no inverse underneath, and bsClear paints nothing at all.
  if (style == bsSolid || style == bsClear) {
    if (style == bsSolid) FillSolid(canvas, r, color);
    return;
  }
  FillSolid(canvas, r, IEInverseColor(color));
  canvas.Brush.Color = color;
  canvas.Brush.Style = style;
  canvas.FillRect(r);
  // Back to solid, or the next fill that sets just the colour would come out hatched.
  canvas.Brush.Style = bsSolid;
}

// Writes one colour straight into the 24-bit rows of r (within clip).
void FillRows(TBitmap& bitmap, const TRect& r, TColor color, const TRect* clip) {
  const TRect w = Writable(bitmap, r, clip);
  if (IsEmptyRect(w)) return;
  const TColor c = ColorToRGB(color);
  // Rows hold blue, green, red in that order, the reverse of the arguments of RGB().
  const uint8_t px[3] = {GetBValue(c), GetGValue(c), GetRValue(c)};
  const int32_t n = w.Width();
  // The top row is built pixel by pixel and then serves as the source for the rows below, which
  // are copied whole. The 64-bit offset keeps 3 * Left from overflowing.
  uint8_t* first = bitmap.ScanLine(w.Top) + 3 * int64_t{w.Left};
  for (int32_t x = 0; x < n; ++x) std::memcpy(first + 3 * int64_t{x}, px, 3);
  for (int32_t y = w.Top + 1; y < w.Bottom; ++y)
    std::memcpy(bitmap.ScanLine(y) + 3 * int64_t{w.Left}, first, 3 * static_cast<size_t>(n));
  // The rows were written behind the canvas's back, so the bitmap is told once, after the last
  // one.
  bitmap.Changed();
}

// The solid fill, into the rows when the bitmap allows it. The canvas keeps
// the brush it would have had.
void Fill(TCanvas& canvas, TBitmap* bitmap, const TRect& r, TColor color, const TRect* clip) {
  if (!Direct(bitmap)) {
    FillSolid(canvas, r, color);
    return;
  }
  canvas.Brush.Color = color;
  canvas.Brush.Style = bsSolid;
  FillRows(*bitmap, r, color, clip);
}

// A hatch into the rows: the brush's 8 x 8 pattern, anchored at the bitmap's
// origin as the painter anchors it, drawn once on a small bitmap and repeated.
void FillHatchedRows(TCanvas& canvas, TBitmap& bitmap, const TRect& r, TColor color, TBrushStyle style,
                     const TRect* clip) {
  constexpr int32_t kTile = 8;
  TBitmap tile(kTile, kTile, pf24bit);
  FillHatched(tile.Canvas(), Rect(0, 0, kTile, kTile), color, style);
  // Set before the empty test, so the canvas ends with this brush even when clip hides the whole
  // area.
  canvas.Brush.Color = color;
  canvas.Brush.Style = bsSolid;
  const TRect w = Writable(bitmap, r, clip);
  if (IsEmptyRect(w)) return;
  for (int32_t y = w.Top; y < w.Bottom; ++y) {
    // The pattern row depends on the bitmap coordinate, not on r: row 13 takes tile row 5 wherever
    // the area starts. Areas painted separately, or repainted in part, therefore join without a
    // seam.
    const uint8_t* t = tile.ScanLine(y % kTile);
    uint8_t* row = bitmap.ScanLine(y);
    for (int32_t x = w.Left; x < w.Right; ++x) std::memcpy(row + 3 * int64_t{x}, t + 3 * (x % kTile), 3);
  }
  bitmap.Changed();
}

// The one-pixel line of TCanvas::LineTo (its last point excluded) into the rows.
void LineRows(TBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, TColor color, const TRect* clip) {
  // The + 1 makes the box include the pixels at both ends, whichever way the line runs.
  const TRect w = Writable(bitmap, Rect(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1,
                                        std::max(y1, y2) + 1), clip);
  if (IsEmptyRect(w)) return;
  const TColor c = ColorToRGB(color);
  const uint8_t px[3] = {GetBValue(c), GetGValue(c), GetRValue(c)};
  const int64_t dx = x2 - x1, dy = y2 - y1;
  // One point per step along the longer axis, so the line has no gaps. From (0, 0) to (4, 2) there
  // are 4 steps: (0, 0), (1, 1), (2, 1), (3, 2). Equal end points give 0 steps, and the division
  // below is never reached.
  const int64_t steps = std::max(std::abs(dx), std::abs(dy));
  for (int64_t i = 0; i < steps; ++i) {
    const int64_t px0 = x1 + std::lround(static_cast<double>(dx) * static_cast<double>(i) / static_cast<double>(steps));
    const int64_t py0 = y1 + std::lround(static_cast<double>(dy) * static_cast<double>(i) / static_cast<double>(steps));
    // Tested per point, because a slanted line can leave w even though its box overlaps it.
    if (px0 < w.Left || px0 >= w.Right || py0 < w.Top || py0 >= w.Bottom) continue;
    std::memcpy(bitmap.ScanLine(static_cast<int32_t>(py0)) + 3 * px0, px, 3);
  }
  bitmap.Changed();
}

}  // namespace

// The complement also sets the top byte, and the mask clears it again so that the result is a
// plain RGB value: 0x0000FF becomes 0xFFFF00.
TColor IEInverseColor(TColor color) { return static_cast<TColor>(~static_cast<uint32_t>(ColorToRGB(color)) & 0xFFFFFFu); }

void IEDrawChessboard(TCanvas& canvas, TBitmap* bitmap, const TRect& r, TColor color, int32_t size,
                      TBrushStyle brushStyle, const TRect* clip) {
  if (IsEmptyRect(r)) return;
  const TColor c0 = ColorToRGB(color), c1 = IEInverseColor(color);
  // A size of 0 would divide by zero in the row route and never advance in the canvas loops. The
  // brush style is ignored here.
  if (size < 1) {
    Fill(canvas, bitmap, r, c0, clip);
    return;
  }
  // A hatched board goes through the canvas even when the rows could be written.
  if (Direct(bitmap) && brushStyle == bsSolid) {
    const TRect w = Writable(*bitmap, r, clip);
    if (IsEmptyRect(w)) return;
    const uint8_t px[2][3] = {{GetBValue(c0), GetGValue(c0), GetRValue(c0)}, {GetBValue(c1), GetGValue(c1), GetRValue(c1)}};
    for (int32_t y = w.Top; y < w.Bottom; ++y) {
      uint8_t* row = bitmap->ScanLine(y);
      // Squares are counted from r, not from the clipped w, so a partial repaint keeps the pattern
      // in place. With r.Left 10 and size 8, x = 27 lies in square 2, which ends at 34; in the top
      // row 2 + 0 is even, so it gets c0.
      const int32_t sy = (y - r.Top) / size;
      int32_t x = w.Left;
      while (x < w.Right) {
        const int32_t sx = (x - r.Left) / size;
        const int32_t end = std::min(w.Right, r.Left + (sx + 1) * size);
        const uint8_t* p = px[(sx + sy) & 1];
        for (; x < end; ++x) std::memcpy(row + 3 * int64_t{x}, p, 3);
      }
    }
    bitmap->Changed();
    return;
  }
  // 64-bit counters, so adding size near the top of the 32-bit range can't wrap and restart the
  // loop.
  for (int64_t y = r.Top, sy = 0; y < r.Bottom; y += size, ++sy) {
    for (int64_t x = r.Left, sx = 0; x < r.Right; x += size, ++sx) {
      const TRect cell = Rect(static_cast<int32_t>(x), static_cast<int32_t>(y),
                              static_cast<int32_t>(std::min<int64_t>(x + size, r.Right)),
                              static_cast<int32_t>(std::min<int64_t>(y + size, r.Bottom)));
      // Skips squares wholly outside clip; one that overlaps it is drawn whole and cut by the
      // canvas.
      if (clip && IsEmptyRect(Intersect(cell, *clip))) continue;
      FillHatched(canvas, cell, ((sx + sy) & 1) ? c1 : c0, brushStyle);
    }
  }
}

void GradientFillRect(TCanvas& canvas, TBitmap* bitmap, const TRect& r, TColor top, TColor bottom, const TRect* clip) {
  if (IsEmptyRect(r)) return;
  const TColor a = ColorToRGB(top), b = ColorToRGB(bottom);
  const int32_t h = r.Height();
  // One colour channel of row y, picked by shift: 0 red, 8 green, 16 blue. It's measured on the
  // full r, so clipping doesn't shift the colours. From 0 to 100 over 11 rows, the sixth row gets
  // 100 * 5 / 10 = 50. A single row takes the top colour, which also avoids dividing by h - 1 = 0.
  auto at = [&](int32_t y, int shift) {
    const int32_t ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    if (h <= 1) return static_cast<uint8_t>(ca);
    return static_cast<uint8_t>(std::lround(ca + (cb - ca) * static_cast<double>(y - r.Top) / (h - 1)));
  };
  if (Direct(bitmap)) {
    const TRect w = Writable(*bitmap, r, clip);
    for (int32_t y = w.Top; y < w.Bottom; ++y) {
      const uint8_t px[3] = {at(y, 16), at(y, 8), at(y, 0)};
      uint8_t* row = bitmap->ScanLine(y) + 3 * int64_t{w.Left};
      for (int32_t x = w.Left; x < w.Right; ++x, row += 3) std::memcpy(row, px, 3);
    }
    if (!IsEmptyRect(w)) bitmap->Changed();
    return;
  }
  const TRect w = clip ? Intersect(r, *clip) : r;
  for (int32_t y = w.Top; y < w.Bottom; ++y)
    FillSolid(canvas, Rect(w.Left, y, w.Right, y + 1), RGB(at(y, 0), at(y, 8), at(y, 16)));
}

void DrawBackground(TCanvas& canvas, TBitmap* bitmap, const TRect& area, const TRect& imageRect, TColor color,
                    TIEBackgroundStyle style, int32_t chessboardSize, TBrushStyle chessboardBrushStyle,
                    TColor gradientEndColor, const TRect* clip) {
  if (IsEmptyRect(area)) return;
  // The cropped and shadow styles leave out their edge for an image under 2 pixels wide or high;
  // the photo style only asks for a non-empty one.
  const bool framedImage = imageRect.Width() >= 2 && imageRect.Height() >= 2;
  switch (style) {
    case iebsSolid:
      Fill(canvas, bitmap, area, color, clip);
      break;
    case iebsHorizontal:
    case iebsVertical:
    case iebsFDiagonal:
    case iebsBDiagonal:
    case iebsCross:
    case iebsDiagCross: {
      // Relies on the six hatched styles standing in the same order in both enums: iebsCross is 4
      // after iebsHorizontal, so it becomes bsHorizontal + 4. Reordering either enum would draw
      // the wrong hatch.
      const auto brush = static_cast<TBrushStyle>(bsHorizontal + (style - iebsHorizontal));
      if (Direct(bitmap)) FillHatchedRows(canvas, *bitmap, area, color, brush, clip);
      else FillHatched(canvas, area, color, brush);
      break;
    }
    case iebsChessboard:
      IEDrawChessboard(canvas, bitmap, area, color, chessboardSize, chessboardBrushStyle, clip);
      break;
    case iebsDiagonals: {
      Fill(canvas, bitmap, area, color, clip);
      canvas.Pen.Color = IEInverseColor(color);
      canvas.Pen.Style = psSolid;
      canvas.Pen.Mode = pmCopy;
      canvas.Pen.Width = 1;
      if (Direct(bitmap)) {
        LineRows(*bitmap, area.Left, area.Top, area.Right, area.Bottom, canvas.Pen.Color, clip);
        // Starts on the last column and ends one column before the first, as the end point isn't
        // drawn. In a 4 x 4 area at the origin it covers (3, 0), (2, 1), (1, 2), (0, 3).
        LineRows(*bitmap, area.Right - 1, area.Top, area.Left - 1, area.Bottom, canvas.Pen.Color, clip);
        // Leaves the pen position where the LineTo calls of the canvas route leave it.
        canvas.MoveTo(area.Left - 1, area.Bottom);
        break;
      }
      canvas.MoveTo(area.Left, area.Top);
      canvas.LineTo(area.Right, area.Bottom);
      canvas.MoveTo(area.Right - 1, area.Top);
      canvas.LineTo(area.Left - 1, area.Bottom);
      break;
    }
    case iebsCropped: {
      // This style ignores color and uses the button face.
      Fill(canvas, bitmap, area, clBtnFace, clip);
      if (framedImage) {
        // A sunken edge around the image, IEEdge3DSize pixels wide.
        const int32_t l = imageRect.Left - IEEdge3DSize, t = imageRect.Top - IEEdge3DSize;
        // The - 1 turns the excluded edges into last pixels. For an image over columns 10 to 19
        // the outer frame runs from 8 to 21 and the inner one from 9 to 20, right against the
        // image.
        const int32_t r = imageRect.Right + IEEdge3DSize - 1, b = imageRect.Bottom + IEEdge3DSize - 1;
        IEDraw3DFrame(canvas, l, t, r, b, clBtnShadow, clBtnHighlight);
        IEDraw3DFrame(canvas, l + 1, t + 1, r - 1, b - 1, cl3DDkShadow, cl3DLight);
      }
      break;
    }
    case iebsCropShadow:
      Fill(canvas, bitmap, area, color, clip);
      if (framedImage) {
        // Darkening strips just right of and below the image.
        const int32_t s = IECropShadowSize;
        TBitmap* b = Direct(bitmap) ? bitmap : nullptr;
        if (!clip || !IsEmptyRect(Intersect(*clip, Rect(imageRect.Right, imageRect.Top, imageRect.Right + s,
                                                         imageRect.Bottom + s)))) {
          IEDrawShadowRight(&canvas, b, imageRect.Right, imageRect.Top, imageRect.Right + s - 1, imageRect.Bottom - 1,
                            2);
          IEDrawShadowBottom(&canvas, b, imageRect.Left, imageRect.Bottom, imageRect.Right + s - 1,
                             imageRect.Bottom + s - 1, 2);
        }
      }
      break;
    case iebsGradient:
      GradientFillRect(canvas, bitmap, area, color, gradientEndColor, clip);
      break;
    case iebsSoftShadow:
      if (!Direct(bitmap)) break;  // without a bitmap nothing is painted
      Fill(canvas, bitmap, area, color, clip);
      if (framedImage) IEDrawSoftShadow(bitmap, imageRect.Left, imageRect.Top, imageRect.Right, imageRect.Bottom);
      break;
    case iebsPhotoLike:
      // Here color doesn't fill the area; it goes to the chessboard under the image, which is
      // drawn with a solid brush whatever chessboardBrushStyle says.
      Fill(canvas, bitmap, area, RGB(176, 176, 176), clip);
      if (!IsEmptyRect(imageRect)) {
        // FrameRect draws with the brush, not the pen. Its rectangle is one pixel larger on each
        // side, so the chessboard below doesn't cover the frame.
        canvas.Brush.Color = clBlack;
        canvas.FrameRect(
            Rect(imageRect.Left - 1, imageRect.Top - 1, imageRect.Right + 1, imageRect.Bottom + 1));
        IEDrawChessboard(canvas, bitmap, imageRect, color, chessboardSize, bsSolid, clip);
      }
      break;
  }
  canvas.Brush.Style = bsSolid;
}

void IEDrawWallPaper(TCanvas& canvas, const TRect& area, const TBitmap* wallPaper, TIEWallPaperStyle style) {
  // An empty picture must stop here: a width or height of 0 would keep the tile loops from
  // advancing.
  if (!wallPaper || wallPaper->Empty() || IsEmptyRect(area)) return;
  const int32_t w = wallPaper->Width(), h = wallPaper->Height();
  // The caller's copy mode is put back at the end, so no path between may return early.
  const TCopyMode mode = canvas.CopyMode;
  canvas.CopyMode = cmSrcCopy;
  switch (style) {
    case iewoNormal:
      canvas.Draw(area.Left, area.Top, *wallPaper);
      break;
    case iewoStretch:
      canvas.StretchDraw(area, *wallPaper);
      break;
    case iewoTile:
      // Tiles start at the area's corner: for a width of 100 and a 30-pixel picture they begin at
      // offsets 0, 30, 60 and 90. The counters are 64-bit so the last step can't wrap.
      for (int64_t y = area.Top; y < area.Bottom; y += h)
        for (int64_t x = area.Left; x < area.Right; x += w)
          canvas.Draw(static_cast<int32_t>(x), static_cast<int32_t>(y), *wallPaper);
      break;
  }
  canvas.CopyMode = mode;
}
