// The record's fields in one table (see ieparamsfields.h).
#include "io/ieparamsfields.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/iebitmap.h"
#include "core/ieicc.h"
#include "core/ieimagingannot.h"
#include "core/iemakernote.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "io/iereplycodec.h"

namespace {

using P = TIOParamsVals;
using TOut = std::vector<uint8_t>;

// ---- bytes ----

void PutRaw(TOut& o, const void* p, size_t n) {
  // Bytes go out exactly as they lie in memory, with no byte swapping or padding. Whoever reads
  // them back must therefore share this side's byte order and type sizes.
  const auto* b = static_cast<const uint8_t*>(p);
  o.insert(o.end(), b, b + n);
}

// ---- each kind of value: its bytes both ways ----

template <class T>
  requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>)
void Put(TOut& o, const T& v) {
  // The width written is the width of T, so the argument's declared type is part of the format: a
  // uint16_t takes two bytes and an int32_t four. Changing a field's type, or passing an
  // expression of another type, changes the layout, and the matching Get must change with it.
  PutRaw(o, &v, sizeof(v));
}
// The mirror of the numeric Put: it takes sizeof(T) bytes back into v. Every bit pattern of the
// right length is accepted here; limits on a value are the business of the option parsers further
// down.
template <class T>
  requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>)
bool Get(TIEReplyReader& in, T& v) {
  return in.Raw(&v, sizeof(v));
}

// Flags are kept out of the numeric template so that they have a fixed form of one byte, 0 or 1,
// whatever size the platform gives bool.
void Put(TOut& o, const bool& v) { o.push_back(v ? 1 : 0); }
bool Get(TIEReplyReader& in, bool& v) {
  uint8_t b = 0;
  // A byte above 1 cannot have come from Put, so it means that the reader is out of step or the
  // data is damaged. Copying such a byte straight into a bool would be undefined behaviour, which
  // is why it is read into an integer first.
  if (!in.Raw(&b, 1) || b > 1) return in.Fail();
  v = b != 0;
  return true;
}

// Text is a 32-bit byte count followed by the bytes, without a closing zero. The name "a.avi"
// takes 4 + 5 = 9 bytes, and an empty string takes the 4 bytes of its count.
void Put(TOut& o, const std::string& s) {
  Put(o, static_cast<uint32_t>(s.size()));
  PutRaw(o, s.data(), s.size());
}
bool Get(TIEReplyReader& in, std::string& s) {
  uint32_t n = 0;
  // The second argument of Count is the least number of bytes one item can take, here one per
  // character. The other list readers below pass the fixed part of their own items in the same
  // way, so this figure has to follow any change in what the matching Put writes.
  if (!in.Count(n, 1)) return false;
  const uint8_t* at = in.Take(n);
  if (!in.Ok()) return false;
  s.assign(reinterpret_cast<const char*>(at), n);
  return true;
}

// A block of bytes of a 64-bit length.
void PutBytes(TOut& o, const void* p, int64_t n) {
  // The length is cast to a fixed 64-bit type, so that the block's head is 8 bytes whichever
  // integer the caller's length was held in. GetBytes reads exactly this form.
  Put(o, static_cast<uint64_t>(n));
  PutRaw(o, p, static_cast<size_t>(n));
}
// Reads a block written by PutBytes: the answer is where its bytes start, with n set to their
// number. A null answer means failure and nothing else, and the reader is then marked failed as
// well; n keeps its former value if the length itself was refused.
const uint8_t* GetBytes(TIEReplyReader& in, int64_t& n) {
  uint64_t len = 0;
  // The length is tested while still unsigned and before it is narrowed. A value of 2^63 would
  // turn negative in n, and one larger than what is left would run past the end of the data.
  if (!Get(in, len) || len > in.Left() || len > uint64_t{std::numeric_limits<int64_t>::max()}) {
    in.Fail();
    return nullptr;
  }
  n = static_cast<int64_t>(len);
  const uint8_t* at = in.Take(static_cast<size_t>(len));
  // An empty block must not look like a failure, since callers test for null alone. If Take gives
  // null for zero bytes, a valid pointer to nothing is answered in its place; with n at 0 no
  // caller reads through it.
  return in.Ok() ? (at ? at : reinterpret_cast<const uint8_t*>("")) : nullptr;
}

void Put(TOut& o, const TRGB& c) {
  // The channels go out in the order red, green, blue, independent of how the structure holds
  // them. Copying the structure itself would tie the format to its member order.
  const uint8_t b[3] = {c.r, c.g, c.b};
  PutRaw(o, b, 3);
}
bool Get(TIEReplyReader& in, TRGB& c) {
  uint8_t b[3] = {};
  if (!in.Raw(b, 3)) return false;
  // The braces of TRGB take blue first, so the three bytes are handed over in reverse. The bytes
  // 255, 128, 0 become TRGB{0, 128, 255}, which is red 255, green 128, blue 0 again.
  c = TRGB{b[2], b[1], b[0]};
  return true;
}

void Put(TOut& o, const TIOICOSize& s) {
  Put(o, s.Width);
  Put(o, s.Height);
}
bool Get(TIEReplyReader& in, TIOICOSize& s) { return Get(in, s.Width) && Get(in, s.Height); }

// No count is written, because N is part of the type and known to both sides. Changing N changes
// the size of the field.
template <class T, size_t N>
void Put(TOut& o, const std::array<T, N>& a) {
  for (const T& v : a) Put(o, v);
}
template <class T, size_t N>
bool Get(TIEReplyReader& in, std::array<T, N>& a) {
  for (T& v : a)
    if (!Get(in, v)) return false;
  return true;
}

// A 32-bit item count, then the items one after another, each through the Put of its own type.
// Three int32_t values take 4 + 3 * 4 = 16 bytes.
template <class T>
void Put(TOut& o, const std::vector<T>& v) {
  Put(o, static_cast<uint32_t>(v.size()));
  for (const T& e : v) Put(o, e);
}
template <class T>
bool Get(TIEReplyReader& in, std::vector<T>& v) {
  uint32_t n = 0;
  // Each item is at least its fixed part: a string's length, a number.
  if (!in.Count(n, std::is_same_v<T, std::string> ? sizeof(uint32_t) : sizeof(T))) return false;
  // The old contents are replaced, not added to. This differs from the text options on lists of
  // lines, where each use appends.
  v.assign(n, T{});
  for (T& e : v)
    if (!Get(in, e)) return false;
  return true;
}

