// The multi-image component's frame loaders: the common frame driven by a
// test reader, the GIF compositor and delays on built GIF streams, and
// multi-page TIFF and icon files against ImageMagick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/zodizevi.h"
#include "io/iegifcompose.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "platform/base/loadbudget.h"
#include "platform/base/stream.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/pnm_reader.h"
#include "views/iemview.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// The common frame

struct TReaderScript {
  int frames = 4;          // frames the "file" holds
  bool countBefore = true;  // the count comes from Count, else from frame 0's read
  int abortAt = -1;        // the reader aborts at this frame
  int throwAt = -1;        // the reader throws at this frame
  int32_t dpi = 72;        // the resolution the reader reports
  bool zeroRunsFrame0 = true;
  int reads = 0;
};

TIEMIOFrameReader ScriptedReader(TReaderScript& s) {
  TIEMIOFrameReader r;
  r.FileType = 77;
  r.ZeroCountRunsFrame0 = s.zeroRunsFrame0;
  if (s.countBefore) r.Count = [&s](TStream& st) {
    st.SetPosition(st.Size());  // the loader puts the position back
    return s.frames;
  };
  r.Read = [&s](TStream& st, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr, std::unique_ptr<TIEMask>& m,
                int& count) {
    ++s.reads;
    EXPECT_EQ(st.Position(), 3);  // every frame is read from the stream's start position
    const int j = p.ImageIndex;
    count = s.frames;
    if (j == s.throwAt) throw std::runtime_error("reader failure");
    if (j == s.abortAt || j >= s.frames) return pr.Abort();
    p.SetDpiX(s.dpi);
    p.SetDpiY(s.dpi);
    b.Allocate(100 + j, 2, ie24RGB);
    b.Fill(0x010101 * (j + 1));
    // Odd frames come with a transparency mask: column 0 transparent.
    if (j % 2 == 1) {
      m = std::make_unique<TIEMask>();
      m->AllocateBits(100 + j, 2, 8);
      m->Fill(255);
      m->SetPixel(0, 0, 0);
      m->SetPixel(0, 1, 0);
    }
  };
  return r;
}

struct TFrameFixture {
  THeadlessMView view;
  TVizidAdMIO mio;
  TMemoryStream stream;
  int finishes = 0;
  std::vector<int> progress;
  int abortAtProgress = -1;
  explicit TFrameFixture(int existing = 3) {
    mio.SetAttachedMView(&view);
    for (int k = 0; k < existing; ++k) {
      view.InsertImage(k);
      TIEBitmap b;
      b.Allocate(1 + k, 1, ie24RGB);
      view.SetIEBitmap(k, &b);
    }
    stream.Write("abcdef", 6);
    stream.SetPosition(3);
    mio.OnFinishWork = [this](TObject*) { ++finishes; };
    mio.OnProgress = [this](TObject*, int per) {
      progress.push_back(per);
      if (per == abortAtProgress) mio.SetAborting(true);
    };
  }
  // The widths of the items, which tell the frames (100 + j) from the items there before (1..3).
  std::vector<int> Widths() {
    std::vector<int> w;
    for (int i = 0; i < view.ImageCount(); ++i) w.push_back(view.GetItem(i).Image->Width());
    return w;
  }
};

struct TFrameCase {
  const char* name;
  int selected;
  TReaderScript script;
  int abortAtProgress;
  std::vector<int> widths;  // the items afterwards
  bool aborting;
};

