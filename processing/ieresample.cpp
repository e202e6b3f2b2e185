/*
 * Resizes bitmaps. For the kernel filters, each output column and row gets a window of source
 * samples with fixed-point weights; a horizontal pass brings every source row to the output width
 * in a work buffer, then a vertical pass blends work rows into output rows. ResampleBitmap picks
 * the routine by filter and format and treats the alpha plane after the pixels; Resample and
 * ResampleTo work out a size and go through it. Passes may be split into bands of rows on worker
 * threads, which only publish a percentage under a mutex while the calling thread raises the
 * progress event.
 */
#include "processing/ieresample.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Turns on the vector row routines below; without it the portable forms do all the work.
#define IE_RESAMPLE_X86 1
#endif

#include "core/iemask.h"
#include "core/iethreadpool.h"
#include "core/ieturn.h"
#include "core/ieutils.h"
#include "core/ieworkbitmap.h"
#include "processing/ieresamplers.h"
#include "processing/vizidadproc.h"

// ---------------------------------------------------------------- kernels

double TriangleKernel(double x) {
  // Neighbouring samples share the weight by distance: a point 0.25 past a sample takes 0.75 of it
  // and 0.25 of the next.
  const double t = std::fabs(x);
  return t < 1.0 ? 1.0 - t : 0.0;
}

double HermiteKernel(double x) {
  const double t = std::fabs(x);
  // The cubic 2t^3 - 3t^2 + 1, flat at t = 0 and t = 1, so it passes through the samples without a
  // kink. At t = 0.5 it gives 0.5.
  return t < 1.0 ? (2.0 * t - 3.0) * t * t + 1.0 : 0.0;
}

double BellKernel(double x) {
  const double t = std::fabs(x);
  // Quadratic B-spline; the two pieces meet at t = 0.5 with the value 0.5. Its centre is 0.75 and
  // not 1, so it softens even where output and source points coincide.
  if (t < 0.5) return 0.75 - t * t;
  if (t < 1.5) return 0.5 * (t - 1.5) * (t - 1.5);
  return 0.0;
}

double BSplineKernel(double x) {
  const double t = std::fabs(x);
  // Cubic B-spline: 2/3 at the centre, and both pieces give 1/6 at t = 1. It has no negative part,
  // so it blurs but does not overshoot.
  if (t < 1.0) return 0.5 * t * t * t - t * t + 2.0 / 3.0;
  if (t < 2.0) return (2.0 - t) * (2.0 - t) * (2.0 - t) / 6.0;
  return 0.0;
}

double SincKernel(double x) {
  // Without this case the centre would be 0 / 0.
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return std::sin(px) / px;
}

double Lanczos3Kernel(double x) {
  const double t = std::fabs(x);
  // The sinc is faded out by a three times wider one that reaches zero at t = 3. Some weights are
  // negative, so sums may leave the sample range and need the clamp after the shift.
  return t < 3.0 ? SincKernel(t) * SincKernel(t / 3.0) : 0.0;
}

double MitchellKernel(double x) {
  const double t = std::fabs(x);
  // Mitchell-Netravali cubic with B = C = 1/3; both pieces give 1/18 at t = 1. The outer piece
  // dips below zero.
  if (t < 1.0) return (7.0 * t * t * t - 12.0 * t * t + 16.0 / 3.0) / 6.0;
  if (t < 2.0) return (-(7.0 / 3.0) * t * t * t + 12.0 * t * t - 20.0 * t + 32.0 / 3.0) / 6.0;
  return 0.0;
}

