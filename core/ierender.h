// Row rendering: a rectangle of a TIEBitmap of any pixel format, scaled, into
// a rectangle of a 24-bit destination, through its alpha plane and an opacity,
// with the layer adjustments (contrast, channel offsets, value range) and the
// blend operations. The views paint images and layers this way, and
// thumbnails and previews are made by it.
#pragma once
#include <cstdint>
#include <vector>

#include "core/iebitmap.h"
#include "core/zodizevi.h"

// How a source pixel combines with the destination pixel (0 copy ... 42; any
// other value leaves the destination unchanged). The numbers are stored in
// layer and object files.
using TIEBlendOperation = uint8_t;

// S and D are pixels in blue, green, red order; D changes in place. DestRow is
// the destination row (operations 41 and 42 interleave rows).
void IEBlendPixel(const uint8_t* S, uint8_t* D, TIEBlendOperation Operation, int32_t DestRow);

// The cosine table of blend operation 29, built by the family start-up.
void IEInitBlendTables();

// The mix of unadjusted 24-bit pixels by opacity and alpha: n pixels of
// values (blue, green, red) over dst, each with the weight
// w = min(opacity, alpha[k]) (opacity alone when alpha is nullptr), 255
// counting as 256, every byte becoming (dst * (256 - w) + value * w) >> 8.
// Kernel picks an instruction set (Best: the widest the processor has);
// false, with nothing written, when the processor lacks the one asked for.
enum class TIERenderMixKernel { Best, Scalar, Ssse3, Avx2 };
bool IERenderMixRow(uint8_t* dst, const uint8_t* values, const uint8_t* alpha, int32_t opacity, int64_t n,
                    TIERenderMixKernel kernel = TIERenderMixKernel::Best);

// Caches a caller may keep between calls that draw the same geometry: the
// destination's row addresses, the column map and the row map (source column
// and row of each drawn destination column and row). Empty = none yet.
struct TIERenderCaches {
  std::vector<uint8_t*> RowTable;
  std::vector<int32_t> ColumnMap;
  std::vector<int32_t> RowMap;
};

// The resampling routines of the filtered path. The processing unit installs
// them at start-up; without them a filtered draw takes the direct path.
struct TIERenderResamplers {
  // Source (ie24RGB or ie1g) into Target sized as wanted; Target becomes ie24RGB.
  bool (*Resample)(TIEBitmap* Source, TIEBitmap* Target, TResampleFilter Filter) = nullptr;
  // An 8-bit alpha plane.
  bool (*ResampleGray8)(TIEBitmap* Source, TIEBitmap* Target, TResampleFilter Filter) = nullptr;
  // ie1g into ie1g (projection filters) or ie24RGB.
  bool (*Resample1Bit)(TIEBitmap* Source, TIEBitmap* Target, TResampleFilter Filter) = nullptr;
  // Box average of the inclusive source rectangle into the ie24RGB Target.
  bool (*Shrink1BitToGray24)(TIEBitmap* Source, int32_t Left, int32_t Top, int32_t Right, int32_t Bottom,
                             TIEBitmap* Target) = nullptr;
};
extern TIERenderResamplers IERenderResamplers;

// The render core itself is TIEBitmap::RenderToTIEBitmapEx and its three
// companions (core/iebitmap.h).
