// Metafile recognition and import through the I/O component: the recognisers,
// the rendered size rules and the pictures against the platform's own
// renderings of the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "formats/bmpfilt.h"
#include "io/ieiounit.h"
#include "io/vizidadio.h"
#include "platform/graphics/metafile.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_metafile {

namespace {

void Put16(std::string& s, int v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, int64_t v) {
  Put16(s, static_cast<int>(v & 0xFFFF));
  Put16(s, static_cast<int>((v >> 16) & 0xFFFF));
}

TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream ms;
  if (!bytes.empty()) ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  ms.SetPosition(0);
  return ms;
}

// A plain metafile: header, the given records, the end record.
std::string PlainWMF(const std::string& records, int objects = 0) {
  std::string s;
  Put16(s, 1);
  Put16(s, 9);
  Put16(s, 0x300);
  Put32(s, static_cast<int64_t>(9 + records.size() / 2 + 3));
  Put16(s, objects);
  Put32(s, 0);
  Put16(s, 0);
  s += records;
  Put32(s, 3);
  Put16(s, 0);
  return s;
}

// A WMF record: size in words, function, parameter words.
std::string WRec(int fn, std::initializer_list<int> words) {
  std::string s;
  Put32(s, static_cast<int64_t>(3 + words.size()));
  Put16(s, fn);
  for (int w : words) Put16(s, w);
  return s;
}

// Per-channel closeness of our rendering to a reference: the share of pixels
// within tolerance on all three channels.
double ShareClose(TIEBitmap& a, TIEBitmap& b, int tolerance) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 0;
  int64_t close = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t* pa = a.GetScanline(y);
    const uint8_t* pb = b.GetScanline(y);
    for (int x = 0; x < a.Width(); ++x) {
      bool ok = true;
      for (int c = 0; c < 3; ++c) ok = ok && std::abs(pa[3 * x + c] - pb[3 * x + c]) <= tolerance;
      close += ok;
    }
  }
  return double(close) / (int64_t{a.Width()} * a.Height());
}

}  // namespace

