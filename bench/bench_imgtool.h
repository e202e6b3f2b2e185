// Where the benchmarks find the imgtool built beside them.
#pragma once

#include <unistd.h>

#include <string>

// tools/imgtool of the build tree this benchmark program runs from (empty
// when its own path cannot be read).
inline std::string BenchImgtool() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../tools/imgtool";
}
