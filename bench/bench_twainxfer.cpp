// A 200 x 200 mm colour scan at 300 dpi (2362 x 2362 pixels, 16 MB) of SANE's
// `test` scanner ("Color pattern"): Acquire(0) by buffered transfer through
// the TWAIN session and the source manager over SANE, into the component's
// bitmap, against a bare loop over the SANE C API (open, options, sane_start,
// sane_read in 64 KiB pieces to the end of the page, close) in the same run.
// Both keep SANE started between scans, as the source manager stays loaded
// between acquisitions; both read every page to its end before it is closed.
// A third case also puts the bare loop's rows into a new 24-bit bitmap per
// scan: the least any way of delivering the scan as an image does (the
// family's large blocks are fresh mappings, whose first writes cost much on
// some machines). The counter cpu_ms is the processor time of the whole
// process (SANE's reader thread included) per scan.
#include <benchmark/benchmark.h>
#include <sane/sane.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_cpu.h"
#include "core/iebitmap.h"
#include "core/iedib.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"
#include "tests/common/sanetest.h"

namespace {

constexpr double kMillimetres = 200, kDpi = 300;
constexpr int kPixels = 2362;  // 200 mm at 300 dpi, as the backend rounds it

// One private SANE configuration (test:0 only) for the whole program: SANE
// reads its folder once per process.
TSaneTestConfig& Config() {
  static TSaneTestConfig* config = new TSaneTestConfig(1);
  return *config;
}

// The options of the scan, by name; fixed-point values as SANE words.
struct TOption {
  const char* name;
  std::string text;  // a string option's value
  SANE_Word word;    // else its word
};
std::vector<TOption> ScanOptions() {
  auto fixed = [](double v) { return SANE_FIX(v); };
  return {{"mode", "Color", 0},
          {"test-picture", "Color pattern", 0},
          {"resolution", "", fixed(kDpi)},
          {"tl-x", "", fixed(0)},
          {"tl-y", "", fixed(0)},
          {"br-x", "", fixed(kMillimetres)},
          {"br-y", "", fixed(kMillimetres)}};
}

void BM_TwainBufferedScan_Color300dpi_200mm(benchmark::State& state) {
  Config();
  IEInitialize();
  {
    TVizidAdIO io;
    TIETWainParams& p = io.TWainParams();
    p.VisibleDialog = false;
    p.BufferedTransfer = true;
    // The source's saved settings select the options ("name=value" lines).
    std::string settings;
    for (const TOption& o : ScanOptions())
      settings += std::string(o.name) + "=" + (o.text.empty() ? std::to_string(o.word) : o.text) + "\n";
    TBenchCpuCounter cpu(state);
    for (auto _ : state) {
      p.SourceSettings.Clear();
      p.SourceSettings.Write(settings.data(), static_cast<int64_t>(settings.size()));
      if (!io.Acquire(0) || io.IEBitmap()->Width() != kPixels || io.IEBitmap()->Height() != kPixels) {
        state.SkipWithError("the scan through the TWAIN session failed");
        break;
      }
    }
  }  // the source manager (and SANE) stop with the component's TWAIN settings
  IEFinalize();
  state.SetBytesProcessed(state.iterations() * int64_t{kPixels} * kPixels * 3);
}

// Sets an option by name; false when it is missing or refused.
bool SetOption(SANE_Handle h, const TOption& o) {
  SANE_Int count = 0;
  if (sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return false;
  for (SANE_Int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (!d || !d->name || std::strcmp(d->name, o.name) != 0) continue;
    if (d->type == SANE_TYPE_STRING) {
      std::vector<char> value(static_cast<size_t>(d->size) + 1, 0);
      std::strncpy(value.data(), o.text.c_str(), static_cast<size_t>(d->size));
      return sane_control_option(h, i, SANE_ACTION_SET_VALUE, value.data(), nullptr) == SANE_STATUS_GOOD;
    }
    SANE_Word w = o.word;
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, nullptr) == SANE_STATUS_GOOD;
  }
  return false;
}

// The bare loop; with a bitmap, the rows also go into a new 24-bit bitmap of
// the family (BGR), as any way of delivering the scan as an image must.
void SaneReadLoop(benchmark::State& state, bool bitmap) {
  Config();
  SANE_Int version = 0;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) {
    state.SkipWithError("SANE did not start");
    return;
  }
  std::vector<SANE_Byte> buffer(65536);
  TBenchCpuCounter cpu(state);
  for (auto _ : state) {
    SANE_Handle h = nullptr;
    if (sane_open("test:0", &h) != SANE_STATUS_GOOD) {
      state.SkipWithError("test:0 did not open");
      break;
    }
    bool ok = true;
    for (const TOption& o : ScanOptions()) ok = ok && SetOption(h, o);
    SANE_Parameters params{};
    int64_t bytes = 0;
    if (ok && sane_start(h) == SANE_STATUS_GOOD && sane_get_parameters(h, &params) == SANE_STATUS_GOOD) {
      TIEBitmap image;
      const size_t stride = static_cast<size_t>(std::max(params.bytes_per_line, 1));
      std::vector<SANE_Byte> row;  // a row split between two reads
      int32_t y = 0;
      if (bitmap) ok = image.Allocate(params.pixels_per_line, params.lines, ie24RGB);
      SANE_Int n = 0;
      SANE_Status st;
      // To the end of the page (the backend's reader must finish before close).
      while ((st = sane_read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n)) == SANE_STATUS_GOOD) {
        bytes += n;
        if (!bitmap || !ok) continue;
        const SANE_Byte* p = buffer.data();
        size_t left = static_cast<size_t>(n);
        while (left > 0 && y < params.lines) {
          const size_t take = std::min(left, stride - row.size());
          if (row.empty() && take == stride) {
            CopyBGRToRGB(image.GetScanline(y++), p, params.pixels_per_line);
          } else {
            row.insert(row.end(), p, p + take);
            if (row.size() == stride) {
              CopyBGRToRGB(image.GetScanline(y++), row.data(), params.pixels_per_line);
              row.clear();
            }
          }
          p += take;
          left -= take;
        }
      }
      ok = ok && st == SANE_STATUS_EOF && (!bitmap || y == params.lines);
    }
    sane_cancel(h);
    sane_close(h);
    if (!ok || params.pixels_per_line != kPixels || bytes != int64_t{kPixels} * kPixels * 3) {
      state.SkipWithError("the bare SANE scan failed");
      break;
    }
  }
  sane_exit();
  state.SetBytesProcessed(state.iterations() * int64_t{kPixels} * kPixels * 3);
}

void BM_TwainBufferedScan_Color300dpi_200mm_SaneRead(benchmark::State& state) { SaneReadLoop(state, false); }
void BM_TwainBufferedScan_Color300dpi_200mm_SaneReadIntoBitmap(benchmark::State& state) { SaneReadLoop(state, true); }

BENCHMARK(BM_TwainBufferedScan_Color300dpi_200mm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_TwainBufferedScan_Color300dpi_200mm_SaneRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_TwainBufferedScan_Color300dpi_200mm_SaneReadIntoBitmap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