TEST(MetafileDetect, RecognisesByContent) {
  LUMARIS_TESTIMAGE(wmf, "pillow/drawing.wmf");
  LUMARIS_TESTIMAGE(emf, "pillow/drawing.emf");
  LUMARIS_TESTIMAGE(png, "pillow/drawing_wmf_ref.png");
  const std::string wmfBytes = ReadFileBytes(wmf), emfBytes = ReadFileBytes(emf);
  struct Case {
    const char* name;
    std::string bytes;
    bool isWMF, isEMF;
  } cases[] = {
      {"placeable WMF", wmfBytes, true, false},
      {"EMF", emfBytes, false, true},
      {"plain WMF", PlainWMF(WRec(0x020C, {100, 200})), true, false},
      {"90-byte EMF prefix", emfBytes.substr(0, 90), false, false},
      {"PNG", ReadFileBytes(png), false, false},
      {"empty", std::string(), false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream ms = StreamOf("xyz" + c.bytes);
    ms.SetPosition(3);
    EXPECT_EQ(IsWMFStream(ms), c.isWMF);
    EXPECT_EQ(ms.Position(), 3);
    EXPECT_EQ(IsEMFStream(ms), c.isEMF);
    EXPECT_EQ(ms.Position(), 3);
  }
}

TEST(MetafileImport, MatchesThePlatformsRenderings) {
  LUMARIS_TESTIMAGE(wmf, "pillow/drawing.wmf");
  LUMARIS_TESTIMAGE(emf, "pillow/drawing.emf");
  LUMARIS_TESTIMAGE(wmfRef, "pillow/drawing_wmf_ref_144.png");
  LUMARIS_TESTIMAGE(emfRef, "pillow/drawing_emf_ref_72_144.png");
  struct Case {
    std::string file, ref;
    int w, h;
    TIEFileFormatId type;
  } cases[] = {{wmf, wmfRef, 164, 164, ioWMF}, {emf, emfRef, 82, 164, ioEMF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TVizidAdIO ref;
    ref.LoadFromFilePNG(c.ref);
    ASSERT_FALSE(ref.Aborting());
    TVizidAdIO io;
    io.SetBackground(0xFFFFFF);
    io.ImportMetafile(c.file, c.w, c.h, false);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, c.type);
    EXPECT_EQ(io.Params().FileName, c.file);
    TIEBitmap* ours = io.IEBitmap();
    ASSERT_EQ(ours->PixelFormat(), ie24RGB);
    ASSERT_TRUE(ref.IEBitmap()->SetPixelFormat(ie24RGB));
    EXPECT_GE(ShareClose(*ours, *ref.IEBitmap(), 32), 0.98);
  }
}

namespace {

// The same small scene in both kinds (64 x 40 pixels at 1:1): a red
// rectangle with a black one-pixel outline at (2, 3)-(10, 8); red without
// outline: a square (20, 2)-(26, 8), a square (30, 0)-(40, 10) with a hole
// (33, 3)-(37, 7), a RGB(3, 2, 1) rectangle (50, 10)-(56, 16); a black polyline
// (1, 12)-(9, 12); a 2 x 2 DIB at (50, 0); a blue "H" at (0, 20).
const uint8_t kDIB[] = {
    40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0,
    // bottom row first, B, G, R, padded to 8 bytes
    90, 80, 70, 120, 110, 100, 0, 0, 30, 20, 10, 60, 50, 40, 0, 0};
const std::string kDIBBytes(reinterpret_cast<const char*>(kDIB), sizeof kDIB);

std::string WRecBytes(int fn, std::initializer_list<int> words, const std::string& tail) {
  std::string s;
  Put32(s, static_cast<int64_t>(3 + words.size() + tail.size() / 2));
  Put16(s, fn);
  for (int w : words) Put16(s, w);
  return s + tail;
}

std::string SceneWMF() {
  std::string r;
  r += WRec(0x020C, {40, 64});
  r += WRec(0x041F, {0, 0, 0, 0});    // corner pixels mark the picture's extent
  r += WRec(0x041F, {0, 0, 39, 63});
  r += WRec(0x02FC, {0, 0x00FF, 0, 0});  // red brush: slot 0
  r += WRec(0x012D, {0});
  r += WRec(0x02FA, {0, 1, 0, 0, 0});  // black pen: slot 1
  r += WRec(0x012D, {1});
  r += WRec(0x041B, {8, 10, 3, 2});
  r += WRec(0x02FA, {5, 0, 0, 0, 0});  // null pen: slot 2
  r += WRec(0x012D, {2});
  r += WRec(0x0324, {4, 20, 2, 26, 2, 26, 8, 20, 8});
  r += WRec(0x0106, {1});
  r += WRec(0x0538, {2, 4, 4, 30, 0, 40, 0, 40, 10, 30, 10, 33, 3, 37, 3, 37, 7, 33, 7});
  r += WRec(0x02FC, {0, 0x0203, 0x0001, 0});  // RGB(3, 2, 1): slot 3
  r += WRec(0x012D, {3});
  r += WRec(0x041B, {16, 56, 10, 50});
  r += WRec(0x012D, {1});
  r += WRec(0x0325, {2, 1, 12, 9, 12});
  r += WRecBytes(0x0F43, {0x0020, 0x00CC, 0, 2, 2, 0, 0, 2, 2, 0, 50}, kDIBBytes);
  std::string face = "DejaVu Sans";
  face.resize(32, '\0');
  std::string font;
  for (int w : {-12, 0, 0, 0, 400}) Put16(font, w);
  font += std::string(8, '\0') + face;
  r += WRecBytes(0x02FB, {}, font);  // slot 4
  r += WRec(0x012D, {4});
  r += WRec(0x0209, {0, 0x00FF});
  r += WRec(0x0102, {1});
  r += WRecBytes(0x0521, {1}, std::string("H\0", 2) + std::string("\x14\x00\x00\x00", 4));
  return PlainWMF(r, 5);
}

std::string ERec(int type, std::initializer_list<int64_t> fields, const std::string& tail = std::string()) {
  std::string s;
  Put32(s, type);
  Put32(s, static_cast<int64_t>(8 + fields.size() * 4 + tail.size()));
  for (int64_t f : fields) Put32(s, f);
  return s + tail;
}

std::string Points16(std::initializer_list<int> xy) {
  std::string s;
  for (int v : xy) Put16(s, v);
  return s;
}

std::string SceneEMF() {
  std::string r;
  r += ERec(39, {1, 0, 0x0000FF, 0});
  r += ERec(37, {1});
  r += ERec(38, {2, 0, 1, 0, 0});
  r += ERec(37, {2});
  r += ERec(43, {2, 3, 10, 8});
  r += ERec(37, {0x80000008});
  r += ERec(86, {0, 0, 0, 0, 4}, Points16({20, 2, 26, 2, 26, 8, 20, 8}));
  r += ERec(19, {1});
  r += ERec(91, {0, 0, 0, 0, 2, 8, 4, 4},
            Points16({30, 0, 40, 0, 40, 10, 30, 10, 33, 3, 37, 3, 37, 7, 33, 7}));
  r += ERec(39, {3, 0, 0x010203, 0});
  r += ERec(37, {3});
  r += ERec(43, {50, 10, 56, 16});
  r += ERec(37, {0x80000007});
  r += ERec(87, {0, 0, 0, 0, 2}, Points16({1, 12, 9, 12}));
  // STRETCHDIBITS: header 80 bytes, then the info header and the bits.
  r += ERec(81, {0, 0, 0, 0, 50, 0, 0, 0, 2, 2, 80, 40, 120, 16, 0, 0x00CC0020, 2, 2}, kDIBBytes);
  std::string font;
  for (int64_t v : {-12, 0, 0, 0, 400}) Put32(font, v);
  font += std::string(8, '\0');
  for (char c : std::string("DejaVu Sans")) Put16(font, c);
  font.resize(92, '\0');
  r += ERec(82, {4}, font);
  r += ERec(37, {4});
  r += ERec(24, {0xFF0000});
  r += ERec(18, {1});
  // EXTTEXTOUTW: bounds, mode, scales, reference, 1 char at offset 76,
  // options, rectangle, no spacing array; the text.
  r += ERec(84, {0, 0, 0, 0, 1, 0, 0, 0, 20, 1, 76, 0, 0, 0, 0, 0, 0}, std::string("H\0\0\0", 4));
  r += ERec(14, {0, 16, 20});
  std::string h;
  Put32(h, 1);
  Put32(h, 88);
  for (int64_t v : {0, 0, 63, 39}) Put32(h, v);
  for (int64_t v : {0, 0, 640, 400}) Put32(h, v);  // frame: 0.01 mm, 10 pixels a millimetre
  Put32(h, 0x464D4520);
  Put32(h, 0x10000);
  Put32(h, static_cast<int64_t>(88 + r.size()));
  Put32(h, 30);
  Put16(h, 5);
  Put16(h, 0);
  for (int64_t v : {0, 0, 0, 1000, 1000, 100, 100}) Put32(h, v);
  return h + r;
}

struct Expect {
  int x, y;
  int r, g, b;  // -1: untouched (background, transparent)
};

}  // namespace

TEST(MetafileImport, HandBuiltScenesLandOnTheDevicesPixels) {
  const Expect checks[] = {
      {2, 3, 0, 0, 0},     {9, 7, 0, 0, 0},     {5, 5, 255, 0, 0},   {3, 4, 255, 0, 0},  {10, 5, -1, 0, 0},
      {5, 8, -1, 0, 0},    {20, 2, 255, 0, 0},  {25, 7, 255, 0, 0},  {26, 5, -1, 0, 0},  {23, 8, -1, 0, 0},
      {31, 1, 255, 0, 0},  {39, 9, 255, 0, 0},  {35, 5, -1, 0, 0},   {40, 5, -1, 0, 0},  {1, 12, 0, 0, 0},
      {8, 12, 0, 0, 0},    {4, 13, -1, 0, 0},   {50, 0, 10, 20, 30}, {51, 0, 40, 50, 60}, {50, 1, 70, 80, 90},
      {51, 1, 100, 110, 120}, {52, 12, 3, 2, 1}, {50, 10, 3, 2, 1},  {55, 12, -1, 0, 0}, {60, 30, -1, 0, 0},
  };
  struct Scene {
    const char* name;
    std::string bytes;
    TIEFileFormatId type;
  } scenes[] = {{"WMF", SceneWMF(), ioWMF}, {"EMF", SceneEMF(), ioEMF}};
  for (const Scene& sc : scenes) {
    SCOPED_TRACE(sc.name);
    TVizidAdIO io;
    io.SetBackground(0xFFFFFF);
    TMemoryStream ms = StreamOf(sc.bytes);
    io.ImportMetafileStream(ms, 64, 40, true);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, sc.type);
    EXPECT_EQ(io.Params().FileName, "");
    TIEBitmap* b = io.IEBitmap();
    ASSERT_EQ(b->Width(), 64);
    ASSERT_EQ(b->Height(), 40);
    ASSERT_TRUE(b->HasAlphaChannel());
    TIEBitmap* alpha = b->GetAlphaChannel();
    for (const Expect& e : checks) {
      SCOPED_TRACE(testing::Message() << "(" << e.x << ", " << e.y << ")");
      const uint8_t* p = b->GetScanline(e.y) + 3 * e.x;
      const int a = alpha->GetScanline(e.y)[e.x];
      if (e.r < 0) {
        EXPECT_EQ(a, 0);
        EXPECT_EQ(p[0] + p[1] + p[2], 3 * 255);
      } else {
        EXPECT_EQ(a, 255);
        EXPECT_EQ(p[2], e.r);
        EXPECT_EQ(p[1], e.g);
        EXPECT_EQ(p[0], e.b);
      }
    }
    // The "H": blue and opaque pixels below and right of (0, 20).
    int blue = 0;
    for (int y = 20; y < 36; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t* p = b->GetScanline(y) + 3 * x;
        if (p[0] == 255 && p[1] == 0 && p[2] == 0 && alpha->GetScanline(y)[x] == 255) ++blue;
      }
    EXPECT_GT(blue, 8);
    EXPECT_FALSE(alpha->Full);
  }
}

