// PDF page writer: files checked by qpdf and poppler (pdfinfo, pdfimages,
// pdftoppm), every compression for every pixel format the writer meets, the
// object layout, the information strings, and failures that must report.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefiletypes.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "formats/iepdffilt.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/shortstream.h"
#include "tests/common/testutil.h"
#include "tests/formats/page_fixtures.h"

using namespace pagefix;

namespace {

bool HavePoppler() { return HaveTool("qpdf") && HaveTool("pdfinfo") && HaveTool("pdfimages") && HaveTool("pdftoppm"); }

#define REQUIRE_POPPLER()                                                   \
  if (!HavePoppler()) LUMARIS_MISSING() << "qpdf or poppler-utils not installed"

// A document of the pages, saved to memory; aborted tells the flag after all.
struct Written {
  TMemoryStream stream;
  bool aborted = false;
  void SaveTo(const std::string& path) { WriteBytes(path, stream.Memory(), stream.Size()); }
};

void WritePages(Written& out, const std::vector<TIEBitmap*>& pages, TIOParamsVals& params) {
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  TIEPDFDocument* doc = PDFCreateDocument();
  for (TIEBitmap* page : pages) PDFAddImagePage(doc, *page, params, progress);
  PDFSaveDocument(doc, out.stream, params, progress);
  EXPECT_EQ(doc, nullptr);
  out.aborted = aborting.load();
}

// One row of `pdfimages -list`: type, width, height, color, comp, bpc, enc.
struct ImageRow {
  std::string type, color, enc;
  int width = 0, height = 0, comp = 0, bpc = 0;
};

std::vector<ImageRow> ListImages(const std::string& pdf) {
  std::istringstream lines(Output("pdfimages -list " + ShellQuote(pdf)));
  std::vector<ImageRow> rows;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    int page = 0, num = 0;
    ImageRow r;
    if (!(f >> page >> num >> r.type >> r.width >> r.height >> r.color >> r.comp >> r.bpc >> r.enc)) continue;
    rows.push_back(r);
  }
  return rows;
}

std::string QpdfObject(const std::string& pdf, int number, bool streamData = false) {
  return Output("qpdf --show-object=" + std::to_string(number) + (streamData ? " --filtered-stream-data " : " ") +
             ShellQuote(pdf));
}

const char* FormatName(TIEPixelFormat f) {
  switch (f) {
    case ie1g: return "ie1g";
    case ie8g: return "ie8g";
    case ie24RGB: return "ie24RGB";
    case ieRGB48: return "ieRGB48";
    case ieCMYK: return "ieCMYK";
    default: return "other";
  }
}

// Every compression code for every format (one page each in one document per
// format): qpdf finds nothing wrong, poppler lists each image with the
// expected encoding, colour and depth, the record gets the page's sample
// layout and the caller's bitmap never changes.
TEST(PdfWriter, CompressionsAndFormatsAreValidPdf) {
  REQUIRE_POPPLER();
  TempDir dir;
  const TIEPixelFormat formats[] = {ie1g, ie24RGB, ie8g, ieRGB48, ieCMYK};
  const int compressions[] = {0, 1, 2, 3, 4, 5, 7};
  for (TIEPixelFormat format : formats) {
    SCOPED_TRACE(FormatName(format));
    std::unique_ptr<TIEBitmap> page = Page(61, 37, format);
    ASSERT_TRUE(page);
    const uint64_t before = Checksum(*page);
    const bool bilevel = format == ie1g;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    TIOParamsVals params;
    TIEPDFDocument* doc = PDFCreateDocument();
    for (int compression : compressions) {
      params.PDF_Compression = static_cast<uint8_t>(compression);
      PDFAddImagePage(doc, *page, params, progress);
      EXPECT_EQ(params.BitsPerSample, bilevel ? 1 : 8);
      EXPECT_EQ(params.SamplesPerPixel, bilevel ? 1 : 3);
      // A 1-bit page leaves compression 4 as 3 in the record.
      EXPECT_EQ(params.PDF_Compression, bilevel && compression == 4 ? 3 : compression);
    }
    Written out;
    PDFSaveDocument(doc, out.stream, params, progress);
    ASSERT_FALSE(aborting.load());
    EXPECT_EQ(Checksum(*page), before);
    const std::string pdf = dir.File("c.pdf");
    out.SaveTo(pdf);
    EXPECT_EQ(RunTool("qpdf --check " + ShellQuote(pdf) + " >/dev/null 2>&1"), 0);
    const std::vector<ImageRow> images = ListImages(pdf);
    ASSERT_EQ(images.size(), std::size(compressions));
    for (size_t i = 0; i < images.size(); ++i) {
      const int compression = compressions[i];
      SCOPED_TRACE("compression " + std::to_string(compression));
      std::string enc = "image";
      if (bilevel && (compression == 2 || compression == 3 || compression == 4)) enc = "ccitt";
      if (!bilevel && compression == 4) enc = "jpeg";
      EXPECT_EQ(images[i].enc, enc);
      EXPECT_EQ(images[i].width, 61);
      EXPECT_EQ(images[i].height, 37);
      EXPECT_EQ(images[i].color, bilevel ? "gray" : "rgb");
      EXPECT_EQ(images[i].bpc, bilevel ? 1 : 8);
    }
  }
}

