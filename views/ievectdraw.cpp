/*
 * Draws the vector objects of a store onto 24-bit or 32-bit bitmaps, adds grips for the selected
 * ones, and merges objects into images of other pixel formats. DrawObjects sends an object either
 * straight to the destination through DrawObject, or to DrawThroughWork, which runs DrawObject
 * once for colour and once for coverage and composites the two planes. DrawObject prepares canvas,
 * pen and events, and DrawKind chooses the drawing by kind. The members fScale, fOnDest and fClip
 * tell the drawing routines which of these modes is running, so they are set before DrawObject is
 * called. Drawing also writes into the objects: Touch grows DrawnRect, which later bounds the
 * compositing, and DrawPolylinePoints relies on the ScreenPoints left by the last drawing.
 */
#include "views/ievectdraw.h"

#include <QLocale>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "core/iegdiplus.h"
#include "core/iegeom.h"
#include "core/ierender.h"
#include "core/ieutils.h"
#include "processing/iefilters.h"
#include "views/ietextcore.h"

// ---------------------------------------------------------------------------
// Units

namespace {
constexpr int32_t kUnitCount = 11;
// Indexed directly by the unit number, so the order has to follow the ieu constants and the count
// has to match kUnitCount.
const char* const kUnitLabels[kUnitCount] = {"pixels",  "inches",     "km",   "mt",    "cm",   "mm",
                                             "microns", "nanometers", "feet", "yards", "miles"};
}  // namespace

// Gives the factors that turn a distance in bitmap pixels into the unit, separately for x and y
// because the two resolutions may differ. At 300 dpi a centimetre factor is 2.54 / 300, about
// 0.00847 per pixel. The scale is applied to pixels too. For units other than pixels both dpi
// values must be nonzero.
void IEVGetUnitFactors(int32_t unit, double dpiX, double dpiY, double scale, double& fx, double& fy) {
  // Brings the number into 0 to 127, negative input included: 130 becomes 2, and -1 becomes 127,
  // which has no entry and so counts as pixels. IEVUnitLabel reduces the number the same way, so
  // factor and label stay in step.
  unit = ((unit % 128) + 128) % 128;
  if (unit >= kUnitCount) unit = ieuPIXELS;  // no such unit: counted in pixels
  if (unit == ieuPIXELS) {
    fx = fy = 1.0;
  } else {
    fx = 1.0 / dpiX;
    fy = 1.0 / dpiY;
    double k = 1.0;
    switch (unit) {
      case ieuKM: k = 2.54 / 100000; break;
      case ieuMETERS: k = 2.54 / 100; break;
      case ieuCENTIMETERS: k = 2.54; break;
      case ieuMILLIMETERS: k = 2.54 * 10; break;
      case ieuMICRONS: k = 2.54 * 10000; break;
      case ieuNANOMETERS: k = 2.54 * 10000000; break;
      case ieuFEET: k = 1.0 / 12; break;
      case ieuYARDS: k = 1.0 / 36; break;
      case ieuMILES: k = 1.0 / 63360; break;
      default: break;  // inches
    }
    fx *= k;
    fy *= k;
  }
  fx *= scale;
  fy *= scale;
}

const char* IEVUnitLabel(int32_t unit) {
  unit = ((unit % 128) + 128) % 128;
  return unit < kUnitCount ? kUnitLabels[unit] : kUnitLabels[ieuPIXELS];
}

// Formats a number with a fixed count of decimals, or in exponent form once it needs more than
// precision digits before the point. With precision 4 and digits 2, 1234.5 gives 1234.50 while
// 12345.678 gives 1.235E+04. Infinities and NaN become words, since they have no digits to format.
std::string IEVFormatFloat(double value, int32_t precision, int32_t digits) {
  // With both values held to 18 the longest fixed text is a sign, some 19 digits, a point and 18
  // decimals, well within the buffer.
  digits = std::clamp(digits, 0, 18);
  precision = std::clamp(precision, 1, 18);
  char buf[128];
  if (!std::isfinite(value)) {
    std::snprintf(buf, sizeof buf, "%s", std::isnan(value) ? "NAN" : (value > 0 ? "INF" : "-INF"));
  } else if (std::fabs(value) >= std::pow(10.0, precision)) {
    std::snprintf(buf, sizeof buf, "%.*E", precision - 1, value);
  } else {
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  }
  std::string s = buf;
  // The point written by snprintf is exchanged for the separator of the Qt locale. Text without a
  // point, such as INF or a number with zero decimals, passes unchanged.
  const QString sep = QLocale().decimalPoint();
  const std::string sepText = sep.isEmpty() ? std::string(".") : sep.toStdString();
  if (const size_t dot = s.find('.'); dot != std::string::npos) s.replace(dot, 1, sepText);
  return s;
}

// The value must already be in the given unit; this adds the label and does not convert. An area
// of 12.5 in centimetres with one decimal reads 12.5 cm², the sign being appended as its two UTF-8
// bytes.
std::string IEVMeasureText(double value, int32_t precision, int32_t digits, int32_t unit, bool area) {
  std::string s = IEVFormatFloat(value, precision, digits) + " " + IEVUnitLabel(unit);
  if (area) s += "\xC2\xB2";  // superscript two
  return s;
}

// ---------------------------------------------------------------------------
// Helpers

namespace {
// Stands for unbounded, and with swapped signs for an empty DrawnRect. It stays about 147 million
// below the 32-bit limit, which leaves room for the margins that Grown adds to such a rectangle.
constexpr int32_t kBig = 2000000000;
constexpr double kPi = std::numbers::pi;

// Rounds to the nearest integer, halves away from zero. The clamp keeps huge or infinite values
// within 32 bits before the cast; the value must not be NaN, which a clamp lets through.
int32_t ToInt(double v) { return static_cast<int32_t>(std::lround(std::clamp(v, -1e9, 1e9))); }

// Object rectangles may have their corners swapped, because a line keeps its direction in them.
// Code that fills, intersects or measures an area orders them first.
TRect Ordered(const TRect& r) {
  return {std::min(r.Left, r.Right), std::min(r.Top, r.Bottom), std::max(r.Left, r.Right), std::max(r.Top, r.Bottom)};
}
TRect Grown(const TRect& r, int32_t m) { return {r.Left - m, r.Top - m, r.Right + m, r.Bottom + m}; }
TRect Meet(const TRect& a, const TRect& b) {
  return {std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom)};
}
TRect Union(const TRect& a, const TRect& b) {
  return {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right), std::max(a.Bottom, b.Bottom)};
}
// Tests half-open rectangles, where Right and Bottom lie just outside. Meet of two separate
// rectangles gives swapped edges, which also count as empty here.
bool Empty(const TRect& r) { return r.Right <= r.Left || r.Bottom <= r.Top; }

// Grows an object's drawn area by a point or a box (inclusive corners).
void Touch(TIEVObject& o, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  // DrawnRect starts inverted, with Left at kBig and Right at -kBig, so the first call sets it to
  // the box itself and later calls widen it. Left greater than Right therefore means nothing was
  // touched. The pen width is not included; it is kept apart in DrawnMargin.
  o.DrawnRect.Left = std::min({o.DrawnRect.Left, x1, x2});
  o.DrawnRect.Top = std::min({o.DrawnRect.Top, y1, y2});
  o.DrawnRect.Right = std::max({o.DrawnRect.Right, x1, x2});
  o.DrawnRect.Bottom = std::max({o.DrawnRect.Bottom, y1, y2});
}

TColor Gray(int32_t v) {
  const uint8_t g = static_cast<uint8_t>(std::clamp(v, 0, 255));
  return RGB(g, g, g);
}

TFontQuality QualityOf(uint8_t textQuality) {
  if (textQuality <= 2) return fqAntialiased;
  if (textQuality == 5) return fqNonAntialiased;
  return fqDefault;
}

// The object's font at a zoom; a stored height of 0 takes the cell height given.
TFont ObjectFont(const TIEVObject& o, double zoom, int32_t cellForZero) {
  TFont f;
  const TIEVLogFont lf = o.Font.value_or(TIEVLogFont{});
  f.Name = lf.FaceName.empty() ? std::string("Arial") : lf.FaceName;
  if (lf.Height == 0) {
    f.Height = std::max(1, cellForZero);
  } else {
    int32_t h = ToInt(lf.Height * zoom);
    h = std::clamp(h, -4000, 4000);
    if (h == 0) h = lf.Height < 0 ? -1 : 1;
    f.Height = h;
  }
  f.Style = static_cast<uint8_t>((lf.Weight >= 700 ? fsBold : 0) | (lf.Italic ? fsItalic : 0) |
                                 (lf.Underline ? fsUnderline : 0) | (lf.StrikeOut ? fsStrikeOut : 0));
  f.Orientation = lf.Escapement;
  f.Color = o.PenColor;
  f.Quality = QualityOf(o.TextQuality);
  return f;
}

// The font of rulers and angles: the face at a size of at least 3 pixels.
TFont MeasureFont(const TIEVObject& o, double zoom) {
  TFont f;
  const TIEVLogFont lf = o.Font.value_or(TIEVLogFont{});
  f.Name = lf.FaceName.empty() ? std::string("Arial") : lf.FaceName;
  const int32_t h = lf.Height == 0 ? 13 : std::abs(lf.Height);
  f.Height = -std::clamp(ToInt(std::max(3.0, h * zoom)), 3, 4000);
  f.Color = o.PenColor;
  f.Quality = QualityOf(o.TextQuality);
  return f;
}

// Rulers and angles: a solid line in the pen colour, no fill, the measurement
// font at the zoom their texts are sized by.
void SetUpMeasureDrawing(const TIEVObject& o, double zoom, TCanvas& canvas, TIECanvas& ie) {
  ie.Pen().SetMode(pmCopy);
  ie.Pen().SetWidth(static_cast<float>(std::max(1, o.PenWidth)));
  ie.Pen().SetStyle(psSolid);
  ie.Pen().SetColor(o.PenColor);
  ie.Brush().SetStyle(bsClear);
  canvas.Font = MeasureFont(o, zoom);
  canvas.Brush.Style = bsClear;
}

// Relies on the bitmap being 24-bit or 32-bit. DrawObjects turns other formats away before
// drawing, and the work planes are created as 32-bit.
int BytesPerPixel(const TBitmap* b) { return b->PixelFormat() == pf32bit ? 4 : 3; }

// The pixels of a rectangle (target coordinates, clamped) run through fn(pixel).
template <class F> void ForPixels(TBitmap* b, TRect r, F&& fn) {
  r = Meet(r, {0, 0, b->Width(), b->Height()});
  if (Empty(r)) return;
  const int bpp = BytesPerPixel(b);
  for (int32_t y = r.Top; y < r.Bottom; ++y) {
    uint8_t* p = b->ScanLine(y) + static_cast<int64_t>(bpp) * r.Left;
    for (int32_t x = r.Left; x < r.Right; ++x, p += bpp) fn(p);
  }
}

// Where a measurement text goes: rotated text whose top-left corner is placed
// so that its bottom edge lies along (ax, ay) on the text's baseline side.
struct TTextPlace {
  int32_t X, Y;
};
}  // namespace

