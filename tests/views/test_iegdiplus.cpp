// The drawing layer: the same calls through the plain canvas, the aliased float
// path and the antialiased path, checked pixel by pixel and against images that
// ImageMagick and Pillow made (tests/data/gdiplus/make_fixtures.sh).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/exceptions.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "tests/common/testimages.h"
#include "core/iegdiplus.h"

namespace {

enum Mode { kPlain, kAliased, kAntialiased };
// The instantiation below also uses these names as test name suffixes, and googletest accepts just
// letters, digits and underscores there, so a new mode needs a plain word.
const char* ModeName(Mode m) { return m == kPlain ? "plain" : m == kAliased ? "aliased" : "antialiased"; }

// The first flag asks for the float path and the second for antialiasing. The plain mode passes
// false and true, so its drawing also shows that the antialias flag has no effect without the
// first one.
std::unique_ptr<TIECanvas> MakeCanvas(TCanvas& c, Mode m) {
  switch (m) {
    case kPlain: return std::make_unique<TIECanvas>(&c, false, true);
    case kAliased: return std::make_unique<TIECanvas>(&c, true, false);
    default: return std::make_unique<TIECanvas>(&c, true, true);
  }
}

// A white image with the canvas's pen and brush at known defaults.
class Surface {
public:
  // The white fill has to come before the reset, because it needs a solid white brush. Afterwards
  // the brush is black but clear, so a shape drawn without further setup gets a black outline and
  // no fill.
  Surface(int w, int h, TPixelFormat pf = pf32bit) : bmp(w, h, pf) {
    TCanvas& c = bmp.Canvas();
    c.Brush.Color = clWhite;
    c.Brush.Style = bsSolid;
    c.FillRect(Rect(0, 0, w, h));
    c.Pen = TPen();
    c.Pen.Color = clBlack;
    c.Brush.Color = clBlack;
    c.Brush.Style = bsClear;
  }
  TCanvas& Canvas() { return bmp.Canvas(); }
  int W() const { return bmp.Width(); }
  int H() const { return bmp.Height(); }
  TColor At(int x, int y) { return bmp.Canvas().Pixel(x, y); }
  // Black ink thresholded at 50 per cent.
  bool Dark(int x, int y) { return x >= 0 && y >= 0 && x < W() && y < H() && GetRValue(At(x, y)) < 128; }
  // A row takes W() + 1 characters because of the line break, so pixel (x, y) sits at y * (W() +
  // 1) + x. Tests that index the string spell that stride out, for example 25 for a width of 24.
  std::string Mask() {
    std::string s;
    for (int y = 0; y < H(); ++y) {
      for (int x = 0; x < W(); ++x) s += Dark(x, y) ? '#' : '.';
      s += '\n';
    }
    return s;
  }
  // Raw pixel rows, for tests where a change too light for the 50 per cent threshold of Mask()
  // must still count.
  std::vector<uint8_t> Bytes() {
    std::vector<uint8_t> out;
    // Bits per row rounded up to whole bytes: 32 pixels at 24 bits give (768 + 7) / 8 = 96. Bytes
    // past that count in a row are not compared. Formats other than 24 bit are counted as 32 bit,
    // so this suits those two.
    const int64_t n = (static_cast<int64_t>(W()) * (bmp.PixelFormat() == pf24bit ? 24 : 32) + 7) / 8;
    for (int y = 0; y < H(); ++y) out.insert(out.end(), bmp.ScanLine(y), bmp.ScanLine(y) + n);
    return out;
  }
  // The drawing layer gets a pointer to this bitmap's canvas, so a Surface has to outlive the
  // TIECanvas made on it.
  TBitmap bmp;
};

// Builds the expected picture from a predicate in the same layout as Surface::Mask(), so the two
// strings compare directly and a failure prints both as pictures.
std::string MaskOf(int w, int h, const std::function<bool(int, int)>& inked) {
  std::string s;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) s += inked(x, y) ? '#' : '.';
    s += '\n';
  }
  return s;
}

// Draws on a fresh white surface through a TIECanvas of the mode.
std::string Drawn(int w, int h, Mode m, const std::function<void(TIECanvas&)>& fn) {
  Surface s(w, h);
  {
    // The inner scope ends the layer before the mask is read, so its painter is closed by then.
    auto c = MakeCanvas(s.Canvas(), m);
    fn(*c);
  }
  return s.Mask();
}

// Every inked pixel of a lies within one pixel of an inked pixel of b.
bool WithinOnePixel(const std::string& a, const std::string& b, int w, int h) {
  // Coordinates outside the picture count as not inked, so neighbours of edge pixels can be asked
  // for without a range check.
  auto at = [&](const std::string& m, int x, int y) {
    return x >= 0 && y >= 0 && x < w && y < h && m[static_cast<size_t>(y * (w + 1) + x)] == '#';
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The check runs one way: ink in b that is far from a goes unnoticed, and an empty a passes.
      // Callers that want agreement call it twice with the arguments swapped.
      if (!at(a, x, y)) continue;
      bool near = false;
      for (int dy = -1; dy <= 1 && !near; ++dy)
        for (int dx = -1; dx <= 1 && !near; ++dx) near = at(b, x + dx, y + dy);
      if (!near) return false;
    }
  return true;
}

// The switch is global to the process and is read when a TIECanvas is made. It is turned on before
// a test and again after it, so a test that turns it off cannot change the path taken by the next
// one.
class GdiPlusTest : public ::testing::Test {
protected:
  void SetUp() override { IEGDIPlusSetEnabled(true); }
  void TearDown() override { IEGDIPlusSetEnabled(true); }
};

