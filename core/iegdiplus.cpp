/*
 * Draws shapes and text for a TCanvas along one of two paths, chosen when a TIECanvas is
 * constructed. With a TGPGraphics, shapes go to it in float coordinates with the TGPPen and
 * TGPBrush that TIEPen and TIEBrush keep; without one, each shape call is forwarded to the
 * TCanvas. The two wrappers also write colour, style and pen width through to the canvas's own
 * TPen and TBrush, so both paths see the same settings. The enabled flag is read at construction,
 * so it has to be set before the objects are made.
 */
#include "core/iegdiplus.h"

#include <algorithm>
#include <cmath>

#include "core/iegeom.h"
#include "core/ieutils.h"
#include "platform/base/exceptions.h"

namespace {
// The layer's unit state. GUI thread only.
bool g_enabled = true;
// Balance of load and unload calls, read by IEGDIPlusLoaded; the choice of drawing path depends on
// g_enabled alone.
int g_loadCount = 0;

// The clamp comes before the narrowing cast, which would otherwise wrap: an alpha of 300 gives 255
// here, not 44.
uint32_t ArgbOf(TColor c, int alpha) { return ColorToARGB(c, static_cast<uint8_t>(std::clamp(alpha, 0, 255))); }

constexpr double kRadToDeg = 57.295779513082320877;
}  // namespace

void IEGDIPlusInit() {
  g_enabled = true;
  g_loadCount = 0;
}

void IEGDIPlusFree() {}

void IEGDIPlusLoad() { ++g_loadCount; }

// Stops at zero, so a surplus unload cannot cancel a later load.
void IEGDIPlusUnload() {
  if (g_loadCount > 0) --g_loadCount;
}

bool IEGDIPlusLoaded() { return g_loadCount > 0; }
bool IEGDIPlusAvailable() { return g_enabled; }
bool IEGDIPlusEnabled() { return g_enabled; }
// Pens, brushes and canvases that already exist keep the path they were constructed with.
void IEGDIPlusSetEnabled(bool enabled) { g_enabled = enabled; }

// --- TIEPen ---

TIEPen::TIEPen(TPen* pen)
    : pen_(pen), color_(pen->Color), width_(static_cast<float>(pen->Width)), style_(pen->Style), mode_(pen->Mode) {
  if (IEGDIPlusAvailable()) CreateGdiPen();
}

TIEPen::~TIEPen() = default;

// The TGPPen must exist before the setters run, since they skip it while gdiPen_ is null. They
// then replay the stored style and join into it.
void TIEPen::CreateGdiPen() {
  gdiPen_ = std::make_unique<TGPPen>();
  gdiPen_->Width = width_;
  SetStyle(style_);
  SetLineJoin(lineJoin_);
  UpdateGdiColor();
}

// A clear pen is drawn with alpha 0 while transparency_ keeps its value, so going back to a
// visible style restores the earlier alpha.
void TIEPen::UpdateGdiColor() {
  if (gdiPen_) gdiPen_->Color = ArgbOf(color_, style_ == psClear ? 0 : transparency_);
}

void TIEPen::SetColor(TColor c) {
  color_ = c;
  UpdateGdiColor();
  pen_->Color = c;
}

// The alpha reaches the TGPPen only; TPen is not told, so it has no effect on the canvas path.
void TIEPen::SetTransparency(int alpha) {
  transparency_ = std::clamp(alpha, 0, 255);
  UpdateGdiColor();
}

void TIEPen::SetWidth(float w) {
  width_ = w;
  if (gdiPen_) gdiPen_->Width = w;
  // TPen takes whole widths, so the fraction is cut off: 2.7 stays 2.7 in the TGPPen and becomes 2
  // here.
  pen_->Width = static_cast<int>(w);
}

void TIEPen::SetStyle(TPenStyle s) {
  style_ = s;
  if (gdiPen_) {
    switch (s) {
      case psDash: gdiPen_->DashStyle = gpDashDash; break;
      case psDot: gdiPen_->DashStyle = gpDashDot; break;
      case psDashDot: gdiPen_->DashStyle = gpDashDashDot; break;
      case psDashDotDot: gdiPen_->DashStyle = gpDashDashDotDot; break;
      default: gdiPen_->DashStyle = gpDashSolid; break;  // solid, inside frame and clear
    }
    UpdateGdiColor();  // a clear pen has alpha 0
  }
  pen_->Style = s;
}

