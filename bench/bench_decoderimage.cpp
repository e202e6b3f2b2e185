// A large image on its way from a decoder process to the program, against
// the same read without one. A 24-megapixel JPEG photo (6000 x 4000, made
// once):
//   - whole commands: `imgtool dump` to a PAM file against djpeg writing
//     the same pixels as a PPM file. Each command runs under a helper that
//     reaps every process the command leaves (imgtool's starter and
//     decoders end with it), so cpu_ms counts the whole tree;
//   - the program's load: IELoadInDecoder (the request, the decoder's load,
//     the reply, the program's copy) against the in-process load of the
//     library. cpu_ms counts this process and the decoder that served the
//     load (its CPU time from /proc, read when the request reaches it and
//     after the reply).
//   - the program's Open Image of the same photo (the main window as the
//     program makes it, the file's name typed into the dialog and Return):
//     the time from the name's typing until the palette shows the photo's
//     item with its thumbnail (the worker's read in a decoder, the cell's
//     thumbnail), against the in-process load above. Its cpu_ms counts this
//     process and the decoder that served the read; open_ms is the time to
//     the open's end (the item's area and the photo on the Easel too).
//     Each of its rounds also times, first, what a program without decoders
//     does to show the thumbnail (the in-process load and the cell's
//     thumbnail, peer_ms) and the same row's time from Return alone
//     (return_ms, which leaves the dialog's typing out); ratio and
//     return_ratio are the medians of the rounds' ratios to the peer.
// The goal is a ratio of at most 1.15 in CPU time and in wall time for
// each pair.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "bench/bench_cpu.h"
#include "bench/bench_app.h"
#include "bench/bench_imgtool.h"
#include "bench/bench_photo.h"
#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iedecoderload.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "views/iemview.h"
#include "startup/iestartup.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/testutil.h"

namespace {

TempDir& Dir() {
  // Removed with its files when the program ends.
  static TempDir dir("lumaris-bench-decoderimage");
  return dir;
}

// The photo, made on first use.
const std::string& Photo() {
  static std::string file;
  if (file.empty()) {
    IEInitialize();
    std::unique_ptr<TIEBitmap> photo = MemoryPhoto(6000, 4000);
    auto io = TVizidAdIO::CreateFromIEBitmap(photo.get());
    io->Params().JPEG_Quality = 90;
    file = Dir().File("photo24mp.jpg");
    io->SaveToFile(file);
  }
  return file;
}

double Seconds(const rusage& u) {
  return double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec) +
         (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) * 1e-6;
}

