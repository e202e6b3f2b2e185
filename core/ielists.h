// Small containers of the imaging family: a growable array of fixed-size items
// with typed descendants that also carry a value range and a current value (the
// scanner capability lists), a record list, a byte array fed from streams, a hash
// set of pointer-sized keys and a list of strings. None is thread-safe; each
// belongs to one owner.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TStream;

// Bits of TIEList::Flags(): which parts of a capability list were given.
enum TIEListFlags : int32_t {
  ielItems = 1,    // the items were set
  ielRange = 2,    // a range was given
  ielCurrent = 4,  // a current value was given
};

// A growable array of items of ItemSize() bytes each, in one block.
class TIEList {
public:
  TIEList();
  virtual ~TIEList();
  TIEList(const TIEList&) = delete;
  TIEList& operator=(const TIEList&) = delete;

  // A new, empty list of the same kind (the typed lists make typed lists, a
  // record list one with the same record size).
  virtual std::unique_ptr<TIEList> CreateNew() const;

  // Grows (doubling the capacity, at least to n) or shrinks the count; shrinking
  // keeps the block and the capacity. Sets ielItems.
  virtual void SetCount(int32_t n);
  // Removes one item and reallocates the block to exactly the remaining items.
  // An index outside 0..Count()-1 is ignored.
  virtual void Delete(int32_t index);
  // Frees the items; capacity, count and flags become 0.
  virtual void Clear();
  // Copies count, item size, flags and items of source (nothing when source is
  // null); the capacity becomes the count.
  virtual void Assign(const TIEList* source);

  // Appends the ItemSize() bytes at item; returns the new index. Sets ielItems.
  int32_t AddItem(const void* item);
  // Address of the item at index, which must be below Count().
  void* GetItemAddress(int32_t index);
  const void* GetItemAddress(int32_t index) const;
  // Copies the item in when index is in 0..Count()-1, else does nothing. Sets ielItems.
  void SetItem(int32_t index, const void* item);
  // First index whose bytes equal the item's, -1 when none.
  int32_t IndexOfItem(const void* item) const;

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  int32_t ItemSize() const { return itemSize_; }
  void* Items() { return items_; }
  const void* Items() const { return items_; }
  int32_t Flags() const { return flags_; }
  void SetFlags(int32_t flags) { flags_ = flags; }

protected:
  void FreeItems();

  int32_t capacity_ = 0;
  int32_t count_ = 0;
  int32_t itemSize_ = 0;
  uint8_t* items_ = nullptr;
  int32_t flags_ = 0;
};

// A list of doubles with a range (minimum, maximum, step) and a current value.
class TIEDoubleList : public TIEList {
public:
  TIEDoubleList();
  std::unique_ptr<TIEList> CreateNew() const override;
  void Clear() override;
  void Assign(const TIEList* source) override;

  int32_t Add(double v) { return AddItem(&v); }
  double GetItem(int32_t index) const;
  void SetItem(int32_t index, double v) { TIEList::SetItem(index, &v); }
  // Byte equality: 0.0 and -0.0 are different values here.
  int32_t IndexOf(double v) const { return IndexOfItem(&v); }

  double RangeMin() const { return rangeMin_; }
  double RangeMax() const { return rangeMax_; }
  double RangeStep() const { return rangeStep_; }
  double CurrentValue() const { return currentValue_; }
  void SetRangeMin(double v);
  void SetRangeMax(double v);
  void SetRangeStep(double v);
  void SetCurrentValue(double v);

private:
  double rangeMin_ = 0, rangeMax_ = 0, rangeStep_ = 0, currentValue_ = 0;
};

// A list of 32-bit integers with a range (minimum, maximum, step) and a current value.
class TIEIntegerList : public TIEList {
public:
  TIEIntegerList();
  std::unique_ptr<TIEList> CreateNew() const override;
  void Clear() override;
  void Assign(const TIEList* source) override;

