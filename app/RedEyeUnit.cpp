/*
 * Takes the red out of the pixels under an elliptical mask, working on a 24-bit copy of the
 * Easel's image that goes back only on acceptance. PrepareWorking makes the copy and its thumbnail
 * before FormShow resets the mask, the scroll bars and the history. The two picture widgets paint
 * from the form's fields and hand mouse positions back to it. The mask lives in the coordinates of
 * the scrolled pane, so the scroll position is added before pixels are touched. Reductions are
 * recorded as pixel patches, which undo and redo write into the same copy.
 */
#include "app/RedEyeUnit.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "platform/graphics/bitmap.h"
#include "views/iewindowutils.h"
#include "views/vizidadview.h"

TRedEyeForm* RedEyeForm = nullptr;

// ---------------------------------------------------------------------------
// The pixel rule

void ReduceRedEyePixels(uint8_t* pixels, int64_t count, bool useHue, TColor hue) {
  // ColorToRGB turns a system colour into plain channels first. A sixth of each is added later, so
  // the tint is at most 255 / 6 = 42 per channel.
  const TColor rgb = ColorToRGB(hue);
  const int tr = GetRValue(rgb) / 6, tg = GetGValue(rgb) / 6, tb = GetBValue(rgb) / 6;
  uint8_t* p = pixels;
  for (int64_t i = 0; i < count; ++i, p += 3) {
    // Bytes run blue, green, red. A zero blue or green counts as 1, so a pixel of (0, 0, 2) passes
    // the test below (8 > 6) and becomes (1, 1, 1). A pixel that fails the test is skipped before
    // the write, so its zeros stay zeros.
    int b = p[0] ? p[0] : 1;
    int g = p[1] ? p[1] : 1;
    int r = p[2];
    // R / ((G + B) / 2) > 1.5 in exact integers.
    if (4 * r <= 3 * (g + b)) continue;
    // Red falls to the mean of the other two, which leaves a dark neutral pupil. With blue 60,
    // green 60 and red 200 the test is 800 > 360 and red becomes 60; a maroon hue (128, 0, 0) then
    // lifts it to 60 + 21 = 81.
    r = (g + b) / 2;
    if (useHue) {
      r = std::min(255, r + tr);
      g = std::min(255, g + tg);
      b = std::min(255, b + tb);
    }
    p[0] = static_cast<uint8_t>(b);
    p[1] = static_cast<uint8_t>(g);
    p[2] = static_cast<uint8_t>(r);
  }
}

void ReduceRedEyePixels(TBitmap& bitmap, bool useHue, TColor hue) {
  // The pixel rule steps three bytes at a time, so a bitmap of another format is left as it is,
  // without an error.
  if (bitmap.PixelFormat() != pf24bit) return;
  for (int y = 0; y < bitmap.Height(); ++y) ReduceRedEyePixels(bitmap.ScanLine(y), bitmap.Width(), useHue, hue);
}

void RedEyeEllipseSpan(int32_t w, int32_t h, int32_t j, int32_t& from, int32_t& to) {
  // The span is half open, from included and to excluded. A row outside the box, or an empty box,
  // gives 0, 0, which callers see as nothing to do.
  from = to = 0;
  if (w <= 0 || h <= 0 || j < 0 || j >= h) return;
  // Pixel centres inside the ellipse that touches the box's four sides.
  const double rx = w / 2.0, ry = h / 2.0;
  // The row's centre is scaled so that the ellipse's top and bottom lie at -1 and 1. For a 4 x 4
  // box, row 0 gives -0.75 and a half width of about 1.32, so the span is 1 to 3; row 1 gives
  // -0.25 and the full 0 to 4.
  const double dy = (j + 0.5 - ry) / ry;
  const double rest = 1.0 - dy * dy;
  if (rest < 0) return;
  const double half = rx * std::sqrt(rest);
  // A pixel counts when its centre, at x + 0.5, is inside. That is why 0.5 is taken off before
  // rounding up on the left and down on the right, and why 1 is added to make the right end
  // exclusive.
  from = std::max<int32_t>(0, static_cast<int32_t>(std::ceil(rx - half - 0.5)));
  to = std::min<int32_t>(w, static_cast<int32_t>(std::floor(rx + half - 0.5)) + 1);
  if (to < from) to = from;
}

// ---------------------------------------------------------------------------
// History

