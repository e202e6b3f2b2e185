// Stretched drawing into 24-bit bitmaps, rendering to a canvas in strips (on
// an image and on a PDF printer, checked with pdfimages), DIB bitmaps with
// their drawing context, the video-drawing wrappers and the work bitmap.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "core/iebitmap.h"
#include "core/iecanvasdraw.h"
#include "core/iedib.h"
#include "core/iedibbitmap.h"
#include "core/ieprogress.h"
#include "core/ierender.h"
#include "core/ieworkbitmap.h"
#include "core/zodizevi.h"
#include "platform/base/system.h"
#include "platform/devices/printer.h"
#include "platform/graphics/canvas.h"
#include "tests/common/debuglog_capture.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// Draws bitmaps through several routes and compares the result pixel by pixel with the source, a
// direct resampler call or a known colour. The routes are stretching into a 24-bit bitmap,
// rendering to a canvas over an image or a PDF printer, and drawing packed DIBs; the DIB and work
// bitmaps are also tested for allocation and row layout. Small helpers supply repeatable random
// sources and a canvas with a recognisable background. Debug log lines show which branch a render
// took, so the capture object has to exist before the call it records. The pixel limit and the
// allocation limit are shared settings, which the tests put back after use.
TRGB C(uint8_t r, uint8_t g, uint8_t b) {
  TRGB c;
  c.r = r;
  c.g = g;
  c.b = b;
  return c;
}

// The generator is seeded by the caller and its sequence is fixed by the C++ standard, so a
// failing pixel can be reproduced. Only the w * 3 colour bytes of a row are written; row padding
// and alpha are left alone.
std::unique_ptr<TIEBitmap> Random24(int32_t w, int32_t h, uint32_t seed) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t i = 0; i < w * 3; ++i) row[i] = static_cast<uint8_t>(rng());
  }
  return b;
}

// The default fill of (1, 2, 3) is neither black nor white nor any colour the tests draw, so
// pixels that a draw left alone can be told from pixels it painted black.
QImage Canvas32(int w, int h, QRgb fill = qRgb(1, 2, 3)) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(fill);
  return img;
}

}  // namespace

// ---------------------------------------------------------------------------
// StretchRectTo

TEST(StretchRectTo, DoublesEveryPixelWithoutFilter) {
  auto src = Random24(10, 10, 1);
  TIEBitmap dest(20, 20, ie24RGB);
  // Twenty pixels from ten make each source pixel a 2 x 2 block: destination (7, 4) has to show
  // source (3, 2).
  src->StretchRectTo(&dest, 0, 0, 20, 20, 0, 0, 10, 10, rfNone, 255);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(dest.GetPixelRGB(x, y), src->GetPixelRGB(x / 2, y / 2)) << x << "," << y;
  EXPECT_EQ(dest.GetAlpha(19, 19), 255);
}

TEST(StretchRectTo, OpacityFillsTheDrawnAlphaWhenTheSourceHasNone) {
  auto src = Random24(4, 4, 2);
  TIEBitmap dest(10, 10, ie24RGB);
  dest.Fill(0);
  // The size stays 4 x 4, so this is a pure move: columns 3 to 6 and rows 2 to 5 are drawn, and
  // destination (5, 3) shows source (2, 1). Alpha outside that rectangle has to stay at 255.
  src->StretchRectTo(&dest, 3, 2, 4, 4, 0, 0, 4, 4, rfNone, 200);
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) {
      const bool inside = x >= 3 && x < 7 && y >= 2 && y < 6;
      ASSERT_EQ(dest.GetAlpha(x, y), inside ? 200 : 255) << x << "," << y;
      if (inside) {
        ASSERT_EQ(dest.GetPixelRGB(x, y), src->GetPixelRGB(x - 3, y - 2));
      }
      else ASSERT_EQ(dest.GetPixelRGB(x, y), C(0, 0, 0));
    }
}

