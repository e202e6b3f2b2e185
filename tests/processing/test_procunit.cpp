// Histogram matching, the bitmap equality test, the dialog settings record
// and the processing unit's start-up and shut-down.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "platform/base/clipformats.h"
#include "platform/base/stream.h"
#include "processing/iefilters.h"
#include "processing/ieprocunit.h"
#include "processing/vizidadproc.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

std::unique_ptr<TIEBitmap> Flat24(int32_t w, int32_t h, uint8_t v) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  // Only the w * 3 pixel bytes of a row are set; any padding behind them is left alone.
  for (int32_t y = 0; y < h; ++y) std::memset(b->GetScanline(y), v, static_cast<size_t>(w) * 3);
  return b;
}

// A ramp: pixel x of every row has level x % 256 on each channel (equal counts).
std::unique_ptr<TIEBitmap> Ramp24(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    // The level is (x + y) % 256, so each row is shifted by one against the row above. A single
    // row 256 wide holds each level exactly once.
    for (int32_t x = 0; x < w; ++x) std::memset(row + x * 3, (x + y) % 256, 3);
  }
  return b;
}

// The result is the cumulative distribution, not the counts: cdf[i] is the share of pixels at
// level i or below, and cdf[255] is 1. It expects a non-empty bitmap with three bytes per pixel,
// and c is the byte offset within the pixel.
void ChannelHistogram(TIEBitmap& b, int c, double cdf[256]) {
  int64_t h[256] = {};
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    for (int32_t x = 0; x < b.Width(); ++x) ++h[row[x * 3 + c]];
  }
  const double n = double(b.Width()) * b.Height();
  double sum = 0;
  for (int i = 0; i < 256; ++i) cdf[i] = (sum += h[i]) / n;
}

// The mapping the matching applies to level v, computed here the long way.
}  // namespace

// ---------------------------------------------------------------------------
// MatchHistogram

TEST(MatchHistogram, ConstantReferenceSplitsAtHalfTheEqualisedRange) {
  auto ref = Flat24(8, 8, 200);
  auto target = Ramp24(256, 1);  // every level once: equalised value of v is trunc((v + 1) * 255 / 256)
  MatchHistogram(ref.get(), target.get());
  for (int v = 0; v < 256; ++v) {
    const int e = static_cast<int>((v + 1) * (255.0 / 256));
    // Equalised the same way, the constant reference gives 0 below level 200 and 255 from there
    // on, and each target level goes to the nearer end. Level 127 gives trunc(127.5) = 127, nearer
    // to 0; level 128 gives trunc(128.496) = 128, nearer to 255, so it becomes 200.
    const int want = e <= 127 ? 0 : 200;
    for (int c = 0; c < 3; ++c) ASSERT_EQ(target->GetScanline(0)[v * 3 + c], want) << "level " << v;
  }
}

TEST(MatchHistogram, PhotoAgainstItselfChangesLittle) {
  LUMARIS_TESTIMAGE(jpg, "pillow/hopper.jpg");
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick is not installed";
  TempDir dir;
  ASSERT_EQ(RunTool("convert " + ShellQuote(jpg) + " " + ShellQuote(dir.File("h.ppm"))), 0);
  auto photo = ReadPPM(dir.File("h.ppm"));
  ASSERT_TRUE(photo);
  TIEBitmap target;
  // Matching rewrites its second argument in place, so it works on a copy and the photo stays
  // available for the comparison.
  target.Assign(photo.get());
  MatchHistogram(photo.get(), &target);
  double diff = 0;
  for (int32_t y = 0; y < photo->Height(); ++y) {
    const uint8_t* a = photo->GetScanline(y);
    const uint8_t* b = target.GetScanline(y);
    for (int32_t i = 0; i < photo->Width() * 3; ++i) diff += std::abs(int(a[i]) - int(b[i]));
  }
  // The sum is divided by the number of channel samples, so the limit is a mean change of one
  // level, not exact equality for each sample.
  EXPECT_LE(diff / (double(photo->Width()) * photo->Height() * 3), 1.0);
}