TEST(MetafileImport, SizesFollowTheRequest) {
  // A plain metafile of 400 x 100 (its first window extent).
  const std::string wmf = PlainWMF(WRec(0x020C, {100, 400}) + WRec(0x041F, {0, 0, 0, 0}) +
                                   WRec(0x041F, {0, 0, 99, 399}));
  struct Case {
    int32_t w, h;
    int32_t maxSize;
    int32_t ew, eh;
  } cases[] = {
      {-1, -1, 8000, 400, 100}, {200, -1, 8000, 200, 50}, {-1, 50, 8000, 200, 50}, {30, 20, 8000, 30, 20},
      // The larger side is held to the maximum (8000 at start-up), the other
      // scaled alike: 20000 x 10000 at 8000 is 8000 x 4000, here at 80.
      {20000, 10000, 80, 80, 40}, {100, 1000, 80, 8, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    IEMetafileMaxSize.store(c.maxSize);
    TVizidAdIO io;
    TMemoryStream ms = StreamOf(wmf);
    io.ImportMetafileStream(ms, c.w, c.h, false);
    IEMetafileMaxSize.store(8000);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), c.ew);
    EXPECT_EQ(io.IEBitmap()->Height(), c.eh);
    EXPECT_EQ(io.Params().Width, c.ew);
    EXPECT_FALSE(io.IEBitmap()->HasAlphaChannel());
  }
  // A requested side of 0, or a picture without a size: Aborting, nothing loaded.
  TVizidAdIO io;
  io.IEBitmap()->Allocate(3, 3, ie8g);
  int finished = 0;
  io.OnFinishWork = [&](TObject*) { ++finished; };
  TMemoryStream ms = StreamOf(wmf);
  io.ImportMetafileStream(ms, 0, 10, true);
  EXPECT_TRUE(io.Aborting());
  TMemoryStream sizeless = StreamOf(PlainWMF(WRec(0x041F, {0, 0, 0, 0})));
  io.ImportMetafileStream(sizeless, -1, -1, true);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie8g);
}

