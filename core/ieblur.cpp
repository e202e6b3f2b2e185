#include "core/ieblur.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"

namespace {

// acc[i] += k * s[i] for i < len, in blocks of 16 that the compiler turns
// into vector code, then the tail.
inline void MulAdd(int32_t* __restrict acc, const uint8_t* __restrict s, int32_t k, int64_t len) {
  int64_t i = 0;
  for (; i + 16 <= len; i += 16)
    for (int q = 0; q < 16; ++q) acc[i + q] += k * static_cast<int32_t>(s[i + q]);
  for (; i < len; ++i) acc[i] += k * static_cast<int32_t>(s[i]);
}

// d[i] = min(acc[i] >> 16, 255).
inline void Store(uint8_t* __restrict d, const int32_t* __restrict acc, int64_t len) {
  int64_t i = 0;
  for (; i + 16 <= len; i += 16)
    for (int q = 0; q < 16; ++q) d[i + q] = static_cast<uint8_t>(std::min(acc[i + q] >> 16, 255));
  for (; i < len; ++i) d[i] = static_cast<uint8_t>(std::min(acc[i] >> 16, 255));
}

// Convolves n positions of c interleaved channels. padded holds the line with
// R repeated edge positions before and after it (so no tap needs a clamp).
// The line goes in chunks that keep the sums in the first-level cache.
void ConvolvePadded(const TIEGaussKernel& kr, const uint8_t* padded, uint8_t* d, int64_t n, int c,
                    std::vector<int32_t>& acc) {
  const int64_t len = n * c;
  constexpr int64_t kChunk = 2048;
  acc.resize(static_cast<size_t>(std::min(len, kChunk)));
  int32_t* a = acc.data();
  for (int64_t i0 = 0; i0 < len; i0 += kChunk) {
    const int64_t m = std::min(kChunk, len - i0);
    std::fill(a, a + m, 32768);
    for (int32_t j = -kr.R; j <= kr.R; ++j) {
      const int32_t k = kr.K[100 + j];
      if (k != 0) MulAdd(a, padded + static_cast<int64_t>(j + kr.R) * c + i0, k, m);
    }
    Store(d + i0, a, m);
  }
}

// The line of n positions with R copies of its first and last positions around it.
void Pad(const uint8_t* s, int64_t n, int c, int32_t r, std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>((n + 2 * r) * c));
  uint8_t* o = out.data();
  for (int32_t i = 0; i < r; ++i) std::memcpy(o + static_cast<int64_t>(i) * c, s, static_cast<size_t>(c));
  std::memcpy(o + static_cast<int64_t>(r) * c, s, static_cast<size_t>(n * c));
  for (int32_t i = 0; i < r; ++i)
    std::memcpy(o + (r + n + i) * c, s + (n - 1) * c, static_cast<size_t>(c));
}

void ConvolveRow(const TIEGaussKernel& kr, const uint8_t* s, uint8_t* d, int64_t n, int c) {
  if (n < 1) return;
  std::vector<uint8_t> padded;
  std::vector<int32_t> acc;
  Pad(s, n, c, kr.R, padded);
  ConvolvePadded(kr, padded.data(), d, n, c, acc);
}

