// TIFF directories and tag access (see tiffdir.h).
#include "formats/tiffdir.h"

#include <cstring>
#include <unordered_set>

#include "core/iebytes.h"
#include "core/ieicc.h"
#include "core/ieimagingannot.h"
#include "core/iemakernote.h"
#include "core/ieparams.h"
#include "core/ietextcode.h"
#include "core/ieutils.h"

namespace {

// Reads n bytes at absolute position pos; the part past the stream's end (or
// not delivered) is zero-filled. False when nothing of it lies inside.
bool ReadAt(TStream& s, int64_t pos, void* out, int64_t n) {
  // The buffer is cleared before any check, so out holds defined bytes on every return path,
  // including a negative position or a failed seek.
  std::memset(out, 0, static_cast<size_t>(n));
  if (pos < 0) return false;
  if (s.Seek(pos, soBeginning) != pos) return false;
  const int64_t got = s.Read(out, n);
  // True only for a complete read. After a short one the bytes that did arrive stay in out,
  // followed by the zeros set above.
  return got == n;
}

// The order of the two 32-bit halves follows the file's byte order, as the bytes within each half
// do. A big-endian double 1.0 is stored 3F F0 00 00 00 00 00 00: a becomes 0x3FF00000 and must
// land in the high half.
uint64_t Get64(const uint8_t* p, bool intel) {
  const uint64_t a = iebytes::Get32(p, intel), b = iebytes::Get32(p + 4, intel);
  return intel ? (a | (b << 32)) : ((a << 32) | b);
}

// Where the entry's data lie: inline (in Raw) or at an absolute stream
// position. False when the data do not lie wholly inside the stream.
bool DataInsideStream(const TIFFDirectory& d, const TIFFEntry& e, int64_t total) {
  // Data of 4 bytes or less sit in the entry itself, so they need no stream and Value is not taken
  // as an offset.
  if (total <= 4) return true;
  if (!d.Stream) return false;
  const int64_t pos = d.BaseOffset + static_cast<int64_t>(e.Value);
  // The bound is tested by subtraction, after total is known to fit the stream. With a stream of
  // 100 bytes and 12 bytes of data, the last position accepted is 88.
  return pos >= 0 && total <= d.StreamSize && pos <= d.StreamSize - total;
}

// Copies n bytes of the entry's data starting at byte skip into out. The
// whole data block must lie inside the stream.
bool EntryBytes(const TIFFDirectory& d, const TIFFEntry& e, int64_t skip, int64_t n, void* out) {
  const int64_t total = TIFFEntryByteSize(e);
  // Comparing n with what remains after skip avoids a sum that could overflow. For 6 bytes of data
  // and skip 4, n = 2 passes and n = 3 is refused.
  if (skip < 0 || n < 0 || skip > total || n > total - skip) return false;
  if (!DataInsideStream(d, e, total)) return false;
  if (total <= 4) {
    // Raw keeps the file's byte order, just like bytes read from the stream, so callers decode
    // both the same way with IsIntel.
    std::memcpy(out, e.Raw + skip, static_cast<size_t>(n));
    return true;
  }
  return ReadAt(*d.Stream, d.BaseOffset + static_cast<int64_t>(e.Value) + skip, out, n);
}

// Guards DecodeInt, whose default branch reads four bytes as an unsigned number for whatever type
// it is given. Text, rational and floating types must be turned away before that call.
bool IsIntegerType(uint16_t t) {
  switch (t) {
    case TIFF_BYTE: case TIFF_SBYTE: case TIFF_UNDEFINED: case TIFF_SHORT: case TIFF_SSHORT:
    case TIFF_LONG: case TIFF_SLONG: case TIFF_IFD:
      return true;
    default:
      return false;
  }
}

// One integer value from its file bytes.
int64_t DecodeInt(const uint8_t* p, uint16_t type, bool intel) {
  // The result is 64 bits wide so that both signed and unsigned 32-bit values fit: the bytes FF FF
  // FF FF give 4294967295 as LONG and -1 as SLONG. The casts to narrower signed types do the sign
  // extension.
  switch (type) {
    case TIFF_BYTE: case TIFF_UNDEFINED: return p[0];
    case TIFF_SBYTE: return static_cast<int8_t>(p[0]);
    case TIFF_SHORT: return iebytes::Get16(p, intel);
    case TIFF_SSHORT: return static_cast<int16_t>(iebytes::Get16(p, intel));
    case TIFF_SLONG: return static_cast<int32_t>(iebytes::Get32(p, intel));
    default: return iebytes::Get32(p, intel);  // LONG, IFD
  }
}

// One value of a numeric type as a real.
double DecodeReal(const uint8_t* p, uint16_t type, bool intel) {
  switch (type) {
    case TIFF_RATIONAL: {
      const uint32_t n = iebytes::Get32(p, intel), d = iebytes::Get32(p + 4, intel);
      // A zero denominator counts as 1, so 72/0 reads as 72 and no infinity or NaN reaches the
      // caller.
      return static_cast<double>(n) / (d == 0 ? 1.0 : static_cast<double>(d));
    }
    case TIFF_SRATIONAL: {
      const int32_t n = static_cast<int32_t>(iebytes::Get32(p, intel)), d = static_cast<int32_t>(iebytes::Get32(p + 4, intel));
      return static_cast<double>(n) / (d == 0 ? 1.0 : static_cast<double>(d));
    }
    case TIFF_FLOAT: {
      const uint32_t v = iebytes::Get32(p, intel);
      float f;
      // Get32 has already put the bits in machine order; memcpy reinterprets them as a float
      // without breaking the aliasing rules.
      std::memcpy(&f, &v, 4);
      return f;
    }
    case TIFF_DOUBLE: {
      const uint64_t v = Get64(p, intel);
      double f;
      std::memcpy(&f, &v, 8);
      return f;
    }
    default:
      return static_cast<double>(DecodeInt(p, type, intel));
  }
}

// Reads the IFD header at Offset: the entry count, and the entries when Load.
// Returns the number of entries the IFD declares (0: none or unreadable) and
// sets Next to the next IFD's offset (0 when there is none).
int ReadOneIFD(TIFFDirectory& d, uint32_t offset, bool load, uint32_t& next) {
  // Set before any return, so a caller may pass next uninitialised and still read 0 after a
  // failure.
  next = 0;
  const int64_t pos = d.BaseOffset + static_cast<int64_t>(offset);
  uint8_t b[4];
  if (pos < 0 || pos > d.StreamSize - 2 || !ReadAt(*d.Stream, pos, b, 2)) return 0;
  const int count = iebytes::Get16(b, d.IsIntel);
  if (count == 0) return 0;
  const int64_t entriesAt = pos + 2;
  if (load) {
    // Keep the whole entries that lie inside the stream.
    const int64_t room = (d.StreamSize - entriesAt) / 12;
    // The declared count is cut to the entries that fit. In a stream of 100 bytes with the IFD at
    // 8, entries start at 10 and room is 90 / 12 = 7, so a declared count of 10 loads 7.
    const int whole = static_cast<int>(std::min<int64_t>(count, std::max<int64_t>(room, 0)));
    std::vector<uint8_t> raw(static_cast<size_t>(whole) * 12);
    if (whole > 0) ReadAt(*d.Stream, entriesAt, raw.data(), static_cast<int64_t>(raw.size()));
    d.Entries.resize(whole);
    for (int i = 0; i < whole; ++i) {
      const uint8_t* p = raw.data() + i * 12;
      TIFFEntry& e = d.Entries[i];
      e.Tag = iebytes::Get16(p, d.IsIntel);
      e.Type = iebytes::Get16(p + 2, d.IsIntel);
      e.Count = iebytes::Get32(p + 4, d.IsIntel);
      e.Value = iebytes::Get32(p + 8, d.IsIntel);
      std::memcpy(e.Raw, p + 8, 4);
    }
    d.EntryCount = static_cast<uint16_t>(whole);
  }
  // The link to the next IFD follows the declared entries, not the loaded ones. If the declared
  // table runs past the end of the stream, the link does too, and next stays 0.
  const int64_t nextAt = entriesAt + int64_t(count) * 12;
  if (nextAt <= d.StreamSize - 4 && ReadAt(*d.Stream, nextAt, b, 4)) {
    next = iebytes::Get32(b, d.IsIntel);
    // A next offset onto itself, into the header or past the stream ends the chain.
    if (next == offset || next < 8 || d.BaseOffset + static_cast<int64_t>(next) >= d.StreamSize) next = 0;
  }
  // This is the declared count, even when fewer entries were loaded. The chain walk therefore
  // counts a cut-off IFD, while callers judge the loaded page by EntryCount.
  return count;
}

// Clear drops only the entries and their count; the caller's Stream, IsIntel and BaseOffset
// survive. StreamSize is taken afresh here because the bounds checks on entries and their data
// rely on it.
void PrepareDir(TIFFDirectory& d) {
  d.Clear();
  d.StreamSize = d.Stream ? d.Stream->Size() : 0;
}

}  // namespace

