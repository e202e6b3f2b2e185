// TIEBitmap: storage in every location and format, rows, palette, alpha plane,
// assignment, moves between locations and wrapping of foreign storage.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/direreviv.h"
#include "platform/base/system.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

namespace test_iebitmap {

namespace {

// Exercises TIEBitmap in its storage places: a single memory block, four segments, a platform
// bitmap and a temporary file. The parameterised suite takes the pixel formats listed here through
// the first three; WritePattern fills the rows, and CheckPattern or Snapshot compares them after
// moves and copies. Separate tests cover palettes, alpha planes, wrapped and adopted storage, rows
// lent to other threads and the block allocator underneath. Several tests change process-wide
// settings, such as the pixel limit, the allocation hook, the fallback switches or the temporary
// folder, and put them back so that later tests are not affected.
const TIEPixelFormat kAllFormats[] = {ie1g,  ie8p,   ie8g,    ie16g,    ie24RGB, ie32f,
                                      ieCMYK, ieRGB48, ieCIELab, ie32RGB};

// Formats a platform bitmap keeps unchanged. ie16g is missing because it is accepted but turned
// into ie8g, so callers test for it separately.
bool AllowedInTBitmap(TIEPixelFormat f) { return f == ie1g || f == ie8p || f == ie8g || f == ie24RGB || f == ie32RGB; }

// Bytes of a row that hold pixels (the rest is padding).
int64_t PixelBytes(int32_t width, TIEPixelFormat f) { return IEBitmapRowLen(width, IEBitsPerPixel(f), 8); }

// Mixes row and byte position so that a shifted or swapped row shows. The + 1 makes the very first
// byte 1, which tells it from fresh zeroed memory. Bytes 0 and 1 of row 0 are 1 and 8.
uint8_t PatternByte(int32_t y, int64_t i) { return static_cast<uint8_t>((y * 131 + i * 7 + 1) & 0xFF); }

// Fills the pixel bytes of all rows and leaves the padding alone. A null row ends just this
// helper, so the caller's next check has to notice it.
void WritePattern(TIEBitmap& b) {
  const int64_t n = PixelBytes(b.Width(), b.PixelFormat());
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.GetScanline(y);
    ASSERT_NE(row, nullptr) << "row " << y;
    for (int64_t i = 0; i < n; ++i) row[i] = PatternByte(y, i);
  }
}

// Empty string when every pixel byte holds the pattern.
std::string CheckPattern(TIEBitmap& b) {
  // Bits are rounded up to whole bytes: 37 pixels of ie1g take 5 bytes, and the unused bits of the
  // fifth take part in the pattern too.
  const int64_t n = PixelBytes(b.Width(), b.PixelFormat());
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    if (!row) return "row " + std::to_string(y) + " has no address";
    for (int64_t i = 0; i < n; ++i)
      if (row[i] != PatternByte(y, i)) return "row " + std::to_string(y) + " byte " + std::to_string(i);
  }
  return "";
}

// A copy of every row's pixel bytes, in row order.
std::vector<uint8_t> Snapshot(TIEBitmap& b) {
  // Padding is left out and rows are taken by number, so two images compare equal even if their
  // row alignment or their order in memory differs. Rows are not checked for null: the image must
  // have storage.
  std::vector<uint8_t> out;
  const int64_t n = PixelBytes(b.Width(), b.PixelFormat());
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    out.insert(out.end(), row, row + n);
  }
  return out;
}

// The test's own division of storage. Block and Segments are both ieMemory to the image and differ
// only in how that memory was obtained.
enum class Store { Block, Segments, TBitmap };
const char* StoreName(Store s) {
  switch (s) {
    case Store::Block: return "Block";
    case Store::Segments: return "Segments";
    default: return "TBitmap";
  }
}

struct StorageCase {
  Store store;
  TIEPixelFormat format;
};

// Joins store and format, which makes each name distinct as GoogleTest requires. The format name
// must consist of characters allowed in a test name.
std::string CaseName(const ::testing::TestParamInfo<StorageCase>& info) {
  return std::string(StoreName(info.param.store)) + "_" + IEPixelFormatName(info.param.format);
}

// Three stores times ten formats give 30 cases. Combinations the platform bitmap refuses are
// included on purpose, and the tests check or skip them.
std::vector<StorageCase> AllCases() {
  std::vector<StorageCase> out;
  for (Store s : {Store::Block, Store::Segments, Store::TBitmap})
    for (TIEPixelFormat f : kAllFormats) out.push_back({s, f});
  return out;
}

// Fails large global-memory blocks while alive, so that one block cannot be
// had but quarter-size segments can.
class FailLargeBlocks {
public:
  // The limit is process-wide and holds for the lifetime of this object. The destructor switches
  // it off instead of restoring an earlier limit, so two such objects must not be nested.
  explicit FailLargeBlocks(size_t minSize) { SetAlignedAllocFailAbove(minSize); }
  ~FailLargeBlocks() { SetAlignedAllocFailAbove(0); }
};

// Runs each test of the suite once per store and format. AllocateInStore hides how the storage is
// brought about, so the test bodies are the same for all stores.
class IEBitmapStorage : public ::testing::TestWithParam<StorageCase> {
protected:
  // Odd sizes on purpose: 37 pixels leave partial bytes or padding in many formats, and 29 rows do
  // not divide by four, so the last segment is shorter than the others.
  static constexpr int32_t W = 37, H = 29;
  // Allocates b at W x H in the case's storage; false when the location
  // refuses the format.
  bool AllocateInStore(TIEBitmap& b) {
    const StorageCase c = GetParam();
    switch (c.store) {
      case Store::Block: {
        const bool ok = b.Allocate(W, H, c.format);
        EXPECT_EQ(b.SegmentCount(), 0);
        EXPECT_NE(b.AlignedBase(), nullptr);
        return ok;
      }
      case Store::Segments: {
        b.MemoryKind = 1;  // every block from global memory, where the hook acts
        // The size of the whole image, used as the limit: one block fails while a segment passes.
        // For ie8g that is 40 x 29 = 1160 bytes against 320 for a segment of 8 rows.
        const int64_t bytes = IEBitmapRowLen(W, IEBitsPerPixel(c.format), 32) * H;
        FailLargeBlocks hook(static_cast<size_t>(bytes));
        const bool ok = b.Allocate(W, H, c.format);
        EXPECT_EQ(b.SegmentCount(), 4);
        // Rounded up: (29 + 3) / 4 = 8 rows per segment, which leaves 5 for the fourth.
        EXPECT_EQ(b.SegmentRows(), (H + 3) / 4);
        return ok;
      }
      case Store::TBitmap:
        // Set while the image is still empty, so nothing is moved; it tells the following Allocate
        // where to put the pixels.
        b.SetLocation(ieTBitmap);
        return b.Allocate(W, H, c.format);
    }
    return false;
  }
};

