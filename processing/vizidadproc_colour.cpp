// The processing component's colour operations: gray, fill, gamma, white
// balance and brightness/contrast/saturation. Each runs in the operation frame
// (BeginOperation, its worker over the work bitmap's rows, EndOperation,
// DoFinishWork); every per-pixel step is a table lookup built once per call.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iecolorops.h"
#include "core/ieconversions.h"
#include "core/iemask.h"
#include "platform/base/exceptions.h"
#include "processing/vizidadproc.h"

namespace {

// Reports one per cent through the component's OnProgress, when it has one.
struct TRowProgress {
  TVizidAdProc* proc;
  void operator()(int per) const {
    if (proc->OnProgress) proc->OnProgress(proc, per);
  }
};

// The gray and fill workers' per cent after row r of rows:
// trunc((r + 1) * 100 / (rows - 0.5)), which passes 100 on the last rows, so
// it is capped there.
int AreaPercent(int32_t r, int32_t rows) {
  const double v = (static_cast<double>(r) + 1) * 100 / (rows - 0.5);
  return v >= 100 ? 100 : static_cast<int>(v);
}

// The area limited to the bitmap; false when nothing of it is left.
bool ClipArea(TIEBitmap* b, int32_t& x1, int32_t& y1, int32_t& right, int32_t& bottom, int32_t x2, int32_t y2) {
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  right = std::min(x2, b->Width());
  bottom = std::min(y2, b->Height());
  return x1 < right && y1 < bottom;
}

void GrayWorker(TIEBitmap* b, int32_t x1, int32_t y1, int32_t x2, int32_t y2, const TRowProgress& progress) {
  if (b->PixelFormat() != ie24RGB) return;
  int32_t right, bottom;
  if (!ClipArea(b, x1, y1, right, bottom, x2, y2)) return;
  // Each channel's share of the weighted sum; the gray is the sum div 100
  // (low byte of the quotient), as IEGrayOf computes it.
  int64_t wr[256], wg[256], wb[256];
  for (int i = 0; i < 256; ++i) {
    wr[i] = int64_t{i} * IEGrayWeightRed;
    wg[i] = int64_t{i} * IEGrayWeightGreen;
    wb[i] = int64_t{i} * IEGrayWeightBlue;
  }
  const int32_t rows = bottom - y1;
  TIEAccessModeScope mode(b, iemReadWrite);
  for (int32_t r = 0; r < rows; ++r) {
    if (uint8_t* p = b->GetScanline(y1 + r)) {
      p += int64_t{x1} * 3;
      for (int32_t x = x1; x < right; ++x, p += 3) {
        const uint8_t g = static_cast<uint8_t>((wb[p[0]] + wg[p[1]] + wr[p[2]]) / 100);
        p[0] = g;
        p[1] = g;
        p[2] = g;
      }
    }
    progress(AreaPercent(r, rows));
  }
}

// Bits first..last (inclusive, most significant bit first) of a 1-bit row.
void FillBitRun(uint8_t* row, int32_t first, int32_t last, bool set) {
  int32_t x = first;
  for (; x <= last && (x & 7); ++x) IESetBit(row, x, set);
  const int32_t whole = (last + 1 - x) / 8;
  if (whole > 0) {
    std::memset(row + x / 8, set ? 0xFF : 0, static_cast<size_t>(whole));
    x += whole * 8;
  }
  for (; x <= last; ++x) IESetBit(row, x, set);
}

void FillWorker(TIEBitmap* b, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour,
                const TRowProgress& progress) {
  int32_t right, bottom;
  if (!ClipArea(b, x1, y1, right, bottom, x2, y2)) return;
  const uint8_t red = static_cast<uint8_t>(colour >> 16), green = static_cast<uint8_t>(colour >> 8),
                blue = static_cast<uint8_t>(colour);
  const TIEPixelFormat f = b->PixelFormat();
  const int32_t rows = bottom - y1;
  if (f == ie1g || f == ie8g || f == ie24RGB) {
    const uint8_t gray = static_cast<uint8_t>(IEGrayOf(red, green, blue));
    std::vector<uint8_t> pattern;
    if (f == ie24RGB) {
      pattern.resize(static_cast<size_t>(right - x1) * 3);
      for (size_t i = 0; i < pattern.size(); i += 3) {
        pattern[i] = blue;
        pattern[i + 1] = green;
        pattern[i + 2] = red;
      }
    }
    TIEAccessModeScope mode(b, iemReadWrite);
    for (int32_t r = 0; r < rows; ++r) {
      if (uint8_t* row = b->GetScanline(y1 + r)) {
        if (f == ie1g) FillBitRun(row, x1, right - 1, red != 0);
        else if (f == ie8g) std::memset(row + x1, gray, static_cast<size_t>(right - x1));
        else std::memcpy(row + int64_t{x1} * 3, pattern.data(), pattern.size());
      }
      progress(AreaPercent(r, rows));
    }
    return;
  }
  // The other formats through FillRect, with the colour's value in the
  // bitmap's format.
  const double value = IEColorToPixelValue(b, SwapRedBlue(colour & 0xFFFFFFu));
  b->FillRect(x1, y1, right - 1, bottom - 1, value);
}

std::string GammaMessage(const char* what, double value) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %g is not a finite number above 0", what, value);
  return text;
}

