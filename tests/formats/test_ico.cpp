// Icons and cursors: files made by icotool, ImageMagick and Pillow's samples
// read with Pillow's pixels and alpha at every index; hand-built entries for
// the reader's rules and its refusals; the writer's directory, depths and
// sizes checked by icotool and Pillow; the I/O component's icon methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/bmpfilt.h"
#include "io/iedetect.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/shortstream.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_ico {

namespace {

using Bytes = std::string;


// Stores the low 16 bits of v little-endian and drops the rest, which Put32 relies on when it
// passes its whole value for the lower half. The two bytes must already exist, because nothing
// here grows the string.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = char(v), b[at + 1] = char(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v), Put16(b, at + 2, v >> 16);
}
// The uint8_t casts matter where char is signed: without them a byte such as 0x80 would extend its
// sign into the upper bits of the result.
uint32_t Get16(const Bytes& b, size_t at) { return uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8); }
uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }

// Outcome of one ReadIcon call. The bitmap starts as 2x2 ie8g, so a test can tell a refused read
// from a successful one by size and pixel format as well as by ok.
struct Read {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> mask;
};

// Reads one entry of the bytes with the icon (or cursor) reader into a 2x2
// ie8g bitmap; setup may change the record first.
std::unique_ptr<Read> ReadIcon(const Bytes& bytes, int index = 0, bool cursor = false,
                               void (*setup)(TIOParamsVals&) = nullptr, bool preview = false) {
  auto r = std::make_unique<Read>();
  r->bitmap.Allocate(2, 2, ie8g);
  // Both index fields get the same value, so one parameter serves the icon and the cursor reader.
  // This happens before setup runs, so setup has the last word on the record.
  r->params.ICO_ImageIndex = r->params.CUR_ImageIndex = index;
  if (setup) setup(r->params);
  TMemoryStream s;
  if (!bytes.empty()) s.Write(bytes.data(), int64_t(bytes.size()));
  // Writing leaves the position at the end of the data; the reader has to start at the directory.
  s.SetPosition(0);
  // The progress record holds only a pointer to this flag. The readers return nothing that is used
  // here, so the flag is the one sign of failure, and ok is its inverse after the call.
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  if (cursor)
    ReadCURStream(s, &r->bitmap, r->params, preview, r->mask, progress, preview);
  else
    ReadICOStream(s, &r->bitmap, r->params, preview, r->mask, progress, preview);
  r->ok = !aborting.load();
  return r;
}

// A directory of one entry followed by its DIB: info header, table, XOR and
// AND rows as given (rows bottom-up).
Bytes OneEntry(int type, int w, int h, int bits, const Bytes& table, const Bytes& xorRows, const Bytes& andRows,
               int hotX = 0, int hotY = 0) {
  // A 40-byte info header, filled only where a value is needed. The compression field and the
  // image size stay 0.
  Bytes dib(40, '\0');
  Put32(dib, 0, 40);
  Put32(dib, 4, uint32_t(w));
  // The header height covers the colour rows and the AND rows stacked on each other, so a 2x2
  // image stores 4 here while its directory entry stores 2.
  Put32(dib, 8, uint32_t(2 * h));
  Put16(dib, 12, 1);
  Put16(dib, 14, uint32_t(bits));
  dib += table + xorRows + andRows;
  // 6 bytes of directory header plus one 16-byte entry make 22, which is also the data offset
  // written at byte 18 because the DIB follows directly.
  Bytes b(22, '\0');
  Put16(b, 2, uint32_t(type));
  Put16(b, 4, 1);
  b[6] = char(w), b[7] = char(h);
  // These two words depend on the type. An icon stores its planes and bit count here, a cursor the
  // x and y of its hot spot, so hotX and hotY have no effect unless type is 2.
  Put16(b, 10, uint32_t(type == 2 ? hotX : 1));
  Put16(b, 12, uint32_t(type == 2 ? hotY : bits));
  Put32(b, 14, uint32_t(dib.size()));
  Put32(b, 18, 22);
  return b + dib;
}

// Alpha of a pixel, with a bitmap that has no alpha channel counted as opaque, so fully opaque
// entries compare equal to Pillow's 255.
int AlphaAt(TIEBitmap& b, int x, int y) { return b.HasAlphaChannel() ? b.GetAlphaChannel()->GetPixelByte(x, y) : 255; }

// Pillow's RGBA pixels of every directory entry of each file: writes
// <file index>_<entry index>.rgba as "w h\n" and the bytes.
const char* kPillowDump =
    "import sys, os, struct\nfrom PIL import Image\n"
    "for k, f in enumerate(sys.argv[2:]):\n"
    "  im = Image.open(f)\n"
    "  d = open(f, 'rb').read()\n"
    "  n = struct.unpack('<H', d[4:6])[0]\n"
    "  for i in range(n):\n"
    "    off = struct.unpack('<I', d[6 + 16 * i + 12:6 + 16 * i + 16])[0]\n"
    "    j = [j for j, e in enumerate(im.ico.entry) if e['offset'] == off][0]\n"
    "    fr = im.ico.frame(j).convert('RGBA')\n"
    "    open(os.path.join(sys.argv[1], '%d_%d.rgba' % (k, i)), 'wb').write(b'%d %d\\n' % fr.size + fr.tobytes())\n";

