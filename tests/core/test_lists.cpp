/*
 * Exercises the growable lists, the byte array, the hash set and the string list through the state
 * they show after each call. Capacities and block addresses are checked exactly, so a changed
 * growth rule fails here even when the contents stay right. For the typed lists the flag bits
 * matter as much as the items, since each kind of change leaves its own bit until it is cleared.
 * Larger runs compare against a reference, either the source bytes or a standard set. One test
 * lowers a global allocation limit and has to lift it again before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <typeinfo>
#include <unordered_set>

#include "core/ielists.h"
#include "platform/base/exceptions.h"
#include "platform/base/stream.h"
#include "platform/base/system.h"

namespace {

std::vector<int32_t> Items(const TIEIntegerList& l) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < l.Count(); ++i) v.push_back(l.GetItem(i));
  return v;
}

TEST(TIEList, DeleteOfOnlyItemAndIgnoredIndexes) {
  TIEIntegerList l;
  l.Add(7);
  // Clears the bit left by Add, so that a Delete which marks the list would be noticed.
  l.SetFlags(0);
  // Index 1 equals the count, the first position past the end.
  for (int32_t bad : {-1, 1, 100}) {
    l.Delete(bad);
    EXPECT_EQ(l.Count(), 1) << bad;
    EXPECT_EQ(l.Flags(), 0) << "an ignored Delete marks nothing, index " << bad;
  }
  // Removing the last item frees the block, so the capacity is 0 and the pointer null, but the
  // change is still marked.
  l.Delete(0);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Capacity(), 0);
  EXPECT_EQ(l.Items(), nullptr);
  EXPECT_EQ(l.Flags(), ielItems);

  for (int32_t v : {1, 2, 3, 4, 5}) l.Add(v);
  // The argument is an index, so the 3 goes. Five adds had taken the capacity to 8.
  l.Delete(2);
  EXPECT_EQ(Items(l), (std::vector<int32_t>{1, 2, 4, 5}));
  EXPECT_EQ(l.Capacity(), 4) << "Delete reallocates to exactly the remaining items";
}

TEST(TIEList, GrowthDoublesFromOneAndShrinkingKeepsTheBlock) {
  TIEIntegerList l;
  std::vector<int32_t> capacities;
  for (int32_t i = 0; i < 9; ++i) {
    l.Add(i * 10);
    capacities.push_back(l.Capacity());
  }
  // The block doubles only when an add finds it full: the third add goes from 2 to 4, the fifth to
  // 8 and the ninth to 16.
  EXPECT_EQ(capacities, (std::vector<int32_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));

  // The address is kept to prove that shrinking neither moves nor reallocates the block.
  const void* block = l.Items();
  l.SetCount(3);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Capacity(), 16);
  EXPECT_EQ(l.Items(), block);
  EXPECT_EQ(Items(l), (std::vector<int32_t>{0, 10, 20}));

  l.SetCount(40);  // above twice the capacity: exactly what was asked
  EXPECT_EQ(l.Capacity(), 40);
  // The items below the old count survive the move to the larger block.
  EXPECT_EQ(l.GetItem(2), 20);
  EXPECT_THROW(l.SetCount(-1), EListError);
}

TEST(TIEList, IndexOfAndSetItem) {
  TIEIntegerList ints;
  for (int32_t v : {3, -8, 3}) ints.Add(v);
  // With duplicates the first index is returned.
  EXPECT_EQ(ints.IndexOf(3), 0);
  EXPECT_EQ(ints.IndexOf(-8), 1);
  EXPECT_EQ(ints.IndexOf(4), -1);

  TIEDoubleList d;
  d.Add(1.5);
  d.Add(0.0);
  d.SetItem(d.Count(), 9.0);  // at the count: nothing
  d.SetItem(-1, 9.0);
  ASSERT_EQ(d.Count(), 2);
  EXPECT_EQ(d.GetItem(0), 1.5);
  EXPECT_EQ(d.GetItem(1), 0.0);
  d.SetItem(0, 2.5);
  EXPECT_EQ(d.GetItem(0), 2.5);

  // Byte equality: the two zeros differ.
  EXPECT_EQ(d.IndexOf(0.0), 1);
  EXPECT_EQ(d.IndexOf(-0.0), -1);
  d.Add(-0.0);
  // The search passes over the 0.0 at index 1, although 0.0 == -0.0 for doubles.
  EXPECT_EQ(d.IndexOf(-0.0), 2);
  EXPECT_EQ(d.IndexOf(3.0), -1);
}

TEST(TIEList, FlagsOfSettersClearAndAssign) {
  TIEDoubleList src;
  EXPECT_EQ(src.Flags(), 0);
  // The three range setters share one flag bit.
  src.SetRangeMin(50);
  src.SetRangeMax(600);
  src.SetRangeStep(25);
  EXPECT_EQ(src.Flags(), ielRange);
  src.Add(75);
  src.Add(150);
  src.SetCurrentValue(150);
  EXPECT_EQ(src.Flags(), ielItems | ielRange | ielCurrent);

  TIEDoubleList dst;
  dst.Add(1);
  dst.Add(2);
  dst.Add(3);
  // A null source changes nothing, neither items nor flags.
  dst.Assign(nullptr);
  EXPECT_EQ(dst.Count(), 3);
  EXPECT_EQ(dst.Flags(), ielItems);

  // Items, range, current value and flags all come from the source; the three old items are
  // replaced, not appended to.
  dst.Assign(&src);
  EXPECT_EQ(dst.Count(), 2);
  EXPECT_EQ(dst.Capacity(), 2);
  EXPECT_EQ(dst.GetItem(1), 150.0);
  EXPECT_EQ(dst.Flags(), ielItems | ielRange | ielCurrent);
  EXPECT_EQ(dst.RangeMin(), 50.0);
  EXPECT_EQ(dst.RangeMax(), 600.0);
  EXPECT_EQ(dst.RangeStep(), 25.0);
  EXPECT_EQ(dst.CurrentValue(), 150.0);

  // A source without a range: the copy loses flag 2 as well.
  TIEDoubleList plain;
  plain.Add(4);
  dst.Assign(&plain);
  EXPECT_EQ(dst.Flags(), ielItems);
  EXPECT_EQ(dst.RangeMax(), 0.0);

  // Clear leaves no flag set, unlike a Delete of the last item, which leaves ielItems. The item
  // size of 8 stays, so the list can be used again.
  dst.Clear();
  EXPECT_EQ(dst.Count(), 0);
  EXPECT_EQ(dst.Flags(), 0);
  EXPECT_EQ(dst.ItemSize(), 8);
  EXPECT_EQ(dst.CurrentValue(), 0.0);
  EXPECT_EQ(dst.Items(), nullptr);

  // A list of another item size would make the typed getters read past the
  // items: refused, the list stays as it was.
  TIEIntegerList ints;
  ints.Add(1);
  EXPECT_THROW(dst.Assign(&ints), EListError);
  EXPECT_EQ(dst.ItemSize(), 8);
  EXPECT_EQ(dst.Count(), 0);
}

TEST(TIEList, ItemAddressOutOfRangeAssertsInDebugBuilds) {
  // This style starts the test program afresh for each death check instead of only forking, which
  // matters when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TIEIntegerList l;
  l.Add(1);
  // In release builds the macro just runs the statement, so the address is computed but never read
  // through.
  EXPECT_DEBUG_DEATH((void)l.GetItemAddress(1), "out of range");
  EXPECT_DEBUG_DEATH((void)l.GetItemAddress(-1), "out of range");
}

TEST(TIEList, CreateNewMakesAnEmptyListOfTheSameKind) {
  TIEDoubleList d;
  d.Add(1);
  TIEIntegerList i;
  // The record size is a constructor argument, so CreateNew has to pass on 16 for the sizes below
  // to match.
  TIERecordList r(16);
  TIEList base;
  const TIEList* lists[] = {&d, &i, &r, &base};
  for (const TIEList* l : lists) {
    // Called through the base pointer, so the dynamic type decides what is made; typeid on the
    // dereferenced pointer checks that type.
    std::unique_ptr<TIEList> made = l->CreateNew();
    EXPECT_EQ(typeid(*made), typeid(*l));
    EXPECT_EQ(made->ItemSize(), l->ItemSize());
    EXPECT_EQ(made->Count(), 0);
  }
}

TEST(TIERecordList, RecordsAndAddingAnItemOfItsOwn) {
  struct Span {
    int32_t row, first, last, dir;
  };
  TIERecordList spans(sizeof(Span));
  for (int32_t i = 0; i < 5; ++i) {
    Span s{i, i * 2, i * 2 + 1, i % 2 ? 1 : -1};
    EXPECT_EQ(spans.Add(&s), i);
  }
  // Capacity is 8 after five adds; fill it so the next add moves the block while
  // the source item lies in the old one.
  for (int32_t i = 5; i < 8; ++i) spans.Add(spans.GetItem(0));
  ASSERT_EQ(spans.Count(), spans.Capacity());
  // The item must be copied before the old block is released, or this would read freed memory.
  // Item 3 is {3, 6, 7, 1}.
  spans.Add(spans.GetItem(3));
  const auto* last = static_cast<const Span*>(spans.GetItem(spans.Count() - 1));
  EXPECT_EQ(last->row, 3);
  EXPECT_EQ(last->last, 7);
  EXPECT_EQ(last->dir, 1);
  Span probe{4, 8, 9, -1};
  // The probe is a separate object with equal bytes. Span is four 32-bit fields without padding,
  // so comparing whole records is reliable.
  EXPECT_EQ(spans.IndexOfItem(&probe), 4);
}

// ---------------------------------------------------------------- TIEByteArray

TEST(TIEByteArray, SetSizeGrowsAndShrinksByTheBlock) {
  TIEByteArray a(4);
  EXPECT_EQ(a.Capacity(), 4);
  struct Step {
    int64_t size, capacity;
  };
  // With a block of 4, a size above the capacity reallocates to size + 4, so 5 gives 9. Shrinking
  // keeps the memory while at most one block is spare: 9 - 5 = 4 stays, 9 - 2 = 7 does not and
  // gives 2 + 4 = 6.
  const Step steps[] = {{3, 4}, {5, 9}, {9, 9}, {6, 9}, {5, 9}, {2, 6}, {0, 4}, {12, 16}};
  for (const Step& s : steps) {
    a.SetSize(s.size);
    EXPECT_EQ(a.Size(), s.size);
    EXPECT_EQ(a.Capacity(), s.capacity) << "size " << s.size;
  }
  EXPECT_THROW(a.SetSize(-1), EListError);
}

TEST(TIEByteArray, AddKeepsBytesAcrossReallocationAndGrowthIsZeroed) {
  TIEByteArray a(3);
  for (int i = 0; i < 22; ++i) a.Add(static_cast<uint8_t>(i + 100));
  ASSERT_EQ(a.Size(), 22);
  // The capacity moves through 3, 7, 11, 15, 19 and 23, each time to the needed size plus 3.
  ASSERT_EQ(a.Capacity(), 23);
  for (int i = 0; i < 22; ++i) EXPECT_EQ(a.Data()[i], i + 100);
  a.SetSize(20);  // within one block of the capacity: the block stays
  EXPECT_EQ(a.Capacity(), 23);
  a.SetSize(22);  // regrowth must not bring the old bytes back
  EXPECT_EQ(a.Data()[20], 0);
  EXPECT_EQ(a.Data()[21], 0);
}

TEST(TIEByteArray, AppendFromStream) {
  TMemoryStream m;
  std::vector<uint8_t> bytes(10);
  for (int i = 0; i < 10; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  m.WriteBuffer(bytes.data(), 10);
  // Writing leaves the position at the end, so reading needs a rewind.
  m.SetPosition(0);

  TIEByteArray a(16);
  a.Add(1);
  EXPECT_EQ(a.AppendFromStream(m, 4), 4);
  EXPECT_EQ(a.Size(), 5);
  EXPECT_EQ(a.AppendFromStream(m, 100), 6);  // short: only what came
  EXPECT_EQ(a.Size(), 11);
  EXPECT_EQ(a.Data()[0], 1);
  EXPECT_EQ(std::memcmp(a.Data() + 1, bytes.data(), 10), 0);

  EXPECT_EQ(a.AppendFromStream(m, 8), 0);  // at the end
  EXPECT_EQ(a.Size(), 11);
  // Zero and negative counts read nothing and leave the size alone.
  EXPECT_EQ(a.AppendFromStream(m, 0), 0);
  EXPECT_EQ(a.AppendFromStream(m, -5), 0);
  EXPECT_EQ(a.Size(), 11);
}

TEST(TIEByteArray, HugeCountOnShortStreamAllocatesOnlyWhatArrives) {
  TMemoryStream m;
  m.WriteBuffer("0123456789", 10);
  m.SetPosition(0);
  TIEByteArray a(256);
  SetAlignedAllocFailAbove(1 << 20);  // any allocation near the count would fail
  int64_t got = -1;
  // An exception is caught by the macro, so the next line still lifts the limit; otherwise later
  // tests could fail to allocate.
  EXPECT_NO_THROW(got = a.AppendFromStream(m, int64_t{1} << 31));
  SetAlignedAllocFailAbove(0);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(a.Size(), 10);
  EXPECT_LT(a.Capacity(), 1 << 20);
  EXPECT_EQ(std::memcmp(a.Data(), "0123456789", 10), 0);
}

TEST(TIEByteArray, AppendFromStreamOverManyChunks) {
  // Larger than the first read chunk, so the array grows several times.
  std::vector<uint8_t> bytes(300000);
  // Random bytes make a lost, repeated or misplaced chunk visible; the fixed seed makes a failure
  // repeatable.
  std::mt19937 rng(5);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  TMemoryStream m;
  m.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  m.SetPosition(0);
  // A block of 0 leaves no spare room, so the array has to grow from nothing.
  TIEByteArray a(0);
  EXPECT_EQ(a.AppendFromStream(m, 1 << 20), 300000);
  ASSERT_EQ(a.Size(), 300000);
  EXPECT_EQ(std::memcmp(a.Data(), bytes.data(), bytes.size()), 0);

  m.SetPosition(0);
  // The count equals what the stream holds, so the read ends without coming up short, and the data
  // lands behind the first 300000 bytes.
  EXPECT_EQ(a.AppendFromStream(m, 300000), 300000);  // exactly all
  ASSERT_EQ(a.Size(), 600000);
  EXPECT_EQ(std::memcmp(a.Data() + 300000, bytes.data(), bytes.size()), 0);
}

// ---------------------------------------------------------------- THash1

TEST(THash1, OneBucketWithZeroBits) {
  THash1 h(0);
  EXPECT_EQ(h.BucketCount(), 1u);
  // Insert returns true only for a new key; a repeated key returns false and does not raise the
  // count.
  EXPECT_TRUE(h.Insert(0x123456));
  EXPECT_FALSE(h.Insert(0x123456));
  EXPECT_EQ(h.KeyCount(), 1);
  // Every further key chains in the one bucket.
  for (uintptr_t k : {0u, 1u, 0xFF000000u, 0x123457u}) EXPECT_TRUE(h.Insert(k)) << k;
  for (uintptr_t k : {0u, 1u, 0xFF000000u, 0x123457u, 0x123456u}) EXPECT_FALSE(h.Insert(k)) << k;
  EXPECT_EQ(h.KeyCount(), 5);
  // -1 and 31 lie just outside the accepted bit counts.
  EXPECT_THROW(THash1(-1), EListError);
  EXPECT_THROW(THash1(31), EListError);
}

TEST(THash1, AgreesWithUnorderedSet) {
  struct Case {
    int bits;
    uint32_t distinct;  // keys drawn from this many values, so most repeat
    int shift;          // keys differ only above this bit
  };
  // The one-bucket case is a single chain by design, so it gets fewer values.
  const Case cases[] = {{0, 2000, 0}, {13, 60000, 0}, {16, 60000, 0}, {13, 60000, 17}, {16, 40000, 24}};
  for (const Case& c : cases) {
    std::mt19937_64 rng(c.bits * 31 + c.shift);
    THash1 h(c.bits);
    std::unordered_set<uintptr_t> ref;
    for (int i = 0; i < 100000; ++i) {
      const uintptr_t key = static_cast<uintptr_t>(rng() % c.distinct) << c.shift;
      // Each return value is compared, not just the final count, so a wrong answer is caught at
      // the key that caused it.
      ASSERT_EQ(h.Insert(key), ref.insert(key).second) << "bits " << c.bits << " shift " << c.shift;
    }
    EXPECT_EQ(h.KeyCount(), static_cast<int64_t>(ref.size())) << "bits " << c.bits << " shift " << c.shift;
  }
}

// ---------------------------------------------------------------- TIEWideStrings

TEST(TIEWideStrings, StoresCopiesIncludingEmptyOnes) {
  TIEWideStrings w;
  std::string name = "Überblick 東京.jpg";
  w.Add(name);
  w.Add("");
  name[0] = 'X';  // the list holds its own copy
  ASSERT_EQ(w.Count(), 2);
  EXPECT_EQ(w.GetString(0), "Überblick 東京.jpg");
  EXPECT_EQ(w.GetString(1), "");
  // An index equal to the count throws, as does a negative one.
  EXPECT_THROW(w.GetString(2), EListError);
  EXPECT_THROW(w.GetString(-1), EListError);
  w.Clear();
  EXPECT_EQ(w.Count(), 0);
}

TEST(IECopyList, CopiesCountAndEntries) {
  int a = 1, b = 2;
  std::vector<void*> src{&a, nullptr, &b};
  // The target starts with one other entry, so the copy has to replace its contents and size
  // rather than append. The null entry is copied like the rest.
  std::vector<void*> dst{&b};
  IECopyList(src, dst);
  EXPECT_EQ(dst, src);
}

}  // namespace
