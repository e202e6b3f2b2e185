// Drawing vector objects: the units, the way each object is drawn (directly
// or through the work area), the merge into images of every pixel format
// against ImageMagick and Pillow, pen widths at zoom, texts, rulers, grips and
// fast mode of a shown view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/iegdiplus.h"
#include "io/vizidadio.h"
#include "platform/graphics/bitmap.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/ievect.h"
#include "views/ievectdraw.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"
#include "tests/views/shown_view.h"

namespace vdtest {

// A platform bitmap of one colour.
std::unique_ptr<TBitmap> VectCanvasBitmap(int w, int h, TColor c = clWhite) {
  // Each pixel takes three bytes in the order blue, green, red, which is why column x starts at
  // byte 3 * x and red is written last. VectPixel reads the bytes back in that same order.
  auto b = std::make_unique<TBitmap>(w, h, pf24bit);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b->ScanLine(y);
    for (int x = 0; x < w; ++x) {
      p[3 * x] = GetBValue(c);
      p[3 * x + 1] = GetGValue(c);
      p[3 * x + 2] = GetRValue(c);
    }
  }
  // Called once the rows have been written through raw ScanLine pointers, so the bitmap is told of
  // the new pixels before anyone draws on it.
  b->Changed();
  return b;
}

// Works for 24-bit bitmaps only, because it steps three bytes a pixel. Neither coordinate is
// checked, so callers must stay inside the bitmap.
TColor VectPixel(const TBitmap& b, int x, int y) {
  const uint8_t* p = b.ScanLine(y) + 3 * x;
  return RGB(p[2], p[1], p[0]);
}

// The same reading for a grabbed screen image. The alpha of the QRgb is dropped, so the result
// compares directly with colours such as clWhite.
TColor VectPixel(const QImage& img, int x, int y) {
  const QRgb c = img.pixel(x, y);
  return RGB(static_cast<uint8_t>(qRed(c)), static_cast<uint8_t>(qGreen(c)), static_cast<uint8_t>(qBlue(c)));
}

// Pixels of a bitmap that differ from a colour.
int VectCountNot(const TBitmap& b, TColor c, const TRect* r = nullptr) {
  // A null rectangle means the whole bitmap. Right and Bottom are exclusive here, unlike the
  // inclusive corners given to VectAdd, and the rectangle is not clipped to the bitmap.
  const TRect a = r ? *r : TRect{0, 0, b.Width(), b.Height()};
  int n = 0;
  for (int y = a.Top; y < a.Bottom; ++y)
    for (int x = a.Left; x < a.Right; ++x) n += VectPixel(b, x, y) != c;
  return n;
}

// An object added to a store: kind, corners, then the caller's changes.
int32_t VectAdd(TIEVObjectStore& s, TIEVObjectKind kind, int32_t l, int32_t t, int32_t r, int32_t b) {
  // The pen is set to black here so that outline colours in the tests do not hang on the default.
  // Tests that must not see a black frame change the pen colour or style afterwards.
  const int32_t h = AddVectObject(s, kind, l, t, r, b);
  s.GetObj(h)->PenColor = clBlack;
  return h;
}

std::string VectPython() { return "/usr/bin/python3"; }
// Importing PIL makes the interpreter exit with 0 only when Pillow is installed, so the exit
// status alone answers the question.
bool VectHavePillow() { return RunTool(VectPython() + " -c 'import PIL' 2>/dev/null") == 0; }

// Runs a Pillow snippet on a file (argv[1]) and returns what it prints.
std::string VectPillowSays(const std::string& file, const std::string& code) {
  // The snippet is written to a script file rather than passed with -c, so its quotes and line
  // breaks need no shell escaping. It can rely on sys, Image and the opened picture im, and
  // trailing line ends are cut so that callers can compare the output with a plain string.
  TempDir d("vectdraw-py");
  WriteFileBytes(d.File("p.py"), "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n" + code);
  return TrimLineEnds(CaptureOutput(VectPython() + " " + ShellQuote(d.File("p.py")) + " " + ShellQuote(file)));
}

// Constructing one makes C the default locale, which fixes the point as decimal separator in
// expected texts such as "2.54 cm". No destructor puts the former locale back, so the setting
// outlasts the object.
struct VectLocaleC {
  VectLocaleC() { QLocale::setDefault(QLocale::c()); }
};

}  // namespace vdtest
using namespace vdtest;

// ---------------------------------------------------------------------------
// Units

TEST(VectUnits, FactorsPerUnitResolutionAndScale) {
  // One inch expressed in each unit. The expected factor is units per pixel: for centimetres at
  // 300 dpi and scale 1 that is 2.54 / 300, or about 0.00847.
  struct Case {
    int32_t unit;
    double perInch;  // units in an inch
  };
  const Case cases[] = {{ieuINCHES, 1},        {ieuKM, 2.54e-5},         {ieuMETERS, 0.0254},
                        {ieuCENTIMETERS, 2.54}, {ieuMILLIMETERS, 25.4},   {ieuMICRONS, 25400},
                        {ieuNANOMETERS, 2.54e7}, {ieuFEET, 1.0 / 12},     {ieuYARDS, 1.0 / 36},
                        {ieuMILES, 1.0 / 63360}};
  for (double dpi : {300.0, 72.0})
    for (double scale : {1.0, 2.0})
      for (const Case& c : cases) {
        double fx = 0, fy = 0;
        // The vertical resolution is half the horizontal one, so fy must come out twice as large
        // as fx. Equal resolutions would hide swapped axes.
        IEVGetUnitFactors(c.unit, dpi, dpi / 2, scale, fx, fy);
        // The tolerance grows with the unit, since perInch runs from about 0.000016 for miles to
        // 25400000 for nanometres and one fixed limit could not suit both.
        EXPECT_NEAR(fx, c.perInch / dpi * scale, 1e-12 * c.perInch) << c.unit << " at " << dpi;
        EXPECT_NEAR(fy, c.perInch / (dpi / 2) * scale, 1e-12 * c.perInch) << c.unit << " at " << dpi;
      }
  // Pixels, and unit numbers past the last unit, count pixels (times the scale).
  for (int32_t unit : {int32_t{ieuPIXELS}, 11, 127, 255}) {
    // Resolution plays no part for these units: at 300 dpi the factor is still just the scale,
    // 2.0.
    double fx = 0, fy = 0;
    IEVGetUnitFactors(unit, 300, 300, 2.0, fx, fy);
    EXPECT_EQ(fx, 2.0) << unit;
    EXPECT_EQ(fy, 2.0) << unit;
    EXPECT_STREQ(IEVUnitLabel(unit), "pixels") << unit;
  }
  EXPECT_STREQ(IEVUnitLabel(ieuMETERS), "mt");
  EXPECT_STREQ(IEVUnitLabel(ieuNANOMETERS), "nanometers");
}

