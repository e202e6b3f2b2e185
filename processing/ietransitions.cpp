/*
 * Draws one frame of a numbered effect for a progress from 0 to 100. A lookup by number hands out
 * a record whose procedure scales the frame's sides by the progress, then copies, stretches or
 * mirrors parts of the target, or reveals it through a region built from rectangle lists, polygons
 * or shape outlines. Procedures that cover only part of the canvas leave the rest as it was, so
 * the caller puts the source there first and lets the progress only rise. Random grids restart
 * their sequence on each call, while shreds and specks draw new numbers.
 */
#include "processing/ietransitions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/ieutils.h"
#include "platform/base/random.h"
#include "processing/ieshapes.h"

// ---------------------------------------------------------------------------
// Sizes and drawing helpers

void ProgressSizes(const TRect& Rect, int32_t Progress, int32_t& W, int32_t& H, int32_t& Wp, int32_t& Hp) {
  W = Rect.Right - Rect.Left;
  H = Rect.Bottom - Rect.Top;
  if (W == 0 || H == 0) {
    // No proportion of an empty side (the divisor would be 0).
    Wp = Hp = 0;
    return;
  }
  // The longer side takes the percentage and the shorter one follows from that result, which keeps
  // the proportions. W = 200, H = 100 and Progress = 25 give 50 and 25; Progress = 100 gives back
  // both full sides.
  if (W >= H) {
    Wp = MulDiv(W, Progress, 100);
    Hp = MulDiv(Wp, H, W);
  } else {
    Hp = MulDiv(H, Progress, 100);
    Wp = MulDiv(Hp, W, H);
  }
}

namespace {

// Integer quotient truncated toward zero (as C++ division already is).
inline int32_t Div(int32_t a, int32_t b) { return a / b; }

// An unscaled copy of src's rectangle (x, y, w, h) to (dx, dy). An empty
// rectangle draws nothing; parts outside src are not read.
void Copy(TCanvas& c, TBitmap& src, int32_t x, int32_t y, int32_t w, int32_t h, int32_t dx, int32_t dy) {
  if (w <= 0 || h <= 0) return;
  const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int32_t x1 = std::min(x + w, src.Width()), y1 = std::min(y + h, src.Height());
  if (x1 <= x0 || y1 <= y0) return;
  // What was cut off at the left or top moves the destination by the same amount, so the remaining
  // pixels land where they would have without the cut.
  dx += x0 - x;
  dy += y0 - y;
  c.CopyRect(Rect(dx, dy, dx + (x1 - x0), dy + (y1 - y0)), src.Canvas(), Rect(x0, y0, x1, y1));
}

// A copy of the same rectangle of Target in place.
void CopyInPlace(TCanvas& c, TBitmap& t, int32_t x, int32_t y, int32_t w, int32_t h) { Copy(c, t, x, y, w, h, x, y); }

// A scaled copy of src's (x, y, w, h) into (dx, dy, dw, dh); an empty source
// or destination draws nothing.
void TransStretch(TCanvas& c, TBitmap& src, int32_t x, int32_t y, int32_t w, int32_t h, int32_t dx, int32_t dy, int32_t dw,
             int32_t dh) {
  // Unlike Copy, this passes the source rectangle on uncut, so callers choose rectangles inside
  // src.
  if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0) return;
  c.CopyRect(Rect(dx, dy, dx + dw, dy + dh), src.Canvas(), Rect(x, y, x + w, y + h));
}

void StretchAll(TCanvas& c, TBitmap& src, int32_t dx, int32_t dy, int32_t dw, int32_t dh) {
  TransStretch(c, src, 0, 0, src.Width(), src.Height(), dx, dy, dw, dh);
}

// src's rectangle (x, y, w, h) mirrored (left to right, or top to bottom)
// and stretched into (dx, dy, dw, dh): the covered pixels of a scaled copy
// with a negative width or height.
void StretchMirrored(TCanvas& c, TBitmap& src, int32_t x, int32_t y, int32_t w, int32_t h, int32_t dx, int32_t dy,
                     int32_t dw, int32_t dh, bool horizontal) {
  // Only the source is cut to the picture. The destination keeps its full size, so whatever
  // remains of the source is stretched over all of it.
  const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int32_t x1 = std::min(x + w, src.Width()), y1 = std::min(y + h, src.Height());
  if (x1 <= x0 || y1 <= y0 || dw <= 0 || dh <= 0) return;
  TBitmap strip(x1 - x0, y1 - y0, pf24bit);
  const int32_t sw = x1 - x0, sh = y1 - y0;
  TBitmap src24;
  const TBitmap* s = &src;
  // The loop below reads three bytes per pixel, so another format is converted in a private copy
  // and src keeps its own.
  if (src.PixelFormat() != pf24bit) {
    src24.Assign(src);
    src24.SetPixelFormat(pf24bit);
    s = &src24;
  }
  for (int32_t r = 0; r < sh; ++r) {
    // A vertical mirror takes whole rows from the bottom up. A horizontal one keeps the rows and
    // reverses the pixels, moving three bytes at a time so that the colours stay in order.
    const uint8_t* from = s->ScanLine(horizontal ? y0 + r : y1 - 1 - r) + 3 * int64_t{x0};
    uint8_t* to = strip.ScanLine(r);
    if (horizontal) {
      for (int32_t k = 0; k < sw; ++k) std::memcpy(to + 3 * int64_t{k}, from + 3 * int64_t{sw - 1 - k}, 3);
    } else {
      std::memcpy(to, from, 3 * size_t(sw));
    }
  }
  // The rows were written directly, so the bitmap is told before its canvas serves as a source.
  strip.Changed();
  c.CopyRect(Rect(dx, dy, dx + dw, dy + dh), strip.Canvas(), Rect(0, 0, sw, sh));
}

// Target revealed through the region: all of Target copied onto the canvas
// with the region as its clip. A 24-bit frame of Target's size takes the rows
// of the region's rectangles directly.
void Reveal(TCanvas& c, TBitmap& target, const TRegion* region) {
  // A null region is allowed and draws nothing, which is what an empty rectangle list yields.
  // Callers may pass CreateRegion().get() directly, since the temporary owner lives until this
  // call returns.
  if (!region || region->IsEmpty()) return;
  TBitmap* frame = c.Bitmap();
  // One offset serves both pictures here, so their sizes and their three-byte pixels have to
  // match. The target's own canvas is excluded because memcpy must not get overlapping rows.
  if (frame && frame != &target && frame->PixelFormat() == pf24bit && target.PixelFormat() == pf24bit &&
      frame->Width() == target.Width() && frame->Height() == target.Height()) {
    const TRect bounds = Rect(0, 0, frame->Width(), frame->Height());
    for (const TRect& r : region->Rects()) {
      // Patterns and shapes may run past the frame, so each rectangle is cut before its rows are
      // addressed.
      const int32_t l = std::max(r.Left, bounds.Left), t = std::max(r.Top, bounds.Top);
      const int32_t rr = std::min(r.Right, bounds.Right), b = std::min(r.Bottom, bounds.Bottom);
      if (rr <= l || b <= t) continue;
      for (int32_t y = t; y < b; ++y)
        std::memcpy(frame->ScanLine(y) + 3 * int64_t{l}, target.ScanLine(y) + 3 * int64_t{l}, 3 * size_t(rr - l));
    }
    frame->Changed();
    return;
  }
  // Any other canvas gets the region as its clip for one draw. The clip is taken off again, or it
  // would limit later drawing.
  SelectClipRgn(c, *region);
  c.Draw(0, 0, target);
  c.ResetClip();
}

void Reveal(TCanvas& c, TBitmap& target, const TRegion& region) { Reveal(c, target, &region); }

std::unique_ptr<TRegion> Own(TRegion r) { return std::make_unique<TRegion>(std::move(r)); }

// Combines into acc by union (acc may be null).
void Unite(std::unique_ptr<TRegion>& acc, const TRegion* r) {
  // The first region is copied, so r may be a local of the caller. A null r leaves acc as it was.
  if (!r) return;
  if (!acc) acc = std::make_unique<TRegion>(*r);
  else acc->Union(*r);
}

TRegion Poly(std::initializer_list<TPoint> pts) { return TRegion::Polygon(std::vector<TPoint>(pts)); }

