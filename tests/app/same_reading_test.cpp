// The program and imgtool read a file the same way: every format the
// registry can read, through "Open Image..." (each image of the file a
// palette item, the last on the Easel) and through "imgtool dump" (the
// library's load by content), gives the same size, colours and alpha. The
// rows come from the registry: a readable format added later without a row
// (or a reason it has none) fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefiletypes.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "tests/common/fewrows.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "platform/base/stream.h"
#include "views/iemview.h"
#include "views/ievect.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"
#include "views/vizidadview.h"

namespace same_reading_test {
namespace {

// An image as 8-bit RGB and alpha (255 without an alpha plane), the form
// imgtool's dump writes.
struct TRGBA {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // R, G, B, A per pixel, rows from the top
};

// Made from a bitmap as "imgtool dump" makes it: 48-bit rows by the high byte
// of each sample, other formats through the library's conversion to 24 bits.
TRGBA FromBitmap(TIEBitmap& image) {
  TRGBA out;
  out.width = image.Width();
  out.height = image.Height();
  out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  TIEBitmap rgb;
  TIEBitmap* source = &image;
  const bool wide = image.PixelFormat() == ieRGB48;
  if (image.PixelFormat() != ie24RGB && !wide) {
    if (!rgb.Allocate(image.Width(), image.Height(), ie24RGB) || !rgb.CopyAndConvertFormat(&image)) return {};
    source = &rgb;
  }
  TIEBitmap* alpha = image.HasAlphaChannel() ? image.GetAlphaChannel() : nullptr;
  for (int32_t y = 0; y < out.height; ++y) {
    uint8_t* d = out.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(out.width) * 4;
    const uint8_t* a = alpha ? alpha->GetScanline(y) : nullptr;
    for (int32_t x = 0; x < out.width; ++x, d += 4) {
      if (wide) {
        const uint16_t* px = reinterpret_cast<const uint16_t*>(source->GetScanline(y)) + 3 * x;
        d[0] = static_cast<uint8_t>(px[0] >> 8), d[1] = static_cast<uint8_t>(px[1] >> 8);
        d[2] = static_cast<uint8_t>(px[2] >> 8);
      } else {
        const TRGB& px = reinterpret_cast<const TRGB*>(source->GetScanline(y))[x];
        d[0] = px.r, d[1] = px.g, d[2] = px.b;
      }
      d[3] = a ? a[x] : 255;
    }
  }
  return out;
}

// A PAM file of imgtool's (P7, RGB_ALPHA, 8 bits); empty when it is not one.
TRGBA ReadPam(const std::string& file) {
  const std::string bytes = ReadFileBytes(file);
  const size_t end = bytes.find("ENDHDR\n");
  if (bytes.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return {};
  std::istringstream head(bytes.substr(3, end - 3));
  TRGBA out;
  std::string key;
  while (head >> key) {
    if (key == "WIDTH") head >> out.width;
    else if (key == "HEIGHT") head >> out.height;
    else head >> key;
  }
  const size_t size = static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4;
  if (bytes.size() - (end + 7) != size) return {};
  out.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(end + 7), bytes.end());
  return out;
}

// Equal size, colours and alpha; otherwise where they first differ and how
// often. Without colours under clear pixels, colours where the alpha is 0 are
// left out (a drawing's clear pixels hold the fill the caller asked for).
::testing::AssertionResult Same(const TRGBA& palette, const TRGBA& tool, bool coloursUnderClear = true) {
  if (palette.width != tool.width || palette.height != tool.height)
    return ::testing::AssertionFailure() << "the palette's image is " << palette.width << " x " << palette.height
                                         << ", imgtool's " << tool.width << " x " << tool.height;
  size_t colours = 0, alphas = 0, first = SIZE_MAX;
  for (size_t i = 0; i < palette.pixels.size(); ++i)
    if (palette.pixels[i] != tool.pixels[i] && (coloursUnderClear || i % 4 == 3 || tool.pixels[i | 3] != 0)) {
      ++(i % 4 == 3 ? alphas : colours);
      if (first == SIZE_MAX) first = i;
    }
  if (first == SIZE_MAX) return ::testing::AssertionSuccess();
  const size_t pixel = first / 4;
  return ::testing::AssertionFailure()
         << colours << " colour and " << alphas << " alpha samples differ; first at (" << pixel % tool.width << ", "
         << pixel / tool.width << ") channel " << first % 4 << ": palette " << int(palette.pixels[first])
         << ", imgtool " << int(tool.pixels[first]);
}

// A picture with a transparent corner, saved by the library's own writer for
// a format no sample file stands for.
std::string Written(TempDir& dir, const std::string& name) {
  TIEBitmap image(40, 30, ie24RGB);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x)
      image.SetPixelRGB(x, y, TRGB{static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 8),
                                   static_cast<uint8_t>((x + y) % 2 ? 200 : 30)});
  TIEBitmap* alpha = image.GetAlphaChannel();
  for (int32_t y = 0; y < 12; ++y)
    for (int32_t x = 0; x < 15; ++x) alpha->SetPixelByte(x, y, static_cast<uint8_t>(x * 10));
  alpha->Full = false;
  TVizidAdIO io;
  io.SetAttachedTIEBitmap(&image);
  const std::string file = dir.File(name);
  io.SaveToFile(file);
  EXPECT_FALSE(io.Aborting()) << name << " could not be written";
  return file;
}

