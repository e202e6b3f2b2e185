/*
 * Runs pixel blocks through zlib; both deflate routines use a compression stream whose Finish must
 * come after the last write, or the block would be left incomplete.
 */
#include "io/ielayerszip.h"

#include "core/iezlib.h"
#include "platform/base/stream.h"

void IELayersDeflate(const void* data, int64_t n, TStream& out) {
  TZCompressionStream z(out, TCompressionLevel::clDefault);
  z.WriteBuffer(data, n);
  z.Finish();
}

void IELayersDeflateFrom(const std::function<void(TStream&)>& write, TStream& out) {
  TZCompressionStream z(out, TCompressionLevel::clDefault);
  write(z);
  z.Finish();
}

std::vector<uint8_t> IELayersInflate(const void* data, int64_t n, int64_t maxOut) {
  std::vector<uint8_t> out;
  int64_t bytes = 0;
  ZDecompressBuffer(data, n, out, 0, bytes, maxOut);
  // Trims the buffer to the bytes that came out.
  out.resize(static_cast<size_t>(bytes));
  return out;
}
