// The EXIF maker note (tag 37500) carried through a load and a save. A maker
// note is a vendor's own directory whose value offsets point into the note or
// into the surrounding TIFF structure, so its bytes cannot be copied blindly:
// TIETagsHandler recognises the vendor by the note's first bytes, turns the note
// into a self-contained directory (TagStream) and writes it back with the
// offsets recomputed for its new position.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/stream.h"

// Bytes per element of a TIFF field type: types 1 to 13 have sizes 1, 1, 2, 4,
// 8, 1, 1, 2, 4, 8, 4, 8, 4 (13 is IFD, an offset stored as LONG); type 0 and
// types above 13 count 1 byte per element.
int IETIFFTypeSize(uint16_t type);
// Bytes per byte-order unit of a type (what is swapped between the two byte
// orders): 2 for SHORT and SSHORT, 4 for LONG, SLONG, FLOAT, IFD and each half of a
// RATIONAL, 8 for DOUBLE, 1 for the byte types and unknown types.
int IETIFFTypeUnit(uint16_t type);

// How a vendor lays out its maker note.
struct TIEEXIFMakerNoteDeviceInfo {
  // The bytes that begin the note ("" for the record used when no vendor matches).
  std::string Header;
  // 0: value offsets are positions in the surrounding TIFF structure (counted
  // from its header); 1: they count from an origin inside the note.
  uint8_t OffsetMode = 0;
  // 0: the directory follows the header; 1: an 8-byte TIFF header (byte order,
  // 42, directory offset) follows, relative offsets count from its first byte;
  // 2: a 4-byte offset follows, the directory lies that far from the note's
  // start, relative offsets count from the note's start.
  uint8_t HeaderKind = 0;
  // The TIFF header of kind 1, as read.
  uint8_t TIFFHeader[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // 0: the surrounding file's byte order (little-endian when written, the order
  // of the TIFF writer); 1: the order of TIFFHeader ("II" little, else big);
  // 2: little-endian; 3: big-endian.
  uint8_t ByteOrderMode = 0;
};

// The vendor table, in the order it is searched.
const std::vector<TIEEXIFMakerNoteDeviceInfo>& IEMakerNoteVendors();

// One directory entry of TagStream.
struct TIEMakerNoteEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  // Data of 4 bytes or less: the value bytes read as a little-endian number (a
  // SHORT 5 reads 5). Larger data: the position of its block in TagStream.
  uint32_t Value = 0;
};

class TIETagsHandler {
public:
  TIETagsHandler() = default;
  TIETagsHandler(const TIETagsHandler&) = delete;
  TIETagsHandler& operator=(const TIETagsHandler&) = delete;

  // A copy of the note as read.
  std::vector<uint8_t> RawData;
  int64_t RawSize() const { return static_cast<int64_t>(RawData.size()); }
  TIEEXIFMakerNoteDeviceInfo DeviceInfo;
  // The normalised directory: a 16-bit entry count, the 12-byte entries (tag,
  // type, count, value), then the data blocks of the entries whose data exceeds
  // 4 bytes. Every number and every data element is little-endian (the host
  // order of our targets), whatever the note's own order.
  TMemoryStream TagStream;
  // The entries of TagStream, for callers that inspect tags.
  std::vector<TIEMakerNoteEntry> Entries;
  int EntryCount() const { return static_cast<int>(Entries.size()); }

  // Frees RawData and Entries, empties TagStream, resets DeviceInfo.
  void Clear();
  // Clear, then a copy of source's note.
  void Assign(const TIETagsHandler& source);

  // Reads size bytes of a maker note from the stream's position. The file's
  // byte order decides the note's when its vendor says so. tiffHeaderPosition
  // is the stream position of the surrounding TIFF header (0 for a stream over
  // an EXIF block), from which offsets of mode 0 count. A note that fails a
  // check leaves the handler cleared; entries whose data lies outside the note
  // keep count 0 and value 0.
  void ReadFromStream(TStream& stream, int64_t size, bool fileLittleEndian, int64_t tiffHeaderPosition = 0);
  // Writes the note at the stream's position, with its offsets computed for that
  // position (mode-0 offsets count from tiffHeaderPosition). Returns the bytes
  // written; 0, with nothing written and the stream where it stood, when the
  // handler is empty or the note would reach 65001 bytes.
  int64_t WriteToStream(TStream& stream, int64_t tiffHeaderPosition = 0);
  // Copies the count and the entries of TagStream into Entries.
  void ReadEntryTable();
};
