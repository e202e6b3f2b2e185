// Row rendering against QPainter in the same run, one thread: a 6000 x 4000
// image drawn without smoothing into a 1920 x 1080 destination at 27 % and
// 200 % (argument: per cent), and an alpha-plane layer at opacity 200 against
// QPainter drawing a premultiplied ARGB image at that opacity.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <memory>

#include "core/iebitmap.h"
#include "core/ierender.h"
#include "tests/common/ppm.h"

namespace {

// The source is larger than the destination on both axes, so at low zooms SourceRect has to limit
// its result to these sizes.
constexpr int kW = 6000, kH = 4000, kDW = 1920, kDH = 1080;

TIEBitmap& Photo() {
  // Built on the first call and then shared with PhotoImage and the benchmarks, so whoever changes
  // it has to restore it.
  static std::unique_ptr<TIEBitmap> p = [] {
    auto b = SyntheticPhoto(kW, kH);
    b->SetLocation(ieMemory);
    return b;
  }();
  return *p;
}

// Keeps one opaque image and one for any other format, each filled on first request. Pixels are
// stored as QRgb, so the format must use that 32-bit layout.
QImage& PhotoImage(QImage::Format format) {
  static QImage rgb32, argb;
  QImage& q = format == QImage::Format_RGB32 ? rgb32 : argb;
  if (q.isNull()) {
    q = QImage(kW, kH, format);
    TIEBitmap& p = Photo();
    for (int y = 0; y < kH; ++y) {
      auto* line = reinterpret_cast<QRgb*>(q.scanLine(y));
      for (int x = 0; x < kW; ++x) {
        const TRGB c = p.GetPixelRGB(x, y);
        // The alpha ramp rises from 0 at the left edge to 254 at x = 5999, matching the plane
        // BM_RenderAlphaLayer builds.
        line[x] = qRgba(c.r, c.g, c.b, format == QImage::Format_RGB32 ? 255 : (x * 255 / kW));
      }
    }
    // Converting before caching keeps premultiplication out of the timed loop.
    if (format != QImage::Format_RGB32) q = q.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  return q;
}

// The source rectangle that fills the destination at the zoom.
void SourceRect(int percent, int& sw, int& sh) {
  // At 27 per cent, 7111 is cut to 6000 and the height is 4000; at 200 per cent the result is 960
  // x 540.
  sw = std::min(kW, kDW * 100 / percent);
  sh = std::min(kH, kDH * 100 / percent);
}

void BM_RenderToTIEBitmap(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  TIEBitmap& src = Photo();
  TIEBitmap dest;
  dest.SetLocation(ieMemory);
  dest.Allocate(kDW, kDH, ie24RGB);
  int sw, sh;
  SourceRect(percent, sw, sh);
  // Scaling back from the clamped source keeps the zoom: 27 per cent draws 1620 x 1080, 200 per
  // cent 1920 x 1080.
  const int dw = sw * percent / 100, dh = sh * percent / 100;
  for (auto _ : state) src.RenderToTIEBitmap(&dest, 0, 0, dw, dh, 0, 0, sw, sh, 255, rfNone, 0);
}
BENCHMARK(BM_RenderToTIEBitmap)->Arg(27)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_RenderToTIEBitmap_QPainter(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  QImage& src = PhotoImage(QImage::Format_RGB32);
  QImage dest(kDW, kDH, QImage::Format_RGB32);
  int sw, sh;
  SourceRect(percent, sw, sh);
  const int dw = sw * percent / 100, dh = sh * percent / 100;
  for (auto _ : state) {
    // The painter is created inside the loop, so its setup and teardown count in the time.
    QPainter p(&dest);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(QRect(0, 0, dw, dh), src, QRect(0, 0, sw, sh));
  }
}
BENCHMARK(BM_RenderToTIEBitmap_QPainter)->Arg(27)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_RenderAlphaLayer(benchmark::State& state) {
  TIEBitmap& src = Photo();
  TIEBitmap* a = src.GetAlphaChannel();
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = a->GetScanline(y);
    for (int x = 0; x < kW; ++x) row[x] = static_cast<uint8_t>(x * 255 / kW);
  }
  a->Full = false;
  TIEBitmap dest;
  dest.SetLocation(ieMemory);
  dest.Allocate(kDW, kDH, ie24RGB);
  // Equal source and destination sizes leave blending without scaling; the ramp reaches only 81 at
  // x = 1919.
  for (auto _ : state) src.RenderToTIEBitmap(&dest, 0, 0, kDW, kDH, 0, 0, kDW, kDH, 200, rfNone, 0);
  // Photo() is shared, so the plane must not outlive this benchmark.
  src.RemoveAlphaChannel();
}
BENCHMARK(BM_RenderAlphaLayer)->Unit(benchmark::kMillisecond);

void BM_RenderAlphaLayer_QPainter(benchmark::State& state) {
  QImage& src = PhotoImage(QImage::Format_ARGB32);
  QImage dest(kDW, kDH, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter p(&dest);
    // The floating-point divisor matters: integer division would give opacity 0.
    p.setOpacity(200 / 255.0);
    p.drawImage(QRect(0, 0, kDW, kDH), src, QRect(0, 0, kDW, kDH));
  }
}
BENCHMARK(BM_RenderAlphaLayer_QPainter)->Unit(benchmark::kMillisecond);

}  // namespace
