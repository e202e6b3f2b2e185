#include "core/iestreams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/iezlib.h"
#include "platform/base/fileio.h"
#include "platform/base/fileutil.h"

// ---------------------------------------------------------------------------
// TNulStream

int64_t TNulStream::Read(void*, int64_t count) {
  // Zero and negative counts stop here, so the position cannot run backwards. The size is a
  // high-water mark: after 10 bytes, a seek to 4 and 3 more bytes, the position is 7 and the size
  // still 10.
  if (count <= 0) return 0;
  position_ += count;
  size_ = std::max(size_, position_);
  return count;
}

int64_t TNulStream::Write(const void*, int64_t count) {
  if (count <= 0) return 0;
  position_ += count;
  size_ = std::max(size_, position_);
  return count;
}

int64_t TNulStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning:
      position_ = std::max<int64_t>(offset, 0);
      size_ = std::max(size_, position_);
      break;
    case soCurrent:
      position_ = std::max<int64_t>(position_ + offset, 0);
      size_ = std::max(size_, position_);
      break;
    case soEnd:
      // With size 10, an offset of 5 gives position 15 while the size stays 10; a following 1-byte
      // write then raises the size to 16.
      position_ = std::max<int64_t>(size_ + offset, 0);
      break;
  }
  return position_;
}

// ---------------------------------------------------------------------------
// TIEMemStream

TIEMemStream::TIEMemStream(const void* address, int64_t size)
    : memory_(static_cast<const uint8_t*>(address)), size_(address ? std::max<int64_t>(size, 0) : 0) {}

int64_t TIEMemStream::Read(void* buffer, int64_t count) {
  // Seek may have left the position past the end, so this test also keeps the subtraction below
  // from going negative.
  if (count <= 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

// The 0 is a short write for callers: IESafeStreamWrite, for one, turns it into the abort flag.
int64_t TIEMemStream::Write(const void*, int64_t) { return 0; }

int64_t TIEMemStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == soCurrent) base = position_;
  else if (origin == soEnd) base = size_;
  position_ = std::max<int64_t>(base + offset, 0);
  return position_;
}

// ---------------------------------------------------------------------------
// TIEBufferedReadStream

TIEBufferedReadStream::TIEBufferedReadStream(TStream& source, bool relative, int64_t bufferSize)
    : source_(source), bufferSize_(std::max<int64_t>(bufferSize, 1)) {
  // The position is taken before Refill moves the source. Inside the class positions are source
  // offsets; base_ only shifts what callers pass and see. A relative wrapper made at offset 100 of
  // a 1000-byte source has base_ 100 and reports a size of 900.
  const int64_t pos = source.Position();
  base_ = relative ? pos : 0;
  size_ = source.Size();
  start_ = pos;
  buffer_.reset(new uint8_t[static_cast<size_t>(bufferSize_)]);
  Refill(pos);
}

TIEBufferedReadStream::~TIEBufferedReadStream() {
  // Leave the source where the reader stopped, not where the read-ahead stopped.
  try {
    // An exception leaving a destructor would end the program, so a failing seek is swallowed and
    // the source stays where it is.
    source_.Seek(start_ + Offset(), soBeginning);
  } catch (...) {
  }
}

// Makes position the start of an emptied buffer before touching the source, so if the seek or the
// read raises, the wrapper still stands at position with an empty window.
void TIEBufferedReadStream::Refill(int64_t position) {
  start_ = position;
  filled_ = 0;
  SetWindow(0);
  // Bytes past the size taken at creation are never handed out.
  const int64_t want = std::min(bufferSize_, size_ - position);
  if (want <= 0) return;
  source_.Seek(position, soBeginning);
  filled_ = std::max<int64_t>(source_.Read(buffer_.get(), want), 0);
  // The window's end is computed from filled_, so it has to be set again once filled_ is known;
  // otherwise the new bytes would stay invisible.
  SetWindow(0);
}

