// TIEVirtualImageList: images kept in one store, mapped a few at a time,
// reused areas, check-out, and a store that stays bounded over a long run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/ievirtuallist.h"
#include "tests/common/heldwrites.h"

namespace {

uint8_t Seeded(int seed, int32_t y, int64_t i) { return static_cast<uint8_t>((seed * 29 + y * 131 + i * 7 + 1) & 0xFF); }

// A w x h image of format f whose pixel bytes (and palette) come from seed.
std::unique_ptr<TIEBitmap> MakeImage(int32_t w, int32_t h, TIEPixelFormat f, int seed) {
  auto b = std::make_unique<TIEBitmap>(w, h, f);
  const int64_t n = IEBitmapRowLen(w, IEBitsPerPixel(f), 8);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int64_t i = 0; i < n; ++i) row[i] = Seeded(seed, y, i);
  }
  if (f == ie8p)
    for (int i = 0; i < 256; ++i) b->SetPaletteColor(i, static_cast<uint32_t>(seed * 7919 + i * 65793));
  return b;
}

// Empty when b holds what MakeImage(w, h, f, seed) made.
std::string Differs(TIEBitmap& b, int32_t w, int32_t h, TIEPixelFormat f, int seed) {
  if (b.Width() != w || b.Height() != h || b.PixelFormat() != f) return "size or format";
  const int64_t n = IEBitmapRowLen(w, IEBitsPerPixel(f), 8);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = b.GetScanline(y);
    for (int64_t i = 0; i < n; ++i)
      if (row[i] != Seeded(seed, y, i)) return "row " + std::to_string(y) + " byte " + std::to_string(i);
  }
  if (f == ie8p) {
    auto ref = MakeImage(1, 1, ie8p, seed);
    for (int i = 0; i < 256; ++i)
      if (!(b.GetPaletteColor(i) == ref->GetPaletteColor(i))) return "palette " + std::to_string(i);
  }
  return "";
}

std::string Loaded(TIEVirtualImageList& list, TIEVirtualImage* image, int32_t w, int32_t h, TIEPixelFormat f,
                   int seed) {
  TIEBitmap out;
  list.CopyToBitmap(image, &out);
  return Differs(out, w, h, f, seed);
}

// ---------------------------------------------------------------------------

struct ListCase {
  const char* name;
  std::function<void(TIEVirtualImageList&)> run;
};