// Every entry of every file reads with Pillow's size, alpha and the colour of
// each pixel that is not fully transparent. Counts the entries checked.
void CompareWithPillow(TempDir& dir, const std::vector<std::string>& files, int& checked) {
  const std::string script = dir.File("dump.py");
  std::ofstream(script) << kPillowDump;
  std::string cmd = "/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(dir.Path());
  for (const std::string& f : files) cmd += " " + ShellQuote(f);
  EXPECT_EQ(RunTool(cmd + " 2>/dev/null"), 0);
  checked = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const Bytes file = ReadFileBytes(files[k]);
    TIEMemStream ms(file.data(), int64_t(file.size()));
    const int count = ICOImageCount(ms);
    EXPECT_GT(count, 0) << files[k];
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(files[k] + " entry " + std::to_string(i));
      const Bytes out = ReadFileBytes(dir.File(std::to_string(k) + "_" + std::to_string(i) + ".rgba"));
      // The size line holds no other newline, so the first one found ends it, even when pixel
      // bytes further on have the value 10.
      const size_t nl = out.find('\n');
      ASSERT_NE(nl, Bytes::npos);
      int w = 0, h = 0;
      ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &w, &h), 2);
      const uint8_t* px = reinterpret_cast<const uint8_t*>(out.data() + nl + 1);
      TVizidAdIO io;
      // The index has to be set before the load, since it selects the entry to decode. A new
      // TVizidAdIO for each entry keeps one result from leaking into the next.
      io.Params().SetImageIndex(i);
      io.LoadFromFileICO(files[k]);
      ASSERT_FALSE(io.Aborting());
      TIEBitmap* b = io.IEBitmap();
      ASSERT_EQ(b->Width(), w);
      ASSERT_EQ(b->Height(), h);
      EXPECT_EQ(io.Params().ICO_Sizes[size_t(i)].Width, w);
      int colourWrong = 0, alphaWrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Rows are packed without padding, four bytes to a pixel in R, G, B, A order: in a
          // 16-wide entry pixel (2, 1) starts at (1 * 16 + 2) * 4 = 72.
          const uint8_t* p = px + (size_t(y) * w + x) * 4;
          const int a = AlphaAt(*b, x, y);
          alphaWrong += a != p[3];
          const TRGB c = b->GetPixelAsRGB(x, y);
          // The colour under a fully transparent pixel is skipped, because the reader shows its
          // background colour there while Pillow returns the stored one.
          if (a > 0) colourWrong += c.r != p[0] || c.g != p[1] || c.b != p[2];
        }
      EXPECT_EQ(colourWrong, 0);
      EXPECT_EQ(alphaWrong, 0);
      ++checked;
    }
  }
}

// True only if the three outside programs are found. It does not look for Pillow inside Python;
// without Pillow the scripts exit with an error and the tests fail on the exit code.
bool HaveOracles() { return HaveTool("/usr/bin/python3") && HaveTool("icotool") && HaveTool("convert"); }

// Source PNGs for icotool: a 2-colour, a 12-colour and a 256-colour image
// with on/off transparency, and a photo-like one with soft alpha, each at 16,
// 32 and 48 pixels, plus a 256-pixel one.
void MakeSources(TempDir& dir) {
  // The transparent hole is the top-left s/4 by s/3 block, rounded down: 4x5 pixels at size 16 and
  // 8x10 at size 32. Tests that expect pixel (0, 0) to be transparent depend on it.
  const std::string script = dir.File("src.py");
  std::ofstream(script) << "import sys, os\nfrom PIL import Image\n"
                           "for s in (16, 32, 48, 256):\n"
                           "  for kind, n in (('c2', 2), ('c12', 12), ('c256', 256), ('soft', 0)):\n"
                           "    im = Image.new('RGBA', (s, s))\n"
                           "    px = im.load()\n"
                           "    for y in range(s):\n"
                           "      for x in range(s):\n"
                           "        hole = x < s // 4 and y < s // 3\n"
                           "        if n == 2: c = (255, 255, 255) if (x // 3 + y // 2) % 2 else (0, 0, 0)\n"
                           "        elif n: v = (x * 7 + y * 13) % n; c = (v * 255 // (n - 1), (v * 37) % 256, 255 - v)\n"
                           "        else: c = (x * 255 // s, y * 255 // s, (x + y) * 7 % 256)\n"
                           "        a = (0 if hole else 255) if n else (0 if hole else (255 if x > s // 2 else (x * y) % 256))\n"
                           "        px[x, y] = c + (a,)\n"
                           "    im.save(os.path.join(sys.argv[1], '%s_%d.png' % (kind, s)))\n";
  ASSERT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(dir.Path())), 0);
}

}  // namespace

