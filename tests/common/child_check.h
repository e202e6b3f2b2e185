// Checks in a forked child process, where GoogleTest's assertions cannot
// report: a failed check prints its line and condition and leaves the child
// with status 1, for the parent to see.
#pragma once

#include <unistd.h>

#include <cstdio>

#define CHILD_CHECK(cond)                                                     \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      std::fflush(stderr);                                                    \
      _exit(1);                                                               \
    }                                                                         \
  } while (0)
