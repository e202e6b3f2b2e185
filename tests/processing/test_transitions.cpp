// The transition table and its draw procedures: progress sizes, the rounded
// multiply-divide, the rectangle list, a sweep over every procedure and frame
// size, and the pixel cases of the geometric and masked families.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/ieutils.h"
#include "platform/base/random.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/region.h"
#include "processing/ietransitions.h"

namespace test_transitions {

namespace {

void Noise(TBitmap& b, int w, int h, uint32_t seed) {
  b.SetPixelFormat(pf24bit);
  b.SetSize(w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < 3 * w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      row[x] = static_cast<uint8_t>(seed >> 24);
    }
  }
  b.Changed();
}

void Solid(TBitmap& b, int w, int h, uint8_t v) {
  b.SetPixelFormat(pf24bit);
  b.SetSize(w, h);
  for (int y = 0; y < h; ++y) std::memset(b.ScanLine(y), v, 3 * size_t(w));
  b.Changed();
}

// Steps 3 bytes a pixel, so it reads 24-bit bitmaps only; the 32-bit test at the end asks the
// canvas instead.
uint32_t Pixel(const TBitmap& b, int x, int y) {
  const uint8_t* p = b.ScanLine(y) + 3 * x;
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}

// The size is taken from a, so b must be at least as large. Only the pixel bytes of a row are
// compared, 303 for a width of 101, since bytes that pad a row may differ.
bool SamePixels(const TBitmap& a, const TBitmap& b) {
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.ScanLine(y), b.ScanLine(y), 3 * size_t(a.Width())) != 0) return false;
  return true;
}

// One frame of record n drawn over a copy of prev.
void Draw(int n, TBitmap& frame, TBitmap& source, TBitmap& target, int progress) {
  // A failed assertion leaves only this helper: the test is marked as failed, yet the caller goes
  // on with the frame as it was. The frame must already hold the previous picture, since a
  // procedure may change just a part of it.
  const TEffect* e = IETransitionEffect(n);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->Proc, nullptr) << n;
  TRect r = Rect(0, 0, frame.Width(), frame.Height());
  frame.Canvas().Halftone = true;
  e->Proc(frame.Canvas(), source, target, r, 1, progress);
}

// The white pixels of a frame as a set of (x, y).
std::set<std::pair<int, int>> White(const TBitmap& b) {
  std::set<std::pair<int, int>> s;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      if (Pixel(b, x, y) == 0xFFFFFF) s.insert({x, y});
  return s;
}

// The records that draw by plain copies or through a region (no scaling).
bool CopiesOnly(int n) {
  // Scaling may mix neighbouring pixels into new colours, so the ranges below are kept out of the
  // colour check. Numbers up to 30 also yield true although they have no procedure; the sweep
  // starts at 31.
  if (n >= 31 && n <= 48) return false;
  if (n >= 57 && n <= 64) return false;
  if ((n >= 69 && n <= 73) || n == 75) return false;
  if (n >= 155 && n <= 158) return false;
  if (n >= 186 && n <= 189) return false;
  return true;
}

// For these the sweep demands the exact target at progress 100; for the other records it checks
// only frame size and, without scaling, colours.
bool Geometric(int n) { return (n >= 31 && n <= 76) || (n >= 151 && n <= 158) || (n >= 186 && n <= 189); }

}  // namespace

