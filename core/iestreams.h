// The stream classes and stream helpers that readers, writers and the I/O
// component share: a stream that only counts, a read-only stream over a memory
// block, a read-ahead wrapper for readers, a file stream with an atomic-save
// option, and helpers (a write that turns a short write into the abort flag,
// length-prefixed strings, a bounded copy, line output, file-name pieces).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/stream.h"

// Stores nothing; keeps a position and a size, so a writer can be run into it
// to learn how many bytes it would produce.
class TNulStream : public TStream {
public:
  TNulStream() = default;
  // Both touch no memory: the position advances by count, the size grows to it.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // From the beginning or the current position the size grows to the new
  // position; from the end the position is size + offset and the size stays.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  // The size of a counting stream only follows its writes and seeks.
  void SetSize(int64_t) override {}

private:
  int64_t position_ = 0;
  int64_t size_ = 0;
};

// A read-only stream over a caller's memory block (not copied, not owned).
// Writes store nothing and return 0; size changes are ignored.
class TIEMemStream : public TStream {
public:
  TIEMemStream(const void* address, int64_t size);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Positions below 0 become 0; positions past the end are kept (reads give 0).
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t) override {}
  const void* Memory() const { return memory_; }

private:
  const uint8_t* memory_;
  int64_t size_;
  int64_t position_ = 0;
};

// A read-only wrapper with a read-ahead buffer, for readers that fetch a few
// bytes at a time. It takes the source's size once, at creation; the source is
// not owned and must outlive the wrapper. When created relative, positions count
// from the source's position at creation; otherwise they are the source's own.
// After the wrapper is destroyed the source stands at the wrapper's position.
// Its buffered bytes are TStream's read window: ReadByte takes them inline,
// also through a TStream reference.
class TIEBufferedReadStream final : public TStream {
public:
  TIEBufferedReadStream(TStream& source, bool relative, int64_t bufferSize = 8192);
  ~TIEBufferedReadStream() override;
  TIEBufferedReadStream(const TIEBufferedReadStream&) = delete;
  TIEBufferedReadStream& operator=(const TIEBufferedReadStream&) = delete;

  // Reads at most up to the size; a read cut at the end sets EndReached.
  int64_t Read(void* buffer, int64_t count) override {
    if (count == 1 && readNext_ != readEnd_) {  // the common single byte, inline
      static_cast<uint8_t*>(buffer)[0] = *readNext_++;
      endReached_ = false;
      return 1;
    }
    return ReadMore(buffer, count);
  }
  // Always raises: "TIEBufferedReadStream cannot write!".
  int64_t Write(const void* buffer, int64_t count) override;
  // Targets below 0 become 0; targets at or past the size become the size and
  // set EndReached. Returns the position minus the base.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_ - base_; }

  // True when the last read or seek was cut at (or landed on) the end.
  bool EndReached() const { return endReached_; }
  int64_t BufferSize() const { return bufferSize_; }

private:
  int64_t ReadMore(void* buffer, int64_t count);
  void Refill(int64_t position);
  // The position inside the buffer: the read window's start.
  int64_t Offset() const { return readNext_ - buffer_.get(); }
  // Sets the window to the buffer's bytes from offset to filled_.
  void SetWindow(int64_t offset) {
    readNext_ = buffer_.get() + offset;
    readEnd_ = buffer_.get() + filled_;
  }

  TStream& source_;
  int64_t bufferSize_;
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t start_;        // source offset of buffer_[0]; the position is start_ + Offset()
  int64_t filled_ = 0;   // bytes of buffer_ that hold source data
  int64_t size_;         // source size at creation
  int64_t base_;         // source position at creation when relative, else 0
  // Set only with an empty window (the position is then at the end), so that
  // ReadByte's inline bytes never leave it standing.
  bool endReached_ = false;
};

// How TIEWideFileStream creates a file.
enum TIEFileCreation {
  iefcDirect,  // truncate or create the named file at once
  // Write into a private temporary file in the target's folder; Commit renames
  // it over the target. Destroyed without Commit, it leaves the target as it
  // was and removes the temporary file.
  iefcAtomic,
};

// The file-create mode of TIEWideFileStream and IEFileOpenW (fmCreate is accepted too).
constexpr uint32_t ieFileCreateMode = 65535;

