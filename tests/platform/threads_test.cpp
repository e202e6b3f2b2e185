// Threads, events, locks and posting calls to the GUI thread. The test runner
// owns a Qt application object, so posted calls go through its event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/fileio.h"
#include "platform/base/threads.h"

namespace {

// Runs the GUI thread's event loop until pred holds (bounded by a count of
// rounds, not by a clock).
template <class Pred>
bool PumpUntil(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return pred();
}

class FnThread : public TThread {
public:
  explicit FnThread(std::function<void(FnThread&)> fn) : fn_(std::move(fn)) {}
  ~FnThread() override { WaitFor(); }
  using TThread::Terminated;

protected:
  void Execute() override { fn_(*this); }

private:
  std::function<void(FnThread&)> fn_;
};

TEST(PostToGuiThread, CallsFromWorkersRunOnTheGuiThreadInOrder) {
  ASSERT_TRUE(IsGuiThread());
  std::vector<int> order;  // touched on the GUI thread only
  std::atomic<int> onGui{0}, offGui{0};
  std::atomic<bool> workerSawGui{true};
  FnThread worker([&](FnThread&) {
    workerSawGui = IsGuiThread();
    for (int i = 0; i < 50; ++i)
      PostToGuiThread([&, i] {
        (IsGuiThread() ? onGui : offGui)++;
        order.push_back(i);
      });
  });
  worker.Start();
  EXPECT_EQ(worker.WaitFor(), 0);
  EXPECT_FALSE(workerSawGui.load());
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 50; }));
  EXPECT_EQ(onGui.load(), 50);
  EXPECT_EQ(offGui.load(), 0);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(PostToGuiThread, NeverRunsInsideTheCall) {
  bool ran = false;
  PostToGuiThread([&] { ran = true; });
  EXPECT_FALSE(ran);  // even when posted from the GUI thread itself
  ASSERT_TRUE(PumpUntil([&] { return ran; }));
}

// The window's thread is its process's own: a child forked from the window's
// process (a sandbox for a hostile load) holds a copy of the application
// object but no window, and lets go of its large blocks itself, starting no
// thread there (a thread started after a fork of a threaded process is
// unsupported by some runtimes).
TEST(WindowThread, NotInAChildForkedFromTheWindowsProcess) {
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  EXPECT_TRUE(IsWindowThread());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char answer = IsWindowThread() ? 'w' : 'c';
    _exit(::write(fds[1], &answer, 1) == 1 ? 0 : 1);
  }
  ::close(fds[1]);
  char answer = 0;
  EXPECT_EQ(::read(fds[0], &answer, 1), 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(answer, 'c');
  EXPECT_TRUE(IsWindowThread());
}