TEST(VectUnits, MeasurementTextsAndTheViewsFactors) {
  VectLocaleC cLocale;
  double fx, fy;
  IEVGetUnitFactors(ieuCENTIMETERS, 300, 300, 1, fx, fy);
  // 300 pixels at 300 dpi are one inch, hence 2.54 cm. The feet case below works the same way: 864
  // pixels at 72 dpi are 12 inches, or 1.00 feet.
  EXPECT_EQ(IEVMeasureText(300 * fx, 15, 2, ieuCENTIMETERS, false), "2.54 cm");
  IEVGetUnitFactors(ieuFEET, 72, 72, 1, fx, fy);
  EXPECT_EQ(IEVMeasureText(864 * fx, 15, 2, ieuFEET, false), "1.00 feet");
  // The last argument asks for an area, which adds a superscript two to the unit. The two escaped
  // bytes are that character in UTF-8.
  EXPECT_EQ(IEVMeasureText(200, 15, 2, ieuPIXELS, true), "200.00 pixels\xC2\xB2");
  EXPECT_EQ(IEVFormatFloat(1.005, 15, 0), "1");
  // The view's factors follow its resolution and scale.
  TVizidAdVect v;
  // Three different settings show which one feeds which factor: in inches, fx is 1 / 72 * 2 and fy
  // is 1 / 144 * 2.
  v.SetDpiX(72);
  v.SetDpiY(144);
  v.SetMeasureScale(2);
  v.GetUnitFactors(ieuINCHES, fx, fy);
  EXPECT_DOUBLE_EQ(fx, 2.0 / 72);
  EXPECT_DOUBLE_EQ(fy, 2.0 / 144);
}

// ---------------------------------------------------------------------------
// Which way objects go

TEST(VectDraw, EachObjectTakesItsPath) {
  // Apart from the plain text, each object carries one property that could change its path, so a
  // wrong entry in the list points to the property responsible. A half-transparent box still goes
  // directly, while a half-transparent text needs the work area.
  TIEVObjectStore s;
  auto box = VectAdd(s, iokBox, 5, 5, 40, 30);
  s.SetObjTransparency(box, 128);
  auto text = VectAdd(s, iokText, 5, 40, 80, 60);
  s.SetObjText(text, "Half");
  s.SetObjTransparency(text, 128);
  auto opaqueText = VectAdd(s, iokText, 5, 70, 80, 90);
  s.SetObjText(opaqueText, "Whole");
  auto shadowed = VectAdd(s, iokEllipse, 50, 5, 80, 30);
  s.GetObjSoftShadow(shadowed)->Enabled = true;
  auto high = VectAdd(s, iokBox, 90, 5, 120, 30);
  s.GetObj(high)->Highlight = 1;
  auto blend = VectAdd(s, iokBox, 90, 40, 120, 60);
  s.GetObj(blend)->BlendOperation = 4;
  auto hidden = VectAdd(s, iokLine, 0, 0, 10, 10);
  // Only the visibility bit is cleared; the other style bits keep their values.
  s.GetObj(hidden)->Style &= static_cast<uint8_t>(~ievsVisible);

  auto dest = VectCanvasBitmap(130, 100);
  TIEVObjectRenderer r;
  r.DrawObjects(s, dest.get(), IEV_ALL, true);
  // Paths lists the objects in the order they were added. The hidden one is listed too, as
  // ievpNone, but does not count as drawn, hence seven entries and a count of 6.
  const std::vector<std::pair<int32_t, TIEVDrawPath>> want = {
      {box, ievpDirect}, {text, ievpAlpha},     {opaqueText, ievpDirect}, {shadowed, ievpAlpha},
      {high, ievpAlpha}, {blend, ievpAlpha},    {hidden, ievpNone}};
  EXPECT_EQ(r.Paths(), want);
  EXPECT_EQ(r.DrawnCount(), 6);

  // Fast mode draws everything directly.
  r.Settings.FastMode = true;
  // The same renderer is used again, so its list has to start afresh with each call: an ievpAlpha
  // entry left from the first run would fail the loop below.
  r.DrawObjects(s, dest.get(), IEV_ALL, true);
  for (const auto& [h, path] : r.Paths()) EXPECT_EQ(path, h == hidden ? ievpNone : ievpDirect) << h;
}

TEST(VectDraw, TransparentTextAndBoxMixWithWhatIsUnder) {
  TIEVObjectStore s;
  auto box = VectAdd(s, iokBox, 10, 10, 29, 29);
  s.SetObjBrushStyle(box, bsSolid);
  s.SetObjBrushColor(box, clBlack);
  s.SetObjTransparency(box, 128);
  auto text = VectAdd(s, iokText, 40, 10, 79, 29);
  // With no characters in it the text object shows just its brush, so it can be compared with the
  // box. The two reach the bitmap by different paths, direct and through the work area, and must
  // give the same mix.
  s.SetObjText(text, "");
  s.SetObjBrushStyle(text, bsSolid);
  s.SetObjBrushColor(text, clBlack);
  s.SetObjTransparency(text, 128);
  auto dest = VectCanvasBitmap(90, 40);
  TIEVObjectRenderer r;
  r.DrawObjects(s, dest.get(), IEV_ALL, false);
  // Inside both: half black over white, once (not twice).
  for (int x : {20, 60}) {
    // Column 20 lies in the box and column 60 in the text. Black at 128 of 255 over white leaves
    // 255 - 128 = 127; applied twice it would leave about 63, far outside the tolerance of 3.
    const int g = GetRValue(VectPixel(*dest, x, 20));
    EXPECT_NEAR(g, 127, 3) << x;
  }
  EXPECT_EQ(VectPixel(*dest, 5, 5), clWhite);
  EXPECT_EQ(VectPixel(*dest, 35, 20), clWhite);
}

