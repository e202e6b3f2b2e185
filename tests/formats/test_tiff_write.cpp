// TIFF writer: every compression over every image form, checked by libtiff
// (tiffinfo, tiffcp, tiffdump) and ImageMagick; the EXIF and GPS directories
// against exiftool; page inserts, stream saves and failing streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemakernote.h"
#include "core/ieparams.h"
#include "formats/tiffilt.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/shortstream.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/tiff_testutil.h"

using namespace tifftest;

namespace test_tiff_write {

namespace {

bool HaveOracles() { return HaveTool("tiffinfo") && HaveTool("tiffcp") && HaveTool("tiffdump") && HaveTool("convert"); }

// The image forms of the table.
enum Form { kRGB, kGray, kPal4, kPal8, kBilevel, kRGBA, kCMYK, kRGB48, kLab };
const char* const kFormNames[] = {"rgb", "gray", "pal4", "pal8", "bilevel", "rgba", "cmyk", "rgb48", "lab"};

// A photo-like source in the form, with the record asking for it.
std::unique_ptr<TIEBitmap> MakeSource(Form f, TIOParamsVals& p) {
  auto photo = SyntheticPhoto(97, 61);
  auto b = std::make_unique<TIEBitmap>(97, 61, ie24RGB);
  b->Assign(photo.get());
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  p.TIFF_Photometric = 2;
  auto each = [&](auto fn) {
    for (int32_t y = 0; y < b->Height(); ++y)
      for (int32_t x = 0; x < b->Width(); ++x) fn(x, y, b->GetRGBRow(y)[x]);
  };
  switch (f) {
    case kGray:
      each([](int32_t, int32_t, TRGB& c) { c.r = c.g = c.b = uint8_t((c.r * 3 + c.g * 5 + c.b * 2) / 10); });
      p.SamplesPerPixel = 1;
      break;
    case kPal4:
    case kPal8: {
      // Patches of 12 or 200 distinct colours, each a JPEG block of 16 x 16.
      const int n = f == kPal4 ? 12 : 200;
      each([&](int32_t x, int32_t y, TRGB& c) {
        const int k = (x / 16 + (y / 16) * 7) % n;
        c = TRGB{uint8_t(k * 37), uint8_t(255 - k * 11), uint8_t(k * 89 % 256)};
      });
      p.BitsPerSample = f == kPal4 ? 4 : 8;
      p.SamplesPerPixel = 1;
      p.TIFF_Photometric = 3;
      break;
    }
    case kBilevel:
      each([](int32_t, int32_t, TRGB& c) { c.r = c.g = c.b = (c.g > 120) ? 255 : 0; });
      b->SetPixelFormat(ie1g);
      p.BitsPerSample = 1;
      p.SamplesPerPixel = 1;
      break;
    case kRGBA:
      for (int32_t y = 0; y < b->Height(); ++y)
        for (int32_t x = 0; x < b->Width(); ++x) b->SetAlpha(x, y, uint8_t((x * 255) / 96));
      break;
    case kCMYK: b->SetPixelFormat(ieCMYK); break;
    case kRGB48: b->SetPixelFormat(ieRGB48); break;
    case kLab: p.TIFF_Photometric = 7; break;
    default: break;
  }
  return b;
}

// Our pixels of the form as ImageMagick's rgba of the file would show them.

double Psnr(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
    se += d * d;
    ++n;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// tiffdump's fields of the first directory: tag -> the text after "<".
struct Dump {
  std::string text;
  std::vector<int> tags;
  int64_t ifdOffset = -1;
  std::string Value(int tag) const {
    std::smatch m;
    // "Name (tag) TYPE (n) count<values>", or "tag (0x...) TYPE..." for tags libtiff does not name.
    const std::regex re("(^|\\n|\\()" + std::to_string(tag) + "\\b[^\\n]*? [A-Z]+ \\(\\d+\\) \\d+<([^>]*)>");
    return std::regex_search(text, m, re) ? m[2].str() : std::string();
  }
};

void ParseDump(Dump& d) {
  std::smatch m;
  if (std::regex_search(d.text, m, std::regex("Directory 0: offset (\\d+)"))) d.ifdOffset = std::stoll(m[1].str());
  // The first directory's tags in file order.
  const size_t end = d.text.find("Directory 1:");
  const std::string first = d.text.substr(0, end);
  std::regex tagRe("\\((\\d+)\\) [A-Z]+ \\(\\d+\\)");
  for (auto it = std::sregex_iterator(first.begin(), first.end(), tagRe); it != std::sregex_iterator(); ++it)
    d.tags.push_back(std::stoi((*it)[1].str()));
}

Dump TiffDump(const std::string& file) {
  Dump d;
  d.text = CaptureOutput("tiffdump " + ShellQuote(file) + " 2>&1");
  ParseDump(d);
  return d;
}

// libtiff's complaints about a file (tiffinfo -D decodes every strip).
std::string TiffinfoProblems(const std::string& file) {
  const std::string out = CaptureOutput("tiffinfo -D " + ShellQuote(file) + " 2>&1 >/dev/null");
  std::string problems;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    // Old-style JPEG is deprecated by libtiff whatever the file holds.
    if (line.find("Deprecated and troublesome old-style JPEG") == std::string::npos) problems += line + "\n";
  return problems;
}

struct SaveResult {
  bool ok = false;
  std::string file;
};

SaveResult SaveFile(TempDir& dir, TIEBitmap& b, TIOParamsVals& p, const std::string& name) {
  TVizidAdIO io;
  io.IEBitmap()->Assign(&b);
  io.Params().Assign(p);
  SaveResult r;
  r.file = dir.File(name);
  io.SaveToFileTIFF(r.file);
  r.ok = !io.Aborting();
  return r;
}

// Our own reader's RGBA of the file's first page ("" when it fails).
std::string OurRgba(const std::string& file) {
  TVizidAdIO io;
  io.LoadFromFileTIFF(file);
  return io.Aborting() ? std::string() : Rgba(*io.IEBitmap());
}

// The source's RGBA as a page shows it: JPEG pages hold no alpha, so an
// image with alpha is written over white.
std::string Expected(TIEBitmap& src, bool jpeg) {
  std::string want = Rgba(src);
  if (jpeg && src.HasAlphaChannel())
    for (size_t i = 0; i + 3 < want.size(); i += 4) {
      const int a = uint8_t(want[i + 3]);
      for (size_t c = 0; c < 3; ++c) want[i + c] = char(255 - ((255 - uint8_t(want[i + c])) * a + 127) / 255);
      want[i + 3] = char(255);
    }
  return want;
}

// Does the page decode to the source: exactly when lossless, at least 30 dB
// for JPEG, within the family's Lab scaling (L stored x 2.5, read x 2.55 by
// others) for Lab, within 1 for 16-bit samples read as 8.
void ExpectPixels(const std::string& ours, const std::string& theirs, Form form, bool jpeg) {
  ASSERT_FALSE(theirs.empty());
  // Sharp colour patches lose at their edges under 2 x 2 chroma whatever the
  // quality (28.5 dB in ImageMagick's own JPEG of them at quality 100).
  if (jpeg)
    EXPECT_GE(Psnr(ours, theirs), (form == kPal4 || form == kPal8) ? 27 : 30);
  else if (form == kLab)
    EXPECT_LE(MaxDiff(ours, theirs), 12);
  else if (form == kRGB48)
    EXPECT_LE(MaxDiff(ours, theirs), 1);
  else
    EXPECT_EQ(MaxDiff(ours, theirs), 0);
}

// Every compression over every form. Our reader gives the source back; for
// each distinct way of storing (the CCITT choices fall back to none on
// colour pages, 9 and 10 are both Deflate) libtiff reads the file without a
// word, copies it uncompressed and ImageMagick shows the source's pixels (CMYK
// compared as ink). The IFD follows the data, on an even offset, its entries
// ascending. Old-style JPEG is left to our reader: libtiff calls it deprecated
// and cannot copy it.
TEST(TiffWrite, EveryCompressionOverEveryForm) {
  if (!HaveOracles() || !HaveTool("/usr/bin/mogrify")) LUMARIS_MISSING() << "libtiff tools or ImageMagick missing";
  TempDir dir("tiffw");
  // Every form's files are written and read back by our reader first; the
  // independent readers then take the files of all forms at once (a process
  // per file costs more than its checks), and their verdicts are checked file
  // by file.
  struct Checked {
    Form form;
    std::string file;
  };
  std::vector<Checked> checked;
  std::unique_ptr<TIEBitmap> sources[kLab + 1];
  for (int fi = kRGB; fi <= kLab; ++fi) {
    const Form form = Form(fi);
    std::unique_ptr<TIEBitmap> src;
    for (int c = 0; c <= 10; ++c) {
      SCOPED_TRACE(std::string(kFormNames[fi]) + " compression " + std::to_string(c));
      TIOParamsVals p;
      src = MakeSource(form, p);
      p.TIFF_Compression = uint8_t(c);
      const std::string name = std::string(kFormNames[fi]) + "_" + std::to_string(c) + ".tif";
      const SaveResult r = SaveFile(dir, *src, p, name);
      ASSERT_TRUE(r.ok);
      const bool jpeg = c == 6 || c == 7;
      if (!(jpeg && form == kLab)) ExpectPixels(Expected(*src, jpeg), OurRgba(r.file), form, jpeg);
      const bool fallsBack = form != kBilevel && c >= 1 && c <= 4;
      if (c == 6 || c == 10 || fallsBack || (jpeg && form == kLab)) continue;
      checked.push_back({form, r.file});
    }
    sources[fi] = std::move(src);
  }
  // libtiff's complaints: tiffinfo -D decodes every strip, tiffcp copies every
  // page. Both take all the files; when either says anything, each file is
  // asked again on its own to name the one it is about.
  std::string files;
  for (const Checked& k : checked) files += " " + ShellQuote(k.file);
  const std::string copy = ShellQuote(dir.File("cp.tif"));
  std::vector<std::string> complaints(checked.size());
  if (!CaptureOutput("tiffinfo -D" + files + " 2>&1 >/dev/null; tiffcp -c none" + files + " " + copy +
                     " 2>&1 || echo tiffcp failed")
           .empty())
    for (size_t k = 0; k < checked.size(); ++k) {
      const std::string f = ShellQuote(checked[k].file);
      complaints[k] = CaptureOutput("tiffinfo -D " + f + " 2>&1 >/dev/null; tiffcp -c none " + f + " " + copy +
                                    " 2>&1 || echo tiffcp failed");
    }
  // tiffdump names each file before its directories.
  const std::string dumps = CaptureOutput("tiffdump" + files + " 2>&1");
  // ImageMagick's pixels (CMYK as ink).
  std::vector<TMagickImage> rgba, cmyk;
  for (const Checked& k : checked) (k.form == kCMYK ? cmyk : rgba).push_back({k.file, 0});
  const std::vector<std::string> rgbaPixels = MagickRawBatch(rgba, "-depth 8", "rgba");
  const std::vector<std::string> cmykPixels = MagickRawBatch(cmyk, "-depth 8", "cmyk");
  size_t nextRgba = 0, nextCmyk = 0;
  for (size_t k = 0; k < checked.size(); ++k) {
    const Form form = checked[k].form;
    const std::string& file = checked[k].file;
    TIEBitmap* src = sources[form].get();
    const std::string& theirs = form == kCMYK ? cmykPixels[nextCmyk++] : rgbaPixels[nextRgba++];
    SCOPED_TRACE(file);
    EXPECT_EQ(complaints[k], "") << "libtiff complained";
    const size_t at = dumps.find(file + ":\nMagic:");
    ASSERT_NE(at, std::string::npos) << dumps;
    const size_t end = k + 1 < checked.size() ? dumps.find(checked[k + 1].file + ":\nMagic:", at) : std::string::npos;
    Dump d;
    d.text = dumps.substr(at + file.size() + 2, end == std::string::npos ? std::string::npos : end - at - file.size() - 2);
    ParseDump(d);
    EXPECT_EQ(d.ifdOffset % 2, 0);
    EXPECT_TRUE(std::is_sorted(d.tags.begin(), d.tags.end()));
    EXPECT_TRUE(std::adjacent_find(d.tags.begin(), d.tags.end()) == d.tags.end());
    std::istringstream os(d.Value(273));
    for (int64_t o; os >> o;) EXPECT_LT(o, d.ifdOffset);
    const bool jpeg = file.find("_7.tif") != std::string::npos;
    if (form == kCMYK && !jpeg) {
      // ImageMagick's ink natively against ours (255 = no ink).
      ASSERT_EQ(theirs.size(), size_t(src->Width()) * src->Height() * 4);
      int64_t bad = 0;
      for (int32_t y = 0; y < src->Height(); ++y)
        for (int32_t x = 0; x < src->Width() * 4; ++x)
          bad += uint8_t(theirs[size_t(y) * src->Width() * 4 + x]) != uint8_t(255 - src->GetScanline(y)[x]);
      EXPECT_EQ(bad, 0);
    } else if (form != kCMYK) {
      ExpectPixels(Expected(*sources[form], jpeg), theirs, form, jpeg);
    }
  }
}

// The edge cases of the form and compression choices, read from the tags.
TEST(TiffWrite, TagsFollowTheChosenForm) {
  if (!HaveOracles()) LUMARIS_MISSING() << "libtiff tools missing";
  TempDir dir("tiffw");
  struct Row {
    Form form;
    int compression;
    int bits, samples;  // asked for (0: the form's own)
    const char* compressionTag;
    const char* photometric;
    const char* spp;
    const char* extra;      // ExtraSamples, "" when absent
    const char* predictor;  // "" when absent
  };
  const Row rows[] = {
      {kRGB, 4, 0, 0, "1", "2", "3", "", ""},
      {kRGB, 4, 1, 1, "4", "0", "1", "", ""},
      {kGray, 4, 0, 0, "1", "1", "1", "", ""},
      {kGray, 5, 0, 0, "5", "1", "1", "", ""},
      {kRGB, 5, 0, 0, "5", "2", "3", "", "2"},
      {kRGBA, 5, 0, 0, "5", "2", "4", "2", ""},
      {kRGBA, 9, 0, 0, "32946", "2", "4", "2", ""},
      {kRGBA, 8, 0, 0, "32773", "2", "4", "2", ""},
      {kPal4, 2, 0, 0, "1", "3", "1", "", ""},
      {kBilevel, 0, 0, 0, "1", "1", "1", "", ""},
      {kCMYK, 5, 0, 0, "5", "5", "4", "", ""},
      {kLab, 8, 0, 0, "32773", "8", "3", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(kFormNames[row.form]) + " compression " + std::to_string(row.compression));
    TIOParamsVals p;
    auto src = MakeSource(row.form, p);
    p.TIFF_Compression = uint8_t(row.compression);
    if (row.bits) p.BitsPerSample = row.bits, p.SamplesPerPixel = row.samples;
    const SaveResult r = SaveFile(dir, *src, p, "t.tif");
    ASSERT_TRUE(r.ok);
    const Dump d = TiffDump(r.file);
    EXPECT_EQ(d.Value(259), row.compressionTag);
    EXPECT_EQ(d.Value(262), row.photometric);
    EXPECT_EQ(d.Value(277), row.spp);
    EXPECT_EQ(d.Value(338), row.extra);
    EXPECT_EQ(d.Value(317), row.predictor);
  }
}

// A semi-transparent gradient keeps its alpha through LZW and Deflate.
TEST(TiffWrite, SemiTransparentGradientKeepsAlpha) {
  if (!HaveOracles()) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir("tiffw");
  TIEBitmap b(64, 48, ie24RGB);
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      b.SetPixelRGB(x, y, TRGB{uint8_t(x * 4), uint8_t(y * 5), 200});
      b.SetAlpha(x, y, uint8_t((x + y) * 255 / 110));
    }
  for (int c : {5, 9}) {
    TIOParamsVals p;
    p.TIFF_Compression = uint8_t(c);
    const SaveResult r = SaveFile(dir, b, p, "a.tif");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(MagickRgba(r.file, 0), Rgba(b)) << c;
  }
}

// A bitmap with a stream of tags only, and a 1 x 1 page: both valid TIFF.
TEST(TiffWrite, TagsOnlyBlockHoldsEXIFAndGPS) {
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Maker";
  p.EXIF_Model = "Model X";
  p.SetEXIF_ExposureTime(0.005);
  p.SetEXIF_ISOSpeedRatings(0, 200);
  p.EXIF_ExifVersion = "0230";
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitude = {45, 30, 15.5};
  p.EXIF_GPSLongitudeRef = "W";
  p.EXIF_GPSLongitude = {73, 10, 2};
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  EXPECT_EQ(SaveTiffStream(s, 0, nullptr, p, pr), 1);
  ASSERT_FALSE(abort);

  // Read back through our reader (parameters only).
  s.SetPosition(0);
  TIOParamsVals back;
  int pages = 0;
  LoadTiffStream(nullptr, s, pages, &back, pr, true, nullptr, true, true, false);
  ASSERT_FALSE(abort);
  EXPECT_EQ(pages, 1);
  EXPECT_TRUE(back.EXIF_HasEXIFData);
  EXPECT_EQ(back.EXIF_Make, "Maker");
  EXPECT_EQ(back.EXIF_Model, "Model X");
  EXPECT_DOUBLE_EQ(back.EXIF_ExposureTime, 0.005);
  EXPECT_EQ(back.EXIF_ISOSpeedRatings[0], 200);
  EXPECT_EQ(back.EXIF_ExifVersion, "0230");
  EXPECT_EQ(back.EXIF_GPSVersionID, "2.2.0.0");
  EXPECT_EQ(back.EXIF_GPSLatitudeRef, "N");
  EXPECT_DOUBLE_EQ(back.EXIF_GPSLatitude[2], 15.5);
  EXPECT_EQ(back.EXIF_GPSLongitudeRef, "W");
  EXPECT_DOUBLE_EQ(back.EXIF_GPSLongitude[0], 73);

  if (!lumaris_test::NeedTools({"tiffdump"})) return;
  TempDir dir("tiffw");
  WriteFileBytes(dir.File("tags.tif"),
           std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size())));
  const Dump d = TiffDump(dir.File("tags.tif"));
  EXPECT_FALSE(d.Value(34665).empty()) << d.text;
  EXPECT_FALSE(d.Value(34853).empty()) << d.text;
  EXPECT_TRUE(d.Value(256).empty()) << "no image tags without a bitmap";
}