TEST(Transitions, MulDivRoundsHalvesAwayFromZero) {
  // A result of -1 reports a zero divisor or a quotient beyond 32 bits, yet it can also be
  // genuine: 1 x 2 / -4 = -0.5 rounds to -1. For 100000 x 100000 / 7 the quotient fits but the
  // product does not, so the product needs 64 bits.
  struct Case {
    int32_t a, b, c, want;
  } cases[] = {
      {5, 1, 2, 3},          {-5, 1, 2, -3},         {5, -1, 2, -3},          {-5, -1, 2, 3},
      {7, 1, 2, 4},          {3, 1, 4, 1},           {640, 50, 100, 320},     {1, 1, 0, -1},
      {0, 0, 0, -1},         {100000, 100000, 7, 1428571429},                 {65536, 65536, 65536, 65536},
      {2147483647, 2, 1, -1}, {-2147483647, 3, 3, -2147483647},               {1, 2, -4, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << " " << c.b << " " << c.c;
}

TEST(Transitions, ProgressSizesScaleTheLargerSideFirst) {
  struct Case {
    TRect r;
    int32_t p, W, H, Wp, Hp;
  } cases[] = {
      {Rect(0, 0, 640, 480), 50, 640, 480, 320, 240}, {Rect(0, 0, 480, 640), 50, 480, 640, 240, 320},
      {Rect(0, 0, 640, 480), 100, 640, 480, 640, 480}, {Rect(0, 0, 101, 75), 100, 101, 75, 101, 75},
      {Rect(0, 0, 0, 480), 50, 0, 480, 0, 0},          {Rect(0, 0, 640, 0), 50, 640, 0, 0, 0},
      {Rect(0, 0, 0, 0), 100, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t W, H, Wp, Hp;
    // For 640 x 480 at 50 the width gives 320 and the height follows from the ratio, 320 x 480 /
    // 640 = 240. One empty side makes both progress sizes 0, even where the other side is 640.
    ProgressSizes(c.r, c.p, W, H, Wp, Hp);
    EXPECT_EQ(W, c.W);
    EXPECT_EQ(H, c.H);
    EXPECT_EQ(Wp, c.Wp) << c.r.Right << "x" << c.r.Bottom;
    EXPECT_EQ(Hp, c.Hp) << c.r.Right << "x" << c.r.Bottom;
  }
}

TEST(Transitions, TableHoldsEveryRecordWithItsProcedure) {
  EXPECT_EQ(IETransitionEffect(0), nullptr);
  EXPECT_EQ(IETransitionEffect(215), nullptr);
  EXPECT_STREQ(IETransitionEffect(1)->Name, "Cross Fade");
  EXPECT_STREQ(IETransitionEffect(86)->Name, "Bars in from Right");
  EXPECT_STREQ(IETransitionEffect(188)->Name, "Reverse Page Flip");
  EXPECT_STREQ(IETransitionEffect(214)->Name, "Explosion Wipe In and Out");
  // Records 1 to 30 have no procedure, so a caller has to test Proc as well as the record.
  for (int n = 1; n <= 214; ++n) EXPECT_EQ(IETransitionEffect(n)->Proc != nullptr, n >= 31) << n;
  struct Case {
    int n;
    uint8_t category;
    bool inPlace;
  } cases[] = {{1, 0, true},    {4, 0, false},  {186, 0, false}, {74, 1, true},   {150, 2, true},
               {136, 4, true},  {210, 5, true}, {214, 6, true},  {112, 7, true},  {132, 8, true},
               {76, 9, false},  {158, 10, false}, {73, 11, false}, {75, 12, false}, {200, 13, true},
               {185, 14, true}, {170, 15, true}, {60, 16, false}, {164, 16, true}, {3, 17, false},
               {168, 17, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(IETransitionEffect(c.n)->Category, c.category) << c.n;
    EXPECT_EQ(IETransitionEffect(c.n)->InPlace, c.inPlace) << c.n;
  }
}

// Every procedure on every frame size and progress returns, stays in bounds,
// draws only pixels of the previous frame (the source), Target or Source, and
// the geometric ones leave Target at progress 100.
TEST(Transitions, EveryProcedureOnEveryFrameSize) {
  // Tiny frames round to extremes: on 5 x 5, progress 1 is 0.05 and leaves a strip of width 0,
  // while on 1 x 1, progress 50 is 0.5 and rounds up to the whole frame.
  const int sizes[][2] = {{1, 1}, {5, 5}, {64, 48}, {101, 75}};
  const int progresses[] = {0, 1, 50, 99, 100};
  for (const auto& sz : sizes) {
    const int w = sz[0], h = sz[1];
    TBitmap source, target;
    Noise(source, w, h, 11);
    Noise(target, w, h, 22);
    std::set<uint32_t> allowed;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        allowed.insert(Pixel(source, x, y));
        allowed.insert(Pixel(target, x, y));
      }
    for (int n = 31; n <= 214; ++n) {
      for (const int p : progresses) {
        SCOPED_TRACE(std::to_string(n) + " at " + std::to_string(p) + " on " + std::to_string(w) + "x" +
                     std::to_string(h));
        TBitmap frame;
        // Each progress gets a fresh copy of the source, or pixels left from the last one would
        // hide what this one fails to draw.
        frame.Assign(source);
        Draw(n, frame, source, target, p);
        ASSERT_EQ(frame.Width(), w);
        ASSERT_EQ(frame.Height(), h);
        if (CopiesOnly(n)) {
          int foreign = 0;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              if (!allowed.count(Pixel(frame, x, y))) ++foreign;
          ASSERT_EQ(foreign, 0);
        }
        if (p == 100 && Geometric(n)) { ASSERT_TRUE(SamePixels(frame, target)); }
      }
    }
  }
}

// White Target over a black frame at progress 37: the white pixels are the
// rectangles the procedure copies or stretches into.
TEST(Transitions, CopiesAndStretchesFillTheirRectangles) {
  const int W = 64, H = 48;
  int32_t w, h, ww, hh;
  ProgressSizes(Rect(0, 0, W, H), 37, ww, hh, w, h);
  ASSERT_EQ(w, 24);
  ASSERT_EQ(h, 18);
  // The set joins overlapping rectangles and drops what lies outside the frame. 48 and 64 are
  // written out because std::min takes references, for which W and H would have to be captured;
  // they must change together with W and H.
  auto rects = [](std::initializer_list<TRect> rs) {
    std::set<std::pair<int, int>> s;
    for (const TRect& r : rs)
      for (int y = std::max(r.Top, 0); y < std::min(r.Bottom, 48); ++y)
        for (int x = std::max(r.Left, 0); x < std::min(r.Right, 64); ++x) s.insert({x, y});
    return s;
  };
  // With w = 24 and h = 18, record 48 fills columns 20 to 43, record 53 nine rows at the top and
  // nine at the bottom, and record 74 a 12 x 9 block in each corner. For record 186, 13 is 50 -
  // 37, and 64 x 13 / 100 = 8.32 rounds to 8, so white starts at column 40.
  struct Case {
    int n;
    std::set<std::pair<int, int>> white;
  } cases[] = {
      {31, rects({Rect(0, 0, w, H)})},
      {38, rects({Rect(W - w, H - h, W, H)})},
      {48, rects({Rect((W - w) / 2, 0, (W - w) / 2 + w, H)})},
      {49, rects({Rect(0, 0, w, h)})},
      {53, rects({Rect(0, 0, W, h / 2), Rect(0, H - (h - h / 2), W, H)})},
      {56, rects({Rect((W - w) / 2, 0, (W - w) / 2 + w, H)})},
      {65, rects({Rect(0, 0, w, H)})},
      {68, rects({Rect(0, H - h, W, H)})},
      {74, rects({Rect(0, 0, w / 2, h / 2), Rect(0, H - h / 2, w / 2, H), Rect(W - w / 2, H - h / 2, W, H),
                  Rect(W - w / 2, 0, W, h / 2)})},
      {151, rects({Rect(W - w, 0, W, H)})},
      {154, rects({Rect(0, 0, W, h)})},
      {186, rects({Rect(W / 2 + MulDiv(W, 13, 100), 0, W, H)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    TBitmap frame, source, target;
    Solid(frame, W, H, 0);
    Solid(source, W, H, 0);
    Solid(target, W, H, 255);
    Draw(c.n, frame, source, target, 37);
    EXPECT_EQ(White(frame), c.white);
  }
}

TEST(Transitions, BarsInFromRightFillEvenStripesThenTheOddOnesHalfway) {
  for (const int p : {50, 75}) {
    SCOPED_TRACE(p);
    TBitmap frame, source, target;
    Solid(frame, 100, 100, 0);
    Solid(source, 100, 100, 0);
    Solid(target, 100, 100, 255);
    Draw(86, frame, source, target, p);
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) {
        // Stripes are 3 rows high here. The even ones are complete at progress 50; after that the
        // odd ones grow from the right edge, so at 75 they are half done and cover columns 50 to
        // 99.
        const bool even = (y / 3) % 2 == 0;
        const bool want = even || (p == 75 && x >= 50);
        ASSERT_EQ(Pixel(frame, x, y) == 0xFFFFFF, want) << x << "," << y;
      }
  }
}

TEST(Transitions, ThePartsSingleCases) {
  TBitmap source, target;
  Noise(source, 100, 80, 5);
  Noise(target, 100, 80, 6);
  // Build up from Left at 95: a 5-pixel strip over the 5 remaining columns.
  TBitmap frame;
  frame.Assign(source);
  Draw(57, frame, source, target, 95);
  EXPECT_TRUE(SamePixels(frame, target));
  // Page Flip at 50: Target's right half, the left half as it was.
  frame.Assign(source);
  // The turning page has no width at this point: 50 minus the progress is 0, so Target starts
  // exactly at the middle column.
  Draw(186, frame, source, target, 50);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 100; ++x) ASSERT_EQ(Pixel(frame, x, y), Pixel(x < 50 ? source : target, x, y));
  // Sweep Clockwise at 1 changes nothing.
  frame.Assign(source);
  Draw(139, frame, source, target, 1);
  EXPECT_TRUE(SamePixels(frame, source));
  // Circular Wipe to Center at 100 reveals all.
  frame.Assign(source);
  Draw(118, frame, source, target, 100);
  EXPECT_TRUE(SamePixels(frame, target));
  // Unroll from Left: the unrolled columns in place, the curl beside them mirrored.
  frame.Assign(source);
  Draw(61, frame, source, target, 50);
  for (int y = 0; y < 80; ++y) {
    for (int x = 0; x < 50; ++x) ASSERT_EQ(Pixel(frame, x, y), Pixel(target, x, y));
    // The curl takes columns 50 to 59 and shows target columns 69 down to 60, the ten still to be
    // unrolled. Column 60, the first one beside it, must still be source.
    for (int k = 0; k < 10; ++k) ASSERT_EQ(Pixel(frame, 50 + k, y), Pixel(target, 69 - k, y)) << k;
    ASSERT_EQ(Pixel(frame, 60, y), Pixel(source, 60, y));
  }
}

TEST(Transitions, PushesAddUpFromTickToTick) {
  // Each tick moves the previous frame by the progress size.
  TBitmap source, target, frame;
  Noise(source, 50, 20, 1);
  Noise(target, 50, 20, 2);
  frame.Assign(source);
  Draw(151, frame, source, target, 10);  // w = 5
  for (int y = 0; y < 20; ++y) {
    // Column 0 shows what stood in column 5 and column 44 what stood in 49; the freed columns 45
    // to 49 take target columns 0 to 4. The shift starts from the frame's own pixels, so a caller
    // must keep the frame between ticks.
    for (int x = 0; x < 45; ++x) ASSERT_EQ(Pixel(frame, x, y), Pixel(source, x + 5, y));
    for (int x = 45; x < 50; ++x) ASSERT_EQ(Pixel(frame, x, y), Pixel(target, x - 45, y));
  }
}

TEST(Transitions, ComplexRegionGrowsByFiveHundredAndKeepsTheUnion) {
  // An empty list gives no region at all, so callers have to handle null.
  TComplexRegion none;
  EXPECT_EQ(none.CreateRegion(), nullptr);
  EXPECT_EQ(none.BlockSize(), 0);

  TComplexRegion list;
  uint32_t s = 7;
  auto next = [&](int n) {
    s = s * 1664525u + 1013904223u;
    return static_cast<int>((s >> 8) % uint32_t(n));
  };
  std::vector<TRect> rects;
  TRect bounds{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (int i = 0; i < 501; ++i) {
    const int l = next(120) - 10, t = next(90) - 10;
    // The added 1 keeps each side between 1 and 25, so no rectangle is empty, and corners from -10
    // on bring in negative coordinates.
    const TRect r = Rect(l, t, l + 1 + next(25), t + 1 + next(25));
    rects.push_back(r);
    list.AddRect(r.Left, r.Top, r.Right, r.Bottom);
    bounds = {std::min(bounds.Left, r.Left), std::min(bounds.Top, r.Top), std::max(bounds.Right, r.Right),
              std::max(bounds.Bottom, r.Bottom)};
    // Index 499 adds the 500th rectangle, which still fits; the 501st makes the list grow. The
    // block size follows the capacity, not the count: 16 x 500 + 36 = 8036 here, 16036 after the
    // growth.
    if (i == 499) {
      EXPECT_EQ(list.Capacity(), 500);
      EXPECT_EQ(list.BlockSize(), 16 * 500 + 36);
    }
  }
  EXPECT_EQ(list.Count(), 501);
  EXPECT_EQ(list.Capacity(), 1000);
  EXPECT_EQ(list.BlockSize(), 16036);
  EXPECT_EQ(list.Bounds(), bounds);
  auto region = list.CreateRegion();
  ASSERT_NE(region, nullptr);
  // Exactly the pixels of the rectangles, as painting each would give.
  int64_t painted = 0;
  // The scan goes one pixel beyond the bounds on each side, so the right and bottom edges, which
  // do not belong to a rectangle, are tested too.
  for (int y = bounds.Top - 1; y <= bounds.Bottom; ++y)
    for (int x = bounds.Left - 1; x <= bounds.Right; ++x) {
      bool in = false;
      for (const TRect& r : rects) in = in || (x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom);
      painted += in;
      ASSERT_EQ(region->Contains(x, y), in) << x << "," << y;
    }
  EXPECT_EQ(region->Area(), painted);
  EXPECT_EQ(region->Bounds(), bounds);
}

TEST(Transitions, RandomGridsRepeatGrowAndLeaveTheSharedGeneratorAlone) {
  for (const int n : {185, 192, 193, 194, 195}) {
    SCOPED_TRACE(n);
    TBitmap source, target;
    Solid(source, 120, 90, 0);
    Solid(target, 120, 90, 255);
    SetRandSeed(12345);
    TBitmap a, b, later;
    a.Assign(source);
    Draw(n, a, source, target, 30);
    // The seed must come back unchanged, or playing such a transition would alter the numbers that
    // other users of the shared generator get.
    EXPECT_EQ(RandSeed(), 12345u);
    b.Assign(source);
    Draw(n, b, source, target, 30);
    EXPECT_TRUE(SamePixels(a, b));
    const auto shown = White(a);
    EXPECT_FALSE(shown.empty());
    later.Assign(source);
    Draw(n, later, source, target, 60);
    const auto more = White(later);
    // A running transition draws each tick over the last, so a pixel once revealed must stay
    // revealed: what is white at 30 has to be white at 60, even when drawn from a clean source.
    for (const auto& p : shown) ASSERT_TRUE(more.count(p)) << p.first << "," << p.second;
    EXPECT_GT(more.size(), shown.size());
  }
}

TEST(Transitions, ShredsAndSpecksUseTheSharedGenerator) {
  TBitmap source, target;
  Solid(source, 80, 60, 0);
  Solid(target, 80, 60, 255);
  // Both records take their numbers from the shared generator, so two draws in a row differ, and a
  // frame can be repeated only by setting the seed first.
  for (const int n : {95, 147}) {
    SCOPED_TRACE(n);
    SetRandSeed(1);
    TBitmap a, b;
    a.Assign(source);
    Draw(n, a, source, target, 50);
    EXPECT_NE(RandSeed(), 1u);
    b.Assign(source);
    Draw(n, b, source, target, 50);
    EXPECT_FALSE(SamePixels(a, b));
    SetRandSeed(1);
    b.Assign(source);
    Draw(n, b, source, target, 50);
    EXPECT_TRUE(SamePixels(a, b));
  }
}

TEST(Transitions, ARegionClipsTheCanvasOfAnyFrame) {
  // A 32-bit frame goes through the canvas's clip region instead of rows.
  TBitmap source, target, frame;
  Solid(source, 40, 30, 0);
  Solid(target, 40, 30, 255);
  frame.SetPixelFormat(pf32bit);
  frame.SetSize(40, 30);
  // Solid would switch the frame to 24 bits, so the black ground is painted through the canvas.
  frame.Canvas().Brush.Color = clBlack;
  frame.Canvas().FillRect(Rect(0, 0, 40, 30));
  TRect r = Rect(0, 0, 40, 30);
  IETransitionEffect(181)->Proc(frame.Canvas(), source, target, r, 1, 50);
  // The diamond's centre is revealed, the corners are not.
  EXPECT_EQ(frame.Canvas().Pixel(20, 15), clWhite);
  EXPECT_EQ(frame.Canvas().Pixel(0, 0), clBlack);
  EXPECT_EQ(frame.Canvas().Pixel(39, 29), clBlack);
}

}  // namespace test_transitions
