// The decorative painters: drop-shadow strips, the shading around a crop
// rectangle, and the pinstripe and brushed backgrounds, painted over white.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/iedraweffects.h"
#include "platform/base/random.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

namespace {

void White(TBitmap& b, int w, int h) {
  b.SetPixelFormat(pf24bit);
  b.SetSize(w, h);
  for (int y = 0; y < h; ++y) std::memset(b.ScanLine(y), 255, static_cast<size_t>(3 * w));
}

uint8_t Blue(const TBitmap& b, int x, int y) { return b.ScanLine(y)[3 * x]; }

std::string Pixels(const TBitmap& b) {
  std::string s;
  for (int y = 0; y < b.Height(); ++y) s.append(reinterpret_cast<const char*>(b.ScanLine(y)), 3 * b.Width());
  return s;
}

}  // namespace

// Kind 2 darkens each column by its factor down to a diagonal lower end; the
// same through the canvas alone as through the bitmap.
TEST(ShadowStrips, DarkeningColumns) {
  const int x1 = 100, y1 = 20, x2 = 107, y2 = 120;  // W = 8, H = 101
  const int W = x2 - x1 + 1;
  for (bool viaBitmap : {true, false}) {
    SCOPED_TRACE(viaBitmap);
    TBitmap b;
    White(b, 200, 200);
    IEDrawShadowRight(&b.Canvas(), viaBitmap ? &b : nullptr, x1, y1, x2, y2, 2);
    for (int h = 0; h < W; ++h) {
      const double q = (W - h) / (W / 3.0);
      const int want = static_cast<int>(std::trunc(255 * std::exp(-0.1 - q * q / 6)));
      const int last = y2 - W + h + 3;
      for (int y = 0; y < 200; ++y) {
        const bool dark = y >= y1 + W && y <= last;
        ASSERT_EQ(Blue(b, x1 + h, y), dark ? want : 255) << h << "," << y;
      }
    }
    // About 0.2 beside the image, 0.9 at the outer edge.
    EXPECT_NEAR(Blue(b, x1, 60) / 255.0, 0.2, 0.05);
    EXPECT_NEAR(Blue(b, x2, 60) / 255.0, 0.9, 0.02);
  }
  // The bottom strip: rows as columns, its lower end two pixels shorter.
  TBitmap c;
  White(c, 200, 200);
  IEDrawShadowBottom(&c.Canvas(), &c, y1, x1, y2, x2, 2);
  for (int h = 0; h < W; ++h) {
    const double q = (h - W) / (W / 3.0);
    const int want = static_cast<int>(std::trunc(255 * std::exp(-0.1 - q * q / 6)));
    for (int x = 0; x < 200; ++x) {
      const bool dark = x >= y1 + W && x <= y2 - W + h + 1;
      ASSERT_EQ(Blue(c, x, x1 + h), dark ? want : 255) << h << "," << x;
    }
  }
}

TEST(ShadowStrips, FillGradientAndOtherKinds) {
  // Kind 1 fills from W below the top, right and bottom exclusive.
  TBitmap b;
  White(b, 60, 60);
  b.Canvas().Brush.Color = RGB(0, 0, 0);
  IEDrawShadowRight(&b.Canvas(), &b, 40, 10, 44, 50, 1);
  EXPECT_EQ(Blue(b, 40, 15), 0);
  EXPECT_EQ(Blue(b, 43, 50), 0);
  EXPECT_EQ(Blue(b, 40, 14), 255);
  EXPECT_EQ(Blue(b, 44, 30), 255);
  EXPECT_EQ(Blue(b, 40, 51), 255);
  // Kind 3: gray max(exp(j / W) / e * 255, base of the row), the first
  // column moving right along the lower end.
  TBitmap g;
  White(g, 60, 60);
  const int W = 6, H = 30;
  IEDrawShadowRight(&g.Canvas(), &g, 20, 5, 20 + W - 1, 5 + H - 1, 3);
  int start = 0;
  for (int i = 0; i < H; ++i) {
    const int base = std::clamp(static_cast<int>(std::trunc(std::exp((H - 3.0 * i) / H) / std::exp(1.0) * 255)), 0, 255);
    if (i > H - W + 1) ++start;
    for (int j = 0; j < W; ++j) {
      const int v = std::max(static_cast<int>(std::trunc(std::exp(double(j) / W) / std::exp(1.0) * 255)), base);
      ASSERT_EQ(Blue(g, 20 + j, 5 + i), j >= start ? v : 255) << i << "," << j;
    }
  }
  EXPECT_EQ(Blue(g, 20 + W, 10), 255);  // nothing one past the strip
  EXPECT_EQ(Blue(g, 22, 5 + H), 255);
  // Kind 4 draws nothing.
  TBitmap n;
  White(n, 60, 60);
  const std::string before = Pixels(n);
  IEDrawShadowRight(&n.Canvas(), &n, 10, 10, 20, 40, 4);
  IEDrawShadowBottom(&n.Canvas(), &n, 10, 10, 40, 20, 0);
  EXPECT_EQ(Pixels(n), before);
}

