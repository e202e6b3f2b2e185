// TIEBitmap: the image of the whole imaging family. A rectangle of pixels in one
// of eleven formats, an optional palette (ie8p) and alpha plane, kept in one of
// three places: process memory (one 64-byte-aligned bottom-up block, or
// top-down segments when one block cannot be had), a temporary file, or a
// wrapped platform bitmap. All code reaches pixels a row at a time through
// GetScanline.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/ieutils.h"
#include "core/zodizevi.h"

class TBitmap;
struct TIERenderCaches;
class TCanvas;
class TIEDibbitmap;
class TIEFileBuffer;
class TIEMask;
class TStream;
class TIEBitmapLoan;

// ---- Copy, fill, resize, pixels, alpha plane and raw record: shared types ----
// One ieRGB48 pixel: three 16-bit words, red first.
#pragma pack(push, 1)
struct TRGB48 {
  uint16_t r = 0, g = 0, b = 0;
  bool operator==(const TRGB48&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB48) == 6);
// ---- end of shared types ----

// The rows of an image lent to a reader on another thread (TIEBitmap::LendRows).
class TIEBitmapLoan {
public:
  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  TIEPixelFormat PixelFormat() const { return fFormat; }
  int64_t RowLen() const { return fRowLen; }
  // Calls read(rows, n) once with the addresses of rows first .. first + n - 1
  // (clipped to the image) while the owner waits for any access of its own;
  // false, with read not called, once the loan was called back. Several
  // threads may read at once.
  template <class F>
  bool Read(int32_t first, int32_t count, F&& read) {
    std::shared_lock<std::shared_mutex> g(fLock);
    if (fRecalled) return false;
    first = std::max(0, first);
    const int32_t n = std::min(fHeight, first + count) - first;
    if (n > 0) read(fRows.data() + first, n);
    return true;
  }
  bool Recalled() {
    std::shared_lock<std::shared_mutex> g(fLock);
    return fRecalled;
  }

private:
  friend class TIEBitmap;
  std::shared_mutex fLock;
  bool fRecalled = false;
  std::vector<const uint8_t*> fRows;
  int32_t fWidth = 0, fHeight = 0;
  int64_t fRowLen = 0;
  TIEPixelFormat fFormat = ieNull;
};

enum TIELocation : uint8_t { ieMemory = 0, ieFile = 1, ieTBitmap = 2 };

// AccessMode bits.
enum : uint8_t { iemRead = 1, iemWrite = 2, iemReadWrite = 3 };

// The row interface shared by TIEBitmap and the DIB bitmaps.
class TIEBaseBitmap {
public:
  // 1 rows are read, 2 rows are written.
  uint8_t AccessMode = 0;

  virtual ~TIEBaseBitmap() = default;
  // Address of the first byte of a row (nullptr outside 0..height - 1).
  virtual uint8_t* GetScanline(int32_t row) = 0;
  virtual int32_t GetBitCount() = 0;
  virtual int32_t GetHeight() = 0;
  virtual int32_t GetWidth() = 0;
  virtual TIEPixelFormat GetPixelFormat() = 0;
  // Bytes per row, alignment bytes included.
  virtual int64_t GetRowLen() = 0;
  // PaletteLen consecutive TRGB entries, nullptr when none.
  virtual TRGB* GetPalette() = 0;
  // One entry; black outside 0..PaletteLen - 1.
  virtual TRGB GetPaletteColor(int32_t index) = 0;
  // One entry from packed RGB (blue bits 0-7, green 8-15, red 16-23); ignored
  // outside 0..PaletteLen - 1.
  virtual void SetPaletteColor(int32_t index, uint32_t color) = 0;
  virtual int32_t GetPaletteLen() = 0;
  virtual bool Allocate(int32_t width, int32_t height, TIEPixelFormat format) = 0;
  virtual void Assign(TIEBaseBitmap* source) = 0;
  virtual void CopyPaletteTo(TIEBaseBitmap* destination) = 0;
};

// Process-wide storage settings.
// When not -1, every new bitmap takes it as its FileThreshold.
extern std::atomic<int64_t> IEFileThresholdOverride;
// When memory runs out, Allocate moves the pixels to a temporary file.
extern std::atomic<bool> IEFileFallback;
// When one block cannot be had, Allocate tries segments.
extern std::atomic<bool> IESegmentFallback;