namespace {

TRedEyeRect Intersect(const TRedEyeRect& a, const TRedEyeRect& b) {
  // Right and bottom edges are exclusive, so rectangles that merely share an edge have no common
  // pixels and give an empty result.
  const int32_t x0 = std::max(a.X, b.X), y0 = std::max(a.Y, b.Y);
  const int32_t x1 = std::min(a.X + a.W, b.X + b.W), y1 = std::min(a.Y + a.H, b.Y + b.H);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

bool OverlapOrTouch(const TRedEyeRect& a, const TRedEyeRect& b) {
  // The <= makes neighbours count as well: {0, 0, 10, 10} and {10, 0, 5, 10} share no pixel but
  // become one region of 15 x 10.
  return a.X <= b.X + b.W && b.X <= a.X + a.W && a.Y <= b.Y + b.H && b.Y <= a.Y + a.H;
}

TRedEyeRect Union(const TRedEyeRect& a, const TRedEyeRect& b) {
  const int32_t x0 = std::min(a.X, b.X), y0 = std::min(a.Y, b.Y);
  const int32_t x1 = std::max(a.X + a.W, b.X + b.W), y1 = std::max(a.Y + a.H, b.Y + b.H);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Rectangles that overlap or touch become their bounding box, until none do.
void MergeRects(std::vector<TRedEyeRect>& rects) {
  // Empty rectangles go first, since a bounding box with one of them would stretch to its
  // meaningless position.
  rects.erase(std::remove_if(rects.begin(), rects.end(), [](const TRedEyeRect& r) { return r.Empty(); }),
              rects.end());
  bool merged = true;
  while (merged) {
    merged = false;
    for (size_t i = 0; i < rects.size() && !merged; ++i)
      for (size_t j = i + 1; j < rects.size(); ++j)
        if (OverlapOrTouch(rects[i], rects[j])) {
          // The grown box may now reach rectangles that were already compared, so the search
          // starts over. Each merge removes one entry, so the loop ends. The rectangles left are
          // disjoint, which lets Push treat them one by one without storing a pixel twice.
          rects[i] = Union(rects[i], rects[j]);
          rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
          break;
        }
  }
}

size_t RectBytes(const TRedEyeRect& r) { return static_cast<size_t>(r.W) * 3 * static_cast<size_t>(r.H); }

// The pixels of a rectangle of a pf24bit bitmap, row after row.
std::vector<uint8_t> ReadRect(const TBitmap& b, const TRedEyeRect& r) {
  // The result is packed at three bytes a pixel with no row padding, unlike a bitmap's scan lines.
  // The rectangle must lie inside the bitmap, as nothing is clipped here.
  std::vector<uint8_t> out(RectBytes(r));
  const size_t row = static_cast<size_t>(r.W) * 3;
  for (int32_t j = 0; j < r.H; ++j) std::memcpy(out.data() + row * j, b.ScanLine(r.Y + j) + 3 * size_t(r.X), row);
  return out;
}

void WriteRect(TBitmap& b, const TRedEyeRect& r, const std::vector<uint8_t>& pixels) {
  // Counterpart of ReadRect: pixels must be the packed rows of exactly this rectangle.
  const size_t row = static_cast<size_t>(r.W) * 3;
  for (int32_t j = 0; j < r.H; ++j) std::memcpy(b.ScanLine(r.Y + j) + 3 * size_t(r.X), pixels.data() + row * j, row);
}

// Copies the part of src (covering srcRect) that lies in dstRect into dst (covering dstRect).
void CopyOverlap(const std::vector<uint8_t>& src, const TRedEyeRect& srcRect, std::vector<uint8_t>& dst,
                 const TRedEyeRect& dstRect) {
  const TRedEyeRect o = Intersect(srcRect, dstRect);
  if (o.Empty()) return;
  const size_t n = static_cast<size_t>(o.W) * 3;
  for (int32_t y = o.Y; y < o.Y + o.H; ++y) {
    // Both buffers are packed, so a pixel's offset is its row within the buffer's own rectangle
    // times that rectangle's width, plus its column. With a rectangle {10, 20, 5, 5}, the image
    // pixel (12, 21) is at (1 * 5 + 2) * 3 = 21.
    const uint8_t* s = src.data() + (static_cast<size_t>(y - srcRect.Y) * srcRect.W + (o.X - srcRect.X)) * 3;
    uint8_t* d = dst.data() + (static_cast<size_t>(y - dstRect.Y) * dstRect.W + (o.X - dstRect.X)) * 3;
    std::memcpy(d, s, n);
  }
}

// The part of a rectangle's pixels inside sub.
std::vector<uint8_t> Crop(const std::vector<uint8_t>& pixels, const TRedEyeRect& r, const TRedEyeRect& sub) {
  // sub is expected to lie inside r; bytes of sub outside r would stay zero.
  std::vector<uint8_t> out(RectBytes(sub));
  CopyOverlap(pixels, r, out, sub);
  return out;
}

}  // namespace

void TRedEyeHistory::Clear() {
  fSteps.clear();
  fNames.clear();
  fPosition = 0;
}

void TRedEyeHistory::Start() {
  // Clear leaves no snapshot at all, whereas Start leaves one, the image as it is now. Undo needs
  // two entries, so it does nothing until the first Push.
  Clear();
  fNames.push_back("Image0");
}

void TRedEyeHistory::Push(const TBitmap& working, const TRedEyeRect& area, const std::vector<uint8_t>& before) {
  // Entry 0 of fNames is the newest snapshot, and fSteps[i] holds the patches between snapshot i
  // and the older i + 1, so there is one step fewer than names. The step is built in full before
  // either list changes, so running out of memory while building it leaves the history as it was.
  std::vector<TPatch> step;
  if (!fNames.empty()) {
    // The new snapshot can differ from the newest one only in the changed
    // area and where the steps between the newest and the shown one lie.
    std::vector<TRedEyeRect> regions{area};
    // A push after some undos does not discard the undone snapshots; the new one goes in front of
    // them. With Image0 to Image2 and Image0 shown, a change becomes Image3, and its step leads
    // from Image2 to Image3. Undo then shows Image2, not Image0.
    for (int32_t i = 0; i < fPosition; ++i)
      for (const TPatch& p : fSteps[static_cast<size_t>(i)]) regions.push_back(p.R);
    MergeRects(regions);
    for (const TRedEyeRect& r : regions) {
      // The newest snapshot's pixels in r: the shown one's (the working
      // image before the change), then each newer step's over them.
      std::vector<uint8_t> newest = ReadRect(working, r);
      // working already holds the change, so the old pixels of the changed area are laid over what
      // was read from it.
      CopyOverlap(before, area, newest, r);
      // The walk goes from the step next to the shown snapshot towards step 0. Where patches
      // overlap, the newest pixels are thus written last and win.
      for (int32_t i = fPosition - 1; i >= 0; --i)
        for (const TPatch& p : fSteps[static_cast<size_t>(i)]) CopyOverlap(p.Newer, p.R, newest, r);
      std::vector<uint8_t> now = ReadRect(working, r);
      // Only the box of the pixels that differ is kept.
      int32_t x0 = r.W, y0 = r.H, x1 = -1, y1 = -1;
      // Both buffers cover the same region, so one offset serves for both. The box starts inside
      // out, and x1 stays at -1 when no pixel differs.
      for (int32_t j = 0; j < r.H; ++j)
        for (int32_t i = 0; i < r.W; ++i) {
          const size_t k = (static_cast<size_t>(j) * r.W + i) * 3;
          if (std::memcmp(&newest[k], &now[k], 3) != 0) {
            x0 = std::min(x0, i), x1 = std::max(x1, i);
            y0 = std::min(y0, j), y1 = std::max(y1, j);
          }
        }
      // A region without differences gets no patch. The step is stored even if it ends up with no
      // patches, so that names and steps stay in line; undoing it succeeds and changes no pixels.
      if (x1 < 0) continue;
      const TRedEyeRect d{r.X + x0, r.Y + y0, x1 - x0 + 1, y1 - y0 + 1};
      // The patch keeps the pixels of both sides, so it can be applied in either direction without
      // any full copy of the image.
      step.push_back({d, Crop(now, r, d), Crop(newest, r, d)});
    }
  }
  // A full history loses its oldest snapshot together with the step that led back to it. Image0 is
  // then gone, which ChangedFromStart notices by the last name.
  if (Count() > kMaxEntries - 1) {
    fNames.pop_back();
    if (!fSteps.empty()) fSteps.pop_back();
  }
  const std::string name = "Image" + std::to_string(Count());
  // The very first name has no older neighbour, so it gets no step.
  if (!fNames.empty()) fSteps.push_front(std::move(step));
  fNames.push_front(name);
  fPosition = 0;
}

bool TRedEyeHistory::Undo(TBitmap& working, TRedEyeRect* changed) {
  // The last entry is the oldest snapshot, and there is no step beyond it.
  if (fPosition + 1 >= Count()) return false;
  TRedEyeRect box;
  // The step at fPosition links the shown snapshot to the next older one, so its older pixels are
  // written. Its patches are disjoint, so their order does not matter.
  for (const TPatch& p : fSteps[static_cast<size_t>(fPosition)]) {
    WriteRect(working, p.R, p.Older);
    box = box.Empty() ? p.R : Union(box, p.R);
  }
  ++fPosition;
  // changed is the bounding box of the patches and stays empty when the step has none, although
  // the position has still moved.
  if (changed) *changed = box;
  return true;
}

bool TRedEyeHistory::Redo(TBitmap& working, TRedEyeRect* changed) {
  if (fPosition <= 0) return false;
  // The position moves first here, because the step towards the newer snapshot is the one stored
  // at fPosition - 1.
  --fPosition;
  TRedEyeRect box;
  for (const TPatch& p : fSteps[static_cast<size_t>(fPosition)]) {
    WriteRect(working, p.R, p.Newer);
    box = box.Empty() ? p.R : Union(box, p.R);
  }
  if (changed) *changed = box;
  return true;
}

bool TRedEyeHistory::ChangedFromStart() const {
  if (fNames.empty()) return false;
  // Once the opening snapshot has been dropped from a full history, no undo can reach it, so the
  // image counts as changed.
  if (fNames.back() != "Image0") return true;
  // The steps from the shown snapshot back to the first.
  for (size_t i = static_cast<size_t>(fPosition); i < fSteps.size(); ++i)
    if (!fSteps[i].empty()) return true;
  return false;
}

int64_t TRedEyeHistory::Bytes() const {
  int64_t n = 0;
  // Buffers count with their capacity, the memory they really hold, which can be more than their
  // size.
  for (const auto& step : fSteps)
    for (const TPatch& p : step)
      n += static_cast<int64_t>(p.Newer.capacity() + p.Older.capacity() + sizeof(TPatch));
  return n;
}

// ---------------------------------------------------------------------------
// The working image and the navigator widgets

TRedEyeImage::TRedEyeImage(TRedEyeForm* form, QWidget* parent) : QWidget(parent), fForm(form) {
  setObjectName(QStringLiteral("Image1"));
  // Without tracking, Qt sends move events only while a button is down, and the cursor could not
  // show what a press on the mask would do.
  setMouseTracking(true);
}

QSize TRedEyeImage::sizeHint() const {
  const TBitmap* w = fForm->Working();
  return w ? QSize(w->Width(), w->Height()) : QSize(0, 0);
}

void TRedEyeImage::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QRect exposed = event->rect();
  p.fillRect(exposed, palette().color(QPalette::Window));
  if (const TBitmap* w = fForm->Working()) {
    // Just the exposed part is drawn, which keeps scrolling and mask dragging quick on a large
    // image.
    const QRect part = exposed & QRect(0, 0, w->Width(), w->Height());
    if (!part.isEmpty()) p.drawImage(part.topLeft(), w->Image(), part);
  }
  if (fForm->Shape1Visible) {
    // The mask is kept in the visible area's coordinates.
    const TRedEyeRect& m = fForm->Shape1;
    // Inside the scroll area pos() is the negative scroll offset. Scrolled by 100, it is -100, so
    // a mask at 10 in the pane is painted at 110 in the widget. The mouse handlers add pos() to go
    // the other way.
    const QPoint at = QPoint(m.X, m.Y) - pos();
    p.setPen(QPen(QColor(0, 255, 0), 1));
    p.setBrush(Qt::NoBrush);
    // The half pixel and the size less 1 keep the one-pixel outline inside the mask's box, on its
    // outermost pixels.
    p.drawEllipse(QRectF(at.x() + 0.5, at.y() + 0.5, m.W - 1, m.H - 1));
  }
}

void TRedEyeImage::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) fForm->Shape1MouseDown(event->position().toPoint() + pos());
  else QWidget::mousePressEvent(event);
}

