// The editing view's painting: a back buffer of the client size composed from
// the background and the visible layers at the current zoom and scroll
// position, copied to the window in the paint event; the background settings,
// the pixel grid, the boundary marking around layer 0, the timer of the
// delayed zoom filter, the version caption and the interaction hint.
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <exception>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IE_PAINT_X86 1
#endif

#include "core/iedrawhints.h"
#include "core/iegdiplus.h"
#include "core/ieprogress.h"
#include "core/zodizevi.h"
#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "views/vizidadview.h"

namespace {

TRect Intersect(const TRect& a, const TRect& b) {
  return {std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom)};
}

TRect Union(const TRect& a, const TRect& b) {
  if (a.Right <= a.Left || a.Bottom <= a.Top) return b;
  if (b.Right <= b.Left || b.Bottom <= b.Top) return a;
  return {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right), std::max(a.Bottom, b.Bottom)};
}

bool IsEmptyRect(const TRect& r) { return r.Right <= r.Left || r.Bottom <= r.Top; }

TRect FromQRect(const QRect& r) { return Rect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height()); }

// Blue, green, red bytes to 0xFFRRGGBB words (the window's own format, which
// QPainter then copies without converting).
void BgrToRgb32Plain(const uint8_t* s, uint32_t* d, int32_t n) {
  for (int32_t x = 0; x < n; ++x, s += 3)
    d[x] = 0xFF000000u | (uint32_t{s[2]} << 16) | (uint32_t{s[1]} << 8) | s[0];
}

#ifdef IE_PAINT_X86
__attribute__((target("ssse3"))) void BgrToRgb32Ssse3(const uint8_t* s, uint32_t* d, int32_t n) {
  const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  int32_t x = 0;
  // 16 bytes read for 4 pixels (12 bytes): stop while 4 bytes remain past them.
  for (; x + 6 <= n; x += 4, s += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha));
  }
  BgrToRgb32Plain(s, d + x, n - x);
}
#endif

void BgrToRgb32(const uint8_t* s, uint32_t* d, int32_t n) {
#ifdef IE_PAINT_X86
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    BgrToRgb32Ssse3(s, d, n);
    return;
  }
#endif
  BgrToRgb32Plain(s, d, n);
}

// Logs what ended a paint; the window keeps its previous content.
void LogPaintFault(const char* what) { IEDebugLog(std::string("TVizidAdView.Paint: ") + what); }

}  // namespace

// ---------------------------------------------------------------------------
// Settings

void TVizidAdView::SetBackground(TColor c) {
  fBackground = c;
  ChangeKind = 4;
  Update();
  DoImageChange();
}

void TVizidAdView::SetGradientEndColor(TColor c) {
  fGradientEndColor = c;
  ChangeKind = 4;
  Update();
}

void TVizidAdView::SetChessboardStyle(int32_t size, TBrushStyle brushStyle) {
  // A size below 1 would never advance the squares.
  if (size >= 1) fChessboardSize = size;
  fChessboardBrushStyle = brushStyle;
}

void TVizidAdView::SetWallPaper(const TBitmap* picture) {
  fWallPaper = std::make_unique<TPicture>();
  if (picture && !picture->Empty()) fWallPaper->Bitmap()->Assign(*picture);
  ChangeKind = 4;
  Update();
}

void TVizidAdView::SetWallPaperStyle(TIEWallPaperStyle v) {
  if (v == fWallPaperStyle) return;
  fWallPaperStyle = v;
  ChangeKind = 4;
  Update();
}

void TVizidAdView::SetEnableAlphaChannel(bool v) {
  fEnableAlphaChannel = v;
  Update();
}

void TVizidAdView::SetDrawVersion(bool v) {
  fDrawVersion = v;
  Paint();
}

void TVizidAdView::SetInteractionHint(const std::string& text, int32_t x, int32_t y, const std::string& sizingText) {
  fHintText = text;
  fHintX = x;
  fHintY = y;
  fHintSizingText = sizingText;
  viewport()->update();
}

void TVizidAdView::PaintBackgroundTo(TCanvas& canvas) {
  TBitmap* b = canvas.Bitmap();
  const TRect area = b ? Rect(0, 0, b->Width(), b->Height()) : Rect(0, 0, GetExtentX(), GetExtentY());
  // No image rectangle and no bitmap: the styles that need one draw nothing.
  DrawBackground(canvas, nullptr, area, Rect(0, 0, 0, 0), fBackground, fBackgroundStyle, fChessboardSize,
                 fChessboardBrushStyle, fGradientEndColor);
  if (fWallPaper->HasBitmap()) IEDrawWallPaper(canvas, area, fWallPaper->Bitmap(), fWallPaperStyle);
}