// A TEST_P on this fixture runs once per mode, with GetParam() telling which.
class ThreeModes : public GdiPlusTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(ThreeModes, FillRectCoversTenSquareOnCanvasNineOnFloatPaths) {
  const Mode m = GetParam();
  const std::string got = Drawn(16, 16, m, [](TIECanvas& c) {
    c.Brush().SetStyle(bsSolid);
    c.Brush().SetColor(clBlack);
    c.FillRect(Rect(0, 0, 10, 10));
  });
  // The canvas excludes the right and bottom edges, so the box 0 to 10 inks 0 to 9. The float
  // paths ink one column and one row less, 0 to 8. Other expectations here build on this
  // difference.
  const int n = m == kPlain ? 10 : 9;
  EXPECT_EQ(got, MaskOf(16, 16, [&](int x, int y) { return x < n && y < n; })) << ModeName(m);
}

TEST_P(ThreeModes, RectangleOutlinesZeroToNine) {
  const Mode m = GetParam();
  // Outlines agree in the three modes, unlike fills: the far edges land on column and row 9. The
  // brush is still clear, so the inside must stay white.
  const std::string got = Drawn(16, 16, m, [](TIECanvas& c) { c.Rectangle(0, 0, 10, 10); });
  EXPECT_EQ(got, MaskOf(16, 16, [](int x, int y) {
              return x <= 9 && y <= 9 && (x == 0 || x == 9 || y == 0 || y == 9);
            }))
      << ModeName(m);
}

TEST_P(ThreeModes, RoundRectCornerLimitedToRectangle) {
  const Mode m = GetParam();
  // The rectangle is 20 wide and 10 high, so a corner of 40 x 40 has to be cut down to 20 x 10 and
  // give the same picture as asking for that.
  auto rr = [&](int cw, int ch) {
    return Drawn(32, 20, m, [&](TIECanvas& c) {
      c.Brush().SetStyle(bsSolid);
      c.RoundRect(4, 4, 24, 14, cw, ch);
    });
  };
  const std::string limited = rr(20, 10);
  EXPECT_EQ(rr(40, 40), limited) << ModeName(m);
  // A smaller corner must look different. Without this the test would also pass if the corner
  // arguments were ignored.
  EXPECT_NE(rr(10, 4), limited) << ModeName(m);
  EXPECT_NE(limited.find('#'), std::string::npos);
}

TEST_P(ThreeModes, NarrowEllipseWithWidePenGetsBoxEightToTwelve) {
  const Mode m = GetParam();
  // The box is one pixel wide and the pen four. The float modes must draw it as if it ran from 8
  // to 12, while the vertical extent from 10 to 30 stays as given.
  auto ellipse = [&](int x1, int x2) {
    return Drawn(24, 40, m, [&](TIECanvas& c) {
      c.Pen().SetWidth(4);
      c.Ellipse(x1, 10, x2, 30);
    });
  };
  const std::string got = ellipse(10, 11);
  if (m == kPlain) {
    // The canvas centres the pen on the box: columns 8 to 11, right edge excluded.
    int minX = 99, maxX = -1;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 24; ++x)
        if (got[static_cast<size_t>(y * 25 + x)] == '#') minX = std::min(minX, x), maxX = std::max(maxX, x);
    EXPECT_EQ(minX, 8);
    EXPECT_EQ(maxX, 11);
  } else {
    // First compared with the layer's own drawing of the wider box, then with a drawing made
    // directly on the float graphics. The second comparison pins the numbers themselves and not
    // just that two calls agree.
    EXPECT_EQ(got, ellipse(8, 12)) << ModeName(m);
    // The float path is given exactly the box 8..12: (8, 10, 3, 19).
    Surface s(24, 40);
    {
      // Width and height are one less than the box differences: 12 - 8 - 1 = 3 and 30 - 10 - 1 =
      // 19. The round join matches the one a layer pen starts with.
      TGPGraphics g(s.Canvas());
      g.SetSmoothingMode(m == kAntialiased ? gpSmoothingAntiAlias : gpSmoothingHighSpeed);
      TGPPen pen;
      pen.Width = 4;
      pen.LineJoin = gpLineJoinRound;
      g.DrawEllipse(pen, 8, 10, 3, 19);
    }
    EXPECT_EQ(got, s.Mask()) << ModeName(m);
  }
}

TEST_P(ThreeModes, ClearPenAndClearBrushLeaveImageUnchanged) {
  const Mode m = GetParam();
  // Outlines and open lines depend on the pen, FillRect on the brush. With both clear, none of
  // these calls may change a byte.
  const std::vector<std::function<void(TIECanvas&)>> shapes = {
      [](TIECanvas& c) { c.Rectangle(2, 2, 20, 15); },
      [](TIECanvas& c) { c.FillRect(Rect(2, 2, 20, 15)); },
      [](TIECanvas& c) { c.Ellipse(2, 2, 20, 15); },
      [](TIECanvas& c) { c.RoundRect(2, 2, 20, 15, 6, 6); },
      [](TIECanvas& c) { c.Polygon({Point(2, 2), Point(20, 4), Point(10, 15)}); },
      [](TIECanvas& c) { c.Polyline({Point(2, 2), Point(20, 4), Point(10, 15)}); },
      [](TIECanvas& c) { c.Arc(2, 2, 20, 15, 20, 8, 2, 8); },
      [](TIECanvas& c) { c.DrawLine(1, 1, 20, 12); },
      [](TIECanvas& c) {
        c.MoveTo(1, 1);
        c.LineTo(20, 12);
      },
  };
  for (size_t i = 0; i < shapes.size(); ++i) {
    Surface s(24, 18);
    // Bytes are compared instead of the mask, since a faint trace would stay above the threshold
    // that counts as ink.
    const std::vector<uint8_t> before = s.Bytes();
    {
      auto c = MakeCanvas(s.Canvas(), m);
      c->Pen().SetWidth(3);
      c->Pen().SetStyle(psClear);
      c->Brush().SetStyle(bsClear);
      shapes[i](*c);
    }
    EXPECT_EQ(s.Bytes(), before) << ModeName(m) << " shape " << i;
  }
}

