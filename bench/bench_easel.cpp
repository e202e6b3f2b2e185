// The Easel's frames: a 1920 x 1080 editing view with the default background
// at fit zoom on a 6000 x 4000 photo (bars left and right), unfiltered and
// with Lanczos3. Each of the view's measures stands beside a peer doing the
// same work: QPainter drawing the frame from an RGB32 copy of the photo into
// an RGB32 target (nearest, as the view's first frame of a filtered view is
// unfiltered too), and libvips' Lanczos3 resize (in memory, every core given
// to the process) where the view's worker makes the filtered frame:
//   First        composed from nothing (after an update) and copied;
//                filtered: the GUI thread's part, the unfiltered frame
//   Following    filtered only: the update, the unfiltered frame, the worker's
//                filtered frame (waited for) and its copy; the peer draws the
//                nearest frame, resizes the visible source with Lanczos3 and
//                draws that
//   Filtered     filtered only: the worker's frame alone, waited for from the
//                moment the unfiltered frame shows, and its copy; the peer's
//                Lanczos3 resize and the draw of its result
//   Cached       copied again without composing
//   WheelNotch   one wheel notch in or out (zoom about the centre) and the copy
//                of the (unfiltered) frame it shows
//   Invalidate   a 32 x 32 rectangle recomposed and copied; the peer fills and
//                draws that rectangle of the frame (from the photo, or from
//                its filtered frame) and copies it
// EaselWheelEventLoop: eight wheel notches delivered as events, one per turn
// of the event loop, and the loop run until the filtered frame shows; its
// counters give the longest turn of the loop (the GUI thread's longest slice:
// an input event waits at most that long) and when the filtered frame came.
// background/1 is the view as it runs (filter threads at background
// priority), background/0 its peer with them at the GUI thread's priority.
#include <benchmark/benchmark.h>

// Before Qt's headers: glib names a member "signals", which Qt defines away.
#ifdef LUMARIS_HAVE_VIPS
#include <vips/vips.h>
#endif

#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <memory>
#include <vector>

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

enum TEaselStep { esFirst, esFollowing, esCached, esWheelNotch, esInvalidate, esFiltered };

#ifdef LUMARIS_HAVE_VIPS
// The photo's R, G, B bytes for libvips.
const std::vector<uint8_t>& PhotoRGB() {
  static std::vector<uint8_t> pixels;
  if (pixels.empty()) {
    TIEBitmap* b = EaselView()->IEBitmap();
    pixels.resize(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y) {
      const uint8_t* s = b->GetScanline(y);
      uint8_t* d = pixels.data() + static_cast<size_t>(y) * kW * 3;
      for (int x = 0; x < kW; ++x) {
        d[3 * x] = s[3 * x + 2];
        d[3 * x + 1] = s[3 * x + 1];
        d[3 * x + 2] = s[3 * x];
      }
    }
  }
  return pixels;
}

// libvips' Lanczos3 resize of the source rectangle to w x h, as an RGB32 image;
// a null image when libvips fails.
QImage VipsLanczos3(const QRect& source, int w, int h) {
  static const bool started = [] {
    if (VIPS_INIT("lumaris_bench")) return false;
    vips_cache_set_max(0);
    return true;
  }();
  if (!started) return {};
  const std::vector<uint8_t>& rgb = PhotoRGB();
  VipsImage* in = vips_image_new_from_memory(rgb.data(), rgb.size(), kW, kH, 3, VIPS_FORMAT_UCHAR);
  VipsImage* part = nullptr;
  VipsImage* out = nullptr;
  QImage result;
  if (vips_extract_area(in, &part, source.x(), source.y(), source.width(), source.height(), nullptr) == 0 &&
      vips_resize(part, &out, static_cast<double>(w) / source.width(), "vscale",
                  static_cast<double>(h) / source.height(), "kernel", VIPS_KERNEL_LANCZOS3, nullptr) == 0) {
    size_t size = 0;
    void* bytes = vips_image_write_to_memory(out, &size);
    const int ow = vips_image_get_width(out), oh = vips_image_get_height(out);
    if (bytes && size >= static_cast<size_t>(ow) * oh * 3) {
      // Drawn through QImage's own conversion, as a caller of libvips would.
      result = QImage(static_cast<const uchar*>(bytes), ow, oh, ow * 3, QImage::Format_RGB888)
                   .convertToFormat(QImage::Format_RGB32);
    }
    g_free(bytes);
  }
  if (out) g_object_unref(out);
  if (part) g_object_unref(part);
  g_object_unref(in);
  return result;
}
#endif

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
      case esFiltered:
        state.PauseTiming();
        v->Update();
        v->BlitBackBuffer(p, client);
        state.ResumeTiming();
        v->WaitFilteredFrame();
        v->BlitBackBuffer(p, client);
        break;
    }
  }
  state.counters["Zoom"] = v->Zoom();
  benchmark::DoNotOptimize(target.constBits());
}

