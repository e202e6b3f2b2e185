// The transition player: animates a view from a source picture to a target
// picture, one frame per tick of a 1 ms timer, with 30 effects of its own,
// the pan-zoom effect and the procedures of the transition table. Progress is
// a step from 0 to 1024 derived from the elapsed time by a timing curve.
// Frames are composed in a 24-bit work bitmap and drawn on the view's canvas.
// Everything runs on the view's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/ieevents.h"
#include "platform/base/component.h"
#include "platform/base/timer.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

class TIEAbstractView;
class TIEBitmap;

// The effect numbers: 1 to 30 and the pan-zoom (215) are built into the
// player; the others draw the transition-table record of the same number.
enum TIETransitionType : uint8_t {
  iettNone = 0,
  iettCrossDissolve = 1,
  iettFadeOut = 2,
  iettFadeIn = 3,
  iettFadeOutIn = 4,
  iettLeftRight1 = 5,
  iettLeftRight2 = 6,
  iettRightLeft1 = 7,
  iettRightLeft2 = 8,
  iettUpDown1 = 9,
  iettUpDown2 = 10,
  iettDownUp1 = 11,
  iettDownUp2 = 12,
  iettFromUpLeft = 13,
  iettFromUpRight = 14,
  iettFromBottomLeft = 15,
  iettFromBottomRight = 16,
  iettMoveLeftRight1 = 17,
  iettMoveLeftRight2 = 18,
  iettMoveRightLeft1 = 19,
  iettMoveRightLeft2 = 20,
  iettMoveUpDown1 = 21,
  iettMoveUpDown2 = 22,
  iettMoveDownUp1 = 23,
  iettMoveDownUp2 = 24,
  iettRandomPoints = 25,
  iettRandomBoxes = 26,
  iettCenter1 = 27,
  iettCenter2 = 28,
  iettCenterZoom1 = 29,
  iettCenterZoom2 = 30,
  iettExpandFromLeft = 31,
  iettExpandFromRight = 32,
  iettExpandFromTop = 33,
  iettExpandFromBottom = 34,
  iettExpandFromTopLeft = 35,
  iettExpandFromTopRight = 36,
  iettExpandFromBottomLeft = 37,
  iettExpandFromBottomRight = 38,
  iettExpandInFromLeft = 39,
  iettExpandInFromRight = 40,
  iettExpandInFromTop = 41,
  iettExpandInFromBottom = 42,
  iettExpandInToVerticalCenter = 43,
  iettExpandInToHorizon = 44,
  iettExpandInFromSides = 45,
  iettExpandInFromTopAndBottom = 46,
  iettExpandOutFromHorizon = 47,
  iettExpandOutFromVerticalCenter = 48,
  iettWipeFromTopLeft = 49,
  iettWipeFromTopRight = 50,
  iettWipeFromBottomLeft = 51,
  iettWipeFromBottomRight = 52,
  iettWipeInFromTopAndBottom = 53,
  iettWipeFromHorizon = 54,
  iettWipeInFromSides = 55,
  iettWipeOutFromVerticalCenter = 56,
  iettBuildUpFromLeft = 57,
  iettBuildUpFromRight = 58,
  iettBuildUpFromTop = 59,
  iettBuildUpFromBottom = 60,
  iettUnrollFromLeft = 61,
  iettUnrollFromRight = 62,
  iettUnrollFromTop = 63,
  iettUnrollFromBottom = 64,
  iettSlideInFromLeft = 65,
  iettSlideInFromRight = 66,
  iettSlideInFromTop = 67,
  iettSlideInFromBottom = 68,
  iettShrinkToTopLeft = 69,
  iettShrinkToTopRight = 70,
  iettShrinkToBottomLeft = 71,
  iettShrinkToBottomRight = 72,
  iettShrinkToCenter = 73,
  iettQuartersWipeInToCenter = 74,
  iettQuartersExpandToCenter = 75,
  iettQuartersSlideInToCenter = 76,
  iettCurvedWipeFromLeft = 77,
  iettCurvedWipeFromRight = 78,
  iettCurvedWipeFromTop = 79,
  iettCurvedWipeFromBottom = 80,
  iettCurvedWipeFromTopLeft = 81,
  iettCurvedWipeFromTopRight = 82,
  iettCurvedWipeFromBottomLeft = 83,
  iettCurvedWipeFromBottomRight = 84,
  iettBarsInFromLeft = 85,
  iettBarsInFromRight = 86,
  iettBarsFromTop = 87,
  iettBarsFromBottom = 88,
  iettBarsLeftThenRight = 89,
  iettBarsRightThenLeft = 90,
  iettBarsTopThenBottom = 91,
  iettBarsBottomThenTop = 92,
  iettBarsFrombothSides = 93,
  iettBarsFromTopAndBottom = 94,
  iettShreddedFromLeft = 95,
  iettShreddedFromRight = 96,
  iettShreddedFromTop = 97,
  iettShreddedFromBottom = 98,
  iettShreddedFromTopAndLeft = 99,
  iettShreddedFromTopAndRight = 100,
  iettShreddedFromBottomAndLeft = 101,
  iettShreddedFromBottomAndRight = 102,
  iettShreddedFromHorizonAndLeft = 103,
  iettShreddedFromHorizonAndRight = 104,
  iettShreddedFromTopAndVerticalCenter = 105,
  iettShreddedFromBottomAndVerticalCenter = 106,
  iettShreddedFromCenter = 107,
  iettShreddedToCenter = 108,
  iettShreddedInToHorizon = 109,
  iettShreddedInToVerticalCenter = 110,
  iettShreddedOutFromHorizon = 111,
  iettShreddedOutFromVerticalCenter = 112,
  iettExpandingRectangles = 113,
  iettExpandingTriangles = 114,
  iettExpandingCircles = 115,
  iettExpandingDiamonds = 116,
  iettCircularWipeFromCenter = 117,
  iettCircularWipeToCenter = 118,
  iettCrisscrossWipeFromTopLeft = 119,
  iettCrisscrossWipeFromTopRight = 120,
  iettCrisscrossWipeFromBottomLeft = 121,
  iettCrisscrossWipeFromBottomRight = 122,
  iettCrisscrossWipeBounceFromTopLeft = 123,
  iettCrisscrossWipeBounceFromTopRight = 124,
  iettCrisscrossWipeBounceFromBottomLeft = 125,
  iettCrisscrossWipeBounceFromBottomRight = 126,
  iettCrisscrossWipeFromLeftRightAndTop = 127,
  iettCrisscrossWipeFromLeftRightAndBottom = 128,
  iettCrisscrossWipeFromLeftTopAndBottom = 129,
  iettCrisscrossWipeFromTopLeftRightAndBottom = 130,
  iettCrisscrossWipeFromRightTopAndBottom = 131,
  iettCrisscrossWipeFromBottomLeftTopRight = 132,
  iettWipeDiagonalFromTopLeft = 133,
  iettWipeDiagonalFromTopRight = 134,
  iettWipeDiagonalFromBottomLeft = 135,
  iettWipeDiagonalFromBottomRight = 136,
  iettDiagonalSweepClockwise = 137,
  iettDiagonalSweepCounterClockwise = 138,
  iettSweepClockwise = 139,
  iettSweepCounterClockwise = 140,
  iettStarburstClockwiseFromCenter = 141,
  iettStarburstCounterClockwiseFromCenter = 142,
  iettRotationalRectangle = 143,
  iettRotationalRectangleCounterClockwise = 144,
  iettRotationalStar = 145,
  iettRotationalStarCounterClockwise = 146,
  iettSpeckledWipeFromLeft = 147,
  iettSpeckledWipeFromRight = 148,
  iettSpeckledWipeFromTop = 149,
  iettSpeckledWipeFromBottom = 150,
  iettPushLeftAndSlideOut = 151,
  iettPushRightAndSlideOut = 152,
  iettPushUpAndSlideOut = 153,
  iettPushDownAndSlideOut = 154,
  iettPushAndSqueezeLeft = 155,
  iettPushAndSqueezeRight = 156,
  iettPushAndSqueezeUp = 157,
  iettPushAndSqueezeDown = 158,
  iettHorizontalBlinds = 159,
  iettVerticalBlinds = 160,
  iettUnevenBlindsFromLeft = 161,
  iettUnevenBlindsFromRight = 162,
  iettUnevenBlindsFromTop = 163,
  iettUnevenBlindsFromBottom = 164,
  iettRectanglesFromTheLeft = 165,
  iettRectanglesFromTheRight = 166,
  iettRectanglesFromTheTop = 167,
  iettRectanglesFromTheBottom = 168,
  iettSpirallingRectangleClockwise = 169,
  iettSpirallingRectangleCounterClockwise = 170,
  iettArrowWipeFromLeft = 171,
  iettArrowWipeFromRight = 172,
  iettArrowWipeFromTop = 173,
  iettArrowWipeFromBottom = 174,
  iettHorizontalBowTieWipe = 175,
  iettVerticalBowTieWipe = 176,
  iettDiagonalCrossFromCenter = 177,
  iettDiagonalCrossToCenter = 178,
  iettZigzagWipeFromHorizon = 179,
  iettZigzagWipeFromVerticalCenter = 180,
  iettDiamondWipeFromCenter = 181,
  iettDiamondWipeToCenter = 182,
  iettDiagonalBoxWipe = 183,
  iettTriangularWipeEffect = 184,
  iettRandomBigBoxesEffect = 185,
  iettPageFlipEffect = 186,
  iettPageFlipEffect2 = 187,
  iettReversePageFlip = 188,
  iettReversePageFlip2 = 189,
  iettZigzagWipeToHorizon = 190,
  iettZigzagWipeToVerticalCenter = 191,
  iettRandomHearts = 192,
  iettRandomStar5s = 193,
  iettRandomStar6s = 194,
  iettRandomExplosions = 195,
  iettExpandingHearts = 196,
  iettExpandingStar5 = 197,
  iettExpandingStar6 = 198,
  iettExpandingExplosions = 199,
  iettExpandingLightningBolts = 200,
  iettHeartWipeOut = 201,
  iettHeartWipeIn = 202,
  iettStar5WipeOut = 203,
  iettStar5WipeIn = 204,
  iettStar6WipeOut = 205,
  iettStar6WipeIn = 206,
  iettExplosionWipeOut = 207,
  iettExplosionWipeIn = 208,
  iettCrossWipeOut = 209,
  iettCrossWipeIn = 210,
  iettHeartWipeInAndOut = 211,
  iettStar5WipeInAndOut = 212,
  iettStar6WipeInAndOut = 213,
  iettExplosionWipeInAndOut = 214,
  iettPanZoom = 215,
};