TEST_P(IEBitmapStorage, PatternReadsBackInEveryRow) {
  const StorageCase c = GetParam();
  TIEBitmap b;
  const bool ok = AllocateInStore(b);
  // A refusal must leave no half-made image behind, so the size has to read zero as well.
  if (c.store == Store::TBitmap && !AllowedInTBitmap(c.format) && c.format != ie16g) {
    EXPECT_FALSE(ok);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    return;
  }
  ASSERT_TRUE(ok);
  // Everything below is compared with the format actually stored, which for 16-bit gray in a
  // platform bitmap is ie8g.
  const TIEPixelFormat expected = (c.store == Store::TBitmap && c.format == ie16g) ? ie8g : c.format;
  EXPECT_EQ(b.PixelFormat(), expected);
  EXPECT_EQ(b.Location(), c.store == Store::TBitmap ? ieTBitmap : ieMemory);
  EXPECT_EQ(b.BitCount(), IEBitsPerPixel(expected));
  EXPECT_EQ(b.ChannelCount(), IEChannelsPerPixel(expected));
  EXPECT_EQ(b.RowLen(), IEBitmapRowLen(W, IEBitsPerPixel(expected), 32));
  // Fresh pixels, padding included, read zero.
  for (int32_t y = 0; y < H; ++y) {
    const uint8_t* row = b.GetScanline(y);
    ASSERT_NE(row, nullptr);
    for (int64_t i = 0; i < b.RowLen(); ++i) ASSERT_EQ(row[i], 0) << "row " << y << " byte " << i;
  }
  WritePattern(b);
  // All rows were written before the first is read back, so rows sharing memory would show up as a
  // mismatch.
  EXPECT_EQ(CheckPattern(b), "");
  // Rows are distinct and do not overlap.
  std::vector<const uint8_t*> rows;
  for (int32_t y = 0; y < H; ++y) rows.push_back(b.GetScanline(y));
  for (int32_t y = 1; y < H; ++y) EXPECT_NE(rows[y], rows[y - 1]);
  EXPECT_EQ(b.GetScanline(-1), nullptr);
  EXPECT_EQ(b.GetScanline(H), nullptr);
}

// Moves the image to the other location and home again. Three outcomes are possible: refused with
// nothing changed, converted from 16-bit to 8-bit gray, or kept byte for byte.
TEST_P(IEBitmapStorage, LocationRoundTripKeepsBytes) {
  TIEBitmap b;
  if (!AllocateInStore(b)) return;  // refused by the location: checked above
  WritePattern(b);
  // Palette numbers read 0xRRGGBB while TRGB lists blue first, so 0x123456 comes back as {0x56,
  // 0x34, 0x12}. Formats without a palette return null here and skip the step.
  if (b.GetPalette()) b.SetPaletteColor(7, 0x123456);
  const std::vector<uint8_t> before = Snapshot(b);
  const TIELocation home = b.Location();
  const TIELocation other = home == ieTBitmap ? ieMemory : ieTBitmap;
  const TIEPixelFormat f = b.PixelFormat();

  const bool moved = b.SetLocation(other);
  if (other == ieTBitmap && !AllowedInTBitmap(f) && f != ie16g) {
    // Refused: where and as it was.
    EXPECT_FALSE(moved);
    EXPECT_EQ(b.Location(), home);
    EXPECT_EQ(b.PixelFormat(), f);
    EXPECT_EQ(Snapshot(b), before);
    // These two getters need a platform bitmap as well. They have to give null for such a format
    // and must not disturb the pixels, hence the second Snapshot comparison.
    EXPECT_EQ(b.GetVclBitmap(), nullptr);
    EXPECT_EQ(b.GetCanvas(), nullptr);
    EXPECT_EQ(Snapshot(b), before);
    return;
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(b.Location(), other);
  if (f == ie16g) {
    // A platform bitmap keeps 16-bit gray as 8 bits: each value's high byte.
    ASSERT_EQ(b.PixelFormat(), ie8g);
    for (int32_t y = 0; y < H; ++y) {
      const uint8_t* row = b.GetScanline(y);
      for (int32_t x = 0; x < W; ++x) {
        uint16_t v;
        // The snapshot is packed without padding, so pixel (x, y) sits at (y x 37 + x) x 2. In row
        // 0 the first pixel has the bytes 1 and 8, that is 0x0801, and must become 8.
        std::memcpy(&v, &before[(static_cast<size_t>(y) * W + x) * 2], 2);
        ASSERT_EQ(row[x], v >> 8) << y << "," << x;
      }
    }
    // The low bytes are gone, so there is no way back to compare.
    return;
  }
  EXPECT_EQ(Snapshot(b), before);
  if (f == ie8p) {
    EXPECT_EQ(b.GetPaletteColor(7), (TRGB{0x56, 0x34, 0x12}));
  }
  // The allocation limit is off by now, so an image that began in segments may return as one
  // block. Location, format and bytes are compared, not the segment count.
  ASSERT_TRUE(b.SetLocation(home));
  EXPECT_EQ(b.Location(), home);
  EXPECT_EQ(b.PixelFormat(), f);
  EXPECT_EQ(Snapshot(b), before);
  if (f == ie8p) {
    EXPECT_EQ(b.GetPaletteColor(7), (TRGB{0x56, 0x34, 0x12}));
  }
}

// A new destination ends in memory wherever the source lives. The format is compared with the
// source's actual one, since 16-bit gray has already become ie8g in a platform bitmap.
TEST_P(IEBitmapStorage, AssignCopiesPixelsIntoMemory) {
  TIEBitmap src;
  if (!AllocateInStore(src)) return;  // refused by the location: checked above
  WritePattern(src);
  TIEBitmap dst;
  dst.Assign(&src);
  EXPECT_EQ(dst.Location(), ieMemory);
  EXPECT_EQ(dst.PixelFormat(), src.PixelFormat());
  EXPECT_EQ(dst.Width(), W);
  EXPECT_EQ(Snapshot(dst), Snapshot(src));
}

INSTANTIATE_TEST_SUITE_P(AllLocations, IEBitmapStorage, ::testing::ValuesIn(AllCases()), CaseName);

// ---------------------------------------------------------------------------

TEST(IEBitmap, NewAndAllocatedState) {
  TIEBitmap b;
  // An empty image reports ieFile, yet the small allocation below lands in memory: the final place
  // is decided when the size is known.
  EXPECT_EQ(b.Location(), ieFile);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.PixelFormat(), ieNull);
  EXPECT_EQ(b.AccessMode, iemReadWrite);
  EXPECT_EQ(b.DitherMethod, 1);
  EXPECT_EQ(b.PaletteColorCount, 256);
  EXPECT_EQ(b.RowAlignment(), 32);
  EXPECT_EQ(b.MemoryKind, 2);
  EXPECT_TRUE(b.NeedsRealloc);
  EXPECT_GT(b.FileThreshold, 0);
  ASSERT_TRUE(b.Allocate(100, 100, ie24RGB));
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_EQ(b.BitCount(), 24);
  EXPECT_EQ(b.ChannelCount(), 3);
  // 100 x 3 bytes is already a multiple of four, so no padding is added.
  EXPECT_EQ(b.RowLen(), 300);
  EXPECT_FALSE(b.NeedsRealloc);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.AlignedBase()) % 64, 0u);
}