// The same work by the peers: the visible source drawn (nearest) into the
// image's rectangle over the background, the filtered frame by libvips'
// Lanczos3, the cached copy as one image drawn 1:1, a wheel notch as the
// nearest frame at the next zoom, the 32 x 32 rectangle filled and drawn from
// the photo's matching part (or the filtered frame's) into the frame, then
// copied.
void BM_EaselFrame_Peer(benchmark::State& state) {
  const auto step = static_cast<TEaselStep>(state.range(0));
  const bool filtered = state.range(1) != 0;
  TEaselBenchView* v = Prepared(state, filtered);
  if (!v) return;
  const QImage& photo = PhotoRGB32();
  QImage target(kClientW, kClientH, QImage::Format_RGB32);
  QImage frame(kClientW, kClientH, QImage::Format_RGB32);
  const QColor background = QColor::fromRgb(200, 200, 200);
  const TRect src = v->VisibleSource();
  const QRect source(src.Left, src.Top, src.Width(), src.Height());
  const QRect dst(v->OffsetX(), v->OffsetY(), v->VisibleScreenWidth(), v->VisibleScreenHeight());
  const double fit = v->Zoom();
  auto drawFrame = [&](QImage& into) {
    QPainter p(&into);
    p.fillRect(into.rect(), background);
    p.drawImage(dst, photo, source);
  };
  drawFrame(frame);
  const bool needsVips = filtered && (step == esFollowing || step == esFiltered);
  QImage resized;
#ifdef LUMARIS_HAVE_VIPS
  if (filtered) resized = VipsLanczos3(source, dst.width(), dst.height());
#endif
  if (needsVips && resized.isNull()) {
    state.SkipWithError("libvips is not available");
    return;
  }
  QImage filteredFrame = frame.copy();
  if (!resized.isNull()) QPainter(&filteredFrame).drawImage(dst.topLeft(), resized);
  int notch = 0;
  for (auto _ : state) {
    switch (step) {
      case esFirst:
        drawFrame(frame);
        QPainter(&target).drawImage(0, 0, frame);
        break;
      case esFollowing:
      case esFiltered: {
        if (step == esFollowing) {
          drawFrame(frame);
          QPainter(&target).drawImage(0, 0, frame);
        }
#ifdef LUMARIS_HAVE_VIPS
        resized = VipsLanczos3(source, dst.width(), dst.height());
#endif
        {
          QPainter p(&frame);
          p.drawImage(dst.topLeft(), resized);
        }
        QPainter(&target).drawImage(0, 0, frame);
        break;
      }
      case esCached:
        QPainter(&target).drawImage(0, 0, frame);
        break;
      case esWheelNotch: {
        const double z = (notch++ & 1) ? fit : fit * 1.08;
        const int w = static_cast<int>(kW * z / 100), h = std::min(kClientH, static_cast<int>(kH * z / 100));
        {
          QPainter p(&frame);
          p.fillRect(frame.rect(), background);
          p.drawImage(QRect((kClientW - w) / 2, (kClientH - h) / 2, w, h), photo,
                      QRect(0, (kH - static_cast<int>(h * 100 / z)) / 2, kW, static_cast<int>(h * 100 / z)));
        }
        QPainter(&target).drawImage(0, 0, frame);
        break;
      }
      case esInvalidate: {
        const int x = 200 + (notch++ % 40) * 32;
        const QRect r(x, 500, 32, 32);
        {
          QPainter p(&frame);
          if (filtered) {
            p.drawImage(r.topLeft(), filteredFrame, r);
          } else {
            p.fillRect(r, background);
            // The part of the photo that lands in r.
            const double sx = static_cast<double>(source.width()) / dst.width();
            const double sy = static_cast<double>(source.height()) / dst.height();
            const QRect in = r & dst;
            p.drawImage(QRectF(in), photo,
                        QRectF(source.x() + (in.x() - dst.x()) * sx, source.y() + (in.y() - dst.y()) * sy,
                               in.width() * sx, in.height() * sy));
          }
        }
        QPainter(&target).drawImage(r.topLeft(), frame, r);
        break;
      }
    }
  }
  benchmark::DoNotOptimize(target.constBits());
}

