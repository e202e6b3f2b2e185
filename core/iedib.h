// Pixels between the image model and device-independent bitmaps: packed DIBs
// (header, colour table or masks, rows) and YUV video frames into a TIEBitmap,
// a TIEBitmap rectangle out to a new packed DIB, and the row and
// platform-bitmap helpers around them.
//
// A packed DIB is the bytes of a BMP file without its 14-byte file header:
// a BITMAPINFOHEADER (40 bytes or longer), the colour table or the three
// bit-field masks, then the rows, bottom-up unless the height is negative,
// each padded to a multiple of 4 bytes. The "global memory handle" of the
// clipboard and printing interfaces is here an owned, zero-filled byte block
// (std::vector<uint8_t>); an empty block means no DIB.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TBitmap;
class TIEBitmap;

// ---- Bit runs (1-bit rows) ----

// Copies bitCount bits, most significant bit first, from source (starting at
// sourceBitOffset) to destination (starting at destBitOffset). Bits of the
// destination outside the run stay as they were. sourceByteLength bounds the
// source: bits past it are not read (the run is shortened). Nothing when the
// count is below 1 or an offset is negative.
void CopyBitRun(uint8_t* destination, const uint8_t* source, int64_t destBitOffset, int64_t sourceByteLength,
                int64_t bitCount, int64_t sourceBitOffset);
// The same one bit at a time, without a source bound.
void CopyBitRunBitwise(uint8_t* destination, const uint8_t* source, int64_t destBitOffset, int64_t bitCount,
                       int64_t sourceBitOffset);

// ---- Platform bitmaps ----

// Makes destination a copy of source: size, pixel format, pixels and colour
// table. A source without width or height leaves destination 1 x 1 in the
// source's pixel format.
void CopyTBitmapSameFormat(TBitmap* source, TBitmap* destination);
// A new platform bitmap holding a deep copy of source (colour table included);
// nullptr for a null source.
std::unique_ptr<TBitmap> CloneTBitmap(TBitmap* source);

// ---- Byte-order swaps of pixels ----

// Copies n 3-byte pixels from source to destination, exchanging the first and
// third byte of each (blue-green-red to red-green-blue and back).
void CopyBGRToRGB(void* destination, const void* source, int64_t n);
// Exchanges the first and third byte of n 3-byte pixels in place.
void SwapRGBInPlace(void* pixels, int64_t n);
// The same exchange, count last.
void SwapRGBBytes(void* pixels, int64_t n);
// Exchanges the first and third 16-bit word of n 6-byte pixels in place.
void SwapRGB48InPlace(void* pixels, int64_t n);

// ---- Run-length coded rows (RLE8, RLE4) ----

// Decodes run-length data of a DIB or BMP file into one index byte per pixel.
// bits is 8 (RLE8) or 4 (RLE4, two pixels per byte, high nibble first). The
// index of pixel (x, row) goes to indices[row * indexRowLen + x], row 0 being
// the image's top row; the data's first row is the bottom row (row height - 1)
// unless topDown. Runs, literals, end of line, delta moves (dy rows on in the
// data's row order) and end of bitmap follow the DIB rules; pixels at or past
// the width are dropped, literal groups are padded to 16 bits, and decoding
// ends at end of bitmap, at the end of the data, or when the rows run out.
// Pixels the data never reaches keep their previous value. When rowDone is
// set it is called with the number of data rows finished after each end of
// line; returning false ends decoding. Returns true when the picture is
// complete: decoding ended at an end-of-bitmap code, or an end of line or a
// delta moved past the last row; false when the data ran out first, or
// rowDone ended it.
bool IEDecodeRLE(const uint8_t* data, int64_t length, int32_t width, int32_t height, int32_t bits, bool topDown,
                 uint8_t* indices, int64_t indexRowLen, const std::function<bool(int32_t)>& rowDone = {});

// ---- Packed DIBs and video frames into a TIEBitmap ----

// FourCC code of a compression value (first character in the low byte).
constexpr uint32_t IEFourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// Reads a packed DIB of `length` bytes at dib into bitmap: ie1g for 1-bit DIBs,
// ie24RGB for every other one. When bits is given, the rows (or the video
// frame) are taken from there (bitsLength bytes) instead of after the header
// and colour table.
//
// Compression 0 (uncompressed), 1 (RLE8), 2 (RLE4) and 3 (bit fields) take
// 1-, 4-, 8-, 16-, 24- or 32-bit rows; a negative height is a top-down DIB.
// 1-bit pixels follow their colour table (the brighter entry is white).
// Indexes beyond the colour table read black. 16- and 32-bit pixels take their
// channels through the masks (compression 3) or as 5-5-5 and B, G, R, X bytes
// (compression 0); the fourth byte is dropped.
// Any other compression value is a YUV FourCC video frame: I420, IYUV, YV12,
// YVU9, YUY2, YUNV, UYVY, UYNV, cyuv, YVYU, IYU1, IYU2, Y41P, Y211, CLJR.
// Packed rows hold whole groups (a 7-pixel YUY2 row is 16 bytes); chroma
// planes are ceil(w/2) x ceil(h/2) (ceil(w/4) x ceil(h/4) for YVU9). Frames
// fill top-down except Y41P and cyuv, which fill bottom-up.
//
// Returns the DIB's bit count. A DIB whose header, sizes, colour table, rows or
// frame do not fit the given bytes, or whose bit count, compression or size
// is not one of the above, or that the pixel limit or memory refuses, gives 0
// and leaves the bitmap empty.
int32_t DIBToIEBitmap(const void* dib, int64_t length, TIEBitmap* bitmap, const void* bits = nullptr,
                      int64_t bitsLength = 0);
// The same for a block (as _CopyBitmaptoDIBEx and the clipboard give).
int32_t DIBToIEBitmap(const std::vector<uint8_t>& block, TIEBitmap* bitmap, const void* bits = nullptr,
                      int64_t bitsLength = 0);

// ---- A TIEBitmap out to a packed DIB ----

// A new packed DIB of the rectangle x1..x2 - 1, y1..y2 - 1 of bitmap (x2 or y2
// of 0 mean the width or height), clipped to the bitmap, bottom-up, with x dpi
// and y dpi as pixels per metre. ie1g gives a 1-bit DIB (table black, white),
// ie8g and ie8p an 8-bit DIB with the gray ramp or the palette (256 entries),
// ie24RGB a 24-bit DIB. The block is zero-filled (header fields not set, table
// entries past a short palette, row padding, 4 spare bytes at the end). Empty (no DIB) for an empty
// rectangle, a bitmap without pixels, or a pixel format other than these four.
std::vector<uint8_t> _CopyBitmaptoDIBEx(TIEBitmap* bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                        int32_t xdpi, int32_t ydpi);

// ---- Pictures of TIFF image annotations ("OiDIB" blocks) ----

// Decoder and encoder in the shapes the annotation model's DIB seam takes:
// a packed DIB of `length` bytes into image (false when refused), and image
// out to a packed DIB with the resolution (false when no DIB can be made).
bool IEAnnotDIBDecode(const uint8_t* dib, int64_t length, TIEBitmap& image);
bool IEAnnotDIBEncode(TIEBitmap& image, int32_t dpiX, int32_t dpiY, std::vector<uint8_t>& dib);
// Installs the two as the annotation model's DIB decoder and encoder (called
// from the family's start-up, never from a static initialiser).
void IEInstallAnnotDIBCodec();