// Open at one end and closed at the other, so a sample exactly half a pixel away is taken from one
// side only and not counted twice.
double BoxKernel(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

double LinearKernel(double x) {
  // Gives the same values as TriangleKernel, written as two signed halves.
  if (x >= -1.0 && x < 0.0) return x + 1.0;
  if (x >= 0.0 && x < 1.0) return 1.0 - x;
  return 0.0;
}

// Indexed directly by the filter's value, so its order must follow the enumeration. IsKernelFilter
// has to be asked first, as entry 0 holds no function. The number is the half-width searched for
// samples at a scale of 1 or more; it may exceed the kernel's reach, since zero weights are
// trimmed later.
const TResampleKernel ResampleKernelTable[9] = {
    {nullptr, 0.0},        {TriangleKernel, 1.0}, {HermiteKernel, 1.0},  {BellKernel, 1.5},  {BSplineKernel, 2.0},
    {Lanczos3Kernel, 3.0}, {MitchellKernel, 2.0}, {BoxKernel, 1.0},      {LinearKernel, 1.0},
};

// ---------------------------------------------------------------- contribution lists

namespace {

// With 14 bits the weight 1.0 is 16384, which leaves a 16-bit weight room for values just under
// 2.0 and down to -2.0. 30 bits leave the same room in 32.
constexpr int32_t kShortUnitBits = 14;
constexpr int32_t kWideUnitBits = 30;
// Longest window kept in 16-bit weights: 32 weights, each off by at most one
// unit of 2^-14 after normalising, keep 8-bit results within half a level.
constexpr int32_t kShortMaxCount = 32;

bool IsKernelFilter(TResampleFilter f) { return f >= rfTriangle && f <= rfLinear; }

// Mirrored index of j at the edges of n pixels, then clamped.
int32_t MirrorIndex(int64_t j, int32_t n) {
  // With n = 5, index -2 becomes 2, 5 becomes 4 and 6 becomes 3.
  if (j < 0) j = -j;
  else if (j >= n) j = 2 * int64_t{n} - 1 - j;
  // One reflection is not enough when the window is longer than the image: with n = 3, index -7
  // becomes 7 and is held at 2.
  if (j < 0) return 0;
  if (j >= n) return n - 1;
  return static_cast<int32_t>(j);
}

}  // namespace

bool BuildResampleContribs(TResampleContribs& out, int32_t n, int32_t m, TResampleFilter filter, bool wide) {
  if (!IsKernelFilter(filter) || n <= 0 || m <= 0) return false;
  const TResampleKernel& k = ResampleKernelTable[filter];
  // Lines up the centres of the first and last pixels of both sides: n = 5 to m = 9 gives a scale
  // of 2, and output 8 falls on source 4. With a single pixel on either side that formula would
  // give 0 or divide by 0, so the plain ratio is used.
  const double scale = (n == 1 || m == 1) ? double(m) / n : double(m - 1) / (n - 1);
  const bool reduce = scale < 1.0;
  // When reducing, the kernel is stretched so that every source sample under an output pixel
  // counts. At scale 0.5 a support of 1 becomes a half-width of 2, and distances are divided by r
  // = 2 before the kernel sees them.
  const double r = reduce ? 1.0 / scale : 1.0;
  const double halfWidth = reduce ? k.Support / scale : k.Support;

  // Pass 1: each window in doubles, the mirrored samples folded onto the pixels
  // they repeat, zero weights trimmed from both ends.
  std::vector<double> values;
  std::vector<int64_t> offsets(static_cast<size_t>(m) + 1);
  out.Lists.assign(static_cast<size_t>(m), {});
  std::vector<double> window;
  int32_t longest = 1;
  for (int32_t i = 0; i < m; ++i) {
    // Position of output sample i among the source samples.
    const double c = i / scale;
    const int64_t lo = static_cast<int64_t>(std::floor(c - halfWidth));
    const int64_t hi = static_cast<int64_t>(std::ceil(c + halfWidth));
    // The first loop only finds which real pixels the mirrored window touches; the second adds up
    // the weights. Two loops are needed because mirroring at an edge can send several j to one
    // pixel.
    int32_t first = n, last = -1;
    for (int64_t j = lo; j <= hi; ++j) {
      const int32_t idx = MirrorIndex(j, n);
      first = std::min(first, idx);
      last = std::max(last, idx);
    }
    window.assign(static_cast<size_t>(last - first + 1), 0.0);
    for (int64_t j = lo; j <= hi; ++j) {
      const double x = reduce ? (c - static_cast<double>(j)) / r : c - static_cast<double>(j);
      const double w = k.Kernel(x);
      // Added and not assigned: at the edges a pixel receives its own weight and that of its
      // mirrored copies.
      if (w != 0.0) window[static_cast<size_t>(MirrorIndex(j, n) - first)] += w;
    }
    // Only the ends are trimmed, so zeros inside a window stay and the window remains one
    // contiguous run. Shorter windows mean fewer multiplications and may keep the whole table
    // within the 16-bit limit.
    size_t a = 0, b = window.size();
    while (a < b && window[a] == 0.0) ++a;
    while (b > a && window[b - 1] == 0.0) --b;
    double sum = 0;
    for (size_t t = a; t < b; ++t) sum += window[t];
    offsets[static_cast<size_t>(i)] = static_cast<int64_t>(values.size());
    // Dividing by a sum of nearly zero would blow the weights up, so such a window is replaced by
    // a single pixel of weight 1.
    if (a == b || !(sum > 1e-12)) {
      // No weight at all: the nearest pixel.
      const int32_t idx = MirrorIndex(static_cast<int64_t>(std::floor(c + 0.5)), n);
      out.Lists[static_cast<size_t>(i)] = {idx, 1};
      values.push_back(1.0);
    } else {
      out.Lists[static_cast<size_t>(i)] = {first + static_cast<int32_t>(a), static_cast<int32_t>(b - a)};
      // Dividing by the sum makes the weights add up to 1, so an area of one flat colour keeps its
      // level.
      for (size_t t = a; t < b; ++t) values.push_back(window[t] / sum);
    }
    longest = std::max(longest, out.Lists[static_cast<size_t>(i)].Count);
  }
  offsets[static_cast<size_t>(m)] = static_cast<int64_t>(values.size());

  // Pass 2: fixed point, each window summing exactly to the unit (largest remainders).
  out.OutputLength = m;
  // One long window is enough to make the whole table wide, since the table has a single weight
  // format.
  out.Wide = wide || longest > kShortMaxCount;
  out.UnitBits = out.Wide ? kWideUnitBits : kShortUnitBits;
  // Rounded up to a multiple of 8, so 5 taps take 8 slots and 9 take 16. The unused slots stay
  // zero, and the horizontal vector rows rely on that: they read weights in whole groups and so
  // run past Count.
  out.Stride = (longest + 7) / 8 * 8;
  const int64_t unit = int64_t{1} << out.UnitBits;
  std::vector<int64_t> fixed;
  std::vector<double> rest;
  std::vector<int32_t> order;
  auto quantise = [&](int32_t i) {
    const int32_t cnt = out.Lists[static_cast<size_t>(i)].Count;
    const double* v = values.data() + offsets[static_cast<size_t>(i)];
    fixed.resize(static_cast<size_t>(cnt));
    rest.resize(static_cast<size_t>(cnt));
    int64_t total = 0;
    for (int32_t t = 0; t < cnt; ++t) {
      // Floor each weight, then hand the missing units to the largest remainders. Three weights of
      // 1/3 at a unit of 16384 give 5461 each, 16383 in all; the missing unit goes to the first,
      // making 5462, 5461, 5461.
      const double q = v[t] * static_cast<double>(unit);
      const double f = std::floor(q);
      fixed[static_cast<size_t>(t)] = static_cast<int64_t>(f);
      rest[static_cast<size_t>(t)] = q - f;
      total += static_cast<int64_t>(f);
    }
    int64_t missing = unit - total;
    order.resize(static_cast<size_t>(cnt));
    std::iota(order.begin(), order.end(), 0);
    // A stable sort gives ties to the earlier tap, so equal windows always get equal weights.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t x, int32_t y) { return rest[static_cast<size_t>(x)] > rest[static_cast<size_t>(y)]; });
    // Wraps round when more units are missing than there are taps; a window has at least one tap,
    // so the modulo is defined.
    for (int32_t t = 0; missing != 0; t = (t + 1) % cnt) {
      const int64_t step = missing > 0 ? 1 : -1;
      fixed[static_cast<size_t>(order[static_cast<size_t>(t)])] += step;
      missing -= step;
    }
  };
  if (!out.Wide) {
    // 16-bit weights unless one of them does not fit.
    out.Weights16.assign(static_cast<size_t>(m) * static_cast<size_t>(out.Stride), 0);
    bool fits = true;
    for (int32_t i = 0; i < m && fits; ++i) {
      quantise(i);
      int16_t* w = out.Weights16.data() + static_cast<int64_t>(i) * out.Stride;
      for (size_t t = 0; t < fixed.size(); ++t) {
        if (fixed[t] < -32768 || fixed[t] > 32767) {
          fits = false;
          break;
        }
        w[t] = static_cast<int16_t>(fixed[t]);
      }
    }
    if (fits) return true;
    out.Weights16.clear();
    out.Wide = true;
    out.UnitBits = kWideUnitBits;
  }
  out.Weights32.assign(static_cast<size_t>(m) * static_cast<size_t>(out.Stride), 0);
  const int64_t wideUnit = int64_t{1} << out.UnitBits;
  (void)wideUnit;
  for (int32_t i = 0; i < m; ++i) {
    quantise(i);
    int32_t* w = out.Weights32.data() + static_cast<int64_t>(i) * out.Stride;
    for (size_t t = 0; t < fixed.size(); ++t) w[t] = static_cast<int32_t>(fixed[t]);
  }
  return true;
}

// ---------------------------------------------------------------- pass kernels

std::atomic<int32_t> IEResampleVectorLevel{2};

namespace {

// Each pass divides its fixed-point sums by the unit rounding to the nearest
// level, ties to even (a truncating pass left the picture on average half a
// level dark): sum + half - 1 + (the floored quotient's low bit), then the
// shift. Both the scalar and the vector forms below.
inline int32_t HalfUnitLess1(int32_t bits) { return (int32_t{1} << (bits - 1)) - 1; }

inline int64_t RoundShift(int64_t sum, int32_t bits) {
  // With bits = 2 the unit is 4: a sum of 6 (1.5) gives (6 + 1 + 1) >> 2 = 2, a sum of 10 (2.5)
  // gives (10 + 1 + 0) >> 2 = 2, and a sum of 2 (0.5) gives 0.
  return (sum + HalfUnitLess1(bits) + ((sum >> bits) & 1)) >> bits;
}

template <typename T>
inline T ClampShift(int64_t sum, int32_t bits, int32_t maxValue) {
  // Kernels with negative parts can push a sum below 0 or above the top level near sharp edges;
  // without the clamp the cast would wrap round.
  const int64_t v = RoundShift(sum, bits);
  return static_cast<T>(v < 0 ? 0 : (v > maxValue ? maxValue : v));
}

// One row of the horizontal pass, portable form: C channels of type T.
template <typename T, int C>
void HorizRowScalar(const T* src, T* dst, const TResampleContribs& cb, int32_t maxValue) {
  const int32_t bits = cb.UnitBits;
  for (int32_t i = 0; i < cb.OutputLength; ++i) {
    const TResampleContribList& l = cb.Lists[static_cast<size_t>(i)];
    const T* p = src + static_cast<int64_t>(l.First) * C;
    int64_t s[C] = {};
    if (cb.Wide) {
      const int32_t* w = cb.W32(i);
      for (int32_t k = 0; k < l.Count; ++k)
        for (int c = 0; c < C; ++c) s[c] += int64_t{w[k]} * p[k * C + c];
    } else {
      const int16_t* w = cb.W16(i);
      // 32 bits are enough here: at most 32 taps of a 16-bit weight and an 8-bit sample stay below
      // 2^28. Two-byte samples do not come this way, as ResampleTwoPass asks for wide weights for
      // them.
      int32_t s32[C] = {};
      for (int32_t k = 0; k < l.Count; ++k)
        for (int c = 0; c < C; ++c) s32[c] += int32_t{w[k]} * p[k * C + c];
      for (int c = 0; c < C; ++c) s[c] = s32[c];
    }
    for (int c = 0; c < C; ++c) dst[static_cast<int64_t>(i) * C + c] = ClampShift<T>(s[c], bits, maxValue);
  }
}

// Any channel count.
template <typename T>
void HorizRowScalarN(const T* src, T* dst, const TResampleContribs& cb, int32_t channels, int32_t maxValue) {
  const int32_t bits = cb.UnitBits;
  for (int32_t i = 0; i < cb.OutputLength; ++i) {
    const TResampleContribList& l = cb.Lists[static_cast<size_t>(i)];
    const T* p = src + static_cast<int64_t>(l.First) * channels;
    for (int32_t c = 0; c < channels; ++c) {
      int64_t s = 0;
      for (int32_t k = 0; k < l.Count; ++k) s += cb.Weight(i, k) * p[static_cast<int64_t>(k) * channels + c];
      dst[static_cast<int64_t>(i) * channels + c] = ClampShift<T>(s, bits, maxValue);
    }
  }
}

#ifdef IE_RESAMPLE_X86
inline __m128i RoundShiftSse2(__m128i v, __m128i count, __m128i halfLess1) {
  // The same rounding as RoundShift in four 32-bit lanes; the two must agree, because one row can
  // be finished partly by vector and partly by scalar code.
  const __m128i odd = _mm_and_si128(_mm_sra_epi32(v, count), _mm_set1_epi32(1));
  return _mm_sra_epi32(_mm_add_epi32(v, _mm_add_epi32(halfLess1, odd)), count);
}

__attribute__((target("avx2"))) inline __m256i RoundShiftAvx2(__m256i v, __m128i count, __m256i halfLess1) {
  const __m256i odd = _mm256_and_si256(_mm256_sra_epi32(v, count), _mm256_set1_epi32(1));
  return _mm256_sra_epi32(_mm256_add_epi32(v, _mm256_add_epi32(halfLess1, odd)), count);
}

// One output pixel of three 8-bit channels, 16-bit weights, without vectors
// (the windows at the row's end, where a vector load would pass it).
inline void PixelC3(const uint8_t* p, const int16_t* w, int32_t count, int32_t bits, uint8_t* d) {
  int32_t s0 = 0, s1 = 0, s2 = 0;
  for (int32_t k = 0; k < count; ++k) {
    s0 += w[k] * p[3 * k];
    s1 += w[k] * p[3 * k + 1];
    s2 += w[k] * p[3 * k + 2];
  }
  d[0] = ClampShift<uint8_t>(s0, bits, 255);
  d[1] = ClampShift<uint8_t>(s1, bits, 255);
  d[2] = ClampShift<uint8_t>(s2, bits, 255);
}

// Three 8-bit channels, 16-bit weights: two taps per multiply-add. The 16
// bytes loaded at a pixel hold it and the next one; their channels are spread
// to 16-bit pairs (c of pixel k, c of pixel k + 1) for pmaddwd.
__attribute__((target("ssse3"))) void HorizRowC3Ssse3(const uint8_t* src, int32_t sourceWidth, uint8_t* dst,
                                                     const TResampleContribs& cb) {
  // An index of -1 writes a zero byte, which widens each sample to 16 bits. The last four bytes
  // stay zero, so the fourth lane sums to nothing.
  const __m128i spread = _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
  const int64_t rowBytes = int64_t{sourceWidth} * 3;
  const int32_t bits = cb.UnitBits;
  for (int32_t i = 0; i < cb.OutputLength; ++i) {
    const TResampleContribList& l = cb.Lists[static_cast<size_t>(i)];
    const int16_t* w = cb.W16(i);
    // Rounded up: 5 taps make 3 pairs, and the sixth weight is a zero from the table's padding, so
    // the extra pixel read adds nothing.
    const int32_t pairs = (l.Count + 1) / 2;
    const uint8_t* p = src + int64_t{l.First} * 3;
    // Each step uses 6 bytes but loads 16, so the last load must still end inside the row. For a
    // row of 10 pixels (30 bytes) and 4 taps, First = 2 needs 6 + 6 + 16 = 28 bytes and fits;
    // First = 3 needs 31 and takes the scalar path.
    if (int64_t{l.First} * 3 + int64_t{pairs - 1} * 6 + 16 <= rowBytes) {
      __m128i acc = _mm_setzero_si128();
      for (int32_t q = 0; q < pairs; ++q) {
        const __m128i px = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q * 6)), spread);
        int32_t pair;
        // Two neighbouring 16-bit weights travel as one 32-bit value copied to all lanes, so the
        // multiply-add forms w[k] * p[k] + w[k + 1] * p[k + 1] for each channel.
        std::memcpy(&pair, w + 2 * q, 4);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_set1_epi32(pair)));
      }
      // Round, then saturate to 0..255 (packs then packus).
      acc = RoundShiftSse2(acc, _mm_cvtsi32_si128(bits), _mm_set1_epi32(HalfUnitLess1(bits)));
      acc = _mm_packs_epi32(acc, acc);
      acc = _mm_packus_epi16(acc, acc);
      const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
      uint8_t* d = dst + int64_t{i} * 3;
      // Stored byte by byte: a 4-byte store would touch the next pixel and, at the last one, run
      // past the row.
      d[0] = static_cast<uint8_t>(v);
      d[1] = static_cast<uint8_t>(v >> 8);
      d[2] = static_cast<uint8_t>(v >> 16);
    } else {
      PixelC3(p, w, l.Count, bits, dst + int64_t{i} * 3);
    }
  }
}

