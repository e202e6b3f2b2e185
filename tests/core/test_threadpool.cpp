#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/iethreadpool.h"
#include "platform/base/threads.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

std::atomic<int> g_destroyed{0};

class SliceWorker : public TThread {
public:
  SliceWorker(std::vector<int>& data, size_t first, size_t last, int mark)
      : data_(data), first_(first), last_(last), mark_(mark) {}
  ~SliceWorker() override { g_destroyed.fetch_add(1); }

protected:
  void Execute() override {
    for (size_t i = first_; i < last_; ++i) data_[i] = mark_;
  }

private:
  std::vector<int>& data_;
  size_t first_, last_;
  int mark_;
};

TEST(TIEThreadPool, WorkersOnDisjointSlicesHaveAllFinishedAfterWaitAll) {
  constexpr int kWorkers = 8;
  constexpr size_t kSlice = 10000;
  std::vector<int> data(kWorkers * kSlice, -1);  // plain ints: TSan sees any missing join
  g_destroyed = 0;
  TIEThreadPool pool;
  for (int w = 0; w < kWorkers; ++w) pool.Add(new SliceWorker(data, w * kSlice, (w + 1) * kSlice, w));
  EXPECT_EQ(pool.Count(), kWorkers);
  pool.WaitAll();
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(g_destroyed.load(), kWorkers) << "WaitAll frees the threads";
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<int>(i / kSlice)) << i;

  // The pool is reusable for the next batch.
  pool.Add(std::make_unique<SliceWorker>(data, 0, kSlice, 42));
  pool.Add(nullptr);
  EXPECT_EQ(pool.Count(), 1);
  pool.WaitAll();
  EXPECT_EQ(data[0], 42);
}

TEST(TIEThreadPool, WaitAllOnEmptyPoolReturns) {
  TIEThreadPool pool;
  pool.WaitAll();
  pool.WaitAll();
  EXPECT_EQ(pool.Count(), 0);
}

class BlockedWorker : public TThread {
public:
  BlockedWorker(TEvent& started, TEvent& release, int& done) : started_(started), release_(release), done_(done) {}
  ~BlockedWorker() override { g_destroyed.fetch_add(1); }

protected:
  void Execute() override {
    started_.SetEvent();
    release_.WaitFor();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // still busy when the pool goes
    done_ = 1;
  }

private:
  TEvent& started_;
  TEvent& release_;
  int& done_;
};

