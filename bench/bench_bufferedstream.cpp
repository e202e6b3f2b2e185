// Reading a 64 MB file through the read-ahead wrapper, byte by byte and in 4 KB
// blocks, against the C library's getc_unlocked and fread on the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/iestreams.h"
#include "platform/base/fileutil.h"

namespace {
constexpr int64_t kFileSize = int64_t{64} << 20;

// Made on first use and removed at exit.
const std::string& BufferedBenchFile() {
  static std::string path;
  if (path.empty()) {
    const int fd = CreatePrivateTempFile("", "bench-buffered-", &path);
    std::vector<unsigned char> buf(1 << 20);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(buf.size()))
      (void)!::write(fd, buf.data(), buf.size());
    ::close(fd);
    std::atexit([] { ::unlink(path.c_str()); });
  }
  return path;
}

// The wrapper as a reader gets it: a TStream whose type the compiler cannot
// see (seen through, it would inline the wrapper's own Read and time what no
// reader gets).
TStream& AsReaderSeesIt(TStream& s) {
  TStream* p = &s;
  benchmark::DoNotOptimize(p);
  return *p;
}

// Sums the file's bytes, each taken by next(s, b) from the wrapper as a
// reader sees it.
template <class TNext>
void SumBufferedBytes(benchmark::State& state, TNext next) {
  for (auto _ : state) {
    TFileStream file(BufferedBenchFile(), fmOpenRead);
    TIEBufferedReadStream buffered(file, false, 8192);
    TStream& s = AsReaderSeesIt(buffered);
    uint32_t sum = 0;
    uint8_t b;
    while (next(s, b)) sum += b;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Byte reads as readers make them: ReadByte.
void BM_BufferedStreamByte(benchmark::State& state) {
  SumBufferedBytes(state, [](TStream& s, uint8_t& b) { return s.ReadByte(b); });
}
BENCHMARK(BM_BufferedStreamByte)->Unit(benchmark::kMillisecond);

// One-byte Read calls through the same reference: a virtual call per byte.
void BM_BufferedStreamRead1(benchmark::State& state) {
  SumBufferedBytes(state, [](TStream& s, uint8_t& b) { return s.Read(&b, 1) == 1; });
}
BENCHMARK(BM_BufferedStreamRead1)->Unit(benchmark::kMillisecond);

void BM_GetcUnlocked(benchmark::State& state) {
  for (auto _ : state) {
    FILE* f = std::fopen(BufferedBenchFile().c_str(), "rb");
    uint32_t sum = 0;
    int c;
    while ((c = getc_unlocked(f)) != EOF) sum += static_cast<uint32_t>(c);
    std::fclose(f);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_GetcUnlocked)->Unit(benchmark::kMillisecond);

void BM_BufferedStream4K(benchmark::State& state) {
  std::vector<char> buf(4096);
  for (auto _ : state) {
    TFileStream file(BufferedBenchFile(), fmOpenRead);
    TIEBufferedReadStream buffered(file, false, 8192);
    TStream& s = buffered;
    while (s.Read(buf.data(), 4096) == 4096) benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_BufferedStream4K)->Unit(benchmark::kMillisecond);

void BM_Fread4KPeer(benchmark::State& state) {
  std::vector<char> buf(4096);
  for (auto _ : state) {
    FILE* f = std::fopen(BufferedBenchFile().c_str(), "rb");
    while (std::fread(buf.data(), 1, 4096, f) == 4096) benchmark::DoNotOptimize(buf.data());
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_Fread4KPeer)->Unit(benchmark::kMillisecond);
}  // namespace
