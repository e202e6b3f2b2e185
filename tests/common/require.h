// What a test needs from outside the program: an oracle tool, a Python
// module, a file, an X server. Outside CI a test whose need is missing skips
// with a word; under CI (the environment has CI, as .ci/run sets it) the same
// test fails, so that a CI run cannot pass with a test that did not run.
//
//   LUMARIS_REQUIRE_TOOLS("convert", "identify");      // on the PATH (or an absolute path)
//   LUMARIS_REQUIRE_PYTHON("PIL", "numpy");            // modules of /usr/bin/python3
//   LUMARIS_REQUIRE_FILE(path);
//   LUMARIS_REQUIRE(HaveOracles()) << "tiffcp or ImageMagick missing";
//   if (!HaveJxr()) LUMARIS_MISSING() << "jxrlib's tools missing";   // GTEST_SKIP()'s stand-in
//   LUMARIS_REQUIRE_X11();                             // X-only tests: see below
//   LUMARIS_REQUIRE_MEMORY(int64_t{8} << 30);          // skips (under CI too) on a machine with less
//
// Like GTEST_SKIP(), each returns from the function it is used in (a test
// body, SetUp, or a void helper). Where a missing need leaves checks or rows
// out rather than ending the test, NeedTools() / NeedPython() / NoteMissing()
// say so (and fail under CI) instead.
// Skips about something else than a missing need (a case that does not apply
// on this platform or build) stay GTEST_SKIP().
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace lumaris_test {
// True under CI: the environment variable CI is set and not empty.
bool UnderCi();
// What a missing need gives: a skip outside CI, a fatal failure under CI.
::testing::TestPartResult::Type MissingResult();
// The message a missing need starts with (says why it fails under CI).
const char* MissingPrefix();
// The names among these that are not on the PATH (or, for an absolute path,
// not executable), separated by ", "; "" when all are there.
std::string MissingTools(std::initializer_list<const char*> tools);
// The modules among these that /usr/bin/python3 cannot import, "python3"
// itself when it is missing; "" when all import.
std::string MissingPythonModules(std::initializer_list<const char*> modules);
// True when the file or folder exists.
bool FileExists(const std::string& path);
// For a need found missing where the missing part leaves rows out of a table
// rather than skipping a test: outside CI prints a word on stderr; under CI it
// also records a failure (in the running test, or the program's run when no
// test runs), at the caller's file and line. Returns false, the need's presence.
bool NoteMissing(const std::string& what, const char* file = __builtin_FILE(), int line = __builtin_LINE());
// For checks a test leaves out without a tool: true when every tool is there,
// otherwise NoteMissing() of the missing ones and false.
//   if (lumaris_test::NeedTools({"gifsicle"})) { ...gifsicle's view of the file... }
bool NeedTools(std::initializer_list<const char*> tools, const char* file = __builtin_FILE(),
               int line = __builtin_LINE());
// The same for modules of /usr/bin/python3.
bool NeedPython(std::initializer_list<const char*> modules, const char* file = __builtin_FILE(),
                int line = __builtin_LINE());
// The memory the system can give now without swapping (MemAvailable of
// /proc/meminfo), in bytes; -1 when it cannot be read.
int64_t AvailableMemory();
// True when the tests run on Qt's X platform (xcb).
bool OnX11();
// For an X-only test off X: where the X run of the tests happens (the app_xvfb
// test sets LUMARIS_X11_RUN), a missing X server is a missing need; elsewhere
// the test skips, and under CI its suite must be named *X11 so that the
// app_xvfb test's filter (*X11.*) runs it on X.
::testing::TestPartResult::Type OffX11Result();
const char* OffX11Prefix();
}  // namespace lumaris_test

// GTEST_SKIP()'s stand-in for a missing need: skips outside CI, fails under CI.
#define LUMARIS_MISSING() \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::lumaris_test::MissingPrefix(), ::lumaris_test::MissingResult())

// Skips (fails under CI) unless the condition holds; a message may follow with <<.
#define LUMARIS_REQUIRE(condition) \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_    \
  if (condition)                   \
    ;                              \
  else                             \
    LUMARIS_MISSING()

#define LUMARIS_REQUIRE_TOOLS(...)                                                        \
  do {                                                                                    \
    const std::string lumaris_missing_ = ::lumaris_test::MissingTools({__VA_ARGS__});     \
    if (!lumaris_missing_.empty()) LUMARIS_MISSING() << lumaris_missing_ << " not found"; \
  } while (0)

#define LUMARIS_REQUIRE_PYTHON(...)                                                                \
  do {                                                                                             \
    const std::string lumaris_missing_ = ::lumaris_test::MissingPythonModules({__VA_ARGS__});      \
    if (!lumaris_missing_.empty()) LUMARIS_MISSING() << "python3 cannot import " << lumaris_missing_; \
  } while (0)

#define LUMARIS_REQUIRE_FILE(path)                                                          \
  do {                                                                                      \
    const std::string lumaris_path_ = (path);                                               \
    if (!::lumaris_test::FileExists(lumaris_path_)) LUMARIS_MISSING() << lumaris_path_ << " not found"; \
  } while (0)

// Skips unless the system has `bytes` of memory available now
// (AvailableMemory): a machine with too little is not a missing need, so it
// skips under CI too, saying how much it has and how much the test needs.
#define LUMARIS_REQUIRE_MEMORY(bytes)                                                                    \
  do {                                                                                                   \
    const int64_t lumaris_need_ = (bytes), lumaris_have_ = ::lumaris_test::AvailableMemory();            \
    if (lumaris_have_ < lumaris_need_)                                                                   \
      GTEST_SKIP() << "needs " << (lumaris_need_ >> 20) << " MB of available memory, and the machine has " \
                   << (lumaris_have_ >> 20) << " MB";                                                    \
  } while (0)

#define LUMARIS_REQUIRE_X11()                                                                               \
  do {                                                                                                      \
    if (!::lumaris_test::OnX11())                                                                           \
      return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::lumaris_test::OffX11Prefix(), ::lumaris_test::OffX11Result()) \
             << "needs an X server (the app_xvfb test runs it under Xvfb)";                                 \
  } while (0)
