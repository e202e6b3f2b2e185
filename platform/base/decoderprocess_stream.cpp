// Decoder processes: the caller's side of a reply. The decoder's reply
// block mapped here, the result that holds it (and the decoder) while it
// is read, and the reader of what the decoder streams after it, bounded by
// what it announced, the request's time and its cancel (see
// decoderprocess_internal.h).
#include "platform/base/decoderprocess_internal.h"

#include "platform/base/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace iedecoderprocess {

bool AdoptBlock(TDecoder& d, int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat st{};
  if (seals < 0 || !(static_cast<unsigned>(seals) & F_SEAL_SHRINK) || fstat(fd, &st) != 0 || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kBlockMost) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  if (d.block) UnmapInSlices(const_cast<uint8_t*>(d.block), d.blockSize);
  d.block = static_cast<const uint8_t*>(p);
  d.blockSize = static_cast<size_t>(st.st_size);
  return true;
}

}  // namespace iedecoderprocess

bool TIEDecoderStreamAccess::ReadPipe(TIEDecoderStream& s, iovec* v, int count) {
  using namespace iedecoderprocess;
  // The caller's cancel is looked at before every read and on every turn
  // of a wait: a cancel ends the read of the largest reply at once.
  constexpr int64_t kCancelLookMs = 20;
  int i = 0;
  while (i < count) {
    if (v[i].iov_len == 0) {
      ++i;
      continue;
    }
    if (StopOnCancel(s)) return false;
    const ssize_t n = readv(s.fd_, v + i, count - i);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing yet: the decoder is sending, or stalled (then it ends
      // here, as the watch would end it).
      pollfd p{s.fd_, POLLIN, 0};
      int r;
      int64_t left;
      do {
        left = s.deadlineMs_ - NowMs();
        r = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, kCancelLookMs)));
      } while ((r < 0 && errno == EINTR) || (r == 0 && left > kCancelLookMs && !CancelSet(s)));
      if (r > 0 || (r == 0 && CancelSet(s))) continue;
    }
    if (n <= 0) {
      s.failed_ = true;
      return false;
    }
    AdvanceIovecs(v, count, i, static_cast<size_t>(n));
  }
  return true;
}

bool TIEDecoderStreamAccess::NextFrame(TIEDecoderStream& s) {
  using namespace iedecoderprocess;
  TStreamFrame f{};
  iovec head{&f, sizeof(f)};
  if (!ReadPipe(s, &head, 1)) return false;
  s.ranges_.clear();
  s.range_ = 0;
  // A frame's bytes are bytes the reply announced.
  if (f.bytes == 0 || f.bytes > s.left_) return false;
  if (f.kind == sfBytes && f.count == 0) {
    s.framePulls_ = false;
    s.frameLeft_ = f.bytes;
    return true;
  }
  if (f.kind != sfPull || f.count == 0 || f.count > kPullRangesMost) return false;
  std::vector<TPullRange> ranges(f.count);
  iovec body{ranges.data(), ranges.size() * sizeof(TPullRange)};
  if (!ReadPipe(s, &body, 1)) return false;
  uint64_t sum = 0;
  s.ranges_.reserve(ranges.size());
  for (const TPullRange& r : ranges) {
    if (r.bytes == 0 || r.bytes > f.bytes - sum || r.address > UINTPTR_MAX - r.bytes) return false;
    sum += r.bytes;
    s.ranges_.push_back(iovec{reinterpret_cast<void*>(static_cast<uintptr_t>(r.address)), static_cast<size_t>(r.bytes)});
  }
  if (sum != f.bytes) return false;
  s.framePulls_ = true;
  s.frameLeft_ = f.bytes;
  return true;
}