TEST(IcoRead, IcotoolAndImageMagickIconsMatchPillow) {
  if (!HaveOracles()) LUMARIS_MISSING() << "python3 with Pillow, icotool or ImageMagick is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  MakeSources(dir);
  // Builds the quoted path of a source PNG, following the naming scheme of the script in
  // MakeSources: kind, underscore, size.
  auto src = [&](const char* kind, int s) { return ShellQuote(dir.File(std::string(kind) + "_" + std::to_string(s) + ".png")); };
  struct Made {
    const char* name;
    int bits;
    const char* kind;
  };
  // Each depth is paired with a source whose colours fit it: 2 colours in 1 bit, 12 in 4 bits (16
  // slots), at most 256 in 8 bits. On/off transparency fits the AND rows; the soft alpha needs the
  // 32-bit entry.
  const Made made[] = {{"b1.ico", 1, "c2"}, {"b4.ico", 4, "c12"}, {"b8.ico", 8, "c256"},
                       {"b24.ico", 24, "c256"}, {"b32.ico", 32, "soft"}};
  std::vector<std::string> files;
  for (const Made& m : made) {
    const std::string out = dir.File(m.name);
    ASSERT_EQ(RunTool("icotool -c -b " + std::to_string(m.bits) + " -o " + ShellQuote(out) + " " + src(m.kind, 16) +
                      " " + src(m.kind, 32) + " " + src(m.kind, 48) + " 2>/dev/null"),
              0);
    // icotool keeps the depth asked for.
    EXPECT_EQ(Get16(ReadFileBytes(out), 6 + 6), uint32_t(m.bits)) << m.name;
    files.push_back(out);
  }
  // The 256-pixel PNG first in one file and last in another.
  files.push_back(dir.File("first.ico"));
  // The --raw option makes icotool store the PNG as it is instead of turning it into a DIB, so
  // these files mix both kinds of entry.
  ASSERT_EQ(RunTool("icotool -c -o " + ShellQuote(files.back()) + " --raw=" + src("soft", 256) + " " + src("soft", 16) +
                    " " + src("soft", 32)),
            0);
  files.push_back(dir.File("last.ico"));
  ASSERT_EQ(RunTool("icotool -c -o " + ShellQuote(files.back()) + " " + src("soft", 16) + " " + src("soft", 32) +
                    " --raw=" + src("soft", 256)),
            0);
  files.push_back(dir.File("auto.ico"));
  ASSERT_EQ(RunTool("convert " + src("soft", 256) + " -define icon:auto-resize=256,48,32,16 " +
                    ShellQuote(files.back())),
            0);
  int checked = 0;
  CompareWithPillow(dir, files, checked);
  // Five icotool files with 3 sizes each, two mixed files with 3 entries each and ImageMagick's
  // file with 4 sizes: 25 entries.
  EXPECT_EQ(checked, 3 * 5 + 3 + 3 + 4);

  // The directory lists every entry, 256 as 256.
  auto first = ReadIcon(ReadFileBytes(dir.File("first.ico")), 1);
  // Index 1 is the 16-pixel entry behind the PNG. The size and depth lists still cover the other
  // entries, so they are filled from the whole directory and not just from the entry that was
  // decoded.
  ASSERT_TRUE(first->ok);
  EXPECT_EQ(first->params.ICO_Sizes[0].Width, 256);
  EXPECT_EQ(first->params.ICO_Sizes[0].Height, 256);
  EXPECT_EQ(first->params.ICO_Sizes[1].Width, 16);
  EXPECT_EQ(first->params.ICO_Sizes[2].Width, 32);
  // The slot after the last entry has width 0, which marks the end of the list.
  EXPECT_EQ(first->params.ICO_Sizes[3].Width, 0);
  EXPECT_EQ(first->params.ICO_BitCounts[1], 32);
  EXPECT_EQ(first->params.ImageCount, 3);
  EXPECT_EQ(first->bitmap.Width(), 16);

  // icotool's cursor: its hot spot, and its mask kept.
  const std::string cur = dir.File("c.cur");
  ASSERT_EQ(RunTool("icotool -c --cursor --hotspot-x=5 --hotspot-y=7 -o " + ShellQuote(cur) + " " + src("c256", 32)), 0);
  auto c = ReadIcon(ReadFileBytes(cur), 0, true);
  ASSERT_TRUE(c->ok);
  EXPECT_EQ(c->params.CUR_XHotSpot, 5);
  EXPECT_EQ(c->params.CUR_YHotSpot, 7);
  EXPECT_EQ(c->bitmap.Width(), 32);
  ASSERT_NE(c->mask, nullptr);
  // Pixel (0, 0) lies in the hole of the source PNG, so the mask must be 0 there.
  EXPECT_EQ(c->mask->GetPixel(0, 0), 0);
}

TEST(IcoRead, PillowSamples) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is not installed";
  LUMARIS_TESTIMAGE(root, "pillow/");
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> good;
  for (const char* f : {"black_and_white.ico", "hopper.ico", "hopper_256x256.ico", "hopper_draw.ico", "hopper_mask.ico",
                        "hopper_unexpected.ico", "pillow.ico", "python.ico"})
    good.push_back(root + f);
  int checked = 0;
  CompareWithPillow(dir, good, checked);
  // 14 entries in total over the eight files. A lower count means the comparison stopped early on
  // one of them.
  EXPECT_EQ(checked, 6 + 5 + 3);

  // Cursors: ImageMagick's pixels and alpha (Pillow ignores a cursor's mask).
  if (lumaris_test::NeedTools({"convert"})) {
    for (const char* f : {"deerstalker.cur", "mask_1.cur", "mask_L.cur"}) {
      SCOPED_TRACE(f);
      const std::string path = root + f;
      std::string rgba;
      // The [0] suffix limits ImageMagick to the first image, to match the default index of the
      // load below. The rgba:- target sends raw pixels to standard output, which RunTool collects
      // in the string.
      ASSERT_EQ(RunTool("convert " + ShellQuote(path + "[0]") + " -depth 8 rgba:-", &rgba), 0);
      TVizidAdIO io;
      io.LoadFromFile(path);
      ASSERT_FALSE(io.Aborting());
      EXPECT_EQ(io.Params().FileType, ioCUR);
      TIEBitmap* b = io.IEBitmap();
      // Checked before the loop, because the loop indexes the string by the bitmap's size and
      // would run past its end if the two sizes differed.
      ASSERT_EQ(rgba.size(), size_t(b->Width()) * b->Height() * 4);
      int wrong = 0;
      for (int y = 0; y < b->Height(); ++y)
        for (int x = 0; x < b->Width(); ++x) {
          const uint8_t* p = reinterpret_cast<const uint8_t*>(&rgba[(size_t(y) * b->Width() + x) * 4]);
          const int a = AlphaAt(*b, x, y);
          const TRGB c = b->GetPixelAsRGB(x, y);
          wrong += a != p[3] || (a > 0 && (c.r != p[0] || c.g != p[1] || c.b != p[2]));
        }
      EXPECT_EQ(wrong, 0);
    }
  }

  // Broken files fail and keep the previous image.
  for (const char* f : {"decompression_bomb.ico", "no_cursors.cur"}) {
    SCOPED_TRACE(f);
    TVizidAdIO io;
    // An odd 3x5 size serves as a marker: finding it unchanged after the load shows that the
    // failure did not touch the bitmap.
    io.IEBitmap()->Allocate(3, 5, ie24RGB);
    io.LoadFromFile(root + f);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
    EXPECT_EQ(io.IEBitmap()->Height(), 5);
  }
}

