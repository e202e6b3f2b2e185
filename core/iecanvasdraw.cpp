/*
 * Draws bitmaps onto a canvas through packed DIBs, and copies pixels between bitmaps. Unfiltered
 * rendering stretches a single DIB in the drawing call. Filtered rendering first resamples into a
 * work bitmap of the final size, then prints that in strips, so that no second full-size block is
 * needed as a DIB. The stretched copy works in a similar way: a filter produces a resized bitmap,
 * and a second, unfiltered pass clips it and writes colour and alpha. The resampling routines are
 * reached through the hooks in IERenderResamplers, which may be unset, so each path tests the ones
 * it calls.
 */
#include "core/iecanvasdraw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/iebitmap.h"
#include "core/iecolorops.h"
#include "core/iedib.h"
#include "core/iedibbitmap.h"
#include "core/ieprogress.h"
#include "core/ierender.h"
#include "core/ieutils.h"
#include "platform/graphics/canvas.h"

// ---------------------------------------------------------------------------
// Packed DIBs onto a canvas

void _DIBDrawTo(TCanvas* Canvas, const std::vector<uint8_t>& Dib, int32_t SourceX, int32_t SourceY,
                int32_t SourceWidth, int32_t SourceHeight, int32_t DestX, int32_t DestY, int32_t DestWidth,
                int32_t DestHeight) {
  TDIBLayout l;
  const int64_t length = static_cast<int64_t>(Dib.size());
  // The header is parsed before anything is drawn, because BitsOffset splits the block: the start
  // is passed on as header and colour table, the rest as pixels, each with its own length.
  if (!Canvas || !IEParseDIBHeader(Dib.data(), length, l)) return;
  IEStretchDIBits(Canvas, DestX, DestY, DestWidth, DestHeight, SourceX, SourceY, SourceWidth, SourceHeight,
                  Dib.data() + l.BitsOffset, length - l.BitsOffset, Dib.data(), length);
}

void PrintPict(TCanvas* Canvas, int32_t DestX, int32_t DestY, TIEBitmap* Bitmap, int32_t SourceX, int32_t SourceY,
               int32_t Width, int32_t Height) {
  IEDebugLog("PrintPict: calling _CopyBitmaptoDIBEx");
  // The right and bottom edges are passed as start plus size, so Width 50 from SourceX 10 gives 10
  // and 60.
  std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(Bitmap, SourceX, SourceY, SourceX + Width, SourceY + Height, 200, 200);
  IEDebugLog("PrintPict: calling _DIBDrawTo");
  // The block holds the rectangle as clipped to the bitmap.
  TDIBLayout l;
  // The size comes from the parsed header and not from Width and Height. If 100 columns are asked
  // for and 60 remain in the bitmap, 60 are drawn at their own size instead of being stretched to
  // 100.
  if (IEParseDIBHeader(dib.data(), static_cast<int64_t>(dib.size()), l))
    _DIBDrawTo(Canvas, dib, 0, 0, l.Width, l.Height, DestX, DestY, l.Width, l.Height);
  IEDebugLog("PrintPict: calling GlobalFree");
  // clear alone would keep the vector's capacity; shrink_to_fit asks for the memory back.
  dib.clear();
  dib.shrink_to_fit();
}

HDRAWDIB IEDrawDibOpen() { return DrawDibOpen(); }
bool IEDrawDibClose(HDRAWDIB hdd) { return DrawDibClose(hdd); }
bool IEDrawDibDraw(HDRAWDIB hdd, TCanvas* Canvas, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                   const uint8_t* Header, const void* Bits, int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc,
                   uint32_t Flags) {
  return DrawDibDraw(hdd, Canvas, xDst, yDst, dxDst, dyDst, Header, Bits, xSrc, ySrc, dxSrc, dySrc, Flags);
}
uint32_t IEDrawDibRealize(HDRAWDIB hdd, TCanvas* Canvas, bool Background) {
  return DrawDibRealize(hdd, Canvas, Background);
}