// A store's nameless file handed over to be closed is closed: from the
// window's thread by the closer (never leaked), from a worker and in a forked
// child at once.
TEST(WindowThread, NamelessFilesHandedOverAreClosed) {
  const auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  const auto nameless = [] { return FileOpenNamelessDescriptor(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp"); };
  std::vector<int> fromWindow;
  for (int i = 0; i < 20; ++i) {
    const int fd = nameless();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    fromWindow.push_back(fd);
  }
  for (const int fd : fromWindow) FileCloseNamelessLater(fd);
  const auto allClosed = [&] {
    return std::none_of(fromWindow.begin(), fromWindow.end(), [&](int fd) { return open(fd); });
  };
  for (int i = 0; i < 2000 && !allClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(allClosed()) << "a descriptor handed over on the window's thread stayed open";

  const int fd = nameless();
  ASSERT_GE(fd, 0);
  std::thread([&] { FileCloseNamelessLater(fd); }).join();
  EXPECT_FALSE(open(fd)) << "a worker's descriptor was not closed at once";

  const int inChild = nameless();
  ASSERT_GE(inChild, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileCloseNamelessLater(inChild);
    _exit(::fcntl(inChild, F_GETFD) == -1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a forked child's descriptor was not closed at once";
  ::close(inChild);
}

TEST(Thread, ReturnValueExceptionsAndTermination) {
  FnThread ok([](FnThread& t) { t.ReturnValue = 7; });
  std::atomic<bool> terminatedSeen{false};
  ok.OnTerminate = [&](TThread* t) { terminatedSeen = (t == &ok); };
  ok.Start();
  EXPECT_EQ(ok.WaitFor(), 7);
  EXPECT_TRUE(ok.Finished());
  EXPECT_TRUE(terminatedSeen.load());

  FnThread throws([](FnThread&) { throw std::runtime_error("worker failed"); });
  throws.Start();
  throws.WaitFor();  // the exception ended the thread, not the process
  EXPECT_TRUE(throws.Finished());

  // A worker that runs until asked to stop.
  TEvent running;
  FnThread loop([&](FnThread& t) {
    running.SetEvent();
    while (!t.Terminated()) std::this_thread::yield();
  });
  loop.Start();
  ASSERT_EQ(running.WaitFor(), wrSignaled);
  loop.Terminate();
  loop.WaitFor();
  EXPECT_TRUE(loop.Finished());
}

TEST(Thread, FreeOnTerminateDeletesItself) {
  static std::atomic<int> destroyed{0};
  struct SelfFreeing : TThread {
    TEvent* done;
    explicit SelfFreeing(TEvent* d) : done(d) { FreeOnTerminate = true; }
    ~SelfFreeing() override {
      ++destroyed;
      done->SetEvent();
    }
    void Execute() override {}
  };
  for (int i = 0; i < 20; ++i) {  // a thread that ends at once must still find itself started
    TEvent done;
    destroyed = 0;
    (new SelfFreeing(&done))->Start();
    ASSERT_EQ(done.WaitFor(), wrSignaled);
    EXPECT_EQ(destroyed.load(), 1);
  }
}

// A background thread runs some nice levels below the process and says so;
// a normal one and the thread that started it keep the process's level.
TEST(Thread, BackgroundPriority) {
  const int processNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  struct TSeen {
    int nice = -100;
    bool background = true;
  };
  auto probe = [](TSeen& seen) {
    return [&seen](FnThread&) {
      seen.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      seen.background = CurrentThreadIsBackground();
    };
  };
  TSeen low, normal;
  FnThread lowered(probe(low));
  lowered.Background = true;
  lowered.Start();
  lowered.WaitFor();
  FnThread plain(probe(normal));
  plain.Start();
  plain.WaitFor();
  EXPECT_EQ(low.nice, std::min(19, processNice + kBackgroundNiceSteps));
  EXPECT_TRUE(low.background);
  EXPECT_EQ(normal.nice, processNice);
  EXPECT_FALSE(normal.background);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), processNice);
  EXPECT_FALSE(CurrentThreadIsBackground());
}

TEST(Event, ManualAndAutoReset) {
  TEvent manual(true, false);
  EXPECT_EQ(manual.WaitFor(0), wrTimeout);
  manual.SetEvent();
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);  // stays set
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(0), wrTimeout);

  TEvent autoReset(false, true);
  EXPECT_EQ(autoReset.WaitFor(0), wrSignaled);
  EXPECT_EQ(autoReset.WaitFor(0), wrTimeout);  // one wait consumed it

  // One SetEvent releases exactly one of two waiters.
  std::atomic<int> woke{0};
  TEvent gate(false, false);
  std::thread a([&] { if (gate.WaitFor() == wrSignaled) ++woke; });
  std::thread b([&] { if (gate.WaitFor() == wrSignaled) ++woke; });
  gate.SetEvent();
  while (woke.load() < 1) std::this_thread::yield();
  gate.SetEvent();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
}

TEST(CriticalSection, RecursiveAndExclusive) {
  TCriticalSection cs;
  cs.Enter();
  cs.Enter();  // the same thread may enter again
  bool other = true;
  std::thread t([&] { other = cs.TryEnter(); });
  t.join();
  EXPECT_FALSE(other);
  cs.Leave();
  cs.Leave();
  std::thread u([&] {
    other = cs.TryEnter();
    if (other) cs.Leave();
  });
  u.join();
  EXPECT_TRUE(other);
}

}  // namespace
