#include <mutex>

#include "startup/iestartup.h"

#include "core/iecmyk.h"
#include "core/iedib.h"
#include "core/iegdiplus.h"
#include "core/ieimagingannot.h"
#include "core/ieparams.h"
#include "core/iethreadpool.h"
#include "core/zodizevi.h"
#include "io/iefileformats.h"

namespace {
std::mutex g_startupLock;
int g_startupCount = 0;
}  // namespace

void IEInitialize() {
  std::lock_guard<std::mutex> g(g_startupLock);
  if (g_startupCount++ > 0) return;
  // The family's units start here, in order, as they are built: the drawing
  // layer first, then the global settings and the core utilities.
  IEGDIPlusInit();
  IEDefsInit();
  IEResetProcessorCoreCount();
  IEBuildFormatRegistry();
  IECreateFormatPluginList();
  IEParamsICCProfiles.store(&IEParamsICCProfileSet);
  // TIFF annotation pictures decode and encode as packed DIBs.
  IEInstallAnnotDIBCodec();
}

void IEFinalize() {
  std::lock_guard<std::mutex> g(g_startupLock);
  if (g_startupCount == 0 || --g_startupCount > 0) return;
  // The units stop here, in the reverse order of IEInitialize.
  IEAnnotDIBDecoder = nullptr;
  IEAnnotDIBEncoder = nullptr;
  IEParamsICCProfiles.store(nullptr);
  IEFreeFormatPluginList();
  IEFreeFormatRegistry();
  IEFreeDefaultCMYKProfile();
  IEDefsFree();
  IEGDIPlusFree();
}

int IEStartupCount() {
  std::lock_guard<std::mutex> g(g_startupLock);
  return g_startupCount;
}