TEST_P(ThreeModes, FollowsTheCanvasTransformAndClip) {
  // The bottom-up mapping of an image whose first row is stored last.
  const Mode m = GetParam();
  const int n = m == kPlain ? 4 : 3;  // the fill's side: right and bottom excluded, or one less
  Surface s(16, 16);
  // This maps y to 15 - y, so row 0 is drawn on the bottom row. It is set on the canvas before the
  // layer is made, and the layer has to pick it up.
  s.Canvas().SetTransform(1, 0, 0, -1, 0, 15);
  {
    auto c = MakeCanvas(s.Canvas(), m);
    c->Rectangle(0, 0, 10, 10);
    c->Brush().SetStyle(bsSolid);
    c->Brush().SetColor(clBlack);
    c->FillRect(Rect(11, 0, 15, 4));
  }
  // Back to the plain mapping, so that the result is read in the bitmap's own rows.
  s.Canvas().ResetTransform();
  EXPECT_EQ(s.Mask(), MaskOf(16, 16, [&](int x, int y) {
              // Undoes the flip for the expectation. The fill at rows 0 to 3 is therefore looked
              // for at rows 15 down to 12 in plain mode, and at 15 down to 13 on the float paths.
              const int fy = 15 - y;
              const bool frame = x <= 9 && fy <= 9 && (x == 0 || x == 9 || fy == 0 || fy == 9);
              const bool fill = x >= 11 && x < 11 + n && fy < n;
              return frame || fill;
            }))
      << ModeName(m);

  Surface clipped(16, 16);
  // The right edge is excluded, so columns 0 to 4 may be drawn on and column 5 is the first that
  // must stay white.
  clipped.Canvas().SetClipRect(Rect(0, 0, 5, 16));
  {
    auto c = MakeCanvas(clipped.Canvas(), m);
    c->Pen().SetWidth(3);
    c->Ellipse(1, 1, 15, 15);
    c->DrawLine(0, 8, 15, 8);
  }
  clipped.Canvas().ResetClip();
  for (int y = 0; y < 16; ++y)
    for (int x = 5; x < 16; ++x) EXPECT_FALSE(clipped.Dark(x, y)) << ModeName(m) << " " << x << "," << y;
  // The thick line along row 8 passes here, inside the clip. This keeps the loop above from
  // passing on a picture where nothing was drawn.
  EXPECT_TRUE(clipped.Dark(2, 8)) << ModeName(m);
}

TEST_P(ThreeModes, PolygonFillLeavesItsOutlineWhole) {
  const Mode m = GetParam();
  Surface s(24, 24);
  {
    auto c = MakeCanvas(s.Canvas(), m);
    c->Brush().SetStyle(bsSolid);
    c->Brush().SetColor(clRed);
    // The fill and the outline share the edges of this square. A fill laid over the outline, or
    // reaching too far, would turn some of the black edge red.
    c->Polygon({Point(4, 4), Point(20, 4), Point(20, 20), Point(4, 20)});
  }
  // One point in the middle of each side, since a fill that is off by a pixel may damage just one
  // or two of them.
  for (const auto& [x, y] : {std::pair{4, 12}, std::pair{12, 4}, std::pair{20, 12}, std::pair{12, 20}})
    EXPECT_EQ(s.At(x, y), clBlack) << ModeName(m) << " outline at " << x << "," << y;
  EXPECT_EQ(s.At(12, 12), clRed) << ModeName(m);
}

// The lambda gives the suffix, so a test is listed as
// Modes/ThreeModes.RectangleOutlinesZeroToNine/plain and can be filtered by mode.
INSTANTIATE_TEST_SUITE_P(Modes, ThreeModes, ::testing::Values(kPlain, kAliased, kAntialiased),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(ModeName(i.param)); });