TEST(MatchHistogram, Rgb48IsMatchedOnItsHighBytes) {
  std::mt19937 rng(3);
  auto ref = std::make_unique<TIEBitmap>(16, 16, ie24RGB);
  // A row has 16 pixels of 3 bytes, hence 48, with values from 40 to 219. The reference thus
  // leaves both ends of the range empty, and matching has real work to do.
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t i = 0; i < 48; ++i) ref->GetScanline(y)[i] = static_cast<uint8_t>(rng() % 180 + 40);
  TIEBitmap wide(20, 10, ieRGB48), narrow(20, 10, ie24RGB);
  for (int32_t y = 0; y < 10; ++y) {
    auto* w = reinterpret_cast<uint16_t*>(wide.GetScanline(y));
    uint8_t* n = narrow.GetScanline(y);
    for (int32_t x = 0; x < 20; ++x)
      for (int c = 0; c < 3; ++c) {
        // The cast keeps the low 16 bits of the random number. The narrow image gets only their
        // high byte, 0xAB for 0xABCD, so both images have the same 8-bit histogram per colour.
        const uint16_t v = static_cast<uint16_t>(rng());
        w[x * 3 + c] = v;           // red first
        n[x * 3 + (2 - c)] = v >> 8;  // blue first
      }
  }
  MatchHistogram(ref.get(), &wide);
  MatchHistogram(ref.get(), &narrow);
  for (int32_t y = 0; y < 10; ++y) {
    const auto* w = reinterpret_cast<const uint16_t*>(wide.GetScanline(y));
    const uint8_t* n = narrow.GetScanline(y);
    // Multiplying by 257 repeats a byte in both halves of the word: 0xAB becomes 0xABAB, and 255
    // becomes 65535. The original low byte must not survive. The index 2 - c again pairs red-first
    // words with blue-first bytes.
    for (int32_t x = 0; x < 20; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(w[x * 3 + c], n[x * 3 + (2 - c)] * 257);
  }
}

TEST(MatchHistogram, RefusedInputsChangeNothing) {
  auto ramp = Ramp24(40, 3);
  struct Case {
    // The first two rows vary the reference format, the next four the target format, and the last
    // two leave one bitmap empty with both formats acceptable.
    TIEPixelFormat refFormat, targetFormat;
    bool emptyRef, emptyTarget;
  } cases[] = {
      {ie8g, ie24RGB, false, false},   {ieRGB48, ie24RGB, false, false}, {ie24RGB, ie8g, false, false},
      {ie24RGB, ie8p, false, false},   {ie24RGB, ie16g, false, false},   {ie24RGB, ieCMYK, false, false},
      {ie24RGB, ie24RGB, true, false}, {ie24RGB, ie24RGB, false, true},
  };
  for (const Case& c : cases) {
    TIEBitmap ref, target;
    if (!c.emptyRef) {
      ref.Assign(ramp.get());
      ASSERT_TRUE(ref.ConvertPixelFormat(c.refFormat));
      // A reference of one colour makes a missing refusal visible, since matching to it would move
      // the levels of the ramp. With the ramp as its own reference, the target might hardly
      // change.
      ref.Fill(0x00C8C8C8);
    }
    if (!c.emptyTarget) {
      target.Assign(ramp.get());
      ASSERT_TRUE(target.ConvertPixelFormat(c.targetFormat));
    }
    TIEBitmap before;
    before.Assign(&target);
    MatchHistogram(&ref, &target);
    // In the last case both sides are empty, so this also relies on two empty bitmaps comparing
    // equal.
    EXPECT_TRUE(IsSameBitmap(&before, &target)) << c.refFormat << " " << c.targetFormat;
  }
}

// After matching, each channel's distribution lies close to the reference's:
// the sup distance of the CDFs is bounded by the target's largest level share
// plus half the reference's plus 0.01.
TEST(MatchHistogram, DistributionFollowsThePhoto) {
  LUMARIS_TESTIMAGE(jpg, "pillow/hopper.jpg");
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick is not installed";
  TempDir dir;
  ASSERT_EQ(RunTool("convert " + ShellQuote(jpg) + " " + ShellQuote(dir.File("h.ppm"))), 0);
  auto ref = ReadPPM(dir.File("h.ppm"));
  ASSERT_TRUE(ref);
  // Smooth: each channel a different gentle gradient, every level present.
  TIEBitmap target(512, 512, ie24RGB);
  for (int32_t y = 0; y < 512; ++y) {
    uint8_t* row = target.GetScanline(y);
    for (int32_t x = 0; x < 512; ++x) {
      // The largest sum is 511 + 511 = 1022, which gives 255, so the value fits a byte without
      // wrapping. Sums near the middle occur most often, so this channel has uneven level shares,
      // while the other two give each level 1/256.
      row[x * 3] = static_cast<uint8_t>((x + y) / 4);
      row[x * 3 + 1] = static_cast<uint8_t>(x / 2);
      row[x * 3 + 2] = static_cast<uint8_t>(255 - y / 2);
    }
  }
  // The shares must be taken before matching, because the target's original histogram is gone
  // afterwards.
  double targetShare[3] = {}, refShare[3] = {};
  for (int c = 0; c < 3; ++c) {
    double t[256], r[256];
    ChannelHistogram(target, c, t);
    ChannelHistogram(*ref, c, r);
    for (int i = 0; i < 256; ++i) {
      // The difference of two neighbouring cumulative values is the share of a single level. Level
      // 0 has no predecessor, so its cumulative value is its share.
      targetShare[c] = std::max(targetShare[c], t[i] - (i ? t[i - 1] : 0));
      refShare[c] = std::max(refShare[c], r[i] - (i ? r[i - 1] : 0));
    }
  }
  MatchHistogram(ref.get(), &target);
  for (int c = 0; c < 3; ++c) {
    double t[256], r[256];
    ChannelHistogram(target, c, t);
    ChannelHistogram(*ref, c, r);
    double sup = 0;
    for (int i = 0; i < 256; ++i) sup = std::max(sup, std::fabs(t[i] - r[i]));
    // Matching maps a whole level to one new level and cannot split it, so the distributions can
    // differ by about the share of a large level. That is why the limit depends on the images and
    // is not a constant.
    EXPECT_LE(sup, targetShare[c] + refShare[c] / 2 + 0.01) << "channel " << c;
  }
}

