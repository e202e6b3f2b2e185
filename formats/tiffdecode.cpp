// TIFF pixel decoding (see tiffdecode.h).
//
// Each strip, tile or plane strip becomes a row source that delivers one
// decompressed row at a time (bounded by the chunk's bytes); rows are put in
// the machine's byte order, un-predicted, spread to one byte per sample when
// narrower, and converted into the bitmap and the alpha mask. The chunk and
// run buffers live for the whole page, so a page of many strips allocates
// them once. Deflate data is inflated whole by libdeflate, one call per
// chunk; a chunk too large to hold at once, or one whose stream libdeflate
// cannot finish (damaged, or longer than its rows), goes through zlib in runs
// of rows, each call filling up to kInflateRun bytes, which gives every whole
// row before the damage.
#include "formats/tiffdecode.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "core/iebitmap.h"
#include "core/iecmyk.h"
#include "core/ieconversions.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "formats/jpegfilt.h"
#include "formats/tifccitt.h"

namespace {

constexpr int kMaxSamples = 64;

bool IsCCITT(int c) { return c == 2 || c == 3 || c == 4; }
bool IsDeflate(int c) { return c == 8 || c == 32946; }

// ---- Reading a chunk's bytes ----

// The Count bytes at base + Offset (0: the rest of the stream), clipped to
// the stream; the buffer holds at least MinSize bytes, zero-filled past the data.
// Returns the bytes of data actually read. The buffer may be one reused from
// the previous chunk: only what the read does not cover is cleared.
int64_t ReadChunk(TTIFFVars& v, uint32_t offset, uint32_t count, int64_t minSize, std::vector<uint8_t>& buf) {
  const int64_t size = v.Stream->Size();
  const int64_t pos = v.BaseOffset + static_cast<int64_t>(offset);
  int64_t n = count == 0 ? size - pos : static_cast<int64_t>(count);
  if (pos < 0 || pos >= size) n = 0;
  n = std::max<int64_t>(0, std::min(n, size - pos));
  buf.resize(static_cast<size_t>(std::max(n, minSize)));
  if (n > 0) {
    v.Stream->Seek(pos, soBeginning);
    n = std::max<int64_t>(0, v.Stream->Read(buf.data(), n));
  }
  std::fill(buf.begin() + n, buf.end(), uint8_t{0});
  return n;
}

// Inflated bytes asked of zlib per call: whole rows up to this much.
constexpr int64_t kInflateRun = 256 * 1024;
// The largest chunk inflated at once (its rows held in one buffer).
constexpr int64_t kInflateWhole = 32 * 1024 * 1024;
// Deflate's largest ratio: a 258-byte match coded in two bits.
constexpr int64_t kDeflateMaxRatio = 1032;

struct InflaterFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The buffers of one plane's chunks, kept from chunk to chunk.
struct ChunkBuffers {
  std::vector<uint8_t> data;  // the chunk's bytes and 8 zero bytes after them
  std::vector<uint8_t> run;   // Deflate: the inflated rows (all, or a run of them)
  std::unique_ptr<libdeflate_decompressor, InflaterFree> inflater;  // made on first use
};

// ---- Row sources ----

// Rows come from the chunk in `buffers.data` (dataLength bytes, then 8 zero
// bytes), at most `rows` of them. The row given may be changed in place by
// the caller until the next one is asked for; at least 8 bytes follow it.
class RowSource {
public:
  RowSource(TTIFFVars& v, ChunkBuffers& buffers, int64_t dataLength, int64_t rowLen, int32_t width, int64_t rows)
      : v_(v), buffers_(buffers), data_(buffers.data), run_(buffers.run), len_(dataLength), rowLen_(rowLen),
        width_(width), rows_(rows) {
    if (v.FillOrder == 2 && !IsCCITT(v.Compression) && v.Compression != 5)
      for (int64_t i = 0; i < len_; ++i) IEReverseBits(data_[i]);
    if (IsDeflate(v.Compression)) {
      runRows_ = std::clamp<int64_t>(kInflateRun / std::max<int64_t>(rowLen, 1), 1, std::max<int64_t>(rows, 1));
      // Room for the whole chunk or a run; the buffer only grows, so a page's
      // chunks of one size reuse it as it is.
      const int64_t room = std::max(WholeRoom(), runRows_ * rowLen);
      if (static_cast<int64_t>(run_.size()) < room + 8) run_.resize(static_cast<size_t>(room + 8));
    } else if (v.Compression != 1 && v.Compression != 5) {
      row_.assign(static_cast<size_t>(rowLen + 8), 0);
    }
  }
  ~RowSource() {
    if (lzw_ && v_.LZWDecompress) v_.LZWDecompress(nullptr, 0, 0, lzw_, v_.FillOrder);
    if (zinit_) inflateEnd(&z_);
  }
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;

  // The next row (rowLen bytes), or null when the data cannot give it.
  uint8_t* Next() {
    switch (v_.Compression) {
      case 1: {
        // In place: the chunk's bytes are read once.
        if (pos_ + rowLen_ > len_) return nullptr;
        uint8_t* r = data_.data() + pos_;
        pos_ += rowLen_;
        return r;
      }
      case 5:
        // The decoder's own row (its dictionary does not refer to it; its
        // buffer holds the table's size beyond the row).
        if (!v_.LZWDecompress) return nullptr;
        return v_.LZWDecompress(data_.data(), len_, rowLen_, lzw_, v_.FillOrder);
      case 8: case 32946: return Inflate();
      case 32773: {
        if (pos_ >= len_) return nullptr;
        const int64_t used = TIFFPackBitsDecode(data_.data() + pos_, len_ - pos_, row_.data(), rowLen_);
        if (used < 0) return nullptr;
        pos_ += used;
        return row_.data();
      }
      case 2: {
        // Modified Huffman: each row starts on a byte boundary.
        if (pos_ >= len_) return nullptr;
        const int64_t used = CcittDecodeMHLine(row_.data(), data_.data() + pos_, len_ - pos_, v_.FillOrder, width_);
        if (used <= 0) return nullptr;
        pos_ += used;
        return row_.data();
      }
      case 3: case 4: {
        if (bit_ >= len_ * 8) return nullptr;
        if (ref_.empty()) ref_.assign(static_cast<size_t>((int64_t(width_) + 31) / 32 * 4), 0xFF);
        if (v_.Compression == 3 && !(v_.T4Options & 1))
          bit_ = CcittDecode1DLine(row_.data(), data_.data(), len_, v_.FillOrder, bit_, width_);
        else
          bit_ = CcittDecode2DLine(row_.data(), data_.data(), len_,
                                   v_.Compression == 3 ? true : (v_.T6Options & 4) != 0, v_.FillOrder, bit_,
                                   ref_.data(), width_);
        return row_.data();
      }
      default:
        return nullptr;
    }
  }

private:
  // The bytes a whole inflate needs: the chunk's rows, but no more than its
  // data could fill; 0 when the chunk goes through zlib.
  int64_t WholeRoom() const {
    if (rows_ <= 0 || rowLen_ <= 0 || rows_ > kInflateWhole / rowLen_) return 0;
    return std::min(rows_ * rowLen_, (len_ + 1) * kDeflateMaxRatio);
  }