const ListCase kCases[] = {
    {"TwelveImagesAndLeastRecentlyUsedWriteBack",
     [](TIEVirtualImageList& list) {
       std::vector<TIEVirtualImage*> images;
       for (int i = 0; i < 12; ++i) {
         auto b = MakeImage(16, 16, ie24RGB, i);
         images.push_back(list.AddImage(b.get()));
         ASSERT_NE(images.back(), nullptr);
         EXPECT_NE(images.back()->Address, nullptr) << "mapped on addition";
         EXPECT_EQ(list.MappedCount(), std::min(i + 1, 11)) << "after image " << i;
       }
       EXPECT_EQ(images[0]->Address, nullptr);
       EXPECT_EQ(list.Mapped().front(), images[1]);
       EXPECT_EQ(list.Mapped().back(), images[11]);
       // The first was written to the store when it went out.
       EXPECT_EQ(Loaded(list, images[0], 16, 16, ie24RGB, 0), "");
       EXPECT_EQ(list.MappedCount(), 11);
       EXPECT_EQ(images[1]->Address, nullptr);  // reading the first unmapped the oldest
       for (int i = 0; i < 12; ++i) EXPECT_EQ(Loaded(list, images[i], 16, 16, ie24RGB, i), "") << i;
     }},
    {"SameSizeReusesTheFreedArea",
     [](TIEVirtualImageList& list) {
       auto a = MakeImage(20, 10, ie8g, 1), b = MakeImage(20, 10, ie8g, 2), c = MakeImage(20, 10, ie8g, 3);
       list.AddImage(a.get());
       TIEVirtualImage* ib = list.AddImage(b.get());
       TIEVirtualImage* ic = list.AddImage(c.get());
       const int64_t where = ib->Position, end = list.End();
       list.DeleteImage(ib);
       auto d = MakeImage(20, 10, ie8g, 4);
       TIEVirtualImage* id = list.AddImage(d.get());
       EXPECT_EQ(id->Position, where);
       EXPECT_EQ(list.End(), end);
       EXPECT_EQ(Loaded(list, id, 20, 10, ie8g, 4), "");
       EXPECT_EQ(Loaded(list, ic, 20, 10, ie8g, 3), "");
     }},
    {"CheckOutIsCounted",
     [](TIEVirtualImageList& list) {
       auto a = MakeImage(9, 7, ie24RGB, 5);
       TIEVirtualImage* ia = list.AddImage(a.get());
       TIEBitmap* b1 = list.GetBitmap(ia);
       TIEBitmap* b2 = list.GetBitmap(ia);
       ASSERT_NE(b1, nullptr);
       EXPECT_EQ(b1, b2);
       EXPECT_EQ(list.CheckOutCount(ia), 2);
       EXPECT_EQ(ia->CheckedOut, 1);
       EXPECT_EQ(Differs(*b1, 9, 7, ie24RGB, 5), "");
       list.ReleaseBitmap(b1, false);
       EXPECT_EQ(list.CheckOutCount(ia), 1);
       EXPECT_EQ(b2->Width(), 9);  // still alive
       b2->GetScanline(0)[0] ^= 0xFF;
       list.ReleaseBitmap(b2, false);  // changes dropped
       EXPECT_EQ(list.CheckOutCount(ia), 0);
       EXPECT_EQ(ia->CheckedOut, 0);
       EXPECT_EQ(Loaded(list, ia, 9, 7, ie24RGB, 5), "");
       list.ReleaseBitmap(b2, true);  // no longer out: nothing
       list.ReleaseBitmap(nullptr, true);
     }},
    {"PalettedImageKeepsItsPalette",
     [](TIEVirtualImageList& list) {
       auto p = MakeImage(13, 5, ie8p, 6);
       TIEVirtualImage* ip = list.AddImage(p.get());
       EXPECT_EQ(ip->Size, 16 * 5 + 768);
       EXPECT_EQ(Loaded(list, ip, 13, 5, ie8p, 6), "");
       const TRGB* pal = list.GetImagePalette(ip);
       ASSERT_NE(pal, nullptr);
       EXPECT_EQ(pal[200], p->GetPaletteColor(200));
     }},
    {"FullAlphaIsDroppedPartialAlphaKept",
     [](TIEVirtualImageList& list) {
       auto full = MakeImage(6, 4, ie24RGB, 7);
       full->GetAlphaChannel();  // all 255
       auto part = MakeImage(6, 4, ie24RGB, 8);
       TIEBitmap* a = part->GetAlphaChannel();
       a->GetScanline(0)[0] = 10;
       a->GetScanline(3)[5] = 20;
       a->Full = false;
       TIEVirtualImage* ifull = list.AddImage(full.get());
       TIEVirtualImage* ipart = list.AddImage(part.get());
       EXPECT_TRUE(ifull->HasAlpha);
       EXPECT_EQ(ifull->Size, 4 * 20 + 4 * 8 + 1);
       EXPECT_EQ(list.GetImageAlphaBits(ifull), nullptr);
       const uint8_t* bits = list.GetImageAlphaBits(ipart);
       ASSERT_NE(bits, nullptr);
       EXPECT_EQ(bits[5], 20);      // bottom row first
       EXPECT_EQ(bits[3 * 8], 10);  // top row last
       TIEBitmap out;
       out.GetAlphaChannel();
       list.CopyToBitmap(ifull, &out);
       EXPECT_FALSE(out.HasAlphaChannel());
       EXPECT_EQ(Differs(out, 6, 4, ie24RGB, 7), "");
       list.CopyToBitmap(ipart, &out);
       ASSERT_TRUE(out.HasAlphaChannel());
       EXPECT_FALSE(out.GetAlphaChannel()->Full);
       EXPECT_EQ(out.GetAlphaChannel()->GetScanline(0)[0], 10);
       EXPECT_EQ(out.GetAlphaChannel()->GetScanline(3)[5], 20);
       EXPECT_EQ(out.GetAlphaChannel()->GetScanline(1)[1], 255);
     }},
    {"EmptiedListStartsOverAtZero",
     [](TIEVirtualImageList& list) {
       auto a = MakeImage(300, 300, ie24RGB, 9);  // more than one growth step
       TIEVirtualImage* ia = list.AddImage(a.get());
       EXPECT_GT(list.StoreSize(), 262144);
       list.DeleteImage(ia);
       EXPECT_EQ(list.ImageCount(), 0);
       EXPECT_EQ(list.End(), 0);
       EXPECT_EQ(list.StoreSize(), list.GrowthStep());
       EXPECT_TRUE(list.FreeAreas().empty());
       auto b = MakeImage(8, 8, ie8g, 10);
       TIEVirtualImage* ib = list.AddImage(b.get());
       EXPECT_EQ(ib->Position, 0);
       EXPECT_EQ(Loaded(list, ib, 8, 8, ie8g, 10), "");
     }},
    {"AccessorsFollowACheckedOutBitmap",
     [](TIEVirtualImageList& list) {
       auto a = MakeImage(10, 10, ie8g, 11);
       TIEVirtualImage* ia = list.AddImage(a.get());
       list.SetOriginalWidth(ia, 4000);
       list.SetOriginalHeight(ia, 3000);
       TIEBitmap* b = list.GetBitmap(ia);
       b->Allocate(5, 3, ie24RGB);
       EXPECT_EQ(list.GetImageWidth(ia), 5);
       EXPECT_EQ(list.GetImageHeight(ia), 3);
       EXPECT_EQ(list.GetImagePixelFormat(ia), ie24RGB);
       EXPECT_EQ(list.GetImageBits(ia), b->GetScanline(2));
       list.ReleaseBitmap(b, true);
       EXPECT_EQ(list.GetImageWidth(ia), 5);
       EXPECT_EQ(list.GetImagePixelFormat(ia), ie24RGB);
       EXPECT_EQ(list.GetOriginalWidth(ia), 4000);
       EXPECT_EQ(list.GetOriginalHeight(ia), 3000);
     }},
};

