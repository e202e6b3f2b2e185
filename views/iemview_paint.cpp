// The thumbnail view's layout, scrolling and painting.
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/iegdiplus.h"
#include "core/iegeom.h"
#include "core/iehelpers.h"
#include "core/ieplatformutils.h"
#include "processing/iefilters.h"
#include "processing/ieresample.h"
#include "views/iebackground.h"
#include "views/iemview.h"

namespace {
// The source pixels of the thumbnails one paint of the widget makes from
// stored images, the first one whatever its size: about 10 ms of copying and
// resampling. Cells beyond it are drawn by the paints that follow.
constexpr int64_t kPaintThumbnailPixels = 1000000;

using Lock = std::lock_guard<TCriticalSection>;

// Code-point boundaries of a UTF-8 text (offsets of every character start, and the end).
std::vector<size_t> CharStarts(const std::string& s) {
  std::vector<size_t> r;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) r.push_back(i);
  r.push_back(s.size());
  return r;
}

// The thumbnail's decoration: rounded corners of radius cellSide / divisor
// (divisor > 0), then a soft shadow: the shadowed, larger image is resampled
// back to m x o (24-bit) and imageRect becomes the image's place in it.
void DecorateThumbnail(TIEBitmap& target, int32_t m, int32_t o, int32_t cellSide, int32_t divisor,
                       const TIEVSoftShadow& shadow, TRect& imageRect) {
  if (divisor > 0) {
    const int32_t r = cellSide / divisor;
    RoundBitmapCorners(&target, r, r);
  }
  if (!shadow.Enabled) return;
  TIEBitmap overlay;
  target.MoveImageTo(&overlay);
  if (overlay.PixelFormat() != ie24RGB && !overlay.ConvertPixelFormat(ie24RGB)) return;
  const TColor c = shadow.ShadowColor;
  const int32_t packed = static_cast<int32_t>(((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF));
  AddSoftShadow(&overlay, shadow.OffsetX, shadow.OffsetY, nullptr, {}, packed, true, shadow.Intensity, shadow.Radius);
  const int32_t bw = overlay.Width(), bh = overlay.Height();
  if (bw <= 0 || bh <= 0 || !target.Allocate(m, o, ie24RGB)) return;
  ResampleBitmap(&overlay, &target, rfTriangle, nullptr, {});
  const double sx = static_cast<double>(m) / bw, sy = static_cast<double>(o) / bh;
  const int32_t dx = (bw - m) / 2, dy = (bh - o) / 2;
  imageRect = TRect{static_cast<int32_t>(dx * sx), static_cast<int32_t>(dy * sy),
                    static_cast<int32_t>((m + dx) * sx) + 1, static_cast<int32_t>((o + dy) * sy) + 1};
}

// Copies a thumbnail into a 24- or 32-bit platform bitmap at (x, y), w x h
// of the widget's units (the thumbnail's own size when w is 0), clipped,
// blending by its alpha plane when useAlpha and it has one.
void BlitThumbnail(TIEBitmap& src, TBitmap& dest, int32_t x, int32_t y, bool useAlpha, int32_t lw = 0,
                   int32_t lh = 0) {
  const int32_t w = src.Width(), h = src.Height();
  if (lw <= 0 || lh <= 0) {
    lw = w;
    lh = h;
  }
  const int bpp = dest.PixelFormat() == pf32bit ? 4 : dest.PixelFormat() == pf24bit ? 3 : 0;
  if (w <= 0 || h <= 0 || bpp == 0) return;
  TIEBitmap* work = &src;
  TIEBitmap converted;
  if (src.PixelFormat() != ie24RGB) {
    converted.Allocate(w, h, ie24RGB);
    if (!converted.CopyAndConvertFormat(&src)) return;
    work = &converted;
  }
  TIEBitmap* alpha = useAlpha && src.HasAlphaChannel() && !src.GetAlphaChannel()->Full ? src.GetAlphaChannel() : nullptr;
  // (x, y) and (lw, lh) count the widget's units; the rows count device
  // pixels (the back buffer carries the screen's ratio), each taking the
  // nearest thumbnail pixel: one to one for a thumbnail made at device size.
  const double ratio = dest.Image().devicePixelRatio();
  auto device = [ratio](int32_t v) { return static_cast<int32_t>(std::lround(v * ratio)); };
  const int32_t dx0 = device(x), dy0 = device(y), dw = device(x + lw) - dx0, dh = device(y + lh) - dy0;
  if (dw <= 0 || dh <= 0) return;
  const int32_t x0 = std::max(0, -dx0), x1 = std::min(dw, dest.Width() - dx0);
  const int32_t y0 = std::max(0, -dy0), y1 = std::min(dh, dest.Height() - dy0);
  for (int32_t r = y0; r < y1; ++r) {
    const int32_t sr = static_cast<int32_t>(int64_t{r} * h / dh);
    const uint8_t* s = work->GetScanline(sr);
    const uint8_t* a = alpha ? alpha->GetScanline(sr) : nullptr;
    uint8_t* d = dest.ScanLine(dy0 + r) + static_cast<ptrdiff_t>(dx0) * bpp;
    for (int32_t c = x0; c < x1; ++c) {
      const int32_t sc = static_cast<int32_t>(int64_t{c} * w / dw);
      uint8_t* q = d + static_cast<ptrdiff_t>(c) * bpp;
      const uint8_t* p = s + 3 * sc;
      if (!a || a[sc] == 255) {
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
      } else if (a[sc] != 0) {
        const int k = a[sc];
        for (int i = 0; i < 3; ++i) q[i] = static_cast<uint8_t>((p[i] * k + q[i] * (255 - k) + 127) / 255);
      }
    }
  }
  dest.Changed();
}

// Keeps the canvas's painter open for a series of operations.
struct HeldPainter {
  explicit HeldPainter(TCanvas& canvas) : c(canvas) { c.BeginPaint(); }
  ~HeldPainter() { c.EndPaint(); }
  HeldPainter(const HeldPainter&) = delete;
  HeldPainter& operator=(const HeldPainter&) = delete;
  TCanvas& c;
};

// Copies the 32-bit rows of an opaque thumbnail (w x h) into a 32-bit
// bitmap at (x, y), clipped: what BlitThumbnail writes there at a ratio of 1.
void CopyOpaqueRows(const std::vector<uint32_t>& rows, int32_t w, int32_t h, TBitmap& dest, int32_t x, int32_t y) {
  const int32_t x0 = std::max(0, -x), x1 = std::min(w, dest.Width() - x);
  const int32_t y0 = std::max(0, -y), y1 = std::min(h, dest.Height() - y);
  if (x0 >= x1) return;
  for (int32_t r = y0; r < y1; ++r)
    std::memcpy(dest.ScanLine(y + r) + 4 * static_cast<ptrdiff_t>(x + x0), &rows[static_cast<size_t>(r) * w + x0],
                4 * static_cast<size_t>(x1 - x0));
  dest.Changed();
}

}  // namespace