TEST(StretchRectTo, SourceAlphaIsLimitedByOpacity) {
  auto src = Random24(2, 2, 3);
  src->SetAlpha(0, 0, 10);
  src->SetAlpha(1, 0, 250);
  // Two pixels now have alpha below 255, so the channel is marked as not full before the draw
  // reads it.
  src->GetAlphaChannel()->Full = false;
  TIEBitmap dest(4, 4, ie24RGB);
  // The alpha written is the smaller of source alpha and opacity: 10 stays 10, while 250 and the
  // untouched 255 both come down to 120. With the doubling, destination (2, 0) reads source (1,
  // 0).
  src->StretchRectTo(&dest, 0, 0, 4, 4, 0, 0, 2, 2, rfNone, 120);
  EXPECT_EQ(dest.GetAlpha(0, 0), 10);
  EXPECT_EQ(dest.GetAlpha(1, 1), 10);
  EXPECT_EQ(dest.GetAlpha(2, 0), 120);
  EXPECT_EQ(dest.GetAlpha(3, 3), 120);  // alpha 255 at (1, 1)
  EXPECT_EQ(dest.GetPixelRGB(3, 1), src->GetPixelRGB(1, 0));
}

TEST(StretchRectTo, OneBitSourceDrawsBlackAndWhite) {
  TIEBitmap src(8, 1, ie1g);
  src.GetScanline(0)[0] = 0xA0;  // 1 0 1 0 0 0 0 0
  TIEBitmap dest(8, 1, ie24RGB);
  // Starting from mid gray means that both the black and the white pixels must really be written;
  // a black background would hide zero bits that were skipped.
  dest.Fill(0x00808080);
  src.StretchRectTo(&dest, 0, 0, 8, 1, 0, 0, 8, 1, rfNone, 255);
  const uint8_t want[8] = {255, 0, 255, 0, 0, 0, 0, 0};
  for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(dest.GetPixelRGB(x, 0), C(want[x], want[x], want[x])) << x;
}

// Source rectangles hanging off the source read nothing outside it (under
// ASan a read past a row would fail); the drawn pixels come from the edge.
TEST(StretchRectTo, SourceRectangleOffTheSourceStaysInside) {
  auto src = Random24(10, 10, 4);
  struct Case {
    int32_t sx, sy, sw, sh, dw, dh;
    TResampleFilter filter;
  } cases[] = {
      {5, 5, 10, 10, 10, 10, rfNone},  {-3, -3, 10, 10, 10, 10, rfNone}, {5, 5, 10, 10, 20, 20, rfNone},
      {-5, 7, 10, 10, 7, 13, rfNone},  {5, 5, 10, 10, 20, 20, rfTriangle}, {8, -4, 9, 9, 4, 4, rfLanczos3},
      {0, 0, 100000, 3, 50, 5, rfNone}, {9, 9, 1, 1, 3, 3, rfNone},
  };
  for (const Case& c : cases) {
    // The case with a width of 50 also runs past the right edge of this 25-pixel destination, so
    // clipping is exercised on both sides at once.
    TIEBitmap dest(25, 25, ie24RGB);
    dest.Fill(0);
    src->StretchRectTo(&dest, 0, 0, c.dw, c.dh, c.sx, c.sy, c.sw, c.sh, c.filter, 255);
    EXPECT_EQ(dest.GetAlpha(0, 0), 255);
  }
  // Unscaled: the columns and rows inside the source are copied, the rest untouched.
  TIEBitmap dest(10, 10, ie24RGB);
  dest.Fill(0);
  // The source rectangle covers columns and rows 5 to 14, of which only 5 to 9 exist. Destination
  // 0 to 4 is therefore drawn, with (4, 4) taken from (9, 9), and column 5 would need source
  // column 10, so it keeps its black fill.
  src->StretchRectTo(&dest, 0, 0, 10, 10, 5, 5, 10, 10, rfNone, 255);
  EXPECT_EQ(dest.GetPixelRGB(4, 4), src->GetPixelRGB(9, 9));
  EXPECT_EQ(dest.GetPixelRGB(5, 0), C(0, 0, 0));
  EXPECT_EQ(dest.GetPixelRGB(0, 5), C(0, 0, 0));
  // Scaled maps clamp to the last column and row.
  src->StretchRectTo(&dest, 0, 0, 10, 10, 5, 5, 20, 20, rfNone, 255);
  // Ten pixels now span twenty, a step of two, so destination 9 maps to 5 + 2 * 9 = 23 and is
  // clamped to 9.
  EXPECT_EQ(dest.GetPixelRGB(9, 9), src->GetPixelRGB(9, 9));
}

