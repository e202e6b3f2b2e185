// The raw image record "TIEBITMAPRAW": round trips, the byte layout, and
// damaged or forged records that must leave the bitmap as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "platform/base/stream.h"
#include "platform/graphics/bitmap.h"

namespace test_rawrecord {

namespace {

// Fills the full RowLen of each row, not merely the bytes that pixels occupy. The seed alone
// decides the content.
void Scribble(TIEBitmap& b, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.GetScanline(y);
    for (int64_t i = 0; i < b.RowLen(); ++i) r[i] = static_cast<uint8_t>(rng());
  }
}

// Everything a record carries, for comparing two bitmaps.
struct Snapshot {
  int32_t w = 0, h = 0, align = 0, palLen = 0, pcc = 0, contrast = 0, force = 0;
  TIEPixelFormat f = ieNull;
  bool full = false, hasAlpha = false, alphaFull = false;
  double vmin = 0, vmax = 0;
  int32_t offsets[4] = {};
  std::vector<uint8_t> rows, alpha, palette;
  // Floating-point fields are compared with ==, so a snapshot holding a NaN would not even equal
  // itself.
  bool operator==(const Snapshot& o) const {
    return w == o.w && h == o.h && align == o.align && palLen == o.palLen && pcc == o.pcc &&
           contrast == o.contrast && force == o.force && f == o.f && full == o.full && hasAlpha == o.hasAlpha &&
           alphaFull == o.alphaFull && vmin == o.vmin && vmax == o.vmax &&
           std::memcmp(offsets, o.offsets, sizeof offsets) == 0 && rows == o.rows && alpha == o.alpha &&
           palette == o.palette;
  }
};

// Reads a bitmap's settings, pixels, palette and alpha plane into plain values that stay valid
// after the bitmap changes or is destroyed.
Snapshot Take(TIEBitmap& b) {
  Snapshot s;
  s.w = b.Width();
  s.h = b.Height();
  s.f = b.PixelFormat();
  s.align = b.RowAlignment();
  s.palLen = b.GetPaletteLen();
  s.pcc = b.PaletteColorCount;
  s.contrast = b.Contrast;
  s.force = b.ForceAdjust;
  s.full = b.Full;
  s.vmin = b.ValueMin;
  s.vmax = b.ValueMax;
  std::memcpy(s.offsets, b.ChannelOffsets, sizeof s.offsets);
  // An alignment of 8 bits gives the row length without padding, so filler bytes do not take part
  // in the comparison. Thirteen ie24RGB pixels give 39 bytes.
  const int64_t pixelBytes = IEBitmapRowLen(s.w, b.BitCount(), 8);
  for (int32_t y = 0; y < s.h; ++y) {
    const uint8_t* r = b.GetScanline(y);
    s.rows.insert(s.rows.end(), r, r + pixelBytes);
  }
  for (int32_t i = 0; i < s.palLen; ++i) {
    const TRGB c = b.GetPaletteColor(i);
    s.palette.insert(s.palette.end(), {c.b, c.g, c.r});
  }
  s.hasAlpha = b.HasAlphaChannel();
  // The plane is asked for after HasAlphaChannel says it exists. Other tests here call
  // GetAlphaChannel on a fresh bitmap to obtain a plane, so an unguarded call could change the
  // bitmap being observed.
  if (s.hasAlpha) {
    TIEBitmap* a = b.GetAlphaChannel();
    s.alphaFull = a->Full;
    for (int32_t y = 0; y < s.h; ++y) {
      const uint8_t* r = a->GetScanline(y);
      s.alpha.insert(s.alpha.end(), r, r + s.w);
    }
  }
  return s;
}

// Copies the bytes out because the stream's memory ends with the function.
std::vector<uint8_t> Record(TIEBitmap& b) {
  TMemoryStream ms;
  b.SaveRawToStream(&ms);
  return std::vector<uint8_t>(ms.Memory(), ms.Memory() + ms.Size());
}

// A bitmap with content that differs from anything the tests load.
std::unique_ptr<TIEBitmap> Bystander() {
  // The seed is fixed, so two bystanders are identical and one snapshot can stand for both. The
  // alpha value and the settings below make a partly applied load visible.
  auto b = std::make_unique<TIEBitmap>(3, 2, ie8g);
  Scribble(*b, 77);
  b->SetAlpha(1, 1, 9);
  b->ValueMin = 1;
  b->ValueMax = 2;
  b->Contrast = 5;
  b->ChannelOffsets[2] = 3;
  return b;
}

// Loads through both forms; both must agree.
bool LoadBoth(TIEBitmap& target, const std::vector<uint8_t>& rec, TIEBitmap* second) {
  // The stream form loads into target and the pointer form into second, so that each starts from
  // its own untouched bitmap.
  TMemoryStream ms;
  if (!rec.empty()) ms.WriteBuffer(rec.data(), static_cast<int64_t>(rec.size()));
  // Writing leaves the position at the end; without this the load would find nothing to read.
  ms.SetPosition(0);
  const bool a = target.LoadRawFromStream(&ms);
  const uint8_t* p = rec.data();
  const uint8_t* start = p;
  const bool b = second->LoadRawFromStream(&p, static_cast<int64_t>(rec.size()), nullptr);
  EXPECT_EQ(a, b);
  if (b) {
    // A successful load moves the pointer past exactly the bytes it used, so records can follow
    // one another in a buffer. A failed load must leave it at the start.
    EXPECT_EQ(p - start, static_cast<ptrdiff_t>(rec.size()));
  }
  else EXPECT_EQ(p, start);
  return a && b;
}

const TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB};

}  // namespace

