// TIFF image annotations: a hand-built block with line, text and picture marks,
// the blocks the model keeps as bytes, stable saves, the picture seam, malformed
// blocks, and the block written into a TIFF file by Pillow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieimagingannot.h"
#include "core/ietiffhandler.h"
#include "core/ieview.h"
#include "platform/base/fileutil.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "tests/common/testimages.h"

namespace {

// Sets the picture codec for one test and puts back the one installed before
// (the family's start-up installs the packed-DIB codec).
struct DIBCodecScope {
  // These initialisers run before the constructor's body, so they hold the globals as they were
  // before the body overwrites them.
  TIEAnnotDIBDecoder oldDecoder = IEAnnotDIBDecoder;
  TIEAnnotDIBEncoder oldEncoder = IEAnnotDIBEncoder;
  DIBCodecScope(TIEAnnotDIBDecoder d, TIEAnnotDIBEncoder e) {
    IEAnnotDIBDecoder = d;
    IEAnnotDIBEncoder = e;
  }
  ~DIBCodecScope() {
    IEAnnotDIBDecoder = oldDecoder;
    IEAnnotDIBEncoder = oldEncoder;
  }
};

using Bytes = std::vector<uint8_t>;

// Appends v as four bytes, lowest first, whatever the machine's own order: 7874 (0x1EC2) becomes
// C2 1E 00 00.
void P32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Reads what P32 wrote; p needs four readable bytes. The top byte is widened to unsigned first,
// because shifting 0x80 or more by 24 would not fit an int.
uint32_t G32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A mark's 164-byte attribute record: the type at byte 0 and the font height at byte 48, both
// little-endian, so -31 is stored as E1 FF FF FF. The two stray values stand in fields the tests
// never name, so the memcmp checks show whether a load or a save disturbs them.
Bytes Attrib(uint32_t type, int32_t fontHeight = 0) {
  Bytes a(164, 0);
  for (int i = 0; i < 4; ++i) a[i] = uint8_t(type >> (8 * i));
  for (int i = 0; i < 4; ++i) a[48 + i] = uint8_t(uint32_t(fontHeight) >> (8 * i));
  a[20] = 0x7F;  // a colour byte, carried as it is
  a[160] = 0x42;
  return a;
}

// Writes an annotation block front to back: an 8-byte header, then entries that each start with an
// entry number and a size. The order of calls is the layout, since a Block with entry 6 belongs to
// the Mark written last before it. Each method returns the builder, so that calls can be chained.
struct Builder {
  Bytes b;
  bool shortInts = false;
  explicit Builder(bool shortIntegers = false) : shortInts(shortIntegers) {
    P32(b, 0);
    P32(b, shortIntegers ? 0 : 1);
  }
  // The size is written as a fixed 164 and not taken from the vector, so attrib has to be exactly
  // that long or the entries after it shift.
  Builder& Mark(const Bytes& attrib) {
    P32(b, 5);
    P32(b, 164);
    b.insert(b.end(), attrib.begin(), attrib.end());
    return *this;
  }
  // The 12 counts the name and the data size, not the data. With shortInts four zero bytes come
  // between the size and the data; Listing and groupAndIndex step over 12 bytes only, so they suit
  // the blocks written without shortInts.
  Builder& Block(uint32_t entry, const char* name, const Bytes& data) {
    P32(b, entry);
    P32(b, 12);
    // Short names are padded with zeros and longer ones cut at eight. A name of exactly eight,
    // such as OiAnoDat, has no terminator, which is why the readers below use strnlen.
    char n[8] = {};
    std::memcpy(n, name, std::min<size_t>(8, std::strlen(name)));
    b.insert(b.end(), n, n + 8);
    P32(b, uint32_t(data.size()));
    if (shortInts) P32(b, 0);
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  // The terminating zero is part of the data, so "1" is stored as two bytes.
  Builder& Text(uint32_t entry, const char* name, const char* text) {
    return Block(entry, name, Bytes(text, text + std::strlen(text) + 1));
  }
};

// padTo only ever lengthens: eight values make 32 bytes, which padTo 56 fills up with 24 zeros.
Bytes Ints(std::initializer_list<uint32_t> v, size_t padTo = 0) {
  Bytes b;
  for (uint32_t x : v) P32(b, x);
  if (b.size() < padTo) b.resize(padTo, 0);
  return b;
}

// The count goes in twice, ahead of the coordinate pairs: five points take 8 + 40 = 48 bytes.
// Negative coordinates are stored in two's complement, -5 as FB FF FF FF.
Bytes Points(const std::vector<TPoint>& pts) {
  Bytes b = Ints({uint32_t(pts.size()), uint32_t(pts.size())});
  for (const TPoint& p : pts) {
    P32(b, uint32_t(p.X));
    P32(b, uint32_t(p.Y));
  }
  return b;
}

// Four integers, the text, then a terminator that the length leaves out: "Checked by QA" has
// length 13 and makes 16 + 13 + 1 = 30 bytes. A lengthField of 0 or more replaces the true length,
// so that a test can claim more text than there is.
Bytes AnText(const std::string& text, uint32_t scale, int64_t lengthField = -1) {
  Bytes b = Ints({0, 1000, scale, uint32_t(lengthField < 0 ? text.size() : lengthField)});
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

// A 2 x 2 24-bit packed DIB at 200 DPI: rows bottom-up, padded to 4 bytes.
Bytes SmallDIB() {
  // The header adds up to 40 bytes: 12 here, 4 for the plane count and bit depth, 24 for the rest.
  // A row of two pixels is 6 bytes padded to 8, hence the image size of 16; 7874 pixels per metre
  // is 200 DPI.
  Bytes b = Ints({40, 2, 2});
  b.insert(b.end(), {1, 0, 24, 0});
  for (uint32_t v : {0u, 16u, 7874u, 7874u, 0u, 0u}) P32(b, v);
  // bottom row: blue, green; top row: red, white (B, G, R order)
  b.insert(b.end(), {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0});
  return b;
}

// The negative coordinate shows whether points are read as signed values.
const std::vector<TPoint> kFreehand = {{10, 20}, {30, 40}, {-5, 60}, {70, 80}, {90, 100}};
// The 300s differ from the 120 and 144 that a later test gives the screen, so a resolution block
// that was rebuilt instead of kept would show.
const Bytes kImageAnoDat = Ints({1, 1000, 300, 300, 300, 300, 0, 0}, 56);

// The tests address these five marks by position: 0 line, 1 text, 2 picture, 3 file reference, 4 a
// block of unknown name. Only the first carries a group and an index of its own, so a save of the
// set meets both the case where they are kept and the case where they are added.
Bytes HandBuilt() {
  Builder w;
  w.Text(2, "OiGroup", "[Untitled]").Text(2, "OiIndex", "1");
  w.Block(6, "OiAnoDat", Ints({9, 9}));  // before any mark: dropped with the type-0 mark
  w.Mark(Attrib(4)).Block(6, "OiAnoDat", Points(kFreehand)).Text(6, "OiGroup", "g").Text(6, "OiIndex", "0");
  w.Mark(Attrib(7, -31)).Block(6, "OiAnText", AnText("Checked by QA", 7500));
  w.Mark(Attrib(1)).Block(6, "OiAnoDat", kImageAnoDat).Block(6, "OiDIB", SmallDIB());
  w.Mark(Attrib(2)).Block(6, "OiAnoDat", kImageAnoDat).Text(6, "OiFilNam", "C:\\scans\\stamp.tif");
  w.Mark(Attrib(5)).Block(6, "OiZzz", Ints({1, 2, 3}));
  return w.b;
}

// An empty set leaves buf null, which comes back as an empty vector; len is used only when there
// is a buffer.
Bytes Save(const TIEImagingAnnot& a) {
  std::unique_ptr<uint8_t[]> buf;
  int64_t len = -1;
  a.SaveToStandardBuffer(buf, len);
  return buf ? Bytes(buf.get(), buf.get() + len) : Bytes();
}

void Load(TIEImagingAnnot& a, const Bytes& b) { a.LoadFromStandardBuffer(b.data(), int64_t(b.size())); }

// The named blocks of a block, mark by mark (group and index blocks left out).
std::vector<std::vector<TIEImagingBlock>> Listing(const Bytes& b) {
  // Walks the entries from behind the 8-byte header, trusting each size, so it is meant for
  // well-formed blocks. The leading OiGroup "[Untitled]" has 11 data bytes and takes 8 + 12 + 11 =
  // 31, which puts the next entry at 39.
  std::vector<std::vector<TIEImagingBlock>> marks;
  for (size_t p = 8; p + 8 <= b.size();) {
    const uint32_t entry = G32(&b[p]);
    p += 8;
    if (entry == 5) {
      marks.emplace_back();
      p += 164;
    } else if (entry == 6) {
      const std::string name(reinterpret_cast<const char*>(&b[p]), strnlen(reinterpret_cast<const char*>(&b[p]), 8));
      const size_t n = G32(&b[p + 8]);
      // Blocks ahead of the first mark are passed over, as the loader drops them. Group and index
      // are left out because a save adds them to marks that have none, and the listings before and
      // after would then differ.
      if (!marks.empty() && name != "OiGroup" && name != "OiIndex")
        marks.back().push_back({name, Bytes(b.begin() + p + 12, b.begin() + p + 12 + n), false});
      p += 12 + n;
    } else if (entry == 2) {
      p += 12 + G32(&b[p + 8]);
    }
  }
  return marks;
}

TEST(ImagingAnnot, HandBuiltBlockLoadsToTheExpectedMarks) {
  // With the start-up codec in place the picture would be decoded on load, and the checks below on
  // a null Image would fail.
  DIBCodecScope noCodec(nullptr, nullptr);
  TIEImagingAnnot a;
  // Set beforehand, so that the false after the load shows that loading clears it.
  a.UserChanged = true;
  Load(a, HandBuilt());
  EXPECT_FALSE(a.UserChanged);
  ASSERT_EQ(a.Objects.size(), 5u);
  const auto& line = *a.Objects[0];
  EXPECT_EQ(line.MarkType(), 4u);
  EXPECT_EQ(line.PointCount(), 5);
  EXPECT_EQ(line.Points, kFreehand);
  EXPECT_FALSE(line.Text);
  EXPECT_EQ(std::memcmp(line.Attrib, Attrib(4).data(), 164), 0);

  const auto& text = *a.Objects[1];
  ASSERT_TRUE(text.Text);
  EXPECT_EQ(*text.Text, "Checked by QA");
  EXPECT_EQ(text.FontHeight(), -30);
  EXPECT_TRUE(text.Points.empty());

  const auto& picture = *a.Objects[2];
  EXPECT_EQ(picture.Image, nullptr);  // no DIB import installed: the bytes stay
  ASSERT_EQ(picture.Blocks.size(), 2u);
  EXPECT_EQ(picture.Blocks[0], (TIEImagingBlock{"OiAnoDat", kImageAnoDat, false}));
  EXPECT_EQ(picture.Blocks[1], (TIEImagingBlock{"OiDIB", SmallDIB(), false}));

  const auto& reference = *a.Objects[3];
  ASSERT_EQ(reference.Blocks.size(), 2u);
  EXPECT_EQ(reference.Blocks[1].Name, "OiFilNam");
  // The path has 18 characters; the length of 19 takes in the literal's terminating zero, which
  // the block keeps as data.
  EXPECT_EQ(std::string(reference.Blocks[1].Data.begin(), reference.Blocks[1].Data.end()),
            std::string("C:\\scans\\stamp.tif", 19));
  EXPECT_EQ(a.Objects[4]->Blocks, (std::vector<TIEImagingBlock>{{"OiZzz", Ints({1, 2, 3}), false}}));
}

// The first save cannot equal the input byte for byte: the stray block before the marks is gone,
// and four marks gain a group and an index. So input and save are compared through Listing, and
// whole bytes only between one save and the next.
TEST(ImagingAnnot, SavesAreStableAndKeepEveryBlockInOrder) {
  DIBCodecScope noCodec(nullptr, nullptr);
  const Bytes in = HandBuilt();
  TIEImagingAnnot a;
  Load(a, in);
  const Bytes first = Save(a);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Save(a), first);
  // Every mark's blocks come back with the same names and bytes, in order.
  EXPECT_EQ(Listing(first), Listing(in));
  // Saved: header 0, 1, then the default group and index.
  EXPECT_EQ(G32(&first[0]), 0u);
  EXPECT_EQ(G32(&first[4]), 1u);
  TIEImagingAnnot b;
  Load(b, first);
  ASSERT_EQ(b.Objects.size(), a.Objects.size());
  for (size_t i = 0; i < a.Objects.size(); ++i) {
    EXPECT_EQ(std::memcmp(a.Objects[i]->Attrib, b.Objects[i]->Attrib, 164), 0) << i;
    EXPECT_EQ(a.Objects[i]->Points, b.Objects[i]->Points) << i;
    EXPECT_EQ(a.Objects[i]->Text, b.Objects[i]->Text) << i;
    // A mark saved without a group and an index gets them: the reloaded mark
    // holds them as blocks of its own, after the others.
    std::vector<TIEImagingBlock> kept = b.Objects[i]->Blocks;
    // Only the first mark has a group of its own. The other four must come back with exactly two
    // more blocks, which are checked and cut off before the comparison.
    const bool hadGroup = std::any_of(a.Objects[i]->Blocks.begin(), a.Objects[i]->Blocks.end(),
                                      [](const TIEImagingBlock& k) { return k.Name == "OiGroup"; });
    if (!hadGroup) {
      ASSERT_GE(kept.size(), 2u) << i;
      EXPECT_EQ(kept[kept.size() - 2].Name, "OiGroup") << i;
      EXPECT_EQ(kept.back().Name, "OiIndex") << i;
      kept.resize(kept.size() - 2);
    }
    EXPECT_EQ(a.Objects[i]->Blocks, kept) << i;
  }
  // From the first save on, the added group and index are the marks' own blocks, so saving again
  // adds nothing.
  EXPECT_EQ(Save(b), first);
  // The mark index blocks count the marks.
  const std::string s(first.begin(), first.end());
  // The strings are built with explicit lengths because they contain zero bytes: the 8-byte name,
  // the data size 2, then "4" and its terminator. Marks count from 0, so the fifth is "4".
  EXPECT_NE(s.find(std::string("OiIndex\0", 8) + std::string("\x02\0\0\0", 4) + std::string("4\0", 2)),
            std::string::npos);
}

TEST(ImagingAnnot, GroupAndIndexOfAMarkAreKeptAsRead) {
  DIBCodecScope noCodec(nullptr, nullptr);
  Builder w;
  w.Text(2, "OiGroup", "[Untitled]").Text(2, "OiIndex", "1");
  // Index "7" differs from the mark's place, 0, so a save that renumbered the marks would show.
  w.Mark(Attrib(4)).Block(6, "OiAnoDat", Points(kFreehand)).Text(6, "OiGroup", "Review").Text(6, "OiIndex", "7");
  w.Mark(Attrib(3)).Block(6, "OiAnoDat", Points({{1, 2}, {3, 4}}));
  TIEImagingAnnot a;
  Load(a, w.b);
  ASSERT_EQ(a.Objects.size(), 2u);
  const Bytes saved = Save(a);
  // The group and index blocks of one mark, as name -> text.
  auto groupAndIndex = [](const Bytes& b, size_t mark) {
    std::map<std::string, std::string> found;
    size_t seen = 0;
    bool inMark = false;
    for (size_t p = 8; p + 8 <= b.size();) {
      const uint32_t entry = G32(&b[p]);
      p += 8;
      if (entry == 5) {
        // Compares before it counts, so mark 0 matches the first mark entry, and the next mark
        // entry turns inMark off again.
        inMark = seen++ == mark;
        p += 164;
      } else {
        const std::string name(reinterpret_cast<const char*>(&b[p]), strnlen(reinterpret_cast<const char*>(&b[p]), 8));
        const size_t n = G32(&b[p + 8]);
        if (entry == 6 && inMark && (name == "OiGroup" || name == "OiIndex"))
          found[name] = std::string(reinterpret_cast<const char*>(&b[p + 12]), strnlen(reinterpret_cast<const char*>(&b[p + 12]), n));
        p += 12 + n;
      }
    }
    return found;
  };
  EXPECT_EQ(groupAndIndex(saved, 0), (std::map<std::string, std::string>{{"OiGroup", "Review"}, {"OiIndex", "7"}}));
  // A mark without them gets group "0" and its place.
  EXPECT_EQ(groupAndIndex(saved, 1), (std::map<std::string, std::string>{{"OiGroup", "0"}, {"OiIndex", "1"}}));
  // And they survive a second round trip, once each.
  TIEImagingAnnot b;
  Load(b, saved);
  EXPECT_EQ(Save(b), saved);
  const std::string s(saved.begin(), saved.end());
  // First and last occurrence agree only if the name is there once; the map check above has
  // already shown that it is there.
  EXPECT_EQ(s.find("Review"), s.rfind("Review"));
}

TEST(ImagingAnnot, MarksMadeHereGetTheScreenResolutionAndTheSavedLayout) {
  // The screen resolution is shared by the whole program. It is put back straight after the save
  // and before the first ASSERT, which would leave the test on failure. The two values differ so
  // that swapped axes would show.
  const int32_t keepX = IEScreenDPIX, keepY = IEScreenDPIY;
  IEScreenDPIX = 120;
  IEScreenDPIY = 144;
  TIEImagingAnnot a;
  for (uint32_t type : {1u, 4u, 7u}) {
    auto o = std::make_unique<TIEImagingObject>();
    o->SetMarkType(type);
    if (type == 4) o->Points = kFreehand;
    if (type == 7) o->Text = "Hi";
    a.Objects.push_back(std::move(o));
  }
  const Bytes out = Save(a);
  IEScreenDPIX = keepX;
  IEScreenDPIY = keepY;
  const auto marks = Listing(out);
  ASSERT_EQ(marks.size(), 3u);
  // No picture and no DIB export: only the resolution block.
  EXPECT_EQ(marks[0], (std::vector<TIEImagingBlock>{{"OiAnoDat", Ints({1, 1000, 120, 144, 120, 144, 0, 0}, 56), false}}));
  EXPECT_EQ(marks[1], (std::vector<TIEImagingBlock>{{"OiAnoDat", Points(kFreehand), false}}));
  EXPECT_EQ(marks[2], (std::vector<TIEImagingBlock>{{"OiAnText", AnText("Hi", 7500), false}}));
  // A loaded image mark keeps its own resolution block whatever the screen says.
  TIEImagingAnnot b;
  Load(b, HandBuilt());
  EXPECT_EQ(Listing(Save(b))[2][0].Data, kImageAnoDat);
  // A set without marks saves as nothing at all, not even the header.
  EXPECT_EQ(Save(TIEImagingAnnot()), Bytes());
}

TEST(ImagingAnnot, FontHeightIsBroughtToTheStandardScale) {
  // The wanted heights follow the ratio of 7500 to the stored scale: -40 at 10000 gives -40 * 7500
  // / 10000 = -30, and -100 at 1000 gives -750. A scale of 0 has to give the same as 7500. The
  // last case would leave the 32-bit range and must stop at INT32_MIN.
  const struct {
    int32_t height;
    uint32_t scale;
    int32_t want;
  } cases[] = {{-31, 7500, -30}, {-30, 7500, -30}, {-31, 0, -30}, {-40, 10000, -30}, {-100, 1000, -750},
               {12, 7500, 7}, {-2000000010, 7500, -2000000010}, {-2147483647, 1, INT32_MIN}};
  for (const auto& c : cases) {
    Builder w;
    w.Mark(Attrib(8, c.height)).Block(6, "OiAnText", AnText("x", c.scale));
    TIEImagingAnnot a;
    Load(a, w.b);
    ASSERT_EQ(a.Objects.size(), 1u);
    EXPECT_EQ(a.Objects[0]->FontHeight(), c.want) << c.height << " / " << c.scale;
  }
}

// The seam to the DIB import: a test decoder for 24-bit DIBs and its encoder.
bool TestDecode(const uint8_t* d, int64_t n, TIEBitmap& image) {
  // The length test comes first, since the reads that follow reach into the 40-byte header.
  if (n < 40 || G32(d) != 40 || d[14] != 24) return false;
  const int32_t w = int32_t(G32(d + 4)), h = int32_t(G32(d + 8));
  // Rounds a row up to a multiple of 4, so a width of 2 gives (6 + 3) / 4 * 4 = 8. The 64-bit
  // arithmetic keeps large widths from overflowing before they are checked.
  const int64_t row = (int64_t(w) * 3 + 3) / 4 * 4;
  if (w <= 0 || h <= 0 || 40 + row * h > n) return false;
  image.Allocate(w, h, ie24RGB);
  // The DIB's first row is the bottom one, so it goes to the last scanline. The padding is not
  // copied, and the pixels need no reordering, as both sides put blue first.
  for (int32_t y = 0; y < h; ++y) std::memcpy(image.GetScanline(h - 1 - y), d + 40 + row * y, size_t(w) * 3);
  return true;
}
// The inverse of TestDecode, laid out field by field like SmallDIB so that the results can be
// compared byte for byte.
bool TestEncode(TIEBitmap& image, int32_t dpiX, int32_t dpiY, std::vector<uint8_t>& dib) {
  const int32_t w = image.Width(), h = image.Height();
  const int64_t row = (int64_t(w) * 3 + 3) / 4 * 4;
  dib = Ints({40, uint32_t(w), uint32_t(h)});
  dib.insert(dib.end(), {1, 0, 24, 0});
  // Turns DPI into pixels per metre: 200 * 10000 / 254 = 7874 in whole numbers, the value in
  // SmallDIB. The comparison of saved blocks therefore holds only if the model passes 200 here,
  // although TestDecode hands no resolution on.
  for (uint32_t v : {0u, uint32_t(row * h), uint32_t(dpiX * 10000 / 254), uint32_t(dpiY * 10000 / 254), 0u, 0u})
    P32(dib, v);
  for (int32_t y = h - 1; y >= 0; --y) {
    const uint8_t* s = image.GetScanline(y);
    dib.insert(dib.end(), s, s + w * 3);
    dib.resize(dib.size() + size_t(row - w * 3), 0);
  }
  return true;
}

TEST(ImagingAnnot, PictureGoesThroughTheDIBSeamAndBackUnchanged) {
  // The test changes both globals again further down; the scope's destructor still puts the
  // start-up codec back at the end.
  DIBCodecScope codec(TestDecode, nullptr);
  TIEImagingAnnot a;
  Load(a, HandBuilt());
  IEAnnotDIBDecoder = nullptr;
  ASSERT_EQ(a.Objects.size(), 5u);
  const auto& picture = *a.Objects[2];
  ASSERT_NE(picture.Image, nullptr);
  EXPECT_EQ(picture.Image->Width(), 2);
  EXPECT_EQ(picture.Image->GetRGBRow(0)[0], (TRGB{0, 0, 255}));      // red, top left
  EXPECT_EQ(picture.Image->GetRGBRow(1)[1], (TRGB{0, 255, 0}));      // green, bottom right
  EXPECT_TRUE(picture.Blocks[1].Interpreted);

  // Without an encoder the bytes as read are written; with one, the picture.
  const Bytes in = HandBuilt();
  EXPECT_EQ(Listing(Save(a)), Listing(in));
  IEAnnotDIBEncoder = TestEncode;
  const Bytes out = Save(a);
  TIEImagingAnnot copy;
  // The copy must hold a picture of its own: it saves to the same bytes, yet its Image is another
  // object.
  copy.Assign(a);
  const Bytes copied = Save(copy);
  IEAnnotDIBEncoder = nullptr;
  EXPECT_EQ(Listing(out), Listing(in));
  EXPECT_EQ(copied, out);
  ASSERT_NE(copy.Objects[2]->Image, nullptr);
  EXPECT_NE(copy.Objects[2]->Image.get(), picture.Image.get());
}

// Uses no DIBCodecScope, because the installed codec is what is tested. It relies on every other
// test having put that codec back.
TEST(ImagingAnnot, StartUpInstallsThePackedDIBCodec) {
  ASSERT_NE(IEAnnotDIBDecoder, nullptr);
  ASSERT_NE(IEAnnotDIBEncoder, nullptr);
  TIEImagingAnnot a;
  Load(a, HandBuilt());
  ASSERT_EQ(a.Objects.size(), 5u);
  const auto& picture = *a.Objects[2];
  ASSERT_NE(picture.Image, nullptr);
  EXPECT_EQ(picture.Image->GetRGBRow(0)[0], (TRGB{0, 0, 255}));
  EXPECT_EQ(picture.Image->GetRGBRow(1)[1], (TRGB{0, 255, 0}));
  // Saved through the encoder, the picture reads back the same.
  TIEImagingAnnot b;
  Load(b, Save(a));
  ASSERT_EQ(b.Objects.size(), 5u);
  ASSERT_NE(b.Objects[2]->Image, nullptr);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      EXPECT_EQ(b.Objects[2]->Image->GetPixelRGB(x, y), picture.Image->GetPixelRGB(x, y));
}

TEST(ImagingAnnot, SixteenBitBlocksAndHeaderOnlyBlocks) {
  // Puts 0 in the second header word and the extra four bytes before each block's data; the point
  // coordinates are still written as 32-bit values.
  Builder w(true);
  w.Text(2, "OiGroup", "0").Mark(Attrib(3)).Block(6, "OiAnoDat", Points({{1, 2}, {3, 4}}));
  TIEImagingAnnot a;
  Load(a, w.b);
  ASSERT_EQ(a.Objects.size(), 1u);
  EXPECT_EQ(a.Objects[0]->Points, (std::vector<TPoint>{{1, 2}, {3, 4}}));

  TIEImagingAnnot none;
  Load(none, Builder().b);
  EXPECT_TRUE(none.Objects.empty());
  // Three bytes are less than the header, and the next call passes no buffer at all; both must
  // leave the set empty.
  Load(none, Bytes{0, 0, 0});
  none.LoadFromStandardBuffer(nullptr, 0);
  EXPECT_TRUE(none.Objects.empty());
}

TEST(ImagingAnnot, BadEntriesEndTheParseKeepingTheMarksRead) {
  const Bytes good = Builder().Mark(Attrib(4)).Block(6, "OiAnoDat", Points(kFreehand)).b;
  Bytes tooManyPoints = Points(kFreehand);
  // Raises the low byte of the second count from 5 to 6, so the block claims one more point than
  // it holds.
  tooManyPoints[4] = 6;
  const struct {
    const char* name;
    Bytes tail;
    size_t objects;
    const char* text;
  } cases[] = {
      {"point count past the block", Builder().Mark(Attrib(3)).Block(6, "OiAnoDat", tooManyPoints).b, 2, nullptr},
      {"text length past the block", Builder().Mark(Attrib(7)).Block(6, "OiAnText", AnText("cut", 7500, 999)).b, 2,
       "cut"},
      {"unterminated text", [] {
         // Without its terminator the text runs right up to the end of the block, so only the
         // length, 6, tells where it stops.
         Bytes t = AnText("abcdef", 7500);
         t.pop_back();
         return Builder().Mark(Attrib(9)).Block(6, "OiAnText", t).b;
       }(), 2, "abcdef"},
      {"text block without its fields", Builder().Mark(Attrib(7)).Block(6, "OiAnText", Ints({0, 1})).b, 2, nullptr},
      {"block size past the end", [] {
         Bytes t = Builder().Mark(Attrib(12)).Block(6, "OiAnoDat", Ints({1, 2})).b;
         // The 8 data bytes are last and their size field takes the 4 bytes before them, so this
         // is the size's low byte: 8 becomes 255, far past the end.
         t[t.size() - 12] = 0xFF;
         return t;
       }(), 2, nullptr},
      {"attributes cut short", [] {
         Bytes t = Builder().Mark(Attrib(3)).b;
         // One byte short of the 164, the mark must not be made at all, hence one object instead
         // of two.
         t.resize(t.size() - 1);
         return t;
       }(), 1, nullptr},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    b.insert(b.end(), c.tail.begin() + 8, c.tail.end());  // the second block's marks follow the first's
    TIEImagingAnnot a;
    Load(a, b);
    ASSERT_EQ(a.Objects.size(), c.objects) << c.name;
    EXPECT_EQ(a.Objects[0]->Points, kFreehand) << c.name;
    if (c.objects > 1) {
      EXPECT_EQ(bool(a.Objects[1]->Text), c.text != nullptr) << c.name;
      if (c.text && a.Objects[1]->Text) {
        EXPECT_EQ(*a.Objects[1]->Text, c.text) << c.name;
      }
    }
  }
}

// Cuts the block at every length, from nothing to the whole. Each result is saved as well, so
// marks whose blocks were only partly read pass through the writer too.
TEST(ImagingAnnot, EveryPrefixOfABlockLoadsSafely) {
  const Bytes in = HandBuilt();
  size_t last = 0;
  for (size_t n = 0; n <= in.size(); ++n) {
    TIEImagingAnnot a;
    a.LoadFromStandardBuffer(in.data(), int64_t(n));
    EXPECT_GE(a.Objects.size(), last) << n;  // a longer prefix never loses a mark
    last = std::max(last, a.Objects.size());
    Save(a);
  }
  EXPECT_EQ(last, 5u);
}


TEST(ImagingAnnot, BlockWrittenAsTag32932ByPillowReadsBack) {
  if (RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0 || RunTool("command -v tiffdump >/dev/null") != 0)
    LUMARIS_MISSING() << "Pillow or tiffdump missing";
  TIEImagingAnnot a;
  Load(a, HandBuilt());
  const Bytes block = Save(a);
  std::string base;
  // The call creates the file and returns it open. Only its name is needed, as the stem for the
  // script and the TIFF, so the descriptor is closed at once.
  const int fd = CreatePrivateTempFile("", "annot", &base);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    // The inner scope closes the stream, so all bytes are in the file before Python reads it; the
    // script below is written in the same way.
    std::ofstream f(base, std::ios::binary);
    f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
  }
  const std::string tif = base + ".tif";
  // Type 7 is TIFF's UNDEFINED, plain bytes, so Pillow stores the block without treating it as
  // text; the dump below is checked for that type and for the full length.
  const std::string script =
      "import sys\nfrom PIL import Image, TiffImagePlugin\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "info = TiffImagePlugin.ImageFileDirectory_v2()\ninfo[32932] = d\ninfo.tagtype[32932] = 7\n"
      "Image.new('L', (8, 8), 255).save(sys.argv[2], tiffinfo=info)\n";
  const std::string py = base + ".py";
  {
    std::ofstream f(py);
    f << script;
  }
  ASSERT_EQ(RunTool("/usr/bin/python3 '" + py + "' '" + base + "' '" + tif + "' 2>&1"), 0);
  std::string dump;
  ASSERT_EQ(RunTool("tiffdump '" + tif + "'", &dump), 0);
  EXPECT_NE(dump.find("32932 (0x80a4) UNDEFINED (7) " + std::to_string(block.size()) + "<"), std::string::npos)
      << dump;
  // Read back through the TIFF handler: the tag holds our bytes.
  TIETIFFHandler h(tif);
  // The result is a position in the tag list of page 0, so it has to be checked before it is used
  // as an index.
  const int i = h.FindTag(0, 32932);
  ASSERT_GE(i, 0);
  EXPECT_EQ(h.Pages[0][i].Data, block);
  TIEImagingAnnot back;
  Load(back, h.Pages[0][i].Data);
  EXPECT_EQ(back.Objects.size(), 5u);
  EXPECT_EQ(Save(back), block);
  ::unlink(base.c_str());
  ::unlink(py.c_str());
  ::unlink(tif.c_str());
}

}  // namespace
