// HD Photo (JPEG XR) through the platform's imaging codec.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;
class THDPDecoder;

// Opens the platform's decoder on a stream and moves one frame into a bitmap.
// Only file type 29 (HD Photo) has a codec here.
class TIEWICReader {
public:
  TIEWICReader();
  ~TIEWICReader();
  // Reads the container at the stream's position; the stream is not owned.
  bool Open(TStream& Stream, int FileType);
  // 0 when not open.
  int FrameCount() const;
  // Frame Index into Bitmap (see ReadHDPStream for the formats). With
  // Params, their fields are filled; a null Bitmap (or ParamsOnly) reads the
  // header only. False when the frame cannot be read or the reader was
  // stopped through Progress.
  bool ReadFrame(int Index, TIEBitmap* Bitmap, TIOProgressRecord& Progress, TIOParamsVals* Params,
                 bool ParamsOnly = false);
  int64_t FrameWidth() const;
  int64_t FrameHeight() const;
  void Close();

private:
  std::unique_ptr<THDPDecoder> decoder_;
  TStream* stream_ = nullptr;
  int64_t start_ = 0;
};

// Writes one frame through the platform's encoder with the options below.
class TIEWICWriter {
public:
  double DpiX;  // the default resolution until Params give one
  double DpiY;
  double ImageQuality = -1.0;        // below 0: not sent
  double CompressionQuality = -1.0;  // below 0: not sent (no HD Photo meaning)
  bool Lossless = false;
  bool UseCodecOptions = false;
  uint8_t Quality = 1;
  uint8_t Overlap = 1;
  uint8_t Subsampling = 3;
  uint16_t HorizontalTileSlices = 0;
  uint16_t VerticalTileSlices = 0;
  bool FrequencyOrder = true;
  uint8_t TIFFCompression = 1;  // no meaning for HD Photo

  TIEWICWriter();
  // Writes at the stream's position; the stream is not owned.
  bool Open(TStream& Stream, int FileType);
  // ie1g, ie8g, ie16g, ie24RGB, ieCMYK and ieRGB48 are written as they are;
  // other formats from an ie24RGB copy. False on any failure (a short write
  // included).
  bool WriteFrame(TIEBitmap& Bitmap, TIOParamsVals* Params, TIOProgressRecord& Progress);
  void Close();

private:
  TStream* stream_ = nullptr;
};

// Reads the frame Params.ImageIndex: ie1g for black-and-white frames and
// ie24RGB for the rest, or with Params.IsNativePixelFormat the file's own
// ie8g, ie16g, ieRGB48 or ieCMYK; Params.UseEmbeddedThumbnail gives the
// codec's 1/16 reduction. Like every reader it accepts a null Bitmap with
// PreviewOnly and then touches no pixels; PreviewOnly reads the header only.
void ReadHDPStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress);
// Writes the bitmap (lossless with HDP_Lossless or an HDP_ImageQuality of 1)
// and, when the record has EXIF data, its EXIF tags into the written file.
void WriteHDPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
// Number of frames; 0 when the file is not HD Photo.
int HDPFrameCount(const std::string& FileName);
// True when the build has the HD Photo codec (fixed at build time).
bool IEWICAvailable();
