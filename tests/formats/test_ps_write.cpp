// PostScript writer: documents rendered by Ghostscript, converted by ps2pdf
// and split by psselect; the exact bytes of the structuring comments; the
// data counts a DSC reader skips by; titles from users; failures that report.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "formats/iepsfilt.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/shortstream.h"
#include "tests/common/testutil.h"
#include "tests/formats/page_fixtures.h"

using namespace pagefix;

namespace test_ps_write {

namespace {

#define REQUIRE_GS() \
  if (!HaveTool("gs")) LUMARIS_MISSING() << "Ghostscript not installed"

struct Written {
  TMemoryStream stream;
  bool aborted = false;
  std::string Text() { return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Size()); }
  void SaveTo(const std::string& path) { WriteBytes(path, stream.Memory(), stream.Size()); }
};

// A document of the pages through PSCreateFile, PSAddPage and PSCloseFile.
void WritePages(Written& out, const std::vector<TIEBitmap*>& pages, TIOParamsVals& params) {
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  TIEPSDocument* doc = PSCreateFile(out.stream, params);
  for (TIEBitmap* page : pages) PSAddPage(doc, out.stream, *page, progress, params);
  PSCloseFile(doc, out.stream);
  EXPECT_EQ(doc, nullptr);
  out.aborted = aborting.load();
}

// Ghostscript's rendering of every page at 72 dpi on paper of the given
// size; empty when it failed.
std::vector<std::unique_ptr<TIEBitmap>> Render(const std::string& ps, TempDir& dir, int pages, int paperWidth = 595,
                                               int paperHeight = 842) {
  std::vector<std::unique_ptr<TIEBitmap>> out;
  const std::string pattern = dir.File("page%d.ppm");
  if (RunTool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=" +
              std::to_string(paperWidth) + " -dDEVICEHEIGHTPOINTS=" + std::to_string(paperHeight) + " -o " +
              ShellQuote(pattern) + " " + ShellQuote(ps) + " >/dev/null 2>&1") != 0)
    return out;
  for (int i = 1; i <= pages; ++i) {
    auto page = ReadPPM(dir.File("page" + std::to_string(i) + ".ppm"));
    if (!page) return {};
    out.push_back(std::move(page));
  }
  return out;
}

// Checks the document's structure the way a DSC reader skips data: after
// each "%%BeginData: n" line exactly n bytes, then "%%EndData".
void CheckDataCounts(const std::string& text, int blocks) {
  const std::string label = "%%BeginData:";
  size_t at = 0;
  int found = 0;
  while ((at = text.find(label, at)) != std::string::npos) {
    const size_t lineEnd = text.find("\r\n", at);
    ASSERT_NE(lineEnd, std::string::npos);
    const std::string line = text.substr(at, lineEnd - at);
    ASSERT_EQ(line.substr(0, 18), "%%BeginData:      ");
    ASSERT_EQ(line.substr(line.size() - 12), " ASCII Bytes");
    const size_t count = std::stoul(line.substr(18));
    const size_t skipTo = lineEnd + 2 + count;
    ASSERT_LE(skipTo + 11, text.size());
    EXPECT_EQ(text.substr(skipTo, 11), "%%EndData\r\n");
    at = skipTo;
    ++found;
  }
  EXPECT_EQ(found, blocks);
}

const char* FormatName(TIEPixelFormat f) {
  switch (f) {
    case ie1g: return "ie1g";
    case ie8g: return "ie8g";
    case ie24RGB: return "ie24RGB";
    case ieCMYK: return "ieCMYK";
    default: return "other";
  }
}