std::string IEShortenCaption(TCanvas& canvas, const std::string& text, int32_t width, bool ellipsisAtStart) {
  const std::vector<size_t> starts = CharStarts(text);
  const int32_t len = static_cast<int32_t>(starts.size()) - 1;  // characters
  std::string s = text;
  for (int32_t k = 1; canvas.TextWidth(s) > width && len >= 2; ++k) {
    const int32_t keep = ellipsisAtStart ? len - k : len - k - 1;
    if (keep < 1) break;  // the remaining piece would be empty
    if (ellipsisAtStart)
      s = "..." + text.substr(starts[static_cast<size_t>(k)]);
    else
      s = text.substr(0, starts[static_cast<size_t>(keep)]) + "...";
  }
  return s;
}

// ---------------------------------------------------------------------------
// Layout

QSize TVizidAdMView::ClientSize() {
  // From the frame and the bars' extents: right also before the widget is shown.
  const QRect r = contentsRect();
  int w = r.width(), h = r.height();
  if (verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) w -= verticalScrollBar()->sizeHint().width();
  if (horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) h -= horizontalScrollBar()->sizeHint().height();
  return QSize(std::max(w, 0), std::max(h, 0));
}

int32_t TVizidAdMView::Columns() {
  if (fGridWidth == -1)
    return std::max<int32_t>(1, (ClientSize().width() - fHorizBorder) / std::max(1, fHorizBorder + fThumbWidth));
  return fGridWidth;
}

void TVizidAdMView::LayOut() {
  Lock g(fImageListLock);
  const int32_t columns = Columns();
  int32_t i = 0, r = 0;
  fContentWidth = fContentHeight = 0;
  for (auto& it : fItems) {
    it->X = i * (fThumbWidth + fHorizBorder);
    it->Y = r * (fThumbHeight + fVertBorder);
    if (fDisplayMode == mdGrid) {
      it->X += fHorizBorder;
      it->Y += fVertBorder;
    }
    it->Row = r;
    it->Col = i;
    fContentWidth = std::max(fContentWidth, it->X);
    fContentHeight = std::max(fContentHeight, it->Y);
    ++i;
    if (fDisplayMode == mdSingle) {
      i = 0;
    } else if (i == columns) {
      i = 0;
      ++r;
    }
  }
  fContentWidth += fThumbWidth + fHorizBorder;
  fContentHeight += fThumbHeight + fVertBorder;
}

QPoint TVizidAdMView::GetMaxViewXY() {
  return QPoint(std::max(fContentWidth - ClientSize().width(), 0), std::max(fContentHeight - ClientSize().height(), 0));
}

void TVizidAdMView::UpdateView(bool dropCache) {
  if (dropCache) UncheckCachedThumbnails();
  if (fLockPaint > 0 || fInUpdate || fDestroying) return;
  fInUpdate = true;
  ++fUpdateViewCount;
  LayOut();
  for (int pass = 0; pass < 9; ++pass) {
    const QSize before = ClientSize();
    const QPoint mx = GetMaxViewXY();
    const int32_t vx = std::clamp(fViewX, 0, mx.x()), vy = std::clamp(fViewY, 0, mx.y());
    if (vx != fViewX || vy != fViewY) {
      fViewX = vx;
      fViewY = vy;
      DoViewChange(0);
    }
    SetUpBar(true, mx.x());
    SetUpBar(false, mx.y());
    if (ClientSize() == before) break;
  }
  CallBitmapChangeEvents();
  fInUpdate = false;
  PublishVisibleKeys();
  viewport()->update();
}

