// DICOM recogniser and reader. Every data element goes into the record's tag
// list (sequences and items walked to their delimiters, nested elements
// listed but not interpreted); the image elements of the top level describe
// the pixel data, of which one frame is decoded: native (8, 12-packed and 16
// bits, palette, RGB and YBR_FULL), JPEG baseline, JPEG 2000, lossless JPEG
// and RLE. One-sample images get the modality rescale, the window, a
// full-range stretch and the MONOCHROME1 inversion. Every length, count and
// offset is checked against the bytes that remain; bad data ends in the abort
// flag with the tags read so far kept.
#include "formats/iedicom.h"
#include "platform/base/processrole.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iebytes.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "formats/iej2000.h"
#include "formats/jpegfilt.h"

namespace {

// ---- Dictionary ----

struct TDictEntry {
  // The element number completes the sort key (group << 16) | element that DictionaryVR searches
  // by, so the group counts first.
  uint16_t group, element;
  char vr[3];
};

// The entries must stand in ascending order of (group << 16) | element, since DictionaryVR
// searches by halving. An entry out of order can make its own tag or others come back as "xs".
const TDictEntry kDictionary[] = {
#include "formats/iedicomdict.inc"
};

// The VR of a tag in the dictionary: "xs" when absent.
const char* DictionaryVR(uint16_t group, uint16_t element) {
  // Group and element are joined into one 32-bit key, so (0028,0010) becomes 0x00280010. The
  // search gives the first entry not below the key, which may be a different tag, hence the exact
  // comparison afterwards. The pointer returned refers to static storage and needs no freeing.
  const uint32_t key = (uint32_t{group} << 16) | element;
  const TDictEntry* b = std::begin(kDictionary);
  const TDictEntry* e = std::end(kDictionary);
  const TDictEntry* it = std::lower_bound(b, e, key, [](const TDictEntry& d, uint32_t k) {
    return ((uint32_t{d.group} << 16) | d.element) < k;
  });
  if (it != e && it->group == group && it->element == element) return it->vr;
  return "xs";
}

// VRs with two reserved bytes and a 32-bit length in explicit form.
bool LongVR(const char* vr) {
  // ReadElementHeader picks the header size by this list: a VR in it takes 12 bytes in all (tag,
  // VR, two reserved bytes, 32-bit length), any other explicit VR takes 8 with a 16-bit length. A
  // wrong answer here puts the position inside the value, and every later element is misread.
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* l : kLong)
    if (vr[0] == l[0] && vr[1] == l[1]) return true;
  return false;
}

// A length of all ones means the extent is not stated and a delimiter item closes the value. It
// must be tested before a length is used as a byte count.
constexpr uint32_t kUndefined = 0xFFFFFFFFu;
// Nested sequences are read by recursion, so this bound keeps a deeply nested data set from
// exhausting the stack. ParseDataSet fails once the depth exceeds it.
constexpr int kMaxDepth = 64;

inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// ---- Buffered reading ----

class TReader {
public:
  // Reads from the stream's current position up to its size. The position is kept in pos_ and the
  // stream itself is moved only when bytes are fetched, so the stream's own position means nothing
  // between calls.
  explicit TReader(TStream& s) : s_(s) {
    base_ = s.Position();
    end_ = s.Size();
    pos_ = base_;
  }
  int64_t Pos() const { return pos_; }
  int64_t End() const { return end_; }
  int64_t Left() const { return end_ - pos_; }
  // The target is held within the stream, so a seek past the end leaves Left() at 0 and the next
  // non-empty Read fails instead of the seek.
  void Seek(int64_t p) { pos_ = std::clamp(p, int64_t{0}, end_); }
  bool Read(void* out, int64_t n) {
    // The whole request is checked first, so a length larger than the rest of the stream fails
    // without moving the position. A stream that fails part way through can still leave pos_
    // advanced by the bytes already copied.
    if (n < 0 || n > Left()) return false;
    auto* o = static_cast<uint8_t*>(out);
    while (n > 0) {
      // Seek leaves the buffer alone, so short jumps back and forth, such as a peek and return,
      // are served from memory. The buffer is refilled only when pos_ falls outside the bytes it
      // holds.
      if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLen_) {
        if (!Fill()) return false;
      }
      const int64_t off = pos_ - bufStart_;
      const int64_t k = std::min(n, bufLen_ - off);
      std::memcpy(o, buf_.data() + off, static_cast<size_t>(k));
      o += k;
      n -= k;
      pos_ += k;
    }
    return true;
  }
  // Large blocks straight from the stream.
  bool ReadBlock(std::vector<uint8_t>& out, int64_t n) {
    // The length comes from the file, so it is compared with the bytes left before the vector is
    // sized. A false length of gigabytes in a small file therefore costs no memory.
    if (n < 0 || n > Left()) return false;
    out.resize(static_cast<size_t>(n));
    // Blocks up to the buffer size go through Read and profit from bytes already held. Larger ones
    // bypass the buffer, which stays valid because it is tied to its own start position and the
    // data are only read.
    if (n <= static_cast<int64_t>(buf_.size())) return Read(out.data(), n);
    try {
      s_.Seek(pos_, soBeginning);
      if (s_.Read(out.data(), n) != n) return false;
    } catch (...) {
      return false;
    }
    pos_ += n;
    return true;
  }
  void Restore() {
    try {
      s_.Seek(pos_, soBeginning);
    } catch (...) {
    }
  }

private:
  // Loads a new window starting at pos_ and shortens the request near the end of the stream. An
  // exception and an empty read both leave bufLen_ unusable and return false, which lets the loop
  // in Read stop.
  bool Fill() {
    try {
      s_.Seek(pos_, soBeginning);
      bufLen_ = s_.Read(buf_.data(), std::min<int64_t>(static_cast<int64_t>(buf_.size()), end_ - pos_));
    } catch (...) {
      bufLen_ = 0;
    }
    bufStart_ = pos_;
    return bufLen_ > 0;
  }
  TStream& s_;
  std::array<uint8_t, 8192> buf_{};
  int64_t bufStart_ = 0, bufLen_ = 0;
  int64_t base_ = 0, pos_ = 0, end_ = 0;
};

// ---- Text values ----