// An exiftool-tagged file keeps its EXIF and GPS values through a load and a
// save, and exiftool finds nothing more to warn about in our file.
TEST(TiffWrite, ExiftoolTaggedFileSurvivesASave) {
  if (!HaveOracles() || !HaveTool("exiftool")) LUMARIS_MISSING() << "exiftool missing";
  TempDir dir("tiffw");
  const std::string src = dir.File("src.tif");
  ASSERT_EQ(RunTool("convert -size 40x30 gradient:red-blue -depth 8 -compress lzw " + ShellQuote(src)), 0);
  ASSERT_EQ(RunTool("exiftool -q -overwrite_original -Make=Acme -Model='Cam 1' -Artist=Me -Software=Sw "
                    "-DateTimeOriginal='2020:01:02 03:04:05' -ExposureTime=0.004 -FNumber=2.8 -ISO=400 "
                    "-ExposureCompensation=-0.7 -Flash#=16 -FocalLength=35 -ExifVersion=0230 -UserComment=hello "
                    "-Orientation#=6 -XPTitle=Titel -Rating=3 -GPSVersionID=2.3.0.0 -GPSLatitude=48.5 "
                    "-GPSLatitudeRef=N -GPSLongitude=11.25 -GPSLongitudeRef=E -GPSAltitude=500 "
                    "-GPSAltitudeRef#=0 -GPSTimeStamp=12:30:15 -GPSDateStamp=2020:01:02 " +
                    ShellQuote(src)),
            0);
  TVizidAdIO io;
  io.LoadFromFileTIFF(src);
  ASSERT_FALSE(io.Aborting());
  const std::string out = dir.File("out.tif");
  io.SaveToFileTIFF(out);
  ASSERT_FALSE(io.Aborting());
  const char* tags =
      "-Make -Model -Artist -Software -DateTimeOriginal -ExposureTime -FNumber -ISO -ExposureCompensation -Flash "
      "-FocalLength -ExifVersion -UserComment -Orientation -XPTitle -Rating -GPSVersionID -GPSLatitude "
      "-GPSLatitudeRef -GPSLongitude -GPSLongitudeRef -GPSAltitude -GPSAltitudeRef -GPSTimeStamp -GPSDateStamp";
  auto values = [&](const std::string& f) {
    std::string j = CaptureOutput(std::string("exiftool -n -j ") + tags + " " + ShellQuote(f));
    // Drop the file name line.
    return std::regex_replace(j, std::regex("\"SourceFile\": \"[^\"]*\",?"), "");
  };
  EXPECT_EQ(values(out), values(src));
  // Whatever exiftool warns about in our file, it warned about in the source.
  auto warnings = [&](const std::string& f) {
    std::set<std::string> w;
    std::istringstream lines(CaptureOutput("exiftool -validate -warning -a -s3 " + ShellQuote(f)));
    for (std::string line; std::getline(lines, line);)
      if (line.find("Warning") == std::string::npos) w.insert(line);
    return w;
  };
  const std::set<std::string> before = warnings(src);
  for (const std::string& w : warnings(out)) EXPECT_TRUE(before.count(w)) << w;
}

