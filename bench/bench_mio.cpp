// Opening a 2,000-page 1-bit Group 4 TIFF (200 x 120 pages of text-like
// strokes, written once by Pillow) into a headless thumbnail view through the
// multi-image component, one item per page, against Pillow iterating the
// pages with ImageSequence and load() in the same run. Both are skipped
// without python3 and Pillow.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/iemio.h"
#include "startup/iestartup.h"
#include "tests/common/headless_view.h"
#include "bench/bench_peer.h"

namespace {
constexpr int kPages = 2000;

std::string File() {
  const std::string path = BenchInputPath("mio", ".tif");
  if (BenchInputExists(path)) return path;
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys\nfrom PIL import Image, ImageDraw\n"
      "pages = []\n"
      "for k in range(" + std::to_string(kPages) + "):\n"
      "  im = Image.new('1', (200, 120), 1)\n"
      "  d = ImageDraw.Draw(im)\n"
      "  for r in range(6):\n"
      "    d.line([(10, 15 + r * 18), (30 + (k * 7 + r * 31) % 160, 15 + r * 18)], fill=0, width=3)\n"
      "  pages.append(im)\n"
      "pages[0].save(sys.argv[1], save_all=True, append_images=pages[1:], compression='group4')\" " +
      path + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? path : std::string();
}

void BM_MIOLoadTIFFPages_G4x2000(benchmark::State& state) {
  const std::string path = File();
  if (path.empty()) {
    state.SkipWithError("python3 with Pillow is not available to write the file");
    return;
  }
  IEInitialize();  // the fax decoding tables and the format registry
  for (auto _ : state) {
    THeadlessMView view;
    TVizidAdMIO mio;
    mio.SetAttachedMView(&view);
    mio.LoadFromFile(path);
    if (mio.Aborting() || view.ImageCount() != kPages) state.SkipWithError("the file could not be read");
  }
  IEFinalize();
  state.SetItemsProcessed(state.iterations() * kPages);
}

void BM_MIOLoadTIFFPages_G4x2000_Pillow(benchmark::State& state) {
  const std::string path = File();
  if (path.empty()) {
    state.SkipWithError("python3 with Pillow is not available");
    return;
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,time\nfrom PIL import Image, ImageSequence\n"
      "t=time.perf_counter()\nim=Image.open(sys.argv[1])\n"
      "for page in ImageSequence.Iterator(im): page.load()\n"
      "print(time.perf_counter()-t)\" " + path;
  TimePeerCommand(state, cmd);
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_MIOLoadTIFFPages_G4x2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MIOLoadTIFFPages_G4x2000_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}  // namespace
