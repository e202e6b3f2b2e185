#include "core/iememory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/iebitmap.h"
#include "platform/base/system.h"
#include "platform/graphics/bitmap.h"

void* IEGlobalAlloc(int64_t size) {
  if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - 128) return nullptr;
  return AlignedAlloc(static_cast<size_t>(size), 64);
}

void IEGlobalFree(void*& address) {
  if (address) AlignedFree(address);
  address = nullptr;
}

// A heap block comes from calloc, which hands out memory fresh from the system
// without writing it (the kernel's pages are zero already) and clears only
// memory it reuses: a new image's pages are first touched by whoever fills its
// pixels, not once more by a zero fill. The caller's bytes start at the first
// 64-byte boundary past the header; the header keeps the tag and, behind it,
// the address calloc gave.
void* IEAllocMemBlock(int64_t size) {
  if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - 2 * IEMemBlockHeader - 64) return nullptr;
  if (size < IEMemBlockHeapLimit) {
    const size_t total = static_cast<size_t>(size) + IEMemBlockHeader + 63;
    if (auto* raw = static_cast<uint8_t*>(std::calloc(total, 1))) {
      const uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + IEMemBlockHeader + 63) & ~uintptr_t{63};
      auto* p = reinterpret_cast<uint8_t*>(a);
      uint8_t* header = p - IEMemBlockHeader;
      header[0] = 0;
      std::memcpy(header + 8, &raw, sizeof raw);
      return p;
    }
  }
  // Large blocks (or a heap that has none): global memory, zero-filled. Its
  // pages are mapped in at once: pixels are written whole, and one call maps
  // them for a fraction of what a fault for each page costs.
  auto* raw = static_cast<uint8_t*>(IEGlobalAlloc(size + static_cast<int64_t>(IEMemBlockHeader)));
  if (!raw) return nullptr;
  PrefaultForWriting(raw, static_cast<size_t>(size) + IEMemBlockHeader);
  raw[0] = 1;
  return raw + IEMemBlockHeader;
}

uint8_t IEMemBlockTag(const void* address) {
  return static_cast<const uint8_t*>(address)[-static_cast<ptrdiff_t>(IEMemBlockHeader)];
}

void IEFreeMemBlock(void*& address) {
  if (!address) return;
  uint8_t* header = static_cast<uint8_t*>(address) - IEMemBlockHeader;
  if (IEMemBlockTag(address) != 0) {
    void* raw = header;
    IEGlobalFree(raw);
  } else {
    void* raw = nullptr;
    std::memcpy(&raw, header + 8, sizeof raw);
    std::free(raw);
  }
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