// A page keeps its orientation: a re-saved turned fax page still turns.
TEST(TiffWrite, OrientationSurvivesWithoutEXIF) {
  TIOParamsVals p;
  auto src = MakeSource(kRGB, p);
  p.SetTIFFOrientation(6);
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  ASSERT_EQ(SaveTiffStream(s, 0, src.get(), p, pr), 1);
  s.SetPosition(0);
  TIOParamsVals back;
  int pages = 0;
  LoadTiffStream(nullptr, s, pages, &back, pr, true, nullptr, true, true, false);
  EXPECT_EQ(back.TIFF_Orientation, 6);
}

std::string Bytes(TMemoryStream& s) { return std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size())); }

// Inserts: at index 0 of a two-page file the new page comes first; past the
// end it is appended; an "MM" file or a looping chain fails with nothing written.
TEST(TiffWrite, InsertPlacesThePage) {
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  TMemoryStream s;
  TIEBitmap a(10, 8, ie24RGB), b(12, 8, ie24RGB), c(14, 8, ie24RGB);
  a.Fill(0x0000FF);
  b.Fill(0x00FF00);
  c.Fill(0xFF0000);
  TIOParamsVals p;
  ASSERT_EQ(SaveTiffStream(s, 0, &a, p, pr), 1);
  s.SetPosition(0);
  p.TIFF_ImageIndex = 5;  // past the end: appended
  ASSERT_EQ(SaveTiffStream(s, 1, &b, p, pr), 2);
  s.SetPosition(0);
  p.TIFF_ImageIndex = 0;
  ASSERT_EQ(SaveTiffStream(s, 1, &c, p, pr), 3);
  ASSERT_FALSE(abort);
  const int widths[] = {14, 10, 12};
  for (int k = 0; k < 3; ++k) {
    TIOParamsVals q;
    q.TIFF_ImageIndex = k;
    TIEBitmap out;
    int pages = 0;
    s.SetPosition(0);
    LoadTiffStream(&out, s, pages, &q, pr, false, nullptr, true, true, false);
    ASSERT_FALSE(abort);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(out.Width(), widths[k]);
  }

  // "MM": refused, nothing written.
  TMemoryStream mm;
  const uint8_t mmHeader[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  mm.WriteBuffer(mmHeader, sizeof mmHeader);
  mm.SetPosition(0);
  EXPECT_EQ(SaveTiffStream(mm, 1, &a, p, pr), 0);
  EXPECT_TRUE(abort);
  EXPECT_EQ(mm.Size(), int64_t(sizeof mmHeader));
  abort = false;

  // A chain looping through two IFDs ends the walk at once.
  TMemoryStream loop;
  std::string l("II\x2a\0\x08\0\0\0", 8);
  l += std::string("\0\0\x0e\0\0\0", 6);  // IFD at 8: no entries, next 14
  l += std::string("\0\0\x08\0\0\0", 6);  // IFD at 14: next 8
  loop.WriteBuffer(l.data(), int64_t(l.size()));
  loop.SetPosition(0);
  p.TIFF_ImageIndex = 100;
  EXPECT_EQ(SaveTiffStream(loop, 1, &a, p, pr), 0);
  EXPECT_TRUE(abort);
  EXPECT_EQ(Bytes(loop), l);
}

// Stream saves at position 100, with and without the "TIFF" header, read back
// through the component; libtiff reads the TIFF cut out after the header.
TEST(TiffWrite, StreamSaveAtAnyPosition) {
  TIOParamsVals p;
  auto src = MakeSource(kRGB, p);
  TempDir dir("tiffw");
  for (bool headers : {false, true}) {
    SCOPED_TRACE(headers ? "with header" : "without header");
    TVizidAdIO io;
    io.IEBitmap()->Assign(src.get());
    io.Params().TIFF_Compression = 5;
    io.SetStreamHeaders(headers);
    TMemoryStream s;
    const std::string junk(100, 'j');
    s.WriteBuffer(junk.data(), 100);
    io.SaveToStreamTIFF(s);
    ASSERT_FALSE(io.Aborting());
    const std::string all = Bytes(s);
    const size_t tiffAt = headers ? 112 : 100;
    if (headers) {
      EXPECT_EQ(all.substr(100, 4), "TIFF");
      const uint32_t len = uint32_t(uint8_t(all[108])) | uint32_t(uint8_t(all[109])) << 8 |
                           uint32_t(uint8_t(all[110])) << 16 | uint32_t(uint8_t(all[111])) << 24;
      EXPECT_EQ(len, all.size() - 112);
    }
    s.SetPosition(100);
    TVizidAdIO back;
    back.SetStreamHeaders(headers);
    back.LoadFromStreamTIFF(s);
    ASSERT_FALSE(back.Aborting());
    EXPECT_EQ(Rgba(*back.IEBitmap()), Rgba(*src));
    if (lumaris_test::NeedTools({"tiffinfo"})) {
      WriteFileBytes(dir.File("cut.tif"), all.substr(tiffAt));
      EXPECT_EQ(TiffinfoProblems(dir.File("cut.tif")), "");
      EXPECT_EQ(MagickRgba(dir.File("cut.tif"), 0), Rgba(*src));
    }
  }
}

// A stream that takes only N bytes ends in Aborting wherever N falls, for each
// compression; a file save that fails half-way leaves the old file whole.
TEST(TiffWrite, ShortWritesAndFailedSaves) {
  TIOParamsVals p;
  auto src = MakeSource(kRGBA, p);
  for (int c : {0, 4, 5, 7, 8, 9}) {
    TIOParamsVals q;
    q.Assign(p);
    q.TIFF_Compression = uint8_t(c);
    if (c == 4) q.BitsPerSample = 1, q.SamplesPerPixel = 1;
    TMemoryStream full;
    std::atomic<bool> abort{false};
    TIOProgressRecord pr(nullptr, nullptr, &abort);
    ASSERT_EQ(SaveTiffStream(full, 0, src.get(), q, pr), 1);
    const int64_t size = full.Size();
    for (int64_t n : {int64_t(0), int64_t(5), int64_t(8), size / 3, size / 2, size - 1}) {
      TIOParamsVals r;
      r.Assign(p);
      r.TIFF_Compression = uint8_t(c);
      if (c == 4) r.BitsPerSample = 1, r.SamplesPerPixel = 1;
      TShortWriteStream s(n);
      abort = false;
      EXPECT_EQ(SaveTiffStream(s, 0, src.get(), r, pr), 0) << c << " " << n;
      EXPECT_TRUE(abort) << c << " " << n;
    }
  }

  // A cancel half-way through a file save: the old file stays.
  TempDir dir("tiffw");
  const std::string path = dir.File("keep.tif");
  WriteFileBytes(path, "old contents");
  TVizidAdIO io;
  io.IEBitmap()->Assign(src.get());
  io.OnProgress = [&](TObject*, int per) {
    if (per >= 50) io.SetAborting(true);
  };
  io.SaveToFileTIFF(path);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(ReadFileBytes(path), "old contents");
}

}  // namespace

