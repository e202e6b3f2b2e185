// TIFF directories and tag access: one bounded layer that walks every
// TIFF-structured stream (TIFF files, EXIF blocks, camera raw files, HD Photo
// probes) in both byte orders and reads tag values in the form a caller wants.
//
// Every read is checked against the stream: a value whose data do not lie
// inside the stream reads as absent, short reads are zero-filled, and counts
// times type sizes are computed in 64 bits. Values of 4 bytes or less are read
// from the entry's value field, as TIFF stores them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/stream.h"

class TIOParamsVals;
class TIETagsHandler;

// Longest chain walked: a file with more IFDs is taken as damaged at that point.
constexpr int TIFFMaxIFDs = 65536;
// Longest text read from one tag (bytes).
constexpr int64_t TIFFMaxTextBytes = 1048575;

// TIFF field types.
enum : uint16_t {
  TIFF_BYTE = 1,
  TIFF_ASCII = 2,
  TIFF_SHORT = 3,
  TIFF_LONG = 4,
  TIFF_RATIONAL = 5,
  TIFF_SBYTE = 6,
  TIFF_UNDEFINED = 7,
  TIFF_SSHORT = 8,
  TIFF_SLONG = 9,
  TIFF_SRATIONAL = 10,
  TIFF_FLOAT = 11,
  TIFF_DOUBLE = 12,
  TIFF_IFD = 13,
};

// One 12-byte IFD entry, converted to the machine's byte order.
struct TIFFEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  // The value field read as a 32-bit number in the file's byte order (an
  // offset when the data take more than 4 bytes).
  uint32_t Value = 0;
  // The value field's bytes as they stand in the file.
  uint8_t Raw[4] = {0, 0, 0, 0};
};

// One IFD held in memory with the stream it came from.
struct TIFFDirectory {
  bool IsIntel = true;            // "II" (little-endian)
  TStream* Stream = nullptr;      // not owned
  std::vector<TIFFEntry> Entries; // in stored order
  uint16_t EntryCount = 0;
  int64_t BaseOffset = 0;         // stream position of the TIFF header
  int64_t StreamSize = 0;         // taken when the IFD was read

  void Clear() {
    Entries.clear();
    EntryCount = 0;
  }
};

// Bytes taken by the entry's data (count x type size, 64-bit).
int64_t TIFFEntryByteSize(const TIFFEntry& e);

// Walks the IFD chain that starts at FirstIFD (counted from Dir.BaseOffset)
// and loads the entries of the zero-based IFD Page into Dir; Dir's stream, byte
// order and base offset must be set. Counted receives the number of IFDs in
// the chain whether or not the page exists. The walk ends at an entry count of
// 0, a next offset of 0 or outside the stream, an IFD seen before, or after
// TIFFMaxIFDs IFDs. False when the page does not exist or has no entries.
bool TIFFReadIFD(int Page, uint32_t FirstIFD, TIFFDirectory& Dir, int& Counted);
// Loads the single IFD at Offset (no chain walk); false when it has no entries.
bool TIFFReadIFDAt(uint32_t Offset, TIFFDirectory& Dir);

// Index of the first entry with the tag, or -1.
int TIFFFindTag(uint16_t Tag, const TIFFDirectory& Dir);

// The tag's first value: BYTE/SBYTE/SHORT/SSHORT values as numbers (signed
// types sign-extended), every other type the whole value field (for an
// offset-type tag, the offset). Default when absent.
int32_t TIFFGetTagInt(const TIFFDirectory& Dir, uint16_t Tag, int32_t Default);
// The first value held in entry Index's field: SHORT as 16 bits, BYTE as 8,
// otherwise the whole field.
uint32_t TIFFEntryValue(const TIFFDirectory& Dir, int Index);
// The Index-th value of an integer tag (BYTE, SHORT, LONG, IFD and their signed
// forms, UNDEFINED as bytes); Default when the tag is absent, of another type,
// Index is at or past the count, or the data lie outside the stream.
int64_t TIFFGetTagIntAt(const TIFFDirectory& Dir, uint16_t Tag, int64_t Index, int64_t Default);
int64_t TIFFEntryIntAt(const TIFFDirectory& Dir, int Entry, int64_t Index, int64_t Default = 0);
// All values of an integer tag into Values; returns their count, 0 (Values
// empty) when absent, of another type or outside the stream.
int64_t TIFFGetTagArray(const TIFFDirectory& Dir, std::vector<uint32_t>& Values, uint16_t Tag);
// A rational tag as a real: RATIONAL unsigned, SRATIONAL signed, a zero
// denominator counting as 1; FLOAT, DOUBLE and integer types as their value.
double TIFFGetTagRational(const TIFFDirectory& Dir, uint16_t Tag, double Default);
double TIFFGetTagRationalAt(const TIFFDirectory& Dir, uint16_t Tag, int64_t Index, double Default);
// The tag's data bytes as stored; false (Data empty) when absent or outside
// the stream.
bool TIFFGetTagRaw(const TIFFDirectory& Dir, uint16_t Tag, std::vector<uint8_t>& Data);
// The tag's bytes as text (cut before the first zero byte when CutAtZero).
// Empty when absent; a count above TIFFMaxTextBytes leaves Text unchanged.
void TIFFGetTagString(const TIFFDirectory& Dir, uint16_t Tag, bool CutAtZero, std::string& Text);
// The value field of entry Index as text of its count bytes (count 4 or less).
std::string TIFFGetTagInlineString(const TIFFDirectory& Dir, int Index);
// The tag's bytes as little-endian UTF-16 text (the Windows XP tags), ending at
// the first zero unit; whole units only. Empty when absent.
void TIFFGetTagWideString(const TIFFDirectory& Dir, uint16_t Tag, std::u16string& Text);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string TIFFWideToUTF8(const std::u16string& Text);

// "2.2.0.0" from the bytes 2, 2, 0, 0, and back.
std::string TIFFBytesToDotted(const std::string& Bytes);
std::string TIFFDottedToBytes(const std::string& Dotted);

// Hands the maker note at Tag to Handler (cleared first).
void TIFFReadMakerNote(const TIFFDirectory& Dir, uint16_t Tag, TIETagsHandler& Handler);
// Tag 32932 (imaging annotations) into the record's annotation container.
void TIFFReadAnnotations(const TIFFDirectory& Dir, TIOParamsVals& Params);
// Tag 34675 (ICC profile) into the record's input profile; nothing without a record.
void TIFFReadICC(const TIFFDirectory& Dir, TIOParamsVals* Params);

// Orders tag numbers ascending (negative, 0, positive).
int TIFFCompareTags(uint16_t A, uint16_t B);
// Sorts tag numbers, or records whose member Tag is the tag, ascending (stable).
void TIFFSortTagList(std::vector<uint16_t>& Tags);
template <class T>
void TIFFSortTagList(std::vector<T>& Records) {
  std::stable_sort(Records.begin(), Records.end(),
                   [](const T& a, const T& b) { return TIFFCompareTags(a.Tag, b.Tag) < 0; });
}
