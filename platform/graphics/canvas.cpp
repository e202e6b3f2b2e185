#include "platform/graphics/canvas.h"

#include <QFont>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QPainterPath>
#include <QPolygon>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/graphics/bitmap.h"

namespace {
QColor Q(TColor c) {
  c = ColorToRGB(c);
  return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

QPainter::CompositionMode PenMode(TPenMode m) {
  switch (m) {
    case pmXor: return QPainter::RasterOp_SourceXorDestination;
    case pmNotXor: return QPainter::RasterOp_NotSourceXorDestination;
    case pmNot: return QPainter::RasterOp_NotDestination;
    case pmMask: return QPainter::RasterOp_SourceAndDestination;
    case pmMerge: return QPainter::RasterOp_SourceOrDestination;
    default: return QPainter::CompositionMode_SourceOver;
  }
}

QPainter::CompositionMode CopyModeOp(TCopyMode m) {
  switch (m) {
    case cmSrcInvert: return QPainter::RasterOp_SourceXorDestination;
    case cmSrcAnd: return QPainter::RasterOp_SourceAndDestination;
    case cmSrcPaint: return QPainter::RasterOp_SourceOrDestination;
    case cmNotSrcCopy: return QPainter::RasterOp_NotSource;
    case cmDstInvert: return QPainter::RasterOp_NotDestination;
    default: return QPainter::CompositionMode_Source;
  }
}

bool NeedsProxy(const QImage& img) {
  return img.format() == QImage::Format_Mono || img.format() == QImage::Format_Indexed8 ||
         img.format() == QImage::Format_BGR888;
}

// A true-colour copy that never shares pixels with the source.
QImage DeepRGB32(const QImage& src) {
  if (src.format() == QImage::Format_RGB32) return src.copy();
  return src.convertToFormat(QImage::Format_RGB32);
}

// The table entry nearest to an RGB value (the first of equals).
int NearestIndex(const QList<QRgb>& table, QRgb c) {
  int best = 0;
  int bestD = INT32_MAX;
  for (int i = 0; i < table.size(); ++i) {
    const int dr = qRed(table[i]) - qRed(c), dg = qGreen(table[i]) - qGreen(c), db = qBlue(table[i]) - qBlue(c);
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestD) bestD = d, best = i;
  }
  return best;
}

// Writes the painted true-colour proxy of area r back into the bitmap's own
// pixels, keeping the bitmap's row addresses and its zero row padding. In an
// indexed bitmap only the pixels whose colour changed get a new index (the
// nearest entry), so untouched pixels keep theirs even where the table
// repeats a colour.
void WriteBack(QImage& target, const QImage& before, const QImage& proxy, const QRect& r) {
  const bool mono = target.format() == QImage::Format_Mono;
  if (mono || target.format() == QImage::Format_Indexed8) {
    const QList<QRgb> table = target.colorTable();
    QRgb lastColor = 0;
    int lastIndex = -1;
    for (int y = 0; y < r.height(); ++y) {
      const QRgb* a = reinterpret_cast<const QRgb*>(before.constScanLine(y));
      const QRgb* b = reinterpret_cast<const QRgb*>(proxy.constScanLine(y));
      uint8_t* row = target.scanLine(r.y() + y);
      for (int x = 0; x < r.width(); ++x) {
        if (a[x] == b[x]) continue;
        const QRgb c = b[x] | 0xFF000000u;
        if (lastIndex < 0 || c != lastColor) lastColor = c, lastIndex = NearestIndex(table, c);
        const int dx = r.x() + x;
        if (mono) {
          const uint8_t bit = static_cast<uint8_t>(0x80 >> (dx & 7));
          row[dx >> 3] = static_cast<uint8_t>(lastIndex ? (row[dx >> 3] | bit) : (row[dx >> 3] & ~bit));
        } else {
          row[dx] = static_cast<uint8_t>(lastIndex);
        }
      }
    }
    return;
  }
  const QImage conv = proxy.convertToFormat(target.format());
  const size_t bytes = static_cast<size_t>(r.width()) * static_cast<size_t>(target.depth() / 8);
  const size_t start = static_cast<size_t>(r.x()) * static_cast<size_t>(target.depth() / 8);
  for (int y = 0; y < r.height(); ++y) std::memcpy(target.scanLine(r.y() + y) + start, conv.constScanLine(y), bytes);
}

// The device area to convert for a logical bound: mapped through the
// transform, grown by a margin and clipped to the image.
QRect ProxyArea(const QImage& img, const TRect* bound, const QTransform* t) {
  const QRect all(0, 0, img.width(), img.height());
  if (!bound) return all;
  QRectF lr(bound->Left, bound->Top, bound->Right - bound->Left, bound->Bottom - bound->Top);
  lr = lr.normalized();
  if (t) lr = t->mapRect(lr);
  // Far-off bounds are limited before the conversion: beyond int they would overflow.
  auto toInt = [](double v) { return static_cast<int>(std::clamp(v, -1e9, 1e9)); };
  QRect r(toInt(std::floor(lr.left())) - 2, toInt(std::floor(lr.top())) - 2, toInt(std::ceil(lr.width())) + 5,
          toInt(std::ceil(lr.height())) + 5);
  r = r.intersected(all);
  if (r.isEmpty()) return r;
  return r;
}
}  // namespace