// Takes the reads that the inline single-byte path does not. With 100 bytes left in an 8192-byte
// buffer, a read of 5000 copies 100, refills and copies 4900; a read of 10000 copies 100 and
// fetches the other 9900 directly.
int64_t TIEBufferedReadStream::ReadMore(void* buffer, int64_t count) {
  endReached_ = false;
  int64_t position = start_ + Offset();
  if (count > size_ - position) {
    count = size_ - position;
    endReached_ = true;
  }
  if (count < 1) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    if (Offset() >= filled_) {
      position = start_ + Offset();
      const int64_t want = count - done;
      if (want >= bufferSize_) {
        // A read as large as the buffer skips it and goes straight to the source.
        source_.Seek(position, soBeginning);
        const int64_t got = std::max<int64_t>(source_.Read(out + done, want), 0);
        done += got;
        // The buffer now holds nothing that matches the position, so it is marked empty and start_
        // alone carries the new position.
        start_ = position + got;
        filled_ = 0;
        SetWindow(0);
        if (got < want) endReached_ = true;  // the source was shorter than its size
        break;
      }
      Refill(position);
      if (filled_ == 0) {
        endReached_ = true;
        break;
      }
    }
    // At least one byte is available here: either the window was not used up or Refill has just
    // brought some, so each round makes progress.
    const int64_t n = std::min(count - done, filled_ - Offset());
    std::memcpy(out + done, readNext_, static_cast<size_t>(n));
    readNext_ += n;
    done += n;
  }
  return done;
}

int64_t TIEBufferedReadStream::Write(const void*, int64_t) {
  throw Exception("TIEBufferedReadStream cannot write!");
}

int64_t TIEBufferedReadStream::Seek(int64_t offset, TSeekOrigin origin) {
  endReached_ = false;
  const int64_t position = start_ + Offset();
  int64_t target = position;
  switch (origin) {
    case soBeginning: target = base_ + offset; break;
    case soCurrent: target = position + offset; break;
    case soEnd: target = size_ + offset; break;
  }
  if (target < 0) target = 0;
  if (target >= size_) {
    target = size_;
    endReached_ = true;
  }
  // A target inside the buffered range, backwards included, only moves the window and costs no
  // read. The end counts as inside: with start_ 8192 and filled_ 8192, targets 8192 to 16384
  // qualify, the last one leaving an empty window that the next read refills.
  if (target >= start_ && target - start_ <= filled_) SetWindow(target - start_);  // inside the buffer
  else Refill(target);
  return target - base_;
}

// ---------------------------------------------------------------------------
// TIEWideFileStream