class VirtualListCases : public ::testing::TestWithParam<bool> {};

TEST_P(VirtualListCases, EdgeCases) {
  for (const ListCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEVirtualImageList list("ILIST", GetParam());
    ASSERT_TRUE(list.Buffer()->IsAllocated());
    EXPECT_EQ(list.StoreSize(), 262144);
    c.run(list);
  }
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, VirtualListCases, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

// ---------------------------------------------------------------------------
// Areas are given back

TEST(VirtualList, ResizedImageReturnsItsOldArea) {
  TIEVirtualImageList list("ILIST", true);
  auto a = MakeImage(16, 16, ie24RGB, 1), b = MakeImage(16, 16, ie24RGB, 2), c = MakeImage(16, 16, ie24RGB, 3);
  list.AddImage(a.get());
  TIEVirtualImage* ib = list.AddImage(b.get());
  list.AddImage(c.get());
  const int64_t old = ib->Position;
  TIEBitmap* out = list.GetBitmap(ib);
  auto bigger = MakeImage(40, 30, ie24RGB, 4);
  out->Assign(bigger.get());
  list.ReleaseBitmap(out, true);
  EXPECT_NE(ib->Position, old);
  EXPECT_EQ(Loaded(list, ib, 40, 30, ie24RGB, 4), "");
  auto d = MakeImage(16, 16, ie24RGB, 5);
  TIEVirtualImage* id = list.AddImage(d.get());
  EXPECT_EQ(id->Position, old);
  EXPECT_EQ(Loaded(list, id, 16, 16, ie24RGB, 5), "");
}

TEST(VirtualList, FormatChangeOfTheSameBitCountGetsRoomForThePalette) {
  // ie8g and ie8p share a bit count, but only ie8p stores 768 palette bytes:
  // written into the old area they would spill into the next image.
  TIEVirtualImageList list("ILIST", true);
  auto g = MakeImage(16, 16, ie8g, 1), n = MakeImage(16, 16, ie8g, 2);
  TIEVirtualImage* ig = list.AddImage(g.get());
  TIEVirtualImage* in = list.AddImage(n.get());
  TIEBitmap* out = list.GetBitmap(ig);
  auto p = MakeImage(16, 16, ie8p, 3);
  out->Assign(p.get());
  list.ReleaseBitmap(out, true);
  EXPECT_EQ(ig->PixelFormat, ie8p);
  EXPECT_EQ(Loaded(list, ig, 16, 16, ie8p, 3), "");
  EXPECT_EQ(Loaded(list, in, 16, 16, ie8g, 2), "");
}

TEST(VirtualList, FreedAreaSurvivesGrowth) {
  TIEVirtualImageList list("ILIST", true);
  auto small = MakeImage(64, 64, ie24RGB, 1);  // 12288 bytes
  TIEVirtualImage* first = list.AddImage(small.get());
  auto keep = MakeImage(64, 64, ie24RGB, 2);
  TIEVirtualImage* kept = list.AddImage(keep.get());
  list.DeleteImage(first);
  const int64_t before = list.StoreSize();
  auto big = MakeImage(400, 300, ie24RGB, 3);  // does not fit the freed area: the store grows
  TIEVirtualImage* ibig = list.AddImage(big.get());
  EXPECT_GT(list.StoreSize(), before);
  ASSERT_EQ(list.FreeAreas().size(), 1u);
  auto again = MakeImage(64, 64, ie24RGB, 4);
  TIEVirtualImage* iagain = list.AddImage(again.get());
  EXPECT_EQ(iagain->Position, 0);
  EXPECT_EQ(Loaded(list, iagain, 64, 64, ie24RGB, 4), "");
  EXPECT_EQ(Loaded(list, kept, 64, 64, ie24RGB, 2), "");
  EXPECT_EQ(Loaded(list, ibig, 400, 300, ie24RGB, 3), "");
}

// An area prepared apart from the list (on a worker) and handed over stores
// what AddImage stores, byte for byte: rows with their padding, palette,
// alpha (full or not); it stays right after it has gone to the store and
// come back, and the store growing for later images leaves it mapped.
TEST(VirtualList, PreparedAreaStoresWhatAddImageStores) {
  struct Case {
    TIEPixelFormat format;
    int32_t w, h;
    int alpha;  // 0 none, 1 all opaque, 2 partial
  };
  const Case cases[] = {{ie24RGB, 13, 7, 0}, {ie8p, 9, 5, 0}, {ie1g, 21, 3, 0},
                        {ie8g, 10, 4, 2},    {ie24RGB, 6, 4, 1}, {ie24RGB, 301, 300, 2}};
  for (bool file : {true, false}) {
    TIEVirtualImageList viaAdd("ILIST", file), viaArea("ILIST", file);
    viaArea.SetMappedLimit(2);
    std::vector<TIEVirtualImage*> added, prepared;
    int seed = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(seed) + (file ? " file" : " memory"));
      auto b = MakeImage(c.w, c.h, c.format, ++seed);
      if (c.alpha) {
        TIEBitmap* a = b->GetAlphaChannel();
        if (c.alpha == 2) {
          a->GetScanline(0)[0] = 7;
          a->GetScanline(c.h - 1)[c.w - 1] = 9;
          a->Full = false;
        }
      }
      TIEVirtualArea area = TIEVirtualImageList::PrepareArea(*b);
      ASSERT_FALSE(area.Empty());
      const int64_t storeBefore = viaArea.StoreSize();
      const size_t mappedBefore = viaArea.Mapped().size();
      added.push_back(viaAdd.AddImage(b.get()));
      prepared.push_back(viaArea.AddPreparedImage(area));
      ASSERT_NE(prepared.back(), nullptr);
      EXPECT_TRUE(area.Empty()) << "the block was taken over";
      EXPECT_EQ(prepared.back()->Size, added.back()->Size);
      EXPECT_EQ(prepared.back()->MappingMode, iefbWrite);
      if (viaArea.StoreSize() > storeBefore && mappedBefore > 0) {
        EXPECT_EQ(viaArea.Mapped().size(), std::min<size_t>(mappedBefore + 1, 3)) << "growth unmapped the others";
      }
    }
    // Every image read back as AddImage's, including those written to the
    // store when the mapped limit pushed them out.
    for (size_t i = 0; i < added.size(); ++i) {
      SCOPED_TRACE(i);
      TIEBitmap a, b;
      viaAdd.CopyToBitmap(added[i], &a);
      viaArea.CopyToBitmap(prepared[i], &b);
      ASSERT_EQ(a.Width(), b.Width());
      ASSERT_EQ(a.PixelFormat(), b.PixelFormat());
      for (int32_t y = 0; y < a.Height(); ++y)
        ASSERT_EQ(std::memcmp(a.GetScanline(y), b.GetScanline(y), static_cast<size_t>(a.RowLen())), 0) << y;
      if (a.PixelFormat() == ie8p) {
        for (int k = 0; k < 256; ++k) EXPECT_EQ(a.GetPaletteColor(k), b.GetPaletteColor(k));
      }
      ASSERT_EQ(a.HasAlphaChannel(), b.HasAlphaChannel());
      if (a.HasAlphaChannel()) {
        for (int32_t y = 0; y < a.Height(); ++y)
          ASSERT_EQ(std::memcmp(a.GetAlphaChannel()->GetScanline(y), b.GetAlphaChannel()->GetScanline(y),
                                static_cast<size_t>(a.Width())),
                    0);
      }
    }
  }
  // An empty bitmap prepares nothing, and nothing is stored from it.
  TIEBitmap none;
  TIEVirtualArea empty = TIEVirtualImageList::PrepareArea(none);
  EXPECT_TRUE(empty.Empty());
  TIEVirtualImageList list("ILIST", false);
  EXPECT_EQ(list.AddPreparedImage(empty), nullptr);
  EXPECT_EQ(list.ImageCount(), 0);
}