// Turns edges into the position and size CreateShapeRegion takes. The result may be null, so
// callers test it or pass it to Unite.
std::unique_ptr<TRegion> ShapeRegionInRect(uint8_t shape, const TRect& r) {
  return CreateShapeRegion(shape, r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
}

// A generator of the run-time library's recurrence, local to one call.
class TLocalRandom {
public:
  explicit TLocalRandom(uint32_t seed) : fSeed(seed) {}
  // Steps the seed modulo 2^32 and takes the high half of its product with range, which lies in
  // 0..range - 1. From seed 0, two calls with 100 give 0 and then 3 (134775814 * 100 / 2^32 =
  // 3.1). The seed moves on even for a range of 0 or less.
  int32_t Next(int32_t range) {
    fSeed = fSeed * 134775813u + 1u;
    if (range <= 0) return 0;
    return static_cast<int32_t>((static_cast<uint64_t>(fSeed) * static_cast<uint32_t>(range)) >> 32);
  }

private:
  uint32_t fSeed;
};

// The seed of a random grid: fixed for every frame drawn towards the same
// target picture.
uint32_t GridSeed(const TBitmap& target) { return static_cast<uint32_t>(target.Serial()); }

// Gives each effect the signature the table stores. The parameter names are fixed, because SIZES
// and the pattern macros below refer to them.
#define EFFECT(n) void Effect##n(TCanvas& c, TBitmap& S, TBitmap& T, TRect& R, int32_t F, int32_t P)
// Declares the full sides W and H and the sides w and h scaled by the progress. The casts silence
// warnings in effects that leave S or F unused.
#define SIZES                        \
  int32_t W, H, w, h;                \
  ProgressSizes(R, P, W, H, w, h);   \
  (void)S;                           \
  (void)F

// ---------------------------------------------------------------------------
// Expanding, wiping, building up

EFFECT(31) { SIZES; StretchAll(c, T, 0, 0, w, H); }
// The whole target is squeezed into a rectangle that grows from an edge or corner. Starting at W -
// w or H - h holds it against the right or bottom edge.
EFFECT(32) { SIZES; StretchAll(c, T, W - w, 0, w, H); }
EFFECT(33) { SIZES; StretchAll(c, T, 0, 0, W, h); }
EFFECT(34) { SIZES; StretchAll(c, T, 0, H - h, W, h); }
EFFECT(35) { SIZES; StretchAll(c, T, 0, 0, w, h); }
EFFECT(36) { SIZES; StretchAll(c, T, W - w, 0, w, h); }
EFFECT(37) { SIZES; StretchAll(c, T, 0, H - h, w, h); }
EFFECT(38) { SIZES; StretchAll(c, T, W - w, H - h, w, h); }
// Here a growing part of the target is enlarged beyond the frame and settles to true size. With W
// = 100 and w = 50, columns 50..99 are spread over -50..99; at w = 100 this is a plain copy.
EFFECT(39) { SIZES; TransStretch(c, T, W - w, 0, w, H, w - W, 0, 2 * W - w, H); }
EFFECT(40) { SIZES; TransStretch(c, T, 0, 0, w, H, 0, 0, 2 * W - w, H); }
EFFECT(41) { SIZES; TransStretch(c, T, 0, H - h, W, h, 0, h - H, W, 2 * H - h); }
EFFECT(42) { SIZES; TransStretch(c, T, 0, 0, W, h, 0, 0, W, 2 * H - h); }
// Enlarging about the middle needs an overhang on both sides: W = 100 and w = 50 spread columns
// 25..74 over -50..149.
EFFECT(43) { SIZES; TransStretch(c, T, Div(W - w, 2), 0, w, H, w - W, 0, 3 * W - 2 * w, H); }
EFFECT(44) { SIZES; TransStretch(c, T, 0, Div(H - h, 2), W, h, 0, h - H, W, 3 * H - 2 * h); }
// The second half takes the remainder of an odd size, against the far edge.
EFFECT(45) {
  SIZES;
  const int32_t A = Div(W, 2), a = Div(w, 2);
  TransStretch(c, T, 0, 0, A, H, 0, 0, a, H);
  TransStretch(c, T, A, 0, W - A, H, W - (w - a), 0, w - a, H);
}
EFFECT(46) {
  SIZES;
  const int32_t B = Div(H, 2), b = Div(h, 2);
  TransStretch(c, T, 0, 0, W, B, 0, 0, W, b);
  TransStretch(c, T, 0, B, W, H - B, 0, H - (h - b), W, h - b);
}
EFFECT(47) { SIZES; StretchAll(c, T, 0, Div(H - h, 2), W, h); }
EFFECT(48) { SIZES; StretchAll(c, T, Div(W - w, 2), 0, w, H); }
EFFECT(49) { SIZES; CopyInPlace(c, T, 0, 0, w, h); }
EFFECT(50) { SIZES; CopyInPlace(c, T, W - w, 0, w, h); }
EFFECT(51) { SIZES; CopyInPlace(c, T, 0, H - h, w, h); }
EFFECT(52) { SIZES; CopyInPlace(c, T, W - w, H - h, w, h); }
EFFECT(53) {
  SIZES;
  const int32_t b = Div(h, 2);
  CopyInPlace(c, T, 0, 0, W, b);
  CopyInPlace(c, T, 0, H - (h - b), W, h - b);
}
EFFECT(54) { SIZES; CopyInPlace(c, T, 0, Div(H - h, 2), W, h); }
EFFECT(55) {
  SIZES;
  const int32_t a = Div(w, 2);
  CopyInPlace(c, T, 0, 0, a, H);
  CopyInPlace(c, T, W - (w - a), 0, w - a, H);
}
EFFECT(56) { SIZES; CopyInPlace(c, T, Div(W - w, 2), 0, w, H); }
EFFECT(57) {
  SIZES;
  CopyInPlace(c, T, W - w, 0, w, H);
  // The tenth of the target next to the edge is smeared over the part not yet built. With W = 100
  // and w = 30, columns 60..69 fill 0..69. Near the end the strip is cut at 0, so it gets
  // narrower.
  const int32_t x0 = std::max(W - w - Div(W, 10), 0);
  TransStretch(c, T, x0, 0, W - w - x0, H, 0, 0, W - w, H);
}
EFFECT(58) {
  SIZES;
  CopyInPlace(c, T, 0, 0, w, H);
  // Mirror case of effect 57: the strip begins at w, and its width is limited to what is left
  // before W.
  const int32_t n = std::min(W - w, Div(W, 10));
  TransStretch(c, T, w, 0, n, H, w, 0, W - w, H);
}
EFFECT(59) {
  SIZES;
  CopyInPlace(c, T, 0, H - h, W, h);
  const int32_t y0 = std::max(H - h - Div(H, 10), 0);
  TransStretch(c, T, 0, y0, W, H - h - y0, 0, 0, W, H - h);
}
EFFECT(60) {
  SIZES;
  CopyInPlace(c, T, 0, 0, W, h);
  const int32_t n = std::min(H - h, Div(H, 10));
  TransStretch(c, T, 0, h, W, n, 0, h, W, H - h);
}

// ---------------------------------------------------------------------------
// Unrolling: the unrolled part in place, beside it the strip beyond the edge
// mirrored (the curl).

// The curl's width for an unrolled extent u of a side of size n.
int32_t CurlWidth(int32_t u, int32_t n) {
  // The curl grows from nothing, stays at a tenth of the side and shrinks again: for n = 100, u =
  // 10 gives 5, u = 50 gives 10 and u = 90 gives 5. Twice the curl fits into the rest of the side,
  // so the mirrored strip stays inside the target.
  if (u < Div(n, 5)) return Div(u, 2);
  if (n - u < Div(n, 5)) return Div(n - u, 2);
  return Div(n, 10);
}

// The unrolled extent's far edge when unrolling from the far side.
int32_t CurlEdgeFromFar(int32_t u, int32_t x, int32_t n) {
  // Same curl as CurlWidth with x = n - u as the rest, but returned as a position: for n = 100 and
  // u = 30, x is 70 and the result 60.
  if (u < Div(n, 5)) return x - Div(u, 2);
  if (x < Div(n, 5)) return x - Div(x, 2);
  return x - Div(n, 10);
}

EFFECT(61) {
  SIZES;
  const int32_t e = w + CurlWidth(w, W);
  // The strip is folded about e. With W = 100 and w = 50, e is 60 and columns 60..69 appear
  // reversed at 59..50, as on the back of a roll.
  StretchMirrored(c, T, e, 0, e - w, H, w, 0, e - w, H, true);
  CopyInPlace(c, T, 0, 0, w, H);
}
EFFECT(62) {
  SIZES;
  const int32_t x = W - w, e = CurlEdgeFromFar(w, x, W), curl = x - e;
  // The roll lies left of the unrolled part here, so its source is the strip one curl further
  // left, folded about e.
  StretchMirrored(c, T, e - curl, 0, curl, H, e, 0, curl, H, true);
  CopyInPlace(c, T, x, 0, W - x, H);
}
EFFECT(63) {
  SIZES;
  const int32_t e = h + CurlWidth(h, H);
  StretchMirrored(c, T, 0, e, W, e - h, 0, h, W, e - h, false);
  CopyInPlace(c, T, 0, 0, W, h);
}
EFFECT(64) {
  SIZES;
  const int32_t y = H - h, e = CurlEdgeFromFar(h, y, H), curl = y - e;
  StretchMirrored(c, T, 0, e - curl, W, curl, 0, e, W, curl, false);
  CopyInPlace(c, T, 0, y, W, H - y);
}

// ---------------------------------------------------------------------------
// Sliding, shrinking, quarters

EFFECT(65) { SIZES; Copy(c, T, 0, 0, W, H, w - W, 0); }
// The whole target is copied at an offset that shrinks to 0. What lies outside the canvas does not
// show, so no cut is needed here.
EFFECT(66) { SIZES; Copy(c, T, 0, 0, W, H, W - w, 0); }
EFFECT(67) { SIZES; Copy(c, T, 0, 0, W, H, 0, h - H); }
EFFECT(68) { SIZES; Copy(c, T, 0, 0, W, H, 0, H - h); }
// As in effects 39 to 44 but on both axes: the corner part of size w x h covers 2 * W - w by 2 * H
// - h and reaches true size when w = W and h = H.
EFFECT(69) { SIZES; TransStretch(c, T, 0, 0, w, h, 0, 0, 2 * W - w, 2 * H - h); }
EFFECT(70) { SIZES; TransStretch(c, T, W - w, 0, w, h, w - W, 0, 2 * W - w, 2 * H - h); }
EFFECT(71) { SIZES; TransStretch(c, T, 0, H - h, w, h, 0, h - H, 2 * W - w, 2 * H - h); }
EFFECT(72) { SIZES; TransStretch(c, T, W - w, H - h, w, h, w - W, h - H, 2 * W - w, 2 * H - h); }
EFFECT(73) {
  SIZES;
  TransStretch(c, T, Div(W - w, 2), Div(H - h, 2), w, h, w - W, h - H, 3 * W - 2 * w, 3 * H - 2 * h);
}
// Quarters: a and b, A and B the first halves; the far quarters take the remainders.
EFFECT(74) {
  SIZES;
  const int32_t a = Div(w, 2), b = Div(h, 2), a2 = w - a, b2 = h - b;
  CopyInPlace(c, T, 0, 0, a, b);
  CopyInPlace(c, T, 0, H - b2, a, b2);
  CopyInPlace(c, T, W - a2, H - b2, a2, b2);
  CopyInPlace(c, T, W - a2, 0, a2, b);
}
EFFECT(75) {
  SIZES;
  const int32_t a = Div(w, 2), b = Div(h, 2), a2 = w - a, b2 = h - b;
  const int32_t A = Div(W, 2), B = Div(H, 2), A2 = W - A, B2 = H - B;
  TransStretch(c, T, 0, 0, A, B, 0, 0, a, b);
  TransStretch(c, T, 0, B, A, B2, 0, H - b2, a, b2);
  TransStretch(c, T, A, B, A2, B2, W - a2, H - b2, a2, b2);
  TransStretch(c, T, A, 0, A2, B, W - a2, 0, a2, b);
}
EFFECT(76) {
  SIZES;
  const int32_t a = Div(w, 2), b = Div(h, 2), a2 = w - a, b2 = h - b;
  const int32_t A = Div(W, 2), B = Div(H, 2), A2 = W - A, B2 = H - B;
  // Each quarter slides along one axis only: top left from the left, top right from above, bottom
  // right from the right and bottom left from below. At full progress the offsets are 0 or the
  // quarter's own corner.
  Copy(c, T, 0, 0, A, B, a - A, 0);
  Copy(c, T, A, 0, A2, B, A, b - B);
  Copy(c, T, A, B, A2, B2, W - a2, B);
  Copy(c, T, 0, B, A, B2, 0, H - b2);
}

// ---------------------------------------------------------------------------
// Pushing: the previous frame moves (or is squeezed) and Target follows.

EFFECT(151) { SIZES; Copy(c, *c.Bitmap(), w, 0, W - w, H, 0, 0); Copy(c, T, 0, 0, w, H, W - w, 0); }
// The canvas is its own source, so it must belong to a bitmap, and the shift applies to whatever
// the last call left there. The old picture moves before the target strip is drawn; otherwise the
// strip would be moved too.
EFFECT(152) { SIZES; Copy(c, *c.Bitmap(), 0, 0, W - w, H, w, 0); Copy(c, T, W - w, 0, w, H, 0, 0); }
EFFECT(153) { SIZES; Copy(c, *c.Bitmap(), 0, h, W, H - h, 0, 0); Copy(c, T, 0, 0, W, h, 0, H - h); }
EFFECT(154) { SIZES; Copy(c, *c.Bitmap(), 0, 0, W, H - h, 0, h); Copy(c, T, 0, H - h, W, h, 0, 0); }
EFFECT(155) { SIZES; StretchAll(c, *c.Bitmap(), 0, 0, W - w, H); Copy(c, T, 0, 0, w, H, W - w, 0); }
// Squeezing takes the canvas as it stands, at its full width, into the W - w columns the target
// strip leaves free.
EFFECT(156) { SIZES; StretchAll(c, *c.Bitmap(), w, 0, W - w, H); Copy(c, T, W - w, 0, w, H, 0, 0); }
EFFECT(157) { SIZES; StretchAll(c, *c.Bitmap(), 0, 0, W, H - h); Copy(c, T, 0, 0, W, h, 0, H - h); }
EFFECT(158) { SIZES; StretchAll(c, *c.Bitmap(), 0, h, W, H - h); Copy(c, T, 0, H - h, W, h, 0, 0); }

// ---------------------------------------------------------------------------
// Page flips. Each half is measured on its own width, so an odd width turns
// its wider right half fully as well.

void PageLine(TCanvas& c, int32_t edge, int32_t W, int32_t H) {
  // A page lying flat at a border has no edge to show.
  if (edge <= 0 || edge >= W) return;
  c.Pen.Color = clBlack;
  c.Pen.Width = 1;
  c.Pen.Style = psSolid;
  c.Pen.Mode = pmCopy;
  c.MoveTo(edge, 0);
  c.LineTo(edge, H);
}

// Turns the right page over to the left and returns the column of the moving edge. The left half
// is not redrawn before p passes 50, so the canvas must already hold the source there.
int32_t PageFlip(TCanvas& c, TBitmap& S, TBitmap& T, int32_t W, int32_t H, int32_t p) {
  const int32_t half = Div(W, 2), right = W - half;
  TransStretch(c, T, half, 0, right, H, half, 0, right, H);
  if (p > 50) {
    // Second half of the turn: the target's left page opens from the spine. With W = 100 and p =
    // 75, d is 25 and the page covers 25..49. At 100 the edge is 0, where PageLine draws nothing.
    const int32_t d = Div(MulDiv(2 * half, p - 50, 50), 2);
    TransStretch(c, T, 0, 0, half, H, half - d, 0, d, H);
    return half - d;
  }
  // First half: the source's right page is squeezed towards the spine over the target page laid
  // down above. With W = 100 and p = 25 it covers 50..74; at p = 50 it is gone.
  const int32_t d = MulDiv(2 * right, 50 - p, 100);
  TransStretch(c, S, half, 0, right, H, half, 0, d, H);
  return half + d;
}

// The same turn from left to right: the target's left page is laid first, and the source's left
// page narrows towards the spine on top of it.
int32_t ReversePageFlip(TCanvas& c, TBitmap& S, TBitmap& T, int32_t W, int32_t H, int32_t p) {
  const int32_t half = Div(W, 2), right = W - half;
  TransStretch(c, T, 0, 0, half, H, 0, 0, half, H);
  if (p > 50) {
    const int32_t d = Div(MulDiv(2 * right, p - 50, 50), 2);
    TransStretch(c, T, half, 0, right, H, half, 0, d, H);
    return half + d;
  }
  // The squeezed page keeps its right side at the spine: with W = 100 and p = 25 it covers 25..49,
  // and its left edge is returned.
  const int32_t a = MulDiv(2 * half, p, 100);
  TransStretch(c, S, 0, 0, half, H, a, 0, half - a, H);
  return a;
}

EFFECT(186) { SIZES; PageFlip(c, S, T, W, H, P); }
EFFECT(187) { SIZES; PageLine(c, PageFlip(c, S, T, W, H, P), W, H); }
EFFECT(188) { SIZES; ReversePageFlip(c, S, T, W, H, P); }
EFFECT(189) { SIZES; PageLine(c, ReversePageFlip(c, S, T, W, H, P), W, H); }

// ---------------------------------------------------------------------------
// Rounded wipes

void RoundedWipe(TCanvas& c, TBitmap& T, const TRect& r, int32_t ew, int32_t eh) {
  Reveal(c, T, TRegion::RoundRect(r, ew, eh));
}
// The rectangle starts far outside the frame, so only its rounded end shows. At full progress its
// right edge is 2 * W and the corners have a horizontal radius of W, so the curve begins just at W
// and the frame is covered.
EFFECT(77) { SIZES; RoundedWipe(c, T, Rect(-2 * W, 0, 2 * w, H + 1), 2 * W, 2 * W); }
EFFECT(78) { SIZES; RoundedWipe(c, T, Rect(W - 2 * w, 0, 3 * W, H + 1), 2 * W, 2 * W); }
EFFECT(79) { SIZES; RoundedWipe(c, T, Rect(0, -2 * H, W + 1, 2 * h), 2 * H, 2 * H); }
EFFECT(80) { SIZES; RoundedWipe(c, T, Rect(0, H - 2 * h, W + 1, 3 * H), 2 * H, 2 * H); }
// At full progress the corner's ellipse is centred on the frame's middle with radii W and H. The
// far corner lies half a radius away on each axis, 0.25 + 0.25 < 1, so it is inside.
EFFECT(81) { SIZES; RoundedWipe(c, T, Rect(-W, -H, Div(3 * w, 2), Div(3 * h, 2)), 2 * W, 2 * H); }
EFFECT(82) { SIZES; RoundedWipe(c, T, Rect(W - Div(3 * w, 2), -H, 2 * W, Div(3 * h, 2)), 2 * W, 2 * H); }
EFFECT(83) { SIZES; RoundedWipe(c, T, Rect(-W, H - Div(3 * h, 2), Div(3 * w, 2), 2 * H), 2 * W, 2 * H); }
EFFECT(84) { SIZES; RoundedWipe(c, T, Rect(W - Div(3 * w, 2), H - Div(3 * h, 2), 2 * W, 2 * H), 2 * W, 2 * H); }

// ---------------------------------------------------------------------------
// Rectangle patterns

std::unique_ptr<TRegion> BarsRegion(int32_t HExt, int32_t VExt, int32_t W, int32_t H, int32_t HMode, int32_t VMode) {
  TComplexRegion list;
  // e is the thickness of a bar and at least 1, which also keeps the loops below moving on very
  // small frames.
  const int32_t e = Div(std::min(W, H), 50) + 1;
  if (HMode != 0) {
    const int32_t a = HExt;
    // Modes 1, 2, 4 and 5 run in two passes, so their extent goes up to 2 * W. Past W, the bars of
    // the first pass are full and those between them grow by a - W: with W = 100 and a = 150, mode
    // 2 fills 0..49 of each second bar. Mode 4 changes from the left to the right side here, mode
    // 5 the other way.
    if (a > W) {
      // The counter has 64 bits because H + e could pass the 32-bit range.
      for (int64_t f = e; f < int64_t{H} + e; f += 2 * e) {
        const int32_t y = static_cast<int32_t>(f);
        if (HMode == 1 || HMode == 4) list.AddRect(2 * W - a, y, W, y + e);
        if (HMode == 2 || HMode == 5) list.AddRect(0, y, a - W, y + e);
        list.AddRect(0, y - e, W, y);
      }
    } else {
      for (int64_t f = 0; f < int64_t{H} + e; f += 2 * e) {
        const int32_t y = static_cast<int32_t>(f);
        if (HMode == 1 || HMode == 5) list.AddRect(W - a, y, W, y + e);
        if (HMode == 2 || HMode == 4) list.AddRect(0, y, a, y + e);
        // Both sets of interleaved bars grow at once from opposite sides, so this mode is complete
        // at a = W and gets w rather than 2 * w.
        if (HMode == 3) {
          list.AddRect(0, y + e, a, y + 2 * e);
          list.AddRect(W - a, y, W, y + e);
        }
      }
    }
  }
  // The columns go into the same list as the rows, so with both modes set the result is their
  // union, a grid closing from two directions.
  if (VMode != 0) {
    const int32_t b = VExt;
    if (b > H) {
      for (int64_t g = e; g < int64_t{W} + e; g += 2 * e) {
        const int32_t x = static_cast<int32_t>(g);
        if (VMode == 1 || VMode == 4) list.AddRect(x, 2 * H - b, x + e, H);
        if (VMode == 2 || VMode == 5) list.AddRect(x, 0, x + e, b - H);
        list.AddRect(x - e, 0, x, H);
      }
    } else {
      for (int64_t g = 0; g < int64_t{W} + e; g += 2 * e) {
        const int32_t x = static_cast<int32_t>(g);
        if (VMode == 1 || VMode == 5) list.AddRect(x, H - b, x + e, H);
        if (VMode == 2 || VMode == 4) list.AddRect(x, 0, x + e, b);
        if (VMode == 3) {
          list.AddRect(x, H - b, x + e, H);
          list.AddRect(x + e, 0, x + 2 * e, b);
        }
      }
    }
  }
  return list.CreateRegion();
}

// Shreds and specks draw from the shared generator, differently every frame.
std::unique_ptr<TRegion> ShreddedRegion(int32_t HExt, int32_t VExt, int32_t W, int32_t H, int32_t HMode,
                                        int32_t VMode) {
  TComplexRegion list;
  const int32_t e = Div(std::min(W, H), 200) + 1;
  if (HMode != 0) {
    // Each shred's end varies by up to a tenth of the width about HExt: with W = 100 and HExt =
    // 50, r lies in 40..59. The spread is dropped once HExt reaches W, so that no ragged edge
    // remains.
    const int32_t l = HExt < W ? Div(W, 10) : 0;
    for (int32_t y = 0; y < H; y += e) {
      int32_t r = Random(2 * l) + HExt - l;
      // The remainder makes neighbouring shreds overlap: for W = H = 500, e is 3 and each shred is
      // 5 rows high. The last one runs past the frame and is cut later.
      const int32_t bottom = y + e + H % e;
      switch (HMode) {
        case 1: list.AddRect(W - r, y, W, bottom); break;
        case 2: list.AddRect(0, y, r, bottom); break;
        case 3:
          // Two parts share the extent here, so each gets half of it: mode 3 grows outwards from
          // the middle line, mode 4 inwards from both edges.
          r /= 2;
          list.AddRect(Div(W, 2) - r, y, Div(W, 2), bottom);
          list.AddRect(Div(W, 2), y, Div(W, 2) + r, bottom);
          break;
        case 4:
          r /= 2;
          list.AddRect(W - r, y, W, bottom);
          list.AddRect(0, y, r, bottom);
          break;
        default: break;
      }
    }
  }
  if (VMode != 0) {
    const int32_t l = VExt < H ? Div(H, 10) : 0;
    for (int32_t x = 0; x < W; x += e) {
      int32_t r = Random(2 * l) + VExt - l;
      const int32_t right = x + e + W % e;
      switch (VMode) {
        case 1: list.AddRect(x, H - r, right, H); break;
        case 2: list.AddRect(x, 0, right, r); break;
        case 3:
          r /= 2;
          list.AddRect(x, Div(H, 2) - r, right, Div(H, 2));
          list.AddRect(x, Div(H, 2), right, Div(H, 2) + r);
          break;
        case 4:
          r /= 2;
          list.AddRect(x, H - r, right, H);
          list.AddRect(x, 0, right, r);
          break;
        default: break;
      }
    }
  }
  return list.CreateRegion();
}

std::unique_ptr<TRegion> SpeckledRegion(int32_t HExt, int32_t VExt, int32_t W, int32_t H, int32_t HMode,
                                        int32_t VMode) {
  TComplexRegion list;
  auto specks = [](int32_t g, int32_t& s, int32_t& count, int32_t& lim) {
    // Splits a zone of depth g into specks of size s. g = 100 gives s = 5, count = 20 and lim =
    // 15; g = 0 gives a count of 0, so no specks appear once the solid part is complete.
    s = std::max(Div(g, 20), 2);
    count = Div(g, s);
    lim = Div(3 * g, 4 * s);
  };
  // Specks thin out with their distance i from the solid part. Up to lim the chance is about 2 in
  // i, beyond it 1 in i: the two nearest are always set, i = 10 in one case of five and i = 20 in
  // one of twenty.
  auto show = [](int32_t i, int32_t lim) { return Random(i) <= (i <= lim ? 1 : 0); };
  if (HMode != 0) {
    const int32_t g = HExt < W ? Div(W, 10) : 0;
    int32_t s, count, lim;
    specks(g, s, count, lim);
    // Rows advance by half a speck, so specks of neighbouring rows overlap and the edge looks less
    // like a grid.
    const int32_t step = std::max(Div(s, 2), 1);
    for (int32_t y = 0; y < H; y += step) {
      if (HMode == 1) {
        list.AddRect(W - HExt, y, W, y + s);
        for (int32_t i = count; i >= 1; --i)
          if (show(i, lim)) list.AddRect(W - HExt - s * i, y, W - HExt - s * i + s, y + s);
      } else {
        list.AddRect(0, y, HExt, y + s);
        for (int32_t i = count; i >= 1; --i)
          if (show(i, lim)) list.AddRect(HExt + s * i - s, y, HExt + s * i, y + s);
      }
    }
  }
  if (VMode != 0) {
    const int32_t g = VExt < H ? Div(H, 10) : 0;
    int32_t s, count, lim;
    specks(g, s, count, lim);
    const int32_t step = std::max(Div(s, 2), 1);
    for (int32_t x = 0; x < W; x += step) {
      if (VMode == 1) {
        list.AddRect(x, H - VExt, x + s, H);
        for (int32_t i = count; i >= 1; --i)
          if (show(i, lim)) list.AddRect(x, H - VExt - s * i, x + s, H - VExt - s * i + s);
      } else {
        list.AddRect(x, 0, x + s, VExt);
        for (int32_t i = count; i >= 1; --i)
          if (show(i, lim)) list.AddRect(x, VExt + s * i - s, x + s, VExt + s * i);
      }
    }
  }
  return list.CreateRegion();
}

// Defines an effect from its extents and modes. The extents are written in terms of w and h, which
// exist only inside the body after SIZES.
#define BARS(n, he, ve, hm, vm) \
  EFFECT(n) {                   \
    SIZES;                      \
    Reveal(c, T, BarsRegion(he, ve, W, H, hm, vm).get()); \
  }
// Two-pass modes get twice the scaled side, so the second pass starts at half the progress. Mode 3
// gets the side itself.
BARS(85, 2 * w, 0, 2, 0)
BARS(86, 2 * w, 0, 1, 0)
BARS(87, 0, 2 * h, 0, 2)
BARS(88, 0, 2 * h, 0, 1)
BARS(89, 2 * w, 0, 4, 0)
BARS(90, 2 * w, 0, 5, 0)
BARS(91, 0, 2 * h, 0, 4)
BARS(92, 0, 2 * h, 0, 5)
BARS(93, w, 0, 3, 0)
BARS(94, 0, h, 0, 3)
BARS(119, 2 * w, 2 * h, 2, 2)
BARS(120, 2 * w, 2 * h, 1, 2)
BARS(121, 2 * w, 2 * h, 2, 1)
BARS(122, 2 * w, 2 * h, 1, 1)
BARS(123, 2 * w, 2 * h, 4, 4)
BARS(124, 2 * w, 2 * h, 5, 4)
BARS(125, 2 * w, 2 * h, 4, 5)
BARS(126, 2 * w, 2 * h, 5, 5)
BARS(127, w, h, 3, 2)
BARS(128, w, h, 3, 1)
BARS(129, w, h, 2, 3)
BARS(130, w, h, 3, 3)
BARS(131, w, h, 1, 3)
EFFECT(132) {
  SIZES;
  auto a = BarsRegion(2 * w, 2 * h, W, H, 1, 1);
  auto b = BarsRegion(2 * w, 2 * h, W, H, 2, 2);
  if (!a || !b) return;
  // Intersecting leaves only places that both grids have reached, one coming from the right and
  // bottom, the other from the left and top. A union would fill the frame sooner.
  a->Intersect(*b);
  Reveal(c, T, a.get());
}

#define SHREDS(n, he, ve, hm, vm) \
  EFFECT(n) {                     \
    SIZES;                        \
    Reveal(c, T, ShreddedRegion(he, ve, W, H, hm, vm).get()); \
  }
SHREDS(95, w, 0, 2, 0)
SHREDS(96, w, 0, 1, 0)
SHREDS(97, 0, h, 0, 2)
SHREDS(98, 0, h, 0, 1)
SHREDS(99, w, h, 2, 2)
SHREDS(100, w, h, 1, 2)
SHREDS(101, w, h, 2, 1)
SHREDS(102, w, h, 1, 1)
SHREDS(103, w, h, 2, 3)
SHREDS(104, w, h, 1, 3)
SHREDS(105, w, h, 3, 2)
SHREDS(106, w, h, 3, 1)
SHREDS(107, w, h, 3, 3)
SHREDS(108, w, h, 4, 4)
SHREDS(109, 0, h, 0, 4)
SHREDS(110, w, 0, 4, 0)
SHREDS(111, 0, h, 0, 3)
SHREDS(112, w, 0, 3, 0)

#define SPECKS(n, he, ve, hm, vm) \
  EFFECT(n) {                     \
    SIZES;                        \
    Reveal(c, T, SpeckledRegion(he, ve, W, H, hm, vm).get()); \
  }
SPECKS(147, w, 0, 2, 0)
SPECKS(148, w, 0, 1, 0)
SPECKS(149, 0, h, 0, 2)
SPECKS(150, 0, h, 0, 1)

// Blinds and rectangle grids.
EFFECT(159) {
  SIZES;
  TComplexRegion list;
  // n is half the pitch of the blinds and a half the open height. H = 360 gives n = 10, and P = 50
  // opens rows 5..14, 25..34 and so on; at 100 the bands touch.
  const int32_t n = Div(H, 40) + 1, a = MulDiv(n, P, 100);
  for (int64_t y0 = 0; y0 < H; y0 += 2 * n) {
    const int32_t y = static_cast<int32_t>(y0) + n;
    list.AddRect(0, y - a, W, y + a);
  }
  Reveal(c, T, list.CreateRegion().get());
}
EFFECT(160) {
  SIZES;
  TComplexRegion list;
  const int32_t n = Div(W, 40) + 1, a = MulDiv(n, P, 100);
  for (int64_t x0 = 0; x0 < W; x0 += 2 * n) {
    const int32_t x = static_cast<int32_t>(x0) + n;
    list.AddRect(x - a, 0, x + a, H);
  }
  Reveal(c, T, list.CreateRegion().get());
}
EFFECT(161) {
  SIZES;
  // w is the step of the loop below, so 0 would never end it.
  if (w == 0) return;
  TComplexRegion list;
  // Pitch and opening grow together: with W = 200 and P = 50 the pitch is 100 and each strip 50
  // wide. The strips become fewer and wider until one covers the frame.
  const int32_t a = MulDiv(w, P, 100);
  for (int64_t x = 0; x < W; x += w) list.AddRect(static_cast<int32_t>(x), 0, static_cast<int32_t>(x) + a, H);
  Reveal(c, T, list.CreateRegion().get());
}
EFFECT(162) {
  SIZES;
  if (w == 0) return;
  TComplexRegion list;
  const int32_t a = MulDiv(w, P, 100);
  // Counting down from W anchors the strips at the right; the leftmost may reach below 0 and is
  // cut later.
  for (int64_t x = W; x >= 1; x -= w) list.AddRect(static_cast<int32_t>(x) - a, 0, static_cast<int32_t>(x), H);
  Reveal(c, T, list.CreateRegion().get());
}
EFFECT(163) {
  SIZES;
  if (h == 0) return;
  TComplexRegion list;
  const int32_t a = MulDiv(h, P, 100);
  for (int64_t y = 0; y < H; y += h) list.AddRect(0, static_cast<int32_t>(y), W, static_cast<int32_t>(y) + a);
  Reveal(c, T, list.CreateRegion().get());
}
EFFECT(164) {
  SIZES;
  if (h == 0) return;
  TComplexRegion list;
  const int32_t a = MulDiv(h, P, 100);
  for (int64_t y = H; y >= 1; y -= h) list.AddRect(0, static_cast<int32_t>(y) - a, W, static_cast<int32_t>(y));
  Reveal(c, T, list.CreateRegion().get());
}

// Bands across (rows for 165/166, columns for 167/168), then growing strips.
void RectanglesFrom(TCanvas& c, TBitmap& T, int32_t W, int32_t H, int32_t w, int32_t h, int32_t P, bool horizontal,
                    bool fromFar) {
  const int32_t m = horizontal ? Div(H, 20) : Div(W, 20);
  const int32_t u = horizontal ? w : h;
  // Both values are loop steps, so a 0 would keep a loop from advancing.
  if (u == 0 || m == 0) return;
  TComplexRegion list;
  const int32_t a = MulDiv(m, P, 100), b = MulDiv(u, P, 100);
  const int32_t across = horizontal ? H : W, along = horizontal ? W : H;
  // Bands sit on a pitch of 3 * m and grow to a thickness of 2 * m, so on their own they leave a
  // third of the frame open. The growing strips added next close it at full progress.
  for (int64_t p = -m; p < across; p += 3 * m) {
    const int32_t q = static_cast<int32_t>(p);
    if (horizontal) list.AddRect(0, q - a, W, q + a);
    else list.AddRect(q - a, 0, q + a, H);
  }
  if (!fromFar) {
    for (int64_t p = 0; p < along; p += u) {
      const int32_t q = static_cast<int32_t>(p);
      if (horizontal) list.AddRect(q, 0, q + b, H);
      else list.AddRect(0, q, W, q + b);
    }
  } else {
    for (int64_t p = along; p > 0; p -= u) {
      const int32_t q = static_cast<int32_t>(p);
      if (horizontal) list.AddRect(q - b, 0, q, H);
      else list.AddRect(0, q - b, W, q);
    }
  }
  Reveal(c, T, list.CreateRegion().get());
}
EFFECT(165) { SIZES; RectanglesFrom(c, T, W, H, w, h, P, true, false); }
EFFECT(166) { SIZES; RectanglesFrom(c, T, W, H, w, h, P, true, true); }
EFFECT(167) { SIZES; RectanglesFrom(c, T, W, H, w, h, P, false, false); }
EFFECT(168) { SIZES; RectanglesFrom(c, T, W, H, w, h, P, false, true); }

// Cells of pitch 2n, centres at odd multiples of n.
template <class Fn>
void ForCells(int32_t W, int32_t H, int32_t nx, int32_t ny, int32_t extraH, Fn&& fn) {
  // Columns are the outer loop and cells run down each column. The random grids draw one number
  // per cell in this order, so changing it would change which cells appear.
  for (int64_t x0 = 0; x0 < W; x0 += 2 * int64_t{nx})
    for (int64_t y0 = 0; y0 < int64_t{H} + extraH; y0 += 2 * int64_t{ny})
      fn(static_cast<int32_t>(x0) + nx, static_cast<int32_t>(y0) + ny);
}

EFFECT(113) {
  SIZES;
  TComplexRegion list;
  // a goes from 0 to n, half the pitch, so neighbouring squares just meet at full progress.
  const int32_t n = Div(std::min(W, H), 10) + 1, a = MulDiv(n, P, 100);
  ForCells(W, H, n, n, 0, [&](int32_t x, int32_t y) { list.AddRect(x - a, y - a, x + a, y + a); });
  Reveal(c, T, list.CreateRegion().get());
}
EFFECT(114) {
  SIZES;
  // Twice the half pitch is needed at the end, because a triangle narrows towards its point and
  // has to overlap its neighbours to leave no gap.
  const int32_t nx = Div(W, 10) + 1, ny = Div(H, 10) + 1, a = MulDiv(nx, P, 50), b = MulDiv(ny, P, 50);
  std::unique_ptr<TRegion> acc;
  // The extra ny adds a row of centres when the frame reaches below the last one. There the points
  // leave gaps, which the wide tops of the added row fill.
  ForCells(W, H, nx, ny, ny, [&](int32_t x, int32_t y) {
    const TRegion r = Poly({{x - a, y - b}, {x, y + b}, {x + a, y - b}});
    Unite(acc, &r);
  });
  Reveal(c, T, acc.get());
}
EFFECT(116) {
  SIZES;
  // A diamond has to reach 2 * n to touch the corner of a square cell with half side n, as the
  // corner is n + n away along the axes.
  const int32_t n = Div(std::min(W, H), 10) + 1, a = MulDiv(n, P, 50);
  std::unique_ptr<TRegion> acc;
  ForCells(W, H, n, n, 0, [&](int32_t x, int32_t y) {
    const TRegion r = Poly({{x - a, y}, {x, y - a}, {x + a, y}, {x, y + a}});
    Unite(acc, &r);
  });
  Reveal(c, T, acc.get());
}

void ExpandingShapes(TCanvas& c, TBitmap& T, int32_t W, int32_t H, int32_t P, uint8_t shape, double scale) {
  const int32_t n = Div(std::min(W, H), 10) + 1;
  // Dividing by 200 gives half of n * scale at full progress. With scale 3 the radius ends at 1.5
  // * n, enough for the cell corner at about 1.41 * n.
  const int32_t cc = MulDiv(static_cast<int32_t>(std::nearbyint(n * static_cast<float>(scale))), P, 200);
  std::unique_ptr<TRegion> acc;
  ForCells(W, H, n, n, 0, [&](int32_t x, int32_t y) {
    const TRect box = Rect(x - cc, y - cc, x + cc, y + cc);
    // 255 is this file's own mark for an ellipse. It is caught before CreateShapeRegion, which has
    // no region for it.
    if (shape == 255) {
      const TRegion r = TRegion::Ellipse(box);
      Unite(acc, &r);
    } else {
      Unite(acc, ShapeRegionInRect(shape, box).get());
    }
  });
  Reveal(c, T, acc.get());
}
EFFECT(115) { SIZES; ExpandingShapes(c, T, W, H, P, 255, 3); }
EFFECT(196) { SIZES; ExpandingShapes(c, T, W, H, P, 15, 3); }
EFFECT(197) { SIZES; ExpandingShapes(c, T, W, H, P, 0, 4); }
EFFECT(198) { SIZES; ExpandingShapes(c, T, W, H, P, 1, 4); }
EFFECT(199) { SIZES; ExpandingShapes(c, T, W, H, P, 8, 4); }
EFFECT(200) { SIZES; ExpandingShapes(c, T, W, H, P, 6, 6); }

// ---------------------------------------------------------------------------
// Shape wipes from and to the centre, shapes in and out

// Scale factors are single-precision constants.
inline int32_t NearestF(float scale, int32_t v) { return static_cast<int32_t>(std::nearbyint(scale * v)); }

void ShapeWipe(TCanvas& c, TBitmap& S, TBitmap& T, int32_t W, int32_t H, int32_t w, int32_t h, uint8_t shape,
               bool toCenter, float scale) {
  const int32_t d = Div(W, 2), e = Div(H, 2);
  const bool one = scale == 1.0f;
  std::unique_ptr<TRegion> region;
  if (!toCenter) {
    if (!one) {
      // Half extents of scale * w about the centre make the box twice as large as the frame or
      // more at the end, since a shape does not fill its box.
      const int32_t f = NearestF(scale, w), g = NearestF(scale, h);
      region = ShapeRegionInRect(shape, Rect(d - f, e - g, d + f, e + g));
    } else if (shape == 255) {
      // The corner ellipses are nine tenths of the box on each axis, so the outline is close to an
      // ellipse with short straight pieces.
      region = Own(TRegion::RoundRect(Rect(d - w, e - h, d + w, e + h), w * 9 / 5, h * 9 / 5));
    } else {
      region = ShapeRegionInRect(shape, Rect(d - w, e - h, d + w, e + h));
    }
  } else {
    std::unique_ptr<TRegion> inner;
    if (one && shape == 255) {
      // The hole's box shrinks onto the centre: for W = 100 it spans -50..150 at w = 0, 0..100 at
      // w = 50 and has no width at w = 100.
      inner = Own(TRegion::RoundRect(Rect(w - d, h - e, 3 * d - w, 3 * e - h), (W - w) * 9 / 5, (H - h) * 9 / 5));
    } else if (one) {
      inner = ShapeRegionInRect(shape, Rect(w - d, h - e, 3 * d - w, 3 * e - h));
    } else {
      // Widens the hole's box by half of scale * (W - w) on each side. The addition fades to 0, so
      // the hole still closes at the end.
      const int32_t g = Div(NearestF(scale, W - w), 2), l = Div(NearestF(scale, H - h), 2);
      inner = ShapeRegionInRect(shape, Rect(w - d - g, h - e - l, 3 * d + g - w, 3 * e + l - h));
    }
    region = Own(TRegion::Rectangle(Rect(0, 0, W, H)));
    // Inside the frame Xor takes the hole out. Parts of the shape outside the frame are added
    // instead, but Reveal cuts them. Without a hole the whole frame is shown.
    if (inner) region->Xor(*inner);
  }
  // The cross reveals Target over the whole Source.
  if (shape == 10) c.Draw(0, 0, S);
  Reveal(c, T, region.get());
}
EFFECT(117) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 255, false, 1.0f); }
EFFECT(118) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 255, true, 1.0f); }
EFFECT(201) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 15, false, 1.3f); }
EFFECT(202) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 15, true, 1.3f); }
EFFECT(203) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 0, false, 1.6f); }
EFFECT(204) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 0, true, 1.6f); }
EFFECT(205) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 1, false, 1.3f); }
EFFECT(206) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 1, true, 1.3f); }
EFFECT(207) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 8, false, 1.0f); }
EFFECT(208) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 8, true, 1.0f); }
EFFECT(209) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 10, false, 3.6f); }
EFFECT(210) { SIZES; ShapeWipe(c, S, T, W, H, w, h, 10, true, 3.5f); }