// One 8-bit channel, 16-bit weights: eight taps per multiply-add.
void HorizRowC1Sse2(const uint8_t* src, int32_t sourceWidth, uint8_t* dst, const TResampleContribs& cb) {
  const __m128i zero = _mm_setzero_si128();
  const int32_t bits = cb.UnitBits;
  for (int32_t i = 0; i < cb.OutputLength; ++i) {
    const TResampleContribList& l = cb.Lists[static_cast<size_t>(i)];
    const int16_t* w = cb.W16(i);
    const uint8_t* p = src + l.First;
    const int32_t groups = (l.Count + 7) / 8;
    int32_t s;
    // Whole groups of eight samples are read, so the rounded-up window has to fit in the row; the
    // surplus samples meet zero weights. Windows too near the end are summed tap by tap.
    if (l.First + groups * 8 <= sourceWidth) {
      __m128i acc = zero;
      for (int32_t q = 0; q < groups; ++q) {
        const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + q * 8)), zero);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + q * 8))));
      }
      // Adds the four lanes together: first the two halves, then the two neighbours, leaving the
      // total in the lowest lane.
      acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
      acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
      s = _mm_cvtsi128_si32(acc);
    } else {
      s = 0;
      for (int32_t k = 0; k < l.Count; ++k) s += w[k] * p[k];
    }
    dst[i] = ClampShift<uint8_t>(s, bits, 255);
  }
}

// Vertical pass over bytes, 16-bit weights: sixteen outputs at a time, two
// rows per multiply-add, the sums kept in registers across the window.
// Row pointers are read at offset + x; dst and length start at that offset.
void VertRowSse2(const uint8_t* const* rows, const int16_t* w, int32_t count, uint8_t* dst, int64_t length,
                 int32_t bits, int64_t offset = 0) {
  const __m128i zero = _mm_setzero_si128();
  const int32_t pairs = count / 2;
  int64_t x = 0;
  for (; x + 16 <= length; x += 16) {
    __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (int32_t q = 0; q < pairs; ++q) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * q] + offset + x));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * q + 1] + offset + x));
      int32_t pair;
      std::memcpy(&pair, w + 2 * q, 4);
      const __m128i wv = _mm_set1_epi32(pair);
      // Interleaving the two rows by byte and then widening with zeros puts the samples of both
      // rows at one x side by side, as the multiply-add needs. a0 to a3 hold the sums of four
      // outputs each, in order.
      const __m128i lo = _mm_unpacklo_epi8(r0, r1);
      const __m128i hi = _mm_unpackhi_epi8(r0, r1);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wv));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wv));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wv));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wv));
    }
    // An odd last row is paired with zeros. Unlike the horizontal rows, this code cannot round the
    // count up, because rows holds valid pointers for count entries only.
    if (count & 1) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[count - 1] + offset + x));
      const __m128i wv = _mm_set1_epi32(static_cast<uint16_t>(w[count - 1]));
      const __m128i lo = _mm_unpacklo_epi8(r0, zero);
      const __m128i hi = _mm_unpackhi_epi8(r0, zero);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(lo, zero), wv));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(lo, zero), wv));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(hi, zero), wv));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(hi, zero), wv));
    }
    const __m128i s = _mm_cvtsi32_si128(bits);
    const __m128i half = _mm_set1_epi32(HalfUnitLess1(bits));
    a0 = RoundShiftSse2(a0, s, half);
    a1 = RoundShiftSse2(a1, s, half);
    a2 = RoundShiftSse2(a2, s, half);
    a3 = RoundShiftSse2(a3, s, half);
    // The signed pack followed by the unsigned one clamps to 0..255, as ClampShift does, and keeps
    // the sixteen outputs in order.
    const __m128i v = _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), v);
  }
  // The columns left over after the last full group, with the same rounding.
  for (; x < length; ++x) {
    int32_t s = 0;
    for (int32_t k = 0; k < count; ++k) s += w[k] * rows[k][offset + x];
    dst[x] = ClampShift<uint8_t>(s, bits, 255);
  }
}