namespace {

// The error number is passed by value, so calls made while the text is built cannot replace it.
std::string CreateMessage(const std::string& name, int err) {
  return "Cannot create file \"" + AbsolutePath(name) + "\". " + std::strerror(err);
}

std::string OpenMessage(const std::string& name, int err) {
  return "Cannot open file \"" + AbsolutePath(name) + "\". " + std::strerror(err);
}

bool IsCreateMode(uint32_t mode) { return mode == ieFileCreateMode || (mode & 0xFF00) == fmCreate; }

// Opens by the open-mode rules; -1 with errno set on failure.
int OpenExisting(const std::string& name, uint32_t mode) {
  // 79 is 4 * 16 + 15, the top of share mode 4. Mode 18, for example, is share mode 1 with access
  // 2, read and write.
  if (mode > 79 || (mode & 3) == 3) {
    errno = EINVAL;
    return -1;
  }
  TFileAccess access = faRead;
  if ((mode & 3) == 1) access = faWrite;
  else if ((mode & 3) == 2) access = faReadWrite;
  const int fd = FileOpenDescriptor(name, access);
  if (fd < 0) return -1;
  TFileStatus st;
  // The system lets a folder be opened for reading, so it is refused here. errno is set after the
  // close, which could overwrite it.
  if (FileDescriptorStatus(fd, st) && st.IsDirectory) {
    FileCloseDescriptor(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

int CreateNew(const std::string& name) { return FileCreateDescriptor(name); }

// Moves count bytes from p on through once(at, n, position), a read or a
// write of the descriptor, in pieces of at most 1 GB from the stream's
// position: a call a signal cut short is made again, and a descriptor found
// not to seek goes on from where it stands. Answers the bytes moved.
template <class TByte, class TOnce>
int64_t WideStreamTransfer(TByte* p, int64_t count, bool& seekable, int64_t& position, TOnce once) {
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, 1 << 30);
    const int64_t r = once(p + done, n, seekable ? position : -1);
    if (r < 0) {
      if (FileErrorInterrupted(errno)) continue;
      // The caller's flag is cleared, so later transfers skip the positioned call at once. Testing
      // it here also prevents an endless loop: the same error on a plain call falls through to the
      // break.
      if (FileErrorNotSeekable(errno) && seekable) {
        seekable = false;
        continue;
      }
      break;
    }
    // Zero means the end of the data for a read and no progress for a write; repeating the call
    // might never finish.
    if (r == 0) break;
    done += r;
    position += r;
  }
  return done;
}

}  // namespace

// The destructor does not run for a constructor that throws. Each throw here therefore comes
// before a temporary file exists; one added after its creation would have to remove that file
// itself.
TIEWideFileStream::TIEWideFileStream(const std::string& fileName, uint32_t mode, TIEFileCreation creation)
    : THandleStream(-1), fileName_(fileName) {
  if (!IsCreateMode(mode)) {
    if (creation == iefcAtomic) throw EInvalidOperation("Atomic creation needs the create mode");
    fd_ = OpenExisting(fileName, mode);
    if (fd_ < 0) throw EFOpenError(OpenMessage(fileName, errno));
    return;
  }
  if (creation == iefcDirect) {
    fd_ = CreateNew(fileName);
    if (fd_ < 0) throw EFCreateError(CreateMessage(fileName, errno));
    return;
  }
  // Atomic: the temporary file goes into the folder of the file that will be
  // replaced (the target of a symbolic link), so the final rename stays on one
  // file system and never leaves a half-written target.
  targetName_ = fileName;
  TFileStatus st;
  // Saving to a link replaces the file it points to and keeps the link. When no real path is
  // found, the given name stays the target.
  if (FilePathStatus(fileName, st, false) && st.IsSymlink) {
    const std::string real = FileRealPath(fileName);
    if (!real.empty()) targetName_ = real;
  }
  // A rename over a folder could not succeed, so this fails before any data is written rather than
  // at Commit.
  if (FilePathStatus(targetName_, st) && st.IsDirectory)
    throw EFCreateError(CreateMessage(fileName, EISDIR));
  std::string dir = IEExtractFilePathW(targetName_);
  if (dir.empty()) dir = ".";
  fd_ = CreatePrivateTempFile(dir, ".lumaris-save-", &tempName_);
  if (fd_ < 0) throw EFCreateError(CreateMessage(fileName, errno));
  atomic_ = true;
}

TIEWideFileStream::~TIEWideFileStream() {
  FileCloseDescriptor(fd_);
  // This also clears up after a Commit that raised, since committed_ is still false then.
  if (atomic_ && !committed_ && !tempName_.empty()) FileRemovePath(tempName_);
}

// The order matters: permissions and data are settled on the temporary file first, and the rename
// comes last, so the target's name never leads to data that was not yet flushed. The first error
// skips the remaining steps and leaves the target alone.
void TIEWideFileStream::Commit() {
  if (!atomic_ || committed_) return;
  TFileStatus st;
  uint32_t perm;
  if (FilePathStatus(targetName_, st)) perm = st.Permissions;
  else perm = 0666 & ~FileCreationMask();
  int err = writeError_;
  if (!err && !FileSetPermissions(fd_, perm)) err = errno;
  if (!err && !FileSyncDescriptor(fd_)) err = errno;
  if (!err && !FileRenamePath(tempName_, targetName_)) err = errno;
  if (err) throw EWriteError(CreateMessage(fileName_, err));
  committed_ = true;
  // Make the new directory entry itself durable.
  std::string dir = IEExtractFilePathW(targetName_);
  if (dir.empty()) dir = ".";
  FileSyncFolder(dir);
}

int64_t TIEWideFileStream::Read(void* buffer, int64_t count) {
  return WideStreamTransfer(static_cast<uint8_t*>(buffer), count, seekable_, position_,
                            [this](uint8_t* at, int64_t n, int64_t pos) { return FileReadOnce(fd_, at, n, pos); });
}

// The lambda saves errno right after each call, before anything else can change it, and resets it
// on success so that an interrupted call that was repeated leaves no trace.
int64_t TIEWideFileStream::Write(const void* buffer, int64_t count) {
  int failure = 0;
  const int64_t done = WideStreamTransfer(static_cast<const uint8_t*>(buffer), count, seekable_, position_,
                                          [this, &failure](const uint8_t* at, int64_t n, int64_t pos) {
                                            const int64_t r = FileWriteOnce(fd_, at, n, pos);
                                            failure = r < 0 ? errno : 0;
                                            return r;
                                          });
  // A write that takes nothing without an error still leaves the file short.
  if (done < count && writeError_ == 0) writeError_ = failure ? failure : EIO;
  return done;
}

int64_t TIEWideFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target = position_;
  switch (origin) {
    case soBeginning: target = offset; break;
    case soCurrent: target = position_ + offset; break;
    case soEnd: target = Size() + offset; break;
  }
  // Raised before position_ is assigned, so a refused seek leaves the stream where it was.
  if (target < 0) throw EStreamError("Stream seek error: " + std::string(std::strerror(EINVAL)));
  position_ = target;
  return position_;
}

