// Thumbnails of a folder through the decoder processes against in process:
// 24 JPEG photos of 1600 x 1200 (made once), each read as the open dialog's
// preview and the thumbnail view read them (scaled to a 151 x 151 cell while
// decoding), one after another on one thread: what a file costs on the way
// to a decoder and back (the request, the reply's shared memory, the record's
// parameters-only read) against the same load in process. The bound is a
// ratio of 1.1.
// The Parallel pair reads the same folder on 5 threads at once (the
// thumbnail view's pool of reads), each thread taking the next file: the
// decoders serve the threads side by side, as many kept as run at once.
// Each row's cpu_ms counts this process and, for the decoder rows, the CPU
// time each request's decoder spent on it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app.h"
#include "bench/bench_cpu.h"
#include "bench/bench_photo.h"
#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iedecoderload.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/testutil.h"

namespace {

constexpr int kFiles = 24;

const std::vector<std::string>& Folder() {
  // Removed with its files when the program ends.
  static TempDir dir("lumaris-bench-decoders");
  static std::vector<std::string> files;
  if (files.empty()) {
    IEInitialize();
    std::unique_ptr<TIEBitmap> photo = MemoryPhoto(1600, 1200);
    auto io = TVizidAdIO::CreateFromIEBitmap(photo.get());
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = dir.File("photo" + std::to_string(i) + ".jpg");
      io->SaveToFile(name);
      files.push_back(name);
    }
  }
  return files;
}

const std::vector<std::string> kThumbOptions = {"Width=151", "Height=151", "JPEG_Scale=0",
                                                "UseEmbeddedThumbnail=1"};

// One thumbnail read in this process, as the thumbnail view reads it.
bool ThumbInProcess(const std::string& f) {
  TVizidAdIO io;
  TIOParamsVals& p = io.Params();
  p.Width = 151;
  p.Height = 151;
  p.JPEG_Scale = 0;
  p.SetUseEmbeddedThumbnail(true);
  io.LoadFromFileAuto(f);
  return !io.Aborting() && io.IEBitmap()->Width() > 0;
}

// The same thumbnail read in a decoder process; why says what failed.
bool ThumbInDecoder(const std::string& f, std::string& why) {
  TIEDecoderSource source;
  source.FileName = f;
  TIEBitmap image;
  TIOParamsVals params;
  return IELoadInDecoder(source, kThumbOptions, 0, image, params, why) && image.Width() > 0;
}

// This process's CPU seconds.
double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec) +
         (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) * 1e-6;
}

// Counts a row's CPU time per iteration as "cpu_ms": this process's and,
// with decoders, what they spent on its requests (each thread settles its
// last request's decoder with Settle before it ends).
class TRowCpu {
public:
  TRowCpu(benchmark::State& state, bool decoders) : state_(state), decoders_(decoders), self0_(SelfCpuSeconds()) {
    if (decoders_) IESetDecoderRequestHook([this](pid_t pid) { decoderCpu_.Started(pid); });
  }
  ~TRowCpu() {
    if (decoders_) {
      decoderCpu_.Settle();
      IESetDecoderRequestHook(nullptr);
    }
    if (state_.iterations() > 0)
      state_.counters["cpu_ms"] =
          (SelfCpuSeconds() - self0_ + decoderCpu_.Seconds()) * 1000.0 / double(state_.iterations());
  }
  void Settle() {
    if (decoders_) decoderCpu_.Settle();
  }

private:
  benchmark::State& state_;
  bool decoders_;
  double self0_;
  TBenchDecoderCpu decoderCpu_;
};

void BM_FolderThumbsInProcess(benchmark::State& state) {
  const std::vector<std::string>& files = Folder();
  TRowCpu cpu(state, false);
  for (auto _ : state) {
    for (const std::string& f : files) benchmark::DoNotOptimize(ThumbInProcess(f));
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FolderThumbsInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FolderThumbsInDecoders(benchmark::State& state) {
  if (!IEDecoderProcessesAvailable()) {
    state.SkipWithError("no decoder processes");
    return;
  }
  const std::vector<std::string>& files = Folder();
  TRowCpu cpu(state, true);
  for (auto _ : state) {
    for (const std::string& f : files) {
      std::string why;
      if (!ThumbInDecoder(f, why)) {
        state.SkipWithError(why.c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FolderThumbsInDecoders)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

constexpr int kThreads = 5;

// The folder on kThreads threads, each taking the next file; false when a
// load failed.
template <typename Load>
bool LoadOnThreads(const std::vector<std::string>& files, TRowCpu& cpu, Load load) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();)
        if (!load(files[i])) ok = false;
      cpu.Settle();
    });
  for (std::thread& t : threads) t.join();
  return ok;
}

void BM_FolderThumbsParallelInProcess(benchmark::State& state) {
  const std::vector<std::string>& files = Folder();
  TRowCpu cpu(state, false);
  for (auto _ : state) {
    const bool ok = LoadOnThreads(files, cpu, ThumbInProcess);
    if (!ok) {
      state.SkipWithError("a load failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FolderThumbsParallelInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FolderThumbsParallelInDecoders(benchmark::State& state) {
  if (!IEDecoderProcessesAvailable()) {
    state.SkipWithError("no decoder processes");
    return;
  }
  const std::vector<std::string>& files = Folder();
  TRowCpu cpu(state, true);
  for (auto _ : state) {
    const bool ok = LoadOnThreads(files, cpu, [](const std::string& f) {
      std::string why;
      return ThumbInDecoder(f, why);
    });
    if (!ok) {
      state.SkipWithError("a load failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FolderThumbsParallelInDecoders)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