// Only the TPen receives the mode; the TGPPen is left as it is.
void TIEPen::SetMode(TPenMode m) {
  mode_ = m;
  pen_->Mode = m;
}

void TIEPen::SetLineJoin(uint8_t join) {
  lineJoin_ = join;
  // Values 0 to 3 are cast directly; a larger one falls back to the round join instead of becoming
  // an invalid enumerator.
  if (gdiPen_) gdiPen_->LineJoin = join <= 3 ? static_cast<TGPLineJoin>(join) : gpLineJoinRound;
}

// --- TIEBrush ---

TIEBrush::TIEBrush(TBrush* brush)
    : brush_(brush), color_(brush->Color), style_(brush->Style), gdiAvailable_(IEGDIPlusAvailable()) {
  if (gdiAvailable_) CreateGdiBrush();
}

TIEBrush::~TIEBrush() = default;

// Builds a new TGPBrush from the stored fields at every change, so a pointer to the previous one
// is dead after a setter call. A null gdiBrush_ can also mean a style without such a brush, which
// is why the setters test gdiAvailable_ and not the pointer.
void TIEBrush::CreateGdiBrush() {
  gdiBrush_.reset();
  switch (style_) {
    case bsSolid:
    case bsClear:
      gdiBrush_ = std::make_unique<TGPBrush>();
      gdiBrush_->Color = ArgbOf(color_, style_ == bsClear ? 0 : transparency_);
      break;
    case bsHorizontal:
    case bsVertical:
    case bsFDiagonal:
    case bsBDiagonal:
    case bsCross:
    case bsDiagCross:
      gdiBrush_ = std::make_unique<TGPBrush>();
      gdiBrush_->Hatched = true;
      // Relies on the hatch styles standing in the same order in both enumerations, two places
      // later in TBrushStyle: value 2 becomes 0, value 7 becomes 5.
      gdiBrush_->HatchStyle = static_cast<TGPHatchStyle>(static_cast<int>(style_) - 2);
      gdiBrush_->Color = ArgbOf(color_, transparency_);
      // The background has its own alpha, so SetTransparency changes the hatch lines only.
      gdiBrush_->BackColor = ArgbOf(backColor_, backAlpha_);
      break;
    default: break;  // no brush of the antialiased path
  }
}

void TIEBrush::SetColor(TColor c) {
  color_ = c;
  if (gdiAvailable_) CreateGdiBrush();
  brush_->Color = c;
}

void TIEBrush::SetTransparency(int alpha) {
  transparency_ = std::clamp(alpha, 0, 255);
  if (gdiAvailable_) CreateGdiBrush();
}

void TIEBrush::SetStyle(TBrushStyle s) {
  style_ = s;
  if (gdiAvailable_) CreateGdiBrush();
  brush_->Style = s;
}

// --- TIECanvas ---

TIECanvas::TIECanvas(TCanvas* canvas, bool useGDIPlus, bool antialias) : canvas_(canvas) {
  if (!canvas) throw Exception("Cannot create TIECanvas. GdipCreateFromHDC failed.");
  // Both wrappers keep pointers into the canvas, so it must outlive this object.
  pen_ = std::make_unique<TIEPen>(&canvas->Pen);
  brush_ = std::make_unique<TIEBrush>(&canvas->Brush);
  // Lets a first LineTo without a MoveTo continue from where the canvas's pen stood.
  penPos_ = canvas->PenPos();
  if (useGDIPlus && IEGDIPlusAvailable()) {
    graphics_ = std::make_unique<TGPGraphics>(*canvas);
    SetSmoothingMode(antialias ? 5 : 2);
  } else {
    // One painter for the whole operation also on the canvas path.
    canvas->BeginPaint();
    holdsPainter_ = true;
  }
}

// The drawing objects go before the painter is ended, and EndPaint is called only when the
// constructor began painting.
TIECanvas::~TIECanvas() {
  brush_.reset();
  pen_.reset();
  graphics_.reset();
  if (holdsPainter_) canvas_->EndPaint();
}

// The argument is one above the enumerator: the constructor's 5 becomes 4 and its 2 becomes 1.
// Does nothing on the canvas path.
void TIECanvas::SetSmoothingMode(int mode) {
  if (graphics_) graphics_->SetSmoothingMode(static_cast<TGPSmoothingMode>(mode - 1));
}

void TIECanvas::MoveTo(int x, int y) {
  penPos_ = {x, y};
  if (!graphics_) canvas_->MoveTo(x, y);
}