TEST(IEBitmap, FileThresholdOverride) {
  // The constructor reads the override, so it has to be set before b exists and can be withdrawn
  // right after. -1 means no override, as c shows.
  IEFileThresholdOverride = 12345;
  TIEBitmap b;
  IEFileThresholdOverride = -1;
  EXPECT_EQ(b.FileThreshold, 12345);
  TIEBitmap c;
  EXPECT_NE(c.FileThreshold, 12345);
}

// A refused Allocate does not keep the previous image. Each case starts with a 5 x 5 palette
// image, so leftovers of size, palette or storage would be found. The huge sizes also check that
// the size arithmetic does not overflow into a small number.
TEST(IEBitmap, RefusedAllocationsLeaveTheBitmapEmpty) {
  struct Case {
    int32_t w, h;
    TIEPixelFormat f;
  };
  const Case cases[] = {
      {0, 10, ie8g}, {10, 0, ie8g}, {-5, 10, ie24RGB}, {10, -1, ie24RGB}, {10, 10, ieNull},
      {std::numeric_limits<int32_t>::max(), 2, ie8g}, {2, std::numeric_limits<int32_t>::max(), ieRGB48},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), ie24RGB},
      {70000, 70000, ie1g},  // above the pixel limit although under 1 GB of bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(5, 5, ie8p));  // an image to lose
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.f));
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_EQ(b.RowLen(), 0);
    EXPECT_EQ(b.AlignedBase(), nullptr);
    EXPECT_EQ(b.SegmentCount(), 0);
    EXPECT_EQ(b.GetPalette(), nullptr);
    EXPECT_EQ(b.GetScanline(0), nullptr);
  }
}

TEST(IEBitmap, PixelLimitIsAdjustable) {
  // The limit is shared by the whole process, so the old value is kept and set again below. It
  // counts pixels and is inclusive: 100 x 10 passes at 1000, while 100 x 11 does not.
  const int64_t saved = IEGetPixelLimit();
  IESetPixelLimit(1000);
  TIEBitmap b;
  EXPECT_TRUE(b.Allocate(100, 10, ie8g));
  EXPECT_FALSE(b.Allocate(100, 11, ie8g));
  EXPECT_TRUE(b.IsEmpty());
  TIEBitmap t;
  t.SetLocation(ieTBitmap);
  // The platform bitmap route has to obey the same limit, here passed by a single pixel, and must
  // not leave a bitmap behind.
  EXPECT_FALSE(t.Allocate(1001, 1, ie24RGB));
  EXPECT_EQ(t.VclBitmap(), nullptr);
  IESetPixelLimit(saved);
  EXPECT_TRUE(b.Allocate(100, 11, ie8g));
}

TEST(IEBitmap, FreshPaletteAndRowPaddingReadZero) {
  // Leave dirty memory behind first, so a non-zeroing allocator would show.
  for (int i = 0; i < 8; ++i) {
    // Fills heap memory with non-zero bytes and frees it in each round, so a later allocation is
    // likely to be given used memory.
    std::vector<uint8_t> dirty(4096, 0xAB);
    void* p = IEAllocMemBlock(300);
    std::memset(p, 0xCD, 300);
    IEFreeMemBlock(p);
  }
  for (uint8_t kind : {0, 1, 2}) {
    SCOPED_TRACE(int(kind));
    TIEBitmap p;
    p.MemoryKind = kind;
    ASSERT_TRUE(p.Allocate(4, 4, ie8p));
    ASSERT_EQ(p.GetPaletteLen(), 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(p.GetPaletteColor(i), TRGB{});
    TIEBitmap r;
    r.MemoryKind = kind;
    ASSERT_TRUE(r.Allocate(3, 1, ie24RGB));
    // Nine pixel bytes are rounded up to 12. The last three are padding, and the loop below wants
    // them zero too.
    ASSERT_EQ(r.RowLen(), 12);
    const uint8_t* row = r.GetScanline(0);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(row[i], 0) << i;
  }
  uint8_t block[64 * 4];
  std::memset(block, 0xEE, sizeof(block));
  TIEBitmap e;
  // The pixels belong to the caller and keep their 0xEE bytes; the palette is the image's own
  // allocation and must start as zeros.
  e.EncapsulateMemory(block, 8, 8, ie8p, false, true);
  ASSERT_EQ(e.GetPaletteLen(), 256);
  EXPECT_EQ(e.GetPaletteColor(255), TRGB{});
}

// Allocate with unchanged size and format keeps block and pixels, so it cannot be used to clear an
// image. NeedsRealloc forces fresh, zeroed storage.
TEST(IEBitmap, SameAllocationTwiceKeepsTheBlock) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(50, 40, ie8g));
  b.GetScanline(3)[4] = 99;
  const uint8_t* base = b.AlignedBase();
  ASSERT_TRUE(b.Allocate(50, 40, ie8g));
  EXPECT_EQ(b.AlignedBase(), base);
  EXPECT_EQ(b.GetScanline(3)[4], 99);
  b.NeedsRealloc = true;
  ASSERT_TRUE(b.Allocate(50, 40, ie8g));
  EXPECT_EQ(b.GetScanline(3)[4], 0);
}

TEST(IEBitmap, RowOrder) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(10, 5, ie8g));
  // The image's own memory stores the bottom row first: with 5 rows, row 0 is four row lengths
  // above the base and row 4 lies at the base.
  EXPECT_EQ(b.GetScanline(0), b.AlignedBase() + b.RowLen() * 4);
  EXPECT_EQ(b.GetScanline(4), b.AlignedBase());

  uint8_t block[5 * 12] = {};
  TIEBitmap top, bottom;
  // The fifth argument gives the row order of the caller's block: true puts row 0 at its start,
  // false at its end, 4 x 12 = 48 bytes in. The last argument leaves ownership with the caller.
  top.EncapsulateMemory(block, 10, 5, ie8g, true, true);
  bottom.EncapsulateMemory(block, 10, 5, ie8g, false, true);
  EXPECT_EQ(top.RowLen(), 12);
  EXPECT_TRUE(top.MemoryNotOwned());
  EXPECT_EQ(top.GetScanline(0), block);
  EXPECT_EQ(top.GetScanline(4), block + 48);
  EXPECT_EQ(bottom.GetScanline(0), block + 48);
}

