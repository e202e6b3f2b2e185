// Camera raw files (over LibRaw): detection, decoding through the output
// curve, the embedded preview, and the metadata of Canon CRW (CIFF) files.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// True when the decoder identifies the stream; position restored.
bool IsRAWStream(TStream& Stream);

// Reads the camera raw file at the stream's position. With PreviewOnly only the
// record is filled (metadata, camera name, sizes). RAW_UseEmbeddedPreview
// returns the embedded preview (when there is one) without decoding the raw
// data. Failure sets the progress record's abort flag; the metadata read
// before the failure stays in the record.
void ReadRAWStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress);

// Walks the CIFF heaps of a Canon CRW file at the stream's position: texts,
// pixel dimensions, two maker-note records and the smaller JPEG preview (as
// EXIF_Bitmap). 1 when the stream is a CIFF file, else 0 (record untouched).
// Position restored.
int ReadCRWPreview(TStream& Stream, TIOParamsVals& Params);

// Histogram matching of the decoded image to its embedded thumbnail
// (RAW_AutoAdjustColors). The operation lives in the processing unit, which
// installs it at start-up; while it is null the colours are left as decoded.
using TIERawMatchHistogram = void (*)(TIEBitmap* reference, TIEBitmap* target);
extern TIERawMatchHistogram IERawMatchHistogram;

// ---- The output stage, exposed for tests ----

// Off, the output stage keeps to plain code where the processor has vector
// instructions (the results are the same; tests compare the two).
extern std::atomic<bool> IERawOutputStageSimd;

// Number of bins of the brightness histogram.
constexpr int IERawHistogramBins = 8192;

struct TIERawCurveParams {
  double Gamma = 0.6;
  double Bright = 1.0;
  double RedScale = 1.0;
  double BlueScale = 1.0;
  double WhiteFraction = 0.01;  // 0.005 for FUJIFILM
  bool Sixteen = false;         // ieRGB48 output, else ie24RGB
};

// The white point: going down from the top bin, the first bin at which the
// running sum exceeds perc, times 16; 1.0 when that is bin 0.
double IERawWhitePoint(const int64_t* histogram, int64_t perc);

// Hands the block of the decoder's image over to the output bitmap once the
// output rows are written over it: cuts it to `bytes`, returns its address
// (it may move; the contents stay) and sets release to what frees it.
using TIERawHandOver = std::function<void*(size_t bytes, std::function<void()>& release)>;

// Turns the decoder's linear 16-bit RGB (4 words per pixel, the fourth free)
// into Out: red and blue scaled, brightness m = sqrt(r² + g² + b²) stored as
// the fourth word (clipped to 65535), the histogram of min(m >> 4, 8191), the
// white point, the gamma curve indexed by m, and the border cut on every side.
// With handOver, an output that would live in memory is written over the
// image itself (rows from the top) and Out takes the image's block; else it
// gets a block of its own. False (Out untouched) when the result would be
// empty or cannot be allocated.
bool IERawOutputStage(uint16_t (*image)[4], int32_t width, int32_t height, int32_t border,
                      const TIERawCurveParams& curve, TIEBitmap& Out, const TIERawHandOver& handOver = {});
