// The data elements a DICOM read met, and XMP packets moving between a JPEG APP1
// payload and a parameter record's XMP_Info text.
#pragma once
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One DICOM data element. Data is empty (no block) or holds Length + 1 bytes,
// the last one zero, so text values can be read as zero-terminated strings.
struct TIEDICOMTag {
  uint16_t Group = 0;
  uint16_t Element = 0;
  char VR[2] = {0, 0};  // the two-letter value representation, both 0 when unknown
  std::vector<uint8_t> Data;
  int64_t Length = 0;  // value bytes, 0 when none
};

class TIEDICOMTags {
public:
  TIEDICOMTags() = default;
  TIEDICOMTags(const TIEDICOMTags&) = delete;
  TIEDICOMTags& operator=(const TIEDICOMTags&) = delete;

  int Count() const { return static_cast<int>(Tags_.size()); }
  const TIEDICOMTag& GetTag(int index) const;  // EListError when out of range
  const std::vector<TIEDICOMTag>& Tags() const { return Tags_; }

  // Appends a record and returns its index. The list owns data in every case: a
  // negative length stores no data and length 0 (the block is freed). Otherwise
  // the record keeps the block, made length + 1 bytes with a closing zero; a block
  // shorter than length bytes shortens the length to what the block holds. The VR
  // is stored only when vr has exactly two characters.
  int AddTag(uint16_t group, uint16_t element, int64_t length, std::vector<uint8_t> data,
             const std::string& vr);
  void Clear();
  // Replaces the records by independent copies of source's; data of length 1 or
  // more is copied with its closing zero, other records get no data.
  void Assign(const TIEDICOMTags* source);

private:
  std::vector<TIEDICOMTag> Tags_;
};

// The namespace URI that opens an XMP APP1 payload; a zero byte follows it.
inline constexpr char IEXMPNamespace[] = "http://ns.adobe.com/xap/1.0/";
constexpr int64_t IEXMPHeaderSize = 29;  // the URI and its zero byte

// The start of the packet text of an APP1 payload: the byte after the first zero
// byte, when the payload holds at least 30 bytes, its first 24 bytes match the
// namespace URI and a zero byte lies inside the payload; else null.
const uint8_t* IEFindXMPPacket(const void* data, int64_t length);

// When the payload holds a packet, xmpInfo becomes its text up to the payload's
// end and the result is true; else false and xmpInfo is unchanged.
bool IELoadXMPFromBuffer(const void* data, int64_t length, std::string& xmpInfo);
// The APP1 payload for a packet text: the 29-byte identifier and the text.
void IESaveXMPToBuffer(const std::string& xmpInfo, std::unique_ptr<uint8_t[]>& buffer, int64_t& length);

// The same on a parameter record's XMP_Info field.
template <class TRecord>
  requires requires(TRecord& r) { { r.XMP_Info } -> std::convertible_to<std::string&>; }
bool IELoadXMPFromBuffer(const void* data, int64_t length, TRecord& params) {
  return IELoadXMPFromBuffer(data, length, params.XMP_Info);
}
template <class TRecord>
  requires requires(const TRecord& r) { { r.XMP_Info } -> std::convertible_to<const std::string&>; }
void IESaveXMPToBuffer(const TRecord& params, std::unique_ptr<uint8_t[]>& buffer, int64_t& length) {
  IESaveXMPToBuffer(params.XMP_Info, buffer, length);
}