// Strips past the bitmap and the canvas, and degenerate sizes: nothing is
// touched outside (the sanitizer builds check the memory).
TEST(ShadowStrips, PastTheEdgesAndTinySizes) {
  TBitmap b;
  White(b, 30, 20);
  TBitmap small;
  White(small, 10, 10);
  for (int kind = 1; kind <= 3; ++kind) {
    for (int t : {0, 1, 2, 3}) {
      IEDrawShadowRight(&b.Canvas(), &small, 25, -5, 25 + t - 1, 40, kind);
      IEDrawShadowBottom(&b.Canvas(), &small, -7, 15, 50, 15 + t - 1, kind);
      IEDrawShadowRight(&b.Canvas(), &b, 28, 0, 28 + t, t - 1, kind);
      IEDrawShadowBottom(&b.Canvas(), nullptr, 2147483600, 2147483600, 2147483647, 2147483647, kind);
      IEDrawShadowRight(&b.Canvas(), &b, -2147483647 - 1, -2147483647 - 1, -2147483640, -2147483600, kind);
    }
  }
  SUCCEED();
}

TEST(ShadeOutsideRect, ShadesOnceAroundTheClearRectangle) {
  TBitmap b;
  White(b, 100, 80);
  const int left = 20, top = 15, right = 60, bottom = 50;
  IEShadeOutsideRect(&b.Canvas(), 0, 0, 100, 80, left, top, right, bottom);
  int twice = 0;
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 100; ++x) {
      const bool clear = x > left && x < right && y > top && y <= bottom;
      const int v = Blue(b, x, y);
      if (v < 60) ++twice;
      if (clear) {
        ASSERT_EQ(v, 255) << x << "," << y;
      }
      else ASSERT_NEAR(v, 105, 1) << x << "," << y;
    }
  EXPECT_EQ(twice, 0);
  // Extreme coordinates stay inside the canvas's arithmetic (sanitizer builds check it).
  TBitmap e;
  White(e, 10, 10);
  IEShadeOutsideRect(&e.Canvas(), -2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647, -5, -5, 2147483647,
                     2147483647);
  // An empty clear rectangle draws nothing.
  TBitmap c;
  White(c, 20, 20);
  const std::string before = Pixels(c);
  IEShadeOutsideRect(&c.Canvas(), 0, 0, 20, 20, 10, 5, 10, 15);
  IEShadeOutsideRect(&c.Canvas(), 0, 0, 20, 20, 5, 10, 15, 9);
  EXPECT_EQ(Pixels(c), before);
}

TEST(Backgrounds, PinstripeAndBrushed) {
  TBitmap p;
  IEPaintPinstripeBackground(&p, 7, 9);
  ASSERT_EQ(p.PixelFormat(), pf24bit);
  ASSERT_EQ(p.Width(), 7);
  const int rows[] = {240, 251, 255, 251};
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 7; ++x)
      for (int k = 0; k < 3; ++k) ASSERT_EQ(p.ScanLine(y)[3 * x + k], rows[y % 4]) << y;

  std::vector<double> prof;
  IEGaussianProfile(300, 160, 208, prof, 3);
  TBitmap a, b;
  SetRandSeed(1234);
  IEPaintBrushedBackground(&a, 300, 40);
  SetRandSeed(1234);
  IEPaintBrushedBackground(&b, 300, 40);
  EXPECT_EQ(Pixels(a), Pixels(b));  // the same seed repeats exactly
  EXPECT_EQ(static_cast<int>(prof[0]), 160);
  EXPECT_EQ(static_cast<int>(prof[150]), 208);
  bool shifted = false;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 300; ++x) {
      const int v = a.ScanLine(y)[3 * x];
      const int base = static_cast<int>(prof[static_cast<size_t>(x)]);
      ASSERT_GE(v, base);
      ASSERT_LE(v, base + 10);
      ASSERT_EQ(a.ScanLine(y)[3 * x + 1], v);
      shifted = shifted || v != base;
    }
  EXPECT_TRUE(shifted);
}
