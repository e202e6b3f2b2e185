/*
 * Wraps a heap-held Qt region and translates between the platform's rectangles, whose right and
 * bottom are excluded, and Qt's left, top, width and height. The static builders start from an
 * empty region and fill it only when the input encloses something, so degenerate shapes come back
 * empty. The combining methods replace the held region with Qt's result, and the queries walk or
 * measure it. All of them dereference the pointer unchecked, so every constructor and assignment
 * must leave it non-null on both sides.
 */
#include "platform/graphics/region.h"

#include <QPainterPath>
#include <QPolygon>
#include <algorithm>
#include <QRect>
#include <QRegion>

namespace {

// A rectangle of the platform convention as Qt's (left, top, width, height);
// empty when either extent is not positive.
QRect ToQRect(const TRect& r) {
  // The subtraction is done in 64 bits because the extent can exceed 32: Left -2000000000 and
  // Right 2000000000 give 4000000000, which is then treated as empty.
  const int64_t w = int64_t(r.Right) - r.Left, h = int64_t(r.Bottom) - r.Top;
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return QRect();
  return QRect(r.Left, r.Top, int(w), int(h));
}

}  // namespace

TRegion::TRegion() : FRegion(std::make_unique<QRegion>()) {}
TRegion::~TRegion() = default;
TRegion::TRegion(const TRegion& other) : FRegion(std::make_unique<QRegion>(*other.FRegion)) {}
TRegion& TRegion::operator=(const TRegion& other) {
  if (this != &other) *FRegion = *other.FRegion;
  return *this;
}
// The source receives the fresh empty region in exchange, so it stays usable after the move.
TRegion::TRegion(TRegion&& other) noexcept : FRegion(std::make_unique<QRegion>()) { FRegion.swap(other.FRegion); }
TRegion& TRegion::operator=(TRegion&& other) noexcept {
  // The source ends up with this object's former region, not an empty one.
  FRegion.swap(other.FRegion);
  return *this;
}

TRegion TRegion::Polygon(const std::vector<TPoint>& points) {
  TRegion result;
  if (points.size() < 3) return result;
  QPolygon poly;
  poly.reserve(qsizetype(points.size()));
  for (const TPoint& p : points) poly << QPoint(p.X, p.Y);
  *result.FRegion = QRegion(poly, Qt::WindingFill);
  return result;
}

TRegion TRegion::Ellipse(const TRect& bound) {
  TRegion result;
  const QRect r = ToQRect(bound);
  if (!r.isEmpty()) *result.FRegion = QRegion(r, QRegion::Ellipse);
  return result;
}

TRegion TRegion::Rectangle(const TRect& rect) {
  TRegion result;
  const QRect r = ToQRect(rect);
  if (!r.isEmpty()) *result.FRegion = QRegion(r);
  return result;
}

void TRegion::Union(const TRegion& other) { *FRegion = FRegion->united(*other.FRegion); }
void TRegion::Xor(const TRegion& other) { *FRegion = FRegion->xored(*other.FRegion); }
void TRegion::Intersect(const TRegion& other) { *FRegion = FRegion->intersected(*other.FRegion); }

TRegion TRegion::RoundRect(const TRect& rect, int32_t ellipseWidth, int32_t ellipseHeight) {
  TRegion result;
  const QRect r = ToQRect(rect);
  if (r.isEmpty()) return result;
  // Halving turns the ellipse's size into a radius. For a width of 10, an ellipseWidth of 30 gives
  // 15, limited to 5; a negative one gives 0.
  const double rx = std::clamp(ellipseWidth / 2.0, 0.0, r.width() / 2.0);
  const double ry = std::clamp(ellipseHeight / 2.0, 0.0, r.height() / 2.0);
  if (rx <= 0 || ry <= 0) {
    *result.FRegion = QRegion(r);
    return result;
  }
  QPainterPath path;
  path.addRoundedRect(QRectF(r.left(), r.top(), r.width(), r.height()), rx, ry);
  *result.FRegion = QRegion(path.toFillPolygon().toPolygon(), Qt::WindingFill);
  return result;
}

