#include "core/iefilebuffer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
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
  // Its blocks are freed by the close: not on the window's thread.
  FileCloseNamelessLater(fd_);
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

bool TIETemporaryFileStream::Grow(int64_t size, bool reserve) {
  TFileStatus st;
  if (size <= 0 || !FileDescriptorStatus(fd_, st)) return false;
  if (size <= st.Size) return true;
  if (!FileTruncateDescriptor(fd_, size)) return false;
  return reserve && FileAllocateDescriptor(fd_, st.Size, size - st.Size) == 0;
}

bool TIETemporaryFileStream::ReserveFrom(int64_t from, int64_t size) {
  TFileStatus st;
  if (from < 0 || size < from || !FileDescriptorStatus(fd_, st)) return false;
  const int64_t old = st.Size;
  if (size > old && !FileTruncateDescriptor(fd_, size)) return false;
  if (size > from && FileAllocateDescriptor(fd_, from, size - from) != 0) {
    if (size > old) (void)FileTruncateDescriptor(fd_, old);
    return false;
  }
  return true;
}

int TIETemporaryFileStream::HasRoomFor(int64_t size) const {
  TFileStatus st;
  if (!FileDescriptorStatus(fd_, st)) return -1;
  if (size <= st.Size) return 1;
  if (size > FileSizeLimit()) return 0;
  const int64_t free = FileFreeBytes(fd_);
  if (free < 0) return -1;
  return size - st.Size <= free ? 1 : 0;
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
// A queued write goes out in pieces of this size, so that dropping it (a
// freed area, a closed store) waits for one piece at most.
constexpr int64_t kQueuedPiece = 4 * 1048576;

// A window's write-back handed to the writer thread. Its block stays alive,
// and readers are served from it, until the writer takes it off the queue.
// Or a cut of the file to position (cutFile set, no block), which the writer
// makes in its turn: its range is everything from position on, so that a
// write there waits for it and a reader sees zeros there until a later
// queued write.
struct QueuedWrite {
  int64_t position;
  int64_t size;
  void* block;
  int64_t allocated = 0;  // the block's size as allocated (size may shrink)
  int fd;
  TIETemporaryFileStream* cutFile = nullptr;
  // With cutFile: the file grows to position instead of being cut there.
  bool grow = false;
  std::atomic<bool> dropped{false};
};

// The bytes that queued write-backs hold until their writer has written and
// freed them, over every store of the program.
struct QueuedTotal {
  std::mutex lock;
  std::condition_variable drained;
  int64_t bytes = 0;
};
QueuedTotal& Queued() {
  static QueuedTotal* total = new QueuedTotal;  // never destroyed: writers may outlive statics
  return *total;
}
void AddQueued(int64_t bytes) {
  QueuedTotal& t = Queued();
  std::lock_guard<std::mutex> g(t.lock);
  t.bytes += bytes;
}
void ReleaseQueued(int64_t bytes) {
  QueuedTotal& t = Queued();
  {
    std::lock_guard<std::mutex> g(t.lock);
    t.bytes -= bytes;
  }
  t.drained.notify_all();
}

struct Range {
  int64_t position, size;
};

bool Overlap(int64_t a, int64_t as, int64_t b, int64_t bs) { return a < b + bs && b < a + as; }

std::mutex& WriteHookLock() {
  static std::mutex m;
  return m;
}
std::function<bool(int64_t, int64_t)>& WriteHook() {
  static std::function<bool(int64_t, int64_t)> hook;
  return hook;
}
std::atomic<bool> g_writeHookSet{false};
std::function<bool(int64_t)>& CutHook() {
  static std::function<bool(int64_t)> hook;
  return hook;
}
std::atomic<bool> g_cutHookSet{false};
// False when a test's hook makes the cut of the file to size fail.
bool CutHookAllows(int64_t size) {
  if (!g_cutHookSet.load(std::memory_order_acquire)) return true;
  std::function<bool(int64_t)> hook;
  {
    std::lock_guard<std::mutex> g(WriteHookLock());
    hook = CutHook();
  }
  return !hook || hook(size);
}
// False when a test's hook makes the write of that window fail.
bool WriteHookAllows(int64_t position, int64_t size) {
  if (!g_writeHookSet.load(std::memory_order_acquire)) return true;
  std::function<bool(int64_t, int64_t)> hook;
  {
    std::lock_guard<std::mutex> g(WriteHookLock());
    hook = WriteHook();
  }
  return !hook || hook(position, size);
}
}  // namespace

