#include "app/PageCompose.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/iebitmap.h"
#include "processing/ieresample.h"

namespace {

// About this much colour a band of rows takes (a few rows of a very wide
// image): under the size for which a block is mapped from the system rather
// than taken from the heap.
constexpr int64_t kBandBytes = int64_t{768} << 10;

int32_t BandRows(int32_t width, int32_t height) {
  const int64_t row = std::max<int64_t>(1, int64_t{width} * 3);
  return static_cast<int32_t>(std::clamp<int64_t>(kBandBytes / row, 1, height));
}

bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// Where the rows of source (and of its alpha plane) are: addresses taken once,
// for readers on several threads, or fetched one at a time from a file.
struct TSourceRows {
  explicit TSourceRows(TIEBitmap& source) : Source(source) {
    File = source.Location() == ieFile;
    Alpha = source.HasAlphaChannel() ? source.GetAlphaChannel() : nullptr;
    Bytes = (int64_t{source.Width()} * source.BitCount() + 7) / 8;
    if (File) return;
    const int32_t h = source.Height();
    Rows.resize(static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y) Rows[static_cast<size_t>(y)] = source.GetScanline(y);
    if (Alpha) {
      AlphaRows.resize(static_cast<size_t>(h));
      for (int32_t y = 0; y < h; ++y) AlphaRows[static_cast<size_t>(y)] = Alpha->GetScanline(y);
    }
  }
  const uint8_t* Row(int32_t y) { return File ? Source.GetScanline(y) : Rows[static_cast<size_t>(y)]; }
  const uint8_t* AlphaRow(int32_t y) { return File ? Alpha->GetScanline(y) : AlphaRows[static_cast<size_t>(y)]; }

