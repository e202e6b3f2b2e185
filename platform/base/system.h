// Memory, processor and clock services of the operating system.
#pragma once
#include <cstddef>
#include <cstdint>

// Zero-filled memory aligned to `alignment` (a power of two, at least sizeof(void*)).
// Returns nullptr when the memory cannot be had. Free with AlignedFree.
void* AlignedAlloc(size_t size, size_t alignment = 64);
void AlignedFree(void* p);

// An allocator hook for tests: when set, every AlignedAlloc of at least
// `minSize` bytes fails. 0 switches it off.
void SetAlignedAllocFailAbove(size_t minSize);

struct TPhysicalMemory {
  uint64_t total = 0;      // bytes of RAM usable by this process (cgroup limit applied)
  uint64_t available = 0;  // bytes currently available to this process
};
// false when the sizes cannot be learned.
bool GetPhysicalMemory(TPhysicalMemory& out);

// Number of processor cores this process may use (cgroup CPU quota and
// affinity applied), 1 when unknown.
int GetProcessorCoreCount();

// Milliseconds from an arbitrary start, monotonic, wrapping at 2^32.
uint32_t GetTickCount();
uint64_t GetTickCount64();
void Sleep(uint32_t milliseconds);
