// The selection mask: filling a 5,000-vertex lasso into a 6000 x 4000 mask
// against QPainter's odd-even polygon fill (no antialiasing) into a Grayscale8
// image of the same size, in the same run; and one tick of the marching-ants
// outline of an image-wide lasso on a 1920 x 1080 back buffer (the view's
// timer redraws it every 210 ms).
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <QPolygon>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/iemask.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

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