// JPEG pages in every JPEG colour space: gray is labelled gray, CMYK and YCCK
// are written as three-component YCbCr so that /DeviceRGB holds.
TEST(PdfWriter, JpegColourSpaces) {
  REQUIRE_POPPLER();
  TempDir dir;
  std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(64, 48);
  for (int space = 0; space <= 4; ++space) {
    SCOPED_TRACE("JPEG_ColorSpace " + std::to_string(space));
    TIOParamsVals params;
    params.PDF_Compression = 4;
    params.JPEG_ColorSpace = static_cast<uint8_t>(space);
    Written out;
    WritePages(out, {photo.get()}, params);
    ASSERT_FALSE(out.aborted);
    const std::string pdf = dir.File("j.pdf");
    out.SaveTo(pdf);
    EXPECT_EQ(RunTool("qpdf --check " + ShellQuote(pdf) + " >/dev/null 2>&1"), 0);
    const std::vector<ImageRow> images = ListImages(pdf);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].enc, "jpeg");
    EXPECT_EQ(images[0].color, space == 1 ? "gray" : "rgb");
    EXPECT_EQ(images[0].comp, space == 1 ? 1 : 3);
    EXPECT_EQ(params.JPEG_ColorSpace, space);  // the record is not changed
  }
}

// Lossless encodings give the source back exactly (pdfimages extracts the
// decoded samples).
TEST(PdfWriter, LosslessImagesExtractExactly) {
  REQUIRE_POPPLER();
  TempDir dir;
  struct Case {
    TIEPixelFormat format;
    int compression;
  } cases[] = {{ie1g, 0}, {ie1g, 1}, {ie1g, 2}, {ie1g, 3}, {ie1g, 5}, {ie24RGB, 0}, {ie24RGB, 1}, {ie24RGB, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FormatName(c.format)) + " compression " + std::to_string(c.compression));
    std::unique_ptr<TIEBitmap> page = Page(203, 117, c.format);
    TIOParamsVals params;
    params.PDF_Compression = static_cast<uint8_t>(c.compression);
    Written out;
    WritePages(out, {page.get()}, params);
    ASSERT_FALSE(out.aborted);
    const std::string pdf = dir.File("x.pdf");
    out.SaveTo(pdf);
    const std::string prefix = dir.File("img");
    ASSERT_EQ(RunTool("pdfimages -png " + ShellQuote(pdf) + " " + ShellQuote(prefix)), 0);
    std::unique_ptr<TIEBitmap> back = ReadImageFile(prefix + "-000.png", dir.File("x.ppm"));
    ASSERT_TRUE(back);
    EXPECT_EQ(Differences(*page, *back), 0);
  }
}