void ShapeInOut(TCanvas& c, TBitmap& T, int32_t W, int32_t H, int32_t w, int32_t h, uint8_t shape, float scale) {
  const int32_t cx = Div(W, 2), e = Div(H, 2), f = Div(w, 2), d = Div(h, 2), G = 2 * cx, K = 2 * e;
  std::unique_ptr<TRegion> outer, inner;
  // The two diamonds coincide at the start, so the ring is empty. With W = H = 200 and P = 50 it
  // lies between radius 50 and 150; at 100 the outer radius of 200 just reaches the corners and
  // the inner one is 0.
  if (shape == 255) {
    outer = Own(Poly({{-f, e}, {cx, -d}, {f + G, e}, {cx, K + d}}));
    inner = Own(Poly({{f, e}, {cx, d}, {G - f, e}, {cx, K - d}}));
  } else {
    const int32_t L = NearestF(scale, f), D = NearestF(scale, d);
    outer = ShapeRegionInRect(shape, Rect(-L, -D, L + G, D + K));
    inner = ShapeRegionInRect(shape, Rect(f, d, G - f, K - d));
  }
  if (!outer) return;
  // The inner shape is the part not reached yet. Xor leaves the ring between both outlines, which
  // widens outwards and inwards at once.
  if (inner) outer->Xor(*inner);
  Reveal(c, T, outer.get());
}
EFFECT(183) { SIZES; ShapeInOut(c, T, W, H, w, h, 255, 1.0f); }
EFFECT(211) { SIZES; ShapeInOut(c, T, W, H, w, h, 15, 1.6f); }
EFFECT(212) { SIZES; ShapeInOut(c, T, W, H, w, h, 0, 2.4f); }
EFFECT(213) { SIZES; ShapeInOut(c, T, W, H, w, h, 1, 1.6f); }
EFFECT(214) { SIZES; ShapeInOut(c, T, W, H, w, h, 8, 1.1f); }

