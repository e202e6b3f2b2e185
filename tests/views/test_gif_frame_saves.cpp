// A composed GIF frame of more than 256 colours, saved from the palette (and
// converted by imgtool) by every writer of the format registry that holds
// 24-bit colour without loss, reads back equal to the item: the record read
// from the GIF (one sample of 8 bits) never narrows the picture to a palette. The writers come
// from the registry: one the table does not describe fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iefileformats.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "tests/common/composed_gifs.h"
#include "tests/common/ordinary_files.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace test_gif_frame_saves {
namespace {

using ordinaryfiles::ImgtoolPath;

// How a saved file is read back.
enum class TReadBack {
  Ours,        // the I/O component's reader
  Pdf,         // pdfimages -png, then Pillow
  PostScript,  // Ghostscript to PDF with images kept lossless, then as Pdf
};

struct TRow {
  TIEFileFormatId type;
  const char* ext;
  TReadBack readBack;
  const char* why;  // not saved here: why the format cannot keep such a frame whole
};

const TRow kRows[] = {
    {ioTIFF, "tif", TReadBack::Ours, nullptr},
    {ioPNG, "png", TReadBack::Ours, nullptr},
    {ioBMP, "bmp", TReadBack::Ours, nullptr},
    {ioPCX, "pcx", TReadBack::Ours, nullptr},
    {ioDCX, "dcx", TReadBack::Ours, nullptr},
    {ioTGA, "tga", TReadBack::Ours, nullptr},
    {ioPXM, "ppm", TReadBack::Ours, nullptr},
    {ioICO, "ico", TReadBack::Ours, nullptr},
    {ioPSD, "psd", TReadBack::Ours, nullptr},
    {ioJP2, "jp2", TReadBack::Ours, nullptr},
    {ioJ2K, "j2k", TReadBack::Ours, nullptr},
    {ioPDF, "pdf", TReadBack::Pdf, nullptr},
    {ioPS, "ps", TReadBack::PostScript, nullptr},
    {ioGIF, "gif", TReadBack::Ours, "a table of 256 colours at most"},
    {ioJPEG, "jpg", TReadBack::Ours, "lossy"},
    {ioHDP, "wdp", TReadBack::Ours, "lossy at its default quality"},
    {ioWBMP, "wbmp", TReadBack::Ours, "black and white"},
    {ioBMPRAW, "", TReadBack::Ours, "raw pixels need a layout the caller sets"},
    {ioIEV, "", TReadBack::Ours, "object files are written by the views"},
    {ioLYR, "", TReadBack::Ours, "layer files are written by the views"},
    {ioALL, "", TReadBack::Ours, "layer and object files are written by the views"},
};

std::string Rgb(TIEBitmap& b) {
  std::string out;
  out.reserve(size_t(b.Width()) * size_t(b.Height()) * 3);
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelAsRGB(x, y);
      out += char(c.r);
      out += char(c.g);
      out += char(c.b);
    }
  return out;
}

// The first image of a PDF (or of a PostScript file made one by Ghostscript)
// as RGB bytes, "" when none.
std::string PdfImageRgb(const std::string& file, bool postScript) {
  std::string pdf = file;
  if (postScript) {
    pdf = file + ".pdf";
    RunTool("gs -q -dSAFER -sDEVICE=pdfwrite -dAutoFilterColorImages=false -dColorImageFilter=/FlateEncode "
            "-dDownsampleColorImages=false -o " +
            ShellQuote(pdf) + " " + ShellQuote(file) + " 2>/dev/null");
  }
  const std::string raw = file + ".rgb";
  const char* script =
      "import sys, glob, subprocess\n"
      "from PIL import Image\n"
      "subprocess.run(['pdfimages', '-png', sys.argv[1], sys.argv[1] + '-img'], capture_output=True)\n"
      "parts = sorted(glob.glob(sys.argv[1] + '-img-*.png'))\n"
      "if parts: open(sys.argv[2], 'wb').write(Image.open(parts[0]).convert('RGB').tobytes())\n";
  if (RunTool("/usr/bin/python3 -c " + ShellQuote(script) + " " + ShellQuote(pdf) + " " + ShellQuote(raw)) != 0)
    return {};
  return ReadFileBytes(raw);
}