// ---------------------------------------------------------------------------
// Transitions

TIETransitionEffects* TVizidAdView::Transition() {
  if (!fTransition) fTransition = std::make_unique<TIETransitionEffects>(this);
  return fTransition.get();
}

void TVizidAdView::StopTransition() {
  if (fTransition && fTransition->Running) fTransition->Stop();
}

TIETransitionStepEvent TVizidAdView::OnTransitionStep() const {
  return fTransition ? fTransition->OnTransitionStep : TIETransitionStepEvent();
}
void TVizidAdView::SetOnTransitionStep(TIETransitionStepEvent e) { Transition()->OnTransitionStep = std::move(e); }
TNotifyEvent TVizidAdView::OnTransitionStop() const {
  return fTransition ? fTransition->OnTransitionStop : TNotifyEvent();
}
void TVizidAdView::SetOnTransitionStop(TNotifyEvent e) { Transition()->OnTransitionStop = std::move(e); }
TIEOnTransitionPaint TVizidAdView::OnTransitionPaint() const {
  return fTransition ? fTransition->OnTransitionPaint : TIEOnTransitionPaint();
}
void TVizidAdView::SetOnTransitionPaint(TIEOnTransitionPaint e) { Transition()->SetOnTransitionPaint(std::move(e)); }

// ---------------------------------------------------------------------------
// Delayed zoom filter

void TVizidAdView::SelectionTimerTick() {
  if (fDelayedFilterCount > 0 && --fDelayedFilterCount == 0) Update();
  if (fScrollQuietCount > 0) --fScrollQuietCount;
  if (fDelayedFilterCount == 0 && fScrollQuietCount == 0) fSelectionTimer->stop();
}

bool TVizidAdView::SelectionTimerActive() const { return fSelectionTimer->isActive(); }

// ---------------------------------------------------------------------------
// Back buffer

void TVizidAdView::MarkStale() {
  fBackBufferStale = true;
  fStalePartial = false;
}

void TVizidAdView::InvalidateRecompose(const TRect& r) {
  if (!fBackBufferStale) {
    fBackBufferStale = true;
    fStalePartial = true;
    fStaleRect = r;
  } else if (fStalePartial) {
    fStaleRect = Union(fStaleRect, r);
  }
  viewport()->update(QRect(r.Left, r.Top, r.Width(), r.Height()));
}

TBitmap* TVizidAdView::GetBackBuffer() { return fBackBuffer->VclBitmap(); }

void TVizidAdView::PaintView(QPainter& painter, const QRect& exposed) {
  const int32_t cw = viewport()->width(), ch = viewport()->height();
  if (!WindowExists() || !HasParentWindow() || cw <= 0 || ch <= 0) return;
  try {
    if (fPaintLockCount == 0) {
      const QRect client(0, 0, cw, ch);
      const QRect area = fFullCopy ? client : (exposed & client);
      BlitBackBuffer(painter, area);
      if (OnDrawCanvas) {
        TCanvas canvas(&painter);
        OnDrawCanvas(this, &canvas, FromQRect(area));
      }
    }
    fFullCopy = false;
    // The selection outlines join here.
    if (OnPaint) OnPaint(this);
  } catch (const std::exception& e) {
    LogPaintFault(e.what());
  } catch (...) {
    LogPaintFault("unknown exception");
  }
  try {
    if (fDrawVersion) DrawVersionCaption(painter);
    if (!fHintText.empty() && EnableInteractionHints) {
      TCanvas canvas(&painter);
      int32_t x = fHintX, y = fHintY;
      IEDrawInteractionHint(canvas, x, y, fHintText, fHintSizingText);
    }
  } catch (const std::exception& e) {
    LogPaintFault(e.what());
  } catch (...) {
    LogPaintFault("unknown exception");
  }
}

