#include "platform/graphics/canvas.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPolygon>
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

// Writes a painted true-colour proxy back into the bitmap's own pixels,
// keeping the bitmap's row addresses.
void WriteBack(QImage& target, const QImage& proxy) {
  QImage conv;
  if (target.format() == QImage::Format_Mono || target.format() == QImage::Format_Indexed8)
    conv = proxy.convertToFormat(target.format(), target.colorTable(), Qt::ThresholdDither | Qt::AvoidDither);
  else
    conv = proxy.convertToFormat(target.format());
  const size_t bytes = static_cast<size_t>(std::min(conv.bytesPerLine(), target.bytesPerLine()));
  for (int y = 0; y < target.height(); ++y) std::memcpy(target.scanLine(y), conv.constScanLine(y), bytes);
}
}  // namespace

int TFont::PixelHeight() const {
  if (Height < 0) return -Height;
  if (Height > 0) return Height * 4 / 5;  // cell height to character height
  return Size * 96 / 72;
}

TCanvas::TCanvas(TBitmap* bitmap) : bitmap_(bitmap) {}
TCanvas::TCanvas(QPainter* painter) : external_(painter) {}
TCanvas::~TCanvas() = default;

// Runs fn(QPainter&) with the canvas state applied.
template <class F>
void TCanvas::Paint(F&& fn) {
  auto setup = [&](QPainter& p) {
    p.save();
    if (hasTransform_) p.setWorldTransform(QTransform(m_[0], m_[1], m_[2], m_[3], m_[4], m_[5]));
    if (hasClip_) p.setClipRect(QRect(clip_.Left, clip_.Top, clip_.Width(), clip_.Height()));
    fn(p);
    p.restore();
  };
  if (external_) {
    setup(*external_);
    return;
  }
  if (!bitmap_ || bitmap_->Empty()) return;
  QImage& img = bitmap_->Image();
  if (NeedsProxy(img)) {
    QImage proxy = img.convertToFormat(QImage::Format_RGB32);
    {
      QPainter p(&proxy);
      setup(p);
    }
    WriteBack(img, proxy);
  } else {
    QPainter p(&img);
    setup(p);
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
  p.setJoinStyle(Qt::MiterJoin);
  p.setCapStyle(Qt::FlatCap);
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
  return q;
}
}  // namespace

void TCanvas::MoveTo(int x, int y) { penPos_ = {x, y}; }

void TCanvas::LineTo(int x, int y) {
  const TPoint from = penPos_;
  penPos_ = {x, y};
  if (from.X == x && from.Y == y) return;
  const TPen pen = Pen;
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    p.setPen(MakePen(pen));
    if (pen.Width <= 1) {
      // The platform's line excludes its last point: stop one pixel short.
      const int dx = x - from.X, dy = y - from.Y;
      const int steps = std::max(std::abs(dx), std::abs(dy));
      for (int i = 0; i < steps; ++i) {
        const int px = from.X + static_cast<int>(std::lround(static_cast<double>(dx) * i / steps));
        const int py = from.Y + static_cast<int>(std::lround(static_cast<double>(dy) * i / steps));
        p.drawPoint(px, py);
      }
    } else {
      p.drawLine(from.X, from.Y, x, y);
    }
  });
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  if (x2 <= x1 || y2 <= y1) return;
  const TPen pen = Pen;
  const TBrush br = Brush;
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    if (br.Style != bsClear) p.fillRect(QRect(x1, y1, x2 - x1, y2 - y1), MakeBrush(br));
    if (pen.Style != psClear) {
      p.setPen(MakePen(pen));
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1));
    }
  });
}

void TCanvas::Ellipse(int x1, int y1, int x2, int y2) {
  const TPen pen = Pen;
  const TBrush br = Brush;
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    p.setPen(MakePen(pen));
    p.setBrush(MakeBrush(br));
    p.drawEllipse(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1));
  });
}

void TCanvas::RoundRect(int x1, int y1, int x2, int y2, int rx, int ry) {
  const TPen pen = Pen;
  const TBrush br = Brush;
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    p.setPen(MakePen(pen));
    p.setBrush(MakeBrush(br));
    p.drawRoundedRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1), rx / 2.0, ry / 2.0);
  });
}

void TCanvas::FillRect(const TRect& r) {
  if (r.Width() <= 0 || r.Height() <= 0 || Brush.Style == bsClear) return;
  const TBrush br = Brush;
  Paint([&](QPainter& p) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(r.Left, r.Top, r.Width(), r.Height()), MakeBrush(br));
  });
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
  });
}

void TCanvas::Polygon(const std::vector<TPoint>& pts) {
  if (pts.size() < 2) return;
  QPolygon poly;
  for (const TPoint& pt : pts) poly << QPoint(pt.X, pt.Y);
  const TPen pen = Pen;
  const TBrush br = Brush;
  Paint([&](QPainter& p) {
    p.setCompositionMode(PenMode(pen.Mode));
    p.setPen(MakePen(pen));
    p.setBrush(MakeBrush(br));
    p.drawPolygon(poly, Qt::OddEvenFill);
  });
}

