// The TIFF header search of camera raw streams and the copy of the EXIF
// fields between parameter records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ieexifheader.h"
#include "core/iemakernote.h"
#include "core/ieparams.h"
#include "platform/base/stream.h"

namespace {

// Builds an 8-byte TIFF header: two order letters, the magic number and the offset of the first
// directory.
std::string Header(const char* order, uint16_t magic, uint32_t first) {
  std::string h(order, 2);
  const bool intel = h[0] == 'I';
  auto put = [&](uint32_t v, int n) {
    // Low byte first for II, high byte first for MM: 42 in two bytes is 2A 00 or 00 2A.
    for (int k = 0; k < n; ++k) h += char(intel ? (v >> (8 * k)) : (v >> (8 * (n - 1 - k))));
  };
  put(magic, 2);
  put(first, 4);
  return h;
}

// The first TIFF header from the position: both byte orders, the raw magic
// numbers, offsets beyond the end skipped, nothing within 128 KB; the
// position comes back.
TEST(EXIFHeader, FindTIFFHeaderTable) {
  struct Row {
    const char* name;
    std::string bytes;
    int64_t expected;
  };
  // Without this filler an offset of 8 would point at the end of the stream instead of into it.
  const std::string pad(64, 'x');
  // expected counts from the start position. The skipped header claims an offset of 100000 in a
  // stream of under 100 bytes, so the search goes on to the one at 8 + 2 = 10. In the 128 KB row
  // the header stands at exactly 131072 and is already out of reach.
  const std::vector<Row> rows = {
      {"II 42 at 0", Header("II", 42, 8) + pad, 0},
      {"MM 42 at 0", Header("MM", 42, 8) + pad, 0},
      {"MM 0x4F52", "ab" + Header("MM", 0x4F52, 8) + pad, 2},
      {"MM 0x5352", "abc" + Header("MM", 0x5352, 8) + pad, 3},
      {"II 43 is not TIFF", Header("II", 43, 8) + pad, -1},
      {"offset beyond the end skipped", Header("II", 42, 100000) + "zz" + Header("II", 42, 8) + pad, 10},
      {"5000 bytes into junk", std::string(5000, 'j') + Header("MM", 42, 8) + pad, 5000},
      {"none within 128 KB", std::string(131072, 'j') + Header("II", 42, 8) + pad, -1},
      {"too short", "II*", -1},
  };
  for (const Row& r : rows) {
    // The start at 7 puts seven other bytes in front; the same expected value then holds only if
    // the result is relative to the position.
    for (int64_t at : {int64_t(0), int64_t(7)}) {
      SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(at));
      TMemoryStream s;
      const std::string all = std::string(size_t(at), 'q') + r.bytes;
      s.WriteBuffer(all.data(), int64_t(all.size()));
      s.SetPosition(at);
      EXPECT_EQ(IEFindTIFFHeader(s), r.expected);
      EXPECT_EQ(s.Position(), at);
    }
  }
}

