// One frame of two transitions that reveal the target through a region of
// many rectangles ("Shredded from Left", record 95, and "Random Big Boxes",
// record 185) at 1920 x 1080 and progress 50, against QPainter drawing the
// whole target onto the frame in the same run.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <cstring>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "processing/ietransitions.h"

namespace {
constexpr int kW = 1920, kH = 1080;

void Fill(TBitmap& b, uint32_t seed) {
  b.SetPixelFormat(pf24bit);
  b.SetSize(kW, kH);
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < 3 * kW; ++x) {
      seed = seed * 1664525u + 1013904223u;
      row[x] = static_cast<uint8_t>(seed >> 24);
    }
  }
  b.Changed();
}

void BM_TransitionFrame(benchmark::State& state) {
  TBitmap source, target, frame;
  Fill(source, 1);
  Fill(target, 2);
  frame.Assign(source);
  frame.Canvas().Halftone = true;
  const TEffect* e = IETransitionEffect(static_cast<int32_t>(state.range(0)));
  TRect r = Rect(0, 0, kW, kH);
  for (auto _ : state) e->Proc(frame.Canvas(), source, target, r, 1, 50);
  benchmark::DoNotOptimize(frame.ScanLine(0));
}
BENCHMARK(BM_TransitionFrame)->Arg(95)->Arg(185)->Unit(benchmark::kMillisecond);

void BM_TransitionFrame_QPainterDrawImage(benchmark::State& state) {
  TBitmap target, frame;
  Fill(target, 2);
  Fill(frame, 1);
  for (auto _ : state) {
    QPainter p(&frame.Image());
    p.drawImage(0, 0, target.Image());
  }
  benchmark::DoNotOptimize(frame.ScanLine(0));
}
BENCHMARK(BM_TransitionFrame_QPainterDrawImage)->Unit(benchmark::kMillisecond);
}  // namespace
