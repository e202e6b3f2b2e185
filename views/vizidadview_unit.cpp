// The editing view unit's start-up and shut-down, a step of the family's
// start-up: the screen's values, the default image resolution and the
// factory of windowless views that the imaging library asks for.
#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <utility>

#include "core/ieview.h"
#include "platform/base/threads.h"
#include "views/ievect.h"
#include "views/vizidadview.h"

int32_t IEScreenBitsPerPixel = 24;
bool IERemoteSession = false;

namespace {
// The factory that was registered before the unit's start-up, given back at
// its shut-down.
TIEWindowlessViewFactory& PreviousFactory() {
  static TIEWindowlessViewFactory f;
  return f;
}

std::unique_ptr<TIEAbstractEditView> MakeWindowlessView(bool withObjects) {
  // A view is a widget, which only the GUI thread may make: a worker gets
  // nil and takes its widget-free path.
  if (!IsGuiThread()) return nullptr;
  if (withObjects) return std::make_unique<TVizidAdVect>();
  return std::make_unique<TVizidAdView>();
}

int32_t Dots(double v, int32_t fallback) {
  if (!(v > 0) || !std::isfinite(v) || v > 100000) return fallback;
  return static_cast<int32_t>(std::lround(v));
}
}  // namespace

void VizidAdViewInit() {
  // The screen's values, or those of a 96-dpi true-colour screen without one.
  IEScreenDPIX = IEScreenDPIY = 96;
  IEScreenBitsPerPixel = 24;
  IERemoteSession = false;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      IEScreenDPIX = Dots(screen->logicalDotsPerInchX(), 96);
      IEScreenDPIY = Dots(screen->logicalDotsPerInchY(), 96);
      if (screen->depth() > 0) IEScreenBitsPerPixel = screen->depth();
    }
  DefaultDPIX = 300;
  DefaultDPIY = 300;
  PreviousFactory() = IESetWindowlessViewFactory(&MakeWindowlessView);
}

void VizidAdViewFree() { IESetWindowlessViewFactory(std::exchange(PreviousFactory(), {})); }