// A 595 x 842 page fills A4 one pixel per point. Cairo renders images drawn
// at their own size without resampling, so lossless pages come back exactly
// (pdftoppm's Splash always interpolates images below four times their size,
// and blurs them); in pdftoppm's rendering fax pages are black text on white,
// not negatives, and JPEG pages at quality 80 stay above 35 dB.
TEST(PdfWriter, A4PagesRenderAsTheSource) {
  REQUIRE_POPPLER();
  if (!HaveTool("pdftocairo")) LUMARIS_MISSING() << "pdftocairo not installed";
  TempDir dir;
  std::unique_ptr<TIEBitmap> text = TextPage(595, 842);
  std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(595, 842);
  struct Case {
    TIEBitmap* page;
    int compression;
  } cases[] = {{text.get(), 2}, {text.get(), 3}, {photo.get(), 4}, {photo.get(), 0}, {photo.get(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("compression " + std::to_string(c.compression));
    TIOParamsVals params;
    params.PDF_Compression = static_cast<uint8_t>(c.compression);
    Written out;
    WritePages(out, {c.page}, params);
    ASSERT_FALSE(out.aborted);
    const std::string pdf = dir.File("a4.pdf");
    out.SaveTo(pdf);
    const std::string splash = dir.File("splash"), cairo = dir.File("cairo");
    ASSERT_EQ(RunTool("pdftoppm -r 72 -singlefile " + ShellQuote(pdf) + " " + ShellQuote(splash)), 0);
    ASSERT_EQ(RunTool("pdftocairo -r 72 -png -singlefile " + ShellQuote(pdf) + " " + ShellQuote(cairo)), 0);
    std::unique_ptr<TIEBitmap> bySplash = ReadPPM(splash + ".ppm");
    std::unique_ptr<TIEBitmap> byCairo = ReadImageFile(cairo + ".png", dir.File("c.ppm"));
    ASSERT_TRUE(bySplash && byCairo);
    if (c.compression == 4) {
      EXPECT_GE(Psnr(*c.page, *bySplash), 35.0);
      EXPECT_GE(Psnr(*c.page, *byCairo), 35.0);
      continue;
    }
    EXPECT_EQ(Differences(*c.page, *byCairo), 0);
    if (c.page == text.get()) {
      EXPECT_GT(Psnr(*c.page, *bySplash), Psnr(*c.page, *bySplash, true) + 6);
    }
  }
}

// The object layout: one page numbers 1 catalog to 7 information; the content
// of a 1000 x 1000 page; two pages sharing the resources; a 24-bit page with
// the default compression stored without a filter; /CreationDate alone when
// no information string is set; three pages of A4 in pdfinfo.
TEST(PdfWriter, ObjectLayout) {
  REQUIRE_POPPLER();
  TempDir dir;
  std::unique_ptr<TIEBitmap> square = SyntheticPhoto(1000, 1000);
  TIOParamsVals params;
  Written one;
  WritePages(one, {square.get()}, params);
  ASSERT_FALSE(one.aborted);
  const std::string pdf = dir.File("one.pdf");
  one.SaveTo(pdf);
  const std::string xref = Output("qpdf --show-xref " + ShellQuote(pdf));
  for (int n = 1; n <= 7; ++n) EXPECT_NE(xref.find(std::to_string(n) + "/0: uncompressed"), std::string::npos) << n;
  EXPECT_EQ(xref.find("8/0"), std::string::npos);
  EXPECT_EQ(QpdfObject(pdf, 4, true), "q\n595 0 0 595 0 247 cm\n/lm1 Do\nQ");
  EXPECT_NE(QpdfObject(pdf, 1).find("/Type /Catalog"), std::string::npos);
  const std::string image = QpdfObject(pdf, 3);
  EXPECT_NE(image.find("/Subtype /Image"), std::string::npos);
  EXPECT_EQ(image.find("/Filter"), std::string::npos);  // compression 2 on colour: none
  EXPECT_NE(QpdfObject(pdf, 5).find("/Type /Page"), std::string::npos);
  EXPECT_NE(QpdfObject(pdf, 6).find("/Type /Pages"), std::string::npos);
  const std::string info = QpdfObject(pdf, 7);
  EXPECT_NE(info.find("/CreationDate (D:"), std::string::npos);
  EXPECT_EQ(info.find("/Title"), std::string::npos);
  EXPECT_EQ(info.find("/Producer"), std::string::npos);

  std::unique_ptr<TIEBitmap> wide = SyntheticPhoto(80, 30);
  std::unique_ptr<TIEBitmap> tall = TextPage(30, 80);
  Written three;
  WritePages(three, {square.get(), wide.get(), tall.get()}, params);
  const std::string pdf3 = dir.File("three.pdf");
  three.SaveTo(pdf3);
  const std::string resources = QpdfObject(pdf3, 2);
  EXPECT_NE(resources.find("/lm1 3 0 R"), std::string::npos) << resources;
  EXPECT_NE(resources.find("/lm2 6 0 R"), std::string::npos) << resources;
  EXPECT_NE(resources.find("/lm3 9 0 R"), std::string::npos) << resources;
  EXPECT_NE(resources.find("/ProcSet [ /PDF /ImageB ]"), std::string::npos) << resources;
  EXPECT_EQ(QpdfObject(pdf3, 7, true), "q\n595 0 0 223 0 619 cm\n/lm2 Do\nQ");
  for (int page : {5, 8, 11}) EXPECT_NE(QpdfObject(pdf3, page).find("/Resources 2 0 R"), std::string::npos);
  const std::string pdfinfo = Output("pdfinfo " + ShellQuote(pdf3));
  EXPECT_NE(pdfinfo.find("Pages:           3"), std::string::npos) << pdfinfo;
  EXPECT_NE(pdfinfo.find("595 x 842 pts"), std::string::npos) << pdfinfo;
  EXPECT_EQ(RunTool("qpdf --check " + ShellQuote(pdf3) + " >/dev/null 2>&1"), 0);
}

// Information strings: UTF-8 text reaches readers as the same text, ASCII
// stays ASCII, in the order the record lists them.
TEST(PdfWriter, InformationStrings) {
  REQUIRE_POPPLER();
  TempDir dir;
  std::unique_ptr<TIEBitmap> page = TextPage(40, 40);
  TIOParamsVals params;
  params.PDF_Title = "\xC3\x89t\xC3\xA9 \xE2\x9C\x93";  // "Été ✓"
  params.PDF_Author = "Ann (the) Author\\";
  params.PDF_Subject = "Subject";
  params.PDF_Keywords = "k1, k2";
  params.PDF_Creator = "Creator";
  params.PDF_Producer = "Producer";
  Written out;
  WritePages(out, {page.get()}, params);
  const std::string pdf = dir.File("info.pdf");
  out.SaveTo(pdf);
  const std::string info = Output("pdfinfo -enc UTF-8 " + ShellQuote(pdf));
  EXPECT_NE(info.find("Title:           \xC3\x89t\xC3\xA9 \xE2\x9C\x93\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Author:          Ann (the) Author\\\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Subject:         Subject\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Keywords:        k1, k2\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:         Creator\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Producer:        Producer\n"), std::string::npos) << info;
  EXPECT_NE(info.find("CreationDate:"), std::string::npos) << info;
  // The dictionary as written (qpdf would sort its keys).
  const std::string bytes = ReadFileBytes(pdf);
  const std::string dict = bytes.substr(bytes.find("7 0 obj"));
  const char* order[] = {"/Title", "/Author", "/Subject", "/Keywords", "/Creator", "/Producer", "/CreationDate"};
  size_t at = 0;
  for (const char* key : order) {
    const size_t next = dict.find(key);
    ASSERT_NE(next, std::string::npos) << key;
    EXPECT_GT(next + 1, at) << key;
    at = next;
  }
}

// A stream that takes only N bytes ends in the abort flag wherever N falls.
TEST(PdfWriter, ShortWritesAbort) {
  std::unique_ptr<TIEBitmap> page = TextPage(50, 20);
  TIOParamsVals params;
  Written full;
  WritePages(full, {page.get()}, params);
  ASSERT_FALSE(full.aborted);
  const int64_t size = full.stream.Size();
  for (int64_t limit = 0; limit < size; limit += std::max<int64_t>(1, size / 97)) {
    SCOPED_TRACE(limit);
    TShortWriteStream stream(limit);
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WritePDFStream(stream, *page, params, progress);
    EXPECT_TRUE(aborting.load());
  }
  TShortWriteStream roomy(size);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WritePDFStream(roomy, *page, params, progress);
  EXPECT_FALSE(aborting.load());
}

// Pages that cannot be written add nothing: an empty bitmap, a missing
// document, a cancel during the page; the document stays valid. Without an
// LZW encoder, LZW pages are stored uncompressed.
TEST(PdfWriter, FailedPagesAddNothing) {
  REQUIRE_POPPLER();
  TempDir dir;
  std::unique_ptr<TIEBitmap> good = SyntheticPhoto(30, 20);
  TIEBitmap empty;
  std::atomic<bool> aborting{false};
  TIOParamsVals params;
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  PDFAddImagePage(nullptr, *good, params, progress);
  EXPECT_TRUE(aborting.exchange(false));

  TIEPDFDocument* doc = PDFCreateDocument();
  PDFAddImagePage(doc, *good, params, progress);
  EXPECT_FALSE(aborting.load());
  PDFAddImagePage(doc, empty, params, progress);
  EXPECT_TRUE(aborting.exchange(false));
  // Cancelled from the progress callback halfway through the rows.
  std::unique_ptr<TIEBitmap> big = SyntheticPhoto(40, 200);
  TIOProgressRecord cancelling([&](TObject*, int per) { if (per >= 50) aborting = true; }, nullptr, &aborting);
  PDFAddImagePage(doc, *big, params, cancelling);
  EXPECT_TRUE(aborting.exchange(false));
  // Without LZW encoders (the record's and the default) the page is plain.
  const TTIFFLZWCompressProc saved = IETIFFLZWCompressProc.load();
  IETIFFLZWCompressProc.store(nullptr);
  params.TIFF_LZWCompress = nullptr;
  params.PDF_Compression = 5;
  PDFAddImagePage(doc, *good, params, progress);
  std::unique_ptr<TIEBitmap> text = TextPage(30, 20);
  PDFAddImagePage(doc, *text, params, progress);
  IETIFFLZWCompressProc.store(saved);
  EXPECT_FALSE(aborting.load());
  TMemoryStream stream;
  PDFSaveDocument(doc, stream, params, progress);
  EXPECT_FALSE(aborting.load());
  const std::string pdf = dir.File("f.pdf");
  WriteBytes(pdf, stream.Memory(), stream.Size());
  EXPECT_EQ(RunTool("qpdf --check " + ShellQuote(pdf) + " >/dev/null 2>&1"), 0);
  EXPECT_NE(Output("pdfinfo " + ShellQuote(pdf)).find("Pages:           3"), std::string::npos);
  for (int object : {6, 9}) EXPECT_EQ(QpdfObject(pdf, object).find("/Filter"), std::string::npos) << object;
}

}  // namespace