TEST(IEBitmap, AdoptedBlockIsOwnedAndGoesBackOnce) {
  // Rows from the top, RowLen apart; the image owns the block like its own.
  uint8_t* block = new uint8_t[5 * 12];
  // Each byte holds its own index, so row 4, byte 1 must read 4 x 12 + 1 = 49.
  for (int i = 0; i < 60; ++i) block[i] = static_cast<uint8_t>(i);
  int released = 0;
  TIEBitmap b;
  EXPECT_TRUE(b.StoresInMemory(60));
  // The callback is the image's way of giving the block back. It must run exactly once, which the
  // counter shows and a second delete[] would break.
  b.AdoptMemory(block, 10, 5, ie8g, [block, &released] {
    delete[] block;
    ++released;
  });
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_FALSE(b.MemoryNotOwned());
  EXPECT_EQ(b.RowLen(), 12);
  EXPECT_EQ(b.GetScanline(0), block);
  EXPECT_EQ(b.GetScanline(4)[1], 49);
  // A move to a file and back copies the rows out and lets the block go.
  const int64_t threshold = b.FileThreshold;
  // With a threshold of 0 even these 60 bytes count as too large for memory, so the move really
  // goes to a file. The old value is restored before the way back.
  b.FileThreshold = 0;
  ASSERT_TRUE(b.SetLocation(ieFile));
  EXPECT_EQ(released, 1);
  b.FileThreshold = threshold;
  ASSERT_TRUE(b.SetLocation(ieMemory));
  // The image returns in its own bottom-first order. Code that kept the adopted layout in mind
  // would read the wrong row, while access by row number gives the same pixels as before.
  EXPECT_FALSE(b.TopDownRows());
  EXPECT_EQ(b.GetScanline(4)[1], 49);
  EXPECT_EQ(b.GetScanline(0)[9], 9);

  // A new allocation frees an adopted block first; so does destruction.
  uint8_t* second = new uint8_t[12 * 2]();
  b.AdoptMemory(second, 10, 2, ie8g, [second, &released] {
    delete[] second;
    ++released;
  });
  // Allocate has to release the adopted block through its callback and also forget the top-down
  // order, or row 0 would be looked up at the wrong end of the new block.
  ASSERT_TRUE(b.Allocate(4, 4, ie8g));
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(b.TopDownRows());
  EXPECT_EQ(b.GetScanline(0), b.AlignedBase() + b.RowLen() * 3);
  {
    TIEBitmap c;
    uint8_t* third = new uint8_t[12]();
    // Nothing else happens to c in this scope, so the third release can only come from its
    // destructor.
    c.AdoptMemory(third, 10, 1, ie8g, [third, &released] {
      delete[] third;
      ++released;
    });
  }
  EXPECT_EQ(released, 3);

  // Past the file threshold an image would go to a file: not in memory.
  TIEBitmap f;
  f.FileThreshold = 100;
  // The threshold itself already counts as too large: with 100, a size of 99 stays in memory and
  // 100 does not.
  EXPECT_TRUE(f.StoresInMemory(99));
  EXPECT_FALSE(f.StoresInMemory(100));
}

TEST(IEBitmap, SetRowAlignment) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(3, 1, ie24RGB));
  for (int i = 0; i < 9; ++i) b.GetScanline(0)[i] = static_cast<uint8_t>(i + 1);
  // The alignment is given in bits. Three 24-bit pixels take 9 bytes at 8, 10 at 16 and 12 at the
  // default 32; the storage is rebuilt and the pixels are carried over.
  b.SetRowAlignment(8);
  EXPECT_EQ(b.RowAlignment(), 8);
  EXPECT_EQ(b.RowLen(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(b.GetScanline(0)[i], i + 1);
  b.SetRowAlignment(16);
  EXPECT_EQ(b.RowLen(), 10);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(b.GetScanline(0)[i], i + 1);

  // The palette and the alpha plane survive the reallocation.
  TIEBitmap p;
  ASSERT_TRUE(p.Allocate(3, 2, ie8p));
  p.SetPaletteColor(1, 0xABCDEF);
  // A new allocation normally drops the alpha plane, so changing the alignment has to save it and
  // put it back.
  p.GetAlphaChannel()->GetScanline(1)[2] = 7;
  p.SetRowAlignment(8);
  EXPECT_EQ(p.GetPaletteColor(1), (TRGB{0xEF, 0xCD, 0xAB}));
  ASSERT_TRUE(p.HasAlphaChannel());
  EXPECT_EQ(p.GetAlphaChannel()->GetScanline(1)[2], 7);

  b.SetRowAlignment(12);  // no such alignment
  EXPECT_EQ(b.RowAlignment(), 16);
  EXPECT_EQ(b.RowLen(), 10);

  // Outside memory the alignment stays as it was.
  TIEBitmap t;
  t.SetLocation(ieTBitmap);
  ASSERT_TRUE(t.Allocate(3, 1, ie24RGB));
  t.SetRowAlignment(8);
  // The rows belong to the platform bitmap, which keeps its own 4-byte alignment.
  EXPECT_EQ(t.RowAlignment(), 32);
  EXPECT_EQ(t.RowLen(), 12);
}

TEST(IEBitmap, Palette) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 2, ie8p));
  // The number is read as 0xRRGGBB, so 0x112233 has blue 0x33, the first field of TRGB.
  b.SetPaletteColor(0, 0x00112233);
  EXPECT_EQ(b.GetPaletteColor(0), (TRGB{0x33, 0x22, 0x11}));
  b.SetPaletteColor(256, 0xFFFFFF);  // ignored
  b.SetPaletteColor(-1, 0xFFFFFF);
  EXPECT_EQ(b.GetPaletteColor(256), TRGB{});
  EXPECT_EQ(b.GetPaletteColor(-1), TRGB{});
  // The count of used colours is separate from the table: the palette still has 256 entries, and
  // both are copied below.
  b.PaletteColorCount = 16;

  TIEBitmap d;
  ASSERT_TRUE(d.Allocate(2, 2, ie8p));
  b.CopyPaletteTo(&d);
  EXPECT_EQ(d.GetPaletteLen(), 256);
  EXPECT_EQ(d.PaletteColorCount, 16);
  EXPECT_EQ(d.GetPaletteColor(0), (TRGB{0x33, 0x22, 0x11}));
  TIEBitmap none;
  // Copying from an image without a palette removes the destination's palette and sets its count
  // back to 256. It does not leave the old colours in place.
  none.CopyPaletteTo(&d);
  EXPECT_EQ(d.GetPaletteLen(), 0);
  EXPECT_EQ(d.PaletteColorCount, 256);

  // In a platform bitmap the colour table follows the palette.
  TIEBitmap t;
  t.SetLocation(ieTBitmap);
  ASSERT_TRUE(t.Allocate(2, 2, ie8p));
  EXPECT_EQ(t.GetPaletteColor(1), TRGB{});
  t.SetPaletteColor(3, 0x0000FF);  // blue
  const std::vector<TRGBQuad> table = t.VclBitmap()->ColorTable();
  ASSERT_GE(table.size(), 4u);
  EXPECT_EQ(table[3].rgbBlue, 255);
  EXPECT_EQ(table[3].rgbRed, 0);
  // A table of black with one blue entry must not pass for a gray ramp, which would make the image
  // ie8g.
  EXPECT_EQ(t.PixelFormat(), ie8p);
}

