#include "core/iememory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/iebitmap.h"
#include "platform/base/system.h"
#include "platform/graphics/bitmap.h"

namespace {
// Heap memory, 64-byte aligned and zeroed; nullptr when the heap has none.
void* HeapAlloc64(int64_t size) {
  if (size < 0) return nullptr;
  const uint64_t rounded = (static_cast<uint64_t>(size) + 63u) & ~uint64_t{63};
  if (rounded < static_cast<uint64_t>(size) || rounded > SIZE_MAX) return nullptr;
  void* p = std::aligned_alloc(64, rounded ? static_cast<size_t>(rounded) : 64);
  if (p) std::memset(p, 0, rounded ? static_cast<size_t>(rounded) : 64);
  return p;
}
}  // namespace

void* IEGlobalAlloc(int64_t size) {
  if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - 128) return nullptr;
  return AlignedAlloc(static_cast<size_t>(size), 64);
}

void IEGlobalFree(void*& address) {
  if (address) AlignedFree(address);
  address = nullptr;
}

void* IEAllocMemBlock(int64_t size) {
  if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - 2 * IEMemBlockHeader) return nullptr;
  const int64_t total = size + static_cast<int64_t>(IEMemBlockHeader);
  uint8_t* raw = nullptr;
  uint8_t tag = 0;
  if (size < IEMemBlockHeapLimit) raw = static_cast<uint8_t*>(HeapAlloc64(total));
  if (!raw) {
    raw = static_cast<uint8_t*>(IEGlobalAlloc(total));
    tag = 1;
  }
  if (!raw) return nullptr;
  raw[0] = tag;
  return raw + IEMemBlockHeader;
}

uint8_t IEMemBlockTag(const void* address) {
  return static_cast<const uint8_t*>(address)[-static_cast<ptrdiff_t>(IEMemBlockHeader)];
}

void IEFreeMemBlock(void*& address) {
  if (!address) return;
  void* raw = static_cast<uint8_t*>(address) - IEMemBlockHeader;
  if (IEMemBlockTag(address) != 0) IEGlobalFree(raw);
  else std::free(raw);
  address = nullptr;
}

void IESafeGetMem(void*& address, int64_t size) {
  address = nullptr;
  if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX) return;
  address = std::calloc(size ? static_cast<size_t>(size) : 1, 1);
}

void IEFreeMem(void*& address) {
  std::free(address);
  address = nullptr;
}

int64_t IEGetPhysicalMemory(bool available) {
  TPhysicalMemory m;
  if (!GetPhysicalMemory(m)) return 0;
  const uint64_t v = available ? m.available : m.total;
  return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

void IESetGrayDIBColorTable(TBitmap* bitmap) {
  if (!bitmap) return;
  std::vector<TRGBQuad> t(256);
  for (int i = 0; i < 256; ++i) {
    const uint8_t v = static_cast<uint8_t>(i);
    t[static_cast<size_t>(i)] = {v, v, v, 0};
  }
  bitmap->SetColorTable(t);
}

bool IEIsGrayDIBColorTable(TBitmap* bitmap) {
  if (!bitmap) return true;
  TRGBQuad t[256];
  const int n = bitmap->ColorTableInto(t, 256);
  for (int i = 0; i < n; ++i)
    if (t[i].rgbRed != i || t[i].rgbGreen != i || t[i].rgbBlue != i) return false;
  return true;
}

void IECopyDIBColorTable(TBitmap* bitmap, TIEBitmap* image) {
  if (!bitmap || !image || bitmap->PixelFormat() != pf8bit) return;
  image->CopyColorTableFrom(*bitmap);
}