namespace {
// The cell (rounded ascent + rounded descent) of a face at a pixel size.
int CellOf(const QString& family, uint8_t style, int pixelSize) {
  QFont q(family);
  q.setPixelSize(pixelSize);
  q.setBold(style & fsBold);
  q.setItalic(style & fsItalic);
  const QFontMetricsF fm(q);
  return static_cast<int>(std::lround(fm.ascent()) + std::lround(fm.descent()));
}

// The character height whose cell matches a positive (cell) height: the
// largest whose cell does not exceed it. Kept per thread, since the font
// database answers on any thread.
int CharHeightForCell(const std::string& name, uint8_t style, int cell) {
  struct Entry {
    std::string name;
    uint8_t style;
    int cell, pixels;
  };
  thread_local std::vector<Entry> cache;
  for (const Entry& e : cache)
    if (e.cell == cell && e.style == style && e.name == name) return e.pixels;
  const QString family = QString::fromStdString(name);
  const int reference = CellOf(family, style, cell);
  int p = reference > 0 ? std::max(1, static_cast<int>(std::lround(double(cell) * cell / reference))) : cell;
  for (int step = 0; step < 16 && p > 1 && CellOf(family, style, p) > cell; ++step) --p;
  for (int step = 0; step < 16 && CellOf(family, style, p + 1) <= cell; ++step) ++p;
  if (cache.size() >= 64) cache.erase(cache.begin());
  cache.push_back({name, style, cell, p});
  return p;
}
}  // namespace

int TFont::PixelHeight() const {
  if (Height < 0) return -Height;
  if (Height > 0) return CharHeightForCell(Name, Style, Height);
  return Size * 96 / 72;
}

TCanvas::TCanvas(TBitmap* bitmap) : bitmap_(bitmap) {}
TCanvas::TCanvas(QPainter* painter) : external_(painter) {}
TCanvas::TCanvas(QImage* image, bool bottomUpRows) : image_(image), bottomUp_(bottomUpRows) {}

QImage* TCanvas::Surface() const {
  QImage* img = bitmap_ ? &bitmap_->Image() : image_;
  return img && !img->isNull() && img->width() > 0 && img->height() > 0 ? img : nullptr;
}
TCanvas::~TCanvas() {
  // A painter still held belongs to this canvas alone; the bitmap is going away with it.
  if (held_) held_->end();
  delete held_;
}

void TCanvas::BeginPaint() {
  if (paintDepth_++ > 0 || external_ || !Surface()) return;
  QImage& img = *Surface();
  // Converting a whole large bitmap for a few shapes would cost more than the
  // painter saves: those formats keep their per-operation copies.
  if (NeedsProxy(img) || bottomUp_) return;
  held_ = new QPainter(&img);
}

void TCanvas::EndPaint() {
  if (paintDepth_ == 0 || --paintDepth_ > 0) return;
  if (held_) {
    held_->end();
    delete held_;
    held_ = nullptr;
  }
}

QPainter* TCanvas::ActivePainter() const { return external_ ? external_ : held_; }

QPaintDevice* TCanvas::Device() const {
  if (external_) return external_->device();
  return Surface();
}

template <class F>
void TCanvas::Paint(F&& fn, const TRect* bound) {
  // The world transform maps pixel indices, as the platform's does: pixel
  // (x, y) goes to the pixel at T(x, y). Qt maps continuous coordinates, where
  // pixel (x, y) is the square from (x, y) to (x + 1, y + 1), so the transform
  // is applied about pixel centres.
  const QTransform world = QTransform::fromTranslate(-0.5, -0.5) *
                           QTransform(m_[0], m_[1], m_[2], m_[3], m_[4], m_[5]) *
                           QTransform::fromTranslate(0.5, 0.5);
  auto setup = [&](QPainter& p, int offX, int offY) {
    paintOffX_ = offX;
    paintOffY_ = offY;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);  // the platform's drawing is aliased
    if (hasTransform_ || offX != 0 || offY != 0)
      p.setWorldTransform(world * QTransform::fromTranslate(-offX, -offY), true);
    if (clipRegion_) p.setClipRegion(*clipRegion_);
    else if (hasClip_) p.setClipRect(QRect(clip_.Left, clip_.Top, clip_.Width(), clip_.Height()));
    fn(p);
    p.restore();
  };
  // The widget's painter, or the one BeginPaint holds (on the whole image or
  // on a true-colour copy of all of it).
  if (QPainter* active = ActivePainter()) {
    setup(*active, 0, 0);
    return;
  }
  if (!Surface()) return;
  QImage& img = *Surface();
  if (NeedsProxy(img) || bottomUp_) {
    QRect area = ProxyArea(img, bound, hasTransform_ ? &world : nullptr);
    // Nothing outside the clip can change: only the clipped part is converted.
    if (hasClip_ || clipRegion_) {
      const QRect logical = clipRegion_ ? clipRegion_->boundingRect()
                                        : QRect(clip_.Left, clip_.Top, clip_.Width(), clip_.Height());
      const QRect device =
          hasTransform_ ? world.mapRect(QRectF(logical)).toAlignedRect().adjusted(-1, -1, 1, 1) : logical;
      area &= device;
    }
    if (area.isEmpty()) return;
    // Rows stored bottom-up: the area is painted upright and goes back mirrored.
    const QRect stored = bottomUp_ ? QRect(area.x(), img.height() - area.y() - area.height(), area.width(),
                                           area.height())
                                   : area;
    QImage before = img.copy(stored).convertToFormat(QImage::Format_RGB32);
    if (bottomUp_) before = before.mirrored(false, true);
    QImage proxy = before.copy();
    {
      QPainter p(&proxy);
      setup(p, area.x(), area.y());
    }
    if (bottomUp_) WriteBack(img, before.mirrored(false, true), proxy.mirrored(false, true), stored);
    else WriteBack(img, before, proxy, area);
  } else {
    QPainter p(&img);
    setup(p, 0, 0);
  }
}

