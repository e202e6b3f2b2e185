// TIFF directory layer: the getters in both byte orders against tiffdump, IFD
// chains (counts, loops), hostile counts and offsets, every prefix of a file.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/tiffdir.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/tiff_builder.h"

namespace test_tiffdir {

namespace {

// A memory stream over bytes, with the TIFF header at `base`.
struct Mem {
  TMemoryStream s;
  // The prefix goes in front of the TIFF bytes, so the header then sits at prefix.size() and a
  // caller must pass that number as base to OpenPage. Empty input leaves the stream empty, which
  // the prefix test relies on for n = 0.
  explicit Mem(const std::string& bytes, const std::string& prefix = "") {
    std::string all = prefix + bytes;
    if (!all.empty()) s.Write(all.data(), int64_t(all.size()));
    s.SetPosition(0);
  }
};

// Opens the directory of page `page` of a TIFF held in `m`.
bool OpenPage(Mem& m, int page, TIFFDirectory& d, int& count, int64_t base = 0) {
  uint8_t h[8] = {0};
  m.s.SetPosition(base);
  if (m.s.Read(h, 8) != 8) return false;
  d.IsIntel = h[0] == 'I';
  d.Stream = &m.s;
  d.BaseOffset = base;
  // The offset is put together byte by byte, so the result doesn't depend on the host's byte
  // order. The top byte is cast before the shift because a value such as 0xF0 shifted by 24 would
  // overflow a signed int.
  const uint32_t first = d.IsIntel ? (h[4] | h[5] << 8 | h[6] << 16 | uint32_t(h[7]) << 24)
                                   : (uint32_t(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7]);
  return TIFFReadIFD(page, first, d, count);
}

// The hand-built IFD of the getter table, in one byte order.
std::string GetterFixture(bool intel) {
  TiffBuilder b(intel);
  // Values of up to 4 bytes sit in the entry itself, longer ones at an offset, and the table has
  // both kinds. The numerator 3000000000 is above the signed 32-bit range, so reading it as signed
  // would turn 300 into a negative number. The text of tag 40091 is UTF-16 with the low byte first
  // in both byte orders.
  b.Ifd()
      .Short(256, {5})
      .Short(530, {2, 1})
      .Byte(1001, {0x7F})
      .Byte(1002, {1, 2, 3, 250})
      .Long(1003, {123456789})
      .Long(1004, {7, 8, 4000000000u})
      .Field(282, 5, {3000000000u, 10000000})
      .Field(1005, 10, {uint64_t(uint32_t(-3)), 4})
      .Ascii(1006, std::string("ab\0", 3))
      .Ascii(1007, std::string("nineteen characters\0", 20))
      .Bytes(40091, 1, std::string("T\0i\0t\0\xe9\0\0\0", 10))
      .Bytes(1008, 7, std::string("\x01\x02\x03\x04\x05", 5))
      .Field(330, 13, {4242})
      .Field(1009, 8, {uint64_t(uint16_t(-5))});
  return b.Build();
}

TEST(TiffDir, GettersInBothByteOrders) {
  for (bool intel : {true, false}) {
    SCOPED_TRACE(intel ? "II" : "MM");
    Mem m(GetterFixture(intel));
    TIFFDirectory d;
    int count = 0;
    ASSERT_TRUE(OpenPage(m, 0, d, count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(d.EntryCount, 14);
    // SHORT of count 1 (00 05 00 00 in big-endian) and YCbCr subsampling 2, 1.
    EXPECT_EQ(TIFFGetTagInt(d, 256, -1), 5);
    // Reads by entry index instead of by tag. The big-endian bytes 00 05 00 00 taken as one LONG
    // would give 327680, so a result of 5 shows that the type decides how the value field is read.
    EXPECT_EQ(TIFFEntryValue(d, TIFFFindTag(256, d)), 5u);
    EXPECT_EQ(TIFFGetTagIntAt(d, 530, 0, -1), 2);
    EXPECT_EQ(TIFFGetTagIntAt(d, 530, 1, -1), 1);
    // Index 2 is one past the two values, so the default comes back.
    EXPECT_EQ(TIFFGetTagIntAt(d, 530, 2, -1), -1);
    EXPECT_EQ(TIFFGetTagInt(d, 530, -1), 2);
    // BYTE of count 1 and 4.
    EXPECT_EQ(TIFFGetTagInt(d, 1001, -1), 0x7F);
    std::vector<uint32_t> a;
    EXPECT_EQ(TIFFGetTagArray(d, a, 1002), 4);
    EXPECT_EQ(a, (std::vector<uint32_t>{1, 2, 3, 250}));
    // LONG of count 1 (inline, also through the n-th getter) and 3 (at an offset).
    EXPECT_EQ(TIFFGetTagInt(d, 1003, -1), 123456789);
    EXPECT_EQ(TIFFGetTagIntAt(d, 1003, 0, -1), 123456789);
    EXPECT_EQ(TIFFGetTagArray(d, a, 1004), 3);
    EXPECT_EQ(a, (std::vector<uint32_t>{7, 8, 4000000000u}));
    // 4000000000 doesn't fit a signed 32-bit integer, so this also checks that the getter returns
    // a wider type.
    EXPECT_EQ(TIFFGetTagIntAt(d, 1004, 2, -1), 4000000000ll);
    // RATIONAL is unsigned, SRATIONAL signed.
    EXPECT_DOUBLE_EQ(TIFFGetTagRational(d, 282, 0), 300.0);
    EXPECT_DOUBLE_EQ(TIFFGetTagRational(d, 1005, 0), -0.75);
    EXPECT_DOUBLE_EQ(TIFFGetTagRationalAt(d, 1005, 1, 9), 9.0);
    // ASCII inline (cut at zero) and at an offset.
    std::string s = "x";
    TIFFGetTagString(d, 1006, true, s);
    EXPECT_EQ(s, "ab");
    // With false as the third argument the terminating zero stays in the string, giving all 3
    // counted bytes; with true the text ends before it.
    TIFFGetTagString(d, 1006, false, s);
    EXPECT_EQ(s, std::string("ab\0", 3));
    EXPECT_EQ(TIFFGetTagInlineString(d, TIFFFindTag(1006, d)), std::string("ab\0", 3));
    TIFFGetTagString(d, 1007, true, s);
    EXPECT_EQ(s, "nineteen characters");
    // s still holds the previous text here, so the empty result shows that an absent tag clears
    // the string.
    TIFFGetTagString(d, 9999, true, s);
    EXPECT_EQ(s, "");
    // Wide text and UNDEFINED.
    std::u16string w;
    TIFFGetTagWideString(d, 40091, w);
    // The 10 bytes are five UTF-16 units, and the last one, a zero, is not part of the result.
    EXPECT_EQ(w, u"Tit\u00e9");
    EXPECT_EQ(TIFFWideToUTF8(w), "Tit\xc3\xa9");
    std::vector<uint8_t> raw;
    EXPECT_TRUE(TIFFGetTagRaw(d, 1008, raw));
    EXPECT_EQ(raw, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The raw getter isn't limited to UNDEFINED: for ASCII it returns the stored bytes with the
    // zero included, hence 3.
    EXPECT_TRUE(TIFFGetTagRaw(d, 1006, raw));
    EXPECT_EQ(raw.size(), 3u);
    EXPECT_FALSE(TIFFGetTagRaw(d, 9999, raw));
    // Type 13 (IFD) is a LONG; SSHORT is signed.
    EXPECT_EQ(TIFFGetTagIntAt(d, 330, 0, -1), 4242);
    // Stored as 0xFFFB, which would read as 65531 without sign extension.
    EXPECT_EQ(TIFFGetTagInt(d, 1009, 0), -5);
    // Absent tags give the default.
    EXPECT_EQ(TIFFGetTagInt(d, 9999, -7), -7);
    EXPECT_EQ(TIFFGetTagIntAt(d, 9999, 0, -7), -7);
    EXPECT_DOUBLE_EQ(TIFFGetTagRational(d, 9999, 1.5), 1.5);
    EXPECT_EQ(TIFFGetTagArray(d, a, 9999), 0);
  }
}

// One IFD line of tiffdump: tag, type, count, the values between < and >.
struct DumpLine {
  int tag = 0, type = 0;
  int64_t count = 0;
  std::string values;
};

// Runs tiffdump and keeps the lines that belong to the IFD with index ifd. Lines that don't have
// the expected shape are dropped, so callers have to check that the result isn't empty.
std::vector<DumpLine> TiffDump(const std::string& file, int ifd) {
  std::vector<DumpLine> out;
  // The -m option raises the number of values tiffdump prints per tag; at its default, long arrays
  // would be cut short and couldn't be compared.
  std::istringstream in(CaptureOutput("tiffdump -m 100000 " + ShellQuote(file) + " 2>/dev/null"));
  std::string line;
  // Starts at -1 so that the first "Directory" line makes it 0, and the file header lines before
  // it match no IFD.
  int current = -1;
  while (std::getline(in, line)) {
    if (line.rfind("Directory ", 0) == 0) {
      ++current;
      continue;
    }
    if (current != ifd) continue;
    // "Name (273) LONG (4) 7<8 8072 ...>"
    const size_t p1 = line.find(" ("), p2 = line.find(") ");
    if (p1 == std::string::npos || p2 == std::string::npos) continue;
    DumpLine d;
    // Known tags: "Name (273) ..."; others: "1001 (0x3e9) ...".
    d.tag = std::isdigit(static_cast<unsigned char>(line[0])) ? std::atoi(line.c_str()) : std::atoi(line.c_str() + p1 + 2);
    // The search resumes at the end of the tag's parentheses, so it finds the type. In "LONG (4)
    // 7<8 8072" the type is 4, and the count 7 follows right after ") ", where atoll stops at the
    // "<".
    const size_t t1 = line.find(" (", p2), t2 = line.find(") ", t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    d.type = std::atoi(line.c_str() + t1 + 2);
    d.count = std::atoll(line.c_str() + t2 + 2);
    // The last ">" is used because an ASCII value may contain that character itself.
    const size_t lt = line.find('<', t2), gt = line.rfind('>');
    if (lt == std::string::npos || gt == std::string::npos || gt < lt) continue;
    d.values = line.substr(lt + 1, gt - lt - 1);
    out.push_back(d);
  }
  return out;
}

// Checks every entry of IFD `page` of `file` against tiffdump's values.
void CompareWithTiffDump(const std::string& file, int page) {
  SCOPED_TRACE(file);
  const auto lines = TiffDump(file, page);
  // Without this check a failed dump would leave the loop below with nothing to compare and the
  // test would pass.
  ASSERT_FALSE(lines.empty());
  Mem m(ReadFileBytes(file));
  TIFFDirectory d;
  int count = 0;
  ASSERT_TRUE(OpenPage(m, page, d, count));
  for (const DumpLine& l : lines) {
    SCOPED_TRACE("tag " + std::to_string(l.tag));
    ASSERT_GE(TIFFFindTag(uint16_t(l.tag), d), 0);
    std::istringstream vs(l.values);
    switch (l.type) {
      case 1: case 3: case 4: case 13: case 8: case 9: case 6: {
        std::vector<uint32_t> a;
        // Must be an ASSERT: the loop below indexes a up to l.count, and a shorter array would be
        // read past its end.
        ASSERT_EQ(TIFFGetTagArray(d, a, uint16_t(l.tag)), l.count);
        for (int64_t k = 0; k < l.count; ++k) {
          std::string word;
          vs >> word;
          const int64_t v = std::strtoll(word.c_str(), nullptr, 0);  // IFD offsets are printed in hex
          if (l.type == 1 || l.type == 3 || l.type == 4 || l.type == 13) {
            EXPECT_EQ(int64_t(a[k]), v) << k;
          } else {
            // The array holds uint32_t, in which a negative value can't compare equal, so the
            // signed types 6, 8 and 9 go through the n-th getter, which keeps the sign.
            EXPECT_EQ(TIFFGetTagIntAt(d, uint16_t(l.tag), k, 0), v) << k;
          }
        }
        break;
      }
      case 5: case 10: case 11: case 12:
        for (int64_t k = 0; k < l.count; ++k) {
          double v = 0;
          vs >> v;
          // tiffdump prints rounded decimals, so the tolerance grows with the value: for -0.75 it
          // is 0.0000085. The odd default makes a failed read stand out instead of passing for a
          // plausible 0.
          EXPECT_NEAR(TIFFGetTagRationalAt(d, uint16_t(l.tag), k, -12345), v, std::fabs(v) * 1e-5 + 1e-6) << k;
        }
        break;
      case 2:
        // Text that contains "..." may have been shortened by tiffdump, so it isn't compared.
        if (l.values.find("...") == std::string::npos) {
          std::string s;
          TIFFGetTagString(d, uint16_t(l.tag), false, s);
          std::string expect;
          for (size_t k = 0; k < l.values.size(); ++k) {
            // tiffdump shows a zero byte as the two characters \0. They are turned back into one
            // byte, so "ab\0" is compared as 3 bytes, the zero included.
            if (l.values[k] == '\\' && k + 1 < l.values.size() && l.values[k + 1] == '0') {
              expect.push_back('\0');
              ++k;
            } else {
              expect.push_back(l.values[k]);
            }
          }
          EXPECT_EQ(s, expect);
        }
        break;
      // For other types, UNDEFINED among them, the check ends with the tag being present in the
      // directory.
      default:
        break;
    }
  }
}

TEST(TiffDir, GettersEqualTiffDump) {
  if (!HaveTool("tiffdump") || !HaveTool("tiffcp")) LUMARIS_MISSING() << "libtiff tools missing";
  TempDir tmp;
  for (bool intel : {true, false}) {
    const std::string f = tmp.File(intel ? "ii.tif" : "mm.tif");
    WriteFileBytes(f, GetterFixture(intel));
    CompareWithTiffDump(f, 0);
  }
  const std::string dir = TestImagesDir();
  if (dir.empty()) LUMARIS_MISSING() << "test images folder (../shared/testimages) not found";
  // tiffcp writes the same image little-endian with -L and big-endian with -B, so one picture
  // exercises both byte orders.
  for (const char* order : {"-L", "-B"}) {
    const std::string f = tmp.File(std::string("hopper") + order + ".tif");
    ASSERT_EQ(RunTool("tiffcp " + std::string(order) + " " + ShellQuote(dir + "/pillow/hopper.tif") + " " +
                      ShellQuote(f)),
              0);
    CompareWithTiffDump(f, 0);
  }
  for (const char* name : {"ifd_tag_type.tiff", "child_ifd.tiff", "hopper.iccprofile.tif", "16bit.MM.deflate.tif"})
    CompareWithTiffDump(dir + "/pillow/" + name, 0);
}

// The number of IFDs tiffinfo lists.
int TiffInfoCount(const std::string& file) {
  const std::string out = CaptureOutput("tiffinfo " + ShellQuote(file) + " 2>/dev/null");
  int n = 0;
  for (size_t p = out.find("TIFF Directory at offset"); p != std::string::npos;
       p = out.find("TIFF Directory at offset", p + 1))
    ++n;
  return n;
}

TEST(TiffDir, ChainCountsEqualTiffInfo) {
  if (!HaveTool("tiffinfo") || !HaveTool("tiffcp")) LUMARIS_MISSING() << "libtiff tools missing";
  LUMARIS_TESTIMAGE(dir, "pillow");
  TempDir tmp;
  // A 100-page file: tiffcp of one small page a hundred times.
  const std::string one = tmp.File("one.tif"), hundred = tmp.File("hundred.tif");
  {
    TiffBuilder b(true);
    // The pixel data goes in first because its offset is needed as the strip offset, tag 273. Four
    // bytes are a 2 x 2 image at 8 bits, which matches the strip byte count in tag 279.
    const uint32_t px = b.Blob(std::string(4, '\x80'));
    b.Ifd().Short(256, {2}).Short(257, {2}).Short(258, {8}).Short(259, {1}).Short(262, {1}).Long(273, {px})
        .Short(277, {1}).Short(278, {2}).Long(279, {4});
    WriteFileBytes(one, b.Build());
  }
  std::string cmd = "tiffcp";
  for (int i = 0; i < 100; ++i) cmd += " " + ShellQuote(one);
  ASSERT_EQ(RunTool(cmd + " " + ShellQuote(hundred)), 0);
  for (const std::string& f : {dir + "/multipage.tiff", dir + "/g4-multi.tiff", hundred}) {
    SCOPED_TRACE(f);
    Mem m(ReadFileBytes(f));
    TIFFDirectory d;
    int count = -1;
    const int expect = TiffInfoCount(f);
    EXPECT_GT(expect, 0);
    // Pages count from 0, so the last one is expect - 1, and reaching it means walking the whole
    // chain.
    EXPECT_TRUE(OpenPage(m, expect - 1, d, count));
    EXPECT_EQ(count, expect);
    // A page beyond the count: false, the count still right.
    EXPECT_FALSE(OpenPage(m, expect, d, count));
    EXPECT_EQ(count, expect);
  }
}

TEST(TiffDir, LoopingChainsEndAtOnce) {
  // Built loops: the last IFD onto itself, and A -> B -> A.
  for (bool intel : {true, false}) {
    struct Case {
      int ifds;
      // One entry per IFD: -1 keeps the normal link, another number is the index of the IFD to
      // link to. So {-1, -1, 2} makes the third IFD point to itself and {-1, 0} makes the second
      // point back to the first.
      std::vector<int64_t> next;
      int expect;
    };
    for (const Case& c : {Case{1, {0}, 1}, Case{3, {-1, -1, 2}, 3}, Case{2, {-1, 0}, 2}, Case{3, {-1, -1, 0}, 3}}) {
      TiffBuilder b(intel);
      // The width doubles as a page label, 1 for the first IFD, so the check on tag 256 below
      // proves that the last page was opened.
      for (int i = 0; i < c.ifds; ++i) b.Ifd().Short(256, {uint64_t(i + 1)});
      Mem m(b.Build(c.next));
      TIFFDirectory d;
      int count = 0;
      // Page 99 doesn't exist, which forces a walk along the chain until it meets an IFD already
      // seen. Each IFD is counted once.
      EXPECT_FALSE(OpenPage(m, 99, d, count));
      EXPECT_EQ(count, c.expect);
      ASSERT_TRUE(OpenPage(m, c.ifds - 1, d, count));
      EXPECT_EQ(TIFFGetTagInt(d, 256, 0), c.ifds);
    }
  }
  const std::string dir = TestImagesDir();
  if (dir.empty()) LUMARIS_MISSING() << "test images folder (../shared/testimages) not found";
  for (auto [name, expect] : std::vector<std::pair<std::string, int>>{{"multipage_single_frame_loop.tiff", 1},
                                                                       {"multipage_multiple_frame_loop.tiff", 2}}) {
    SCOPED_TRACE(name);
    Mem m(ReadFileBytes(dir + "/pillow/" + name));
    TIFFDirectory d;
    int count = 0;
    // The return value is left out on purpose of the check; what matters is that the walk ends
    // with the right count.
    OpenPage(m, 1000, d, count);
    EXPECT_EQ(count, expect);
  }
}

TEST(TiffDir, HostileCountsReadAsAbsentOrCut) {
  for (bool intel : {true, false}) {
    SCOPED_TRACE(intel ? "II" : "MM");
    TiffBuilder b(intel);
    // RawEntry takes tag, type, count and the raw value field, with no data behind it. For tag
    // 1000, 0x20000000 doubles of 8 bytes make exactly 2^32 bytes, which becomes 0 in 32-bit
    // arithmetic, so a size check done in 32 bits would let it through.
    b.Ifd()
        .Short(256, {4})
        .RawEntry(34675, 7, 0xFFFFFFFFu, 8)       // ICC profile of 4 GB in a tiny file
        .RawEntry(273, 4, 1000, 100)              // array whose data pass the end
        .RawEntry(270, 2, 0x7FFFFFFF, 0xFFFFFFF0)  // text near the 32-bit limit
        .RawEntry(282, 5, 1, 0xFFFFFFFC)          // rational at an offset near 0xFFFFFFFF
        .RawEntry(40091, 1, 64, 0xFFFFFFFF)       // wide text past the end
        .RawEntry(1000, 12, 0x20000000, 16);      // 4 GB of doubles
    std::string file = b.Build();
    ASSERT_LT(file.size(), 200u);
    Mem m(file);
    TIFFDirectory d;
    int count = 0;
    ASSERT_TRUE(OpenPage(m, 0, d, count));
    // The outputs start out non-empty, so the checks can tell a cleared result from one that was
    // never touched.
    std::vector<uint8_t> raw{1};
    EXPECT_FALSE(TIFFGetTagRaw(d, 34675, raw));
    EXPECT_TRUE(raw.empty());
    std::vector<uint32_t> a{1};
    EXPECT_EQ(TIFFGetTagArray(d, a, 273), 0);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(TIFFGetTagIntAt(d, 273, 5, -1), -1);
    std::string s = "keep";
    TIFFGetTagString(d, 270, true, s);
    EXPECT_EQ(s, "keep");  // over the text limit: unchanged
    EXPECT_DOUBLE_EQ(TIFFGetTagRational(d, 282, 72), 72);
    std::u16string w = u"x";
    TIFFGetTagWideString(d, 40091, w);
    EXPECT_TRUE(w.empty());
    // Element 3 would lie at 16 + 3 * 8 = 40, inside the file, yet the default is expected: the
    // entry is refused because its data as a whole pass the end.
    EXPECT_DOUBLE_EQ(TIFFGetTagRationalAt(d, 1000, 3, -1), -1);
    // The one sound entry still reads correctly among the bad ones.
    EXPECT_EQ(TIFFGetTagInt(d, 256, 0), 4);
  }
  // An entry count that runs past the end keeps the whole entries there.
  for (bool intel : {true, false}) {
    TiffBuilder b(intel);
    b.Ifd().Short(256, {11}).Short(257, {22}).Short(258, {8});
    std::string file = b.Build();
    file.resize(file.size() - 4 - 6);  // the next offset and half of the last entry
    Mem m(file);
    TIFFDirectory d;
    int count = 0;
    ASSERT_TRUE(OpenPage(m, 0, d, count));
    EXPECT_EQ(count, 1);
    // The count field still says 3, but only two whole 12-byte entries remain, so EntryCount must
    // reflect what was read. The half entry, tag 258, then counts as absent.
    EXPECT_EQ(d.EntryCount, 2);
    EXPECT_EQ(TIFFGetTagInt(d, 257, 0), 22);
    EXPECT_EQ(TIFFGetTagInt(d, 258, -1), -1);
  }
  // A first IFD offset near 0xFFFFFFFF.
  TiffBuilder b(true);
  std::string file = b.Build();
  // Bytes 4 to 7 of the header hold the first IFD offset; in little-endian order these give
  // 0xFFFFFFF0.
  file.replace(4, 4, std::string("\xF0\xFF\xFF\xFF", 4));
  Mem m(file);
  TIFFDirectory d;
  // Starts at 5 to show that a failed open sets the count to 0 instead of leaving it alone.
  int count = 5;
  EXPECT_FALSE(OpenPage(m, 0, d, count));
  EXPECT_EQ(count, 0);
}

TEST(TiffDir, BaseOffsetInsideTheStream) {
  for (bool intel : {true, false}) {
    // Offsets in a TIFF count from its header, here at 37. A getter that forgot BaseOffset would
    // land 37 bytes too early, so the tags read below are ones whose data lie at an offset.
    Mem m(GetterFixture(intel), std::string(37, 'z'));
    TIFFDirectory d;
    int count = 0;
    ASSERT_TRUE(OpenPage(m, 0, d, count, 37));
    std::vector<uint32_t> a;
    EXPECT_EQ(TIFFGetTagArray(d, a, 1004), 3);
    EXPECT_EQ(a[2], 4000000000u);
    std::string s;
    TIFFGetTagString(d, 1007, true, s);
    EXPECT_EQ(s, "nineteen characters");
  }
}

// Every prefix of a little- and a big-endian file reads without fault: whatever
// is read lies inside the prefix, and the full file reads whole.
TEST(TiffDir, EveryPrefixOfAFile) {
  for (bool intel : {true, false}) {
    const std::string full = GetterFixture(intel);
    for (size_t n = 0; n <= full.size(); ++n) {
      Mem m(full.substr(0, n));
      TIFFDirectory d;
      int count = 0;
      // Prefixes too short for the header or for a usable directory end here; a refusal is a valid
      // outcome.
      if (!OpenPage(m, 0, d, count)) continue;
      for (int i = 0; i < d.EntryCount; ++i) {
        const uint16_t tag = d.Entries[i].Tag;
        std::vector<uint32_t> a;
        std::vector<uint8_t> raw;
        std::string s;
        std::u16string w;
        // The results are mostly ignored: the calls are made with each tag regardless of its type,
        // to show that cut data and mismatched types are survived.
        TIFFGetTagArray(d, a, tag);
        TIFFGetTagRaw(d, tag, raw);
        TIFFGetTagString(d, tag, true, s);
        TIFFGetTagWideString(d, tag, w);
        TIFFGetTagRational(d, tag, 0);
        EXPECT_LE(raw.size(), n);
      }
      if (n == full.size()) {
        EXPECT_EQ(d.EntryCount, 14);
      }
    }
  }
}

TEST(TiffDir, DottedBytesAndTagSort) {
  // The explicit length is needed because the zero bytes would otherwise end the string after two
  // bytes.
  EXPECT_EQ(TIFFBytesToDotted(std::string("\x02\x02\x00\x00", 4)), "2.2.0.0");
  EXPECT_EQ(TIFFDottedToBytes("2.2.0.0"), std::string("\x02\x02\x00\x00", 4));
  // A round trip with a byte above 127: as a signed char 0xFF would print as -1, while unsigned it
  // gives "255.16" and converts back.
  EXPECT_EQ(TIFFDottedToBytes(TIFFBytesToDotted("\xff\x10")), "\xff\x10");
  EXPECT_EQ(TIFFBytesToDotted(""), "");
  std::vector<uint16_t> tags{34665, 256, 0, 65535, 273};
  TIFFSortTagList(tags);
  EXPECT_EQ(tags, (std::vector<uint16_t>{0, 256, 273, 34665, 65535}));
  struct Rec {
    uint16_t Tag;
    int payload;
  };
  // Two records share tag 300. Their payloads 1 and 3 must keep that order, so the sort has to be
  // stable; the expected payload order is 2, 4, 1, 3.
  std::vector<Rec> recs{{300, 1}, {256, 2}, {300, 3}, {257, 4}};
  TIFFSortTagList(recs);
  EXPECT_EQ(recs[0].payload, 2);
  EXPECT_EQ(recs[1].payload, 4);
  EXPECT_EQ(recs[2].payload, 1);
  EXPECT_EQ(recs[3].payload, 3);
  EXPECT_LT(TIFFCompareTags(1, 2), 0);
  EXPECT_EQ(TIFFCompareTags(2, 2), 0);
}

}  // namespace

}  // namespace test_tiffdir