TEST_F(GdiPlusTest, SwitchedOffDrawsByteIdenticalToCanvas) {
  // The same drawing written twice, once for the layer and once for the canvas. A new entry must
  // describe the same shape in both, for instance DrawLine and a polygon of two points.
  struct Shape {
    const char* name;
    std::function<void(TIECanvas&)> layer;
    std::function<void(TCanvas&)> canvas;
  };
  // The polygon and polyline lambdas hold this by reference, so it has to live as long as the
  // shapes list.
  const std::vector<TPoint> poly = {Point(3, 3), Point(30, 6), Point(25, 28), Point(6, 20)};
  const std::vector<Shape> shapes = {
      {"LineTo", [](TIECanvas& c) { c.MoveTo(2, 3); c.LineTo(30, 17); },
       [](TCanvas& c) { c.MoveTo(2, 3); c.LineTo(30, 17); }},
      {"DrawLine", [](TIECanvas& c) { c.DrawLine(2, 3, 30, 17); },
       [](TCanvas& c) { c.Polygon({Point(2, 3), Point(30, 17)}); }},
      {"FillRect", [](TIECanvas& c) { c.FillRect(Rect(3, 4, 20, 25)); }, [](TCanvas& c) { c.FillRect(Rect(3, 4, 20, 25)); }},
      {"Rectangle", [](TIECanvas& c) { c.Rectangle(3, 4, 20, 25); }, [](TCanvas& c) { c.Rectangle(3, 4, 20, 25); }},
      {"Ellipse", [](TIECanvas& c) { c.Ellipse(3, 4, 28, 25); }, [](TCanvas& c) { c.Ellipse(3, 4, 28, 25); }},
      {"RoundRect", [](TIECanvas& c) { c.RoundRect(3, 4, 28, 25, 9, 7); },
       [](TCanvas& c) { c.RoundRect(3, 4, 28, 25, 9, 7); }},
      {"Polygon", [&](TIECanvas& c) { c.Polygon(poly); }, [&](TCanvas& c) { c.Polygon(poly); }},
      {"Polyline", [&](TIECanvas& c) { c.Polyline(poly); }, [&](TCanvas& c) { c.Polyline(poly); }},
      {"Arc", [](TIECanvas& c) { c.Arc(3, 4, 28, 25, 28, 4, 3, 25); }, [](TCanvas& c) { c.Arc(3, 4, 28, 25, 28, 4, 3, 25); }},
      {"TextOut", [](TIECanvas& c) { c.TextOut(2, 2, "Ag"); }, [](TCanvas& c) { c.TextOut(2, 2, "Ag"); }},
  };
  // This must come before the layers are made, since a layer keeps the path chosen at its
  // construction.
  IEGDIPlusSetEnabled(false);
  for (TPixelFormat pf : {pf32bit, pf24bit}) {
    for (const TPenStyle ps : {psSolid, psDash}) {
      for (const Shape& sh : shapes) {
        // Applied to the bare canvas before the layer exists, so the layer must take over pen and
        // brush. A solid pen is 3 wide with a solid brush, a dashed pen 1 wide with a hatched
        // brush.
        auto setup = [&](TCanvas& c) {
          c.Pen.Color = clRed;
          c.Pen.Width = ps == psSolid ? 3 : 1;
          c.Pen.Style = ps;
          c.Brush.Color = clBlue;
          c.Brush.Style = ps == psSolid ? bsSolid : bsFDiagonal;
        };
        Surface a(32, 32, pf), b(32, 32, pf);
        setup(a.Canvas());
        {
          // Both flags ask for the float path, and the global switch has to win over them.
          TIECanvas c(&a.Canvas(), true, true);
          EXPECT_FALSE(c.UsesGDIPlus());
          sh.layer(c);
        }
        setup(b.Canvas());
        sh.canvas(b.Canvas());
        EXPECT_EQ(a.Bytes(), b.Bytes()) << sh.name << " pf " << pf << " style " << ps;
        // Two blank pictures would be identical too, so the drawing is also compared with an
        // untouched surface.
        EXPECT_NE(a.Bytes(), Surface(32, 32, pf).Bytes()) << sh.name << " drew nothing";
      }
    }
  }
}

// Reads the text form of PBM into the layout of Surface::Mask(). The header must be free of
// comment lines. If the file cannot be opened, the sizes stay 0 and an empty string comes back, so
// the caller's comparison fails as well.
std::string ReadPbm(const std::string& path) {
  std::ifstream f(path);
  std::string magic;
  int w = 0, h = 0;
  f >> magic >> w >> h;
  EXPECT_EQ(magic, "P1") << path;
  std::string s;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      char c = 0;
      // Formatted input skips white space, so it does not matter how the digits are spaced or
      // where the lines break. If the file ends early, c keeps its 0 and the pixel reads as not
      // inked.
      f >> c;
      s += c == '1' ? '#' : '.';
    }
    s += '\n';
  }
  return s;
}

TEST_F(GdiPlusTest, PlainCanvasMatchesImageMagickOutlines) {
  // The size has to match that of the fixtures, because the line breaks are part of the
  // comparison.
  auto draw = [](const std::function<void(TIECanvas&)>& fn) { return Drawn(64, 64, kPlain, fn); };
  // Right and bottom are excluded, so the outline runs from (10, 5) to (50, 40).
  EXPECT_EQ(draw([](TIECanvas& c) { c.Rectangle(10, 5, 51, 41); }),
            ReadPbm(TestDataDir() + "/gdiplus/rectangle.pbm"));
  EXPECT_EQ(draw([](TIECanvas& c) {
              c.Polygon({Point(10, 10), Point(40, 10), Point(50, 20), Point(50, 50), Point(20, 50), Point(10, 40)});
            }),
            ReadPbm(TestDataDir() + "/gdiplus/polygon.pbm"));
}

TEST_F(GdiPlusTest, TranslucentBrushMatchesPillowComposite) {
  std::ifstream f(TestDataDir() + "/gdiplus/red128_over_white.ppm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  f >> magic >> w >> h >> maxv;
  // Exactly one white space byte separates the header from the pixel data. Leaving it in the
  // stream would shift each colour value by one byte.
  f.get();
  ASSERT_EQ(magic, "P6");
  std::vector<unsigned char> ref(static_cast<size_t>(w * h * 3));
  f.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size()));
  // Fails on a file that is shorter than its header says, before its data is used as a reference.
  ASSERT_TRUE(f);
  // The plain mode is left out, since the canvas it draws through has no transparency.
  for (const Mode m : {kAliased, kAntialiased}) {
    Surface s(w, h);
    {
      auto c = MakeCanvas(s.Canvas(), m);
      c->Brush().SetStyle(bsSolid);
      c->Brush().SetColor(clRed);
      c->Brush().SetTransparency(128);
      // On the float paths this covers columns and rows 2 to 10, not 11. The loop below visits the
      // whole image, so the extent is checked along with the colour.
      c->FillRect(Rect(2, 2, 12, 12));
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TColor px = s.At(x, y);
        const unsigned char* r = &ref[static_cast<size_t>((y * w + x) * 3)];
        ASSERT_NEAR(GetRValue(px), r[0], 1) << ModeName(m) << " at " << x << "," << y;
        ASSERT_NEAR(GetGValue(px), r[1], 1) << ModeName(m) << " at " << x << "," << y;
        ASSERT_NEAR(GetBValue(px), r[2], 1) << ModeName(m) << " at " << x << "," << y;
      }
    // Red at 128 of 255 over white leaves 255 * 127 / 255 = 127 in green and blue, while red stays
    // at 255.
    EXPECT_EQ(s.At(5, 5), RGB(255, 127, 127)) << ModeName(m);
  }
}