// ---------------------------------------------------------------------------
// Rendering to a canvas

namespace {
constexpr int64_t kStripBytes = 41943040;  // 40 MB

// Formats that go into a DIB as they are. RenderToCanvas converts the others to 24 bits first.
bool DIBFormat(TIEPixelFormat f) { return f == ie1g || f == ie8g || f == ie8p || f == ie24RGB; }

// Gamma through the colour table of an 8-bit (or 1-bit) packed DIB.
void GammaCorrectDIBTable(std::vector<uint8_t>& dib, double gamma) {
  TDIBLayout l;
  if (!IEGammaUsable(gamma) || !IEParseDIBHeader(dib.data(), static_cast<int64_t>(dib.size()), l)) return;
  // Deeper DIBs hold colours in the pixels and not in a table, so they are left alone here.
  if (l.BitCount > 8) return;
  uint8_t table[256];
  IEGammaTable8(gamma, table);
  // The layout's table pointer is turned into an offset and applied to dib's own data, which gives
  // a writable pointer into the same block.
  uint8_t* entry = dib.data() + (l.Table - dib.data());
  // An entry takes four bytes, of which the first three are the colour; the fourth is skipped.
  for (int32_t i = 0; i < l.Colors; ++i, entry += 4) IEApplyByteTable(entry, 3, table);
}
}  // namespace