// ---------------------------------------------------------------------------
// Triangles and polygons

void RevealPolys(TCanvas& c, TBitmap& T, std::initializer_list<std::vector<TPoint>> polys) {
  // Polygons are united one at a time, so places where they overlap stay filled whatever direction
  // their points run in.
  std::unique_ptr<TRegion> acc;
  for (const auto& p : polys) {
    const TRegion r = TRegion::Polygon(p);
    Unite(acc, &r);
  }
  Reveal(c, T, acc.get());
}
EFFECT(133) { SIZES; RevealPolys(c, T, {{{0, 0}, {2 * w, 0}, {0, 2 * h}}}); }
// Legs of twice the scaled sides are needed: at full progress the slanted side passes through the
// opposite corner, so the frame is covered.
EFFECT(134) { SIZES; RevealPolys(c, T, {{{W, 0}, {W - 2 * w, 0}, {W, 2 * h}}}); }
EFFECT(135) { SIZES; RevealPolys(c, T, {{{0, H}, {2 * w, H}, {0, H - 2 * h}}}); }
EFFECT(136) { SIZES; RevealPolys(c, T, {{{W, H}, {W - 2 * w, H}, {W, H - 2 * h}}}); }
// Two wedges open from the top and bottom edges and meet on the diagonal from top left to bottom
// right when h = H.
EFFECT(137) { SIZES; RevealPolys(c, T, {{{W, 0}, {0, 0}, {W, h}}, {{W, H}, {0, H}, {0, H - h}}}); }
EFFECT(138) { SIZES; RevealPolys(c, T, {{{0, H}, {0, 0}, {w, H}}, {{W, H}, {W, 0}, {W - w, 0}}}); }
EFFECT(141) {
  SIZES;
  const TPoint C{Div(W, 2), Div(H, 2)};
  // Four triangles share the centre, and each grows along one edge from a corner. At full progress
  // each fills the quarter between the centre and its edge.
  RevealPolys(c, T, {{C, {0, 0}, {w, 0}}, {C, {0, H}, {0, H - h}}, {C, {W, H}, {W - w, H}}, {C, {W, 0}, {W, h}}});
}
EFFECT(142) {
  SIZES;
  const TPoint C{Div(W, 2), Div(H, 2)};
  RevealPolys(c, T, {{C, {0, 0}, {0, h}}, {C, {0, H}, {w, H}}, {C, {W, H}, {W, H - h}}, {C, {W, 0}, {W - w, 0}}});
}
EFFECT(171) { SIZES; RevealPolys(c, T, {{{0, Div(H, 2) - h}, {2 * w, Div(H, 2)}, {0, Div(H, 2) + h}}}); }
// The tip has to go to twice the width: when it does, the arrow is still H high where it crosses
// the far edge.
EFFECT(172) { SIZES; RevealPolys(c, T, {{{W, Div(H, 2) - h}, {W - 2 * w, Div(H, 2)}, {W, Div(H, 2) + h}}}); }
EFFECT(173) { SIZES; RevealPolys(c, T, {{{Div(W, 2) - w, 0}, {Div(W, 2), 2 * h}, {Div(W, 2) + w, 0}}}); }
EFFECT(174) { SIZES; RevealPolys(c, T, {{{Div(W, 2) - w, H}, {Div(W, 2), H - 2 * h}, {Div(W, 2) + w, H}}}); }
EFFECT(175) {
  SIZES;
  RevealPolys(c, T, {{{0, Div(H, 2) - h}, {w, Div(H, 2)}, {0, Div(H, 2) + h}},
                     {{W, Div(H, 2) - h}, {W - w, Div(H, 2)}, {W, Div(H, 2) + h}}});
}
EFFECT(176) {
  SIZES;
  RevealPolys(c, T, {{{Div(W, 2) - w, 0}, {Div(W, 2), 2 * h}, {Div(W, 2) + w, 0}},
                     {{Div(W, 2) - w, H}, {Div(W, 2), H - 2 * h}, {Div(W, 2) + w, H}}});
}

