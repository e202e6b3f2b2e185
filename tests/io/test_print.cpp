// Printing the working bitmap (page layout on an image canvas, a PDF printer
// read back with pdftoppm and ImageMagick) and the resolution adjustment in
// its function and component forms.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/iebitmap.h"
#include "core/ieprogress.h"
#include "io/vizidadio.h"
#include "platform/base/system.h"
#include "platform/devices/printer.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/image.h"
#include "tests/common/debuglog_capture.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_print {

namespace {

// An unlikely colour that differs from the red and from plain black or white, so any drawn pixel
// stands out. The top byte is FF because Format_RGB32 pixels read as whole QRgb values carry it,
// and Drawn compares all 32 bits.
constexpr QRgb kPaper = 0xFF010203;

// A 600 dpi image canvas of w x h device pixels.
QImage Page(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  // QImage keeps resolution per metre: 23622 * 0.0254 = 599.9988, which rounds to 600 dpi.
  img.setDotsPerMeterX(23622);  // 600 dpi
  img.setDotsPerMeterY(23622);
  img.fill(kPaper);
  return img;
}

// The bounding box (x, y, w, h) of the pixels that are not paper; all 0 when none.
QRect Drawn(const QImage& img) {
  // The box starts inside out, so the first drawn pixel sets all four edges and x2 stays -1 if
  // there is none.
  int x1 = img.width(), y1 = img.height(), x2 = -1, y2 = -1;
  for (int y = 0; y < img.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x)
      if (row[x] != kPaper) {
        x1 = std::min(x1, x);
        x2 = std::max(x2, x);
        y1 = std::min(y1, y);
        y2 = std::max(y2, y);
      }
  }
  if (x2 < 0) return QRect();
  // The edges are inclusive, hence the + 1: columns 0 to 1199 make a width of 1200.
  return QRect(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
}

// A component with its own w x h red image at the given resolution.
std::unique_ptr<TVizidAdIO> RedImage(int32_t w, int32_t h, int32_t dpiX, int32_t dpiY) {
  // The fill value holds red in its low byte, the reverse of QRgb, so 0x000000FF prints as
  // qRgb(255, 0, 0).
  auto io = std::make_unique<TVizidAdIO>();
  io->IEBitmap()->Allocate(w, h, ie24RGB);
  io->IEBitmap()->Fill(0x000000FF);
  io->Params().DpiX = dpiX;
  io->Params().DpiY = dpiY;
  return io;
}

}  // namespace

// ---------------------------------------------------------------------------
// Page layout