namespace {
QPen MakePen(const TPen& pen) {
  if (pen.Style == psClear) return QPen(Qt::NoPen);
  QPen p(Q(pen.Color));
  p.setWidth(std::max(1, pen.Width));
  p.setCosmetic(pen.Width <= 1);
  switch (pen.Style) {
    case psDash: p.setStyle(Qt::DashLine); break;
    case psDot: p.setStyle(Qt::DotLine); break;
    case psDashDot: p.setStyle(Qt::DashDotLine); break;
    case psDashDotDot: p.setStyle(Qt::DashDotDotLine); break;
    default: break;
  }
  if (pen.Mode == pmBlack) p.setColor(Qt::black);
  if (pen.Mode == pmWhite) p.setColor(Qt::white);
  if (pen.Mode == pmNot) p.setColor(Qt::white);
  if (pen.Mode == pmNotXor) p.setColor(Q(pen.Color));
  p.setJoinStyle(pen.RoundEnds ? Qt::RoundJoin : Qt::MiterJoin);
  p.setCapStyle(pen.RoundEnds ? Qt::RoundCap : Qt::FlatCap);
  if (pen.RoundEnds) p.setCosmetic(false);
  return p;
}

QBrush MakeBrush(const TBrush& b) {
  switch (b.Style) {
    case bsClear: return QBrush(Qt::NoBrush);
    case bsHorizontal: return QBrush(Q(b.Color), Qt::HorPattern);
    case bsVertical: return QBrush(Q(b.Color), Qt::VerPattern);
    case bsFDiagonal: return QBrush(Q(b.Color), Qt::FDiagPattern);
    case bsBDiagonal: return QBrush(Q(b.Color), Qt::BDiagPattern);
    case bsCross: return QBrush(Q(b.Color), Qt::CrossPattern);
    case bsDiagCross: return QBrush(Q(b.Color), Qt::DiagCrossPattern);
    default: return QBrush(Q(b.Color));
  }
}

QFont MakeFont(const TFont& f) {
  QFont q(QString::fromStdString(f.Name));
  q.setPixelSize(std::max(1, f.PixelHeight()));
  q.setBold(f.Style & fsBold);
  q.setItalic(f.Style & fsItalic);
  q.setUnderline(f.Style & fsUnderline);
  q.setStrikeOut(f.Style & fsStrikeOut);
  if (f.Quality == fqAntialiased) q.setStyleStrategy(QFont::PreferAntialias);
  if (f.Quality == fqNonAntialiased) q.setStyleStrategy(QFont::NoAntialias);
  return q;
}
}  // namespace

void TCanvas::MoveTo(int x, int y) { penPos_ = {x, y}; }

namespace {
// The bound of a shape grown by the pen's width.
TRect Grow(int x1, int y1, int x2, int y2, int penWidth) {
  const int m = std::max(1, penWidth) + 1;
  return {std::min(x1, x2) - m, std::min(y1, y2) - m, std::max(x1, x2) + m, std::max(y1, y2) + m};
}

bool Hatched(TBrushStyle s) { return s != bsSolid && s != bsClear; }
}  // namespace

void TCanvas::LineTo(int x, int y) {
  const TPoint from = penPos_;
  penPos_ = {x, y};
  if (from.X == x && from.Y == y) return;
  const TPen pen = Pen;
  if (pen.Style == psClear) return;
  const TRect bound = Grow(from.X, from.Y, x, y, pen.Width);
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    p.setPen(MakePen(pen));
    if (pen.Width <= 1 && (pen.Style == psSolid || pen.Style == psInsideFrame)) {
      const QColor color = MakePen(pen).color();
      // The platform's line excludes its last point, so that the segments of a
      // polyline meet without drawing a vertex twice (which XOR would undo).
      const int dx = x - from.X, dy = y - from.Y;
      const int steps = std::max(std::abs(dx), std::abs(dy));
      auto at = [&](int i) {
        return QPoint(from.X + static_cast<int>(std::lround(static_cast<double>(dx) * i / steps)),
                      from.Y + static_cast<int>(std::lround(static_cast<double>(dy) * i / steps)));
      };
      if (!hasTransform_ && (dx == 0 || dy == 0)) {
        // Along a row or a column: one rectangle up to the last point.
        const QPoint last(x - (dx > 0) + (dx < 0), y - (dy > 0) + (dy < 0));
        p.fillRect(QRect(QPoint(std::min(from.X, last.x()), std::min(from.Y, last.y())),
                         QPoint(std::max(from.X, last.x()), std::max(from.Y, last.y()))),
                   color);
      } else if (hasTransform_) {
        // A transformed square is not a piece of a transformed run: pixel by pixel.
        for (int i = 0; i < steps; ++i) p.fillRect(QRect(at(i), QSize(1, 1)), color);
      } else {
        // The points step by one along the longer axis: the consecutive ones in
        // one row (or column) are one rectangle, each pixel still drawn once.
        const bool alongRows = std::abs(dx) >= std::abs(dy);
        for (int i = 0; i < steps;) {
          const QPoint first = at(i);
          QPoint last = first;
          for (++i; i < steps; ++i) {
            const QPoint q = at(i);
            if (alongRows ? q.y() != first.y() : q.x() != first.x()) break;
            last = q;
          }
          p.fillRect(QRect(QPoint(std::min(first.x(), last.x()), std::min(first.y(), last.y())),
                           QPoint(std::max(first.x(), last.x()), std::max(first.y(), last.y()))),
                     color);
        }
      }
    } else {
      p.drawLine(from.X, from.Y, x, y);
    }
  }, &bound);
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  if (x2 <= x1 || y2 <= y1) return;
  const TPen pen = Pen;
  const TBrush br = Brush;
  const TRect bound = Grow(x1, y1, x2, y2, pen.Width);
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    const bool framed = pen.Style != psClear;
    const bool plainFrame = framed && (pen.Style == psSolid || pen.Style == psInsideFrame);
    // A plain frame is drawn as four bands that do not overlap each other or the
    // interior, so that every pixel is touched once (XOR stays reversible).
    const int w = plainFrame ? std::max(1, pen.Width) : 0;
    if (br.Style != bsClear) {
      if (Hatched(br.Style) && pen.Mode == pmCopy) p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      const QRect inner(x1 + w, y1 + w, x2 - x1 - 2 * w, y2 - y1 - 2 * w);
      if (inner.width() > 0 && inner.height() > 0) p.fillRect(inner, MakeBrush(br));
      p.setCompositionMode(PenMode(pen.Mode));
    }
    if (plainFrame) {
      const QPen qp = MakePen(pen);
      const QColor c = qp.color();
      const int ww = std::min(w, (x2 - x1 + 1) / 2), wh = std::min(w, (y2 - y1 + 1) / 2);
      p.fillRect(QRect(x1, y1, x2 - x1, wh), c);                       // top
      if (y2 - wh > y1 + wh - 1) p.fillRect(QRect(x1, y2 - wh, x2 - x1, wh), c);  // bottom
      const int midTop = y1 + wh, midH = y2 - y1 - 2 * wh;
      if (midH > 0) {
        p.fillRect(QRect(x1, midTop, ww, midH), c);                            // left
        if (x2 - ww > x1 + ww - 1) p.fillRect(QRect(x2 - ww, midTop, ww, midH), c);  // right
      }
    } else if (framed) {
      p.setPen(MakePen(pen));
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1));
    }
  }, &bound);
}

