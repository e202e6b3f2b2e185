// The shared main of every test binary: a Qt application object (offscreen
// when there is no display) and the imaging family started once around all tests.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "dialogs/iewords.h"
#include "app/decoderstart.h"
#include "platform/base/processrole.h"
#include "platform/base/system.h"
#include "platform/devices/colormanagement.h"
#include "startup/iestartup.h"
#include "tests/common/toolkit_opens.h"

namespace {
class FamilyEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    IERegisterMessageTable();
    IEInitialize();
  }
  void TearDown() override { IEFinalize(); }
};

long long CpuNanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Which tests run code on a thread other than the test's own: any CPU time the
// process spent outside the test's thread while the test ran (a worker it
// started, a pool or loader thread that an earlier test started and this one
// handed work, the I/O threads, Qt's own workers). The process clock counts
// threads that have ended too. The test's thread is read before the process
// at the start and after it at the end, so the test's own time can only be
// over-counted: no other thread's time reads as positive. CI's sanitizer stage
// records the names (LUMARIS_RECORD_THREADED_TESTS) and its ThreadSanitizer
// stage runs those tests (LUMARIS_THREADED_TESTS), so what the thread
// sanitizer sees follows the code rather than a list kept by hand.
class ThreadUseRecorder : public ::testing::EmptyTestEventListener {
public:
  ThreadUseRecorder(std::string path, std::string program)
      : path_(std::move(path)), program_(std::move(program)) {}
  void OnTestStart(const ::testing::TestInfo&) override {
    own_ = CpuNanoseconds(CLOCK_THREAD_CPUTIME_ID);
    all_ = CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const long long all = CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID) - all_;
    const long long own = CpuNanoseconds(CLOCK_THREAD_CPUTIME_ID) - own_;
    if (all - own <= 0) return;
    const std::string line = program_ + " " + info.test_suite_name() + "." + info.name() + "\n";
    // One short append per line: the shards of a program write at once.
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }

private:
  std::string path_, program_;
  long long own_ = 0, all_ = 0;
};

// Each test's wall and CPU time, the process's own and its waited-for
// children's (oracle tools, decoder processes), one line a test appended to
// LUMARIS_TEST_TIMES: where CI's time goes, test by test.
class TestTimeRecorder : public ::testing::EmptyTestEventListener {
public:
  TestTimeRecorder(std::string path, std::string program) : path_(std::move(path)), program_(std::move(program)) {}
  void OnTestStart(const ::testing::TestInfo&) override { Read(wall_, self_, children_); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    long long wall = 0, self = 0, children = 0;
    Read(wall, self, children);
    char line[1024];
    std::snprintf(line, sizeof line, "%s %s.%s %.3f %.3f %.3f\n", program_.c_str(), info.test_suite_name(),
                  info.name(), (wall - wall_) / 1e9, (self - self_) / 1e9, (children - children_) / 1e9);
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fputs(line, f);
      std::fclose(f);
    }
  }

private:
  static void Read(long long& wall, long long& self, long long& children) {
    wall = CpuNanoseconds(CLOCK_MONOTONIC);
    self = CpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    children = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000LL;
  }
  std::string path_, program_;
  long long wall_ = 0, self_ = 0, children_ = 0;
};

// No test reads a byte of outside input in a caller's own process: after each
// test of a caller (the program's windows and dialogs), the guard has refused
// no parser there, and no tool the test ran (imgtool, itself a caller that
// appends what its guard saw to LUMARIS_OUTSIDE_READS) refused one. A read
// that went around the decoder fails the test that made it, whatever it was
// (a reader, a frame count, detection, a metadata parse, the toolkit's
// decoder, the toolkit's image reader handed a file's name); a test that
// plants one on purpose resets the counters.
class OutsideReadWatch : public ::testing::EmptyTestEventListener {
public:
  explicit OutsideReadWatch(std::string toolReport) : toolReport_(std::move(toolReport)) {}
  void OnTestStart(const ::testing::TestInfo&) override {
    IEResetOutsideReadCounters();
    ResetToolkitImageOpens();
    profiles_ = CMProfilesOpenedFromMem();
    std::fclose(std::fopen(toolReport_.c_str(), "w"));
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const TIEOutsideReadCounters c = IEOutsideReadCounters();
    if (c.Refused > 0)
      ADD_FAILURE() << info.test_suite_name() << "." << info.name() << ": " << c.Refused
                    << " read(s) of outside input refused in the caller's own process (the last: "
                    << IEOutsideReadLastRefused() << ")";
    if (const uint64_t opens = ToolkitImageOpens(); opens > 0)
      ADD_FAILURE() << info.test_suite_name() << "." << info.name() << ": " << opens
                    << " file(s) opened by the toolkit's image reader in the caller's own process (the last: "
                    << ToolkitImageOpenLast() << ")";
    // Nor does a caller open a colour profile of outside bytes: a file's
    // profile comes as bytes and texts from the decoder (the program's own,
    // and a conversion of its own, pass by their allowance).
    const uint64_t profiles = CMProfilesOpenedFromMem() - profiles_;
    if (IEProcessRole() == ieprCaller && profiles > 0)
      ADD_FAILURE() << info.test_suite_name() << "." << info.name() << ": " << profiles
                    << " colour profile(s) opened from bytes in the caller's own process";
    std::ifstream in(toolReport_);
    std::string line;
    while (std::getline(in, line)) {
      unsigned long long refused = 0;
      if (std::sscanf(line.c_str(), "refused %llu", &refused) == 1 && refused > 0)
        ADD_FAILURE() << info.test_suite_name() << "." << info.name()
                      << ": a tool it ran read outside input in its own process: " << line;
    }
  }

private:
  std::string toolReport_;
  uint64_t profiles_ = 0;
};

