// A 24 Mpx ie24RGB image (6000 x 4000): rectangle copy, fill, and the raw record
// saved to and loaded from a memory stream, each against memcpy / memset of
// the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"
#include "platform/base/stream.h"

namespace {
constexpr int32_t kW = 6000, kH = 4000;
// 6000 x 4000 x 3 = 72,000,000 pixel bytes, counted without any row padding. The bitmaps and their
// plain peers report throughput from this same figure.
constexpr int64_t kBytes = int64_t{kW} * kH * 3;

// Built on the first call and never freed. Row y is filled with y & 0xFF, so row 257 holds 1s;
// writing every row also touches the pixels before anything is timed.
TIEBitmap& Source() {
  static TIEBitmap* b = [] {
    auto* s = new TIEBitmap();
    s->FileThreshold = int64_t{1} << 40;  // memory, whatever the machine
    s->Allocate(kW, kH, ie24RGB);
    for (int32_t y = 0; y < kH; ++y) std::memset(s->GetScanline(y), y & 0xFF, static_cast<size_t>(s->RowLen()));
    return s;
  }();
  return *b;
}

TIEBitmap& Target() {
  static TIEBitmap* b = [] {
    auto* t = new TIEBitmap();
    t->FileThreshold = int64_t{1} << 40;
    t->Allocate(kW, kH, ie24RGB);
    // Writes the whole target once, so the first timed copy or fill is not the first to touch its
    // memory.
    t->Fill(0);
    return t;
  }();
  return *b;
}

// Index 0 is the block copied from, index 1 the one written to. No other index is valid, and none
// is checked.
std::vector<uint8_t>& Plain(int i) {
  static std::vector<uint8_t> v[2] = {std::vector<uint8_t>(kBytes, 1), std::vector<uint8_t>(kBytes, 0)};
  return v[i];
}

void BM_CopyRectTo(benchmark::State& state) {
  TIEBitmap& s = Source();
  TIEBitmap& d = Target();
  for (auto _ : state) {
    s.CopyRectTo(&d, 0, 0, 0, 0, kW, kH);
    benchmark::DoNotOptimize(d.GetScanline(0));
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_CopyPeerMemcpy(benchmark::State& state) {
  auto& a = Plain(0);
  auto& b = Plain(1);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Fill(benchmark::State& state) {
  TIEBitmap& d = Target();
  int v = 0;
  for (auto _ : state) {
    // The mask keeps the gray within one byte: v = 255 gives 0xFFFFFF and v = 256 gives 0.
    d.Fill(0x010101 * (++v & 0xFF));  // a gray: every byte the same, as memset
    benchmark::DoNotOptimize(d.GetScanline(0));
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_FillPeerMemset(benchmark::State& state) {
  auto& b = Plain(1);
  int v = 0;
  for (auto _ : state) {
    std::memset(b.data(), ++v & 0xFF, b.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_RawSaveLoad(benchmark::State& state) {
  TIEBitmap& s = Source();
  TMemoryStream ms;
  // Room for the pixels plus 4096 bytes for what the record adds to them, set aside before timing.
  ms.SetSize(kBytes + 4096);
  TIEBitmap loaded;
  loaded.FileThreshold = int64_t{1} << 40;
  for (auto _ : state) {
    // Both rewinds are needed: without this one each save would go on after the last record, and
    // without the second the load would start where the save ended.
    ms.SetPosition(0);
    s.SaveRawToStream(&ms);
    ms.SetPosition(0);
    loaded.LoadRawFromStream(&ms);
    benchmark::DoNotOptimize(loaded.GetScanline(0));
  }
  state.SetBytesProcessed(state.iterations() * kBytes * 2);
}

// The same bytes out to a stream-sized block and back into a fresh image-sized block.
void BM_RawPeerMemcpy(benchmark::State& state) {
  auto& a = Plain(0);
  std::vector<uint8_t> stream(kBytes + 4096);
  for (auto _ : state) {
    std::memcpy(stream.data(), a.data(), a.size());
    // Allocated inside the loop on purpose of the comparison: the peer's time includes getting and
    // zeroing a new 72,000,000-byte block each time round.
    std::vector<uint8_t> fresh(kBytes);
    std::memcpy(fresh.data(), stream.data(), a.size());
    benchmark::DoNotOptimize(fresh.data());
  }
  state.SetBytesProcessed(state.iterations() * kBytes * 2);
}
}  // namespace

BENCHMARK(BM_CopyRectTo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPeerMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillPeerMemset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSaveLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPeerMemcpy)->Unit(benchmark::kMillisecond);
