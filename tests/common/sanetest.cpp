#include "tests/common/sanetest.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/common/testutil.h"

namespace {
TempDir& ConfigDir() {
  static TempDir dir("lumaris-sane");
  return dir;
}
}  // namespace

TSaneTestConfig::TSaneTestConfig(int Devices, const std::string& Extra) {
  const TempDir& dir = ConfigDir();
  WriteFileBytes(dir.File("dll.conf"), Devices > 0 ? "test\n" : "");
  WriteFileBytes(dir.File("test.conf"),
                 "number_of_devices " + std::to_string(Devices > 0 ? Devices : 1) + "\n" + Extra);
  // No trailing colon: the system's configuration is not searched.
  setenv("SANE_CONFIG_DIR", dir.Path().c_str(), 1);
}

TSaneTestConfig::~TSaneTestConfig() {
  // An empty dll.conf: a later load finds no scanner.
  WriteFileBytes(ConfigDir().File("dll.conf"), "");
}

const std::string& TSaneTestConfig::Dir() const { return ConfigDir().Path(); }

std::string TSaneTestConfig::Env() const { return "SANE_CONFIG_DIR=" + ShellQuote(Dir()) + " "; }

bool ScanInChild() {
  if (std::getenv("LUMARIS_SANE_SCAN_CHILD")) return false;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  if (!HaveTool("timeout")) {
    ADD_FAILURE() << "timeout (coreutils) is needed to watch the scan's child process";
    return true;
  }
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  EXPECT_FALSE(ec) << ec.message();
  // The child's temporary folders go into ours, removed even when it hangs.
  TempDir tmp("lumaris-scan");
  // Under the leak checker the child leaves it out: the backend's reader
  // threads, stopped by the backend itself, keep their buffers. Our own code
  // stays leak-checked through the fake scanner's tests in this process.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = asan ? " ASAN_OPTIONS=" + ShellQuote(std::string(asan) + ":detect_leaks=0") : "";
  const std::string cmd = "timeout -k 10 120 env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_FILTER "
                          "LUMARIS_SANE_SCAN_CHILD=1 TMPDIR=" + ShellQuote(tmp.Path()) + asanOptions + " " +
                          ShellQuote(self) + " --gtest_filter=" + ShellQuote(test) + " --gtest_brief=1 2>&1";
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string out;
    const int rc = RunTool(cmd, &out);
    const bool hung = rc != -1 && WIFEXITED(rc) && (WEXITSTATUS(rc) == 124 || WEXITSTATUS(rc) == 137);
    if (hung) continue;
    EXPECT_TRUE(rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << test << " in a child process:\n" << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return true;
  }
  ADD_FAILURE() << test << " hung in the SANE backend three times";
  return true;
}