TEST(IcoRead, EntryRules) {
  // Two palette entries of four bytes, black then white. The explicit length is needed because the
  // data contains zero bytes, at which a plain C string would end.
  const Bytes bw = Bytes("\0\0\0\0\xff\xff\xff\0", 8);
  // A 2x2 one-bit icon: top row white/black, bottom row black/white; the
  // top-left pixel is transparent.
  const Bytes xor1 = Bytes("\x40\0\0\0\x80\0\0\0", 8);  // bottom row first
  // Rows are padded to 4 bytes and the bottom one comes first, so the second group of four is the
  // top row. Its 0x80 sets the leftmost bit, which marks pixel (0, 0) as transparent. In the same
  // way 0x40 in the colour rows is binary 01: black, then white.
  const Bytes and1 = Bytes("\0\0\0\0\x80\0\0\0", 8);
  {
    auto r = ReadIcon(OneEntry(1, 2, 2, 1, bw, xor1, and1));
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->bitmap.PixelFormat(), ie1g);
    // Transparent shows white by default, black on a black background.
    EXPECT_EQ(r->bitmap.GetPixelAsRGB(0, 0), (TRGB{255, 255, 255}));
    EXPECT_EQ(r->bitmap.GetPixelAsRGB(1, 0), (TRGB{0, 0, 0}));
    EXPECT_EQ(r->bitmap.GetPixelAsRGB(1, 1), (TRGB{255, 255, 255}));
    ASSERT_NE(r->mask, nullptr);
    EXPECT_EQ(r->mask->GetPixel(0, 0), 0);
    EXPECT_EQ(r->mask->GetPixel(1, 0), 255);
    // The stored colour of the transparent pixel is white, the same as the default background, so
    // the read above cannot tell the two apart. With a black background the pixel must turn black,
    // which shows that the background replaces the stored colour.
    auto k = ReadIcon(OneEntry(1, 2, 2, 1, bw, xor1, and1), 0, false,
                      [](TIOParamsVals& p) { p.ICO_Background = TRGB{0, 0, 0}; });
    EXPECT_EQ(k->bitmap.GetPixelAsRGB(0, 0), (TRGB{0, 0, 0}));
  }
  // An opaque icon has no mask; the same image as a cursor keeps its mask,
  // and the cursor's hot spot comes from its entry.
  {
    const Bytes none(8, '\0');
    auto icon = ReadIcon(OneEntry(1, 2, 2, 1, bw, xor1, none));
    ASSERT_TRUE(icon->ok);
    EXPECT_EQ(icon->mask, nullptr);
    auto cur = ReadIcon(OneEntry(2, 2, 2, 1, bw, xor1, none, 5, 7), 0, true);
    ASSERT_TRUE(cur->ok);
    ASSERT_NE(cur->mask, nullptr);
    // An opaque mask may either carry the Full flag or hold 255 in its pixels; the test accepts
    // both forms.
    EXPECT_TRUE(cur->mask->Full || cur->mask->GetPixel(0, 0) == 255);
    EXPECT_EQ(cur->params.CUR_XHotSpot, 5);
    EXPECT_EQ(cur->params.CUR_YHotSpot, 7);
  }
  // 32 bits with every fourth byte 0: the AND rows give the alpha.
  {
    Bytes px;
    for (int i = 0; i < 4; ++i) px += Bytes("\x10\x20\x30\0", 4);
    // 32-bit images have no colour table, hence the empty string, and two pixels of 4 bytes fill a
    // row exactly without padding.
    auto r = ReadIcon(OneEntry(1, 2, 2, 32, "", px, and1));
    ASSERT_TRUE(r->ok);
    ASSERT_NE(r->mask, nullptr);
    EXPECT_EQ(r->mask->GetPixel(0, 0), 0);
    EXPECT_EQ(r->mask->GetPixel(1, 0), 255);
    EXPECT_EQ(r->bitmap.GetPixelAsRGB(1, 1), (TRGB{0x10, 0x20, 0x30}));
  }
  // 8 bits: the palette colours, or native indices with the palette.
  {
    // 256 palette entries of 4 bytes. Bytes 4 to 6 are the colour of index 1; the other entries
    // stay black.
    Bytes table(1024, '\0');
    table[4] = 9, table[5] = 8, table[6] = 7;
    // The bottom row comes first as 1, 0 plus two padding bytes, then the top row as 0, 1. Index 1
    // therefore shows at (0, 1) and (1, 0), and the checks look at the first of these.
    const Bytes idx = Bytes("\1\0\0\0\0\1\0\0", 8);
    auto r = ReadIcon(OneEntry(1, 2, 2, 8, table, idx, Bytes(8, '\0')));
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->bitmap.PixelFormat(), ie24RGB);
    EXPECT_EQ(r->bitmap.GetPixelAsRGB(0, 1), (TRGB{9, 8, 7}));
    EXPECT_EQ(r->params.BitsPerSample, 8);
    EXPECT_EQ(r->params.ColorMapCount, 256);
    auto n = ReadIcon(OneEntry(1, 2, 2, 8, table, idx, Bytes(8, '\0')), 0, false,
                      [](TIOParamsVals& p) { p.IsNativePixelFormat = true; });
    ASSERT_TRUE(n->ok);
    // With native format the indices are kept: scanline 1 is the bottom row, whose first stored
    // byte is 1.
    EXPECT_EQ(n->bitmap.PixelFormat(), ie8p);
    EXPECT_EQ(n->bitmap.GetScanline(1)[0], 1);
  }
  // A "BM" file under an icon's name reads as that bitmap.
  {
    // 14 bytes of file header, 40 of info header and one 4-byte row: three colour bytes and one of
    // padding.
    Bytes bmp(14, '\0');
    bmp[0] = 'B', bmp[1] = 'M';
    Bytes dib(40, '\0');
    Put32(dib, 0, 40), Put32(dib, 4, 1), Put32(dib, 8, 1), Put16(dib, 12, 1), Put16(dib, 14, 24);
    bmp += dib + Bytes("\x01\x02\x03\0", 4);
    // Pixel data starts at 14 + 40 = 54. The file size, 58, can be written only now that the row
    // has been appended.
    Put32(bmp, 10, 54), Put32(bmp, 2, uint32_t(bmp.size()));
    auto r = ReadIcon(bmp);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->bitmap.Width(), 1);
    EXPECT_EQ(r->bitmap.GetPixelAsRGB(0, 0), (TRGB{1, 2, 3}));
  }
  // A resource: one image without the directory.
  {
    // Cutting the first 22 bytes drops the directory header and its single entry, leaving the DIB
    // with its doubled height.
    const Bytes full = OneEntry(1, 2, 2, 1, bw, xor1, and1);
    // Asks for index 3 on purpose: without a directory there is just one image, so the reader must
    // reset the index to 0 and take the size from the DIB.
    auto r = ReadIcon(full.substr(22), 3, false, [](TIOParamsVals& p) { p.NoFileHeader = true; });
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->params.ICO_ImageIndex, 0);
    EXPECT_EQ(r->params.ICO_Sizes[0].Width, 2);
    EXPECT_EQ(r->bitmap.Width(), 2);
    // A cursor resource has no directory entry to hold the hot spot; it begins with two 16-bit
    // words, here 3 and 4, ahead of the DIB.
    auto c = ReadIcon(Bytes("\3\0\4\0", 4) + full.substr(22), 0, true, [](TIOParamsVals& p) { p.NoFileHeader = true; });
    ASSERT_TRUE(c->ok);
    EXPECT_EQ(c->params.CUR_XHotSpot, 3);
    EXPECT_EQ(c->params.CUR_YHotSpot, 4);
  }
}