void GammaWorker(TIEBitmap* b, double gamma, uint8_t channels, const TRowProgress& progress) {
  const TIEPixelFormat f = b->PixelFormat();
  if (f != ie24RGB && f != ieRGB48) return;
  const int32_t w = b->Width(), h = b->Height();
  const bool red = channels & 1, green = channels & 2, blue = channels & 4;
  const double step = 100.0 / h;
  TIEAccessModeScope mode(b, iemReadWrite);
  if (f == ie24RGB) {
    uint8_t table[256], same[256];
    IEGammaTable8(gamma, table);
    for (int i = 0; i < 256; ++i) same[i] = static_cast<uint8_t>(i);
    const bool all = (channels & 7) == 7;
    const bool any = channels & 7;
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = b->GetScanline(y);
      if (row && all) IEApplyByteTable(row, int64_t{w} * 3, table);
      else if (row && any) IEApplyPixelTables(row, w, blue ? table : same, green ? table : same, red ? table : same);
      progress(static_cast<int>(y * step));
    }
    return;
  }
  const std::vector<uint16_t> table = IEGammaTable16(gamma);
  const uint16_t* t = table.data();
  for (int32_t y = 0; y < h; ++y) {
    if (auto* px = reinterpret_cast<uint16_t*>(b->GetScanline(y))) {
      for (int32_t x = 0; x < w; ++x, px += 3) {
        if (red) px[0] = t[px[0]];
        if (green) px[1] = t[px[1]];
        if (blue) px[2] = t[px[2]];
      }
    }
    progress(static_cast<int>(y * step));
  }
}

// Trunc(i * factor) limited to 0..255, computed in reals so that no factor
// overflows the conversion.
void FactorTable(double factor, uint8_t table[256]) {
  for (int i = 0; i < 256; ++i) {
    const double v = std::trunc(i * factor);
    table[i] = static_cast<uint8_t>(v <= 0 ? 0 : (v >= 255 ? 255 : v));
  }
}

void WhiteBalanceWorker(TIEBitmap* b, double red, double green, double blue, const TRowProgress& progress) {
  if (b->PixelFormat() != ie24RGB) return;
  uint8_t tr[256], tg[256], tb[256];
  FactorTable(red, tr);
  FactorTable(green, tg);
  FactorTable(blue, tb);
  const int32_t w = b->Width(), h = b->Height();
  TIEAccessModeScope mode(b, iemReadWrite);
  for (int32_t y = 0; y < h; ++y) {
    if (uint8_t* row = b->GetScanline(y)) IEApplyPixelTables(row, w, tb, tg, tr);
    progress(static_cast<int>(static_cast<double>(y) * 100 / h));
  }
}

// The tables of brightness/contrast/saturation: L (brightness and contrast),
// W (each channel scaled by Sf / 256) and M (the mean's share, by channel sum).
struct TBCSTables {
  uint8_t L[256];
  int16_t W[256];
  int16_t M[768];
  // L[clamp(k, 0, 255)] for every k that M[s] + W[v] can reach (-257..767),
  // so the pixel loop needs no clamp. Index with kOffset added.
  static constexpr int kOffset = 512;
  uint8_t LL[1536];
  bool Plain = false;  // Sf = 256: M is -1 everywhere and every channel just goes through L
};

void BuildBCSTables(int32_t Bf, int32_t contrast, int32_t Sf, TBCSTables& t) {
  if (contrast == 100) contrast = 99;
  // The cosine's constants as the operation has them: the exact pi / 200 for a
  // stronger contrast, 0.015708 for a weaker one.
  const double K = contrast > 0 ? 1 / std::cos(contrast * M_PI / 200) : std::cos(contrast * 0.015708);
  uint8_t C[256];
  for (int i = 0; i < 256; ++i)
    C[i] = static_cast<uint8_t>(std::clamp<int64_t>(IERound((i - 170) * K + 170), 0, 255));
  for (int j = 0; j < 256; ++j)
    t.L[j] = C[std::clamp<int64_t>(IEDiv(int64_t{Bf} * (j - 1) + 256, 256), 0, 255)];
  for (int i = 0; i < 256; ++i)
    t.W[i] = static_cast<int16_t>((static_cast<uint32_t>(Sf) * static_cast<uint32_t>(i + 1)) >> 8);
  for (int l = 0; l < 256; ++l) t.M[3 * l] = t.M[3 * l + 1] = t.M[3 * l + 2] = static_cast<int16_t>(l - t.W[l]);
  for (int k = -TBCSTables::kOffset; k < 1536 - TBCSTables::kOffset; ++k)
    t.LL[k + TBCSTables::kOffset] = t.L[std::clamp(k, 0, 255)];
  t.Plain = Sf == 256;
}

