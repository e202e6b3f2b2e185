// A block buffer over a stream for the readers that take their bytes one at
// a time or in rows (portable maps, Targa): it gives back what it read beyond
// its position when it is done, so the stream is left right after the bytes
// used.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/stream.h"

class TIEByteSource {
public:
  explicit TIEByteSource(TStream& stream, int64_t limit = -1) : stream_(stream) {
    const int64_t size = stream.Size(), pos = stream.Position();
    left_ = std::max<int64_t>(0, size - pos);
    if (limit >= 0) left_ = std::min(left_, limit);
  }
  ~TIEByteSource() { GiveBack(); }
  TIEByteSource(const TIEByteSource&) = delete;
  TIEByteSource& operator=(const TIEByteSource&) = delete;

  // The next byte, or -1 at the end.
  int Get() {
    if (at_ < filled_) return buf_[at_++];
    return Refill() ? buf_[at_++] : -1;
  }
  // Up to count bytes into out; the count copied.
  int64_t Read(uint8_t* out, int64_t count) {
    int64_t done = std::max<int64_t>(0, std::min(count, filled_ - at_));
    if (done > 0) std::memcpy(out, buf_.data() + at_, static_cast<size_t>(done));
    at_ += done;
    if (count - done >= kBlock && left_ > 0) {
      // Large reads go straight from the stream into the caller's memory.
      int64_t got = 0;
      try {
        got = stream_.Read(out + done, std::min(count - done, left_));
      } catch (...) {
        got = 0;
      }
      if (got <= 0) {
        left_ = 0;
        return done;
      }
      left_ -= got;
      done += got;
    }
    while (done < count) {
      if (at_ >= filled_ && !Refill()) break;
      const int64_t n = std::min(count - done, filled_ - at_);
      std::memcpy(out + done, buf_.data() + at_, static_cast<size_t>(n));
      at_ += n;
      done += n;
    }
    return done;
  }
  // Bytes that can still be had.
  int64_t Remaining() const { return (filled_ - at_) + left_; }
  // Puts the stream right after the bytes used.
  void GiveBack() {
    if (filled_ > at_) {
      try {
        stream_.Seek(-(filled_ - at_), soCurrent);
      } catch (...) {
      }
      left_ += filled_ - at_;
    }
    filled_ = at_ = 0;
  }

private:
  bool Refill() {
    if (left_ <= 0) return false;
    if (buf_.empty()) buf_.resize(kBlock);
    const int64_t want = std::min<int64_t>(left_, kBlock);
    int64_t got = 0;
    try {
      got = stream_.Read(buf_.data(), want);
    } catch (...) {
      got = 0;
    }
    if (got <= 0) {
      left_ = 0;
      return false;
    }
    left_ -= got;
    filled_ = got;
    at_ = 0;
    return true;
  }

  static constexpr int64_t kBlock = 65536;
  TStream& stream_;
  std::vector<uint8_t> buf_;
  int64_t at_ = 0, filled_ = 0;
  int64_t left_ = 0;  // bytes of the stream not yet in the buffer
};

