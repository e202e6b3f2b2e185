// A stream that takes only the first Limit bytes written to it and reads
// nothing: a full disk for the writers' short-write tests.
#pragma once
#include <algorithm>
#include <cstdint>

#include "platform/base/stream.h"

class TShortWriteStream : public TStream {
public:
  explicit TShortWriteStream(int64_t limit) : limit_(limit) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, limit_ - pos_));
    pos_ += n;
    return n;
  }
  int64_t Seek(int64_t off, TSeekOrigin o) override { return pos_ = (o == soBeginning ? off : pos_ + off); }

private:
  int64_t limit_;
  int64_t pos_ = 0;
};