  // The whole chunk in one call of libdeflate, into run_; false (nothing
  // given yet) when the chunk is to be inflated through zlib instead.
  bool InflateWhole() {
    const int64_t room = WholeRoom();
    if (room <= 0) return false;
    if (!buffers_.inflater) {
      buffers_.inflater.reset(libdeflate_alloc_decompressor());
      if (!buffers_.inflater) return false;
    }
    size_t in = 0, out = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(buffers_.inflater.get(), data_.data(),
                                                              static_cast<size_t>(len_), run_.data(),
                                                              static_cast<size_t>(room), &in, &out);
    // Damaged data, or a stream that goes on past the rows asked for: zlib
    // gives the rows before the damage, or the rows asked for.
    if (r != LIBDEFLATE_SUCCESS) return false;
    std::memset(run_.data() + out, 0, 8);
    runHeld_ = static_cast<int64_t>(out) / rowLen_;
    runShort_ = true;  // nothing follows the chunk's rows
    rowsGiven_ = runHeld_;
    runNext_ = 0;
    return true;
  }

  // The next inflated row: the rows of a run are given one by one, and the
  // next run is inflated when they are used up. A run that ends short (the
  // data end or are damaged) gives its whole rows, then null.
  uint8_t* Inflate() {
    if (runNext_ < runHeld_) return run_.data() + rowLen_ * runNext_++;
    if (runShort_) return nullptr;
    if (!triedWhole_) {
      triedWhole_ = true;
      if (InflateWhole()) return runHeld_ > 0 ? run_.data() + rowLen_ * runNext_++ : nullptr;
    }
    if (!zinit_) {
      std::memset(&z_, 0, sizeof z_);
      if (inflateInit(&z_) != Z_OK) return nullptr;
      zinit_ = true;
      z_.next_in = data_.data();
      z_.avail_in = static_cast<uInt>(std::min<int64_t>(len_, UINT32_MAX));
    }
    const int64_t want = std::min(runRows_, rows_ - rowsGiven_);
    if (want <= 0) return nullptr;
    z_.next_out = run_.data();
    z_.avail_out = static_cast<uInt>(want * rowLen_);
    while (z_.avail_out > 0) {
      if (zend_) break;
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        zend_ = true;
        continue;
      }
      if (r != Z_OK) break;
    }
    const int64_t produced = want * rowLen_ - z_.avail_out;
    runHeld_ = produced / rowLen_;
    runShort_ = runHeld_ < want;
    rowsGiven_ += runHeld_;
    runNext_ = 0;
    if (runHeld_ == 0) return nullptr;
    return run_.data() + rowLen_ * runNext_++;
  }

  TTIFFVars& v_;
  ChunkBuffers& buffers_;
  std::vector<uint8_t>& data_;
  std::vector<uint8_t>& run_;
  int64_t len_;
  int64_t rowLen_;
  int32_t width_;
  int64_t rows_;              // the rows the chunk is asked for
  std::vector<uint8_t> row_;  // PackBits and CCITT: the row decoded
  int64_t runRows_ = 1;       // Deflate: rows per run
  int64_t runHeld_ = 0;       // rows in the current run
  int64_t runNext_ = 0;       // the next of them to give
  int64_t rowsGiven_ = 0;     // rows inflated so far
  bool runShort_ = false;     // the last run ended before it was full
  bool triedWhole_ = false;   // libdeflate has had the chunk
  int64_t pos_ = 0;
  int64_t bit_ = 0;           // CCITT: the bit position
  std::vector<uint8_t> ref_;  // CCITT: the reference line (white at the start)
  TIFFLZWDecompState* lzw_ = nullptr;
  z_stream z_;
  bool zinit_ = false;
  bool zend_ = false;
};

// ---- Row preparation ----

// Puts 16-bit samples in the machine's order.
void ToHostOrder(const TTIFFVars& v, uint8_t* row, int64_t rowLen) {
  if (v.BitsPerSample == 16 && !v.IsIntel) IESwapWordArray(row, rowLen / 2);
}

// Undoes horizontal differencing (Predictor 2) over `pixels` pixels of
// `samples` samples each.
void Unpredict(const TTIFFVars& v, uint8_t* row, int64_t pixels, int samples) {
  if (v.Predictor != 2 || !(v.Compression == 5 || IsDeflate(v.Compression))) return;
  if (v.BitsPerSample == 8) {
    for (int64_t i = samples; i < pixels * samples; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - samples]);
  } else if (v.BitsPerSample == 16) {
    uint16_t* w = reinterpret_cast<uint16_t*>(row);
    for (int64_t i = samples; i < pixels * samples; ++i) w[i] = static_cast<uint16_t>(w[i] + w[i - samples]);
  }
}

// Spreads samples of fewer than 8 bits (not 1) to one byte each, MSB first.
void Spread(const uint8_t* src, uint8_t* dst, int64_t count, int bits) {
  const int mask = (1 << bits) - 1;
  int64_t bit = 0;
  for (int64_t i = 0; i < count; ++i, bit += bits) {
    const int64_t byte = bit >> 3;
    const int shift = static_cast<int>(bit & 7);
    const unsigned two = (unsigned(src[byte]) << 8) | src[byte + 1];
    dst[i] = static_cast<uint8_t>((two >> (16 - shift - bits)) & mask);
  }
}

uint8_t Unpremultiply(unsigned value, unsigned alpha) {
  if (alpha == 0) return 0;
  const unsigned v = (value * 255 + alpha / 2) / alpha;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// ---- Row conversion ----

// Gray samples of 9 to 15 bits, which rows carry widened to 16 bits.
bool WidenedGray(const TTIFFVars& v) {
  return v.SamplesPerPixel == 1 && v.Photometric <= 1 && v.BitsPerSample > 8 && v.BitsPerSample < 16;
}

// One 32-bit floating-point gray sample per pixel.
bool FloatGray(const TTIFFVars& v) {
  return v.SampleFormat == 3 && v.BitsPerSample == 32 && v.SamplesPerPixel == 1 && v.Photometric <= 2;
}

// One 32-bit signed integer gray sample per pixel, which rows carry as 16-bit
// levels.
bool Int32Gray(const TTIFFVars& v) {
  return v.SampleFormat == 2 && v.BitsPerSample == 32 && v.SamplesPerPixel == 1 && v.Photometric <= 1;
}

// CIELab relative to the page's white point becomes CIELab relative to D65,
// the white the family's Lab conversion takes (Bradford adaptation), so
// that the page's colours come out as colour-managed readers show them.
class TLabAdapter {
public:
  explicit TLabAdapter(const double white[2]) {
    const double x = white[0], y = white[1];
    const bool sane = x > 0 && y > 0 && x + y < 1;
    src_[0] = sane ? x / y : 0.9642;
    src_[1] = 1.0;
    src_[2] = sane ? (1 - x - y) / y : 0.8249;
    static const double M[3][3] = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
    static const double Mi[3][3] = {{0.9869929, -0.1470543, 0.1599627},
                                    {0.4323053, 0.5183603, 0.0492912},
                                    {-0.0085287, 0.0400428, 0.9684867}};
    double cs[3], cd[3];
    for (int i = 0; i < 3; ++i) {
      cs[i] = M[i][0] * src_[0] + M[i][1] * src_[1] + M[i][2] * src_[2];
      cd[i] = M[i][0] * kD65[0] + M[i][1] * kD65[1] + M[i][2] * kD65[2];
    }
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double sum = 0;
        for (int k = 0; k < 3; ++k) sum += Mi[i][k] * (cd[k] / cs[k]) * M[k][j];
        a_[i][j] = sum;
      }
  }
  // n pixels of L, a, b bytes (L 0..255 for 0..100, a and b signed), in place.
  void Adapt(uint8_t* lab, int64_t n) const {
    for (int64_t i = 0; i < n; ++i, lab += 3) {
      const double L = lab[0] * (100.0 / 255.0);
      const double fy = (L + 16.0) / 116.0;
      const double fx = fy + static_cast<int8_t>(lab[1]) / 500.0, fz = fy - static_cast<int8_t>(lab[2]) / 200.0;
      const double X = src_[0] * InvF(fx), Y = InvF(fy), Z = src_[2] * InvF(fz);
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = a_[k][0] * X + a_[k][1] * Y + a_[k][2] * Z;
      const double gx = F(d[0] / kD65[0]), gy = F(d[1]), gz = F(d[2] / kD65[2]);
      lab[0] = static_cast<uint8_t>(std::clamp(std::nearbyint((116.0 * gy - 16.0) * 2.55), 0.0, 255.0));
      lab[1] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::nearbyint(500.0 * (gx - gy)), -128.0, 127.0)));
      lab[2] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::nearbyint(200.0 * (gy - gz)), -128.0, 127.0)));
    }
  }

