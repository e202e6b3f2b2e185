/*
 * Holds an image's pixels in one memory block, in several memory segments, in a temporary file or
 * in a platform bitmap, and hands out row pointers for whichever is in use. Allocate frees the old
 * storage and AllocateStorage picks the new one, falling back from one kind to another;
 * GetScanline then finds rows through fAlignedBase, fSegments, fBand or fRowTable. SetLocation and
 * SetRowAlignment park the image in a temporary bitmap, so that it can be put back when the new
 * storage fails. Free functions at the end digest an image, flatten it over white and recover kept
 * samples.
 */
#include "core/iebitmap.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "core/iefilebuffer.h"
#include "core/iememory.h"
#include "platform/base/loadbudget.h"
#include "platform/base/system.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

// -1 means no override. Another value becomes the FileThreshold of bitmaps constructed from then
// on; existing ones keep theirs.
std::atomic<int64_t> IEFileThresholdOverride{-1};
// Lets AllocateStorage turn to a temporary file after both kinds of memory storage have failed.
std::atomic<bool> IEFileFallback{true};
std::atomic<bool> IESegmentFallback{true};

namespace {
// Total physical memory, learned once: it does not change while we run.
int64_t TotalPhysicalMemory() {
  static const int64_t total = IEGetPhysicalMemory(false);
  return total;
}

// A pixel block another owner allocated (fRawBlockKind 4): the function that
// gives it back.
struct TIEBitmapAdoptedBlock {
  // For such a block fRawBlock points at this record and fAlignedBase at the pixels, so FreeBlock
  // must look at fRawBlockKind before it frees anything.
  std::function<void()> release;
};

// Formats a platform bitmap cannot hold.
bool RefusedInTBitmap(TIEPixelFormat f) { return f == ie32f || f == ieCMYK || f == ieRGB48 || f == ieCIELab; }

// The platform format of an image format that a platform bitmap can hold.
TPixelFormat VCLFormatOf(TIEPixelFormat f) {
  // ie16g maps to 8 bits because its rows are reduced to their high bytes on the way in. The
  // default also catches formats that cannot be held at all, so callers test RefusedInTBitmap
  // first.
  switch (f) {
    case ie1g: return pf1bit;
    case ie8p:
    case ie8g:
    case ie16g: return pf8bit;
    case ie32RGB: return pf32bit;
    default: return pf24bit;
  }
}

// Row of 16-bit gray values to 8 bits by each value's high byte.
void Gray16To8(uint8_t* dst, const uint8_t* src, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    uint16_t v;
    // memcpy reads the value whatever the alignment of the row. The low byte is cut off, not
    // rounded: 0x12FF becomes 0x12.
    std::memcpy(&v, src + 2 * static_cast<int64_t>(x), 2);
    dst[x] = static_cast<uint8_t>(v >> 8);
  }
}

// Saves and restores the AccessMode of two bitmaps around a copy.
class AccessModeScope {
public:
  // File-backed rows are mapped by AccessMode: with iemRead the source's rows are not written
  // back, and with iemWrite the old contents of the target's rows are not read for nothing.
  AccessModeScope(TIEBaseBitmap* reader, TIEBaseBitmap* writer)
      : r_(reader), w_(writer), rm_(reader->AccessMode), wm_(writer->AccessMode) {
    r_->AccessMode = iemRead;
    w_->AccessMode = iemWrite;
  }
  ~AccessModeScope() {
    r_->AccessMode = rm_;
    w_->AccessMode = wm_;
  }

private:
  TIEBaseBitmap* r_;
  TIEBaseBitmap* w_;
  uint8_t rm_, wm_;
};
}  // namespace

// ---------------------------------------------------------------------------
// Construction

TIEBitmap::TIEBitmap() : fFileBuffer(std::make_unique<TIEFileBuffer>()) {
  AccessMode = iemReadWrite;
  const int64_t over = IEFileThresholdOverride.load();
  if (over != -1) {
    FileThreshold = over;
  } else {
    const int64_t phys = TotalPhysicalMemory();
    // With 16 GiB of physical memory the threshold is about 12.3 GiB. When the amount is unknown
    // it is 32 MiB.
    FileThreshold = phys > 0 ? static_cast<int64_t>(static_cast<double>(phys) / 1.3) : 33554432;
  }
}

// A constructor cannot return Allocate's result; after a failure the bitmap reads as empty, which
// callers can test with IsEmpty.
TIEBitmap::TIEBitmap(int32_t width, int32_t height, TIEPixelFormat format) : TIEBitmap() {
  Allocate(width, height, format);
}

TIEBitmap::~TIEBitmap() { FreeImage(true); }

std::unique_ptr<TIEBitmap> TIEBitmap::CreateAsAlphaChannel(int32_t width, int32_t height, TIELocation location) {
  auto b = std::make_unique<TIEBitmap>();
  b->IsAlpha = true;
  // A plane asked for in a platform bitmap is put in memory instead; the other locations are taken
  // as given.
  b->fLocation = location == ieTBitmap ? ieMemory : location;
  b->Allocate(width, height, ie8g);
  b->FillAlphaOpaque();
  return b;
}

void TIEBitmap::FillAlphaOpaque() {
  const uint8_t saved = AccessMode;
  AccessMode = iemWrite;
  for (int32_t y = 0; y < fHeight; ++y)
    if (uint8_t* row = GetScanline(y)) std::memset(row, 255, static_cast<size_t>(fRowLen));
  AccessMode = saved;
  Full = true;
}

// ---------------------------------------------------------------------------
// Fields

void TIEBitmap::SetFormatFields(TIEPixelFormat format) {
  // Forgetting the last synced bitmap makes the next SyncWithTBitmap look at the platform bitmap
  // in full again. fWidth must already be set here, since the row length is computed from it.
  fSyncBitmap = nullptr;
  fPixelFormat = format;
  fBitCount = IEBitsPerPixel(format);
  fChannelCount = IEChannelsPerPixel(format);
  fRowLen = IEBitmapRowLen(fWidth, fBitCount, fRowAlignment);
}

// The platform bitmap can be resized or reformatted through its own interface, so these getters
// sync first. Code that reads the raw fields must have synced before.
int32_t TIEBitmap::GetBitCount() {
  if (fLocation == ieTBitmap) SyncWithTBitmap();
  return fBitCount;
}
int32_t TIEBitmap::GetHeight() {
  if (fLocation == ieTBitmap) SyncWithTBitmap();
  return fHeight;
}
int32_t TIEBitmap::GetWidth() {
  if (fLocation == ieTBitmap) SyncWithTBitmap();
  return fWidth;
}
TIEPixelFormat TIEBitmap::GetPixelFormat() {
  if (fLocation == ieTBitmap) SyncWithTBitmap();
  return fPixelFormat;
}
int64_t TIEBitmap::GetRowLen() {
  if (fLocation == ieTBitmap) SyncWithTBitmap();
  return fRowLen;
}
int32_t TIEBitmap::GetChannelCount() {
  if (fLocation == ieTBitmap) SyncWithTBitmap();
  return fChannelCount;
}

