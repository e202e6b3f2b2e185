/*
 * Learns a palette of 1 to 256 colours from sampled pixels and then maps colours to its entries.
 * NeuQuantQuantize runs the stages on one net: a grey ramp is set up, pulled toward the samples,
 * scaled back to bytes, copied out as the palette and sorted by green for searching. After the
 * sort a neuron's position no longer matches its palette entry, so its fourth value carries the
 * entry number. NeuQuantRefine expects a net that has been through all these stages and still
 * reads its source.
 */
#include "core/neurquant.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/iebitmap.h"

namespace {
constexpr int32_t kNetBiasShift = 4;  // neuron colours are held times 16
constexpr int32_t kNCycles = 100;     // alpha and radius shrink 100 times per run
constexpr int32_t kIntBiasShift = 16;
constexpr int32_t kIntBias = 1 << kIntBiasShift;
constexpr int32_t kGammaShift = 10;
constexpr int32_t kBetaShift = 10;
constexpr int32_t kBeta = kIntBias >> kBetaShift;                  // 64
constexpr int32_t kBetaGamma = kIntBias << (kGammaShift - kBetaShift);  // 65536
constexpr int32_t kRadiusBiasShift = 6;
constexpr int32_t kRadiusDec = 30;
// An alpha of 1024 is a full step onto the sample. The neighbour table carries a further factor of
// 256, so its full step is 262144.
constexpr int32_t kInitAlpha = 1 << 10;  // 1024
constexpr int32_t kRadBias = 1 << 8;
constexpr int32_t kAlphaRadBias = 1 << 18;  // 262144

// Fills the pull on neurons k places from the winner, falling with the square of k. With rad 32
// and alpha 1024, k = 1 gives 1023 * 256 / 1024 = 255, times 1024 = 261120, almost a full step; k
// = 31 gives 15 * 1024 = 15360. A rad of 0 skips the loop and so the division by zero.
void ComputeRadPower(TNeuQuantNet& net, int32_t rad, int32_t alpha) {
  const int64_t rad2 = static_cast<int64_t>(rad) * rad;
  for (int32_t k = 0; k < rad; ++k)
    net.radpower[k] = static_cast<int32_t>(((rad2 - static_cast<int64_t>(k) * k) * kRadBias / rad2) * alpha);
}

// The neuron that wins the sample: the one with the smallest biased distance.
// Also moves every neuron's frequency and bias toward the winner by distance.
int32_t Contest(TNeuQuantNet& net, int32_t b, int32_t g, int32_t r) {
  int32_t bestd = 2147483647, bestbiasd = 2147483647;
  int32_t bestpos = 0, bestbiaspos = 0;
  const int32_t n = net.netsize;
  auto* nw = net.network.data();
  int32_t* bias = net.bias.data();
  int32_t* freq = net.freq.data();
  for (int32_t i = 0; i < n; ++i) {
    const int32_t dist = std::abs(nw[i][0] - b) + std::abs(nw[i][1] - g) + std::abs(nw[i][2] - r);
    if (dist < bestd) {
      bestd = dist;
      bestpos = i;
    }
    // The shift by 12 brings the bias to the scale of the distances. One win costs 65536 >> 12 =
    // 16, a single 8-bit colour level, so a neuron that wins often looks farther away and others
    // get a turn.
    const int32_t biasdist = dist - (bias[i] >> (kIntBiasShift - kNetBiasShift));
    if (biasdist < bestbiasd) {
      bestbiasd = biasdist;
      bestbiaspos = i;
    }
    const int32_t betafreq = freq[i] >> kBetaShift;
    freq[i] -= betafreq;
    bias[i] += betafreq << kGammaShift;
  }
  // The win is booked on the nearest neuron without bias, while the one returned for moving is the
  // nearest with bias; the two can differ.
  freq[bestpos] += kBeta;
  bias[bestpos] -= kBetaGamma;
  return bestbiaspos;
}

// Moves a channel by factor / divisor of its distance to the target: from 1600 toward 800 with 512
// / 1024 it lands on 1200.
inline void Move(int32_t& c, int32_t target, int64_t factor, int64_t divisor) {
  // C++ division truncates toward zero, as the learner's rule asks.
  c -= static_cast<int32_t>((static_cast<int64_t>(c) - target) * factor / divisor);
}

void AlterSingle(TNeuQuantNet& net, int32_t alpha, int32_t j, int32_t b, int32_t g, int32_t r) {
  auto& nr = net.network[j];
  Move(nr[0], b, alpha, kInitAlpha);
  Move(nr[1], g, alpha, kInitAlpha);
  Move(nr[2], r, alpha, kInitAlpha);
}

// Pulls the neurons less than rad places from the winner, one on each side per turn with equal
// strength. lo and hi are exclusive, so -1 and netsize mark the ends of the line. k runs from 1 to
// at most rad - 1, which keeps the read inside radpower.
void AlterNeighbours(TNeuQuantNet& net, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r) {
  int32_t lo = j - rad;
  if (lo < -1) lo = -1;
  int32_t hi = j + rad;
  if (hi > net.netsize) hi = net.netsize;
  int32_t up = j + 1, down = j - 1, k = 1;
  while (up < hi || down > lo) {
    const int32_t a = net.radpower[k++];
    if (up < hi) {
      auto& p = net.network[up++];
      Move(p[0], b, a, kAlphaRadBias);
      Move(p[1], g, a, kAlphaRadBias);
      Move(p[2], r, a, kAlphaRadBias);
    }
    if (down > lo) {
      auto& p = net.network[down--];
      Move(p[0], b, a, kAlphaRadBias);
      Move(p[1], g, a, kAlphaRadBias);
      Move(p[2], r, a, kAlphaRadBias);
    }
  }
}
}  // namespace