void IESetWindowWriteHookForTesting(std::function<bool(int64_t position, int64_t size)> hook) {
  std::lock_guard<std::mutex> g(WriteHookLock());
  g_writeHookSet.store(static_cast<bool>(hook), std::memory_order_release);
  WriteHook() = std::move(hook);
}

int64_t IEQueuedWriteBytes() {
  QueuedTotal& t = Queued();
  std::lock_guard<std::mutex> g(t.lock);
  return t.bytes;
}

bool IEWaitForQueuedWrites(int64_t limit, std::chrono::milliseconds timeout) {
  QueuedTotal& t = Queued();
  std::unique_lock<std::mutex> g(t.lock);
  return t.drained.wait_for(g, timeout, [&] { return t.bytes <= limit; });
}

void IESetFileCutHookForTesting(std::function<bool(int64_t size)> hook) {
  std::lock_guard<std::mutex> g(WriteHookLock());
  g_cutHookSet.store(static_cast<bool>(hook), std::memory_order_release);
  CutHook() = std::move(hook);
}

struct TIEFileBuffer::Impl {
  std::string name;
  // Guards windows, the queue, the lost ranges and the memory stream.
  mutable std::mutex lock;
  std::vector<Window> windows;
  std::unique_ptr<TIETemporaryFileStream> file;
  std::unique_ptr<TMemoryStream> memory;
  // Write-backs waiting for the writer thread, oldest first; the front one
  // may be under way.
  std::deque<std::unique_ptr<QueuedWrite>> queue;
  // Bytes a failed cut left in the file past its end: reading them fails
  // until they are written again.
  std::vector<Range> lost;
  // Blocks whose queued write failed (the disk full, the file's blocks
  // never reserved): their bytes are nowhere else, so they stay here and
  // readers take them from here until they are written again, dropped, or
  // cut off. Every later write of their bytes is copied into them too, so
  // that they always hold the store's latest bytes.
  struct Kept {
    int64_t position, size;
    void* block;
    int64_t allocated;  // the block's size as allocated
  };
  std::vector<Kept> kept;
  // From here on the file's blocks may not all be reserved (a grow whose
  // reservation failed on the writer thread); -1 when they all are.
  int64_t unreservedFrom = -1;
  std::condition_variable queued;   // the writer: work arrived or stop
  std::condition_variable written;  // waiters: a queued write left the queue
  std::thread writer;
  bool stopping = false;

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

  // Caller holds lock. The file's size once the queue is written: a queued
  // write past the end grows it, a queued cut sets it.
  int64_t FileSize() const {
    int64_t size = file->Size();
    for (const Kept& k : kept) size = std::max(size, k.position + k.size);
    for (const auto& q : queue) {
      if (q->dropped.load()) continue;
      size = q->cutFile ? q->position : std::max(size, q->position + q->size);
    }
    return size;
  }

  // Caller holds lock.
  bool CutQueued() const {
    for (const auto& q : queue)
      if (q->cutFile) return true;
    return false;
  }

  // Caller holds lock. Waits until no queued write touches the range, so
  // that a write made now cannot be overwritten by an older one.
  void WaitForQueued(std::unique_lock<std::mutex>& g, int64_t position, int64_t count) {
    written.wait(g, [&] {
      for (const auto& q : queue)
        if (Overlap(q->position, q->size, position, count)) return false;
      return true;
    });
  }

  // Caller holds lock. The range's bytes are the store's again.
  void Found(int64_t position, int64_t count) {
    std::vector<Range> kept;
    for (const Range& r : lost) {
      if (!Overlap(r.position, r.size, position, count)) {
        kept.push_back(r);
        continue;
      }
      if (r.position < position) kept.push_back({r.position, position - r.position});
      const int64_t end = r.position + r.size, cut = position + count;
      if (end > cut) kept.push_back({cut, end - cut});
    }
    lost.swap(kept);
  }