int64_t TIFFEntryByteSize(const TIFFEntry& e) {
  // The IFD type is given its size of 4 here instead of through IETIFFTypeSize. Widening before
  // the multiplication matters: a count of 4294967295 with 8-byte values gives 34359738360, which
  // would wrap in 32 bits.
  const int size = e.Type == TIFF_IFD ? 4 : IETIFFTypeSize(e.Type);
  return static_cast<int64_t>(size) * static_cast<int64_t>(e.Count);
}

bool TIFFReadIFD(int Page, uint32_t FirstIFD, TIFFDirectory& Dir, int& Counted) {
  Counted = 0;
  PrepareDir(Dir);
  if (!Dir.Stream) return false;
  std::unordered_set<uint32_t> visited;
  uint32_t offset = FirstIFD;
  while (offset != 0 && Counted < TIFFMaxIFDs) {
    // ReadOneIFD stops only a link from an IFD to itself; this set catches longer loops. A chain
    // 8, 200, 8 ends here with Counted at 2.
    if (!visited.insert(offset).second) break;  // a chain looping back
    uint32_t next = 0;
    // Entries are loaded only for the wanted page, but the walk goes on after it so that Counted
    // covers the whole chain. A negative Page matches nothing and merely counts.
    const int count = ReadOneIFD(Dir, offset, Counted == Page, next);
    if (count == 0) break;
    ++Counted;
    offset = next;
  }
  // EntryCount stays 0 both when the page was not reached and when none of its entries fit inside
  // the stream, so either case gives false.
  return Dir.EntryCount > 0;
}