class TIEBitmap : public TIEBaseBitmap {
public:
  TIEBitmap();
  // CreateSized.
  TIEBitmap(int32_t width, int32_t height, TIEPixelFormat format);
  ~TIEBitmap() override;
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  // A new ie8g alpha plane filled with 255 (Full); ieTBitmap becomes ieMemory.
  static std::unique_ptr<TIEBitmap> CreateAsAlphaChannel(int32_t width, int32_t height, TIELocation location);

  // ---- Plain settings ----
  // Byte size of the pixels above which storage goes to a temporary file.
  int64_t FileThreshold = 0;
  // Conversions to ie1g: 0 ordered dither, 1 threshold.
  uint8_t DitherMethod = 1;
  // Colours asked of the quantizer when converting to ie8p.
  int32_t PaletteColorCount = 256;
  // Range used to stretch ie16g to 8 bits; 0, 0 = none.
  double ValueMin = 0, ValueMax = 0;
  // Rendering adjustments.
  int32_t ChannelOffsets[4] = {0, 0, 0, 0};
  int32_t ForceAdjust = 0;
  int32_t Contrast = 0;
  // How a memory block is obtained: 0 heap, 1 IEGlobalAlloc, 2 IEAllocMemBlock.
  uint8_t MemoryKind = 2;
  // Forces the next Allocate to reallocate even for the same size and format.
  bool NeedsRealloc = true;
  // The view layer an undo copy came from (undo stacks only).
  int32_t LayerIndex = 0;
  // Every value of this (alpha) bitmap is known to be 255.
  bool Full = false;
  // This bitmap is the alpha plane of another.
  bool IsAlpha = false;

  // ---- Row access ----
  uint8_t* GetScanline(int32_t row) override;
  // A row address that stays valid until UnlockScanline(row), also for
  // file-backed images; safe for workers holding different rows.
  uint8_t* LockScanline(int32_t row);
  void UnlockScanline(int32_t row);
  // Of an ie24RGB image, rows as TRGB.
  TRGB* GetRGBRow(int32_t row) { return reinterpret_cast<TRGB*>(GetScanline(row)); }

  // ---- Geometry and format (synchronised with a wrapped platform bitmap) ----
  int32_t GetBitCount() override;
  int32_t GetHeight() override;
  int32_t GetWidth() override;
  TIEPixelFormat GetPixelFormat() override;
  int64_t GetRowLen() override;
  int32_t GetChannelCount();
  int32_t Width() { return GetWidth(); }
  int32_t Height() { return GetHeight(); }
  TIEPixelFormat PixelFormat() { return GetPixelFormat(); }
  int32_t BitCount() { return GetBitCount(); }
  int32_t ChannelCount() { return GetChannelCount(); }
  int64_t RowLen() { return GetRowLen(); }
  bool IsEmpty();

  // ---- Palette ----
  TRGB* GetPalette() override;
  TRGB GetPaletteColor(int32_t index) override;
  void SetPaletteColor(int32_t index, uint32_t color) override;
  int32_t GetPaletteLen() override;
  void CopyPaletteTo(TIEBaseBitmap* destination) override;
  // Writes the palette into the platform bitmap's colour table (ieTBitmap only).
  void UpdateTBitmapPalette();
  // Palette entries 0.. from an 8-bit platform bitmap's colour table (ie8p only).
  void CopyColorTableFrom(const TBitmap& bitmap);

