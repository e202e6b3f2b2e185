/*
 * Drives the progress record and the debug log and compares what comes out with exact values. A
 * progress run sets the number of units, then either reports a computed percent or adds rows, and
 * the handler hears of a change of percent, not of each step. A shared atomic flag carries a stop
 * request into a running loop. The log tests share one process-wide target name, which the fixture
 * clears after each test, and read the file back to check whole, timestamped lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <locale>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ieprogress.h"

namespace fs = std::filesystem;

namespace {

// The handler captures this object's address, so a Recorder must stay in place and outlive the
// record that calls it.
struct Recorder {
  std::vector<int> values;
  std::vector<TObject*> senders;
  TIEProgressEvent Handler() {
    return [this](TObject* s, int per) {
      values.push_back(per);
      senders.push_back(s);
    };
  }
};

}  // namespace

TEST(ProgressRecord, PercentTable) {
  struct Case {
    int64_t units;
    bool afterUnit;  // counted after the unit (counter) or before it (index)
    std::vector<int> expected;
  } cases[] = {
      {3, false, {0, 33, 66}},
      {3, true, {33, 66, 100}},
      {7, true, {14, 28, 42, 57, 71, 85, 100}},
      {7, false, {0, 14, 28, 42, 57, 71, 85}},
      {97, true, {}},  // checked below against whole-number arithmetic
      {1, true, {100}},
  };
  for (const Case& c : cases) {
    TObject sender;
    Recorder r;
    TIOProgressRecord rec(r.Handler(), &sender, nullptr);
    rec.SetUnits(c.units);
    // With 3 units the index gives 0, 33, 66 and never reaches 100, while the count after each
    // unit gives 33, 66, 100.
    for (int64_t i = 0; i < c.units; ++i) rec.Report(rec.Percent(c.afterUnit ? i + 1 : i));
    if (!c.expected.empty()) {
      EXPECT_EQ(r.values, c.expected) << c.units << " units";
    } else {
      EXPECT_EQ(r.values.back(), 100);
    }
    for (TObject* s : r.senders) EXPECT_EQ(s, &sender);
  }
}

TEST(ProgressRecord, PercentTruncatesLikeWholeNumbers) {
  // Trunc(done x 100/units) must equal done*100 div units for every count:
  // truncation, never rounding, and no whole value lost to floating point.
  for (int64_t n = 1; n <= 1500; ++n) {
    double f = IEProgressFactor(n);
    // The whole-number side is exact: 3 of 3 must give 100, not the 99 that a slightly low 100/3
    // could truncate to.
    for (int64_t i = 0; i <= n; ++i) ASSERT_EQ(IEProgressPercent(double(i), f), int(i * 100 / n)) << i << "/" << n;
  }
  // A fixed seed gives the same pairs on each run, so a failure can be repeated.
  std::mt19937_64 gen(7);
  for (int k = 0; k < 100000; ++k) {
    // n lies in 1..2147483647 and i in 0..n, so i * 100 stays far inside 64 bits.
    int64_t n = int64_t(gen() % 2147483647) + 1;
    int64_t i = int64_t(gen() % uint64_t(n + 1));
    ASSERT_EQ(IEProgressPercent(double(i), IEProgressFactor(n)), int(i * 100 / n)) << i << "/" << n;
  }
}

TEST(ProgressRecord, NoUnitsGiveZeroWithoutDivision) {
  for (int64_t units : {int64_t(0), int64_t(-1), int64_t(-1000), INT64_MIN}) {
    TIOProgressRecord rec;
    rec.Factor = 123;  // leftover from an earlier use means nothing
    rec.Counter = 55;
    // Must overwrite both leftovers: the factor becomes 0, which makes each percent 0 whatever the
    // count.
    rec.SetUnits(units);
    EXPECT_EQ(rec.Factor, 0.0);
    EXPECT_EQ(rec.Counter, 0);
    EXPECT_EQ(rec.Percent(0), 0);
    EXPECT_EQ(rec.Percent(10), 0);
    rec.SetUnits2(units);
    EXPECT_EQ(rec.Factor2, 0.0);
  }
  // Out-of-range products clamp.
  EXPECT_EQ(IEProgressPercent(5, 50), 100);
  EXPECT_EQ(IEProgressPercent(-3, 10), 0);
  // NaN compares false with both bounds, so a plain clamp would pass it on to an undefined
  // conversion to int.
  EXPECT_EQ(IEProgressPercent(1, std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(IEProgressPercent(1, std::numeric_limits<double>::infinity()), 100);
}

TEST(ProgressRecord, ReportOnlyOnChange) {
  Recorder r;
  TIOProgressRecord rec(r.Handler(), nullptr, nullptr);
  rec.SetUnits(50000);
  // 50000 units make one percent 500 rows, so most calls leave the percent unchanged and must stay
  // silent.
  for (int row = 0; row < 50000; ++row) rec.AddRows(1);
  EXPECT_EQ(rec.Counter, 50000);
  // 101 is the number of whole percents from 0 to 100.
  ASSERT_LE(r.values.size(), 101u);
  ASSERT_FALSE(r.values.empty());
  for (size_t i = 1; i < r.values.size(); ++i) EXPECT_GT(r.values[i], r.values[i - 1]);
  EXPECT_EQ(r.values.back(), 100);

  // A new operation on the same record reports again from the start.
  r.values.clear();
  // The counter has to restart here: carried on from 50000, both following rows would clamp to 100
  // instead of giving 50 and 100.
  rec.SetUnits(2);
  rec.AddRows(1);
  rec.AddRows(1);
  EXPECT_EQ(r.values, (std::vector<int>{50, 100}));

  // Second factor (strips of a page, say) alongside the row factor.
  rec.SetUnits2(4);
  EXPECT_EQ(rec.Percent2(3), 75);
}

TEST(ProgressRecord, WithoutMethodOrFlagNothingHappens) {
  TIOProgressRecord rec;
  rec.SetUnits(10);
  rec.Report(50);
  rec.ReportChange(3);
  rec.AddRows(4);
  // Rows are counted even when there is no handler to tell.
  EXPECT_EQ(rec.Counter, 4);
  EXPECT_FALSE(rec.IsAborting());
  rec.Abort();  // no flag to set: no effect, no crash
  EXPECT_FALSE(rec.IsAborting());

  std::atomic<bool> flag{false};
  // The record works on the caller's flag itself, so a stop made through either side is seen by
  // both.
  TIOProgressRecord withFlag(nullptr, nullptr, &flag);
  EXPECT_FALSE(withFlag.IsAborting());
  withFlag.Abort();
  EXPECT_TRUE(flag.load());
  EXPECT_TRUE(withFlag.IsAborting());
}

TEST(ProgressRecord, ReaderLoopStopsWhenAnotherThreadSetsTheFlag) {
  std::atomic<bool> aborting{false};
  // -1 means no report yet; the first report, 0 percent, ends the main thread's wait.
  std::atomic<int> reported{-1};
  const int64_t units = 1000000000;  // far more than the loop can do before the stop
  // A plain integer is enough: the worker writes it before it ends and the main thread reads it
  // only after the join.
  int64_t stoppedAt = -1;
  std::thread worker([&] {
    TIOProgressRecord rec([&](TObject*, int per) { reported.store(per); }, nullptr, &aborting);
    rec.SetUnits(units);
    int64_t i = 0;
    for (; i < units; ++i) {
      // The check comes before the report, so once 0 has been seen, iteration 0 is past its check
      // and the loop can stop at 1 at the earliest.
      if (rec.IsAborting()) break;
      rec.Report(rec.Percent(i));
    }
    stoppedAt = i;
  });
  while (reported.load() < 0) std::this_thread::yield();
  aborting.store(true);  // the caller's stop, from the GUI thread
  worker.join();
  EXPECT_GT(stoppedAt, 0);
  EXPECT_LT(stoppedAt, units);
}

// ---------------------------------------------------------------------------
// Debug log

namespace {

class DebugLog : public ::testing::Test {
protected:
  fs::path dir;
  std::locale saved;

  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("lumaris-log-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    // The expected date and time layout holds for the classic locale; the previous one is kept for
    // TearDown.
    saved = std::locale::global(std::locale::classic());
  }
  void TearDown() override {
    // The log lets go of its file before the folder is deleted.
    SetIEDebugLogFileName("");
    IEDebugLogClose();
    std::locale::global(saved);
    std::error_code ec;
    // Tests may have taken permissions away, and the folder needs them back before its entries can
    // be removed. The error code keeps a failed cleanup from throwing.
    fs::permissions(dir, fs::perms::owner_all, ec);
    for (auto& e : fs::directory_iterator(dir, ec)) fs::permissions(e.path(), fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  // The log does not create its target, so tests that expect lines make the file first.
  fs::path Touch(const std::string& name) {
    fs::path p = dir / name;
    std::ofstream(p).flush();
    return p;
  }
  static std::vector<std::string> Lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// "<short date> <long time> : <message>" in the C locale.
const std::regex kLine(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d : (.*)$)");

}  // namespace

TEST_F(DebugLog, EmptyNameWritesNothing) {
  SetIEDebugLogFileName("");
  EXPECT_NO_THROW(IEDebugLog("TIEBitmap.RenderToCanvas: begin"));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(DebugLog, AppendsOneLinePerCallAndFollowsTheName) {
  fs::path a = dir / "first ü.log";  // UTF-8 name
  {
    std::ofstream(a) << "existing\n";
  }
  fs::path b = Touch("second.log");
  SetIEDebugLogFileName(a.string());
  EXPECT_EQ(IEDebugLogFileName(), a.string());
  IEDebugLog("TIEBitmap.RenderToCanvas: begin");
  IEDebugLog("TIEBitmap.RenderToCanvas: end");
  // Read while the log still has this name, so each call must have delivered its line without a
  // close.
  auto la = Lines(a);
  ASSERT_EQ(la.size(), 3u);
  EXPECT_EQ(la[0], "existing");
  std::smatch m;
  // The match results point into la[1], which must stay alive while they are used.
  ASSERT_TRUE(std::regex_match(la[1], m, kLine)) << la[1];
  EXPECT_EQ(m[1].str(), "TIEBitmap.RenderToCanvas: begin");
  ASSERT_TRUE(std::regex_match(la[2], m, kLine)) << la[2];
  EXPECT_EQ(m[1].str(), "TIEBitmap.RenderToCanvas: end");

  SetIEDebugLogFileName(b.string());
  IEDebugLog("next");
  EXPECT_EQ(Lines(a).size(), 3u);
  auto lb = Lines(b);
  ASSERT_EQ(lb.size(), 1u);
  ASSERT_TRUE(std::regex_match(lb[0], m, kLine));
  EXPECT_EQ(m[1].str(), "next");
}

TEST_F(DebugLog, UnusableTargetsRaiseNothingAndWriteNothing) {
  fs::path missing = dir / "missing.log";
  fs::path folder = dir / "folder";
  fs::create_directory(folder);
  fs::path readonly = Touch("readonly.log");
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // A privileged user may write anyway; then the read-only case shows nothing.
  std::FILE* probe = std::fopen(readonly.c_str(), "r+b");
  // Mode r+b asks for write access without creating or truncating, so the probe leaves the file
  // empty.
  bool readonlyHolds = probe == nullptr;
  if (probe) std::fclose(probe);

  // The first three fail when opened; /dev/full opens but refuses the data when written, which
  // tests the later failure.
  for (const fs::path& p : {missing, folder, readonly, fs::path("/dev/full")}) {
    SetIEDebugLogFileName(p.string());
    EXPECT_NO_THROW(IEDebugLog("dropped")) << p;
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(folder));
  if (readonlyHolds) {
    EXPECT_EQ(fs::file_size(readonly), 0u);
  }

  // After the failures a good file still gets its line.
  fs::path good = Touch("good.log");
  SetIEDebugLogFileName(good.string());
  IEDebugLog("kept");
  EXPECT_EQ(Lines(good).size(), 1u);
}

TEST_F(DebugLog, ConcurrentCallsLeaveWholeLines) {
  fs::path p = Touch("threads.log");
  SetIEDebugLogFileName(p.string());
  const int threads = 8, perThread = 1000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t] {
      // Thread and line number make each message unique, so the set below can reveal a repeated or
      // lost one.
      for (int i = 0; i < perThread; ++i) IEDebugLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  auto lines = Lines(p);
  // 8 x 1000 = 8000 lines; two run together would lower the count, and mixed text would fail the
  // pattern or the set size.
  ASSERT_EQ(lines.size(), size_t(threads * perThread));
  std::set<std::string> seen;
  std::smatch m;
  for (const auto& l : lines) {
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    seen.insert(m[1].str());
  }
  EXPECT_EQ(seen.size(), size_t(threads * perThread));
}