TEST(VectDraw, HandledDrawingStillCompositesItsRectangle) {
  TIEVObjectStore s;
  auto text = VectAdd(s, iokText, 10, 10, 29, 19);
  // The transparency sends the text through the work area, where the handler is asked twice: once
  // to paint colour and once, with alpha set, to paint coverage.
  s.SetObjTransparency(text, 128);
  TIEVObjectRenderer r;
  int calls = 0;
  r.Settings.OnBeforeDrawObject = [&](TObject*, int32_t, TBitmap* d, const TRect& rc, bool alpha, bool& handled) {
    ++calls;
    handled = true;
    TCanvas& cv = d->Canvas();
    cv.Brush.Style = bsSolid;
    // White in the coverage pass means fully covered. As the handler paints this itself, the
    // result is pure red and the object's transparency of 128 does not show.
    cv.Brush.Color = alpha ? clWhite : clRed;
    // The rectangle handed over includes its right and bottom edges while FillRect leaves them
    // out, so one is added to each. Without this the pixel at 29,19 checked below would stay
    // white.
    cv.FillRect({rc.Left, rc.Top, rc.Right + 1, rc.Bottom + 1});
  };
  auto dest = VectCanvasBitmap(40, 30);
  r.DrawObjects(s, dest.get(), IEV_ALL, true);
  EXPECT_EQ(calls, 2);  // colour and coverage
  EXPECT_EQ(VectPixel(*dest, 20, 15), clRed);
  EXPECT_EQ(VectPixel(*dest, 10, 10), clRed);
  EXPECT_EQ(VectPixel(*dest, 29, 19), clRed);
  EXPECT_EQ(VectPixel(*dest, 30, 15), clWhite);
}

TEST(VectDraw, CullingKeepsLinesDrawnRightToLeft) {
  TIEVObjectStore s;
  // Left is 150 and right is 20, so a culling test that took the corners as already ordered would
  // find no overlap with the visible columns 40 to 100 and drop the line.
  VectAdd(s, iokLine, 150, 50, 20, 50);   // right to left, crossing the visible part
  VectAdd(s, iokLine, 150, 80, 120, 80);  // wholly outside
  TIEVObjectRenderer r;
  r.Settings.Cull = true;
  r.Settings.Visible = {40, 0, 100, 100};
  auto dest = VectCanvasBitmap(200, 100);
  r.DrawObjects(s, dest.get(), IEV_ALL, false);
  // The bitmap is 200 pixels wide, so the second line would fit on it. It is left out because of
  // the visible rectangle, not because of the bitmap's edge.
  EXPECT_EQ(r.DrawnCount(), 1);
  EXPECT_EQ(VectPixel(*dest, 60, 50), clBlack);
}

TEST(VectDraw, HighlighterAndsWithItsColour) {
  TIEVObjectStore s;
  auto h = VectAdd(s, iokBox, 0, 0, 63, 9);
  s.GetObj(h)->Highlight = 1;
  s.SetObjBrushColor(h, RGB(255, 255, 0));
  auto dest = std::make_unique<TBitmap>(64, 10, pf24bit);
  // Every column gets its own colour, with blue up to 252, green down to 3 and red from 100 to
  // 163, so a change in any channel can be seen. ANDing with yellow, 255,255,0, keeps red and
  // green and clears blue: column 7 goes from 107,227,28 to 107,227,0.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = dest->ScanLine(y) + 3 * x;
      p[0] = static_cast<uint8_t>(4 * x);
      p[1] = static_cast<uint8_t>(255 - 4 * x);
      p[2] = static_cast<uint8_t>(x + 100);
    }
  dest->Changed();
  for (bool fast : {false, true}) {
    auto d = std::make_unique<TBitmap>();
    // Each run marks a fresh copy. The first run clears the blue channel, so reusing the bitmap
    // would let the second pass without doing anything.
    d->Assign(*dest);
    TIEVObjectRenderer r;
    r.Settings.FastMode = fast;
    r.DrawObjects(s, d.get(), IEV_ALL, true);
    // Steps of 7 from 0 end exactly at 63, so both edge columns are sampled. The object's black
    // pen must leave no outline there.
    for (int x = 0; x < 64; x += 7) {
      const TColor c = VectPixel(*d, x, 5);
      EXPECT_EQ(GetBValue(c), 0) << x;
      EXPECT_EQ(GetGValue(c), 255 - 4 * x) << x;
      EXPECT_EQ(GetRValue(c), x + 100) << x;
    }
  }
}

TEST(VectDraw, ZoomedPenWidths) {
  TIEVObjectStore s;
  auto line = VectAdd(s, iokLine, 0, 100, 399, 100);
  s.GetObj(line)->PenWidth = 3;
  // Widths are scaled and rounded but do not fall below one pixel: 3 * 0.5 = 1.5 gives 2, and 3 *
  // 0.1 = 0.3 gives 1 rather than nothing.
  for (const auto& [zoom, want] : std::vector<std::pair<double, int>>{{1.0, 3}, {0.5, 2}, {0.1, 1}}) {
    TIEVObjectRenderer r;
    r.Settings.ZoomX = r.Settings.ZoomY = zoom;
    r.Settings.XBmp2Scr = [zoom](int32_t v) { return static_cast<int32_t>(std::lround(v * zoom)); };
    r.Settings.YBmp2Scr = r.Settings.XBmp2Scr;
    auto dest = VectCanvasBitmap(420, 120);
    r.DrawObjects(s, dest.get(), IEV_ALL, false);
    // A column halfway along the line, scaled like the line itself. Counting its dark pixels
    // measures the drawn width, which is then compared with the width the renderer reports.
    const int x = static_cast<int>(200 * zoom);
    int dark = 0;
    for (int y = 0; y < 120; ++y) dark += GetRValue(VectPixel(*dest, x, y)) < 128;
    EXPECT_EQ(dark, want) << zoom;
    EXPECT_EQ(r.ZoomedPenWidth(*s.GetObj(line)), want);
  }
}

