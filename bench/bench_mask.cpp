// The selection mask: filling a 5,000-vertex lasso into a 6000 x 4000 mask
// against QPainter's odd-even polygon fill (no antialiasing) into a Grayscale8
// image of the same size, in the same run; and one tick of the marching-ants
// outline of an image-wide lasso on a 1920 x 1080 back buffer (the view's
// timer redraws it every 210 ms); and one tick of a lasso being drawn on the
// editing view against QPainter's dashed polyline of the same points.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPolygon>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_app.h"
#include "bench/bench_harness.h"
#include "core/iemask.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "views/vizidadview.h"

namespace {
// A wobbly closed outline around the centre of a w x h image, n vertices.
std::vector<TPoint> Lasso(int w, int h, int n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> noise(-0.08, 0.08);
  std::vector<TPoint> p;
  const double cx = w / 2.0, cy = h / 2.0;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    const double r = 0.45 + 0.04 * std::sin(a * 17) + noise(rng);
    p.push_back(Point(static_cast<int32_t>(cx + r * w * std::cos(a)), static_cast<int32_t>(cy + r * h * std::sin(a))));
  }
  return p;
}

void BM_MaskFillLasso(benchmark::State& state) {
  const int bpp = static_cast<int>(state.range(0));
  const auto pts = Lasso(6000, 4000, 5000);
  TIEMask m;
  m.AllocateBits(6000, 4000, bpp);
  for (auto _ : state) {
    m.FillPolygons(255, pts);
    benchmark::ClobberMemory();
  }
  state.SetLabel(bpp == 1 ? "1-bit mask" : "8-bit mask");
}
BENCHMARK(BM_MaskFillLasso)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_QPainterFillLasso(benchmark::State& state) {
  const auto pts = Lasso(6000, 4000, 5000);
  QPolygon poly;
  for (const TPoint& p : pts) poly << QPoint(p.X, p.Y);
  QImage img(6000, 4000, QImage::Format_Grayscale8);
  img.fill(0);
  for (auto _ : state) {
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255));
    painter.drawPolygon(poly, Qt::OddEvenFill);
    painter.end();
    benchmark::ClobberMemory();
  }
  state.SetLabel("peer: QPainter drawPolygon into Grayscale8");
}
BENCHMARK(BM_QPainterFillLasso)->Unit(benchmark::kMillisecond);

// One outline tick: the mask (image size in range 0) shown whole in the
// 1920 x 1080 buffer (fitted when larger), phase advancing.
void BM_MaskOutlineTick(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  TIEMask m;
  m.AllocateBits(w, h, 1);
  m.FillPolygons(1, Lasso(w, h, 5000));
  TBitmap back(1920, 1080, pf24bit);
  const double zoom = std::min(1920.0 / w, 1080.0 / h);
  const int dw = static_cast<int>(w * zoom), dh = static_cast<int>(h * zoom);
  int phase = 0;
  for (auto _ : state) {
    m.DrawOutline(&back.Canvas(), 0, 0, dw, dh, 0, 0, w, h, phase++, clBlack, clWhite, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetLabel("goal: under 42 ms");
}
BENCHMARK(BM_MaskOutlineTick)->Args({1920, 1080})->Args({6000, 4000})->Unit(benchmark::kMillisecond);
}  // namespace

// One tick of the outline being drawn: a 5,000-point lasso over a 1920 x 1080
// view walked pixel by pixel in two colours, against QPainter drawing the
// same points as a polyline with a dashed pen (4 on, 4 off), in the same run.
namespace {
constexpr int kLassoW = 1920, kLassoH = 1080;

TVizidAdView* LassoView() {
  // Freed at the end of the run: a static widget would outlive Qt's statics.
  static TVizidAdView* view = nullptr;
  if (!view) {
    BenchWidgetApp();
    view = new TVizidAdView();
    BenchAtEnd([] { delete view; view = nullptr; });
    view->SetBorderStyle(bsNone);
    view->SetScrollBars(ssNone);
    view->resize(kLassoW, kLassoH);
    view->show();
    QApplication::processEvents();
    view->IEBitmap()->Allocate(kLassoW, kLassoH, ie24RGB);
    view->Update();
    view->SelectionBase = iesbBitmap;
    for (const TPoint& p : Lasso(kLassoW, kLassoH, 5000)) view->AddSelectionPoint(p.X, p.Y);
    view->SelectionDrag.PolySelecting = true;
    view->SelectionDrag.Lasso = true;
  }
  return view;
}

void BM_SelectionOutlineTick_Lasso(benchmark::State& state) {
  TVizidAdView* v = LassoView();
  QImage img(v->GetExtentX(), v->GetExtentY(), QImage::Format_RGB32);
  img.fill(qRgb(40, 80, 120));
  const TRect clip = Rect(0, 0, img.width(), img.height());
  for (auto _ : state) {
    QPainter painter(&img);
    TCanvas canvas(&painter);
    v->DrawSelectionOutlines(canvas, clip);
    painter.end();
    v->SelectionPolygon().Phase = (v->SelectionPolygon().Phase + 1) % 10;
    benchmark::ClobberMemory();
  }
  state.SetLabel("goal: under 42 ms, at most 2x the dashed polyline");
}
BENCHMARK(BM_SelectionOutlineTick_Lasso)->Unit(benchmark::kMillisecond);

void BM_SelectionOutlineTick_QPainterDashed(benchmark::State& state) {
  BenchGuiApp();
  QPolygon poly;
  for (const TPoint& p : Lasso(kLassoW, kLassoH, 5000)) poly << QPoint(p.X, p.Y);
  QImage img(kLassoW, kLassoH, QImage::Format_RGB32);
  img.fill(qRgb(40, 80, 120));
  int phase = 0;
  for (auto _ : state) {
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing, false);
    QPen pen(QColor(0, 0, 0), 1);
    pen.setDashPattern({4, 4});
    pen.setDashOffset(phase++ % 8);
    painter.setPen(pen);
    painter.setBackground(QColor(255, 255, 255));
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.drawPolyline(poly);
    painter.end();
    benchmark::ClobberMemory();
  }
  state.SetLabel("peer: QPainter drawPolyline, dashed 4 on 4 off, opaque");
}
BENCHMARK(BM_SelectionOutlineTick_QPainterDashed)->Unit(benchmark::kMillisecond);
}  // namespace
