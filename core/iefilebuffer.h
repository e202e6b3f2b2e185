// Keeping pixel data outside the heap.
//
// TIEFileBuffer is a block store over one private temporary file (or, on
// request, a memory stream) from which callers map byte windows into heap
// memory and unmap them again, writing them back when they were mapped for
// writing. TIEBitmap keeps images of the ieFile location here and
// TIEVirtualImageList (core/ievirtuallist.h) keeps its images in one.
//
// Temporary files are never named before they exist: the store's file is
// created without a name (or named and removed at once), so nothing is left
// in the folder even when the process is killed; IEMakeTempFileName and
// IEGetTempFileName create their file exclusively with mode 0600 and hand the
// name to the caller, who deletes it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/exceptions.h"
#include "platform/base/stream.h"

// A temporary file that cannot be created.
class EInOutError : public Exception {
public:
  using Exception::Exception;
};

// The family's temporary-folder override: the folder for temporary files when
// not empty, else the system's temporary folder ($TMPDIR, else /tmp). Empty at
// start; the I/O unit's start-up clears it.
std::string IETempFolder();
void IESetTempFolder(const std::string& folder);
// The folder temporary files go to now: the override, else the system's.
std::string IEGetTempFolder();

// Creates a new empty file folder + prefix + "-" + 8 upper-case hexadecimal
// digits + ".tmp" + suffix, exclusively (an existing name or a symlink is never
// reused) and with mode 0600, and returns its name; the caller removes it.
// Empty when no file can be created there.
std::string IEMakeTempFileName(const std::string& prefix, const std::string& folder,
                               const std::string& suffix = std::string());
// The same with the prefix "ietemp" in the temporary folder (IEGetTempFolder).
std::string IEGetTempFileName(const std::string& suffix = std::string());

// A private read-write file in a folder that disappears when the stream is
// destroyed, also when the process dies: it is created without a name
// (O_TMPFILE) where the file system allows, else created under a fresh name
// (prefix + random letters) and unlinked at once. FileName() is the name the
// file had for that instant, empty when it never had one.
// Raises EInOutError "Unable to create <folder>/<prefix>" when it cannot be made.
class TIETemporaryFileStream : public THandleStream {
public:
  explicit TIETemporaryFileStream(const std::string& folder = std::string(),
                                  const std::string& prefix = std::string("ietemp"));
  ~TIETemporaryFileStream() override;
  TIETemporaryFileStream(const TIETemporaryFileStream&) = delete;
  TIETemporaryFileStream& operator=(const TIETemporaryFileStream&) = delete;

  const std::string& FileName() const { return fileName_; }
  // Positional transfers: they neither use nor move the stream position, so
  // several threads may use them at once. Return the bytes moved.
  int64_t ReadAt(void* buffer, int64_t count, int64_t position);
  int64_t WriteAt(const void* buffer, int64_t count, int64_t position);
  // Sets the file's size and reserves its disk blocks, so that later writes
  // inside the size cannot fail for want of space. False when that fails (the
  // size is then back where it was).
  bool Reserve(int64_t size);
  // Grows the file to size (never shrinks it) and, with reserve, reserves
  // the new blocks as far as the disk allows; nothing is cut back when that
  // fails. True when every new block was reserved.
  bool Grow(int64_t size, bool reserve = true);
  // Grows the file to size when it is smaller and reserves its blocks from
  // from to size; false when that fails (the size is then back where it was).
  bool ReserveFrom(int64_t from, int64_t size);
  // Whether the file may grow to size (the disk's room, the process's
  // file-size limit): 1 yes, 0 no, -1 unknown.
  int HasRoomFor(int64_t size) const;

private:
  std::string fileName_;
};

// Window modes of TIEFileBuffer::Map.
enum : uint8_t { iefbRead = 1, iefbWrite = 2, iefbReadWrite = 3 };

