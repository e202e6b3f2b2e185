#include "platform/base/system.h"

#include "platform/base/loadbudget.h"
#include "platform/base/threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <vector>
#include <cstdint>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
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

// The folders of this process's cgroup for one controller, from its own folder
// up to the root of the mounted hierarchy (limits apply from every level).
// controller "" is the unified (v2) hierarchy; otherwise a v1 controller name.
std::vector<std::string> CgroupDirs(const std::string& controller) {
  std::vector<std::string> dirs;
  std::ifstream f("/proc/self/cgroup");
  std::string line, rel, mount;
  while (std::getline(f, line)) {
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string list = line.substr(c1 + 1, c2 - c1 - 1);
    if (controller.empty() ? (line.rfind("0::", 0) == 0)
                           : (("," + list + ",").find("," + controller + ",") != std::string::npos)) {
      rel = line.substr(c2 + 1);
      mount = controller.empty() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controller;
      break;
    }
  }
  if (mount.empty()) return dirs;
  std::error_code ec;
  std::string path = mount + (rel == "/" ? std::string() : rel);
  // Inside a cgroup namespace (or a container that mounts only its own
  // group) the process's folder is the mount's root.
  if (!std::filesystem::is_directory(path, ec)) path = mount;
  for (;;) {
    dirs.push_back(path);
    if (path.size() <= mount.size()) break;
    path.resize(path.rfind('/'));
  }
  return dirs;
}

// The smallest memory limit on the way to the root (0 = none), and the usage
// of the level that sets it.
void CgroupMemory(uint64_t& limit, uint64_t& usage) {
  limit = usage = 0;
  std::string tok;
  auto scan = [&](const std::vector<std::string>& dirs, const char* maxName, const char* curName) {
    for (const std::string& d : dirs) {
      if (!ReadToken((d + maxName).c_str(), tok) || tok == "max") continue;
      const uint64_t v = std::strtoull(tok.c_str(), nullptr, 10);
      if (v == 0 || v >= (1ULL << 60) || (limit != 0 && v >= limit)) continue;
      limit = v;
      usage = ReadToken((d + curName).c_str(), tok) ? std::strtoull(tok.c_str(), nullptr, 10) : 0;
    }
  };
  scan(CgroupDirs(""), "/memory.max", "/memory.current");
  scan(CgroupDirs("memory"), "/memory.limit_in_bytes", "/memory.usage_in_bytes");
}

// Whole processors granted by a CPU quota on the way to the root; 0 = none.
int CgroupCpuLimit() {
  int best = 0;
  std::string quota, period;
  auto consider = [&](double q, double p) {
    if (q <= 0 || p <= 0) return;
    const int c = std::max(1, static_cast<int>(std::ceil(q / p)));
    if (best == 0 || c < best) best = c;
  };
  for (const std::string& d : CgroupDirs(""))
    if (ReadToken((d + "/cpu.max").c_str(), quota, &period) && quota != "max")
      consider(std::strtod(quota.c_str(), nullptr), std::strtod(period.c_str(), nullptr));
  for (const std::string& d : CgroupDirs("cpu"))
    if (ReadToken((d + "/cpu.cfs_quota_us").c_str(), quota) && ReadToken((d + "/cpu.cfs_period_us").c_str(), period))
      consider(std::strtod(quota.c_str(), nullptr), std::strtod(period.c_str(), nullptr));
  return best;
}
}  // namespace

