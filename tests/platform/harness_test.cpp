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
#include "tests/common/require.h"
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

// Each way a test states a need, with the need missing and present: missing,
// it skips outside CI and fails under CI; present, it records nothing and the
// test goes on.
namespace require_cases {
bool reachedEnd = false;
void ToolMissing() { LUMARIS_REQUIRE_TOOLS("sh", "lumaris-no-such-tool"); reachedEnd = true; }
void ToolsPresent() { LUMARIS_REQUIRE_TOOLS("sh", "/bin/sh"); reachedEnd = true; }
void PythonModuleMissing() { LUMARIS_REQUIRE_PYTHON("sys", "lumaris_no_such_module"); reachedEnd = true; }
void PythonModulePresent() { LUMARIS_REQUIRE_PYTHON("sys"); reachedEnd = true; }
void FileMissing() { LUMARIS_REQUIRE_FILE("/nonexistent/lumaris/file"); reachedEnd = true; }
void FilePresent() { LUMARIS_REQUIRE_FILE(LUMARIS_SOURCE_DIR "/CMakeLists.txt"); reachedEnd = true; }
void ConditionFalse() { LUMARIS_REQUIRE(1 + 1 == 3) << "arithmetic"; reachedEnd = true; }
void ConditionTrue() { LUMARIS_REQUIRE(1 + 1 == 2) << "arithmetic"; reachedEnd = true; }
void MissingStatement() { if (true) LUMARIS_MISSING() << "a tool"; reachedEnd = true; }
void NotedMissing() { EXPECT_FALSE(::lumaris_test::NoteMissing("a tool")); reachedEnd = true; }
void NeededToolMissing() { EXPECT_FALSE(::lumaris_test::NeedTools({"sh", "lumaris-no-such-tool"})); reachedEnd = true; }
void NeededToolsPresent() { EXPECT_TRUE(::lumaris_test::NeedTools({"sh"})); reachedEnd = true; }
void NeededModuleMissing() { EXPECT_FALSE(::lumaris_test::NeedPython({"lumaris_no_such_module"})); reachedEnd = true; }
void NeededModulePresent() { EXPECT_TRUE(::lumaris_test::NeedPython({"sys"})); reachedEnd = true; }
}  // namespace require_cases

TEST(Harness, MissingNeedsSkipOutsideCiAndFailUnderCi) {
  struct Case {
    const char* name;
    void (*run)();
    bool missing;
    bool returns;  // leaves the function when missing, as GTEST_SKIP() does
  };
  using namespace require_cases;
  const Case cases[] = {
      {"tool missing", ToolMissing, true, true},        {"tools present", ToolsPresent, false, true},
      {"module missing", PythonModuleMissing, true, true}, {"module present", PythonModulePresent, false, true},
      {"file missing", FileMissing, true, true},        {"file present", FilePresent, false, true},
      {"condition false", ConditionFalse, true, true},  {"condition true", ConditionTrue, false, true},
      {"statement", MissingStatement, true, true},      {"noted", NotedMissing, true, false},
      {"needed tool missing", NeededToolMissing, true, false}, {"needed tools present", NeededToolsPresent, false, false},
      {"needed module missing", NeededModuleMissing, true, false},
      {"needed module present", NeededModulePresent, false, false},
  };
  const char* oldCi = std::getenv("CI");
  const std::string savedCi = oldCi ? oldCi : "";
  for (const bool ci : {false, true}) {
    if (ci) setenv("CI", "true", 1);
    else unsetenv("CI");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ci ? " under CI" : " outside CI"));
      ::testing::TestPartResultArray results;
      reachedEnd = false;
      {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        c.run();
      }
      EXPECT_EQ(reachedEnd, !c.missing || !c.returns);
      if (!c.missing || (!ci && !c.returns)) {
        EXPECT_EQ(results.size(), 0);
        continue;
      }
      ASSERT_EQ(results.size(), 1);
      const ::testing::TestPartResult& r = results.GetTestPartResult(0);
      if (ci) {
        EXPECT_TRUE(r.failed());
        EXPECT_NE(std::string(r.message()).find("required under CI"), std::string::npos) << r.message();
      } else {
        EXPECT_TRUE(r.skipped());
      }
    }
  }
  if (oldCi) setenv("CI", savedCi.c_str(), 1);
  else unsetenv("CI");
}

// An X-only test off X (these tests run offscreen): it skips where the X run
// will take it, and fails under CI where it would be skipped for good (a suite
// not named *X11, which the X run's filter leaves out) or where the X run
// itself has no X server.
void RequiresX11() { LUMARIS_REQUIRE_X11(); require_cases::reachedEnd = true; }

TEST(Harness, XOnlyTestsOffXSkipOnlyWhereTheXRunTakesThem) {
  ASSERT_FALSE(::lumaris_test::OnX11());
  struct Case {
    bool ci, xRun;
    bool fails;
  } cases[] = {{false, false, false}, {false, true, false}, {true, false, true}, {true, true, true}};
  const char* oldCi = std::getenv("CI");
  const std::string savedCi = oldCi ? oldCi : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ci ? "under CI" : "outside CI") + (c.xRun ? ", in the X run" : ""));
    if (c.ci) setenv("CI", "true", 1);
    else unsetenv("CI");
    if (c.xRun) setenv("LUMARIS_X11_RUN", "1", 1);
    else unsetenv("LUMARIS_X11_RUN");
    ::testing::TestPartResultArray results;
    require_cases::reachedEnd = false;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      RequiresX11();
    }
    EXPECT_FALSE(require_cases::reachedEnd);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).failed(), c.fails) << results.GetTestPartResult(0).message();
    EXPECT_EQ(results.GetTestPartResult(0).skipped(), !c.fails);
  }
  unsetenv("LUMARIS_X11_RUN");
  if (oldCi) setenv("CI", savedCi.c_str(), 1);
  else unsetenv("CI");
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