int32_t NeuQuantSampleFactor(int64_t pixels) {
  if (pixels < 2000) return 1;
  const int64_t f = IERound(static_cast<double>(pixels - 2000) * 13.0 / 148000.0 + 2.0);
  return static_cast<int32_t>(f < 1 ? 1 : (f > 30 ? 30 : f));
}

int32_t NeuQuantQualityToSampleFactor(int32_t quality, int64_t pixels) {
  if (quality == -1) return NeuQuantSampleFactor(pixels);
  // Qualities outside 0..100 would give factors of 0 or less (a division by
  // zero in the learner) or above 30: every quality stays within 1..30.
  const double f = (100.0 - quality) / 100.0 * 29.0;
  // Quality 90 gives 0.1 * 29 = 2.9, cut to 2, so the factor is 3.
  const int64_t s = static_cast<int64_t>(f) + 1;  // Trunc
  return static_cast<int32_t>(s < 1 ? 1 : (s > 30 ? 30 : s));
}

// lengthcount is three times the pixel count, so a prime that does not divide it shares no factor
// with the pixel count, and the walk reaches each pixel once before it repeats. A length of 1497 =
// 3 * 499 gets 491.
int32_t NeuQuantStep(int64_t lengthcount) {
  if (lengthcount % 499 != 0) return 499;
  if (lengthcount % 491 != 0) return 491;
  if (lengthcount % 487 != 0) return 487;
  return 503;
}

void NeuQuantInit(TNeuQuantNet& net, TIEBaseBitmap* source, int32_t quality, int32_t n) {
  n = IntClamp(n, 1, 256);
  net.source = source;
  net.width = source ? source->GetWidth() : 0;
  net.height = source ? source->GetHeight() : 0;
  if (net.width < 0 || net.height < 0) net.width = net.height = 0;
  const int64_t pixels = static_cast<int64_t>(net.width) * net.height;
  net.samplefac = NeuQuantQualityToSampleFactor(quality, pixels);
  net.netsize = n;
  net.maxnetpos = n - 1;
  // Below 16 neurons the scaled radius stays under 128, which NeuQuantLearn treats as no
  // neighbours; 256 neurons start with 32 places, held as 2048.
  net.initrad = n / 8;
  net.initradius = net.initrad << kRadiusBiasShift;
  net.lengthcount = pixels * 3;
  net.alphadec = 30 + (net.samplefac - 1) / 3;
  net.network.assign(static_cast<size_t>(n), {0, 0, 0, 0});
  net.bias.assign(static_cast<size_t>(n), 0);
  net.freq.assign(static_cast<size_t>(n), kIntBias / n);
  net.radpower.assign(static_cast<size_t>(net.initrad), 0);
  net.netindex.fill(0);
  for (int32_t i = 0; i < n; ++i) {
    // An even grey ramp at learning scale: 4 neurons start at 0, 1024, 2048 and 3072, the grey
    // levels 0, 64, 128 and 192.
    const int32_t v = (i << (kNetBiasShift + 8)) / n;
    net.network[i] = {v, v, v, 0};
  }
}

