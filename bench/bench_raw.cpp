// Decoding a 24-megapixel DNG (6000 x 4000, 16-bit RGGB, uncompressed) at full
// and at half size as whole commands: imgtool reading it into a 48-bit image
// (our camera raw reader over LibRaw, then our output stage) and writing a
// PAM, against dcraw_emu -q 0 -4 (and -h) writing its PPM, each started as a
// process in the same run (manual time; the counter cpu_ms is the processor
// time of the command, which both spread over several threads). The file is
// made once by the tests' DNG script.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_cpu.h"

namespace {

std::string Base() { return "/tmp/lumaris_bench_raw_" + std::to_string(getpid()); }

std::string ExeDir() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/'));
}

// The DNG, made on first use; "" when python3 with numpy or the script is missing.
std::string File() {
  const std::string out = Base() + ".dng";
  if (std::ifstream(out).good()) return out;
  const std::string script = ExeDir() + "/../../tests/data/raw/make_dng.py";
  const int rc = std::system(("/usr/bin/python3 " + script + " " + out + " 6000 4000 --preview 1024 683 >/dev/null 2>&1").c_str());
  return rc == 0 ? out : std::string();
}

void TimeCommand(benchmark::State& state, const std::string& cmd) {
  TBenchCpuCounter cpu(state);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void Ours(benchmark::State& state, bool half) {
  const std::string f = File();
  if (f.empty()) return state.SkipWithError("python3 with numpy is not available");
  TimeCommand(state, ExeDir() + "/../tools/imgtool dump " + f + " " + Base() + ".pam IsNativePixelFormat=1" +
                         (half ? " RAW_HalfSize=1" : "") + " >/dev/null 2>&1");
  std::remove((Base() + ".pam").c_str());
}

void Peer(benchmark::State& state, bool half) {
  const std::string f = File();
  if (f.empty()) return state.SkipWithError("python3 with numpy is not available");
  if (std::system("command -v dcraw_emu >/dev/null 2>&1") != 0) return state.SkipWithError("dcraw_emu is missing");
  TimeCommand(state, std::string("dcraw_emu -q 0 -4") + (half ? " -h" : "") + " -Z " + Base() + ".ppm " + f +
                         " >/dev/null 2>&1");
  std::remove((Base() + ".ppm").c_str());
}

void BM_RawDecode_24MP(benchmark::State& state) { Ours(state, false); }
void BM_RawDecode_24MP_dcraw_emu(benchmark::State& state) { Peer(state, false); }
void BM_RawDecodeHalf_24MP(benchmark::State& state) { Ours(state, true); }
void BM_RawDecodeHalf_24MP_dcraw_emu(benchmark::State& state) { Peer(state, true); }

// Removes the DNG when the program ends.
struct Cleanup {
  ~Cleanup() { std::remove((Base() + ".dng").c_str()); }
} g_cleanup;

}  // namespace

BENCHMARK(BM_RawDecode_24MP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawDecode_24MP_dcraw_emu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawDecodeHalf_24MP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawDecodeHalf_24MP_dcraw_emu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
