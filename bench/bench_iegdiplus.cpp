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
#include <string>

#include "bench/bench_app.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "core/iegdiplus.h"
#include "views/ievectdraw.h"
#include "views/ievectstore.h"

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

// ---------------------------------------------------------------------------
// Vector texts: the objects of a 1920 x 1080 view, 50 texts at Transparency
// 128 (each through its work area: colour, coverage, composite), drawn into
// the view's 24-bit back buffer, against QPainter drawing the same 50 texts at
// opacity 0.5 into an RGB32 image of that size.
namespace {
constexpr int kViewW = 1920, kViewH = 1080, kTexts = 50;

std::string VectBenchText(int i) { return "Vector text number " + std::to_string(i); }
TRect VectBenchBox(int i) {
  const int x = 40 + (i % 5) * 370, y = 40 + (i / 5) * 100;
  return {x, y, x + 330, y + 40};
}

void BM_VectTextObjects(benchmark::State& state) {
  EnsureApp();
  TIEVObjectStore store;
  for (int i = 0; i < kTexts; ++i) {
    const int32_t h = store.AddNewObject();
    store.SetObjKind(h, iokText);
    const TRect r = VectBenchBox(i);
    TIEVObject* o = store.GetObj(h);
    o->Left = r.Left;
    o->Top = r.Top;
    o->Right = r.Right - 1;
    o->Bottom = r.Bottom - 1;
    store.SetObjText(h, VectBenchText(i));
    store.SetObjFontName(h, "Arial");
    store.SetObjFontHeight(h, -24);
    store.SetObjPenColor(h, clBlack);
    store.SetObjPenStyle(h, psClear);
    store.SetObjTransparency(h, 128);
  }
  TBitmap back(kViewW, kViewH, pf24bit);
  TIEVObjectRenderer r;
  r.Settings.Cull = true;
  r.Settings.Visible = {0, 0, kViewW, kViewH};
  for (auto _ : state) r.DrawObjects(store, &back, IEV_ALL, true);
  benchmark::DoNotOptimize(back.ScanLine(60));
}

void BM_VectTextQPainter(benchmark::State& state) {
  EnsureApp();
  QImage img(kViewW, kViewH, QImage::Format_RGB32);
  img.fill(Qt::white);
  QFont font("Arial");
  font.setPixelSize(24);
  for (auto _ : state) {
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setOpacity(0.5);
    p.setFont(font);
    p.setPen(Qt::black);
    for (int i = 0; i < kTexts; ++i) {
      const TRect r = VectBenchBox(i);
      p.drawText(QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top), Qt::AlignLeft | Qt::AlignVCenter,
                 QString::fromStdString(VectBenchText(i)));
    }
  }
  benchmark::DoNotOptimize(img.constScanLine(60));
}

BENCHMARK(BM_VectTextObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectTextQPainter)->Unit(benchmark::kMillisecond);
}  // namespace
