/*
 * Plays a timed change from one picture to another of the same size. Starting a run converts both
 * pictures to 24 bits, caches pointers to their rows and notes the start tick. Each timer tick
 * then composes a frame for the current step, shows it, hands it to the paint handler and works
 * out the next step from the elapsed time. Several effects add only the newly revealed part to the
 * frame left by the tick before, so the frame bitmap is state carried through the run. The cached
 * row pointers have to be taken again after a bitmap is resized or assigned.
 */
#include "processing/ietransitioneffects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/iebitmap.h"
#include "core/ieview.h"
#include "platform/base/random.h"
#include "platform/base/system.h"
#include "platform/graphics/color.h"
#include "processing/ietransitions.h"

namespace {

// d = (a * (1024 - s) + b * s) div 1024 for n bytes.
void Blend1024(uint8_t* d, const uint8_t* a, const uint8_t* b, int64_t n, int32_t s) {
  int64_t i = 0;
#if defined(__SSE2__)
  // Pairs (a, b) times (1024 - s, s), summed in 32 bits: exact.
  const __m128i w = _mm_set1_epi32(static_cast<int32_t>((uint32_t(s) << 16) | uint32_t(1024 - s)));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i lo = _mm_unpacklo_epi8(va, vb), hi = _mm_unpackhi_epi8(va, vb);
    const __m128i p0 = _mm_unpacklo_epi8(lo, zero), p1 = _mm_unpackhi_epi8(lo, zero);
    const __m128i p2 = _mm_unpacklo_epi8(hi, zero), p3 = _mm_unpackhi_epi8(hi, zero);
    const __m128i r0 = _mm_srli_epi32(_mm_madd_epi16(p0, w), 10), r1 = _mm_srli_epi32(_mm_madd_epi16(p1, w), 10);
    const __m128i r2 = _mm_srli_epi32(_mm_madd_epi16(p2, w), 10), r3 = _mm_srli_epi32(_mm_madd_epi16(p3, w), 10);
    // The largest sum is 255 * 1024 = 261120, which needs the 32-bit lanes; after the shift it is
    // at most 255, so neither pack saturates.
    const __m128i q0 = _mm_packs_epi32(r0, r1), q1 = _mm_packs_epi32(r2, r3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(q0, q1));
  }
#endif
  for (; i < n; ++i) d[i] = static_cast<uint8_t>((a[i] * (1024 - s) + b[i] * s) >> 10);
}

// The same against one colour (blue, green, red) on the a side or the b side.
void BlendColour(uint8_t* d, const uint8_t* rowOrNull, const uint8_t* colour, bool colourFirst, int32_t w,
                 int32_t s) {
  for (int32_t x = 0; x < w; ++x)
    for (int k = 0; k < 3; ++k) {
      const int32_t p = rowOrNull[3 * x + k], c = colour[k];
      // With colourFirst the colour fades out as s grows, otherwise it fades in. For p = 200, c =
      // 0 and s = 256 the first form gives 50 and the second 150.
      const int32_t v = colourFirst ? c * (1024 - s) + p * s : p * (1024 - s) + c * s;
      d[3 * x + k] = static_cast<uint8_t>(v >> 10);
    }
}

inline int32_t EffectNearest(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

// Copies the rectangle (x, y, w, h) of src onto dst at (dx, dy), cut to both.
void CopyBlock(const std::vector<uint8_t*>& dst, const std::vector<uint8_t*>& src, int32_t W, int32_t H, int32_t x,
               int32_t y, int32_t w, int32_t h, int32_t dx, int32_t dy) {
  // Cut the source to the picture, then the destination to the frame.
  if (x < 0) { w += x; dx -= x; x = 0; }
  if (y < 0) { h += y; dy -= y; y = 0; }
  // A block hanging over the left or top edge gives up the same part of its source. With x = 0, w
  // = 100 and dx = -50 this leaves w = 50, x = 50 and dx = 0, so the right half lands on the left.
  if (dx < 0) { w += dx; x -= dx; dx = 0; }
  if (dy < 0) { h += dy; y -= dy; dy = 0; }
  w = std::min({w, W - x, W - dx});
  h = std::min({h, H - y, H - dy});
  if (w <= 0 || h <= 0) return;
  for (int32_t r = 0; r < h; ++r)
    std::memmove(dst[static_cast<size_t>(dy + r)] + 3 * int64_t{dx}, src[static_cast<size_t>(y + r)] + 3 * int64_t{x},
                 3 * size_t(w));
}

}  // namespace

