// TIEBitmap and the selection mask: copying the selected part of an image out
// (plain and over a fill), and exchanging pixels with a TIEMask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "core/iemask.h"

namespace {

// Every row byte (padding too) from a seeded generator; a palette for ie8p.
void Scribble(TIEBitmap& b, uint32_t seed) {
  // The generator is seeded afresh on each call, so a failing case repeats with the same bytes.
  // The loop runs to RowLen rather than the width, which puts non-zero bytes in the row padding;
  // the mask tests below depend on that to see whether padding leaks into a copy.
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.GetScanline(y);
    for (int64_t i = 0; i < b.RowLen(); ++i) r[i] = static_cast<uint8_t>(rng());
  }
  // The palette is drawn from the same generator after the pixels, and the mask 0xFFFFFF keeps
  // each entry to 24 bits.
  if (b.PixelFormat() == ie8p)
    for (int i = 0; i < 256; ++i) b.SetPaletteColor(i, rng() & 0xFFFFFF);
}

// The bytes of pixel x of row y (for ie1g: 0 or 1).
std::vector<uint8_t> PixelAt(TIEBitmap& b, int32_t x, int32_t y) {
  const uint8_t* r = b.GetScanline(y);
  // One bit has no byte address of its own, so it is returned as a single element of 0 or 1 and
  // can be compared like the other formats.
  if (b.PixelFormat() == ie1g) return {static_cast<uint8_t>(IEGetBit(r, x) ? 1 : 0)};
  const int n = IEBitsPerPixel(b.PixelFormat()) / 8;
  return std::vector<uint8_t>(r + int64_t{x} * n, r + int64_t{x} * n + n);
}

// The pixel that Fill(value) gives in format f.
std::vector<uint8_t> FillPixelOf(TIEPixelFormat f, double value) {
  // Letting Fill convert the value keeps the expected pixel in step with the format's own colour
  // rules. A test using this shows agreement with Fill, not that Fill itself is right.
  TIEBitmap one(1, 1, f);
  one.Fill(value);
  return PixelAt(one, 0, 0);
}

struct MaskCase {
  int32_t bits;          // 1 or 8
  TIEPixelFormat format;  // of the image
  int32_t x1, y1, x2, y2;  // where the mask selects (inclusive)
  bool soft;  // 8-bit masks: values between 1 and 254 too
};

// An image of 13 x 9 pixels with its own alpha plane, and a mask of the same
// size selecting a random pattern inside the given box (the box's corners
// always selected, so the bounding box is exactly the given one).
struct MaskFixture {
  // The size and format here are only a start; the constructor allocates again with the format of
  // the case.
  TIEBitmap image{13, 9, ie24RGB};
  TIEMask mask;

  explicit MaskFixture(const MaskCase& c) {
    EXPECT_TRUE(image.Allocate(13, 9, c.format));
    // Adding the format to the seed gives each format its own byte pattern.
    Scribble(image, 7 + c.format);
    TIEBitmap* a = image.GetAlphaChannel();
    // The plane holds varied alphas that wrap at 256: pixel (12, 8) gets 228 + 56 = 284, stored as
    // 28.
    for (int32_t y = 0; y < 9; ++y)
      for (int32_t x = 0; x < 13; ++x) a->SetPixelByte(x, y, static_cast<uint8_t>(x * 19 + y * 7));
    EXPECT_TRUE(mask.AllocateBits(13, 9, c.bits));
    std::mt19937 rng(c.x1 * 31 + c.bits);
    for (int32_t y = c.y1; y <= c.y2; ++y)
      for (int32_t x = c.x1; x <= c.x2; ++x) {
        // About a third of the box stays unselected, so both outcomes occur inside it.
        uint8_t v = (rng() % 3 == 0) ? 0 : 255;
        // Half of the selected pixels become partly selected. 1 + rng() % 254 stays within 1..254,
        // so neither end value can come out by chance.
        if (c.bits == 8 && c.soft && v && rng() % 2) v = static_cast<uint8_t>(1 + rng() % 254);
        const bool corner = (x == c.x1 || x == c.x2) && (y == c.y1 || y == c.y2);
        mask.SetPixel(x, y, corner ? 255 : v);
      }
  }
  // Brings both depths to the scale 0..255, since a set pixel of a 1-bit mask counts as fully
  // selected.
  int M(int32_t x, int32_t y) {
    const uint8_t m = mask.GetPixel(x, y);
    return mask.BitsPerPixel() == 1 ? (m ? 255 : 0) : m;
  }
};