// The same with AVX2: four taps per multiply-add, the 16 bytes at a pixel
// spread to both lanes (pixels k, k + 1 in the low lane, k + 2, k + 3 in the high).
__attribute__((target("avx2"))) void HorizRowC3Avx2(const uint8_t* src, int32_t sourceWidth, uint8_t* dst,
                                                   const TResampleContribs& cb) {
  const __m256i spread = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,  //
                                          6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
  // Four weights are loaded as two 32-bit pairs; the first pair fills the low lane and the second
  // the high one, matching the pixels that spread puts there.
  const __m256i pairIndex = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const int64_t rowBytes = int64_t{sourceWidth} * 3;
  const int32_t bits = cb.UnitBits;
  for (int32_t i = 0; i < cb.OutputLength; ++i) {
    const TResampleContribList& l = cb.Lists[static_cast<size_t>(i)];
    const int16_t* w = cb.W16(i);
    const int32_t quads = (l.Count + 3) / 4;
    const uint8_t* p = src + int64_t{l.First} * 3;
    uint8_t* d = dst + int64_t{i} * 3;
    // A step uses 12 bytes and loads 16, so the bound is checked on the last load, as in the SSSE3
    // form.
    if (int64_t{l.First} * 3 + int64_t{quads - 1} * 12 + 16 <= rowBytes) {
      __m256i acc = _mm256_setzero_si256();
      for (int32_t q = 0; q < quads; ++q) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q * 12));
        const __m256i px = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(raw), spread);
        const __m256i wv = _mm256_permutevar8x32_epi32(
            _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 4 * q))), pairIndex);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(px, wv));
      }
      // The low lane holds the sums for taps 0 and 1 of each group and the high lane those for
      // taps 2 and 3; together they are the pixel's full sums.
      __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
      sum = RoundShiftSse2(sum, _mm_cvtsi32_si128(bits), _mm_set1_epi32(HalfUnitLess1(bits)));
      sum = _mm_packs_epi32(sum, sum);
      sum = _mm_packus_epi16(sum, sum);
      const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
      d[0] = static_cast<uint8_t>(v);
      d[1] = static_cast<uint8_t>(v >> 8);
      d[2] = static_cast<uint8_t>(v >> 16);
    } else {
      PixelC3(p, w, l.Count, bits, d);
    }
  }
  _mm256_zeroupper();
}

// Vertical pass with AVX2: 32 outputs at a time.
__attribute__((target("avx2"))) void VertRowAvx2(const uint8_t* const* rows, const int16_t* w, int32_t count,
                                                uint8_t* dst, int64_t length, int32_t bits) {
  const __m256i zero = _mm256_setzero_si256();
  const int32_t pairs = count / 2;
  const __m128i shift = _mm_cvtsi32_si128(bits);
  const __m256i half = _mm256_set1_epi32(HalfUnitLess1(bits));
  int64_t x = 0;
  for (; x + 32 <= length; x += 32) {
    __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (int32_t q = 0; q < pairs; ++q) {
      const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * q] + x));
      const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * q + 1] + x));
      int32_t pair;
      std::memcpy(&pair, w + 2 * q, 4);
      const __m256i wv = _mm256_set1_epi32(pair);
      const __m256i lo = _mm256_unpacklo_epi8(r0, r1);
      const __m256i hi = _mm256_unpackhi_epi8(r0, r1);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wv));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wv));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wv));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wv));
    }
    if (count & 1) {
      const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[count - 1] + x));
      const __m256i wv = _mm256_set1_epi32(static_cast<uint16_t>(w[count - 1]));
      const __m256i lo = _mm256_unpacklo_epi8(r0, zero);
      const __m256i hi = _mm256_unpackhi_epi8(r0, zero);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi16(lo, zero), wv));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi16(lo, zero), wv));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi16(hi, zero), wv));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi16(hi, zero), wv));
    }
    a0 = RoundShiftAvx2(a0, shift, half);
    a1 = RoundShiftAvx2(a1, shift, half);
    a2 = RoundShiftAvx2(a2, shift, half);
    a3 = RoundShiftAvx2(a3, shift, half);
    // Per lane the same order as the SSE form: the packs keep each 128-bit lane apart.
    const __m256i v = _mm256_packus_epi16(_mm256_packs_epi32(a0, a1), _mm256_packs_epi32(a2, a3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), v);
  }
  // Clean upper register halves before any SSE code runs (the compiler does
  // not always insert it in a function with its own target), else every later
  // SSE instruction of the thread pays for the mixed state.
  _mm256_zeroupper();
  // Up to 31 outputs remain. dst is moved on by x, while the row pointers stay and x goes along as
  // the offset; the call handles sixteen at once if it can, then single ones.
  VertRowSse2(rows, w, count, dst + x, length - x, bits, x);
}

bool HaveAvx2() {
  // The processor is asked once, but the level is read at every call, so lowering
  // IEResampleVectorLevel takes effect on the next row: 2 allows AVX2, 1 stops at SSSE3 and SSE2,
  // 0 leaves the portable code.
  static const bool have = __builtin_cpu_supports("avx2");
  return have && IEResampleVectorLevel.load(std::memory_order_relaxed) >= 2;
}

bool HaveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have && IEResampleVectorLevel.load(std::memory_order_relaxed) >= 1;
}
bool HaveSse2() { return IEResampleVectorLevel.load(std::memory_order_relaxed) >= 1; }
#endif

template <typename T>
void VertRowScalar(const uint8_t* const* rows, const TResampleContribs& cb, int32_t j, uint8_t* dstBytes,
                   int64_t length, int32_t maxValue) {
  // length counts samples of type T, not bytes, and covers all channels of the row.
  const TResampleContribList& l = cb.Lists[static_cast<size_t>(j)];
  T* dst = reinterpret_cast<T*>(dstBytes);
  for (int64_t x = 0; x < length; ++x) {
    int64_t s = 0;
    for (int32_t k = 0; k < l.Count; ++k) s += cb.Weight(j, k) * reinterpret_cast<const T*>(rows[k])[x];
    dst[x] = ClampShift<T>(s, cb.UnitBits, maxValue);
  }
}

}  // namespace

// ---------------------------------------------------------------- the engine

std::atomic<int32_t> IEResampleThreadCount{0};

namespace {
// One flag for each thread, so a guard on one thread does not change how others resample.
thread_local bool tResampleOnThisThread = false;
}  // namespace

// The old value is saved and restored, so guards may be nested: the inner one ending does not lift
// the outer one.
TIEResampleOnThisThread::TIEResampleOnThisThread() : fSaved(tResampleOnThisThread) { tResampleOnThisThread = true; }

TIEResampleOnThisThread::~TIEResampleOnThisThread() { tResampleOnThisThread = fSaved; }

int32_t IEResampleThreads() {
  // The thread's own flag wins over the configured count, and a count of 0 or less means one
  // thread per processor core.
  if (tResampleOnThisThread) return 1;
  const int32_t n = IEResampleThreadCount.load();
  return n > 0 ? n : std::max(1, IEGetProcessorCoreCount());
}

