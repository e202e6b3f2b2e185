// Helpers shared by the test binaries.
#pragma once
#include <gtest/gtest.h>

#include <string>

// The real-world test image folder (../shared/testimages from the repository
// root, or $LUMARIS_TESTIMAGES), or "" when it is missing. Under CI (the
// environment has CI) a missing folder also fails the calling test: the tests
// that skip without it must not pass there by skipping.
std::string TestImagesDir();
// The same for a repository at sourceDir.
std::string TestImagesDirBeside(const std::string& sourceDir);
// The repository's own small fixtures (tests/data).
std::string TestDataDir();

// Skips the current test with a message when the test images are missing (a
// failure under CI, see TestImagesDir); otherwise yields the full path of a file below the folder.
#define LUMARIS_TESTIMAGE(var, relpath)                                             \
  std::string var;                                                                  \
  do {                                                                              \
    const std::string dir_ = TestImagesDir();                                       \
    if (dir_.empty()) GTEST_SKIP() << "test images folder (../shared/testimages) not found"; \
    var = dir_ + "/" + (relpath);                                                   \
  } while (0)
