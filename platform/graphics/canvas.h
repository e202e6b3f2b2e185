// A drawing surface with pen, brush and font, over a platform bitmap or over a
// painter that a widget provides. Drawing into pf1bit, pf8bit and pf24bit
// bitmaps works through a true-colour copy of the touched area whose pixels go
// back into the bitmap's own rows (indexed formats: the nearest table entry), so
// row addresses stay. Raster operations (pmXor, cmSrcInvert, ...) combine RGB
// values; on an indexed bitmap the result maps to the nearest entry. Lines are
// not antialiased; text is. Text needs a Qt GUI application object.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/color.h"

class TBitmap;
class QPainter;
class QImage;
class QPaintDevice;
class QPainterPath;
class TGPGraphics;
class QRegion;

struct TPoint {
  int32_t X = 0, Y = 0;
  bool operator==(const TPoint&) const = default;
};
struct TRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};
inline TPoint Point(int32_t x, int32_t y) { return {x, y}; }
inline TRect Rect(int32_t l, int32_t t, int32_t r, int32_t b) { return {l, t, r, b}; }

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };
// Raster operations of the pen: copy, XOR with the destination, XOR then invert,
// invert the destination.
enum TPenMode { pmCopy, pmXor, pmNotXor, pmNot, pmBlack, pmWhite, pmMask, pmMerge };
enum TBrushStyle { bsSolid, bsClear, bsHorizontal, bsVertical, bsFDiagonal, bsBDiagonal, bsCross, bsDiagCross };
// How glyph edges are drawn: as the platform chooses, smoothed, or hard.
enum TFontQuality : uint8_t { fqDefault, fqAntialiased, fqNonAntialiased };
enum TFontStyle : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
// Raster operations of block copies.
enum TCopyMode { cmSrcCopy, cmSrcInvert, cmSrcAnd, cmSrcPaint, cmNotSrcCopy, cmDstInvert, cmBlackness, cmWhiteness };

struct TPen {
  TColor Color = clBlack;
  int Width = 1;
  TPenStyle Style = psSolid;
  TPenMode Mode = pmCopy;
  // A geometric pen with round ends and joins (wide lines end in half discs).
  bool RoundEnds = false;
};
struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};
struct TFont {
  std::string Name = "Sans Serif";
  int Size = 8;          // points; a negative Height overrides
  // Pixels when non-zero, as the platform: negative is the character height,
  // positive the cell height (ascent + descent), matched by the largest
  // character height whose cell does not exceed it.
  int Height = 0;
  uint8_t Style = 0;     // TFontStyle bits
  TColor Color = clBlack;
  int Orientation = 0;   // tenths of a degree, counter-clockwise
  TFontQuality Quality = fqDefault;
  int PixelHeight() const;  // the character height in pixels
  bool operator==(const TFont&) const = default;
};

// A font's metrics as the platform gives them, in whole pixels: Height is the
// cell (Ascent + Descent), InternalLeading the cell less the character height.
struct TTextMetric {
  int32_t Height = 0;
  int32_t Ascent = 0;
  int32_t Descent = 0;
  int32_t InternalLeading = 0;
};

class TCanvas {
public:
  // A canvas on a bitmap (owned by the bitmap).
  explicit TCanvas(TBitmap* bitmap);
  // A canvas on a painter supplied by a widget for the duration of a paint.
  explicit TCanvas(QPainter* painter);
  // A canvas on a caller's image (which may wrap memory of its own); the image
  // must outlive the canvas and keep its size and format. With bottomUpRows the
  // image's rows are stored bottom-up (a device-independent bitmap's memory):
  // drawing at canvas row 0 lands in the image's last row, text upright.
  explicit TCanvas(QImage* image, bool bottomUpRows = false);
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TPen Pen;
  TBrush Brush;
  TFont Font;
  TCopyMode CopyMode = cmSrcCopy;