private:
  static constexpr double kD65[3] = {0.95047, 1.0, 1.08883};
  static double InvF(double t) { return t * t * t > 0.008856 ? t * t * t : (t - 16.0 / 116.0) / 7.787; }
  static double F(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
  double src_[3];
  double a_[3][3];
};

struct Converter {
  TTIFFVars& v;
  TIEPixelFormat format;
  bool alpha = false;       // a mask takes the alpha sample
  bool associated = false;  // the alpha sample is premultiplied
  int alphaSample = -1;     // index of the alpha sample in a pixel
  std::vector<uint8_t> tmp, tmp2;
  std::unique_ptr<TLabAdapter> lab;  // CIELab pages, made on first use

  Converter(TTIFFVars& vars, TIEPixelFormat f) : v(vars), format(f) {
    const int s = v.SamplesPerPixel;
    const int p = v.Photometric;
    if (v.AlphaMask && !v.IgnoreAlpha) {
      if ((p == 2 && s >= 4) || (p <= 1 && s >= 2) || (p == 5 && s >= 5 && v.ExtraSamplesCount > 0) ||
          (p == 3 && s == 2)) {
        alphaSample = p == 2 ? 3 : (p == 5 ? 4 : 1);
        alpha = true;
        associated = v.ExtraSamplesCount > 0 && v.ExtraSamplesValues[0] == 1;
      }
    }
  }

  // Converts `n` pixels of a prepared row (16-bit samples in machine order)
  // into dst (the bitmap row at the pixel) and a (the mask row at the pixel).
  void Row(const uint8_t* src, int64_t n, uint8_t* dst, uint8_t* a, int x0) {
    const int s = v.SamplesPerPixel, b = WidenedGray(v) || Int32Gray(v) ? 16 : v.BitsPerSample, p = v.Photometric;
    TIOParamsVals* params = v.Params;
    auto hook = [&](const void* from, uint8_t fmt, int64_t count) {
      IEConvertColorFunction.load()(from, fmt, dst, params, count, 1);
    };
    if (format == ie1g) {
      // 1-bit gray: 1 is white. WhiteIsZero data and CCITT-coded BlackIsZero
      // data (the codec gives 1 for white) are inverted.
      const bool invert = IsCCITT(v.Compression) ? p == 1 : p == 0;
      const int64_t bytes = (n + 7) / 8;
      if ((x0 & 7) == 0) {
        for (int64_t i = 0; i < bytes; ++i) dst[i] = invert ? static_cast<uint8_t>(~src[i]) : src[i];
        return;
      }
      // A tile starting inside a byte: its bits are shifted into place, the
      // neighbours' bits of the first and last byte kept.
      const int shift = x0 & 7;
      for (int64_t i = 0; i < n; ++i) {
        const bool bit = ((src[i >> 3] >> (7 - (i & 7))) & 1) != invert;
        const int64_t at = shift + i;
        const uint8_t m = static_cast<uint8_t>(0x80 >> (at & 7));
        if (bit)
          dst[at >> 3] |= m;
        else
          dst[at >> 3] &= static_cast<uint8_t>(~m);
      }
      return;
    }
    if (FloatGray(v)) {
      // Real gray levels: kept as they are, or 0..1 as 0..255.
      const float* f = reinterpret_cast<const float*>(src);
      if (format == ie32f) {
        std::memcpy(dst, f, static_cast<size_t>(n) * 4);
      } else {
        for (int64_t i = 0; i < n; ++i)
          dst[i * 3] = dst[i * 3 + 1] = dst[i * 3 + 2] = static_cast<uint8_t>(IEScaleUnitFloat(f[i], 255));
      }
      return;
    }
    if (p == 2 && b == 8) {
      // Plain R, G, B pixels go to the colour routine as they are.
      if (s == 3 && !alpha) return hook(src, 0, n);
      tmp.resize(static_cast<size_t>(n) * 3);
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* px = src + i * s;
        uint8_t* t = &tmp[i * 3];
        if (alpha && associated) {
          const unsigned al = px[alphaSample];
          t[0] = Unpremultiply(px[0], al), t[1] = Unpremultiply(px[1], al), t[2] = Unpremultiply(px[2], al);
        } else {
          t[0] = px[0], t[1] = px[1], t[2] = px[2];
        }
        if (alpha) a[i] = px[alphaSample];
      }
      hook(tmp.data(), 0, n);
      return;
    }
    if (p == 2 && b == 16) {
      const uint16_t* w = reinterpret_cast<const uint16_t*>(src);
      if (format == ieRGB48) {
        uint16_t* d = reinterpret_cast<uint16_t*>(dst);
        for (int64_t i = 0; i < n; ++i) {
          const uint16_t* px = w + i * s;
          if (alpha && associated) {
            const unsigned al = px[alphaSample];
            for (int c = 0; c < 3; ++c)
              d[i * 3 + c] = al == 0 ? 0 : static_cast<uint16_t>(std::min<uint64_t>(65535, (uint64_t(px[c]) * 65535 + al / 2) / al));
          } else {
            d[i * 3] = px[0], d[i * 3 + 1] = px[1], d[i * 3 + 2] = px[2];
          }
          if (alpha) a[i] = static_cast<uint8_t>(px[alphaSample] >> 8);
        }
        return;
      }
      tmp.resize(static_cast<size_t>(n) * 6);
      uint16_t* t = reinterpret_cast<uint16_t*>(tmp.data());
      for (int64_t i = 0; i < n; ++i) {
        const uint16_t* px = w + i * s;
        for (int c = 0; c < 3; ++c) {
          uint32_t val = px[c];
          if (alpha && associated)
            val = px[alphaSample] == 0 ? 0 : std::min<uint32_t>(65535, (val * 65535 + px[alphaSample] / 2) / px[alphaSample]);
          t[i * 3 + c] = static_cast<uint16_t>(val);
        }
        if (alpha) a[i] = static_cast<uint8_t>(px[alphaSample] >> 8);
      }
      hook(tmp.data(), 6, n);
      return;
    }
    if (p == 3) {
      // src holds one index (and an alpha sample) per pixel.
      const int count = static_cast<int>(v.Palette.size());
      if (format == ie8p) {
        for (int64_t i = 0; i < n; ++i) dst[i] = src[i * s];
      } else {
        TRGB* d = reinterpret_cast<TRGB*>(dst);
        for (int64_t i = 0; i < n; ++i) {
          const int idx = src[i * s];
          d[i] = idx < count ? v.Palette[idx] : TRGB{};
        }
      }
      if (alpha)
        for (int64_t i = 0; i < n; ++i) a[i] = src[i * s + 1];
      return;
    }
    if (p <= 1 && b <= 8) {
      const bool invert = p == 0;
      if (format == ie8g) {
        for (int64_t i = 0; i < n; ++i) {
          unsigned g = src[i * s];
          if (alpha && associated) g = Unpremultiply(g, src[i * s + 1]);
          dst[i] = static_cast<uint8_t>(invert ? 255 - g : g);
        }
      } else {
        for (int64_t i = 0; i < n; ++i) {
          unsigned g = src[i * s];
          if (alpha && associated) g = Unpremultiply(g, src[i * s + 1]);
          const uint8_t out = static_cast<uint8_t>(invert ? 255 - g : g);
          dst[i * 3] = dst[i * 3 + 1] = dst[i * 3 + 2] = out;
        }
      }
      if (alpha)
        for (int64_t i = 0; i < n; ++i) a[i] = src[i * s + 1];
      return;
    }
    if (p <= 1 && b == 16) {
      const uint16_t* w = reinterpret_cast<const uint16_t*>(src);
      const bool invert = p == 0;
      if (format == ie16g) {
        uint16_t* d = reinterpret_cast<uint16_t*>(dst);
        for (int64_t i = 0; i < n; ++i) d[i] = invert ? static_cast<uint16_t>(65535 - w[i * s]) : w[i * s];
      } else {
        for (int64_t i = 0; i < n; ++i) {
          const unsigned g = invert ? 65535u - w[i * s] : w[i * s];
          dst[i * 3] = dst[i * 3 + 1] = dst[i * 3 + 2] = static_cast<uint8_t>(g >> 8);
        }
      }
      if (alpha)
        for (int64_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>(w[i * s + 1] >> 8);
      return;
    }
    if (p == 5) {
      // Separated: ink bytes; the family keeps 255 - ink.
      tmp.resize(static_cast<size_t>(n) * 4);
      for (int64_t i = 0; i < n; ++i) {
        for (int c = 0; c < 4; ++c) {
          const unsigned ink = b == 16 ? (reinterpret_cast<const uint16_t*>(src)[i * s + c] >> 8) : src[i * s + c];
          tmp[i * 4 + c] = static_cast<uint8_t>(255 - ink);
        }
        if (alpha) a[i] = b == 16 ? static_cast<uint8_t>(reinterpret_cast<const uint16_t*>(src)[i * s + 4] >> 8)
                                  : src[i * s + 4];
      }
      if (format == ieCMYK)
        std::memcpy(dst, tmp.data(), tmp.size());
      else
        hook(tmp.data(), 2, n);
      return;
    }
    if (p == 8) {
      if (format == ieCIELab) {
        // The page's own samples, as stored.
        for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * 3, src + i * s, 3);
        return;
      }
      tmp.resize(static_cast<size_t>(n) * 3);
      for (int64_t i = 0; i < n; ++i) std::memcpy(&tmp[i * 3], src + i * s, 3);
      if (!lab) lab = std::make_unique<TLabAdapter>(v.LabWhite);
      lab->Adapt(tmp.data(), n);
      hook(tmp.data(), 4, n);
      return;
    }
    if (p == 6) {
      const int hs = v.YCbCrSubsampling[0];
      tmp.resize(static_cast<size_t>(n) * 3);
      if (hs == 1) {
        for (int64_t i = 0; i < n; ++i) std::memcpy(&tmp[i * 3], src + i * 3, 3);
      } else {
        // 2 x 1: each group Y0 Y1 Cb Cr gives two pixels.
        for (int64_t i = 0; i < n; ++i) {
          const uint8_t* g = src + (i / 2) * 4;
          tmp[i * 3] = g[i & 1];
          tmp[i * 3 + 1] = g[2];
          tmp[i * 3 + 2] = g[3];
        }
      }
      hook(tmp.data(), 8, n);
      return;
    }
  }
};