TEST(MIOFrames, CommonFrameTable) {
  auto S = [](int frames, bool before, int abortAt = -1, bool zeroRuns = true) {
    TReaderScript s;
    s.frames = frames;
    s.countBefore = before;
    s.abortAt = abortAt;
    s.zeroRunsFrame0 = zeroRuns;
    return s;
  };
  const std::vector<TFrameCase> cases = {
      {"appended", -1, S(4, true), -1, {1, 2, 3, 100, 101, 102, 103}, false},
      {"before the selected item", 1, S(3, true), -1, {1, 100, 101, 102, 2, 3}, false},
      {"count learned from frame 0", -1, S(2, false), -1, {1, 2, 3, 100, 101}, false},
      {"count 0 before: frame 0 read, item dropped", -1, S(0, true), -1, {1, 2, 3}, true},
      {"count 0 before, not run", -1, S(0, true, -1, false), -1, {1, 2, 3}, false},
      {"abort at frame 2 of 4", -1, S(4, true, 2), -1, {1, 2, 3, 100, 101}, true},
      {"abort at frame 0", 0, S(4, false, 0), -1, {1, 2, 3}, true},
      {"progress handler stops after 25 %", -1, S(4, true), 25, {1, 2, 3, 100, 101}, true},
  };
  for (const TFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFrameFixture f;
    if (c.selected >= 0) f.view.SetSelectedImage(c.selected);
    TReaderScript script = c.script;
    f.abortAtProgress = c.abortAtProgress;
    const int locksBefore = f.view.PaintLockCount();
    const int updatesBefore = f.view.UpdateCount;
    f.mio.LoadFrames(f.stream, ScriptedReader(script));
    EXPECT_EQ(f.Widths(), c.widths);
    EXPECT_EQ(f.mio.Aborting(), c.aborting);
    EXPECT_EQ(f.finishes, 1);
    EXPECT_EQ(f.view.PaintLockCount(), locksBefore);
    EXPECT_GT(f.view.UpdateCount, updatesBefore);
    EXPECT_EQ(f.mio.ParamsCount(), f.view.ImageCount());
    EXPECT_EQ(f.progress.back(), 100);
    if (c.script.frames == 0 && !c.script.zeroRunsFrame0) {
      EXPECT_EQ(script.reads, 0);
    }
  }
}

TEST(MIOFrames, RecordsAndItemsOfTheNewFrames) {
  TFrameFixture f(2);
  TReaderScript script;
  script.frames = 3;
  script.dpi = 1;  // missing: the default
  f.mio.LoadFrames(f.stream, ScriptedReader(script));
  ASSERT_EQ(f.view.ImageCount(), 5);
  for (int i = 2; i < 5; ++i) {
    SCOPED_TRACE(i);
    const TIOParamsVals* p = f.mio.Params(i);
    EXPECT_EQ(p->ImageIndex, i);
    EXPECT_EQ(p->FileType, 77);
    EXPECT_EQ(p->DpiX, DefaultDPIX);
    EXPECT_EQ(p->DpiY, DefaultDPIY);
    EXPECT_EQ(f.view.GetItem(i).DelayTime, 100);
    // The reader's mask became the alpha plane.
    const TIEBitmap& img = *f.view.GetItem(i).Image;
    const bool masked = (i - 2) % 2 == 1;
    EXPECT_EQ(const_cast<TIEBitmap&>(img).HasAlphaChannel(), masked);
    if (masked) {
      EXPECT_EQ(const_cast<TIEBitmap&>(img).GetAlphaChannel()->GetScanline(0)[0], 0);
      EXPECT_EQ(const_cast<TIEBitmap&>(img).GetAlphaChannel()->GetScanline(0)[1], 255);
    }
  }
  EXPECT_EQ(f.progress, (std::vector<int>{0, 33, 66, 100}));
  // A resolution of 0 is missing too; a real one stays.
  for (int32_t dpi : {0, 150}) {
    TFrameFixture g(0);
    TReaderScript s;
    s.frames = 1;
    s.dpi = dpi;
    g.mio.LoadFrames(g.stream, ScriptedReader(s));
    EXPECT_EQ(g.mio.Params(0)->DpiX, dpi == 0 ? DefaultDPIX : 150);
  }
}

TEST(MIOFrames, ThrowingReaderLeavesNoEmptyItem) {
  TFrameFixture f;
  TReaderScript script;
  script.throwAt = 1;
  const int locksBefore = f.view.PaintLockCount();
  EXPECT_THROW(f.mio.LoadFrames(f.stream, ScriptedReader(script)), std::runtime_error);
  EXPECT_EQ(f.Widths(), (std::vector<int>{1, 2, 3, 100}));
  EXPECT_EQ(f.mio.ParamsCount(), 4);
  EXPECT_EQ(f.view.PaintLockCount(), locksBefore);
  EXPECT_EQ(f.finishes, 1);
}