std::string ValueText(const std::vector<uint8_t>& v) {
  size_t n = 0;
  while (n < v.size() && v[n]) ++n;
  std::string s(reinterpret_cast<const char*>(v.data()), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t a = 0;
  while (a < s.size() && s[a] == ' ') ++a;
  return s.substr(a);
}

// The first value of a decimal text (up to a backslash), with a point or a
// comma; false when it is not a number.
bool DicomParseReal(const std::string& text, double& out) {
  // Only the part before the first backslash counts, so "40\80" gives 40 and "1,5" gives 1.5. On
  // failure out keeps its old value, which lets callers choose their own default.
  std::string t = text.substr(0, text.find('\\'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  size_t a = 0;
  while (a < t.size() && t[a] == ' ') ++a;
  t = t.substr(a);
  if (t.empty()) return false;
  for (char& c : t)
    if (c == ',') c = '.';
  // strtod follows the C locale's separator; replace it when it is not a point.
  const char* dp = std::localeconv()->decimal_point;
  if (dp && dp[0] && dp[0] != '.')
    for (char& c : t)
      if (c == '.') c = dp[0];
  char* endp = nullptr;
  const double v = std::strtod(t.c_str(), &endp);
  // The text must be used up entirely: "12abc" is refused rather than read as 12. Infinities and
  // NaN, which strtod accepts, are refused too, so they cannot reach the window and rescale
  // arithmetic.
  if (!endp || *endp != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// ---- The reader context ----

struct TFragment {
  // pos is the first data byte, after the 8-byte item header, while tagOffset refers to the header
  // itself because the offset table counts that way. The two must not be mixed when a frame is
  // looked up.
  int64_t pos = 0, length = 0, tagOffset = 0;  // tagOffset: from the first fragment's item tag
};

// One colour channel of a palette. The descriptor element fills entries, first and bits, the data
// element fills data and present, and they arrive separately; PaletteFromValues refuses the image
// unless all three channels have data.
struct TLut {
  std::vector<uint8_t> data;
  bool present = false;
  uint32_t entries = 0;  // 0: by the data
  int32_t first = 0;
  int bits = 16;
};

// Parse walks the elements, fills the image description and stops at the pixel data; DecodeFrame
// then goes back to the recorded position and decodes the frame chosen by ImageIndex. Parse has to
// run first, as the decoders rely on its fields. The stream, parameters and progress record are
// held by reference and must outlive the reader.
class TDicomReader {
public:
  TDicomReader(TStream& s, TIOParamsVals& p, TIOProgressRecord& pr) : r_(s), params_(p), progress_(pr) {}

  bool Parse();
  bool DecodeFrame(TIEBitmap& out);
  // The image description, once the pixel data was reached.
  void FillParams() {
    params_.BitsPerSample = bitsStored_;
    params_.SamplesPerPixel = samples_;
    params_.Width = columns_;
    params_.Height = rows_;
    params_.OriginalWidth = columns_;
    params_.OriginalHeight = rows_;
    params_.SetImageCount(std::max(frames_, 1));
  }

  // Filled by Parse.
  bool havePixels_ = false;
  int32_t frames_ = 1;

private:
  // limit is the absolute position where the elements end. itemLevel is true only inside an item
  // of undefined length, where an item delimiter is the expected end.
  bool ParseDataSet(int64_t limit, int depth, bool itemLevel);
  bool ReadElementHeader(uint16_t& group, uint16_t& element, char vr[3], uint32_t& length);
  void Interpret(uint16_t group, uint16_t element, const char* vr, const std::vector<uint8_t>& v);
  uint32_t Number(const char* vr, const std::vector<uint8_t>& v) const;
  bool CollectFragments();
  // Joins all fragments of one frame into out. CollectFragments must have filled the fragment list
  // before.
  bool FrameBytes(int32_t index, std::vector<uint8_t>& out);
  bool DecodeNative(int32_t index, TIEBitmap& out);
  bool DecodeRLE(const std::vector<uint8_t>& frag, TIEBitmap& out);
  bool DecodeLossless(const std::vector<uint8_t>& frag, TIEBitmap& out);
  bool DecodeJpeg(const std::vector<uint8_t>& frag, TIEBitmap& out);
  bool DecodeJ2000(const std::vector<uint8_t>& frag, TIEBitmap& out);
  bool GrayFromValues(std::vector<int32_t>& values, int bits, TIEBitmap& out);
  bool PaletteFromValues(const std::vector<int32_t>& values, TIEBitmap& out);
  bool Monochrome1() const;
  int32_t StoredValue(uint32_t raw) const;
  void RowProgress(int32_t row, int32_t rows) { progress_.ReportChange(row + 1); (void)rows; }

  TReader r_;
  TIOParamsVals& params_;
  TIOProgressRecord& progress_;
  // Byte order of the elements after group 0002. It starts true and is switched at most once, when
  // a big-endian data set begins.
  bool little_ = true;
  // Set when the transfer syntax names big-endian data. It is separate from little_ because the
  // rest of group 0002 is still little-endian at that moment.
  bool bigEndianSet_ = false;
  std::string syntax_;
  int32_t samples_ = 1;
  std::string photometric_;
  int32_t planar_ = 0;
  int32_t pixelRep_ = 0;
  int32_t columns_ = 0, rows_ = 0;
  // bytesPerSample_ is the larger of the byte counts needed by the two bit fields, so 16 allocated
  // with 12 stored gives 2.
  int32_t bitsAllocated_ = 0, bitsStored_ = 0, bytesPerSample_ = 0;
  double centre_ = 0, width_ = 0;
  bool haveCentre_ = false, haveWidth_ = false;
  double intercept_ = 0.0, slope_ = 1.0;
  TLut lut_[3];
  // Pixel data.
  int64_t pixelPos_ = 0;
  int64_t pixelLength_ = -1;  // -1: undefined (encapsulated)
  bool bareJfif_ = false;
  bool pixelWords_ = false;  // pixel data of VR OW (byte pairs swapped in big-endian files)
  std::vector<TFragment> fragments_;
  // Frame offsets from the table in the first item, counted from the first fragment's item tag
  // like TFragment::tagOffset. An empty table is allowed, and FrameBytes then finds the frames by
  // other means.
  std::vector<uint32_t> offsets_;
};

// Reads one element header and leaves the position at its value. Explicit and implicit form are
// told apart for each element, by whether two capital letters follow the tag, so the transfer
// syntax need not be known. In implicit form the VR is taken from the dictionary.
bool TDicomReader::ReadElementHeader(uint16_t& group, uint16_t& element, char vr[3], uint32_t& length) {
  uint8_t h[8];
  if (!r_.Read(h, 4)) return false;
  group = iebytes::U16(h);
  element = iebytes::U16(h + 2);
  // The group is compared before swapping. Group 0002 is little-endian in every file, so it is
  // exempt even after the data set has turned big-endian.
  const bool swap = group != 0x0002 && !little_;
  if (swap) {
    group = Swap16(group);
    element = Swap16(element);
  }
  const bool swapLen = group != 0x0002 && !little_;
  const char* dvr = DictionaryVR(group, element);
  vr[0] = dvr[0];
  vr[1] = dvr[1];
  vr[2] = 0;
  if (group == 0xFFFE) {  // items and delimiters never carry a VR
    if (!r_.Read(h, 4)) return false;
    length = swapLen ? Swap32(iebytes::U32(h)) : iebytes::U32(h);
    vr[0] = vr[1] = '!';
    return true;
  }
  if (!r_.Read(h, 2)) return false;
  // Without two letters these bytes are already the first half of a 32-bit length. For example 12
  // 00 00 00 after the tag is an implicit length of 18, while 55 53 02 00 is VR US with length 2.
  const bool letters = h[0] >= 'A' && h[0] <= 'Z' && h[1] >= 'A' && h[1] <= 'Z';
  if (group == 0x0002 || letters) {
    vr[0] = static_cast<char>(h[0]);
    vr[1] = static_cast<char>(h[1]);
    if (LongVR(vr)) {
      if (!r_.Read(h, 6)) return false;
      length = swapLen ? Swap32(iebytes::U32(h + 2)) : iebytes::U32(h + 2);
    } else {
      if (!r_.Read(h, 2)) return false;
      length = swapLen ? Swap16(iebytes::U16(h)) : iebytes::U16(h);
      if (length == 0xFFFF) length = 0xFFFF;
    }
  } else {
    // The second half of the length goes behind the two bytes already in h, so that the four can
    // be read as one number.
    if (!r_.Read(h + 2, 2)) return false;
    length = swapLen ? Swap32(iebytes::U32(h)) : iebytes::U32(h);
  }
  return true;
}

// Turns a value into an unsigned number: binary for US, SS, UL and SL, decimal text for the rest.
// Values too short, negative texts and texts that are no number give 0. An SS or SL value comes
// back as its bit pattern, not sign-extended from 16 bits.
uint32_t TDicomReader::Number(const char* vr, const std::vector<uint8_t>& v) const {
  const bool sw = !little_;
  // Value vectors carry one extra zero byte added by ParseDataSet, so 2 + 1 means a two-byte
  // value. It lets a tag absent from the dictionary ("xs") be read as a 16-bit number in implicit
  // form.
  if ((vr[0] == 'U' && vr[1] == 'S') || (vr[0] == 'S' && vr[1] == 'S') || (v.size() == 2 + 1 && vr[0] == 'x')) {
    if (v.size() < 2) return 0;
    const uint16_t n = iebytes::U16(v.data());
    return sw ? Swap16(n) : n;
  }
  if ((vr[0] == 'U' && vr[1] == 'L') || (vr[0] == 'S' && vr[1] == 'L')) {
    if (v.size() < 4) return 0;
    const uint32_t n = iebytes::U32(v.data());
    return sw ? Swap32(n) : n;
  }
  // Text (IS) or anything else: a decimal number.
  double d = 0;
  if (DicomParseReal(ValueText(v), d) && d >= 0 && d < 4294967296.0) return static_cast<uint32_t>(d);
  return 0;
}

// Stores the elements the decoders need and ignores the others. It expects the value with its
// extra zero byte and is called for top-level elements only, so an icon or other image nested in a
// sequence cannot overwrite the description of the main one.
void TDicomReader::Interpret(uint16_t group, uint16_t element, const char* vr, const std::vector<uint8_t>& v) {
  auto number = [&] { return Number(vr, v); };
  if (group == 0x0002 && element == 0x0010) {
    syntax_ = ValueText(v);
    return;
  }
  if (group != 0x0028) return;
  double d = 0;
  switch (element) {
    case 0x0002: samples_ = static_cast<int32_t>(number()); break;
    case 0x0004: photometric_ = ValueText(v); break;
    case 0x0006: planar_ = static_cast<int32_t>(number()); break;
    case 0x0008:
      // A missing, unreadable or non-positive count becomes one frame. DecodeFrame depends on
      // frames_ being at least 1 when it limits the index to frames_ - 1.
      frames_ = DicomParseReal(ValueText(v), d) && d >= 1 && d < 2147483647.0 ? static_cast<int32_t>(d) : 1;
      break;
    case 0x0010: rows_ = static_cast<int32_t>(number() & 0xFFFF); break;
    case 0x0011: columns_ = static_cast<int32_t>(number() & 0xFFFF); break;
    case 0x0103: pixelRep_ = static_cast<int32_t>(number()); break;
    case 0x0100:
    case 0x0101: {
      const int32_t bits = static_cast<int32_t>(number() & 0xFFFF);
      if (element == 0x0100)
        bitsAllocated_ = bits;
      else
        bitsStored_ = bits;
      bytesPerSample_ = std::max(bytesPerSample_, (bits + 7) / 8);
      // Each bit field stands in for the other until that one is read. A later element of its own
      // still replaces the value, since the assignment above is unconditional.
      if (element == 0x0100 && bitsStored_ == 0) bitsStored_ = bits;
      if (element == 0x0101 && bitsAllocated_ == 0) bitsAllocated_ = bits;
      break;
    }
    case 0x1050: haveCentre_ = DicomParseReal(ValueText(v), centre_); break;
    case 0x1051: haveWidth_ = DicomParseReal(ValueText(v), width_); break;
    case 0x1052:
      // A text that does not parse restores the neutral rescale: intercept 0 here and slope 1
      // below.
      if (!DicomParseReal(ValueText(v), intercept_)) intercept_ = 0.0;
      break;
    case 0x1053:
      if (!DicomParseReal(ValueText(v), slope_)) slope_ = 1.0;
      break;
    case 0x1101:
    case 0x1102:
    case 0x1103: {
      TLut& l = lut_[element - 0x1101];
      // Three 16-bit words are read below, and the seventh byte is the terminator. A shorter
      // descriptor leaves the defaults, with which the entry count follows from the data.
      if (v.size() < 6 + 1) break;
      auto w = [&](int i) {
        const uint16_t n = iebytes::U16(v.data() + 2 * i);
        return little_ ? n : Swap16(n);
      };
      // The count is a 16-bit field, so a full table of 65536 entries is written as 0.
      l.entries = w(0) == 0 ? 65536u : w(0);
      // The first mapped value is signed when the VR is SS: the word 0xFC00 then means -1024
      // instead of 64512. The subtraction in PaletteFromValues needs the right one.
      l.first = (vr[0] == 'S' && vr[1] == 'S') ? static_cast<int16_t>(w(1)) : w(1);
      l.bits = w(2) == 8 ? 8 : 16;
      break;
    }
    case 0x1201:
    case 0x1202:
    case 0x1203: {
      TLut& l = lut_[element - 0x1201];
      // The terminator is left out, because PaletteFromValues judges by the data size whether
      // entries take one byte or two.
      l.data.assign(v.begin(), v.end() - (v.empty() ? 0 : 1));
      l.present = true;
      break;
    }
    default:
      break;
  }
}

// Walks elements up to limit and calls itself for sequences and items. At the top level it returns
// true at the pixel data or the end. A false result at any depth ends the whole parse, while the
// tags already added stay in the list.
bool TDicomReader::ParseDataSet(int64_t limit, int depth, bool itemLevel) {
  if (depth > kMaxDepth) return false;
  while (r_.Pos() < limit) {
    if (limit - r_.Pos() < 8) {
      // Trailing padding shorter than an element header.
      if (depth == 0) return true;
      return false;
    }
    uint16_t group = 0, element = 0;
    char vr[3];
    uint32_t length = 0;
    if (!ReadElementHeader(group, element, vr, length)) return false;
    const bool undefined = length == kUndefined;
    TIEDICOMTags& tags = params_.DICOM_Tags;
    // An item's elements or a sequence's items: to their delimiter when the
    // length is undefined (itemLevel: the elements of an item), otherwise to
    // the length.
    const auto parseNested = [&](bool nestedItemLevel) {
      // With an undefined length the nested call returns just after reading the delimiter, so the
      // position is already right. With a stated length the nested walk is confined to that range,
      // and the seek to its end covers a walk that stopped early at a delimiter.
      if (undefined) return ParseDataSet(r_.End(), depth + 1, nestedItemLevel);
      if (length > static_cast<uint64_t>(r_.Left())) return false;
      const int64_t end = r_.Pos() + length;
      if (!ParseDataSet(end, depth + 1, false)) return false;
      r_.Seek(end);
      return true;
    };
    if (group == 0xFFFE) {
      tags.AddTag(group, element, 0, {}, "");
      // Each delimiter is accepted only where its own kind is open. An item delimiter met while
      // reading a sequence, or a stray one at the top level, makes the parse fail.
      if (element == 0xE00D) return itemLevel;  // end of an item
      if (element == 0xE0DD) return !itemLevel && depth > 0;  // end of a sequence
      if (element != 0xE000) return false;
      if (!parseNested(true)) return false;
      continue;
    }
    // Pixel data inside a sequence, such as an icon, do not match here because of the depth test.
    // The data are not copied into the tag list, which gets an empty value with the length.
    if (group == 0x7FE0 && element == 0x0010 && depth == 0) {
      pixelPos_ = r_.Pos();
      havePixels_ = true;
      pixelWords_ = vr[0] == 'O' && vr[1] == 'W';
      tags.AddTag(group, element, undefined ? 0 : length, {}, vr);
      if (undefined) {
        pixelLength_ = -1;
        return true;  // the fragments follow; nothing after them is read
      }
      // The tag and position are recorded before this check, so a truncated file still reports its
      // image description, though the parse fails.
      if (length > static_cast<uint64_t>(r_.Left())) return false;
      pixelLength_ = length;
      uint8_t peek[4] = {};
      if (length >= 4 && r_.Read(peek, 4) && peek[0] == 0xFF && peek[1] == 0xD8 && peek[2] == 0xFF && peek[3] == 0xE0) {
        // A JFIF stream stored directly: read on, decode it afterwards.
        bareJfif_ = true;
        r_.Seek(pixelPos_ + length);
        continue;
      }
      r_.Seek(pixelPos_);
      return true;
    }
    // An undefined length makes sense only for nested content, so an element such as UN with that
    // length is walked as a sequence whatever its VR says.
    const bool sequence = (vr[0] == 'S' && vr[1] == 'Q') || (undefined && !(group == 0x7FE0 && element == 0x0010));
    if (sequence) {
      tags.AddTag(group, element, 0, {}, vr);
      if (!parseNested(false)) return false;
      continue;
    }
    if (undefined || length > static_cast<uint64_t>(r_.Left())) return false;
    std::vector<uint8_t> value;
    if (length > 0) {
      if (!r_.ReadBlock(value, length)) return false;
      // The zero byte ends text values and also keeps the vector non-empty. Number and Interpret
      // count it in their size tests, and it is removed again before the value goes into the tag
      // list.
      value.push_back(0);
    }
    if (depth == 0) Interpret(group, element, vr, value);
    // Interpret must have run just before, as it sets syntax_. The byte order is not switched here
    // yet, because more group 0002 elements may follow.
    if (group == 0x0002 && element == 0x0010 && syntax_ == "1.2.840.10008.1.2.2") bigEndianSet_ = true;
    if (!value.empty()) value.pop_back();
    tags.AddTag(group, element, length, std::move(value), vr);
    // The data set after the group 0002 header is big-endian.
    if (bigEndianSet_ && group != 0x0002) little_ = false;
    if (bigEndianSet_ && little_) {
      // Peek: the next element leaves group 0002.
      uint8_t nb[2];
      // The group is read as little-endian on purpose: 00 08 from a big-endian group 0008 gives
      // 0x0800, which differs from 0x0002 and switches the order. Waiting for the next header
      // would be too late, as ReadElementHeader decides on swapping from little_.
      const int64_t at = r_.Pos();
      if (r_.Read(nb, 2) && iebytes::U16(nb) != 0x0002) little_ = false;
      r_.Seek(at);
    }
    if (progress_.IsAborting()) return false;
  }
  return depth == 0 || !itemLevel ? true : false;
}

bool TDicomReader::Parse() {
  uint8_t pre[132];
  const int64_t start = r_.Pos();
  // Files without the preamble are read as a bare data set from the starting position. The seek
  // back is needed because the test may already have taken 132 bytes.
  if (r_.Left() >= 132 && r_.Read(pre, 132) && std::memcmp(pre + 128, "DICM", 4) == 0) {
    // elements follow the preamble
  } else {
    r_.Seek(start);
  }
  return ParseDataSet(r_.End(), 0, false);
}

// ---- Frames ----

bool TDicomReader::CollectFragments() {
  // Lists the items of encapsulated pixel data up to the sequence delimiter. Only headers and the
  // offset table are read; the fragment data are skipped. Data that end without the delimiter
  // fail.
  r_.Seek(pixelPos_);
  int64_t firstTag = -1;
  bool table = true;
  // The count bounds the loop, since items of length zero could otherwise fill the list for as
  // long as the stream lasts.
  for (int n = 0; n < 10000000; ++n) {
    uint8_t h[8];
    if (!r_.Read(h, 8)) return false;
    uint16_t g = iebytes::U16(h), e = iebytes::U16(h + 2);
    uint32_t len = iebytes::U32(h + 4);
    if (!little_) {
      g = Swap16(g);
      e = Swap16(e);
      len = Swap32(len);
    }
    if (g != 0xFFFE) return false;
    if (e == 0xE0DD) return true;
    if (e != 0xE000 || len == kUndefined || len > static_cast<uint64_t>(r_.Left())) return false;
    const int64_t tagPos = r_.Pos() - 8;
    // The first item is the offset table, even when empty, and is not a fragment. The next item
    // tag is the zero point: if the table ends at 1016, the first fragment has offset 0, and when
    // it is 500 bytes long the second has 508 (8 header bytes more).
    if (table) {
      table = false;
      firstTag = r_.Pos() + len;
      std::vector<uint8_t> t;
      if (!r_.ReadBlock(t, len)) return false;
      for (size_t i = 0; i + 4 <= t.size(); i += 4) offsets_.push_back(little_ ? iebytes::U32(&t[i]) : Swap32(iebytes::U32(&t[i])));
      continue;
    }
    fragments_.push_back(TFragment{r_.Pos(), len, tagPos - firstTag});
    r_.Seek(r_.Pos() + len);
  }
  return false;
}

// Recognises the start of a JPEG stream, of a raw JPEG 2000 code stream and of a JP2 file.
// FrameBytes uses it to find frame borders where neither a table nor the counts give them.
bool StartsFrame(const std::vector<uint8_t>& b) {
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return true;
  if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51) return true;
  return b.size() >= 8 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 12 && b[4] == 'j' && b[5] == 'P';
}

// Finds the fragments of a frame from the best source at hand: the offset table, then a single
// frame owning everything, then one fragment per frame, and last a search for code stream starts.
// index must lie within 0 and frames_ - 1.
bool TDicomReader::FrameBytes(int32_t index, std::vector<uint8_t>& out) {
  if (fragments_.empty()) return false;
  size_t first = 0, last = 0;  // fragments [first, last]
  const size_t nf = fragments_.size();
  if (!offsets_.empty()) {
    if (static_cast<size_t>(index) >= offsets_.size()) return false;
    auto find = [&](uint32_t off, size_t& at) {
      for (size_t i = 0; i < nf; ++i)
        if (fragments_[i].tagOffset == off) {
          at = i;
          return true;
        }
      return false;
    };
    if (!find(offsets_[index], first)) return false;
    last = nf - 1;
    if (static_cast<size_t>(index) + 1 < offsets_.size()) {
      size_t next = 0;
      // The next frame has to start at a later fragment. Otherwise next - 1 would fall before
      // first, or wrap around for a next of 0, and the range would be invalid.
      if (!find(offsets_[index + 1], next) || next <= first) return false;
      last = next - 1;
    }
  } else if (frames_ == 1) {
    first = 0;
    last = nf - 1;
  } else if (nf == static_cast<size_t>(frames_)) {
    first = last = static_cast<size_t>(index);
  } else {
    // More fragments than frames and no table: frames start where a code
    // stream starts.
    std::vector<size_t> starts;
    for (size_t i = 0; i < nf; ++i) {
      std::vector<uint8_t> head;
      r_.Seek(fragments_[i].pos);
      if (!r_.ReadBlock(head, std::min<int64_t>(8, fragments_[i].length))) return false;
      if (StartsFrame(head)) starts.push_back(i);
    }
    // The starts are believed only if their number equals the frame count. If not, each frame is
    // taken to be the fragment with its own index.
    if (starts.size() == static_cast<size_t>(frames_)) {
      first = starts[index];
      last = static_cast<size_t>(index) + 1 < starts.size() ? starts[index + 1] - 1 : nf - 1;
    } else {
      if (static_cast<size_t>(index) >= nf) return false;
      first = last = static_cast<size_t>(index);
    }
  }
  int64_t total = 0;
  for (size_t i = first; i <= last; ++i) total += fragments_[i].length;
  // Honest fragments do not overlap, so together they cannot exceed the stream. The check comes
  // before the reserve.
  if (total > r_.End()) return false;
  out.clear();
  out.reserve(static_cast<size_t>(total));
  for (size_t i = first; i <= last; ++i) {
    std::vector<uint8_t> part;
    r_.Seek(fragments_[i].pos);
    if (!r_.ReadBlock(part, fragments_[i].length)) return false;
    out.insert(out.end(), part.begin(), part.end());
  }
  return true;
}

// Cuts a raw sample to the stored bits and extends the sign when the pixel representation is 1.
// With 12 bits, 0xF800 is masked to 0x800; its top bit is set, so the result is -2048. Unsigned
// data give 2048.
int32_t TDicomReader::StoredValue(uint32_t raw) const {
  // The clamp keeps both shifts below 32 for any bit count the file states, zero included.
  const int bits = std::clamp(bitsStored_, 1, 32);
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
  uint32_t v = raw & mask;
  if (pixelRep_ == 1 && bits < 32 && (v >> (bits - 1)) & 1) return static_cast<int32_t>(v | ~mask);
  return static_cast<int32_t>(v);
}

bool TDicomReader::Monochrome1() const {
  std::string p = photometric_;
  for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return p == "MONOCHROME1";
}

// Rescale, window, stretch and MONOCHROME1 of one-sample values into an ie8g
// (bits 8) or ie16g (bits 16) bitmap.
bool TDicomReader::GrayFromValues(std::vector<int32_t>& values, int bits, TIEBitmap& out) {
  const double top = bits == 16 ? 65535.0 : 255.0;
  // A width below 1 is treated as no window. A width of exactly 1 makes lower and upper equal, so
  // the middle branch, which divides by width_ - 1, is not reached.
  const bool window = haveCentre_ && haveWidth_ && width_ >= 1;
  const size_t n = values.size();
  std::vector<int64_t> x(n);
  if (window) {
    // For centre 40 and width 400 the limits are -160 and 239. A stored 1064 with slope 1 and
    // intercept -1024 gives 40, and ((40 - 39.5) / 399 + 0.5) * 255 is 127 after truncation.
    const double lower = std::trunc(centre_ - 0.5 - (width_ - 1) / 2);
    const double upper = std::trunc(centre_ - 0.5 + (width_ - 1) / 2);
    for (size_t i = 0; i < n; ++i) {
      const double v = values[i] * slope_ + intercept_;
      if (v <= lower)
        x[i] = 0;
      else if (v < upper)
        x[i] = static_cast<int64_t>(((v - (centre_ - 0.5)) / (width_ - 1) + 0.5) * top);
      else
        x[i] = static_cast<int64_t>(top);
    }
  } else {
    // Starting from 0 means only negative data are shifted: values from -1000 to 1000 become 0 to
    // 2000, while values from 100 to 900 stay as they are. The stretch below then spreads either
    // range.
    double lowest = 0;
    std::vector<double> d(n);
    for (size_t i = 0; i < n; ++i) {
      d[i] = values[i] * slope_ + intercept_;
      lowest = std::min(lowest, d[i]);
    }
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<int64_t>(d[i] - lowest);
  }
  // The extremes are taken after windowing, so a windowed frame that does not reach both ends is
  // stretched as well.
  int64_t lo = 0, hi = 0;
  if (n) {
    const auto mm = std::minmax_element(x.begin(), x.end());
    lo = *mm.first;
    hi = *mm.second;
  }
  const bool invert = Monochrome1();
  TIEBitmap bmp;
  if (!bmp.Allocate(columns_, rows_, bits == 16 ? ie16g : ie8g)) return false;
  const double span = static_cast<double>(hi - lo);
  for (int32_t y = 0; y < rows_; ++y) {
    uint8_t* row = bmp.GetScanline(y);
    for (int32_t c = 0; c < columns_; ++c) {
      int64_t v = x[static_cast<size_t>(y) * columns_ + c];
      // A blank frame (one value) is not stretched.
      if (hi > lo) v = static_cast<int64_t>((v - lo) / span * top);
      v = std::clamp<int64_t>(v, 0, static_cast<int64_t>(top));
      if (bits == 16) {
        uint16_t w = static_cast<uint16_t>(v);
        // Inversion comes last, on the finished sample, so the complement spans the full output
        // range.
        if (invert) w = static_cast<uint16_t>(~w);
        reinterpret_cast<uint16_t*>(row)[c] = w;
      } else {
        uint8_t b = static_cast<uint8_t>(v);
        if (invert) b = static_cast<uint8_t>(~b);
        row[c] = b;
      }
    }
  }
  bmp.MoveImageTo(&out);
  return true;
}

// Looks each sample up in the three tables. Stored depths above 8 bits give a 48-bit image with
// the full entries in R, G, B order, others a 24-bit image in B, G, R order.
bool TDicomReader::PaletteFromValues(const std::vector<int32_t>& values, TIEBitmap& out) {
  for (const TLut& l : lut_)
    if (!l.present || l.data.empty()) return false;
  const bool wide = bitsStored_ > 8;
  TIEBitmap bmp;
  if (!bmp.Allocate(columns_, rows_, wide ? ieRGB48 : ie24RGB)) return false;
  auto entry = [&](const TLut& l, int32_t v) -> uint32_t {
    // Entries as the descriptor gives them, read only inside the element.
    const bool bytes = l.bits == 8 && l.data.size() < 2 * static_cast<size_t>(l.entries ? l.entries : 1);
    size_t count = bytes ? l.data.size() : l.data.size() / 2;
    if (l.entries) count = std::min<size_t>(count, l.entries);
    if (count == 0) return 0;
    // Values outside the table take its nearest end: with first 16 and 256 entries, 10 uses entry
    // 0 and 300 uses entry 255. The subtraction is done in 64 bits because signed samples and
    // offsets could overflow 32.
    const int64_t i = std::clamp<int64_t>(int64_t{v} - l.first, 0, static_cast<int64_t>(count) - 1);
    if (bytes) return uint32_t{l.data[static_cast<size_t>(i)]} << 8;
    uint16_t w = iebytes::U16(&l.data[static_cast<size_t>(i) * 2]);
    if (!little_) w = Swap16(w);
    if (l.bits == 8) return uint32_t{static_cast<uint8_t>(w)} << 8;
    return w;
  };
  for (int32_t y = 0; y < rows_; ++y) {
    uint8_t* row = bmp.GetScanline(y);
    for (int32_t c = 0; c < columns_; ++c) {
      const int32_t v = values[static_cast<size_t>(y) * columns_ + c];
      const uint32_t r = entry(lut_[0], v), g = entry(lut_[1], v), b = entry(lut_[2], v);
      if (wide) {
        auto* p = reinterpret_cast<uint16_t*>(row) + 3 * c;
        p[0] = static_cast<uint16_t>(r);
        p[1] = static_cast<uint16_t>(g);
        p[2] = static_cast<uint16_t>(b);
      } else {
        // The high byte of each 16-bit entry, as other DICOM readers take it.
        row[3 * c + 2] = static_cast<uint8_t>(r >> 8);
        row[3 * c + 1] = static_cast<uint8_t>(g >> 8);
        row[3 * c] = static_cast<uint8_t>(b >> 8);
      }
    }
  }
  bmp.MoveImageTo(&out);
  return true;
}

bool IsPalette(const std::string& p) { return p.rfind("PALETTE", 0) == 0; }

// Three 8-bit planes (or interleaved samples) into an ie24RGB bitmap; YBR_FULL
// through the YCbCr tables.
bool ColourFromSamples(const uint8_t* r, const uint8_t* g, const uint8_t* b, size_t step, int32_t w, int32_t h,
                       bool ybr, int shift, TIEBitmap& out) {
  TIEBitmap bmp;
  if (!bmp.Allocate(w, h, ie24RGB)) return false;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = bmp.GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      // step is 1 for separate planes and 3 for interleaved samples, where the three pointers
      // start one byte apart. The same index thus serves both layouts.
      const size_t i = (static_cast<size_t>(y) * w + x) * step;
      // Samples of fewer than 8 bits are raised before the colour conversion, whose arithmetic
      // expects the full byte range.
      uint8_t R = static_cast<uint8_t>(r[i] << shift), G = static_cast<uint8_t>(g[i] << shift),
              B = static_cast<uint8_t>(b[i] << shift);
      if (ybr) IEJ2000YCbCrToRGB(R, G, B, R, G, B);
      row[3 * x + 2] = R;
      row[3 * x + 1] = G;
      row[3 * x] = B;
    }
  }
  bmp.MoveImageTo(&out);
  return true;
}

// Native frames lie back to back, so the frame is found by multiplication. One-sample frames go
// through StoredValue to the palette or grey path; three-sample ones must be 8-bit RGB or
// YBR_FULL.
bool TDicomReader::DecodeNative(int32_t index, TIEBitmap& out) {
  const bool packed12 = samples_ == 1 && bitsAllocated_ == 12 && bitsStored_ == 12 && !IsPalette(photometric_);
  const int64_t pixels = int64_t{columns_} * rows_;
  int64_t frameSize = 0;
  if (packed12)
    frameSize = int64_t{rows_} * ((int64_t{columns_} + 1) / 2) * 3;
  else
    frameSize = pixels * samples_ * bytesPerSample_;
  // The product is taken in 64 bits, as a late frame of a long series can lie beyond 2 GB.
  const int64_t start = pixelPos_ + int64_t{index} * frameSize;
  const int64_t dataEnd = pixelLength_ >= 0 ? pixelPos_ + pixelLength_ : r_.End();
  if (frameSize <= 0) return false;
  if (!IEInputHasData(columns_, rows_, std::max<int64_t>(std::min(dataEnd, r_.End()) - start, 0), frameSize))
    return false;
  std::vector<uint8_t> d;
  if (!little_ && pixelWords_ && bytesPerSample_ == 1) {
    // Bytes in big-endian words: swap whole words of the element, then cut
    // the frame out.
    const int64_t a = pixelPos_ + ((start - pixelPos_) & ~int64_t{1});
    const int64_t b = std::min(std::min(dataEnd, r_.End()), (start + frameSize + 1) & ~int64_t{1});
    r_.Seek(a);
    if (!r_.ReadBlock(d, b - a)) return false;
    for (size_t i = 0; i + 1 < d.size(); i += 2) std::swap(d[i], d[i + 1]);
    d.erase(d.begin(), d.begin() + (start - a));
    d.resize(static_cast<size_t>(frameSize));
  } else {
    r_.Seek(start);
    if (!r_.ReadBlock(d, frameSize)) return false;
  }
  progress_.SetUnits(rows_);
  if (samples_ == 1) {
    std::vector<int32_t> values(static_cast<size_t>(pixels));
    if (packed12) {
      // Two 12-bit samples share three bytes, and each row starts on a fresh group: 5 columns take
      // 3 groups, or 9 bytes. This has to match the frameSize computed above.
      const int64_t rowBytes = (int64_t{columns_} + 1) / 2 * 3;
      for (int32_t y = 0; y < rows_; ++y) {
        const uint8_t* p = d.data() + y * rowBytes;
        for (int32_t x = 0; x < columns_; x += 2, p += 3) {
          // For bytes AB CD EF the first sample is 0xDAB and the second 0xEFC: the middle byte
          // gives its low half to the first and its high half to the second. An odd last column
          // uses the first sample alone.
          values[static_cast<size_t>(y) * columns_ + x] = StoredValue(p[0] | ((p[1] & 0x0F) << 8));
          if (x + 1 < columns_)
            values[static_cast<size_t>(y) * columns_ + x + 1] = StoredValue((p[1] >> 4) | (p[2] << 4));
        }
      }
      return GrayFromValues(values, 16, out);
    }
    if (bytesPerSample_ > 2 || bytesPerSample_ < 1) return false;
    for (int64_t i = 0; i < pixels; ++i) {
      uint32_t raw = 0;
      if (bytesPerSample_ == 2) {
        const uint16_t w = iebytes::U16(&d[static_cast<size_t>(i) * 2]);
        raw = little_ ? w : Swap16(w);
      } else {
        raw = d[static_cast<size_t>(i)];
      }
      values[static_cast<size_t>(i)] = StoredValue(raw);
    }
    if (IsPalette(photometric_)) return PaletteFromValues(values, out);
    if (bitsStored_ > 8) return GrayFromValues(values, 16, out);
    // Up to 8 bits: moved to the top of the byte, then MONOCHROME1.
    TIEBitmap bmp;
    if (!bmp.Allocate(columns_, rows_, ie8g)) return false;
    // With 6 bits stored the shift is 2, so 63 becomes 252. This branch does not pass through
    // GrayFromValues, so neither window nor stretch is applied.
    const int shift = 8 - std::clamp(bitsStored_, 1, 8);
    const bool invert = Monochrome1();
    for (int32_t y = 0; y < rows_; ++y) {
      uint8_t* row = bmp.GetScanline(y);
      for (int32_t x = 0; x < columns_; ++x) {
        uint8_t b = static_cast<uint8_t>(values[static_cast<size_t>(y) * columns_ + x] << shift);
        row[x] = invert ? static_cast<uint8_t>(~b) : b;
      }
      RowProgress(y, rows_);
    }
    bmp.MoveImageTo(&out);
    return true;
  }
  if (samples_ != 3 || bytesPerSample_ != 1) return false;
  const bool ybr = photometric_ == "YBR_FULL";
  if (!ybr && photometric_ != "RGB") return false;
  const int shift = 8 - std::clamp(bitsStored_, 1, 8);
  // Planar data hold all R, then all G, then all B, each pixels bytes long. Any other planar value
  // is read as interleaved.
  if (planar_ == 1)
    return ColourFromSamples(d.data(), d.data() + pixels, d.data() + 2 * pixels, 1, columns_, rows_, ybr, shift, out);
  return ColourFromSamples(d.data(), d.data() + 1, d.data() + 2, 3, columns_, rows_, ybr, shift, out);
}

// One PackBits segment into exactly n bytes; false when the data end first.
bool UnpackBits(const uint8_t* p, const uint8_t* end, std::vector<uint8_t>& out, size_t n) {
  out.assign(n, 0);
  size_t o = 0;
  while (p < end && o < n) {
    // The control byte is signed: 0 to 127 copies that many plus one literal bytes, -1 to -127
    // repeats the next byte 1 - c times, and -128 does nothing. FE 07 is -2, so three bytes of 7.
    // Both forms are cut at n, so an overlong run cannot leave the buffer.
    const int c = static_cast<int8_t>(*p++);
    if (c >= 0) {
      const size_t k = std::min<size_t>(static_cast<size_t>(c) + 1, static_cast<size_t>(end - p));
      const size_t m = std::min(k, n - o);
      std::memcpy(out.data() + o, p, m);
      o += m;
      p += k;
    } else if (c != -128) {
      if (p >= end) break;
      const size_t k = std::min<size_t>(static_cast<size_t>(1 - c), n - o);
      std::memset(out.data() + o, *p++, k);
      o += k;
    }
  }
  return o == n;
}

bool TDicomReader::DecodeRLE(const std::vector<uint8_t>& f, TIEBitmap& out) {
  // The RLE header is 64 bytes: a segment count and up to 15 offsets measured from the header's
  // start. Hence the upper bound of 15 and the rule that no segment begins before byte 64.
  if (f.size() < 64) return false;
  const uint32_t count = iebytes::U32(f.data());
  if (count < 1 || count > 15) return false;
  const size_t pixels = static_cast<size_t>(columns_) * rows_;
  // Every segment is checked before anything of the frame's size is made: a
  // run of two bytes gives at most 128, so a segment shorter than a 64th of
  // the frame cannot hold it.
  std::vector<std::pair<uint32_t, uint32_t>> spans(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t a = iebytes::U32(f.data() + 4 + 4 * i);
    // A segment reaches to the start of the next one, the last to the end of the data. Offsets
    // that run backwards are refused, which keeps b - a from wrapping.
    const uint32_t b = i + 1 < count ? iebytes::U32(f.data() + 8 + 4 * i) : static_cast<uint32_t>(f.size());
    if (a < 64 || a > f.size() || b > f.size() || b < a) return false;
    if (pixels > 64 * static_cast<uint64_t>(b - a)) {
      IELoadNoteRefusal("its frame of " + std::to_string(columns_) + "x" + std::to_string(rows_) + " needs " +
                        std::to_string((pixels + 63) / 64) + " bytes in each RLE segment (128 pixels from two), and " +
                        "segment " + std::to_string(i + 1) + " has " + std::to_string(b - a));
      return false;
    }
    spans[i] = {a, b};
  }
  std::vector<std::vector<uint8_t>> seg(count);
  for (uint32_t i = 0; i < count; ++i)
    if (!UnpackBits(f.data() + spans[i].first, f.data() + spans[i].second, seg[i], pixels)) return false;
  if (samples_ == 1 && bitsAllocated_ <= 8) {
    std::vector<int32_t> values(pixels);
    for (size_t i = 0; i < pixels; ++i) values[i] = StoredValue(seg[0][i]);
    if (IsPalette(photometric_)) return PaletteFromValues(values, out);
    return GrayFromValues(values, 8, out);
  }
  if (samples_ == 1 && bitsAllocated_ <= 16) {
    if (count < 2) return false;
    std::vector<int32_t> values(pixels);
    // Wider samples are split into byte planes with the high byte first: 0x12 from the first
    // segment and 0x34 from the second make 0x1234.
    for (size_t i = 0; i < pixels; ++i) values[i] = StoredValue((seg[0][i] << 8) | seg[1][i]);
    if (IsPalette(photometric_)) return PaletteFromValues(values, out);
    return GrayFromValues(values, 16, out);
  }
  if (samples_ == 3 && bitsAllocated_ <= 8 && count >= 3) {
    const bool ybr = photometric_ == "YBR_FULL";
    if (!ybr && photometric_ != "RGB") return false;
    return ColourFromSamples(seg[0].data(), seg[1].data(), seg[2].data(), 1, columns_, rows_, ybr, 0, out);
  }
  return false;
}

// Whether the JPEG data name their colour transform: a JFIF (YCbCr) or an
// Adobe marker before the first scan.
bool JpegNamesColourTransform(const std::vector<uint8_t>& f) {
  // Steps from marker to marker behind the start marker. Anything irregular gives false, as does
  // reaching a scan or the end, so DecodeJpeg then takes an RGB image at its word.
  size_t i = 2;
  if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) return false;
  while (i + 4 <= f.size()) {
    if (f[i] != 0xFF) return false;
    const uint8_t m = f[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xDA || m == 0xD9) return false;
    const size_t len = (size_t{f[i + 2]} << 8) | f[i + 3];
    if (len < 2 || i + 2 + len > f.size()) return false;
    const uint8_t* body = f.data() + i + 4;
    // The length includes its own two bytes, so 7 leaves room for the five compared. The check
    // above has already placed the whole segment inside the data.
    if (m == 0xE0 && len >= 7 && std::memcmp(body, "JFIF\0", 5) == 0) return true;
    if (m == 0xEE && len >= 7 && std::memcmp(body, "Adobe", 5) == 0) return true;
    i += 2 + len;
  }
  return false;
}

bool TDicomReader::DecodeJpeg(const std::vector<uint8_t>& f, TIEBitmap& out) {
  TIEMemStream s(f.data(), static_cast<int64_t>(f.size()));
  TIOParamsVals p;
  // The loader reports failure through its progress record. A local flag lets this method read
  // that outcome and return false, while the progress callback is passed on.
  std::atomic<bool> aborting{false};
  TIOProgressRecord pr(progress_.OnProgress, progress_.Sender, &aborting);
  TIEBitmap bmp;
  // Photometric RGB with no marker naming a transform: the components are
  // R, G and B as they stand, not YCbCr (the JPEG library's guess for three
  // components).
  const bool plainRGB = samples_ == 3 && photometric_ == "RGB" && !JpegNamesColourTransform(f);
  // The frame header must agree with Rows and Columns before anything is
  // decoded: a JPEG of another size would be decoded only to be refused.
  if (!JpegFrameFits(s, "frame", columns_, rows_, columns_, rows_, true)) return false;
  LoadJpegStream(s, nullptr, &bmp, p, pr, false, plainRGB, false, false, false, false, -1, true);
  if (aborting.load() || bmp.IsEmpty()) return false;
  if (plainRGB && p.JPEG_ColorSpace == 2 && bmp.PixelFormat() == ie24RGB) {
    // The components came untransformed in file order: R, G, B into B, G, R.
    for (int32_t y = 0; y < bmp.Height(); ++y) {
      uint8_t* row = bmp.GetScanline(y);
      for (int32_t x = 0; x < bmp.Width(); ++x) std::swap(row[3 * x], row[3 * x + 2]);
    }
  }
  if (bmp.Width() != columns_ || bmp.Height() != rows_) return false;
  if (samples_ == 1) {
    if (bmp.PixelFormat() != ie8g) return false;
    std::vector<int32_t> values(static_cast<size_t>(columns_) * rows_);
    // Samples come out of the JPEG decoder as unsigned bytes. For signed data they are
    // reinterpreted, so 0xFF counts as -1 in the rescale and window.
    for (int32_t y = 0; y < rows_; ++y) {
      const uint8_t* row = bmp.GetScanline(y);
      for (int32_t x = 0; x < columns_; ++x)
        values[static_cast<size_t>(y) * columns_ + x] = pixelRep_ == 1 ? static_cast<int8_t>(row[x]) : row[x];
    }
    return GrayFromValues(values, 8, out);
  }
  if (bmp.PixelFormat() != ie24RGB) return false;
  bmp.MoveImageTo(&out);
  return true;
}

bool TDicomReader::DecodeJ2000(const std::vector<uint8_t>& f, TIEBitmap& out) {
  TIEMemStream s(f.data(), static_cast<int64_t>(f.size()));
  std::atomic<bool> aborting{false};
  TIOProgressRecord pr(progress_.OnProgress, progress_.Sender, &aborting);
  // One-sample images are fetched as stored samples, because the rescale, window and palette need
  // the original values. Colour images take the ordinary reader, which makes a finished bitmap.
  if (samples_ == 1) {
    TIEBitmap stored;
    TIEJ2000StoredInfo info;
    if (!ReadJ2000StoredSamples(s, static_cast<int64_t>(f.size()), stored, info, pr)) return false;
    if (stored.Width() != columns_ || stored.Height() != rows_) return false;
    std::vector<int32_t> values(static_cast<size_t>(columns_) * rows_);
    const bool wide = stored.PixelFormat() == ie16g;
    for (int32_t y = 0; y < rows_; ++y) {
      const uint8_t* row = stored.GetScanline(y);
      for (int32_t x = 0; x < columns_; ++x) {
        int32_t v = wide ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
        // Signed code streams hold signed values; an unsigned one holds the
        // stored bit patterns, read by the data set's pixel representation
        // (encoders that flag two's complement data as unsigned exist).
        if (info.Signed)
          v = wide ? static_cast<int16_t>(v) : static_cast<int8_t>(v);
        else
          v = StoredValue(static_cast<uint32_t>(v));
        values[static_cast<size_t>(y) * columns_ + x] = v;
      }
    }
    if (IsPalette(photometric_)) return PaletteFromValues(values, out);
    // The precision of the code stream, not the data set's bit fields, decides whether the grey
    // result has 8 or 16 bits.
    return GrayFromValues(values, info.Precision > 8 ? 16 : 8, out);
  }
  TIOParamsVals p;
  TIEBitmap bmp;
  ReadJ2000Stream(s, &bmp, p, false, pr);
  if (aborting.load() || bmp.Width() != columns_ || bmp.Height() != rows_) return false;
  bmp.RemoveAlphaChannel();
  bmp.MoveImageTo(&out);
  return true;
}

// ---- Lossless JPEG ----

struct THuffman {
  bool defined = false;
  int lookupLen[256] = {};
  uint8_t lookupVal[256] = {};
  int32_t maxcode[18] = {};
  int32_t valptr[17] = {};
  int32_t mincode[17] = {};
  // Lossless JPEG symbols are bit counts from 0 to 16, hence 17 places. BuildHuffman refuses
  // larger tables and symbols.
  uint8_t vals[17] = {};
};

bool BuildHuffman(const uint8_t* counts, const uint8_t* symbols, int total, THuffman& t) {
  // total comes from 16 counts in the file and can reach 4080, so it is checked before the copy
  // into the 17-byte array. The caller has already made sure that the symbols lie inside the
  // segment.
  if (total > 17) return false;
  for (int i = 0; i < total; ++i)
    if (symbols[i] > 16) return false;
  t = THuffman();
  std::memcpy(t.vals, symbols, static_cast<size_t>(total));
  int code = 0, k = 0;
  for (int len = 1; len <= 16; ++len) {
    t.valptr[len] = k;
    t.mincode[len] = code;
    for (int i = 0; i < counts[len - 1]; ++i, ++k, ++code) {
      if (len <= 8) {
        const int shift = 8 - len;
        // A short code fills all slots that begin with it, so one look at 8 bits finds it. The
        // 2-bit code 01 is shifted by 6 and covers 64 to 127.
        for (int j = 0; j < (1 << shift); ++j) {
          const int idx = (code << shift) | j;
          if (idx > 255) return false;
          t.lookupLen[idx] = len;
          t.lookupVal[idx] = symbols[k];
        }
      }
    }
    // More codes than a length can hold mean a broken table. Moving to the next length then
    // doubles the code: after 00 and 01, the first 3-bit code is 100.
    if (code > (1 << len)) return false;
    t.maxcode[len] = counts[len - 1] ? code - 1 : -1;
    code <<= 1;
  }
  t.maxcode[17] = 0x7FFFFFFF;
  t.defined = true;
  return true;
}

// Scan bits, most significant first, with stuffed zero bytes removed; at a
// marker (or the end) it gives zero bits for a while, then fails.
class TBitReader {
public:
  TBitReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  // The next 8 bits without taking them; -1 when the data ran out.
  int Peek8() {
    if (!Fill() || n_ < 8) return -1;
    return static_cast<int>((acc_ >> (n_ - 8)) & 0xFF);
  }
  // Takes bits without a check of its own. It is valid only after a successful Peek8 and for at
  // most 8 bits.
  void Skip(int k) { n_ -= k; }
  int Bits(int k) {
    if (k == 0) return 0;
    if (!Fill() || n_ < k) return -1;
    n_ -= k;
    return static_cast<int>((acc_ >> n_) & ((1u << k) - 1));
  }
  int Bit() { return Bits(1); }
  // Drops the partial byte and the restart marker that follows.
  void Restart() {
    acc_ = 0;
    n_ = 0;
    // Fill reads ahead to at least 25 bits and one request takes at most 15, so at the end of an
    // interval it has already stopped at the marker. If something else stands there, nothing is
    // skipped and the zero padding goes on.
    if (marker_ && p_ + 1 < end_ && p_[0] == 0xFF && p_[1] >= 0xD0 && p_[1] <= 0xD7) {
      p_ += 2;
      marker_ = false;
      padding_ = 0;
    }
  }

private:
  // At least 17 bits in the accumulator.
  bool Fill() {
    // Whole bytes are added until more than 24 bits are held, so at most 32 are used of the 64-bit
    // accumulator. Bits already consumed remain above them and are masked off by the readers.
    while (n_ <= 24) {
      uint32_t b = 0;
      if (marker_ || p_ >= end_) {
        // The last codes of a scan may need bits beyond its end, which are given as zeros. After
        // 64 such bytes no more are added, so a truncated scan drains the accumulator and its
        // callers get -1 instead of endless zero samples.
        if (++padding_ > 64) return n_ >= 16;
      } else if (*p_ == 0xFF) {
        if (p_ + 1 < end_ && p_[1] == 0x00) {
          b = 0xFF;
          p_ += 2;
        } else {
          // p_ stays on the marker so that Restart can examine it, and the flag keeps it from
          // being read as data.
          marker_ = true;
          continue;
        }
      } else {
        b = *p_++;
      }
      acc_ = (acc_ << 8) | b;
      n_ += 8;
    }
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t acc_ = 0;
  int n_ = 0, padding_ = 0;
  bool marker_ = false;
};

// Tries the 8-bit lookup first. A longer code is then built bit by bit until it falls in the range
// of its length; -1 reports exhausted data or a code absent from the table.
int DecodeSymbol(TBitReader& br, const THuffman& t) {
  const int peek = br.Peek8();
  if (peek < 0) return -1;
  if (t.lookupLen[peek]) {
    br.Skip(t.lookupLen[peek]);
    return t.lookupVal[peek];
  }
  int code = br.Bits(8);
  for (int len = 9; len <= 16; ++len) {
    const int b = br.Bit();
    if (b < 0) return -1;
    code = (code << 1) | b;
    if (t.maxcode[len] >= 0 && code <= t.maxcode[len] && code >= t.mincode[len]) {
      // Codes of one length are consecutive, so the distance from the smallest, added to the index
      // of that length's first symbol, gives the symbol.
      const int k = t.valptr[len] + code - t.mincode[len];
      return k < 17 ? t.vals[k] : -1;
    }
  }
  return -1;
}

// Goes through the marker segments, collecting the frame header, Huffman tables and restart
// interval, and decodes at the first scan. That scan must contain all components; nothing after it
// is read.
bool TDicomReader::DecodeLossless(const std::vector<uint8_t>& f, TIEBitmap& out) {
  const uint8_t* d = f.data();
  const size_t n = f.size();
  THuffman tables[4];
  int precision = 0, lines = 0, perLine = 0, comps = 0;
  int compIds[4] = {}, restart = 0;
  bool frame = false;
  size_t i = 0;
  while (i + 4 <= n) {
    // Bytes that are not a marker are stepped over one at a time, so padding between segments does
    // no harm. Markers without a length field are handled before the length is read.
    if (d[i] != 0xFF) {
      ++i;
      continue;
    }
    const uint8_t m = d[i + 1];
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7) || m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD8) {
      i += 2;
      continue;
    }
    if (m == 0xD9) return false;
    const size_t len = (size_t{d[i + 2]} << 8) | d[i + 3];
    if (len < 2 || i + 2 + len > n) return false;
    const uint8_t* s = d + i + 4;
    const size_t sl = len - 2;
    if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (m != 0xC3 || sl < 6) return false;  // only lossless frames decode here
      precision = s[0];
      lines = (s[1] << 8) | s[2];
      perLine = (s[3] << 8) | s[4];
      comps = s[5];
      if (comps < 1 || comps > 3 || sl < 6 + 3u * comps) return false;
      for (int c = 0; c < comps; ++c) {
        compIds[c] = s[6 + 3 * c];
        // With every component sampled 1 x 1, a pixel is one unit of the scan. The pixel counter
        // can then serve directly for the restart interval.
        if (s[7 + 3 * c] != 0x11) return false;  // sampled 1 x 1
      }
      frame = true;
    } else if (m == 0xC4) {
      size_t k = 0;
      while (k + 17 <= sl) {
        const int id = s[k] & 0x0F;
        int total = 0;
        for (int b = 0; b < 16; ++b) total += s[k + 1 + b];
        // The order of the tests matters: the table number must fit the array and the symbols the
        // segment before BuildHuffman reads them.
        if (id > 3 || k + 17 + total > sl || !BuildHuffman(s + k + 1, s + k + 17, total, tables[id])) return false;
        k += 17 + total;
      }
    } else if (m == 0xDD) {
      if (sl < 2) return false;
      restart = (s[0] << 8) | s[1];
    } else if (m == 0xDA) {
      if (!frame || sl < 1) return false;
      const int ns = s[0];
      // The selectors, predictor and point transform are read from this segment, so its size is
      // checked for the stated number of components first.
      if (ns != comps || sl < 1 + 2u * ns + 3) return false;
      int tableOf[3] = {};
      for (int c = 0; c < ns; ++c) {
        if (s[1 + 2 * c] != compIds[c]) return false;
        tableOf[c] = s[2 + 2 * c] >> 4;
        if (tableOf[c] > 3 || !tables[tableOf[c]].defined) return false;
      }
      const int predictor = s[1 + 2 * ns];
      const int pt = s[3 + 2 * ns] & 0x0F;
      if (predictor < 1 || predictor > 7 || precision < 2 || precision > 16 || pt >= precision) return false;
      // A header may leave the line count at 0. It is accepted, and the height comes from the data
      // set.
      if (perLine != columns_ || (lines != rows_ && lines != 0)) return false;
      if ((comps == 3 && precision > 8) || comps == 2) return false;
      // The scan: one difference per sample, predicted from the neighbours.
      // Each sample takes at least one bit of the scan (the reader adds a
      // few bytes of zero bits at its end), so a frame header larger than the
      // data can be is refused before the samples are allocated.
      const size_t pixels = static_cast<size_t>(columns_) * rows_;
      const uint64_t scanBits = 8 * (static_cast<uint64_t>(n - (sl + static_cast<size_t>(s - d))) + 72);
      if (static_cast<uint64_t>(pixels) * static_cast<uint64_t>(comps) > scanBits) return false;
      std::vector<int32_t> v(pixels * comps);
      TBitReader br(s + sl, d + n);
      const int32_t mod = 1 << 16;
      int64_t mcu = 0;
      int32_t restartRow = 0;
      progress_.SetUnits(rows_);
      for (int32_t y = 0; y < rows_; ++y) {
        for (int32_t x = 0; x < columns_; ++x) {
          // A restart interval counts pixels here, and 0 means there are none. The first pixel is
          // excluded, since no marker precedes it.
          if (restart && mcu && mcu % restart == 0) {
            br.Restart();
            restartRow = y;
            if (x != 0) restartRow = -1;  // a restart inside a row: predict from the left
          }
          const bool firstOfInterval = restart ? (mcu % restart == 0) : mcu == 0;
          for (int c = 0; c < comps; ++c) {
            const int sym = DecodeSymbol(br, tables[tableOf[c]]);
            if (sym < 0) return false;
            int32_t diff = 0;
            if (sym == 16) {
              diff = 32768;
            } else if (sym > 0) {
              const int bits = br.Bits(sym);
              if (bits < 0) return false;
              // The extra bits encode the sign by their upper half. With symbol 3, the bits 5
              // stand for 5, while 2 is below 4 and gives 2 - 8 + 1 = -5. Symbol 16 has no extra
              // bits and stands for 32768.
              diff = bits < (1 << (sym - 1)) ? bits - (1 << sym) + 1 : bits;
            }
            auto at = [&](int32_t yy, int32_t xx) { return v[(static_cast<size_t>(yy) * columns_ + xx) * comps + c]; };
            int32_t px = 0;
            if (firstOfInterval) {
              // The first sample has no neighbours and is predicted as half the range, for example
              // 2048 at 12 bits without a point transform.
              px = 1 << (precision - pt - 1);
            } else if (y == restartRow || y == 0 || restartRow < 0) {
              px = x > 0 ? at(y, x - 1) : at(y - 1, x);
              if (restartRow < 0 && y > 0 && x == 0) px = at(y - 1, x);
            } else if (x == 0) {
              px = at(y - 1, x);
            } else {
              // Left, above and above left. The first row and column are handled earlier, so these
              // three exist here. The right shifts halve negative differences downwards.
              const int32_t ra = at(y, x - 1), rb = at(y - 1, x), rc = at(y - 1, x - 1);
              switch (predictor) {
                case 1: px = ra; break;
                case 2: px = rb; break;
                case 3: px = rc; break;
                case 4: px = ra + rb - rc; break;
                case 5: px = ra + ((rb - rc) >> 1); break;
                case 6: px = rb + ((ra - rc) >> 1); break;
                default: px = (ra + rb) >> 1; break;
              }
            }
            // Sums are kept modulo 65536, as the standard defines them, so 65535 plus 2 becomes 1.
            // The second addition brings a negative remainder back into the range.
            v[(static_cast<size_t>(y) * columns_ + x) * comps + c] = ((px + diff) % mod + mod) % mod;
          }
          ++mcu;
        }
        progress_.ReportChange(y + 1);
        if (progress_.IsAborting()) return false;
      }
      // The point transform moves the samples back up.
      if (comps == 1) {
        std::vector<int32_t> values(pixels);
        // The shift undoes the point transform before StoredValue cuts to the stored bits and
        // applies the sign.
        for (size_t k = 0; k < pixels; ++k) values[k] = StoredValue(static_cast<uint32_t>(v[k]) << pt);
        if (IsPalette(photometric_)) return PaletteFromValues(values, out);
        return GrayFromValues(values, precision > 8 ? 16 : 8, out);
      }
      std::vector<uint8_t> rgb(pixels * 3);
      for (size_t k = 0; k < pixels * 3; ++k) rgb[k] = static_cast<uint8_t>(v[k] << pt);
      return ColourFromSamples(rgb.data(), rgb.data() + 1, rgb.data() + 2, 3, columns_, rows_,
                               photometric_ == "YBR_FULL", 0, out);
    }
    i += 2 + len;
  }
  return false;
}

