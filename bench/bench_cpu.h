// Processor time of this process and of its waited-for child processes, for
// benchmarks whose work runs partly or wholly in child processes (commands
// started with std::system, decoders isolated in a child). Google
// Benchmark's CPU column counts this process only; a shared machine makes
// wall time noise, so such benchmarks report this sum as the counter
// "cpu_ms" (milliseconds per iteration).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

inline double BenchCpuSecondsWithChildren() {
  auto seconds = [](const rusage& u) {
    return double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec) +
           (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) * 1e-6;
  };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self) + seconds(children);
}

// Measures from construction to destruction and sets the counter then; the
// scope must enclose the benchmark's loop only.
class TBenchCpuCounter {
public:
  explicit TBenchCpuCounter(benchmark::State& state) : state_(state), start_(BenchCpuSecondsWithChildren()) {}
  ~TBenchCpuCounter() {
    if (state_.iterations() > 0)
      state_.counters["cpu_ms"] = (BenchCpuSecondsWithChildren() - start_) * 1000.0 / double(state_.iterations());
  }
  TBenchCpuCounter(const TBenchCpuCounter&) = delete;
  TBenchCpuCounter& operator=(const TBenchCpuCounter&) = delete;

private:
  benchmark::State& state_;
  double start_;
};