TEST(MIOFrames, WithoutViewAbortsAndFinishes) {
  TVizidAdMIO mio;
  int finishes = 0;
  mio.OnFinishWork = [&finishes](TObject*) { ++finishes; };
  TReaderScript script;
  TMemoryStream stream;
  mio.LoadFrames(stream, ScriptedReader(script));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(script.reads, 0);
  mio.LoadFromStreamTIFF(stream);
  EXPECT_EQ(finishes, 2);
}

// ---------------------------------------------------------------------------
// GIF: a stream builder with one LZW code per pixel (a clear code every two
// pixels keeps the codes 3 bits wide).

struct TGIFFrame {
  int x = 0, y = 0, w = 1, h = 1;
  std::vector<uint8_t> pixels;  // palette indexes, w * h
  int disposal = 0;
  int delay = 0;
  int transparent = -1;
};

std::string BuildGIF(int screenW, int screenH, int background, const std::vector<TGIFFrame>& frames) {
  std::string g = "GIF89a";
  auto u16 = [&g](int v) {
    g += char(v & 255);
    g += char((v >> 8) & 255);
  };
  u16(screenW);
  u16(screenH);
  g += char(0x81);  // global table of 4 entries
  g += char(background);
  g += char(0);
  // 0 black, 1 red, 2 green, 3 blue
  const uint8_t table[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  g.append(reinterpret_cast<const char*>(table), 12);
  for (const TGIFFrame& f : frames) {
    g += "\x21\xF9\x04";
    g += char((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0));
    u16(f.delay);
    g += char(f.transparent >= 0 ? f.transparent : 0);
    g += char(0);
    g += char(0x2C);
    u16(f.x);
    u16(f.y);
    u16(f.w);
    u16(f.h);
    g += char(0);
    g += char(2);  // code size
    std::string data;
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](int code) {
      acc |= uint32_t(code) << bits;
      bits += 3;
      while (bits >= 8) {
        data += char(acc & 255);
        acc >>= 8;
        bits -= 8;
      }
    };
    for (size_t i = 0; i < f.pixels.size(); ++i) {
      if (i % 2 == 0) put(4);
      put(f.pixels[i]);
    }
    put(5);
    if (bits > 0) data += char(acc & 255);
    for (size_t at = 0; at < data.size(); at += 255) {
      const size_t n = std::min<size_t>(255, data.size() - at);
      g += char(n);
      g += data.substr(at, n);
    }
    g += char(0);
  }
  g += char(0x3B);
  return g;
}

TGIFFrame Solid(int x, int y, int w, int h, uint8_t index, int disposal, int delay = 10, int transparent = -1) {
  TGIFFrame f;
  f.x = x;
  f.y = y;
  f.w = w;
  f.h = h;
  f.pixels.assign(size_t(w * h), index);
  f.disposal = disposal;
  f.delay = delay;
  f.transparent = transparent;
  return f;
}

// The item's pixels as "K", "R", "G", "B" per pixel, "." where transparent.
std::string Picture(TIEBitmap& b) {
  std::string s;
  TIEBitmap* a = b.HasAlphaChannel() ? b.GetAlphaChannel() : nullptr;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) {
      if (a && a->GetScanline(y)[x] == 0) {
        s += '.';
        continue;
      }
      const TRGB c = b.GetPixelAsRGB(x, y);
      s += c.r == 255 ? 'R' : c.g == 255 ? 'G' : c.b == 255 ? 'B' : c.r == 0 && c.g == 0 && c.b == 0 ? 'K' : '?';
    }
    s += '/';
  }
  return s;
}

struct TGIFLoad {
  THeadlessMView view;
  TVizidAdMIO mio;
  explicit TGIFLoad(const std::string& gif, bool native = false) {
    mio.SetAttachedMView(&view);
    mio.SetNativePixelFormat(native);
    TMemoryStream s;
    s.Write(gif.data(), static_cast<int64_t>(gif.size()));
    s.SetPosition(0);
    mio.LoadFromStreamGIF(s);
  }
  std::string Item(int i) {
    TIEBitmap b;
    view.CopyToIEBitmap(i, &b);
    return Picture(b);
  }
};

