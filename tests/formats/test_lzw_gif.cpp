// GIF LZW: the code stream's shape, hand-made streams (no leading clear,
// deferred clear, early end, surplus pixels), interlace order, and interop
// with Pillow and giflib both ways, plus damaged data and short writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/giflzw.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "tests/formats/strip_fixtures.h"
#include "tests/common/shortstream.h"

#ifdef LUMARIS_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace test_lzw_gif {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const Bytes& px, int w, int h, int bpp, bool interlaced, std::atomic<bool>* aborting = nullptr) {
  TMemoryStream s;
  GIFLZWCompress(s, h, w, bpp, px.data(), interlaced, aborting);
  const uint8_t* p = static_cast<const uint8_t*>(s.Memory());
  return Bytes(p, p + s.Size());
}

struct Decoded {
  bool ok;
  int64_t endPos;
  Bytes px;
};
// Decodes LZW data (code size byte first) standing at offset `at` of `bytes`.
Decoded Decode(const Bytes& bytes, int w, int h, bool interlaced, int64_t at = 0) {
  TMemoryStream s;
  if (!bytes.empty()) s.Write(bytes.data(), int64_t(bytes.size()));
  s.SetPosition(at);
  Decoded d{false, 0, Bytes(size_t(std::max(w, 0)) * size_t(std::max(h, 0)) + 1, 0xEE)};
  GIFLZWDecompress(s, h, w, interlaced, d.px.data());
  d.endPos = s.Position();
  d.ok = d.endPos != at;
  d.px.pop_back();
  return d;
}

// Codes least significant bit first, each at the width given.
class CodeWriter {
public:
  void Put(int code, int width) {
    for (int i = 0; i < width; ++i, ++bits_) {
      if ((bits_ & 7) == 0) bytes_.push_back(0);
      if ((code >> i) & 1) bytes_.back() |= uint8_t(1 << (bits_ & 7));
    }
  }
  // The code size byte, the codes in sub-blocks of 255 and the terminator.
  Bytes Data(int root) const {
    Bytes out{uint8_t(root)};
    for (size_t at = 0; at < bytes_.size(); at += 255) {
      const size_t n = std::min<size_t>(255, bytes_.size() - at);
      out.push_back(uint8_t(n));
      out.insert(out.end(), bytes_.begin() + int64_t(at), bytes_.begin() + int64_t(at + n));
    }
    out.push_back(0);
    return out;
  }

private:
  Bytes bytes_;
  int64_t bits_ = 0;
};

// A GIF89a of one frame around LZW data, with a colourful 2^bpp table (so that
// no reader takes it for gray).
Bytes WrapGIF(const Bytes& lzw, int w, int h, int bpp, bool interlaced) {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
             uint8_t(0x80 | ((bpp - 1) << 4) | (bpp - 1)), 0, 0};
  for (int i = 0; i < (1 << bpp); ++i) {
    g.push_back(uint8_t(i * 37));
    g.push_back(uint8_t(255 - i));
    g.push_back(uint8_t(i * 11 + 5));
  }
  const Bytes desc = {0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                      uint8_t(interlaced ? 0x40 : 0)};
  g.insert(g.end(), desc.begin(), desc.end());
  g.insert(g.end(), lzw.begin(), lzw.end());
  g.push_back(0x3B);
  return g;
}

// The first frame's place in a GIF: the offset of its code size byte, size and interlacing.
struct Frame {
  int64_t at = -1;
  int w = 0, h = 0;
  bool interlaced = false;
};
Frame FirstFrame(const Bytes& g) {
  Frame f;
  if (g.size() < 13) return f;
  size_t p = 13;
  if (g[10] & 0x80) p += 3u << ((g[10] & 7) + 1);
  while (p < g.size()) {
    if (g[p] == 0x21) {  // extension: label, then sub-blocks
      p += 2;
      while (p < g.size() && g[p]) p += g[p] + 1u;
      ++p;
    } else if (g[p] == 0x2C && p + 10 <= g.size()) {
      f.w = g[p + 5] | (g[p + 6] << 8);
      f.h = g[p + 7] | (g[p + 8] << 8);
      f.interlaced = (g[p + 9] & 0x40) != 0;
      p += 10;
      if (g[p - 1] & 0x80) p += 3u << ((g[p - 1] & 7) + 1);
      f.at = int64_t(p);
      return f;
    } else {
      return f;
    }
  }
  return f;
}

