// Decoder processes: the starter, a small single-threaded process that
// forks the decoders and reaps them once the program is done with them,
// started again when it has ended (see decoderprocess_internal.h).
#include "platform/base/decoderprocess_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace iedecoderprocess {
namespace {

// The starter: its socket and process, under gStarterLock. A starter that
// ended (killed from outside) is started again at the next request, a new
// generation: the decoders of one before it ended with it.
int gStarterFd = -1;
pid_t gStarterPid = -1;
int gStarterPidfd = -1;  // its process by a descriptor: readable once it has ended
std::atomic<int> gStarterGeneration{0};
std::mutex gStarterLock;
// Decoder processes serve this program (the starter was started once).
std::atomic<bool> gDecodersOn{false};

std::mutex gEventHookLock;
std::function<void(pid_t, TIEDecoderEvent)> gEventHook;

// The starter reaps a decoder only when the program asks it to, once the
// program is done with it: until then an ended decoder stays a zombie that
// holds its pid, so no signal of the program can reach another process by
// that pid, and the program learns how it ended.
// `tied`: it ends with the thread that forked it (the program's main thread,
// before any other started). One started again later, from whatever thread
// made the request, is not tied to that thread: it ends when the program's
// end of its socket closes, as it does when the program ends.
[[noreturn]] void StarterMain(int sock, pid_t parent, bool tied) {
  if (tied) prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  // No decoder writes a core file, from its first moment.
  const rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  std::vector<pid_t> children;  // forked, not yet asked for
  std::vector<pid_t> ending;    // asked for, not yet ended
  auto reapEnded = [&] {
    std::erase_if(ending, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
  };
  for (;;) {
    reapEnded();
    // Decoders asked for that have not ended yet are looked at again soon.
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, ending.empty() ? -1 : 100) == 0) continue;
    TStarterRequest request{};
    int unused = -1;
    const ssize_t n = ReceiveWithFd(sock, &request, sizeof(request), unused);
    if (unused >= 0) close(unused);
    if (n <= 0) _exit(0);
    if (request.magic == kEndMagic) {
      TEndReply reply{kEndMagic, 0, 0, 0};
      const auto it = std::find(children.begin(), children.end(), request.pid);
      if (it != children.end()) {
        children.erase(it);
        // A decoder that ended (the program saw its process end) is a
        // zombie by now, or within moments.
        int status = 0;
        pid_t got = waitpid(request.pid, &status, WNOHANG);
        for (int i = 0; got == 0 && request.wait && i < 200; ++i) {
          const timespec ms{0, 1000000};
          nanosleep(&ms, nullptr);
          got = waitpid(request.pid, &status, WNOHANG);
        }
        if (got == request.pid) {
          reply.known = 1;
          reply.status = status;
        } else if (got == 0) {
          ending.push_back(request.pid);
        }
      }
      SendWithFd(sock, &reply, sizeof(reply), -1);
      continue;
    }
    if (request.magic != kForkMagic) continue;
    int sv[2];
    TForkReply reply{kForkMagic, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      SendWithFd(sock, &reply, sizeof(reply), -1);
      continue;
    }
    const pid_t self = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      close(sock);
      close(sv[0]);
      DecoderMain(sv[1], self);
    }
    close(sv[1]);
    if (pid > 0) children.push_back(pid);
    reply.pid = pid;
    SendWithFd(sock, &reply, sizeof(reply), pid > 0 ? sv[0] : -1);
    close(sv[0]);
  }
}

// The hook runs under its lock, so that a caller that takes it away (a test
// ending) knows no call of it is still running (the pool's trimmer may
// signal a decoder at any time).
void Notify(pid_t pid, TIEDecoderEvent event) {
  std::lock_guard<std::mutex> lock(gEventHookLock);
  if (gEventHook) gEventHook(pid, event);
}

// The program's command line as it started (/proc/self/cmdline), for a
// starter started again: the program runs from its start as it did.
std::vector<std::string> OwnCommandLine() {
  std::vector<std::string> args;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

// Starts the starter again (under gStarterLock), from a program whose
// threads run: no fork that goes on running the program's code, but the
// program's own executable run anew (posix_spawn), which becomes the starter
// first thing (IEStartDecoderProcesses). False when it cannot be started.
bool SpawnStarterLocked() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // The starter's end at a number of its own in the new process (dup2 in
  // the child clears its close-on-exec flag there).
  constexpr int kChildSocket = 3;
  std::vector<std::string> args = OwnCommandLine();
  if (args.empty()) args.push_back("lumaris");
  std::vector<std::string> environment;
  const std::string prefix = std::string(kStarterVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*e);
  environment.push_back(prefix + std::to_string(kChildSocket) + ":" + std::to_string(getpid()));
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], kChildSocket);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(sv[1]);
  if (failed != 0) {
    close(sv[0]);
    return false;
  }
  gStarterFd = sv[0];
  gStarterPid = pid;
  gStarterPidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  gStarterGeneration.fetch_add(1);
  return true;
}