TEST_F(GdiPlusTest, AntialiasedHorizontalLineTouchesOnlyItsRow) {
  Surface s(24, 12);
  {
    TIECanvas c(&s.Canvas(), true, true);
    c.DrawLine(2, 5, 20, 5);
    // Set between the two lines, so the first is opaque black and the second is half transparent.
    c.Pen().SetTransparency(128);
    c.DrawLine(2, 8, 20, 8);
  }
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 24; ++x) {
      const TColor px = s.At(x, y);
      // Exact white is required here. A line placed between two rows would be smeared over both by
      // the antialiasing and leave gray next to its own row.
      if (y != 5 && y != 8) {
        EXPECT_EQ(px, clWhite) << x << "," << y;
      }
    }
  // The end columns 2 and 20 are left out, so the test says nothing about how the ends are drawn.
  for (int x = 3; x < 20; ++x) {
    EXPECT_EQ(s.At(x, 5), clBlack) << x;
    // Black at 128 of 255 over white gives 255 - 128 = 127.
    EXPECT_NEAR(GetRValue(s.At(x, 8)), 127, 1) << x;  // half-transparent pen
  }
}

TEST_F(GdiPlusTest, ArcsAgreeBetweenPathsAndCoverTheirSpan) {
  // Box 4..45 (outline columns 4..44), centre (24, 24).
  const int W = 50;
  // The last four numbers are two points whose rays from the centre bound the arc. The arc runs
  // counter-clockwise on screen from the first ray to the second, so swapping them gives the
  // complementary part.
  auto arc = [&](Mode m, int x3, int y3, int x4, int y4) {
    return Drawn(W, W, m, [&](TIECanvas& c) { c.Arc(4, 4, 45, 45, x3, y3, x4, y4); });
  };
  auto ellipse = [&](Mode m) { return Drawn(W, W, m, [&](TIECanvas& c) { c.Ellipse(4, 4, 45, 45); }); };
  auto inked = [&](const std::string& s, int x, int y) { return s[static_cast<size_t>(y * (W + 1) + x)] == '#'; };
  for (const Mode m : {kPlain, kAliased, kAntialiased}) {
    // 270 degrees counter-clockwise from the right to the bottom; 90 from the bottom to the right.
    const std::string a270 = arc(m, 44, 24, 24, 44), a90 = arc(m, 24, 44, 44, 24);
    EXPECT_TRUE(inked(a270, 24, 4)) << ModeName(m);    // top
    EXPECT_TRUE(inked(a270, 4, 24)) << ModeName(m);    // left
    EXPECT_FALSE(inked(a270, 38, 38)) << ModeName(m);  // lower right lies outside the span
    bool lowerRight = false;  // the circle passes (38.1, 38.1)
    // Rounding differs between the paths, so ink is looked for in a 5 x 5 window around the 45
    // degree point, at 24 + 20 * 0.707, and not at a single pixel.
    for (int y = 36; y <= 40; ++y)
      for (int x = 36; x <= 40; ++x) lowerRight = lowerRight || inked(a90, x, y);
    EXPECT_TRUE(lowerRight) << ModeName(m);
    EXPECT_FALSE(inked(a90, 24, 4)) << ModeName(m);
    EXPECT_FALSE(inked(a90, 4, 24)) << ModeName(m);
    // Equal rays give the whole ellipse.
    const std::string full = arc(m, 44, 10, 44, 10), e = ellipse(m);
    EXPECT_TRUE(WithinOnePixel(full, e, W, W) && WithinOnePixel(e, full, W, W)) << ModeName(m) << "\n" << full;
    // The comparison below uses the plain drawing as its reference and would compare it with
    // itself.
    if (m == kPlain) continue;
    // The float paths draw the canvas's arc.
    for (const auto& [x3, y3, x4, y4] : {std::array{44, 24, 24, 44}, std::array{24, 44, 44, 24}}) {
      // Both directions are checked: the first call finds pieces the float path misses, the second
      // finds ink the canvas does not have.
      const std::string canvas = arc(kPlain, x3, y3, x4, y4), flt = arc(m, x3, y3, x4, y4);
      EXPECT_TRUE(WithinOnePixel(canvas, flt, W, W) && WithinOnePixel(flt, canvas, W, W))
          << ModeName(m) << "\n" << canvas << "\n" << flt;
    }
  }
}

