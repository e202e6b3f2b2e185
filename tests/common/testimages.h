// Helpers shared by the test binaries.
#pragma once
#include <gtest/gtest.h>

#include <string>

// The real-world test image folder (../shared/testimages from the repository
// root, or $LUMARIS_TESTIMAGES), or "" when it is missing.
std::string TestImagesDir();
// The repository's own small fixtures (tests/data).
std::string TestDataDir();

// Skips the current test with a message when the test images are missing;
// otherwise yields the full path of a file below the folder.
#define LUMARIS_TESTIMAGE(var, relpath)                                             \
  std::string var;                                                                  \
  do {                                                                              \
    const std::string dir_ = TestImagesDir();                                       \
    if (dir_.empty()) GTEST_SKIP() << "test images folder (../shared/testimages) not found"; \
    var = dir_ + "/" + (relpath);                                                   \
  } while (0)