// The saved file read back (as the row says) is the item's picture exactly.
void ExpectHolds(const TRow& row, const std::string& file, TIEBitmap& item, const std::string& want) {
  std::string got;
  if (row.readBack == TReadBack::Ours) {
    TVizidAdIO io;
    io.LoadFromFile(file);
    ASSERT_FALSE(io.Aborting()) << "our reader cannot read " << file;
    ASSERT_EQ(io.IEBitmap()->Width(), item.Width());
    ASSERT_EQ(io.IEBitmap()->Height(), item.Height());
    got = Rgb(*io.IEBitmap());
  } else {
    got = PdfImageRgb(file, row.readBack == TReadBack::PostScript);
  }
  ASSERT_EQ(got.size(), want.size()) << "the picture's size";
  size_t differ = 0;
  for (size_t k = 0; k < want.size(); k += 3)
    if (want.compare(k, 3, got, k, 3) != 0) ++differ;
  EXPECT_EQ(differ, 0u) << "pixels differ from the item; the file holds " << composedgifs::ColourCount(got)
                        << " colours, the item " << composedgifs::ColourCount(want);
}

TEST(GifFrameSaves, EveryLosslessWriterKeepsAComposedFrameOfMoreThan256Colours) {
  std::vector<std::string> tools = composedgifs::Tools();
  for (const char* t : {"pdfimages", "gs"}) tools.push_back(t);
  for (const std::string& t : tools)
    if (!HaveTool(t)) LUMARIS_MISSING() << t << " not found";
  LUMARIS_REQUIRE_PYTHON("PIL");
  TempDir dir;
  ASSERT_TRUE(composedgifs::Make(dir.Path()));

  TVizidAdMView palette;
  palette.GetMIO()->LoadFromFileAuto(dir.File("sprites.gif"));
  ASSERT_FALSE(palette.GetMIO()->Aborting());
  ASSERT_GT(palette.ImageCount(), 1);
  const int32_t last = palette.ImageCount() - 1;
  TIEBitmap item;
  palette.CopyToIEBitmap(last, &item);
  const std::string want = Rgb(item);
  ASSERT_GT(composedgifs::ColourCount(want), 256u) << "the fixture's frame holds no more than a table";
  TIOParamsVals record;
  record.Assign(*palette.GetMIO()->Params(last));
  ASSERT_EQ(record.FileType, ioGIF);

  for (int i = 0; i < IEFileFormatCount(); ++i) {
    TIEFileFormatInfo* e = IEFileFormatGet(i);
    if (!e->WriteFunction.load()) continue;
    const TRow* row = nullptr;
    for (const TRow& r : kRows)
      if (r.type == e->FileType) row = &r;
    if (!row) {
      ADD_FAILURE() << "the writer of \"" << e->FullName << "\" (type " << int(e->FileType) << ") has no row";
      continue;
    }
    if (row->why) continue;
    SCOPED_TRACE(row->ext);
    // The item's record as its load left it, as each save finds it; an icon
    // of the image's own size.
    TIOParamsVals* p = palette.GetMIO()->Params(last);
    p->Assign(record);
    if (row->type == ioICO) {
      p->ICO_Sizes.fill(TIOICOSize{});
      p->ICO_BitCounts.fill(0);
      p->ICO_Sizes[0] = TIOICOSize{item.Width(), item.Height()};
    }
    const std::string file = dir.File(std::string("frame.") + row->ext);
    std::string error;
    ASSERT_TRUE(palette.SaveImageToFile(last, file, &error)) << error;
    ExpectHolds(*row, file, item, want);
    // The same frame converted by imgtool, whose record is the GIF's too (an
    // icon of it takes the icon sizes the record names, which imgtool
    // cannot set).
    if (row->type == ioICO) continue;
    const std::string converted = dir.File(std::string("imgtool.") + row->ext);
    ASSERT_EQ(RunTool(ShellQuote(ImgtoolPath()) + " convert " + ShellQuote(dir.File("sprites.gif")) + " " +
                      ShellQuote(converted) + " --frame " + std::to_string(last)),
              0);
    SCOPED_TRACE("imgtool convert");
    ExpectHolds(*row, converted, item, want);
  }
}

}  // namespace
}  // namespace test_gif_frame_saves