// Row length in bytes of `width` pixels of the page's chunky (or one plane's) data.
int64_t PageRowBytes(const TTIFFVars& v, int64_t width, bool onePlane) {
  if (v.Photometric == 6 && v.YCbCrSubsampling[0] == 2 && v.Compression != 7) return (width + 1) / 2 * 4;
  return TIFFRowBytes(width, onePlane ? 1 : v.SamplesPerPixel, v.BitsPerSample);
}

// Prepares a decoded chunky row of `width` pixels for the converter (into
// `work` when the samples are spread).
const uint8_t* PrepareRow(const TTIFFVars& v, uint8_t* row, int64_t width, std::vector<uint8_t>& work) {
  const int b = v.BitsPerSample, s = v.SamplesPerPixel;
  if (b == 1 && s == 1 && v.Photometric != 3) return row;
  // The fax decoder gives 1 for its white runs; the stored bit is the other.
  if (IsCCITT(v.Compression))
    for (int64_t i = 0, n = TIFFRowBytes(width, s, b); i < n; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  ToHostOrder(v, row, TIFFRowBytes(width, s, b));
  if (v.Photometric == 6) return row;
  Unpredict(v, row, width, s);
  if ((v.SampleFormat == 3 || Int32Gray(v)) && b == 32 && !v.IsIntel) {
    for (int64_t i = 0, n = width * s * 4; i + 3 < n; i += 4) {
      std::swap(row[i], row[i + 3]);
      std::swap(row[i + 1], row[i + 2]);
    }
  }
  if (v.SampleFormat == 2 && b == 16) {
    // Signed 16-bit levels move up by half the range, so the lowest is 0;
    // signed bytes are taken as they are. Both as ImageMagick reads them.
    for (int64_t i = 0, n = width * s; i < n; ++i) reinterpret_cast<uint16_t*>(row)[i] ^= 0x8000;
  }
  if (Int32Gray(v)) {
    // 32-bit signed levels as 16-bit levels, each taken as it is (below 0
    // black, above 65535 white): the files that hold them are 16-bit images
    // written with wider samples, and Pillow reads the same numbers.
    work.assign(static_cast<size_t>(width) * 2 + 8, 0);
    uint16_t* w = reinterpret_cast<uint16_t*>(work.data());
    for (int64_t i = 0; i < width; ++i) {
      int32_t value;
      std::memcpy(&value, row + i * 4, 4);
      w[i] = static_cast<uint16_t>(std::clamp<int32_t>(value, 0, 65535));
    }
    return work.data();
  }
  if (WidenedGray(v)) {
    // b-bit levels, MSB first, as 16-bit levels of the same brightness.
    work.assign(static_cast<size_t>(width) * 2 + 8, 0);
    uint16_t* w = reinterpret_cast<uint16_t*>(work.data());
    const uint32_t max = (1u << b) - 1;
    int64_t bit = 0;
    for (int64_t i = 0; i < width; ++i, bit += b) {
      uint32_t value = 0;
      for (int k = 0; k < b; ++k) {
        const int64_t at = bit + k;
        value = (value << 1) | ((row[at >> 3] >> (7 - (at & 7))) & 1u);
      }
      w[i] = static_cast<uint16_t>((uint64_t(value) * 65535 + max / 2) / max);
    }
    return work.data();
  }
  if (b >= 8) return row;
  const int64_t count = width * s;
  work.assign(static_cast<size_t>(count) + 8, 0);
  Spread(row, work.data(), count, b);
  if (v.Photometric <= 1) {
    const int max = (1 << b) - 1;
    for (int64_t i = 0; i < count; ++i) work[i] = static_cast<uint8_t>((work[i] * 255 + max / 2) / max);
  }
  return work.data();
}

// The destination row and byte offset of pixel x in the bitmap.
uint8_t* DestAt(TIEBitmap& bmp, int32_t y, int32_t x) {
  uint8_t* row = bmp.GetScanline(y);
  switch (bmp.PixelFormat()) {
    case ie1g: return row + x / 8;
    case ie8g: case ie8p: return row + x;
    case ie16g: return row + int64_t(x) * 2;
    case ieCMYK: case ie32f: return row + int64_t(x) * 4;
    case ieRGB48: return row + int64_t(x) * 6;
    default: return row + int64_t(x) * 3;
  }
}

uint8_t* MaskAt(TTIFFVars& v, int32_t y, int32_t x) {
  if (!v.AlphaMask || y >= v.AlphaMask->Height()) return nullptr;
  return v.AlphaMask->GetScanline(y) + x;
}

bool AlphaFirstUse(TTIFFVars& v, Converter& c) {
  if (c.alpha && v.AlphaMask && v.AlphaMask->Full) v.AlphaMask->Full = false;
  return c.alpha;
}

void Fail(TIOProgressRecord& p, bool& failed) {
  failed = true;
  p.Abort();
}

// Decodes one JPEG-compressed chunk (Compression 7) into the bitmap at (x, y):
// w x h of it land there, of a chunk (strip or tile) of fullW x fullH. The
// JPEG's frame header is compared with the chunk before anything is decoded:
// a JPEG larger than its chunk (padded at most to whole 32-pixel units) is
// refused, so chunks pointing at one large JPEG cost what a chunk costs.
bool DecodeJpegChunk(TTIFFVars& v, std::vector<uint8_t>& data, int64_t len, TIEBitmap& bmp, int32_t x, int32_t y,
                     int32_t w, int32_t h, int64_t fullW, int64_t fullH, TIOProgressRecord& progress) {
  TMemoryStream js, tables;
  js.Write(data.data(), len);
  js.SetPosition(0);
  if (!JpegFrameFits(js, v.TileWidth > 0 ? "tile" : "strip", fullW, fullH, (fullW + 31) & ~int64_t{31},
                     (fullH + 31) & ~int64_t{31}))
    return false;
  if (!v.JPEGTables.empty()) {
    tables.Write(v.JPEGTables.data(), int64_t(v.JPEGTables.size()));
    tables.SetPosition(0);
  }
  TIOParamsVals p;
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  TIEBitmap tmp;
  const bool rgbData = v.Photometric == 2;
  const bool native = bmp.PixelFormat() != ie24RGB;
  LoadJpegStream(js, v.JPEGTables.empty() ? nullptr : &tables, &tmp, p, pr, false, rgbData, false,
                 v.Photometric == 5, false, false, -1, native);
  if (abort.load() || progress.IsAborting()) return false;
  if (tmp.Width() < w || tmp.Height() < h) return false;
  // RGB data the JPEG reader took for YCbCr and kept as they are.
  const bool swap = rgbData && p.JPEG_ColorSpace == 2;
  const int32_t cw = w, ch = h;
  const TIEPixelFormat f = bmp.PixelFormat();
  for (int32_t r = 0; r < ch; ++r) {
    const uint8_t* s = tmp.GetScanline(r);
    uint8_t* d = DestAt(bmp, y + r, x);
    if (tmp.PixelFormat() == f && f == ieCMYK) {
      // TIFF stores ink; the family keeps 255 - ink.
      for (int64_t i = 0; i < int64_t(cw) * 4; ++i) d[i] = static_cast<uint8_t>(255 - s[i]);
    } else if (tmp.PixelFormat() == f && f != ie24RGB) {
      std::memcpy(d, s, static_cast<size_t>(TIFFRowBytes(cw, 1, IEBitsPerPixel(f))));
    } else if (f == ie24RGB && tmp.PixelFormat() == ie24RGB) {
      for (int32_t i = 0; i < cw; ++i) {
        // RGB data kept as they are come as R, G, B in the B, G, R slots.
        if (swap) {
          d[i * 3] = s[i * 3 + 2], d[i * 3 + 1] = s[i * 3 + 1], d[i * 3 + 2] = s[i * 3];
        } else {
          d[i * 3] = s[i * 3], d[i * 3 + 1] = s[i * 3 + 1], d[i * 3 + 2] = s[i * 3 + 2];
        }
      }
    } else if (f == ie24RGB && tmp.PixelFormat() == ie8g) {
      for (int32_t i = 0; i < cw; ++i) d[i * 3] = d[i * 3 + 1] = d[i * 3 + 2] = s[i];
    } else if (f == ie24RGB && tmp.PixelFormat() == ieCMYK) {
      CMYKToRGB(reinterpret_cast<const TCMYK*>(s), reinterpret_cast<TRGB*>(d), cw);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int64_t TIFFRowBytes(int64_t Width, int64_t Samples, int64_t Bits) {
  if (Width <= 0 || Samples <= 0 || Bits <= 0) return 0;
  return (Width * Samples * Bits + 7) / 8;
}

int64_t TIFFPackBitsDecode(const uint8_t* Src, int64_t SrcLength, uint8_t* Out, int64_t OutLength) {
  int64_t i = 0, o = 0;
  while (o < OutLength) {
    if (i >= SrcLength) return -1;
    const int n = static_cast<int8_t>(Src[i++]);
    if (n >= 0) {
      const int64_t take = n + 1;
      if (i + take > SrcLength) return -1;
      const int64_t put = std::min(take, OutLength - o);
      std::memcpy(Out + o, Src + i, static_cast<size_t>(put));
      o += put;
      i += take;
    } else if (n != -128) {
      if (i >= SrcLength) return -1;
      const int64_t put = std::min<int64_t>(1 - n, OutLength - o);
      std::memset(Out + o, Src[i++], static_cast<size_t>(put));
      o += put;
    }
  }
  return i;
}

// The largest tile side for a page side: the side rounded up to 16, and at
// least 1024 (libtiff's tools write 256 x 256 tiles for pages of any size).
namespace {
int64_t TileSideLimit(int64_t side) { return std::max<int64_t>((side + 15) / 16 * 16, 1024); }
}  // namespace

bool TIFFCanDecode(const TTIFFVars& v, TIEPixelFormat f, std::string* why) {
  auto no = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  const int s = v.SamplesPerPixel, b = v.BitsPerSample, p = v.Photometric, c = v.Compression;
  // Sample counts beyond this are damage, not images (rows would take gigabytes).
  if (s < 1 || s > kMaxSamples) return no("sample count");
  if (b < 1) return no("no bits per sample");
  if (v.ImageWidth <= 0 || v.ImageHeight <= 0) return no("no size");
  switch (c) {
    case 1: case 5: case 7: case 8: case 32946: case 32773: break;
    case 2: case 3: case 4:
      if (s != 1 || b != 1) return no("CCITT data of more than one bit");
      break;
    case 34925: return no("LZMA compression is not read");
    case 50001: return no("WebP compression is not read");
    case 50000: return no("Zstandard compression is not read");
    default: return no("unknown compression");
  }
  if (c == 5 && !v.LZWDecompress) return no("no LZW decoder");
  // Integer levels, signed gray levels of 8 or 16 bits and real gray levels
  // of 32 bits have a pixel format to go to; other signed or real samples
  // (32-bit integers, 16- or 64-bit reals, real colour) have none.
  const bool signedGray = v.SampleFormat == 2 && (b == 8 || b == 16 || b == 32) && s == 1 && p <= 1;
  if (v.SampleFormat != 1 && v.SampleFormat != 4 && !signedGray && !FloatGray(v))
    return no("signed or real samples of this kind, or an unknown sample format");
  if (v.Predictor != 1 && v.Predictor != 2) return no("unknown predictor");
  if (v.Predictor == 2 && (c == 5 || IsDeflate(c)) && b != 8 && b != 16) return no("prediction of this depth");
  const bool tiled = v.TileWidth > 0 || v.TileLength > 0;
  if (tiled) {
    // The decode buffers are sized from the tile sides: a side may pass the
    // page's side rounded up to 16, but not beyond the tile sides writers
    // use for small pages.
    const int64_t pw = v.PageWidth > 0 ? v.PageWidth : v.ImageWidth;
    const int64_t ph = v.PageHeight > 0 ? v.PageHeight : v.ImageHeight;
    if (v.TileWidth > TileSideLimit(pw) || v.TileLength > TileSideLimit(ph)) return no("tile larger than the page");
    if (v.TileWidth > 0 && v.TileLength > 0 && !IEPixelCountAllowed(v.TileWidth, v.TileLength))
      return no("tile beyond the pixel limit");
  }
  if (v.PlanarConfig == 2 && s > 1) {
    if ((b != 8 && b != 16) || p == 6) return no("this planar layout");
  }
  if (FloatGray(v)) {
    if (c != 1 && c != 5 && c != 32773 && !IsDeflate(c)) return no("real samples of this compression");
    return v.Predictor == 1 ? true : no("predicted real samples");
  }
  if (c == 7) return f == ie24RGB || f == ie8g || f == ieCMYK;
  if (f == ie1g) return b == 1 && s == 1 && p != 3 ? true : no("1-bit layout");
  switch (p) {
    case 0: case 1:
      if (s == 1 && (b <= 16 || Int32Gray(v))) return true;
      if (s >= 2 && (b == 8 || b == 16)) return f == ie24RGB || f == ie8g ? true : no("gray and alpha");
      return no("this gray depth");
    case 2:
      if (s >= 3 && (b == 8 || b == 16)) return true;
      return no("this RGB layout");
    case 3:
      if ((s == 1 && b >= 1 && b <= 8) || (s == 2 && b == 8)) return !v.Palette.empty() ? true : no("no palette");
      return no("this palette layout");
    case 5:
      if (s >= 4 && (b == 8 || b == 16) && (v.ExtraSamplesCount > 0 || s == 4 || true)) return true;
      return no("this separated layout");
    case 6:
      if (s == 3 && b == 8 && v.YCbCrSubsampling[1] == 1 &&
          (v.YCbCrSubsampling[0] == 1 || v.YCbCrSubsampling[0] == 2))
        return true;
      return no("this YCbCr subsampling");
    case 8:
      if (s == 3 && b == 8) return true;
      return no("this CIELab layout");
    default:
      return no("unknown photometric interpretation");
  }
}

namespace {
// The bytes of data the page's decode reads (-1: unknown) and the most
// pixels one of them can become.
struct TPageData {
  int64_t bytes = -1;
  int64_t pixelsPerByte = 1;
};

TPageData PageData(const TTIFFVars& v) {
  const int64_t size = v.Stream ? v.Stream->Size() : -1;
  if (size < 0) return {};
  const bool tiled = v.TileWidth > 0 || v.TileLength > 0;
  const bool planar = v.PlanarConfig == 2 && v.SamplesPerPixel > 1;
  const int64_t planes = planar ? v.SamplesPerPixel : 1;
  const std::vector<uint32_t>& offs = tiled && !v.TileOffsets.empty() ? v.TileOffsets : v.StripOffsets;
  const std::vector<uint32_t>& cnts = tiled && !v.TileOffsets.empty() ? v.TileByteCounts : v.StripByteCounts;
  // The chunks of one plane, and the first of them the decode reads.
  int64_t perPlane = 0, first = 0, used = 0;
  if (tiled) {
    const int64_t tw = std::max(v.TileWidth, 1), th = std::max(v.TileLength, 1);
    const int64_t pw = v.PageWidth > 0 ? v.PageWidth : v.ImageWidth, ph = v.PageHeight > 0 ? v.PageHeight : v.ImageHeight;
    perPlane = ((pw + tw - 1) / tw) * ((ph + th - 1) / th);
    first = v.TileIndex >= 0 ? v.TileIndex : 0;
    used = v.TileIndex >= 0 ? 1 : perPlane;
  } else {
    const int64_t rps = std::clamp<int64_t>(v.RowsPerStrip <= 0 ? v.ImageHeight : v.RowsPerStrip, 1,
                                            std::max(v.ImageHeight, 1));
    perPlane = (v.ImageHeight + rps - 1) / rps;
    used = perPlane;
  }
  // The chunks' bytes, each byte counted once: chunks that share an offset
  // or overlap buy nothing.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t pl = 0; pl < planes; ++pl)
    for (int64_t k = first + pl * perPlane, end = k + used; k < end && k < int64_t(offs.size()); ++k) {
      const int64_t pos = v.BaseOffset + int64_t(offs[size_t(k)]);
      if (pos < 0 || pos >= size) continue;
      const uint32_t cnt = k < int64_t(cnts.size()) ? cnts[size_t(k)] : 0;
      ranges.emplace_back(pos, cnt == 0 ? size : std::min<int64_t>(pos + cnt, size));
    }
  std::sort(ranges.begin(), ranges.end());
  int64_t bytes = 0, reached = 0;
  for (const auto& [from, to] : ranges) {
    const int64_t start = std::max(from, reached);
    if (to > start) bytes += to - start;
    reached = std::max(reached, to);
  }
  // Pixels one byte of data can become: a byte of samples holds 8 / bits a
  // pixel of them, times what one coded byte can expand to.
  const int64_t bitsPerPixel = std::max<int64_t>(PageRowBytes(v, 8, false), 1);  // bits of 8 pixels, in bytes
  auto perByte = [&](int64_t ratio) { return (ratio * 8 + bitsPerPixel - 1) / bitsPerPixel; };
  int64_t pixelsPerByte = 1;
  switch (v.Compression) {
    case 1: pixelsPerByte = perByte(1); break;
    case 32773: pixelsPerByte = perByte(64); break;          // a run of 128 bytes from two
    case 5: pixelsPerByte = perByte(4096); break;            // one code of 9 bits or more names at most 4096 bytes
    case 8: case 32946: pixelsPerByte = perByte(kDeflateMaxRatio); break;
    case 7: pixelsPerByte = 256; break;                      // an empty 8 x 8 block in two bits
    case 2: case 3: case 4: pixelsPerByte = 8 * std::max<int64_t>(v.ImageWidth, 1); break;  // a row in one bit
    default: break;
  }
  return {bytes, pixelsPerByte};
}
}  // namespace

bool TIFFDataCanHold(const TTIFFVars& v) {
  const TPageData d = PageData(v);
  return IEInputCanHold(v.ImageWidth, v.ImageHeight, d.bytes, d.pixelsPerByte);
}

bool TIFFClaimPage(const TTIFFVars& v) {
  const TPageData d = PageData(v);
  return IEInputClaim(v.ImageWidth, v.ImageHeight, d.bytes, d.pixelsPerByte);
}

void TIFFDecodeStrips(TTIFFVars& v, TIEBitmap& bmp, TIOProgressRecord& progress) {
  bool failed = false;
  if (!TIFFCanDecode(v, bmp.PixelFormat())) return Fail(progress, failed);
  const int32_t W = v.ImageWidth, H = v.ImageHeight;
  const int64_t rps = std::clamp<int64_t>(v.RowsPerStrip <= 0 ? H : v.RowsPerStrip, 1, H);
  const int64_t perPlane = (H + rps - 1) / rps;
  const bool planar = v.PlanarConfig == 2 && v.SamplesPerPixel > 1;
  const int planes = planar ? v.SamplesPerPixel : 1;
  const int64_t rowLen = PageRowBytes(v, W, planar);
  Converter conv(v, bmp.PixelFormat());
  AlphaFirstUse(v, conv);
  progress.SetUnits(H);
  std::vector<uint8_t> work, chunky;
  const int sampleBytes = v.BitsPerSample / 8;
  if (planar) chunky.assign(static_cast<size_t>(TIFFRowBytes(W, v.SamplesPerPixel, v.BitsPerSample)) + 8, 0);
  std::vector<ChunkBuffers> buffers(static_cast<size_t>(planes));
  // Rows never decoded (a failure, a cancel) are cleared as the load left
  // them, so the caller need not clear the bitmap first.
  int32_t done = 0;
  struct TClearRest {
    TIEBitmap& bmp;
    const int32_t& done;
    int32_t height;
    ~TClearRest() {
      for (int32_t y = std::max(done, 0); y < std::min(height, bmp.Height()); ++y)
        std::memset(bmp.GetScanline(y), bmp.PixelFormat() == ie1g ? 0xFF : 0, size_t(bmp.RowLen()));
    }
  } clearRest{bmp, done, H};

  for (int64_t strip = 0; strip < perPlane && !failed; ++strip) {
    if (progress.IsAborting()) return;
    const int32_t y0 = static_cast<int32_t>(strip * rps);
    const int32_t rows = static_cast<int32_t>(std::min<int64_t>(rps, H - y0));
    if (v.Compression == 7) {
      if (strip >= int64_t(v.StripOffsets.size())) return Fail(progress, failed);
      std::vector<uint8_t>& data = buffers[0].data;
      const uint32_t cnt = strip < int64_t(v.StripByteCounts.size()) ? v.StripByteCounts[strip] : 0;
      const int64_t len = ReadChunk(v, v.StripOffsets[strip], cnt, 0, data);
      if (!DecodeJpegChunk(v, data, len, bmp, 0, y0, W, rows, W, rps, progress)) return Fail(progress, failed);
      done = y0 + rows;
      progress.AddRows(rows);
      continue;
    }
    std::vector<std::unique_ptr<RowSource>> src;
    for (int pl = 0; pl < planes; ++pl) {
      const int64_t k = strip + int64_t(pl) * perPlane;
      if (k >= int64_t(v.StripOffsets.size())) return Fail(progress, failed);
      const uint32_t cnt = k < int64_t(v.StripByteCounts.size()) ? v.StripByteCounts[k] : 0;
      std::vector<uint8_t>& data = buffers[size_t(pl)].data;
      const int64_t len = ReadChunk(v, v.StripOffsets[k], cnt, 0, data);
      data.resize(data.size() + 8, 0);
      src.push_back(std::make_unique<RowSource>(v, buffers[size_t(pl)], len, rowLen, W, rows));
    }
    for (int32_t r = 0; r < rows; ++r) {
      if (progress.IsAborting()) return;
      uint8_t* row = nullptr;
      if (!planar) {
        row = src[0]->Next();
        if (!row) return Fail(progress, failed);
      } else {
        for (int pl = 0; pl < planes; ++pl) {
          uint8_t* pr = src[pl]->Next();
          if (!pr) return Fail(progress, failed);
          ToHostOrder(v, pr, rowLen);
          Unpredict(v, pr, W, 1);
          // One plane's samples into their places among the pixel's samples.
          uint8_t* to = chunky.data() + int64_t(pl) * sampleBytes;
          const int64_t stride = int64_t(planes) * sampleBytes;
          for (int32_t i = 0; i < W; ++i) std::memcpy(to + i * stride, pr + int64_t(i) * sampleBytes, size_t(sampleBytes));
        }
        row = chunky.data();
      }
      const uint8_t* ready = row;
      if (!planar) {
        ready = PrepareRow(v, row, W, work);
      }
      conv.Row(ready, W, DestAt(bmp, y0 + r, 0), MaskAt(v, y0 + r, 0), 0);
      done = y0 + r + 1;
      progress.AddRows(1);
    }
  }
}

void TIFFDecodeTiles(TTIFFVars& v, TIEBitmap& bmp, TIOProgressRecord& progress) {
  bool failed = false;
  if (!TIFFCanDecode(v, bmp.PixelFormat())) return Fail(progress, failed);
  const int32_t tw = v.TileWidth, th = v.TileLength;
  if (tw <= 0 || th <= 0) return Fail(progress, failed);
  const int32_t pw = v.PageWidth > 0 ? v.PageWidth : v.ImageWidth, ph = v.PageHeight > 0 ? v.PageHeight : v.ImageHeight;
  const int64_t across = (int64_t(pw) + tw - 1) / tw;
  const int64_t down = (int64_t(ph) + th - 1) / th;
  const int64_t tiles = across * down;
  // Planar pages store the tiles of each sample's plane one plane after the
  // other; a pixel's samples are gathered from the tiles at t, t + tiles...
  const bool planar = v.PlanarConfig == 2 && v.SamplesPerPixel > 1;
  const int planes = planar ? v.SamplesPerPixel : 1;
  if (planar && v.Compression == 7) return Fail(progress, failed);
  const int64_t rowLen = PageRowBytes(v, tw, planar);
  const int sampleBytes = v.BitsPerSample / 8;
  std::vector<uint8_t> chunky;
  if (planar) chunky.assign(static_cast<size_t>(TIFFRowBytes(tw, v.SamplesPerPixel, v.BitsPerSample)) + 8, 0);
  const std::vector<uint32_t>& offs = v.TileOffsets.empty() ? v.StripOffsets : v.TileOffsets;
  const std::vector<uint32_t>& cnts = v.TileOffsets.empty() ? v.StripByteCounts : v.TileByteCounts;
  Converter conv(v, bmp.PixelFormat());
  AlphaFirstUse(v, conv);
  std::vector<uint8_t> work;
  std::vector<ChunkBuffers> planeBuffers(static_cast<size_t>(planes));
  ChunkBuffers& buffers = planeBuffers[0];
  int64_t first = 0, last = tiles;
  if (v.TileIndex >= 0) {
    if (v.TileIndex >= tiles) return Fail(progress, failed);
    first = v.TileIndex;
    last = first + 1;
  }
  // Where the decoding stopped: tile `at`, of which `rowsDone` rows are in.
  // When the caller left the bitmap uncleared, the rest of that tile and the
  // tiles after it are cleared on the way out.
  int64_t at = first;
  int32_t rowsDone = 0;
  struct TClearTiles {
    TTIFFVars& v;
    TIEBitmap& bmp;
    const int64_t& at;
    const int32_t& rowsDone;
    int64_t last, across;
    int32_t tw, th;
    ~TClearTiles() {
      if (!v.ClearUndecodedTiles || v.TileIndex >= 0) return;
      const int64_t pixelBytes = bmp.BitCount() / 8;
      for (int64_t k = at; k < last; ++k) {
        const int32_t x = static_cast<int32_t>((k % across) * tw), y = static_cast<int32_t>((k / across) * th);
        const int32_t w = std::min<int32_t>(tw, bmp.Width() - x), h = std::min<int32_t>(th, bmp.Height() - y);
        for (int32_t r = k == at ? rowsDone : 0; r < h && w > 0; ++r)
          std::memset(DestAt(bmp, y + r, x), 0, size_t(w * pixelBytes));
      }
    }
  } clearTiles{v, bmp, at, rowsDone, last, across, tw, th};
  progress.SetUnits(last - first);
  for (int64_t t = first; t < last; ++t) {
    at = t;
    rowsDone = 0;
    if (progress.IsAborting()) return;
    if (t >= int64_t(offs.size())) return Fail(progress, failed);
    // Where the tile lands: its place in the page, or 0, 0 when read alone.
    const int32_t px = static_cast<int32_t>((t % across) * tw), py = static_cast<int32_t>((t / across) * th);
    const int32_t x = v.TileIndex >= 0 ? 0 : px, y = v.TileIndex >= 0 ? 0 : py;
    const int32_t w = std::min<int32_t>(tw, bmp.Width() - x), h = std::min<int32_t>(th, bmp.Height() - y);
    std::vector<uint8_t>& data = buffers.data;
    const uint32_t cnt = t < int64_t(cnts.size()) ? cnts[t] : 0;
    const int64_t len = ReadChunk(v, offs[t], cnt, 0, data);
    if (v.Compression == 7) {
      if (!DecodeJpegChunk(v, data, len, bmp, x, y, w, h, tw, th, progress)) return Fail(progress, failed);
      progress.AddRows(1);
      continue;
    }
    data.resize(data.size() + 8, 0);
    std::vector<std::unique_ptr<RowSource>> src;
    src.push_back(std::make_unique<RowSource>(v, buffers, len, rowLen, tw, th));
    for (int pl = 1; pl < planes; ++pl) {
      const int64_t k = t + int64_t(pl) * tiles;
      if (k >= int64_t(offs.size())) return Fail(progress, failed);
      std::vector<uint8_t>& more = planeBuffers[size_t(pl)].data;
      const uint32_t n = k < int64_t(cnts.size()) ? cnts[k] : 0;
      const int64_t got = ReadChunk(v, offs[k], n, 0, more);
      more.resize(more.size() + 8, 0);
      src.push_back(std::make_unique<RowSource>(v, planeBuffers[size_t(pl)], got, rowLen, tw, th));
    }
    for (int32_t r = 0; r < th; ++r) {
      uint8_t* row = nullptr;
      for (int pl = 0; pl < planes; ++pl) {
        uint8_t* pr = src[size_t(pl)]->Next();
        if (!pr) {
          row = nullptr;
          break;
        }
        if (!planar) {
          row = pr;
          break;
        }
        ToHostOrder(v, pr, rowLen);
        Unpredict(v, pr, tw, 1);
        uint8_t* to = chunky.data() + int64_t(pl) * sampleBytes;
        const int64_t stride = int64_t(planes) * sampleBytes;
        for (int32_t i = 0; i < tw; ++i) std::memcpy(to + i * stride, pr + int64_t(i) * sampleBytes, size_t(sampleBytes));
        row = chunky.data();
      }
      if (!row) {
        // Rows of the tile below the page are not needed.
        if (r >= h) break;
        return Fail(progress, failed);
      }
      if (r >= h) continue;
      const uint8_t* ready = planar ? row : PrepareRow(v, row, tw, work);
      conv.Row(ready, w, DestAt(bmp, y + r, x), MaskAt(v, y + r, x), x);
      rowsDone = r + 1;
    }
    progress.AddRows(1);
  }
  at = last;
}

void TIFFDecodeOldJpeg(TTIFFVars& v, TIEBitmap& bmp, TIOProgressRecord& progress) {
  // The interchange-format stream when it is there, else the first strip.
  const int64_t size = v.Stream->Size();
  uint32_t at = v.JPEGInterchangeFormat;
  if (at == 0 && !v.StripOffsets.empty()) at = v.StripOffsets[0];
  const int64_t pos = v.BaseOffset + int64_t(at);
  if (at == 0 || pos >= size) return progress.Abort();
  v.Stream->Seek(pos, soBeginning);
  int64_t len = JpegStreamLength(*v.Stream);
  if (v.JPEGInterchangeFormat != 0 && v.JPEGInterchangeFormatLength > 0)
    len = std::max<int64_t>(len, v.JPEGInterchangeFormatLength);
  len = std::min<int64_t>(len, size - pos);
  if (len <= 0) return progress.Abort();
  std::vector<uint8_t> data;
  ReadChunk(v, at, static_cast<uint32_t>(len), 0, data);
  TMemoryStream js;
  js.Write(data.data(), int64_t(data.size()));
  js.SetPosition(0);
  TIOParamsVals p;
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(progress.OnProgress, progress.Sender, &abort);
  if (v.MaxSide > 0) {
    // A thumbnail's own frame header decides its size: a larger one is refused
    // before anything is allocated.
    LoadJpegStream(js, nullptr, nullptr, p, pr, true, false, false, true, true, false, -1, false);
    js.SetPosition(0);
    if (abort.load() || p.Width <= 0 || p.Height <= 0 || p.Width > v.MaxSide || p.Height > v.MaxSide)
      return progress.Abort();
  }
  // The JPEG's own frame decides what is decoded: one larger than the page
  // (padded at most to whole 32-pixel units) is refused before any of it is.
  const bool sized = v.ImageWidth > 0 && v.ImageHeight > 0;
  const int64_t pageW = sized ? v.ImageWidth : 0, pageH = sized ? v.ImageHeight : 0;
  constexpr int64_t kAny = std::numeric_limits<int64_t>::max();
  if (!JpegFrameFits(js, "page", pageW, pageH, sized ? (pageW + 31) & ~int64_t{31} : kAny,
                     sized ? (pageH + 31) & ~int64_t{31} : kAny))
    return progress.Abort();
  // A page with strips has its colour upsampled by repetition, as libtiff
  // gives such pages; a bare interchange-format stream (an EXIF thumbnail)
  // is the JPEG file it is, decoded as viewers decode JPEG files.
  const bool strip = !v.StripOffsets.empty();
  const int rows = LoadJpegStream(js, nullptr, &bmp, p, pr, false, false, false, true, true, true, -1, false, nullptr,
                                  strip);
  // More than half of the page read counts as read; the decoder's own flag
  // keeps a user's cancel apart.
  const int32_t want = v.ImageHeight > 0 ? v.ImageHeight : bmp.Height();
  if (progress.IsAborting()) return;
  if (bmp.Height() == 0 || (abort.load() && rows * 2 <= want)) progress.Abort();
}
