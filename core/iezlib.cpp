#include "core/iezlib.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {
const char kInvalidOperation[] = "Invalid ZStream operation!";
// zlib counts in 32-bit units; larger transfers go through in pieces of this size.
constexpr int64_t kMaxChunk = int64_t(1) << 30;
constexpr int64_t kSkipBlock = 8192;

std::atomic<int64_t> g_decompressLimit{int64_t(256) << 20};

uInt Chunk(int64_t n) { return static_cast<uInt>(std::min(n, kMaxChunk)); }

int CompressionCheck(int code) {
  if (code < 0) throw EZCompressionError(ZLibErrorText(code));
  return code;
}

// A preset dictionary is never supplied here, so a stream that asks for one is
// damaged data (and would otherwise make inflate stall without progress).
int DecompressionCheck(int code) {
  if (code == Z_NEED_DICT) code = Z_DATA_ERROR;
  if (code < 0) throw EZDecompressionError(ZLibErrorText(code));
  return code;
}
}  // namespace

std::string ZLibErrorText(int code) {
  switch (code) {
    case -1: return "file error";
    case -2: return "stream error";
    case -3: return "data error";
    case -4: return "insufficient memory";
    case -5: return "buffer error";
    case -6: return "incompatible version";
    default: return std::string();
  }
}

// ---------------------------------------------------------------------------

TCustomZStream::TCustomZStream(TStream& stream) : FStream(&stream), FStreamPos(stream.Position()) {}

void TCustomZStream::RestoreStreamPosition() {
  if (FStream->Position() != FStreamPos) FStream->Seek(FStreamPos, soBeginning);
}

// ---------------------------------------------------------------------------

TZCompressionStream::TZCompressionStream(TStream& dest, TCompressionLevel level) : TCustomZStream(dest) {
  static constexpr int kLevels[] = {0, 1, Z_DEFAULT_COMPRESSION, 9};
  const int zlevel = kLevels[std::clamp(static_cast<int>(level), 0, 3)];
  FZRec.next_out = FBuffer;
  FZRec.avail_out = static_cast<uInt>(BufferSize);
  CompressionCheck(deflateInit(&FZRec, zlevel));
}

TZCompressionStream::~TZCompressionStream() {
  if (!FFinished) {
    try {
      Finish();
    } catch (...) {
      // A destructor must not raise; writers that care call Finish() first.
    }
  }
  deflateEnd(&FZRec);
}

int64_t TZCompressionStream::Read(void*, int64_t) { throw EZCompressionError(kInvalidOperation); }

int64_t TZCompressionStream::Write(const void* buffer, int64_t count) {
  if (FFinished) throw EZCompressionError(kInvalidOperation);
  if (count <= 0) return 0;
  RestoreStreamPosition();
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t left = count;
  while (left > 0) {
    const uInt chunk = Chunk(left);
    FZRec.next_in = const_cast<Bytef*>(p);
    FZRec.avail_in = chunk;
    while (FZRec.avail_in > 0) {
      CompressionCheck(deflate(&FZRec, Z_NO_FLUSH));
      if (FZRec.avail_out == 0) {
        FStream->WriteBuffer(FBuffer, BufferSize);
        FZRec.next_out = FBuffer;
        FZRec.avail_out = static_cast<uInt>(BufferSize);
        FStreamPos = FStream->Position();
        DoProgress();
      }
    }
    p += chunk;
    left -= chunk;
  }
  FZRec.next_in = nullptr;
  return count;
}

int64_t TZCompressionStream::Seek(int64_t, TSeekOrigin) { return static_cast<int64_t>(FZRec.total_in); }

void TZCompressionStream::Finish() {
  if (FFinished) return;
  // Marked first: after a failure a second attempt would only add garbage.
  FFinished = true;
  FZRec.next_in = nullptr;
  FZRec.avail_in = 0;
  RestoreStreamPosition();
  for (;;) {
    const int r = CompressionCheck(deflate(&FZRec, Z_FINISH));
    if (r == Z_STREAM_END) break;
    FStream->WriteBuffer(FBuffer, BufferSize - FZRec.avail_out);
    FZRec.next_out = FBuffer;
    FZRec.avail_out = static_cast<uInt>(BufferSize);
  }
  const int64_t filled = BufferSize - FZRec.avail_out;
  if (filled > 0) FStream->WriteBuffer(FBuffer, filled);
  FZRec.next_out = FBuffer;
  FZRec.avail_out = static_cast<uInt>(BufferSize);
  FStreamPos = FStream->Position();
}

