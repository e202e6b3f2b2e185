// Memory, processor and clock services of the operating system.
#pragma once
#include <cstddef>
#include <cstdint>

// Zero-filled memory aligned to `alignment` (a power of two; smaller values
// than sizeof(void*) are raised to it). Returns nullptr when the memory cannot
// be had or the alignment is not a power of two. Free with AlignedFree.
// A block of 64 KB or more is charged to the load open on the thread
// (platform/base/loadbudget.h): nullptr when that load's budget refuses it.
void* AlignedAlloc(size_t size, size_t alignment = 64);
void AlignedFree(void* p);
// std::free of a block of size bytes from std::malloc (or the unmapping of a
// sharable block or private copy, below); a large one let go on a window's
// thread is freed on the background releaser's thread, as AlignedFree does
// with its large blocks (its pages going back to the system would hold the
// window).
void FreeLargeBlock(void* p, size_t size);
// A zero-filled block of size bytes whose pages private copies can share
// (PrivateCopyOf): the writer fills it, takes its copies, then frees it.
// Free with FreeLargeBlock. nullptr where the system cannot share pages
// that way (or the memory cannot be had).
void* SharableBlock(size_t size);
// Writes size bytes of data into a sharable block (not yet copied) at offset,
// through the block's file rather than its mapping: the system fills the
// pages without a fault for each, which costs far less for a large block.
// False when it could not (block is no sharable block, or the system
// refused): what was written stays, the rest is as it was.
bool WriteSharableBlock(void* block, size_t offset, const void* data, size_t size);
// A private copy of a sharable block: the same bytes, on the same pages until
// either side writes one (the system copies a page at its first write, so no
// copy ever sees another's writes). Once the block has copies it must only be
// freed, never written. The block's whole length; free with FreeLargeBlock.
// nullptr when it cannot be had (or block is no sharable block).
void* PrivateCopyOf(void* block);
// Gives the pages of a large block that is about to be freed back to the
// system a few megabytes at a time, leaving its first and last partial pages
// (and all outside it) alone; its bytes are zero or undefined afterwards.
// Freeing hundreds of megabytes in one call holds the address space's lock
// throughout, and every other thread that maps or unmaps memory meanwhile
// (the window's own allocations) waits for all of it; in slices it waits
// for one at most. Blocks under the background-release size are left alone.
void ReturnPagesInSlices(void* p, size_t size);
// Asks the system to back the whole huge pages inside [p, p + size) (a block
// of 32 MB or more from std::malloc, about to be written) with huge pages
// where it can: one fault for each 2 MB instead of one for each 4 KB. A hint:
// failure changes nothing; smaller blocks are left alone.
void AdviseHugePages(void* p, size_t size);
// Gives the whole pages inside [p, p + size) back to the system at once,
// whatever their count (a slice of a block being copied elsewhere); their
// bytes are zero or undefined afterwards.
void ReturnPages(void* p, size_t size);
// Unmaps a mapping a few megabytes at a time, for the same reason: one
// munmap of a large mapping holds the address space's lock while it clears
// every page of it.
void UnmapInSlices(void* base, size_t length);
// Whether a block of size bytes let go of on this thread goes to the
// background releaser (BackgroundReleaser): a large one on a window's thread.
bool ReleaseInBackground(size_t size);
// Makes every release of this process happen at once, on the thread that
// lets the block go (a decoder process: its toolkit's thread is no window,
// and its memory limit counts what it still holds when the next request
// begins).
void ReleaseAtOnceInThisProcess();
// Zero-filled memory for the program's own bookkeeping sized by an image (a
// selection mask), 64-byte aligned: a large block comes from the kernel as
// AlignedAlloc's do, so nothing is written until its owner writes it, however
// the heap was used before (a heap block reused for it would be zero-filled
// by a write over the whole of it). Charged to no load, refused by no test
// hook. Free with AlignedFree.
void* ZeroedAlloc(size_t size);
// Zero-filled memory shared with the child processes forked while it lives:
// what a child writes there, this process sees. 64-byte aligned, its pages
// mapped in at once (a child decoder writes all of them); nullptr when it
// cannot be had. Free with AlignedFree.
void* AlignedAllocShared(size_t size);
// Maps the pages of [p, p + size) in for writing in one call where the system
// can (a forked child's view of shared memory starts unmapped); a hint.
void PrefaultForWriting(void* p, size_t size);

// An allocator hook for tests: when set, every AlignedAlloc of at least
// `minSize` bytes fails. 0 switches it off.
void SetAlignedAllocFailAbove(size_t minSize);
// True while that hook refuses a block of `size` bytes. Platform bitmaps ask
// it for their pixels too, so that tests can make any large image fail.
bool AlignedAllocHookRefuses(size_t size);
// How many blocks that hook has refused since the process started: a test
// learns that code asked for a block it should never have wanted.
uint64_t AlignedAllocHookRefusals();

// Sizes of the memory this process may use: the machine's RAM, or the memory
// limit of its cgroup (the smallest on the way to the root) when lower.
struct TPhysicalMemory {
  uint64_t total = 0;      // bytes of RAM usable by this process (cgroup limit applied)
  uint64_t available = 0;  // bytes currently available to this process
};
// false when the sizes cannot be learned.
bool GetPhysicalMemory(TPhysicalMemory& out);

// Number of processor cores this process may use: the cores (hyper-threads of
// one core count once) among the processors of its affinity mask, capped by a
// cgroup CPU quota; 1 when nothing can be learned.
int GetProcessorCoreCount();

// Milliseconds from an arbitrary start, monotonic, wrapping at 2^32.
uint32_t GetTickCount();
uint64_t GetTickCount64();
void Sleep(uint32_t milliseconds);

// The process's start-up settings of the system: a write past the file-size
// limit (ulimit -f) fails with EFBIG, as on a full disk, where the system
// would otherwise end the process with SIGXFSZ. Called first thing by the
// program (and by anything that writes files for a user); calling it again
// does no harm.
void IEIgnoreFileSizeSignal();

// The window's process's heap: grown in steps of several megabytes and
// given back only when tens of megabytes lie free at its top. Every growth
// or return of the heap changes the address space and waits for its lock,
// which a worker mapping, filling or unmapping a large image holds; with
// the standard steps of a few hundred kilobytes the window's thread moved
// its heap's end dozens of times while large images opened and pasted, and
// waited behind the workers at each, for up to 100 ms on a busy machine
// (the host holding the processor of the lock's holder). Blocks of 4 MB and
// more keep a mapping of their own, returned when freed. Called by the
// program once its decoder processes are started (they keep the standard
// heap, sized to their memory limit).
void IESteadyHeap();