std::vector<TResampleRowBand> ResampleSplitRows(int32_t rows, int32_t threads) {
  std::vector<TResampleRowBand> bands;
  if (rows <= 0) return bands;
  // No more bands than rows, so none is empty. The last band takes the remainder: 10 rows on 4
  // threads give 2, 2, 2 and 4.
  threads = std::max(1, std::min(threads, rows));
  const int32_t u = rows / threads;
  for (int32_t t = 0; t < threads; ++t) {
    const int32_t first = t * u;
    bands.push_back({first, t == threads - 1 ? rows - first : u});
  }
  return bands;
}

// The state of one call of the two-pass engine, shared with its workers.
struct TResampleEngine {
  // Borrowed from the caller of ResampleTwoPass, so it has to outlive both passes.
  const TResampleRows* Rows = nullptr;
  TResampleContribs Horiz, Vert;
  std::vector<uint8_t*> WorkRows;
  int32_t MaxValue = 255;
  double Factor = 0;  // per cent per row of the two passes
  bool Report = false;

  // Progress handed from the workers to the calling thread.
  std::mutex M;
  std::condition_variable CV;
  // Bands not finished yet; it and the two fields after it are guarded by M.
  int32_t Running = 0;
  int32_t Published = -1;
  bool Changed = false;
  std::atomic<int32_t> VertDone{0};
  // Highest percentage claimed so far in the vertical pass. It lets most rows skip the mutex.
  std::atomic<int32_t> VertPublished{-1};

  void Publish(int32_t per) {
    {
      std::lock_guard<std::mutex> g(M);
      // Only a higher percentage passes, so progress does not run backwards when threads finish
      // out of order. A value may be overwritten before the caller wakes, and then only the newest
      // is reported.
      if (per <= Published) return;
      Published = per;
      Changed = true;
    }
    CV.notify_one();
  }
  void WorkerDone() {
    std::lock_guard<std::mutex> g(M);
    --Running;
    CV.notify_one();  // while holding the lock: the caller may free this right after
  }

  void HorizRows(int32_t first, int32_t count, int32_t index, int32_t threads) {
    const TResampleRows& io = *Rows;
    std::vector<uint8_t> scratch;
    int32_t last = -1;
    for (int32_t y = first; y < first + count; ++y) {
      const uint8_t* src = io.SourceRow(y, scratch);
      uint8_t* dst = WorkRows[static_cast<size_t>(y)];
      if (src) HorizRow(src, dst);
      if (Report && index == 0) {
        // Only the first band reports, and each of its rows stands for one row in every band. With
        // 100 source and 100 output rows on 4 threads, row 24 gives (24 * 4 + 1) * 100 / 200.5,
        // that is 48.
        const int32_t per = static_cast<int32_t>((static_cast<double>(y) * threads + 1) * Factor);
        if (per != last) {
          last = per;
          Publish(per);
        }
      }
    }
  }

  void HorizRow(const uint8_t* src, uint8_t* dst) {
    const TResampleRows& io = *Rows;
    // Two-byte samples have wide weights, which the vector rows cannot read, so they go to the
    // portable forms. The one- and three-channel cases have a fixed channel count the compiler can
    // unroll.
    if (io.SampleBytes == 2) {
      const auto* s = reinterpret_cast<const uint16_t*>(src);
      auto* d = reinterpret_cast<uint16_t*>(dst);
      if (io.Channels == 1) HorizRowScalar<uint16_t, 1>(s, d, Horiz, MaxValue);
      else if (io.Channels == 3) HorizRowScalar<uint16_t, 3>(s, d, Horiz, MaxValue);
      else HorizRowScalarN<uint16_t>(s, d, Horiz, io.Channels, MaxValue);
      return;
    }
#ifdef IE_RESAMPLE_X86
    // Widest instruction set first. The weights are read as 16-bit pairs, hence the test of Wide.
    // Each form computes the same sums and rounding, so the choice changes speed and not pixels.
    if (!Horiz.Wide && io.Channels == 3 && HaveAvx2()) {
      HorizRowC3Avx2(src, io.SourceWidth, dst, Horiz);
      return;
    }
    if (!Horiz.Wide && io.Channels == 3 && HaveSsse3()) {
      HorizRowC3Ssse3(src, io.SourceWidth, dst, Horiz);
      return;
    }
    if (!Horiz.Wide && io.Channels == 1 && HaveSse2()) {
      HorizRowC1Sse2(src, io.SourceWidth, dst, Horiz);
      return;
    }
#endif
    if (io.Channels == 1) HorizRowScalar<uint8_t, 1>(src, dst, Horiz, MaxValue);
    else if (io.Channels == 3) HorizRowScalar<uint8_t, 3>(src, dst, Horiz, MaxValue);
    else HorizRowScalarN<uint8_t>(src, dst, Horiz, io.Channels, MaxValue);
  }

  // Output rows first .. first + count - 1; reports on the calling thread when
  // onCaller, else publishes.
  void VertRows(int32_t first, int32_t count, bool onCaller, TObject* sender, const TIEProgressEvent* event,
                int32_t* lastReported) {
    const TResampleRows& io = *Rows;
    const int64_t length = int64_t{io.OutputWidth} * io.Channels;
    std::vector<const uint8_t*> rows(static_cast<size_t>(Vert.Stride) + 1);
    for (int32_t j = first; j < first + count; ++j) {
      const TResampleContribList& l = Vert.Lists[static_cast<size_t>(j)];
      // Gathers the window's work rows once, so the inner loops index by tap alone.
      for (int32_t k = 0; k < l.Count; ++k) rows[static_cast<size_t>(k)] = WorkRows[static_cast<size_t>(l.First + k)];
      uint8_t* dst = io.TargetRow(j);
      if (dst) {
        // Calls RowDone when the block is left, also by an exception, so each row got from
        // TargetRow is handed back once its samples are written.
        struct TAfter {
          const TResampleRows& io;
          int32_t j;
          uint8_t* dst;
          ~TAfter() {
            if (io.RowDone) io.RowDone(j, dst);
          }
        } after{io, j, dst};
        if (io.SampleBytes == 2) {
          VertRowScalar<uint16_t>(rows.data(), Vert, j, dst, length, MaxValue);
        } else if (Vert.Wide) {
          VertRowScalar<uint8_t>(rows.data(), Vert, j, dst, length, MaxValue);
        } else {
#ifdef IE_RESAMPLE_X86
          if (HaveAvx2()) VertRowAvx2(rows.data(), Vert.W16(j), l.Count, dst, length, Vert.UnitBits);
          else if (HaveSse2()) VertRowSse2(rows.data(), Vert.W16(j), l.Count, dst, length, Vert.UnitBits);
          else VertRowScalar<uint8_t>(rows.data(), Vert, j, dst, length, MaxValue);
#else
          VertRowScalar<uint8_t>(rows.data(), Vert, j, dst, length, MaxValue);
#endif
        }
      }
      if (Report) {
        // Counts finished rows across all threads. The horizontal pass is over by now, so its
        // SourceHeight rows are added in full.
        const int32_t done = VertDone.fetch_add(1) + 1;
        const int32_t per = static_cast<int32_t>((static_cast<double>(io.SourceHeight) + done) * Factor);
        if (onCaller) {
          if (per != *lastReported) {
            *lastReported = per;
            (*event)(sender, per);
          }
        } else {
          int32_t seen = VertPublished.load();
          // Raises the shared maximum without a lock. On leaving the loop per > seen holds only
          // for the thread that raised it; the others found an equal or higher value and stay
          // silent.
          while (per > seen && !VertPublished.compare_exchange_weak(seen, per)) {
          }
          if (per > seen) Publish(per);
        }
      }
    }
  }
};

TResampleHorizThread::TResampleHorizThread(int32_t firstRow, int32_t rowCount, const TResampleHorizParams& params,
                                           int32_t index)
    : Params(params), FirstRow(firstRow), RowCount(rowCount), Index(index) {}

void TResampleHorizThread::Execute() {
  TResampleEngine& e = *Params.Engine;
  // Signs the band off on every way out, including the early return and an exception. Without it
  // Running would not reach 0 and the calling thread would wait for ever.
  struct TDone {
    TResampleEngine& e;
    ~TDone() { e.WorkerDone(); }
  } done{e};
  if (RowCount <= 0) return;
  if (Params.Vertical) e.VertRows(FirstRow, RowCount, false, nullptr, nullptr, nullptr);
  else e.HorizRows(FirstRow, RowCount, Index, Params.ThreadCount);
}