TEST(StretchRectTo, FilteredReductionMatchesTheResampler) {
  auto src = Random24(40, 30, 5);
  TIEBitmap expected(20, 15, ie24RGB);
  // A direct call at the same 20 x 15 size gives the reference. The stretched draw below must
  // equal it exactly, which also shows that the offset of (5, 5) moves the result without changing
  // the filtering.
  ASSERT_TRUE(IERenderResamplers.Resample(src.get(), &expected, rfTriangle));
  TIEBitmap dest(30, 30, ie24RGB);
  src->StretchRectTo(&dest, 5, 5, 20, 15, 0, 0, 40, 30, rfTriangle, 255);
  for (int32_t y = 0; y < 15; ++y)
    for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(dest.GetPixelRGB(x + 5, y + 5), expected.GetPixelRGB(x, y));
  // A 1-bit page reduced without alpha is box-averaged to gray, as the
  // shrinker gives it.
  TIEBitmap bits(8, 8, ie1g);
  for (int32_t y = 0; y < 8; ++y) bits.GetScanline(y)[0] = 0xF0;  // left half white
  TIEBitmap shrunk(2, 2, ie24RGB);
  // The shrinker takes the last column and row, 7 and 7, whereas StretchRectTo takes a width and
  // height of 8. Both describe the same whole page.
  ASSERT_TRUE(IERenderResamplers.Shrink1BitToGray24(&bits, 0, 0, 7, 7, &shrunk));
  TIEBitmap gray(2, 2, ie24RGB);
  bits.StretchRectTo(&gray, 0, 0, 2, 2, 0, 0, 8, 8, rfTriangle, 255);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 2; ++x) EXPECT_EQ(gray.GetPixelRGB(x, y), shrunk.GetPixelRGB(x, y));
  // Equality alone would also hold for two blank results, so this checks that the white left half
  // really comes out lighter than the right.
  EXPECT_GT(gray.GetPixelRGB(0, 0).r, gray.GetPixelRGB(1, 0).r);
}

// ---------------------------------------------------------------------------
// RenderToCanvas