bool TIEBitmap::IsEmpty() {
  if (fLocation == ieTBitmap) SyncWithTBitmap();
  return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0;
}

// ---------------------------------------------------------------------------
// Rows

uint8_t* TIEBitmap::GetScanline(int32_t row) {
  // The caller may write through the returned pointer, so lent rows are called back before it is
  // handed out.
  RecallLoans();
  if (fLocation == ieTBitmap && fVclBitmap) {
    // Someone may have resized or reformatted the platform bitmap meanwhile.
    if (fVclBitmap->Width() != fWidth || fVclBitmap->Height() != fHeight ||
        static_cast<int32_t>(fRowTable.size()) != fHeight)
      SyncWithTBitmap();
  }
  if (row < 0 || row >= fHeight) return nullptr;
  const int32_t y = RowIndex(row);
  switch (fLocation) {
    case ieMemory:
      if (fSegmentCount > 0) {
        // Segments hold rows in ascending order: with 3 rows a segment, y = 7 is row 1 of segment
        // 2.
        return static_cast<uint8_t*>(fSegments[static_cast<size_t>(y / fSegmentRows)]) +
               static_cast<int64_t>(y % fSegmentRows) * fRowLen;
      }
      if (!fAlignedBase) return nullptr;
      // A single block holds its rows bottom up: in an image 4 rows high, y = 0 starts 3 row
      // lengths into the block.
      return fAlignedBase + fRowLen * static_cast<int64_t>(fHeight - y - 1);
    case ieFile: {
      // The lock protects the band's bookkeeping, not the row after return. A later call for a row
      // outside the band unmaps it, so a row that must stay put is taken with LockScanline.
      std::lock_guard<std::mutex> g(fRowLock);
      return BandRow(y);
    }
    case ieTBitmap:
      return static_cast<size_t>(y) < fRowTable.size() ? fRowTable[static_cast<size_t>(y)] : nullptr;
  }
  return nullptr;
}

namespace {
// The largest band of rows GetScanline maps from a file-backed image.
constexpr int64_t kRowBandBytes = int64_t{1} << 20;
}  // namespace

// Serves a file-backed row from a window of neighbouring rows; the caller holds fRowLock. The
// window is kept while requests fall inside it with the same AccessMode, and is otherwise replaced
// by a new one. The handed flags record which rows were given out, and ReleaseBand relies on them
// to know what to write.
uint8_t* TIEBitmap::BandRow(int32_t y) {
  const uint8_t mode = AccessMode;
  TRowBand& b = fBand;
  const bool sameMode = b.block && b.mode == mode;
  if (sameMode && y >= b.first && y - b.first < b.count) {
    const size_t i = static_cast<size_t>(y - b.first);
    uint8_t* row = static_cast<uint8_t*>(b.block) + static_cast<int64_t>(i) * fRowLen;
    // A row taken for writing only starts zero-filled each time, as a window
    // of its own did.
    if (!(mode & iemRead) && b.handed[i]) std::memset(row, 0, static_cast<size_t>(fRowLen));
    b.handed[i] = 1;
    return row;
  }
  // The row after the band (or before it, for a pass upwards) doubles it.
  const int32_t most = static_cast<int32_t>(std::clamp<int64_t>(kRowBandBytes / fRowLen, 1, fHeight));
  int32_t first = y, count = 1;
  if (sameMode && y == b.first + b.count) {
    // A downward pass from row 0 maps row 0, then rows 1-2, then 3-6, then 7-14, and so on up to
    // the limit. A request elsewhere starts again at one row, so scattered access does not read a
    // whole band for each row.
    count = std::min(most, b.count * 2);
  } else if (sameMode && y == b.first - 1) {
    count = std::min(most, b.count * 2);
    // For an upward pass the band ends at y. Near the top the start is cut to 0, and the band then
    // reaches past y instead: y = 2 with 8 rows gives rows 0-7.
    first = std::max(0, y - count + 1);
  }
  count = std::min(count, fHeight - first);
  // The old band goes back before the new one is mapped, so that rows written through it are in
  // the file when they are read again.
  ReleaseBand();
  void* block = fFileBuffer->Map(mode, fRowLen * count, static_cast<int64_t>(first) * fRowLen);
  if (!block && count > 1) {
    // No room for the band: the row alone.
    first = y;
    count = 1;
    block = fFileBuffer->Map(mode, fRowLen, static_cast<int64_t>(y) * fRowLen);
  }
  if (!block) return nullptr;
  try {
    b.handed.assign(static_cast<size_t>(count), 0);
  } catch (const std::bad_alloc&) {
    // ReleaseBand has already cleared the band, so after dropping this block it stays validly
    // empty.
    fFileBuffer->Discard(block);
    return nullptr;
  }
  b.block = block;
  b.first = first;
  b.count = count;
  b.mode = mode;
  b.handed[static_cast<size_t>(y - first)] = 1;
  return static_cast<uint8_t*>(block) + static_cast<int64_t>(y - first) * fRowLen;
}

// Writes back what was handed out for writing and drops the window; the caller holds fRowLock.
// Pointers into the band are dead afterwards.
void TIEBitmap::ReleaseBand() {
  TRowBand& b = fBand;
  if (!b.block) return;
  if (b.mode & iemWrite) {
    // Runs of the rows handed out go back; the others were not touched (or,
    // mapped for writing only, hold zeros that are not the file's).
    for (int32_t i = 0; i < b.count;) {
      if (!b.handed[static_cast<size_t>(i)]) {
        ++i;
        continue;
      }
      int32_t j = i + 1;
      while (j < b.count && b.handed[static_cast<size_t>(j)]) ++j;
      // Neighbouring rows go out in one write: flags 0, 1, 1, 0, 1 give two writes, one for rows
      // 1-2 and one for row 4.
      fFileBuffer->WriteBack(b.block, static_cast<int64_t>(i) * fRowLen, static_cast<int64_t>(j - i) * fRowLen);
      i = j;
    }
  }
  fFileBuffer->Discard(b.block);
  b.block = nullptr;
  b.count = 0;
  b.handed.clear();
}

// Gives a file-backed row a mapping of its own, which stays until UnlockScanline is called with
// the same row number or UnmapRows runs. For the other locations the plain row pointer already
// serves, and unlocking does nothing.
uint8_t* TIEBitmap::LockScanline(int32_t row) {
  RecallLoans();
  if (fLocation != ieFile) return GetScanline(row);
  if (row < 0 || row >= fHeight) return nullptr;
  const int32_t y = RowIndex(row);
  std::lock_guard<std::mutex> g(fRowLock);
  // Changes made through the band must reach the file first, or the new mapping would read the row
  // without them.
  ReleaseBand();
  void* block = fFileBuffer->Map(AccessMode, fRowLen, static_cast<int64_t>(y) * fRowLen);
  if (!block) return nullptr;
  fLockedBlocks.push_back(block);
  // The row is stored as the caller numbered it, not as the RowIndex result, because
  // UnlockScanline searches by that number. The two vectors run in parallel and must be changed
  // together.
  fLockedRows.push_back(row);
  return static_cast<uint8_t*>(block);
}