// Builds a triangle on each edge, b deep on the sides and a deep at top and bottom. With half the
// frame's sides they meet in the centre and fill it.
std::unique_ptr<TRegion> FourTriangles(int32_t W, int32_t H, int32_t a, int32_t b) {
  std::unique_ptr<TRegion> acc;
  for (const auto& p : {std::vector<TPoint>{{0, Div(H, 2) - a}, {b, Div(H, 2)}, {0, Div(H, 2) + a}},
                        std::vector<TPoint>{{W, Div(H, 2) - a}, {W - b, Div(H, 2)}, {W, Div(H, 2) + a}},
                        std::vector<TPoint>{{Div(W, 2) - b, 0}, {Div(W, 2), a}, {Div(W, 2) + b, 0}},
                        std::vector<TPoint>{{Div(W, 2) - b, H}, {Div(W, 2), H - a}, {Div(W, 2) + b, H}}}) {
    const TRegion r = TRegion::Polygon(p);
    Unite(acc, &r);
  }
  return acc;
}
EFFECT(178) { SIZES; Reveal(c, T, FourTriangles(W, H, Div(h, 2), Div(w, 2)).get()); }
EFFECT(177) {
  SIZES;
  TRegion region = TRegion::Rectangle(Rect(0, 0, W, H));
  // The triangles shrink as the progress rises, so what remains after Xor is a diagonal cross that
  // widens from nothing to the whole frame.
  if (auto t = FourTriangles(W, H, Div(H - h, 2), Div(W - w, 2))) region.Xor(*t);
  Reveal(c, T, region);
}
EFFECT(181) {
  SIZES;
  RevealPolys(c, T, {{{Div(W, 2) - w, Div(H, 2)}, {Div(W, 2), Div(H, 2) - h}, {Div(W, 2) + w, Div(H, 2)},
                      {Div(W, 2), Div(H, 2) + h}}});
}
EFFECT(182) {
  SIZES;
  TRegion region = TRegion::Rectangle(Rect(0, 0, W, H));
  // The diamond starts with half axes of about W and H, enough to cover the frame, and closes on
  // the centre. For W = 100 and w = 50 it spans 0..100.
  region.Xor(Poly({{w - Div(W, 2), Div(H, 2)}, {Div(W, 2), h - Div(H, 2)}, {3 * Div(W, 2) - w, Div(H, 2)},
                   {Div(W, 2), 3 * Div(H, 2) - h}}));
  Reveal(c, T, region);
}