namespace {

// Runs one pass over bands of rows on workers; the calling thread reports the
// progress they publish until all of them are done.
void RunBands(TResampleEngine& e, const std::vector<TResampleRowBand>& bands, bool vertical, TObject* sender,
              const TIEProgressEvent& event, int32_t& lastReported) {
  TResampleHorizParams params;
  params.ThreadCount = static_cast<int32_t>(bands.size());
  params.OutputWidth = e.Rows->OutputWidth;
  params.Contribs = vertical ? &e.Vert : &e.Horiz;
  params.Engine = &e;
  params.ProgressFactor = e.Factor;
  params.Vertical = vertical;
  TIEThreadPool pool;
  {
    std::lock_guard<std::mutex> g(e.M);
    // Set to the full number before the first thread starts; otherwise a band that finishes
    // quickly would be taken off a count that does not include it yet.
    e.Running = static_cast<int32_t>(bands.size());
  }
  int32_t added = 0;
  try {
    // On a thread that resamples alone, every band is done here.
    for (size_t t = 0; t < bands.size() && !tResampleOnThisThread; ++t) {
      pool.Add(std::make_unique<TResampleHorizThread>(bands[t].First, bands[t].Count, params, static_cast<int32_t>(t)));
      // Raised only after a successful Add, so it marks the first band still without a thread.
      ++added;
    }
  } catch (...) {
  }
  // Bands that could not be handed to a thread are done here.
  for (size_t t = static_cast<size_t>(added); t < bands.size(); ++t) {
    // These bands publish like workers do; the event is raised in the loop below, which finds the
    // last value published.
    if (vertical) e.VertRows(bands[t].First, bands[t].Count, false, nullptr, nullptr, nullptr);
    else e.HorizRows(bands[t].First, bands[t].Count, static_cast<int32_t>(t), params.ThreadCount);
    // Such a band is part of Running too, so it must be signed off here.
    e.WorkerDone();
  }
  if (e.Report) {
    std::unique_lock<std::mutex> lk(e.M);
    for (;;) {
      e.CV.wait(lk, [&] { return e.Changed || e.Running == 0; });
      // Tested before the end is considered, so a percentage published just before the last band
      // finished is still reported.
      if (e.Changed) {
        const int32_t per = e.Published;
        e.Changed = false;
        // The event runs without the lock: workers need M to publish and to sign off, and a slow
        // handler would hold them all up.
        lk.unlock();
        if (per != lastReported) {
          lastReported = per;
          event(sender, per);
        }
        lk.lock();
      } else {
        break;
      }
    }
  }
  // Needed without an event too, where nothing above has waited. The vertical pass reads what the
  // horizontal one wrote, so no band may still be running on return.
  pool.WaitAll();
}

}  // namespace

