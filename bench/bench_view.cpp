// The editing view's zoom and coordinate conversions at 100 %, 1,600 % and
// 25,600 % on a 30,000 x 20,000 1-bit image, against building the full
// conversion tables the plain way (one entry per zoomed pixel). The counter
// TableBytes is what the conversions hold; it follows the client size only.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QRegion>

#include "bench/bench_app.h"
#include "bench/bench_harness.h"
#include "platform/graphics/color.h"
#include "tests/common/ppm.h"
#include "views/vizidadview.h"

namespace {
bool EnsureWidgetApp() { return BenchWidgetApp(); }

TVizidAdView* BigView() {
  // Freed at the end of the run, before Qt's statics.
  static TVizidAdView* view = nullptr;
  if (!view) {
    view = new TVizidAdView();
    BenchAtEnd([] { delete view; view = nullptr; });
    view->resize(1024, 768);
    view->show();
    view->IEBitmap()->Allocate(30000, 20000, ie1g);
    view->Update();
  }
  return view;
}

// Zooms to the argument (and back from a neighbour, so every round zooms),
// scrolls to the middle and converts one client row and column both ways.
void BM_ViewZoomAndConvert(benchmark::State& state) {
  if (!EnsureWidgetApp()) {
    state.SkipWithError("needs a widget application (run alone with --benchmark_filter=View)");
    return;
  }
  TVizidAdView* v = BigView();
  const double z = static_cast<double>(state.range(0));
  int64_t sum = 0;
  for (auto _ : state) {
    v->SetZoom(z * 0.99);
    v->SetZoom(z);
    int64_t mx = 0, my = 0;
    v->GetMaxViewXY(mx, my);
    v->SetViewXY(mx / 2, my / 2);
    for (int32_t x = 0; x < v->GetExtentX(); ++x) sum += v->XBmp2Scr(v->XScr2Bmp(x));
    for (int32_t y = 0; y < v->GetExtentY(); ++y) sum += v->YBmp2Scr(v->YScr2Bmp(y));
  }
  benchmark::DoNotOptimize(sum);
  state.counters["TableBytes"] = static_cast<double>(v->CoordinateTableBytes());
}
BENCHMARK(BM_ViewZoomAndConvert)->Arg(100)->Arg(1600)->Arg(25600)->Unit(benchmark::kMicrosecond);

// The plain way: both full tables of one axis per zoom, walked as described
// for the view's conversion tables, for the same image width and client width.
void BM_ViewZoomAndConvert_FullTables(benchmark::State& state) {
  const double z = static_cast<double>(state.range(0));
  const int64_t w = 30000, client = 1024;
  std::vector<int32_t> c2b, b2c;
  int64_t sum = 0;
  for (auto _ : state) {
    const int64_t zoomed = static_cast<int64_t>(w * z / 100.0 + 0.5);
    const int64_t visible = std::min(zoomed, client);
    c2b.assign(static_cast<size_t>(zoomed + visible + 2), 0);
    b2c.assign(static_cast<size_t>((zoomed + visible + 1) * 100.0 / z) + 2, 0);
    if (z > 100) {
      for (int64_t p = static_cast<int64_t>(c2b.size()) - 1; p >= 0; --p) {
        const int64_t i = static_cast<int64_t>(p * 100.0 / z);
        if (i < static_cast<int64_t>(b2c.size())) b2c[static_cast<size_t>(i)] = static_cast<int32_t>(p);
        c2b[static_cast<size_t>(p)] = static_cast<int32_t>(std::min<int64_t>(i, w - 1));
      }
    } else {
      for (int64_t i = static_cast<int64_t>(b2c.size()) - 1; i >= 0; --i) {
        const int64_t p = static_cast<int64_t>(i * z / 100.0);
        if (p < static_cast<int64_t>(c2b.size())) c2b[static_cast<size_t>(p)] = static_cast<int32_t>(i);
        b2c[static_cast<size_t>(i)] = static_cast<int32_t>(p);
      }
    }
    const int64_t start = zoomed / 2;
    for (int64_t x = 0; x < client; ++x) sum += b2c[static_cast<size_t>(c2b[static_cast<size_t>(start + x)])];
  }
  benchmark::DoNotOptimize(sum);
  state.counters["TableBytes"] = static_cast<double>((c2b.capacity() + b2c.capacity()) * sizeof(int32_t));
}
BENCHMARK(BM_ViewZoomAndConvert_FullTables)->Arg(100)->Arg(1600)->Arg(25600)->Unit(benchmark::kMicrosecond);
}  // namespace

