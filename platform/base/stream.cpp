/*
 * Moves bytes between callers and either a growing memory block or a file descriptor. The base
 * class builds sizes, exact transfers and copying on the virtual Read, Write and Seek, whose short
 * counts become exceptions only in ReadBuffer and WriteBuffer. The memory stream keeps its storage
 * larger than its logical size and holds the bytes past that size at zero, which both growth and
 * writes beyond the end depend on. Opening a file by name for reading first asks the process-role
 * guard.
 */
#include "platform/base/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/fileutil.h"
#include "platform/base/processrole.h"

namespace {
// Largest size a memory stream may reach: positions and sizes stay representable
// as int64_t and as size_t.
constexpr uint64_t kMaxSize = static_cast<uint64_t>(INT64_MAX) / 2;
}  // namespace

// Finds the size by seeking to the end and back, so the stream must be seekable; the position is
// restored before returning.
int64_t TStream::Size() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

bool TStream::ReadByteSlow(uint8_t& b) { return Read(&b, 1) == 1; }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count < 0) throw EReadError("Stream read error");
  // A zero count never reaches Read, while a short read throws although the bytes it got are
  // already consumed.
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) throw EWriteError("Stream write error");
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A count of zero or less means the whole source from its start, wherever it stood; a positive
  // count copies from the source's current position. 150000 bytes go as 65536, 65536 and 18928.
  if (count <= 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr int64_t kChunk = 1 << 16;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(count, kChunk)));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min(count - done, kChunk);
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

// ---------------------------------------------------------------------------

void TMemoryStream::Reserve(size_t n) {
  // The vector's size, not its capacity, is the room available; size_ says how much of it is
  // content.
  if (n <= data_.size()) return;
  // Grows by half, with a floor of 8192, so that many small writes don't each reallocate: from
  // 8192, a need of 8193 gives 12288.
  size_t cap = std::max<size_t>(data_.size() + data_.size() / 2, 8192);
  cap = std::max(cap, n);
  try {
    data_.resize(cap, 0);
  } catch (const std::exception&) {
    try {
      data_.resize(n, 0);  // the exact size may still fit where the growth step did not
    } catch (const std::exception&) {
      throw EOutOfMemory("Out of memory while expanding memory stream");
    }
  }
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // The position may lie past the end after a Seek; without this test the unsigned size_ - pos_
  // below would wrap to a huge count.
  if (count <= 0 || pos_ >= size_) return 0;
  const size_t n = std::min<size_t>(static_cast<size_t>(count), size_ - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // The position is compared first so that the subtraction cannot wrap. Together the tests keep
  // the new end within kMaxSize.
  if (pos_ > kMaxSize || static_cast<uint64_t>(count) > kMaxSize - pos_)
    throw EOutOfMemory("Out of memory while expanding memory stream");
  const size_t end = pos_ + static_cast<size_t>(count);
  Reserve(end);
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ = end;
  // Overwriting in the middle leaves the size alone. A write past the end extends it, and the gap
  // reads as zeros: size 10, position 20 and 5 bytes written give size 25.
  size_ = std::max(size_, end);
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == soCurrent) base = static_cast<int64_t>(pos_);
  else if (origin == soEnd) base = static_cast<int64_t>(size_);
  int64_t np;
  // A sum beyond int64_t is pinned to INT64_MAX and a negative one becomes 0, so Seek never fails
  // here. Moving past the end is allowed and changes no size; a later Read there returns 0.
  if (__builtin_add_overflow(base, offset, &np)) np = offset < 0 ? 0 : INT64_MAX;
  if (np < 0) np = 0;
  pos_ = static_cast<size_t>(np);
  return np;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  if (static_cast<uint64_t>(newSize) > kMaxSize) throw EOutOfMemory("Out of memory while expanding memory stream");
  const size_t n = static_cast<size_t>(newSize);
  if (n > size_) {
    Reserve(n);
  } else if (n < size_) {
    // keep the bytes past the end zero so that a later growth reads zeros
    std::fill(data_.begin() + static_cast<std::ptrdiff_t>(n), data_.begin() + static_cast<std::ptrdiff_t>(size_), 0);
  }
  size_ = n;
  // Shrinking pulls the position back to the new end; growing leaves it where it was.
  if (pos_ > size_) pos_ = size_;
}

