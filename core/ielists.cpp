/*
 * Provides containers over raw memory: TIEList with its typed variants, a growing byte array, a
 * set of integer keys and a string list's checked getter. TIEList keeps fixed-size items in one
 * byte block and handles all storage, while the double and integer lists add typed access and
 * range values. Changes to items, range or current value raise bits in the shared flags_, which
 * Clear resets and Assign copies from the source. Resizing steps allocate the new block before
 * freeing the old one, so a failed allocation leaves the container as it was.
 */
#include "core/ielists.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "platform/base/exceptions.h"
#include "platform/base/stream.h"
#include "platform/base/system.h"

namespace {

// The trailing parentheses zero the block. Zero bytes give nullptr, so a list with no items or
// with an item size of 0 may have no block at all.
uint8_t* AllocItems(int64_t bytes) {
  if (bytes <= 0) return nullptr;
  return new uint8_t[static_cast<size_t>(bytes)]();
}

// True when p points into [base, base + bytes).
bool PointsInto(const void* p, const uint8_t* base, int64_t bytes) {
  if (!base || bytes <= 0) return false;
  // Compares addresses as integers, since ordering pointers into unrelated blocks gives no
  // specified result in C++.
  const auto a = reinterpret_cast<uintptr_t>(p);
  const auto b = reinterpret_cast<uintptr_t>(base);
  return a >= b && a - b < static_cast<uint64_t>(bytes);
}

}  // namespace

// ---------------------------------------------------------------- TIEList

TIEList::TIEList() { TIEList::Clear(); }

TIEList::~TIEList() { FreeItems(); }

// Gives an empty list of the same kind; the items are not copied.
std::unique_ptr<TIEList> TIEList::CreateNew() const { return std::make_unique<TIEList>(); }

// Leaves count_ and capacity_ alone, so a caller that goes on using the list must set them.
void TIEList::FreeItems() {
  delete[] items_;
  items_ = nullptr;
}

// Grows to at least double the capacity, so repeated adding rarely copies: a full list of 4 asked
// for 5 gets room for 8. Items in a new block start as zeros. Lowering the count keeps the block,
// and raising it again within the capacity brings back the old bytes.
void TIEList::SetCount(int32_t n) {
  if (n < 0) throw EListError("List count out of bounds (" + std::to_string(n) + ")");
  if (n > capacity_) {
    const int64_t grown = std::max<int64_t>(2 * static_cast<int64_t>(capacity_), n);
    const auto newCapacity = static_cast<int32_t>(std::min<int64_t>(grown, std::numeric_limits<int32_t>::max()));
    // The product is taken in 64 bits, because capacity times item size can exceed 32 bits.
    uint8_t* block = AllocItems(static_cast<int64_t>(newCapacity) * itemSize_);
    if (items_) {
      std::memcpy(block, items_, static_cast<size_t>(std::min(count_, n)) * itemSize_);
      FreeItems();
    }
    items_ = block;
    capacity_ = newCapacity;
  }
  count_ = n;
  flags_ |= ielItems;
}

// Copies the rest into a block of exact size, so addresses obtained earlier become invalid and the
// next added item allocates again. Deleting index 1 of 4 copies one item before it and two after
// it. An index out of range is ignored.
void TIEList::Delete(int32_t index) {
  if (index < 0 || index >= count_) return;
  const int32_t n = count_ - 1;
  const size_t sz = static_cast<size_t>(itemSize_);
  uint8_t* block = AllocItems(static_cast<int64_t>(n) * itemSize_);
  if (block) {
    std::memcpy(block, items_, static_cast<size_t>(index) * sz);
    std::memcpy(block + static_cast<size_t>(index) * sz, items_ + static_cast<size_t>(index + 1) * sz,
                static_cast<size_t>(n - index) * sz);
  }
  FreeItems();
  items_ = block;
  count_ = n;
  capacity_ = n;
  flags_ |= ielItems;
}

// The item size stays as it is here; the typed lists set theirs again in their own Clear.
void TIEList::Clear() {
  FreeItems();
  capacity_ = 0;
  count_ = 0;
  flags_ = 0;
}