TEST(MIOFramesGIF, DisposalsOffsetsAndTransparency) {
  // A 3 x 2 screen, background index 2 (green). Frame 0 fills it red; frame 1
  // puts a blue pixel at (1, 0) and is then restored (3); frame 2 puts a blue
  // 2 x 1 bar at (0, 1) with its second pixel transparent and is then cleared
  // (2); frame 3 is one black pixel at (2, 1) left in place (1).
  TGIFFrame bar = Solid(0, 1, 2, 1, 3, 2);
  bar.pixels = {3, 1};
  bar.transparent = 1;
  const std::string gif = BuildGIF(3, 2, 2,
                                   {Solid(0, 0, 3, 2, 1, 0), Solid(1, 0, 1, 1, 3, 3), bar, Solid(2, 1, 1, 1, 0, 1),
                                    Solid(0, 0, 1, 1, 3, 0)});
  TGIFLoad l(gif);
  EXPECT_FALSE(l.mio.Aborting());
  ASSERT_EQ(l.view.ImageCount(), 5);
  EXPECT_EQ(l.Item(0), "RRR/RRR/");
  EXPECT_EQ(l.Item(1), "RBR/RRR/");
  EXPECT_EQ(l.Item(2), "RRR/BRR/");  // the blue pixel restored; the bar's transparent pixel shows red
  EXPECT_EQ(l.Item(3), "RRR/..K/");  // the bar's area cleared to the background, transparent
  EXPECT_EQ(l.Item(4), "BRR/..K/");
  for (int i = 0; i < 5; ++i) {
    const TIOParamsVals* p = l.mio.Params(i);
    EXPECT_EQ(p->GIF_Disposal, 2);
    EXPECT_EQ(p->GIF_XPosition, 0);
    EXPECT_EQ(p->GIF_YPosition, 0);
    EXPECT_EQ(p->FileType, ioGIF);
    EXPECT_EQ(p->ImageIndex, i);
    EXPECT_EQ(l.view.GetItem(i).Background, RGB(0, 255, 0));
  }
}

TEST(MIOFramesGIF, OneFrameIsStoredAsRead) {
  const std::string gif = BuildGIF(6, 6, 0, {Solid(2, 1, 2, 2, 3, 0)});
  TGIFLoad l(gif);
  ASSERT_EQ(l.view.ImageCount(), 1);
  EXPECT_EQ(l.Item(0), "BB/BB/");
  EXPECT_EQ(l.mio.Params(0)->GIF_XPosition, 2);
}

TEST(MIOFramesGIF, ItemDelays) {
  const std::string gif = BuildGIF(1, 1, 0,
                                   {Solid(0, 0, 1, 1, 1, 1, 0), Solid(0, 0, 1, 1, 2, 1, 50), Solid(0, 0, 1, 1, 3, 1, 0),
                                    Solid(0, 0, 1, 1, 1, 1, 7)});
  TGIFLoad l(gif);
  ASSERT_EQ(l.view.ImageCount(), 4);
  const int expect[] = {100, 500, 500, 70};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l.view.GetItem(i).DelayTime, expect[i]) << i;
}

TEST(MIOFramesGIF, FrameLargerThanTheScreenGrowsTheCanvas) {
  TIEGIFCompositor c;
  TIOParamsVals p;
  p.GIF_ScreenWidth = 2;
  p.GIF_ScreenHeight = 1;
  p.GIF_BackgroundColor = TRGB{0, 255, 0};  // green (b, g, r)
  p.GIF_Disposal = 1;                        // left in place
  TIEBitmap f;
  f.Allocate(1, 1, ie24RGB);
  f.Fill(0x0000FF);  // red as stored blue, green, red... (colour 0xBBGGRR)
  ASSERT_TRUE(c.Add(f, p));
  EXPECT_EQ(Picture(c.Canvas()), "R./");
  TIEBitmap big;
  big.Allocate(3, 2, ie24RGB);
  big.Fill(0xFF0000);
  TIEBitmap* a = big.GetAlphaChannel();
  a->Fill(0);  // entirely transparent: the new area shows what growing put there
  ASSERT_TRUE(c.Add(big, p));
  EXPECT_EQ(c.Canvas().Width(), 3);
  EXPECT_EQ(c.Canvas().Height(), 2);
  EXPECT_EQ(Picture(c.Canvas()), "R.G/GGG/");
  EXPECT_EQ(c.Canvas().GetAlphaChannel()->GetScanline(1)[0], 255);
}