// Takes one of two routes. Without a filter, or without a resampler for the format, the source
// becomes one DIB that the drawing call stretches to Width x Height. Otherwise the resampler makes
// a bitmap of exactly that size, and gamma and the strips work on it.
void TIEBitmap::RenderToCanvas(TCanvas* Canvas, int32_t x, int32_t y, int32_t Width, int32_t Height,
                               TResampleFilter Filter, double Gamma) {
  IEDebugLog("TIEBitmap.RenderToCanvas: begin");
  // A rectangle without area, or turned inside out, draws nothing.
  if (GetWidth() <= 0 || GetHeight() <= 0 || Width <= 0 || Height <= 0 || !Canvas) return;
  const TIEPixelFormat format = GetPixelFormat();
  // 1-bit sources have a resampler of their own, so the hook that matters depends on the format. A
  // missing hook leads to the unfiltered route, not to an empty canvas.
  const bool canResample = format == ie1g ? IERenderResamplers.Resample1Bit != nullptr
                                          : IERenderResamplers.Resample != nullptr;
  // Formats a DIB cannot hold are drawn from a 24-bit copy.
  std::unique_ptr<TIEBitmap> copy24;
  TIEBitmap* source = this;
  // A palette image (ie8p) with rfNone is drawn directly, but with a filter it needs the 24-bit
  // copy, since Resample is given 24-bit pixels here. ie1g is never copied, because Resample1Bit
  // reads it as it is.
  if (format != ie1g && format != ie24RGB && (Filter != rfNone || !DIBFormat(format))) {
    copy24 = std::make_unique<TIEBitmap>();
    if (!copy24->Allocate(GetWidth(), GetHeight(), ie24RGB) || !copy24->CopyAndConvertFormat(this)) return;
    copy24->RemoveAlphaChannel();
    source = copy24.get();
  }

  if (Filter == rfNone || !canResample) {
    IEDebugLog("TIEBitmap.RenderToCanvas: filter=none, gamma=1, gamma=0");
    std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(source, 0, 0, source->GetWidth(), source->GetHeight(), 200, 200);
    // 0 and 1 both mean no correction.
    if (Gamma != 1 && Gamma != 0) {
      GammaCorrectDIB(dib, Gamma);
      GammaCorrectDIBTable(dib, Gamma);
    }
    IEDebugLog("TIEBitmap.RenderToCanvas: calling _DIBDrawTo");
    _DIBDrawTo(Canvas, dib, 0, 0, source->GetWidth(), source->GetHeight(), x, y, Width, Height);
    IEDebugLog("TIEBitmap.RenderToCanvas: end");
    return;
  }

  // Strip height: at most 40 MB of 24-bit rows, and a quarter of the file threshold.
  const int64_t rowLen = IEBitmapRowLen(Width, 24, RowAlignment());
  // With Width 1000 a row takes 3000 bytes; a FileThreshold of 12,000,000 then allows 3,000,000 /
  // 3000 = 1000 rows a strip. A threshold too small for one row would give 0, which the lower
  // limit raises to 1: with 0 the strip loop would not advance.
  int64_t strip = std::max<int64_t>(1, std::min<int64_t>(Height, (FileThreshold / 4) / rowLen));
  // At 10000 columns a row takes 30000 bytes, so the limit is 41943040 / 30000 = 1398 rows.
  if (strip > 1 && strip * rowLen > kStripBytes) strip = std::max<int64_t>(1, kStripBytes / rowLen);
  IEDebugLog("TIEBitmap.RenderToCanvas: stripHeight=" + std::to_string(strip));

  IEDebugLog("TIEBitmap.RenderToCanvas: allocating " + std::to_string(Width) + "x" + std::to_string(Height));
  TIEBitmap work;
  work.FileThreshold = FileThreshold;
  bool done;
  if (source->GetPixelFormat() == ie1g) {
    // The two projection filters give a 1-bit result; the other filters give 24-bit gray levels
    // from a 1-bit source.
    const bool project = Filter == rfProjectBW || Filter == rfProjectWB;
    if (!work.Allocate(Width, Height, project ? ie1g : ie24RGB)) return;
    IEDebugLog("TIEBitmap.RenderToCanvas: _Resample1BitEx");
    done = IERenderResamplers.Resample1Bit(source, &work, Filter);
  } else {
    if (!work.Allocate(Width, Height, ie24RGB)) return;
    IEDebugLog("TIEBitmap.RenderToCanvas: _ResampleEx");
    done = IERenderResamplers.Resample(source, &work, Filter);
  }
  // The 24-bit copy is released before the strips need memory. From here on source may point to a
  // freed bitmap and must not be used.
  copy24.reset();
  if (!done) return;
  Canvas->CopyMode = cmSrcCopy;

  // Gamma is applied once to the finished pixels, so the strips need no correction. A 1-bit
  // projection result is skipped.
  if (work.GetPixelFormat() == ie24RGB && Gamma != 1 && Gamma > 0 && IEGammaUsable(Gamma)) {
    IEDebugLog("TIEBitmap.RenderToCanvas: gamma");
    uint8_t table[256];
    IEGammaTable8(Gamma, table);
    // The scope ends with this block, before PrintPict reads the rows.
    TIEAccessModeScope mode(&work, iemReadWrite);
    for (int32_t row = 0; row < Height; ++row) IEApplyByteTable(work.GetScanline(row), int64_t{Width} * 3, table);
  }

  // The strips go one under the other, unscaled.
  int64_t s = strip;
  int32_t destY = y;
  for (int64_t y0 = 0; y0 < Height;) {
    IEDebugLog("TIEBitmap.RenderToCanvas: PrintPict y=" + std::to_string(y0));
    PrintPict(Canvas, x, destY, &work, 0, static_cast<int32_t>(y0), work.GetWidth(), static_cast<int32_t>(s));
    const int64_t drawn = s;
    // The next strip is what remains, up to the full strip height. For Height 2500 and strips of
    // 1000 the loop draws 1000, 1000 and 500 rows; s then becomes 0 just as y0 reaches Height. The
    // height drawn is saved beforehand, because y0 and destY must advance by it and not by the new
    // s.
    s = std::min<int64_t>(Height - y0 - s, s);
    y0 += drawn;
    destY += static_cast<int32_t>(drawn);
  }
  IEDebugLog("TIEBitmap.RenderToCanvas: end");
}