// An area made with a twin: the twin holds the image as the item gives it
// back, and the two never see each other's writes, whichever writes first,
// whichever goes first, in memory or after the store took the area. What
// cannot share (another format, a transparency) is refused with the image
// untouched.
TEST(VirtualList, ASharedAreaAndItsTwinNeverSeeEachOthersWrites) {
  struct Case {
    TIEPixelFormat format;
    int32_t w, h;
    bool opaquePlane;
  };
  // Rows over many pages, a width that pads its rows, a palette, an
  // all-opaque transparency (the twin has none, as the item gives none),
  // rows over several of the slices the image is given back in.
  const Case cases[] = {{ie24RGB, 1001, 700, false}, {ie8p, 333, 900, false}, {ie8g, 4099, 301, false},
                        {ie24RGB, 640, 480, true}, {ie24RGB, 3001, 1100, false}};
  for (bool file : {true, false}) {
    int seed = 10;
    for (const Case& c : cases) {
      for (int order = 0; order < 3; ++order) {
        ++seed;
        SCOPED_TRACE(std::to_string(seed) + (file ? " file" : " memory") + " order " + std::to_string(order));
        auto b = MakeImage(c.w, c.h, c.format, seed);
        if (c.opaquePlane) b->GetAlphaChannel();
        std::unique_ptr<TIEBitmap> twin;
        TIEVirtualArea area = TIEVirtualImageList::PrepareSharedArea(*b, twin);
        ASSERT_FALSE(area.Empty());
        ASSERT_NE(twin, nullptr);
        EXPECT_EQ(Differs(*twin, c.w, c.h, c.format, seed), "");
        EXPECT_FALSE(twin->HasAlphaChannel());
        TIEVirtualImageList list("ILIST", file);
        list.SetMappedLimit(0);
        std::vector<std::shared_ptr<void>> dropped;
        list.OnDropBlock = [&dropped](std::shared_ptr<void> block) { dropped.push_back(std::move(block)); };
        TIEVirtualImage* item = list.AddPreparedImage(area);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->HasAlpha, c.opaquePlane);
        const int32_t mid = c.h / 2;
        const size_t rowBytes = static_cast<size_t>(twin->RowLen());
        // The twin is edited: the item stays the image.
        std::memset(twin->GetScanline(0), 0x5A, rowBytes);
        std::memset(twin->GetScanline(mid), 0xA5, rowBytes);
        EXPECT_EQ(Loaded(list, item, c.w, c.h, c.format, seed), "");
        if (order == 1) {
          // The twin goes first: the item is whole, in memory and in the store.
          twin.reset();
          EXPECT_EQ(Loaded(list, item, c.w, c.h, c.format, seed), "");
          auto other = MakeImage(50, 40, ie24RGB, 99);
          list.AddImage(other.get());
          EXPECT_EQ(Loaded(list, item, c.w, c.h, c.format, seed), "");
          continue;
        }
        // The item is changed (the palette's copy written back): the twin
        // keeps its own rows and edits.
        TIEBitmap* out = list.GetBitmap(item);
        ASSERT_NE(out, nullptr);
        for (int32_t y = 0; y < c.h; y += 3) std::memset(out->GetScanline(y), 0x33, static_cast<size_t>(out->RowLen()));
        list.ReleaseBitmap(out, true);
        for (int32_t y = 1; y < c.h; ++y) {
          if (y == mid) continue;
          const uint8_t* row = twin->GetScanline(y);
          const int64_t n = IEBitmapRowLen(c.w, IEBitsPerPixel(c.format), 8);
          for (int64_t i = 0; i < n; ++i) ASSERT_EQ(row[i], Seeded(seed, y, i)) << "row " << y << " byte " << i;
        }
        EXPECT_EQ(twin->GetScanline(0)[rowBytes - 1], 0x5A);
        EXPECT_EQ(twin->GetScanline(mid)[0], 0xA5);
        if (order == 2) {
          // The item goes first (its block handed out, then freed): the twin
          // stays whole.
          list.DeleteImage(item);
          dropped.clear();
          list.Clear();
          EXPECT_EQ(twin->GetScanline(c.h - 1)[0], Seeded(seed, c.h - 1, 0));
          EXPECT_EQ(twin->GetScanline(mid)[rowBytes - 1], 0xA5);
        }
        // The twin moves as any image in memory (onto the Easel) and is
        // freed by its last owner.
        TIEBitmap moved;
        twin->MoveImageTo(&moved);
        EXPECT_EQ(moved.GetScanline(0)[0], 0x5A);
        EXPECT_EQ(moved.Location(), ieMemory);
      }
    }
  }
  // What cannot share: refused, nothing of the image taken.
  struct Refused {
    TIEPixelFormat format;
    bool partialAlpha;
  };
  for (const Refused& r : {Refused{ieRGB48, false}, Refused{ie1g, false}, Refused{ie24RGB, true}}) {
    auto b = MakeImage(300, 200, r.format, 5);
    if (r.partialAlpha) {
      b->GetAlphaChannel()->GetScanline(3)[3] = 1;
      b->GetAlphaChannel()->Full = false;
    }
    std::unique_ptr<TIEBitmap> twin;
    TIEVirtualArea area = TIEVirtualImageList::PrepareSharedArea(*b, twin);
    EXPECT_TRUE(area.Empty());
    EXPECT_EQ(twin, nullptr);
    EXPECT_EQ(Differs(*b, 300, 200, r.format, 5), "");
  }
}