void TRedEyeImage::mouseMoveEvent(QMouseEvent* event) {
  fForm->Shape1MouseMove(event->position().toPoint() + pos(), event->buttons());
}

void TRedEyeImage::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) fForm->Shape1MouseUp();
  else QWidget::mouseReleaseEvent(event);
}

TRedEyeNavigator::TRedEyeNavigator(TRedEyeForm* form, QWidget* parent) : QWidget(parent), fForm(form) {
  setObjectName(QStringLiteral("Panel2"));
  setMouseTracking(true);
}

void TRedEyeNavigator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  // Thumb and Shape2 are both in this panel's coordinates, so the mouse handlers pass positions on
  // unshifted.
  const TRedEyeRect& t = fForm->Thumb;
  if (!fForm->NavigatorPicture().isNull()) p.drawImage(QPoint(t.X, t.Y), fForm->NavigatorPicture());
  const TRedEyeRect& s = fForm->Shape2;
  if (!s.Empty()) {
    p.setPen(QPen(QColor(0, 255, 0), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(s.X + 0.5, s.Y + 0.5, s.W - 1, s.H - 1));
  }
}

void TRedEyeNavigator::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) fForm->Shape2MouseDown(event->position().toPoint());
  else QWidget::mousePressEvent(event);
}

void TRedEyeNavigator::mouseMoveEvent(QMouseEvent* event) {
  fForm->Shape2MouseMove(event->position().toPoint(), event->buttons());
}

void TRedEyeNavigator::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) fForm->Shape2MouseUp();
  else QWidget::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------------------
// The window

