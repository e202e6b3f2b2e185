#include "platform/graphics/region.h"

#include <QPolygon>
#include <QRect>
#include <QRegion>

namespace {

// A rectangle of the platform convention as Qt's (left, top, width, height);
// empty when either extent is not positive.
QRect ToQRect(const TRect& r) {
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
TRegion::TRegion(TRegion&& other) noexcept : FRegion(std::make_unique<QRegion>()) { FRegion.swap(other.FRegion); }
TRegion& TRegion::operator=(TRegion&& other) noexcept {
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

bool TRegion::IsEmpty() const { return FRegion->isEmpty(); }

bool TRegion::Contains(int32_t x, int32_t y) const { return FRegion->contains(QPoint(x, y)); }

TRect TRegion::Bounds() const {
  if (FRegion->isEmpty()) return TRect{};
  const QRect b = FRegion->boundingRect();
  return TRect{b.left(), b.top(), b.left() + b.width(), b.top() + b.height()};
}

int64_t TRegion::Area() const {
  int64_t area = 0;
  for (const QRect& r : *FRegion) area += int64_t(r.width()) * r.height();
  return area;
}