  // ---- Storage ----
  bool Allocate(int32_t width, int32_t height, TIEPixelFormat format) override;
  // Releases pixels, palette, file and (when asked) the alpha plane. Keeps
  // PixelFormat and Location.
  void FreeImage(bool withAlpha);
  TIELocation Location() const { return fLocation; }
  // Moves the image to another storage. False (and the image left where and as
  // it was) when the location cannot hold it: ie32f, ieCMYK, ieRGB48 and
  // ieCIELab cannot live in a platform bitmap; ie16g goes there as ie8g.
  bool SetLocation(TIELocation location);
  int32_t RowAlignment() const { return fRowAlignment; }
  // Row alignment in bits: 8, 16 or 32 (other values are ignored). Applies to
  // memory storage only; in a file or platform bitmap it stays as it was.
  void SetRowAlignment(int32_t bits);
  // Hands the whole image to destination; this bitmap is left empty.
  void MoveImageTo(TIEBitmap* destination);
  void Assign(TIEBaseBitmap* source) override;
  // Copy of a platform bitmap (CopyFromTBitmap).
  void Assign(TBitmap* source);
  void CopyFromTBitmap(TBitmap* source);
  // Wraps a platform bitmap that stays the caller's. Only 1-, 8-, 24- and 32-bit
  // bitmaps can be wrapped; false (nothing changed) for others.
  bool EncapsulateTBitmap(TBitmap* bitmap, bool freeFirst);
  // Wraps a caller's pixel block (bottom-up rows unless topDownRows).
  void EncapsulateMemory(void* block, int32_t width, int32_t height, TIEPixelFormat format, bool topDownRows,
                         bool freeFirst);
  // True when Allocate would keep `bytes` bytes of pixels in memory rather
  // than in a temporary file (by Location and FileThreshold).
  bool StoresInMemory(int64_t bytes) const;
  // Takes over a block of pixels that another owner allocated and filled:
  // rows from the top (the bottom row first without topDownRows), RowLen
  // apart as Allocate would lay them out for this width and format (the
  // block holds at least RowLen * height bytes). The image owns the block
  // from then on like one of its own; release() is called once, when the
  // image lets it go, and gives it back. The alpha plane is dropped.
  void AdoptMemory(void* block, int32_t width, int32_t height, TIEPixelFormat format, std::function<void()> release,
                   bool topDownRows = true);
  // Moves to ieTBitmap and returns the platform bitmap; nullptr when the image's
  // format cannot live there.
  TBitmap* GetVclBitmap();
  // The same, returning the platform bitmap's canvas.
  TCanvas* GetCanvas();
  // Sets the canvas transform so drawing lands on the rows GetScanline shows.
  void SyncCanvasTransform();
  // Reads size and format back from a wrapped platform bitmap changed by others.
  void SyncWithTBitmap();

  // ---- Alpha plane ----
  // The alpha plane, created on first use filled with 255 (nullptr for a
  // bitmap that is itself an alpha plane).
  TIEBitmap* GetAlphaChannel();
  bool HasAlphaChannel() const { return fAlphaChannel != nullptr; }
  // Makes plane (taken over) the alpha plane; returns the previous one to the caller.
  std::unique_ptr<TIEBitmap> ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> plane);
  // Frees the alpha plane; with merge, an ie24RGB image is first blended over background.
  void RemoveAlphaChannel(bool merge = false, TColor background = 0);

  // ---- State ----
  bool TopDownRows() const { return fTopDownRows; }
  bool TBitmapNotOwned() const { return fTBitmapNotOwned; }
  bool MemoryNotOwned() const { return fMemoryNotOwned; }
  int32_t SegmentCount() const { return fSegmentCount; }
  int32_t SegmentRows() const { return fSegmentRows; }
  // Start of the pixel block in memory storage (one block only).
  uint8_t* AlignedBase() const {
    RecallLoans();
    return fAlignedBase;
  }
  TBitmap* VclBitmap() const {
    RecallLoans();
    return fVclBitmap;
  }
  TIEFileBuffer* FileBuffer() const { return fFileBuffer.get(); }

  // ---- Rows lent to a reader on another thread ----
  // Lends the rows of an image in memory or in a platform bitmap to a reader
  // on another thread (the editing view's filter worker) while this thread
  // goes on without waiting for it; nullptr for an empty or file-backed image.
  // This thread's next access to the pixels or the storage (a row, the
  // platform bitmap or its canvas, an allocation, a change of storage,
  // freeing) first calls every loan back: it waits at most for the rows being
  // read at that moment, and the reader then finds the loan recalled and
  // drops what it made. Width, height and format are read on this thread only.
  std::shared_ptr<TIEBitmapLoan> LendRows();
  // Calls back the loans that are out (nothing when none is).
  void RecallLoans() const {
    if (fLent.load(std::memory_order_relaxed)) RecallLoansNow();
  }

