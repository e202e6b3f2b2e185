/*
 * Reduces bitmaps to fewer colours or bits and measures the grays and colours that guide the
 * reduction. Much of it reads a row through IERowToRGB, which turns the supported pixel formats
 * into 8-bit colours, and then works on those colours or their weighted gray. The threshold path
 * may first scan the whole image for a mean or a histogram, then scans it again to set bits. The
 * reducers from 24 bits to 1 bit fill a separate bitmap and assign it back only when it is
 * complete, so a failed row leaves the caller's image as it was. OneBitExpansionTable is shared
 * state that holds zeros until BuildOneBitExpansionTable has run.
 */
#include "core/ieconversions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/iebitmap.h"
#include "core/iehelpers.h"
#include "core/iecmyk.h"
#include "core/ieprogress.h"
#include "core/iequantizer.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/color.h"

// Holds each value from 0 to 63 once, with neighbouring values far apart. A level e therefore sets
// e evenly scattered pixels in every full 8 by 8 block.
const int32_t OrderedDitherMatrix[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

namespace {

// Reader and writer access for the length of one pass (file-backed rows are
// mapped read-only or write-only).
using ModeScope = TIEAccessModeScope;

// The extra 0.5 in the divisor keeps the last report below 100: row 100 of 100 gives 99.
void ReportRow(TIOProgressRecord* progress, int32_t done, int32_t height) {
  if (!progress || !progress->OnProgress) return;
  progress->Report(static_cast<int>(static_cast<double>(done) * 100.0 / (height + 0.5)));
}

// Copying the bytes avoids a misaligned or wrongly typed read from a byte row; LoadFloat does the
// same.
uint16_t LoadWord(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

float LoadFloat(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// out must have room for Width colours. A null row is answered with false, so callers can pass the
// result of GetScanline straight in.
bool IERowToRGB(TIEBitmap* bitmap, const uint8_t* row, TRGB* out) {
  if (!row) return false;
  const int32_t w = bitmap->Width();
  switch (bitmap->PixelFormat()) {
    case ie1g:
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t v = IEGetBit(row, x) ? 255 : 0;
        out[x] = {v, v, v};
      }
      return true;
    case ie8p: {
      TRGB pal[256];
      // All 256 entries are fetched up front, so any index byte in the row stays inside pal and
      // the pixel loop needs no calls into the bitmap.
      for (int i = 0; i < 256; ++i) pal[i] = bitmap->GetPaletteColor(i);
      for (int32_t x = 0; x < w; ++x) out[x] = pal[row[x]];
      return true;
    }
    case ie8g:
      for (int32_t x = 0; x < w; ++x) out[x] = {row[x], row[x], row[x]};
      return true;
    case ie16g:
      for (int32_t x = 0; x < w; ++x) {
        // Keeps the high byte, which truncates instead of rounding: 0x80FF becomes 128.
        const uint8_t v = static_cast<uint8_t>(LoadWord(row + 2 * int64_t{x}) >> 8);
        out[x] = {v, v, v};
      }
      return true;
    case ie24RGB:
      // Works because TRGB has the same three bytes, in the same order, as a stored 24-bit pixel.
      std::memcpy(out, row, static_cast<size_t>(w) * 3);
      return true;
    case ie32f:
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t v = static_cast<uint8_t>(IEScaleUnitFloat(LoadFloat(row + 4 * int64_t{x}), 255));
        out[x] = {v, v, v};
      }
      return true;
    case ieRGB48:
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* p = row + 6 * int64_t{x};
        MakeRGB(static_cast<uint8_t>(LoadWord(p) >> 8), static_cast<uint8_t>(LoadWord(p + 2) >> 8),
                static_cast<uint8_t>(LoadWord(p + 4) >> 8), out[x]);
      }
      return true;
    case ieCIELab:
      IECIELabRowToRGB(out, row, w);
      return true;
    case ie32RGB:
      for (int32_t x = 0; x < w; ++x) std::memcpy(&out[x], row + 4 * int64_t{x}, 3);
      return true;
    case ieCMYK:
      CMYKToRGB(reinterpret_cast<const TCMYK*>(row), out, w);
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Reducers to 1 bit

bool Dither24To1Bit(TIEBitmap* bitmap, TIOProgressRecord* progress) {
  if (!bitmap || bitmap->PixelFormat() != ie24RGB || bitmap->IsEmpty()) return false;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  TIEBitmap out;
  if (!out.Allocate(w, h, ie1g)) return false;
  {
    // The inner block ends both access scopes before the finished image is assigned to the source.
    ModeScope rs(bitmap, iemRead), ws(&out, iemWrite);
    const int64_t bytes = (int64_t{w} + 7) / 8;
    for (int32_t y = 0; y < h; ++y) {
      const TRGB* s = reinterpret_cast<const TRGB*>(bitmap->GetScanline(y));
      uint8_t* d = out.GetScanline(y);
      if (!s || !d) return false;
      // The loop below only sets bits, so the row has to start as all zeros.
      std::memset(d, 0, static_cast<size_t>(bytes));
      for (int32_t x = 0; x < w; ++x) {
        const TRGB& c = s[x];
        // The gray is scaled to 0..63 and has to exceed the matrix value. White would reach only
        // 63 and lose against the 63 in the matrix, leaving scattered black pixels; the level 64
        // beats every entry. A gray of 128 gives 32, which sets half of the pixels.
        const int32_t e = (c.r >= 251 && c.g >= 251 && c.b >= 251) ? 64 : IEGrayOf(c.r, c.g, c.b) >> 2;
        if (e > OrderedDitherMatrix[x & 7][y & 7]) d[x >> 3] |= iebitmask1[x & 7];
      }
      ReportRow(progress, y + 1, h);
    }
  }
  bitmap->AssignImage(&out);
  bitmap->RemoveAlphaChannel();
  return true;
}

bool Threshold24To1Bit(TIEBitmap* bitmap, int32_t threshold, TIOProgressRecord* progress) {
  if (!bitmap || bitmap->PixelFormat() != ie24RGB || bitmap->IsEmpty()) return false;
  // A second bitmap is needed because ConvertTo1BitThreshold refuses to write into its own source.
  TIEBitmap out;
  if (!out.Allocate(bitmap->Width(), bitmap->Height(), ie1g)) return false;
  if (!ConvertTo1BitThreshold(bitmap, &out, threshold, progress)) return false;
  bitmap->AssignImage(&out);
  bitmap->RemoveAlphaChannel();
  return true;
}

int32_t IEMaxEntropyThreshold(const int32_t counts[256]) {
  double total = 0;
  for (int i = 0; i < 256; ++i) total += counts[i];
  // An empty histogram has no split to offer, and leaving here also avoids dividing by zero.
  if (total <= 0) return IEThresholdMaxEntropy;
  double p[256];
  double e = 0;
  for (int i = 0; i < 256; ++i) {
    p[i] = counts[i] / total;
    // Empty levels add nothing to the entropy, and the logarithm of 0 must not be taken.
    if (p[i] > 0) e -= p[i] * std::log(p[i]);
  }
  // The best starts below every psi: a two-level image, whose psi are all 0,
  // still splits between its levels.
  int32_t t = IEThresholdMaxEntropy;
  double best = -HUGE_VAL;
  // eb is the part of e that belongs to the levels below i. It grows by one level per step, so
  // each split is judged without summing the histogram again.
  double eb = 0;
  int64_t below = 0;  // pixels under i, counted exactly so that P = 1 is seen as such
  for (int i = 1; i < 256; ++i) {
    below += counts[i - 1];
    if (p[i - 1] > 0) eb -= p[i - 1] * std::log(p[i - 1]);
    const double cum = below / total;
    // Both sides need pixels; otherwise the logarithm or one of the divisions would meet a zero.
    if (below > 0 && below < static_cast<int64_t>(total)) {
      // psi is the sum of the entropies of the two sides, each taken as a distribution of its own.
      // With half the pixels at 0 and half at 200, every i from 1 to 200 gives the same psi, and
      // the strict comparison keeps 1.
      const double psi = std::log(cum * (1 - cum)) + eb / cum + (e - eb) / (1 - cum);
      if (psi > best) {
        best = psi;
        t = i;
      }
    }
  }
  return t;
}

bool ConvertTo1BitThreshold(TIEBitmap* source, TIEBitmap* destination, int32_t threshold,
                            TIOProgressRecord* progress) {
  if (!source || !destination || source == destination || source->IsEmpty()) return false;
  // A 1-bit source is taken over before the destination's format and size are looked at, so here
  // the destination need not be prepared.
  if (source->PixelFormat() == ie1g) {
    destination->AssignImage(source);
    return true;
  }
  const int32_t w = source->Width(), h = source->Height();
  if (destination->PixelFormat() != ie1g || destination->Width() != w || destination->Height() != h) return false;
  int32_t t = threshold;
  // The two rule values are negative and so never clash with a real gray. Any other negative
  // threshold is used as it stands and turns every pixel to 1.
  if (threshold == IEThresholdMeanGray) {
    int32_t r, g, b;
    MeanColor(source, r, g, b);
    t = IEGrayOf(r, g, b);
  } else if (threshold == IEThresholdMaxEntropy) {
    int32_t counts[256];
    GrayHistogram(source, counts);
    // This may return -2 again when the image has a single gray. Every gray is at least -2, so all
    // pixels become 1.
    t = IEMaxEntropyThreshold(counts);
  }
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  ModeScope rs(source, iemRead), ws(destination, iemWrite);
  const int64_t bytes = (int64_t{w} + 7) / 8;
  for (int32_t y = 0; y < h; ++y) {
    if (!IERowToRGB(source, source->GetScanline(y), rgb.data())) return false;
    uint8_t* d = destination->GetScanline(y);
    if (!d) return false;
    std::memset(d, 0, static_cast<size_t>(bytes));
    for (int32_t x = 0; x < w; ++x) {
      const TRGB& c = rgb[static_cast<size_t>(x)];
      // The comparison includes t itself: with t = 128, a gray of 128 becomes 1 and 127 stays 0.
      if (IEGrayOf(c.r, c.g, c.b) >= t) d[x >> 3] |= iebitmask1[x & 7];
    }
    ReportRow(progress, y + 1, h);
  }
  return true;
}

void GrayHistogram(TIEBitmap* bitmap, int32_t counts[256]) {
  // Cleared before the checks, so a null or empty bitmap yields an all-zero histogram and not
  // stale counters.
  std::memset(counts, 0, sizeof(int32_t) * 256);
  if (!bitmap || bitmap->IsEmpty()) return;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  ModeScope rs(bitmap, iemRead);
  if (bitmap->PixelFormat() == ie1g) {
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* r = bitmap->GetScanline(y);
      // Unreadable rows are skipped, so the counters can add up to less than width * height.
      if (!r) continue;
      for (int32_t x = 0; x < w; ++x) ++counts[IEGetBit(r, x) ? 1 : 0];
    }
    return;
  }
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    if (!IERowToRGB(bitmap, bitmap->GetScanline(y), rgb.data())) continue;
    // The clamp keeps the index inside counts even if the gray weights add up to more than 100.
    for (const TRGB& c : rgb) ++counts[ClampByte(IEGrayOf(c.r, c.g, c.b))];
  }
}

void MeanColor(TIEBitmap* bitmap, int32_t& red, int32_t& green, int32_t& blue) {
  red = green = blue = 0;
  if (!bitmap || bitmap->IsEmpty()) return;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  ModeScope rs(bitmap, iemRead);
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  int64_t tr = 0, tg = 0, tb = 0;
  for (int32_t y = 0; y < h; ++y) {
    // A row that cannot be read adds nothing to the totals but still counts in the height.
    if (!IERowToRGB(bitmap, bitmap->GetScanline(y), rgb.data())) continue;
    int64_t sr = 0, sg = 0, sb = 0;
    for (const TRGB& c : rgb) {
      sr += c.r;
      sg += c.g;
      sb += c.b;
    }
    // Each row's mean is truncated before it is added.
    tr += sr / w;
    tg += sg / w;
    tb += sb / w;
  }
  // Truncating twice can give less than one overall division would. Two rows of two pixels with
  // reds 10, 11 and 11, 12 have row means 10 and 11, so red is 21 / 2 = 10, although the true mean
  // is 11.
  red = static_cast<int32_t>(tr / h);
  green = static_cast<int32_t>(tg / h);
  blue = static_cast<int32_t>(tb / h);
}

// ---------------------------------------------------------------------------
// Writers' helpers

bool IEExactPalette(TIEBitmap* bitmap, const std::function<const uint8_t*(int32_t y)>& alphaRow, int available,
                    std::vector<TRGB>& palette, std::vector<uint8_t>& indexes) {
  palette.clear();
  indexes.clear();
  // More than 256 entries could not be numbered by the one-byte indexes.
  if (!bitmap || bitmap->IsEmpty() || available < 1 || available > 256) return false;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  // The zero fill is what gives the pixels skipped for their alpha their index 0.
  indexes.assign(size_t(w) * size_t(h), 0);
  std::unordered_map<uint32_t, uint8_t> seen;
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  ModeScope rs(bitmap, iemRead);
  for (int32_t y = 0; y < h; ++y) {
    if (!IERowToRGB(bitmap, bitmap->GetScanline(y), rgb.data())) return false;
    // Without alpha data for a row, all of its pixels count as opaque.
    const uint8_t* a = alphaRow ? alphaRow(y) : nullptr;
    uint8_t* d = &indexes[size_t(y) * size_t(w)];
    for (int32_t x = 0; x < w; ++x) {
      if (a && a[x] < 255) continue;
      const TRGB& c = rgb[static_cast<size_t>(x)];
      const uint32_t key = TRGBToPacked(c);
      auto at = seen.find(key);
      if (at == seen.end()) {
        // The limit is tested before a colour is added, so with available = 2 the third distinct
        // colour ends the search.
        if (int(palette.size()) >= available) return false;
        // The new index is the palette size before the colour is appended, which keeps the map and
        // the palette in step.
        at = seen.emplace(key, uint8_t(palette.size())).first;
        palette.push_back(c);
      }
      d[x] = at->second;
    }
  }
  return true;
}

std::unique_ptr<TIEBitmap> TwoColorsTo1Bit(TIEBitmap* bitmap, TRGB& color0, TRGB& color1) {
  if (!bitmap || bitmap->IsEmpty()) return nullptr;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(w, h, ie1g)) return nullptr;
  int colours = 0;
  uint32_t key0 = 0, key1 = 0;
  // Bits are collected in this buffer and copied to the image once the row is known to hold no
  // third colour.
  std::vector<uint8_t> row(static_cast<size_t>((int64_t{w} + 7) / 8));
  for (int32_t y = 0; y < h && colours <= 2; ++y) {
    std::memset(row.data(), 0, row.size());
    for (int32_t x = 0; x < w; ++x) {
      const TRGB c = bitmap->GetPixelAsRGB(x, y);
      const uint32_t k = TRGBToPacked(c);
      if (colours == 0) {
        key0 = k;
        color0 = c;
        colours = 1;
      } else if (k != key0 && (colours < 2 || k != key1)) {
        // Only the second colour is recorded. A third one merely raises the count to 3, which ends
        // both loops and makes the result null.
        if (colours == 1) {
          key1 = k;
          color1 = c;
        }
        ++colours;
        if (colours > 2) break;
      }
      // A set bit means "not the first colour found"; which of the two is darker is settled after
      // the scan.
      if (k != key0) row[static_cast<size_t>(x >> 3)] |= iebitmask1[x & 7];
    }
    if (colours > 2) break;
    uint8_t* d = out->GetScanline(y);
    if (d) std::memcpy(d, row.data(), row.size());
  }
  if (colours < 1 || colours > 2) return nullptr;
  // One colour: every bit 0, and both entries hold it.
  if (colours == 1) {
    color1 = color0;
    return out;
  }
  auto gray100 = [](const TRGB& c) {
    return int64_t{c.r} * IEGrayWeightRed + int64_t{c.g} * IEGrayWeightGreen + int64_t{c.b} * IEGrayWeightBlue;
  };
  // If the second colour is the darker one, bits and colours are exchanged together, so each pixel
  // keeps its colour. An image that starts white and also holds black ends with black as color0.
  // Equal grays stay in order of appearance.
  if (IERound(gray100(color1) / 100.0) < IERound(gray100(color0) / 100.0)) {
    InvertBits(out.get());
    std::swap(color0, color1);
  }
  return out;
}