TEST(VectDraw, TextOfFontHeightZeroFillsTheBox) {
  TIEVObjectStore s;
  // Draws the text in a store of its own and returns the number of rows from the topmost to the
  // lowest dark pixel.
  auto inkHeight = [&](int32_t fontHeight) {
    TIEVObjectStore st;
    auto t = VectAdd(st, iokText, 10, 10, 309, 109);
    st.SetObjText(t, "HgjMy");
    // The pen is cleared because a black frame round the box would count as ink and give the box
    // height for any font.
    st.SetObjPenStyle(t, psClear);
    st.SetObjFontHeight(t, fontHeight);
    auto dest = VectCanvasBitmap(320, 120);
    TIEVObjectRenderer r;
    r.DrawObjects(st, dest.get(), IEV_ALL, false);
    // These starting values make a drawing without ink return -1 - 1000 + 1 = -1000, which the
    // lower bound for height zero rejects.
    int top = 1000, bottom = -1;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 320; ++x)
        if (GetRValue(VectPixel(*dest, x, y)) < 128) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    return bottom - top + 1;
  };
  const int zero = inkHeight(0);
  EXPECT_GE(zero, 75);  // of a 100-pixel box
  EXPECT_LE(zero, 100);
  // A font height other than zero is taken as given, so the same 100-pixel box no longer stretches
  // the text.
  EXPECT_LT(inkHeight(-12), 30);
}

TEST(VectDraw, RulerTextReadsUprightBothWays) {
  VectLocaleC cLocale;
  // Draws one ruler between the two columns on row 60 of a fresh bitmap; only the direction and
  // the upright switch vary between calls.
  auto draw = [](int32_t x1, int32_t x2, bool upright) {
    TIEVObjectStore s;
    auto h = VectAdd(s, iokRuler, x1, 60, x2, 60);
    s.GetObj(h)->RulerType = 2;
    auto dest = VectCanvasBitmap(260, 100);
    TIEVObjectRenderer r;
    r.Settings.UprightLabels = upright;
    r.DrawObjects(s, dest.get(), IEV_ALL, false);
    return dest;
  };
  auto ltr = draw(20, 220, true), rtl = draw(220, 20, true), flipped = draw(220, 20, false);
  // Rows 0 to 55, which end short of the ruler's line on row 60, so only the readout can leave
  // pixels here.
  const TRect above{0, 0, 260, 56};
  EXPECT_GT(VectCountNot(*ltr, clWhite, &above), 20);  // the readout is there
  EXPECT_EQ(VectCountNot(*ltr, clWhite), VectCountNot(*rtl, clWhite));
  bool same = true;
  // Equal pixel counts could still hide a mirrored text, so the rows are also compared byte by
  // byte. The length 3 * 260 covers just the pixels and leaves out any padding at the end of a
  // row.
  for (int y = 0; y < 100 && same; ++y) same = std::memcmp(ltr->ScanLine(y), rtl->ScanLine(y), 3 * 260) == 0;
  EXPECT_TRUE(same);
  // Without the switch the text is upside down below the line.
  EXPECT_EQ(VectCountNot(*flipped, clWhite, &above), 0);
}

TEST(VectDraw, DenseRulersAndCurvedTextAtSmallZoomFinish) {
  TIEVObjectStore s;
  auto ruler = VectAdd(s, iokRuler, 0, 20, 999, 20);
  s.GetObj(ruler)->RulerType = 0;
  s.GetObj(ruler)->RulerUnit = ieuNANOMETERS;
  auto coarse = VectAdd(s, iokRuler, 0, 60, 999, 60);
  s.GetObj(coarse)->RulerType = 0;
  s.GetObj(coarse)->RulerUnit = ieuPIXELS;
  // The tiny scale makes the ruler lengths extreme: 1000 pixels at 1e-6 come to 0.001 units for
  // the ruler in pixels. The renderer gets the same scale through its settings further down.
  s.MeasureScale = 1e-6;
  auto text = VectAdd(s, iokText, 10, 80, 400, 200);
  s.SetObjText(text, "Along a curve at a small zoom");
  s.GetObj(text)->CurvePoints = {{0, 0.5}, {0.5, 0}, {1, 0.5}};
  auto single = VectAdd(s, iokText, 10, 80, 400, 200);
  s.SetObjText(single, "One point");
  // A curve of one point has no stretch to place letters along, so the renderer has to cope
  // without a direction or a length.
  s.GetObj(single)->CurvePoints = {{0.5, 0.5}};
  for (double zoom : {1.0, 0.1}) {
    TIEVObjectRenderer r;
    r.Settings.ZoomX = r.Settings.ZoomY = zoom;
    r.Settings.XBmp2Scr = [zoom](int32_t v) { return static_cast<int32_t>(std::lround(v * zoom)); };
    r.Settings.YBmp2Scr = r.Settings.XBmp2Scr;
    r.Settings.MeasureScale = 1e-6;
    auto dest = VectCanvasBitmap(1000, 220);
    r.DrawObjects(s, dest.get(), IEV_ALL, true);
    // The drawn count comes after DrawObjects has returned, so the test shows that the call ends
    // at both zooms and that none of the four objects is dropped. What they look like is not
    // checked.
    EXPECT_EQ(r.DrawnCount(), 4);
  }
}

