// Reading the parameters of 200 camera-like JPEGs (6 megapixels, EXIF from
// exiftool) with ParamsFromFile against Pillow's lazy Image.open(f).size, in
// the same run. The files are hard links to one file made once with
// ImageMagick and exiftool in a scratch folder, so both sides read the same
// cached bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_harness.h"
#include "bench/bench_peer.h"
#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"
#include "tests/common/ppm.h"

namespace {

constexpr int kFiles = 200;

std::string Folder() { return "/tmp/lumaris_bench_params_" + std::to_string(getpid()); }

// The files, made on first use; empty when a tool is missing.
const std::vector<std::string>& Files() {
  static std::vector<std::string> files;
  static bool tried = false;
  if (tried) return files;
  tried = true;
  const std::string dir = Folder();
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return files;
  // Kept for every repetition of both halves, removed at the end of the run.
  BenchAtEnd([dir] { std::system(("rm -rf " + dir).c_str()); });
  const std::string ppm = dir + "/photo.ppm", base = dir + "/base.jpg";
  auto photo = SyntheticPhoto(3000, 2000);
  if (!WritePPM(*photo, ppm)) return files;
  const std::string make =
      "convert " + ppm + " -quality 90 -sampling-factor 2x2 " + base +
      " && exiftool -q -overwrite_original -Make=Camera -Model=Model -DateTimeOriginal='2024:05:01 10:00:00'"
      " -ISO=200 -ExposureTime=1/125 -FNumber=5.6 -FocalLength=35 -XResolution=300 -YResolution=300"
      " -ResolutionUnit=inches -Orientation#=1 " + base + " >/dev/null 2>&1";
  const int rc = std::system(make.c_str());
  std::remove(ppm.c_str());
  if (rc != 0) return files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string f = dir + "/img" + std::to_string(1000 + i) + ".jpg";
    if (link(base.c_str(), f.c_str()) != 0) return files;
    files.push_back(f);
  }
  return files;
}

void BM_ParamsFromFile_200Jpegs(benchmark::State& state) {
  const std::vector<std::string>& files = Files();
  if (files.empty()) {
    state.SkipWithError("ImageMagick or exiftool is not available to make the files");
    return;
  }
  IEInitialize();  // the format registry (left up for the program's life)
  TVizidAdIO io;
  for (auto _ : state) {
    for (const std::string& f : files) {
      io.ParamsFromFile(f);
      if (io.Params().Width != 3000) state.SkipWithError("a file could not be read");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ParamsFromFile_200Jpegs_Pillow(benchmark::State& state) {
  const std::vector<std::string>& files = Files();
  if (files.empty()) {
    state.SkipWithError("ImageMagick or exiftool is not available to make the files");
    return;
  }
  const std::string cmd = "/usr/bin/python3 -c \"import sys,glob,time\nfrom PIL import Image\n"
                          "fs=sorted(glob.glob(sys.argv[1]+'/img*.jpg'))\n"
                          "t=time.perf_counter()\nfor f in fs:\n  Image.open(f).size\n"
                          "print(time.perf_counter()-t)\" " + Folder() + " 2>/dev/null";
  TimePeerCommand(state, cmd);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_ParamsFromFile_200Jpegs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParamsFromFile_200Jpegs_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