// Takes over the item size along with the items, which is why the typed lists check the size
// before calling this. Spare capacity is not copied.
void TIEList::Assign(const TIEList* source) {
  if (!source || source == this) return;
  uint8_t* block = AllocItems(static_cast<int64_t>(source->count_) * source->itemSize_);
  if (block) std::memcpy(block, source->items_, static_cast<size_t>(source->count_) * source->itemSize_);
  FreeItems();
  items_ = block;
  count_ = source->count_;
  capacity_ = source->count_;
  itemSize_ = source->itemSize_;
  flags_ = source->flags_;
}

int32_t TIEList::AddItem(const void* item) {
  if (count_ == std::numeric_limits<int32_t>::max()) throw EListError("List capacity out of bounds");
  // The item may lie in our own block, which SetCount can move.
  std::vector<uint8_t> copy;
  // Tested against the whole capacity, not just the items in use. Without the copy, growing would
  // free the block that item points into before it is read.
  if (PointsInto(item, items_, static_cast<int64_t>(capacity_) * itemSize_)) {
    copy.assign(static_cast<const uint8_t*>(item), static_cast<const uint8_t*>(item) + itemSize_);
    item = copy.data();
  }
  SetCount(count_ + 1);
  if (itemSize_ > 0) std::memcpy(items_ + static_cast<size_t>(count_ - 1) * itemSize_, item, itemSize_);
  flags_ |= ielItems;
  return count_ - 1;
}

// The range is checked by assert only, so builds with NDEBUG do not test it. The address holds
// until the block is replaced, for example by SetCount, Delete or Clear.
void* TIEList::GetItemAddress(int32_t index) {
  assert(index >= 0 && index < count_ && "TIEList index out of range");
  return items_ + static_cast<ptrdiff_t>(index) * itemSize_;
}

const void* TIEList::GetItemAddress(int32_t index) const {
  assert(index >= 0 && index < count_ && "TIEList index out of range");
  return items_ + static_cast<ptrdiff_t>(index) * itemSize_;
}

// An index out of range stores nothing. The copy is a memmove because item may point into this
// same block.
void TIEList::SetItem(int32_t index, const void* item) {
  if (index >= 0 && index < count_ && itemSize_ > 0)
    std::memmove(items_ + static_cast<size_t>(index) * itemSize_, item, itemSize_);
  flags_ |= ielItems;
}

// Compares bytes, not values, and returns the first match: in a list of doubles 0.0 does not find
// -0.0, and padding inside records counts too.
int32_t TIEList::IndexOfItem(const void* item) const {
  for (int32_t i = 0; i < count_; ++i)
    if (std::memcmp(items_ + static_cast<size_t>(i) * itemSize_, item, itemSize_) == 0) return i;
  return -1;
}

// ---------------------------------------------------------------- typed lists

namespace {
// A typed list takes items of its own size only; anything else would make its
// typed getters read past the items.
void CheckItemSize(const TIEList* source, int32_t itemSize, const char* what) {
  // Only the size is compared: integers of 4 bytes are refused by a list of doubles, but a record
  // list with 8-byte items is accepted.
  if (source && source->ItemSize() != itemSize)
    throw EListError(std::string("Cannot assign a list of ") + std::to_string(source->ItemSize()) +
                     "-byte items to a list of " + what);
}
}  // namespace

TIEDoubleList::TIEDoubleList() { itemSize_ = sizeof(double); }

std::unique_ptr<TIEList> TIEDoubleList::CreateNew() const { return std::make_unique<TIEDoubleList>(); }

void TIEDoubleList::Clear() {
  TIEList::Clear();
  itemSize_ = sizeof(double);
  rangeMin_ = rangeMax_ = rangeStep_ = currentValue_ = 0;
}

void TIEDoubleList::Assign(const TIEList* source) {
  if (!source || source == this) return;
  CheckItemSize(source, sizeof(double), "doubles");
  TIEList::Assign(source);
  // A source of another kind with 8-byte items has no range to give, so this list's range and
  // current value stay.
  if (auto* d = dynamic_cast<const TIEDoubleList*>(source)) {
    rangeMin_ = d->rangeMin_;
    rangeMax_ = d->rangeMax_;
    rangeStep_ = d->rangeStep_;
    currentValue_ = d->currentValue_;
  }
}

double TIEDoubleList::GetItem(int32_t index) const {
  double v;
  // memcpy reads the value out of the byte block without aliasing it as a double.
  std::memcpy(&v, GetItemAddress(index), sizeof v);
  return v;
}