TEST(VectDraw, LayeredPathSmoothsWhenTheDrawingLayerIsOff) {
  TIEVObjectStore s;
  auto line = VectAdd(s, iokLine, 5, 5, 95, 40);
  s.GetObj(line)->PenWidth = 2;
  // Counts pixels that are clearly neither black nor white. For a black line on white these come
  // only from smoothing, so zero means hard edges.
  auto countGrays = [](const TBitmap& b) {
    int n = 0;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) {
        const int g = GetRValue(VectPixel(b, x, y));
        n += g > 20 && g < 235;
      }
    return n;
  };
  // This switch is not part of the renderer, so it also governs later drawing in the process. It
  // has to be turned on again below, or the last check and later tests would run without the
  // drawing layer.
  IEGDIPlusSetEnabled(false);
  TIEVObjectRenderer r;
  auto plain = VectCanvasBitmap(100, 50);
  r.DrawObjects(s, plain.get(), IEV_ALL, true);
  EXPECT_EQ(r.Paths().at(0).second, ievpDirect);
  // Smoothing was asked for, but with the drawing layer off the direct path gives hard edges. This
  // is the baseline that the layered path improves on.
  EXPECT_EQ(countGrays(*plain), 0);
  r.Settings.LayeredDrawing = true;
  auto layered = VectCanvasBitmap(100, 50);
  r.DrawObjects(s, layered.get(), IEV_ALL, true);
  EXPECT_EQ(r.Paths().at(0).second, ievpLayered);
  EXPECT_GT(countGrays(*layered), 20);
  // Asked not to smooth, the layered path draws at the plain size.
  auto unsmoothed = VectCanvasBitmap(100, 50);
  r.DrawObjects(s, unsmoothed.get(), IEV_ALL, false);
  EXPECT_EQ(countGrays(*unsmoothed), 0);
  IEGDIPlusSetEnabled(true);
  // With the drawing layer on, the switch changes nothing.
  auto on = VectCanvasBitmap(100, 50);
  // LayeredDrawing is still set from above, so the direct path here comes from the drawing layer
  // being on again.
  r.DrawObjects(s, on.get(), IEV_ALL, true);
  EXPECT_EQ(r.Paths().at(0).second, ievpDirect);
}

// ---------------------------------------------------------------------------
// Grips

TEST(VectGrips, CountsAndPictureCentred) {
  struct Case {
    TIEVObjectKind kind;
    bool centre;
    int grips;
  };
  for (const Case& c : {Case{iokBox, false, 8}, Case{iokBox, true, 8}, Case{iokLine, false, 2},
                        Case{iokRuler, false, 2}, Case{iokAngle, false, 3}}) {
    TIEVObjectStore s;
    auto h = VectAdd(s, c.kind, 20, 20, 80, 60);
    // The angle points are set for every kind but matter only for iokAngle, whose three grips sit
    // on them. They lie far enough apart for the grips not to overlap.
    s.GetObj(h)->AnglePoints[0] = {20, 20};
    s.GetObj(h)->AnglePoints[1] = {50, 60};
    s.GetObj(h)->AnglePoints[2] = {80, 20};
    s.SelectObject(h);
    // Pure red occurs nowhere else in the drawing, so counting red pixels counts grips: each whole
    // picture adds 5 * 5 = 25.
    TBitmap grip(5, 5, pf24bit);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) {
        uint8_t* p = grip.ScanLine(y) + 3 * x;
        p[0] = 0;
        p[1] = 0;
        p[2] = 255;
      }
    grip.Changed();
    auto dest = VectCanvasBitmap(100, 80);
    TIEVObjectRenderer r;
    r.DrawGrips(s, dest.get(), &grip, 2, true, TPen{}, TBrush{}, c.centre);
    int red = 0;
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 100; ++x) red += VectPixel(*dest, x, y) == clRed;
    // What is neither white nor red was not drawn by the picture grips. It must be there exactly
    // when the centre mark is asked for.
    const int diamond = VectCountNot(*dest, clWhite) - red;
    // The total holds only if no grip is clipped, overlapped or covered by the centre mark. A box
    // gives 8 * 25 = 200 with or without the mark.
    EXPECT_EQ(red, 25 * c.grips) << c.kind;
    EXPECT_EQ(diamond > 0, c.centre) << c.kind;
    // Centred on the corners.
    if (c.kind == iokBox) {
      // A grip centred on 20,20 covers 18 to 22 both ways, and the one at 80,60 reaches 82,62. The
      // last two points are the middles of the top and left sides: (20 + 80) / 2 = 50 and (20 +
      // 60) / 2 = 40.
      for (auto [x, y] : {std::pair{20, 20}, {80, 60}, {18, 18}, {22, 22}, {82, 62}, {50, 20}, {20, 40}})
        EXPECT_EQ(VectPixel(*dest, x, y), clRed) << x << "," << y;
      EXPECT_NE(VectPixel(*dest, 23, 23), clRed);
    }
  }
}

TEST(VectGrips, DrawnGripsAreCirclesOrSquares) {
  TIEVObjectStore s;
  auto h = VectAdd(s, iokLine, 20, 20, 60, 20);
  s.SelectObject(h);
  for (bool circle : {true, false}) {
    auto dest = VectCanvasBitmap(80, 40);
    TIEVObjectRenderer r;
    // Without a picture the grips are drawn with the pen and brush, and the size of 5 is the reach
    // from the centre to each side.
    r.DrawGrips(s, dest.get(), nullptr, 5, circle, TPen{clBlack, 1, psSolid, pmCopy}, TBrush{clRed, bsSolid}, false);
    // The corner of the square is covered, the circle leaves it.
    const bool corner = VectPixel(*dest, 15, 15) != clWhite;
    EXPECT_EQ(corner, !circle);
    EXPECT_NE(VectPixel(*dest, 20, 20), clWhite);
    EXPECT_NE(VectPixel(*dest, 60, 20), clWhite);
    // The middle of the line stays white because DrawGrips paints the grips alone, not the object
    // they belong to.
    EXPECT_EQ(VectPixel(*dest, 40, 20), clWhite);
  }
}

// ---------------------------------------------------------------------------
// The merge

