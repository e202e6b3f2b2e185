// The transition player, driven tick by tick with an injected clock on a
// headless view: built-in effects, timing curves, stopping, dispatch to the
// table's procedures and pan-zoom.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/iebitmap.h"
#include "platform/graphics/color.h"
#include "processing/ietransitioneffects.h"
#include "processing/ietransitions.h"
#include "tests/common/headless_view.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_transitioneffects {

namespace {

// Equal seed and size give equal bytes on each run, so a failing pixel can be reproduced. The
// source and target need different seeds, or a copy from the wrong picture would go unseen.
void Noise(TIEBitmap& b, int w, int h, uint32_t seed) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.GetScanline(y);
    for (int x = 0; x < 3 * w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      row[x] = static_cast<uint8_t>(seed >> 24);
    }
  }
}

// The view's paint-hold count, read by taking and giving back one hold.
int PaintHolds(THeadlessView& v) {
  // With one hold already taken the count goes to 2, and the release returns the 1 that is left.
  v.LockPaint();
  return v.UnlockPaintNoRefresh();
}

// Blue, the byte at the lowest address, lands in the low bits, so pure red reads 0xFF0000 and pure
// blue 0x0000FF.
uint32_t Px(const uint8_t* row, int x) { return row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16); }

// The player is given a pointer to view, and its clock callback captures this. So view is declared
// before player, to be built first and destroyed last, and a Fixture must stay where it was built.
// Time stands still until a test changes now.
struct Fixture {
  THeadlessView view;
  TIETransitionEffects player{&view};
  TIEBitmap s, t;
  uint32_t now = 1000;
  explicit Fixture(int w = 64, int h = 48) {
    Noise(s, w, h, 1);
    Noise(t, w, h, 2);
    player.TickCount = [this] { return now; };
  }
  // Draws the frame of step s (the next tick shows it).
  void Frame(int32_t step) {
    // TimerStep draws the Step it finds and only then works out the next one from the clock, so
    // Step has to be set anew before each call.
    player.Step = step;
    player.TimerStep();
  }
  // Useful only while a transition runs, as stopping shrinks FrameBitmap to a width of 1.
  const uint8_t* FrameRow(int y) { return player.FrameBitmap.ScanLine(y); }
};

}  // namespace

TEST(TransitionPlayer, CrossDissolveEndsAndHalfway) {
  Fixture f;
  ASSERT_TRUE(f.player.Run(&f.s, &f.t, iettCrossDissolve));
  f.player.Duration = 100000;
  // Step 0 is all source and 1024 all target. Going back from 1024 to 512 shows that a frame is
  // mixed afresh from the two pictures, not from the frame before.
  for (const int32_t step : {0, 1024, 512, 300}) {
    f.Frame(step);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 3 * 64; ++x) {
        const int a = f.s.GetScanline(y)[x], b = f.t.GetScanline(y)[x];
        // The division truncates: a = 200 and b = 100 at step 300 give 144800 + 30000 = 174800,
        // and 174800 / 1024 is 170, not 171.
        ASSERT_EQ(f.FrameRow(y)[x], (a * (1024 - step) + b * step) / 1024) << step;
      }
  }
}

TEST(TransitionPlayer, CrossDissolveAtHalfIsImageMagicksBlend) {
  if (!HaveTool("composite")) LUMARIS_MISSING() << "ImageMagick composite is missing";
  TempDir dir;
  Fixture f;
  ASSERT_TRUE(WritePPM(f.s, dir.File("s.ppm")) && WritePPM(f.t, dir.File("t.ppm")));
  ASSERT_EQ(RunTool("composite -blend 50 " + ShellQuote(dir.File("t.ppm")) + " " + ShellQuote(dir.File("s.ppm")) +
                    " -depth 8 " + ShellQuote(dir.File("o.ppm"))),
            0);
  auto oracle = ReadPPM(dir.File("o.ppm"));
  ASSERT_TRUE(oracle);
  ASSERT_TRUE(f.player.Run(&f.s, &f.t, iettCrossDissolve));
  f.player.Duration = 100000;
  f.Frame(512);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 3 * 64; ++x) ASSERT_NEAR(f.FrameRow(y)[x], oracle->GetScanline(y)[x], 1);
}

TEST(TransitionPlayer, FadeOutThenInMeetsTheBackground) {
  Fixture f;
  f.view.SetBackground(RGB(10, 200, 60));
  ASSERT_TRUE(f.player.Run(&f.s, &f.t, iettFadeOutIn));
  f.player.Duration = 100000;
  f.Frame(512);
  EXPECT_EQ(Px(f.FrameRow(5), 7), (60u) | (200u << 8) | (10u << 16));
  f.Frame(511);
  const uint8_t* src = f.s.GetScanline(5) + 21;
  // One step before the middle the source still weighs 1024 - 2 x 511 = 2 and the background 1022.
  // Offset 21 is the blue byte of pixel 7; it comes out as 59 for a source value below 60 and as
  // 60 otherwise.
  EXPECT_EQ(f.FrameRow(5)[21], (src[0] * 2 + 60 * 1022) / 1024);
}