private:
  void RecallLoansNow() const;
  mutable std::vector<std::shared_ptr<TIEBitmapLoan>> fLoans;
  mutable std::atomic<bool> fLent{false};
  bool AllocateStorage();
  bool AllocateBlock(int64_t size);
  void FreeBlock();
  bool AllocateSegments();
  void FreeSegments();
  bool AllocateFileStorage(int64_t size);
  bool AllocateTBitmapStorage(int64_t size);
  void SetFormatFields(TIEPixelFormat format);
  void BuildRowTable();
  void ZeroTBitmapRows();
  void UnmapRows();
  int32_t RowIndex(int32_t row) const { return fTopDownRows ? fHeight - row - 1 : row; }
  void CopyRowsFrom(TIEBitmap& source);
  void FillAlphaOpaque();
  void ResetEmpty();

  std::unique_ptr<TIEFileBuffer> fFileBuffer;
  // The rows GetScanline hands out of a file-backed image: one window of the
  // file buffer over rows first .. first + count - 1 (in storage order),
  // mapped in one access mode. A pass that moves row by row gets a band that
  // doubles up to about a megabyte, so it maps once per band instead of once
  // per row; any other access maps one row as before. Only the rows handed out
  // go back to the file, when the band is left.
  struct TRowBand {
    void* block = nullptr;
    int32_t first = 0;
    int32_t count = 0;
    uint8_t mode = 0;
    std::vector<uint8_t> handed;  // per row of the band: handed out
  };
  uint8_t* BandRow(int32_t y);
  void ReleaseBand();
  std::mutex fRowLock;  // guards fBand and the lock lists
  TRowBand fBand;
  std::vector<TRGB> fPalette;
  int32_t fPaletteLen = 0;
  std::unique_ptr<TIEBitmap> fAlphaChannel;
  uint8_t* fAlignedBase = nullptr;
  void* fRawBlock = nullptr;
  uint8_t fRawBlockKind = 2;  // MemoryKind the block was obtained with
  TBitmap* fVclBitmap = nullptr;
  std::vector<uint8_t*> fRowTable;
  // The platform bitmap's state at the last SyncWithTBitmap (skips the colour
  // table work while nothing changed).
  int64_t fSyncKey = 0;
  const TBitmap* fSyncBitmap = nullptr;
  std::vector<void*> fLockedBlocks;
  std::vector<int32_t> fLockedRows;
  bool fTopDownRows = false;
  int32_t fWidth = 0;
  int32_t fHeight = 0;
  int32_t fBitCount = 0;
  int32_t fChannelCount = 0;
  int64_t fRowLen = 0;
  TIEPixelFormat fPixelFormat = ieNull;
  TIELocation fLocation = ieFile;
  bool fTBitmapNotOwned = false;
  bool fMemoryNotOwned = false;
  int32_t fRowAlignment = 32;
  int32_t fSegmentCount = 0;
  int32_t fSegmentRows = 0;
  std::vector<void*> fSegments;
  // ==== Copy, fill, resize, pixels, alpha plane, platform bridge, raw record ====
  // (implemented in core/iebitmapops.cpp)
