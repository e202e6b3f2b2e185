#include <mutex>

#include "core/iestartup.h"

namespace {
std::mutex g_startupLock;
int g_startupCount = 0;
}  // namespace

void IEInitialize() {
  std::lock_guard<std::mutex> g(g_startupLock);
  if (g_startupCount++ > 0) return;
  // The family's units start here, in order, as they are built.
}

void IEFinalize() {
  std::lock_guard<std::mutex> g(g_startupLock);
  if (g_startupCount == 0 || --g_startupCount > 0) return;
  // The units stop here, in the reverse order of IEInitialize.
}

int IEStartupCount() {
  std::lock_guard<std::mutex> g(g_startupLock);
  return g_startupCount;
}