TEST(VirtualList, LongRunKeepsTheStoreBounded) {
  // 10,000 random adds, deletes and stores, at most 20 images alive, sizes
  // from a fixed set: the store must stay within a small multiple of the
  // live maximum instead of growing with the number of operations.
  struct Kind {
    int32_t w, h;
    TIEPixelFormat f;
  };
  const Kind kinds[] = {{32, 32, ie24RGB}, {64, 48, ie24RGB}, {120, 90, ie24RGB}, {50, 50, ie8p}, {100, 20, ie8g}};
  int64_t largest = 0;
  for (const Kind& k : kinds)
    largest = std::max(largest, TIEVirtualImageList::AreaSize(k.w, k.h, IEBitsPerPixel(k.f), k.f, false));
  // Twice the live maximum, plus one growth step of slack.
  const int64_t bound = 2 * 20 * largest + 262144;

  struct Live {
    TIEVirtualImage* image;
    Kind kind;
    int seed;
  };
  std::vector<Live> live;
  std::vector<std::unique_ptr<TIEBitmap>> made;
  for (const Kind& k : kinds)
    for (int s = 0; s < 4; ++s) made.push_back(MakeImage(k.w, k.h, k.f, s));
  const int kSeeds = 4;
  TIEVirtualImageList list("ILIST", true);
  std::mt19937 rng(12345);
  int64_t highest = 0;
  for (int step = 0; step < 10000; ++step) {
    const int op = static_cast<int>(rng() % 3);
    const size_t ki = rng() % std::size(kinds);
    const int seed = static_cast<int>(rng() % kSeeds);
    TIEBitmap* src = made[ki * kSeeds + static_cast<size_t>(seed)].get();
    if ((op == 0 || live.empty()) && live.size() < 20) {
      TIEVirtualImage* im = list.AddImage(src);
      ASSERT_NE(im, nullptr);
      live.push_back({im, kinds[ki], seed});
    } else if (op == 1 && !live.empty()) {
      const size_t i = rng() % live.size();
      list.DeleteImage(live[i].image);
      live.erase(live.begin() + static_cast<ptrdiff_t>(i));
    } else if (!live.empty()) {
      const size_t i = rng() % live.size();
      TIEBitmap* out = list.GetBitmap(live[i].image);
      ASSERT_NE(out, nullptr);
      out->Assign(src);
      list.ReleaseBitmap(out, true);
      live[i].kind = kinds[ki];
      live[i].seed = seed;
    }
    highest = std::max(highest, list.StoreSize());
    ASSERT_LE(list.StoreSize(), bound) << "step " << step;
  }
  for (const Live& l : live) EXPECT_EQ(Loaded(list, l.image, l.kind.w, l.kind.h, l.kind.f, l.seed), "");
  RecordProperty("highest_store_size", std::to_string(highest));
}

