// Drawing on the platform canvas into each bitmap format: where the pixels
// land, their colours in each row layout, and the XOR raster operations that
// rubber bands and selection outlines rely on (drawn twice, they leave no trace).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

namespace canvas_test {

namespace {

// Draws through a bitmap's Canvas() and checks the outcome either with Pixel or by reading raw
// rows through ScanLine, which also shows byte order, table indexes and padding. The parameterised
// tests run once per FormatCase and get their bitmap from MakeBitmap, so the 8-bit runs have the
// needed colours in their table. The plain tests pick their formats themselves. Pen, brush, copy
// mode, transform and clip stay set on a canvas until changed, so within a test the order of
// settings and drawing calls matters.
struct FormatCase {
  TPixelFormat pf;
  const char* name;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase; otherwise a failure prints the parameter as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
// The result becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
std::string Name(const ::testing::TestParamInfo<FormatCase>& i) { return i.param.name; }

// A bitmap whose indexed formats can hold black, white and pure red.
void MakeBitmap(TBitmap& b, TPixelFormat pf, int w, int h) {
  // Callers pass a fresh bitmap, so the format is set while there are no pixels to convert, and
  // SetSize then allocates in that format.
  b.SetPixelFormat(pf);
  b.SetSize(w, h);
  if (pf == pf8bit) {
    // Value-initialised entries are black, so index 0 and the indexes from 3 up are black too.
    // ColoursInTheRowLayout relies on white being 1 and red being 2.
    std::vector<TRGBQuad> t(256);
    t[1] = {255, 255, 255, 0};
    t[2] = {0, 0, 255, 0};  // red (blue, green, red order)
    b.SetColorTable(t);
  }
}

// Padding bytes are included, so comparing two results also catches a stray write past the last
// pixel of a row.
std::vector<uint8_t> Bytes(const TBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + b.BytesPerLine());
  return out;
}

class CanvasFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CanvasFormats, ShapesLandOnTheirPixels) {
  TBitmap b;
  MakeBitmap(b, GetParam().pf, 48, 40);
  TCanvas& c = b.Canvas();
  c.Brush.Color = clWhite;
  c.FillRect(Rect(0, 0, 48, 40));
  c.Pen.Color = clBlack;
  c.MoveTo(2, 3);
  c.LineTo(12, 3);
  c.Brush.Style = bsClear;
  // With a clear brush only the frame is drawn. Right and bottom are exclusive: 20..30 by 2..10
  // puts the last frame pixel at 29,9.
  c.Rectangle(20, 2, 30, 10);
  c.Brush.Style = bsSolid;
  c.Brush.Color = clBlack;
  c.FillRect(Rect(2, 10, 6, 14));

  const struct {
    int x, y;
    TColor expect;
    const char* what;
  } probes[] = {
      {2, 3, clBlack, "line start"},       {11, 3, clBlack, "line end - 1"}, {12, 3, clWhite, "line end excluded"},
      {20, 2, clBlack, "frame top-left"},  {29, 9, clBlack, "frame bottom-right"},
      {30, 10, clWhite, "outside frame"},  {25, 6, clWhite, "inside a clear frame"},
      {5, 13, clBlack, "fill"},            {6, 13, clWhite, "fill right edge excluded"},
      {2, 14, clWhite, "fill bottom edge excluded"}, {47, 39, clWhite, "untouched corner"},
  };
  for (const auto& p : probes) EXPECT_EQ(c.Pixel(p.x, p.y), p.expect) << p.what << " at " << p.x << "," << p.y;
  EXPECT_EQ(c.Pixel(48, 0), clNone);
  // LineTo leaves its end pixel undrawn but still moves the pen there, and the later Rectangle and
  // FillRect do not move it.
  EXPECT_EQ(c.PenPos(), Point(12, 3));