void TIECanvas::LineTo(int x, int y) {
  if (graphics_) {
    if (const TGPPen* p = pen_->GdiPen())
      graphics_->DrawLine(*p, static_cast<float>(penPos_.X), static_cast<float>(penPos_.Y), static_cast<float>(x),
                          static_cast<float>(y));
  } else {
    canvas_->LineTo(x, y);
  }
  // Moved only after drawing, which needs the old position as its start, and also when there was
  // no pen to draw with.
  penPos_ = {x, y};
}

// Leaves penPos_ alone, so on the graphics path a later LineTo still starts from the last MoveTo
// or LineTo.
void TIECanvas::DrawLine(int x1, int y1, int x2, int y2) {
  if (graphics_) {
    if (const TGPPen* p = pen_->GdiPen())
      graphics_->DrawLine(*p, static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2),
                          static_cast<float>(y2));
  } else {
    // A two-point polygon: the line with both of its end points.
    canvas_->Polygon({Point(x1, y1), Point(x2, y2)});
  }
}

void TIECanvas::FillRect(const TRect& r) {
  if (!graphics_) {
    canvas_->FillRect(r);
    return;
  }
  // Accepts corners in either order: Left 20 and Right 10 give left 10 and a width of 9.
  const int left = std::min(r.Left, r.Right), right = std::max(r.Left, r.Right);
  const int top = std::min(r.Top, r.Bottom), bottom = std::max(r.Top, r.Bottom);
  if (const TGPBrush* b = brush_->GdiBrush())
    graphics_->FillRectangle(*b, static_cast<float>(left), static_cast<float>(top), static_cast<float>(right - left - 1),
                             static_cast<float>(bottom - top - 1));
}

void TIECanvas::Rectangle(int x1, int y1, int x2, int y2) {
  if (!graphics_) {
    canvas_->Rectangle(x1, y1, x2, y2);
    return;
  }
  // The far edges are exclusive: x1 10 and x2 20 put the outline's sides at 10 and 19.
  const float left = static_cast<float>(std::min(x1, x2)), right = static_cast<float>(std::max(x1, x2));
  const float top = static_cast<float>(std::min(y1, y2)), bottom = static_cast<float>(std::max(y1, y2));
  if (const TGPBrush* b = brush_->GdiBrush()) graphics_->FillRectangle(*b, left, top, right - left - 1, bottom - top - 1);
  if (const TGPPen* p = pen_->GdiPen()) graphics_->DrawRectangle(*p, left, top, right - left - 1, bottom - top - 1);
}

void TIECanvas::Ellipse(int x1, int y1, int x2, int y2) {
  if (!graphics_) {
    canvas_->Ellipse(x1, y1, x2, y2);
    return;
  }
  // The box as given (not reordered), adjusted for wide pens in this order.
  if (pen_->Width() != 1.0f) {
    // Half the pen width, with halves going to the even number in the default rounding mode: width
    // 3 gives 2, and so does width 5.
    const int e = static_cast<int>(std::nearbyint(pen_->Width() / 2.0));
    if (x1 > x2) x1 += e;
    // Widens a box too narrow for the pen, each step working on the values the previous one left.
    // With e = 2, x1 = 10 and x2 = 12, x2 stays 12 here, then the x1 == x2 - e test moves x1 to 8.
    if (x1 <= x2 && x2 - x1 - 1 <= e) x2 = x1 + e;
    if (x1 > x2 && x1 - x2 - 1 <= e) x2 = x1 - e;
    if (y1 > y2) y1 += e;
    if (y2 >= y1 && y2 - y1 - 1 <= e) y2 = y1 + e;
    if (y1 > y2 && y1 - y2 - 1 <= e) y2 = y1 - e;
    if (x1 == x2 - e) x1 -= e;
    if (y1 == y2 - e) y1 -= e;
    if (x1 == x2) {
      x1 -= e + 1;
      y2 -= e + 1;
    }
    if (y1 == y2) {
      y1 -= e + 1;
      y2 -= e + 1;
    }
    if (x1 > x2) {
      x1 -= e;
      x2 -= e - 1;
    }
  }
  const float x = static_cast<float>(x1), y = static_cast<float>(y1);
  const float w = static_cast<float>(x2 - x1 - 1), h = static_cast<float>(y2 - y1 - 1);
  if (const TGPBrush* b = brush_->GdiBrush()) graphics_->FillEllipse(*b, x, y, w, h);
  if (const TGPPen* p = pen_->GdiPen()) graphics_->DrawEllipse(*p, x, y, w, h);
}

