// A whole TIFF (or HD Photo) structure in memory: the header, every page's
// directory with its sub-directories (EXIF, GPS, interoperability) and the
// strip, tile and JPEG data blocks. Callers copy single tags from one handler
// into another and write the structure back; the HD Photo writer puts the
// image's EXIF tags into the file the codec wrote this way.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/stream.h"

// What a directory entry holds besides its tag, type and count.
enum TIETIFFEntryKind : uint8_t {
  ietekValue,   // data of 4 bytes or less, in Value
  ietekData,    // larger data, in Data
  ietekSubIFD,  // a sub-directory (34665, 34853, 40965), in SubIFD
  ietekBlocks,  // the offset tag of a data pair: one block per element, in Blocks
  ietekSubIFDs,  // SubIFDs (330): one directory, with its data blocks, per element, in SubIFDs
};

struct TIETIFFEntry;
using TIETIFFEntries = std::vector<TIETIFFEntry>;

// One 12-byte directory entry with its data. Numbers inside Value and Data keep
// the file's byte order.
struct TIETIFFEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  TIETIFFEntryKind Kind = ietekValue;
  uint8_t Value[4] = {0, 0, 0, 0};
  std::vector<uint8_t> Data;
  TIETIFFEntries SubIFD;
  std::vector<TIETIFFEntries> SubIFDs;
  std::vector<std::vector<uint8_t>> Blocks;
  // Of a data pair's offset tag: where each block lay in the file it was read
  // from (for the directory's other offsets that point at the same data).
  std::vector<uint32_t> SourceOffsets;
};

// Data pairs: (offset tag, byte-count tag).
struct TIETIFFDataPair {
  uint16_t OffsetTag;
  uint16_t CountTag;
};

class TIETIFFHandler {
public:
  TIETIFFHandler() = default;
  // Loads the file when it exists (opened for reading; others may read).
  explicit TIETIFFHandler(const std::string& fileName);
  // Loads from the stream's position.
  explicit TIETIFFHandler(TStream& stream);
  TIETIFFHandler(const TIETIFFHandler&) = delete;
  TIETIFFHandler& operator=(const TIETIFFHandler&) = delete;

  static std::unique_ptr<TIETIFFHandler> CreateFromFile(const std::string& fileName);
  static std::unique_ptr<TIETIFFHandler> CreateFromStream(TStream& stream);

  // The file's byte order is "MM".
  bool BigEndian = false;
  // 42 for TIFF, 444 for HD Photo.
  uint16_t Version = 0;
  // One entry list per page, each sorted by tag after a load.
  std::vector<TIETIFFEntries> Pages;

  int PageCount() const { return static_cast<int>(Pages.size()); }
  // The data pairs of this structure (HD Photo adds its two image planes).
  std::vector<TIETIFFDataPair> DataPairs() const;

  // Replaces the contents by the structure at the stream's position; offsets
  // count from there. Loads as far as the structure is well-formed; a stream
  // that is not TIFF or HD Photo leaves the handler empty.
  void LoadFromStream(TStream& stream);
  // Loads the file when it exists; otherwise the handler is left empty.
  void LoadFromFile(const std::string& fileName);

  // The index of the tag in the page, or -1 (also when the page does not exist).
  int FindTag(int page, uint16_t tag) const;
  // Element index of a tag as an integer: BYTE, ASCII and UNDEFINED unsigned 8
  // bits; SHORT and SSHORT unsigned 16 bits; LONG and SLONG 32 bits; SBYTE
  // signed 8 bits; other types, absent tags and elements out of range 0. For
  // a data pair's offset tag, the block's offset in the source file.
  int64_t GetIntegerValue(const TIETIFFEntries& entries, uint16_t tag, int64_t index) const;
  // Replaces the entry of that tag by one of count 1 holding the value
  // (RATIONAL and SRATIONAL keep 4 decimals, FLOAT and DOUBLE as such, the
  // integer types as integers).
  void AddTag(TIETIFFEntries& entries, uint16_t tag, double value, uint16_t type);
  // The ASCII form: the text and its terminating zero.
  void AddTag(TIETIFFEntries& entries, uint16_t tag, const std::string& text);
  // Copies entry sourceIndex of the source's page sourcePage into this
  // handler's page destinationPage, replacing an entry of the same tag. Does
  // nothing for an index or page that does not exist, or when the two handlers'
  // byte orders differ.
  void CopyTag(int destinationPage, int sourceIndex, int sourcePage, const TIETIFFHandler& source);

  // Writes the structure from the stream's position (offsets count from there):
  // all pages for page -1 or an index out of range, else that page alone.
  void SaveToStream(TStream& stream, int page = -1);
  // Writes the file anew; a failed write leaves an existing file as it was.
  void SaveToFile(const std::string& fileName, int page = -1);

  void Clear();
};
