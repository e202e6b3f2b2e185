// The family start-up and shut-down: the step order, the count, restarting,
// a failing step, several threads, and the state after start-up. The order
// tests run in a child process that first brings the count back to 0 (the
// test runner itself keeps the family started).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/iecmyk.h"
#include "core/iefilebuffer.h"
#include "core/iefiletypes.h"
#include "core/iequantizer.h"
#include "core/ierender.h"
#include "core/zodizevi.h"
#include "io/iefileformats.h"
#include "io/ieiounit.h"
#include "processing/iefilters.h"
#include "startup/iestartup.h"
#include "tests/common/child_check.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

void ToZero() {
  while (IEStartupCount() > 0) IEFinalize();
}

std::mutex g_logLock;
std::vector<std::string> g_log;
void Log(const std::string& s) {
  std::lock_guard<std::mutex> g(g_logLock);
  g_log.push_back(s);
}
// What each widget-library step sees of the imaging steps around it.
std::string Seen() { return FindFileFormatInfo(ioJPEG) ? "R" : "-"; }
void VectInit() { Log("vect+" + Seen()); }
void VectFree() { Log("vect-" + Seen()); }
void ViewInit() { Log("view+" + Seen()); }
void ViewFree() { Log("view-" + Seen()); }
void TextInit() { Log("text+"); }
void TextFree() { Log("text-"); }
void PresetInit() { Log("preset+"); }
void PresetFree() { Log("preset-"); }
void FillMessages() { Log("messages"); }
void ThrowingViewInit() {
  Log("view+throw");
  throw std::runtime_error("view start-up failed");
}

TIEUIStartupSteps Recording() {
  TIEUIStartupSteps s;
  s.VectInit = &VectInit;
  s.VectFree = &VectFree;
  s.ViewInit = &ViewInit;
  s.ViewFree = &ViewFree;
  s.TextCInit = &TextInit;
  s.TextCFree = &TextFree;
  s.PresetImInit = &PresetInit;
  s.PresetImFree = &PresetFree;
  s.FillMessageTable = &FillMessages;
  return s;
}

std::string Joined() {
  std::string all;
  for (const std::string& s : g_log) all += s + " ";
  g_log.clear();
  return all;
}

void OrderCountAndRestart() {
  ToZero();
  const int entries = IEFileFormatCount() == 0 ? -1 : IEFileFormatCount();
  CHILD_CHECK(entries == -1);  // torn down
  // A shut-down without a start-up does nothing.
  IEFinalize();
  CHILD_CHECK(IEStartupCount() == 0);

  CHILD_CHECK(IERegisterUIStartup(Recording()));
  IEInitialize();
  // The registry (step 6) comes after the vector objects (5) and before the views (8).
  CHILD_CHECK(Joined() == "messages vect+- view+R text+ preset+ ");
  CHILD_CHECK(!IERegisterUIStartup(Recording()));  // refused while started
  const int first = IEFileFormatCount();
  const size_t filters = IEFilterList().size();
  CHILD_CHECK(first > 0 && filters == 9);

  // Two start-ups and one shut-down keep a changed setting.
  IEInitialize();
  IEGrayWeightRed = 30;
  IEGrayWeightGreen = 59;
  IEGrayWeightBlue = 11;
  IEFinalize();
  CHILD_CHECK(IEStartupCount() == 1 && IEGrayWeightRed == 30 && IEGrayWeightBlue == 11);
  CHILD_CHECK(Joined().empty());
  // The second tears everything down, in the exact reverse.
  IEFinalize();
  CHILD_CHECK(Joined() == "preset- text- view-R vect-- ");
  CHILD_CHECK(FindFileFormatInfo(ioJPEG) == nullptr);
  CHILD_CHECK(IEFilterList().empty());

  // A new start-up gives the first state again.
  IEInitialize();
  CHILD_CHECK(IEFileFormatCount() == first);
  CHILD_CHECK(IEFilterList().size() == filters);
  CHILD_CHECK(IEGrayWeightRed == 21 && IEGrayWeightGreen == 71 && IEGrayWeightBlue == 8);
  IEFinalize();
  _exit(0);
}