// Frames keep the file's screen whatever their count: small frames spread
// over a 1280 x 720 screen with no full first frame (as gifsicle writes a
// sprite animation) are items of the whole screen, each frame in its place.
// A screen the frames' data cannot fill even once is refused, with the
// reason; a file whose screens add up to more than it may cost is read up to
// there, with the reason, never reshaped.
TEST(MIOFramesGIF, FramesKeepTheScreen) {
  std::vector<TGIFFrame> sprites;
  for (int k = 0; k < 8; ++k) sprites.push_back(Solid(100 + k * 140, 50 + k * 80, 6, 6, uint8_t(1 + k % 3), 1));
  const std::string gif = BuildGIF(1280, 720, 0, sprites);
  TGIFLoad l(gif);
  EXPECT_FALSE(l.mio.Aborting()) << IELoadLastRefusal();
  ASSERT_EQ(l.view.ImageCount(), 8);
  for (int k = 0; k < 8; ++k) {
    TIEBitmap b;
    l.view.CopyToIEBitmap(k, &b);
    ASSERT_EQ(b.Width(), 1280) << "item " << k;
    ASSERT_EQ(b.Height(), 720) << "item " << k;
    const TRGB c = b.GetPixelAsRGB(100 + k * 140 + 5, 50 + k * 80 + 5);
    const int wanted = k % 3;  // red, green, blue
    EXPECT_EQ((c.r == 255) + 2 * (c.g == 255) + 4 * (c.b == 255), 1 << wanted) << "item " << k;
  }
  // One frame N, as a view reads it.
  {
    TVizidAdIO io;
    io.Params().SetImageIndex(5);
    TMemoryStream s;
    s.Write(gif.data(), static_cast<int64_t>(gif.size()));
    s.SetPosition(0);
    io.LoadFromStreamGIF(s);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 1280);
    EXPECT_EQ(io.IEBitmap()->Height(), 720);
  }

  TGIFLoad huge(BuildGIF(65535, 65535, 0, {Solid(0, 0, 1, 1, 1, 0), Solid(0, 0, 1, 1, 2, 0)}));
  EXPECT_TRUE(huge.mio.Aborting());
  EXPECT_EQ(huge.view.ImageCount(), 0);
  EXPECT_NE(IELoadLastRefusal().find("65535x65535"), std::string::npos) << IELoadLastRefusal();
  EXPECT_EQ(huge.view.PaintLockCount(), 0);

  // Twelve 1x1 frames on a screen of a megapixel: some 300 bytes may cost
  // ten such screens.
  std::vector<TGIFFrame> dots;
  for (int i = 0; i < 12; ++i) dots.push_back(Solid(i, i, 1, 1, 1, 0));
  TGIFLoad many(BuildGIF(1001, 1001, 0, dots));
  EXPECT_TRUE(many.mio.Aborting());
  EXPECT_FALSE(IELoadLastRefusal().empty());
  EXPECT_GT(many.view.ImageCount(), 1);
  EXPECT_LT(many.view.ImageCount(), 12);
  for (int k = 0; k < many.view.ImageCount(); ++k) {
    TIEBitmap b;
    many.view.CopyToIEBitmap(k, &b);
    EXPECT_EQ(b.Width(), 1001);
    EXPECT_EQ(b.Height(), 1001);
  }
}

TEST(MIOFramesGIF, NativeFramesAreTheCompositionConvertedOnce) {
  std::vector<TGIFFrame> frames;
  for (int k = 0; k < 6; ++k) {
    TGIFFrame f = Solid(k % 3, k % 2, 2, 2, uint8_t(k % 4), k % 4, 5);
    f.pixels = {uint8_t(k % 4), uint8_t((k + 1) % 4), uint8_t((k + 2) % 4), uint8_t((k + 3) % 4)};
    frames.push_back(f);
  }
  const std::string gif = BuildGIF(5, 3, 1, frames);
  TGIFLoad plain(gif), native(gif, true);
  ASSERT_EQ(plain.view.ImageCount(), 6);
  ASSERT_EQ(native.view.ImageCount(), 6);
  TIEBitmap expect, got;
  plain.view.CopyToIEBitmap(5, &expect);
  native.view.CopyToIEBitmap(5, &got);
  ASSERT_EQ(expect.PixelFormat(), ie24RGB);
  ASSERT_EQ(got.PixelFormat(), ie8p);
  ASSERT_TRUE(expect.ConvertPixelFormat(ie8p));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      const TRGB e = expect.GetPixelAsRGB(x, y), g = got.GetPixelAsRGB(x, y);
      EXPECT_TRUE(e.r == g.r && e.g == g.g && e.b == g.b) << x << "," << y;
    }
}