void TVizidAdView::BlitBackBuffer(QPainter& painter, const QRect& area) {
  const int32_t cw = viewport()->width(), ch = viewport()->height();
  if (fBackBuffer->Width() != cw || fBackBuffer->Height() != ch || fBackBuffer->PixelFormat() != ie24RGB) {
    if (!fBackBuffer->Allocate(cw, ch, ie24RGB)) return;
    MarkStale();
  }
  const TRect client = Rect(0, 0, cw, ch);
  if (fBackBufferStale) {
    // Compose the area, and whatever else was marked stale.
    const TRect clip = Intersect(fStalePartial ? Union(FromQRect(area), fStaleRect) : client, client);
    ComposeView(fBackBuffer.get(), true, true, &clip);
    fBackBufferStale = false;
    fStalePartial = false;
    if (OnDrawBackBuffer) OnDrawBackBuffer(this);
  }
  TBitmap* bb = fBackBuffer->VclBitmap();
  const QRect a = area & QRect(0, 0, cw, ch);
  if (!bb || a.isEmpty()) return;
  // The copy goes through an image in the window's format, converted here on
  // this thread (QPainter would convert the 24-bit rows on worker threads).
  if (fPresent.width() != cw || fPresent.height() != ch) fPresent = QImage(cw, ch, QImage::Format_RGB32);
  for (int32_t y = a.top(); y <= a.bottom(); ++y)
    BgrToRgb32(bb->ScanLine(y) + 3 * int64_t{a.left()}, reinterpret_cast<uint32_t*>(fPresent.scanLine(y)) + a.left(),
               a.width());
  painter.drawImage(a.topLeft(), fPresent, a);
}

void TVizidAdView::DrawVersionCaption(QPainter& painter) {
  TCanvas canvas(&painter);
  canvas.Font.Name = "Arial";
  canvas.Font.Height = 13;
  canvas.Font.Color = clBlack;
  canvas.Font.Style = 0;
  canvas.Brush.Color = clWhite;
  canvas.Brush.Style = bsSolid;
  const std::string text = std::string("VizidAd Version ") + IEVizidAdVersion + " - 5/9/2010";
  const int32_t w = canvas.TextWidth(text), h = canvas.TextHeight(text);
  canvas.TextOut(viewport()->width() - w, viewport()->height() - h, text);
}

// ---------------------------------------------------------------------------
// Composition

void TVizidAdView::WithDestCanvas(TIEBitmap* dest, const TRect& clip,
                                  const std::function<void(TCanvas&, TBitmap*)>& fn) {
  TBitmap* own = dest->Location() == ieTBitmap ? dest->VclBitmap() : nullptr;
  if (own && own->PixelFormat() == pf24bit) {
    fn(own->Canvas(), own);
    own->Changed();
    return;
  }
  // A copy of the rows the clip holds, drawn on and written back.
  const int32_t w = dest->Width(), h = dest->Height();
  TBitmap tmp(w, h, pf24bit);
  const TRect c = Intersect(clip, Rect(0, 0, w, h));
  if (IsEmptyRect(c)) return;
  const size_t bytes = static_cast<size_t>(c.Width()) * 3;
  for (int32_t y = c.Top; y < c.Bottom; ++y)
    std::memcpy(tmp.ScanLine(y) + 3 * int64_t{c.Left}, dest->GetScanline(y) + 3 * int64_t{c.Left}, bytes);
  fn(tmp.Canvas(), &tmp);
  for (int32_t y = c.Top; y < c.Bottom; ++y)
    std::memcpy(dest->GetScanline(y) + 3 * int64_t{c.Left}, tmp.ScanLine(y) + 3 * int64_t{c.Left}, bytes);
}

void TVizidAdView::PaintBackgroundPart(TIEBitmap* dest, const TRect* clip, const TRect* firstRect, bool firstOpaque) {
  const int32_t w = dest->Width(), h = dest->Height();
  const TRect whole = Rect(0, 0, w, h);
  // An opaque first layer over the whole destination hides any background.
  if (firstRect && firstOpaque && firstRect->Left <= 0 && firstRect->Top <= 0 && firstRect->Right >= w &&
      firstRect->Bottom >= h)
    return;
  const TRect c = clip ? Intersect(*clip, whole) : whole;
  if (IsEmptyRect(c)) return;
  WithDestCanvas(dest, c, [&](TCanvas& canvas, TBitmap* bitmap) {
    canvas.SetClipRect(c);
    bool handled = false;
    if (OnDrawBackground) OnDrawBackground(this, &canvas, whole, handled);
    if (!handled) {
      const TRect imageRect = Rect(fX.Offset, fY.Offset, fX.Offset + fX.ScreenSize, fY.Offset + fY.ScreenSize);
      DrawBackground(canvas, bitmap, whole, imageRect, fBackground, fBackgroundStyle, fChessboardSize,
                     fChessboardBrushStyle, fGradientEndColor, &c);
      if (fWallPaper->HasBitmap()) IEDrawWallPaper(canvas, whole, fWallPaper->Bitmap(), fWallPaperStyle);
    }
    canvas.ResetClip();
  });
}

