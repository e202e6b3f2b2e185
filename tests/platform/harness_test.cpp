// The test harness itself: the family is started around every test, and the
// real-world image folder is found (or the test skips) as documented.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "startup/iestartup.h"
#include "tests/common/fewrows.h"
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
  // A missing folder is not taken: the one beside the repository is (here a
  // repository in dir, so that the check holds in a clone with no images
  // beside it, where CI would fail the test for asking).
  setenv("LUMARIS_TESTIMAGES", (dir / "missing").c_str(), 1);
  fs::create_directories(dir / "shared" / "testimages");
  EXPECT_EQ(TestImagesDirBeside((dir / "repo").string()), (dir / "shared" / "testimages").string());
  if (old) setenv("LUMARIS_TESTIMAGES", saved.c_str(), 1);
  else unsetenv("LUMARIS_TESTIMAGES");
  fs::remove_all(dir);
  EXPECT_TRUE(fs::is_directory(TestDataDir()) || !fs::exists(TestDataDir()));
}

// A repository with no image set beside it: the folder is "", and under CI
// the test asking for it fails (rather than skipping, which would pass).
TEST(Harness, MissingTestImagesFailUnderCi) {
  const char* oldImages = std::getenv("LUMARIS_TESTIMAGES");
  const std::string savedImages = oldImages ? oldImages : "";
  const char* oldCi = std::getenv("CI");
  const std::string savedCi = oldCi ? oldCi : "";
  unsetenv("LUMARIS_TESTIMAGES");
  unsetenv("CI");
  EXPECT_EQ(TestImagesDirBeside("/nonexistent/lumaris"), "");
  setenv("CI", "true", 1);
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(TestImagesDirBeside("/nonexistent/lumaris"), ""), "required under CI");
  if (oldCi) setenv("CI", savedCi.c_str(), 1);
  else unsetenv("CI");
  if (oldImages) setenv("LUMARIS_TESTIMAGES", savedImages.c_str(), 1);
}

// The thread sanitizer stage's trimmed tables: the rows run are spread over
// the table with its first and last; without the variable, or with as many
// rows as the table holds, every row runs.
TEST(Harness, FewRowsSpreadOverTheTable) {
  const char* old = std::getenv("LUMARIS_FEW_ROWS");
  const std::string saved = old ? old : "";
  auto runs = [](size_t count) {
    std::vector<size_t> rows;
    for (size_t i = 0; i < count; ++i)
      if (RowRuns(i, count)) rows.push_back(i);
    return rows;
  };
  unsetenv("LUMARIS_FEW_ROWS");
  EXPECT_EQ(runs(5), (std::vector<size_t>{0, 1, 2, 3, 4}));
  setenv("LUMARIS_FEW_ROWS", "4", 1);
  EXPECT_EQ(runs(9), (std::vector<size_t>{0, 3, 5, 8}));
  EXPECT_EQ(runs(16), (std::vector<size_t>{0, 5, 10, 15}));
  EXPECT_EQ(runs(3), (std::vector<size_t>{0, 1, 2}));
  setenv("LUMARIS_FEW_ROWS", "1", 1);
  EXPECT_EQ(runs(7), (std::vector<size_t>{0}));
  setenv("LUMARIS_FEW_ROWS", "junk", 1);
  EXPECT_EQ(runs(3).size(), 3u);
  if (old) setenv("LUMARIS_FEW_ROWS", saved.c_str(), 1);
  else unsetenv("LUMARIS_FEW_ROWS");
}

}  // namespace
