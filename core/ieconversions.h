// Colour reduction: the ordered dither and threshold reducers to 1 bit, the
// threshold rules (a value, the gray of the mean colour, maximum entropy), the
// gray histogram and mean colour they use, the two-colour test of the 1-bit
// file writers, the nearest palette entry, the row converter between bit
// depths, the 1-bit to 24-bit expansion of platform bitmaps and bit inversion.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/ieutils.h"
#include "core/zodizevi.h"

class TIEBitmap;
class TBitmap;
struct TIOProgressRecord;

// Threshold of the pixel in column x and row y: OrderedDitherMatrix[x mod 8][y mod 8].
extern const int32_t OrderedDitherMatrix[8][8];

// Threshold values of ConvertTo1BitThreshold.
constexpr int32_t IEThresholdMaxEntropy = -2;
constexpr int32_t IEThresholdMeanGray = -1;

// The gray of a colour with the process gray weights.
inline int32_t IEGrayOf(int32_t r, int32_t g, int32_t b) {
  return static_cast<int32_t>(IEDiv(int64_t{r} * IEGrayWeightRed + int64_t{g} * IEGrayWeightGreen +
                                        int64_t{b} * IEGrayWeightBlue,
                                    100));
}

// A real gray 0..1 scaled to 0..scale, truncated; outside 0..1 (NaN too) clamped.
inline int32_t IEScaleUnitFloat(float f, int32_t scale) {
  if (!(f > 0.0f)) return 0;
  if (f >= 1.0f) return scale;
  return static_cast<int32_t>(static_cast<double>(f) * scale);
}

// Row y of bitmap (any format but ieNull) as Width colours on the 0..255
// scale: ie1g 0 or 255; ie8p its palette entry; ie16g and ieRGB48 the high
// bytes; ie32f Trunc(f * 255) clamped; ieCMYK through CMYKToRGB; ieCIELab
// through IECIELabToRGB; ie32RGB its first three bytes. False when the row
// cannot be read or the format has no conversion here.
bool IERowToRGB(TIEBitmap* bitmap, const uint8_t* row, TRGB* out);

// Entry b: the eight pixels of the 1-bit byte b as 24-bit pixels, most
// significant bit first, white (255, 255, 255) for a set bit, else black.
// Built by the processing unit's start-up.
extern uint8_t OneBitExpansionTable[256][24];
void BuildOneBitExpansionTable();

// In place, ie24RGB only (false and unchanged otherwise): the image becomes
// ie1g by the ordered dither (a pixel with all channels at least 251 stays
// white) or by ConvertTo1BitThreshold with threshold. The alpha plane is dropped.
bool Dither24To1Bit(TIEBitmap* bitmap, TIOProgressRecord* progress = nullptr);
bool Threshold24To1Bit(TIEBitmap* bitmap, int32_t threshold, TIOProgressRecord* progress = nullptr);

// Fills destination (ie1g, the size of source) from source in any format:
// a pixel is 1 (white) when the gray of its colour is at least t. t is
// threshold itself, the gray of MeanColor for IEThresholdMeanGray, or the
// maximum-entropy split of GrayHistogram for IEThresholdMaxEntropy (with a
// single gray value every pixel becomes 1). An ie1g source is copied. False
// (nothing written) when the bitmaps do not fit or the source cannot be read.
bool ConvertTo1BitThreshold(TIEBitmap* source, TIEBitmap* destination, int32_t threshold,
                            TIOProgressRecord* progress = nullptr);
// The maximum-entropy threshold of a 256-level histogram: the i in 1..255
// whose split has the greatest psi (first on ties); -2 when no split has
// pixels on both sides.
int32_t IEMaxEntropyThreshold(const int32_t counts[256]);

// One counter per pixel: ie1g counters 0 and 1 only, other formats the gray
// (0..255) of the pixel's colour as IERowToRGB reads it.
void GrayHistogram(TIEBitmap* bitmap, int32_t counts[256]);
// Mean colour: per row the sums divided by the width, the totals by the
// height (integer divisions). 0, 0, 0 for an empty image.
void MeanColor(TIEBitmap* bitmap, int32_t& red, int32_t& green, int32_t& blue);

// For an image of one or two colours: a new ie1g image where bit 0 is the
// darker colour (color0) and bit 1 the other (color1); an image of one colour
// has every bit 0 and that colour in both. nullptr for more than two.
std::unique_ptr<TIEBitmap> TwoColorsTo1Bit(TIEBitmap* bitmap, TRGB& color0, TRGB& color1);

// For an image whose visible colours number at most available: those colours
// in order of first appearance (palette) and one entry index per pixel, row
// after row (indexes, width * height). Pixels whose alpha (row y of it from
// alphaRow, when given) is below 255 are not counted and get index 0, for a caller that
// keeps an entry of its own for them. False when more colours show (palette
// and indexes then hold nothing of use). Writers of palette formats use it so
// an image that fits their table is written with exactly its colours.
bool IEExactPalette(TIEBitmap* bitmap, const std::function<const uint8_t*(int32_t y)>& alphaRow, int available,
                    std::vector<TRGB>& palette, std::vector<uint8_t>& indexes);

// Index of the entry nearest to color (packed red << 16 | green << 8 | blue)
// by the sum of channel differences; the lowest of equal entries; 0 when empty.
int32_t NearestPaletteIndex(const TRGB* palette, int32_t count, uint32_t color);

// The value of colour c (a TColor; system colours resolved) in bitmap's
// pixel format, as TIEBitmap::Fill and FillRect take it: the colour itself for
// the colour formats, its gray by the gray weights for ie8g (x 257 for ie16g,
// / 255 for ie32f), the nearest palette entry for ie8p, and for ie1g 1 when
// all three of red, green and blue are non-zero, else 0.
double IEColorToPixelValue(TIEBitmap* bitmap, uint32_t c);

class TIEQuantizer;
// One row of n pixels from sourceBits (1, 4, 8, 24, 32) to destinationBits
// (1, 4, 8, 24); 24-bit sources to 4 or 8 bits go through quantizer (which
// must then be given). Palette lookups past paletteCount read black. 4-bit
// results are ORed into the destination, which must arrive zeroed. Returns
// the destination row length (0, nothing written, for other pairs).
int32_t ConvertRowBitDepth(const uint8_t* source, uint8_t* destination, int32_t sourceBits, TIEQuantizer* quantizer,
                           const TRGB* palette, int32_t paletteCount, int32_t n, int32_t destinationBits);

// destination becomes a pf24bit copy of the pf1bit source, each pixel the
// source colour table's entry for its bit. False (destination unchanged)
// for a source that is not 1-bit.
bool TBitmap1BitTo24Bit(TBitmap* source, TBitmap* destination, TIOProgressRecord* progress = nullptr);

// Bitwise NOT of n bytes.
void InvertBuffer(void* address, int64_t n);
// Bitwise NOT of every byte of every row of an ie1g image (others unchanged).
void InvertBits(TIEBitmap* bitmap);

// Every pixel of an ie24RGB image becomes its quantizer entry (at most n
// colours, n taken within 1..256 by the quantizer); the entries go to
// palette when given (it must hold 256). False and unchanged for other formats.
bool QuantizeInPlace(TIEBitmap* bitmap, int32_t n, TRGB* palette = nullptr, TIOProgressRecord* progress = nullptr);