// Eight notches in as wheel events, one per turn of the loop, then the loop
// until the filtered frame shows. The heartbeat is a zero-time timer: it
// fires once per turn, so the gap between two beats is one turn's work.
void BM_EaselWheelEventLoop(benchmark::State& state) {
  TEaselBenchView* v = Prepared(state, true);
  if (!v) return;
  v->FilterInBackground = state.range(0) != 0;
  constexpr int kNotches = 8;
  std::vector<double> slices, arrivals;
  for (auto _ : state) {
    state.PauseTiming();
    v->Fit();
    v->viewport()->repaint();
    v->WaitFilteredFrame();
    QApplication::processEvents();
    state.ResumeTiming();
    QEventLoop loop;
    QTimer beat;
    beat.setInterval(0);
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, lastNotch = 0, longest = 0;
    int posted = 0;
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      longest = std::max(longest, now - last);
      last = now;
      if (posted < kNotches) {
        const QPointF at(kClientW / 2.0, kClientH / 2.0);
        QCoreApplication::postEvent(v->viewport(),
                                    new QWheelEvent(at, v->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120),
                                                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
        ++posted;
        lastNotch = now;
      } else if (!v->FilteredFramePending() && !v->BackBufferStale()) {
        loop.quit();
      }
    });
    beat.start();
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);  // never hangs
    loop.exec();
    beat.stop();
    slices.push_back(longest / 1e6);
    arrivals.push_back((last - lastNotch) / 1e6);
  }
  std::sort(slices.begin(), slices.end());
  std::sort(arrivals.begin(), arrivals.end());
  state.counters["LongestSliceMs"] = slices.empty() ? 0 : slices.back();
  state.counters["MedianLongestSliceMs"] = slices.empty() ? 0 : slices[slices.size() / 2];
  state.counters["FilteredAfterLastNotchMs"] = arrivals.empty() ? 0 : arrivals[arrivals.size() / 2];
  state.counters["Zoom"] = v->Zoom();
  v->FilterInBackground = true;
}

void EaselArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"step", "filtered"});
  for (int filtered : {0, 1}) {
    b->Args({esFirst, filtered});
    if (filtered) b->Args({esFollowing, filtered});
    if (filtered) b->Args({esFiltered, filtered});
    b->Args({esCached, filtered});
    b->Args({esWheelNotch, filtered});
    b->Args({esInvalidate, filtered});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
}  // namespace

BENCHMARK(BM_EaselFrame)->Apply(EaselArgs);
BENCHMARK(BM_EaselFrame_Peer)->Apply(EaselArgs);
BENCHMARK(BM_EaselWheelEventLoop)
    ->ArgName("background")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
