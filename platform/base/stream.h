// Byte streams with the class library's semantics: Read/Write return the count
// actually moved, ReadBuffer/WriteBuffer raise on a short transfer, Seek takes an
// origin and returns the new position, all positions and sizes are 64-bit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/exceptions.h"

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };
// The older integer origin names.
constexpr int soFromBeginning = soBeginning;
constexpr int soFromCurrent = soCurrent;
constexpr int soFromEnd = soEnd;

class TStream {
public:
  virtual ~TStream() = default;

  // Moves up to count bytes; returns how many were moved (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Reads one byte: what Read(&b, 1) == 1 does. A stream with a read-ahead
  // buffer hands its bytes out here inline, without a call per byte.
  bool ReadByte(uint8_t& b) {
    const uint8_t* p = readNext_;
    if (p == readEnd_) return ReadByteSlow(b);
    readNext_ = p + 1;
    b = *p;
    return true;
  }
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position. Seeking past the end is allowed. Seeking before
  // the start raises EStreamError on file streams and stops at 0 on memory
  // streams.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  virtual int64_t Size();
  virtual void SetSize(int64_t newSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }

  // Raise EReadError / EWriteError when fewer bytes than asked could be moved.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source (the whole source from its start when count
  // is 0 or negative); returns the count copied. Raises EReadError when the
  // source ends early.
  int64_t CopyFrom(TStream& source, int64_t count);

private:
  bool ReadByteSlow(uint8_t& b);  // Read(&b, 1) == 1, out of the inline path

protected:
  // The bytes ReadByte may hand out before the stream's own Read must run,
  // [readNext_, readEnd_): a stream that offers them keeps its position in
  // step with readNext_. Empty (both null) by default.
  const uint8_t* readNext_ = nullptr;
  const uint8_t* readEnd_ = nullptr;
};

// A growable block of memory. Bytes between the old end and a write past it
// read as zeros. Growth that cannot be had raises EOutOfMemory.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(size_); }
  void SetSize(int64_t newSize) override;

  void Clear();
  // The bytes; never null, also when the stream is empty (so that memcpy and
  // memcmp of zero bytes stay defined). Moves when the stream grows.
  uint8_t* Memory() { return data_.empty() ? none_ : data_.data(); }
  const uint8_t* Memory() const { return data_.empty() ? none_ : data_.data(); }
  void LoadFromStream(TStream& source);
  void SaveToStream(TStream& dest);
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path);

private:
  void Reserve(size_t n);
  std::vector<uint8_t> data_;  // capacity; bytes past size_ are zero
  uint8_t none_[1] = {0};
  size_t size_ = 0;
  size_t pos_ = 0;
};

// Open modes of TFileStream (combine one access mode with fmCreate where needed).
enum : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// A stream over an open file descriptor that stays the caller's (not closed).
// Seeking before the start raises EStreamError; seeking past the end is allowed
// (a later write fills the gap with zeros). SetSize truncates or extends the
// file and moves the position to the new end, as the class library does.
class THandleStream : public TStream {
public:
  explicit THandleStream(int fd) : fd_(fd) {}
  THandleStream(const THandleStream&) = delete;
  THandleStream& operator=(const THandleStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t newSize) override;

  int Handle() const { return fd_; }

protected:
  int fd_ = -1;
};

// A file opened by a UTF-8 path; closed with the stream. Share modes are
// accepted and ignored. Raises EFOpenError / EFCreateError when the file cannot
// be opened or created.
class TFileStream : public THandleStream {
public:
  TFileStream(const std::string& path, uint32_t mode);
  ~TFileStream() override;

  const std::string& FileName() const { return path_; }

protected:
  // Wraps an already open descriptor (takes ownership).
  TFileStream(int fd, std::string path);

private:
  std::string path_;
};