// An objects file of two boxes, one half transparent, on no background.
std::string Objects(TempDir& dir) {
  TIEVObjectStore store;
  for (int k = 0; k < 2; ++k) {
    const int32_t h = store.AddNewObject();
    store.SetObjKind(h, iokBox);
    TIEVObject* o = store.GetObj(h);
    o->Left = 4 + 20 * k;
    o->Top = 3 + 6 * k;
    o->Right = 30 + 20 * k;
    o->Bottom = 22 + 6 * k;
    o->BrushColor = k ? clBlue : clRed;
    o->BrushStyle = bsSolid;
    o->Transparency = k ? 128 : 255;
  }
  TMemoryStream ms;
  IEVWriteObjectsStream(store, ms);
  const std::string file = dir.File("made.iev");
  WriteFileBytes(file, std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size())));
  return file;
}

// Layers and objects: a background, a smaller layer over it, a box on top.
std::string LayersAndObjects(TempDir& dir) {
  TVizidAdVect view;
  view.IEBitmap()->Allocate(50, 30, ie24RGB);
  view.IEBitmap()->Fill(RGB(0, 0, 255));
  view.LayersAdd();
  view.IEBitmap()->Allocate(6, 5, ie24RGB);
  view.IEBitmap()->Fill(RGB(0, 255, 0));
  view.GetLayer(1)->PosX = 40;
  view.GetLayer(1)->PosY = 2;
  const int32_t h = view.Objects().AddNewObject();
  view.Objects().SetObjKind(h, iokBox);
  TIEVObject* o = view.Objects().GetObj(h);
  o->Left = 10, o->Top = 5, o->Right = 30, o->Bottom = 24;
  o->BrushColor = clRed;
  o->BrushStyle = bsSolid;
  TMemoryStream ms;
  view.SaveLayersAndObjectsToStream(ms, -1);
  const std::string file = dir.File("made.all");
  WriteFileBytes(file, std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size())));
  return file;
}

// A script of tests/data run by the system's Python; "" when it fails.
std::string Scripted(TempDir& dir, const std::string& name, const std::string& command) {
  const std::string file = dir.File(name);
  if (RunTool("/usr/bin/python3 " + command + " >/dev/null 2>&1") != 0) return "";
  return file;
}

// The files of each readable format: samples where there are some, else made
// by the test.
struct TRow {
  TIEFileFormatId type;
  std::vector<const char*> samples;  // below the test images folder
  std::function<std::string(TempDir&)> make;
  // Drawn rather than decoded: what lies under a clear pixel is the reader's
  // fill, the background each caller asks for (the palette its own, imgtool
  // none), not a colour of the file.
  bool drawn = false;
};