public:
  // Copies size, format, pixels and palette of a non-empty source; keeps this
  // bitmap's alpha plane and row alignment; clears Full.
  void AssignImage(TIEBitmap* source);
  // Copies a width x height rectangle from (sourceX, sourceY) of this bitmap to
  // (destX, destY) of destination, clipped to both bitmaps. Same formats copy
  // their bytes; ie1g also goes into ie24RGB as black and white. Other pairs
  // copy nothing. destination may be this bitmap (overlap is handled).
  void CopyRectTo(TIEBitmap* destination, int32_t sourceX, int32_t sourceY, int32_t destX, int32_t destY,
                  int32_t width, int32_t height);
  // Each destination alpha in the clipped rectangle becomes the larger of itself
  // and this bitmap's alpha (both planes created on demand).
  void MergeAlphaRectTo(TIEBitmap* destination, int32_t sourceX, int32_t sourceY, int32_t destX, int32_t destY,
                        int32_t width, int32_t height);
  // Moves the inclusive rectangle (x1, y1)-(x2, y2) so its top left lands on
  // (destX, destY); with fill, the vacated rectangle is first filled with fillValue.
  void MoveRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t destX, int32_t destY, double fillValue,
                bool fill);

  // The selected part of this image: destination becomes the mask's bounding
  // box (clipped to this image) in this bitmap's format, holding the box's
  // pixels, and its alpha plane 0 outside the selection (min of this image's
  // alpha and the mask inside). Nothing for a missing or empty mask.
  void CopyMaskedTo(TIEBitmap* destination, TIEMask* mask);
  // The same box, filled with fillValue (as Fill takes it) where the mask does
  // not select; selected pixels copied (blended for a soft mask). No alpha plane.
  void CopyMaskedToFilled(TIEBitmap* destination, TIEMask* mask, double fillValue);
  // This bitmap from a mask at the mask's size: 8-bit masks give ie8g with the
  // values copied; 1-bit masks give ie1g, or ie8g of 0 and 255 when this
  // bitmap is an alpha plane. Full is taken from the mask. No mask fills the
  // bitmap with 255; other mask depths do nothing.
  void CopyFromTIEMask(TIEMask* mask);
  // A mask of this image's size: ie1g gives a 1-bit mask, ie8g an 8-bit mask
  // (rows copied, the mask's Full taken from Full), ie24RGB an 8-bit mask of
  // gray >> 2 (0..63). The mask's box is computed from its pixels. Other
  // formats leave the mask as it was.
  void CopyToTIEMask(TIEMask* mask);

  // Every pixel takes value: an integer level for ie1g (non-zero = white),
  // ie8p, ie8g, ie16g; a TColor for the colour formats (ie32RGB keeps its
  // fourth bytes); the real value itself for ie32f. Sets Full by the result.
  void Fill(double value);
  // The same over the inclusive rectangle, clipped to the image; Full unchanged.
  void FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value);

  // Change one dimension keeping the content at the top left (alpha plane too).
  void SetWidth(int32_t width);
  void SetHeight(int32_t height);
  // Canvas-size change: alignment 0 left/top, 1 centre, 2 right/bottom; new
  // area takes background, new alpha takes alphaFill.
  void Resize(int32_t width, int32_t height, double background, int32_t alphaFill, int32_t horizontalAlign,
              int32_t verticalAlign);

  // Single pixels. No bounds checks (asserted in debug builds): callers stay
  // inside the image and use the accessor of the image's format.
  uint8_t GetPixelByte(int32_t x, int32_t y);  // ie8p, ie8g, alpha planes
  void SetPixelByte(int32_t x, int32_t y, uint8_t value);
  uint16_t GetPixelWord(int32_t x, int32_t y);  // ie16g
  void SetPixelWord(int32_t x, int32_t y, uint16_t value);
  float GetPixelFloat(int32_t x, int32_t y);  // ie32f
  void SetPixelFloat(int32_t x, int32_t y, float value);
  TCMYK GetPixelCMYK(int32_t x, int32_t y);  // ieCMYK
  void SetPixelCMYK(int32_t x, int32_t y, TCMYK value);
  TRGB GetPixelRGB(int32_t x, int32_t y);  // ie24RGB
  void SetPixelRGB(int32_t x, int32_t y, TRGB value);
  TRGB48 GetPixelRGB48(int32_t x, int32_t y);  // ieRGB48
  void SetPixelRGB48(int32_t x, int32_t y, TRGB48 value);
  // Of an ie24RGB image: row address + 3 x.
  TRGB* GetRGBPixelAddress(int32_t x, int32_t y);
  // Any format as a colour (ieNull black).
  TRGB GetPixelAsRGB(int32_t x, int32_t y);
  // The alpha-plane byte (plane created on demand; a plane reads and writes itself).
  uint8_t GetAlpha(int32_t x, int32_t y);
  void SetAlpha(int32_t x, int32_t y, uint8_t value);

  // ie8p: gray palette; ie24RGB, ie32RGB, ieRGB48: every pixel gray; others true.
  bool IsGrayScale();
  // Every byte of every row (8-bit-aligned row length) is 0.
  bool IsAllZero();

  // The raw record "TIEBITMAPRAW" (little-endian). With buffer, written at
  // *buffer (advanced past the record) when bufferLength holds it, else
  // nothing is written and the result is false; without, written to stream
  // (stream errors propagate).
  bool SaveRawToStream(uint8_t** buffer, int64_t bufferLength, TStream* stream);
  void SaveRawToStream(TStream* stream) { SaveRawToStream(nullptr, 0, stream); }
  // Reads a record from *buffer (bufferLength bytes; advanced on success) or
  // from stream. False, the bitmap unchanged, for a foreign, damaged or short
  // record.
  bool LoadRawFromStream(const uint8_t** buffer, int64_t bufferLength, TStream* stream);
  bool LoadRawFromStream(TStream* stream) { return LoadRawFromStream(nullptr, 0, stream); }

private:
  // False when the new size could not be had (the image is then unchanged).
  bool ResizeDimension(int32_t size, bool horizontal);
  void ResizeCanvas(int32_t width, int32_t height, double background, int32_t horizontalAlign,
                    int32_t verticalAlign);
  // ==== end of copy, fill, resize, pixels, alpha plane, raw record ====

  // ==== Row rendering (implemented in core/ierender.cpp; see core/ierender.h) ====