std::string ProgramName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

// The filter that runs only this program's tests named in the list; false
// when the list cannot be read or names no test at all (the stage that
// records it ran nothing, and a stage that then runs nothing must not pass).
bool ThreadedTestsFilter(const char* path, const std::string& program, std::string& filter) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  bool any = false;
  filter.clear();
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) any = true;
    if (space == std::string::npos || line.compare(0, space, program) != 0) continue;
    filter += (filter.empty() ? "" : ":") + line.substr(space + 1);
  }
  if (!any) return false;
  // No test of this program runs on another thread: run none.
  if (filter.empty()) filter = "-*";
  return true;
}
// The names of a filter of whole test names (Suite.Name joined by ':') that
// are not tests of this program, each after a space; "" when all are.
std::string UnknownTests(const std::string& filter) {
  std::set<std::string> have;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j)
      have.insert(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
  }
  std::string unknown;
  size_t start = 0;
  while (start <= filter.size()) {
    size_t end = filter.find(':', start);
    if (end == std::string::npos) end = filter.size();
    const std::string name = filter.substr(start, end - start);
    if (!name.empty() && name != "-*" && !have.count(name)) unknown += " " + name;
    start = end + 1;
  }
  return unknown;
}
}  // namespace

namespace {
QtMessageHandler g_qtDefaultHandler = nullptr;

// Qt's messages as usual, less the offscreen platform's notes that it cannot
// raise or size a window (one per window shown, thousands a run): they buried
// a failure's own lines in CI's output.
void QuietOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support"))) return;
  if (g_qtDefaultHandler) g_qtDefaultHandler(type, context, message);
}
}  // namespace

// The application object of the test binaries. A test program that needs the
// program's own application class defines this function itself.
__attribute__((weak)) std::unique_ptr<QApplication> MakeTestApplication(int& argc, char** argv) {
  return std::make_unique<QApplication>(argc, argv);
}

int main(int argc, char** argv) {
  // The program's windows and dialogs are tested as the program runs them,
  // reading no outside byte in their own process; the library's tests read
  // in process, as a decoder does.
  const std::string self = ProgramName(argv[0]);
  IESetProcessRole(self == "test_app" || self == "test_dialogs" ? ieprCaller : ieprDecoder);
  // First, before any thread starts: the decoder processes the program's
  // loads of outside input run in (the library's own calls stay in process).
  StartProgramDecoders(argc, argv);
  // The window's thread then grows and returns its heap seldom.
  IESteadyHeap();
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string program = ProgramName(argv[0]);
  // A program started with tests named (a death test's child, a test that
  // runs itself in a child process, a CTest test with its own filter) runs
  // those: the list does not widen or narrow them.
  bool named = std::getenv("GTEST_FILTER") != nullptr;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_filter", 14) == 0 ||
        std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0)
      named = true;
  g_qtDefaultHandler = qInstallMessageHandler(QuietOffscreenNotes);
  std::unique_ptr<QApplication> app = MakeTestApplication(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* only = std::getenv("LUMARIS_THREADED_TESTS"); only && *only && !named) {
    std::string filter;
    if (!ThreadedTestsFilter(only, program, filter)) {
      std::fprintf(stderr, "%s: the list of threaded tests %s cannot be read or names no test\n", program.c_str(),
                   only);
      return 2;
    }
    // Every test the list names for this program must be one of its tests: a
    // name that is not (a test renamed or built only in the other tree) would
    // leave a threaded test unrun while the stage passes.
    std::string unknown = UnknownTests(filter);
    if (!unknown.empty()) {
      std::fprintf(stderr, "%s: the list of threaded tests %s names tests this program does not have:%s\n",
                   program.c_str(), only, unknown.c_str());
      return 2;
    }
    ::testing::GTEST_FLAG(filter) = filter;
  }
  if (const char* record = std::getenv("LUMARIS_RECORD_THREADED_TESTS"); record && *record)
    ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadUseRecorder(record, program));
  if (const char* times = std::getenv("LUMARIS_TEST_TIMES"); times && *times)
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestTimeRecorder(times, program));
  // Where the tools the tests run (callers) say what their guard saw.
  std::string toolReport = (std::filesystem::temp_directory_path() / "lumaris-outside-reads-XXXXXX").string();
  const int reportFd = mkstemp(toolReport.data());
  if (reportFd >= 0) close(reportFd);
  setenv("LUMARIS_OUTSIDE_READS", toolReport.c_str(), 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new OutsideReadWatch(toolReport));
  ::testing::AddGlobalTestEnvironment(new FamilyEnvironment);
  const int status = RUN_ALL_TESTS();
  std::remove(toolReport.c_str());
  return status;
}
