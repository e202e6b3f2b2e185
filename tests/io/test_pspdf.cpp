// PostScript and PDF files through the I/O component: one-page saves by name
// and into streams (also in the background), and multi-page PDF files built
// page by page, with their life cycle: a second document, a component
// destroyed with a document open, pages that fail, targets kept whole.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefiletypes.h"
#include "core/ieparams.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "tests/formats/page_fixtures.h"

using namespace pagefix;
namespace fs = std::filesystem;

namespace {

bool HavePdfTools() { return HaveTool("qpdf") && HaveTool("pdfinfo") && HaveTool("pdfimages"); }

#define REQUIRE_PDF_TOOLS() \
  if (!HavePdfTools()) LUMARIS_MISSING() << "qpdf or poppler-utils not installed"

int PdfPages(const std::string& pdf) {
  const std::string info = Output("pdfinfo " + ShellQuote(pdf));
  const size_t at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

bool QpdfClean(const std::string& pdf) { return RunTool("qpdf --check " + ShellQuote(pdf) + " >/dev/null 2>&1") == 0; }

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

struct Watch {
  int finishes = 0;
  std::thread::id finishThread;
  void Attach(TVizidAdIO& io) {
    io.OnFinishWork = [this](TObject*) {
      ++finishes;
      finishThread = std::this_thread::get_id();
    };
  }
};

// Three pages of three formats and three paper sizes: qpdf is content,
// pdfinfo gives each page its size, pdfimages the encodings; the sources keep
// their formats and pixels.
TEST(PdfFiles, PagesOfDifferentFormatsAndPaper) {
  REQUIRE_PDF_TOOLS();
  TempDir dir;
  std::unique_ptr<TIEBitmap> pages[] = {Page(120, 90, ie1g), Page(80, 60, ie8g), Page(70, 100, ieRGB48)};
  uint64_t sums[3];
  for (int i = 0; i < 3; ++i) sums[i] = Checksum(*pages[i]);
  const int paper[3][2] = {{595, 842}, {842, 595}, {300, 400}};
  TVizidAdIO io;
  Watch w;
  w.Attach(io);
  const std::string pdf = dir.File("three.pdf");
  ASSERT_NE(io.CreatePDFFile(pdf), nullptr);
  for (int i = 0; i < 3; ++i) {
    io.ReplaceIEBitmap(pages[i].get());
    io.Params().PDF_PaperWidth = paper[i][0];
    io.Params().PDF_PaperHeight = paper[i][1];
    io.Params().PDF_Compression = 2;
    io.AddPDFPage();
    EXPECT_FALSE(io.Aborting()) << i;
  }
  io.ReplaceIEBitmap(nullptr);
  io.ClosePDFFile();
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(w.finishes, 0);  // the multi-page operations send no finish
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Checksum(*pages[i]), sums[i]) << i;
  EXPECT_EQ(pages[2]->PixelFormat(), ieRGB48);
  EXPECT_TRUE(QpdfClean(pdf));
  const std::string info = Output("pdfinfo -f 1 -l 3 " + ShellQuote(pdf));
  EXPECT_NE(info.find("Page    1 size:  595 x 842 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    2 size:  842 x 595 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    3 size:  300 x 400 pts"), std::string::npos) << info;
  const std::string list = Output("pdfimages -list " + ShellQuote(pdf));
  EXPECT_NE(list.find("1     0 image     120    90  gray    1   1  ccitt"), std::string::npos) << list;
  EXPECT_NE(list.find("2     1 image      80    60  rgb     3   8  image"), std::string::npos) << list;
  EXPECT_NE(list.find("3     2 image      70   100  rgb     3   8  image"), std::string::npos) << list;
}

// An A4 RGB page through SaveToFile: LZW comes back exactly (Cairo renders
// an image at its own size without resampling), JPEG stays above 35 dB.
TEST(PdfFiles, A4PageRendersAsTheImage) {
  REQUIRE_PDF_TOOLS();
  if (!HaveTool("pdftocairo") || !HaveTool("pdftoppm")) LUMARIS_MISSING() << "pdftocairo or pdftoppm not installed";
  TempDir dir;
  std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(595, 842);
  auto io = TVizidAdIO::CreateFromIEBitmap(photo.get());
  for (int compression : {5, 4}) {
    SCOPED_TRACE(compression);
    io->Params().PDF_Compression = static_cast<uint8_t>(compression);
    const std::string pdf = dir.File("a4.pdf");
    io->SaveToFile(pdf);
    ASSERT_FALSE(io->Aborting());
    const std::string out = dir.File("r");
    const std::string cmd = compression == 5 ? "pdftocairo -png" : "pdftoppm -png";
    ASSERT_EQ(RunTool(cmd + " -r 72 -singlefile " + ShellQuote(pdf) + " " + ShellQuote(out)), 0);
    std::unique_ptr<TIEBitmap> rendered = ReadImageFile(out + ".png", dir.File("r.ppm"));
    ASSERT_TRUE(rendered);
    if (compression == 5)
      EXPECT_EQ(Differences(*photo, *rendered), 0);
    else
      EXPECT_GE(Psnr(*photo, *rendered), 35.0);
  }
}

// The life cycle of a multi-page file.
TEST(PdfFiles, LifeCycle) {
  REQUIRE_PDF_TOOLS();
  TempDir dir;
  std::unique_ptr<TIEBitmap> page = Page(60, 40, ie24RGB);

  // Add and close without a document: the add fails, the close is harmless.
  {
    auto io = TVizidAdIO::CreateFromIEBitmap(page.get());
    io->AddPDFPage();
    EXPECT_TRUE(io->Aborting());
    io->ClosePDFFile();
    EXPECT_EQ(FilesIn(dir.Path()), 0u);
  }
  // A second CreatePDFFile completes the first document.
  {
    auto io = TVizidAdIO::CreateFromIEBitmap(page.get());
    const std::string a = dir.File("a.pdf"), b = dir.File("b.pdf");
    io->CreatePDFFile(a);
    io->AddPDFPage();
    io->CreatePDFFile(b);
    EXPECT_TRUE(QpdfClean(a));
    EXPECT_EQ(PdfPages(a), 1);
    io->AddPDFPage();
    io->AddPDFPage();
    io->ClosePDFFile();
    EXPECT_EQ(PdfPages(b), 2);
  }
  // Destroying the component completes the open document.
  {
    const std::string c = dir.File("c.pdf");
    {
      auto io = TVizidAdIO::CreateFromIEBitmap(page.get());
      io->CreatePDFFile(c);
      io->AddPDFPage();
      io->AddPDFPage();
    }
    EXPECT_TRUE(QpdfClean(c));
    EXPECT_EQ(PdfPages(c), 2);
  }
  // A page that fails spoils the document: the old target stays whole, no
  // temporary file is left and Aborting is true after the close. One page
  // fails for want of pixels, one is cancelled from the progress event, one
  // is added with no working bitmap; a destroyed component fails the same way.
  TIEBitmap empty;
  const std::string old = dir.File("old.pdf");
  WriteBytes(old, "previous contents", 17);
  for (int failure = 0; failure < 4; ++failure) {
    SCOPED_TRACE(failure);
    const size_t files = FilesIn(dir.Path());
    {
      auto io = TVizidAdIO::CreateFromIEBitmap(page.get());
      io->CreatePDFFile(old);
      io->AddPDFPage();
      switch (failure) {
        case 0:
        case 3:
          io->ReplaceIEBitmap(&empty);
          io->AddPDFPage();
          break;
        case 1:
          io->OnProgress = [&](TObject*, int per) {
            if (per >= 50) io->SetAborting(true);
          };
          io->AddPDFPage();
          io->OnProgress = nullptr;
          break;
        case 2:
          io->ReplaceIEBitmap(nullptr);
          io->AddPDFPage();
          break;
      }
      EXPECT_TRUE(io->Aborting());
      io->ReplaceIEBitmap(page.get());
      io->AddPDFPage();  // later pages do not mend the document
      if (failure != 3) {
        io->ClosePDFFile();
        EXPECT_TRUE(io->Aborting());
      }
    }
    EXPECT_EQ(ReadFileBytes(old), "previous contents");
    EXPECT_EQ(FilesIn(dir.Path()), files);
  }
  // A target that cannot be created raises the file stream's error.
  TVizidAdIO io;
  EXPECT_ANY_THROW(io.CreatePDFFile(dir.File("missing/x.pdf")));
  io.ClosePDFFile();
}

// One-page saves of a 16-bit gray image by name: a PDF of one page, a
// PostScript file that Ghostscript runs and ps2pdf turns into one page; the
// image keeps its format and pixels; a cancelled save leaves the old file.
TEST(PdfFiles, OnePageSaves) {
  REQUIRE_PDF_TOOLS();
  if (!HaveTool("gs") || !HaveTool("ps2pdf")) LUMARIS_MISSING() << "Ghostscript not installed";
  TempDir dir;
  std::unique_ptr<TIEBitmap> image = PhotoAs(64, 48, ie16g);
  ASSERT_TRUE(image);
  const uint64_t sum = Checksum(*image);
  auto io = TVizidAdIO::CreateFromIEBitmap(image.get());
  Watch w;
  w.Attach(*io);
  const std::string pdf = dir.File("x.pdf"), ps = dir.File("x.ps"), eps = dir.File("x.eps");
  io->SaveToFile(pdf);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(io->Params().FileType, ioPDF);
  EXPECT_EQ(io->Params().FileName, pdf);
  EXPECT_EQ(PdfPages(pdf), 1);
  io->SaveToFile(ps);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(io->Params().FileType, ioPS);
  EXPECT_EQ(RunTool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage " + ShellQuote(ps) + " >/dev/null 2>&1"), 0);
  const std::string converted = dir.File("converted.pdf");
  ASSERT_EQ(RunTool("ps2pdf " + ShellQuote(ps) + " " + ShellQuote(converted) + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(PdfPages(converted), 1);
  io->SaveToFile(eps);
  EXPECT_EQ(io->Params().FileType, ioPS);
  EXPECT_EQ(ReadFileBytes(eps).rfind("%!PS-Adobe-3.0\r\n", 0), 0u);
  EXPECT_EQ(w.finishes, 3);
  EXPECT_EQ(image->PixelFormat(), ie16g);
  EXPECT_EQ(Checksum(*image), sum);

  // Streams by type number.
  for (TIEFileFormatId type : {ioPS, ioPDF}) {
    TMemoryStream stream;
    io->SaveToStream(stream, type);
    EXPECT_FALSE(io->Aborting());
    const std::string head(reinterpret_cast<const char*>(stream.Memory()), 8);
    EXPECT_EQ(head, type == ioPS ? "%!PS-Ado" : "%PDF-1.4");
  }

  // Cancelled saves leave the old files as they were, and set no name.
  const std::string pdfBefore = ReadFileBytes(pdf), psBefore = ReadFileBytes(ps);
  const size_t files = FilesIn(dir.Path());
  io->OnProgress = [&](TObject*, int per) {
    if (per >= 50 && per < 100) io->SetAborting(true);
  };
  io->Params().FileName.clear();
  for (const std::string& target : {pdf, ps}) {
    io->SaveToFile(target);
    EXPECT_TRUE(io->Aborting()) << target;
  }
  EXPECT_EQ(ReadFileBytes(pdf), pdfBefore);
  EXPECT_EQ(ReadFileBytes(ps), psBefore);
  EXPECT_EQ(FilesIn(dir.Path()), files);
  EXPECT_TRUE(io->Params().FileName.empty());
}

// In the background on a caller's bitmap the stream save finishes once, on
// the worker, with a whole document; without pixels it fails with one finish.
TEST(PdfFiles, BackgroundStreamSaves) {
  REQUIRE_PDF_TOOLS();
  TempDir dir;
  std::unique_ptr<TIEBitmap> image = Page(50, 30, ie8g);
  TIEBitmap empty;
  for (TIEBitmap* bitmap : {image.get(), &empty}) {
    SCOPED_TRACE(bitmap == &empty ? "empty" : "image");
    auto io = TVizidAdIO::CreateFromIEBitmap(bitmap);
    io->SetAsyncMode(true);
    Watch w;
    w.Attach(*io);
    TMemoryStream stream;
    io->SaveToStreamPDF(stream);
    io->WaitThreads(false);
    EXPECT_EQ(w.finishes, 1);
    EXPECT_NE(w.finishThread, std::this_thread::get_id());
    if (bitmap == &empty) {
      EXPECT_TRUE(io->Aborting());
      EXPECT_EQ(stream.Size(), 0);
      continue;
    }
    EXPECT_FALSE(io->Aborting());
    const std::string pdf = dir.File("bg.pdf");
    WriteBytes(pdf, stream.Memory(), stream.Size());
    EXPECT_TRUE(QpdfClean(pdf));
    EXPECT_EQ(PdfPages(pdf), 1);
  }
}

}  // namespace