namespace {

// Large blocks (image pixels) come straight from the kernel: its pages are
// already zero, so nothing is written until the pixels are, and they sit on a
// huge-page boundary with huge pages asked for, so a 70 MB image faults in a
// few dozen pages instead of tens of thousands. Under AddressSanitizer every
// block goes through the allocator, which then checks its bounds.
constexpr size_t kHugePage = size_t{2} << 20;
// A mapping at least this large is unmapped off the GUI thread (AlignedFree).
constexpr size_t kBackgroundUnmapSize = size_t{16} << 20;
constexpr size_t kMapAbove = 4 * kHugePage;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLarge = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLarge = false;
#else
constexpr bool kMapLarge = true;
#endif
#else
constexpr bool kMapLarge = true;
#endif

// The mapping behind each large block, by the block's address.
struct TMapping {
  void* base;
  size_t length;
};
std::mutex g_mapLock;
std::unordered_map<uintptr_t, TMapping>& Mappings() {
  static auto* m = new std::unordered_map<uintptr_t, TMapping>();
  return *m;
}

void* MapLarge(size_t size, size_t alignment, bool shared = false) {
  if (alignment < kHugePage) alignment = kHugePage;
  if (size > SIZE_MAX - alignment) return nullptr;
  const size_t length = size + alignment;
  const int flags = shared ? MAP_SHARED | MAP_ANONYMOUS : MAP_PRIVATE | MAP_ANONYMOUS;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(base) + alignment - 1) & ~(uintptr_t{alignment} - 1);
  void* p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
  if (!shared) ::madvise(p, size, MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
  try {
    std::lock_guard<std::mutex> g(g_mapLock);
    Mappings()[start] = TMapping{base, length};
  } catch (...) {
    ::munmap(base, length);
    return nullptr;
  }
  return p;
}

// A zero-filled block of at least 1 byte (see AlignedAlloc).
void* ZeroedBlock(size_t size, size_t alignment) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if ((alignment & (alignment - 1)) != 0) return nullptr;
  if (kMapLarge && size >= kMapAbove) return MapLarge(size, alignment);
  // Smaller blocks come from calloc, which writes zeros only into memory it
  // reuses: memory fresh from the kernel (a mapped chunk, the top of the heap)
  // is zero already, and its pages are first touched by whoever fills them
  // rather than once more by a zero fill. The block starts at the first
  // aligned address past a header that keeps calloc's address.
  constexpr size_t header = sizeof(void*);
  if (size > SIZE_MAX - header - alignment) return nullptr;
  auto* raw = static_cast<uint8_t*>(std::calloc(1, size + header + alignment - 1));
  if (!raw) return nullptr;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + header + alignment - 1) & ~(uintptr_t{alignment} - 1);
  void* p = reinterpret_cast<void*>(start);
  std::memcpy(static_cast<uint8_t*>(p) - header, &raw, header);
  return p;
}

}  // namespace

// Blocks from this size up are charged to the load open on the thread:
// codec buffers and pixels sized by an image.
constexpr size_t kChargeAbove = size_t{64} << 10;

void* AlignedAlloc(size_t size, size_t alignment) {
  if (size == 0) size = 1;
  if (AlignedAllocHookRefuses(size)) return nullptr;
  if (size >= kChargeAbove && !IELoadChargeMemory(size > INT64_MAX ? INT64_MAX : static_cast<int64_t>(size)))
    return nullptr;
  return ZeroedBlock(size, alignment);
}

void* ZeroedAlloc(size_t size) { return ZeroedBlock(size == 0 ? 1 : size, 64); }

void* AlignedAllocShared(size_t size) {
  if (size == 0) size = 1;
  if (AlignedAllocHookRefuses(size)) return nullptr;
  if (size >= kChargeAbove && !IELoadChargeMemory(size > INT64_MAX ? INT64_MAX : static_cast<int64_t>(size)))
    return nullptr;
  void* p = MapLarge(size, kHugePage, true);
  PrefaultForWriting(p, size);
  return p;
}

void PrefaultForWriting(void* p, size_t size) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(p) + size;
  if (!p || size == 0 || to <= from) return;
  // In slices: the call holds the address space's lock while it faults its
  // pages in, and every other thread that maps, unmaps or grows memory meanwhile
  // (the window's among them) waits for it; a slice bounds that wait.
  constexpr uintptr_t kSlice = uintptr_t{8} << 20;
  for (uintptr_t at = from; at < to; at += kSlice)
    ::madvise(reinterpret_cast<void*>(at), std::min(kSlice, to - at), MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)size;
#endif
}

// Calls op(start, length) over [at, at + length) a slice of 8 MB at a time:
// each munmap or madvise holds the address space's lock while it frees its
// pages, and the window's thread waits for it whenever it maps or unmaps
// memory meanwhile.
template <typename Op>
static void InSlices(uint8_t* at, size_t length, Op op) {
  constexpr size_t kSlice = size_t{8} << 20;
  while (length > 0) {
    const size_t n = std::min(kSlice, length);
    op(at, n);
    at += n;
    length -= n;
  }
}