// A file stream on a UTF-8 name. Mode 65535 (or fmCreate) creates the file for
// reading and writing, always anew; any other mode opens an existing file with
// access mode & 3 (0 read, 1 write, 2 both) and share mode mode / 16 (0..4,
// accepted and ignored here). Access 3 or a mode above 79 is refused.
// Failure raises EFCreateError "Cannot create file "%s". %s" or EFOpenError
// "Cannot open file "%s". %s" with the absolute name and the system's error text.
// It keeps its own position and reads and writes at it (pread/pwrite), so the
// descriptor's offset is never touched; the descriptor is closed with the stream.
class TIEWideFileStream : public THandleStream {
public:
  TIEWideFileStream(const std::string& fileName, uint32_t mode, TIEFileCreation creation = iefcDirect);
  ~TIEWideFileStream() override;
  TIEWideFileStream(const TIEWideFileStream&) = delete;
  TIEWideFileStream& operator=(const TIEWideFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // A position below 0 raises EStreamError, as the platform file stream does;
  // past the end is allowed.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  // Truncates or extends the file; the position moves to the new end.
  void SetSize(int64_t newSize) override;

  // Atomic creation: flushes the data to disk and renames the temporary file
  // over the target (the target's permissions are kept when it existed). Raises
  // EWriteError with the create message when that fails, and when a write of
  // the stream failed before (the file is incomplete, whoever ignored the
  // short count); the target is then unchanged. Does nothing for a stream that
  // is not an uncommitted atomic one.
  void Commit();
  bool Committed() const { return committed_; }
  // The system's error number (errno) of the first write that moved fewer
  // bytes than asked (ENOSPC, EFBIG, EDQUOT, EIO...); 0 while every write
  // went through. Later failures do not replace it.
  int WriteError() const { return writeError_; }

  const std::string& FileName() const { return fileName_; }

private:
  std::string fileName_;
  int64_t position_ = 0;
  bool seekable_ = true;    // false for pipes and terminals: plain read/write
  bool atomic_ = false;
  bool committed_ = false;
  int writeError_ = 0;
  std::string tempName_;    // the private file of an atomic creation
  std::string targetName_;  // where Commit puts it (symbolic links followed)
};

// Writes count bytes; when fewer were written, or the write failed in any way
// (EIO, ENOSPC, EFBIG...), sets *aborting to true. Never raises, never clears
// the flag. A null flag pointer is allowed.
void IESafeStreamWrite(TStream& stream, std::atomic<bool>* aborting, const void* buffer, int64_t count);
void IESafeStreamWrite(TStream& stream, bool* aborting, const void* buffer, int64_t count);

// The writes of a writer that stops at its abort flag: the progress record's
// flag, or one of its own where the record has none. A failed write sets the
// flag (IESafeStreamWrite), and once it is set every later write is skipped.
class TIEAbortableWriter {
public:
  TIEAbortableWriter(TStream& stream, std::atomic<bool>* aborting)
      : stream_(stream), flag_(aborting ? aborting : &own_) {}
  TIEAbortableWriter(const TIEAbortableWriter&) = delete;
  TIEAbortableWriter& operator=(const TIEAbortableWriter&) = delete;
  bool Aborted() const { return flag_->load(); }
  void operator()(const void* buffer, int64_t count) {
    if (!Aborted()) IESafeStreamWrite(stream_, flag_, buffer, count);
  }

private:
  TStream& stream_;
  std::atomic<bool> own_{false};
  std::atomic<bool>* flag_;
};

// Writes the text followed by CR LF; raises EWriteError on a short write.
void IEWriteLine(TStream& stream, const std::string& text);

// Length-prefixed strings: a 4-byte little-endian length, then the bytes (no
// terminator). Reading raises EReadError when the length is negative, exceeds
// the bytes left or the data ends early; the text is then left unchanged. (From
// a compression stream the text grows as its bytes arrive.)
void IEWriteStrToStream(TStream& stream, const std::string& text);
void IEReadStrFromStream(TStream& stream, std::string& text);
std::string IEReadStrFromStream(TStream& stream);

// Copies count bytes from the source's position (count 0: the whole source,
// from its start), never more than the source has left (a compression stream's
// size and position say nothing about that, so its count is taken as given);
// returns the count copied. Raises EReadError/EWriteError when a block cannot be moved whole.
int64_t IECopyStream(TStream& destination, TStream& source, int64_t count);

// Wide-name file helpers (UTF-8 names). IEFileCreateW and IEFileOpenW return an
// open descriptor or -1 (modes as TIEWideFileStream; IEFileOpenW with mode
// 65535 creates).
int IEFileCreateW(const std::string& fileName);
int IEFileOpenW(const std::string& fileName, uint32_t mode);
// True when the name's attributes can be read and it is not a folder.
bool IEFileExists(const std::string& fileName);
bool IEFileExistsW(const std::string& fileName);
// True when the name, its symbolic links followed, is a regular file: the only
// kind whose content can be read without waiting on a writer or a device.
bool IEIsRegularFileW(const std::string& fileName);

// Path pieces, split at the last "/" only (":" belongs to names such as
// "http://host/a.jpg").
std::string IEExtractFilePathW(const std::string& fileName);  // up to and including the last "/"
std::string IEExtractFileNameW(const std::string& fileName);  // after the last "/"
// The extension of the last path element in lower case (ASCII letters), with or
// without its dot; empty when it has none.
std::string IEExtractFileExtW(const std::string& fileName, bool withDot = true);
// While a file is read by another path than the name the user gave it (a
// decoder reads the caller's open descriptor by the system's path for it,
// which has no extension), the extension of `path` is that of `name`: what
// the extension tells the readers (a type without a signature, a camera raw
// file's TIFF) stays. Empty strings end it.
void IESetExtensionStandIn(const std::string& path, const std::string& name);

// Copies a zero-terminated string (destination must hold strlen(source) + 1
// bytes) and returns the destination.
char* IEStrCopyW(char* destination, const char* source);
// A new zero-terminated copy (free it with free()); nullptr for nullptr.
char* IEStrDup(const char* text);