const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = {
      {ioTIFF, {"pillow/tiff_16bit_RGBa.tiff", "pillow/multipage.tiff", "pillow/hopper_g4.tif",
                "pillow/tiff_strip_cmyk_jpeg.tif", "pillow/g4_orientation_6.tif"}, nullptr},
      {ioGIF, {"pillow/transparent.gif", "pillow/dispose_bgnd.gif"}, nullptr},
      {ioJPEG, {"pillow/hopper.jpg", "pillow/hopper_orientation_6.jpg", "pillow/pil_sample_cmyk.jpg"}, nullptr},
      {ioPCX, {"pillow/pil184.pcx"}, nullptr},
      {ioBMP, {"pillow/rgb32bf-rgba.bmp", "pillow/hopper_rle8.bmp"}, nullptr},
      {ioICO, {"pillow/hopper.ico", "pillow/python.ico"}, nullptr},
      {ioCUR, {"pillow/deerstalker.cur"}, nullptr},
      {ioPNG, {"pillow/transparent.png", "pillow/tiff_16bit_RGBa_target.png", "pillow/p_trns_single.png"}, nullptr},
      {ioDICOM, {"dicom/CT_small.dcm"}, nullptr},
      {ioWMF, {"pillow/drawing.wmf"}, nullptr, true},
      {ioEMF, {"pillow/drawing.emf"}, nullptr, true},
      {ioTGA, {"pillow/la.tga", "pillow/rgba16.tga"}, nullptr},
      {ioPXM, {"pillow/hopper.ppm", "pillow/hopper_1bit.pbm", "pillow/hopper_16bit.pgm"}, nullptr},
      {ioWBMP, {}, [](TempDir& d) { return Written(d, "made.wbmp"); }},
      {ioJP2, {"pillow/00r1_graya_la.jp2", "pillow/rgb_trns_ycbc.jp2"}, nullptr},
      {ioJ2K, {"pillow/16bit.cropped.j2k"}, nullptr},
      {ioDCX, {"pillow/hopper.dcx"}, nullptr},
      {ioRAW, {},
       [](TempDir& d) {
         return Scripted(d, "made.dng",
                         ShellQuote(TestDataDir() + "/raw/make_dng.py") + " " + ShellQuote(d.File("made.dng")) +
                             " 64 48");
       }},
      {ioPSD, {"pillow/rgba.psd", "pillow/negative_top_left_layer.psd", "pillow/hopper.psd"}, nullptr},
      {ioIEV, {}, Objects},
      {ioLYR, {},
       [](TempDir& d) {
         const std::string layer = Written(d, "layer.png");
         return Scripted(d, "made.lyr",
                         ShellQuote(TestDataDir() + "/layers/lyrtool.py") + " build 3 " +
                             ShellQuote(d.File("made.lyr")) + " " + ShellQuote(layer + ":0,0") + " " +
                             ShellQuote(layer + ":12,9"));
       }},
      {ioALL, {}, LayersAndObjects},
      {ioHDP, {}, [](TempDir& d) { return Written(d, "made.wdp"); }},
  };
  return rows;
}

// Readable formats that "Open Image..." cannot be given, and why.
const std::map<TIEFileFormatId, const char*>& NoRow() {
  static const std::map<TIEFileFormatId, const char*> none = {
      {ioBMPRAW, "headerless pixels: read only with a layout the caller states, never found by content"},
  };
  return none;
}

// Most items of one file compared (an animation's later frames take the
// same path as its first ones).
constexpr int32_t kMostFrames = 4;

}  // namespace

TEST(SameReading, EveryReadableFormatHasARow) {
  std::set<TIEFileFormatId> rows;
  for (const TRow& r : Rows()) rows.insert(r.type);
  for (int i = 0; i < IEFileFormatCount(); ++i) {
    TIEFileFormatInfo* info = IEFileFormatGet(i);
    if (!info || !info->ReadFunction.load()) continue;
    EXPECT_TRUE(rows.count(info->FileType) || NoRow().count(info->FileType))
        << info->FullName << " (" << int(info->FileType) << ") can be read and has no row";
  }
}

