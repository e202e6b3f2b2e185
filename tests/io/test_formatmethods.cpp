// The per-format methods on the shared frames, checked once across the
// built-in formats ImageMagick makes from its rose (and its icon made a
// cursor): loads by file and stream give ImageMagick's (for JPEG djpeg's)
// pixels and alpha, saves by extension give the format identify names and
// read back equal (JPEG at quality 95 close), an ie16g image keeps its format
// and pixels through a JPEG save, and every prefix of a file loads whole or
// fails with the previous image kept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"
#include "tests/common/fewrows.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// RGBA bytes of the working bitmap (alpha 255 without a plane).
std::string RGBA(TIEBitmap& b) {
  std::string out;
  TIEBitmap* alpha = b.HasAlphaChannel() ? b.GetAlphaChannel() : nullptr;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelAsRGB(x, y);
      out += static_cast<char>(c.r);
      out += static_cast<char>(c.g);
      out += static_cast<char>(c.b);
      out += static_cast<char>(alpha ? alpha->GetScanline(y)[x] : 255);
    }
  return out;
}

// The RGBA bytes ImageMagick decodes (a P6 from djpeg for JPEG).
std::string OracleRGBA(const std::string& file, bool jpeg) {
  std::string out;
  if (jpeg) RunTool("djpeg -dct int -ppm " + ShellQuote(file) + " | convert ppm:- -alpha opaque -depth 8 rgba:-", &out);
  else RunTool("convert " + ShellQuote(file) + "[0] -depth 8 rgba:-", &out);
  return out;
}

// Size and a hash of the RGBA bytes: short enough for a failure message.
std::string Digest(TIEBitmap& b) {
  return std::to_string(b.Width()) + "x" + std::to_string(b.Height()) + " #" +
         std::to_string(std::hash<std::string>()(RGBA(b)));
}

double PSNR(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
    se += d * d;
  }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / a.size()));
}

}  // namespace

// The icon as a cursor: type word 2, and each entry's planes and bit count
// words replaced by a hotspot.
std::string CursorOfIcon(std::string ico) {
  if (ico.size() < 6) return ico;
  ico[2] = 2;
  const int count = uint8_t(ico[4]) | uint8_t(ico[5]) << 8;
  for (int i = 0; i < count && 6 + 16 * size_t(i) + 16 <= ico.size(); ++i) {
    const size_t e = 6 + 16 * size_t(i);
    ico[e + 4] = char(3 + i), ico[e + 5] = 0;  // hotspot x
    ico[e + 6] = char(5 + i), ico[e + 7] = 0;  // hotspot y
  }
  return ico;
}

