// ICC profiles: texts against exiftool, hostile tag tables, transforms and
// their reuse, whole-bitmap conversion against LittleCMS's tificc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieicc.h"
#include "core/iecmyk.h"
#include "platform/base/stream.h"
#include "platform/devices/colormanagement.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

// Exercises TIEICC, the profile object, from parsing up to whole-bitmap conversion. The helpers
// read profiles from the test data folder or assemble small tag tables byte by byte, so the parser
// meets both real and malformed input. The tests follow the object's life: bytes are loaded, texts
// are parsed, Transform builds a transform and keeps it for the next call, and FreeTransform or a
// successful ConvertBitmap releases it and leaves Applied set. The transform and Applied are state
// inside the object, which is why some tests Clear and reload a profile before going on. The
// conversions share the 16 x 16 input of FillPattern, whose expected result is a stored fixture.
std::vector<uint8_t> ReadFixture(const std::string& name) {
  return ReadFileData(TestDataDir() + "/icc/" + name);
}

// The fatal assertion leaves just this helper, which must return void for it to compile. After a
// missing file the calling test goes on with a profile that was not loaded.
void LoadFixture(TIEICC& icc, const std::string& name) {
  const std::vector<uint8_t> bytes = ReadFixture(name);
  ASSERT_FALSE(bytes.empty()) << name;
  icc.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Numbers in an ICC profile are big-endian. The four bytes are overwritten in place, so v must
// already reach at + 4: 0x00000102 becomes 0, 0, 1, 2.
void PutBE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = static_cast<uint8_t>(x >> 24);
  v[at + 1] = static_cast<uint8_t>(x >> 16);
  v[at + 2] = static_cast<uint8_t>(x >> 8);
  v[at + 3] = static_cast<uint8_t>(x);
}

// One entry for MakeProfile. sig needs at least four characters because exactly four are copied
// without a check; data is the whole tag element, including its own type signature.
struct Tag {
  const char* sig;
  std::vector<uint8_t> data;
};

// A profile header of zeros (not openable) with the given tags.
std::vector<uint8_t> MakeProfile(const std::vector<Tag>& tags, uint32_t declaredCount = 0xFFFFFFFF) {
  // The layout is a 128-byte header, a 4-byte tag count at 128 and then 12 bytes per table entry
  // from 132 on. Two tags therefore start their data at byte 156.
  std::vector<uint8_t> p(132 + 12 * tags.size(), 0);
  // The default value stands for the true number of tags. Any other count is written as given,
  // which lets a test declare a table that does not match the data.
  PutBE32(p, 128, declaredCount == 0xFFFFFFFF ? static_cast<uint32_t>(tags.size()) : declaredCount);
  for (size_t i = 0; i < tags.size(); ++i) {
    const size_t e = 132 + 12 * i;
    std::memcpy(&p[e], tags[i].sig, 4);
    // An entry holds signature, offset and size. The offset is the length of the profile before
    // the data is appended, so this must come before the insert below: a single tag gets offset
    // 144.
    PutBE32(p, e + 4, static_cast<uint32_t>(p.size()));
    PutBE32(p, e + 8, static_cast<uint32_t>(tags[i].data.size()));
    // Growing the vector can move it, so the table is addressed by index in each round and no
    // pointer into it is kept. Tag data follows without padding.
    p.insert(p.end(), tags[i].data.begin(), tags[i].data.end());
  }
  // The size field at byte 0 comes last because the total length is known only after all tags are
  // appended.
  PutBE32(p, 0, static_cast<uint32_t>(p.size()));
  return p;
}

// Version 2 description: type signature, four reserved bytes, a text length at byte 8 that counts
// the terminating zero, then the text. "Hello" gives length 6 and a tag of 18 bytes. padTo
// lengthens the tag with zeros but not the stored text length, so tag size can be tested on its
// own.
std::vector<uint8_t> DescTag(const std::string& text, size_t padTo = 0) {
  std::vector<uint8_t> d(12, 0);
  std::memcpy(d.data(), "desc", 4);
  PutBE32(d, 8, static_cast<uint32_t>(text.size() + 1));
  d.insert(d.end(), text.begin(), text.end());
  d.push_back(0);
  if (d.size() < padTo) d.resize(padTo, 0);
  return d;
}