  // Text leaves ink inside its box and nothing outside it.
  c.Brush.Style = bsClear;
  c.Font.Height = -14;
  c.Font.Color = clBlack;
  c.TextOut(2, 20, "WM");
  const int tw = c.TextWidth("WM"), th = c.TextHeight("WM");
  EXPECT_GT(tw, 8);
  EXPECT_GE(th, 14);
  int ink = 0, stray = 0;
  // The scan starts at row 16 because the earlier shapes end at row 13; their black pixels would
  // otherwise count as stray ink.
  for (int y = 16; y < 40; ++y)
    for (int x = 0; x < 48; ++x) {
      const bool inBox = x >= 2 && x < 2 + tw && y >= 20 && y < 20 + th;
      if (c.Pixel(x, y) != clWhite) (inBox ? ink : stray)++;
    }
  EXPECT_GT(ink, 10);
  EXPECT_EQ(stray, 0);
}

TEST_P(CanvasFormats, ColoursInTheRowLayout) {
  TBitmap b;
  MakeBitmap(b, GetParam().pf, 8, 2);
  TCanvas& c = b.Canvas();
  c.Brush.Color = clRed;
  c.FillRect(Rect(0, 0, 8, 2));
  c.SetPixel(1, 1, clWhite);
  const uint8_t* row = b.ScanLine(1);
  switch (GetParam().pf) {
    case pf1bit:  // red is nearer black (0) than white (1); pixel 1 is the second bit
      // The leftmost pixel is the top bit: red gives 0, white gives 1, so the row starts 01000000,
      // which is 0x40.
      EXPECT_EQ(row[0], 0x40);
      break;
    case pf8bit:
      EXPECT_EQ(row[0], 2);
      EXPECT_EQ(row[1], 1);
      break;
    case pf24bit:
      EXPECT_EQ(row[0], 0x00);
      EXPECT_EQ(row[1], 0x00);
      EXPECT_EQ(row[2], 0xFF);
      // Byte 3 is already the blue byte of white pixel 1, as a pixel takes three bytes here.
      EXPECT_EQ(row[3], 0xFF);
      break;
    default:
      EXPECT_EQ(row[0], 0x00);
      EXPECT_EQ(row[1], 0x00);
      EXPECT_EQ(row[2], 0xFF);
      // Pixel 1 starts at byte 4; byte 3 is the X byte of pixel 0.
      EXPECT_EQ(row[4], 0xFF);
      break;
  }
  EXPECT_EQ(c.Pixel(1, 1), clWhite);
  EXPECT_EQ(c.Pixel(0, 0), GetParam().pf == pf1bit ? clBlack : clRed);
}

TEST_P(CanvasFormats, XorDrawnTwiceLeavesNoTrace) {
  TBitmap b;
  MakeBitmap(b, GetParam().pf, 37, 29);
  // A pattern of the table's own colours (indexes 0 and 1 in the indexed formats).
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) b.Canvas().SetPixel(x, y, ((x * 7 + y * 3) % 5) < 2 ? clBlack : clWhite);
  const std::vector<uint8_t> before = Bytes(b);

  TCanvas& c = b.Canvas();
  c.Pen.Mode = pmXor;
  c.Pen.Color = clWhite;
  c.Brush.Style = bsClear;
  auto outline = [&] {
    // The clear brush keeps the interior out of the XOR. A pixel hit n times in one outline is hit
    // 2n times in two, so crossings and shared vertices cancel as well.
    c.Rectangle(3, 4, 30, 20);
    c.Polyline({Point(1, 1), Point(20, 25), Point(35, 2), Point(1, 1)});  // shared vertices
  };
  outline();
  // Without this check, an outline that draws nothing would pass the test.
  EXPECT_NE(Bytes(b), before);
  outline();
  EXPECT_EQ(Bytes(b), before);