void TIEBitmap::UnlockScanline(int32_t row) {
  if (fLocation != ieFile) return;
  std::lock_guard<std::mutex> g(fRowLock);
  for (size_t i = 0; i < fLockedRows.size(); ++i) {
    if (fLockedRows[i] != row) continue;
    // A row locked twice has two entries; one unlock gives back the first of them and returns.
    fFileBuffer->Unmap(fLockedBlocks[i]);
    fLockedBlocks.erase(fLockedBlocks.begin() + static_cast<ptrdiff_t>(i));
    fLockedRows.erase(fLockedRows.begin() + static_cast<ptrdiff_t>(i));
    // A band mapped meanwhile reads the row again, as a fresh row would.
    const int32_t y = RowIndex(row);
    const TRowBand& b = fBand;
    // Rows already handed out are left alone, since reading them again would overwrite what their
    // holder has written. A row not yet handed out is still the older copy and is refreshed.
    if (b.block && (b.mode & iemRead) && y >= b.first && y - b.first < b.count &&
        !b.handed[static_cast<size_t>(y - b.first)])
      fFileBuffer->ReadAgain(b.block, static_cast<int64_t>(y - b.first) * fRowLen, fRowLen);
    return;
  }
}

// Gives back the band and the locked rows, so pointers into a file-backed image end here. It has
// to run before the file is closed or copied as a whole.
void TIEBitmap::UnmapRows() {
  std::lock_guard<std::mutex> g(fRowLock);
  ReleaseBand();
  for (void* b : fLockedBlocks) fFileBuffer->Unmap(b);
  fLockedBlocks.clear();
  fLockedRows.clear();
}

// Caches the address of each platform row. It must be rebuilt whenever the platform bitmap's
// pixels may have moved, or GetScanline returns stale addresses.
void TIEBitmap::BuildRowTable() {
  fRowTable.clear();
  if (!fVclBitmap) return;
  const int32_t h = fVclBitmap->Height();
  fRowTable.resize(static_cast<size_t>(h));
  for (int32_t y = 0; y < h; ++y) fRowTable[static_cast<size_t>(y)] = fVclBitmap->ScanLine(y);
}

void TIEBitmap::ZeroTBitmapRows() {
  // The format change through a 1 x 1 image leaves its one pixel (and Qt its
  // padding bits and the fourth byte of 32-bit pixels) behind: start clean.
  if (!fVclBitmap) return;
  // The length is the platform's own, so that its padding is cleared along with the pixels.
  const int64_t n = fVclBitmap->BytesPerLine();
  for (uint8_t* row : fRowTable) std::memset(row, 0, static_cast<size_t>(n));
}

void TIEBitmap::CopyRowsFrom(TIEBitmap& source) {
  AccessModeScope scope(&source, this);
  // source.GetHeight() also syncs a source held in a platform bitmap, which makes its raw fields,
  // read below, current.
  const int32_t h = std::min(fHeight, source.GetHeight());
  // This is the one conversion done here. It is needed when 16-bit gray goes into a platform
  // bitmap, whose fields then say ie8g.
  if (source.fPixelFormat == ie16g && fPixelFormat == ie8g) {
    const int32_t w = std::min(fWidth, source.fWidth);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* s = source.GetScanline(y);
      uint8_t* d = GetScanline(y);
      if (s && d) Gray16To8(d, s, w);
    }
    return;
  }
  // Formats match but padding may not: if a 10-pixel ie24RGB row takes 30 bytes on one side and 32
  // on the other, 30 are copied, which covers the pixels.
  const int64_t len = std::min(fRowLen, source.fRowLen);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = source.GetScanline(y);
    uint8_t* d = GetScanline(y);
    if (s && d) std::memcpy(d, s, static_cast<size_t>(len));
  }
}

// ---------------------------------------------------------------------------
// Palette

TRGB* TIEBitmap::GetPalette() { return fPaletteLen > 0 ? fPalette.data() : nullptr; }

TRGB TIEBitmap::GetPaletteColor(int32_t index) {
  if (index < 0 || index >= fPaletteLen) return TRGB{};
  return fPalette[static_cast<size_t>(index)];
}

void TIEBitmap::SetPaletteColor(int32_t index, uint32_t color) {
  if (index < 0 || index >= fPaletteLen) return;
  TRGB& e = fPalette[static_cast<size_t>(index)];
  // The colour is packed as 0xRRGGBB: 0x112233 gives r = 0x11, g = 0x22, b = 0x33.
  e.b = static_cast<uint8_t>(color & 0xFF);
  e.g = static_cast<uint8_t>((color >> 8) & 0xFF);
  e.r = static_cast<uint8_t>((color >> 16) & 0xFF);
  UpdateTBitmapPalette();
}

int32_t TIEBitmap::GetPaletteLen() { return fPaletteLen; }

void TIEBitmap::CopyPaletteTo(TIEBaseBitmap* destination) {
  auto* dest = dynamic_cast<TIEBitmap*>(destination);
  if (!dest || dest == this) return;
  // The destination's palette is dropped even when this bitmap has none, so no colours of an
  // earlier image remain there.
  dest->fPalette.clear();
  dest->fPaletteLen = 0;
  dest->PaletteColorCount = 256;
  if (fPaletteLen > 0) {
    dest->fPalette.assign(fPalette.begin(), fPalette.begin() + fPaletteLen);
    dest->fPaletteLen = fPaletteLen;
    dest->PaletteColorCount = PaletteColorCount;
    dest->UpdateTBitmapPalette();
  }
}

void TIEBitmap::UpdateTBitmapPalette() {
  if (fLocation != ieTBitmap || !fVclBitmap || fPaletteLen < 1) return;
  std::vector<TRGBQuad> t(static_cast<size_t>(fPaletteLen));
  for (int32_t i = 0; i < fPaletteLen; ++i) {
    const TRGB& e = fPalette[static_cast<size_t>(i)];
    t[static_cast<size_t>(i)] = {e.b, e.g, e.r, 0};
  }
  fVclBitmap->SetColorTable(t);
}

void TIEBitmap::CopyColorTableFrom(const TBitmap& bitmap) {
  if (fPixelFormat != ie8p) return;
  // With 256 entries an 8-bit pixel value finds an entry whatever it is. Entries beyond the n
  // colours read below keep what they held.
  if (fPaletteLen < 256) {
    fPalette.resize(256);
    fPaletteLen = 256;
  }
  TRGBQuad t[256];
  const int n = bitmap.ColorTableInto(t, 256);
  for (int i = 0; i < n; ++i) fPalette[static_cast<size_t>(i)] = {t[i].rgbBlue, t[i].rgbGreen, t[i].rgbRed};
}

// ---------------------------------------------------------------------------
// Storage

void TIEBitmap::ResetEmpty() {
  // Zeroes the fields that IsEmpty looks at. It frees nothing, and leaves the pixel format and the
  // location as they are.
  fSyncBitmap = nullptr;
  fWidth = fHeight = 0;
  fRowLen = 0;
  fBitCount = fChannelCount = 0;
}