public:
  // Draws the source rectangle scaled into the destination rectangle of an
  // ie24RGB bitmap. Caches: null for private ones; with FreeCaches false the
  // maps and row table built here are kept in them for the next call. Clip:
  // destination rectangle (left, top, right, bottom inclusive), null for none.
  // A destination that is not ie24RGB, or whose rows do not stay at fixed
  // addresses (file storage), gets nothing drawn.
  void RenderToTIEBitmapEx(TIEBitmap* Dest, TIERenderCaches* Caches, const int32_t* Clip, int32_t x, int32_t y,
                           int32_t Width, int32_t Height, int32_t SourceX, int32_t SourceY, int32_t SourceWidth,
                           int32_t SourceHeight, bool UseAlpha, bool RowRepeat, int32_t Opacity,
                           TResampleFilter Filter, bool FreeCaches, uint8_t BlendOperation);
  // Alpha used, no row repeat, private caches, no clip.
  void RenderToTIEBitmap(TIEBitmap* Dest, int32_t x, int32_t y, int32_t Width, int32_t Height, int32_t SourceX,
                         int32_t SourceY, int32_t SourceWidth, int32_t SourceHeight, int32_t Opacity,
                         TResampleFilter Filter, uint8_t BlendOperation);
  // The same two into a platform bitmap, wrapped for the call.
  void RenderToTBitmapEx(TBitmap* Dest, TIERenderCaches* Caches, const int32_t* Clip, int32_t x, int32_t y,
                         int32_t Width, int32_t Height, int32_t SourceX, int32_t SourceY, int32_t SourceWidth,
                         int32_t SourceHeight, bool UseAlpha, bool RowRepeat, int32_t Opacity, TResampleFilter Filter,
                         bool FreeCaches, uint8_t BlendOperation);
  void RenderToTBitmap(TBitmap* Dest, int32_t x, int32_t y, int32_t Width, int32_t Height, int32_t SourceX,
                       int32_t SourceY, int32_t SourceWidth, int32_t SourceHeight, int32_t Opacity,
                       TResampleFilter Filter, uint8_t BlendOperation);
  // ==== end of row rendering ====

  // ==== Stretched drawing, canvas rendering and DIB bitmaps (core/iecanvasdraw.cpp) ====
public:
  // Draws the source rectangle (this bitmap ie1g or ie24RGB) into the
  // destination rectangle of an ie24RGB destination and sets the
  // destination's alpha plane over the drawn area: the source alpha (when the
  // source has a plane that is not Full) limited by opacity, else opacity.
  // With a filter and a size change the rectangle is resampled first. Row and
  // column maps stay inside the source; nothing is read outside it.
  void StretchRectTo(TIEBitmap* Dest, int32_t x, int32_t y, int32_t Width, int32_t Height, int32_t SourceX,
                     int32_t SourceY, int32_t SourceWidth, int32_t SourceHeight, TResampleFilter Filter,
                     int32_t Opacity);
  // Draws the whole bitmap into the rectangle of a canvas (a printer's in
  // practice) as device-independent bitmaps at 200 dpi. Without a filter the
  // canvas scales one DIB of the image (unsmoothed); with one the image is
  // resampled to the rectangle's size and sent in strips of at most 40 MB
  // (and a quarter of FileThreshold). Gamma (not 0 or 1) corrects the output.
  // Every step writes a line to the debug log.
  void RenderToCanvas(TCanvas* Canvas, int32_t x, int32_t y, int32_t Width, int32_t Height, TResampleFilter Filter,
                      double Gamma);
  // Size, format (ie1g, ie8g or ie24RGB for 1, 8 or 24 bits) and rows of a DIB
  // bitmap (nothing for nil or another depth).
  void CopyFromTDibBitmap(TIEDibbitmap* DibBitmap);
  // ==== end of stretched drawing ====

  // ==== Pixel-format conversion (implemented in core/ieconvert.cpp) ====