TEST_F(GdiPlusTest, HatchesRunInTheDirectionTheirStyleNames) {
  struct Dir {
    int dx, dy;
  };
  // The position in this array is the direction number used in Case::dirs, in onLine and in the
  // failure messages, so the order must stay as it is.
  const Dir all[] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
  struct Case {
    TBrushStyle style;
    std::vector<int> dirs;  // indexes into all
  };
  // Forward diagonals fall from left to right (y grows), backward ones rise.
  const Case cases[] = {{bsHorizontal, {0}}, {bsVertical, {1}}, {bsFDiagonal, {2}},
                        {bsBDiagonal, {3}},  {bsCross, {0, 1}}, {bsDiagCross, {2, 3}}};
  for (const Mode m : {kPlain, kAliased, kAntialiased}) {
    for (const Case& cs : cases) {
      Surface s(32, 32);
      {
        auto c = MakeCanvas(s.Canvas(), m);
        c->Brush().SetStyle(cs.style);
        c->Brush().SetColor(clBlack);
        c->FillRect(Rect(0, 0, 32, 32));
      }
      // True if the 2 * half + 1 pixels centred on (x, y) along d are dark. Dark() is false
      // outside the image, so a run that crosses the border fails.
      auto run = [&](int x, int y, Dir d, int half) {
        for (int k = -half; k <= half; ++k)
          if (!s.Dark(x + k * d.dx, y + k * d.dy)) return false;
        return true;
      };
      int onLine[4] = {0, 0, 0, 0}, inked = 0;
      // The margin of 3 leaves room for runs reaching two pixels to either side: 27 + 2 = 29. It
      // also stays clear of row and column 31, which the float paths do not fill.
      for (int y = 3; y < 28; ++y)
        for (int x = 3; x < 28; ++x) {
          if (!s.Dark(x, y)) continue;
          ++inked;
          bool covered = false;
          for (int i = 0; i < 4; ++i) {
            const bool named = std::find(cs.dirs.begin(), cs.dirs.end(), i) != cs.dirs.end();
            // Five dark pixels in a row count as a line. Finding one in a direction the style does
            // not name is an error, which also catches swapped diagonals.
            if (run(x, y, all[i], 2)) {
              ++onLine[i];
              EXPECT_TRUE(named) << ModeName(m) << " style " << cs.style << ": a line in direction " << i << " at "
                                 << x << "," << y;
              covered = true;
            }
          }
          // An inked pixel without a run of five must at least be the middle of three along a
          // named direction. Anything else is stray ink.
          EXPECT_TRUE(covered || run(x, y, all[cs.dirs[0]], 1) || (cs.dirs.size() > 1 && run(x, y, all[cs.dirs[1]], 1)))
              << ModeName(m) << " style " << cs.style << " stray ink at " << x << "," << y;
        }
      EXPECT_GT(inked, 0) << ModeName(m) << " style " << cs.style;
      // Less than half of the 625 pixels looked at may be dark, so a hatch drawn as a solid fill
      // fails.
      EXPECT_LT(inked, 25 * 25 / 2) << ModeName(m) << " style " << cs.style;
      for (int i : cs.dirs) EXPECT_GT(onLine[i], 10) << ModeName(m) << " style " << cs.style << " direction " << i;
    }
  }
}

TEST_F(GdiPlusTest, HatchesStayOnThePixelGridOfEveryFormat) {
  // 24-bit bitmaps are painted through a copy of the touched area only; the
  // pattern must still line up with the bitmap's own pixels.
  for (const TBrushStyle style : {bsFDiagonal, bsBDiagonal, bsCross, bsDiagCross}) {
    // One mask for the 32-bit surface and one for the 24-bit surface. They must be equal, pixel
    // for pixel.
    std::string masks[2];
    int i = 0;
    for (const TPixelFormat pf : {pf32bit, pf24bit}) {
      Surface s(40, 40, pf);
      {
        TIECanvas c(&s.Canvas(), true, true);
        c.Brush().SetStyle(style);
        c.Brush().SetColor(clBlack);
        // The rectangle starts at (5, 7), away from the origin. A pattern that began at the corner
        // of the touched area would come out shifted on the 24-bit surface.
        c.FillRect(Rect(5, 7, 29, 33));
        c.Ellipse(20, 3, 37, 38);
      }
      masks[i++] = s.Mask();
    }
    EXPECT_EQ(masks[0], masks[1]) << "style " << style;
  }
}

TEST_F(GdiPlusTest, DashesAndJoinsOnTheFloatPath) {
  // A dashed line breaks; a solid one does not.
  for (const Mode m : {kAliased, kAntialiased}) {
    for (const TPenStyle ps : {psSolid, psDash, psDot, psDashDot, psDashDotDot}) {
      const std::string s = Drawn(64, 8, m, [&](TIECanvas& c) {
        c.Pen().SetStyle(ps);
        c.DrawLine(2, 4, 60, 4);
      });
      int gaps = 0;
      // Row 4 starts at 4 * 65, as a row has 64 pixels and a line break. Columns 3 to 58 lie
      // inside the line, so the white beyond its ends is not counted as a gap.
      for (int x = 3; x < 59; ++x) gaps += s[static_cast<size_t>(4 * 65 + x)] == '.';
      if (ps == psSolid)
        EXPECT_EQ(gaps, 0) << ModeName(m);
      else
        EXPECT_GT(gaps, 5) << ModeName(m) << " style " << ps;
    }
  }
  // A wide corner: a miter reaches the outer corner, a round join does not.
  auto corner = [](uint8_t join) {
    return Drawn(48, 48, kAntialiased, [&](TIECanvas& c) {
      c.Pen().SetWidth(8);
      c.Pen().SetLineJoin(join);
      c.Polyline({Point(6, 30), Point(30, 30), Point(30, 6)});
    });
  };
  // Pixel (33, 33) in rows of 49 characters. It is 3 right of and 3 below the corner point, about
  // 4.2 away: inside the square tip of a pen 8 wide, but beyond the radius of 4 that a round join
  // reaches.
  const size_t outer = 33 * 49 + 33;
  EXPECT_EQ(corner(0)[outer], '#');
  EXPECT_EQ(corner(3)[outer], '#');
  // Join 2 is the round one that a layer pen starts with. Join 1 also cuts the tip off, whereas 0
  // and 3 above keep it.
  EXPECT_EQ(corner(2)[outer], '.');
  EXPECT_EQ(corner(1)[outer], '.');
}