// Only a regular file's status gives a dependable size; for other kinds the end is sought, and one
// that cannot seek, such as a pipe, counts as 0.
int64_t TIEWideFileStream::Size() {
  TFileStatus st;
  if (FileDescriptorStatus(fd_, st) && st.IsRegular) return st.Size;
  const int64_t end = FileSeekToEnd(fd_);
  return end < 0 ? 0 : end;
}

void TIEWideFileStream::SetSize(int64_t newSize) {
  if (newSize < 0 || !FileTruncateDescriptor(fd_, newSize))
    throw EStreamError("Stream size cannot be changed: " + std::string(std::strerror(newSize < 0 ? EINVAL : errno)));
  position_ = newSize;
}

// ---------------------------------------------------------------------------
// Helpers

namespace {
// One body serves both the plain and the atomic flag. An exception becomes -1, which can never
// equal the positive count, so it is treated like a short write.
template <class Flag>
void SafeWrite(TStream& stream, Flag* aborting, const void* buffer, int64_t count) {
  if (count <= 0) return;
  int64_t written = -1;
  try {
    written = stream.Write(buffer, count);
  } catch (...) {
    written = -1;
  }
  if (written != count && aborting) *aborting = true;
}

// The bytes a stream still has, or -1 when its size says nothing about them
// (the compression streams).
int64_t BytesLeft(TStream& stream) {
  if (dynamic_cast<TCustomZStream*>(&stream)) return -1;
  // A position may lie past the end, which counts as nothing left.
  return std::max<int64_t>(stream.Size() - stream.Position(), 0);
}
}  // namespace

void IESafeStreamWrite(TStream& stream, std::atomic<bool>* aborting, const void* buffer, int64_t count) {
  SafeWrite(stream, aborting, buffer, count);
}

void IESafeStreamWrite(TStream& stream, bool* aborting, const void* buffer, int64_t count) {
  SafeWrite(stream, aborting, buffer, count);
}

void IEWriteLine(TStream& stream, const std::string& text) {
  std::string line = text;
  line += "\r\n";
  stream.WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
}

void IEWriteStrToStream(TStream& stream, const std::string& text) {
  // A longer text would read back as a negative length, which the reader refuses. A length of 300
  // is stored as the bytes 44, 1, 0, 0.
  if (text.size() > static_cast<size_t>(INT32_MAX)) throw EWriteError("Stream write error");
  const uint32_t n = static_cast<uint32_t>(text.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 24)};
  stream.WriteBuffer(len, 4);
  if (n) stream.WriteBuffer(text.data(), n);
}

