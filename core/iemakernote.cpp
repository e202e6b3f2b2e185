// Maker-note directory: vendor recognition, normalisation into TagStream and
// the rewrite with recomputed offsets.
#include "core/iemakernote.h"

#include <algorithm>
#include <cstring>

namespace {

// Notes are written only below this size: the EXIF block travels in one JPEG
// segment.
constexpr int64_t kMaxWrittenNote = 65001;
// An entry count above this makes ReadFromStream clear the handler; a count of exactly 256 still
// passes.
constexpr uint32_t kMaxNoteEntries = 256;

// Byte i of the number lands in bits 8*i, taken from the front of p when le and from the back
// otherwise: the bytes 01 02 give 0x0201 little-endian and 0x0102 big-endian. The caller must have
// checked that all the bytes lie inside its buffer, and bytes must not exceed 4, the width of the
// result.
uint32_t MakerGet(const uint8_t* p, int bytes, bool le) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[le ? i : bytes - 1 - i]) << (8 * i);
  return v;
}

void MakerPut(uint8_t* p, uint32_t v, int bytes, bool le) {
  for (int i = 0; i < bytes; ++i) p[le ? i : bytes - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

void Append(std::vector<uint8_t>& out, uint32_t v, int bytes, bool le) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(bytes));
  MakerPut(out.data() + at, v, bytes, le);
}

// Reverses each unit of the data when the two byte orders differ.
void ConvertOrder(uint8_t* data, int64_t size, uint16_t type, bool fromLE, bool toLE) {
  // The swap goes unit by unit, not element by element, so an 8-byte RATIONAL is reversed as two
  // separate 4-byte halves and numerator and denominator keep their places. A trailing piece
  // shorter than a unit is left as it is.
  const int unit = IETIFFTypeUnit(type);
  if (fromLE == toLE || unit == 1) return;
  for (int64_t i = 0; i + unit <= size; i += unit) std::reverse(data + i, data + i + unit);
}

// The length is passed explicitly because the headers contain zero bytes, at which a plain
// C-string assignment would stop.
TIEEXIFMakerNoteDeviceInfo Vendor(const char* header, size_t len, uint8_t offsetMode, uint8_t kind, uint8_t order) {
  TIEEXIFMakerNoteDeviceInfo d;
  d.Header.assign(header, len);
  d.OffsetMode = offsetMode;
  d.HeaderKind = kind;
  d.ByteOrderMode = order;
  return d;
}

}  // namespace

int IETIFFTypeSize(uint16_t type) {
  static const int sizes[14] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type <= 13 ? sizes[type] : 1;
}

int IETIFFTypeUnit(uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 5: case 9: case 10: case 11: case 13: return 4;
    case 12: return 8;
    default: return 1;
  }
}

const std::vector<TIEEXIFMakerNoteDeviceInfo>& IEMakerNoteVendors() {
  // Built on first use (no work in static initialisers).
  static const std::vector<TIEEXIFMakerNoteDeviceInfo> table = {
      Vendor("SONY CAM \0\0\0", 12, 0, 0, 0),
      Vendor("SONY DSC \0\0\0", 12, 0, 0, 0),
      Vendor("Nikon\0\x02\x10\0\0", 10, 1, 1, 1),
      Vendor("QVC\0\0\0", 6, 0, 0, 3),
      Vendor("EPSON\0\x01\0", 8, 0, 0, 0),
      Vendor("Nikon\0\x01\0", 8, 0, 0, 0),
      Vendor("Panasonic\0\0\0", 12, 0, 0, 0),
      Vendor("FUJIFILM", 8, 1, 2, 2),
  };
  return table;
}

void TIETagsHandler::Clear() {
  RawData.clear();
  RawData.shrink_to_fit();
  Entries.clear();
  TagStream.Clear();
  DeviceInfo = TIEEXIFMakerNoteDeviceInfo();
}

void TIETagsHandler::Assign(const TIETagsHandler& source) {
  // Without this test, Clear would destroy the source before it is copied.
  if (&source == this) return;
  Clear();
  auto& src = const_cast<TMemoryStream&>(source.TagStream);
  const int64_t n = src.Size();
  if (n > 0) TagStream.WriteBuffer(src.Memory(), n);
  TagStream.SetPosition(0);
  // Entries is rebuilt from the copied bytes instead of being copied, so it always agrees with
  // this object's own TagStream.
  ReadEntryTable();
  RawData = source.RawData;
  DeviceInfo = source.DeviceInfo;
}

void TIETagsHandler::ReadEntryTable() {
  Entries.clear();
  const int64_t size = TagStream.Size();
  if (size < 2) return;
  const uint8_t* m = TagStream.Memory();
  const int64_t n = MakerGet(m, 2, true);
  // Stops at the last entry that fits whole, whatever the count claims: with 30 bytes and a count
  // of 5, two entries are read (2 + 24 = 26 fits, 38 does not).
  for (int64_t i = 0; i < n && 2 + 12 * (i + 1) <= size; ++i) {
    const uint8_t* e = m + 2 + 12 * i;
    Entries.push_back({static_cast<uint16_t>(MakerGet(e, 2, true)), static_cast<uint16_t>(MakerGet(e + 2, 2, true)),
                       MakerGet(e + 4, 4, true), MakerGet(e + 8, 4, true)});
  }
}

