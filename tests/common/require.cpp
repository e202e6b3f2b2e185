/*
 * Decides what a test does when something it needs is absent: a failure under CI, elsewhere a skip
 * or a note on stderr. The probes return the names of what is missing, empty when all is there,
 * and the Need functions turn that into a bool. Tests that need X have their own rule, which also
 * looks at the kind of run and the suite's name.
 */
#include "tests/common/require.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/common/testutil.h"

namespace lumaris_test {

// Any non-empty value counts, even "false"; an empty one is the same as unset.
bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

::testing::TestPartResult::Type MissingResult() {
  return UnderCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

const char* MissingPrefix() { return UnderCi() ? "required under CI, where no test may skip" : ""; }

std::string MissingTools(std::initializer_list<const char*> tools) {
  std::string missing;
  for (const char* tool : tools)
    if (!HaveTool(tool)) missing += (missing.empty() ? "" : ", ") + std::string(tool);
  return missing;
}

std::string MissingPythonModules(std::initializer_list<const char*> modules) {
  // Without the interpreter every import would fail, so it alone is named.
  if (!HaveTool("/usr/bin/python3")) return "python3";
  std::string missing;
  for (const char* module : modules)
    if (RunTool(std::string("/usr/bin/python3 -c 'import ") + module + "' 2>/dev/null") != 0)
      missing += (missing.empty() ? "" : ", ") + std::string(module);
  return missing;
}

// Bytes, or -1 when the file cannot be opened or has no such line: "MemAvailable: 2048 kB" gives
// 2097152.
int64_t AvailableMemory() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return -1;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof(line), f))
    if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
  std::fclose(f);
  return kb < 0 ? -1 : int64_t{kb} * 1024;
}

bool FileExists(const std::string& path) {
  // The error_code overload reports a failed lookup as false instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Returns false in both cases, so callers can end with "have it || NoteMissing(...)". The failure
// is non-fatal: the test goes on with its other cases but still ends red.
bool NoteMissing(const std::string& what, const char* file, int line) {
  if (UnderCi())
    GTEST_MESSAGE_AT_(file, line, MissingPrefix(), ::testing::TestPartResult::kNonFatalFailure) << what;
  else
    std::fprintf(stderr, "note: %s: the cases that need it are left out\n", what.c_str());
  return false;
}

bool NeedTools(std::initializer_list<const char*> tools, const char* file, int line) {
  const std::string missing = MissingTools(tools);
  return missing.empty() || NoteMissing(missing + " not found", file, line);
}

bool NeedPython(std::initializer_list<const char*> modules, const char* file, int line) {
  const std::string missing = MissingPythonModules(modules);
  return missing.empty() || NoteMissing("python3 cannot import " + missing, file, line);
}

bool OnX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

namespace {
bool InX11Run() {
  const char* run = std::getenv("LUMARIS_X11_RUN");
  return run && *run;
}
// Under CI an X-only test off X is a skip only when the X run will take it:
// its suite's name ends in X11.
bool SuiteRunsOnX11() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Null outside a running test, which then counts as a suite the X run will not take.
  if (!info) return false;
  const std::string suite = info->test_suite_name();
  return suite.size() >= 3 && suite.compare(suite.size() - 3, 3, "X11") == 0;
}
}  // namespace

::testing::TestPartResult::Type OffX11Result() {
  // The order matters: in the X run itself, being off X means X is missing, whatever the suite's
  // name. Otherwise, under CI, a suite "ViewX11" skips and "View" fails.
  if (InX11Run()) return MissingResult();
  if (UnderCi() && !SuiteRunsOnX11()) return ::testing::TestPartResult::kFatalFailure;
  return ::testing::TestPartResult::kSkip;
}

// Tests the same conditions in the same order as OffX11Result, so that the text fits the result;
// change both together.
const char* OffX11Prefix() {
  if (InX11Run()) return MissingPrefix();
  if (UnderCi() && !SuiteRunsOnX11())
    return "under CI an X-only test's suite must be named *X11, which the app_xvfb test runs";
  return "";
}

}  // namespace lumaris_test