// A text tag stores no length: the characters start at byte 8 and end at the zero or where the
// data ends.
std::vector<uint8_t> TextTag(const std::string& text) {
  std::vector<uint8_t> d(8, 0);
  std::memcpy(d.data(), "text", 4);
  d.insert(d.end(), text.begin(), text.end());
  d.push_back(0);
  return d;
}

// Version 4 text with a single record: the record count is at byte 8, the record size 12 at byte
// 12, then language and country, text length and text offset. The offset 28 counts from the start
// of the tag, not of the profile.
std::vector<uint8_t> MlucTag(const std::u16string& text) {
  std::vector<uint8_t> d(28, 0);
  std::memcpy(d.data(), "mluc", 4);
  PutBE32(d, 8, 1);
  PutBE32(d, 12, 12);
  d[16] = 'e', d[17] = 'n', d[18] = 'U', d[19] = 'S';
  // The length is in bytes, not characters, so "PD" is stored as 4.
  PutBE32(d, 20, static_cast<uint32_t>(text.size() * 2));
  PutBE32(d, 24, 28);
  for (char16_t c : text) {
    // UTF-16 goes in high byte first: U+65E5 becomes 0x65, 0xE5.
    d.push_back(static_cast<uint8_t>(c >> 8));
    d.push_back(static_cast<uint8_t>(c));
  }
  return d;
}

}  // namespace

// Expected texts are exiftool's -ProfileDescription and -ProfileCopyright.
TEST(ICCProfile, TextsMatchExiftool) {
  struct Case {
    const char* file;
    const char* description;
    const char* copyright;
  };
  const Case cases[] = {
      {"Gray.icc", "Gray", "Copyright (C) 2005-2008 Kai-Uwe Behrmann <www.behrmann.name>"},
      {"compatibleWithAdobeRGB1998.icc", "Compatible with Adobe RGB (1998)",
       "Public Domain. No Warranty, Use at own risk."},
      {"sRGB_free.icc", "sRGB", "no copyright, use freely"},
      {"hopper_srgb_hp.icc", "sRGB IEC61966-2.1", "Copyright (c) 1998 Hewlett-Packard Company"},
      // Version 4 profiles: 'mluc' texts.
      {"gimp_srgb_v4.icc", "GIMP built-in sRGB", "Public Domain"},
      {"ultrahdr_v4.icc", "sRGB IEC61966-2.1", "Copyright (c) 2023 Google Inc."},
      {"lcms_srgb_v4.icc", "sRGB built-in", "No copyright, use freely"},
      {"lab_identity_v4.icc", "Lab identity built-in", "No copyright, use freely"},
  };
  for (const Case& c : cases) {
    TIEICC icc;
    LoadFixture(icc, c.file);
    EXPECT_TRUE(icc.IsValid()) << c.file;
    EXPECT_EQ(icc.Description(), c.description) << c.file;
    EXPECT_EQ(icc.Copyright(), c.copyright) << c.file;
  }
  // The built-in CMYK profile comes as bytes from the library, not from a fixture, and takes the
  // same LoadFromBuffer path as the files above.
  std::vector<uint8_t> builtin;
  ASSERT_TRUE(IEGetDefaultCMYKProfileBytes(builtin));
  TIEICC icc;
  icc.LoadFromBuffer(builtin.data(), static_cast<int64_t>(builtin.size()));
  EXPECT_TRUE(icc.IsValid());
  EXPECT_EQ(icc.Description(), "Lumaris CMYK (FOGRA39 coated offset)");
  EXPECT_EQ(icc.Copyright(),
            "Made with Argyll colprof from FOGRA39L data of icc-profiles-free (zlib licence); free to use and "
            "redistribute.");
}