// ---------------------------------------------------------------------------

TZDecompressionStream::TZDecompressionStream(TStream& source) : TCustomZStream(source), FStartPos(FStreamPos) {
  FZRec.next_in = FBuffer;
  FZRec.avail_in = 0;
  DecompressionCheck(inflateInit(&FZRec));
}

TZDecompressionStream::~TZDecompressionStream() { inflateEnd(&FZRec); }

int64_t TZDecompressionStream::Write(const void*, int64_t) { throw EZDecompressionError(kInvalidOperation); }

int64_t TZDecompressionStream::Inflate(uint8_t* out, int64_t count, int& error) {
  error = Z_OK;
  int64_t left = count;
  while (left > 0 && !FEnded) {
    if (FZRec.avail_in == 0) {
      const int64_t got = FStream->Read(FBuffer, BufferSize);
      if (got <= 0) break;  // the source ended before the compressed data did
      FZRec.next_in = FBuffer;
      FZRec.avail_in = static_cast<uInt>(got);
      FStreamPos = FStream->Position();
      DoProgress();
    }
    const uInt room = Chunk(left);
    FZRec.next_out = out;
    FZRec.avail_out = room;
    int r = inflate(&FZRec, Z_NO_FLUSH);
    const uInt produced = room - FZRec.avail_out;
    out += produced;
    left -= produced;
    if (r == Z_STREAM_END) {
      FEnded = true;
    } else {
      if (r == Z_NEED_DICT) r = Z_DATA_ERROR;
      if (r < 0) {
        error = r;
        break;
      }
    }
  }
  FZRec.next_out = nullptr;
  FZRec.avail_out = 0;
  if (FEnded && FZRec.avail_in > 0) {
    // Give back what was read past the compressed data, so that the next reader
    // of the source starts right behind it.
    FStream->Seek(-static_cast<int64_t>(FZRec.avail_in), soCurrent);
    FStreamPos = FStream->Position();
    FZRec.next_in = FBuffer;
    FZRec.avail_in = 0;
  }
  return count - left;
}

int64_t TZDecompressionStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  // First what an earlier small read inflated ahead.
  int64_t done = std::min(count, FAheadEnd - FAheadPos);
  if (done > 0) {
    std::memcpy(out, FAhead.get() + FAheadPos, static_cast<size_t>(done));
    FAheadPos += done;
  }
  if (done == count) return done;
  if (FAheadError != Z_OK) throw EZDecompressionError(ZLibErrorText(FAheadError));
  // Once the data has ended the source belongs to whoever reads on behind it.
  if (FEnded) return done;
  RestoreStreamPosition();
  const int64_t left = count - done;
  int error = Z_OK;
  if (left >= AheadSize) {
    done += Inflate(out + done, left, error);
    if (error != Z_OK) throw EZDecompressionError(ZLibErrorText(error));
    return done;
  }
  // zlib is much slower asked for a row at a time than for large blocks, so a
  // small read inflates a large block ahead and hands out the rows from it.
  if (!FAhead) FAhead = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(AheadSize));
  FAheadPos = 0;
  FAheadEnd = Inflate(FAhead.get(), AheadSize, error);
  // Damage beyond what was asked for surfaces only when it is reached.
  if (error != Z_OK && FAheadEnd < left) {
    FAheadEnd = 0;
    throw EZDecompressionError(ZLibErrorText(error));
  }
  FAheadError = error;
  const int64_t n = std::min(left, FAheadEnd);
  std::memcpy(out + done, FAhead.get(), static_cast<size_t>(n));
  FAheadPos = n;
  return done + n;
}

int64_t TZDecompressionStream::Delivered() const {
  return static_cast<int64_t>(FZRec.total_out) - (FAheadEnd - FAheadPos);
}