void TCanvas::Ellipse(int x1, int y1, int x2, int y2) {
  const TPen pen = Pen;
  const TBrush br = Brush;
  const TRect bound = Grow(x1, y1, x2, y2, pen.Width);
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    p.setPen(MakePen(pen));
    p.setBrush(MakeBrush(br));
    p.drawEllipse(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1));
  }, &bound);
}

void TCanvas::RoundRect(int x1, int y1, int x2, int y2, int rx, int ry) {
  const TPen pen = Pen;
  const TBrush br = Brush;
  const TRect bound = Grow(x1, y1, x2, y2, pen.Width);
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    p.setPen(MakePen(pen));
    p.setBrush(MakeBrush(br));
    p.drawRoundedRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1), rx / 2.0, ry / 2.0);
  }, &bound);
}

void TCanvas::FillRect(const TRect& r) {
  if (r.Width() <= 0 || r.Height() <= 0 || Brush.Style == bsClear) return;
  const TBrush br = Brush;
  Paint([&](QPainter& p) {
    // A hatch leaves the gaps between its lines as they were.
    p.setCompositionMode(Hatched(br.Style) ? QPainter::CompositionMode_SourceOver : QPainter::CompositionMode_Source);
    p.fillRect(QRect(r.Left, r.Top, r.Width(), r.Height()), MakeBrush(br));
  }, &r);
}

void TCanvas::FrameRect(const TRect& r) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  const QColor c = Q(Brush.Color);
  Paint([&](QPainter& p) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(r.Left, r.Top, r.Width(), 1), c);
    p.fillRect(QRect(r.Left, r.Bottom - 1, r.Width(), 1), c);
    p.fillRect(QRect(r.Left, r.Top, 1, r.Height()), c);
    p.fillRect(QRect(r.Right - 1, r.Top, 1, r.Height()), c);
  }, &r);
}

void TCanvas::Polygon(const std::vector<TPoint>& pts) {
  if (pts.size() < 2) return;
  QPolygon poly;
  int x1 = pts[0].X, y1 = pts[0].Y, x2 = x1, y2 = y1;
  for (const TPoint& pt : pts) {
    poly << QPoint(pt.X, pt.Y);
    x1 = std::min(x1, pt.X), y1 = std::min(y1, pt.Y), x2 = std::max(x2, pt.X), y2 = std::max(y2, pt.Y);
  }
  const TPen pen = Pen;
  const TBrush br = Brush;
  const TRect bound = Grow(x1, y1, x2, y2, pen.Width);
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    p.setPen(MakePen(pen));
    p.setBrush(MakeBrush(br));
    p.drawPolygon(poly, Qt::OddEvenFill);
  }, &bound);
}

void TCanvas::Polyline(const std::vector<TPoint>& pts) {
  if (pts.empty()) return;
  MoveTo(pts[0].X, pts[0].Y);
  for (size_t i = 1; i < pts.size(); ++i) LineTo(pts[i].X, pts[i].Y);
}

namespace {
void DrawTextAt(QPainter& p, const TFont& font, const TBrush& br, int x, int y, const std::string& text);
}  // namespace

void TCanvas::TextOut(int x, int y, const std::string& text) {
  const TFont font = Font;
  const TBrush br = Brush;
  // Unrotated text stays near its cell (a margin of one cell height covers
  // italic overhang and accents); rotated text may go anywhere.
  const int tw = TextWidth(text), th = TextHeight(text);
  const TRect cell{x - th, y - th, x + tw + th, y + 2 * th};
  Paint([&](QPainter& p) { DrawTextAt(p, font, br, x, y, text); }, font.Orientation == 0 ? &cell : nullptr);
  penPos_ = {x + tw, y};
}

int TCanvas::TextWidth(const std::string& text) {
  QFontMetrics fm(MakeFont(Font));
  return fm.horizontalAdvance(QString::fromStdString(text));
}

int TCanvas::TextHeight(const std::string& text) {
  QFontMetrics fm(MakeFont(Font));
  return fm.height();
}

TTextMetric TCanvas::TextMetrics() {
  const QFont qf = MakeFont(Font);
  const QFontMetricsF fm(qf);
  TTextMetric m;
  m.Ascent = static_cast<int32_t>(std::lround(fm.ascent()));
  m.Descent = static_cast<int32_t>(std::lround(fm.descent()));
  m.Height = m.Ascent + m.Descent;
  m.InternalLeading = std::max(0, m.Height - qf.pixelSize());
  return m;
}

namespace {
// Raw fonts of the faces drawn lately, per thread (a raw font belongs to its thread).
QRawFont RawFontOf(const QFont& f) {
  struct Entry {
    QFont font;
    QRawFont raw;
  };
  thread_local std::vector<Entry> cache;
  for (const Entry& e : cache)
    if (e.font == f) return e.raw;
  if (cache.size() >= 16) cache.erase(cache.begin());
  cache.push_back({f, QRawFont::fromFont(f)});
  return cache.back().raw;
}
}  // namespace