// Sweeps: a fan from the centre.
TRegion SectorRegion(int32_t cx, int32_t cy, int32_t r, int32_t count, double end, double start) {
  std::vector<TPoint> pts{{cx, cy}};
  for (int32_t k = 0; k < count; ++k) {
    // The arc is sampled from start in count equal steps, leaving out the end angle itself. With
    // count 0 the loop does not run, so nothing is divided by 0 and only the centre remains.
    const double a = start + k * (end - start) / count;
    pts.push_back({cx + static_cast<int32_t>(std::nearbyint(r * std::cos(a))),
                   cy + static_cast<int32_t>(std::nearbyint(r * std::sin(a)))});
  }
  return TRegion::Polygon(pts);
}
constexpr double kTransPi = 3.14159265358979323846;
void Sweep(TCanvas& c, TBitmap& T, int32_t W, int32_t H, int32_t P, double sign) {
  // Half the diagonal, rounded up, lets the fan reach the frame's corners.
  const int32_t r = static_cast<int32_t>(std::ceil(std::hypot(Div(H, 2), Div(W, 2))));
  // The fan starts straight up and has one point for each 3.6 degrees, since P is both the point
  // count and the angle. As y grows downwards, a positive sign turns clockwise.
  Reveal(c, T, SectorRegion(Div(W, 2), Div(H, 2), r, P, sign * P * kTransPi / 50 - kTransPi / 2, -kTransPi / 2));
}
EFFECT(139) { SIZES; Sweep(c, T, W, H, P, 1); }
EFFECT(140) { SIZES; Sweep(c, T, W, H, P, -1); }