void TIEBitmap::FreeImage(bool withAlpha) {
  RecallLoans();
  fPalette.clear();
  fPalette.shrink_to_fit();
  // Rows handed out for writing still have to go to the file, so they are unmapped while it is
  // open.
  UnmapRows();
  fFileBuffer->Close();
  // Memory that belongs to someone else is forgotten, not freed.
  if (fMemoryNotOwned) {
    fRawBlock = nullptr;
    fAlignedBase = nullptr;
    fTopDownRows = false;
  } else {
    FreeBlock();
    FreeSegments();
    fTopDownRows = false;
  }
  if (fVclBitmap && !fTBitmapNotOwned) delete fVclBitmap;
  fVclBitmap = nullptr;
  fRowTable.clear();
  if (withAlpha) fAlphaChannel.reset();
  // fLocation and fPixelFormat survive, so a later AllocateStorage still knows which kind of
  // storage was wanted.
  ResetEmpty();
  fPaletteLen = 0;
  Full = false;
  fTBitmapNotOwned = false;
  fMemoryNotOwned = false;
}

bool TIEBitmap::Allocate(int32_t width, int32_t height, TIEPixelFormat format) {
  RecallLoans();
  // For an unchanged size and format the storage, its pixels and the alpha plane are kept. Callers
  // that need fresh storage set NeedsRealloc first.
  if (!NeedsRealloc && width == fWidth && height == fHeight && format == fPixelFormat) return true;
  // FreeImage would let go of a platform bitmap owned elsewhere. Its wrapper is kept instead, and
  // AllocateTBitmapStorage resizes the bitmap in place.
  if (fTBitmapNotOwned) {
    fAlphaChannel.reset();
    fPalette.clear();
    fPaletteLen = 0;
  } else {
    FreeImage(true);
  }
  fWidth = width;
  fHeight = height;
  fPixelFormat = format;
  const bool ok = AllocateStorage();
  if (!ok) {
    // Nothing of a failed allocation is kept: the bitmap reads as empty.
    if (!fTBitmapNotOwned) FreeImage(false);
    fPalette.clear();
    fPaletteLen = 0;
    fRowTable.clear();
    ResetEmpty();
  }
  NeedsRealloc = false;
  return ok;
}

