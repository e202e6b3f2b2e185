// The editing view's painting: a back buffer of the client size composed from
// the background and the visible layers at the current zoom and scroll
// position, copied to the window in the paint event; the background settings,
// the pixel grid, the boundary marking around layer 0, the timer of the
// delayed zoom filter, the version caption and the interaction hint.
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IE_PAINT_X86 1
#endif

#include "core/iedrawhints.h"
#include "core/iegdiplus.h"
#include "core/ieprogress.h"
#include "core/ieutils.h"
#include "core/zodizevi.h"
#include "processing/ieresample.h"
#include "platform/base/threads.h"
#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "views/vizidadview.h"

namespace {

TRect Intersect(const TRect& a, const TRect& b) {
  return {std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom)};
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
  SelectionAnimateTick();
  if (fDelayedFilterCount > 0 && --fDelayedFilterCount == 0) Update();
  if (fScrollQuietCount > 0) --fScrollQuietCount;
  // An animated outline keeps the timer running.
  if (fDelayedFilterCount == 0 && fScrollQuietCount == 0 && !SelectionAnimating()) fSelectionTimer->stop();
}

bool TVizidAdView::SelectionTimerActive() const { return fSelectionTimer->isActive(); }

// ---------------------------------------------------------------------------
// Back buffer

void TVizidAdView::MarkStale() {
  fBackBufferStale = true;
  fStalePartial = false;
  fStaleRects.clear();
}

void TVizidAdView::InvalidateRecompose(const TRect& r) {
  if (!fBackBufferStale) {
    fBackBufferStale = true;
    fStalePartial = true;
    fStaleRects.assign(1, r);
  } else if (fStalePartial) {
    fStaleRects.push_back(r);
  }
  const double dpr = DevicePixelRatio();
  viewport()->update(QRectF(r.Left / dpr, r.Top / dpr, r.Width() / dpr, r.Height() / dpr).toAlignedRect());
}

bool TVizidAdView::ShiftBackBuffer(int32_t dx, int32_t dy) {
  const int32_t W = fBackBuffer->Width(), H = fBackBuffer->Height();
  if (dx == 0 && dy == 0) return true;
  // Only a frame that is whole and moves as one: one layer on the fast path,
  // nothing drawn in client coordinates (a background other than a plain or
  // vertically graded one, a wallpaper, the grid, the outside marking) and no
  // handler that draws on the composed frame.
  if (fBackBufferStale || W != GetExtentX() || H != GetExtentY() || std::abs(dx) >= W || std::abs(dy) >= H)
    return false;
  if (fLayers.size() != 1) return false;
  // The renderer's nearest mapping moves with the source start only at whole
  // magnifications (100 %, 200 %...); elsewhere its phase changes with the scroll.
  if (std::fmod(fX.Zoom, 100.0) != 0 || std::fmod(fY.Zoom, 100.0) != 0) return false;
  const TIELayer* l = fLayers[0].get();
  if (l->Width != 0 || l->Height != 0 || l->PosX != 0 || l->PosY != 0) return false;
  const bool plain = fBackgroundStyle == iebsSolid || (fBackgroundStyle == iebsGradient && dy == 0);
  if (!plain || fWallPaper->HasBitmap() || OnDrawBackground || OnDrawBackBuffer || PixelGridVisible ||
      LayerBoundaryMode >= 2)
    return false;
  const size_t bytes = 3 * static_cast<size_t>(W - std::abs(dx));
  const int32_t from = std::max(0, -dx), to = std::max(0, dx);
  auto moveRow = [&](int32_t y) {
    std::memmove(fBackBuffer->GetScanline(y + dy) + 3 * int64_t{to}, fBackBuffer->GetScanline(y) + 3 * int64_t{from},
                 bytes);
  };
  // The window's copy moves with it, unless it is taken whole anyway.
  const bool present = !fPresentAll && fPresent.width() == W && fPresent.height() == H;
  auto movePresent = [&](int32_t y) {
    std::memmove(fPresent.scanLine(y + dy) + 4 * int64_t{to}, fPresent.constScanLine(y) + 4 * int64_t{from},
                 4 * static_cast<size_t>(W - std::abs(dx)));
  };
  if (dy > 0) {
    for (int32_t y = H - 1 - dy; y >= 0; --y) {
      moveRow(y);
      if (present) movePresent(y);
    }
  } else {
    for (int32_t y = -dy; y < H; ++y) {
      moveRow(y);
      if (present) movePresent(y);
    }
  }
  // Rectangles still to convert moved too: simpler to take all then.
  if (!fPresentDirty.empty()) fPresentAll = true;
  fBackBufferStale = true;
  fStalePartial = true;
  fStaleRects.clear();
  if (dx > 0) fStaleRects.push_back(Rect(0, 0, dx, H));
  if (dx < 0) fStaleRects.push_back(Rect(W + dx, 0, W, H));
  if (dy > 0) fStaleRects.push_back(Rect(0, 0, W, dy));
  if (dy < 0) fStaleRects.push_back(Rect(0, H + dy, W, H));
  return true;
}

