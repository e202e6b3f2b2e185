/*
 * Resamples bitmaps without weight lists: by picking single pixels, by averaging or blending
 * boxes, by looking for a dark or bright pixel in a window, or by summing the area each output
 * pixel covers. The entry points check sides and source format, give the Target its format, then
 * work row by row; a row that cannot be had ends the work with false and may leave the Target
 * partly written. Fast linear and area coverage hand bands of rows to ResampleRunBands and share
 * an atomic failure flag, while the other loops here run on the calling thread. For 1-bit sources
 * a dispatcher picks among these routines and sends the kernel filters to ResampleTwoPass.
 */
#include "processing/ieresamplers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IE_RESAMPLERS_X86 1
#endif

#include "core/ieutils.h"
#include "core/ieworkbitmap.h"
#include "processing/ieresample.h"

namespace {

// Blend17 shifts right by 17 to undo this factor, so the two must change together.
constexpr double kFracOne = 131072.0;  // 17-bit fractions

// Turns away null bitmaps and empty sides, so the ratios the callers compute next never divide by
// zero and the clamps to side - 1 have a valid range.
bool Sides(TIEBaseBitmap* s, TIEBaseBitmap* t) {
  return s && t && s->GetWidth() > 0 && s->GetHeight() > 0 && t->GetWidth() > 0 && t->GetHeight() > 0;
}

// Calls the event after a row when the per cent changed.
struct TProgress {
  TObject* Sender;
  // Held by reference, so the event has to outlive this object; the users here are locals of the
  // function that received the event.
  const TIEProgressEvent& Event;
  // No real per cent equals -1, so the first call reports even when its value is 0.
  int32_t Last = -1;
  void operator()(int32_t per) {
    if (!Event || per == Last) return;
    Last = per;
    Event(Sender, per);
  }
  // Every row, changed or not.
  void Always(int32_t per) {
    if (Event) Event(Sender, per);
  }
};

// Sets bits 0 .. width - 1 of a 1-bit row to value, leaving the padding zero.
void ResamplerFillBits(uint8_t* row, int32_t width, bool value) {
  const int32_t full = width / 8;
  std::memset(row, value ? 0xFF : 0, static_cast<size_t>(full));
  // Pixel 0 is the top bit of a byte. A width of 10 gives one full byte, then 0xFF << 6 cut to
  // 0xC0, which sets the two leftmost bits and clears the six padding bits.
  if (width % 8) row[full] = value ? static_cast<uint8_t>(0xFF << (8 - width % 8)) : 0;
}

}  // namespace

// ---------------------------------------------------------------- nearest neighbour

