// Box-split palette learner: the RGB cube at 5 bits per channel is cut into at
// most n boxes, always splitting the box of largest variance along the channel
// that leaves the smallest summed variance. Each box gives one palette entry
// (the mean colour of its pixels) and every cube cell inside it answers that
// entry.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ieutils.h"

class TIEBaseBitmap;

// Channel numbers of the box arrays.
enum : int { ieBoxR = 0, ieBoxG = 1, ieBoxB = 2 };

struct TColorBox {
  double variance = 0;
  double mean[3] = {0, 0, 0};  // R, G, B in 5-bit units
  int64_t count = 0;           // pixels inside the box
  int64_t hist[3][32] = {};    // pixels per 5-bit level of R, G, B inside the box
  int32_t lower[3] = {0, 0, 0};  // inclusive bounds on R, G, B
  int32_t upper[3] = {0, 0, 0};  // exclusive bounds on R, G, B
};

struct TBoxSplitState {
  std::vector<int64_t> histogram;  // 32768 cube cells: pixels per 5-bit colour
  // Per cube cell, the sums of the 8-bit red, green and blue values of its
  // pixels: the palette entry of a box is the true mean of its pixels.
  std::vector<int64_t> sums;
  std::vector<TColorBox> boxes;    // 256 slots
  // Box number per cube cell; -1 for cells in no box (colours absent from the image).
  std::vector<int16_t> map;
  int64_t pixelCount = 0;
  int32_t boxLimit = 0;  // n, within 1..256
  int32_t boxesMade = 0;
  TIEBaseBitmap* source = nullptr;  // not owned; ie24RGB rows
  int32_t width = 0;
  int32_t height = 0;
  // The entries written to the caller's palette (boxesMade of them), for the
  // answers to colours that fall in no box.
  std::vector<TRGB> palette;
};

// Cube cell of a colour: (R5 << 10) | (G5 << 5) | B5.
constexpr int32_t BoxSplitCell(uint8_t r, uint8_t g, uint8_t b) { return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3); }
// The 8-bit level of a 5-bit one: 31 gives 255, 0 gives 0.
constexpr uint8_t BoxSplitExpand(int32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

// The whole run: counts the source's pixels, splits, writes palette entries
// 0..boxesMade-1 (the rest of the caller's palette is untouched) and builds
// the cell map. n is taken within 1..256; source must be an ie24RGB image.
std::unique_ptr<TBoxSplitState> BoxSplitQuantize(TIEBaseBitmap* source, TRGB* palette, int32_t n);
std::unique_ptr<TBoxSplitState> BoxSplitAlloc();
void BoxSplitHistogram(TBoxSplitState& state);
void BoxSplitStats(TColorBox& box, int64_t imagePixels);
// Splits box along channel c into left and right (false when it cannot).
bool BoxSplitAlong(const TBoxSplitState& state, const TColorBox& box, int c, TColorBox& left, TColorBox& right);
// Splits boxes[index] in the best channel; the right half goes to boxes[newSlot].
bool BoxSplitBest(TBoxSplitState& state, int32_t index, int32_t newSlot);
// Number of boxes made.
int32_t BoxSplitRun(TBoxSplitState& state);
// The palette entry of a box: the mean 8-bit colour of the pixels inside it,
// rounded (a box of pure white gives 255, of black 0).
TRGB BoxSplitBoxColor(const TBoxSplitState& state, const TColorBox& box);
void BoxSplitBuildMap(TBoxSplitState& state);
// Palette index of a packed colour (B | G << 8 | R << 16): the box of its cube
// cell, or for a cell in no box the nearest written entry (sum of absolute
// channel differences, first of equals).
int32_t BoxSplitIndexOf(const TBoxSplitState& state, uint32_t color);
void BoxSplitDestroy(std::unique_ptr<TBoxSplitState>& state);