TEST(VirtualList, MappedLimitAndClear) {
  TIEVirtualImageList list("ILIST", false);
  list.SetMappedLimit(2);
  auto a = MakeImage(8, 8, ie8g, 1);
  for (int i = 0; i < 5; ++i) list.AddImage(a.get());
  EXPECT_EQ(list.MappedCount(), 3);
  list.Clear();
  EXPECT_EQ(list.ImageCount(), 0);
  EXPECT_EQ(list.MappedCount(), 0);
  EXPECT_FALSE(list.Buffer()->IsAllocated());
  // The next image makes a new store.
  TIEVirtualImage* im = list.AddImage(a.get());
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->Position, 0);
  EXPECT_EQ(Loaded(list, im, 8, 8, ie8g, 1), "");
}

// A deleted image that is mapped gives its block (its bytes, bottom row
// first) to OnDropBlock instead of freeing it; the list goes on as after a
// plain delete: its area is reused, the other images read back whole. An
// image held only in the store has no block to give.
TEST(VirtualList, DeletedMappedImageHandsItsBlockOver) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file store" : "memory store");
    TIEVirtualImageList list("ILIST", file);
    list.SetMappedLimit(1);
    std::vector<std::shared_ptr<void>> dropped;
    list.OnDropBlock = [&dropped](std::shared_ptr<void> block) { dropped.push_back(std::move(block)); };
    auto a = MakeImage(40, 30, ie24RGB, 1), b = MakeImage(40, 30, ie24RGB, 2), c = MakeImage(40, 30, ie24RGB, 3);
    TIEVirtualImage* ia = list.AddImage(a.get());
    TIEVirtualImage* ib = list.AddImage(b.get());
    TIEVirtualImage* ic = list.AddImage(c.get());
    ASSERT_TRUE(ia && ib && ic);
    // The limit of 1 keeps the two newest mapped: the first lives in the store.
    ASSERT_EQ(ia->Address, nullptr);
    ASSERT_NE(ic->Address, nullptr);
    const int32_t mapped = list.MappedCount();

    const int64_t position = ic->Position;
    list.DeleteImage(ic);
    ASSERT_EQ(dropped.size(), 1u);
    const uint8_t* block = static_cast<const uint8_t*>(dropped[0].get());
    EXPECT_EQ(std::memcmp(block, c->GetScanline(29), 120), 0) << "not the image's bottom row";
    EXPECT_EQ(std::memcmp(block + 120, c->GetScanline(28), 120), 0);
    EXPECT_EQ(list.MappedCount(), mapped - 1);
    for (TIEVirtualImage* m : list.Mapped()) EXPECT_NE(m, ic);
    EXPECT_EQ(list.Buffer()->MappedCount(), list.MappedCount());

    list.DeleteImage(ia);
    EXPECT_EQ(dropped.size(), 1u) << "an image in the store has no block";
    EXPECT_EQ(Loaded(list, ib, 40, 30, ie24RGB, 2), "");
    // The freed area serves the next image of its size.
    TIEVirtualImage* id = list.AddImage(c.get());
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(id->Position == position || id->Position == 0);
    EXPECT_EQ(Loaded(list, id, 40, 30, ie24RGB, 3), "");
    EXPECT_EQ(Loaded(list, ib, 40, 30, ie24RGB, 2), "");
  }
}

