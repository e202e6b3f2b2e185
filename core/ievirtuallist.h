// TIEVirtualImageList: many images kept in one store (a temporary file or a
// memory stream, TIEFileBuffer), each in its own area; only the most recently
// used few are mapped into memory at a time. Freed areas are reused first-fit;
// images are handed out for editing as reference-counted TIEBitmap copies.
// An unmapped area goes to the store on the store's writer thread
// (TIEFileBuffer::UnmapQueued), so mapping, adding and unmapping never wait
// for the disk.
// The thumbnail views keep their images here.
//
// An area holds, in this order: the rows, bottom row first, each
// IEBitmapRowLen(width, bits, 32) bytes; for ie8p the palette (256 entries of
// blue, green, red: 768 bytes); with alpha one byte, non-zero when the alpha
// plane is Full (every value 255), then the alpha rows, bottom row first, each
// IEBitmapRowLen(width, 8, 32) bytes.
//
// No lock: a list is used by one thread at a time (its users serialise).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ieutils.h"
#include "core/zodizevi.h"

class TIEBitmap;
class TIEBaseBitmap;
class TIEFileBuffer;

// One image of a TIEVirtualImageList. Owned by the list; valid until
// DeleteImage or Clear.
struct TIEVirtualImage {
  int64_t Position = 0;   // start of the area in the store
  int64_t Size = 0;       // bytes of the area
  uint8_t* Address = nullptr;  // the mapped area, nullptr when not mapped
  int32_t CheckedOut = 0;      // a TIEBitmap copy is out (GetBitmap)
  int32_t OriginalWidth = 0, OriginalHeight = 0;  // size in the source file, for the caller
  bool HasAlpha = false;
  uint8_t MappingMode = 0;  // 1 read, 2 write, 3 both
  int32_t Width = 0, Height = 0, BitCount = 0;
  TIEPixelFormat PixelFormat = ieNull;
  // Changes whenever the area is given or stored into, and is never the same
  // for two images: a reader that copies an image in parts, letting the
  // list go between them, knows whether it still reads the same pixels.
  uint64_t Stamp = 0;
};

// The bytes of one image's area, made apart from any list (on any thread) so
// that AddPreparedImage stores them without a copy. Owns its block (freed
// with FreeLargeBlock: a heap block, or a private copy of shared pages).
struct TIEVirtualArea {
  TIEVirtualArea() = default;
  TIEVirtualArea(TIEVirtualArea&& other) noexcept { *this = std::move(other); }
  TIEVirtualArea& operator=(TIEVirtualArea&& other) noexcept;
  ~TIEVirtualArea();
  bool Empty() const { return Block == nullptr; }
  void* Block = nullptr;  // std::malloc'ed, Size bytes
  int64_t Size = 0;
  int32_t Width = 0, Height = 0, BitCount = 0;
  TIEPixelFormat PixelFormat = ieNull;
  bool HasAlpha = false;
};

class TIEVirtualImageList {
public:
  // A list whose store is a temporary file (useFile) or a memory stream;
  // prefix names the file where it needs a name for an instant.
  TIEVirtualImageList(const std::string& namePrefix, bool useFile);
  ~TIEVirtualImageList();  // FreeAll
  TIEVirtualImageList(const TIEVirtualImageList&) = delete;
  TIEVirtualImageList& operator=(const TIEVirtualImageList&) = delete;

  // Releases every image and closes the store; the next AddImage makes a new one.
  void Clear();
  // Grows the store once for count images of that size.
  void ReserveSpace(int32_t width, int32_t height, int32_t count, int32_t bitsPerPixel);

  // Stores a copy of bitmap (rows, palette, alpha plane); nullptr when the
  // store cannot hold it.
  TIEVirtualImage* AddImage(TIEBaseBitmap* bitmap);
  // The area AddImage would store for bitmap, made without a list: any
  // thread. Empty when the block cannot be had or the bitmap is empty.
  // With consume, the bitmap is about to be freed: the pages of its rows go
  // back to the system as they are copied, so that the image and its area
  // never lie whole in memory together (its rows read as zeros afterwards;
  // an area that cannot be had leaves the bitmap as it was).
  static TIEVirtualArea PrepareArea(TIEBitmap& bitmap, bool consume = false);
  // PrepareArea(bitmap, true), and twin: the image (rows and palette, no
  // alpha plane) in process memory, whose pixels lie on the area's own pages
  // until one of the two writes them: the system then copies the page
  // written for the writer, so neither ever sees the other's changes, and the
  // image costs memory once until then. Only an ie24RGB, ie8g or ie8p image
  // whose alpha plane, if any, is all opaque; otherwise, or where the system
  // cannot share pages, an empty area, twin null and the bitmap as it was.
  static TIEVirtualArea PrepareSharedArea(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& twin);
  // Stores a prepared area as AddImage stores a bitmap, taking its block
  // over as the image's mapped area (no copy; written to the store when it
  // is unmapped). area is left empty; nullptr (area freed) when the store
  // cannot hold it.
  TIEVirtualImage* AddPreparedImage(TIEVirtualArea& area);
  // Frees the image's area (for reuse) and its checked-out bitmap.
  void DeleteImage(TIEVirtualImage* image);
  // When set, the block of a deleted image that was mapped (the whole image,
  // hundreds of megabytes for a large photo) is handed to it to be freed,
  // rather than freed here: a window can give it to another thread.
  std::function<void(std::shared_ptr<void> block)> OnDropBlock;