TEST(TransitionPlayer, TimingCurves) {
  EXPECT_EQ(TIETransitionEffects::TimingStep(0, 0.25, 0), 256);
  // Curve 1 does not meet its ends: it starts at 6 and stops near 1003, so reaching step 1024
  // cannot serve as the sign that a run is over.
  EXPECT_EQ(TIETransitionEffects::TimingStep(1, 0, 0), 6);
  EXPECT_NEAR(TIETransitionEffects::TimingStep(1, 1, 0), 1003, 1);
  EXPECT_EQ(TIETransitionEffects::TimingStep(2, 0, 0), 0);
  EXPECT_EQ(TIETransitionEffects::TimingStep(2, 0.005, 0), 0);
  EXPECT_EQ(TIETransitionEffects::TimingStep(2, 1, 0), 1024);
  EXPECT_EQ(TIETransitionEffects::TimingStep(7, 0.5, 333), 333);
  // Through the tick: linear, 250 of 1000 ms.
  Fixture f;
  ASSERT_TRUE(f.player.Run(&f.s, &f.t, iettCrossDissolve));
  f.now += 250;
  f.player.TimerStep();
  EXPECT_EQ(f.player.Step, 256);
}

TEST(TransitionPlayer, ATickPastTheDurationDrawsThenStopsOnce) {
  // A duration of 0 leaves no span to divide the elapsed time by; such a run must end on its first
  // tick, just like the one that is 4000 ms overdue.
  for (const uint32_t duration : {1000u, 0u}) {
    SCOPED_TRACE(duration);
    Fixture f;
    int stops = 0, paints = 0;
    f.player.OnTransitionStop = [&](TObject* sender) {
      EXPECT_EQ(sender, &f.view);
      ++stops;
    };
    f.player.OnTransitionPaint = [&](TObject*, TBitmap*, TIETransitionEffects*, int32_t) { ++paints; };
    f.player.Duration = duration;
    f.player.UpdateOnStop = true;
    ASSERT_TRUE(f.player.Run(&f.s, &f.t, iettCrossDissolve));
    // Run takes one paint hold and stopping must give back exactly that one, or the view would
    // stay frozen or lose a hold that someone else took.
    EXPECT_EQ(PaintHolds(f.view), 1);
    f.now += 5000;
    f.player.TimerStep();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(paints, 2);  // the frame, then the target
    EXPECT_FALSE(f.player.Running);
    EXPECT_EQ(f.player.FrameBitmap.Width(), 1);
    EXPECT_EQ(f.player.SourceBitmap.Height(), 1);
    EXPECT_EQ(PaintHolds(f.view), 0);
    f.player.Stop();
    f.player.TimerStep();
    EXPECT_EQ(stops, 1);
  }
}

TEST(TransitionPlayer, RunRefusesWhatItCannotPlay) {
  Fixture f;
  TIEBitmap small, empty;
  Noise(small, 10, 10, 3);
  EXPECT_FALSE(f.player.Run(&f.s, &small, iettCrossDissolve));
  EXPECT_FALSE(f.player.Run(&empty, &empty, iettCrossDissolve));
  EXPECT_FALSE(f.player.Run(&f.s, &f.t, 0));
  EXPECT_FALSE(f.player.Run(&f.s, &f.t, 216));
  EXPECT_FALSE(f.player.Run(&f.s, &f.t, iettPanZoom));  // no image
  EXPECT_FALSE(f.player.Running);
  f.player.Stop();  // idle: nothing
  EXPECT_EQ(PaintHolds(f.view), 0);
}

// Built-in copy effects leave only source, target, background and red pixels,
// and stay inside the frame (odd sizes included).
TEST(TransitionPlayer, BuiltInEffectsStayInTheirPictures) {
  for (const auto& size : {std::pair{64, 48}, std::pair{63, 47}}) {
    for (int effect = 5; effect <= 28; ++effect) {
      Fixture f(size.first, size.second);
      f.view.SetBackground(RGB(1, 2, 3));
      ASSERT_TRUE(f.player.Run(&f.s, &f.t, effect));
      f.player.Duration = 100000;
      std::set<uint32_t> allowed{0xFF0000u};  // the red line (blue, green, red bytes)
      for (int y = 0; y < size.second; ++y)
        for (int x = 0; x < size.first; ++x) {
          allowed.insert(Px(f.s.GetScanline(y), x));
          allowed.insert(Px(f.t.GetScanline(y), x));
        }
      for (const int32_t step : {0, 1, 300, 1023, 1024}) {
        SCOPED_TRACE(std::to_string(effect) + " at " + std::to_string(step));
        f.Frame(step);
        int foreign = 0;
        for (int y = 0; y < size.second; ++y)
          for (int x = 0; x < size.first; ++x)
            if (!allowed.count(Px(f.FrameRow(y), x))) ++foreign;
        ASSERT_EQ(foreign, 0);
      }
    }
  }
}