// A marker is its type, a 64-bit length and its bytes. The type is written in the width MarkerType
// returns, which must stay the single byte that the reader expects.
void Put(TOut& o, const TIEMarkerList& m) {
  Put(o, static_cast<uint32_t>(m.Count()));
  for (int i = 0; i < m.Count(); ++i) {
    Put(o, m.MarkerType(i));
    PutBytes(o, m.MarkerData(i), m.MarkerLength(i));
  }
}
bool Get(TIEReplyReader& in, TIEMarkerList& m) {
  m.Clear();
  uint32_t n = 0;
  // One byte of type and eight of length are the least a marker takes, the case of a marker
  // without data.
  if (!in.Count(n, 1 + sizeof(uint64_t))) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t type = 0;
    int64_t len = 0;
    if (!Get(in, type)) return false;
    const uint8_t* at = GetBytes(in, len);
    // AddMarker can refuse a marker too. That is turned into a failure of the reader, so that the
    // whole record is rejected instead of coming back with a marker missing.
    if (!at || !m.AddMarker(type, at, len)) return in.Fail();
  }
  return true;
}

void Put(TOut& o, const TIEDICOMTags& t) {
  Put(o, static_cast<uint32_t>(t.Count()));
  for (const TIEDICOMTag& tag : t.Tags()) {
    Put(o, tag.Group);
    Put(o, tag.Element);
    PutRaw(o, tag.VR, 2);
    // A flag tells a tag that has no data from one whose value is present but empty. The stored
    // data carries a closing zero, so a present value of length 0 still has one byte in Data and
    // sets the flag.
    Put(o, !tag.Data.empty());
    // The length written is tag.Length, not Data.size(), so the closing zero stays out of the
    // record and the reader puts it back. Nothing is written for the length of a tag without data;
    // it is read back as 0.
    if (!tag.Data.empty()) PutBytes(o, tag.Data.data(), tag.Length);
  }
}
bool Get(TIEReplyReader& in, TIEDICOMTags& t) {
  t.Clear();
  uint32_t n = 0;
  // Seven bytes are the smallest tag: two each for group, element and value representation, and
  // one for the data flag.
  if (!in.Count(n, 7)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t group = 0, element = 0;
    char vr[2] = {0, 0};
    bool hasData = false;
    if (!Get(in, group) || !Get(in, element) || !in.Raw(vr, 2) || !Get(in, hasData)) return false;
    std::vector<uint8_t> data;
    int64_t len = 0;
    if (hasData) {
      const uint8_t* at = GetBytes(in, len);
      if (!at) return false;
      // The value and the zero that closes it.
      data.assign(at, at + len);
      data.push_back(0);
    }
    // The two letters are passed with an explicit length because the array has no terminator;
    // building the string from the pointer alone would read beyond it.
    t.AddTag(group, element, len, std::move(data), std::string(vr, 2));
  }
  return true;
}

void Put(TOut& o, const TIEIPTCInfoList& l) {
  Put(o, static_cast<uint32_t>(l.Count()));
  for (int i = 0; i < l.Count(); ++i) {
    // The casts fix both numbers at four bytes whatever type the list keeps them in, to match the
    // int32_t variables of the reader.
    Put(o, static_cast<int32_t>(l.Info(i).RecNumber));
    Put(o, static_cast<int32_t>(l.Info(i).DataSet));
    PutBytes(o, l.Buffer(i), l.Info(i).Length);
  }
  Put(o, l.UserChanged);
}
bool Get(TIEReplyReader& in, TIEIPTCInfoList& l) {
  l.Clear();
  uint32_t n = 0;
  if (!in.Count(n, 2 * sizeof(int32_t) + sizeof(uint64_t))) return false;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t record = 0, dataSet = 0;
    int64_t len = 0;
    if (!Get(in, record) || !Get(in, dataSet)) return false;
    const uint8_t* at = GetBytes(in, len);
    // AddRecord answers a negative number when it does not take the record, and the read then
    // fails as a whole.
    if (!at || l.AddRecord(record, dataSet, len, at) < 0) return in.Fail();
  }
  // The flag is read after the records have been added, so the value from the writer stands,
  // whatever adding them did to it.
  return Get(in, l.UserChanged);
}

// A bitmap: its planes (io/iereplycodec.h), never streamed.
void Put(TOut& o, const std::unique_ptr<TIEBitmap>& b) {
  // One byte says whether there is a bitmap at all, and without one nothing follows. The reader
  // has to look at that byte before it asks for planes.
  Put(o, b != nullptr);
  if (!b) return;
  TIEReplyWriter out(o);
  IEPutPlanes(out, *b, nullptr);
}
bool Get(TIEReplyReader& in, std::unique_ptr<TIEBitmap>& b) {
  bool present = false;
  if (!Get(in, present)) return false;
  if (!present) {
    // An absent bitmap is also a value: one that the record already held is dropped, so that the
    // result equals what was written.
    b.reset();
    return true;
  }
  b = std::make_unique<TIEBitmap>();
  TIEPlanesBound bound;
  bound.Empty = true;
  // Any outcome other than ieplRead is made a failure of the reader. By then b already holds the
  // new bitmap, possibly part filled, so after a failed read the record is not to be used.
  return IEGetPlanes(in, *b, nullptr, bound) == ieplRead || in.Fail();
}

// The maker note as the decoder's load left it: the note's bytes, its
// vendor's layout, the normalised directory and its entries.
void Put(TOut& o, const std::unique_ptr<TIETagsHandler, TIOParamsDeleter>& note) {
  // No presence byte is written here, unlike for the bitmap. The record must own its handler at
  // all times, and what travels is the handler's contents; the reader likewise fills the handler
  // that is already there.
  TIETagsHandler& n = *note;
  PutBytes(o, n.RawData.data(), n.RawSize());
  Put(o, n.DeviceInfo.Header);
  Put(o, n.DeviceInfo.OffsetMode);
  Put(o, n.DeviceInfo.HeaderKind);
  PutRaw(o, n.DeviceInfo.TIFFHeader, sizeof(n.DeviceInfo.TIFFHeader));
  Put(o, n.DeviceInfo.ByteOrderMode);
  PutBytes(o, n.TagStream.Memory(), n.TagStream.Size());
  Put(o, static_cast<uint32_t>(n.Entries.size()));
  for (const TIEMakerNoteEntry& e : n.Entries) {
    Put(o, e.Tag);
    Put(o, e.Type);
    Put(o, e.Count);
    Put(o, e.Value);
  }
}
bool Get(TIEReplyReader& in, std::unique_ptr<TIETagsHandler, TIOParamsDeleter>& note) {
  TIETagsHandler& n = *note;
  // The handler is refilled in place rather than replaced, so the former note is cleared before
  // any part of the new one arrives. The fields below have to be read in exactly the order in
  // which Put wrote them.
  n.Clear();
  int64_t len = 0;
  const uint8_t* raw = GetBytes(in, len);
  if (!raw) return false;
  n.RawData.assign(raw, raw + len);
  TIEEXIFMakerNoteDeviceInfo& d = n.DeviceInfo;
  if (!Get(in, d.Header) || !Get(in, d.OffsetMode) || !Get(in, d.HeaderKind) ||
      !in.Raw(d.TIFFHeader, sizeof(d.TIFFHeader)) || !Get(in, d.ByteOrderMode))
    return false;
  const uint8_t* stream = GetBytes(in, len);
  if (!stream) return false;
  if (len > 0) n.TagStream.WriteBuffer(stream, len);
  // Writing moves the stream's position to its end. It is set back to the start so that the next
  // user reads the directory from its first byte.
  n.TagStream.SetPosition(0);
  uint32_t count = 0;
  // 12 bytes is the size of one entry in the record: tag, type, count and value. A change to the
  // widths of those members must be carried over to this number.
  if (!in.Count(count, 12)) return false;
  n.Entries.resize(count);
  for (TIEMakerNoteEntry& e : n.Entries)
    if (!Get(in, e.Tag) || !Get(in, e.Type) || !Get(in, e.Count) || !Get(in, e.Value)) return false;
  return true;
}