  void MoveTo(int x, int y);
  void LineTo(int x, int y);  // draws up to, not including, (x, y)
  TPoint PenPos() const { return penPos_; }
  void Rectangle(int x1, int y1, int x2, int y2);  // outline with the pen, inside with the brush
  void Rectangle(const TRect& r) { Rectangle(r.Left, r.Top, r.Right, r.Bottom); }
  void Ellipse(int x1, int y1, int x2, int y2);
  void RoundRect(int x1, int y1, int x2, int y2, int rx, int ry);
  void FillRect(const TRect& r);   // brush only, right and bottom excluded
  void FrameRect(const TRect& r);  // one-pixel frame in the brush colour
  void Polygon(const std::vector<TPoint>& pts);
  void Polyline(const std::vector<TPoint>& pts);
  // The outline of the ellipse of (x1, y1)-(x2, y2) (right and bottom excluded, as
  // Ellipse), counter-clockwise from the ray from its centre through (x3, y3) to
  // the ray through (x4, y4); equal rays give the whole ellipse.
  void Arc(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4);
  void TextOut(int x, int y, const std::string& text);  // top-left at (x, y)
  // Text at (x, y) clipped to r; a brush that is not clear first fills r.
  void TextRect(const TRect& r, int x, int y, const std::string& text);
  // Text at (x, y) as TextOut, clipped to r.
  void TextOutClipped(const TRect& r, int x, int y, const std::string& text);
  int TextWidth(const std::string& text);
  int TextHeight(const std::string& text);
  // The metrics of Font. Measuring needs no surface: any canvas measures, on
  // any thread.
  TTextMetric TextMetrics();
  // The code points of text (UTF-8), one at each of xs, on the baseline y,
  // clipped to clip, in Font. Unless the brush is clear, Brush first fills
  // the cell band (ascent above to descent below the baseline) from xs[0]
  // to right. Characters the font lacks come from a fallback font.
  void TextOutAt(const TRect& clip, int y, int right, const std::string& text, const std::vector<int>& xs);
  TColor Pixel(int x, int y);
  void SetPixel(int x, int y, TColor c);
  // Copies a bitmap (at its size, or stretched into dest) with CopyMode.
  void Draw(int x, int y, const TBitmap& src);
  void StretchDraw(const TRect& dest, const TBitmap& src);
  void CopyRect(const TRect& dest, TCanvas& src, const TRect& srcRect);
  // Draws srcRect of an image stretched into dest with CopyMode, without
  // smoothing (each destination pixel takes one source pixel). The image goes
  // to the painter in its own format, so a printer receives a 1-bit image as 1 bit.
  // With bottomUpRows the image's rows are stored bottom-up (srcRect still
  // counts rows from the picture's top).
  void DrawImage(const TRect& dest, const QImage& src, const TRect& srcRect, bool bottomUpRows = false);

  // World transform: x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy.
  void SetTransform(double m11, double m12, double m21, double m22, double dx, double dy);
  void ResetTransform();
  void SetClipRect(const TRect& r);
  // Clips to a region instead (replacing a clip rectangle); ResetClip removes
  // either. Callers outside the platform layer use SelectClipRgn (region.h).
  void SetClipRegion(const QRegion& region);
  void ResetClip();
  // Scaled copies (StretchDraw, CopyRect) smooth as the platform's halftone
  // stretching mode does; off, they take the nearest pixel.
  bool Halftone = false;

  TBitmap* Bitmap() const { return bitmap_; }
  // The device drawing lands on (the bitmap's or caller's image, or the
  // painter's device); nullptr when none.
  QPaintDevice* Device() const;

  // Keeps one painter open on a pf32bit bitmap until the matching EndPaint
  // (calls nest), so that a series of operations and any wrapper over the
  // canvas share it; the bitmap's size and format must not change in between.
  // Other formats go on painting each operation through a copy of the area it
  // touches. A canvas over a widget's painter always has that painter active.
  void BeginPaint();
  void EndPaint();
  // The painter drawing goes through now, or nullptr when none is open.
  QPainter* ActivePainter() const;

private:
  friend class TBitmap;
  friend class TGPGraphics;
  class Session;
  // Runs fn(QPainter&) with pen-independent canvas state (transform, clip)
  // applied. bound, when given, holds every pixel fn may touch (in logical
  // coordinates): indexed and 24-bit bitmaps then convert only that area.
  template <class F> void Paint(F&& fn, const TRect* bound = nullptr);
  QImage CopyArea(const TRect& r);
  // The image drawing lands in (a bitmap's or a caller's), nullptr when none or empty.
  QImage* Surface() const;
  TBitmap* bitmap_ = nullptr;
  QImage* image_ = nullptr;
  bool bottomUp_ = false;
  QPainter* external_ = nullptr;
  TPoint penPos_;
  bool hasTransform_ = false;
  double m_[6] = {1, 0, 0, 1, 0, 0};
  bool hasClip_ = false;
  TRect clip_;
  std::shared_ptr<QRegion> clipRegion_;
  int paintDepth_ = 0;
  QPainter* held_ = nullptr;  // the painter BeginPaint opened
  int paintOffX_ = 0, paintOffY_ = 0;  // device origin of the area being painted now
};