  TBitmap stamp;
  MakeBitmap(stamp, GetParam().pf, 10, 6);
  stamp.Canvas().Brush.Color = clWhite;
  // Only the left half is white. The right half stays black, which changes nothing under XOR.
  stamp.Canvas().FillRect(Rect(0, 0, 5, 6));
  // Draw follows CopyMode, not the pen mode set above.
  c.CopyMode = cmSrcInvert;
  c.Draw(4, 5, stamp);
  EXPECT_NE(Bytes(b), before);
  c.Draw(4, 5, stamp);
  EXPECT_EQ(Bytes(b), before);
}

INSTANTIATE_TEST_SUITE_P(Platform, CanvasFormats,
                         ::testing::Values(FormatCase{pf1bit, "pf1bit"}, FormatCase{pf8bit, "pf8bit"},
                                           FormatCase{pf24bit, "pf24bit"}, FormatCase{pf32bit, "pf32bit"}),
                         Name);

TEST(Canvas, RasterOperationsOnTrueColour) {
  for (TPixelFormat pf : {pf24bit, pf32bit}) {
    TBitmap b(4, 1, pf);
    TCanvas& c = b.Canvas();
    c.Brush.Color = RGB(0x12, 0x34, 0x56);
    c.FillRect(Rect(0, 0, 4, 1));
    c.Pen.Mode = pmXor;
    c.Pen.Color = clLime;
    c.MoveTo(0, 0);
    c.LineTo(1, 0);
    // Lime has only green set, so only that channel flips: 0x34 becomes 0xCB.
    EXPECT_EQ(c.Pixel(0, 0), RGB(0x12, 0x34 ^ 0xFF, 0x56)) << pf;
    c.Pen.Mode = pmNot;
    c.MoveTo(1, 0);
    c.LineTo(2, 0);
    // pmNot ignores the pen colour and inverts what is there: 0x12, 0x34, 0x56 become 0xED, 0xCB,
    // 0xA9.
    EXPECT_EQ(c.Pixel(1, 0), RGB(0xED, 0xCB, 0xA9)) << pf;
    EXPECT_EQ(c.Pixel(2, 0), RGB(0x12, 0x34, 0x56)) << pf;
    if (pf == pf32bit) {
      EXPECT_EQ(b.ScanLine(0)[3], 0xFF);  // the X byte stays opaque
    }
  }
}

TEST(Canvas, LinesTouchEachPointOnceAndNotTheirEnd) {
  // XOR lines over black: a pixel drawn twice would go back to black, a
  // missed one stays black. The points are from + round(i * d / steps) for
  // i < steps, whatever the direction and slope.
  const struct {
    int x1, y1, x2, y2;
  } lines[] = {{3, 5, 30, 5},  {30, 7, 3, 7},  {4, 2, 4, 20},  {6, 20, 6, 2},   {2, 2, 20, 20},
               {20, 3, 2, 21}, {1, 9, 31, 14}, {31, 16, 1, 10}, {8, 1, 12, 22}, {14, 22, 10, 1}};
  for (TPixelFormat pf : {pf24bit, pf32bit}) {
    for (const auto& l : lines) {
      TBitmap b(33, 24, pf);
      TCanvas& c = b.Canvas();
      c.Brush.Color = clBlack;
      c.FillRect(Rect(0, 0, 33, 24));
      c.Pen.Mode = pmXor;
      c.Pen.Color = clWhite;
      c.MoveTo(l.x1, l.y1);
      c.LineTo(l.x2, l.y2);
      std::vector<bool> want(33 * 24, false);
      // No line has zero length, so steps is never 0 in the divisions below. For 1,9 to 31,14
      // steps is 30; at i = 3 the y offset is 0.5, which lround takes away from zero to 1, giving
      // pixel 4,10.
      const int dx = l.x2 - l.x1, dy = l.y2 - l.y1, steps = std::max(std::abs(dx), std::abs(dy));
      for (int i = 0; i < steps; ++i) {
        const int x = l.x1 + static_cast<int>(std::lround(static_cast<double>(dx) * i / steps));
        const int y = l.y1 + static_cast<int>(std::lround(static_cast<double>(dy) * i / steps));
        want[static_cast<size_t>(y * 33 + x)] = true;
      }
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 33; ++x)
          ASSERT_EQ(c.Pixel(x, y), want[static_cast<size_t>(y * 33 + x)] ? clWhite : clBlack)
              << pf << " line " << l.x1 << "," << l.y1 << " to " << l.x2 << "," << l.y2 << " at " << x << "," << y;
    }
  }
}

