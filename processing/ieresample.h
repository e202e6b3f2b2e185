// The resampling engine: the filter kernels, the dispatcher ResampleBitmap
// that picks a routine by filter and pixel format, the two-pass filtered
// engine _ResampleEx (horizontal pass into a work buffer as wide as the output
// and as high as the source, then the vertical pass into the Target) and its
// 8-bit twin ResampleGray8 (gray images and alpha planes).
//
// Output pixel i of a side of n source and m output pixels is centred at
// source position i * (n - 1) / (m - 1), so the first and last pixels of both
// images line up; samples past an edge are mirrored. Each output pixel is a
// weighted sum of a window of source pixels: the weights come from the kernel
// in double precision, are normalised so that each window sums exactly to the
// fixed-point unit, and the sum is divided by the unit truncating (a flat
// image stays exactly flat whatever the factor).
//
// Threads: both passes are split over TResampleHorizThread workers (one per
// processor core, run on the thread pool's parked threads) by rows; every
// split gives the same bytes. The progress event is always called on the
// calling thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieevents.h"
#include "core/zodizevi.h"
#include "platform/base/threads.h"

class TIEMask;
struct TResampleEngine;

// ---- Kernels (t = |x|; 0 outside the ranges named) ----
double TriangleKernel(double x);   // t < 1: 1 - t
double HermiteKernel(double x);    // t < 1: (2t - 3) t^2 + 1
double BellKernel(double x);       // t < 0.5: 0.75 - t^2; t < 1.5: 0.5 (t - 1.5)^2
double BSplineKernel(double x);    // cubic B-spline
double SincKernel(double x);       // sin(pi x) / (pi x), 1 at 0
double Lanczos3Kernel(double x);   // t < 3: Sinc(t) Sinc(t / 3)
double MitchellKernel(double x);   // Mitchell-Netravali, B = C = 1/3
double BoxKernel(double x);        // -0.5 < x <= 0.5: 1 (signed x)
double LinearKernel(double x);     // -1 <= x < 0: x + 1; 0 <= x < 1: 1 - x

struct TResampleKernel {
  double (*Kernel)(double);
  double Support;  // radius in source pixels at a factor of 1
};
// Entries 1..8 are the kernels of rfTriangle..rfLinear; entry 0 is empty.
extern const TResampleKernel ResampleKernelTable[9];

// ---- Contribution lists ----
// The weights of one pass: for each output column (or row) a window of
// consecutive source pixels First .. First + Count - 1, all inside the source
// (the mirrored samples are folded onto the pixels they repeat). Weights are
// fixed point with Unit = 1 << UnitBits and each window sums exactly to Unit:
// 16-bit weights with a 2^14 unit for windows of up to 32 pixels, 32-bit
// weights with a 2^30 unit (64-bit sums) for longer windows and for 16-bit
// samples, so the error of a window never grows with the factor.
struct TResampleContribList {
  int32_t First = 0;
  int32_t Count = 0;
};
struct TResampleContribs {
  int32_t OutputLength = 0;
  int32_t UnitBits = 14;
  bool Wide = false;  // 32-bit weights in Weights32, else 16-bit in Weights16
  int32_t Stride = 0;  // weights per list, a multiple of 8 (zero padding)
  std::vector<TResampleContribList> Lists;
  std::vector<int16_t> Weights16;  // OutputLength x Stride
  std::vector<int32_t> Weights32;
  const int16_t* W16(int32_t i) const { return Weights16.data() + static_cast<int64_t>(i) * Stride; }
  const int32_t* W32(int32_t i) const { return Weights32.data() + static_cast<int64_t>(i) * Stride; }
  // The weight of entry k of list i as a value of the unit.
  int64_t Weight(int32_t i, int32_t k) const { return Wide ? W32(i)[k] : W16(i)[k]; }
};
// Builds the lists for sourceLength -> outputLength with a kernel filter
// (rfTriangle..rfLinear); wide forces 32-bit weights. False for other filters
// or non-positive lengths. Raises std::bad_alloc when memory runs out.
bool BuildResampleContribs(TResampleContribs& out, int32_t sourceLength, int32_t outputLength,
                           TResampleFilter filter, bool wide);

// ---- Workers ----
// Threads the engine uses: 0 (the default) takes IEGetProcessorCoreCount();
// tests and benchmarks set a count. A file-backed source or Target always
// works on one thread.
extern std::atomic<int32_t> IEResampleThreadCount;
int32_t IEResampleThreads();
// While one lives, the resamples of the thread that made it run on that
// thread alone: for work whose thread must not wait on others (a window's
// paint: on a busy machine the workers wait for a processor, and the window
// with them). One thread's scopes nest.
class TIEResampleOnThisThread {
public:
  TIEResampleOnThisThread();
  ~TIEResampleOnThisThread();
  TIEResampleOnThisThread(const TIEResampleOnThisThread&) = delete;
  TIEResampleOnThisThread& operator=(const TIEResampleOnThisThread&) = delete;

private:
  bool fSaved;
};

// The widest vector instructions the passes use when the processor has them:
// 2 AVX2, 1 SSE2/SSSE3, 0 none (tests compare the forms; each gives the same bytes).
extern std::atomic<int32_t> IEResampleVectorLevel;

