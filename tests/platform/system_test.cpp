// Memory, processor and random-number services.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/random.h"
#include "platform/base/system.h"

namespace {

TEST(AlignedAlloc, AlignedAndZeroFilled) {
  const struct {
    size_t size, alignment, expectAlign;
  } cases[] = {
      {1, 64, 64}, {100, 64, 64}, {4097, 4096, 4096}, {3, 1, sizeof(void*)}, {0, 16, 16}, {65, 32, 32},
  };
  for (const auto& c : cases) {
    auto* p = static_cast<uint8_t*>(AlignedAlloc(c.size, c.alignment));
    ASSERT_NE(p, nullptr) << c.size << "/" << c.alignment;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.expectAlign, 0u) << c.size << "/" << c.alignment;
    for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0) << "byte " << i << " of " << c.size;
    AlignedFree(p);
  }
  EXPECT_EQ(AlignedAlloc(16, 48), nullptr);  // not a power of two
  EXPECT_EQ(AlignedAlloc(SIZE_MAX - 8, 64), nullptr);  // rounding would wrap
  AlignedFree(nullptr);
}

// Image-sized blocks (taken from the kernel outside sanitizer builds): zero,
// aligned, writable to the last byte, and freed, also interleaved with small
// blocks that may share an aligned address.
TEST(AlignedAlloc, LargeBlocks) {
  std::vector<uint8_t*> blocks;
  for (size_t size : {size_t{8} << 20, (size_t{24} << 20) + 3, size_t{40} << 20}) {
    auto* p = static_cast<uint8_t*>(AlignedAlloc(size, 64));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    for (size_t i = 0; i < size; i += 4093) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(p[size - 1], 0);
    p[0] = 1;
    p[size - 1] = 2;
    blocks.push_back(p);
    void* small = AlignedAlloc(100, 4096);
    ASSERT_NE(small, nullptr);
    AlignedFree(small);
  }
  for (uint8_t* p : blocks) AlignedFree(p);
  auto* again = static_cast<uint8_t*>(AlignedAlloc(size_t{8} << 20, 64));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[0], 0);  // never a stale block
  AlignedFree(again);
}

// Blocks below the mapping size come from the C heap, which hands freed
// memory out again: a block that takes the place of a dirtied one still
// starts zero-filled, whatever its size and alignment.
TEST(AlignedAlloc, ReusedMemoryStartsZero) {
  for (size_t size : {size_t{100}, size_t{70000}, size_t{3} << 20}) {
    for (size_t alignment : {size_t{16}, size_t{64}, size_t{4096}}) {
      for (int round = 0; round < 3; ++round) {
        auto* p = static_cast<uint8_t*>(AlignedAlloc(size, alignment));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
        for (size_t i = 0; i < size; i += 61) ASSERT_EQ(p[i], 0) << size << "/" << alignment << " byte " << i;
        ASSERT_EQ(p[size - 1], 0);
        std::memset(p, 0xA5, size);
        AlignedFree(p);
      }
    }
  }
}

TEST(AlignedAlloc, TestHookFailsLargeRequests) {
  SetAlignedAllocFailAbove(1000);
  EXPECT_EQ(AlignedAlloc(1000), nullptr);
  void* small = AlignedAlloc(999);
  EXPECT_NE(small, nullptr);
  AlignedFree(small);
  SetAlignedAllocFailAbove(0);
  void* big = AlignedAlloc(1000);
  EXPECT_NE(big, nullptr);
  AlignedFree(big);
}

// A large block's pages go back before its free: the bytes of the partial
// pages at its two ends (where an allocator keeps its own records) and all
// outside it stay as they were; its whole pages read zero; a small block is
// left alone; the block still frees normally.
TEST(ReturnPagesInSlices, WholePagesOnlyAndSmallBlocksUntouched) {
  struct Row {
    size_t offset, size;
    bool returned;
  } rows[] = {
      {0, size_t{40} << 20, true},         // page-aligned both ends, several slices
      {16, (size_t{24} << 20) + 100, true},  // partial pages at both ends
      {4095, size_t{16} << 20, true},      // the smallest size that is returned
      {16, (size_t{16} << 20) - 4096, false},  // below it: untouched
  };
  for (const Row& r : rows) {
    const size_t total = r.offset + r.size + 8192;
    auto* raw = static_cast<uint8_t*>(std::malloc(total));
    ASSERT_NE(raw, nullptr);
    // Page-aligned base so that the offsets place the block's ends exactly.
    auto* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 4095) & ~uintptr_t{4095});
    const size_t usable = total - static_cast<size_t>(base - raw);
    ASSERT_GE(usable, r.offset + r.size + 4096);
    std::memset(base, 0xA5, r.offset + r.size + 4096);
    uint8_t* block = base + r.offset;
    ReturnPagesInSlices(block, r.size);
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + 4095) & ~uintptr_t{4095};
    const uintptr_t last = (reinterpret_cast<uintptr_t>(block) + r.size) & ~uintptr_t{4095};
    size_t changedOutside = 0, zeroInside = 0, inside = 0;
    for (uint8_t* q = base; q < block + r.size + 4096; q += 512) {
      const uintptr_t a = reinterpret_cast<uintptr_t>(q);
      if (a >= first && a < last) {
        ++inside;
        zeroInside += *q == 0;
      } else {
        changedOutside += *q != 0xA5;
      }
    }
    EXPECT_EQ(changedOutside, 0u) << r.offset << "+" << r.size;
    EXPECT_EQ(zeroInside, r.returned ? inside : 0u) << r.offset << "+" << r.size;
    std::free(raw);
  }
}

// A mapping unmapped in slices is gone whole, its last partial page
// included, and the page after it stays mapped.
TEST(UnmapInSlices, UnmapsEveryPageAndNothingBeyond) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const size_t length : {(size_t{20} << 20) + 100, size_t{8} << 20, page}) {
    const size_t mapped = (length + page - 1) / page * page;
    void* p = mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(p);
    std::memset(base, 1, mapped + page);
    UnmapInSlices(base, length);
    size_t stillMapped = 0;
    unsigned char in = 0;
    for (size_t at = 0; at < mapped; at += page) stillMapped += mincore(base + at, page, &in) == 0;
    EXPECT_EQ(stillMapped, 0u) << length;
    EXPECT_EQ(mincore(base + mapped, page, &in), 0) << length;
    EXPECT_EQ(base[mapped], 1) << length;
    munmap(base + mapped, page);
  }
}

TEST(System, MemoryAndCores) {
  TPhysicalMemory m;
  ASSERT_TRUE(GetPhysicalMemory(m));
  EXPECT_GT(m.total, 16u << 20);
  EXPECT_LE(m.available, m.total);
  const int cores = GetProcessorCoreCount();
  EXPECT_GE(cores, 1);
  const unsigned logical = std::thread::hardware_concurrency();
  if (logical > 0) {
    EXPECT_LE(cores, static_cast<int>(logical));
  }
}

TEST(Random, ReproducesTheRunTimeLibrarySequence) {
  // The sequence the run-time library gives after RandSeed := 0.
  SetRandSeed(0);
  const int32_t expect[] = {0, 3, 86, 20, 27, 67, 31, 16, 37, 42};
  for (int32_t e : expect) EXPECT_EQ(Random(100), e);
  SetRandSeed(12345);
  const uint32_t before = RandSeed();
  EXPECT_EQ(Random(0), 0);
  EXPECT_NE(RandSeed(), before);  // a zero range still advances the generator
  for (int i = 0; i < 1000; ++i) {
    const double f = RandomFloat();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    const int32_t r = Random(7);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 7);
  }
}

}  // namespace
