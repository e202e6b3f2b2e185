/*
 * Builds a palette by cutting the colour cube into boxes and averaging the pixels in each. Pixels
 * are counted in 32768 cells of 5 bits per channel, while their full 8-bit sums are kept beside
 * the counts. BoxSplitRun keeps splitting the box with the largest variance until the limit is
 * reached or nothing can be split. BoxSplitQuantize then averages each box into an entry and
 * writes its number into the cell map, which lets BoxSplitIndexOf answer most lookups of image
 * colours with one read.
 */
#include "core/stdquant.h"

#include <cstdlib>

#include "core/iebitmap.h"

namespace {
constexpr int32_t kCells = 32 * 32 * 32;
constexpr int32_t kMaxBoxes = 256;

// Narrows each channel's bounds to the levels that hold pixels.
void ShrinkBounds(TColorBox& box) {
  for (int c = 0; c < 3; ++c) {
    int32_t lo = box.lower[c], hi = box.upper[c];
    while (lo < hi && box.hist[c][lo] == 0) ++lo;
    while (hi > lo && box.hist[c][hi - 1] == 0) --hi;
    // Lower is inclusive and upper exclusive. A channel without pixels would shrink to nothing, so
    // it keeps its old bounds.
    if (lo < hi) {
      box.lower[c] = lo;
      box.upper[c] = hi;
    }
  }
}

// Linear search by the sum of channel differences; ties keep the lowest index, and an empty
// palette gives 0.
int32_t NearestEntry(const std::vector<TRGB>& palette, uint32_t color) {
  const int32_t r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
  int32_t best = 0, bestd = 1000;
  for (size_t i = 0; i < palette.size(); ++i) {
    const int32_t d = std::abs(r - palette[i].r) + std::abs(g - palette[i].g) + std::abs(b - palette[i].b);
    if (d < bestd) {
      bestd = d;
      best = static_cast<int32_t>(i);
    }
  }
  return best;
}
}  // namespace

// The box list gets its full 256 slots here, so references into it stay valid while splits add
// boxes. A map value of -1 marks a cell that belongs to no box.
std::unique_ptr<TBoxSplitState> BoxSplitAlloc() {
  auto s = std::make_unique<TBoxSplitState>();
  s->histogram.assign(kCells, 0);
  s->boxes.assign(kMaxBoxes, TColorBox{});
  s->map.assign(kCells, -1);
  s->sums.assign(static_cast<size_t>(kCells) * 3, 0);
  return s;
}

// Needs a freshly allocated state: only the histograms of box 0 are cleared, while the cube and
// the sums are added to.
void BoxSplitHistogram(TBoxSplitState& state) {
  TColorBox& box = state.boxes[0];
  for (auto& h : box.hist)
    for (auto& v : h) v = 0;
  if (!state.source) return;
  int64_t* cube = state.histogram.data();
  for (int32_t y = 0; y < state.height; ++y) {
    const uint8_t* px = state.source->GetScanline(y);
    if (!px) continue;
    for (int32_t x = 0; x < state.width; ++x, px += 3) {
      const int32_t b5 = px[0] >> 3, g5 = px[1] >> 3, r5 = px[2] >> 3;
      // Red 200, green 100, blue 50 become levels 25, 12 and 6, so the cell is 25 * 1024 + 12 * 32
      // + 6 = 25990.
      const int32_t cell = (r5 << 10) | (g5 << 5) | b5;
      ++cube[cell];
      int64_t* sum = &state.sums[static_cast<size_t>(cell) * 3];
      sum[0] += px[2];
      sum[1] += px[1];
      sum[2] += px[0];
    }
  }
  // The channel histograms follow from the cube (each pixel counted once above).
  for (int32_t cell = 0; cell < kCells; ++cell) {
    const int64_t v = cube[cell];
    if (!v) continue;
    box.hist[ieBoxR][cell >> 10] += v;
    box.hist[ieBoxG][(cell >> 5) & 31] += v;
    box.hist[ieBoxB][cell & 31] += v;
  }
}

// Computes the level means and the summed squared deviation over the three channels, divided by
// the pixels of the whole image and not of the box, so large boxes weigh more when a split is
// picked. Two pixels at level 10 and two at 20 give 1000 - 15 * 15 * 4 = 100 in that channel, or 1
// in an image of 100 pixels.
void BoxSplitStats(TColorBox& box, int64_t imagePixels) {
  box.variance = 0;
  if (box.count > 0) {
    for (int c = 0; c < 3; ++c) {
      double s1 = 0, s2 = 0;
      for (int32_t j = box.lower[c]; j < box.upper[c]; ++j) {
        const double h = static_cast<double>(box.hist[c][j]);
        s1 += j * h;
        s2 += static_cast<double>(j) * j * h;
      }
      box.mean[c] = s1 / static_cast<double>(box.count);
      box.variance += s2 - box.mean[c] * box.mean[c] * static_cast<double>(box.count);
    }
  }
  if (imagePixels > 0) box.variance /= static_cast<double>(imagePixels);
}