// ---------------------------------------------------------------------------
// IsSameBitmap

TEST(IsSameBitmap, Table) {
  auto base = Ramp24(13, 7);
  // A copy, and a bitmap against itself.
  {
    TIEBitmap copy;
    copy.Assign(base.get());
    EXPECT_TRUE(IsSameBitmap(base.get(), &copy));
    EXPECT_TRUE(IsSameBitmap(base.get(), base.get()));
  }
  // Alpha: one changed value; a plane on one side only.
  {
    TIEBitmap a, b;
    a.Assign(base.get());
    b.Assign(base.get());
    // The call is made for its side effect, and the returned value is dropped: from here on a has
    // an alpha plane and b does not. Once b gets one too, the two must be equal again.
    a.GetAlphaChannel();
    EXPECT_FALSE(IsSameBitmap(&a, &b));
    b.GetAlphaChannel();
    EXPECT_TRUE(IsSameBitmap(&a, &b));
    // Pixel (12,6) is the last one of the 13 x 7 bitmap, so a comparison of alpha that stops early
    // would miss it.
    b.SetAlpha(12, 6, 17);
    EXPECT_FALSE(IsSameBitmap(&a, &b));
  }
  // ie8p with equal indices and swapped palette entries; equal bytes as ie8g.
  {
    TIEBitmap a(4, 2, ie8p), b(4, 2, ie8p), g(4, 2, ie8g);
    // All three bitmaps get the same bytes, 0 1 0 1 in each row, so any difference found below
    // comes from the palette or the pixel format.
    for (TIEBitmap* m : {&a, &b, &g})
      for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 4; ++x) m->GetScanline(y)[x] = static_cast<uint8_t>(x & 1);
    a.SetPaletteColor(0, 0x000000);
    a.SetPaletteColor(1, 0xFFFFFF);
    b.SetPaletteColor(0, 0x000000);
    b.SetPaletteColor(1, 0xFFFFFF);
    b.SetPaletteColor(7, 0x123456);  // not used by any pixel
    EXPECT_TRUE(IsSameBitmap(&a, &b));
    // The indices stay the same, but every pixel now shows the other colour, so equal pixel bytes
    // are not enough for ie8p.
    b.SetPaletteColor(0, 0xFFFFFF);
    b.SetPaletteColor(1, 0x000000);
    EXPECT_FALSE(IsSameBitmap(&a, &b));
    EXPECT_FALSE(IsSameBitmap(&a, &g));
    EXPECT_FALSE(IsSameBitmap(&g, &a));
  }
  // Padding: different bytes past the pixels (ie1g's last byte too) are ignored.
  {
    TIEBitmap a(13, 3, ie24RGB), b(13, 3, ie24RGB);
    a.GetScanline(1)[39] = 5;  // padding of a 39-byte row
    EXPECT_TRUE(IsSameBitmap(&a, &b));
    // A row is 13 * 3 = 39 bytes, so byte 38 is the last channel of the last pixel and does count,
    // one byte before the padding changed above.
    b.GetScanline(1)[38] = 5;
    EXPECT_FALSE(IsSameBitmap(&a, &b));
    TIEBitmap c(11, 2, ie1g), d(11, 2, ie1g);
    // Eleven one-bit columns leave columns 8 to 10 in the top three bits of byte 1. 0x1F sets only
    // the five bits below them; 0x20 is the lowest bit that still belongs to a pixel.
    c.GetScanline(0)[1] = 0x1F;  // bits past column 10
    EXPECT_TRUE(IsSameBitmap(&c, &d));
    c.GetScanline(0)[1] = 0x20;  // column 10
    EXPECT_FALSE(IsSameBitmap(&c, &d));
  }
  // Different sizes.
  {
    // A ramp's level does not depend on its height, so these six rows equal the first six of base
    // and only the size differs.
    auto other = Ramp24(13, 6);
    EXPECT_FALSE(IsSameBitmap(base.get(), other.get()));
  }
}