bool TIFFReadIFDAt(uint32_t Offset, TIFFDirectory& Dir) {
  PrepareDir(Dir);
  if (!Dir.Stream || Offset == 0) return false;
  uint32_t next;
  ReadOneIFD(Dir, Offset, true, next);
  return Dir.EntryCount > 0;
}

int TIFFFindTag(uint16_t Tag, const TIFFDirectory& Dir) {
  // A linear search, which does not depend on the entries being sorted; with duplicate tags the
  // first stored one wins.
  for (size_t i = 0; i < Dir.Entries.size(); ++i)
    if (Dir.Entries[i].Tag == Tag) return static_cast<int>(i);
  return -1;
}

int32_t TIFFGetTagInt(const TIFFDirectory& Dir, uint16_t Tag, int32_t Default) {
  const int i = TIFFFindTag(Tag, Dir);
  if (i < 0) return Default;
  const TIFFEntry& e = Dir.Entries[i];
  switch (e.Type) {
    case TIFF_BYTE: case TIFF_SBYTE: case TIFF_SHORT: case TIFF_SSHORT: {
      if (e.Count == 0) return Default;
      uint8_t b[2] = {0, 0};
      // The value is fetched through EntryBytes because a count above 1 can move the data out of
      // the entry. Three SHORTs take 6 bytes, so Value is then an offset and the first number lies
      // in the stream.
      if (!EntryBytes(Dir, e, 0, IETIFFTypeSize(e.Type), b)) return Default;
      return static_cast<int32_t>(DecodeInt(b, e.Type, Dir.IsIntel));
    }
    default:
      return static_cast<int32_t>(e.Value);
  }
}