// The profiles here have a zeroed header and stay invalid, yet their texts are expected. Parsing
// the tag table must therefore not depend on the colour engine opening the profile.
TEST(ICCProfile, TextEdges) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string description, copyright;
  };
  std::vector<Case> cases;
  // The header alone ends exactly where the tag count would start, so even reading the count would
  // run past the data.
  cases.push_back({"128 bytes", std::vector<uint8_t>(128, 0), "", ""});
  cases.push_back({"v2 texts", MakeProfile({{"desc", DescTag("Hello")}, {"cprt", TextTag("(c) me")}}), "Hello",
                   "(c) me"});
  // "Café 日" in UTF-8.
  cases.push_back({"v4 texts", MakeProfile({{"desc", MlucTag(u"Caf\u00e9 \u65e5")}, {"cprt", MlucTag(u"PD")}}),
                   "Caf\xC3\xA9 \xE6\x97\xA5", "PD"});
  cases.push_back({"later tag wins", MakeProfile({{"desc", DescTag("one")}, {"desc", DescTag("two")}}), "two", ""});
  // The limit is on the size of the tag and not on its text: the same kind of short text is kept
  // at 999 bytes and dropped at 1000.
  cases.push_back({"desc of 999 bytes", MakeProfile({{"desc", DescTag("kept", 999)}}), "kept", ""});
  cases.push_back({"desc of 1000 bytes", MakeProfile({{"desc", DescTag("long", 1000)}}), "", ""});
  // The one real entry is well formed, but the declared count makes the parser give up the table
  // as a whole.
  cases.push_back({"1001 tags declared", MakeProfile({{"desc", DescTag("x")}}, 1001), "", ""});
  {
    // The table claims more entries than the profile holds.
    std::vector<uint8_t> p = MakeProfile({{"desc", DescTag("x")}});
    // Thirty entries would need 132 + 360 = 492 bytes, while this profile has 158. Unlike the next
    // case, not even the good first entry is read.
    PutBE32(p, 128, 30);
    cases.push_back({"table past the end", p, "", ""});
  }
  {
    // The second entry points past the end: the first still counts, the walk stops.
    std::vector<uint8_t> p = MakeProfile({{"desc", DescTag("first")}, {"cprt", TextTag("second")}});
    // The sum skips the count, the first entry and the second signature, which lands on the second
    // offset field. The 15-byte tag then starts 3 bytes before the end and overruns it by 12.
    PutBE32(p, 132 + 12 + 4, static_cast<uint32_t>(p.size() - 3));
    cases.push_back({"entry past the end", p, "first", ""});
  }
  {
    // A text without its terminating zero stops at the end of the profile.
    std::vector<uint8_t> p = MakeProfile({{"cprt", TextTag("open")}});
    p.pop_back();
    // The entry's size has to shrink together with the data, from 13 to 12. Otherwise the tag
    // would reach past the end and the case would test a rejected entry instead of an open text.
    PutBE32(p, 132 + 8, static_cast<uint32_t>(p.size() - (132 + 12)));
    cases.push_back({"unterminated text", p, "", "open"});
  }
  {
    // An mluc record whose text lies past its tag gives nothing.
    std::vector<uint8_t> tag = MlucTag(u"abc");
    // Byte 20 is the record's text length. The tag has 34 bytes, so 400 bytes from offset 28
    // cannot fit.
    PutBE32(tag, 20, 400);
    cases.push_back({"mluc record past the tag", MakeProfile({{"desc", tag}}), "", ""});
  }
  for (const Case& c : cases) {
    TIEICC icc;
    icc.LoadFromBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    EXPECT_FALSE(icc.IsValid()) << c.what;
    // The bytes are kept in full even when neither the engine nor the parser can use them.
    EXPECT_EQ(icc.RawLength(), static_cast<int64_t>(c.bytes.size())) << c.what;
    EXPECT_EQ(icc.Description(), c.description) << c.what;
    EXPECT_EQ(icc.Copyright(), c.copyright) << c.what;
  }
}

// Cuts a version 2 and a version 4 profile at every length. Whether a cut profile opens is left
// open; what counts is that loading and using it stays within its bytes.
TEST(ICCProfile, EveryPrefixOfARealProfileLoadsSafely) {
  for (const char* name : {"hopper_srgb_hp.icc", "gimp_srgb_v4.icc"}) {
    const std::vector<uint8_t> bytes = ReadFixture(name);
    ASSERT_FALSE(bytes.empty());
    TIEICC srgb;
    srgb.LoadSRGBProfile();
    // The range includes both ends: n = 0 passes an empty vector, whose data() may be null, and
    // the last round loads the complete profile.
    for (size_t n = 0; n <= bytes.size(); ++n) {
      // A copy of exactly n bytes, so that reading past it is caught by the sanitizers.
      std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      TIEICC icc;
      icc.LoadFromBuffer(prefix.data(), static_cast<int64_t>(n));
      EXPECT_EQ(icc.RawLength(), static_cast<int64_t>(n));
      // A truncated profile that still opens is used for one pixel, because missing data may be
      // touched only when a transform is built. The result is not compared.
      if (icc.IsValid()) {
        TRGB px{10, 20, 30}, out;
        icc.Transform(srgb, 1, 1, &out, &px, 0, 0, 1);
      }
    }
  }
}