// Every prefix of the metafiles, and records that lie about their sizes,
// counts and indexes, end in a picture or in Aborting with the previous
// image kept.
TEST(MetafileImport, DamagedFilesEndInAPictureOrAborting) {
  std::vector<std::string> files = {SceneWMF(), SceneEMF()};
  const std::string dir = TestImagesDir();
  if (!dir.empty()) {
    files.push_back(ReadFileBytes(dir + "/pillow/drawing.wmf"));
    files.push_back(ReadFileBytes(dir + "/pillow/drawing.emf"));
  }
  for (const std::string& f : files) {
    for (size_t n = 0; n < f.size(); n += 1 + f.size() / 200) {
      TVizidAdIO io;
      io.IEBitmap()->Allocate(2, 2, ie8g);
      TMemoryStream ms = StreamOf(f.substr(0, n));
      io.ImportMetafileStream(ms, 32, 32, true);
      if (io.Aborting()) {
        EXPECT_EQ(io.IEBitmap()->Width(), 2) << n;
        EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie8g) << n;
      } else {
        EXPECT_EQ(io.IEBitmap()->Width(), 32) << n;
      }
    }
  }
  // Damage inside records: each stops playback.
  const std::string damaged[] = {
      PlainWMF(WRec(0x020C, {10, 10}) + WRec(0x012D, {7}), 2),   // no such object
      PlainWMF(WRec(0x020C, {10, 10}) + WRec(0x0127, {-1})),     // nothing saved
      PlainWMF(WRec(0x020C, {10, 10}) + WRec(0x0324, {500, 1, 1})),  // more points than data
      PlainWMF(WRec(0x020C, {10, 10}) + WRec(0x02FC, {0, 0, 0, 0}), 0),  // no free slot
      PlainWMF(WRec(0x020C, {10, 10}) + std::string("\x02\x00\x00\x00\x13\x02", 6)),  // a record of 2 words
  };
  for (const std::string& d : damaged) {
    TVizidAdIO io;
    TMemoryStream ms = StreamOf(d);
    io.ImportMetafileStream(ms, -1, -1, false);
    EXPECT_TRUE(io.Aborting());
  }
}

