// Device-independent bitmaps on a canvas: the stand-ins for the platform's
// stretched DIB drawing, its DrawDib video-drawing library, and the drawing
// context over a DIB section's memory.
//
// A packed DIB is a BITMAPINFOHEADER (40 bytes or longer), the colour table,
// then the rows, bottom-up unless the height is negative, each padded to a
// multiple of 4 bytes. Pixels are wrapped, never copied, for drawing: 1-bit
// and 8-bit rows with their colour table, 24-bit rows as blue, green, red,
// 32-bit rows as blue, green, red, unused. Scaling never smooths (each
// destination pixel shows one source pixel).
#pragma once
#include <cstdint>
#include <memory>

class TCanvas;
class QImage;

// The parts of a packed DIB that drawing needs, checked against its length.
struct TDIBLayout {
  int32_t Width = 0;
  int32_t Height = 0;  // rows, positive
  bool BottomUp = true;
  int32_t BitCount = 0;
  int32_t Colors = 0;        // colour-table entries
  const uint8_t* Table = nullptr;  // Colors x 4 bytes (blue, green, red, 0)
  int64_t RowLen = 0;
  int64_t BitsOffset = 0;    // from the header's start
};

// Reads and checks the header at dib (length bytes, or -1 when the rows are
// elsewhere and only the header and table must fit). Uncompressed 1-, 4-, 8-,
// 24- and 32-bit DIBs are taken; 16-bit and bit-field DIBs, other
// compressions and sizes beyond 2^31 - 1 bytes are refused (false).
bool IEParseDIBHeader(const uint8_t* dib, int64_t length, TDIBLayout& layout);

// StretchDIBits in COLORONCOLOR mode with SRCCOPY: the source rectangle
// (counted from the picture's top row) of the DIB whose header and table are
// at info and whose rows are at bits (bitsLength bytes), stretched into the
// destination rectangle of the canvas. Rows the block does not hold are not
// read: nothing is drawn when the rows do not fit. Returns the rows drawn
// (the source height), 0 when nothing was drawn.
int32_t IEStretchDIBits(TCanvas* canvas, int32_t destX, int32_t destY, int32_t destWidth, int32_t destHeight,
                        int32_t srcX, int32_t srcY, int32_t srcWidth, int32_t srcHeight, const uint8_t* bits,
                        int64_t bitsLength, const uint8_t* info, int64_t infoLength);

// The DrawDib library: a handle object per open; draw stretches like
// IEStretchDIBits (a destination width or height of -1 takes the source's, a
// source width or height of -1 the picture's; bits may be null for rows that
// follow the header and table); realize has no palette to realise.
struct TDrawDibHandle;
using HDRAWDIB = TDrawDibHandle*;
HDRAWDIB DrawDibOpen();
bool DrawDibClose(HDRAWDIB hdd);
bool DrawDibDraw(HDRAWDIB hdd, TCanvas* canvas, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                 const uint8_t* header, const void* bits, int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc,
                 uint32_t flags);
uint32_t DrawDibRealize(HDRAWDIB hdd, TCanvas* canvas, bool background);

// A memory drawing context with a DIB section selected into it: a canvas over
// a caller's bottom-up rows (1, 8, 24 or 32 bits, rowLen bytes apart), drawn
// upright: canvas row 0 is the last row in memory. The memory must outlive
// the context and is never freed by it.
class TDIBSectionDC {
public:
  // nullptr for a bit count it cannot draw on or sizes below 1. colors holds
  // colorCount table entries (blue, green, red, 0) for 1 and 8 bits.
  static std::unique_ptr<TDIBSectionDC> Create(uint8_t* bits, int32_t width, int32_t height, int32_t bitCount,
                                               int64_t rowLen, const uint8_t* colors, int32_t colorCount);
  ~TDIBSectionDC();
  TDIBSectionDC(const TDIBSectionDC&) = delete;
  TDIBSectionDC& operator=(const TDIBSectionDC&) = delete;
  TCanvas* Canvas() const { return canvas_.get(); }

private:
  TDIBSectionDC() = default;
  std::unique_ptr<QImage> image_;
  std::unique_ptr<TCanvas> canvas_;
};