TEST(VectMerge, BoxAndLinesEqualImageMagick) {
  if (!HaveTool("convert") || !HaveTool("compare")) LUMARIS_MISSING() << "ImageMagick is missing";
  TempDir dir("vectmerge");
  const std::string white = dir.File("white.png"), ours = dir.File("ours.png"), theirs = dir.File("theirs.png");
  ASSERT_EQ(RunTool("convert -size 60x40 xc:white " + ShellQuote(white)), 0);
  // Both corners of this rectangle are included, so columns 10 to 30 and rows 8 to 20 become the
  // width of 21 and height of 13 set on the box below. Smoothing is off on both sides, since the
  // edges must match pixel for pixel.
  ASSERT_EQ(RunTool("convert " + ShellQuote(white) +
                    " +antialias -fill black -draw 'rectangle 10,8 30,20' -stroke black -draw 'line 35,35 55,15' "
                    "-draw 'line 40,5 10,35' " + ShellQuote(theirs)),
            0);
  TVizidAdVect v;
  v.GetIO()->LoadFromFile(white);
  ASSERT_FALSE(v.GetIO()->Aborting());
  v.SetObjAntialias(false);
  auto box = v.AddNewObject();
  v.SetObjKind(box, iokBox);
  v.SetObjLeft(box, 10);
  v.SetObjTop(box, 8);
  v.SetObjWidth(box, 21);
  v.SetObjHeight(box, 13);
  v.SetObjPenColor(box, clBlack);
  v.SetObjBrushColor(box, clBlack);
  v.SetObjBrushStyle(box, bsSolid);
  // The end points are given in the same order as in the command above. The second line runs from
  // right to left, which tests that direction as well.
  for (auto [x1, y1, x2, y2] : {std::tuple{35, 35, 55, 15}, {40, 5, 10, 35}}) {
    const int32_t line = AddVectObject(v, iokLine, x1, y1, x2, y2);
    v.SetObjPenColor(line, clBlack);
  }
  int changes = 0;
  // Hooked up after loading and adding the objects, so the single change counted belongs to the
  // merge.
  v.OnImageChange = [&](TObject*) { ++changes; };
  v.MergeObjectsIntoBackground(false);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(v.ObjectCount(), 3);  // the objects stay
  v.GetIO()->SaveToFile(ours);
  ASSERT_FALSE(v.GetIO()->Aborting());
  std::string out;
  // The AE metric is the number of differing pixels. The tool prints it on the error stream, hence
  // the redirection, and its exit status is ignored because it is also non-zero for mere
  // differences.
  RunTool("compare -metric AE " + ShellQuote(ours) + " " + ShellQuote(theirs) + " null: 2>&1", &out);
  EXPECT_EQ(TrimLineEnds(out), "0");
}

TEST(VectMerge, OneBitStaysOneBit) {
  if (!HaveTool("convert") || !HaveTool("identify")) LUMARIS_MISSING() << "ImageMagick is missing";
  TempDir dir("vectmerge1");
  const std::string in = dir.File("in.tif"), out = dir.File("out.tif");
  ASSERT_EQ(RunTool("convert -size 40x30 xc:white -depth 1 -type bilevel " + ShellQuote(in)), 0);
  TIEVObjectStore s;
  auto box = VectAdd(s, iokBox, 5, 5, 20, 20);
  s.SetObjBrushStyle(box, bsSolid);
  s.SetObjBrushColor(box, clBlack);
  TVizidAdIO io;
  // Has to be set before loading, so that the file keeps its one-bit format in memory. The
  // assertion after the load makes sure the merge really meets a one-bit image.
  io.SetNativePixelFormat(true);
  io.LoadFromFile(in);
  ASSERT_EQ(io.IEBitmap()->PixelFormat(), ie1g);
  // Smoothing is asked for although one bit cannot hold grays; the merge must still succeed
  // without changing the format.
  ASSERT_TRUE(IEVMergeObjectsIntoBitmap(s, io.IEBitmap(), true));
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie1g);
  io.SaveToFile(out);
  EXPECT_EQ(TrimLineEnds(CaptureOutput("identify -format %z " + ShellQuote(out))), "1");
  // Reads one pixel inside the filled box, expected black, and one well outside it, expected
  // white.
  EXPECT_EQ(TrimLineEnds(CaptureOutput("convert " + ShellQuote(out) +
                                       " -format '%[fx:p{10,10}.r] %[fx:p{30,25}.r]' info:")),
            "0 1");
}

TEST(VectMerge, SixteenBitGrayKeepsEveryPixelOutsideTheObjects) {
  if (!HaveTool("convert") || !VectHavePillow()) LUMARIS_MISSING() << "ImageMagick or Pillow is missing";
  TempDir dir("vectmerge16");
  const std::string in = dir.File("in.png"), out = dir.File("out.png");
  // A 16-bit ramp holds values that 8 bits cannot carry, so a merge that sent the whole picture
  // through 8 bits would alter pixels outside the box.
  ASSERT_EQ(RunTool("convert -size 50x40 gradient:'gray(10%)-gray(90%)' -depth 16 -evaluate add 77 " +
                    ShellQuote(in)),
            0);
  TIEVObjectStore s;
  auto box = VectAdd(s, iokBox, 10, 10, 20, 20);
  s.SetObjBrushStyle(box, bsSolid);
  s.SetObjBrushColor(box, clWhite);
  TVizidAdIO io;
  io.SetNativePixelFormat(true);
  io.LoadFromFile(in);
  ASSERT_EQ(io.IEBitmap()->PixelFormat(), ie16g);
  ASSERT_TRUE(IEVMergeObjectsIntoBitmap(s, io.IEBitmap(), true));
  io.SaveToFile(out);
  ASSERT_FALSE(io.Aborting());
  // The script finds the input by its name beside the output and collects all differing pixels.
  // Columns and rows 9 to 21 allow one pixel round the box for a smoothed outline, more than 100
  // changes fit its 11 * 11 = 121 pixels, and white must reach the full 65535.
  const std::string code =
      "a = Image.open(sys.argv[1].replace('out.png', 'in.png'))\n"
      "w, h = im.size\n"
      "diff = [(x, y) for y in range(h) for x in range(w) if a.getpixel((x, y)) != im.getpixel((x, y))]\n"
      "inside = all(9 <= x <= 21 and 9 <= y <= 21 for x, y in diff)\n"
      "print(im.mode == a.mode, len(diff) > 100, inside, im.getpixel((15, 15)))\n";
  EXPECT_EQ(VectPillowSays(out, code), "True True True 65535");
}