TEST(IcoRead, RefusalsKeepThePreviousImage) {
  const Bytes bw = Bytes("\0\0\0\0\xff\xff\xff\0", 8);
  const Bytes good = OneEntry(1, 2, 2, 1, bw, Bytes(8, '\0'), Bytes(8, '\0'));
  // The unmodified bytes must read first; otherwise the refusals below could come from a faulty
  // base instead of the one changed field.
  ASSERT_TRUE(ReadIcon(good)->ok);
  struct Case {
    const char* what;
    Bytes bytes;
    int index;
  };
  auto with = [&](size_t at, uint32_t v, bool wide) {
    // Works on a copy, so the cases don't build on each other's changes. The flag wide chooses
    // between a 32-bit and a 16-bit field.
    Bytes b = good;
    if (wide)
      Put32(b, at, v);
    else
      Put16(b, at, v);
    return b;
  };
  Bytes reserved = good;
  // Byte 9 is the fourth byte of the entry, after width, height and colour count.
  reserved[9] = 1;
  // Offsets below 22 patch the directory: 14 is the data size, 18 the data offset. From 22 on they
  // patch the DIB: 22 header size, 26 width, 30 height, 36 bit count, 38 compression. The good
  // file has 22 + 40 + 8 + 8 + 8 = 86 bytes, so cutting 14 leaves 72 and ends two bytes into the
  // colour rows.
  const Case cases[] = {
      {"index past the count", good, 1},
      {"negative index", good, -1},
      {"reserved word", with(0, 1, false), 0},
      {"reserved entry byte", reserved, 0},
      {"data past the end", with(14, 4000, true), 0},
      {"offset past the end", with(18, 4000, true), 0},
      {"12-byte info header", with(22, 12, true), 0},
      {"width 0", with(26, 0, true), 0},
      {"height 0", with(30, 0, true), 0},
      {"2 bits per pixel", with(36, 2, false), 0},
      {"16 bits per pixel", with(36, 16, false), 0},
      {"compressed", with(38, 1, true), 0},
      {"rows cut off", good.substr(0, good.size() - 14), 0},
      {"huge header size", with(26, 65535, true), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Native format changes which bitmap the reader produces, so each case has to be refused under
    // both settings.
    for (bool native : {false, true}) {
      void (*setup)(TIOParamsVals&) = nullptr;
      if (native) setup = [](TIOParamsVals& p) { p.IsNativePixelFormat = true; };
      auto r = ReadIcon(c.bytes, c.index, false, setup);
      EXPECT_FALSE(r->ok);
      // Width alone proves little here, since the good icon is also 2 pixels wide. The ie8g format
      // is the better evidence: the 1-bit icon reads as ie1g by default.
      EXPECT_EQ(r->bitmap.Width(), 2);
      EXPECT_EQ(r->bitmap.PixelFormat(), ie8g);
      EXPECT_EQ(r->mask, nullptr);
    }
  }
  // A count of 0 is no icon at all.
  TMemoryStream s;
  // Byte 4 holds the number of entries.
  Bytes empty = with(4, 0, false);
  s.Write(empty.data(), int64_t(empty.size()));
  s.SetPosition(0);
  EXPECT_FALSE(IsICOStream(s));
  EXPECT_EQ(ICOImageCount(s), 0);
  // Both calls only look at the stream and must put it back where they found it, so a caller can
  // go on to read without rewinding.
  EXPECT_EQ(s.Position(), 0);
}

TEST(IcoRead, PngEntryHonoursPreviewOnly) {
  if (!HaveOracles()) LUMARIS_MISSING() << "python3 with Pillow, icotool or ImageMagick is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  MakeSources(dir);
  const std::string ico = dir.File("p.ico");
  ASSERT_EQ(RunTool("icotool -c -o " + ShellQuote(ico) + " --raw=" + ShellQuote(dir.File("soft_256.png"))), 0);
  // With preview set, the 256-pixel size must arrive in the record while the 2x2 bitmap from
  // ReadIcon stays as it was.
  auto r = ReadIcon(ReadFileBytes(ico), 0, false, nullptr, true);
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->params.Width, 256);
  EXPECT_EQ(r->bitmap.Width(), 2);  // untouched
  EXPECT_EQ(r->bitmap.PixelFormat(), ie8g);
}

