// The DICOM tag list: what AddTag keeps, who owns the value blocks, and copies.
// Meant to run under AddressSanitizer and LeakSanitizer as well.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/iedicomtags.h"
#include "platform/base/exceptions.h"

namespace {

// A value block as the DICOM reader hands it over: the value and a closing zero.
std::vector<uint8_t> Block(const std::string& v) {
  std::vector<uint8_t> b(v.begin(), v.end());
  b.push_back(0);
  return b;
}

}  // namespace

TEST(DICOMTags, AddTagTable) {
  struct Case {
    const char* name;
    int64_t length;
    std::vector<uint8_t> data;
    std::string vr;
    char vr0, vr1;
    int64_t storedLength;
    std::string stored;  // value bytes kept, "" with no block
    bool hasData;
  } cases[] = {
      {"two-letter VR", 8, Block("SMITH^J "), "PN", 'P', 'N', 8, "SMITH^J ", true},
      {"empty VR", 2, Block("ab"), "", 0, 0, 2, "ab", true},
      {"one-letter VR", 2, Block("ab"), "P", 0, 0, 2, "ab", true},
      {"three-letter VR", 2, Block("ab"), "PNX", 0, 0, 2, "ab", true},
      {"length -1 keeps no data", -1, Block("lost"), "OB", 'O', 'B', 0, "", false},
      {"negative length, no block", -5, {}, "OB", 'O', 'B', 0, "", false},
      {"no block", 0, {}, "SQ", 'S', 'Q', 0, "", false},
      {"undefined length 0xFFFFFFFF with a short block", 0xFFFFFFFFll, Block("abc"), "UN", 'U', 'N', 4,
       std::string("abc\0", 4), true},
      {"block without its closing zero", 3, {'x', 'y', 'z'}, "LO", 'L', 'O', 3, "xyz", true},
      {"block shorter than the length", 10, {'x', 'y'}, "LO", 'L', 'O', 2, "xy", true},
  };
  TIEDICOMTags tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int i = tags.AddTag(0x0010, 0x0010, c.length, c.data, c.vr);
    ASSERT_EQ(i, tags.Count() - 1);
    const TIEDICOMTag& t = tags.GetTag(i);
    EXPECT_EQ(t.Group, 0x0010);
    EXPECT_EQ(t.Element, 0x0010);
    EXPECT_EQ(t.VR[0], c.vr0);
    EXPECT_EQ(t.VR[1], c.vr1);
    EXPECT_EQ(t.Length, c.storedLength);
    EXPECT_EQ(!t.Data.empty(), c.hasData);
    if (c.hasData) {
      ASSERT_EQ(static_cast<int64_t>(t.Data.size()), t.Length + 1);
      EXPECT_EQ(std::string(t.Data.begin(), t.Data.end() - 1), c.stored);
      EXPECT_EQ(t.Data.back(), 0);
    }
  }
  EXPECT_THROW(tags.GetTag(tags.Count()), EListError);
  tags.Clear();
  EXPECT_EQ(tags.Count(), 0);
}

TEST(DICOMTags, AssignGivesIndependentBlocks) {
  TIEDICOMTags a;
  a.AddTag(0x0008, 0x0060, 2, Block("MR"), "CS");
  a.AddTag(0x7FE0, 0x0010, -1, Block("gone"), "OW");
  a.AddTag(0x0008, 0x0005, 0, Block(""), "CS");  // a zero-length value keeps its 1-byte block
  EXPECT_EQ(a.GetTag(2).Data.size(), 1u);

  TIEDICOMTags b;
  b.AddTag(1, 1, 3, Block("old"), "XX");
  b.Assign(&a);
  b.Assign(nullptr);  // no source: nothing happens
  ASSERT_EQ(b.Count(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetTag(0).Data.data())), "MR");
  EXPECT_NE(b.GetTag(0).Data.data(), a.GetTag(0).Data.data());
  EXPECT_EQ(b.GetTag(0).VR[0], 'C');
  EXPECT_TRUE(b.GetTag(1).Data.empty());
  EXPECT_EQ(b.GetTag(1).Length, 0);
  EXPECT_TRUE(b.GetTag(2).Data.empty());  // length 0: the copy gets no block
  EXPECT_EQ(b.GetTag(2).Group, 0x0008);

  a.Clear();  // the copy outlives its source
  EXPECT_EQ(b.GetTag(0).Data[1], 'R');
}
