#include "app/ownfilters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/iebitmap.h"

const TConvolveKernel SharpenKernel = {-1, -1, -1, -1, 16, -1, -1, -1, -1};
const TConvolveKernel SoftenKernel = {2, 2, 2, 2, 0, 2, 2, 2, 2};

int32_t MainClampByte(int32_t value) { return value < 0 ? 0 : value > 255 ? 255 : value; }

namespace {

// One source row with its edge pixels repeated once on either side, so that
// every column of the image has both neighbours in the buffer.
void LoadPaddedRow(TIEBitmap& src, int32_t y, std::vector<uint8_t>& out) {
  const size_t w = static_cast<size_t>(src.Width());
  const uint8_t* row = src.GetScanline(y);
  std::memcpy(out.data() + 3, row, 3 * w);
  std::memcpy(out.data(), row, 3);
  std::memcpy(out.data() + 3 * (w + 1), row + 3 * (w - 1), 3);
}

// The weights as whole numbers small enough that a 3 x 3 sum of them times
// 255 stays well inside 32 bits; false when they are not.
bool IntegralWeights(const TConvolveKernel& k, std::array<int32_t, 9>& out) {
  for (size_t i = 0; i < 9; ++i) {
    if (!(std::fabs(k[i]) <= 65535.0) || k[i] != std::trunc(k[i])) return false;
    out[i] = static_cast<int32_t>(k[i]);
  }
  return true;
}

}  // namespace

