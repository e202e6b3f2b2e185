/*
 * Plays Windows metafiles and enhanced metafiles into 32-bit pixels. LoadFromBuffer tells the
 * formats apart by their headers, works out a size and keeps a copy of the bytes; Play wraps the
 * caller's pixels in a painter and lets a TMFPlayer walk the records. Records change the state in
 * st_ or draw with it, and their points reach the surface through total_, which Recompute must
 * refresh after a mapping change. A Windows metafile is played twice, first to measure what it
 * draws and then to fit that onto the surface. Records and painted areas are charged to a work
 * count that can stop playback.
 */
#include "platform/graphics/metafile.h"

#include "platform/base/loadbudget.h"
#include "platform/graphics/fillwork.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// Little-endian fields

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t I16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }
inline uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }
// The bytes are assembled as an integer first, so the result does not depend on the machine's byte
// order, and copied with memcpy because reading them through a float pointer would break aliasing
// rules. The value may be infinite or not a number; callers must check.
inline float F32(const uint8_t* p) {
  const uint32_t u = U32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The first four bytes of a placeable file. Its extra header takes 22 bytes, after which the
// ordinary metafile header follows.
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
// Each saved level holds a full TMFState with its clip region, so a file of nothing but save
// records would otherwise grow memory without bound. Save fails at this depth, which ends the
// playback.
constexpr int kMaxSaveDepth = 1024;
// Device coordinates and sizes are kept well inside what the rasteriser takes.
constexpr double kCoordLimit = 1.0e6;

// Red sits in the low byte: 0x0000FF is red and 0xFF0000 is blue. The top byte is ignored.
QColor ColorRef(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// ---------------------------------------------------------------------------
// Graphics objects

struct TMFPen {
  int style = 0;  // PS_* with end cap and join bits
  // In logical units; MakePen scales it to device pixels when it draws.
  double width = 0;
  uint32_t color = 0;
};
struct TMFBrush {
  int style = 0;  // BS_SOLID 0, BS_NULL 1, BS_HATCHED 2, pattern 3/5
  uint32_t color = 0xFFFFFF;
  int hatch = 0;
  // Shared, so that selecting the brush or saving the state copies a pointer and not the pixels.
  // It is null when the bitmap could not be decoded, and MakeBrush then falls back to the colour.
  std::shared_ptr<QImage> pattern;
};
struct TMFFont {
  // A positive height is that of the character cell, a negative one that of the characters alone,
  // and 0 asks for a default. The escapement is in tenths of a degree, counter-clockwise.
  int height = 0, escapement = 0, weight = 400;
  bool italic = false, underline = false, strikeOut = false;
  QString face;
};

// okNone marks a free slot, which cannot be selected. okOther marks an object that takes up a slot
// but whose selection changes nothing.
enum TMFObjKind { okNone, okPen, okBrush, okFont, okOther };
struct TMFObject {
  TMFObjKind kind = okNone;
  TMFPen pen;
  TMFBrush brush;
  TMFFont font;
};

// The device context state SaveDC keeps.
struct TMFState {
  int mapMode = 1;
  // The extents count only in mapping modes 7 and 8; the origins apply in each mode.
  QPointF winOrg{0, 0}, winExt{1, 1}, vpOrg{0, 0}, vpExt{1, 1};
  // Applied before the page mapping. Only enhanced metafile records change it.
  QTransform world;
  TMFPen pen{0, 0, 0};
  TMFBrush brush{0, 0xFFFFFF, 0, nullptr};
  TMFFont font;
  uint32_t textColor = 0, bkColor = 0xFFFFFF;
  int bkMode = 2;  // OPAQUE
  int polyFill = 1;  // ALTERNATE
  int rop2 = 13;     // R2_COPYPEN
  int textAlign = 0;
  bool clockwise = false;
  QPointF cur{0, 0};  // current position, logical
  bool hasClip = false;
  // In device pixels, so later changes of the mapping leave it where it is. Meaningful only while
  // hasClip is set.
  QRegion clip;
};

// ---------------------------------------------------------------------------
// DIBs: a device-independent bitmap becomes a QImage through Qt's BMP reader.

std::shared_ptr<QImage> DecodeDIB(const uint8_t* dib, int64_t size) {
  // 12 bytes are the smallest header, which keeps the reads of the first branch inside the block.
  if (size < 12) return nullptr;
  const uint32_t hdr = U32(dib);
  int64_t w = 0, h = 0, bits = 0, compression = 0, used = 0;
  // The old 12-byte header has 16-bit sizes and no compression or colour count, so those two stay
  // 0.
  if (hdr == 12) {
    w = U16(dib + 4);
    h = I16(dib + 6);
    bits = U16(dib + 10);
  } else if (hdr >= 40 && hdr <= 124 && size >= 40) {
    w = I32(dib + 4);
    h = I32(dib + 8);
    bits = U16(dib + 14);
    compression = U32(dib + 16);
    used = U32(dib + 32);
  } else {
    return nullptr;
  }
  // At most 2^20 pixels on a side and 2^26 in all, for example 16384 by 4096. The limits on the
  // sides come first and keep the product from overflowing.
  if (w <= 0 || h == 0 || std::llabs(h) > 0x100000 || w > 0x100000 || w * std::llabs(h) > (int64_t{1} << 26))
    return nullptr;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return nullptr;
  int64_t colors = 0;
  // A count of 0 or one beyond what the bits can index means the full table: 256 entries for 8
  // bits. Above 8 bits a table is optional, but it still moves the rows further back.
  if (bits <= 8) colors = used > 0 && used <= (int64_t{1} << bits) ? used : (int64_t{1} << bits);
  else if (used > 0 && used <= 256) colors = used;
  const int64_t entry = hdr == 12 ? 3 : 4;
  // Counted from the start of a BMP file, whose own header takes 14 bytes: a 40-byte header with
  // 256 colours of 4 bytes puts the rows at 14 + 40 + 1024 = 1078.
  int64_t offBits = 14 + hdr + colors * entry;
  // With a 40-byte header the colour masks follow it as 3 or 4 extra words; longer headers hold
  // the masks inside themselves.
  if (hdr == 40 && (compression == 3 || compression == 6)) offBits += compression == 3 ? 12 : 16;
  if (offBits - 14 > size) return nullptr;
  // Uncompressed rows must all be there.
  if (compression == 0 || compression == 3) {
    // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, so 8 words or 32 bytes.
    // Compressed data have no such fixed length and are left to the BMP reader to judge.
    const int64_t rowLen = ((w * bits + 31) / 32) * 4;
    if (rowLen * std::llabs(h) > size - (offBits - 14)) return nullptr;
  }
  // The BMP reader wants a whole file, so a 14-byte file header is put before the DIB. It holds
  // the letters BM, the total size at byte 2 and the offset of the rows at byte 10; the rest stays
  // zero.
  QByteArray file(static_cast<qsizetype>(14 + size), '\0');
  uint8_t* f = reinterpret_cast<uint8_t*>(file.data());
  f[0] = 'B';
  f[1] = 'M';
  const uint32_t total = static_cast<uint32_t>(14 + size);
  const uint32_t off = static_cast<uint32_t>(offBits);
  // Both numbers are written low byte first, as the file format has them, whatever the machine's
  // byte order.
  for (int i = 0; i < 4; ++i) {
    f[2 + i] = static_cast<uint8_t>(total >> (8 * i));
    f[10 + i] = static_cast<uint8_t>(off >> (8 * i));
  }
  std::memcpy(f + 14, dib, static_cast<size_t>(size));
  auto image = std::make_shared<QImage>();
  if (!image->loadFromData(file, "BMP") || image->isNull()) return nullptr;
  *image = image->convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Pixels of a DIB are opaque (its alpha bytes are not a transparency).
  for (int y = 0; y < image->height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(image->scanLine(y));
    // Setting the alpha after the conversion works on the premultiplied pixels directly; the
    // painter would otherwise blend or drop pixels whose fourth byte was 0.
    for (int x = 0; x < image->width(); ++x) row[x] |= 0xFF000000u;
  }
  return image;
}

// ---------------------------------------------------------------------------
// The player

class TMFPlayer {
public:
  // The painter is borrowed and must outlive the player. 96 dots per inch make 96 / 25.4, about
  // 3.78, pixels per millimetre; PlayEMF replaces these values with those of the file's reference
  // device.
  TMFPlayer(QPainter& p, int w, int h, int dpiX, int dpiY)
      : p_(p), devW_(w), devH_(h), pxPerMMX_(dpiX / 25.4), pxPerMMY_(dpiY / 25.4) {
    p_.setRenderHint(QPainter::Antialiasing, false);
    p_.setRenderHint(QPainter::TextAntialiasing, false);
    p_.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // Fonts need a QGuiApplication. Without one the flag stays false and Text neither draws nor
    // measures, while the other shapes still work.
    text_ = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
  }

  // Fit null: measures instead of drawing (Bounds() afterwards, in the
  // picture's own scale). Otherwise the measured bounds fill the surface.
  bool PlayWMF(const uint8_t* d, int64_t size, bool placeable, int32_t w, int32_t h, const QRectF* fit);
  QRectF Bounds() const { return bounds_; }
  bool PlayEMF(const uint8_t* d, int64_t size);

private:
  // ---- Mapping ----
  QTransform PageTransform() const {
    // Maps logical units to page pixels. Modes 2 to 6 have a fixed physical scale with y pointing
    // up, hence the negative sy: at 96 dots per inch 100 units of mode 2 are 10 mm, about 37.8
    // pixels, upwards.
    const TMFState& s = st_;
    double sx = 1, sy = 1;
    switch (s.mapMode) {
      case 1: break;  // MM_TEXT
      case 2: sx = pxPerMMX_ * 0.1; sy = -pxPerMMY_ * 0.1; break;     // LOMETRIC
      case 3: sx = pxPerMMX_ * 0.01; sy = -pxPerMMY_ * 0.01; break;   // HIMETRIC
      case 4: sx = pxPerMMX_ * 0.254; sy = -pxPerMMY_ * 0.254; break;  // LOENGLISH
      case 5: sx = pxPerMMX_ * 0.0254; sy = -pxPerMMY_ * 0.0254; break;  // HIENGLISH
      case 6: sx = pxPerMMX_ * 25.4 / 1440; sy = -pxPerMMY_ * 25.4 / 1440; break;  // TWIPS
      case 7:
      case 8: {
        // A zero window extent would divide by zero, so that axis falls back to a scale of 1.
        sx = s.winExt.x() != 0 ? s.vpExt.x() / s.winExt.x() : 1;
        sy = s.winExt.y() != 0 ? s.vpExt.y() / s.winExt.y() : 1;
        if (s.mapMode == 7) {  // ISOTROPIC: the smaller scale on both axes
          // A window of 100 by 200 on a viewport of 200 by 200 gives 2 and 1, so both become 1.
          // Each axis keeps its own sign, so mirroring survives.
          const double m = std::min(std::fabs(sx), std::fabs(sy));
          sx = sx < 0 ? -m : m;
          sy = sy < 0 ? -m : m;
        }
        break;
      }
      default: break;
    }
    // x' = (x - winOrg) * s + vpOrg
    return QTransform(sx, 0, 0, sy, s.vpOrg.x() - s.winOrg.x() * sx, s.vpOrg.y() - s.winOrg.y() * sy);
  }
  void Recompute() {
    // Qt applies the left factor first: world transform, then page mapping, then the fit onto the
    // surface. The parts live in st_ and outer_, so a change to one of them has no effect until
    // this runs again.
    total_ = st_.world * PageTransform() * outer_;
    // The square root of the area scale, a mean of both axes for pen widths: factors of 2 and 8
    // give 4. Mirroring makes the determinant negative, hence the absolute value.
    scale_ = std::sqrt(std::fabs(total_.determinant()));
    if (!std::isfinite(scale_)) scale_ = 0;
  }
  // Keeps what reaches the rasteriser finite and within a million pixels either way; a value that
  // is infinite or not a number becomes 0.
  static double Clamp(double v) {
    if (!std::isfinite(v)) return 0;
    return std::clamp(v, -kCoordLimit, kCoordLimit);
  }
  // Rounds to whole pixels, which is what straight shapes use, so that neighbouring shapes with a
  // common logical corner meet on the same pixel.
  QPointF Dev(double x, double y) const {
    const QPointF q = total_.map(QPointF(x, y));
    return QPointF(Clamp(std::round(q.x())), Clamp(std::round(q.y())));
  }
  // Keeps the fraction. Curves and the radials of arcs use it, because rounding their control
  // points would visibly bend them.
  QPointF DevF(double x, double y) const {
    const QPointF q = total_.map(QPointF(x, y));
    return QPointF(Clamp(q.x()), Clamp(q.y()));
  }
  // A GDI box (right and bottom excluded) in device pixels: left, top, and
  // the last column and row, as the outline's pixel positions.
  bool DevBox(double l, double t, double r, double b, QRectF& box) const {
    // A rotated or sheared box has no upright device rectangle. The caller then builds the shape
    // in logical units and maps it through total_ itself.
    if (total_.isRotating()) return false;
    QPointF a = Dev(l, t), c = Dev(r, b);
    double x1 = std::min(a.x(), c.x()), x2 = std::max(a.x(), c.x());
    double y1 = std::min(a.y(), c.y()), y2 = std::max(a.y(), c.y());
    // A box from 10 to 20 covers columns 10 to 19, so x is 10 and the width 9. A box thinner than
    // a pixel gets width 0 and not a negative one.
    box = QRectF(x1, y1, std::max(0.0, x2 - x1 - 1), std::max(0.0, y2 - y1 - 1));
    return true;
  }

  // ---- Drawing ----
  int CompositionFor(int rop2) const {
    // The result is an int because it mixes QPainter's raster operations and its blending mode;
    // Prepare casts it back.
    switch (rop2) {
      case 7: return QPainter::RasterOp_SourceXorDestination;
      case 10: return QPainter::RasterOp_NotSourceXorDestination;
      case 6: return QPainter::RasterOp_NotDestination;
      case 9: return QPainter::RasterOp_SourceAndDestination;
      case 15: return QPainter::RasterOp_SourceOrDestination;
      // Operations without an entry here paint as a plain copy. For 1 and 16 that is enough, since
      // RopColor replaces the colour with black or white.
      default: return QPainter::CompositionMode_SourceOver;
    }
  }
  QColor RopColor(uint32_t c) const {
    if (st_.rop2 == 1) return Qt::black;
    if (st_.rop2 == 16) return Qt::white;
    return ColorRef(c);
  }
  QPen MakePen() const {
    const TMFPen& pen = st_.pen;
    const int kind = pen.style & 0xF;
    // The low four bits hold the line style, and 5 is the invisible pen.
    if (kind == 5) return QPen(Qt::NoPen);
    double w = pen.width * scale_;
    // Bounds the width a file can ask for by the size of the surface: on 1000 by 500 pixels the
    // cap is 4 x 1500 + 16 = 6016, which already covers it all.
    w = std::min(w, 4.0 * (devW_ + devH_) + 16);
    QPen q(RopColor(pen.color));
    // A width of 0 is Qt's one-pixel pen at any scale. 1.4 becomes 0, while 1.5 becomes 2.
    q.setWidthF(w < 1.5 ? 0 : std::round(w));  // 0: one device pixel
    switch (kind) {
      case 1: q.setStyle(Qt::DashLine); break;
      case 2: q.setStyle(Qt::DotLine); break;
      case 3: q.setStyle(Qt::DashDotLine); break;
      case 4: q.setStyle(Qt::DashDotDotLine); break;
      default: q.setStyle(Qt::SolidLine); break;
    }
    // The end cap is in bits 8 to 11 and the join in bits 12 to 15. With those bits zero both are
    // round.
    switch (pen.style & 0xF00) {
      case 0x100: q.setCapStyle(Qt::SquareCap); break;
      case 0x200: q.setCapStyle(Qt::FlatCap); break;
      default: q.setCapStyle(Qt::RoundCap); break;
    }
    switch (pen.style & 0xF000) {
      case 0x1000: q.setJoinStyle(Qt::BevelJoin); break;
      case 0x2000: q.setJoinStyle(Qt::MiterJoin); break;
      default: q.setJoinStyle(Qt::RoundJoin); break;
    }
    return q;
  }
  QBrush MakeBrush() const {
    const TMFBrush& b = st_.brush;
    switch (b.style) {
      case 1: return QBrush(Qt::NoBrush);
      case 2: {
        static const Qt::BrushStyle hatches[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                                 Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
        // A hatch number outside 0 to 5 would read past the array, so it is drawn with horizontal
        // lines.
        const Qt::BrushStyle s = b.hatch >= 0 && b.hatch < 6 ? hatches[b.hatch] : Qt::HorPattern;
        return QBrush(RopColor(b.color), s);
      }
      case 3:
      case 5:
        // A pattern that could not be decoded leaves a null image, and the brush paints solid in
        // its colour.
        if (b.pattern) return QBrush(*b.pattern);
        return QBrush(RopColor(b.color));
      default: return QBrush(RopColor(b.color));
    }
  }
  // Run before drawing because both the raster operation and the clip may have changed since the
  // last record, also through Restore. The clip replaces the painter's old one and is taken in
  // surface pixels, so the painter must carry no transform here.
  void Prepare() {
    p_.setCompositionMode(static_cast<QPainter::CompositionMode>(CompositionFor(st_.rop2)));
    if (st_.hasClip) p_.setClipRegion(st_.clip);
    else p_.setClipping(false);
  }
  // Fills (with the brush) and outlines (with the pen) a device path whose
  // coordinates name pixels.
  void DrawDevPath(QPainterPath path, bool fill, bool stroke) {
    if (st_.rop2 == 11) return;  // R2_NOP
    // Measuring ends here: it needs neither the painter nor a charge for the area, only the box.
    if (measure_) {
      QRectF r = path.boundingRect();
      if (stroke && MakePen().style() != Qt::NoPen) {
        // The outline spreads half the pen's width to each side of the path, and a hairline counts
        // as one pixel.
        const double half = std::max(MakePen().widthF(), 1.0) / 2;
        r.adjust(-half, -half, half, half);
      }
      Mark(r);
      return;
    }
    Prepare();
    // Fills cover the pixels whose centres lie inside (so right and bottom
    // edges stay out, as the device fills them); outlines run through the
    // centres of the pixels their points name.
    path.setFillRule(st_.polyFill == 2 ? Qt::WindingFill : Qt::OddEvenFill);
    // Each drawing is charged before it is made: one over the work bound or
    // the load's budget is not made at all.
    if (fill) {
      const QBrush brush = MakeBrush();
      if (brush.style() != Qt::NoBrush) {
        // Its box, and the scan conversion of its edges (each row's
        // crossings sorted: a polygon whose edges all cross every row costs
        // far more than its box).
        if (!Spend(AreaOn(path.boundingRect())) || !Spend(ScanWork(path, 1))) return;
        // The gaps between hatch lines show the background colour in opaque mode, so it is painted
        // first. In transparent mode the surface shows through them.
        if (st_.brush.style == 2 && st_.bkMode == 2) p_.fillPath(path, ColorRef(st_.bkColor));
        p_.fillPath(path, brush);
      }
    }
    if (stroke) {
      const QPen pen = MakePen();
      if (pen.style() != Qt::NoPen) {
        // An outline paints along its length, at most its box. A wide one
        // is filled as a shape of two edges along each of the path's.
        const double width = std::max(pen.widthF(), 1.0);
        const QRectF box = path.boundingRect().adjusted(-width, -width, width, width);
        // The length is capped so that the product below stays small enough for the cast to an
        // integer, however long the path is.
        const double along = std::min(path.length(), 4.0 * (devW_ + devH_) * 64) + 2;
        // The smaller of the two estimates is charged. A hairline across 100 pixels inside the
        // surface has a box worth 103 x 3 = 309 and a length worth 102 x 2 = 204, so 204 counts. A
        // hairline needs no scan conversion as a shape, so only pens with a width are charged for
        // that.
        if (!Spend(std::min<int64_t>(AreaOn(box), static_cast<int64_t>(along * (width + 1)))) ||
            (pen.widthF() > 0 && !Spend(ScanWork(path, 2))))
          return;
        // Path points name pixels by their top left corner. The shift moves pixel (3, 4) to its
        // centre at (3.5, 4.5).
        p_.strokePath(path.translated(0.5, 0.5), pen);
      }
    }
  }
  // One device pixel at a logical point (measured as a logical unit).
  QRectF PixelAt(double x, double y) const {
    const QPointF p = Dev(x, y);
    // At the measuring scale a logical unit may span many pixels: in a window of 100 units it is
    // about 164. Its full size is marked, or the bounds would come out too small for the dot drawn
    // later.
    if (measure_) return QRectF(p, Dev(x + 1, y + 1)).normalized();
    return QRectF(p.x(), p.y(), 1, 1);
  }
  // A device rectangle filled with one colour.
  void FillDev(const QRectF& r, const QColor& c) {
    if (measure_) return Mark(r);
    Spend(AreaOn(r));
    Prepare();
    p_.fillRect(r, c);
  }
  void Mark(const QRectF& r) {
    // A single point has a null rectangle, which united would ignore, so it is counted as one
    // pixel.
    if (r.isNull() && r.width() == 0 && r.height() == 0) {
      bounds_ = bounds_.united(QRectF(r.topLeft(), QSizeF(1, 1)));
      return;
    }
    // A null bounds_ means nothing has been marked so far; the first rectangle is then taken as it
    // is.
    bounds_ = bounds_.isNull() ? r : bounds_.united(r);
  }
  void Emit(const QPainterPath& path, bool fill, bool stroke) {
    // Between the records that begin and end a path, shapes are collected and not drawn. Their
    // fill and stroke flags are dropped, because the record that later uses the path decides about
    // both.
    if (inPath_) {
      path_.addPath(path);
      return;
    }
    DrawDevPath(path, fill, stroke);
  }

  // Points are mapped here, so the path is in device pixels and is not affected by mapping changes
  // afterwards. An empty list gives an empty path.
  QPainterPath PolyPath(const std::vector<QPointF>& pts, bool close) const {
    QPainterPath path;
    if (pts.empty()) return path;
    path.moveTo(Dev(pts[0].x(), pts[0].y()));
    for (size_t i = 1; i < pts.size(); ++i) path.lineTo(Dev(pts[i].x(), pts[i].y()));
    if (close) path.closeSubpath();
    return path;
  }
  void Polygon(const std::vector<QPointF>& pts) { Emit(PolyPath(pts, true), true, true); }
  void Polyline(const std::vector<QPointF>& pts) { Emit(PolyPath(pts, false), false, true); }
  // The polygons go into one path and are filled together, so the fill rule sees them all: with
  // alternate filling, a square inside another leaves a hole. Drawn one by one, the inner square
  // would be filled.
  void PolyPolygon(const std::vector<std::vector<QPointF>>& polys) {
    QPainterPath path;
    for (const auto& pts : polys) path.addPath(PolyPath(pts, true));
    Emit(path, true, true);
  }
  void LineTo(double x, double y) {
    if (inPath_) {
      // An open path without elements has no starting point yet, so the figure begins at the
      // current position. Otherwise the line continues from the path's last point.
      if (path_.elementCount() == 0) path_.moveTo(Dev(st_.cur.x(), st_.cur.y()));
      path_.lineTo(Dev(x, y));
    } else {
      QPainterPath path;
      path.moveTo(Dev(st_.cur.x(), st_.cur.y()));
      path.lineTo(Dev(x, y));
      DrawDevPath(path, false, true);
    }
    // Kept in logical units, so a later change of the mapping moves the current position along
    // with it.
    st_.cur = QPointF(x, y);
  }
  void MoveTo(double x, double y) {
    st_.cur = QPointF(x, y);
    // Within a path this starts a new figure; the one before stays open unless it was closed.
    if (inPath_) path_.moveTo(Dev(x, y));
  }
  // Béziers: a start point then three points per curve; the 'To' form starts
  // at the current position and moves it to the last point.
  void Bezier(const std::vector<QPointF>& pts, bool fromCurrent) {
    QPointF start;
    size_t i = 0;
    if (fromCurrent) {
      start = st_.cur;
    } else {
      if (pts.empty()) return;
      start = pts[0];
      i = 1;
    }
    QPainterPath local;
    QPainterPath& path = inPath_ ? path_ : local;
    // The start point is skipped when a path already under way is continued, because moving there
    // would begin a new figure and break the outline in two.
    if (!(inPath_ && fromCurrent && path_.elementCount() > 0)) path.moveTo(DevF(start.x(), start.y()));
    // Points that do not make up a whole curve are ignored: 8 points are a start, two curves of 3
    // and one left over.
    for (; i + 3 <= pts.size(); i += 3) {
      path.cubicTo(DevF(pts[i].x(), pts[i].y()), DevF(pts[i + 1].x(), pts[i + 1].y()),
                   DevF(pts[i + 2].x(), pts[i + 2].y()));
      if (fromCurrent) st_.cur = pts[i + 2];
    }
    if (!inPath_) DrawDevPath(local, false, true);
  }

  // Rectangle-like shapes.
  void Rectangle(double l, double t, double r, double b) {
    QRectF box;
    QPainterPath path;
    if (DevBox(l, t, r, b, box)) path.addRect(box);
    else path = total_.map([&] { QPainterPath q; q.addRect(QRectF(QPointF(l, t), QPointF(r, b))); return q; }());
    Emit(path, true, true);
  }
  void Ellipse(double l, double t, double r, double b) {
    QRectF box;
    QPainterPath path;
    if (DevBox(l, t, r, b, box)) path.addEllipse(box);
    else path = total_.map([&] { QPainterPath q; q.addEllipse(QRectF(QPointF(l, t), QPointF(r, b))); return q; }());
    Emit(path, true, true);
  }
  void RoundRect(double l, double t, double r, double b, double rw, double rh) {
    QRectF box;
    QPainterPath path;
    if (DevBox(l, t, r, b, box)) {
      // The corner's width and height are scaled to pixels and capped at the box, then halved,
      // because addRoundedRect takes radii: a corner 20 units wide at scale 2 is 40 pixels wide
      // and gets a radius of 20.
      const double ex = std::min(std::fabs(rw * total_.m11()), box.width());
      const double ey = std::min(std::fabs(rh * total_.m22()), box.height());
      path.addRoundedRect(box, ex / 2, ey / 2);
    } else {
      QPainterPath q;
      q.addRoundedRect(QRectF(QPointF(l, t), QPointF(r, b)), rw / 2, rh / 2);
      path = total_.map(q);
    }
    Emit(path, true, true);
  }
  // kind 0 arc, 1 chord, 2 pie, 3 arc continuing the figure (ArcTo).
  void ArcShape(int kind, double l, double t, double r, double b, double xs, double ys, double xe, double ye) {
    QRectF box;
    QPointF s, e;
    if (DevBox(l, t, r, b, box)) {
      s = DevF(xs, ys);
      e = DevF(xe, ye);
    } else {
      // In the rotated case the arc is drawn in the upright box around the mapped one.
      box = total_.mapRect(QRectF(QPointF(l, t), QPointF(r, b)).normalized());
      s = DevF(xs, ys);
      e = DevF(xe, ye);
    }
    const QPointF c = box.center();
    // The lower bound keeps the divisions in angle valid for a box without width or height.
    const double rx = std::max(box.width() / 2, 1e-9), ry = std::max(box.height() / 2, 1e-9);
    // Dividing by the radii treats the ellipse as a circle: in a box of 100 by 50 the corner
    // direction is 45 degrees. The y offset is negated because device rows count downwards while
    // Qt's angles run counter-clockwise.
    auto angle = [&](QPointF p) {
      return std::atan2(-(p.y() - c.y()) / ry, (p.x() - c.x()) / rx) * 180.0 / M_PI;
    };
    const double a0 = angle(s), a1 = angle(e);
    // Counter-clockwise on the screen unless the direction is clockwise.
    if (!std::isfinite(a0) || !std::isfinite(a1)) return;
    // Counter-clockwise on the screen unless the direction is clockwise; equal
    // radials give the whole ellipse.
    double sweep = std::fmod(a1 - a0, 360.0);
    // The remainder lies between -360 and 360 and is brought to the side the direction asks for.
    // From 90 to 0 degrees it is -90: counter-clockwise makes that 270, clockwise leaves it.
    if (!st_.clockwise) {
      if (sweep <= 0) sweep += 360;
    } else if (sweep >= 0) {
      sweep -= 360;
    }
    if (!std::isfinite(sweep)) return;
    QPainterPath probe;
    // Only finds the arc's first point, which is needed below before the arc itself is added.
    probe.arcMoveTo(box, a0);
    const QPointF first = probe.currentPosition();
    QPainterPath local;
    if (kind == 3) {
      // ArcTo: a line from the current position to the arc, then the arc; the
      // current position ends on the arc's end.
      QPainterPath& path = inPath_ ? path_ : local;
      if (!inPath_ || path_.elementCount() == 0) path.moveTo(Dev(st_.cur.x(), st_.cur.y()));
      path.lineTo(first);
      path.arcTo(box, a0, sweep);
      bool ok = false;
      const QTransform inv = total_.inverted(&ok);
      // The path is in device pixels but the current position is logical, so the arc's end is
      // mapped back. When total_ cannot be inverted the position stays as it was.
      if (ok) st_.cur = inv.map(path.currentPosition());
      if (!inPath_) DrawDevPath(local, false, true);
      return;
    }
    if (kind == 2) {
      // Starting at the centre makes arcTo add the first radial by itself, and closing the figure
      // adds the second.
      local.moveTo(c);
      local.arcTo(box, a0, sweep);
      local.closeSubpath();
    } else {
      local.moveTo(first);
      local.arcTo(box, a0, sweep);
      if (kind == 1) local.closeSubpath();
    }
    // A plain arc has no inside and is only stroked; chords and pies are filled too.
    Emit(local, kind != 0, true);
  }

  void Text(double x, double y, const QString& text, bool useCur) {
    if (text.isEmpty()) return;
    // With bit 1 of the alignment set, the text starts at the current position and the coordinates
    // in the record are ignored.
    if (useCur || (st_.textAlign & 1)) {
      x = st_.cur.x();
      y = st_.cur.y();
    }
    if (!text_ || st_.rop2 == 11) return;
    const TMFFont& f = st_.font;
    QFont font(f.face.isEmpty() ? QStringLiteral("Sans Serif") : f.face);
    font.setStyleStrategy(QFont::NoAntialias);
    const double yScale = std::sqrt(total_.m12() * total_.m12() + total_.m22() * total_.m22());
    double px = std::fabs(f.height) * (std::isfinite(yScale) ? yScale : 1);
    if (f.height == 0) px = 12;
    // The surface bounds the size when drawing. Measuring runs at a much larger scale, where that
    // cap would shrink the text and make the bounds wrong, so only the coordinate limit applies.
    px = std::clamp(px, 1.0, measure_ ? kCoordLimit : std::min(4.0 * (devW_ + devH_) + 16, 4096.0));
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
    if (f.height > 0) {
      // A positive height is the cell height (ascent plus descent).
      const QFontMetricsF fm(font);
      const double cell = fm.ascent() + fm.descent();
      // Font sizes do not include all of ascent and descent, so the size is corrected by the
      // ratio: if size 40 gives a cell of 50 pixels, 40 x 40 / 50 = 32 gives one of about 40.
      if (cell > 0) font.setPixelSize(std::max(1, static_cast<int>(std::lround(px * px / cell))));
    }
    // A weight of 0 means the default, which is the normal 400; other values are brought into the
    // range from 100 to 900.
    font.setWeight(static_cast<QFont::Weight>(std::clamp(f.weight == 0 ? 400 : f.weight, 100, 900)));
    font.setItalic(f.italic);
    font.setUnderline(f.underline);
    font.setStrikeOut(f.strikeOut);
    const QFontMetricsF fm(font);
    const double width = fm.horizontalAdvance(text);
    double ox = 0;
    // Bits 2 and 4 hold the horizontal alignment: 2 puts the right end at the point, both together
    // the centre, and otherwise the left end is there.
    switch (st_.textAlign & 6) {
      case 2: ox = -width; break;
      case 6: ox = -width / 2; break;
      default: break;
    }
    // Qt places text by its baseline. Top alignment therefore moves it down by the ascent, bottom
    // alignment up by the descent, and baseline alignment, tested first because it contains the
    // bottom bit, not at all.
    double oy = fm.ascent();  // TA_TOP
    if ((st_.textAlign & 24) == 24) oy = 0;
    else if (st_.textAlign & 8) oy = -fm.descent();
    const QPointF at = Dev(x, y);
    if (measure_) {
      QTransform t;
      t.translate(at.x(), at.y());
      // Tenths of a degree counter-clockwise, while a positive angle turns clockwise in Qt's
      // coordinates: 900 becomes -90. The box turns about the text's reference point.
      t.rotate(-f.escapement / 10.0);
      Mark(t.mapRect(QRectF(ox, oy - fm.ascent(), width, fm.ascent() + fm.descent())));
      return;
    }
    Spend(AreaOn(QTransform()
                     .translate(at.x(), at.y())
                     .rotate(-f.escapement / 10.0)
                     .mapRect(QRectF(ox, oy - fm.ascent(), width, fm.ascent() + fm.descent()))));
    // Must come before the translation and rotation, because the clip region is in surface pixels
    // and would otherwise be turned with the text. The save and restore afterwards take the
    // transform off again.
    Prepare();
    p_.save();
    p_.translate(at);
    p_.rotate(-f.escapement / 10.0);
    if (st_.bkMode == 2)
      p_.fillRect(QRectF(ox, oy - fm.ascent(), width, fm.ascent() + fm.descent()), ColorRef(st_.bkColor));
    p_.setFont(font);
    p_.setPen(RopColor(st_.textColor));
    p_.drawText(QPointF(ox, oy), text);
    p_.restore();
    if (st_.textAlign & 1) {
      // The current position moves past the text (in logical units).
      bool ok = false;
      const QTransform inv = total_.inverted(&ok);
      if (ok) st_.cur = inv.map(at + QPointF(width, 0));
    }
  }

  // Blits a DIB (or fills with the brush, or black, or white, by raster
  // operation) into a logical rectangle.
  void Blit(const std::shared_ptr<QImage>& image, double dx, double dy, double dw, double dh, QRectF src,
            uint32_t rop) {
    const QPointF a = Dev(dx, dy), b = Dev(dx + dw, dy + dh);
    // A negative width or height gives swapped corners, which normalising puts in order; the
    // mirroring they stand for is handled with the source below.
    const QRectF dest = QRectF(a, b).normalized();
    if (dest.isEmpty()) return;
    if (measure_) {
      // The operation that leaves the destination alone draws nothing, so it must not widen the
      // bounds.
      if (rop != 0x00AA0029) Mark(dest);
      return;
    }
    Spend(AreaOn(dest));
    // Prepare is not used, because a blit brings its own raster operation and does not follow the
    // one in st_.
    p_.setClipping(false);
    if (st_.hasClip) p_.setClipRegion(st_.clip);
    p_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // These operations need no source, so they come before the test for an image and also work for
    // records without a bitmap.
    switch (rop) {
      case 0x00000042: p_.fillRect(dest, Qt::black); return;
      case 0x00FF0062: p_.fillRect(dest, Qt::white); return;
      case 0x00F00021: p_.fillRect(dest, MakeBrush()); return;
      case 0x00550009:
        p_.setCompositionMode(QPainter::RasterOp_NotDestination);
        p_.fillRect(dest, Qt::white);
        return;
      case 0x00AA0029: return;  // the destination as it is
      default: break;
    }
    // A bitmap that is absent or could not be decoded is skipped, and playback goes on.
    if (!image) return;
    switch (rop) {
      case 0x00660046: p_.setCompositionMode(QPainter::RasterOp_SourceXorDestination); break;
      case 0x008800C6: p_.setCompositionMode(QPainter::RasterOp_SourceAndDestination); break;
      case 0x00EE0086: p_.setCompositionMode(QPainter::RasterOp_SourceOrDestination); break;
      // Operations not listed are drawn as a plain copy of the source.
      default: break;
    }
    // Mirrored blits flip the source.
    const bool flipX = (dw < 0) != (src.width() < 0), flipY = (dh < 0) != (src.height() < 0);
    src = src.normalized().intersected(QRectF(0, 0, image->width(), image->height()));
    if (src.isEmpty()) return;
    QImage part = image->copy(src.toAlignedRect());
    // A flip is needed when just one side runs backwards, such as a destination width of -50 with
    // a source width of 50. When both are negative the two mirrorings cancel out.
    if (flipX || flipY) part = part.mirrored(flipX, flipY);
    p_.drawImage(dest, part);
  }

  // ---- Objects ----
  bool Select(uint32_t index);
  bool Restore(int32_t n) {
    // Negative: relative to the top; positive: absolute level.
    const int64_t depth = static_cast<int64_t>(stack_.size());
    // With three levels saved, -1 gives index 2, the newest, and 1 gives index 0, the oldest.
    const int64_t target = n < 0 ? depth + n : int64_t{n} - 1;
    if (n == 0 || target < 0 || target >= depth) return false;
    st_ = stack_[static_cast<size_t>(target)];
    // The restored level and those above it are gone afterwards, so a level can be restored only
    // once.
    stack_.resize(static_cast<size_t>(target));
    // total_ and scale_ are not part of the saved state and have to be derived again from the
    // restored mapping.
    Recompute();
    return true;
  }
  bool Save() {
    if (stack_.size() >= kMaxSaveDepth) return false;
    stack_.push_back(st_);
    return true;
  }
  void IntersectClip(double l, double t, double r, double b, bool exclude) {
    const QPointF a = Dev(l, t), c = Dev(r, b);
    const QRect rect = QRectF(a, c).normalized().toRect();
    // Without a clip the whole surface is the starting region, which an exclusion needs in order
    // to have something to cut from.
    const QRegion base = st_.hasClip ? st_.clip : QRegion(0, 0, devW_, devH_);
    st_.clip = exclude ? base.subtracted(QRegion(rect)) : base.intersected(QRegion(rect));
    st_.hasClip = true;
  }

  // ---- Record helpers ----
  bool WmfRecord(const uint8_t* r, int64_t words);
  bool EmfRecord(uint32_t type, const uint8_t* r, int64_t size);
  // Reads count points of pointBytes each through get. The count is compared with avail by
  // division, which cannot overflow as a product could, and before the resize, so a false count in
  // the file allocates nothing.
  template <class Get> bool ReadPoints(const uint8_t* p, int64_t avail, int64_t count, int pointBytes, Get get,
                                       std::vector<QPointF>& out) const {
    if (count < 0 || count > avail / pointBytes) return false;
    out.resize(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = get(p + i * pointBytes);
    return true;
  }

  QPainter& p_;
  int devW_, devH_;
  bool text_ = false;
  double pxPerMMX_, pxPerMMY_;
  // Fits the picture onto the surface. It stays the identity while a Windows metafile is measured.
  QTransform outer_;
  // The product of the world transform, the page mapping and outer_. Derived by Recompute; not to
  // be set by records.
  QTransform total_;
  double scale_ = 1;
  TMFState st_;
  std::vector<TMFState> stack_;
  // The size is fixed from the file's header before playback; an object's index is the handle the
  // records use.
  std::vector<TMFObject> objects_;
  // Tells Select whether the high bit of a handle can mean a stock object, which only enhanced
  // metafiles have.
  bool wmf_ = true;
  bool inPath_ = false;
  // In device pixels. It survives the record that ends the path, so that a later one can fill,
  // stroke or clip with it.
  QPainterPath path_;
  bool measure_ = false;
  QRectF bounds_;
  int64_t work_ = 0;        // pixels the records painted (their boxes), and one for each record
  int64_t workLimit_ = -1;  // where playback stops (-1: never)

public:
  void LimitWork(int64_t limit) { workLimit_ = limit; }
  // One record's turn; false once the records' work passed the limit.
  bool NextRecord() { return Spend(1); }
  // The records' work stayed within the limit and the load's budget (a
  // drawing over it was not made, though the records after it may be few).
  bool WithinWork() const { return workLimit_ < 0 || work_ <= workLimit_; }
  int64_t Work() const { return work_; }

private:
  // Charged to the load's budget as well, when one is open.
  bool Spend(int64_t units) {
    // Adds to the running count even when the answer is false, so the count shows how far playback
    // got.
    units = std::max<int64_t>(units, 0);
    work_ += units;
    // A refusal by the load's budget sets the limit to 0. As each record has charged at least 1 by
    // then, this call and the later ones answer false, even for a player without a limit of its
    // own.
    if (!IELoadChargeWork(units)) workLimit_ = 0;
    return workLimit_ < 0 || work_ <= workLimit_;
  }
  // The scan conversion of a device path's edges (TIEFillWork), each taken
  // `sides` times: every element's point joined to the one before in its
  // subpath, and each subpath closed (a curve within its control points,
  // which no row crosses more often than the curve).
  int64_t ScanWork(const QPainterPath& path, int sides) const {
    TIEFillWork work(devH_);
    QPointF start, last;
    auto edge = [&](const QPointF& a, const QPointF& b) {
      // Only the heights matter, as the estimate counts crossings of rows. A wide outline passes 2
      // sides, one for each edge of the stroke.
      for (int i = 0; i < sides; ++i) work.AddEdge(a.y(), b.y());
    };
    for (int i = 0; i < path.elementCount(); ++i) {
      const QPainterPath::Element e = path.elementAt(i);
      const QPointF at(e.x, e.y);
      if (e.isMoveTo()) {
        // A new subpath first closes the one before, and the last is closed after the loop. If the
        // path already returned to its start, this edge has no height and costs nothing.
        if (i > 0) edge(last, start);
        start = at;
      } else {
        edge(last, at);
      }
      last = at;
    }
    if (path.elementCount() > 0) edge(last, start);
    return work.Work();
  }
  // The pixels of a device rectangle that lie on the surface.
  int64_t AreaOn(const QRectF& r) const {
    const QRectF on = r.intersected(QRectF(0, 0, devW_, devH_));
    if (on.isEmpty()) return 0;
    // One pixel more each way covers those only partly touched: a box of 10 by 10 counts as 11 x
    // 11 = 121.
    return static_cast<int64_t>(std::ceil(on.width() + 1)) * static_cast<int64_t>(std::ceil(on.height() + 1));
  }
};

bool TMFPlayer::Select(uint32_t index) {
  // Stock objects have no slot in objects_, so they must be handled before the index is compared
  // with its size.
  if (!wmf_ && (index & 0x80000000u)) {
    // Stock objects.
    switch (index & 0x7FFFFFFFu) {
      case 0: st_.brush = TMFBrush{0, 0xFFFFFF, 0, nullptr}; return true;
      case 1: st_.brush = TMFBrush{0, 0xC0C0C0, 0, nullptr}; return true;
      case 2: st_.brush = TMFBrush{0, 0x808080, 0, nullptr}; return true;
      case 3: st_.brush = TMFBrush{0, 0x404040, 0, nullptr}; return true;
      case 4: st_.brush = TMFBrush{0, 0, 0, nullptr}; return true;
      case 5: st_.brush = TMFBrush{1, 0, 0, nullptr}; return true;
      case 6: st_.pen = TMFPen{0, 0, 0xFFFFFF}; return true;
      case 7: st_.pen = TMFPen{0, 0, 0}; return true;
      case 8: st_.pen = TMFPen{5, 0, 0}; return true;
      case 18: st_.brush = TMFBrush{0, 0xFFFFFF, 0, nullptr}; return true;
      case 19: st_.pen = TMFPen{0, 0, 0}; return true;
      default:
        if ((index & 0x7FFFFFFFu) <= 19) {
          // Numbers 10 to 17 are the stock fonts, except 15, the palette. They all come out as the
          // default font, and the rest change nothing.
          if ((index & 0x7FFFFFFFu) >= 10 && (index & 0x7FFFFFFFu) != 15) st_.font = TMFFont{};
          return true;
        }
        return false;
    }
  }
  // A handle out of range, or below that of an empty slot, fails and thereby ends the playback.
  if (index >= objects_.size()) return false;
  const TMFObject& o = objects_[index];
  switch (o.kind) {
    // The object is copied into the state, so deleting or replacing its slot later does not change
    // what is drawn until the next selection.
    case okPen: st_.pen = o.pen; return true;
    case okBrush: st_.brush = o.brush; return true;
    case okFont: st_.font = o.font; return true;
    case okOther: return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Windows metafiles

bool TMFPlayer::PlayWMF(const uint8_t* d, int64_t size, bool placeable, int32_t w, int32_t h,
                        const QRectF* fit) {
  // Nothing here resets the state, the saved levels or the bounds, so each pass needs a player of
  // its own.
  wmf_ = true;
  measure_ = fit == nullptr;
  int64_t pos = placeable ? 22 : 0;
  if (size < pos + 18) return false;
  const uint8_t* hdr = d + pos;
  const int64_t headerWords = U16(hdr + 2);
  // The header gives its size in 16-bit words; 9 words are the 18 bytes that the fields read here
  // belong to.
  if (headerWords < 9 || pos + headerWords * 2 > size) return false;
  // The header says how many objects exist at one time. Creating one more than that fails.
  objects_.assign(U16(hdr + 10), TMFObject{});
  // The application's mapping: the picture's box onto the surface.
  st_.mapMode = 8;
  if (placeable) {
    // The box of the placeable header becomes the window. Right may lie left of left, and the
    // negative extent then mirrors the picture.
    const int16_t l = I16(d + 6), t = I16(d + 8), r = I16(d + 10), b = I16(d + 12);
    st_.winOrg = QPointF(l, t);
    st_.winExt = QPointF(r - l, b - t);
  } else {
    st_.winOrg = QPointF(0, 0);
    st_.winExt = QPointF(w > 0 ? w : 1, h > 0 ? h : 1);
  }
  // Like the platform, which converts a Windows metafile into an enhanced one
  // framed by what its records draw, the drawn area fills the surface: a
  // first pass measures it at the picture's own scale (the window's larger
  // side 16384 units), the second maps it onto the surface.
  const double ext = std::max(std::fabs(st_.winExt.x()), std::fabs(st_.winExt.y()));
  // A window of 1000 by 500 gives 16.384 and thus a viewport of 16384 by 8192. Both passes use the
  // same factor, or the measured bounds would not fit the second pass.
  const double k = ext > 0 ? 16384.0 / ext : 1;
  st_.vpOrg = QPointF(0, 0);
  st_.vpExt = QPointF(std::fabs(st_.winExt.x()) * k, std::fabs(st_.winExt.y()) * k);
  // Moves the measured corner to the origin and scales the rest: bounds 8192 wide on a surface of
  // 512 pixels are reduced to a sixteenth. Without usable bounds outer_ stays the identity.
  if (fit && fit->width() > 0 && fit->height() > 0)
    outer_ = QTransform::fromTranslate(-fit->left(), -fit->top()) *
             QTransform::fromScale(devW_ / fit->width(), devH_ / fit->height());
  // The metafile's own window records set the window.
  Recompute();
  pos += headerWords * 2;
  // 6 bytes hold a record's size and function number, the least that can be read.
  while (pos + 6 <= size) {
    const int64_t words = U32(d + pos);
    // The size counts words and includes its own 3. A smaller one, 0 above all, would keep the
    // loop from moving on.
    if (words < 3 || words > (size - pos) / 2) return false;
    const uint16_t fn = U16(d + pos + 4);
    if (fn == 0) return true;  // end of file
    // A record that fails, or one past the work limit, ends the playback; what was drawn before it
    // stays on the surface.
    if (!NextRecord() || !WmfRecord(d + pos, words)) return false;
    pos += words * 2;
  }
  // A file without its end record ends where its data end.
  return pos == size;
}

bool TMFPlayer::WmfRecord(const uint8_t* r, int64_t words) {
  const uint16_t fn = U16(r + 4);
  const uint8_t* a = r + 6;
  const int64_t n = words - 3;  // parameter words
  // Parameters are signed words stored in reverse order, the last argument first, so y comes
  // before x throughout. Nothing is checked here: need must have confirmed the count before.
  auto W = [&](int64_t i) -> int { return I16(a + 2 * i); };
  auto need = [&](int64_t k) { return n >= k; };
  // The record names no handle. An object gets the lowest free slot, and the file relies on that
  // numbering, so the search must start at the front each time.
  auto newObject = [&](const TMFObject& o) {
    for (auto& slot : objects_)
      if (slot.kind == okNone) {
        slot = o;
        return true;
      }
    return false;
  };
  switch (fn) {
    // A record too short for its parameters fails, here and in the cases below. Those that change
    // the mapping also call Recompute.
    case 0x0103: if (!need(1)) return false; st_.mapMode = W(0); Recompute(); return true;
    case 0x020B: if (!need(2)) return false; st_.winOrg = QPointF(W(1), W(0)); Recompute(); return true;
    case 0x020C: if (!need(2)) return false; st_.winExt = QPointF(W(1), W(0)); Recompute(); return true;
    case 0x020D: if (!need(2)) return false; st_.vpOrg = QPointF(W(1), W(0)); Recompute(); return true;
    case 0x020E: if (!need(2)) return false; st_.vpExt = QPointF(W(1), W(0)); Recompute(); return true;
    case 0x020F:
      if (!need(2)) return false;
      st_.winOrg += QPointF(W(1), W(0));
      Recompute();
      return true;
    case 0x0211:
      if (!need(2)) return false;
      st_.vpOrg += QPointF(W(1), W(0));
      Recompute();
      return true;
    case 0x0410:
    case 0x0412: {
      if (!need(4)) return false;
      // A zero divisor leaves the extent unchanged, and the record still counts as played.
      if (W(0) == 0 || W(2) == 0) return true;
      QPointF& ext = fn == 0x0410 ? st_.winExt : st_.vpExt;
      // The words are y divisor, y factor, x divisor, x factor: an extent of 100 with factor 3 and
      // divisor 2 becomes 150.
      ext = QPointF(ext.x() * W(3) / W(2), ext.y() * W(1) / W(0));
      Recompute();
      return true;
    }
    case 0x0201: if (!need(2)) return false; st_.bkColor = U32(a); return true;
    case 0x0209: if (!need(2)) return false; st_.textColor = U32(a); return true;
    case 0x0102: if (!need(1)) return false; st_.bkMode = W(0); return true;
    case 0x0106: if (!need(1)) return false; st_.polyFill = W(0); return true;
    case 0x0104: if (!need(1)) return false; st_.rop2 = W(0); return true;
    case 0x012E: if (!need(1)) return false; st_.textAlign = U16(a); return true;
    case 0x001E: return Save();
    case 0x0127: if (!need(1)) return false; return Restore(W(0));
    case 0x02FA: {  // CREATEPENINDIRECT
      if (!need(5)) return false;
      TMFObject o;
      o.kind = okPen;
      // The width is a point of which only x is used; the colour follows it at byte 6.
      o.pen = TMFPen{U16(a), static_cast<double>(W(1)), U32(a + 6)};
      return newObject(o);
    }
    case 0x02FC: {  // CREATEBRUSHINDIRECT
      if (!need(4)) return false;
      TMFObject o;
      o.kind = okBrush;
      o.brush = TMFBrush{U16(a), U32(a + 2), U16(a + 6), nullptr};
      // This record carries no bitmap for a pattern, so such a brush is drawn solid in its colour.
      if (o.brush.style == 3 || o.brush.style == 5) o.brush.style = 0;
      return newObject(o);
    }
    case 0x0142: {  // DIBCREATEPATTERNBRUSH
      if (!need(2)) return false;
      TMFObject o;
      o.kind = okBrush;
      // Two words, the style and the colour usage, come before the packed DIB, which takes up the
      // rest of the record.
      o.brush = TMFBrush{5, 0, 0, DecodeDIB(a + 4, (n - 2) * 2)};
      return newObject(o);
    }
    case 0x02FB: {  // CREATEFONTINDIRECT
      if (!need(9)) return false;
      TMFObject o;
      o.kind = okFont;
      o.font.height = W(0);
      o.font.escapement = W(2);
      o.font.weight = W(4);
      o.font.italic = a[10] != 0;
      o.font.underline = a[11] != 0;
      o.font.strikeOut = a[12] != 0;
      // The name fills what is left after 18 bytes, at most 32 bytes, and may end early with a
      // zero.
      const int64_t faceBytes = std::min<int64_t>(32, n * 2 - 18);
      std::string face;
      for (int64_t i = 0; i < faceBytes && a[18 + i]; ++i) face += static_cast<char>(a[18 + i]);
      o.font.face = QString::fromLatin1(face.data(), static_cast<qsizetype>(face.size()));
      return newObject(o);
    }
    case 0x00F7:  // CREATEPALETTE
    case 0x01F9:  // CREATEPATTERNBRUSH
    case 0x06FF: {  // CREATEREGION
      // These objects are not drawn with, but they must still take a slot: leaving them out would
      // shift the handles of the objects created after them. The pattern brush paints a solid grey
      // in place of its bitmap.
      TMFObject o;
      o.kind = okOther;
      if (fn == 0x01F9) {
        o.kind = okBrush;
        o.brush = TMFBrush{0, 0x808080, 0, nullptr};
      }
      return newObject(o);
    }
    case 0x012D: if (!need(1)) return false; return Select(U16(a));
    case 0x01F0: {
      if (!need(1)) return false;
      const uint16_t i = U16(a);
      if (i >= objects_.size()) return false;
      // Empties the slot for the next object created. A pen, brush or font still selected goes on
      // working, since st_ has its own copy.
      objects_[i] = TMFObject{};
      return true;
    }
    case 0x0214: if (!need(2)) return false; MoveTo(W(1), W(0)); return true;
    case 0x0213: if (!need(2)) return false; LineTo(W(1), W(0)); return true;
    // Reversed order again: left, top, right and bottom are words 3, 2, 1 and 0.
    case 0x041B: if (!need(4)) return false; Rectangle(W(3), W(2), W(1), W(0)); return true;
    case 0x0418: if (!need(4)) return false; Ellipse(W(3), W(2), W(1), W(0)); return true;
    case 0x061C: if (!need(6)) return false; RoundRect(W(5), W(4), W(3), W(2), W(1), W(0)); return true;
    case 0x0817:
    case 0x0830:
    case 0x081A:
      if (!need(8)) return false;
      // The words are, from the last back, the box and then the points that give the start and end
      // radials.
      ArcShape(fn == 0x0817 ? 0 : fn == 0x0830 ? 1 : 2, W(7), W(6), W(5), W(4), W(3), W(2), W(1), W(0));
      return true;
    case 0x0324:
    case 0x0325: {
      if (!need(1)) return false;
      std::vector<QPointF> pts;
      // The first word is the count, so one word less is available to the points of 4 bytes each.
      if (!ReadPoints(a + 2, (n - 1) * 2, U16(a), 4, [](const uint8_t* p) { return QPointF(I16(p), I16(p + 2)); },
                      pts))
        return false;
      if (fn == 0x0324) Polygon(pts);
      else Polyline(pts);
      return true;
    }
    case 0x0538: {  // POLYPOLYGON
      if (!need(1)) return false;
      const int64_t polys = U16(a);
      if (polys > n - 1) return false;
      // The counts of all the polygons come first, then all their points in one run. pts and avail
      // move on together, so each polygon is checked against what is really left.
      const uint8_t* pts = a + 2 + polys * 2;
      int64_t avail = (n - 1 - polys) * 2;
      std::vector<std::vector<QPointF>> all(static_cast<size_t>(polys));
      for (int64_t i = 0; i < polys; ++i) {
        const int64_t count = U16(a + 2 + i * 2);
        if (!ReadPoints(pts, avail, count, 4, [](const uint8_t* p) { return QPointF(I16(p), I16(p + 2)); },
                        all[static_cast<size_t>(i)]))
          return false;
        pts += count * 4;
        avail -= count * 4;
      }
      PolyPolygon(all);
      return true;
    }
    case 0x0416: if (!need(4)) return false; IntersectClip(W(3), W(2), W(1), W(0), false); return true;
    case 0x0415: if (!need(4)) return false; IntersectClip(W(3), W(2), W(1), W(0), true); return true;
    case 0x041F: {  // SETPIXEL
      if (!need(4)) return false;
      FillDev(PixelAt(W(3), W(2)), ColorRef(U32(a)));
      return true;
    }
    case 0x0521: {  // TEXTOUT
      if (!need(1)) return false;
      const int64_t count = U16(a);
      // Strings are padded to whole words: 5 characters take 6 bytes.
      const int64_t padded = (count + 1) & ~int64_t{1};
      // With 5 characters that is 1 word for the count, 3 for the text and 2 for the position, 6
      // in all. The position stands after the text, again y first.
      if (1 + padded / 2 + 2 > n) return false;
      const QString s = QString::fromLatin1(reinterpret_cast<const char*>(a + 2), static_cast<qsizetype>(count));
      const uint8_t* yx = a + 2 + padded;
      Text(I16(yx + 2), I16(yx), s, false);
      return true;
    }
    case 0x0A32: {  // EXTTEXTOUT
      if (!need(4)) return false;
      const int64_t count = U16(a + 4);
      const uint16_t options = U16(a + 6);
      int64_t at = 8;
      // The rectangle is there only when one of these options is set, and it moves the text from
      // byte 8 to byte 16.
      if (options & 0x0006) at += 8;  // ETO_OPAQUE, ETO_CLIPPED: a rectangle
      if (at + count > n * 2) return false;
      const QString s =
          QString::fromLatin1(reinterpret_cast<const char*>(a + at), static_cast<qsizetype>(count));
      if ((options & 0x0002) && at == 16) {
        // ETO_OPAQUE fills the rectangle with the background colour.
        const QPointF p1 = Dev(I16(a + 8), I16(a + 10)), p2 = Dev(I16(a + 12), I16(a + 14));
        FillDev(QRectF(p1, p2).normalized(), ColorRef(st_.bkColor));
      }
      Text(W(1), W(0), s, false);
      return true;
    }
    case 0x0940:  // DIBBITBLT
    case 0x0B41:  // DIBSTRETCHBLT
    case 0x0F43: {  // STRETCHDIB
      const bool stretch = fn != 0x0940;
      const bool withUsage = fn == 0x0F43;
      // Words before the bitmap: 2 for the raster operation, 1 for the colour usage if present,
      // and 8 or 6 for the rectangles. That makes 11 for STRETCHDIB and 8 for DIBBITBLT.
      const int64_t fixed = 2 + (withUsage ? 1 : 0) + (stretch ? 8 : 6);
      const uint32_t rop = U32(a);
      const uint8_t* q = a + 4 + (withUsage ? 2 : 0);
      // Without a bitmap a reserved word precedes the destination.
      const bool noBitmap = !withUsage && n == fixed + 1;
      if (!need(fixed)) return false;
      int v[8];
      if (stretch) {
        for (int i = 0; i < 8; ++i) v[i] = I16(q + 2 * i);
        // srcHeight, srcWidth, ySrc, xSrc, destHeight, destWidth, yDest, xDest
        std::shared_ptr<QImage> img = DecodeDIB(q + 16, (n - fixed) * 2);
        QRectF src(v[3], v[2], v[1], v[0]);
        // This record counts source rows from the bottom: for an image of 100 rows, a start of 10
        // and a height of 30, the top row is 100 - 10 - 30 = 60.
        if (img && withUsage) src.moveTop(img->height() - v[2] - v[0]);
        Blit(img, v[7], v[6], v[5], v[4], src, rop);
      } else {
        // The source corner is read from q itself; only the words after the reserved one move.
        const uint8_t* dst = q + (noBitmap ? 2 : 0);
        // ySrc, xSrc, [reserved], height, width, yDest, xDest
        for (int i = 0; i < 2; ++i) v[i] = I16(q + 2 * i);
        for (int i = 0; i < 4; ++i) v[2 + i] = I16(dst + 4 + 2 * i);
        std::shared_ptr<QImage> img = noBitmap ? nullptr : DecodeDIB(q + 12, (n - fixed) * 2);
        // This transfer does not scale, so the source takes the size of the destination.
        Blit(img, v[5], v[4], v[3], v[2], QRectF(v[1], v[0], v[3], v[2]), rop);
      }
      return true;
    }
    default: return true;  // other records are skipped by their size
  }
}

// ---------------------------------------------------------------------------
// Enhanced metafiles

bool TMFPlayer::PlayEMF(const uint8_t* d, int64_t size) {
  wmf_ = false;
  if (size < 88) return false;
  const int64_t headerSize = U32(d + 4);
  // Sizes in an enhanced metafile are in bytes and multiples of 4; the fixed part of the header
  // read below takes 88.
  if (headerSize < 88 || headerSize > size || (headerSize & 3)) return false;
  // Handle 0 stands for the metafile itself and is not given to objects, so there is at least that
  // one slot.
  objects_.assign(std::max<uint32_t>(U16(d + 56), 1), TMFObject{});
  const int32_t fl = I32(d + 24), ft = I32(d + 28), fr = I32(d + 32), fb = I32(d + 36);
  const double devX = I32(d + 72), devY = I32(d + 76), mmX = I32(d + 80), mmY = I32(d + 84);
  // The header gives the reference device in pixels and in millimetres: 1920 pixels over 508 mm
  // are about 3.78 per millimetre. Without usable numbers 96 dots per inch are taken.
  pxPerMMX_ = devX > 0 && mmX > 0 ? devX / mmX : 96 / 25.4;
  pxPerMMY_ = devY > 0 && mmY > 0 ? devY / mmY : 96 / 25.4;
  // The frame (hundredths of a millimetre) in reference pixels, stretched
  // over the surface.
  const double l = fl * pxPerMMX_ / 100, t = ft * pxPerMMY_ / 100;
  // Converted to double before subtracting, because the difference of two 32-bit edges may not fit
  // in 32 bits.
  const double w = (double(fr) - fl) * pxPerMMX_ / 100, h = (double(fb) - ft) * pxPerMMY_ / 100;
  // An empty or reversed frame cannot be scaled onto the surface, and the next line divides by
  // both sizes.
  if (!(w > 0) || !(h > 0)) return false;
  outer_ = QTransform::fromTranslate(-l, -t) * QTransform::fromScale(devW_ / w, devH_ / h);
  Recompute();
  int64_t pos = headerSize;
  while (pos + 8 <= size) {
    const uint32_t type = U32(d + pos);
    const int64_t rs = U32(d + pos + 4);
    // 8 bytes are the type and the size themselves. The test against the rest of the data lets
    // EmfRecord read anywhere within size.
    if (rs < 8 || (rs & 3) || rs > size - pos) return false;
    if (type == 14) return true;  // end of file
    if (!NextRecord() || !EmfRecord(type, d + pos, rs)) return false;
    pos += rs;
  }
  return pos == size;
}

bool TMFPlayer::EmfRecord(uint32_t type, const uint8_t* r, int64_t size) {
  auto need = [&](int64_t bytes) { return size >= bytes; };
  auto P32 = [](const uint8_t* p) { return QPointF(I32(p), I32(p + 4)); };
  auto P16 = [](const uint8_t* p) { return QPointF(I16(p), I16(p + 2)); };
  // Here the record names its own handle, unlike in Windows metafiles, and an object already there
  // is overwritten. Null for handle 0 or one past the table.
  auto object = [&](uint32_t ih) -> TMFObject* {
    if (ih == 0 || ih >= objects_.size()) return nullptr;
    return &objects_[ih];
  };
  // A DIB given by offsets and sizes inside the record.
  auto dib = [&](int64_t offBmi, int64_t cbBmi, int64_t offBits, int64_t cbBits) -> std::shared_ptr<QImage> {
    // Offsets count from the record's start, and the first 8 bytes are its type and size.
    // Subtracting from size, and not adding offset and length, keeps the test free of overflow.
    if (cbBmi <= 0 || offBmi < 8 || offBmi > size || cbBmi > size - offBmi) return nullptr;
    if (offBits < 8 || offBits > size || cbBits < 0 || cbBits > size - offBits) return nullptr;
    // Header and rows may lie apart in the record, but DecodeDIB expects the rows right behind the
    // colour table, so both are copied into one block.
    std::vector<uint8_t> joined(static_cast<size_t>(cbBmi + cbBits));
    std::memcpy(joined.data(), r + offBmi, static_cast<size_t>(cbBmi));
    if (cbBits) std::memcpy(joined.data() + cbBmi, r + offBits, static_cast<size_t>(cbBits));
    return DecodeDIB(joined.data(), static_cast<int64_t>(joined.size()));
  };
  switch (type) {
    case 1: return true;  // a second header: nothing to do
    case 2: case 3: case 4: case 5: case 6:
    case 85: case 86: case 87: case 88: case 89: {
      if (!need(28)) return false;
      const bool small = type >= 85;
      std::vector<QPointF> pts;
      // The plus signs turn both lambdas into plain function pointers, which gives the conditional
      // one type. The points start after the bounds and the count, at byte 28.
      if (!ReadPoints(r + 28, size - 28, U32(r + 24), small ? 4 : 8, small ? +P16 : +P32, pts)) return false;
      // The types from 85 on are the same shapes with 16-bit points, in the same order: 85 - 83 =
      // 2 and 89 - 83 = 6.
      switch (small ? type - 83 : type) {
        case 2: Bezier(pts, false); break;
        case 3: Polygon(pts); break;
        case 4: Polyline(pts); break;
        case 5: Bezier(pts, true); break;
        case 6:
          for (const QPointF& p : pts) LineTo(p.x(), p.y());
          break;
      }
      return true;
    }
    case 7: case 8: case 90: case 91: {
      if (!need(32)) return false;
      const bool small = type >= 90;
      const int64_t polys = U32(r + 24), total = U32(r + 28);
      if (polys > (size - 32) / 4) return false;
      const uint8_t* pts = r + 32 + polys * 4;
      int64_t avail = size - 32 - polys * 4;
      const int pb = small ? 4 : 8;
      // Checks the total once, and the loop then holds the sum of the counts to it.
      if (total > avail / pb) return false;
      std::vector<std::vector<QPointF>> all(static_cast<size_t>(polys));
      int64_t used = 0;
      for (int64_t i = 0; i < polys; ++i) {
        const int64_t count = U32(r + 32 + i * 4);
        if (count > total - used) return false;
        if (!ReadPoints(pts, avail, count, pb, small ? +P16 : +P32, all[static_cast<size_t>(i)])) return false;
        pts += count * pb;
        avail -= count * pb;
        used += count;
      }
      // 8 and 91 are polygons, closed and filled together. The other two are open lines, put into
      // one path and only stroked.
      if (type == 8 || type == 91) {
        PolyPolygon(all);
      } else {
        QPainterPath path;
        for (const auto& p : all) path.addPath(PolyPath(p, false));
        Emit(path, false, true);
      }
      return true;
    }
    // Enhanced records store x before y, each as a 32-bit number after the 8 bytes of type and
    // size.
    case 9: if (!need(16)) return false; st_.winExt = P32(r + 8); Recompute(); return true;
    case 10: if (!need(16)) return false; st_.winOrg = P32(r + 8); Recompute(); return true;
    case 11: if (!need(16)) return false; st_.vpExt = P32(r + 8); Recompute(); return true;
    case 12: if (!need(16)) return false; st_.vpOrg = P32(r + 8); Recompute(); return true;
    case 31:
    case 32: {
      if (!need(24)) return false;
      const int32_t xn = I32(r + 8), xd = I32(r + 12), yn = I32(r + 16), yd = I32(r + 20);
      // As in a Windows metafile, a zero divisor leaves the extent unchanged.
      if (xd == 0 || yd == 0) return true;
      QPointF& ext = type == 32 ? st_.winExt : st_.vpExt;
      ext = QPointF(ext.x() * xn / xd, ext.y() * yn / yd);
      Recompute();
      return true;
    }
    case 15: {
      if (!need(20)) return false;
      FillDev(PixelAt(I32(r + 8), I32(r + 12)), ColorRef(U32(r + 16)));
      return true;
    }
    case 17: if (!need(12)) return false; st_.mapMode = I32(r + 8); Recompute(); return true;
    case 18: if (!need(12)) return false; st_.bkMode = I32(r + 8); return true;
    case 19: if (!need(12)) return false; st_.polyFill = I32(r + 8); return true;
    case 20: if (!need(12)) return false; st_.rop2 = I32(r + 8); return true;
    case 22: if (!need(12)) return false; st_.textAlign = I32(r + 8); return true;
    case 24: if (!need(12)) return false; st_.textColor = U32(r + 8); return true;
    case 25: if (!need(12)) return false; st_.bkColor = U32(r + 8); return true;
    case 27: if (!need(16)) return false; MoveTo(I32(r + 8), I32(r + 12)); return true;
    case 29:
    case 30:
      if (!need(24)) return false;
      IntersectClip(I32(r + 8), I32(r + 12), I32(r + 16), I32(r + 20), type == 29);
      return true;
    case 33: return Save();
    case 34: if (!need(12)) return false; return Restore(I32(r + 8));
    case 35:
    case 36: {
      // 35 sets the transform and ends with the matrix; 36 has a mode word behind it.
      if (!need(type == 35 ? 32 : 36)) return false;
      const QTransform x(F32(r + 8), F32(r + 12), F32(r + 16), F32(r + 20), F32(r + 24), F32(r + 28));
      bool finite = true;
      // A number that is infinite or not a number would spread into each point mapped afterwards,
      // so the record is refused before st_ is touched.
      for (int i = 0; i < 6; ++i) finite = finite && std::isfinite(F32(r + 8 + 4 * i));
      if (!finite) return false;
      const uint32_t mode = type == 35 ? 4 : U32(r + 32);
      switch (mode) {
        case 1: st_.world = QTransform(); break;
        // Since Qt applies the left factor first, mode 2 puts the new matrix before the present
        // world transform and mode 3 puts it after. Mode 1 resets it, and mode 4 replaces it.
        case 2: st_.world = x * st_.world; break;
        case 3: st_.world = st_.world * x; break;
        case 4: st_.world = x; break;
        default: break;
      }
      Recompute();
      return true;
    }
    case 37: if (!need(12)) return false; return Select(U32(r + 8));
    case 38: {
      if (!need(28)) return false;
      TMFObject* o = object(U32(r + 8));
      if (!o) return false;
      o->kind = okPen;
      // Only the x part of the width is used, so the colour is taken from byte 24, behind the y
      // part.
      o->pen = TMFPen{I32(r + 12), static_cast<double>(I32(r + 16)), U32(r + 24)};
      return true;
    }
    case 95: {  // EXTCREATEPEN
      if (!need(52)) return false;
      TMFObject* o = object(U32(r + 8));
      if (!o) return false;
      o->kind = okPen;
      const uint32_t style = U32(r + 28);
      // A cosmetic pen is one pixel whatever its width.
      const double width = (style & 0x10000) ? static_cast<double>(U32(r + 32)) : 0;
      // The style's low 16 bits hold line, cap and join as MakePen reads them. The width is an
      // unsigned number from the file and is capped before it is scaled.
      o->pen = TMFPen{static_cast<int>(style & 0xFFFF), std::min(width, 1.0e7), U32(r + 40)};
      if (U32(r + 36) == 1) o->pen.style = 5;  // a null brush draws nothing
      return true;
    }
    case 39: {
      if (!need(24)) return false;
      TMFObject* o = object(U32(r + 8));
      if (!o) return false;
      o->kind = okBrush;
      o->brush = TMFBrush{static_cast<int>(U32(r + 12)), U32(r + 16), static_cast<int>(U32(r + 20)), nullptr};
      // No bitmap comes with this record, so a pattern style is drawn solid in its colour.
      if (o->brush.style == 3 || o->brush.style == 5) o->brush.style = 0;
      return true;
    }
    case 93:    // CREATEMONOBRUSH
    case 94: {  // CREATEDIBPATTERNBRUSHPT
      if (!need(32)) return false;
      TMFObject* o = object(U32(r + 8));
      if (!o) return false;
      o->kind = okBrush;
      // The record gives offsets and sizes for the bitmap's header and rows. If they do not fit,
      // the pattern is null and the brush still exists, which keeps later selections valid.
      o->brush = TMFBrush{5, 0, 0, dib(U32(r + 16), U32(r + 20), U32(r + 24), U32(r + 28))};
      return true;
    }
    case 49: {  // CREATEPALETTE
      if (!need(12)) return false;
      TMFObject* o = object(U32(r + 8));
      if (!o) return false;
      // The palette is not used, but its slot must be taken, or selecting it later would end the
      // playback.
      o->kind = okOther;
      return true;
    }
    case 82: {  // EXTCREATEFONTINDIRECTW
      if (!need(104)) return false;
      TMFObject* o = object(U32(r + 8));
      if (!o) return false;
      o->kind = okFont;
      o->font.height = I32(r + 12);
      o->font.escapement = I32(r + 20);
      o->font.weight = I32(r + 28);
      o->font.italic = r[32] != 0;
      o->font.underline = r[33] != 0;
      o->font.strikeOut = r[34] != 0;
      std::u16string face;
      // The face name has 32 characters of 2 bytes from byte 40, which is why 104 bytes are
      // needed. It may fill them without a closing zero.
      for (int i = 0; i < 32; ++i) {
        const char16_t c = U16(r + 40 + 2 * i);
        if (!c) break;
        face += c;
      }
      o->font.face = QString::fromUtf16(face.data(), static_cast<qsizetype>(face.size()));
      return true;
    }
    case 40: {
      if (!need(12)) return false;
      const uint32_t ih = U32(r + 8);
      if (ih & 0x80000000u) return true;  // stock objects stay
      TMFObject* o = object(ih);
      if (!o) return false;
      *o = TMFObject{};
      return true;
    }
    case 42: if (!need(24)) return false; Ellipse(I32(r + 8), I32(r + 12), I32(r + 16), I32(r + 20)); return true;
    case 43: if (!need(24)) return false; Rectangle(I32(r + 8), I32(r + 12), I32(r + 16), I32(r + 20)); return true;
    case 44:
      if (!need(32)) return false;
      RoundRect(I32(r + 8), I32(r + 12), I32(r + 16), I32(r + 20), I32(r + 24), I32(r + 28));
      return true;
    case 45: case 46: case 47: case 55: {
      if (!need(40)) return false;
      // The four records share one layout; 55 is the form that continues from the current
      // position.
      const int kind = type == 45 ? 0 : type == 46 ? 1 : type == 47 ? 2 : 3;
      ArcShape(kind, I32(r + 8), I32(r + 12), I32(r + 16), I32(r + 20), I32(r + 24), I32(r + 28), I32(r + 32),
               I32(r + 36));
      return true;
    }
    case 54: if (!need(16)) return false; LineTo(I32(r + 8), I32(r + 12)); return true;
    case 57: if (!need(12)) return false; st_.clockwise = I32(r + 8) == 2; return true;
    // Starting a path throws away the one before, finished or not.
    case 59: inPath_ = true; path_ = QPainterPath(); return true;
    // Only stops the collecting. path_ is kept for the record that fills, strokes or clips with
    // it.
    case 60: inPath_ = false; return true;
    case 61: if (inPath_) path_.closeSubpath(); return true;
    // Gives up the path, so a later fill has nothing to draw.
    case 68: inPath_ = false; path_ = QPainterPath(); return true;
    case 62: case 63: case 64: {
      // The path is taken out and the collecting ended before it is drawn, so it can be used only
      // once. 62 fills, 64 strokes and 63 does both.
      const QPainterPath path = path_;
      path_ = QPainterPath();
      inPath_ = false;
      DrawDevPath(path, type != 64, type != 62);
      return true;
    }
    case 67: {  // SELECTCLIPPATH: the path's area becomes the clip
      // Curves are broken into short lines and the points rounded to whole pixels, as a region is
      // made of pixels. The fill rule decides which parts of a crossing outline are inside.
      const QRegion region(path_.toFillPolygon().toPolygon(),
                           st_.polyFill == 2 ? Qt::WindingFill : Qt::OddEvenFill);
      const QRegion base = st_.hasClip ? st_.clip : QRegion(0, 0, devW_, devH_);
      st_.clip = base.intersected(region);
      st_.hasClip = true;
      path_ = QPainterPath();
      inPath_ = false;
      return true;
    }
    case 83:
    case 84: {  // EXTTEXTOUTA / W
      if (!need(76)) return false;
      const int64_t chars = U32(r + 44), off = U32(r + 48);
      const uint32_t options = U32(r + 52);
      const int64_t unit = type == 84 ? 2 : 1;
      // Dividing the room by the bytes per character keeps the test from overflowing and comes
      // before the string is allocated.
      if (off > size || chars > (size - off) / unit) return false;
      QString s;
      if (type == 84) {
        std::u16string u(static_cast<size_t>(chars), u'\0');
        // Read character by character, because the offset need not be aligned and the text is
        // stored low byte first.
        for (int64_t i = 0; i < chars; ++i) u[static_cast<size_t>(i)] = U16(r + off + 2 * i);
        s = QString::fromUtf16(u.data(), static_cast<qsizetype>(u.size()));
      } else {
        s = QString::fromLatin1(reinterpret_cast<const char*>(r + off), static_cast<qsizetype>(chars));
      }
      // The opaque option fills the given rectangle before the text is drawn over it.
      if (options & 0x0002) {
        const QPointF p1 = Dev(I32(r + 56), I32(r + 60)), p2 = Dev(I32(r + 64), I32(r + 68));
        FillDev(QRectF(p1, p2).normalized(), ColorRef(st_.bkColor));
      }
      Text(I32(r + 36), I32(r + 40), s, false);
      return true;
    }
    case 76:
    case 77: {  // BITBLT, STRETCHBLT
      if (!need(type == 76 ? 100 : 108)) return false;
      const int32_t xd = I32(r + 24), yd = I32(r + 28), cxd = I32(r + 32), cyd = I32(r + 36);
      const uint32_t rop = U32(r + 40);
      const int32_t xs = I32(r + 44), ys = I32(r + 48);
      std::shared_ptr<QImage> img = dib(U32(r + 84), U32(r + 88), U32(r + 92), U32(r + 96));
      // BITBLT has no source size of its own and does not scale, so the source is as large as the
      // destination.
      const int32_t cxs = type == 77 ? I32(r + 100) : cxd, cys = type == 77 ? I32(r + 104) : cyd;
      Blit(img, xd, yd, cxd, cyd, QRectF(xs, ys, cxs, cys), rop);
      return true;
    }
    case 80:
    case 81: {  // SETDIBITSTODEVICE, STRETCHDIBITS
      if (!need(type == 80 ? 76 : 80)) return false;
      const int32_t xd = I32(r + 24), yd = I32(r + 28), xs = I32(r + 32), ys = I32(r + 36);
      const int32_t cxs = I32(r + 40), cys = I32(r + 44);
      std::shared_ptr<QImage> img = dib(U32(r + 48), U32(r + 52), U32(r + 56), U32(r + 60));
      // Type 80 carries neither a raster operation nor a destination size: it is a plain copy at
      // the size of the source.
      const uint32_t rop = type == 81 ? U32(r + 68) : 0x00CC0020u;
      const int32_t cxd = type == 81 ? I32(r + 72) : cxs, cyd = type == 81 ? I32(r + 76) : cys;
      QRectF src(xs, ys, cxs, cys);
      // Source rows count from the bottom of a bottom-up DIB.
      if (img) src.moveTop(img->height() - double(ys) - cys);
      Blit(img, xd, yd, cxd, cyd, src, rop);
      return true;
    }
    default: return true;  // other records are skipped by their size
  }
}

}  // namespace

// ---------------------------------------------------------------------------

bool TMetafile::LoadFromBuffer(const uint8_t* Data, size_t Size, int32_t ScreenDpiX, int32_t ScreenDpiY) {
  // The old picture is dropped before anything is checked, and data_ is filled only at the very
  // end. A refused buffer therefore leaves it empty, and Play then returns false.
  data_.clear();
  enhanced_ = placeable_ = false;
  width_ = height_ = 0;
  dpiX_ = ScreenDpiX > 0 ? ScreenDpiX : 96;
  dpiY_ = ScreenDpiY > 0 ? ScreenDpiY : 96;
  if (!Data || Size < 18) return false;
  // An enhanced metafile starts with a header record of type 1 and has the format's signature at
  // byte 40. Anything else is tried as a Windows metafile.
  if (Size >= 88 && U32(Data) == 1 && U32(Data + 40) == 0x464D4520u) {
    enhanced_ = true;
    // The frame is in hundredths of a millimetre.
    const double w = (double(I32(Data + 32)) - I32(Data + 24)) * dpiX_ / 2540.0;
    const double h = (double(I32(Data + 36)) - I32(Data + 28)) * dpiY_ / 2540.0;
    // 2540 hundredths of a millimetre are an inch, so a frame 2540 wide is 96 pixels at 96 dots
    // per inch. A reversed, empty or enormous frame gives 0 and is no reason to refuse the file
    // here.
    width_ = w > 0 && w < 1e9 ? static_cast<int32_t>(std::lround(w)) : 0;
    height_ = h > 0 && h < 1e9 ? static_cast<int32_t>(std::lround(h)) : 0;
  } else {
    int64_t at = 0;
    if (U32(Data) == kPlaceableKey) {
      placeable_ = true;
      at = 22;
      // The 22 bytes of the placeable header and the 18 of the one behind it must both be there.
      if (Size < 40) return false;
    }
    const uint8_t* h = Data + at;
    if (U16(h) != 1 && U16(h) != 2) return false;
    if (U16(h + 2) != 9) return false;
    if (placeable_) {
      const int inch = U16(Data + 14);
      const double bw = double(I16(Data + 10)) - I16(Data + 6), bh = double(I16(Data + 12)) - I16(Data + 8);
      // The header says how many units make an inch: a box 1440 wide at 1440 to the inch is 96
      // pixels at 96 dots per inch. With 0 the size stays unknown, which avoids the division.
      if (inch > 0) {
        width_ = static_cast<int32_t>(std::lround(std::fabs(bw) * dpiX_ / inch));
        height_ = static_cast<int32_t>(std::lround(std::fabs(bh) * dpiY_ / inch));
      }
    } else {
      // The first window extent, found by walking the records.
      int64_t pos = 18;
      while (pos + 6 <= static_cast<int64_t>(Size)) {
        const int64_t words = U32(Data + pos);
        // A damaged record only ends the search for a size. Whether the file can be played is
        // found out in PlayWMF.
        if (words < 3 || words > (static_cast<int64_t>(Size) - pos) / 2) break;
        const uint16_t fn = U16(Data + pos + 4);
        if (fn == 0) break;
        if (fn == 0x020C && words >= 5) {
          // Height comes before width in the record. An extent may be negative to mirror the
          // picture, but a size may not.
          height_ = std::abs(I16(Data + pos + 6));
          width_ = std::abs(I16(Data + pos + 8));
          break;
        }
        pos += words * 2;
      }
    }
  }
  data_.assign(Data, Data + Size);
  return true;
}

namespace {
// A playback that its work bound stopped tells the load why (a refusal of
// the load's budget has said so already).
void NoteOverWork(const TMFPlayer& player, int64_t maxWork) {
  // Silent when there was no bound, when the work stayed within it, or when the load's budget
  // refused.
  if (maxWork < 0 || player.WithinWork() || IELoadRefused()) return;
  IELoadNoteRefusal("its records paint more than a picture may: " + std::to_string(player.Work()) +
                    " pixels when it was stopped, " + std::to_string(maxWork) + " allowed");
}
}  // namespace

bool TMetafile::Play(uint32_t* Pixels, int32_t Width, int32_t Height, int64_t Stride, int64_t MaxWork) const {
  // The stride must hold a full row of 4-byte pixels; it may be larger, and the bytes in between
  // are left alone.
  if (data_.empty() || !Pixels || Width <= 0 || Height <= 0 || Stride < int64_t{Width} * 4) return false;
  QImage surface(reinterpret_cast<uchar*>(Pixels), Width, Height, static_cast<qsizetype>(Stride),
                 QImage::Format_ARGB32_Premultiplied);
  // Draws straight into the caller's memory, over what is there already: the surface is not
  // cleared first, so the background is up to the caller.
  QPainter painter(&surface);
  TMFPlayer player(painter, Width, Height, dpiX_, dpiY_);
  player.LimitWork(MaxWork);
  const int64_t size = static_cast<int64_t>(data_.size());
  bool ok = false;
  if (enhanced_) {
    ok = player.PlayEMF(data_.data(), size) && player.WithinWork();
    NoteOverWork(player, MaxWork);
  } else {
    // A player needs a painter even for measuring, when it draws nothing, so one pixel is enough.
    QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter measurePainter(&scratch);
    TMFPlayer measure(measurePainter, Width, Height, dpiX_, dpiY_);
    // The measuring pass has a count of its own and is charged one unit for each record, so it
    // does not use up the bound for the drawing pass.
    measure.LimitWork(MaxWork);
    ok = measure.PlayWMF(data_.data(), size, placeable_, width_, height_, nullptr) && measure.WithinWork();
    NoteOverWork(measure, MaxWork);
    const QRectF bounds = measure.Bounds();
    measurePainter.end();
    // A file that plays well but marks nothing has no bounds to fit. The second pass is left out
    // and the result is still true.
    if (ok && bounds.width() > 0 && bounds.height() > 0)
      ok = player.PlayWMF(data_.data(), size, placeable_, width_, height_, &bounds) && player.WithinWork();
    NoteOverWork(player, MaxWork);
  }
  // Ended while the surface still exists and before the caller looks at the pixels.
  painter.end();
  return ok;
}