// ---------------------------------------------------------------------------
// Floating-point drawing with alpha and optional antialiasing over a canvas:
// the stand-in for the platform's GDI+ graphics object. Colours are 0xAARRGGBB.
// Integer coordinates name pixels: strokes are centred on the pixel they name
// (a 1-px line at y = 5 covers row 5 alone), fills cover the pixels between
// their edges (a 9 x 9 rectangle at (0, 0) covers columns and rows 0..8).
// Angles are degrees, clockwise on screen from the x axis, to the point of the
// ellipse on that ray.

enum TGPDashStyle { gpDashSolid, gpDashDash, gpDashDot, gpDashDashDot, gpDashDashDotDot };
enum TGPLineJoin { gpLineJoinMiter, gpLineJoinBevel, gpLineJoinRound, gpLineJoinMiterClipped };
enum TGPHatchStyle {
  gpHatchHorizontal, gpHatchVertical, gpHatchForwardDiagonal, gpHatchBackwardDiagonal, gpHatchCross,
  gpHatchDiagonalCross
};
enum TGPSmoothingMode {
  gpSmoothingDefault, gpSmoothingHighSpeed, gpSmoothingHighQuality, gpSmoothingNone, gpSmoothingAntiAlias
};

struct TGPPen {
  uint32_t Color = 0xFF000000;
  float Width = 1;
  TGPDashStyle DashStyle = gpDashSolid;
  TGPLineJoin LineJoin = gpLineJoinMiter;
};

struct TGPBrush {
  bool Hatched = false;  // solid in Color, or a hatch of HatchStyle in Color over BackColor
  TGPHatchStyle HatchStyle = gpHatchHorizontal;
  uint32_t Color = 0xFF000000;
  uint32_t BackColor = 0;
};

// A figure of connected lines and elliptic arcs.
class TGPPath {
public:
  TGPPath();
  ~TGPPath();
  TGPPath(const TGPPath&) = delete;
  TGPPath& operator=(const TGPPath&) = delete;
  // Arcs and lines join the figure with a straight line from its current end.
  void AddArc(float x, float y, float w, float h, float startAngle, float sweepAngle);
  void AddLine(float x1, float y1, float x2, float y2);

private:
  friend class TGPGraphics;
  QPainterPath* path_;
};

class TGPGraphics {
public:
  // Draws on the canvas the way the canvas's own operations do, its transform
  // and clip applied: through one painter held while this object lives on a
  // pf32bit bitmap (BeginPaint), the widget's painter, or a copy of each
  // operation's area on the other formats. A held or widget painter's state
  // is saved here and restored by the destructor.
  explicit TGPGraphics(TCanvas& canvas);
  ~TGPGraphics();
  TGPGraphics(const TGPGraphics&) = delete;
  TGPGraphics& operator=(const TGPGraphics&) = delete;

  // Antialias and HighQuality smooth edges; the other modes do not.
  void SetSmoothingMode(TGPSmoothingMode mode);
  TGPSmoothingMode SmoothingMode() const { return smoothing_; }

  void DrawLine(const TGPPen& pen, float x1, float y1, float x2, float y2);
  void DrawLines(const TGPPen& pen, const std::vector<TPoint>& pts);
  void DrawRectangle(const TGPPen& pen, float x, float y, float w, float h);
  void FillRectangle(const TGPBrush& brush, float x, float y, float w, float h);
  void DrawEllipse(const TGPPen& pen, float x, float y, float w, float h);
  void FillEllipse(const TGPBrush& brush, float x, float y, float w, float h);
  void DrawPolygon(const TGPPen& pen, const std::vector<TPoint>& pts);
  void FillPolygon(const TGPBrush& brush, const std::vector<TPoint>& pts);  // alternate (even-odd) fill
  void DrawArc(const TGPPen& pen, float x, float y, float w, float h, float startAngle, float sweepAngle);
  void DrawPath(const TGPPen& pen, const TGPPath& path);
  void FillPath(const TGPBrush& brush, const TGPPath& path);  // alternate (even-odd) fill

private:
  // Run fn through the canvas for an operation whose pixels lie in bound.
  template <class F> void Stroke(const TGPPen& pen, const TRect& bound, F&& fn);
  template <class F> void Fill(const TGPBrush& brush, const TRect& bound, F&& fn);
  TCanvas& canvas_;
  QPainter* painter_ = nullptr;
  TGPSmoothingMode smoothing_ = gpSmoothingDefault;
};
