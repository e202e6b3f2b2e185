// Placeholder of the temporary-file store: no backing store can be allocated
// yet, so TIEBitmap keeps every image in memory. Replaced by the file-backed
// implementation.
#include "core/iefilebuffer.h"

struct TIEFileBuffer::Impl {
  std::string name;
};

TIEFileBuffer::TIEFileBuffer() : impl_(std::make_unique<Impl>()) {}
TIEFileBuffer::~TIEFileBuffer() { Close(); }
bool TIEFileBuffer::IsAllocated() const { return false; }
bool TIEFileBuffer::AllocateFile(const std::string&, bool, int64_t) { return false; }
void TIEFileBuffer::SetSize(int64_t) {}
void* TIEFileBuffer::Map(uint8_t, int64_t, int64_t) { return nullptr; }
void TIEFileBuffer::Unmap(void*) {}
void TIEFileBuffer::UnmapAll() {}
int TIEFileBuffer::IndexOfMapped(void*) const { return -1; }
void TIEFileBuffer::CopyTo(TIEFileBuffer*, int64_t, int64_t) {}
void TIEFileBuffer::Close() {}
const std::string& TIEFileBuffer::FileName() const { return impl_->name; }
