#include "views/iecursors.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <array>
#include <cmath>

namespace {

constexpr int kSize = 32;
constexpr int kCount = IELastViewCursor - IEFirstViewCursor + 1;

struct TCursorTable {
  std::array<QCursor, kCount> Cursors;
  std::array<bool, kCount> Picture{};
};

// Kept for the life of the process: cursors must not outlive the GUI
// application object, which static destructors would make them do.
TCursorTable*& Table() {
  static TCursorTable* table = nullptr;
  return table;
}

// A transparent picture; the drawing function paints in black with a white
// edge, so the cursor shows on light and dark images alike.
template <typename Fn>
QCursor Picture(int hotX, int hotY, Fn draw) {
  QImage img(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    // The white edge first, then the black lines over it.
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::SquareCap));
    draw(p);
    p.setPen(QPen(Qt::black, 1, Qt::SolidLine, Qt::SquareCap));
    draw(p);
  }
  return QCursor(QPixmap::fromImage(img), hotX, hotY);
}

// A thin cross centred at (15, 15) with a gap in the middle; mark 1 adds a
// small plus, -1 a small minus at the lower right.
QCursor Cross(bool gap, int mark) {
  return Picture(15, 15, [gap, mark](QPainter& p) {
    if (gap) {
      p.drawLine(15, 4, 15, 12);
      p.drawLine(15, 18, 15, 26);
      p.drawLine(4, 15, 12, 15);
      p.drawLine(18, 15, 26, 15);
    } else {
      p.drawLine(15, 4, 15, 26);
      p.drawLine(4, 15, 26, 15);
    }
    if (mark != 0) {
      p.drawLine(21, 25, 29, 25);
      if (mark > 0) p.drawLine(25, 21, 25, 29);
    }
  });
}

// A magnifier whose glass holds a plus (in) or a minus (out).
QCursor Magnifier(bool in) {
  return Picture(11, 11, [in](QPainter& p) {
    p.drawEllipse(QRect(4, 4, 14, 14));
    p.drawLine(17, 17, 26, 26);
    p.drawLine(8, 11, 14, 11);
    if (in) p.drawLine(11, 8, 11, 14);
  });
}

// A quarter arc with arrow heads, turned for the quadrant (0 left below,
// 1 right above, 2 right below, 3 left above of the rotation centre).
QCursor Rotation(int quadrant) {
  return Picture(15, 15, [quadrant](QPainter& p) {
    p.save();
    p.translate(15.5, 15.5);
    p.rotate(90.0 * quadrant);
    QPainterPath arc;
    arc.arcMoveTo(QRectF(-11, -11, 22, 22), 200);
    arc.arcTo(QRectF(-11, -11, 22, 22), 200, 70);
    p.drawPath(arc);
    const QPointF a = arc.pointAtPercent(0), b = arc.pointAtPercent(1);
    p.drawLine(a, a + QPointF(4, -1));
    p.drawLine(a, a + QPointF(1, -4));
    p.drawLine(b, b + QPointF(-4, -1));
    p.drawLine(b, b + QPointF(-1, 4));
    p.restore();
  });
}

// An eraser block with its hot spot at the lower left.
QCursor Eraser() {
  return Picture(6, 25, [](QPainter& p) {
    QPolygon poly;
    poly << QPoint(6, 25) << QPoint(18, 13) << QPoint(26, 21) << QPoint(14, 27) << QPoint(8, 27);
    p.drawPolygon(poly);
    p.drawLine(10, 21, 18, 29);
  });
}

// A pen whose tip is the hot spot.
QCursor Pen() {
  return Picture(3, 28, [](QPainter& p) {
    QPolygon poly;
    poly << QPoint(3, 28) << QPoint(6, 20) << QPoint(22, 4) << QPoint(27, 9) << QPoint(11, 25);
    p.drawPolygon(poly);
    p.drawLine(6, 20, 11, 25);
  });
}

