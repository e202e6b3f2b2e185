// The toolkit's image reader, given a file's name, opens the file itself and
// decodes it in whatever process calls it, and nothing in the toolkit can be
// made to refuse that: its decoders are bound to each other inside its
// libraries. So the test programs watch the one door those opens go through,
// the C library's open64, and note each file the toolkit's image reader opens
// in a caller's own process. The desktop's and the system's own files (icon
// themes, under /usr and /etc) are not outside input and pass unnoted.
//
// Left out under the thread sanitizer, whose own watch of open64 this would
// take the place of.
#include "tests/common/toolkit_opens.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QImage>
#include <atomic>
#include <fstream>
#include <iterator>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/base/processrole.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMARIS_NO_OPEN_WATCH 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LUMARIS_NO_OPEN_WATCH 1
#endif

namespace {
std::atomic<uint64_t> gSeen{0};
std::mutex gLastLock;
std::string gLast;

bool SystemFile(const char* path) {
  for (const char* root : {"/usr/", "/etc/", "/proc/", "/sys/", "/run/"})
    if (std::strncmp(path, root, std::strlen(root)) == 0) return true;
  return false;
}

// True when a frame of this thread's stack lies in the toolkit's image
// reader (the class every by-name load, QImage's and QPixmap's included,
// goes through).
bool InToolkitImageReader() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) && info.dli_sname && std::strstr(info.dli_sname, "12QImageReader")) return true;
  }
  return false;
}

void Note(const char* path, int fd, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY || !path || SystemFile(path)) return;
  if (IEProcessRole() != ieprCaller) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!InToolkitImageReader()) return;
  gSeen.fetch_add(1);
  std::lock_guard<std::mutex> hold(gLastLock);
  gLast = path;
}
}  // namespace

#ifndef LUMARIS_NO_OPEN_WATCH
extern "C" int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  using TOpen = int (*)(const char*, int, ...);
  static const TOpen real = reinterpret_cast<TOpen>(dlsym(RTLD_NEXT, "open64"));
  const int fd = real(path, flags, mode);
  if (fd >= 0) {
    const int saved = errno;
    Note(path, fd, flags);
    errno = saved;
  }
  return fd;
}
#endif

bool ToolkitOpensWatched() {
#ifdef LUMARIS_NO_OPEN_WATCH
  return false;
#else
  return true;
#endif
}

uint64_t ToolkitImageOpens() { return gSeen.load(); }

std::string ToolkitImageOpenLast() {
  std::lock_guard<std::mutex> hold(gLastLock);
  return gLast;
}

void ResetToolkitImageOpens() {
  gSeen.store(0);
  std::lock_guard<std::mutex> hold(gLastLock);
  gLast.clear();
}

QImage TestImageFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
}