// ---------------------------------------------------------------------------
// The renderer

TIEVObjectRenderer::TIEVObjectRenderer() = default;
TIEVObjectRenderer::~TIEVObjectRenderer() = default;

int32_t TIEVObjectRenderer::ZoomedPenWidth(const TIEVObject& o) const {
  if (!Settings.ZoomObjectsWidth) return std::max(0, o.PenWidth);
  const double z = std::min(Settings.ZoomX, Settings.ZoomY) * fScale;
  return std::clamp(static_cast<int32_t>(std::ceil(std::max(1.0, z * o.PenWidth) - 1e-9)), 1, 100000);
}

// Maps the object's corners to client pixels times fScale. Without mapping functions the bitmap
// coordinates are used unchanged, as in a merge. The corners are inclusive and keep their order,
// so Left may exceed Right; callers that need an area use Ordered.
TRect TIEVObjectRenderer::ClientRect(const TIEVObject& o) const {
  auto cx = [this](int32_t v) { return Settings.XBmp2Scr ? Settings.XBmp2Scr(v) : v; };
  auto cy = [this](int32_t v) { return Settings.YBmp2Scr ? Settings.YBmp2Scr(v) : v; };
  TRect r{cx(o.Left), cy(o.Top), cx(o.Right), cy(o.Bottom)};
  // At zoom 2 with no scroll offset, a picture over columns 10 to 19 has to cover client columns
  // 20 to 39. Mapping 19 directly gives 38 and loses the last column; mapping 20 and stepping back
  // one gives 39.
  if (o.Kind == iokBitmap && Settings.XBmp2Scr && (Settings.ZoomX != 1.0 || Settings.ZoomY != 1.0)) {
    // The picture covers whole zoomed pixels.
    r.Right = cx(o.Right + 1) - 1;
    r.Bottom = cy(o.Bottom + 1) - 1;
  }
  const int32_t s = fScale;
  return {r.Left * s, r.Top * s, r.Right * s, r.Bottom * s};
}

// Shadows, highlights and blend operations need the finished object or the pixels beneath it, so
// they cannot be drawn in one pass. Partial opacity alone sends just texts and memos to a work
// area; for other kinds the pen, the brush or the picture code mixes it directly on the
// destination.
bool TIEVObjectRenderer::NeedsWorkArea(const TIEVObject& o) const {
  const bool plain = !o.SoftShadow.Enabled && o.Highlight == 0 && o.BlendOperation == 0 &&
                     (o.Transparency > 254 || (o.Kind != iokText && o.Kind != iokMemo));
  return !plain;
}

namespace {
// The label box of a labelled line (client pixels) for a canvas holding the font.
TRect LabelBox(const TIEVObject& o, const TRect& cr, TCanvas& canvas, int32_t& tw, int32_t& th) {
  // The box hangs on the labelled end p and extends away from the other end q, so that it does not
  // cover the line. For a line from (100,100) to (200,50) labelled at its start, the box lies to
  // the left of x 100 and below y 100. Where both ends share a coordinate, the box goes right or
  // down.
  tw = canvas.TextWidth(o.Text);
  th = canvas.TextHeight(o.Text);
  const bool atEnd = o.LabelAtEnd == 1;
  const TPoint p = atEnd ? TPoint{cr.Right, cr.Bottom} : TPoint{cr.Left, cr.Top};
  const TPoint q = atEnd ? TPoint{cr.Left, cr.Top} : TPoint{cr.Right, cr.Bottom};
  TRect b;
  if (p.X < q.X) {
    b.Left = p.X - tw;
    b.Right = p.X;
  } else {
    b.Left = p.X;
    b.Right = p.X + tw;
  }
  if (p.Y < q.Y) {
    b.Top = p.Y - th;
    b.Bottom = p.Y;
  } else {
    b.Top = p.Y;
    b.Bottom = p.Y + th;
  }
  return b;
}

// One tiny bitmap per thread, used for measuring text when no target is at hand. Callers set its
// font before measuring and leave that font behind, so nothing may be assumed about the state it
// is in.
TCanvas& ScratchCanvas() {
  thread_local TBitmap scratch(1, 1, pf32bit);
  return scratch.Canvas();
}
}  // namespace

// Estimates the area an object may draw on, before it is drawn, for culling and for sizing the
// work area. Too large a result costs time, while too small a one would cut the object off, so the
// margins are generous. Anything new that draws outside the object's rectangle has to be allowed
// for here as well as reported through Touch.
TRect TIEVObjectRenderer::Reach(TIEVObject& o) const {
  const TRect cr = ClientRect(o);
  TRect r = Ordered(cr);
  const int32_t w = ZoomedPenWidth(o);
  const double zx = Settings.ZoomX * fScale, zy = Settings.ZoomY * fScale;
  int32_t m = w + 2;
  switch (o.Kind) {
    case iokLine:
    case iokLabelLine:
      if (o.StartShape || o.EndShape)
        m += ToInt(std::max(std::abs(o.ShapeWidth) * zx, std::abs(o.ShapeLength) * zy)) + 1;
      r = Grown(r, m);
      if (o.Kind == iokLabelLine && !o.Text.empty()) {
        TCanvas& cv = ScratchCanvas();
        cv.Font = ObjectFont(o, zy, 0);
        int32_t tw, th;
        TRect box = LabelBox(o, cr, cv, tw, th);
        // A rotated label or an elliptic outline reaches around its box.
        const int32_t e = std::max(tw, th) + w + 2;
        r = Union(r, Grown(box, e));
      }
      return r;
    case iokRuler:
    case iokAngle: {
      TCanvas& cv = ScratchCanvas();
      cv.Font = MeasureFont(o, std::min(zx, zy));
      const int32_t th = cv.TextHeight("0");
      // The real text is made only while drawing, so a long sample stands in for its width. The
      // margin also covers the marks and numbers of a ruler, which lie up to 20 zoomed pixels off
      // the line.
      const int32_t tw = cv.TextWidth(" 00000000000000.00 nanometers ");
      m += tw + 2 * th + ToInt(40 * std::max(zx, zy)) + std::max(0, o.PenWidth);
      if (o.Kind == iokAngle) {
        // An angle is bounded by its points and not by its rectangle. Points are set in order, so
        // the first unset one ends the list; with none set the result is an empty rectangle.
        r = {kBig, kBig, -kBig, -kBig};
        auto cx = [this](int32_t v) { return (Settings.XBmp2Scr ? Settings.XBmp2Scr(v) : v) * fScale; };
        auto cy = [this](int32_t v) { return (Settings.YBmp2Scr ? Settings.YBmp2Scr(v) : v) * fScale; };
        for (const TPoint& p : o.AnglePoints) {
          if (p.X == IEV_NOPOINT || p.Y == IEV_NOPOINT) break;
          r = Union(r, TRect{cx(p.X), cy(p.Y), cx(p.X), cy(p.Y)});
        }
        if (r.Left > r.Right) return {0, 0, 0, 0};
      }
      return Grown(r, m);
    }
    // What a custom object draws cannot be foreseen, so it is treated as reaching everywhere; the
    // clip then limits the work area.
    case iokCustom: return {-kBig, -kBig, kBig, kBig};
    default: return Grown(r, m + 1);
  }
}

// Draws one object, or the whole z-order for IEV_ALL, and notes in fPaths the way each one found
// went. A destination that is empty or of another pixel format is left alone. A destAlpha that
// differs in size or is not 8-bit is ignored, and drawing goes on without it.
void TIEVObjectRenderer::DrawObjects(TIEVObjectStore& store, TBitmap* dest, int32_t handle, bool antialias,
                                     const TRect* clip, TIEBitmap* destAlpha) {
  fDrawnCount = 0;
  fPaths.clear();
  if (!dest || dest->Empty()) return;
  if (dest->PixelFormat() != pf24bit && dest->PixelFormat() != pf32bit) return;
  if (destAlpha && (destAlpha->Width() != dest->Width() || destAlpha->Height() != dest->Height() ||
                    destAlpha->PixelFormat() != ie8g))
    destAlpha = nullptr;
  fAntialias = antialias;
  const TRect full{0, 0, dest->Width(), dest->Height()};
  const TRect c = clip ? Meet(*clip, full) : full;
  if (Empty(c)) return;
  std::vector<int32_t> handles;
  if (handle == IEV_ALL) {
    handles = store.ZOrder();
  } else {
    const int32_t h = store.ResolveHandle(handle);
    if (h >= 0) handles.push_back(h);
  }
  // Layered drawing sends the objects through work areas. With smoothing asked for and fast mode
  // off, the work area is twice as large in both directions and averaged down, which replaces the
  // smoothing of the drawing layer when that is off.
  const bool layered = Settings.LayeredDrawing && store.ObjectCount() > 0 && !IEGDIPlusEnabled();
  for (int32_t h : handles) {
    TIEVObject* o = store.GetObj(h);
    if (!o) continue;
    if (layered) {
      DrawThroughWork(store, *o, h, dest, c, destAlpha, antialias && !Settings.FastMode ? 2 : 1);
      continue;
    }
    // A destination with its own alpha needs the coverage of each pixel to update that alpha, and
    // direct drawing does not yield it. Fast mode skips the work area for effects, but not for
    // destAlpha.
    if (destAlpha || (!Settings.FastMode && NeedsWorkArea(*o))) {
      DrawThroughWork(store, *o, h, dest, c, destAlpha, 1);
      continue;
    }
    // The direct path: fOnDest makes the drawing apply the object's opacity itself, and fClip
    // serves the code that writes pixels without the canvas. Both must be set before DrawObject,
    // and the clip is taken off the canvas again afterwards.
    fScale = 1;
    fOnDest = true;
    fClip = c;
    TCanvas& cv = dest->Canvas();
    cv.SetClipRect(c);
    const bool drawn = DrawObject(store, *o, h, dest, cv, 0, 0, false, Settings.Cull, Settings.Visible);
    cv.ResetClip();
    fOnDest = false;
    fPaths.emplace_back(h, drawn ? ievpDirect : ievpNone);
  }
  fScale = 1;
}

