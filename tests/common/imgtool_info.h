// imgtool info run on a file in a child process, for tests of the tool.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace imgtoolinfo {

// Its exit status (-1: it did not end by itself), its own peak resident
// memory in KB (its decoders' are theirs) and what it said on standard error.
struct TToolRun {
  int status = -1;
  long peakKB = 0;
  std::string said;
};

inline std::string ToolPath() { return std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool"; }

inline TToolRun RunImgtoolInfo(const std::string& file) {
  TToolRun run;
  int said[2];
  if (pipe(said) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(said[1], 2);
    close(said[0]);
    close(said[1]);
    // A tool that never ends is ended: the test does not hang on it.
    alarm(120);
    const std::string tool = ToolPath();
    execl(tool.c_str(), tool.c_str(), "info", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(said[1]);
  char buf[4096];
  for (ssize_t n; (n = read(said[0], buf, sizeof(buf))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.said.append(buf, static_cast<size_t>(n));
  }
  close(said[0]);
  int status = 0;
  rusage use{};
  if (pid > 0 && wait4(pid, &status, 0, &use) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKB = use.ru_maxrss;
  }
  return run;
}

}  // namespace imgtoolinfo