// Finds storage for the size and format already in the fields. A memory image above the threshold
// tries the file, then one block, then segments, then the file again if IEFileFallback allows it.
// On failure it returns with the fields still set, and the caller clears them.
bool TIEBitmap::AllocateStorage() {
  if (fWidth < 1 || fHeight < 1 || fPixelFormat == ieNull || fPixelFormat >= IEPixelFormatCount) return false;
  if (!IEPixelCountAllowed(fWidth, fHeight)) return false;
  if (fPixelFormat == ie8p) {
    try {
      fPalette.assign(256, TRGB{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    fPaletteLen = 256;
  }
  SetFormatFields(fPixelFormat);
  if (fRowLen < 1) return false;
  const int64_t size = fRowLen * static_cast<int64_t>(fHeight);

  // The load open on this thread pays for the pixels wherever they are kept
  // (memory, temporary file, platform bitmap), and for the work of filling
  // them: a bitmap asked again and again costs each time.
  if (!IELoadChargeWork(static_cast<int64_t>(fWidth) * fHeight) || !IELoadChargeMemory(size)) return false;
  TIELoadPrecharged charged;

  const bool inMemory = StoresInMemory(size);
  // The size overrides the location asked for: small file images move to memory and large memory
  // images to a file. Platform bitmaps are not moved.
  if (fLocation == ieFile && inMemory) fLocation = ieMemory;
  else if (fLocation == ieMemory && !inMemory) fLocation = ieFile;

  bool ok = false;
  if (fLocation == ieFile) {
    ok = AllocateFileStorage(size);
    if (!ok) fLocation = ieMemory;
  }
  if (!ok && fLocation == ieMemory) {
    ok = AllocateBlock(size) || AllocateSegments();
    if (!ok && IEFileFallback.load()) {
      fLocation = ieFile;
      ok = AllocateFileStorage(size);
    }
  }
  // A platform bitmap has no fallback, because its user needs that very kind of storage.
  if (!ok && fLocation == ieTBitmap) ok = AllocateTBitmapStorage(size);
  if (!ok) return false;
  Full = false;
  return true;
}

bool TIEBitmap::AllocateBlock(int64_t size) {
  // The 128 spare bytes leave room for aligning the start to 64. A block at 0x1010 has its rows
  // start at 0x1040, which uses 48 of them.
  const int64_t total = size + 128;
  void* raw = nullptr;
  switch (MemoryKind) {
    case 0: IESafeGetMem(raw, total); break;
    case 1: raw = IEGlobalAlloc(total); break;
    // Memory shared with the child processes forked while it lives: a
    // decoder isolated in a child writes the pixels there.
    case 3: raw = AlignedAllocShared(static_cast<size_t>(total)); break;
    default: raw = IEAllocMemBlock(total); break;
  }
  if (!raw) return false;
  fRawBlock = raw;
  // The kind is kept with the block, since MemoryKind can be changed before the block is freed.
  fRawBlockKind = MemoryKind;
  const uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + 63u) & ~uintptr_t{63};
  fAlignedBase = reinterpret_cast<uint8_t*>(a);
  return true;
}

void TIEBitmap::FreeBlock() {
  if (fRawBlock) {
    switch (fRawBlockKind) {
      case 0: IEFreeMem(fRawBlock); break;
      case 1:
      case 3: IEGlobalFree(fRawBlock); break;
      case 4: {
        // The unique_ptr deletes the record itself once the owner's release function has run.
        std::unique_ptr<TIEBitmapAdoptedBlock> adopted(static_cast<TIEBitmapAdoptedBlock*>(fRawBlock));
        if (adopted->release) adopted->release();
        break;
      }
      default: IEFreeMemBlock(fRawBlock); break;
    }
  }
  fRawBlock = nullptr;
  fAlignedBase = nullptr;
}

void TIEBitmap::FreeSegments() {
  for (void*& s : fSegments) IEGlobalFree(s);
  fSegments.clear();
  fSegmentCount = 0;
  fSegmentRows = 0;
}

// Splits the image into 4 equal segments, then 8, 16 and so on, for when no single block is to be
// had. Beyond 4, segments under 10 MiB are not tried: 4000 rows of 18,000 bytes are tried as 4
// segments of 18,000,000 bytes, but 8 of 9,000,000 are refused.
bool TIEBitmap::AllocateSegments() {
  FreeSegments();
  if (!IESegmentFallback.load()) return false;
  int64_t count = 4;
  for (;;) {
    // Rounded up, so the last segment may be partly unused: 10 rows in 4 segments means 3 rows
    // each, with one in the last.
    const int64_t rows = (fHeight + count - 1) / count;
    const int64_t bytes = rows * fRowLen;
    if (bytes < 10485760 && count > 4) return false;
    bool all = true;
    try {
      fSegments.assign(static_cast<size_t>(count), nullptr);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (int64_t i = 0; i < count; ++i) {
      fSegments[static_cast<size_t>(i)] = IEGlobalAlloc(bytes);
      if (!fSegments[static_cast<size_t>(i)]) {
        all = false;
        break;
      }
    }
    if (all) {
      fSegmentCount = static_cast<int32_t>(count);
      fSegmentRows = static_cast<int32_t>(rows);
      return true;
    }
    // Segments already obtained are given back before smaller ones are tried, so that their memory
    // can be used again.
    FreeSegments();
    count *= 2;
    if (count >= fHeight) return false;
  }
}

bool TIEBitmap::AllocateFileStorage(int64_t size) { return fFileBuffer->AllocateFile("IMG", true, size); }

bool TIEBitmap::AllocateTBitmapStorage(int64_t size) {
  const int64_t phys = TotalPhysicalMemory();
  if (phys > 0 && size > phys) return false;
  // Float, CMYK, 48-bit and Lab pixels have no platform bitmap format.
  if (RefusedInTBitmap(fPixelFormat)) return false;
  const bool created = fVclBitmap == nullptr;
  try {
    if (created) {
      fVclBitmap = new TBitmap();
      fTBitmapNotOwned = false;
    }
    // The format is changed at 1 x 1, so the conversion handles one pixel rather than a whole
    // image.
    fVclBitmap->SetSize(1, 1);
    fVclBitmap->SetPixelFormat(pfDevice);
    fVclBitmap->SetPixelFormat(VCLFormatOf(fPixelFormat));
    // From here on the image is ie8g, so a caller that asked for ie16g must read the format back.
    if (fPixelFormat == ie16g) SetFormatFields(ie8g);
    fVclBitmap->SetSize(fWidth, fHeight);
    if (fVclBitmap->Width() != fWidth || fVclBitmap->Height() != fHeight) return false;
    // The gray colour table is also what lets SyncWithTBitmap recognise the bitmap as ie8g instead
    // of ie8p.
    if (fPixelFormat == ie8g) IESetGrayDIBColorTable(fVclBitmap);
    BuildRowTable();
    ZeroTBitmapRows();
    // The colour table starts as the (zeroed) palette, not as whatever the
    // format change left there.
    if (fPixelFormat == ie8p) UpdateTBitmapPalette();
  } catch (...) {
    return false;
  }
  return true;
}

// Takes size, format, row addresses and palette over from the platform bitmap, which others may
// have changed. An unchanged cache key makes this cheap enough for the getters to call each time.
void TIEBitmap::SyncWithTBitmap() {
  if (!fVclBitmap) return;
  TBitmap* bmp = fVclBitmap;
  // Nothing but pixel values changed since the last look.
  if (bmp->CacheKey() == fSyncKey && fSyncBitmap == bmp) return;
  const TPixelFormat pf = bmp->PixelFormat();
  TIEPixelFormat f;
  switch (pf) {
    case pf1bit: f = ie1g; break;
    // Eight-bit pixels do not tell gray from palette, so the colour table decides. An alpha plane
    // counts as gray whatever its table holds.
    case pf8bit: f = (IsAlpha || IEIsGrayDIBColorTable(bmp)) ? ie8g : ie8p; break;
    case pf24bit: f = ie24RGB; break;
    case pf32bit: f = ie32RGB; break;
    default:
      // Rows of another depth cannot be read as any of our formats: the image
      // reads as empty rather than past the end of its rows.
      ResetEmpty();
      fRowTable.clear();
      fSyncKey = bmp->CacheKey();
      fSyncBitmap = bmp;
      return;
  }
  const int32_t w = bmp->Width(), h = bmp->Height();
  if (w != fWidth || h != fHeight || f != fPixelFormat || fBitCount == 0) {
    fWidth = w;
    fHeight = h;
    SetFormatFields(f);
    if (f == ie8p && fPaletteLen < 256) {
      fPalette.resize(256);
      fPaletteLen = 256;
    }
    if (fAlphaChannel && (fAlphaChannel->fWidth != w || fAlphaChannel->fHeight != h)) {
      fAlphaChannel->NeedsRealloc = true;
      // A plane of the old size does not fit the new image. It is made anew as fully opaque, and
      // its old values are lost.
      fAlphaChannel->Allocate(w, h, ie8g);
      fAlphaChannel->FillAlphaOpaque();
    }
    BuildRowTable();
  }
  // The pixels can move without a change of size, so the address of the first row is compared as
  // well.
  if (fHeight > 0 && (fRowTable.empty() || static_cast<const TBitmap*>(bmp)->ScanLine(0) != fRowTable[0]))
    BuildRowTable();
  if (fPixelFormat == ie8p && pf == pf8bit) IECopyDIBColorTable(bmp, this);
  fSyncKey = bmp->CacheKey();
  fSyncBitmap = bmp;
}

bool TIEBitmap::SetLocation(TIELocation location) {
  RecallLoans();
  if (location == fLocation) return true;
  if (fLocation == ieTBitmap) SyncWithTBitmap();
  // With no pixels to move, the location is just noted for the next Allocate.
  if (fWidth == 0 || fHeight == 0 || fPixelFormat == ieNull) {
    FreeImage(false);
    fLocation = location;
    NeedsRealloc = true;
    return true;
  }
  if (location == ieTBitmap && RefusedInTBitmap(fPixelFormat)) return false;
  NeedsRealloc = true;
  TIEBitmap temp;
  MoveImageTo(&temp);
  // Set after the move, because MoveImageTo copies fLocation along with the storage it describes.
  fLocation = location;
  const bool ok = Allocate(temp.fWidth, temp.fHeight, temp.fPixelFormat);
  // Allocate may choose another location because of the size. If the image would land where it
  // already was, the original storage is moved back instead of copied, and the result says whether
  // that is the location asked for.
  if (!ok || fLocation == temp.fLocation) {
    FreeImage(true);
    temp.MoveImageTo(this);
    return fLocation == location;
  }
  CopyRowsFrom(temp);
  // Allocate has filled an ie8p palette with zeroes, so the colours are copied after it.
  temp.CopyPaletteTo(this);
  UpdateTBitmapPalette();
  IsAlpha = temp.IsAlpha;
  fAlphaChannel = std::move(temp.fAlphaChannel);
  Full = temp.Full;
  return true;
}

void TIEBitmap::SetRowAlignment(int32_t bits) {
  RecallLoans();
  // Rows shorter than their pixels would overlap: only the three alignments exist.
  if (bits != 8 && bits != 16 && bits != 32) return;
  if (bits == fRowAlignment) return;
  NeedsRealloc = true;
  if (fLocation != ieMemory) return;
  TIEBitmap temp;
  MoveImageTo(&temp);
  const int32_t old = fRowAlignment;
  // The new alignment goes in between the move, which gives temp the old one, and Allocate, which
  // computes the row length from it.
  fRowAlignment = bits;
  if (temp.fWidth == 0 || temp.fHeight == 0 || temp.fPixelFormat == ieNull) return;
  if (!Allocate(temp.fWidth, temp.fHeight, temp.fPixelFormat)) {
    // Keep the image as it was rather than lose it.
    FreeImage(true);
    temp.MoveImageTo(this);
    fRowAlignment = old;
    return;
  }
  CopyRowsFrom(temp);
  temp.CopyPaletteTo(this);
  fAlphaChannel = std::move(temp.fAlphaChannel);
  Full = temp.Full;
}

// Hands the storage over by pointer, without copying pixels, and leaves this bitmap empty.
// Ownership flags travel with the pointers, and each pointer is cleared here so that one bitmap
// alone frees it.
void TIEBitmap::MoveImageTo(TIEBitmap* d) {
  if (!d || d == this) return;
  RecallLoans();
  d->FreeImage(true);
  // Taken after FreeImage, which locks d->fRowLock itself through UnmapRows; that mutex is not
  // recursive. scoped_lock takes both mutexes without risk of deadlock when two threads move in
  // opposite directions.
  std::scoped_lock lock(fRowLock, d->fRowLock);
  d->fFileBuffer = std::move(fFileBuffer);
  // Other methods use fFileBuffer without testing it, so an empty one takes the place of the one
  // moved.
  fFileBuffer = std::make_unique<TIEFileBuffer>();
  d->fBand = std::move(fBand);
  // Moving the struct copies its plain block pointer. Without this reset both bitmaps would
  // release the same band.
  fBand = TRowBand{};
  d->fLockedBlocks = std::move(fLockedBlocks);
  d->fLockedRows = std::move(fLockedRows);
  fLockedBlocks.clear();
  fLockedRows.clear();
  d->fPalette = std::move(fPalette);
  d->fPaletteLen = fPaletteLen;
  fPalette.clear();
  fPaletteLen = 0;
  d->fAlphaChannel = std::move(fAlphaChannel);
  d->IsAlpha = IsAlpha;
  d->fRawBlock = fRawBlock;
  d->fAlignedBase = fAlignedBase;
  d->fRawBlockKind = fRawBlockKind;
  fRawBlock = nullptr;
  fAlignedBase = nullptr;
  d->fSegments = std::move(fSegments);
  d->fSegmentCount = fSegmentCount;
  d->fSegmentRows = fSegmentRows;
  fSegments.clear();
  fSegmentCount = fSegmentRows = 0;
  d->fVclBitmap = fVclBitmap;
  d->fRowTable = std::move(fRowTable);
  d->fSyncBitmap = nullptr;
  fSyncBitmap = nullptr;
  fVclBitmap = nullptr;
  fRowTable.clear();
  d->fLocation = fLocation;
  d->fTBitmapNotOwned = fTBitmapNotOwned;
  d->fMemoryNotOwned = fMemoryNotOwned;
  d->fTopDownRows = fTopDownRows;
  fTBitmapNotOwned = fMemoryNotOwned = fTopDownRows = false;
  d->DitherMethod = DitherMethod;
  d->fRowAlignment = fRowAlignment;
  d->MemoryKind = MemoryKind;
  d->Full = Full;
  d->fWidth = fWidth;
  d->fHeight = fHeight;
  d->fBitCount = fBitCount;
  d->fChannelCount = fChannelCount;
  d->fRowLen = fRowLen;
  d->fPixelFormat = fPixelFormat;
  ResetEmpty();
  fPixelFormat = ieNull;
  Full = false;
  // Keeps a following Allocate from taking its shortcut and returning without storage.
  NeedsRealloc = true;
}

void TIEBitmap::Assign(TIEBaseBitmap* source) {
  NeedsRealloc = true;
  auto* src = dynamic_cast<TIEBitmap*>(source);
  if (!src || src == this) return;

  TIEPixelFormat format = src->GetPixelFormat();
  const int32_t w = src->GetWidth(), h = src->GetHeight();
  if (fLocation == ieTBitmap) {
    if (src->IsEmpty()) return;
    // A platform bitmap holds no float, CMYK, 48-bit or Lab pixels: refuse,
    // leaving this bitmap as it was. 16-bit gray goes in by its high bytes.
    if (RefusedInTBitmap(format)) return;
    if (!IEPixelCountAllowed(w, h)) return;
    if (format == ie16g) format = ie8g;
    fAlphaChannel.reset();
    fWidth = w;
    fHeight = h;
    fRowAlignment = src->fRowAlignment;
    Full = src->Full;
    if (!fVclBitmap) {
      fVclBitmap = new TBitmap();
      fTBitmapNotOwned = false;
    }
    bool sized = false;
    try {
      // The existing platform bitmap is resized, not replaced, so a bitmap owned elsewhere stays
      // the same object for its owner.
      fVclBitmap->SetSize(1, 1);
      fVclBitmap->SetPixelFormat(VCLFormatOf(format));
      fVclBitmap->SetSize(w, h);
      sized = fVclBitmap->Width() == w && fVclBitmap->Height() == h;
    } catch (...) {
    }
    if (!sized) {
      // The platform bitmap could not take the size: nothing half-copied stays.
      fRowTable.clear();
      ResetEmpty();
      return;
    }
    if (format == ie8g) IESetGrayDIBColorTable(fVclBitmap);
    SetFormatFields(format);
    BuildRowTable();
    ZeroTBitmapRows();
  } else {
    FreeImage(true);
    fWidth = w;
    fHeight = h;
    fPixelFormat = format;
    Full = src->Full;
    fRowAlignment = src->fRowAlignment;
    if (!AllocateStorage()) {
      FreeImage(false);
      return;
    }
  }

  if (fLocation == ieFile && src->fLocation == ieFile && format == src->fPixelFormat) {
    AccessModeScope scope(src, this);
    // CopyTo works on the files, so rows still mapped on either side are written back first. This
    // ends row pointers into the source as well.
    UnmapRows();
    src->UnmapRows();
    src->fFileBuffer->CopyTo(fFileBuffer.get(), fRowLen * static_cast<int64_t>(fHeight), 0);
  } else {
    CopyRowsFrom(*src);
  }

  // An alpha plane has no plane of its own, which also ends the recursion of the Assign below.
  if (!IsAlpha) {
    if (src->fAlphaChannel) {
      if (!fAlphaChannel) {
        fAlphaChannel = std::make_unique<TIEBitmap>();
        fAlphaChannel->IsAlpha = true;
        fAlphaChannel->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
      }
      fAlphaChannel->Assign(src->fAlphaChannel.get());
    } else {
      RemoveAlphaChannel(false);
    }
  }
  src->CopyPaletteTo(this);
  DitherMethod = src->DitherMethod;
}

void TIEBitmap::Assign(TBitmap* source) {
  NeedsRealloc = true;
  CopyFromTBitmap(source);
}

bool TIEBitmap::EncapsulateTBitmap(TBitmap* bitmap, bool freeFirst) {
  RecallLoans();
  // Wrapping the platform bitmap this image already owns keeps it owned (and
  // alive through FreeImage).
  const bool ownSame = bitmap && bitmap == fVclBitmap && !fTBitmapNotOwned;
  if (freeFirst) {
    // Hidden from FreeImage, which would delete it, and put back afterwards with its ownership
    // unchanged.
    if (ownSame) fVclBitmap = nullptr;
    FreeImage(true);
    if (ownSame) fVclBitmap = bitmap;
  }
  if (!bitmap) return false;
  const TPixelFormat pf = bitmap->PixelFormat();
  // Only depths whose rows are one of our formats can be wrapped.
  if (pf != pf1bit && pf != pf8bit && pf != pf24bit && pf != pf32bit) return false;
  if (bitmap == fVclBitmap && fLocation == ieTBitmap && bitmap->Width() == fWidth && bitmap->Height() == fHeight &&
      IEPixelFormatFromVCL(pf) == fPixelFormat)
    return true;
  if (bitmap != fVclBitmap) {
    // Whatever storage this bitmap held is released, not leaked.
    std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
    FreeImage(false);
    fAlphaChannel = std::move(alpha);
  }
  if (bitmap != fVclBitmap) {
    fVclBitmap = bitmap;
    // The caller stays the owner and must keep the bitmap alive for as long as it is wrapped.
    fTBitmapNotOwned = true;
  }
  fLocation = ieTBitmap;
  // Both resets are needed: this one defeats the cache key shortcut, and the width of -1 the
  // comparison of sizes.
  fSyncBitmap = nullptr;
  fWidth = -1;  // forces SyncWithTBitmap to take size and format
  SyncWithTBitmap();
  BuildRowTable();
  return true;
}

bool TIEBitmap::StoresInMemory(int64_t bytes) const {
  // A file-backed bitmap takes memory below the threshold, a memory one
  // keeps it up to the threshold (Allocate moves the image by this).
  if (fLocation == ieFile) return bytes < FileThreshold;
  return fLocation == ieMemory && bytes <= FileThreshold;
}

void TIEBitmap::AdoptMemory(void* block, int32_t width, int32_t height, TIEPixelFormat format,
                            std::function<void()> release, bool topDownRows) {
  RecallLoans();
  FreeImage(true);
  auto adopted = std::make_unique<TIEBitmapAdoptedBlock>();
  adopted->release = std::move(release);
  if (!block || width < 1 || height < 1 || format == ieNull || format >= IEPixelFormatCount) {
    // The caller hands the block over even when the arguments are refused, so it is released here
    // rather than leaked.
    if (adopted->release) adopted->release();
    return;
  }
  fWidth = width;
  fHeight = height;
  SetFormatFields(format);
  fLocation = ieMemory;
  fRawBlock = adopted.release();
  fRawBlockKind = 4;
  // The block is used where it starts, without aligning. Its rows must have the length that
  // SetFormatFields computed from fRowAlignment.
  fAlignedBase = static_cast<uint8_t*>(block);
  fTopDownRows = topDownRows;
  if (format == ie8p) {
    fPalette.assign(256, TRGB{});
    fPaletteLen = 256;
  }
  NeedsRealloc = false;
  Full = false;
}

// Uses the caller's memory without taking it over: the block must outlive its use here, and
// FreeImage merely forgets it. Without freeFirst the alpha plane is kept, while other storage and
// the palette still go. Rows are taken as bottom up unless topDownRows is set.
void TIEBitmap::EncapsulateMemory(void* block, int32_t width, int32_t height, TIEPixelFormat format,
                                  bool topDownRows, bool freeFirst) {
  RecallLoans();
  if (freeFirst) FreeImage(true);
  if (!block) return;
  if (width < 1 || height < 1 || format == ieNull || format >= IEPixelFormatCount) return;
  if (!freeFirst) {
    std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
    FreeImage(false);
    fAlphaChannel = std::move(alpha);
  }
  fWidth = width;
  fHeight = height;
  SetFormatFields(format);
  fLocation = ieMemory;
  fMemoryNotOwned = true;
  fRawBlock = block;
  fAlignedBase = static_cast<uint8_t*>(block);
  fTopDownRows = topDownRows;
  if (format == ie8p && fPaletteLen == 0) {
    fPalette.assign(256, TRGB{});
    fPaletteLen = 256;
  }
}

// Moves the image into a platform bitmap if it is not in one already, which ends row pointers
// taken before. The result is null when the format cannot be held or the move fails.
TBitmap* TIEBitmap::GetVclBitmap() {
  RecallLoans();
  if (!SetLocation(ieTBitmap)) return nullptr;
  SyncCanvasTransform();
  return fVclBitmap;
}

TCanvas* TIEBitmap::GetCanvas() {
  TBitmap* b = GetVclBitmap();
  return b ? &b->Canvas() : nullptr;
}

// Lets readers hold the addresses of the rows until they are recalled. File-backed images are not
// lent, because their rows pass through a band that moves.
std::shared_ptr<TIEBitmapLoan> TIEBitmap::LendRows() {
  if (fLocation == ieTBitmap) SyncWithTBitmap();
  if (fLocation == ieFile || fWidth <= 0 || fHeight <= 0 || fPixelFormat == ieNull) return nullptr;
  auto loan = std::make_shared<TIEBitmapLoan>();
  loan->fRows.resize(static_cast<size_t>(fHeight));
  // The addresses are taken without calling back the loans already out.
  const bool lent = fLent.exchange(false, std::memory_order_relaxed);
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = GetScanline(y);
    if (!row) {
      // On failure the earlier loans are still out, so their flag is put back.
      fLent.store(lent, std::memory_order_relaxed);
      return nullptr;
    }
    loan->fRows[static_cast<size_t>(y)] = row;
  }
  loan->fWidth = fWidth;
  loan->fHeight = fHeight;
  loan->fRowLen = fRowLen;
  loan->fFormat = fPixelFormat;
  // Loans that came back by themselves are dropped here.
  std::erase_if(fLoans, [](const std::shared_ptr<TIEBitmapLoan>& l) { return l.use_count() == 1; });
  // This reference is how a recall reaches the loan. Once the borrower has let go it is the last
  // one, hence the test for a use_count of 1 above.
  fLoans.push_back(loan);
  fLent.store(true, std::memory_order_relaxed);
  return loan;
}

void TIEBitmap::RecallLoansNow() const {
  std::vector<std::shared_ptr<TIEBitmapLoan>> loans;
  // The list is emptied first, so a loan is recalled once. After the loop no reader holds a row,
  // and the pixels may be changed or freed.
  loans.swap(fLoans);
  fLent.store(false, std::memory_order_relaxed);
  for (const auto& l : loans) {
    // Waits for the rows being read; the reader sees fRecalled before its next rows.
    std::unique_lock<std::shared_mutex> g(l->fLock);
    l->fRecalled = true;
  }
}

void TIEBitmap::SyncCanvasTransform() {
  if (!fVclBitmap) return;
  // Maps y to fHeight - 1 - y: in an image 100 rows high, 0 becomes 99 and 99 becomes 0.
  if (fTopDownRows) fVclBitmap->Canvas().SetTransform(1, 0, 0, -1, 0, fHeight - 1);
  else fVclBitmap->Canvas().ResetTransform();
}

// ---------------------------------------------------------------------------
// Alpha plane

TIEBitmap* TIEBitmap::GetAlphaChannel() {
  if (IsAlpha) return nullptr;
  // Asking for the plane creates an opaque one when there is none. Code that just wants to know
  // tests HasAlphaChannel.
  if (!fAlphaChannel) fAlphaChannel = CreateAsAlphaChannel(GetWidth(), GetHeight(), fLocation);
  return fAlphaChannel.get();
}

// The previous plane goes to the caller, and null removes the plane. The size is not compared with
// the image's, so the caller has to match it.
std::unique_ptr<TIEBitmap> TIEBitmap::ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> plane) {
  std::unique_ptr<TIEBitmap> old = std::move(fAlphaChannel);
  fAlphaChannel = std::move(plane);
  if (fAlphaChannel) fAlphaChannel->IsAlpha = true;
  return old;
}

uint64_t IEImageDigest(TIEBitmap* bitmap, bool WithAlpha) {
  if (!bitmap) return 0;
  uint64_t h = 0x9E3779B97F4A7C15ull;
  auto mix = [&h](uint64_t x) {
    // The state feeds into each step, so the result depends on the order of the values and not
    // just on which occur.
    h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
  };
  auto rows = [&mix](TIEBitmap* b) {
    const int32_t w = b->Width(), height = b->Height();
    mix(uint64_t(uint32_t(w)) << 32 | uint32_t(height));
    mix(b->PixelFormat());
    // Padding is left out, so the same picture digests alike at different row alignments. A
    // 10-pixel ie24RGB row has 30 bytes: three words of 8 and a tail of 6.
    const size_t bytes = (size_t(uint32_t(w)) * b->BitCount() + 7) / 8;
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = b->GetScanline(y);
      size_t i = 0;
      for (; i + 8 <= bytes; i += 8) {
        uint64_t x;
        std::memcpy(&x, row + i, 8);
        mix(x);
      }
      uint64_t tail = 0;
      std::memcpy(&tail, row + i, bytes - i);
      mix(tail ^ uint64_t(uint32_t(y)) << 40);
    }
  };
  if (bitmap->IsEmpty()) {
    mix(0);
    return h;
  }
  rows(bitmap);
  if (bitmap->PixelFormat() == ie8p)
    for (int32_t i = 0; i < 256; ++i) {
      const TRGB c = bitmap->GetPaletteColor(i);
      mix(uint64_t(c.r) << 16 | uint64_t(c.g) << 8 | c.b);
    }
  // Tested first, because GetAlphaChannel would otherwise add a plane to the image being digested.
  if (WithAlpha && bitmap->HasAlphaChannel()) rows(bitmap->GetAlphaChannel());
  return h;
}