void UnmapInSlices(void* base, size_t length) {
  if (!base) return;
  InSlices(static_cast<uint8_t*>(base), length, [](uint8_t* at, size_t n) { ::munmap(at, n); });
}

void AdviseHugePages(void* p, size_t size) {
#ifdef MADV_HUGEPAGE
  // Only a block the C library maps on its own (it maps every block of 32 MB
  // and more): advice on part of its heap would split the heap's mapping.
  constexpr size_t kMappedAlone = size_t{32} << 20;
  if (size < kMappedAlone) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(uintptr_t{kHugePage} - 1);
  if (p && begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)size;
#endif
}

void ReturnPages(void* p, size_t size) {
  if (!p) return;
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kPage - 1);
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void ReturnPagesInSlices(void* p, size_t size) {
  if (!p || size < kBackgroundUnmapSize) return;
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kPage - 1);
  if (begin >= end) return;
  InSlices(reinterpret_cast<uint8_t*>(begin), end - begin,
           [](uint8_t* at, size_t n) { ::madvise(at, n, MADV_DONTNEED); });
}

void AlignedFree(void* p) {
  if (!p) return;
  // Only a huge-page-aligned address can be a mapped block (shared blocks are
  // mapped under the sanitizers too).
  if ((reinterpret_cast<uintptr_t>(p) & (kHugePage - 1)) == 0) {
    TMapping m{nullptr, 0};
    {
      std::lock_guard<std::mutex> g(g_mapLock);
      auto it = Mappings().find(reinterpret_cast<uintptr_t>(p));
      if (it != Mappings().end()) {
        m = it->second;
        Mappings().erase(it);
      }
    }
    if (m.base) {
      // Unmapping hundreds of megabytes (its pages freed, and the wait for
      // the address space's lock while a worker faults pages in) would hold
      // the window's thread: a thread of its own does it. Only there: a
      // decoder process frees at once what its limits count.
      if (ReleaseInBackground(m.length)) {
        BackgroundReleaser().Release([m] { UnmapInSlices(m.base, m.length); });
        return;
      }
      UnmapInSlices(m.base, m.length);
      return;
    }
  }
  void* raw = nullptr;
  std::memcpy(&raw, static_cast<uint8_t*>(p) - sizeof(void*), sizeof(void*));
  std::free(raw);
}

static std::atomic<bool> g_releaseAtOnce{false};

void ReleaseAtOnceInThisProcess() { g_releaseAtOnce.store(true); }

bool ReleaseInBackground(size_t size) {
  return size >= kBackgroundUnmapSize && !g_releaseAtOnce.load(std::memory_order_relaxed) && IsWindowThread();
}

namespace {
// The memory file behind sharable blocks and their copies: closed when the
// last of them is unmapped.
struct TSharedFile {
  int fd = -1;
  size_t length = 0;
  ~TSharedFile() {
    if (fd >= 0) ::close(fd);
  }
};
struct TSharedMapping {
  std::shared_ptr<TSharedFile> file;
  bool sharable = false;
};
std::mutex g_sharedLock;
std::unordered_map<uintptr_t, TSharedMapping>& SharedMappings() {
  static auto* m = new std::unordered_map<uintptr_t, TSharedMapping>();
  return *m;
}

void* MapShared(const std::shared_ptr<TSharedFile>& file, bool sharable) {
  void* p = ::mmap(nullptr, file->length, PROT_READ | PROT_WRITE, sharable ? MAP_SHARED : MAP_PRIVATE, file->fd, 0);
  if (p == MAP_FAILED) return nullptr;
  try {
    std::lock_guard<std::mutex> g(g_sharedLock);
    SharedMappings()[reinterpret_cast<uintptr_t>(p)] = TSharedMapping{file, sharable};
  } catch (...) {
    ::munmap(p, file->length);
    return nullptr;
  }
  return p;
}

// The mapping at p taken out of the list: its length, 0 when p is none.
size_t TakeSharedMapping(void* p) {
  std::shared_ptr<TSharedFile> file;
  {
    std::lock_guard<std::mutex> g(g_sharedLock);
    auto it = SharedMappings().find(reinterpret_cast<uintptr_t>(p));
    if (it == SharedMappings().end()) return 0;
    file = std::move(it->second.file);
    SharedMappings().erase(it);
  }
  return file->length;
}
}  // namespace

