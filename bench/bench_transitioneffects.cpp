// One cross-dissolve frame of the transition player at 1920 x 1080 (step
// 512), against Pillow's Image.blend of two pictures of that size at 0.5,
// measured in the same run (Pillow times only blend() in a python3 child).
#include <benchmark/benchmark.h>

#include "bench/bench_peer.h"
#include "core/iebitmap.h"
#include "processing/ietransitioneffects.h"
#include "tests/common/ppm.h"

namespace {
void BM_TransitionCrossDissolve(benchmark::State& state) {
  auto s = SyntheticPhoto(1920, 1080);
  auto t = SyntheticPhoto(1080, 1920);
  TIEBitmap target(1920, 1080, ie24RGB);
  t->RenderToTIEBitmap(&target, 0, 0, 1920, 1080, 0, 0, 1080, 1920, 255, rfNone, 0);
  TIETransitionEffects player(nullptr);
  player.Run(s.get(), &target, iettCrossDissolve);
  player.Duration = 0xFFFFFFFFu;
  for (auto _ : state) {
    player.Step = 512;
    player.TimerStep();
  }
  benchmark::DoNotOptimize(player.FrameBitmap.ScanLine(0));
}
BENCHMARK(BM_TransitionCrossDissolve)->Unit(benchmark::kMillisecond);

void BM_TransitionCrossDissolve_Pillow(benchmark::State& state) {
  const std::string cmd =
      "/usr/bin/python3 -c \"\n"
      "import time\n"
      "try:\n"
      "  from PIL import Image\n"
      "except Exception:\n"
      "  print(-1); raise SystemExit\n"
      "a=Image.effect_noise((1920,1080),40).convert('RGB'); b=Image.effect_noise((1920,1080),60).convert('RGB')\n"
      "Image.blend(a,b,0.5)\n"
      "n=20; t=time.perf_counter()\n"
      "for i in range(n): Image.blend(a,b,0.5)\n"
      "print((time.perf_counter()-t)/n)\n\" 2>/dev/null";
  TimePeerCommand(state, cmd);
}
BENCHMARK(BM_TransitionCrossDissolve_Pillow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}  // namespace