TEST(VectMerge, TransparentAreasTakeTheObjectsCoverage) {
  if (!HaveTool("convert") || !VectHavePillow()) LUMARIS_MISSING() << "ImageMagick or Pillow is missing";
  TempDir dir("vectmergea");
  const std::string in = dir.File("in.png"), out = dir.File("out.png");
  // Opaque red on the left half, transparent green on the right.
  ASSERT_EQ(RunTool("convert -size 40x40 xc:red -size 40x40 xc:'rgba(0,255,0,0)' +append PNG32:" + ShellQuote(in)), 0);
  TVizidAdVect v;
  v.GetIO()->LoadFromFile(in);
  // The checks below are about coverage, so the alpha channel must have survived loading.
  ASSERT_TRUE(v.IEBitmap()->HasAlphaChannel());
  // Both objects lie at column 45 or beyond, over the transparent right half. The left half only
  // serves to show that opaque pixels stay as they were.
  auto box = VectAdd(v.Objects(), iokBox, 45, 2, 55, 12);
  v.SetObjBrushStyle(box, bsSolid);
  v.SetObjBrushColor(box, clBlue);
  v.SetObjPenColor(box, clBlue);
  auto text = VectAdd(v.Objects(), iokText, 45, 20, 75, 35);
  v.SetObjText(text, "");
  v.SetObjBrushStyle(text, bsSolid);
  v.SetObjBrushColor(text, clBlack);
  v.SetObjTransparency(text, 128);
  v.MergeObjectsIntoBackground(true);
  v.GetIO()->SaveToFile(out);
  ASSERT_FALSE(v.GetIO()->Aborting());
  // Prints five values in a fixed order: the box pixel, the text's alpha, the text's colour, the
  // alpha of an untouched transparent spot and a pixel of the red half.
  const std::string code =
      "im = im.convert('RGBA')\n"
      "print(im.getpixel((50, 7)), im.getpixel((60, 27))[3], im.getpixel((60, 27))[:3], im.getpixel((65, 15))[3],"
      " im.getpixel((10, 10)))\n";
  const std::string says = VectPillowSays(out, code);
  // Under the opaque box: its colour, opaque; under the half-transparent
  // text: about half covered, in the text's colour; elsewhere as before.
  EXPECT_EQ(says.substr(0, 18), "(0, 0, 255, 255) 1") << says;
  int a = 0;
  ASSERT_EQ(std::sscanf(says.c_str() + 17, "%d", &a), 1) << says;
  EXPECT_NEAR(a, 128, 2) << says;
  // The text's colour must be pure black: the green beneath was fully transparent and may not
  // bleed into the result.
  EXPECT_NE(says.find("(0, 0, 0) 0 (255, 0, 0, 255)"), std::string::npos) << says;
}

TEST(VectMerge, YellowHighlighterZeroesBlue) {
  if (!HaveTool("convert") || !VectHavePillow()) LUMARIS_MISSING() << "ImageMagick or Pillow is missing";
  TempDir dir("vectmergeh");
  const std::string in = dir.File("in.png"), out = dir.File("out.png");
  // The ramp is made 32 wide and 64 high and then turned, so the picture is 64 wide and 32 high.
  // The highlighter covers columns 0 to 31, and its rows reach past the bottom edge.
  ASSERT_EQ(RunTool("convert -size 32x64 gradient:'rgb(200,30,250)-rgb(20,220,90)' -rotate 90 " + ShellQuote(in)), 0);
  TVizidAdVect v;
  v.GetIO()->LoadFromFile(in);
  auto h = VectAdd(v.Objects(), iokBox, 0, 0, 31, 63);
  v.GetObj(h)->Highlight = 1;
  v.SetObjBrushColor(h, RGB(255, 255, 0));
  v.MergeObjectsIntoBackground(true);
  v.GetIO()->SaveToFile(out);
  // In the left half red and green must equal the input and blue must be 0. The right half must
  // match entirely, starting with column 32 right beside the box.
  const std::string code =
      "a = Image.open(sys.argv[1].replace('out.png', 'in.png')).convert('RGB')\n"
      "im = im.convert('RGB')\n"
      "ok = all(im.getpixel((x, y)) == (a.getpixel((x, y))[0], a.getpixel((x, y))[1], 0)"
      " for y in range(32) for x in range(32))\n"
      "rest = all(im.getpixel((x, y)) == a.getpixel((x, y)) for y in range(32) for x in range(32, 64))\n"
      "print(ok, rest)\n";
  EXPECT_EQ(VectPillowSays(out, code), "True True");
}

TEST(VectMerge, WorksOnAStoreOnAnotherThread) {
  TIEVObjectStore s;
  auto box = VectAdd(s, iokBox, 2, 2, 9, 9);
  s.SetObjBrushStyle(box, bsSolid);
  s.SetObjBrushColor(box, clRed);
  TIEBitmap image(20, 20, ie24RGB);
  image.Fill(clWhite);
  bool ok = false;
  // The thread uses the store, the image and the flag by reference, so join must come before any
  // of them is read again. No view takes part.
  std::thread t([&] { ok = IEVMergeObjectsIntoBitmap(s, &image, true); });
  t.join();
  EXPECT_TRUE(ok);
  const TRGB in = image.GetPixelRGB(5, 5), out = image.GetPixelRGB(15, 15);
  EXPECT_EQ(in.r, 255);
  EXPECT_EQ(in.g, 0);
  EXPECT_EQ(out.g, 255);
  // A null image is reported as a failure rather than dereferenced.
  EXPECT_FALSE(IEVMergeObjectsIntoBitmap(s, nullptr, true));
}

// ---------------------------------------------------------------------------
// A shown view