// The boxes include the whole image, a single pixel (4, 4) where all four corners coincide, and
// 1-bit images whose box starts at x = 1 or x = 5, inside a byte.
const MaskCase kMaskCases[] = {
    {1, ie24RGB, 2, 1, 9, 6, false},  {8, ie24RGB, 2, 1, 9, 6, true},   {1, ie8g, 0, 0, 12, 8, false},
    {8, ie8g, 3, 4, 12, 8, true},     {1, ie1g, 1, 2, 11, 7, false},    {8, ie1g, 5, 0, 12, 3, false},
    {1, ie8p, 4, 4, 4, 4, false},     {8, ie8p, 0, 3, 6, 8, false},     {1, ie16g, 2, 2, 10, 6, false},
    {1, ieCMYK, 0, 1, 12, 7, false},  {8, ie32RGB, 1, 1, 11, 7, false}, {1, ieRGB48, 6, 0, 12, 8, false},
    {8, ieCIELab, 2, 3, 7, 8, false}, {1, ie32f, 0, 0, 4, 4, false},
};

class BitmapMaskCopy : public ::testing::TestWithParam<MaskCase> {};

TEST_P(BitmapMaskCopy, CopyMaskedToTakesTheBoxAndTheSelectionAsAlpha) {
  const MaskCase c = GetParam();
  MaskFixture f(c);
  TIEBitmap out;
  f.image.CopyMaskedTo(&out, &f.mask);
  // The box is inclusive, hence the + 1: columns 2 to 9 give a width of 8.
  ASSERT_EQ(out.Width(), c.x2 - c.x1 + 1);
  ASSERT_EQ(out.Height(), c.y2 - c.y1 + 1);
  ASSERT_EQ(out.PixelFormat(), c.format);
  // This has to come before the GetAlpha calls below, because GetAlpha creates a missing plane on
  // demand and would hide its absence.
  ASSERT_TRUE(out.HasAlphaChannel());
  for (int32_t y = 0; y < out.Height(); ++y)
    for (int32_t x = 0; x < out.Width(); ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      // Colours are compared for unselected pixels too: the copy takes the whole box and expresses
      // the selection in the alpha plane alone.
      ASSERT_EQ(PixelAt(out, x, y), PixelAt(f.image, c.x1 + x, c.y1 + y));
      const int m = f.M(c.x1 + x, c.y1 + y);
      const int a = f.image.GetAlpha(c.x1 + x, c.y1 + y);
      // The smaller of alpha and mask wins. Pixel (9, 6) has alpha 171 + 42 = 213, so a mask value
      // of 255 leaves 213 and a mask value of 40 would give 40.
      ASSERT_EQ(out.GetAlpha(x, y), m == 0 ? 0 : std::min(a, m));
    }
  if (c.format == ie8p) {
    for (int i = 0; i < 256; ++i) EXPECT_EQ(out.GetPaletteColor(i), f.image.GetPaletteColor(i));
  }
}

