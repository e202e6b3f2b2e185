// Whole-program rows:
//   - start-up: `imgtool info` of a 16 x 16 PNG as a whole command, against
//     ImageMagick's `identify` of the same file (wall time of each process);
//   - thumbnails end to end: twenty 12-megapixel JPEGs (one photo under twenty
//     names, hard links) read by the thumbnail view's background loaders (a
//     pool of 5 reads, 160 x 160 cells, all visible) and each thumbnail saved
//     as a JPEG (through a temporary file renamed over the target), from the
//     view's creation to the last save, against `vipsthumbnail -s 160` of the
//     same files as a whole command (its start-up included; ours runs inside
//     the program, whose start-up is the row above). The counter save_ms gives
//     our saves' share.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "views/iemview.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs argv[0] (searched in PATH) with its output thrown away; the wall time
// in seconds, or -1 when it could not run or failed.
double TimeCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const double s = Seconds(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void TimeWholeCommand(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    const double s = TimeCommand(args);
    if (s < 0) {
      state.SkipWithError((args[0] + " did not run").c_str());
      return;
    }
    state.SetIterationTime(s);
  }
}

// ---- Start-up ----

const std::string& SmallPng() {
  static const std::string path = [] {
    const std::string p = BenchInputPath("startup", ".png");
    auto b = MemoryPhoto(16, 16);
    auto io = TVizidAdIO::CreateFromIEBitmap(b.get());
    io->SaveToFile(p);
    if (io->Aborting()) return std::string();
    std::atexit([] { std::remove(BenchInputPath("startup", ".png").c_str()); });
    return p;
  }();
  return path;
}

void BM_StartupImgtoolInfo(benchmark::State& state) {
  BenchStartedWidgetApp();  // the registry, to write the file
  if (SmallPng().empty()) {
    state.SkipWithError("no PNG file");
    return;
  }
  TimeWholeCommand(state, {LUMARIS_BINARY_DIR "/tools/imgtool", "info", SmallPng()});
}
BENCHMARK(BM_StartupImgtoolInfo)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

void BM_StartupImgtoolInfo_Identify(benchmark::State& state) {
  BenchStartedWidgetApp();
  if (SmallPng().empty()) {
    state.SkipWithError("no PNG file");
    return;
  }
  TimeWholeCommand(state, {"identify", SmallPng()});
}
BENCHMARK(BM_StartupImgtoolInfo_Identify)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// ---- Thumbnails end to end ----

constexpr int kThumbFiles = 20;

// The twenty names and a folder for the thumbnails, removed at exit.
struct ThumbFolder {
  std::string dir, out;
  std::vector<std::string> files;
  ThumbFolder() {
    char templ[] = "/tmp/lumaris_bench_thumbs_XXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    out = dir + "/out";
    if (mkdir(out.c_str(), 0700) != 0) return;
    auto photo = MemoryPhoto(4000, 3000);
    const std::string first = dir + "/p00.jpg";
    auto io = TVizidAdIO::CreateFromIEBitmap(photo.get());
    io->SaveToFile(first);
    if (io->Aborting()) return;
    files.push_back(first);
    for (int i = 1; i < kThumbFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/p%02d.jpg", i);
      const std::string path = dir + name;
      if (link(first.c_str(), path.c_str()) != 0) {
        files.clear();
        return;
      }
      files.push_back(path);
    }
  }
  void ClearOut() const {
    for (int i = 0; i < kThumbFiles; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "/p%02d.jpg", i);
      std::remove((out + name).c_str());
      std::snprintf(name, sizeof name, "/p%02d_t.jpg", i);
      std::remove((out + name).c_str());
    }
  }
  ~ThumbFolder() {
    ClearOut();
    for (const std::string& f : files) std::remove(f.c_str());
    rmdir(out.c_str());
    rmdir(dir.c_str());
  }
};
const ThumbFolder& ThumbPhotos() {
  static ThumbFolder folder;
  return folder;
}

void BM_ThumbsEndToEnd(benchmark::State& state) {
  if (!BenchStartedWidgetApp() || ThumbPhotos().files.size() != kThumbFiles) {
    state.SkipWithError("no widget application or no JPEG files");
    return;
  }
  const ThumbFolder& photos = ThumbPhotos();
  double saves = 0;
  for (auto _ : state) {
    photos.ClearOut();
    const auto start = Clock::now();
    TVizidAdMView view;
    view.SetBorderStyle(bsNone);
    view.SetScrollBars(ssNone);
    view.SetStoreType(ietThumb);
    view.SetThumbWidth(160);
    view.SetThumbHeight(160);
    view.SetGridWidth(5);
    view.resize(4 + 164 * 5, 4 + 164 * 4);
    view.ThreadPoolSize = 5;
    view.LockPaint();
    for (int i = 0; i < kThumbFiles; ++i) {
      view.InsertImage(i);
      view.SetImageFileName(i, photos.files[static_cast<size_t>(i)]);
    }
    view.UnlockPaint();
    bool all = false;
    view.OnAllDisplayed = [&](TObject*) { all = true; };
    view.show();
    view.viewport()->repaint();
    while (!all) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const auto saveStart = Clock::now();
    bool ok = true;
    for (int i = 0; i < kThumbFiles && ok; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "/p%02d.jpg", i);
      ok = view.SaveImageToFile(i, photos.out + name);
    }
    saves += Seconds(saveStart);
    state.SetIterationTime(Seconds(start));
    if (!ok || view.GetImageWidth(kThumbFiles - 1) != 160) {
      state.SkipWithError("a thumbnail was not made or not saved");
      break;
    }
  }
  state.counters["save_ms"] = benchmark::Counter(saves * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ThumbsEndToEnd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_ThumbsEndToEnd_Vipsthumbnail(benchmark::State& state) {
  if (ThumbPhotos().files.size() != kThumbFiles) {
    state.SkipWithError("no JPEG files");
    return;
  }
  std::vector<std::string> args = {"vipsthumbnail", "-s", "160", "-o", ThumbPhotos().out + "/%s_t.jpg"};
  for (const std::string& f : ThumbPhotos().files) args.push_back(f);
  TimeWholeCommand(state, args);
  ThumbPhotos().ClearOut();
}
BENCHMARK(BM_ThumbsEndToEnd_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
