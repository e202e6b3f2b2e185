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
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "core/ieparams.h"
#include "io/iedecoderload.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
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

// Both judges decode every JPEG 2000 file in one opj_decompress run
// (-ImgDir): each image lands at path + '.png', where opj_decompress -i path
// -o path.png puts it; a file it fails on has none. Put before each script.
const char* const kOpjAll = R"PY(
import os, subprocess, tempfile
def opj_all(paths):
  paths = [p for p in dict.fromkeys(paths) if not os.path.exists(p + '.png')]
  if not paths: return
  d = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(paths[0])))
  for i, p in enumerate(paths): os.symlink(os.path.abspath(p), '%s/i%d%s' % (d, i, os.path.splitext(p)[1]))
  subprocess.run(['opj_decompress', '-ImgDir', d, '-OutFor', 'PNG'], capture_output=True)
  for i, p in enumerate(paths):
    if os.path.exists('%s/i%d.png' % (d, i)): os.replace('%s/i%d.png' % (d, i), p + '.png')
)PY";

// Reads back every listed file ("oracle path output" a line) into kW x kH
// RGBA bytes at output; a file no reader took leaves no output. The files
// ImageMagick reads (directly, or after opj_decompress or JxrDecApp) go to one
// mogrify process: a process per file costs more than its decode. The other
// oracles, separate programs a file each, run two at a time.
const char* const kReadBack = R"PY(
import sys, subprocess, glob, os, tempfile
from concurrent.futures import ThreadPoolExecutor
from PIL import Image
W, H = 32, 24
def run(*a): return subprocess.run(list(a), capture_output=True)
def magick_all(pairs):
  # Each (path, out): ImageMagick's first image of path as 8-bit RGBA at out.
  # Every file under a name of its own that keeps its extension (the hint
  # for formats without a signature); a file it cannot read leaves no output.
  if not pairs: return
  d = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(pairs[0][1])))
  os.mkdir(d + '/in'); os.mkdir(d + '/out')
  names = []
  for i, (path, out) in enumerate(pairs):
    ext = os.path.splitext(path)[1]
    os.symlink(os.path.abspath(path), '%s/in/i%d%s' % (d, i, ext))
    names.append('i%d%s[0]' % (i, ext))
  r = subprocess.run(['/usr/bin/mogrify', '-path', '../out', '-format', 'rgba', '-depth', '8'] + names,
                     cwd=d + '/in', capture_output=True)
  # After an error, what mogrify gives for the files it reads next cannot be
  # trusted: a batch with an error is read again a file a process.
  if any(' @ error/' in l or ' @ fatal' in l for l in r.stderr.decode('utf-8', 'replace').split('\n')):
    for i, (path, out) in enumerate(pairs):
      subprocess.run(['/usr/bin/convert', names[i], '-depth', '8', 'rgba:' + out], cwd=d + '/in', capture_output=True)
    return
  for i, (path, out) in enumerate(pairs):
    if os.path.exists('%s/out/i%d.rgba' % (d, i)): os.replace('%s/out/i%d.rgba' % (d, i), out)
def pdf(path, out):
  run('pdfimages', '-png', path, path + '-img')
  parts = sorted(glob.glob(path + '-img-*.png'))
  if not parts: return False
  im = Image.open(parts[0]).convert('RGBA')
  if len(parts) > 1: im.putalpha(Image.open(parts[1]).convert('L'))
  open(out, 'wb').write(im.tobytes())
  return True
def one(line):
  # What ImageMagick still has to read for this line, as (path, out), or None.
  kind, path, out = line.split('\t')
  if kind == 'Magick': return (path, out)
  elif kind == 'OpenJPEG':
    if not os.path.exists(path + '.png'): run('opj_decompress', '-i', path, '-o', path + '.png')
    if os.path.exists(path + '.png'): return (path + '.png', out)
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
    if os.path.exists(path + '.bmp'): return (path + '.bmp', out)
  return None
