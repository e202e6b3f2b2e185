// GIF reader, writer, frame compositor and frame tool: a table of hand-made
// files for the reader's edge cases, Pillow's first frames of the shared GIFs,
// animations against ImageMagick's coalesced frames, our files read back by
// Pillow and gifsicle, and the frame tool against gifsicle --delete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "formats/giffilter.h"
#include "formats/giflzw.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/strip_fixtures.h"

namespace test_gif {

namespace {

using Bytes = std::vector<uint8_t>;

// px holds w * h indexes, top row first, also for an interlaced frame: the encoder gets the flag
// and reorders the rows itself. The defaults give a 2 x 2 frame at the corner of the screen, so
// most cases set only px.
struct TFrameSpec {
  int w = 2, h = 2, left = 0, top = 0;
  Bytes px;                  // indexes
  // A size code n stands for 2^(n+1) entries, so 1 means 4 colours and 7 means 256.
  int localCode = -1;        // local table size code, -1 for none
  std::vector<TRGB> local;   // its entries (black past them)
  bool gce = false;
  uint8_t gceFlags = 0;      // bit 0 transparent, bits 2-4 disposal
  int delay = 0, transparent = 0;
  bool interlaced = false;
};

// GIF words are little-endian: 300 goes out as 0x2C, 0x01. Bits above the low 16 are dropped.
void Put16(Bytes& b, int v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// A GIF from its parts; the LZW data by our encoder at 8 bits.
Bytes MakeGIF(int screenW, int screenH, int globalCode, const std::vector<TRGB>& global,
              const std::vector<TFrameSpec>& frames, const std::vector<std::string>& comments = {}) {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(g, screenW);
  Put16(g, screenH);
  // The top bit says that a global table follows and the low three bits hold its size code: code 1
  // gives 0x81, and -1 gives 0 with no table.
  g.push_back(uint8_t(globalCode >= 0 ? 0x80 | (globalCode & 7) : 0));
  g.push_back(0);
  g.push_back(0);
  // Writes the full table that the code promises, since a reader works out its length from the
  // code alone. Code 1 with two entries still gives 12 bytes, the last six of them 0; entries past
  // the size are left out.
  auto table = [&g](int code, const std::vector<TRGB>& entries) {
    for (int i = 0; i < (1 << (code + 1)); ++i) {
      const TRGB c = i < int(entries.size()) ? entries[i] : TRGB{0, 0, 0};
      g.insert(g.end(), {c.r, c.g, c.b});
    }
  };
  if (globalCode >= 0) table(globalCode, global);
  for (const std::string& c : comments) {
    // Each comment goes out as one sub-block, so it must have 1 to 255 bytes: its size has to fit
    // the single length byte, and a length of 0 would end the extension.
    g.insert(g.end(), {0x21, 0xFE, uint8_t(c.size())});
    g.insert(g.end(), c.begin(), c.end());
    g.push_back(0);
  }
  for (const TFrameSpec& f : frames) {
    // The graphic control block applies to the image that follows it, so it has to stand before
    // that frame's descriptor.
    if (f.gce) {
      // The 4 counts the bytes up to the terminator: flags, two of delay and the transparent
      // index.
      g.insert(g.end(), {0x21, 0xF9, 4, f.gceFlags});
      Put16(g, f.delay);
      g.insert(g.end(), {uint8_t(f.transparent), 0});
    }
    g.push_back(0x2C);
    Put16(g, f.left);
    Put16(g, f.top);
    Put16(g, f.w);
    Put16(g, f.h);
    // 0x80 announces a local table, 0x40 interlacing: a 4-entry local table on an interlaced frame
    // gives 0xC1.
    g.push_back(uint8_t((f.localCode >= 0 ? 0x80 | f.localCode : 0) | (f.interlaced ? 0x40 : 0)));
    if (f.localCode >= 0) table(f.localCode, f.local);
    TMemoryStream s;
    // Height comes before width here. Coding at 8 bits whatever the table's size lets px hold
    // indexes past the table, such as 200 with 4 entries. Nothing is added around the output, so
    // the encoder itself has to supply the code size byte and the end of the data blocks.
    GIFLZWCompress(s, f.h, f.w, 8, f.px.data(), f.interlaced, nullptr);
    const uint8_t* p = static_cast<const uint8_t*>(s.Memory());
    g.insert(g.end(), p, p + s.Size());
  }
  g.push_back(0x3B);
  return g;
}

// Holds the settings and the results of one read. Read() sets two of the parameters and clears
// nothing, so each call in these tests gets a fresh one.
struct TRead {
  bool aborted = false;
  int frames = 0;
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> mask;
  TIOParamsVals params;
};

// Runs the reader over a copy of the bytes. A failure shows only in the abort flag, which is
// copied to r.aborted; the frame count and the parameters may be filled in even then.
void Read(const Bytes& file, TRead& r, int index, bool native = false, bool preview = false) {
  TMemoryStream s;
  // An empty vector may have a null data pointer, and the shortest prefix tested below is empty.
  if (!file.empty()) s.Write(file.data(), int64_t(file.size()));
  // Writing left the position behind the data; the reader has to start at the signature.
  s.SetPosition(0);
  std::atomic<bool> aborting{false};
  TIOProgressRecord pr(nullptr, nullptr, &aborting);
  r.params.GIF_ImageIndex = index;
  r.params.IsNativePixelFormat = native;
  ReadGIFStream(s, &r.bmp, r.frames, r.params, pr, preview, r.mask, false);
  r.aborted = aborting.load();
}

// TRGB keeps its fields in the order blue, green, red, so the arguments are turned round here:
// Rgb(255, 0, 0) sets r to 255.
TRGB Rgb(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }
bool Same(const TRGB& a, const TRGB& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// RGBA bytes of a file's frames through Pillow (RGBA conversion), one file per
// frame in a private temporary folder (never beside the input, which may be a
// shared read-only file).
std::vector<Bytes> PillowRGBA(const std::string& path, int frames) {
  TempDir dir("lumaris-gif-pillow");
  const std::string out = dir.File("frame.rgba");
  // The script stands inside double quotes for the shell, so the Python code uses single quotes
  // only. Its line breaks are real ones, which the loop needs. The exit code is not looked at: a
  // frame that could not be decoded shows as an empty entry in the result.
  RunTool("/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
          "for i in range(int(sys.argv[3])):\n im.seek(i)\n open(sys.argv[2] + str(i), 'wb').write(im.convert('RGBA').tobytes())\n\" " +
          ShellQuote(path) + " " + ShellQuote(out) + " " + std::to_string(frames) + " 2>/dev/null");
  std::vector<Bytes> r;
  // The result has one entry for each frame asked for, even after a failure, so callers may index
  // it without checking its size.
  for (int i = 0; i < frames; ++i) r.push_back(ReadWholeFile(out + std::to_string(i)));
  return r;
}

// Compares a bitmap (with its alpha plane or a mask) to RGBA bytes of an image
// `stride` pixels wide in which it stands at (left, top): RGB where opaque,
// alpha everywhere.
::testing::AssertionResult MatchesRGBA(TIEBitmap& b, const TIEMask* mask, const Bytes& rgba, int stride = 0,
                                       int left = 0, int top = 0) {
  const int w = b.Width(), h = b.Height();
  // A stride of 0 means that the RGBA image is exactly as wide as the bitmap.
  if (stride == 0) stride = w;
  // Keeps the pointer arithmetic below inside rgba. A 2 x 2 bitmap at (1, 1) in an image 4 wide
  // needs 4 * 3 * 4 = 48 bytes. An empty decode fails here too, instead of passing as a match.
  if (rgba.size() < size_t(stride) * (top + h) * 4 || left + w > stride)
    return ::testing::AssertionFailure() << "size " << rgba.size();
  // Colours are compared in 24 bits, whatever format the reader chose. The conversion is done on a
  // copy, so the caller's bitmap keeps its format; alpha is still read from the original.
  TIEBitmap copy;
  copy.Assign(&b);
  if (copy.PixelFormat() != ie24RGB && !copy.ConvertPixelFormat(ie24RGB)) return ::testing::AssertionFailure();
  TIEBitmap* alpha = b.HasAlphaChannel() ? b.GetAlphaChannel() : nullptr;
  for (int y = 0; y < h; ++y) {
    const TRGB* px = copy.GetRGBRow(y);
    for (int x = 0; x < w; ++x) {
      // For example pixel (1, 0) of a bitmap at (6, 4) in an image 40 wide is at byte (4 * 40 + 1
      // + 6) * 4 = 668.
      const uint8_t* e = &rgba[(size_t(y + top) * stride + x + left) * 4];
      // The bitmap's own alpha plane goes before the mask; with neither, each pixel counts as
      // opaque.
      const uint8_t a = alpha ? alpha->GetScanline(y)[x] : mask ? mask->GetPixel(x, y) : 255;
      if (a != e[3]) return ::testing::AssertionFailure() << "alpha at " << x << "," << y;
      // Under alpha 0 the colour is not compared, as decoders may leave different values there.
      if (a && (px[x].r != e[0] || px[x].g != e[1] || px[x].b != e[2]))
        return ::testing::AssertionFailure() << "colour at " << x << "," << y;
    }
  }
  return ::testing::AssertionSuccess();
}

// Asks for both programs, so a test that needs only one of them is also held back when the other
// is missing.
bool Pillow() { return HaveTool("/usr/bin/python3") && HaveTool("/usr/bin/convert"); }

}  // namespace

TEST(GIFReader, EdgeCases) {
  const std::vector<TRGB> bw = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
  const std::vector<TRGB> four = {Rgb(10, 20, 30), Rgb(40, 50, 60), Rgb(70, 80, 90), Rgb(100, 110, 120)};
  // Three frames; the file's comments come before them.
  TFrameSpec f0, f1, f2;
  f0.px = {0, 1, 2, 3};
  f1.px = {3, 2, 1, 0};
  f1.gce = true;
  // 1 | (3 << 2) is 13: the transparent bit and disposal 3.
  f1.gceFlags = 1 | (3 << 2);
  f1.delay = 7;
  // Index 3 is the first pixel of f1 and occurs nowhere else in it, so the mask must be 0 at (0,
  // 0) and 255 beside it.
  f1.transparent = 3;
  f2.px = {1, 1, 1, 1};
  const Bytes three = MakeGIF(2, 2, 1, four, {f0, f1, f2}, {"hello", "world"});
  {
    SCOPED_TRACE("frame 1 of 3");
    TRead r;
    Read(three, r, 1);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.frames, 3);
    EXPECT_EQ(r.params.ImageCount, 3);
    EXPECT_EQ(r.params.GIF_Comments, (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(r.params.GIF_DelayTime, 7);
    EXPECT_EQ(r.params.GIF_Disposal, 3);
    EXPECT_TRUE(r.params.GIF_HasTransparency);
    // Has to stop the block on failure, because GetRGBRow below takes the row as 24-bit pixels.
    ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
    // The transparent pixel still has its palette colour in the bitmap; only the mask hides it.
    EXPECT_TRUE(Same(r.bmp.GetRGBRow(0)[0], four[3]));
    EXPECT_TRUE(Same(r.bmp.GetRGBRow(1)[1], four[0]));
    ASSERT_TRUE(r.mask);
    EXPECT_EQ(r.mask->GetPixel(0, 0), 0);
    EXPECT_EQ(r.mask->GetPixel(1, 0), 255);
  }
  {
    SCOPED_TRACE("no graphic control: no transparency, delay 0, disposal 0");
    TRead r;
    Read(three, r, 0);
    EXPECT_FALSE(r.params.GIF_HasTransparency);
    EXPECT_EQ(r.params.GIF_DelayTime, 0);
    EXPECT_EQ(r.params.GIF_Disposal, 0);
    EXPECT_FALSE(r.mask);
  }
  {
    SCOPED_TRACE("a frame that does not exist");
    TRead r;
    Read(three, r, 5);
    EXPECT_TRUE(r.aborted);
    // The frames are counted even though the one asked for is not there.
    EXPECT_EQ(r.frames, 3);
  }
  TFrameSpec mono;
  mono.px = {0, 1, 1, 0};
  {
    SCOPED_TRACE("black and white: ie1g");
    TRead r;
    Read(MakeGIF(2, 2, 0, bw, {mono}), r, 0);
    ASSERT_EQ(r.bmp.PixelFormat(), ie1g);
    // The leftmost pixel is the top bit. The first row is 0, 1, so the top two bits are 01, or
    // 0x40; the mask 0xC0 leaves out the padding bits of the row.
    EXPECT_EQ(r.bmp.GetScanline(0)[0] & 0xC0, 0x40);
  }
  {
    SCOPED_TRACE("two other colours: ie24RGB, or ie8p when native");
    TRead r, n;
    const Bytes g = MakeGIF(2, 2, 0, {Rgb(255, 0, 0), Rgb(0, 0, 255)}, {mono});
    Read(g, r, 0);
    EXPECT_EQ(r.bmp.PixelFormat(), ie24RGB);
    Read(g, n, 0, true);
    EXPECT_EQ(n.bmp.PixelFormat(), ie8p);
    EXPECT_EQ(n.bmp.GetScanline(0)[1], 1);
  }
  {
    SCOPED_TRACE("transparent index 200 with a 4-entry table; an index past the count");
    TFrameSpec f;
    // 200 and 7 both lie past the 4 entries. 200 is also the transparent index, so it must be
    // found by its index and not by a colour from the table.
    f.px = {200, 2, 7, 0};
    f.gce = true;
    f.gceFlags = 1;
    f.transparent = 200;
    TRead r;
    Read(MakeGIF(2, 2, 1, four, {f}), r, 0);
    ASSERT_FALSE(r.aborted);
    EXPECT_TRUE(Same(r.params.GIF_TransparentColor, Rgb(0, 0, 0)));
    EXPECT_TRUE(Same(r.bmp.GetRGBRow(1)[0], Rgb(0, 0, 0)));  // index 7: black
    ASSERT_TRUE(r.mask);
    EXPECT_EQ(r.mask->GetPixel(0, 0), 0);
  }
  {
    SCOPED_TRACE("no colour table at all: black");
    TFrameSpec f;
    f.px = {0, 1, 2, 3};
    TRead r;
    Read(MakeGIF(2, 2, -1, {}, {f}), r, 0);
    ASSERT_FALSE(r.aborted);
    EXPECT_TRUE(Same(r.bmp.GetRGBRow(1)[1], Rgb(0, 0, 0)));
  }
  {
    SCOPED_TRACE("interlaced: natural row order");
    TFrameSpec f;
    f.w = 1;
    f.h = 5;
    // The file stores these rows in the order 0, 4, 2, 1, 3, that is as 0, 0, 2, 1, 3. A reader
    // that kept the stored order would get rows 1, 3 and 4 wrong.
    f.px = {0, 1, 2, 3, 0};
    f.interlaced = true;
    TRead r;
    Read(MakeGIF(1, 5, 1, four, {f}), r, 0);
    EXPECT_TRUE(r.params.GIF_Interlaced);
    for (int y = 0; y < 5; ++y) EXPECT_TRUE(Same(r.bmp.GetRGBRow(y)[0], four[f.px[y]])) << y;
  }
  {
    SCOPED_TRACE("transparent index unused: no mask");
    TFrameSpec f;
    f.px = {0, 1, 2, 0};
    f.gce = true;
    f.gceFlags = 1;
    // The flag is set, but no pixel has index 3, so there is nothing to mask.
    f.transparent = 3;
    TRead r;
    Read(MakeGIF(2, 2, 1, four, {f}), r, 0);
    EXPECT_FALSE(r.mask);
  }
  {
    SCOPED_TRACE("a side of 0 and too many pixels for the bytes left");
    TFrameSpec f;
    f.w = 0;
    TRead r;
    Read(MakeGIF(2, 2, 1, four, {f}), r, 0);
    EXPECT_TRUE(r.aborted);
    Bytes bomb = MakeGIF(2, 2, 1, four, {f0});
    const size_t desc = bomb.size() - 1 - 0;  // patch the descriptor's size to 65535 x 65535
    // Starts behind the 13 header bytes and the 12 of the colour table, so that a colour byte
    // equal to 0x2C cannot be taken for the descriptor.
    for (size_t i = 13 + 12; i < desc; ++i)
      if (bomb[i] == 0x2C) {
        // Left and top fill the four bytes after the 0x2C; width is at 5 and 6, height at 7 and 8.
        bomb[i + 5] = bomb[i + 6] = bomb[i + 7] = bomb[i + 8] = 0xFF;
        break;
      }
    TRead b;
    Read(bomb, b, 0);
    EXPECT_TRUE(b.aborted);
  }
  {
    SCOPED_TRACE("not a GIF; the header alone");
    TRead r, h;
    Read(Bytes{'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, r, 0);
    EXPECT_TRUE(r.aborted);
    // The signature and screen size are valid, but no image follows: that must abort, not give an
    // empty picture.
    Read(Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, h, 0);
    EXPECT_TRUE(h.aborted);
  }
}

// Cuts a two-frame file at each length and asks for the second frame. Either the read aborts or
// its pixels equal those from the whole file; a partly decoded frame reported as a success fails
// the test. The 60 bytes compared are one row of 20 pixels.
TEST(GIFReader, EveryPrefixAbortsOrGivesWholeFrames) {
  TFrameSpec f0, f1;
  f0.w = f1.w = 20;
  f0.h = f1.h = 10;
  // The fixed seed gives the same pixels in each run, so a failing length can be repeated.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    f0.px.push_back(uint8_t(rng() % 4));
    f1.px.push_back(uint8_t(rng() % 4));
  }
  const std::vector<TRGB> four = {Rgb(1, 2, 3), Rgb(4, 5, 6), Rgb(7, 8, 9), Rgb(10, 11, 12)};
  const Bytes file = MakeGIF(20, 10, 1, four, {f0, f1});
  TRead whole;
  Read(file, whole, 1);
  ASSERT_FALSE(whole.aborted);
  for (size_t len = 0; len < file.size(); ++len) {
    TRead r;
    Read(Bytes(file.begin(), file.begin() + int64_t(len)), r, 1);
    if (r.aborted) continue;
    // A success is the whole frame.
    for (int y = 0; y < 10; ++y)
      ASSERT_EQ(0, std::memcmp(r.bmp.GetScanline(y), whole.bmp.GetScanline(y), 60)) << len;
  }
}

TEST(GIFReader, SharedFirstFramesMatchPillow) {
  if (!Pillow()) LUMARIS_MISSING() << "Pillow missing";
  LUMARIS_TESTIMAGE(dir, "pillow");
  TempDir tmp;
  int checked = 0;
  for (const char* name : {"hopper.gif", "iss634.gif", "dispose_bgnd.gif", "transparent.gif", "chi.gif",
                           "test.colors.gif", "zero_width.gif", "decompression_bomb.gif",
                           "comment_after_last_frame.gif", "no_palette.gif", "first_frame_transparency.gif",
                           "issue_2811.gif"}) {
    const std::string path = dir + "/" + name;
    const Bytes file = ReadWholeFile(path);
    // An absent file reads as empty. It is noted and passed over, and the count at the end sees to
    // it that enough files were compared.
    if (file.empty()) {
      lumaris_test::NoteMissing(path);
      continue;
    }
    SCOPED_TRACE(name);
    const std::vector<Bytes> want = PillowRGBA(path, 1);
    TRead r;
    Read(file, r, 0);
    // No output from Pillow means that it refused the file.
    if (want[0].empty()) {
      EXPECT_TRUE(r.aborted);  // Pillow refuses it: so do we
      continue;
    }
    ASSERT_FALSE(r.aborted);
    // Pillow shows the first frame on the logical screen.
    const int screenW = std::max(r.params.GIF_ScreenWidth, r.bmp.Width());
    EXPECT_TRUE(MatchesRGBA(r.bmp, r.mask.get(), want[0], screenW, r.params.GIF_XPosition, r.params.GIF_YPosition));
    ++checked;
  }
  // Without this the test would pass with nearly all images missing.
  EXPECT_GT(checked, 3);
}

// Builds a plain animation of three full frames and, with gifsicle, three more that add two small
// frames under one disposal each. Each frame is loaded on its own and compared with the same frame
// from ImageMagick, so errors in disposal or blending show at the frame where they begin.
TEST(GIFCompositor, AnimationsMatchCoalescedFrames) {
  if (!Pillow()) LUMARIS_MISSING() << "ImageMagick or Pillow missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string a = dir.File("a.png"), b = dir.File("b.png"), c = dir.File("c.png");
  ASSERT_EQ(RunTool("/usr/bin/convert -size 40x30 xc:red -fill blue -draw 'rectangle 5,5 20,20' " + ShellQuote(a)), 0);
  ASSERT_EQ(RunTool("/usr/bin/convert -size 40x30 xc:green -fill yellow -draw 'circle 20,15 25,20' " + ShellQuote(b)), 0);
  ASSERT_EQ(RunTool("/usr/bin/convert -size 40x30 xc:white -fill black -draw 'rectangle 0,0 39,3' " + ShellQuote(c)), 0);
  std::vector<std::string> anims;
  const std::string plain = dir.File("plain.gif");
  ASSERT_EQ(RunTool("/usr/bin/convert -delay 10 " + ShellQuote(a) + " " + ShellQuote(b) + " " + ShellQuote(c) + " " +
                    ShellQuote(plain)),
            0);
  anims.push_back(plain);
  if (lumaris_test::NeedTools({"gifsicle"})) {
    // Offset, transparent frames with each disposal.
    const std::string small = dir.File("small.gif"), tr = dir.File("tr.gif");
    // Only the box from (2, 2) to (9, 5) is painted; the rest is transparent and must let the
    // frames below show through.
    ASSERT_EQ(RunTool("/usr/bin/convert -size 12x8 xc:none -fill magenta -draw 'rectangle 2,2 9,5' " + ShellQuote(small)), 0);
    for (const char* d : {"none", "background", "previous"}) {
      const std::string out = dir.File(std::string("d-") + d + ".gif");
      ASSERT_EQ(RunTool("gifsicle " + ShellQuote(plain) + " --disposal=" + d + " --position 6,4 " + ShellQuote(small) +
                        " --position 20,15 " + ShellQuote(small) + " > " + ShellQuote(out) + " 2>/dev/null"),
                0);
      anims.push_back(out);
    }
  }
  for (const std::string& anim : anims) {
    SCOPED_TRACE(anim);
    const int frames = anim == plain ? 3 : 5;
    // ImageMagick's own coalesced frames as raw RGBA, one file per frame.
    const std::string raw = anim + ".frame";
    // +adjoin writes a separate file for each frame, and convert puts the frame number in place of
    // %d.
    ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(anim) + " -coalesce +adjoin -depth 8 RGBA:" + ShellQuote(raw) +
                      "-%d"),
              0);
    std::vector<Bytes> want;
    for (int k = 0; k < frames; ++k) want.push_back(ReadWholeFile(raw + "-" + std::to_string(k)));
    for (int k = 0; k < frames; ++k) {
      SCOPED_TRACE(k);
      // A new object for each frame, so that frame k is composed from the file alone and not from
      // what an earlier load left behind.
      TVizidAdIO io;
      io.Params().GIF_ImageIndex = k;
      EXPECT_EQ(io.LoadFromFileGIF(anim), frames);
      ASSERT_FALSE(io.Aborting());
      EXPECT_EQ(io.Params().GIF_ImageIndex, k);
      // No mask and no offset: the loaded image is the whole screen, with any transparency in its
      // own alpha plane.
      EXPECT_TRUE(MatchesRGBA(*io.IEBitmap(), nullptr, want[k]));
    }
  }
}

// Writes one gradient image with each mix of bit depth, alpha and interlacing, then checks the
// file with gifsicle, our reader and Pillow. The colours may differ from the source, since the
// palette is reduced; what must agree is how the two readers see the written file.
TEST(GIFWriter, ReadBackByPillowAndGifsicle) {
  if (!Pillow()) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::mt19937 rng(5);
  TIEBitmap src;
  ASSERT_TRUE(src.Allocate(37, 23, ie24RGB));
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) src.GetRGBRow(y)[x] = Rgb(uint8_t(x * 7), uint8_t(y * 11), uint8_t((x + y) * 3));
  for (int bits : {1, 2, 4, 8}) {
    for (bool alpha : {false, true}) {
      for (bool interlaced : {false, true}) {
        SCOPED_TRACE(std::to_string(bits) + " bits" + (alpha ? " alpha" : "") + (interlaced ? " interlaced" : ""));
        TIEBitmap b;
        b.Assign(&src);
        if (alpha) {
          // The copy has no alpha plane yet; this call supplies one. Every fifth pixel on a
          // diagonal then gets a value from 0 to 254, on both sides of the half-way limit, and the
          // others 255.
          TIEBitmap* a = b.GetAlphaChannel();
          for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x) a->GetScanline(y)[x] = (x + y) % 5 == 0 ? uint8_t(rng() % 255) : 255;
        }
        TIOParamsVals p;
        p.BitsPerSample = bits;
        p.GIF_Interlaced = interlaced;
        // An empty comment is dropped. 300 characters do not fit a sub-block of at most 255 bytes,
        // so they come back as two comments of 255 and 45.
        p.GIF_Comments = {"", "a", std::string(300, 'x')};
        TMemoryStream s;
        std::atomic<bool> aborting{false};
        TIOProgressRecord pr(nullptr, nullptr, &aborting);
        WriteGIFStream(s, b, p, pr);
        ASSERT_FALSE(aborting.load());
        const uint8_t* m = static_cast<const uint8_t*>(s.Memory());
        const Bytes file(m, m + s.Size());
        EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF89a");
        const std::string path = dir.File("w.gif");
        ASSERT_TRUE(WriteWholeFile(path, file));
        if (lumaris_test::NeedTools({"gifsicle"})) {
          std::string info;
          EXPECT_EQ(RunTool("gifsicle --info " + ShellQuote(path) + " 2>&1", &info), 0);
          EXPECT_NE(info.find("1 image"), std::string::npos) << info;
        }
        // Our own reader: comments, and transparency exactly where alpha is below half.
        TRead r;
        Read(file, r, 0);
        ASSERT_FALSE(r.aborted);
        EXPECT_EQ(r.params.GIF_Comments, (std::vector<std::string>{"a", std::string(255, 'x'), std::string(45, 'x')}));
        for (int y = 0; y < 23; ++y)
          for (int x = 0; x < 37; ++x) {
            // The limit is 128: alpha 127 becomes transparent and 128 opaque.
            const bool clear = alpha && b.GetAlphaChannel()->GetScanline(y)[x] < 128;
            // With no mask nothing is transparent, which is right only if no alpha value fell
            // below the limit.
            ASSERT_EQ(r.mask ? r.mask->GetPixel(x, y) == 0 : false, clear) << x << "," << y;
          }
        if (alpha && bits == 8) {
          // The low three bits of byte 10 are the global table's size code; 7 means the full 256
          // entries.
          EXPECT_EQ(file[10] & 7, 7);
          EXPECT_TRUE(r.params.GIF_HasTransparency);
        }
        // Pillow sees the same colours where opaque.
        const std::vector<Bytes> want = PillowRGBA(path, 1);
        EXPECT_TRUE(MatchesRGBA(r.bmp, r.mask.get(), want[0]));
      }
    }
  }
}

TEST(GIFFrameTool, CountsAndDeletesLikeGifsicle) {
  if (!Pillow() || !HaveTool("gifsicle")) LUMARIS_MISSING() << "ImageMagick, Pillow or gifsicle missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string f = dir.File("f.gif"), g = dir.File("g.gif");
  ASSERT_EQ(RunTool("/usr/bin/convert -delay 10 -size 16x12 xc:red xc:green xc:blue " + ShellQuote(f)), 0);
  const Bytes before = ReadWholeFile(f);
  // With index -1 and the last argument false the call only counts the frames; the file must stay
  // the same byte for byte.
  EXPECT_EQ(GIFDeleteFrame(f, -1, false), 3);
  EXPECT_EQ(ReadWholeFile(f), before);
  // gifsicle counts frames from 0, like GIFDeleteFrame. The quotes keep the shell from taking # as
  // the start of a comment.
  ASSERT_EQ(RunTool("gifsicle " + ShellQuote(f) + " --delete '#1' > " + ShellQuote(g)), 0);
  // The result is the number of frames left after the deletion, 2 of 3.
  EXPECT_EQ(GIFDeleteFrame(f, 1, true), 2);
  const Bytes after = ReadWholeFile(f);
  EXPECT_EQ(std::string(after.begin(), after.begin() + 6), "GIF89a");
  const std::vector<Bytes> ours = PillowRGBA(f, 2), theirs = PillowRGBA(g, 2);
  // Two failed decodes would both be empty and so equal, hence the second condition.
  EXPECT_TRUE(ours[0] == theirs[0] && !ours[0].empty());
  EXPECT_TRUE(ours[1] == theirs[1] && !ours[1].empty());
  EXPECT_EQ(GIFDeleteFrame(dir.File("missing.gif"), -1, false), 0);
}

TEST(GIFLoad, QueuedLoadReturnsMinusOne) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  TFrameSpec f;
  f.px = {0, 1, 1, 0};
  const std::string path = dir.File("x.gif");
  ASSERT_TRUE(WriteWholeFile(path, MakeGIF(2, 2, 0, {Rgb(0, 0, 0), Rgb(255, 255, 255)}, {f, f, f})));
  // Declared before io and so destroyed after it: the queued load writes into this bitmap.
  TIEBitmap target;
  TVizidAdIO io;
  io.SetAttachedTIEBitmap(&target);
  io.SetAsyncMode(true);
  // The frame count is not known when a queued load returns, so -1 stands in its place although
  // the file has three frames.
  EXPECT_EQ(io.LoadFromFileGIF(path), -1);
  // The bitmap and the abort flag may be looked at only after the load has ended.
  io.WaitThreads(false);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(target.Width(), 2);
}