// Unmapping an image (the least recently used one going out as another is
// mapped or added, an edit stored) hands its write to the store's writer:
// with the writer held, every step still ends, nothing is written on the
// caller's thread, and each image reads back whole, edited, resized, deleted
// and its area reused; once the writes are done, the same from the file.
TEST(VirtualList, SpillsNeverWaitForTheDiskAndReadBackWhileQueued) {
  THeldWrites writes;
  TIEVirtualImageList list("ILIST", true);
  TLetWritesGo letGo(writes);
  list.SetMappedLimit(1);
  writes.Hold();
  struct Kind {
    int32_t w, h;
    TIEPixelFormat f;
  };
  // The large one is more than one piece of the writer's.
  Kind kinds[] = {{1500, 1000, ie24RGB}, {33, 17, ie8p}, {640, 480, ie8g}, {200, 100, ie24RGB},
                        {1500, 1000, ie24RGB}, {7, 5, ie1g}};
  std::vector<TIEVirtualImage*> images;
  std::vector<int> seeds;
  for (int i = 0; i < 6; ++i) {
    auto b = MakeImage(kinds[i].w, kinds[i].h, kinds[i].f, i + 1);
    images.push_back(list.AddImage(b.get()));
    ASSERT_NE(images.back(), nullptr);
    seeds.push_back(i + 1);
  }
  auto all = [&](const char* when) {
    for (size_t i = 0; i < images.size(); ++i)
      if (images[i]) {
        EXPECT_EQ(Loaded(list, images[i], kinds[i].w, kinds[i].h, kinds[i].f, seeds[i]), "") << when << ", image " << i;
      }
  };
  all("queued");
  // An edit stored, then the image spilled with it.
  TIEBitmap* out = list.GetBitmap(images[0]);
  ASSERT_NE(out, nullptr);
  auto edited = MakeImage(1500, 1000, ie24RGB, 40);
  out->Assign(edited.get());
  list.ReleaseBitmap(out, true);
  seeds[0] = 40;
  // A resized image moves to a new area; a deleted one's area goes to the next.
  out = list.GetBitmap(images[3]);
  auto bigger = MakeImage(300, 100, ie24RGB, 41);
  out->Assign(bigger.get());
  list.ReleaseBitmap(out, true);
  kinds[3] = {300, 100, ie24RGB};
  seeds[3] = 41;
  const int64_t freed = images[4]->Position;
  list.DeleteImage(images[4]);
  auto again = MakeImage(1500, 1000, ie24RGB, 42);
  images[4] = list.AddImage(again.get());
  ASSERT_NE(images[4], nullptr);
  // First fit: the freed areas (merged with the resized image's old one) serve it.
  EXPECT_LE(images[4]->Position, freed);
  EXPECT_GT(images[4]->Position + images[4]->Size, freed);
  seeds[4] = 42;
  all("queued after edits");
  EXPECT_EQ(writes.OnCallerWhileHeld(), 0) << "an image was written on the caller's thread";

  writes.Release();
  list.Buffer()->Flush();
  all("written");
  list.SetMappedLimit(0);
  all("written, one mapped at a time");
  EXPECT_FALSE(writes.TimedOut());
}