namespace {

// Sizes in pixels. kMinMask holds for sliders and mouse alike, but kMaxTrack limits the sliders
// alone: dragging an edge can make the mask larger.
constexpr int kStartMask = 65;
constexpr int kMinMask = 12;
constexpr int kMaxTrack = 100;
// Width of the strip along the mask's edges that resizes instead of moving. Even the smallest
// mask, 12 wide, keeps 12 - 2 * 4 = 4 pixels in the middle to move it by.
constexpr int kBand = 4;
// The room the original geometry keeps for a scroll bar.
constexpr int kBar = 18;

struct TPaletteColour {
  int R, G, B;
};
// Black, maroon, a dark brick red, green, teal, money green, navy, blue, sky blue, aqua.
const TPaletteColour kPalette[10] = {
    {0, 0, 0},     {128, 0, 0},   {128, 64, 64}, {0, 128, 0},     {0, 128, 128},
    {192, 220, 192}, {0, 0, 128}, {0, 0, 255},   {166, 202, 240}, {0, 255, 255},
};

QSlider* MakeTrackBar(QWidget* parent, const char* name, int x, int y) {
  auto* t = new QSlider(Qt::Horizontal, parent);
  t->setObjectName(QString::fromLatin1(name));
  t->setRange(kMinMask, kMaxTrack);
  t->setValue(kStartMask);
  t->setGeometry(x, y, 160, 22);
  return t;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  if (name) l->setObjectName(QString::fromLatin1(name));
  l->setGeometry(x, y, w, 18);
  return l;
}

// A 24-bit copy of any image (converted on a copy when it has another format).
void CopyTo24(TIEBitmap& source, TBitmap& dest) {
  TIEBitmap converted;
  TIEBitmap* s = &source;
  if (source.PixelFormat() != ie24RGB) {
    // The source is the Easel's own image, so the conversion is done on a copy.
    converted.Assign(&source);
    // When the conversion fails, dest stays as it came. PrepareWorking hands in a new bitmap and
    // treats it as having no image.
    if (!converted.SetPixelFormat(ie24RGB)) return;
    s = &converted;
  }
  const int32_t w = s->Width(), h = s->Height();
  dest.SetPixelFormat(pf24bit);
  dest.SetSize(w, h);
  // Rows are copied one by one because the two bitmaps may pad their scan lines differently.
  for (int32_t y = 0; y < h; ++y) std::memcpy(dest.ScanLine(y), s->GetScanline(y), 3 * static_cast<size_t>(w));
}

// The navigator's picture of the working image (its size the picture's):
// each pixel the mean of its box of image pixels; after a change only the
// boxes over the changed rectangle are made again. Any thread.
void DrawNavigatorPicture(TBitmap& working, QImage& picture, const TRedEyeRect* changed) {
  const int64_t W = working.Width(), H = working.Height(), tw = picture.width(), th = picture.height();
  if (W <= 0 || H <= 0 || tw <= 0 || th <= 0) return;
  int64_t tx0 = 0, tx1 = tw, ty0 = 0, ty1 = th;
  if (changed) {
    // The range is widened by a cell or so on both sides to cover the rounding. With an image 1000
    // wide and a picture 200 wide, a change at 500 to 509 touches cells 100 and 101, and 99 to 103
    // are made again.
    tx0 = std::max<int64_t>(0, changed->X * tw / W - 1);
    tx1 = std::min<int64_t>(tw, (changed->X + changed->W) * tw / W + 2);
    ty0 = std::max<int64_t>(0, changed->Y * th / H - 1);
    ty1 = std::min<int64_t>(th, (changed->Y + changed->H) * th / H + 2);
  }
  auto span = [](int64_t t, int64_t n, int64_t size, int64_t& from, int64_t& to) {
    // A picture larger than the image would give boxes without pixels, so each box takes at least
    // one. For 10 image pixels over 200 cells, cells 0 to 19 all read pixel 0.
    from = std::min(size - 1, t * size / n);
    to = std::max(from + 1, (t + 1) * size / n);
  };
  // Four sums per cell: blue, green, red and the number of pixels. The image is read row by row,
  // so one row of sums is enough for a row of the picture.
  std::vector<int64_t> sums(static_cast<size_t>(tx1 - tx0) * 4);
  for (int64_t ty = ty0; ty < ty1; ++ty) {
    std::fill(sums.begin(), sums.end(), 0);
    int64_t sy0, sy1;
    span(ty, th, H, sy0, sy1);
    for (int64_t sy = sy0; sy < sy1; ++sy) {
      const uint8_t* row = working.ScanLine(static_cast<int>(sy));
      for (int64_t tx = tx0; tx < tx1; ++tx) {
        int64_t sx0, sx1;
        span(tx, tw, W, sx0, sx1);
        int64_t* s = &sums[static_cast<size_t>(tx - tx0) * 4];
        for (int64_t sx = sx0; sx < sx1; ++sx) {
          s[0] += row[3 * sx];
          s[1] += row[3 * sx + 1];
          s[2] += row[3 * sx + 2];
          ++s[3];
        }
      }
    }
    // The cast needs a picture with 32 bits per pixel, which is why it is created as Format_RGB32.
    // The sums are in blue, green, red order, hence the reversed arguments.
    auto* out = reinterpret_cast<QRgb*>(picture.scanLine(static_cast<int>(ty)));
    for (int64_t tx = tx0; tx < tx1; ++tx) {
      const int64_t* s = &sums[static_cast<size_t>(tx - tx0) * 4];
      const int64_t n = std::max<int64_t>(s[3], 1);
      out[tx] = qRgb(static_cast<int>(s[2] / n), static_cast<int>(s[1] / n), static_cast<int>(s[0] / n));
    }
  }
}

}  // namespace

TRedEyeForm::TRedEyeForm(QWidget* parent) : TEaselToolForm(parent) {
  setObjectName(QStringLiteral("RedEyeForm"));
  setWindowTitle(QStringLiteral("Red Eye Reduction"));
  FixedGradientBack(this, 763, 503, 0xCCE6FF);

  ScrollBox1 = new QScrollArea(this);
  ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
  ScrollBox1->setFrameShape(QFrame::NoFrame);
  ScrollBox1->setGeometry(0, 0, 529, 503);
  ScrollBox1->horizontalScrollBar()->setTracking(true);
  ScrollBox1->verticalScrollBar()->setTracking(true);
  Image1 = new TRedEyeImage(this, nullptr);
  // The widget fills the visible area at least, so the mask can lie beyond a small image.
  ScrollBox1->setWidgetResizable(true);
  // The scroll area takes ownership of the widget, which was made without a parent.
  ScrollBox1->setWidget(Image1);
  connect(ScrollBox1->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { ScrollBox1Scrolled(true); });
  connect(ScrollBox1->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { ScrollBox1Scrolled(false); });

  const int x0 = 534;
  MakeLabel(this, nullptr, "Navigator", x0, 2, 100);
  Panel2 = new TRedEyeNavigator(this, this);
  Panel2->setGeometry(x0, 20, 225, 151);

  auto* options = new QGroupBox(QStringLiteral("Options"), this);
  options->setGeometry(x0, 176, 225, 230);
  CheckBox2 = new QCheckBox(QStringLiteral("Use Hue"), options);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  CheckBox2->setGeometry(8, 20, 120, 20);
  ColorPalette = new QWidget(options);
  ColorPalette->setObjectName(QStringLiteral("ColorPalette"));
  ColorPalette->setGeometry(8, 44, 5 * 22, 44);
  ColorPaletteItems = new QButtonGroup(this);
  ColorPaletteItems->setExclusive(true);
  for (int i = 0; i < 10; ++i) {
    const TPaletteColour& c = kPalette[i];
    auto* b = new QToolButton(ColorPalette);
    b->setObjectName(QStringLiteral("ColorPalette%1").arg(i));
    b->setCheckable(true);
    b->setGeometry((i % 5) * 22, (i / 5) * 22, 20, 20);
    const QColor q(c.R, c.G, c.B);
    b->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 1px solid #808080; }"
                                    "QToolButton:checked { border: 2px solid #ff8000; }")
                         .arg(q.name()));
    b->setToolTip(QStringLiteral("RGB(%1, %2, %3)\nHex: %4")
                      .arg(c.R)
                      .arg(c.G)
                      .arg(c.B)
                      .arg(QStringLiteral("%1").arg((c.R << 16) | (c.G << 8) | c.B, 6, 16, QLatin1Char('0')).toUpper()));
    // The button's id is its index in kPalette, which SelectedColor relies on.
    ColorPaletteItems->addButton(b, i);
  }
  ColorPaletteItems->button(0)->setChecked(true);

  MakeLabel(options, nullptr, "Mask Width", 8, 94, 100);
  TrackBar1 = MakeTrackBar(options, "TrackBar1", 8, 112);
  Label3 = MakeLabel(options, "Label3", "65", 172, 114, 40);
  MakeLabel(options, nullptr, "Mask Height", 8, 138, 100);
  TrackBar2 = MakeTrackBar(options, "TrackBar2", 8, 156);
  Label5 = MakeLabel(options, "Label5", "65", 172, 158, 40);
  EqualCheckBox = new QCheckBox(QStringLiteral("Link"), options);
  EqualCheckBox->setObjectName(QStringLiteral("EqualCheckBox"));
  EqualCheckBox->setGeometry(8, 182, 60, 20);
  bt_Centered = FormButton(options, "bt_Centered", "&Centered", 80, 180, 80);
  CheckBox1 = new QCheckBox(QStringLiteral("View Mask"), options);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setGeometry(8, 206, 120, 20);
  CheckBox1->setChecked(true);

  bt_Reduction = FormButton(this, "bt_Reduction", "&Reduction", x0, 410, 225);
  bt_UndoRedEye = FormButton(this, "bt_UndoRedEye", "&Undo", x0, 440, 110);
  bt_RedoRedEye = FormButton(this, "bt_RedoRedEye", "&Redo", x0 + 115, 440, 110);
  bt_AcceptText = FormButton(this, "bt_AcceptText", "Accept", x0, 472, 110);
  bt_Cancel = FormButton(this, "bt_Cancel", "Cancel", x0 + 115, 472, 110);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  // Makes a menu entry that is owned by the window and has a shortcut key.
  auto item = [this](const char* name, const char* text, Qt::Key key) {
    auto* a = new QAction(QString::fromUtf8(text), this);
    a->setObjectName(QString::fromLatin1(name));
    a->setShortcut(QKeySequence(key));
    PopupMenu1->addAction(a);
    // The keys work while the window is active, without the menu.
    addAction(a);
    return a;
  };
  Reduction1 = item("Reduction1", "Reduction", Qt::Key_F5);
  UndoReduction1 = item("UndoReduction1", "Undo Reduction", Qt::Key_F6);
  RedoReduction1 = item("RedoReduction1", "Redo Reduction", Qt::Key_F7);
  PopupMenu1->addSeparator();
  CenteredMask1 = item("CenteredMask1", "Centered Mask", Qt::Key_F11);
  ViewMask1 = item("ViewMask1", "View Mask", Qt::Key_F12);
  ViewMask1->setCheckable(true);
  ViewMask1->setChecked(true);
  Exit1 = item("Exit1", "Exit", Qt::Key_Escape);

  // valueChanged is also sent when code moves a slider, while clicked comes from a click. Code
  // that sets the sliders without wanting the handlers has to block the signals, as
  // SetTrackBarsQuietly does.
  connect(TrackBar1, &QSlider::valueChanged, this, [this] { TrackBar1Change(); });
  connect(TrackBar2, &QSlider::valueChanged, this, [this] { TrackBar2Change(); });
  connect(EqualCheckBox, &QCheckBox::clicked, this, [this] { EqualCheckBoxClick(); });
  connect(CheckBox1, &QCheckBox::clicked, this, [this] { CheckBox1Click(); });
  connect(bt_Centered, &QPushButton::clicked, this, [this] { bt_CenteredClick(); });
  connect(bt_Reduction, &QPushButton::clicked, this, [this] { bt_ReductionClick(); });
  connect(bt_UndoRedEye, &QPushButton::clicked, this, [this] { bt_UndoRedEyeClick(); });
  connect(bt_RedoRedEye, &QPushButton::clicked, this, [this] { bt_RedoRedEyeClick(); });
  // The result 1 means accept; FormCloseQuery tests for it, and any other value discards the work.
  connect(bt_AcceptText, &QPushButton::clicked, this, [this] { done(1); });
  connect(bt_Cancel, &QPushButton::clicked, this, [this] { done(2); });
  connect(Reduction1, &QAction::triggered, this, [this] { bt_ReductionClick(); });
  connect(UndoReduction1, &QAction::triggered, this, [this] { bt_UndoRedEyeClick(); });
  connect(RedoReduction1, &QAction::triggered, this, [this] { bt_RedoRedEyeClick(); });
  connect(CenteredMask1, &QAction::triggered, this, [this] { bt_CenteredClick(); });
  connect(ViewMask1, &QAction::triggered, this, [this] { ViewMask1Click(); });
  connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });

  Shape1 = {2, 2, kStartMask, kStartMask};
}

