// The interaction hint on an offscreen bitmap: the box follows the font's
// metrics and the wider of the two texts, its fill is light yellow at half
// transparency over the picture, its frame white and gray, and it never starts
// above or left of the canvas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "core/iedrawhints.h"
#include "core/iegdiplus.h"

namespace {

struct Pixel {
  int r, g, b;
};
Pixel At(const TBitmap& bmp, int x, int y) {
  const uint8_t* p = bmp.ScanLine(y) + x * 3;
  return {p[2], p[1], p[0]};
}
void White(TBitmap& bmp, int w, int h) {
  bmp.SetPixelFormat(pf24bit);
  bmp.SetSize(w, h);
  for (int y = 0; y < h; ++y) std::fill(bmp.ScanLine(y), bmp.ScanLine(y) + w * 3, uint8_t(255));
  bmp.Changed();
}
// The box size the hint must take, measured with the same font on a plain canvas.
void Expected(const std::string& text, const std::string& sizing, int& w, int& h) {
  TBitmap probe(8, 8);
  TCanvas& c = probe.Canvas();
  c.Font.Name = "Arial";
  c.Font.Size = 9;
  w = std::max(c.TextWidth(text), c.TextWidth(sizing)) + 12;
  h = c.TextHeight(text) + 12;
}
bool Near(const Pixel& p, int r, int g, int b, int tol = 1) {
  return std::abs(p.r - r) <= tol && std::abs(p.g - g) <= tol && std::abs(p.b - b) <= tol;
}

}  // namespace

TEST(InteractionHint, BoxFollowsTheFontAndFillsHalfTransparentYellow) {
  struct Case {
    int x, y;
    const char* text;
    const char* sizing;
  };
  // Blend of (255, 255, 96) at 128 of 255 over white.
  const int blendB = 255 - (255 - 96) * 128 / 255;
  for (const Case c : {Case{20, 15, "X=12 Y=7", "X=000 Y=000"}, Case{-10, -4, "1024 x 768", "0000 x 0000"},
                       Case{30, 30, "Long text wider than its template", "0000"}}) {
    SCOPED_TRACE(c.text);
    TBitmap bmp;
    White(bmp, 320, 80);
    int32_t x = c.x, y = c.y;
    IEDrawInteractionHint(bmp.Canvas(), x, y, c.text, c.sizing);
    EXPECT_EQ(x, std::max(c.x, 0));
    EXPECT_EQ(y, std::max(c.y, 0));
    int w = 0, h = 0;
    Expected(c.text, c.sizing, w, h);

    // Inside the fill, past the text: the blend.
    const Pixel fill = At(bmp, x + w - 3, y + h - 3);
    EXPECT_TRUE(Near(fill, 255, 255, blendB)) << fill.r << "," << fill.g << "," << fill.b;
    // Frame: white on the left edge, gray on the right and bottom edges.
    const Pixel left = At(bmp, x + 6, y + h / 2);
    EXPECT_TRUE(Near(left, 255, 255, 255, 2)) << left.r << "," << left.g << "," << left.b;
    const Pixel right = At(bmp, x + w - 1, y + h / 2);
    EXPECT_TRUE(Near(right, 128, 128, 128, 2)) << right.r << "," << right.g << "," << right.b;
    const Pixel bottom = At(bmp, x + w / 2, y + h - 1);
    EXPECT_TRUE(Near(bottom, 128, 128, 128, 2)) << bottom.r << "," << bottom.g << "," << bottom.b;
    // Nothing outside the box: the column right of it, the row below, the 6-pixel margin.
    for (int yy = 0; yy < bmp.Height(); ++yy) {
      ASSERT_TRUE(Near(At(bmp, x + w + 1, yy), 255, 255, 255, 0)) << "row " << yy;
      if (x + 4 >= 0) {
        ASSERT_TRUE(Near(At(bmp, x + 4, yy), 255, 255, 255, 0)) << "row " << yy;
      }
    }
    for (int xx = 0; xx < bmp.Width(); ++xx) ASSERT_TRUE(Near(At(bmp, xx, y + h + 1), 255, 255, 255, 0));
    // Some text pixels are dark.
    int dark = 0;
    for (int yy = y + 9; yy < y + h - 3; ++yy)
      for (int xx = x + 9; xx < x + w - 3; ++xx) dark += At(bmp, xx, yy).r < 100;
    EXPECT_GT(dark, 10);
  }
}

// Without the antialiased layer the hint draws through the canvas alike.
TEST(InteractionHint, DrawsThroughTheCanvasWhenTheLayerIsOff) {
  const bool was = IEGDIPlusEnabled();
  IEGDIPlusSetEnabled(false);
  TBitmap bmp;
  White(bmp, 200, 60);
  int32_t x = 5, y = 5;
  IEDrawInteractionHint(bmp.Canvas(), x, y, "X=1 Y=2", "X=000 Y=000");
  IEGDIPlusSetEnabled(was);
  int w = 0, h = 0;
  Expected("X=1 Y=2", "X=000 Y=000", w, h);
  // Gray bottom-right corner region and a yellow-ish fill (the plain canvas has no transparency).
  const Pixel right = At(bmp, x + w - 1, y + h / 2);
  EXPECT_TRUE(Near(right, 128, 128, 128, 0));
  const Pixel fill = At(bmp, x + w - 3, y + h - 3);
  EXPECT_TRUE(fill.b < 255 && fill.r == 255) << fill.r << "," << fill.g << "," << fill.b;
}