class TIEFileBuffer {
public:
  TIEFileBuffer();
  ~TIEFileBuffer();  // Close()
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  // A backing stream exists.
  bool IsAllocated() const;
  // Replaces any backing store by a new one of size bytes, all reserved: a
  // private temporary file in the temporary folder (IEGetTempFolder) when
  // useFile, else a memory stream. prefix names the file in the fallback where
  // it has a name for an instant. Failures (creation, size, disk space) give
  // false and leave no store, never an exception.
  bool AllocateFile(const std::string& prefix, bool useFile, int64_t size);
  // Sets the store's size (reserving the blocks of a file); false when that
  // fails, the size being left as it was. A file store that shrinks returns
  // at once: the cut goes to the buffer's writer thread, after the writes
  // queued before it. Size() tells the new size from then on, the bytes past
  // it read as zeros, and a write or a grow past it waits for the cut (a
  // grow, which must say whether the disk has room, waits for every cut still
  // queued). A grow that the disk's room and the file-size limit allow
  // returns at once too, its blocks reserved by the writer thread; when that
  // reservation (or a queued write) then fails, the next grow reserves on
  // the caller's thread and fails when there is still no room. A cut that
  // fails leaves the bytes past the new end lost (a read of them fails).
  bool SetSize(int64_t size);
  int64_t Size() const;
  // A heap block of size bytes holding the window at position: read from the
  // store when mode has bit 1 (bytes past the store's end read zero), zero-filled
  // when it has not. nullptr when the block cannot be had or the read fails.
  // Thread-safe: windows of one buffer may be mapped and unmapped from several
  // threads at once.
  void* Map(uint8_t mode, int64_t size, int64_t position);
  // Makes a caller's block (std::malloc'ed or a private copy of shared pages,
  // freed with FreeLargeBlock; size bytes, already holding the
  // window's bytes) the window at position, as Map would have: the buffer
  // owns it from then on, also when the call fails (nullptr; freed then).
  // Lets another thread fill a window's bytes before it is handed over.
  void* Adopt(void* block, uint8_t mode, int64_t size, int64_t position);
  // Releases a window; written back at its position first when it was mapped
  // with bit 2 (write). False when the address is no window or the write-back
  // failed (the block is released all the same).
  bool Unmap(void* address);
  // Releases a window as Unmap does, but a file store's write-back goes to the
  // buffer's writer thread, which writes its queue in order and frees each
  // block after it: the call returns at once, the address being free for the
  // caller. Until a queued write is done every read of its bytes (Map,
  // ReadAgain, CopyTo) is served from the queued block and every other write
  // to them waits for it, so nobody sees the store's older bytes. When a queued
  // write fails (the disk full), its block stays in memory and every read of
  // its bytes is served from it until they are written again, dropped or cut
  // off, or the store's next grow finds room and writes it again: a caller's
  // bytes are never lost. False only when the address is no window (or a
  // memory store's write-back failed).
  bool UnmapQueued(void* address);
  // Waits until every write and cut queued so far is done (or dropped).
  void Flush();
  // The range's bytes are no longer wanted (a freed area): queued writes and
  // blocks kept from failed writes that lie wholly inside it are dropped.
  void Drop(int64_t position, int64_t size);
  // For a window of several rows: writes count bytes at offset inside the
  // window to their place in the store now (the window stays mapped), reads
  // them again from the store, or releases the window without writing
  // anything back. False when the address is no window, the range leaves it,
  // or the transfer fails.
  bool WriteBack(void* address, int64_t offset, int64_t count);
  bool ReadAgain(void* address, int64_t offset, int64_t count);
  bool Discard(void* address);
  // Takes the window at address out without writing anything back: its block
  // is the caller's from then on (FreeLargeBlock). nullptr when address is no window;
  // size, when given, receives the block's size in bytes.
  void* Take(void* address, int64_t* size = nullptr);
  // Unmaps every window, the last mapped first.
  void UnmapAll();
  int IndexOfMapped(void* address) const;
  int MappedCount() const;
  // Copies size bytes at position into the same range of dest, in blocks of
  // 1 MB, after unmapping every window of both; only when both are allocated.
  // False when a transfer fails.
  bool CopyTo(TIEFileBuffer* dest, int64_t size, int64_t position);
  // Unmaps everything and frees the store (its file goes with it); writes
  // still queued are dropped.
  void Close();
  // The name the store's file had, empty when it never had one (or no file).
  const std::string& FileName() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bytes that queued write-backs (UnmapQueued) of every store still hold
// in memory, until their writer threads have written and freed them.
int64_t IEQueuedWriteBytes();
// Waits until those bytes are at most limit, or timeout has passed; true when
// they are. A producer that stores faster than the disk takes its images
// waits here, so that what waits to be written stays bounded.
bool IEWaitForQueuedWrites(int64_t limit, std::chrono::milliseconds timeout);

// For tests: called before each write-back of a window (on the thread that
// writes it) with the window's range; false makes that write fail. Empty:
// none.
void IESetWindowWriteHookForTesting(std::function<bool(int64_t position, int64_t size)> hook);

// For tests: called before each queued cut of a store's file (on the thread
// that cuts it) with the new size; false makes that cut fail. Empty: none.
void IESetFileCutHookForTesting(std::function<bool(int64_t size)> hook);
