#include "core/ievirtuallist.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "platform/base/system.h"

namespace {
std::atomic<uint64_t> gLastStamp{0};
uint64_t NextStamp() { return gLastStamp.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

namespace {
constexpr int64_t kPaletteBytes = 768;

int64_t VListRowBytes(int32_t width, int32_t bits) { return IEBitmapRowLen(width, bits, 32); }

// Sets a bitmap's AccessMode for the life of the scope.
class AccessScope {
public:
  AccessScope(TIEBaseBitmap& b, uint8_t mode) : b_(b), saved_(b.AccessMode) { b_.AccessMode = mode; }
  ~AccessScope() { b_.AccessMode = saved_; }

private:
  TIEBaseBitmap& b_;
  uint8_t saved_;
};

// Copies n bytes of src (may be null) into a row of len bytes, zeroing the rest.
void PutRow(uint8_t* dst, int64_t len, const uint8_t* src, int64_t n) {
  n = src ? std::min(n, len) : 0;
  if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
  if (n < len) std::memset(dst + n, 0, static_cast<size_t>(len - n));
}
}  // namespace

TIEVirtualImageList::TIEVirtualImageList(const std::string& namePrefix, bool useFile)
    : fUseFile(useFile), fNamePrefix(namePrefix) {
  fGrowthStep = 262144;
  fMappedLimit = 10;
  Init();
}

TIEVirtualImageList::~TIEVirtualImageList() { FreeAll(); }

void TIEVirtualImageList::Init() {
  fBuffer = std::make_unique<TIEFileBuffer>();
  fStoreSize = fGrowthStep;
  fEnd = 0;
  fImages.clear();
  fMapped.clear();
  fFree.clear();
  fCheckedOut.clear();
  fMappedCount = 0;
  fLastAreaSize = 0;
  ResizeFile();
}

bool TIEVirtualImageList::ResizeFile() {
  // Free areas stay: growing the store only appends to it. The mapped areas
  // are blocks of their own, which a growing store leaves where they are (writing
  // them all back here made every append pay for the large images before it).
  if (fBuffer->IsAllocated()) {
    if (fStoreSize < fBuffer->Size()) UnmapAll();
    return fBuffer->SetSize(fStoreSize);
  }
  Clear();
  return fBuffer->AllocateFile(fNamePrefix, fUseFile, fStoreSize);
}

bool TIEVirtualImageList::EnsureStore() { return fBuffer->IsAllocated() || ResizeFile(); }

void TIEVirtualImageList::Clear() {
  fCheckedOut.clear();
  UnmapAll();
  fImages.clear();
  fMapped.clear();
  fMappedCount = 0;
  fFree.clear();
  fBuffer->Close();
  fEnd = 0;
}

void TIEVirtualImageList::FreeAll() {
  Clear();
  fBuffer.reset();
}

void TIEVirtualImageList::ReserveSpace(int32_t width, int32_t height, int32_t count, int32_t bitsPerPixel) {
  if (width <= 0 || height <= 0 || count <= 0 || bitsPerPixel <= 0) return;
  // A load reserves no more than its budget can still pay for: a header's
  // frame count is no promise.
  const int64_t each = std::max<int64_t>(VListRowBytes(width, bitsPerPixel) * height, 1);
  count = static_cast<int32_t>(std::min<int64_t>(count, IELoadMemoryLeft() / each));
  if (count <= 0) return;
  const int64_t old = fStoreSize;
  fStoreSize += each * static_cast<int64_t>(count);
  if (!ResizeFile()) {
    fStoreSize = old;
    if (fBuffer->IsAllocated()) fBuffer->SetSize(fStoreSize);
  }
}

TIEVirtualImage* TIEVirtualImageList::Image(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(fImages.size())) return nullptr;
  return fImages[static_cast<size_t>(index)].get();
}

int32_t TIEVirtualImageList::CheckOutCount(TIEVirtualImage* image) const {
  for (const CheckOut& c : fCheckedOut)
    if (c.image == image) return c.count;
  return 0;
}

int64_t TIEVirtualImageList::AreaSize(int32_t width, int32_t height, int32_t bitsPerPixel, TIEPixelFormat format,
                                      bool hasAlpha) {
  int64_t s = static_cast<int64_t>(height) * VListRowBytes(width, bitsPerPixel);
  if (format == ie8p) s += kPaletteBytes;
  if (hasAlpha) s += static_cast<int64_t>(height) * VListRowBytes(width, 8) + 1;
  return s;
}

// ---------------------------------------------------------------------------
// Mapping

bool TIEVirtualImageList::MapImage(TIEVirtualImage* image, uint8_t mode) {
  if (image->Address && image->MappingMode != mode) UnmapImage(image);
  if (!image->Address) {
    while (fMappedCount > fMappedLimit && !fMapped.empty()) UnmapOldest();
    void* a = fBuffer->Map(mode, image->Size, image->Position);
    if (!a) return false;
    image->Address = static_cast<uint8_t*>(a);
    image->MappingMode = mode;
    fMapped.push_back(image);
    ++fMappedCount;
  } else {
    auto it = std::find(fMapped.begin(), fMapped.end(), image);
    if (it != fMapped.end()) std::rotate(it, it + 1, fMapped.end());
  }
  return true;
}

// The area of an image mapped in whatever mode it is (every mapped area holds
// the image's bytes), else mapped for reading.
bool TIEVirtualImageList::MapForReading(TIEVirtualImage* image) {
  if (!image) return false;
  return MapImage(image, image->Address ? image->MappingMode : uint8_t{iefbRead});
}

void TIEVirtualImageList::UnmapImage(TIEVirtualImage* image, bool writeBack) {
  if (!image->Address) return;
  // The write-back of an area (hundreds of megabytes for a large photo) goes
  // to the store's writer thread: the thread that unmaps, often the window's,
  // never waits for the disk. A failed write shows when the image is mapped
  // again.
  if (writeBack)
    fBuffer->UnmapQueued(image->Address);
  else
    fBuffer->Discard(image->Address);
  auto it = std::find(fMapped.begin(), fMapped.end(), image);
  if (it != fMapped.end()) fMapped.erase(it);
  --fMappedCount;
  image->Address = nullptr;
  image->MappingMode = 0;
}

void TIEVirtualImageList::UnmapOldest() {
  if (!fMapped.empty()) UnmapImage(fMapped.front());
}

void TIEVirtualImageList::UnmapAll() {
  while (!fMapped.empty()) UnmapOldest();
}

// ---------------------------------------------------------------------------
// Areas

void TIEVirtualImageList::MergeFreeBlocks() {
  // Any two free areas that touch become one, whatever order they were freed
  // in; an area that reaches the end of the used part goes back to the tail.
  bool merged = true;
  while (merged) {
    merged = false;
    for (size_t i = 0; i < fFree.size() && !merged; ++i) {
      for (size_t j = 0; j < fFree.size(); ++j) {
        if (i != j && fFree[i].Position + fFree[i].Size == fFree[j].Position) {
          fFree[i].Size += fFree[j].Size;
          fFree.erase(fFree.begin() + static_cast<ptrdiff_t>(j));
          merged = true;
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < fFree.size(); ++i) {
    if (fFree[i].Position + fFree[i].Size == fEnd) {
      fEnd = fFree[i].Position;
      fFree.erase(fFree.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
}

void TIEVirtualImageList::ReturnArea(int64_t position, int64_t size) {
  if (size <= 0) return;
  fFree.push_back({position, size});
  // Its bytes are nobody's now: a write of them still queued need not be made.
  if (fBuffer) fBuffer->Drop(position, size);
}

bool TIEVirtualImageList::AllocateImage(TIEVirtualImage* image, int32_t width, bool hasAlpha, TIEPixelFormat format,
                                        int32_t bits, int32_t height, bool map) {
  if (width < 1 || height < 1 || bits < 1 || format == ieNull) return false;
  const int64_t s = AreaSize(width, height, bits, format, hasAlpha);
  // An image stored while a load is open (the palette's pages and frames)
  // is paid for by that load.
  if (!IELoadChargeMemory(s)) return false;
  if (!EnsureStore()) return false;
  MergeFreeBlocks();
  int64_t position = -1;
  for (size_t i = 0; i < fFree.size(); ++i) {
    if (fFree[i].Size < s) continue;
    position = fFree[i].Position;
    if (fFree[i].Size == s) {
      fFree.erase(fFree.begin() + static_cast<ptrdiff_t>(i));
    } else {
      fFree[i].Position += s;
      fFree[i].Size -= s;
    }
    break;
  }
  if (position < 0) {
    if (s > fGrowthStep) fGrowthStep = s + fLastAreaSize;
    fLastAreaSize = s;
    const int64_t newEnd = fEnd + s;
    if (newEnd > fStoreSize) {
      const int64_t oldSize = fStoreSize;
      while (fStoreSize < newEnd) fStoreSize += fGrowthStep;
      if (!ResizeFile()) {
        fStoreSize = oldSize;
        fBuffer->SetSize(fStoreSize);
        return false;
      }
    }
    position = fEnd;
    fEnd = newEnd;
  }
  image->Position = position;
  image->Size = s;
  image->Address = nullptr;
  image->MappingMode = 0;
  image->CheckedOut = 0;
  image->OriginalWidth = width;
  image->OriginalHeight = height;
  image->HasAlpha = hasAlpha;
  image->Width = width;
  image->Height = height;
  image->BitCount = bits;
  image->PixelFormat = format;
  image->Stamp = NextStamp();
  if (map && !MapImage(image, iefbWrite)) {
    ReturnArea(position, s);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Moving pixels between areas and bitmaps

namespace {
// Pages of a source's rows given back while they are copied: a slice at a
// time, each large enough to be worth a call and small beside an image (the
// slice copied and not yet given back is what the copy costs above it).
constexpr size_t kConsumeSlice = size_t{4} << 20;

void WriteRows(uint8_t* dst, int64_t rowLen, int32_t height, TIEBaseBitmap& source, bool consume = false) {
  const int64_t srcLen = source.GetRowLen();
  // Rows given back so far start at `from`; only rows that lie one after
  // the other in memory from the bottom row up (one block) are given back.
  uint8_t* from = consume && height > 0 ? source.GetScanline(height - 1) : nullptr;
  uint8_t* expected = from;
  // Bottom row first.
  for (int32_t i = 0; i < height; ++i) {
    uint8_t* row = source.GetScanline(height - 1 - i);
    PutRow(dst + i * rowLen, rowLen, row, srcLen);
    if (!from) continue;
    if (row != expected) {
      from = nullptr;  // not one block: nothing more is given back
      continue;
    }
    expected = row + srcLen;
    if (static_cast<size_t>(expected - from) >= kConsumeSlice) {
      ReturnPages(from, static_cast<size_t>(expected - from));
      // The page the slice ends in goes with the next slice.
      from = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(expected) & ~uintptr_t{4095});
    }
  }
}

// The rows of a sharable block written through its file (WriteSharableBlock)
// where the source's rows lie in one block, bottom row first and as long as
// the stored ones, as an image in memory does: a slice at a time, each
// slice's pages given back after it with consume (what the system does not
// take goes through the mapping). False, with nothing written, when the rows
// do not lie so.
bool WriteRowsThroughFile(uint8_t* block, int64_t rowLen, int32_t height, TIEBaseBitmap& source, bool consume) {
  if (height < 1 || source.GetRowLen() != rowLen) return false;
  uint8_t* bottom = source.GetScanline(height - 1);
  for (int32_t i = 0; i < height; ++i)
    if (source.GetScanline(height - 1 - i) != bottom + i * rowLen) return false;
  const size_t total = static_cast<size_t>(rowLen) * static_cast<size_t>(height);
  bool throughFile = true;
  for (size_t done = 0; done < total;) {
    const size_t n = std::min(kConsumeSlice, total - done);
    throughFile = throughFile && WriteSharableBlock(block, done, bottom + done, n);
    if (!throughFile) std::memcpy(block + done, bottom + done, n);
    // Whole pages only: the page a slice ends in goes with the next slice.
    if (consume) ReturnPages(bottom + done, n);
    done += n;
  }
  return true;
}

// Stored rows [from, to) of src into target (stored row i is the target's
// row h - 1 - i).
void ReadRows(const uint8_t* src, int64_t rowLen, int32_t height, TIEBitmap& target, int32_t from = 0,
              int32_t to = INT32_MAX) {
  const int64_t n = std::min(rowLen, target.GetRowLen());
  const int32_t h = std::min(height, target.GetHeight());
  for (int32_t i = std::max(from, 0); i < std::min(to, h); ++i) {
    uint8_t* row = target.GetScanline(h - 1 - i);
    if (row) std::memcpy(row, src + i * rowLen, static_cast<size_t>(n));
  }
}
}  // namespace

namespace {
// Fills an area of that kind from bitmap in the area layout.
// With `sharable`, p is a sharable block (SharableBlock) not yet copied: its
// rows go through its file where they can.
void WriteArea(uint8_t* p, int32_t width, int32_t height, int32_t bits, TIEPixelFormat format, bool hasAlpha,
               TIEBitmap& bitmap, bool consume = false, bool sharable = false) {
  if (!p) return;
  const int64_t rowLen = VListRowBytes(width, bits);
  {
    AccessScope read(bitmap, iemRead);
    // Only rows in process memory are given back (a file's or a platform
    // bitmap's are not the process's to drop).
    const bool inMemory = bitmap.Location() == ieMemory;
    if (!(sharable && inMemory && WriteRowsThroughFile(p, rowLen, height, bitmap, consume)))
      WriteRows(p, rowLen, height, bitmap, consume && inMemory);
  }
  p += rowLen * height;
  if (format == ie8p) {
    const TRGB* pal = bitmap.GetPalette();
    const int64_t n = pal ? std::min<int64_t>(bitmap.GetPaletteLen(), 256) * 3 : 0;
    PutRow(p, kPaletteBytes, reinterpret_cast<const uint8_t*>(pal), n);
    p += kPaletteBytes;
  }
  if (hasAlpha) {
    TIEBitmap* alpha = bitmap.HasAlphaChannel() ? bitmap.GetAlphaChannel() : nullptr;
    *p++ = alpha && alpha->Full ? 1 : 0;
    const int64_t aLen = VListRowBytes(width, 8);
    if (alpha) {
      AccessScope read(*alpha, iemRead);
      WriteRows(p, aLen, height, *alpha);
    } else {
      std::memset(p, 255, static_cast<size_t>(aLen * height));
    }
  }
}
}  // namespace

// Fills the image's mapped area from bitmap in the area layout.
void TIEVirtualImageList::WriteImage(TIEVirtualImage* image, TIEBitmap& bitmap) {
  WriteArea(image->Address, image->Width, image->Height, image->BitCount, image->PixelFormat, image->HasAlpha,
            bitmap);
}

void TIEVirtualImageList::LoadBitmap(TIEVirtualImage* image, TIEBitmap& bitmap) {
  if (!MapForReading(image)) return;
  if (bitmap.GetPixelFormat() != image->PixelFormat || bitmap.GetWidth() != image->Width ||
      bitmap.GetHeight() != image->Height) {
    bitmap.Allocate(image->Width, image->Height, image->PixelFormat);
    // A location that cannot hold the format (a platform bitmap) gets nothing.
    if (bitmap.GetPixelFormat() != image->PixelFormat || bitmap.GetWidth() != image->Width ||
        bitmap.GetHeight() != image->Height)
      return;
  }
  CopyBandToBitmap(image, bitmap, 0, image->Height);
}

bool TIEVirtualImageList::CopyBandToBitmap(TIEVirtualImage* image, TIEBitmap& bitmap, int32_t from, int32_t to) {
  if (!image || !MapForReading(image)) return false;
  if (bitmap.GetPixelFormat() != image->PixelFormat || bitmap.GetWidth() != image->Width ||
      bitmap.GetHeight() != image->Height)
    return false;
  const uint8_t* p = image->Address;
  const int64_t rowLen = VListRowBytes(image->Width, image->BitCount);
  {
    AccessScope write(bitmap, iemWrite);
    ReadRows(p, rowLen, image->Height, bitmap, from, to);
  }
  if (to < image->Height) return true;
  p += rowLen * image->Height;
  if (image->PixelFormat == ie8p) {
    TRGB* pal = bitmap.GetPalette();
    const int32_t n = std::min(bitmap.GetPaletteLen(), 256);
    if (pal && n > 0) std::memcpy(pal, p, static_cast<size_t>(n) * 3);
    bitmap.UpdateTBitmapPalette();
    p += kPaletteBytes;
  }
  if (!image->HasAlpha || p[0] != 0) {
    bitmap.RemoveAlphaChannel(false);
    return true;
  }
  TIEBitmap* alpha = bitmap.GetAlphaChannel();
  if (!alpha) return true;
  alpha->Full = false;
  AccessScope write(*alpha, iemWrite);
  ReadRows(p + 1, VListRowBytes(image->Width, 8), image->Height, *alpha);
  return true;
}

void TIEVirtualImageList::StoreBitmap(TIEVirtualImage* image, TIEBitmap& bitmap) {
  if (!MapImage(image, iefbReadWrite)) return;
  image->Stamp = NextStamp();
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  const TIEPixelFormat f = bitmap.GetPixelFormat();
  const bool alpha = bitmap.HasAlphaChannel();
  // A change of format is a change of area too: an ie8g image becoming ie8p
  // (same bit count) needs 768 more bytes.
  if (w != image->Width || h != image->Height || bitmap.GetBitCount() != image->BitCount ||
      f != image->PixelFormat || alpha != image->HasAlpha) {
    if (w < 1 || h < 1 || f == ieNull) return;
    const TIEVirtualImage old = *image;
    UnmapImage(image);
    if (!AllocateImage(image, w, alpha, f, bitmap.GetBitCount(), h)) {
      *image = old;
      image->Address = nullptr;
      image->MappingMode = 0;
      return;
    }
    // The source size stays the caller's; the old area is free for others.
    image->OriginalWidth = old.OriginalWidth;
    image->OriginalHeight = old.OriginalHeight;
    image->CheckedOut = old.CheckedOut;
    ReturnArea(old.Position, old.Size);
  }
  WriteImage(image, bitmap);
}

// ---------------------------------------------------------------------------
// Images

TIEVirtualImage* TIEVirtualImageList::AddImage(TIEBaseBitmap* bitmap) {
  if (!bitmap) return nullptr;
  auto* tb = dynamic_cast<TIEBitmap*>(bitmap);
  const bool hasAlpha = tb && tb->HasAlphaChannel();
  const int32_t w = bitmap->GetWidth(), h = bitmap->GetHeight();
  const TIEPixelFormat f = bitmap->GetPixelFormat();
  auto rec = std::make_unique<TIEVirtualImage>();
  if (!AllocateImage(rec.get(), w, hasAlpha, f, bitmap->GetBitCount(), h)) return nullptr;
  TIEVirtualImage* image = rec.get();
  fImages.push_back(std::move(rec));
  if (tb) {
    WriteImage(image, *tb);
  } else {
    // Another kind of bitmap: rows and palette only.
    uint8_t* p = image->Address;
    const int64_t rowLen = VListRowBytes(w, image->BitCount);
    WriteRows(p, rowLen, h, *bitmap);
    if (f == ie8p) {
      const TRGB* pal = bitmap->GetPalette();
      const int64_t n = pal ? std::min<int64_t>(bitmap->GetPaletteLen(), 256) * 3 : 0;
      PutRow(p + rowLen * h, kPaletteBytes, reinterpret_cast<const uint8_t*>(pal), n);
    }
  }
  return image;
}

TIEVirtualArea& TIEVirtualArea::operator=(TIEVirtualArea&& other) noexcept {
  if (this != &other) {
    FreeLargeBlock(Block, static_cast<size_t>(Size));
    Block = std::exchange(other.Block, nullptr);
    Size = std::exchange(other.Size, 0);
    Width = other.Width;
    Height = other.Height;
    BitCount = other.BitCount;
    PixelFormat = other.PixelFormat;
    HasAlpha = other.HasAlpha;
  }
  return *this;
}

TIEVirtualArea::~TIEVirtualArea() { FreeLargeBlock(Block, static_cast<size_t>(Size)); }

namespace {
// An area whose block holds an image of these dimensions, filled.
TIEVirtualArea FilledArea(void* block, int64_t size, int32_t w, int32_t h, int32_t bits, TIEPixelFormat f,
                          bool hasAlpha) {
  TIEVirtualArea area;
  area.Block = block;
  area.Size = size;
  area.Width = w;
  area.Height = h;
  area.BitCount = bits;
  area.PixelFormat = f;
  area.HasAlpha = hasAlpha;
  return area;
}
}  // namespace

TIEVirtualArea TIEVirtualImageList::PrepareArea(TIEBitmap& bitmap, bool consume) {
  TIEVirtualArea area;
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight(), bits = bitmap.GetBitCount();
  const TIEPixelFormat f = bitmap.GetPixelFormat();
  if (w < 1 || h < 1 || bits < 1 || f == ieNull) return area;
  const bool hasAlpha = bitmap.HasAlphaChannel();
  const int64_t s = AreaSize(w, h, bits, f, hasAlpha);
  if (static_cast<uint64_t>(s) > SIZE_MAX) return area;
  // Every byte is written below (rows with their padding, palette, alpha).
  void* block = std::malloc(static_cast<size_t>(s));
  if (!block) return area;
  AdviseHugePages(block, static_cast<size_t>(s));
  WriteArea(static_cast<uint8_t*>(block), w, h, bits, f, hasAlpha, bitmap, consume);
  return FilledArea(block, s, w, h, bits, f, hasAlpha);
}

TIEVirtualArea TIEVirtualImageList::PrepareSharedArea(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& twin) {
  twin.reset();
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight(), bits = bitmap.GetBitCount();
  const TIEPixelFormat f = bitmap.GetPixelFormat();
  const bool hasAlpha = bitmap.HasAlphaChannel();
  if (w < 1 || h < 1 || !(f == ie24RGB || f == ie8g || f == ie8p) || (hasAlpha && !bitmap.GetAlphaChannel()->Full))
    return TIEVirtualArea();
  const int64_t s = AreaSize(w, h, bits, f, hasAlpha);
  if (static_cast<uint64_t>(s) > SIZE_MAX) return TIEVirtualArea();
  // The copies are mapped before the pages are filled: nothing can fail once
  // the image's rows are given back. Nobody touches them until then.
  void* filled = SharableBlock(static_cast<size_t>(s));
  void* own = filled ? PrivateCopyOf(filled) : nullptr;
  void* lent = own ? PrivateCopyOf(filled) : nullptr;
  auto image = lent ? std::make_unique<TIEBitmap>() : nullptr;
  if (image) {
    image->AdoptMemory(
        lent, w, h, f, [lent, s] { FreeLargeBlock(lent, static_cast<size_t>(s)); }, false);
    lent = nullptr;  // the image's now
  }
  if (!image || image->GetRowLen() != VListRowBytes(w, bits) || image->GetWidth() != w || image->GetHeight() != h) {
    image.reset();
    FreeLargeBlock(lent, static_cast<size_t>(s));
    FreeLargeBlock(own, static_cast<size_t>(s));
    FreeLargeBlock(filled, static_cast<size_t>(s));
    return TIEVirtualArea();
  }
  WriteArea(static_cast<uint8_t*>(filled), w, h, bits, f, hasAlpha, bitmap, true, true);
  // The filled pages are the copies' from now on: nobody writes them again.
  FreeLargeBlock(filled, static_cast<size_t>(s));
  if (f == ie8p) {
    const auto* pal = reinterpret_cast<const TRGB*>(static_cast<const uint8_t*>(own) + VListRowBytes(w, bits) * h);
    TRGB* to = image->GetPalette();
    if (to) std::memcpy(to, pal, static_cast<size_t>(std::clamp(image->GetPaletteLen(), 0, 256)) * sizeof(TRGB));
  }
  twin = std::move(image);
  return FilledArea(own, s, w, h, bits, f, hasAlpha);
}

TIEVirtualImage* TIEVirtualImageList::AddPreparedImage(TIEVirtualArea& area) {
  TIEVirtualArea taken = std::move(area);
  if (taken.Empty()) return nullptr;
  auto rec = std::make_unique<TIEVirtualImage>();
  if (!AllocateImage(rec.get(), taken.Width, taken.HasAlpha, taken.PixelFormat, taken.BitCount, taken.Height, false))
    return nullptr;
  TIEVirtualImage* image = rec.get();
  if (image->Size != taken.Size) {
    ReturnArea(image->Position, image->Size);
    return nullptr;
  }
  // Mapped for writing, as AddImage leaves its image: the block goes to the
  // store when it is unmapped.
  while (fMappedCount > fMappedLimit && !fMapped.empty()) UnmapOldest();
  void* a = fBuffer->Adopt(std::exchange(taken.Block, nullptr), iefbWrite, image->Size, image->Position);
  if (!a) {
    ReturnArea(image->Position, image->Size);
    return nullptr;
  }
  image->Address = static_cast<uint8_t*>(a);
  image->MappingMode = iefbWrite;
  fMapped.push_back(image);
  ++fMappedCount;
  fImages.push_back(std::move(rec));
  return image;
}

void TIEVirtualImageList::Release(TIEVirtualImage* image, bool writeBack) {
  for (size_t i = fCheckedOut.size(); i-- > 0;)
    if (fCheckedOut[i].image == image) fCheckedOut.erase(fCheckedOut.begin() + static_cast<ptrdiff_t>(i));
  UnmapImage(image, writeBack);
  auto it = std::find_if(fImages.begin(), fImages.end(), [&](const auto& p) { return p.get() == image; });
  if (it != fImages.end()) fImages.erase(it);
}

void TIEVirtualImageList::DeleteImage(TIEVirtualImage* image) {
  if (!image) return;
  auto it = std::find_if(fImages.begin(), fImages.end(), [&](const auto& p) { return p.get() == image; });
  if (it == fImages.end()) return;
  ReturnArea(image->Position, image->Size);
  // The area is free now: writing the image's bytes back into it (a whole
  // large image held in memory) would be work for nothing.
  if (OnDropBlock && image->Address) {
    int64_t blockSize = 0;
    if (void* block = fBuffer->Take(image->Address, &blockSize)) {
      auto it = std::find(fMapped.begin(), fMapped.end(), image);
      if (it != fMapped.end()) fMapped.erase(it);
      --fMappedCount;
      image->Address = nullptr;
      image->MappingMode = 0;
      // Its pages go back in slices where it is freed (see ReturnPagesInSlices).
      const size_t bytes = blockSize > 0 ? static_cast<size_t>(blockSize) : 0;
      OnDropBlock(std::shared_ptr<void>(block, [bytes](void* p) { FreeLargeBlock(p, bytes); }));
    }
  }
  Release(image, false);
  if (fImages.empty()) {
    // Nothing left: the store shrinks back to one step and starts over at 0.
    fStoreSize = fGrowthStep;
    fEnd = 0;
    fFree.clear();
    ResizeFile();
  }
}

TIEVirtualImageList::CheckOut* TIEVirtualImageList::FindCheckOut(TIEVirtualImage* image) {
  for (CheckOut& c : fCheckedOut)
    if (c.image == image) return &c;
  return nullptr;
}

TIEVirtualImageList::CheckOut* TIEVirtualImageList::FindCheckOut(TIEBitmap* bitmap) {
  for (CheckOut& c : fCheckedOut)
    if (c.bitmap.get() == bitmap) return &c;
  return nullptr;
}

TIEBitmap* TIEVirtualImageList::GetBitmap(TIEVirtualImage* image) {
  if (!image || !MapForReading(image)) return nullptr;
  CheckOut* c = FindCheckOut(image);
  if (!c) {
    fCheckedOut.push_back(CheckOut{image, std::make_unique<TIEBitmap>(), 1});
    c = &fCheckedOut.back();
    LoadBitmap(image, *c->bitmap);
  } else {
    ++c->count;
  }
  image->CheckedOut = 1;
  return c->bitmap.get();
}

void TIEVirtualImageList::ReleaseBitmap(TIEBitmap* bitmap, bool saveChanges) {
  if (!bitmap) return;
  for (size_t i = 0; i < fCheckedOut.size(); ++i) {
    if (fCheckedOut[i].bitmap.get() == bitmap) {
      ReleaseEntry(i, saveChanges);
      return;
    }
  }
}

void TIEVirtualImageList::ReleaseEntry(size_t index, bool saveChanges) {
  CheckOut& c = fCheckedOut[index];
  if (c.bitmap->Location() == ieTBitmap) c.bitmap->SyncWithTBitmap();
  --c.count;
  if (saveChanges) StoreBitmap(c.image, *c.bitmap);
  if (c.count <= 0) {
    c.image->CheckedOut = 0;
    fCheckedOut.erase(fCheckedOut.begin() + static_cast<ptrdiff_t>(index));
  }
}

void TIEVirtualImageList::ReleaseImageBitmap(TIEVirtualImage* image, bool saveChanges) {
  for (size_t i = 0; i < fCheckedOut.size(); ++i) {
    if (fCheckedOut[i].image == image) {
      ReleaseEntry(i, saveChanges);
      return;
    }
  }
}

void TIEVirtualImageList::CopyToBitmap(TIEVirtualImage* image, TIEBitmap* target) {
  if (!image || !target || !MapForReading(image)) return;
  if (CheckOut* c = FindCheckOut(image)) {
    target->Assign(c->bitmap.get());
    return;
  }
  target->Allocate(image->Width, image->Height, image->PixelFormat);
  LoadBitmap(image, *target);
}

int32_t TIEVirtualImageList::GetImageWidth(TIEVirtualImage* image) {
  if (!image) return 0;
  if (CheckOut* c = image->CheckedOut ? FindCheckOut(image) : nullptr) return c->bitmap->GetWidth();
  return image->Width;
}

int32_t TIEVirtualImageList::GetImageHeight(TIEVirtualImage* image) {
  if (!image) return 0;
  if (CheckOut* c = image->CheckedOut ? FindCheckOut(image) : nullptr) return c->bitmap->GetHeight();
  return image->Height;
}

TIEPixelFormat TIEVirtualImageList::GetImagePixelFormat(TIEVirtualImage* image) {
  if (!image) return ieNull;
  if (CheckOut* c = image->CheckedOut ? FindCheckOut(image) : nullptr) return c->bitmap->GetPixelFormat();
  return image->PixelFormat;
}

uint8_t* TIEVirtualImageList::GetImageBits(TIEVirtualImage* image) {
  if (!image) return nullptr;
  if (image->CheckedOut) {
    CheckOut* c = FindCheckOut(image);
    return c ? c->bitmap->GetScanline(c->bitmap->GetHeight() - 1) : nullptr;
  }
  return MapForReading(image) ? image->Address : nullptr;
}

TRGB* TIEVirtualImageList::GetImagePalette(TIEVirtualImage* image) {
  if (!image) return nullptr;
  if (image->CheckedOut) {
    CheckOut* c = FindCheckOut(image);
    return c ? c->bitmap->GetPalette() : nullptr;
  }
  // Only an ie8p area holds a palette; anything else there is not 768 bytes.
  if (image->PixelFormat != ie8p || !MapForReading(image)) return nullptr;
  return reinterpret_cast<TRGB*>(image->Address + VListRowBytes(image->Width, image->BitCount) * image->Height);
}

uint8_t* TIEVirtualImageList::GetImageAlphaBits(TIEVirtualImage* image) {
  if (!image || !image->HasAlpha) return nullptr;
  if (image->CheckedOut) {
    CheckOut* c = FindCheckOut(image);
    if (!c || !c->bitmap->HasAlphaChannel()) return nullptr;
    TIEBitmap* a = c->bitmap->GetAlphaChannel();
    return a->GetScanline(a->GetHeight() - 1);
  }
  if (!MapForReading(image)) return nullptr;
  uint8_t* p = image->Address + VListRowBytes(image->Width, image->BitCount) * image->Height;
  if (image->PixelFormat == ie8p) p += kPaletteBytes;
  return p[0] == 0 ? p + 1 : nullptr;
}