// ---- One frame ----

enum class TSyntax { Native, Jpeg, J2000, Lossless, RLE, Unsupported };

// Maps the transfer syntax UID to a decoder. A file without a UID, such as a bare data set, counts
// as native.
TSyntax SyntaxOf(const std::string& uid) {
  if (uid.empty() || uid == "1.2.840.10008.1.2" || uid == "1.2.840.10008.1.2.1" || uid == "1.2.840.10008.1.2.2")
    return TSyntax::Native;
  if (uid == "1.2.840.10008.1.2.4.50" || uid == "1.2.840.10008.1.2.4.51") return TSyntax::Jpeg;
  if (uid == "1.2.840.10008.1.2.4.90" || uid == "1.2.840.10008.1.2.4.91") return TSyntax::J2000;
  if (uid == "1.2.840.10008.1.2.4.57" || uid == "1.2.840.10008.1.2.4.70") return TSyntax::Lossless;
  if (uid == "1.2.840.10008.1.2.5") return TSyntax::RLE;
  return TSyntax::Unsupported;
}

// Checks the description, then picks the decoder by syntax and by how the data are stored. It
// returns false for every failure, and ReadDICOMStream turns that into the abort flag.
bool TDicomReader::DecodeFrame(TIEBitmap& out) {
  if (!havePixels_ || columns_ <= 0 || rows_ <= 0) return false;
  if (!IEPixelCountAllowed(columns_, rows_)) return false;
  if (samples_ != 1 && samples_ != 3) return false;
  // An index outside the file takes the nearest existing frame instead of failing.
  int32_t index = std::clamp(params_.ImageIndex, 0, frames_ - 1);
  // This goes before the syntax test, because a directly stored JFIF stream is decoded as JPEG
  // whatever UID the file names.
  if (bareJfif_) {
    std::vector<uint8_t> jpeg;
    r_.Seek(pixelPos_);
    return r_.ReadBlock(jpeg, pixelLength_) && DecodeJpeg(jpeg, out);
  }
  const TSyntax syntax = SyntaxOf(syntax_);
  if (syntax == TSyntax::Unsupported) return false;
  if (pixelLength_ >= 0) {
    // Native data; compressed syntaxes always encapsulate.
    if (syntax != TSyntax::Native) return false;
    return DecodeNative(index, out);
  }
  if (!CollectFragments()) return false;
  std::vector<uint8_t> frag;
  if (!FrameBytes(index, frag)) return false;
  switch (syntax) {
    case TSyntax::Jpeg: return DecodeJpeg(frag, out);
    case TSyntax::J2000: return DecodeJ2000(frag, out);
    case TSyntax::Lossless: return DecodeLossless(frag, out);
    case TSyntax::RLE: return DecodeRLE(frag, out);
    default: return false;
  }
}

}  // namespace

