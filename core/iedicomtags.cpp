/*
 * Keeps DICOM data elements in a list that owns their value bytes and, separately, unwraps and
 * wraps the XMP text of a JPEG APP1 payload. AddTag sizes each block so that a zero follows the
 * value, and Assign counts on that extra byte when it copies. Loading takes the text behind the
 * identifier's zero byte; saving puts the same identifier in front of it.
 */
#include "core/iedicomtags.h"
#include "platform/base/processrole.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/base/exceptions.h"

const TIEDICOMTag& TIEDICOMTags::GetTag(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return Tags_[index];
}

int TIEDICOMTags::AddTag(uint16_t group, uint16_t element, int64_t length, std::vector<uint8_t> data,
                         const std::string& vr) {
  TIEDICOMTag t;
  t.Group = group;
  t.Element = element;
  if (vr.size() == 2) {
    t.VR[0] = vr[0];
    t.VR[1] = vr[1];
  }
  if (length >= 0 && !data.empty()) {
    // Never claim more value bytes than the block holds; then make sure the block
    // ends with the zero that follows the value.
    t.Length = std::min<int64_t>(length, static_cast<int64_t>(data.size()));
    // With length 10 and a 4-byte block, Length is 4 and the block grows to 5 bytes; with length 2
    // it is cut to 3, so the zero lands behind the value.
    data.resize(static_cast<size_t>(t.Length) + 1);
    data.back() = 0;
    t.Data = std::move(data);
  }
  Tags_.push_back(std::move(t));
  return Count() - 1;
}

void TIEDICOMTags::Clear() { Tags_.clear(); }

void TIEDICOMTags::Assign(const TIEDICOMTags* source) {
  if (source == nullptr || source == this) return;
  // Built aside and moved in last, so the old records survive if a copy runs out of memory.
  std::vector<TIEDICOMTag> tags;
  tags.reserve(source->Tags_.size());
  for (const TIEDICOMTag& s : source->Tags_) {
    TIEDICOMTag t;
    t.Group = s.Group;
    t.Element = s.Element;
    t.VR[0] = s.VR[0];
    t.VR[1] = s.VR[1];
    t.Length = s.Length;
    if (s.Length >= 1 && !s.Data.empty())
      t.Data.assign(s.Data.begin(), s.Data.begin() + static_cast<std::ptrdiff_t>(s.Length) + 1);
    tags.push_back(std::move(t));
  }
  Tags_ = std::move(tags);
}

const uint8_t* IEFindXMPPacket(const void* data, int64_t length) {
  if (data == nullptr || length < IEXMPHeaderSize + 1) return nullptr;
  const uint8_t* b = static_cast<const uint8_t*>(data);
  if (std::memcmp(b, IEXMPNamespace, 24) != 0) return nullptr;
  // The text start follows from the zero byte, not from a fixed offset. A zero in the payload's
  // last byte gives an empty text, which still counts as found.
  const void* zero = std::memchr(b, 0, static_cast<size_t>(length));
  if (zero == nullptr) return nullptr;
  return static_cast<const uint8_t*>(zero) + 1;
}

bool IELoadXMPFromBuffer(const void* data, int64_t length, std::string& xmpInfo) {
  if (!IEOutsideReadMayRun("an XMP parse")) return false;
  const uint8_t* packet = IEFindXMPPacket(data, length);
  if (packet == nullptr) return false;
  const uint8_t* end = static_cast<const uint8_t*>(data) + length;
  xmpInfo.assign(reinterpret_cast<const char*>(packet), static_cast<size_t>(end - packet));
  return true;
}

void IESaveXMPToBuffer(const std::string& xmpInfo, std::unique_ptr<uint8_t[]>& buffer, int64_t& length) {
  length = IEXMPHeaderSize + static_cast<int64_t>(xmpInfo.size());
  buffer.reset(new uint8_t[static_cast<size_t>(length)]);
  std::memcpy(buffer.get(), IEXMPNamespace, IEXMPHeaderSize);  // the URI and its zero
  std::memcpy(buffer.get() + IEXMPHeaderSize, xmpInfo.data(), xmpInfo.size());
}