// Rotating polygons: one full turn at progress 100.
std::vector<TPoint> RotatePoints(std::vector<TPoint> pts, int32_t cx, int32_t cy, double theta) {
  // Turns about (cx, cy), clockwise on screen for a positive theta. The centre is subtracted first
  // and added back after rounding, so it stays a fixed point.
  const double cs = std::cos(theta), sn = std::sin(theta);
  for (TPoint& p : pts) {
    const double dx = p.X - cx, dy = p.Y - cy;
    p = {cx + static_cast<int32_t>(std::nearbyint(dx * cs - dy * sn)),
         cy + static_cast<int32_t>(std::nearbyint(dx * sn + dy * cs))};
  }
  return pts;
}
void RotatingRect(TCanvas& c, TBitmap& T, int32_t W, int32_t H, int32_t w, int32_t h, int32_t P, double sign,
                  bool aboutCorner) {
  const int32_t cx = Div(W, 2), cy = Div(H, 2), f = Div(w, 2), g = Div(h, 2);
  const std::vector<TPoint> r{{cx - f, cy - g}, {cx + f, cy - g}, {cx + f, cy + g}, {cx - f, cy + g}};
  const double theta = sign * P * kTransPi / 50;
  // With aboutCorner the pivot is (w, h), which travels from the top left to the bottom right with
  // the progress, so the rectangle swings along a spiral. A full turn at 100 brings it back
  // upright either way.
  Reveal(c, T, TRegion::Polygon(aboutCorner ? RotatePoints(r, w, h, theta) : RotatePoints(r, cx, cy, theta)));
}
EFFECT(143) { SIZES; RotatingRect(c, T, W, H, w, h, P, 1, false); }
EFFECT(144) { SIZES; RotatingRect(c, T, W, H, w, h, P, -1, false); }
EFFECT(169) { SIZES; RotatingRect(c, T, W, H, w, h, P, 1, true); }
EFFECT(170) { SIZES; RotatingRect(c, T, W, H, w, h, P, -1, true); }
void RotatingStar(TCanvas& c, TBitmap& T, int32_t W, int32_t H, int32_t w, int32_t h, int32_t P, double sign) {
  const int32_t cx = Div(W, 2), e = Div(H, 2), f = Div(w, 2), g = Div(h, 2);
  // A star with four points: its tips lie 2 * w and 2 * h from the centre and its notches w / 2
  // and h / 2. At full progress the notches reach the frame's corners, so the frame is covered.
  const std::vector<TPoint> star{{cx - 2 * w, e}, {cx - f, e - g}, {cx, e - 2 * h}, {cx + f, e - g},
                                 {cx + 2 * w, e}, {cx + f, e + g}, {cx, e + 2 * h}, {cx - f, e + g}};
  Reveal(c, T, TRegion::Polygon(RotatePoints(star, cx, e, sign * P * kTransPi / 50)));
}
EFFECT(145) { SIZES; RotatingStar(c, T, W, H, w, h, P, 1); }
EFFECT(146) { SIZES; RotatingStar(c, T, W, H, w, h, P, -1); }

// Zigzag bands across the frame.
TRegion ZigzagBand(int32_t W, int32_t H, int32_t w, int32_t h, int32_t P, bool horizon) {
  const int32_t step = horizon ? Div(W, 10) : Div(H, 10), amp = horizon ? Div(H, 10) : Div(W, 10);
  // Half the band's thickness. The added amp makes up for the teeth: at P = 100 even the inner
  // corners reach the frame's edge, while at 0 both outlines coincide and the band is empty.
  const int32_t b = MulDiv(amp, P, 100) + (horizon ? Div(h, 2) : Div(w, 2));
  const int32_t m = horizon ? Div(H, 2) : Div(W, 2);
  std::vector<TPoint> pts;
  auto add = [&](int32_t along, int32_t across) { pts.push_back(horizon ? TPoint{along, across} : TPoint{across, along}); };
  // One outline runs forwards and the other backwards, so the points close into a band without
  // crossing. Eleven steps of a tenth carry it beyond the far side: W = 200 gives 220.
  for (int32_t k = 0; k <= 11; ++k) add(k * step, k % 2 == 0 ? m - b + amp : m - b - amp);
  for (int32_t k = 11; k >= 0; --k) add(k * step, k % 2 == 0 ? m + b + amp : m + b - amp);
  return TRegion::Polygon(pts);
}
EFFECT(179) { SIZES; Reveal(c, T, ZigzagBand(W, H, w, h, P, true)); }
EFFECT(180) { SIZES; Reveal(c, T, ZigzagBand(W, H, w, h, P, false)); }
// The source's band narrows to nothing over Target.
void ZigzagTo(TCanvas& c, TBitmap& S, TBitmap& T, TRect& R, int32_t P, bool horizon) {
  int32_t W, H, w, h;
  // Sizes and band both use 100 - P, so the band starts over the whole frame and ends empty. The
  // target is drawn first, as the source is laid over it.
  ProgressSizes(R, 100 - P, W, H, w, h);
  c.Draw(0, 0, T);
  Reveal(c, S, ZigzagBand(W, H, w, h, 100 - P, horizon));
}
EFFECT(190) { (void)F; ZigzagTo(c, S, T, R, P, true); }
EFFECT(191) { (void)F; ZigzagTo(c, S, T, R, P, false); }

EFFECT(184) {
  SIZES;
  // n is the number of tiles on each side. With F = 1 and a longer side of 360, b is 4 and n is 2.
  // A small frame gives n = 1, which keeps the divisions below valid.
  const int32_t b = MulDiv(std::max(W, H), F, 90);
  const int32_t n = b < 1 ? 1 : (b > 1 ? Div(b, 2) : 1);
  W /= n;
  H /= n;
  w /= n;
  h /= n;
  std::unique_ptr<TRegion> acc;
  // Runs through n + 1 grid points on each axis, both borders included. The triangles there have
  // legs of 2 * w and 2 * h, so they reach into the tiles on all sides.
  for (int32_t i = n; i >= 0; --i)
    for (int32_t j = n; j >= 0; --j) {
      const TRegion r = Poly({{j * W - w, i * H - h}, {j * W + w, i * H - h}, {j * W - w, i * H + h}});
      Unite(acc, &r);
    }
  Reveal(c, T, acc.get());
}

// ---------------------------------------------------------------------------
// Random grids: a generator of their own, seeded from the target picture, so
// every frame of a run draws the same sequence and a cell once shown stays.

EFFECT(185) {
  SIZES;
  TLocalRandom rnd(GridSeed(T));
  TComplexRegion list;
  const int32_t n = Div(std::min(W, H), 20) + 1;
  // Each cell takes one number, shown or not, so it meets the same number in each frame. A cell
  // with 37 appears at P = 38 and stays; at 100 all are shown.
  ForCells(W, H, n, n, 0, [&](int32_t x, int32_t y) {
    if (rnd.Next(100) < P) list.AddRect(x - n, y - n, x + n, y + n);
  });
  Reveal(c, T, list.CreateRegion().get());
}

