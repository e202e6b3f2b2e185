// The HD Photo (JPEG XR) codec stand-in: a small decoder and encoder over
// jxrlib, in the shape the imaging family expects of the platform's imaging
// component (open a decoder on a stream, frame count, size, resolution and
// pixel format of a frame, rows copied into a requested pixel format, an
// encoder with a property bag of options). Only hdpcodec.cpp includes
// jxrlib's headers: they define macros (min, max, Call, Test...) that must not
// leak into the rest of the program.
//
// Streams are used from their position at open, which the codec takes as its
// offset 0; the codec never owns or closes them. The decoder copies the bytes
// at open and lets jxrlib parse them only in child processes (jxrlib does not
// survive damaged coded data), so a crash there is a failed read here.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/stream.h"

// Pixel formats of the codec's interface. Bytes of each pixel in memory order.
enum class THDPPixelFormat : uint8_t {
  Unsupported,  // fixed point, half, float, RGBE, n-channel, YCC, ...
  BlackWhite,   // 1 bit, most significant bit first, 1 = white
  Gray8,
  Gray16,       // machine-order words
  BGR24,
  RGB24,
  BGR32,        // B, G, R and an unused byte
  BGRA32,       // B, G, R, A (also premultiplied: treated the same)
  RGBA32,
  RGB48,        // machine-order words R, G, B
  RGBA64,
  CMYK32,       // C, M, Y, K; 255 = full ink
  CMYK64,
  CMYKA40,
  CMYKA80,
  RGB555,       // 16-bit words, blue in the low bits
  RGB565,
  RGB101010,    // 32-bit words, blue in the low bits
};

// Bits of one pixel of a format (0 for Unsupported).
int HDPBitsPerPixel(THDPPixelFormat Format);

struct THDPFrameInfo {
  int64_t Width = 0;
  int64_t Height = 0;
  double DpiX = 0.0;
  double DpiY = 0.0;
  THDPPixelFormat Format = THDPPixelFormat::Unsupported;
};

// Runs Work in a child process and waits at most LimitMs for it: true when
// it returned true there; a child that crashes or is still running at the
// limit (then killed) is a failure. The decoder's steps run through it.
bool IEHDPRunIsolated(const std::function<bool()>& Work, int64_t LimitMs);

class THDPDecoder {
public:
  THDPDecoder();
  ~THDPDecoder();
  THDPDecoder(const THDPDecoder&) = delete;
  THDPDecoder& operator=(const THDPDecoder&) = delete;

  // Reads the container at the stream's position and selects frame 0. False
  // when the bytes are not an HD Photo container the codec accepts.
  bool Open(TStream& Stream);
  void Close();
  // 0 when not open.
  uint32_t FrameCount() const;
  bool SelectFrame(uint32_t Index);
  // Size, resolution and pixel format of the selected frame.
  bool Info(THDPFrameInfo& Out) const;

  // Size of the decode reduced by 2^Shift in each direction (rounded up), as
  // the codec's thumbnail decode gives it.
  static int64_t ReducedSize(int64_t Size, int Shift) { return (Size + (int64_t{1} << Shift) - 1) >> Shift; }
  // True when the selected frame can be decoded into Target: its own format,
  // or one the codec's format converter reaches.
  bool CanDecodeTo(THDPPixelFormat Target) const;
  // Decodes the selected frame, reduced by 2^Shift (0 for the whole frame, 4
  // for the 1/16 thumbnail), into rows of Target and hands each row, top to
  // bottom, to Row, which returns false to stop. False when the codec fails,
  // has no conversion to Target, or Row stopped.
  bool Decode(THDPPixelFormat Target, int Shift, const std::function<bool(int64_t Row, const uint8_t* Bytes)>& Row);
  // The same, but Row runs in the child process, on each row as the codec
  // gives it: it must write only into memory shared with the child
  // (AlignedAllocShared), which is what the caller gets back. Shared and
  // SharedBytes are the range it writes into (mapped in at once in the
  // child). The child's writes are all this process sees of it.
  bool DecodeRowsInChild(THDPPixelFormat Target, int Shift, void* Shared, size_t SharedBytes,
                     const std::function<bool(int64_t Row, const uint8_t* Bytes)>& Row);

private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// The encoder's property bag. ImageQuality below 0 is not sent (lossless
// unless Lossless or UseCodecOptions say otherwise).
struct THDPEncoderOptions {
  double DpiX = 96.0;
  double DpiY = 96.0;
  double ImageQuality = -1.0;  // 0..1; 1 is lossless
  bool Lossless = false;
  bool UseCodecOptions = false;  // then the five below are used as given
  uint8_t Quality = 1;           // quantizer 1..255 (1 lossless)
  uint8_t Overlap = 1;           // 0..2
  uint8_t Subsampling = 3;       // 0 gray, 1 4:2:0, 2 4:2:2, 3 4:4:4
  uint16_t HorizontalTileSlices = 0;
  uint16_t VerticalTileSlices = 0;
  bool FrequencyOrder = true;
};

class THDPEncoder {
public:
  // Writes one frame of Width x Height pixels of Format (BlackWhite, Gray8,
  // Gray16, BGR24, RGB48 or CMYK32) at the stream's position. FillRow fills
  // row Row (top to bottom) of the given bytes; false from it stops. False on
  // any codec failure, a short write, or when FillRow stopped.
  static bool Encode(TStream& Stream, THDPPixelFormat Format, int64_t Width, int64_t Height,
                     const THDPEncoderOptions& Options, const std::function<bool(int64_t Row, uint8_t* Bytes)>& FillRow);
};