bool IsDICOMStream(TStream& Stream) {
  // The position is restored on every path, so other recognisers can test the same stream. Data
  // sets without the preamble are not recognised here, although Parse can read them.
  const int64_t pos = Stream.Position();
  bool ok = false;
  try {
    uint8_t b[132];
    ok = Stream.Read(b, 132) == 132 && std::memcmp(b + 128, "DICM", 4) == 0;
  } catch (...) {
    ok = false;
  }
  Stream.Seek(pos, soBeginning);
  return ok;
}

// Fills Params first and decodes only if a bitmap is wanted and this is no preview. Exceptions do
// not leave it; any failure is reported through Progress, while tags and parameters gathered
// before it are kept.
void ReadDICOMStream(TStream& Stream, TIOParamsVals& Params, TIEBitmap* Bitmap, bool PreviewOnly,
                     TIOProgressRecord& Progress) {
  try {
    TDicomReader reader(Stream, Params, Progress);
    const bool parsed = reader.Parse();
    // The parameters come from the elements before the pixel data.
    if (reader.havePixels_) reader.FillParams();
    if (!parsed) return Progress.Abort();
    if (!reader.havePixels_) {
      // A file without pixel data is an error only for a caller that wants an image. A preview
      // still gets its tags without the abort flag.
      if (!PreviewOnly && Bitmap) Progress.Abort();
      return;
    }
    if (PreviewOnly || !Bitmap) return;
    // The frame is decoded into a local bitmap, so a failed or cancelled decode does not leave a
    // half-filled image in the caller's.
    TIEBitmap frame;
    if (!reader.DecodeFrame(frame)) return Progress.Abort();
    if (Progress.IsAborting()) return;
    if (!IEHandOverImage(frame, Bitmap)) Progress.Abort();
  } catch (...) {
    Progress.Abort();
  }
}

int DICOMFrameCount(TStream& Stream) {
  if (!IEOutsideReadMayRun("a frame count")) return 0;
  const int64_t pos = Stream.Position();
  TIOParamsVals p;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  // The preview mode with no bitmap walks the elements but decodes no pixels, which makes counting
  // cheap even for large series. A failed parse sets the local flag and gives 0.
  ReadDICOMStream(Stream, p, nullptr, true, progress);
  Stream.Seek(pos, soBeginning);
  return aborting.load() ? 0 : p.ImageCount;
}

int DICOMFileFrameCount(const std::string& FileName) {
  try {
    // Opening the file may throw; the handler turns that into a count of 0, as for an unreadable
    // file.
    TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    return DICOMFrameCount(f);
  } catch (...) {
    return 0;
  }
}