TRedEyeForm::~TRedEyeForm() = default;

// The pane's full size, scroll bars included. Callers that must keep clear of the bars take off
// kBar themselves.
int TRedEyeForm::AreaWidth() const { return ScrollBox1->width(); }
int TRedEyeForm::AreaHeight() const { return ScrollBox1->height(); }
int TRedEyeForm::HorzPos() const { return ScrollBox1->horizontalScrollBar()->value(); }
int TRedEyeForm::VertPos() const { return ScrollBox1->verticalScrollBar()->value(); }

// With the pane scrolled by 100, a mask at 10 covers the image from 110. The result can reach
// outside the image, and bt_ReductionClick clips it.
TRedEyeRect TRedEyeForm::MaskInImage() const { return {Shape1.X + HorzPos(), Shape1.Y + VertPos(), Shape1.W, Shape1.H}; }

TColor TRedEyeForm::SelectedColor() const {
  // checkedId is -1 when no button is down; the clamp then picks the first colour, black.
  const int i = std::clamp(ColorPaletteItems->checkedId(), 0, 9);
  return RGB(kPalette[i].R, kPalette[i].G, kPalette[i].B);
}

void TRedEyeForm::showEvent(QShowEvent* event) {
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  IEGuardedHandler([this] { FormShow(); });
  QDialog::showEvent(event);
}

void TRedEyeForm::contextMenuEvent(QContextMenuEvent* event) { PopupMenu1->popup(event->globalPos()); }

void TRedEyeForm::FormShow() {
  ColorPaletteItems->button(0)->setChecked(true);
  fDrag = dkNone;
  fNavDrag = false;
  Shape1 = {2, 2, kStartMask, kStartMask};
  // The working image and its navigator picture, as exec made them (else
  // made now, on the worker as well).
  if (!fPrepared) PrepareWorking();
  // The preparation serves one showing. Without this reset, the next show would reuse the bitmap
  // instead of fetching the current image.
  fPrepared = false;
  Image1->setMinimumSize(fWorking->Width(), fWorking->Height());
  Image1->updateGeometry();
  // The scroll ranges follow the new size now, not at the next layout pass.
  ScrollBox1->setWidgetResizable(true);
  // The bars go to zero before SetViewMask, because centring the mask reads the scroll position.
  ScrollBox1->horizontalScrollBar()->setValue(0);
  ScrollBox1->verticalScrollBar()->setValue(0);
  SetViewMask(true);
  SetTrackBarsQuietly(kStartMask, kStartMask);
  // Sets Thumb and Shape2, so it has to come before the size check below.
  ArrangeShapeR();
  // The picture was made for the navigator's size; one of another size is
  // made again (never with the navigator's fixed size).
  if (fThumbImage.size() != QSize(Thumb.W, Thumb.H)) RefreshNavigator();
  Panel2->update();
  // The untouched copy becomes Image0, the state that ChangedFromStart compares against.
  fHistory.Start();
  Image1->update();
}

TRedEyeRect TRedEyeForm::ThumbFor(int width, int height) const {
  if (width <= 0 || height <= 0) return {};
  const double W = width, H = height;
  const int PW = Panel2->width(), PH = Panel2->height();
  int tw, th;
  // The side that fills the panel is chosen by comparing proportions. In the 225 x 151 panel a
  // 3000 x 2000 image (1.5 against about 1.49) takes the full width and becomes 225 x 150; a
  // square image takes the full height, becomes 151 x 151 and starts at x = 37.
  if (double(PW) / PH > W / H) {
    th = PH;
    tw = static_cast<int>(std::nearbyint(PH * W / H));
  } else {
    tw = PW;
    th = static_cast<int>(std::nearbyint(PW * H / W));
  }
  // A side that rounds to nothing is one pixel, so the scroll mapping never divides by 0.
  tw = std::max(tw, 1);
  th = std::max(th, 1);
  return {(PW - tw) / 2, (PH - th) / 2, tw, th};
}