TRegion TRegion::FromRects(const std::vector<TRect>& rects) {
  // Qt builds a region in one step only from Y-X banded rectangles that do
  // not overlap: cut the rows at every top and bottom, merge each band's
  // spans, and let equal neighbouring bands grow into one.
  TRegion result;
  // Points into rects, which must stay unchanged until the sweep ends.
  std::vector<const TRect*> live;
  std::vector<int32_t> edges;
  for (const TRect& r : rects)
    if (r.Right > r.Left && r.Bottom > r.Top) {
      live.push_back(&r);
      edges.push_back(r.Top);
      edges.push_back(r.Bottom);
    }
  if (live.empty()) return result;
  // The distinct edges delimit the bands. [0,0,10,10] and [5,5,15,15] give edges 0, 5, 10, 15 and
  // three bands with the spans 0-10, 0-15 and 5-15.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::sort(live.begin(), live.end(), [](const TRect* a, const TRect* b) { return a->Top < b->Top; });
  std::vector<QRect> out;
  std::vector<const TRect*> active;
  std::vector<std::pair<int32_t, int32_t>> spans, previous;
  size_t next = 0, previousStart = 0;
  int32_t previousBottom = INT32_MIN;
  for (size_t k = 0; k + 1 < edges.size(); ++k) {
    // No rectangle starts or ends inside a band, so each active one covers its full height.
    const int32_t top = edges[k], bottom = edges[k + 1];
    while (next < live.size() && live[next]->Top <= top) active.push_back(live[next++]);
    active.erase(std::remove_if(active.begin(), active.end(), [&](const TRect* r) { return r->Bottom <= top; }),
                 active.end());
    spans.clear();
    for (const TRect* r : active) spans.emplace_back(r->Left, r->Right);
    std::sort(spans.begin(), spans.end());
    size_t n = 0;
    for (const auto& s : spans) {
      // Merges in place over the sorted spans; n never passes the one being read. Spans that only
      // touch also join: 0-10 and 10-15 become 0-15.
      if (n > 0 && s.first <= spans[n - 1].second) spans[n - 1].second = std::max(spans[n - 1].second, s.second);
      else spans[n++] = s;
    }
    spans.resize(n);
    if (spans.empty()) {
      // A gap between rectangles ends the run, so nothing grows across it.
      previous.clear();
      continue;
    }
    if (previousBottom == top && spans == previous) {
      // Stretches the rectangles of the last emitted band, which begin at previousStart. Qt's
      // bottom is inclusive, hence the minus one.
      for (size_t i = previousStart; i < out.size(); ++i) out[i].setBottom(bottom - 1);
    } else {
      previousStart = out.size();
      for (const auto& s : spans) out.emplace_back(QPoint(s.first, top), QPoint(s.second - 1, bottom - 1));
      previous = spans;
    }
    previousBottom = bottom;
  }
  result.FRegion->setRects(out.data(), int(out.size()));
  return result;
}

std::vector<TRect> TRegion::Rects() const {
  std::vector<TRect> out;
  // Adds the width to the left because QRect::right() is one less than the excluded edge.
  for (const QRect& r : *FRegion) out.push_back({r.left(), r.top(), r.left() + r.width(), r.top() + r.height()});
  return out;
}

bool TRegion::IsEmpty() const { return FRegion->isEmpty(); }

bool TRegion::Contains(int32_t x, int32_t y) const { return FRegion->contains(QPoint(x, y)); }

TRect TRegion::Bounds() const {
  if (FRegion->isEmpty()) return TRect{};
  const QRect b = FRegion->boundingRect();
  return TRect{b.left(), b.top(), b.left() + b.width(), b.top() + b.height()};
}

int64_t TRegion::Area() const {
  int64_t area = 0;
  // Summing is exact because the region's rectangles never overlap; the product is widened first
  // to avoid 32-bit overflow.
  for (const QRect& r : *FRegion) area += int64_t(r.width()) * r.height();
  return area;
}

void SelectClipRgn(TCanvas& canvas, const TRegion& region) { canvas.SetClipRegion(region.Native()); }
