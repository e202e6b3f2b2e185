// IPTC records: the byte layout of both block forms, real APP13 blocks checked
// against exiv2, and malformed or truncated blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/iemarkers.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/core/test_markers_jpeg.h"

using markers_test::Bytes;
using markers_test::IptcRecord;

namespace test_iptc {

namespace {

// Flattens a list into plain values that compare with ==. A null buffer becomes an empty value, so
// a zero-length record equals one written as {}.
std::vector<IptcRecord> Records(const TIEIPTCInfoList& l) {
  std::vector<IptcRecord> r;
  for (int i = 0; i < l.Count(); ++i) {
    const uint8_t* b = l.Buffer(i);
    r.push_back({l.GetRecordNumber(i), l.GetDataSet(i), b ? Bytes(b, b + l.Info(i).Length) : Bytes()});
  }
  return r;
}

Bytes Save(const TIEIPTCInfoList& l, bool header) {
  std::unique_ptr<uint8_t[]> buf;
  // Starting at -1 shows a save that returns no buffer but forgets to set the length to 0.
  int64_t len = -1;
  l.SaveToStandardBuffer(buf, len, header);
  if (!buf) {
    EXPECT_EQ(len, 0);
    return {};
  }
  return Bytes(buf.get(), buf.get() + len);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// The length is passed in because the literals contain zero bytes, at which a C string would end.
Bytes Str(const char* s, size_t n) { return Bytes(s, s + n); }

// A "Photoshop 3.0" block with one 8BIM 0x0404 resource around the records.
Bytes PhotoshopBlock(const Bytes& records) {
  // The 22 bytes are the signature with its zero byte (14), 8BIM (4), the resource id (2) and an
  // empty name padded to two bytes. With the four size bytes the records start at offset 26.
  Bytes r = Str("Photoshop 3.0\0" "8BIM\x04\x04\0\0", 22);
  const size_t n = records.size();
  // The size is big-endian. No pad byte is added, so only records of even total length can equal a
  // saved block.
  r.insert(r.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  return Cat({r, records});
}

// exiv2 lists a time of day without a zone ("HHMMSS") with "+0000" appended.
std::vector<IptcRecord> AsExiv2Lists(std::vector<IptcRecord> rs) {
  for (IptcRecord& r : rs) {
    const bool time = (r.record == 1 && r.dataset == 80) ||
                      (r.record == 2 && (r.dataset == 35 || r.dataset == 38 || r.dataset == 60 || r.dataset == 63));
    // Only six-byte values are extended; a longer one already carries its zone and stays as it is.
    if (time && r.value.size() == 6) r.value.insert(r.value.end(), {'+', '0', '0', '0', '0'});
  }
  return rs;
}

// Text for failure messages only, one line for each record.
std::string Describe(const std::vector<IptcRecord>& rs) {
  std::string s;
  for (auto& r : rs)
    s += std::to_string(r.record) + ":" + std::to_string(r.dataset) + " (" + std::to_string(r.value.size()) +
         " bytes) " + std::string(r.value.begin(), r.value.end()) + "\n";
  return s;
}

}  // namespace

TEST(IPTCInfoList, BlockLayout) {
  TIEIPTCInfoList l;
  // An empty list gives no block.
  EXPECT_TRUE(Save(l, false).empty());
  EXPECT_TRUE(Save(l, true).empty());

  // 2:120 with three bytes, bare: the version record, the record, one pad byte.
  l.AddRecord(2, 120, 3, "abc");
  EXPECT_TRUE(l.UserChanged);
  const Bytes bare = Save(l, false);
  // The version record takes 7 bytes and the record 8, so one pad byte brings the 15 to an even
  // 16.
  EXPECT_EQ(bare, Bytes({0x1C, 2, 0, 0, 2, 0, 2, 0x1C, 2, 120, 0, 3, 'a', 'b', 'c', 0}));

  // The same with the Photoshop header: 26 + 8 bytes, the size field counts the record only.
  EXPECT_EQ(Save(l, true), PhotoshopBlock(Bytes({0x1C, 2, 120, 0, 3, 'a', 'b', 'c'})));

  // Empty records and, in the bare form, a version record of the list are not written.
  TIEIPTCInfoList v;
  v.AddRecord(2, 0, 2, "\x00\x04");
  v.AddRecord(2, 5, 0, nullptr);
  v.AddRecord(2, 25, 2, "kw");
  // The version is the saver's own 2, not the 4 held in the list. The 14 bytes are already even,
  // so no pad follows.
  EXPECT_EQ(Save(v, false), Bytes({0x1C, 2, 0, 0, 2, 0, 2, 0x1C, 2, 25, 0, 2, 'k', 'w'}));
  // The Photoshop form keeps the list's version record.
  EXPECT_EQ(Save(v, true), PhotoshopBlock(Bytes({0x1C, 2, 0, 0, 2, 0, 4, 0x1C, 2, 25, 0, 2, 'k', 'w'})));
}

// A plain length field has 15 usable bits, up to 32767. For 40000 its top bit is set and the low
// bits give the number of length bytes that follow: 80 04, then 00 00 9C 40.
TEST(IPTCInfoList, LongRecordUsesExtendedLength) {
  Bytes value(40000);
  // The pattern repeats only after 256 bytes, so data shifted by a few bytes would not compare
  // equal.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  TIEIPTCInfoList l;
  l.AddRecord(2, 202, static_cast<int64_t>(value.size()), value.data());
  const Bytes block = Save(l, true);
  ASSERT_EQ(block.size(), 26u + 9u + 40000u + 1u);  // padded to an even size
  EXPECT_EQ(Bytes(block.begin() + 26, block.begin() + 35), Bytes({0x1C, 2, 202, 0x80, 4, 0, 0, 0x9C, 0x40}));
  // The resource size is 0x9C49 = 40009: the nine header bytes and the value, without the pad
  // byte.
  EXPECT_EQ(Bytes(block.begin() + 22, block.begin() + 26), Bytes({0, 0, 0x9C, 0x49}));  // 9 + 40000

  TIEIPTCInfoList r;
  EXPECT_TRUE(r.LoadFromStandardBuffer(block.data(), static_cast<int64_t>(block.size())));
  // Loading leaves the flag false, where AddRecord sets it.
  EXPECT_FALSE(r.UserChanged);
  ASSERT_EQ(r.Count(), 1);
  EXPECT_EQ(r.Info(0).Length, 40000);
  EXPECT_EQ(Records(r)[0].value, value);
}

TEST(IPTCInfoList, MalformedBlocks) {
  // rec1 has 7 bytes and rec2 has 8; these are the sizes in the resource headers below. After the
  // odd 7 a zero byte must follow before the next 8BIM.
  const Bytes rec1 = {0x1C, 2, 25, 0, 2, 'k', 'w'};
  const Bytes rec2 = {0x1C, 2, 120, 0, 3, 'a', 'b', 'c'};
  // Two of the extended lengths hinge on the sign: 0xFFFFFFFF is -1 as a signed number and counts
  // as 1 byte, which is present. 0x80000000 stands for 2^31 bytes whichever way the sign is taken,
  // so that record runs past the end and is dropped.
  struct Case {
    const char* name;
    Bytes block;
    // True in the cases that yield at least one record; a damaged record after a good one does not
    // turn it false.
    bool result;
    std::vector<IptcRecord> records;
  } cases[] = {
      {"bare stream", Cat({rec1, rec2}), true, {{2, 25, Str("kw", 2)}, {2, 120, Str("abc", 3)}}},
      {"leading bytes and a run of 0x1C", Cat({Str("xx\x1C\x1C", 4), Bytes(rec1.begin() + 1, rec1.end())}), true,
       {{2, 25, Str("kw", 2)}}},
      {"record past the end is dropped", Cat({rec1, Bytes({0x1C, 2, 120, 0, 9, 'a'})}), true,
       {{2, 25, Str("kw", 2)}}},
      {"zero-length record at the very end", Cat({rec1, Bytes({0x1C, 2, 10, 0, 0})}), true,
       {{2, 25, Str("kw", 2)}, {2, 10, {}}}},
      {"header cut after four bytes", Cat({rec1, Bytes({0x1C, 2, 120, 0})}), true, {{2, 25, Str("kw", 2)}}},
      {"extended header cut before its length", Cat({rec1, Bytes({0x1C, 2, 120, 0x80, 4, 0, 0})}), true,
       {{2, 25, Str("kw", 2)}}},
      {"extended length with the top bit set", Cat({rec1, Bytes({0x1C, 2, 120, 0x80, 4, 0x80, 0, 0, 0, 'a'})}),
       true, {{2, 25, Str("kw", 2)}}},
      {"negative extended length counts as its size", Cat({Bytes({0x1C, 2, 120, 0x80, 4, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})}),
       true, {{2, 120, Str("a", 1)}}},
      {"a stray byte ends the records", Cat({rec1, Bytes({0}), rec2}), true, {{2, 25, Str("kw", 2)}}},
      {"no record marker", Str("Adobe_CM\0\x01", 10), false, {}},
      {"Photoshop block without an IPTC resource", Cat({Str("Photoshop 3.0\0" "8BIM\x04\x25\0\0\0\0\0\x07", 26), rec1}),
       false, {}},
      {"IPTC resource after another one",
       Cat({Str("Photoshop 3.0\0" "8BIM\x03\xED\0\0\0\0\0\x07", 26), rec1, Bytes({0}),
            Str("8BIM\x04\x04\0\0\0\0\0\x08", 12), rec2}),
       true,
       {{2, 120, Str("abc", 3)}}},
      // A resource size whose bytes hold 0x1C (7 173 bytes) must not be taken for a record.
      {"0x1C inside the resource size",
       Cat({Str("Photoshop 3.0\0" "8BIM\x04\x04\0\0\0\0\x1C\x05", 26), rec1}), true, {{2, 25, Str("kw", 2)}}},
      {"named resource", Cat({Str("Photoshop 3.0\0" "8BIM\x04\x04\x03\x1C\x1C\x1C\0\0\0\x07", 28), rec1}), true,
       {{2, 25, Str("kw", 2)}}},
      {"Photoshop header cut short", Str("Photoshop 3.", 12), false, {}},
      // Another resource whose data holds the IPTC signature and a record: the
      // blocks are walked, so only the real IPTC resource is read.
      {"IPTC signature inside another resource's data",
       Cat({Str("Photoshop 3.0\0" "8BIM\x04\x25\0\0\0\0\0\x13", 26), Str("8BIM\x04\x04\0\0\0\0\0\x07", 12), rec1,
            Bytes({0}), Str("8BIM\x04\x04\0\0\0\0\0\x08", 12), rec2}),
       true,
       {{2, 120, Str("abc", 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEIPTCInfoList l;
    l.AddRecord(9, 9, 1, "z");  // replaced by the parse
    EXPECT_EQ(l.LoadFromStandardBuffer(c.block.data(), static_cast<int64_t>(c.block.size())), c.result);
    // The flag is cleared even when the block holds no record, unlike the empty block below.
    EXPECT_FALSE(l.UserChanged);
    // Where the parse fails, the expected list is empty, so the record added above must be gone in
    // that case too.
    EXPECT_EQ(Records(l), c.records) << Describe(Records(l));
  }
  TIEIPTCInfoList l;
  EXPECT_FALSE(l.LoadFromStandardBuffer("", 0));
  EXPECT_TRUE(l.UserChanged);  // an empty block is no successful parse
}

TEST(IPTCInfoList, AssignCopiesRecords) {
  TIEIPTCInfoList a, b;
  a.AddRecord(2, 25, 3, "one");
  a.AddRecord(1, 90, 3, "\x1B%G");
  const Bytes block = Save(a, true);
  // Loading first leaves b with a false flag, so the change made by Assign can be seen.
  b.LoadFromStandardBuffer(block.data(), static_cast<int64_t>(block.size()));
  // A null source is ignored: neither the flag nor the records change.
  b.Assign(nullptr);
  EXPECT_FALSE(b.UserChanged);
  b.Assign(&a);
  EXPECT_TRUE(b.UserChanged);
  EXPECT_EQ(Records(b), Records(a));
  // The buffers must differ, or changing or freeing one list would affect the other.
  EXPECT_NE(b.Buffer(0), a.Buffer(0));
  // A negative length is refused with -1 and adds nothing.
  EXPECT_EQ(b.AddRecord(2, 5, -1, "x"), -1);
  EXPECT_EQ(b.Count(), 2);
  EXPECT_THROW(b.GetDataSet(2), EListError);
}

namespace {

const char* const kIptcFiles[] = {"iptc.jpg", "iptc_roundUp.jpg", "xmp_test.jpg", "app13-multiple.jpg", "app13.jpg",
                                  "photoshop-200dpi.jpg"};

}  // namespace

TEST(IPTCInfoList, RealBlocksMatchExiv2) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  if (!markers_test::HaveExiv2()) LUMARIS_MISSING() << "exiv2 not installed";
  for (const char* name : kIptcFiles) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const Bytes jpeg = markers_test::ReadFile(path);
    // 0xED is the marker byte of APP13.
    const auto app13 = markers_test::PayloadsOf(jpeg, 0xED);
    ASSERT_FALSE(app13.empty());
    if (std::string(name) == "app13-multiple.jpg") {
      EXPECT_EQ(app13[0].size(), 65504u);
    }

    TIEIPTCInfoList l;
    // Only the first APP13 payload is parsed, also for the file that has several.
    const bool ok = l.LoadFromStandardBuffer(app13[0].data(), static_cast<int64_t>(app13[0].size()));
    const auto expected = markers_test::Exiv2Iptc(path);
    // When exiv2 lists nothing, the load must report false as well.
    EXPECT_EQ(ok, !expected.empty());
    // The zone is added to our side only, since exiv2 has already put it in its listing.
    EXPECT_EQ(AsExiv2Lists(Records(l)), expected) << "ours:\n" << Describe(Records(l)) << "exiv2:\n" << Describe(expected);
    if (expected.empty()) continue;

    // Rebuilt with the header and put in place of the first APP13: exiv2 reads the same records.
    const Bytes block = Save(l, true);
    // The length field of a JPEG segment has 16 bits, so a larger block could not be put back as
    // one segment.
    ASSERT_LE(block.size(), static_cast<size_t>(IEMaxMarkerPayload));
    const auto segs = markers_test::JpegSegments(jpeg);
    // The iterator is dereferenced below without an end check; it relies on the APP13 payload
    // found above.
    const auto seg = std::find_if(segs.begin(), segs.end(), [](auto& s) { return s.type == 0xED; });
    markers_test::TempCopy copy(markers_test::ReplaceSegment(jpeg, *seg, block.data(), block.size()));
    ASSERT_FALSE(copy.Path().empty());
    // The comparison is with the listing of the original file, so a record lost or altered by
    // either the load or the save shows up.
    EXPECT_EQ(markers_test::Exiv2Iptc(copy.Path()), expected);
  }
}

TEST(IPTCInfoList, KeywordsAddedByExiv2ReadAsTwoRecords) {
  LUMARIS_TESTIMAGE(path, "pillow/xmp_padded.jpg");
  if (!markers_test::HaveExiv2()) LUMARIS_MISSING() << "exiv2 not installed";
  markers_test::TempCopy copy(markers_test::ReadFile(path));
  ASSERT_FALSE(copy.Path().empty());
  // Starting at -1 makes the check below fail if the run never sets a status.
  int status = -1;
  markers_test::RunExiv2("-M\"add Iptc.Application2.Keywords String a\" -M\"add Iptc.Application2.Keywords String b\"",
                         copy.Path(), &status);
  ASSERT_EQ(status, 0);
  const auto app13 = markers_test::PayloadsOf(markers_test::ReadFile(copy.Path()), 0xED);
  ASSERT_EQ(app13.size(), 1u);
  TIEIPTCInfoList l;
  ASSERT_TRUE(l.LoadFromStandardBuffer(app13[0].data(), static_cast<int64_t>(app13[0].size())));
  std::vector<IptcRecord> keywords;
  // The file may hold other records, so only 2:25 is picked out. Equal dataset numbers must stay
  // separate records, in the order they were added.
  for (const IptcRecord& r : Records(l))
    if (r.record == 2 && r.dataset == 25) keywords.push_back(r);
  EXPECT_EQ(keywords, (std::vector<IptcRecord>{{2, 25, Str("a", 1)}, {2, 25, Str("b", 1)}}));
  EXPECT_EQ(AsExiv2Lists(Records(l)), markers_test::Exiv2Iptc(copy.Path()));
}

// Every prefix of a real block parses to the records that end before the cut.
TEST(IPTCInfoList, TruncatedBlocksKeepEarlierRecords) {
  LUMARIS_TESTIMAGE(path, "pillow/xmp_test.jpg");
  const auto app13 = markers_test::PayloadsOf(markers_test::ReadFile(path), 0xED);
  ASSERT_FALSE(app13.empty());
  const Bytes& full = app13[0];
  TIEIPTCInfoList whole;
  ASSERT_TRUE(whole.LoadFromStandardBuffer(full.data(), static_cast<int64_t>(full.size())));
  const auto all = Records(whole);
  ASSERT_EQ(all.size(), 6u);

  // Where each record ends: the records follow the resource's 12-byte header.
  const uint8_t res[] = {'8', 'B', 'I', 'M', 4, 4};
  const auto at = std::search(full.begin(), full.end(), std::begin(res), std::end(res));
  ASSERT_NE(at, full.end());
  std::vector<size_t> ends;
  // The 12 bytes are 8BIM, the id, an empty two-byte name and the size; a resource with a name
  // would need a larger offset.
  size_t p = static_cast<size_t>(at - full.begin()) + 12;
  for (const IptcRecord& r : all) {
    // Guards the walk: if a record had an extended header, the five bytes added below would be too
    // few and the next marker check would fail.
    ASSERT_EQ(full[p], 0x1C);
    p += 5 + r.value.size();
    ends.push_back(p);
  }

  // Both ends are included: the empty prefix gives no record, the full length gives all six.
  for (size_t n = 0; n <= full.size(); ++n) {
    std::vector<uint8_t> prefix(full.begin(), full.begin() + n);  // exact size, so ASan sees any overread
    TIEIPTCInfoList l;
    const bool ok = l.LoadFromStandardBuffer(prefix.data(), static_cast<int64_t>(n));
    size_t expect = 0;
    while (expect < ends.size() && ends[expect] <= n) ++expect;
    ASSERT_EQ(static_cast<size_t>(l.Count()), expect) << "prefix " << n;
    EXPECT_EQ(ok, expect > 0) << "prefix " << n;
    const auto got = Records(l);
    // This form of std::equal has no end for the second range, so it relies on the count having
    // been checked first.
    ASSERT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "prefix " << n;
  }
}

}  // namespace test_iptc
