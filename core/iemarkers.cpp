#include "core/iebytes.h"
#include "core/iemarkers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/ieexifheader.h"
#include "core/jpegmeta.h"
#include "platform/base/exceptions.h"

namespace {

constexpr uint8_t kAPP1 = 0xE1;
constexpr uint8_t kAPP2 = 0xE2;

[[noreturn]] void IndexError(int index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

// "ICC_PROFILE", 0: the identifier of a chunk of an ICC profile split over APP2 markers.
constexpr char kICCId[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

bool IsICCChunk(const uint8_t* p, int64_t len) {
  return len > 13 && std::memcmp(p, kICCId, sizeof kICCId) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIEMarkerList

void TIEMarkerList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) IndexError(index);
}

uint8_t* TIEMarkerList::MarkerData(int index) {
  CheckIndex(index);
  return Data_[index]->Memory();
}

const uint8_t* TIEMarkerList::MarkerData(int index) const {
  CheckIndex(index);
  return Data_[index]->Memory();
}

uint8_t TIEMarkerList::MarkerType(int index) const {
  CheckIndex(index);
  return Types_[index];
}

int64_t TIEMarkerList::MarkerLength(int index) const {
  CheckIndex(index);
  return Data_[index]->Size();
}

int TIEMarkerList::IndexOf(uint8_t type) const {
  for (size_t i = 0; i < Types_.size(); ++i)
    if (Types_[i] == type) return static_cast<int>(i);
  return -1;
}

namespace {
std::unique_ptr<TMemoryStream> PayloadCopy(const void* data, int64_t length) {
  auto s = std::make_unique<TMemoryStream>();
  if (length > 0) {
    s->WriteBuffer(data, length);
    s->SetPosition(0);
  }
  return s;
}

bool PayloadFits(const void* data, int64_t length) {
  return length >= 0 && length <= IEMaxMarkerPayload && (length == 0 || data != nullptr);
}
}  // namespace

bool TIEMarkerList::AddMarker(uint8_t type, const void* data, int64_t length) {
  if (!PayloadFits(data, length)) return false;
  auto s = PayloadCopy(data, length);
  Data_.reserve(Data_.size() + 1);
  Types_.reserve(Types_.size() + 1);
  Data_.push_back(std::move(s));
  Types_.push_back(type);
  return true;
}

bool TIEMarkerList::SetMarker(int index, uint8_t type, int64_t length, const void* data) {
  CheckIndex(index);
  if (!PayloadFits(data, length)) return false;
  Data_[index] = PayloadCopy(data, length);
  Types_[index] = type;
  return true;
}

void TIEMarkerList::Clear() {
  Data_.clear();
  Types_.clear();
}

void TIEMarkerList::DeleteMarker(int index) {
  CheckIndex(index);
  Data_.erase(Data_.begin() + index);
  Types_.erase(Types_.begin() + index);
}

void TIEMarkerList::Assign(const TIEMarkerList* source) {
  if (source == nullptr || source == this) return;
  std::vector<std::unique_ptr<TMemoryStream>> data;
  data.reserve(source->Data_.size());
  for (const auto& s : source->Data_) data.push_back(PayloadCopy(s->Memory(), s->Size()));
  Data_ = std::move(data);
  Types_ = source->Types_;
}

int TIEMarkerList::CompareMarkers(int a, int b) const {
  const uint8_t ta = Types_[a], tb = Types_[b];
  if (ta == kAPP2 && tb == kAPP2) {
    const uint8_t* pa = Data_[a]->Memory();
    const uint8_t* pb = Data_[b]->Memory();
    if (IsICCChunk(pa, Data_[a]->Size()) && IsICCChunk(pb, Data_[b]->Size()))
      return static_cast<int>(pa[12]) - static_cast<int>(pb[12]);
  }
  return static_cast<int>(ta) - static_cast<int>(tb);
}

void TIEMarkerList::Exchange(int a, int b) {
  std::swap(Data_[a], Data_[b]);
  std::swap(Types_[a], Types_[b]);
}

// In-place quicksort over the two parallel lists with the middle element as the
// pivot; the pivot's index follows it when it is exchanged.
void TIEMarkerList::QuickSort(int l, int r) {
  while (l < r) {
    int i = l, j = r, p = l + (r - l) / 2;
    do {
      while (CompareMarkers(i, p) < 0) ++i;
      while (CompareMarkers(j, p) > 0) --j;
      if (i <= j) {
        if (i != j) Exchange(i, j);
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // Recurse into the smaller part and loop over the larger one, so the depth
    // stays logarithmic.
    if (j - l < r - i) {
      if (l < j) QuickSort(l, j);
      l = i;
    } else {
      if (i < r) QuickSort(i, r);
      r = j;
    }
  }
}

void TIEMarkerList::Sort() {
  if (Count() > 1) QuickSort(0, Count() - 1);
  const int first = IndexOf(kAPP1);
  if (first < 0 || first == Count() - 1) return;
  for (int i = first + 1; i < Count(); ++i)
    if (Types_[i] == kAPP1 && IEIsExifHeader(Data_[i]->Memory(), Data_[i]->Size())) Exchange(i, first);
}

// ---------------------------------------------------------------------------
// TIEIPTCInfoList

void TIEIPTCInfoList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) IndexError(index);
}

int TIEIPTCInfoList::GetRecordNumber(int index) const {
  CheckIndex(index);
  return Info_[index].RecNumber;
}

int TIEIPTCInfoList::GetDataSet(int index) const {
  CheckIndex(index);
  return Info_[index].DataSet;
}

const TIEIPTCInfo& TIEIPTCInfoList::Info(int index) const {
  CheckIndex(index);
  return Info_[index];
}

const uint8_t* TIEIPTCInfoList::Buffer(int index) const {
  CheckIndex(index);
  return Buffer_[index].get();
}

int TIEIPTCInfoList::AddRecord(int recordNumber, int dataSet, int64_t length, const void* data) {
  if (length < 0 || (length > 0 && data == nullptr)) return -1;
  std::unique_ptr<uint8_t[]> block;
  if (length > 0) {
    block.reset(new uint8_t[static_cast<size_t>(length)]);
    std::memcpy(block.get(), data, static_cast<size_t>(length));
  }
  Info_.reserve(Info_.size() + 1);
  Buffer_.reserve(Buffer_.size() + 1);
  Info_.push_back(TIEIPTCInfo{recordNumber, dataSet, length});
  Buffer_.push_back(std::move(block));
  UserChanged = true;
  return Count() - 1;
}

void TIEIPTCInfoList::Clear() {
  Info_.clear();
  Buffer_.clear();
  UserChanged = true;
}

void TIEIPTCInfoList::Assign(const TIEIPTCInfoList* source) {
  if (source == nullptr) return;
  if (source != this) {
    Clear();
    for (int i = 0; i < source->Count(); ++i)
      AddRecord(source->Info_[i].RecNumber, source->Info_[i].DataSet, source->Info_[i].Length,
                source->Buffer_[i].get());
  }
  UserChanged = true;
}

namespace {

constexpr char kPhotoshopId[14] = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
// "8BIM" and the resource id 0x0404 of the IPTC-NAA record block.
constexpr uint8_t kIPTCResource[6] = {'8', 'B', 'I', 'M', 0x04, 0x04};
constexpr int kPhotoshopHeaderSize = 26;

void PutBE32(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}


}  // namespace

void TIEIPTCInfoList::SaveToStandardBuffer(std::unique_ptr<uint8_t[]>& buffer, int64_t& length,
                                           bool withPhotoshopHeader) const {
  buffer.reset();
  length = 0;
  if (Info_.empty()) return;

  // The bare form always opens with its own version record 2:0 (version 2), so a
  // version record of the list would be a second one there. The Photoshop form has
  // no such record of its own and keeps the list's, so a load and save keeps it.
  auto skipped = [&](size_t i) {
    const TIEIPTCInfo& r = Info_[i];
    return r.Length == 0 || (!withPhotoshopHeader && r.RecNumber == 2 && r.DataSet == 0);
  };

  int64_t total = 0;  // header and data bytes of the records written
  for (size_t i = 0; i < Info_.size(); ++i)
    if (!skipped(i)) total += (Info_[i].Length < 0x8000 ? 5 : 9) + Info_[i].Length;
  const int64_t head = withPhotoshopHeader ? kPhotoshopHeaderSize : 7;
  int64_t size = head + total;
  if (size & 1) ++size;

  std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(size)]());
  uint8_t* p = out.get();
  if (withPhotoshopHeader) {
    std::memcpy(p, kPhotoshopId, sizeof kPhotoshopId);
    std::memcpy(p + 14, kIPTCResource, sizeof kIPTCResource);
    p[20] = 0;  // empty resource name, padded to two bytes
    p[21] = 0;
    PutBE32(p + 22, static_cast<uint64_t>(total));
  } else {
    static constexpr uint8_t kVersion[7] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
    std::memcpy(p, kVersion, sizeof kVersion);
  }
  p += head;
  for (size_t i = 0; i < Info_.size(); ++i) {
    if (skipped(i)) continue;
    const TIEIPTCInfo& r = Info_[i];
    *p++ = 0x1C;
    *p++ = static_cast<uint8_t>(r.RecNumber);
    *p++ = static_cast<uint8_t>(r.DataSet);
    if (r.Length < 0x8000) {
      *p++ = static_cast<uint8_t>(r.Length >> 8);
      *p++ = static_cast<uint8_t>(r.Length);
    } else {
      *p++ = 0x80;  // extended form: four length bytes follow
      *p++ = 0x04;
      PutBE32(p, static_cast<uint64_t>(r.Length));
      p += 4;
    }
    std::memcpy(p, Buffer_[i].get(), static_cast<size_t>(r.Length));
    p += r.Length;
  }
  buffer = std::move(out);
  length = size;
}

bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* data, int64_t length) {
  Clear();
  if (length <= 0 || data == nullptr) return false;
  const uint8_t* b = static_cast<const uint8_t*>(data);
  const int64_t n = length;

  int64_t p = 0;
  bool atResourceData = false;
  int64_t end = n;  // the records end with the IPTC resource's data
  std::vector<TIEPhotoshopResource> blocks;
  const bool walked = n >= 13 && std::memcmp(b, kPhotoshopId, 13) == 0 && [&] {
    // Walk the resource blocks, so that bytes inside another resource's data
    // are never taken for the IPTC resource.
    const bool whole = IEWalkPhotoshopResources(b, n, blocks);
    for (const TIEPhotoshopResource& r : blocks)
      if (r.Id == 0x0404) {
        p = r.DataOffset;
        end = std::min(n, r.DataOffset + r.DataSize);
        atResourceData = true;
        return true;
      }
    if (whole) p = n;  // a well-formed payload without IPTC records
    return whole;
  }();
  if (!walked && n >= 13 && std::memcmp(b, kPhotoshopId, 13) == 0) {
    // A payload the walk cannot follow: search for the resource's signature.
    p = n;  // past the end unless the IPTC resource is found
    for (int64_t i = 0; i + 6 <= n; ++i) {
      if (std::memcmp(b + i, kIPTCResource, 6) != 0) continue;
      p = i + 6;
      // Step over the resource's even-padded Pascal name and its 4-byte size, so
      // that a 0x1C among those bytes is not taken for the first record.
      if (p < n) {
        const int64_t dataStart = p + ((1 + int64_t(b[p]) + 1) & ~int64_t(1)) + 4;
        if (dataStart <= n) {
          p = dataStart;
          atResourceData = true;
        }
      }
      break;
    }
  }

  // Unless the resource's data starts with a record, the first record marker; on
  // a run of them, the last one.
  if (!(atResourceData && p < end && b[p] == 0x1C)) {
    while (p < end && b[p] != 0x1C) ++p;
    while (p + 1 < end && b[p + 1] == 0x1C) ++p;
  }

  bool result = false;
  while (p < end && b[p] == 0x1C) {
    if (p + 5 > end) break;
    const int record = b[p + 1];
    const int dataSet = b[p + 2];
    int64_t len;
    int64_t start;
    if (b[p + 3] & 0x80) {
      if (p + 9 > end) break;
      const int32_t v = static_cast<int32_t>(iebytes::BE32(b + p + 5));
      len = v < 0 ? -static_cast<int64_t>(v) : v;
      start = p + 9;
    } else {
      len = (int64_t(b[p + 3]) << 8) | b[p + 4];
      start = p + 5;
    }
    if (len > end - start) break;
    AddRecord(record, dataSet, len, b + start);
    result = true;
    p = start + len;
  }
  UserChanged = false;
  return result;
}