TEST(TIEThreadPool, DestroyingThePoolWaitsForAndFreesItsThreads) {
  TEvent started, release;
  int done = 0;  // plain int: read after the pool is gone, so TSan flags a missing wait
  g_destroyed = 0;
  std::thread releaser([&] {
    started.WaitFor();
    release.SetEvent();
  });
  {
    TIEThreadPool pool;
    pool.Add(new BlockedWorker(started, release, done));
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(g_destroyed.load(), 1);
  releaser.join();
}

class FnWorker : public TThread {
public:
  explicit FnWorker(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~FnWorker() override { g_destroyed.fetch_add(1); }

protected:
  void Execute() override { fn_(); }

private:
  std::function<void()> fn_;
};

TEST(TIEThreadPool, ThrowingWorkersStartedThreadsAndOnTerminate) {
  g_destroyed = 0;
  int afterThrow = 0, terminated = 0, ranStarted = 0;
  TIEThreadPool pool;
  auto thrower = std::make_unique<FnWorker>([] { throw std::runtime_error("worker failed"); });
  thrower->OnTerminate = [&terminated](TThread*) { terminated = 1; };
  pool.Add(std::move(thrower));
  pool.Add(new FnWorker([&afterThrow] { afterThrow = 1; }));
  auto selfFreeing = std::make_unique<FnWorker>([] {});
  selfFreeing->FreeOnTerminate = true;  // the pool owns it all the same: freed once, by WaitAll
  pool.Add(std::move(selfFreeing));
  auto started = std::make_unique<FnWorker>([&ranStarted] { ++ranStarted; });
  started->Start();  // started by the caller: the pool only waits for it
  pool.Add(std::move(started));
  pool.WaitAll();
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(afterThrow, 1);
  EXPECT_EQ(ranStarted, 1);
  EXPECT_EQ(g_destroyed.load(), 4);
}

TEST(TIEThreadPool, NestedBatchesDoNotStarve) {
  // Every outer worker waits on a batch of its own; with a fixed set of threads
  // the inner batches would never get one.
  constexpr int kOuter = 16, kInner = 4;
  std::vector<int> hits(kOuter * kInner, 0);
  TIEThreadPool outer;
  for (int o = 0; o < kOuter; ++o)
    outer.Add(new FnWorker([&hits, o] {
      TIEThreadPool inner;
      for (int i = 0; i < kInner; ++i) inner.Add(new FnWorker([&hits, o, i] { hits[o * kInner + i] = 1; }));
    }));
  outer.WaitAll();
  for (int h : hits) EXPECT_EQ(h, 1);
}

// A batch added on a background thread runs on background threads at their
// nice level; a batch added on a normal thread, before or after, never lands
// on one of them (their priority cannot come back).
TEST(TIEThreadPool, BatchesRunAtTheirAddersPriority) {
  constexpr int kWorkers = 6;
  const int processNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  const int lowNice = std::min(19, processNice + kBackgroundNiceSteps);
  struct TSeen {
    std::atomic<int> background{0}, lowNice{0};
  };
  auto batch = [lowNice](TSeen& seen) {
    TIEThreadPool pool;
    for (int i = 0; i < kWorkers; ++i)
      pool.Add(new FnWorker([&seen, lowNice] {
        if (CurrentThreadIsBackground()) ++seen.background;
        if (::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) == lowNice) ++seen.lowNice;
      }));
    pool.WaitAll();
  };
  TSeen before, lowered, after;
  batch(before);
  std::thread adder([&] {
    SetCurrentThreadBackground();
    batch(lowered);
  });
  adder.join();
  batch(after);
  EXPECT_EQ(lowered.background.load(), kWorkers);
  EXPECT_EQ(lowered.lowNice.load(), kWorkers);
  for (TSeen* normal : {&before, &after}) {
    EXPECT_EQ(normal->background.load(), 0);
    if (lowNice != processNice) {
      EXPECT_EQ(normal->lowNice.load(), 0);
    }
  }
}

// ---------------------------------------------------------------- core count

TEST(IEGetProcessorCoreCount, ConcurrentFirstCallsAgree) {
  IEResetProcessorCoreCount();
  constexpr int kThreads = 8;
  std::vector<int> seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&seen, t] { seen[t] = IEGetProcessorCoreCount(); });
  for (auto& t : threads) t.join();
  const int n = IEGetProcessorCoreCount();
  EXPECT_GE(n, 1);
  for (int s : seen) EXPECT_EQ(s, n);
}

// Runs a shell command and returns its first output line ("" when it failed).
std::string FirstLine(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  std::string line = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}


TEST(IEGetProcessorCoreCount, EqualsTheDistinctSocketCorePairs) {
  if (!HaveTool("lscpu")) LUMARIS_MISSING() << "lscpu is not installed";
  // Only the processors this process may run on count (a taskset or a
  // container's cpuset narrows them).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  FILE* p = ::popen("lscpu -p=CPU,SOCKET,CORE", "r");
  ASSERT_NE(p, nullptr);
  std::set<std::pair<int, int>> pairs;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    int cpu = 0, socket = 0, core = 0;
    if (line[0] != '#' && std::sscanf(line, "%d,%d,%d", &cpu, &socket, &core) == 3 && cpu >= 0 &&
        cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed))
      pairs.insert({socket, core});
  }
  ::pclose(p);
  ASSERT_FALSE(pairs.empty());
  IEResetProcessorCoreCount();
  const int n = IEGetProcessorCoreCount();
  // A container's CPU quota may lower the count further.
  const std::string quota = FirstLine("cat /sys/fs/cgroup/cpu.max 2>/dev/null");
  if (!quota.empty() && quota.rfind("max", 0) != 0) {
    EXPECT_GE(n, 1);
    EXPECT_LE(n, static_cast<int>(pairs.size()));
  } else {
    EXPECT_EQ(n, static_cast<int>(pairs.size()));
  }
}

// Started by the test below in a child process bound to one CPU; prints the count.
TEST(IEGetProcessorCoreCount, IsOneOnASingleCpu) {
  if (std::getenv("LUMARIS_REPORT_CORES")) {
    std::printf("cores=%d\n", IEGetProcessorCoreCount());
    return;
  }
  if (!HaveTool("taskset")) LUMARIS_MISSING() << "taskset is not installed";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The child runs this one test whatever shard of the suite started us.
  const std::string out = FirstLine("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX LUMARIS_REPORT_CORES=1 taskset -c 0 '" + self +
                                    "' --gtest_filter=IEGetProcessorCoreCount.IsOneOnASingleCpu"
                                    " --gtest_brief=1 2>/dev/null | grep '^cores='");
  EXPECT_EQ(out, "cores=1");
}

}  // namespace