// The starter, started again when it has ended (under gStarterLock): one
// killed from outside, or ended by a fault, leaves no request without a
// decoder for the rest of the program's life. Its decoders ended with it.
bool EnsureStarterLocked() {
  if (gStarterFd >= 0) {
    // Its end: its socket closed, or (first, when a decoder it was forking
    // still holds the socket a moment) its process ended.
    pollfd p[2] = {{gStarterFd, 0, 0}, {gStarterPidfd, POLLIN, 0}};
    if (poll(p, gStarterPidfd >= 0 ? 2 : 1, 0) == 0) return true;
    close(gStarterFd);
    gStarterFd = -1;
  }
  if (gStarterPidfd >= 0) close(gStarterPidfd);
  gStarterPidfd = -1;
  if (!gDecodersOn.load()) return false;
  if (gStarterPid > 0) {
    // Our child: its pid stays ours until reaped here. Its socket has
    // closed, so it has ended or is ending.
    int status = 0;
    if (waitpid(gStarterPid, &status, WNOHANG) == 0) {
      kill(gStarterPid, SIGKILL);
      while (waitpid(gStarterPid, &status, 0) < 0 && errno == EINTR) {}
    }
    gStarterPid = -1;
  }
  return SpawnStarterLocked();
}

}  // namespace

int CurrentStarterGeneration() {
  std::lock_guard<std::mutex> lock(gStarterLock);
  EnsureStarterLocked();
  return gStarterGeneration.load();
}

bool ForkDecoder(TDecoder& d) {
  std::lock_guard<std::mutex> lock(gStarterLock);
  TForkReply reply{};
  int fd = -1;
  // A starter found ended on the way is started again, once.
  for (int attempt = 0;; ++attempt) {
    if (!EnsureStarterLocked()) return false;
    const TStarterRequest request{kForkMagic, 0, 0, 0};
    reply = TForkReply{};
    const bool asked = SendWithFd(gStarterFd, &request, sizeof(request), -1) &&
                       ReceiveWithFd(gStarterFd, &reply, sizeof(reply), fd) == sizeof(reply);
    if (asked && reply.magic == kForkMagic && reply.pid > 0 && fd >= 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
    if (asked || attempt > 0) return false;
  }
  d = TDecoder{};
  d.pid = reply.pid;
  d.fd = fd;
  d.generation = gStarterGeneration.load();
  // The decoder is the starter's unreaped child until we ask for it, so
  // the pid is still its own.
  d.pidfd = static_cast<int>(syscall(SYS_pidfd_open, d.pid, 0));
  d.idleSince = std::chrono::steady_clock::now();
  gStarted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SignalDecoder(const TDecoder& d) {
  // One whose starter ended has ended with it (or ends when its socket
  // closes): it is no longer a child the starter holds unreaped, so its pid
  // is not signalled.
  if (d.generation != gStarterGeneration.load()) return;
  Notify(d.pid, iedeSignalled);
  if (d.pidfd >= 0)
    syscall(SYS_pidfd_send_signal, d.pidfd, SIGKILL, nullptr, 0);
  else
    kill(d.pid, SIGKILL);
}

bool EndDecoder(const TDecoder& d, bool wait, int& status) {
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(gStarterLock);
    const TStarterRequest request{kEndMagic, d.pid, wait ? 1 : 0, 0};
    TEndReply reply{};
    int fd = -1;
    if (gStarterFd >= 0 && d.generation == gStarterGeneration.load() &&
        SendWithFd(gStarterFd, &request, sizeof(request), -1) &&
        ReceiveWithFd(gStarterFd, &reply, sizeof(reply), fd) == sizeof(reply) && reply.magic == kEndMagic) {
      known = reply.known == 1;
      status = reply.status;
    }
    if (fd >= 0) close(fd);
  }
  if (d.pidfd >= 0) close(d.pidfd);
  Notify(d.pid, iedeReaped);
  return known;
}

}  // namespace iedecoderprocess

bool IEStartDecoderProcesses(TIEDecoderWork work, TIEDecoderPrepare prepare, int warm) {
  using namespace iedecoderprocess;
  if (gStarterPid > 0) return true;
  gWarmDecoders = static_cast<size_t>(std::max(warm, 0));
  gWork = work;
  gPrepare = prepare;
  if (const char* again = std::getenv(kStarterVariable)) {
    // This process is a starter started again (SpawnStarterLocked): it
    // serves the program that ran it, and nothing of the program runs here.
    int sock = -1;
    long parent = 0;
    const bool named = std::sscanf(again, "%d:%ld", &sock, &parent) == 2 && sock >= 0;
    unsetenv(kStarterVariable);
    if (!named || fcntl(sock, F_GETFD) < 0) _exit(0);
    // Nothing of the program's but the socket (no file of the user's it had
    // open reaches a decoder).
    if (sock != 3) {
      if (dup2(sock, 3) < 0) _exit(0);
      sock = 3;
    }
    closefrom(4);
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    StarterMain(sock, static_cast<pid_t>(parent), false);
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const pid_t parent = getpid();
  // Output the starter would flush twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    StarterMain(sv[1], parent, true);
  }
  close(sv[1]);
  gStarterFd = sv[0];
  gStarterPid = pid;
  gStarterPidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  gDecodersOn = true;
  return true;
}

bool IEDecoderProcessesAvailable() { return iedecoderprocess::gDecodersOn.load(); }

void IESetDecoderEventHook(std::function<void(pid_t, TIEDecoderEvent)> hook) {
  using namespace iedecoderprocess;
  std::lock_guard<std::mutex> lock(gEventHookLock);
  gEventHook = std::move(hook);
}