  // Caller holds lock. The count bytes at position are the store's newest:
  // a kept block that lies wholly inside them is no longer needed, one
  // that overlaps them takes their bytes.
  void Supersede(const void* bytes, int64_t count, int64_t position) {
    for (size_t i = kept.size(); i-- > 0;) {
      Kept& k = kept[i];
      if (!Overlap(k.position, k.size, position, count)) continue;
      if (k.position >= position && k.position + k.size <= position + count) {
        FreeKept(i);
        continue;
      }
      const int64_t a = std::max(k.position, position), b = std::min(k.position + k.size, position + count);
      std::memcpy(static_cast<uint8_t*>(k.block) + (a - k.position),
                  static_cast<const uint8_t*>(bytes) + (a - position), static_cast<size_t>(b - a));
    }
  }

  // Caller holds lock.
  void FreeKept(size_t i) {
    const Kept k = kept[i];
    kept.erase(kept.begin() + static_cast<ptrdiff_t>(i));
    FreeLargeBlock(k.block, static_cast<size_t>(k.allocated));
  }

  // Caller holds lock. Kept blocks wholly inside the range go.
  void DropKept(int64_t position, int64_t count) {
    for (size_t i = kept.size(); i-- > 0;)
      if (kept[i].position >= position && kept[i].position + kept[i].size <= position + count) FreeKept(i);
  }

  // Caller holds lock. The store ends at size: what kept blocks hold past
  // it goes.
  void CutKept(int64_t size) {
    DropKept(size, INT64_MAX - size);
    for (Kept& k : kept)
      if (k.position + k.size > size) k.size = size - k.position;
  }

  // Caller holds lock. Hands the kept blocks to the writer thread again,
  // each brought up to the writes and cuts queued meanwhile (which are
  // newer), after those.
  void RequeueKept() {
    if (kept.empty() || !StartWriter()) return;
    while (!kept.empty()) {
      Kept k = kept.back();
      auto q = std::unique_ptr<QueuedWrite>(new (std::nothrow) QueuedWrite);
      if (!q) return;
      auto* out = static_cast<uint8_t*>(k.block);
      for (const auto& e : queue) {
        if (e->dropped.load() || !Overlap(e->position, e->size, k.position, k.size)) continue;
        const int64_t a = std::max(e->position, k.position), b = std::min(e->position + e->size, k.position + k.size);
        if (e->cutFile)
          std::memset(out + (a - k.position), 0, static_cast<size_t>(b - a));
        else
          std::memcpy(out + (a - k.position), static_cast<const uint8_t*>(e->block) + (a - e->position),
                      static_cast<size_t>(b - a));
      }
      q->position = k.position;
      q->size = k.size;
      q->block = k.block;
      q->allocated = k.allocated;
      q->fd = file->Handle();
      try {
        queue.push_back(std::move(q));
      } catch (const std::bad_alloc&) {
        return;
      }
      kept.pop_back();
      AddQueued(k.allocated);
    }
    queued.notify_one();
  }

  // Caller holds lock. Writes a window's bytes at their place now, after
  // any queued write of them.
  bool WriteWindow(std::unique_lock<std::mutex>& g, const void* block, int64_t count, int64_t position) {
    WaitForQueued(g, position, count);
    if (!WriteHookAllows(position, count) || WriteAt(block, count, position) != count) return false;
    Found(position, count);
    Supersede(block, count, position);
    return true;
  }