namespace {
// A stream over bytes that counts the bytes read from it.
class TCountingStream : public TStream {
public:
  explicit TCountingStream(const Bytes& b) { fData.Write(b.data(), int64_t(b.size())), fData.SetPosition(0); }
  // Counts the bytes delivered, not those asked for, and leaves out failed reads. Seeking costs
  // nothing, so a part of the file read twice is counted twice.
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t got = fData.Read(buffer, count);
    if (got > 0) Bytes += got;
    return got;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return fData.Seek(offset, origin); }
  int64_t Size() override { return fData.Size(); }
  int64_t Bytes = 0;

private:
  TMemoryStream fData;
};
}  // namespace

// Frame N of a long animation is ImageMagick's coalesced frame N, and reading
// it reads the file about once (a walk that indexes the frames, then each
// frame's own blocks and the header again for each frame), not once per
// earlier frame. The file's comments come once, whichever frame is read.
TEST(GIFLoad, FrameNWalksTheFileOnceAndEqualsCoalescedFrame) {
  const std::vector<TRGB> four = {Rgb(200, 30, 30), Rgb(30, 200, 30), Rgb(30, 30, 200), Rgb(240, 240, 0)};
  const int count = 120;
  std::vector<TFrameSpec> frames;
  TFrameSpec first;
  first.w = 40, first.h = 30;
  // Runs of seven pixels with indexes 0 to 2; index 3, transparent in many later frames, does not
  // occur here.
  for (int i = 0; i < first.w * first.h; ++i) first.px.push_back(uint8_t(i / 7 % 3));
  frames.push_back(first);
  for (int k = 1; k < count; ++k) {
    // Small frames here and there, every disposal, half of them transparent.
    TFrameSpec f;
    // Sizes run from 3 x 2 to 7 x 5. Frame 113 stands at left 35 and is 6 wide, so its last column
    // falls off the 40-pixel screen and has to be clipped.
    f.w = 3 + k % 5, f.h = 2 + k % 4, f.left = k * 7 % 36, f.top = k * 3 % 27;
    for (int i = 0; i < f.w * f.h; ++i) f.px.push_back(uint8_t((k + i) % 4));
    f.gce = true;
    // Odd frames are transparent, and the disposal goes through 1, 2 and 3: k = 5 gives 1 | (3 <<
    // 2) = 13.
    f.gceFlags = uint8_t((k % 2) | ((1 + k % 3) << 2));
    f.transparent = 3;
    f.delay = 5;
    frames.push_back(f);
  }
  const Bytes file = MakeGIF(40, 30, 1, four, frames, {"one", "two"});
  // The 13 header bytes and the four colours of the global table, 25 in all.
  const int64_t header = 13 + 3 * 4;

  std::vector<Bytes> want;
  // Without the tools want can stay empty; the limit on bytes read and the comments are still
  // checked then.
  if (Pillow() || lumaris_test::NoteMissing("python3 or ImageMagick")) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string anim = dir.File("long.gif");
    ASSERT_TRUE(WriteWholeFile(anim, file));
    ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(anim) + " -coalesce +adjoin -depth 8 RGBA:" +
                      ShellQuote(anim + ".frame") + "-%d"),
              0);
    for (int k = 0; k < count; ++k) want.push_back(ReadWholeFile(anim + ".frame-" + std::to_string(k)));
  }
  for (int n : {0, 1, 57, count - 1}) {
    SCOPED_TRACE(n);
    TCountingStream s(file);
    TVizidAdIO io;
    io.Params().GIF_ImageIndex = n;
    EXPECT_EQ(io.LoadFromStreamGIF(s), count);
    ASSERT_FALSE(io.Aborting());
    // For the last frame the allowance is three file sizes and 120 * 25 = 3000 bytes. Reading from
    // the start again for each earlier frame would take dozens of file sizes and fail.
    EXPECT_LE(s.Bytes, 3 * int64_t(file.size()) + (n + 1) * header);
    EXPECT_EQ(io.Params().GIF_Comments, (std::vector<std::string>{"one", "two"}));
    if (!want.empty()) {
      EXPECT_TRUE(MatchesRGBA(*io.IEBitmap(), nullptr, want[size_t(n)]));
    }
  }
}

}  // namespace test_gif