void TIETagsHandler::ReadFromStream(TStream& stream, int64_t size, bool fileLittleEndian,
                                    int64_t tiffHeaderPosition) {
  Clear();
  try {
    const int64_t start = stream.Position();
    // Never trust the size more than the stream: read at most what it holds.
    const int64_t available = stream.Size() - start;
    if (size <= 0 || available <= 0) return;
    size = std::min(size, available);
    RawData.resize(static_cast<size_t>(size));
    const int64_t got = stream.Read(RawData.data(), size);
    if (got < size) RawData.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    size = RawSize();
    if (size <= 1) return Clear();
    const uint8_t* note = RawData.data();
    // Mode-0 offsets are positions counted from the surrounding TIFF header.
    const int64_t notePosition = start - tiffHeaderPosition;

    // Vendor: the first row whose header agrees with the note's first bytes.
    for (const TIEEXIFMakerNoteDeviceInfo& v : IEMakerNoteVendors()) {
      // A note shorter than a header is compared over its own length only. Such a match is
      // rejected further down, because p starts at the full header length and the bounds checks
      // then fail. When no row matches, DeviceInfo keeps its defaults and the directory is taken
      // to start at byte 0.
      const size_t cmp = std::min(static_cast<size_t>(size), v.Header.size());
      if (std::memcmp(note, v.Header.data(), cmp) == 0) {
        DeviceInfo = v;
        break;
      }
    }

    int64_t p = static_cast<int64_t>(DeviceInfo.Header.size());
    int64_t origin = 0;
    bool le = fileLittleEndian;
    switch (DeviceInfo.ByteOrderMode) {
      case 2: le = true; break;
      case 3: le = false; break;
      default: break;
    }
    if (DeviceInfo.HeaderKind == 1) {
      if (p + 8 > size) return Clear();
      // Directory and value offsets of this kind count from the embedded header's first byte. With
      // a 10-byte vendor header and a directory offset of 8, the directory is at 10 + 8 = 18.
      origin = p;
      std::memcpy(DeviceInfo.TIFFHeader, note + p, 8);
      if (DeviceInfo.ByteOrderMode == 1) le = DeviceInfo.TIFFHeader[0] == 'I' && DeviceInfo.TIFFHeader[1] == 'I';
      // The directory lies where the embedded header says.
      p = origin + MakerGet(DeviceInfo.TIFFHeader + 4, 4, le);
    } else if (DeviceInfo.HeaderKind == 2) {
      if (p + 4 > size) return Clear();
      p = MakerGet(note + p, 4, le);  // counted from the note's start
    }

    if (p < 0 || p + 2 > size) return Clear();
    const int64_t n = MakerGet(note + p, 2, le);
    if (n > kMaxNoteEntries || p + 2 + 12 * n > size || size < 12 * n) return Clear();

    std::vector<uint8_t> head;
    std::vector<uint8_t> data;
    Append(head, static_cast<uint32_t>(n), 2, true);
    // Data blocks start right after the last entry, so their final positions are known while head
    // and data are still built separately. With 3 entries the first block is at 2 + 36 = 38, and
    // after a 10-byte block the next is at 48.
    const int64_t dataStart = 2 + 12 * n;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* e = note + p + 2 + 12 * i;
      const uint16_t tag = static_cast<uint16_t>(MakerGet(e, 2, le));
      const uint16_t type = static_cast<uint16_t>(MakerGet(e + 2, 2, le));
      uint32_t count = MakerGet(e + 4, 4, le);
      uint32_t value = 0;
      // Widened to 64 bits before multiplying, since a 32-bit count times 8 could wrap and slip
      // past the bounds check below.
      const int64_t bytes = static_cast<int64_t>(IETIFFTypeSize(type)) * count;
      if (bytes > 4) {
        const uint32_t raw = MakerGet(e + 8, 4, le);
        // Turns the stored offset into an index into the note. In mode 0, a note 500 bytes after
        // the TIFF header with a stored 620 gives 120; in mode 1, a stored 100 with origin 10
        // gives 110.
        const int64_t offset = DeviceInfo.OffsetMode == 0 ? static_cast<int64_t>(raw) - notePosition
                                                          : static_cast<int64_t>(raw) + origin;
        if (offset < 0 || offset > size || bytes > size - offset) {
          // The entry stays in the directory with no data, so the count written at the start of
          // head remains right.
          count = 0;
        } else {
          value = static_cast<uint32_t>(dataStart + static_cast<int64_t>(data.size()));
          const size_t at = data.size();
          data.insert(data.end(), note + offset, note + offset + bytes);
          ConvertOrder(data.data() + at, bytes, type, le, true);
        }
      } else {
        uint8_t v[4];
        std::memcpy(v, e + 8, 4);
        // Only the bytes in use are swapped, since a short value sits at the front of the 4-byte
        // field. A big-endian SHORT 5, stored as 00 05 00 00, becomes 05 00 00 00 and reads as 5.
        ConvertOrder(v, bytes, type, le, true);
        value = MakerGet(v, 4, true);
      }
      Append(head, tag, 2, true);
      Append(head, type, 2, true);
      Append(head, count, 4, true);
      Append(head, value, 4, true);
    }
    TagStream.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
    if (!data.empty()) TagStream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    TagStream.SetPosition(0);
    ReadEntryTable();
  } catch (...) {
    Clear();
  }
}