bool TIEDecoderStreamAccess::ReadVector(TIEDecoderStream& s, iovec* v, int count) {
  using namespace iedecoderprocess;
  uint64_t want = 0;
  for (int i = 0; i < count; ++i) want += v[i].iov_len;
  if (s.failed_ || want > s.left_ || s.fd_ < 0) {
    s.failed_ = true;
    return false;
  }
  if (s.pullFrom_ <= 0) {
    if (!ReadPipe(s, v, count)) return false;
    s.left_ -= want;
    return true;
  }
  // A framed stream: each frame's bytes from the pipe, or copied from the
  // decoder's memory.
  int i = 0;
  while (i < count) {
    if (v[i].iov_len == 0) {
      ++i;
      continue;
    }
    if (StopOnCancel(s)) return false;
    if (s.frameLeft_ == 0 && !NextFrame(s)) {
      s.failed_ = true;
      return false;
    }
    size_t n = 0;
    if (s.framePulls_) {
      // As much as the frame's ranges and these places both hold: the
      // system copies until either list ends.
      const int local = std::min(count - i, static_cast<int>(kPullRangesMost));
      const size_t remote = std::min(s.ranges_.size() - s.range_, size_t{kPullRangesMost});
      const ssize_t got = process_vm_readv(s.pullFrom_, v + i, static_cast<unsigned long>(local),
                                           s.ranges_.data() + s.range_, remote, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        s.failed_ = true;
        return false;
      }
      n = static_cast<size_t>(got);
      gPulled.fetch_add(n, std::memory_order_relaxed);
      int r = static_cast<int>(s.range_);
      AdvanceIovecs(s.ranges_.data(), static_cast<int>(s.ranges_.size()), r, n);
      s.range_ = static_cast<size_t>(r);
    } else {
      // The places this frame's bytes fill, the last one cut at its end.
      iovec part[kPullRangesMost];
      int m = 0;
      for (int k = i; k < count && m < static_cast<int>(kPullRangesMost) && n < s.frameLeft_; ++k, ++m) {
        part[m] = v[k];
        part[m].iov_len = static_cast<size_t>(std::min<uint64_t>(part[m].iov_len, s.frameLeft_ - n));
        n += part[m].iov_len;
      }
      if (!ReadPipe(s, part, m)) return false;
    }
    s.frameLeft_ -= n;
    s.left_ -= n;
    AdvanceIovecs(v, count, i, n);
  }
  return true;
}

bool TIEDecoderStream::Read(void* out, size_t size) {
  iovec v{out, size};
  return TIEDecoderStreamAccess::ReadVector(*this, &v, 1);
}

bool TIEDecoderStream::ReadRows(const std::function<uint8_t*(int32_t i)>& place, size_t size, int32_t count) {
  if (count < 0 || (count > 0 && size > left_ / static_cast<uint64_t>(count))) {
    failed_ = true;
    return false;
  }
  constexpr int kBatch = 1024;  // the system's most a call takes
  iovec v[kBatch];
  for (int32_t i = 0; i < count;) {
    int n = 0;
    for (; i < count && n < kBatch; ++i, ++n) v[n] = iovec{place(i), size};
    if (!TIEDecoderStreamAccess::ReadVector(*this, v, n)) return false;
  }
  return true;
}

// ---- TIEDecoderResult ----

TIEDecoderResult::~TIEDecoderResult() { Release(); }

void TIEDecoderResult::Release() {
  using namespace iedecoderprocess;
  if (mapped_ && data_) UnmapInSlices(const_cast<uint8_t*>(data_), size_);
  // The decoder whose reply block this was serves again; one whose stream
  // was not read to its end (a reply that did not add up) has bytes of it
  // left over and goes.
  if (hold_) {
    const TPartAck ack{kAckMagic, 1u};
    if (hold_->streamed &&
        (stream_.Left() > 0 || stream_.Failed() || !SendWithFd(hold_->decoder.fd, &ack, sizeof(ack), -1))) {
      KillDecoder(hold_->decoder);
    } else {
      hold_->decoder.settling = hold_->streamed;
      ReturnDecoder(hold_->decoder);
    }
  }
  stream_ = TIEDecoderStream();
  delete hold_;
  hold_ = nullptr;
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

TIEDecoderResult::TIEDecoderResult(TIEDecoderResult&& o) noexcept
    : Outcome(o.Outcome), data_(o.data_), size_(o.size_), mapped_(o.mapped_), hold_(o.hold_), stream_(o.stream_) {
  o.stream_ = TIEDecoderStream();
  o.data_ = nullptr;
  o.size_ = 0;
  o.mapped_ = false;
  o.hold_ = nullptr;
}

TIEDecoderResult& TIEDecoderResult::operator=(TIEDecoderResult&& o) noexcept {
  if (this != &o) {
    Release();
    Outcome = o.Outcome;
    data_ = o.data_;
    size_ = o.size_;
    mapped_ = o.mapped_;
    hold_ = o.hold_;
    stream_ = o.stream_;
    o.stream_ = TIEDecoderStream();
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = false;
    o.hold_ = nullptr;
  }
  return *this;
}

bool TIEDecoderResult::Map(int fd) {
  using namespace iedecoderprocess;
  // Only a block sealed against shrinking and writing: the decoder cannot
  // change it under the reader (a shrunk block would fault the reader).
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat st{};
  const bool sealed = seals >= 0 && (static_cast<unsigned>(seals) & (F_SEAL_SHRINK | F_SEAL_WRITE)) ==
                                        (F_SEAL_SHRINK | F_SEAL_WRITE);
  if (!sealed || fstat(fd, &st) != 0 || st.st_size < 0) {
    close(fd);
    return false;
  }
  size_ = static_cast<size_t>(st.st_size);
  if (size_ > 0) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      close(fd);
      return false;
    }
    data_ = static_cast<const uint8_t*>(p);
    mapped_ = true;
  }
  close(fd);
  return true;
}