uint32_t TIFFEntryValue(const TIFFDirectory& Dir, int Index) {
  if (Index < 0 || Index >= static_cast<int>(Dir.Entries.size())) return 0;
  const TIFFEntry& e = Dir.Entries[Index];
  switch (e.Type) {
    case TIFF_BYTE: case TIFF_SBYTE: case TIFF_UNDEFINED: case TIFF_ASCII: return e.Raw[0];
    // Small values occupy the first bytes of the field, so they are decoded from Raw and not from
    // Value. Big-endian bytes 00 05 00 00 make Value 0x00050000, while the SHORT is 5.
    case TIFF_SHORT: case TIFF_SSHORT: return iebytes::Get16(e.Raw, Dir.IsIntel);
    default: return e.Value;
  }
}

int64_t TIFFEntryIntAt(const TIFFDirectory& Dir, int Entry, int64_t Index, int64_t Default) {
  if (Entry < 0 || Entry >= static_cast<int>(Dir.Entries.size())) return Default;
  const TIFFEntry& e = Dir.Entries[Entry];
  if (!IsIntegerType(e.Type) || Index < 0 || Index >= static_cast<int64_t>(e.Count)) return Default;
  const int size = e.Type == TIFF_IFD ? 4 : IETIFFTypeSize(e.Type);
  uint8_t b[4] = {0, 0, 0, 0};
  // Index is below a 32-bit count here, so the byte offset Index * size cannot overflow 64 bits.
  if (!EntryBytes(Dir, e, Index * size, size, b)) return Default;
  return DecodeInt(b, e.Type, Dir.IsIntel);
}

int64_t TIFFGetTagIntAt(const TIFFDirectory& Dir, uint16_t Tag, int64_t Index, int64_t Default) {
  // An absent tag arrives as index -1, which TIFFEntryIntAt answers with Default.
  return TIFFEntryIntAt(Dir, TIFFFindTag(Tag, Dir), Index, Default);
}

int64_t TIFFGetTagArray(const TIFFDirectory& Dir, std::vector<uint32_t>& Values, uint16_t Tag) {
  Values.clear();
  const int i = TIFFFindTag(Tag, Dir);
  if (i < 0) return 0;
  const TIFFEntry& e = Dir.Entries[i];
  if (!IsIntegerType(e.Type) || e.Count == 0) return 0;
  const int64_t total = TIFFEntryByteSize(e);
  // Checked before the buffer is allocated, so a huge count in a small stream cannot ask for more
  // memory than the stream has bytes.
  if (!DataInsideStream(Dir, e, total)) return 0;
  std::vector<uint8_t> raw(static_cast<size_t>(total));
  if (!EntryBytes(Dir, e, 0, total, raw.data())) return 0;
  const int size = e.Type == TIFF_IFD ? 4 : IETIFFTypeSize(e.Type);
  // Values are kept as unsigned 32-bit numbers, so negative ones wrap: an SSHORT of -1 is stored
  // as 0xFFFFFFFF and needs casting back.
  Values.resize(e.Count);
  for (uint32_t k = 0; k < e.Count; ++k)
    Values[k] = static_cast<uint32_t>(DecodeInt(raw.data() + int64_t(k) * size, e.Type, Dir.IsIntel));
  return e.Count;
}