void TMemoryStream::Clear() {
  data_.clear();
  // clear() alone would keep the vector's capacity; this asks for the memory back.
  data_.shrink_to_fit();
  size_ = pos_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  const int64_t n = source.Size();
  // Sized before reading, so the data can go straight into the storage. The old position may
  // survive SetSize, hence the reset to 0 after it.
  SetSize(n);
  pos_ = 0;
  if (n > 0) source.ReadBuffer(data_.data(), n);
}

// Writes the whole content whatever the position, and leaves the position unmoved.
void TMemoryStream::SaveToStream(TStream& dest) {
  if (size_) dest.WriteBuffer(data_.data(), static_cast<int64_t>(size_));
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  // Subject to the guard in TFileStream: in a caller process without an allowance this throws
  // EFOpenError.
  TFileStream f(path, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& path) {
  TFileStream f(path, fmCreate);
  SaveToStream(f);
}

// ---------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& path, uint32_t mode) : THandleStream(-1), path_(path) {
  if ((mode & 0xFF00) == fmCreate) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
      throw EFCreateError("Cannot create file \"" + AbsolutePath(path) + "\". " + std::strerror(errno));
    return;
  }
  // Asked for read-only and read-write modes; write-only opening and creation, which returned
  // above, don't pass through the guard.
  if ((mode & 3) != fmOpenWrite && !IEOutsideReadMayRun("a file opened by name to read"))
    throw EFOpenError("Cannot open file \"" + AbsolutePath(path) + "\". It is read only in a decoder process.");
  int flags = O_RDONLY;
  if ((mode & 3) == fmOpenWrite) flags = O_WRONLY;
  else if ((mode & 3) == fmOpenReadWrite) flags = O_RDWR;
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd_ >= 0) {
    // POSIX lets a directory be opened read-only, so it is caught here; errno is set after close
    // so that the message below names the reason.
    struct stat st{};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = EISDIR;
    }
  }
  if (fd_ < 0)
    throw EFOpenError("Cannot open file \"" + AbsolutePath(path) + "\". " + std::strerror(errno));
}

// Takes over the descriptor: the destructor closes it.
TFileStream::TFileStream(int fd, std::string path) : THandleStream(fd), path_(std::move(path)) {}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Moves count bytes from p on through once(at, n), a read or a write of the
// descriptor, in pieces of at most 1 GB: a call a signal cut short is made
// again. Answers the bytes moved.
template <class TByte, class TOnce>
int64_t HandleTransfer(TByte* p, int64_t count, TOnce once) {
  int64_t done = 0;
  while (done < count) {
    const ssize_t r = once(p + done, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      // Any other error ends the loop with the bytes moved so far, so callers see a short count,
      // not an exception, unless they came through ReadBuffer or WriteBuffer.
      break;
    }
    // For a read this is the end of the file; going on would loop forever.
    if (r == 0) break;
    done += r;
  }
  return done;
}
}  // namespace

int64_t THandleStream::Read(void* buffer, int64_t count) {
  return HandleTransfer(static_cast<uint8_t*>(buffer), count,
                        [this](uint8_t* at, size_t n) { return ::read(fd_, at, n); });
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  return HandleTransfer(static_cast<const uint8_t*>(buffer), count,
                        [this](const uint8_t* at, size_t n) { return ::write(fd_, at, n); });
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) throw EStreamError("Stream seek error: " + std::string(std::strerror(errno)));
  return r;
}

int64_t THandleStream::Size() {
  struct stat st{};
  // A regular file answers from fstat without touching the position; other descriptors fall back
  // to seeking, which throws on a pipe.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  return TStream::Size();
}

// A negative size is refused before ftruncate runs, so errno would say nothing about it and EINVAL
// is reported instead.
void THandleStream::SetSize(int64_t newSize) {
  // As the class library's handle stream does: the position moves to the new end.
  if (newSize < 0 || ::ftruncate(fd_, static_cast<off_t>(newSize)) != 0)
    throw EStreamError("Stream size cannot be changed: " + std::string(std::strerror(newSize < 0 ? EINVAL : errno)));
  // ftruncate leaves the file offset alone, so the move has to be made explicitly.
  Seek(newSize, soBeginning);
}
