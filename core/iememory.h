// Pixel memory of the imaging family and the platform queries around it: the
// tagged block allocator behind every image buffer, zero-filled "global"
// blocks, the physical-memory query that decides when images go to temporary
// files, and the colour tables of the platform bitmap.
#pragma once
#include <cstddef>
#include <cstdint>

class TBitmap;
class TIEBitmap;

// Blocks below this size come from the heap, larger ones from global memory.
constexpr int64_t IEMemBlockHeapLimit = 1048576;
// Bytes in front of every IEAllocMemBlock block; its first byte is the tag
// (0 heap, 1 global memory). Keeps the caller's bytes 64-byte aligned.
constexpr size_t IEMemBlockHeader = 64;

// A zero-filled block of at least size bytes, 64-byte aligned, or nullptr.
// Below IEMemBlockHeapLimit it is a heap block (falling back to global memory
// when the heap has none), else global memory. Thread-safe.
void* IEAllocMemBlock(int64_t size);
// Frees a block of IEAllocMemBlock by its tag and sets the variable to nullptr.
void IEFreeMemBlock(void*& address);
// The tag of a block of IEAllocMemBlock: 0 heap, 1 global memory.
uint8_t IEMemBlockTag(const void* address);

// Fixed, zero-filled, 64-byte aligned memory (nullptr on failure).
void* IEGlobalAlloc(int64_t size);
void IEGlobalFree(void*& address);

// Zero-filled heap memory that yields nullptr instead of raising; free with IEFreeMem.
void IESafeGetMem(void*& address, int64_t size);
void IEFreeMem(void*& address);

// Physical memory in bytes usable by this process (the cgroup limit applied):
// the available amount when the flag is set, the total otherwise; 0 when unknown.
int64_t IEGetPhysicalMemory(bool available = false);

// Writes a 256-level gray colour table (entry i = i, i, i) into the bitmap.
void IESetGrayDIBColorTable(TBitmap* bitmap);
// True when every entry of the bitmap's colour table (up to 256) is i, i, i;
// true for an empty table.
bool IEIsGrayDIBColorTable(TBitmap* bitmap);
// For an 8-bit platform bitmap and an ie8p image: the image's palette entries
// take the bitmap's colours (up to 256).
void IECopyDIBColorTable(TBitmap* bitmap, TIEBitmap* image);
