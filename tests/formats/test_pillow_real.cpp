// Real files that Pillow reads, read as Pillow reads them: cursors with an
// AND mask, damaged BMPs and TIFFs of signed or real gray levels, in one
// table. Each row names the mapping both sides go through before the
// pixels are compared, where Pillow and our pixel formats differ:
//  - rgba: Pillow's RGBA as it stands.
//  - index: Pillow's RGBA, but an index past the file's colour table is black
//    (Pillow shows a gray ramp there, a table the file does not have).
//  - cursor: Pillow's cursor reader drops the AND mask, so its icon reader
//    reads the same bytes with the directory's type word set to icon and the
//    entry's byte count set to the bytes the entry has (these files say 8,
//    and Pillow's icon reader finds the AND rows from the entry's end): the
//    mask becomes alpha. Colours are compared where alpha is not 0 (behind a
//    transparent pixel stands CUR_Background, by the format's parameter).
//  - rle: Pillow's run-length decoder with two of its slips mended: it reads
//    a delta's two bytes and then two more as the delta (9.4), and lets an
//    absolute run go on past the row's end into the next row while it stops
//    an encoded run there; the mended decoder reads a delta as its two bytes
//    and stops both kinds of run at the row's end.
//  - levels: Pillow's levels of signed or real samples (mode I for signed
//    integers, F for reals), which no 8-bit format holds. Signed 16-bit
//    levels move up by half the range, as ImageMagick reads them (-32768 is
//    black); 32-bit signed levels are 16-bit levels in the files that hold
//    them, each clamped to 0..65535. The native read (ie16g) holds those
//    16-bit levels, the default read their high byte. Real levels: the native
//    read (ie32f) holds them bit for bit, the default read Trunc(level * 255)
//    clamped to 0..255.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/vizidadio.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_pillow_real {
namespace {

// Writes <out>.rgba (Pillow's RGBA after the row's mapping) and, for levels,
// <out>.levels (the native read's samples from Pillow's levels: 16-bit levels
// as 32-bit integers, or reals). Exit 3: Pillow's run-length decoder is not
// the one the mapping mends.
const char* kOracle = R"PY(
import sys, struct, inspect, textwrap
from PIL import Image, BmpImagePlugin
path, mapping, out = sys.argv[1], sys.argv[2], sys.argv[3]
if mapping == 'rle':
    code = textwrap.dedent(inspect.getsource(BmpImagePlugin.BmpRleDecoder.decode))
    code = code.replace('right, up = self.fd.read(2)', 'right, up = bytes_read')
    clip = 'data += bytes_read[:max(0, self.state.xsize - x)]\n'
    mended = code.replace('data += bytes_read\n', clip)
    if mended == code:
        sys.exit(3)
    ns = {}
    exec(mended, vars(BmpImagePlugin), ns)
    BmpImagePlugin.BmpRleDecoder.decode = ns['decode']
if mapping == 'cursor':
    data = bytearray(open(path, 'rb').read())
    data[2:4] = b'\x01\x00'
    offset = struct.unpack_from('<I', data, 18)[0]
    data[14:18] = struct.pack('<I', len(data) - offset)
    path = out + '.ico'
    open(path, 'wb').write(data)
im = Image.open(path)
rawmode = im.tile[0][3][0] if im.tile else ''
im.load()
if mapping == 'levels':
    px = list(im.getdata())
    if im.mode == 'F':
        open(out + '.levels', 'wb').write(struct.pack('<%df' % len(px), *px))
        level = [0 if not v > 0 else 255 if v >= 1 else int(v * 255) for v in px]
    else:
        lift = 32768 if rawmode == 'I;16S' else 0
        px = [min(65535, max(0, v + lift)) for v in px]
        open(out + '.levels', 'wb').write(struct.pack('<%di' % len(px), *px))
        level = [v >> 8 for v in px]
    rgba = b''.join(bytes((v, v, v, 255)) for v in level)
elif mapping == 'index':
    count = len(im.getpalette()) // 3
    rgba = bytearray(im.convert('RGBA').tobytes())
    for i, k in enumerate(im.tobytes()):
        if k >= count:
            rgba[4 * i:4 * i + 3] = b'\0\0\0'
else:
    rgba = im.convert('RGBA').tobytes()
open(out + '.rgba', 'wb').write(bytes(rgba))
print(im.size[0], im.size[1], im.mode)
)PY";