// ---------------------------------------------------------------------------
// Real files against ImageMagick

// Compares an item with w x h RGBA bytes, within one level (colour under
// full transparency is free).
void ExpectItemEquals(TIEAbstractMView& view, int i, const uint8_t* rgba, int64_t bytes) {
  TIEBitmap b;
  view.CopyToIEBitmap(i, &b);
  ASSERT_EQ(bytes, int64_t(b.Width()) * b.Height() * 4);
  TIEBitmap* a = b.HasAlphaChannel() ? b.GetAlphaChannel() : nullptr;
  int worst = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const uint8_t* m = rgba + (int64_t(y) * b.Width() + x) * 4;
      const TRGB c = b.GetPixelAsRGB(x, y);
      const int alpha = a ? a->GetScanline(y)[x] : 255;
      worst = std::max({worst, std::abs(alpha - m[3])});
      if (m[3] == 0) continue;
      worst = std::max({worst, std::abs(c.r - m[0]), std::abs(c.g - m[1]), std::abs(c.b - m[2])});
    }
  EXPECT_LE(worst, 1);
}

// Item i against `convert 'file[i]' -depth 8 rgba:-`.
void ExpectItemsEqualImageMagick(TIEAbstractMView& view, const std::string& file, int count) {
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    std::string rgba;
    ASSERT_EQ(RunTool("convert " + ShellQuote(file + "[" + std::to_string(i) + "]") + " -depth 8 rgba:-", &rgba), 0);
    ExpectItemEquals(view, i, reinterpret_cast<const uint8_t*>(rgba.data()), int64_t(rgba.size()));
  }
}

TEST(MIOFramesFiles, MultiPageTIFFGivesOneItemPerPage) {
  if (!HaveTool("tiffcp") || !HaveTool("convert") || RunTool("/usr/bin/python3 -c 'import PIL'") != 0)
    LUMARIS_MISSING() << "tiffcp, ImageMagick and Pillow are needed";
  TempDir dir;
  const std::string d = dir.Path() + "/";
  ASSERT_EQ(RunTool("cd " + ShellQuote(dir.Path()) +
                    " && convert -size 37x21 gradient:white-black -threshold 50% -compress Group4 g4.tif"
                    " && convert -size 29x17 gradient:gray10-gray90 -depth 8 -type grayscale gray8.tif"
                    " && convert -size 23x19 gradient:black-white -depth 16 -type grayscale gray16.tif"
                    " && /usr/bin/python3 -c \"from PIL import Image; im = Image.new('RGBA', (13, 11));"
                    " im.putdata([(x * 19 % 256, y * 23 % 256, (x + y) * 7 % 256, (x * y * 5) % 256)"
                    " for y in range(11) for x in range(13)]); im.save('rgba.tif')\""
                    " && tiffcp g4.tif gray8.tif gray16.tif rgba.tif m.tif"),
            0);
  auto check = [&d](TIEAbstractMView& view) {
    TVizidAdMIO mio;
    mio.SetAttachedMView(&view);
    mio.LoadFromFile(d + "m.tif");
    EXPECT_FALSE(mio.Aborting());
    ASSERT_EQ(view.ImageCount(), 4);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(mio.Params(i)->ImageIndex, i);
      EXPECT_EQ(mio.Params(i)->FileName, d + "m.tif");
      EXPECT_EQ(mio.Params(i)->FileType, ioTIFF);
    }
    // Pillow's page carries no resolution: the default.
    EXPECT_EQ(mio.Params(3)->DpiX, DefaultDPIX);
    EXPECT_TRUE(mio.CurrentFileName().empty());
    ExpectItemsEqualImageMagick(view, d + "m.tif", 4);

    // Inserted before the selected item, as a second load.
    view.SetSelectedImage(1);
    mio.LoadFromFileAuto(d + "m.tif");
    ASSERT_EQ(view.ImageCount(), 8);
    TIEBitmap b;
    view.CopyToIEBitmap(1, &b);
    EXPECT_EQ(b.Width(), 37);
    view.CopyToIEBitmap(5, &b);
    EXPECT_EQ(b.Width(), 29);  // the old item 1
    for (int i = 1; i < 5; ++i) EXPECT_EQ(mio.Params(i)->ImageIndex, i);
  };
  {
    SCOPED_TRACE("headless view");
    THeadlessMView view;
    check(view);
  }
  {
    SCOPED_TRACE("thumbnail view");
    TVizidAdMView view;
    check(view);
  }
}