void NeuQuantLearn(TNeuQuantNet& net) {
  net.alphadec = 30 + (net.samplefac - 1) / 3;
  const int64_t pixels = static_cast<int64_t>(net.width) * net.height;
  if (pixels <= 0 || !net.source) return;
  // 150000 pixels at factor 15 make 10000 samples, with a shrink after each 100. An image with
  // fewer pixels than the factor yields no samples and keeps the grey ramp.
  const int64_t samplepixels = net.lengthcount / (3 * static_cast<int64_t>(net.samplefac));
  int64_t delta = samplepixels / kNCycles;
  if (delta == 0) delta = 1;
  int32_t alpha = kInitAlpha;
  int32_t radius = net.initradius;
  // A radius under 128 counts as 0, because a rad of 1 would reach no neighbour.
  int32_t rad = radius > 127 ? radius >> kRadiusBiasShift : 0;
  ComputeRadPower(net, rad, alpha);

  // The stride is prime (or not a divisor), so the positions visit the image
  // evenly. Taken modulo the pixel count: images smaller than the stride stay
  // inside the bitmap, larger ones see the same positions as one subtraction.
  const int64_t step = NeuQuantStep(net.lengthcount) % pixels;
  int64_t p = 0;
  const int32_t width = net.width;
  for (int64_t i = 0; i < samplepixels;) {
    const int32_t row = static_cast<int32_t>(p / width);
    const int32_t col = static_cast<int32_t>(p % width);
    const uint8_t* px = net.source->GetScanline(row) + static_cast<int64_t>(col) * 3;
    const int32_t b = px[0] << kNetBiasShift;
    const int32_t g = px[1] << kNetBiasShift;
    const int32_t r = px[2] << kNetBiasShift;
    const int32_t j = Contest(net, b, g, r);
    AlterSingle(net, alpha, j, b, g, r);
    if (rad > 0) AlterNeighbours(net, rad, j, b, g, r);
    p += step;
    if (p >= pixels) p -= pixels;
    ++i;
    // From a radius of 2048 the first shrink takes off 2048 / 30 = 68, leaving 1980 and a rad of
    // 30. The table depends on both alpha and rad, so it is refilled.
    if (i % delta == 0) {
      alpha -= alpha / net.alphadec;
      radius -= radius / kRadiusDec;
      rad = radius > 127 ? radius >> kRadiusBiasShift : 0;
      ComputeRadPower(net, rad, alpha);
    }
  }
}

// Rounds back to bytes: 1000 becomes (1000 + 8) >> 4 = 63. It must run just once after learning,
// since a second call would divide by 16 again.
void NeuQuantUnbias(TNeuQuantNet& net) {
  for (int32_t i = 0; i < net.netsize; ++i) {
    for (int c = 0; c < 3; ++c) net.network[i][c] = ClampByte((net.network[i][c] + (1 << (kNetBiasShift - 1))) >> kNetBiasShift);
    net.network[i][3] = i;
  }
}

void NeuQuantWritePalette(const TNeuQuantNet& net, TRGB* palette) {
  for (int32_t i = 0; i < net.netsize; ++i) {
    palette[i].b = static_cast<uint8_t>(net.network[i][0]);
    palette[i].g = static_cast<uint8_t>(net.network[i][1]);
    palette[i].r = static_cast<uint8_t>(net.network[i][2]);
  }
}

// Selection sort by green that fills netindex on the way. A green in use maps to the middle of its
// run, an unused one to the next higher neuron or, past the last run, to the last neuron. Greens
// 10, 10, 10, 40 give 0 for 0 to 9, 1 for 10 and 3 from 11 up. Greens index the table, so they
// must already be bytes.
void NeuQuantBuildIndex(TNeuQuantNet& net) {
  const int32_t n = net.netsize;
  int32_t previouscol = 0, startpos = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t smallpos = i;
    int32_t smallval = net.network[i][1];
    for (int32_t j = i + 1; j < n; ++j)
      if (net.network[j][1] < smallval) {
        smallpos = j;
        smallval = net.network[j][1];
      }
    if (smallpos != i) std::swap(net.network[i], net.network[smallpos]);
    if (smallval != previouscol) {
      net.netindex[previouscol] = (startpos + i) >> 1;
      for (int32_t c = previouscol + 1; c < smallval; ++c) net.netindex[c] = i;
      previouscol = smallval;
      startpos = i;
    }
  }
  net.netindex[previouscol] = (startpos + net.maxnetpos) >> 1;
  for (int32_t c = previouscol + 1; c < 256; ++c) net.netindex[c] = net.maxnetpos;
}