enum class TMapping { rgba, index, cursor, rle, levels };
const char* Name(TMapping m) {
  switch (m) {
    case TMapping::rgba: return "rgba";
    case TMapping::index: return "index";
    case TMapping::cursor: return "cursor";
    case TMapping::rle: return "rle";
    case TMapping::levels: return "levels";
  }
  return "";
}

struct TRow {
  const char* file;  // below the test images' pillow folder
  TMapping mapping;
  TIEPixelFormat native;  // the native read's format, ieNull when not compared
};

const TRow kRows[] = {
    {"mask_1.cur", TMapping::cursor, ieNull},
    {"mask_L.cur", TMapping::cursor, ieNull},
    {"bmp/b/badrle.bmp", TMapping::rle, ieNull},
    {"bmp/b/pal8badindex.bmp", TMapping::index, ieNull},
    {"bmp/b/badplanes.bmp", TMapping::rgba, ieNull},
    {"16bit.s.tif", TMapping::levels, ie16g},
    {"16_bit_binary_pgm.tiff", TMapping::levels, ie16g},
    {"10ct_32bit_128.tiff", TMapping::levels, ie32f},
};

// Pixels whose alpha, or whose colour where alpha is not 0, differ from the
// RGBA bytes.
int WrongPixels(TIEBitmap& b, const std::string& rgba) {
  int wrong = 0;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(&rgba[(size_t(y) * b.Width() + x) * 4]);
      const int a = b.HasAlphaChannel() ? b.GetAlphaChannel()->GetPixelByte(x, y) : 255;
      const TRGB c = b.GetPixelAsRGB(x, y);
      wrong += a != p[3] || (a > 0 && (c.r != p[0] || c.g != p[1] || c.b != p[2]));
    }
  return wrong;
}

// Native samples that differ from the levels made of Pillow's.
int WrongLevels(TIEBitmap& b, const std::string& levels) {
  int wrong = 0;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const char* at = &levels[(size_t(y) * b.Width() + x) * 4];
      if (b.PixelFormat() == ie16g) {
        int32_t v;
        std::memcpy(&v, at, 4);
        wrong += reinterpret_cast<const uint16_t*>(b.GetScanline(y))[x] != v;
      } else {
        wrong += std::memcmp(b.GetScanline(y) + 4 * size_t(x), at, 4) != 0;
      }
    }
  return wrong;
}

}  // namespace

TEST(PillowRealFiles, ReadAsPillowReadsThem) {
  LUMARIS_TESTIMAGE(root, "pillow/");
  if (!HaveTool("/usr/bin/python3") ||
      RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
    LUMARIS_MISSING() << "Pillow missing";
  TempDir dir("lumaris-pillow-real");
  ASSERT_TRUE(dir.ok());
  const std::string script = dir.File("oracle.py");
  WriteFileBytes(script, kOracle);
  int n = 0;
  for (const TRow& row : kRows) {
    SCOPED_TRACE(row.file);
    const std::string path = root + row.file, out = dir.File(std::to_string(n++));
    std::string size;
    ASSERT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(path) + " " + Name(row.mapping) +
                          " " + ShellQuote(out),
                      &size),
              0)
        << "Pillow's reader is not the one this mapping was made for";
    const std::string rgba = ReadFileBytes(out + ".rgba");

    TVizidAdIO io;
    io.LoadFromFile(path);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(size_t(b.Width()) * b.Height() * 4, rgba.size()) << size;
    EXPECT_EQ(WrongPixels(b, rgba), 0);
    if (row.native == ieNull) continue;

    TVizidAdIO native;
    native.Params().IsNativePixelFormat = true;
    native.LoadFromFile(path);
    ASSERT_FALSE(native.Aborting());
    TIEBitmap& nb = *native.IEBitmap();
    ASSERT_EQ(nb.PixelFormat(), row.native);
    const std::string levels = ReadFileBytes(out + ".levels");
    ASSERT_EQ(size_t(nb.Width()) * nb.Height() * 4, levels.size());
    EXPECT_EQ(WrongLevels(nb, levels), 0);
  }
}

}  // namespace test_pillow_real
