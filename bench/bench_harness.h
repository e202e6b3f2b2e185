// The benchmark program's end of run: benchmarks register what they leave
// behind (scratch files, widgets) and main releases it after the last
// benchmark, while Qt's statics are still alive, in the reverse order of
// registration.
#pragma once

#include <functional>
#include <utility>
#include <vector>

inline std::vector<std::function<void()>>& BenchCleanups() {
  static std::vector<std::function<void()>> list;
  return list;
}

inline void BenchAtEnd(std::function<void()> f) { BenchCleanups().push_back(std::move(f)); }

inline void BenchRunCleanups() {
  auto& list = BenchCleanups();
  while (!list.empty()) {
    auto f = std::move(list.back());
    list.pop_back();
    f();
  }
}