// A profile made on demand: there or not, its bytes, its texts and whether
// the colour system accepted it (found where it was read: the reader of the
// record parses none of its bytes), whether it was applied.
void PutProfile(TOut& o, const TIEICC* icc) {
  // A missing profile and an empty one are kept apart: the first is a single 0 byte, the second a
  // 1 followed by a zero length and the rest of the fields.
  Put(o, icc != nullptr);
  if (!icc) return;
  PutBytes(o, icc->Raw(), icc->RawLength());
  Put(o, icc->Description());
  Put(o, icc->Copyright());
  Put(o, icc->IsValid());
  Put(o, icc->Applied);
}
// Shared by the three profile rows; `make` is the record's getter that creates the profile when it
// is first asked for. It is called after the bytes, texts and verdict have been read, so a record
// that breaks off before that point creates no profile.
bool GetProfile(TIEReplyReader& in, TIEICC* (P::*make)(), P& p) {
  bool present = false;
  if (!Get(in, present)) return false;
  if (!present) return true;  // a new record has none
  int64_t len = 0;
  const uint8_t* raw = GetBytes(in, len);
  if (!raw) return false;
  std::string description, copyright;
  bool accepted = false;
  if (!Get(in, description) || !Get(in, copyright) || !Get(in, accepted)) return false;
  TIEICC* icc = (p.*make)();
  if (len > 0)
    icc->LoadFromParts(raw, len, std::move(description), std::move(copyright), accepted);
  else
    icc->Clear();
  // Applied is read last because the profile has just been loaded or cleared, and either could
  // reset the flag if it were set before.
  return Get(in, icc->Applied);
}

// Annotations are nested: the list's flag and count, then for each object its attributes, points,
// optional text, optional image and named blocks. GetAnnot follows the same order step by step, so
// the two functions can only be changed together.
void PutAnnot(TOut& o, const TIEImagingAnnot* annot) {
  Put(o, annot != nullptr);
  if (!annot) return;
  Put(o, annot->UserChanged);
  Put(o, static_cast<uint32_t>(annot->Objects.size()));
  for (const auto& obj : annot->Objects) {
    PutRaw(o, obj->Attrib, sizeof(obj->Attrib));
    Put(o, static_cast<uint32_t>(obj->Points.size()));
    for (const TPoint& pt : obj->Points) {
      Put(o, pt.X);
      Put(o, pt.Y);
    }
    // The text is optional, and an object with an empty text differs from one with none. The flag
    // keeps that difference, which a zero length alone would lose.
    Put(o, obj->Text.has_value());
    if (obj->Text) Put(o, *obj->Text);
    Put(o, obj->Image);
    Put(o, static_cast<uint32_t>(obj->Blocks.size()));
    for (const TIEImagingBlock& b : obj->Blocks) {
      Put(o, b.Name);
      PutBytes(o, b.Data.data(), static_cast<int64_t>(b.Data.size()));
      Put(o, b.Interpreted);
    }
  }
}
bool GetAnnot(TIEReplyReader& in, P& p) {
  bool present = false;
  if (!Get(in, present)) return false;
  if (!present) return true;
  // The getter creates the annotation holder when the record has none, so it is called once the
  // presence byte has said that there is something to read. Clear then removes earlier objects,
  // since those read below are appended.
  TIEImagingAnnot& annot = *p.GetImagingAnnot();
  annot.Clear();
  uint32_t count = 0;
  if (!Get(in, annot.UserChanged) || !in.Count(count, sizeof(TIEImagingObject::Attrib))) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Each object is built on its own and moved into the list when complete. A read that fails
    // midway leaves the list with whole objects only, though fewer than were written.
    auto obj = std::make_unique<TIEImagingObject>();
    uint32_t points = 0, blocks = 0;
    bool hasText = false;
    if (!in.Raw(obj->Attrib, sizeof(obj->Attrib)) || !in.Count(points, 2 * sizeof(int32_t))) return false;
    obj->Points.resize(points);
    for (TPoint& pt : obj->Points)
      if (!Get(in, pt.X) || !Get(in, pt.Y)) return false;
    if (!Get(in, hasText)) return false;
    if (hasText) {
      obj->Text.emplace();
      if (!Get(in, *obj->Text)) return false;
    }
    // A block's least size is 4 bytes for the length of its name, 8 for the length of its data and
    // 1 for the flag: 13 in all.
    if (!Get(in, obj->Image) || !in.Count(blocks, sizeof(uint32_t) + sizeof(uint64_t) + 1)) return false;
    obj->Blocks.resize(blocks);
    for (TIEImagingBlock& b : obj->Blocks) {
      int64_t len = 0;
      if (!Get(in, b.Name)) return false;
      const uint8_t* at = GetBytes(in, len);
      if (!at) return false;
      b.Data.assign(at, at + len);
      if (!Get(in, b.Interpreted)) return false;
    }
    annot.Objects.push_back(std::move(obj));
  }
  return true;
}