lines = [l for l in open(sys.argv[1]).read().split('\n') if l]
opj_all([l.split('\t')[1] for l in lines if l.startswith('OpenJPEG\t')])
with ThreadPoolExecutor(2) as pool: pairs = [p for p in pool.map(one, lines) if p]
magick_all(pairs)
for l in lines:
  out = l.split('\t')[2]
  if os.path.exists(out) and os.path.getsize(out) != W * H * 4: os.remove(out)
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
  for (const char* t : {"/usr/bin/convert", "/usr/bin/mogrify", "opj_decompress", "pdfimages", "gs"})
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
  if (!HaveOracles()) LUMARIS_MISSING() << "Pillow, ImageMagick, OpenJPEG, poppler or Ghostscript missing";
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
  const bool haveJxr = lumaris_test::NeedTools({"JxrDecApp"});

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
  ASSERT_EQ(RunTool("/usr/bin/python3 -c " + ShellQuote(std::string(kOpjAll) + kReadBack) + " " + ShellQuote(listFile) + " 2>&1"), 0);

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

// ---------------------------------------------------------------------------
// Generations: every format the registry both reads and writes, for every
// layout its reader gives, made by an independent writer (Pillow, ImageMagick,
// jxrlib), opened and saved as the program's "Save Image(s) As..." saves (the
// I/O component's save by name with the record the load left and the
// preferences' defaults), twice: the first save reopened and saved again. Read back by independent
// readers, a lossless format gives the source's samples and the second save
// the first's; a lossy one loses at most one generation (the second at 45 dB
// or more against the first). Both as the program reads (native pixel
// formats off) and with native pixel formats on, where 16-bit samples stay
// 16-bit. A format of the registry without a row, a row without a word for
// every layout, or a pixel format the readers give that no layout covers
// fails the test.