  int32_t Add(int32_t v) { return AddItem(&v); }
  int32_t GetItem(int32_t index) const;
  void SetItem(int32_t index, int32_t v) { TIEList::SetItem(index, &v); }
  int32_t IndexOf(int32_t v) const { return IndexOfItem(&v); }

  int32_t RangeMin() const { return rangeMin_; }
  int32_t RangeMax() const { return rangeMax_; }
  int32_t RangeStep() const { return rangeStep_; }
  int32_t CurrentValue() const { return currentValue_; }
  void SetRangeMin(int32_t v);
  void SetRangeMax(int32_t v);
  void SetRangeStep(int32_t v);
  void SetCurrentValue(int32_t v);

private:
  int32_t rangeMin_ = 0, rangeMax_ = 0, rangeStep_ = 0, currentValue_ = 0;
};

// A list of records of a size fixed at creation.
class TIERecordList : public TIEList {
public:
  explicit TIERecordList(int32_t recordSize);
  std::unique_ptr<TIEList> CreateNew() const override;
  void* GetItem(int32_t index) { return GetItemAddress(index); }
  const void* GetItem(int32_t index) const { return GetItemAddress(index); }
  int32_t Add(const void* record) { return AddItem(record); }
};

// A growable byte array in one block; grows by a fixed step beyond the size asked.
class TIEByteArray {
public:
  explicit TIEByteArray(int64_t block);
  ~TIEByteArray();
  TIEByteArray(const TIEByteArray&) = delete;
  TIEByteArray& operator=(const TIEByteArray&) = delete;

  // Bytes past the old size that a growth adds are zero. Throws EOutOfMemory
  // when the block cannot be had (the array is then unchanged).
  void SetSize(int64_t n);
  void Add(uint8_t b);
  // Appends up to n bytes read from stream; returns how many came. The array
  // grows only by what the stream delivered, however large n is.
  int64_t AppendFromStream(TStream& stream, int64_t n);

  int64_t Size() const { return size_; }
  int64_t Capacity() const { return capacity_; }
  int64_t Block() const { return block_; }
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }

private:
  void Reallocate(int64_t newCapacity, int64_t keep);

  int64_t size_ = 0;
  int64_t capacity_ = 0;
  int64_t block_ = 0;
  uint8_t* data_ = nullptr;
};

// A chain node of THash1.
struct THash1Item {
  uintptr_t key = 0;
  THash1Item* next = nullptr;
};

// A set of pointer-sized keys in 2^bits buckets (bits 0..30).
class THash1 {
public:
  explicit THash1(int bits);
  ~THash1();
  THash1(const THash1&) = delete;
  THash1& operator=(const THash1&) = delete;

  // true when key was added, false when it was held already.
  bool Insert(uintptr_t key);
  // Number of keys held.
  int64_t KeyCount() const { return nkeys_; }

  int Bits() const { return bits_; }
  size_t BucketCount() const { return state_.size(); }

private:
  size_t BucketOf(uintptr_t key) const;

  int bits_ = 0;
  int64_t nkeys_ = 0;
  // Per bucket: 0 empty, 1 one key held in keyOrChain_, 2 keyOrChain_ is a chain.
  std::vector<uint8_t> state_;
  std::vector<uintptr_t> keyOrChain_;
};

// An append-only list of UTF-8 strings, each stored as its own copy.
class TIEWideStrings {
public:
  TIEWideStrings() = default;
  void Add(const std::string& s) { items_.push_back(s); }
  // The string at index; throws EListError outside 0..Count()-1.
  std::string GetString(int64_t index) const;
  void Clear() { items_.clear(); }
  int64_t Count() const { return static_cast<int64_t>(items_.size()); }

private:
  std::vector<std::string> items_;
};

// Makes destination a copy of source (count and every entry).
template <class T>
void IECopyList(const std::vector<T>& source, std::vector<T>& destination) {
  destination.assign(source.begin(), source.end());
}
