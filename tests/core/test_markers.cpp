// The JPEG marker list: refusal of payloads one segment cannot hold, copies, and
// the order markers are written in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/ieexifheader.h"
#include "core/iemarkers.h"
#include "tests/common/testimages.h"
#include "tests/core/test_markers_jpeg.h"

using markers_test::Bytes;

namespace test_markers {

namespace {

// Checks a JPEG marker list through its public calls, then the test for an EXIF identifier. The
// small builders make payloads, Fill loads them with AddMarker, the test sorts or edits the list,
// and Contents copies it back out as type and byte pairs to compare with the expected order. One
// test takes its markers from a real JPEG file and shuffles them, so the order in that file serves
// as the expected result. Each test works on lists of its own.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "ICC_PROFILE", 0, sequence number, chunk count, then one byte of profile data.
Bytes IccChunk(uint8_t seq, size_t size = 15) {
  // The length is given explicitly, so exactly the 11 characters go in. The zero then sits at
  // index 11, the sequence number at 12 and the chunk count at 13, a 14-byte header.
  Bytes b = Text(std::string("ICC_PROFILE", 11));
  b.push_back(0);
  b.push_back(seq);
  b.push_back(9);
  // The first resize pads with 0x55 and never cuts into the header; the second cuts to the wanted
  // size. Size 15 gives the header and one data byte, while size 13 loses the chunk count but
  // keeps the sequence number as its last byte.
  b.resize(std::max<size_t>(size, 14), 0x55);
  b.resize(size);
  return b;
}

Bytes ExifPayload() {
  Bytes b = Text("Exif");
  // After the two zeros comes a little-endian TIFF header: "II", 42, and 8 as the offset of the
  // first directory.
  b.insert(b.end(), {0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0});
  return b;
}

Bytes XmpPayload() {
  Bytes b = Text("http://ns.adobe.com/xap/1.0/");
  b.push_back(0);
  const Bytes t = Text("<x:xmpmeta/>");
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

struct M {
  uint8_t type;
  Bytes data;
};

// ASSERT_TRUE leaves only this function, so after a refused marker the calling test still runs on,
// with a shorter list.
void Fill(TIEMarkerList& l, const std::vector<M>& ms) {
  for (const M& m : ms) ASSERT_TRUE(l.AddMarker(m.type, m.data.data(), static_cast<int64_t>(m.data.size())));
}

std::vector<M> Contents(const TIEMarkerList& l) {
  std::vector<M> r;
  for (int i = 0; i < l.Count(); ++i)
    r.push_back({l.MarkerType(i), Bytes(l.MarkerData(i), l.MarkerData(i) + l.MarkerLength(i))});
  return r;
}

}  // namespace

TEST(MarkerList, SortTable) {
  const Bytes icc1 = IccChunk(1), icc2 = IccChunk(2);
  const Bytes exif = ExifPayload(), xmp = XmpPayload();
  // 13-byte APP2 payloads are too short to be ICC chunks: they compare as equal,
  // and stay in the order the quicksort leaves equal keys in.
  const Bytes s1 = IccChunk(1, 13), s2 = IccChunk(2, 13), s3 = IccChunk(3, 13);
  const Bytes com = Text("comment");
  const Bytes exifLike = Text("Exif");  // no zero byte: not the EXIF identifier
  // The expected order of equal keys is pinned too: s3, s1, s2 must come out as s2, s1, s3, so a
  // stable sort would fail that case.
  struct Case {
    const char* name;
    std::vector<M> in;
    std::vector<M> out;
  } cases[] = {
      {"icc chunks, xmp and exif",
       {{0xE2, icc2}, {0xE1, xmp}, {0xE2, icc1}, {0xE1, exif}},
       {{0xE1, exif}, {0xE1, xmp}, {0xE2, icc1}, {0xE2, icc2}}},
      {"13-byte app2 among other types",
       {{0xFE, com}, {0xE2, s1}, {0xE0, com}},
       {{0xE0, com}, {0xE2, s1}, {0xFE, com}}},
      {"13-byte app2 chunks sort by type only",
       {{0xE2, s3}, {0xE2, s1}, {0xE2, s2}},
       {{0xE2, s2}, {0xE2, s1}, {0xE2, s3}}},
      {"exif already first", {{0xE1, exif}, {0xE1, xmp}}, {{0xE1, exif}, {0xE1, xmp}}},
      {"single app1 last", {{0xE1, xmp}, {0xE0, com}}, {{0xE0, com}, {0xE1, xmp}}},
      {"'Exif' without zero is not moved first",
       {{0xE1, exifLike}, {0xE1, xmp}},
       {{0xE1, xmp}, {0xE1, exifLike}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEMarkerList l;
    Fill(l, c.in);
    l.Sort();
    const auto got = Contents(l);
    // Fatal on purpose, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.out[i].type) << "at " << i;
      EXPECT_EQ(got[i].data, c.out[i].data) << "at " << i;
    }
  }
}

TEST(MarkerList, SortPutsRealIccChunksInSequence) {
  LUMARIS_TESTIMAGE(path, "pillow/icc_profile_big.jpg");
  const Bytes jpeg = markers_test::ReadFile(path);
  std::vector<M> ms;
  for (auto& s : markers_test::JpegSegments(jpeg))
    if (s.type >= 0xE0 && s.type <= 0xEF) ms.push_back({s.type, s.payload});
  ASSERT_EQ(ms.size(), 8u);  // APP0 and seven ICC chunks of up to 65533 bytes
  const std::vector<M> original = ms;
  std::mt19937 rng(12345);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(ms.begin(), ms.end(), rng);
    TIEMarkerList l;
    Fill(l, ms);
    l.Sort();
    const auto got = Contents(l);
    ASSERT_EQ(got.size(), original.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, original[i].type) << "round " << round << " at " << i;
      // Compared as a plain bool, so a failure names the round and index without printing payload
      // bytes.
      EXPECT_TRUE(got[i].data == original[i].data) << "round " << round << " at " << i;
    }
  }
}

TEST(MarkerList, RefusesPayloadsOneSegmentCannotHold) {
  const Bytes big(70000, 0xAB);
  TIEMarkerList l;
  ASSERT_TRUE(l.AddMarker(0xFE, "hi", 2));
  // The segment's 16-bit length counts its own two bytes, which leaves 65535 - 2 = 65533 for the
  // payload.
  EXPECT_TRUE(l.AddMarker(0xE1, big.data(), 65533));
  EXPECT_EQ(l.MarkerLength(1), 65533);
  for (int64_t n : {int64_t(65534), int64_t(70000), int64_t(-1)}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(l.AddMarker(0xE1, big.data(), n));
    // SetMarker takes the length before the data, the reverse of AddMarker. A refusal must leave
    // the old marker 0 in place.
    EXPECT_FALSE(l.SetMarker(0, 0xE1, n, big.data()));
    ASSERT_EQ(l.Count(), 2);
    EXPECT_EQ(l.MarkerType(0), 0xFE);
    EXPECT_EQ(l.MarkerLength(0), 2);
    EXPECT_EQ(std::memcmp(l.MarkerData(0), "hi", 2), 0);
  }
  EXPECT_TRUE(l.SetMarker(0, 0xED, 65533, big.data()));
  EXPECT_EQ(l.MarkerType(0), 0xED);
  EXPECT_EQ(l.MarkerLength(0), 65533);
  EXPECT_TRUE(l.AddMarker(0xE0, nullptr, 0));
  EXPECT_EQ(l.MarkerLength(2), 0);
}

TEST(MarkerList, EditAndAssign) {
  TIEMarkerList a;
  Fill(a, {{0xE0, Text("JFIF")}, {0xFE, Text("one")}, {0xFE, Text("two")}});
  EXPECT_EQ(a.IndexOf(0xFE), 1);
  EXPECT_EQ(a.IndexOf(0xE1), -1);

  TIEMarkerList b;
  // Gives b a marker of its own, so the count of 3 below shows that Assign replaces the content
  // and does not append.
  b.AddMarker(0xE5, "x", 1);
  b.Assign(&a);
  b.Assign(nullptr);  // no source: nothing happens
  ASSERT_EQ(b.Count(), 3);
  b.MarkerData(1)[0] = 'O';  // the copy is independent of its source
  EXPECT_EQ(a.MarkerData(1)[0], 'o');

  b.DeleteMarker(0);
  EXPECT_EQ(b.Count(), 2);
  EXPECT_EQ(b.MarkerType(0), 0xFE);
  EXPECT_EQ(Bytes(b.MarkerData(1), b.MarkerData(1) + b.MarkerLength(1)), Text("two"));
  // Two markers are left at indexes 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(b.DeleteMarker(2), EListError);
  EXPECT_THROW(b.MarkerType(-1), EListError);
  EXPECT_THROW(b.SetMarker(5, 0xE1, 1, "x"), EListError);
  b.Clear();
  EXPECT_EQ(b.Count(), 0);
}

TEST(ExifHeader, NeedsTheFiveIdentifierBytes) {
  // Five bytes decide the answer: the four letters in this exact case and one zero. Length 5 is
  // therefore enough and 4 is not.
  const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I'};
  const uint8_t noZero[] = {'E', 'x', 'i', 'f', 'X', 0};
  const uint8_t other[] = {'e', 'x', 'i', 'f', 0, 0};
  struct Case {
    const uint8_t* data;
    int64_t len;
    bool expect;
  } cases[] = {
      {exif, 8, true}, {exif, 5, true},     {exif, 4, false},   {exif, 0, false},
      {noZero, 6, false}, {other, 6, false}, {nullptr, 10, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IEIsExifHeader(c.data, c.len), c.expect) << c.len;
}

}  // namespace test_markers
