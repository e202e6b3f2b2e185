// One undo step of a 24-megapixel ie24RGB image in memory: SaveUndo (a copy
// into a temporary file) and Undo with a redo step (the current image into a
// second temporary file, then the saved copy back), against writing the
// image's bytes to a temporary file with write(2) and reading them back with
// read(2) in the same run. Both stay in the page cache between iterations.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "processing/vizidadproc.h"

namespace {
constexpr int32_t kWidth = 6000, kHeight = 4000;  // 24,000,000 pixels

std::unique_ptr<TIEBitmap> MakeImage() {
  IEFileThresholdOverride = int64_t{1} << 50;
  auto b = std::make_unique<TIEBitmap>(kWidth, kHeight, ie24RGB);
  IEFileThresholdOverride = -1;
  for (int32_t y = 0; y < b->Height(); ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int64_t i = 0; i < b->RowLen(); ++i) row[i] = static_cast<uint8_t>(i + y);
  }
  return b;
}

void BM_UndoStep24Mpx(benchmark::State& state) {
  auto image = MakeImage();
  if (image->IsEmpty() || image->Location() != ieMemory) {
    state.SkipWithError("the image could not be had in memory");
    return;
  }
  auto proc = TVizidAdProc::CreateFromIEBitmap(image.get());
  for (auto _ : state) {
    proc->SaveUndo(ieuImage);
    proc->Undo(true);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * image->RowLen() * kHeight);
}

void BM_UndoStep24Mpx_WriteRead(benchmark::State& state) {
  auto image = MakeImage();
  const int64_t len = image->RowLen();
  std::string path = "/tmp/lumaris-bench-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  unlink(path.c_str());
  std::vector<uint8_t> back(static_cast<size_t>(len));
  for (auto _ : state) {
    // The rows out, then back in, a row at a time as the bitmap holds them.
    bool ok = lseek(fd, 0, SEEK_SET) == 0;
    for (int32_t y = 0; ok && y < kHeight; ++y) ok = write(fd, image->GetScanline(y), static_cast<size_t>(len)) == len;
    ok = ok && lseek(fd, 0, SEEK_SET) == 0;
    for (int32_t y = 0; ok && y < kHeight; ++y) ok = read(fd, image->GetScanline(y), static_cast<size_t>(len)) == len;
    if (!ok) {
      state.SkipWithError("write or read failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * len * kHeight);
}

BENCHMARK(BM_UndoStep24Mpx)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UndoStep24Mpx_WriteRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
}  // namespace
