/*
 * Draws one-pixel dots and XOR bitmaps on a canvas, by whichever route the canvas offers: its
 * active painter, else its bitmap, else nothing is drawn. With a painter the dots go out as one
 * batch for each colour; without one they are set pixel by pixel. Both routes draw the second list
 * last, so its colour wins where the lists share a point.
 */
#include "platform/graphics/maskdraw.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPen>
#include <QPoint>

#include "platform/graphics/bitmap.h"

namespace {
void PaintDots(QPainter& p, const std::vector<TPoint>& pts, TColor c) {
  if (pts.empty()) return;
  const TColor rgb = ColorToRGB(c);
  std::vector<QPoint> q;
  q.reserve(pts.size());
  for (const TPoint& t : pts) q.emplace_back(t.X, t.Y);
  p.setPen(QPen(QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb)), 1));
  p.drawPoints(q.data(), static_cast<int>(q.size()));
}
}  // namespace

void IEDrawDots(TCanvas& canvas, const std::vector<TPoint>& a, TColor colorA, const std::vector<TPoint>& b,
                TColor colorB) {
  if (QPainter* p = canvas.ActivePainter()) {
    p->save();
    p->setRenderHint(QPainter::Antialiasing, false);
    p->setCompositionMode(QPainter::CompositionMode_Source);
    PaintDots(*p, a, colorA);
    PaintDots(*p, b, colorB);
    p->restore();
    return;
  }
  if (!canvas.Bitmap()) return;
  // One pixel each, written into the bitmap's rows (the canvas's transform and clip apply).
  for (const TPoint& t : a) canvas.SetPixel(t.X, t.Y, colorA);
  for (const TPoint& t : b) canvas.SetPixel(t.X, t.Y, colorB);
}

void IEXorMono(TCanvas& canvas, int x, int y, const TBitmap& mono) {
  if (mono.Empty()) return;
  if (QPainter* p = canvas.ActivePainter()) {
    // Without raster operations the XOR could not be undone by a second call, so nothing is drawn.
    if (!p->paintEngine() || !p->paintEngine()->hasFeature(QPaintEngine::RasterOpModes)) return;
  } else if (!canvas.Bitmap()) {
    return;
  }
  const TCopyMode old = canvas.CopyMode;
  canvas.CopyMode = cmSrcInvert;
  canvas.Draw(x, y, mono);
  // The copy mode belongs to the canvas's user and is put back.
  canvas.CopyMode = old;
}