TEST_F(GdiPlusTest, PenAndBrushFollowTheCanvasAndKeepAlphaToThemselves) {
  Surface s(8, 8);
  TCanvas& cv = s.Canvas();
  cv.Pen.Color = clGreen;
  cv.Pen.Width = 3;
  cv.Pen.Style = psDot;
  cv.Pen.Mode = pmXor;
  cv.Brush.Color = clYellow;
  cv.Brush.Style = bsCross;
  // The canvas is set up first, because the layer takes its starting pen and brush from it.
  TIECanvas c(&cv, true, true);
  EXPECT_TRUE(c.UsesGDIPlus());
  TIEPen& pen = c.Pen();
  EXPECT_EQ(pen.Color(), clGreen);
  EXPECT_EQ(pen.Width(), 3.0f);
  EXPECT_EQ(pen.Style(), psDot);
  EXPECT_EQ(pen.Mode(), pmXor);
  EXPECT_EQ(pen.Transparency(), 255);
  EXPECT_EQ(pen.LineJoin(), 2);
  ASSERT_NE(pen.GdiPen(), nullptr);
  // The float colour holds alpha in the top byte, then red, green and blue. Opaque green (0, 128,
  // 0) is therefore 0xFF008000.
  EXPECT_EQ(pen.GdiPen()->Color, 0xFF008000u);
  // The constants share the prefix gpDash, as in gpDashSolid, so this one means dotted and not
  // dash-dot.
  EXPECT_EQ(pen.GdiPen()->DashStyle, gpDashDot);
  EXPECT_EQ(pen.GdiPen()->LineJoin, gpLineJoinRound);

  pen.SetWidth(2.7f);
  // The canvas pen has a whole-number width and gets 2.7 cut down to 2, while the float pen keeps
  // the fraction.
  EXPECT_EQ(cv.Pen.Width, 2);
  EXPECT_FLOAT_EQ(pen.GdiPen()->Width, 2.7f);
  pen.SetTransparency(100);
  // 100 is 0x64, and only the alpha byte changes. The canvas pen has no place for it, so the layer
  // pen has to remember it.
  EXPECT_EQ(pen.GdiPen()->Color, 0x64008000u);
  pen.SetColor(clBlue);
  EXPECT_EQ(cv.Pen.Color, clBlue);
  EXPECT_EQ(pen.GdiPen()->Color, 0x640000FFu);
  pen.SetStyle(psClear);
  EXPECT_EQ(cv.Pen.Style, psClear);
  // A clear pen is expressed as alpha 0 with a solid dash. The transparency of 100 is not lost:
  // leaving psClear below brings 0x64 back.
  EXPECT_EQ(pen.GdiPen()->Color >> 24, 0u);
  EXPECT_EQ(pen.GdiPen()->DashStyle, gpDashSolid);
  pen.SetStyle(psInsideFrame);
  EXPECT_EQ(pen.GdiPen()->Color, 0x640000FFu);
  pen.SetMode(pmCopy);
  EXPECT_EQ(cv.Pen.Mode, pmCopy);

  TIEBrush& br = c.Brush();
  EXPECT_EQ(br.Color(), clYellow);
  EXPECT_EQ(br.Style(), bsCross);
  ASSERT_NE(br.GdiBrush(), nullptr);
  EXPECT_TRUE(br.GdiBrush()->Hatched);
  EXPECT_EQ(br.GdiBrush()->HatchStyle, gpHatchCross);
  EXPECT_EQ(br.GdiBrush()->Color, 0xFFFFFF00u);
  EXPECT_EQ(br.GdiBrush()->BackColor, 0u);  // transparent background
  br.SetStyle(bsClear);
  EXPECT_EQ(cv.Brush.Style, bsClear);
  // Changing from a hatch to clear also has to drop the hatch flag. As with the pen, clear means
  // alpha 0.
  EXPECT_FALSE(br.GdiBrush()->Hatched);
  EXPECT_EQ(br.GdiBrush()->Color >> 24, 0u);
  br.SetStyle(bsSolid);
  br.SetTransparency(7);
  EXPECT_EQ(br.GdiBrush()->Color, 0x07FFFF00u);
  br.SetColor(clBtnFace);  // system colours are resolved
  EXPECT_EQ(br.GdiBrush()->Color & 0xFFFFFFu,
            (static_cast<uint32_t>(GetRValue(ColorToRGB(clBtnFace))) << 16) |
                (static_cast<uint32_t>(GetGValue(ColorToRGB(clBtnFace))) << 8) | GetBValue(ColorToRGB(clBtnFace)));
  // The canvas keeps the symbolic system colour, and only the float brush holds the resolved
  // value.
  EXPECT_EQ(cv.Brush.Color, clBtnFace);
}

TEST_F(GdiPlusTest, SwitchAndLoadCount) {
  IEGDIPlusSetEnabled(false);
  Surface s(8, 8);
  {
    TIECanvas c(&s.Canvas(), true, true);
    EXPECT_FALSE(c.UsesGDIPlus());
    // Without the float path there are no float objects, so callers have to expect null from
    // GdiPen() and GdiBrush().
    EXPECT_EQ(c.Pen().GdiPen(), nullptr);
    EXPECT_EQ(c.Brush().GdiBrush(), nullptr);
  }
  IEGDIPlusSetEnabled(true);
  EXPECT_TRUE(IEGDIPlusAvailable());
  {
    TIECanvas c(&s.Canvas(), false, true);  // not asked for
    EXPECT_FALSE(c.UsesGDIPlus());
  }
  {
    // A canvas keeps the path it was made with when the switch changes under it.
    TIECanvas c(&s.Canvas(), true, true);
    IEGDIPlusSetEnabled(false);
    c.Brush().SetStyle(bsSolid);
    c.Brush().SetColor(clBlue);
    c.FillRect(Rect(0, 0, 8, 8));
    IEGDIPlusSetEnabled(true);
  }
  EXPECT_EQ(s.At(6, 6), clBlue);
  EXPECT_NE(s.At(7, 7), clBlue);  // drawn by the float path: 7 x 7
  // The library may already be loaded at this point, so the final state is compared with this
  // value and not with false.
  const bool before = IEGDIPlusLoaded();
  IEGDIPlusLoad();
  IEGDIPlusLoad();
  EXPECT_TRUE(IEGDIPlusLoaded());
  // Loads are counted: after two loads, one unload must leave it loaded, and just the second one
  // gives this test's share back.
  IEGDIPlusUnload();
  EXPECT_TRUE(IEGDIPlusLoaded());
  IEGDIPlusUnload();
  EXPECT_EQ(IEGDIPlusLoaded(), before);
  EXPECT_THROW(TIECanvas(nullptr, true, true), Exception);
}