TEST(ICCProfile, SRGBProfileHasBytesAndItsCopyIsValid) {
  TIEICC srgb;
  srgb.LoadSRGBProfile();
  ASSERT_TRUE(srgb.IsValid());
  EXPECT_GT(srgb.RawLength(), 128);
  EXPECT_EQ(srgb.Description(), "sRGB built-in");
  TIEICC copy;
  copy.Assign(&srgb);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.RawLength(), srgb.RawLength());
  EXPECT_EQ(std::memcmp(copy.Raw(), srgb.Raw(), static_cast<size_t>(srgb.RawLength())), 0);

  TMemoryStream withLength, without;
  srgb.SaveToStream(withLength, false);
  // The second argument leaves out the length prefix: false writes four extra bytes before the
  // profile, true writes the profile alone.
  srgb.SaveToStream(without, true);
  ASSERT_EQ(withLength.Size(), srgb.RawLength() + 4);
  ASSERT_EQ(without.Size(), srgb.RawLength());
  const auto* p = static_cast<const uint8_t*>(withLength.Memory());
  // The prefix is little-endian, unlike the numbers inside the profile.
  EXPECT_EQ(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24), srgb.RawLength());
  EXPECT_EQ(std::memcmp(p + 4, srgb.Raw(), static_cast<size_t>(srgb.RawLength())), 0);

  copy.Clear();
  EXPECT_FALSE(copy.IsValid());
  EXPECT_EQ(copy.Raw(), nullptr);
  EXPECT_EQ(copy.Description(), "");
}

// The availability switch affects the whole process. Profiles loaded while it is off stay invalid
// after it is back on, so loading does not try again later.
TEST(ICCProfile, WithoutTheColourSystemNothingOpensButTextsParse) {
  CMSetAvailableForTesting(false);
  EXPECT_FALSE(IELoadColorManagement());
  TIEICC icc, srgb;
  LoadFixture(icc, "compatibleWithAdobeRGB1998.icc");
  srgb.LoadSRGBProfile();
  // Switched back on before the results are checked. Nothing above can leave the test early, since
  // a fatal failure in LoadFixture returns from that helper only.
  CMSetAvailableForTesting(true);
  EXPECT_TRUE(IELoadColorManagement());
  EXPECT_FALSE(icc.IsValid());
  EXPECT_FALSE(srgb.IsValid());
  EXPECT_EQ(icc.Description(), "Compatible with Adobe RGB (1998)");
  // out starts with values other than the source pixel, so a write by the refused call would show.
  TRGB px{1, 2, 3}, out{9, 9, 9};
  EXPECT_FALSE(icc.Transform(srgb, 1, 1, &out, &px, 0, 0, 1));
  EXPECT_EQ(out, (TRGB{9, 9, 9}));
}

