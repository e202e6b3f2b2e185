// Names that stand for no file to read, for the tests of every way a user's
// file is loaded: a named pipe (with no writer, and with one that holds it
// open), a Unix socket, a device, a folder, and a file gone between the
// listing and the load (a link whose target is gone). A load of each ends at
// once, refused with the words in `why`.
//
// A load that waits on one of them instead is caught by the watchdog: past
// its time it counts as a failure, and from then on it keeps opening the
// table's pipes for writing, so that a reader stuck in its open gets through
// and the test ends (failed) instead of hanging the suite.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace specialpaths {

enum class TKind { Pipe, HeldPipe, Socket, Device, Folder, Gone };

struct TRow {
  TKind kind;
  std::string name;  // what a test reports
  std::string path;
  std::string why;  // words the refusal holds
};

// The table, made in `dir` (which outlives it). The pipe's writer and the
// socket are held while the table lives.
class TTable {
public:
  explicit TTable(const std::string& dir) {
    const std::string pipe = dir + "/pipe.png";
    const std::string held = dir + "/held.png";
    const std::string socketPath = dir + "/socket.png";
    const std::string folder = dir + "/folder.png";
    const std::string gone = dir + "/gone.png";
    ok_ = ::mkfifo(pipe.c_str(), 0600) == 0 && ::mkfifo(held.c_str(), 0600) == 0 &&
          ::mkdir(folder.c_str(), 0700) == 0 && ::symlink((dir + "/removed.png").c_str(), gone.c_str()) == 0;
    // A writer that holds the pipe open (read-write: such an open of a pipe
    // never waits).
    writer_ = ::open(held.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ok_ = ok_ && writer_ >= 0 && socket_ >= 0 && socketPath.size() < sizeof(address.sun_path);
    if (ok_) {
      std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
      ok_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(socket_, 1) == 0;
    }
    rows_ = {
        {TKind::Pipe, "a named pipe with no writer", pipe, "it is a named pipe, not a file"},
        {TKind::HeldPipe, "a named pipe a writer holds open", held, "it is a named pipe, not a file"},
        {TKind::Socket, "a Unix socket", socketPath, "it is a socket, not a file"},
        {TKind::Device, "a device", "/dev/zero", "it is a device, not a file"},
        {TKind::Folder, "a folder", folder, "it is a folder, not a file"},
        {TKind::Gone, "a file gone before its load", gone, "the file does not exist"},
    };
    pipes_ = {pipe, held};
  }
  ~TTable() {
    if (writer_ >= 0) ::close(writer_);
    if (socket_ >= 0) ::close(socket_);
  }
  TTable(const TTable&) = delete;
  TTable& operator=(const TTable&) = delete;

  bool ok() const { return ok_; }
  const std::vector<TRow>& Rows() const { return rows_; }
  const std::vector<std::string>& Pipes() const { return pipes_; }

private:
  bool ok_ = false;
  int writer_ = -1;
  int socket_ = -1;
  std::vector<TRow> rows_;
  std::vector<std::string> pipes_;
};

// Watches one row's load from its construction to its destruction (or
// Expired()): past `seconds` the load counts as hung, and the table's pipes
// are opened for writing and closed again, over and over, until the load
// has ended, so that a reader stuck in its open goes on.
class TWatchdog {
public:
  TWatchdog(const TTable& table, int seconds = 20) : pipes_(table.Pipes()) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(lock_);
      if (changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
      expired_ = true;
      while (!done_) {
        lock.unlock();
        for (const std::string& pipe : pipes_) {
          const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
        lock.lock();
        changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
      }
    });
  }
  ~TWatchdog() { Stop(); }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

  // Ends the watch; true when the load waited past the watchdog's time.
  bool Expired() {
    Stop();
    return expired_;
  }

private:
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> pipes_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

}  // namespace specialpaths