// ---------------------------------------------------------------------------
// The filtered frame

struct TVizidAdView::TFilterJob {
  TFilterKey Key;
  std::shared_ptr<TIEBitmapLoan> Source;  // the image's rows, read on the worker
  // The source's rendering adjustments, taken on the GUI thread.
  int32_t ChannelOffsets[4] = {0, 0, 0, 0};
  int32_t Contrast = 0, ForceAdjust = 0;
  double ValueMin = 0, ValueMax = 0;
  std::unique_ptr<TIEBitmap> Frame;  // the destination-sized result, made on the worker
  bool Recalled = false;             // the image was touched meanwhile: made again later
};

namespace {

bool IsKernel(TResampleFilter f) { return f >= rfTriangle && f <= rfLinear; }

// The whole factor by which a kernel filter's source is first shrunk by
// averaging boxes of pixels: the largest that leaves the filter at least
// twice the output size (1 below a reduction of 4). Shrinking further, to
// 1.5 to 2 times the output, moved detailed photos by 2 to 3 levels on
// average from the filter run on the whole source; at twice they stay within
// one level.
int32_t BoxShrinkFactor(int32_t sw, int32_t sh, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return 1;
  const double ratio = std::min(static_cast<double>(sw) / w, static_cast<double>(sh) / h);
  return std::max(1, static_cast<int32_t>(std::floor(ratio / 2)));
}

// Row y of the source rectangle (x0, y0, sw x sh) shrunk by f: the average
// of each f x f box of 24-bit pixels (the last boxes of a side may be
// smaller), written to out (ceil(sw / f) pixels); false when the loan was
// called back.
bool BoxShrinkRow(TIEBitmapLoan& loan, int32_t x0, int32_t y0, int32_t sw, int32_t sh, int32_t f, int32_t y,
                  std::vector<uint32_t>& sums, uint8_t* out) {
  const int32_t ow = (sw + f - 1) / f, full = sw / f;
  const int32_t first = y0 + y * f, count = std::min(f, sh - y * f);
  return loan.Read(first, count, [&](const uint8_t* const* rows, int32_t n) {
    if (f == 1) {
      std::memcpy(out, rows[0] + 3 * int64_t{x0}, 3 * static_cast<size_t>(sw));
      return;
    }
    if (f == 2 && n == 2) {
      // The common case: (a + b + c + d + 2) / 4 of two rows.
      const uint8_t *a = rows[0] + 3 * int64_t{x0}, *b = rows[1] + 3 * int64_t{x0};
      uint8_t* d = out;
      for (int32_t x = 0; x < full; ++x, a += 6, b += 6, d += 3)
        for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((a[k] + a[k + 3] + b[k] + b[k + 3] + 2) >> 2);
      if (full < ow)
        for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((a[k] + b[k] + 1) >> 1);
      return;
    }
    sums.assign(3 * static_cast<size_t>(ow), 0);
    for (int32_t r = 0; r < n; ++r) {
      const uint8_t* s = rows[r] + 3 * int64_t{x0};
      for (int32_t x = 0; x < sw; ++x, s += 3) {
        uint32_t* d = &sums[3 * static_cast<size_t>(x / f)];
        d[0] += s[0];
        d[1] += s[1];
        d[2] += s[2];
      }
    }
    for (int32_t x = 0; x < ow; ++x) {
      const uint32_t c = static_cast<uint32_t>(n) * static_cast<uint32_t>(std::min(f, sw - x * f));
      for (int k = 0; k < 3; ++k)
        out[3 * x + k] = static_cast<uint8_t>((sums[3 * static_cast<size_t>(x) + k] + c / 2) / c);
    }
  });
}

}  // namespace