TEST_P(BitmapMaskCopy, CopyMaskedToFilledFillsWhatIsNotSelected) {
  const MaskCase c = GetParam();
  MaskFixture f(c);
  // A float image takes the real value itself; for ie24RGB the number is a colour with blue 0x33,
  // green 0x66 and red 0x99.
  const double fill = c.format == ie32f ? 0.25 : 0x00336699;
  const std::vector<uint8_t> fp = FillPixelOf(c.format, fill);
  TIEBitmap out;
  f.image.CopyMaskedToFilled(&out, &f.mask, fill);
  ASSERT_EQ(out.Width(), c.x2 - c.x1 + 1);
  ASSERT_EQ(out.Height(), c.y2 - c.y1 + 1);
  ASSERT_EQ(out.PixelFormat(), c.format);
  EXPECT_FALSE(out.HasAlphaChannel());
  for (int32_t y = 0; y < out.Height(); ++y)
    for (int32_t x = 0; x < out.Width(); ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      const int m = f.M(c.x1 + x, c.y1 + y);
      const std::vector<uint8_t> s = PixelAt(f.image, c.x1 + x, c.y1 + y);
      std::vector<uint8_t> want = m == 0 ? fp : s;
      // Partial selection blends from the fill towards the source. With fill 51, source 200 and m
      // 128 the step is 19072 >> 8 = 74, giving 125. The value 255 is kept out because the shift
      // would yield 199 instead of 200.
      if (m != 0 && m != 255 && (c.format == ie8g || c.format == ie24RGB))
        for (size_t k = 0; k < want.size(); ++k) want[k] = static_cast<uint8_t>(fp[k] + ((m * (s[k] - fp[k])) >> 8));
      ASSERT_EQ(PixelAt(out, x, y), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BitmapMaskCopy, ::testing::ValuesIn(kMaskCases));

TEST(BitmapMask, EmptyOrMissingMaskCopiesNothing) {
  // The output starts with a size and format of its own, so a call that touches it shows up in the
  // checks at the end.
  TIEBitmap image(4, 4, ie24RGB), out(2, 3, ie8g);
  TIEMask mask;
  ASSERT_TRUE(mask.AllocateBits(4, 4, 8));
  image.CopyMaskedTo(&out, &mask);
  image.CopyMaskedToFilled(&out, &mask, 0);
  image.CopyMaskedTo(&out, nullptr);
  EXPECT_EQ(out.Width(), 2);
  EXPECT_EQ(out.Height(), 3);
  EXPECT_EQ(out.PixelFormat(), ie8g);
}

TEST(BitmapMask, BoxBeyondASmallerImageIsClipped) {
  TIEBitmap image(5, 4, ie8g);
  Scribble(image, 3);
  TIEMask mask;
  ASSERT_TRUE(mask.AllocateBits(10, 10, 1));
  // The mask selects 0..9 in both directions while the image ends at column 4 and row 3, so the
  // result must shrink to 5 x 4.
  mask.Fill(255);
  mask.SyncRect();
  TIEBitmap out;
  image.CopyMaskedTo(&out, &mask);
  ASSERT_EQ(out.Width(), 5);
  ASSERT_EQ(out.Height(), 4);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(out.GetPixelByte(x, y), image.GetPixelByte(x, y));
}

TEST(BitmapMask, FromMaskEveryDepthIntoImageAndAlphaPlane) {
  for (int bits : {1, 8}) {
    for (bool plane : {false, true}) {
      SCOPED_TRACE(::testing::Message() << bits << (plane ? " alpha plane" : " image"));
      TIEMask mask;
      ASSERT_TRUE(mask.AllocateBits(11, 5, bits));
      // Zeros lie on diagonals, for instance at (1, 1) where 48 % 3 is 0. The largest value, 10 *
      // 23 = 230, still fits a byte.
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 11; ++x) mask.SetPixel(x, y, static_cast<uint8_t>((x * 37 + y * 11) % 3 ? x * 23 : 0));
      // The owner is 20 x 20 so that its plane has to take over the mask's 11 x 5 size.
      TIEBitmap owner(20, 20, ie24RGB);
      TIEBitmap plain;
      TIEBitmap* b = plane ? owner.GetAlphaChannel() : &plain;
      b->CopyFromTIEMask(&mask);
      ASSERT_EQ(b->Width(), 11);
      ASSERT_EQ(b->Height(), 5);
      // A plain bitmap keeps one bit per pixel, but an alpha plane stays ie8g, so the bits of a
      // 1-bit mask are widened to 0 and 255.
      ASSERT_EQ(b->PixelFormat(), bits == 1 && !plane ? ie1g : ie8g);
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 11; ++x) {
          const uint8_t m = mask.GetPixel(x, y);
          if (b->PixelFormat() == ie1g) {
            EXPECT_EQ(IEGetBit(b->GetScanline(y), x) != 0, m != 0);
          } else {
            EXPECT_EQ(b->GetPixelByte(x, y), bits == 1 ? (m ? 255 : 0) : m);
          }
        }
      EXPECT_FALSE(b->Full);
    }
  }
  // A fully set mask hands its Full flag over; no mask at all means opaque.
  TIEMask full;
  ASSERT_TRUE(full.AllocateBits(3, 3, 1));
  full.Fill(255);
  TIEBitmap owner(3, 3, ie24RGB);
  // Clearing the plane first matters: a new plane is already opaque, and the checks would pass
  // without any copy.
  owner.GetAlphaChannel()->Fill(0);
  owner.GetAlphaChannel()->CopyFromTIEMask(&full);
  EXPECT_TRUE(owner.GetAlphaChannel()->Full);
  EXPECT_EQ(owner.GetAlpha(2, 2), 255);
  owner.GetAlphaChannel()->Fill(0);
  owner.GetAlphaChannel()->CopyFromTIEMask(nullptr);
  EXPECT_EQ(owner.GetAlpha(1, 1), 255);
}

