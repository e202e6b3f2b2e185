// What a decoder process writes back and the caller reads: one bounded
// reader of those bytes, one writer, and one codec of an image's planes
// (size, format, palette, rows, alpha) that a reply's images and a record's
// bitmaps both go through. The bytes come from a process that has read
// outside input, so they are outside input too: every count and size is
// checked against what is left (or what the decoder's stream announced)
// before anything is allocated for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/iebitmap.h"

class TIEDecoderReply;
class TIEDecoderStream;

// Reads what the other process wrote; every length is checked against what
// is left, and a short read fails every later one.
class TIEReplyReader {
public:
  TIEReplyReader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  bool Raw(void* out, size_t n) {
    const uint8_t* at = Take(n);
    if (at && n) std::memcpy(out, at, n);
    return ok_;
  }
  // A pointer to the next n bytes, skipped (null when fewer are left).
  const uint8_t* Take(size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  uint32_t U32() { return Value<uint32_t>(); }
  int32_t I32() { return Value<int32_t>(); }
  int64_t I64() { return Value<int64_t>(); }
  uint64_t U64() { return Value<uint64_t>(); }
  // A string of its 32-bit length, at most `most` bytes.
  std::string Str(size_t most = 1 << 20) {
    const uint32_t n = U32();
    if (!ok_ || n > left_ || n > most) {
      ok_ = false;
      return std::string();
    }
    const uint8_t* at = Take(n);
    return std::string(reinterpret_cast<const char*>(at), n);
  }
  // A count of items of at least `each` bytes each, no more than the bytes
  // left can hold.
  bool Count(uint32_t& n, size_t each) {
    n = 0;
    if (!Raw(&n, sizeof(n))) return false;
    if (each && n > left_ / each) return ok_ = false;
    return true;
  }
  bool Fail() { return ok_ = false; }
  bool Ok() const { return ok_; }
  size_t Left() const { return left_; }

private:
  template <class T>
  T Value() {
    T v = 0;
    Raw(&v, sizeof(v));
    return v;
  }
  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

// Writes bytes for the other process: appended to a vector, or into a block
// of a size counted beforehand (a write past its end writes nothing and
// fails the writer).
class TIEReplyWriter {
public:
  explicit TIEReplyWriter(std::vector<uint8_t>& grow) : grow_(&grow) {}
  TIEReplyWriter(uint8_t* block, size_t size) : at_(block), left_(size) {}
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    if (grow_) {
      grow_->insert(grow_->end(), b, b + n);
    } else if (ok_ && n <= left_) {
      if (n) std::memcpy(at_, b, n);
      at_ += n;
      left_ -= n;
    } else {
      ok_ = false;
    }
  }
  void U32(uint32_t v) { Raw(&v, sizeof(v)); }
  void I32(int32_t v) { Raw(&v, sizeof(v)); }
  void I64(int64_t v) { Raw(&v, sizeof(v)); }
  void U64(uint64_t v) { Raw(&v, sizeof(v)); }
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Raw(s.data(), s.size());
  }
  // Every write fitted (a block's writer).
  bool Ok() const { return ok_; }
  // Bytes of the block not written yet.
  size_t Left() const { return left_; }

private:
  std::vector<uint8_t>* grow_ = nullptr;
  uint8_t* at_ = nullptr;
  size_t left_ = 0;
  bool ok_ = true;
};

// Bytes of one packed row of a format.
inline int64_t IEPackedRowBytes(int32_t width, TIEPixelFormat format) {
  return (int64_t{width} * IEBitsPerPixel(format) + 7) / 8;
}

// Whether a plane of `bytes` bytes goes on the decoder's stream rather than
// in the reply block: a large one, in a decoder (which has a stream). The
// codec below streams only for a reply it is given (a record's planes
// never go on the stream).
bool IEPlaneStreamed(int64_t bytes);
// The rows of `b` (`row` bytes each) sent on the reply's stream after its
// block, straight from the image.
void IEStreamPlaneRows(TIEDecoderReply& reply, TIEBitmap& b, size_t row);
// The rows of `b` (`row` bytes each) read from the stream straight into the
// image's storage.
bool IEReadPlaneRows(TIEDecoderStream& stream, TIEBitmap& b, size_t row);

// An image's planes: width, height, pixel format, palette length, whether
// it has alpha and whether that alpha is full, which planes follow on the
// stream (1 the rows, 2 the alpha), each a 32-bit value; then the palette
// (blue, green, red), the rows and the alpha rows that are not streamed.
// An empty bitmap is 0 x 0 with every other value 0.
// The bytes they take in the block, and their writing (large planes of a
// reply that streams go on its stream instead).
size_t IEPlanesBytes(TIEBitmap& b, const TIEDecoderReply* reply);
void IEPutPlanes(TIEReplyWriter& out, TIEBitmap& b, TIEDecoderReply* reply);

// What the reader of planes takes: no larger than `Width` x `Height` and
// `Pixels` where those are set (what the request can make), and an empty
// bitmap only with `Empty`.
struct TIEPlanesBound {
  int32_t Width = 0, Height = 0;
  int64_t Pixels = 0;
  bool Empty = false;
};
enum TIEPlanesRead {
  ieplRead,      // the planes are in the bitmap
  ieplBad,       // they do not add up (or a streamed one did not come whole)
  ieplNoMemory,  // this process could not hold the image
};
// Reads planes into `b`: each size against the bytes left (or what the
// stream announced; `stream` null: nothing may be streamed) before the
// bitmap is allocated.
TIEPlanesRead IEGetPlanes(TIEReplyReader& in, TIEBitmap& b, TIEDecoderStream* stream, const TIEPlanesBound& bound);