TEST(TransitionPlayer, Effect20KeepsTheSourcesLeftPartStill) {
  Fixture f;
  ASSERT_TRUE(f.player.Run(&f.s, &f.t, iettMoveRightLeft2));
  f.player.Duration = 100000;
  f.Frame(256);
  // 768 x 64 / 1024 = 48, so columns 0 to 47 keep the source and 48 to 63 show target columns 0 to
  // 15.
  const int c = (1024 - 256) * 64 / 1024;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < c; ++x) ASSERT_EQ(Px(f.FrameRow(y), x), Px(f.s.GetScanline(y), x));
    for (int x = c; x < 64; ++x) ASSERT_EQ(Px(f.FrameRow(y), x), Px(f.t.GetScanline(y), x - c));
  }
}

TEST(TransitionPlayer, RandomPointsAddTheCountDifferencePerRow) {
  Fixture f;
  ASSERT_TRUE(f.player.Run(&f.s, &f.t, iettRandomPoints));
  f.player.Duration = 100000;
  f.Frame(0);
  f.Frame(300);
  // 300 x 64 x 1.667 / 1024 = 31.25 gives 31, and step 500 gives 86.8, so 87. That is more than
  // the 64 columns of a row: the count is of copies, and a column may be hit again.
  const int n1 = static_cast<int>(std::nearbyint(300 * 64 * (300 / 180.0) / 1024));
  EXPECT_EQ(f.player.RandomCount, n1);
  f.Frame(500);
  const int n2 = static_cast<int>(std::nearbyint(500 * 64 * (500 / 180.0) / 1024));
  EXPECT_EQ(f.player.RandomCount, n2);
  // No more target pixels in a row than were copied into it.
  for (int y = 0; y < 48; ++y) {
    int fromTarget = 0;
    for (int x = 0; x < 64; ++x) fromTarget += Px(f.FrameRow(y), x) == Px(f.t.GetScanline(y), x);
    ASSERT_LE(fromTarget, n2);
    ASSERT_GT(fromTarget, 0);
  }
}

TEST(TransitionPlayer, EffectNumbersSelectTheirTableRecords) {
  for (const int effect : {int(iettHeartWipeOut), int(iettReversePageFlip), int(iettShreddedFromLeft) - 10}) {
    SCOPED_TRACE(effect);
    Fixture f;
    ASSERT_TRUE(f.player.Run(&f.s, &f.t, effect));
    f.player.Duration = 100000;
    f.Frame(512);
    // The same record drawn directly.
    TBitmap frame, src, tgt;
    // The player's own bitmaps are the input, so they must be taken before the run stops and they
    // shrink.
    src.Assign(f.player.SourceBitmap);
    tgt.Assign(f.player.TargetBitmap);
    frame.Assign(src);
    frame.Canvas().Halftone = true;
    TRect r = Rect(0, 0, 64, 48);
    // Step 512 of 1024 is progress 50 of 100, the scale the table's procedures take.
    IETransitionEffect(effect)->Proc(frame.Canvas(), src, tgt, r, 1, 50);
    for (int y = 0; y < 48; ++y) ASSERT_EQ(std::memcmp(frame.ScanLine(y), f.FrameRow(y), 3 * 64), 0);
  }
  // These numbers double as table indexes, so an entry inserted into the enumeration would make an
  // effect play another record.
  EXPECT_EQ(int(iettHeartWipeOut), 201);
  EXPECT_EQ(int(iettReversePageFlip), 188);
  EXPECT_EQ(int(iettPanZoom), 215);
}

TEST(TransitionPlayer, PanZoomFillsClipsAndLetterboxes) {
  Fixture f;
  TIEBitmap image;
  Noise(image, 200, 150, 9);
  // Run turns pan-zoom down when no image is set, so the image comes first. The rectangles are
  // read when a frame is drawn and may change during the run.
  f.player.PanZoomImage = &image;
  f.view.SetBackground(RGB(0, 0, 255));
  ASSERT_TRUE(f.player.Run(&f.s, &f.t, iettPanZoom));
  f.player.Duration = 100000;
  struct Case {
    TRect rect;
    bool background;
  } cases[] = {
      {Rect(10, 10, 74, 58), false},     // inside: fills the frame
      {Rect(-32, 0, 32, 48), true},      // past the left edge: letterboxed
      {Rect(180, 120, 260, 180), true},  // past the right and bottom: clipped
      {Rect(50, 50, 50, 90), true},      // collapsed: background only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rect.Left);
    // With start and end equal, the step has no influence on the rectangle shown.
    f.player.PanZoomStart = f.player.PanZoomEnd = c.rect;
    f.Frame(0);
    int blue = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) blue += Px(f.FrameRow(y), x) == 0x0000FFu;
    EXPECT_EQ(blue > 0, c.background);
    if (c.rect.Left == 10) { EXPECT_EQ(Px(f.FrameRow(0), 0), Px(image.GetScanline(10), 10)); }
    if (c.rect.Left == 50) { EXPECT_EQ(blue, 64 * 48); }
  }
}

}  // namespace test_transitioneffects