void* SharableBlock(size_t size) {
  if (size == 0 || AlignedAllocHookRefuses(size)) return nullptr;
  auto file = std::make_shared<TSharedFile>();
  file->fd = ::memfd_create("lumaris-pixels", MFD_CLOEXEC);
  if (file->fd < 0) return nullptr;
  file->length = size;
  if (::ftruncate(file->fd, static_cast<off_t>(size)) != 0) return nullptr;
  return MapShared(file, true);
}

bool WriteSharableBlock(void* block, size_t offset, const void* data, size_t size) {
  std::shared_ptr<TSharedFile> file;
  {
    std::lock_guard<std::mutex> g(g_sharedLock);
    auto it = SharedMappings().find(reinterpret_cast<uintptr_t>(block));
    if (it == SharedMappings().end() || !it->second.sharable) return false;
    file = it->second.file;
  }
  if (offset > file->length || size > file->length - offset) return false;
  const auto* from = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(file->fd, from, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    offset += static_cast<size_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

void* PrivateCopyOf(void* block) {
  std::shared_ptr<TSharedFile> file;
  {
    std::lock_guard<std::mutex> g(g_sharedLock);
    auto it = SharedMappings().find(reinterpret_cast<uintptr_t>(block));
    if (it == SharedMappings().end() || !it->second.sharable) return nullptr;
    file = it->second.file;
  }
  return MapShared(file, false);
}

void FreeLargeBlock(void* p, size_t size) {
  if (!p) return;
  if (const size_t length = TakeSharedMapping(p)) {
    if (ReleaseInBackground(length)) {
      BackgroundReleaser().Release([p, length] { UnmapInSlices(p, length); });
      return;
    }
    UnmapInSlices(p, length);
    return;
  }
  if (ReleaseInBackground(size)) {
    BackgroundReleaser().Release([p, size] {
      ReturnPagesInSlices(p, size);
      std::free(p);
    });
    return;
  }
  ReturnPagesInSlices(p, size);
  std::free(p);
}

void SetAlignedAllocFailAbove(size_t minSize) { g_failAbove.store(minSize); }

static std::atomic<uint64_t> g_hookRefusals{0};

bool AlignedAllocHookRefuses(size_t size) {
  const size_t limit = g_failAbove.load(std::memory_order_relaxed);
  if (limit == 0 || size < limit) return false;
  g_hookRefusals.fetch_add(1, std::memory_order_relaxed);
  return true;
}

uint64_t AlignedAllocHookRefusals() { return g_hookRefusals.load(std::memory_order_relaxed); }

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
  uint64_t limit = 0, used = 0;
  CgroupMemory(limit, used);
  if (limit != 0 && limit < out.total) {
    out.total = limit;
    const uint64_t left = used < limit ? limit - used : 0;
    if (left < out.available) out.available = left;
  }
  if (out.available > out.total) out.available = out.total;
  return true;
}

int GetProcessorCoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const bool haveSet = ::sched_getaffinity(0, sizeof(set), &set) == 0;
  int logical = haveSet ? CPU_COUNT(&set) : 0;
  if (logical <= 0) logical = static_cast<int>(std::thread::hardware_concurrency());
  // Hyper-threads of one core count once: distinct (package, core) pairs of the
  // processors this process may run on.
  int n = 0;
  if (haveSet) {
    std::set<std::pair<long, long>> cores;
    bool complete = true;
    for (int cpu = 0; cpu < CPU_SETSIZE && complete; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
      std::string core, pkg;
      if (!ReadToken((base + "core_id").c_str(), core) || !ReadToken((base + "physical_package_id").c_str(), pkg)) {
        complete = false;
        break;
      }
      cores.insert({std::strtol(pkg.c_str(), nullptr, 10), std::strtol(core.c_str(), nullptr, 10)});
    }
    if (complete) n = static_cast<int>(cores.size());
  }
  if (n <= 0) n = logical;
  const int quota = CgroupCpuLimit();
  if (quota > 0 && quota < n) n = quota;
  return n > 0 ? n : 1;
}

uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void IEIgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

void IESteadyHeap() {
  // Setting any of these turns off glibc's own sliding thresholds, so all
  // three are set.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TOP_PAD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}