// Tries one cut across channel c and writes both halves to left and right, leaving the state and
// the box unchanged. On false the outputs may be half filled and must not be used.
bool BoxSplitAlong(const TBoxSplitState& state, const TColorBox& box, int c, TColorBox& left, TColorBox& right) {
  const int32_t lo = box.lower[c], hi = box.upper[c];
  if (hi <= lo + 1) return false;
  const double m = box.mean[c];
  const int64_t total = box.count;
  if (total <= 0) return false;
  // Cuts are tried from halfway between the lower bound and the mean to halfway between the mean
  // and the upper bound: bounds 0 and 32 with mean 10 give levels 5 to 21.
  const int32_t start = static_cast<int32_t>(IERound((lo + m) * 0.5));
  const int32_t end = static_cast<int32_t>(IERound((hi + m) * 0.5));
  int64_t s = 0;
  for (int32_t j = lo; j < start && j < 32; ++j) s += box.hist[c][j];
  int32_t split = start;
  int64_t d = total;
  double best = -1, t = 0;
  for (int32_t e = start; e <= end && e < hi; ++e) {
    const int64_t h = box.hist[c][e];
    s += h;
    // Once all pixels are on the left, the score would divide by zero and the right half would be
    // empty.
    if (s == total) break;
    t += static_cast<double>(h) * e / static_cast<double>(total);
    const double score = static_cast<double>(s) / static_cast<double>(total - s) * (m - t) * (m - t);
    if (score > best) {
      split = e;
      d = s;
      best = score;
    }
  }
  left = box;
  right = box;
  left.count = d;
  right.count = total - d;
  if (left.count <= 0 || right.count <= 0) return false;
  // Level split is the last one in left, hence the + 1 for both bounds.
  left.upper[c] = split + 1;
  right.lower[c] = split + 1;

  // Left's channel histograms from the cube over its bounds; what left takes,
  // right (still holding the whole box) gives up.
  for (auto& h : left.hist)
    for (auto& v : h) v = 0;
  const int64_t* cube = state.histogram.data();
  for (int32_t r = left.lower[ieBoxR]; r < left.upper[ieBoxR]; ++r)
    for (int32_t g = left.lower[ieBoxG]; g < left.upper[ieBoxG]; ++g) {
      const int64_t* cells = cube + ((r << 10) | (g << 5));
      for (int32_t b = left.lower[ieBoxB]; b < left.upper[ieBoxB]; ++b) {
        const int64_t v = cells[b];
        if (!v) continue;
        left.hist[ieBoxR][r] += v;
        left.hist[ieBoxG][g] += v;
        left.hist[ieBoxB][b] += v;
        right.hist[ieBoxR][r] -= v;
        right.hist[ieBoxG][g] -= v;
        right.hist[ieBoxB][b] -= v;
      }
    }
  // The next cut range is derived from the bounds, so empty margins are trimmed off first.
  ShrinkBounds(left);
  ShrinkBounds(right);
  BoxSplitStats(left, state.pixelCount);
  BoxSplitStats(right, state.pixelCount);
  return true;
}

// Splits box index along the channel that leaves the least variance in the two halves, the earlier
// channel winning a tie. The left half replaces the box and the right goes to newSlot. On failure
// the variance is set to 0, which keeps BoxSplitRun from picking the box again.
bool BoxSplitBest(TBoxSplitState& state, int32_t index, int32_t newSlot) {
  TColorBox& box = state.boxes[index];
  if (box.variance == 0 || box.count <= 0) {
    box.variance = 0;
    return false;
  }
  TColorBox work[3][2];
  int bestChannel = -1;
  double bestScore = 0;
  for (int c = ieBoxR; c <= ieBoxB; ++c) {
    if (!BoxSplitAlong(state, box, c, work[c][0], work[c][1])) continue;
    const double score = work[c][0].variance + work[c][1].variance;
    if (bestChannel < 0 || score < bestScore) {
      bestChannel = c;
      bestScore = score;
    }
  }
  if (bestChannel < 0) {
    box.variance = 0;  // cannot be split: never tried again
    return false;
  }
  state.boxes[newSlot] = work[bestChannel][1];
  state.boxes[index] = work[bestChannel][0];
  return true;
}

// Expects the histograms of box 0 to be filled and returns the number of boxes, at least 1. Each
// turn either adds a box or sets one variance to 0, so the loop ends even when the image has fewer
// distinct cells than boxLimit.
int32_t BoxSplitRun(TBoxSplitState& state) {
  TColorBox& first = state.boxes[0];
  for (int c = 0; c < 3; ++c) {
    first.lower[c] = 0;
    first.upper[c] = 32;
  }
  first.count = state.pixelCount;
  BoxSplitStats(first, state.pixelCount);
  int32_t k = 1;
  while (k < state.boxLimit) {
    int32_t pick = -1;
    double most = 0;
    for (int32_t i = 0; i < k; ++i)
      if (state.boxes[i].variance > most) {
        most = state.boxes[i].variance;
        pick = i;
      }
    if (pick < 0) break;
    if (BoxSplitBest(state, pick, k)) ++k;
  }
  return k;
}