void TVizidAdView::ComposeView(TIEBitmap* dest, bool decorations, bool background, const TRect* clipRect) {
  if (!dest || dest->Width() <= 0 || dest->Height() <= 0 || dest->PixelFormat() != ie24RGB) return;
  LayersSync();
  UpdateVisibleSource();
  UpdateCoordinateTables();
  if (fIEBitmap->Width() <= 0 || fIEBitmap->Height() <= 0) return;
  if (fIEBitmap->HasAlphaChannel()) {
    TIEBitmap* a = fIEBitmap->GetAlphaChannel();
    if (a->Width() != fIEBitmap->Width() || a->Height() != fIEBitmap->Height()) return;
  }
  const int32_t W = dest->Width(), H = dest->Height();
  const TRect clip = clipRect ? Intersect(*clipRect, Rect(0, 0, W, H)) : Rect(0, 0, W, H);
  if (IsEmptyRect(clip)) return;

  TIELayer* base = fLayers[0].get();
  const TRect baseRect = Rect(base->LayerXBmp2Scr(0), base->LayerYBmp2Scr(0), base->LayerXBmp2Scr(base->Bitmap->Width()),
                              base->LayerYBmp2Scr(base->Bitmap->Height()));
  base->DrawnDest = baseRect;
  bool drawnAny = false;
  for (size_t i = 0; i < fLayers.size(); ++i) {
    TIELayer* l = fLayers[i].get();
    TIEBitmap* src = l->Bitmap;
    // Mask layers act on the layer below them (the layer drawing adds them).
    if (!l->Visible || l->IsMask || !src) continue;
    if (fX.ScreenSize == 0 || fY.ScreenSize == 0) continue;
    const int32_t bw = src->Width(), bh = src->Height();
    if (bw < MinLayerDrawSize && bh < MinLayerDrawSize) continue;
    if (bw <= 0 || bh <= 0) continue;

    const bool explicitSize = l->Width != 0 || l->Height != 0;
    TResampleFilter filter = rfNone;
    if (fDelayedFilterCount == 0 && (explicitSize || fX.Zoom != 100.0 || fY.Zoom != 100.0))
      filter = l->UseResampleFilter ? l->ResampleFilter : fZoomFilter;

    int32_t x, y, w, h, sx, sy, sw, sh;
    if (!LayersSameSize && (fLayers.size() > 1 || explicitSize || l->PosX != 0 || l->PosY != 0)) {
      // By the layer's own geometry (rotation and magnifier come with the layer drawing).
      x = l->LayerXBmp2Scr(0);
      y = l->LayerYBmp2Scr(0);
      w = l->LayerXBmp2Scr(bw) - x;
      h = l->LayerYBmp2Scr(bh) - y;
      sx = sy = 0;
      sw = bw;
      sh = bh;
    } else {
      // The fast path: only the visible source rectangle.
      x = fX.Offset;
      y = fY.Offset;
      w = fX.ScreenSize;
      h = fY.ScreenSize;
      sx = fX.SourceStart;
      sy = fY.SourceStart;
      sw = fX.SourceSize;
      sh = fY.SourceSize;
    }
    const TRect drawn = Rect(x, y, x + w, y + h);
    l->DrawnDest = drawn;
    l->DrawnSource = Rect(sx, sy, sx + sw, sy + sh);
    const bool first = !drawnAny;
    if (first && background) {
      TIEBitmap* alpha = src->HasAlphaChannel() ? src->GetAlphaChannel() : nullptr;
      const bool opaque = (!fEnableAlphaChannel || !alpha || alpha->Full) && l->Opacity > 254;
      PaintBackgroundPart(dest, &clip, &drawn, opaque);
    }
    drawnAny = true;
    if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) continue;
    TRect lclip = clip;
    if (l->CropToImage && i != 0) lclip = Intersect(lclip, baseRect);
    if (IsEmptyRect(lclip)) continue;
    const int32_t c4[4] = {lclip.Left, lclip.Top, lclip.Right - 1, lclip.Bottom - 1};
    // Repeating a drawn row is right only over rows that were alike: the first
    // layer over a solid background.
    src->RenderToTIEBitmapEx(dest, nullptr, c4, x, y, w, h, sx, sy, sw, sh, fEnableAlphaChannel,
                             first && fBackgroundStyle == iebsSolid, std::clamp(l->Opacity, 0, 255), filter, true, 0);
  }

  // The area outside layer 0 marked.
  if (LayerBoundaryMode == 2 || LayerBoundaryMode == 3) {
    const TRect b0 = base->DrawnDest;
    const int32_t add = LayerBoundaryValue;
    for (int32_t y = clip.Top; y < clip.Bottom; ++y) {
      uint8_t* row = dest->GetScanline(y);
      const bool rowInside = y >= b0.Top && y < b0.Bottom;
      for (int32_t x = clip.Left; x < clip.Right; ++x) {
        if (rowInside && x >= b0.Left && x < b0.Right) {
          x = b0.Right - 1;
          continue;
        }
        uint8_t* p = row + 3 * int64_t{x};
        if (LayerBoundaryMode == 2) {
          if (((x + y) & 1) == 0) p[0] = p[1] = p[2] = 128;
        } else {
          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(std::clamp(p[k] + add, 0, 255));
        }
      }
    }
  }
  if (!drawnAny && background) PaintBackgroundPart(dest, &clip, nullptr, false);
  if (decorations) {
    // The selection's filled and outer-area marking join here, before the grid.
    DrawPixelGrid(dest, clip);
  }
}

