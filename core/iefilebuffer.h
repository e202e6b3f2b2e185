// TIEFileBuffer: a block store over one private temporary file (or a memory
// stream on request) from which callers map byte windows into heap memory and
// unmap them again, writing them back when they were mapped for writing.
// TIEBitmap keeps images of the ieFile location here.
//
// This header is the interface TIEBitmap relies on. The file-backed
// implementation lives in iefilebuffer.cpp; until it lands, AllocateFile
// fails and bitmaps fall back to memory storage.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class TIEFileBuffer {
public:
  TIEFileBuffer();
  ~TIEFileBuffer();  // Close()
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  // A backing stream exists.
  bool IsAllocated() const;
  // Replaces any backing store by a new one of size bytes (a temporary file
  // whose name starts with prefix when useFile, else memory). Failures give
  // false, never an exception.
  bool AllocateFile(const std::string& prefix, bool useFile, int64_t size);
  void SetSize(int64_t size);
  // A heap block of size bytes holding the window at position; read from the
  // store when mode has bit 1 (read). Thread-safe; nullptr on failure.
  void* Map(uint8_t mode, int64_t size, int64_t position);
  // Releases a window; written back when it was mapped with bit 2 (write).
  void Unmap(void* address);
  void UnmapAll();
  int IndexOfMapped(void* address) const;
  // Copies size bytes at position into the same range of dest (both allocated).
  void CopyTo(TIEFileBuffer* dest, int64_t size, int64_t position);
  // Unmaps everything, frees the store and removes its file.
  void Close();
  const std::string& FileName() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