void TRedEyeForm::PrepareWorking() {
  // The old image is replaced by an empty one first, so an exception below leaves neither a stale
  // picture nor fPrepared set.
  fWorking = std::make_unique<TBitmap>();
  fThumbImage = QImage();
  fPrepared = false;
  if (MainForm && MainForm->BasicImage && !MainForm->BasicImage->IsEmpty()) {
    TIEBitmap* easel = MainForm->BasicImage->IEBitmap();
    // Reads the panel's size, so it is worked out here on the GUI thread and not inside the work.
    const TRedEyeRect thumb = ThumbFor(easel->Width(), easel->Height());
    // The work fills locals, and the members are set after it has succeeded. It captures them by
    // reference, so this relies on WaitForEaselWork returning only when the work is over.
    auto working = std::make_unique<TBitmap>();
    QImage picture;
    // A large image takes the copy and the picture a good part of a second.
    MainForm->WaitForEaselWork([&] {
      CopyTo24(*easel, *working);
      if (!working->Empty() && !thumb.Empty()) {
        picture = QImage(thumb.W, thumb.H, QImage::Format_RGB32);
        if (picture.isNull())
          throw std::runtime_error("There is not enough memory for the red eye window's navigator.");
        DrawNavigatorPicture(*working, picture, nullptr);
      }
    });
    fWorking = std::move(working);
    fThumbImage = std::move(picture);
  }
  // Also set when there was no image, so that FormShow does not try again; the empty bitmap stands
  // for that case.
  fPrepared = true;
}

int TRedEyeForm::exec() {
  // Done before the dialog opens, so the window appears with its picture ready.
  PrepareWorking();
  return TEaselToolForm::exec();
}

void TRedEyeForm::ArrangeShapeR() {
  Thumb = {};
  Shape2 = {};
  if (!fWorking || fWorking->Empty()) return;
  const double W = fWorking->Width(), H = fWorking->Height();
  Thumb = ThumbFor(fWorking->Width(), fWorking->Height());
  const int tw = Thumb.W, th = Thumb.H;
  // Scales the visible part of the image to the thumbnail. For an image 3000 wide with a 225
  // thumbnail, (529 - 18) * 225 / 3000 gives 38 pixels. An image smaller than the pane would give
  // more than the thumbnail, and the clamp then frames all of it.
  const int nw = static_cast<int>(std::nearbyint((AreaWidth() - kBar) * double(tw) / W));
  const int nh = static_cast<int>(std::nearbyint((AreaHeight() - kBar) * double(th) / H));
  Shape2 = {Thumb.X, Thumb.Y, std::clamp(nw, 1, tw), std::clamp(nh, 1, th)};
  Panel2->update();
}

void TRedEyeForm::RefreshNavigator(const TRedEyeRect* changed) {
  if (!fWorking || fWorking->Empty() || Thumb.Empty()) {
    fThumbImage = QImage();
    Panel2->update();
    return;
  }
  if (fThumbImage.size() != QSize(Thumb.W, Thumb.H)) {
    fThumbImage = QImage(Thumb.W, Thumb.H, QImage::Format_RGB32);
    // A new QImage starts with undefined pixels, so a partial update is turned into a full one.
    changed = nullptr;
  }
  DrawNavigatorPicture(*fWorking, fThumbImage, changed);
  Panel2->update();
}

void TRedEyeForm::SetTrackBarsQuietly(int w, int h) {
  {
    // A mask dragged to 150 is beyond the sliders' range, so they stop at 100. With signals on,
    // that 100 would be written back as the mask's size. The labels below show the true size.
    const QSignalBlocker b1(TrackBar1), b2(TrackBar2);
    TrackBar1->setValue(w);
    TrackBar2->setValue(h);
  }
  Label3->setText(QString::number(w));
  Label5->setText(QString::number(h));
}

void TRedEyeForm::CentreMask() {
  // The centre of the image as far as it is in view: an image smaller than
  // the pane sits at its top left, and a mask centred on the pane fell half
  // or wholly off it.
  int shownW = AreaWidth(), shownH = AreaHeight();
  if (fWorking && !fWorking->Empty()) {
    // An image 200 wide at scroll position 0 puts a mask of 65 at (200 - 65) / 2 = 67. A mask
    // larger than the visible part goes to 0.
    shownW = std::min(shownW, fWorking->Width() - HorzPos());
    shownH = std::min(shownH, fWorking->Height() - VertPos());
  }
  Shape1.X = std::max(0, (shownW - Shape1.W) / 2);
  Shape1.Y = std::max(0, (shownH - Shape1.H) / 2);
  Image1->update();
}

void TRedEyeForm::ClampMaskToView() {
  // The lower limit is applied last, so a mask larger than the pane rests at 0 instead of going
  // negative.
  Shape1.X = std::max(0, std::min(Shape1.X, AreaWidth() - Shape1.W - kBar));
  Shape1.Y = std::max(0, std::min(Shape1.Y, AreaHeight() - Shape1.H - kBar));
}

void TRedEyeForm::SetViewMask(bool on) {
  {
    // Keeps the check box and the menu entry in step, whichever was used. The action needs no
    // blocker, since setChecked does not send triggered. The mask is also centred again, so hiding
    // and showing it brings back one that was lost from view.
    const QSignalBlocker b(CheckBox1);
    CheckBox1->setChecked(on);
  }
  ViewMask1->setChecked(on);
  Shape1Visible = on;
  CentreMask();
}

void TRedEyeForm::CheckBox1Click() { SetViewMask(CheckBox1->isChecked()); }
void TRedEyeForm::ViewMask1Click() { SetViewMask(ViewMask1->isChecked()); }
void TRedEyeForm::Exit1Click() { done(2); }
void TRedEyeForm::bt_CenteredClick() { CentreMask(); }

void TRedEyeForm::TrackBar1Change() {
  Shape1.W = TrackBar1->value();
  Label3->setText(QString::number(Shape1.W));
  // With the link on, this runs TrackBar2Change, which sets this slider to the value it already
  // has. An unchanged value sends no signal, so the exchange ends there.
  if (EqualCheckBox->isChecked()) TrackBar2->setValue(TrackBar1->value());
  Image1->update();
}

void TRedEyeForm::TrackBar2Change() {
  Shape1.H = TrackBar2->value();
  Label5->setText(QString::number(Shape1.H));
  if (EqualCheckBox->isChecked()) TrackBar1->setValue(TrackBar2->value());
  Image1->update();
}

// The width leads: switching the link on copies it to the height. Either way the mask's width is
// taken from its slider again.
void TRedEyeForm::EqualCheckBoxClick() { TrackBar1Change(); }