// When an image's queued write fails (a full disk), its bytes are kept: the
// image reads back as it was edited, not as the store's older bytes nor as
// nothing; the other images stay whole, and the area serves again once the
// image is deleted.
TEST(VirtualList, AnImageWhoseWriteFailedReadsBackAsEdited) {
  THeldWrites writes;
  TIEVirtualImageList list("ILIST", true);
  list.SetMappedLimit(0);
  auto a = MakeImage(64, 32, ie24RGB, 1), b = MakeImage(64, 32, ie24RGB, 2);
  TIEVirtualImage* ia = list.AddImage(a.get());
  ASSERT_NE(ia, nullptr);
  // Its first write succeeds, the next one (after an edit) fails.
  TIEVirtualImage* ib = list.AddImage(b.get());
  ASSERT_NE(ib, nullptr);
  list.Buffer()->Flush();
  TIEBitmap* out = list.GetBitmap(ia);
  ASSERT_NE(out, nullptr);
  out->Assign(MakeImage(64, 32, ie24RGB, 3).get());
  list.ReleaseBitmap(out, true);
  writes.FailAt(ia->Position);
  EXPECT_EQ(Loaded(list, ib, 64, 32, ie24RGB, 2), "");  // ia goes out
  list.Buffer()->Flush();
  writes.Heal();

  EXPECT_EQ(Loaded(list, ia, 64, 32, ie24RGB, 3), "");
  TIEBitmap* shown = list.GetBitmap(ia);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(Differs(*shown, 64, 32, ie24RGB, 3), "");
  list.ReleaseBitmap(shown, false);
  EXPECT_EQ(Loaded(list, ib, 64, 32, ie24RGB, 2), "");
  const int64_t where = ia->Position;
  list.DeleteImage(ia);
  TIEVirtualImage* ic = list.AddImage(a.get());
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->Position, where);
  EXPECT_EQ(Loaded(list, ib, 64, 32, ie24RGB, 2), "");
  list.Buffer()->Flush();
  EXPECT_EQ(Loaded(list, ic, 64, 32, ie24RGB, 1), "");
  EXPECT_FALSE(writes.TimedOut());
}

TEST(VirtualList, NoStoreNoImage) {
  IESetTempFolder("/nonexistent-lumaris-folder");
  TIEVirtualImageList list("ILIST", true);
  auto a = MakeImage(8, 8, ie8g, 1);
  TIEVirtualImage* im = list.AddImage(a.get());
  IESetTempFolder("");
  EXPECT_EQ(im, nullptr);
  EXPECT_EQ(list.ImageCount(), 0);
  // Once the folder is there again, images go in.
  EXPECT_NE(list.AddImage(a.get()), nullptr);
}

}  // namespace