TEST(RenderToCanvas, FilteredPrintGoesInStripsOfTheResampledImage) {
  auto src = Random24(1000, 1000, 6);
  // Strip height is also bounded by a quarter of this threshold. A quarter of 2^40 bytes holds far
  // more than 6000 rows of 15000 bytes, so the threshold plays no part in the 2796 rows expected
  // below.
  src->FileThreshold = int64_t{1} << 40;
  QImage target = Canvas32(5000, 6000);
  ASSERT_FALSE(target.isNull());
  TCanvas canvas(&target);
  TDebugLogCapture log;
  src->RenderToCanvas(&canvas, 0, 0, 5000, 6000, rfTriangle, 1);
  const std::vector<std::string> lines = log.Lines();
  std::vector<std::string> strips;
  // A match at position 0 means the line starts with this prefix, and what follows the first
  // equals sign is the top row of the strip. The starts 0, 2796 and 5592 leave 6000 - 5592 = 408
  // rows for the last strip.
  for (const std::string& l : lines)
    if (l.rfind("TIEBitmap.RenderToCanvas: PrintPict y=", 0) == 0) strips.push_back(l.substr(l.find('=') + 1));
  EXPECT_EQ(strips, (std::vector<std::string>{"0", "2796", "5592"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TIEBitmap.RenderToCanvas: stripHeight=2796"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TIEBitmap.RenderToCanvas: allocating 5000x6000"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TIEBitmap.RenderToCanvas: _ResampleEx"), lines.end());
  EXPECT_EQ(lines.back(), "TIEBitmap.RenderToCanvas: end");

  TIEBitmap expected(5000, 6000, ie24RGB);
  // The reference is resampled in one piece. Comparing every pixel with it catches seams, which
  // would appear if a strip were filtered without regard to the source rows beyond its own edge.
  ASSERT_TRUE(IERenderResamplers.Resample(src.get(), &expected, rfTriangle));
  for (int32_t y = 0; y < 6000; ++y) {
    // Bitmap rows hold blue, green, red, so offset 2 of a pixel is its red byte. The mask in the
    // comparison drops the top byte of the canvas pixel, which carries no colour.
    const uint8_t* e = expected.GetScanline(y);
    const QRgb* d = reinterpret_cast<const QRgb*>(target.constScanLine(y));
    for (int32_t x = 0; x < 5000; ++x)
      ASSERT_EQ(d[x] & 0xFFFFFF, qRgb(e[x * 3 + 2], e[x * 3 + 1], e[x * 3]) & 0xFFFFFF) << x << "," << y;
  }
}

TEST(RenderToCanvas, StripHeightFollowsTheFileThreshold) {
  auto src = Random24(20, 20, 7);
  src->FileThreshold = 4 * 900 * 5;  // a quarter holds five 300-pixel rows
  QImage target = Canvas32(300, 12);
  TCanvas canvas(&target);
  TDebugLogCapture log;
  src->RenderToCanvas(&canvas, 0, 0, 300, 12, rfTriangle, 1);
  // Rows are 300 * 3 = 900 bytes and a quarter of the threshold is 4500 bytes, giving five rows.
  // Twelve rows then go out from y = 0, 5 and 10, the last strip holding two.
  EXPECT_TRUE(log.Has("TIEBitmap.RenderToCanvas: stripHeight=5"));
  EXPECT_TRUE(log.Has("TIEBitmap.RenderToCanvas: PrintPict y=10"));
  TIEBitmap expected(300, 12, ie24RGB);
  ASSERT_TRUE(IERenderResamplers.Resample(src.get(), &expected, rfTriangle));
  for (int32_t y = 0; y < 12; ++y)
    for (int32_t x = 0; x < 300; ++x) {
      const TRGB e = expected.GetPixelRGB(x, y);
      ASSERT_EQ(target.pixel(x, y) & 0xFFFFFF, qRgb(e.r, e.g, e.b) & 0xFFFFFF);
    }
}

// Gamma 2 turns 64 into 128 with and without a filter, for 24-bit and gray
// images alike; gamma 1 (and 0 without a filter) changes nothing.
TEST(RenderToCanvas, GammaTable) {
  struct Case {
    TIEPixelFormat format;
    TResampleFilter filter;
    double gamma;
    int want;
  } cases[] = {
      {ie24RGB, rfNone, 2, 128},     {ie24RGB, rfTriangle, 2, 128}, {ie8g, rfNone, 2, 128},
      {ie8g, rfTriangle, 2, 128},    {ie8p, rfNone, 2, 128},        {ie16g, rfNone, 2, 128},
      {ieRGB48, rfLanczos3, 2, 128}, {ie24RGB, rfNone, 1, 64},      {ie24RGB, rfNone, 0, 64},
      {ie8g, rfTriangle, 1, 64},
  };
  for (const Case& c : cases) {
    TIEBitmap src(4, 4, ie24RGB);
    // A uniform colour keeps filters out of the result: averaging equal pixels changes nothing, so
    // only gamma can move the value. For gamma 2 that is 255 * sqrt(64 / 255), about 127.7, which
    // rounds to 128.
    src.Fill(0x00404040);
    // The same gray is carried through each format, so palette and 16-bit sources must arrive at
    // the same 8-bit result as the 24-bit one.
    ASSERT_TRUE(src.ConvertPixelFormat(c.format));
    QImage target = Canvas32(8, 8);
    TCanvas canvas(&target);
    src.RenderToCanvas(&canvas, 0, 0, 8, 8, c.filter, c.gamma);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(target.pixel(x, y) & 0xFFFFFF, qRgb(c.want, c.want, c.want) & 0xFFFFFF)
            << c.format << " filter " << c.filter << " gamma " << c.gamma;
  }
}

TEST(RenderToCanvas, FilterlessDrawIsScaledByTheCanvasUnsmoothed) {
  TIEBitmap src(2, 1, ie24RGB);
  src.SetPixelRGB(0, 0, C(255, 0, 0));
  src.SetPixelRGB(1, 0, C(0, 0, 255));
  QImage target = Canvas32(10, 10);
  TCanvas canvas(&target);
  TDebugLogCapture log;
  src.RenderToCanvas(&canvas, 2, 3, 6, 4, rfNone, 1);
  // These two log lines pin the branch: without a filter or gamma nothing is resampled, and the
  // bitmap is handed to the canvas, which does the scaling.
  EXPECT_TRUE(log.Has("TIEBitmap.RenderToCanvas: filter=none, gamma=1, gamma=0"));
  EXPECT_TRUE(log.Has("TIEBitmap.RenderToCanvas: calling _DIBDrawTo"));
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      QRgb want = qRgb(1, 2, 3);
      // Two source pixels over six columns give three each: columns 2 to 4 are red and 5 to 7
      // blue. Smoothing would show up as a blend around columns 4 and 5.
      if (x >= 2 && x < 8 && y >= 3 && y < 7) want = x < 5 ? qRgb(255, 0, 0) : qRgb(0, 0, 255);
      ASSERT_EQ(target.pixel(x, y), want) << x << "," << y;
    }
}

TEST(RenderToCanvas, EmptyOrInsideOutRectangleDrawsNothing) {
  TIEBitmap src(4, 4, ie24RGB);
  src.Fill(0x00FFFFFF);
  TIEBitmap empty;
  for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {-5, 5}, {5, -5}}) {
    QImage target = Canvas32(10, 10);
    TCanvas canvas(&target);
    TDebugLogCapture log;
    src.RenderToCanvas(&canvas, 0, 0, w, h, rfTriangle, 1);
    src.RenderToCanvas(&canvas, 0, 0, w, h, rfNone, 1);
    // Here the rectangle is valid and the bitmap has no pixels, the opposite of the two calls
    // above.
    empty.RenderToCanvas(&canvas, 0, 0, 5, 5, rfNone, 1);
    EXPECT_EQ(target, Canvas32(10, 10));
    // The missing final log line shows that the calls return early, rather than running through
    // and happening to paint nothing.
    EXPECT_FALSE(log.Has("TIEBitmap.RenderToCanvas: end"));
  }
}