TEST(ICCProfile, TransformReuseAndApplied) {
  TIEICC adobe, srgb;
  LoadFixture(adobe, "compatibleWithAdobeRGB1998.icc");
  srgb.LoadSRGBProfile();
  TRGB src[2] = {{10, 200, 30}, {255, 255, 255}};
  const TRGB before[2] = {src[0], src[1]};
  TRGB dst[2];
  // After the target profile come the input code, the pixel count, destination, source, flags,
  // intent and output code. The first call builds the transform that the next one must find again.
  ASSERT_TRUE(adobe.Transform(srgb, 1, 2, dst, src, 0, 0, 1));
  void* first = adobe.TransformHandle();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(adobe.Transform(srgb, 1, 2, dst, src, 0, 0, 1));
  // An equal handle proves the reuse. The later calls check OutputFormat and Flags instead, since
  // a new transform may get the address of a freed one and a differing handle could not be relied
  // on.
  EXPECT_EQ(adobe.TransformHandle(), first);
  EXPECT_FALSE(adobe.Applied);
  EXPECT_EQ(src[0], before[0]);  // the source is never written
  EXPECT_EQ(src[1], before[1]);
  EXPECT_EQ(dst[1], (TRGB{255, 255, 255}));

  // Another output code makes another transform; that alone is no finished conversion.
  uint8_t rgb[6];
  ASSERT_TRUE(adobe.Transform(srgb, 1, 2, rgb, src, 0, 0, 0));
  EXPECT_EQ(adobe.OutputFormat(), 0);
  EXPECT_FALSE(adobe.Applied);
  // Output code 0 writes red first, while TRGB keeps blue first. The fields are therefore compared
  // by name against plain byte positions.
  EXPECT_EQ(rgb[0], dst[0].r);
  EXPECT_EQ(rgb[2], dst[0].b);
  // Other flags or intent do not reuse either.
  ASSERT_TRUE(adobe.Transform(srgb, 1, 2, rgb, src, 1, 0, 0));
  EXPECT_EQ(adobe.Flags(), 1);

  // Releasing the transform after use is what marks the profile as applied; Clear below resets
  // that mark as well.
  adobe.FreeTransform();
  EXPECT_TRUE(adobe.Applied);
  EXPECT_FALSE(adobe.IsTransformReady());
  adobe.Clear();
  EXPECT_FALSE(adobe.Applied);

  // A pair the profiles cannot serve (CMYK pixels through RGB profiles) fails.
  LoadFixture(adobe, "compatibleWithAdobeRGB1998.icc");
  // The profile was reloaded because Clear had dropped it. Otherwise the call would fail for want
  // of a profile and not because of the CMYK input code.
  uint8_t cmyk[4] = {1, 2, 3, 4};
  EXPECT_FALSE(adobe.Transform(srgb, 2, 1, rgb, cmyk, 0, 0, 1));
  EXPECT_FALSE(adobe.IsTransformReady());
}

namespace {

// The 16 x 16 pattern the tificc fixture was made from.
void FillPattern(TIEBitmap& bmp) {
  // The factor 17 spreads 0 to 15 over the full range, as 15 x 17 = 255. Blue wraps: at (15, 15)
  // it is 715 & 255 = 203. A change to these formulas needs a new fixture, because the expected
  // pixels were computed from them.
  ASSERT_TRUE(bmp.Allocate(16, 16, ie24RGB));
  for (int y = 0; y < 16; ++y) {
    TRGB* row = bmp.GetRGBRow(y);
    for (int x = 0; x < 16; ++x)
      MakeRGB(static_cast<uint8_t>(x * 17), static_cast<uint8_t>(y * 17), static_cast<uint8_t>((x * y * 3 + 40) & 255),
              row[x]);
  }
}

}  // namespace

// Expected pixels: tificc -t0 -i compatibleWithAdobeRGB1998.icc -o '*sRGB' over
// the pattern, read back with convert out.tif rgb:.
TEST(ICCProfile, ConvertBitmapMatchesTificc) {
  const std::vector<uint8_t> expected = ReadFixture("adobergb_to_srgb_16x16.rgb");
  // The fixture is bare pixels, three bytes each with red first, rows from the top and no header:
  // 768 bytes.
  ASSERT_EQ(expected.size(), 16u * 16u * 3u);
  TIEICC adobe, srgb;
  LoadFixture(adobe, "compatibleWithAdobeRGB1998.icc");
  srgb.LoadSRGBProfile();
  TIEBitmap bmp;
  FillPattern(bmp);
  ASSERT_TRUE(adobe.ConvertBitmap(&bmp, ie24RGB, srgb));
  EXPECT_TRUE(adobe.Applied);
  EXPECT_FALSE(adobe.IsTransformReady());
  ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
  int worst = 0;
  for (int y = 0; y < 16; ++y) {
    const TRGB* row = bmp.GetRGBRow(y);
    for (int x = 0; x < 16; ++x) {
      const uint8_t* e = &expected[(y * 16 + x) * 3];
      // Channels are compared by name because TRGB and the fixture order them differently. The
      // largest difference is kept, and one level is allowed for rounding.
      worst = std::max({worst, std::abs(row[x].r - e[0]), std::abs(row[x].g - e[1]), std::abs(row[x].b - e[2])});
    }
  }
  EXPECT_LE(worst, 1);
}

