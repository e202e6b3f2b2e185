// Decoding a 512 x 512 16-bit lossless JPEG DICOM frame, ours against dcmtk's
// dcmdjpeg in the same run (manual time).
// - Whole commands: imgtool reading it against dcmdjpeg decompressing it, each
//   started as a process; mostly the two programs' start-up.
// - The decode itself: our reader on the file's bytes in memory, against
//   dcmdjpeg's time on the compressed file less its time on the native one in
//   the same iteration (same start-up, parsing and output; the difference is
//   the decompression).
// The files are made once: a native file written here, compressed by
// dcmcjpeg +el.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/bench_imgtool.h"
#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/iedicom.h"
#include "tests/common/ppm.h"

namespace {

std::string Base() { return "/tmp/lumaris_bench_dicom_" + std::to_string(getpid()); }

// The native file, made on first use.
std::string NativeFile() {
  const std::string native = Base() + "-native.dcm";
  if (!std::ifstream(native).good()) {
    auto photo = SyntheticPhoto(512, 512);
    std::string b(128, '\0');
    b += "DICM";
    auto u16 = [&](uint16_t v) { b += char(v & 255), b += char(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
    auto text = [&](uint16_t g, uint16_t e, const char* vr, std::string t) {
      if (t.size() % 2) t += '\0';
      u16(g), u16(e), b += vr, u16(uint16_t(t.size())), b += t;
    };
    auto us = [&](uint16_t g, uint16_t e, uint16_t v) { u16(g), u16(e), b += "US", u16(2), u16(v); };
    text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
    text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    text(0x0008, 0x0018, "UI", "1.2.3.4.5");
    us(0x0028, 0x0002, 1);
    text(0x0028, 0x0004, "CS", "MONOCHROME2");
    us(0x0028, 0x0010, 512);
    us(0x0028, 0x0011, 512);
    us(0x0028, 0x0100, 16);
    us(0x0028, 0x0101, 16);
    us(0x0028, 0x0102, 15);
    us(0x0028, 0x0103, 0);
    u16(0x7FE0), u16(0x0010), b += "OW", u16(0), u32(512 * 512 * 2);
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 512; ++x) {
        const TRGB p = photo->GetPixelRGB(x, y);
        u16(uint16_t(p.g * 256 + p.r));
      }
    std::ofstream(native, std::ios::binary) << b;
  }
  return native;
}

// The compressed file, made on first use; "" when dcmtk is missing.
std::string File() {
  const std::string out = Base() + ".dcm";
  if (std::ifstream(out).good()) return out;
  const int rc = std::system(("dcmcjpeg +el " + NativeFile() + " " + out + " >/dev/null 2>&1").c_str());
  return rc == 0 ? out : std::string();
}

double Seconds(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void TimeCommand(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void BM_DicomLosslessDecode_512x512x16(benchmark::State& state) {
  const std::string f = File();
  if (f.empty()) return state.SkipWithError("dcmtk is not available");
  TimeCommand(state, BenchImgtool() + " dump " + f + " " + Base() + ".pam >/dev/null 2>&1");
  std::remove((Base() + ".pam").c_str());
}

void BM_DicomLosslessDecode_512x512x16_dcmdjpeg(benchmark::State& state) {
  const std::string f = File();
  if (f.empty()) return state.SkipWithError("dcmtk is not available");
  TimeCommand(state, "dcmdjpeg " + f + " " + Base() + "-out.dcm >/dev/null 2>&1");
  // The last benchmark of the file: the scratch files go.
  for (const std::string& p : {Base() + "-out.dcm", f, NativeFile()}) std::remove(p.c_str());
}

// Our reader alone, on the compressed file's bytes in memory.
void BM_DicomLosslessDecodeOnly_512x512x16(benchmark::State& state) {
  const std::string f = File();
  if (f.empty()) return state.SkipWithError("dcmtk is not available");
  std::ifstream in(f, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    TIOParamsVals params;
    TIEBitmap bitmap;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadDICOMStream(s, params, &bitmap, false, progress);
    if (aborting.load() || bitmap.Width() != 512) return state.SkipWithError("the frame did not decode");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// dcmdjpeg's decompression: the compressed file's command less the native
// file's (which dcmdjpeg only reads and writes again).
void BM_DicomLosslessDecodeOnly_512x512x16_dcmdjpeg(benchmark::State& state) {
  const std::string f = File();
  if (f.empty()) return state.SkipWithError("dcmtk is not available");
  const std::string out = " " + Base() + "-out.dcm >/dev/null 2>&1";
  for (auto _ : state) {
    const double compressed = Seconds("dcmdjpeg " + f + out);
    const double native = Seconds("dcmdjpeg " + NativeFile() + out);
    if (compressed < 0 || native < 0) return state.SkipWithError("dcmdjpeg failed");
    state.SetIterationTime(std::max(compressed - native, 1e-6));
  }
  std::remove((Base() + "-out.dcm").c_str());
}

}  // namespace

BENCHMARK(BM_DicomLosslessDecodeOnly_512x512x16)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_DicomLosslessDecodeOnly_512x512x16_dcmdjpeg)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
BENCHMARK(BM_DicomLosslessDecode_512x512x16)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DicomLosslessDecode_512x512x16_dcmdjpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
