#include <mutex>

#include "startup/iestartup.h"

#include "core/iecmyk.h"
#include "core/iedib.h"
#include "core/iegdiplus.h"
#include "core/ielayer.h"
#include "core/ieimagingannot.h"
#include "core/ieparams.h"
#include "core/ierender.h"
#include "core/iethreadpool.h"
#include "core/zodizevi.h"
#include "formats/giflzw.h"
#include "formats/ieraw.h"
#include "formats/iej2000.h"
#include "formats/tifccitt.h"
#include "formats/tiflzw.h"
#include "io/iefileformats.h"
#include "io/ieiounit.h"
#include "processing/ieresample.h"
#include "processing/ieprocunit.h"
#include "processing/ieresamplers.h"
#include "processing/vizidadproc.h"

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

// The utilities' step: the core count asked again, the message table, the
// memory thresholds and fallbacks, the cosine ramp and the filtered-drawing
// hooks that layer blends and rendering read.
void (*g_fillMessageTable)() = nullptr;
void IEUtilsInit() {
  IEResetProcessorCoreCount();
  if (g_fillMessageTable) g_fillMessageTable();
  IEFileThresholdOverride.store(-1);
  IEFileFallback.store(true);
  IESegmentFallback.store(true);
  IEInitBlendTables();
  InstallRenderResamplers();
}
void IEUtilsFree() { IERenderResamplers = TIERenderResamplers(); }

void ProcStepInit() {
  VizidAdProcInit();
  // TIFF annotation pictures decode and encode as packed DIBs.
  IEInstallAnnotDIBCodec();
  // Camera raw images match their colours to the embedded thumbnail.
  IERawMatchHistogram = &MatchHistogram;
  // Layer undo entries are sequences of layer records.
  TIELayerServices layers;
  layers.Bitmap = [](TIELayer* l) { return l->Bitmap; };
  layers.Identifier = [](TIELayer* l) { return l->GUIDBytes(); };
  layers.SaveToStream = [](TIELayer* l, TStream& s, bool withBitmap) { l->SaveToStream(s, withBitmap); };
  layers.LoadFromStream = [](TIELayer* l, TStream& s) { l->LoadFromStream(s); };
  IESetLayerServices(std::move(layers));
}
void ProcStepFree() {
  IEAnnotDIBDecoder = nullptr;
  IEAnnotDIBEncoder = nullptr;
  IERawMatchHistogram = nullptr;
  IESetLayerServices(TIELayerServices());
  VizidAdProcFree();
}

constexpr int kSteps = 11;
TIEStartupStep g_steps[kSteps + 1] = {
    {},
    {&IEGDIPlusInit, &IEGDIPlusFree},
    {&IEDefsInit, &IEDefsFree},
    {&IEUtilsInit, &IEUtilsFree},
    {&IEJ2000Init, &IEJ2000Free},
    {},  // vector objects (widget library)
    {&VizidAdIOInit, &VizidAdIOFree},
    {&ProcStepInit, &ProcStepFree},
    {},  // views (widget library)
    {&TifCCITTInit, &TifCCITTFree},
    {},  // text editor (widget library)
    {},  // preset images (widget library)
};

// Frees steps n..1, each when it has a free routine; a free that throws does
// not stop the ones below it.
void FreeDownFrom(int n) {
  for (int k = n; k >= 1; --k) {
    if (!g_steps[k].Free) continue;
    try {
      g_steps[k].Free();
    } catch (...) {
    }
  }
}
}  // namespace

void IEInitialize() {
  std::lock_guard<std::mutex> g(g_startupLock);
  if (g_startupCount > 0) {
    ++g_startupCount;
    return;
  }
  for (int k = 1; k <= kSteps; ++k) {
    if (!g_steps[k].Init) continue;
    try {
      g_steps[k].Init();
    } catch (...) {
      // What started is stopped again; the family stays down.
      FreeDownFrom(k - 1);
      throw;
    }
  }
  g_startupCount = 1;
}

void IEFinalize() {
  std::lock_guard<std::mutex> g(g_startupLock);
  if (g_startupCount == 0 || --g_startupCount > 0) return;
  FreeDownFrom(kSteps);
}

int IEStartupCount() {
  std::lock_guard<std::mutex> g(g_startupLock);
  return g_startupCount;
}

bool IERegisterUIStartup(const TIEUIStartupSteps& steps) {
  std::lock_guard<std::mutex> g(g_startupLock);
  if (g_startupCount > 0) return false;
  g_steps[5] = {steps.VectInit, steps.VectFree};
  g_steps[8] = {steps.ViewInit, steps.ViewFree};
  g_steps[10] = {steps.TextCInit, steps.TextCFree};
  g_steps[11] = {steps.PresetImInit, steps.PresetImFree};
  g_fillMessageTable = steps.FillMessageTable;
  return true;
}

bool IESetStartupStep(int n, TIEStartupStep step, TIEStartupStep* previous) {
  std::lock_guard<std::mutex> g(g_startupLock);
  if (g_startupCount > 0 || n < 1 || n > kSteps) return false;
  if (previous) *previous = g_steps[n];
  g_steps[n] = step;
  return true;
}
