#include "core/iefilebuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/fileio.h"
#include "platform/base/fileutil.h"
#include "platform/base/system.h"

// ---------------------------------------------------------------------------
// Temporary folder and names

namespace {
std::mutex& TempFolderLock() {
  static std::mutex m;
  return m;
}
std::string& TempFolderValue() {
  static std::string s;
  return s;
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// An unpredictable number below 2147483647.
uint32_t RandomBelowMaxInt() {
  return SystemRandom32() % 2147483647u;
}

int64_t PRead(int fd, void* buffer, int64_t count, int64_t position) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, int64_t{1} << 30);
    const int64_t r = FileReadOnce(fd, p + done, n, position + done);
    if (r < 0) {
      if (FileErrorInterrupted(errno)) continue;
      return done > 0 ? done : -1;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

int64_t PWrite(int fd, const void* buffer, int64_t count, int64_t position) {
  int64_t done = 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, int64_t{1} << 30);
    const int64_t r = FileWriteOnce(fd, p + done, n, position + done);
    if (r < 0) {
      if (FileErrorInterrupted(errno)) continue;
      return done;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

// A file with no name in dir when the file system allows, else one named and
// removed at once. Returns the descriptor (-1 on failure) and the name it had.
int OpenNamelessFile(const std::string& dir, const std::string& prefix, std::string* nameOut) {
  nameOut->clear();
  const int fd = FileOpenNamelessDescriptor(dir);
  if (fd >= 0) return fd;
  // Only a file system without nameless files goes on to the named file;
  // a folder that is missing or not ours fails here as it would there.
  if (!FileNamelessUnsupported(errno)) return -1;
  std::string name;
  const int fd2 = CreatePrivateTempFile(dir, prefix, &name);
  if (fd2 < 0) return -1;
  FileRemovePath(name);
  *nameOut = name;
  return fd2;
}
}  // namespace

std::string IETempFolder() {
  std::lock_guard<std::mutex> g(TempFolderLock());
  return TempFolderValue();
}

void IESetTempFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(TempFolderLock());
  TempFolderValue() = folder;
}

std::string IEGetTempFolder() {
  std::string f = IETempFolder();
  if (f.empty()) f = TempDirectory();
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

std::string IEMakeTempFileName(const std::string& prefix, const std::string& folder, const std::string& suffix) {
  // A name with a path separator in prefix or suffix would leave the folder.
  if (prefix.find('/') != std::string::npos || suffix.find('/') != std::string::npos) return std::string();
  const std::string dir = WithSlash(folder);
  static const char kHex[] = "0123456789ABCDEF";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint32_t r = RandomBelowMaxInt();
    char digits[9];
    for (int i = 0; i < 8; ++i) digits[i] = kHex[(r >> (28 - 4 * i)) & 15];
    digits[8] = '\0';
    const std::string name = dir + prefix + "-" + digits + ".tmp" + suffix;
    const int fd = FileCreateExclusiveDescriptor(name);
    if (fd >= 0) {
      FileCloseDescriptor(fd);
      return name;
    }
    if (errno != EEXIST && errno != EINTR) break;
  }
  return std::string();
}

std::string IEGetTempFileName(const std::string& suffix) {
  return IEMakeTempFileName("ietemp", IEGetTempFolder(), suffix);
}

// ---------------------------------------------------------------------------
// TIETemporaryFileStream

namespace {
int OpenTemporaryOrThrow(const std::string& folder, const std::string& prefix, std::string* name) {
  const std::string dir = folder.empty() ? IEGetTempFolder() : folder;
  const int fd = OpenNamelessFile(dir, prefix, name);
  if (fd < 0) throw EInOutError("Unable to create " + WithSlash(dir) + prefix);
  return fd;
}
}  // namespace

TIETemporaryFileStream::TIETemporaryFileStream(const std::string& folder, const std::string& prefix)
    : THandleStream(-1) {
  fd_ = OpenTemporaryOrThrow(folder, prefix, &fileName_);
}

TIETemporaryFileStream::~TIETemporaryFileStream() {
  FileCloseDescriptor(fd_);
}

int64_t TIETemporaryFileStream::ReadAt(void* buffer, int64_t count, int64_t position) {
  if (count <= 0 || position < 0) return 0;
  return std::max<int64_t>(PRead(fd_, buffer, count, position), 0);
}

int64_t TIETemporaryFileStream::WriteAt(const void* buffer, int64_t count, int64_t position) {
  if (count <= 0 || position < 0) return 0;
  return PWrite(fd_, buffer, count, position);
}

bool TIETemporaryFileStream::Reserve(int64_t size) {
  if (size < 0) return false;
  TFileStatus st;
  if (!FileDescriptorStatus(fd_, st)) return false;
  const int64_t old = st.Size;
  if (size == old) return true;
  if (!FileTruncateDescriptor(fd_, size)) return false;
  if (size > old) {
    const int err = FileAllocateDescriptor(fd_, old, size - old);
    if (err != 0) {
      (void)FileTruncateDescriptor(fd_, old);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// TIEFileBuffer

namespace {
struct Window {
  int64_t position;
  int64_t size;
  void* address;
  uint8_t mode;
};
constexpr int64_t kCopyBlock = 1048576;
}  // namespace

struct TIEFileBuffer::Impl {
  std::string name;
  mutable std::mutex lock;  // guards windows and the memory stream
  std::vector<Window> windows;
  std::unique_ptr<TIETemporaryFileStream> file;
  std::unique_ptr<TMemoryStream> memory;

  bool Allocated() const { return file || memory; }

  // Caller holds lock.
  int64_t ReadAt(void* buffer, int64_t count, int64_t position) {
    if (file) return PRead(file->Handle(), buffer, count, position);  // -1 on a read error
    if (!memory) return 0;
    const int64_t size = memory->Size();
    if (position >= size) return 0;
    const int64_t n = std::min(count, size - position);
    std::memcpy(buffer, memory->Memory() + position, static_cast<size_t>(n));
    return n;
  }

  // Caller holds lock.
  int64_t WriteAt(const void* buffer, int64_t count, int64_t position) {
    if (file) return file->WriteAt(buffer, count, position);
    if (!memory) return 0;
    try {
      memory->Seek(position, soBeginning);
      return memory->Write(buffer, count);
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Caller holds lock. The index of the window at address whose bytes
  // [offset, offset + count) lie inside it, or -1.
  int Find(const void* address, int64_t offset, int64_t count) const {
    for (size_t i = windows.size(); i-- > 0;) {
      const Window& w = windows[i];
      if (w.address != address) continue;
      return offset >= 0 && count >= 0 && offset <= w.size && count <= w.size - offset ? static_cast<int>(i) : -1;
    }
    return -1;
  }

  // A mapped window kept (the lock held); its block is freed, and null
  // returned, when the list cannot grow.
  void* Keep(const Window& w) {
    try {
      windows.push_back(w);
    } catch (const std::bad_alloc&) {
      std::free(w.address);
      return nullptr;
    }
    return w.address;
  }

  // Caller holds lock. Writes back (when asked) and frees window i.
  bool Release(size_t i, bool writeBack = true) {
    const Window w = windows[i];
    windows.erase(windows.begin() + static_cast<ptrdiff_t>(i));
    bool ok = true;
    if (writeBack && (w.mode & iefbWrite) && Allocated()) ok = WriteAt(w.address, w.size, w.position) == w.size;
    FreeLargeBlock(w.address, static_cast<size_t>(w.size));
    return ok;
  }

  void ReleaseAll(bool writeBack = true) {
    std::lock_guard<std::mutex> g(lock);
    while (!windows.empty()) Release(windows.size() - 1, writeBack);
  }
};

TIEFileBuffer::TIEFileBuffer() : impl_(std::make_unique<Impl>()) {}

TIEFileBuffer::~TIEFileBuffer() {
  Close();
  // Windows mapped while no store existed are plain heap blocks.
  impl_->ReleaseAll();
}

bool TIEFileBuffer::IsAllocated() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->Allocated();
}

bool TIEFileBuffer::AllocateFile(const std::string& prefix, bool useFile, int64_t size) {
  if (IsAllocated()) Close();
  if (size < 0) return false;
  std::string name;
  std::unique_ptr<TIETemporaryFileStream> file;
  std::unique_ptr<TMemoryStream> memory;
  try {
    if (useFile) {
      file = std::make_unique<TIETemporaryFileStream>(IEGetTempFolder(), prefix);
      if (!file->Reserve(size)) return false;
      name = file->FileName();
    } else {
      memory = std::make_unique<TMemoryStream>();
      memory->SetSize(size);
    }
  } catch (const std::exception&) {
    return false;
  }
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->file = std::move(file);
  impl_->memory = std::move(memory);
  impl_->name = name;
  return true;
}

bool TIEFileBuffer::SetSize(int64_t size) {
  if (size < 0) return false;
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->file) return impl_->file->Reserve(size);
  if (impl_->memory) {
    try {
      impl_->memory->SetSize(size);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  return false;
}

int64_t TIEFileBuffer::Size() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->file) return impl_->file->Size();
  if (impl_->memory) return impl_->memory->Size();
  return 0;
}

void* TIEFileBuffer::Map(uint8_t mode, int64_t size, int64_t position) {
  if (size <= 0 || position < 0 || static_cast<uint64_t>(size) > SIZE_MAX) return nullptr;
  const bool read = (mode & iefbRead) != 0;
  // A block that is not read from the store starts zero-filled: nothing of the
  // heap's old content can reach the file.
  void* block = read ? std::malloc(static_cast<size_t>(size)) : std::calloc(1, static_cast<size_t>(size));
  if (!block) return nullptr;
  std::lock_guard<std::mutex> g(impl_->lock);
  if (read && impl_->Allocated()) {
    const int64_t n = impl_->ReadAt(block, size, position);
    if (n < 0) {
      std::free(block);
      return nullptr;
    }
    if (n < size) std::memset(static_cast<uint8_t*>(block) + n, 0, static_cast<size_t>(size - n));
  } else if (read) {
    std::memset(block, 0, static_cast<size_t>(size));
  }
  return impl_->Keep(Window{position, size, block, mode});
}

void* TIEFileBuffer::Adopt(void* block, uint8_t mode, int64_t size, int64_t position) {
  if (!block) return nullptr;
  if (size <= 0 || position < 0) {
    std::free(block);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->Keep(Window{position, size, block, mode});
}

bool TIEFileBuffer::Unmap(void* address) {
  if (!address) return false;
  std::lock_guard<std::mutex> g(impl_->lock);
  auto& w = impl_->windows;
  // The newest windows are the likeliest to go first.
  for (size_t i = w.size(); i-- > 0;)
    if (w[i].address == address) return impl_->Release(i);
  return false;
}

bool TIEFileBuffer::WriteBack(void* address, int64_t offset, int64_t count) {
  std::lock_guard<std::mutex> g(impl_->lock);
  const int i = impl_->Find(address, offset, count);
  if (i < 0 || !impl_->Allocated()) return false;
  const Window& w = impl_->windows[static_cast<size_t>(i)];
  if (count == 0) return true;
  return impl_->WriteAt(static_cast<uint8_t*>(w.address) + offset, count, w.position + offset) == count;
}

bool TIEFileBuffer::ReadAgain(void* address, int64_t offset, int64_t count) {
  std::lock_guard<std::mutex> g(impl_->lock);
  const int i = impl_->Find(address, offset, count);
  if (i < 0 || !impl_->Allocated()) return false;
  const Window& w = impl_->windows[static_cast<size_t>(i)];
  uint8_t* to = static_cast<uint8_t*>(w.address) + offset;
  const int64_t n = impl_->ReadAt(to, count, w.position + offset);
  if (n < 0) return false;
  // Past the store's end the bytes read zero, as in Map.
  if (n < count) std::memset(to + n, 0, static_cast<size_t>(count - n));
  return true;
}

bool TIEFileBuffer::Discard(void* address) {
  if (!address) return false;
  std::lock_guard<std::mutex> g(impl_->lock);
  const int i = impl_->Find(address, 0, 0);
  if (i < 0) return false;
  impl_->Release(static_cast<size_t>(i), false);
  return true;
}

void* TIEFileBuffer::Take(void* address) {
  if (!address) return nullptr;
  std::lock_guard<std::mutex> g(impl_->lock);
  const int i = impl_->Find(address, 0, 0);
  if (i < 0) return nullptr;
  impl_->windows.erase(impl_->windows.begin() + i);
  return address;
}

void TIEFileBuffer::UnmapAll() {
  if (!IsAllocated()) return;
  impl_->ReleaseAll();
}

int TIEFileBuffer::IndexOfMapped(void* address) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  const auto& w = impl_->windows;
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i].address == address) return static_cast<int>(i);
  return -1;
}

int TIEFileBuffer::MappedCount() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return static_cast<int>(impl_->windows.size());
}

bool TIEFileBuffer::CopyTo(TIEFileBuffer* dest, int64_t size, int64_t position) {
  if (!dest || dest == this || !IsAllocated() || !dest->IsAllocated()) return false;
  if (size <= 0 || position < 0) return size == 0;
  UnmapAll();
  dest->UnmapAll();
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[static_cast<size_t>(std::min(size, kCopyBlock))]);
  if (!block) return false;
  std::scoped_lock both(impl_->lock, dest->impl_->lock);
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min(kCopyBlock, size - done);
    const int64_t got = impl_->ReadAt(block.get(), n, position + done);
    if (got < 0) return false;
    // The source may end early (its last bytes never written): zeros follow.
    if (got < n) std::memset(block.get() + got, 0, static_cast<size_t>(n - got));
    if (dest->impl_->WriteAt(block.get(), n, position + done) != n) return false;
    done += n;
  }
  return true;
}

void TIEFileBuffer::Close() {
  if (!IsAllocated()) return;
  // The store goes with its windows: nothing of them is written back to it
  // (a palette of large images would write gigabytes to a file it removes).
  impl_->ReleaseAll(false);
  std::lock_guard<std::mutex> g(impl_->lock);
  // The file has no name left to remove: closing it frees its blocks.
  impl_->file.reset();
  impl_->memory.reset();
  impl_->name.clear();
}

const std::string& TIEFileBuffer::FileName() const { return impl_->name; }