TEST(IEBitmap, AlphaPlane) {
  // The location asked for is not followed: an alpha plane ends in memory even when a platform
  // bitmap is requested. It starts opaque, with all pixels at 255.
  auto a = TIEBitmap::CreateAsAlphaChannel(5, 3, ieTBitmap);
  EXPECT_EQ(a->Location(), ieMemory);
  EXPECT_TRUE(a->IsAlpha);
  EXPECT_TRUE(a->Full);
  EXPECT_EQ(a->PixelFormat(), ie8g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(a->GetScanline(y)[x], 255);
  EXPECT_EQ(a->GetAlphaChannel(), nullptr);  // an alpha plane has none of its own

  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(5, 3, ie24RGB));
  EXPECT_FALSE(b.HasAlphaChannel());
  // The plane is created on this first call and belongs to b. HasAlphaChannel only looks, so it
  // has to be asked before.
  TIEBitmap* plane = b.GetAlphaChannel();
  ASSERT_NE(plane, nullptr);
  EXPECT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(plane->Width(), 5);
  EXPECT_EQ(plane->Height(), 3);
  EXPECT_TRUE(plane->Full);
  plane->GetScanline(1)[1] = 0;

  // Assign carries the plane; a source without one removes it.
  TIEBitmap c;
  c.Assign(&b);
  ASSERT_TRUE(c.HasAlphaChannel());
  EXPECT_EQ(c.GetAlphaChannel()->GetScanline(1)[1], 0);
  EXPECT_EQ(c.GetAlphaChannel()->GetScanline(1)[0], 255);
  EXPECT_TRUE(c.GetAlphaChannel()->IsAlpha);
  TIEBitmap plain(5, 3, ie24RGB);
  // The plane left from the previous Assign must go, or the new image would be drawn with another
  // image's transparency.
  c.Assign(&plain);
  EXPECT_FALSE(c.HasAlphaChannel());

  // Allocate drops the plane.
  b.NeedsRealloc = true;
  ASSERT_TRUE(b.Allocate(5, 3, ie24RGB));
  EXPECT_FALSE(b.HasAlphaChannel());

  // The image takes over the new plane and hands back the one it had, here none.
  auto old = b.ReplaceAlphaChannel(TIEBitmap::CreateAsAlphaChannel(5, 3, ieMemory));
  EXPECT_EQ(old, nullptr);
  EXPECT_TRUE(b.HasAlphaChannel());
}

TEST(IEBitmap, RemoveAlphaChannelMerges) {
  struct Case {
    uint8_t alpha;
    TRGB expected;
  };
  // The pixel is red over a white background. At alpha 128 green and blue become 255 x (255 - 128)
  // / 255 = 127, and red stays 255 because both colours have it.
  const Case cases[] = {{0, {255, 255, 255}}, {255, {0, 0, 255}}, {128, {127, 127, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.alpha));
    TIEBitmap b(1, 1, ie24RGB);
    *b.GetRGBRow(0) = TRGB{0, 0, 255};  // red
    b.GetAlphaChannel()->GetScanline(0)[0] = c.alpha;
    b.RemoveAlphaChannel(true, clWhite);
    EXPECT_FALSE(b.HasAlphaChannel());
    EXPECT_EQ(*b.GetRGBRow(0), c.expected);
  }
  TIEBitmap keep(1, 1, ie24RGB);
  *keep.GetRGBRow(0) = TRGB{0, 0, 255};
  keep.GetAlphaChannel()->GetScanline(0)[0] = 0;
  // With false the plane is just dropped: even a fully transparent pixel keeps its stored colour.
  keep.RemoveAlphaChannel(false, clWhite);
  EXPECT_EQ(*keep.GetRGBRow(0), (TRGB{0, 0, 255}));
}

TEST(IEBitmap, MoveImageTo) {
  TIEBitmap a(4, 4, ie8p);
  a.SetPaletteColor(2, 0x010203);
  a.GetScanline(2)[1] = 9;
  a.GetAlphaChannel();
  a.DitherMethod = 0;
  const uint8_t* base = a.AlignedBase();
  TIEBitmap b(10, 10, ie24RGB);
  // Storage changes hands without a copy, as the equal base address shows. Palette, alpha plane
  // and dither method go along, the destination's former image is replaced, and the source returns
  // to the empty state.
  a.MoveImageTo(&b);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.PixelFormat(), ieNull);
  EXPECT_EQ(a.GetPalette(), nullptr);
  EXPECT_FALSE(a.HasAlphaChannel());
  EXPECT_TRUE(a.NeedsRealloc);
  EXPECT_EQ(b.AlignedBase(), base);
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.GetScanline(2)[1], 9);
  EXPECT_EQ(b.GetPaletteColor(2), (TRGB{3, 2, 1}));
  EXPECT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.DitherMethod, 0);
}

TEST(IEBitmap, FreeImageKeepsFormatAndLocation) {
  TIEBitmap b(6, 6, ie16g);
  b.GetAlphaChannel();
  // The argument decides about the alpha plane: false leaves it, true removes it. Unlike a
  // moved-from image, a freed one keeps its format and location.
  b.FreeImage(false);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.PixelFormat(), ie16g);
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_TRUE(b.HasAlphaChannel());
  b.FreeImage(true);
  EXPECT_FALSE(b.HasAlphaChannel());
}

TEST(IEBitmap, TBitmapLocation) {
  TIEBitmap g;
  g.SetLocation(ieTBitmap);
  // The request is for 16 bits, but the platform bitmap stores 8, so code that goes on to write
  // rows must ask for the format first.
  ASSERT_TRUE(g.Allocate(4, 3, ie16g));
  EXPECT_EQ(g.PixelFormat(), ie8g);
  EXPECT_EQ(g.BitCount(), 8);
  ASSERT_NE(g.VclBitmap(), nullptr);
  EXPECT_TRUE(IEIsGrayDIBColorTable(g.VclBitmap()));
  EXPECT_EQ(g.VclBitmap()->PixelFormat(), pf8bit);
  // Rows are the platform bitmap's own rows.
  EXPECT_EQ(g.GetScanline(2), g.VclBitmap()->ScanLine(2));

  TIEBitmap r;
  r.SetLocation(ieTBitmap);
  EXPECT_FALSE(r.Allocate(4, 3, ieRGB48));
  EXPECT_EQ(r.Width(), 0);
  EXPECT_EQ(r.Height(), 0);
}