TIETransitionEffects::TIETransitionEffects(TIEAbstractView* view)
    : SourceBitmap(1, 1, pf24bit), TargetBitmap(1, 1, pf24bit), FrameBitmap(1, 1, pf24bit), View(view) {
  Timer.SetEnabled(false);
  Timer.OnTimer = [this] { TimerStep(); };
  Timer.SetInterval(1);
  TickCount = [] { return GetTickCount(); };
}

// The timer's handler holds a bare this, so the timer goes off before the members are destroyed.
TIETransitionEffects::~TIETransitionEffects() { Timer.SetEnabled(false); }

TObject* TIETransitionEffects::Sender() const { return View; }

// Stores one pointer per row, so drawing can count rows from the top whatever their order in
// memory. The pointers belong to the bitmaps' current pixels.
void TIETransitionEffects::SetRows() {
  auto rows = [](TBitmap& b, std::vector<uint8_t*>& out) {
    out.resize(static_cast<size_t>(b.Height()));
    for (int32_t y = 0; y < b.Height(); ++y) out[static_cast<size_t>(y)] = b.ScanLine(y);
  };
  rows(SourceBitmap, SourceRows);
  rows(TargetBitmap, TargetRows);
  rows(FrameBitmap, FrameRows);
}

bool TIETransitionEffects::Run(TIEBitmap* source, TIEBitmap* target, int32_t effect) {
  // The checks come before the first change of state, so a refused call leaves a run in progress
  // untouched.
  if (Running || !source || !target || effect < 1 || effect > iettPanZoom) return false;
  const int32_t w = source->Width(), h = source->Height();
  if (w <= 0 || h <= 0 || target->Width() != w || target->Height() != h) return false;
  if (effect == iettPanZoom && !PanZoomImage) return false;
  for (TBitmap* b : {&SourceBitmap, &TargetBitmap, &FrameBitmap}) {
    b->SetPixelFormat(pf24bit);
    b->SetSize(w, h);
  }
  // Any pixel format as a 24-bit picture (alpha not applied).
  source->RenderToTBitmapEx(&SourceBitmap, nullptr, nullptr, 0, 0, w, h, 0, 0, w, h, false, false, 255, rfNone, true,
                            0);
  target->RenderToTBitmapEx(&TargetBitmap, nullptr, nullptr, 0, 0, w, h, 0, 0, w, h, false, false, 255, rfNone, true,
                            0);
  // Effects that draw only the target's new part expect the source around it.
  FrameBitmap.Assign(SourceBitmap);
  SetRows();
  FrameWidth = w;
  FrameHeight = h;
  Effect = effect;
  Step = 0;
  RandomCount = 0;
  // The clock starts after both conversions, so their time does not shorten the visible
  // transition.
  StartTick = TickCount();
  Running = true;
  if (View) {
    View->LockPaint();
    fHoldsPaint = true;
  }
  Timer.SetEnabled(true);
  return true;
}

void TIETransitionEffects::Stop() {
  if (!Running || Effect == 0) return;
  Timer.SetEnabled(false);
  // Cleared before OnTransitionStop is called at the end, so that handler may start another run.
  Running = false;
  for (TBitmap* b : {&FrameBitmap, &SourceBitmap, &TargetBitmap}) {
    b->SetWidth(1);
    b->SetHeight(1);
  }
  if (View) {
    if (fHoldsPaint) View->UnlockPaintNoRefresh();
    fHoldsPaint = false;
    View->DiscardCanvas();
    if (UpdateOnStop) View->Update();
  }
  if (OnTransitionStop) OnTransitionStop(Sender());
}