TEST(MIOFramesFiles, AnimatedGIFEqualsImageMagicksCoalesce) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick is needed";
  TempDir dir;
  const std::string gif = dir.File("anim.gif");
  ASSERT_EQ(RunTool("convert -delay 10 -dispose none -size 9x7 gradient:red-blue -dispose background -page +2+1"
                    " -size 4x3 xc:yellow -dispose previous -page +5+3 -size 3x3 xc:lime -dispose none -page +1+4"
                    " -size 5x2 xc:black -transparent black -page +0+0 -size 2x2 xc:white " +
                    ShellQuote(gif)),
            0);
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  mio.LoadFromFile(gif);
  EXPECT_FALSE(mio.Aborting());
  ASSERT_EQ(view.ImageCount(), 5);
  // The coalesced frames, all of the screen's size, in one run.
  std::string rgba;
  ASSERT_EQ(RunTool("convert " + ShellQuote(gif) + " -coalesce -depth 8 rgba:-", &rgba), 0);
  const int64_t frame = 9 * 7 * 4;
  ASSERT_EQ(int64_t(rgba.size()), 5 * frame);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ExpectItemEquals(view, i, reinterpret_cast<const uint8_t*>(rgba.data()) + i * frame, frame);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(view.GetItem(i).DelayTime, 100);
}

// Every prefix of a multi-page file ends in whole items or Aborting, with the
// view unlocked and the items there before untouched.
TEST(MIOFramesFiles, PrefixesEndInWholeItemsOrAborting) {
  if (!HaveTool("tiffcp") || !HaveTool("convert")) LUMARIS_MISSING() << "tiffcp and ImageMagick are needed";
  TempDir dir;
  ASSERT_EQ(RunTool("cd " + ShellQuote(dir.Path()) +
                    " && convert -size 7x5 gradient:white-black -threshold 50% -compress Group4 a.tif"
                    " && convert -size 6x4 gradient:gray10-gray90 -depth 8 -type grayscale -compress lzw b.tif"
                    " && convert -size 5x3 gradient:black-white -depth 16 -type grayscale c.tif"
                    " && convert -size 4x3 xc:red -alpha set -channel A -evaluate set 50% d.tif"
                    " && tiffcp a.tif b.tif c.tif d.tif m.tif"
                    " && convert -delay 5 -size 6x5 xc:red -dispose background -page +1+1 -size 3x2 xc:blue"
                    " -page +2+2 -size 2x2 xc:yellow g.gif"),
            0);
  for (const std::string name : {"m.tif", "g.gif"}) {
    const std::string bytes = CaptureOutput("cat " + ShellQuote(dir.File(name)));
    const int frames = name == "m.tif" ? 4 : 3;
    ASSERT_GT(bytes.size(), 100u);
    for (size_t n = 0; n <= bytes.size(); ++n) {
      SCOPED_TRACE(name + " prefix " + std::to_string(n));
      THeadlessMView view;
      TVizidAdMIO mio;
      mio.SetAttachedMView(&view);
      TIEBitmap old;
      old.Allocate(2, 2, ie24RGB);
      view.InsertImage(0);
      view.SetIEBitmap(0, &old);
      TMemoryStream s;
      s.Write(bytes.data(), static_cast<int64_t>(n));
      s.SetPosition(0);
      if (name == "m.tif") {
        mio.LoadFromStreamTIFF(s);
      } else {
        mio.LoadFromStreamGIF(s);
      }
      ASSERT_EQ(view.PaintLockCount(), 0);
      ASSERT_EQ(mio.ParamsCount(), view.ImageCount());
      ASSERT_GE(view.ImageCount(), 1);
      ASSERT_EQ(view.GetItem(0).Image->Width(), 2);
      for (int i = 1; i < view.ImageCount(); ++i) ASSERT_FALSE(view.GetItem(i).Image->IsEmpty());
      // A cut chain of pages may just look shorter; a whole file gives every frame.
      ASSERT_LE(view.ImageCount(), 1 + frames);
      if (n == bytes.size()) {
        EXPECT_FALSE(mio.Aborting());
        EXPECT_EQ(view.ImageCount(), 1 + frames);
      }
    }
  }
}