void TCanvas::TextOutAt(const TRect& clip, int y, int right, const std::string& text, const std::vector<int>& xs) {
  const QList<uint> codes = QString::fromStdString(text).toUcs4();
  const qsizetype n = std::min<qsizetype>(codes.size(), static_cast<qsizetype>(xs.size()));
  if (n <= 0) return;
  const TFont font = Font;
  const TBrush br = Brush;
  const QFont qf = MakeFont(font);
  const QFontMetricsF fm(qf);
  const int ascent = static_cast<int>(std::lround(fm.ascent())), descent = static_cast<int>(std::lround(fm.descent()));
  const TRect bound{clip.Left, clip.Top, clip.Right, clip.Bottom};
  Paint([&](QPainter& p) {
    p.setClipRect(QRect(clip.Left, clip.Top, clip.Width(), clip.Height()), Qt::IntersectClip);
    if (br.Style != bsClear && right > xs[0]) p.fillRect(QRect(xs[0], y - ascent, right - xs[0], ascent + descent), Q(br.Color));
    p.setPen(Q(font.Color));
    // Glyphs of the face itself go in one run at the given places; a
    // character the face lacks is drawn alone through the font's fallbacks.
    const QRawFont raw = RawFontOf(qf);
    QList<quint32> glyphs;
    QList<QPointF> places;
    glyphs.reserve(n);
    places.reserve(n);
    for (qsizetype k = 0; k < n; ++k) {
      const uint c = codes[k];
      if (raw.isValid() && raw.supportsCharacter(c)) {
        QChar units[2];
        int count = 1;
        if (QChar::requiresSurrogates(c)) {
          units[0] = QChar(QChar::highSurrogate(c));
          units[1] = QChar(QChar::lowSurrogate(c));
          count = 2;
        } else {
          units[0] = QChar(static_cast<char16_t>(c));
        }
        quint32 g[2] = {0, 0};
        int made = 2;
        if (raw.glyphIndexesForChars(units, count, g, &made) && made == 1) {
          glyphs.push_back(g[0]);
          places.push_back(QPointF(xs[static_cast<size_t>(k)], y));
          continue;
        }
      }
      p.setFont(qf);
      p.drawText(QPointF(xs[static_cast<size_t>(k)], y), QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1));
    }
    if (!glyphs.isEmpty()) {
      QGlyphRun run;
      run.setRawFont(raw);
      run.setGlyphIndexes(glyphs);
      run.setPositions(places);
      run.setUnderline(font.Style & fsUnderline);
      run.setStrikeOut(font.Style & fsStrikeOut);
      p.drawGlyphRun(QPointF(0, 0), run);
    }
  }, &bound);
}

namespace {
// Maps a logical point through the world transform to a device pixel.
void MapPoint(const double* m, bool has, int& x, int& y) {
  if (!has) return;
  const double tx = m[0] * x + m[2] * y + m[4];
  const double ty = m[1] * x + m[3] * y + m[5];
  x = static_cast<int>(std::floor(tx + 0.5));
  y = static_cast<int>(std::floor(ty + 0.5));
}

}  // namespace

TColor TCanvas::Pixel(int x, int y) {
  const QImage* img = Surface();
  if (!img) return clNone;
  MapPoint(m_, hasTransform_, x, y);
  if (x < 0 || y < 0 || x >= img->width() || y >= img->height()) return clNone;
  const QRgb c = img->pixel(x, bottomUp_ ? img->height() - 1 - y : y);
  return RGB(static_cast<uint8_t>(qRed(c)), static_cast<uint8_t>(qGreen(c)), static_cast<uint8_t>(qBlue(c)));
}

void TCanvas::SetPixel(int x, int y, TColor c) {
  const QColor q = Q(c);
  if (!Surface()) {
    Paint([&](QPainter& p) {
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.fillRect(QRect(x, y, 1, 1), q);
    });
    return;
  }
  // Straight into the bitmap's pixels: no painter for a single pixel.
  if (hasClip_ && (x < clip_.Left || y < clip_.Top || x >= clip_.Right || y >= clip_.Bottom)) return;
  MapPoint(m_, hasTransform_, x, y);
  QImage& img = *Surface();
  if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) return;
  if (bottomUp_) y = img.height() - 1 - y;
  if (img.format() == QImage::Format_Mono || img.format() == QImage::Format_Indexed8)
    img.setPixel(x, y, static_cast<uint>(NearestIndex(img.colorTable(), q.rgb())));
  else
    img.setPixel(x, y, q.rgb());
}

void TCanvas::Draw(int x, int y, const TBitmap& src) {
  StretchDraw(Rect(x, y, x + src.Width(), y + src.Height()), src);
}

namespace {
// The whole of s stretched over dest by the copy mode (black or white fill
// only for those modes), smoothed when halftone.
void StretchImageInto(QPainter& p, TCopyMode mode, bool halftone, const TRect& dest, const QImage& s) {
  p.setCompositionMode(CopyModeOp(mode));
  if (mode == cmBlackness || mode == cmWhiteness) {
    p.fillRect(QRect(dest.Left, dest.Top, dest.Width(), dest.Height()), mode == cmBlackness ? Qt::black : Qt::white);
    return;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform, halftone);
  p.drawImage(QRect(dest.Left, dest.Top, dest.Width(), dest.Height()), s);
}
}  // namespace

void TCanvas::StretchDraw(const TRect& dest, const TBitmap& src) {
  if (src.Empty() || dest.Width() == 0 || dest.Height() == 0) return;
  const TCopyMode mode = CopyMode;
  // A deep copy: the source may be this canvas's own bitmap, whose pixels must
  // not be shared while the painter writes them.
  const QImage s = DeepRGB32(src.Image());
  const bool halftone = Halftone;
  Paint([&](QPainter& p) { StretchImageInto(p, mode, halftone, dest, s); }, &dest);
}