TEST(PrintImage, LayoutTable) {
  // Sizes and margins are in inches, turned into device pixels at 600 dpi. Size 0 uses the image's
  // own resolution (600 pixels at 300 dpi are 2 inches, 1200 device pixels), 1 fits with the
  // aspect kept, 2 stretches over the area within the margins, 3 takes specW x specH, and another
  // value such as 9 draws nothing. Positions 0, 1 and 2 mean near edge, centre and far edge; 7
  // lands at the page corner, margins ignored.
  struct Case {
    const char* what;
    int32_t w, h, dpiX, dpiY;
    int pageW, pageH;  // device pixels at 600 dpi
    double margin;
    uint8_t vpos, hpos, size;
    double specW, specH;
    // An empty rectangle means that nothing may be drawn. In the "fit, centred" row, 1-inch
    // margins leave 3900 x 5400; a 1000 x 2000 image is limited by the height, so it becomes 2700
    // x 5400 and x = 600 + (3900 - 2700) / 2 = 1200.
    QRect want;
  } cases[] = {
      {"own size", 600, 300, 300, 300, 1400, 800, 0, 0, 0, 0, 0, 0, {0, 0, 1200, 600}},
      {"fit, centred", 1000, 2000, 300, 300, 5100, 6600, 1, 0, 1, 1, 0, 0, {1200, 600, 2700, 5400}},
      {"no resolution", 600, 300, 0, 0, 1400, 800, 0, 0, 0, 0, 0, 0, {0, 0, 600, 300}},
      {"stretch", 30, 20, 300, 300, 2400, 1800, 0.5, 0, 0, 2, 0, 0, {300, 300, 1800, 1200}},
      {"given size", 300, 100, 300, 300, 2400, 1800, 0.5, 0, 0, 3, 1.5, 0.5, {300, 300, 900, 300}},
      {"pos 1, 1", 20, 10, 300, 300, 2400, 1800, 0.5, 1, 1, 3, 1, 0.5, {900, 750, 600, 300}},
      {"pos 2, 2", 20, 10, 300, 300, 2400, 1800, 0.5, 2, 2, 3, 1, 0.5, {1500, 1200, 600, 300}},
      {"pos 7, 7", 20, 10, 300, 300, 2400, 1800, 0.5, 7, 7, 3, 1, 0.5, {0, 0, 600, 300}},
      {"size 9", 20, 10, 300, 300, 2400, 1800, 0.5, 0, 0, 9, 1, 1, {}},
      {"margins wider than the page, stretch", 20, 10, 300, 300, 2400, 1800, 3, 0, 0, 2, 0, 0, {}},
      {"margins wider than the page, fit", 20, 10, 300, 300, 2400, 1800, 3, 0, 0, 1, 0, 0, {}},
      {"zero given size", 20, 10, 300, 300, 2400, 1800, 0, 0, 0, 3, 0, 1, {}},
      {"infinite given size", 20, 10, 300, 300, 2400, 1800, 0, 0, 0, 3, INFINITY, 1, {}},
  };
  for (const Case& c : cases) {
    auto io = RedImage(c.w, c.h, c.dpiX, c.dpiY);
    // Each case needs a fresh page, since Drawn would also pick up what an earlier case left
    // behind.
    QImage page = Page(c.pageW, c.pageH);
    TCanvas canvas(&page);
    io->PrintImage(&canvas, c.margin, c.margin, c.margin, c.margin, c.vpos, c.hpos, c.size, c.specW, c.specH, 1);
    EXPECT_EQ(Drawn(page), c.want) << c.what;
    // The box only proves where the outermost pixels are; the centre sample checks the colour. An
    // empty box has no centre to sample.
    if (!c.want.isEmpty()) { EXPECT_EQ(page.pixel(c.want.center()), qRgb(255, 0, 0)) << c.what; }
  }
}

// A one-colour image looks the same with or without the filter, so the debug log is what tells the
// two paths apart. The 600 pixel wide image goes to 300, 600 and 1200 device pixels: only the
// first is a reduction, and equal size counts as unfiltered.
TEST(PrintImage, FilterOnlyForReductions) {
  struct Case {
    double w, h;  // inches at 600 dpi, image 600 x 300
    bool filtered;
  } cases[] = {{0.5, 0.25, true}, {1, 0.5, false}, {2, 1, false}};
  for (const Case& c : cases) {
    auto io = RedImage(600, 300, 600, 600);
    QImage page = Page(1300, 700);
    TCanvas canvas(&page);
    TDebugLogCapture log;
    io->PrintImagePosEx(&canvas, 600, 600, 0, 0, c.w, c.h, 1);
    EXPECT_EQ(log.Has("TVizidAdIO.PrintImagePosEx: calling RenderToCanvas with subsampling filter"), c.filtered);
    EXPECT_EQ(log.Has("TVizidAdIO.PrintImagePosEx: calling RenderToCanvas without subsampling filter"), !c.filtered);
    EXPECT_EQ(Drawn(page), QRect(0, 0, int(c.w * 600), int(c.h * 600)));
  }
  // Without a print filter nothing is filtered.
  auto io = RedImage(600, 300, 600, 600);
  // The same 0.5 x 0.25 inch reduction that was filtered above, so only the print filter setting
  // can account for the difference.
  io->SetPrintFilter(rfNone);
  QImage page = Page(400, 400);
  TCanvas canvas(&page);
  TDebugLogCapture log;
  io->PrintImagePosEx(&canvas, 600, 600, 0, 0, 0.5, 0.25, 1);
  EXPECT_TRUE(log.Has("TVizidAdIO.PrintImagePosEx: calling RenderToCanvas without subsampling filter"));
}