bool TVizidAdView::FilteredFramePending() const {
  return fFilterWantedValid && !(fFiltered && fFilteredKey == fFilterWanted);
}

void TVizidAdView::FilterStep() {
  if (!FilteredFramePending() || fFilterWanted.Generation != fGeneration || fFilterWanted.Source != fIEBitmap) return;
  // While the paint is locked another thread may be reading the image (the
  // program's work on it): nothing is lent. The first paint after the lock
  // asks for the frame again.
  if (fPaintLockCount > 0) return;
  // One worker at a time: the next starts when it reports.
  if (fRunning) return;
  auto job = std::make_shared<TFilterJob>();
  job->Key = fFilterWanted;
  std::copy(std::begin(fIEBitmap->ChannelOffsets), std::end(fIEBitmap->ChannelOffsets),
            std::begin(job->ChannelOffsets));
  job->Contrast = fIEBitmap->Contrast;
  job->ForceAdjust = fIEBitmap->ForceAdjust;
  job->ValueMin = fIEBitmap->ValueMin;
  job->ValueMax = fIEBitmap->ValueMax;
  // The worker reads the visible rectangle of the image itself; nothing is
  // copied here. An image in a temporary file cannot be lent: it keeps its
  // unfiltered frame.
  job->Source = fIEBitmap->LendRows();
  if (!job->Source) {
    fFilterWantedValid = false;
    return;
  }
  StartFilterWorker(std::move(job));
}

void TVizidAdView::StartFilterWorker(std::shared_ptr<TFilterJob> job) {
  fRunning = job;
  QPointer<TVizidAdView> self(this);
  const bool background = FilterInBackground;
  fFilterThread = std::thread([job, self, background] {
    if (background) SetCurrentThreadBackground();
    try {
      auto frame = std::make_unique<TIEBitmap>();
      frame->SetLocation(ieMemory);
      if (MakeFilteredFrame(*job, *frame)) job->Frame = std::move(frame);
      else job->Recalled = job->Source->Recalled();
    } catch (...) {
      job->Frame.reset();
    }
    // The loan goes back at once: the image's next access need not call it back.
    job->Source.reset();
    PostToGuiThread([job, self] {
      if (self) self->FilterDone(job);
    });
  });
}

void TVizidAdView::FilterDone(const std::shared_ptr<TFilterJob>& job) {
  if (job != fRunning) return;
  if (fFilterThread.joinable()) fFilterThread.join();
  fRunning.reset();
  if (job->Frame && job->Key == fFilterWanted && job->Key.Generation == fGeneration) {
    fFiltered = std::move(job->Frame);
    fFilteredKey = job->Key;
    MarkStale();
    viewport()->update();
  } else if (!job->Frame && !job->Recalled && job->Key == fFilterWanted) {
    fFilterWantedValid = false;  // it cannot be made: the unfiltered frame stays
  }
  // A frame whose image was touched meanwhile is made again a little later,
  // so that a run of accesses does not start a worker at every turn.
  if (FilteredFramePending()) fFilterTimer->start(job->Recalled ? 20 : 0);
}

void TVizidAdView::StopFilterWork() {
  if (fRunning) {
    std::shared_ptr<TFilterJob> job = fRunning;
    if (fFilterThread.joinable()) fFilterThread.join();
    FilterDone(job);
  }
  fFilterTimer->stop();
}

void TVizidAdView::WaitFilteredFrame() {
  for (int round = 0; round < 4; ++round) {
    if (fRunning) {
      std::shared_ptr<TFilterJob> job = fRunning;
      if (fFilterThread.joinable()) fFilterThread.join();
      FilterDone(job);
    }
    if (!FilteredFramePending()) break;
    fFilterTimer->stop();
    FilterStep();
    if (!fRunning) break;
  }
  fFilterTimer->stop();
}