int32_t NearestPaletteIndex(const TRGB* palette, int32_t count, uint32_t color) {
  const int32_t r = (color >> 16) & 255, g = (color >> 8) & 255, b = color & 255;
  // The greatest possible distance is 3 * 255 = 765, so 1000 lets the first entry win at once. The
  // strict comparison below then keeps the lowest index among equals.
  int32_t best = 1000, index = 0;
  for (int32_t i = 0; palette && i < count; ++i) {
    const int32_t d = std::abs(r - palette[i].r) + std::abs(g - palette[i].g) + std::abs(b - palette[i].b);
    if (d < best) {
      best = d;
      index = i;
    }
  }
  return index;
}

double IEColorToPixelValue(TIEBitmap* bitmap, uint32_t c) {
  const TColor rgb = ColorToRGB(static_cast<TColor>(c)) & 0xFFFFFFu;
  // A TColor holds red in its low byte, while NearestPaletteIndex expects red in the high one; the
  // ie8p case packs the channels again for that reason.
  const int32_t r = rgb & 255, g = (rgb >> 8) & 255, b = (rgb >> 16) & 255;
  const int32_t gray = std::clamp(IEGrayOf(r, g, b), 0, 255);
  // Without a bitmap the colour is treated as for ie24RGB and returned as a number.
  switch (bitmap ? bitmap->PixelFormat() : ie24RGB) {
    case ie1g: return r != 0 && g != 0 && b != 0 ? 1 : 0;
    case ie8g: return gray;
    // 257 stretches the byte range exactly over the word range: 255 * 257 = 65535.
    case ie16g: return gray * 257.0;
    case ie32f: return gray / 255.0;
    case ie8p: {
      return NearestPaletteIndex(bitmap->GetPalette(), bitmap->GetPaletteLen(),
                                 (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b);
    }
    default: return static_cast<double>(rgb);
  }
}

void InvertBuffer(void* address, int64_t n) {
  auto* p = static_cast<uint8_t*>(address);
  for (int64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

void InvertBits(TIEBitmap* bitmap) {
  if (!bitmap || bitmap->PixelFormat() != ie1g) return;
  // Whole rows are inverted, including the unused bits and bytes after the last pixel.
  const int64_t len = bitmap->RowLen();
  for (int32_t y = 0; y < bitmap->Height(); ++y) {
    uint8_t* r = bitmap->GetScanline(y);
    if (r) InvertBuffer(r, len);
  }
}

// ---------------------------------------------------------------------------
// Rows between bit depths, platform 1-bit expansion, in-place quantization

int32_t ConvertRowBitDepth(const uint8_t* source, uint8_t* destination, int32_t sourceBits, TIEQuantizer* quantizer,
                           const TRGB* palette, int32_t paletteCount, int32_t n, int32_t destinationBits) {
  if (!source || !destination || n < 0) return 0;
  // Guards every palette lookup, so a missing or short palette gives a default TRGB and no read
  // past its end.
  auto entry = [&](int32_t i) -> TRGB {
    return palette && i >= 0 && i < paletteCount ? palette[i] : TRGB{};
  };
  auto put24 = [&](int32_t x, const TRGB& c) { std::memcpy(destination + 3 * int64_t{x}, &c, 3); };
  // The even pixel sits in the high half of a byte: 0x5A holds 5 and then 10. orNibble writes in
  // the same order and keeps the other half.
  auto nibble = [&](int32_t x) { return (source[x >> 1] >> ((x & 1) ? 0 : 4)) & 15; };
  auto orNibble = [&](int32_t x, int32_t v) {
    destination[x >> 1] |= static_cast<uint8_t>((v & 15) << ((x & 1) ? 0 : 4));
  };
  const int32_t s = sourceBits, d = destinationBits;
  bool done = true;
  if (s == 24 && (d == 4 || d == 8)) {
    if (!quantizer) return 0;
    for (int32_t x = 0; x < n; ++x) {
      const TRGB& c = reinterpret_cast<const TRGB*>(source)[x];
      const int32_t i = quantizer->RGBIndex(c);
      if (d == 8) destination[x] = static_cast<uint8_t>(i);
      else orNibble(x, i);
    }
  } else if (s == 24 && d == 24) {
    std::memcpy(destination, source, static_cast<size_t>(n) * 3);
  } else if (s == 32 && d == 24) {
    for (int32_t x = 0; x < n; ++x) std::memcpy(destination + 3 * int64_t{x}, source + 4 * int64_t{x}, 3);
  } else if (s == 8 && d == 1) {
    // Only the lowest bit of each source byte counts: index 2 gives 0 and index 3 gives 1.
    std::memset(destination, 0, static_cast<size_t>((n + 7) / 8));
    for (int32_t x = 0; x < n; ++x)
      if (source[x] & 1) destination[x >> 3] |= iebitmask1[x & 7];
  } else if (s == 8 && d == 8) {
    std::memcpy(destination, source, static_cast<size_t>(n));
  } else if (s == 8 && d == 24) {
    for (int32_t x = 0; x < n; ++x) put24(x, entry(source[x]));
  } else if (s == 1 && d == 1) {
    std::memcpy(destination, source, static_cast<size_t>((n + 7) / 8));
  } else if (s == 1 && d == 4) {
    for (int32_t x = 0; x < n; ++x) orNibble(x, IEGetBit(source, x) ? 1 : 0);
  } else if (s == 1 && d == 8) {
    for (int32_t x = 0; x < n; ++x) destination[x] = IEGetBit(source, x) ? 1 : 0;
  } else if (s == 1 && d == 24) {
    for (int32_t x = 0; x < n; ++x) put24(x, entry(IEGetBit(source, x) ? 1 : 0));
  } else if (s == 4 && d == 4) {
    // With an odd n the last byte is copied whole, including its unused low half.
    std::memcpy(destination, source, static_cast<size_t>((n + 1) / 2));
  } else if (s == 4 && d == 8) {
    for (int32_t x = 0; x < n; ++x) destination[x] = static_cast<uint8_t>(nibble(x));
  } else if (s == 4 && d == 24) {
    for (int32_t x = 0; x < n; ++x) put24(x, entry(nibble(x)));
  } else {
    done = false;
  }
  if (!done) return 0;
  // The length covers the pixels without any row padding: 9 pixels take 2 bytes at 1 bit, 5 at 4
  // bits and 27 at 24 bits.
  switch (d) {
    case 1: return (n + 7) / 8;
    case 4: return (n + 1) / 2;
    case 8: return n;
    case 24: return n * 3;
    default: return 0;
  }
}

uint8_t OneBitExpansionTable[256][24];

void BuildOneBitExpansionTable() {
  // Pixel j takes its value from bit 7 - j and fills bytes 3j to 3j + 2. Entry 0x80 is thus one
  // white pixel followed by seven black ones.
  for (int b = 0; b < 256; ++b)
    for (int j = 0; j < 8; ++j) std::memset(&OneBitExpansionTable[b][j * 3], (b & (128 >> j)) ? 255 : 0, 3);
}

bool TBitmap1BitTo24Bit(TBitmap* source, TBitmap* destination, TIOProgressRecord* progress) {
  if (!source || !destination || source == destination || source->PixelFormat() != pf1bit) return false;
  const int32_t w = source->Width(), h = source->Height();
  // The colour table decides what 0 and 1 look like (not always black and white).
  TRGBQuad table[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  source->ColorTableInto(table, 2);
  // TRGB is filled in the order blue, green, red, which is also the byte order of the 24-bit rows
  // written below.
  const TRGB c0{table[0].rgbBlue, table[0].rgbGreen, table[0].rgbRed};
  const TRGB c1{table[1].rgbBlue, table[1].rgbGreen, table[1].rgbRed};
  // The format changes while the bitmap is a single pixel, so its old contents are not converted
  // at full size.
  destination->SetSize(1, 1);
  destination->SetPixelFormat(pf24bit);
  destination->SetSize(w, h);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = static_cast<const TBitmap*>(source)->ScanLine(y);
    uint8_t* d = destination->ScanLine(y);
    if (!s || !d) return false;
    for (int32_t x = 0; x < w; ++x) std::memcpy(d + 3 * int64_t{x}, IEGetBit(s, x) ? &c1 : &c0, 3);
    ReportRow(progress, y + 1, h);
  }
  return true;
}

bool QuantizeInPlace(TIEBitmap* bitmap, int32_t n, TRGB* palette, TIOProgressRecord* progress) {
  if (!bitmap || bitmap->PixelFormat() != ie24RGB || bitmap->IsEmpty() || n < 1) return false;
  std::vector<TRGB> own;
  if (!palette) {
    // The private palette has at least 256 entries, the most the quantizer uses, even when n is
    // small.
    own.assign(static_cast<size_t>(n < 256 ? 256 : n), TRGB{});
    palette = own.data();
  }
  // The quantizer has to be built from the untouched image, before the loop replaces any pixel. It
  // also supplies the palette entries that the loop reads through RGBIndex.
  const TIEQuantizer q(bitmap, palette, n);
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  for (int32_t y = 0; y < h; ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(bitmap->GetScanline(y));
    // Pixels are replaced in place, so stopping here leaves the rows above already changed.
    if (!row) return false;
    for (int32_t x = 0; x < w; ++x) row[x] = palette[q.RGBIndex(row[x])];
    ReportRow(progress, y + 1, h);
  }
  return true;
}