TEST(VectView, ObjectsShowAtEveryZoomWithTheirGrips) {
  auto v = WhiteVectView(300, 240, 100, 80);
  auto box = VectAdd(v->Objects(), iokBox, 10, 10, 29, 29);
  v->SetObjBrushStyle(box, bsSolid);
  v->SetObjBrushColor(box, clBlue);
  v->SetObjPenColor(box, clBlue);
  for (double zoom : {100.0, 250.0, 50.0}) {
    v->SetZoom(zoom);
    // Lets the pending repaint run before the viewport is grabbed.
    QApplication::processEvents();
    const QImage shot = GrabViewport(*v);
    // The sample points go through the view's own mapping from image to screen, so the same image
    // pixels are checked at each zoom.
    const int x = v->XBmp2Scr(20), y = v->YBmp2Scr(20);
    EXPECT_EQ(VectPixel(shot, x, y), clBlue) << zoom;
    EXPECT_EQ(VectPixel(shot, v->XBmp2Scr(60), v->YBmp2Scr(60)), clWhite) << zoom;
    EXPECT_EQ(v->DrawnObjectCount(), 1);
  }
  v->SetZoom(100);
  v->SelectObject(box);
  QApplication::processEvents();
  const QImage shot = GrabViewport(*v);
  // The grip at the far corner shows its brush over the white image.
  const TColor grip = VectPixel(shot, v->XBmp2Scr(29) + 3, v->YBmp2Scr(29) + 3);
  EXPECT_NE(grip, clWhite);
  EXPECT_NE(grip, clBlue);
  // Switched off, nothing is drawn.
  v->ObjectDrawing = false;
  v->Update();
  QApplication::processEvents();
  EXPECT_EQ(VectPixel(GrabViewport(*v), v->XBmp2Scr(20), v->YBmp2Scr(20)), clWhite);
}

TEST(VectView, ShadowsWaitWhileTheButtonIsHeld) {
  auto v = WhiteVectView(200, 160, 120, 100);
  bool down = true;
  // Replaces the real mouse state, so the test decides when the button counts as held.
  v->LeftButtonQuery = [&] { return down; };
  auto box = VectAdd(v->Objects(), iokBox, 20, 20, 49, 49);
  v->SetObjBrushStyle(box, bsSolid);
  v->SetObjBrushColor(box, clBlack);
  TIEVSoftShadow* sh = v->GetObjSoftShadow(box);
  sh->Enabled = true;
  // An offset of 6 moves the shadow of the box from 20..49 to 26..55. The point 53,53 sampled
  // below is then in the shadow but outside the box.
  sh->OffsetX = sh->OffsetY = 6;
  sh->Radius = 2;
  v->Update();
  QApplication::processEvents();
  QImage shot = GrabViewport(*v);
  const int sx = v->XBmp2Scr(53), sy = v->YBmp2Scr(53);  // in the shadow, off the box
  EXPECT_TRUE(v->FastMode());
  EXPECT_TRUE(v->FastModeTimerActive());
  EXPECT_EQ(VectPixel(shot, sx, sy), clWhite);
  EXPECT_EQ(v->Renderer().Paths().at(0).second, ievpDirect);
  // A tick while the button is still down changes nothing.
  v->FastModeTick();
  EXPECT_TRUE(v->FastMode());
  down = false;
  v->FastModeTick();
  EXPECT_FALSE(v->FastMode());
  EXPECT_FALSE(v->FastModeTimerActive());
  QApplication::processEvents();
  shot = GrabViewport(*v);
  // The blurred shadow has no exact gray to compare with, so clearly darker than white is enough.
  EXPECT_LT(GetRValue(VectPixel(shot, sx, sy)), 200);
  EXPECT_EQ(v->Renderer().Paths().at(0).second, ievpAlpha);
  // Without permission there is no fast mode.
  v->AllowFastMode = false;
  down = true;
  v->Update();
  QApplication::processEvents();
  GrabViewport(*v);
  EXPECT_FALSE(v->FastMode());
}

TEST(VectView, MemosAndLabelsDrawTheirText) {
  auto v = WhiteVectView(320, 200, 300, 180);
  auto memo = VectAdd(v->Objects(), iokMemo, 10, 10, 149, 79);
  v->SetObjText(memo, "A memo\nof two lines");
  v->SetObjFontHeight(memo, -14);
  auto label = VectAdd(v->Objects(), iokLabelLine, 180, 150, 260, 100);
  v->SetObjText(label, "Label");
  v->Update();
  QApplication::processEvents();
  const QImage shot = GrabViewport(*v);
  auto inkIn = [&](const TRect& r) {
    int n = 0;
    for (int y = r.Top; y < r.Bottom; ++y)
      for (int x = r.Left; x < r.Right; ++x) n += GetRValue(VectPixel(shot, x, y)) < 100;
    return n;
  };
  // The screen position of the image's origin. Adding image coordinates to it is right only while
  // one image pixel takes one screen pixel, so this test leaves the zoom alone.
  const int mx = v->XBmp2Scr(0), my = v->YBmp2Scr(0);
  // The area lies two pixels inside the memo's corners at 10 and 149, so the black frame is not
  // counted as text.
  EXPECT_GT(inkIn({mx + 12, my + 12, mx + 148, my + 78}), 40);
  // The label lies beyond the end point, above and to the right of it.
  const TRect lr = v->GetObj(label)->LabelRect;
  EXPECT_EQ(lr.Left, 260);
  EXPECT_EQ(lr.Bottom, 100);
  EXPECT_GT(lr.Right - lr.Left, 10);
  EXPECT_GT(inkIn({mx + lr.Left, my + lr.Top, mx + lr.Right, my + lr.Bottom}), 10);
}

TEST(VectMerge, LoadsWithoutAViewMergeThroughTheRenderer) {
  // Setting a merge procedure returns the one before it, so passing null is a way to read it. It
  // goes back at once, ahead of the assertion, so a failure cannot leave the process without one.
  const TIEVMergeProc installed = IEVSetMergeProc(nullptr);
  IEVSetMergeProc(installed);
  ASSERT_NE(installed, nullptr);
  TIEVObjectStore s;
  auto box = VectAdd(s, iokBox, 2, 2, 9, 9);
  s.SetObjBrushStyle(box, bsSolid);
  s.SetObjBrushColor(box, clRed);
  s.SetObjPenColor(box, clRed);
  TIEBitmap image(12, 12, ie24RGB);
  image.Fill(clWhite);
  // The image starts fully transparent, so an alpha of 255 inside the box can only come from the
  // merge, and the corner outside must keep its 0.
  image.GetAlphaChannel()->Fill(0);
  installed(s, image);
  EXPECT_EQ(image.GetAlpha(5, 5), 255);
  EXPECT_EQ(image.GetPixelRGB(5, 5).r, 255);
  EXPECT_EQ(image.GetPixelRGB(5, 5).g, 0);
  EXPECT_EQ(image.GetAlpha(11, 11), 0);
}