// The file's palette: its entries (none without a palette).
void PutColorMap(const P& p, TOut& o) {
  // A palette counts as present when the pointer is set and the count is above zero. A null map
  // with a leftover count, or a negative count, is written as zero entries, so the loop never
  // touches a map that is not there.
  const int32_t n = p.ColorMap ? std::max(p.ColorMapCount, 0) : 0;
  Put(o, static_cast<uint32_t>(n));
  for (int32_t i = 0; i < n; ++i) Put(o, p.ColorMap[static_cast<size_t>(i)]);
}
bool GetColorMap(TIEReplyReader& in, P& p) {
  // The old palette goes first, which makes a count of zero a complete answer: the record ends
  // without a palette. A palette of 256 colours takes 4 + 256 * 3 = 772 bytes.
  p.FreeColorMap();
  uint32_t n = 0;
  if (!in.Count(n, 3)) return false;
  if (n == 0) return true;
  // The count travels unsigned but the record keeps it as int32_t. A larger number would turn
  // negative there and hide the palette from PutColorMap.
  if (n > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return in.Fail();
  auto map = std::make_unique<TRGB[]>(n);
  for (uint32_t i = 0; i < n; ++i)
    if (!Get(in, map[i])) return false;
  // Pointer and count are set together once all the entries have been read. Until then the record
  // has no palette, so the count never promises entries that are not filled.
  p.ColorMap = std::move(map);
  p.ColorMapCount = static_cast<int32_t>(n);
  return true;
}

// ---- each kind of value as text: a user's option, a difference shown ----

bool ParseInt(const std::string& s, int64_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not reset it on success, so an earlier error
  // would otherwise be taken for one of this call.
  errno = 0;
  const long long r = std::strtoll(s.c_str(), &end, 10);
  // The whole text must be used up: "12x" stops at the x and is refused, and "abc" stops at its
  // first letter. The caller's v is left alone on failure.
  if (errno != 0 || *end != '\0') return false;
  v = r;
  return true;
}

// Accepts exactly these six spellings. Anything else, such as "TRUE", "yes" or an empty text, is
// an error and not quietly false, and v keeps its value.
bool ParseBool(const std::string& s, bool& v) {
  if (s == "1" || s == "true" || s == "True") {
    v = true;
    return true;
  }
  if (s == "0" || s == "false" || s == "False") {
    v = false;
    return true;
  }
  return false;
}

// The ParseText overloads let the option template O choose the parser by the field's type.
// Integers have none on purpose: they need limits, which the form of O with a lower and an upper
// bound demands.
bool ParseText(const std::string& s, bool& v) { return ParseBool(s, v); }
bool ParseText(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return *end == '\0';
}
bool ParseText(const std::string& s, std::string& v) {
  v = s;
  return true;
}
// Each use adds one line.
bool ParseText(const std::string& s, std::vector<std::string>& v) {
  // Because lines are added, setting the same option twice gives two lines, whereas for the other
  // kinds the later value replaces the earlier one.
  v.push_back(s);
  return true;
}
// A colour as red,green,blue.
bool ParseText(const std::string& s, TRGB& v) {
  int r, g, b;
  if (std::sscanf(s.c_str(), "%d,%d,%d", &r, &g, &b) != 3 || r < 0 || g < 0 || b < 0 || r > 255 || g > 255 || b > 255)
    return false;
  // The range test comes before these casts, as 256 would otherwise wrap to 0. The text
  // "255,128,0" names red first while TRGB takes blue first, hence the reversed order.
  v = TRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
  return true;
}

std::string Shown(const std::string& s) {
  // The quotation marks matter to ShownValue: an empty text is shown as a pair of quotes, not as
  // an empty result, which would ask for the digest. Texts longer than 80 bytes are cut and marked
  // with dots.
  return "\"" + (s.size() > 80 ? s.substr(0, 80) + "..." : s) + "\"";
}
template <class T>
std::string Shown(const T& v) {
  // bool has to be tested before the arithmetic case, which it would also satisfy.
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "1" : "0";
  } else if constexpr (std::is_floating_point_v<T>) {
    char b[40];
    // Seventeen significant digits are enough to tell any two different doubles apart, so values
    // that differ in their last bit do not look equal in a list of differences.
    std::snprintf(b, sizeof(b), "%.17g", v);
    return b;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, TRGB>) {
    return std::to_string(v.r) + "," + std::to_string(v.g) + "," + std::to_string(v.b);
  } else {
    return std::string();  // shown by its bytes
  }
}
template <class T, size_t N>
std::string Shown(const std::array<T, N>& a) {
  std::string s;
  // Array elements are separated by single spaces: 1, 2 and 3 are shown as "1 2 3".
  for (const T& v : a) s += (s.empty() ? "" : " ") + Shown(v);
  return s;
}

// ---- the table ----

struct TRow {
  // The name is the key before the equals sign in an option and the label in a list of
  // differences. It is not written into records, where a row is known by its position in the
  // table.
  const char* name;
  // `put` and `get` must be exact mirrors. A value in a record has no length of its own around it,
  // so a `get` that takes one byte too few or too many throws every later field out of step.
  std::function<void(const P&, TOut&)> put;
  std::function<bool(TIEReplyReader&, P&)> get;
  std::function<std::string(const P&)> shown;        // "" : by the bytes
  std::function<bool(P&, const std::string&)> option;  // empty: not an option
};

// The plain row: a data member that is written, read and shown through the overloads for its type,
// and cannot be set as an option. The compiler picks those overloads from the declarations above,
// so a new kind of value needs its Put and Get declared before this template.
template <class T>
TRow F(const char* name, T P::*m) {
  return TRow{name, [m](const P& p, TOut& o) { Put(o, p.*m); }, [m](TIEReplyReader& in, P& p) { return Get(in, p.*m); },
              [m](const P& p) { return Shown(p.*m); }, {}};
}

// An option of a kind read as its text (a flag, a number with a fraction, a
// text, a line, a colour).
template <class T>
TRow O(const char* name, T P::*m) {
  TRow r = F(name, m);
  // The parser works directly on the member, so a list field keeps the lines it already had.
  r.option = [m](P& p, const std::string& s) { return ParseText(s, p.*m); };
  return r;
}

// A whole-number option within lo..hi; `set`, when given, stores it (a
// setter that writes several fields).
template <class T>
TRow O(const char* name, T P::*m, int64_t lo, int64_t hi, void (P::*set)(T) = nullptr) {
  TRow r = F(name, m);
  r.option = [m, lo, hi, set](P& p, const std::string& s) {
    int64_t v;
    // The limits are compared in 64 bits, before the value is narrowed to T. With limits 0 and 255
    // the text "256" is refused rather than stored as 0 in a byte.
    if (!ParseInt(s, v) || v < lo || v > hi) return false;
    if (set)
      (p.*set)(static_cast<T>(v));
    else
      p.*m = static_cast<T>(v);
    return true;
  };
  return r;
}

// A flag option stored by its setter.
TRow OFlag(const char* name, bool P::*m, void (P::*set)(bool)) {
  // The setter is used for options alone. Writing and reading a record goes straight to the flag
  // through F, so other fields that a setter touches have to travel in rows of their own.
  TRow r = F(name, m);
  r.option = [set](P& p, const std::string& s) {
    bool v;
    if (!ParseBool(s, v)) return false;
    (p.*set)(v);
    return true;
  };
  return r;
}

// For values that are not one plain member, such as the palette with its separate count or the
// objects behind accessors. The text is always empty, so a difference shows size and digest, and
// the row is not an option.
TRow Custom(const char* name, std::function<void(const P&, TOut&)> put, std::function<bool(TIEReplyReader&, P&)> get) {
  return TRow{name, std::move(put), std::move(get), [](const P&) { return std::string(); }, {}};
}

// Held in 64 bits to be compared directly with what ParseInt gives. A row that uses both takes the
// full range of a 32-bit integer.
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min(), kI32Max = std::numeric_limits<int32_t>::max();

