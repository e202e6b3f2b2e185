// TIFF page count and the recognisers of TIFF-structured streams, against
// libtiff's count and files made by tiffcp, tiffset and JxrEncApp; every
// probe leaves the stream where it found it, also on every prefix of a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/tiffilt.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/tiff_builder.h"
#include "tests/formats/tiff_testutil.h"

using namespace tifftest;

namespace {

// The bytes in a memory stream after `junk` bytes, positioned at them.
struct TAt {
  TMemoryStream s;
  // The junk shifts the file inside the stream, so a probe that seeks to an absolute offset
  // instead of one relative to its starting position reads 'j' bytes and gives the wrong answer.
  TAt(const std::string& bytes, size_t junk = 0) {
    const std::string all = std::string(junk, 'j') + bytes;
    s.WriteBuffer(all.data(), int64_t(all.size()));
    // Writing leaves the position at the end, so it has to be set back to the file's first byte
    // before a probe runs.
    s.SetPosition(int64_t(junk));
  }
};

// Counts the "TIFF Directory" headings that tiffinfo prints, one for each IFD it lists. Output
// without such a heading, or no output at all, gives 0, because atoi returns 0 for text without
// digits.
int LibtiffCount(const std::string& file) {
  const std::string out = CaptureOutput("tiffinfo " + ShellQuote(file) + " 2>/dev/null | grep -c 'TIFF Directory'");
  return std::atoi(out.c_str());
}

// The page count equals libtiff's for tiffcp's 1-, 3- and 100-page files and
// the sample files, at position 0 and at 100 after junk; a JPEG has none.
TEST(TiffProbe, PageCountEqualsLibtiff) {
  if (!HaveTool("tiffcp") || !HaveTool("convert")) LUMARIS_MISSING() << "libtiff tools or ImageMagick missing";
  TempDir dir("tiffprobe");
  const std::string a = dir.File("a.tif"), b = dir.File("b.tif"), c = dir.File("c.tif");
  ASSERT_EQ(RunTool("convert -size 9x7 xc:red " + a + " && convert -size 5x5 xc:blue -compress lzw " + b +
                    " && convert -size 3x8 xc:white -monochrome " + c),
            0);
  std::vector<std::string> files;
  ASSERT_EQ(RunTool("tiffcp " + a + " " + dir.File("one.tif")), 0);
  ASSERT_EQ(RunTool("tiffcp " + a + " " + b + " " + c + " " + dir.File("three.tif")), 0);
  std::string hundred;
  // Cycles through the three sources, so neighbouring pages differ in size: k = 0 takes a, 1 takes
  // b, 2 takes c, and k = 99 takes a again.
  for (int k = 0; k < 100; ++k) hundred += " " + std::string(k % 3 == 0 ? a : k % 3 == 1 ? b : c);
  ASSERT_EQ(RunTool("tiffcp" + hundred + " " + dir.File("hundred.tif")), 0);
  files = {dir.File("one.tif"), dir.File("three.tif"), dir.File("hundred.tif")};
  const int expected[] = {1, 3, 100};
  for (size_t k = 0; k < files.size(); ++k) {
    // Checks the fixture itself first: a failure here means tiffcp did not write the expected
    // pages, not that TIFFImageCount is wrong.
    EXPECT_EQ(LibtiffCount(files[k]), expected[k]);
    for (size_t junk : {size_t(0), size_t(100)}) {
      TAt at(ReadFileBytes(files[k]), junk);
      EXPECT_EQ(TIFFImageCount(at.s), expected[k]) << files[k] << " after " << junk;
      EXPECT_EQ(at.s.Position(), int64_t(junk));
    }
  }
  for (const char* name : {"g4-multi.tiff", "multipage.tiff", "tiff_strip_planar_raw_with_overviews.tif",
                           "multipage_single_frame_loop.tiff", "multipage_multiple_frame_loop.tiff"}) {
    LUMARIS_TESTIMAGE(path, std::string("pillow/") + name);
    TAt at(ReadFileBytes(path), 100);
    // These files have no page numbers written down in the test; libtiff's count of the same file
    // is the expected value.
    EXPECT_EQ(TIFFImageCount(at.s), LibtiffCount(path)) << name;
    EXPECT_EQ(at.s.Position(), 100);
  }
  const std::string jpg = dir.File("x.jpg");
  ASSERT_EQ(RunTool("convert -size 8x8 xc:red " + jpg), 0);
  TAt j(ReadFileBytes(jpg), 100);
  EXPECT_EQ(TIFFImageCount(j.s), 0);
  EXPECT_EQ(j.s.Position(), 100);
}

// A small IFD 0 with the given fields.
std::string Built(bool intel, const std::vector<std::pair<uint16_t, std::vector<uint64_t>>>& shorts,
                  std::vector<std::pair<uint16_t, uint16_t>> types = {}) {
  TiffBuilder t(intel);
  t.Ifd();
  for (const auto& [tag, values] : shorts) {
    // Fields are SHORT (3) unless `types` names their tag. The override matters where a recogniser
    // looks at the type as well as the tag, as the two DNGVersion rows show.
    uint16_t type = 3;
    for (const auto& [tt, ty] : types)
      if (tt == tag) type = ty;
    t.Field(tag, type, values);
  }
  return t.Build();
}

// The three recognisers over one table of streams; each leaves the position.
TEST(TiffProbe, RecognisersTable) {
  TempDir dir("tiffprobe");
  // Without these tools only the rows made from their files are left out; the hand-built rows
  // still run.
  const bool tools = lumaris_test::NeedTools({"tiffcp", "convert", "tiffset"});
  // The three flags are the expected answers of IsTIFFStream, IsRawTIFFStream and IsHDPStream, in
  // that order.
  struct Row {
    std::string name;
    std::string bytes;
    bool tiff, raw, hdp;
  };
  std::vector<Row> rows;
  const std::string plain = Built(true, {{256, {100}}, {257, {100}}, {273, {8}}});
  rows.push_back({"II 100 x 100", plain, true, false, false});
  rows.push_back({"MM 100 x 100", Built(false, {{256, {100}}, {257, {100}}}), true, false, false});
  // The explicit length keeps the NUL bytes, at which a plain literal would end. The header points
  // to an IFD at offset 8, which is exactly where these 8 bytes stop, so there is no directory to
  // read.
  rows.push_back({"8-byte II", std::string("II\x2a\0\x08\0\0\0", 8), false, false, false});
  rows.push_back({"no ImageLength", Built(true, {{256, {100}}}), false, false, false});
  std::string mmBA = Built(false, {{256, {100}}, {257, {100}}});
  // Offset 8 is the first byte after the TIFF header. The header stays valid, so the refusal must
  // come from what follows it.
  mmBA[8] = char(0xBA);
  rows.push_back({"MM with 0xBA at 8", mmBA, false, false, false});
  rows.push_back({"DNGVersion", Built(true, {{256, {100}}, {257, {100}}, {50706, {1, 4, 0, 0}}}, {{50706, 1}}), true,
                  true, false});
  // The same tag and values as the row above, but stored as SHORT instead of BYTE: the stream is
  // still a TIFF but no longer counts as raw.
  rows.push_back({"DNGVersion as SHORT", Built(true, {{256, {100}}, {257, {100}}, {50706, {1, 4, 0, 0}}}), true,
                  false, false});
  rows.push_back({"CFA", Built(true, {{256, {100}}, {257, {100}}, {262, {32803}}}), true, true, false});
  rows.push_back({"LinearRaw", Built(false, {{256, {100}}, {257, {100}}, {262, {34892}}}), true, true, false});
  rows.push_back({"TIFF/EP preview", Built(true, {{256, {160}}, {257, {120}}, {330, {8}}, {37398, {1, 0, 0, 0}}}, {{330, 4}, {37398, 1}}),
                  true, true, false});
  // Differs from the preview row only in its width, 200 instead of 160. SubIFDs and StandardID
  // mark a raw file only when IFD 0 is as small as a preview.
  rows.push_back({"TIFF/EP large", Built(true, {{256, {200}}, {257, {120}}, {330, {8}}, {37398, {1, 0, 0, 0}}}, {{330, 4}, {37398, 1}}),
                  true, false, false});
  // At 100 x 100 the size is within that of the accepted preview row, so the missing tag 37398 is
  // what makes this one not raw.
  rows.push_back({"SubIFDs without StandardID", Built(true, {{256, {100}}, {257, {100}}, {330, {8}}}, {{330, 4}}),
                  true, false, false});
  const std::vector<uint16_t> hdpTags = {48256, 48257, 48129, 48320, 48321};
  // Builds a file with all five tags for skip = -1. Otherwise the tag at index `skip` is raised by
  // one, which keeps the number of fields the same: skip = 0 turns 48256 into a second 48257, so
  // 48256 is absent.
  auto hdp = [&](int skip) {
    std::vector<std::pair<uint16_t, std::vector<uint64_t>>> f = {{256, {16}}, {257, {16}}};
    for (size_t k = 0; k < hdpTags.size(); ++k) f.push_back({uint16_t(int(k) == skip ? hdpTags[k] + 1 : hdpTags[k]), {1}});
    std::string s = Built(true, f);
    // Replaces the TIFF magic 42 with the bytes BC 01, the little-endian signature of an HD Photo
    // file.
    s[2] = char(0xBC), s[3] = 1;
    return s;
  };
  rows.push_back({"HD Photo tags", hdp(-1), true, false, true});
  // Each of the five tags is needed: losing any one turns the HD Photo answer to false, while the
  // stream still passes as a TIFF.
  for (int k = 0; k < 5; ++k) rows.push_back({"HD Photo without " + std::to_string(hdpTags[size_t(k)]), hdp(k), true, false, false});
  if (tools) {
    const std::string src = dir.File("src.tif");
    ASSERT_EQ(RunTool("convert -size 100x100 xc:red " + src), 0);
    ASSERT_EQ(RunTool("tiffcp -B " + src + " " + dir.File("mm.tif") + " && tiffcp -L " + src + " " + dir.File("ii.tif")), 0);
    rows.push_back({"tiffcp -B", ReadFileBytes(dir.File("mm.tif")), true, false, false});
    rows.push_back({"tiffcp -L", ReadFileBytes(dir.File("ii.tif")), true, false, false});
    // tiffset edits its file in place, so it works on a copy. Only the photometric tag changes and
    // the pixels stay RGB, which shows that the recogniser goes by the tag.
    ASSERT_EQ(RunTool("cp " + dir.File("ii.tif") + " " + dir.File("cfa.tif") + " && tiffset -s 262 32803 " + dir.File("cfa.tif")), 0);
    rows.push_back({"tiffset 262 32803", ReadFileBytes(dir.File("cfa.tif")), true, true, false});
    ASSERT_EQ(RunTool("convert -size 8x8 xc:red " + dir.File("x.jpg")), 0);
    rows.push_back({"JPEG", ReadFileBytes(dir.File("x.jpg")), false, false, false});
  }
  if (lumaris_test::NeedTools({"JxrEncApp", "convert"})) {
    ASSERT_EQ(RunTool("convert -size 16x16 xc:red -depth 8 " + dir.File("r.bmp") + " && JxrEncApp -i " +
                      dir.File("r.bmp") + " -o " + dir.File("r.jxr") + " >/dev/null 2>&1"),
              0);
    const std::string jxr = ReadFileBytes(dir.File("r.jxr"));
    // Unlike the hand-built file, which also carries tags 256 and 257, the encoder's own file is
    // expected to fail IsTIFFStream.
    rows.push_back({"JxrEncApp", jxr, false, false, true});
  }
  for (const Row& r : rows) {
    for (size_t junk : {size_t(0), size_t(37)}) {
      SCOPED_TRACE(r.name + " after " + std::to_string(junk));
      // One stream serves all three recognisers, so a probe that moved it would spoil the next
      // one's answer; checking the position after each call shows which one did.
      TAt at(r.bytes, junk);
      EXPECT_EQ(IsTIFFStream(at.s), r.tiff);
      EXPECT_EQ(at.s.Position(), int64_t(junk));
      EXPECT_EQ(IsRawTIFFStream(at.s), r.raw);
      EXPECT_EQ(at.s.Position(), int64_t(junk));
      EXPECT_EQ(IsHDPStream(at.s), r.hdp);
      EXPECT_EQ(at.s.Position(), int64_t(junk));
    }
  }
}

// Every prefix of a few real files: the probes and the count answer without
// moving the stream, and a cut file never counts more pages than the whole.
TEST(TiffProbe, EveryPrefixOfRealFiles) {
  for (const char* name : {"multipage.tiff", "g4-multi.tiff", "hopper_lzw.tif"}) {
    LUMARIS_TESTIMAGE(path, std::string("pillow/") + name);
    const std::string bytes = ReadFileBytes(path);
    TAt whole(bytes);
    const int pages = TIFFImageCount(whole.s);
    // The whole file's count is the upper bound for every cut below, so it must first be a real
    // count.
    ASSERT_GT(pages, 0) << name;
    // Limits the cuts beyond byte 600 to about 3000. A 60000-byte file gets step 20, so 600
    // single-byte cuts and then 2970 more; below 6000 bytes the step is 1 and every prefix is
    // tried.
    const size_t step = std::max<size_t>(1, bytes.size() / 3000);
    for (size_t n = 0; n < bytes.size(); n += (n < 600 ? 1 : step)) {
      TAt at(bytes.substr(0, n), 3);
      // The answers are ignored because a cut file may rightly give either one; what counts is
      // that the calls return and the position holds.
      IsTIFFStream(at.s);
      IsRawTIFFStream(at.s);
      IsHDPStream(at.s);
      EXPECT_LE(TIFFImageCount(at.s), pages);
      ASSERT_EQ(at.s.Position(), 3) << name << " cut at " << n;
    }
  }
}

}  // namespace