TEST(IsSameBitmap, FileBackedAgainstItsMemoryCopy) {
  TIEBitmap file;
  // The threshold and the location are set before Allocate. The check of Location() afterwards
  // makes sure that the test really runs on a file and not on two memory bitmaps.
  file.FileThreshold = 0;
  ASSERT_TRUE(file.SetLocation(ieFile));
  ASSERT_TRUE(file.Allocate(300, 200, ie24RGB));
  ASSERT_EQ(file.Location(), ieFile);
  for (int32_t y = 0; y < 200; ++y) {
    uint8_t* row = file.GetScanline(y);
    // Adding y gives each of the 200 rows different bytes, so reading the wrong row from the file
    // would be noticed. The 900 bytes are 300 pixels of 3.
    for (int32_t i = 0; i < 900; ++i) row[i] = static_cast<uint8_t>(i * 7 + y);
  }
  TIEBitmap mem;
  // The location is chosen before Assign, and the check after it confirms that copying from a
  // file-backed source did not change it.
  mem.SetLocation(ieMemory);
  mem.Assign(&file);
  ASSERT_EQ(mem.Location(), ieMemory);
  EXPECT_TRUE(IsSameBitmap(&file, &mem));
  EXPECT_TRUE(IsSameBitmap(&mem, &file));
  EXPECT_TRUE(IsSameBitmap(&file, &file));
  mem.GetScanline(150)[3] ^= 1;
  EXPECT_FALSE(IsSameBitmap(&file, &mem));
}

// Every pixel format compares clean (rows read only over their pixels).
TEST(IsSameBitmap, EveryFormat) {
  for (TIEPixelFormat f : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB}) {
    TIEBitmap a(9, 5, f), b(9, 5, f);
    EXPECT_TRUE(IsSameBitmap(&a, &b)) << f;
    // Bytes that hold pixels, rounded up: at 1 bit 9 pixels need (9 + 7) / 8 = 2 bytes, at 24 bits
    // (216 + 7) / 8 = 27.
    const int32_t bytes = static_cast<int32_t>((9 * a.BitCount() + 7) / 8);
    // The top bit of the last used byte belongs to a pixel in all formats; for ie1g it is column
    // 8, whereas a low bit would be padding. For ie32f on a little-endian machine it is the sign
    // bit: 0.0 would become -0.0, which compares equal as a float, so the bytes have to be
    // compared.
    b.GetScanline(4)[bytes - 1] ^= 0x80;
    EXPECT_FALSE(IsSameBitmap(&a, &b)) << f;
  }
}

// ---------------------------------------------------------------------------
// TIPDialogParams