bool ResampleTwoPass(const TResampleRows& io, TResampleFilter filter, TObject* Sender,
                     const TIEProgressEvent& OnProgress) {
  const int32_t sw = io.SourceWidth, sh = io.SourceHeight, dw = io.OutputWidth, dh = io.OutputHeight;
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || !IsKernelFilter(filter)) return false;
  if (!(io.SampleBytes == 1 || io.SampleBytes == 2) || io.Channels <= 0) return false;
  auto e = std::make_unique<TResampleEngine>();
  // Only the address is kept; both passes finish before this function returns, so io stays valid
  // for them.
  e->Rows = &io;
  e->MaxValue = io.SampleBytes == 2 ? 65535 : 255;
  // 16-bit samples always take 32-bit weights and 64-bit sums.
  const bool wide = io.SampleBytes == 2;
  TIEWorkBitmap work;
  TIEMask mask;
  try {
    if (!BuildResampleContribs(e->Horiz, sw, dw, filter, wide)) return false;
    if (!BuildResampleContribs(e->Vert, sh, dh, filter, wide)) return false;
    // Both kinds of buffer are output width by source height, as the horizontal pass runs first.
    // Only one 8-bit channel can use the mask.
    if (io.MaskWorkBuffer && io.Channels == 1 && io.SampleBytes == 1) {
      if (!mask.AllocateBits(dw, sh, 8)) return false;
      e->WorkRows.resize(static_cast<size_t>(sh));
      for (int32_t y = 0; y < sh; ++y) e->WorkRows[static_cast<size_t>(y)] = mask.GetScanline(y);
    } else {
      if (!work.Allocate(dw, sh, 8 * io.Channels * io.SampleBytes)) return false;
      e->WorkRows.resize(static_cast<size_t>(sh));
      // Row addresses are fetched once, before any thread starts; the workers only read this
      // table.
      for (int32_t y = 0; y < sh; ++y) e->WorkRows[static_cast<size_t>(y)] = work.GetScanline(y);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  e->Report = static_cast<bool>(OnProgress);
  // The extra half row keeps the figure under 100: with 100 rows on each side the last one gives
  // 200 * 100 / 200.5, reported as 99.
  e->Factor = 100.0 / (static_cast<double>(sh) + dh + 0.5);
  const int32_t threads = IEResampleThreads();
  int32_t lastReported = -1;

  // Horizontal pass: every source row into the work buffer.
  RunBands(*e, ResampleSplitRows(sh, io.SourceOnOneThread ? 1 : threads), false, Sender, OnProgress, lastReported);
  // Vertical pass: output rows, on workers when the Target's rows allow it.
  if (io.TargetThreadSafe && threads > 1 && dh > 1) {
    RunBands(*e, ResampleSplitRows(dh, threads), true, Sender, OnProgress, lastReported);
  } else {
    // On the calling thread the event can be raised directly, so nothing is published.
    e->VertRows(0, dh, true, Sender, &OnProgress, &lastReported);
  }
  return true;
}

// ---------------------------------------------------------------- bitmaps

TResampleRowTable::TResampleRowTable(TIEBaseBitmap* b) : Bitmap(b) {
  auto* ie = dynamic_cast<TIEBitmap*>(b);
  File = ie && ie->Location() == ieFile;
  // A file-backed bitmap's row address lasts only until the next fetch, so a table would go stale.
  // For other bitmaps the rows are looked up once here, before the threads use them.
  if (!File) {
    const int32_t h = b->GetHeight();
    Rows.resize(static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y) Rows[static_cast<size_t>(y)] = b->GetScanline(y);
  }
}

bool ResampleTargetFormat(TIEBaseBitmap* target, TIEPixelFormat format) {
  // A target already in the right format is accepted whatever its class; only a TIEBitmap can be
  // given another one, and its size is checked again after allocation.
  if (target->GetPixelFormat() == format) return true;
  auto* t = dynamic_cast<TIEBitmap*>(target);
  if (!t) return false;
  const int32_t w = t->GetWidth(), h = t->GetHeight();
  return t->Allocate(w, h, format) && t->PixelFormat() == format && t->Width() == w && t->Height() == h;
}

namespace {

// The two-pass engine between two bitmaps of the same sample layout.
bool TwoPassBitmaps(TIEBaseBitmap* source, TIEBaseBitmap* target, int32_t channels, int32_t sampleBytes,
                    bool maskWork, TResampleFilter filter, TObject* sender, const TIEProgressEvent& event) {
  // The access modes are set before the row tables fetch any address and last until both passes
  // are done.
  TIEAccessModeScope readScope(source, iemRead);
  TIEAccessModeScope writeScope(target, iemWrite);
  std::unique_ptr<TResampleRowTable> src, dst;
  try {
    src = std::make_unique<TResampleRowTable>(source);
    dst = std::make_unique<TResampleRowTable>(target);
  } catch (const std::bad_alloc&) {
    return false;
  }
  TResampleRows io;
  io.SourceWidth = source->GetWidth();
  io.SourceHeight = source->GetHeight();
  io.OutputWidth = target->GetWidth();
  io.OutputHeight = target->GetHeight();
  io.Channels = channels;
  io.SampleBytes = sampleBytes;
  io.MaskWorkBuffer = maskWork;
  // Rows of a file-backed source replace one another, so only one band may read them; for the same
  // reason a file-backed target is written by the calling thread alone.
  io.SourceOnOneThread = src->File;
  io.SourceRow = [&](int32_t y, std::vector<uint8_t>&) -> const uint8_t* { return src->Row(y); };
  io.TargetThreadSafe = !dst->File;
  io.TargetRow = [&](int32_t j) { return dst->Row(j); };
  return ResampleTwoPass(io, filter, sender, event);
}

bool IsKernel(TResampleFilter f) { return f >= rfTriangle && f <= rfLinear; }

}  // namespace

bool ResampleGray8(TIEBitmap* Source, TIEBitmap* Target, TResampleFilter FilterType) {
  if (!Source || !Target) return false;
  if (Source->Width() <= 0 || Source->Height() <= 0 || Target->Width() <= 0 || Target->Height() <= 0) return false;
  // The source is tested first, so a wrong source format leaves the target's format untouched.
  if (Source->PixelFormat() != ie8g || !ResampleTargetFormat(Target, ie8g)) return false;
  if (FilterType == rfNone) return _IEBmpStretchEx(Source, Target, nullptr, nullptr);
  if (!IsKernel(FilterType)) return ResampleGray8Linear(Source, Target, nullptr, nullptr);
  return TwoPassBitmaps(Source, Target, 1, 1, true, FilterType, nullptr, nullptr);
}

bool _ResampleEx(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TResampleFilter FilterType, TObject* Sender,
                 const TIEProgressEvent& OnProgress) {
  if (!Source || !Target) return false;
  const int32_t sw = Source->GetWidth(), sh = Source->GetHeight();
  if (sw <= 0 || sh <= 0 || Target->GetWidth() <= 0 || Target->GetHeight() <= 0) return false;
  const TIEPixelFormat sf = Source->GetPixelFormat();
  TResampleFilter filter = FilterType;
  if (filter == rfNone) return _IEBmpStretchEx(Source, Target, Sender, OnProgress);

  if (filter == rfBilinear || filter == rfBicubic) {
    const int mode = filter == rfBicubic ? 1 : 0;
    // The direct routines need equal formats on both sides. With any other pairing the filter is
    // replaced by the triangle and goes on through the general path.
    if ((sf == ie24RGB || sf == ie8g) && Target->GetPixelFormat() == sf)
      return ResampleBilinearBicubic8(Source, Target, mode, Sender, OnProgress);
    if ((sf == ie16g || sf == ieRGB48) && Target->GetPixelFormat() == sf)
      return ResampleBilinearBicubic16(Source, Target, mode, Sender, OnProgress);
    filter = rfTriangle;
  }

  auto* sb = dynamic_cast<TIEBitmap*>(Source);
  auto* tb = dynamic_cast<TIEBitmap*>(Target);
  if (sf == ie8g && sb && tb) {
    if (!ResampleTargetFormat(tb, ie8g)) return false;
    // ResampleGray8 takes no event, so gray bitmaps report no progress on this path.
    return ResampleGray8(sb, tb, filter);
  }
  // 16-bit samples keep their format and precision under the kernel filters.
  if (IsKernel(filter) && (sf == ie16g || sf == ieRGB48) && Target->GetPixelFormat() == sf)
    return TwoPassBitmaps(Source, Target, sf == ie16g ? 1 : 3, 2, false, filter, Sender, OnProgress);

  // Everything else works on 24-bit samples.
  TIEBaseBitmap* work = Source;
  // Owns the 24-bit copy until the function returns, as work may point into it during both passes.
  std::unique_ptr<TIEBitmap> converted;
  if (sf != ie24RGB) {
    if (!sb || !tb) return false;
    try {
      converted = std::make_unique<TIEBitmap>();
      if (!converted->Allocate(sw, sh, ie24RGB) || converted->Width() != sw || converted->Height() != sh)
        return false;
      if (!converted->CopyAndConvertFormat(sb)) return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    work = converted.get();
  }
  // Done only after the conversion succeeded, so a failure up to here leaves the target's format
  // alone.
  if (!ResampleTargetFormat(Target, ie24RGB)) return false;
  if (filter == rfFastLinear) return ResampleFastLinear(work, Target, Sender, OnProgress);
  if (filter == rfProjectBW || filter == rfProjectWB)
    return ResampleProject24(work, Target, filter == rfProjectWB ? 1 : 0, Sender, OnProgress);
  // Any filter without a routine or kernel of its own ends as the triangle.
  if (!IsKernel(filter)) filter = rfTriangle;
  return TwoPassBitmaps(work, Target, 3, 1, false, filter, Sender, OnProgress);
}

bool ResampleBitmap(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TResampleFilter FilterType, TObject* Sender,
                    const TIEProgressEvent& OnProgress) {
  if (!Source || !Target) return false;
  const int32_t sw = Source->GetWidth(), sh = Source->GetHeight();
  const int32_t dw = Target->GetWidth(), dh = Target->GetHeight();
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return false;
  // Equal sizes are a plain copy: the filter is not applied and no progress is reported.
  if (sw == dw && sh == dh) {
    Target->Assign(Source);
    return Target->GetWidth() == sw && Target->GetHeight() == sh;
  }
  bool ok;
  if (FilterType == rfNone) {
    ok = _IEBmpStretchEx(Source, Target, Sender, OnProgress);
  } else if (Source->GetPixelFormat() == ie1g) {
    // The two project filters keep a 1-bit result; the others produce shades between black and
    // white, which need a 24-bit target.
    const TIEPixelFormat tf = (FilterType == rfProjectBW || FilterType == rfProjectWB) ? ie1g : ie24RGB;
    ok = ResampleTargetFormat(Target, tf) && _Resample1BitEx(Source, Target, FilterType);
  } else {
    ok = _ResampleEx(Source, Target, FilterType, Sender, OnProgress);
  }
  if (!ok) return false;

  auto* sb = dynamic_cast<TIEBitmap*>(Source);
  auto* tb = dynamic_cast<TIEBitmap*>(Target);
  if (sb && tb && sb->HasAlphaChannel()) {
    TIEBitmap* sa = sb->GetAlphaChannel();
    TIEBitmap* ta = tb->GetAlphaChannel();
    // The pixels are done by now, so trouble with the alpha plane does not turn the result into a
    // failure.
    if (!ta) return true;
    if ((ta->Width() != dw || ta->Height() != dh || ta->PixelFormat() != ie8g) && !ta->Allocate(dw, dh, ie8g))
      return true;
    const bool alphaOk = FilterType == rfNone ? _IEBmpStretchEx(sa, ta, nullptr, nullptr)
                                              : ResampleGray8(sa, ta, FilterType);
    // Full is set only when the plane was really resampled from a full one; in every other case it
    // is cleared, so the values have to be consulted.
    ta->Full = alphaOk && sa->Full;
  }
  return true;
}

// ---------------------------------------------------------------- bands of rows for the other routines

namespace {

// Progress shared by the bands of ResampleRunBands, with the same scheme as in TResampleEngine. It
// lives on the caller's stack, so the caller has to outwait every band.
struct TBandShared {
  std::mutex M;
  std::condition_variable CV;
  int32_t Running = 0;
  int32_t Published = -1;
  bool Changed = false;
  bool Report = false;
  std::atomic<int32_t> Done{0};
  std::atomic<int32_t> LastPercent{-1};
  const std::function<int32_t(int32_t)>* Percent = nullptr;

  void RowDone() {
    const int32_t done = Done.fetch_add(1) + 1;
    if (!Report) return;
    // Runs on the thread that finished the row and outside the lock, so the percent function must
    // bear simultaneous calls.
    const int32_t per = (*Percent)(done);
    int32_t seen = LastPercent.load();
    while (per > seen && !LastPercent.compare_exchange_weak(seen, per)) {
    }
    if (per <= seen) return;
    {
      std::lock_guard<std::mutex> g(M);
      // Checked again under the lock: two threads may claim 40 and 41 in that order and arrive
      // here the other way round, and then 40 is dropped.
      if (per <= Published) return;
      Published = per;
      Changed = true;
    }
    CV.notify_one();
  }
};

// Runs body on one band. It keeps references to the shared state and to body, both owned by the
// caller of ResampleRunBands.
class TResampleBandThread : public TThread {
public:
  TResampleBandThread(TBandShared& shared, const std::function<void(int32_t, int32_t, const std::function<void()>&)>& body,
                      int32_t first, int32_t count)
      : shared_(shared), body_(body), first_(first), count_(count) {}

protected:
  void Execute() override {
    // Takes the band off the count even if body throws, so the caller's wait ends. The
    // notification is sent under the lock, because shared may be destroyed soon after.
    struct TDone {
      TBandShared& s;
      ~TDone() {
        std::lock_guard<std::mutex> g(s.M);
        --s.Running;
        s.CV.notify_one();
      }
    } done{shared_};
    const std::function<void()> rowDone = [this] { shared_.RowDone(); };
    if (count_ > 0) body_(first_, count_, rowDone);
  }

private:
  TBandShared& shared_;
  const std::function<void(int32_t, int32_t, const std::function<void()>&)>& body_;
  int32_t first_, count_;
};

}  // namespace

void ResampleRunBands(int32_t rows, bool parallel,
                      const std::function<void(int32_t, int32_t, const std::function<void()>&)>& body,
                      const std::function<int32_t(int32_t)>& percent, TObject* Sender,
                      const TIEProgressEvent& OnProgress) {
  if (rows <= 0) return;
  const int32_t threads = parallel ? IEResampleThreads() : 1;
  // One band on the calling thread: body gets all the rows and the event is raised straight from
  // rowDone, without any locking.
  if (threads <= 1 || rows < 2) {
    int32_t done = 0, last = -1;
    const std::function<void()> rowDone = [&] {
      ++done;
      if (!OnProgress) return;
      const int32_t per = percent(done);
      if (per != last) {
        last = per;
        OnProgress(Sender, per);
      }
    };
    body(0, rows, rowDone);
    return;
  }
  TBandShared shared;
  shared.Report = static_cast<bool>(OnProgress);
  shared.Percent = &percent;
  const std::vector<TResampleRowBand> bands = ResampleSplitRows(rows, threads);
  // Declared after shared, so it is destroyed before it.
  TIEThreadPool pool;
  shared.Running = static_cast<int32_t>(bands.size());
  // Declared outside the try block, so the handler knows which bands no thread has taken.
  size_t added = 0;
  try {
    for (; added < bands.size(); ++added)
      pool.Add(std::make_unique<TResampleBandThread>(shared, body, bands[added].First, bands[added].Count));
  } catch (...) {
    // The remaining bands run here and are counted as if a thread had done them; their progress is
    // reported by the loop below.
    const std::function<void()> rowDone = [&] { shared.RowDone(); };
    for (size_t t = added; t < bands.size(); ++t) {
      body(bands[t].First, bands[t].Count, rowDone);
      std::lock_guard<std::mutex> g(shared.M);
      --shared.Running;
    }
  }
  {
    std::unique_lock<std::mutex> lk(shared.M);
    int32_t last = -1;
    for (;;) {
      shared.CV.wait(lk, [&] { return shared.Changed || shared.Running == 0; });
      // Woken without a new percentage means that Running is 0. Without an event Changed is never
      // set, so the call further down cannot reach an empty OnProgress.
      if (!shared.Changed) break;
      const int32_t per = shared.Published;
      shared.Changed = false;
      lk.unlock();
      if (per != last) {
        last = per;
        OnProgress(Sender, per);
      }
      lk.lock();
    }
  }
  // A thread signs off while still inside Execute, so Running = 0 does not yet mean that it has
  // ended.
  pool.WaitAll();
}

// ---------------------------------------------------------------- the processing component

namespace {

// The output size of Resample and ResampleTo for an image of w x h; false
// when nothing is to be done. -1 follows the other side's resolved value, 0
// keeps the side, any other value counts by its magnitude; at least 1.
bool ResolveResampleSize(int32_t w, int32_t h, int32_t newWidth, int32_t newHeight, int32_t& outWidth,
                         int32_t& outHeight) {
  if (w <= 0 || h <= 0 || (newWidth < 0 && newHeight < 0)) return false;
  // Widened to 64 bits before the magnitude is taken, as the lowest 32-bit value has no positive
  // counterpart in 32 bits.
  auto side = [](int32_t v, int32_t current) -> int64_t { return v == 0 ? current : std::llabs(int64_t{v}); };
  int64_t ow, oh;
  // An image of 800 x 600 asked for -1 x 300 gives 300 * 800 / 600 = 400 wide. The products are
  // 64-bit, so large sides do not overflow.
  if (newWidth == -1) {
    oh = side(newHeight, h);
    ow = oh * w / h;
  } else if (newHeight == -1) {
    ow = side(newWidth, w);
    oh = ow * h / w;
  } else {
    ow = side(newWidth, w);
    oh = side(newHeight, h);
  }
  // The proportional side can round down to nothing: 1000 x 10 asked for width 20 gives 20 * 10 /
  // 1000 = 0, which becomes 1.
  outWidth = static_cast<int32_t>(std::clamp<int64_t>(ow, 1, INT32_MAX));
  outHeight = static_cast<int32_t>(std::clamp<int64_t>(oh, 1, INT32_MAX));
  return true;
}

// Allocates target and resamples image into it; false when nothing was written.
bool ResampleInto(TIEBitmap* image, TIEBitmap* target, int32_t w, int32_t h, TResampleFilter filter,
                  TObject* sender, const TIEProgressEvent& progress) {
  if (!target->Allocate(w, h, image->PixelFormat()) || target->Width() != w || target->Height() != h) return false;
  // ResampleBitmap touches the target's alpha only when the source has a plane, so one left from
  // earlier use has to go here.
  if (!image->HasAlphaChannel() && target->HasAlphaChannel()) target->RemoveAlphaChannel(false);
  return ResampleBitmap(image, target, filter, sender, progress);
}

}  // namespace

void TVizidAdProc::ResampleTo(TIEBitmap* Target, int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType) {
  if (!Target || !PrepareBitmap(IEAnyFormat)) return;
  TIEBitmap* image = IEBitmap();
  // The image cannot be its own target: allocating the target would discard the pixels still to be
  // read.
  if (Target == image) return;
  int32_t w, h;
  if (!ResolveResampleSize(image->Width(), image->Height(), NewWidth, NewHeight, w, h)) return;
  ResampleInto(image, Target, w, h, FilterType, this, OnProgress);
  DoFinishWork();
}

void TVizidAdProc::Resample(int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType) {
  if (!PrepareBitmap(IEAnyFormat)) return;
  TIEBitmap* image = IEBitmap();
  int32_t w, h;
  if (!ResolveResampleSize(image->Width(), image->Height(), NewWidth, NewHeight, w, h)) return;
  // Checked before anything else is done, so asking for the present size adds no undo step.
  if (w == image->Width() && h == image->Height()) return;
  // The result is made first: when it cannot be had the image, the undo stack
  // and the attachment stay as they were.
  auto temp = std::make_unique<TIEBitmap>();
  const bool ok = ResampleInto(image, temp.get(), w, h, FilterType, this, OnProgress);
  DoFinishWork();
  if (!ok) return;
  // Saved after the result is known to exist and before the image changes, so the undo step holds
  // the old pixels.
  if (AutoUndo) SaveUndoCaptioned(IEFormatCaption("Resample %d, %d", NewWidth, NewHeight), ieuImage);
  // The result's blocks move into the image (no second allocation that could
  // fail after the old pixels are gone); its plane replaces the image's.
  std::unique_ptr<TIEBitmap> plane = temp->ReplaceAlphaChannel(nullptr);
  // The plane was taken off temp beforehand, so this moves the pixels alone and the alpha is
  // settled separately below.
  IEAdoptImage(image, temp.get());
  if (plane) {
    image->ReplaceAlphaChannel(std::move(plane));
    IESyncFull(image->GetAlphaChannel());
  } else {
    // No plane in the result means that the old one, still at the old size, must not stay on the
    // image.
    image->RemoveAlphaChannel(false);
  }
  UpdateAttached();
  DoFinishWork();
}
