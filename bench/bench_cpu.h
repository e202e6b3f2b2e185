// Processor time of this process and of its waited-for child processes, for
// benchmarks whose work runs partly or wholly in child processes (commands
// started with std::system, decoders isolated in a child). Google
// Benchmark's CPU column counts this process only; a shared machine makes
// wall time noise, so such benchmarks report this sum as the counter
// "cpu_ms" (milliseconds per iteration).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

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

// A process's CPU seconds from /proc/PID/stat (0 when it cannot be read), in
// whole clock ticks.
inline double BenchProcessCpuSeconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* at = std::strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  if (!at || std::sscanf(at + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &utime, &stime) != 2)
    return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The CPU time decoders spent on this process's requests: each request's
// decoder is noted as the request goes (IESetDecoderRequestHook, on the
// requesting thread) and what it spent is added when the next request of
// that thread goes or the counting ends (Add, on the same thread). A
// decoder counts in whole clock ticks, so a request's own share is rounded;
// over many requests the sum holds.
class TBenchDecoderCpu {
public:
  // Called as a request goes, with its decoder.
  void Started(pid_t pid) {
    Settle();
    Current().pid = pid;
    Current().at = BenchProcessCpuSeconds(pid);
  }
  // Adds what the thread's last request's decoder spent since it started.
  void Settle() {
    TLast& last = Current();
    if (last.pid > 0) {
      const double now = BenchProcessCpuSeconds(last.pid);
      if (now >= last.at) AddSeconds(now - last.at);
    }
    last = TLast{};
  }
  double Seconds() const { return micros_.load() * 1e-6; }

private:
  struct TLast {
    pid_t pid = -1;
    double at = 0;
  };
  static TLast& Current() {
    thread_local TLast last;
    return last;
  }
  void AddSeconds(double s) { micros_.fetch_add(static_cast<long long>(s * 1e6)); }
  std::atomic<long long> micros_{0};
};