bool TVizidAdView::MakeFilteredFrame(TFilterJob& job, TIEBitmap& frame) {
  const auto& k = job.Key;
  TIEBitmapLoan& loan = *job.Source;
  if (!frame.Allocate(k.DestW, k.DestH, ie24RGB)) return false;
  std::unique_ptr<TIEBitmap> scaled;
  const bool inside = k.X >= 0 && k.Y >= 0 && k.X + k.W <= k.DestW && k.Y + k.H <= k.DestH && k.SX >= 0 &&
                      k.SY >= 0 && k.SX + k.SW <= loan.Width() && k.SY + k.SH <= loan.Height();
  if (loan.PixelFormat() == ie24RGB && IsKernel(k.Filter) && inside && k.W > 0 && k.H > 0) {
    // The kernel filter straight from the image's rows, after shrinking them
    // by whole boxes where the reduction is large: the filter then spans a
    // few pixels instead of dozens.
    const int32_t f = BoxShrinkFactor(k.SW, k.SH, k.W, k.H);
    // Without rendering adjustments the filter writes into the frame's rows;
    // with them it goes through an image that the composition's call draws.
    const bool plain = std::all_of(std::begin(job.ChannelOffsets), std::end(job.ChannelOffsets),
                                   [](int32_t o) { return o == 0; }) &&
                       job.Contrast == 0 && job.ForceAdjust == 0;
    std::vector<uint8_t*> out(static_cast<size_t>(k.H));
    if (plain) {
      for (int32_t j = 0; j < k.H; ++j) out[static_cast<size_t>(j)] = frame.GetScanline(k.Y + j) + 3 * int64_t{k.X};
    } else {
      scaled = std::make_unique<TIEBitmap>();
      scaled->SetLocation(ieMemory);
      if (!scaled->Allocate(k.W, k.H, ie24RGB)) return false;
      for (int32_t j = 0; j < k.H; ++j) out[static_cast<size_t>(j)] = scaled->GetScanline(j);
    }
    std::atomic<bool> recalled{false};
    TResampleRows io;
    io.SourceWidth = (k.SW + f - 1) / f;
    io.SourceHeight = (k.SH + f - 1) / f;
    io.OutputWidth = k.W;
    io.OutputHeight = k.H;
    io.Channels = 3;
    io.SampleBytes = 1;
    io.SourceRow = [&](int32_t y, std::vector<uint8_t>& scratch) -> const uint8_t* {
      thread_local std::vector<uint32_t> sums;
      scratch.resize(3 * static_cast<size_t>(io.SourceWidth) + 16);
      if (recalled.load(std::memory_order_relaxed) ||
          !BoxShrinkRow(loan, k.SX, k.SY, k.SW, k.SH, f, y, sums, scratch.data())) {
        recalled.store(true, std::memory_order_relaxed);
        return nullptr;
      }
      return scratch.data();
    };
    io.TargetThreadSafe = true;
    io.TargetRow = [&](int32_t j) { return out[static_cast<size_t>(j)]; };
    if (!ResampleTwoPass(io, k.Filter, nullptr, TIEProgressEvent())) return false;
    if (recalled.load()) return false;
    if (plain) return true;
    std::copy(std::begin(job.ChannelOffsets), std::end(job.ChannelOffsets), std::begin(scaled->ChannelOffsets));
    scaled->Contrast = job.Contrast;
    scaled->ForceAdjust = job.ForceAdjust;
    scaled->ValueMin = job.ValueMin;
    scaled->ValueMax = job.ValueMax;
    scaled->RenderToTIEBitmapEx(&frame, nullptr, nullptr, k.X, k.Y, k.W, k.H, 0, 0, k.W, k.H, false, k.RowRepeat, 255,
                                rfNone, true, 0);
    return true;
  }
  // Other filters and formats: the rows of the source rectangle copied here,
  // then the composition's own call.
  TIEBitmap part;
  part.SetLocation(ieMemory);
  const int32_t rows = std::max(0, std::min(k.SH, loan.Height() - k.SY));
  if (rows <= 0 || k.SY < 0 || !part.Allocate(loan.Width(), rows, loan.PixelFormat()) || part.RowLen() != loan.RowLen())
    return false;
  std::vector<uint8_t*> dst(static_cast<size_t>(rows));
  for (int32_t y = 0; y < rows; ++y) dst[static_cast<size_t>(y)] = part.GetScanline(y);
  const size_t bytes = static_cast<size_t>(loan.RowLen());
  for (int32_t y = 0; y < rows; y += 64) {
    if (!loan.Read(k.SY + y, std::min(64, rows - y), [&](const uint8_t* const* src, int32_t n) {
          for (int32_t i = 0; i < n; ++i) std::memcpy(dst[static_cast<size_t>(y + i)], src[i], bytes);
        }))
      return false;
  }
  std::copy(std::begin(job.ChannelOffsets), std::end(job.ChannelOffsets), std::begin(part.ChannelOffsets));
  part.Contrast = job.Contrast;
  part.ForceAdjust = job.ForceAdjust;
  part.ValueMin = job.ValueMin;
  part.ValueMax = job.ValueMax;
  part.RenderToTIEBitmapEx(&frame, nullptr, nullptr, k.X, k.Y, k.W, k.H, k.SX, 0, k.SW, rows, false, k.RowRepeat, 255,
                           k.Filter, true, 0);
  return true;
}