// A Letter page at 600 dpi with 1-inch margins, centred horizontally: the
// 2 x 1 inch image lands at x = 1 + (6.5 - 2) / 2 inches, y = 1 inch.
TEST(PrintImage, PdfPrinterPlacesTheImage) {
  if (!HaveTool("pdftoppm") || !HaveTool("convert")) LUMARIS_MISSING() << "pdftoppm or ImageMagick missing";
  TempDir dir;
  auto io = RedImage(600, 300, 300, 300);
  io->IEBitmap()->Fill(0);
  TPrinter printer;
  printer.SetPdfOutput(dir.File("page.pdf"));
  printer.SetResolution(600);
  printer.SetPageSizeInches(8.5, 11);
  printer.SetFullPage(true);
  ASSERT_TRUE(printer.BeginDoc());
  io->PrintImage(printer.Canvas(), 1, 1, 1, 1, 0, 1, 0, 0, 0, 1);
  // The document has to be ended before pdftoppm reads the file.
  printer.EndDoc();
  // Rasterising at the printer's own 600 dpi makes one PNG pixel equal one device pixel;
  // -singlefile keeps a page number out of the output name, giving page.png.
  ASSERT_EQ(RunTool("pdftoppm -r 600 -png -singlefile " + ShellQuote(dir.File("page.pdf")) + " " +
                    ShellQuote(dir.File("page"))),
            0);
  EXPECT_EQ(TrimLineEnds(CaptureOutput("convert " + ShellQuote(dir.File("page.png")) + " -format %wx%h info:")),
            "5100x6600");
  // The rasteriser may blur the far edges by one pixel.
  const std::string box =
      TrimLineEnds(CaptureOutput("convert " + ShellQuote(dir.File("page.png")) + " -trim -format %wx%h%O info:"));
  int w = 0, h = 0, x = 0, y = 0;
  ASSERT_EQ(std::sscanf(box.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y), 4) << box;
  // (1 + 2.25) inches * 600 = 1950. The near edges must match exactly; only the size gets a
  // tolerance.
  EXPECT_EQ(x, 1950);
  EXPECT_EQ(y, 600);
  EXPECT_NEAR(w, 1200, 1);
  EXPECT_NEAR(h, 600, 1);
}

// Printing must leave an attached palette picture in its 8-bit format with the same pixels,
// whether or not a print filter is set.
TEST(PrintImage, AttachedEightBitPictureStaysAsItWas) {
  TImage image;
  TBitmap* b = image.Picture()->Bitmap();
  b->SetPixelFormat(pf8bit);
  b->SetSize(20, 10);
  std::vector<TRGBQuad> table(256);
  for (int i = 0; i < 256; ++i) table[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 0};
  b->SetColorTable(table);
  // x * 10 + y gives each of the 200 pixels its own index, 0 to 199, so a moved or altered pixel
  // shows up in the final comparison.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) b->ScanLine(y)[x] = uint8_t(x * 10 + y);
  const QImage before = b->ToQImage();
  TVizidAdIO io;
  io.SetAttachedTImage(&image);
  io.Params().DpiX = io.Params().DpiY = 300;
  for (TResampleFilter f : {rfFastLinear, rfNone}) {
    io.SetPrintFilter(f);
    QImage page = Page(200, 200);
    TCanvas canvas(&page);
    // 0.01 inch at 600 dpi is 6 device pixels, so the 20 x 10 picture shrinks both ways; size 3
    // does not keep its aspect.
    io.PrintImage(&canvas, 0, 0, 0, 0, 0, 0, 3, 0.01, 0.01, 2.0);
    EXPECT_EQ(Drawn(page), QRect(0, 0, 6, 6));
  }
  EXPECT_EQ(b->PixelFormat(), pf8bit);
  EXPECT_EQ(b->ToQImage(), before);
}

// ---------------------------------------------------------------------------
// Resolution adjustment

namespace {
// Input size and resolution, then what both the bitmap and the parameters must hold afterwards.
struct AdjustCase {
  const char* what;
  int32_t w, h, dpiX, dpiY;
  int32_t wantW, wantH, wantDpiX, wantDpiY;
};
// The side with fewer pixels is rescaled to the other side's resolution, and the result is
// truncated: 1100 * 204 / 98 = 2289.8 gives 2289. Equal, zero or negative resolutions change
// nothing. Neither do the extreme pairs, where 3000 rows would become 3000 / 65535, less than one,
// or 3000 * 65535, about 196 million.
const AdjustCase kAdjust[] = {
    {"height rescaled", 100, 50, 100, 200, 100, 25, 100, 100},
    {"width rescaled", 50, 100, 100, 200, 100, 100, 200, 200},
    {"fax page", 1728, 1100, 204, 98, 1728, 2289, 204, 204},
    {"equal", 40, 30, 150, 150, 40, 30, 150, 150},
    {"zero", 40, 30, 0, 150, 40, 30, 0, 150},
    {"negative", 40, 30, 100, -200, 40, 30, 100, -200},
    {"1 x 65535", 4000, 3000, 1, 65535, 4000, 3000, 1, 65535},
    {"65535 x 1", 4000, 3000, 65535, 1, 4000, 3000, 65535, 1},
};
}  // namespace