// Blurs the inclusive rectangle of an image with c bytes per pixel: each row
// over x1..x2, then each column over y1..y2, columns gathered in blocks.
void BlurRect(TIEBitmap* b, int c, int32_t x1, int32_t y1, int32_t x2, int32_t y2, const TIEGaussKernel& kr,
              TObject* sender, const TIEProgressEvent& ev, int64_t totalUnits) {
  const int64_t w = int64_t{x2} - x1 + 1, h = int64_t{y2} - y1 + 1;
  if (w < 1 || h < 1) return;
  const int32_t r = kr.R;
  TIEAccessModeScope mode(b, iemReadWrite);
  std::vector<uint8_t> padded, out(static_cast<size_t>(w * c));
  std::vector<int32_t> acc;
  auto report = [&](int64_t done) {
    if (ev && totalUnits > 0) ev(sender, static_cast<int>(std::clamp<int64_t>(done * 100 / totalUnits, 0, 100)));
  };
  for (int64_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(static_cast<int32_t>(y1 + y));
    if (row) {
      uint8_t* seg = row + int64_t{x1} * c;
      Pad(seg, w, c, r, padded);
      ConvolvePadded(kr, padded.data(), out.data(), w, c, acc);
      std::memcpy(seg, out.data(), out.size());
    }
    report(y);
  }
  // Columns: a block of up to 128 columns is gathered a row at a time into a
  // column-padded block (rows of the block, repeated at both ends), blurred
  // down its rows and written back a row at a time.
  constexpr int64_t kBlock = 128;
  std::vector<uint8_t> block, result;
  for (int64_t c0 = 0; c0 < w; c0 += kBlock) {
    const int64_t bw = std::min(kBlock, w - c0);
    const int64_t stride = bw * c;
    block.assign(static_cast<size_t>((h + 2 * r) * stride), 0);
    for (int64_t y = 0; y < h; ++y) {
      const uint8_t* row = b->GetScanline(static_cast<int32_t>(y1 + y));
      if (row) std::memcpy(block.data() + (y + r) * stride, row + (x1 + c0) * c, static_cast<size_t>(stride));
    }
    for (int32_t i = 0; i < r; ++i) {
      std::memcpy(block.data() + i * stride, block.data() + r * stride, static_cast<size_t>(stride));
      std::memcpy(block.data() + (r + h + i) * stride, block.data() + (r + h - 1) * stride,
                  static_cast<size_t>(stride));
    }
    result.resize(static_cast<size_t>(h * stride));
    acc.assign(static_cast<size_t>(stride), 0);
    for (int64_t y = 0; y < h; ++y) {
      int32_t* a = acc.data();
      std::fill(acc.begin(), acc.end(), 32768);
      for (int32_t j = -r; j <= r; ++j) {
        const int32_t k = kr.K[100 + j];
        if (k != 0) MulAdd(a, block.data() + (y + r + j) * stride, k, stride);
      }
      Store(result.data() + y * stride, a, stride);
    }
    for (int64_t y = 0; y < h; ++y) {
      uint8_t* row = b->GetScanline(static_cast<int32_t>(y1 + y));
      if (row) std::memcpy(row + (x1 + c0) * c, result.data() + y * stride, static_cast<size_t>(stride));
    }
    report(h + c0 + bw - 1);
  }
}

}  // namespace

void BuildGaussianKernel(TIEGaussKernel& kernel, double radius) {
  double w[201];
  double sum = 0;
  for (int i = 0; i < 201; ++i) {
    const double t = (i - 100) / radius;
    w[i] = std::exp(-t * t / 2);
    sum += w[i];
  }
  for (int i = 0; i < 201; ++i) kernel.K[i] = static_cast<int32_t>(std::nearbyint(w[i] * 65536 / sum));
  kernel.R = 100;
  while (kernel.R > 1 && kernel.K[100 + kernel.R] == 0 && kernel.K[100 - kernel.R] == 0) --kernel.R;
}

void ConvolveRow8(const TIEGaussKernel& kernel, const uint8_t* source, uint8_t* destination, int64_t n) {
  ConvolveRow(kernel, source, destination, n, 1);
}

void ConvolveRow24(const TIEGaussKernel& kernel, const uint8_t* source, uint8_t* destination, int64_t n) {
  ConvolveRow(kernel, source, destination, n, 3);
}

void GaussianBlur(TIEBitmap* bitmap, TObject* sender, const TIEProgressEvent& onProgress, double radius) {
  if (!bitmap || bitmap->IsEmpty() || !(radius > 0) || !std::isfinite(radius)) return;
  const TIEPixelFormat f = bitmap->PixelFormat();
  if (f != ie8g && f != ie24RGB) return;
  TIEGaussKernel k;
  BuildGaussianKernel(k, radius);
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  BlurRect(bitmap, f == ie8g ? 1 : 3, 0, 0, w - 1, h - 1, k, sender, onProgress, int64_t{w} + h);
}

void GaussianBlurRectGray(TIEBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, double radius) {
  if (!bitmap || bitmap->IsEmpty() || bitmap->PixelFormat() != ie8g) return;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  x1 = std::clamp(x1, 0, w - 1);
  x2 = std::clamp(x2, 0, w - 1);
  y1 = std::clamp(y1, 0, h - 1);
  y2 = std::clamp(y2, 0, h - 1);
  if (!(radius > 0) || !std::isfinite(radius)) return;
  TIEGaussKernel k;
  BuildGaussianKernel(k, radius);
  BlurRect(bitmap, 1, x1, y1, x2, y2, k, nullptr, {}, 0);
}
