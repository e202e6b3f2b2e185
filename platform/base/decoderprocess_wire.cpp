// Decoder processes: messages and descriptors over a socket, and the
// shared memory blocks they hand over (see decoderprocess_internal.h).
#include "platform/base/decoderprocess_internal.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace iedecoderprocess {

// Sends data as one message, carrying whichever of fd and second are not negative. Only a send of
// the full size succeeds; a short one returns false and is not resumed. The descriptors stay open
// here and remain the caller's.
bool SendWithFd(int sock, const void* data, size_t size, int fd, int second) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  int fds[2];
  int count = 0;
  // Valid descriptors are packed to the front: with fd -1 and second 7, count is 1 and the
  // receiver gets 7 as its first descriptor.
  for (int f : {fd, second})
    if (f >= 0) fds[count++] = f;
  if (count > 0) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

ssize_t ReceiveWithFd(int sock, void* data, size_t size, int& fd, bool exact, int* second) {
  fd = -1;
  if (second) *second = -1;
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  // Received descriptors are close-on-exec from the moment they exist, so a program started by
  // another thread cannot inherit them.
  do n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      // More than one descriptor is not ours to keep.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (fd < 0)
          fd = got;
        else if (second && *second < 0)
          *second = got;
        else
          close(got);
      }
    }
  // A cut-off message, or one of the wrong length when exact is set, fails as a whole: its
  // descriptors are closed here, so the caller owns none after -1. End of stream passes through as
  // 0.
  if (n > 0 && ((exact && static_cast<size_t>(n) != size) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))) {
    if (fd >= 0) close(fd);
    fd = -1;
    if (second && *second >= 0) close(*second);
    if (second) *second = -1;
    return -1;
  }
  return n;
}

int MakeSharedFd(const char* name) { return memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING); }

// Moves past n bytes already transferred, editing v in place. With lengths 4 and 6 and n of 7, i
// becomes 1 and the second entry keeps its last 3 bytes. n must not exceed what is left from i on.
void AdvanceIovecs(iovec* v, int count, int& i, size_t n) {
  while (i < count && n >= v[i].iov_len) {
    n -= v[i].iov_len;
    ++i;
  }
  if (n > 0) {
    v[i].iov_base = static_cast<uint8_t*>(v[i].iov_base) + n;
    v[i].iov_len -= n;
  }
}

}  // namespace iedecoderprocess