void Build(TCursorTable& t) {
  auto set = [&t](int32_t number, const QCursor& c, bool picture) {
    const size_t i = static_cast<size_t>(number - IEFirstViewCursor);
    t.Cursors[i] = c;
    t.Picture[i] = picture;
  };
  for (int32_t n = IEFirstViewCursor; n <= IELastViewCursor; ++n) set(n, QCursor(Qt::CrossCursor), false);
  set(1778, Magnifier(false), true);             // zoom out
  set(1779, Magnifier(true), true);              // zoom in
  set(1780, Cross(false, 0), true);              // cross
  set(1781, Eraser(), true);                     // eraser
  set(1782, QCursor(Qt::ClosedHandCursor), false);  // grabbing while scrolling
  set(1783, Pen(), true);                        // pen
  set(1784, Cross(false, 0), true);              // cross
  set(1785, Cross(true, 0), true);               // the views' default
  set(1786, QCursor(Qt::SizeFDiagCursor), false);   // top-left / bottom-right resize
  set(1787, QCursor(Qt::SizeVerCursor), false);     // vertical resize
  set(1788, QCursor(Qt::SizeBDiagCursor), false);   // top-right / bottom-left resize
  set(1789, QCursor(Qt::SizeHorCursor), false);     // horizontal resize
  set(1790, QCursor(Qt::SizeAllCursor), false);     // move
  set(1791, Cross(true, 1), true);               // default, adding
  set(1792, Cross(true, -1), true);              // default, removing
  set(1793, Cross(false, 0), true);
  set(1794, Cross(false, 1), true);              // 1793, adding
  set(1795, Cross(false, -1), true);
  set(1796, Cross(false, -1), true);
  // The vector objects' editing cursors.
  for (int32_t n = 1797; n <= 1806; ++n) set(n, Cross(true, 0), true);
  set(1807, QCursor(Qt::PointingHandCursor), false);
  set(1808, QCursor(Qt::IBeamCursor), false);
  set(1809, QCursor(Qt::SizeAllCursor), false);
  set(1810, QCursor(Qt::CrossCursor), false);
  // Rotation by quadrant around the rotation centre.
  set(1811, Rotation(0), true);  // left and below
  set(1812, Rotation(2), true);  // right and above
  set(1813, Rotation(1), true);  // right and below
  set(1814, Rotation(3), true);  // left and above
}

Qt::CursorShape StandardShape(int32_t number) {
  switch (number) {
    case crCross: return Qt::CrossCursor;
    case -4: return Qt::IBeamCursor;
    case -6: return Qt::SizeBDiagCursor;
    case -7: return Qt::SizeVerCursor;
    case -8: return Qt::SizeFDiagCursor;
    case -9: return Qt::SizeHorCursor;
    case -10: return Qt::UpArrowCursor;
    case crHourGlass:
    case -17: return Qt::WaitCursor;
    case -13:
    case -18: return Qt::ForbiddenCursor;
    case -19: return Qt::BusyCursor;
    case -20: return Qt::WhatsThisCursor;
    case -21: return Qt::PointingHandCursor;
    case -22: return Qt::SizeAllCursor;
    default: return Qt::ArrowCursor;
  }
}

}  // namespace

void IELoadViewCursors() {
  auto& t = Table();
  if (t) return;
  t = new TCursorTable;
  Build(*t);
}

QCursor IEViewCursor(int32_t number) {
  if (number < IEFirstViewCursor || number > IELastViewCursor) return QCursor(StandardShape(number));
  IELoadViewCursors();
  return Table()->Cursors[static_cast<size_t>(number - IEFirstViewCursor)];
}

bool IEViewCursorIsPicture(int32_t number) {
  if (number < IEFirstViewCursor || number > IELastViewCursor) return false;
  IELoadViewCursors();
  return Table()->Picture[static_cast<size_t>(number - IEFirstViewCursor)];
}