TEST(IcoRead, EveryPrefixEndsCleanly) {
  if (!HaveOracles()) LUMARIS_MISSING() << "python3 with Pillow, icotool or ImageMagick is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  MakeSources(dir);
  const std::string ico = dir.File("t.ico");
  // One file with three kinds of entry, a 4-bit DIB, a 32-bit DIB and a raw PNG, so the cuts below
  // fall into each decoding path.
  ASSERT_EQ(RunTool("icotool -c -o " + ShellQuote(ico) + " -b 4 " + ShellQuote(dir.File("c12_16.png")) + " -b 32 " +
                    ShellQuote(dir.File("soft_16.png")) + " --raw=" + ShellQuote(dir.File("c2_32.png"))),
            0);
  const Bytes whole = ReadFileBytes(ico);
  // The first 100 lengths are tried one by one, since the directory of three entries alone takes 6
  // + 3 * 16 = 54 bytes and each cut there can hit a different field. Beyond that, steps of 7 keep
  // the run short.
  for (int index = 0; index < 3; ++index)
    for (size_t n = 0; n <= whole.size(); n += (n < 100 ? 1 : 7)) {
      auto r = ReadIcon(whole.substr(0, n), index);
      // A cut file may still read if the wanted entry lies wholly before the cut, so both outcomes
      // are accepted. What must not happen is a mix: success needs a bitmap that matches the
      // record, failure needs the untouched 2x2 one.
      if (r->ok) {
        EXPECT_EQ(r->bitmap.Width(), r->params.Width) << n;
        EXPECT_EQ(r->bitmap.Height(), r->params.Height) << n;
      } else {
        EXPECT_EQ(r->bitmap.Width(), 2) << n;
      }
    }
}

// ---------------------------------------------------------------- writer ----

namespace {

// A 40x30 colour image with a transparent corner and soft alpha elsewhere.
std::unique_ptr<TIEBitmap> Source(TIEPixelFormat f = ie24RGB, bool alpha = true) {
  auto b = std::make_unique<TIEBitmap>(40, 30, ie24RGB);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      uint8_t* p = b->GetScanline(y) + 3 * x;
      // The largest values are 39 * 6 = 234, 29 * 8 = 232 and 3 * 60 = 180, so nothing wraps in a
      // byte. The third channel gives four vertical bands, each 10 pixels wide.
      p[0] = uint8_t(x * 6), p[1] = uint8_t(y * 8), p[2] = uint8_t((x / 10) * 60);
    }
  if (alpha) {
    TIEBitmap* a = b->GetAlphaChannel();
    // Alpha is 0 in the top-left 10x10 block and 255 everywhere else, so it survives the on/off
    // AND rows without loss.
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) a->GetScanline(y)[x] = x < 10 && y < 10 ? 0 : 255;
    // The rows were written directly, so the Full flag has to be cleared by hand for the channel
    // to count as partly transparent.
    a->Full = false;
  }
  if (f != ie24RGB) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns one.
    EXPECT_TRUE(b->ConvertPixelFormat(f));
  }
  return b;
}

// Writes the bitmap as an icon in memory; sizes[i] and bits[i] together describe entry i. On
// failure ok is false and the result holds whatever had been written up to then.
Bytes WriteIcon(TIEBitmap& b, const std::vector<TIOICOSize>& sizes, const std::vector<int32_t>& bits, bool* ok) {
  TMemoryStream s;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WriteICOStream(s, b, params, progress, sizes, bits);
  *ok = !aborting.load();
  // The memory belongs to the local stream, so the bytes are copied out before it goes away.
  return Bytes(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
}

}  // namespace

TEST(IcoWrite, DirectoryFields) {
  auto src = Source();
  bool ok = false;
  // Three entries, so the directory entries start at bytes 6, 22 and 38. The data size lies 8
  // bytes into an entry and the data offset 12 bytes in, which gives the positions used below.
  const Bytes b = WriteIcon(*src, {{16, 16}, {32, 32}, {256, 256}}, {4, 32, 8}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Get16(b, 2), 1u);
  EXPECT_EQ(Get16(b, 4), 3u);
  // 16x16 at 4 bits: colour count 16, planes 0, bit count 0.
  EXPECT_EQ(uint8_t(b[6]), 16);
  EXPECT_EQ(uint8_t(b[8]), 16);
  EXPECT_EQ(Get16(b, 10), 0u);
  EXPECT_EQ(Get16(b, 12), 0u);
  // Its header counts padded AND rows: 16 * 8 + 16 * 4.
  const uint32_t off0 = Get32(b, 18);
  // Byte 20 of the info header is the image size. A row of 16 pixels takes 8 bytes at 4 bits; its
  // AND row needs 2 bytes but is padded to 4, so the total is 128 + 64 = 192.
  EXPECT_EQ(Get32(b, off0 + 20), 16u * 8 + 16u * 4);
  // Info header, 16 palette entries of 4 bytes, colour rows, AND rows: 40 + 64 + 128 + 64 = 296
  // bytes.
  EXPECT_EQ(Get32(b, 14), 40u + 16 * 4 + 16 * 8 + 16 * 4);
  // 32x32 at 32 bits: colour count 0, planes 1, bit count 32, data size 0.
  EXPECT_EQ(uint8_t(b[22]), 32);
  EXPECT_EQ(uint8_t(b[24]), 0);
  EXPECT_EQ(Get16(b, 26), 1u);
  EXPECT_EQ(Get16(b, 28), 32u);
  EXPECT_EQ(Get32(b, Get32(b, 34) + 20), 0u);
  // 256 is written as 0; 8 bits give colour count 255.
  EXPECT_EQ(uint8_t(b[38]), 0);
  EXPECT_EQ(uint8_t(b[39]), 0);
  EXPECT_EQ(uint8_t(b[40]), 255);
  // Entries follow each other without gaps up to the end.
  EXPECT_EQ(Get32(b, 34), off0 + Get32(b, 14));
  // Offset plus size of the last entry must equal the file length, so no bytes are left over
  // behind it.
  EXPECT_EQ(Get32(b, 50) + Get32(b, 46), b.size());
  // And read back: sizes listed, 256 included, with the transparent corner.
  auto r = ReadIcon(b, 2);
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->params.ICO_Sizes[2].Width, 256);
  EXPECT_EQ(r->params.ICO_BitCounts[0], 4);
  EXPECT_EQ(r->bitmap.Width(), 256);
  ASSERT_NE(r->mask, nullptr);
  // Scaled from 40x30 to 256x256, the transparent 10x10 corner covers about 64x85 pixels: (5, 5)
  // is well inside it and (200, 200) far outside.
  EXPECT_EQ(r->mask->GetPixel(5, 5), 0);
  EXPECT_EQ(r->mask->GetPixel(200, 200), 255);
}