TEST(AdjustDPI, FunctionTable) {
  SetAlignedAllocFailAbove(size_t{64} << 20);  // no case may ask for a large block
  for (const AdjustCase& c : kAdjust) {
    for (bool filtered : {false, true}) {
      TIEBitmap src(c.w, c.h, ie1g);
      TIOParamsVals params(nullptr);
      params.Width = c.w;
      params.Height = c.h;
      params.DpiX = c.dpiX;
      params.DpiY = c.dpiY;
      TIEBitmap* out = AdjustDPI(&src, &params, filtered);
      // AdjustDPI returns either its argument or a new bitmap that the caller must delete. src
      // lives on the stack, so ownership is taken only when the pointers differ.
      std::unique_ptr<TIEBitmap> owned(out != &src ? out : nullptr);
      const bool changes = c.wantW != c.w || c.wantH != c.h;
      EXPECT_EQ(out != &src, changes) << c.what;
      EXPECT_EQ(out->Width(), c.wantW) << c.what;
      EXPECT_EQ(out->Height(), c.wantH) << c.what;
      EXPECT_EQ(params.Width, c.wantW) << c.what;
      EXPECT_EQ(params.Height, c.wantH) << c.what;
      EXPECT_EQ(params.DpiX, c.wantDpiX) << c.what;
      EXPECT_EQ(params.DpiY, c.wantDpiY) << c.what;
      if (changes) {
        // The filtered path turns 1-bit input into 24-bit RGB, while the unfiltered one keeps the
        // format.
        EXPECT_EQ(out->PixelFormat(), filtered ? ie24RGB : ie1g) << c.what;
        EXPECT_DOUBLE_EQ(params.EXIF_XResolution, c.wantDpiX);
      }
    }
  }
  // The checks in the loop are EXPECTs, which carry on after a failure, so this reset is reached.
  // An ASSERT there would return early and leave the limit set for later tests.
  SetAlignedAllocFailAbove(0);
  // An empty bitmap comes back as it is even though the resolutions differ, and the parameters
  // stay as they were.
  TIEBitmap empty;
  TIOParamsVals params(nullptr);
  params.Width = 10;
  params.Height = 5;
  params.DpiX = 100;
  params.DpiY = 200;
  EXPECT_EQ(AdjustDPI(&empty, &params, false), &empty);
  EXPECT_EQ(params.DpiY, 200);
}