TEST(IEBitmap, CanvasDrawingReachesTheRows) {
  TIEBitmap b(8, 8, ie24RGB);
  // Asking for a canvas moves the image from memory into a platform bitmap. Row addresses taken
  // earlier should not be used afterwards.
  TCanvas* c = b.GetCanvas();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(b.Location(), ieTBitmap);
  c->SetPixel(2, 5, clRed);
  EXPECT_EQ(b.GetRGBRow(5)[2], (TRGB{0, 0, 255}));
  ASSERT_TRUE(b.SetLocation(ieMemory));
  EXPECT_EQ(b.GetRGBRow(5)[2], (TRGB{0, 0, 255}));
}

TEST(IEBitmap, CanvasOfTopDownMemoryDrawsOnTheRowsShown) {
  std::vector<uint8_t> block(12 * 6, 0);
  TIEBitmap b;
  // Row 0 comes first in this block, the opposite of the image's own order, so the move to a
  // platform bitmap has to go by row number.
  b.EncapsulateMemory(block.data(), 4, 6, ie24RGB, true, true);
  TCanvas* c = b.GetCanvas();
  ASSERT_NE(c, nullptr);
  c->SetPixel(1, 4, clBlue);
  EXPECT_EQ(b.GetRGBRow(4)[1], (TRGB{255, 0, 0}));
  // With 6 rows, a mirrored move would put the pixel of row 4 into row 5 - 4 = 1, so that row must
  // still be black.
  EXPECT_EQ(b.GetRGBRow(1)[1], TRGB{});
  // The caller's block is no longer used (nor freed).
  EXPECT_FALSE(b.MemoryNotOwned());
}

TEST(IEBitmap, EncapsulateTBitmap) {
  TBitmap bmp(6, 4, pf24bit);
  {
    TIEBitmap b;
    // true leaves ownership with the caller, so bmp must outlive b and is used again after the
    // scope ends.
    ASSERT_TRUE(b.EncapsulateTBitmap(&bmp, true));
    EXPECT_EQ(b.Location(), ieTBitmap);
    EXPECT_TRUE(b.TBitmapNotOwned());
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(b.Width(), 6);
    b.GetRGBRow(1)[3] = TRGB{1, 2, 3};
    // Pixel 3 starts at byte 9, and its first byte is blue. Writing through the image reaches the
    // caller's rows without a copy.
    EXPECT_EQ(bmp.ScanLine(1)[9], 1);
    // Changes made by the owner are seen by the getters.
    bmp.SetSize(9, 7);
    // The owner resized the bitmap without telling the image, so the getters must consult the
    // bitmap and not a remembered size.
    EXPECT_EQ(b.Width(), 9);
    EXPECT_EQ(b.Height(), 7);
    EXPECT_EQ(b.GetScanline(6), bmp.ScanLine(6));
    // A depth that is none of the formats reads as empty, never past its rows.
    bmp.SetPixelFormat(pf16bit);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.GetScanline(0), nullptr);
    bmp.SetPixelFormat(pf32bit);
    EXPECT_EQ(b.PixelFormat(), ie32RGB);
    EXPECT_EQ(b.Width(), 9);
  }
  // The wrapped bitmap outlives the image.
  EXPECT_EQ(bmp.Width(), 9);

  TBitmap gray(3, 3, pf8bit);
  IESetGrayDIBColorTable(&gray);
  TIEBitmap g;
  ASSERT_TRUE(g.EncapsulateTBitmap(&gray, true));
  // At 8 bits the colour table decides: a gray ramp makes the image ie8g, any other table ie8p.
  EXPECT_EQ(g.PixelFormat(), ie8g);

  TBitmap pal(3, 3, pf8bit);
  std::vector<TRGBQuad> t(256);
  t[5] = {10, 20, 30, 0};
  pal.SetColorTable(t);
  TIEBitmap p;
  ASSERT_TRUE(p.EncapsulateTBitmap(&pal, true));
  EXPECT_EQ(p.PixelFormat(), ie8p);
  EXPECT_EQ(p.GetPaletteColor(5), (TRGB{10, 20, 30}));
  // The owner's later colour-table changes reach the palette at the next getter.
  t[5] = {40, 50, 60, 0};
  pal.SetColorTable(t);
  // The Width call lets the image take up the owner's new table before the palette is read.
  EXPECT_EQ(p.Width(), 3);
  EXPECT_EQ(p.GetPaletteColor(5), (TRGB{40, 50, 60}));
  IESetGrayDIBColorTable(&pal);
  EXPECT_EQ(p.PixelFormat(), ie8g);

  TBitmap hi(3, 3, pf16bit);
  TIEBitmap h(2, 2, ie8g);
  // A refused wrap leaves the image as it was, still 2 x 2 in memory.
  EXPECT_FALSE(h.EncapsulateTBitmap(&hi, false));
  EXPECT_EQ(h.Location(), ieMemory);
  EXPECT_EQ(h.Width(), 2);
}

TEST(IEBitmap, AssignIntoTBitmap) {
  // Refused formats leave the destination as it was.
  TIEBitmap dst;
  dst.SetLocation(ieTBitmap);
  ASSERT_TRUE(dst.Allocate(2, 2, ie24RGB));
  dst.GetRGBRow(0)[0] = TRGB{5, 6, 7};
  // An image set to a platform bitmap stays there on Assign, so formats it cannot hold are
  // refused. The old pixels, size and format must survive this.
  for (TIEPixelFormat f : {ie32f, ieCMYK, ieRGB48, ieCIELab}) {
    TIEBitmap src(3, 3, f);
    dst.Assign(&src);
    EXPECT_EQ(dst.Width(), 2);
    EXPECT_EQ(dst.PixelFormat(), ie24RGB);
    EXPECT_EQ(dst.GetRGBRow(0)[0], (TRGB{5, 6, 7}));
  }
  // 16-bit gray enters by its high bytes.
  TIEBitmap g16(3, 2, ie16g);
  const uint16_t v = 0x8142;
  // Byte offset 2 is the second pixel. Its value 0x8142 keeps the high byte, 0x81.
  std::memcpy(g16.GetScanline(1) + 2, &v, 2);
  dst.Assign(&g16);
  EXPECT_EQ(dst.PixelFormat(), ie8g);
  EXPECT_EQ(dst.Location(), ieTBitmap);
  EXPECT_EQ(dst.GetScanline(1)[1], 0x81);
  EXPECT_EQ(dst.GetScanline(1)[0], 0);
  // A palette image brings its palette into the colour table.
  TIEBitmap p8(3, 2, ie8p);
  p8.SetPaletteColor(1, 0xFF0000);
  p8.GetScanline(0)[2] = 1;
  dst.Assign(&p8);
  EXPECT_EQ(dst.PixelFormat(), ie8p);
  EXPECT_EQ(dst.GetScanline(0)[2], 1);
  EXPECT_EQ(dst.VclBitmap()->ColorTable()[1].rgbRed, 255);
}

