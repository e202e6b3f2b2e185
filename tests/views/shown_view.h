// Views shown offscreen for the view tests: no frame, a given client size, the
// first paint done, so that client pixels can be grabbed and mouse events land
// where the test says.
#pragma once
#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <cstdint>

#include <memory>
#include <type_traits>

#include "core/iebitmap.h"
#include "views/ievect.h"
#include "views/vizidadview.h"

// Shows v without a frame at width x height client pixels and lets its first
// paint happen. Set what must hold before the first paint (centring, scroll
// bars, an image) before calling it.
template <class V>
V& ShowFrameless(V& v, int width, int height) {
  v.SetBorderStyle(bsNone);
  v.resize(width, height);
  v.show();
  QApplication::processEvents();
  return v;
}

// A new view shown frameless; one not centred keeps the image at the top-left
// corner, where client and bitmap pixels coincide at 100 %.
template <class V = TVizidAdView>
std::unique_ptr<V> MakeShownView(int width, int height, bool centre = true) {
  auto v = std::make_unique<V>();
  if (!centre) v->SetCenter(false);
  ShowFrameless(*v, width, height);
  return v;
}

// A vector view of width x height over a white iw x ih image on a gray
// background, centred as the view places it by default.
inline std::unique_ptr<TVizidAdVect> WhiteVectView(int width, int height, int iw, int ih, bool show = true) {
  auto v = std::make_unique<TVizidAdVect>();
  v->SetBackground(clGray);
  v->IEBitmap()->Allocate(iw, ih, ie24RGB);
  v->IEBitmap()->Fill(clWhite);
  if (show) {
    ShowFrameless(*v, width, height);
  } else {
    v->SetBorderStyle(bsNone);
    v->resize(width, height);
  }
  v->Update();
  QApplication::processEvents();
  return v;
}

// A vector view of width x height, not centred, over a white iw x ih image at
// its top-left corner, so that client and bitmap pixels coincide at 100 %.
inline std::unique_ptr<TVizidAdVect> CornerVectView(int width, int height, int iw, int ih) {
  auto v = MakeShownView<TVizidAdVect>(width, height, false);
  v->IEBitmap()->Allocate(iw, ih, ie24RGB);
  v->IEBitmap()->Fill(clWhite);
  v->Update();
  QApplication::processEvents();
  return v;
}

// What the view's client area shows.
template <class V>
QImage GrabViewport(V& v) {
  return v.viewport()->grab().toImage();
}

// A grab of a widget in the widget's own pixels, as RGB32: on a doubled
// screen a grab counts device pixels, and the top-left one of each 2 x 2
// stands for its widget pixel (for widgets laid out in their own units, such
// as the thumbnail view, whose cells and captions are placed in them).
inline QImage GrabInWidgetPixels(QWidget& w) {
  const QImage g = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const double r = g.devicePixelRatio();
  if (r == 1.0) return g;
  QImage s(w.size(), QImage::Format_RGB32);
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x)
      s.setPixel(x, y, g.pixel(static_cast<int>(x * r), static_cast<int>(y * r)));
  return s;
}

// Where a point of an editing view's client pixels lies in the widget's own
// (device-independent) units: client pixels count device pixels, so on a
// screen of ratio 2 the point (100, 60) is at (50, 30) of the widget. Other
// widgets' points are the widget's units already.
template <class V>
QPointF WidgetPoint(V& v, QPoint p) {
  if constexpr (std::is_base_of_v<TVizidAdView, V>) return QPointF(p) / v.DevicePixelRatio();
  else return QPointF(p);
}

// A mouse event on the view's viewport at p (an editing view's client
// pixels), as the window system sends it.
template <class V>
void SendMouse(V& v, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons held,
               Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QWidget* vp = v.viewport();
  const QPointF at = WidgetPoint(v, p);
  QMouseEvent ev(type, at, vp->mapToGlobal(at), button, held, mods);
  QApplication::sendEvent(vp, &ev);
}

// A left click (press and release) at p.
template <class V>
void ClickViewport(V& v, QPoint p) {
  SendMouse(v, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
  SendMouse(v, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
}

// A new object of the given kind over (l, t)-(r, b) in a vector view or an
// object store; returns its handle.
template <class TObjects>
int32_t AddVectObject(TObjects& v, TIEVObjectKind kind, int32_t l, int32_t t, int32_t r, int32_t b) {
  const int32_t h = v.AddNewObject();
  v.SetObjKind(h, kind);
  TIEVObject* o = v.GetObj(h);
  o->Left = l;
  o->Top = t;
  o->Right = r;
  o->Bottom = b;
  return h;
}

// Fills h rows of 3 * w bytes, row(y) being row y, with noise that is the
// same for the same seed.
template <class TRow>
void FillNoiseRows(int32_t w, int32_t h, uint32_t seed, TRow row) {
  uint32_t s = seed;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* bytes = row(y);
    for (int32_t x = 0; x < 3 * w; ++x) {
      s = s * 1103515245u + 12345u;
      bytes[x] = static_cast<uint8_t>(s >> 16);
    }
  }
}

// Allocates b as a w x h ie24RGB noise image, the same for the same seed.
inline void FillNoise(TIEBitmap& b, int32_t w, int32_t h, uint32_t seed = 1) {
  b.Allocate(w, h, ie24RGB);
  FillNoiseRows(w, h, seed, [&b](int32_t y) { return b.GetScanline(y); });
}

// The same noise over the whole of a 24-bit bitmap.
inline void FillNoise(TBitmap& b, uint32_t seed) {
  FillNoiseRows(b.Width(), b.Height(), seed, [&b](int32_t y) { return b.ScanLine(y); });
}