// Searches outward from the green start, up with i and down with j. A side ends once its green
// difference alone reaches the best distance, since the sort puts no closer green beyond it. Ties
// keep the neuron found first, and a net without neurons gives -1.
int32_t NeuQuantIndexOf(const TNeuQuantNet& net, uint32_t color) {
  const int32_t b = color & 0xFF, g = (color >> 8) & 0xFF, r = (color >> 16) & 0xFF;
  const int32_t n = net.netsize;
  const auto* nw = net.network.data();
  // The largest possible distance is 765, so some neuron always beats 1000.
  int32_t bestd = 1000, best = -1;
  int32_t i = net.netindex[g], j = i - 1;
  while (i < n || j >= 0) {
    if (i < n) {
      const auto& p = nw[i];
      int32_t dist = p[1] - g;
      if (dist >= bestd) {
        i = n;
      } else {
        ++i;
        // The difference is negative when g lies above all the greens, because the search then
        // starts at the last neuron.
        dist = std::abs(dist) + std::abs(p[0] - b);
        if (dist < bestd) {
          dist += std::abs(p[2] - r);
          if (dist < bestd) {
            bestd = dist;
            best = p[3];
          }
        }
      }
    }
    if (j >= 0) {
      const auto& p = nw[j];
      int32_t dist = g - p[1];
      if (dist >= bestd) {
        j = -1;
      } else {
        --j;
        dist = std::abs(dist) + std::abs(p[0] - b);
        if (dist < bestd) {
          dist += std::abs(p[2] - r);
          if (dist < bestd) {
            bestd = dist;
            best = p[3];
          }
        }
      }
    }
  }
  return best;
}

// Neurons stay fixed while a pass assigns pixels, and move to their means only afterwards. For a
// million pixels and a limit of 100000 the step grows to 4, as 1000000 / 9 is still 111111. An
// early return leaves palette untouched.
void NeuQuantRefine(TNeuQuantNet& net, TRGB* palette, int32_t passes, int64_t maxSamples) {
  const int32_t n = net.netsize;
  const int64_t pixels = static_cast<int64_t>(net.width) * net.height;
  if (n < 1 || pixels <= 0 || !net.source || passes < 1) return;
  // Every pixel of an image up to maxSamples, else every step-th pixel row by
  // row and column by column alike.
  int64_t step = 1;
  while (maxSamples > 0 && pixels / (step * step) > maxSamples) ++step;
  std::vector<int64_t> sums(static_cast<size_t>(n) * 4);
  std::vector<int32_t> slot(static_cast<size_t>(n));  // palette index -> neuron
  for (int32_t pass = 0; pass < passes; ++pass) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int64_t y = 0; y < net.height; y += step) {
      const uint8_t* row = net.source->GetScanline(static_cast<int32_t>(y));
      if (!row) continue;
      for (int64_t x = 0; x < net.width; x += step) {
        const uint8_t* px = row + x * 3;
        const uint32_t packed = px[0] | (uint32_t{px[1]} << 8) | (uint32_t{px[2]} << 16);
        const int32_t i = NeuQuantIndexOf(net, packed);
        if (i < 0 || i >= n) continue;
        int64_t* s = &sums[static_cast<size_t>(i) * 4];
        s[0] += px[0];
        s[1] += px[1];
        s[2] += px[2];
        ++s[3];
      }
    }
    // Sums are kept by palette entry but neurons lie in green order, which a rebuild can change,
    // so the mapping is made anew in each pass.
    for (int32_t k = 0; k < n; ++k) slot[static_cast<size_t>(net.network[k][3])] = k;
    bool moved = false;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t* s = &sums[static_cast<size_t>(i) * 4];
      if (s[3] == 0) continue;
      auto& neuron = net.network[slot[static_cast<size_t>(i)]];
      for (int c = 0; c < 3; ++c) {
        const int32_t mean = static_cast<int32_t>((s[c] * 2 + s[3]) / (s[3] * 2));  // rounded
        moved |= neuron[c] != mean;
        neuron[c] = mean;
      }
    }
    // New means can break the green order that the search relies on.
    NeuQuantBuildIndex(net);
    // Unchanged neurons would collect the same pixels again, so further passes could change
    // nothing.
    if (!moved) break;
  }
  for (int32_t k = 0; k < n; ++k) {
    TRGB& e = palette[net.network[k][3]];
    e.b = static_cast<uint8_t>(net.network[k][0]);
    e.g = static_cast<uint8_t>(net.network[k][1]);
    e.r = static_cast<uint8_t>(net.network[k][2]);
  }
}

// The palette is copied out after the scaling and before the sort, the only point where position i
// is entry i in byte range. The net borrows source, so the bitmap must outlive any later
// NeuQuantRefine.
std::unique_ptr<TNeuQuantNet> NeuQuantQuantize(TIEBaseBitmap* source, TRGB* palette, int32_t quality, int32_t n) {
  auto net = std::make_unique<TNeuQuantNet>();
  NeuQuantInit(*net, source, quality, n);
  NeuQuantLearn(*net);
  NeuQuantUnbias(*net);
  NeuQuantWritePalette(*net, palette);
  NeuQuantBuildIndex(*net);
  return net;
}

void NeuQuantDestroy(std::unique_ptr<TNeuQuantNet>& net) { net.reset(); }