double TIFFGetTagRationalAt(const TIFFDirectory& Dir, uint16_t Tag, int64_t Index, double Default) {
  const int i = TIFFFindTag(Tag, Dir);
  if (i < 0) return Default;
  const TIFFEntry& e = Dir.Entries[i];
  switch (e.Type) {
    case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_FLOAT: case TIFF_DOUBLE: break;
    default:
      if (!IsIntegerType(e.Type)) return Default;
  }
  if (Index < 0 || Index >= static_cast<int64_t>(e.Count)) return Default;
  const int size = e.Type == TIFF_IFD ? 4 : IETIFFTypeSize(e.Type);
  // Eight bytes hold the largest types accepted here, the two rationals and DOUBLE.
  uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (!EntryBytes(Dir, e, Index * size, size, b)) return Default;
  return DecodeReal(b, e.Type, Dir.IsIntel);
}

double TIFFGetTagRational(const TIFFDirectory& Dir, uint16_t Tag, double Default) {
  return TIFFGetTagRationalAt(Dir, Tag, 0, Default);
}

bool TIFFGetTagRaw(const TIFFDirectory& Dir, uint16_t Tag, std::vector<uint8_t>& Data) {
  Data.clear();
  const int i = TIFFFindTag(Tag, Dir);
  if (i < 0) return false;
  const TIFFEntry& e = Dir.Entries[i];
  const int64_t total = TIFFEntryByteSize(e);
  if (!DataInsideStream(Dir, e, total)) return false;
  Data.resize(static_cast<size_t>(total));
  // A tag with a count of 0 is present but empty: it returns true with no data, so callers that
  // need bytes also test for an empty vector.
  if (total > 0 && !EntryBytes(Dir, e, 0, total, Data.data())) {
    Data.clear();
    return false;
  }
  return true;
}

std::string TIFFGetTagInlineString(const TIFFDirectory& Dir, int Index) {
  if (Index < 0 || Index >= static_cast<int>(Dir.Entries.size())) return {};
  const TIFFEntry& e = Dir.Entries[Index];
  // Limited to 4, the size of Raw. The length is passed explicitly, so zero bytes within the count
  // stay in the string.
  const uint32_t n = std::min<uint32_t>(e.Count, 4);
  return std::string(reinterpret_cast<const char*>(e.Raw), n);
}

void TIFFGetTagString(const TIFFDirectory& Dir, uint16_t Tag, bool CutAtZero, std::string& Text) {
  const int i = TIFFFindTag(Tag, Dir);
  if (i < 0) {
    Text.clear();
    return;
  }
  const TIFFEntry& e = Dir.Entries[i];
  const int64_t total = TIFFEntryByteSize(e);
  if (total > TIFFMaxTextBytes) return;
  if (!DataInsideStream(Dir, e, total)) {
    Text.clear();
    return;
  }
  // Built in a local string, so Text is replaced only once the bytes have been read. Without
  // CutAtZero the terminating zero and any embedded ones remain.
  std::string s(static_cast<size_t>(total), '\0');
  if (total > 0 && !EntryBytes(Dir, e, 0, total, s.data())) {
    Text.clear();
    return;
  }
  if (CutAtZero) {
    const size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
  }
  Text = std::move(s);
}

void TIFFGetTagWideString(const TIFFDirectory& Dir, uint16_t Tag, std::u16string& Text) {
  Text.clear();
  const int i = TIFFFindTag(Tag, Dir);
  if (i < 0) return;
  const TIFFEntry& e = Dir.Entries[i];
  const int64_t total = TIFFEntryByteSize(e);
  if (total > TIFFMaxTextBytes || total < 2 || !DataInsideStream(Dir, e, total)) return;
  std::vector<uint8_t> b(static_cast<size_t>(total));
  if (!EntryBytes(Dir, e, 0, total, b.data())) return;
  // Units are joined low byte first whatever IsIntel says. The k + 1 test drops an odd last byte:
  // 5 bytes give units at 0 and 2 only.
  for (int64_t k = 0; k + 1 < total; k += 2) {
    const char16_t c = static_cast<char16_t>(b[k] | (b[k + 1] << 8));
    if (c == 0) break;
    Text.push_back(c);
  }
}

