/*
 * Builds absolute paths as plain text and creates temporary files through the system's own
 * exclusive-create calls. Both creators fall back to TempDirectory for an empty dir, and the
 * anonymous one uses the named one when a nameless file cannot be made.
 */
#include "platform/base/fileutil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> buf(PATH_MAX);
  // Without a readable working folder the path comes back still relative.
  if (!::getcwd(buf.data(), buf.size())) return path;
  std::string cwd(buf.data());
  if (path.empty()) return cwd;
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

std::string TempDirectory() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

int CreatePrivateTempFile(const std::string& dir, const std::string& prefix, std::string* pathOut) {
  std::string tmpl = (dir.empty() ? TempDirectory() : dir);
  if (tmpl.empty() || tmpl.back() != '/') tmpl += '/';
  tmpl += prefix + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  // mkostemp writes the chosen name over the X's, so it needs a writable, terminated copy.
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600, O_EXCL
  if (fd < 0) return -1;
  if (pathOut) *pathOut = name.data();
  return fd;
}

int CreateAnonymousTempFile(const std::string& dir) {
  const std::string d = dir.empty() ? TempDirectory() : dir;
#ifdef O_TMPFILE
  int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string path;
  const int fd2 = CreatePrivateTempFile(d, "lumaris-", &path);
  // Unlinking removes only the name; the open descriptor keeps the file usable until closed.
  if (fd2 >= 0) ::unlink(path.c_str());
  return fd2;
}
