// The budget of one load: what charges it, where it refuses, how loads nest
// and how workers join them. Sizes are small: the floor is one megapixel.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/iebitmap.h"
#include "core/iethreadpool.h"
#include "core/zodizevi.h"
#include "platform/base/loadbudget.h"
#include "platform/base/system.h"
#include "platform/base/threads.h"

namespace {

// A budget of the floor: a few bytes that cannot carry a pixel.
constexpr int64_t kFewBytes = 16;

TEST(LoadBudget, WithoutALoadNothingIsLimitedOrCounted) {
  const TIELoadBudgetCounters before = IELoadBudgetCounters();
  EXPECT_TRUE(IELoadChargeMemory(int64_t{1} << 40));
  EXPECT_TRUE(IELoadChargeWork(int64_t{1} << 40));
  EXPECT_TRUE(IEInputClaim(1000, 1000, 0, 1));
  EXPECT_TRUE(IEInputClaim(1000, 1000, 0, 1));
  EXPECT_TRUE(IEInputClaim(1000, 1000, 0, 1));
  EXPECT_FALSE(IELoadRefused());
  const TIELoadBudgetCounters after = IELoadBudgetCounters();
  EXPECT_EQ(after.BytesCharged, before.BytesCharged);
  EXPECT_EQ(after.WorkCharged, before.WorkCharged);
  EXPECT_EQ(after.PixelsClaimed, before.PixelsClaimed);
  TIEBitmap b;
  EXPECT_TRUE(b.Allocate(3000, 3000, ie24RGB));
}

// A bitmap bigger than the load's bytes can hold fails to allocate, the load
// is refused with a message, and every later charge of it fails too.
TEST(LoadBudget, ABitmapOverTheBudgetFailsAndRefusesTheLoad) {
  const TIELoadBudgetCounters before = IELoadBudgetCounters();
  std::string message;
  {
    TIELoadScope load(kFewBytes, 1);
    EXPECT_TRUE(load.Opened());
    TIEBitmap small;
    EXPECT_TRUE(small.Allocate(1000, 1000, ie24RGB));  // within the floor
    TIEBitmap big;
    EXPECT_FALSE(big.Allocate(8000, 8000, ie24RGB));
    EXPECT_TRUE(big.IsEmpty());
    EXPECT_TRUE(load.Refused());
    EXPECT_TRUE(IELoadRefused());
    EXPECT_FALSE(IELoadChargeWork(1));
    EXPECT_FALSE(small.Allocate(10, 10, ie24RGB));
    message = load.Message();
    EXPECT_NE(message.find("16 bytes of data"), std::string::npos) << message;
  }
  EXPECT_FALSE(IELoadRefused());  // the load ended
  EXPECT_EQ(IELoadLastRefusal(), message);
  const TIELoadBudgetCounters after = IELoadBudgetCounters();
  EXPECT_GE(after.LoadsOpened, before.LoadsOpened + 1);
  EXPECT_GT(after.RefusedCharges, before.RefusedCharges);
  EXPECT_GE(after.WorkCharged - before.WorkCharged, uint64_t{1000000});
  TIEBitmap outside;
  EXPECT_TRUE(outside.Allocate(8000, 800, ie24RGB));  // no load: no budget
}

// The budget is the load's bytes times its expansion: enough bytes buy a
// bigger image.
TEST(LoadBudget, BytesTimesExpansionBuyPixels) {
  TIELoadScope load(int64_t{8} << 20, 8);  // 64 megapixels
  TIEBitmap b;
  EXPECT_TRUE(b.Allocate(8000, 8000, ie24RGB));
  EXPECT_FALSE(load.Refused());
  EXPECT_GE(load.ChargedBytes(), int64_t{8000} * 8000 * 3);
  EXPECT_EQ(load.ChargedWork(), int64_t{8000} * 8000);
}

// Freeing a bitmap and asking again costs again: a few bytes cannot buy
// gigabytes of work one megapixel at a time.
TEST(LoadBudget, RepeatedAllocationsAddUp) {
  TIELoadScope load(kFewBytes, 1);
  int allocated = 0;
  for (int i = 0; i < 1000; ++i) {
    TIEBitmap b;
    if (!b.Allocate(1024, 1024, ie8g)) break;
    ++allocated;
  }
  EXPECT_TRUE(load.Refused());
  EXPECT_GE(allocated, 1);
  EXPECT_LE(allocated, int(IELoadWorkPerPixel));
}

// The parts of a load (a video's frames, handed on one by one) are bounded
// each by itself: a thousand that each fit go through on a few bytes, a part
// inside a part is the outer one's, what is charged outside them still adds
// up, and a part over the budget by itself refuses the load for good.
TEST(LoadBudget, PartsAreBoundedOneByOne) {
  {
    TIELoadScope load(kFewBytes, 1);
    for (int i = 0; i < 1000; ++i) {
      TIELoadPart part;
      TIEBitmap b;
      ASSERT_TRUE(b.Allocate(1024, 1024, ie8g)) << "part " << i;
    }
    EXPECT_FALSE(load.Refused());
    EXPECT_EQ(load.ChargedWork(), 0);
    EXPECT_EQ(load.ChargedBytes(), 0);
    {
      TIELoadPart part;
      TIEBitmap b;
      EXPECT_TRUE(b.Allocate(1024, 1024, ie8g));
      {
        TIELoadPart inner;
        TIEBitmap c;
        EXPECT_TRUE(c.Allocate(1024, 1024, ie8g));
      }
      EXPECT_EQ(load.ChargedWork(), 2 * 1024 * 1024);
    }
    int allocated = 0;
    for (int i = 0; i < 1000 && !load.Refused(); ++i) {
      TIEBitmap b;
      if (b.Allocate(1024, 1024, ie8g)) ++allocated;
    }
    EXPECT_TRUE(load.Refused());
    EXPECT_LE(allocated, int(IELoadWorkPerPixel));
  }
  TIELoadScope other(kFewBytes, 1);
  EXPECT_TRUE(other.Opened());
  {
    TIELoadPart part;
    TIEBitmap big;
    EXPECT_FALSE(big.Allocate(8000, 8000, ie24RGB));
  }
  EXPECT_TRUE(other.Refused());
  TIEBitmap small;
  EXPECT_FALSE(small.Allocate(10, 10, ie24RGB));
}

// A load opened inside another joins it: a page, a layer or a thumbnail read
// by a nested load charges the outer one, whose bytes alone size the budget.
TEST(LoadBudget, ANestedLoadChargesTheOuterOne) {
  const uint64_t opened = IELoadBudgetCounters().LoadsOpened;
  TIELoadScope outer(kFewBytes, 1);
  {
    TIELoadScope inner(int64_t{1} << 30, 1 << 10);  // its sizes change nothing
    EXPECT_FALSE(inner.Opened());
    TIEBitmap b;
    EXPECT_FALSE(b.Allocate(8000, 8000, ie24RGB));
    EXPECT_TRUE(inner.Refused());
  }
  EXPECT_TRUE(outer.Refused());
  EXPECT_GE(IELoadBudgetCounters().LoadsOpened, opened + 1);
}

// The claimed images add up within one load, with one floor for all of
// them: parts that each lean on the floor, or that all name the same bytes,
// cannot together become more than the load's bytes can hold.
TEST(LoadBudget, ClaimsAddUpPerLoad) {
  {
    TIELoadScope load(kFewBytes, 1);
    int passed = 0;
    for (int i = 0; i < 100; ++i) passed += IEInputClaim(1024, 1024, 0, 1) ? 1 : 0;
    EXPECT_EQ(passed, int(IELoadClaimSlack));
    EXPECT_FALSE(load.Refused());  // a refused check is the reader's to act on
    EXPECT_FALSE(load.Message().empty());
    EXPECT_EQ(load.ClaimedPixels(), IELoadClaimSlack * 1024 * 1024);
  }
  {
    // 400 pages on one shared strip of 4000 bytes (8 pixels a byte): each
    // passes alone, together they are stopped near what the bytes hold.
    TIELoadScope load(8000, 8);
    int passed = 0;
    for (int i = 0; i < 400; ++i) passed += IEInputClaim(1000, 32, 4000, 8) ? 1 : 0;
    EXPECT_EQ(passed, int(IELoadClaimSlack * IELoadFloorPixels / 32000));
  }
  {
    // A canvas that the claim refuses may shrink: the load goes on.
    TIELoadScope load(kFewBytes, 1);
    EXPECT_FALSE(IEInputClaim(8000, 8000, 100, 8));
    EXPECT_TRUE(IEInputClaim(100, 100, 100, 8));
    EXPECT_FALSE(load.Refused());
  }
}

// Images whose codecs expand differently (an animation's frames and the
// canvases composed of them) add up by the share of the load's data each
// needs at its own expansion.
TEST(LoadBudget, ClaimsOfDifferentExpansionsAddUpByTheirShares) {
  TIELoadScope load(int64_t{1} << 20, 1);  // at 1 pixel a byte: 2 M pixels in all; at 4: 8 M
  EXPECT_TRUE(IELoadClaimPixels(int64_t{1} << 20, -1, 1));  // half of the data at 1
  EXPECT_TRUE(IELoadCanClaimPixels(int64_t{1} << 22, -1, 4));
  EXPECT_FALSE(IELoadCanClaimPixels((int64_t{1} << 22) + 4, -1, 4));
  EXPECT_TRUE(IELoadClaimPixels(int64_t{1} << 22, -1, 4));  // the other half at 4
  EXPECT_FALSE(IELoadCanClaimPixels(1, -1, 1));
  EXPECT_FALSE(IELoadClaimPixels(1, -1, 1024));
  EXPECT_EQ(load.ClaimedPixels(), (int64_t{1} << 20) + (int64_t{1} << 22));
  EXPECT_FALSE(load.Refused());  // a refused claim is the reader's to act on
}

// A check never claims: asked any number of times, it answers what a claim
// would, and the load's claims and allowance stay as they were. A huge image
// that its bytes can hold, checked a thousand times, still loads whole.
TEST(LoadBudget, ACheckClaimsNothing) {
  const int64_t bytes = 6000 * 4000;  // the pixels, uncompressed
  TIELoadScope load(bytes, 1);
  const uint64_t claimedBefore = IELoadBudgetCounters().PixelsClaimed;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(IEInputCanHold(6000, 4000, bytes, 1));
  EXPECT_EQ(load.ClaimedPixels(), 0);
  EXPECT_EQ(IELoadBudgetCounters().PixelsClaimed, claimedBefore);
  // A small image claimed first (a thumbnail) and the main image after it.
  EXPECT_TRUE(IEInputClaim(160, 120, 5000, IEExpansion::JPEG));
  EXPECT_TRUE(IEInputCanHold(6000, 4000, bytes, 1));
  EXPECT_TRUE(IEInputClaim(6000, 4000, bytes, 1));
  EXPECT_EQ(load.ClaimedPixels(), 160 * 120 + 6000 * 4000);
  TIEBitmap b;
  EXPECT_TRUE(b.Allocate(6000, 4000, ie24RGB));
  EXPECT_FALSE(load.Refused());
  // The check answers as the claim would, past the load's bytes too.
  EXPECT_FALSE(IEInputCanHold(6000, 4000, bytes, 1));
  EXPECT_FALSE(IEInputClaim(6000, 4000, bytes, 1));
  EXPECT_EQ(load.ClaimedPixels(), 160 * 120 + 6000 * 4000);
}

// Workers that a load fans out to charge it: through the thread pool, and
// by joining explicitly.
TEST(LoadBudget, WorkersChargeTheLoadTheyWorkFor) {
  struct TWorker : TThread {
    std::atomic<bool>* ok;
    explicit TWorker(std::atomic<bool>* o) : ok(o) {}
    void Execute() override {
      TIEBitmap b;
      if (b.Allocate(8000, 8000, ie24RGB)) ok->store(true);
    }
  };
  TIELoadScope load(kFewBytes, 1);
  std::atomic<bool> allocated{false};
  {
    TIEThreadPool pool;
    pool.Add(std::make_unique<TWorker>(&allocated));
    pool.WaitAll();
  }
  EXPECT_FALSE(allocated.load());
  EXPECT_TRUE(load.Refused());

  std::shared_ptr<TIELoadBudget> current = IECurrentLoad();
  ASSERT_TRUE(current);
  bool refusedThere = false;
  std::thread t([&] {
    TIELoadJoin join(current);
    refusedThere = IELoadRefused() && !IELoadChargeWork(1);
  });
  t.join();
  EXPECT_TRUE(refusedThere);
}

TEST(LoadBudget, LargeAlignedBlocksAreCharged) {
  TIELoadScope load(kFewBytes, 1);
  void* small = AlignedAlloc(1000);
  EXPECT_NE(small, nullptr);
  AlignedFree(small);
  EXPECT_EQ(load.ChargedBytes(), 0);
  void* block = AlignedAlloc(size_t{1} << 20);
  EXPECT_NE(block, nullptr);
  AlignedFree(block);
  EXPECT_EQ(load.ChargedBytes(), int64_t{1} << 20);
  EXPECT_EQ(AlignedAlloc(size_t{1} << 30), nullptr);  // more than 64 bytes a floor pixel
  EXPECT_TRUE(load.Refused());
}

}  // namespace