// Runs argv as a command under a helper process that adopts and reaps all
// it leaves behind (a child subreaper): the CPU seconds of the whole tree,
// -1 when the command failed.
double RunTree(const char* const argv[], double& wallSeconds) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t helper = fork();
  if (helper == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t command = fork();
    if (command == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    int status = 0, commandStatus = 1;
    // The command, then whatever of its tree was left to this helper.
    for (pid_t got; (got = wait(&status)) > 0 || errno == EINTR;)
      if (got == command) commandStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    _exit(commandStatus);
  }
  int status = 0;
  rusage use{};
  if (helper < 0 || wait4(helper, &status, 0, &use) != helper || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return Seconds(use);
}

void TimeTree(benchmark::State& state, const char* const argv[]) {
  double cpu = 0;
  for (auto _ : state) {
    double wall = 0;
    const double used = RunTree(argv, wall);
    if (used < 0) return state.SkipWithError((std::string("failed: ") + argv[0]).c_str());
    cpu += used;
    state.SetIterationTime(wall);
  }
  if (state.iterations() > 0) state.counters["cpu_ms"] = cpu * 1000.0 / double(state.iterations());
}

void BM_Photo24MP_ImgtoolDump(benchmark::State& state) {
  const std::string tool = BenchImgtool(), in = Photo(), out = Dir().File("out.pam");
  const char* const argv[] = {tool.c_str(), "dump", in.c_str(), out.c_str(), nullptr};
  TimeTree(state, argv);
}
BENCHMARK(BM_Photo24MP_ImgtoolDump)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

void BM_Photo24MP_Djpeg(benchmark::State& state) {
  const std::string in = Photo(), out = Dir().File("out.ppm");
  const char* const argv[] = {"/usr/bin/djpeg", "-outfile", out.c_str(), in.c_str(), nullptr};
  if (access(argv[0], X_OK) != 0) return state.SkipWithError("djpeg is not installed");
  TimeTree(state, argv);
}
BENCHMARK(BM_Photo24MP_Djpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

double SelfSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Seconds(u);
}

// The CPU seconds the decoder of the last request has spent on it: a
// request hook notes each request's decoder and its time at the start,
// for as long as this lives.
class TDecoderCpu {
public:
  TDecoderCpu() {
    IESetDecoderRequestHook([this](pid_t pid) {
      decoder_ = pid;
      atStart_ = BenchProcessCpuSeconds(pid);
    });
  }
  ~TDecoderCpu() { IESetDecoderRequestHook(nullptr); }
  TDecoderCpu(const TDecoderCpu&) = delete;
  TDecoderCpu& operator=(const TDecoderCpu&) = delete;
  // The decoder is back in the pool after its request: its time is still
  // there to read.
  double Seconds() const { return BenchProcessCpuSeconds(decoder_) - atStart_; }
  // Forgets the last request: Served() is false until the next one.
  void Forget() { decoder_ = -1; }
  bool Served() const { return decoder_ >= 0; }

private:
  std::atomic<pid_t> decoder_{-1};
  std::atomic<double> atStart_{0};
};

void BM_Photo24MP_LoadInProcess(benchmark::State& state) {
  const std::string& f = Photo();
  const double cpu0 = SelfSeconds();
  for (auto _ : state) {
    TVizidAdIO io;
    io.LoadFromFileAuto(f);
    if (io.Aborting() || io.IEBitmap()->Width() != 6000) return state.SkipWithError("the load failed");
  }
  state.counters["cpu_ms"] = (SelfSeconds() - cpu0) * 1000.0 / double(state.iterations());
}
BENCHMARK(BM_Photo24MP_LoadInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Photo24MP_LoadInDecoder(benchmark::State& state) {
  if (!IEDecoderProcessesAvailable()) return state.SkipWithError("no decoder processes");
  const std::string& f = Photo();
  TDecoderCpu decoderCpu;
  double cpu = 0;
  for (auto _ : state) {
    const double self0 = SelfSeconds();
    TIEDecoderSource source;
    source.FileName = f;
    TIEBitmap image;
    TIOParamsVals params;
    std::string why;
    const bool read = IELoadInDecoder(source, {}, 0, image, params, why);
    // The decoder is back in the pool: its time is still there to read.
    cpu += SelfSeconds() - self0 + decoderCpu.Seconds();
    if (!read || image.Width() != 6000) {
      return state.SkipWithError(why.c_str());
    }
  }
  state.counters["cpu_ms"] = cpu * 1000.0 / double(state.iterations());
}
BENCHMARK(BM_Photo24MP_LoadInDecoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The two loads above in turn, pair by pair: the ratio of each pair (the
// decoder's load over the in-process one, in wall and in CPU time) and their
// medians, which hold when the machine's speed drifts from one row to the
// next (a shared machine). Its time is the decoder's load.
void BM_Photo24MP_DecoderOverInProcess(benchmark::State& state) {
  if (!IEDecoderProcessesAvailable()) return state.SkipWithError("no decoder processes");
  const std::string& f = Photo();
  TDecoderCpu decoderCpu;
  std::vector<double> wallRatios, cpuRatios;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = SelfSeconds();
    {
      TVizidAdIO io;
      io.LoadFromFileAuto(f);
      if (io.Aborting() || io.IEBitmap()->Width() != 6000) {
          return state.SkipWithError("the load failed");
      }
    }
    const double inWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double inCpu = SelfSeconds() - cpu0;
    t0 = std::chrono::steady_clock::now();
    cpu0 = SelfSeconds();
    bool read = false;
    std::string why;
    {
      TIEDecoderSource source;
      source.FileName = f;
      TIEBitmap image;
      TIOParamsVals params;
      read = IELoadInDecoder(source, {}, 0, image, params, why) && image.Width() == 6000;
    }
    const double outWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double outCpu = SelfSeconds() - cpu0 + decoderCpu.Seconds();
    if (!read) {
      return state.SkipWithError(why.c_str());
    }
    state.SetIterationTime(outWall);
    wallRatios.push_back(outWall / inWall);
    if (inCpu > 0) cpuRatios.push_back(outCpu / inCpu);
  }
  state.counters["wall_ratio"] = Median(wallRatios);
  state.counters["cpu_ratio"] = Median(cpuRatios);
}
BENCHMARK(BM_Photo24MP_DecoderOverInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

void BM_Photo24MP_ThumbnailAfterOpen(benchmark::State& state) {
  if (!IEDecoderProcessesAvailable()) return state.SkipWithError("no decoder processes");
  const std::string& f = Photo();
  if (!BenchStartedWidgetApp()) return state.SkipWithError("no widget application");
  MainFormFixture form;
  TVizidAdMView& palette = *form.Form().VizidAdMView1;
  TDecoderCpu decoderCpu;
  double cpu = 0, open = 0, peer = 0, fromReturn = 0;
  std::vector<double> ratios, returnRatios;
  for (auto _ : state) {
    // The peer: the photo loaded in this process and its cell's thumbnail
    // made, as the palette makes it.
    QElapsedTimer peerClock;
    peerClock.start();
    {
      TVizidAdIO io;
      io.LoadFromFileAuto(f);
      if (io.Aborting() || io.IEBitmap()->Width() != 6000) return state.SkipWithError("the load failed");
      if (!TVizidAdMView::MakeCellThumbnail(palette.CellRecipe(true), *io.IEBitmap()))
        return state.SkipWithError("no thumbnail");
    }
    const double peerSeconds = double(peerClock.nsecsElapsed()) * 1e-9;
    palette.Clear();
    QApplication::processEvents();
    QElapsedTimer clock, returned;
    qint64 shown = -1, shownAfterReturn = -1;
    double cpu0 = 0;
    // The palette looked at between the window's events: its item is there
    // with its thumbnail once the first of the worker's steps for it has
    // been taken.
    QTimer watch;
    watch.setInterval(2);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (shown < 0 && clock.isValid() && palette.ImageCount() > 0) {
        shown = clock.nsecsElapsed();
        shownAfterReturn = returned.isValid() ? returned.nsecsElapsed() : -1;
      }
    });
    watch.start();
    decoderCpu.Forget();
    WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
      cpu0 = SelfSeconds();
      clock.start();
      TypeFileName(d, f, false);
      auto* edit = d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      returned.start();
      if (edit) QTest::keyClick(edit, Qt::Key_Return);
    });
    form.Click("bt_OpenImage2");
    const qint64 ended = clock.isValid() ? clock.nsecsElapsed() : -1;
    watch.stop();
    if (shown < 0 && palette.ImageCount() > 0) {
      shown = ended;
      shownAfterReturn = returned.isValid() ? returned.nsecsElapsed() : -1;
    }
    if (ended < 0 || shown < 0 || shownAfterReturn < 0 || !form.Errors.empty() || !decoderCpu.Served()) {
      return state.SkipWithError(form.Errors.empty() ? "the open failed" : form.Errors.back().c_str());
    }
    cpu += SelfSeconds() - cpu0 + decoderCpu.Seconds();
    open += double(ended) * 1e-9;
    peer += peerSeconds;
    fromReturn += double(shownAfterReturn) * 1e-9;
    ratios.push_back(double(shown) * 1e-9 / peerSeconds);
    returnRatios.push_back(double(shownAfterReturn) * 1e-9 / peerSeconds);
    state.SetIterationTime(double(shown) * 1e-9);
  }
  palette.Clear();
  const double n = double(state.iterations());
  state.counters["cpu_ms"] = cpu * 1000.0 / n;
  state.counters["open_ms"] = open * 1000.0 / n;
  state.counters["peer_ms"] = peer * 1000.0 / n;
  state.counters["return_ms"] = fromReturn * 1000.0 / n;
  state.counters["ratio"] = Median(ratios);
  state.counters["return_ratio"] = Median(returnRatios);
}
BENCHMARK(BM_Photo24MP_ThumbnailAfterOpen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(12);

}  // namespace