TBitmap* TVizidAdView::GetBackBuffer() {
  // The caller may draw on it: the next copy takes all of it again.
  fPresentAll = true;
  return fBackBuffer->VclBitmap();
}

void TVizidAdView::PaintView(QPainter& painter, const QRect& exposed) {
  const int32_t cw = viewport()->width(), ch = viewport()->height();
  if (!WindowExists() || !HasParentWindow() || cw <= 0 || ch <= 0) return;
  try {
    if (fPaintLockCount == 0) {
      const QRect client(0, 0, cw, ch);
      const QRect area = fFullCopy ? client : (exposed & client);
      BlitBackBuffer(painter, area);
      PaintVideo(painter);
      if (OnDrawCanvas) {
        // The handler draws in client pixels, which count device pixels.
        const double dpr = DevicePixelRatio();
        painter.save();
        painter.scale(1.0 / dpr, 1.0 / dpr);
        TCanvas canvas(&painter);
        OnDrawCanvas(this, &canvas, FromQRect(ToDeviceRect(area)));
        painter.restore();
      }
    }
    fFullCopy = false;
    PaintSelectionOverlay(painter, exposed & QRect(0, 0, cw, ch));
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
      // At its client point, in the widget's own size.
      const double dpr = DevicePixelRatio();
      int32_t x = static_cast<int32_t>(fHintX / dpr), y = static_cast<int32_t>(fHintY / dpr);
      IEDrawInteractionHint(canvas, x, y, fHintText, fHintSizingText);
    }
  } catch (const std::exception& e) {
    LogPaintFault(e.what());
  } catch (...) {
    LogPaintFault("unknown exception");
  }
}

QRect TVizidAdView::ToDeviceRect(const QRect& logical) const {
  const double dpr = DevicePixelRatio();
  if (dpr == 1.0) return logical;
  return QRectF(logical.x() * dpr, logical.y() * dpr, logical.width() * dpr, logical.height() * dpr).toAlignedRect();
}