// A bitmap wrapping a caller's platform bitmap gets the converted pixels in that
// platform bitmap (before, the wrapping was dropped and the caller kept the old pixels).
TEST(ICCProfile, ConvertBitmapFillsAWrappedPlatformBitmap) {
  TIEICC adobe, srgb;
  LoadFixture(adobe, "compatibleWithAdobeRGB1998.icc");
  srgb.LoadSRGBProfile();
  TIEBitmap plain;
  FillPattern(plain);
  // Declared before the bitmap that wraps it, so it is destroyed after it.
  TBitmap platform(16, 16, pf24bit);
  TIEBitmap wrapped;
  ASSERT_TRUE(wrapped.EncapsulateTBitmap(&platform, true));
  FillPattern(wrapped);
  ASSERT_TRUE(adobe.ConvertBitmap(&plain, ie24RGB, srgb));
  ASSERT_TRUE(adobe.ConvertBitmap(&wrapped, ie24RGB, srgb));
  ASSERT_EQ(wrapped.Location(), ieTBitmap);
  TIEBitmap fromPlatform;
  // Reads the caller's bitmap directly instead of through the wrapper. Converted pixels that went
  // to other storage would leave the old ones here.
  fromPlatform.CopyFromTBitmap(&platform);
  ASSERT_EQ(fromPlatform.Width(), 16);
  for (int y = 0; y < 16; ++y)
    ASSERT_EQ(std::memcmp(fromPlatform.GetScanline(y), plain.GetScanline(y), 16 * 3), 0) << "row " << y;
}