std::unique_ptr<TIEBitmap> ConvolveBitmap3x3(TIEBitmap& source, const TConvolveKernel& kernel, int32_t bias) {
  TIEBitmap* src = &source;
  std::unique_ptr<TIEBitmap> copy;
  if (source.PixelFormat() != ie24RGB) {
    copy = std::make_unique<TIEBitmap>();
    copy->Assign(&source);
    if (!copy->SetPixelFormat(ie24RGB)) throw std::runtime_error("ConvolveBitmap3x3: the image cannot be made 24-bit");
    src = copy.get();
  }
  const int32_t w = src->Width(), h = src->Height();
  auto out = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  if (w <= 0 || h <= 0) return out;

  double sum = 0;
  for (double v : kernel) sum += v;
  const double divisor = sum == 0 ? 1.0 : sum;

  const size_t n = 3 * static_cast<size_t>(w);
  // Three padded rows (previous, current, next), rolled down the image.
  std::vector<uint8_t> rows[3];
  for (auto& r : rows) r.resize(n + 6);
  std::vector<uint8_t> result(n);
  LoadPaddedRow(*src, 0, rows[1]);
  rows[0] = rows[1];
  if (h > 1)
    LoadPaddedRow(*src, 1, rows[2]);
  else
    rows[2] = rows[1];

  std::array<int32_t, 9> iw{};
  const bool integral = IntegralWeights(kernel, iw) && divisor == std::trunc(divisor);
  const int32_t idiv = integral ? static_cast<int32_t>(divisor) : 1;
  // A divisor that is a power of two divides by an arithmetic shift, which
  // floors as the truncation of the clamped (non-negative) value needs.
  int shift = -1;
  if (integral && idiv > 0 && (idiv & (idiv - 1)) == 0) shift = std::countr_zero(static_cast<uint32_t>(idiv));

  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* r0 = rows[0].data();  // row offset -1
    const uint8_t* r1 = rows[1].data();  // 0
    const uint8_t* r2 = rows[2].data();  // +1
    // Byte k of the row: its column's neighbours at column offset i - 1 are
    // at k + 3 * i of the padded rows.
    if (shift >= 0) {
      for (size_t k = 0; k < n; ++k) {
        const int32_t s = iw[0] * r0[k] + iw[1] * r1[k] + iw[2] * r2[k] + iw[3] * r0[k + 3] + iw[4] * r1[k + 3] +
                          iw[5] * r2[k + 3] + iw[6] * r0[k + 6] + iw[7] * r1[k + 6] + iw[8] * r2[k + 6];
        const int32_t v = (s >> shift) + bias;
        result[k] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    } else if (integral) {
      for (size_t k = 0; k < n; ++k) {
        const int32_t s = iw[0] * r0[k] + iw[1] * r1[k] + iw[2] * r2[k] + iw[3] * r0[k + 3] + iw[4] * r1[k + 3] +
                          iw[5] * r2[k + 3] + iw[6] * r0[k + 6] + iw[7] * r1[k + 6] + iw[8] * r2[k + 6];
        // Floor division, the truncation of the clamped value.
        int32_t q = s / idiv;
        if (s % idiv != 0 && ((s < 0) != (idiv < 0))) --q;
        const int64_t v = int64_t(q) + bias;
        result[k] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    } else {
      for (size_t k = 0; k < n; ++k) {
        const double s = kernel[0] * r0[k] + kernel[1] * r1[k] + kernel[2] * r2[k] + kernel[3] * r0[k + 3] +
                         kernel[4] * r1[k + 3] + kernel[5] * r2[k + 3] + kernel[6] * r0[k + 6] +
                         kernel[7] * r1[k + 6] + kernel[8] * r2[k + 6];
        const double v = std::clamp(s / divisor + bias, 0.0, 255.0);
        result[k] = static_cast<uint8_t>(v);
      }
    }
    std::memcpy(out->GetScanline(y), result.data(), n);
    // Down one row: the next row below, or the last row again at the bottom edge.
    std::swap(rows[0], rows[1]);
    std::swap(rows[1], rows[2]);
    if (y + 2 < h)
      LoadPaddedRow(*src, y + 2, rows[2]);
    else
      rows[2] = rows[1];
  }
  return out;
}

TAutoContrastPoints AutoContrastPoints(TIEBitmap& b) {
  // Counters of 64 bits: a level can hold more pixels than 32 bits times 100 allow.
  uint64_t hist[3][256] = {};
  const int32_t w = b.Width(), h = b.Height();
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = b.GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      ++hist[0][row[3 * x + 2]];  // red
      ++hist[1][row[3 * x + 1]];  // green
      ++hist[2][row[3 * x + 0]];  // blue
    }
  }
  int32_t black = 255, white = 0;
  for (auto& t : hist) {
    t[0] = 0;  // zero samples are not counted
    const uint64_t largest = *std::max_element(t, t + 256);
    // Per cent of the fullest level, truncated; a channel without any
    // non-zero sample is all empty.
    for (uint64_t& c : t) c = largest ? c * 100 / largest : 0;
    int32_t low = 0, high = 0;
    for (int32_t m = 0; m <= 254; ++m) {
      if (t[255 - m] > 0) low = 255 - m;
      if (t[m + 1] > 0) high = m;
    }
    black = std::min(black, low);
    white = std::max(white, high);
  }
  return {black, white};
}

bool AutoContrastBitmap(TIEBitmap& b) {
  if (b.PixelFormat() != ie24RGB && !b.SetPixelFormat(ie24RGB)) return false;
  const TAutoContrastPoints p = AutoContrastPoints(b);
  // No stretch without a range: equal points would divide by zero, and a
  // white point below the black one would turn everything black.
  if (p.White <= p.Black) return false;
  const double factor = 255.0 / (p.White - p.Black);
  // Both passes per sample value: the black point taken off, then the stretch.
  uint8_t lut[256];
  for (int32_t s = 0; s < 256; ++s) {
    const int32_t shifted = MainClampByte(s - p.Black);
    lut[s] = static_cast<uint8_t>(MainClampByte(static_cast<int32_t>(std::floor(shifted * factor))));
  }
  const size_t n = 3 * static_cast<size_t>(b.Width());
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.GetScanline(y);
    for (size_t k = 0; k < n; ++k) row[k] = lut[row[k]];
  }
  return true;
}