// Pillow's palette indexes of each file's first frame (one Python run for all;
// an empty result where Pillow failed).
std::vector<Bytes> PillowIndexes(const std::vector<std::string>& paths) {
  std::string cmd =
      "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
      " im = Image.open(p)\n if im.mode == 'P': open(p + '.idx', 'wb').write(im.tobytes())\n\"";
  for (const std::string& p : paths) cmd += " " + ShellQuote(p);
  RunTool(cmd + " 2>&1");
  std::vector<Bytes> out;
  for (const std::string& p : paths) out.push_back(ReadWholeFile(p + ".idx"));
  return out;
}

Bytes RandomIndexes(size_t n, int bpp, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng() & ((1u << bpp) - 1));
  return b;
}

// Sub-block lengths of LZW data (after the code size byte).
std::vector<int> SubBlocks(const Bytes& lzw) {
  std::vector<int> out;
  for (size_t p = 1; p < lzw.size() && lzw[p]; p += lzw[p] + 1u) out.push_back(lzw[p]);
  return out;
}

// Reads the code stream back (an independent walk): the codes in order.
std::vector<int> WalkCodes(const Bytes& lzw) {
  Bytes data;
  for (size_t p = 1; p < lzw.size() && lzw[p]; p += lzw[p] + 1u)
    data.insert(data.end(), lzw.begin() + int64_t(p + 1), lzw.begin() + int64_t(p + 1 + lzw[p]));
  const int root = lzw[0], clear = 1 << root;
  std::vector<int> codes;
  int size = root + 1, next = clear + 2;
  bool first = true;
  for (int64_t bit = 0; bit + size <= int64_t(data.size()) * 8;) {
    int code = 0;
    for (int i = 0; i < size; ++i, ++bit) code |= ((data[bit >> 3] >> (bit & 7)) & 1) << i;
    codes.push_back(code);
    if (code == clear + 1) break;
    if (code == clear) {
      size = root + 1;
      next = clear + 2;
      first = true;
      continue;
    }
    if (!first && next < 4096 && ++next == (1 << size) && size < 12) ++size;
    first = false;
  }
  return codes;
}

}  // namespace

TEST(GIFLZW, EncoderEdgeCases) {
  // 1 bit: code size byte 2.
  EXPECT_EQ(Encode(Bytes{0, 1, 1, 0}, 2, 2, 1, false).at(0), 2);
  // 300 x 300 random 8-bit indexes: 254-byte sub-blocks but the last, and a clear past the first.
  const Bytes random = RandomIndexes(300 * 300, 8, 1);
  const Bytes lzw = Encode(random, 300, 300, 8, false);
  EXPECT_EQ(lzw[0], 8);
  const std::vector<int> blocks = SubBlocks(lzw);
  ASSERT_GT(blocks.size(), 2u);
  for (size_t i = 0; i + 1 < blocks.size(); ++i) ASSERT_EQ(blocks[i], 254) << i;
  EXPECT_LE(blocks.back(), 254);
  EXPECT_EQ(lzw.back(), 0);
  const std::vector<int> codes = WalkCodes(lzw);
  EXPECT_EQ(codes.front(), 256);
  EXPECT_EQ(codes.back(), 257);
  EXPECT_GT(std::count(codes.begin() + 1, codes.end(), 256), 0);
  // A 2-row interlaced image sends row 0, then row 1: the stream equals the plain one.
  const Bytes two = {1, 2, 3, 3, 2, 1};
  EXPECT_EQ(Encode(two, 3, 2, 2, true), Encode(two, 3, 2, 2, false));
  // 0 pixels: code size byte, clear, end, terminator.
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}}) {
    const Bytes empty = Encode(Bytes{}, w, h, 4, false);
    EXPECT_EQ(WalkCodes(empty), (std::vector<int>{16, 17}));
    EXPECT_EQ(empty.front(), 4);
    EXPECT_EQ(empty.back(), 0);
  }
  // Bits per pixel outside 1-8, or an index the code size cannot hold: abort flag, nothing written.
  struct Bad {
    int bpp;
    uint8_t pixel;
  };
  for (Bad b : {Bad{0, 0}, Bad{9, 0}, Bad{1, 4}, Bad{3, 8}}) {
    std::atomic<bool> aborting{false};
    EXPECT_TRUE(Encode(Bytes{0, b.pixel}, 2, 1, b.bpp, false, &aborting).empty());
    EXPECT_TRUE(aborting.load());
  }
  // 1 bit with index 3 fits the code size of 2.
  std::atomic<bool> aborting{false};
  EXPECT_FALSE(Encode(Bytes{3, 0}, 2, 1, 1, false, &aborting).empty());
  EXPECT_FALSE(aborting.load());
}