bool _IEBmpStretchEx(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TObject* Sender,
                     const TIEProgressEvent& OnProgress) {
  if (!Sides(Source, Target)) return false;
  const TIEPixelFormat sf = Source->GetPixelFormat();
  if (sf == ieNull) return false;
  // Rows are copied pixel by pixel in the source's layout: the Target takes its format first.
  if (!ResampleTargetFormat(Target, sf)) return false;
  const int32_t bits = Source->GetBitCount();
  // The copy loops below handle single bits or whole bytes per pixel, and they use one pixel size
  // for both images, so any other depth or a mismatch is refused here.
  if (bits != Target->GetBitCount() || (bits != 1 && bits % 8 != 0)) return false;
  // The pixels are copied as palette indices, which mean the same colours in the Target only with
  // the source's palette.
  if (sf == ie8p) Source->CopyPaletteTo(Target);
  const int32_t sw = Source->GetWidth(), sh = Source->GetHeight();
  const int32_t dw = Target->GetWidth(), dh = Target->GetHeight();
  TIEAccessModeScope rs(Source, iemRead);
  TIEAccessModeScope ws(Target, iemWrite);
  // The source column of each output column is the same for all rows, so it is worked out once.
  std::vector<int32_t> cols;
  try {
    cols.resize(static_cast<size_t>(dw));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The position is truncated, which takes the source pixel under the left edge of the output
  // pixel: 10 columns to 4 give a ratio of 2.5 and the columns 0, 2, 5, 7. The clamp to the last
  // column or row covers a product that rounds up.
  const double rx = static_cast<double>(sw) / dw, ry = static_cast<double>(sh) / dh;
  for (int32_t k = 0; k < dw; ++k) cols[static_cast<size_t>(k)] = std::min(sw - 1, static_cast<int32_t>(rx * k));
  // One bit per pixel gives 0 here, and case 0 of the switch is the bit-by-bit copy.
  const int32_t bytes = bits / 8;
  TProgress progress{Sender, OnProgress};
  for (int32_t j = 0; j < dh; ++j) {
    const int32_t y = std::min(sh - 1, static_cast<int32_t>(ry * j));
    const uint8_t* s = Source->GetScanline(y);
    uint8_t* d = Target->GetScanline(j);
    if (!s || !d) return false;
    switch (bytes) {
      case 0:
        for (int32_t k = 0; k < dw; ++k) IESetBit(d, k, IEGetBit(s, cols[static_cast<size_t>(k)]) != 0);
        break;
      case 1:
        for (int32_t k = 0; k < dw; ++k) d[k] = s[cols[static_cast<size_t>(k)]];
        break;
      case 3:
        for (int32_t k = 0; k < dw; ++k) {
          const uint8_t* p = s + int64_t{cols[static_cast<size_t>(k)]} * 3;
          d[3 * int64_t{k}] = p[0];
          d[3 * int64_t{k} + 1] = p[1];
          d[3 * int64_t{k} + 2] = p[2];
        }
        break;
      default:
        for (int32_t k = 0; k < dw; ++k)
          std::memcpy(d + int64_t{k} * bytes, s + int64_t{cols[static_cast<size_t>(k)]} * bytes,
                      static_cast<size_t>(bytes));
        break;
    }
    // The extra 0.5 in the divisor keeps the value below 100: the last of 200 rows reports 19900 /
    // 200.5, cut to 99.
    progress(static_cast<int32_t>(j * 100 / (dh + 0.5)));
  }
  return true;
}

// ---------------------------------------------------------------- fast linear

namespace {

// One side of fast linear: start column q, 17-bit fraction f, box end r.
struct TLinearMap {
  // Enlarging reads q and f and blends pixel q with the next one; shrinking reads q and r and
  // averages the pixels q to r, both included.
  std::vector<int32_t> q, f, r;
  void Build(int32_t n, int32_t m, double ratio) {
    q.resize(static_cast<size_t>(m));
    f.resize(static_cast<size_t>(m));
    r.resize(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) {
      // ratio is output over source, so x is the source position of output i. For 10 to 4 the
      // ratio is 0.4: output 1 gets x = 2.5, q = 2, f = 65536 (one half) and r = 5, a box of four
      // pixels that shares pixel 5 with the next box.
      const double x = i / ratio;
      int32_t a = std::min(n - 1, static_cast<int32_t>(x));
      q[static_cast<size_t>(i)] = a;
      f[static_cast<size_t>(i)] = static_cast<int32_t>((x - a) * kFracOne);
      // The tiny addition lifts a quotient that rounding left just under a whole number, which the
      // cast would otherwise cut to the pixel before.
      const int32_t e = static_cast<int32_t>(std::min(i + 1, m - 1) / ratio + 0.0000000001);
      // The end is never before the start, so a box holds at least one pixel and the division by
      // its size is defined.
      r[static_cast<size_t>(i)] = std::max(a, std::min(n - 1, e));
    }
  }
};

// With f below 2^17 the result stays between a and b, so the cast loses nothing. The shift rounds
// down for negative differences too: 5 to 10 at one half gives 5 + 2 = 7, and 10 to 5 gives 10 - 3
// = 7.
inline uint8_t Blend17(int32_t a, int32_t b, int32_t f) {
  return static_cast<uint8_t>(a + (((b - a) * static_cast<int64_t>(f)) >> 17));
}

#ifdef IE_RESAMPLERS_X86
// Channel sums of the 3-byte pixels in bytes [0, n) of p: each 16-byte block
// is masked per channel and summed with psadbw. Block t starts at byte 16 t,
// whose channel is t mod 3.
void SumRun3(const uint8_t* p, int64_t n, uint32_t sum[3]) {
  // Mask k keeps the bytes whose offset in the block is k modulo 3.
  static const __m128i masks[3] = {
      _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1),
      _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0),
      _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0),
  };
  // psadbw against zero adds up the bytes of each 8-byte half into a 64-bit lane, so the running
  // sums cannot overflow on the way.
  const __m128i zero = _mm_setzero_si128();
  const __m128i m0 = masks[0], m1 = masks[1], m2 = masks[2];
  __m128i a0 = zero, a1 = zero, a2 = zero;
  int64_t o = 0;
  // 48 bytes (three blocks of phases 0, 1, 2) at a time, the masks fixed.
  for (; o + 48 <= n; o += 48) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + o));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + o + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + o + 32));
    // The masks rotate because 16 is not a multiple of 3. v1 starts at byte 16, a channel 1 byte,
    // so its channel 0 bytes are at offsets 2, 5, 8 and take m2; v2 starts at byte 32, channel 2,
    // and its channel 0 bytes at offsets 1, 4, 7 take m1.
    a0 = _mm_add_epi64(a0, _mm_add_epi64(_mm_sad_epu8(_mm_and_si128(v0, m0), zero),
                                         _mm_add_epi64(_mm_sad_epu8(_mm_and_si128(v1, m2), zero),
                                                       _mm_sad_epu8(_mm_and_si128(v2, m1), zero))));
    a1 = _mm_add_epi64(a1, _mm_add_epi64(_mm_sad_epu8(_mm_and_si128(v0, m1), zero),
                                         _mm_add_epi64(_mm_sad_epu8(_mm_and_si128(v1, m0), zero),
                                                       _mm_sad_epu8(_mm_and_si128(v2, m2), zero))));
    a2 = _mm_add_epi64(a2, _mm_add_epi64(_mm_sad_epu8(_mm_and_si128(v0, m2), zero),
                                         _mm_add_epi64(_mm_sad_epu8(_mm_and_si128(v1, m1), zero),
                                                       _mm_sad_epu8(_mm_and_si128(v2, m0), zero))));
  }
  __m128i acc[3] = {a0, a1, a2};
  // The loop above stops at a multiple of 48 bytes, which is also a multiple of 3, so the next
  // block starts on channel 0 again.
  int phase = 0;  // channel of the block's first byte
  for (; o + 16 <= n; o += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + o));
    for (int c = 0; c < 3; ++c) acc[c] = _mm_add_epi64(acc[c], _mm_sad_epu8(_mm_and_si128(v, masks[(c - phase + 3) % 3]), zero));
    phase = (phase + 1) % 3;
  }
  // Adds the two 64-bit halves of each accumulator. This assigns sum and drops what the caller had
  // in it; the loop after it then adds the fewer than 16 bytes left over.
  for (int c = 0; c < 3; ++c)
    sum[c] = static_cast<uint32_t>(_mm_cvtsi128_si64(acc[c]) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc[c], acc[c])));
  for (; o < n; ++o) sum[o % 3] += p[o];
}
#endif

// Horizontal step of fast linear on one row of C-byte pixels.
template <int C>
void LinearRow(const uint8_t* s, uint8_t* d, int32_t sw, int32_t dw, double ex, const TLinearMap& m) {
  // ex is output width over source width: 1 copies, above 1 blends two neighbours, below 1
  // averages the box q to r. The map must have been built with the same sw, dw and ex.
  if (ex == 1.0) {
    std::memcpy(d, s, static_cast<size_t>(dw) * C);
  } else if (ex > 1.0) {
    for (int32_t i = 0; i < dw; ++i) {
      // At the right edge the last column stands in for its missing neighbour. Two columns
      // enlarged to four have q = 0, 0, 1, 1 and fractions 0, 1/2, 0, 1/2, and the last output
      // blends column 1 with itself.
      const int32_t a = m.q[static_cast<size_t>(i)], b = std::min(a + 1, sw - 1), f = m.f[static_cast<size_t>(i)];
      for (int c = 0; c < C; ++c) d[i * C + c] = Blend17(s[a * C + c], s[b * C + c], f);
    }
  } else {
    for (int32_t i = 0; i < dw; ++i) {
      const int32_t a = m.q[static_cast<size_t>(i)], b = m.r[static_cast<size_t>(i)];
      uint32_t sum[C] = {};
#ifdef IE_RESAMPLERS_X86
      if constexpr (C == 3) {
        // Boxes of nine pixels or more (27 bytes) fill at least one 16-byte block; shorter ones go
        // to the scalar loop. Both give the same sums, so a relaxed read of the level is enough.
        if (b - a >= 8 && IEResampleVectorLevel.load(std::memory_order_relaxed) >= 1) {
          SumRun3(s + int64_t{a} * 3, int64_t{b - a + 1} * 3, sum);
          const uint32_t n = static_cast<uint32_t>(b - a + 1);
          for (int c = 0; c < C; ++c) d[i * C + c] = static_cast<uint8_t>(sum[c] / n);
          continue;
        }
      }
#endif
      const uint8_t* p = s + int64_t{a} * C;
      const uint8_t* end = s + int64_t{b + 1} * C;
      // Takes two pixels per step; the loop after it picks up the last one when the box has an odd
      // number of pixels.
      for (; p + 2 * C <= end; p += 2 * C)
        for (int c = 0; c < C; ++c) sum[c] += p[c] + p[C + c];
      for (; p < end; p += C)
        for (int c = 0; c < C; ++c) sum[c] += p[c];
      // The box includes both ends, hence the + 1. The division truncates, so a box of equal
      // pixels keeps its exact value.
      const uint32_t n = static_cast<uint32_t>(b - a + 1);
      for (int c = 0; c < C; ++c) d[i * C + c] = static_cast<uint8_t>(sum[c] / n);
    }
  }
}