TEST(ICCProfile, ConvertBitmapWritesEveryTargetFormat) {
  TIEICC srgb, gray, lab, adobe;
  srgb.LoadSRGBProfile();
  LoadFixture(gray, "Gray.icc");
  LoadFixture(lab, "lab_identity_v4.icc");
  LoadFixture(adobe, "compatibleWithAdobeRGB1998.icc");
  const std::vector<uint8_t> expected = ReadFixture("adobergb_to_srgb_16x16.rgb");

  // Pixel (0, 0) is (0, 0, 40); (15, 15) is (255, 255, 203). Make a white and a black pixel.
  auto pattern = [](TIEBitmap& b) {
    // Pixels 0 and 1 of row 1 become white and black, the anchors for the checks below. The other
    // rows keep the pattern, so rows 5, 8 and 15 can still be compared with known values.
    FillPattern(b);
    MakeRGB(255, 255, 255, b.GetRGBRow(1)[0]);
    MakeRGB(0, 0, 0, b.GetRGBRow(1)[1]);
  };

  {
    TIEBitmap b;
    pattern(b);
    ASSERT_TRUE(srgb.ConvertBitmap(&b, ie8g, gray));
    ASSERT_EQ(b.PixelFormat(), ie8g);
    EXPECT_GE(b.GetScanline(1)[0], 254);
    EXPECT_LE(b.GetScanline(1)[1], 1);
    // This pixel is (255, 255, 203), a bright yellow that has to stay well above mid-dark in gray.
    EXPECT_GT(b.GetScanline(15)[15], 100);
  }
  {
    TIEBitmap b;
    pattern(b);
    ASSERT_TRUE(adobe.ConvertBitmap(&b, ieRGB48, srgb));
    ASSERT_EQ(b.PixelFormat(), ieRGB48);
    // Three 16-bit values per pixel, red first. Dividing by 257 maps 65535 to 255, which makes
    // them comparable with the 8-bit fixture.
    const auto* w = reinterpret_cast<const uint16_t*>(b.GetScanline(5));
    // The 16-bit result agrees with the 8-bit one of tificc.
    for (int x = 0; x < 16; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(w[x * 3 + c] / 257.0, expected[(5 * 16 + x) * 3 + c], 1.5) << x << " " << c;
  }
  {
    TIEBitmap b;
    pattern(b);
    ASSERT_TRUE(srgb.ConvertBitmap(&b, ieCIELab, lab));
    ASSERT_EQ(b.PixelFormat(), ieCIELab);
    // Four bytes per pixel: L, then a and b as signed bytes, then a byte that stays zero.
    const uint8_t* row = b.GetScanline(1);
    EXPECT_NEAR(row[0], 250, 1);  // L 100 stored as 100 x 2.5
    EXPECT_NEAR(static_cast<int8_t>(row[1]), 0, 1);
    EXPECT_NEAR(static_cast<int8_t>(row[2]), 0, 1);
    EXPECT_EQ(row[3], 0);
    // Back from Lab to sRGB: L is read as byte x 100 / 255, as the stored format says.
    lab.Clear();
    LoadFixture(lab, "lab_identity_v4.icc");
    ASSERT_TRUE(lab.ConvertBitmap(&b, ie24RGB, srgb));
    // White returns slightly darker: L 100 was stored as 250 and is read as 250 x 100 / 255, about
    // 98.
    EXPECT_NEAR(b.GetRGBRow(1)[0].g, 250, 3);
    EXPECT_LE(b.GetRGBRow(1)[1].g, 1);
  }
  {
    // CMYK through the built-in printer profile and back.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(IEGetDefaultCMYKProfileBytes(bytes));
    TIEICC cmyk;
    cmyk.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    TIEBitmap b;
    pattern(b);
    srgb.Clear();
    // Cleared and loaded afresh so that no transform or mark from the gray and Lab conversions
    // carries over.
    srgb.LoadSRGBProfile();
    ASSERT_TRUE(srgb.ConvertBitmap(&b, ieCMYK, cmyk));
    ASSERT_EQ(b.PixelFormat(), ieCMYK);
    const uint8_t* row = b.GetScanline(1);
    // Ink is stored inverted: 255 is no ink and 0 is full ink. Hence white gives 255 and the black
    // pixel's fourth byte must be low.
    EXPECT_EQ(row[0], 255);  // white: no ink
    EXPECT_EQ(row[3], 255);
    EXPECT_LT(row[4 + 3], 128);  // black: much black ink
    ASSERT_TRUE(cmyk.ConvertBitmap(&b, ie24RGB, srgb));
    // Pixel (8, 8) started as (136, 136, 232). The wide tolerance allows for what the smaller
    // range of printable colours loses on the way.
    EXPECT_NEAR(b.GetRGBRow(8)[8].r, 8 * 17, 12);
  }
}

TEST(ICCProfile, ConvertBitmapRefusesOtherFormatsUntouched) {
  TIEICC srgb, adobe;
  srgb.LoadSRGBProfile();
  LoadFixture(adobe, "compatibleWithAdobeRGB1998.icc");
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(9, 3, ie1g));
  // A marker in the pixel data: if the refused conversion touched the image, this byte or the
  // format would differ.
  b.GetScanline(1)[0] = 0xA5;
  EXPECT_FALSE(adobe.ConvertBitmap(&b, ie24RGB, srgb));
  EXPECT_EQ(b.PixelFormat(), ie1g);
  EXPECT_EQ(b.GetScanline(1)[0], 0xA5);
  EXPECT_FALSE(adobe.Applied);

  TIEBitmap rgb;
  FillPattern(rgb);
  EXPECT_FALSE(adobe.ConvertBitmap(&rgb, ie1g, srgb));
  EXPECT_FALSE(adobe.ConvertBitmap(&rgb, ie32RGB, srgb));
  // An RGB image through a CMYK source profile: the engine refuses, nothing changes.
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(IEGetDefaultCMYKProfileBytes(bytes));
  TIEICC cmyk;
  cmyk.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_FALSE(cmyk.ConvertBitmap(&rgb, ie24RGB, srgb));
  EXPECT_EQ(rgb.PixelFormat(), ie24RGB);
  // Pixel (2, 3) of the pattern is red 34, green 51 and blue 2 x 3 x 3 + 40 = 58, listed blue
  // first.
  EXPECT_EQ(rgb.GetRGBRow(3)[2], (TRGB{static_cast<uint8_t>((2 * 3 * 3 + 40) & 255), 51, 34}));
}

TEST(ICCProfile, ConvertBitmapKeepsTheAlphaPlane) {
  TIEICC adobe, srgb;
  LoadFixture(adobe, "compatibleWithAdobeRGB1998.icc");
  srgb.LoadSRGBProfile();
  TIEBitmap b;
  FillPattern(b);
  // GetAlphaChannel creates the plane on first use, filled with 255. The value 7 tells the
  // original plane from one that was made anew.
  b.GetAlphaChannel()->GetScanline(2)[3] = 7;
  ASSERT_TRUE(adobe.ConvertBitmap(&b, ie24RGB, srgb));
  // Must be asked before GetAlphaChannel, which would create a missing plane and hide its loss.
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetAlphaChannel()->GetScanline(2)[3], 7);
}