// Every compression for every format (a page each, in one document per
// format) renders in Ghostscript: run-length and fax pages exactly (fax as
// black text on white), JPEG pages close; the record gets the page's sample
// layout and the caller's bitmaps never change.
TEST(PsWriter, CompressionsRenderInGhostscript) {
  REQUIRE_GS();
  TempDir dir;
  const TIEPixelFormat formats[] = {ie1g, ie24RGB, ie8g, ieCMYK};
  for (TIEPixelFormat format : formats) {
    SCOPED_TRACE(FormatName(format));
    std::unique_ptr<TIEBitmap> page = Page(96, 64, format);
    ASSERT_TRUE(page);
    const uint64_t before = Checksum(*page);
    // Paper of the page's own size: one pixel per point.
    TIOParamsVals params;
    params.PS_PaperWidth = 96;
    params.PS_PaperHeight = 64;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    Written out;
    TIEPSDocument* doc = PSCreateFile(out.stream, params);
    for (int compression = 0; compression <= 3; ++compression) {
      params.PS_Compression = static_cast<uint8_t>(compression);
      PSAddPage(doc, out.stream, *page, progress, params);
      EXPECT_EQ(params.BitsPerSample, format == ie1g ? 1 : 8);
      EXPECT_EQ(params.SamplesPerPixel, format == ie1g ? 1 : 3);
    }
    PSCloseFile(doc, out.stream);
    ASSERT_FALSE(aborting.load());
    EXPECT_EQ(Checksum(*page), before);
    CheckDataCounts(out.Text(), 4);
    const std::string ps = dir.File("c.ps");
    out.SaveTo(ps);
    auto pages = Render(ps, dir, 4, 96, 64);
    ASSERT_EQ(pages.size(), 4u);
    // The expected rendering: the page's pixels as ie24RGB.
    auto want = std::make_unique<TIEBitmap>(96, 64, ie24RGB);
    ASSERT_TRUE(want->CopyAndConvertFormat(page.get()));
    for (int compression = 0; compression <= 3; ++compression) {
      SCOPED_TRACE("compression " + std::to_string(compression));
      if (format != ie1g && compression == 3) {
        EXPECT_GE(Psnr(*want, *pages[compression]), 30.0);
      } else {
        EXPECT_EQ(Differences(*want, *pages[compression]), 0);
      }
    }
  }
}