namespace {

// Copies the whole stream from its memory, whatever the current position, and does not move it.
std::string StreamBytes(TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
}

// The record's EXIF tags go into an HD Photo file as jxrlib wrote it:
// exiftool reads them, jxrlib still decodes the same pixels, and the file
// ends where the rewrite ended. A target that is not TIFF-structured keeps
// its bytes.
TEST(TiffProbe, EXIFTransferIntoHDPhoto) {
  if (!HaveTool("JxrEncApp") || !HaveTool("JxrDecApp") || !HaveTool("exiftool") || !HaveTool("convert"))
    LUMARIS_MISSING() << "jxrlib's tools, exiftool or ImageMagick missing";
  TempDir dir("tiffprobe");
  // The reference picture is decoded from the JXR file, not taken from src.bmp, so any loss in
  // encoding is in both pictures and the later comparison can be exact.
  ASSERT_EQ(RunTool("convert -size 32x24 gradient:red-blue -depth 8 " + dir.File("src.bmp") + " && JxrEncApp -i " +
                    dir.File("src.bmp") + " -o " + dir.File("src.jxr") + " >/dev/null 2>&1 && JxrDecApp -i " +
                    dir.File("src.jxr") + " -o " + dir.File("before.bmp") + " >/dev/null 2>&1"),
            0);
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Acme";
  p.EXIF_Model = "HD 1";
  p.EXIF_DateTime = "2021:02:03 04:05:06";
  p.SetTIFFOrientation(3);
  p.EXIF_Artist = "Someone";
  p.EXIF_XPTitle = "Titel";
  p.SetEXIF_ExposureTime(0.01);
  p.SetEXIF_ISOSpeedRatings(0, 800);
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "S";
  // Degrees, minutes and seconds: 33 + 51/60 + 54/3600 = 33.865, which exiftool reports as
  // negative for "S". The longitude is 151 + 12/60 + 36/3600 = 151.21.
  p.EXIF_GPSLatitude = {33, 51, 54};
  p.EXIF_GPSLongitudeRef = "E";
  p.EXIF_GPSLongitude = {151, 12, 36};

  TMemoryStream s;
  const std::string before = ReadFileBytes(dir.File("src.jxr"));
  s.WriteBuffer(before.data(), int64_t(before.size()));
  s.SetPosition(0);
  // The same stream is both source and target, so this covers the rewrite in place.
  ASSERT_TRUE(TIFFCopyEXIFToStream(&s, &s, "", 0, "", p));
  EXPECT_EQ(s.Position(), s.Size()) << "the file ends where the rewrite ended";
  WriteFileBytes(dir.File("out.jxr"), StreamBytes(s));
  const std::string j = CaptureOutput(
      "exiftool -n -s -s -s -Make -Model -ModifyDate -Orientation -Artist -XPTitle -ExposureTime -ISO "
      "-GPSLatitude -GPSLongitude " + ShellQuote(dir.File("out.jxr")));
  // With three -s options exiftool prints bare values in the order requested, and a tag that is
  // absent prints no line, so one string checks presence, value and order together.
  EXPECT_EQ(j, "Acme\nHD 1\n2021:02:03 04:05:06\n3\nSomeone\nTitel\n0.01\n800\n-33.865\n151.21\n");
  ASSERT_EQ(RunTool("JxrDecApp -i " + dir.File("out.jxr") + " -o " + dir.File("after.bmp") + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("after.bmp")), ReadFileBytes(dir.File("before.bmp")));

  // Not TIFF-structured: false, the bytes kept.
  TMemoryStream png;
  // Starts with neither "II" nor "MM", so no byte order can be read from it.
  const std::string text = "not a tiff at all, just some bytes";
  png.WriteBuffer(text.data(), int64_t(text.size()));
  png.SetPosition(0);
  EXPECT_FALSE(TIFFCopyEXIFToStream(&png, &png, "", 0, "", p));
  EXPECT_EQ(StreamBytes(png), text);
}

}  // namespace