void TVizidAdMView::SetUpBar(bool horizontal, int32_t maximum) {
  QScrollBar* bar = horizontal ? horizontalScrollBar() : verticalScrollBar();
  const bool wanted = fScrollBars == ssBoth || fScrollBars == (horizontal ? ssHorizontal : ssVertical);
  if (!wanted || maximum < 1) {
    if (horizontal)
      setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    else
      setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return;
  }
  const int32_t client = horizontal ? ClientSize().width() : ClientSize().height();
  const double scale = (static_cast<double>(client) + maximum - 1) / 65536.0;
  (horizontal ? fHScale : fVScale) = scale;
  const QSignalBlocker block(bar);
  bar->setRange(0, 65535);
  bar->setPageStep(std::max(1, static_cast<int>(client / scale)));
  bar->setSingleStep(1);
  bar->setValue(static_cast<int>((horizontal ? fViewX : fViewY) / scale));
  bar->setEnabled(true);
  if (horizontal)
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  else
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

// ---------------------------------------------------------------------------
// Origin and scrolling

void TVizidAdMView::SetViewX(int32_t x) {
  if (x == fViewX) return;
  fViewX = std::clamp(x, 0, GetMaxViewXY().x());
  MoveBars();
  PublishVisibleKeys();
  viewport()->update();
}

void TVizidAdMView::SetViewY(int32_t y) {
  if (y == fViewY) return;
  fViewY = std::clamp(y, 0, GetMaxViewXY().y());
  MoveBars();
  PublishVisibleKeys();
  viewport()->update();
}

void TVizidAdMView::SetViewXY(int32_t x, int32_t y) {
  if (x == fViewX && y == fViewY) return;
  const QPoint mx = GetMaxViewXY();
  fViewX = std::clamp(x, 0, mx.x());
  fViewY = std::clamp(y, 0, mx.y());
  MoveBars();
  PublishVisibleKeys();
  viewport()->update();
}

void TVizidAdMView::MoveBars() {
  if (fScrollBars == ssBoth || fScrollBars == ssHorizontal) {
    const QSignalBlocker b(horizontalScrollBar());
    horizontalScrollBar()->setValue(static_cast<int>(fViewX / fHScale));
  }
  if (fScrollBars == ssBoth || fScrollBars == ssVertical) {
    const QSignalBlocker b(verticalScrollBar());
    verticalScrollBar()->setValue(static_cast<int>(fViewY / fVScale));
  }
}

void TVizidAdMView::ScrollAction(bool horizontal, int action) {
  QScrollBar* bar = horizontal ? horizontalScrollBar() : verticalScrollBar();
  const TIEScrollBarParams& p = horizontal ? HScrollBarParams : VScrollBarParams;
  const int32_t line = p.LineSize == -1 ? (horizontal ? fThumbWidth + fHorizBorder : fThumbHeight + fVertBorder)
                                        : p.LineSize;
  const int32_t page = p.PageSize == -1 ? (horizontal ? ClientSize().width() : ClientSize().height()) : p.PageSize;
  const double scale = horizontal ? fHScale : fVScale;
  const int32_t cur = horizontal ? fViewX : fViewY;
  const int32_t mx = horizontal ? GetMaxViewXY().x() : GetMaxViewXY().y();
  int32_t v = cur;
  switch (action) {
    case QAbstractSlider::SliderSingleStepSub: v = cur - line; break;
    case QAbstractSlider::SliderSingleStepAdd: v = cur + line; break;
    case QAbstractSlider::SliderPageStepSub: v = cur - page; break;
    case QAbstractSlider::SliderPageStepAdd: v = cur + page; break;
    case QAbstractSlider::SliderToMinimum: v = 0; break;
    case QAbstractSlider::SliderToMaximum: v = mx; break;
    case QAbstractSlider::SliderMove:
      if (!p.TrackThumb && bar->isSliderDown()) return;
      v = static_cast<int32_t>(bar->sliderPosition() * scale);
      break;
    default: break;
  }
  const TUserActionScope userAction(*this);
  if (horizontal)
    SetViewX(v);
  else
    SetViewY(v);
  // The bar shows the origin, not where the step would have put it.
  bar->setSliderPosition(static_cast<int>((horizontal ? fViewX : fViewY) / scale));
  DoViewChange(0);
}

void TVizidAdMView::ScrollReleased(bool horizontal) {
  const TIEScrollBarParams& p = horizontal ? HScrollBarParams : VScrollBarParams;
  if (p.TrackThumb) return;
  QScrollBar* bar = horizontal ? horizontalScrollBar() : verticalScrollBar();
  const TUserActionScope userAction(*this);
  const double scale = horizontal ? fHScale : fVScale;
  if (horizontal)
    SetViewX(static_cast<int32_t>(bar->sliderPosition() * scale));
  else
    SetViewY(static_cast<int32_t>(bar->sliderPosition() * scale));
  DoViewChange(0);
}

void TVizidAdMView::wheelEvent(QWheelEvent* event) {
  // Touchpads send small deltas: a step is taken for every 120 accumulated.
  // A palette of one row scrolls sideways, by a cell per notch of either
  // wheel; a grid scrolls by rows.
  const bool oneRow = fDisplayMode == mdGrid && Columns() <= 0;
  const QPoint delta = event->angleDelta();
  fWheelAccum += oneRow && delta.y() == 0 ? delta.x() : delta.y();
  event->accept();
  const int32_t notches = fWheelAccum / 120;  // toward zero: the remainder waits for the next event
  if (notches == 0) return;
  fWheelAccum -= notches * 120;
  // One move for the whole event: the rows scrolled past are never published
  // as visible, so the loaders never start reads for them.
  const TUserActionScope userAction(*this);
  if (oneRow)
    SetViewX(fViewX - notches * (fThumbWidth + fHorizBorder));
  else
    SetViewY(fViewY - notches * (fThumbHeight + fVertBorder));
  DoViewChange(0);
}

void TVizidAdMView::resizeEvent(QResizeEvent* event) {
  TIEView::resizeEvent(event);
  UpdateView(false);
}

// ---------------------------------------------------------------------------
// Hit testing

int32_t TVizidAdMView::ImageAtGridPos(int32_t row, int32_t col) {
  int32_t columns = Columns();
  if (columns <= 0) columns = std::max(ImageCount(), 1);  // one row
  return col + row * columns;
}

int32_t TVizidAdMView::ImageAtPos(int32_t x, int32_t y) {
  if (fDisplayMode == mdSingle) return ImageCount() > 0 ? std::clamp(fPlayFrame, 0, ImageCount() - 1) : -1;
  const int32_t cw = fHorizBorder + fThumbWidth, ch = fVertBorder + fThumbHeight;
  if (cw <= 0 || ch <= 0 || x + fViewX < 0 || y + fViewY < 0) return -1;
  const int32_t row = (y + fViewY) / ch, col = (x + fViewX) / cw;
  if (fGridWidth == 0 && row > 0) return -1;
  const int32_t columns = Columns();
  if (columns > 0 && col >= columns) return -1;
  const int32_t index = ImageAtGridPos(row, col);
  Lock g(fImageListLock);
  TIEImageInfo* it = Item(index);
  if (!it) return -1;
  const int32_t cx = it->X - fViewX, cy = it->Y - fViewY;
  if (x < cx || x > cx + fThumbWidth - 1 || y < cy || y > cy + fThumbHeight - 1) return -1;
  return index;
}

bool TVizidAdMView::IsImageVisible(int32_t index) {
  Lock g(fImageListLock);
  TIEImageInfo* it = Item(index);
  if (!it) return false;
  const int32_t x = it->X - fViewX, y = it->Y - fViewY;
  return x <= width() - 1 && x + fThumbWidth - 1 >= 0 && y <= height() - 1 && y + fThumbHeight - 1 >= 0;
}

int32_t TVizidAdMView::ImageVisibility(int32_t index) {
  Lock g(fImageListLock);
  TIEImageInfo* it = Item(index);
  if (!it) return 0;
  const int32_t x = it->X - fViewX, y = it->Y - fViewY;
  const QSize c = ClientSize();
  return IERectInRectKind(0, 0, c.width() - 1, c.height() - 1, x, y, x + fThumbWidth - 1, y + fThumbHeight - 1);
}

// ---------------------------------------------------------------------------
// Painting

void TVizidAdMView::GridCellRange(int32_t cw, int32_t ch, int32_t count, int32_t& from, int32_t& to) {
  const int32_t ch2 = fThumbHeight + fVertBorder, cw2 = fThumbWidth + fHorizBorder;
  const int32_t columns = Columns();
  if (columns <= 0) {
    from = std::max(0, (fViewX - fHorizBorder) / std::max(1, cw2) - 1);
    to = std::min(count - 1, (fViewX + cw) / std::max(1, cw2) + 1);
  } else {
    const int32_t r0 = std::max(0, (fViewY - fVertBorder) / std::max(1, ch2) - 1);
    const int32_t r1 = (fViewY + ch) / std::max(1, ch2) + 1;
    from = std::min(count - 1, r0 * columns);
    to = static_cast<int32_t>(std::min<int64_t>(count - 1, int64_t(r1 + 1) * columns - 1));
  }
}

void TVizidAdMView::PaintView(QPainter& painter, const QRect& exposed) {
  // The back buffer counts device pixels and carries the screen's ratio, so
  // that drawing on it in the widget's units lands sharp; cells keep their layout.
  const double dpr = viewport()->devicePixelRatioF() > 0 ? viewport()->devicePixelRatioF() : 1.0;
  const int32_t cw = static_cast<int32_t>(std::lround(viewport()->width() * dpr));
  const int32_t ch = static_cast<int32_t>(std::lround(viewport()->height() * dpr));
  if (fLockPaint > 0 || cw <= 0 || ch <= 0) return;
  if (fBackBuffer.Width() != cw || fBackBuffer.Height() != ch) {
    // 32-bit rows: the painter draws on them directly (24-bit ones go through a copy).
    fBackBuffer.SetPixelFormat(pf32bit);
    fBackBuffer.SetSize(cw, ch);
  }
  fBackBuffer.Image().setDevicePixelRatio(dpr);
  if (dpr != fThumbRatio) {
    // Cached thumbnails were made for the device pixels of another ratio.
    if (fThumbRatio != 0) UncheckCachedThumbnails();
    fThumbRatio = dpr;
  }
  fInPaint = true;
  fPaintMadePixels = 0;
  fPaintDeferred = false;
  {
    // The thumbnails it makes are resampled here: the window waits on no
    // worker that waits for a processor.
    const TIEResampleOnThisThread alone;
    PaintThumbnails(fBackBuffer);
  }
  fPaintMadePixels = -1;
  fInPaint = false;
  if (fPaintDeferred) {
    // Cells left without their thumbnails: the next paint makes more, once
    // the window's other events have had their turn.
    QTimer::singleShot(0, this, [this] { viewport()->update(); });
  }
  if (dpr == 1.0) {
    painter.drawImage(exposed.topLeft(), fBackBuffer.Image(), exposed);
  } else {
    const QRectF source(exposed.x() * dpr, exposed.y() * dpr, exposed.width() * dpr, exposed.height() * dpr);
    painter.drawImage(QPointF(exposed.topLeft()), fBackBuffer.Image(), source);
  }
  if (!fCorrupted.empty() && !fRemovalPosted) {
    // Deleting fires events and callbacks: not from inside the paint.
    fRemovalPosted = true;
    QMetaObject::invokeMethod(this, [this] { RemoveCorruptedItems(); }, Qt::QueuedConnection);
  }
}

void TVizidAdMView::RemoveCorruptedItems() {
  fRemovalPosted = false;
  std::vector<uint64_t> keys;
  keys.swap(fCorrupted);
  bool any = false;
  for (uint64_t k : keys) {
    const int32_t i = IndexOfKey(k);
    if (i < 0) continue;
    DeleteImage(i);
    any = true;
  }
  if (any) viewport()->update();
}

void TVizidAdMView::PaintThumbnails(TBitmap& dest) {
  // The layout counts the widget's units (the rows may hold more device pixels).
  const double ratio = dest.Image().devicePixelRatio();
  const int32_t cw = static_cast<int32_t>(dest.Width() / ratio), ch = static_cast<int32_t>(dest.Height() / ratio);
  TCanvas& canvas = dest.Canvas();
  const TRect client{0, 0, cw, ch};
  // The background painter writes rows directly into 24-bit bitmaps only.
  TBitmap* rows = dest.PixelFormat() == pf24bit ? &dest : nullptr;
  DrawBackground(canvas, rows, client, client, fBackground, BackgroundStyle, ChessboardSize, ChessboardBrushStyle,
                 GradientEndColor);
  if (WallPaper.HasBitmap() && WallPaper.Width() > 0 && WallPaper.Height() > 0)
    IEDrawWallPaper(canvas, client, WallPaper.Bitmap(), WallPaperStyle);

  const int32_t count = ImageCount();
  ++fPaintSerial;
  if (count == 0) {
    Lock g(fImageListLock);
    fCellPixels.clear();
    return;
  }
  // The loader cancels and forgets what is not published as visible: the
  // cells of this paint first, before any of them is queued.
  PublishVisibleKeys();
  int32_t n = count;
  int32_t first = 0;
  if (fDisplayMode == mdSingle) {
    n = 1;
    fPlayFrame = std::clamp(fPlayFrame, 0, count - 1);
    first = fPlayFrame;
  }
  const bool savedAll = fAllDisplayed;
  fAllDisplayed = true;
  bool requested = false;
  int32_t firstVisible = -1, lastVisible = count - 1;
  int32_t drawn = 0;

  // The steps to walk: with a progress handler every item; else only the
  // rows that can be visible.
  int32_t from = 0, to = n - 1;
  if (!OnDrawProgress && fDisplayMode == mdGrid) GridCellRange(cw, ch, count, from, to);
  bool lastSet = false;
  for (int32_t k = from; k <= to; ++k) {
    const int32_t s = (first + k) % count;
    if (s >= ImageCount()) break;
    if (OnDrawProgress && n > 1) OnDrawProgress(this, static_cast<int>(int64_t(k) * 100 / n), s);
    if (IsImageVisible(s)) {
      if (firstVisible < 0) firstVisible = s;
      if (!HasStoredImage(s) && !HasCachedThumbnail(s)) {
        fAllDisplayed = false;
        requested = true;
        // A file is read by the loaders, never inside the paint: in display
        // order, the current item first, ahead of anything queued before; the
        // paint draws what is ready. Without loaders, and for what they do not
        // read (frames, images asked of the program), the read is at once.
        const bool now =
            ThreadPoolSize.load() <= 0 || !QueueImageLoad(s, s == fSelectedImage ? 0 : drawn);
        if (now && !ObtainImage(s) && RemoveCorrupted) {
          const uint64_t key = GetImageKey(s);
          if (key && std::find(fCorrupted.begin(), fCorrupted.end(), key) == fCorrupted.end())
            fCorrupted.push_back(key);
        }
      }
      const bool selected = s == fSelectedImage || (fEnableMultiSelect && fMultiSelectedSet.count(s) != 0);
      if (!HasStoredImage(s) && !HasCachedThumbnail(s)) fAllDisplayed = false;
      DrawThumbnailCell(dest, s, selected && VisibleSelection && fDisplayMode == mdGrid);
      if (fPaintDeferred) fAllDisplayed = false;
      ++drawn;
    } else if (firstVisible >= 0 && !lastSet) {
      lastVisible = s - 1;
      lastSet = true;
    }
  }
  if (firstVisible < 0) firstVisible = 0;
  {
    // The pixels of cells this paint did not draw leave memory.
    Lock g(fImageListLock);
    for (auto i = fCellPixels.begin(); i != fCellPixels.end();)
      i = i->second->Paint == fPaintSerial ? std::next(i) : fCellPixels.erase(i);
  }

  // Look-ahead: the items after the last visible one, queued behind it.
  const int32_t ahead = LookAhead.load();
  if (ahead > 0 && ThreadPoolSize.load() > 0 && lastVisible < count - 1) {
    std::vector<int32_t> wanted;
    {
      Lock g(fImageListLock);
      fLookAheadKeys.clear();
      const int32_t last = std::min<int64_t>(int64_t(lastVisible) + ahead, static_cast<int32_t>(fItems.size()) - 1);
      for (int32_t i = lastVisible + 1; i <= last; ++i) {
        TIEImageInfo& it = *fItems[static_cast<size_t>(i)];
        if (it.Image || it.CacheImage) continue;
        fLookAheadKeys.push_back(it.Key);
        wanted.push_back(i);
      }
    }
    for (int32_t i : wanted) QueueImageLoad(i, -1);
  }

  // Images far from the visible cells leave memory (their cached thumbnails stay).
  if (KeepLoadedDistance.load() >= 0) {
    const int32_t d = std::max(LookAhead.load(), KeepLoadedDistance.load());
    Lock g(fImageListLock);
    if (fImageList->ImageCount() > (lastVisible - firstVisible + 1) + 2 * d) {
      for (int32_t i = 0; i < static_cast<int32_t>(fItems.size()); ++i) {
        if (i >= firstVisible - d && i <= lastVisible + d) continue;
        TIEImageInfo& it = *fItems[static_cast<size_t>(i)];
        if (!it.Image || it.Modified || fImageList->CheckOutCount(it.Image) > 0) continue;
        const bool refetch =
            (!it.FileName.empty() && !it.Corrupted) || (it.ImageID >= 0 && (OnImageIDRequest || OnImageIDRequestEx));
        if (!refetch || !it.CacheImage || !it.CacheChecked) continue;
        fImageList->DeleteImage(it.Image);
        it.Image = nullptr;
      }
    }
  }
  if (OnDrawProgress && n > 1) OnDrawProgress(this, 100, 0);
  if (fAllDisplayed && (!savedAll || requested) && OnAllDisplayed) OnAllDisplayed(this);
}



namespace {
// What making a cell costs, counted as source pixels copied and resampled
// (kPaintThumbnailPixels): the image's own, or the cell's device pixels where
// they cost more: a soft shadow blurs, composes and resamples a plane larger
// than the cell, about eight times the cell's resampling, so a small image in
// a large shadowed cell is not free.
int64_t CellCost(const TIECellRecipe& r, int32_t iw, int32_t ih, int32_t m, int32_t o) {
  const double device = static_cast<double>(m) * o * r.Ratio * r.Ratio;
  const double cell = r.Shadow.Enabled ? device * 8 : device;
  return std::max(int64_t{iw} * ih, static_cast<int64_t>(std::min(cell, 1e15)));
}

// Where a cell made by r places an image of iw x ih: m x o units.
void CellFit(const TIECellRecipe& r, int32_t iw, int32_t ih, int32_t& m, int32_t& o) {
  int32_t mm = iw, oo = ih;
  if (r.Enlarge || iw > r.W || ih > r.A) IEFitSize(iw, ih, std::max(r.W, 1), std::max(r.A, 1), mm, oo);
  m = std::max(mm, 1);
  o = std::max(oo, 1);
}

// The image resampled straight to the device pixels of m x o units, and
// decorated; rect: the item's ImageRect.
void RenderCell(const TIECellRecipe& r, TIEBitmap& src, int32_t m, int32_t o, TIEBitmap& target, TRect& rect) {
  const double ratio = r.Ratio;
  const int32_t iw = src.Width(), ih = src.Height();
  const int32_t dm = std::max(1, static_cast<int32_t>(std::lround(m * ratio)));
  const int32_t dn = std::max(1, static_cast<int32_t>(std::lround(o * ratio)));
  const bool shrink1 = src.PixelFormat() == ie1g && (dm < iw || dn < ih);
  target.Allocate(dm, dn, shrink1 ? ie24RGB : src.PixelFormat());
  ResampleBitmap(&src, &target, shrink1 ? rfFastLinear : r.Filter, nullptr, {});
  TRect decorated{0, 0, dm, dn};
  TIEVSoftShadow shadow = r.Shadow;
  shadow.OffsetX = static_cast<int32_t>(std::lround(shadow.OffsetX * ratio));
  shadow.OffsetY = static_cast<int32_t>(std::lround(shadow.OffsetY * ratio));
  shadow.Radius *= ratio;
  DecorateThumbnail(target, dm, dn, static_cast<int32_t>(std::lround(std::min(r.W, r.H) * ratio)), r.CornerDivisor,
                    shadow, decorated);
  rect = ratio == 1.0 ? decorated
                      : TRect{static_cast<int32_t>(decorated.Left / ratio), static_cast<int32_t>(decorated.Top / ratio),
                              static_cast<int32_t>(std::lround(decorated.Right / ratio)),
                              static_cast<int32_t>(std::lround(decorated.Bottom / ratio))};
}
}  // namespace

TIECellRecipe TVizidAdMView::CellRecipe(bool withCaptions) {
  int32_t upper = UpperGap(), bottom = BottomGap();
  if (withCaptions && fShowText) {
    // As TIEMText::SetCaption grows the gaps (a font's height is the same for every text).
    TCanvas& c = MeasureCanvas();
    c.Font = TopTextFont;
    upper = std::max(fUpperGap, c.TextHeight("X") + 2);
    c.Font = InfoTextFont;
    const int32_t h = c.TextHeight("X");
    bottom = std::max(fBottomGap, fStyle == iemsACD ? h + 4 : h + 2);
  }
  const double dpr = viewport()->devicePixelRatioF();
  return RecipeOf(fThumbWidth, fThumbHeight, fThumbHeight - bottom - upper, dpr > 0 ? dpr : 1.0);
}

TIECellRecipe TVizidAdMView::RecipeOf(int32_t w, int32_t h, int32_t a, double ratio) const {
  TIECellRecipe r;
  r.W = w;
  r.H = h;
  r.A = a;
  r.Ratio = ratio;
  r.Enlarge = fEnlargeSmallImages;
  r.Filter = fThumbnailDisplayFilter;
  r.CornerDivisor = ThumbnailCornerDivisor;
  r.Shadow = SoftShadow;
  return r;
}

std::unique_ptr<TIECellThumbnail> TVizidAdMView::MakeCellThumbnail(const TIECellRecipe& recipe, TIEBitmap& image) {
  if (image.Width() < 1 || image.Height() < 1) return nullptr;
  auto t = std::make_unique<TIECellThumbnail>();
  t->Recipe = recipe;
  t->ImageWidth = image.Width();
  t->ImageHeight = image.Height();
  int32_t m, o;
  CellFit(recipe, image.Width(), image.Height(), m, o);
  RenderCell(recipe, image, m, o, t->Bitmap, t->Rect);
  return t;
}

int32_t TVizidAdMView::HeldCellPixels() {
  Lock g(fImageListLock);
  return static_cast<int32_t>(fCellPixels.size());
}

TVizidAdMView::TCellPixels* TVizidAdMView::CellPixels(TIEVirtualImage* image) {
  auto found = fCellPixels.find(image);
  if (found == fCellPixels.end()) {
    auto p = std::make_unique<TCellPixels>();
    fCacheList->CopyToBitmap(image, &p->Bitmap);
    TIEBitmap& b = p->Bitmap;
    const int32_t w = b.Width(), h = b.Height();
    if (w <= 0 || h <= 0) return nullptr;
    if (b.PixelFormat() == ie24RGB && !(b.HasAlphaChannel() && !b.GetAlphaChannel()->Full)) {
      p->Opaque.resize(static_cast<size_t>(w) * h);
      for (int32_t r = 0; r < h; ++r) {
        const uint8_t* s = b.GetScanline(r);
        uint32_t* d = &p->Opaque[static_cast<size_t>(r) * w];
        for (int32_t c = 0; c < w; ++c, s += 3)
          d[c] = 0xFF000000u | (uint32_t{s[2]} << 16) | (uint32_t{s[1]} << 8) | s[0];
      }
    }
    found = fCellPixels.emplace(image, std::move(p)).first;
  }
  found->second->Paint = fPaintSerial;
  return found->second.get();
}

void TVizidAdMView::DrawThumbnailCell(TBitmap& dest, int32_t index, bool selected) {
  TCanvas& canvas = dest.Canvas();
  int32_t x, y;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it) return;
    x = it->X - fViewX;
    y = it->Y - fViewY;
  }
  int32_t w = fThumbWidth, h = fThumbHeight;
  const int32_t upper = UpperGap(), bottom = BottomGap();
  if (OnBeforeImageDraw) OnBeforeImageDraw(this, index, x, y, &canvas);
  if (OnBeforeImageDrawEx) {
    TRect r{0, 0, w, h};
    OnBeforeImageDrawEx(this, index, x, y, &dest, r);
    w = r.Right - r.Left;
    h = r.Bottom - r.Top;
    x += r.Left;
    y += r.Top;
  }
  TColor c;
  int32_t ix = x, iy = y, m = 0, o = 0;
  bool hasImage = false;
  TRect imageRect{0, 0, 0, 0};
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it) return;
    const TIEMText& bottomText = it->Texts->Bottom;
    int32_t hb = 0;
    if (fShowText && !bottomText.Caption().empty()) {
      canvas.Font = bottomText.Font;
      hb = canvas.TextHeight(bottomText.Caption());
    }
    const int32_t a = h - bottom - upper - hb;
    c = selected && fSelectionStyle == iessACD ? SelectionFillColor
        : DrawImageBackground                  ? it->Background
                                               : ThumbnailsBackground;
    const TRect cell{x, y, x + w, y + h};
    auto place = [&](int32_t mm, int32_t oo) {
      m = mm;
      o = oo;
      ix = x + std::abs(w - m) / 2;
      iy = y + upper + std::abs(a - o) / 2;
    };
    // A cached opaque thumbnail goes into 32-bit rows by whole rows.
    // Thumbnails are made and cached at device pixels: on a screen of ratio 2
    // a cell shows twice the pixels of its size in the widget's units.
    // The cache holds thumbnails made at one ratio (fThumbRatio): a paint into
    // rows of another ratio (a bitmap of the widget's units while the screen
    // is doubled) places them by their own ratio and caches nothing it makes.
    const double ratio = dest.Image().devicePixelRatio() > 0 ? dest.Image().devicePixelRatio() : 1.0;
    if (fThumbRatio == 0) fThumbRatio = ratio;
    const double cacheRatio = fThumbRatio;
    auto logical = [cacheRatio](int32_t v) {
      return std::max(1, static_cast<int32_t>(std::lround(v / cacheRatio)));
    };
    // The cell as this paint makes it. A cached thumbnail made for another
    // cell (another size, look or ratio of device pixels: the layout changed
    // since) is dropped here, where the cell is known, and made again. While
    // playing, what an item holds for another cell (cached or made ahead)
    // stays: each frame shows once a loop in the one large cell, drawn
    // without caching, and the cells of the layout played from show again
    // at once when play stops.
    const TIECellRecipe recipe = RecipeOf(w, h, a, ratio);
    bool keepHeld = false;
    if (it->CacheImage) {
      TIECellRecipe cached = recipe;
      cached.Ratio = cacheRatio;
      const bool stale = it->CacheRecipe != cached ||
                         (it->Image && (it->CacheImageWidth != fImageList->GetImageWidth(it->Image) ||
                                        it->CacheImageHeight != fImageList->GetImageHeight(it->Image)));
      if (!stale) {
        it->CacheChecked = true;
      } else if (fPlaying && it->Image) {
        keepHeld = true;
      } else {
        DropCacheImage(*it);
        // Without its image the item shows nothing until the next paint asks for it.
        if (!it->Image) fPaintDeferred = true;
      }
    }
    const bool fromCache = it->CacheImage != nullptr && !keepHeld;
    TCellPixels* pixels = nullptr;
    bool copyRows = false;
    if (fromCache) {
      place(logical(fCacheList->GetImageWidth(it->CacheImage)), logical(fCacheList->GetImageHeight(it->CacheImage)));
      pixels = CellPixels(it->CacheImage);
      copyRows = pixels && !pixels->Opaque.empty() && dest.PixelFormat() == pf32bit &&
                 dest.Image().devicePixelRatio() == 1.0 && pixels->Bitmap.Width() == m && pixels->Bitmap.Height() == o;
    }
    // Such an image inside a solid cell: the four fills around it below give
    // the pixels that filling the whole cell first would.
    const bool fillAroundOnly = copyRows && FillThumbnail && ThumbnailsBackgroundStyle == iebsSolid && ix >= x &&
                                iy >= y && ix + m <= x + w && iy + o <= y + h;
    // One painter for the cell's fills, lines and captions (the callbacks draw outside it).
    const HeldPainter held(canvas);
    if (FillThumbnail && !fillAroundOnly)
      DrawBackground(canvas, dest.PixelFormat() == pf24bit ? &dest : nullptr, cell, cell, c, ThumbnailsBackgroundStyle,
                     ChessboardSize, ChessboardBrushStyle, GradientEndColor);
    TRect rect{0, 0, 0, 0};  // where a thumbnail made here places the image
    if (it->Image && !fromCache) {
      const int32_t iw = fImageList->GetImageWidth(it->Image), ih = fImageList->GetImageHeight(it->Image);
      int32_t mm, oo;
      CellFit(recipe, iw, ih, mm, oo);
      place(mm, oo);
      TIEBitmap target;
      bool made = false, deferred = false;
      // A thumbnail a worker made for this image and this cell: the large
      // image is neither copied nor resampled here.
      std::unique_ptr<TIECellThumbnail> ready = std::move(it->ReadyThumbnail);
      const bool readyFits = ready && ready->Recipe == recipe && ready->ImageWidth == iw &&
                             ready->ImageHeight == ih && ready->Bitmap.Width() > 0;
      if (ready && !readyFits && fPlaying) {
        // Made for the layout played from: kept for it.
        it->ReadyThumbnail = std::move(ready);
        keepHeld = true;
      }
      if (readyFits) {
        ready->Bitmap.MoveImageTo(&target);
        rect = ready->Rect;
        made = true;
      } else if (fPaintMadePixels >= 0 && ThumbnailCaching && ratio == cacheRatio && !keepHeld &&
                 ThreadPoolSize.load() > 0 &&
                 ((!it->FileName.empty() && fLoadRecipe && *fLoadRecipe == recipe &&
                   int64_t{iw} * ih <= kPaintThumbnailPixels) ||
                  (CellCost(recipe, iw, ih, m, o) > kPaintThumbnailPixels &&
                   fImageList->CheckOutCount(it->Image) == 0))) {
        // An item the loaders read, stored before its cell changed, or an
        // image whose cell costs more than a paint's share (a large scan
        // whose cell no worker made, or made for another layout): the
        // loader thread makes the cell as a finished read does, and the
        // window repaints then.
        if (ready) it->ReadyThumbnail = std::move(ready);
        QueueCell(it->Key, recipe);
        fAllDisplayed = false;
        deferred = true;
      } else if (fPaintMadePixels >= kPaintThumbnailPixels && ThumbnailCaching && ratio == cacheRatio) {
        // The widget's paint has made its share: this cell waits for the
        // next paint (many new cells never make one long event), which
        // draws the cells made here from the cache. (Where nothing is
        // cached, every paint makes every cell.)
        if (ready) it->ReadyThumbnail = std::move(ready);
        fPaintDeferred = deferred = true;
      } else {
        if (fPaintMadePixels >= 0) fPaintMadePixels += CellCost(recipe, iw, ih, m, o);
        TIEBitmap src;
        fImageList->CopyToBitmap(it->Image, &src);
        if (src.Width() > 0 && src.Height() > 0) {
          RenderCell(recipe, src, m, o, target, rect);
          ++fPaintMadeCells;
          made = true;
        }
      }
      if (made) {
        // The rectangle goes with the thumbnail a played frame keeps.
        if (!keepHeld) it->ImageRect = rect;
        BlitThumbnail(target, dest, ix, iy, EnableAlphaChannel, m, o);
        if (ThumbnailCaching && ratio == cacheRatio && !keepHeld) {
          it->CacheImage = fCacheList->AddImage(&target);
          it->CacheChecked = true;
          it->CacheRecipe = recipe;
          it->CacheImageWidth = iw;
          it->CacheImageHeight = ih;
          fCacheList->SetOriginalWidth(it->CacheImage, fImageList->GetOriginalWidth(it->Image));
          fCacheList->SetOriginalHeight(it->CacheImage, fImageList->GetOriginalHeight(it->Image));
        }
      }
      hasImage = !deferred;
    } else if (fromCache) {
      if (copyRows) {
        CopyOpaqueRows(pixels->Opaque, m, o, dest, ix, iy);
      } else if (pixels) {
        BlitThumbnail(pixels->Bitmap, dest, ix, iy, true, m, o);
      }
      hasImage = true;
    }
    imageRect = keepHeld ? rect : it->ImageRect;
    if (hasImage) {
      if (ThumbnailsInternalBorder) {
        canvas.Pen.Color = ThumbnailsInternalBorderColor;
        canvas.Pen.Width = 1;
        canvas.Pen.Style = psSolid;
        canvas.Pen.Mode = pmCopy;
        canvas.Brush.Style = bsClear;
        canvas.Rectangle(ix + imageRect.Left, iy + imageRect.Top, ix + imageRect.Right, iy + imageRect.Bottom);
      }
      if (FillThumbnail) {
        canvas.Brush.Style = bsSolid;
        canvas.Brush.Color = c;
        canvas.FillRect(TRect{x, y, ix, y + h});
        canvas.FillRect(TRect{ix + m, y, x + w, y + h});
        canvas.FillRect(TRect{ix, y, ix + m, iy});
        canvas.FillRect(TRect{ix, iy + o, ix + m, y + h});
      }
    }

    // Captions.
    int32_t strip = 0;
    if (fShowText) {
      auto prepare = [&](const TIEMText& t) {
        canvas.Font = t.Font;
        canvas.Brush.Style = t.BackgroundStyle;
        if (selected && fSelectionStyle == iessACD) {
          canvas.Font.Color = SelectionTextColor;
          if (t.BackgroundStyle != bsClear) canvas.Brush.Color = SelectionFillColor;
        } else if (t.BackgroundStyle != bsClear) {
          canvas.Brush.Color = t.Background;
        }
      };
      const TIEMText& top = it->Texts->Top;
      if (!top.Caption().empty()) {
        prepare(top);
        const std::string s = IEShortenCaption(canvas, top.Caption(), w, top.EllipsisAtStart);
        const int32_t th = canvas.TextHeight(s);
        if (fStyle == iemsFlat && top.BackgroundStyle != bsSolid) canvas.FillRect(TRect{x, y, x + w, y + th});
        canvas.TextOut(x + (w - canvas.TextWidth(s)) / 2, y, s);
      }
      if (!bottomText.Caption().empty()) {
        prepare(bottomText);
        const std::string s = IEShortenCaption(canvas, bottomText.Caption(), w, bottomText.EllipsisAtStart);
        if (fStyle == iemsFlat && bottomText.BackgroundStyle == bsSolid)
          canvas.FillRect(TRect{x, y + h - bottom - hb, x + w, y + h - bottom});
        canvas.TextOut(x + (w - canvas.TextWidth(s)) / 2, y + h - bottom - hb, s);
      }
      const TIEMText& info = it->Texts->Info;
      if (!info.Caption().empty()) {
        prepare(info);
        const std::string s = IEShortenCaption(canvas, info.Caption(), w, info.EllipsisAtStart);
        const int32_t t = canvas.TextHeight(s);
        if (info.BackgroundStyle == bsSolid) canvas.FillRect(TRect{x, y + h - t - 1, x + w, y + h});
        canvas.TextOut(x + (w - canvas.TextWidth(s) - 2) / 2 + 1, y + h - t - 1, s);
        strip = t + 3;
      }
    }
    if (fStyle == iemsACD) {
      if (hasImage) IEDraw3DFrame(canvas, ix, iy, ix + m - 1, iy + o - 1, 0x808080, clWhite);
      if (upper + bottom > 0 || hb > 0) IEDraw3DFrame(canvas, x, y, x + w - 1, y + h - strip - 1, clWhite, clBlack);
      if (strip > 0) IEDraw3DFrame(canvas, x, y + h - strip + 2, x + w - 1, y + h - 1, 0x808080, clWhite);
    }
  }
  if (OnImageDraw) OnImageDraw(this, index, x, y, &canvas);
  if (OnImageDraw2) OnImageDraw2(this, index, x, y, TRect{ix, iy, ix + m, iy + o}, &canvas);

  std::optional<HeldPainter> held;
  if (ThumbnailsBorderWidth > 0 || selected) held.emplace(canvas);
  if (ThumbnailsBorderWidth > 0) {
    canvas.Pen.Width = 1;
    canvas.Pen.Color = ThumbnailsBorderColor;
    canvas.Pen.Style = psSolid;
    canvas.Pen.Mode = pmCopy;
    canvas.Brush.Style = bsClear;
    for (int32_t i = 1; i <= ThumbnailsBorderWidth; ++i) {
      if (ThumbnailCornerDivisor > 0) {
        const int32_t r = std::min(w, h) / ThumbnailCornerDivisor;
        canvas.RoundRect(x - i, y - i, x + w + i, y + h + i, r, r);
      } else {
        canvas.Rectangle(x - i, y - i, x + w + i, y + h + i);
      }
    }
  }
  if (selected && fSelectionStyle != iessACD && !OnBeforeImageDrawEx) {
    const int32_t n = hasFocus() ? SelectionWidth : UnfocusedSelectionWidth;
    if (SelectionAntialiased) {
      TIECanvas ie(&canvas, true, true);
      ie.Pen().SetColor(SelectionColor);
      ie.Pen().SetWidth(static_cast<float>(n));
      ie.Pen().SetStyle(psSolid);
      ie.Brush().SetStyle(bsClear);
      ie.RoundRect(x - n / 2, y - n / 2, x + w + n / 2 - 1, y + h + n / 2 - 1, 4, 4);
    } else {
      canvas.Pen.Width = 1;
      canvas.Pen.Color = SelectionColor;
      canvas.Pen.Style = psSolid;
      canvas.Pen.Mode = pmCopy;
      canvas.Brush.Style = bsClear;
      for (int32_t i = 1; i <= n; ++i) canvas.Rectangle(x - i, y - i, x + w + i, y + h + i);
    }
  }
}
