// Metadata containers of a JPEG file: the list of application and comment
// markers kept through a load and written back on save, and the IPTC-IIM records
// carried in an APP13 "Photoshop 3.0" block or in a bare record stream (TIFF, PSD).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/stream.h"

// Largest payload one JPEG segment can carry: the 16-bit segment length counts
// itself, so 65535 - 2 bytes remain for the data.
constexpr int64_t IEMaxMarkerPayload = 65533;

// The JPEG markers of one image: payloads (the bytes after the segment's two
// length bytes) with their marker type byte (0xE0..0xEF for APP0..APP15, 0xFE
// for COM). Index-based access raises EListError for an index out of range.
class TIEMarkerList {
public:
  TIEMarkerList() = default;
  TIEMarkerList(const TIEMarkerList&) = delete;
  TIEMarkerList& operator=(const TIEMarkerList&) = delete;

  int Count() const { return static_cast<int>(Types_.size()); }
  // Address of the payload bytes (valid until the marker is changed or removed).
  uint8_t* MarkerData(int index);
  const uint8_t* MarkerData(int index) const;
  uint8_t MarkerType(int index) const;
  int64_t MarkerLength(int index) const;
  // The first marker of that type, -1 when there is none.
  int IndexOf(uint8_t type) const;

  // Appends a copy of length bytes. A payload that one segment cannot hold (more
  // than IEMaxMarkerPayload bytes) or a negative length is refused: the result is
  // false and the list is unchanged.
  bool AddMarker(uint8_t type, const void* data, int64_t length);
  // Replaces the marker at index by a copy of the bytes with the new type; the
  // same refusal as AddMarker, leaving the old marker in place.
  bool SetMarker(int index, uint8_t type, int64_t length, const void* data);
  void Clear();
  void DeleteMarker(int index);
  // Copies every marker of source in order; a null source does nothing.
  void Assign(const TIEMarkerList* source);
  // Orders the markers for writing: by type, "ICC_PROFILE" APP2 chunks by their
  // sequence number, then the EXIF APP1 before the other APP1 markers.
  void Sort();

private:
  int CompareMarkers(int a, int b) const;
  void Exchange(int a, int b);
  void QuickSort(int l, int r);
  void CheckIndex(int index) const;

  std::vector<std::unique_ptr<TMemoryStream>> Data_;
  std::vector<uint8_t> Types_;
};

// One IPTC record: record number, dataset number and the byte count of its value.
struct TIEIPTCInfo {
  int RecNumber = 0;
  int DataSet = 0;
  int64_t Length = 0;
};

// IPTC-IIM records in file order. Info(i) and Buffer(i) describe the same record.
class TIEIPTCInfoList {
public:
  TIEIPTCInfoList() = default;
  TIEIPTCInfoList(const TIEIPTCInfoList&) = delete;
  TIEIPTCInfoList& operator=(const TIEIPTCInfoList&) = delete;

  int Count() const { return static_cast<int>(Info_.size()); }
  int GetRecordNumber(int index) const;
  int GetDataSet(int index) const;
  // The record's header and its bytes (Info(i).Length of them).
  const TIEIPTCInfo& Info(int index) const;
  const uint8_t* Buffer(int index) const;

  // Set by every change (AddRecord, Clear, Assign), cleared by a successful parse.
  // Writers rebuild the file's IPTC block when it is set.
  bool UserChanged = false;

  // Appends a copy of length bytes; returns the new index (-1 and no change for
  // a negative length).
  int AddRecord(int recordNumber, int dataSet, int64_t length, const void* data);
  void Clear();
  // Replaces the records by copies of source's; a null source does nothing.
  void Assign(const TIEIPTCInfoList* source);

  // Builds the IPTC block: with the Photoshop header, a "Photoshop 3.0" block with
  // one 8BIM 0x0404 resource; without, a bare record stream that starts with the
  // version record 2:0. The block is null and length 0 when the list is empty.
  void SaveToStandardBuffer(std::unique_ptr<uint8_t[]>& buffer, int64_t& length,
                            bool withPhotoshopHeader) const;
  // Replaces the records by those of the block; true when at least one record was
  // read. Parsing stops at the first malformed or truncated record and keeps the
  // records before it.
  bool LoadFromStandardBuffer(const void* buffer, int64_t length);

private:
  void CheckIndex(int index) const;

  std::vector<TIEIPTCInfo> Info_;
  std::vector<std::unique_ptr<uint8_t[]>> Buffer_;
};