// Each file opened through the palette: every item it gave, and the Easel,
// equal to imgtool's reading of that image.
TEST(SameReading, ThePaletteAndImgtoolGiveTheSamePixelsAndAlpha) {
  const std::string tool = std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool";
  LUMARIS_REQUIRE_TOOLS(tool.c_str(), "/usr/bin/python3");
  LUMARIS_REQUIRE_PYTHON("PIL", "numpy");
  const std::string images = TestImagesDir();
  LUMARIS_REQUIRE(!images.empty()) << "test images folder not found";
  TempDir dir;
  // Under the thread sanitizer a few formats, spread (tests/common/fewrows.h):
  // the palette's open hands every file to the same worker and decoder
  // process, whatever its format; stage 1 reads them all.
  for (size_t r = 0; r < Rows().size(); ++r) {
    if (!RowRuns(r, Rows().size())) continue;
    const TRow& row = Rows()[r];
    std::vector<std::string> files;
    for (const char* s : row.samples) files.push_back(images + "/" + s);
    if (row.make) files.push_back(row.make(dir));
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      ASSERT_FALSE(file.empty()) << "format " << int(row.type) << ": the fixture could not be made";
      MainFormFixture f;
      ASSERT_TRUE(f.OpenImage(file)) << (f.Errors.empty() ? "" : f.Errors.front());
      TVizidAdMView& palette = *f.Form().VizidAdMView1;
      const int32_t items = palette.ImageCount();
      TRGBA last;
      for (int32_t i = 0; i < items && i < kMostFrames; ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        TIEBitmap item;
        palette.CopyToIEBitmap(i, &item);
        const TRGBA mine = FromBitmap(item);
        const std::string pam = dir.File("frame.pam");
        ASSERT_EQ(RunTool(ShellQuote(tool) + " dump " + ShellQuote(file) + " " + ShellQuote(pam) + " --frame " +
                          std::to_string(i) + " 2>/dev/null"),
                  0);
        EXPECT_TRUE(Same(mine, ReadPam(pam), !row.drawn));
        if (i == items - 1) last = mine;
      }
      if (items <= kMostFrames) {
        SCOPED_TRACE("the Easel");
        EXPECT_TRUE(Same(FromBitmap(*f.Easel().IEBitmap()), last));
      }
    }
  }
}

// The program's Open Image reads in a decoder process: an unedited CMYK page
// saved from the palette writes the file's own inks again, as often as it is
// saved (separating the colours the reader made anew drifts with each save).
TEST(SameReading, AnUneditedCMYKPageSavesItsOwnInks) {
  LUMARIS_REQUIRE_TOOLS("/usr/bin/convert");
  TempDir dir;
  const std::string src = dir.File("cmyk.tif");
  ASSERT_EQ(RunTool("/usr/bin/convert -size 48x40 gradient:'rgb(230,40,30)-rgb(20,90,220)' -colorspace CMYK "
                    "-depth 8 -compress lzw " + ShellQuote(src)),
            0);
  auto inks = [&dir](const std::string& file) {
    const std::string raw = dir.File("inks.cmyk");
    if (RunTool("/usr/bin/convert " + ShellQuote(file) + " -depth 8 cmyk:" + ShellQuote(raw) + " 2>/dev/null") != 0)
      return std::string("unreadable");
    return ReadFileBytes(raw);
  };
  const std::string want = inks(src);
  std::string from = src;
  for (int generation = 1; generation <= 2; ++generation) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    MainFormFixture f;
    ASSERT_TRUE(f.OpenImage(from)) << (f.Errors.empty() ? "" : f.Errors.front());
    const std::string out = dir.File("gen" + std::to_string(generation) + ".tif");
    ASSERT_TRUE(f.Form().VizidAdMView1->SaveImageToFile(0, out));
    EXPECT_TRUE(inks(out) == want);
    from = out;
  }
}

}  // namespace same_reading_test