// The print of a 1000 x 1000 image at 5000 x 6000 device pixels reaches the PDF
// as three images; a 1-bit page with a projection filter goes out as 1 bit.
TEST(RenderToCanvas, PrinterReceivesStripsAndOneBitImages) {
  if (!HaveTool("pdfimages")) LUMARIS_MISSING() << "pdfimages (poppler-utils) is not installed";
  TempDir dir;
  auto listImages = [&](const std::string& pdf) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(CaptureOutput("pdfimages -list " + ShellQuote(pdf)));
    std::string line;
    for (int i = 0; std::getline(in, line); ++i) {
      if (i < 2) continue;  // the header and the rule
      std::istringstream f(line);
      std::vector<std::string> cols;
      for (std::string c; f >> c;) cols.push_back(c);
      // Rows with fewer than nine columns are dropped, which keeps the later reads of columns 3
      // (width), 4 (height) and 7 (bits per component) in range.
      if (cols.size() > 8) rows.push_back(cols);
    }
    return rows;
  };
  {
    auto src = Random24(1000, 1000, 8);
    src->FileThreshold = int64_t{1} << 40;
    TPrinter printer;
    printer.SetPdfOutput(dir.File("strips.pdf"));
    printer.SetResolution(600);
    // At 600 dots per inch this page is 5100 x 6600 device pixels, so the 5000 x 6000 drawing fits
    // on it whole.
    printer.SetPageSizeInches(8.5, 11);
    printer.SetFullPage(true);
    ASSERT_TRUE(printer.BeginDoc());
    src->RenderToCanvas(printer.Canvas(), 0, 0, 5000, 6000, rfTriangle, 1);
    // The document has to be ended before pdfimages reads the file.
    printer.EndDoc();
    const auto rows = listImages(dir.File("strips.pdf"));
    ASSERT_EQ(rows.size(), 3u);
    const char* heights[] = {"2796", "2796", "408"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(rows[i][3], "5000");
      EXPECT_EQ(rows[i][4], heights[i]);
    }
  }
  {
    TIEBitmap page(200, 100, ie1g);
    for (int32_t y = 0; y < 100; y += 2) std::memset(page.GetScanline(y), 0xAA, 25);
    TPrinter printer;
    printer.SetPdfOutput(dir.File("bits.pdf"));
    printer.SetResolution(600);
    printer.SetFullPage(true);
    ASSERT_TRUE(printer.BeginDoc());
    TDebugLogCapture log;
    // The 200 x 100 page is halved to 100 x 50. It must reach the PDF as one image of that size,
    // still at one bit per component and not widened to gray.
    page.RenderToCanvas(printer.Canvas(), 100, 100, 100, 50, rfProjectBW, 1);
    printer.EndDoc();
    EXPECT_TRUE(log.Has("TIEBitmap.RenderToCanvas: _Resample1BitEx"));
    const auto rows = listImages(dir.File("bits.pdf"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3], "100");
    EXPECT_EQ(rows[0][4], "50");
    EXPECT_EQ(rows[0][7], "1");  // bits per component
  }
}