void TCanvas::Polyline(const std::vector<TPoint>& pts) {
  if (pts.empty()) return;
  MoveTo(pts[0].X, pts[0].Y);
  for (size_t i = 1; i < pts.size(); ++i) LineTo(pts[i].X, pts[i].Y);
}

void TCanvas::TextOut(int x, int y, const std::string& text) {
  const TFont font = Font;
  const TBrush br = Brush;
  Paint([&](QPainter& p) {
    const QFont qf = MakeFont(font);
    p.setFont(qf);
    const QString s = QString::fromStdString(text);
    QFontMetrics fm(qf);
    if (br.Style != bsClear) p.fillRect(QRect(x, y, fm.horizontalAdvance(s), fm.height()), Q(br.Color));
    p.setPen(Q(font.Color));
    if (font.Orientation != 0) {
      p.translate(x, y);
      p.rotate(-font.Orientation / 10.0);
      p.drawText(0, fm.ascent(), s);
    } else {
      p.drawText(x, y + fm.ascent(), s);
    }
  });
  penPos_ = {x + TextWidth(text), y};
}

int TCanvas::TextWidth(const std::string& text) {
  QFontMetrics fm(MakeFont(Font));
  return fm.horizontalAdvance(QString::fromStdString(text));
}

int TCanvas::TextHeight(const std::string& text) {
  QFontMetrics fm(MakeFont(Font));
  return fm.height();
}

TColor TCanvas::Pixel(int x, int y) {
  if (!bitmap_ || x < 0 || y < 0 || x >= bitmap_->Width() || y >= bitmap_->Height()) return clNone;
  if (hasTransform_) {
    const double tx = m_[0] * x + m_[2] * y + m_[4];
    const double ty = m_[1] * x + m_[3] * y + m_[5];
    x = static_cast<int>(tx);
    y = static_cast<int>(ty);
    if (x < 0 || y < 0 || x >= bitmap_->Width() || y >= bitmap_->Height()) return clNone;
  }
  const QRgb c = bitmap_->Image().pixel(x, y);
  return RGB(static_cast<uint8_t>(qRed(c)), static_cast<uint8_t>(qGreen(c)), static_cast<uint8_t>(qBlue(c)));
}

void TCanvas::SetPixel(int x, int y, TColor c) {
  const QColor q = Q(c);
  Paint([&](QPainter& p) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(x, y, 1, 1), q);
  });
}

void TCanvas::Draw(int x, int y, const TBitmap& src) {
  StretchDraw(Rect(x, y, x + src.Width(), y + src.Height()), src);
}

void TCanvas::StretchDraw(const TRect& dest, const TBitmap& src) {
  if (src.Empty() || dest.Width() == 0 || dest.Height() == 0) return;
  const TCopyMode mode = CopyMode;
  const QImage s = src.Image().convertToFormat(QImage::Format_RGB32);
  Paint([&](QPainter& p) {
    p.setCompositionMode(CopyModeOp(mode));
    if (mode == cmBlackness || mode == cmWhiteness) {
      p.fillRect(QRect(dest.Left, dest.Top, dest.Width(), dest.Height()), mode == cmBlackness ? Qt::black : Qt::white);
      return;
    }
    p.drawImage(QRect(dest.Left, dest.Top, dest.Width(), dest.Height()), s);
  });
}

QImage TCanvas::CopyArea(const TRect& r) {
  if (bitmap_) return bitmap_->Image().copy(QRect(r.Left, r.Top, r.Width(), r.Height())).convertToFormat(QImage::Format_RGB32);
  if (external_ && external_->device()) {
    if (auto* img = dynamic_cast<QImage*>(external_->device()))
      return img->copy(QRect(r.Left, r.Top, r.Width(), r.Height())).convertToFormat(QImage::Format_RGB32);
  }
  return QImage();
}

void TCanvas::CopyRect(const TRect& dest, TCanvas& src, const TRect& srcRect) {
  const QImage s = src.CopyArea(srcRect);
  if (s.isNull()) return;
  const TCopyMode mode = CopyMode;
  Paint([&](QPainter& p) {
    p.setCompositionMode(CopyModeOp(mode));
    p.drawImage(QRect(dest.Left, dest.Top, dest.Width(), dest.Height()), s);
  });
}

void TCanvas::SetTransform(double m11, double m12, double m21, double m22, double dx, double dy) {
  m_[0] = m11; m_[1] = m12; m_[2] = m21; m_[3] = m22; m_[4] = dx; m_[5] = dy;
  hasTransform_ = !(m11 == 1 && m12 == 0 && m21 == 0 && m22 == 1 && dx == 0 && dy == 0);
}

void TCanvas::ResetTransform() { SetTransform(1, 0, 0, 1, 0, 0); }

void TCanvas::SetClipRect(const TRect& r) {
  clip_ = r;
  hasClip_ = true;
}

void TCanvas::ResetClip() { hasClip_ = false; }