void TZDecompressionStream::Skip(int64_t count) {
  uint8_t scratch[kSkipBlock];
  while (count > 0) {
    const int64_t n = std::min(count, kSkipBlock);
    ReadBuffer(scratch, n);
    count -= n;
  }
}

int64_t TZDecompressionStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t position = Delivered();
  if (origin == soBeginning && offset == 0) {
    DecompressionCheck(inflateReset(&FZRec));
    FZRec.next_in = FBuffer;
    FZRec.avail_in = 0;
    FEnded = false;
    FAheadPos = FAheadEnd = 0;
    FAheadError = Z_OK;
    // Back to where the data started, not to the source's absolute start: the
    // compressed data may follow a header.
    FStream->Seek(FStartPos, soBeginning);
    FStreamPos = FStartPos;
  } else if (origin == soCurrent && offset >= 0) {
    Skip(offset);
  } else if (origin == soBeginning && offset > position) {
    Skip(offset - position);
  } else if (origin == soEnd && offset == 0) {
    uint8_t scratch[kSkipBlock];
    while (Read(scratch, kSkipBlock) > 0) {
    }
  } else {
    throw EZDecompressionError(kInvalidOperation);
  }
  return Delivered();
}

// ---------------------------------------------------------------------------

int64_t ZDecompressBufferLimit() { return g_decompressLimit.load(std::memory_order_relaxed); }

void SetZDecompressBufferLimit(int64_t bytes) {
  g_decompressLimit.store(std::max<int64_t>(bytes, 1), std::memory_order_relaxed);
}

void ZDecompressBuffer(const void* inBuf, int64_t inBytes, std::vector<uint8_t>& outBuf, int64_t outEstimate,
                       int64_t& outBytes, int64_t maxOutBytes) {
  outBuf.clear();
  outBytes = 0;
  if (inBytes < 0 || (inBytes > 0 && !inBuf)) inBytes = 0;
  const bool capped = maxOutBytes > 0;  // the caller's maximum: stop there, no error
  const int64_t limit = capped ? maxOutBytes : ZDecompressBufferLimit();

  const int64_t step = std::max<int64_t>((inBytes + 255) / 256 * 256, 256);
  // Deflate expands at most about 1032 to 1: an estimate beyond what the input
  // can give (a size read from a file) does not size the first buffer.
  const int64_t reachable = inBytes > limit / 1032 ? limit : inBytes * 1032 + 256;
  int64_t size = std::min({outEstimate > 0 ? outEstimate : step, limit, reachable});

  std::vector<uint8_t> out;
  z_stream z{};
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    throw EZDecompressionError(ZLibErrorText(Z_MEM_ERROR));
  }
  DecompressionCheck(inflateInit(&z));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  const auto* in = static_cast<const Bytef*>(inBuf);
  int64_t inLeft = inBytes;
  int64_t have = 0;
  for (;;) {
    if (z.avail_in == 0 && inLeft > 0) {
      const uInt chunk = Chunk(inLeft);
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = chunk;
      in += chunk;
      inLeft -= chunk;
    }
    if (have == size) {
      if (size >= limit) {
        if (capped) break;
        // Full at the limit: fine only when nothing more comes out.
        Bytef probe;
        z.next_out = &probe;
        z.avail_out = 1;
        const int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END && z.avail_out == 1) break;
        if (r != Z_STREAM_END) DecompressionCheck(r);
        throw EZDecompressionError(ZLibErrorText(Z_MEM_ERROR));
      }
      size = std::min(size * 2, limit);
      try {
        out.resize(static_cast<size_t>(size));
      } catch (const std::bad_alloc&) {
        throw EZDecompressionError(ZLibErrorText(Z_MEM_ERROR));
      }
    }
    const uInt room = Chunk(size - have);
    z.next_out = out.data() + have;
    z.avail_out = room;
    const int r = inflate(&z, Z_NO_FLUSH);
    have += room - z.avail_out;
    if (r == Z_STREAM_END) break;
    // Z_BUF_ERROR here means the input ended before the compressed data did.
    DecompressionCheck(r);
  }
  out.resize(static_cast<size_t>(have));
  if (out.capacity() > out.size()) out.shrink_to_fit();
  outBuf.swap(out);
  outBytes = have;
}
