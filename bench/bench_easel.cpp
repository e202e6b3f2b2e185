// The Easel's frames: a 1920 x 1080 editing view with the default background
// at fit zoom on a 6000 x 4000 photo (bars left and right), unfiltered and
// with Lanczos3. Each of the view's measures stands beside QPainter drawing
// the same frame from an RGB32 copy of the photo (nearest, or smoothed for the
// filtered frames) into an RGB32 target:
//   First        composed from nothing (after an update) and copied;
//                filtered: the GUI thread's part, the unfiltered frame
//   Following    filtered only: the update, the unfiltered frame, the worker's
//                filtered frame (waited for) and its copy
//   Cached       copied again without composing
//   WheelNotch   one wheel notch in or out (zoom about the centre) and the copy
//   Invalidate   a 32 x 32 rectangle recomposed and copied
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <memory>

#include "bench/bench_app.h"
#include "tests/common/ppm.h"
#include "views/vizidadview.h"

namespace {
constexpr int kW = 6000, kH = 4000, kClientW = 1920, kClientH = 1080;

class TEaselBenchView : public TVizidAdView {
public:
  using TVizidAdView::BlitBackBuffer;
};

TEaselBenchView* EaselView() {
  // Left alive like the application: widgets may not outlive Qt's statics.
  static TEaselBenchView* view = nullptr;
  if (!view) {
    view = new TEaselBenchView();
    view->SetBorderStyle(bsNone);
    view->SetScrollBars(ssNone);
    view->resize(kClientW, kClientH);
    view->show();
    QApplication::processEvents();
    auto photo = SyntheticPhoto(kW, kH);
    view->IEBitmap()->Assign(photo.get());
    view->Fit();
  }
  return view;
}

const QImage& PhotoRGB32() {
  static QImage photo;
  if (photo.isNull()) {
    TIEBitmap* b = EaselView()->IEBitmap();
    photo = QImage(kW, kH, QImage::Format_RGB32);
    for (int y = 0; y < kH; ++y) {
      const uint8_t* s = b->GetScanline(y);
      auto* d = reinterpret_cast<QRgb*>(photo.scanLine(y));
      for (int x = 0; x < kW; ++x) d[x] = qRgb(s[3 * x + 2], s[3 * x + 1], s[3 * x]);
    }
  }
  return photo;
}

enum TEaselStep { esFirst, esFollowing, esCached, esWheelNotch, esInvalidate };

TEaselBenchView* Prepared(benchmark::State& state, bool filtered) {
  if (!BenchWidgetApp()) {
    state.SkipWithError("needs a widget application (run alone with --benchmark_filter=Easel)");
    return nullptr;
  }
  TEaselBenchView* v = EaselView();
  v->SetZoomFilter(filtered ? rfLanczos3 : rfNone);
  v->Fit();
  return v;
}

void BM_EaselFrame(benchmark::State& state) {
  const auto step = static_cast<TEaselStep>(state.range(0));
  const bool filtered = state.range(1) != 0;
  TEaselBenchView* v = Prepared(state, filtered);
  if (!v) return;
  QImage target(kClientW, kClientH, QImage::Format_RGB32);
  const QRect client(0, 0, kClientW, kClientH);
  QPainter p(&target);
  v->Update();
  v->BlitBackBuffer(p, client);
  if (filtered) {
    v->WaitFilteredFrame();
    v->BlitBackBuffer(p, client);
  }
  int notch = 0;
  for (auto _ : state) {
    switch (step) {
      case esFirst:
        v->Update();
        v->BlitBackBuffer(p, client);
        break;
      case esFollowing:
        v->Update();
        v->BlitBackBuffer(p, client);
        v->WaitFilteredFrame();
        v->BlitBackBuffer(p, client);
        break;
      case esCached:
        v->BlitBackBuffer(p, client);
        break;
      case esWheelNotch:
        v->HandleWheel((notch++ & 1) ? -120 : 120, kClientW / 2, kClientH / 2, false);
        v->BlitBackBuffer(p, client);
        break;
      case esInvalidate: {
        const int x = 200 + (notch++ % 40) * 32;
        v->InvalidateRecompose(Rect(x, 500, x + 32, 532));
        v->BlitBackBuffer(p, QRect(x, 500, 32, 32));
        break;
      }
    }
  }
  state.counters["Zoom"] = v->Zoom();
  benchmark::DoNotOptimize(target.constBits());
}

// The same frame drawn by QPainter: the visible source into the image's
// rectangle over the background, the cached copy as one image drawn 1:1, a
// wheel notch as the frame at the next zoom, the 32 x 32 rectangle alone.
void BM_EaselFrame_QPainter(benchmark::State& state) {
  const auto step = static_cast<TEaselStep>(state.range(0));
  const bool filtered = state.range(1) != 0;
  TEaselBenchView* v = Prepared(state, filtered);
  if (!v) return;
  const QImage& photo = PhotoRGB32();
  QImage target(kClientW, kClientH, QImage::Format_RGB32);
  const QImage frame = target.copy();
  const QColor background = QColor::fromRgb(200, 200, 200);
  const TRect src = v->VisibleSource();
  const QRect source(src.Left, src.Top, src.Width(), src.Height());
  const QRect dst(v->OffsetX(), v->OffsetY(), v->VisibleScreenWidth(), v->VisibleScreenHeight());
  const double fit = v->Zoom();
  int notch = 0;
  for (auto _ : state) {
    QPainter p(&target);
    p.setRenderHint(QPainter::SmoothPixmapTransform, filtered);
    switch (step) {
      case esFirst:
      case esFollowing:
        p.fillRect(target.rect(), background);
        p.drawImage(dst, photo, source);
        break;
      case esCached:
        p.drawImage(0, 0, frame);
        break;
      case esWheelNotch: {
        const double z = (notch++ & 1) ? fit : fit * 1.08;
        const int w = static_cast<int>(kW * z / 100), h = std::min(kClientH, static_cast<int>(kH * z / 100));
        p.fillRect(target.rect(), background);
        p.drawImage(QRect((kClientW - w) / 2, (kClientH - h) / 2, w, h), photo,
                    QRect(0, (kH - static_cast<int>(h * 100 / z)) / 2, kW, static_cast<int>(h * 100 / z)));
        break;
      }
      case esInvalidate: {
        const int x = 200 + (notch++ % 40) * 32;
        p.setClipRect(QRect(x, 500, 32, 32));
        p.drawImage(dst, photo, source);
        break;
      }
    }
  }
  benchmark::DoNotOptimize(target.constBits());
}

void EaselArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"step", "filtered"});
  for (int filtered : {0, 1}) {
    b->Args({esFirst, filtered});
    if (filtered) b->Args({esFollowing, filtered});
    b->Args({esCached, filtered});
    b->Args({esWheelNotch, filtered});
    b->Args({esInvalidate, filtered});
  }
  b->Unit(benchmark::kMillisecond);
}
}  // namespace

BENCHMARK(BM_EaselFrame)->Apply(EaselArgs);
BENCHMARK(BM_EaselFrame_QPainter)->Apply(EaselArgs);