std::string TIFFWideToUTF8(const std::u16string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    uint32_t c = Text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and skips its second unit. D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (Text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    IEAppendUTF8(out, c);
  }
  return out;
}

std::string TIFFBytesToDotted(const std::string& Bytes) {
  std::string out;
  for (size_t i = 0; i < Bytes.size(); ++i) {
    if (i) out.push_back('.');
    // Without the cast, a byte of 0x80 or more would print as a negative number where char is
    // signed; 0xFF must give "255".
    out += std::to_string(static_cast<uint8_t>(Bytes[i]));
  }
  return out;
}

std::string TIFFDottedToBytes(const std::string& Dotted) {
  std::string out;
  size_t start = 0;
  // Allowing start to equal the size makes a trailing dot yield a last zero byte: "2." gives 2, 0.
  // An empty string gives no bytes.
  while (start <= Dotted.size() && !Dotted.empty()) {
    size_t dot = Dotted.find('.', start);
    if (dot == std::string::npos) dot = Dotted.size();
    // Each part is clamped at every digit, so "300" becomes 255 and a long run of digits cannot
    // overflow v. Characters other than digits are skipped, and a part without digits gives 0.
    int v = 0;
    for (size_t k = start; k < dot; ++k)
      if (Dotted[k] >= '0' && Dotted[k] <= '9') v = std::min(255, v * 10 + (Dotted[k] - '0'));
    out.push_back(static_cast<char>(v));
    start = dot + 1;
  }
  return out;
}

void TIFFReadMakerNote(const TIFFDirectory& Dir, uint16_t Tag, TIETagsHandler& Handler) {
  Handler.Clear();
  const int i = TIFFFindTag(Tag, Dir);
  if (i < 0 || !Dir.Stream) return;
  const TIFFEntry& e = Dir.Entries[i];
  const int64_t total = TIFFEntryByteSize(e);
  // A note of 4 bytes or less holds no directory.
  if (total <= 4 || !DataInsideStream(Dir, e, total)) return;
  // Value counts from the TIFF header, so the base is added to reach the note's first byte. The
  // handler also receives the base, the byte order and the note's length. The stream's earlier
  // position is not restored here.
  Dir.Stream->Seek(Dir.BaseOffset + static_cast<int64_t>(e.Value), soBeginning);
  Handler.ReadFromStream(*Dir.Stream, total, Dir.IsIntel, Dir.BaseOffset);
}

void TIFFReadAnnotations(const TIFFDirectory& Dir, TIOParamsVals& Params) {
  std::vector<uint8_t> data;
  // The annotation container is requested only when there are bytes to load, so a missing or empty
  // tag leaves the record alone.
  if (!TIFFGetTagRaw(Dir, 32932, data) || data.empty()) return;
  Params.GetImagingAnnot()->LoadFromStandardBuffer(data.data(), static_cast<int64_t>(data.size()));
}

void TIFFReadICC(const TIFFDirectory& Dir, TIOParamsVals* Params) {
  if (!Params) return;
  std::vector<uint8_t> data;
  if (!TIFFGetTagRaw(Dir, 34675, data) || data.empty()) return;
  Params->GetInputICCProfile()->LoadFromBuffer(data.data(), static_cast<int64_t>(data.size()));
}

// Equal tags must give 0: the record sort in the header tests for a negative result, and
// stable_sort needs equal items to compare as not less either way.
int TIFFCompareTags(uint16_t A, uint16_t B) { return A < B ? -1 : (A > B ? 1 : 0); }

// As a non-template overload, this is chosen for a vector of plain tag numbers ahead of the
// header's template, whose comparison needs a Tag member.
void TIFFSortTagList(std::vector<uint16_t>& Tags) { std::stable_sort(Tags.begin(), Tags.end()); }
