/*
 * Draws a text box and its two-colour frame through the antialiased layer, the frame function
 * working with the pen and the hint with font and brush.
 */
#include "core/iedrawhints.h"

#include <algorithm>

void IEDraw3DFrameOnIECanvas(TIECanvas& canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                             TColor topLeftColor, TColor bottomRightColor) {
  canvas.Pen().SetMode(pmCopy);
  canvas.Pen().SetStyle(psSolid);
  canvas.Pen().SetColor(topLeftColor);
  canvas.MoveTo(x1, y2);
  canvas.LineTo(x1, y1);
  canvas.LineTo(x2, y1);
  // Drawn second, so this colour wins where the two paths meet.
  canvas.Pen().SetColor(bottomRightColor);
  canvas.MoveTo(x1, y2);
  canvas.LineTo(x2, y2);
  canvas.LineTo(x2, y1);
}

void IEDrawInteractionHint(TCanvas& canvas, int32_t& x, int32_t& y, const std::string& text,
                           const std::string& sizingText) {
  TIECanvas ie(&canvas, true, true);
  TFont& font = ie.GetFont();
  font.Name = "Arial";  // Liberation Sans through fontconfig
  font.Size = 9;
  font.Height = 0;
  font.Style = 0;
  font.Orientation = 0;
  font.Color = clBlack;
  ie.Brush().SetColor(RGB(255, 255, 96));
  ie.Brush().SetStyle(bsSolid);
  ie.Brush().SetTransparency(128);
  // Measured only after the font is set. A 60-pixel text gives w = 72: the fill runs from x + 6 to
  // x + 72 and the text from x + 9 to x + 69, leaving 3 pixels on both sides.
  const int32_t w = std::max(ie.TextWidth(text), ie.TextWidth(sizingText)) + 12;
  const int32_t h = ie.TextHeight(text) + 12;
  x = std::max(x, 0);
  y = std::max(y, 0);
  ie.FillRect(Rect(x + 6, y + 6, x + w, y + h));
  IEDraw3DFrameOnIECanvas(ie, x + 6, y + 6, x + w - 1, y + h - 1, clWhite, RGB(128, 128, 128));
  ie.Brush().SetStyle(bsClear);
  ie.TextOut(x + 9, y + 9, text);
}