// The table drives everything below: writing, reading, options, comparing and the list of names. A
// row's position is its field number in a record, BitsPerSample being 0 and FileName 1, so
// inserting or moving a row renumbers those after it, and writer and reader must be built with the
// same table. A field without a row is not carried to the reader and does not show up as a
// difference. The table is built on first use and stays unchanged afterwards.
const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = {
      // Common.
      O("BitsPerSample", &P::BitsPerSample, 1, 32),
      F("FileName", &P::FileName),
      O("SamplesPerPixel", &P::SamplesPerPixel, 1, 4),
      // Before a load: the size the caller shows the image at (a reader may
      // decode no more than that).
      O("Width", &P::Width, 0, kI32Max),
      O("Height", &P::Height, 0, kI32Max),
      O("DpiX", &P::DpiX, kI32Min, kI32Max, &P::SetDpiX),
      O("DpiY", &P::DpiY, kI32Min, kI32Max, &P::SetDpiY),
      F("FileType", &P::FileType),
      O("ImageIndex", &P::ImageIndex, kI32Min, kI32Max, &P::SetImageIndex),
      F("ImageCount", &P::ImageCount),
      OFlag("UseEmbeddedThumbnail", &P::UseEmbeddedThumbnail, &P::SetUseEmbeddedThumbnail),
      F("NoFileHeader", &P::NoFileHeader),
      F("EnableAdjustOrientation", &P::EnableAdjustOrientation),
      F("OriginalWidth", &P::OriginalWidth),
      F("OriginalHeight", &P::OriginalHeight),
      // TIFF.
      O("TIFF_Compression", &P::TIFF_Compression, 0, 255),
      F("TIFF_ImageIndex", &P::TIFF_ImageIndex),
      F("TIFF_SubIndex", &P::TIFF_SubIndex),
      O("TIFF_Photometric", &P::TIFF_Photometric, 0, 255),
      F("TIFF_PlanarConfig", &P::TIFF_PlanarConfig),
      F("TIFF_XPosition", &P::TIFF_XPosition),
      F("TIFF_YPosition", &P::TIFF_YPosition),
      F("TIFF_TileIndex", &P::TIFF_TileIndex),
      F("TIFF_DocumentName", &P::TIFF_DocumentName),
      F("TIFF_ImageDescription", &P::TIFF_ImageDescription),
      F("TIFF_PageName", &P::TIFF_PageName),
      F("TIFF_PageNumber", &P::TIFF_PageNumber),
      F("TIFF_PageCount", &P::TIFF_PageCount),
      F("TIFF_Orientation", &P::TIFF_Orientation),
      F("TIFF_EnableAdjustOrientation", &P::TIFF_EnableAdjustOrientation),
      O("TIFF_JPEGQuality", &P::TIFF_JPEGQuality, 1, 100),
      F("TIFF_JPEGColorSpace", &P::TIFF_JPEGColorSpace),
      O("TIFF_ZIPLevel", &P::TIFF_ZIPLevel, 0, 9),
      F("TIFF_ImageCount", &P::TIFF_ImageCount),
      F("TIFF_FillOrder", &P::TIFF_FillOrder),
      O("TIFF_ByteOrderIntel", &P::TIFF_ByteOrderIntel),
      // DCX.
      F("DCX_ImageIndex", &P::DCX_ImageIndex),
      // GIF.
      F("GIF_Version", &P::GIF_Version),
      F("GIF_ImageIndex", &P::GIF_ImageIndex),
      F("GIF_XPosition", &P::GIF_XPosition),
      F("GIF_YPosition", &P::GIF_YPosition),
      F("GIF_DelayTime", &P::GIF_DelayTime),
      F("GIF_HasTransparency", &P::GIF_HasTransparency),
      F("GIF_TransparentColor", &P::GIF_TransparentColor),
      O("GIF_Interlaced", &P::GIF_Interlaced),
      F("GIF_ScreenWidth", &P::GIF_ScreenWidth),
      F("GIF_ScreenHeight", &P::GIF_ScreenHeight),
      F("GIF_BackgroundColor", &P::GIF_BackgroundColor),
      F("GIF_AspectRatio", &P::GIF_AspectRatio),
      // Each use adds one comment line.
      O("GIF_Comments", &P::GIF_Comments),
      F("GIF_Disposal", &P::GIF_Disposal),
      F("GIF_ImageCount", &P::GIF_ImageCount),
      // JPEG.
      O("JPEG_ColorSpace", &P::JPEG_ColorSpace, 0, 255),
      O("JPEG_Quality", &P::JPEG_Quality, 1, 100),
      O("JPEG_DCTMethod", &P::JPEG_DCTMethod, 0, 255),
      O("JPEG_Subsampling", &P::JPEG_Subsampling, 0, 255),
      O("JPEG_OptimalHuffman", &P::JPEG_OptimalHuffman),
      O("JPEG_Smoothing", &P::JPEG_Smoothing, 0, 100),
      O("JPEG_Progressive", &P::JPEG_Progressive),
      O("JPEG_Scale", &P::JPEG_Scale, 0, 255),
      F("JPEG_Markers", &P::JPEG_Markers),
      F("JPEG_ScaleUsed", &P::JPEG_ScaleUsed),
      F("JPEG_EnableAdjustOrientation", &P::JPEG_EnableAdjustOrientation),
      F("JPEG_UseEXIFThumbnail", &P::JPEG_UseEXIFThumbnail),
      F("JPEG_WarningTot", &P::JPEG_WarningTot),
      F("JPEG_WarningCode", &P::JPEG_WarningCode),
      // JPEG 2000.
      O("J2000_ColorSpace", &P::J2000_ColorSpace, 0, 255),
      O("J2000_Rate", &P::J2000_Rate),
      O("J2000_ProgressionOrder", &P::J2000_ProgressionOrder, 0, 255),
      // PCX, BMP.
      F("PCX_Version", &P::PCX_Version),
      O("PCX_Compression", &P::PCX_Compression),
      O("BMP_Version", &P::BMP_Version, 0, 255),
      O("BMP_Compression", &P::BMP_Compression, 0, 255),
      O("BMP_ReadAlpha", &P::BMP_ReadAlpha),
      // ICO and CUR.
      F("ICO_ImageIndex", &P::ICO_ImageIndex),
      F("ICO_Background", &P::ICO_Background),
      F("CUR_ImageIndex", &P::CUR_ImageIndex),
      F("CUR_XHotSpot", &P::CUR_XHotSpot),
      F("CUR_YHotSpot", &P::CUR_YHotSpot),
      F("CUR_Background", &P::CUR_Background),
      // PNG.
      O("PNG_Interlaced", &P::PNG_Interlaced),
      F("PNG_Background", &P::PNG_Background),
      O("PNG_Filter", &P::PNG_Filter, 0, 255),
      O("PNG_Compression", &P::PNG_Compression, 0, 9),
      F("PNG_TextKeys", &P::PNG_TextKeys),
      F("PNG_TextValues", &P::PNG_TextValues),
      // DICOM.
      F("DICOM_Tags", &P::DICOM_Tags),
      // TGA.
      O("TGA_XPosition", &P::TGA_XPosition, 0, 65535),
      O("TGA_YPosition", &P::TGA_YPosition, 0, 65535),
      O("TGA_Compressed", &P::TGA_Compressed),
      O("TGA_Descriptor", &P::TGA_Descriptor),
      O("TGA_Author", &P::TGA_Author),
      O("TGA_Date", &P::TGA_Date),
      O("TGA_ImageName", &P::TGA_ImageName),
      // Key colour as red,green,blue.
      O("TGA_Background", &P::TGA_Background),
      O("TGA_AspectRatio", &P::TGA_AspectRatio),
      O("TGA_Gamma", &P::TGA_Gamma),
      O("TGA_GrayLevel", &P::TGA_GrayLevel),
      // Metadata containers and lists.
      F("IPTC_Info", &P::IPTC_Info),
      // Each use adds one comment line to those the source brought.
      O("PXM_Comments", &P::PXM_Comments),
      // EXIF.
      F("EXIF_Tags", &P::EXIF_Tags),
      F("EXIF_HasEXIFData", &P::EXIF_HasEXIFData),
      F("EXIF_Orientation", &P::EXIF_Orientation),
      F("EXIF_Bitmap", &P::EXIF_Bitmap),
      F("EXIF_ImageDescription", &P::EXIF_ImageDescription),
      F("EXIF_Make", &P::EXIF_Make),
      F("EXIF_Model", &P::EXIF_Model),
      F("EXIF_XResolution", &P::EXIF_XResolution),
      F("EXIF_YResolution", &P::EXIF_YResolution),
      F("EXIF_ResolutionUnit", &P::EXIF_ResolutionUnit),
      F("EXIF_Software", &P::EXIF_Software),
      F("EXIF_Artist", &P::EXIF_Artist),
      F("EXIF_DateTime", &P::EXIF_DateTime),
      F("EXIF_WhitePoint", &P::EXIF_WhitePoint),
      F("EXIF_PrimaryChromaticities", &P::EXIF_PrimaryChromaticities),
      F("EXIF_YCbCrCoefficients", &P::EXIF_YCbCrCoefficients),
      F("EXIF_YCbCrPositioning", &P::EXIF_YCbCrPositioning),
      F("EXIF_ReferenceBlackWhite", &P::EXIF_ReferenceBlackWhite),
      F("EXIF_Copyright", &P::EXIF_Copyright),
      F("EXIF_ExposureTime", &P::EXIF_ExposureTime),
      F("EXIF_FNumber", &P::EXIF_FNumber),
      F("EXIF_ExposureProgram", &P::EXIF_ExposureProgram),
      F("EXIF_ISOSpeedRatings", &P::EXIF_ISOSpeedRatings),
      F("EXIF_ExifVersion", &P::EXIF_ExifVersion),
      F("EXIF_DateTimeOriginal", &P::EXIF_DateTimeOriginal),
      F("EXIF_DateTimeDigitized", &P::EXIF_DateTimeDigitized),
      F("EXIF_CompressedBitsPerPixel", &P::EXIF_CompressedBitsPerPixel),
      F("EXIF_ShutterSpeedValue", &P::EXIF_ShutterSpeedValue),
      F("EXIF_ApertureValue", &P::EXIF_ApertureValue),
      F("EXIF_BrightnessValue", &P::EXIF_BrightnessValue),
      F("EXIF_ExposureBiasValue", &P::EXIF_ExposureBiasValue),
      F("EXIF_MaxApertureValue", &P::EXIF_MaxApertureValue),
      F("EXIF_SubjectDistance", &P::EXIF_SubjectDistance),
      F("EXIF_MeteringMode", &P::EXIF_MeteringMode),
      F("EXIF_LightSource", &P::EXIF_LightSource),
      F("EXIF_Flash", &P::EXIF_Flash),
      F("EXIF_FocalLength", &P::EXIF_FocalLength),
      F("EXIF_SubsecTime", &P::EXIF_SubsecTime),
      F("EXIF_SubsecTimeOriginal", &P::EXIF_SubsecTimeOriginal),
      F("EXIF_SubsecTimeDigitized", &P::EXIF_SubsecTimeDigitized),
      F("EXIF_FlashPixVersion", &P::EXIF_FlashPixVersion),
      F("EXIF_ColorSpace", &P::EXIF_ColorSpace),
      F("EXIF_PixelXDimension", &P::EXIF_PixelXDimension),
      F("EXIF_PixelYDimension", &P::EXIF_PixelYDimension),
      F("EXIF_RelatedSoundFile", &P::EXIF_RelatedSoundFile),
      F("EXIF_FocalPlaneXResolution", &P::EXIF_FocalPlaneXResolution),
      F("EXIF_FocalPlaneYResolution", &P::EXIF_FocalPlaneYResolution),
      F("EXIF_FocalPlaneResolutionUnit", &P::EXIF_FocalPlaneResolutionUnit),
      F("EXIF_ExposureIndex", &P::EXIF_ExposureIndex),
      F("EXIF_SensingMethod", &P::EXIF_SensingMethod),
      F("EXIF_FileSource", &P::EXIF_FileSource),
      F("EXIF_SceneType", &P::EXIF_SceneType),
      F("EXIF_UserComment", &P::EXIF_UserComment),
      F("EXIF_UserCommentCode", &P::EXIF_UserCommentCode),
      F("EXIF_MakerNote", &P::EXIF_MakerNote),
      F("EXIF_Rating", &P::EXIF_Rating),
      F("EXIF_XPTitle", &P::EXIF_XPTitle),
      F("EXIF_XPComment", &P::EXIF_XPComment),
      F("EXIF_XPAuthor", &P::EXIF_XPAuthor),
      F("EXIF_XPKeywords", &P::EXIF_XPKeywords),
      F("EXIF_XPSubject", &P::EXIF_XPSubject),
      F("EXIF_ExposureMode", &P::EXIF_ExposureMode),
      F("EXIF_WhiteBalance", &P::EXIF_WhiteBalance),
      F("EXIF_DigitalZoomRatio", &P::EXIF_DigitalZoomRatio),
      F("EXIF_FocalLengthIn35mmFilm", &P::EXIF_FocalLengthIn35mmFilm),
      F("EXIF_SceneCaptureType", &P::EXIF_SceneCaptureType),
      F("EXIF_GainControl", &P::EXIF_GainControl),
      F("EXIF_Contrast", &P::EXIF_Contrast),
      F("EXIF_Saturation", &P::EXIF_Saturation),
      F("EXIF_Sharpness", &P::EXIF_Sharpness),
      F("EXIF_SubjectDistanceRange", &P::EXIF_SubjectDistanceRange),
      F("EXIF_ImageUniqueID", &P::EXIF_ImageUniqueID),
      F("EXIF_GPSVersionID", &P::EXIF_GPSVersionID),
      F("EXIF_GPSLatitudeRef", &P::EXIF_GPSLatitudeRef),
      F("EXIF_GPSLatitude", &P::EXIF_GPSLatitude),
      F("EXIF_GPSLongitudeRef", &P::EXIF_GPSLongitudeRef),
      F("EXIF_GPSLongitude", &P::EXIF_GPSLongitude),
      F("EXIF_GPSAltitudeRef", &P::EXIF_GPSAltitudeRef),
      F("EXIF_GPSAltitude", &P::EXIF_GPSAltitude),
      F("EXIF_GPSTimeStamp", &P::EXIF_GPSTimeStamp),
      F("EXIF_GPSSatellites", &P::EXIF_GPSSatellites),
      F("EXIF_GPSStatus", &P::EXIF_GPSStatus),
      F("EXIF_GPSMeasureMode", &P::EXIF_GPSMeasureMode),
      F("EXIF_GPSDOP", &P::EXIF_GPSDOP),
      F("EXIF_GPSSpeedRef", &P::EXIF_GPSSpeedRef),
      F("EXIF_GPSSpeed", &P::EXIF_GPSSpeed),
      F("EXIF_GPSTrackRef", &P::EXIF_GPSTrackRef),
      F("EXIF_GPSTrack", &P::EXIF_GPSTrack),
      F("EXIF_GPSImgDirectionRef", &P::EXIF_GPSImgDirectionRef),
      F("EXIF_GPSImgDirection", &P::EXIF_GPSImgDirection),
      F("EXIF_GPSMapDatum", &P::EXIF_GPSMapDatum),
      F("EXIF_GPSDestLatitudeRef", &P::EXIF_GPSDestLatitudeRef),
      F("EXIF_GPSDestLatitude", &P::EXIF_GPSDestLatitude),
      F("EXIF_GPSDestLongitudeRef", &P::EXIF_GPSDestLongitudeRef),
      F("EXIF_GPSDestLongitude", &P::EXIF_GPSDestLongitude),
      F("EXIF_GPSDestBearingRef", &P::EXIF_GPSDestBearingRef),
      F("EXIF_GPSDestBearing", &P::EXIF_GPSDestBearing),
      F("EXIF_GPSDestDistanceRef", &P::EXIF_GPSDestDistanceRef),
      F("EXIF_GPSDestDistance", &P::EXIF_GPSDestDistance),
      F("EXIF_GPSDateStamp", &P::EXIF_GPSDateStamp),
      // Video frames.
      F("AVI_FrameCount", &P::AVI_FrameCount),
      F("AVI_FrameDelay", &P::AVI_FrameDelay),
      F("Media_FrameCount", &P::Media_FrameCount),
      F("Media_FrameDelay", &P::Media_FrameDelay),
      // PostScript and PDF.
      F("PS_PaperWidth", &P::PS_PaperWidth),
      F("PS_PaperHeight", &P::PS_PaperHeight),
      O("PS_Compression", &P::PS_Compression, 0, 255),
      F("PS_Title", &P::PS_Title),
      F("PDF_PaperWidth", &P::PDF_PaperWidth),
      F("PDF_PaperHeight", &P::PDF_PaperHeight),
      O("PDF_Compression", &P::PDF_Compression, 0, 255),
      F("PDF_Title", &P::PDF_Title),
      F("PDF_Author", &P::PDF_Author),
      F("PDF_Subject", &P::PDF_Subject),
      F("PDF_Keywords", &P::PDF_Keywords),
      F("PDF_Creator", &P::PDF_Creator),
      F("PDF_Producer", &P::PDF_Producer),
      // Camera raw.
      O("RAW_HalfSize", &P::RAW_HalfSize),
      F("RAW_Gamma", &P::RAW_Gamma),
      F("RAW_Bright", &P::RAW_Bright),
      F("RAW_RedScale", &P::RAW_RedScale),
      F("RAW_BlueScale", &P::RAW_BlueScale),
      F("RAW_QuickInterpolate", &P::RAW_QuickInterpolate),
      F("RAW_AutoWB", &P::RAW_AutoWB),
      F("RAW_CameraWB", &P::RAW_CameraWB),
      F("RAW_FourColorRGB", &P::RAW_FourColorRGB),
      F("RAW_Camera", &P::RAW_Camera),
      OFlag("RAW_UseEmbeddedPreview", &P::RAW_UseEmbeddedPreview, &P::SetRawUseEmbeddedPreview),
      F("RAW_AutoAdjustColors", &P::RAW_AutoAdjustColors),
      F("RAW_ExtraParams", &P::RAW_ExtraParams),
      // Headerless pixel data.
      F("BMPRAW_ChannelOrderBGR", &P::BMPRAW_ChannelOrderBGR),
      F("BMPRAW_Planar", &P::BMPRAW_Planar),
      F("BMPRAW_RowAlign", &P::BMPRAW_RowAlign),
      F("BMPRAW_HeaderSize", &P::BMPRAW_HeaderSize),
      F("BMPRAW_DataFormat", &P::BMPRAW_DataFormat),
      // PSD.
      F("PSD_LoadLayers", &P::PSD_LoadLayers),
      F("PSD_ReplaceLayers", &P::PSD_ReplaceLayers),
      F("PSD_Reserved", &P::PSD_Reserved),
      // HD Photo.
      O("HDP_ImageQuality", &P::HDP_ImageQuality),
      O("HDP_Lossless", &P::HDP_Lossless),
      // The rest.
      F("XMP_Info", &P::XMP_Info),
      O("IsNativePixelFormat", &P::IsNativePixelFormat),
      Custom("ColorMap", PutColorMap, GetColorMap),
      F("ICO_Sizes", &P::ICO_Sizes),
      F("ICO_BitCounts", &P::ICO_BitCounts),
      Custom("InputICCProfile", [](const P& p, TOut& o) { PutProfile(o, p.InputICCProfile()); },
             [](TIEReplyReader& in, P& p) { return GetProfile(in, &P::GetInputICCProfile, p); }),
      Custom("OutputICCProfile", [](const P& p, TOut& o) { PutProfile(o, p.OutputICCProfile()); },
             [](TIEReplyReader& in, P& p) { return GetProfile(in, &P::GetOutputICCProfile, p); }),
      Custom("DefaultICCProfile", [](const P& p, TOut& o) { PutProfile(o, p.DefaultICCProfile()); },
             [](TIEReplyReader& in, P& p) { return GetProfile(in, &P::GetDefaultICCProfile, p); }),
      Custom("ImagingAnnot", [](const P& p, TOut& o) { PutAnnot(o, p.ImagingAnnot()); }, GetAnnot),
  };
  return rows;
}