// Alpha beside CMYK and 48-bit RGB is written (ExtraSamples unassociated
// alpha) and reads back; a record with a GPS directory but no altitude or
// time stamp writes neither; RATIONALs are unsigned up to 4294967295.
TEST(TiffWrite, AlphaOfEveryColourFormGPSOnlyAsHeldAndUnsignedRationals) {
  if (!HaveOracles() || !HaveTool("exiftool")) LUMARIS_MISSING() << "libtiff tools, ImageMagick or exiftool missing";
  TempDir dir("tiffw");
  for (TIEPixelFormat f : {ieCMYK, ieRGB48}) {
    SCOPED_TRACE(int(f));
    TIEBitmap b(32, 20, ie24RGB);
    for (int32_t y = 0; y < 20; ++y)
      for (int32_t x = 0; x < 32; ++x) {
        b.SetPixelRGB(x, y, TRGB{uint8_t(x * 8), uint8_t(y * 12), 150});
        b.SetAlpha(x, y, uint8_t((x * 7 + y * 5) % 256));
      }
    ASSERT_TRUE(b.ConvertPixelFormat(f));
    ASSERT_TRUE(b.HasAlphaChannel());
    TIOParamsVals p;
    p.TIFF_Compression = 5;
    const SaveResult r = SaveFile(dir, b, p, f == ieCMYK ? "cmyka.tif" : "rgba48.tif");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(TiffinfoProblems(r.file), "");
    EXPECT_NE(CaptureOutput("tiffinfo " + ShellQuote(r.file)).find("Extra Samples: 1<unassoc-alpha>"),
              std::string::npos);
    TVizidAdIO io;
    io.LoadFromFileTIFF(r.file);
    ASSERT_FALSE(io.Aborting());
    ASSERT_TRUE(io.IEBitmap()->HasAlphaChannel());
    for (int32_t y = 0; y < 20; ++y)
      for (int32_t x = 0; x < 32; ++x)
        ASSERT_EQ(io.IEBitmap()->GetAlphaChannel()->GetPixelByte(x, y), b.GetAlphaChannel()->GetPixelByte(x, y));
    // ImageMagick sees the same alpha.
    const std::string alpha = CaptureOutput("convert " + ShellQuote(r.file) +
                                            " -alpha extract -depth 8 gray:- | od -An -tu1 -v -w1 | head -n 3 | tr -d ' '");
    EXPECT_EQ(alpha, std::to_string(b.GetAlphaChannel()->GetPixelByte(0, 0)) + "\n" +
                         std::to_string(b.GetAlphaChannel()->GetPixelByte(1, 0)) + "\n" +
                         std::to_string(b.GetAlphaChannel()->GetPixelByte(2, 0)) + "\n");
  }

  // GPS: a directory with a position only; then one with the largest
  // unsigned altitude.
  TIEBitmap page(8, 8, ie24RGB);
  page.Fill(0x336699);
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Maker";
  const SaveResult none = SaveFile(dir, page, p, "nogps.tif");
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(CaptureOutput("exiftool -gps:all " + ShellQuote(none.file)), "");
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitude = {45, 30, 15};
  const SaveResult position = SaveFile(dir, page, p, "position.tif");
  ASSERT_TRUE(position.ok);
  const std::string tags = CaptureOutput("exiftool -s -gps:all " + ShellQuote(position.file));
  EXPECT_NE(tags.find("GPSLatitude"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("GPSAltitude"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("GPSTimeStamp"), std::string::npos) << tags;
  p.EXIF_GPSAltitudeRef = "0";
  p.EXIF_GPSAltitude = 4294967295.0;
  p.EXIF_GPSTimeStamp = {23, 59, 30.5};
  const SaveResult high = SaveFile(dir, page, p, "high.tif");
  ASSERT_TRUE(high.ok);
  EXPECT_EQ(CaptureOutput("exiftool -n -s3 -GPSAltitude " + ShellQuote(high.file)), "4294967295\n");
  EXPECT_EQ(CaptureOutput("exiftool -n -s3 -GPSTimeStamp " + ShellQuote(high.file)), "23:59:30.5\n");
  // Sea level at midnight: an altitude of 0 with its reference and a time of
  // 00:00:00 with its date are kept, and read back as they were; a file
  // whose only EXIF data are its GPS directory keeps it through a save.
  p.EXIF_GPSAltitude = 0;
  p.EXIF_GPSTimeStamp = {0, 0, 0};
  p.EXIF_GPSDateStamp = "2020:01:02";
  const SaveResult zero = SaveFile(dir, page, p, "zero.tif");
  ASSERT_TRUE(zero.ok);
  EXPECT_EQ(CaptureOutput("exiftool -n -s3 -GPSAltitude -GPSTimeStamp -GPSDateStamp " + ShellQuote(zero.file)),
            "0\n00:00:00\n2020:01:02\n");
  TVizidAdIO back;
  back.LoadFromFileTIFF(zero.file);
  ASSERT_FALSE(back.Aborting());
  EXPECT_EQ(back.Params().EXIF_GPSAltitudeRef, "0");
  EXPECT_EQ(back.Params().EXIF_GPSDateStamp, "2020:01:02");
  const SaveResult again = SaveFile(dir, *back.IEBitmap(), back.Params(), "again.tif");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(CaptureOutput("exiftool -n -s3 -GPSAltitude -GPSTimeStamp " + ShellQuote(again.file)), "0\n00:00:00\n");
}

}  // namespace test_tiff_write