// A null result with Failed unset means there was nothing to compose and the bitmap can be used as
// it is; with Failed set, the copy could not be made.
std::unique_ptr<TIEBitmap> IEComposedOverWhite(TIEBitmap& bitmap, bool& Failed) {
  Failed = false;
  if (bitmap.IsEmpty() || !bitmap.HasAlphaChannel()) return nullptr;
  TIEBitmap* alpha = bitmap.GetAlphaChannel();
  const int32_t w = std::min(bitmap.Width(), alpha->Width()), h = std::min(bitmap.Height(), alpha->Height());
  bool hides = false;
  for (int32_t y = 0; y < h && !hides; ++y) {
    const uint8_t* a = alpha->GetScanline(y);
    for (int32_t x = 0; x < w; ++x)
      if (a[x] != 255) {
        hides = true;
        break;
      }
  }
  if (!hides) return nullptr;
  const TIEPixelFormat f0 = bitmap.PixelFormat();
  const bool keep = f0 == ie8g || f0 == ie16g || f0 == ie24RGB || f0 == ieRGB48 || f0 == ieCMYK;
  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(bitmap.Width(), bitmap.Height(), keep ? f0 : ie24RGB)) {
    Failed = true;
    return nullptr;
  }
  if (keep) {
    const size_t bytes = (size_t(uint32_t(bitmap.Width())) * bitmap.BitCount() + 7) / 8;
    for (int32_t y = 0; y < bitmap.Height(); ++y) std::memcpy(out->GetScanline(y), bitmap.GetScanline(y), bytes);
  } else if (!out->CopyAndConvertFormat(&bitmap)) {
    Failed = true;
    return nullptr;
  }
  // The alpha is worked into the samples below, so the result must not carry a plane that would
  // apply it again.
  out->RemoveAlphaChannel();
  const TIEPixelFormat f = out->PixelFormat();
  const int samples = f == ie8g || f == ie16g ? 1 : f == ieCMYK ? 4 : 3;
  const bool wide = f == ie16g || f == ieRGB48;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* a = alpha->GetScanline(y);
    uint8_t* row = out->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      const int64_t al = a[x];
      if (al == 255) continue;
      // c := white + round((c - white) * a / 255)
      for (int k = 0; k < samples; ++k) {
        if (wide) {
          uint16_t* c = reinterpret_cast<uint16_t*>(row) + int64_t(x) * samples + k;
          const int64_t n = (65535 - int64_t(*c)) * al;
          *c = uint16_t(65535 - (n + 127) / 255);
        } else {
          uint8_t* c = row + int64_t(x) * samples + k;
          // Adding 127 rounds to the nearest value. For c = 100 and al = 128, n is 19,840, the
          // quotient is 78 and the sample becomes 177. With al = 0 it becomes 255.
          const int64_t n = (255 - int64_t(*c)) * al;
          *c = uint8_t(255 - (n + 127) / 255);
        }
      }
    }
  }
  return out;
}

bool TIEKeptSamples::Decode(TIEBitmap& Out) const {
  if (!Samples) return false;
  Out.Assign(const_cast<TIEBitmap*>(Samples.get()));
  // Assign returns nothing, so the size is what shows whether the copy arrived.
  return Out.Width() == Width && Out.Height() == Height;
}

bool IESourceSamplesOf(const TIESourceSamples* Source, TIEBitmap& Image, TIEBitmap& Out) {
  // The cheap tests come before the digest, which reads the whole image. A digest of 0 counts as
  // none.
  if (!Source || Source->Digest == 0 || Image.IsEmpty() || Image.Width() != Source->Width ||
      Image.Height() != Source->Height)
    return false;
  {
    TIEAccessModeScope mode(&Image, iemRead);
    // If the pixels have changed since the digest was taken, the kept samples no longer belong to
    // them. Alpha is left out, so a change to the plane alone does not matter.
    if (IEImageDigest(&Image, false) != Source->Digest) return false;
  }
  try {
    if (!Source->Decode(Out)) return false;
  } catch (...) {
    return false;
  }
  return Out.Width() == Source->Width && Out.Height() == Source->Height && !Out.IsEmpty();
}