// Linear timing maps t = 0.5 to 512. The exponential curve begins at 6 and gives 1003 at t = 1;
// the logarithmic one gives 886 at 0.5 and 1028 at 1, which the clamp cuts to 1024. An unknown
// timing keeps the current step.
int32_t TIETransitionEffects::TimingStep(uint8_t timing, double t, int32_t current) {
  double v;
  switch (timing) {
    case 0: v = std::trunc(t * 1024); break;
    case 1: v = std::trunc(std::exp(5 * t - 2.718) / 10 * 1024); break;
    case 2:
      // Undefined at 0 and negative just after it: step 0 there.
      v = t > 0 ? std::trunc((std::log(10 * t) + 2.718) / 5 * 1024) : 0;
      break;
    default: v = current; break;
  }
  // Written as a negation so that NaN, which fails each comparison, also ends at 0.
  if (!(v > 0)) return 0;
  return v >= 1024 ? 1024 : static_cast<int32_t>(v);
}

// Draws the step worked out by the tick before, so the first tick shows step 0. Steps follow the
// clock and not the number of ticks, so late ticks skip steps but keep the duration.
void TIETransitionEffects::TimerStep() {
  if (!Running) return;
  if (OnTransitionStep) OnTransitionStep(Sender(), Step);
  ++FrameCount;
  if ((Effect >= 1 && Effect <= 30) || Effect == iettPanZoom) DrawBuiltIn(Step);
  else RunExtraEffect(Step);
  if (View) {
    if (TCanvas* c = View->GetCanvas()) c->Draw(0, 0, FrameBitmap);
    View->ShowCanvasNow();
  }
  if (OnTransitionPaint) OnTransitionPaint(Sender(), &FrameBitmap, this, Step);
  // Unsigned subtraction stays right when the counter wraps: a start of 0xFFFFFFF0 and a present
  // tick of 0x10 give 32.
  const uint32_t elapsed = TickCount() - StartTick;
  if (elapsed >= Duration) {
    // The last frame may fall short of 1024, because steps come from elapsed times below Duration,
    // so the finished target is drawn here. Pan-zoom is left out: its picture is PanZoomImage, not
    // the target.
    if (UpdateOnStop && Effect != iettPanZoom) {
      if (View) {
        if (TCanvas* c = View->GetCanvas()) c->Draw(0, 0, TargetBitmap);
        View->ShowCanvasNow();
      }
      if (OnTransitionPaint) OnTransitionPaint(Sender(), &TargetBitmap, this, 1024);
    }
    Stop();
    return;  // a zero Duration never divides
  }
  Step = TimingStep(Timing, static_cast<double>(elapsed) / Duration, Step);
}

void TIETransitionEffects::RunExtraEffect(int32_t s) {
  // Procedures that cover only part of the frame need the source as their background.
  if (s == 0) {
    FrameBitmap.Assign(SourceBitmap);
    SetRows();
    return;
  }
  const TEffect* e = IETransitionEffect(Effect);
  if (!e || !e->Proc) return;
  FrameBitmap.Canvas().Halftone = true;
  TRect r = Rect(0, 0, FrameBitmap.Width(), FrameBitmap.Height());
  // Turns the step into a percentage: s = 512 gives 50, and s = 5 gives 0 (0.49 rounded). F is
  // fixed at 1, which effect 184 uses to size its tiles.
  e->Proc(FrameBitmap.Canvas(), SourceBitmap, TargetBitmap, r, 1, EffectNearest(s / 1024.0 * 100));
}