  // A bitmap holding the image, shared and counted while checked out; give it
  // back with ReleaseBitmap. nullptr when the image cannot be mapped.
  TIEBitmap* GetBitmap(TIEVirtualImage* image);
  // Gives a checked-out bitmap back; with saveChanges its content is stored.
  // Freed when its count reaches 0.
  void ReleaseBitmap(TIEBitmap* bitmap, bool saveChanges);
  void ReleaseImageBitmap(TIEVirtualImage* image, bool saveChanges);
  // Copies the image (pixels, palette, alpha) into target.
  void CopyToBitmap(TIEVirtualImage* image, TIEBitmap* target);
  // Copies the stored rows [from, to) of the image (the store's order: the
  // bottom row first) into target, which already has the image's size and
  // format; the band that ends at the last row brings the palette and the
  // alpha plane too. False when target does not fit or the image cannot be
  // mapped. A checked-out image's stored rows may be older than its bitmap.
  bool CopyBandToBitmap(TIEVirtualImage* image, TIEBitmap& target, int32_t from, int32_t to);

  int32_t GetImageWidth(TIEVirtualImage* image);
  int32_t GetImageHeight(TIEVirtualImage* image);
  TIEPixelFormat GetImagePixelFormat(TIEVirtualImage* image);
  int32_t GetOriginalWidth(TIEVirtualImage* image) const { return image ? image->OriginalWidth : 0; }
  int32_t GetOriginalHeight(TIEVirtualImage* image) const { return image ? image->OriginalHeight : 0; }
  void SetOriginalWidth(TIEVirtualImage* image, int32_t value) {
    if (image) image->OriginalWidth = value;
  }
  void SetOriginalHeight(TIEVirtualImage* image, int32_t value) {
    if (image) image->OriginalHeight = value;
  }
  // The first stored row (the bottom row), mapping the image when needed;
  // valid while the image stays mapped.
  uint8_t* GetImageBits(TIEVirtualImage* image);
  // The 768-byte palette (ie8p).
  TRGB* GetImagePalette(TIEVirtualImage* image);
  // The first alpha row; nullptr without alpha or when the alpha plane is Full.
  uint8_t* GetImageAlphaBits(TIEVirtualImage* image);

  // Images mapped beyond this many are unmapped, least recently used first
  // (so at most MappedLimit + 1 are mapped). 10 at start.
  int32_t MappedLimit() const { return fMappedLimit; }
  void SetMappedLimit(int32_t value) { fMappedLimit = value < 0 ? 0 : value; }

  // ---- State, for users and tests ----
  int32_t ImageCount() const { return static_cast<int32_t>(fImages.size()); }
  TIEVirtualImage* Image(int32_t index) const;
  int32_t MappedCount() const { return fMappedCount; }
  // The images whose area is mapped, least recently used first.
  const std::vector<TIEVirtualImage*>& Mapped() const { return fMapped; }
  // The check-out count of an image (0 when not checked out).
  int32_t CheckOutCount(TIEVirtualImage* image) const;
  int64_t StoreSize() const { return fStoreSize; }
  // First byte after the used part of the store.
  int64_t End() const { return fEnd; }
  int64_t GrowthStep() const { return fGrowthStep; }
  struct FreeArea {
    int64_t Position, Size;
  };
  const std::vector<FreeArea>& FreeAreas() const { return fFree; }
  TIEFileBuffer* Buffer() const { return fBuffer.get(); }
  // Bytes of an area for an image of that kind.
  static int64_t AreaSize(int32_t width, int32_t height, int32_t bitsPerPixel, TIEPixelFormat format, bool hasAlpha);

private:
  struct CheckOut {
    TIEVirtualImage* image;
    std::unique_ptr<TIEBitmap> bitmap;
    int32_t count;
  };

  void Init();
  bool ResizeFile();
  bool EnsureStore();
  void FreeAll();
  bool MapImage(TIEVirtualImage* image, uint8_t mode);
  bool MapForReading(TIEVirtualImage* image);
  // writeBack false: the area's bytes are dropped (an image being deleted).
  void UnmapImage(TIEVirtualImage* image, bool writeBack = true);
  void UnmapOldest();
  void UnmapAll();
  void MergeFreeBlocks();
  void ReturnArea(int64_t position, int64_t size);
  bool AllocateImage(TIEVirtualImage* image, int32_t width, bool hasAlpha, TIEPixelFormat format, int32_t bits,
                     int32_t height, bool map = true);
  void WriteImage(TIEVirtualImage* image, TIEBitmap& bitmap);
  void LoadBitmap(TIEVirtualImage* image, TIEBitmap& bitmap);
  void StoreBitmap(TIEVirtualImage* image, TIEBitmap& bitmap);
  CheckOut* FindCheckOut(TIEVirtualImage* image);
  CheckOut* FindCheckOut(TIEBitmap* bitmap);
  void ReleaseEntry(size_t index, bool saveChanges);
  void Release(TIEVirtualImage* image, bool writeBack = true);

  std::unique_ptr<TIEFileBuffer> fBuffer;
  bool fUseFile;
  int64_t fStoreSize = 0;
  std::vector<std::unique_ptr<TIEVirtualImage>> fImages;
  std::vector<TIEVirtualImage*> fMapped;
  std::vector<FreeArea> fFree;
  int64_t fEnd = 0;
  int64_t fGrowthStep = 262144;
  int32_t fMappedLimit = 10;
  int32_t fMappedCount = 0;
  std::vector<CheckOut> fCheckedOut;
  int64_t fLastAreaSize = 0;
  std::string fNamePrefix;
};