// ---------------------------------------------------------------------------
// Stretched copy into a 24-bit bitmap with its alpha plane

void TIEBitmap::StretchRectTo(TIEBitmap* Dest, int32_t x, int32_t y, int32_t Width, int32_t Height,
                              int32_t SourceX, int32_t SourceY, int32_t SourceWidth, int32_t SourceHeight,
                              TResampleFilter Filter, int32_t Opacity) {
  // Works in two passes when a filter is given and the sizes differ: the source window is resized
  // into a temporary bitmap, which then calls this method again with rfNone. That second call
  // skips the resizing branch, so the recursion is one level deep.
  if (!Dest || Dest == this || GetWidth() <= 0 || GetHeight() <= 0) return;
  if (SourceWidth <= 0 || SourceHeight <= 0 || Width <= 0 || Height <= 0) return;
  Opacity = std::clamp(Opacity, 0, 255);
  const TIEPixelFormat format = GetPixelFormat();

  if (Filter != rfNone && (SourceWidth != Width || SourceHeight != Height)) {
    std::unique_ptr<TIEBitmap> resized;
    // A 1-bit source without alpha whose width does not grow takes the direct shrink below.
    // Everything else is cut out into part first, so that the resampler sees just the window.
    if (SourceWidth < Width || format != ie1g || HasAlphaChannel()) {
      if (!IERenderResamplers.Resample || !IERenderResamplers.Resample1Bit) return;
      TIEBitmap part;
      if (!part.Allocate(SourceWidth, SourceHeight, format)) return;
      CopyPaletteTo(&part);
      CopyRectTo(&part, SourceX, SourceY, 0, 0, SourceWidth, SourceHeight);
      if (HasAlphaChannel()) {
        TIEBitmap* alpha = GetAlphaChannel();
        TIEBitmap* partAlpha = part.GetAlphaChannel();
        alpha->CopyRectTo(partAlpha, SourceX, SourceY, 0, 0, SourceWidth, SourceHeight);
        // Full is carried along by hand, here and after resampling, because the final pass reads
        // it to decide whether the alpha values count.
        partAlpha->Full = alpha->Full;
      }
      resized = std::make_unique<TIEBitmap>();
      bool ok;
      if (format == ie1g) {
        const bool project = Filter == rfProjectBW || Filter == rfProjectWB;
        ok = resized->Allocate(Width, Height, project ? ie1g : ie24RGB) &&
             IERenderResamplers.Resample1Bit(&part, resized.get(), Filter);
      } else {
        ok = resized->Allocate(Width, Height, ie24RGB) && IERenderResamplers.Resample(&part, resized.get(), Filter);
      }
      if (!ok) return;
      if (part.HasAlphaChannel() && IERenderResamplers.ResampleGray8) {
        TIEBitmap* partAlpha = part.GetAlphaChannel();
        TIEBitmap* alpha = resized->GetAlphaChannel();
        IERenderResamplers.ResampleGray8(partAlpha, alpha, Filter);
        alpha->Full = partAlpha->Full;
      }
    } else {
      if (!IERenderResamplers.Shrink1BitToGray24) return;
      // The window stays inside the source.
      const int32_t l = std::max(SourceX, 0), t = std::max(SourceY, 0);
      // r and b are inclusive: SourceX 10 with SourceWidth 20 gives 29. The sums are made in 64
      // bits, so a large width cannot overflow before it is limited.
      const int32_t r = static_cast<int32_t>(std::min<int64_t>(int64_t{SourceX} + SourceWidth, GetWidth()) - 1);
      const int32_t b = static_cast<int32_t>(std::min<int64_t>(int64_t{SourceY} + SourceHeight, GetHeight()) - 1);
      if (l > r || t > b) return;
      resized = std::make_unique<TIEBitmap>();
      if (!resized->Allocate(Width, Height, ie24RGB) ||
          !IERenderResamplers.Shrink1BitToGray24(this, l, t, r, b, resized.get()))
        return;
    }
    // Source and destination sizes are now equal, so this call copies pixel for pixel and handles
    // clipping, opacity and alpha.
    resized->StretchRectTo(Dest, x, y, Width, Height, 0, 0, Width, Height, rfNone, Opacity);
    return;
  }

  // The filtered route ends here too, so a destination that is not 24-bit stays unchanged
  // whichever filter is given.
  if (Dest->GetPixelFormat() != ie24RGB) return;
  const int32_t destW = Dest->GetWidth(), destH = Dest->GetHeight();
  // Source pixels per destination pixel, with 14 fraction bits: 100 columns drawn into 50 give
  // 32768, and destination column 10 maps to 10 * 32768 >> 14 = 20.
  const int32_t fy = static_cast<int32_t>(static_cast<double>(SourceHeight) / Height * 16384);
  const int32_t fx = static_cast<int32_t>(static_cast<double>(SourceWidth) / Width * 16384);
  const int32_t x1 = std::max(x, 0);
  const int32_t x2 = static_cast<int32_t>(std::min<int64_t>(int64_t{x} + Width - 1, destW - 1));
  const int32_t y1 = std::max(y, 0);
  const int32_t y2 = static_cast<int32_t>(std::min<int64_t>(int64_t{y} + Height - 1, destH - 1));
  if (x1 > x2 || y1 > y2) return;
  const int32_t srcW = GetWidth(), srcH = GetHeight();
  TIEBitmap* srcAlpha = HasAlphaChannel() ? GetAlphaChannel() : nullptr;
  // A plane marked Full is treated as opaque, like a source without alpha.
  const bool alphaInUse = srcAlpha && !srcAlpha->Full;
  // 1-bit sources and sources with alpha count as scaled even at equal size, because their loops
  // look up cmap and rmap, which are filled in this case only.
  const bool scaled = fx != 16384 || fy != 16384 || format == ie1g || alphaInUse;

  try {
    // Maps to source columns and rows, clamped into the source.
    std::vector<int32_t> cmap, rmap;
    // Clamping repeats the source's edge pixels where the window reaches past it. The unscaled
    // copy differs: it leaves the destination's colours alone there.
    if (scaled) {
      cmap.resize(static_cast<size_t>(x2 - x1 + 1));
      for (int32_t X = x1; X <= x2; ++X)
        cmap[static_cast<size_t>(X - x1)] = static_cast<int32_t>(
            std::clamp<int64_t>(SourceX + ((int64_t{X} - x) * fx >> 14), 0, srcW - 1));
      rmap.resize(static_cast<size_t>(y2 - y1 + 1));
      for (int32_t Y = y1; Y <= y2; ++Y)
        rmap[static_cast<size_t>(Y - y1)] = static_cast<int32_t>(
            std::clamp<int64_t>(SourceY + ((int64_t{Y} - y) * fy >> 14), 0, srcH - 1));
    }
    // Unscaled: the columns of the drawn span that lie inside the source.
    const int64_t shift = int64_t{SourceX} - x;  // source column = X + shift
    // With SourceX 5 and x 20, shift is -15, so column 20 reads source column 5. In a source 30
    // wide, the usable columns are 15 to 44, limited further by x1 and x2.
    const int32_t ux1 = static_cast<int32_t>(std::max<int64_t>(x1, -shift));
    const int32_t ux2 = static_cast<int32_t>(std::min<int64_t>(x2, srcW - 1 - shift));

    TIEBitmap* destAlpha = Dest->GetAlphaChannel();
    TIEAccessModeScope sourceMode(this, iemRead);
    TIEAccessModeScope destMode(Dest, iemReadWrite);
    TIEAccessModeScope alphaMode(destAlpha, iemReadWrite);
    // Held by pointer because the scope is wanted only for alpha in use, yet must last through the
    // whole row loop.
    std::unique_ptr<TIEAccessModeScope> srcAlphaMode;
    if (alphaInUse) srcAlphaMode = std::make_unique<TIEAccessModeScope>(srcAlpha, iemRead);
    for (int32_t Y = y1; Y <= y2; ++Y) {
      const int64_t sy = scaled ? rmap[static_cast<size_t>(Y - y1)] : int64_t{SourceY} + (Y - y);
      uint8_t* da = destAlpha->GetScanline(Y);
      if (alphaInUse) {
        // Opacity is an upper limit and not a factor: with Opacity 128, alpha 200 becomes 128 and
        // alpha 50 stays 50.
        const uint8_t* sa = srcAlpha->GetScanline(static_cast<int32_t>(sy));
        for (int32_t X = x1; X <= x2; ++X)
          da[X] = static_cast<uint8_t>(std::min<int32_t>(Opacity, sa[cmap[static_cast<size_t>(X - x1)]]));
      } else {
        std::memset(da + x1, Opacity, static_cast<size_t>(x2 - x1 + 1));
      }
      // An unscaled row outside the source has no colours to copy; a scaled row was already
      // clamped into range.
      if (!scaled && (sy < 0 || sy >= srcH)) continue;
      uint8_t* d = Dest->GetScanline(Y);
      const uint8_t* s = GetScanline(static_cast<int32_t>(sy));
      if (!d || !s) continue;
      if (format == ie1g) {
        for (int32_t X = x1; X <= x2; ++X) {
          const int32_t c = cmap[static_cast<size_t>(X - x1)];
          // The leftmost pixel is the highest bit: column 10 is in byte 1 under mask 0x80 >> 2 =
          // 0x20. A set bit is white.
          const uint8_t v = (s[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
          std::memset(d + int64_t{X} * 3, v, 3);
        }
      } else if (format == ie24RGB) {
        if (scaled) {
          for (int32_t X = x1; X <= x2; ++X)
            std::memcpy(d + int64_t{X} * 3, s + int64_t{cmap[static_cast<size_t>(X - x1)]} * 3, 3);
        } else if (ux1 <= ux2) {
          // Unscaled columns are adjacent in both rows, so one copy serves the whole span.
          std::memcpy(d + int64_t{ux1} * 3, s + (ux1 + shift) * 3, static_cast<size_t>(ux2 - ux1 + 1) * 3);
        }
      }
    }
  } catch (...) {
    // A failure while drawing ends the drawing; what was drawn stays.
  }
}

// ---------------------------------------------------------------------------
// From a DIB bitmap

void TIEBitmap::CopyFromTDibBitmap(TIEDibbitmap* DibBitmap) {
  if (!DibBitmap) return;
  TIEPixelFormat format;
  // An unsupported depth returns before Allocate, so the bitmap keeps its contents. 8-bit pixels
  // are taken as gray levels; no palette is read.
  switch (DibBitmap->BitCount) {
    case 1: format = ie1g; break;
    case 8: format = ie8g; break;
    case 24: format = ie24RGB; break;
    default: return;
  }
  const int32_t w = DibBitmap->Width, h = DibBitmap->Height;
  if (!Allocate(w, h, format)) return;
  // The two bitmaps may pad their rows differently. Ten 24-bit pixels need 30 bytes; with rows of
  // 30 and 32 bytes, 30 are copied and neither row is overrun.
  const int64_t n = std::min(GetRowLen(), DibBitmap->RowLen);
  TIEAccessModeScope mode(this, iemWrite);
  for (int32_t row = 0; row < h; ++row) {
    uint8_t* d = GetScanline(row);
    const uint8_t* s = DibBitmap->GetScanline(row);
    if (d && s) std::memcpy(d, s, static_cast<size_t>(n));
  }
}
