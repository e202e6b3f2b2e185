// Under a file-size limit (ulimit -f) a write past it must fail with EFBIG
// for the save to report, not end the process with SIGXFSZ: a child process
// under the limit writes past it after the start-up setting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "platform/base/system.h"
#include "tests/common/testutil.h"

namespace {

// Forks a child that sets a 4 KB limit, runs setup, and writes 8 KB to path
// in one call; answers the child's wait status. The child exits 0 when the
// write came back short or failed with EFBIG, 2 when all of it went through.
int WritePastTheLimit(const std::string& path, void (*setup)()) {
  static char block[8192];
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    if (setup) setup();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(4);
    ssize_t n = ::write(fd, block, sizeof block);
    // The first write stops at the limit; the next one is past it.
    if (n >= 0 && n < static_cast<ssize_t>(sizeof block)) n = ::write(fd, block, sizeof block);
    const int error = errno;
    ::close(fd);
    _exit(n < 0 && error == EFBIG ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(FileSizeLimit, AWritePastItFailsAfterTheStartUpSetting) {
  TempDir dir;
  // Without the setting the system ends the child: what the setting mends.
  const int killed = WritePastTheLimit(dir.File("plain"), nullptr);
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGXFSZ);
  const int status = WritePastTheLimit(dir.File("set"), &IEIgnoreFileSizeSignal);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