TEST(IEBitmap, CopyFromTBitmap) {
  TBitmap pal(4, 2, pf8bit);
  std::vector<TRGBQuad> t(256);
  t[9] = {1, 2, 3, 0};
  pal.SetColorTable(t);
  pal.ScanLine(1)[3] = 9;
  TIEBitmap b;
  b.Assign(&pal);
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.GetScanline(1)[3], 9);
  EXPECT_EQ(b.GetPaletteColor(9), (TRGB{1, 2, 3}));

  TBitmap mono(9, 1, pf1bit);
  // One-bit rows use the top bit first, so pixel 8 is bit 0x80 of the second byte.
  mono.ScanLine(0)[1] = 0x80;  // pixel 8 white
  TIEBitmap m;
  m.Assign(&mono);
  EXPECT_EQ(m.PixelFormat(), ie1g);
  EXPECT_NE(IEGetBit(m.GetScanline(0), 8), 0);
  EXPECT_EQ(IEGetBit(m.GetScanline(0), 7), 0);

  TBitmap rgb16(2, 1, pf16bit);
  const uint16_t w = 0xF800;  // pure red in 5-6-5
  std::memcpy(rgb16.ScanLine(0), &w, 2);
  TIEBitmap c;
  c.Assign(&rgb16);
  EXPECT_EQ(c.PixelFormat(), ie24RGB);
  // Red is 31 in five bits and becomes 31 x 8 = 248. The low bits are left zero, so full red does
  // not reach 255.
  EXPECT_EQ(c.GetRGBRow(0)[0], (TRGB{0, 0, 248}));
}

TEST(IEBitmap, LockedRowsFromWorkers) {
  TIEBitmap b(64, 64, ie8g);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&b, t] {
      // Thread t takes rows t, t + 4, t + 8 and so on, so no row has two writers. Each lock is
      // paired with an unlock of the same row.
      for (int y = t; y < 64; y += 4) {
        uint8_t* row = b.LockScanline(y);
        std::memset(row, y, 64);
        b.UnlockScanline(y);
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int y = 0; y < 64; ++y) EXPECT_EQ(b.GetScanline(y)[63], y);
}

// Rows lent to a reader on another thread: the reader sees the owner's
// pixels, and any access of the owner's to rows or storage calls the loan
// back first, in every storage that can be lent.
TEST(IEBitmap, LentRowsAreCalledBackByTheOwnersNextAccess) {
  // One way for the owner to reach rows or storage, with a name for the failure message.
  struct Access {
    const char* name;
    std::function<void(TIEBitmap&)> touch;
  };
  const Access accesses[] = {
      {"GetScanline", [](TIEBitmap& b) { b.GetScanline(3)[0] = 1; }},
      {"LockScanline", [](TIEBitmap& b) { b.LockScanline(2); b.UnlockScanline(2); }},
      {"Allocate", [](TIEBitmap& b) { b.NeedsRealloc = true; b.Allocate(9, 9, ie24RGB); }},
      {"FreeImage", [](TIEBitmap& b) { b.FreeImage(true); }},
      {"Fill", [](TIEBitmap& b) { b.Fill(0); }},
      {"VclBitmap", [](TIEBitmap& b) { b.VclBitmap(); }},
      {"GetCanvas", [](TIEBitmap& b) { b.GetCanvas(); }},
      {"SetWidth", [](TIEBitmap& b) { b.SetWidth(5); }},
      {"MoveImageTo", [](TIEBitmap& b) { TIEBitmap other; b.MoveImageTo(&other); }},
      {"CopyRectTo into it", [](TIEBitmap& b) {
         TIEBitmap src(4, 4, ie24RGB);
         src.CopyRectTo(&b, 0, 0, 0, 0, 4, 4);
       }},
  };
  for (const TIELocation where : {ieMemory, ieTBitmap}) {
    for (const Access& a : accesses) {
      SCOPED_TRACE(testing::Message() << int(where) << " " << a.name);
      TIEBitmap b;
      b.SetLocation(where);
      ASSERT_TRUE(b.Allocate(20, 10, ie24RGB));
      // The pattern is written before the loan is taken, since WritePattern goes through
      // GetScanline and would call the loan back.
      WritePattern(b);
      auto loan = b.LendRows();
      ASSERT_NE(loan, nullptr);
      EXPECT_EQ(loan->Width(), 20);
      EXPECT_EQ(loan->Height(), 10);
      EXPECT_EQ(loan->PixelFormat(), ie24RGB);
      // Another loan beside it, as a second view of the same image would take.
      auto second = b.LendRows();
      std::string seen;
      std::thread reader([&] {
        // The request for 100 rows from row 4 is cut to the 6 that exist in a 10-row image; the
        // callback receives the number it really got.
        loan->Read(4, 100, [&](const uint8_t* const* rows, int32_t n) {
          for (int32_t i = 0; i < n; ++i)
            if (rows[i][5] != PatternByte(4 + i, 5)) seen += "row " + std::to_string(4 + i) + " ";
          if (n != 6) seen += "count " + std::to_string(n);
        });
      });
      // Joined before seen is read, so the string needs no lock. A reader alone must not end the
      // loan, as the next check shows.
      reader.join();
      EXPECT_EQ(seen, "");
      EXPECT_FALSE(loan->Recalled());
      a.touch(b);
      EXPECT_TRUE(loan->Recalled());
      EXPECT_TRUE(second->Recalled());
      bool called = false;
      // After the recall Read reports false and must not run the callback, which would otherwise
      // be given rows that may no longer exist.
      EXPECT_FALSE(loan->Read(0, 1, [&](const uint8_t* const*, int32_t) { called = true; }));
      EXPECT_FALSE(called);
    }
  }
  // Nothing to lend: an empty image, a file-backed one.
  TIEBitmap empty;
  EXPECT_EQ(empty.LendRows(), nullptr);
  TIEBitmap file;
  file.SetLocation(ieFile);
  // Pushes even a tiny image towards a file. Whether that works depends on the temporary folder,
  // so the check runs only if the image really got there.
  file.FileThreshold = 0;
  if (file.Allocate(8, 8, ie24RGB) && file.Location() == ieFile) {
    EXPECT_EQ(file.LendRows(), nullptr);
  }
}