void BCSWorker(TIEBitmap* b, const TBCSTables& t, const TRowProgress& progress) {
  if (b->PixelFormat() != ie24RGB) return;
  const int32_t w = b->Width(), h = b->Height();
  const uint8_t* LL = t.LL + TBCSTables::kOffset;
  const int16_t* W = t.W;
  const int16_t* M = t.M;
  TIEAccessModeScope mode(b, iemReadWrite);
  for (int32_t y = 0; y < h; ++y) {
    if (uint8_t* p = b->GetScanline(y)) {
      if (t.Plain) {
        IEApplyByteTable(p, int64_t{w} * 3, t.L);
      } else {
        for (int32_t x = 0; x < w; ++x, p += 3) {
          const int v0 = p[0], v1 = p[1], v2 = p[2];
          const int m = M[v0 + v1 + v2];
          p[0] = LL[m + W[v0]];
          p[1] = LL[m + W[v1]];
          p[2] = LL[m + W[v2]];
        }
      }
    }
    progress(static_cast<int>(static_cast<double>(y) / h * 100));
  }
}

}  // namespace

void TVizidAdProc::ConvertToGray() {
  int32_t x1, y1, x2, y2;
  TIEBitmap* work = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginOperation(IEFormats24, x1, y1, x2, y2, IEFormatCaption("ConvertToGray"), work, mask)) return;
  GrayWorker(work, x1, y1, x2, y2, TRowProgress{this});
  EndOperation(work, mask);
  DoFinishWork();
}

void TVizidAdProc::Fill(uint32_t colour) {
  int32_t x1, y1, x2, y2;
  TIEBitmap* work = nullptr;
  TIEMask* mask = nullptr;
  const std::string caption = IEFormatCaption("Fill (%d, %d, %d)", static_cast<int>((colour >> 16) & 0xFF),
                                              static_cast<int>((colour >> 8) & 0xFF), static_cast<int>(colour & 0xFF));
  if (!BeginOperation(IEAnyFormat, x1, y1, x2, y2, caption, work, mask)) return;
  FillWorker(work, x1, y1, x2, y2, colour, TRowProgress{this});
  EndOperation(work, mask);
  DoFinishWork();
}

void TVizidAdProc::GammaCorrect(double gamma, uint8_t channels) {
  // No table can be built from such a gamma: refused before the frame, so no
  // undo entry is pushed and the image stays as it is.
  if (!IEGammaUsable(gamma)) throw EMathError(GammaMessage("GammaCorrect: gamma", gamma));
  int32_t x1, y1, x2, y2;
  TIEBitmap* work = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginOperation(IEFormats24And48, x1, y1, x2, y2, IEFormatCaption("GammaCorrect"), work, mask)) return;
  GammaWorker(work, gamma, channels, TRowProgress{this});
  EndOperation(work, mask);
  DoFinishWork();
}

void TVizidAdProc::WhiteBalance_coef(double red, double green, double blue) {
  for (const double f : {red, green, blue})
    if (!std::isfinite(f)) {
      char text[160];
      std::snprintf(text, sizeof text, "WhiteBalance_coef: factor %g is not a finite number", f);
      throw EMathError(text);
    }
  int32_t x1, y1, x2, y2;
  TIEBitmap* work = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginOperation(IEFormats24, x1, y1, x2, y2, IEFormatCaption("WhiteBalance_coef %f, %f, %f", red, green, blue),
                      work, mask))
    return;
  WhiteBalanceWorker(work, red, green, blue, TRowProgress{this});
  EndOperation(work, mask);
  DoFinishWork();
}

void TVizidAdProc::AdjustBrightnessContrastSaturation(int32_t brightness, int32_t contrast, int32_t saturation) {
  // Beyond -100..100 saturation would make its factor negative and contrast
  // would flip the sign of its factor (an inverted image).
  brightness = std::clamp(brightness, -100, 100);
  contrast = std::clamp(contrast, -100, 100);
  saturation = std::clamp(saturation, -100, 100);
  int32_t x1, y1, x2, y2;
  TIEBitmap* work = nullptr;
  TIEMask* mask = nullptr;
  const std::string caption =
      IEFormatCaption("AdjustBrightnessContrastSaturation %d, %d, %d", brightness, contrast, saturation);
  if (!BeginOperation(IEFormats24, x1, y1, x2, y2, caption, work, mask)) return;
  const auto Bf = static_cast<int32_t>(std::trunc((brightness / 100.0 + 1) * 256));
  const auto Sf = static_cast<int32_t>(std::trunc((saturation / 100.0 + 1) * 256));
  TBCSTables tables;
  BuildBCSTables(Bf, contrast, Sf, tables);
  BCSWorker(work, tables, TRowProgress{this});
  EndOperation(work, mask);
  DoFinishWork();
}