TEST(BitmapMask, ToMaskEveryFormat) {
  struct Case {
    TIEPixelFormat format;
    int bits;  // 0: nothing happens
  } cases[] = {{ie1g, 1}, {ie8g, 8}, {ie24RGB, 8}, {ie8p, 0}, {ie16g, 0}, {ie32RGB, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TIEBitmap b(19, 6, c.format);
    Scribble(b, 11);
    // Clear a corner so the box is known not to be the whole image.
    if (c.format == ie8g) b.FillRect(0, 0, 18, 1, 0);
    TIEMask mask;
    // The marker 9 in a tiny 2 x 2 mask reveals whether an unsupported format left the mask alone.
    ASSERT_TRUE(mask.AllocateBits(2, 2, 8));
    mask.SetPixel(1, 1, 9);
    b.CopyToTIEMask(&mask);
    if (c.bits == 0) {
      EXPECT_EQ(mask.Width(), 2);
      EXPECT_EQ(mask.GetPixel(1, 1), 9);
      continue;
    }
    ASSERT_EQ(mask.BitsPerPixel(), c.bits);
    ASSERT_EQ(mask.Width(), 19);
    ASSERT_EQ(mask.Height(), 6);
    // The box starts inverted, so the first non-zero pixel sets all four edges.
    int32_t x1 = 19, y1 = 6, x2 = -1, y2 = -1;
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 19; ++x) {
        int want = 0;
        if (c.format == ie1g) want = IEGetBit(b.GetScanline(y), x) ? 1 : 0;
        else if (c.format == ie8g) want = b.GetPixelByte(x, y);
        else {
          const TRGB p = b.GetPixelRGB(x, y);
          // The expected mask value is a quarter of the gray: 200 gives 50. A gray below 4 gives 0
          // and therefore does not widen the box either.
          want = IEGrayOf(p.r, p.g, p.b) >> 2;
        }
        const uint8_t got = mask.GetPixel(x, y);
        EXPECT_EQ(c.format == ie1g ? (got ? 1 : 0) : got, want) << x << "," << y;
        if (want) {
          x1 = std::min(x1, x), y1 = std::min(y1, y);
          x2 = std::max(x2, x), y2 = std::max(y2, y);
        }
      }
    EXPECT_EQ(mask.X1, x1);
    EXPECT_EQ(mask.Y1, y1);
    EXPECT_EQ(mask.X2, x2);
    EXPECT_EQ(mask.Y2, y2);
    // The mask's row padding stays zero (the image's padding was scribbled).
    const int64_t used = c.bits == 1 ? (19 + 7) / 8 : 19;
    for (int32_t y = 0; y < 6; ++y) {
      const uint8_t* r = mask.GetScanline(y);
      // 19 pixels fill two bytes and the top three bits of the third, so its low five bits (0x1F)
      // are padding as well.
      if (c.bits == 1) {
        EXPECT_EQ(r[used - 1] & 0x1F, 0);
      }
      for (int64_t i = used; i < mask.RowLen(); ++i) EXPECT_EQ(r[i], 0);
    }
  }
}

TEST(BitmapMask, AlphaPlaneRoundTripThroughAMask) {
  TIEBitmap b(7, 7, ie24RGB);
  TIEBitmap* a = b.GetAlphaChannel();
  // The values run from 0 to 6 * 40 + 6 = 246 without wrapping, so each pixel has an alpha of its
  // own.
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 7; ++x) a->SetPixelByte(x, y, static_cast<uint8_t>(x * 40 + y));
  TIEMask mask;
  a->CopyToTIEMask(&mask);
  TIEBitmap back(7, 7, ie24RGB);
  back.GetAlphaChannel()->CopyFromTIEMask(&mask);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(back.GetAlpha(x, y), b.GetAlpha(x, y));
}

}  // namespace