// Readers on several threads and an owner that writes: every row a reader
// saw whole is either the old or the new pattern (never a mix), and after
// the owner's first access no reader reads again.
TEST(IEBitmap, LentRowsNeverRaceTheOwnersWrites) {
  TIEBitmap b(256, 64, ie24RGB);
  // Each row holds one repeated value, so a reader can spot a half-written row by comparing its
  // bytes with the first.
  for (int32_t y = 0; y < 64; ++y) std::memset(b.GetScanline(y), 1, 3 * 256);
  auto loan = b.LendRows();
  ASSERT_NE(loan, nullptr);
  std::atomic<int> mixed{0}, readsAfter{0};
  std::atomic<bool> ownerDone{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        // Taken before Read on purpose. If it were read afterwards, a proper read that finished
        // just before the owner's first write could be counted as late.
        const bool late = ownerDone.load();
        const bool read = loan->Read(k % 64, 4, [&](const uint8_t* const* rows, int32_t n) {
          for (int32_t i = 0; i < n; ++i)
            for (int32_t x = 1; x < 3 * 256; ++x)
              if (rows[i][x] != rows[i][0]) ++mixed;
        });
        if (read && late) ++readsAfter;
        if (!read) break;
      }
    });
  }
  // The owner's write goes through GetScanline, which calls the loan back first.
  for (int32_t y = 0; y < 64; ++y) std::memset(b.GetScanline(y), 2, 3 * 256);
  ownerDone.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(readsAfter.load(), 0);
}

TEST(IEBitmap, WithoutFileStorageLargeImagesStayInMemory) {
  // When no temporary file can be made, asking for one falls back to memory.
  IESetTempFolder("/nonexistent-lumaris-folder");
  // The results are collected in variables first and the folder is reset before any assertion,
  // because a failed ASSERT would leave the test with the folder still changed.
  TIEBitmap b;
  b.FileThreshold = 0;
  const bool ok = b.Allocate(16, 16, ie24RGB);
  const TIELocation where = b.Location();
  const bool moved = b.SetLocation(ieFile);
  IESetTempFolder("");
  ASSERT_TRUE(ok);
  EXPECT_EQ(where, ieMemory);
  // The outcome of the explicit move is left open. If it fails, the image must still be in memory
  // and usable.
  EXPECT_TRUE(moved || b.Location() == ieMemory);
  WritePattern(b);
  EXPECT_EQ(CheckPattern(b), "");
}

TEST(IEBitmap, WhenMemoryFailsStorageFallsBack) {
  struct Case {
    bool segments, file;
    bool ok;
    TIELocation where;
    int32_t segmentCount;
  };
  // One block is refused; segments (a quarter each) are refused too when the
  // hook is set low enough.
  const Case cases[] = {
      {true, true, true, ieMemory, 4},   // segments take it
      {false, true, true, ieFile, 0},    // no segments: a temporary file
      {false, false, false, ieMemory, 0},  // neither: the allocation fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.segments) + std::to_string(c.file));
    // Both switches are global. They are set back to true right after the allocation, and EXPECT
    // is used until then so that no failure can skip the reset.
    IESegmentFallback = c.segments;
    IEFileFallback = c.file;
    TIEBitmap b;
    b.MemoryKind = 1;
    {
      // The image needs 200 x 64 = 12800 bytes and a segment of 16 rows 3200. The scope ends the
      // limit before the pattern is written.
      FailLargeBlocks hook(200 * 64);
      EXPECT_EQ(b.Allocate(200, 64, ie8g), c.ok);
    }
    IESegmentFallback = true;
    IEFileFallback = true;
    EXPECT_EQ(b.Location(), c.where);
    EXPECT_EQ(b.SegmentCount(), c.segmentCount);
    if (!c.ok) {
      EXPECT_TRUE(b.IsEmpty());
      continue;
    }
    WritePattern(b);
    EXPECT_EQ(CheckPattern(b), "");
  }
}

// ---------------------------------------------------------------------------
// Pixel memory

TEST(IEMemory, BlockTagsAndZeroFill) {
  struct Case {
    int64_t size;
    uint8_t tag;
  };
  // The tag changes at exactly 1048576 bytes: one byte less still gives 0. A request for 0 bytes
  // must also return a block that can be freed.
  const Case cases[] = {{0, 0}, {1, 0}, {1048575, 0}, {1048576, 1}, {3000000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* p = IEAllocMemBlock(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(IEMemBlockTag(p), c.tag);
    const uint8_t* b = static_cast<uint8_t*>(p);
    // The step is a little below 4096, so a large block is sampled at least once per 4 KiB without
    // reading all of it. The last byte is checked separately.
    for (int64_t i = 0; i < c.size; i += 4093) ASSERT_EQ(b[i], 0);
    if (c.size) {
      EXPECT_EQ(b[c.size - 1], 0);
    }
    // The pointer is passed by reference and set to null, which keeps the caller from using or
    // freeing the block again.
    IEFreeMemBlock(p);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(IEAllocMemBlock(-1), nullptr);

  void* g = IEGlobalAlloc(100);
  ASSERT_NE(g, nullptr);
  IEGlobalFree(g);
  EXPECT_EQ(g, nullptr);
  void* h = nullptr;
  IESafeGetMem(h, 100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(h)[99], 0);
  IEFreeMem(h);
  EXPECT_EQ(h, nullptr);
  // A negative size allocates nothing and leaves the pointer null, so callers must test it before
  // use.
  IESafeGetMem(h, -1);
  EXPECT_EQ(h, nullptr);
}

TEST(IEMemory, PhysicalMemory) {
  // The argument selects the memory still available instead of the total. Both vary by machine, so
  // only their sign and order are checked.
  const int64_t total = IEGetPhysicalMemory(false);
  const int64_t avail = IEGetPhysicalMemory(true);
  EXPECT_GT(total, 0);
  EXPECT_GT(avail, 0);
  EXPECT_LE(avail, total);
}

TEST(IEMemory, DIBColorTables) {
  TBitmap b(2, 2, pf8bit);
  // A gray table needs entry i to be (i, i, i). All black fails that, although each of its colours
  // is a gray.
  EXPECT_FALSE(IEIsGrayDIBColorTable(&b));  // all black
  IESetGrayDIBColorTable(&b);
  EXPECT_TRUE(IEIsGrayDIBColorTable(&b));
  std::vector<TRGBQuad> t = b.ColorTable();
  // One channel of one entry is enough to lose the gray status. The same entry later shows that
  // the copied palette is the real table and not a fresh ramp.
  t[200].rgbGreen = 0;
  b.SetColorTable(t);
  EXPECT_FALSE(IEIsGrayDIBColorTable(&b));
  TBitmap rgb(2, 2, pf24bit);
  EXPECT_TRUE(IEIsGrayDIBColorTable(&rgb));  // no table at all

  TIEBitmap p(2, 2, ie8p);
  IECopyDIBColorTable(&b, &p);
  EXPECT_EQ(p.GetPaletteColor(200), (TRGB{200, 0, 200}));
  EXPECT_EQ(p.GetPaletteColor(17), (TRGB{17, 17, 17}));
  TIEBitmap g(2, 2, ie8g);
  // The destination's format decides: an ie8g image has no palette and must not be given one.
  IECopyDIBColorTable(&b, &g);  // only for ie8p
  EXPECT_EQ(g.GetPaletteLen(), 0);
}

}  // namespace

}  // namespace test_iebitmap