namespace test_writer_layouts {
namespace {

// The layouts, in the order of the letters of a row's `make` string.
struct TLayout {
  const char* name;
  const char* space;  // how samples are compared: rgba8, rgba16 (native reads), cmyk, cmyka
};
const TLayout kGenLayouts[] = {
    {"bilevel", "rgba8"}, {"pal2", "rgba8"},    {"pal4", "rgba8"},  {"pal8", "rgba8"},   {"palclear", "rgba8"},
    {"gray8", "rgba8"},   {"gray16", "rgba16"}, {"graya", "rgba8"}, {"rgb8", "rgba8"},   {"rgb16", "rgba16"},
    {"rgba8", "rgba8"},   {"rgba16", "rgba16"}, {"cmyk", "cmyk"},   {"cmyka", "cmyka"},  {"lab", "rgba8"},
};
constexpr size_t kGenLayoutCount = sizeof(kGenLayouts) / sizeof(kGenLayouts[0]);

// One format: how each layout's source is made ('P' Pillow, 'M' ImageMagick
// from Pillow's PNG or TIFF, 'J' jxrlib's encoder, '-' a layout the format
// does not hold), and what its writer keeps.
struct TGenRow {
  TIEFileFormatId type;
  const char* ext;
  const char* make;  // one letter a layout, in kGenLayouts' order
  bool lossy;
  const char* why;   // for a format not saved here: why
};
// Layouts:                         1 2 4 8 c g G A r R a A k K L
const TGenRow kGenRows[] = {
    {ioTIFF, "tif", /*            */ "PPPP-PPPPMPMPMP", false, nullptr},
    {ioGIF, "gif", /*             */ "PPPPP----------", false, nullptr},
    {ioJPEG, "jpg", /*            */ "-----P--P---P--", true, nullptr},
    {ioPCX, "pcx", /*             */ "P--P----P------", false, nullptr},
    {ioBMP, "bmp", /*             */ "P--P----P-P----", false, nullptr},
    {ioICO, "ico", /*             */ "----------M----", false, nullptr},
    {ioPNG, "png", /*             */ "PPPPPPPPPMPM---", false, nullptr},
    {ioTGA, "tga", /*             */ "---P-P--P-P----", false, nullptr},
    {ioPXM, "pnm", /*             */ "P----PM-PM-----", false, nullptr},
    {ioWBMP, "wbmp", /*           */ "M--------------", false, nullptr},
    {ioJP2, "jp2", /*             */ "-----P--P-P----", false, nullptr},
    {ioJ2K, "j2k", /*             */ "-----P--P-P----", false, nullptr},
    {ioDCX, "dcx", /*             */ "M--M----M------", false, nullptr},
    {ioPSD, "psd", /*             */ "-----M--M-M-M--", false, nullptr},
    // (jxrlib's encoder takes no black-and-white input: that layout is
    // tested from our own writer in the component's HD Photo tests.)
    {ioHDP, "wdp", /*             */ "-----J--J------", true, nullptr},
    {ioBMPRAW, "", "", false, "raw pixels need a layout the caller sets"},
    {ioIEV, "", "", false, "object files are written by the views"},
    {ioLYR, "", "", false, "layer files are written by the views"},
    {ioALL, "", "", false, "layer and object files are written by the views"},
};

// Pixel formats no reader of the table gives with native pixel formats on,
// each with the reason.
const std::map<TIEPixelFormat, const char*> kUncoveredFormats = {
    {ieNull, "no image"},
    {ie32f, "floating-point gray: scientific TIFF pages, not an editing layout"},
    {ie32RGB, "a display format no reader gives"},
    {ieCIELab, "Lab Photoshop files: no independent writer here makes one"},
};

// Cases that break the rule today, each with what is wrong. A case listed
// here that keeps the rule fails the test, so that the list only shrinks.
const std::map<std::string, const char*> kOpenFaults = {
};

// The portable map's name asks for a kind.
std::string GenExt(const TGenRow& row, size_t layout) {
  if (row.type != ioPXM) return row.ext;
  const std::string l = kGenLayouts[layout].name;
  if (l == "bilevel") return "pbm";
  if (l == "gray8" || l == "gray16") return "pgm";
  return "ppm";
}

// Makes the sources listed ("method layout path" a line): Pillow draws each
// layout once (ImageMagick the 16-bit colour ones), then writes it in the
// listed format, directly or through ImageMagick or jxrlib.
const char* const kMakeGenerations = R"PY(
import sys, subprocess, os
from PIL import Image
W, H = 32, 24
d = sys.argv[2]
def run(*a): return subprocess.run(list(a), capture_output=True).returncode == 0
def pal(n, f): return [v for i in range(n) for v in f(i)]
def paletted(n, bits):
  im = Image.new('P', (W, H), 0); im.putpalette(pal(n, lambda i: (i * 255 // (n - 1), 255 - i * 200 // (n - 1), 60 + i * 100 // (n - 1))))
  im.putdata([(x // 4 + y // 6 * 3) % n for y in range(H) for x in range(W)]); return im
masters = {}
def master(l):
  if l in masters: return masters[l]
  if l == 'bilevel':
    im = Image.new('1', (W, H)); im.putdata([255 if (x // 3 + y // 4) % 2 else 0 for y in range(H) for x in range(W)])
  elif l == 'pal2': im = paletted(4, 2)
  elif l == 'pal4': im = paletted(16, 4)
  elif l == 'pal8': im = paletted(192, 8)
  elif l == 'palclear': im = paletted(200, 8); im.info['transparency'] = 3
  elif l == 'gray8': im = Image.new('L', (W, H)); im.putdata([x * 8 + y // 2 for y in range(H) for x in range(W)])
  elif l == 'gray16': im = Image.new('I;16', (W, H)); im.putdata([x * 2048 + y * 85 + 40 for y in range(H) for x in range(W)])
  elif l == 'graya':
    im = Image.new('LA', (W, H)); im.putdata([(x * 8 + y // 2, 0 if x < 6 else 255 if x >= 24 else 30 + y * 9) for y in range(H) for x in range(W)])
  elif l == 'rgb8':
    im = Image.new('RGB', (W, H)); im.putdata([(x * 8, y * 10, 255 - x * 4 - y * 2) for y in range(H) for x in range(W)])
  elif l == 'rgba8':
    im = Image.new('RGBA', (W, H))
    im.putdata([(x * 8, y * 10, 255 - x * 4 - y * 2, 0 if x < 6 else 255 if x >= 24 else 30 + y * 9) for y in range(H) for x in range(W)])
  elif l == 'cmyk':
    im = Image.new('CMYK', (W, H)); im.putdata([(x * 8, y * 10, (x * y) % 200, (x + y) * 3) for y in range(H) for x in range(W)])
  elif l == 'lab':
    im = Image.new('LAB', (W, H)); im.putdata([(40 + x * 5, 100 + y * 3, 160 - x * 2) for y in range(H) for x in range(W)])
  else: im = None
  masters[l] = im
  return im
def magick_master(l, out):
  # 16-bit colour and CMYK with alpha come from ImageMagick.
  if l == 'rgb16':
    return run('/usr/bin/convert', '-size', '%dx%d' % (W, H), 'gradient:rgb(250,20,10)-rgb(10,60,250)', '-depth', '16', out)
  if l == 'rgba16':
    return run('/usr/bin/convert', '-size', '%dx%d' % (W, H), 'gradient:rgb(250,20,10)-rgb(10,60,250)', '(', '-size', '%dx%d' % (W, H),
               'gradient:white-black', ')', '-alpha', 'off', '-compose', 'copy_opacity', '-composite', '-depth', '16', out)
  if l == 'cmyka':
    return run('/usr/bin/convert', '-size', '%dx%d' % (W, H), 'gradient:rgb(30,200,30)-rgb(220,90,20)', '-colorspace', 'CMYK',
               '(', '-size', '%dx%d' % (W, H), 'gradient:white-black', ')', '-alpha', 'off', '-compose', 'copy_opacity',
               '-composite', '-depth', '8', out)
  im = master(l)
  if im is None: return False
  save(im, out)
  return True
def save(im, out):
  kw = {}
  if 'transparency' in im.info: kw['transparency'] = im.info['transparency']
  if im.mode == 'P' and out.endswith('.png'): kw['bits'] = {4: 2, 16: 4}.get(len(im.getpalette()) // 3, 8)
  if out.endswith('.jp2') or out.endswith('.j2k'): kw['irreversible'] = False
  if out.endswith('.tif'): kw['compression'] = 'tiff_lzw'
  im.save(out, **kw)
for line in open(sys.argv[1]).read().split('\n'):
  if not line: continue
  how, l, out = line.split('\t')
  try:
    if how == 'P':
      if l in ('rgb16', 'rgba16', 'cmyka'): magick_master(l, out)
      else: save(master(l), out)
    elif how == 'M':
      mid = out + ('.tif' if l.startswith('cmyk') else '.png')
      if magick_master(l, mid): run('/usr/bin/convert', mid, out)
    elif how == 'J':
      mid = out + ('.pbm' if l == 'bilevel' else '.pgm' if l == 'gray8' else '.bmp')
      if magick_master(l, mid): run('JxrEncApp', '-i', mid, '-o', out, '-q', '1')
  except Exception as e:
    print(l, out, e, file=sys.stderr)
)PY";

// Judges each case ("id space lossy source first second" a line), printing
// "id verdict" for every case that breaks the rule. Samples come from Pillow
// where it reads the file in the space asked for, else from ImageMagick
// (16-bit and CMYK samples, wireless bitmaps), through opj_decompress and
// JxrDecApp for JPEG 2000 and HD Photo.
const char* const kJudgeGenerations = R"PY(
import sys, subprocess, os, math, tempfile
from PIL import Image
def run(*a): return subprocess.run(list(a), capture_output=True)
def run_in(cwd, *a): return subprocess.run(list(a), capture_output=True, cwd=cwd)
def decoded(path):
  if path.endswith('.jp2') or path.endswith('.j2k'):
    if not os.path.exists(path + '.png'): run('opj_decompress', '-i', path, '-o', path + '.png')
    return path + '.png'
  if path.endswith('.wdp'):
    if not os.path.exists(path + '.tif'): run('JxrDecApp', '-i', path, '-o', path + '.tif')
    return path + '.tif'
  return path
def pillow_samples(path, space):
  # Pillow's samples, or None where ImageMagick is to read the file.
  # Pillow scales a 16-bit TIFF colour map by 256, libtiff and ImageMagick
  # (and our reader) by 257, and reads ImageMagick's multi-page PCX as one
  # colour: ImageMagick reads those files.
  if space == 'rgba8' and not path.endswith('.wbmp') and not path.endswith('.tif') and not path.endswith('.dcx'):
    try:
      im = Image.open(path); im.load()
      if im.mode == 'LAB':
        raise ValueError('Lab')
      return ('rgba8', im.convert('RGBA').tobytes())
    except Exception:
      pass
  return None
KINDS = {'rgba8': ('rgba', '8'), 'rgba16': ('rgba', '16'), 'cmyk': ('cmyk', '8'), 'cmyka': ('cmyka', '8')}
def magick_samples(wanted):
  # ImageMagick's samples of every (path, space) in one mogrify process a
  # space (a process per file costs more than its decode); a file it cannot
  # read is missing from the result. Every file under a name of its own that
  # keeps its extension (the hint for formats without a signature).
  got = {}
  d = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(sys.argv[1])))
  for space in sorted(set(sp for _, sp in wanted)):
    paths = [p for p, sp in wanted if sp == space]
    kind = KINDS[space]
    sub = d + '/' + space
    os.makedirs(sub + '/in'); os.mkdir(sub + '/out')
    names = []
    for i, p in enumerate(paths):
      ext = os.path.splitext(p)[1]
      os.symlink(os.path.abspath(p), '%s/in/i%d%s' % (sub, i, ext))
      names.append('i%d%s[0]' % (i, ext))
    opts = ['-colorspace', 'sRGB' if kind[0] == 'rgba' else 'CMYK', '-depth', kind[1], '-endian', 'MSB']
    r = run_in(sub + '/in', '/usr/bin/mogrify', '-path', '../out', '-format', kind[0], *opts, *names)
    # After an error, what mogrify gives for the files it reads next cannot
    # be trusted, and the report does not always name the file: a batch with
    # an error is read again a file a process, and a file convert fails on
    # gives nothing.
    failed = any(' @ error/' in l or ' @ fatal' in l for l in r.stderr.decode('utf-8', 'replace').split('\n'))
    for i, p in enumerate(paths):
      out = '%s/out/i%d.%s' % (sub, i, kind[0])
      if failed:
        c = run_in(sub + '/in', '/usr/bin/convert', names[i], *opts, kind[0] + ':-')
        if c.returncode == 0 and c.stdout: got[(p, space)] = (space, c.stdout)
      elif os.path.exists(out) and os.path.getsize(out):
        got[(p, space)] = (space, open(out, 'rb').read())
  return got
def values(s):
  b = s[1]
  if s[0] == 'rgba16': return [b[i] << 8 | b[i + 1] for i in range(0, len(b), 2)], 65535
  return list(b), 255
def visible(v, step):
  # Colour under a fully transparent pixel is not a format's to keep.
  out = list(v)
  for i in range(0, len(out), step):
    if out[i + step - 1] == 0: out[i:i + step - 1] = [0] * (step - 1)
  return out
def psnr(a, b, top):
  if len(a) != len(b): return -1
  se = sum((x - y) * (x - y) for x, y in zip(a, b))
  return 99 if se == 0 else 10 * math.log10(top * top * len(a) / se)
cases = [l.split('\t') for l in open(sys.argv[1]).read().split('\n') if l]
# Every file's samples: Pillow's where it reads the file in the space asked
# for, the rest from ImageMagick at once.
opj_all([f for c in cases for f in c[3:] if f.endswith('.jp2') or f.endswith('.j2k')])
samples = {}
for cid, space, lossy, *files in cases:
  for f in files:
    p = decoded(f)
    if os.path.exists(p) and (p, space) not in samples: samples[(p, space)] = pillow_samples(p, space)
samples.update(magick_samples([k for k, v in samples.items() if v is None]))
for cid, space, lossy, src, first, second in cases:
  got = [samples.get((decoded(f), space)) for f in (src, first, second)]
  if got[0] is None: print(cid + '\tthe source cannot be read back'); continue
  if got[1] is None: print(cid + '\tthe first save cannot be read by an independent reader'); continue
  if got[2] is None: print(cid + '\tthe second save cannot be read by an independent reader'); continue
  (s, top), (a, _), (b, _) = [values(g) for g in got]
  step = 5 if space == 'cmyka' else 4
  if space != 'cmyk': s, a, b = visible(s, step), visible(a, step), visible(b, step)
  if len(a) != len(s) or len(b) != len(s): print(cid + '\tsize changed'); continue
  if lossy == '1':
    db = psnr(a, b, top)
    if db < 45: print(cid + '\tsecond generation %.1f dB from the first' % db)
    continue
  if lossy == '2':
    # Read as 8 bits: the first save within a level of the source, the second its equal.
    far = sum(1 for x, y in zip(a, s) if abs(x - y) > top // 255 + 1)
    if far: print(cid + '\tfirst save more than a level from the source in %d samples' % far)
    elif b != a: print(cid + '\tsecond save differs from the first')
    continue
  if a != s:
    n = sum(1 for x, y in zip(a, s) if x != y)
    print(cid + '\tfirst save differs from the source in %d samples (%.1f dB)' % (n, psnr(a, s, top)))
  elif b != a:
    n = sum(1 for x, y in zip(a, b) if x != y)
    print(cid + '\tsecond save differs from the first in %d samples' % n)
)PY";

}  // namespace

TEST(WriterGenerations, EveryReadWriteFormatKeepsEveryLayoutOverTwoSaves) {
  LUMARIS_REQUIRE_PYTHON("PIL");
  LUMARIS_REQUIRE_TOOLS("/usr/bin/convert", "/usr/bin/mogrify", "opj_decompress", "JxrEncApp", "JxrDecApp");
  TempDir dir;
  // The formats the registry reads and writes, each with its row.
  std::vector<const TGenRow*> rows;
  for (int i = 0; i < IEFileFormatCount(); ++i) {
    TIEFileFormatInfo* e = IEFileFormatGet(i);
    if (!e->WriteFunction.load() || !e->ReadFunction.load()) continue;
    const TGenRow* found = nullptr;
    for (const TGenRow& r : kGenRows)
      if (r.type == e->FileType) found = &r;
    if (!found) {
      ADD_FAILURE() << "\"" << e->FullName << "\" (type " << int(e->FileType) << ") has no generation row";
      continue;
    }
    if (found->why) continue;
    if (std::string(found->make).size() != kGenLayoutCount) {
      ADD_FAILURE() << "the row of \"" << e->FullName << "\" does not say what becomes of every layout";
      continue;
    }
    rows.push_back(found);
  }
  ASSERT_FALSE(rows.empty());

  // The sources.
  struct TCase {
    const TGenRow* row;
    size_t layout;
    std::string source;
  };
  std::vector<TCase> cases;
  std::string list;
  for (const TGenRow* row : rows)
    for (size_t l = 0; l < kGenLayoutCount; ++l) {
      const char how = row->make[l];
      if (how == '-') continue;
      const std::string src = dir.File(std::string("src-") + kGenLayouts[l].name + "." + GenExt(*row, l));
      cases.push_back({row, l, src});
      list += std::string(1, how) + "\t" + kGenLayouts[l].name + "\t" + src + "\n";
    }
  WriteFileBytes(dir.File("make.txt"), list);
  ASSERT_EQ(RunTool("/usr/bin/python3 -c " + ShellQuote(kMakeGenerations) + " " + ShellQuote(dir.File("make.txt")) +
                    " " + ShellQuote(dir.Path()) + " 2>&1"),
            0);

  // Two saves of each through the palette, as the program reads and with
  // native pixel formats.
  std::set<int> nativeFormats;
  std::string judge;
  std::map<std::string, std::string> labels;
  // Opens a file as the program's open does (in a decoder process, the
  // image and its whole record handed back, as imgtool's) and saves it as
  // "Save Image(s) As..." does: the record the load left, with the
  // preferences' default settings for the format, through the I/O
  // component's save by name. False when either step failed.
  auto openAndSave = [&](const std::string& from, const std::string& to, TIEFileFormatId type, bool native,
                         TIEPixelFormat* read) {
    TVizidAdIO io;
    TIEDecoderSource source;
    source.FileName = from;
    std::string why;
    std::vector<std::string> fields;
    if (native) fields.push_back("IsNativePixelFormat=1");
    if (!IELoadInDecoder(source, fields, 0, *io.IEBitmap(), io.Params(), why) || io.IEBitmap()->IsEmpty())
      return false;
    if (read) *read = io.IEBitmap()->PixelFormat();
    TIOParamsVals& p = io.Params();
    if (type == ioJPEG) p.JPEG_Quality = 95;
    if (type == ioPNG) p.PNG_Compression = 7;
    if (type == ioTIFF) p.TIFF_Compression = 5;
    io.SaveToFile(to);
    return !io.Aborting() && std::filesystem::exists(to);
  };
  for (const TCase& c : cases) {
    const std::string name = std::string(kGenLayouts[c.layout].name) + " as " + GenExt(*c.row, c.layout);
    if (!std::filesystem::exists(c.source)) {
      ADD_FAILURE() << name << ": the independent writer made no source";
      continue;
    }
    for (bool native : {false, true}) {
      const std::string label = name + (native ? ", native" : ", as the program reads");
      const std::string ext = "." + GenExt(*c.row, c.layout);
      const std::string stem = c.source + (native ? ".n" : ".p");
      TIEPixelFormat read = ieNull;
      if (!openAndSave(c.source, stem + "1" + ext, c.row->type, native, &read)) {
        ADD_FAILURE() << label << ": the first save failed";
        continue;
      }
      if (native) nativeFormats.insert(int(read));
      if (!openAndSave(stem + "1" + ext, stem + "2" + ext, c.row->type, native, nullptr)) {
        ADD_FAILURE() << label << ": the second save failed";
        continue;
      }
      const std::string space = kGenLayouts[c.layout].space;
      // Read as 8 bits, 16-bit samples come back within a level.
      const char* rule = c.row->lossy ? "1" : space == "rgba16" && read != ie16g && read != ieRGB48 ? "2" : "0";
      const std::string id = std::to_string(labels.size());
      labels[id] = label;
      judge += id + "\t" + space + "\t" + rule + "\t" + c.source + "\t" + stem + "1" + ext +
               "\t" + stem + "2" + ext + "\n";
    }
  }
  WriteFileBytes(dir.File("judge.txt"), judge);
  std::string verdicts;
  ASSERT_EQ(RunTool("/usr/bin/python3 -c " + ShellQuote(std::string(kOpjAll) + kJudgeGenerations) + " " + ShellQuote(dir.File("judge.txt")) +
                        " 2>&1",
                    &verdicts),
            0)
      << verdicts;
  std::istringstream in(verdicts);
  std::set<std::string> broken;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || !labels.count(line.substr(0, tab))) {
      ADD_FAILURE() << line;
      continue;
    }
    const std::string& label = labels[line.substr(0, tab)];
    broken.insert(label);
    if (!kOpenFaults.count(label)) ADD_FAILURE() << label << ": " << line.substr(tab + 1);
  }
  for (const auto& [label, what] : kOpenFaults)
    if (!broken.count(label)) ADD_FAILURE() << label << " keeps the rule now: take it off the open faults (" << what << ")";
  // Every pixel format a reader gives natively is a layout of the table.
  for (int f = 0; f < IEPixelFormatCount; ++f)
    if (!nativeFormats.count(f) && !kUncoveredFormats.count(TIEPixelFormat(f)))
      ADD_FAILURE() << "no layout of the table reads as pixel format " << f;
}

}  // namespace test_writer_layouts
