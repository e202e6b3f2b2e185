// Deflate and inflate streams over any TStream, and inflation of a whole
// memory buffer. Layer and vector-object files are written through
// TZCompressionStream and read through TZDecompressionStream; the TIFF codec
// inflates strips and the CMYK conversion its built-in table with
// ZDecompressBuffer.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ieevents.h"
#include "platform/base/exceptions.h"
#include "platform/base/stream.h"

// Errors of the zlib streams: a negative zlib result raises the side's error with
// the text of that result ("data error", "insufficient memory"...); misuse (reading
// a compressor, writing a decompressor, seeking backwards) raises
// "Invalid ZStream operation!".
class EZLibError : public Exception { public: using Exception::Exception; };
class EZCompressionError : public EZLibError { public: using EZLibError::EZLibError; };
class EZDecompressionError : public EZLibError { public: using EZLibError::EZLibError; };

// The text of a negative zlib result (-1 to -6); "" for any other value.
std::string ZLibErrorText(int code);

// Levels of TZCompressionStream; their zlib levels are 0, 1, -1 (zlib's default) and 9.
// A scoped enumeration: the colour constants clNone and clDefault share these names.
enum class TCompressionLevel { clNone, clFastest, clDefault, clMax };

// Common part: the stream it works on (not owned), where it left that stream, the
// zlib record and a 64 KB buffer of compressed bytes on their way.
class TCustomZStream : public TStream, public TObject {
public:
  static constexpr int64_t BufferSize = 65536;

  ~TCustomZStream() override = default;
  TCustomZStream(const TCustomZStream&) = delete;
  TCustomZStream& operator=(const TCustomZStream&) = delete;

  // Called after each full buffer moved to or from the underlying stream.
  TNotifyEvent OnProgress;

protected:
  explicit TCustomZStream(TStream& stream);
  // Moves the underlying stream back to where this object left it, when someone
  // else has moved it meanwhile.
  void RestoreStreamPosition();
  void DoProgress() {
    if (OnProgress) OnProgress(this);
  }

  TStream* FStream;
  int64_t FStreamPos;   // where this object left the underlying stream
  z_stream FZRec{};
  uint8_t FBuffer[BufferSize];
};

// Deflates everything written to it into the destination stream. The data is
// complete only after Finish(); the destructor finishes when Finish() was not
// called, but swallows any error, so writers call Finish() themselves.
class TZCompressionStream : public TCustomZStream {
public:
  TZCompressionStream(TStream& dest, TCompressionLevel level = TCompressionLevel::clDefault);
  ~TZCompressionStream() override;

  int64_t Read(void* buffer, int64_t count) override;   // raises
  int64_t Write(const void* buffer, int64_t count) override;
  // Ignores its arguments and returns the uncompressed byte count taken in so far,
  // so Position() and Size() read that count.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  // Writes the end of the compressed data to the destination; raises on a zlib or
  // write error. Later calls do nothing; writing after it raises.
  void Finish();

private:
  bool FFinished = false;
};

// Inflates from the source stream as it is read. After the compressed data has
// ended the source stands on the first byte behind it. A source that ends early
// gives a short read, not an error; damaged data raises in the read that
// reaches it.
class TZDecompressionStream : public TCustomZStream {
public:
  explicit TZDecompressionStream(TStream& source);
  ~TZDecompressionStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;  // raises
  // Forward only; returns the uncompressed position:
  //   (0, soBeginning) restarts at the source position the stream was created at;
  //   (n >= 0, soCurrent) and (n > Position(), soBeginning) skip forward (the data
  //   must hold the bytes, else EReadError);
  //   (0, soEnd) inflates to the end of the data;
  //   anything else raises "Invalid ZStream operation!".
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  // Reads smaller than this inflate this much ahead into a block of the stream.
  static constexpr int64_t AheadSize = 262144;

private:
  // Inflates up to count bytes into out; returns how many came. A zlib error
  // stops it and is returned in error (the bytes before it still count).
  int64_t Inflate(uint8_t* out, int64_t count, int& error);
  int64_t Delivered() const;  // the uncompressed position
  void Skip(int64_t count);

  int64_t FStartPos;     // the source's position at creation
  bool FEnded = false;   // the compressed data has ended
  std::unique_ptr<uint8_t[]> FAhead;  // inflated ahead, allocated by the first small read
  int64_t FAheadPos = 0, FAheadEnd = 0;
  int FAheadError = 0;   // zlib error met behind the bytes inflated ahead
};

// The largest output ZDecompressBuffer produces when the caller passes no maximum;
// more raises EZDecompressionError "insufficient memory". 256 MB unless changed.
int64_t ZDecompressBufferLimit();
void SetZDecompressBufferLimit(int64_t bytes);

// Inflates the whole zlib stream at inBuf into outBuf (replaced), outBytes its
// length. outEstimate is the expected output size (0: the input size rounded up to
// 256); the output grows by doubling from there. With maxOutBytes > 0, inflation
// stops once that many bytes are out and returns them (a TIFF strip passes the
// bytes it expects); with none, the limit above applies. A zlib error raises
// EZDecompressionError and leaves outBuf empty.
void ZDecompressBuffer(const void* inBuf, int64_t inBytes, std::vector<uint8_t>& outBuf,
                       int64_t outEstimate, int64_t& outBytes, int64_t maxOutBytes = 0);
