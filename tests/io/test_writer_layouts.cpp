// Every writer of the format registry keeps every source layout's colours:
// one-colour 1-bit palettes (black, and a mid colour), a two-colour 1-bit
// palette of neither black nor white, 4-bit and 8-bit colour palettes, 8-bit
// and 16-bit gray, RGB and RGBA, each read by the I/O component from a PNG
// Pillow wrote and saved with the record the load left. What was written is
// read back by an independent reader (ImageMagick, OpenJPEG, poppler,
// Ghostscript, jxrlib, Pillow for Photoshop's alpha) and compared with the
// image in memory: lossless writers give its colours exactly (a format
// without alpha shows the image over white, GIF keeps alpha from half up as
// opaque), lossy ones within a stated PSNR, 1-bit formats keep black black, white white and a
// flat image on its side of mid-gray. The writers come from the registry: one
// the table below does not describe fails the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "core/ieparams.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/testutil.h"

namespace test_writer_layouts {
namespace {

constexpr int kW = 32, kH = 24;

// How a written file is read back.
enum class TOracle {
  Magick,     // ImageMagick's convert, first image
  OpenJPEG,   // opj_decompress, then ImageMagick
  Pdf,        // pdfimages -png, the image (and its soft mask)
  PostScript, // Ghostscript to PDF with images kept lossless, then pdfimages
  Pillow,     // Pillow (ImageMagick 6 drops a Photoshop file's alpha)
  JxrLib,     // JxrDecApp, then ImageMagick
  None,       // not an image writer of the I/O component
};

// What the format keeps of alpha.
enum class TAlpha {
  None,    // shown over white
  Full,
  Binary,  // transparent below half, opaque from half up
  Unread,  // kept where the independent reader ignores it (a 32-bit BMP's fourth byte): colours as stored
};

struct TWriterRow {
  TIEFileFormatId type;
  const char* ext;
  TOracle oracle;
  double minDb;       // 0: lossless (exact colours); else the least PSNR over red, green, blue
  TAlpha alpha;
  bool bilevel;       // holds black and white only
  bool gray;          // holds gray only: the source's gray levels (within 1), RGB equal
  int maxColours;     // a palette-only format: more colours than this are reduced (lossy, minDb below)
};

// Lossy bounds: JPEG at the record's quality from these small sharp-edged
// images, HD Photo at its default quality, a 256-colour palette of an image
// with more colours.
constexpr double kJpegDb = 25, kHdpDb = 35, kPaletteDb = 28;

const TWriterRow kWriters[] = {
    {ioTIFF, "tif", TOracle::Magick, 0, TAlpha::Full, false, false, 0},
    {ioGIF, "gif", TOracle::Magick, 0, TAlpha::Binary, false, false, 256},
    {ioJPEG, "jpg", TOracle::Magick, kJpegDb, TAlpha::None, false, false, 0},
    {ioPCX, "pcx", TOracle::Magick, 0, TAlpha::None, false, false, 0},
    {ioBMP, "bmp", TOracle::Magick, 0, TAlpha::Unread, false, false, 0},
    {ioICO, "ico", TOracle::Magick, 0, TAlpha::Full, false, false, 0},
    {ioPNG, "png", TOracle::Magick, 0, TAlpha::Full, false, false, 0},
    {ioTGA, "tga", TOracle::Magick, 0, TAlpha::Full, false, false, 0},
    // The portable map's name may ask for a kind: .ppm colour, .pgm gray,
    // .pbm black and white.
    {ioPXM, "ppm", TOracle::Magick, 0, TAlpha::None, false, false, 0},
    {ioPXM, "pgm", TOracle::Magick, 0, TAlpha::None, false, true, 0},
    {ioPXM, "pbm", TOracle::Magick, 0, TAlpha::None, true, false, 0},
    {ioWBMP, "wbmp", TOracle::Magick, 0, TAlpha::None, true, false, 0},
    {ioJP2, "jp2", TOracle::OpenJPEG, 0, TAlpha::Full, false, false, 0},
    {ioJ2K, "j2k", TOracle::OpenJPEG, 0, TAlpha::Full, false, false, 0},
    {ioPS, "ps", TOracle::PostScript, 0, TAlpha::None, false, false, 0},
    {ioPDF, "pdf", TOracle::Pdf, 0, TAlpha::None, false, false, 0},
    {ioDCX, "dcx", TOracle::Magick, 0, TAlpha::None, false, false, 0},
    {ioPSD, "psd", TOracle::Pillow, 0, TAlpha::Full, false, false, 0},
    {ioHDP, "hdp", TOracle::JxrLib, kHdpDb, TAlpha::None, false, false, 0},
    // Raw pixels need a layout the caller sets, and the object and layer
    // files are written by the views: the component refuses to save an image
    // in them (Aborting, nothing written).
    {ioBMPRAW, "", TOracle::None, 0, TAlpha::None, false, false, 0},
    {ioIEV, "iev", TOracle::None, 0, TAlpha::None, false, false, 0},
    {ioLYR, "lyr", TOracle::None, 0, TAlpha::None, false, false, 0},
    {ioALL, "all", TOracle::None, 0, TAlpha::None, false, false, 0},
};

// The source layouts, written by Pillow as PNG files of kW x kH pixels. Each
// palette is a smooth ramp indexed in broad stripes, so JPEG keeps it well
// enough for a PSNR bound to catch lost colours.
// The last is a GIF whose 255 colours fill its table beside the transparent
// entry.
const char* const kLayouts[] = {"black1.png", "mid1.png", "pair1.png", "pal4.png", "pal8.png",
                                "gray8.png",  "gray16.png", "rgb.png", "rgba.png", "clear8.gif"};

const char* const kMakeSources = R"PY(
import sys
from PIL import Image
W, H = 32, 24
d = sys.argv[1]
def pal(n, f): return [v for i in range(n) for v in f(i)]
im = Image.new('P', (W, H), 0); im.putpalette([0, 0, 0, 255, 255, 255]); im.save(d + '/src-black1.png', bits=1)
im = Image.new('P', (W, H), 0); im.putpalette([0, 128, 0, 255, 255, 255]); im.save(d + '/src-mid1.png', bits=1)
im = Image.new('P', (W, H), 0); im.putpalette([30, 60, 90, 200, 220, 240])
for y in range(H):
  for x in range(W): im.putpixel((x, y), (x // 8 + y // 8) % 2)
im.save(d + '/src-pair1.png', bits=1)
im = Image.new('P', (W, H), 0); im.putpalette(pal(16, lambda i: (i * 16, 240 - i * 12, 60 + i * 8)))
for y in range(H):
  for x in range(W): im.putpixel((x, y), (x // 4 + y // 12 * 8) % 16)
im.save(d + '/src-pal4.png', bits=4)
im = Image.new('P', (W, H), 0); im.putpalette(pal(192, lambda i: (i, 255 - i, (i * 2) % 256)))
for y in range(H):
  for x in range(W): im.putpixel((x, y), x * 4 + y // 4 * 2)
im.save(d + '/src-pal8.png')
im = Image.new('L', (W, H))
im.putdata([x * 8 + y // 2 for y in range(H) for x in range(W)]); im.save(d + '/src-gray8.png')
im = Image.new('I;16', (W, H))
im.putdata([x * 2048 + y * 85 + 40 for y in range(H) for x in range(W)]); im.save(d + '/src-gray16.png')
im = Image.new('RGB', (W, H))
im.putdata([(x * 8, y * 10, 255 - x * 4 - y * 2) for y in range(H) for x in range(W)]); im.save(d + '/src-rgb.png')
im = Image.new('RGBA', (W, H))
im.putdata([(x * 8, y * 10, 255 - x * 4 - y * 2, 0 if x < 8 else 255 if x >= 24 else 40 + y * 8)
            for y in range(H) for x in range(W)])
im.save(d + '/src-rgba.png')
im = Image.new('P', (W, H), 0); im.putpalette(pal(256, lambda i: (i, 255 - i, 255 - i // 2)))
im.putdata([x + y // 3 * 32 for y in range(H) for x in range(W)])
im.save(d + '/src-clear8.gif', transparency=255)
)PY";

// Reads back every listed file ("oracle path output" a line) into kW x kH
// RGBA bytes at output; a file no reader took leaves no output. Two at a
// time, the oracles being separate programs.
const char* const kReadBack = R"PY(
import sys, subprocess, glob, os
from concurrent.futures import ThreadPoolExecutor
from PIL import Image
W, H = 32, 24
def run(*a): return subprocess.run(list(a), capture_output=True)
def magick(path, out):
  r = run('/usr/bin/convert', path + '[0]', '-depth', '8', 'rgba:' + out)
  return r.returncode == 0
def pdf(path, out):
  run('pdfimages', '-png', path, path + '-img')
  parts = sorted(glob.glob(path + '-img-*.png'))
  if not parts: return False
  im = Image.open(parts[0]).convert('RGBA')
  if len(parts) > 1: im.putalpha(Image.open(parts[1]).convert('L'))
  open(out, 'wb').write(im.tobytes())
  return True
def one(line):
  kind, path, out = line.split('\t')
  if kind == 'Magick': magick(path, out)
  elif kind == 'OpenJPEG':
    run('opj_decompress', '-i', path, '-o', path + '.png')
    if os.path.exists(path + '.png'): magick(path + '.png', out)
  elif kind == 'Pdf': pdf(path, out)
  elif kind == 'PostScript':
    run('gs', '-q', '-dSAFER', '-sDEVICE=pdfwrite', '-dAutoFilterColorImages=false', '-dAutoFilterGrayImages=false',
        '-dColorImageFilter=/FlateEncode', '-dGrayImageFilter=/FlateEncode', '-dDownsampleColorImages=false',
        '-dDownsampleGrayImages=false', '-dDownsampleMonoImages=false', '-o', path + '.pdf', path)
    if os.path.exists(path + '.pdf'): pdf(path + '.pdf', out)
  elif kind == 'Pillow':
    open(out, 'wb').write(Image.open(path).convert('RGBA').tobytes())
  elif kind == 'JxrLib':
    run('JxrDecApp', '-i', path, '-o', path + '.bmp')
    if os.path.exists(path + '.bmp'): magick(path + '.bmp', out)
  if os.path.exists(out) and os.path.getsize(out) != W * H * 4: os.remove(out)
with ThreadPoolExecutor(2) as pool: list(pool.map(one, [l for l in open(sys.argv[1]).read().split('\n') if l]))
)PY";

const char* OracleName(TOracle o) {
  switch (o) {
    case TOracle::Magick: return "Magick";
    case TOracle::OpenJPEG: return "OpenJPEG";
    case TOracle::Pdf: return "Pdf";
    case TOracle::PostScript: return "PostScript";
    case TOracle::Pillow: return "Pillow";
    case TOracle::JxrLib: return "JxrLib";
    case TOracle::None: break;
  }
  return "";
}

bool HaveOracles() {
  if (!HaveTool("/usr/bin/python3") || RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) return false;
  for (const char* t : {"/usr/bin/convert", "opj_decompress", "pdfimages", "gs"})
    if (!HaveTool(t)) return false;
  return true;
}

struct TPixels {
  std::vector<uint8_t> rgba;  // kW * kH * 4
  uint8_t R(int i) const { return rgba[size_t(i) * 4]; }
  uint8_t G(int i) const { return rgba[size_t(i) * 4 + 1]; }
  uint8_t B(int i) const { return rgba[size_t(i) * 4 + 2]; }
  uint8_t A(int i) const { return rgba[size_t(i) * 4 + 3]; }
  int Gray(int i) const { return IEGrayOf(R(i), G(i), B(i)); }
};

// The image the writer was given, as RGBA (opaque without an alpha channel).
TPixels InMemory(TIEBitmap& b) {
  TPixels p;
  p.rgba.resize(size_t(kW) * kH * 4);
  TIEBitmap* alpha = b.HasAlphaChannel() ? b.GetAlphaChannel() : nullptr;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const TRGB c = b.GetPixelAsRGB(x, y);
      uint8_t* d = &p.rgba[(size_t(y) * kW + x) * 4];
      d[0] = c.r;
      d[1] = c.g;
      d[2] = c.b;
      d[3] = alpha ? alpha->GetScanline(y)[x] : 255;
    }
  return p;
}

int ColourCount(const TPixels& p) {
  std::set<uint32_t> c;
  for (int i = 0; i < kW * kH; ++i) c.insert(uint32_t(p.R(i)) << 16 | uint32_t(p.G(i)) << 8 | p.B(i));
  return int(c.size());
}

// PSNR of red, green and blue over the pixels that count (99 when equal).
double Psnr(const TPixels& a, const TPixels& b, const std::vector<bool>& counts) {
  double se = 0;
  int64_t n = 0;
  for (int i = 0; i < kW * kH; ++i) {
    if (!counts[size_t(i)]) continue;
    for (int c = 0; c < 3; ++c) {
      const double d = double(a.rgba[size_t(i) * 4 + c]) - double(b.rgba[size_t(i) * 4 + c]);
      se += d * d;
    }
    n += 3;
  }
  if (se == 0 || n == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// The image composed over white, as a format without alpha shows it.
TPixels OverWhite(const TPixels& p) {
  TPixels o = p;
  for (size_t i = 0; i < o.rgba.size(); i += 4) {
    const int a = o.rgba[i + 3];
    for (int c = 0; c < 3; ++c) o.rgba[i + c] = uint8_t(255 - ((255 - o.rgba[i + c]) * a + 127) / 255);
    o.rgba[i + 3] = 255;
  }
  return o;
}

// One saved file's verdict, empty when it keeps the layout as the row says.
// A format without alpha shows the image over white.
std::string Judge(const TWriterRow& row, const TPixels& given, const TPixels& got) {
  const TPixels src = row.alpha == TAlpha::None ? OverWhite(given) : given;
  // (Unread: a 32-bit BMP; other depths are judged as None by the caller.)
  const int n = kW * kH;
  const bool srcAlpha = [&] {
    for (int i = 0; i < n; ++i)
      if (src.A(i) != 255) return true;
    return false;
  }();
  if (row.bilevel) {
    // Black and white only; an image of one or two colours keeps them apart
    // (the lighter white) or, flat, its side of mid-gray; black stays black
    // and white stays white in any image.
    const int colours = ColourCount(src);
    int lightest = 0, darkest = 255;
    for (int i = 0; i < n; ++i) {
      lightest = std::max(lightest, src.Gray(i));
      darkest = std::min(darkest, src.Gray(i));
    }
    for (int i = 0; i < n; ++i) {
      const int g = got.Gray(i);
      if (got.R(i) != got.G(i) || got.G(i) != got.B(i) || (g != 0 && g != 255))
        return "pixel " + std::to_string(i) + " is neither black nor white";
      bool white;
      if (src.Gray(i) == 0) white = false;
      else if (src.Gray(i) == 255) white = true;
      else if (colours == 1) white = src.Gray(i) >= 128;
      else if (colours == 2) white = src.Gray(i) == lightest && lightest != darkest;
      else continue;
      if ((g == 255) != white) return "pixel " + std::to_string(i) + " is on the wrong side";
    }
    return {};
  }
  if (row.gray) {
    for (int i = 0; i < n; ++i)
      if (got.R(i) != got.G(i) || got.G(i) != got.B(i) || std::abs(got.R(i) - src.Gray(i)) > 1)
        return "pixel " + std::to_string(i) + " of gray " + std::to_string(src.Gray(i)) + " became (" +
               std::to_string(got.R(i)) + "," + std::to_string(got.G(i)) + "," + std::to_string(got.B(i)) + ")";
    return {};
  }
  std::vector<bool> counts(size_t(n), true);
  if (row.alpha == TAlpha::Binary && srcAlpha) {
    // Alpha below half is transparent, from half up opaque with its colour.
    for (int i = 0; i < n; ++i) {
      if (src.A(i) < 128 && got.A(i) != 0)
        return "pixel " + std::to_string(i) + " of alpha " + std::to_string(src.A(i)) + " became visible";
      if (src.A(i) >= 128 && got.A(i) != 255)
        return "pixel " + std::to_string(i) + " of alpha " + std::to_string(src.A(i)) + " became transparent";
      counts[size_t(i)] = src.A(i) >= 128;
    }
  } else if (row.alpha == TAlpha::Full) {
    for (int i = 0; i < n; ++i)
      if (src.A(i) != got.A(i))
        return "alpha of pixel " + std::to_string(i) + ": " + std::to_string(src.A(i)) + " became " +
               std::to_string(got.A(i));
    // Colour under full transparency is not the format's to keep.
    for (int i = 0; i < n; ++i) counts[size_t(i)] = src.A(i) != 0;
  }
  double minDb = row.minDb;
  if (row.maxColours > 0 && ColourCount(src) + (srcAlpha ? 1 : 0) > row.maxColours) minDb = kPaletteDb;
  const double db = Psnr(src, got, counts);
  if (minDb == 0 && db < 99) {
    for (int i = 0; i < n; ++i)
      if (counts[size_t(i)] && (src.R(i) != got.R(i) || src.G(i) != got.G(i) || src.B(i) != got.B(i)))
        return "pixel " + std::to_string(i) + " (" + std::to_string(src.R(i)) + "," + std::to_string(src.G(i)) +
               "," + std::to_string(src.B(i)) + ") became (" + std::to_string(got.R(i)) + "," +
               std::to_string(got.G(i)) + "," + std::to_string(got.B(i)) + "), " + std::to_string(db) + " dB";
  }
  if (minDb > 0 && db < minDb) return std::to_string(db) + " dB, below " + std::to_string(minDb);
  return {};
}

}  // namespace

TEST(WriterLayouts, EveryRegisteredWriterKeepsEveryLayoutsColours) {
  if (!HaveOracles()) GTEST_SKIP() << "Pillow, ImageMagick, OpenJPEG, poppler or Ghostscript missing";
  TempDir dir;
  ASSERT_EQ(RunTool("/usr/bin/python3 -c " + ShellQuote(kMakeSources) + " " + ShellQuote(dir.Path()) + " 2>&1"), 0);

  // The writers of the registry, each described by one row.
  std::vector<const TWriterRow*> writers;
  for (int i = 0; i < IEFileFormatCount(); ++i) {
    TIEFileFormatInfo* e = IEFileFormatGet(i);
    if (!e->WriteFunction.load()) continue;
    bool described = false;
    for (const TWriterRow& r : kWriters)
      if (r.type == e->FileType) {
        writers.push_back(&r);
        described = true;
      }
    if (!described)
      ADD_FAILURE() << "the writer of \"" << e->FullName << "\" (type " << int(e->FileType)
                    << ") has no row in this table";
  }
  ASSERT_FALSE(writers.empty());
  const bool haveJxr = HaveTool("JxrDecApp");

  struct TSaved {
    std::string layout, file, readBack;
    const TWriterRow* row;
    TPixels source;
  };
  std::vector<TSaved> saved;
  std::string list;
  for (const char* layout : kLayouts) {
    const std::string src = dir.File("src-" + std::string(layout));
    const std::string name = std::string(layout).substr(0, std::string(layout).find('.'));
    for (const TWriterRow* row : writers) {
      SCOPED_TRACE(name + " as " + (row->ext[0] ? row->ext : "raw"));
      TVizidAdIO io;
      io.LoadFromFile(src);
      ASSERT_FALSE(io.Aborting());
      ASSERT_EQ(io.IEBitmap()->Width(), kW);
      if (row->oracle == TOracle::None) {
        TMemoryStream out;
        io.SaveToStream(out, row->type);
        EXPECT_TRUE(io.Aborting());
        EXPECT_EQ(out.Size(), 0);
        continue;
      }
      // An icon of the image's own size, at the record's depth.
      io.Params().ICO_Sizes.fill(TIOICOSize{});
      io.Params().ICO_BitCounts.fill(0);
      io.Params().ICO_Sizes[0] = TIOICOSize{kW, kH};
      const TPixels before = InMemory(*io.IEBitmap());
      const std::string file = dir.File(name + "." + row->ext);
      io.SaveToFile(file);
      ASSERT_FALSE(io.Aborting()) << "the save failed";
      // Saving leaves the image in memory as it was.
      EXPECT_EQ(InMemory(*io.IEBitmap()).rgba, before.rgba);
      if (row->oracle == TOracle::JxrLib && !haveJxr) continue;
      saved.push_back({name, file, file + ".rgba", row, before});
      list += std::string(OracleName(row->oracle)) + "\t" + file + "\t" + file + ".rgba\n";
    }
  }
  const std::string listFile = dir.File("readback.txt");
  WriteFileBytes(listFile, list);
  ASSERT_EQ(RunTool("/usr/bin/python3 -c " + ShellQuote(kReadBack) + " " + ShellQuote(listFile) + " 2>&1"), 0);

  for (const TSaved& s : saved) {
    SCOPED_TRACE(s.layout + " as " + s.row->ext);
    if (!std::filesystem::exists(s.readBack)) {
      ADD_FAILURE() << "the independent reader could not read " << s.file;
      continue;
    }
    TPixels got;
    const std::string bytes = ReadFileBytes(s.readBack);
    got.rgba.assign(bytes.begin(), bytes.end());
    TWriterRow row = *s.row;
    if (row.alpha == TAlpha::Unread) {
      // Only a 32-bit bitmap has the fourth byte; below it the image is shown over white.
      const std::string head = ReadFileBytes(s.file);
      if (head.size() < 30 || uint8_t(head[28]) != 32) row.alpha = TAlpha::None;
    }
    const std::string verdict = Judge(row, s.source, got);
    EXPECT_EQ(verdict, "");
  }
}

}  // namespace test_writer_layouts