// ---------------------------------------------------------------------------
// Packed DIBs on a canvas

TEST(DIBDraw, DrawDibDoublesA2x2DIB) {
  TIEBitmap src(2, 2, ie24RGB);
  src.SetPixelRGB(0, 0, C(10, 20, 30));
  src.SetPixelRGB(1, 0, C(40, 50, 60));
  src.SetPixelRGB(0, 1, C(70, 80, 90));
  src.SetPixelRGB(1, 1, C(100, 110, 120));
  // The all-zero rectangle selects the whole bitmap, which the comparison of all four pixels below
  // depends on.
  std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(&src, 0, 0, 0, 0, 200, 200);
  ASSERT_FALSE(dib.empty());
  QImage target = Canvas32(4, 4);
  TCanvas canvas(&target);
  HDRAWDIB hdd = IEDrawDibOpen();
  ASSERT_NE(hdd, nullptr);
  EXPECT_EQ(IEDrawDibRealize(hdd, &canvas, false), 0u);
  // The pointer after the DIB is null, so the pixels are taken from the packed block itself, where
  // they follow the header.
  EXPECT_TRUE(IEDrawDibDraw(hdd, &canvas, 0, 0, 4, 4, dib.data(), nullptr, 0, 0, 2, 2, 0));
  EXPECT_TRUE(IEDrawDibClose(hdd));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const TRGB e = src.GetPixelRGB(x / 2, y / 2);
      ASSERT_EQ(target.pixel(x, y), qRgb(e.r, e.g, e.b)) << x << "," << y;
    }
}

TEST(DIBDraw, DamagedOrShortDIBsDrawNothing) {
  TIEBitmap src(3, 3, ie8g);
  src.Fill(77);
  const std::vector<uint8_t> good = _CopyBitmaptoDIBEx(&src, 0, 0, 0, 0, 200, 200);
  ASSERT_FALSE(good.empty());
  std::vector<std::vector<uint8_t>> bad;
  bad.push_back({});
  // One byte less than the 40-byte BITMAPINFOHEADER, so not even the header can be read whole.
  bad.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 39));
  // Three 8-bit pixels pad to 4 bytes, so the three rows take 12 bytes and losing ten cuts deep
  // into them while the header stays plausible.
  bad.push_back(std::vector<uint8_t>(good.begin(), good.end() - 10));  // rows cut
  // Each call starts from a fresh copy of the good DIB and overwrites one 32-bit header field at
  // the given byte offset, so every such case has a single fault.
  auto patched = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> d = good;
    std::memcpy(d.data() + at, &v, 4);
    bad.push_back(d);
  };
  patched(4, 0x7FFFFFFF);  // width
  // Read as signed, this is the lowest 32-bit value. A negative height marks a top-down DIB, but
  // this one cannot be negated within 32 bits to give a row count.
  patched(8, 0x80000000);  // height
  patched(16, 1);          // RLE8 is not drawn here
  patched(0, 0xFFFFFF);    // header size
  for (const auto& d : bad) {
    QImage target = Canvas32(6, 6);
    TCanvas canvas(&target);
    _DIBDrawTo(&canvas, d, 0, 0, 3, 3, 0, 0, 6, 6);
    EXPECT_EQ(target, Canvas32(6, 6));
  }
  QImage target = Canvas32(6, 6);
  TCanvas canvas(&target);
  // The undamaged DIB is drawn with the same arguments, which proves that the blank results above
  // come from the damage and not from the call.
  _DIBDrawTo(&canvas, good, 0, 0, 3, 3, 0, 0, 6, 6);
  EXPECT_EQ(target.pixel(5, 5), qRgb(77, 77, 77));
}

// ---------------------------------------------------------------------------
// TIEDibbitmap