void RandomShapes(TCanvas& c, TBitmap& T, int32_t W, int32_t H, int32_t P, uint8_t shape, int32_t divisor,
                  float scale) {
  TLocalRandom rnd(GridSeed(T));
  // a is half the size of a shape and the grid's half pitch is smaller, so shapes overlap. With a
  // shorter side of 119 and effect 192, a is 10 and d is 6: shapes 20 wide stand 12 apart.
  const int32_t a = Div(std::min(W, H), divisor) + 1;
  // A pitch of 0 would never advance the grid.
  const int32_t d = std::max(static_cast<int32_t>(a * scale), 1);
  std::unique_ptr<TRegion> acc;
  ForCells(W, H, d, d, 0, [&](int32_t x, int32_t y) {
    if (rnd.Next(100) < P) Unite(acc, ShapeRegionInRect(shape, Rect(x - a, y - a, x + a, y + a)).get());
  });
  Reveal(c, T, acc.get());
}
EFFECT(192) { SIZES; RandomShapes(c, T, W, H, P, 15, 12, 0.6f); }
EFFECT(193) { SIZES; RandomShapes(c, T, W, H, P, 0, 14, 0.4f); }
EFFECT(194) { SIZES; RandomShapes(c, T, W, H, P, 1, 14, 0.4f); }
// Even and odd progress choose different shapes, so shown cells alternate between both forms and
// the canvas gathers their union.
EFFECT(195) { SIZES; RandomShapes(c, T, W, H, P, P % 2 == 0 ? 8 : 9, 18, 0.5f); }

#undef EFFECT
#undef SIZES
#undef BARS
#undef SHREDS
#undef SPECKS

// ---------------------------------------------------------------------------
// The table

const char* const kNames[IETransitionEffectCount] = {
#include "processing/ietransitions_names.inc"
};

// One run of effect numbers, both ends included, with the values given to each record in it.
// Numbers in no range keep category 0 and false.
struct TCategoryRange {
  int32_t first, last;
  uint8_t category;
  bool inPlace;
};
constexpr TCategoryRange kCategories[] = {
    {4, 4, 0, false},     {186, 189, 0, false}, {1, 1, 0, true},      {5, 12, 1, true},     {27, 28, 1, true},
    {49, 56, 1, true},    {74, 74, 1, true},    {61, 64, 2, true},    {147, 150, 2, true},  {77, 84, 3, true},
    {133, 136, 4, true},  {171, 176, 4, true},  {179, 180, 4, true},  {184, 184, 4, true},  {190, 191, 4, true},
    {117, 118, 5, true},  {177, 178, 5, true},  {181, 182, 5, true},  {201, 210, 5, true},  {183, 183, 6, true},
    {211, 214, 6, true},  {95, 112, 7, true},   {85, 94, 8, true},    {119, 132, 8, true},  {13, 16, 9, false},
    {18, 18, 9, false},   {20, 20, 9, false},   {22, 22, 9, false},   {24, 24, 9, false},   {65, 68, 9, false},
    {76, 76, 9, false},   {17, 17, 10, false},  {19, 19, 10, false},  {21, 21, 10, false},  {23, 23, 10, false},
    {151, 158, 10, false}, {69, 73, 11, false}, {29, 48, 12, false},  {75, 75, 12, false},  {113, 116, 13, true},
    {196, 200, 13, true}, {25, 26, 14, true},   {185, 185, 14, true}, {192, 195, 14, true}, {137, 146, 15, true},
    {169, 170, 15, true}, {57, 60, 16, false},  {159, 164, 16, true}, {2, 3, 17, false},    {165, 168, 17, true},
};

// Maps a number to its procedure by pasting it onto the name Effect, so a listed number without a
// procedure fails to compile. Others give null.
TEffectProc ProcOf(int32_t n) {
  switch (n) {
#define P_(k) \
  case k: return Effect##k;
    P_(31) P_(32) P_(33) P_(34) P_(35) P_(36) P_(37) P_(38) P_(39) P_(40) P_(41) P_(42) P_(43) P_(44) P_(45)
    P_(46) P_(47) P_(48) P_(49) P_(50) P_(51) P_(52) P_(53) P_(54) P_(55) P_(56) P_(57) P_(58) P_(59) P_(60)
    P_(61) P_(62) P_(63) P_(64) P_(65) P_(66) P_(67) P_(68) P_(69) P_(70) P_(71) P_(72) P_(73) P_(74) P_(75)
    P_(76) P_(77) P_(78) P_(79) P_(80) P_(81) P_(82) P_(83) P_(84) P_(85) P_(86) P_(87) P_(88) P_(89) P_(90)
    P_(91) P_(92) P_(93) P_(94) P_(95) P_(96) P_(97) P_(98) P_(99) P_(100) P_(101) P_(102) P_(103) P_(104)
    P_(105) P_(106) P_(107) P_(108) P_(109) P_(110) P_(111) P_(112) P_(113) P_(114) P_(115) P_(116) P_(117)
    P_(118) P_(119) P_(120) P_(121) P_(122) P_(123) P_(124) P_(125) P_(126) P_(127) P_(128) P_(129) P_(130)
    P_(131) P_(132) P_(133) P_(134) P_(135) P_(136) P_(137) P_(138) P_(139) P_(140) P_(141) P_(142) P_(143)
    P_(144) P_(145) P_(146) P_(147) P_(148) P_(149) P_(150) P_(151) P_(152) P_(153) P_(154) P_(155) P_(156)
    P_(157) P_(158) P_(159) P_(160) P_(161) P_(162) P_(163) P_(164) P_(165) P_(166) P_(167) P_(168) P_(169)
    P_(170) P_(171) P_(172) P_(173) P_(174) P_(175) P_(176) P_(177) P_(178) P_(179) P_(180) P_(181) P_(182)
    P_(183) P_(184) P_(185) P_(186) P_(187) P_(188) P_(189) P_(190) P_(191) P_(192) P_(193) P_(194) P_(195)
    P_(196) P_(197) P_(198) P_(199) P_(200) P_(201) P_(202) P_(203) P_(204) P_(205) P_(206) P_(207) P_(208)
    P_(209) P_(210) P_(211) P_(212) P_(213) P_(214)
#undef P_
    default: return nullptr;
  }
}

// Holds the records in number order, effect n at index n - 1. Effects below 31 get no procedure,
// as the player draws them itself.
struct TTable {
  TEffect records[IETransitionEffectCount];
  TTable() {
    for (int32_t n = 1; n <= IETransitionEffectCount; ++n) {
      TEffect& e = records[n - 1];
      e.Name = kNames[n - 1];
      e.Proc = n >= 31 ? ProcOf(n) : nullptr;
      e.Category = 0;
      e.InPlace = false;
      // The search does not stop at the first match, so where ranges overlap the later entry wins.
      for (const TCategoryRange& r : kCategories)
        if (n >= r.first && n <= r.last) {
          e.Category = r.category;
          e.InPlace = r.inPlace;
        }
    }
  }
};

}  // namespace

const TEffect* IETransitionEffect(int32_t number) {
  // Built once on the first call and kept until the program ends, so callers may hold on to the
  // returned pointer.
  static const TTable table;
  if (number < 1 || number > IETransitionEffectCount) return nullptr;
  return &table.records[number - 1];
}

// ---------------------------------------------------------------------------
// TComplexRegion

namespace {
constexpr int32_t kTransHeaderSize = 32;
constexpr int32_t kGrowBy = 500;
// The bounds start inside out, so the first rectangle added replaces all four values through the
// plain min and max in AddRect.
const TRect kEmptyBounds{2147483647, 2147483647, -2147483647, -2147483647};

// Copying bytes avoids reading or writing an int32_t through a byte buffer. The caller makes sure
// that four bytes lie behind at.
void TransPut32(std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
int32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
}  // namespace

// Also gives the buffer's memory back, and resets the bounds, which otherwise would still include
// the old rectangles.
void TComplexRegion::Clear() {
  fRgnData.clear();
  fRgnData.shrink_to_fit();
  fCount = fCapacity = 0;
  fBounds = kEmptyBounds;
}

void TComplexRegion::AddRect(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) {
  // The buffer grows by 500 rectangles at a time and keeps its contents. For 500 it holds 8036
  // bytes, and the last rectangle ends at 32 + 16 * 500 = 8032.
  if (fCount == fCapacity) {
    fCapacity += kGrowBy;
    fRgnData.resize(16 * size_t(fCapacity) + 36, 0);
  }
  const size_t at = kTransHeaderSize + 16 * size_t(fCount);
  TransPut32(fRgnData, at, Left);
  TransPut32(fRgnData, at + 4, Top);
  TransPut32(fRgnData, at + 8, Right);
  TransPut32(fRgnData, at + 12, Bottom);
  ++fCount;
  // The bounds take in each rectangle as given, even one that is empty or lies outside the frame.
  fBounds.Left = std::min(fBounds.Left, Left);
  fBounds.Top = std::min(fBounds.Top, Top);
  fBounds.Right = std::max(fBounds.Right, Right);
  fBounds.Bottom = std::max(fBounds.Bottom, Bottom);
}

std::unique_ptr<TRegion> TComplexRegion::CreateRegion() {
  // Null stands for an empty list; it also keeps the header writes below off a buffer that has not
  // been allocated.
  if (fCount == 0) return nullptr;
  // The header: size, type (rectangles), count, region size field, bounds.
  TransPut32(fRgnData, 0, kTransHeaderSize);
  TransPut32(fRgnData, 4, 1);
  TransPut32(fRgnData, 8, fCount);
  TransPut32(fRgnData, 12, 16);
  TransPut32(fRgnData, 16, fBounds.Left);
  TransPut32(fRgnData, 20, fBounds.Top);
  TransPut32(fRgnData, 24, fBounds.Right);
  TransPut32(fRgnData, 28, fBounds.Bottom);
  // Only the stored rectangles go into the region. The list itself is kept, so more can be added
  // and another region made afterwards.
  std::vector<TRect> rects(static_cast<size_t>(fCount));
  for (int32_t i = 0; i < fCount; ++i) {
    const size_t at = kTransHeaderSize + 16 * size_t(i);
    rects[static_cast<size_t>(i)] = {Get32(fRgnData, at), Get32(fRgnData, at + 4), Get32(fRgnData, at + 8),
                                     Get32(fRgnData, at + 12)};
  }
  return std::make_unique<TRegion>(TRegion::FromRects(rects));
}
