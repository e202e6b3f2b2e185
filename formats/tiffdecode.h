// TIFF pixel decoding, internal to the TIFF reader: a page whose tags are in
// TTIFFVars becomes bitmap rows and an alpha mask, for strips and tiles,
// chunky and planar data, every compression the family reads and the
// photometric forms of the reader.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/iefiletypes.h"
#include "core/ieprogress.h"
#include "core/ieutils.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIEMask;
class TIOParamsVals;

// The page being read: its tags, with the reader's defaults.
struct TTIFFVars {
  int32_t ImageWidth = 0;
  int32_t ImageHeight = 0;
  // The page's size when one tile is read (ImageWidth/Height are then the tile's).
  int32_t PageWidth = 0;
  int32_t PageHeight = 0;
  int32_t SamplesPerPixel = 1;
  int32_t BitsPerSample = 1;
  int64_t RowsPerStrip = 0;  // the image height when absent, 0 or -1
  int32_t TileWidth = -1;
  int32_t TileLength = -1;
  int32_t Photometric = 2;
  int32_t PlanarConfig = 1;
  int32_t Orientation = 1;
  int32_t Compression = 1;
  std::vector<uint32_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<TRGB> Palette;  // blue, green, red
  int32_t ResolutionUnit = 2;
  double XResolution = 0, YResolution = 0;
  int32_t Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  uint32_t T4Options = 0, T6Options = 0;
  int32_t FillOrder = 1;
  double XPosition = 0, YPosition = 0;
  int32_t YCbCrSubsampling[2] = {2, 2};
  int32_t JPEGProc = 0;
  uint32_t JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0;
  int32_t ExtraSamples = 0;  // the first value
  int32_t ExtraSamplesCount = 0;
  int32_t ExtraSamplesValues[10] = {};
  int32_t SampleFormat = 1;
  // CIELab pages: the white point's x, y chromaticity (D50 unless the page
  // says otherwise, as Photoshop and libtiff take it).
  double LabWhite[2] = {0.3457, 0.3585};
  TTIFFLZWDecompressProc LZWDecompress = nullptr;
  bool IsIntel = true;
  TStream* Stream = nullptr;
  int64_t BaseOffset = 0;
  TIOParamsVals* Params = nullptr;
  TIEMask* AlphaMask = nullptr;  // filled when given
  bool IgnoreAlpha = false;
  bool NativePixelFormat = false;
  int32_t TileIndex = -1;  // one tile only when 0 or more
  int32_t MaxSide = 0;     // the largest side decoded (0: any), for thumbnails
  // The caller did not clear the bitmap: the tile decoder clears whatever it
  // leaves undecoded (a failure, a cancel) itself.
  bool ClearUndecodedTiles = false;
};

// Bytes of one row of Width pixels of Samples samples of Bits bits, rounded up.
int64_t TIFFRowBytes(int64_t Width, int64_t Samples, int64_t Bits);

// True when the page's layout, compression, photometric form, samples and bits
// can be decoded into a bitmap of Format; Why says what is missing otherwise.
bool TIFFCanDecode(const TTIFFVars& V, TIEPixelFormat Format, std::string* Why = nullptr);

// The page's data can hold its pixels: the bytes of the chunks the decode
// reads (clipped to the stream, never more than the stream holds however
// many chunks share them), expanded as far as the compression can, cover
// the page (or the tile read alone). Checked before the page is allocated,
// so a header claiming a huge page over a few bytes costs nothing.
bool TIFFDataCanHold(const TTIFFVars& V);
// The same check, and then the page's pixels claimed against the current
// load (IEInputClaim): made once per page the read allocates.
bool TIFFClaimPage(const TTIFFVars& V);

// Decodes the page into Bitmap, allocated by the caller at the page's size (the
// tile's size when one tile is read) in Format. Failure (damaged or missing
// data, unsupported forms) sets the abort flag; rows decoded stay.
void TIFFDecodeStrips(TTIFFVars& V, TIEBitmap& Bitmap, TIOProgressRecord& Progress);
void TIFFDecodeTiles(TTIFFVars& V, TIEBitmap& Bitmap, TIOProgressRecord& Progress);
// Old-style JPEG pages (Compression 6, or JPEGInterchangeFormat with JPEGProc
// below 2): allocates Bitmap ie24RGB at the page's size.
void TIFFDecodeOldJpeg(TTIFFVars& V, TIEBitmap& Bitmap, TIOProgressRecord& Progress);

// PackBits: decodes Src into exactly OutLength bytes of Out; returns the source
// bytes used, or -1 when the data end before the output is full.
int64_t TIFFPackBitsDecode(const uint8_t* Src, int64_t SrcLength, uint8_t* Out, int64_t OutLength);