void TCanvas::DrawImage(const TRect& dest, const QImage& src, const TRect& srcRect, bool bottomUpRows) {
  if (src.isNull() || dest.Width() == 0 || dest.Height() == 0 || srcRect.Width() <= 0 || srcRect.Height() <= 0) return;
  const TCopyMode mode = CopyMode;
  const QRect target(dest.Left, dest.Top, dest.Width(), dest.Height());
  // Rows stored bottom-up: the source rectangle is found mirrored and drawn
  // through a vertical flip of the destination rectangle.
  const QRect source(srcRect.Left, bottomUpRows ? src.height() - srcRect.Bottom : srcRect.Top, srcRect.Width(),
                     srcRect.Height());
  // A source over this canvas's own pixels must not be read while they are written.
  const QImage* own = Surface();
  const bool shared = own && src.constBits() == own->constBits();
  const QImage copy = shared ? src.copy() : QImage();
  const QImage& s = shared ? copy : src;
  Paint([&](QPainter& p) {
    p.setCompositionMode(CopyModeOp(mode));
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    if (mode == cmBlackness || mode == cmWhiteness) {
      p.fillRect(target, mode == cmBlackness ? Qt::black : Qt::white);
      return;
    }
    if (bottomUpRows) {
      p.translate(0, dest.Top + dest.Bottom);
      p.scale(1, -1);
    }
    p.drawImage(target, s, source);
  }, &dest);
}

QImage TCanvas::CopyArea(const TRect& r) {
  if (const QImage* img = Surface()) {
    if (bottomUp_)
      return DeepRGB32(img->copy(QRect(r.Left, img->height() - r.Bottom, r.Width(), r.Height())).mirrored(false, true));
    return DeepRGB32(img->copy(QRect(r.Left, r.Top, r.Width(), r.Height())));
  }
  if (external_ && external_->device()) {
    if (auto* img = dynamic_cast<QImage*>(external_->device()))
      return DeepRGB32(img->copy(QRect(r.Left, r.Top, r.Width(), r.Height())));
  }
  return QImage();
}

void TCanvas::CopyRect(const TRect& dest, TCanvas& src, const TRect& srcRect) {
  const QImage s = src.CopyArea(srcRect);
  if (s.isNull()) return;
  const TCopyMode mode = CopyMode;
  const bool halftone = Halftone;
  Paint([&](QPainter& p) { StretchImageInto(p, mode, halftone, dest, s); }, &dest);
}

void TCanvas::SetTransform(double m11, double m12, double m21, double m22, double dx, double dy) {
  m_[0] = m11; m_[1] = m12; m_[2] = m21; m_[3] = m22; m_[4] = dx; m_[5] = dy;
  hasTransform_ = !(m11 == 1 && m12 == 0 && m21 == 0 && m22 == 1 && dx == 0 && dy == 0);
}

void TCanvas::ResetTransform() { SetTransform(1, 0, 0, 1, 0, 0); }

void TCanvas::SetClipRect(const TRect& r) {
  clip_ = r;
  hasClip_ = true;
  clipRegion_.reset();
}

void TCanvas::SetClipRegion(const QRegion& region) {
  clipRegion_ = std::make_shared<QRegion>(region);
  hasClip_ = false;
}

void TCanvas::ResetClip() {
  hasClip_ = false;
  clipRegion_.reset();
}

// ---------------------------------------------------------------------------
// Arcs, clipped text, and the floating-point drawing object.

namespace {
constexpr double kPi = 3.14159265358979323846;

// Qt places an arc's angles on the circle that the ellipse is stretched from;
// ours are the directions of rays from the centre. Maps a ray angle (degrees,
// counter-clockwise on screen) to Qt's angle, keeping the turn it lies in.
double QtArcAngle(double deg, double rx, double ry) {
  if (rx <= 0 || ry <= 0 || rx == ry) return deg;
  const double a = deg * kPi / 180;
  const double t = std::atan2(rx * std::sin(a), ry * std::cos(a));
  return (a + std::remainder(t - a, 2 * kPi)) * 180 / kPi;
}

// Appends the arc of the ellipse in r from the ray at start over sweep degrees
// (both counter-clockwise on screen), joined to the figure by a line.
void AppendArc(QPainterPath& path, const QRectF& r, double start, double sweep) {
  const QRectF n = r.normalized();
  const double rx = n.width() / 2, ry = n.height() / 2;
  if (rx == 0 || ry == 0) {
    // A flat ellipse: from the arc's start point to its end point.
    auto at = [&](double deg) {
      const double a = deg * kPi / 180;
      return QPointF(n.center().x() + rx * std::cos(a), n.center().y() - ry * std::sin(a));
    };
    if (path.elementCount() == 0)
      path.moveTo(at(start));
    else
      path.lineTo(at(start));
    path.lineTo(at(start + sweep));
    return;
  }
  const double qs = QtArcAngle(start, rx, ry);
  const double qsweep = std::abs(sweep) >= 360 ? (sweep < 0 ? -360.0 : 360.0) : QtArcAngle(start + sweep, rx, ry) - qs;
  if (path.elementCount() == 0) path.arcMoveTo(n, qs);
  path.arcTo(n, qs, qsweep);
}

// Text at (x, y), its top-left corner: rotated text turns about that corner,
// its background box with it.
void DrawTextAt(QPainter& p, const TFont& font, const TBrush& br, int x, int y, const std::string& text) {
  const QFont qf = MakeFont(font);
  p.setFont(qf);
  const QString s = QString::fromStdString(text);
  QFontMetrics fm(qf);
  p.translate(x, y);
  if (font.Orientation != 0) p.rotate(-font.Orientation / 10.0);
  if (br.Style != bsClear) p.fillRect(QRect(0, 0, fm.horizontalAdvance(s), fm.height()), Q(br.Color));
  p.setPen(Q(font.Color));
  p.drawText(0, fm.ascent(), s);
}
}  // namespace