TEST(Canvas, IndexedPixelsOutsideTheShapeKeepTheirIndex) {
  // Two table entries with the same colour: only drawing may choose between them.
  TBitmap b(32, 8, pf8bit);
  std::vector<TRGBQuad> t(256);
  t[1] = {50, 50, 50, 0};
  t[2] = {50, 50, 50, 0};
  t[3] = {255, 255, 255, 0};
  b.SetColorTable(t);
  // The indexes are written straight into the rows. Redrawing the bitmap by colour could turn a 2
  // into a 1, since both entries look the same.
  for (int y = 0; y < 8; ++y) std::memset(b.ScanLine(y), 2, 32);
  b.Canvas().Pen.Color = clWhite;
  b.Canvas().MoveTo(0, 4);
  // The end is one past the last column because LineTo excludes it; ending at 31 would leave
  // column 31 undrawn.
  b.Canvas().LineTo(32, 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(b.ScanLine(y)[x], y == 4 ? 3 : 2) << x << "," << y;
}

TEST(Canvas, TransformAndClip) {
  // The flip that bottom-up images use: logical row 0 lands on the last row.
  TBitmap b(6, 5, pf24bit);
  TCanvas& c = b.Canvas();
  // Maps row y to 4 - y. The offset is the height minus 1, since whole pixels are mapped: row 0
  // goes to 4 and row 1 to 3.
  c.SetTransform(1, 0, 0, -1, 0, 4);
  c.Brush.Color = clWhite;
  c.FillRect(Rect(0, 0, 6, 1));
  c.Pen.Color = clLime;
  c.MoveTo(0, 1);
  c.LineTo(3, 1);
  EXPECT_EQ(c.Pixel(2, 0), clWhite);  // read through the same transform
  c.ResetTransform();
  EXPECT_EQ(c.Pixel(2, 4), clWhite);
  EXPECT_EQ(c.Pixel(2, 3), clLime);
  EXPECT_EQ(c.Pixel(3, 3), clBlack);
  EXPECT_EQ(c.Pixel(2, 0), clBlack);

  c.SetClipRect(Rect(0, 0, 3, 5));
  c.Brush.Color = clRed;
  c.FillRect(Rect(0, 0, 6, 5));
  // The clip covers columns 0 to 2, so SetPixel at column 4 must have no effect, just like the
  // part of the fill from column 3 on.
  c.SetPixel(4, 1, clRed);
  c.ResetClip();
  EXPECT_EQ(c.Pixel(2, 1), clRed);
  EXPECT_EQ(c.Pixel(3, 1), clBlack);
  EXPECT_EQ(c.Pixel(4, 1), clBlack);
}

TEST(Color, SystemColoursResolve) {
  EXPECT_EQ(ColorToRGB(clRed), clRed);
  // The top byte is dropped and the low 24 bits are kept.
  EXPECT_EQ(ColorToRGB(0x7F123456), 0x123456);
  EXPECT_EQ(GetRValue(RGB(1, 2, 3)), 1);
  EXPECT_EQ(GetGValue(RGB(1, 2, 3)), 2);
  EXPECT_EQ(GetBValue(RGB(1, 2, 3)), 3);
  // Red is the lowest byte and blue the highest of the three.
  EXPECT_EQ(RGB(1, 2, 3), 0x030201);
  // The window colour depends on the system, so only its range is checked.
  const TColor w = ColorToRGB(clWindow);
  EXPECT_GE(w, 0);
  EXPECT_LE(w, 0xFFFFFF);
}

}  // namespace

}  // namespace canvas_test