// Returns false when the object is hidden, of no kind or culled; in that case no event is fired
// and DrawnRect stays empty. For an object with a work area it runs twice, the second time with
// drawingAlpha set, so the before and after events fire in both passes while fDrawnCount grows in
// the first alone.
bool TIEVObjectRenderer::DrawObject(TIEVObjectStore& store, TIEVObject& o, int32_t h, TBitmap* target,
                                    TCanvas& canvas, int32_t ox, int32_t oy, bool drawingAlpha, bool cull,
                                    const TRect& visible) {
  // Comes before ZoomedPenWidth reads the width; the new value stays in the object.
  if (o.Highlight) o.PenWidth = 1;
  const TRect cr = ClientRect(o);
  const int32_t w = ZoomedPenWidth(o);
  o.DrawnRect = {kBig, kBig, -kBig, -kBig};
  o.DrawnMargin = w;
  if (!(o.Style & ievsVisible) || o.Kind == iokNone) return false;
  if (cull) {
    TRect vis = visible;
    vis = {vis.Left * fScale, vis.Top * fScale, vis.Right * fScale, vis.Bottom * fScale};
    if (Empty(Meet(Reach(o), vis))) return false;
  }
  // Event handlers and the drawing of a kind change font, pen and brush freely. They are put back
  // at the end, so one object's settings do not leak into the next.
  const TFont savedFont = canvas.Font;
  const TPen savedPen = canvas.Pen;
  const TBrush savedBrush = canvas.Brush;
  bool handled = false;
  // Client coordinates: the target's canvas maps them onto a work area.
  const TRect eventRect = cr;
  if (Settings.OnBeforeDrawObject) Settings.OnBeforeDrawObject(Settings.Sender, h, target, eventRect, drawingAlpha, handled);
  if (!handled) {
    // In a work area the coverage plane carries the opacity.
    const int32_t opacity = fOnDest ? o.Transparency : 255;
    // Unsmoothed opaque drawing goes through the canvas and its exact pixel
    // rules; the drawing layer serves smoothing and opacity.
    const bool smooth = fAntialias && !Settings.FastMode;
    TIECanvas ie(&canvas, smooth || opacity < 255, smooth);
    ie.Pen().SetStyle(static_cast<TPenStyle>(std::min<uint8_t>(o.PenStyle, psInsideFrame)));
    ie.Pen().SetWidth(static_cast<float>(w));
    ie.Pen().SetMode(pmCopy);
    ie.Pen().SetColor(o.PenColor);
    ie.Pen().SetTransparency(opacity);
    ie.Brush().SetTransparency(opacity);
    DrawKind(store, o, h, canvas, ie, cr, w, drawingAlpha, ox, oy, target);
  } else {
    // The handler drew it: what it may have touched is the rectangle and the pen.
    const TRect r = Ordered(cr);
    Touch(o, r.Left, r.Top, r.Right, r.Bottom);
  }
  canvas.Font = savedFont;
  canvas.Pen = savedPen;
  canvas.Brush = savedBrush;
  if (!drawingAlpha) ++fDrawnCount;
  if (Settings.OnAfterDrawObject) {
    bool after = false;
    Settings.OnAfterDrawObject(Settings.Sender, h, target, eventRect, drawingAlpha, after);
  }
  return true;
}

namespace {
// The end shape of a line at p, pointing away from q.
void DrawEndShape(TIECanvas& ie, TIEVObject& o, uint8_t shape, TPoint p, TPoint q, double sw, double sl) {
  // Shape 1 is a triangle with its base across p and its tip sl into the line; shape 2 has its tip
  // on p and its base sl into the line. For p (0,0), q (100,0), width 6 and length 10, shape 2 has
  // the corners (0,0), (10,3) and (10,-3). A line without length has no direction and gets no
  // shape.
  if (shape != 1 && shape != 2) return;
  const double dx = q.X - p.X, dy = q.Y - p.Y;
  const double len = std::hypot(dx, dy);
  if (len <= 0) return;
  const double ux = dx / len, uy = dy / len;  // into the line
  const double nx = -uy, ny = ux;
  std::vector<TPoint> pts;
  auto at = [](double x, double y) { return TPoint{ToInt(x), ToInt(y)}; };
  if (shape == 1) {
    pts = {at(p.X + nx * sw / 2, p.Y + ny * sw / 2), at(p.X - nx * sw / 2, p.Y - ny * sw / 2),
           at(p.X + ux * sl, p.Y + uy * sl)};
  } else {
    const double bx = p.X + ux * sl, by = p.Y + uy * sl;
    pts = {p, at(bx + nx * sw / 2, by + ny * sw / 2), at(bx - nx * sw / 2, by - ny * sw / 2)};
  }
  ie.Polygon(pts);
  for (const TPoint& t : pts) Touch(o, t.X, t.Y, t.X, t.Y);
}

// The offsets of straight text in a box of width bw and height bh.
void TextOffsets(uint8_t align, double theta, int32_t W, int32_t H, int32_t bw, int32_t bh, int32_t inset,
                 int32_t& hx, int32_t& vy) {
  // Finds where the top-left corner of the turned text goes, relative to the box. Vertically the
  // turned block is centred; horizontally 0 is left, 1 is right and other values centre. Unturned
  // text of 40 by 10 in a box of 100 by 30 with inset 2 gets vy 10, and hx 2, 58 or 30.
  const double c = std::cos(theta), s = std::sin(theta);
  vy = ToInt((bh - c * H + s * W) / 2);
  switch (align) {
    case 0: hx = ToInt(std::abs(s * H)) + inset; break;
    case 1: hx = ToInt(bw - c * W) - inset; break;
    default: hx = ToInt((bw - c * W - s * H) / 2); break;
  }
}

// Rotated text (orientation in tenths of a degree) whose bottom edge centre,
// start or end lies at (ax, ay): the top-left corner to hand to TextOut.
TPoint PlaceRotated(double ax, double ay, double orientationTenths, int32_t W, int32_t H, int anchor) {
  // Walks back from the anchor along the text and then up by its height. For text of 40 by 10
  // centred at (100,50), orientation 0 gives (80,40); at 900, reading upwards, it gives (90,70),
  // and the bottom edge lies on x 100. Client y grows downwards, hence the minus signs. Anchor 1
  // keeps along at 0, so the text starts at the point.
  const double a = orientationTenths / 10.0 * kPi / 180.0;
  const double ux = std::cos(a), uy = -std::sin(a);   // along the text
  const double upx = -std::sin(a), upy = -std::cos(a);  // from baseline to top
  double along = 0;
  if (anchor == 0) along = W / 2.0;  // centred
  if (anchor == 2) along = W;        // ending at the point
  return {ToInt(ax - ux * along + upx * H), ToInt(ay - uy * along + upy * H)};
}

// Reports the four corners of the turned text. Its unturned box would miss part of it, and
// DrawThroughWork would then leave those pixels out when compositing.
void TouchRotated(TIEVObject& o, TPoint tl, double orientationTenths, int32_t W, int32_t H) {
  const double a = orientationTenths / 10.0 * kPi / 180.0;
  const double ux = std::cos(a), uy = -std::sin(a);
  const double dx = std::sin(a), dy = std::cos(a);  // from top to bottom
  const double xs[4] = {0.0, ux * W, ux * W + dx * H, dx * H};
  const double ys[4] = {0.0, uy * W, uy * W + dy * H, dy * H};
  for (int i = 0; i < 4; ++i) Touch(o, ToInt(tl.X + xs[i]), ToInt(tl.Y + ys[i]), ToInt(tl.X + xs[i]), ToInt(tl.Y + ys[i]));
}
}  // namespace

