// The thumbnail view's background loading: 100 JPEGs of 6000 x 4000 (one
// photo under 100 names, hard links) in a view whose 100 cells of 151 x 151
// are all visible, read by the loader with a pool of 5 reads from the first
// paint until OnAllDisplayed (wall time: the reads run on their own threads),
// against Pillow's open + draft() + thumbnail() of the same 100 files in 5
// threads of a python3 child (wall time of the pool, manual time).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_app.h"
#include "bench/bench_peer.h"
#include "bench/bench_photo.h"
#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "tests/common/ppm.h"
#include "views/iemview.h"

namespace {

constexpr int kFiles = 100;

// The folder of the 100 names, removed at exit.
struct PhotoFolder {
  std::string dir;
  std::vector<std::string> files;
  PhotoFolder() {
    char templ[] = "/tmp/lumaris_bench_mviewbg_XXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    auto photo = MemoryPhoto(6000, 4000);
    const std::string first = dir + "/p000.jpg";
    auto io = TVizidAdIO::CreateFromIEBitmap(photo.get());
    io->SaveToFile(first);
    if (io->Aborting()) return;
    files.push_back(first);
    for (int i = 1; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/p%03d.jpg", i);
      const std::string path = dir + name;
      if (link(first.c_str(), path.c_str()) != 0) {
        files.clear();
        return;
      }
      files.push_back(path);
    }
  }
  ~PhotoFolder() {
    for (const std::string& f : files) std::remove(f.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};
const PhotoFolder& Photos() {
  static PhotoFolder folder;
  return folder;
}

void BM_MViewBackground_Pool5(benchmark::State& state) {
  if (!BenchStartedWidgetApp() || Photos().files.size() != kFiles) {
    state.SkipWithError("no widget application or no JPEG files");
    return;
  }
  for (auto _ : state) {
    TVizidAdMView view;
    view.SetBorderStyle(bsNone);
    view.SetScrollBars(ssNone);
    view.SetStoreType(ietThumb);
    view.SetThumbWidth(151);
    view.SetThumbHeight(151);
    view.SetGridWidth(10);
    view.resize(4 + 155 * 10, 4 + 155 * 10);
    view.ThreadPoolSize = 5;
    view.LockPaint();
    for (int i = 0; i < kFiles; ++i) {
      view.InsertImage(i);
      view.SetImageFileName(i, Photos().files[static_cast<size_t>(i)]);
    }
    view.UnlockPaint();
    bool all = false;
    view.OnAllDisplayed = [&](TObject*) { all = true; };
    view.show();
    QCoreApplication::processEvents();
    const auto start = std::chrono::steady_clock::now();
    view.viewport()->repaint();
    // Each finished read posts its repaint: wait for those, paint, until every cell shows.
    while (!all) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (view.GetImageWidth(kFiles - 1) != 151) state.SkipWithError("no thumbnail stored");
  }
}
BENCHMARK(BM_MViewBackground_Pool5)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_MViewBackground_Pillow5Threads(benchmark::State& state) {
  if (Photos().files.size() != kFiles) {
    state.SkipWithError("no JPEG files");
    return;
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,time,glob\n"
      "try:\n from PIL import Image\nexcept Exception:\n print(-1); sys.exit(0)\n"
      "from concurrent.futures import ThreadPoolExecutor\n"
      "files=sorted(glob.glob(sys.argv[1]+'/p*.jpg'))\n"
      "def one(f):\n im=Image.open(f); im.draft('RGB',(151,151)); im.thumbnail((151,151)); return im.size\n"
      "t=time.perf_counter()\n"
      "with ThreadPoolExecutor(5) as ex: sizes=list(ex.map(one, files))\n"
      "print(time.perf_counter()-t)\" " +
      Photos().dir;
  TimePeerCommand(state, cmd);
}
BENCHMARK(BM_MViewBackground_Pillow5Threads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