int64_t TIETagsHandler::WriteToStream(TStream& stream, int64_t tiffHeaderPosition) {
  const int64_t tagSize = TagStream.Size();
  if (tagSize < 2) return 0;
  const uint8_t* tags = TagStream.Memory();
  // Limited to the entries TagStream really holds, so the loop below cannot read past its end.
  const int64_t n = std::min<int64_t>(MakerGet(tags, 2, true), (tagSize - 2) / 12);

  bool le = true;
  if (DeviceInfo.ByteOrderMode == 1) le = DeviceInfo.TIFFHeader[0] == 'I' && DeviceInfo.TIFFHeader[1] == 'I';
  else if (DeviceInfo.ByteOrderMode == 3) le = false;

  const int64_t start = stream.Position();
  const int64_t headerLen = static_cast<int64_t>(DeviceInfo.Header.size());
  // The note is built here and copied out only when it fits.
  std::vector<uint8_t> out(DeviceInfo.Header.begin(), DeviceInfo.Header.end());
  if (DeviceInfo.HeaderKind == 1) {
    uint8_t h[8];
    std::memcpy(h, DeviceInfo.TIFFHeader, 8);
    // The directory is placed directly behind the 8-byte header, so its offset becomes 8 whatever
    // the note had when read.
    MakerPut(h + 4, 8, 4, le);
    out.insert(out.end(), h, h + 8);
  } else if (DeviceInfo.HeaderKind == 2) {
    Append(out, static_cast<uint32_t>(headerLen + 4), 4, le);
  }
  Append(out, static_cast<uint32_t>(n), 2, le);
  const int64_t entriesAt = static_cast<int64_t>(out.size());
  // d is the note offset of the next data block and equals out.size() from the resize on. The 4
  // extra bytes stay zero and follow the entries, where a TIFF directory keeps the offset of the
  // next one. A 12-byte header and 2 entries give 14 + 24 + 4 = 42.
  int64_t d = entriesAt + 12 * n + 4;
  if (d >= kMaxWrittenNote) return 0;
  out.resize(static_cast<size_t>(d), 0);

  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* e = tags + 2 + 12 * i;
    const uint16_t tag = static_cast<uint16_t>(MakerGet(e, 2, true));
    const uint16_t type = static_cast<uint16_t>(MakerGet(e + 2, 2, true));
    uint32_t count = MakerGet(e + 4, 4, true);
    const uint32_t value = MakerGet(e + 8, 4, true);
    const int64_t bytes = static_cast<int64_t>(IETIFFTypeSize(type)) * count;
    uint8_t slot[4] = {0, 0, 0, 0};
    if (bytes > 4) {
      if (value > tagSize || bytes > tagSize - value) {
        count = 0;  // a block TagStream does not hold
      } else {
        int64_t newValue;
        // The three cases mirror the origins used in reading: the surrounding TIFF header, the
        // embedded header's first byte, or the note's start.
        if (DeviceInfo.OffsetMode == 0) newValue = start - tiffHeaderPosition + d;
        else if (DeviceInfo.HeaderKind == 1) newValue = d - headerLen;
        else newValue = d;
        if (newValue < 0 || newValue > 0xFFFFFFFFll) return 0;
        if (d + bytes >= kMaxWrittenNote) return 0;
        out.insert(out.end(), tags + value, tags + value + bytes);
        ConvertOrder(out.data() + d, bytes, type, true, le);
        d += bytes;
        // Pads to an even offset so that the next block starts on one; a 5-byte block at 42 ends
        // at 47 and the next begins at 48. The entry's count does not include the padding.
        if (d & 1) {
          out.push_back(0);
          ++d;
        }
        MakerPut(slot, static_cast<uint32_t>(newValue), 4, le);
      }
    } else {
      MakerPut(slot, value, 4, true);
      ConvertOrder(slot, bytes, type, true, le);
    }
    // Taken only after the data was appended, because growing out may move its storage.
    uint8_t* w = out.data() + entriesAt + 12 * i;
    MakerPut(w, tag, 2, le);
    MakerPut(w + 2, type, 2, le);
    MakerPut(w + 4, count, 4, le);
    std::memcpy(w + 8, slot, 4);
  }
  if (d >= kMaxWrittenNote) return 0;
  // This is the only write to the stream, which is why each earlier return of 0 leaves it
  // untouched.
  stream.WriteBuffer(out.data(), d);
  return d;
}