void TVizidAdView::BlitBackBuffer(QPainter& painter, const QRect& area) {
  const int32_t cw = GetExtentX(), ch = GetExtentY();
  if (fBackBuffer->Width() != cw || fBackBuffer->Height() != ch || fBackBuffer->PixelFormat() != ie24RGB) {
    if (!fBackBuffer->Allocate(cw, ch, ie24RGB)) return;
    MarkStale();
  }
  const TRect client = Rect(0, 0, cw, ch);
  if (fBackBufferStale) {
    // Compose what was marked stale: all of it, or the marked rectangles.
    std::vector<TRect> parts;
    if (fStalePartial) parts.swap(fStaleRects);
    else parts.push_back(client);
    for (const TRect& r : parts) {
      const TRect clip = Intersect(r, client);
      if (IsEmptyRect(clip)) continue;
      ComposeView(fBackBuffer.get(), true, true, &clip);
      fPresentDirty.push_back(clip);
    }
    fBackBufferStale = false;
    fStalePartial = false;
    fStaleRects.clear();
    if (OnDrawBackBuffer) {
      OnDrawBackBuffer(this);
      fPresentAll = true;
    }
  }
  TBitmap* bb = fBackBuffer->VclBitmap();
  const QRect a = ToDeviceRect(area) & QRect(0, 0, cw, ch);
  if (!bb || a.isEmpty()) return;
  // The window gets the back buffer from a copy in its own format, kept
  // beside it and brought up to date only where the back buffer changed: a
  // copy of an unchanged frame converts nothing (QPainter would convert the
  // 24-bit rows on worker threads). It carries the screen's ratio: one
  // back-buffer pixel per device pixel.
  const double dpr = DevicePixelRatio();
  if (fPresent.width() != cw || fPresent.height() != ch) {
    fPresent = QImage(cw, ch, QImage::Format_RGB32);
    fPresentAll = true;
  }
  fPresent.setDevicePixelRatio(dpr);
  auto convert = [&](TBitmap* from, const QRect& r) {
    for (int32_t y = r.top(); y <= r.bottom(); ++y)
      BgrToRgb32(from->ScanLine(y) + 3 * int64_t{r.left()},
                 reinterpret_cast<uint32_t*>(fPresent.scanLine(y)) + r.left(), r.width());
  };
  // A navigator may show the outside of its rectangle darkened: that copy
  // is converted each time.
  TBitmap* darkened = fIsNavigator ? DarkenedOutside(bb, a) : nullptr;
  if (darkened) {
    convert(darkened, a);
    fPresentAll = true;
  } else if (fPresentAll) {
    convert(bb, QRect(0, 0, cw, ch));
  } else {
    for (const TRect& r : fPresentDirty) convert(bb, QRect(r.Left, r.Top, r.Width(), r.Height()) & QRect(0, 0, cw, ch));
  }
  if (!darkened) fPresentAll = false;
  fPresentDirty.clear();
  if (dpr == 1.0) painter.drawImage(a.topLeft(), fPresent, a);
  else painter.drawImage(QPointF(a.x() / dpr, a.y() / dpr), fPresent, QRectF(a));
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
    const bool layered = !LayersSameSize && (fLayers.size() > 1 || explicitSize || l->PosX != 0 || l->PosY != 0);
    if (layered) {
      // By the layer's own geometry: turned, as a magnifier, cut to the
      // image, under the mask above it (vizidadview_layerdraw.cpp).
      if (i > 0 && l->MagnifyEnabled && l->MagnifyRate >= 1) MagnifyLayer(dest, i);
      TRect geometry;
      TIEBitmap* shown = nullptr;
      if (!LayerDrawGeometry(i, geometry, shown, filter)) continue;
      const bool first = !drawnAny;
      if (first && background) {
        TIEBitmap* alpha = shown->HasAlphaChannel() ? shown->GetAlphaChannel() : nullptr;
        const bool opaque = (!fEnableAlphaChannel || !alpha || alpha->Full) && l->Opacity > 254;
        PaintBackgroundPart(dest, &clip, &geometry, opaque);
      }
      drawnAny = true;
      DrawLayerByGeometry(dest, i, geometry, shown, clip, filter, first && fBackgroundStyle == iebsSolid);
      continue;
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
    const bool rowRepeat = first && fBackgroundStyle == iebsSolid;
    if (dest == fBackBuffer.get() && fLayers.size() == 1) {
      // The back buffer of one opaque layer resampled by a filter: the filtered
      // frame comes from the worker; until it is there the frame is unfiltered.
      TIEBitmap* alpha = src->HasAlphaChannel() ? src->GetAlphaChannel() : nullptr;
      const bool opaque = (!fEnableAlphaChannel || !alpha || alpha->Full) && l->Opacity >= 255;
      const TIEPixelFormat pf = src->PixelFormat();
      if (filter != rfNone && opaque && !layered && (pf == ie24RGB || pf == ie1g) && (w != sw || h != sh)) {
        const TFilterKey key{src, fGeneration, x, y, w, h, sx, sy, sw, sh, W, H, filter, rowRepeat};
        if (fFiltered && fFilteredKey == key) {
          const TRect part = Intersect(Intersect(drawn, lclip), Rect(0, 0, W, H));
          for (int32_t row = part.Top; row < part.Bottom; ++row)
            std::memcpy(dest->GetScanline(row) + 3 * int64_t{part.Left},
                        fFiltered->GetScanline(row) + 3 * int64_t{part.Left}, 3 * static_cast<size_t>(part.Width()));
          continue;
        }
        if (!(fFilterWantedValid && fFilterWanted == key)) {
          fFilterWanted = key;
          fFilterWantedValid = true;
        }
        if (!fRunning && !fFilterTimer->isActive()) fFilterTimer->start(0);
        filter = rfNone;
      } else {
        fFilterWantedValid = false;
      }
    }
    src->RenderToTIEBitmapEx(dest, nullptr, c4, x, y, w, h, sx, sy, sw, sh, fEnableAlphaChannel, rowRepeat,
                             std::clamp(l->Opacity, 0, 255), filter, true, 0);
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
  if (decorations) DrawLayerDecorations(dest, clip);
  if (decorations) {
    DrawSelectionMask(dest, clip);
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