  // Caller holds lock. The count bytes at position as a reader must see them:
  // the store's, past its end zeros, and over them the queued writes and cuts
  // in their order. False when the store cannot be read or a lost write
  // touches them.
  bool ReadThrough(void* buffer, int64_t count, int64_t position) {
    for (const Range& r : lost)
      if (Overlap(r.position, r.size, position, count)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    // A queued write that covers the whole range (a window mapped again soon
    // after it went), or a cut before it, makes reading the store needless.
    size_t from = 0;
    enum { kStore, kBlock, kZeros } start = kStore;
    for (size_t i = queue.size(); i-- > 0;) {
      const QueuedWrite& q = *queue[i];
      if (q.dropped.load() || !Overlap(q.position, q.size, position, count)) continue;
      if (q.cutFile) {
        if (q.position <= position) {
          start = kZeros;
          from = i + 1;
        }
        break;
      }
      if (q.position <= position && q.position + q.size >= position + count) {
        start = kBlock;
        from = i;
        break;
      }
    }
    if (start == kBlock) {
      const QueuedWrite& q = *queue[from];
      std::memcpy(out, static_cast<const uint8_t*>(q.block) + (position - q.position), static_cast<size_t>(count));
      ++from;
    } else if (start == kZeros) {
      std::memset(out, 0, static_cast<size_t>(count));
    } else {
      const int64_t n = ReadAt(out, count, position);
      if (n < 0) return false;
      if (n < count) std::memset(out + n, 0, static_cast<size_t>(count - n));
      // Kept blocks are older than every queued write.
      for (const Kept& k : kept) {
        if (!Overlap(k.position, k.size, position, count)) continue;
        const int64_t a = std::max(k.position, position), b = std::min(k.position + k.size, position + count);
        std::memcpy(out + (a - position), static_cast<const uint8_t*>(k.block) + (a - k.position),
                    static_cast<size_t>(b - a));
      }
    }
    for (size_t i = from; i < queue.size(); ++i) {
      const QueuedWrite& q = *queue[i];
      if (q.dropped.load() || !Overlap(q.position, q.size, position, count)) continue;
      const int64_t a = std::max(q.position, position), b = std::min(q.position + q.size, position + count);
      if (q.cutFile)
        std::memset(out + (a - position), 0, static_cast<size_t>(b - a));
      else
        std::memcpy(out + (a - position), static_cast<const uint8_t*>(q.block) + (a - q.position),
                    static_cast<size_t>(b - a));
    }
    return true;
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
      FreeLargeBlock(w.address, static_cast<size_t>(w.size));
      return nullptr;
    }
    return w.address;
  }

  // Caller holds lock. Writes back (when asked) and frees window i.
  bool Release(std::unique_lock<std::mutex>& g, size_t i, bool writeBack = true) {
    const Window w = windows[i];
    windows.erase(windows.begin() + static_cast<ptrdiff_t>(i));
    bool ok = true;
    if (writeBack && (w.mode & iefbWrite) && Allocated()) ok = WriteWindow(g, w.address, w.size, w.position);
    FreeLargeBlock(w.address, static_cast<size_t>(w.size));
    return ok;
  }

