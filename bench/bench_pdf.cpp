// PDF page writer: 20 JPEG pages of A4 at 300 dpi (2480 x 3508 RGB, quality
// 80) into one file, against ImageMagick's convert writing the same pages from
// PPM files with -compress jpeg in the same run (its "pdf" coder is closed by
// the system's security policy; "pdfa" is the same writer with PDF/A
// metadata). The policy's pixel-cache limits (1 GiB of disk) hold about 17
// such pages per run, so the peer writes its 20 pages as two files of 10.
// And 100 uncompressed pages of that size into a counting stream,
// reporting the peak resident memory during the document: each page's data
// waits in a temporary file, so the peak stays near one page.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "formats/iepdffilt.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "tests/common/testutil.h"

namespace {

constexpr int32_t kWidth = 2480, kHeight = 3508;

TIEBitmap& A4Photo() {
  static std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(kWidth, kHeight);
  return *photo;
}

// Peak resident set since the last reset, in bytes (0 when unknown).
int64_t PeakResident() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmHWM:") {
      int64_t kb = 0;
      f >> kb;
      return kb * 1024;
    }
    f.ignore(1 << 16, '\n');
  }
  return 0;
}

void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_PdfJpegPages20(benchmark::State& state) {
  TIEBitmap& photo = A4Photo();
  TempDir dir;
  for (auto _ : state) {
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    TIOParamsVals params;
    params.PDF_Compression = 4;
    params.JPEG_Quality = 80;
    TIEPDFDocument* doc = PDFCreateDocument();
    for (int i = 0; i < 20; ++i) PDFAddImagePage(doc, photo, params, progress);
    TFileStream out(dir.File("out.pdf"), fmCreate);
    PDFSaveDocument(doc, out, params, progress);
    if (aborting) state.SkipWithError("the document failed");
  }
}
BENCHMARK(BM_PdfJpegPages20)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PdfJpegPages20_ImageMagick(benchmark::State& state) {
  TempDir dir;
  if (!HaveTool("/usr/bin/convert") || !WritePPM(A4Photo(), dir.File("p00.ppm"))) {
    state.SkipWithError("convert is not available");
    return;
  }
  for (int i = 1; i < 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d.ppm", i);
    if (symlink(dir.File("p00.ppm").c_str(), dir.File(name).c_str()) != 0) state.SkipWithError("no symlink");
  }
  const std::string cmd = "cd " + ShellQuote(dir.Path()) +
                          " && /usr/bin/convert p0*.ppm -quality 80 -compress jpeg pdfa:a.pdf 2>/dev/null"
                          " && /usr/bin/convert p1*.ppm -quality 80 -compress jpeg pdfa:b.pdf 2>/dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = RunTool(cmd);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (status != 0) state.SkipWithError("convert failed");
    state.SetIterationTime(took.count());
  }
}
BENCHMARK(BM_PdfJpegPages20_ImageMagick)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_PdfPlainPages100(benchmark::State& state) {
  TIEBitmap& photo = A4Photo();
  int64_t peak = 0, size = 0;
  for (auto _ : state) {
    ResetPeakResident();
    const int64_t base = PeakResident();
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    TIOParamsVals params;
    params.PDF_Compression = 0;
    TIEPDFDocument* doc = PDFCreateDocument();
    for (int i = 0; i < 100; ++i) PDFAddImagePage(doc, photo, params, progress);
    TNulStream out;
    PDFSaveDocument(doc, out, params, progress);
    if (aborting) state.SkipWithError("the document failed");
    peak = PeakResident() - base;
    size = out.Size();
  }
  state.counters["peak_MB_above_start"] = static_cast<double>(peak) / (1 << 20);
  state.counters["file_MB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_PdfPlainPages100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