void TIETransitionEffects::DrawBuiltIn(int32_t s) {
  const int32_t W = FrameWidth, H = FrameHeight;
  if (W <= 0 || H <= 0 || static_cast<int32_t>(FrameRows.size()) != H) return;
  if (Effect == iettPanZoom) {
    DrawPanZoom(s);
    return;
  }
  std::vector<uint8_t*>& F = FrameRows;
  std::vector<uint8_t*>& S = SourceRows;
  std::vector<uint8_t*>& T = TargetRows;
  const size_t rowBytes = 3 * size_t(W);
  auto copyAll = [&](std::vector<uint8_t*>& from) {
    for (int32_t y = 0; y < H; ++y) std::memcpy(F[size_t(y)], from[size_t(y)], rowBytes);
  };
  // These effects write part of the frame and rely on what earlier ticks left there; the other
  // built-in ones write the whole frame on each call.
  const bool overPrevious = (Effect >= 5 && Effect <= 16) || Effect == 25 || Effect == 26 || Effect == 27 ||
                            Effect == 29;
  if (overPrevious && s == 0) {
    copyAll(S);
    if (Effect == 26 || Effect == 25) return;
  }
  const TColor bg = ColorToRGB(View ? View->Background() : clBlack);
  const uint8_t colour[3] = {GetBValue(bg), GetGValue(bg), GetRValue(bg)};
  auto redLine = [&](int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    TCanvas& c = FrameBitmap.Canvas();
    c.Pen.Color = RGB(255, 0, 0);
    c.Pen.Width = 1;
    c.Pen.Style = psSolid;
    c.Pen.Mode = pmCopy;
    c.MoveTo(x1, y1);
    c.LineTo(x2, y2);
  };
  switch (Effect) {
    case 1:
      for (int32_t y = 0; y < H; ++y) Blend1024(F[size_t(y)], S[size_t(y)], T[size_t(y)], 3 * int64_t{W}, s);
      break;
    case 2:
    case 3:
    case 4: {
      bool fadeIn = Effect == 3;
      int32_t k = s;
      if (Effect == 4) {
        // Below 512 the source fades to the colour, from 512 the colour fades to the target. s =
        // 256 and s = 768 both give k = 512, the middle of their half.
        fadeIn = s >= 512;
        k = fadeIn ? 2 * s - 1024 : 2 * s;
      }
      for (int32_t y = 0; y < H; ++y)
        BlendColour(F[size_t(y)], fadeIn ? T[size_t(y)] : S[size_t(y)], colour, fadeIn, W, k);
      break;
    }
    case 5:
    case 6: {
      const int32_t x = s * W / 1024;
      CopyBlock(F, T, W, H, 0, 0, x, H, 0, 0);
      // The line stands just past the copied part, so the next, wider copy covers it.
      if (Effect == 6) redLine(x, 0, x, H);
      break;
    }
    case 7:
    case 8: {
      const int32_t x = EffectNearest(W * (1024.0 - s) / 1024);
      CopyBlock(F, T, W, H, x, 0, EffectNearest(s * W / 1024.0), H, x, 0);
      if (Effect == 8) redLine(x, 0, x, H);
      break;
    }
    case 9:
    case 10: {
      const int32_t y = EffectNearest(s * H / 1024.0);
      CopyBlock(F, T, W, H, 0, 0, W, y, 0, 0);
      if (Effect == 10) redLine(0, y, W, y);
      break;
    }
    case 11:
    case 12: {
      const int32_t y = EffectNearest(H * (1024.0 - s) / 1024);
      CopyBlock(F, T, W, H, 0, y, W, EffectNearest(s * H / 1024.0), 0, y);
      if (Effect == 12) redLine(0, y, W, y);
      break;
    }
    case 13:
    case 14:
    case 15:
    case 16: {
      const int32_t dx = (1024 - s) * W / 1024, dy = (1024 - s) * H / 1024;
      const int32_t ox = (Effect == 13 || Effect == 15) ? -dx : dx;
      const int32_t oy = (Effect == 13 || Effect == 14) ? -dy : dy;
      CopyBlock(F, T, W, H, 0, 0, W, H, ox, oy);
      break;
    }
    case 17:
    case 18:
    case 19:
    case 20: {
      // c is the width of the left part, which is the target for 17 and 18 and the source for 19
      // and 20. With W = 100 and s = 256, effect 17 puts target columns 75..99 at 0..24 and source
      // columns 0..74 after them, so the target pushes the source out.
      const int32_t c = Effect <= 18 ? s * W / 1024 : (1024 - s) * W / 1024;
      for (int32_t y = 0; y < H; ++y) {
        uint8_t* d = F[size_t(y)];
        const uint8_t* first = Effect <= 18 ? T[size_t(y)] : S[size_t(y)];
        const uint8_t* second = Effect <= 18 ? S[size_t(y)] : T[size_t(y)];
        const int32_t from = (Effect == 17 || Effect == 19) ? W - c : 0;
        std::memcpy(d, first + 3 * int64_t{from}, 3 * size_t(c));
        std::memcpy(d + 3 * int64_t{c}, second, 3 * size_t(W - c));
      }
      break;
    }
    case 21:
    case 22:
    case 23:
    case 24: {
      const int32_t r = Effect <= 22 ? s * H / 1024 : (1024 - s) * H / 1024;
      std::vector<uint8_t*>& top = Effect <= 22 ? T : S;
      std::vector<uint8_t*>& rest = Effect <= 22 ? S : T;
      for (int32_t y = 0; y < r; ++y) {
        const int32_t from = (Effect == 22) ? y : H - r + y;
        std::memcpy(F[size_t(y)], top[size_t(from)], rowBytes);
      }
      for (int32_t y = r; y < H; ++y) {
        // Effect 24 keeps the target in place while the source moves up off it; the others shift
        // the lower picture with the boundary.
        const int32_t from = Effect == 24 ? y : y - r;
        std::memcpy(F[size_t(y)], rest[size_t(from)], rowBytes);
      }
      break;
    }
    case 25: {
      // n is the total of points per row up to this step, and only the difference from the last
      // tick is drawn. With W = 100, s = 90 gives 4 and s = 180 gives 18, so 14 are added. Columns
      // may repeat, so a full count does not promise full cover.
      const int32_t n = EffectNearest(s * W * (s / 180.0) / 1024);
      const int32_t d = n - RandomCount;
      RandomCount = n;
      for (int32_t y = 0; y < H; ++y)
        for (int32_t k = 0; k < d; ++k) {
          const int32_t x = Random(W);
          std::memcpy(F[size_t(y)] + 3 * int64_t{x}, T[size_t(y)] + 3 * int64_t{x}, 3);
        }
      break;
    }
    case 26: {
      const int32_t n = EffectNearest(((int64_t{W} * H) / 64) * static_cast<double>(s) * (s / 180.0) / 1024);
      const int32_t d = n - RandomCount;
      RandomCount = n;
      for (int32_t k = 0; k < d; ++k) {
        // Clearing the low three bits aligns the block to an 8-pixel grid; blocks over the right
        // or bottom edge are cut by CopyBlock.
        const int32_t x = Random(W) & ~7;
        const int32_t y = Random(H) & ~7;
        CopyBlock(F, T, W, H, x, y, 8, 8, x, y);
      }
      break;
    }
    case 27:
    case 29: {
      const int32_t x = W / 2 - s * (W / 2) / 1024, y = H / 2 - s * (H / 2) / 1024;
      const int32_t w = s * W / 1024, h = s * H / 1024;
      if (Effect == 27) {
        CopyBlock(F, T, W, H, x, y, w, h, x, y);
      } else if (w > 0 && h > 0) {
        FrameBitmap.Canvas().Halftone = true;
        FrameBitmap.Canvas().StretchDraw(Rect(x, y, x + w, y + h), TargetBitmap);
      }
      break;
    }
    case 28:
    case 30: {
      copyAll(T);
      const int32_t d = 1024 - s;
      const int32_t x = W / 2 - d * (W / 2) / 1024, y = H / 2 - d * (H / 2) / 1024;
      const int32_t w = d * W / 1024, h = d * H / 1024;
      if (Effect == 28) {
        CopyBlock(F, S, W, H, x, y, w, h, x, y);
      } else if (w > 0 && h > 0) {
        FrameBitmap.Canvas().Halftone = true;
        FrameBitmap.Canvas().StretchDraw(Rect(x, y, x + w, y + h), SourceBitmap);
      }
      break;
    }
    default: break;
  }
  FrameBitmap.Changed();
}

