/*
 * Drives a QTimer from two stored settings; setting either one, even to the same value, restarts a
 * running countdown.
 */
#include "platform/base/timer.h"

#include <QTimer>
#include <algorithm>

TTimer::TTimer() : fTimer(std::make_unique<QTimer>()) {
  fTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(fTimer.get(), &QTimer::timeout, [this] {
    if (OnTimer) OnTimer();
  });
  Apply();
}

TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool v) {
  fEnabled = v;
  Apply();
}

void TTimer::SetInterval(uint32_t ms) {
  fInterval = ms;
  Apply();
}

void TTimer::Apply() {
  // QTimer takes an int: 0xFFFFFFFF becomes 0x7FFFFFFF here instead of turning negative.
  if (fEnabled && fInterval > 0) fTimer->start(static_cast<int>(std::min<uint32_t>(fInterval, 0x7FFFFFFF)));
  else fTimer->stop();
}