TEST(FormatMethods, RoseFixturesLoadAndSaveAcrossFormats) {
  if (!HaveTool("convert") || !HaveTool("djpeg") || !HaveTool("identify")) LUMARIS_MISSING() << "oracles missing";
  TempDir dir;
  struct Case {
    const char* name;
    std::string make;  // convert options producing the fixture from rose:
    const char* ext;
    const char* magick;  // identify's name of a saved file; null: no writer
    void (TVizidAdIO::*loadFile)(const std::string&);
    void (TVizidAdIO::*loadStream)(TStream&);
    bool jpeg;
    bool cursor;  // the fixture is the icon made a cursor, its pixels the icon's
    bool bmpAlpha = false;  // BMP_ReadAlpha: the fourth byte of 32-bit pixels read and written as alpha
  } cases[] = {
      {"JPEG", "rose: -quality 90", "jpg", "JPEG", &TVizidAdIO::LoadFromFileJpeg, &TVizidAdIO::LoadFromStreamJpeg, true,
       false},
      {"BMP 24", "rose: -type TrueColor", "bmp", "BMP", &TVizidAdIO::LoadFromFileBMP, &TVizidAdIO::LoadFromStreamBMP,
       false, false},
      {"BMP 32 alpha", "rose: -alpha set -channel A -fx 'i/w' +channel", "bmp", "BMP", &TVizidAdIO::LoadFromFileBMP,
       &TVizidAdIO::LoadFromStreamBMP, false, false, true},
      {"PNG alpha", "rose: -alpha set -channel A -evaluate set 50% +channel -fill none -draw 'color 5,5 floodfill'",
       "png", "PNG", &TVizidAdIO::LoadFromFilePNG, &TVizidAdIO::LoadFromStreamPNG, false, false},
      {"ICO", "rose: -define icon:auto-resize=48,32,16", "ico", "ICO", &TVizidAdIO::LoadFromFileICO,
       &TVizidAdIO::LoadFromStreamICO, false, false},
      {"CUR", "rose: -define icon:auto-resize=48,32,16", "cur", nullptr, &TVizidAdIO::LoadFromFileCUR,
       &TVizidAdIO::LoadFromStreamCUR, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = dir.File(std::string("rose.") + (c.cursor ? "ico" : c.ext));
    ASSERT_EQ(RunTool("convert " + c.make + " " + ShellQuote(made)), 0);
    const std::string expected = OracleRGBA(made, c.jpeg);
    ASSERT_FALSE(expected.empty());
    std::string fixture = made;
    if (c.cursor) {
      fixture = dir.File("rose.cur");
      WriteFileBytes(fixture, CursorOfIcon(ReadFileBytes(made)));
    }
    TVizidAdIO byFile, byStream, byName;
    for (TVizidAdIO* io : {&byFile, &byStream, &byName}) io->Params().BMP_ReadAlpha = c.bmpAlpha;
    (byFile.*c.loadFile)(fixture);
    ASSERT_FALSE(byFile.Aborting());
    EXPECT_EQ(RGBA(*byFile.IEBitmap()), expected);
    const std::string bytes = ReadFileBytes(fixture);
    TMemoryStream ms;
    ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    ms.SetPosition(0);
    (byStream.*c.loadStream)(ms);
    ASSERT_FALSE(byStream.Aborting());
    EXPECT_EQ(RGBA(*byStream.IEBitmap()), expected);
    // The dispatch by extension and by content reaches the same reader.
    byName.LoadFromFile(fixture);
    ASSERT_FALSE(byName.Aborting());
    EXPECT_EQ(byName.Params().FileType, byFile.Params().FileType);
    EXPECT_EQ(RGBA(*byName.IEBitmap()), expected);

    // Saved by extension: the format identify names; the pixels come back.
    const std::string saved = dir.File(std::string("saved.") + c.ext);
    if (!c.magick) {  // read only: nothing written
      byFile.SaveToFile(saved);
      EXPECT_TRUE(byFile.Aborting());
      EXPECT_FALSE(std::filesystem::exists(saved));
      continue;
    }
    if (c.jpeg) byFile.Params().JPEG_Quality = 95;
    byFile.SaveToFile(saved);
    ASSERT_FALSE(byFile.Aborting());
    std::string magick;
    RunTool("identify -format '%m\\n' " + ShellQuote(saved) + " | head -1", &magick);
    EXPECT_EQ(TrimLineEnds(magick).substr(0, std::string(c.magick).size()), c.magick);  // BMP3 is a BMP
    const std::string back = OracleRGBA(saved, c.jpeg);
    if (c.jpeg) {
      // Quality 95 as asked. The rose is all fine detail: with the default
      // 4:2:0 chroma our re-encoding of the decoded JPEG is about 33 dB from
      // it; with full chroma (JPEG_Subsampling 2) above 40 dB.
      std::string quality;
      RunTool("identify -format %Q " + ShellQuote(saved), &quality);
      EXPECT_EQ(TrimLineEnds(quality), "95");
      EXPECT_GE(PSNR(back, RGBA(*byFile.IEBitmap())), 30.0);
      byFile.Params().JPEG_Subsampling = 2;
      byFile.SaveToFile(saved);
      ASSERT_FALSE(byFile.Aborting());
      std::string sampling;
      RunTool("identify -format %[jpeg:sampling-factor] " + ShellQuote(saved), &sampling);
      EXPECT_EQ(TrimLineEnds(sampling), "1x1,1x1,1x1");
      EXPECT_GE(PSNR(OracleRGBA(saved, true), RGBA(*byFile.IEBitmap())), 40.0);
    }
    else EXPECT_EQ(back, RGBA(*byFile.IEBitmap()));
  }
}

TEST(FormatMethods, JpegSaveLeaves16BitGrayAsItWas) {
  TempDir dir;
  TVizidAdIO io;
  TIEBitmap* b = io.IEBitmap();
  ASSERT_TRUE(b->Allocate(20, 10, ie16g));
  for (int y = 0; y < 10; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(b->GetScanline(y));
    for (int x = 0; x < 20; ++x) row[x] = static_cast<uint16_t>(x * 3000 + y * 7);
  }
  io.SaveToFileJpeg(dir.File("gray.jpg"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(b->PixelFormat(), ie16g);
  for (int y = 0; y < 10; ++y) {
    const auto* row = reinterpret_cast<const uint16_t*>(b->GetScanline(y));
    for (int x = 0; x < 20; ++x) EXPECT_EQ(row[x], static_cast<uint16_t>(x * 3000 + y * 7));
  }
}

// Every prefix of a JPEG (baseline and progressive), PNG, BMP and icon
// fixture, loaded through the component: Aborting with the previous bitmap,
// alpha and file type kept, or the whole image. Every byte near the start and
// the end, a stride in between; the file loads (dispatch by extension) on a
// sparser stride.
TEST(FormatMethods, EveryPrefixLoadsWholeOrAborts) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  struct Case {
    const char* name;
    std::string make;
    const char* ext;
    TIEFileFormatId type;
    void (TVizidAdIO::*loadStream)(TStream&);
  } cases[] = {
      {"JPEG", "rose: -quality 90", "jpg", ioJPEG, &TVizidAdIO::LoadFromStreamJpeg},
      {"JPEG progressive", "rose: -quality 90 -interlace JPEG", "jpg", ioJPEG, &TVizidAdIO::LoadFromStreamJpeg},
      {"JPEG gray restart", "rose: -colorspace gray -define jpeg:restart-interval=1", "jpg", ioJPEG,
       &TVizidAdIO::LoadFromStreamJpeg},
      {"PNG alpha", "rose: -alpha set -channel A -fx 'i/w' +channel", "png", ioPNG, &TVizidAdIO::LoadFromStreamPNG},
      {"PNG interlaced", "rose: -interlace PNG", "png", ioPNG, &TVizidAdIO::LoadFromStreamPNG},
      {"BMP 24", "rose: -type TrueColor", "bmp", ioBMP, &TVizidAdIO::LoadFromStreamBMP},
      {"BMP 8 RLE", "rose: -colors 200 -compress RLE", "bmp", ioBMP, &TVizidAdIO::LoadFromStreamBMP},
      {"ICO", "rose: -alpha set -channel A -fx 'j/h' +channel -define icon:auto-resize=48,32,16", "ico", ioICO,
       &TVizidAdIO::LoadFromStreamICO},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The thread sanitizer stage's trimmed tables (tests/common/fewrows.h)
    // run a few of the formats: every prefix goes the same way through the
    // component's threads.
    if (!RowRuns(i, std::size(cases))) continue;
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string fixture = dir.File(std::string("whole.") + c.ext);
    ASSERT_EQ(RunTool("convert " + c.make + " " + ShellQuote(fixture)), 0);
    const std::string bytes = ReadFileBytes(fixture);
    ASSERT_GT(bytes.size(), 500u);

    TVizidAdIO io;
    {
      TMemoryStream ms;
      ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      ms.SetPosition(0);
      (io.*c.loadStream)(ms);
      ASSERT_FALSE(io.Aborting());
    }
    const std::string whole = Digest(*io.IEBitmap());
    // The state before the prefixes: a 3 x 2 image with an alpha plane.
    ASSERT_TRUE(io.IEBitmap()->Allocate(3, 2, ie24RGB));
    io.IEBitmap()->Fill(0x123456);
    io.IEBitmap()->GetAlphaChannel()->Fill(77);
    io.IEBitmap()->GetAlphaChannel()->Full = false;
    io.Params().FileType = ioTIFF;

    const std::string file = dir.File(std::string("cut.") + c.ext);
    const size_t size = bytes.size(), stride = size <= 4096 ? 1 : 11;
    int wholeLoads = 0, aborts = 0;
    for (size_t n = 0; n < size; n += (n < 300 || n + 300 >= size) ? 1 : stride) {
      SCOPED_TRACE("prefix " + std::to_string(n));
      const bool byFile = n % (stride * 7) == 0 || n + 2 >= size;
      const std::string before = Digest(*io.IEBitmap());
      const bool hadAlpha = io.IEBitmap()->HasAlphaChannel();
      const TIEFileFormatId typeBefore = io.Params().FileType;
      if (byFile) {
        WriteFileBytes(file, bytes.substr(0, n));
        io.LoadFromFile(file);
      } else {
        TMemoryStream ms;
        ms.WriteBuffer(bytes.data(), static_cast<int64_t>(n));
        ms.SetPosition(0);
        (io.*c.loadStream)(ms);
      }
      if (io.Aborting()) {
        aborts++;
        EXPECT_EQ(Digest(*io.IEBitmap()), before);
        ASSERT_EQ(io.IEBitmap()->HasAlphaChannel(), hadAlpha);
        ASSERT_EQ(io.Params().FileType, typeBefore);
      } else {
        wholeLoads++;
        EXPECT_EQ(Digest(*io.IEBitmap()), whole);
        ASSERT_EQ(io.Params().FileType, c.type);
      }
    }
    EXPECT_GT(aborts, 0);
    RecordProperty(c.name, std::to_string(wholeLoads) + " whole, " + std::to_string(aborts) + " aborted");
  }
}