// Runs 10 formats, 3 alignments, 2 kinds of storage and 2 alpha choices, 120 combinations in all.
// Each record is loaded through both forms and then saved again.
TEST(RawRecord, RoundTripsEveryFormatAlignmentAndStorage) {
  for (TIEPixelFormat f : kFormats)
    for (int align : {8, 16, 32})
      for (bool file : {false, true})
        for (bool alpha : {false, true}) {
          SCOPED_TRACE(std::string(IEPixelFormatName(f)) + " align " + std::to_string(align) +
                       (file ? " file" : " memory") + (alpha ? " alpha" : ""));
          TIEBitmap b;
          b.SetLocation(ieMemory);
          // The alignment is set before Allocate so that the rows are laid out with it.
          b.SetRowAlignment(align);
          // A threshold of 0 is how the test asks for file storage. The loading bitmaps get the
          // same setting further down.
          if (file) b.FileThreshold = 0;
          ASSERT_TRUE(b.Allocate(13, 5, f));
          Scribble(b, static_cast<uint32_t>(f) * 100 + align);
          if (f == ie8p)
            for (int i = 0; i < 256; ++i) b.SetPaletteColor(i, static_cast<uint32_t>(i * 0x030507));
          if (alpha) {
            b.GetAlphaChannel()->Fill(200);
            // This is the last pixel of the last row of the 13 by 5 plane, so an alpha plane cut
            // short would show.
            b.SetAlpha(12, 4, 17);
          }
          b.Full = true;
          // The settings from here on include negative, fractional and large numbers, so a lost
          // sign or a narrowed field shows up. Both doubles are exact in binary and can be
          // compared with ==.
          b.ValueMin = -1.5;
          b.ValueMax = 65535.25;
          b.ChannelOffsets[0] = -7;
          b.ChannelOffsets[3] = 1 << 20;
          b.Contrast = -40;
          b.ForceAdjust = 3;
          b.PaletteColorCount = 16;
          const std::vector<uint8_t> rec = Record(b);

          TIEBitmap s1, s2;
          if (file) s1.FileThreshold = s2.FileThreshold = 0;
          ASSERT_TRUE(LoadBoth(s1, rec, &s2));
          EXPECT_EQ(Take(s1), Take(b));
          EXPECT_EQ(Take(s2), Take(b));
          EXPECT_EQ(s1.RowAlignment(), align);
          // The storage kind follows the threshold of the loading bitmap; the record layout has no
          // field for it.
          EXPECT_EQ(s1.Location(), file ? ieFile : ieMemory);
          // A loaded record saves to the same bytes.
          EXPECT_EQ(Record(s1), rec);
        }
}

