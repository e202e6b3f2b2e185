// The test harness itself: the family is started around every test, and the
// real-world image folder is found (or the test skips) as documented.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "startup/iestartup.h"
#include "tests/common/testimages.h"

namespace {

TEST(Harness, FamilyIsStartedAroundTheTests) { EXPECT_GE(IEStartupCount(), 1); }

TEST(Harness, TestImagesFolderCanBeRedirected) {
  namespace fs = std::filesystem;
  const char* old = std::getenv("LUMARIS_TESTIMAGES");
  const std::string saved = old ? old : "";
  const fs::path dir = fs::temp_directory_path() / ("lumaris-images-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  setenv("LUMARIS_TESTIMAGES", dir.c_str(), 1);
  EXPECT_EQ(TestImagesDir(), dir.string());
  setenv("LUMARIS_TESTIMAGES", (dir / "missing").c_str(), 1);  // a missing folder is not taken
  EXPECT_NE(TestImagesDir(), (dir / "missing").string());
  if (old) setenv("LUMARIS_TESTIMAGES", saved.c_str(), 1);
  else unsetenv("LUMARIS_TESTIMAGES");
  fs::remove_all(dir);
  EXPECT_TRUE(fs::is_directory(TestDataDir()) || !fs::exists(TestDataDir()));
}

}  // namespace
