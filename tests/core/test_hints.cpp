// Two-colour frames and the measure hint box on an offscreen bitmap: exact edge
// pixels under the end-point rule of lines, the clamping of the box, and the
// saved area that erases the hint again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/iehelpers.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

namespace test_hints {

namespace {

// A 24-bit bitmap filled with a pattern every pixel of which differs from its
// neighbours, so that any stray or missing pixel shows.
void Pattern(TBitmap& b, int w, int h) {
  b.SetPixelFormat(pf24bit);
  b.SetSize(w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < w * 3; ++x) row[x] = uint8_t(x * 31 + y * 17 + (x * y) % 7);
  }
  b.Changed();
}

std::vector<uint8_t> Bytes(const TBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + b.Width() * 3);
  return out;
}

TColor PixelOf(const TBitmap& b, int x, int y) {
  const uint8_t* p = b.ScanLine(y) + x * 3;
  return RGB(p[2], p[1], p[0]);
}

}  // namespace

TEST(Draw3DFrame, PaintsExactlyTheEdgePixels) {
  struct Case {
    int x1, y1, x2, y2;
  };
  const TColor tl = RGB(250, 10, 20), br = RGB(5, 200, 30);
  for (const Case c : {Case{3, 4, 12, 10}, Case{0, 0, 1, 1}, Case{5, 5, 6, 9}, Case{2, 7, 17, 8}}) {
    SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " - " << c.x2 << "," << c.y2);
    TBitmap bmp;
    Pattern(bmp, 20, 14);
    TBitmap before;
    before.Assign(bmp);
    bmp.Canvas().Pen.Mode = pmXor;  // the helper sets copy mode itself
    bmp.Canvas().Pen.Width = 3;
    IEDraw3DFrame(bmp.Canvas(), c.x1, c.y1, c.x2, c.y2, tl, br);
    for (int y = 0; y < bmp.Height(); ++y)
      for (int x = 0; x < bmp.Width(); ++x) {
        TColor expected = PixelOf(before, x, y);
        // Each LineTo paints its start and leaves its end point.
        if ((x == c.x1 && y >= c.y1 && y < c.y2) || (y == c.y1 && x >= c.x1 && x < c.x2)) expected = tl;
        if ((y == c.y2 && x >= c.x1 && x < c.x2) || (x == c.x2 && y > c.y1 && y <= c.y2)) expected = br;
        ASSERT_EQ(PixelOf(bmp, x, y), expected) << "pixel " << x << "," << y;
      }
    EXPECT_EQ(bmp.Canvas().Pen.Mode, pmCopy);
    EXPECT_EQ(bmp.Canvas().Pen.Width, 1);
  }
}

TEST(DrawMeasureHint, ClampsTheBoxAndRestoresFromTheSavedArea) {
  struct Case {
    int x, y, right, bottom;
    bool clampedRight, clampedBottom;
  };
  const std::string text = "120 x 45";
  for (const Case c : {Case{30, 20, 200, 100, false, false}, Case{195, 98, 200, 100, true, true},
                       Case{-8, -3, 200, 100, false, false}, Case{150, 10, 160, 90, true, false}}) {
    SCOPED_TRACE(testing::Message() << "at " << c.x << "," << c.y << " limits " << c.right << "," << c.bottom);
    TBitmap bmp;
    Pattern(bmp, 200, 100);
    const std::vector<uint8_t> original = Bytes(bmp);
    TFont font;
    font.Name = "Liberation Sans";
    font.Size = 9;
    font.Color = clBlack;
    TBrush brush;
    brush.Color = RGB(255, 255, 160);
    brush.Style = bsSolid;
    bmp.Canvas().Font = font;
    const int w = bmp.Canvas().TextWidth(text) + 12;
    const int h = bmp.Canvas().TextHeight(text) + 12;

    int32_t x = c.x, y = c.y;
    TBitmap saved;
    IEDrawMeasureHint(bmp.Canvas(), x, y, text, font, brush, saved, c.right, c.bottom, clWhite, clGray);
    const int ex = c.clampedRight ? c.right - w - 1 : (c.x < 0 ? 0 : c.x);
    const int ey = c.clampedBottom ? c.bottom - h - 1 : (c.y < 0 ? 0 : c.y);
    EXPECT_EQ(x, ex);
    EXPECT_EQ(y, ey);
    if (c.clampedRight) {
      EXPECT_EQ(x + w, c.right - 1);  // ends one pixel before the limit
    }

    ASSERT_EQ(saved.Width(), w);
    ASSERT_EQ(saved.Height(), h);
    EXPECT_EQ(saved.PixelFormat(), pf24bit);
    // The frame's corners and the fill, inside the box.
    EXPECT_EQ(PixelOf(bmp, x + 6, y + 6), clWhite);
    EXPECT_EQ(PixelOf(bmp, x + w - 1, y + h - 1), clGray);
    EXPECT_EQ(PixelOf(bmp, x + w - 2, y + h - 2), brush.Color);
    // Nothing outside the box changed; the first 6 rows and columns stay too.
    const std::vector<uint8_t> drawn = Bytes(bmp);
    for (int yy = 0; yy < bmp.Height(); ++yy)
      for (int xx = 0; xx < bmp.Width(); ++xx) {
        const bool inside = xx >= x + 6 && xx < x + w && yy >= y + 6 && yy < y + h;
        if (inside) continue;
        const size_t o = (size_t(yy) * bmp.Width() + xx) * 3;
        ASSERT_TRUE(drawn[o] == original[o] && drawn[o + 1] == original[o + 1] && drawn[o + 2] == original[o + 2])
            << "pixel " << xx << "," << yy;
      }
    // Drawing the saved area back erases the hint byte for byte.
    bmp.Canvas().CopyMode = cmSrcCopy;
    bmp.Canvas().Draw(x, y, saved);
    EXPECT_EQ(Bytes(bmp), original);
  }
}

}  // namespace test_hints