void FailingStep() {
  ToZero();
  TIEUIStartupSteps s = Recording();
  s.ViewInit = &ThrowingViewInit;
  CHILD_CHECK(IERegisterUIStartup(s));
  bool threw = false;
  try {
    IEInitialize();
  } catch (const std::runtime_error&) {
    threw = true;
  }
  CHILD_CHECK(threw);
  CHILD_CHECK(IEStartupCount() == 0);
  // Steps 7 to 1 were freed in reverse: the registry is gone again.
  CHILD_CHECK(Joined() == "messages vect+- view+throw vect-- ");
  CHILD_CHECK(FindFileFormatInfo(ioJPEG) == nullptr);
  CHILD_CHECK(IEFilterList().empty());
  // A retry runs every step once.
  CHILD_CHECK(IERegisterUIStartup(Recording()));
  IEInitialize();
  CHILD_CHECK(Joined() == "messages vect+- view+R text+ preset+ ");
  CHILD_CHECK(IEStartupCount() == 1);
  IEFinalize();
  _exit(0);
}

void ManyThreads() {
  ToZero();
  CHILD_CHECK(IERegisterUIStartup(Recording()));
  auto run = [](void (*fn)()) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(fn);
    for (std::thread& t : threads) t.join();
  };
  run(&IEInitialize);
  CHILD_CHECK(IEStartupCount() == 8);
  CHILD_CHECK(Joined() == "messages vect+- view+R text+ preset+ ");
  run(&IEFinalize);
  CHILD_CHECK(IEStartupCount() == 0);
  CHILD_CHECK(Joined() == "preset- text- view-R vect-- ");
  _exit(0);
}

TEST(FamilyStartupDeathTest, OrderCountAndRestart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OrderCountAndRestart(), ::testing::ExitedWithCode(0), "");
}

TEST(FamilyStartupDeathTest, FailingStepFreesWhatStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FailingStep(), ::testing::ExitedWithCode(0), "");
}

TEST(FamilyStartupDeathTest, ManyThreadsStartAndStopOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ManyThreads(), ::testing::ExitedWithCode(0), "");
}

TEST(FamilyStartup, StateAfterStartUp) {
  ASSERT_GT(IEStartupCount(), 0);
  EXPECT_EQ(IEGrayWeightRed, 21);
  EXPECT_EQ(IEGrayWeightGreen, 71);
  EXPECT_EQ(IEGrayWeightBlue, 8);
  EXPECT_EQ(IEFileThresholdOverride.load(), -1);
  EXPECT_TRUE(IEFileFallback.load());
  EXPECT_TRUE(IESegmentFallback.load());
  EXPECT_EQ(IEQuantizerMethod, -1);
  EXPECT_EQ(IEQuantizerQuality, -1);
  EXPECT_EQ(IETempFolder(), "");
  EXPECT_TRUE(UseCMYKProfile.load());
  EXPECT_EQ(IEMetafileMaxSize.load(), 8000);
  EXPECT_NE(IEGIFLZWDecompressProc.load(), nullptr);
  EXPECT_NE(IEGIFLZWCompressProc.load(), nullptr);
  EXPECT_NE(IETIFFLZWDecompressProc.load(), nullptr);
  EXPECT_NE(IETIFFLZWCompressProc.load(), nullptr);
  EXPECT_EQ(IEFilterList().size(), 9u);

  // The cosine ramp, read through the blend that adds two of its entries
  // (entry 0 is 0), against Python's round().
  std::vector<int> ours;
  for (int i = 0; i < 256; ++i) {
    const uint8_t s[3] = {uint8_t(i), uint8_t(i), uint8_t(i)};
    uint8_t d[3] = {0, 0, 0};
    IEBlendPixel(s, d, 29, 0);
    ours.push_back(d[0]);
  }
  EXPECT_EQ(ours[0], 0);
  EXPECT_EQ(ours[85], 32);
  EXPECT_EQ(ours[255], 128);
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is needed";
  const std::string py = TrimLineEnds(CaptureOutput(
      "/usr/bin/python3 -c 'import math; print(\" \".join(str(round(64 - 64 * math.cos(i * math.pi / 255))) for i in range(256)))'"));
  std::string mine;
  for (int v : ours) mine += (mine.empty() ? "" : " ") + std::to_string(v);
  EXPECT_EQ(mine, py);
}

}  // namespace