TEST(DibBitmap, AllocationTable) {
  struct Case {
    int32_t w, h;
    TIEPixelFormat format;
    bool ok;
    int64_t rowLen;
  } cases[] = {
      {3, 2, ie24RGB, true, 12}, {9, 1, ie1g, true, 4},   {4, 4, ie8g, false, 0},  {4, 4, ie8p, false, 0},
      {0, 4, ie24RGB, false, 0}, {4, 0, ie1g, false, 0},  {-1, 4, ie24RGB, false, 0}, {1, 1, ie1g, true, 4},
  };
  for (const Case& c : cases) {
    TIEDibbitmap d;
    EXPECT_EQ(d.Allocate(c.w, c.h, c.format), c.ok) << c.w << "x" << c.h << " " << c.format;
    // Rows are padded to 4 bytes: three 24-bit pixels are 9 bytes and take 12, nine 1-bit pixels
    // need 2 bytes and take 4. A refused allocation reports 0.
    EXPECT_EQ(d.RowLen, c.rowLen);
    if (!c.ok) {
      EXPECT_EQ(d.Bits, nullptr);
      EXPECT_EQ(d.Canvas(), nullptr);
      continue;
    }
    // Rows are stored bottom-up, so row 0 of the picture is the last one in memory and the final
    // row sits at Bits.
    EXPECT_EQ(d.GetScanline(0), d.Bits + d.RowLen * (c.h - 1));
    EXPECT_EQ(d.GetScanline(c.h - 1), d.Bits);
    EXPECT_EQ(d.GetPixelFormat(), c.format);
    EXPECT_EQ(d.BitmapInfo.biWidth, c.w);
    EXPECT_EQ(d.BitmapInfo.biHeight, c.h);
    EXPECT_EQ(d.BitmapInfo.biSizeImage, uint32_t(d.RowLen * c.h));
    EXPECT_EQ(d.BitmapInfo.biBitCount, c.format == ie1g ? 1 : 24);
    // Colour entries black and white.
    EXPECT_EQ(d.BitmapInfo.Colors[0][0] + d.BitmapInfo.Colors[0][1] + d.BitmapInfo.Colors[0][2], 0);
    // The AND of the three bytes is 255 only if each of them is 255, just as the sum above is 0
    // only if each is 0.
    EXPECT_EQ(d.BitmapInfo.Colors[1][0] & d.BitmapInfo.Colors[1][1] & d.BitmapInfo.Colors[1][2], 255);
    EXPECT_NE(d.Canvas(), nullptr);
  }
  TIEDibbitmap d;
  EXPECT_EQ(d.GetScanline(0), nullptr);
  EXPECT_EQ(d.GetPixelFormat(), ieNull);
}

TEST(DibBitmap, RefusedSizesLeaveTheObjectWhollyEmpty) {
  TIEDibbitmap d;
  // A block is allocated first so that the refusal has something to clear: a failed call must not
  // leave the old 5 x 5 state behind.
  ASSERT_TRUE(d.AllocateBits(5, 5, 24));
  const int64_t limit = IEGetPixelLimit();
  IESetPixelLimit(100);
  // 11 * 10 = 110 pixels, just over the limit of 100. The previous limit is put back straight away
  // so that later tests are not affected.
  EXPECT_FALSE(d.AllocateBits(11, 10, 24));
  IESetPixelLimit(limit);
  EXPECT_EQ(d.Bits, nullptr);
  EXPECT_EQ(d.DIB, nullptr);
  EXPECT_EQ(d.DC, nullptr);
  EXPECT_EQ(d.Width, 0);
  EXPECT_EQ(d.BitCount, 0);
  // A 2 x 2 giga-pixel product whose 32-bit size would wrap is refused.
  EXPECT_FALSE(d.AllocateBits(65536, 65536, 24));
  EXPECT_EQ(d.Bits, nullptr);
  // This makes the allocation itself fail: 1000 rows of 3000 bytes are 3,000,000 bytes, above the
  // 1,048,576 allowed here. Passing 0 afterwards lifts the restriction.
  SetAlignedAllocFailAbove(1 << 20);
  EXPECT_FALSE(d.AllocateBits(1000, 1000, 24));
  SetAlignedAllocFailAbove(0);
  EXPECT_EQ(d.Canvas(), nullptr);
  EXPECT_EQ(d.Height, 0);
}

