// The drawing layer's cost over the painter it drives: creating a TIECanvas on
// a 1024 x 1024 true-colour bitmap, one antialiased rounded rectangle (fill and
// outline) and freeing it, against the same QPainter calls made directly.
// The argument is the rectangle's side: a large one measures the fill, a small
// one the layer's fixed cost per operation.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <memory>

#include "bench/bench_app.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "core/iegdiplus.h"

namespace {
constexpr int kSize = 1024;

// Text-free drawing needs no platform plug-in beyond the offscreen one.
void EnsureApp() { BenchGuiApp(); }

void BM_TIECanvasRoundRect(benchmark::State& state) {
  EnsureApp();
  const int side = static_cast<int>(state.range(0));
  TBitmap bmp(kSize, kSize, pf32bit);
  for (auto _ : state) {
    TIECanvas c(&bmp.Canvas(), true, true);
    c.Pen().SetColor(clBlack);
    c.Pen().SetWidth(2);
    c.Brush().SetStyle(bsSolid);
    c.Brush().SetColor(clRed);
    c.Brush().SetTransparency(128);
    c.RoundRect(100, 100, 100 + side, 100 + side, 40, 40);
  }
  benchmark::DoNotOptimize(bmp.ScanLine(200));
}

void BM_QPainterRoundRect(benchmark::State& state) {
  EnsureApp();
  const int side = static_cast<int>(state.range(0));
  QImage img(kSize, kSize, QImage::Format_RGB32);
  img.fill(Qt::white);
  for (auto _ : state) {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    path.addRoundedRect(QRectF(100, 100, side, side), 20, 20);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 0, 0, 128));
    p.drawPath(path);
    QPen pen(Qt::black, 2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.translate(0.5, 0.5);
    p.drawPath(path);
  }
  benchmark::DoNotOptimize(img.constScanLine(200));
}

BENCHMARK(BM_TIECanvasRoundRect)->Arg(800)->Arg(20);
BENCHMARK(BM_QPainterRoundRect)->Arg(800)->Arg(20);
}  // namespace