// Pins the bytes themselves, which a round trip cannot do: a change made alike to writer and
// reader would still pass there.
TEST(RawRecord, LayoutOfASmallRecord) {
  TIEBitmap b;
  b.SetLocation(ieMemory);
  b.SetRowAlignment(8);
  ASSERT_TRUE(b.Allocate(2, 1, ie8g));
  b.GetScanline(0)[0] = 0xAA;
  b.GetScanline(0)[1] = 0xBB;
  b.Full = false;
  b.PaletteColorCount = 256;
  b.ValueMax = 1.0;
  b.Contrast = -2;
  b.ForceAdjust = 0x1FF;  // the low byte is stored
  // Just the second alpha byte is set; the first keeps the opaque 255 of a new plane.
  b.GetAlphaChannel()->GetScanline(0)[1] = 7;
  b.GetAlphaChannel()->Full = false;
  // Numbers are stored low byte first. The fixed fields take 75 bytes when there is no palette, so
  // the row starts at offset 75, and the whole record is 75 + 2 + 1 + 4 + 1 = 83 bytes.
  std::vector<uint8_t> want = {'T', 'I', 'E', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W',
                               0, 0, 0, 0,   // version
                               0, 0, 0, 0,   // palette length
                               2, 0, 0, 0,   // width
                               1, 0, 0, 0,   // height
                               3,            // ie8g
                               0,            // full
                               0, 1, 0, 0,   // palette colour count 256
                               0, 0, 0, 0, 0, 0, 0, 0,              // value min 0.0
                               0, 0, 0, 0, 0, 0, 0xF0, 0x3F,        // value max 1.0
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0xFF,                       // force adjust, low byte
                               0xFE, 0xFF, 0xFF, 0xFF,     // contrast -2
                               8, 0, 0, 0,                 // row alignment
                               0xAA, 0xBB,                 // the row
                               1,                          // has alpha
                               255, 7, 255, 255,           // alpha row at 32-bit alignment (an opaque plane pads with 255)
                               0};                         // alpha full
  EXPECT_EQ(Record(b), want);
}

TEST(RawRecord, ForgedRecordsLeaveTheBitmapAlone) {
  TIEBitmap model(4, 3, ie24RGB);
  Scribble(model, 5);
  const std::vector<uint8_t> good = Record(model);
  // Offsets of the fixed fields of a record without palette.
  const size_t kVersion = 12, kPalLen = 16, kWidth = 20, kHeight = 24, kFormat = 28, kAlign = 71;
  // Returns a copy of the good record with the given bytes written over it at the offset. The
  // length stays the same, so the bytes must fit inside the record.
  auto forged = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> r = good;
    std::copy(bytes.begin(), bytes.end(), r.begin() + static_cast<ptrdiff_t>(at));
    return r;
  };
  // Splits a number into four bytes, low byte first, as the record stores it; -1 becomes four
  // bytes of 255.
  auto i32 = [](int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return std::vector<uint8_t>{uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> rec;
  };
  // The model has no alpha plane, so the has-alpha flag is the very last byte.
  const size_t kHasAlpha = good.size() - 1;
  // Each case spoils one thing. With height 4, a single byte is left after the three stored rows,
  // too little for another row of 12.
  const Case cases[] = {
      {"signature", forged(0, {'X'})},
      {"version -1", forged(kVersion, i32(-1))},
      {"palette 300", forged(kPalLen, i32(300))},
      {"palette -1", forged(kPalLen, i32(-1))},
      {"format 200", forged(kFormat, {200})},
      {"format 0", forged(kFormat, {0})},
      {"width -1", forged(kWidth, i32(-1))},
      {"height 0", forged(kHeight, i32(0))},
      {"2^20 x 2^20", [&] {
         // Both sizes are acceptable numbers by themselves, but at 3 bytes a pixel they ask for 3
         // TiB. The load has to refuse this instead of trying to satisfy it.
         auto r = forged(kWidth, i32(1 << 20));
         auto h = i32(1 << 20);
         std::copy(h.begin(), h.end(), r.begin() + kHeight);
         return r;
       }()},
      {"more rows than stored", forged(kHeight, i32(4))},
      {"alignment 7", forged(kAlign, i32(7))},
      {"alignment 64", forged(kAlign, i32(64))},
      {"has alpha 2", forged(kHasAlpha, {2})},
      {"alpha promised", forged(kHasAlpha, {1})},  // rows that are not there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t1 = Bystander(), t2 = Bystander();
    // One snapshot serves both targets, since the bystanders are built alike.
    const Snapshot before = Take(*t1);
    EXPECT_FALSE(LoadBoth(*t1, c.rec, t2.get()));
    EXPECT_EQ(Take(*t1), before);
    EXPECT_EQ(Take(*t2), before);
  }
  // The version is not otherwise checked: a later version reads.
  auto t = Bystander(), t2 = Bystander();
  // Version 3 loads, whereas the -1 above is refused.
  EXPECT_TRUE(LoadBoth(*t, forged(kVersion, i32(3)), t2.get()));
}