  TIEBitmap& Source;
  TIEBitmap* Alpha = nullptr;
  bool File = false;
  int64_t Bytes = 0;
  std::vector<const uint8_t*> Rows, AlphaRows;
};

// Rows first .. first + count - 1 of the source as ie24RGB in band, its alpha
// merged over background: what converting the whole image and merging its
// plane gives those rows (each pixel is converted on its own). part holds
// the rows as stored on their way (both kept for the next band: a block
// mapped and given back for each band would hold the address space's lock
// for every thread of the program, the GUI thread's included).
bool MakeBand(TSourceRows& rows, int32_t first, int32_t count, TColor background, TIEBitmap& part, TIEBitmap& band) {
  TIEBitmap& source = rows.Source;
  const int32_t w = source.Width();
  part.SetLocation(ieMemory);
  if (part.Width() != w || part.Height() != count || part.PixelFormat() != source.PixelFormat() || part.IsEmpty())
    if (!part.Allocate(w, count, source.PixelFormat()) || part.Width() != w || part.Height() != count) return false;
  source.CopyPaletteTo(&part);
  for (int32_t y = 0; y < count; ++y) {
    const uint8_t* from = rows.Row(first + y);
    uint8_t* to = part.GetScanline(y);
    if (!from || !to) return false;
    std::memcpy(to, from, static_cast<size_t>(rows.Bytes));
  }
  if (rows.Alpha) {
    TIEBitmap* plane = part.GetAlphaChannel();
    if (!plane) return false;
    for (int32_t y = 0; y < count; ++y) {
      const uint8_t* from = rows.AlphaRow(first + y);
      uint8_t* to = plane->GetScanline(y);
      if (!from || !to) return false;
      std::memcpy(to, from, static_cast<size_t>(w));
    }
    plane->Full = false;
  }
  band.SetLocation(ieMemory);
  band.ValueMin = source.ValueMin;
  band.ValueMax = source.ValueMax;
  band.DitherMethod = source.DitherMethod;
  band.PaletteColorCount = source.PaletteColorCount;
  if (band.HasAlphaChannel()) band.RemoveAlphaChannel(false);
  if (band.Width() != w || band.Height() != count || band.PixelFormat() != ie24RGB || band.IsEmpty())
    if (!band.Allocate(w, count, ie24RGB) || band.Width() != w || band.Height() != count) return false;
  if (!band.CopyAndConvertFormat(&part)) return false;
  if (band.HasAlphaChannel()) band.RemoveAlphaChannel(true, background);
  return true;
}

// The fast linear filter works row by row across, then down from those rows:
// the rows across are made band by band, each band's as the filter makes
// them (the same width, no change down), and the second run only goes down.
bool FastLinearInBands(TSourceRows& rows, TIEBitmap& target, TColor background, const std::atomic<bool>* cancel,
                       const std::function<void(int)>& progress) {
  TIEBitmap& source = rows.Source;
  const int32_t sw = source.Width(), sh = source.Height(), dw = target.Width();
  TIEBitmap across;
  across.SetLocation(ieMemory);
  if (!across.Allocate(dw, sh, ie24RGB) || across.Width() != dw || across.Height() != sh) return false;
  const int32_t step = BandRows(sw, sh);
  TIEBitmap stored, band, part;
  int last = -1;
  for (int32_t first = 0; first < sh; first += step) {
    if (Cancelled(cancel)) return false;
    const int32_t count = std::min(step, sh - first);
    if (!MakeBand(rows, first, count, background, stored, band)) return false;
    part.SetLocation(ieMemory);
    if (part.Width() != dw || part.Height() != count || part.IsEmpty())
      if (!part.Allocate(dw, count, ie24RGB) || part.Width() != dw || part.Height() != count) return false;
    if (!ResampleBitmap(&band, &part, rfFastLinear, nullptr, nullptr)) return false;
    for (int32_t y = 0; y < count; ++y)
      std::memcpy(across.GetScanline(first + y), part.GetScanline(y), static_cast<size_t>(dw) * 3);
    const int per = static_cast<int>(int64_t{first + count} * 90 / sh);
    if (progress && per != last) progress(last = per);
  }
  stored.FreeImage(true);
  band.FreeImage(true);
  part.FreeImage(true);
  if (Cancelled(cancel)) return false;
  if (!ResampleBitmap(&across, &target, rfFastLinear, nullptr, nullptr)) return false;
  if (progress) progress(100);
  return true;
}

// A kernel filter takes the source's rows one at a time: each of its workers
// converts the band of rows it is at into its own scratch.
bool KernelInBands(TSourceRows& rows, TIEBitmap& target, TResampleFilter filter, TColor background,
                   const std::atomic<bool>* cancel, const std::function<void(int)>& progress) {
  TIEBitmap& source = rows.Source;
  const int32_t sw = source.Width(), sh = source.Height();
  const int32_t step = BandRows(sw, sh);
  const size_t rowBytes = static_cast<size_t>(sw) * 3;
  std::atomic<bool> failed{false};
  TIEAccessModeScope writeScope(&target, iemWrite);
  const bool targetFile = target.Location() == ieFile;
  std::vector<uint8_t*> targetRows;
  if (!targetFile) {
    targetRows.resize(static_cast<size_t>(target.Height()));
    for (int32_t j = 0; j < target.Height(); ++j) targetRows[static_cast<size_t>(j)] = target.GetScanline(j);
  }
  TResampleRows io;
  io.SourceWidth = sw;
  io.SourceHeight = sh;
  io.OutputWidth = target.Width();
  io.OutputHeight = target.Height();
  io.Channels = 3;
  io.SampleBytes = 1;
  io.SourceOnOneThread = rows.File;
  // The scratch holds the band's first row and count, then its rows.
  constexpr size_t kHead = 2 * sizeof(int32_t);
  io.SourceRow = [&](int32_t y, std::vector<uint8_t>& scratch) -> const uint8_t* {
    if (failed.load(std::memory_order_relaxed) || Cancelled(cancel)) return nullptr;
    int32_t first = -1, count = 0;
    if (scratch.size() >= kHead) {
      std::memcpy(&first, scratch.data(), sizeof first);
      std::memcpy(&count, scratch.data() + sizeof first, sizeof count);
    }
    if (y < first || y >= first + count) {
      first = y;
      count = std::min(step, sh - y);
      try {
        TIEBitmap part, band;
        if (!MakeBand(rows, first, count, background, part, band)) throw std::bad_alloc();
        scratch.resize(kHead + rowBytes * static_cast<size_t>(count));
        for (int32_t r = 0; r < count; ++r)
          std::memcpy(scratch.data() + kHead + rowBytes * static_cast<size_t>(r), band.GetScanline(r), rowBytes);
      } catch (const std::bad_alloc&) {
        failed = true;
        scratch.clear();
        return nullptr;
      }
      std::memcpy(scratch.data(), &first, sizeof first);
      std::memcpy(scratch.data() + sizeof first, &count, sizeof count);
    }
    return scratch.data() + kHead + rowBytes * static_cast<size_t>(y - first);
  };
  io.TargetThreadSafe = !targetFile;
  io.TargetRow = [&](int32_t j) { return targetFile ? target.GetScanline(j) : targetRows[static_cast<size_t>(j)]; };
  TIEProgressEvent event;
  if (progress) {
    auto last = std::make_shared<int>(-1);
    event = [&progress, last](TObject*, int per) {
      if (per != *last) progress(*last = per);
    };
  }
  const bool ok = ResampleTwoPass(io, filter, nullptr, event);
  return ok && !failed && !Cancelled(cancel);
}

}  // namespace