void TCanvas::Arc(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4) {
  // The path runs through the same pixels as Ellipse's outline.
  const double cx = (x1 + x2 - 1) / 2.0, cy = (y1 + y2 - 1) / 2.0;
  const double a3 = std::atan2(-(y3 - cy), x3 - cx) * 180 / kPi;
  const double a4 = std::atan2(-(y4 - cy), x4 - cx) * 180 / kPi;
  double sweep = std::fmod(a4 - a3, 360.0);
  if (sweep < 0) sweep += 360;
  if (sweep < 1e-9) sweep = 360;  // the same ray: the whole ellipse
  QPainterPath path;
  AppendArc(path, QRectF(x1, y1, x2 - x1 - 1, y2 - y1 - 1), a3, sweep);
  const TPen pen = Pen;
  if (pen.Style == psClear) return;
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    p.setPen(MakePen(pen));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  });
}

void TCanvas::TextRect(const TRect& r, int x, int y, const std::string& text) {
  const TFont font = Font;
  const TBrush br = Brush;
  Paint([&](QPainter& p) {
    const QRect clip(r.Left, r.Top, r.Width(), r.Height());
    p.setClipRect(clip, Qt::IntersectClip);
    if (br.Style != bsClear) p.fillRect(clip, Q(br.Color));
    DrawTextAt(p, font, br, x, y, text);
  });
  penPos_ = {x + TextWidth(text), y};
}

void TCanvas::TextOutClipped(const TRect& r, int x, int y, const std::string& text) {
  const TFont font = Font;
  const TBrush br = Brush;
  Paint([&](QPainter& p) {
    p.setClipRect(QRect(r.Left, r.Top, r.Width(), r.Height()), Qt::IntersectClip);
    DrawTextAt(p, font, br, x, y, text);
  });
  penPos_ = {x + TextWidth(text), y};
}

TGPPath::TGPPath() : path_(new QPainterPath) {}
TGPPath::~TGPPath() { delete path_; }

void TGPPath::AddArc(float x, float y, float w, float h, float startAngle, float sweepAngle) {
  AppendArc(*path_, QRectF(x, y, w, h), -static_cast<double>(startAngle), -static_cast<double>(sweepAngle));
}

void TGPPath::AddLine(float x1, float y1, float x2, float y2) {
  if (path_->elementCount() == 0)
    path_->moveTo(x1, y1);
  else
    path_->lineTo(x1, y1);
  path_->lineTo(x2, y2);
}

namespace {
// The platform's 8 x 8 hatch patterns, most significant bit leftmost: lines fall
// left to right in the forward diagonal and rise in the backward one.
constexpr uint8_t kHatch[6][8] = {
    {0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00},  // horizontal
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},  // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // forward diagonal
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // backward diagonal
    {0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08, 0x08},  // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // diagonal cross
};

QPen ToQPen(const TGPPen& pen, bool antialias) {
  double w = pen.Width;
  // Thinner than a pixel: one device pixel when aliased (as the platform draws it).
  if (!(w > 0) || (!antialias && w < 1)) w = 0;
  QPen q(QBrush(QColor::fromRgba(pen.Color)), w);
  q.setCapStyle(Qt::FlatCap);
  switch (pen.LineJoin) {
    case gpLineJoinMiter: q.setJoinStyle(Qt::SvgMiterJoin); break;  // bevelled past the limit
    case gpLineJoinBevel: q.setJoinStyle(Qt::BevelJoin); break;
    case gpLineJoinMiterClipped: q.setJoinStyle(Qt::MiterJoin); break;  // cut at the limit
    default: q.setJoinStyle(Qt::RoundJoin); break;
  }
  q.setMiterLimit(5);  // Qt measures from the join point: the platform's limit of 10 across the join
  switch (pen.DashStyle) {
    case gpDashDash: q.setDashPattern({3, 1}); break;
    case gpDashDot: q.setDashPattern({1, 1}); break;
    case gpDashDashDot: q.setDashPattern({3, 1, 1, 1}); break;
    case gpDashDashDotDot: q.setDashPattern({3, 1, 1, 1, 1, 1}); break;
    default: break;
  }
  return q;
}

QBrush ToQBrush(const TGPBrush& b, const QTransform& world) {
  if (!b.Hatched) return QBrush(QColor::fromRgba(b.Color));
  const int s = std::clamp(static_cast<int>(b.HatchStyle), 0, 5);
  QImage tile(8, 8, QImage::Format_ARGB32_Premultiplied);
  const QRgb fore = qPremultiply(b.Color), back = qPremultiply(b.BackColor);
  for (int y = 0; y < 8; ++y) {
    auto* row = reinterpret_cast<QRgb*>(tile.scanLine(y));
    for (int x = 0; x < 8; ++x) row[x] = (kHatch[s][y] & (0x80 >> x)) ? fore : back;
  }
  QBrush br(tile);
  br.setTransform(world.inverted());  // the pattern stays on the device's pixel grid
  return br;
}

QPolygonF ToPolygon(const std::vector<TPoint>& pts) {
  QPolygonF poly;
  poly.reserve(static_cast<qsizetype>(pts.size()));
  for (const TPoint& pt : pts) poly << QPointF(pt.X, pt.Y);
  return poly;
}
}  // namespace

TGPGraphics::TGPGraphics(TCanvas& canvas) : canvas_(canvas) {
  canvas_.BeginPaint();
  painter_ = canvas_.ActivePainter();
  if (painter_) painter_->save();
}

TGPGraphics::~TGPGraphics() {
  if (painter_) painter_->restore();
  canvas_.EndPaint();
}

void TGPGraphics::SetSmoothingMode(TGPSmoothingMode mode) { smoothing_ = mode; }