TEST(MetafileImport, ParametersAndDetectionThroughTheComponent) {
  TempDir dir;
  const std::string file = dir.File("scene.emf");
  WriteFileBytes(file, SceneEMF());
  TVizidAdIO io;
  io.ParamsFromFile(file);
  EXPECT_EQ(io.Params().FileType, ioEMF);
  EXPECT_GT(io.Params().Width, 0);
  io.LoadFromFile(file);  // by extension, the metafile's own size, with alpha
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ioEMF);
  EXPECT_EQ(io.IEBitmap()->Width(), io.Params().Width);
  EXPECT_TRUE(io.IEBitmap()->HasAlphaChannel());
}

// A filled polygon is charged its scan conversion before it is drawn: 600
// points zig-zagging over 600 rows (every edge crossing every row: some
// 10^8 steps of the rasterizer for a few kilobytes) end the playback over
// its work bound without being drawn, while as many points on a circle over
// the same rows play within it.
TEST(MetafileImport, APolygonIsChargedItsScanConversionBeforeItIsDrawn) {
  constexpr int kPoints = 600, kSize = 600;
  constexpr int64_t kWork = int64_t{50} << 20;
  auto polygon = [](bool zigzag) {
    std::string r;
    Put32(r, 3 + 1 + 2 * kPoints);
    Put16(r, 0x0324);  // META_POLYGON
    Put16(r, kPoints);
    for (int i = 0; i < kPoints; ++i) {
      const double a = 2 * 3.14159265358979 * i / kPoints;
      Put16(r, zigzag ? i * (kSize - 1) / kPoints : static_cast<int>(300 + 299 * std::cos(a)));
      Put16(r, zigzag ? (i % 2 ? kSize - 1 : 0) : static_cast<int>(300 + 299 * std::sin(a)));
    }
    return PlainWMF(WRec(0x020C, {kSize, kSize}) + r);
  };
  for (const bool zigzag : {false, true}) {
    SCOPED_TRACE(zigzag ? "zig-zag" : "circle");
    const std::string bytes = polygon(zigzag);
    TMetafile picture;
    ASSERT_TRUE(picture.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 96, 96));
    std::vector<uint32_t> pixels(size_t(kSize) * kSize, 0xFFFFFFFFu);
    const bool played = picture.Play(pixels.data(), kSize, kSize, int64_t{kSize} * 4, kWork);
    EXPECT_EQ(played, !zigzag);
    // Drawn (in the default black pen and white brush: its outline) or not
    // drawn at all.
    size_t drawn = 0;
    for (uint32_t p : pixels) drawn += p != 0xFFFFFFFFu;
    EXPECT_EQ(drawn > 0, !zigzag);
  }
}

}  // namespace test_metafile