TEST(IcoWrite, RefusalsAndShortWrites) {
  auto src = Source();
  bool ok = true;
  // An empty size list is refused instead of giving a directory without entries.
  WriteIcon(*src, {}, {}, &ok);
  EXPECT_FALSE(ok);
  // One value below the range, one just above the limit of 256 and a negative pair. Each comes
  // second after a valid 16x16, so a single bad size must fail the whole write.
  for (TIOICOSize bad : {TIOICOSize{0, 16}, TIOICOSize{16, 257}, TIOICOSize{-1, -1}}) {
    ok = true;
    WriteIcon(*src, {{16, 16}, bad}, {8, 8}, &ok);
    EXPECT_FALSE(ok) << bad.Width << "x" << bad.Height;
  }
  // The limits fall in different parts of the output. 3 is inside the 6-byte header, 40 is just
  // past the 6 + 2 * 16 = 38 bytes of the directory, and 500 and 1500 lie among the image data.
  for (int64_t limit : {int64_t(3), int64_t(40), int64_t(500), int64_t(1500)}) {
    TShortWriteStream s(limit);
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WriteICOStream(s, *src, params, progress, {{16, 16}, {32, 32}}, {8, 32});
    EXPECT_TRUE(aborting.load()) << limit;
  }
}

TEST(IcoWrite, DepthsReadBackInIcotoolAndPillow) {
  if (!HaveOracles()) LUMARIS_MISSING() << "python3 with Pillow, icotool or ImageMagick is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    TIEPixelFormat format;
    std::vector<int32_t> bits;
  };
  // The mismatched depths: a colour image at 1 bit, a 1-bit image at 24,
  // a gray image at 8.
  const Case cases[] = {
      {"colour.ico", ie24RGB, {1, 4, 8, 24, 32}},
      {"mono.ico", ie1g, {24, 32, 8, 1, 4}},
      {"gray.ico", ie8g, {8, 4, 32, 1, 24}},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    // Only the colour source gets an alpha channel, so the mono and gray files cover bitmaps
    // without one.
    auto src = Source(c.format, c.format == ie24RGB);
    bool ok = false;
    // The five sizes pair by position with the five depths of the case, so the mono file has 40x30
    // at 24 bits and 256x256 at 4 bits.
    const Bytes b = WriteIcon(*src, {{40, 30}, {16, 16}, {32, 32}, {48, 48}, {256, 256}}, c.bits, &ok);
    ASSERT_TRUE(ok) << c.name;
    files.push_back(dir.File(c.name));
    WriteFileBytes(files.back(), b);
    std::string list;
    ASSERT_EQ(RunTool("icotool -l " + ShellQuote(files.back()), &list), 0) << c.name;
    EXPECT_NE(list.find("--width=256"), std::string::npos) << list;
    // icotool lists one line per entry, so five newlines mean that it found all five.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 5) << list;
  }
  // Pillow reads what we read (every entry, every pixel).
  int checked = 0;
  CompareWithPillow(dir, files, checked);
  EXPECT_EQ(checked, 15);
  // Entry 0 keeps the source's size: at 24 and 32 bits its pixels and alpha
  // are the source's; the 1-bit gray and the 4/8-bit colour entries keep their
  // colours within the quantizer's and the threshold's reach.
  auto src = Source();
  // The sizes are arranged so that entries 3 and 4 are the 40x30 ones at 24 and 32 bits. Without
  // scaling or a palette, the pixels can be compared exactly.
  for (int i : {3, 4}) {
    bool ok = false;
    const Bytes b = WriteIcon(*src, {{16, 16}, {16, 16}, {16, 16}, {40, 30}, {40, 30}}, {1, 4, 8, 24, 32}, &ok);
    ASSERT_TRUE(ok);
    auto r = ReadIcon(b, i);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->bitmap.Width(), 40);
    int wrong = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const bool clear = x < 10 && y < 10;
        // In the transparent corner the reader shows its background colour, so only the remaining
        // pixels are compared with the source.
        if (!clear) wrong += !(r->bitmap.GetPixelAsRGB(x, y) == src->GetPixelAsRGB(x, y));
        // A missing mask counts as opaque. The corner would then give 255 instead of 0 and be
        // reported as wrong.
        const int a = r->mask ? r->mask->GetPixel(x, y) : 255;
        wrong += a != (clear ? 0 : 255);
      }
    EXPECT_EQ(wrong, 0) << "entry " << i;
  }
  // A 1-bit image at 1 bit keeps every pixel; a gray one at 8 bits its levels.
  {
    auto mono = Source(ie1g, false);
    bool ok = false;
    auto r = ReadIcon(WriteIcon(*mono, {{40, 30}}, {1}, &ok), 0);
    ASSERT_TRUE(ok && r->ok);
    int wrong = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) wrong += !(r->bitmap.GetPixelAsRGB(x, y) == mono->GetPixelAsRGB(x, y));
    EXPECT_EQ(wrong, 0);
    // y * 16 + x runs from 0 to 255, so each gray level occurs exactly once in the 16x16 image.
    auto gray = std::make_unique<TIEBitmap>(16, 16, ie8g);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) gray->GetScanline(y)[x] = uint8_t(y * 16 + x);
    auto g = ReadIcon(WriteIcon(*gray, {{16, 16}}, {8}, &ok), 0);
    ASSERT_TRUE(ok && g->ok);
    // Counts pixels more than one level away from the source; a difference of 1 is accepted. The
    // green channel stands for the gray value.
    int far = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) far += std::abs(g->bitmap.GetPixelAsRGB(x, y).g - (y * 16 + x)) > 1;
    EXPECT_EQ(far, 0);
  }
}