// Each row's bytes in a new record, to which a written record is compared.
const std::vector<TOut>& DefaultBytes() {
  // Entry i belongs to row i of the table. The bytes are made once, on first use, and kept;
  // IEWriteRecord leaves out any field whose bytes equal them, which keeps a record with few
  // settings short.
  static const std::vector<TOut> bytes = [] {
    const P fresh;
    std::vector<TOut> b(Rows().size());
    for (size_t i = 0; i < b.size(); ++i) Rows()[i].put(fresh, b[i]);
    return b;
  }();
  return bytes;
}

const TRow* RowNamed(const std::string& name) {
  // The map points into the table, which is allowed because the table is never changed after it is
  // built. Names are matched exactly, including case.
  static const std::map<std::string, const TRow*> byName = [] {
    std::map<std::string, const TRow*> m;
    for (const TRow& r : Rows()) m[r.name] = &r;
    return m;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// A row's value for a difference: its text, or its size and a digest of its bytes.
std::string ShownValue(const TRow& row, const P& p, const TOut& bytes) {
  // An empty text is the sign that the type has no readable form. The digest then stands in for
  // the value, so that two blocks of the same size can still be told apart in the output.
  std::string s = row.shown(p);
  if (!s.empty()) return s;
  uint64_t h = 1469598103934665603ull;
  // Each byte is mixed in by exclusive-or and a multiplication that wraps in 64 bits, so the order
  // of the bytes counts as well. The digest is for display; whether two values differ is decided
  // on the bytes themselves.
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%zu bytes #%016" PRIx64, bytes.size(), h);
  return buf;
}

}  // namespace

bool IEParseInt32(const std::string& s, int32_t& v) {
  int64_t r;
  // "2147483648" is a valid number for ParseInt but one above the 32-bit maximum, so it is refused
  // here and v is not written.
  if (!ParseInt(s, r) || r < kI32Min || r > kI32Max) return false;
  v = static_cast<int32_t>(r);
  return true;
}

// Tells whether a text has the form name=value with a name that may be set. The value is not
// examined, so a true answer does not promise that IESetParamsFields will accept it. Names in the
// table without an option, such as FileName, give false.
bool IEIsParamsField(const std::string& a) {
  const size_t eq = a.find('=');
  if (eq == std::string::npos) return false;
  const TRow* r = RowNamed(a.substr(0, eq));
  return r && r->option;
}

// Assignments are applied in the order given, and the first bad one stops the run. Those before it
// stay in the record, so a caller that wants all or nothing has to work on a copy. `error` is
// written on failure alone.
bool IESetParamsFields(TIOParamsVals& p, const std::vector<std::string>& fields, std::string& error) {
  for (const std::string& a : fields) {
    const size_t eq = a.find('=');
    // The split is at the first equals sign, so a value may contain others: "TGA_Author=a=b" sets
    // the value "a=b". Without any sign, substr takes the whole text, which then appears as the
    // unknown name in the message.
    const std::string name = a.substr(0, eq);
    const TRow* r = RowNamed(name);
    if (eq == std::string::npos || !r || !r->option) {
      error = "unknown field \"" + name + "\"";
      return false;
    }
    // For "JPEG_Quality=101" the row exists but its limits are 1 to 100, so the message names the
    // field and quotes 101. An empty value reaches the parser too: numbers and flags refuse it,
    // texts accept it.
    if (!r->option(p, a.substr(eq + 1))) {
      error = "bad value for " + name + ": \"" + a.substr(eq + 1) + "\"";
      return false;
    }
  }
  return true;
}

// Appends the record to `out`: a 32-bit count, then for each field that differs from a new record
// its 16-bit row number and its value. If FileName alone differs and is "a.avi", that is 4 + 2 + 4
// + 5 = 15 bytes. What `out` held before is kept.
void IEWriteRecord(const TIOParamsVals& record, std::vector<uint8_t>& out) {
  const std::vector<TRow>& rows = Rows();
  const std::vector<TOut>& defaults = DefaultBytes();
  // The place of the count is remembered as an offset and not as a pointer, because the appends
  // below may move the vector's storage. A zero holds the place until the number of fields is
  // known.
  const size_t countAt = out.size();
  Put(out, uint32_t{0});
  uint32_t written = 0;
  TOut value;
  for (size_t i = 0; i < rows.size(); ++i) {
    // One buffer serves all the rows; it must be emptied each time, as the Put functions append to
    // it.
    value.clear();
    rows[i].put(record, value);
    if (value == defaults[i]) continue;
    Put(out, static_cast<uint16_t>(i));
    out.insert(out.end(), value.begin(), value.end());
    ++written;
  }
  std::memcpy(out.data() + countAt, &written, sizeof(written));
}

// Estimates the memory a record holds by the size of its written form, where fields at their
// defaults add nothing. Tags are counted once more by the size of their structure, since a tag
// takes as little as 7 bytes when written but a whole TIEDICOMTag in memory.
int64_t IERecordHeldBytes(const TIOParamsVals& record) {
  std::vector<uint8_t> bytes;
  IEWriteRecord(record, bytes);
  return static_cast<int64_t>(bytes.size()) +
         static_cast<int64_t>(record.DICOM_Tags.Count()) * static_cast<int64_t>(sizeof(TIEDICOMTag));
}

// Expects a newly made record: fields equal to their defaults are not in the data, so whatever the
// record held in them before would remain. On a false answer some fields may already have been
// filled, and the record should be thrown away.
bool IEReadRecord(const uint8_t* data, size_t size, TIOParamsVals& record) {
  const std::vector<TRow>& rows = Rows();
  TIEReplyReader in(data, size);
  uint32_t count = 0;
  // No field may appear twice, so a count above the number of rows is wrong from the start.
  if (!Get(in, count) || count > rows.size()) return false;
  // Starts below zero so that row 0 passes the test for rising numbers. It is signed and 64 bits
  // wide for that reason.
  int64_t last = -1;
  for (uint32_t k = 0; k < count; ++k) {
    uint16_t i = 0;
    // Each field once, in the table's order.
    if (!Get(in, i) || i >= rows.size() || int64_t{i} <= last) return false;
    // The reader's own state is checked along with the row's answer, so that a failure noted in
    // the reader ends the loop even if the row reported success.
    if (!rows[i].get(in, record) || !in.Ok()) return false;
    last = i;
  }
  // All the bytes must have been used. Left-over ones mean that count and contents disagree, and
  // the record is refused although each field could be read.
  return in.Ok() && in.Left() == 0;
}

// Compares two records row by row through their written bytes, so kinds without a readable form
// are compared as well. A differing JPEG quality gives a line such as "JPEG_Quality: 80 / 90"; an
// empty list means that all the fields in the table agree.
std::vector<std::string> IERecordDifferences(const TIOParamsVals& a, const TIOParamsVals& b) {
  std::vector<std::string> out;
  TOut x, y;
  for (const TRow& r : Rows()) {
    x.clear();
    y.clear();
    r.put(a, x);
    r.put(b, y);
    if (x != y) out.push_back(std::string(r.name) + ": " + ShownValue(r, a, x) + " / " + ShownValue(r, b, y));
  }
  return out;
}

// Names come in table order, so the position of a name here is also the field's number in a
// written record. Fields that cannot be set as options are included.
std::vector<std::string> IERecordFieldNames() {
  std::vector<std::string> names;
  for (const TRow& r : Rows()) names.push_back(r.name);
  return names;
}
