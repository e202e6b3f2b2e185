#include "platform/base/system.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {
std::atomic<size_t> g_failAbove{0};

// Reads the first whitespace-separated token of a small file.
bool ReadToken(const char* path, std::string& tok, std::string* second = nullptr) {
  std::ifstream f(path);
  if (!f) return false;
  f >> tok;
  if (second) f >> *second;
  return static_cast<bool>(f) || !tok.empty();
}

uint64_t CgroupMemoryLimit() {
  std::string tok;
  if (ReadToken("/sys/fs/cgroup/memory.max", tok)) {  // cgroup v2
    if (tok != "max") return std::strtoull(tok.c_str(), nullptr, 10);
    return 0;
  }
  if (ReadToken("/sys/fs/cgroup/memory/memory.limit_in_bytes", tok)) {  // v1
    const uint64_t v = std::strtoull(tok.c_str(), nullptr, 10);
    if (v < (1ULL << 60)) return v;
  }
  return 0;
}

uint64_t CgroupMemoryUsage() {
  std::string tok;
  if (ReadToken("/sys/fs/cgroup/memory.current", tok)) return std::strtoull(tok.c_str(), nullptr, 10);
  if (ReadToken("/sys/fs/cgroup/memory/memory.usage_in_bytes", tok))
    return std::strtoull(tok.c_str(), nullptr, 10);
  return 0;
}
}  // namespace

void* AlignedAlloc(size_t size, size_t alignment) {
  if (size == 0) size = 1;
  const size_t limit = g_failAbove.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  const size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (rounded < size) return nullptr;
  void* p = std::aligned_alloc(alignment, rounded);
  if (p) std::memset(p, 0, rounded);
  return p;
}

void AlignedFree(void* p) { std::free(p); }

void SetAlignedAllocFailAbove(size_t minSize) { g_failAbove.store(minSize); }

bool GetPhysicalMemory(TPhysicalMemory& out) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return false;
  out.total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  out.available = out.total;
  std::ifstream mi("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  while (mi >> key >> value >> unit) {
    if (key == "MemAvailable:") {
      out.available = value * 1024;
      break;
    }
  }
  const uint64_t limit = CgroupMemoryLimit();
  if (limit != 0 && limit < out.total) {
    out.total = limit;
    const uint64_t used = CgroupMemoryUsage();
    const uint64_t left = used < limit ? limit - used : 0;
    if (left < out.available) out.available = left;
  }
  if (out.available > out.total) out.available = out.total;
  return true;
}

int GetProcessorCoreCount() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  std::string quota, period;
  if (ReadToken("/sys/fs/cgroup/cpu.max", quota, &period) && quota != "max") {
    const double q = std::strtod(quota.c_str(), nullptr);
    const double p = std::strtod(period.c_str(), nullptr);
    if (q > 0 && p > 0) {
      const int c = static_cast<int>((q + p - 1) / p);
      if (c > 0 && c < n) n = c;
    }
  }
  return n > 0 ? n : 1;
}

uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