// Every group of fields is copied; the present-tag list ends holding exactly
// the present tags; GPS destination references come across as they are; the
// flag and the thumbnail stay the destination's.
TEST(EXIFHeader, CopyEXIFPerFieldGroup) {
  TIOParamsVals s, d;
  // Set under the TIFF_ name here and read from d under the EXIF_ name below.
  s.TIFF_ImageDescription = "described";
  s.EXIF_Make = "Maker";
  s.EXIF_Model = "Model";
  s.SetEXIFOrientation(6);
  // The fraction survives in d.EXIF_XResolution, while d.DpiX is expected to hold 240.
  s.SetEXIF_XResolution(240.5);
  s.SetEXIF_YResolution(120);
  s.EXIF_ResolutionUnit = 2;
  s.EXIF_Software = "sw";
  s.EXIF_Rating = 4;
  s.EXIF_XPTitle = "title";
  s.EXIF_XPSubject = "subject";
  s.EXIF_Artist = "artist";
  s.EXIF_DateTime = "2020:01:01 00:00:00";
  s.SetEXIF_WhitePoint(1, 0.33);
  s.SetEXIF_ReferenceBlackWhite(5, 255);
  s.EXIF_YCbCrPositioning = 2;
  s.EXIF_Copyright = "(c)";
  s.SetEXIF_ExposureTime(0.01);
  s.SetEXIF_Flash(16);
  s.SetEXIF_SceneType(1);
  s.SetEXIF_ISOSpeedRatings(1, 3200);
  s.EXIF_ExifVersion = "0230";
  s.EXIF_UserComment = "note";
  // The explicit length keeps the three trailing zeros; a plain literal would stop after ASCII.
  s.EXIF_UserCommentCode = std::string("ASCII\0\0\0", 8);
  s.EXIF_ExposureMode = 1;
  s.EXIF_DigitalZoomRatio = 2.5;
  s.EXIF_ImageUniqueID = "uid";
  s.EXIF_GPSVersionID = "2.2.0.0";
  s.EXIF_GPSLatitudeRef = "N";
  s.EXIF_GPSLatitude = {1, 2, 3};
  s.EXIF_GPSDestLatitudeRef = "S";
  s.EXIF_GPSDestLongitudeRef = "W";
  s.EXIF_GPSDestBearing = 12.5;
  s.EXIF_GPSDateStamp = "2020:01:01";
  s.EXIF_MakerNote->RawData = {1, 2, 3};
  s.EXIF_HasEXIFData = true;

  d.SetEXIF_FNumber(2.8);  // present in d, absent in s: gone afterwards
  // s and d differ in the flag, and d alone is given a thumbnail here, so a copy that touched
  // either would show.
  d.EXIF_HasEXIFData = false;
  d.EXIF_Bitmap = std::make_unique<TIEBitmap>(3, 2, ie24RGB);
  IECopyEXIF(s, d);

  EXPECT_EQ(d.EXIF_ImageDescription, "described");
  EXPECT_EQ(d.EXIF_Make, "Maker");
  EXPECT_EQ(d.EXIF_Model, "Model");
  EXPECT_EQ(d.EXIF_Orientation, 6);
  EXPECT_EQ(d.TIFF_Orientation, 6);
  EXPECT_DOUBLE_EQ(d.EXIF_XResolution, 240.5);
  EXPECT_EQ(d.DpiX, 240);
  EXPECT_EQ(d.DpiY, 120);
  EXPECT_EQ(d.EXIF_Software, "sw");
  EXPECT_EQ(d.EXIF_Rating, 4);
  EXPECT_EQ(d.EXIF_XPTitle, "title");
  EXPECT_EQ(d.EXIF_XPSubject, "subject");
  EXPECT_EQ(d.EXIF_Artist, "artist");
  EXPECT_EQ(d.EXIF_DateTime, "2020:01:01 00:00:00");
  EXPECT_DOUBLE_EQ(d.EXIF_WhitePoint[1], 0.33);
  EXPECT_DOUBLE_EQ(d.EXIF_ReferenceBlackWhite[5], 255);
  EXPECT_EQ(d.EXIF_YCbCrPositioning, 2);
  EXPECT_EQ(d.EXIF_Copyright, "(c)");
  EXPECT_DOUBLE_EQ(d.EXIF_ExposureTime, 0.01);
  EXPECT_EQ(d.EXIF_Flash, 16);
  EXPECT_EQ(d.EXIF_SceneType, 1);
  // -1 is what an absent value reads as: the copy replaced d's 2.8 with the state of s.
  EXPECT_DOUBLE_EQ(d.EXIF_FNumber, -1);
  // Sorted in a copy, because the test does not depend on the order of the tag list.
  std::vector<uint16_t> tags = d.EXIF_Tags;
  std::sort(tags.begin(), tags.end());
  // These are the EXIF tags of exposure time, flash and scene type. The tag for d's own FNumber is
  // gone, and a tag listed twice would fail the comparison too.
  EXPECT_EQ(tags, (std::vector<uint16_t>{0x829A, 0x9209, 0xA301}));
  EXPECT_EQ(d.EXIF_ISOSpeedRatings[1], 3200);
  EXPECT_EQ(d.EXIF_ExifVersion, "0230");
  EXPECT_EQ(d.EXIF_UserComment, "note");
  EXPECT_EQ(d.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
  EXPECT_EQ(d.EXIF_ExposureMode, 1);
  EXPECT_DOUBLE_EQ(d.EXIF_DigitalZoomRatio, 2.5);
  EXPECT_EQ(d.EXIF_ImageUniqueID, "uid");
  EXPECT_EQ(d.EXIF_GPSVersionID, "2.2.0.0");
  EXPECT_EQ(d.EXIF_GPSLatitudeRef, "N");
  EXPECT_DOUBLE_EQ(d.EXIF_GPSLatitude[2], 3);
  EXPECT_EQ(d.EXIF_GPSDestLatitudeRef, "S");
  EXPECT_EQ(d.EXIF_GPSDestLongitudeRef, "W");
  EXPECT_DOUBLE_EQ(d.EXIF_GPSDestBearing, 12.5);
  EXPECT_EQ(d.EXIF_GPSDateStamp, "2020:01:01");
  EXPECT_EQ(d.EXIF_MakerNote->RawData, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(d.EXIF_HasEXIFData);
  // A fatal check, since the next line dereferences the pointer.
  ASSERT_TRUE(d.EXIF_Bitmap);
  EXPECT_EQ(d.EXIF_Bitmap->Width(), 3);
}

}  // namespace