void TIEVObjectRenderer::DrawKind(TIEVObjectStore& store, TIEVObject& o, int32_t h, TCanvas& canvas, TIECanvas& ie,
                                  const TRect& cr, int32_t w, bool drawingAlpha, int32_t ox, int32_t oy,
                                  TBitmap* target) {
  const double zx = Settings.ZoomX * fScale, zy = Settings.ZoomY * fScale;
  const int32_t l = cr.Left, t = cr.Top, r = cr.Right, b = cr.Bottom;
  auto setBrush = [&](TColor c, uint8_t style) {
    ie.Brush().SetColor(c);
    ie.Brush().SetStyle(static_cast<TBrushStyle>(std::min<uint8_t>(style, bsDiagCross)));
  };
  switch (o.Kind) {
    case iokLine:
    case iokLabelLine: {
      // Wide lines drawn through the plain canvas get round ends by way of the canvas pen, which
      // is then solid whatever the object's style. RoundEnds is cleared right after the line, so
      // that end shapes and label borders are not affected.
      const bool round = ie.Pen().Width() > 1 && !ie.UsesGDIPlus();
      if (round) {
        canvas.Pen.RoundEnds = true;
        canvas.Pen.Style = psSolid;
        canvas.Pen.Width = w;
      }
      ie.DrawLine(l, t, r, b);
      Touch(o, l, t, r, b);
      canvas.Pen.RoundEnds = false;
      if (o.StartShape || o.EndShape) {
        setBrush(o.BrushColor, o.BrushStyle);
        const double sw = o.ShapeWidth * zx, sl = o.ShapeLength * zy;
        DrawEndShape(ie, o, o.StartShape, {l, t}, {r, b}, sw, sl);
        DrawEndShape(ie, o, o.EndShape, {r, b}, {l, t}, sw, sl);
      }
      if (o.Kind == iokLabelLine && !o.Text.empty()) {
        canvas.Font = ObjectFont(o, zy, 0);
        int32_t tw, th;
        const TRect box = LabelBox(o, cr, canvas, tw, th);
        setBrush(o.LabelBrushColor, o.LabelBrushStyle);
        ie.Pen().SetStyle(o.LabelBorder != 0 ? psSolid : psClear);
        switch (o.LabelBorder) {
          case 2: ie.RoundRect(box.Left, box.Top, box.Right, box.Bottom, 10, 10); break;
          // The ellipse is taller than the box by one text height above and below, so that the
          // corners of the text fall inside it. The Touch below has to report the same enlarged
          // area.
          case 3: ie.Ellipse(box.Left, box.Top - th, box.Right, box.Bottom + th); break;
          default: ie.Rectangle(box.Left, box.Top, box.Right, box.Bottom); break;
        }
        Touch(o, box.Left, o.LabelBorder == 3 ? box.Top - th : box.Top, box.Right,
              o.LabelBorder == 3 ? box.Bottom + th : box.Bottom);
        canvas.Brush.Style = bsClear;
        int32_t hx, vy;
        TextOffsets(o.TextAlign, canvas.Font.Orientation / 10.0 * kPi / 180.0, tw, th, box.Right - box.Left,
                    box.Bottom - box.Top, 0, hx, vy);
        ie.TextRectClipped(box, box.Left + hx, box.Top + vy, o.Text);
        // Kept in bitmap coordinates for hit tests.
        auto bx = [this](int32_t v) { return Settings.XScr2Bmp ? Settings.XScr2Bmp(v / fScale) : v / fScale; };
        auto by = [this](int32_t v) { return Settings.YScr2Bmp ? Settings.YScr2Bmp(v / fScale) : v / fScale; };
        if (!drawingAlpha) o.LabelRect = {bx(box.Left), by(box.Top), bx(box.Right), by(box.Bottom)};
      }
      break;
    }
    case iokBox: {
      setBrush(o.BrushColor, o.BrushStyle);
      ie.Pen().SetLineJoin(0);
      // A highlighter tints what is beneath by a bitwise AND with the brush colour: yellow
      // (255,255,0) over gray (200,200,200) leaves (200,200,0), and black text stays black. This
      // needs the existing pixels in the target, which DrawThroughWork copies into the colour
      // plane beforehand. The pixels are written directly, hence the offsets and the meeting with
      // fClip.
      if (o.Highlight) {
        const TRect rr = Ordered(cr);
        const TRect area{rr.Left - ox, rr.Top - oy, rr.Right + 1 - ox, rr.Bottom + 1 - oy};
        const TRect clipped = fOnDest ? Meet(area, fClip) : area;
        const uint8_t cr8 = GetRValue(o.BrushColor), cg = GetGValue(o.BrushColor), cb = GetBValue(o.BrushColor);
        if (drawingAlpha) {
          // The coverage plane: every byte takes the colour's red.
          ForPixels(target, clipped, [&](uint8_t* p) { p[0] = p[1] = p[2] = cr8; });
        } else {
          ForPixels(target, clipped, [&](uint8_t* p) {
            p[0] &= cb;
            p[1] &= cg;
            p[2] &= cr8;
          });
        }
        target->Changed();
        Touch(o, rr.Left, rr.Top, rr.Right, rr.Bottom);
      } else {
        // The object's corners are inclusive while the canvas takes Right and Bottom as exclusive,
        // hence the added 1; Touch gets the inclusive corners.
        ie.Rectangle(l, t, r + 1, b + 1);
        Touch(o, l, t, r, b);
      }
      break;
    }
    case iokEllipse:
      setBrush(o.BrushColor, o.BrushStyle);
      ie.Ellipse(l, t, r + 1, b + 1);
      Touch(o, l, t, r, b);
      break;
    case iokArc: {
      // Turns the start and end angles, in radians, into points on the ellipse. As y grows
      // downwards, angle 0 is the rightmost point and pi/2 the lowest.
      const double rx = (r - l) / 2.0, ry = (b - t) / 2.0;
      ie.Arc(l, t, r + 1, b + 1, ToInt(l + rx + std::cos(o.ArcStart) * rx), ToInt(t + ry + std::sin(o.ArcStart) * ry),
             ToInt(l + rx + std::cos(o.ArcEnd) * rx), ToInt(t + ry + std::sin(o.ArcEnd) * ry));
      Touch(o, l, t, r, b);
      break;
    }
    case iokBitmap: DrawPicture(store, o, h, canvas, ie, cr, w, drawingAlpha, ox, oy, target); break;
    case iokText: DrawText(o, h, canvas, ie, cr, w, drawingAlpha); break;
    case iokMemo:
      if (h == Settings.EditingHandle) break;
      // The memo's picture goes under its text in the colour pass, with pen width 0 so that it
      // gets no frame. The coverage pass leaves it out and takes the coverage from DrawMemo.
      if (o.MemoHasBitmap && !drawingAlpha && store.GetObjBitmap(h))
        DrawPicture(store, o, h, canvas, ie, cr, 0, false, ox, oy, target);
      DrawMemo(o, h, canvas, ie, cr, drawingAlpha);
      break;
    case iokRuler: DrawRuler(o, canvas, ie, cr); break;
    case iokPolyline: {
      ie.Pen().SetLineJoin(2);
      o.ScreenPoints.clear();
      if (!o.Points.empty()) {
        // The points have their own coordinate range, which is stretched over the object's
        // rectangle, so moving or resizing the object need not touch them. With points from 0 to
        // 100 and an object from 50 to 250 the factor is 2, and point 30 lands on 110 before the
        // zoom. A range without extent uses factor 1 and avoids dividing by zero.
        const int32_t pw = o.PointsRight - o.PointsLeft, ph = o.PointsBottom - o.PointsTop;
        const double sx = pw != 0 ? static_cast<double>(o.Right - o.Left) / pw : 1.0;
        const double sy = ph != 0 ? static_cast<double>(o.Bottom - o.Top) / ph : 1.0;
        auto cx = [this](int32_t v) { return (Settings.XBmp2Scr ? Settings.XBmp2Scr(v) : v) * fScale; };
        auto cy = [this](int32_t v) { return (Settings.YBmp2Scr ? Settings.YBmp2Scr(v) : v) * fScale; };
        o.ScreenPoints.reserve(o.Points.size());
        for (const TPoint& p : o.Points) {
          const TPoint q{cx(ToInt((p.X - o.PointsLeft) * sx) + o.Left), cy(ToInt((p.Y - o.PointsTop) * sy) + o.Top)};
          o.ScreenPoints.push_back(q);
          Touch(o, q.X, q.Y, q.X, q.Y);
        }
        if (o.Closed) {
          setBrush(o.BrushColor, o.BrushStyle);
          ie.Polygon(o.ScreenPoints);
        } else {
          ie.Polyline(o.ScreenPoints);
        }
        // The stored points are brought back to client pixels after drawing, because
        // DrawPolylinePoints uses them at scale 1.
        if (fScale > 1)
          for (TPoint& p : o.ScreenPoints) p = {p.X / fScale, p.Y / fScale};
      }
      break;
    }
    case iokAngle: DrawAngle(o, canvas, ie); break;
    case iokCustom:
      if (o.CustomObject) {
        // The object draws in the target's own pixels.
        canvas.ResetTransform();
        o.CustomObject->Draw(target, TRect{l - ox, t - oy, r - ox, b - oy}, zx, zy, drawingAlpha);
        // Puts back the shift of the work area, which the after-draw event and later canvas
        // drawing count on. Without an offset the reset transform is already the right one.
        if (ox || oy) canvas.SetTransform(1, 0, 0, 1, -ox, -oy);
      }
      Touch(o, l, t, r, b);
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// Pictures, texts, memos, rulers and angles

void TIEVObjectRenderer::DrawPicture(TIEVObjectStore& store, TIEVObject& o, int32_t h, TCanvas& canvas,
                                     TIECanvas& ie, const TRect& cr, int32_t w, bool drawingAlpha, int32_t ox,
                                     int32_t oy, TBitmap* target) {
  (void)canvas;
  // The rectangle is ordered, so a picture with swapped corners is drawn in place and not
  // mirrored.
  const TRect rr = Ordered(cr);
  TIEBitmap* pic = store.GetObjBitmap(h);
  Touch(o, rr.Left, rr.Top, rr.Right, rr.Bottom);
  if (!pic || pic->Width() <= 0 || pic->Height() <= 0) {
    // No picture: both diagonals and the rectangle.
    ie.Brush().SetStyle(bsClear);
    ie.DrawLine(rr.Left, rr.Top, rr.Right, rr.Bottom);
    ie.DrawLine(rr.Left, rr.Bottom, rr.Right, rr.Top);
    ie.Rectangle(rr.Left, rr.Top, rr.Right + 1, rr.Bottom + 1);
    return;
  }
  // Pixels are written straight to the scanlines, so the clip is applied by hand: on the
  // destination it is the meeting of fClip and the bitmap, in a work area the whole plane.
  const TRect bounds = fOnDest ? Meet(fClip, TRect{0, 0, target->Width(), target->Height()})
                               : TRect{0, 0, target->Width(), target->Height()};
  TRect dst{rr.Left - ox, rr.Top - oy, rr.Right + 1 - ox, rr.Bottom + 1 - oy};
  const int bpp = BytesPerPixel(target);
  if (o.BitmapBorder && w > 0) {
    // A frame of the pen width inside the rectangle (opaque in the coverage plane).
    const TColor c = drawingAlpha ? clWhite : o.PenColor;
    const uint8_t fr = GetRValue(c), fg = GetGValue(c), fb = GetBValue(c);
    const TRect inner = Grown(dst, -w);
    const TRect strips[4] = {{dst.Left, dst.Top, dst.Right, inner.Top},
                             {dst.Left, inner.Bottom, dst.Right, dst.Bottom},
                             {dst.Left, inner.Top, inner.Left, inner.Bottom},
                             {inner.Right, inner.Top, dst.Right, inner.Bottom}};
    for (const TRect& s : strips) ForPixels(target, Meet(s, bounds), [&](uint8_t* p) {
        p[0] = fb;
        p[1] = fg;
        p[2] = fr;
      });
  }
  const TRect vis = Meet(dst, bounds);
  if (Empty(vis)) return;
  const int64_t dw = dst.Right - dst.Left, dh = dst.Bottom - dst.Top;
  const int32_t pw = pic->Width(), ph = pic->Height();
  // Source column and row for the visible pixels, worked out once. A picture 4 pixels wide drawn 8
  // wide uses columns 0,0,1,1,2,2,3,3. Positions count from dst and not from vis, so scrolling or
  // clipping does not shift the picture.
  std::vector<int32_t> colMap(static_cast<size_t>(vis.Right - vis.Left)), rowMap(static_cast<size_t>(vis.Bottom - vis.Top));
  for (int32_t x = vis.Left; x < vis.Right; ++x)
    colMap[static_cast<size_t>(x - vis.Left)] = static_cast<int32_t>(std::min<int64_t>((x - dst.Left) * pw / dw, pw - 1));
  for (int32_t y = vis.Top; y < vis.Bottom; ++y)
    rowMap[static_cast<size_t>(y - vis.Top)] = static_cast<int32_t>(std::min<int64_t>((y - dst.Top) * ph / dh, ph - 1));
  // A channel marked Full is opaque throughout, so it is treated like no channel and the rows need
  // no lookup.
  TIEBitmap* palpha = pic->HasAlphaChannel() && !pic->GetAlphaChannel()->Full ? pic->GetAlphaChannel() : nullptr;
  const int32_t opacity = std::clamp(o.Transparency, 0, 255);
  // The coverage pass writes the smaller of the picture's alpha and the object's opacity to the
  // three colour bytes: alpha 200 with opacity 128 gives 128. The compositing reads the first of
  // them.
  if (drawingAlpha) {
    for (int32_t y = vis.Top; y < vis.Bottom; ++y) {
      const int32_t sy = rowMap[static_cast<size_t>(y - vis.Top)];
      const uint8_t* arow = palpha ? palpha->GetScanline(sy) : nullptr;
      uint8_t* p = target->ScanLine(y) + static_cast<int64_t>(bpp) * vis.Left;
      for (int32_t x = vis.Left; x < vis.Right; ++x, p += bpp) {
        const int32_t a = arow ? std::min<int32_t>(arow[colMap[static_cast<size_t>(x - vis.Left)]], opacity) : opacity;
        p[0] = p[1] = p[2] = static_cast<uint8_t>(a);
      }
    }
    target->Changed();
    return;
  }
  // On the destination the picture is mixed by its opacity (and its own
  // alpha); in a work area the coverage plane does that.
  const bool mix = fOnDest;
  const TResampleFilter filter = Settings.Dragging ? rfNone : Settings.BitmapResampleFilter;
  std::unique_ptr<TIEBitmap> scaled;
  const TIEPixelFormat pf = pic->PixelFormat();
  // Filtering serves 24-bit and 1-bit pictures that change size. Just the visible part is
  // rendered: the target offset is zero or negative, while the size passed is that of the whole
  // picture. If the allocation fails, or while dragging, the nearest pixels of the maps are used.
  if (filter != rfNone && (dw != pw || dh != ph) && (pf == ie24RGB || pf == ie1g) && dw < (1 << 24) && dh < (1 << 24)) {
    scaled = std::make_unique<TIEBitmap>();
    if (scaled->Allocate(vis.Right - vis.Left, vis.Bottom - vis.Top, ie24RGB)) {
      pic->RenderToTIEBitmapEx(scaled.get(), nullptr, nullptr, dst.Left - vis.Left, dst.Top - vis.Top,
                               static_cast<int32_t>(dw), static_cast<int32_t>(dh), 0, 0, pw, ph, false, false, 255,
                               filter, true, 0);
    } else {
      scaled.reset();
    }
  }
  for (int32_t y = vis.Top; y < vis.Bottom; ++y) {
    const int32_t sy = rowMap[static_cast<size_t>(y - vis.Top)];
    const uint8_t* arow = palpha && mix ? palpha->GetScanline(sy) : nullptr;
    const uint8_t* srow24 = scaled ? scaled->GetScanline(y - vis.Top) : (pf == ie24RGB ? pic->GetScanline(sy) : nullptr);
    uint8_t* p = target->ScanLine(y) + static_cast<int64_t>(bpp) * vis.Left;
    for (int32_t x = vis.Left; x < vis.Right; ++x, p += bpp) {
      const int32_t sx = colMap[static_cast<size_t>(x - vis.Left)];
      TRGB c;
      if (scaled) c = reinterpret_cast<const TRGB*>(srow24)[x - vis.Left];
      else if (srow24) c = reinterpret_cast<const TRGB*>(srow24)[sx];
      else c = pic->GetPixelAsRGB(sx, sy);
      int32_t a = mix ? opacity : 255;
      if (arow) a = a * arow[sx] / 255;
      // Fully covered pixels are copied and those with zero coverage left alone. Between them the
      // colours are mixed, with 127 added to round: 200 over 100 at 128 gives 38427 / 255, stored
      // as 150.
      if (a >= 255) {
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
      } else if (a > 0) {
        p[0] = static_cast<uint8_t>((c.b * a + p[0] * (255 - a) + 127) / 255);
        p[1] = static_cast<uint8_t>((c.g * a + p[1] * (255 - a) + 127) / 255);
        p[2] = static_cast<uint8_t>((c.r * a + p[2] * (255 - a) + 127) / 255);
      }
    }
  }
  target->Changed();
}

void TIEVObjectRenderer::DrawText(TIEVObject& o, int32_t h, TCanvas& canvas, TIECanvas& ie, const TRect& cr,
                                  int32_t w, bool drawingAlpha) {
  (void)w;
  (void)drawingAlpha;
  const double zx = Settings.ZoomX * fScale, zy = Settings.ZoomY * fScale;
  const int32_t l = cr.Left, t = cr.Top, r = cr.Right, b = cr.Bottom;
  // The rectangle is one pixel larger on the left and top than the object's, so the frame shows
  // around the editor lying over it.
  if (h == Settings.EditingHandle) {
    // Open in the in-place editor: only its frame.
    ie.Brush().SetStyle(bsClear);
    ie.Rectangle(l - 1, t - 1, r + 1, b + 1);
    Touch(o, l - 1, t - 1, r + 1, b + 1);
    return;
  }
  const int32_t bw = r - l + 1, bh = b - t + 1;
  canvas.Font = ObjectFont(o, zy, bh);
  if (o.CurvePoints.size() >= 2 && !o.Text.empty()) {
    // Along the curve: one character every spacing units, each turned by its
    // own angle, its baseline centred on the curve.
    std::vector<std::pair<double, double>> pts;
    pts.reserve(o.CurvePoints.size());
    // Curve points are fractions of the object's box, so the curve follows when the object is
    // resized: 0.5 in a box 200 wide lies 100 pixels from its left edge.
    for (const TIEVCurvePoint& p : o.CurvePoints) pts.emplace_back(l + p.X * bw, t + p.Y * bh);
    double total = 0;
    for (size_t i = 1; i < pts.size(); ++i)
      total += std::hypot(pts[i].first - pts[i - 1].first, pts[i].second - pts[i - 1].second);
    const std::u32string chars = IEUtf8ToText(o.Text);
    if (chars.empty() || !std::isfinite(total)) return;
    // Counts characters and not bytes, so accented letters take one place. A curve of 300 pixels
    // with 7 characters gives 42, and they sit at 0, 42 and so on to 252. Cutting to a whole
    // number keeps the last one on the curve; the minimum of 1 applies to very short curves.
    const double spacing = std::max(1.0, std::trunc(total / static_cast<double>(chars.size())));
    const int32_t ascent = canvas.TextMetrics().Ascent;
    int32_t lastAngle = INT32_MIN;
    size_t next = 0;
    double pos = 0, walked = 0;
    for (size_t i = 1; i < pts.size() && next < chars.size(); ++i) {
      const double dx = pts[i].first - pts[i - 1].first, dy = pts[i].second - pts[i - 1].second;
      const double seg = std::hypot(dx, dy);
      // Places the characters whose position falls within this segment, possibly several or none.
      // The value walked is the length of the segments before it, and f the fraction along the
      // current one; a segment without length uses its start.
      while (next < chars.size() && pos <= walked + seg) {
        const double f = seg > 0 ? (pos - walked) / seg : 0;
        const double px = pts[i - 1].first + dx * f, py = pts[i - 1].second + dy * f;
        int32_t angle;
        // The value -10 asks for the direction of the segment; other values are a fixed angle in
        // tenths of a degree. A segment going right and up by equal amounts gives 450, one going
        // left gives 1800 through the added half turn. Nearly vertical segments are handled apart,
        // because the quotient would grow without bound.
        if (o.CurveCharAngle != -10) {
          angle = o.CurveCharAngle;
        } else if (std::abs(dx) >= 0.01) {
          double a = std::atan(-dy / dx);
          if (dx < 0) a += kPi;
          angle = static_cast<int32_t>(std::trunc(a * 1800.0 / kPi + 0.5));
        } else {
          angle = dy > 0 ? 2700 : 900;
        }
        if (angle != lastAngle) {
          canvas.Font.Orientation = angle;
          lastAngle = angle;
        }
        const std::string ch = IETextToUtf8(std::u32string(1, chars[next]));
        const int32_t cw = canvas.TextWidth(ch);
        const double a = angle / 10.0 * kPi / 180.0;
        const double ux = std::cos(a), uy = -std::sin(a), upx = -std::sin(a), upy = -std::cos(a);
        // Steps back by half the character's width and up by the ascent, not the full height, so
        // that the baseline lies on the curve and descenders hang below it.
        const TPoint tl{ToInt(px - ux * cw / 2.0 + upx * ascent), ToInt(py - uy * cw / 2.0 + upy * ascent)};
        canvas.Brush.Style = bsClear;
        ie.TextOut(tl.X, tl.Y, ch);
        TouchRotated(o, tl, angle, cw, canvas.TextHeight(ch));
        ++next;
        pos += spacing;
      }
      walked += seg;
    }
    return;
  }
  const double theta = canvas.Font.Orientation / 10.0 * kPi / 180.0;
  const int32_t W = canvas.TextWidth(o.Text), H = canvas.TextHeight(o.Text);
  // Left and right aligned text keeps clear of the border by the pen width and one more pixel,
  // zoomed. Without a border it may start at the edge.
  const int32_t inset = o.PenStyle != psClear ? ToInt(zx * (o.PenWidth + 1)) : 0;
  int32_t hx, vy;
  TextOffsets(o.TextAlign, theta, W, H, bw, bh, inset, hx, vy);
  ie.Brush().SetColor(o.BrushColor);
  ie.Brush().SetStyle(static_cast<TBrushStyle>(std::min<uint8_t>(o.BrushStyle, bsDiagCross)));
  ie.Pen().SetLineJoin(0);
  ie.Rectangle(l, t, r + 1, b + 1);
  Touch(o, l, t, r, b);
  ie.Brush().SetStyle(bsClear);
  ie.TextRectClipped(TRect{l, t, r + 1, b + 1}, l + hx, t + vy, o.Text);
}

void TIEVObjectRenderer::DrawMemo(TIEVObject& o, int32_t h, TCanvas& canvas, TIECanvas& ie, const TRect& cr,
                                  bool drawingAlpha) {
  (void)h;
  const double zy = Settings.ZoomY * fScale;
  // Built from the object at each drawing with the same settings that PlaceTextEditor gives the
  // editor, down to the height of -12 in place of 0. A setting added in one place belongs in the
  // other too, or the memo would change its look when editing starts.
  TIETextCore core;
  const TIEVLogFont lf = o.Font.value_or(TIEVLogFont{});
  core.Font.Name = lf.FaceName.empty() ? std::string("Arial") : lf.FaceName;
  core.Font.Height = lf.Height != 0 ? lf.Height : -12;
  core.Font.Style = static_cast<uint8_t>((lf.Weight >= 700 ? fsBold : 0) | (lf.Italic ? fsItalic : 0) |
                                         (lf.Underline ? fsUnderline : 0) | (lf.StrikeOut ? fsStrikeOut : 0));
  core.Font.Color = o.PenColor;
  core.TextBrush = {o.BrushColor, o.MemoBackStyle == bsClear ? bsClear : bsSolid};
  core.DefaultAlignment = o.TextAlign;
  core.Background = {o.BrushColor, static_cast<TBrushStyle>(std::min<uint8_t>(o.BrushStyle, bsDiagCross))};
  core.FramePen.Color = o.MemoBorderColor;
  core.FramePen.Style = static_cast<TPenStyle>(std::min<uint8_t>(o.MemoBorderStyle, psInsideFrame));
  core.KeepCanvasColors = drawingAlpha;
  core.SetSingleFormat(o.MemoUniformFormat != 0);
  core.AutoHeight = o.TextAutoSize != 0;
  core.LineSpacing = o.MemoSpacing;
  core.FixedLineHeight = o.MemoFixedHeight;
  core.MarginLeft = o.MemoMargins[0];
  core.MarginTop = o.MemoMargins[1];
  core.MarginRight = o.MemoMargins[2];
  core.MarginBottom = o.MemoMargins[3];
  core.SetZoom(zy > 0 ? zy : 1.0);
  TIETextMemo memo;
  memo.Text = IEUtf8ToText(o.Text);
  memo.FormatIndexes = o.MemoCharFormats;
  memo.Formats = o.MemoFormats;
  core.SetMemo(std::move(memo));
  if (drawingAlpha) {
    // The coverage pass: everything in the object's (gray) colours.
    canvas.Font.Color = o.PenColor;
    canvas.Brush.Color = o.BrushColor;
    ie.Brush().SetColor(o.BrushColor);
    ie.Pen().SetColor(o.MemoBorderColor);
  }
  // The size is passed in bitmap units while the position is in client pixels: the core has been
  // given the zoom, so lines break at the same words at different zooms. The area touched is
  // converted back to client pixels.
  const int32_t w = o.Right - o.Left + 1, hgt = o.Bottom - o.Top + 1;
  core.LayoutAndDraw(ie, cr.Left, cr.Top, w, hgt);
  Touch(o, cr.Left, cr.Top, cr.Left + ToInt(w * zy), cr.Top + ToInt(hgt * zy));
  // The object's formats are replaced by those the core holds after the layout, so this has to
  // follow LayoutAndDraw. The text itself is not written back.
  TIETextMemo back = core.TakeMemo();
  o.MemoCharFormats = std::move(back.FormatIndexes);
  o.MemoFormats = std::move(back.Formats);
}

void TIEVObjectRenderer::DrawRuler(TIEVObject& o, TCanvas& canvas, TIECanvas& ie, const TRect& cr) {
  const double zoom = std::min(Settings.ZoomX, Settings.ZoomY) * fScale;
  SetUpMeasureDrawing(o, zoom, canvas, ie);
  const int32_t x1 = cr.Left, y1 = cr.Top, x2 = cr.Right, y2 = cr.Bottom;
  if (x1 == x2 && y1 == y2) return;
  ie.DrawLine(x1, y1, x2, y2);
  Touch(o, x1, y1, x2, y2);
  double fx, fy;
  IEVGetUnitFactors(o.RulerUnit, Settings.DpiX, Settings.DpiY, Settings.MeasureScale, fx, fy);
  // The measured length comes from bitmap coordinates with separate factors for x and y, so
  // neither the zoom nor unequal resolutions distort it. Lc is the same line in client pixels and
  // serves for placing the marks.
  const double L = std::hypot(std::abs(o.Right - o.Left) * fx, std::abs(o.Bottom - o.Top) * fy);
  const double dx = x2 - x1, dy = y2 - y1, Lc = std::hypot(dx, dy);
  const double ux = dx / Lc, uy = dy / Lc, nx = -uy, ny = ux;
  auto line = [&](double ax, double ay, double bx, double by) {
    ie.DrawLine(ToInt(ax), ToInt(ay), ToInt(bx), ToInt(by));
    Touch(o, ToInt(ax), ToInt(ay), ToInt(bx), ToInt(by));
  };
  if (o.RulerType == 0) {
    if (!(L > 0) || !std::isfinite(L)) return;
    // Marks closer than 3 client pixels are left out: tenths, then halves,
    // then whole units.
    const double tenth = Lc / L / 10;
    // Chooses the finest marks at least 3 pixels apart. A length of 5 units over 500 pixels has
    // tenths 10 pixels apart and shows them; over 50 pixels a tenth is 1 pixel, so halves, 5
    // pixels apart, are drawn. When even whole units are too close there are no marks.
    const int every = tenth >= 3 ? 1 : tenth * 5 >= 3 ? 5 : tenth * 10 >= 3 ? 10 : 0;
    if (!every) return;
    const double side = dx * dy < 0 ? -1.0 : 1.0;
    // The small addition keeps the mark at the very end when the division lands just below a whole
    // number. The loop also stops at a million tenths, which bounds the time spent on extremely
    // long rulers.
    const int64_t count = static_cast<int64_t>(std::floor(Lc / tenth + 1e-9));
    for (int64_t k = 0; k <= count && k <= 1000000; k += every) {
      const double px = x1 + ux * tenth * static_cast<double>(k), py = y1 + uy * tenth * static_cast<double>(k);
      const double len = (k % 10 == 0 ? 12 : k % 5 == 0 ? 8 : 6) * zoom;
      line(px, py, px + nx * len, py + ny * len);
      if (k % 10 == 0) {
        const std::string num = std::to_string(k / 10);
        const int32_t tw = canvas.TextWidth(num), th = canvas.TextHeight(num);
        const double d = 20 * zoom * side;
        const int32_t tx = ToInt(px + nx * d - tw / 2.0), ty = ToInt(py + ny * d - th / 2.0);
        ie.TextOut(tx, ty, num);
        Touch(o, tx, ty, tx + tw, ty + th);
      }
    }
    return;
  }
  const double half = 4.5 * zoom;
  line(x1 - nx * half, y1 - ny * half, x1 + nx * half, y1 + ny * half);
  line(x2 - nx * half, y2 - ny * half, x2 + nx * half, y2 + ny * half);
  std::string text = IEVMeasureText(L, Settings.FloatPrecision, Settings.FloatDigits, o.RulerUnit, false);
  // The event comes before the padding space is added and the text is measured, so placement uses
  // the text as it stands after the handler.
  if (Settings.OnPresentMeasure) Settings.OnPresentMeasure(Settings.Sender, text, L, ievtLENGTH);
  double a = std::atan2(-dy, dx) * 180.0 / kPi;
  if (a < 0) a += 360;
  double sx = x1, sy = y1, ex = x2, ey = y2;
  // Text that would read upside down is turned by half a circle and the two ends are swapped with
  // it. A ruler drawn from right to left has angle 180, which becomes 0, and its text then begins
  // at the left end. Exactly 90 and 270 degrees are left as they are.
  if (Settings.UprightLabels && a > 90 && a < 270) {
    a -= 180;
    std::swap(sx, ex);
    std::swap(sy, ey);
  }
  const TIEVLogFont lf = o.Font.value_or(TIEVLogFont{});
  const double orient = lf.Escapement + a * 10.0;
  canvas.Font.Orientation = ToInt(orient);
  int anchor = 0;
  double ax = (x1 + x2) / 2.0, ay = (y1 + y2) / 2.0;
  // Type 1 puts the text at the start, 3 and above at the end, and the others in the middle. The
  // added space keeps the text off the end mark and counts in the measured width.
  if (o.RulerType == 1) {
    text = " " + text;
    anchor = 1;
    ax = sx;
    ay = sy;
  } else if (o.RulerType >= 3) {
    text += " ";
    anchor = 2;
    ax = ex;
    ay = ey;
  }
  const int32_t W = canvas.TextWidth(text), H = canvas.TextHeight(text);
  const TPoint tl = PlaceRotated(ax, ay, canvas.Font.Orientation, W, H, anchor);
  ie.TextOut(tl.X, tl.Y, text);
  TouchRotated(o, tl, canvas.Font.Orientation, W, H);
}

void TIEVObjectRenderer::DrawAngle(TIEVObject& o, TCanvas& canvas, TIECanvas& ie) {
  const double zoom = std::min(Settings.ZoomX, Settings.ZoomY) * fScale;
  SetUpMeasureDrawing(o, zoom, canvas, ie);
  auto cx = [this](int32_t v) { return (Settings.XBmp2Scr ? Settings.XBmp2Scr(v) : v) * fScale; };
  auto cy = [this](int32_t v) { return (Settings.YBmp2Scr ? Settings.YBmp2Scr(v) : v) * fScale; };
  std::vector<TPoint> pts;
  // An angle still being drawn has fewer than three points: with two the single arm is shown, and
  // the text and arc need the third. The second point is the vertex.
  for (const TPoint& p : o.AnglePoints) {
    if (p.X == IEV_NOPOINT || p.Y == IEV_NOPOINT) break;
    pts.push_back({cx(p.X), cy(p.Y)});
    Touch(o, pts.back().X, pts.back().Y, pts.back().X, pts.back().Y);
  }
  if (pts.size() >= 2) ie.Polyline(pts);
  if (pts.size() < 3) return;
  // Measured on the bitmap points, so different zooms in x and y do not alter the value. With
  // ReflexAngles set, a result of 180 or more is replaced by what is missing to 360: 270 shows as
  // 90.
  double deg = IEAngleAtVertex(o.AnglePoints[0], o.AnglePoints[1], o.AnglePoints[2]) * 180.0 / kPi;
  if (Settings.ReflexAngles && deg >= 180) deg = 360 - deg;
  const std::string text = IEVFormatFloat(deg, Settings.FloatPrecision, Settings.FloatDigits) + "\xC2\xB0";
  const TPoint v = pts[1];
  ie.TextOut(v.X, v.Y, text);
  Touch(o, v.X, v.Y, v.X + canvas.TextWidth(text), v.Y + canvas.TextHeight(text));
  // The arc's radius is a quarter of the shorter arm in client pixels, so it stays within both
  // arms; below 1 pixel it is left out.
  const double r = std::min(std::hypot(pts[2].X - v.X, pts[2].Y - v.Y), std::hypot(pts[0].X - v.X, pts[0].Y - v.Y)) / 4;
  const int32_t ri = ToInt(r);
  if (ri < 1) return;
  // The arc spans the angle shown: counter-clockwise from one arm to the other.
  const double a0 = IEAngle(v.X, v.Y, pts[0].X, pts[0].Y), a2 = IEAngle(v.X, v.Y, pts[2].X, pts[2].Y);
  // Adding two full turns before the remainder makes the sweep nonnegative. If 90 degrees are
  // shown but the sweep from the first arm to the last is 270, the other direction fits better and
  // the arc starts at the last arm.
  double ccw = std::fmod(a2 - a0 + 4 * kPi, 2 * kPi);
  const double shown = deg * kPi / 180.0;
  const bool fromFirst = std::abs(ccw - shown) <= std::abs(2 * kPi - ccw - shown);
  const TPoint& p3 = fromFirst ? pts[0] : pts[2];
  const TPoint& p4 = fromFirst ? pts[2] : pts[0];
  ie.Arc(v.X - ri, v.Y - ri, v.X + ri + 1, v.Y + ri + 1, p3.X, p3.Y, p4.X, p4.Y);
  Touch(o, v.X - ri, v.Y - ri, v.X + ri, v.Y + ri);
}

// ---------------------------------------------------------------------------
// The work area: colour and coverage of one object, composited

namespace {
// The planes are kept between objects and just grow, one dimension at a time, which saves
// allocating for each object. They may be larger than the current area and hold old pixels beyond
// it, so the code that uses them goes by aw and ah, not by the bitmap's size.
void EnsurePlane(std::unique_ptr<TBitmap>& b, int32_t w, int32_t h) {
  if (!b) b = std::make_unique<TBitmap>(0, 0, pf32bit);
  if (b->Width() >= w && b->Height() >= h) return;
  b->SetSize(std::max(b->Width(), w), std::max(b->Height(), h));
}

void FillPlane(TBitmap* b, int32_t w, int32_t h, TColor c) {
  const uint32_t v = 0xFF000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) |
                     (static_cast<uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
  for (int32_t y = 0; y < h; ++y) std::fill_n(reinterpret_cast<uint32_t*>(b->ScanLine(y)), w, v);
  b->Changed();
}

// Mixes source colour S (blue, green, red) at coverage a into destination D,
// through a blend operation; with dest alpha, source over a partly covered pixel.
inline void CompositePixel(const uint8_t* S, uint8_t* D, int32_t a, uint8_t op, int32_t row, uint8_t* da) {
  // The blend runs on copies, because D is still needed unblended for mixing by coverage. The row
  // passed on is the destination row.
  uint8_t src[3] = {S[0], S[1], S[2]};
  if (op != 0) {
    uint8_t t[3] = {D[0], D[1], D[2]};
    IEBlendPixel(src, t, op, row);
    src[0] = t[0];
    src[1] = t[1];
    src[2] = t[2];
  }
  if (da) {
    // Source over a partly transparent pixel, with alphas multiplied by 255 to postpone rounding.
    // Coverage 128 over alpha 128 gives under 16256 and out 48896, so the new alpha is 192. The
    // colour is the average weighted by both shares; over alpha 0 it is the source colour alone.
    // Both being zero would divide by zero and returns first.
    const int32_t under = *da * (255 - a);  // scaled by 255
    const int32_t out = a * 255 + under;    // scaled by 255
    if (out <= 0) return;
    for (int k = 0; k < 3; ++k) D[k] = static_cast<uint8_t>((src[k] * a * 255 + D[k] * under + out / 2) / out);
    *da = static_cast<uint8_t>((out + 127) / 255);
    return;
  }
  if (a >= 255) {
    D[0] = src[0];
    D[1] = src[1];
    D[2] = src[2];
    return;
  }
  for (int k = 0; k < 3; ++k) D[k] = static_cast<uint8_t>((src[k] * a + D[k] * (255 - a) + 127) / 255);
}

int32_t PackedRGB(TColor c) {
  // Puts red in the high byte and blue in the low one, as the shadow routine is handed it:
  // (255,128,0) becomes 0xFF8000.
  return (static_cast<int32_t>(GetRValue(c)) << 16) | (static_cast<int32_t>(GetGValue(c)) << 8) | GetBValue(c);
}
}  // namespace

void TIEVObjectRenderer::DrawThroughWork(TIEVObjectStore& store, TIEVObject& o, int32_t h, TBitmap* dest,
                                         const TRect& clip, TIEBitmap* destAlpha, int s) {
  // Draws one object into the two planes at s times the client size and composites them. Scaled
  // coordinates hold from here on: rectangles in client pixels are multiplied by s, and
  // destination pixels are found by dividing. The exits set fScale back to 1, because ClientRect
  // and the widths depend on it.
  fScale = s;
  fOnDest = false;
  o.DrawnRect = {kBig, kBig, -kBig, -kBig};
  auto skip = [&] {
    fPaths.emplace_back(h, ievpNone);
    fScale = 1;
  };
  if (!(o.Style & ievsVisible) || o.Kind == iokNone) return skip();
  const TRect reach = Reach(o);
  if (Settings.Cull) {
    const TRect vis{Settings.Visible.Left * s, Settings.Visible.Top * s, Settings.Visible.Right * s,
                    Settings.Visible.Bottom * s};
    if (Empty(Meet(reach, vis))) return skip();
  }
  const TIEVSoftShadow sh = o.SoftShadow;
  const bool shadow = sh.Enabled && !Settings.FastMode;
  // Called without an image, the shadow routine serves just for the margin it returns. The area
  // has to be enlarged by it before the planes are sized, or the shadow would be cut at the
  // object's edge.
  const int32_t g = shadow ? AddSoftShadowRect(nullptr, sh.OffsetX * s, sh.OffsetY * s, 0, 0, 0, 0, 0, sh.Intensity,
                                               sh.Radius * s)
                           : 0;
  const TRect clipS{clip.Left * s, clip.Top * s, clip.Right * s, clip.Bottom * s};
  TRect area = Meet(Grown(reach, g), clipS);
  if (s > 1) {
    // Whole destination pixels.
    area.Left -= area.Left % s;
    area.Top -= area.Top % s;
    area.Right += (s - area.Right % s) % s;
    area.Bottom += (s - area.Bottom % s) % s;
  }
  if (Empty(area)) return skip();
  const int32_t aw = area.Right - area.Left, ah = area.Bottom - area.Top;
  EnsurePlane(fColor, aw, ah);
  EnsurePlane(fAlpha, aw, ah);

  // Colour: the pen colour under everything, or for a highlighter what lies beneath.
  FillPlane(fColor.get(), aw, ah, o.PenColor);
  if (o.Highlight) {
    // The highlighter's AND needs the real background, so the destination pixels are copied in,
    // each repeated s times in both directions. The destination must already hold the objects
    // lower in the z-order, which drawing in that order provides.
    const TRect under = Meet(Grown(Ordered(ClientRect(o)), 1), area);
    for (int32_t y = under.Top; y < under.Bottom; ++y) {
      const uint8_t* src = dest->ScanLine(y / s);
      uint8_t* dst = fColor->ScanLine(y - area.Top);
      const int dbpp = BytesPerPixel(dest);
      for (int32_t x = under.Left; x < under.Right; ++x) {
        const uint8_t* p = src + static_cast<int64_t>(dbpp) * (x / s);
        uint8_t* q = dst + 4 * static_cast<int64_t>(x - area.Left);
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
      }
    }
    fColor->Changed();
  }
  TCanvas& cc = fColor->Canvas();
  // The shift lets the object draw with its usual coordinates, while the origin is also passed as
  // ox and oy for the code that writes scanlines itself. Culling is off, as it was decided above.
  cc.SetTransform(1, 0, 0, 1, -area.Left, -area.Top);
  const bool drawn = DrawObject(store, o, h, fColor.get(), cc, area.Left, area.Top, false, false, {});
  cc.ResetTransform();
  if (!drawn) return skip();

  // Coverage: the object again in the gray of its opacity on black.
  FillPlane(fAlpha.get(), aw, ah, clBlack);
  const bool picture = o.Kind == iokBitmap && store.GetObjBitmap(h);
  // For the coverage pass the colours are replaced by the gray of the opacity, so an ordinary
  // drawing leaves its coverage in the plane: opacity 128 draws in (128,128,128). A picture writes
  // its own coverage and keeps its colours. The four are restored below, so no return may come in
  // between.
  const TColor saved[4] = {o.PenColor, o.BrushColor, o.LabelBrushColor, o.MemoBorderColor};
  if (!picture) {
    const TColor gray = Gray(o.Transparency);
    o.PenColor = o.BrushColor = o.LabelBrushColor = o.MemoBorderColor = gray;
  }
  TCanvas& ac = fAlpha->Canvas();
  ac.SetTransform(1, 0, 0, 1, -area.Left, -area.Top);
  DrawObject(store, o, h, fAlpha.get(), ac, area.Left, area.Top, true, false, {});
  ac.ResetTransform();
  o.PenColor = saved[0];
  o.BrushColor = saved[1];
  o.LabelBrushColor = saved[2];
  o.MemoBorderColor = saved[3];

  // What the object touched, in work-area pixels.
  TRect a2{kBig, kBig, -kBig, -kBig};
  // DrawnRect was reset and grown again by the coverage pass. It has inclusive corners without the
  // pen, so the pen width and one pixel for smoothing are added, and one more to make the far
  // edges exclusive. If nothing was touched, a2 stays inverted and nothing is composited.
  if (o.DrawnRect.Left <= o.DrawnRect.Right) {
    const int32_t m = o.DrawnMargin + 1;
    a2 = {o.DrawnRect.Left - m - area.Left, o.DrawnRect.Top - m - area.Top, o.DrawnRect.Right + m + 1 - area.Left,
          o.DrawnRect.Bottom + m + 1 - area.Top};
  }
  const TRect workAll{0, 0, aw, ah};
  a2 = Meet(a2, workAll);

  std::unique_ptr<TIEBitmap> shadowed;
  // The shadow routine works on a 24-bit image with alpha, so colour and coverage are joined into
  // one, and the compositing below reads from it. The area grows by the returned margin. If the
  // allocation fails the object is drawn without its shadow.
  if (shadow && !Empty(a2)) {
    shadowed = std::make_unique<TIEBitmap>();
    if (shadowed->Allocate(aw, ah, ie24RGB)) {
      TIEBitmap* alpha = shadowed->GetAlphaChannel();
      alpha->Full = false;
      for (int32_t y = 0; y < ah; ++y) {
        const uint8_t* c = fColor->ScanLine(y);
        const uint8_t* a = fAlpha->ScanLine(y);
        uint8_t* d = shadowed->GetScanline(y);
        uint8_t* da = alpha->GetScanline(y);
        for (int32_t x = 0; x < aw; ++x) {
          d[3 * x] = c[4 * x];
          d[3 * x + 1] = c[4 * x + 1];
          d[3 * x + 2] = c[4 * x + 2];
          da[x] = a[4 * x];
        }
      }
      const int32_t gg = AddSoftShadowRect(shadowed.get(), sh.OffsetX * s, sh.OffsetY * s, a2.Left, a2.Top,
                                           a2.Right - 1, a2.Bottom - 1, PackedRGB(sh.ShadowColor), sh.Intensity,
                                           sh.Radius * s);
      a2 = Meet(Grown(a2, gg), workAll);
    } else {
      shadowed.reset();
    }
  }
  // The margins may have moved the edges off the block grid, while the loops below step by s and
  // expect to begin on it.
  if (s > 1) {
    a2.Left -= a2.Left % s;
    a2.Top -= a2.Top % s;
    a2.Right = std::min(aw, a2.Right + (s - a2.Right % s) % s);
    a2.Bottom = std::min(ah, a2.Bottom + (s - a2.Bottom % s) % s);
  }
  if (!Empty(a2)) {
    auto colourAt = [&](int32_t x, int32_t y) -> const uint8_t* {
      return shadowed ? shadowed->GetScanline(y) + 3 * static_cast<int64_t>(x)
                      : fColor->ScanLine(y) + 4 * static_cast<int64_t>(x);
    };
    auto alphaAt = [&](int32_t x, int32_t y) -> uint8_t {
      return shadowed ? shadowed->GetAlphaChannel()->GetScanline(y)[x] : fAlpha->ScanLine(y)[4 * static_cast<int64_t>(x)];
    };
    const int dbpp = BytesPerPixel(dest);
    for (int32_t y = a2.Top; y < a2.Bottom; y += s) {
      const int32_t dy = (area.Top + y) / s;
      uint8_t* drow = dest->ScanLine(dy);
      uint8_t* arow = destAlpha ? destAlpha->GetScanline(dy) : nullptr;
      for (int32_t x = a2.Left; x < a2.Right; x += s) {
        const int32_t dx = (area.Left + x) / s;
        int32_t a;
        uint8_t c[3];
        if (s == 1) {
          a = alphaAt(x, y);
          if (a == 0) continue;
          const uint8_t* p = colourAt(x, y);
          c[0] = p[0];
          c[1] = p[1];
          c[2] = p[2];
        } else {
          // The block's mean coverage and its coverage-weighted colour.
          int32_t sum = 0, sc[3] = {0, 0, 0};
          for (int32_t j = 0; j < s && y + j < ah; ++j)
            for (int32_t i = 0; i < s && x + i < aw; ++i) {
              const int32_t aa = alphaAt(x + i, y + j);
              const uint8_t* p = colourAt(x + i, y + j);
              sum += aa;
              for (int k = 0; k < 3; ++k) sc[k] += p[k] * aa;
            }
          if (sum == 0) continue;
          // Weighting by coverage keeps the ground colour of empty work pixels out of the result.
          // With s at 2 and coverages 255, 255, 0 and 0 the sum is 510: the colour comes from the
          // two covered pixels alone, and the coverage is 512 / 4, which is 128.
          for (int k = 0; k < 3; ++k) c[k] = static_cast<uint8_t>((sc[k] + sum / 2) / sum);
          a = (sum + s * s / 2) / (s * s);
          if (a == 0) continue;
        }
        CompositePixel(c, drow + static_cast<int64_t>(dbpp) * dx, a, o.BlendOperation, dy, arow ? arow + dx : nullptr);
      }
    }
    dest->Changed();
  }
  fPaths.emplace_back(h, s > 1 ? ievpLayered : ievpAlpha);
  fScale = 1;
}

// ---------------------------------------------------------------------------
// Grips and polyline points

void TIEVObjectRenderer::DrawGrips(TIEVObjectStore& store, TBitmap* dest, const TBitmap* gripImage, int32_t gripSize,
                                   bool circular, const TPen& gripPen, const TBrush& gripBrush, bool centerMoveGrip,
                                   const TRect* clip) {
  if (!dest || dest->Empty() || store.SelectedObjectCount() == 0) return;
  // Grips are drawn in client pixels straight on the destination, so a scale left by other drawing
  // must not apply to ClientRect.
  fScale = 1;
  const TRect full{0, 0, dest->Width(), dest->Height()};
  const TRect c = clip ? Meet(*clip, full) : full;
  if (Empty(c)) return;
  TCanvas& cv = dest->Canvas();
  cv.SetClipRect(c);
  const bool picture = gripImage && !gripImage->Empty();
  const int32_t gs = std::max(1, gripSize);
  // Centres a grip on the point: the image by half its size, the drawn ones reaching gs to either
  // side, so that gs 3 makes a grip 7 pixels wide. An image takes precedence over the circular
  // shape.
  auto grip = [&](TIECanvas& ie, int32_t x, int32_t y) {
    if (picture) {
      cv.Draw(x - gripImage->Width() / 2, y - gripImage->Height() / 2, *gripImage);
    } else if (circular) {
      ie.Ellipse(x - gs, y - gs, x + gs + 1, y + gs + 1);
    } else {
      ie.Rectangle(x - gs, y - gs, x + gs + 1, y + gs + 1);
    }
  };
  for (int32_t i = 0; i < store.SelectedObjectCount(); ++i) {
    const int32_t h = store.GetSelectedObject(i);
    TIEVObject* o = store.GetObj(h);
    if (!o) continue;
    const TRect cr = ClientRect(*o);
    if (Settings.Cull && Empty(Meet(Grown(Ordered(cr), ZoomedPenWidth(*o) + 1), Settings.Visible))) continue;
    std::vector<TPoint> pts;
    if (o->Kind == iokAngle) {
      for (const TPoint& p : o->AnglePoints)
        pts.push_back({Settings.XBmp2Scr ? Settings.XBmp2Scr(p.X) : p.X, Settings.YBmp2Scr ? Settings.YBmp2Scr(p.Y) : p.Y});
    } else {
      pts = {{cr.Left, cr.Top}, {cr.Right, cr.Bottom}};
      // Lines, rulers and labelled lines have grips at their two ends; other kinds also get the
      // two remaining corners and the middles of the four sides, eight in all. An angle has them
      // on its points.
      if (o->Kind != iokLine && o->Kind != iokRuler && o->Kind != iokLabelLine) {
        const int32_t mx = (cr.Left + cr.Right) / 2, my = (cr.Top + cr.Bottom) / 2;
        pts.insert(pts.end(), {{cr.Right, cr.Top}, {cr.Left, cr.Bottom}, {cr.Left, my}, {cr.Right, my},
                               {mx, cr.Top}, {mx, cr.Bottom}});
      }
    }
    TIECanvas ie(&cv, true, true);
    ie.Pen().SetColor(gripPen.Color);
    ie.Pen().SetWidth(1);
    ie.Pen().SetStyle(gripPen.Style);
    ie.Pen().SetMode(gripPen.Mode);
    ie.Pen().SetTransparency(180);
    ie.Brush().SetColor(gripBrush.Color);
    ie.Brush().SetStyle(gripBrush.Style);
    ie.Brush().SetTransparency(180);
    for (const TPoint& p : pts) grip(ie, p.X, p.Y);
    if (centerMoveGrip && o->Kind != iokAngle) {
      const int32_t mx = (cr.Left + cr.Right) / 2, my = (cr.Top + cr.Bottom) / 2;
      ie.Polygon({{mx, my - gs}, {mx + gs, my}, {mx, my + gs}, {mx - gs, my}});
    }
  }
  cv.ResetClip();
}

void TIEVObjectRenderer::DrawPolylinePoints(TIEVObjectStore& store, TBitmap* dest, const TRect* clip) {
  // Works for a single selected polyline, and after its drawing, because ScreenPoints are filled
  // in there. They are client pixels of the last drawing, so a change of zoom or position needs a
  // redraw first.
  if (!dest || dest->Empty() || store.SelectedObjectCount() != 1) return;
  TIEVObject* o = store.GetObj(store.GetSelectedObject(0));
  if (!o || o->Kind != iokPolyline) return;
  const TRect full{0, 0, dest->Width(), dest->Height()};
  const TRect c = clip ? Meet(*clip, full) : full;
  if (Empty(c)) return;
  TCanvas& cv = dest->Canvas();
  cv.SetClipRect(c);
  {
    TIECanvas ie(&cv, true, true);
    ie.Pen().SetColor(clBlack);
    ie.Pen().SetWidth(1);
    ie.Pen().SetStyle(psSolid);
    ie.Brush().SetColor(clRed);
    ie.Brush().SetStyle(bsSolid);
    for (const TPoint& p : o->ScreenPoints) ie.Ellipse(p.X - 3, p.Y - 3, p.X + 4, p.Y + 4);
  }
  cv.ResetClip();
}

// ---------------------------------------------------------------------------
// The merge

namespace {
// The palette entry nearest a colour.
uint8_t NearestEntry(TIEBitmap* image, const uint8_t* bgr) {
  // At least one entry is examined, so index 0 results for a palette that reports no length. The
  // distance is the sum of squared channel differences, and the first of equally near entries
  // wins.
  const int32_t n = std::max(1, std::min(image->GetPaletteLen(), 256));
  int64_t best = INT64_MAX;
  uint8_t index = 0;
  for (int32_t i = 0; i < n; ++i) {
    const TRGB c = image->GetPaletteColor(i);
    const int64_t d = (c.b - bgr[0]) * (c.b - bgr[0]) + (c.g - bgr[1]) * (c.g - bgr[1]) + (c.r - bgr[2]) * (c.r - bgr[2]);
    if (d < best) {
      best = d;
      index = static_cast<uint8_t>(i);
    }
  }
  return index;
}
}  // namespace

// Draws the objects into the image at its own size and returns false for an empty image or when an
// allocation or conversion fails. The caller's settings are copied and then adjusted, so the
// original is not changed. A 24-bit image held in a bitmap is drawn on directly; others go through
// a 24-bit copy.
bool IEVMergeObjectsIntoBitmap(TIEVObjectStore& store, TIEBitmap* image, bool antialias,
                               const TIEVDrawSettings* settings) {
  if (!image || image->Width() <= 0 || image->Height() <= 0 || image->PixelFormat() == ieNull) return false;
  TIEVObjectRenderer r;
  if (settings) r.Settings = *settings;
  TIEVDrawSettings& s = r.Settings;
  // Without mapping functions and at zoom 1, client and bitmap coordinates are the same. Culling
  // is off because the view's visible part has no meaning for a merge, and fast mode and dragging
  // would lower the quality.
  s.XBmp2Scr = s.YBmp2Scr = s.XScr2Bmp = s.YScr2Bmp = nullptr;
  s.ZoomX = s.ZoomY = 1.0;
  s.Cull = false;
  s.FastMode = false;
  s.Dragging = false;
  // Supersampled when asked to smooth (only where the drawing layer is off).
  s.LayeredDrawing = antialias;
  const int32_t w = image->Width(), h = image->Height();
  TIEBitmap* alpha = nullptr;
  // The alpha channel is updated just when it holds real values and matches the image's size. A
  // channel marked Full is left out, and the mark is set again before returning, since the image
  // is still opaque.
  if (image->HasAlphaChannel()) {
    TIEBitmap* a = image->GetAlphaChannel();
    if (!a->Full && a->Width() == w && a->Height() == h && a->PixelFormat() == ie8g) alpha = a;
  }
  const bool alphaWasFull = image->HasAlphaChannel() && image->GetAlphaChannel()->Full;
  TBitmap* own = image->Location() == ieTBitmap ? image->VclBitmap() : nullptr;
  if (own && own->PixelFormat() == pf24bit && image->PixelFormat() == ie24RGB) {
    r.DrawObjects(store, own, IEV_ALL, antialias, nullptr, alpha);
    own->Changed();
    if (alphaWasFull) image->GetAlphaChannel()->Full = true;
    return true;
  }
  // Through a 24-bit copy; only pixels the objects changed go back.
  TIEBitmap before;
  if (!before.Allocate(w, h, ie24RGB)) return false;
  if (image->PixelFormat() == ie24RGB) {
    for (int32_t y = 0; y < h; ++y) std::memcpy(before.GetScanline(y), image->GetScanline(y), 3 * static_cast<size_t>(w));
  } else if (!before.CopyAndConvertFormat(image)) {
    return false;
  }
  before.RemoveAlphaChannel();
  TBitmap work(w, h, pf24bit);
  for (int32_t y = 0; y < h; ++y) std::memcpy(work.ScanLine(y), before.GetScanline(y), 3 * static_cast<size_t>(w));
  work.Changed();
  r.DrawObjects(store, &work, IEV_ALL, antialias, nullptr, alpha);
  const TIEPixelFormat pf = image->PixelFormat();
  // For a 24-bit image the copy back loses nothing, so whole rows are taken without comparing.
  if (pf == ie24RGB) {
    for (int32_t y = 0; y < h; ++y) std::memcpy(image->GetScanline(y), work.ScanLine(y), 3 * static_cast<size_t>(w));
    if (alphaWasFull) image->GetAlphaChannel()->Full = true;
    return true;
  }
  std::unique_ptr<TIEBitmap> converted;
  if (pf != ie8p) {
    TIEBitmap after;
    if (!after.Allocate(w, h, ie24RGB)) return false;
    for (int32_t y = 0; y < h; ++y) std::memcpy(after.GetScanline(y), work.ScanLine(y), 3 * static_cast<size_t>(w));
    converted = std::make_unique<TIEBitmap>();
    converted->DitherMethod = 1;  // a threshold: a pixel's value depends on that pixel alone
    if (!converted->Allocate(w, h, pf) || !converted->CopyAndConvertFormat(&after)) return false;
  }
  const int32_t bits = image->BitCount();
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* b0 = before.GetScanline(y);
    const uint8_t* b1 = work.ScanLine(y);
    // Unchanged pixels keep their stored value, because a trip through 24 bits could alter them in
    // deeper or palette formats. Comparing a whole row first passes quickly over rows no object
    // reached.
    if (std::memcmp(b0, b1, 3 * static_cast<size_t>(w)) == 0) continue;
    uint8_t* dst = image->GetScanline(y);
    const uint8_t* src = converted ? converted->GetScanline(y) : nullptr;
    for (int32_t x = 0; x < w; ++x) {
      if (std::memcmp(b0 + 3 * static_cast<int64_t>(x), b1 + 3 * static_cast<int64_t>(x), 3) == 0) continue;
      // A palette image keeps its palette, and changed pixels take the nearest entry, so object
      // colours are limited to those already in the image.
      if (pf == ie8p) {
        dst[x] = NearestEntry(image, b1 + 3 * static_cast<int64_t>(x));
      } else if (bits == 1) {
        IESetBit(dst, x, IEGetBit(src, x) != 0);
      } else {
        // Other formats are copied in whole bytes from the converted image, which has the same
        // pixel format and so the same layout: at 48 bits per pixel, 6 bytes from offset 6 * x.
        const int64_t bytes = bits / 8;
        std::memcpy(dst + bytes * x, src + bytes * x, static_cast<size_t>(bytes));
      }
    }
  }
  if (alphaWasFull) image->GetAlphaChannel()->Full = true;
  return true;
}