// Composing and copying a 1920 x 1080 view of a 6000 x 4000 photo at 33 % and
// 300 % without smoothing (argument: per cent), scrolled to the middle: the
// view's paint (composition of the back buffer and its copy to an RGB32
// target), against QPainter drawing the same visible rectangle of the photo
// (RGB32) unsmoothed into an RGB32 image.
namespace {
constexpr int kPhotoW = 6000, kPhotoH = 4000, kClientW = 1920, kClientH = 1080;

// The paint's own copy, without the widget machinery around a paint event.
class TBenchView : public TVizidAdView {
public:
  using TVizidAdView::BlitBackBuffer;
};

TBenchView* PhotoView() {
  // Freed at the end of the run: a static widget would outlive Qt's statics.
  static TBenchView* view = nullptr;
  if (!view) {
    view = new TBenchView();
    BenchAtEnd([] { delete view; view = nullptr; });
    view->SetBorderStyle(bsNone);
    view->SetScrollBars(ssNone);
    view->resize(kClientW, kClientH);
    view->show();
    QApplication::processEvents();
    auto photo = SyntheticPhoto(kPhotoW, kPhotoH);
    view->IEBitmap()->Assign(photo.get());
    view->SetZoomFilter(rfNone);
    view->Update();
  }
  return view;
}

void ZoomToMiddle(TVizidAdView* v, double z) {
  v->SetZoom(z);
  int64_t mx = 0, my = 0;
  v->GetMaxViewXY(mx, my);
  v->SetViewXY(mx / 2, my / 2);
}

void BM_ViewComposeAndBlit(benchmark::State& state) {
  if (!EnsureWidgetApp()) {
    state.SkipWithError("needs a widget application (run alone with --benchmark_filter=View)");
    return;
  }
  TBenchView* v = PhotoView();
  ZoomToMiddle(v, static_cast<double>(state.range(0)));
  QImage target(v->viewport()->size(), QImage::Format_RGB32);
  const TRect client = Rect(0, 0, v->viewport()->width(), v->viewport()->height());
  for (auto _ : state) {
    v->InvalidateRecompose(client);
    QPainter p(&target);
    v->BlitBackBuffer(p, target.rect());
  }
  benchmark::DoNotOptimize(target.constBits());
}
BENCHMARK(BM_ViewComposeAndBlit)->Arg(33)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_ViewComposeAndBlit_QPainter(benchmark::State& state) {
  if (!EnsureWidgetApp()) {
    state.SkipWithError("needs a widget application (run alone with --benchmark_filter=View)");
    return;
  }
  TBenchView* v = PhotoView();
  ZoomToMiddle(v, static_cast<double>(state.range(0)));
  static QImage photo;
  if (photo.isNull()) {
    TIEBitmap* b = v->IEBitmap();
    photo = QImage(kPhotoW, kPhotoH, QImage::Format_RGB32);
    for (int y = 0; y < kPhotoH; ++y) {
      const uint8_t* s = b->GetScanline(y);
      auto* d = reinterpret_cast<QRgb*>(photo.scanLine(y));
      for (int x = 0; x < kPhotoW; ++x) d[x] = qRgb(s[3 * x + 2], s[3 * x + 1], s[3 * x]);
    }
  }
  // The same rectangles the view shows.
  const TRect src = v->VisibleSource();
  const QRect dst(v->OffsetX(), v->OffsetY(), v->VisibleScreenWidth(), v->VisibleScreenHeight());
  QImage target(v->viewport()->size(), QImage::Format_RGB32);
  // The view's background around the image where the image leaves room (as
  // the view composes it), then the image.
  const TColor bg = ColorToRGB(v->Background());
  const QColor background(GetRValue(bg), GetGValue(bg), GetBValue(bg));
  const QRegion around = QRegion(target.rect()).subtracted(QRegion(dst));
  for (auto _ : state) {
    QPainter p(&target);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    for (const QRect& r : around) p.fillRect(r, background);
    p.drawImage(dst, photo, QRect(src.Left, src.Top, src.Width(), src.Height()));
  }
  benchmark::DoNotOptimize(target.constBits());
}
BENCHMARK(BM_ViewComposeAndBlit_QPainter)->Arg(33)->Arg(300)->Unit(benchmark::kMillisecond);
}  // namespace

// Composing a 1920 x 1080 view over a 12-megapixel layer turned by 30
// degrees, after the first frame (the turned bitmap is kept), against the
// same layer unturned, in the same run.
namespace {
TVizidAdView* LayerView(double angle) {
  static TVizidAdView* views[2] = {nullptr, nullptr};
  TVizidAdView*& view = views[angle != 0 ? 1 : 0];
  if (!view) {
    view = new TVizidAdView();
    BenchAtEnd([&view] { delete view; view = nullptr; });
    view->resize(1920, 1080);
    view->SetCenter(false);
    view->show();
    view->IEBitmap()->Allocate(4000, 3000, ie24RGB);
    view->IEBitmap()->Fill(static_cast<double>(RGB(200, 210, 220)));
    view->LayersAdd();
    view->IEBitmap()->Assign(SyntheticPhoto(4000, 3000).get());
    view->GetLayer(1)->PosX = 100;
    view->GetLayer(1)->PosY = 50;
    view->GetLayer(1)->SetRotation(angle);
    view->Update();
  }
  return view;
}

void ComposeLayerView(benchmark::State& state, double angle) {
  if (!EnsureWidgetApp()) {
    state.SkipWithError("needs a widget application (run alone with --benchmark_filter=Rotated)");
    return;
  }
  TVizidAdView* v = LayerView(angle);
  TIEBitmap frame(v->GetExtentX(), v->GetExtentY(), ie24RGB);
  v->ComposeView(&frame, true, true);  // the first frame
  for (auto _ : state) {
    v->ComposeView(&frame, true, true);
    benchmark::DoNotOptimize(frame.GetScanline(0));
  }
}
void BM_ComposeLayer_Rotated(benchmark::State& state) { ComposeLayerView(state, 30); }
void BM_ComposeLayer_Rotated_Unrotated(benchmark::State& state) { ComposeLayerView(state, 0); }
BENCHMARK(BM_ComposeLayer_Rotated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComposeLayer_Rotated_Unrotated)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