// The three range setters share one flag, so it does not tell which of them was called; the
// current value has its own.
void TIEDoubleList::SetRangeMin(double v) { rangeMin_ = v; flags_ |= ielRange; }
void TIEDoubleList::SetRangeMax(double v) { rangeMax_ = v; flags_ |= ielRange; }
void TIEDoubleList::SetRangeStep(double v) { rangeStep_ = v; flags_ |= ielRange; }
void TIEDoubleList::SetCurrentValue(double v) { currentValue_ = v; flags_ |= ielCurrent; }

TIEIntegerList::TIEIntegerList() { itemSize_ = sizeof(int32_t); }

std::unique_ptr<TIEList> TIEIntegerList::CreateNew() const { return std::make_unique<TIEIntegerList>(); }

void TIEIntegerList::Clear() {
  TIEList::Clear();
  itemSize_ = sizeof(int32_t);
  rangeMin_ = rangeMax_ = rangeStep_ = currentValue_ = 0;
}

void TIEIntegerList::Assign(const TIEList* source) {
  if (!source || source == this) return;
  CheckItemSize(source, sizeof(int32_t), "integers");
  TIEList::Assign(source);
  if (auto* d = dynamic_cast<const TIEIntegerList*>(source)) {
    rangeMin_ = d->rangeMin_;
    rangeMax_ = d->rangeMax_;
    rangeStep_ = d->rangeStep_;
    currentValue_ = d->currentValue_;
  }
}

int32_t TIEIntegerList::GetItem(int32_t index) const {
  int32_t v;
  std::memcpy(&v, GetItemAddress(index), sizeof v);
  return v;
}

void TIEIntegerList::SetRangeMin(int32_t v) { rangeMin_ = v; flags_ |= ielRange; }
void TIEIntegerList::SetRangeMax(int32_t v) { rangeMax_ = v; flags_ |= ielRange; }
void TIEIntegerList::SetRangeStep(int32_t v) { rangeStep_ = v; flags_ |= ielRange; }
void TIEIntegerList::SetCurrentValue(int32_t v) { currentValue_ = v; flags_ |= ielCurrent; }

TIERecordList::TIERecordList(int32_t recordSize) {
  // Size 0 is allowed; such a list only counts, and the itemSize_ > 0 tests above keep it from
  // copying into a missing block.
  if (recordSize < 0) throw EListError("Record size out of bounds (" + std::to_string(recordSize) + ")");
  itemSize_ = recordSize;
}

std::unique_ptr<TIEList> TIERecordList::CreateNew() const { return std::make_unique<TIERecordList>(itemSize_); }

// ---------------------------------------------------------------- TIEByteArray

namespace {
// Expects b not to be negative, which the constructor ensures for block_. A sum past the 64-bit
// limit stays at the limit instead of wrapping to a negative capacity.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}
}  // namespace

TIEByteArray::TIEByteArray(int64_t block) : block_(std::max<int64_t>(block, 0)) { Reallocate(block_, 0); }

TIEByteArray::~TIEByteArray() { AlignedFree(data_); }

// Changes only the block and capacity_, not size_. keep must not exceed newCapacity or the old
// size.
void TIEByteArray::Reallocate(int64_t newCapacity, int64_t keep) {
  uint8_t* p = nullptr;
  if (newCapacity > 0) {
    if (static_cast<uint64_t>(newCapacity) > std::numeric_limits<size_t>::max() ||
        !(p = static_cast<uint8_t*>(AlignedAlloc(static_cast<size_t>(newCapacity), 16))))
      throw EOutOfMemory("Out of memory: cannot allocate " + std::to_string(newCapacity) + " bytes");
  }
  if (keep > 0 && data_) std::memcpy(p, data_, static_cast<size_t>(keep));
  AlignedFree(data_);
  data_ = p;
  capacity_ = newCapacity;
}