void TRedEyeForm::ScrollBox1Scrolled(bool horizontal) {
  // During a drag in the navigator the frame is already where the mouse put it. Working it out
  // again from the rounded scroll position could shift it by a pixel.
  if (!fScrollingFromNavigator && fWorking && !fWorking->Empty() && !Thumb.Empty()) {
    if (horizontal)
      Shape2.X = Thumb.X + static_cast<int>(std::nearbyint(HorzPos() / (double(fWorking->Width()) / Thumb.W)));
    else
      Shape2.Y = Thumb.Y + static_cast<int>(std::nearbyint(VertPos() / (double(fWorking->Height()) / Thumb.H)));
    Panel2->update();
  }
  // The mask keeps its place in the pane while the image moves beneath it, so scrolling is also a
  // way to aim it.
  ClampMaskToView();
  Image1->update();
}

// ---- Reduction and history ----

void TRedEyeForm::bt_ReductionClick() {
  if (!fWorking || fWorking->Empty()) return;
  // The mask applies even while it is hidden; Shape1Visible is not asked.
  const TRedEyeRect box = MaskInImage();
  // Only the part of the mask's box that lies on the image; the ellipse stays the whole box's.
  const TRedEyeRect area = Intersect(box, {0, 0, fWorking->Width(), fWorking->Height()});
  if (area.Empty()) return;
  // Taken before the loop changes the pixels; both Push and the rollback below need it.
  const std::vector<uint8_t> before = ReadRect(*fWorking, area);
  const bool useHue = CheckBox2->isChecked();
  const TColor hue = SelectedColor();
  for (int32_t y = area.Y; y < area.Y + area.H; ++y) {
    int32_t from, to;
    RedEyeEllipseSpan(box.W, box.H, y - box.Y, from, to);
    // The span is relative to the mask's box and is clipped to the image here. For a box at -10
    // with a span of 5 to 60, the columns are 0 to 50, so the ellipse is cut off and not squeezed.
    const int32_t x0 = std::max(area.X, box.X + from), x1 = std::min(area.X + area.W, box.X + to);
    if (x1 > x0) ReduceRedEyePixels(fWorking->ScanLine(y) + 3 * static_cast<size_t>(x0), x1 - x0, useHue, hue);
  }
  try {
    fHistory.Push(*fWorking, area, before);
  } catch (...) {
    // Without its snapshot the change is taken back.
    WriteRect(*fWorking, area, before);
    throw;
  }
  RefreshNavigator(&area);
  Image1->update();
}

void TRedEyeForm::ShowSnapshot(const TRedEyeRect& changed) {
  // An empty rectangle means that the step held no patches, so the thumbnail is already right.
  if (!changed.Empty()) RefreshNavigator(&changed);
  Image1->update();
}

void TRedEyeForm::bt_UndoRedEyeClick() {
  TRedEyeRect changed;
  if (fWorking && fHistory.Undo(*fWorking, &changed)) ShowSnapshot(changed);
  // Dragging the mask's edges leaves the sliders and labels alone; here they are brought up to the
  // mask's present size.
  SetTrackBarsQuietly(Shape1.W, Shape1.H);
}

void TRedEyeForm::bt_RedoRedEyeClick() {
  TRedEyeRect changed;
  if (fWorking && fHistory.Redo(*fWorking, &changed)) ShowSnapshot(changed);
  SetTrackBarsQuietly(Shape1.W, Shape1.H);
}

// ---- The mask's mouse ----

TRedEyeForm::TDragKind TRedEyeForm::ZoneAt(QPoint p) const {
  const int rx = p.x() - Shape1.X, ry = p.y() - Shape1.Y;
  // A hidden mask has no zones, so it can be neither dragged nor resized, and the cursor stays
  // normal.
  if (!Shape1Visible || rx < 0 || ry < 0 || rx >= Shape1.W || ry >= Shape1.H) return dkNone;
  const bool left = rx < kBand, right = rx >= Shape1.W - kBand;
  const bool top = ry < kBand, bottom = ry >= Shape1.H - kBand;
  // Corners come before edges because a point in a corner lies in two bands at once.
  if (top && left) return dkTopLeft;
  if (bottom && right) return dkBottomRight;
  if (top && right) return dkTopRight;
  if (bottom && left) return dkBottomLeft;
  if (top) return dkTop;
  if (bottom) return dkBottom;
  if (left) return dkLeft;
  if (right) return dkRight;
  return dkMove;
}

Qt::CursorShape TRedEyeForm::ZoneCursor(TDragKind zone) {
  switch (zone) {
    case dkMove: return Qt::SizeAllCursor;
    case dkLeft: case dkRight: return Qt::SizeHorCursor;
    case dkTop: case dkBottom: return Qt::SizeVerCursor;
    case dkTopLeft: case dkBottomRight: return Qt::SizeFDiagCursor;
    case dkTopRight: case dkBottomLeft: return Qt::SizeBDiagCursor;
    default: return Qt::ArrowCursor;
  }
}

void TRedEyeForm::Shape1MouseDown(QPoint p) {
  fDrag = ZoneAt(p);
  fLastMouse = p;
  Image1->setCursor(ZoneCursor(fDrag));
}

void TRedEyeForm::PushCursorBack(QWidget* over, int dx, int dy) {
  // Applies on X11 only. A drag pushed past a limit would let the pointer run away from the shape,
  // so it is moved back by a pixel.
  if ((dx == 0 && dy == 0) || QGuiApplication::platformName() != QLatin1String("xcb") || !over->isVisible()) return;
  QCursor::setPos(QCursor::pos() + QPoint(dx, dy));
  // The motion this makes is no movement of the user's.
  fLastMouse += QPoint(dx, dy);
}