void TIETransitionEffects::DrawPanZoom(int32_t s) {
  const int32_t W = FrameWidth, H = FrameHeight;
  TIEBitmap* img = PanZoomImage;
  if (!img) return;
  // Each side moves on its own from start to end: from 0 to 100, s = 512 gives 50, and s = 1024
  // gives the end value.
  auto at = [s](int32_t a, int32_t b) { return static_cast<int32_t>(std::trunc(a - s * ((a - b) / 1024.0))); };
  const int32_t left0 = at(PanZoomStart.Left, PanZoomEnd.Left), top0 = at(PanZoomStart.Top, PanZoomEnd.Top);
  const int32_t right0 = at(PanZoomStart.Right, PanZoomEnd.Right);
  const int32_t bottom0 = at(PanZoomStart.Bottom, PanZoomEnd.Bottom);
  int64_t left = left0, top = top0, width = int64_t{right0} - left0, height = int64_t{bottom0} - top0;
  const int64_t iw = img->Width(), ih = img->Height();
  bool letterbox = false;
  // All four sides are clipped to the image.
  if (left < 0) { width += left; left = 0; letterbox = true; }
  if (top < 0) { height += top; top = 0; letterbox = true; }
  if (left + width > iw) { width = iw - left; letterbox = true; }
  if (top + height > ih) { height = ih - top; letterbox = true; }
  // A rectangle that collapsed shows the background only.
  if (width <= 0 || height <= 0) letterbox = true;
  int32_t dx = 0, dy = 0, dw = W, dh = H;
  if (letterbox) {
    if (width > 0 && height > 0) {
      // The smaller scale is taken, so the clipped part fits whole and keeps its proportions. A
      // 100 x 100 part in a 200 x 100 frame gets k = 1 and is placed at dx = 50. Without clipping
      // the part is stretched over the whole frame.
      const double k = static_cast<double>(width) / W > static_cast<double>(height) / H
                           ? static_cast<double>(W) / width
                           : static_cast<double>(H) / height;
      dw = EffectNearest(width * k);
      dh = EffectNearest(height * k);
      dx = static_cast<int32_t>(std::trunc(W / 2.0 - dw / 2.0));
      dy = static_cast<int32_t>(std::trunc(H / 2.0 - dh / 2.0));
    } else {
      dx = dy = dw = dh = 0;
    }
    TCanvas& c = FrameBitmap.Canvas();
    if (auto* edit = dynamic_cast<TIEAbstractEditView*>(View)) {
      edit->PaintBackgroundTo(c);
    } else {
      c.Brush.Color = View ? View->Background() : clBlack;
      c.Brush.Style = bsSolid;
      c.FillRect(Rect(0, 0, W, H));
    }
  }
  if (width <= 0 || height <= 0 || dw <= 0 || dh <= 0) return;
  img->RenderToTBitmapEx(&FrameBitmap, nullptr, nullptr, dx, dy, dw, dh, static_cast<int32_t>(left),
                         static_cast<int32_t>(top), static_cast<int32_t>(width), static_cast<int32_t>(height), false,
                         false, 255, rfNone, true, 0);
}