TEST(IPDialogParams, DefaultsAndSetters) {
  // The same checks run on a new object, on one reset after changes, and on the one that a
  // TVizidAdProc owns, so all three must agree.
  auto check = [](TIPDialogParams& p) {
    EXPECT_EQ(p.CachedSetting1(), -1);
    EXPECT_EQ(p.CachedSetting4(), -1);
    for (int32_t s : p.Settings) EXPECT_EQ(s, 0);
    const int32_t identity[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(p.UserFilter.Values, identity, sizeof identity), 0);
    EXPECT_EQ(p.UserFilter.Divisor, 0);
    // Unsigned values add up to 0 only if each is 0, and in the next line the AND gives 255 only
    // if each has all eight bits set.
    EXPECT_EQ(p.Colors[0].r + p.Colors[2].g + p.Colors[0].b, 0);
    EXPECT_EQ(p.Colors[1].r & p.Colors[3].g & p.Colors[1].b, 255);
    EXPECT_EQ(p.PreviewSize1[0], 150);
    EXPECT_EQ(p.PreviewSize2[1], 150);
    EXPECT_EQ(p.BackgroundColor.g, 255);
    EXPECT_EQ(p.BackgroundFlag, 1);
    EXPECT_DOUBLE_EQ(p.ShapeReal, 1.7);
    EXPECT_EQ(p.OffsetSettings[0], 10);
    EXPECT_EQ(p.OffsetSettings[1], 10);
    EXPECT_EQ(p.RangeSettings[1], 1);
    EXPECT_DOUBLE_EQ(p.RangeReals[1], 1.0);
    EXPECT_EQ(p.StepSettings[0], 1);
    EXPECT_EQ(p.StepSettings[1], 4);
    EXPECT_EQ(p.StepFlag, 1);
    EXPECT_EQ(p.Cache()->Size(), 0);
  };
  TIPDialogParams p;
  check(p);
  using Setter = void (TIPDialogParams::*)(int32_t);
  using Getter = int32_t (TIPDialogParams::*)() const;
  // Pairs of member pointers let one loop check the same contract for four settings: the value is
  // stored and the cache is emptied.
  const std::pair<Setter, Getter> pairs[] = {
      {&TIPDialogParams::SetCachedSetting1, &TIPDialogParams::CachedSetting1},
      {&TIPDialogParams::SetCachedSetting2, &TIPDialogParams::CachedSetting2},
      {&TIPDialogParams::SetCachedSetting3, &TIPDialogParams::CachedSetting3},
      {&TIPDialogParams::SetCachedSetting4, &TIPDialogParams::CachedSetting4},
  };
  for (const auto& [set, get] : pairs) {
    // An entry is written in each round; otherwise the cache would already be empty and the size
    // check would prove nothing about the setter.
    p.Cache()->Write("preview", 7);
    (p.*set)(42);
    EXPECT_EQ((p.*get)(), 42);
    EXPECT_EQ(p.Cache()->Size(), 0);
  }
  // Fields of different kinds and the cache are changed first, so that SetDefaults has something
  // to restore. The cached settings still hold 42 from the loop.
  p.Settings[3] = 9;
  p.ShapeReal = 0;
  p.Cache()->Write("x", 1);
  p.SetDefaults();
  check(p);
  TVizidAdProc proc;
  // This must be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(proc.IPDialogParams(), nullptr);
  check(*proc.IPDialogParams());
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

TEST(ProcUnit, InitFreeInitKeepsOneRegistryAndOneId) {
  const std::vector<std::string> names = {"None",        "Blur",        "Edges",      "Emboss",    "High Pass 1",
                                          "High Pass 2", "High Pass 3", "Low Pass 1", "Low Pass 2"};
  // The family start-up ran the unit already.
  EXPECT_EQ(IEFilterNames(), names);
  // The id is kept from before the shut-down, to be compared after the restart. Windows gives
  // registered clipboard formats numbers from 0xC000 upwards, which is the range checked here.
  const uint32_t id = VizidAdRawClipboardFormat();
  EXPECT_GE(id, 0xC000u);
  EXPECT_EQ(GetClipboardFormatName(id), "VIZIDAD RAW FORMAT");
  EXPECT_EQ(ClipboardFormatMimeType("VIZIDAD RAW FORMAT"), "application/x-vizidad-raw-format");

  VizidAdProcFree();
  EXPECT_TRUE(IEFilterList().empty());
  EXPECT_TRUE(IEFilterNames().empty());
  // 0x55 is neither 0 nor 255, so the table checks below can only pass if VizidAdProcInit has
  // filled the table again.
  std::memset(OneBitExpansionTable, 0x55, sizeof OneBitExpansionTable);
  VizidAdProcInit();
  EXPECT_EQ(IEFilterNames(), names);
  // Nine entries and not eighteen: a second start must not add the filters to the list twice. It
  // also leaves the unit running for tests that come later.
  EXPECT_EQ(IEFilterList().size(), 9u);
  EXPECT_EQ(VizidAdRawClipboardFormat(), id);
  // Entry 0xA1: white, black, white, black, black, black, black, white.
  const uint8_t want[8] = {255, 0, 255, 0, 0, 0, 0, 255};
  for (int j = 0; j < 8; ++j)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(OneBitExpansionTable[0xA1][j * 3 + c], want[j]);
  for (int b = 0; b < 256; ++b) {
    int white = 0;
    for (int i = 0; i < 24; ++i) white += OneBitExpansionTable[b][i] == 255;
    // Each set bit is one white pixel of three bytes, so 0xA1 with its three set bits must have
    // nine bytes of 255 among its 24.
    ASSERT_EQ(white, 3 * __builtin_popcount(b)) << b;
  }
}