void IEReadStrFromStream(TStream& stream, std::string& text) {
  uint8_t len[4];
  stream.ReadBuffer(len, 4);
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                                         static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24);
  if (n < 0) throw EReadError("Stream read error");
  // Where the stream knows its size, a false length is refused here, before any memory is taken
  // for it.
  const int64_t left = BytesLeft(stream);
  if (left >= 0 && n > left) throw EReadError("Stream read error");
  // Grow as the bytes arrive, so a length that a compression stream cannot
  // back never turns into one huge allocation.
  std::string result;
  constexpr int64_t kChunk = 1 << 20;
  int64_t done = 0;
  while (done < n) {
    const int64_t step = std::min<int64_t>(n - done, kChunk);
    result.resize(static_cast<size_t>(done + step));
    stream.ReadBuffer(result.data() + done, step);
    done += step;
  }
  // The caller's text is touched only now, after every read has succeeded.
  text = std::move(result);
}

std::string IEReadStrFromStream(TStream& stream) {
  std::string text;
  IEReadStrFromStream(stream, text);
  return text;
}

int64_t IECopyStream(TStream& destination, TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  const int64_t left = BytesLeft(source);
  // BytesLeft is not negative in this branch, so the clamp's bounds are in order; a negative count
  // becomes 0 and copies nothing.
  if (left >= 0) count = std::clamp<int64_t>(count, 0, left);
  if (count <= 0) return 0;
  constexpr int64_t kMaxBuffer = 196607;
  // Small copies get a buffer of their own size, larger ones 196607 bytes: 500000 bytes go in
  // blocks of 196607, 196607 and 106786.
  std::vector<uint8_t> buf(static_cast<size_t>(count < kMaxBuffer + 1 ? count : kMaxBuffer));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(buf.size()));
    source.ReadBuffer(buf.data(), n);
    destination.WriteBuffer(buf.data(), n);
    done += n;
  }
  return count;
}

int IEFileCreateW(const std::string& fileName) { return CreateNew(fileName); }

int IEFileOpenW(const std::string& fileName, uint32_t mode) {
  if (IsCreateMode(mode)) return CreateNew(fileName);
  return OpenExisting(fileName, mode);
}

bool IEFileExists(const std::string& fileName) {
  TFileStatus st;
  return !fileName.empty() && FilePathStatus(fileName, st) && !st.IsDirectory;
}

bool IEFileExistsW(const std::string& fileName) { return IEFileExists(fileName); }

bool IEIsRegularFileW(const std::string& fileName) {
  TFileStatus st;
  return !fileName.empty() && FilePathStatus(fileName, st) && st.IsRegular;
}

// A name without a slash gives an empty string, which the atomic save replaces with "." before
// using it as a folder.
std::string IEExtractFilePathW(const std::string& fileName) {
  const size_t p = fileName.rfind('/');
  return p == std::string::npos ? std::string() : fileName.substr(0, p + 1);
}

std::string IEExtractFileNameW(const std::string& fileName) {
  const size_t p = fileName.rfind('/');
  return p == std::string::npos ? fileName : fileName.substr(p + 1);
}

namespace {
std::mutex gStandInLock;
std::atomic<bool> gStandInSet{false};
std::string gStandInPath, gStandInName;
}  // namespace

void IESetExtensionStandIn(const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> lock(gStandInLock);
  gStandInPath = path;
  gStandInName = name;
  gStandInSet = !path.empty();
}

std::string IEExtractFileExtW(const std::string& fileName, bool withDot) {
  if (gStandInSet) {
    std::unique_lock<std::mutex> lock(gStandInLock);
    if (!gStandInPath.empty() && fileName == gStandInPath) {
      const std::string name = gStandInName;
      // The mutex is not recursive, so it is released before the nested call, which may lock it
      // again; the name is copied first because another thread may then change it.
      lock.unlock();
      return IEExtractFileExtW(name, withDot);
    }
  }
  const size_t slash = fileName.rfind('/');
  const size_t dot = fileName.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/c" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  std::string ext = fileName.substr(withDot ? dot : dot + 1);
  // Only ASCII capitals change, whatever the locale, so the bytes of multi-byte UTF-8 characters
  // pass through intact.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

char* IEStrCopyW(char* destination, const char* source) {
  return std::strcpy(destination, source);
}

char* IEStrDup(const char* text) { return text ? ::strdup(text) : nullptr; }