void TRedEyeForm::Shape1MouseMove(QPoint p, Qt::MouseButtons buttons) {
  // A move without the left button ends the drag, which also covers a release that never reached
  // the widget.
  if (fDrag == dkNone || !(buttons & Qt::LeftButton)) {
    fDrag = dkNone;
    // Over the mask the cursor tells what a press would do; elsewhere it is the normal one.
    Image1->setCursor(ZoneCursor(ZoneAt(p)));
    return;
  }
  const int dx = p.x() - fLastMouse.x(), dy = p.y() - fLastMouse.y();
  fLastMouse = p;
  const int W = fWorking ? fWorking->Width() : 0, H = fWorking ? fWorking->Height() : 0;
  const int hp = HorzPos(), vp = VertPos();
  // The new shape is worked out on a copy and stored once at the end.
  TRedEyeRect m = Shape1;
  if (fDrag == dkMove) {
    // The mask stays inside the visible area.
    const int nx = std::max(0, std::min(m.X + dx, AreaWidth() - m.W - kBar));
    const int ny = std::max(0, std::min(m.Y + dy, AreaHeight() - m.H - kBar));
    // Set to one pixel against the movement when the limit changed the result. At X = 0 a move of
    // -5 is held at 0, so the pointer is pushed 1 to the right.
    const int backX = nx != m.X + dx ? (dx > 0 ? -1 : 1) : 0;
    const int backY = ny != m.Y + dy ? (dy > 0 ? -1 : 1) : 0;
    m.X = nx;
    m.Y = ny;
    PushCursorBack(Image1, backX, backY);
  } else {
    const bool left = fDrag == dkLeft || fDrag == dkTopLeft || fDrag == dkBottomLeft;
    const bool right = fDrag == dkRight || fDrag == dkTopRight || fDrag == dkBottomRight;
    const bool top = fDrag == dkTop || fDrag == dkTopLeft || fDrag == dkTopRight;
    const bool bottom = fDrag == dkBottom || fDrag == dkBottomLeft || fDrag == dkBottomRight;
    // Growing stops at the image's edges; shrinking at the smallest mask.
    if (right) {
      int nw = m.W + dx;
      // With an image 200 wide and a mask at 150 that is 40 wide, dragging 30 to the right stops
      // at 50. The inner max leaves a mask that already reaches past the edge at its size instead
      // of shrinking it.
      if (dx > 0) nw = std::min(nw, std::max(m.W, W - (m.X + hp)));
      m.W = std::max(nw, kMinMask);
    }
    if (bottom) {
      int nh = m.H + dy;
      if (dy > 0) nh = std::min(nh, std::max(m.H, H - (m.Y + vp)));
      m.H = std::max(nh, kMinMask);
    }
    if (left) {
      // The right edge stays put, so position and width change together. A mask from 100 to 165
      // dragged 60 inwards stops at 165 - 12 = 153 with a width of 12.
      const int rightEdge = m.X + m.W;
      int nx = m.X + dx;
      // -hp is the image's left edge in pane coordinates. A mask already beyond it keeps its
      // position.
      if (dx < 0) nx = std::max(nx, std::min(m.X, -hp));
      nx = std::min(nx, rightEdge - kMinMask);
      m.X = nx;
      m.W = rightEdge - nx;
    }
    if (top) {
      // Same as for the left side, with the bottom edge fixed. A corner drag runs one horizontal
      // and one vertical block.
      const int bottomEdge = m.Y + m.H;
      int ny = m.Y + dy;
      if (dy < 0) ny = std::max(ny, std::min(m.Y, -vp));
      ny = std::min(ny, bottomEdge - kMinMask);
      m.Y = ny;
      m.H = bottomEdge - ny;
    }
  }
  Shape1 = m;
  Image1->update();
}

void TRedEyeForm::Shape1MouseUp() {
  fDrag = dkNone;
  Image1->setCursor(Qt::ArrowCursor);
}

// ---- The navigator's mouse ----

void TRedEyeForm::Shape2MouseDown(QPoint p) {
  const bool inside = !Shape2.Empty() && p.x() >= Shape2.X && p.x() < Shape2.X + Shape2.W && p.y() >= Shape2.Y &&
                      p.y() < Shape2.Y + Shape2.H;
  // A press outside the frame starts nothing; the view does not jump to that point.
  fNavDrag = inside;
  fLastMouse = p;
  // Scrolling clamps the mask into the pane, so its position is kept here and put back after each
  // move of the drag.
  fMaskAtNavDrag = Shape1;
}

void TRedEyeForm::Shape2MouseMove(QPoint p, Qt::MouseButtons buttons) {
  const bool inside = !Shape2.Empty() && p.x() >= Shape2.X && p.x() < Shape2.X + Shape2.W && p.y() >= Shape2.Y &&
                      p.y() < Shape2.Y + Shape2.H;
  if (!fNavDrag || !(buttons & Qt::LeftButton)) {
    fNavDrag = false;
    Panel2->setCursor(inside ? Qt::SizeAllCursor : Qt::ArrowCursor);
    return;
  }
  if (!fWorking || fWorking->Empty() || Thumb.Empty()) return;
  const int dx = p.x() - fLastMouse.x(), dy = p.y() - fLastMouse.y();
  fLastMouse = p;
  // The rectangle never leaves the thumbnail.
  const int nx = std::clamp(Shape2.X + dx, Thumb.X, std::max(Thumb.X, Thumb.X + Thumb.W - Shape2.W));
  const int ny = std::clamp(Shape2.Y + dy, Thumb.Y, std::max(Thumb.Y, Thumb.Y + Thumb.H - Shape2.H));
  const int backX = nx != Shape2.X + dx ? (dx > 0 ? -1 : 1) : 0;
  const int backY = ny != Shape2.Y + dy ? (dy > 0 ? -1 : 1) : 0;
  Shape2.X = nx;
  Shape2.Y = ny;
  PushCursorBack(Panel2, backX, backY);
  // setValue calls ScrollBox1Scrolled before it returns, so the flag has to be up just for these
  // two calls.
  fScrollingFromNavigator = true;
  // One thumbnail pixel stands for several image pixels. For an image 3000 wide and a 225
  // thumbnail, a frame 31 pixels in scrolls to 413.
  ScrollBox1->horizontalScrollBar()->setValue(
      static_cast<int>(std::trunc(double(fWorking->Width()) / Thumb.W * (Shape2.X - Thumb.X))));
  ScrollBox1->verticalScrollBar()->setValue(
      static_cast<int>(std::trunc(double(fWorking->Height()) / Thumb.H * (Shape2.Y - Thumb.Y))));
  fScrollingFromNavigator = false;
  // Undoes the clamping that the scroll handler has just done, so the mask stays where it was when
  // the drag began.
  Shape1.X = fMaskAtNavDrag.X;
  Shape1.Y = fMaskAtNavDrag.Y;
  Panel2->update();
  Image1->update();
}

void TRedEyeForm::Shape2MouseUp() { fNavDrag = false; }

// ---- Closing ----

void TRedEyeForm::FormCloseQuery(int result) {
  // "Accept" on the image the window opened with (no reduction, or every one
  // undone) changes nothing: the Easel and its undo stay.
  if (result == 1 && fHistory.ChangedFromStart() && fWorking && !fWorking->Empty()) {
    // The bitmap is lent, not handed over: fWorking still owns it and is released further down,
    // after AcceptOntoEasel has returned.
    TBitmap* working = fWorking.get();
    AcceptOntoEasel([working](TIEBitmap& image, TVizidAdProc&) {
      // The copy replaces the pixels; the image's transparency stays.
      std::unique_ptr<TIEBitmap> alpha = image.ReplaceAlphaChannel(nullptr);
      try {
        image.CopyFromTBitmap(working);
      } catch (...) {
        // If the copy fails, the transparency taken off above is put back before the error goes
        // on.
        image.ReplaceAlphaChannel(std::move(alpha));
        throw;
      }
      // The old alpha channel fits only an image of the same size; otherwise it is dropped.
      if (alpha && alpha->Width() == image.Width() && alpha->Height() == image.Height())
        image.ReplaceAlphaChannel(std::move(alpha));
    });
  }
  // Runs for every result. The window object can be shown again, so the large buffers are freed
  // here, and the next PrepareWorking builds new ones.
  fDrag = dkNone;
  fNavDrag = false;
  fWorking.reset();
  fThumbImage = QImage();
  Image1->setMinimumSize(0, 0);
  fHistory.Clear();
}

void CreateRedEyeForm() { CreateEaselToolForm(RedEyeForm, &TEaselTools::ShowRedEye); }

void FreeRedEyeForm() { FreeEaselToolForm(RedEyeForm, &TEaselTools::ShowRedEye); }
