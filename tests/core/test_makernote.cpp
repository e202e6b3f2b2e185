// Maker notes: the vendor layouts read and written again, the notes that must be
// dropped or not written, byte-order and header-position handling, and the
// Canon note of a real camera file read, moved and read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/iemakernote.h"
#include "core/iestreams.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_makernote {

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v, bool le) {
  if (le) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  else b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
}
void Put32(Bytes& b, uint32_t v, bool le) {
  if (le) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  else b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
uint32_t Get32(const uint8_t* p, bool le) {
  return le ? p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24
            : uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

struct Field {
  uint16_t tag, type;
  uint32_t count;
  Bytes data;  // already in the note's byte order
};

// Lays out a note the way the writer does: header, optional kind bytes, count,
// entries, zero link, then the data blocks at even positions. `base` is added
// to every data offset measured from the start of the note.
Bytes MakeNote(const std::string& header, const Bytes& afterHeader, const std::vector<Field>& fields, bool le,
               int64_t base) {
  Bytes b(header.begin(), header.end());
  b.insert(b.end(), afterHeader.begin(), afterHeader.end());
  Put16(b, uint32_t(fields.size()), le);
  const size_t entries = b.size();
  size_t d = entries + 12 * fields.size() + 4;
  Bytes data;
  for (const Field& f : fields) {
    Put16(b, f.tag, le);
    Put16(b, f.type, le);
    Put32(b, f.count, le);
    if (f.data.size() > 4) {
      Put32(b, uint32_t(int64_t(d + data.size()) + base), le);
      data.insert(data.end(), f.data.begin(), f.data.end());
      if (data.size() & 1) data.push_back(0);
    } else {
      Bytes v = f.data;
      v.resize(4, 0);
      b.insert(b.end(), v.begin(), v.end());
    }
  }
  Put32(b, 0, le);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes Text(const char* s, size_t n) { return Bytes(s, s + n); }

void Read(TIETagsHandler& h, const Bytes& note, bool le, int64_t prefix = 0, int64_t headerPos = 0) {
  TMemoryStream s;
  Bytes all(size_t(prefix), 0xEE);
  all.insert(all.end(), note.begin(), note.end());
  s.WriteBuffer(all.data(), int64_t(all.size()));
  s.SetPosition(prefix);
  h.ReadFromStream(s, int64_t(note.size()), le, headerPos);
}

// Writes the note at `at` in a fresh stream and returns the note's bytes.
Bytes Write(TIETagsHandler& h, int64_t at, int64_t headerPos = 0, int64_t* length = nullptr) {
  TMemoryStream s;
  Bytes pad(size_t(at), 0xEE);
  if (at) s.WriteBuffer(pad.data(), at);
  const int64_t n = h.WriteToStream(s, headerPos);
  if (length) *length = n;
  EXPECT_EQ(s.Position(), at + n);
  return Bytes(s.Memory() + at, s.Memory() + at + n);
}

Bytes EntryData(TIETagsHandler& h, const TIEMakerNoteEntry& e) {
  const int64_t n = int64_t(IETIFFTypeSize(e.Type)) * e.Count;
  if (n <= 4) {
    Bytes v(4);
    std::memcpy(v.data(), &e.Value, 4);  // little-endian host
    v.resize(size_t(n));
    return v;
  }
  return Bytes(h.TagStream.Memory() + e.Value, h.TagStream.Memory() + e.Value + n);
}

const std::vector<Field> kFields = {
    {1, 7, 4, Text("0210", 4)},
    {2, 3, 2, {0, 0, 0, 200}},  // big-endian SHORTs 0, 200 (rewritten below for LE)
    {0x11, 2, 10, Text("NIKON D1\0\0", 10)},
    {0x12, 4, 3, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
};

std::vector<Field> Swapped(std::vector<Field> f) {
  for (Field& x : f) {
    const int unit = IETIFFTypeUnit(x.type);
    for (size_t i = 0; unit > 1 && i + unit <= x.data.size(); i += unit)
      std::reverse(x.data.begin() + i, x.data.begin() + i + unit);
  }
  return f;
}

TEST(MakerNote, NikonType3ReadsBigEndianFromItsOwnHeaderAndRewritesIdentically) {
  const std::string hdr("Nikon\0\x02\x10\0\0", 10);
  const Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8};
  // Offsets count from the "MM": the note's start is 10 bytes before it.
  const Bytes note = MakeNote(hdr, tiff, kFields, false, -10);
  TIETagsHandler h;
  Read(h, note, /*file le*/ true, 33);
  ASSERT_EQ(h.EntryCount(), 4);
  EXPECT_EQ(h.DeviceInfo.Header, hdr);
  EXPECT_EQ(h.DeviceInfo.OffsetMode, 1);
  EXPECT_EQ(h.DeviceInfo.HeaderKind, 1);
  EXPECT_EQ(std::memcmp(h.DeviceInfo.TIFFHeader, tiff.data(), 8), 0);
  EXPECT_EQ(h.Entries[1].Value, 200u << 16);  // SHORT 0, SHORT 200
  EXPECT_EQ(EntryData(h, h.Entries[2]), Text("NIKON D1\0\0", 10));
  EXPECT_EQ(EntryData(h, h.Entries[3]), Bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  // Relative offsets do not depend on where the note goes.
  EXPECT_EQ(Write(h, 0), note);
  EXPECT_EQ(Write(h, 517), note);
}

TEST(MakerNote, FujiKeepsItsHeaderTheOffsetTwelveAndOffsetsFromTheNoteStart) {
  Bytes twelve;
  Put32(twelve, 12, true);
  const Bytes note = MakeNote("FUJIFILM", twelve, Swapped(kFields), true, 0);
  TIETagsHandler h;
  Read(h, note, /*file le*/ false, 7);  // the note's own order wins over the file's
  ASSERT_EQ(h.EntryCount(), 4);
  EXPECT_EQ(h.DeviceInfo.HeaderKind, 2);
  EXPECT_EQ(h.Entries[1].Value, 200u << 16);
  EXPECT_EQ(EntryData(h, h.Entries[2]), Text("NIKON D1\0\0", 10));
  const Bytes out = Write(h, 1001);
  EXPECT_EQ(out, note);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "FUJIFILM");
  EXPECT_EQ(Get32(out.data() + 8, true), 12u);
}

TEST(MakerNote, ModeZeroOffsetsCountFromTheTiffHeaderGivenByTheCaller) {
  // A headerless note at stream position 140 of a file whose TIFF header sits at
  // position 30: its offsets are positions counted from that header.
  const std::vector<Field> f = Swapped(kFields);
  const Bytes note = MakeNote("", {}, f, true, 140 - 30);
  TIETagsHandler h;
  Read(h, note, true, 140, 30);
  ASSERT_EQ(h.EntryCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(EntryData(h, h.Entries[i]), f[i].data) << i;
  // Written at position 500 of a stream whose header is at 20: offsets 480 + d.
  EXPECT_EQ(Write(h, 500, 20), MakeNote("", {}, f, true, 480));
}

TEST(MakerNote, BigEndianFileNoteIsRewrittenLittleEndianWithItsValuesIntact) {
  // Mode 0 follows the file: read big-endian, written in the TIFF writer's order.
  const Bytes note = MakeNote(std::string("Panasonic\0\0\0", 12), {}, kFields, false, 0);
  TIETagsHandler h;
  Read(h, note, false);
  ASSERT_EQ(h.EntryCount(), 4);
  const Bytes out = Write(h, 0);
  EXPECT_EQ(out, MakeNote(std::string("Panasonic\0\0\0", 12), {}, Swapped(kFields), true, 0));
  TIETagsHandler back;
  Read(back, out, true);
  ASSERT_EQ(back.EntryCount(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(back.Entries[i].Value == h.Entries[i].Value || IETIFFTypeSize(back.Entries[i].Type) * back.Entries[i].Count > 4, true);
    EXPECT_EQ(EntryData(back, back.Entries[i]), EntryData(h, h.Entries[i])) << i;
  }
}

TEST(MakerNote, NotesThatFailAChecksAreDroppedWhole) {
  Bytes fujiFar;
  Put32(fujiFar, 0xFFFFFFF0u, true);
  Bytes many;  // headerless, 300 entries with room for all of them
  Put16(many, 300, true);
  many.resize(2 + 300 * 12 + 4, 0);
  Bytes limit;  // 256 entries is still a directory
  Put16(limit, 256, true);
  limit.resize(2 + 256 * 12 + 4, 0);
  const struct {
    const char* name;
    Bytes note;
    bool le;
    int entries;
  } cases[] = {
      {"QVC alone", Text("QVC", 3), true, 0},
      {"one byte", Text("Q", 1), true, 0},
      {"300 entries", many, true, 0},
      {"256 entries", limit, true, 256},
      {"Nikon without room for its TIFF header", Text("Nikon\0\x02\x10\0\0MM\0", 13), true, 0},
      {"Nikon directory offset past the note", MakeNote(std::string("Nikon\0\x02\x10\0\0", 10),
                                                        {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, {}, true, 0),
       true, 0},
      {"Fuji offset far outside", MakeNote("FUJIFILM", fujiFar, {}, true, 0), true, 0},
      {"count beyond the note", Bytes({9, 0, 1, 0, 7, 0}), true, 0},
  };
  for (const auto& c : cases) {
    TIETagsHandler h;
    Read(h, c.note, c.le);
    EXPECT_EQ(h.EntryCount(), c.entries) << c.name;
    if (c.entries == 0) {
      EXPECT_EQ(h.TagStream.Size(), 0) << c.name;
      EXPECT_EQ(h.RawSize(), 0) << c.name;
      EXPECT_TRUE(h.DeviceInfo.Header.empty()) << c.name;
      EXPECT_EQ(Write(h, 3).size(), 0u) << c.name;
    }
  }
}

TEST(MakerNote, EntryDataOutsideTheNoteIsEmptiedNotCopied) {
  // Offsets pointing before the note, one byte past its end, overflowing
  // count x size, and data ending exactly at the note's end.
  Bytes b;
  Put16(b, 4, true);
  for (auto [count, value] :
       {std::pair<uint32_t, uint32_t>{8, 0}, {8, 67}, {0x40000001u, 20}, {8, 66}}) {
    Put16(b, 5, true);
    Put16(b, 2, true);
    Put32(b, count, true);
    Put32(b, value, true);
  }
  Put32(b, 0, true);
  b.resize(64, 'x');
  TIETagsHandler h;
  Read(h, b, true, 10);  // the note starts at TIFF position 10: value 0 lies before it
  ASSERT_EQ(h.EntryCount(), 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.Entries[i].Count, 0u) << i;
    EXPECT_EQ(h.Entries[i].Value, 0u) << i;
  }
  EXPECT_EQ(h.Entries[3].Count, 8u);
  EXPECT_EQ(EntryData(h, h.Entries[3]), Bytes(8, 'x'));
  EXPECT_EQ(h.TagStream.Size(), 2 + 48 + 8);
}

TEST(MakerNote, NoteOf65001BytesOrMoreIsNotWrittenAndTheStreamStaysPut) {
  for (auto [dataLen, written] : {std::pair<uint32_t, int64_t>{64982, 65000}, {64983, 0}, {200000, 0}}) {
    Bytes note = MakeNote("", {}, {{1, 7, dataLen, Bytes(dataLen, 0x5A)}}, true, 0);
    TIETagsHandler h;
    Read(h, note, true);
    ASSERT_EQ(h.EntryCount(), 1);
    TMemoryStream s;
    s.WriteBuffer("abcdef", 6);
    s.SetPosition(2);
    EXPECT_EQ(h.WriteToStream(s), written) << dataLen;
    if (written == 0) {
      EXPECT_EQ(s.Position(), 2);
      EXPECT_EQ(s.Size(), 6);
      EXPECT_EQ(std::memcmp(s.Memory(), "abcdef", 6), 0);
    } else {
      EXPECT_EQ(s.Size(), 2 + written);
    }
  }
}

TEST(MakerNote, AssignCopiesEverythingAndClearEmpties) {
  const Bytes note = MakeNote("FUJIFILM", {12, 0, 0, 0}, Swapped(kFields), true, 0);
  TIETagsHandler a, b;
  Read(a, note, true);
  b.Assign(a);
  EXPECT_EQ(b.RawData, note);
  EXPECT_EQ(b.EntryCount(), 4);
  EXPECT_EQ(b.DeviceInfo.Header, "FUJIFILM");
  EXPECT_EQ(Write(b, 0), note);
  a.Clear();
  EXPECT_EQ(a.EntryCount(), 0);
  EXPECT_EQ(a.TagStream.Size(), 0);
  EXPECT_EQ(Write(b, 0), note);
}

// The maker note of a camera JPEG: its position from the TIFF header and size.
struct CameraNote {
  Bytes tiff;  // the EXIF block's TIFF structure
  int64_t offset = 0, size = 0;
};

CameraNote FindNote(const std::string& path) {
  Bytes file = ReadFileData(path);
  CameraNote r;
  const char sig[] = "Exif\0\0";
  auto it = std::search(file.begin(), file.end(), sig, sig + 6);
  if (it == file.end()) return r;
  r.tiff.assign(it + 6, file.end());
  const bool le = r.tiff[0] == 'I';
  auto u16 = [&](int64_t p) { return le ? r.tiff[p] | r.tiff[p + 1] << 8 : r.tiff[p] << 8 | r.tiff[p + 1]; };
  auto find = [&](int64_t ifd, int tag, int64_t& count) -> int64_t {
    for (int i = 0, n = u16(ifd); i < n; ++i) {
      const int64_t e = ifd + 2 + 12 * i;
      if (u16(e) == tag) {
        count = Get32(&r.tiff[e + 4], le);
        return Get32(&r.tiff[e + 8], le);
      }
    }
    return -1;
  };
  int64_t count = 0;
  const int64_t exif = find(Get32(&r.tiff[4], le), 0x8769, count);
  if (exif < 0) return r;
  r.offset = find(exif, 0x927C, r.size);
  return r;
}

TEST(MakerNote, CanonNoteOfARealFileSurvivesAMoveIntact) {
  LUMARIS_TESTIMAGE(path, "pillow/flower.jpg");
  const CameraNote cn = FindNote(path);
  ASSERT_EQ(cn.offset, 942);  // as exiv2 reports it
  ASSERT_EQ(cn.size, 450);
  TMemoryStream tiff;
  tiff.WriteBuffer(cn.tiff.data(), int64_t(cn.tiff.size()));
  tiff.SetPosition(cn.offset);
  TIETagsHandler h;
  h.ReadFromStream(tiff, cn.size, true, 0);
  ASSERT_GT(h.EntryCount(), 10);
  EXPECT_TRUE(h.DeviceInfo.Header.empty());  // Canon has no vendor header
  // Every entry's data is the note's own bytes at (value - note position).
  const uint8_t* raw = cn.tiff.data() + cn.offset;
  bool sawType = false;
  for (int i = 0; i < h.EntryCount(); ++i) {
    const uint8_t* e = raw + 2 + 12 * i;
    const uint32_t count = Get32(e + 4, true), value = Get32(e + 8, true);
    const Bytes d = EntryData(h, h.Entries[i]);
    if (d.size() > 4) {
      ASSERT_EQ(h.Entries[i].Count, count);
      EXPECT_EQ(d, Bytes(cn.tiff.begin() + value, cn.tiff.begin() + value + d.size())) << i;
    }
    if (h.Entries[i].Tag == 6) {
      sawType = true;
      EXPECT_STREQ(reinterpret_cast<const char*>(d.data()), "IMG:PowerShot S40 JPEG");
    }
  }
  EXPECT_TRUE(sawType);

  // Written at another position of a stream with the TIFF header at 12, read again.
  TMemoryStream moved;
  Bytes pad(3000, 0);
  moved.WriteBuffer(pad.data(), 3000);
  const int64_t len = h.WriteToStream(moved, 12);
  ASSERT_GT(len, 0);
  moved.SetPosition(3000);
  TIETagsHandler again;
  again.ReadFromStream(moved, len, true, 12);
  ASSERT_EQ(again.EntryCount(), h.EntryCount());
  for (int i = 0; i < h.EntryCount(); ++i) {
    EXPECT_EQ(again.Entries[i].Tag, h.Entries[i].Tag);
    EXPECT_EQ(again.Entries[i].Type, h.Entries[i].Type);
    EXPECT_EQ(again.Entries[i].Count, h.Entries[i].Count);
    EXPECT_EQ(EntryData(again, again.Entries[i]), EntryData(h, h.Entries[i])) << i;
  }
}

TEST(MakerNote, EveryPrefixOfARealNoteReadsSafely) {
  LUMARIS_TESTIMAGE(path, "pillow/flower.jpg");
  const CameraNote cn = FindNote(path);
  ASSERT_GT(cn.size, 0);
  TIETagsHandler full;
  {
    TIEMemStream s(cn.tiff.data() + cn.offset, cn.size);
    full.ReadFromStream(s, cn.size, true, -cn.offset);
  }
  ASSERT_GT(full.EntryCount(), 0);
  for (int64_t n = 0; n <= cn.size; ++n) {
    TIEMemStream s(cn.tiff.data() + cn.offset, n);  // the stream ends with the prefix
    TIETagsHandler h;
    h.ReadFromStream(s, cn.size, true, -cn.offset);
    if (h.EntryCount() == 0) continue;
    ASSERT_EQ(h.EntryCount(), full.EntryCount()) << n;
    for (int i = 0; i < h.EntryCount(); ++i) {
      // Data is either whole and equal, or dropped.
      if (h.Entries[i].Count != full.Entries[i].Count) {
        EXPECT_EQ(h.Entries[i].Count, 0u);
        continue;
      }
      EXPECT_EQ(EntryData(h, h.Entries[i]), EntryData(full, full.Entries[i])) << n << " " << i;
    }
    TMemoryStream out;
    h.WriteToStream(out);
  }
}

}  // namespace

}  // namespace test_makernote