// Cuts the record after every possible byte, so the end falls in the header, the palette, the rows
// and the alpha plane in turn. A loader that changed its target before having read everything
// would fail here.
TEST(RawRecord, EveryPrefixFailsAndChangesNothing) {
  TIEBitmap b(5, 3, ie8p);
  Scribble(b, 8);
  for (int i = 0; i < 256; ++i) b.SetPaletteColor(i, static_cast<uint32_t>(i));
  b.SetAlpha(4, 2, 1);
  const std::vector<uint8_t> rec = Record(b);
  // Length 0 is included, which is the reason LoadBoth skips the write for an empty record.
  for (size_t n = 0; n < rec.size(); ++n) {
    auto t1 = Bystander(), t2 = Bystander();
    const Snapshot before = Take(*t1);
    const std::vector<uint8_t> prefix(rec.begin(), rec.begin() + static_cast<ptrdiff_t>(n));
    // The assertions end the test at the first bad length, and n names it.
    ASSERT_FALSE(LoadBoth(*t1, prefix, t2.get())) << n;
    ASSERT_EQ(Take(*t1), before) << n;
    ASSERT_EQ(Take(*t2), before) << n;
  }
}

TEST(RawRecord, BufferFormsRespectTheirLengths) {
  TIEBitmap b(3, 3, ie24RGB);
  Scribble(b, 2);
  const std::vector<uint8_t> rec = Record(b);
  // The four spare bytes hold a marker value that shows any write past the record.
  std::vector<uint8_t> buf(rec.size() + 4, 0xEE);
  uint8_t* p = buf.data();
  // One byte too few must be refused before anything is written: the pointer stays and the first
  // byte keeps its marker.
  EXPECT_FALSE(b.SaveRawToStream(&p, static_cast<int64_t>(rec.size()) - 1, nullptr));
  EXPECT_EQ(p, buf.data());
  EXPECT_EQ(buf[0], 0xEE);
  // With room to spare, the pointer still moves by the size of the record and not by the size of
  // the buffer.
  EXPECT_TRUE(b.SaveRawToStream(&p, static_cast<int64_t>(buf.size()), nullptr));
  EXPECT_EQ(p, buf.data() + rec.size());
  EXPECT_TRUE(std::equal(rec.begin(), rec.end(), buf.begin()));
  EXPECT_EQ(buf[rec.size()], 0xEE);
}

TEST(RawRecord, LoadsIntoPlatformStorageAndAcrossAlignments) {
  TIEBitmap src;
  src.SetLocation(ieMemory);
  src.SetRowAlignment(8);
  ASSERT_TRUE(src.Allocate(5, 4, ie24RGB));
  Scribble(src, 12);
  src.SetAlpha(0, 3, 66);
  const std::vector<uint8_t> rec = Record(src);

  // A 32-bit-aligned bitmap takes the stored 8-bit rows.
  TIEBitmap m(7, 7, ie8g);
  const uint8_t* p = rec.data();
  ASSERT_TRUE(m.LoadRawFromStream(&p, static_cast<int64_t>(rec.size()), nullptr));
  // Snapshots include the row alignment, so equality also means that m has taken over the 8-bit
  // alignment of the source.
  EXPECT_EQ(Take(m), Take(src));

  // A platform bitmap keeps its 32-bit rows and takes the pixels.
  TIEBitmap t;
  ASSERT_TRUE(t.SetLocation(ieTBitmap));
  // The previous load moved p to the end of the record, so it has to be set back.
  p = rec.data();
  ASSERT_TRUE(t.LoadRawFromStream(&p, static_cast<int64_t>(rec.size()), nullptr));
  EXPECT_EQ(t.Location(), ieTBitmap);
  EXPECT_EQ(t.Width(), 5);
  EXPECT_EQ(t.PixelFormat(), ie24RGB);
  // Pixels are compared one by one because the two bitmaps lay out their rows differently.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) ASSERT_EQ(t.GetPixelRGB(x, y), src.GetPixelRGB(x, y));
  EXPECT_EQ(t.GetAlpha(0, 3), 66);

  // A float record has no place in a platform bitmap: refused, nothing changed.
  TIEBitmap fl(2, 2, ie32f);
  const std::vector<uint8_t> frec = Record(fl);
  // At this point t holds the 5 by 4 picture with its alpha plane, and the refusal has to keep all
  // of it.
  const Snapshot before = Take(t);
  p = frec.data();
  EXPECT_FALSE(t.LoadRawFromStream(&p, static_cast<int64_t>(frec.size()), nullptr));
  EXPECT_EQ(Take(t), before);

  // A record without alpha removes the plane.
  TIEBitmap plain(2, 2, ie8g);
  const std::vector<uint8_t> prec = Record(plain);
  p = prec.data();
  // m still has the alpha plane from the first record, so this load has something to remove.
  ASSERT_TRUE(m.LoadRawFromStream(&p, static_cast<int64_t>(prec.size()), nullptr));
  EXPECT_FALSE(m.HasAlphaChannel());
}

}  // namespace test_rawrecord