// A 595 x 842 page fills A4 one pixel per point: run-length pages equal it,
// fax pages are the text (not its negative), JPEG at quality 80 stays close;
// JPEG pages render in every JPEG colour space, gray with one component.
TEST(PsWriter, A4PagesAndJpegColourSpaces) {
  REQUIRE_GS();
  TempDir dir;
  std::unique_ptr<TIEBitmap> text = TextPage(595, 842);
  std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(595, 842);
  auto grayPhoto = std::make_unique<TIEBitmap>(595, 842, ie8g);
  ASSERT_TRUE(grayPhoto->CopyAndConvertFormat(photo.get()));
  struct Case {
    TIEBitmap* page;
    int compression;
    int jpegSpace;
  } cases[] = {{text.get(), 0, 2},  {text.get(), 1, 2},  {text.get(), 2, 2},  {photo.get(), 0, 2},
               {photo.get(), 3, 0}, {photo.get(), 3, 1}, {photo.get(), 3, 2}, {photo.get(), 3, 3},
               {photo.get(), 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("compression " + std::to_string(c.compression) + " JPEG space " + std::to_string(c.jpegSpace));
    TIOParamsVals params;
    params.PS_Compression = static_cast<uint8_t>(c.compression);
    params.JPEG_ColorSpace = static_cast<uint8_t>(c.jpegSpace);
    Written out;
    WritePages(out, {c.page}, params);
    ASSERT_FALSE(out.aborted);
    if (c.compression == 3) {
      EXPECT_NE(out.Text().find(c.jpegSpace == 1 ? "\r\nfalse 1\r\n" : "\r\nfalse 3\r\n"), std::string::npos);
    }
    const std::string ps = dir.File("a4.ps");
    out.SaveTo(ps);
    auto pages = Render(ps, dir, 1);
    ASSERT_EQ(pages.size(), 1u);
    if (c.compression == 3) {
      // A gray page is compared with the photo's gray rendering.
      EXPECT_GE(Psnr(c.jpegSpace == 1 ? *grayPhoto : *c.page, *pages[0]), 35.0);
    } else {
      EXPECT_EQ(Differences(*c.page, *pages[0]), 0);
    }
  }
}

// Three pages: ps2pdf makes a 3-page PDF, psselect takes page 2 out and it
// renders like that image written alone.
TEST(PsWriter, MultiPageDocuments) {
  REQUIRE_GS();
  if (!HaveTool("ps2pdf") || !HaveTool("pdfinfo") || !HaveTool("psselect"))
    LUMARIS_MISSING() << "ps2pdf, pdfinfo or psselect not installed";
  TempDir dir;
  std::unique_ptr<TIEBitmap> a = TextPage(120, 80);
  std::unique_ptr<TIEBitmap> b = SyntheticPhoto(90, 130);
  std::unique_ptr<TIEBitmap> c = PhotoAs(70, 70, ie8g);
  TIOParamsVals params;
  params.PS_Compression = 0;
  Written three;
  WritePages(three, {a.get(), b.get(), c.get()}, params);
  ASSERT_FALSE(three.aborted);
  CheckDataCounts(three.Text(), 3);
  EXPECT_NE(three.Text().find("\r\n%%Pages: 3     \r\n"), std::string::npos);
  const std::string ps = dir.File("three.ps"), pdf = dir.File("three.pdf");
  three.SaveTo(ps);
  ASSERT_EQ(RunTool("ps2pdf " + ShellQuote(ps) + " " + ShellQuote(pdf) + " >/dev/null 2>&1"), 0);
  EXPECT_NE(Output("pdfinfo " + ShellQuote(pdf)).find("Pages:           3"), std::string::npos);

  const std::string second = dir.File("second.ps");
  ASSERT_EQ(RunTool("psselect -p2 " + ShellQuote(ps) + " " + ShellQuote(second) + " >/dev/null 2>&1"), 0);
  Written alone;
  WritePages(alone, {b.get()}, params);
  const std::string single = dir.File("alone.ps");
  alone.SaveTo(single);
  TempDir d1, d2;
  auto fromSelect = Render(second, d1, 1);
  auto fromAlone = Render(single, d2, 1);
  ASSERT_EQ(fromSelect.size(), 1u);
  ASSERT_EQ(fromAlone.size(), 1u);
  EXPECT_EQ(Differences(*fromSelect[0], *fromAlone[0]), 0);
}

// The structuring comments byte for byte: the page count padded in place
// (a tenth page changes nothing before it but the count), the scale of a
// wide page, the bounding box, the blocks of each encoding; every byte 7-bit
// under a German locale; a title with a line break stays one comment line.
TEST(PsWriter, StructuringComments) {
  std::unique_ptr<TIEBitmap> tiny = TextPage(16, 8);
  TIOParamsVals params;
  params.PS_Compression = 0;
  params.PS_Title = "My title with spaces";
  Written one;
  {
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WritePSStream(one.stream, *tiny, params, progress);
    ASSERT_FALSE(aborting.load());
  }
  const std::string text = one.Text();
  EXPECT_EQ(text.rfind("%!PS-Adobe-3.0\r\n%%Creator: VizidAd by DuDoduvivure\r\n%%Title: My title with spaces\r\n", 0),
            0u);
  EXPECT_NE(text.find("\r\n%%DocumentData: Clean7Bit\r\n%%LanguageLevel: 2\r\n%%Pages: 1     \r\n"
                      "%%BoundingBox: 0 0 595 842\r\n%%EndComments\r\n%%Page: 1 1\r\n0 842 translate\r\n"),
            std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 18), "%%Trailer\r\n%%EOF\r\n");
  // One ASCII85 block for a run-length 1-bit page.
  size_t blocks = 0;
  for (size_t at = 0; (at = text.find("~>\r\n", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(blocks, 1u);

  // Nine pages, then a tenth: only the count changes before the new page.
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  TMemoryStream stream;
  TIEPSDocument* doc = PSCreateFile(stream, params);
  for (int i = 0; i < 9; ++i) PSAddPage(doc, stream, *tiny, progress, params);
  const std::string nine(reinterpret_cast<const char*>(stream.Memory()), stream.Size());
  PSAddPage(doc, stream, *tiny, progress, params);
  PSCloseFile(doc, stream);
  ASSERT_FALSE(aborting.load());
  const std::string ten(reinterpret_cast<const char*>(stream.Memory()), stream.Size());
  const size_t countAt = nine.find("%%Pages: 9     \r\n");
  ASSERT_NE(countAt, std::string::npos);
  std::string expected = nine;
  expected.replace(countAt, 17, "%%Pages: 10    \r\n");
  EXPECT_EQ(ten.substr(0, nine.size()), expected);
  EXPECT_EQ(ten.substr(nine.size(), 14), "%%Page: 10 10\r");

  // A 2000 x 1000 page on A4; RGB planes give three blocks per row.
  std::unique_ptr<TIEBitmap> wide = SyntheticPhoto(2000, 1000);
  Written w;
  WritePages(w, {wide.get()}, params);
  EXPECT_NE(w.Text().find("\r\n595 -297 scale\r\n2000 1000 8\r\n[ 2000 0 0 1000 0 0 ]\r\n"), std::string::npos);
  std::unique_ptr<TIEBitmap> small = SyntheticPhoto(5, 4);
  Written planes;
  WritePages(planes, {small.get()}, params);
  blocks = 0;
  const std::string pt = planes.Text();
  for (size_t at = 0; (at = pt.find("~>\r\n", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(blocks, 12u);
  CheckDataCounts(pt, 1);

  // 7-bit whatever the locale; a title with a line break and 8-bit text
  // becomes one escaped comment line.
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  params.PS_Title = "x\r\nshowpage \xC3\xA9(";
  Written titled;
  WritePages(titled, {tiny.get()}, params);
  std::setlocale(LC_ALL, saved.c_str());
  const std::string tt = titled.Text();
  for (unsigned char ch : tt) ASSERT_LT(ch, 0x80);
  EXPECT_NE(tt.find("\r\n%%Title: (x\\015\\012showpage \\303\\251\\()\r\n%%CreationDate: "), std::string::npos);
  const size_t date = tt.find("%%CreationDate: ") + 16;
  const std::string when = tt.substr(date, tt.find('\r', date) - date);
  ASSERT_EQ(when.size(), 24u) << when;
  EXPECT_NE(std::string("SunMonTueWedThuFriSat").find(when.substr(0, 3)), std::string::npos) << when;
  EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(when.substr(4, 3)), std::string::npos) << when;
  if (lumaris_test::NeedTools({"gs"})) {
    TempDir dir;
    const std::string ps = dir.File("t.ps");
    titled.SaveTo(ps);
    EXPECT_EQ(Render(ps, dir, 1).size(), 1u);
    EXPECT_EQ(Output("ls " + ShellQuote(dir.Path()) + " | grep -c page"), "1");
  }
}

// Short writes set the flag wherever they fall; empty bitmaps and missing
// documents add no page; the caller's 8-bit and CMYK bitmaps keep their pixels.
TEST(PsWriter, FailuresReport) {
  std::unique_ptr<TIEBitmap> gray = PhotoAs(40, 30, ie8g);
  std::unique_ptr<TIEBitmap> cmyk = PhotoAs(40, 30, ieCMYK);
  const uint64_t graySum = Checksum(*gray), cmykSum = Checksum(*cmyk);
  for (int compression : {0, 3}) {
    TIOParamsVals params;
    params.PS_Compression = static_cast<uint8_t>(compression);
    for (TIEBitmap* page : {gray.get(), cmyk.get()}) {
      Written full;
      std::atomic<bool> ok{false};
      TIOProgressRecord progress(nullptr, nullptr, &ok);
      WritePSStream(full.stream, *page, params, progress);
      ASSERT_FALSE(ok.load());
      const int64_t size = full.stream.Size();
      for (int64_t limit = 0; limit < size; limit += std::max<int64_t>(1, size / 61)) {
        SCOPED_TRACE(limit);
        TShortWriteStream stream(limit);
        std::atomic<bool> aborting{false};
        TIOProgressRecord p(nullptr, nullptr, &aborting);
        WritePSStream(stream, *page, params, p);
        EXPECT_TRUE(aborting.load());
      }
    }
  }
  EXPECT_EQ(Checksum(*gray), graySum);
  EXPECT_EQ(Checksum(*cmyk), cmykSum);

  TIOParamsVals params;
  TMemoryStream stream;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  TIEBitmap empty;
  TIEPSDocument* doc = PSCreateFile(stream, params);
  PSAddPage(doc, stream, empty, progress, params);
  EXPECT_TRUE(aborting.exchange(false));
  PSAddPage(nullptr, stream, *gray, progress, params);
  EXPECT_TRUE(aborting.exchange(false));
  // Cancelled from the progress callback: the page is not counted.
  TIOProgressRecord cancelling([&](TObject*, int per) { if (per >= 50) aborting = true; }, nullptr, &aborting);
  params.PS_Compression = 0;
  PSAddPage(doc, stream, *gray, cancelling, params);
  EXPECT_TRUE(aborting.exchange(false));
  PSCloseFile(doc, stream);
  const std::string text(reinterpret_cast<const char*>(stream.Memory()), stream.Size());
  EXPECT_NE(text.find("%%Pages: 0     \r\n"), std::string::npos);
  EXPECT_EQ(text.find("%%Page: "), std::string::npos);
  TIEPSDocument* none = nullptr;
  PSCloseFile(none, stream);  // a missing handle does nothing
}

}  // namespace

}  // namespace test_ps_write
