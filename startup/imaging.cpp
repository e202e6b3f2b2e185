#include <mutex>

#include "startup/iestartup.h"

#include "core/iecmyk.h"
#include "core/iedib.h"
#include "core/iegdiplus.h"
#include "core/ieimagingannot.h"
#include "core/ieparams.h"
#include "core/ierender.h"
#include "core/iethreadpool.h"
#include "core/zodizevi.h"
#include "formats/giflzw.h"
#include "formats/iej2000.h"
#include "formats/tifccitt.h"
#include "formats/tiflzw.h"
#include "io/iefileformats.h"
#include "io/ieiounit.h"
#include "processing/ieresample.h"
#include "processing/ieprocunit.h"
#include "processing/ieresamplers.h"

namespace {
std::mutex g_startupLock;

// The render core's filtered path draws through the processing unit's engine.
void InstallRenderResamplers() {
  IERenderResamplers.Resample = [](TIEBitmap* s, TIEBitmap* t, TResampleFilter f) {
    return _ResampleEx(s, t, f, nullptr, TIEProgressEvent());
  };
  IERenderResamplers.ResampleGray8 = [](TIEBitmap* s, TIEBitmap* t, TResampleFilter f) {
    return ResampleGray8(s, t, f);
  };
  IERenderResamplers.Resample1Bit = [](TIEBitmap* s, TIEBitmap* t, TResampleFilter f) {
    return _Resample1BitEx(s, t, f);
  };
  IERenderResamplers.Shrink1BitToGray24 = [](TIEBitmap* s, int32_t l, int32_t t, int32_t r, int32_t b,
                                              TIEBitmap* out) { return Shrink1BitToGray24(s, l, t, r, b, out); };
}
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
  IEInitBlendTables();
  InstallRenderResamplers();
  IEJ2000Init();
  TifCCITTInit();
  // The I/O unit: codec routines, format registry, colour and quantizer settings.
  VizidAdIOInit();
  // The processing unit: expansion table, predefined filters, clipboard format.
  VizidAdProcInit();
  // TIFF annotation pictures decode and encode as packed DIBs.
  IEInstallAnnotDIBCodec();
}

void IEFinalize() {
  std::lock_guard<std::mutex> g(g_startupLock);
  if (g_startupCount == 0 || --g_startupCount > 0) return;
  // The units stop here, in the reverse order of IEInitialize.
  IEAnnotDIBDecoder = nullptr;
  IEAnnotDIBEncoder = nullptr;
  VizidAdProcFree();
  IERenderResamplers = TIERenderResamplers();
  VizidAdIOFree();
  TifCCITTFree();
  IEJ2000Free();
  IEDefsFree();
  IEGDIPlusFree();
}

int IEStartupCount() {
  std::lock_guard<std::mutex> g(g_startupLock);
  return g_startupCount;
}
