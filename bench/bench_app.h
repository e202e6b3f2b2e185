// The Qt application the drawing and view benchmarks need: made once (on the
// offscreen platform when there is no display) and never destroyed, since a
// static one would be destroyed after Qt's own statics at exit. It is always a
// QApplication, whichever benchmark comes first, so that the drawing
// benchmarks of a whole-suite run leave the view benchmarks their widgets.
#pragma once

#include <QApplication>
#include <QGuiApplication>
#include <cstdlib>

#include "startup/iestartup.h"

// A QApplication; false when an application of another kind already exists.
inline bool BenchWidgetApp() {
  if (QCoreApplication::instance()) return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "lumaris_bench";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  return true;
}

// Any GUI application (drawing without widgets).
inline void BenchGuiApp() {
  if (!QGuiApplication::instance()) BenchWidgetApp();
}

// A QApplication and IEInitialize (the format registry, the messages and the
// views' defaults), made once and left up for the program's life; false when
// there can be no widget application.
inline bool BenchStartedWidgetApp() {
  static bool started = false;
  if (started) return true;
  if (!BenchWidgetApp()) return false;
  started = true;
  IEInitialize();
  return true;
}