// Averages the full 8-bit sums, so the entry is finer than the 5-bit levels: reds 200 and 202
// share level 25 and give 201.
TRGB BoxSplitBoxColor(const TBoxSplitState& state, const TColorBox& box) {
  int64_t r = 0, g = 0, b = 0, count = 0;
  for (int32_t r5 = box.lower[ieBoxR]; r5 < box.upper[ieBoxR]; ++r5)
    for (int32_t g5 = box.lower[ieBoxG]; g5 < box.upper[ieBoxG]; ++g5)
      for (int32_t b5 = box.lower[ieBoxB]; b5 < box.upper[ieBoxB]; ++b5) {
        const int32_t cell = (r5 << 10) | (g5 << 5) | b5;
        const int64_t n = state.histogram[static_cast<size_t>(cell)];
        if (!n) continue;
        const int64_t* sum = &state.sums[static_cast<size_t>(cell) * 3];
        r += sum[0];
        g += sum[1];
        b += sum[2];
        count += n;
      }
  TRGB e;
  if (count > 0) {
    e.r = static_cast<uint8_t>(ClampByte(static_cast<int32_t>(IERound(static_cast<double>(r) / count))));
    e.g = static_cast<uint8_t>(ClampByte(static_cast<int32_t>(IERound(static_cast<double>(g) / count))));
    e.b = static_cast<uint8_t>(ClampByte(static_cast<int32_t>(IERound(static_cast<double>(b) / count))));
  } else {
    // An empty image: the box's level means, expanded to 8 bits.
    e.r = BoxSplitExpand(IntClamp(static_cast<int32_t>(IERound(box.mean[ieBoxR])), 0, 31));
    e.g = BoxSplitExpand(IntClamp(static_cast<int32_t>(IERound(box.mean[ieBoxG])), 0, 31));
    e.b = BoxSplitExpand(IntClamp(static_cast<int32_t>(IERound(box.mean[ieBoxB])), 0, 31));
  }
  return e;
}

// Splits leave the boxes disjoint, so no cell is written twice. Cells trimmed off by ShrinkBounds
// stay at -1.
void BoxSplitBuildMap(TBoxSplitState& state) {
  for (int32_t i = 0; i < state.boxesMade; ++i) {
    const TColorBox& box = state.boxes[i];
    for (int32_t r = box.lower[ieBoxR]; r < box.upper[ieBoxR]; ++r)
      for (int32_t g = box.lower[ieBoxG]; g < box.upper[ieBoxG]; ++g)
        for (int32_t b = box.lower[ieBoxB]; b < box.upper[ieBoxB]; ++b)
          state.map[(r << 10) | (g << 5) | b] = static_cast<int16_t>(i);
  }
}

// Returns the state for later lookups and writes boxesMade entries to palette, which can be fewer
// than n; the rest of the caller's array is left alone. The state keeps its own copy of the
// entries for the search in BoxSplitIndexOf.
std::unique_ptr<TBoxSplitState> BoxSplitQuantize(TIEBaseBitmap* source, TRGB* palette, int32_t n) {
  auto state = BoxSplitAlloc();
  state->source = source;
  state->boxLimit = IntClamp(n, 1, kMaxBoxes);
  if (source && source->GetWidth() > 0 && source->GetHeight() > 0) {
    state->width = source->GetWidth();
    state->height = source->GetHeight();
  }
  state->pixelCount = static_cast<int64_t>(state->width) * state->height;
  BoxSplitHistogram(*state);
  state->boxesMade = BoxSplitRun(*state);
  state->palette.resize(static_cast<size_t>(state->boxesMade));
  for (int32_t i = 0; i < state->boxesMade; ++i) {
    TRGB& e = state->palette[static_cast<size_t>(i)];
    e = BoxSplitBoxColor(*state, state->boxes[i]);
    palette[i] = e;
  }
  BoxSplitBuildMap(*state);
  return state;
}

int32_t BoxSplitIndexOf(const TBoxSplitState& state, uint32_t color) {
  // Takes the top five bits of each channel, matching the cell layout of BoxSplitHistogram:
  // 0xC86432 gives levels 25, 12 and 6, cell 25990. A cell outside the boxes falls back to the
  // nearest entry.
  const int32_t cell = ((color >> 19) & 31) << 10 | ((color >> 11) & 31) << 5 | ((color >> 3) & 31);
  const int32_t i = state.map[static_cast<size_t>(cell)];
  return i >= 0 ? i : NearestEntry(state.palette, color);
}

void BoxSplitDestroy(std::unique_ptr<TBoxSplitState>& state) { state.reset(); }
