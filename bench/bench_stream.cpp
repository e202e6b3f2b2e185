// Reading a file through the file stream against the C library's buffered reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/decoderstart.h"
#include "bench/bench_harness.h"
#include "platform/base/fileutil.h"
#include "platform/base/stream.h"

namespace {
std::string g_benchFile;  // made on first use, removed by main

const std::string& BenchFile() {
  if (g_benchFile.empty()) {
    const int fd = CreatePrivateTempFile("", "bench-", &g_benchFile);
    std::vector<char> buf(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) (void)!::write(fd, buf.data(), buf.size());
    ::close(fd);
  }
  return g_benchFile;
}

void BM_FileStream4K(benchmark::State& state) {
  std::vector<char> buf(4096);
  for (auto _ : state) {
    TFileStream f(BenchFile(), fmOpenRead);
    while (f.Read(buf.data(), 4096) == 4096) {}
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * (16 << 20));
}
BENCHMARK(BM_FileStream4K);

void BM_Fread4K(benchmark::State& state) {
  std::vector<char> buf(4096);
  for (auto _ : state) {
    FILE* f = std::fopen(BenchFile().c_str(), "rb");
    while (std::fread(buf.data(), 1, 4096, f) == 4096) {}
    std::fclose(f);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * (16 << 20));
}
BENCHMARK(BM_Fread4K);
}  // namespace

// The one main of the benchmark program (every bench/*.cpp links into it).
int main(int argc, char** argv) {
  // First, before any thread: the decoder processes the program's loads use.
  StartProgramDecoders(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  BenchRunCleanups();
  benchmark::Shutdown();
  if (!g_benchFile.empty()) ::unlink(g_benchFile.c_str());
  return 0;
}
