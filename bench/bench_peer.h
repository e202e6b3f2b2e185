// Peers that run in another process (Pillow under /usr/bin/python3): the
// command prints the seconds its measured work took, or a negative number when
// the peer's library is missing, and that becomes the iteration's manual time.
#pragma once
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

// False, with the benchmark skipped, when the peer cannot run.
inline bool TimePeerCommand(benchmark::State& state, const std::string& command,
                            const char* missing = "python3 with Pillow is not available") {
  for (auto _ : state) {
    FILE* p = popen(command.c_str(), "r");
    double seconds = -1;
    if (p) {
      if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
      pclose(p);
    }
    if (seconds < 0) {
      state.SkipWithError(missing);
      return false;
    }
    state.SetIterationTime(seconds);
  }
  return true;
}

// Where a benchmark keeps an input file it makes on first use:
// /tmp/lumaris_bench_<name>_<pid><suffix>.
inline std::string BenchInputPath(const std::string& name, const std::string& suffix) {
  return "/tmp/lumaris_bench_" + name + "_" + std::to_string(getpid()) + suffix;
}

// True when an earlier benchmark of the run already made the file at path.
inline bool BenchInputExists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// Times a Pillow script: the imports (sys, time and PIL's Image; -1 printed
// when Pillow is missing), then body, run by /usr/bin/python3 with args as
// sys.argv[1:]. The body prints the seconds of its measured work. The script
// is written under name and removed afterwards.
inline bool TimePillowScript(benchmark::State& state, const std::string& name, const std::string& body,
                             const std::string& args) {
  const std::string path = BenchInputPath(name, ".py");
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    state.SkipWithError("cannot write the script");
    return false;
  }
  std::fputs(
      "import sys,time\n"
      "try:\n"
      " from PIL import Image\n"
      "except Exception:\n"
      " print(-1); sys.exit(0)\n",
      f);
  std::fputs(body.c_str(), f);
  std::fclose(f);
  const bool ran = TimePeerCommand(state, "/usr/bin/python3 " + path + (args.empty() ? "" : " " + args));
  std::remove(path.c_str());
  return ran;
}

// Pillow's whole read of the file at path (Image.open and load), timed in a
// python3 child for every iteration; then the file is removed (the peer runs
// after ours, which made it).
inline void TimePillowOpenLoad(benchmark::State& state, const std::string& path) {
  TimePeerCommand(state,
                  "/usr/bin/python3 -c \"import sys,time\ntry:\n from PIL import Image\nexcept Exception:\n print(-1); "
                  "sys.exit(0)\nt=time.perf_counter(); im=Image.open(sys.argv[1]); im.load(); "
                  "print(time.perf_counter()-t)\" " +
                      path);
  std::remove(path.c_str());
}
