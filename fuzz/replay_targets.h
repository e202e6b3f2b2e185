// The fuzz targets that the replay program holds: the build generates the
// table from fuzz/fuzz_*.cpp, each compiled with its entry points renamed.
#pragma once

#include <cstddef>
#include <cstdint>

struct TReplayTarget {
  const char* name;  // the corpus folder's name: fuzz_<name>.cpp, fuzz/corpus/<name>/
  int (*run)(const uint8_t* data, size_t size);
  int (*init)(int* argc, char*** argv);  // null when the target has none
};

extern const TReplayTarget kReplayTargets[];
extern const size_t kReplayTargetCount;