// Shared body of the 24-bit and gray forms: rows are resized sideways into a work bitmap, then
// columns are resized into the Target. C has to be the number of bytes per pixel of format, since
// the row offsets and the work bitmap's depth are derived from it.
template <int C>
bool FastLinear(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TIEPixelFormat format, TObject* Sender,
                const TIEProgressEvent& OnProgress) {
  if (!Sides(Source, Target) || Source->GetPixelFormat() != format) return false;
  const int32_t sw = Source->GetWidth(), sh = Source->GetHeight();
  const int32_t dw = Target->GetWidth(), dh = Target->GetHeight();
  const double ex = static_cast<double>(dw) / sw, ey = static_cast<double>(dh) / sh;
  // Equal sizes end here with a plain assignment, before any buffer is allocated and without a
  // call of the event.
  if (ex == 1.0 && ey == 1.0) {
    Target->Assign(Source);
    return true;
  }
  if (!ResampleTargetFormat(Target, format)) return false;
  TLinearMap xm, ym;
  TIEWorkBitmap work;
  try {
    xm.Build(sw, dw, ex);
    ym.Build(sh, dh, ey);
    // The work bitmap has the output's width and the source's height, because the first pass
    // changes only the width.
    if (!work.Allocate(dw, sh, 8 * C)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  TIEAccessModeScope rs(Source, iemRead);
  TIEAccessModeScope ws(Target, iemWrite);
  // Held by pointer so that the tables can be built inside the try block and still be there after
  // it.
  std::unique_ptr<TResampleRowTable> src, dst;
  try {
    src = std::make_unique<TResampleRowTable>(Source);
    dst = std::make_unique<TResampleRowTable>(Target);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Both passes share one scale of sh + dh rows; the second pass starts counting at sh. The 0.5
  // keeps the last row below 100.
  const double P = 100.0 / (sh + dh + 0.5);
  // Atomic because several workers may set it. A band that fails stops itself, the other bands
  // carry on, and the flag is looked at after each pass.
  std::atomic<bool> failed{false};
  // Rows are independent in both passes: bands of them run on the engine's
  // workers (file storage on the calling thread), with the same bytes.
  ResampleRunBands(
      sh, !src->File,
      [&](int32_t first, int32_t count, const std::function<void()>& rowDone) {
        for (int32_t y = first; y < first + count; ++y) {
          const uint8_t* s = src->Row(y);
          if (!s) {
            failed = true;
            return;
          }
          // A band writes only its own rows of the work bitmap, so the workers need no lock.
          LinearRow<C>(s, work.GetScanline(y), sw, dw, ex, xm);
          rowDone();
        }
      },
      [P](int32_t done) { return static_cast<int32_t>((done - 1) * P); }, Sender, OnProgress);
  // The second pass reads work rows that other bands filled, so it may start only when the whole
  // first pass has succeeded.
  if (failed) return false;
  const int64_t len = int64_t{dw} * C;
  ResampleRunBands(
      dh, !dst->File,
      [&](int32_t first, int32_t count, const std::function<void()>& rowDone) {
        // One set of column sums per band, since bands can run at the same time.
        std::vector<uint32_t> sum(static_cast<size_t>(len));
        for (int32_t j = first; j < first + count; ++j) {
          uint8_t* d = dst->Row(j);
          if (!d) {
            failed = true;
            return;
          }
          if (ey == 1.0) {
            std::memcpy(d, work.GetScanline(j), static_cast<size_t>(len));
          } else if (ey > 1.0) {
            const int32_t a = ym.q[static_cast<size_t>(j)], b = std::min(a + 1, sh - 1),
                          f = ym.f[static_cast<size_t>(j)];
            const uint8_t* ra = work.GetScanline(a);
            const uint8_t* rb = work.GetScanline(b);
            for (int64_t x = 0; x < len; ++x) d[x] = Blend17(ra[x], rb[x], f);
          } else {
            // The row box is worked out here and not read from ym: its end lacks the small
            // addition that Build makes, so swapping one for the other can change output bytes.
            // With 10 rows to 4, row 1 averages the source rows 2 to 5.
            const int32_t a = std::min(sh - 1, static_cast<int32_t>(j / ey));
            const int32_t b = std::max(a, std::min(sh - 1, static_cast<int32_t>(std::min(j + 1, dh - 1) / ey)));
            std::fill(sum.begin(), sum.end(), 0u);
            // Adds whole rows into the column sums, which walks the work bitmap in memory order
            // and not down each column.
            for (int32_t y = a; y <= b; ++y) {
              const uint8_t* r = work.GetScanline(y);
              for (int64_t x = 0; x < len; ++x) sum[static_cast<size_t>(x)] += r[x];
            }
            const uint32_t n = static_cast<uint32_t>(b - a + 1);
            for (int64_t x = 0; x < len; ++x) d[x] = static_cast<uint8_t>(sum[static_cast<size_t>(x)] / n);
          }
          rowDone();
        }
      },
      [P, sh](int32_t done) { return static_cast<int32_t>((sh + done - 1) * P); }, Sender, OnProgress);
  return !failed;
}

}  // namespace

// Takes ie24RGB sources only; any other format returns false before the Target is touched.
bool ResampleFastLinear(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TObject* Sender,
                        const TIEProgressEvent& OnProgress) {
  return FastLinear<3>(Source, Target, ie24RGB, Sender, OnProgress);
}

// The one-byte form of the same code, for ie8g sources only.
bool ResampleGray8Linear(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TObject* Sender,
                         const TIEProgressEvent& OnProgress) {
  return FastLinear<1>(Source, Target, ie8g, Sender, OnProgress);
}

// ---------------------------------------------------------------- projections

namespace {

// Mode 0 makes an output pixel black when its window holds at least one dark pixel, and white
// otherwise; any other mode makes it white when the window holds a bright pixel, and black
// otherwise. Thin lines of the kept colour thus survive shrinking. oneBit selects the source
// format and the pixel test.
bool Project(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, bool oneBit, TObject* Sender,
             const TIEProgressEvent& OnProgress) {
  if (!Sides(Source, Target) || Source->GetPixelFormat() != (oneBit ? ie1g : ie24RGB)) return false;
  if (!ResampleTargetFormat(Target, ie1g)) return false;
  const int32_t sw = Source->GetWidth(), sh = Source->GetHeight();
  const int32_t dw = Target->GetWidth(), dh = Target->GetHeight();
  std::vector<int32_t> lo, hi;
  std::vector<uint8_t> hit;
  try {
    lo.resize(static_cast<size_t>(dw));
    hi.resize(static_cast<size_t>(dw));
    hit.resize(static_cast<size_t>(dw));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Column windows m[k - 1] .. m[k] (0 .. 0 for the first); the last reaches the last column.
  const double rx = static_cast<double>(sw) / dw, l = static_cast<double>(sh) / dh;
  // With 10 columns to 4, m gives 0, 2, 5, 7 and the windows are 0..0, 0..2, 2..5 and 5..9.
  // Neighbouring windows share their border column.
  auto m = [&](int32_t k) { return std::min(sw - 1, static_cast<int32_t>(rx * k)); };
  for (int32_t k = 0; k < dw; ++k) {
    lo[static_cast<size_t>(k)] = k == 0 ? 0 : m(k - 1);
    // The test for the last column comes first, so a Target one pixel wide looks at the whole row.
    hi[static_cast<size_t>(k)] = k == dw - 1 ? sw - 1 : (k == 0 ? 0 : m(k));
  }
  TIEAccessModeScope rs(Source, iemRead);
  TIEAccessModeScope ws(Target, iemWrite);
  const bool keepBlack = mode == 0;
  TProgress progress{Sender, OnProgress};
  for (int32_t j = 0; j < dh; ++j) {
    // Rows get windows by the same rule as columns: from the previous row's position to this
    // one's, with the last output row reaching the bottom of the source.
    const int32_t y0 = j == 0 ? 0 : std::min(sh - 1, static_cast<int32_t>(l * (j - 1)));
    const int32_t y1 = j == dh - 1 ? sh - 1 : (j == 0 ? 0 : std::min(sh - 1, static_cast<int32_t>(l * j)));
    std::fill(hit.begin(), hit.end(), 0);
    for (int32_t y = y0; y <= y1; ++y) {
      const uint8_t* s = Source->GetScanline(y);
      if (!s) return false;
      for (int32_t k = 0; k < dw; ++k) {
        // One decisive pixel settles an output pixel, so the remaining rows of the window skip
        // that column.
        if (hit[static_cast<size_t>(k)]) continue;
        for (int32_t x = lo[static_cast<size_t>(k)]; x <= hi[static_cast<size_t>(k)]; ++x) {
          bool decisive;
          if (oneBit) {
            decisive = (IEGetBit(s, x) != 0) != keepBlack;  // black (0) keeps mode 0, white mode 1
          } else {
            const uint8_t* p = s + int64_t{x} * 3;
            // All three channels must pass and both comparisons are strict: (127, 0, 0) counts as
            // dark, while a pixel with 128 in any channel is decisive in neither mode.
            decisive = keepBlack ? (p[0] < 128 && p[1] < 128 && p[2] < 128)
                                 : (p[0] > 128 && p[1] > 128 && p[2] > 128);
          }
          if (decisive) {
            hit[static_cast<size_t>(k)] = 1;
            break;
          }
        }
      }
    }
    uint8_t* d = Target->GetScanline(j);
    if (!d) return false;
    // The row starts out in the other colour, with 1 as white, and the columns that were hit are
    // then switched to the kept one.
    ResamplerFillBits(d, dw, keepBlack);
    for (int32_t k = 0; k < dw; ++k)
      if (hit[static_cast<size_t>(k)]) IESetBit(d, k, !keepBlack);
    progress(static_cast<int32_t>(j * 100 / (dh + 0.5)));
  }
  return true;
}

}  // namespace

bool ResampleProject24(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, TObject* Sender,
                       const TIEProgressEvent& OnProgress) {
  return Project(Source, Target, mode, false, Sender, OnProgress);
}

bool ResampleProject1Bit(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, TObject* Sender,
                         const TIEProgressEvent& OnProgress) {
  return Project(Source, Target, mode, true, Sender, OnProgress);
}

// ---------------------------------------------------------------- 1-bit sources

bool _Resample1BitEx(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TResampleFilter FilterType) {
  if (!Sides(Source, Target) || Source->GetPixelFormat() != ie1g) return false;
  // rfNone and the projections give a 1-bit Target. The three linear and cubic filters share one
  // linear routine, and the kernels fall through to the engine below. A null event goes to all of
  // them, so no progress is reported.
  switch (FilterType) {
    case rfNone:
      return _IEBmpStretchEx(Source, Target, nullptr, nullptr);
    case rfFastLinear:
    case rfBilinear:
    case rfBicubic:
      return Resample1BitLinear(Source, Target, nullptr, nullptr);
    case rfProjectBW:
    case rfProjectWB:
      return ResampleProject1Bit(Source, Target, FilterType == rfProjectWB ? 1 : 0, nullptr, nullptr);
    default:
      break;
  }
  if (!ResampleTargetFormat(Target, ie24RGB)) return false;
  // The kernels: the 8-bit engine on bits read as 0 or 255, each result byte
  // written to R, G and B.
  TIEAccessModeScope rs(Source, iemRead);
  TIEAccessModeScope ws(Target, iemWrite);
  std::unique_ptr<TResampleRowTable> src, dst;
  try {
    src = std::make_unique<TResampleRowTable>(Source);
    dst = std::make_unique<TResampleRowTable>(Target);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int32_t sw = Source->GetWidth();
  TResampleRows io;
  io.SourceWidth = sw;
  io.SourceHeight = Source->GetHeight();
  io.OutputWidth = Target->GetWidth();
  io.OutputHeight = Target->GetHeight();
  io.Channels = 1;
  io.SampleBytes = 1;
  io.MaskWorkBuffer = true;
  // A file-backed row is valid only until the next fetch, so such a source must be read from one
  // thread.
  io.SourceOnOneThread = src->File;
  io.SourceRow = [&](int32_t y, std::vector<uint8_t>& scratch) -> const uint8_t* {
    const uint8_t* bitsRow = src->Row(y);
    if (!bitsRow) return nullptr;
    // scratch belongs to the calling worker, so the widened row is not shared between threads.
    scratch.resize(static_cast<size_t>(sw));
    for (int32_t x = 0; x < sw; ++x) scratch[static_cast<size_t>(x)] = IEGetBit(bitsRow, x) ? 255 : 0;
    return scratch.data();
  };
  io.TargetThreadSafe = !dst->File;
  // The engine writes dw gray bytes to the start of a row that has room for 3 * dw; RowDone then
  // widens them in place.
  io.TargetRow = [&](int32_t j) { return dst->Row(j); };
  const int32_t dw = io.OutputWidth;
  io.RowDone = [dw](int32_t, uint8_t* row) {
    // Gray bytes at the row's start spread to B, G, R from the right end.
    for (int32_t x = dw - 1; x >= 0; --x) {
      // Pixel x is read before bytes 3x to 3x + 2 are written, and going from the right these
      // never cover a gray byte still to be read. From the left, pixel 0 would overwrite the gray
      // values of pixels 1 and 2.
      const uint8_t v = row[x];
      row[3 * int64_t{x}] = v;
      row[3 * int64_t{x} + 1] = v;
      row[3 * int64_t{x} + 2] = v;
    }
  };
  return ResampleTwoPass(io, FilterType, nullptr, nullptr);
}

bool Resample1BitLinear(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TObject* Sender,
                        const TIEProgressEvent& OnProgress) {
  if (!Sides(Source, Target) || Source->GetPixelFormat() != ie1g) return false;
  const int32_t sw = Source->GetWidth(), sh = Source->GetHeight();
  const int32_t dw = Target->GetWidth(), dh = Target->GetHeight();
  const double ex = static_cast<double>(dw) / sw, ey = static_cast<double>(dh) / sh;
  if (ex == 1.0 && ey == 1.0) {
    Target->Assign(Source);
    return true;
  }
  // Box counting is used only when both sides shrink. If just one side shrinks, the code below
  // blends two neighbours in both directions. The corners are inclusive, and the event is not
  // called on this path.
  if (ex < 1.0 && ey < 1.0) return Shrink1BitToGray24(Source, 0, 0, sw - 1, sh - 1, Target);
  if (!ResampleTargetFormat(Target, ie24RGB)) return false;
  // Both directions blend neighbours as fast linear enlarges.
  TLinearMap xm, ym;
  TIEWorkBitmap work;
  std::vector<uint8_t> gray;
  try {
    xm.Build(sw, dw, ex);
    ym.Build(sh, dh, ey);
    gray.resize(static_cast<size_t>(sw));
    if (!work.Allocate(dw, sh, 8)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  TIEAccessModeScope rs(Source, iemRead);
  TIEAccessModeScope ws(Target, iemWrite);
  const double P = 100.0 / (sh + dh + 0.5);
  TProgress progress{Sender, OnProgress};
  for (int32_t y = 0; y < sh; ++y) {
    const uint8_t* s = Source->GetScanline(y);
    if (!s) return false;
    for (int32_t x = 0; x < sw; ++x) gray[static_cast<size_t>(x)] = IEGetBit(s, x) ? 255 : 0;
    uint8_t* w = work.GetScanline(y);
    for (int32_t i = 0; i < dw; ++i) {
      const int32_t a = xm.q[static_cast<size_t>(i)], b = std::min(a + 1, sw - 1);
      // Bits widened to 0 and 255 give grays when blended: halfway between a black and a white
      // pixel is 127.
      w[i] = Blend17(gray[static_cast<size_t>(a)], gray[static_cast<size_t>(b)], xm.f[static_cast<size_t>(i)]);
    }
    progress.Always(static_cast<int32_t>(y * P));
  }
  for (int32_t j = 0; j < dh; ++j) {
    uint8_t* d = Target->GetScanline(j);
    if (!d) return false;
    const int32_t a = ym.q[static_cast<size_t>(j)], b = std::min(a + 1, sh - 1), f = ym.f[static_cast<size_t>(j)];
    const uint8_t* ra = work.GetScanline(a);
    const uint8_t* rb = work.GetScanline(b);
    for (int32_t x = 0; x < dw; ++x) {
      const uint8_t v = Blend17(ra[x], rb[x], f);
      d[3 * int64_t{x}] = d[3 * int64_t{x} + 1] = d[3 * int64_t{x} + 2] = v;
    }
    // The count goes on from the sh rows of the first pass, so the per cent never falls back.
    progress.Always(static_cast<int32_t>((sh + j) * P));
  }
  return true;
}

// Each output pixel is 255 times the share of set bits in a window around its place in the
// rectangle, truncated, so a window of only set bits gives 255. left, top, right and bottom are
// inclusive source pixels; the parts outside the source are cut off.
bool Shrink1BitToGray24(TIEBaseBitmap* Source, int32_t left, int32_t top, int32_t right, int32_t bottom,
                        TIEBaseBitmap* Target) {
  if (!Sides(Source, Target) || Source->GetPixelFormat() != ie1g) return false;
  const int32_t sw = Source->GetWidth(), sh = Source->GetHeight();
  // The rectangle itself stays inside the source.
  left = std::max(0, left);
  top = std::max(0, top);
  right = std::min(sw - 1, right);
  bottom = std::min(sh - 1, bottom);
  // A rectangle wholly outside the source, or one with swapped corners, is empty after the clamps
  // and is refused before the Target changes format.
  if (right < left || bottom < top) return false;
  if (!ResampleTargetFormat(Target, ie24RGB)) return false;
  const int32_t dw = Target->GetWidth(), dh = Target->GetHeight();
  const int32_t rw = right - left + 1, rh = bottom - top + 1;
  const double fx = static_cast<double>(rw) / dw, fy = static_cast<double>(rh) / dh;
  const int32_t hy = static_cast<int32_t>(fy);
  std::vector<int32_t> c0, c1, prefix, count;
  try {
    c0.resize(static_cast<size_t>(dw));
    c1.resize(static_cast<size_t>(dw));
    // One entry more than the rectangle has columns, because entry x counts the set bits before
    // column x.
    prefix.resize(static_cast<size_t>(rw) + 1);
    count.resize(static_cast<size_t>(dw));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Windows relative to the rectangle, clamped to it.
  for (int32_t k = 0; k < dw; ++k) {
    // The window reaches half a step to both sides of fx * k. With 10 columns to 4 the step is
    // 2.5: output 1 covers 1.25 to 3.75, so columns 1 to 3, and output 2 covers columns 3 to 6.
    const int32_t a = std::clamp(static_cast<int32_t>(fx * k - fx / 2), 0, rw - 1);
    const int32_t b = std::clamp(static_cast<int32_t>(fx / 2 + fx * k), 0, rw - 1);
    c0[static_cast<size_t>(k)] = a;
    c1[static_cast<size_t>(k)] = std::max(a, b);
  }
  TIEAccessModeScope rs(Source, iemRead);
  TIEAccessModeScope ws(Target, iemWrite);
  for (int32_t i = 0; i < dh; ++i) {
    const int32_t r0 = std::clamp(static_cast<int32_t>(fy * i - fy / 2), 0, rh - 1);
    const int32_t r1 = std::max(r0, std::clamp(static_cast<int32_t>(hy / 2.0 + fy * i), 0, rh - 1));
    std::fill(count.begin(), count.end(), 0);
    for (int32_t y = r0; y <= r1; ++y) {
      const uint8_t* s = Source->GetScanline(top + y);
      if (!s) return false;
      // Running counts make any window a single subtraction, however wide it is. The bits 1, 0, 1,
      // 1 give 0, 1, 1, 2, 3, and columns 1 to 3 hold 3 - 1 = 2 set bits.
      prefix[0] = 0;
      for (int32_t x = 0; x < rw; ++x)
        prefix[static_cast<size_t>(x) + 1] = prefix[static_cast<size_t>(x)] + (IEGetBit(s, left + x) ? 1 : 0);
      for (int32_t k = 0; k < dw; ++k)
        count[static_cast<size_t>(k)] +=
            prefix[static_cast<size_t>(c1[static_cast<size_t>(k)]) + 1] - prefix[static_cast<size_t>(c0[static_cast<size_t>(k)])];
    }
    uint8_t* d = Target->GetScanline(i);
    if (!d) return false;
    for (int32_t k = 0; k < dw; ++k) {
      // Both windows hold at least one line, so the divisor is never 0. Three rows by four columns
      // with six bits set give 255 * 6 / 12, cut to 127. The 64-bit product keeps large windows
      // from overflowing.
      const int64_t pixels = int64_t{r1 - r0 + 1} * (c1[static_cast<size_t>(k)] - c0[static_cast<size_t>(k)] + 1);
      const uint8_t v = static_cast<uint8_t>(255 * int64_t{count[static_cast<size_t>(k)]} / pixels);
      d[3 * int64_t{k}] = d[3 * int64_t{k} + 1] = d[3 * int64_t{k} + 2] = v;
    }
  }
  return true;
}

// ---------------------------------------------------------------- area coverage

double CubicInterpolate(double sm1, double s0, double s1, double s2, double t, double low, double high) {
  // The cubic convolution weight by distance: 1 at 0, and 0 at 1 and 2, so t = 0 returns s0 and t
  // = 1 returns s1 exactly. At t = 0.5 the weights are -0.125, 0.625, 0.625, -0.125, which add up
  // to 1.
  auto w = [](double d) {
    if (d < 1.0) return d * d * d - 2.0 * d * d + 1.0;
    if (d < 2.0) return -d * d * d + 5.0 * d * d - 8.0 * d + 4.0;
    return 0.0;
  };
  const double v = sm1 * w(std::fabs(t + 1.0)) + s0 * w(std::fabs(t)) + s1 * w(std::fabs(t - 1.0)) +
                   s2 * w(std::fabs(t - 2.0));
  // The negative outer weights can overshoot: samples 0, 255, 255, 0 at t = 0.5 give 318.75, which
  // is cut to high.
  return std::clamp(v, low, high);
}

namespace {

// Round to the nearest integer, ties to even (as nearbyint in the default
// rounding mode): adding and taking away 2^52 leaves no fraction bits.
inline double RoundEven(double v) {
  // From 2^52 on, neighbouring doubles are 1 apart, so the addition itself rounds: 2.5 becomes 2
  // and 3.5 becomes 4. The order of the two operations matters; a build that lets the compiler
  // reorder floating-point sums could drop both.
  constexpr double k = 4503599627370496.0;
  if (v >= 0.0 && v < k) return (v + k) - k;
  return std::nearbyint(v);
}

// acc[x] += w * h[x].
void AddScaled(double* acc, const double* h, double w, int64_t n) {
  int64_t x = 0;
#ifdef IE_RESAMPLERS_X86
  // Unaligned loads and stores, because the sums lie at offsets in one block that depend on the
  // row length. The scalar loop takes the last element of an odd length.
  const __m128d wv = _mm_set1_pd(w);
  for (; x + 2 <= n; x += 2)
    _mm_storeu_pd(acc + x, _mm_add_pd(_mm_loadu_pd(acc + x), _mm_mul_pd(wv, _mm_loadu_pd(h + x))));
#endif
  for (; x < n; ++x) acc[x] += w * h[x];
}

// One segment of an axis cut at every source and every target boundary.
struct TSegment {
  double Width;   // its length in source pixels
  double Pos;     // sample position within source pixel N: 1 at a source boundary
  int32_t N;      // the source pixel it lies in
  int32_t T;      // the target pixel it belongs to
};

// Walks n source and m target pixels together, s source pixels per target pixel. Three to two (s =
// 1.5) gives widths 1 and 0.5 for target 0, from sources 0 and 1, and 0.5 and 1 for target 1, from
// sources 1 and 2. The widths of each target add up to s.
std::vector<TSegment> CutAxis(int32_t n, int32_t m, double s) {
  std::vector<TSegment> segs;
  segs.reserve(static_cast<size_t>(n) + m);
  double pos = 0;
  int32_t src = 0, t = 0;
  while (t < m && segs.size() < static_cast<size_t>(n) + m + 2) {
    const double sb = src + 1.0, tb = (t + 1) * s;
    // The tolerance treats a source boundary just short of the target's as the same one, so
    // rounding in (t + 1) * s leaves no sliver. On the last source pixel the target boundary
    // always wins, which keeps N inside the source.
    if (sb + 0.0001 >= tb || src >= n - 1) {
      segs.push_back({tb - pos, tb - src, src, t});
      pos = tb;
      // src stays where it is, since the next target may begin in the same source pixel. When both
      // boundaries coincide, the next step adds a segment of width 0 that contributes nothing.
      ++t;
    } else {
      segs.push_back({sb - pos, 1.0, src, t});
      pos = sb;
      ++src;
    }
  }
  return segs;
}

// Source rows for one band: direct addresses, or copies of file-backed rows
// (the four most recent stay valid).
class TAreaRows {
public:
  TAreaRows(TResampleRowTable& table, int64_t rowBytes) : table_(table), bytes_(rowBytes) {}
  const uint8_t* Row(int32_t y) {
    if (!table_.File) return table_.Rows[static_cast<size_t>(y)];
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
      if (it->first == y) {
        // Moving the list node to the front leaves the row's bytes where they are, so pointers
        // handed out earlier stay valid.
        cache_.splice(cache_.begin(), cache_, it);
        return cache_.front().second.data();
      }
    // Four rows are what one bicubic step holds at once; the row dropped is the one unused for
    // longest.
    if (cache_.size() >= 4) cache_.pop_back();
    const uint8_t* s = table_.Row(y);
    cache_.emplace_front(y, std::vector<uint8_t>(s, s + bytes_));
    return cache_.front().second.data();
  }

private:
  TResampleRowTable& table_;
  int64_t bytes_;
  std::list<std::pair<int32_t, std::vector<uint8_t>>> cache_;
};

// Averages the source area under each output pixel. Mode 1 is bicubic and any other bilinear, but
// interpolation applies only along a side that grows; where both sides shrink, the two modes give
// the same bytes. T is the sample type and limit its largest value, and both images must already
// share that format.
template <typename T>
bool AreaResample(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, int32_t channels, double limit,
                  TObject* Sender, const TIEProgressEvent& OnProgress) {
  const int32_t sw = Source->GetWidth(), sh = Source->GetHeight();
  const int32_t dw = Target->GetWidth(), dh = Target->GetHeight();
  const double sx = static_cast<double>(sw) / dw, sy = static_cast<double>(sh) / dh;
  const bool interpX = sx < 1.0, interpY = sy < 1.0, bicubic = mode == 1;
  const int32_t C = channels;
  std::vector<TSegment> xs, ys;
  std::vector<int32_t> yFirst;  // first y segment of each target row
  std::unique_ptr<TResampleRowTable> src, dst;
  try {
    xs = CutAxis(sw, dw, sx);
    ys = CutAxis(sh, dh, sy);
    // Row j owns the segments yFirst[j] up to but not including yFirst[j + 1], and the extra last
    // entry closes the final row. Three rows to two give 0, 2, 4. The backward loop leaves the
    // lowest index of each row in place.
    yFirst.assign(static_cast<size_t>(dh) + 1, static_cast<int32_t>(ys.size()));
    for (size_t k = ys.size(); k-- > 0;) yFirst[static_cast<size_t>(ys[k].T)] = static_cast<int32_t>(k);
    for (int32_t j = dh - 1; j >= 0; --j)
      yFirst[static_cast<size_t>(j)] = std::min(yFirst[static_cast<size_t>(j)], yFirst[static_cast<size_t>(j) + 1]);
    src = std::make_unique<TResampleRowTable>(Source);
    dst = std::make_unique<TResampleRowTable>(Target);
  } catch (const std::bad_alloc&) {
    return false;
  }
  TIEAccessModeScope rs(Source, iemRead);
  TIEAccessModeScope ws(Target, iemWrite);
  const int64_t rowBytes = int64_t{sw} * C * static_cast<int64_t>(sizeof(T));
  const int64_t len = int64_t{dw} * C;
  // The widths under one output pixel add up to sx across and sy down, so this factor turns the
  // weighted sum into an average.
  const double norm = 1.0 / (sx * sy);
  // Columns outside the row repeat the edge pixel, which lets the interpolation ask for N - 1 to N
  // + 2 anywhere.
  auto sample = [&](const uint8_t* row, int32_t x, int32_t c) {
    return static_cast<double>(reinterpret_cast<const T*>(row)[int64_t{std::clamp(x, 0, sw - 1)} * C + c]);
  };
  std::atomic<bool> failed{false};

  auto body = [&](int32_t first, int32_t count, const std::function<void()>& rowDone) {
    // Each band has its own row cache, so no lock is needed.
    TAreaRows rows(*src, rowBytes);
    // The sums of the target row and two row passes in one block, staggered so
    // that their elements do not share addresses modulo 4 KiB (which stalls
    // the loads behind the stores of the other).
    std::vector<double> block(static_cast<size_t>(len) * 3 + 64);
    double* const accBase = block.data();
    // The gaps of 24 and 48 elements fit in the 64 spare ones at the end of the block.
    double* h0 = block.data() + len + 24;
    double* h1 = block.data() + 2 * len + 48;
    struct {
      double* p;
      size_t n;
      double* data() { return p; }
      double* begin() { return p; }
      double* end() { return p + n; }
      double& operator[](size_t i) { return p[i]; }
    } acc{accBase, static_cast<size_t>(len)};
    // No row has the number -1, so both buffers count as empty at the start of a band.
    int32_t h0Row = -1, h1Row = -1;
    // The x pass of one source row: per target column, the sum of segment
    // width times the segment's sample (interpolated or plain).
    auto rowH = [&](int32_t y, double* h) {
      const uint8_t* q = rows.Row(y);
      std::fill(h, h + len, 0.0);
      if (!interpX) {
        // Plain area: every segment lies inside the row.
        const T* px = reinterpret_cast<const T*>(q);
        double* hd = h;
        if (C == 3) {
          for (const TSegment& s : xs) {
            const T* p = px + int64_t{s.N} * 3;
            double* hp = hd + int64_t{s.T} * 3;
            hp[0] += s.Width * p[0];
            hp[1] += s.Width * p[1];
            hp[2] += s.Width * p[2];
          }
        } else {
          for (const TSegment& s : xs)
            for (int32_t c = 0; c < C; ++c) hd[int64_t{s.T} * C + c] += s.Width * px[int64_t{s.N} * C + c];
        }
        return;
      }
      for (const TSegment& s : xs) {
        double* hp = h + int64_t{s.T} * C;
        for (int32_t c = 0; c < C; ++c) {
          // The sample is taken at the segment's right end, where Pos is the weight of the next
          // pixel. Two columns enlarged to four give target 0 a Pos of 0.5, halfway between pixels
          // 0 and 1, and target 1 a Pos of 1, which is pixel 1.
          double v;
          if (!interpX) v = sample(q, s.N, c);
          else if (!bicubic) v = (1.0 - s.Pos) * sample(q, s.N, c) + s.Pos * sample(q, s.N + 1, c);
          else
            v = CubicInterpolate(sample(q, s.N - 1, c), sample(q, s.N, c), sample(q, s.N + 1, c), sample(q, s.N + 2, c),
                                 s.Pos, 0.0, limit);
          hp[c] += s.Width * v;
        }
      }
    };
    auto cached = [&](int32_t y) -> const double* {
      // h1 holds the newer row. A band asks for source rows from top to bottom, so the older one
      // can go, and a source row that straddles two output rows is not summed twice.
      if (y == h0Row) return h0;
      if (y == h1Row) return h1;
      // Replace the older of the two.
      std::swap(h0, h1);
      std::swap(h0Row, h1Row);
      rowH(y, h1);
      h1Row = y;
      return h1;
    };
    for (int32_t j = first; j < first + count; ++j) {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int32_t k = yFirst[static_cast<size_t>(j)]; k < yFirst[static_cast<size_t>(j) + 1]; ++k) {
        const TSegment& ySeg = ys[static_cast<size_t>(k)];
        const int32_t ny = ySeg.N;
        if (!interpY) {
          AddScaled(acc.data(), cached(ny), ySeg.Width, len);
        } else if (!bicubic) {
          // Both rows end up cached; the second look-up of ny finds it without evicting.
          cached(ny);
          // On the last source row the neighbour is the row itself, so the blend returns it
          // unchanged.
          const double* b = cached(std::min(ny + 1, sh - 1));
          const double* a = cached(ny);
          for (int64_t x = 0; x < len; ++x) acc[static_cast<size_t>(x)] += ySeg.Width * ((1.0 - ySeg.Pos) * a[x] + ySeg.Pos * b[x]);
        } else {
          // The bicubic step down works on source rows directly and not on the cached x passes,
          // because it needs four samples per segment. Rows past the top or bottom repeat the edge
          // row.
          const uint8_t* r[4];
          for (int32_t t = 0; t < 4; ++t) r[t] = rows.Row(std::clamp(ny - 1 + t, 0, sh - 1));
          for (const TSegment& xSeg : xs) {
            double* ap = acc.data() + int64_t{xSeg.T} * C;
            for (int32_t c = 0; c < C; ++c) {
              double v[4];
              for (int32_t t = 0; t < 4; ++t) {
                // The value across is rounded to a whole sample before the step down, so leaving
                // out the rounding would change output bytes. When the width does not grow, the
                // plain pixel is used.
                if (interpX)
                  v[t] = RoundEven(CubicInterpolate(sample(r[t], xSeg.N - 1, c), sample(r[t], xSeg.N, c),
                                                         sample(r[t], xSeg.N + 1, c), sample(r[t], xSeg.N + 2, c),
                                                         xSeg.Pos, 0.0, limit));
                else
                  v[t] = sample(r[t], xSeg.N, c);
              }
              // The interpolated value counts with the area of the piece, width times height in
              // source pixels, as in the other branches, so norm fits all of them.
              ap[c] += xSeg.Width * ySeg.Width * CubicInterpolate(v[0], v[1], v[2], v[3], ySeg.Pos, 0.0, limit);
            }
          }
        }
      }
      uint8_t* d = dst->Row(j);
      if (!d) {
        failed = true;
        return;
      }
      T* out = reinterpret_cast<T*>(d);
      // Rounds to nearest, unlike fast linear, which truncates: four pixels 10, 10, 11, 11 halved
      // both ways sum to 42, times 0.25 is 10.5, stored as 10. The clamp comes before the cast, so
      // a sum slightly outside the range cannot wrap round.
      for (int64_t x = 0; x < len; ++x)
        out[x] = static_cast<T>(std::clamp(RoundEven(acc[static_cast<size_t>(x)] * norm), 0.0, limit));
      rowDone();
    }
  };
  // A band reads the source and writes the Target on the same thread, so one file-backed side is
  // enough to keep all the work on the calling thread.
  const bool parallel = !src->File && !dst->File;
  ResampleRunBands(
      dh, parallel, body, [dh](int32_t done) { return static_cast<int32_t>(static_cast<double>(done) / dh * 100.0); },
      Sender, OnProgress);
  return !failed;
}

}  // namespace

// Takes ie8g as one channel and ie24RGB as three; any other source format is refused before the
// Target changes.
bool ResampleBilinearBicubic8(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, TObject* Sender,
                              const TIEProgressEvent& OnProgress) {
  if (!Sides(Source, Target)) return false;
  const TIEPixelFormat f = Source->GetPixelFormat();
  if ((f != ie8g && f != ie24RGB) || !ResampleTargetFormat(Target, f)) return false;
  return AreaResample<uint8_t>(Source, Target, mode, f == ie8g ? 1 : 3, 255.0, Sender, OnProgress);
}

// The same engine on 16-bit samples, ie16g or ieRGB48, with 65535 as the upper limit.
bool ResampleBilinearBicubic16(TIEBaseBitmap* Source, TIEBaseBitmap* Target, int32_t mode, TObject* Sender,
                               const TIEProgressEvent& OnProgress) {
  if (!Sides(Source, Target)) return false;
  const TIEPixelFormat f = Source->GetPixelFormat();
  if ((f != ie16g && f != ieRGB48) || !ResampleTargetFormat(Target, f)) return false;
  return AreaResample<uint16_t>(Source, Target, mode, f == ie16g ? 1 : 3, 65535.0, Sender, OnProgress);
}

// Gives pixels with an alpha of exactly 0 the colour; partly transparent ones keep theirs. Nothing
// happens unless the bitmap is ie24RGB and has an alpha plane. Alpha rows are read at the bitmap's
// width and height, so the plane must be at least that large.
void FillTransparentPixels(TIEBitmap* bitmap, int32_t color) {
  if (!bitmap || bitmap->PixelFormat() != ie24RGB) return;
  TIEBitmap* alpha = bitmap->GetAlphaChannel();
  if (!alpha) return;
  // The low byte of color goes to the first member of TRGB: 0x112233 fills 0x33, 0x22, 0x11 in
  // that order, and the top byte is ignored.
  const TRGB c{static_cast<uint8_t>(color), static_cast<uint8_t>(color >> 8), static_cast<uint8_t>(color >> 16)};
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  for (int32_t y = 0; y < h; ++y) {
    TRGB* row = bitmap->GetRGBRow(y);
    const uint8_t* a = alpha->GetScanline(y);
    if (!row || !a) return;
    for (int32_t x = 0; x < w; ++x)
      if (a[x] == 0) row[x] = c;
  }
}