bool ResamplePicture(TIEBitmap& source, TIEBitmap& target, int32_t width, int32_t height, TResampleFilter filter,
                     TColor background, const std::atomic<bool>* cancel, const std::function<void(int)>& progress) {
  if (source.Width() < 1 || source.Height() < 1 || width < 1 || height < 1) return false;
  if (target.HasAlphaChannel()) target.RemoveAlphaChannel(false);
  if (!target.Allocate(width, height, ie24RGB) || target.Width() != width || target.Height() != height) return false;
  bool ok = false;
  try {
    if (source.PixelFormat() == ie24RGB && !source.HasAlphaChannel()) {
      // Colour already: straight into the target.
      TIEProgressEvent event;
      if (progress) event = [&progress](TObject*, int per) { progress(per); };
      ok = ResampleBitmap(&source, &target, filter, nullptr, event);
    } else if (source.Width() == width && source.Height() == height) {
      TSourceRows rows(source);
      TIEBitmap part, band;
      const int32_t step = BandRows(width, height);
      ok = true;
      for (int32_t first = 0; ok && first < height; first += step) {
        const int32_t count = std::min(step, height - first);
        ok = !Cancelled(cancel) && MakeBand(rows, first, count, background, part, band);
        for (int32_t y = 0; ok && y < count; ++y)
          std::memcpy(target.GetScanline(first + y), band.GetScanline(y), static_cast<size_t>(width) * 3);
      }
    } else if (filter == rfFastLinear) {
      TSourceRows rows(source);
      ok = FastLinearInBands(rows, target, background, cancel, progress);
    } else if (filter >= rfTriangle && filter <= rfLinear) {
      TSourceRows rows(source);
      ok = KernelInBands(rows, target, filter, background, cancel, progress);
    } else {
      // The other filters read the image whole: a colour copy of it.
      TIEBitmap copy;
      copy.Assign(&source);
      ok = copy.Width() == source.Width() && (copy.PixelFormat() == ie24RGB || copy.ConvertPixelFormat(ie24RGB));
      if (ok && copy.HasAlphaChannel()) copy.RemoveAlphaChannel(true, background);
      ok = ok && ResampleBitmap(&copy, &target, filter, nullptr, nullptr);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (target.HasAlphaChannel()) target.RemoveAlphaChannel(false);
  return ok && !Cancelled(cancel) && target.PixelFormat() == ie24RGB;
}