class TIETransitionEffects;
using TIETransitionStepEvent = std::function<void(TObject* Sender, int32_t step)>;
using TIEOnTransitionPaint =
    std::function<void(TObject* Sender, TBitmap* Bitmap, TIETransitionEffects* Transition, int32_t Step)>;

class TIETransitionEffects : public TObject {
public:
  explicit TIETransitionEffects(TIEAbstractView* View);
  ~TIETransitionEffects() override;

  // Starts a run from source to target (same size, drawn as 24-bit pictures)
  // with the effect: takes the view's paint hold and enables the timer.
  // False, nothing changed, for empty or unequal pictures, an effect outside
  // 1 to 215, pan-zoom without PanZoomImage, or a run in progress.
  bool Run(TIEBitmap* source, TIEBitmap* target, int32_t effect);
  // Ends a run: timer off, bitmaps 1 x 1, one paint hold released, the view
  // updated with UpdateOnStop, OnTransitionStop. Nothing when idle or Effect is 0.
  void Stop();
  // The timer's tick: draws the frame of Step, shows it, stops after Duration,
  // then computes the next step from the elapsed time.
  void TimerStep();
  // One frame of a table effect into FrameBitmap for step s.
  void RunExtraEffect(int32_t s);

  void SetOnTransitionPaint(TIEOnTransitionPaint e) { OnTransitionPaint = std::move(e); }