// The rows a worker takes: with u = rows div threads, workers 0 .. threads - 2
// take u rows each in order and the last one the rest.
struct TResampleRowBand {
  int32_t First = 0;
  int32_t Count = 0;
};
std::vector<TResampleRowBand> ResampleSplitRows(int32_t rows, int32_t threads);

// What every worker receives by copy.
struct TResampleHorizParams {
  int32_t ThreadCount = 1;
  int32_t OutputWidth = 0;
  const TResampleContribs* Contribs = nullptr;  // the pass's lists
  TResampleEngine* Engine = nullptr;            // source rows, work buffer, progress
  double ProgressFactor = 0;
  bool Vertical = false;  // the worker runs the vertical pass on its output rows
};

// One band of rows of a pass. Created suspended and handed to a TIEThreadPool,
// which runs it on a parked thread; worker 0 publishes the horizontal pass's
// progress for the calling thread to report.
class TResampleHorizThread : public TThread {
public:
  TResampleHorizThread(int32_t firstRow, int32_t rowCount, const TResampleHorizParams& params, int32_t index);

  TResampleHorizParams Params;
  int32_t FirstRow;
  int32_t RowCount;
  int32_t Index;

protected:
  void Execute() override;
};

// ---- Routines ----
// The dispatcher; the Target already has its final size. Same sizes copy the
// source; rfNone is nearest neighbour in any format; a 1-bit source goes to
// the 1-bit routines; every other source to _ResampleEx. A source alpha plane
// is resampled into the Target's with the same filter, Full copied. False
// when nothing could be written (a buffer that could not be had, an empty
// side, a format the Target cannot take).
bool ResampleBitmap(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TResampleFilter FilterType, TObject* Sender,
                    const TIEProgressEvent& OnProgress);
// The engine for every source format but 1-bit. ie24RGB stays ie24RGB; ie8g
// goes to ResampleGray8; ie16g and ieRGB48 keep their format and 16 bits when
// the Target has their format; every other format (or a 16-bit source into a
// Target of another format) is resampled as ie24RGB and the Target becomes
// ie24RGB. A 1 x 1 source fills the Target with its pixel.
bool _ResampleEx(TIEBaseBitmap* Source, TIEBaseBitmap* Target, TResampleFilter FilterType, TObject* Sender,
                 const TIEProgressEvent& OnProgress);
// The 8-bit gray engine (gray images, alpha planes); no progress. The
// non-kernel filters go to the 8-bit linear resampler.
bool ResampleGray8(TIEBitmap* Source, TIEBitmap* Target, TResampleFilter FilterType);

// ---- Internal entry for the 1-bit and other routines beside this file ----
// The two-pass engine over rows that the caller supplies. sourceRow returns
// the samples of source row y (sampleBytes 1 or 2, channels interleaved); it
// may fill scratch (one per worker) and is called from workers unless
// sourceOnOneThread. targetRow returns where output row j goes (dw x channels
// samples); it is called on the calling thread, or from workers when
// targetThreadSafe. False when a buffer could not be had (nothing written).
struct TResampleRows {
  int32_t SourceWidth = 0, SourceHeight = 0, OutputWidth = 0, OutputHeight = 0;
  int32_t Channels = 3;
  int32_t SampleBytes = 1;
  std::function<const uint8_t*(int32_t y, std::vector<uint8_t>& scratch)> SourceRow;
  bool SourceOnOneThread = false;
  std::function<uint8_t*(int32_t j)> TargetRow;
  bool TargetThreadSafe = false;
  // Optional: called after output row j was written (on the thread that wrote it).
  std::function<void(int32_t j, uint8_t* row)> RowDone;
  // An 8-bit TIEMask work buffer instead of a TIEWorkBitmap (the gray engine).
  bool MaskWorkBuffer = false;
};
bool ResampleTwoPass(const TResampleRows& rows, TResampleFilter filter, TObject* Sender,
                     const TIEProgressEvent& OnProgress);

// Runs body(first, count) over bands of rows: on the engine's workers when
// parallel (and more than one thread is configured), else on the calling
// thread. The body calls rowDone() after each row; the calling thread then
// reports percent(rows done) through OnProgress when it changed (never on a
// worker).
void ResampleRunBands(int32_t rows, bool parallel, const std::function<void(int32_t, int32_t, const std::function<void()>&)>& body,
                      const std::function<int32_t(int32_t)>& percent, TObject* Sender,
                      const TIEProgressEvent& OnProgress);

// Row addresses of a bitmap taken once on the calling thread (memory and
// platform-bitmap storage, safe to share with workers), or fetched one at a
// time for file storage (valid until the next fetch; one thread only).
struct TResampleRowTable {
  explicit TResampleRowTable(TIEBaseBitmap* b);
  TIEBaseBitmap* Bitmap = nullptr;
  bool File = false;
  std::vector<uint8_t*> Rows;
  uint8_t* Row(int32_t y) { return File ? Bitmap->GetScanline(y) : Rows[static_cast<size_t>(y)]; }
};
// Gives a Target of another format that format at its size (TIEBitmap only);
// false when it cannot.
bool ResampleTargetFormat(TIEBaseBitmap* target, TIEPixelFormat format);
