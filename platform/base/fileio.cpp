#include "platform/base/fileio.h"
#include "platform/base/processrole.h"
#include "platform/base/threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {
void FillStatus(const struct stat& st, TFileStatus& status) {
  status.IsDirectory = S_ISDIR(st.st_mode);
  status.IsRegular = S_ISREG(st.st_mode);
  status.IsSymlink = S_ISLNK(st.st_mode);
  status.Size = st.st_size;
  status.Permissions = st.st_mode & 07777;
}
// Why something that is not a regular file is not read, by its kind.
std::string NotAFile(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder, not a file";
  if (S_ISFIFO(mode)) return "it is a named pipe, not a file";
  if (S_ISSOCK(mode)) return "it is a socket, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
  return "it is not a file";
}
}  // namespace

int FileOpenDescriptor(const std::string& path, TFileAccess access) {
  // A file read by name is outside input wherever it came from: a caller
  // process hands the user's file to a decoder instead (FileOpenUserFile).
  if (access != faWrite && !IEOutsideReadMayRun("a file opened by name to read")) {
    errno = EACCES;
    return -1;
  }
  int flags = O_RDONLY;
  if (access == faWrite) flags = O_WRONLY;
  else if (access == faReadWrite) flags = O_RDWR;
  return ::open(path.c_str(), flags | O_CLOEXEC);
}

int FileCreateDescriptor(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int FileCreateExclusiveDescriptor(const std::string& path) {
  return ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int FileOpenNamelessDescriptor(const std::string& dir) {
#ifdef O_TMPFILE
  // O_EXCL: the file can never be given a name later (linkat).
  return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#else
  (void)dir;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

bool FileNamelessUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

void FileCloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

namespace {
// The closer: one thread for the process's life, taking the descriptors the
// window's thread hands it. It is never destroyed (the thread uses it to the
// end), so it is reachable, not leaked.
struct TLaterCloses {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> fds;
  pid_t owner = 0;
};

TLaterCloses* LaterCloses() {
  static TLaterCloses* const closes = [] {
    auto* c = new TLaterCloses;
    c->owner = ::getpid();
    std::thread([c] {
      for (;;) {
        std::vector<int> take;
        {
          std::unique_lock<std::mutex> g(c->m);
          c->cv.wait(g, [c] { return !c->fds.empty(); });
          take.swap(c->fds);
        }
        for (const int fd : take) ::close(fd);
      }
    }).detach();
    return c;
  }();
  return closes;
}
}  // namespace

void FileCloseNamelessLater(int fd) {
  if (fd < 0) return;
  if (!IsWindowThread()) {
    ::close(fd);
    return;
  }
  TLaterCloses* c = LaterCloses();
  if (c->owner != ::getpid()) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> g(c->m);
    c->fds.push_back(fd);
  }
  c->cv.notify_one();
}

int FileOpenUserFile(const std::string& path, TFileStatus& status, std::string& why) {
  why.clear();
  // Non-blocking: the open of a named pipe with no writer returns at once
  // (the name is refused below) instead of waiting for one; no terminal
  // becomes the process's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    switch (err) {
      case ENOENT: why = "the file does not exist"; break;
      case ENOTDIR: why = "a folder on its path is not a folder"; break;
      case EACCES:
      case EPERM: why = "you have no permission to read it"; break;
      case ENXIO: {
        // A socket (or a device with nothing behind it) cannot be opened
        // at all: its kind from the name, which stat reads without waiting.
        struct stat st{};
        why = ::stat(path.c_str(), &st) == 0 ? NotAFile(st.st_mode) : std::string("it is a device, not a file");
        break;
      }
      case ELOOP: why = "its name is a loop of links"; break;
      // A lease another program holds on it (an open that would wait).
      case EWOULDBLOCK: why = "another program holds it"; break;
      default: why = std::strerror(err); break;
    }
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = NotAFile(st.st_mode);
    ::close(fd);
    return -1;
  }
  // Reads of a regular file wait for its data as ever.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  FillStatus(st, status);
  return fd;
}

std::string FileDescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int64_t FileReadOnce(int fd, void* buffer, int64_t count, int64_t position) {
  const auto n = static_cast<size_t>(count);
  return position >= 0 ? ::pread(fd, buffer, n, static_cast<off_t>(position)) : ::read(fd, buffer, n);
}

int64_t FileWriteOnce(int fd, const void* buffer, int64_t count, int64_t position) {
  const auto n = static_cast<size_t>(count);
  return position >= 0 ? ::pwrite(fd, buffer, n, static_cast<off_t>(position)) : ::write(fd, buffer, n);
}

bool FileErrorInterrupted(int err) { return err == EINTR; }
bool FileErrorNotSeekable(int err) { return err == ESPIPE; }

bool FileDescriptorStatus(int fd, TFileStatus& status) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  FillStatus(st, status);
  return true;
}

bool FilePathStatus(const std::string& path, TFileStatus& status, bool followLinks) {
  struct stat st{};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  FillStatus(st, status);
  return true;
}

int64_t FileSeekToEnd(int fd) { return ::lseek(fd, 0, SEEK_END); }

bool FileTruncateDescriptor(int fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

int FileAllocateDescriptor(int fd, int64_t offset, int64_t length) {
  return ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
}

int64_t FileFreeBytes(int fd) {
  struct statvfs fs{};
  if (::fstatvfs(fd, &fs) != 0) return -1;
  const uint64_t bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  return bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

int64_t FileSizeLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  return limit.rlim_cur > static_cast<rlim_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

bool FileSetPermissions(int fd, uint32_t permissions) {
  return ::fchmod(fd, static_cast<mode_t>(permissions & 07777)) == 0;
}

bool FileSyncDescriptor(int fd) { return ::fsync(fd) == 0; }

void FileSyncFolder(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

bool FileRenamePath(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool FileRemovePath(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string FileRealPath(const std::string& path) {
  std::string result;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    result = real;
    std::free(real);
  }
  return result;
}

uint32_t FileCreationMask() {
  // /proc instead of umask(), which would race with other threads creating files.
  uint32_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned v = 0;
      if (std::sscanf(line, "Umask: %o", &v) == 1) {
        mask = v;
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

uint32_t SystemRandom32() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    std::random_device rd;
    v = rd();
  }
  return v;
}