void TIECanvas::Polygon(const std::vector<TPoint>& pts) {
  if (!graphics_) {
    canvas_->Polygon(pts);
    return;
  }
  // Filled first so that the fill does not cover the outline's inner half.
  if (const TGPBrush* b = brush_->GdiBrush()) graphics_->FillPolygon(*b, pts);
  if (const TGPPen* p = pen_->GdiPen()) graphics_->DrawPolygon(*p, pts);
}

void TIECanvas::Polyline(const std::vector<TPoint>& pts) {
  if (!graphics_) {
    canvas_->Polyline(pts);
    return;
  }
  // An open line has no inside, so the brush is not used.
  if (const TGPPen* p = pen_->GdiPen()) graphics_->DrawLines(*p, pts);
}

// The arc runs counter-clockwise from the ray through (x3, y3) to the ray through (x4, y4), both
// taken from the centre of the box.
void TIECanvas::Arc(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4) {
  if (!graphics_) {
    canvas_->Arc(x1, y1, x2, y2, x3, y3, x4, y4);
    return;
  }
  const int cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;  // truncating toward zero
  const double start = IEAngle(cx, cy, x3, y3) * kRadToDeg;
  const double end = IEAngle(cx, cy, x4, y4) * kRadToDeg;
  // fmod keeps the sign of the difference, so a negative result is turned once: start 350 and end
  // 10 give -340, then a sweep of 20.
  double sweep = std::fmod(end - start, 360.0);
  if (sweep < 0) sweep += 360;
  if (sweep < 1e-9) sweep = 360;  // the same ray: the whole ellipse
  // The path's angles run clockwise: counter-clockwise is negative.
  if (const TGPPen* p = pen_->GdiPen())
    graphics_->DrawArc(*p, static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2 - x1 - 1),
                       static_cast<float>(y2 - y1 - 1), static_cast<float>(-start), static_cast<float>(-sweep));
}

void TIECanvas::RoundRect(int x1, int y1, int x2, int y2, int x3, int y3) {
  if (!graphics_) {
    canvas_->RoundRect(x1, y1, x2, y2, x3, y3);
    return;
  }
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  const int w = x2 - x1, h = y2 - y1;
  // The corner sizes are whole ellipse widths and heights, not radii; with x3 = 300 in a box 100
  // wide, the arcs take the full 100. The corners had to be ordered first, as std::clamp needs an
  // upper bound not below 0.
  x3 = std::clamp(x3, 0, w);
  y3 = std::clamp(y3, 0, h);
  const float fx1 = static_cast<float>(x1), fy1 = static_cast<float>(y1);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float cw = static_cast<float>(x3), ch = static_cast<float>(y3);
  TGPPath path;
  // Four quarter arcs run clockwise from the middle left of the first corner ellipse. The top,
  // right and bottom sides are not added, so they depend on the path joining each arc to the one
  // before.
  path.AddArc(fx1, fy1, cw, ch, 180, 90);
  path.AddArc(fx1 + fw - cw, fy1, cw, ch, 270, 90);
  path.AddArc(fx1 + fw - cw, fy1 + fh - ch, cw, ch, 0, 90);
  path.AddArc(fx1, fy1 + fh - ch, cw, ch, 90, 90);
  // Ends where the first arc began: with fy1 = 0, height 40 and ch = 10 it runs from y 30 up to y
  // 5.
  path.AddLine(fx1, fy1 + fh - ch, fx1, fy1 + ch / 2);
  if (const TGPBrush* b = brush_->GdiBrush()) graphics_->FillPath(*b, path);
  if (const TGPPen* p = pen_->GdiPen()) graphics_->DrawPath(*p, path);
}

// Text goes through the TCanvas on both paths, so the alpha values of TIEPen and TIEBrush are not
// passed along with it.
int TIECanvas::TextWidth(const std::string& text) { return canvas_->TextWidth(text); }
int TIECanvas::TextHeight(const std::string& text) { return canvas_->TextHeight(text); }
void TIECanvas::TextOut(int x, int y, const std::string& text) { canvas_->TextOut(x, y, text); }
void TIECanvas::TextRect(const TRect& r, int x, int y, const std::string& text) { canvas_->TextRect(r, x, y, text); }
void TIECanvas::TextRectClipped(const TRect& r, int x, int y, const std::string& text) {
  canvas_->TextOutClipped(r, x, y, text);
}