public:
  // Changes the image to format in place; nothing to do when it is in that
  // format already. True on success; on failure the image is left as it was.
  bool SetPixelFormat(TIEPixelFormat format);
  // The same without the equality shortcut. In memory and file storage every
  // pair converts (the alpha plane is kept as it is). A wrapped platform
  // bitmap takes ie1g, ie8p, ie8g (ie16g becomes ie8g), ie24RGB and ie32RGB;
  // ie32f, ieCMYK, ieRGB48 and ieCIELab are refused (false, unchanged).
  bool ConvertPixelFormat(TIEPixelFormat format);
  // Fills this bitmap, already allocated in its target format, from source
  // (same width and height, any format); the source is not changed. This
  // bitmap's alpha plane becomes a copy of the source's when it has one.
  // False (nothing written) when the sizes differ, this bitmap wraps a
  // platform bitmap, the source is empty, or a needed step is missing.
  bool CopyAndConvertFormat(TIEBitmap* source);

private:
  // The pixels (and an ie8p palette) of source into this bitmap's format.
  bool ConvertPixelsFrom(TIEBitmap& source);
  bool ConvertPixelsVia24(TIEBitmap& source);
  bool ConvertTBitmapFormat(TIEPixelFormat format);
  // ==== end of pixel-format conversion ====
};

// Sets a bitmap's access mode (read, write or both) for the length of one pass,
// so that file-backed rows are mapped only the way the pass uses them, and puts
// the old mode back at the end.
class TIEAccessModeScope {
public:
  TIEAccessModeScope(TIEBaseBitmap* b, uint8_t mode) : b_(b), old_(b->AccessMode) { b_->AccessMode = mode; }
  ~TIEAccessModeScope() { b_->AccessMode = old_; }
  TIEAccessModeScope(const TIEAccessModeScope&) = delete;
  TIEAccessModeScope& operator=(const TIEAccessModeScope&) = delete;

private:
  TIEBaseBitmap* b_;
  uint8_t old_;
};


// Sets bitmap->Full when every byte of every row (8-bit-aligned row length) is
// 255, else clears it. (Copy, fill and alpha-plane operations.)
void IESyncFull(TIEBitmap* bitmap);

// Hands a reader's finished image (pixels, palette, alpha plane) to a
// caller's bitmap: moved, or, when destination wraps a platform bitmap it does
// not own, copied into that platform bitmap so that whoever shows it sees the
// new image (ie16g becomes ie8g, the formats a platform bitmap cannot hold
// ie24RGB first).
// image is left empty or spent. False when the copy could not be made.
bool IEHandOverImage(TIEBitmap& image, TIEBitmap* destination);

// A 64-bit digest of an image's size, pixel format, pixels, ie8p palette and
// alpha plane: tells whether an image came back changed (a checked-out
// thumbnail, a JPEG re-saved unedited). 0 for no bitmap. Reads only: the
// caller sets a file-backed bitmap's access mode where it wants one.
uint64_t IEImageDigest(TIEBitmap* bitmap, bool WithAlpha = true);

// Samples a file stores that the image read from it shows converted (a CMYK
// page or photo read into true colour), kept in the record the image was read
// into (TIOParamsVals::SourceSamples) so that a save of the image unedited
// writes them again instead of converting anew from the colours the reader
// made: no conversion back through a printing profile is its exact inverse.
// Digest identifies the image as read (IEImageDigest without its alpha, which
// the writer takes from the image itself); Decode gives the samples (ieCMYK)
// oriented as the image was.
class TIESourceSamples {
public:
  virtual ~TIESourceSamples() = default;
  int32_t Width = 0, Height = 0;
  uint64_t Digest = 0;
  virtual bool Decode(TIEBitmap& Out) const = 0;
};

// The most bytes of decoded samples a reader keeps so.
constexpr int64_t IEMaxKeptSampleBytes = int64_t{256} << 20;

// Samples already decoded, kept as they are.
class TIEKeptSamples : public TIESourceSamples {
public:
  std::shared_ptr<const TIEBitmap> Samples;
  bool Decode(TIEBitmap& Out) const override;
};

// Into Out, the source's samples when Image is still the image they were
// read as (its size and digest); false otherwise, or when they cannot be had.
bool IESourceSamplesOf(const TIESourceSamples* Source, TIEBitmap& Image, TIEBitmap& Out);

// The image composed over white, as paper shows it, for a writer whose format
// holds no alpha: null when its alpha plane hides nothing (or it has none).
// ie8g, ie16g, ie24RGB, ieRGB48 and ieCMYK keep their format (white being
// the top of every sample, no ink for CMYK); the others become ie24RGB. The
// copy has no alpha plane; Failed is set when it cannot be made.
std::unique_ptr<TIEBitmap> IEComposedOverWhite(TIEBitmap& bitmap, bool& Failed);
