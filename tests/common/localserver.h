// A local HTTP, HTTPS or FTP server for the download tests: the script
// tests/common/fixture_server.py under /usr/bin/python3, on 127.0.0.1 with an
// ephemeral port, stopped with the object. Nothing leaves the machine.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

class TLocalServer {
public:
  // Args after the script's name (see fixture_server.py).
  explicit TLocalServer(const std::vector<std::string>& args) {
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0) return;
    std::vector<std::string> all = {python, std::string(LUMARIS_SOURCE_DIR) + "/tests/common/fixture_server.py"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The first line is the port; it comes once the server listens.
    std::string line;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) port_ = std::stoi(line);
  }
  ~TLocalServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  TLocalServer(const TLocalServer&) = delete;
  TLocalServer& operator=(const TLocalServer&) = delete;

  bool ok() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// True when the FTP server's module is there.
inline bool HaveFtpServerModule() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
}