TEST(GIFLZW, DecoderEdgeCases) {
  struct Case {
    const char* name;
    int root;
    std::vector<std::pair<int, int>> codes;  // code, width
    int w, h;
    bool interlaced;
    bool ok;
    Bytes px;
  };
  // Root 2: clear 4, end 5, first free 6; 4-bit codes once 8 is next.
  std::vector<std::pair<int, int>> deferred = {{4, 3}};
  Bytes deferredPx;
  {
    // Fill the table with single pixels, then go on with 12-bit codes without a clear.
    int next = 6, size = 3;
    for (int i = 0; i < 4200; ++i) {
      const int pixel = i % 3;
      deferred.push_back({pixel, size});
      deferredPx.push_back(uint8_t(pixel));
      if (i > 0 && next < 4096 && ++next == (1 << size) && size < 12) ++size;
    }
    deferred.push_back({5, 12});
  }
  const std::vector<Case> cases = {
      {"KwKwK", 2, {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, 3, 1, false, true, {1, 1, 1}},
      {"no leading clear", 2, {{1, 3}, {2, 3}, {6, 3}, {5, 3}}, 4, 1, false, true, {1, 2, 1, 2}},
      {"5 interlaced rows fill 0, 4, 2, 1, 3", 2, {{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {0, 4}, {5, 4}}, 1, 5,
       true, true, {0, 3, 2, 0, 1}},
      {"deferred clear", 2, deferred, 4200, 1, false, true, deferredPx},
      {"surplus pixels are dropped", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 3}}, 2, 1, false, true, {1, 2}},
      {"missing end code", 2, {{4, 3}, {1, 3}, {2, 3}}, 2, 1, false, true, {1, 2}},
      {"early end", 2, {{4, 3}, {1, 3}, {5, 3}}, 2, 2, false, false, {1, 0, 0, 0}},
      // Two bytes: after 1 and 2 the padding bits read as two 0 codes, then the data end.
      {"data end early", 2, {{4, 3}, {1, 3}, {2, 3}}, 6, 1, false, false, {1, 2, 0, 0, 0, 0}},
      {"code past the next free one", 2, {{4, 3}, {1, 3}, {7, 3}}, 3, 1, false, false, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeWriter w;
    for (auto [code, width] : c.codes) w.Put(code, width);
    const Bytes data = w.Data(c.root);
    const Decoded d = Decode(data, c.w, c.h, c.interlaced);
    EXPECT_EQ(d.ok, c.ok);
    if (c.ok) { EXPECT_EQ(d.endPos, int64_t(data.size())); }
    EXPECT_TRUE(d.px == c.px);
  }
  // Code size bytes 1 and 12, and zero sizes, leave the stream where it was.
  for (uint8_t root : {1, 12}) {
    const Decoded d = Decode(Bytes{root, 1, 0x44, 0}, 1, 1, false);
    EXPECT_FALSE(d.ok) << int(root);
  }
  EXPECT_FALSE(Decode(Encode(Bytes{1}, 1, 1, 2, false), 0, 1, false).ok);
  EXPECT_FALSE(Decode(Encode(Bytes{1}, 1, 1, 2, false), 1, 0, true).ok);
}

TEST(GIFLZW, RoundTripsAndOurFramesReadElsewhere) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const bool pillow = lumaris_test::NeedTools({"/usr/bin/python3"});
  std::vector<std::string> files;
  std::vector<Bytes> expected;
  for (int bpp : {1, 2, 4, 8}) {
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE("bpp " + std::to_string(bpp) + (interlaced ? " interlaced" : ""));
      const int w = 300, h = 300;
      const Bytes px = RandomIndexes(size_t(w) * h, bpp, uint32_t(bpp * 2 + interlaced));
      const Bytes lzw = Encode(px, w, h, bpp, interlaced);
      const Decoded d = Decode(lzw, w, h, interlaced);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.endPos, int64_t(lzw.size()));
      EXPECT_TRUE(d.px == px);
      const std::string path = dir.File("ours" + std::to_string(bpp) + (interlaced ? "i" : "") + ".gif");
      ASSERT_TRUE(WriteWholeFile(path, WrapGIF(lzw, w, h, std::max(bpp, 1), interlaced)));
      files.push_back(path);
      expected.push_back(px);
#ifdef LUMARIS_HAVE_GIFLIB
      int err = 0;
      GifFileType* g = DGifOpenFileName(path.c_str(), &err);
      ASSERT_NE(g, nullptr);
      ASSERT_EQ(DGifSlurp(g), GIF_OK);
      ASSERT_EQ(g->ImageCount, 1);
      EXPECT_EQ(0, std::memcmp(g->SavedImages[0].RasterBits, px.data(), px.size()));
      DGifCloseFile(g, &err);
#endif
    }
  }
  if (!pillow) return;
  const std::vector<Bytes> got = PillowIndexes(files);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << files[i];
}