namespace {
// The pixels a shape with extent r may touch, grown by margin.
TRect BoundOf(const QRectF& r, double margin) {
  const QRectF n = r.normalized();
  return {static_cast<int32_t>(std::floor(n.left() - margin)), static_cast<int32_t>(std::floor(n.top() - margin)),
          static_cast<int32_t>(std::ceil(n.right() + margin)) + 1,
          static_cast<int32_t>(std::ceil(n.bottom() + margin)) + 1};
}

TRect StrokeBound(const QRectF& r, const TGPPen& pen) { return BoundOf(r, std::max(1.0, pen.Width * 5.0) + 2); }
}  // namespace

// Runs fn through the canvas (its transform and clip applied) with the pen set
// for a stroke: the path lies on pixel centres.
template <class F>
void TGPGraphics::Stroke(const TGPPen& pen, const TRect& bound, F&& fn) {
  if ((pen.Color >> 24) == 0) return;  // nothing to see
  const bool aa = smoothing_ == gpSmoothingAntiAlias || smoothing_ == gpSmoothingHighQuality;
  canvas_.Paint(
      [&](QPainter& p) {
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setRenderHint(QPainter::Antialiasing, aa);
        p.translate(0.5, 0.5);
        p.setPen(ToQPen(pen, aa));
        p.setBrush(Qt::NoBrush);
        fn(p);
      },
      &bound);
}

// The same for a fill: edges lie between pixels.
template <class F>
void TGPGraphics::Fill(const TGPBrush& brush, const TRect& bound, F&& fn) {
  if ((brush.Color >> 24) == 0 && (!brush.Hatched || (brush.BackColor >> 24) == 0)) return;
  const bool aa = smoothing_ == gpSmoothingAntiAlias || smoothing_ == gpSmoothingHighQuality;
  canvas_.Paint(
      [&](QPainter& p) {
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setRenderHint(QPainter::Antialiasing, aa);
        p.setPen(Qt::NoPen);
        // Hatches stay on the bitmap's pixel grid, also when only a copy of an
        // area is painted (its device origin lies at the area's corner).
        const QTransform device =
            QTransform::fromTranslate(-canvas_.paintOffX_, -canvas_.paintOffY_) * p.worldTransform().inverted();
        p.setBrush(ToQBrush(brush, device));
        fn(p);
      },
      &bound);
}

void TGPGraphics::DrawLine(const TGPPen& pen, float x1, float y1, float x2, float y2) {
  Stroke(pen, StrokeBound(QRectF(QPointF(x1, y1), QPointF(x2, y2)), pen),
         [&](QPainter& p) { p.drawLine(QPointF(x1, y1), QPointF(x2, y2)); });
}

void TGPGraphics::DrawLines(const TGPPen& pen, const std::vector<TPoint>& pts) {
  if (pts.size() < 2) return;
  const QPolygonF poly = ToPolygon(pts);
  Stroke(pen, StrokeBound(poly.boundingRect(), pen), [&](QPainter& p) { p.drawPolyline(poly); });
}

void TGPGraphics::DrawRectangle(const TGPPen& pen, float x, float y, float w, float h) {
  if (w < 0 || h < 0) return;
  const QRectF r(x, y, w, h);
  Stroke(pen, StrokeBound(r, pen), [&](QPainter& p) { p.drawRect(r); });
}

void TGPGraphics::FillRectangle(const TGPBrush& brush, float x, float y, float w, float h) {
  if (w <= 0 || h <= 0) return;
  const QRectF r(x, y, w, h);
  Fill(brush, BoundOf(r, 2), [&](QPainter& p) { p.drawRect(r); });
}

void TGPGraphics::DrawEllipse(const TGPPen& pen, float x, float y, float w, float h) {
  const QRectF r = QRectF(x, y, w, h).normalized();
  Stroke(pen, StrokeBound(r, pen), [&](QPainter& p) { p.drawEllipse(r); });
}

void TGPGraphics::FillEllipse(const TGPBrush& brush, float x, float y, float w, float h) {
  const QRectF r = QRectF(x, y, w, h).normalized();
  Fill(brush, BoundOf(r, 2), [&](QPainter& p) { p.drawEllipse(r); });
}

void TGPGraphics::DrawPolygon(const TGPPen& pen, const std::vector<TPoint>& pts) {
  if (pts.size() < 2) return;
  const QPolygonF poly = ToPolygon(pts);
  Stroke(pen, StrokeBound(poly.boundingRect(), pen), [&](QPainter& p) { p.drawPolygon(poly); });
}

void TGPGraphics::FillPolygon(const TGPBrush& brush, const std::vector<TPoint>& pts) {
  if (pts.size() < 3) return;
  const QPolygonF poly = ToPolygon(pts);
  Fill(brush, BoundOf(poly.boundingRect(), 2), [&](QPainter& p) { p.drawPolygon(poly, Qt::OddEvenFill); });
}

void TGPGraphics::DrawArc(const TGPPen& pen, float x, float y, float w, float h, float startAngle, float sweepAngle) {
  QPainterPath path;
  AppendArc(path, QRectF(x, y, w, h), -static_cast<double>(startAngle), -static_cast<double>(sweepAngle));
  Stroke(pen, StrokeBound(path.controlPointRect(), pen), [&](QPainter& p) { p.drawPath(path); });
}

void TGPGraphics::DrawPath(const TGPPen& pen, const TGPPath& path) {
  Stroke(pen, StrokeBound(path.path_->controlPointRect(), pen), [&](QPainter& p) { p.drawPath(*path.path_); });
}

void TGPGraphics::FillPath(const TGPBrush& brush, const TGPPath& path) {
  QPainterPath filled = *path.path_;
  filled.setFillRule(Qt::OddEvenFill);
  Fill(brush, BoundOf(filled.controlPointRect(), 2), [&](QPainter& p) { p.drawPath(filled); });
}
