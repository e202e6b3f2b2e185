// The antialiased drawing layer of the views: TIECanvas wraps a platform canvas
// and draws lines, rectangles, ellipses, arcs, polygons and rounded rectangles
// with float geometry, pen and brush alpha and optional antialiasing while the
// layer is enabled and asked for, or through the wrapped canvas and its exact
// pixel rules otherwise. Text always goes through the wrapped canvas.
//
// Integer coordinates name pixels on both paths. Used on the GUI thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/canvas.h"

// Unit start-up and shut-down, called by the family's start-up: the layer is
// enabled and nothing is loaded.
void IEGDIPlusInit();
void IEGDIPlusFree();
// Balanced requests of the views that draw antialiased (the editing view's
// constructor and destructor). The drawing service is part of the platform and
// always present, so they only count.
void IEGDIPlusLoad();
void IEGDIPlusUnload();
// True while at least one load request is open.
bool IEGDIPlusLoaded();
// True while the layer is enabled: canvases created then draw antialiased when
// asked to. Disabling it makes every new TIECanvas draw through its canvas.
bool IEGDIPlusAvailable();
bool IEGDIPlusEnabled();
void IEGDIPlusSetEnabled(bool enabled);

// A pen over the canvas's pen, with alpha (Transparency, 255 opaque), a float
// width and a line join for the antialiased path.
class TIEPen {
public:
  explicit TIEPen(TPen* pen);
  ~TIEPen();
  TIEPen(const TIEPen&) = delete;
  TIEPen& operator=(const TIEPen&) = delete;

  TColor Color() const { return color_; }
  void SetColor(TColor c);
  int Transparency() const { return transparency_; }
  void SetTransparency(int alpha);  // 0 invisible .. 255 opaque; the antialiased path only
  float Width() const { return width_; }
  void SetWidth(float w);           // the canvas's pen gets the width truncated
  TPenStyle Style() const { return style_; }
  void SetStyle(TPenStyle s);
  TPenMode Mode() const { return mode_; }
  void SetMode(TPenMode m);         // the canvas's pen only
  uint8_t LineJoin() const { return lineJoin_; }
  void SetLineJoin(uint8_t join);   // 0 miter, 1 bevel, 2 round, 3 clipped miter

  // (Re)creates the pen of the antialiased path from the fields.
  void CreateGdiPen();
  // The pen of the antialiased path; nullptr when the layer was unavailable at creation.
  const TGPPen* GdiPen() const { return gdiPen_.get(); }

private:
  void UpdateGdiColor();
  std::unique_ptr<TGPPen> gdiPen_;
  TPen* pen_;
  TColor color_;
  int transparency_ = 255;
  float width_;
  TPenStyle style_;
  TPenMode mode_;
  uint8_t lineJoin_ = 2;
};

// A brush over the canvas's brush, with alpha (Transparency, 255 opaque). Hatch
// styles draw their lines over a transparent background on the antialiased path.
class TIEBrush {
public:
  explicit TIEBrush(TBrush* brush);
  ~TIEBrush();
  TIEBrush(const TIEBrush&) = delete;
  TIEBrush& operator=(const TIEBrush&) = delete;

  TColor Color() const { return color_; }
  void SetColor(TColor c);
  int Transparency() const { return transparency_; }
  void SetTransparency(int alpha);  // 0 invisible .. 255 opaque; the antialiased path only
  TBrushStyle Style() const { return style_; }
  void SetStyle(TBrushStyle s);

  void CreateGdiBrush();
  // The brush of the antialiased path; nullptr when the layer was unavailable at
  // creation or the style has no such brush.
  const TGPBrush* GdiBrush() const { return gdiBrush_.get(); }

private:
  std::unique_ptr<TGPBrush> gdiBrush_;
  TBrush* brush_;
  TColor color_;
  int transparency_ = 255;
  TColor backColor_ = clBlack;
  int backAlpha_ = 0;
  TBrushStyle style_;
  bool gdiAvailable_;  // the layer's availability when the brush was made
};

// Lives for one drawing operation: create it over a canvas, draw, free it. It
// shares the canvas's painter and leaves the painter's state as it found it.
class TIECanvas {
public:
  // Draws antialiased (or aliased with float geometry when antialias is false)
  // when useGDIPlus is set and the layer is available; else through the canvas.
  explicit TIECanvas(TCanvas* canvas, bool useGDIPlus = true, bool antialias = true);
  ~TIECanvas();
  TIECanvas(const TIECanvas&) = delete;
  TIECanvas& operator=(const TIECanvas&) = delete;

  TIEPen& Pen() { return *pen_; }
  TIEBrush& Brush() { return *brush_; }
  TFont& GetFont() { return canvas_->Font; }
  TCanvas* GetCanvas() const { return canvas_; }
  // Whether this canvas draws through the antialiased path (decided at creation).
  bool UsesGDIPlus() const { return graphics_ != nullptr; }
  // 5 antialiased, 2 aliased (the numbers callers pass; the path's mode plus one).
  void SetSmoothingMode(int mode);

  void MoveTo(int x, int y);
  void SetPenPos(const TPoint& p) { MoveTo(p.X, p.Y); }
  void LineTo(int x, int y);
  void DrawLine(int x1, int y1, int x2, int y2);
  // The antialiased path fills (right - left - 1) x (bottom - top - 1) pixels,
  // the canvas right and bottom exclusive.
  void FillRect(const TRect& r);
  void Rectangle(int x1, int y1, int x2, int y2);
  void Rectangle(const TRect& r) { Rectangle(r.Left, r.Top, r.Right, r.Bottom); }
  void Ellipse(int x1, int y1, int x2, int y2);
  void Ellipse(const TRect& r) { Ellipse(r.Left, r.Top, r.Right, r.Bottom); }
  void Polygon(const std::vector<TPoint>& pts);
  void Polyline(const std::vector<TPoint>& pts);
  // Counter-clockwise on screen from the ray through (x3, y3) to the ray through
  // (x4, y4) of the ellipse of the box; equal rays give the whole ellipse.
  void Arc(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4);
  // Corner ellipse x3 by y3, limited to the rectangle's size.
  void RoundRect(int x1, int y1, int x2, int y2, int x3, int y3);

  int TextWidth(const std::string& text);
  int TextHeight(const std::string& text);
  void TextOut(int x, int y, const std::string& text);
  void TextRect(const TRect& r, int x, int y, const std::string& text);
  // The text at (x, y), clipped to r, no background fill of r.
  void TextRectClipped(const TRect& r, int x, int y, const std::string& text);

private:
  TCanvas* canvas_;
  std::unique_ptr<TIEPen> pen_;
  std::unique_ptr<TIEBrush> brush_;
  std::unique_ptr<TGPGraphics> graphics_;  // set while the antialiased path is in use
  TPoint penPos_;
  bool holdsPainter_ = false;
};
