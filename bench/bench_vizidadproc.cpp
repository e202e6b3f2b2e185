// One undo step of a 24-megapixel ie24RGB image in memory: SaveUndo (a copy
// into a new temporary file) and Undo with a redo step (the current image into
// a second new temporary file, then the saved copy back), against the same
// two writes and one read with write(2) and read(2): the image's bytes into
// two new temporary files, then the first one's back into the image, in the
// same run. The files stay in the page cache.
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

// A new unlinked temporary file, as each undo copy gets; -1 when none can be made.
int NewTempFile() {
  std::string path = "/tmp/lumaris-bench-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

void BM_UndoStep24Mpx_WriteRead(benchmark::State& state) {
  auto image = MakeImage();
  const int64_t len = image->RowLen();
  for (auto _ : state) {
    // The undo copy and the redo copy out, a row at a time as the bitmap
    // holds them, then the undo copy back in.
    const int undo = NewTempFile(), redo = NewTempFile();
    bool ok = undo >= 0 && redo >= 0;
    for (int32_t y = 0; ok && y < kHeight; ++y) ok = write(undo, image->GetScanline(y), static_cast<size_t>(len)) == len;
    for (int32_t y = 0; ok && y < kHeight; ++y) ok = write(redo, image->GetScanline(y), static_cast<size_t>(len)) == len;
    ok = ok && lseek(undo, 0, SEEK_SET) == 0;
    for (int32_t y = 0; ok && y < kHeight; ++y) ok = read(undo, image->GetScanline(y), static_cast<size_t>(len)) == len;
    if (undo >= 0) close(undo);
    if (redo >= 0) close(redo);
    if (!ok) {
      state.SkipWithError("write or read failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * len * kHeight);
}

BENCHMARK(BM_UndoStep24Mpx)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UndoStep24Mpx_WriteRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
}  // namespace
