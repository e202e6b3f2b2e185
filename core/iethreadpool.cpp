#include "core/iethreadpool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "platform/base/system.h"
#include "platform/base/threads.h"

// ---------------------------------------------------------------- TIEThreadPool

TIEThreadPool::~TIEThreadPool() { WaitAll(); }

void TIEThreadPool::Add(std::unique_ptr<TThread> thread) {
  if (!thread) return;
  threads_.push_back(std::move(thread));
  threads_.back()->Start();
}

void TIEThreadPool::WaitAll() {
  std::vector<std::unique_ptr<TThread>> batch;
  batch.swap(threads_);
  for (auto& t : batch) {
    t->WaitFor();
    t.reset();
  }
}

// ---------------------------------------------------------------- core count

namespace {

std::atomic<int> g_coreCount{-1};

// Parses a CPU list such as "0-3,6,8-9"; false when it is malformed.
bool ParseCpuList(const std::string& text, std::vector<int>& out) {
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    if (part.empty()) continue;
    char* end = nullptr;
    const long first = std::strtol(part.c_str(), &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    if (*end != '\0' && *end != '\n' && *end != ' ') return false;
    if (first < 0 || last < first || last > 65535) return false;
    for (long c = first; c <= last; ++c) out.push_back(static_cast<int>(c));
  }
  return !out.empty();
}

// The CPUs the calling thread may run on, from the kernel's status file.
bool AllowedCpus(std::vector<int>& out) {
  for (const char* path : {"/proc/thread-self/status", "/proc/self/status"}) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
      static const std::string key = "Cpus_allowed_list:";
      if (line.compare(0, key.size(), key) != 0) continue;
      std::string list = line.substr(key.size());
      list.erase(std::remove_if(list.begin(), list.end(), [](char c) { return c == ' ' || c == '\t'; }),
                 list.end());
      out.clear();
      return ParseCpuList(list, out);
    }
  }
  return false;
}

bool ReadNumber(const std::string& path, long& value) {
  std::ifstream f(path);
  return static_cast<bool>(f >> value);
}

// Distinct (package, core) pairs over the allowed CPUs; 0 when the topology
// cannot be read.
int PhysicalCoresOfAllowedCpus() {
  std::vector<int> cpus;
  if (!AllowedCpus(cpus)) return 0;
  std::set<std::pair<long, long>> cores;
  for (int cpu : cpus) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    long package = 0, core = 0;
    if (!ReadNumber(dir + "physical_package_id", package) || !ReadNumber(dir + "core_id", core)) return 0;
    cores.emplace(package, core);
  }
  return static_cast<int>(cores.size());
}

int AskCoreCount() {
  // The platform's count is of the logical processors this process may use,
  // with the CPU quota applied (1 when unknown); physical cores never exceed it.
  const int logical = std::max(1, GetProcessorCoreCount());
  const int physical = PhysicalCoresOfAllowedCpus();
  if (physical <= 0) return logical;
  return std::min(physical, logical);
}

}  // namespace

int IEGetProcessorCoreCount() {
  int n = g_coreCount.load(std::memory_order_acquire);
  if (n != -1) return n;
  n = AskCoreCount();
  // Threads that ask at once compute the same value; the first store wins.
  int expected = -1;
  if (!g_coreCount.compare_exchange_strong(expected, n, std::memory_order_acq_rel)) return expected;
  return n;
}

void IEResetProcessorCoreCount() { g_coreCount.store(-1, std::memory_order_release); }