TEST(IcoIO, LoadByIndexAndRoundTrip) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("round.ico");
  {
    // Declared before io, so it is destroyed after it: the component is only attached to the
    // bitmap and must not outlive it.
    auto src = Source();
    TVizidAdIO io;
    io.SetAttachedTIEBitmap(src.get());
    // The default record writes one 64x64 8-bit icon.
    io.SaveToFile(dir.File("default.ico"));
    ASSERT_FALSE(io.Aborting());
    auto d = ReadIcon(ReadFileBytes(dir.File("default.ico")));
    ASSERT_TRUE(d->ok);
    EXPECT_EQ(d->bitmap.Width(), 64);
    EXPECT_EQ(d->params.ICO_BitCounts[0], 8);
    EXPECT_EQ(d->params.ImageCount, 1);

    // Clears the default 64x64 entry first. The unused slots stay at width 0 and end the list, so
    // exactly three icons are written.
    io.Params().ICO_Sizes = {};
    io.Params().ICO_Sizes[0] = {16, 16};
    io.Params().ICO_Sizes[1] = {24, 24};
    io.Params().ICO_Sizes[2] = {40, 30};
    io.Params().ICO_BitCounts = {};
    // Depths pair with sizes by slot: 16x16 at 4 bits, 24x24 at 8 and 40x30 at 32. The last one
    // keeps the source's size, so its alpha can be checked at known pixels after loading.
    io.Params().ICO_BitCounts[0] = 4;
    io.Params().ICO_BitCounts[1] = 8;
    io.Params().ICO_BitCounts[2] = 32;
    io.SaveToFileICO(path);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioICO);
    // The user's image is untouched.
    EXPECT_EQ(src->Width(), 40);
    EXPECT_EQ(src->PixelFormat(), ie24RGB);
  }
  TVizidAdIO io;
  io.Params().SetImageIndex(2);
  io.LoadFromFileICO(path);
  ASSERT_FALSE(io.Aborting());
  // The pointer is kept and read again after the stream load further down, so the component has to
  // load into the same bitmap object.
  TIEBitmap* b = io.IEBitmap();
  EXPECT_EQ(b->Width(), 40);
  EXPECT_EQ(b->Height(), 30);
  ASSERT_TRUE(b->HasAlphaChannel());
  EXPECT_EQ(b->GetAlphaChannel()->GetPixelByte(3, 3), 0);
  EXPECT_EQ(b->GetAlphaChannel()->GetPixelByte(30, 20), 255);
  // Entry 2 was loaded, yet slot 1 is filled too: a load lists the sizes of the whole directory.
  EXPECT_EQ(io.Params().ICO_Sizes[1].Width, 24);
  EXPECT_EQ(io.Params().FileType, ioICO);

  // By stream and by content; a failed load keeps the image.
  TMemoryStream s;
  s.LoadFromFile(path);
  // The stream is not rewound between this call and the load, so detecting the format must leave
  // the position where a load can start.
  EXPECT_EQ(FindStreamFormat(s), ioICO);
  io.Params().SetImageIndex(1);
  io.LoadFromStream(s);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(b->Width(), 24);
  // The file has three entries, so index 7 is refused and the 24-pixel image from the load before
  // must remain.
  io.Params().SetImageIndex(7);
  io.LoadFromFileICO(path);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 24);
  // Index 7 would still be in the record, so it is reset before the parameters are read.
  io.Params().SetImageIndex(0);
  io.ParamsFromFile(path);
  EXPECT_EQ(io.Params().FileType, ioICO);
  EXPECT_EQ(io.Params().ImageCount, 3);

  // An icon turned into a cursor by its type word.
  Bytes cur = ReadFileBytes(path);
  // The type word is little-endian, so changing its low byte from 1 to 2 is enough to turn the
  // icon into a cursor.
  cur[2] = 2;
  // The words that hold planes and bit count in an icon entry are the hot spot in a cursor entry,
  // so they are overwritten with 3 and 4. Only the first entry is changed, and that is the one
  // loaded by default.
  Put16(cur, 6 + 4, 3), Put16(cur, 6 + 6, 4);
  WriteFileBytes(dir.File("c.cur"), cur);
  TVizidAdIO ci;
  ci.LoadFromFile(dir.File("c.cur"));
  ASSERT_FALSE(ci.Aborting());
  EXPECT_EQ(ci.Params().FileType, ioCUR);
  EXPECT_EQ(ci.Params().CUR_XHotSpot, 3);
  EXPECT_EQ(ci.IEBitmap()->Width(), 16);
}

}  // namespace test_ico