  TBitmap SourceBitmap;
  TBitmap TargetBitmap;
  TBitmap FrameBitmap;
  TIEBitmap* PanZoomImage = nullptr;  // not owned
  std::vector<uint8_t*> SourceRows, TargetRows, FrameRows;  // top row first
  int32_t FrameWidth = 0;
  int32_t FrameHeight = 0;
  bool Running = false;
  TIEAbstractView* View = nullptr;  // not owned
  TTimer Timer;
  int32_t Step = 0;
  int32_t RandomCount = 0;
  int32_t Effect = 0;
  uint32_t Duration = 1000;  // milliseconds
  uint32_t StartTick = 0;
  bool UpdateOnStop = false;
  TRect PanZoomStart{};
  TRect PanZoomEnd{};
  TNotifyEvent OnTransitionStop;
  TIETransitionStepEvent OnTransitionStep;
  uint8_t Timing = 0;  // 0 linear, 1 exponential, 2 logarithmic
  TIEOnTransitionPaint OnTransitionPaint;
  int32_t FrameCount = 0;
  // The tick clock (milliseconds, 32 bits, wrapping); tests may replace it.
  std::function<uint32_t()> TickCount;

  // The step of elapsed time t (elapsed / Duration) by a timing curve, 0 to 1024.
  static int32_t TimingStep(uint8_t timing, double t, int32_t current);

private:
  void DrawBuiltIn(int32_t s);
  void DrawPanZoom(int32_t s);
  void SetRows();
  TObject* Sender() const;
  bool fHoldsPaint = false;
};