TEST(MIOFramesFiles, IconFileGivesOneItemPerImage) {
  if (!HaveTool("convert") || !HaveTool("identify")) LUMARIS_MISSING() << "ImageMagick is needed";
  TempDir dir;
  const std::string ico = dir.File("r.ico");
  ASSERT_EQ(RunTool("convert rose: -alpha set -channel A -fx 'i/w' -define icon:auto-resize=64,32,16 " +
                    ShellQuote(ico)),
            0);
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  mio.LoadFromFile(ico);
  ASSERT_FALSE(mio.Aborting());
  const int count = std::atoi(TrimLineEnds(CaptureOutput("identify -format '%n\\n' " + ShellQuote(ico) + " | head -n 1")).c_str());
  ASSERT_EQ(view.ImageCount(), count);
  for (int i = 0; i < count; ++i) EXPECT_EQ(mio.Params(i)->FileType, ioICO);
  ExpectItemsEqualImageMagick(view, ico, count);
}

// Multi-frame DICOM files give one item per frame, each equal to dcm2pnm's
// frame (the JPEG one within 2 levels).
TEST(MIOFramesFiles, DICOMFramesEqualDcm2pnm) {
  LUMARIS_TESTIMAGE(dir, "dicom");
  if (!HaveTool("dcm2pnm") || !HaveTool("dcmj2pnm")) LUMARIS_MISSING() << "dcmtk is needed";
  struct Row {
    const char* file;
    int frames;
    int tolerance;
    const char* tool;
  };
  const Row rows[] = {{"SC_rgb_rle_2frame.dcm", 2, 0, "dcm2pnm"}, {"examples_ybr_color.dcm", 30, 2, "dcmj2pnm"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = dir + "/" + row.file;
    TempDir tmp;
    ASSERT_EQ(RunTool(std::string(row.tool) + " +Fa " + ShellQuote(path) + " " + ShellQuote(tmp.File("f")) +
                      " >/dev/null 2>&1"),
              0);
    THeadlessMView view;
    TVizidAdMIO mio;
    mio.SetAttachedMView(&view);
    mio.LoadFromFile(path);
    EXPECT_FALSE(mio.Aborting());
    ASSERT_EQ(view.ImageCount(), row.frames);
    for (int i = 0; i < row.frames; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(mio.Params(i)->ImageIndex, i);
      EXPECT_EQ(mio.Params(i)->FileType, ioDICOM);
      Pnm pnm;
      ASSERT_TRUE(ReadPnm(tmp.File("f." + std::to_string(i) + ".ppm"), pnm));
      ASSERT_EQ(pnm.depth, 3);
      TIEBitmap b;
      view.CopyToIEBitmap(i, &b);
      ASSERT_EQ(b.Width(), pnm.w);
      ASSERT_EQ(b.Height(), pnm.h);
      int worst = 0;
      for (int y = 0; y < pnm.h; ++y)
        for (int x = 0; x < pnm.w; ++x) {
          const TRGB c = b.GetPixelAsRGB(x, y);
          worst = std::max({worst, std::abs(c.r - pnm.at(x, y, 0)), std::abs(c.g - pnm.at(x, y, 1)),
                            std::abs(c.b - pnm.at(x, y, 2))});
        }
      EXPECT_LE(worst, row.tolerance);
    }
  }
}

}  // namespace