TEST_F(GdiPlusTest, SharesTheWidgetPainterAndRestoresItsState) {
  QImage img(40, 30, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setPen(QPen(Qt::green, 5));
  p.setBrush(Qt::blue);
  p.setRenderHint(QPainter::Antialiasing, false);
  // With this mode left active, a translucent fill would replace the pixels under it. The layer
  // has to blend regardless and put the mode back afterwards.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  const QTransform t = QTransform::fromTranslate(3, 4);
  p.setTransform(t);
  {
    // The canvas is declared before the layer and so is destroyed after it. The painter's state is
    // checked once both are gone.
    TCanvas canvas(&p);
    canvas.Pen.Color = clBlack;
    canvas.Brush.Style = bsClear;
    TIECanvas c(&canvas, true, true);
    c.Rectangle(0, 0, 10, 10);
    c.Brush().SetStyle(bsSolid);
    c.Brush().SetColor(clRed);
    c.Brush().SetTransparency(128);
    c.FillRect(Rect(20, 0, 30, 10));
  }
  EXPECT_EQ(p.pen().color(), QColor(Qt::green));
  EXPECT_EQ(p.pen().width(), 5);
  EXPECT_EQ(p.brush().color(), QColor(Qt::blue));
  EXPECT_FALSE(p.testRenderHint(QPainter::Antialiasing));
  EXPECT_EQ(p.compositionMode(), QPainter::CompositionMode_Source);
  EXPECT_EQ(p.transform(), t);
  p.end();
  // Drawn through the painter, its transform included.
  EXPECT_LT(qRed(img.pixel(3, 4)), 128);
  // The painter shifts by (3, 4), so the far corner (9, 9) of the outline shows up at (12, 13).
  EXPECT_LT(qRed(img.pixel(12, 13)), 128);
  EXPECT_EQ(img.pixel(8, 4), qRgb(0, 0, 0));
  // Point (10, 10) before the shift, just outside the rectangle, whose right and bottom edges are
  // excluded.
  EXPECT_EQ(img.pixel(13, 14), qRgb(255, 255, 255));
  EXPECT_EQ(img.pixel(25, 8), qRgb(255, 127, 127));  // blended, not copied
}

TEST_F(GdiPlusTest, DrawsOnEveryBitmapFormatWithTheCanvasInBetween) {
  for (TPixelFormat pf : {pf1bit, pf8bit, pf24bit, pf32bit}) {
    TBitmap bmp(20, 20, pf);
    if (pf == pf8bit) {
      // A gray ramp gives the 8-bit bitmap exact entries for black and white, which the pixel
      // checks below need.
      std::vector<TRGBQuad> gray(256);
      for (int i = 0; i < 256; ++i) gray[static_cast<size_t>(i)] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
      bmp.SetColorTable(gray);
    }
    TCanvas& cv = bmp.Canvas();
    cv.Brush.Color = clWhite;
    cv.FillRect(Rect(0, 0, 20, 20));
    cv.Brush.Color = clBlack;
    {
      // Antialiasing is off, so the edges need no in-between shades, which a 1-bit bitmap could
      // not hold.
      TIECanvas c(&cv, true, false);
      // True-colour bitmaps share one painter; the others paint a copy of each touched area.
      EXPECT_EQ(cv.ActivePainter() != nullptr, pf == pf32bit) << pf;
      c.FillRect(Rect(2, 2, 6, 6));
      cv.FillRect(Rect(10, 10, 14, 14));  // the canvas itself draws through the same painter
      EXPECT_EQ(cv.Pixel(3, 3), clBlack) << pf;  // visible while the painter is open
    }
    // Destroying the layer has to close the painter it shared with the canvas, and the drawing
    // must remain in the bitmap.
    EXPECT_EQ(cv.ActivePainter(), nullptr);
    EXPECT_EQ(cv.Pixel(3, 3), clBlack) << pf;
    EXPECT_EQ(cv.Pixel(5, 5), clWhite) << pf;  // 3 x 3 on the float path
    // The canvas's own fill keeps its full size of 4 x 4, columns 10 to 13, next to the layer's 3
    // x 3 for a box of the same size.
    EXPECT_EQ(cv.Pixel(13, 13), clBlack) << pf;
    EXPECT_EQ(cv.Pixel(14, 14), clWhite) << pf;
  }
}

TEST_F(GdiPlusTest, TextIsClippedToItsRectangle) {
  for (const Mode m : {kPlain, kAntialiased}) {
    Surface s(80, 30);
    {
      auto c = MakeCanvas(s.Canvas(), m);
      c->GetFont().Height = -16;
      c->Brush().SetStyle(bsClear);
      // Makes sure the text is wider than the rectangle. Otherwise nothing would need clipping and
      // the test would prove nothing.
      EXPECT_GT(c->TextWidth("WWWWWW"), 20);
      c->TextRectClipped(Rect(0, 0, 20, 30), 0, 2, "WWWWWW");
    }
    int inside = 0, outside = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 80; ++x) (x < 20 ? inside : outside) += s.Dark(x, y);
    EXPECT_GT(inside, 10) << ModeName(m);
    EXPECT_EQ(outside, 0) << ModeName(m);
  }
  // TextRect fills its rectangle with a brush that is not clear.
  Surface s(40, 30);
  {
    TIECanvas c(&s.Canvas(), true, true);
    c.Brush().SetStyle(bsSolid);
    c.Brush().SetColor(clBlue);
    c.TextRect(Rect(5, 5, 30, 25), 6, 6, "Ünï");
  }
  // The last pixel inside the rectangle is filled, as on the plain canvas. FillRect on the float
  // path would stop one column and one row earlier.
  EXPECT_EQ(s.At(29, 24), clBlue);
  EXPECT_EQ(s.At(30, 25), clWhite);
  EXPECT_EQ(s.At(4, 4), clWhite);
}

}  // namespace