// Without the filter each listed format is kept. With it, 16-bit gray and 48-bit RGB survive,
// while 8-bit gray, palette and CMYK become 24-bit RGB.
TEST(AdjustDPI, FormatsPalettesAndAlphaFollow) {
  struct Case {
    TIEPixelFormat format;
    bool filtered;
    TIEPixelFormat want;
  } cases[] = {
      {ie1g, false, ie1g},       {ie8p, false, ie8p},       {ie16g, false, ie16g},   {ie24RGB, false, ie24RGB},
      {ie16g, true, ie16g},      {ieRGB48, true, ieRGB48},  {ie8g, true, ie24RGB},   {ie8p, true, ie24RGB},
      {ieCMYK, true, ie24RGB},
  };
  for (const Case& c : cases) {
    TIEBitmap src(40, 20, c.format);
    if (c.format == ie8p) {
      src.SetPaletteColor(3, 0x123456);
      src.Fill(3);
    } else if (c.format == ie16g) {
      // 40000 does not fit in 8 bits, so finding it again shows that the samples were not narrowed
      // on the way.
      src.Fill(40000);
    }
    // Two opposite corners get their own alpha values, to show that the channel is scaled along
    // with the pixels.
    src.SetAlpha(0, 0, 7);
    src.SetAlpha(39, 19, 9);
    TIEBitmap before;
    before.Assign(&src);
    TIOParamsVals params(nullptr);
    params.Width = 40;
    params.Height = 20;
    params.DpiX = 100;
    params.DpiY = 50;  // the height doubles
    std::unique_ptr<TIEBitmap> out(AdjustDPI(&src, &params, c.filtered));
    ASSERT_NE(out.get(), &src);
    EXPECT_EQ(out->PixelFormat(), c.want) << c.format << " " << c.filtered;
    EXPECT_EQ(out->Height(), 40);
    if (c.want == ie8p) { EXPECT_EQ(out->GetPaletteColor(3), src.GetPaletteColor(3)); }
    if (c.want == ie16g) { EXPECT_EQ(out->GetPixelWord(20, 20), 40000); }
    ASSERT_TRUE(out->HasAlphaChannel());
    EXPECT_EQ(out->GetAlpha(0, 0), 7);
    // Rows 0 and 1 both come from source row 0, as row 39 comes from row 19. The alpha values are
    // repeated unblended, in the filtered cases too.
    EXPECT_EQ(out->GetAlpha(0, 1), 7);
    EXPECT_EQ(out->GetAlpha(39, 39), 9);
    // The source is untouched.
    EXPECT_EQ(src.PixelFormat(), c.format);
    EXPECT_EQ(src.Height(), 20);
  }
}

// The width is the shorter side here: 50 * 200 / 100 = 100 columns, with both resolutions at 200.
// The attached view and the EXIF resolution fields must follow.
TEST(AdjustDPI, ComponentKeepsAlphaAndTellsTheView) {
  THeadlessView view;
  TVizidAdIO io;
  io.SetAttachedVizidAd(&view);
  TIEBitmap* b = io.IEBitmap();
  b->Allocate(50, 100, ie24RGB);
  b->Fill(0x00FF8000);
  b->SetAlpha(49, 99, 33);
  io.Params().Width = 50;
  io.Params().Height = 100;
  io.Params().SetDpiX(100);
  io.Params().SetDpiY(200);
  io.AdjustDPI();
  EXPECT_EQ(io.IEBitmap()->Width(), 100);
  EXPECT_EQ(io.IEBitmap()->Height(), 100);
  // Column 99 of the doubled width comes from source column 49, where the alpha was set.
  EXPECT_EQ(io.IEBitmap()->GetAlpha(99, 99), 33);
  EXPECT_EQ(io.Params().DpiX, 200);
  EXPECT_EQ(io.Params().DpiY, 200);
  EXPECT_EQ(view.DpiX(), 200);
  EXPECT_EQ(view.DpiY(), 200);
  EXPECT_DOUBLE_EQ(io.Params().EXIF_XResolution, 200);
  EXPECT_DOUBLE_EQ(io.Params().EXIF_YResolution, 200);
}

TEST(AdjustDPI, LoadsAdjustWhenAsked) {
  TempDir dir;
  {
    TVizidAdIO io;
    io.IEBitmap()->Allocate(60, 30, ie24RGB);
    io.IEBitmap()->Fill(0x00336699);
    io.Params().SetDpiX(100);
    io.Params().SetDpiY(300);
    io.SaveToFile(dir.File("a.png"));
    ASSERT_FALSE(io.Aborting());
  }
  // The control: without the option the file loads with its 30 rows, so the 10 rows below come
  // from the adjustment and not from saving.
  TVizidAdIO plain;
  plain.LoadFromFile(dir.File("a.png"));
  ASSERT_FALSE(plain.Aborting());
  EXPECT_EQ(plain.IEBitmap()->Height(), 30);
  TVizidAdIO adjusting;
  // The option acts during loading, so it has to be set before LoadFromFile.
  adjusting.SetAutoAdjustDPI(true);
  adjusting.LoadFromFile(dir.File("a.png"));
  ASSERT_FALSE(adjusting.Aborting());
  // The shorter side takes the other resolution: 30 rows at 300 dpi are 10 at 100.
  EXPECT_EQ(adjusting.IEBitmap()->Width(), 60);
  EXPECT_EQ(adjusting.IEBitmap()->Height(), 10);
  EXPECT_EQ(adjusting.Params().DpiY, 100);
  EXPECT_EQ(adjusting.Params().Height, 10);
}

}  // namespace test_print