TEST(GIFLZW, OtherWritersFramesDecode) {
  if (!HaveTool("/usr/bin/convert") || !HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "ImageMagick or Pillow missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string src = dir.File("src.png");
  ASSERT_EQ(RunTool("/usr/bin/convert rose: -resize 160x120! " + ShellQuote(src) + " 2>&1"), 0);
  struct Maker {
    const char* name;
    std::string cmd;  // {in} {out}
  };
  // ImageMagick writes two frames; gifsicle rewrites the first (its own encoder).
  std::vector<Maker> makers = {
      {"convert", "/usr/bin/convert {in} {out}"},
      {"convert 4 colours interlaced", "/usr/bin/convert {in} -colors 4 -interlace GIF {out}"},
  };
  if (lumaris_test::NeedTools({"gifsicle"})) {
    const std::string first = dir.File("made0.gif");
    makers.push_back({"gifsicle", "gifsicle --no-interlace " + ShellQuote(first) + " > {out} #{in}"});
    makers.push_back({"gifsicle interlaced", "gifsicle --interlace " + ShellQuote(first) + " > {out} #{in}"});
  }
  std::vector<std::string> files;
  std::vector<Bytes> ours;
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.name);
    const std::string out = dir.File("made" + std::to_string(files.size()) + ".gif");
    std::string cmd = m.cmd;
    cmd.replace(cmd.find("{in}"), 4, ShellQuote(src));
    cmd.replace(cmd.find("{out}"), 5, ShellQuote(out));
    ASSERT_EQ(RunTool(cmd + " 2>&1"), 0);
    const Bytes gif = ReadWholeFile(out);
    const Frame f = FirstFrame(gif);
    ASSERT_GE(f.at, 0);
    const Decoded d = Decode(gif, f.w, f.h, f.interlaced, f.at);
    ASSERT_TRUE(d.ok);
    files.push_back(out);
    ours.push_back(d.px);
  }
  const std::vector<Bytes> pillow = PillowIndexes(files);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(pillow[i] == ours[i]) << makers[i].name;
}

TEST(GIFLZW, HandMadeStreamsAgreeWithPillow) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Without a leading clear; and 12-bit codes going on past a full table.
  std::mt19937 rng(4);
  auto build = [&](bool leadingClear, int count) {
    CodeWriter w;
    int next = 6, size = 3;
    if (leadingClear) w.Put(4, 3);
    for (int i = 0; i < count; ++i) {
      w.Put(int(rng() % 4), size);
      if (i > 0 && next < 4096 && ++next == (1 << size) && size < 12) ++size;
    }
    w.Put(5, size);
    return w.Data(2);
  };
  const struct {
    const char* name;
    Bytes lzw;
    int w, h;
  } cases[] = {{"no leading clear", build(false, 60), 60, 1}, {"deferred clear", build(true, 6000), 100, 60}};
  std::vector<std::string> files;
  std::vector<Bytes> ours;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files.push_back(dir.File("hand" + std::to_string(files.size()) + ".gif"));
    ASSERT_TRUE(WriteWholeFile(files.back(), WrapGIF(c.lzw, c.w, c.h, 2, false)));
    const Decoded d = Decode(c.lzw, c.w, c.h, false);
    ASSERT_TRUE(d.ok);
    ours.push_back(d.px);
  }
  const std::vector<Bytes> pillow = PillowIndexes(files);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(pillow[i] == ours[i]) << cases[i].name;
}

TEST(GIFLZW, EveryPrefixFailsOrDecodesInside) {
  const Bytes px = RandomIndexes(40 * 30, 4, 8);
  const Bytes lzw = Encode(px, 40, 30, 4, true);
  for (size_t len = 0; len < lzw.size(); ++len) {
    const Bytes cut(lzw.begin(), lzw.begin() + int64_t(len));
    const Decoded d = Decode(cut, 40, 30, true);
    EXPECT_LE(d.endPos, int64_t(len));
    if (d.ok) { EXPECT_TRUE(d.px == px) << len; }  // only a missing terminator may still succeed
  }
}

TEST(GIFLZW, ShortWriteSetsTheAbortFlag) {
  using ShortStream = TShortWriteStream;
  ShortStream s(100);
  std::atomic<bool> aborting{false};
  const Bytes px = RandomIndexes(100 * 100, 8, 2);
  GIFLZWCompress(s, 100, 100, 8, px.data(), false, &aborting);
  EXPECT_TRUE(aborting.load());
}

}  // namespace test_lzw_gif