TEST(DibBitmap, CanvasDrawsOnTheRowsOfGetScanline) {
  TIEDibbitmap d;
  ASSERT_TRUE(d.Allocate(4, 3, ie24RGB));
  TCanvas* c = d.Canvas();
  c->Brush.Color = clRed;
  // Right and bottom are exclusive, so only pixels 0 and 1 of the top row turn red. Bytes 2, 5 and
  // 8 checked below are the red bytes of the first three pixels.
  c->FillRect(Rect(0, 0, 2, 1));
  const uint8_t* row0 = d.GetScanline(0);
  EXPECT_EQ(row0[0], 0);  // blue
  EXPECT_EQ(row0[2], 255);  // red
  EXPECT_EQ(row0[5], 255);
  EXPECT_EQ(row0[8], 0);  // third pixel untouched
  EXPECT_EQ(d.GetScanline(1)[2], 0);
  EXPECT_EQ(c->Pixel(1, 0), clRed);
  // The 1-bit section takes black and white.
  TIEDibbitmap bits;
  ASSERT_TRUE(bits.Allocate(16, 2, ie1g));
  bits.Canvas()->Brush.Color = clWhite;
  // Eight white pixels fill exactly the first byte of row 0, so 0xFF followed by 0x00 shows that
  // the fill stops on the right bit.
  bits.Canvas()->FillRect(Rect(0, 0, 8, 1));
  EXPECT_EQ(bits.GetScanline(0)[0], 0xFF);
  EXPECT_EQ(bits.GetScanline(0)[1], 0x00);
  EXPECT_EQ(bits.GetScanline(1)[0], 0x00);
  // And a TIEBitmap copies it row for row.
  TIEBitmap copy;
  copy.CopyFromTDibBitmap(&d);
  EXPECT_EQ(copy.PixelFormat(), ie24RGB);
  EXPECT_EQ(copy.GetPixelRGB(1, 0), C(255, 0, 0));
  EXPECT_EQ(copy.GetPixelRGB(2, 0), C(0, 0, 0));
  // The same object is reused, so the copy has to replace its 24-bit format and size with those of
  // the 1-bit section.
  copy.CopyFromTDibBitmap(&bits);
  EXPECT_EQ(copy.PixelFormat(), ie1g);
  EXPECT_EQ(copy.GetScanline(0)[0], 0xFF);
}

TEST(DibBitmap, AssignTakesOnlyDibBitmaps) {
  TIEDibbitmap a;
  ASSERT_TRUE(a.AllocateBits(3, 2, 24));
  a.GetScanline(1)[4] = 99;
  TIEBitmap other(5, 5, ie24RGB);
  // An object of another class is ignored: the 3 x 2 size and the marker byte 99 must both
  // survive.
  a.Assign(&other);
  EXPECT_EQ(a.Width, 3);
  EXPECT_EQ(a.GetScanline(1)[4], 99);
  TIEDibbitmap b;
  b.Assign(&a);
  EXPECT_EQ(b.Width, 3);
  EXPECT_EQ(b.Height, 2);
  // Differing pointers with equal contents show that the pixels were copied into a block of b's
  // own, so freeing b does not release a's memory.
  EXPECT_NE(b.Bits, a.Bits);
  EXPECT_EQ(b.GetScanline(1)[4], 99);
  b.FreeBits();
  EXPECT_EQ(b.Bits, nullptr);
  EXPECT_EQ(b.RowLen, 0);
}

// ---------------------------------------------------------------------------
// TIEWorkBitmap

TEST(WorkBitmap, SameArgumentsKeepTheBlockAndWrappingSizesGetAllOrNothing) {
  TIEWorkBitmap w(7, 5, 24);
  ASSERT_NE(w.Bits, nullptr);
  uint8_t* block = w.Bits;
  // Repeating the same size and depth succeeds without a new block, so pointers into it stay
  // valid.
  EXPECT_TRUE(w.Allocate(7, 5, 24));
  EXPECT_EQ(w.Bits, block);
  // Seven 24-bit pixels are 21 bytes, padded to 24. With five bottom-up rows, row 0 starts four
  // rows into the block.
  EXPECT_EQ(w.RowLen, 24);
  EXPECT_EQ(w.GetScanline(0), w.Bits + 24 * 4);
  // 65536 x 65536 bytes is 2^32: a 32-bit product would be 0. The block is
  // either whole or absent; here the allocator refuses anything that large.
  SetAlignedAllocFailAbove(size_t{1} << 31);
  // The object still holds the 7 x 5 block here, so the refusal must also reset the pointer, width
  // and row length.
  EXPECT_FALSE(w.Allocate(65536, 65536, 8));
  SetAlignedAllocFailAbove(0);
  EXPECT_EQ(w.Bits, nullptr);
  EXPECT_EQ(w.Width, 0);
  EXPECT_EQ(w.RowLen, 0);
}