  // Caller holds lock. False when the writer thread cannot be started.
  bool StartWriter() {
    if (writer.joinable()) return true;
    try {
      writer = std::thread([this] { WriteQueue(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // Caller holds lock. Hands window i's write-back to the writer thread;
  // false when no writer can be had (the caller writes it itself then).
  bool Queue(size_t i) {
    if (!StartWriter()) return false;
    const Window& w = windows[i];
    try {
      auto q = std::make_unique<QueuedWrite>();
      q->position = w.position;
      q->size = w.size;
      q->block = w.address;
      q->allocated = w.size;
      q->fd = file->Handle();
      queue.push_back(std::move(q));
    } catch (const std::bad_alloc&) {
      return false;
    }
    AddQueued(w.size);
    windows.erase(windows.begin() + static_cast<ptrdiff_t>(i));
    // Readers take these bytes from the queue until they are written; when
    // that fails they are lost again.
    Found(queue.back()->position, queue.back()->size);
    queued.notify_one();
    return true;
  }

  // Caller holds lock. Hands the cut of the file to size to the writer
  // thread, after the writes queued so far; false when no writer can be had.
  bool QueueCut(int64_t size, bool grow = false) {
    if (!StartWriter()) return false;
    try {
      auto q = std::make_unique<QueuedWrite>();
      q->position = size;
      q->size = INT64_MAX - size;
      q->block = nullptr;
      q->fd = file->Handle();
      q->cutFile = file.get();
      q->grow = grow;
      queue.push_back(std::move(q));
    } catch (const std::bad_alloc&) {
      return false;
    }
    queued.notify_one();
    return true;
  }

  // Caller holds lock. Every queued write that lies wholly inside the range
  // is dropped; the writer stops one under way at its next piece. Queued
  // cuts stay: the store's size depends on them.
  void DropQueued(int64_t position, int64_t count) {
    for (auto& q : queue)
      if (!q->cutFile && q->position >= position && q->position + q->size <= position + count) q->dropped.store(true);
  }

  // The writer thread: writes the queue in order, in pieces, and frees each
  // block once it is off the queue.
  void WriteQueue() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      queued.wait(g, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      QueuedWrite* q = queue.front().get();
      g.unlock();
      bool ok = true;
      bool reserved = true;
      int64_t before = 0;
      if (q->cutFile && q->grow) {
        // A grow whose blocks cannot all be had (the disk filled since the
        // room was asked for) loses nothing: a write that then finds no
        // room keeps its block (see kept), and the store's next grow
        // reserves again on its caller's thread and says whether it can.
        if (!q->dropped.load()) {
          before = q->cutFile->Size();
          reserved = q->cutFile->Grow(q->position, CutHookAllows(q->position));
        }
      } else if (q->cutFile) {
        // A failed cut leaves the old bytes past the new end: they read as
        // lost, never as the store's, until written again.
        ok = q->dropped.load() ||
             (CutHookAllows(q->position) && (q->dropped.load() || q->cutFile->Reserve(q->position)));
      } else {
        ok = q->dropped.load() || WriteHookAllows(q->position, q->size);
        const auto* from = static_cast<const uint8_t*>(q->block);
        for (int64_t done = 0; ok && done < q->size && !q->dropped.load();) {
          const int64_t n = std::min(kQueuedPiece, q->size - done);
          if (PWrite(q->fd, from + done, n, q->position + done) != n) ok = false;
          done += n;
        }
      }
      g.lock();
      bool keep = false;
      if (!reserved && (unreservedFrom < 0 || before < unreservedFrom)) unreservedFrom = before;
      if (q->cutFile && !q->grow && !q->dropped.load()) {
        // What kept blocks held past the end goes with the cut; a cut below
        // the unreserved blocks takes them all.
        CutKept(q->position);
        if (ok && unreservedFrom >= q->position) unreservedFrom = -1;
      }
      if (ok && !q->cutFile && !q->dropped.load()) Supersede(q->block, q->size, q->position);
      if (!ok && !q->dropped.load() && !q->cutFile) {
        // The caller handed these bytes over and holds them nowhere else:
        // they stay here, newer than any kept before.
        Supersede(q->block, q->size, q->position);
        try {
          kept.push_back({q->position, q->size, q->block, q->allocated});
          keep = true;
        } catch (const std::bad_alloc&) {
        }
      }
      if (!ok && !q->dropped.load() && !keep) {
        try {
          lost.push_back({q->position, q->size});
        } catch (const std::bad_alloc&) {
        }
        // Later queued writes bring their bytes back (or lose them themselves).
        for (size_t i = 1; i < queue.size(); ++i)
          if (!queue[i]->dropped.load()) Found(queue[i]->position, queue[i]->size);
      }
      std::unique_ptr<QueuedWrite> gone = std::move(queue.front());
      queue.pop_front();
      written.notify_all();
      g.unlock();
      if (gone->block) {
        if (!keep) FreeLargeBlock(gone->block, static_cast<size_t>(gone->allocated));
        ReleaseQueued(gone->allocated);
      }
      gone.reset();
      g.lock();
    }
  }

  // Drops every queued write and waits for the writer to leave the store.
  void DropAllQueued(std::unique_lock<std::mutex>& g) {
    for (auto& q : queue) q->dropped.store(true);
    written.wait(g, [&] { return queue.empty(); });
  }

  void ReleaseAll(bool writeBack = true) {
    std::unique_lock<std::mutex> g(lock);
    while (!windows.empty()) Release(g, windows.size() - 1, writeBack);
  }
};

TIEFileBuffer::TIEFileBuffer() : impl_(std::make_unique<Impl>()) {}

TIEFileBuffer::~TIEFileBuffer() {
  Close();
  // Windows mapped while no store existed are plain heap blocks.
  impl_->ReleaseAll();
  {
    std::unique_lock<std::mutex> g(impl_->lock);
    impl_->DropAllQueued(g);
    impl_->stopping = true;
    impl_->queued.notify_one();
  }
  if (impl_->writer.joinable()) impl_->writer.join();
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
  std::unique_lock<std::mutex> g(impl_->lock);
  if (impl_->file) {
    const int64_t now = impl_->FileSize();
    if (size < now) {
      // What lies past the new end goes: a queued write there must neither
      // bring it back nor grow the file again once it is cut.
      impl_->DropQueued(size, INT64_MAX - size);
      impl_->Found(size, INT64_MAX - size);
      impl_->CutKept(size);
      // Cutting a large file can take the disk a good while: the writer makes
      // the cut in its turn, and until then readers see zeros past the end.
      if (impl_->QueueCut(size)) return true;
      impl_->WaitForQueued(g, size, INT64_MAX - size);
      return CutHookAllows(size) && impl_->file->Reserve(size);
    }
    // A grow must say now whether the disk has room, and must not be undone
    // by a cut still queued. Reserving the new blocks reads the file
    // system's block maps, which can take a busy disk a good while (100 ms
    // and more for the gigabyte a large image adds): where the file system
    // tells the room at once, the writer grows the file in its turn, after
    // the cuts and writes queued before; readers see zeros up to the new
    // size meanwhile. Otherwise the grow waits for the cuts and reserves here.
    // A store that has once found no room (a reservation or a write failed
    // on the writer) grows here, reserving whatever is not reserved yet: it
    // tells for sure whether the room is there now, and when it is, the
    // bytes kept in memory go to the file again.
    if (size == now && impl_->CutQueued()) return true;
    const bool short_ = impl_->unreservedFrom >= 0 || !impl_->kept.empty();
    if (!short_) {
      const int room = impl_->file->HasRoomFor(size);
      if (room == 0) return false;
      if (room > 0 && impl_->QueueCut(size, true)) return true;
    }
    impl_->written.wait(g, [&] { return !impl_->CutQueued(); });
    if (!CutHookAllows(size)) return false;
    if (!short_) return impl_->file->Reserve(size);
    const int64_t from = impl_->unreservedFrom >= 0 ? std::min(impl_->unreservedFrom, impl_->file->Size())
                                                    : impl_->file->Size();
    if (!impl_->file->ReserveFrom(from, std::max(size, impl_->file->Size()))) return false;
    impl_->unreservedFrom = -1;
    impl_->RequeueKept();
    return true;
  }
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
  if (impl_->file) return impl_->FileSize();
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
  AdviseHugePages(block, static_cast<size_t>(size));
  std::lock_guard<std::mutex> g(impl_->lock);
  if (read && impl_->Allocated()) {
    if (!impl_->ReadThrough(block, size, position)) {
      std::free(block);
      return nullptr;
    }
  } else if (read) {
    std::memset(block, 0, static_cast<size_t>(size));
  }
  return impl_->Keep(Window{position, size, block, mode});
}

void* TIEFileBuffer::Adopt(void* block, uint8_t mode, int64_t size, int64_t position) {
  if (!block) return nullptr;
  if (size <= 0 || position < 0) {
    FreeLargeBlock(block, 0);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->Keep(Window{position, size, block, mode});
}

namespace {
// The index of the window at address, the newest first (the likeliest to go
// first), or -1.
int NewestAt(const std::vector<Window>& w, const void* address) {
  for (size_t i = w.size(); i-- > 0;)
    if (w[i].address == address) return static_cast<int>(i);
  return -1;
}
}  // namespace

bool TIEFileBuffer::Unmap(void* address) {
  if (!address) return false;
  std::unique_lock<std::mutex> g(impl_->lock);
  const int i = NewestAt(impl_->windows, address);
  return i >= 0 && impl_->Release(g, static_cast<size_t>(i));
}

bool TIEFileBuffer::UnmapQueued(void* address) {
  if (!address) return false;
  std::unique_lock<std::mutex> g(impl_->lock);
  const int i = NewestAt(impl_->windows, address);
  if (i < 0) return false;
  const Window& w = impl_->windows[static_cast<size_t>(i)];
  if (impl_->file && (w.mode & iefbWrite) && impl_->Queue(static_cast<size_t>(i))) return true;
  return impl_->Release(g, static_cast<size_t>(i));
}

void TIEFileBuffer::Flush() {
  std::unique_lock<std::mutex> g(impl_->lock);
  impl_->written.wait(g, [&] { return impl_->queue.empty(); });
}

void TIEFileBuffer::Drop(int64_t position, int64_t size) {
  if (size <= 0 || position < 0) return;
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->DropQueued(position, size);
  impl_->Found(position, size);
  impl_->DropKept(position, size);
}

bool TIEFileBuffer::WriteBack(void* address, int64_t offset, int64_t count) {
  std::unique_lock<std::mutex> g(impl_->lock);
  const int i = impl_->Find(address, offset, count);
  if (i < 0 || !impl_->Allocated()) return false;
  const Window w = impl_->windows[static_cast<size_t>(i)];
  if (count == 0) return true;
  const int64_t at = w.position + offset;
  impl_->WaitForQueued(g, at, count);
  if (impl_->WriteAt(static_cast<uint8_t*>(w.address) + offset, count, at) != count) return false;
  impl_->Found(at, count);
  impl_->Supersede(static_cast<uint8_t*>(w.address) + offset, count, at);
  return true;
}

bool TIEFileBuffer::ReadAgain(void* address, int64_t offset, int64_t count) {
  std::lock_guard<std::mutex> g(impl_->lock);
  const int i = impl_->Find(address, offset, count);
  if (i < 0 || !impl_->Allocated()) return false;
  const Window& w = impl_->windows[static_cast<size_t>(i)];
  if (count == 0) return true;
  // Past the store's end the bytes read zero, as in Map.
  return impl_->ReadThrough(static_cast<uint8_t*>(w.address) + offset, count, w.position + offset);
}

bool TIEFileBuffer::Discard(void* address) {
  if (!address) return false;
  std::unique_lock<std::mutex> g(impl_->lock);
  const int i = impl_->Find(address, 0, 0);
  if (i < 0) return false;
  impl_->Release(g, static_cast<size_t>(i), false);
  return true;
}

void* TIEFileBuffer::Take(void* address, int64_t* size) {
  if (!address) return nullptr;
  std::lock_guard<std::mutex> g(impl_->lock);
  const int i = impl_->Find(address, 0, 0);
  if (i < 0) return nullptr;
  if (size) *size = impl_->windows[static_cast<size_t>(i)].size;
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
  std::unique_lock<std::mutex> from(impl_->lock, std::defer_lock), to(dest->impl_->lock, std::defer_lock);
  std::lock(from, to);
  // The destination's own queued writes of the range are older than the copy.
  dest->impl_->WaitForQueued(to, position, size);
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min(kCopyBlock, size - done);
    // The source may end early (its last bytes never written): zeros follow.
    if (!impl_->ReadThrough(block.get(), n, position + done)) return false;
    if (dest->impl_->WriteAt(block.get(), n, position + done) != n) return false;
    dest->impl_->Found(position + done, n);
    dest->impl_->Supersede(block.get(), n, position + done);
    done += n;
  }
  return true;
}

void TIEFileBuffer::Close() {
  if (!IsAllocated()) return;
  // The store goes with its windows: nothing of them is written back to it
  // (a palette of large images would write gigabytes to a file it removes),
  // and nothing more of the queued writes.
  impl_->ReleaseAll(false);
  std::unique_lock<std::mutex> g(impl_->lock);
  impl_->DropAllQueued(g);
  impl_->lost.clear();
  while (!impl_->kept.empty()) impl_->FreeKept(impl_->kept.size() - 1);
  impl_->unreservedFrom = -1;
  // The file has no name left to remove: closing it frees its blocks.
  impl_->file.reset();
  impl_->memory.reset();
  impl_->name.clear();
}

const std::string& TIEFileBuffer::FileName() const { return impl_->name; }