void TIEByteArray::SetSize(int64_t n) {
  if (n < 0) throw EListError("Byte array size out of bounds (" + std::to_string(n) + ")");
  if (n > size_) {
    // Bytes between size_ and capacity_ may hold data from before a shrink, so they are cleared
    // before they become visible again.
    if (n <= capacity_) std::memset(data_ + size_, 0, static_cast<size_t>(n - size_));
    else Reallocate(SaturatingAdd(n, block_), size_);  // fresh bytes come zeroed
  } else if (n < capacity_ - block_) {
    // Memory is given back only when more than block_ bytes would lie spare. With block_ 1000 and
    // capacity 8000, size 7000 keeps the memory and 6500 reduces it to 7500.
    Reallocate(n + block_, n);
  }
  size_ = n;
}

void TIEByteArray::Add(uint8_t b) {
  SetSize(size_ + 1);
  data_[size_ - 1] = b;
}

int64_t TIEByteArray::AppendFromStream(TStream& stream, int64_t n) {
  // The count often comes from the file itself: read in chunks that grow with
  // what has arrived, so a short stream never makes the array allocate n bytes.
  constexpr int64_t kMinChunk = 64 * 1024;
  if (n <= 0) return 0;
  const int64_t start = size_;
  int64_t got = 0;
  while (got < n) {
    // Each request is at most as large as what has already arrived, or 64 KiB: 1 MiB comes in
    // reads of 64, 64, 128, 256 and 512 KiB.
    const int64_t want = std::min(n - got, std::max(kMinChunk, got));
    SetSize(start + got + want);
    int64_t r = stream.Read(data_ + start + got, want);
    if (r < 0) r = 0;
    got += r;
    // A short read counts as the end of the data and is not retried; the array is cut back to the
    // bytes received, so callers must compare the result with n.
    if (r < want) {
      SetSize(start + got);
      break;
    }
  }
  return got;
}

// ---------------------------------------------------------------- THash1

THash1::THash1(int bits) {
  if (bits < 0 || bits > 30) throw EListError("Hash bit count out of bounds (" + std::to_string(bits) + ")");
  bits_ = bits;
  // The count must be a power of two, because BucketOf picks a bucket by masking with the count
  // less one.
  const size_t buckets = size_t{1} << bits;
  state_.assign(buckets, 0);
  keyOrChain_.assign(buckets, 0);
}

THash1::~THash1() {
  for (size_t b = 0; b < state_.size(); ++b) {
    // Only state 2 holds a pointer to nodes. In state 1 the same field is the key itself and must
    // not be followed.
    if (state_[b] != 2) continue;
    THash1Item* node = reinterpret_cast<THash1Item*>(keyOrChain_[b]);
    while (node) {
      THash1Item* next = node->next;
      delete node;
      node = next;
    }
  }
}

size_t THash1::BucketOf(uintptr_t key) const {
  // Mix every bit of the key into the low ones, so that keys differing only in
  // their high bytes (colours, aligned pointers) spread over the buckets.
  uint64_t h = static_cast<uint64_t>(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<size_t>(h) & (state_.size() - 1);
}

// A bucket goes from empty (0) to one key stored in place (1) to a chain of nodes (2). If 5 and 9
// share a bucket, 5 is stored directly, then 9 turns it into the chain 5, 9; inserting 9 again
// returns false and leaves nkeys_ at 2.
bool THash1::Insert(uintptr_t key) {
  const size_t b = BucketOf(key);
  switch (state_[b]) {
    case 0:
      keyOrChain_[b] = key;
      state_[b] = 1;
      break;
    case 1: {
      if (keyOrChain_[b] == key) return false;
      auto second = std::make_unique<THash1Item>(THash1Item{key, nullptr});
      // The stored key must be moved into a node before its field is overwritten with the chain's
      // address.
      auto* first = new THash1Item{keyOrChain_[b], second.release()};
      keyOrChain_[b] = reinterpret_cast<uintptr_t>(first);
      state_[b] = 2;
      break;
    }
    default: {
      THash1Item* node = reinterpret_cast<THash1Item*>(keyOrChain_[b]);
      for (;;) {
        // The whole chain is searched before a node is appended, which keeps keys unique.
        if (node->key == key) return false;
        if (!node->next) break;
        node = node->next;
      }
      node->next = new THash1Item{key, nullptr};
      break;
    }
  }
  ++nkeys_;
  return true;
}

// ---------------------------------------------------------------- TIEWideStrings

std::string TIEWideStrings::GetString(int64_t index) const {
  // On an empty list even index 0 throws. The string is returned as a copy, so later changes to
  // the list do not affect it.
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)];
}