void TVizidAdView::DrawPixelGrid(TIEBitmap* dest, const TRect& clip) {
  if (!PixelGridVisible) return;
  TIELayer* l = CurrentLayer();
  if (!l->Visible || fX.Zoom < PixelGridMinZoom || fY.Zoom < PixelGridMinZoom) return;
  if (fIEBitmap->Width() <= 1 && fIEBitmap->Height() <= 1) return;
  const TRect r = l->DrawnDest;
  const TRect src = l->DrawnSource;
  const int32_t nx = src.Width(), ny = src.Height();
  if (nx <= 0 || ny <= 0 || r.Width() <= 0 || r.Height() <= 0) return;
  // The inverting pen: every line pixel inverted, so crossings are inverted twice.
  const TRect c = Intersect(clip, Rect(0, 0, dest->Width(), dest->Height()));
  const int32_t top = std::max(r.Top, c.Top), bottom = std::min(r.Bottom, c.Bottom);
  const int32_t left = std::max(r.Left, c.Left), right = std::min(r.Right, c.Right);
  auto invert = [dest](int32_t x, int32_t y) {
    uint8_t* p = dest->GetScanline(y) + 3 * int64_t{x};
    for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(~p[k]);
  };
  for (int32_t i = 0; i <= nx; ++i) {
    const int32_t x = r.Left + static_cast<int32_t>(int64_t{i} * r.Width() / nx);
    if (x < c.Left || x >= c.Right) continue;
    for (int32_t y = top; y < bottom; ++y) invert(x, y);
  }
  for (int32_t j = 0; j <= ny; ++j) {
    const int32_t y = r.Top + static_cast<int32_t>(int64_t{j} * r.Height() / ny);
    if (y < c.Top || y >= c.Bottom) continue;
    for (int32_t x = left; x < right; ++x) invert(x, y);
  }
  if (MarkedPixel.X >= 0 && MarkedPixel.Y >= 0) {
    const int32_t x1 = l->LayerXBmp2Scr(MarkedPixel.X), y1 = l->LayerYBmp2Scr(MarkedPixel.Y);
    const int32_t x2 = l->LayerXBmp2Scr(MarkedPixel.X + 1), y2 = l->LayerYBmp2Scr(MarkedPixel.Y + 1);
    WithDestCanvas(dest, c, [&](TCanvas& canvas, TBitmap*) {
      canvas.SetClipRect(c);
      {
        TIECanvas ie(&canvas);
        ie.Pen().SetColor(RGB(255, 0, 0));
        ie.Pen().SetWidth(2);
        ie.Brush().SetStyle(bsClear);
        ie.RoundRect(x1, y1, x2, y2, 5, 5);
      }
      canvas.ResetClip();
    });
  }
}
